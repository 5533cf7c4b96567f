#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/BuildPaths.hpp"
#include "support/LogMark.hpp"

// The real server binary run from a test folder with its own INI. Unless the test names TARLIX_PORT itself, the
// server binds a port of the system's choosing (TARLIX_PORT=0) and the harness reads it from the banner, so no
// other process can take the port between its choice and the bind. It dies with the test process, and a
// constructor that throws leaves nothing running.
class TServerProcess {
public:
    struct TOptions {
        std::string Binary = kServerBinary;
        std::optional<std::string> Ini;          // contents of vexaserver.ini; nullopt: no file
        std::map<std::string, std::string> Env;  // extra environment
        bool WaitForPort = true;                 // else the constructor returns at once (Port() may be 0)
        // The tests' password cost (support/TestPasswordCost.hpp) is added to an INI that names none.
        bool TestPasswordCost = true;
    };

    explicit TServerProcess(TOptions options);
    TServerProcess() : TServerProcess(TOptions{}) {}
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    int Port() const { return FPort; }
    const std::string& Dir() const { return FDir; }
    pid_t Pid() const { return FPid; }
    // Everything the process printed so far (stdout and stderr).
    std::string Output() const;
    // Polls the output until it contains `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
    // Sends `sig` and waits for the exit; the exit status, or nullopt when it did not exit in time.
    std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to exit by itself.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    bool Running();
    // What the server wrote to its daily logs (logs/*_server.log) since it started.
    std::string ServerLog() const;

private:
    void Launch(const TOptions& options);
    // The port the banner names once the server listens; 0 when it exited first or the deadline passed.
    int WaitForBannerPort(std::chrono::milliseconds timeout);
    // Stops the process (SIGTERM, then SIGKILL) and removes its folder.
    void Kill() noexcept;

    std::string FDir;
    TLogMark FLog;  // the folder is new: everything in it is this server's
    int FPort = 0;
    pid_t FPid = -1;
    std::optional<int> FExit;
};
