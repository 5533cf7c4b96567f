/*
 * Appends the life of pooled database connections to one log file per day. The Log methods compose
 * their lines and pass them to WriteLines, which opens and changes files as needed; LogLost also
 * counts the loss by reason, looks for a burst of losses and adds the connection's recent events
 * from its TConnBlackBox. File, loss counters and burst ring each have their own lock, and
 * FStormLock is taken before FLock, never after it. The Log methods swallow exceptions, so a
 * failed record is lost without disturbing the caller.
 */
#include "database/uConnectionDiagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <set>

#include "core/ulogger.hpp"

namespace {
// Constant data, not strings: the connection log's destructor may run during the exit clean-up.
constexpr char kSep[] = "------------------------------------------------";
constexpr char kSep2[] = "================================================";
// 48 characters and the terminating zero.
static_assert(sizeof(kSep) == 49 && sizeof(kSep2) == 49);

// "hh:nn:ss.zzz" in local time.
std::string TimeWithMillis(TSystemTime t) {
    const TLocalTime lt = LocalTime(t);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", lt.Hour, lt.Minute, lt.Second, lt.Millis);
}

int64_t SecondsBetween(TSystemTime from, TSystemTime to) {
    // Truncates towards zero, so 1.9 s counts as 1; negative when the clock was set back between
    // the two times.
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
}  // namespace

std::string_view ConnStateName(TConnStateEx state) {
    switch (state) {
        case cstCreated:
            return "CREATED";
        case cstConnected:
            return "CONNECTED";
        case cstBorrowed:
            return "BORROWED";
        case cstReturned:
            return "RETURNED";
        case cstTesting:
            return "TESTING";
        case cstLost:
            return "LOST";
        case cstReconnecting:
            return "RECONNECTING";
        case cstReconnected:
            return "RECONNECTED";
        case cstDestroyed:
            return "DESTROYED";
    }
    return "?";
}

std::string_view ConnLostReasonName(TConnLostReason reason) {
    switch (reason) {
        case clrUnknown:
            return "Unknown";
        case clrPostgresClosed:
            return "PostgresClosed";
        case clrSocketReset:
            return "SocketReset";
        case clrBrokenPipe:
            return "BrokenPipe";
        case clrReadTimeout:
            return "ReadTimeout";
        case clrWriteTimeout:
            return "WriteTimeout";
        case clrIdleTimeout:
            return "IdleTimeout";
        case clrPoolDestroyed:
            return "PoolDestroyed";
        case clrServerRestart:
            return "ServerRestart";
    }
    return "Unknown";
}

// FHead is the next slot to write, so a full ring loses its oldest entry. FCount keeps growing
// past the ring's size. The time is read before the lock, so entries of two threads may stand
// slightly out of time order.
void TConnBlackBox::Add(std::string msg) noexcept {
    try {
        const TSystemTime now = FClock();
        const std::lock_guard lock(FLock);
        FEntries[static_cast<size_t>(FHead)] = TBBEntry{now, std::move(msg)};
        FHead = (FHead + 1) % BB_MAX_ENTRIES;
        ++FCount;
    } catch (...) {
    }
}

// Appends the kept entries, oldest first.
void TConnBlackBox::Dump(std::vector<std::string>& lines) const {
    const std::lock_guard lock(FLock);
    const int kept = std::min(FCount, BB_MAX_ENTRIES);
    // Adding BB_MAX_ENTRIES keeps the dividend from going negative. In a ring of 10, 4 adds give
    // FHead 4 and first 0; 13 adds give FHead 3, kept 10 and first 3, the slot that would be
    // overwritten next.
    const int first = (FHead - kept + BB_MAX_ENTRIES) % BB_MAX_ENTRIES;
    for (int i = 0; i < kept; ++i) {
        const TBBEntry& e = FEntries[static_cast<size_t>((first + i) % BB_MAX_ENTRIES)];
        lines.push_back("  [" + TimeWithMillis(e.Ts) + "] " + e.Msg);
    }
}

int TConnBlackBox::EntryCount() const {
    const std::lock_guard lock(FLock);
    // Counts every entry ever added, so it can exceed what Dump returns.
    return FCount;
}

namespace {
// The whole record, straight to the kernel (written and flushed at once); false when the file failed.
bool WriteAll(int fd, std::string_view record) noexcept {
    while (!record.empty()) {
        const ssize_t n = ::write(fd, record.data(), record.size());
        // A signal before any byte was written is no failure; the same write is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // The kernel may take only part of the record; the loop goes on with the rest. If a later
        // write fails, the first part stays in the file.
        record.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
}  // namespace

// An empty logDir means "logs" beside the executable. No file is opened here; the first record
// does that.
TConnectionDiagnostics::TConnectionDiagnostics(std::string logDir, TClock clock)
    : FClock(std::move(clock)), FLogDir(logDir.empty() ? ExecutableDir() + "logs" : std::move(logDir)) {
    std::error_code ec;
    std::filesystem::create_directories(FLogDir, ec);  // a failure shows up as lines not written
}

TConnectionDiagnostics::~TConnectionDiagnostics() {
    // Must run before FLock is taken, because WriteLines locks it itself and would deadlock.
    LogDailySummary();
    const std::lock_guard lock(FLock);
    // Without an open file no closing line is written, so a run that logged nothing leaves no file
    // behind.
    if (FFd < 0) return;
    try {
        WriteAll(FFd, std::string(kSep2) + "\n" + Stamp() + " SERVER SHUTDOWN — connection log fechado\n");
    } catch (...) {
    }
    CloseFileLocked();
}

std::string TConnectionDiagnostics::CurrentFile() const {
    // The path for the clock's current day, whether or not the file exists. EnsureFileLocked
    // builds the same name, so the two must change together.
    return FLogDir + "/" + FormatDateStamp(FClock()) + "_connection.log";
}

int TConnectionDiagnostics::LossCount(TConnLostReason reason) const {
    const std::lock_guard lock(FDailyLossLock);
    return FDailyLoss[static_cast<size_t>(reason)];
}

std::string TConnectionDiagnostics::Stamp() const {
    return "[" + TimeWithMillis(FClock()) + "]";
}

std::string TConnectionDiagnostics::FormatUptime(TSystemTime since) const {
    // A default time means the moment was never recorded.
    if (since == TSystemTime{}) return "?";
    // A clock set back shows 00:00:00 instead of negative parts. Hours do not roll over into days:
    // 90061 s gives 25:01:01.
    const int64_t s = std::max<int64_t>(0, SecondsBetween(since, FClock()));
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string TConnectionDiagnostics::FormatAgo(TSystemTime since) const {
    if (since == TSystemTime{}) return "nunca";
    const int64_t s = SecondsBetween(since, FClock());
    // Also catches negative ages after the clock was set back. Further down, 75 s gives "1min 15s
    // atrás" and 3700 s "1h 1min atrás", the seconds dropped.
    if (s < 2) return "agora";
    if (s < 60) return fmt::format("{}s atrás", s);
    if (s < 3600) return fmt::format("{}min {}s atrás", s / 60, s % 60);
    return fmt::format("{}h {}min atrás", s / 3600, (s / 60) % 60);
}

void TConnectionDiagnostics::CloseFileLocked() noexcept {
    if (FFd >= 0) ::close(FFd);
    // Resetting to -1 makes a second call harmless and tells the writers to open the file again.
    FFd = -1;
}

// The caller must hold FLock exclusively, since the descriptor and FLastDay change here. The first
// record of a new day closes the old file and opens the next.
bool TConnectionDiagnostics::EnsureFileLocked(const std::string& day) noexcept {
    try {
        if (FFd >= 0 && day == FLastDay) return true;
        CloseFileLocked();
        // O_APPEND keeps what an earlier run wrote that day and puts each write at the file's end,
        // which the writers sharing the lock in WriteLines rely on. O_CLOEXEC keeps the descriptor
        // out of programs the server starts.
        FFd =
            ::open((FLogDir + "/" + day + "_connection.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Set even when the open failed; FFd is then -1, so the next record tries again.
        FLastDay = day;
        return FFd >= 0;
    } catch (...) {
        return false;
    }
}

void TConnectionDiagnostics::WriteLines(const std::vector<std::string>& lines) noexcept {
    // The record is composed before the lock, so the pool's threads hold it only for the day check and one write.
    std::string record;
    try {
        for (const std::string& line : lines) {
            // Client ids, commands and error texts come from requests: one record line stays one file line.
            record += EscapeControlChars(line);
            record.push_back('\n');
        }
    } catch (...) {
        return;
    }
    std::string day;
    try {
        day = FormatDateStamp(FClock());
    } catch (...) {
        return;
    }
    bool broken = false;
    {
        // The usual case: the day's file is open, and a shared lock lets several threads write at
        // once. The exclusive lock is needed only to change the descriptor.
        const std::shared_lock lock(FLock);
        if (FFd >= 0 && day == FLastDay) {
            if (WriteAll(FFd, record)) return;
            broken = true;  // reopened below, alone
        }
    }
    const std::lock_guard lock(FLock);
    // The shared lock was released in between, so another thread may already have reopened the
    // file; closing it again costs just one more open. The whole record is then written anew, so a
    // part that got through before the failure can appear twice.
    if (broken && day == FLastDay) CloseFileLocked();
    // When the file cannot be opened the record is dropped; nothing is queued.
    if (!EnsureFileLocked(day)) return;
    // A broken file is reopened at the next record.
    if (!WriteAll(FFd, record)) CloseFileLocked();
}

void TConnectionDiagnostics::LogCreated(
    int connID, const std::string& clientID, const std::string& database, TSystemTime createdAt
) noexcept {
    try {
        // Passing the block as one record keeps other threads' lines from landing between its own.
        WriteLines({
            "",
            kSep,
            Stamp() + " CREATED  #" + std::to_string(connID),
            "  Cliente.: " + clientID + "  DB: " + database,
            "  Criada..: " + FormatDateTime(createdAt),
            "  Estado..: " + std::string(ConnStateName(cstCreated)),
            kSep,
        });
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogBorrowed(
    int connID,
    const std::string&,
    const std::string&,
    const std::string& command,
    TSystemTime createdAt,
    TSystemTime lastUsed,
    int commandCount,
    int selectCount,
    int reconnects,
    TConnBlackBox* bb
) noexcept {
    try {
        // Noted in memory before the file is touched, so the event is kept for a later dump even
        // if the log cannot be written.
        if (bb) bb->Add("BORROW " + command);
        WriteLines({fmt::format(
            "{} BORROW  #{}  Cmd={}  Idle={}  Uptime={}  Cmds={}  SELs={}  Reconn={}",
            Stamp(),
            connID,
            command,
            FormatAgo(lastUsed),
            FormatUptime(createdAt),
            commandCount,
            selectCount,
            reconnects
        )});
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogReturned(
    int connID, const std::string&, const std::string&, TSystemTime createdAt, int commandCount, TConnBlackBox* bb
) noexcept {
    try {
        if (bb) bb->Add("RETURN");
        WriteLines(
            {fmt::format("{} RETURN  #{}  Uptime={}  Cmds={}", Stamp(), connID, FormatUptime(createdAt), commandCount)}
        );
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogSelectPing(
    int connID, const std::string& clientID, int64_t latencyMs, bool success, TConnBlackBox* bb
) noexcept {
    try {
        const std::string result = success ? fmt::format("OK  {}ms", latencyMs) : std::string("FAIL");
        if (bb) bb->Add("SELECT1 " + result);
        // Quick pings stay in the black box only, to keep the file readable: 100 ms is not
        // written, 101 ms and any failure are.
        if (success && latencyMs <= 100) return;
        WriteLines({fmt::format("{} PING  #{}  {}  SELECT1 {}", Stamp(), connID, clientID, result)});
    } catch (...) {
    }
}

// The order shows in the file: a burst record comes before the record of the loss that set it off.
void TConnectionDiagnostics::LogLost(const TConnLossInfo& loss, TConnBlackBox* bb) noexcept {
    try {
        std::string query = loss.LastQuery;
        // Bounds the record: a 301-byte statement becomes its first 300 bytes and "...".
        if (query.size() > 300) query = query.substr(0, 300) + "...";
        {
            // The block ends the lock before CheckStorm, which may write to the file.
            const std::lock_guard lock(FDailyLossLock);
            ++FDailyLoss[static_cast<size_t>(loss.Reason)];
        }
        CheckStorm(loss.ClientID);
        const std::string reason(ConnLostReasonName(loss.Reason));
        // Added before the dump below, so the loss itself is among the events shown.
        if (bb) bb->Add("LOST " + reason);

        std::vector<std::string> lines{
            "",
            kSep,
            Stamp() + " CONNECTION LOST",
            "  Conn#......: " + std::to_string(loss.ConnID),
            "  Cliente....: " + loss.ClientID,
            "  Database...: " + loss.Database,
            "  Criada em..: " + FormatDateTime(loss.CreatedAt),
            "  Uptime.....: " + FormatUptime(loss.CreatedAt),
            "  Idle.......: " + FormatAgo(loss.LastUsed),
            "  Heartbeat..: " + FormatAgo(loss.LastHeartbeatAt),
            "  SELECT 1...: " + FormatAgo(loss.LastSelectAt),
            "  Último cmd.: " + loss.LastCommand,
            "  Última SQL.: " + query,
            "  Causa......: " + reason,
            "  Exc.Class..: " + loss.ExcClass,
            "  Exc.Msg....: " + loss.ExcMsg,
            fmt::format("  Tentativa..: {}/{}", loss.Attempt, loss.MaxAttempts),
            fmt::format("  Thread.....: {}", static_cast<long>(gettid())),
            fmt::format(
                "  Contadores.: Cmds={}  SELs={}  Reconn={}  Falhas={}",
                loss.CommandCount,
                loss.SelectCount,
                loss.Reconnects,
                loss.Failures
            ),
            "  Estado.....: " + std::string(ConnStateName(cstLost)),
        };
        // A missing or empty black box leaves the section out, heading included.
        if (bb && bb->EntryCount() > 0) {
            lines.push_back("  --- BLACK BOX (últimos eventos antes da queda) ---");
            bb->Dump(lines);
        }
        lines.push_back(kSep);
        WriteLines(lines);
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogReconnected(
    int connID, const std::string& clientID, const std::string& database, int attempt, int64_t elapsedMs
) noexcept {
    try {
        WriteLines({fmt::format(
            "{} RECONNECTED  #{}  {}/{}  Tentativa={}  t={}ms", Stamp(), connID, clientID, database, attempt, elapsedMs
        )});
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogReconnectFailed(
    int connID,
    const std::string& clientID,
    const std::string& database,
    const std::string& excClass,
    const std::string& excMsg,
    TConnLostReason reason
) noexcept {
    try {
        WriteLines({
            "",
            kSep,
            Stamp() + " RECONNECT FAILED — CONN DEAD",
            "  Conn#.....: " + std::to_string(connID),
            "  Cliente...: " + clientID + "  DB: " + database,
            "  Causa.....: " + std::string(ConnLostReasonName(reason)),
            "  Exc.Class.: " + excClass,
            "  Exc.Msg...: " + excMsg,
            kSep,
        });
    } catch (...) {
    }
}

// The four totals are plain ints in the order reconnects, commands, selects, failures, while the
// line prints commands first; the compiler will not notice swapped arguments.
void TConnectionDiagnostics::LogDestroyed(
    int connID,
    const std::string& clientID,
    const std::string& database,
    const std::string& destroyReason,
    TSystemTime createdAt,
    int totalReconnects,
    int totalCommands,
    int totalSelects,
    int totalFailures
) noexcept {
    try {
        WriteLines({fmt::format(
            "{} DESTROYED  #{}  {}/{}  Motivo={}  Uptime={}  Cmds={}  SELs={}  Reconn={}  Falhas={}",
            Stamp(),
            connID,
            clientID,
            database,
            destroyReason,
            FormatUptime(createdAt),
            totalCommands,
            totalSelects,
            totalReconnects,
            totalFailures
        )});
    } catch (...) {
    }
}

// All figures come from the caller; lostToday is not read from the counters LogLost keeps.
void TConnectionDiagnostics::LogPoolSnapshot(int total, int inUse, int idle, int reconnecting, int lostToday) noexcept {
    try {
        WriteLines({fmt::format(
            "{} POOL  Total={}  InUso={}  Idle={}  Reconn={}  PerdidaHoje={}",
            Stamp(),
            total,
            inUse,
            idle,
            reconnecting,
            lostToday
        )});
    } catch (...) {
    }
}

// Records this loss in a ring and reports when at least STORM_THRESHOLD losses fall within the
// last STORM_WINDOW_S seconds. The ring must hold at least STORM_THRESHOLD entries, or the count
// could never reach it.
void TConnectionDiagnostics::CheckStorm(const std::string& clientID) noexcept {
    try {
        const std::lock_guard storm(FStormLock);
        const TSystemTime now = FClock();
        FStormTimes[static_cast<size_t>(FStormHead)] = now;
        FStormClients[static_cast<size_t>(FStormHead)] = clientID;
        FStormHead = (FStormHead + 1) % kStormRingSize;
        FStormCount = std::min(FStormCount + 1, kStormRingSize);

        const TSystemTime windowStart = now - std::chrono::seconds(STORM_WINDOW_S);
        int count = 0;
        std::set<std::string> clients;
        // The ring fills from slot 0, so the slots below FStormCount are the valid ones. Their
        // order does not matter, because each is compared with the window by its own time.
        for (int i = 0; i < FStormCount; ++i) {
            if (FStormTimes[static_cast<size_t>(i)] >= windowStart) {
                ++count;
                // The set names a client once however many connections it lost, while `count`
                // includes them all.
                clients.insert(FStormClients[static_cast<size_t>(i)]);
            }
        }
        // There is no pause after a report: each further loss while the window is still full
        // writes another one.
        if (count < STORM_THRESHOLD) return;
        std::vector<std::string> lines{
            "",
            kSep2,
            Stamp() + " ***** CONNECTION STORM DETECTADO *****",
            fmt::format("  {} conexões perdidas nos últimos {}s", count, STORM_WINDOW_S),
            "  Clientes afetados:",
        };
        for (const std::string& c : clients) lines.push_back("    → " + c);
        lines.push_back(kSep2);
        // Runs with FStormLock held, so code holding FLock must not call CheckStorm.
        WriteLines(lines);
    } catch (...) {
    }
}

void TConnectionDiagnostics::LogDailySummary() noexcept {
    try {
        std::array<int, kConnLostReasonCount> counts{};
        {
            // Copies the counters so that losses can still be counted while the summary is
            // composed and written.
            const std::lock_guard lock(FDailyLossLock);
            counts = FDailyLoss;
        }
        int total = 0;
        for (const int n : counts) total += n;
        // Without losses nothing is written.
        if (total == 0) return;
        std::vector<std::string> lines{"", kSep2, fmt::format("{} RESUMO DE PERDAS — {} total", Stamp(), total)};
        // The index is the enum's value, so kConnLostReasonCount must grow with TConnLostReason.
        // Names are padded to 20 columns to line up the counts.
        for (int r = 0; r < kConnLostReasonCount; ++r) {
            if (counts[static_cast<size_t>(r)] > 0)
                lines.push_back(fmt::format(
                    "  {:<20}{}", ConnLostReasonName(static_cast<TConnLostReason>(r)), counts[static_cast<size_t>(r)]
                ));
        }
        lines.push_back(kSep2);
        WriteLines(lines);
    } catch (...) {
    }
}

// Maps an error text to a reason by searching for phrases; the exception class is ignored. The
// first match wins, so the order matters: "could not receive data from server: Connection reset by
// peer" is clrSocketReset, not clrReadTimeout. New phrases must be in lower case, as the text is
// lowered first. clrIdleTimeout and clrPoolDestroyed never come from here.
TConnLostReason TConnectionDiagnostics::ClassifyReason(std::string_view, std::string_view excMsg) {
    const std::string m = ToLowerAscii(excMsg);
    // Tested first, so a text that holds both "terminating connection" and "server closed the
    // connection" counts as clrPostgresClosed.
    if (Contains(m, "server closed the connection") || Contains(m, "server closed connection"))
        return clrPostgresClosed;
    // The second phrase contains the first, so whatever cause the server names after "terminating
    // connection" ends up here.
    if (Contains(m, "terminating connection due to administrator") || Contains(m, "terminating connection"))
        return clrServerRestart;
    if (Contains(m, "broken pipe") || Contains(m, "epipe")) return clrBrokenPipe;
    if (Contains(m, "connection reset") || Contains(m, "econnreset") || Contains(m, "connection was reset"))
        return clrSocketReset;
    if (Contains(m, "could not receive data") || Contains(m, "eof detected") ||
        Contains(m, "ssl connection has been closed"))
        return clrReadTimeout;
    // Reached only when the text names no more exact cause: "could not send data to server: Broken
    // pipe" has already become clrBrokenPipe.
    if (Contains(m, "could not send data")) return clrWriteTimeout;
    return clrUnknown;
}
