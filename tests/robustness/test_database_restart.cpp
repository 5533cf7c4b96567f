// PostgreSQL stopped as by a crash while requests are in flight, and started again. The cluster is the
// test's own, so restarting it disturbs no other test. The server must keep answering (failures are answers,
// sessions survive), recover without a restart of its own, and lose no write it acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/uPgConnection.hpp"
#include "support/BuildPaths.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RestartClock = std::chrono::steady_clock;

namespace {
// Runs a program with extra environment; its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PgBinDir() {
    std::string best;
    std::error_code ec;
    for (const auto& v : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = (v.path() / "bin").string();
        if (fs::exists(bin + "/initdb") && bin > best) best = bin;
    }
    return best;
}

// A PostgreSQL cluster of this test alone: trust authentication on 127.0.0.1 and a socket in its folder.
class TPrivateCluster {
public:
    TPrivateCluster() : FBin(PgBinDir()), FPort(FreeTcpPort()) {
        char tmpl[] = "/tmp/vexapg-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        FDir = tmpl;
        if (::geteuid() == 0) RunProgram({"chown", "postgres", FDir});
        StartWatchdog();
        Ok = !FBin.empty() &&
             AsOwner(
                 {FBin + "/initdb", "-D", FDir + "/data", "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync"}
             ) == 0;
        // Another process may bind the port between its choice and the start: then another port.
        for (int attempt = 0; Ok && !FStarted && attempt < 5; ++attempt) {
            if (attempt > 0) FPort = FreeTcpPort();
            FStarted = Start();
        }
        Ok = Ok && FStarted;
    }
    ~TPrivateCluster() {
        AsOwner({FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "immediate", "-w", "stop"});
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    bool Start() {
        return AsOwner(
                   {FBin + "/pg_ctl",
                    "-D",
                    FDir + "/data",
                    "-w",
                    "-t",
                    "30",
                    "-l",
                    FDir + "/log",
                    "-o",
                    "-p " + std::to_string(FPort) + " -k " + FDir + " -c listen_addresses=127.0.0.1",
                    "start"}
               ) == 0;
    }
    // Stops as a crash would (no shutdown checkpoint); the next start replays the log.
    bool Crash() { return AsOwner({FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "immediate", "-w", "stop"}) == 0; }
    int Port() const { return FPort; }
    std::map<std::string, std::string> Env() const {
        return {
            {"PGHOST", "127.0.0.1"},
            {"PGPORT", std::to_string(FPort)},
            {"PGUSER", "postgres"},
            {"PGPASSWORD", "unused"}};
    }
    bool Ok = false;

private:
    // A watcher in a session of its own stops the cluster and removes its folder once this test process is gone,
    // however it ends: a crashed or killed test leaves no PostgreSQL behind. After a normal end it finds nothing.
    void StartWatchdog() const {
        std::vector<std::string> argv = {
            "sh",
            "-c",
            R"(tail --pid="$1" -f /dev/null; dir="$2"; shift 2; "$@"; rm -rf "$dir")",
            "vexapg-watchdog",
            std::to_string(::getpid()),
            FDir};
        if (::geteuid() == 0) argv.insert(argv.end(), {"runuser", "-u", "postgres", "--"});
        argv.insert(argv.end(), {FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "immediate", "-w", "stop"});
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_t actions;  // not the test's output: the test runner would wait for the watcher
        posix_spawn_file_actions_init(&actions);
        for (const int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        pid_t pid = -1;
        posix_spawnp(&pid, "sh", &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    int AsOwner(std::vector<std::string> argv) const {
        if (::geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        return RunProgram(argv);
    }
    std::string FBin;
    std::string FDir;
    int FPort;
    bool FStarted = false;
};

struct TOutcome {
    std::string Login;
    std::optional<std::string> Answer;
    RestartClock::time_point SentAt;
};

std::string StatusOf(const std::string& answer) {
    const auto j = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("status") || !j["status"].is_string()) return "<not an answer>";
    return j["status"].get<std::string>();
}

TEST(DatabaseRestart, RequestsInFlightAreAnsweredTheServerRecoversAndNoAcknowledgedWriteIsLost) {
    TPrivateCluster pg;
    ASSERT_TRUE(pg.Ok) << "could not start a private PostgreSQL cluster";
    const std::string rolePassword = "rp_" + std::to_string(::getpid());
    const std::string adminPassword = "ap_" + std::to_string(::getpid());
    auto env = pg.Env();
    env["VEXA_ROLE_PASSWORD"] = rolePassword;
    env["VEXA_ADMIN_PASSWORD"] = adminPassword;
    env["VEXA_MIGRATE"] = (fs::path(kServerBinary).parent_path() / "vexa-migrate").string();
    ASSERT_EQ(RunProgram({std::string(kSourceDir) + "/scripts/tenant-create", "rst", "--demo"}, env), 0);

    TServerProcess::TOptions opt;
    opt.Ini = "[Database]\nHost=127.0.0.1\nPort=" + std::to_string(pg.Port()) +
              "\nDefaultRolePassword=" + rolePassword + "\n";
    TServerProcess srv(opt);
    const std::string login = R"({"command":"auth.login","data":{"login":"admin","senha":")" + adminPassword +
                              R"(","empresa_cod":1,"dbuser":"rst","dbname":"rst"}})";

