/*
 * Checks the SQL text, the bound values and the chosen variant that BuildReportQuery returns for
 * small report declarations made up here; the test itself opens no database. The case table pairs
 * a declaration and a JSON request with the expected result, and one loop runs it for company 1 on
 * the fixed day 2025-11-20, so defaults taken from the current date stay the same on every run.
 * The second test looks at the request object instead, because the builder also writes into it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/sales/uDashboardReports.hpp"

namespace {
using enum TReportPeriod;
using enum TReportKeyKind;

// The order here is the order of the conditions and so of the numbered parameters: in the first
// case codcli takes :f6 and dataini :f7. The rkUnlessTrue entry is a fixed condition that binds
// nothing; it is left out just when the request sends true.
constexpr TReportKey kChaves[] = {
    {rkPositiveInt, "v.codcli = ", "codcli"},
    {rkDate, "v.dtalnc >= ", "dataini"},
    {rkUnlessTrue, "v.stavnd <> 'C'", "com_cancelados"},
};
constexpr TReportHaving kMinimo{"SUM(i.qtde) >= ", "minimo"};
constexpr TDashboardReport kMensal{
    .Name = "t.mensal",
    .Prefix = "",
    .Period = rpYearMonth,
    .Sql = "SELECT 1 FROM vendas.vnd v WHERE 1=1",
    .Keys = kChaves,
    .GroupBy = " GROUP BY 1",
    .Having = &kMinimo,
    .OrderBy = " ORDER BY 1",
    .Limit = 10,
};
constexpr TDashboardReport kAnual{.Name = "t.anual", .Prefix = "", .Period = rpYear, .Sql = "A WHERE 1=1"};
constexpr TDashboardReport kDuasPartes{
    .Name = "t.partes", .Prefix = "", .Period = rpYear, .Sql = "A WHERE 1=1", .SecondSql = " B WHERE 1=1"};
constexpr TDashboardReport kComum{.Name = "t.comum", .Prefix = "", .Period = rpCommon, .Sql = "C WHERE 1=1"};
constexpr TReportVariant kVariantes[] = {
    {"um", "U WHERE 1=1", " GROUP BY u"},
    {"dois", "D WHERE 1=1"},
};
// Other is an index into kVariantes: the request value "tres" names no variant, so the statement
// of entry 0, "um", is built while q.Choice still reports "tres". Default is matched by name. The
// entry "dois" declares no grouping, which is why its statement ends with the report's own GROUP
// BY x.
constexpr TReportChoice kEscolha{.Key = "nivel", .Default = "dois", .Variants = kVariantes, .Other = 0, .Echo = true};
constexpr TDashboardReport kEscolhido{
    .Name = "t.escolha", .Prefix = "", .Period = rpYear, .GroupBy = " GROUP BY x", .Choice = &kEscolha};

struct TReportCase {
    const char* Name;
    const TDashboardReport* Report;
    const char* Params;
    const char* Sql;
    std::vector<TSqlValue> Values;
    const char* Choice = "";
};

// The date conditions are half-open ranges beside the EXTRACT ones: May 2024 gives 2024-05-01 up
// to, but not including, 2024-06-01, and December rolls over to 2025-01-01. Month 13 has no range
// of its own, so the range covers the year while EXTRACT still compares with 13. The time part of
// dataini is dropped before binding.
const TReportCase kCases[] = {
    {"company, year, month, keys, having and limit in order",
     &kMensal,
     R"({"ano": 2024, "mes": 5, "codcli": 7, "dataini": "2024-05-01T10:00:00", "minimo": 2, "limit": 3})",
     "SELECT 1 FROM vendas.vnd v WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND "
     "EXTRACT(MONTH FROM v.dtalnc) = :f3 AND v.dtalnc >= CAST(:f4 AS date) AND v.dtalnc < CAST(:f5 AS date) AND "
     "v.codcli = :f6 AND v.dtalnc >= :f7 AND v.stavnd <> 'C' GROUP BY 1 HAVING SUM(i.qtde) >= :f8 ORDER BY 1 LIMIT :f9",
     {1, 2024, 5, "2024-05-01", "2024-06-01", 7, "2024-05-01", 2, 3}},
    {"December's range ends with the year",
     &kMensal,
     R"({"ano": 2024, "mes": 12})",
     "SELECT 1 FROM vendas.vnd v WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND "
     "EXTRACT(MONTH FROM v.dtalnc) = :f3 AND v.dtalnc >= CAST(:f4 AS date) AND v.dtalnc < CAST(:f5 AS date) AND "
     "v.stavnd <> 'C' GROUP BY 1 ORDER BY 1 LIMIT :f6",
     {1, 2024, 12, "2024-12-01", "2025-01-01", 10}},
    {"a month past December keeps the year's range and finds nothing",
     &kMensal,
     R"({"ano": 2024, "mes": 13})",
     "SELECT 1 FROM vendas.vnd v WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND "
     "EXTRACT(MONTH FROM v.dtalnc) = :f3 AND v.dtalnc >= CAST(:f4 AS date) AND v.dtalnc < CAST(:f5 AS date) AND "
     "v.stavnd <> 'C' GROUP BY 1 ORDER BY 1 LIMIT :f6",
     {1, 2024, 13, "2024-01-01", "2025-01-01", 10}},
    {"keys without qualifying values add nothing; the limit defaults",
     &kMensal,
     R"({"codcli": 0, "dataini": "", "com_cancelados": true, "ano": 2.5})",
     "SELECT 1 FROM vendas.vnd v WHERE 1=1 AND v.codemp = :f1 GROUP BY 1 ORDER BY 1 LIMIT :f2",
     {1, 10}},
    {"a limit below 1 adds no LIMIT; a present having key that is no integer binds 0",
     &kMensal,
     R"({"limit": 0, "minimo": "x", "com_cancelados": false})",
     "SELECT 1 FROM vendas.vnd v WHERE 1=1 AND v.codemp = :f1 AND v.stavnd <> 'C' GROUP BY 1 HAVING SUM(i.qtde) >= "
     ":f2 ORDER BY 1",
     {1, 0}},
    {"a year report leaves the month out",
     &kAnual,
     R"({"ano": 2024, "mes": 5})",
     "A WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND v.dtalnc >= CAST(:f3 AS date) AND "
     "v.dtalnc < CAST(:f4 AS date)",
     {1, 2024, "2024-01-01", "2025-01-01"}},
    {"a second part repeats the conditions with the same parameters",
     &kDuasPartes,
     R"({"ano": 2024})",
     "A WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND v.dtalnc >= CAST(:f3 AS date) AND "
     "v.dtalnc < CAST(:f4 AS date) B WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2 AND "
     "v.dtalnc >= CAST(:f3 AS date) AND v.dtalnc < CAST(:f4 AS date)",
     {1, 2024, "2024-01-01", "2025-01-01"}},
    {"the shared keys take the current year without a date key",
     &kComum,
     R"({})",
     "C WHERE 1=1 AND v.codemp = :f1 AND EXTRACT(YEAR FROM v.dtalnc) = :f2",
     {1, 2025}},
    {"a named variant replaces the statement and its grouping",
     &kEscolhido,
     R"({"nivel": "UM"})",
     "U WHERE 1=1 AND v.codemp = :f1 GROUP BY u",
     {1},
     "um"},
    {"without the key the default variant keeps the report's grouping",
     &kEscolhido,
     R"({})",
     "D WHERE 1=1 AND v.codemp = :f1 GROUP BY x",
     {1},
     "dois"},
    {"any other value takes the fallback variant",
     &kEscolhido,
     R"({"nivel": "tres"})",
     "U WHERE 1=1 AND v.codemp = :f1 GROUP BY u",
     {1},
     "tres"},
};

TEST(DashboardReports, StatementsFollowTheDeclaration) {
    using namespace std::chrono;
    const TData hoje{year{2025}, month{11}, day{20}};
    for (const TReportCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        // Parsed anew for each case, since the builder takes the object by reference and may add
        // keys to it.
        ordered_json params = ordered_json::parse(c.Params);
        const TReportQuery q = BuildReportQuery(*c.Report, params, 1, hoje);
        EXPECT_EQ(q.Sql, c.Sql);
        std::vector<TSqlValue> values;
        for (const TSqlParam& p : q.Params) values.push_back(p.Value);
        // Comparing the whole list also fixes how many values are bound and their order, which
        // must agree with the :fN numbers in the text.
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(q.Choice, c.Choice);
    }
}

TEST(DashboardReports, SharedKeysAddTheDefaultMonthToTheRequest) {
    using namespace std::chrono;
    ordered_json params = ordered_json::object();
    BuildReportQuery(kComum, params, 1, TData{year{2025}, month{11}, day{20}});
    // Both keys are written back although the statement built from the same declaration binds just
    // the year, as the shared-keys case above shows with the values 1 and 2025.
    EXPECT_EQ(params, ordered_json::parse(R"({"ano": 2025, "mes": 11})"));
}
}  // namespace
