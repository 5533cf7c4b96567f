/*
 * Brings a database to the expected schema version by running embedded SQL scripts in order.
 * Migrate does the whole run in one transaction: it takes an advisory lock, creates the version
 * table, applies each script above the stored version and records it. TRunTransaction ties that
 * transaction to a scope, so an exception on the way undoes scripts and version rows together. The
 * stored version is the highest recorded number, and it alone decides where the next run starts.
 */
#include "database/uSchemaMigrator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "database/uPgConnection.hpp"

namespace {
constexpr TSchemaMigration kMigrations[] = {
#include "database/uSchemaMigrationsSql.inc"
};
// ApplyMigration and Migrate find a script by its position, version 24 at index 23, so a missing
// or extra entry must stop the build.
static_assert(
    std::size(kMigrations) == EXPECTED_SCHEMA_VERSION, "one migration file per version up to the expected one"
);

constexpr std::string_view kSqlBootstrap = R"sql(
CREATE SCHEMA IF NOT EXISTS sistema;
CREATE TABLE IF NOT EXISTS sistema.schema_migrations (
    version             INTEGER PRIMARY KEY,
    name                VARCHAR(160) NOT NULL,
    applied_at          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    duration_ms         BIGINT NOT NULL DEFAULT 0,
    vexaserver_version  VARCHAR(30) NOT NULL DEFAULT ''
);
)sql";

constexpr std::string_view kSqlTabelaExiste = "SELECT to_regclass('sistema.schema_migrations') IS NOT NULL AS exists";
constexpr std::string_view kSqlVersao = "SELECT COALESCE(MAX(version), 0) AS version FROM sistema.schema_migrations";
constexpr std::string_view kSqlRegistrar = R"sql(
INSERT INTO sistema.schema_migrations (version, name, duration_ms, vexaserver_version)
VALUES ($1, $2, $3, $4)
ON CONFLICT (version) DO NOTHING
)sql";
// Checks and foreign keys of the tenant's schemas that a run added NOT VALID and could not validate.
constexpr std::string_view kSqlNaoValidadas = R"sql(
SELECT c.conrelid::regclass::text || '.' || c.conname
  FROM pg_constraint c
  JOIN pg_namespace n ON n.oid = c.connamespace
 WHERE NOT c.convalidated AND c.contype IN ('c', 'f') AND n.nspname NOT IN ('pg_catalog', 'information_schema')
 ORDER BY 1
)sql";
// Transaction-scoped and never waits: a second station is told at once that an update is under way.
constexpr std::string_view kSqlTravar =
    "SELECT pg_try_advisory_xact_lock(hashtext('tarlix-schema:' || current_database())) AS acquired";
// The migrations' IF NOT EXISTS clauses report every existing object; those notices are noise here.
constexpr std::string_view kSqlInicio = "BEGIN; SET LOCAL client_min_messages = warning";

// Rolls the run's transaction back unless it committed.
class TRunTransaction {
public:
    // SET LOCAL lasts until the transaction ends, so the connection gets its former message level
    // back afterwards.
    explicit TRunTransaction(TPgConnection& conn) : FConn(conn) { FConn.ExecScript(std::string(kSqlInicio)); }
    ~TRunTransaction() {
        if (!FDone && FConn.InTransaction()) FConn.Rollback();
    }
    TRunTransaction(const TRunTransaction&) = delete;
    TRunTransaction& operator=(const TRunTransaction&) = delete;
    void Commit() {
        // FDone is set only after COMMIT has returned; if it throws, the destructor still rolls
        // back an open transaction.
        FConn.ExecScript("COMMIT");
        FDone = true;
    }
    void Rollback() {
        FDone = true;
        FConn.Rollback();
    }

private:
    TPgConnection& FConn;
    bool FDone = false;
};
}  // namespace

std::span<const TSchemaMigration> SchemaMigrations() {
    return kMigrations;
}

void TSchemaMigrator::ExecSQL(const std::string& sql) {
    FConn.ExecScript(sql);
}

void TSchemaMigrator::Bootstrap() {
    ExecSQL(std::string(kSqlBootstrap));
}

// Returns 0 when the table does not exist or holds no row. The existence test comes first because
// selecting from a missing table is an error, and in PostgreSQL an error aborts the transaction
// under way.
int TSchemaMigrator::ReadVersion() {
    const TPgResultSet exists = FConn.Exec(std::string(kSqlTabelaExiste));
    if (exists.Rows() < 1 || exists.Value(0, 0) != "t") return 0;
    const TPgResultSet rs = FConn.Exec(std::string(kSqlVersao));
    if (rs.Rows() < 1 || rs.IsNull(0, 0)) return 0;
    return std::stoi(std::string(rs.Value(0, 0)));
}

// The values follow the order of $1 to $4. A version already recorded keeps its first row, with
// its original time and duration.
void TSchemaMigrator::RegisterMigration(int version, std::string_view name, std::uint64_t durationMs) {
    FConn.Exec(
        std::string(kSqlRegistrar),
        {{std::to_string(version), pgoid::kInt4},
         {std::string(name), pgoid::kVarchar},
         {std::to_string(durationMs), pgoid::kInt8},
         {std::string(kSchemaServerVersion), pgoid::kVarchar}}
    );
}

// Versions count from 1 and the array from 0, hence the range check and the "- 1". A script runs
// inside Migrate's transaction, so it must not commit or use statements PostgreSQL refuses there,
// such as VACUUM.
void TSchemaMigrator::ApplyMigration(int version) {
    if (version < 1 || version > static_cast<int>(std::size(kMigrations)))
        throw std::runtime_error(fmt::format("Migração de banco desconhecida: {}", version));
    ExecSQL(std::string(kMigrations[version - 1].Sql));
}

std::string TSchemaMigrator::DatabaseName() {
    const TPgResultSet rs = FConn.Exec("SELECT current_database()");
    return rs.Rows() > 0 ? std::string(rs.Value(0, 0)) : std::string();
}

int TSchemaMigrator::Status() {
    TRunTransaction tx(FConn);
    const int version = ReadVersion();
    tx.Commit();
    return version;
}

TSchemaRun TSchemaMigrator::Migrate() {
    TRunTransaction tx(FConn);
    // The lock comes before Bootstrap and ReadVersion, so two stations cannot both read the same
    // version and apply the same scripts. If it is taken, the default result goes back with Locked
    // false.
    const TPgResultSet lock = FConn.Exec(std::string(kSqlTravar));
    if (lock.Rows() < 1 || lock.Value(0, 0) != "t") {
        tx.Rollback();
        return {};
    }
    Bootstrap();
    // With version 22 stored this applies 23 and 24. A database at or above the expected version
    // skips the loop.
    for (int v = ReadVersion() + 1; v <= EXPECTED_SCHEMA_VERSION; ++v) {
        const auto started = std::chrono::steady_clock::now();
        ApplyMigration(v);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        RegisterMigration(v, kMigrations[v - 1].Name, static_cast<std::uint64_t>(elapsed.count()));
    }
    TSchemaRun run{true, ReadVersion(), {}};
    // Lists what is still unvalidated in the database now, including constraints left by earlier
    // runs.
    const TPgResultSet unvalidated = FConn.Exec(std::string(kSqlNaoValidadas));
    for (int i = 0; i < unvalidated.Rows(); ++i) run.Unvalidated.emplace_back(unvalidated.Value(i, 0));
    tx.Commit();  // also releases the advisory lock
    return run;
}
