/*
 * Runs the tenant provisioning script as a child process against a live PostgreSQL cluster, then
 * judges it by what it left in the database and on disk. Settings travel through environment
 * variables, which the child inherits, so each test sets or clears them before a run. One test
 * provisions a demo tenant twice and inspects the result through the tenant's own login; the other
 * expects refusals. Both use a name derived from the process id, which the fixture's teardown
 * drops.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "database/uPgConnection.hpp"
#include "database/uSchemaMigrator.hpp"
#include "support/BuildPaths.hpp"
#include "support/TenantDatabase.hpp"
#include "support/TestReads.hpp"

namespace {
// Runs scripts/tenant-create with the cluster's superuser environment; returns its exit status.
int TenantCreate(const std::string& args) {
    const std::string migrate = (std::filesystem::path(kServerBinary).parent_path() / "vexa-migrate").string();
    setenv("VEXA_MIGRATE", migrate.c_str(), 1);
    const int rc = std::system(fmt::format("bash {}/scripts/tenant-create {}", kSourceDir, args).c_str());
    // std::system returns a wait status, not an exit code: a script ending with exit 3 gives 768
    // here, which WEXITSTATUS turns back into 3. A child that did not exit normally gives -1, so
    // it can't pass for success.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class TTenantCreate : public ::testing::Test {
protected:
    void TearDown() override {
        auto admin = ConnectAsSuperuser();
        // The database goes first, because PostgreSQL refuses to drop a role that still owns one.
        // FORCE ends sessions still connected, and IF EXISTS covers tests in which nothing was
        // created.
        admin->ExecScript(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", Name));
        admin->ExecScript(fmt::format("DROP ROLE IF EXISTS {}", Name));
    }
    // Serves as both database and role name. The process id keeps concurrent test processes on one
    // cluster apart.
    const std::string Name = fmt::format("vt_create_{}", getpid());
};

TEST_F(TTenantCreate, DemoTenantIsProvisionedAndARerunIsHarmless) {
    setenv("VEXA_ROLE_PASSWORD", "senha-do-papel", 1);
    setenv("VEXA_ADMIN_PASSWORD", "Admin#Demo1", 1);
    const std::filesystem::path storage = std::filesystem::temp_directory_path() / (Name + "-storage");
    setenv("TARLIX_STORAGE_PATH", storage.c_str(), 1);
    ASSERT_EQ(TenantCreate(Name + " --demo"), 0);
    // Without this variable the rerun has no password to apply, so the later check of admin's hash
    // shows that the first run's value survived.
    unsetenv("VEXA_ADMIN_PASSWORD");
    ASSERT_EQ(TenantCreate(Name + " --demo"), 0);  // keeps the admin password it finds

    // Connects as the tenant role rather than the superuser, since the ownership and privilege
    // queries below compare against current_user.
    TPgConnectParams p;
    if (const char* host = std::getenv("PGHOST")) p.Host = host;
    if (const char* port = std::getenv("PGPORT")) p.Port = std::atoi(port);
    p.Database = Name;
    p.User = Name;
    p.Password = "senha-do-papel";
    auto conn = TPgConnection::Connect(p);
    // Highest version and row count must agree: at version 40 the text is "40/40", and a migration
    // recorded twice would give "40/41".
    EXPECT_EQ(
        Scalar(*conn, "SELECT max(version) || '/' || count(*) FROM sistema.schema_migrations"),
        fmt::format("{0}/{0}", EXPECTED_SCHEMA_VERSION)
    );
    EXPECT_EQ(
        Scalar(*conn, "SELECT string_agg(cod || ':' || idcliente, ',' ORDER BY cod) FROM public.empresa"), "1:1,2:1,3:2"
    );
    EXPECT_EQ(Scalar(*conn, "SELECT count(*) FROM public.empresa WHERE NOT integracao.doc_cnpj_valido(cnpj)"), "0");
    EXPECT_EQ(
        Scalar(*conn, "SELECT senha = md5('Admin#Demo1') FROM usuario.\"user\" WHERE lower(login) = 'admin'"), "t"
    );
    // Companies 1 and 2 share idcliente 1 and company 3 has idcliente 2, so admin gets one company
    // under each.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT string_agg(a.cod_empresa::text, ',' ORDER BY a.cod_empresa) FROM usuario.acesso_empresa a "
            "JOIN usuario.\"user\" u ON u.cod = a.cod_user WHERE u.login = 'admin'"
        ),
        "1,3"
    );
    // Users of the login rules share the admin password, in the legacy forms where they show one.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT string_agg(login || ':' || status || ':' || (senha = md5('Admin#Demo1')) || ':' || "
            "(senha = 'Admin#Demo1'), ',' ORDER BY login) FROM usuario.\"user\" WHERE login <> 'admin'"
        ),
        "inativo:false:true:false,legado_md5:true:true:false,legado_texto:true:false:true,restrito:true:true:false"
    );
    // Company 2 has a row with status false, so a row's presence alone does not mean access.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT string_agg(a.cod_empresa || ':' || a.status, ',' ORDER BY a.cod_empresa) "
            "FROM usuario.acesso_empresa a JOIN usuario.\"user\" u ON u.cod = a.cod_user WHERE u.login = 'restrito'"
        ),
        "1:true,2:false"
    );
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') "
            "AND c.relowner <> (SELECT oid FROM pg_roles WHERE rolname = current_user)"
        ),
        "0"
    );
    EXPECT_EQ(
        Scalar(*conn, "SELECT rolsuper OR rolcreaterole OR rolcreatedb FROM pg_roles WHERE rolname = current_user"), "f"
    );
    // PostgreSQL grants CONNECT on a new database to PUBLIC by default, so "f" requires an
    // explicit revoke.
    EXPECT_EQ(Scalar(*conn, "SELECT has_database_privilege('public', current_database(), 'CONNECT')"), "f");
    // Every demo document outside the bin has its row in the fiscal document index, under its own state.
    EXPECT_EQ(
        Scalar(
            *conn,
            "SELECT concat_ws('|', "
            "(SELECT count(*) FROM nfe.nfe n WHERE COALESCE(n.status, 'A') <> 'L' AND NOT EXISTS (SELECT 1 FROM "
            "fiscal.documento f WHERE f.tipo IN ('NFE', 'NFCE') AND f.id_documento = n.id AND f.empresa = n.idemp)), "
            "(SELECT count(*) FROM mdfe.mdfe m WHERE COALESCE(m.status, 'L') <> 'X' AND NOT EXISTS (SELECT 1 FROM "
            "fiscal.documento f WHERE f.tipo = 'MDFE' AND f.id_documento = m.id AND f.empresa = m.idemp)), "
            "(SELECT count(*) FROM cte.cte c WHERE COALESCE(c.status, 'A') NOT IN ('L', 'Lixeira') AND NOT EXISTS "
            "(SELECT 1 FROM fiscal.documento f WHERE f.tipo = 'CTE' AND f.id_documento = c.id AND f.empresa = "
            "c.idemp)), "
            "(SELECT count(*) FROM fiscal.documento f JOIN nfe.nfe n ON n.id = f.id_documento AND f.tipo = 'NFE' "
            "WHERE n.situacao = 'Autorizada' AND (f.status_fiscal <> 'AUTORIZADO' OR f.protocolo IS DISTINCT FROM "
            "n.nprot)))"
        ),
        "0|0|0|0"
    );
    // Every demo file a row names is in the tenant's own folder of the storage.
    const TPgResultSet caminhos = conn->Exec(
        "SELECT caminho_hd FROM servico.os_foto UNION ALL SELECT caminho_thumb FROM servico.os_foto "
        "UNION ALL SELECT caminho FROM servico.os_assinatura"
    );
    // Stops an empty result from passing the loop below without checking a file.
    ASSERT_GE(caminhos.Rows(), 3);
    for (int i = 0; i < caminhos.Rows(); ++i) {
        SCOPED_TRACE(caminhos.Value(i, 0));
        // The stored path must be relative: joining an absolute one would discard the storage and
        // tenant prefix.
        EXPECT_TRUE(std::filesystem::is_regular_file(storage / Name / std::string(caminhos.Value(i, 0))));
    }
    // The environment belongs to the whole process, so a value left set would reach later tests.
    unsetenv("TARLIX_STORAGE_PATH");
    std::filesystem::remove_all(storage);
}

TEST_F(TTenantCreate, RefusesANameThatIsNotAPlainIdentifier) {
    setenv("VEXA_ROLE_PASSWORD", "senha-do-papel", 1);
    // The inner single quotes keep the shell from splitting at the semicolon, so the script
    // receives the whole text as one argument.
    EXPECT_NE(TenantCreate("'x; DROP DATABASE postgres'"), 0);
    EXPECT_NE(TenantCreate("Maiusculas"), 0);
    unsetenv("VEXA_ROLE_PASSWORD");
    EXPECT_NE(TenantCreate(Name), 0);  // no role password: refused before touching anything
    auto admin = ConnectAsSuperuser();
    EXPECT_EQ(Scalar(*admin, "SELECT count(*) FROM pg_roles WHERE rolname = '" + Name + "'"), "0");
}
}  // namespace
