#pragma once

#include <optional>
#include <string>
#include <string_view>

// Refusals of the values a document line (order, sale, purchase or receipt line) and an instalment may store, so
// that nothing posted from them can take stock or money the wrong way. Each answers the message to give, or nothing
// when the value may be stored.

// A quantity is refused when it is not a number or is not above zero once rounded to its column's decimals.
std::optional<std::string> RecusaQuantidade(double qtde, int casasDecimais);

// Quantity as above; a unit price or a discount below zero (or not a number) is refused.
std::optional<std::string> RecusaValoresLinha(double qtde, double vlrunit, double vlrdsc, int casasDecimais);

// A line's amount as its column keeps it (rounded to casasDecimais), so sums of lines are the stored lines' sums.
double NaEscala(double valor, int casasDecimais);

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
