/*
 * Checks that text from outside cannot break the line structure of the server log or the
 * connection log, and that a JSON parse error is logged without quoting its input. The escaping is
 * first tested alone, then through TLogger and TConnectionDiagnostics, each writing to a temporary
 * folder under a manual clock, with the resulting file read back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/ulogger.hpp"
#include "core/uservertypes.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "support/TestClock.hpp"
#include "support/TestReads.hpp"

namespace {
// Counts line feeds, so a last line without one is not counted.
int CountLines(const std::string& text) {
    int n = 0;
    for (const char c : text) n += c == '\n';
    return n;
}

struct TEscapeCase {
    std::string_view Name;
    std::string Input;
    std::string Expected;
};

TEST(LogValues, ControlCharactersAreEscaped) {
    // The NUL row passes a length of 3, since a plain literal would end at the NUL. The C1 row
    // splits its literal because \x9B would otherwise take the digits 31 as part of the escape.
    // The bytes C2 9B encode U+009B, a control character, while C2 A0 is U+00A0, just past that
    // range, and stays.
    const TEscapeCase cases[] = {
        {"plain text is untouched", "Usuário não encontrado", "Usuário não encontrado"},
        {"line feed and carriage return", "a\nb\r\nc", "a\\nb\\r\\nc"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL, escape and DEL", std::string("a\0b", 3) + "\x1b[2J\x7f", "a\\x00b\\x1b[2J\\x7f"},
        {"C1 control in UTF-8",
         "a\xC2\x9B"
         "31m",
         "a\\u009b31m"},
        {"accented letters next to C1 bytes stay", "\xC2\xA0é", "\xC2\xA0é"},
    };
    for (const TEscapeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(EscapeControlChars(c.Input), c.Expected);
    }
}

TEST(LogValues, AValueWithALineBreakStaysOnOneServerLogLine) {
    TTempDir dir;
    TManualClock clock;
    TLogger log(dir.Path(), clock.Fn());
    log.SetLogToConsole(false);
    log.Warning("Usuário não encontrado no banco: x\n[2026-12-14 10:20:30] [ERROR] forjada");
    const std::string text = ReadAll(log.LogFile());
    EXPECT_EQ(CountLines(text), 1) << text;
    EXPECT_NE(text.find("banco: x\\n[2026-12-14 10:20:30] [ERROR] forjada"), std::string::npos) << text;
}

TEST(LogValues, AParseErrorIsLoggedByPositionOnly) {
    // JSON forbids a raw control character inside a string, so the 0x01 byte makes the parse fail
    // after the password has been read.
    const std::string line = "{\"command\":\"auth.login\",\"data\":{\"senha\":\"Segredo#1\x01\"}}";
    try {
        [[maybe_unused]] const ordered_json parsed = ordered_json::parse(line);
        FAIL() << "the line parsed";
    } catch (const std::exception& e) {
        // Without this precondition the check on LogSafeWhat below could pass with nothing to
        // hide.
        ASSERT_NE(std::string(e.what()).find("Segredo#1"), std::string::npos) << "the parser quotes what it read";
        const std::string safe = LogSafeWhat(e);
        EXPECT_EQ(safe.find("Segredo"), std::string::npos) << safe;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(safe.rfind("JSON malformado na posição ", 0), 0u) << safe;
    }
    const std::runtime_error other("outra falha");
    EXPECT_EQ(LogSafeWhat(other), "outra falha");
}

TEST(LogValues, ConnectionLogRecordsKeepOneLinePerLine) {
    TTempDir dir;
    TManualClock clock;
    TConnectionDiagnostics diag(dir.Path(), clock.Fn());
    diag.LogBorrowed(7, "cli", "db", "auth.login\r\n[10:20:30.000] RETURN  #7", {}, {}, 0, 0, 0, nullptr);
    diag.LogCreated(8, "cli\n", "db\n", clock.Now());
    const std::string text = ReadAll(diag.CurrentFile());
    EXPECT_EQ(text.find("\n[10:20:30.000] RETURN"), std::string::npos) << text;
    EXPECT_NE(text.find("Cmd=auth.login\\r\\n[10:20:30.000] RETURN  #7  Idle="), std::string::npos) << text;
    EXPECT_NE(text.find("Cliente.: cli\\n  DB: db\\n"), std::string::npos) << text;
}
}  // namespace
