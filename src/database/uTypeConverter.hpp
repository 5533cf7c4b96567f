#pragma once

#include <string_view>

#include "database/uSqlValue.hpp"

// Turns a parameter received as text into a typed value by the normalised type of its column.
// A blank text or "null" (any letter case) gives NULL.
class TTypeConverter {
public:
    static TSqlValue Convert(std::string_view value, std::string_view colType);
    // "." and "," are thousands separators here: 4.567 and 4,567 both give 4567; not an integer: the text.
    static TSqlValue ToInteger(std::string_view value);
    // Brazilian or dot decimals: 4.567,89 and 12,5 read; not a number: the text.
    static TSqlValue ToNumeric(std::string_view value);
    static TSqlValue ToBoolean(std::string_view value);
    // dd/mm/yyyy or yyyy-mm-dd (rest ignored); another layout: the text. A date that does not exist raises.
    static TSqlValue ToDate(std::string_view value);
    static TSqlValue ToTimestamp(std::string_view value);
};
