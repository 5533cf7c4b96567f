#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Process-level helpers that stand in for the platform: executable folder, local time texts, ticks.
using TSystemTime = std::chrono::system_clock::time_point;
using TClock = std::function<TSystemTime()>;

// Real wall clock; tests hand their own TClock to the components that keep time rules.
TSystemTime SystemNow();

// Folder of the running executable, with a trailing '/'.
const std::string& ExecutableDir();

// The calendar parts of a time in local time (month and day from 1).
struct TLocalTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millis = 0;
};
TLocalTime LocalTime(TSystemTime t);

// "yyyy-mm-dd hh:nn:ss" in local time.
std::string FormatDateTime(TSystemTime t);
// "hh:nn:ss" in local time.
std::string FormatTimeOfDay(TSystemTime t);
// "yyyymmdd" in local time.
std::string FormatDateStamp(TSystemTime t);
// "yyyymmddhhnnsszzz" in local time.
std::string FormatCompactStamp(TSystemTime t);

// Milliseconds of a monotonic clock.
uint64_t TickMs();

std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string TrimCopy(std::string_view s);

// Class name of an exception, demangled, for log lines that name it.
std::string ExceptionClassName(const std::exception& e);
