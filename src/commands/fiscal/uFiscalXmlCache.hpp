#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/uplatform.hpp"

inline constexpr int CACHE_TTL_POSITIVO_S = 300;
inline constexpr int CACHE_TTL_NEGATIVO_S = 1800;
inline constexpr int CACHE_MAX_ENTRIES = 1000;
inline constexpr int CACHE_PURGE_TARGET = 800;

struct TFiscalXmlCacheEntry {
    std::string Xml;
    std::string OrigemStr;
    TSystemTime FetchedAt{};
    int32_t TTLSecs = 0;
    bool IsNegative = false;
};

// Complete XMLs found by the resolver, and documents it failed to find, shared by every worker thread. A
// document is named by its tenant database as well as its company and id: those numbers repeat across tenants.
class TFiscalXmlCache {
public:
    explicit TFiscalXmlCache(TClock clock = SystemNow) : FClock(std::move(clock)) {}

    bool TryGet(std::string_view banco, int empId, int docId, std::string& xml, std::string& origemStr) const;
    bool IsNegativeCached(std::string_view banco, int empId, int docId) const;
    void Put(std::string_view banco, int empId, int docId, std::string xml, std::string origemStr);
    void PutNegative(std::string_view banco, int empId, int docId);
    void Invalidate(std::string_view banco, int empId, int docId);
    int32_t Count() const;
    int32_t NegativeCount() const;

    static std::string MakeKey(std::string_view banco, int empId, int docId);

private:
    bool IsExpired(const TFiscalXmlCacheEntry& entry, TSystemTime now) const;
    void Store(std::string key, TFiscalXmlCacheEntry entry);
    void PurgeIfNeeded(TSystemTime now);

    const TClock FClock;
    mutable std::mutex FLock;  // guards FMap
    std::unordered_map<std::string, TFiscalXmlCacheEntry> FMap;
};

struct TResolverStatsData {
    int64_t TotalRequests = 0;
    int64_t HitsCache = 0;
    int64_t HitsBanco = 0;
    int64_t HitsVexaFiscal = 0;
    int64_t HitsDisco = 0;
    int64_t HitsDistrib = 0;
    int64_t HitsReconstruct = 0;
    int64_t Misses = 0;
    int64_t MsTotalBanco = 0;
    int64_t MsTotalExterno = 0;
    TSystemTime ServerStarted{};
};

// Counters of every outcome of the resolver; the fields are named by member pointer.
class TResolverStats {
public:
    using TField = int64_t TResolverStatsData::*;

    explicit TResolverStats(TClock clock = SystemNow);

    void Inc(TField field);
    void AddMs(TField field, int64_t ms);
    TResolverStatsData Snapshot() const;

private:
    mutable std::mutex FLock;  // guards FData
    TResolverStatsData FData;
};

// Process-wide, created at start-up and freed at exit; users tolerate their absence.
extern std::unique_ptr<TFiscalXmlCache> GFiscalXmlCache;
extern std::unique_ptr<TResolverStats> GResolverStats;
