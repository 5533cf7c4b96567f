/*
 * Remembers for a limited time what the resolver found or failed to find, and counts its outcomes.
 * A positive and a negative answer for a document share one key, so storing either replaces the
 * other. Lookups only ignore expired entries; removal happens in Invalidate or in the purge that
 * Store runs before inserting. Map and counters each have their own mutex.
 */
#include "commands/fiscal/uFiscalXmlCache.hpp"

#include <fmt/format.h>

#include <chrono>

std::unique_ptr<TFiscalXmlCache> GFiscalXmlCache = std::make_unique<TFiscalXmlCache>();
std::unique_ptr<TResolverStats> GResolverStats = std::make_unique<TResolverStats>();

// Neither number can contain a separator, so the key stays unambiguous whatever the tenant's name
// holds: "loja", 3, 17 gives "loja|3_17".
std::string TFiscalXmlCache::MakeKey(std::string_view banco, int empId, int docId) {
    return fmt::format("{}|{}_{}", banco, empId, docId);
}

// The cast drops the fraction: with a TTL of 300, an age of 300.9 s counts as 300 and is valid,
// and 301 s is expired.
bool TFiscalXmlCache::IsExpired(const TFiscalXmlCacheEntry& entry, TSystemTime now) const {
    // Whole seconds: still valid at exactly TTLSecs.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.FetchedAt).count();
    return age > entry.TTLSecs;
}

// A negative entry reads as a miss here, so callers tell the two apart with IsNegativeCached. On
// false the output strings are left untouched.
bool TFiscalXmlCache::TryGet(std::string_view banco, int empId, int docId, std::string& xml, std::string& origemStr)
    const {
    const std::string key = MakeKey(banco, empId, docId);
    const TSystemTime now = FClock();
    const std::lock_guard lock(FLock);
    const auto it = FMap.find(key);
    if (it == FMap.end() || it->second.IsNegative || IsExpired(it->second, now)) return false;
    // Copied while the lock is held, since another thread may replace or erase the entry once it
    // is released.
    xml = it->second.Xml;
    origemStr = it->second.OrigemStr;
    return true;
}

bool TFiscalXmlCache::IsNegativeCached(std::string_view banco, int empId, int docId) const {
    const std::string key = MakeKey(banco, empId, docId);
    const TSystemTime now = FClock();
    const std::lock_guard lock(FLock);
    const auto it = FMap.find(key);
    return it != FMap.end() && it->second.IsNegative && !IsExpired(it->second, now);
}

void TFiscalXmlCache::Put(std::string_view banco, int empId, int docId, std::string xml, std::string origemStr) {
    Store(
        MakeKey(banco, empId, docId),
        TFiscalXmlCacheEntry{std::move(xml), std::move(origemStr), FClock(), CACHE_TTL_POSITIVO_S, false}
    );
}

void TFiscalXmlCache::PutNegative(std::string_view banco, int empId, int docId) {
    Store(MakeKey(banco, empId, docId), TFiscalXmlCacheEntry{{}, {}, FClock(), CACHE_TTL_NEGATIVO_S, true});
}

void TFiscalXmlCache::Store(std::string key, TFiscalXmlCacheEntry entry) {
    const TSystemTime now = entry.FetchedAt;
    const std::lock_guard lock(FLock);
    PurgeIfNeeded(now);
    FMap.insert_or_assign(std::move(key), std::move(entry));
}

void TFiscalXmlCache::Invalidate(std::string_view banco, int empId, int docId) {
    const std::string key = MakeKey(banco, empId, docId);
    const std::lock_guard lock(FLock);
    FMap.erase(key);
}

int32_t TFiscalXmlCache::Count() const {
    const std::lock_guard lock(FLock);
    return static_cast<int32_t>(FMap.size());
}

int32_t TFiscalXmlCache::NegativeCount() const {
    const std::lock_guard lock(FLock);
    int32_t n = 0;
    for (const auto& [key, entry] : FMap)
        if (entry.IsNegative) ++n;
    return n;
}

// Runs under the lock Store already holds; FLock is not recursive, so it must not be taken again
// here. With 1000 entries, 150 of them expired and 20 of the rest negative, 850 then 830 remain,
// and the last loop erases 30 more.
void TFiscalXmlCache::PurgeIfNeeded(TSystemTime now) {
    if (FMap.size() < static_cast<size_t>(CACHE_MAX_ENTRIES)) return;
    const auto removeWhere = [&](auto&& pred) {
        for (auto it = FMap.begin(); it != FMap.end();) it = pred(it->second) ? FMap.erase(it) : std::next(it);
    };
    removeWhere([&](const TFiscalXmlCacheEntry& e) { return IsExpired(e, now); });
    if (FMap.size() > static_cast<size_t>(CACHE_PURGE_TARGET))
        removeWhere([](const TFiscalXmlCacheEntry& e) { return e.IsNegative; });
    // Then in the map's own order, not by age.
    for (auto it = FMap.begin(); FMap.size() > static_cast<size_t>(CACHE_PURGE_TARGET);) it = FMap.erase(it);
}

TResolverStats::TResolverStats(TClock clock) {
    FData.ServerStarted = clock();
}

void TResolverStats::Inc(TField field) {
    const std::lock_guard lock(FLock);
    ++(FData.*field);
}

void TResolverStats::AddMs(TField field, int64_t ms) {
    const std::lock_guard lock(FLock);
    FData.*field += ms;
}

// One copy under the lock, so the counters agree with each other.
TResolverStatsData TResolverStats::Snapshot() const {
    const std::lock_guard lock(FLock);
    return FData;
}
