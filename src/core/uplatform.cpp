/*
 * Supplies the wall and monotonic clocks, local-time texts, the executable's folder and small text
 * helpers. The calendar functions share Split, which breaks a time into local fields and
 * milliseconds and keeps the last converted second per thread. The case helpers touch ASCII
 * letters only and ignore the locale.
 */
#include "core/uplatform.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

TSystemTime SystemNow() {
    return std::chrono::system_clock::now();
}

const std::string& ExecutableDir() {
    static const std::string dir = [] {
        std::array<char, 4096> buf{};
        // readlink writes no terminating zero, so the string is built from the returned length.
        // "/opt/app/server" gives "/opt/app/"; a failure gives "./". The result is worked out once
        // and kept.
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
        if (n <= 0) return std::string("./");
        std::string path(buf.data(), static_cast<size_t>(n));
        const auto slash = path.find_last_of('/');
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }();
    return dir;
}

namespace {
struct TLocalParts {
    std::tm Tm{};
    int Millis = 0;
};

TLocalParts Split(TSystemTime t) {
    TLocalParts p;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // localtime_r takes the C library's time-zone lock on every call; stamps of one second share one conversion
    // (per thread, so the threads never wait for each other).
    thread_local std::time_t cachedSecs = 0;
    thread_local std::tm cachedTm{};
    thread_local bool cached = false;
    // The flag is needed because second 0 is a real time and would otherwise match the empty
    // cache.
    if (!cached || cachedSecs != secs) {
        localtime_r(&secs, &cachedTm);
        cachedSecs = secs;
        cached = true;
    }
    p.Tm = cachedTm;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder is negative before 1970; adding 1000 keeps it in 0 to 999, so -250 gives 750.
    p.Millis = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return p;
}
}  // namespace

TLocalTime LocalTime(TSystemTime t) {
    const TLocalParts p = Split(t);
    // tm counts years from 1900 and months from 0.
    return {p.Tm.tm_year + 1900, p.Tm.tm_mon + 1, p.Tm.tm_mday, p.Tm.tm_hour, p.Tm.tm_min, p.Tm.tm_sec, p.Millis};
}

std::string FormatDateTime(TSystemTime t) {
    const TLocalParts p = Split(t);
    return fmt::format(
        "{:04}-{:02}-{:02} {:02}:{:02}:{:02}",
        p.Tm.tm_year + 1900,
        p.Tm.tm_mon + 1,
        p.Tm.tm_mday,
        p.Tm.tm_hour,
        p.Tm.tm_min,
        p.Tm.tm_sec
    );
}

std::string FormatTimeOfDay(TSystemTime t) {
    const TLocalParts p = Split(t);
    return fmt::format("{:02}:{:02}:{:02}", p.Tm.tm_hour, p.Tm.tm_min, p.Tm.tm_sec);
}

std::string FormatDateStamp(TSystemTime t) {
    const TLocalParts p = Split(t);
    return fmt::format("{:04}{:02}{:02}", p.Tm.tm_year + 1900, p.Tm.tm_mon + 1, p.Tm.tm_mday);
}

std::string FormatCompactStamp(TSystemTime t) {
    const TLocalParts p = Split(t);
    // Fixed-width fields, largest unit first, make text order follow local time: 2024-03-05
    // 07:08:09.042 gives "20240305070809042".
    return fmt::format(
        "{:04}{:02}{:02}{:02}{:02}{:02}{:03}",
        p.Tm.tm_year + 1900,
        p.Tm.tm_mon + 1,
        p.Tm.tm_mday,
        p.Tm.tm_hour,
        p.Tm.tm_min,
        p.Tm.tm_sec,
        p.Millis
    );
}

uint64_t TickMs() {
    // steady_clock isn't moved by changes to the system time, so differences between ticks measure
    // elapsed time; the value itself is no date.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()
    );
}

std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ToUpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string TrimCopy(std::string_view s) {
    // Cuts spaces and control characters. The unsigned cast in the tests keeps UTF-8 bytes above
    // 7F from counting as negative and being trimmed.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string ExceptionClassName(const std::exception& e) {
    // typeid on the reference gives the thrown object's own class, not std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as its deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free
    );
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}
