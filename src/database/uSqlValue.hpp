#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/uservertypes.hpp"

// A calendar date and time, bound as the text "yyyy-mm-dd hh:nn:ss" so the server reads it for a date or a
// timestamp column alike.
struct TSqlDateTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    std::string ToText() const;
    bool operator==(const TSqlDateTime&) const = default;
};

// One value of a SQL parameter: NULL, an integer, a decimal, a Boolean, a text or a date-time.
class TSqlValue {
public:
    using TData = std::variant<std::monostate, int32_t, int64_t, double, bool, std::string, TSqlDateTime>;

    TSqlValue() = default;
    TSqlValue(std::nullptr_t) {}
    TSqlValue(int v) : FData(static_cast<int32_t>(v)) {}
    TSqlValue(long v) : FData(static_cast<int64_t>(v)) {}
    TSqlValue(long long v) : FData(static_cast<int64_t>(v)) {}
    TSqlValue(double v) : FData(v) {}
    TSqlValue(bool v) : FData(v) {}
    TSqlValue(const char* v) : FData(std::string(v)) {}
    TSqlValue(std::string v) : FData(std::move(v)) {}
    TSqlValue(std::string_view v) : FData(std::string(v)) {}
    TSqlValue(TSqlDateTime v) : FData(v) {}
    template <typename T>
    TSqlValue(const std::optional<T>& v) {
        if (v) *this = TSqlValue(*v);
    }

    bool IsNull() const { return std::holds_alternative<std::monostate>(FData); }
    bool IsText() const { return std::holds_alternative<std::string>(FData); }
    const TData& Data() const { return FData; }
    template <typename T>
    const T* As() const {
        return std::get_if<T>(&FData);
    }

    // The text sent to the server (nothing for NULL); numbers are locale-independent.
    std::optional<std::string> BindText() const;
    // The type oid it is bound with (0 lets the server infer it from the statement).
    unsigned BindType() const;
    // Name of the kind for logs: "null", "integer", "int64", "float", "boolean", "string", "datetime".
    std::string_view KindName() const;
    // The value for logs: its text, "(null)" for NULL.
    std::string DisplayText() const;
    // A JSON request value as a parameter: numbers, Booleans, texts and null; anything else raises.
    static TSqlValue FromJson(const ordered_json& v);

    bool operator==(const TSqlValue&) const = default;

private:
    TData FData;
};

struct TSqlParam {
    std::string Name;  // without the colon
    TSqlValue Value;
};

// Named parameters of a statement: {{"codemp", 1}, {"nome", "x"}}.
using TSqlParams = std::vector<TSqlParam>;

// A flat alternating list of names and values, as dynamic callers build it: element 0 a name, 1 its value ...
// Raises "Parâmetros incompletos" for a name without a value and "Nome de parâmetro inválido" for a name that
// is not a text naming a parameter.
TSqlParams ParamsFromFlatList(const std::vector<TSqlValue>& flat);
// The same from a JSON array (the values follow TSqlValue::FromJson).
TSqlParams ParamsFromFlatJson(const ordered_json& flat);

// A parameter name: a letter or "_" followed by letters, digits or "_".
bool IsValidParamName(std::string_view name);
