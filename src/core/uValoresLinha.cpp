#include "core/uValoresLinha.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

std::optional<std::string> RecusaQuantidade(double qtde, int casasDecimais) {
    // The column keeps this many decimals: a quantity that rounds to zero there would be stored as 0.
    if (!std::isfinite(qtde) || std::round(qtde * std::pow(10.0, casasDecimais)) <= 0)
        return "Quantidade deve ser maior que zero";
    return std::nullopt;
}

std::optional<std::string> RecusaValoresLinha(double qtde, double vlrunit, double vlrdsc, int casasDecimais) {
    if (std::optional<std::string> recusa = RecusaQuantidade(qtde, casasDecimais)) return recusa;
    if (!std::isfinite(vlrunit) || vlrunit < 0) return "Valor unitário não pode ser negativo";
    if (!std::isfinite(vlrdsc) || vlrdsc < 0) return "Desconto não pode ser negativo";
    // A discount above the line's own gross would store a negative line that discounts the other goods.
    if (std::llround(vlrdsc * 10000) > std::llround(qtde * vlrunit * 10000)) return "Desconto acima do valor do item";
    return std::nullopt;
}

std::optional<std::string> RecusaValorParcela(double valor) {
    // An instalment becomes a receivable or a cash line, kept in cents: one that rounds to no cent posts nothing.
    if (!std::isfinite(valor) || std::round(valor * 100) <= 0) return "Valor da parcela deve ser maior que zero";
    return std::nullopt;
}

double NaEscala(double valor, int casasDecimais) {
    const double unidade = std::pow(10.0, casasDecimais);
    return std::round(valor * unidade) / unidade + 0.0;  // + 0.0: no negative zero
}

std::optional<std::string> RecusaVencimentoParcela(
    std::string_view parcela, std::string_view dtavnc, std::string_view documento, std::string_view data
) {
    // Money due before the document that gave rise to it is a slip of the keyboard (a year, a swapped day), and
    // would be posted overdue from birth.
    if (dtavnc.empty() || data.empty() || dtavnc >= data) return std::nullopt;
    return fmt::format(
        "Parcela {}vence em {}, antes da {} ({}): nada foi lançado",
        parcela.empty() ? std::string() : std::string(parcela) + " ",
        dtavnc,
        documento,
        data
    );
}

std::optional<std::string> RecusaParcelasAcimaDoTotal(
    double parcelas, double total, std::string_view oque, std::string_view documento
) {
    // Above the document, a plan would bill more than was sold (an instalment typed twice, say).
    if (total <= 0 || std::llround(parcelas * 100) <= std::llround(total * 100)) return std::nullopt;
    return fmt::format(
        "Valor {} (R$ {:.2f}) acima do total {} (R$ {:.2f}): nada foi lançado", oque, parcelas, documento, total
    );
}

std::optional<std::string> RecusaPlanoDeParcelas(
    const std::vector<TParcelaDoPlano>& plano,
    std::string_view documentoData,
    double total,
    std::string_view oque,
    std::string_view documento
) {
    double soma = 0;
    for (const TParcelaDoPlano& p : plano) {
        if (std::optional<std::string> recusa = RecusaValorParcela(p.Valor)) return recusa;
        // A copy moves each due date with its issue: one moved past year 9999 (or before year 1) names no day.
        if (p.VencimentoFora)
            return fmt::format(
                "Parcela {}: vencimento fora do intervalo de datas (0001-01-01 a 9999-12-31): nada foi lançado", p.Nome
            );
        if (std::optional<std::string> recusa =
                RecusaVencimentoParcela(p.Nome, p.Vencimento, "emissão do documento", documentoData))
            return recusa;
        soma += p.Valor;
    }
    return RecusaParcelasAcimaDoTotal(soma, total, oque, documento);
}

namespace {
bool LerCampoData(std::string_view texto, int& valor) {
    const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
    return erro == std::errc() && fim == texto.data() + texto.size() &&
           texto.find_first_not_of("0123456789") == std::string_view::npos;
}
}  // namespace

std::optional<std::string> VencimentoMovido(std::string_view vencimento, int dias) {
    using namespace std::chrono;
    int ano = 0, mes = 0, dia = 0;
    if (vencimento.size() < 10 || vencimento[4] != '-' || vencimento[7] != '-' ||
        (vencimento.size() > 10 && vencimento[10] >= '0' && vencimento[10] <= '9') ||
        !LerCampoData(vencimento.substr(0, 4), ano) || !LerCampoData(vencimento.substr(5, 2), mes) ||
        !LerCampoData(vencimento.substr(8, 2), dia))
        return std::nullopt;
    const year_month_day data{year{ano}, month{static_cast<unsigned>(mes)}, day{static_cast<unsigned>(dia)}};
    if (!data.ok()) return std::nullopt;
    const year_month_day movida{sys_days{data} + days{dias}};
    if (!movida.ok() || movida.year() < year{1} || movida.year() > year{9999}) return std::nullopt;
    return fmt::format(
               "{:04d}-{:02d}-{:02d}",
               static_cast<int>(movida.year()),
               static_cast<unsigned>(movida.month()),
               static_cast<unsigned>(movida.day())
           ) +
           std::string(vencimento.substr(10));
}
