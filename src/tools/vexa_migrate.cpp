// Brings one tenant database to the server's schema version, exactly as "schema.atualizar" does.
// Connects with the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD); with --role the run acts as that
// role (SET ROLE), so the objects it creates belong to the tenant role.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "database/uPgConnection.hpp"
#include "database/uSchemaMigrator.hpp"

namespace {
int Usage() {
    std::fprintf(stderr, "usage: vexa-migrate --dbname NAME [--role ROLE] [--status]\n");
    return 2;
}

// Unset and empty read alike; building a std::string from getenv's null would be undefined
// behaviour.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

// Exits with 0 when done, 1 on an exception, 2 on bad arguments and 3 when the run did not get the
// migration lock.
int main(int argc, char** argv) {
    std::string dbname, role;
    bool statusOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but comes last fails this test and ends in Usage(), so argv
        // is not read past its end.
        if (arg == "--dbname" && i + 1 < argc) {
            dbname = argv[++i];
        } else if (arg == "--role" && i + 1 < argc) {
            role = argv[++i];
        } else if (arg == "--status") {
            statusOnly = true;
        } else {
            return Usage();
        }
    }
    if (dbname.empty()) return Usage();
    try {
        TPgConnectParams params;
        params.Host = Env("PGHOST");  // empty: libpq's default socket
        const std::string port = Env("PGPORT");
        // Unset keeps the default of TPgConnectParams; text such as "abc" makes std::stoi throw,
        // which ends in exit code 1.
        if (!port.empty()) params.Port = std::stoi(port);
        params.Database = dbname;
        params.User = Env("PGUSER");
        params.Password = Env("PGPASSWORD");
        auto conn = TPgConnection::Connect(params);
        // set_config accepts the role as a bound parameter, which SET ROLE cannot; false makes it
        // last for the session instead of one transaction. It has to run before the migrator
        // creates anything, or the objects would belong to the login user.
        if (!role.empty()) conn->Exec("SELECT set_config('role', $1, false)", {{role, pgoid::kText}});
        TSchemaMigrator migrator(*conn);
        if (statusOnly) {
            std::printf("%d\n", migrator.Status());
            return 0;
        }
        const TSchemaRun run = migrator.Migrate();
        if (!run.Locked) {
            std::fprintf(
                stderr, "vexa-migrate: %s: Este banco já está sendo atualizado por outra estação\n", dbname.c_str()
            );
            return 3;
        }
        std::printf("vexa-migrate: %s at schema version %d\n", dbname.c_str(), run.Version);
        // Unvalidated constraints are only warnings: they go to stderr and the exit code stays 0.
        for (const std::string& constraint : run.Unvalidated)
            std::fprintf(
                stderr,
                "vexa-migrate: %s: %s not validated: stored rows break it; it holds for new writes only\n",
                dbname.c_str(),
                constraint.c_str()
            );
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexa-migrate: %s: %s\n", dbname.c_str(), e.what());
        return 1;
    }
}
