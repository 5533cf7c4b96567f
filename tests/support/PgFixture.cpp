/*
 * Gives each test its own roles and databases on the cluster and drops them afterwards. Creation
 * goes through cached superuser connections, one per database, and each name is recorded once its
 * CREATE succeeded. TearDown works from those records, so a role or database made by other means
 * is not dropped here.
 */
#include "support/PgFixture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

namespace {
std::string EnvOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset: an empty PGPORT still gives 5432.
    return (v && *v) ? std::string(v) : std::string(def);
}
}  // namespace

TPgConnectParams TTenantDb::Params() const {
    TPgConnectParams p;
    p.Host = Host;
    p.Port = Port;
    p.Database = Database;
    p.User = Role;
    p.Password = Password;
    return p;
}

TPgConnectParams TPgFixture::SuperuserParams(const std::string& database) {
    TPgConnectParams p;
    p.Host = EnvOr("PGHOST", "localhost");
    p.Port = std::atoi(EnvOr("PGPORT", "5432").c_str());
    p.User = EnvOr("PGUSER", "postgres");
    p.Password = EnvOr("PGPASSWORD", "");
    p.Database = database;
    return p;
}

std::string TPgFixture::UniqueName(std::string_view prefix) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    // For example, prefix "r_t" in process 4711 with salt 123 gives r_t_4711_123_1, then
    // r_t_4711_123_2. The salt separates runs that happen to get the same process id.
    return fmt::format("{}_{}_{}_{}", prefix, static_cast<long>(getpid()), salt, ++counter);
}

std::string TPgFixture::QuoteIdent(const std::string& ident) {
    std::string out = "\"";
    for (const char c : ident) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and stays one identifier.
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::string TPgFixture::RandomPassword() {
    std::random_device rd;
    return fmt::format("pw{:08x}{:08x}", rd(), rd());
}

TPgConnection& TPgFixture::Superuser(const std::string& database) {
    // A connection that has dropped is not reused: its entry is erased and a new one opened. The
    // returned reference survives growth of FSuper, because the vector holds only pointers to the
    // connections.
    for (TSuperConn& c : FSuper)
        if (c.Database == database && c.Conn->IsConnected()) return *c.Conn;
    std::erase_if(FSuper, [&](const TSuperConn& c) { return c.Database == database; });
    FSuper.push_back({database, TPgConnection::Connect(SuperuserParams(database))});
    return *FSuper.back().Conn;
}

TPgResultSet TPgFixture::ExecAsSuperuser(
    const std::string& sql, const std::vector<TPgParam>& params, const std::string& database
) {
    return Superuser(database).Exec(sql, params);
}

TTestRole TPgFixture::CreateRole(std::string_view name, const std::string& password) {
    TTestRole role{UniqueName(std::string("r_") + std::string(name)), password.empty() ? RandomPassword() : password};
    // The password is placed between single quotes in the SQL, where a quote would end the literal
    // early; this throws before any role exists.
    if (role.Password.find('\'') != std::string::npos) throw std::invalid_argument("test password with a quote");
    // CREATE ROLE takes no bound values; the name and password are generated here, never from input.
    Superuser("postgres")
        .ExecScript(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", QuoteIdent(role.Name), role.Password));
    FRoles.push_back(role.Name);
    return role;
}

TTenantDb TPgFixture::CreateTenant(std::string_view name, const std::string& templateDb) {
    const TTestRole role = CreateRole(name);
    TTenantDb t;
    const TPgConnectParams su = SuperuserParams();
    t.Host = su.Host;
    t.Port = su.Port;
    t.Role = role.Name;
    t.Password = role.Password;
    t.Database = UniqueName(std::string("d_") + std::string(name));
    // FILE_COPY: see TTestTenant.
    std::string sql =
        fmt::format("CREATE DATABASE {} OWNER {} STRATEGY FILE_COPY", QuoteIdent(t.Database), QuoteIdent(t.Role));
    // PostgreSQL refuses to copy a template that other sessions are connected to, so close those
    // first.
    if (!templateDb.empty()) sql += " TEMPLATE " + QuoteIdent(templateDb);
    Superuser("postgres").ExecScript(sql);
    FDatabases.push_back(t.Database);
    return t;
}

int TPgFixture::TerminateBackends(const std::string& role) {
    const TPgResultSet rs = ExecAsSuperuser(
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE usename = $1",
        {{role}}
    );
    return std::atoi(std::string(rs.Value(0, 0)).c_str());
}

void TPgFixture::TearDown() {
    if (FDatabases.empty() && FRoles.empty()) {  // nothing made here: no superuser connection to open
        FSuper.clear();
        return;
    }
    try {
        // Connections to the test's databases close before the drops; the one to "postgres" stays,
        // since a database cannot be dropped from a session inside it.
        FSuper.erase(
            std::remove_if(FSuper.begin(), FSuper.end(), [](const TSuperConn& c) { return c.Database != "postgres"; }),
            FSuper.end()
        );
        TPgConnection& su = Superuser("postgres");
        // Databases go before roles, because PostgreSQL will not drop a role that still owns one.
        for (auto it = FDatabases.rbegin(); it != FDatabases.rend(); ++it)
            su.ExecScript("DROP DATABASE IF EXISTS " + QuoteIdent(*it) + " WITH (FORCE)");
        for (auto it = FRoles.rbegin(); it != FRoles.rend(); ++it)
            su.ExecScript("DROP ROLE IF EXISTS " + QuoteIdent(*it));
    } catch (const std::exception& e) {
        // A failed drop marks the test as failed instead of throwing out of TearDown, and the
        // records are cleared either way.
        ADD_FAILURE() << "database clean-up failed: " << e.what();
    }
    FDatabases.clear();
    FRoles.clear();
    FSuper.clear();
}
