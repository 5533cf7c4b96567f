#include <sys/socket.h>

#include <thread>

#include "core/CoreDb.hpp"
#include "support/BuildPaths.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"

namespace {
// The test server binary (with the "teste" family) against this test's database, over real TCP.
class TTcpRoad : public TCoreDbTest {
protected:
    void SetUp() override {
        TCoreDbTest::SetUp();
        TServerProcess::TOptions opt;
        opt.Binary = kTestFamilyBinary;
        opt.Ini = fmt::format(
            // No bound on lock waits: a request waits on the test's lock for as long as the test holds it.
            "[Database]\nHost={}\nPort={}\nDefaultRolePassword={}\nLockWaitTimeout=0\n",
            AdminParams().Host,
            AdminParams().Port,
            RolePassword
        );
        Server = std::make_unique<TServerProcess>(opt);
        ASSERT_TRUE(Client.Connect(Server->Port()));
        const ordered_json session =
            Call(Client, "auth.teste_sessao", {{"client_id", "tcp-" + Name}, {"dbuser", Name}, {"dbname", Name}}, "");
        ASSERT_EQ(session["status"], "success") << session.dump();
        TcpToken = session["data"]["token"];
    }

    void TearDown() override {
        Client.Close();
        if (Server) Server->Stop(SIGTERM);
        Server.reset();
        TCoreDbTest::TearDown();
    }

    TLineClient OpenClient() {
        TLineClient c;
        EXPECT_TRUE(c.Connect(Server->Port()));
        return c;
    }

    std::string CallLine(
        TLineClient& c, const std::string& command, const ordered_json& data, const std::string& token
    ) {
        const ordered_json req = {{"command", command}, {"token", token}, {"data", data}};
        return c.Request(req.dump()).value_or("");
    }

    ordered_json Call(TLineClient& c, const std::string& command, const ordered_json& data, const std::string& token) {
        const std::string line = CallLine(c, command, data, token);
        return line.empty() ? ordered_json() : ordered_json::parse(line);
    }

    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Call(Client, command, data, TcpToken);
    }

    std::unique_ptr<TServerProcess> Server;
    TLineClient Client;
    std::string TcpToken;
};

TEST_F(TTcpRoad, TypedRowOverTheWire) {
    const std::string line = CallLine(
        Client,
        "teste.query",
        {{"sql",
          "SELECT 7::int AS i, 5000000000::bigint AS b, 10.50::numeric(12,2) AS n, DATE '2026-03-03' AS d, "
          "false AS ok, NULL::date AS nada"}},
        TcpToken
    );
    EXPECT_EQ(line.rfind("{ \"status\" : \"success\", \"message\" : \"ok\", \"request_id\" : \"\", ", 0), 0u) << line;
    EXPECT_EQ(
        WireData(line),
        "{ \"rows\" : [{ \"i\" : 7, \"b\" : 5000000000, \"n\" : 1.0500000000000000E+001, \"d\" : \"2026-03-03 "
        "00:00:00\", \"ok\" : false, \"nada\" : null }], \"count\" : 1 }"
    );
}

TEST_F(TTcpRoad, RouterAnswersUnknownModuleAndStatus) {
    const ordered_json unknown = Call("Nenhum.listar");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Módulo não encontrado: Nenhum");
    const ordered_json status = Call("status.ver");
    EXPECT_EQ(status["message"], "Servidor operacional");
    EXPECT_GE(status["data"]["active_sessions"].get<int>(), 1);
}

TEST_F(TTcpRoad, RetryAfterTerminatedBackend) {
    const ordered_json first = Call("teste.scalar", {{"sql", "SELECT pg_backend_pid()"}});
    ASSERT_EQ(first["status"], "success") << first.dump();
    Admin->Exec("SELECT pg_terminate_backend($1::int, 5000)", {TPgParam{first["data"]["value"].dump()}});
    const ordered_json again = Call("teste.scalar", {{"sql", "SELECT pg_backend_pid()"}});
    ASSERT_EQ(again["status"], "success") << again.dump();
    EXPECT_NE(again["data"]["value"], first["data"]["value"]);
}

// The client goes away while its request's transaction waits on a lock the test holds, after its first statements:
// the statement is cancelled, the transaction rolled back (its advisory lock let go), nothing is answered, and the
// pool's connection serves the next request.
TEST_F(TTcpRoad, AClosedConnectionCancelsItsStatementAndRollsBackItsTransaction) {
    Tenant().ExecScript("CREATE TABLE public.teste_numerado (codemp int, numero int)");
    const std::unique_ptr<TPgConnection> holder = TPgConnection::Connect(AdminParams(Name));
    holder->Exec("BEGIN");
    holder->Exec("LOCK TABLE public.teste_numerado IN SHARE MODE");  // the INSERT waits, the SELECT before it not
    // Seen from another connection: inside the holder's transaction the activity view would not change.
    const std::string others = fmt::format(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND pid <> {} AND ", Name, holder->BackendPid()
    );
    auto waitFor = [&](const std::string& where, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string seen;
        while ((seen = std::string(Admin->Exec(others + where).Value(0, 0))) != expected &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return seen;
    };

    TLineClient leaving = OpenClient();  // a session of its own: its close ends that session
    const ordered_json own =
        Call(leaving, "auth.teste_sessao", {{"client_id", "sai-" + Name}, {"dbuser", Name}, {"dbname", Name}}, "");
    ASSERT_EQ(own["status"], "success") << own.dump();
    const ordered_json req = {{"command", "teste.numerar"}, {"token", own["data"]["token"]}, {"data", {{"codemp", 1}}}};
    ASSERT_TRUE(leaving.SendLine(req.dump()));
    ASSERT_EQ(waitFor("wait_event_type = 'Lock'", "1"), "1");
    ::shutdown(leaving.Fd(), SHUT_WR);  // gone, as the server sees it; the test still reads what comes
    EXPECT_TRUE(leaving.WaitClosed(std::chrono::seconds(10)));  // closed without an answer

    EXPECT_EQ(waitFor("(state <> 'idle' OR wait_event_type = 'Lock')", "0"), "0");
    const std::string advisory = fmt::format(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE l.locktype = 'advisory' AND "
        "d.datname = '{}'",
        Name
    );
    EXPECT_EQ(std::string(Admin->Exec(advisory).Value(0, 0)), "0");
    holder->Exec("COMMIT");
    EXPECT_EQ(Scalar("SELECT count(*) FROM public.teste_numerado"), "0");
    const ordered_json next = Call("teste.numerar", {{"codemp", 1}});
    EXPECT_EQ(next["data"]["numero"], 1) << next.dump();
}

TEST_F(TTcpRoad, SchemaReportIsWrittenOncePerProcess) {
    // The test database has none of the declared tables, so the first statement's check reports them.
    ASSERT_EQ(Call("teste.scalar", {{"sql", "SELECT 1"}})["status"], "success");
    TLineClient other = OpenClient();
    ASSERT_EQ(Call(other, "teste.scalar", {{"sql", "SELECT 2"}}, TcpToken)["status"], "success");
    const std::string log = Server->ServerLog();
    size_t reports = 0;
    for (size_t at = log.find(" RESULTADO: "); at != std::string::npos; at = log.find(" RESULTADO: ", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << log;
    EXPECT_NE(log.find("   Comando : TCommandAuth"), std::string::npos);
    EXPECT_NE(log.find("   Tabela  : public.empresa"), std::string::npos);
}
}  // namespace
