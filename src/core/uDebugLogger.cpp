/*
 * Records the SQL statements of a request and writes them to one text file when the request ends.
 * BeginRequest opens a context private to the calling thread; each statement then goes through
 * SetSQL, AddParam and either SetSuccess or SetError, and Finalize writes the file and drops the
 * context. With no context open, the recording calls do nothing, so callers need not test whether
 * logging is on. Configuration is re-read from an ini file at intervals and shared between threads
 * as an immutable object. The recording calls swallow exceptions, so a logging failure does not
 * reach the request.
 */
#include "core/uDebugLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "core/uSensitiveNames.hpp"
#include "core/uinifile.hpp"

namespace {
// The file is looked at when a request begins, so an edit takes effect with the first request
// after this interval has run out.
constexpr auto kReloadInterval = std::chrono::seconds(30);

// Statements on these tables carry fiscal and integration secrets in every value.
constexpr std::string_view kMaskedTables[] = {"integracao.documento_financeiro", "integracao.doc_processar"};

// The calling thread's request; one thread runs one request from BeginRequest to Finalize.
thread_local std::unique_ptr<TRequestDebugCtx> GThreadCtx;

// Takes a string and not a char because the rule characters used here are several bytes long in
// UTF-8. `n` must not be negative.
std::string Repeat(std::string_view unit, int n) {
    std::string s;
    s.reserve(unit.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// The request id only as letters, digits, '-' and '_': it becomes part of a file name.
std::string FileIdPart(std::string_view reqId) {
    // Only the first eight characters are kept: "a1/b2:c3d4" gives "a1_b2_c3".
    if (reqId.empty()) return "NOREQID";
    std::string id(reqId.substr(0, 8));
    for (char& c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) c = '_';
    }
    return id;
}

// Splits at commas, blanks and tabs and skips empty parts, so "5, 12" gives 5 and 12.
std::vector<int> ParseCompanies(std::string_view list) {
    std::vector<int> ids;
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t end = list.find_first_of(", \t", pos);
        const std::string_view part = list.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (!part.empty()) {
            int v = 0;
            const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
            // Keeping a 0 for a bad entry matters: if "abc" were dropped, the list would be empty,
            // and an empty list allows every company.
            ids.push_back(ec == std::errc() && p == part.data() + part.size() ? v : 0);  // not a number: company 0
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return ids;
}
}  // namespace

TVexaDebugLogger::TVexaDebugLogger(std::string cfgFile, std::string logDir, TClock clock)
    : FCfgFile(std::move(cfgFile)),
      FLogDir(std::move(logDir)),
      FClock(std::move(clock)),
      FConfig(std::make_shared<const TConfig>()) {
    LoadConfig();
}

// Returns at once until the next check is due, which makes it cheap enough to call for each
// request.
void TVexaDebugLogger::LoadConfig() noexcept {
    try {
        const TSystemTime now = FClock();
        const TSystemTime::rep at = now.time_since_epoch().count();
        TSystemTime::rep due = FNextCfgCheck.load(std::memory_order_relaxed);
        if (at < due) return;
        // One thread claims the re-read; the others keep the current configuration while it reads.
        const TSystemTime::rep next =
            (now + std::chrono::duration_cast<TSystemTime::duration>(kReloadInterval)).time_since_epoch().count();
        // The exchange succeeds only for the thread that still finds the old due time. The new
        // time is set before reading, so a file that fails to load is also retried only after the
        // interval.
        if (!FNextCfgCheck.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
        // A missing file leaves this object at its defaults, which then replace the current
        // configuration; only an exception keeps the old one.
        auto cfg = std::make_shared<TConfig>();
        std::error_code ec;
        if (std::filesystem::exists(FCfgFile, ec)) {
            const TIniFile ini = TIniFile::Load(FCfgFile);
            cfg->Enabled = ini.ReadInteger("Debug", "Enabled", 0) != 0;
            cfg->Companies = ParseCompanies(TrimCopy(ini.ReadString("Debug", "Companies", "")));
        }
        // Read before the move below empties `cfg`.
        const bool enabled = cfg->Enabled;
        {
            const std::lock_guard lock(FConfigLock);
            FConfig = std::move(cfg);
        }
        // Stored after the new configuration is in place, so a thread that sees the flag change
        // also finds the matching company list.
        FEnabled.store(enabled, std::memory_order_release);
    } catch (...) {
        // An unreadable configuration keeps the previous one.
    }
}

// The caller's pointer keeps its configuration alive even if a reload replaces it meanwhile.
std::shared_ptr<const TVexaDebugLogger::TConfig> TVexaDebugLogger::Config() const {
    const std::shared_lock lock(FConfigLock);
    return FConfig;
}

bool TVexaDebugLogger::Enabled() const {
    return FEnabled.load(std::memory_order_acquire);
}

// An empty list allows every company.
bool TVexaDebugLogger::IsCompanyAllowed(int companyID) const {
    const std::shared_ptr<const TConfig> cfg = Config();
    return cfg->Companies.empty() ||
           std::find(cfg->Companies.begin(), cfg->Companies.end(), companyID) != cfg->Companies.end();
}

// The thread's context is shared by all logger objects, so the owner test keeps one logger from
// writing into a request begun by another.
TRequestDebugCtx* TVexaDebugLogger::Ctx() const noexcept {
    return GThreadCtx && GThreadCtx->Owner == this ? GThreadCtx.get() : nullptr;
}

// The pointer refers into the context and is valid only until the statement is committed or
// replaced.
TSQLEntry* TVexaDebugLogger::Open() const noexcept {
    TRequestDebugCtx* ctx = Ctx();
    return ctx && ctx->Current ? &*ctx->Current : nullptr;
}

// Moves the open statement to the finished list. If the list cannot grow the statement is dropped,
// and it is closed either way so that later calls cannot alter it.
void TVexaDebugLogger::Commit() const noexcept {
    TRequestDebugCtx* ctx = Ctx();
    if (!ctx || !ctx->Current) return;
    try {
        ctx->Entries.push_back(std::move(*ctx->Current));
    } catch (...) {
    }
    // Moving from an optional's value leaves the optional engaged, so it has to be cleared
    // explicitly.
    ctx->Current.reset();
}

void TVexaDebugLogger::BeginRequest(
    std::string_view reqId,
    std::string_view module,
    std::string_view op,
    int userID,
    int companyID,
    std::string_view clientIP
) noexcept {
    GThreadCtx.reset();  // a request that never reached Finalize
    LoadConfig();
    // Decided once per request: switching logging on later does not affect a request already
    // running.
    if (!Enabled()) return;
    try {
        auto ctx = std::make_unique<TRequestDebugCtx>();
        ctx->Owner = this;
        ctx->RequestId = reqId;
        ctx->Module_ = module;
        ctx->Operation = op;
        ctx->UserID = userID;
        ctx->CompanyID = companyID;
        ctx->ClientIP = clientIP;
        ctx->StartTime = FClock();
        // Installed only when completely filled; an exception before this leaves the thread
        // without a context.
        GThreadCtx = std::move(ctx);
    } catch (...) {
    }
}

// Supplies the user and company once they are known and applies the company filter. For a company
// not allowed the context is dropped along with any statements recorded so far, and the request's
// later calls do nothing.
void TVexaDebugLogger::SetRequestContext(int userID, int companyID) noexcept {
    TRequestDebugCtx* ctx = Ctx();
    if (!ctx) return;
    ctx->UserID = userID;
    ctx->CompanyID = companyID;
    if (!IsCompanyAllowed(companyID)) GThreadCtx.reset();
}

void TVexaDebugLogger::SetSQL(std::string_view sql) noexcept {
    TRequestDebugCtx* ctx = Ctx();
    if (!ctx) return;
    // A previous statement that never reported a result is kept as it stands. This also closes it
    // first, so if the new entry cannot be built, its parameters are not added to the old one.
    Commit();
    try {
        TSQLEntry e;
        e.SQL = sql;
        e.StartMs = TickMs();
        // The table names are stored in lower case, so the search works for any letter case in the
        // statement.
        const std::string lower = ToLowerAscii(sql);
        for (const std::string_view table : kMaskedTables) {
            if (lower.find(table) != std::string::npos) e.MaskAll = true;
        }
        ctx->Current = std::move(e);
    } catch (...) {
    }
}

void TVexaDebugLogger::AddParam(
    std::string_view name, std::string_view raw, std::string_view typeName, std::string_view converted
) noexcept {
    TSQLEntry* e = Open();
    if (!e) return;
    try {
        // Grows in steps of 16, sparing a statement with many parameters the reallocations of a
        // vector growing from one element.
        if (e->Params.size() == e->Params.capacity()) e->Params.reserve(e->Params.size() + 16);
        // Masked either because the statement touches a listed table or because the parameter's
        // own name is sensitive. Masking happens on entry, so neither the raw nor the converted
        // value is held in the context.
        const bool masked = e->MaskAll || IsSensitiveName(name);
        e->Params.push_back(TParamEntry{
            std::string(name),
            std::string(masked ? kMaskedValue : raw),
            std::string(typeName),
            std::string(masked ? kMaskedValue : converted),
        });
    } catch (...) {
    }
}

// Closes the statement, so a second result for it is ignored until SetSQL opens another.
void TVexaDebugLogger::SetSuccess(int rowCount, int64_t elapsedMs) noexcept {
    TSQLEntry* e = Open();
    if (!e) return;
    e->RowCount = rowCount;
    e->ElapsedMs = elapsedMs;
    e->IsError = false;
    Commit();
}

void TVexaDebugLogger::SetError(std::string_view msg, std::string_view field) noexcept {
    TSQLEntry* e = Open();
    if (!e) return;
    try {
        // Set before the texts are copied, and the commit stands outside the try: if copying
        // fails, the statement is still logged as an error.
        e->IsError = true;
        e->ErrorMsg = msg;
        e->ErrorField = field;
    } catch (...) {
    }
    Commit();
}

// Writes no file for a request that ran no statements. The context is released in both cases,
// leaving the thread ready for its next request.
void TVexaDebugLogger::Finalize() noexcept {
    if (!Ctx()) return;
    Commit();
    if (!GThreadCtx->Entries.empty()) WriteFile(*GThreadCtx);
    GThreadCtx.reset();
}

std::string TVexaDebugLogger::VTypeLabel(std::string_view typeName) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"integer", "Integer"},
        {"int64", "Int64"},
        {"float", "Float"},
        {"currency", "Currency"},
        {"boolean", "Boolean"},
        {"string", "String"},
        {"variant", "Variant"},
    };
    for (const auto& [from, to] : kLabels) {
        if (typeName == from) return std::string(to);
    }
    // A type name not in the table, or in another letter case, is shown as received.
    return std::string(typeName);
}

