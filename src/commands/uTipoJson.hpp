#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

#include "core/uservertypes.hpp"

// The JSON type a value must be sent as: a number, a text, or a date (a text; another type is refused as a date
// that is no date).
enum class TJsonKind { jkNumber, jkText, jkDate };

// Raises 'Valor inválido em "key"' ('Data inválida em "key"' for a date) when the key holds a value (not null) of
// another JSON type than the one the action reads. Money, dates and payment methods sent as another type are refused,
// never taken as absent: a reader would give its default and the value would be dropped without a word.
inline void RequireJsonKind(const ordered_json& params, std::string_view key, TJsonKind kind) {
    if (!params.is_object()) return;
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return;
    if (kind == TJsonKind::jkNumber ? it->is_number() : it->is_string()) return;
    if (kind == TJsonKind::jkDate) throw std::invalid_argument(fmt::format("Data inválida em \"{}\"", key));
    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
}
