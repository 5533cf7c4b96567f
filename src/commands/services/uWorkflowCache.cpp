#include "commands/services/uWorkflowCache.hpp"

#include <algorithm>
#include <utility>

TWorkflowModelCache::TWorkflowModelCache(TMonotonicClock clock) : FClock(std::move(clock)) {}

std::ptrdiff_t TWorkflowModelCache::FindIndex(const std::string& tenant, int codemp, int modeloId) const {
    for (size_t i = 0; i < FEntries.size(); ++i) {
        const TCacheEntry& e = FEntries[i];
        if (e.ModeloId == modeloId && e.CodEmp == codemp && e.Tenant == tenant) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void TWorkflowModelCache::PurgeExpired(TTimePoint now) {
    std::erase_if(FEntries, [now](const TCacheEntry& e) { return e.ExpiresAt < now; });
}

std::optional<ordered_json> TWorkflowModelCache::Get(const std::string& tenant, int codemp, int modeloId) {
    const TTimePoint now = FClock();
    const std::lock_guard lock(FLock);
    PurgeExpired(now);
    const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId);
    if (i < 0) return std::nullopt;
    return FEntries[static_cast<size_t>(i)].Payload;  // a copy
}

void TWorkflowModelCache::Put(const std::string& tenant, int codemp, int modeloId, const ordered_json& payload) {
    const TTimePoint now = FClock();
    TCacheEntry entry{tenant, codemp, modeloId, payload, now + std::chrono::minutes(CACHE_TTL_MINUTOS)};  // copied here
    const std::lock_guard lock(FLock);
    PurgeExpired(now);
    if (const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId); i >= 0) FEntries.erase(FEntries.begin() + i);
    while (FEntries.size() >= CACHE_MAX_ENTRIES) FEntries.erase(FEntries.begin());
    FEntries.push_back(std::move(entry));
}

void TWorkflowModelCache::Invalidate(const std::string& tenant, int codemp, int modeloId) {
    const std::lock_guard lock(FLock);
    if (const std::ptrdiff_t i = FindIndex(tenant, codemp, modeloId); i >= 0) FEntries.erase(FEntries.begin() + i);
}

void TWorkflowModelCache::InvalidateAll() {
    const std::lock_guard lock(FLock);
    FEntries.clear();
}

size_t TWorkflowModelCache::Count() const {
    const std::lock_guard lock(FLock);
    return FEntries.size();
}

TWorkflowModelCache& WorkflowCache() {
    static TWorkflowModelCache cache;  // C++ guarantees one initialisation under concurrent first calls
    return cache;
}
