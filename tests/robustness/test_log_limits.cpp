// A request can make an exception's text as long as its line (4 MiB): log lines carry a bounded part of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/ulogger.hpp"

namespace fs = std::filesystem;

namespace {
TEST(LogLimits, LongMessagesAreCutOnACharacterBoundary) {
    const fs::path dir = fs::temp_directory_path() / ("vexa-loglimit-" + std::to_string(::getpid()));
    {
        TLogger log(dir.string());
        log.SetLogToConsole(false);
        log.Error(std::string(200000, 'a'));
        // "é" is two bytes: after the "y" the limit falls inside a character.
        std::string accents;
        for (int i = 0; i < 20000; ++i) accents += "é";
        log.Error("y" + accents);
    }
    std::string all;
    for (const auto& f : fs::directory_iterator(dir)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    fs::remove_all(dir);
    std::istringstream lines(all);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_LT(line.size(), kMaxLogMessage + 64);
        EXPECT_TRUE(line.ends_with(" [...]")) << line.substr(line.size() - 20);
        // No cut half of a two-byte character before the marker.
        const std::string body = line.substr(0, line.size() - 6);
        EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3);
    }
    EXPECT_EQ(count, 2);
}
}  // namespace
