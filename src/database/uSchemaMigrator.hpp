#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TPgConnection;

// The version this server brings a tenant database to.
inline constexpr int EXPECTED_SCHEMA_VERSION = 24;
// Written to sistema.schema_migrations.vexaserver_version.
inline constexpr std::string_view kSchemaServerVersion = "2.6.0";

struct TSchemaMigration {
    int Version;
    std::string_view Name;
    std::string_view Sql;
};

// The numbered migrations, in version order (embedded from db/migrations at build time).
std::span<const TSchemaMigration> SchemaMigrations();

struct TSchemaRun {
    bool Locked = false;  // false: another station holds the database's migration lock; nothing ran
    int Version = 0;      // version after the run (when Locked)
    // "table.constraint" of each check or foreign key left unvalidated after the run: stored rows break it, so it
    // holds for new writes only.
    std::vector<std::string> Unvalidated;
};

// Runs the schema migrations of one tenant database on one connection that the caller holds for the run.
// All pending migrations and their version rows commit together or not at all.
class TSchemaMigrator {
public:
    explicit TSchemaMigrator(TPgConnection& conn) : FConn(conn) {}

    void ExecSQL(const std::string& sql);
    void Bootstrap();
    int ReadVersion();
    void RegisterMigration(int version, std::string_view name, std::uint64_t durationMs);
    void ApplyMigration(int version);
    std::string DatabaseName();

    // Reads the version in a transaction of its own; takes no lock.
    int Status();
    // Lock, bootstrap, apply every pending migration, register each, commit. Rolls back and rethrows on failure.
    TSchemaRun Migrate();

private:
    TPgConnection& FConn;
};
