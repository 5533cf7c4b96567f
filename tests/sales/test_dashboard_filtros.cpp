/*
 * Checks the SQL text and bound values that the dashboard filter builders produce from a JSON
 * request, and the period arithmetic behind period comparisons. Single builders run through a
 * table: a thin wrapper fixes the column and JSON keys, and one loop compares the appended text
 * and the number of bound values. Separate tests look at the bound values themselves, at the
 * errors for unusable input, and at the grouped filters, which depend on the tables flagged in
 * TFiltroSql and may write defaults into the request. Dates that stand for today are passed in as
 * arguments, so the expected periods don't move with the clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "commands/sales/uDashboardFiltros.hpp"

namespace {
using namespace std::chrono;

// One row of the table below. Builder has a single signature for every kind of filter, so wrappers
// whose real functions take different arguments can share one loop.
struct TBuilderCase {
    std::string_view Name;
    std::function<void(TFiltroSql&, const ordered_json&)> Builder;
    const char* Params;         // JSON of the request
    std::string_view Expected;  // the appended text ("" when nothing is appended)
    // The default of 0 serves rows that append nothing and also rows whose condition is fixed SQL
    // without placeholders, such as the EXISTS and relative date ones.
    size_t Bound = 0;           // number of bound values
};

// The wrappers fix the column and the key names, so a row varies only the JSON. Most read the key
// "k"; those with two inputs read a pair such as "ini" and "fim".
void Int(TFiltroSql& q, const ordered_json& p) {
    AppendFilterInt(q, "v.codfun", p, "k");
}
void Str(TFiltroSql& q, const ordered_json& p) {
    AppendFilterStr(q, "v.stavnd", p, "k");
}
// Either end may be missing: both give BETWEEN, one alone gives >= or <=, so a single end still
// includes its own day.
void Range(TFiltroSql& q, const ordered_json& p) {
    AppendFilterDateRange(q, "v.dtalnc", p, "ini", "fim");
}
// The whole list takes one placeholder whatever its length: [3, 7] binds a single array, not two
// values.
void List(TFiltroSql& q, const ordered_json& p) {
    AppendFilterList(q, "v.codcli", p, "k", TColumnKind::Integer);
}
void Like(TFiltroSql& q, const ordered_json& p) {
    AppendFilterLike(q, "v.obs", p, "k");
}
void ILike(TFiltroSql& q, const ordered_json& p) {
    AppendFilterILike(q, "c.nome", p, "k");
}
void NotEqual(TFiltroSql& q, const ordered_json& p) {
    AppendFilterNotEqual(q, "v.stavnd", p, "k", TColumnKind::Text);
}
void Greater(TFiltroSql& q, const ordered_json& p) {
    AppendFilterGreaterThan(q, "v.vlrtotliq", p, "k");
}
void Less(TFiltroSql& q, const ordered_json& p) {
    AppendFilterLessThan(q, "v.vlrtotliq", p, "k");
}
// Zero counts as no bound, so {"min": 0, "max": 0} adds nothing. With both ends the test is an
// inclusive BETWEEN, but with one end it is a strict > or <, unlike the date range.
void Between(TFiltroSql& q, const ordered_json& p) {
    AppendFilterBetween(q, "v.vlrtotliq", p, "min", "max");
}
// Only the presence of the key matters: even {"k": null} adds the condition. The false argument
// goes with the NOT EXISTS form in the expected text.
void Exists(TFiltroSql& q, const ordered_json& p) {
    AppendFilterExists(q, p, "k", "SELECT 1", false);
}
void DatePart(TFiltroSql& q, const ordered_json& p) {
    AppendFilterDatePart(q, "v.dtalnc", p, "k", "MONTH", opMaiorOuIgual);
}
void DateTrunc(TFiltroSql& q, const ordered_json& p) {
    AppendFilterDateTrunc(q, "v.dtalnc", p, "k", "month");
}
void Contains(TFiltroSql& q, const ordered_json& p) {
    AppendFilterArrayContains(q, "x.tags", p, "k");
}
void Overlap(TFiltroSql& q, const ordered_json& p) {
    AppendFilterArrayOverlap(q, "x.tags", p, "k");
}
// The request gives latitude and longitude; the 10 is the limit and becomes the third bound value.
// :f1 appears twice in the formula but is bound once, hence a count of 3 for four placeholders.
void Distance(TFiltroSql& q, const ordered_json& p) {
    AppendFilterDistance(q, "c.lat", "c.lon", p, "lat", "lon", 10);
}
void Age(TFiltroSql& q, const ordered_json& p) {
    AppendFilterAge(q, "c.dtacad", p, "k", opMenorOuIgual);
}
// Keywords match in any case, so LAST_WEEK works, while an unknown word such as lastweek adds
// nothing instead of raising an error.
void Relative(TFiltroSql& q, const ordered_json& p) {
    AppendFilterRelativeDate(q, "v.dtalnc", p, "k");
}
// Needs both ends, unlike the date range: with "ini" alone nothing is appended.
void TimeRange(TFiltroSql& q, const ordered_json& p) {
    AppendFilterTimeRange(q, "v.hrslnc", p, "ini", "fim");
}
// Only a JSON boolean true switches this on; the text "true" is ignored.
void Business(TFiltroSql& q, const ordered_json& p) {
    AppendFilterBusinessHours(q, "v.hrslnc", p, "k");
}
void LastN(TFiltroSql& q, const ordered_json& p) {
    AppendFilterLastNDays(q, "v.dtalnc", p, "k");
}
void ThisWeek(TFiltroSql& q, const ordered_json& p) {
    AppendFilterThisWeek(q, "v.dtalnc", p, "k");
}
// The expected range is half-open: in November it runs from November 1 up to but not including
// December 1, so any time on the last day still counts.
void ThisMonth(TFiltroSql& q, const ordered_json& p) {
    AppendFilterThisMonth(q, "v.dtalnc", p, "k");
}
void ThisYear(TFiltroSql& q, const ordered_json& p) {
    AppendFilterThisYear(q, "v.dtalnc", p, "k");
}
void Previous(TFiltroSql& q, const ordered_json& p) {
    AppendFilterPreviousPeriod(q, "v.dtalnc", p, "k");
}

// Each expected condition starts with " AND ", so it can follow an existing WHERE condition or
// another filter. Rows with "" pin down which inputs mean no filter: zero, blank text, an empty
// list or a value of the wrong JSON type. The table checks only how many values are bound, not
// what they are; the tests after it cover the values.
const TBuilderCase kBuilderCases[] = {
    {"int above 0", Int, R"({"k": 4})", " AND v.codfun = :f1", 1},
    {"int 0", Int, R"({"k": 0})", ""},
    {"int as text", Int, R"({"k": "4"})", ""},
    {"text trimmed", Str, R"({"k": " A "})", " AND v.stavnd = :f1", 1},
    {"text blank", Str, R"({"k": "  "})", ""},
    {"text of another type", Str, R"({"k": 7})", ""},
    {"date range both",
     Range,
     R"({"ini": "2024-03-01", "fim": "2024-03-31T10:00:00"})",
     " AND v.dtalnc BETWEEN :f1 AND :f2",
     2},
    {"date range start only", Range, R"({"ini": "2024-03-01"})", " AND v.dtalnc >= :f1", 1},
    {"date range end only", Range, R"({"fim": "2024-03-01"})", " AND v.dtalnc <= :f1", 1},
    {"date range none", Range, R"({"ini": " "})", ""},
    {"list of numbers", List, R"({"k": [3, 7]})", " AND v.codcli = ANY(CAST(:f1 AS bigint[]))", 1},
    {"empty list", List, R"({"k": []})", ""},
    {"list not an array", List, R"({"k": 3})", ""},
    {"like", Like, R"({"k": "ab"})", " AND v.obs LIKE :f1", 1},
    {"ilike", ILike, R"({"k": "ab"})", " AND c.nome ILIKE :f1", 1},
    {"ilike blank", ILike, R"({"k": ""})", ""},
    {"not equal integer", NotEqual, R"({"k": 2})", " AND v.stavnd != :f1", 1},
    {"not equal text", NotEqual, R"({"k": "C"})", " AND v.stavnd != :f1", 1},
    {"not equal 0", NotEqual, R"({"k": 0})", ""},
    {"greater", Greater, R"({"k": 1.5})", " AND v.vlrtotliq > :f1", 1},
    {"greater 0", Greater, R"({"k": 0})", ""},
    {"less", Less, R"({"k": 9})", " AND v.vlrtotliq < :f1", 1},
    {"less negative", Less, R"({"k": -9})", ""},
    {"between both", Between, R"({"min": 1, "max": 9})", " AND v.vlrtotliq BETWEEN :f1 AND :f2", 2},
    {"between minimum only", Between, R"({"min": 1})", " AND v.vlrtotliq > :f1", 1},
    {"between maximum only", Between, R"({"max": 9})", " AND v.vlrtotliq < :f1", 1},
    {"between none", Between, R"({"min": 0, "max": 0})", ""},
    {"exists present (any value)", Exists, R"({"k": null})", " AND NOT EXISTS (SELECT 1)"},
    {"exists absent", Exists, R"({})", ""},
    {"date part", DatePart, R"({"k": 3})", " AND EXTRACT(MONTH FROM CAST(v.dtalnc AS TIMESTAMP)) >= :f1", 1},
    {"date part 0", DatePart, R"({"k": 0})", ""},
    {"date trunc", DateTrunc, R"({"k": "2024-03-15"})", " AND DATE_TRUNC('month', v.dtalnc) = CAST(:f1 AS DATE)", 1},
    {"array contains", Contains, R"({"k": "vip"})", " AND x.tags @> ARRAY[CAST(:f1 AS TEXT)]", 1},
    {"array overlap", Overlap, R"({"k": ["a", 2]})", " AND x.tags && CAST(:f1 AS text[])", 1},
    {"array overlap empty", Overlap, R"({"k": []})", ""},
    {"distance",
     Distance,
     R"({"lat": -23.5, "lon": -46.6})",
     " AND 6371 * acos(cos(radians(:f1)) * cos(radians(c.lat)) * cos(radians(c.lon) - radians(:f2)) + "
     "sin(radians(:f1)) * sin(radians(c.lat))) <= :f3",
     3},
    {"distance without latitude", Distance, R"({"lat": 0, "lon": -46.6})", ""},
    {"age", Age, R"({"k": 2})", " AND AGE(c.dtacad) <= make_interval(years => CAST(:f1 AS INTEGER))", 1},
    {"relative keyword in capitals",
     Relative,
     R"({"k": "LAST_WEEK"})",
     " AND CAST(v.dtalnc AS DATE) >= DATE_TRUNC('week', CURRENT_DATE) - INTERVAL '7 days' AND CAST(v.dtalnc AS "
     "DATE) < DATE_TRUNC('week', CURRENT_DATE)"},
    {"relative unknown keyword", Relative, R"({"k": "lastweek"})", ""},
    {"relative next days",
     Relative,
     R"({"k": "next_7_days"})",
     " AND CAST(v.dtalnc AS DATE) <= CURRENT_DATE + 7 AND CAST(v.dtalnc AS DATE) >= CURRENT_DATE"},
    {"time range",
     TimeRange,
     R"({"ini": "08:00", "fim": "12:00"})",
     " AND CAST(CAST(v.hrslnc AS TIMESTAMP) AS TIME) BETWEEN CAST(:f1 AS TIME) AND CAST(:f2 AS TIME)",
     2},
    {"time range one side", TimeRange, R"({"ini": "08:00"})", ""},
    {"business hours true",
     Business,
     R"({"k": true})",
     " AND EXTRACT(HOUR FROM CAST(v.hrslnc AS TIMESTAMP)) BETWEEN 8 AND 18 AND EXTRACT(DOW FROM v.hrslnc) BETWEEN "
     "1 AND 5"},
    {"business hours false", Business, R"({"k": false})", ""},
    {"business hours not a boolean", Business, R"({"k": "true"})", ""},
    {"last n days", LastN, R"({"k": 30})", " AND v.dtalnc >= CURRENT_DATE - CAST(:f1 AS INTEGER)", 1},
    {"this week false", ThisWeek, R"({"k": false})", ""},
    {"this month",
     ThisMonth,
     R"({"k": true})",
     " AND v.dtalnc >= DATE_TRUNC('month', CURRENT_DATE) AND v.dtalnc < DATE_TRUNC('month', CURRENT_DATE) + "
     "INTERVAL '1 month'"},
    {"this year false", ThisYear, R"({})", ""},
    {"previous quarter",
     Previous,
     R"({"k": "Quarter"})",
     " AND v.dtalnc >= DATE_TRUNC('quarter', CURRENT_DATE) - INTERVAL '3 months' AND v.dtalnc < "
     "DATE_TRUNC('quarter', CURRENT_DATE)"},
    {"previous unknown", Previous, R"({"k": "decade"})", ""},
};

TEST(DashboardFilterBuilders, AppendOneBoundConditionOnlyForQualifyingValues) {
    for (const TBuilderCase& c : kBuilderCases) {
        SCOPED_TRACE(c.Name);
        // A new object for each row, because placeholders are numbered within it and every
        // expected text starts at :f1.
        TFiltroSql q;
        c.Builder(q, ordered_json::parse(c.Params));
        EXPECT_EQ(q.Sql, c.Expected);
        EXPECT_EQ(q.Params.size(), c.Bound);
    }
}

TEST(DashboardFilterBuilders, AListIsOneArrayOfTheColumnsType) {
    // Returns a null value when nothing was bound, so the comparison outside fails cleanly instead
    // of indexing an empty vector.
    const auto bound = [](const char* params, TColumnKind column) {
        TFiltroSql q;
        AppendFilterList(q, "v.x", ordered_json::parse(params), "k", column);
        EXPECT_EQ(q.Params.size(), 1u);
        return q.Params.empty() ? TSqlValue(nullptr) : q.Params[0].Value;
    };
    // For a text column every element is quoted, numbers and booleans included: 2 becomes "2" and
    // true becomes "True". A quote inside an element is escaped with a backslash, which keeps it
    // from ending the element early.
    EXPECT_EQ(
        bound(R"({"k": ["A", 2, 2.5, true, "x\"y"]})", TColumnKind::Text), TSqlValue(R"({"A","2","2.5","True","x\"y"})")
    );
    // For an integer column, digits in text and a float without a fraction are accepted: "7" gives
    // 7 and 4.0 gives 4.
    EXPECT_EQ(bound(R"({"k": [3, "7", 4.0]})", TColumnKind::Integer), TSqlValue("{3,7,4}"));
    struct TBad {
        const char* Params;
        TColumnKind Column;
    };
    // A null, a nested array or an object can't be an element of a text list; an integer list also
    // refuses words and fractions such as 2.5.
    const TBad bad[] = {
        {R"({"k": [null]})", TColumnKind::Text},
        {R"({"k": [[1]]})", TColumnKind::Text},
        {R"({"k": [{"a": 1}]})", TColumnKind::Text},
        {R"({"k": ["C"]})", TColumnKind::Integer},
        {R"({"k": [2.5]})", TColumnKind::Integer},
        {R"({"k": [null]})", TColumnKind::Integer},
    };
    for (const TBad& c : bad) {
        SCOPED_TRACE(c.Params);
        TFiltroSql r;
        try {  // answered in the server's words, never the JSON library's
            AppendFilterList(r, "v.x", ordered_json::parse(c.Params), "k", c.Column);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Valor inválido em \"k\"");
        }
    }
}

TEST(DashboardFilterBuilders, NotEqualBindsByTheColumnsType) {
    const auto bound = [](const char* params, TColumnKind column) {
        TFiltroSql q;
        AppendFilterNotEqual(q, "v.x", ordered_json::parse(params), "k", column);
        // Anything but exactly one bound value comes back as null, which matches none of the
        // expectations below.
        return q.Params.size() == 1 ? q.Params[0].Value : TSqlValue(nullptr);
    };
    // The column decides the bound type, not the JSON: the number 2 is bound as text here, and the
    // text "7" as an integer further down.
    EXPECT_EQ(bound(R"({"k": 2})", TColumnKind::Text), TSqlValue("2"));
    EXPECT_EQ(bound(R"({"k": " C "})", TColumnKind::Text), TSqlValue("C"));
    EXPECT_EQ(bound(R"({"k": 7})", TColumnKind::Integer), TSqlValue(int64_t{7}));
    EXPECT_EQ(bound(R"({"k": "7"})", TColumnKind::Integer), TSqlValue(int64_t{7}));
    // The whole text must be a number that fits: "7x" has a trailing letter, and the last value
    // has 20 digits, while the 64-bit maximum has 19.
    for (const char* bad : {R"({"k": "C"})", R"({"k": "7x"})", R"({"k": "99999999999999999999"})"}) {
        SCOPED_TRACE(bad);
        try {
            bound(bad, TColumnKind::Integer);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Valor inválido em \"k\"");
        }
    }
}

TEST(DashboardFilterBuilders, QuotedValuesStayParameters) {
    TFiltroSql q;
    AppendFilterStr(q, "v.stavnd", ordered_json::parse(R"({"k": "x' OR '1'='1"})"), "k");
    EXPECT_EQ(q.Sql, " AND v.stavnd = :f1");
    // The quotes arrive unchanged in the bound value, while the SQL holds only the placeholder.
    EXPECT_EQ(q.Params.at(0).Value, TSqlValue("x' OR '1'='1"));
}

TEST(DashboardFilterGroups, KeysOfTablesTheReportDoesNotJoinAddNothing) {
    const ordered_json p = ordered_json::parse(
        R"({"ano": 2024, "mes": 3, "cliente_nome": "Ana", "vendedor_nome": "Bia", "codprod_list": [7],
            "codfrmpgto_list": [1], "cliente_desde": 2, "uf": "SP", "tem_produto_especifico": "x",
            "json_filtros": {"a": 1}, "array_filtros": true})"
    );
    TFiltroSql q;
    // Works on a copy because ApplyCommonFilters can add keys to the request; the second pass
    // starts again from p.
    ordered_json request = p;
    ApplyCommonFilters(q, request, 1, TData{year{2024}, March, day{5}});
    ApplyDateFilters(q, request, "v.dtalnc");
    ApplyAdvancedFilters(q, request);
    // These are plain substring searches, so any name in the SQL that ends in one of these
    // prefixes would also fail the check.
    for (const std::string_view alias : {"c.", "f.", "i.", "e.", "EXISTS", "dados_json", "tags_array"}) {
        SCOPED_TRACE(alias);
        EXPECT_EQ(q.Sql.find(alias), std::string::npos) << q.Sql;
    }

    TFiltroSql bound;
    // The flags combine as bits and tell the builders which tables the report joins. The same
    // request keys that added nothing above must now produce conditions.
    bound.Tabelas = tfClientes | tfFuncionarios | tfItens;
    request = p;
    request["tem_produto_especifico"] = 7;
    ApplyCommonFilters(bound, request, 1, TData{year{2024}, March, day{5}});
    ApplyAdvancedFilters(bound, request);
    for (const std::string_view cond : {"c.nome ILIKE", "f.nome ILIKE", "i.codprod = ANY(", "c.uf =", "xi.codprod ="}) {
        SCOPED_TRACE(cond);
        EXPECT_NE(bound.Sql.find(cond), std::string::npos) << bound.Sql;
    }
    // codfrmpgto_list is still in the request, but none of the three flags set here lets its
    // condition in.
    EXPECT_EQ(bound.Sql.find("e.codfrmpgto"), std::string::npos);
}

TEST(DashboardFilterGroups, DefaultDateFilterAddsTheCurrentMonthToTheRequest) {
    // An explicit empty object, since a default-constructed JSON value is null and value() throws
    // on null.
    ordered_json p = ordered_json::object();
    TFiltroSql q;
    ApplyCommonFilters(q, p, 1, TData{year{2025}, November, day{20}});
    EXPECT_EQ(p.value("ano", 0), 2025);
    EXPECT_EQ(p.value("mes", 0), 11);
    for (const char* given :
         {R"({"dataini": "2024-01-01"})",
          R"({"mes": 2})",
          R"({"periodo_relativo": "today"})",
          R"({"ultimos_dias": 5})"}) {
        SCOPED_TRACE(given);
        ordered_json r = ordered_json::parse(given);
        ApplyDefaultDateFilter(r, TData{year{2025}, November, day{20}});
        // Any one of these keys is enough to hold back the default month. Only "ano" is checked,
        // because one of the requests carries "mes" itself.
        EXPECT_FALSE(r.contains("ano"));
    }
}

TEST(DashboardDates, ComparedPeriods) {
    const TData hoje{year{2025}, November, day{20}};
    struct TCase {
        const char* Params;
        const char *Ini, *Fim, *IniAnt, *FimAnt;
    };
    // The earlier period has as many days as the chosen one and ends the day before it starts.
    // February 2024 has 29 days, so it is compared with January 3 to 31; the 366 days of 2024
    // reach back to 2022-12-31. A start date without an end date falls back to the full current
    // month, to November 30 and not just to today.
    const TCase cases[] = {
        {R"({"ano": 2024, "mes": 2})", "2024-02-01", "2024-02-29", "2024-01-03", "2024-01-31"},
        {R"({})", "2025-11-01", "2025-11-30", "2025-10-02", "2025-10-31"},
        {R"({"dataini": "2024-03-10"})", "2025-11-01", "2025-11-30", "2025-10-02", "2025-10-31"},
        {R"({"dataini": "2024-03-10", "datafim": "2024-03-19"})",
         "2024-03-10",
         "2024-03-19",
         "2024-02-29",
         "2024-03-09"},
        {R"({"ano": 2024})", "2024-01-01", "2024-12-31", "2022-12-31", "2023-12-31"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Params);
        const TPeriodoComparativo p = ResolverPeriodoComparativo(ordered_json::parse(c.Params), hoje);
        EXPECT_EQ(FormatarIso(p.DataIni), c.Ini);
        EXPECT_EQ(FormatarIso(p.DataFim), c.Fim);
        EXPECT_EQ(FormatarIso(p.DataIniAnt), c.IniAnt);
        EXPECT_EQ(FormatarIso(p.DataFimAnt), c.FimAnt);
    }
    EXPECT_THROW(ResolverPeriodoComparativo(ordered_json::parse(R"({"ano": 2024, "mes": 13})"), hoje), std::exception);
}

TEST(DashboardDates, DeltaAndSafeDate) {
    EXPECT_DOUBLE_EQ(DeltaPct(150, 100), 50);
    EXPECT_DOUBLE_EQ(DeltaPct(0, 0), 0);
    // A zero base can't be divided by: growth from 0 to 5 is reported as 100, and 0 against 0 as
    // no change.
    EXPECT_DOUBLE_EQ(DeltaPct(5, 0), 100);
    EXPECT_DOUBLE_EQ(DeltaPct(0, 40), -100);
    // The time part is cut off, while blank text comes back as it was, without an error.
    EXPECT_EQ(SafeDate("2024-03-10T12:30:00"), "2024-03-10");
    EXPECT_EQ(SafeDate("  "), "  ");
    try {
        SafeDate("10/03/2024");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid date/timestamp : \"10/03/2024\"");
    }
    // Well formed but not a real day: February 2024 ends on the 29th, so the calendar is checked
    // as well as the pattern.
    EXPECT_THROW(SafeDate("2024-02-30"), std::exception);
    EXPECT_THROW(SafeDate("-001-06-15"), std::exception);  // before year 1: outside the database's dates
    EXPECT_THROW(SafeDate("0000-01-01"), std::exception);
}
}  // namespace