std::string TVexaDebugLogger::FormatEntry(const TSQLEntry& entry, int number) {
    std::string out;
    auto line = [&out](std::string_view s) {
        out += s;
        out += '\n';
    };
    line("");
    line(fmt::format("─── SQL #{} ───────────────────────────────────────────", number));
    line("");
    line(entry.SQL);
    if (!entry.Params.empty()) {
        line("");
        line("PARÂMETROS");
        line(Repeat("─", 10));
        for (const TParamEntry& p : entry.Params) {
            const std::string label = VTypeLabel(p.TypeName);
            // Three forms: an empty raw value prints "(vazio)"; a conversion that changed the text
            // prints both, so "10,5" of type float gives "10,5  [Float → convertido: 10.5]";
            // otherwise the value appears once.
            if (p.RawValue.empty()) {
                line(fmt::format("  {:<30} = (vazio)  [{}]", p.Name, label));
            } else if (!p.Converted.empty() && p.Converted != p.RawValue) {
                line(fmt::format("  {:<30} = {}  [{} → convertido: {}]", p.Name, p.RawValue, label, p.Converted));
            } else {
                line(fmt::format("  {:<30} = {}  [{}]", p.Name, p.RawValue, label));
            }
        }
    }
    line("");
    if (entry.IsError) {
        line("ERRO");
        line(Repeat("─", 4));
        if (!entry.ErrorField.empty()) line("  Campo: " + entry.ErrorField);
        line("  " + entry.ErrorMsg);
    } else {
        const std::string elapsed = fmt::format("{} ms", entry.ElapsedMs);
        if (entry.RowCount == 0) {
            line("RESULTADO:  (nenhum registro)  |  " + elapsed);
        } else if (entry.RowCount == 1) {
            line("RESULTADO:  1 registro  |  " + elapsed);
        } else {
            line(fmt::format("RESULTADO:  {} registros  |  {}", entry.RowCount, elapsed));
        }
    }
    return out;
}

