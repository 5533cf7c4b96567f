#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The codes a bank prints on a boleto, by the interbank layout every bank shares: the barcode's 44 digits (bank,
// currency, check digit, due factor, amount in cents, the bank's free field) and the typeable line's 47 (the same
// digits in another order with a check digit per field). Plain functions, without a database.

// The 44 digits of a typeable line (47 digits, spaces and dots aside) rewritten as its barcode; nothing when the
// text is not such a line.
std::optional<std::string> BoletoBarrasDaLinha(std::string_view linha);
// The 44 digits of a barcode (spaces and dots aside); nothing when the text is not one.
std::optional<std::string> BoletoBarrasDoCodigo(std::string_view barras);
// The barcode both codes stand for: the barcode's, else the line's; nothing when neither can be read as one.
std::optional<std::string> BoletoBarras(std::string_view linha, std::string_view barras);
// Why codes given for a boleto cannot be this boleto's, "" when they may be: a check digit that does not hold (the
// line's three field digits, the barcode's general one), a line whose barcode is not the barcode given (or, given
// alone, not the one the boleto keeps: `linhaGuardada`, `barrasGuardadas`), a bank other than the account's (`banco`,
// three digits, "" when the account names none), an amount other than the boleto's (`valorCentavos`; a barcode
// without an amount names none). Codes that are not in the interbank layout cannot be checked here.
std::string BoletoCodigosDeOutro(
    std::string_view linha,
    std::string_view barras,
    int64_t valorCentavos,
    std::string_view banco,
    std::string_view linhaGuardada = {},
    std::string_view barrasGuardadas = {}
);
