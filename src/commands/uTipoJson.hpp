#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

#include "commands/uCommandBase.hpp"
#include "core/uservertypes.hpp"

// The JSON type a value must be sent as: a number, a text, a date (a text; another type is refused as a date
// that is no date) or a boolean.
enum class TJsonKind { jkNumber, jkText, jkDate, jkBool };

// Raises 'Valor inválido em "key"' ('Data inválida em "key"' for a date) when the key holds a value (not null) of
// another JSON type than the one the action reads. Money, dates, payment methods and the flags of a gate sent as
// another type are refused, never taken as absent: a reader would give its default and the value would be dropped
// without a word.
inline void RequireJsonKind(const ordered_json& params, std::string_view key, TJsonKind kind) {
    if (!params.is_object()) return;
    const auto it = params.find(key);
    if (it == params.end() || it->is_null()) return;
    switch (kind) {
        case TJsonKind::jkNumber:
            if (it->is_number()) return;
            break;
        case TJsonKind::jkBool:
            if (it->is_boolean()) return;
            break;
        case TJsonKind::jkText:
        case TJsonKind::jkDate:
            if (it->is_string()) return;
            break;
    }
    if (kind == TJsonKind::jkDate) throw std::invalid_argument(fmt::format("Data inválida em \"{}\"", key));
    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
}

// A number the request must send as a JSON number (an amount, a price, a quantity), read as ReadDecimal reads it;
// absent or null: the default. Sent as another type (text "50", a boolean, a list) it raises 'Valor inválido em
// "key"': read as absent it would post the default and answer success. ReadAmount does the same before its rule.
inline double ReadNumber(const ordered_json& params, std::string_view key, double defaultValue = 0) {
    RequireJsonKind(params, key, TJsonKind::jkNumber);
    return TCommandBase::ReadDecimal(params, key, defaultValue);
}
inline double ReadNumber(const ordered_json& params, std::string_view key, double defaultValue, TNumericWidth width) {
    RequireJsonKind(params, key, TJsonKind::jkNumber);
    return TCommandBase::ReadDecimal(params, key, defaultValue, width);
}

// An id of an optional register the request must send as a JSON number, read as ReadId reads it (absent, null or
// 0: none). A text, even of digits, raises 'Valor inválido em "key"': taken as none, the row it names would go
// unchecked and the write would store nothing in its place.
inline int ReadNumericId(const ordered_json& params, std::string_view key) {
    RequireJsonKind(params, key, TJsonKind::jkNumber);
    return TCommandBase::ReadId(params, key);
}
