#pragma once

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/uValoresLinha.hpp"
#include "core/uservertypes.hpp"

// Money as the point of sale keeps it: a count of ten-thousandths of a real (four decimal places).
using TTefCurrency = int64_t;
inline constexpr TTefCurrency kTefCurrencyScale = 10000;

// A JSON number converted to currency, rounded to the nearest ten-thousandth; nullopt when it cannot be held.
inline std::optional<TTefCurrency> TefCurrencyFromDouble(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const long long scaled = UnidadesNaEscala(value, 4);  // kTefCurrencyScale's four places
    if (scaled >= 9'000'000'000'000'000'000LL || scaled <= -9'000'000'000'000'000'000LL) return std::nullopt;
    return static_cast<TTefCurrency>(scaled);
}

// The amount at the journal's scale, whole cents, half away from zero as its numeric column rounds: the charge sent
// is the one stored, so a start sent again on recovery (from the stored amount) asks for the same money.
inline TTefCurrency TefCurrencyToCents(TTefCurrency amount) {
    constexpr TTefCurrency cent = kTefCurrencyScale / 100;
    return (amount + (amount < 0 ? -cent / 2 : cent / 2)) / cent * cent;
}

// The amount as decimal text with "." and its four places ("12.5000"): exact for binding to a numeric column.
inline std::string TefCurrencyText(TTefCurrency amount) {
    const uint64_t magnitude = amount < 0 ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    return fmt::format(
        "{}{}.{:04}", amount < 0 ? "-" : "", magnitude / kTefCurrencyScale, magnitude % kTefCurrencyScale
    );
}

inline double TefCurrencyToDouble(TTefCurrency amount) {
    const std::string text = TefCurrencyText(amount);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The amount as the card service receives it: a JSON number in reais (never a string), four decimals kept.
inline ordered_json TefAmountJSON(TTefCurrency amount) {
    return ordered_json(TefCurrencyToDouble(amount));
}
