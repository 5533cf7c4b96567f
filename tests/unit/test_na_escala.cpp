/*
 * Checks decimal rounding of doubles and the refusals that rest on it. One table drives both
 * roundings: NaEscala gives the rounded double, and UnidadesNaEscala gives the same result as a
 * count of the last decimal place. The refusal checks then show amounts being judged by that count
 * and not by the raw double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/uValoresLinha.hpp"

namespace {
// Rounded as the database rounds the same value bound as a numeric: the decimal sent, half away from zero.
TEST(AmountRounding, RoundsTheDecimalSentHalfAwayFromZero) {
    // Unidades is Expected times ten to the power Casas: 1.2108 × 0.83 is 1.004964, which at four
    // places is 1.0050, or 10050 units. Rounding that again to cents gives 1.01, where 1.004964
    // taken straight to cents would give 1.00.
    const struct {
        const char* Name;
        double Valor;
        int Casas;
        double Expected;
        long long Unidades;
    } cases[] = {
        {"a half cent up, though 1.005 in binary is below it", 1.005, 2, 1.01, 101},
        {"another binary shortfall", 2.675, 2, 2.68, 268},
        {"just below the half", 1.0049999, 2, 1.00, 100},
        {"a negative half away from zero", -1.005, 2, -1.01, -101},
        {"an exact half", 0.125, 2, 0.13, 13},
        {"a line of 1.2108 × 0.83 at four places", 1.2108 * 0.83, 4, 1.005, 10050},
        {"then its cents", 1.005, 2, 1.01, 101},
        {"at four places", 2.00005, 4, 2.0001, 20001},
        {"below four places", 2.00004999, 4, 2.0, 20000},
        {"fewer decimals than the scale", 12.5, 4, 12.5, 125000},
        {"a whole number", 7, 2, 7, 700},
        {"a sum that reads 2.4899999999999998", 0.83 + 0.83 + 0.83, 2, 2.49, 249},
        {"below a tenth of a cent", 0.0004, 2, 0, 0},
        {"a negative that rounds to nothing", -0.004, 2, 0, 0},
        {"1e15 scale", 999999999999999.9, 2, 999999999999999.9, 99999999999999990},
        {"1e15 scale at its last digit", 123456789012345.67, 1, 123456789012345.7, 1234567890123457},
        {"1e12 with a half cent", 999999999999.995, 2, 1000000000000.0, 100000000000000},
        {"1e13 with a half at one place", 9999999999999.95, 1, 10000000000000.0, 100000000000000},
        {"scale 0", 2.5, 0, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(NaEscala(c.Valor, c.Casas), c.Expected);
        // -0.0 compares equal to 0, so the line above would let a negative zero through; the sign
        // bit shows it.
        EXPECT_FALSE(std::signbit(NaEscala(c.Valor, c.Casas)) && c.Expected == 0);
        EXPECT_EQ(UnidadesNaEscala(c.Valor, c.Casas), c.Unidades);
    }
    EXPECT_TRUE(std::isnan(NaEscala(std::nan(""), 2)));
    EXPECT_EQ(UnidadesNaEscala(std::nan(""), 2), 0);
    // Values beyond long long are clamped, symmetrically, so the lower end is -max and not min.
    EXPECT_EQ(UnidadesNaEscala(1e300, 2), std::numeric_limits<long long>::max());
    EXPECT_EQ(UnidadesNaEscala(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<long long>::max());
}

// The refusals count in the same units: a value that rounds up to a cent is one.
TEST(AmountRounding, RefusalsCountTheRoundedUnits) {
    EXPECT_EQ(RecusaValorParcela(0.005), std::nullopt);
    EXPECT_EQ(RecusaValorParcela(0.0049), "Valor da parcela deve ser maior que zero");
    EXPECT_EQ(RecusaQuantidade(0.00005, 4), std::nullopt);
    EXPECT_EQ(RecusaQuantidade(0.00004, 4), "Quantidade deve ser maior que zero");
    // The total of 1.005 counts as 101 units, the same as the instalments' 1.01, so they do not
    // exceed it.
    EXPECT_EQ(RecusaParcelasAcimaDoTotal(1.01, 1.005, "das parcelas", "do pedido"), std::nullopt);
}
}  // namespace
