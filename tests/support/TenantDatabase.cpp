#include "support/TenantDatabase.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

#include "database/uSchemaMigrator.hpp"
#include "support/BuildPaths.hpp"
#include "support/TestReads.hpp"

namespace {
namespace fs = std::filesystem;

constexpr const char* kTemplateOwner = "vexa_tpl_owner";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

TPgConnectParams BaseParams(const std::string& database) {
    TPgConnectParams p;
    p.Host = Env("PGHOST");
    if (const std::string port = Env("PGPORT"); !port.empty()) p.Port = std::stoi(port);
    p.Database = database;
    return p;
}

std::vector<fs::path> SqlFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".sql") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

fs::path BaseDir() {
    return fs::path(kSourceDir) / "db" / "base";
}

// The template's name follows the content of the base schema and the migrations, so a changed file
// never reuses a stale template.
std::string ContentHash() {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](std::string_view s) {
        for (const unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    for (const fs::path& f : SqlFiles(BaseDir())) mix(ReadAll(f));
    for (const TSchemaMigration& m : SchemaMigrations()) mix(m.Sql);
    return fmt::format("{:016x}", h);
}

bool DatabaseExists(TPgConnection& admin, const std::string& name) {
    return admin.Exec("SELECT 1 FROM pg_database WHERE datname = $1", {{name, pgoid::kText}}).Rows() > 0;
}

// Identifiers here are names this file made itself (letters, digits, underscores).
std::string Quote(const std::string& ident) {
    return "\"" + ident + "\"";
}

void BuildTemplate(const std::string& name, TTenantKind kind) {
    const std::string building = name + "_wip";
    {
        auto admin = ConnectAsSuperuser();
        if (DatabaseExists(*admin, building))
            admin->ExecScript(fmt::format("DROP DATABASE {} WITH (FORCE)", Quote(building)));
        admin->ExecScript(fmt::format("CREATE DATABASE {}", Quote(building)));
        admin->ExecScript(fmt::format("GRANT CREATE ON DATABASE {} TO {}", Quote(building), kTemplateOwner));
    }
    {
        auto conn = ConnectAsSuperuser(building);
        conn->ExecScript(fmt::format("GRANT CREATE ON SCHEMA public TO {}", kTemplateOwner));
        conn->ExecScript(fmt::format("SET ROLE {}; SET client_min_messages = warning", kTemplateOwner));
        for (const fs::path& f : SqlFiles(BaseDir())) conn->ExecScript(ReadAll(f));
        if (kind == TTenantKind::tkMigrated) {
            const TSchemaRun run = TSchemaMigrator(*conn).Migrate();
            if (!run.Locked || run.Version != EXPECTED_SCHEMA_VERSION)
                throw std::runtime_error("template migration did not reach the expected version");
        }
    }
    auto admin = ConnectAsSuperuser();
    admin->ExecScript(fmt::format("ALTER DATABASE {} RENAME TO {}", Quote(building), Quote(name)));
}

std::string UniqueName() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return fmt::format("vt_{}_{}_{:06x}", getpid(), counter++, rd() & 0xffffff);
}
}  // namespace

std::unique_ptr<TPgConnection> ConnectAsSuperuser(const std::string& database) {
    TPgConnectParams p = BaseParams(database);
    p.User = Env("PGUSER");
    p.Password = Env("PGPASSWORD");
    return TPgConnection::Connect(p);
}

namespace {
// Looks the template up (building it when missing) on a connection the caller holds.
std::string TenantTemplateOn(TPgConnection& admin, TTenantKind kind) {
    const std::string name = fmt::format("vexa_tpl_{}_{}", kind == TTenantKind::tkBase ? "base" : "mig", ContentHash());
    // Session lock on a cluster-wide key: one process builds, the others wait and then find it built.
    admin.Exec("SELECT pg_advisory_lock(hashtext('vexa-test-template'))");
    try {
        if (!DatabaseExists(admin, name)) {
            admin.ExecScript(fmt::format(
                "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{0}') THEN "
                "CREATE ROLE {0} NOLOGIN; END IF; END$$",
                kTemplateOwner
            ));
            BuildTemplate(name, kind);
        }
    } catch (...) {
        admin.Exec("SELECT pg_advisory_unlock(hashtext('vexa-test-template'))");
        throw;
    }
    admin.Exec("SELECT pg_advisory_unlock(hashtext('vexa-test-template'))");
    return name;
}
}  // namespace

std::string TenantTemplate(TTenantKind kind) {
    return TenantTemplateOn(*ConnectAsSuperuser(), kind);
}

// One superuser connection serves the template look-up, the creation and the drop: a backend costs the cluster
// more CPU than the statements it runs here, and every test makes a tenant.
TTestTenant::TTestTenant(TTenantKind kind)
    : FName(UniqueName()), FPassword("pw_" + UniqueName()), FAdmin(ConnectAsSuperuser()) {
    const std::string tpl = TenantTemplateOn(*FAdmin, kind);
    FAdmin->ExecScript(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", Quote(FName), FPassword));
    // FILE_COPY copies the template's files at once; the default (WAL_LOG) writes every page of it through the
    // log, five times the cost per test in a cluster without fsync.
    FAdmin->ExecScript(fmt::format(
        "CREATE DATABASE {} TEMPLATE {} OWNER {} STRATEGY FILE_COPY", Quote(FName), Quote(tpl), Quote(FName)
    ));
    // The copied objects still belong to the template's owner: hand them to this tenant's role.
    auto conn = ConnectAsSuperuser(FName);
    conn->ExecScript(fmt::format(
        // Not DROP OWNED: it would also revoke the template owner's rights on a template being built meanwhile.
        "REASSIGN OWNED BY {0} TO {1}; REVOKE ALL ON SCHEMA public FROM {0}",
        kTemplateOwner,
        Quote(FName)
    ));
}

TTestTenant::~TTestTenant() {
    const auto drop = [this](TPgConnection& admin) {
        admin.ExecScript(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Quote(FName)));
        admin.ExecScript(fmt::format("DROP ROLE IF EXISTS {}", Quote(FName)));
    };
    try {
        drop(*FAdmin);
        return;
    } catch (...) {
        // A test that restarted the cluster or cut its connections broke this one: a fresh one drops.
    }
    try {
        drop(*ConnectAsSuperuser());
    } catch (...) {
        // A leftover database of a throwaway cluster is harmless; a throwing destructor is not.
    }
}

std::unique_ptr<TPgConnection> TTestTenant::Connect() const {
    TPgConnectParams p = BaseParams(FName);
    p.User = FName;
    p.Password = FPassword;
    return TPgConnection::Connect(p);
}
