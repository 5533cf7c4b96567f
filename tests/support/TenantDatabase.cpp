#include "support/TenantDatabase.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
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

namespace {
// The lowest free slot: an exclusive lock on its file, held until the tenant is dropped (the kernel lets it go if
// the process dies). The slot names the tenant's role, so no two live tenants share a role.
int LeaseSlot(int& lockFd) {
    const fs::path dir = fs::path(kTestTmpDir) / "tenant-slots";
    fs::create_directories(dir);
    for (int slot = 0;; ++slot) {
        const std::string path = (dir / fmt::format("{}.lock", slot)).string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lockFd = fd;
            return slot;
        }
        ::close(fd);
    }
}

// The slot's own copy of the template, whose objects its role already owns: REASSIGN OWNED of the ~1,000 copied
// objects happens once per slot and run instead of once per test.
void BuildSlotTemplate(TPgConnection& admin, TTenantKind kind, const std::string& role, const std::string& name) {
    const std::string tpl = TenantTemplateOn(admin, kind);
    const std::string building = name + "_wip";
    admin.ExecScript(fmt::format(
        "DO $$BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{0}') THEN "
        "CREATE ROLE {0} NOLOGIN; END IF; END$$",
        role
    ));
    admin.ExecScript(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Quote(building)));
    admin.ExecScript(fmt::format(
        "CREATE DATABASE {} TEMPLATE {} OWNER {} STRATEGY FILE_COPY", Quote(building), Quote(tpl), Quote(role)
    ));
    ConnectAsSuperuser(building)->ExecScript(fmt::format(
        // Not DROP OWNED: it would also revoke the template owner's rights on a template being built meanwhile.
        "REASSIGN OWNED BY {0} TO {1}; REVOKE ALL ON SCHEMA public FROM {0}",
        kTemplateOwner,
        Quote(role)
    ));
    admin.ExecScript(fmt::format("ALTER DATABASE {} RENAME TO {}", Quote(building), Quote(name)));
}
}  // namespace

// One superuser connection serves the template look-up, the creation and the drop: a backend costs the cluster
// more CPU than the statements it runs here, and every test makes a tenant.
TTestTenant::TTestTenant(TTenantKind kind) : FPassword("pw_" + UniqueName()), FAdmin(ConnectAsSuperuser()) {
    FName = fmt::format("vt_slot_{}", LeaseSlot(FLockFd));
    const std::string tpl = fmt::format("{}_{}", FName, kind == TTenantKind::tkBase ? "base" : "mig");
    const std::string tplName = fmt::format("vexa_tpl_{}_{}", tpl, ContentHash());
    const TPgResultSet found = FAdmin->Exec(
        "SELECT count(*) FILTER (WHERE datname = $1), count(*) FILTER (WHERE datname = $2) FROM pg_database",
        {{tplName, pgoid::kText}, {FName, pgoid::kText}}
    );
    if (found.Value(0, 0) == "0") BuildSlotTemplate(*FAdmin, kind, FName, tplName);
    // Left by a test process that died before its clean-up.
    if (found.Value(0, 1) != "0") FAdmin->ExecScript(fmt::format("DROP DATABASE {} WITH (FORCE)", Quote(FName)));
    // The role outlives its tenants: whatever an earlier test changed on it is set back.
    FAdmin->ExecScript(fmt::format(
        "ALTER ROLE {} WITH LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS INHERIT "
        "CONNECTION LIMIT -1 VALID UNTIL 'infinity' PASSWORD '{}'",
        Quote(FName),
        FPassword
    ));
    // FILE_COPY copies the template's files at once; the default (WAL_LOG) writes every page of it through the
    // log, five times the cost per test in a cluster without fsync.
    FAdmin->ExecScript(fmt::format(
        "CREATE DATABASE {} TEMPLATE {} OWNER {} STRATEGY FILE_COPY", Quote(FName), Quote(tplName), Quote(FName)
    ));
}

TTestTenant::~TTestTenant() {
    const auto drop = [this](TPgConnection& admin) {
        admin.ExecScript(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Quote(FName)));
    };
    try {
        drop(*FAdmin);
    } catch (...) {
        // A test that restarted the cluster or cut its connections broke this one: a fresh one drops.
        try {
            drop(*ConnectAsSuperuser());
        } catch (...) {
            // The next holder of the slot drops what is left; a throwing destructor is worse.
        }
    }
    // Only now may another tenant take the slot's role.
    ::close(FLockFd);
}

std::unique_ptr<TPgConnection> TTestTenant::Connect() const {
    TPgConnectParams p = BaseParams(FName);
    p.User = FName;
    p.Password = FPassword;
    return TPgConnection::Connect(p);
}
