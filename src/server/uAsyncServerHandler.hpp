#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/uLoginThrottle.hpp"
#include "core/uplatform.hpp"
#include "database/uStatementCancel.hpp"

class TClientSessionManager;
class TDatabaseManager;
class TCommandProcessor;
class TRequestPool;

// A connection may send MAX_REQ_PER_SEC lines at once, and goes on at that many lines a second: a bucket of that
// many lines, refilled as time passes. A fixed window closed a steady client after any pause in its reads.
inline constexpr int MAX_REQ_PER_SEC = 30;
// Milliseconds a connection may stay open without logging in ([Server] LoginTimeout, 15 s by default).
uint64_t AuthTimeoutMs();
inline constexpr size_t MAX_LINE_BUFFER = 4194304;
// Before a connection has shown a valid token, a line may hold this much of it without one: a login is a few
// hundred bytes. A line that names a live session's token within it, or a line of a connection whose login was
// answered with a token that still lives, may go on to MAX_LINE_BUFFER.
inline constexpr size_t kMaxLineBeforeLogin = 65536;
// A line under way must end this long after its first byte arrived ([Server] LineTimeout).
inline constexpr uint64_t kLineTimeoutMs = 30000;
// Defaults of the connection caps ([Server] settings of the same names).
inline constexpr int kMaxConnectionsPerAddress = 32;  // not yet authenticated, from one address
inline constexpr int kMaxConnectionsPerSession = 16;  // bound to one session's token
inline constexpr int kMaxConnectionsPerUser = 64;     // bound to any session of one user of one tenant
// Bytes received and not yet handled (lines under way, lines waiting) by all connections of one session, or of
// one address before they authenticate: room for one whole line and then some, never the caps times a line.
inline constexpr size_t kMaxBufferedPerClient = 8388608;
// Default of [Server] MaxUnauthenticatedMiB: what all connections not logged in may buffer together.
inline constexpr size_t kMaxUnauthenticatedMiB = 32;
// What one connection not logged in may always buffer, however full that share is: a login line and then some. So
// the share may be passed by at most this much per such connection (their number has its own cap).
inline constexpr size_t kUnauthenticatedBytesAlwaysHeld = 16384;
inline constexpr int kWriteTimeoutMs = 5000;
// While a request runs, the connection goes on reading (so lines are counted as they arrive) up to this many
// buffered bytes; past it, reading waits for the request.
inline constexpr size_t kReadAheadBytes = 262144;
// At stop, requests in flight get this long to finish before they are abandoned.
inline constexpr std::chrono::milliseconds kStopRequestGrace{2000};
// A line whose password check found another try of its key under way waits for its turn (no thread held) at
// most this many times; then the throttle's refusal is answered.
inline constexpr int kMaxLoginTurnWaits = 32;
// A parked password check (for a place in the queue of hashes, or for its key's turn) waits this long at most, then
// is answered "busy" or "wait" (an unauthenticated connection's, at the latest a second before the connection would
// be closed with no answer).
inline constexpr std::chrono::milliseconds kParkedCheckWait{10000};
// When an unauthenticated connection's 15 s are up, a request of it that no request thread has taken yet is answered
// "busy" and the connection closed after that answer; one that a thread runs (a password being checked: on a
// machine whose cores are all busy a hash that started a second before may take ten more) is let finish and
// answered first, for at most this long more (looked at every kLateAnswerPoll), its statements bounded by theirs.
inline constexpr std::chrono::milliseconds kLateAnswerGrace{30000};
inline constexpr std::chrono::milliseconds kLateAnswerPoll{100};

class TTarlixAsyncServer;

// Per-connection line state: framing, limits and token binding. Kept apart from the socket so the rules can
// be driven without one (tests, the fuzzer).
class TLineSession {
public:
    // Dispatch: a line for the processor; the lines after it wait until its answer is out.
    enum class TResult { Continue, Close, Dispatch };
    using TTickClock = std::function<uint64_t()>;  // monotonic milliseconds

