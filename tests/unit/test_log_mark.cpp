#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "core/ulogger.hpp"
#include "support/InProcessServer.hpp"
#include "support/LogMark.hpp"
#include "support/TestClock.hpp"
#include "support/TestReads.hpp"

namespace {
// Text no other process of this or an earlier run has written.
std::string Unique(std::string_view what) {
    return fmt::format("{} {} {:08x}", what, getpid(), std::random_device{}());
}

TEST(LogMark, AProcessLogLineWrittenBeforeTheMarkIsNeverSeen) {
    Logger().SetFileMinLevel(llInfo);
    const std::string flushed = Unique("before the mark, flushed");
    const std::string buffered = Unique("before the mark, still buffered");
    const std::string after = Unique("after the mark, still buffered");
    Logger().Warning(flushed);  // a warning reaches the file at once
    Logger().Info(buffered);    // an info line waits in the file buffer
    const TLogMark mark;
    Logger().Info(after);

    EXPECT_EQ(mark.Count(flushed), 0);
    EXPECT_EQ(mark.Count(buffered), 0);
    EXPECT_EQ(mark.Count(after), 1);
    // Both earlier lines are in the file: only the mark keeps them out of sight.
    const std::string whole = ReadAll(Logger().LogFile());
    EXPECT_NE(whole.find(flushed), std::string::npos);
    EXPECT_NE(whole.find(buffered), std::string::npos);
}

TEST(LogMark, AFolderMarkReadsWhatItsLogsGainedAndANewDaysFileWhole) {
    TTempDir dir;
    const auto append = [&dir](const std::string& name, const std::string& text) {
        std::ofstream(dir.Path() + "/" + name, std::ios::app) << text;
    };
    append("20261213_server.log", "ontem\n");
    append("20261214_server.log", "antes\n");
    const TLogMark mark(dir.Path());
    append("20261214_server.log", "depois\n");
    append("20261215_server.log", "amanhã\n");
    append("20261215_connection.log", "outro log\n");
    EXPECT_EQ(mark.Text(), "depois\namanhã\n");
    EXPECT_EQ(mark.Count("antes"), 0);
    EXPECT_TRUE(TLogMark(dir.Path() + "/ainda-nao-existe").Text().empty());
}

// The in-process fixture marks the log as it is built: a line of a test that ran before in this process (here,
// the suite's set-up) is out of sight of its log assertions.
class LogOfTheInProcessFixture : public TInProcessServer {
protected:
    static void SetUpTestSuite() {
        Logger().SetFileMinLevel(llInfo);
        Logger().Info(Earlier());
    }
    static const std::string& Earlier() {
        static const std::string text = Unique("written by an earlier test");
        return text;
    }
};

TEST_F(LogOfTheInProcessFixture, DoesNotSeeALineWrittenBeforeTheTestBegan) {
    const std::string mine = Unique("written by this test");
    Logger().Info(mine);
    EXPECT_EQ(CountInLog(Earlier()), 0);
    EXPECT_EQ(CountInLog(mine), 1);
    EXPECT_NE(ReadAll(Logger().LogFile()).find(Earlier()), std::string::npos);
}
}  // namespace
