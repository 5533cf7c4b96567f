#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/uplatform.hpp"

// Full command text of the request running on this thread; the router sets it so the pool can name
// the command that borrowed a connection.
inline thread_local std::string ConnDiagCommand;

enum TConnStateEx {
    cstCreated,
    cstConnected,
    cstBorrowed,
    cstReturned,
    cstTesting,
    cstLost,
    cstReconnecting,
    cstReconnected,
    cstDestroyed
};

enum TConnLostReason {
    clrUnknown,
    clrPostgresClosed,
    clrSocketReset,
    clrBrokenPipe,
    clrReadTimeout,
    clrWriteTimeout,
    clrIdleTimeout,
    clrPoolDestroyed,
    clrServerRestart
};
inline constexpr int kConnLostReasonCount = 9;

std::string_view ConnStateName(TConnStateEx state);
std::string_view ConnLostReasonName(TConnLostReason reason);

inline constexpr int BB_MAX_ENTRIES = 100;

// Ring of the last events of one pooled connection, dumped when the connection is lost.
class TConnBlackBox {
public:
    explicit TConnBlackBox(TClock clock = SystemNow) : FClock(std::move(clock)) {}
    void Add(std::string msg) noexcept;
    // Appends the kept events, oldest first, as "  [hh:nn:ss.zzz] msg".
    void Dump(std::vector<std::string>& lines) const;
    int EntryCount() const;

private:
    struct TBBEntry {
        TSystemTime Ts{};
        std::string Msg;
    };
    TClock FClock;
    mutable std::mutex FLock;
    std::array<TBBEntry, BB_MAX_ENTRIES> FEntries{};
    int FCount = 0;  // events added since creation, not capped
    int FHead = 0;
};

// Everything a loss record reports about the connection.
struct TConnLossInfo {
    int ConnID = 0;
    std::string ClientID;
    std::string Database;
    std::string LastCommand;
    std::string LastQuery;
    TSystemTime CreatedAt{};
    TSystemTime LastUsed{};
    TSystemTime LastHeartbeatAt{};
    TSystemTime LastSelectAt{};
    std::string ExcClass;
    std::string ExcMsg;
    TConnLostReason Reason = clrUnknown;
    int Attempt = 0;
    int MaxAttempts = 0;
    int CommandCount = 0;
    int SelectCount = 0;
    int Reconnects = 0;
    int Failures = 0;
};

// The daily "yyyymmdd_connection.log" of pooled connection life events. A file that cannot be opened or
// written only loses lines: no operation here ever throws into the pool.
class TConnectionDiagnostics {
public:
    static constexpr int STORM_WINDOW_S = 30;
    static constexpr int STORM_THRESHOLD = 8;
    static constexpr int kStormRingSize = 200;

    // logDir empty: the executable's folder + "logs".
    explicit TConnectionDiagnostics(std::string logDir = {}, TClock clock = SystemNow);
    ~TConnectionDiagnostics();
    TConnectionDiagnostics(const TConnectionDiagnostics&) = delete;
    TConnectionDiagnostics& operator=(const TConnectionDiagnostics&) = delete;

    void LogCreated(
        int connID, const std::string& clientID, const std::string& database, TSystemTime createdAt
    ) noexcept;
    void LogBorrowed(
        int connID,
        const std::string& clientID,
        const std::string& database,
        const std::string& command,
        TSystemTime createdAt,
        TSystemTime lastUsed,
        int commandCount,
        int selectCount,
        int reconnects,
        TConnBlackBox* bb
    ) noexcept;
    void LogReturned(
        int connID,
        const std::string& clientID,
        const std::string& database,
        TSystemTime createdAt,
        int commandCount,
        TConnBlackBox* bb
    ) noexcept;
    void LogSelectPing(
        int connID, const std::string& clientID, int64_t latencyMs, bool success, TConnBlackBox* bb
    ) noexcept;
    void LogLost(const TConnLossInfo& loss, TConnBlackBox* bb) noexcept;
    void LogReconnected(
        int connID, const std::string& clientID, const std::string& database, int attempt, int64_t elapsedMs
    ) noexcept;
    void LogReconnectFailed(
        int connID,
        const std::string& clientID,
        const std::string& database,
        const std::string& excClass,
        const std::string& excMsg,
        TConnLostReason reason
    ) noexcept;
    void LogDestroyed(
        int connID,
        const std::string& clientID,
        const std::string& database,
        const std::string& destroyReason,
        TSystemTime createdAt,
        int totalReconnects,
        int totalCommands,
        int totalSelects,
        int totalFailures
    ) noexcept;
    void LogPoolSnapshot(int total, int inUse, int idle, int reconnecting, int lostToday) noexcept;
    // Losses by cause since start; written only when there was at least one.
    void LogDailySummary() noexcept;

    static TConnLostReason ClassifyReason(std::string_view excClass, std::string_view excMsg);

    const std::string& LogDir() const { return FLogDir; }
    // Path of today's file (by the injected clock).
    std::string CurrentFile() const;
    int LossCount(TConnLostReason reason) const;

private:
    // Writes the lines as one record; the lines are dropped when the file cannot be used.
    void WriteLines(const std::vector<std::string>& lines) noexcept;
    bool EnsureFileLocked(const std::string& day) noexcept;
    void CloseFileLocked() noexcept;
    std::string Stamp() const;  // "[hh:nn:ss.zzz]"
    void CheckStorm(const std::string& clientID) noexcept;
    std::string FormatUptime(TSystemTime since) const;
    std::string FormatAgo(TSystemTime since) const;

    TClock FClock;
    // Guards which file is open. Every borrow and return writes a record, so writers share the lock and append
    // with one write(2) each (O_APPEND keeps records whole); opening the next day's file takes it alone.
    std::shared_mutex FLock;
    std::string FLogDir;
    std::string FLastDay;
    int FFd = -1;

    std::mutex FStormLock;  // guards the storm ring
    std::array<TSystemTime, kStormRingSize> FStormTimes{};
    std::array<std::string, kStormRingSize> FStormClients{};
    int FStormHead = 0;
    int FStormCount = 0;

    mutable std::mutex FDailyLossLock;
    std::array<int, kConnLostReasonCount> FDailyLoss{};
};

// The process-wide instance; null until the host creates it. Every user tolerates its absence.
inline std::unique_ptr<TConnectionDiagnostics> ConnDiag;
