#include "support/ServerProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/LineClient.hpp"
#include "support/TestDirs.hpp"
#include "support/TestPasswordCost.hpp"
#include "support/TestReads.hpp"

extern char** environ;  // NOLINT: POSIX declares it nowhere

namespace fs = std::filesystem;

namespace {
// The server finds its INI and writes its logs beside its own path (/proc/self/exe), so it runs from the test's
// folder: a hard link there costs nothing, where a copy of a debug build costs 180 MB per running test. A
// symbolic link would not do (the kernel resolves it). Only across file systems is the binary copied.
void LinkBinary(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
}

// fork + exec rather than posix_spawn: the child asks to be killed when the test process dies, so a crashed or
// killed test never leaves its server running. Everything the child uses is built before the fork.
pid_t SpawnServer(const std::string& bin, std::vector<char*>& envp, const std::string& outPath) {
    const pid_t parent = ::getpid();
    std::string binStr = bin;
    char* argv[] = {binStr.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // The child: async-signal-safe calls only.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(127);
    ::execve(binStr.c_str(), argv, envp.data());
    ::_exit(127);
}
}  // namespace

TServerProcess::TServerProcess(TOptions options) : FDir(NewTestDir("vexasrv")), FLog(FDir + "/logs") {
    try {
        Launch(options);
    } catch (...) {
        Kill();  // a server that did not listen in time is not left behind
        throw;
    }
}

void TServerProcess::Launch(const TOptions& options) {
    const fs::path bin = fs::path(FDir) / "vexaserver";
    LinkBinary(options.Binary, bin);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["TARLIX_PORT"] = "0";
    for (const auto& [k, v] : options.Env) env[k] = v;
    if (options.Ini) {
        std::ofstream ini(fs::path(FDir) / "vexaserver.ini");
        ini << *options.Ini;
        if (options.TestPasswordCost && options.Ini->find("PasswordHash") == std::string::npos)
            ini << TestPasswordCostIni();
    }
    const std::string& fixed = env["TARLIX_PORT"];
    if (!fixed.empty() && fixed != "0") FPort = std::atoi(fixed.c_str());

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    FPid = SpawnServer(bin.string(), envp, FDir + "/output.txt");
    if (!options.WaitForPort) return;
    // Generous: a hang guard for a loaded machine or a sanitizer build, not a timing rule.
    if (FPort == 0) FPort = WaitForBannerPort(std::chrono::seconds(60));
    if (FPort == 0 || !WaitForPort(FPort, std::chrono::seconds(10)))
        throw std::runtime_error("server did not listen on its port; output:\n" + Output());
}

int TServerProcess::WaitForBannerPort(std::chrono::milliseconds timeout) {
    static constexpr std::string_view kPortLine = "\n Porta: ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string out = Output();
        if (const size_t at = out.find(kPortLine); at != std::string::npos) {
            const size_t from = at + kPortLine.size();
            const size_t end = out.find('\n', from);
            if (end != std::string::npos) return std::atoi(out.substr(from, end - from).c_str());
        }
        if (!Running() || std::chrono::steady_clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TServerProcess::Kill() noexcept {
    try {
        if (FPid > 0 && !FExit) {
            if (!Stop(SIGTERM, std::chrono::seconds(5))) {
                ::kill(FPid, SIGKILL);
                WaitExit(std::chrono::seconds(5));
            }
        }
        std::error_code ec;
        if (!std::getenv("VEXA_KEEP_TEST_DIRS")) fs::remove_all(FDir, ec);
    } catch (...) {
    }
}

TServerProcess::~TServerProcess() {
    Kill();
}

std::string TServerProcess::Output() const {
    return ReadAll(FDir + "/output.txt");
}

bool TServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Output().find(text) != std::string::npos;
}

bool TServerProcess::Running() {
    return !WaitExit(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> TServerProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (FExit) return FExit;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(FPid, &status, WNOHANG);
        if (r == FPid) {
            FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return FExit;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<int> TServerProcess::Stop(int sig, std::chrono::milliseconds timeout) {
    if (FExit) return FExit;
    ::kill(FPid, sig);
    return WaitExit(timeout);
}

std::string TServerProcess::ServerLog() const {
    return FLog.Text();
}
