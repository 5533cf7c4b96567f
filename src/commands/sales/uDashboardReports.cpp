/*
 * Builds the SQL of table-described sales reports, runs it and shapes the rows into a response.
 * RunReport is the entry point: it settles placeholder messages, custom bodies and a required key
 * first, then calls QueryReport for the rows and, where described, the totals. QueryReport either
 * runs a fixed statement with named values or has BuildReportQuery assemble one from the period,
 * the filter keys and the chosen variant. SQL text and bound values travel together in TFiltroSql,
 * so each placeholder keeps its value. One mutable copy of the request serves both queries.
 */
#include "commands/sales/uDashboardReports.hpp"

#include <fmt/format.h>

#include <climits>
#include <utility>

#include "core/uplatform.hpp"

namespace {
void Banner(std::string_view name) {
    if (!Logger().WouldLog(llDebug)) return;
    Logger().Debug("╔══════════════════════════════════════════╗");
    Logger().Debugf("║       {} INICIADO            ║", ToUpperAscii(name));
    Logger().Debug("╚══════════════════════════════════════════╝");
}

// A key that holds null still counts as present; this tests existence, not content.
bool Present(const ordered_json& params, std::string_view key) {
    return params.is_object() && params.find(key) != params.end();
}

// Bound also for 0: a session without a company must not read every company's sales.
void CompanyFilter(TFiltroSql& q, int codemp) {
    if (codemp >= 1)
        Logger().Debugf("✓ Filtro empresa: {}", codemp);
    else
        Logger().Warning("✗ CurrentCompanyID = 0!");
    q.And("v.codemp = " + q.Bind(codemp));
}

// For ano 2024 and mes 2 the range runs from 2024-02-01 to before 2024-03-01; mes 12 ends before
// 2025-01-01. A mes of 13 widens the range to the year, but the month condition still matches
// nothing. Without ano, mes selects that month in every year. Years above 9998 get no range, since
// the following year would need five digits.
void YearMonth(TFiltroSql& q, const ordered_json& params, bool withMonth) {
    const int ano = TCommandBase::ReadInt(params, "ano", 0);
    if (ano >= 1) q.And("EXTRACT(YEAR FROM v.dtalnc) = " + q.Bind(ano));
    const int mes = withMonth ? TCommandBase::ReadInt(params, "mes", 0) : 0;
    if (mes >= 1) q.And("EXTRACT(MONTH FROM v.dtalnc) = " + q.Bind(mes));
    // The same year (or month of it) again as a range of dates, which the company's date index reads: the parts
    // alone make every report of a month read all the company's sales.
    if (ano < 1 || ano > 9998) return;
    const bool doMes = mes >= 1 && mes <= 12;
    const std::string inicio = fmt::format("{:04d}-{:02d}-01", ano, doMes ? mes : 1);
    const std::string fim =
        doMes && mes < 12 ? fmt::format("{:04d}-{:02d}-01", ano, mes + 1) : fmt::format("{:04d}-01-01", ano + 1);
    q.And("v.dtalnc >= CAST(" + q.Bind(inicio) + " AS date)");
    q.And("v.dtalnc < CAST(" + q.Bind(fim) + " AS date)");
}

// The request is mutable because the common filters may write a default ano/mes into it. With
// rpNone no condition is added, not even the company's.
void AddPeriod(TFiltroSql& q, TReportPeriod period, ordered_json& params, int codemp, TData hoje) {
    switch (period) {
        case TReportPeriod::rpYearMonth:
        case TReportPeriod::rpYear:
            CompanyFilter(q, codemp);
            YearMonth(q, params, period == TReportPeriod::rpYearMonth);
            break;
        case TReportPeriod::rpCommon:
            if (codemp >= 1) Logger().Debugf("✓ Filtro empresa: {}", codemp);
            ApplyCommonFilters(q, params, codemp, hoje);
            break;
        case TReportPeriod::rpNone:
            break;
    }
}

// For the positive and single-date kinds, Column holds the expression together with its operator,
// as the placeholder is appended straight after it: "x >= " becomes "x >= :f3". For rkUnlessTrue
// it is a whole condition and nothing is bound.
void AddKey(TFiltroSql& q, const TReportKey& k, const ordered_json& params) {
    switch (k.Kind) {
        case TReportKeyKind::rkInt:
            return AppendFilterInt(q, k.Column, params, k.Key);
        case TReportKeyKind::rkText:
            return AppendFilterStr(q, k.Column, params, k.Key);
        case TReportKeyKind::rkIntList:
            return AppendFilterList(q, k.Column, params, k.Key, TColumnKind::Integer);
        case TReportKeyKind::rkTextList:
            return AppendFilterList(q, k.Column, params, k.Key, TColumnKind::Text);
        case TReportKeyKind::rkDateRange:
            return AppendFilterDateRange(q, k.Column, params, k.Key, k.Key2);
        case TReportKeyKind::rkILike:
            return AppendFilterILike(q, k.Column, params, k.Key);
        case TReportKeyKind::rkDates:
            return ApplyDateFilters(q, params, k.Column);
        case TReportKeyKind::rkAdvanced:
            return ApplyAdvancedFilters(q, params);
        case TReportKeyKind::rkValues:
            return ApplyValueFilters(q, params, k.Column);
        case TReportKeyKind::rkPositiveInt:
            if (const int v = TCommandBase::ReadInt(params, k.Key); v >= 1) q.And(std::string(k.Column) + q.Bind(v));
            return;
        case TReportKeyKind::rkPositiveNumber:
            if (const double v = TCommandBase::ReadDecimal(params, k.Key); v > 0)
                q.And(std::string(k.Column) + q.Bind(v));
            return;
        case TReportKeyKind::rkDate:
            if (const std::string d = TCommandBase::ReadText(params, k.Key); !d.empty())
                q.And(std::string(k.Column) + q.Bind(SafeDate(d)));
            return;
        case TReportKeyKind::rkUnlessTrue:
            if (!TCommandBase::ReadBool(params, k.Key)) q.And(k.Column);
            return;
    }
}

// The variant the request's key names; `value` receives what was read.
const TReportVariant& Chosen(const TReportChoice& choice, const ordered_json& params, std::string& value) {
    value = ToLowerAscii(TCommandBase::ReadText(params, choice.Key, choice.Default));
    for (const TReportVariant& v : choice.Variants)
        if (v.Name == value) return v;
    return choice.Variants[choice.Other];
}

ordered_json Run(TCommandBase& cmd, std::string_view label, const TSql& sql, const TSqlParams& params) {
    Logger().Debugf("{}{}", label, sql.Text);
    ordered_json rows = cmd.ExecuteQuery(sql, params);
    Logger().Debugf("Linhas retornadas: {}", rows.size());
    return rows;
}
}  // namespace

