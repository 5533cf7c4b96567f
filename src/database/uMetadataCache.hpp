#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class TPgConnection;

struct TColumnMeta {
    std::string ColName;   // lower-cased
    std::string DataType;  // normalised: integer, numeric, boolean, date, timestamp, varchar, text, other
    bool IsNullable = true;
    int MaxLength = 0;
    int NumericPrecision = 0;
    int NumericScale = 0;
    std::string DefaultValue;
    bool IsPrimaryKey = false;
    int OrdinalPosition = 0;
};

struct TTableMeta {
    std::string SchemaName;
    std::string TableName;
    std::map<std::string, TColumnMeta> Columns;  // by lower-cased name
};

class TMetadataCache;
using TMetadataLoadedEvent = std::function<void(TMetadataCache&)>;

// Tables and columns of the tenant schema, read once per process from the first statement's database.
class TMetadataCache {
public:
    static std::string NormalizeType(std::string_view pgType);

    // Loads once; a failed load is logged and tried again by the next statement.
    void EnsureLoaded(TPgConnection& conn);
    // Null while not loaded; names compare case-insensitively.
    const TTableMeta* GetTable(std::string_view schema, std::string_view table) const;
    const TColumnMeta* GetColumn(std::string_view schema, std::string_view table, std::string_view column) const;

    bool Loaded() const { return FLoaded.load(std::memory_order_acquire); }
    int TableCount() const { return FTableCount; }
    int ColumnCount() const { return FColumnCount; }
    // Runs on the loading thread with the load lock held.
    void SetOnLoaded(TMetadataLoadedEvent event) { FOnLoaded = std::move(event); }

private:
    void InternalLoad(TPgConnection& conn);
    void LoadPrimaryKeys(TPgConnection& conn);

    std::mutex FLock;  // serialises loading; the tables are written only before FLoaded is published
    std::map<std::string, TTableMeta> FTables;  // key: lower schema + "." + lower table
    std::atomic<bool> FLoaded{false};
    int FTableCount = 0;
    int FColumnCount = 0;
    TMetadataLoadedEvent FOnLoaded;
};

// The process-wide cache; the host creates it at start-up (null until then).
inline std::unique_ptr<TMetadataCache> GMetadata;
