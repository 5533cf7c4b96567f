/*
 * Runs FormatBRL over a table of amounts and compares the whole text, where dots part the last two
 * groups of three digits and no others.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "commands/uAgendaFinSync.hpp"

namespace {
struct TBrlCase {
    std::string_view Name;
    double Valor;
    std::string_view Texto;
};

TEST(FormatBRL, Cases) {
    // 0.125 and 0.375 are exact in binary, so both are true ties and the even cent wins: 0,12 and
    // 0,38.
    constexpr TBrlCase kCases[] = {
        {"zero", 0, "R$ 0,00"},
        {"cents", 0.05, "R$ 0,05"},
        {"thousands", 4567.5, "R$ 4.567,50"},
        {"exactly a thousand", 1000, "R$ 1.000,00"},
        {"below a thousand", 999.99, "R$ 999,99"},
        {"millions", 2500000, "R$ 2.500.000,00"},
        {"billions keep two separators", 1234567890.12, "R$ 1234.567.890,12"},
        {"half a cent rounds to even, down", 0.125, "R$ 0,12"},
        {"half a cent rounds to even, up", 0.375, "R$ 0,38"},
        {"a value just under a cent boundary", 150.004, "R$ 150,00"},
    };
    for (const TBrlCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FormatBRL(c.Valor), c.Texto);
    }
}
}  // namespace