TReportQuery BuildReportQuery(const TDashboardReport& report, ordered_json& params, int codemp, TData hoje) {
    TReportQuery out;
    const TReportVariant* variant = report.Choice ? &Chosen(*report.Choice, params, out.Choice) : nullptr;
    // An empty field in the variant means "keep the report's own text", so a variant states only
    // what differs.
    const auto pick = [&](std::string_view own, std::string_view TReportVariant::*field) {
        return variant && !(variant->*field).empty() ? variant->*field : own;
    };
    if (report.Limit) {
        // Clamped to what the count holds, never refused, as the listings' sizes are.
        out.Limit = static_cast<int>(TCommandBase::ReadClamped(params, "limit", INT_MIN, INT_MAX, *report.Limit));
        Logger().Debugf("Limit: {}", out.Limit);
    }
    // The conditions are bound once, also when a second section of the statement repeats them.
    TFiltroSql conditions;
    // Must be set before the keys are added: a key on an alias not bound here adds nothing.
    conditions.Tabelas = report.Tables;
    AddPeriod(conditions, report.Period, params, codemp, hoje);
    for (const TReportKey& k : report.Keys) AddKey(conditions, k, params);

    TFiltroSql q;
    // The values move along with their conditions, so those of HAVING and LIMIT join the same
    // list.
    q.Params = std::move(conditions.Params);
    // The base text must end inside an open WHERE clause, because every condition starts with "
    // AND ". The same holds for SecondSql, which reuses the same placeholders.
    q.Sql = std::string(pick(report.Sql, &TReportVariant::Sql)) + conditions.Sql;
    if (!report.SecondSql.empty()) q.Sql += std::string(report.SecondSql) + conditions.Sql;
    q.Sql += pick(report.GroupBy, &TReportVariant::GroupBy);
    if (report.Having && Present(params, report.Having->Key))
        q.Sql += " HAVING " + std::string(report.Having->Condition) +
                 q.Bind(TCommandBase::ReadInt(params, report.Having->Key));
    q.Sql += pick(report.OrderBy, &TReportVariant::OrderBy);
    // A limit of 0 or less leaves the clause out, so the rows are not capped.
    if (out.Limit >= 1) q.Sql += " LIMIT " + q.Bind(out.Limit);
    out.Sql = std::move(q.Sql);
    out.Params = std::move(q.Params);
    return out;
}

