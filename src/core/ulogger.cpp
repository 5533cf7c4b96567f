/*
 * Writes each accepted message as one line to the console, a daily file or both. Log filters by
 * level, cuts and escapes the text and stamps it under the lock; WriteToFile then moves to a new
 * file when the local date has changed and sweeps out old ones. Errors while formatting or writing
 * are swallowed, so logging doesn't disturb the caller. The request id is kept per thread, outside
 * the logger and its lock.
 */
#include "core/ulogger.hpp"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {
constexpr int kLogRetentionDays = 7;

// Parses the leading "yyyymmdd" of a file name; false when it is not a real date.
bool ParseDatePrefix(const std::string& name, std::chrono::sys_days& out) {
    if (name.size() < 8) return false;
    int v[8];
    for (int i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v[i] = name[i] - '0';
    }
    const int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    const unsigned m = static_cast<unsigned>(v[4] * 10 + v[5]);
    const unsigned d = static_cast<unsigned>(v[6] * 10 + v[7]);
    // Any eight digits get this far; ok() turns down impossible dates such as 20240231.
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    if (!ymd.ok()) return false;
    out = std::chrono::sys_days{ymd};
    return true;
}

// Matches "????????_server*.log".
bool IsServerLogName(const std::string& name) {
    // Eight date characters, "_server" and ".log" make 19, the length of "20240105_server.log".
    // The check also keeps the compares below within the name and stops the two parts from
    // overlapping.
    if (name.size() < 8 + 7 + 4) return false;
    if (name.compare(8, 7, "_server") != 0) return false;
    return name.compare(name.size() - 4, 4, ".log") == 0;
}
}  // namespace

std::string_view LogLevelName(TLogLevel level) {
    switch (level) {
        case llDebug:
            return "DEBUG";
        case llInfo:
            return "INFO";
        case llWarning:
            return "WARNING";
        case llError:
            return "ERROR";
        case llCritical:
            return "CRITICAL";
    }
    return "UNKNOWN";
}

TLogger::TLogger(std::string logDir, TClock clock) : FClock(std::move(clock)) {
    FLogPath = logDir.empty() ? ExecutableDir() + "logs" : std::move(logDir);
    // The order matters: the folder must be settled before it is swept and before the file path is
    // built from it.
    EnsureLogDirectory();
    DeleteOldLogs();
    OpenLogFile();
}

TLogger::~TLogger() {
    const std::lock_guard lock(FLock);
    CloseLogFile();
}

std::string TLogger::LogFile() const {
    const std::lock_guard lock(FLock);
    return FLogFile;
}

void TLogger::EnsureLogDirectory() {
    std::error_code ec;
    fs::create_directories(FLogPath, ec);
    // A folder that already exists is no error. When it can't be created, logs go to the
    // executable's folder, without its trailing '/' because OpenLogFile adds one.
    if (ec || !fs::is_directory(FLogPath)) {
        std::string dir = ExecutableDir();
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        FLogPath = dir;
    }
}

void TLogger::DeleteOldLogs() noexcept {
    try {
        // At 10:00 on the 15th the cut-off is 10:00 on the 8th, so the file of the 8th (midnight)
        // goes and that of the 9th stays.
        const auto cutoff = FClock() - std::chrono::hours(24 * kLogRetentionDays);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(FLogPath, ec)) {
            const std::string name = entry.path().filename().string();
            if (!IsServerLogName(name)) continue;
            std::chrono::sys_days day;
            if (!ParseDatePrefix(name, day)) continue;
            // The date is a local calendar day; compare its local midnight with the cut-off.
            std::tm tm{};
            const std::chrono::year_month_day ymd{day};
            tm.tm_year = static_cast<int>(ymd.year()) - 1900;
            tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
            tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
            // -1 lets mktime work out whether daylight saving applied on that day.
            tm.tm_isdst = -1;
            const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
            if (midnight < cutoff) {
                std::error_code rmEc;
                fs::remove(entry.path(), rmEc);
            }
        }
    } catch (...) {
    }
}

void TLogger::CloseLogFile() noexcept {
    if (FFile) std::fclose(FFile);
    // Null marks the file as closed: a second close does nothing and WriteToFile skips its output.
    FFile = nullptr;
}

void TLogger::OpenLogFile() noexcept {
    CloseLogFile();
    try {
        const auto now = FClock();
        // The date is recorded before the open, so a failed open isn't tried again on each line
        // but when the date next changes.
        FCurrentDateStr = FormatDateStamp(now);
        FLogFile = FLogPath + "/" + FCurrentDateStr + "_server.log";
        FWriteCount = 0;
        FFile = std::fopen(FLogFile.c_str(), "a");
    } catch (...) {
        FFile = nullptr;
    }
}

