#include "commands/services/uWorkflowCache.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

namespace {
// Whether `value` holds more than `limit` bytes of texts and names (a few bytes a value more), walked without
// recursion and stopping once past it.
bool LargerThan(const ordered_json& value, size_t limit) {
    size_t bytes = 0;
    std::vector<const ordered_json*> pending{&value};
    while (!pending.empty() && bytes <= limit) {
        const ordered_json* v = pending.back();
        pending.pop_back();
        bytes += 8;
        if (v->is_string()) {
            bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [name, member] : v->items()) {
                bytes += name.size();
                pending.push_back(&member);
            }
        } else if (v->is_array()) {
            for (const ordered_json& item : *v) pending.push_back(&item);
        }
    }
    return bytes > limit;
}
}  // namespace

void TWorkflowModelCache::Put(const std::string& tenant, int codemp, int modeloId, const ordered_json& payload) {
    const TTimePoint now = FClock();
    // A very large structure is read afresh each time, within its request's bounds, instead of being kept (and
    // copied out to every request) for the whole process.
    if (LargerThan(payload, CACHE_MAX_ENTRY_BYTES)) {
        Invalidate(tenant, codemp, modeloId);
        return;
    }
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
