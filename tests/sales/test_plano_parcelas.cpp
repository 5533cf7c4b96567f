/*
 * Tests three helpers used by sales: reading a day-first date, splitting a total into dated
 * instalments, and keeping the digits of a text. The cases are tables, with errors compared by
 * their text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/sales/uCommandPedidoVenda.hpp"
#include "commands/sales/uPlanoParcelas.hpp"

namespace {
using namespace std::chrono;

TEST(DayFirstDate, Cases) {
    struct TCase {
        std::string_view Name, Text, Expected;  // Expected: "yyyy-mm-dd" or the error
    };
    // A year-first date is refused, not reinterpreted, and the message shows its dashes as
    // slashes.
    constexpr TCase cases[] = {
        {"slashes", "10/01/2026", "2026-01-10"},
        {"dashes", "10-01-2026", "2026-01-10"},
        {"one-digit parts", "1/2/2026", "2026-02-01"},
        {"leap day", "29/02/2028", "2028-02-29"},
        {"year first", "2026-01-10", "'2026/01/10' não é uma data válida"},
        {"no such day", "31/04/2026", "'31/04/2026' não é uma data válida"},
        {"month 13", "01/13/2026", "'01/13/2026' não é uma data válida"},
        {"trailing text", "10/01/2026x", "'10/01/2026x' não é uma data válida"},
        {"words", "amanhã", "'amanhã' não é uma data válida"},
        {"missing year", "10/01", "'10/01' não é uma data válida"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string got;
        // One string takes the date or the error text, so both kinds of case share the comparison.
        try {
            got = FormatarData(LerDataDiaPrimeiro(c.Text));
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.Expected);
    }
}

// Each share is the total divided by N and truncated to cents, and the last takes the rest. For
// 100.005 in 3 the shares are 33.33, 33.33 and 33.345. The first date is base + P days and later
// ones step by D: 45 and 7 give 24 February and 3 March. The 0.29 case guards against truncating a
// double, since 0.29 * 100 lies just below 29.
TEST(InstalmentPlan, SharesTruncatedToCentsRestOnTheLast) {
    struct TCase {
        std::string_view Name;
        double Total;
        int N, P, D;
        std::vector<double> Amounts;
        std::vector<std::string> Dates;
    };
    const year_month_day base{year(2026), January, day(10)};
    const TCase cases[] = {
        {"100.00 in 3", 100.0, 3, 30, 30, {33.33, 33.33, 33.34}, {"2026-02-09", "2026-03-11", "2026-04-10"}},
        {"0.05 in 3", 0.05, 3, 30, 30, {0.01, 0.01, 0.03}, {"2026-02-09", "2026-03-11", "2026-04-10"}},
        {"P = 0", 100.0, 1, 0, 30, {100.0}, {"2026-01-10"}},
        {"0.29 does not lose a cent", 0.29, 1, 0, 1, {0.29}, {"2026-01-10"}},
        {"first due later than the rest", 10.0, 2, 45, 7, {5.0, 5.0}, {"2026-02-24", "2026-03-03"}},
        {"ten-thousandths on the last",
         100.005,
         3,
         0,
         1,
         {33.33, 33.33, 33.345},
         {"2026-01-10", "2026-01-11", "2026-01-12"}},
        // Above 2^53 ten-thousandths the shares are still exact and add up to the total.
        {"14 whole digits",
         99999999999999.0,
         3,
         0,
         1,
         {33333333333333.0, 33333333333333.0, 33333333333333.0},
         {"2026-01-10", "2026-01-11", "2026-01-12"}},
        {"13 whole digits and cents",
         9999999999999.99,
         3,
         0,
         1,
         {3333333333333.33, 3333333333333.33, 3333333333333.33},
         {"2026-01-10", "2026-01-11", "2026-01-12"}},
        {"12 whole digits and a mill",
         999999999999.999,
         2,
         0,
         1,
         {499999999999.99, 500000000000.009},
         {"2026-01-10", "2026-01-11"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::vector<TParcelaPlano> plano = GerarPlanoParcelas(c.Total, c.N, c.P, c.D, base);
        ASSERT_EQ(plano.size(), c.Amounts.size());
        for (size_t i = 0; i < plano.size(); ++i) {
            EXPECT_EQ(plano[i].Numero, static_cast<int>(i + 1));
            // For the totals of 12 digits and more, neighbouring doubles lie further apart than
            // this tolerance, so the shares must match exactly.
            EXPECT_NEAR(plano[i].Vlrtot, c.Amounts[i], 1e-9);
            EXPECT_EQ(plano[i].Dtavnc, c.Dates[i]);
        }
    }
}

TEST(SoDigitos, KeepsOnlyDigits) {
    EXPECT_EQ(SoDigitos("13.040-089"), "13040089");
    EXPECT_EQ(SoDigitos("abc"), "");
    EXPECT_EQ(SoDigitos(""), "");
}
}  // namespace