void TLogger::WriteToFile(const std::string& line, TLogLevel level) noexcept {
    // Runs with FLock held by Log, as it changes the file state. The date test comes before the
    // null test so that a new day can reopen a file closed by an error.
    if (FormatDateStamp(FClock()) != FCurrentDateStr) {
        if (FFile) std::fflush(FFile);
        OpenLogFile();
        DeleteOldLogs();
    }
    if (!FFile) return;
    if (std::fputs(line.c_str(), FFile) < 0 || std::fputc('\n', FFile) == EOF) {
        CloseLogFile();
        return;
    }
    // Lower levels wait in the buffer for up to 50 lines; a warning or worse is flushed at once,
    // together with whatever waited before it.
    if (++FWriteCount >= 50 || level >= llWarning) {
        if (std::fflush(FFile) != 0) {
            CloseLogFile();
            return;
        }
        FWriteCount = 0;
    }
}

std::string CutForLog(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text[end] is the first byte left out; while it is a continuation byte the cut moves back.
    // "é" (C3 A9) cut at 1 gives no bytes. The mark is added on top of maxBytes.
    size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // not inside a character
    return std::string(text.substr(0, end)) + " [...]";
}

namespace {
// Length of a C1 control (U+0080..U+009F, two bytes in UTF-8) at i, else 0.
size_t C1ControlAt(std::string_view text, size_t i) {
    // The lead byte C2 must be checked too: 80 to 9F also occur inside ordinary characters, as in
    // "À" (C3 80).
    if (i + 1 < text.size() && static_cast<unsigned char>(text[i]) == 0xC2) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

bool IsC0OrDel(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
}
}  // namespace

std::string EscapeControlChars(std::string_view text) {
    size_t first = 0;
    while (first < text.size() && !IsC0OrDel(text[first]) && C1ControlAt(text, first) == 0) ++first;
    // Text with no control characters is returned unchanged; otherwise the part before the first
    // one is copied as it stands.
    if (first == text.size()) return std::string(text);
    std::string out(text.substr(0, first));
    out.reserve(text.size() + 16);
    for (size_t i = first; i < text.size(); ++i) {
        const char ch = text[i];
        // These three are C0 controls as well, so they must be tested before the general case,
        // which would write '\n' as \x0a.
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (IsC0OrDel(ch)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(ch));
        } else if (C1ControlAt(text, i) != 0) {
            // The second byte equals the code point (C2 85 is U+0085), so it is printed directly
            // and then skipped.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string LogSafeWhat(const std::exception& e) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e))
        return fmt::format("JSON malformado na posição {}", parse->byte);
    return e.what();
}

void TLogger::Log(TLogLevel level, std::string_view msg) noexcept {
    // Tested before taking the lock, so a filtered message costs neither waiting nor formatting.
    if (!WouldLog(level)) return;
    const std::lock_guard lock(FLock);
    try {
        // The cut is made before escaping, so the written line can exceed the limit: one control
        // byte may become four characters. A short message isn't copied here.
        const std::string cut = msg.size() > kMaxLogMessage ? CutForLog(msg) : std::string();
        const std::string line = fmt::format(
            "[{}] [{}] {}",
            FormatDateTime(FClock()),
            LogLevelName(level),
            EscapeControlChars(cut.empty() ? msg : std::string_view(cut))
        );
        // WouldLog passes when either output wants the level, so each output tests its own
        // threshold again.
        if (FLogToConsole && level >= FConsoleMinLevel) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (level >= FFileMinLevel) WriteToFile(line, level);
    } catch (...) {
    }
}

void TLogger::Log(TLogLevel level, std::string_view msg, const std::exception& e) noexcept {
    if (!WouldLog(level)) return;
    try {
        // Must be called without FLock held: the other overload takes it, and std::mutex can't be
        // locked twice by one thread.
        Log(level, fmt::format("{} | Exceção: {} - {}", msg, ExceptionClassName(e), LogSafeWhat(e)));
    } catch (...) {
    }
}

namespace {
thread_local std::string GLogRequestId;
}

std::string_view LogRequestId() noexcept {
    // The view points into this thread's string and is good only until the next SetLogRequestId on
    // the thread.
    return GLogRequestId;
}

void SetLogRequestId(std::string_view id) noexcept {
    try {
        GLogRequestId.assign(id);
    } catch (...) {
        // A failed assign would leave the previous request's id in place, so lines would point at
        // the wrong request.
        GLogRequestId.clear();
    }
}

TLogger& Logger() {
    static TLogger instance;
    return instance;
}
