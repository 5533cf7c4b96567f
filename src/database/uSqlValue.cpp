/*
 * Holds SQL parameter values and turns them into the text and type oid they are bound with. Values
 * come from C++ types or through FromJson, and BindText and BindType give the two halves of the
 * binding. The flat-list functions pair names with values; the JSON one converts its elements
 * first and leaves the pairing to the other. Malformed input raises std::invalid_argument.
 */
#include "database/uSqlValue.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "database/uPgConnection.hpp"

// Pads with zeros, so 5 March 2024 at 07:08:09 gives "2024-03-05 07:08:09". The fields are not
// checked here; an impossible date is formatted as it stands.
std::string TSqlDateTime::ToText() const {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", Year, Month, Day, Hour, Minute, Second);
}

std::optional<std::string> TSqlValue::BindText() const {
    struct TVisitor {
        std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
        std::optional<std::string> operator()(int32_t v) const { return fmt::format("{}", v); }
        std::optional<std::string> operator()(int64_t v) const { return fmt::format("{}", v); }
        // Shortest text that reads back to the same double; NaN/inf as numeric understands them.
        std::optional<std::string> operator()(double v) const {
            // NaN is the one value that differs from itself.
            if (v != v) return std::string("NaN");
            if (v == std::numeric_limits<double>::infinity()) return std::string("Infinity");
            if (v == -std::numeric_limits<double>::infinity()) return std::string("-Infinity");
            return fmt::format("{}", v);
        }
        std::optional<std::string> operator()(bool v) const { return std::string(v ? "true" : "false"); }
        std::optional<std::string> operator()(const std::string& v) const { return v; }
        std::optional<std::string> operator()(const TSqlDateTime& v) const { return v.ToText(); }
    };
    return std::visit(TVisitor{}, FData);
}

// The cases are positions in TSqlValue::TData, as are the entries of kNames in KindName.
// Reordering or inserting an alternative there means changing both, or values are bound and logged
// as the wrong type.
unsigned TSqlValue::BindType() const {
    switch (FData.index()) {
        case 1:
            return pgoid::kInt4;
        case 2:
            return pgoid::kInt8;
        case 3:
            return pgoid::kNumeric;  // keeps numeric arithmetic exact on numeric columns
        case 4:
            return pgoid::kBool;
        default:
            return 0;  // NULL, text and date-time: typed by the statement
    }
}

std::string_view TSqlValue::KindName() const {
    static constexpr std::string_view kNames[] = {"null", "integer", "int64", "float", "boolean", "string", "datetime"};
    return kNames[FData.index()];
}

// A text that reads "(null)" looks the same as NULL here, so the result is for display and not for
// comparing.
std::string TSqlValue::DisplayText() const {
    const std::optional<std::string> text = BindText();
    return text ? *text : std::string("(null)");
}

// Picks the narrowest integer that fits: 2147483647 becomes an int32 and 2147483648 an int64.
// Arrays and objects are refused.
TSqlValue TSqlValue::FromJson(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null:
            return {};
        case ordered_json::value_t::boolean:
            return v.get<bool>();
        case ordered_json::value_t::number_integer: {
            const int64_t n = v.get<int64_t>();
            if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
            return static_cast<long long>(n);
        }
        // The JSON library's parser stores non-negative integers as unsigned, so ordinary ids
        // arrive here. 9223372036854775808 is one past the int64 range and raises instead of
        // wrapping to a negative number.
        case ordered_json::value_t::number_unsigned: {
            const uint64_t n = v.get<uint64_t>();
            if (n <= INT32_MAX) return static_cast<int>(n);
            if (n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<long long>(n);
            throw std::invalid_argument("Valor de parâmetro fora do intervalo");
        }
        case ordered_json::value_t::number_float:
            return v.get<double>();
        case ordered_json::value_t::string:
            return v.get<std::string>();
        default:
            throw std::invalid_argument("Tipo de valor de parâmetro não suportado");
    }
}

bool IsValidParamName(std::string_view name) {
    if (name.empty()) return false;
    // Plain ASCII ranges keep the answer independent of the locale: "_a1" passes, while "1a" and
    // "ação" fail.
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(name[0])) return false;
    for (const char c : name)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// An empty list gives no parameters, and repeated names are kept in order. The name is tested
// before the missing value, so a trailing 5 reports an invalid name and a trailing "b" an
// incomplete list.
TSqlParams ParamsFromFlatList(const std::vector<TSqlValue>& flat) {
    TSqlParams params;
    params.reserve(flat.size() / 2);
    for (size_t i = 0; i < flat.size(); i += 2) {
        const std::string* name = flat[i].As<std::string>();
        if (!name || !IsValidParamName(*name)) throw std::invalid_argument("Nome de parâmetro inválido");
        if (i + 1 >= flat.size()) throw std::invalid_argument("Parâmetros incompletos");
        params.push_back({*name, flat[i + 1]});
    }
    return params;
}

TSqlParams ParamsFromFlatJson(const ordered_json& flat) {
    if (!flat.is_array()) throw std::invalid_argument("Parâmetros incompletos");
    std::vector<TSqlValue> values;
    values.reserve(flat.size());
    for (size_t i = 0; i < flat.size(); ++i) {
        // A name position must hold a text; any other JSON type is an invalid name, not an invalid value.
        if (i % 2 == 0 && !flat[i].is_string()) throw std::invalid_argument("Nome de parâmetro inválido");
        values.push_back(TSqlValue::FromJson(flat[i]));
    }
    // All values are converted by now, so ["1a", {}] reports the unsupported value and not the bad
    // name.
    return ParamsFromFlatList(values);
}
