/*
 * Turns JSON request parameters into SQL conditions for the sales reports, gathering text and
 * bound values in one TFiltroSql. A typical appender reads its key, leaves the query untouched
 * when the value is missing or means "no filter", and otherwise binds the value and adds a
 * condition with And. The Apply functions group these appenders by theme and fix the column
 * aliases (v, i, e, c, f, p) that the report's query has to provide. ApplyCommonFilters may write
 * a default year and month into the parameters, so it has to run before ApplyDateFilters, which is
 * where the month becomes a condition. Separate helpers parse dates, work out the comparison
 * period and validate ranges; malformed dates raise exceptions, while broken range rules are
 * logged and returned as false.
 */
#include "commands/sales/uDashboardFiltros.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "commands/uTextoBusca.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The sale's timestamp: the time-of-day keys read it (the date column holds no time).
constexpr std::string_view kHoraDaVenda = "v.hrslnc";
}  // namespace

namespace {
using namespace std::chrono;

// Tests only that the key exists: a key sent with a JSON null still counts as present.
bool Present(const ordered_json& p, std::string_view key) {
    return p.is_object() && p.find(key) != p.end();
}
// The pointer refers into `p`, so it is valid only while that object lives unchanged. A missing
// key and a value that is not an array both give nullptr.
const ordered_json* ListKey(const ordered_json& p, std::string_view key) {
    if (!p.is_object()) return nullptr;
    const auto it = p.find(key);
    return (it != p.end() && it->is_array()) ? &*it : nullptr;
}

// Being noreturn, it can end the element readers below without a return value after it.
[[noreturn]] void ElementoInvalido(std::string_view key) {
    throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
}

// A list element for an integer column: a whole number, or a text holding one.
int64_t ElementoInteiro(const ordered_json& e, std::string_view key) {
    // This has to precede the integer test, which is also true for unsigned numbers: a value above
    // INT64_MAX would otherwise come out of the conversion as a negative code.
    if (e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ElementoInvalido(key);
    if (e.is_number_integer()) return e.get<int64_t>();
    if (e.is_number_float()) {
        const double d = e.get<double>();
        // 3.0 is accepted as 3, while 3.5 falls through to the error. The limits sit just inside
        // the 64-bit range (about 9.22e18), so the cast is always defined; a NaN fails the first
        // comparison.
        if (d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    } else if (e.is_string()) {
        const std::string& s = e.get_ref<const std::string&>();
        int64_t v = 0;
        // from_chars skips no spaces and the whole text must be consumed: "12" gives 12, while "
        // 12" and "12a" are refused.
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return v;
    }
    ElementoInvalido(key);
}

// A list element for a text column: a text, a number as its text, a Boolean as True or False.
std::string ElementoTexto(const ordered_json& e, std::string_view key) {
    // A text with an embedded NUL fails this test and the ones below, so it ends in the error: a
    // PostgreSQL text value cannot hold that character.
    if (e.is_string() && e.get_ref<const std::string&>().find('\0') == std::string::npos) return e.get<std::string>();
    if (e.is_boolean()) return e.get<bool>() ? "True" : "False";
    // Other numbers become their JSON text, so 7 is compared as "7" and 12.5 as "12.5".
    if (e.is_number() && !(e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return e.dump();
    ElementoInvalido(key);
}

// One row of a keyword table. Conditions for a time of day carry no placeholder and are used
// verbatim, and in the percentage table the placeholder takes the bound parameter instead of a
// column.
struct TCondicaoChave {
    std::string_view Chave;
    std::string_view Condicao;  // "{0}" is the column expression
};

// Relative dates: d is the column cast to DATE.
constexpr TCondicaoChave kDatasRelativas[] = {
    {"today", "{0} = CURRENT_DATE"},
    {"yesterday", "{0} = CURRENT_DATE - 1"},
    {"tomorrow", "{0} = CURRENT_DATE + 1"},
    {"this_week",
     "{0} >= DATE_TRUNC('week', CURRENT_DATE) AND {0} < DATE_TRUNC('week', CURRENT_DATE) + INTERVAL '7 days'"},
    {"last_week",
     "{0} >= DATE_TRUNC('week', CURRENT_DATE) - INTERVAL '7 days' AND {0} < DATE_TRUNC('week', CURRENT_DATE)"},
    {"this_month",
     "{0} >= DATE_TRUNC('month', CURRENT_DATE) AND {0} < DATE_TRUNC('month', CURRENT_DATE) + INTERVAL '1 month'"},
    {"last_month",
     "{0} >= DATE_TRUNC('month', CURRENT_DATE) - INTERVAL '1 month' AND {0} < DATE_TRUNC('month', CURRENT_DATE)"},
    {"this_year",
     "{0} >= DATE_TRUNC('year', CURRENT_DATE) AND {0} < DATE_TRUNC('year', CURRENT_DATE) + INTERVAL '1 year'"},
    {"last_year",
     "{0} >= DATE_TRUNC('year', CURRENT_DATE) - INTERVAL '1 year' AND {0} < DATE_TRUNC('year', CURRENT_DATE)"},
    {"last_7_days", "{0} >= CURRENT_DATE - 7"},
    {"last_30_days", "{0} >= CURRENT_DATE - 30"},
    {"last_90_days", "{0} >= CURRENT_DATE - 90"},
    {"next_7_days", "{0} <= CURRENT_DATE + 7 AND {0} >= CURRENT_DATE"},
    {"next_30_days", "{0} <= CURRENT_DATE + 30 AND {0} >= CURRENT_DATE"},
};

// Each range is the whole calendar period before the current one, with the upper end excluded so
// that timestamps late on its last day still count. During May, "month" runs from 1 April up to
// but not including 1 May, and "quarter" from 1 January up to 1 April.
constexpr TCondicaoChave kPeriodosAnteriores[] = {
    {"day", "{0} >= CURRENT_DATE - 1 AND {0} < CURRENT_DATE"},
    {"week", "{0} >= DATE_TRUNC('week', CURRENT_DATE) - INTERVAL '7 days' AND {0} < DATE_TRUNC('week', CURRENT_DATE)"},
    {"month",
     "{0} >= DATE_TRUNC('month', CURRENT_DATE) - INTERVAL '1 month' AND {0} < DATE_TRUNC('month', CURRENT_DATE)"},
    {"year", "{0} >= DATE_TRUNC('year', CURRENT_DATE) - INTERVAL '1 year' AND {0} < DATE_TRUNC('year', CURRENT_DATE)"},
    {"quarter",
     "{0} >= DATE_TRUNC('quarter', CURRENT_DATE) - INTERVAL '3 months' AND {0} < DATE_TRUNC('quarter', "
     "CURRENT_DATE)"},
};

// The comparison is case-sensitive and the table keys are lower case, so callers lower the
// request's text first. The result points into the table, which therefore has to outlive it.
const TCondicaoChave* Procurar(std::span<const TCondicaoChave> tabela, std::string_view chave) {
    for (const TCondicaoChave& c : tabela)
        if (c.Chave == chave) return &c;
    return nullptr;
}

// Succeeds only when the whole text is a number. On failure `out` may already hold the leading
// digits, so it must not be used then.
bool LerInteiro(std::string_view s, int& out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// A key on an alias the report does not bind to the key's table: nothing, with a debug line.
bool Vinculada(const TFiltroSql& q, TTabelaFiltro t, const ordered_json& params, std::string_view key) {
    // True says only that the alias may be named in the SQL; whether the key carries a usable
    // value is left to the appender called next.
    if (q.Vincula(t)) return true;
    if (Present(params, key)) Logger().Debugf("Filtro ignorado (tabela não usada no relatório) | {}", key);
    return false;
}
}  // namespace

// The enum value is the array index, so the order here must follow the declaration of
// TOperadorComparacao. A new operator needs its text at the matching position, or the lookup reads
// the wrong entry or past the end.
std::string_view OperadorSql(TOperadorComparacao op) {
    static constexpr std::string_view kOps[] = {"=", "<>", ">", "<", ">=", "<=", "LIKE", "ILIKE"};
    return kOps[static_cast<int>(op)];
}

// Names come from the parameter count: the first value becomes f1 and the call returns ":f1", the
// next f2. Parameters may therefore only be appended; removing one would make a later name repeat.
std::string TFiltroSql::Bind(TSqlValue value) {
    Params.push_back({fmt::format("f{}", Params.size() + 1), std::move(value)});
    return ":" + Params.back().Name;
}

// Even the first condition gets a leading " AND ", so the text has to follow an existing condition
// in the WHERE. No parentheses are added: a condition with OR at its top level must bring its own.
void TFiltroSql::And(std::string_view condition) {
    Sql += " AND ";
    Sql += condition;
}

// Takes the day from this process's local clock, whereas the relative filters use the database's
// CURRENT_DATE; around midnight or across time zones the two can differ.
TData Hoje() {
    const TLocalTime t = LocalTime(SystemNow());
    return TData{year{t.Year}, month{static_cast<unsigned>(t.Month)}, day{static_cast<unsigned>(t.Day)}};
}

// The zero padding makes text order equal date order for four-digit years, which
// ValidateDateParams relies on when it compares two dates as strings.
std::string FormatarIso(TData d) {
    return fmt::format(
        "{:04}-{:02}-{:02}",
        static_cast<int>(d.year()),
        static_cast<unsigned>(d.month()),
        static_cast<unsigned>(d.day())
    );
}

// Reads the date from the first ten characters after trimming and throws runtime_error when they
// do not form a real calendar day. A time part is dropped, not parsed.
TData LerDataIso(std::string_view text) {
    const auto invalida = [&] { return std::runtime_error(fmt::format("Invalid date/timestamp : \"{}\"", text)); };
    const std::string s = TrimCopy(text);
    // The length test comes first so that the positions read after it exist.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') throw invalida();
    // Only the separator is checked; whatever follows the T or the space has no effect on the
    // result.
    if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') throw invalida();
    int y = 0, m = 0, d = 0;
    if (!LerInteiro(std::string_view(s).substr(0, 4), y) || !LerInteiro(std::string_view(s).substr(5, 2), m) ||
        !LerInteiro(std::string_view(s).substr(8, 2), d) || y < 1)  // "-001": before the database's range
        throw invalida();
    const TData data{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // The digits alone do not make a date: 31 April, or 29 February outside a leap year, stops
    // here.
    if (!data.ok()) throw invalida();
    return data;
}

// Blank text comes back unchanged, so callers can pass an absent date through; anything else is
// reduced to its ten-character date or throws.
std::string SafeDate(std::string_view s) {
    if (TrimCopy(s).empty()) return std::string(s);
    return FormatarIso(LerDataIso(s));
}

// Picks the current period by precedence: explicit dates, then year with month, then the month of
// `hoje` when no year is given, then the whole year. The previous period has the same number of
// days and ends the day before the current one starts.
TPeriodoComparativo ResolverPeriodoComparativo(const ordered_json& params, TData hoje) {
    TPeriodoComparativo p;
    const std::string ini = TCommandBase::ReadText(params, "dataini", {}, true);
    const std::string fim = TCommandBase::ReadText(params, "datafim", {}, true);
    const int ano = TCommandBase::ReadInt(params, "ano");
    const int mes = TCommandBase::ReadInt(params, "mes");
    // One date alone is not enough: with just dataini or just datafim the choice falls to ano and
    // mes.
    if (!ini.empty() && !fim.empty()) {
        p.DataIni = LerDataIso(ini);
        p.DataFim = LerDataIso(fim);
    } else if (ano >= 1 && mes >= 1) {
        // A month above 12 makes `ym` invalid and throws here. Years stop at 9999 because
        // FormatarIso's text is meant for four digits.
        const year_month ym{year{ano}, month{static_cast<unsigned>(mes)}};
        if (!ym.ok() || ano > 9999) throw std::runtime_error(fmt::format("Invalid date: {}/{}", mes, ano));
        p.DataIni = ym / 1;
        p.DataFim = ym / last;
    } else if (ano < 1) {
        // Without a year the result is the full month of `hoje`, up to its last day rather than up
        // to today.
        p.DataIni = hoje.year() / hoje.month() / 1;
        p.DataFim = year_month_day{hoje.year() / hoje.month() / last};
    } else {
        if (ano > 9999) throw std::runtime_error(fmt::format("Invalid date: {}", ano));
        p.DataIni = year{ano} / January / 1;
        p.DataFim = year{ano} / December / 31;
    }
    // Both ends count, hence the + 1. For 11 to 20 March `dias` is 10, so the previous period runs
    // from 1 March (11 minus 10 days) to 10 March (11 minus 1 day).
    const sys_days ini_d{p.DataIni};
    const auto dias = (sys_days{p.DataFim} - ini_d).count() + 1;
    p.DataFimAnt = TData{ini_d - days{1}};
    p.DataIniAnt = TData{ini_d - days{dias}};
    return p;
}

// From 100 to 150 gives 50. With nothing to divide by, a previous value of zero gives 100 when
// there is a current value and 0 when both are zero.
double DeltaPct(double atual, double anterior) {
    if (anterior != 0) return (atual - anterior) / anterior * 100;
    return atual != 0 ? 100 : 0;
}

// Both limits are allowed values. A failure is logged and reported by the return value, never
// thrown.
bool ValidateIntegerRange(int64_t value, int64_t minVal, int64_t maxVal, std::string_view fieldName) {
    if (value >= minVal && value <= maxVal) return true;
    Logger().Warningf("Validação falhou: {} = {} (deve estar entre {} e {})", fieldName, value, minVal, maxVal);
    return false;
}

bool ValidateDateRange(TData dataIni, TData dataFim, int maxDays) {
    if (sys_days{dataIni} > sys_days{dataFim}) {
        Logger().Warning("Data inicial maior que data final");
        return false;
    }
    // This is the distance between the dates, not the number of days covered: a single day gives
    // 0, and a limit of 730 accepts a range touching 731 calendar days.
    const auto dias = (sys_days{dataFim} - sys_days{dataIni}).count();
    if (dias <= maxDays) return true;
    Logger().Warningf("Intervalo de {} dias excede o máximo de {} dias", dias, maxDays);
    return false;
}

// Both checks run even if the first fails, so one call logs every problem it finds. A malformed
// date does not give false: SafeDate throws when both ends are present.
bool ValidateDateParams(const ordered_json& params) {
    bool ok = true;
    const std::string ini = TCommandBase::ReadText(params, "dataini");
    const std::string fim = TCommandBase::ReadText(params, "datafim");
    // Comparing as text works because SafeDate brings both values to the same padded
    // year-month-day form.
    if (!ini.empty() && !fim.empty() && SafeDate(ini) > SafeDate(fim)) {
        Logger().Error("Data inicial maior que data final!");
        ok = false;
    }
    const int ano = TCommandBase::ReadInt(params, "ano");
    // A year of 0 passes because the filters treat it as no year at all.
    if (Present(params, "ano") && ano != 0 && (ano < 2000 || ano > 2100)) {
        Logger().Error("Ano fora do intervalo válido (2000-2100)");
        ok = false;
    }
    return ok;
}

// Only the three endpoints named here have rules; another name returns true. Lower-casing makes
// the match ignore case, and the failure line keeps the name as it was received.
bool ValidateBusinessRules(const ordered_json& params, std::string_view endpoint) {
    const std::string cmd = ToLowerAscii(endpoint);
    bool ok = true;
    if (cmd == "dashboard.vendas_mensais") {
        const std::string ini = TCommandBase::ReadText(params, "dataini");
        const std::string fim = TCommandBase::ReadText(params, "datafim");
        // With one of the dates missing there is no span to measure, so the limit is not applied.
        // LerDataIso may throw here.
        if (!ini.empty() && !fim.empty()) ok = ValidateDateRange(LerDataIso(ini), LerDataIso(fim), 730);
    } else if (cmd == "dashboard.top_clientes") {
        // Any number is brought into 64 bits: one beyond them is outside the range, not a reason to raise.
        const int64_t limit =
            Present(params, "limit") ? TCommandBase::ReadClamped(params, "limit", INT64_MIN, INT64_MAX, 0) : 10;
        // A missing limit counts as 10 and passes; 1 and 100 are still valid, 0 and 101 are not.
        ok = ValidateIntegerRange(limit, 1, 100, "limit");
    } else if (cmd == "dashboard.kpis") {
        if (TCommandBase::ReadDecimal(params, "valor_minimo") < 0 ||
            TCommandBase::ReadDecimal(params, "valor_maximo") < 0) {
            Logger().Warning("Valores negativos não permitidos em KPIs");
            ok = false;
        }
    }
    if (!ok) Logger().Warningf("Validação de regras de negócio falhou para: {}", endpoint);
    return ok;
}

void LogQueryParams(const ordered_json& params) {
    // Leaving early spares the dump of each value when debug output is off.
    if (!Logger().WouldLog(llDebug)) return;
    Logger().Debug("=== PARÂMETROS RECEBIDOS ===");
    if (params.is_object()) {
        for (const auto& [nome, valor] : params.items()) {
            // The name is tested before the value is touched, so a sensitive parameter is logged
            // only as the mask.
            if (IsSensitiveName(nome))
                Logger().Debugf("  {} = {}", nome, kMaskedValue);
            else if (valor.is_string())
                Logger().Debugf("  {} = {}", nome, valor.get_ref<const std::string&>());
            else
                Logger().Debugf("  {} = {}", nome, valor.dump());
        }
    }
    Logger().Debug("============================");
}

// Keeps a report without a chosen period from reading the entire history, by writing the year and
// month of `hoje` into the caller's own parameters.
void ApplyDefaultDateFilter(ordered_json& params, TData hoje) {
    // Assigning by key below needs an object; an array, for instance, would make it throw.
    // Whatever was there before is discarded.
    if (!params.is_object()) params = ordered_json::object();
    // Only these six keys hold the default back, and one of them is enough. Blank texts and
    // numbers of zero or less count as not given.
    if (!TCommandBase::ReadText(params, "dataini", {}, true).empty() ||
        !TCommandBase::ReadText(params, "datafim", {}, true).empty() || TCommandBase::ReadInt(params, "ano") > 0 ||
        TCommandBase::ReadInt(params, "mes") > 0 ||
        !TCommandBase::ReadText(params, "periodo_relativo", {}, true).empty() ||
        TCommandBase::ReadInt(params, "ultimos_dias") > 0)
        return;
    const int ano = static_cast<int>(hoje.year());
    const int mes = static_cast<int>(static_cast<unsigned>(hoje.month()));
    // Later readers see these two values as if the request had sent them.
    params["ano"] = ano;
    params["mes"] = mes;
    Logger().Debugf("DATA PADRÃO APLICADA: Mês {}/{}", mes, ano);
}

// `field` is pasted into the SQL here and in the other appenders, so it must come from code, never
// from the request; only the value is bound. Zero and negatives add nothing, which suits codes
// that start at 1.
void AppendFilterInt(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const int v = TCommandBase::ReadInt(params, key);
    if (v <= 0) return;
    q.And(fmt::format("{} = {}", field, q.Bind(v)));
    Logger().Debugf("AppendFilterInt | {} = {}", key, v);
}

void AppendFilterStr(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    std::string v = TCommandBase::ReadText(params, key, {}, true);
    if (v.empty()) return;
    // Logged before the condition is built, because the bind moves the text out of `v`.
    Logger().Debugf("AppendFilterStr | {} = {}", key, v);
    q.And(fmt::format("{} = {}", field, q.Bind(std::move(v))));
}

// With both keys the range includes both ends; with one it is open on the other side. The bound
// values carry no time, so on a timestamp column the last day would match only at midnight: pass a
// date column.
void AppendFilterDateRange(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyIni, std::string_view keyFim
) {
    const std::string ini = TCommandBase::ReadText(params, keyIni, {}, true);
    const std::string fim = TCommandBase::ReadText(params, keyFim, {}, true);
    if (ini.empty() && fim.empty()) return;
    if (!ini.empty() && !fim.empty()) {
        const std::string pIni = q.Bind(SafeDate(ini));  // bound in order: argument order is unspecified
        q.And(fmt::format("{} BETWEEN {} AND {}", field, pIni, q.Bind(SafeDate(fim))));
    } else if (!ini.empty())
        q.And(fmt::format("{} >= {}", field, q.Bind(SafeDate(ini))));
    else
        q.And(fmt::format("{} <= {}", field, q.Bind(SafeDate(fim))));
    Logger().Debugf("AppendFilterDateRange | {} = {} | {} = {}", keyIni, ini, keyFim, fim);
}

// `column` has to match the real column type, because PostgreSQL has no equality between an
// integer column and a text array. The list [3, "7"] on an integer column becomes a single bound
// bigint array compared with ANY.
void AppendFilterList(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TColumnKind column
) {
    const ordered_json* lista = ListKey(params, key);
    // An empty list means no filter, not an empty result.
    if (!lista || lista->empty()) return;
    TCommandBase::CheckListSize(key, lista->size());
    // One array value of the column's type, so a list of any length is one statement.
    if (column == TColumnKind::Integer) {
        // All elements are converted before anything is bound, so an invalid one throws with the
        // query still unchanged.
        std::vector<int64_t> valores;
        valores.reserve(lista->size());
        for (const ordered_json& e : *lista) valores.push_back(ElementoInteiro(e, key));
        q.And(fmt::format("{} = ANY(CAST({} AS bigint[]))", field, q.Bind(TCommandBase::IntArrayParam(valores))));
    } else {
        std::vector<std::string> valores;
        valores.reserve(lista->size());
        for (const ordered_json& e : *lista) valores.push_back(ElementoTexto(e, key));
        q.And(fmt::format("{} = ANY(CAST({} AS text[]))", field, q.Bind(TCommandBase::TextArrayParam(valores))));
    }
    Logger().Debugf("AppendFilterList | {} = {} item(ns)", key, lista->size());
}

// Matches the text anywhere in the column, respecting case; AppendFilterILike is the variant that
// ignores it.
void AppendFilterLike(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const std::string v = TCommandBase::ReadText(params, key, kTextoBusca, {}, true);
    if (v.empty()) return;
    Logger().Debugf("AppendFilterLike | {} = {}", key, v);
    q.And(fmt::format("{} LIKE {}", field, q.Bind("%" + v + "%")));
}

// ILIKE is PostgreSQL's case-insensitive LIKE, which suits names typed by hand.
void AppendFilterILike(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const std::string v = TCommandBase::ReadText(params, key, kTextoBusca, {}, true);
    if (v.empty()) return;
    Logger().Debugf("AppendFilterILike | {} = {}", key, v);
    q.And(fmt::format("{} ILIKE {}", field, q.Bind("%" + v + "%")));
}

// Rows whose column is NULL are left out too, since comparing NULL with != is not true in SQL.
void AppendFilterNotEqual(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TColumnKind column
) {
    // A positive number is settled here. For a text column it is bound as text, so 3 becomes "3"
    // and both sides of the comparison have the same type.
    if (const int n = TCommandBase::ReadInt(params, key); n >= 1) {
        Logger().Debugf("AppendFilterNotEqual | {} != {}", key, n);
        q.And(fmt::format(
            "{} != {}",
            field,
            q.Bind(column == TColumnKind::Text ? TSqlValue(std::to_string(n)) : TSqlValue(int64_t{n}))
        ));
        return;
    }
    std::string v = TCommandBase::ReadText(params, key, {}, true);
    if (v.empty()) return;
    Logger().Debugf("AppendFilterNotEqual | {} != {}", key, v);
    if (column == TColumnKind::Text) {
        q.And(fmt::format("{} != {}", field, q.Bind(std::move(v))));
        return;
    }
    // What is left for an integer column must be a number from end to end: "-5" is bound as -5,
    // while text with anything after the digits throws instead of being skipped.
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size())
        throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
    q.And(fmt::format("{} != {}", field, q.Bind(n)));
}

// Strictly greater, and a limit of zero or less counts as not given. `field` may be any SQL
// expression: ApplyAdvancedFilters passes a counting subquery.
void AppendFilterGreaterThan(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const double v = TCommandBase::ReadDecimal(params, key);
    if (v <= 0) return;
    q.And(fmt::format("{} > {}", field, q.Bind(v)));
    Logger().Debugf("AppendFilterGreaterThan | {} > {}", key, v);
}

// Strictly less; a limit of zero adds no condition rather than selecting nothing.
void AppendFilterLessThan(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const double v = TCommandBase::ReadDecimal(params, key);
    if (v <= 0) return;
    q.And(fmt::format("{} < {}", field, q.Bind(v)));
    Logger().Debugf("AppendFilterLessThan | {} < {}", key, v);
}

void AppendFilterBetween(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyMin, std::string_view keyMax
) {
    const double vmin = TCommandBase::ReadDecimal(params, keyMin);
    const double vmax = TCommandBase::ReadDecimal(params, keyMax);
    // With both limits the bounds themselves match: 100 and 200 keep a value of exactly 100. With
    // one limit the work goes to the strict comparisons, where 100 alone keeps only values above
    // it.
    if (vmin > 0 && vmax > 0) {
        // Bound in its own statement so that the minimum always gets the lower parameter number.
        const std::string pMin = q.Bind(vmin);
        q.And(fmt::format("{} BETWEEN {} AND {}", field, pMin, q.Bind(vmax)));
        Logger().Debugf("AppendFilterBetween | {} = {} | {} = {}", keyMin, vmin, keyMax, vmax);
    } else if (vmin > 0) {
        AppendFilterGreaterThan(q, field, params, keyMin);
    } else if (vmax > 0) {
        AppendFilterLessThan(q, field, params, keyMax);
    }
}

// The key only switches the clause on and its value is not read here, so even false or null adds
// it. A value the subquery depends on must be bound into its text beforehand, as
// ApplyAdvancedFilters does.
void AppendFilterExists(
    TFiltroSql& q, const ordered_json& params, std::string_view key, std::string_view subquery, bool existe
) {
    if (!Present(params, key)) return;
    q.And(fmt::format("{}EXISTS ({})", existe ? "" : "NOT ", subquery));
    Logger().Debugf("AppendFilterExists | {}", key);
}

// Compares one calendar part of the column: mes = 3 with MONTH keeps March of every year. `part`
// goes into the SQL as text, and the cast lets date and timestamp columns share the same
// expression.
void AppendFilterDatePart(
    TFiltroSql& q,
    std::string_view field,
    const ordered_json& params,
    std::string_view key,
    std::string_view part,
    TOperadorComparacao op
) {
    const int v = TCommandBase::ReadInt(params, key);
    if (v <= 0) return;
    q.And(fmt::format("EXTRACT({} FROM CAST({} AS TIMESTAMP)) {} {}", part, field, OperadorSql(op), q.Bind(v)));
    Logger().Debugf("AppendFilterDatePart | {} = {}", key, v);
}

// Only the column is truncated, not the parameter, so the request must send the first day of the
// period: with "month", 1 March matches all of March and 15 March matches nothing.
void AppendFilterDateTrunc(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, std::string_view precision
) {
    const std::string v = TCommandBase::ReadText(params, key, {}, true);
    if (v.empty()) return;
    q.And(fmt::format("DATE_TRUNC('{}', {}) = CAST({} AS DATE)", precision, field, q.Bind(SafeDate(v))));
    Logger().Debugf("AppendFilterDateTrunc | {} = {}", key, v);
}

// The column has to be a text array, and the value must equal one of its elements in full; part of
// an element does not match.
void AppendFilterArrayContains(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key
) {
    std::string v = TCommandBase::ReadText(params, key, {}, true);
    if (v.empty()) return;
    Logger().Debugf("AppendFilterArrayContains | {} = {}", key, v);
    q.And(fmt::format("{} @> ARRAY[CAST({} AS TEXT)]", field, q.Bind(std::move(v))));
}

// One element in common is enough for a row to match, unlike the containment test above. An empty
// list adds no condition.
void AppendFilterArrayOverlap(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const ordered_json* lista = ListKey(params, key);
    if (!lista || lista->empty()) return;
    TCommandBase::CheckListSize(key, lista->size());
    std::vector<std::string> itens;
    itens.reserve(lista->size());
    for (const ordered_json& e : *lista) itens.push_back(ElementoTexto(e, key));
    q.And(fmt::format("{} && CAST({} AS text[])", field, q.Bind(TCommandBase::TextArrayParam(itens))));
    Logger().Debugf("AppendFilterArrayOverlap | {} = {} item(ns)", key, lista->size());
}

// Great-circle distance in kilometres by the spherical law of cosines, with 6371 as the Earth's
// radius, kept when it is at most maxKm. The database computes it for each candidate row.
void AppendFilterDistance(
    TFiltroSql& q,
    std::string_view latField,
    std::string_view lonField,
    const ordered_json& params,
    std::string_view keyLat,
    std::string_view keyLon,
    double maxKm
) {
    const double lat = TCommandBase::ReadDecimal(params, keyLat);
    const double lon = TCommandBase::ReadDecimal(params, keyLon);
    // A coordinate of zero stands for "not given", so all three values are needed before the
    // filter applies.
    if (lat == 0 || lon == 0 || maxKm <= 0) return;
    // The two declarations are evaluated in order, which fixes the numbering. Each placeholder is
    // then reused by index, so the latitude appears twice in the formula but is bound once.
    const std::string pLat = q.Bind(lat), pLon = q.Bind(lon);
    q.And(fmt::format(
        "6371 * acos(cos(radians({0})) * cos(radians({2})) * cos(radians({3}) - radians({1})) + sin(radians({0})) * "
        "sin(radians({2}))) <= {4}",
        pLat,
        pLon,
        latField,
        lonField,
        q.Bind(maxKm)
    ));
    Logger().Debugf("AppendFilterDistance | {} = {} | {} = {} | max = {} km", keyLat, lat, keyLon, lon, maxKm);
}

// AGE with one argument measures from the column's date to the current date. With 2 and "<=", rows
// dated within the last two years are kept. make_interval takes whole years, hence the cast of the
// parameter.
void AppendFilterAge(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key, TOperadorComparacao op
) {
    const int v = TCommandBase::ReadInt(params, key);
    if (v <= 0) return;
    q.And(fmt::format("AGE({}) {} make_interval(years => CAST({} AS INTEGER))", field, OperadorSql(op), q.Bind(v)));
    Logger().Debugf("AppendFilterAge | {} = {}", key, v);
}

void AppendFilterRelativeDate(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const std::string v = ToLowerAscii(TCommandBase::ReadText(params, key, {}, true));
    if (v.empty()) return;
    const TCondicaoChave* c = Procurar(kDatasRelativas, v);
    // An unknown keyword adds no condition and raises no error, so the report runs as if the key
    // had not been sent.
    if (!c) return;
    // The template is picked while running, so fmt::runtime is needed in place of compile-time
    // checking. Casting to DATE lets "today" match a timestamp at any hour; "last_7_days" on
    // v.dtalnc becomes CAST(v.dtalnc AS DATE) >= CURRENT_DATE - 7.
    q.And(fmt::format(fmt::runtime(c->Condicao), fmt::format("CAST({} AS DATE)", field)));
    Logger().Debugf("AppendFilterRelativeDate | {} = {}", key, v);
}

// Compares only the time of day, whatever the date. The start must not be later than the end:
// 22:00 to 02:00 selects nothing, because BETWEEN does not wrap around midnight.
void AppendFilterTimeRange(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view keyIni, std::string_view keyFim
) {
    std::string ini = TCommandBase::ReadText(params, keyIni, {}, true);
    std::string fim = TCommandBase::ReadText(params, keyFim, {}, true);
    // Both ends are required; one alone is ignored. Their format is not checked here but by the
    // database's cast to TIME.
    if (ini.empty() || fim.empty()) return;
    Logger().Debugf("AppendFilterTimeRange | {} = {} | {} = {}", keyIni, ini, keyFim, fim);
    const std::string pIni = q.Bind(std::move(ini));
    q.And(fmt::format(
        "CAST(CAST({} AS TIMESTAMP) AS TIME) BETWEEN CAST({} AS TIME) AND CAST({} AS TIME)",
        field,
        pIni,
        q.Bind(std::move(fim))
    ));
}

// The test is on the whole hour, so the range runs from 8:00 to 18:59. PostgreSQL numbers Sunday
// as 0, which makes 1 to 5 Monday to Friday.
void AppendFilterBusinessHours(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key
) {
    if (!TCommandBase::ReadBool(params, key, false)) return;
    q.And(fmt::format(
        "EXTRACT(HOUR FROM CAST({0} AS TIMESTAMP)) BETWEEN 8 AND 18 AND EXTRACT(DOW FROM {0}) BETWEEN 1 AND 5", field
    ));
    Logger().Debugf("AppendFilterBusinessHours | {}", key);
}

// 7 keeps rows from seven days ago onwards, today included, with no upper limit. The integer cast
// makes the subtraction a number of days instead of leaving the parameter's type to be inferred.
void AppendFilterLastNDays(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    const int v = TCommandBase::ReadInt(params, key);
    if (v <= 0) return;
    q.And(fmt::format("{} >= CURRENT_DATE - CAST({} AS INTEGER)", field, q.Bind(v)));
    Logger().Debugf("AppendFilterLastNDays | {} = {}", key, v);
}

// DATE_TRUNC starts the week on Monday. The excluded upper end keeps Sunday's timestamps in and
// the next Monday out.
void AppendFilterThisWeek(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    if (!TCommandBase::ReadBool(params, key, false)) return;
    q.And(fmt::format(
        "{0} >= DATE_TRUNC('week', CURRENT_DATE) AND {0} < DATE_TRUNC('week', CURRENT_DATE) + INTERVAL '7 days'", field
    ));
    Logger().Debugf("AppendFilterThisWeek | {}", key);
}

// Adding an interval of one month, not a count of days, gives the right end for months of 28 to 31
// days.
void AppendFilterThisMonth(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    if (!TCommandBase::ReadBool(params, key, false)) return;
    q.And(fmt::format(
        "{0} >= DATE_TRUNC('month', CURRENT_DATE) AND {0} < DATE_TRUNC('month', CURRENT_DATE) + INTERVAL '1 month'",
        field
    ));
    Logger().Debugf("AppendFilterThisMonth | {}", key);
}

// Covers the full calendar year, so rows dated later than today but within the year also match.
void AppendFilterThisYear(TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key) {
    if (!TCommandBase::ReadBool(params, key, false)) return;
    q.And(fmt::format(
        "{0} >= DATE_TRUNC('year', CURRENT_DATE) AND {0} < DATE_TRUNC('year', CURRENT_DATE) + INTERVAL '1 year'", field
    ));
    Logger().Debugf("AppendFilterThisYear | {}", key);
}

// The column is used without a cast, unlike in AppendFilterRelativeDate; the half-open ranges work
// for dates and timestamps alike. An unknown period is logged but adds nothing.
void AppendFilterPreviousPeriod(
    TFiltroSql& q, std::string_view field, const ordered_json& params, std::string_view key
) {
    const std::string v = ToLowerAscii(TCommandBase::ReadText(params, key, {}, true));
    if (v.empty()) return;
    Logger().Debugf("AppendFilterPreviousPeriod | Período anterior: {}", v);
    if (const TCondicaoChave* c = Procurar(kPeriodosAnteriores, v))
        q.And(fmt::format(fmt::runtime(c->Condicao), field));
}

// The base restriction of a report: company first, then period, status, people, products, payment
// and value. The query must expose the sale as v, and `params` may come back changed.
void ApplyCommonFilters(TFiltroSql& q, ordered_json& params, int codemp, TData hoje) {
    Logger().Debug("--- Aplicando filtros comuns ---");
    // Always bound, also for 0: a session without a company must not read every company's sales.
    if (codemp < 1) Logger().Warning("✗ CurrentCompanyID = 0!");
    q.And(fmt::format("v.codemp = {}", q.Bind(codemp)));
    // Must run before the year filter below, which would otherwise miss a default year.
    ApplyDefaultDateFilter(params, hoje);
    AppendFilterInt(q, "EXTRACT(YEAR FROM v.dtalnc)", params, "ano");
    // The interval applies only with both years and includes them; it is combined with the ano
    // filter, not used in its place.
    if (const int a = TCommandBase::ReadInt(params, "ano_inicio"), b = TCommandBase::ReadInt(params, "ano_fim");
        a > 0 && b > 0) {
        const std::string pA = q.Bind(a);
        q.And(fmt::format("EXTRACT(YEAR FROM v.dtalnc) BETWEEN {} AND {}", pA, q.Bind(b)));
    }
    // Values outside 1 to 4 add no condition here.
    if (const int t = TCommandBase::ReadInt(params, "trimestre"); t >= 1 && t <= 4)
        q.And(fmt::format("EXTRACT(QUARTER FROM v.dtalnc) = {}", q.Bind(t)));
    AppendFilterInt(q, "EXTRACT(DOW FROM v.dtalnc)", params, "dia_semana");
    // The list and the single value are independent conditions joined by AND, so a request with
    // both keeps only rows that satisfy both.
    AppendFilterList(q, "v.stavnd", params, "stavnd_list", TColumnKind::Text);
    AppendFilterStr(q, "v.stavnd", params, "stavnd");
    AppendFilterList(q, "v.codfun", params, "codfun_list", TColumnKind::Integer);
    AppendFilterList(q, "v.codcli", params, "codcli_list", TColumnKind::Integer);
    // Alias i exists only in reports that bind the item table; naming it elsewhere would make the
    // whole statement fail, so the key is skipped there.
    if (Vinculada(q, tfItens, params, "codprod_list"))
        AppendFilterList(q, "i.codprod", params, "codprod_list", TColumnKind::Integer);
    if (Vinculada(q, tfPagamentos, params, "codfrmpgto_list"))
        AppendFilterList(q, "e.codfrmpgto", params, "codfrmpgto_list", TColumnKind::Integer);
    // These limits include the value itself, while valor_maior_que and valor_menor_que in
    // ApplyAdvancedFilters exclude it.
    if (const double v = TCommandBase::ReadDecimal(params, "valor_minimo"); v > 0)
        q.And(fmt::format("v.vlrtotliq >= {}", q.Bind(v)));
    if (const double v = TCommandBase::ReadDecimal(params, "valor_maximo"); v > 0)
        q.And(fmt::format("v.vlrtotliq <= {}", q.Bind(v)));
    if (Present(params, "periodo_dia")) {
        static constexpr TCondicaoChave kPeriodosDia[] = {
            {"manha", "EXTRACT(HOUR FROM v.hrslnc) BETWEEN 6 AND 12"},
            {"tarde", "EXTRACT(HOUR FROM v.hrslnc) BETWEEN 13 AND 18"},
            {"noite", "EXTRACT(HOUR FROM v.hrslnc) BETWEEN 19 AND 23"},
            {"madrugada", "EXTRACT(HOUR FROM v.hrslnc) BETWEEN 0 AND 5"},
        };
        // The four periods cover each hour of the day exactly once; 12:59 is still "manha" and
        // 13:00 is "tarde". An unknown word adds nothing. These conditions are complete, so they
        // are added without formatting.
        if (const TCondicaoChave* c =
                Procurar(kPeriodosDia, ToLowerAscii(TCommandBase::ReadText(params, "periodo_dia", {}, true))))
            q.And(c->Condicao);
    }
    Logger().Debug("--- Filtros comuns aplicados ---");
}

// All the keys are joined by AND, so sending several narrows the result: ano with mes selects one
// month of one year. The caller chooses the date column, but the time-of-day filters are tied to
// the sale's own timestamp.
void ApplyDateFilters(TFiltroSql& q, const ordered_json& params, std::string_view fieldDate) {
    Logger().Debug("--- Aplicando filtros de data ---");
    static constexpr std::pair<std::string_view, std::string_view> kPartes[] = {
        {"ano", "YEAR"},
        {"mes", "MONTH"},
        {"dia", "DAY"},
        {"trimestre", "QUARTER"},
        {"semana", "WEEK"},
        {"dia_semana", "DOW"},
        {"hora", "HOUR"},
    };
    // Only "hora" is redirected to the timestamp; the other parts can be read from the date column
    // given.
    for (const auto& [chave, parte] : kPartes)
        AppendFilterDatePart(q, chave == "hora" ? kHoraDaVenda : fieldDate, params, chave, parte, opIgual);
    AppendFilterDateTrunc(q, fieldDate, params, "mes_ano", "month");
    AppendFilterDateTrunc(q, fieldDate, params, "ano_trunc", "year");
    AppendFilterRelativeDate(q, fieldDate, params, "periodo_relativo");
    AppendFilterLastNDays(q, fieldDate, params, "ultimos_dias");
    AppendFilterThisWeek(q, fieldDate, params, "esta_semana");
    AppendFilterThisMonth(q, fieldDate, params, "este_mes");
    AppendFilterThisYear(q, fieldDate, params, "este_ano");
    AppendFilterPreviousPeriod(q, fieldDate, params, "periodo_anterior");
    AppendFilterTimeRange(q, kHoraDaVenda, params, "hora_ini", "hora_fim");
    AppendFilterBusinessHours(q, kHoraDaVenda, params, "horario_comercial");
    // The number is in years: 2 keeps customers registered at most two years ago. It needs the
    // customer alias, so reports without it skip the key.
    if (Vinculada(q, tfClientes, params, "cliente_desde"))
        AppendFilterAge(q, "c.datacadastro", params, "cliente_desde", opMenorOuIgual);
    Logger().Debug("--- Filtros de data aplicados ---");
}

// Names are searched on the customer, seller and product aliases. The first two are checked
// against the tables the report binds; produto_nome is not, so a query receiving that key must
// have alias p.
void ApplyAdvancedFilters(TFiltroSql& q, const ordered_json& params) {
    Logger().Debug("--- Aplicando filtros avançados ---");
    AppendFilterLike(q, "v.obs", params, "obs_like");
    if (Vinculada(q, tfClientes, params, "cliente_nome")) AppendFilterILike(q, "c.nome", params, "cliente_nome");
    if (Vinculada(q, tfFuncionarios, params, "vendedor_nome")) AppendFilterILike(q, "f.nome", params, "vendedor_nome");
    AppendFilterILike(q, "p.nome", params, "produto_nome");
    AppendFilterNotEqual(q, "v.stavnd", params, "stavnd_not", TColumnKind::Text);
    AppendFilterNotEqual(q, "v.codfun", params, "codfun_not", TColumnKind::Integer);
    AppendFilterNotEqual(q, "v.codcli", params, "codcli_not", TColumnKind::Integer);
    AppendFilterGreaterThan(q, "v.vlrtotliq", params, "valor_maior_que");
    AppendFilterLessThan(q, "v.vlrtotliq", params, "valor_menor_que");
    AppendFilterBetween(q, "v.vlrtotliq", params, "valor_min", "valor_max");
    // Counting in a subquery avoids joining the items, which would repeat each sale once per item
    // and inflate the report's totals.
    constexpr std::string_view kItens = "(SELECT COUNT(*) FROM vendas.vnditns WHERE codvnd = v.cod)";
    AppendFilterGreaterThan(q, kItens, params, "itens_maior_que");
    AppendFilterLessThan(q, kItens, params, "itens_menor_que");
    // The product is the one the key names; anything but a positive code selects nothing.
    if (const int prod = TCommandBase::ReadInt(params, "tem_produto_especifico"); prod > 0) {
        // The code is bound into the subquery before AppendFilterExists adds it. Alias xi keeps it
        // apart from an i already used by the report.
        const std::string sub =
            fmt::format("SELECT 1 FROM vendas.vnditns xi WHERE xi.codvnd = v.cod AND xi.codprod = {}", q.Bind(prod));
        AppendFilterExists(q, params, "tem_produto_especifico", sub, true);
    }
    // The sale rows have no JSON nor array columns for these keys to read.
    for (const std::string_view chave : {"json_filtros", "array_filtros"})
        if (Present(params, chave)) Logger().Debugf("Filtro ignorado (sem coluna correspondente) | {}", chave);
    // The location filters read columns of alias c, so they run only when the report binds the
    // customer table.
    if (q.Vincula(tfClientes)) ApplyGeolocationFilters(q, params, "c.latitude", "c.longitude");
    Logger().Debug("--- Filtros avançados aplicados ---");
}

// Applies value limits to the column the caller names, plus discount and margin percentages per
// item. The percentage keys read aliases i and p, whatever `valueField` is.
void ApplyValueFilters(TFiltroSql& q, const ordered_json& params, std::string_view valueField) {
    Logger().Debug("--- Aplicando filtros de valor ---");
    AppendFilterBetween(q, valueField, params, "valor_min", "valor_max");
    AppendFilterGreaterThan(q, valueField, params, "valor_min");
    AppendFilterLessThan(q, valueField, params, "valor_max");
    // Two units at 50 with a discount of 10 give 10 percent; a total of 200 for two units costing
    // 60 each gives a margin of 40 percent. NULLIF turns a zero divisor into NULL, so such an item
    // fails the filter instead of raising a division error.
    static constexpr TCondicaoChave kPercentuais[] = {
        // The item's discount over its gross value, and its margin over the product's cost (the report joins both).
        {"percentual_desconto_min", "(COALESCE(i.vlrdsc, 0) / NULLIF(i.qtde * i.vlrunit, 0) * 100) >= {}"},
        {"percentual_desconto_max", "(COALESCE(i.vlrdsc, 0) / NULLIF(i.qtde * i.vlrunit, 0) * 100) <= {}"},
        {"margem_min", "((i.vlrtot - i.qtde * COALESCE(p.vlrcustounit, 0)) / NULLIF(i.vlrtot, 0) * 100) >= {}"},
    };
    // Presence decides here, not a positive value, so margem_min = 0 is a real filter that removes
    // items sold below cost.
    for (const TCondicaoChave& c : kPercentuais)
        if (Present(params, c.Chave))
            q.And(fmt::format(fmt::runtime(c.Condicao), q.Bind(TCommandBase::ReadDecimal(params, c.Chave))));
    Logger().Debug("--- Filtros de valor aplicados ---");
}

// The coordinates' columns are parameters, but the address filters always read alias c, so the
// customer table must be in the query whichever columns are passed.
void ApplyGeolocationFilters(
    TFiltroSql& q, const ordered_json& params, std::string_view latField, std::string_view lonField
) {
    Logger().Debug("--- Aplicando filtros de geolocalização ---");
    // Without a positive maximum distance the radius is skipped and the address filters still
    // apply.
    AppendFilterDistance(
        q, latField, lonField, params, "lat_ref", "lon_ref", TCommandBase::ReadDecimal(params, "distancia_max_km")
    );
    AppendFilterStr(q, "c.uf", params, "uf");
    AppendFilterStr(q, "c.cidade", params, "cidade");
    AppendFilterStr(q, "c.bairro", params, "bairro");
    AppendFilterList(q, "c.uf", params, "uf_list", TColumnKind::Text);
    AppendFilterList(q, "c.cidade", params, "cidade_list", TColumnKind::Text);
    AppendFilterStr(q, "c.cep", params, "cep");
    AppendFilterLike(q, "c.cep", params, "cep_like");
    Logger().Debug("--- Filtros de geolocalização aplicados ---");
}
