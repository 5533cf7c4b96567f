/*
 * Turns a database result into a JSON array of row objects. ResultToJson settles each column's
 * kind and target member before the first row is read, then CellToJson parses the text of every
 * non-null cell by that kind: integer, boolean, double, date text or plain text. FirstCell and
 * FirstRow reduce such an array to one value or one row. No state is kept between calls, and a
 * number or date that cannot be parsed gives a fallback value, not an exception.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "commands/uCommandBaseDetail.hpp"

// Result conversion: rows of a result as JSON objects, typed by column type.

namespace {
// from_chars leaves v untouched on failure, so a text with no number, or one too large for 64
// bits, gives 0.
int64_t ParseInt64(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

double ParseDouble(std::string_view s) {
    // These spellings hold no digits, so the filter below would strip them to nothing, or to a
    // lone minus, and they would come out as 0.
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::string clean;  // money prints currency signs and thousands separators
    // "$1,234.50" becomes "1234.50" here.
    for (const char c : s)
        if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+') clean += c;
    double v = 0;
    // from_chars takes a leading minus but rejects a leading plus, so the plus is stepped over.
    const char* begin = clean.data() + (!clean.empty() && clean[0] == '+' ? 1 : 0);
    std::from_chars(begin, clean.data() + clean.size(), v);
    return v;
}

// ISO text of a date, time or timestamp as "yyyy-mm-dd hh:nn:ss"; fractions and zones are dropped.
std::string DateTimeText(unsigned type, std::string_view v) {
    // The length is tested first, so a short text answers false instead of being read past its
    // end.
    const auto digitsAt = [&](size_t pos, size_t len) {
        if (v.size() < pos + len) return false;
        for (size_t i = pos; i < pos + len; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        return true;
    };
    if (type == pgoid::kTime || type == pgoid::kTimeTz) {
        if (!digitsAt(0, 2) || !digitsAt(3, 2) || !digitsAt(6, 2)) return std::string(v);
        // The time gets a fixed date in front: "14:05:09.123" becomes "1899-12-30 14:05:09".
        return "1899-12-30 " + std::string(v.substr(0, 8));
    }
    if (!digitsAt(0, 4) || v.size() < 10 || v[4] != '-' || v[7] != '-') return std::string(v);  // infinity, BC
    // "0044-03-15 BC" passes the test above, and a cut at 10 characters would lose its era.
    if (v.size() > 10 && v.find(" BC") != std::string_view::npos) return std::string(v);
    if (type == pgoid::kDate) return std::string(v.substr(0, 10)) + " 00:00:00";
    if (v.size() >= 19) return std::string(v.substr(0, 19));
    return std::string(v.substr(0, 10)) + " 00:00:00";
}

enum class TCellKind { ckText, ckInteger, ckBool, ckDecimal, ckDateTime };

TCellKind KindOf(unsigned type) {
    switch (type) {
        case pgoid::kInt2:
        case pgoid::kInt4:
        case pgoid::kInt8:
        case pgoid::kOid:
            return TCellKind::ckInteger;
        case pgoid::kBool:
            return TCellKind::ckBool;
        case pgoid::kFloat4:
        case pgoid::kFloat8:
        case pgoid::kNumeric:
        case pgoid::kMoney:
            return TCellKind::ckDecimal;
        case pgoid::kDate:
        case pgoid::kTime:
        case pgoid::kTimeTz:
        case pgoid::kTimestamp:
        case pgoid::kTimestampTz:
            return TCellKind::ckDateTime;
        default:
            return TCellKind::ckText;
    }
}

ordered_json CellToJson(TCellKind kind, unsigned type, std::string_view v) {
    switch (kind) {
        case TCellKind::ckInteger:
            return ParseInt64(v);
        case TCellKind::ckBool:
            return v == "t";
        case TCellKind::ckDecimal:
            return ParseDouble(v);
        case TCellKind::ckDateTime:
            return DateTimeText(type, v);
        case TCellKind::ckText:
            break;
    }
    return std::string(v);
}
}  // namespace

namespace vxbase {
// Null stands both for no row and for a first cell that is NULL; FirstRow keeps the two apart with
// nullopt.
ordered_json FirstCell(const ordered_json& rows) {
    if (rows.empty() || rows[0].empty()) return nullptr;
    return rows[0].begin().value();
}

std::optional<ordered_json> FirstRow(ordered_json rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
}
}  // namespace vxbase

ordered_json ResultToJson(const TPgResultSet& rs) {
    ordered_json rows = ordered_json::array();
    const int cols = rs.Cols();
    const int count = rs.Rows();
    if (count == 0) return rows;
    // Names and converters once per result. A repeated column name keeps one member, at its first place, with
    // the last such column's value.
    struct TColumn {
        TCellKind Kind;
        unsigned Type;
        size_t Slot;
    };
    std::vector<std::string> keys;
    std::vector<TColumn> columns;
    columns.reserve(cols);
    for (int c = 0; c < cols; ++c) {
        const std::string_view name = rs.ColumnName(c);
        const auto same = std::find(keys.begin(), keys.end(), name);
        // Columns a, b, a get slots 0, 1, 0. For a new name the slot equals the size of keys, the
        // place emplace_back then fills, so it is computed before that call can invalidate the
        // iterator.
        const size_t slot = static_cast<size_t>(same - keys.begin());
        if (same == keys.end()) keys.emplace_back(name);
        const unsigned type = rs.ColumnType(c);
        columns.push_back({KindOf(type), type, slot});
    }
    auto& array = rows.get_ref<ordered_json::array_t&>();
    array.reserve(count);
    for (int r = 0; r < count; ++r) {
        ordered_json::object_t object;
        object.reserve(keys.size());
        // Members are laid down in key order before any value, so the slots index them directly;
        // keys holds no duplicates, which is why appending without a lookup is correct.
        for (const std::string& k : keys) object.emplace_back(k, nullptr);
        for (int c = 0; c < cols; ++c) {
            const TColumn& col = columns[c];
            (object.begin() + static_cast<std::ptrdiff_t>(col.Slot))->second =
                rs.IsNull(r, c) ? ordered_json() : CellToJson(col.Kind, col.Type, rs.Value(r, c));
        }
        array.emplace_back(std::move(object));
    }
    return rows;
}
