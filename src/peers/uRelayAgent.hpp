#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class TLogger;

// The session id of a "NEW_SESSION" control line: the rest of its first "session_id=" word; nothing when the line
// is not a NEW_SESSION line or names no id.
std::optional<std::string> RelaySessionIdOf(std::string_view line);

// Timing and limits of the agent; tests shorten them and inject the back-off wait and the outputs.
struct TRelayOptions {
    std::chrono::milliseconds RetryDelay{10000};
    std::chrono::milliseconds MaxRetryDelay{60000};
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds LocalConnectTimeout{5000};
    // Longest wait for one control line, and for the answer to a JOIN.
    std::chrono::milliseconds ReadTimeout{90000};
    // Concurrent relayed sessions: each one holds a connection of the server's 100.
    int MaxSessions = 50;
    // The back-off wait; empty: a wait that a stop interrupts.
    std::function<void(std::chrono::milliseconds)> Sleep;
    // Where log lines go; null: the process-wide server log.
    TLogger* Log = nullptr;
    // Where console lines go (one line, no LF); empty: standard output.
    std::function<void(std::string_view)> Console;
};

// Dials out to a relay server, registers, and pipes each relayed session to the server's own listening port.
class TRelayAgent {
public:
    TRelayAgent(
        std::string relayHost,
        int relayPort,
        std::string empresaID,
        std::string token,
        std::string localPort,
        TRelayOptions options = {}
    );
    // Stops and joins every thread of the agent.
    ~TRelayAgent();
    TRelayAgent(const TRelayAgent&) = delete;
    TRelayAgent& operator=(const TRelayAgent&) = delete;

    // Starts the control thread.
    void Start();
    // Asks every thread to end: waits, reads and byte pumps return at once.
    void Terminate() noexcept;
    // Joins the control thread and every session thread.
    void WaitFor() noexcept;
    bool Terminated() const noexcept { return FTerminated.load(); }
    int ActiveSessions() const;

    // The reconnect loop (the control thread's body).
    void Execute();
    // One control connection from connect to loss; throws when the connection fails.
    void RunControlLoop();
    // One relayed session: JOIN, the local connection, then the two byte pumps until either side ends.
    void HandleSession(const std::string& sessionId);

private:
    struct TSessionThread {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    TLogger& Log() const;
    void Say(std::string_view line) const;
    std::string Masked(std::string_view relayText) const;
    void WaitBackoff(std::chrono::milliseconds delay);
    void StartSession(const std::string& sessionId);
    void ReapSessions(bool all) noexcept;

    std::string FRelayHost;
    int FRelayPort;
    std::string FEmpresaID;
    std::string FToken;
    std::string FLocalPort;
    TRelayOptions FOptions;

    std::atomic<bool> FTerminated{false};
    // Written once by Terminate; every socket wait of the agent polls it beside its socket.
    int FWakeFd = -1;
    std::mutex FStopLock;  // guards nothing but the back-off wait's condition
    std::condition_variable FStopSignal;
    std::thread FThread;

    mutable std::mutex FSessionsLock;  // guards FSessions
    std::list<TSessionThread> FSessions;
};
