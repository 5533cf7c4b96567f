/*
 * Starts a server process against a seeded PostgreSQL tenant, sends it broken, NUL-bearing or
 * invented input as JSON lines, and checks the answers, the log, the console and the database. The
 * fixture creates and seeds the tenant first, because the server's configuration takes that
 * tenant's password, then starts the server and connects a client. Requests go through one helper
 * that fails the test when no answer comes. Database checks use connections of their own, so they
 * see stored rows and open backends independently of what the server reports.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/uPasswordHash.hpp"
#include "core/uservertypes.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"
#include "support/TenantDatabase.hpp"

namespace {
using namespace std::chrono_literals;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null;
    // unset and empty therefore look the same to callers.
    return v ? v : "";
}

constexpr const char* kSenha = "Maria#Senha1";

// Company 1 and one user of it: maria, and admin (who holds the configuration right by name).
void Seed(const TTestTenant& tenant) {
    auto conn = tenant.ConnectAdmin();
    conn->Exec("BEGIN");
    // The hash travels as a bound parameter into a temporary table, which the script below, having
    // no parameters, can read. A temporary table is visible only on its own connection, so every
    // step stays on conn.
    conn->Exec("CREATE TEMP TABLE h AS SELECT $1::text AS s", {{HashPassword(kSenha), pgoid::kText}});
    // The users get explicit cod values, which do not advance the sequence. setval(..., 2) makes
    // the next generated cod 3; without it the first insert through the server would draw 1 and
    // collide.
    conn->ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (1, 'ALFA', '11222333000181', 7);
INSERT INTO usuario."user" (cod, login, senha, nome, status)
SELECT 1, 'maria', s, 'Maria', TRUE FROM h UNION ALL SELECT 2, 'admin', s, 'Admin', TRUE FROM h;
SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), 2);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE), (2, 1, TRUE);
)sql");
    conn->Exec("COMMIT");
}

class HostileValues : public ::testing::Test {
protected:
    void SetUp() override {
        FTenant = std::make_unique<TTestTenant>(TTenantKind::tkBase);
        Seed(*FTenant);
        TServerProcess::TOptions opt;
        opt.Ini = fmt::format(
            "[Database]\nHost={}\nPort={}\nDefaultRolePassword={}\n",
            Env("PGHOST"),
            Env("PGPORT").empty() ? "5432" : Env("PGPORT"),
            FTenant->Password()
        );
        FServer = std::make_unique<TServerProcess>(opt);
        FClient = Connect();
    }

    // Uses EXPECT_TRUE because ASSERT_* needs a function returning void. A failed connection is
    // recorded, but the client is still returned.
    std::unique_ptr<TLineClient> Connect() const {
        auto client = std::make_unique<TLineClient>();
        EXPECT_TRUE(client->Connect(FServer->Port())) << FServer->Output();
        return client;
    }

    // A second tenant the server can reach with its one role password.
    std::unique_ptr<TTestTenant> OtherTenant() const {
        auto other = std::make_unique<TTestTenant>(TTenantKind::tkBase);
        Seed(*other);
        // ALTER ROLE accepts no bound parameters, so name and password are formatted into the
        // text. The role carries the tenant's own name, as does its database.
        ConnectAsSuperuser()->ExecScript(
            fmt::format("ALTER ROLE \"{}\" PASSWORD '{}'", other->Name(), FTenant->Password())
        );
        return other;
    }

    // Sends one request and parses its answer. Null data, which is what {} gives here, is sent as
    // an empty object, and an empty token leaves the key out altogether.
    ordered_json Req(
        TLineClient& client, const std::string& command, const ordered_json& data, const std::string& token = {}
    ) const {
        ordered_json req{{"command", command}, {"data", data.is_null() ? ordered_json::object() : data}};
        if (!token.empty()) req["token"] = token;
        // Logins hash passwords: on a loaded machine an answer can take longer than the client's default wait.
        const auto line = client.Request(req.dump(), std::chrono::seconds(60));
        // No answer ends the test with this message: an empty object would leave the callers reading keys it lacks.
        if (!line) throw std::runtime_error("no answer to " + command + "; server output:\n" + FServer->Output());
        return ordered_json::parse(*line);
    }

    static ordered_json Direct(const TTestTenant& tenant, const std::string& login, const std::string& senha) {
        return {
            {"login", login},
            {"senha", senha},
            {"empresa_cod", 1},
            {"dbuser", tenant.Name()},
            {"dbname", tenant.Name()}};
    }

    // Returns an empty string when the login fails, after recording the failure, so the calling
    // test continues unless it checks the token itself.
    std::string LoginAs(TLineClient& client, const TTestTenant& tenant, const std::string& login) const {
        const ordered_json r = Req(client, "auth.login", Direct(tenant, login, kSenha));
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        return r.value("data", ordered_json::object()).value("token", "");
    }

    // Returns process ids rather than a count, so two snapshots also differ when one backend has
    // been replaced by another.
    std::set<std::string> BackendPids(const TTestTenant& tenant) {
        if (!FSuper) FSuper = ConnectAsSuperuser();
        const TPgResultSet rs =
            FSuper->Exec("SELECT pid::text FROM pg_stat_activity WHERE datname = $1", {{tenant.Name(), pgoid::kText}});
        std::set<std::string> pids;
        for (int r = 0; r < rs.Rows(); ++r) pids.insert(std::string(rs.Value(r, 0)));
        return pids;
    }

    // Gives "(null)" both for no rows and for an SQL NULL in the first field.
    std::string Scalar(const std::string& sql) const {
        const TPgResultSet rs = FTenant->ConnectAdmin()->Exec(sql);
        return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : "(null)";
    }

    // Members are destroyed in reverse order: the client goes before the server, and the server
    // before the tenant whose database it uses.
    std::unique_ptr<TTestTenant> FTenant;
    std::unique_ptr<TServerProcess> FServer;
    std::unique_ptr<TLineClient> FClient;
    std::unique_ptr<TPgConnection> FSuper;
};

TEST_F(HostileValues, AMalformedLineNeverPutsItsPasswordOrTokenInTheLogOrOnTheConsole) {
    const std::string token = LoginAs(*FClient, *FTenant, "maria");
    // Also guards the searches below: an empty token would be found in any text.
    ASSERT_EQ(token.size(), 32u);
    const ordered_json bind = Req(*FClient, "auth.validarsessao", {}, token);  // binds the connection
    ASSERT_EQ(bind.value("data", ordered_json::object()).value("valido", false), true) << bind.dump();
    // The parser stops inside the string it was reading, so its own message would quote it.
    const auto answer = FClient->Request(
        R"({"command":"usuario.listar","token":")" + token + R"(","data":{"senha":"Segredo#Quebrado1)" + "\x01\"}}"
    );
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(ordered_json::parse(*answer)["status"], "error");

    const auto stranger = Connect();  // not yet authenticated: the connection is closed
    // The raw 0x01 byte is not allowed inside a JSON string, so parsing fails while the token is
    // being read. SendLine is used because no answer is expected.
    ASSERT_TRUE(stranger->SendLine(R"({"command":"auth.validarsessao","token":")" + token + "\x01\"}"));
    EXPECT_TRUE(stranger->WaitClosed(10s));
    ASSERT_TRUE(FServer->WaitForOutput("JSON malformado na posição", 10s)) << FServer->Output();

    const std::string log = FServer->ServerLog();
    const std::string console = FServer->Output();
    // Proves the failure was logged at all; without it, the absence checks below would pass on an
    // empty log.
    EXPECT_NE(log.find("JSON malformado na posição"), std::string::npos) << log;
    for (const std::string& secret : {std::string("Segredo#Quebrado1"), token}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(console.find(secret), std::string::npos) << console;
    }
}

TEST_F(HostileValues, ALoginNameWithALineBreakIsLoggedOnOneLine) {
    const std::string forged = "[2026-12-14 10:00:00] [ERROR] linha forjada";
    const ordered_json r = Req(*FClient, "auth.login", Direct(*FTenant, "ninguem\n" + forged, "x"));
    EXPECT_EQ(r["message"], "Usuário ou senha inválidos");
    const std::string log = FServer->ServerLog();
    // "\\n" is a backslash followed by the letter n, the escaped form. The next check looks for
    // the forged text after a real line break.
    EXPECT_NE(log.find("Usuário não encontrado no banco: ninguem\\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

TEST_F(HostileValues, TextsHoldingNulAreRefusedAndNothingIsWritten) {
    // The explicit length 9 (5 + 1 + 3) keeps the NUL and what follows. Without it the string
    // would end at "maria", which with this correct password is a valid login.
    const ordered_json login = Req(*FClient, "auth.login", Direct(*FTenant, std::string("maria\0xyz", 9), kSenha));
    EXPECT_EQ(login["status"], "error");
    EXPECT_EQ(login["message"], "Campo \"login\" contém caractere nulo");
    EXPECT_EQ(login.value("code", ""), "ERR_LOGIN");

    const std::string admin = LoginAs(*FClient, *FTenant, "admin");
    const ordered_json ins =
        Req(*FClient,
            "usuario.inserir",
            {{"login", "novo"}, {"senha", "Novo#1"}, {"nome", std::string("antes\0x", 7)}},
            admin);
    EXPECT_EQ(ins["status"], "error");
    EXPECT_EQ(ins["message"], "Erro ao inserir usuário: Campo \"nome\" contém caractere nulo");
    const ordered_json upd =
        Req(*FClient, "usuario.atualizar", {{"cod", 1}, {"nome", std::string("Outra\0Maria", 11)}}, admin);
    EXPECT_EQ(upd["message"], "Erro ao atualizar usuário: Campo \"nome\" contém caractere nulo");
    // Still the two seeded users: the refused insert added no row. The next check shows that the
    // refused update left the name as seeded.
    EXPECT_EQ(Scalar("SELECT count(*) FROM usuario.\"user\""), "2");
    EXPECT_EQ(Scalar("SELECT nome FROM usuario.\"user\" WHERE cod = 1"), "Maria");
}

TEST_F(HostileValues, InventedLoginNamesLeaveTheBackendCountBoundedAndOtherTenantsLogIn) {
    const auto other = OtherTenant();
    // Each unknown name costs a password check: every try goes on a connection of its own, so none outlives the
    // time an unbound connection is kept open on a loaded machine. Six addresses, each within what one address may
    // fail at once whatever logins it names.
    for (int i = 0; i < 60; ++i) {
        auto client = std::make_unique<TLineClient>();
        ASSERT_TRUE(client->ConnectFrom(FServer->Port(), fmt::format("127.0.3.{}", 1 + i / 10))) << i;
        const ordered_json r = Req(*client, "auth.login", Direct(*FTenant, fmt::format("inventado{}", i), "x"));
        ASSERT_EQ(r["message"], "Usuário ou senha inválidos") << i;
    }
    // Sixty different names were tried, so a backend kept for each name would far exceed this
    // bound.
    EXPECT_LE(BackendPids(*FTenant).size(), 2u);
    EXPECT_FALSE(LoginAs(*Connect(), *other, "maria").empty());  // the fixture's connection may have timed out
}

TEST_F(HostileValues, ClosingOneTenantsConnectionLeavesTheSameClientIdOfAnotherTenantAlone) {
    const auto other = OtherTenant();
    const auto a = Connect();
    const auto b = Connect();
    const std::string tokenA = LoginAs(*a, *FTenant, "maria");  // both sessions: client id pdv-maria-1
    const std::string tokenB = LoginAs(*b, *other, "maria");
    // Both sessions run a query before the snapshots, so the recorded pids include the backends
    // serving them.
    ASSERT_EQ(Req(*a, "usuario.buscar", {{"cod", 1}}, tokenA)["status"], "success");
    ASSERT_EQ(Req(*b, "usuario.buscar", {{"cod", 1}}, tokenB)["status"], "success");
    const std::set<std::string> pidsA = BackendPids(*FTenant);
    const std::set<std::string> pidsB = BackendPids(*other);

    a->Close();
    // Generous: under a loaded machine the close is seen late, never not at all.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Closing the socket returns before the server has dealt with it, so the pid set is polled
    // until it changes or the deadline passes.
    while (BackendPids(*FTenant) == pidsA && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(BackendPids(*FTenant), pidsA) << "the closed connection's pooled connection stays open";
    // Another tenant's session still finds its own pooled connection.
    ASSERT_EQ(Req(*b, "usuario.buscar", {{"cod", 1}}, tokenB)["status"], "success");
    // Equal pids mean the same backends are still there; one closed and reopened for the request
    // above would show a new pid.
    EXPECT_EQ(BackendPids(*other), pidsB);
}
}  // namespace