    // Asked once, for the first valid token a connection carries: anything but Admitted refuses it.
    enum class TBind { Admitted, SessionFull, UserFull };
    using TTokenGate = std::function<TBind(const std::string& token)>;
    // Asked when a line not logged in passes kMaxLineBeforeLogin, for the token it carries or the one its
    // connection's login opened: true lets the line grow (the token is a live session's, whose bytes it now counts
    // against).
    using TVouchGate = std::function<bool(const std::string& token)>;

    TLineSession(
        TClientSessionManager& sessions, TCommandProcessor& processor, std::string remoteIP, TTickClock tick = TickMs
    );

    void SetTokenGate(TTokenGate gate) { FTokenGate = std::move(gate); }
    void SetVouchGate(TVouchGate gate) { FVouchGate = std::move(gate); }
    void SetLineTimeout(uint64_t ms) { FLineTimeoutMs = ms; }

    // Appends received bytes and handles every complete line, running the processor inline; answers are
    // appended to `out`, each with its LF.
    TResult OnRead(std::string_view bytes, std::string& out);

    // The same in steps, for the network threads. Append keeps the bytes (Close past the buffer cap) and counts
    // the lines they complete against the rate limit, as they arrive; Next handles complete lines in order,
    // answering the compact ping into `out` itself, and stops at the first line that needs the processor: that
    // line goes to `request` and the result is Dispatch. Continue: no complete line left. The line that broke the
    // rate limit closes the connection when Next reaches it, after the answers of the lines before it.
    TResult Append(std::string_view bytes);
    TResult Next(std::string& out, std::string& request);

    // An answer to one of this connection's lines: a login answered with a token makes the connection count as
    // logged in for the line bound while that session lives (it binds only once a line carries the token).
    void NoteAnswer(std::string_view answer);

