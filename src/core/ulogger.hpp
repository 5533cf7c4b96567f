#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "core/uplatform.hpp"

enum TLogLevel { llDebug = 0, llInfo = 1, llWarning = 2, llError = 3, llCritical = 4 };

std::string_view LogLevelName(TLogLevel level);

// Longest message a log line carries: a request can make an exception's text as long as its 4 MiB line, and
// writing that per line would fill the disk.
inline constexpr size_t kMaxLogMessage = 16384;
// The text cut to at most maxBytes on a UTF-8 character boundary, marked when cut.
std::string CutForLog(std::string_view text, size_t maxBytes = kMaxLogMessage);
// CR, LF and the other control characters (C0, DEL, C1) written as escapes, so a logged value can neither
// start a forged line nor steer a terminal. Every line of both daily logs and the console goes through it.
std::string EscapeControlChars(std::string_view text);
// An exception's text as a log may carry it: the JSON parser's message quotes the bytes it was reading
// (passwords, tokens), so a parse error is given by its position only.
std::string LogSafeWhat(const std::exception& e);

// Process-wide server log: one file per day under logs/, kept 7 days, plus the console.
class TLogger {
public:
    // logDir empty: the executable's folder + "logs".
    explicit TLogger(std::string logDir = {}, TClock clock = SystemNow);
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    bool WouldLog(TLogLevel level) const noexcept {
        return FEnabled && (level >= FConsoleMinLevel || level >= FFileMinLevel);
    }

    void Log(TLogLevel level, std::string_view msg) noexcept;
    void Log(TLogLevel level, std::string_view msg, const std::exception& e) noexcept;

    void Debug(std::string_view msg) noexcept { Log(llDebug, msg); }
    void Info(std::string_view msg) noexcept { Log(llInfo, msg); }
    void Warning(std::string_view msg) noexcept { Log(llWarning, msg); }
    void Error(std::string_view msg) noexcept { Log(llError, msg); }
    void Error(std::string_view msg, const std::exception& e) noexcept { Log(llError, msg, e); }

    // Formatting runs only when the level is on.
    template <typename... A>
    void Logf(TLogLevel level, fmt::format_string<A...> f, A&&... args) noexcept {
        if (!WouldLog(level)) return;
        try {
            Log(level, fmt::format(f, std::forward<A>(args)...));
        } catch (...) {
        }
    }
    template <typename... A>
    void Debugf(fmt::format_string<A...> f, A&&... args) noexcept {
        Logf(llDebug, f, std::forward<A>(args)...);
    }
    template <typename... A>
    void Infof(fmt::format_string<A...> f, A&&... args) noexcept {
        Logf(llInfo, f, std::forward<A>(args)...);
    }
    template <typename... A>
    void Warningf(fmt::format_string<A...> f, A&&... args) noexcept {
        Logf(llWarning, f, std::forward<A>(args)...);
    }
    template <typename... A>
    void Errorf(fmt::format_string<A...> f, A&&... args) noexcept {
        Logf(llError, f, std::forward<A>(args)...);
    }

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool v) { FEnabled = v; }
    bool LogToConsole() const { return FLogToConsole; }
    void SetLogToConsole(bool v) { FLogToConsole = v; }
    TLogLevel ConsoleMinLevel() const { return FConsoleMinLevel; }
    void SetConsoleMinLevel(TLogLevel v) { FConsoleMinLevel = v; }
    TLogLevel FileMinLevel() const { return FFileMinLevel; }
    void SetFileMinLevel(TLogLevel v) { FFileMinLevel = v; }
    std::string LogFile() const;
    const std::string& LogPath() const { return FLogPath; }

private:
    void EnsureLogDirectory();
    void DeleteOldLogs() noexcept;
    void OpenLogFile() noexcept;
    void CloseLogFile() noexcept;
    void WriteToFile(const std::string& line, TLogLevel level) noexcept;

    bool FEnabled = true;
    bool FLogToConsole = true;
    TLogLevel FConsoleMinLevel = llError;
    TLogLevel FFileMinLevel = llWarning;
    std::string FLogPath;
    TClock FClock;

    mutable std::mutex FLock;  // guards the file state below and serialises output
    std::FILE* FFile = nullptr;
    std::string FLogFile;
    std::string FCurrentDateStr;
    int FWriteCount = 0;
};

// The single process-wide instance, created on first use.
TLogger& Logger();

// The request the calling thread serves, for lines that must point back at it ("" outside a request).
std::string_view LogRequestId() noexcept;
void SetLogRequestId(std::string_view id) noexcept;
