/*
 * Reads the columns and primary keys of the connected database from information_schema into an
 * in-memory map, then answers lookups from that map without further queries. EnsureLoaded must
 * succeed before a lookup finds anything. It runs the column query, then the key query that marks
 * columns already stored, and only then publishes the loaded flag. Lookups take no lock: they test
 * that flag first, and the map is not rebuilt once it is set. Loading and lookups build their keys
 * with the same lower-casing, so a change to one must be made to both.
 */
#include "database/uMetadataCache.hpp"

#include <charconv>

#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uPgConnection.hpp"

namespace {
// InternalLoad reads the select list by position, 0 to 9, so a column added or moved here changes
// the indexes there. COALESCE turns a missing length, precision or scale into 0 and a missing
// default into an empty text.
constexpr const char* kSqlColumns =
    "SELECT c.table_schema, c.table_name, c.column_name, c.udt_name,       c.is_nullable,       "
    "COALESCE(c.character_maximum_length, 0)  AS max_length,       COALESCE(c.numeric_precision, 0)          AS "
    "num_prec,       COALESCE(c.numeric_scale, 0)              AS num_scale,       COALESCE(c.column_default, '')  "
    "         AS col_default,       c.ordinal_position  FROM information_schema.columns c WHERE c.table_schema NOT "
    "IN ('pg_catalog','pg_toast','information_schema') ORDER BY c.table_schema, c.table_name, c.ordinal_position";

// A composite key comes as one row per column, so each of its columns gets marked.
constexpr const char* kSqlPrimaryKeys =
    "SELECT kcu.table_schema, kcu.table_name, kcu.column_name  FROM information_schema.table_constraints tc  JOIN "
    "information_schema.key_column_usage kcu    ON tc.constraint_name = kcu.constraint_name   AND tc.table_schema    "
    "= kcu.table_schema WHERE tc.constraint_type = 'PRIMARY KEY'   AND tc.table_schema NOT IN "
    "('pg_catalog','pg_toast','information_schema')";

// Empty or non-numeric text gives 0, since from_chars then leaves v untouched; "255" gives 255.
int ToInt(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// "Public" and "Orders" give "public.orders".
std::string TableKey(std::string_view schema, std::string_view table) {
    return ToLowerAscii(schema) + "." + ToLowerAscii(table);
}
}  // namespace

// Compares the whole name after trimming and lower-casing: " INT4 " gives "integer", while
// "varchar(20)" matches nothing and gives "other".
std::string TMetadataCache::NormalizeType(std::string_view pgType) {
    const std::string t = ToLowerAscii(TrimCopy(pgType));
    if (t == "integer" || t == "int4" || t == "int8" || t == "int2" || t == "bigint" || t == "smallint" ||
        t == "serial" || t == "bigserial" || t == "smallserial")
        return "integer";
    if (t == "numeric" || t == "decimal" || t == "float4" || t == "float8" || t == "real" || t == "double precision" ||
        t == "money")
        return "numeric";
    if (t == "boolean" || t == "bool") return "boolean";
    if (t == "date") return "date";
    if (t == "timestamp" || t == "timestamptz" || t == "timestamp without time zone" || t == "timestamp with time zone")
        return "timestamp";
    if (t == "character varying" || t == "varchar" || t == "char" || t == "character" || t == "bpchar")
        return "varchar";
    if (t == "text") return "text";
    return "other";
}

void TMetadataCache::EnsureLoaded(TPgConnection& conn) {
    if (Loaded()) return;
    const std::lock_guard lock(FLock);
    // Tested again under the lock, as another thread may have finished loading while this one
    // waited.
    if (!Loaded()) InternalLoad(conn);
}

void TMetadataCache::InternalLoad(TPgConnection& conn) {
    Logger().Info("[MetadataCache] Carregando metadata do banco...");
    // An earlier attempt may have failed halfway, so its partial tables and counts are dropped
    // first.
    FTables.clear();
    FTableCount = 0;
    FColumnCount = 0;
    try {
        const TPgResultSet rs = conn.Exec(kSqlColumns);
        for (int r = 0; r < rs.Rows(); ++r) {
            const std::string key = TableKey(rs.Value(r, 0), rs.Value(r, 1));
            auto [it, added] = FTables.try_emplace(key);
            if (added) {
                it->second.SchemaName = rs.Value(r, 0);
                it->second.TableName = rs.Value(r, 1);
                ++FTableCount;
            }
            TColumnMeta col;
            col.ColName = ToLowerAscii(rs.Value(r, 2));
            col.DataType = NormalizeType(rs.Value(r, 3));
            col.IsNullable = rs.Value(r, 4) == "YES";
            col.MaxLength = ToInt(rs.Value(r, 5));
            col.NumericPrecision = ToInt(rs.Value(r, 6));
            col.NumericScale = ToInt(rs.Value(r, 7));
            col.DefaultValue = rs.Value(r, 8);
            col.OrdinalPosition = ToInt(rs.Value(r, 9));
            // std::move is only a cast here, so ColName is still intact when it is copied as the
            // key.
            it->second.Columns[col.ColName] = std::move(col);
            ++FColumnCount;
        }
        LoadPrimaryKeys(conn);
        // Published before the callback, so the callback can already use the lookups, and an
        // EnsureLoaded call made from it returns before reaching the held lock.
        FLoaded.store(true, std::memory_order_release);
        Logger().Infof("[MetadataCache] OK — {} tabelas, {} colunas", FTableCount, FColumnCount);
        if (FOnLoaded) FOnLoaded(*this);
    } catch (const std::exception& e) {
        Logger().Error(std::string("[MetadataCache] Erro ao carregar metadata: ") + e.what());
    }
}

// Catches its own failure, so the columns are still published, just without key marks.
void TMetadataCache::LoadPrimaryKeys(TPgConnection& conn) {
    try {
        const TPgResultSet rs = conn.Exec(kSqlPrimaryKeys);
        for (int r = 0; r < rs.Rows(); ++r) {
            const auto t = FTables.find(TableKey(rs.Value(r, 0), rs.Value(r, 1)));
            if (t == FTables.end()) continue;
            const auto c = t->second.Columns.find(ToLowerAscii(rs.Value(r, 2)));
            if (c != t->second.Columns.end()) c->second.IsPrimaryKey = true;
        }
    } catch (const std::exception& e) {
        Logger().Warning(std::string("[MetadataCache] Aviso ao carregar PKs: ") + e.what());
    }
}

// The pointer stays valid as long as the cache does, because a loaded map is not cleared again.
const TTableMeta* TMetadataCache::GetTable(std::string_view schema, std::string_view table) const {
    if (!Loaded()) return nullptr;
    const auto it = FTables.find(TableKey(schema, table));
    return it == FTables.end() ? nullptr : &it->second;
}

const TColumnMeta* TMetadataCache::GetColumn(std::string_view schema, std::string_view table, std::string_view column)
    const {
    const TTableMeta* t = GetTable(schema, table);
    if (!t) return nullptr;
    const auto it = t->Columns.find(ToLowerAscii(column));
    return it == t->Columns.end() ? nullptr : &it->second;
}
