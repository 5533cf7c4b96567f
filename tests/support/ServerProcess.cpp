#include "support/ServerProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/LineClient.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string NewTempDir() {
    char tmpl[] = "/tmp/vexasrv-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

TServerProcess::TServerProcess(TOptions options) : FDir(NewTempDir()), FLog(FDir + "/logs") {
    const fs::path bin = fs::path(FDir) / "vexaserver";
    fs::copy_file(options.Binary, bin);
    FPort = FreeTcpPort();

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env.erase("TARLIX_PORT");
    for (const auto& [k, v] : options.Env) env[k] = v;
    if (options.Ini) {
        std::string ini = *options.Ini;
        if (options.PortInIni && ini.find("[Server]") == std::string::npos)
            ini += "\n[Server]\nPort=" + std::to_string(FPort) + "\n";
        std::ofstream(fs::path(FDir) / "vexaserver.ini") << ini;
    } else if (options.PortInIni) {
        std::ofstream(fs::path(FDir) / "vexaserver.ini") << "[Server]\nPort=" << FPort << "\n";
    }
    if (!options.PortInIni && !env.count("TARLIX_PORT")) env["TARLIX_PORT"] = std::to_string(FPort);
    if (env.count("TARLIX_PORT")) FPort = std::atoi(env["TARLIX_PORT"].c_str());

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string outPath = FDir + "/output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string binStr = bin.string();
    char* argv[] = {binStr.data(), nullptr};
    const int rc = posix_spawn(&FPid, binStr.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    if (options.WaitForPort && !WaitForPort(FPort, std::chrono::seconds(10)))
        throw std::runtime_error("server did not listen on its port; output:\n" + Output());
}

TServerProcess::~TServerProcess() {
    if (FPid > 0 && !FExit) {
        if (!Stop(SIGTERM, std::chrono::seconds(5))) {
            ::kill(FPid, SIGKILL);
            WaitExit(std::chrono::seconds(5));
        }
    }
    std::error_code ec;
    if (!std::getenv("VEXA_KEEP_TEST_DIRS")) fs::remove_all(FDir, ec);
}

std::string TServerProcess::Output() const {
    return ReadFile(FDir + "/output.txt");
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
