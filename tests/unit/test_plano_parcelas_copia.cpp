/*
 * Feeds two functions from tables: one shifts a due date by whole days, the other says why an
 * instalment plan is refused. Both answer with an optional text, but in opposite senses: nullopt
 * from VencimentoMovido means the date could not be moved, while nullopt from
 * RecusaPlanoDeParcelas means nothing stands against the plan.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/uValoresLinha.hpp"

namespace {
// The shift follows the calendar: 30 days from 2026-03-10 use up the 21 left in March and land on
// 2026-04-09. Text that does not start with a real year-month-day date gives nullopt, not an
// exception.
TEST(InstalmentPlanCopy, DueDatesMoveByWholeDaysOrStay) {
    const struct {
        const char* Name;
        const char* Vencimento;
        int Dias;
        std::optional<std::string> Expected;
    } cases[] = {
        {"forward", "2026-03-10", 30, "2026-04-09"},
        {"across a leap day", "2028-02-28", 1, "2028-02-29"},
        {"across a year", "2026-12-20", 15, "2027-01-04"},
        {"backward", "2026-03-01", -1, "2026-02-28"},
        {"what follows the date is kept", "2026-03-10 10:00", 1, "2026-03-11 10:00"},
        {"zero days", "2026-03-10", 0, "2026-03-10"},
        {"another spelling stays", "10/04/2026", 5, std::nullopt},
        {"no calendar day", "2026-02-30", 1, std::nullopt},
        {"a longer number", "2026-03-100", 1, std::nullopt},
        {"signs in the fields", "2026-+3-10", 1, std::nullopt},
        {"empty", "", 1, std::nullopt},
        {"beyond the year 9999", "9999-12-31", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VencimentoMovido(c.Vencimento, c.Dias), c.Expected);
    }
}

// A total of 0 sets no limit: 400 passes against 0, while 70 + 60 = 130 is refused against 100. An
// instalment due on the issue date itself passes.
TEST(InstalmentPlanCopy, APlanIsCheckedAsItsInstalmentsAreOneByOne) {
    const struct {
        const char* Name;
        std::vector<TParcelaDoPlano> Plano;
        double Total;
        std::optional<std::string> Expected;
    } cases[] = {
        {"within the total", {{"1", "2026-03-10", 40}, {"2", "2026-04-10", 60}}, 100, std::nullopt},
        {"no total yet takes any", {{"1", "2026-03-10", 400}}, 0, std::nullopt},
        {"a due date without a readable date is not placed", {{"1", "", 10}}, 100, std::nullopt},
        {"no cent", {{"1", "2026-03-10", 0.004}}, 100, "Valor da parcela deve ser maior que zero"},
        {"due before the document",
         {{"1", "2026-03-10", 10}, {"2", "2026-03-09", 10}},
         100,
         "Parcela 2 vence em 2026-03-09, antes da emissão do documento (2026-03-10): nada foi lançado"},
        {"above the total",
         {{"1", "2026-03-10", 70}, {"2", "2026-04-10", 60}},
         100,
         "Valor das parcelas (R$ 130.00) acima do total do MDF-e (R$ 100.00): nada foi lançado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The last two arguments are wording for the message, as in "Valor das parcelas" and
        // "total do MDF-e".
        EXPECT_EQ(RecusaPlanoDeParcelas(c.Plano, "2026-03-10", c.Total, "das parcelas", "do MDF-e"), c.Expected);
    }
}
}  // namespace
