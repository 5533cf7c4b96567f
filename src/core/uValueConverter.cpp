/*
 * Turns text or a JSON value into a finite double, handing back the caller's default where it
 * can't. JsonToFloat chooses by JSON type and passes strings to ParseFloatStr, which rewrites them
 * to plain dot-decimal form before std::from_chars reads them.
 */
#include "core/uValueConverter.hpp"

#include <charconv>
#include <cmath>

#include "core/uplatform.hpp"

double TValueConverter::ParseFloatStr(std::string_view value, double defaultValue) {
    const std::string t = TrimCopy(value);
    if (t.empty()) return defaultValue;
    const size_t dot = t.find('.');
    const size_t comma = t.find(',');
    std::string s;
    // With both marks present the later one is the decimal mark: "4,567.89" loses its commas here,
    // "4.567,89" goes to the next branch.
    if (dot != std::string::npos && (comma == std::string::npos || dot > comma) && comma != std::string::npos) {
        for (const char c : t)
            if (c != ',') s += c;  // 4,567.89
    } else if (comma != std::string::npos) {
        for (const char c : t) {
            if (c == '.') continue;  // 4.567,89 and 12,5
            s += c == ',' ? '.' : c;
        }
    } else {
        s = t;
    }
    double v = 0;
    const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
    // The whole text must be read: "1,2,3" becomes "1.2.3", stops at the second dot and gives the
    // default.
    if (ec != std::errc() || p != s.data() + s.size() || begin == s.data() + s.size()) return defaultValue;
    // from_chars also reads "nan", "inf" and "infinity" in any case: no column holds them as an amount.
    return std::isfinite(v) ? v : defaultValue;
}

double TValueConverter::JsonToFloat(const ordered_json* item, double defaultValue) {
    if (!item || item->is_null()) return defaultValue;
    if (item->is_number()) return std::isfinite(item->get<double>()) ? item->get<double>() : defaultValue;
    if (item->is_string()) return ParseFloatStr(item->get_ref<const std::string&>(), defaultValue);
    return defaultValue;
}
