/*
 * Turns text into a typed SQL value according to a column type name. Convert picks the routine; in
 * each, blank text or "null" in any case becomes NULL. Number and date text that cannot be read is
 * handed back unchanged as text, but a well-formed date with a day its month lacks raises an
 * exception.
 */
#include "database/uTypeConverter.hpp"

#include <charconv>
#include <stdexcept>

#include "core/uTimeOfDay.hpp"
#include "core/uplatform.hpp"

namespace {
bool IsNullText(std::string_view trimmed) {
    return trimmed.empty() || ToLowerAscii(trimmed) == "null";
}

// Returns 0 unless the whole piece is a number. ToDate's range checks reject 0, so a bad part such
// as "1x" fails there without a separate error.
int PartAsInt(std::string_view s) {
    int v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
}

bool IsLeap(int y) {
    // 2000 and 2024 are leap years, 1900 is not: it divides by 100 but not by 400.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// The month must already be within 1 to 12, since it indexes the table.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
}  // namespace

// Type names are compared exactly, in lower case; a type not listed keeps its text untrimmed, and
// "null" stays a text there.
TSqlValue TTypeConverter::Convert(std::string_view value, std::string_view colType) {
    if (colType == "integer") return ToInteger(value);
    if (colType == "numeric") return ToNumeric(value);
    if (colType == "boolean") return ToBoolean(value);
    if (colType == "date") return ToDate(value);
    if (colType == "timestamp") return ToTimestamp(value);
    return TSqlValue(value);
}

TSqlValue TTypeConverter::ToInteger(std::string_view value) {
    const std::string trimmed = TrimCopy(value);
    if (IsNullText(trimmed)) return {};
    std::string digits;
    // Dots and commas count as digit grouping, so "1.234.567" becomes 1234567.
    for (const char c : trimmed)
        if (c != '.' && c != ',') digits += c;
    digits = TrimCopy(digits);
    if (digits.empty()) return {};
    long long v = 0;
    // from_chars does not accept a leading plus sign, so it is skipped.
    const char* begin = digits.data() + (digits[0] == '+' ? 1 : 0);
    const auto [p, ec] = std::from_chars(begin, digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return TSqlValue(value);
    return TSqlValue(v);
}

TSqlValue TTypeConverter::ToNumeric(std::string_view value) {
    const std::string trimmed = TrimCopy(value);
    if (IsNullText(trimmed)) return {};
    std::string s;
    const bool comma = trimmed.find(',') != std::string::npos;
    const bool dot = trimmed.find('.') != std::string::npos;
    for (const char c : trimmed) {
        // With both marks present the dots are grouping and the comma is the decimal mark:
        // "1.234,56" becomes "1234.56". A comma alone, as in "1,5", becomes a dot.
        if (comma && dot && c == '.') continue;
        s += (comma && c == ',') ? '.' : c;
    }
    double v = 0;
    const char* begin = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return TSqlValue(value);
    return TSqlValue(v);
}

TSqlValue TTypeConverter::ToBoolean(std::string_view value) {
    const std::string t = ToLowerAscii(TrimCopy(value));
    if (IsNullText(t)) return {};
    // Text outside this list gives false, not the original text as in the number routines.
    return TSqlValue(t == "1" || t == "true" || t == "t" || t == "s" || t == "sim" || t == "yes" || t == "y");
}

// Reads dd/mm/yyyy or yyyy-mm-dd, with an optional time after a space or "T". The time is checked
// but not kept: the result is at midnight.
TSqlValue TTypeConverter::ToDate(std::string_view value) {
    const std::string t = TrimCopy(value);
    if (IsNullText(t)) return {};
    // Both layouts take ten characters, so the fixed positions read below exist.
    if (t.size() >= 10) {
        int y = 0, m = 0, d = 0;
        bool layout = false;
        if (t[2] == '/' && t[5] == '/') {
            d = PartAsInt(std::string_view(t).substr(0, 2));
            m = PartAsInt(std::string_view(t).substr(3, 2));
            y = PartAsInt(std::string_view(t).substr(6, 4));
            layout = y > 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
        }
        if (!layout && t[4] == '-' && t[7] == '-') {
            y = PartAsInt(std::string_view(t).substr(0, 4));
            m = PartAsInt(std::string_view(t).substr(5, 2));
            d = PartAsInt(std::string_view(t).substr(8, 2));
            layout = y > 0 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
        }
        // After the date only a time the clock has: other text stays text, which the typed check refuses.
        if (layout && t.size() > 10 && ((t[10] != ' ' && t[10] != 'T') || !IsTimeOfDay(std::string_view(t).substr(11))))
            return TSqlValue(value);
        if (layout) {
            // "31/04/2024" passes the 1 to 31 range but April has 30 days, so it raises here.
            if (d > DaysInMonth(y, m)) throw std::invalid_argument("Data inválida: " + t.substr(0, 10));
            return TSqlValue(TSqlDateTime{y, m, d, 0, 0, 0});
        }
    }
    return TSqlValue(value);
}

TSqlValue TTypeConverter::ToTimestamp(std::string_view value) {
    return ToDate(value);
}
