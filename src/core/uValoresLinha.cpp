#include "core/uValoresLinha.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <algorithm>
#include <cmath>
#include <limits>

std::optional<std::string> RecusaQuantidade(double qtde, int casasDecimais) {
    // The column keeps this many decimals: a quantity that rounds to zero there would be stored as 0.
    if (!std::isfinite(qtde) || UnidadesNaEscala(qtde, casasDecimais) <= 0)
        return "Quantidade deve ser maior que zero";
    return std::nullopt;
}

std::optional<std::string> RecusaValoresLinha(double qtde, double vlrunit, double vlrdsc, int casasDecimais) {
    if (std::optional<std::string> recusa = RecusaQuantidade(qtde, casasDecimais)) return recusa;
    if (!std::isfinite(vlrunit) || vlrunit < 0) return "Valor unitário não pode ser negativo";
    if (!std::isfinite(vlrdsc) || vlrdsc < 0) return "Desconto não pode ser negativo";
    // A discount above the line's own gross would store a negative line that discounts the other goods.
    if (UnidadesNaEscala(vlrdsc, 4) > UnidadesNaEscala(qtde * vlrunit, 4)) return "Desconto acima do valor do item";
    return std::nullopt;
}

std::optional<std::string> RecusaValorParcela(double valor) {
    // An instalment becomes a receivable or a cash line, kept in cents: one that rounds to no cent posts nothing.
    if (!std::isfinite(valor) || UnidadesNaEscala(valor, 2) <= 0) return "Valor da parcela deve ser maior que zero";
    return std::nullopt;
}

namespace {
// A finite double's shortest decimal rounded half away from zero at casas decimals: |valor| = Unidades × 10^-casas
// when Expoente is 0, or Unidades × 10^(Expoente - casas) when it already has fewer decimals (and is kept whole).
struct TDecimalNaEscala {
    bool Negativo = false;
    unsigned long long Unidades = 0;
    int Expoente = 0;
};

TDecimalNaEscala DecimalNaEscala(double valor, int casas) {
    // "1.005e+00": the digits without the point, and the power of ten of the last one.
    char buf[64];
    const auto [fim, erro] = std::to_chars(buf, buf + sizeof buf, valor, std::chars_format::scientific);
    (void)erro;  // 64 characters hold any double's shortest form
    const std::string_view texto(buf, static_cast<size_t>(fim - buf));
    TDecimalNaEscala d;
    d.Negativo = !texto.empty() && texto[0] == '-';
    const size_t e = texto.find('e');
    int digitos = 0;
    for (const char c : texto.substr(0, e))
        if (c >= '0' && c <= '9') {
            d.Unidades = d.Unidades * 10 + static_cast<unsigned>(c - '0');
            ++digitos;
        }
    int expoente = 0;
    const std::string_view exp = texto.substr(e + 1);
    (void)std::from_chars(exp.data() + (exp[0] == '+' ? 1 : 0), exp.data() + exp.size(), expoente);
    const int ultimo = expoente - (digitos - 1);  // power of ten of the last digit
    const int cortar = -casas - ultimo;           // digits below the scale
    if (cortar <= 0) {
        d.Expoente = -cortar;
        return d;
    }
    if (cortar > digitos) {
        d.Unidades = 0;  // below a tenth of the unit
        return d;
    }
    unsigned long long potencia = 1;
    for (int i = 1; i < cortar; ++i) potencia *= 10;
    const unsigned long long primeiroCortado = d.Unidades / potencia % 10;
    d.Unidades = d.Unidades / potencia / 10 + (primeiroCortado >= 5 ? 1 : 0);
    return d;
}
}  // namespace

double NaEscala(double valor, int casasDecimais) {
    if (!std::isfinite(valor)) return valor;
    const TDecimalNaEscala d = DecimalNaEscala(valor, casasDecimais);
    if (d.Unidades == 0) return 0.0;  // no negative zero
    // Read back from its decimal text: the double nearest to the rounded decimal, as the column's value reads.
    const std::string texto =
        fmt::format("{}{}e{}", d.Negativo ? "-" : "", d.Unidades, d.Expoente - casasDecimais);
    double lido = 0;
    (void)std::from_chars(texto.data(), texto.data() + texto.size(), lido);
    return lido;
}

long long UnidadesNaEscala(double valor, int casasDecimais) {
    if (std::isnan(valor)) return 0;
    constexpr long long kMaximo = std::numeric_limits<long long>::max();
    if (std::isinf(valor)) return valor > 0 ? kMaximo : -kMaximo;
    const TDecimalNaEscala d = DecimalNaEscala(valor, casasDecimais);
    unsigned long long unidades = d.Unidades;
    for (int i = 0; i < d.Expoente; ++i) {
        if (unidades > static_cast<unsigned long long>(kMaximo) / 10) {
            unidades = static_cast<unsigned long long>(kMaximo);
            break;
        }
        unidades *= 10;
    }
    const long long n = static_cast<long long>(std::min(unidades, static_cast<unsigned long long>(kMaximo)));
    return d.Negativo ? -n : n;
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
    if (total <= 0 || UnidadesNaEscala(parcelas, 2) <= UnidadesNaEscala(total, 2)) return std::nullopt;
    return fmt::format(
        "Valor {} (R$ {:.2f}) acima do total {} (R$ {:.2f}): nada foi lançado",
        oque,
        NaEscala(parcelas, 2),
        documento,
        NaEscala(total, 2)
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