void TVexaDebugLogger::WriteFile(const TRequestDebugCtx& ctx) const noexcept {
    try {
        // The start time picks the folder and name, so a request running past midnight is filed
        // under the day it began.
        const TLocalTime t = LocalTime(ctx.StartTime);
        const std::string day = fmt::format("{:04}-{:02}-{:02}", t.Year, t.Month, t.Day);
        const std::filesystem::path dir = std::filesystem::path(FLogDir) / day;
        std::filesystem::create_directories(dir);
        const std::string name =
            fmt::format("{:02}-{:02}-{:02}_{}.log", t.Hour, t.Minute, t.Second, FileIdPart(ctx.RequestId));

        int64_t totalMs = 0;
        // Summed beforehand because the total belongs in the header, above the statements.
        for (const TSQLEntry& e : ctx.Entries) totalMs += e.ElapsedMs;
        const std::string bar = Repeat("═", 59);
        std::string out;
        auto line = [&out](std::string_view s) {
            out += s;
            out += '\n';
        };
        line(bar);
        line(fmt::format("{} {:02}:{:02}:{:02}.{:03}", day, t.Hour, t.Minute, t.Second, t.Millis));
        line("RequestId : " + ctx.RequestId);
        line("Módulo    : " + ctx.Module_);
        line("Operação  : " + ctx.Operation);
        line(fmt::format("Usuário   : {}", ctx.UserID));
        line(fmt::format("Empresa   : {}", ctx.CompanyID));
        if (!ctx.ClientIP.empty()) line("IP        : " + ctx.ClientIP);
        line(fmt::format("SQL calls : {}", ctx.Entries.size()));
        line(fmt::format("Tempo SQL : {} ms", totalMs));
        line(bar);
        int number = 0;
        for (const TSQLEntry& e : ctx.Entries) out += FormatEntry(e, ++number);

        // Binary mode keeps the line ends as '\n' on Windows too. The text is built completely in
        // memory first, so the file is opened only once there is something to write.
        std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
        f << out;
    } catch (...) {
        // The request is never affected by its debug log.
    }
}

TVexaDebugLogger& DebugLogger() {
    // Built on the first call, which C++ makes thread-safe for a local static. The file names are
    // appended directly, so ExecutableDir() has to end with a separator.
    static TVexaDebugLogger instance(ExecutableDir() + "debug.ini", ExecutableDir() + "logs/debug");
    return instance;
}