    bool Authenticated() const { return FAuthenticated; }
    // Drops the line under way and reads no more: once the complete lines before it are answered, Next answers
    // `message` and closes.
    void Refuse(std::string_view message);
    bool Refused() const { return FRefused; }
    const std::string& Token() const { return FToken; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    uint64_t AuthDeadline() const { return FAuthDeadline; }
    size_t Buffered() const { return FBuffer.size(); }
    // The tick by which the line under way must end; 0 when no line is under way.
    uint64_t LineDeadline() const { return FLineStarted ? FLineStartedAt + FLineTimeoutMs : 0; }
    bool LineOverdue() const { return FLineStarted && FTick() >= FLineStartedAt + FLineTimeoutMs; }
    // The line's time counts again from now: the server itself stopped reading it meanwhile.
    void RestartLineClock() { FLineStartedAt = FTick(); }
    uint64_t LineTimeoutMs() const { return FLineTimeoutMs; }

private:
    TResult ProcessLine(std::string_view line, std::string& out, std::string& request);
    void RefillRateBucket();
    // Whether the line that began at `start` of FBuffer names a live session's token in its first bytes, or the
    // connection's own login opened a session that still lives.
    bool VouchLine(size_t start);
    // Drops the bytes from `start` on and refuses the connection (see Refuse).
    void RefuseFrom(size_t start, std::string_view message);

    TClientSessionManager& FSessions;
    TCommandProcessor& FProcessor;
    std::string FRemoteIP;
    TTickClock FTick;
    std::string FBuffer;   // bytes not yet consumed
    size_t FScanFrom = 0;  // no LF before this offset of FBuffer
    std::string FToken;
    bool FAuthenticated = false;
    // The rate bucket in thousandths of a line: a line takes one, a millisecond gives back MAX_REQ_PER_SEC.
    static constexpr int64_t kRateLine = 1000;
    static constexpr int64_t kRateFull = int64_t{MAX_REQ_PER_SEC} * kRateLine;
    int64_t FRateBucket = kRateFull;
    uint64_t FRateFilledAt;  // tick of the bucket's last refill
    uint64_t FAuthDeadline;
    bool FLineStarted = false;    // the unfinished line at the end of FBuffer has a byte
    uint64_t FLineStartedAt = 0;  // tick of that line's first byte
    uint64_t FLineTimeoutMs = kLineTimeoutMs;
    TTokenGate FTokenGate;
    TVouchGate FVouchGate;
    size_t FUnfinished = 0;   // bytes of the unfinished line at the end of FBuffer
    bool FVouched = false;    // the unfinished line carries a live session's token
    std::string FLoginToken;  // the session a login on this connection opened, before any line carried a token
    bool FRefused = false;
    std::string FRefusal;        // the answer Next gives once the lines before the refused one are answered
    uint64_t FLinesArrived = 0;  // complete lines received, empty ones included
    uint64_t FLinesHandled = 0;  // of those, the ones Next has reached
    uint64_t FRateCloseAt = 0;   // the ordinal (from 1) of the line that broke the rate limit; 0: none
};

// The token of the session an answer opened (its data's "token"); empty when none.
std::string OpenedSessionToken(std::string_view answer);

// True for {"command":"ping"} written without blanks at top level (any letter case of the value).
bool IsCompactPing(std::string_view line);
inline constexpr std::string_view kCompactPong = R"({"status":"ok","message":"pong"})";

class TTarlixConnection : public std::enable_shared_from_this<TTarlixConnection> {
public:
    TTarlixConnection(TTarlixAsyncServer& server, asio::ip::tcp::socket socket);
    void Start();
    void Close();  // safe from any thread
    // Makes room for a newer connection, unless it authenticated meanwhile (closing would end its session).
    void CloseIfUnauthenticated();

private:
    // Each of these runs with FLock held.
    // Moves the connection on: writes pending answers, starts the next request or reads. On a request thread
    // (`runHere` set) the next request of this connection is handed back to run on that thread; on a network
    // thread it goes to the request pool.
    void PumpLocked(std::string* runHere);
    void DoReadLocked();
    // Writes FOut at once; false when the rest now waits for the peer (or the connection closed).
    bool WriteLocked();
    // Writes what is left of `data` from `from` as the peer takes it; the time-out bounds each wait for the peer to
    // take more, not the whole answer, so a large answer reaches a slow link.
    void WriteRestLocked(std::shared_ptr<std::string> data, size_t from);
    void StartRequestLocked(std::string line, std::string* runHere);
    // Queues the line under way for a request thread; false once the pool is stopping. Until a thread takes it, the
    // 15 s rule may answer it instead.
    bool PostLocked(std::string line);
    void ArmAuthTimerLocked(std::chrono::steady_clock::time_point at);
    // Keeps the line timer on the deadline of the line under way (none: off).
    void ArmLineTimerLocked();
    void OnLineDeadline(uint64_t deadline);
    // Tells the server what this connection now buffers; false closed it (its client's bound was passed).
    bool TrackBufferedLocked();
    void OnAuthDeadline();
    void CloseLocked();
    void BeforeDestroy();

    void OnReadDone(const std::error_code& ec, size_t n);
    // On a request thread: runs the line and, while the connection has complete lines waiting, the next ones.
    static void RunRequests(const std::shared_ptr<TTarlixConnection>& self, std::string line);
    // The connection closed before the answer to `line` was written: a session that answer opened is dropped.
    void DropUnansweredSession(const std::string& line, const std::string& answer) noexcept;
    // Parks `line` until the password-check key it found busy is free, then runs it again on a request thread.
    // tvLivre: free already (run it again now); tvCheia: it cannot wait (the answer already made is sent).
    static TLoginThrottle::TVez WaitForLoginTurn(
        const std::shared_ptr<TTarlixConnection>& self, const TLoginKey& key, const std::string& line
    );
    // The line parked on `key` as `ticket` leaves it at its deadline and is answered as refused (busy, or "wait").
    void StartParkedCheckDeadline(uint64_t ticket, const TLoginKey& key);