// `built` receives the assembled query, with its limit and choice; for an rpNone report it is left
// untouched.
ordered_json QueryReport(
    TCommandBase& cmd, const TDashboardReport& report, ordered_json& params, TData hoje, TReportQuery* built
) {
    if (report.Period == TReportPeriod::rpNone) {
        TSqlParams values{{"codemp", cmd.CurrentCompanyID()}};
        if (report.Required)
            values.push_back({std::string(report.Required->Param), TCommandBase::ReadInt(params, report.Required->Key)}
            );
        if (report.Empresas) values.push_back({"empresas", cmd.ReferenceCompaniesParam()});
        return Run(cmd, report.SqlLabel, TSql{report.Name, report.Sql}, values);
    }
    TReportQuery q = BuildReportQuery(report, params, cmd.CurrentCompanyID(), hoje);
    if (report.Empresas) q.Params.push_back({"empresas", cmd.ReferenceCompaniesParam()});
    ordered_json rows = Run(cmd, report.SqlLabel, TSql{{}, q.Sql}, q.Params);
    // Moved only after the run, which still reads the text and values.
    if (built) *built = std::move(q);
    return rows;
}

TServerResponse RunReport(TCommandBase& cmd, const TDashboardReport& report, const ordered_json& params) {
    // Such a report has nothing to run, so its message goes out as it stands, without formatting.
    const bool placeholder = report.Period == TReportPeriod::rpNone && report.Sql.empty() && !report.Body;
    if (placeholder) return TCommandBase::Ok(std::string(report.Message));
    Banner(report.Name);
    // A custom body takes over entirely, before the required-key check, so it has to do that check
    // itself.
    if (report.Body) return report.Body(cmd, report, params);
    if (report.Required && TCommandBase::ReadInt(params, report.Required->Key) == 0)
        return TCommandBase::Fail(std::string(report.Required->Message));
    // Copied because building the query may add a default period. Totals then get the same copy
    // and the same `hoje`, so both queries cover one period even if midnight passes between them.
    ordered_json p = params;
    const TData hoje = Hoje();
    TReportQuery read;
    ordered_json rows = QueryReport(cmd, report, p, hoje, &read);
    ordered_json data = ordered_json::object();
    if (report.Totals) {
        ordered_json totais = QueryReport(cmd, *report.Totals, p, hoje);
        // Only the first totals row is used; no rows gives an empty object, so the key is still
        // there.
        data["totais"] = totais.empty() ? ordered_json::object() : std::move(totais[0]);
    }
    // Counted before the rows are moved away.
    const size_t n = rows.size();
    data[std::string(report.RowsKey)] = std::move(rows);
    if (!report.CountKey.empty()) data[std::string(report.CountKey)] = n;
    if (report.Choice && report.Choice->Echo) data[std::string(report.Choice->Key)] = read.Choice;
    // The message is a format string that may name {limite}; literal braces in it must be doubled.
    return TCommandBase::Ok(fmt::format(fmt::runtime(report.Message), fmt::arg("limite", read.Limit)), std::move(data));
}
