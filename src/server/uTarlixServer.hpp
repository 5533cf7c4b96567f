#pragma once

#include <atomic>
#include <memory>
#include <string>

class TTarlixAsyncServer;
class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TRelayAgent;

// Set by the signal handler; polled by the main loop.
inline std::atomic<int> StopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Installs the handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void InstallStopSignals();

// The application: builds the services in order, serves, and tears them down in reverse.
class TTarlixServer {
public:
    TTarlixServer();
    ~TTarlixServer();
    TTarlixServer(const TTarlixServer&) = delete;
    TTarlixServer& operator=(const TTarlixServer&) = delete;

    // Runs until a stop is requested; returns the process exit code.
    int DoRun();
    void StartServer();
    void StopServer();
    // Requests were still running at stop: the services they use were left alive, so the process must end
    // without running destructors (std::quick_exit).
    bool RequestsAbandoned() const { return FRequestsAbandoned; }

private:
    std::unique_ptr<TClientSessionManager> FSessionManager;
    std::unique_ptr<TDatabaseManager> FDatabaseManager;
    std::unique_ptr<TCommandProcessor> FCommandProcessor;
    std::unique_ptr<TTarlixAsyncServer> FServer;
    std::unique_ptr<TRelayAgent> FRelayAgent;  // last: started last, stopped first
    bool FRequestsAbandoned = false;
};