    TTarlixAsyncServer& FServer;
    // Guards everything below. The network thread and the request thread of a connection take it in turn: at
    // any time the connection has at most one read, one request or one write under way, never two of them.
    std::mutex FLock;
    asio::ip::tcp::socket FSocket;
    asio::steady_timer FAuthTimer;
    asio::steady_timer FWriteTimer;
    asio::steady_timer FParkTimer;
    asio::steady_timer FLineTimer;
    uint64_t FLineTimerAt = 0;  // the line deadline (tick) the line timer is set for; 0: none
    size_t FTrackedBytes = 0;   // what the server last heard this connection buffers
    uint64_t FParkTicket = 0;   // the latest parked check the park timer is for
    std::chrono::steady_clock::time_point FStarted = std::chrono::steady_clock::now();
    std::unique_ptr<TLineSession> FLines;
    std::vector<char> FReadBuf;
    std::string FOut;
    std::string FPending;  // a line waiting for the answers before it to be written
    bool FHasPending = false;
    bool FClosed = false;
    bool FCloseAfterWrite = false;
    bool FReading = false;    // a read is under way
    bool FInRequest = false;  // a request of this connection is under way
    bool FWriting = false;    // an answer waits for the peer (asynchronous write)
    uint64_t FWriteWait =
        0;  // which wait for the peer the write timer is set for (a late expiry of an older one is ignored)
    int FTurnWaits = 0;         // times the line under way waited for its turn to check a password
    uint64_t FPosts = 0;        // numbers the lines posted to the request pool
    uint64_t FQueued = 0;       // the post of the line under way while no thread has taken it; 0: none
    bool FAuthExpired = false;  // unauthenticated past its 15 s: closed once the request under way is answered
    // The key the line under way parked on: when the line is done, the next request parked there has its turn.
    std::optional<TLoginKey> FParkedOn;
    const std::string FRemoteIP;
    // The statements of this connection's request: its close cancels the one under way (the request's answer
    // would reach nobody, and it would hold a request thread and its locks until it ended).
    const std::shared_ptr<TRequestCancel> FCancel = std::make_shared<TRequestCancel>();
};

// Asynchronous TCP server: network threads that only read, frame and write (each its own event loop, the
// connections shared out between them), a bounded pool of request threads for everything else, a cap on
// connections. A request thread writes its own answer and starts the connection's next read itself, so a
// request costs one hand-off (network thread to request thread) and no second wake-up.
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

    void Listen();  // binds and listens; throws when the port cannot be bound
    void Start();   // listens (if not yet) and starts the threads
    // Stops accepting, closes every connection, gives requests in flight `grace` to finish and stops the threads.
    // Returns the number of requests abandoned at the deadline: while they run, this object and everything the
    // requests use (processor, pool, sessions) must stay alive, so the caller then leaks them and ends the process.
    int Shutdown(std::chrono::milliseconds grace = kStopRequestGrace);
    int RequestThreads() const;

    int MaxConnections = 100;
    // A flood of connections that never log in cannot take every place: from one address at most
    // MaxConnectionsPerAddress, from all together at most MaxUnauthenticatedConnections (0: three quarters of
    // MaxConnections), so the rest stays for logged-in sessions; a new connection past that cap takes the place of
    // the oldest one not logged in, so a flood never shuts new logins out. One session binds at most
    // MaxConnectionsPerSession, and all sessions of one user together (logging in again gives a new token)
    // MaxConnectionsPerUser.
    int MaxConnectionsPerAddress = kMaxConnectionsPerAddress;
    int MaxConnectionsPerSession = kMaxConnectionsPerSession;
    int MaxConnectionsPerUser = kMaxConnectionsPerUser;
    int MaxUnauthenticatedConnections = 0;
    size_t MaxBufferedPerClient = kMaxBufferedPerClient;
    // All connections not logged in together: past it the connection whose bytes would pass it is answered busy
    // and closed (unless it holds no more than kUnauthenticatedBytesAlwaysHeld), so a flood from many addresses
    // parks no more than this.
    size_t MaxUnauthenticatedBytes = kMaxUnauthenticatedMiB * 1048576;
    uint64_t LineTimeoutMs = kLineTimeoutMs;
    int Port() const { return FPort; }  // after Listen: the port bound

