/*
 * Plays the relay's end of a line protocol against a real TRelayAgent on loopback sockets, and
 * checks the session id parser and the relay settings on their own. The agent dials the relay and
 * sends REGISTER; after "OK" the test announces sessions on that control connection, and the agent
 * dials again with a JOIN, then connects to the local port and pipes bytes. Accept() must
 * therefore take the control connection before a session's. The agent runs on its own threads, so
 * the tests wait with deadlines on the log, the console sink or the recorded sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "fakes/FakeRelay.hpp"
#include "peers/uRelayAgent.hpp"
#include "support/SilentListener.hpp"
#include "support/TestClock.hpp"

using namespace std::chrono_literals;

namespace {
constexpr const char* kToken = "s3cr3t-t0ken";

// Lines a component hands over from its own threads, read by the test with a deadline.
class TLineSink {
public:
    // Keeps a copy, because the view may point to text that ends with the caller's call.
    void Add(std::string_view line) {
        const std::lock_guard lock(FLock);
        FLines.emplace_back(line);
    }
    // Each line gets its own "\n", so a searched text can end in "\n" to pin the end of a line, or
    // span several lines.
    std::string All() const {
        const std::lock_guard lock(FLock);
        std::string all;
        for (const std::string& l : FLines) all += l + "\n";
        return all;
    }
    // Looks before it checks the deadline, so a line already there is found whatever the timeout.
    // The lock is held only inside All(), which leaves Add free to run during the sleeps.
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (All().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    mutable std::mutex FLock;  // guards FLines
    std::vector<std::string> FLines;
};

// Announces a session on the control connection and answers the agent's JOIN: the session connection.
std::unique_ptr<TFakeRelayConn> JoinSession(
    TFakeRelay& relay,
    TFakeRelayConn& control,
    const std::string& id,
    std::string_view answer = "OK\r\n",
    const std::string& wordsBefore = ""
) {
    control.Send("NEW_SESSION " + wordsBefore + "session_id=" + id + "\r\n");
    auto session = relay.Accept();
    if (!session) return nullptr;
    EXPECT_EQ(session->ReadLine(), "JOIN session_id=" + id + "\r\n");
    // The answer goes out unchanged: an empty one leaves the agent waiting on its JOIN, and text
    // after "OK\r\n" arrives as the first session bytes.
    session->Send(answer);
    return session;
}

// An agent wired to a fake relay, a log of its own at debug level and a console sink; the back-off waits are
// recorded, not slept.
class RelayAgentTest : public ::testing::Test {
protected:
    // The order of these members matters: Log writes into LogDir, and Agent comes last so that it
    // is destroyed first, while the log, sink and sleep list its callbacks use still exist.
    TTempDir LogDir;
    TLogger Log{LogDir.Path()};
    TLineSink Console;
    TFakeRelay Relay;
    std::mutex SleepLock;  // guards Sleeps
    std::vector<int64_t> Sleeps;
    std::unique_ptr<TRelayAgent> Agent;

    void SetUp() override {
        Log.SetLogToConsole(false);
        // Debug level puts the most detailed lines in the file too, so the token search in
        // TearDown covers them.
        Log.SetFileMinLevel(llDebug);
    }

    // The callbacks capture the fixture and may run on the agent's threads, hence the locks. Sleep
    // returns at once, so a 60 s back-off costs the test nothing.
    TRelayOptions Options() {
        TRelayOptions o;
        o.Log = &Log;
        o.Console = [this](std::string_view line) { Console.Add(line); };
        o.Sleep = [this](std::chrono::milliseconds d) {
            const std::lock_guard lock(SleepLock);
            Sleeps.push_back(d.count());
        };
        return o;
    }

    // The default port suits tests that announce no session, where the local side is not dialled.
    void StartAgent(TRelayOptions o, const std::string& localPort = "1") {
        Agent = std::make_unique<TRelayAgent>("127.0.0.1", Relay.Port(), "EMP42", kToken, localPort, std::move(o));
        Agent->Start();
    }

    std::vector<int64_t> RecordedSleeps() {
        const std::lock_guard lock(SleepLock);
        return Sleeps;
    }

    // Reads the file from disk on each call, so lines still in the logger's buffer are missing
    // from the result.
    std::string LogText() const {
        std::ifstream in(Log.LogFile());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Info lines sit in the file buffer until a warning flushes it, so the wait writes one.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The search comes before the write, so a text already on disk adds no flush line to the
        // log.
        while (LogText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            Log.Warning("(test) flush");
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Takes the control connection and accepts the registration.
    std::unique_ptr<TFakeRelayConn> Register() {
        auto control = Relay.Accept();
        if (!control) return nullptr;
        const auto line = control->ReadLine();
        // A wrong or absent line is reported here but still answered with "OK", so the test goes
        // on and shows what follows.
        EXPECT_EQ(line, std::string("REGISTER empresa_id=EMP42 token=") + kToken + "\r\n");
        control->Send("OK\r\n");
        return control;
    }

    void TearDown() override {
        // The agent must have stopped before the log is read, so that lines written while it shuts
        // down are searched too. Agent is null in a test that builds its own agents; their output
        // is still checked, since Options() gives them the same log and console.
        if (Agent) {
            Agent->Terminate();
            Agent->WaitFor();
        }
        const std::string everything = LogText() + Console.All();
        EXPECT_EQ(everything.find(kToken), std::string::npos) << everything;
    }
};

// Blanks, a tab or a trailing "\r" around the words do no harm, and the first session_id wins:
// "x-1", not "y". The command is case-sensitive, and an empty id counts as none.
TEST(RelaySessionId, FromTheFirstSessionIdWord) {
    const struct {
        const char* Line;
        std::optional<std::string> Id;
    } cases[] = {
        {"NEW_SESSION session_id=abc", "abc"},
        {"  NEW_SESSION client=10.0.0.1 session_id=x-1 session_id=y \r", "x-1"},
        {"NEW_SESSION\tsession_id=tab", "tab"},
        {"NEW_SESSION client=10.0.0.1", std::nullopt},
        {"NEW_SESSION session_id=", std::nullopt},
        {"NEW_SESSION", std::nullopt},
        {"new_session session_id=abc", std::nullopt},
        {"PING session_id=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        EXPECT_EQ(RelaySessionIdOf(c.Line), c.Id);
    }
}

TEST_F(RelayAgentTest, RegistersWithTheExactLineAndAnswersPing) {
    StartAgent(Options());
    auto control = Register();
    ASSERT_TRUE(control);
    control->Send("\r\nUNKNOWN line\r\nPING\r\n");  // empty and unknown lines are ignored
    // An answer to the empty or unknown line would be read here first, so this single PONG also
    // shows that they got none.
    EXPECT_EQ(control->ReadLine(), "PONG\r\n");
    // Spaces around the word and a bare "\n" instead of "\r\n" still make a PING.
    control->Send("  PING \n");
    EXPECT_EQ(control->ReadLine(), "PONG\r\n");

    const std::string port = std::to_string(Relay.Port());
    // Waits for the last expected line first; the exact comparison below would otherwise race with
    // the agent's thread.
    EXPECT_TRUE(Console.WaitFor("[Relay] Registrado com sucesso — aguardando sessoes...\n"));
    EXPECT_EQ(
        Console.All(),
        "[Relay] Thread iniciada — 127.0.0.1:" + port + " empresa=EMP42\n" + "[Relay] Conectando a 127.0.0.1:" + port +
            "...\n" + "[Relay] Abrindo socket TCP...\n" + "[Relay] Conexao TCP aberta — enviando REGISTER...\n" +
            "[Relay] REGISTER enviado — aguardando resposta...\n" + "[Relay] Resposta: OK\n" +
            "[Relay] Registrado com sucesso — aguardando sessoes...\n"
    );
    EXPECT_TRUE(WaitForLog("[INFO] RelayAgent: conectando a 127.0.0.1:" + port + "\n"));
    EXPECT_TRUE(WaitForLog("[INFO] RelayAgent: registrado com sucesso — EMP42\n"));
}

// Normal ends (rejections) reset the delay; failures double it up to a minute; the warning names the delay.
TEST_F(RelayAgentTest, BackoffDoublesToAMinuteAndResetsAfterANormalEnd) {
    StartAgent(Options());
    // Sleep is the wait expected after the round. A wait doubles the next one, even after a
    // rejection: 10 s, reset to 10 s, then 20, 40, and 80 cut to 60, where it stays until the last
    // rejection brings back 10 s. A close after "OK" counts as a failure.
    const struct {
        bool Accept;
        int64_t Sleep;
        const char* Warning;
    } rounds[] = {
        {true, 10000, "RelayAgent: Conexao fechada pelo relay — reconectando em 10s"},
        {false, 10000, "RelayAgent: registro rejeitado — ERR"},
        {true, 20000, "RelayAgent: Conexao fechada pelo relay — reconectando em 20s"},
        {true, 40000, "RelayAgent: Conexao fechada pelo relay — reconectando em 40s"},
        {true, 60000, "RelayAgent: Conexao fechada pelo relay — reconectando em 60s"},
        {true, 60000, "RelayAgent: Conexao fechada pelo relay — reconectando em 60s"},
        {false, 10000, "RelayAgent: registro rejeitado — ERR"},
    };
    std::vector<int64_t> expected;
    for (const auto& r : rounds) {
        SCOPED_TRACE(expected.size());
        auto control = Relay.Accept();
        ASSERT_TRUE(control);
        ASSERT_TRUE(control->ReadLine());
        control->Send(r.Accept ? "OK\r\n" : "ERR\r\n");
        control->Close();
        expected.push_back(r.Sleep);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Waiting for the recorded sleep keeps test and agent in step, one round at a time.
        // Comparing the whole list also catches an extra or misplaced wait.
        while (RecordedSleeps().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(RecordedSleeps(), expected);
    }
    EXPECT_NE(
        LogText().find("[WARNING] RelayAgent: Conexao fechada pelo relay — reconectando em 10s\n"), std::string::npos
    );
    // These lookups do not wait: they rely on each warning being on disk before its sleep is
    // recorded.
    for (const auto& r : rounds) EXPECT_NE(LogText().find(r.Warning), std::string::npos) << r.Warning;
    EXPECT_TRUE(Console.WaitFor("[Relay] Registro rejeitado: ERR\n"));
    EXPECT_TRUE(Console.WaitFor("[Relay] Erro: Conexao fechada pelo relay — reconectando em 60s\n"));
}

// A rejection that echoes the registration back keeps the token out of the log and the console.
TEST_F(RelayAgentTest, RejectionEchoingTheTokenIsMasked) {
    StartAgent(Options());
    auto control = Relay.Accept();
    ASSERT_TRUE(control);
    const auto line = control->ReadLine();
    ASSERT_TRUE(line);
    // The line read still ends in "\r\n", so the echo is a complete answer with the token in
    // clear.
    control->Send("ERR bad " + *line);
    EXPECT_TRUE(WaitForLog("RelayAgent: registro rejeitado — ERR bad REGISTER empresa_id=EMP42 token=***"));
    EXPECT_TRUE(Console.WaitFor("[Relay] Resposta: ERR bad REGISTER empresa_id=EMP42 token=***\n"));
}

TEST_F(RelayAgentTest, SilentRelayTimesOutAndReconnects) {
    TRelayOptions o = Options();
    // The one timeout covers both silences below: no answer to REGISTER, and a quiet control
    // connection after "OK".
    o.ReadTimeout = 150ms;
    StartAgent(o);
    auto first = Relay.Accept();  // never answers the registration
    ASSERT_TRUE(first);
    EXPECT_TRUE(WaitForLog("RelayAgent: Tempo esgotado aguardando o relay — reconectando em 10s"));
    auto second = Register();  // then goes quiet after OK
    ASSERT_TRUE(second);
    // The delay is 20 s and not 10 s: a successful registration alone does not reset the back-off.
    EXPECT_TRUE(WaitForLog("RelayAgent: Tempo esgotado aguardando o relay — reconectando em 20s"));
    EXPECT_TRUE(Relay.Accept());
}

TEST_F(RelayAgentTest, UnreachableRelayIsRetried) {
    // Closed before the agent starts, so even its first attempt is refused.
    Relay.StopListening();
    StartAgent(Options());
    EXPECT_TRUE(WaitForLog("[WARNING] RelayAgent: Falha ao conectar a 127.0.0.1:"));
    // A wait of 20 s needs a second failed attempt, so this proves the retry, which the first
    // warning alone would not.
    EXPECT_TRUE(WaitForLog("— reconectando em 20s"));
}

// Session bytes reach the local port and come back; the bytes the relay sends right behind its "OK" too.
TEST_F(RelayAgentTest, NewSessionJoinsAndPipesBothWays) {
    // A second fake relay stands in for the local server, as only its accepting, reading and
    // writing are needed.
    TFakeRelay local;
    StartAgent(Options(), std::to_string(local.Port()));
    auto control = Register();
    ASSERT_TRUE(control);
    // "OK" and the first request leave in one send, so the agent may read both together; what
    // follows the "OK" line must be passed on, not dropped. The client word before the id must be
    // skipped.
    auto session = JoinSession(Relay, *control, "s-1", "OK\r\n{\"command\":\"ping\"}\n", "client=203.0.113.9 ");
    ASSERT_TRUE(session);
    auto server = local.Accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->ReadLine(), "{\"command\":\"ping\"}\n");
    server->Send("{\"status\":\"ok\",\"message\":\"pong\"}\n");
    EXPECT_EQ(session->ReadLine(), "{\"status\":\"ok\",\"message\":\"pong\"}\n");
    const std::string big(100000, 'x');  // more than one pump chunk
    session->Send(big + "\n");
    EXPECT_EQ(server->ReadLine(), big + "\n");
    EXPECT_TRUE(WaitForLog("[INFO] RelayAgent: nova sessão s-1\n"));
    EXPECT_TRUE(WaitForLog("[INFO] RelayAgent: pipe ativo — sessão s-1\n"));

    // The control connection goes on while the session runs.
    control->Send("PING\r\n");
    EXPECT_EQ(control->ReadLine(), "PONG\r\n");

    session->Close();  // one side ends: the other is closed too
    EXPECT_TRUE(server->WaitClosed(5s));
}

TEST_F(RelayAgentTest, LocalSideEndingClosesTheRelaySide) {
    TFakeRelay local;
    StartAgent(Options(), std::to_string(local.Port()));
    auto control = Register();
    ASSERT_TRUE(control);
    auto session = JoinSession(Relay, *control, "s-2");
    ASSERT_TRUE(session);
    auto server = local.Accept();
    ASSERT_TRUE(server);
    // The opposite direction of the closing above: here the local end goes first.
    server->Close();
    EXPECT_TRUE(session->WaitClosed(5s));
}

TEST_F(RelayAgentTest, RefusedJoinOpensNoLocalConnection) {
    TSilentListener local;
    StartAgent(Options(), std::to_string(local.Port()));
    auto control = Register();
    ASSERT_TRUE(control);
    auto session = JoinSession(Relay, *control, "s-3", "NO such session\r\n");
    ASSERT_TRUE(session);
    EXPECT_TRUE(WaitForLog("[WARNING] RelayAgent: JOIN rejeitado para s-3 — NO such session\n"));
    // The session's close shows that the agent is done with it; asking the listener earlier could
    // miss a connection still to come.
    EXPECT_TRUE(session->WaitClosed(5s));
    EXPECT_FALSE(local.AnyoneConnected());
}

TEST_F(RelayAgentTest, UnreachableLocalServerDropsTheSession) {
    TFakeRelay local;
    // The port number is taken while the listener is open, then the listener closes so that
    // connecting to it fails.
    const int localPort = local.Port();
    local.StopListening();
    StartAgent(Options(), std::to_string(localPort));
    auto control = Register();
    ASSERT_TRUE(control);
    // The JOIN still gets its "OK", because the agent dials the local port only after that answer.
    auto session = JoinSession(Relay, *control, "s-4");
    ASSERT_TRUE(session);
    EXPECT_TRUE(WaitForLog("[WARNING] RelayAgent: HandleSession erro — Falha ao conectar a 127.0.0.1:"));
    EXPECT_TRUE(session->WaitClosed(5s));
}

// A relay announcing more sessions than the limit gets no more joins until one ends.
TEST_F(RelayAgentTest, ConcurrentSessionsAreBounded) {
    TFakeRelay local;
    TRelayOptions o = Options();
    o.MaxSessions = 1;
    StartAgent(o, std::to_string(local.Port()));
    auto control = Register();
    ASSERT_TRUE(control);
    auto first = JoinSession(Relay, *control, "a");
    ASSERT_TRUE(first);
    // Once the local side is connected, session "a" surely holds the only slot before "b" is
    // announced.
    auto server = local.Accept();
    ASSERT_TRUE(server);

    control->Send("NEW_SESSION session_id=b\r\n");
    EXPECT_TRUE(WaitForLog("[WARNING] RelayAgent: limite de 1 sessões atingido — sessão b recusada\n"));
    EXPECT_EQ(Agent->ActiveSessions(), 1);

    first->Close();
    ASSERT_TRUE(server->WaitClosed(5s));
    // The slot may be freed a little after the sockets close, and announcing "c" before that would
    // get it refused like "b".
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Agent->ActiveSessions() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    control->Send("NEW_SESSION session_id=c\r\n");
    // If "b" had dialled the relay in spite of the refusal, its JOIN would be read here instead of
    // the one for "c".
    auto third = Relay.Accept();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->ReadLine(), "JOIN session_id=c\r\n");
}

// Every wait ends at once on a stop: the back-off, a control read, a JOIN answer and a running pipe.
TEST_F(RelayAgentTest, StopInterruptsEveryWait) {
    enum TWait { wBackoff, wControlRead, wJoinAnswer, wPipe };
    // Each round has its own relays and agent but shares the fixture's log. The back-off round
    // comes first, so the rejection it waits for cannot be a leftover.
    for (const TWait wait : {wBackoff, wControlRead, wJoinAnswer, wPipe}) {
        SCOPED_TRACE(wait);
        TFakeRelay relay;
        TFakeRelay local;
        TRelayOptions o = Options();
        o.Sleep = nullptr;  // the real, interruptible back-off wait
        TRelayAgent agent("127.0.0.1", relay.Port(), "EMP42", kToken, std::to_string(local.Port()), o);
        agent.Start();
        auto control = relay.Accept();
        ASSERT_TRUE(control);
        ASSERT_TRUE(control->ReadLine());
        std::unique_ptr<TFakeRelayConn> session;
        std::unique_ptr<TFakeRelayConn> server;
        if (wait == wBackoff) {
            // A rejection sends the agent into its 10 s back-off, far above the 1 s allowed for
            // stopping.
            control->Send("NO\r\n");
            ASSERT_TRUE(WaitForLog("RelayAgent: registro rejeitado — NO"));
        } else {
            control->Send("OK\r\n");
        }
        if (wait == wJoinAnswer || wait == wPipe) {
            // The empty answer holds the agent in its wait for the JOIN reply; "OK" lets it go on
            // to the pipe.
            session = JoinSession(relay, *control, "z", wait == wPipe ? "OK\r\n" : "");
            ASSERT_TRUE(session);
        }
        if (wait == wPipe) {
            server = local.Accept();
            ASSERT_TRUE(server);
        }
        // The clock starts once the agent has been led to the wait under test, and WaitFor is
        // inside the measured time, so the thread must really have ended.
        const auto t0 = std::chrono::steady_clock::now();
        agent.Terminate();
        agent.WaitFor();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        // Only the pipe round has a local connection, and stopping must close it as well.
        if (server) {
            EXPECT_TRUE(server->WaitClosed(1s));
        }
    }
}

// The relay settings: an id and a token are both needed; the session bound has a floor.
TEST(RelayConfig, IdentityAndSessionBound) {
    // The disabled line is expected only when the ini asks for the relay but lacks an id or token;
    // a lone space counts as empty, and Enabled=false stays silent. MaxSessions=7 is kept, 0 falls
    // back to 50, and a disabled relay reports 50 even with 7 in the ini.
    const struct {
        const char* Ini;
        bool Enabled;
        int MaxSessions;
        bool DisabledLine;
    } cases[] = {
        {"[Relay]\nEnabled=true\nHost=127.0.0.1\nToken=t\n", false, 50, true},
        {"[Relay]\nEnabled=true\nHost=127.0.0.1\nEmpresaID=E1\n", false, 50, true},
        {"[Relay]\nEnabled=true\nHost=127.0.0.1\nEmpresaID= \nToken=t\n", false, 50, true},
        {"[Relay]\nEnabled=true\nHost=127.0.0.1\nEmpresaID=E1\nToken=t\n", true, 50, false},
        {"[Relay]\nEnabled=true\nEmpresaID=E1\nToken=t\nMaxSessions=7\n", true, 7, false},
        {"[Relay]\nEnabled=true\nEmpresaID=E1\nToken=t\nMaxSessions=0\n", true, 50, false},
        {"[Relay]\nEnabled=false\nEmpresaID=E1\nToken=t\nMaxSessions=7\n", false, 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Ini);
        TTempDir dir;
        const std::string path = dir.Path() + "/vexaserver.ini";
        std::ofstream(path) << c.Ini;
        std::ostringstream out;
        std::streambuf* const old = std::cout.rdbuf(out.rdbuf());
        LoadServerConfig(path);
        // Put back before the stream goes out of scope, or std::cout would keep writing to a
        // destroyed buffer.
        std::cout.rdbuf(old);
        EXPECT_EQ(ServerConfig().RelayEnabled, c.Enabled);
        // The rows after MaxSessions=7 expect 50 again, so a load must not carry over the value of
        // the one before.
        EXPECT_EQ(ServerConfig().RelayMaxSessions, c.MaxSessions);
        EXPECT_EQ(
            out.str().find("[Config] Relay desabilitado: EmpresaID ou Token vazios\n") != std::string::npos,
            c.DisabledLine
        ) << out.str();
    }
}
}  // namespace
