#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/sales/uDashboardFiltros.hpp"
#include "commands/uCommandBase.hpp"
#include "core/ulogger.hpp"

// The commercial dashboard's reports as declarations, run by one engine: each declaration names its statement,
// how the request's company, period and keys become its conditions, what the answer holds and its texts. Column
// expressions and statement sections are fixed text of the declarations; every request value is bound.

// How a report reads the company and the period before its own keys.
enum class TReportPeriod {
    rpNone,       // a whole statement of its own, binding :codemp (and the required key, if any)
    rpYearMonth,  // the session's company, then "ano" and "mes"
    rpYear,       // the session's company, then "ano" alone
    rpCommon      // the shared filter keys (ApplyCommonFilters), which add the current month without a date key
};

// One optional request key of a report: its condition is appended only for a qualifying value.
enum class TReportKeyKind {
    rkInt,             // AppendFilterInt(Column, Key)
    rkText,            // AppendFilterStr(Column, Key)
    rkIntList,         // AppendFilterList(Column, Key) on an integer column
    rkTextList,        // AppendFilterList(Column, Key) on a text column
    rkDateRange,       // AppendFilterDateRange(Column, Key, Key2)
    rkILike,           // AppendFilterILike(Column, Key)
    rkDates,           // ApplyDateFilters on Column
    rkAdvanced,        // ApplyAdvancedFilters
    rkValues,          // ApplyValueFilters on Column
    rkPositiveInt,     // Column (a condition up to its value) for an integer of 1 or more
    rkPositiveNumber,  // Column (a condition up to its value) for a number above 0
    rkDate,            // Column (a condition up to its value) for a non-blank date, bound as yyyy-mm-dd
    rkUnlessTrue       // Column (a whole condition) unless the Boolean key is true
};

struct TReportKey {
    TReportKeyKind Kind;
    std::string_view Column = {};
    std::string_view Key = {};
    std::string_view Key2 = {};
};

// A HAVING condition (up to its value) for a key the request holds: its integer, 0 when it is not one.
struct TReportHaving {
    std::string_view Condition;
    std::string_view Key;
};

// An integer key a report cannot run without: bound as Param, and 0 answers Message (no prefix).
struct TReportRequired {
    std::string_view Key;
    std::string_view Param;
    std::string_view Message;
};

// A variant of a report's statement picked by a request key; an empty field keeps the report's own.
struct TReportVariant {
    std::string_view Name;
    std::string_view Sql = {};
    std::string_view GroupBy = {};
    std::string_view OrderBy = {};
};

struct TReportChoice {
    std::string_view Key;      // read lower-cased
    std::string_view Default;  // when the key is missing
    std::span<const TReportVariant> Variants;
    size_t Other = 0;   // the variant of any other value
    bool Echo = false;  // the answer repeats the value read under Key
};

struct TDashboardReport;

// A report with steps of its own (comparisons, figures that may fail alone): it builds its whole answer.
using TReportBody = TServerResponse (*)(TCommandBase& cmd, const TDashboardReport& report, const ordered_json& params);

struct TDashboardReport {
    std::string_view Name;            // the action
    std::string_view Prefix;          // a failure is answered as Prefix and the error
    std::string_view ErrorLine = {};  // and logged as an Error line of this text and the error
    bool Audit = false;
    std::string_view Message = {};  // the answer's text; "{limite}" is the limit read
    TReportPeriod Period = TReportPeriod::rpNone;
    unsigned Tables = 0;              // TTabelaFiltro bits: the aliases the statement binds to their tables
    std::string_view Sql = {};        // up to its open WHERE clause (rpNone: the whole statement)
    std::string_view SecondSql = {};  // a second section whose open WHERE clause takes the same conditions
    std::span<const TReportKey> Keys = {};
    std::string_view GroupBy = {};
    const TReportHaving* Having = nullptr;
    std::string_view OrderBy = {};
    std::optional<int> Limit = {};  // the default of "limit" when the report reads it; LIMIT only for 1 or more
    const TReportChoice* Choice = nullptr;
    const TReportRequired* Required = nullptr;
    std::string_view SqlLabel = "SQL FINAL: ";  // the debug line before the statement
    std::string_view RowsKey = {};
    std::string_view CountKey = {};            // the number of rows, when set
    const TDashboardReport* Totals = nullptr;  // a statement whose first row is answered as "totais"
    TReportBody Body = nullptr;
    // The statement names ":empresas", the companies whose rows the session's company may show (its group): a
    // category or manufacturer of another group, carried by a shared product, is not named nor grouped by.
    bool Empresas = false;
};

// One report's statement for a request, the limit read and the value that chose the variant.
struct TReportQuery {
    std::string Sql;
    TSqlParams Params;
    int Limit = 0;
    std::string Choice;
};

// The statement of a report that is not rpNone. `params` may gain the current month (rpCommon).
TReportQuery BuildReportQuery(const TDashboardReport& report, ordered_json& params, int codemp, TData hoje);

// Runs the report's statement and gives its rows; `built`, when given, receives what BuildReportQuery read.
ordered_json QueryReport(
    TCommandBase& cmd, const TDashboardReport& report, ordered_json& params, TData hoje, TReportQuery* built = nullptr
);

// The report's answer: a placeholder's fixed text, its body's answer, or its statements' rows.
TServerResponse RunReport(TCommandBase& cmd, const TDashboardReport& report, const ordered_json& params);

// A figure or list of a report that may fail alone: its value, or nothing after the warning "<warning><error>".
template <typename F>
auto Fallible(std::string_view warning, F&& figure) -> std::optional<decltype(figure())> {
    try {
        return figure();
    } catch (const std::exception& e) {
        Logger().Warningf("{}{}", warning, e.what());
        return std::nullopt;
    }
}
