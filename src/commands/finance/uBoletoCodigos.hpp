#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The codes a bank prints on a boleto, by the interbank layout every bank shares: the barcode's 44 digits (bank,
// currency, check digit, due factor, amount in cents, the bank's free field) and the typeable line's 47 (the same
// digits in another order with a check digit per field). Plain functions, without a database.

// A code's digits are read whatever separators the bank put between them (spaces, dots, dashes); any other
// character, or another count of digits, makes the text no code of the layout.

// The 44 digits of a typeable line (47 digits, separators aside) rewritten as its barcode; nothing when the text is
// not such a line.
std::optional<std::string> BoletoBarrasDaLinha(std::string_view linha);
// The 44 digits of a barcode (separators aside); nothing when the text is not one.
std::optional<std::string> BoletoBarrasDoCodigo(std::string_view barras);
// The text a code is stored as: a barcode as its 44 digits (the only spelling bars are drawn from), a typeable line
// as sent when it is in the printed grouping ("AAABC.CCCCX DDDDD.DDDDDY EEEEE.EEEEEZ K UUUUVVVVVVVVVV") and else as
// its 47 digits, so a stored line never shows the digits in groups no bank prints. A text that is no code of the
// layout comes back as it is, for the checks to refuse.
std::string BoletoCodigoNormalizado(std::string_view codigo, bool barras);
// The due factor a barcode prints for a due date `dias` days after 1997-10-07 (9999 on 2025-02-21, then from 1000
// again); nothing for a date before the factor's first use.
std::optional<int> BoletoFatorVencimento(int64_t dias);
// The barcode both codes stand for: the barcode's, else the line's; nothing when neither can be read as one.
std::optional<std::string> BoletoBarras(std::string_view linha, std::string_view barras);
// Why codes given for a boleto cannot be this boleto's, "" when they may be: a code given that is not in the
// interbank layout, a check digit that does not hold (the line's three field digits, the barcode's general one), a line
// whose barcode is not the barcode given (or, given alone, not the one the boleto keeps: `linhaGuardada`,
// `barrasGuardadas`), a bank other than the account's (`banco`, three digits, "" when the account names none), an
// amount other than the boleto's (`valorCentavos`; a barcode without an amount names none), a due factor other than the
// boleto's due date (`diasVencimento`, days after 1997-10-07; a factor 0000 names no date).
std::string BoletoCodigosDeOutro(
    std::string_view linha,
    std::string_view barras,
    int64_t valorCentavos,
    std::string_view banco,
    std::string_view linhaGuardada = {},
    std::string_view barrasGuardadas = {},
    std::optional<int64_t> diasVencimento = std::nullopt
);
