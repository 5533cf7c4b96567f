#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The commercial dashboard's optional filter keys, request checks and date routines. Every builder appends one
// condition to a report's WHERE clause: column expressions, operators and keywords are fixed text of the code,
// every request value is a bound parameter.

enum TOperadorComparacao {
    opIgual,
    opDiferente,
    opMaior,
    opMenor,
    opMaiorOuIgual,
    opMenorOuIgual,
    opLike,
    opILike,
};
std::string_view OperadorSql(TOperadorComparacao op);

// The tables a report's query binds to the aliases the shared keys name; a key on an alias the report does not
// bind to its table adds nothing.
enum TTabelaFiltro : unsigned {
    tfClientes = 1,      // c = geral.clientes
    tfFuncionarios = 2,  // f = geral.funcnr
    tfItens = 4,         // i = vendas.vnditns
    tfPagamentos = 8,    // e = payment lines
};

// A report's query under construction: its text (a WHERE clause already open) and its bound values.
struct TFiltroSql {
    std::string Sql;
    TSqlParams Params;
    unsigned Tabelas = 0;

    // Binds a value and gives its placeholder (":f<n>").
    std::string Bind(TSqlValue value);
    // Appends " AND " and the condition.
    void And(std::string_view condition);
    bool Vincula(TTabelaFiltro t) const { return (Tabelas & t) != 0; }
};

using TData = std::chrono::year_month_day;

// Today in local time.
TData Hoje();
std::string FormatarIso(TData d);
// An ISO 8601 date or date-time ("yyyy-mm-dd", optionally followed by "T" or a space and a time); anything
// else raises 'Invalid date/timestamp : "<text>"'.
TData LerDataIso(std::string_view text);
// Blank (after trimming) comes back unchanged; otherwise the date as yyyy-mm-dd.
std::string SafeDate(std::string_view s);

struct TPeriodoComparativo {
    TData DataIni, DataFim, DataIniAnt, DataFimAnt;
};
// The requested period (dataini/datafim, else ano/mes, else the current month, else the year) and the same
// number of days before it.
TPeriodoComparativo ResolverPeriodoComparativo(const ordered_json& params, TData hoje);
double DeltaPct(double atual, double anterior);

bool ValidateIntegerRange(int64_t value, int64_t minVal, int64_t maxVal, std::string_view fieldName);
bool ValidateDateRange(TData dataIni, TData dataFim, int maxDays);
bool ValidateDateParams(const ordered_json& params);
bool ValidateBusinessRules(const ordered_json& params, std::string_view endpoint);
// Logs the request's parameters at debug level, masking sensitive names.
void LogQueryParams(const ordered_json& params);

// Adds ano/mes of today to the request when it has no date key.
void ApplyDefaultDateFilter(ordered_json& params, TData hoje);

void AppendFilterInt(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterStr(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterDateRange(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyIni, std::string_view keyFim
);
void AppendFilterLike(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterILike(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
// The column's type decides how the value is bound: an integer sent for a text column is compared as its text,
// and a text for an integer column must be an integer.
enum class TColumnKind { Text, Integer };
// A list key (a JSON array, at most TCommandBase::kMaxListItems elements): one condition "field = ANY(...)" bound
// as one array of the column's type; an element the column cannot take raises 'Valor inválido em "<key>"'.
void AppendFilterList(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TColumnKind column
);
void AppendFilterNotEqual(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TColumnKind column
);
void AppendFilterGreaterThan(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterLessThan(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterBetween(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyMin, std::string_view keyMax
);
void AppendFilterExists(
    TFiltroSql& q, const ordered_json& params, std::string_view key, std::string_view subquery, bool existe
);
void AppendFilterDatePart(
    TFiltroSql& q,
    std::string_view field,
    const ordered_json& params,
    std::string_view key,
    std::string_view part,
    TOperadorComparacao op
);
void AppendFilterDateTrunc(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, std::string_view precision
);
void AppendFilterArrayContains(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterArrayOverlap(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterDistance(
    TFiltroSql& q,
    std::string_view latField,
    std::string_view lonField,
    const ordered_json& params,
    std::string_view keyLat,
    std::string_view keyLon,
    double maxKm
);
void AppendFilterAge(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TOperadorComparacao op
);
void AppendFilterRelativeDate(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterTimeRange(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyIni, std::string_view keyFim
);
void AppendFilterBusinessHours(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterLastNDays(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterThisWeek(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterThisMonth(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterThisYear(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key);
void AppendFilterPreviousPeriod(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key
);

// The filter groups. ApplyCommonFilters may add the default ano/mes to the request.
void ApplyCommonFilters(TFiltroSql& q, ordered_json& params, int codemp, TData hoje);
void ApplyDateFilters(TFiltroSql& q, const ordered_json& params, std::string_view fieldDate);
void ApplyAdvancedFilters(TFiltroSql& q, const ordered_json& params);
void ApplyValueFilters(TFiltroSql& q, const ordered_json& params, std::string_view valueField);
void ApplyGeolocationFilters(
    TFiltroSql& q, const ordered_json& params, std::string_view latField, std::string_view lonField
);
