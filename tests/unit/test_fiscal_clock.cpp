/*
 * Checks how the offset between the server's clock and a time source is graded as ok, warning or
 * blocked, and what that means for the emission time: given, given with a logged warning, or
 * refused by an exception. The offset comes from a function passed to the constructor, so the
 * tests choose it and need no network.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/uFiscalClock.hpp"
#include "core/ulogger.hpp"
#include "support/TestClock.hpp"

namespace {
struct TClockCase {
    std::string_view Name;
    int64_t OffsetMs;
    TFiscalClockStatus Status;
};

TEST(FiscalClock, ThresholdsWithTheDefaultLimit) {
    // The limit is 120 seconds and the offsets are milliseconds, so 120000 still warns and 120001
    // blocks. The sign does not matter: -30001 warns as 30001 does.
    constexpr TClockCase kCases[] = {
        {"no offset", 0, fcsOk},
        {"30 s", 30000, fcsOk},
        {"just above 30 s", 30001, fcsWarning},
        {"the limit", 120000, fcsWarning},
        {"just above the limit", 120001, fcsBlocked},
        {"30 s behind", -30000, fcsOk},
        {"just above 30 s behind", -30001, fcsWarning},
        {"the limit behind", -120000, fcsWarning},
        {"just above the limit behind", -120001, fcsBlocked},
    };
    TTempDir dir;
    TLogger log(dir.Path());
    log.SetLogToConsole(false);
    for (const TClockCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        TFiscalClock clock(log, 120, [&c] { return c.OffsetMs; });
        // Starts at a value no row uses, so the row with offset 0 also proves that CheckStatus
        // writes it.
        int64_t offset = 1;
        EXPECT_EQ(clock.CheckStatus(offset), c.Status);
        EXPECT_EQ(offset, c.OffsetMs);
        EXPECT_EQ(clock.LastOffsetMs(), c.OffsetMs);
    }
}

TEST(FiscalClock, EmissionTimeWarnsOrRefuses) {
    TTempDir dir;
    TManualClock now(2026, 3, 5, 14, 7, 9);
    TLogger log(dir.Path(), now.Fn());
    log.SetLogToConsole(false);
    int64_t offset = 0;
    // The offset is captured by reference, so each assignment below changes what the clock sees at
    // its next call.
    TFiscalClock clock(
        log, 120, [&offset] { return offset; }, now.Fn()
    );

    EXPECT_EQ(clock.GetEmissionTimeStr(), "05/03/2026 14:07:09");

    offset = 45000;
    EXPECT_EQ(clock.GetEmissionTimeStr(), "05/03/2026 14:07:09");
    // Read while the logger is still alive, so the warning must have reached the file by now.
    std::ifstream in(log.LogFile());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(
        text.str().find(
            "[WARNING] [FiscalClock] Atenção: offset de relógio elevado (45000ms). Verifique sincronização NTP."
        ),
        std::string::npos
    ) << text.str();

    // One millisecond past the limit, on the side of a clock that is behind.
    offset = -120001;
    try {
        clock.GetEmissionTime();
        FAIL() << "a blocked clock gives no time";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "[FiscalClock] Relógio do servidor fora de sincronismo (offset=-120001ms, limite=120s). Verifique o NTP."
        );
    }
}

TEST(FiscalClock, WithoutATimeSourceTheOffsetIsZero) {
    TTempDir dir;
    TLogger log(dir.Path());
    log.SetLogToConsole(false);
    TFiscalClock clock(log, 120);
    int64_t offset = 5;
    EXPECT_EQ(clock.CheckStatus(offset), fcsOk);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(clock.MaxDesvioSegundos(), 120);
}
}  // namespace