    TClientSessionManager& SessionMgr;
    TDatabaseManager& DbMgr;
    TCommandProcessor& CmdProcessor;

private:
    friend class TTarlixConnection;
    void DoAccept();
    void Forget(TTarlixConnection* c);
    // Moves the connection from its address's count to the session's and its user's; refused when either
    // holds its cap.
    TLineSession::TBind BindSession(TTarlixConnection* c, const std::string& token);
    // Records the bytes the connection buffers, unless a rise would take its client past MaxBufferedPerClient
    // (tClientFull) or the connections not logged in past MaxUnauthenticatedBytes (tAllFull); `force` records
    // them whatever they come to (a refused connection's last lines, before it closes).
    enum class TTrack { tOk, tClientFull, tAllFull };
    TTrack TrackBuffered(TTarlixConnection* c, size_t bytes, bool force = false);
    // A connection not logged in whose line carries `token` (or whose login opened it): true when it is a live
    // session's, whose bytes the connection's then count against (the line may grow as a logged-in one).
    bool VouchSession(TTarlixConnection* c, const std::string& token);
    int UnauthenticatedCap() const;

    asio::io_context& NextIo();

    int FPort;
    int FWorkerThreads;
    // One event loop per network thread: none of them wakes another to take its turn at the poller.
    std::vector<std::unique_ptr<asio::io_context>> FIos;
    std::atomic<unsigned> FNextIo{0};
    // Keep every loop running while it has no connection; let go at the stop.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> FGuards;
    asio::ip::tcp::acceptor FAcceptor;
    TStatementCanceller FCanceller;           // before the requests: a request may wait for a cancel it sent
    std::unique_ptr<TRequestPool> FRequests;  // after the loops: its tasks use the connections' sockets
    std::vector<std::thread> FWorkers;
    std::atomic<bool> FStopped{false};
    int FAbandoned = 0;

    // A connection's client: its address ("a" + IP) until it binds a session, then the session ("s" + token);
    // a bound connection also counts for its user ("u" + tenant + user).
    struct TClientCount {
        int Connections = 0;
        size_t Bytes = 0;
        std::map<uint64_t, TTarlixConnection*> Waiting;  // an address's connections not yet authenticated, oldest first
    };
    struct TConnEntry {
        std::shared_ptr<TTarlixConnection> Conn;
        std::string Client;
        std::string User;     // once bound: its user's key in FClients
        std::string Vouched;  // not yet bound, its line's session: its bytes count there ("s" + token)
        size_t Bytes = 0;
        bool Authenticated = false;
        uint64_t Order = 0;  // its key in FUnauthenticatedOrder while not authenticated
    };
    void LeaveClientLocked(TConnEntry& entry);
    // Where the entry's bytes are counted, and whether they are of the share not logged in.
    static const std::string& BytesKey(const TConnEntry& entry);
    static bool CountsUnauthenticated(const TConnEntry& entry);
    void EraseIfIdleLocked(const std::string& key);
    std::shared_ptr<TTarlixConnection> EvictLocked(TClientCount& arriving);

    std::mutex FConnLock;  // guards FConnections, FClients and FUnauthenticated; taken after a connection's FLock
    std::unordered_map<TTarlixConnection*, TConnEntry> FConnections;
    std::unordered_map<std::string, TClientCount> FClients;
    int FUnauthenticated = 0;
    size_t FUnauthenticatedBytes = 0;  // Bytes of the connections not authenticated and not vouched for
    // Connections not yet authenticated that may still give their place, oldest first.
    std::map<uint64_t, TTarlixConnection*> FUnauthenticatedOrder;
    uint64_t FAccepted = 0;
};
