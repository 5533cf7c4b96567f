#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Refusals of the values a document line (order, sale, purchase or receipt line) and an instalment may store, so
// that nothing posted from them can take stock or money the wrong way. Each answers the message to give, or nothing
// when the value may be stored.

// A quantity is refused when it is not a number or is not above zero once rounded to its column's decimals.
std::optional<std::string> RecusaQuantidade(double qtde, int casasDecimais);

// Quantity as above; a unit price or a discount below zero (or not a number) is refused.
std::optional<std::string> RecusaValoresLinha(double qtde, double vlrunit, double vlrdsc, int casasDecimais);

// A line's amount as its column keeps it (rounded to casasDecimais), so sums of lines are the stored lines' sums.
// Rounded as PostgreSQL's numeric rounds the text a double is bound as: the shortest decimal that reads back as the
// value, half away from zero (1.005 gives 1.01, where 1.005 × 100 in binary gives 100.49999…). Every amount and
// quantity rounded in C++ goes through here, so a total computed here equals the one stored for the same inputs.
// NaN and the infinities are answered as they are.
double NaEscala(double valor, int casasDecimais);

// The same rounding counted in whole units of the scale (cents for 2): 1.005 at 2 gives 101. NaN gives 0; a count
// beyond 64 bits saturates.
long long UnidadesNaEscala(double valor, int casasDecimais);

// An instalment's amount must be at least one cent (the money it becomes is kept in cents).
std::optional<std::string> RecusaValorParcela(double valor);

// An instalment due ("yyyy-mm-dd") before its document's date ("yyyy-mm-dd"; documento says which, "emissão do
// documento", "data do pedido") is refused; either date empty is not checked. parcela names it (empty: unnamed).
std::optional<std::string> RecusaVencimentoParcela(
    std::string_view parcela, std::string_view dtavnc, std::string_view documento, std::string_view data
);

// Instalments adding up to `parcelas` on a document worth `total` are refused when above it in cents; a document with
// no total yet (0 or less) takes any. oque names them and documento the document, each with its article ("das
// parcelas", "dos componentes"; "do pedido", "da NF-e").
std::optional<std::string> RecusaParcelasAcimaDoTotal(
    double parcelas, double total, std::string_view oque, std::string_view documento
);

// One instalment of a stored plan: its name in the messages (its place by due date), its due date ("yyyy-mm-dd", or
// empty when it has no readable one) and its amount.
struct TParcelaDoPlano {
    std::string Nome;
    std::string Vencimento;
    double Valor = 0;
    bool VencimentoFora = false;  // moved past the years a date holds (0001 to 9999)
};

// A whole plan written at once (a document's copy), checked as each instalment is when entered: every amount, every
// due date (within the years a date holds, then against the document's date), then their sum against its total. The
// first refusal, or nothing.
std::optional<std::string> RecusaPlanoDeParcelas(
    const std::vector<TParcelaDoPlano>& plano,
    std::string_view documentoData,
    double total,
    std::string_view oque,
    std::string_view documento
);

// A due date moved by dias days, whatever follows its "yyyy-mm-dd" kept; nothing when it does not begin with a real
// calendar date, or would leave the years 0001 to 9999.
std::optional<std::string> VencimentoMovido(std::string_view vencimento, int dias);
