/*
 * Tests TLogger's file output and TIniFile's parsing. The logger tests run in a fresh folder with
 * a clock read from the fixture, so a test can write lines, step past midnight and compare whole
 * files; the ini test parses a literal and needs no fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/uinifile.hpp"
#include "core/ulogger.hpp"
#include "support/TestReads.hpp"

namespace fs = std::filesystem;

namespace {
class LoggerTest : public ::testing::Test {
protected:
    fs::path Dir;
    // The time every logger of a test sees: changing it takes effect at the logger's next clock
    // call.
    TSystemTime Now;
    void SetUp() override {
        char tmpl[] = "/tmp/vexalog-XXXXXX";
        Dir = mkdtemp(tmpl);
        std::tm tm{};
        // tm counts years from 1900 and months from 0, so this is 3 March 2026, two seconds before
        // midnight. mktime reads it as local time, and -1 lets it work out daylight saving.
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 3;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
        tm.tm_isdst = -1;
        Now = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    }
    void TearDown() override { fs::remove_all(Dir); }
    TClock Clock() {
        // Captures the fixture, not the time, so the logger must not outlive the test object.
        return [this] { return Now; };
    }
};

TEST_F(LoggerTest, LevelsLineShapeAndExceptionForm) {
    TLogger log(Dir.string(), Clock());
    log.SetLogToConsole(false);
    log.Info("não aparece");
    log.Warning("aviso");
    log.Error("falhou", std::runtime_error("x"));
    const std::string text = ReadAll(Dir / "20260303_server.log");
    EXPECT_EQ(
        text,
        "[2026-03-03 23:59:58] [WARNING] aviso\n"
        "[2026-03-03 23:59:58] [ERROR] falhou | Exceção: std::runtime_error - x\n"
    );
}

TEST_F(LoggerTest, RotatesAtMidnightAndKeepsAWeek) {
    // These files must exist before the logger is built, since its constructor already purges.
    // With today at 3 March, the seven days kept begin on 25 February. The last two names hold no
    // valid date and are left alone.
    for (const char* name :
         {"20260224_server.log",
          "20260225_server.log",
          "20260226_server.log",
          "abcdefgh_server.log",
          "20260299_server.log"})
        std::ofstream(Dir / name) << "old\n";
    TLogger log(Dir.string(), Clock());
    log.SetLogToConsole(false);
    EXPECT_FALSE(fs::exists(Dir / "20260224_server.log"));
    EXPECT_TRUE(fs::exists(Dir / "20260225_server.log"));  // today and the six days before survive
    EXPECT_TRUE(fs::exists(Dir / "20260226_server.log"));
    EXPECT_TRUE(fs::exists(Dir / "abcdefgh_server.log"));
    EXPECT_TRUE(fs::exists(Dir / "20260299_server.log"));

    log.Warning("antes");
    // 23:59:58 plus five seconds is 00:00:03 on 4 March, so the next line opens a new file and the
    // week kept now begins on 26 February.
    Now += std::chrono::seconds(5);
    log.Warning("depois");
    EXPECT_EQ(ReadAll(Dir / "20260303_server.log"), "[2026-03-03 23:59:58] [WARNING] antes\n");
    EXPECT_EQ(ReadAll(Dir / "20260304_server.log"), "[2026-03-04 00:00:03] [WARNING] depois\n");
    EXPECT_FALSE(fs::exists(Dir / "20260225_server.log"));  // purged at the change of day
    EXPECT_TRUE(fs::exists(Dir / "20260226_server.log"));
}

TEST(IniFile, SectionsKeysAndDefaults) {
    // Section and key names match in either case, and the blanks and carriage return around
    // db.local are trimmed.
    const TIniFile ini = TIniFile::Parse(
        "; comment\n[DATABASE]\nhost =  db.local \r\nPort=abc\nPassword=\n[server]\nPORT=9191\n[Relay]\nEnabled=True\n"
    );
    EXPECT_EQ(ini.ReadString("Database", "Host", ""), "db.local");
    EXPECT_EQ(ini.ReadInteger("Database", "Port", 5432), 5432);  // non-numeric takes the default
    // A key with an empty value exists, unlike one that is absent.
    EXPECT_TRUE(ini.ValueExists("Database", "Password"));
    EXPECT_FALSE(ini.ValueExists("Database", "DefaultRolePassword"));
    EXPECT_EQ(ini.ReadInteger("Server", "Port", 9090), 9191);
    EXPECT_TRUE(ini.ReadBool("relay", "enabled", false));
    EXPECT_EQ(ini.ReadString("Nada", "x", "def"), "def");
}
}  // namespace