    constexpr int kWriters = 3;
    std::vector<std::unique_ptr<TLineClient>> clients;
    std::vector<std::string> tokens;
    for (int i = 0; i <= kWriters; ++i) {  // the last one only reads
        auto c = std::make_unique<TLineClient>();
        ASSERT_TRUE(c->Connect(srv.Port()));
        const auto answer = c->Request(login, 30s);
        ASSERT_TRUE(answer && StatusOf(*answer) == "success") << answer.value_or("(none)");
        const auto j = nlohmann::json::parse(*answer);
        tokens.push_back(j["data"]["token"].get<std::string>());
        // A connection is bound by its first line carrying a token; until then it is closed 15 s after it opened.
        // Bound at once, so the logins of the others (slow on a loaded machine) cannot outlast that.
        const auto bound =
            c->Request(R"({"command":"usuario.buscar","token":")" + tokens.back() + R"(","data":{"cod":1}})", 30s);
        ASSERT_TRUE(bound && StatusOf(*bound) == "success") << bound.value_or("(none)");
        clients.push_back(std::move(c));
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> restarted{false};
    std::mutex lock;  // guards outcomes and the two success counters
    std::vector<TOutcome> outcomes;
    std::vector<int> okBefore(kWriters + 1, 0), okAfter(kWriters + 1, 0);
    int errorsWhileDown = 0;
    auto work = [&](int w) {
        TLineClient& c = *clients[static_cast<size_t>(w)];
        for (int i = 0; !stop; ++i) {
            std::string name, line;
            if (w < kWriters) {
                name = "w" + std::to_string(w) + "_" + std::to_string(i);
                line = R"({"command":"usuario.inserir","token":")" + tokens[static_cast<size_t>(w)] +
                       R"(","data":{"login":")" + name + R"(","senha":"s3nha","nome":"Fault test"}})";
            } else {
                line = R"({"command":"usuario.buscar","token":")" + tokens[static_cast<size_t>(w)] +
                       R"(","data":{"cod":1}})";
            }
            const auto sentAt = RestartClock::now();
            const bool after = restarted;
            const auto answer = c.Request(line, 60s);
            {
                const std::lock_guard g(lock);
                outcomes.push_back({name, answer, sentAt});
                if (answer && StatusOf(*answer) == "success") ++(after ? okAfter : okBefore)[static_cast<size_t>(w)];
                if (answer && StatusOf(*answer) == "error" && after) ++errorsWhileDown;
            }
            if (!answer) return;                // no answer: the failure is reported below
            std::this_thread::sleep_for(50ms);  // pacing under the 30 lines a second rule
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w <= kWriters; ++w) threads.emplace_back(work, w);

    auto everyone = [&](const std::vector<int>& counts, int atLeast) {
        const std::lock_guard g(lock);
        for (const int n : counts)
            if (n < atLeast) return false;
        return true;
    };
    auto waitFor = [&](const std::vector<int>& counts, int atLeast, std::chrono::seconds within) {
        const auto deadline = RestartClock::now() + within;
        while (!everyone(counts, atLeast) && RestartClock::now() < deadline) std::this_thread::sleep_for(20ms);
        return everyone(counts, atLeast);
    };
    const bool servedBefore = waitFor(okBefore, 3, 60s);
    restarted = true;
    const bool crashed = pg.Crash();
    // Down long enough for requests to fail (the pool's reconnection pauses hide a short outage).
    const auto downUntil = RestartClock::now() + 30s;
    auto sawErrors = [&] {
        const std::lock_guard g(lock);
        return errorsWhileDown >= 2;
    };
    while (!sawErrors() && RestartClock::now() < downUntil) std::this_thread::sleep_for(20ms);
    const bool errorsAnswered = sawErrors();
    const bool started = pg.Start();
    // Recovered once every connection is served again: one new user each. More would measure the limit on new
    // passwords (a tenant sets one every 6 s from one address once its first ten are spent), not the recovery.
    const bool servedAfter = waitFor(okAfter, 1, 90s);
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_TRUE(servedBefore);
    EXPECT_TRUE(crashed);
    EXPECT_TRUE(errorsAnswered) << "no error answer while the database was down";
    EXPECT_TRUE(started);
    EXPECT_TRUE(servedAfter) << "the server did not recover after the database restart";
    EXPECT_TRUE(srv.Running());

    std::set<std::string> acknowledged;
    int errors = 0;
    for (const TOutcome& o : outcomes) {
        ASSERT_TRUE(o.Answer.has_value()) << "a request got no answer (login " << o.Login << ")";
        const std::string status = StatusOf(*o.Answer);
        EXPECT_TRUE(status == "success" || status == "error") << *o.Answer;
        if (status == "success" && !o.Login.empty()) acknowledged.insert(o.Login);
        if (status == "error") ++errors;
    }
    RecordProperty("requests", static_cast<int>(outcomes.size()));
    RecordProperty("error_answers", errors);
    // Every error answer names what failed.
    for (const TOutcome& o : outcomes) {
        if (o.Answer && StatusOf(*o.Answer) == "error") {
            EXPECT_NE(o.Answer->find("\"message\" : \"Erro"), std::string::npos) << *o.Answer;
        }
    }

    TPgConnectParams p;
    p.Host = "127.0.0.1";
    p.Port = pg.Port();
    p.Database = "rst";
    p.User = "postgres";
    const auto conn = TPgConnection::Connect(p);
    const TPgResultSet rs = conn->Exec(R"(SELECT login FROM usuario."user" WHERE login LIKE 'w%')");
    std::set<std::string> stored;
    for (int r = 0; r < rs.Rows(); ++r) stored.insert(std::string(rs.Value(r, 0)));
    for (const std::string& name : acknowledged) EXPECT_TRUE(stored.count(name)) << "acknowledged but lost: " << name;
    EXPECT_GE(acknowledged.size(), static_cast<size_t>(kWriters * 4));  // three before, one after
}
}  // namespace
