/*
 * Starts the server as its own process with a [Relay] section aimed at a listener the test owns,
 * then judges it by the lines on the relay's sockets, its output and its exit code. The listener
 * comes first in each test because its port goes into the ini text, which must be complete before
 * the process starts. The cases cover a full session, a stop while the agent waits, and an
 * incomplete identity.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "fakes/FakeRelay.hpp"
#include "support/ServerProcess.hpp"
#include "support/SilentListener.hpp"

using namespace std::chrono_literals;

namespace {
// The identity goes last, as whole lines, so it still falls in the [Relay] section; a caller
// leaves a key out by passing only the other.
std::string RelayIni(int relayPort, const std::string& identity = "EmpresaID=EMP42\nToken=s3cr3t-t0ken\n") {
    return "[Relay]\nEnabled=true\nHost=127.0.0.1\nPort=" + std::to_string(relayPort) + "\n" + identity;
}

// A relayed client speaks the ordinary protocol through the agent, to the port TARLIX_PORT chose.
TEST(RelayHost, RelayedClientPingsThroughThePipe) {
    TFakeRelay relay;
    TServerProcess::TOptions opt;
    opt.Ini = RelayIni(relay.Port());
    TServerProcess srv(opt);

    auto control = relay.Accept(10s);
    ASSERT_TRUE(control) << srv.Output();
    EXPECT_EQ(control->ReadLine(), "REGISTER empresa_id=EMP42 token=s3cr3t-t0ken\r\n");
    control->Send("OK\r\nPING\r\n");
    EXPECT_EQ(control->ReadLine(), "PONG\r\n");
    // This line on the control connection makes the agent open a second one, which names its
    // session in JOIN and carries the client's JSON lines after the OK.
    control->Send("NEW_SESSION session_id=web-7\r\n");
    auto session = relay.Accept();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->ReadLine(), "JOIN session_id=web-7\r\n");
    session->Send("OK\r\n");
    session->Send("{\"command\":\"ping\"}\n");
    EXPECT_EQ(session->ReadLine(), "{\"status\":\"ok\",\"message\":\"pong\"}\n");

    const std::string out = srv.Output();
    EXPECT_NE(
        out.find(" Relay:  ATIVO\n Empresa:  EMP42\n Relay Host: 127.0.0.1:" + std::to_string(relay.Port()) + "\n"),
        std::string::npos
    ) << out;
    EXPECT_NE(out.find("[Relay] Registrado com sucesso — aguardando sessoes...\n"), std::string::npos) << out;

    const auto code = srv.Stop(SIGTERM, 5s);  // with the session still open
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(session->WaitClosed(1s));
    // Searched after the exit, so shutdown messages count too: the token went out in REGISTER but
    // must reach neither output nor log.
    EXPECT_EQ(srv.Output().find("s3cr3t-t0ken"), std::string::npos);
    EXPECT_EQ(srv.ServerLog().find("s3cr3t-t0ken"), std::string::npos);
}

// A stop ends the process promptly whatever the agent is waiting for.
TEST(RelayHost, StopWhileTheAgentWaits) {
    for (const bool relayAnswers : {false, true}) {
        SCOPED_TRACE(relayAnswers ? "waiting for the registration answer" : "waiting to reconnect");
        TSilentListener silent;
        TFakeRelay refusing;
        // Read while still listening; once the listener is gone, connecting to this port fails and
        // the agent goes into its reconnect wait.
        const int refusedPort = refusing.Port();
        refusing.StopListening();
        TServerProcess::TOptions opt;
        opt.Ini = RelayIni(relayAnswers ? silent.Port() : refusedPort);
        TServerProcess srv(opt);
        const std::string awaited = relayAnswers ? "[Relay] REGISTER enviado — aguardando resposta..."
                                                 : "[Relay] Erro: Falha ao conectar a 127.0.0.1:";
        ASSERT_TRUE(srv.WaitForOutput(awaited, 10s)) << srv.Output();
        const auto t0 = std::chrono::steady_clock::now();
        const auto code = srv.Stop(SIGTERM, 5s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
        // Tighter than the 5s given to Stop, so a slow but completed exit fails too.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
}

TEST(RelayHost, MissingIdentityStartsNoAgent) {
    for (const char* identity : {"Token=s3cr3t-t0ken\n", "EmpresaID=EMP42\n"}) {
        SCOPED_TRACE(identity);
        TSilentListener relay;
        TServerProcess::TOptions opt;
        opt.Ini = RelayIni(relay.Port(), identity);
        TServerProcess srv(opt);
        // Stopped before the checks: the absence of a thread or connection means something only
        // over the whole run.
        ASSERT_TRUE(srv.Stop(SIGTERM, 5s).has_value());
        const std::string out = srv.Output();
        EXPECT_NE(out.find("[Config] Relay desabilitado: EmpresaID ou Token vazios\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" Relay:  desabilitado (conexao direta)\n"), std::string::npos);
        EXPECT_EQ(out.find("[Relay] Thread iniciada"), std::string::npos);
        EXPECT_FALSE(relay.AnyoneConnected());
    }
}
}  // namespace
