#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/uplatform.hpp"

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TRequestPool;

inline constexpr int MAX_REQ_PER_SEC = 30;
inline constexpr uint64_t AUTH_TIMEOUT_MS = 15000;
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int kWriteTimeoutMs = 5000;
// At stop, requests in flight get this long to finish before they are abandoned.
inline constexpr std::chrono::milliseconds kStopRequestGrace{2000};

class TTarlixAsyncServer;

// Per-connection line state: framing, limits and token binding. Kept apart from the socket so the rules can
// be driven without one (tests, the fuzzer).
class TLineSession {
public:
    // Dispatch: a line for the processor; the lines after it wait until its answer is out.
    enum class TResult { Continue, Close, Dispatch };
    using TTickClock = std::function<uint64_t()>;  // monotonic milliseconds

    TLineSession(
        TClientSessionManager& sessions, TCommandProcessor& processor, std::string remoteIP, TTickClock tick = TickMs
    );

    // Appends received bytes and handles every complete line, running the processor inline; answers are
    // appended to `out`, each with its LF.
    TResult OnRead(std::string_view bytes, std::string& out);

    // The same in steps, for the network threads. Append keeps the bytes (Close past the buffer cap); Next
    // handles complete lines in order, answering the compact ping into `out` itself, and stops at the first line
    // that needs the processor: that line goes to `request` and the result is Dispatch. Continue: no complete
    // line left.
    TResult Append(std::string_view bytes);
    TResult Next(std::string& out, std::string& request);

    bool Authenticated() const { return FAuthenticated; }
    const std::string& Token() const { return FToken; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    uint64_t AuthDeadline() const { return FAuthDeadline; }
    size_t Buffered() const { return FBuffer.size(); }

private:
    TResult ProcessLine(std::string_view line, std::string& out, std::string& request);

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

class TTarlixConnection : public std::enable_shared_from_this<TTarlixConnection> {
public:
    TTarlixConnection(TTarlixAsyncServer& server, asio::ip::tcp::socket socket);
    void Start();
    void Close();  // safe from any thread

private:
    // Moves the connection on: writes pending answers, dispatches the next request or reads. Runs on the strand
    // when nothing is being written and no request is in flight, so one connection never has two of either.
    void Pump();
    void DoRead();
    void OnReadDone(const std::error_code& ec, size_t n);
    void DoWrite();
    void Dispatch(std::string line);
    void OnAnswer(std::string answer, bool failed);
    void CloseOnStrand();
    void BeforeDestroy();

    TTarlixAsyncServer& FServer;
    asio::ip::tcp::socket FSocket;
    asio::strand<asio::any_io_executor> FStrand;
    asio::steady_timer FAuthTimer;
    asio::steady_timer FWriteTimer;
    std::unique_ptr<TLineSession> FLines;
    std::vector<char> FReadBuf;
    std::string FOut;
    std::string FPending;  // a line waiting for the answers before it to be written
    bool FHasPending = false;
    bool FClosed = false;
    bool FCloseAfterWrite = false;
};

// Asynchronous TCP server: a strand per connection, network threads that only read, frame and write, a bounded
// pool of request threads for everything else, a cap on connections.
class TTarlixAsyncServer {
public:
    TTarlixAsyncServer(
        int port,
        int workerThreads,
        int requestThreads,
        TClientSessionManager& sessions,
        TDatabaseManager& pool,
        TCommandProcessor& processor
    );
    ~TTarlixAsyncServer();

    void Start();  // binds and starts the threads; throws when the port cannot be bound
    // Stops accepting, closes every connection, gives requests in flight `grace` to finish and stops the threads.
    // Returns the number of requests abandoned at the deadline: while they run, this object and everything the
    // requests use (processor, pool, sessions) must stay alive, so the caller then leaks them and ends the process.
    int Shutdown(std::chrono::milliseconds grace = kStopRequestGrace);
    int RequestThreads() const;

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
    std::unique_ptr<TRequestPool> FRequests;  // after FIo: its tasks post to the connections' strands
    std::vector<std::thread> FWorkers;
    std::atomic<bool> FStopped{false};
    int FAbandoned = 0;

    std::mutex FConnLock;  // guards FConnections
    std::unordered_map<TTarlixConnection*, std::shared_ptr<TTarlixConnection>> FConnections;
};
