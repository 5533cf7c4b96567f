#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "uplatform.hpp"

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;

inline constexpr int MAX_REQ_PER_SEC = 30;
inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int kWriteTimeoutMs = 5000;

class TTarlixAsyncServer;

// Per-connection line state: framing, limits and token binding. Kept apart from the socket so the rules can
// be driven without one (tests, the fuzzer).
class TLineSession {
public:
    enum class TResult { Continue, Close };
    using TTickClock = std::function<uint64_t()>;  // monotonic milliseconds

    TLineSession(
        TClientSessionManager& sessions, TCommandProcessor& processor, std::string remoteIP, TTickClock tick = TickMs
    );

    // Appends received bytes and handles every complete line; answers are appended to `out`, each with its LF.
    TResult OnRead(std::string_view bytes, std::string& out);
    TResult ProcessLine(std::string_view line, std::string& out);

    bool Authenticated() const { return FAuthenticated; }
    const std::string& Token() const { return FToken; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    uint64_t AuthDeadline() const { return FAuthDeadline; }
    size_t Buffered() const { return FBuffer.size(); }

private:
    TClientSessionManager& FSessions;
    TCommandProcessor& FProcessor;
    std::string FRemoteIP;
    TTickClock FTick;
    std::string FBuffer;   // bytes not yet consumed
    size_t FScanFrom = 0;  // no LF before this offset of FBuffer
    std::string FToken;
    bool FAuthenticated = false;
    int FRateCount = 0;
    uint64_t FRateWindow;
    uint64_t FAuthDeadline;
};

// True for {"command":"ping"} written without blanks at top level (any letter case of the value).
bool IsCompactPing(std::string_view line);
inline constexpr std::string_view kCompactPong = R"({"status":"ok","message":"pong"})";

// One socket. Its reads and writes form one chain (a read, its answers written, the next read), so their
// handlers never overlap; the timers and Close() only close the socket under FLock, and the chain notices
// and finishes the connection. No strand: each completion runs where it completes, without extra hops.
class TTarlixConnection : public std::enable_shared_from_this<TTarlixConnection> {
public:
    TTarlixConnection(TTarlixAsyncServer& server, asio::ip::tcp::socket socket);
    void Start();
    void Close();  // safe from any thread

private:
    void DoRead();
    void OnReadDone(const std::error_code& ec, size_t n);
    void DoWrite();
    void OnWriteDone(const std::error_code& ec);
    void CloseLocked();
    // Ends the connection from the chain: session and pooled connections released once.
    void Finish();
    void BeforeDestroy();

    TTarlixAsyncServer& FServer;
    std::mutex FLock;  // guards FSocket, both timers and FClosed between the chain, the timers and Close()
    asio::ip::tcp::socket FSocket;
    asio::steady_timer FAuthTimer;
    asio::steady_timer FWriteTimer;
    bool FClosed = false;
    std::atomic<bool> FBound{false};  // a valid token was seen; read by the authentication timer
    // Touched only by the chain.
    std::unique_ptr<TLineSession> FLines;
    std::vector<char> FReadBuf;
    std::string FOut;
    std::string FPending;  // answers waiting for a slow reader
    bool FCloseAfterWrite = false;
    bool FFinished = false;
};

// Asynchronous TCP server: shared worker threads, a cap on connections.
class TTarlixAsyncServer {
public:
    TTarlixAsyncServer(
        int port,
        int workerThreads,
        TClientSessionManager& sessions,
        TDatabaseManager& pool,
        TCommandProcessor& processor
    );
    ~TTarlixAsyncServer();

    void Start();  // binds and starts the workers; throws when the port cannot be bound
    void Shutdown();

    int MaxConnections = 100;
    int Port() const { return FPort; }

    TClientSessionManager& SessionMgr;
    TDatabaseManager& DbMgr;
    TCommandProcessor& CmdProcessor;

private:
    friend class TTarlixConnection;
    void DoAccept();
    void Forget(TTarlixConnection* c);

    int FPort;
    int FWorkerThreads;
    asio::io_context FIo;
    asio::ip::tcp::acceptor FAcceptor;
    std::vector<std::thread> FWorkers;
    std::atomic<bool> FStopped{false};

    std::mutex FConnLock;  // guards FConnections
    std::unordered_map<TTarlixConnection*, std::shared_ptr<TTarlixConnection>> FConnections;
};
