#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/uplatform.hpp"

struct TParamEntry {
    std::string Name;
    std::string RawValue;
    std::string TypeName;
    std::string Converted;
};

// One statement of a request.
struct TSQLEntry {
    std::string SQL;
    std::vector<TParamEntry> Params;
    uint64_t StartMs = 0;
    int64_t ElapsedMs = 0;
    int RowCount = 0;
    bool IsError = false;
    std::string ErrorMsg;
    std::string ErrorField;
    bool MaskAll = false;  // a statement on a table whose every value is secret
};

// One request being traced; lives in its thread's slot from BeginRequest to Finalize.
struct TRequestDebugCtx {
    const void* Owner = nullptr;  // the logger that opened it
    std::string RequestId;
    std::string Module_;
    std::string Operation;
    int UserID = 0;
    int CompanyID = 0;
    std::string ClientIP;
    TSystemTime StartTime;
    std::vector<TSQLEntry> Entries;
    std::optional<TSQLEntry> Current;
};

// Per-request SQL debug log: one file per request under logs/debug/<day>/, switched on and limited to chosen
// companies by debug.ini (re-read at most every 30 s). The request state is per thread; only the configuration
// is shared, and it is replaced as a whole.
class TVexaDebugLogger {
public:
    // cfgFile: the debug.ini to read; logDir: the root of the request files.
    TVexaDebugLogger(std::string cfgFile, std::string logDir, TClock clock = SystemNow);
    TVexaDebugLogger(const TVexaDebugLogger&) = delete;
    TVexaDebugLogger& operator=(const TVexaDebugLogger&) = delete;

    void BeginRequest(
        std::string_view reqId,
        std::string_view module,
        std::string_view op,
        int userID,
        int companyID,
        std::string_view clientIP
    ) noexcept;
    void SetRequestContext(int userID, int companyID) noexcept;
    void SetSQL(std::string_view sql) noexcept;
    void AddParam(
        std::string_view name, std::string_view raw, std::string_view typeName, std::string_view converted
    ) noexcept;
    void SetSuccess(int rowCount, int64_t elapsedMs) noexcept;
    void SetError(std::string_view msg, std::string_view field) noexcept;
    void Finalize() noexcept;

    bool Enabled() const;
    bool IsCompanyAllowed(int companyID) const;
    const std::string& LogDir() const { return FLogDir; }

    static std::string VTypeLabel(std::string_view typeName);
    static std::string FormatEntry(const TSQLEntry& entry, int number);

private:
    struct TConfig {
        bool Enabled = false;
        std::vector<int> Companies;  // empty: every company
    };

    void LoadConfig() noexcept;
    std::shared_ptr<const TConfig> Config() const;
    TRequestDebugCtx* Ctx() const noexcept;
    TSQLEntry* Open() const noexcept;
    void Commit() const noexcept;
    void WriteFile(const TRequestDebugCtx& ctx) const noexcept;

    const std::string FCfgFile;
    const std::string FLogDir;
    const TClock FClock;

    // Every request asks whether logging is on: that answer and the time of the next re-read are atomics, so
    // the common case (off, not yet due) takes no lock; the company list is read under the shared lock.
    mutable std::shared_mutex FConfigLock;  // guards FConfig
    std::shared_ptr<const TConfig> FConfig;
    std::atomic<bool> FEnabled{false};
    std::atomic<TSystemTime::rep> FNextCfgCheck{std::numeric_limits<TSystemTime::rep>::min()};
};

// The process-wide logger: debug.ini beside the executable, files under its logs/debug folder.
TVexaDebugLogger& DebugLogger();
