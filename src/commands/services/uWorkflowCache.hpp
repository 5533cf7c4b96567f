#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uservertypes.hpp"

// Structures of workflow templates kept for the whole process, shared by the request threads, keyed by tenant
// database, company and template id (a template is read as the company sees it, so one company's entry is never
// served to another): each entry lives 30 minutes from its put, at most 100 are kept (the oldest put goes
// first), and a structure of more than 1 MiB is not kept. Payloads are copied in and out, so nothing shared ever leaves
// the lock.
class TWorkflowModelCache {
public:
    using TTimePoint = std::chrono::steady_clock::time_point;
    using TMonotonicClock = std::function<TTimePoint()>;

    static constexpr int CACHE_TTL_MINUTOS = 30;
    static constexpr size_t CACHE_MAX_ENTRIES = 100;
    static constexpr size_t CACHE_MAX_ENTRY_BYTES = size_t{1} << 20;

    explicit TWorkflowModelCache(TMonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

    // A copy of the cached structure, or nullopt when it was never put, was removed or has expired.
    std::optional<ordered_json> Get(const std::string& tenant, int codemp, int modeloId);
    // Stores a copy, replacing the template's entry (the new one goes to the end of the eviction order). With
    // `geracao` (Geracao() read before the structure was loaded) nothing is stored when a tenant's templates changed
    // since: a load that read rows before a write committed never outlives that write's invalidation.
    void Put(
        const std::string& tenant,
        int codemp,
        int modeloId,
        const ordered_json& payload,
        std::optional<uint64_t> geracao = std::nullopt
    );
    void Invalidate(const std::string& tenant, int codemp, int modeloId);
    // After any write of a tenant's templates (stages, fields, options, rules, transitions, the template itself):
    // every entry of the tenant, for every company, goes.
    void InvalidateTenant(const std::string& tenant);
    void InvalidateAll();
    uint64_t Geracao() const;
    size_t Count() const;

private:
    struct TCacheEntry {
        std::string Tenant;
        int CodEmp = 0;
        int ModeloId = 0;
        ordered_json Payload;
        TTimePoint ExpiresAt;
    };
    // Called with FLock held.
    std::ptrdiff_t FindIndex(const std::string& tenant, int codemp, int modeloId) const;
    void PurgeExpired(TTimePoint now);

    const TMonotonicClock FClock;
    mutable std::mutex FLock;           // guards FEntries and FGeracao
    std::vector<TCacheEntry> FEntries;  // oldest put first
    uint64_t FGeracao = 0;              // counts tenant invalidations
};

// Whether an action writes what a template's structure is made of: its run is followed by InvalidateTenant.
bool AlteraEstruturaDeModelo(std::string_view action);

// The process-wide cache, created on first use (safe when several threads come at once).
TWorkflowModelCache& WorkflowCache();
