#pragma once

#include <string_view>

#include "core/uservertypes.hpp"

// Decimals written in Brazilian style (4.567,89) or with a dot (4,567.89), independent of the locale. NaN and the
// infinities, in any spelling, are not numbers here: they give the default.
class TValueConverter {
public:
    static double ParseFloatStr(std::string_view value, double defaultValue);
    // A JSON number as it is, a JSON string through ParseFloatStr, anything else the default.
    static double JsonToFloat(const ordered_json* item, double defaultValue);
};
