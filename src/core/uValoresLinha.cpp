#include "core/uValoresLinha.hpp"

#include <fmt/format.h>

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
