/*
 * Gives tests a clock moved by hand and a folder that deletes itself. The clock is one atomic
 * millisecond count: Advance adds to it and Now turns it into a time point, so a function taken
 * from Fn sees every step, from other threads too.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/uplatform.hpp"
#include "support/TestDirs.hpp"

// A clock the test moves by hand; starts at a fixed local date and time.
class TManualClock {
public:
    explicit TManualClock(
        int year = 2026, int month = 12, int day = 14, int hour = 10, int minute = 20, int second = 30
    ) {
        std::tm tm{};
        // tm counts years from 1900 and months from 0: 2026 is stored as 126, December as 11.
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // -1 lets mktime work out whether daylight saving applies on that date.
        tm.tm_isdst = -1;
        FNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::from_time_t(std::mktime(&tm)).time_since_epoch()
        )
                     .count();
    }
    TSystemTime Now() const { return TSystemTime(std::chrono::milliseconds(FNowMs.load())); }
    void Advance(std::chrono::milliseconds d) { FNowMs += d.count(); }
    // The function captures this clock's address, so the clock must outlive it.
    TClock Fn() {
        return [this] { return Now(); };
    }

private:
    std::atomic<int64_t> FNowMs{0};
};

// A fresh folder under the build's test folder, removed with its contents.
class TTempDir {
public:
    TTempDir() : FPath(NewTestDir("vexa")) {}
    ~TTempDir() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};
