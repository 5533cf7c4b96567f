/*
 * Keeps one control connection to a relay server and, for each session the relay announces, joins
 * a second relay connection to a TCP service on 127.0.0.1. The control thread registers, answers
 * PING and starts a session thread per NEW_SESSION line; that thread sends JOIN, connects locally
 * and runs two pumps, one per direction. All sockets watch the same eventfd, so one write to it
 * ends every wait. Failures surface as exceptions, which the control loop turns into a reconnect
 * with growing delay and a session into its own end. Stopping takes two steps, Terminate to signal
 * and WaitFor to join, and the eventfd must stay open until both are done.
 */
#include "peers/uRelayAgent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr size_t kPipeChunk = 8192;
// A relay line longer than this is a broken peer, not a protocol line: without a bound it would grow memory.
constexpr size_t kMaxRelayLine = 65536;

using TDeadline = std::optional<std::chrono::steady_clock::time_point>;

// Raised inside a wait when the agent is stopping; ends the current loop without a warning.
class TRelayStopped : public std::runtime_error {
public:
    TRelayStopped() : std::runtime_error("relay agent stopping") {}
};

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait. A
// TDeadline without a value means no limit.
TDeadline After(std::chrono::milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

std::string ErrnoText(int err) {
    return std::system_category().message(err);
}

// One blocking-style TCP connection over a non-blocking socket: every wait also watches the agent's stop
// descriptor, so a stop interrupts connects, reads and writes at once.
class TRelaySocket {
public:
    explicit TRelaySocket(int wakeFd) : FWakeFd(wakeFd) {}
    ~TRelaySocket() {
        if (FFd >= 0) ::close(FFd);
    }
    // Not copyable: two objects holding the same descriptor would both close it.
    TRelaySocket(const TRelaySocket&) = delete;
    TRelaySocket& operator=(const TRelaySocket&) = delete;

    // Tries the resolved addresses in order and keeps the first that connects; throws when none
    // does. The socket is meant to be connected once, since FFd is overwritten without closing an
    // earlier one.
    void Connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (rc != 0)
            throw std::runtime_error(fmt::format("Falha ao resolver {}:{}: {}", host, port, ::gai_strerror(rc)));
        const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
        // One deadline shared by all addresses, not one for each: with 10 s and a first address
        // that uses up 4 s, the others have 6 s left. Name resolution happens before it starts.
        const TDeadline deadline = After(timeout);
        std::string reason = "sem endereco";
        for (const addrinfo* a = found; a; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                reason = ErrnoText(errno);
                continue;
            }
            // Stored before the connect is finished because FinishConnect and Wait work on FFd,
            // not on the local fd.
            FFd = fd;
            // A non-blocking connect normally reports EINPROGRESS; FinishConnect then waits for
            // the socket to become writable and asks for the outcome.
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && FinishConnect(deadline))) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // interactive lines go at once
                return;
            }
            // Copied before the close, which may overwrite errno.
            reason = FConnectError.empty() ? ErrnoText(errno) : FConnectError;
            ::close(fd);
            // Reset so that the destructor does not close this number again; by then it could
            // belong to another thread's descriptor.
            FFd = -1;
        }
        throw std::runtime_error(fmt::format("Falha ao conectar a {}:{}: {}", host, port, reason));
    }

    // Sends first and waits only when the kernel buffer is full. A partial send drops the sent
    // part from the view: if 3000 of 8192 bytes go out, the next round offers the remaining 5192.
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE that
    // would end the process.
    void SendAll(std::string_view bytes, const TDeadline& deadline) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!Wait(POLLOUT, deadline)) throw std::runtime_error("Tempo esgotado enviando ao relay");
            } else {
                throw std::runtime_error("Falha ao enviar: " + ErrnoText(errno));
            }
        }
    }

    // The next line without its LF and a CR before it; throws on time-out, end of stream or stop.
    std::string ReadLine(std::chrono::milliseconds timeout) {
        // Covers the whole line, so a peer that sends one byte at a time cannot keep extending the
        // wait.
        const TDeadline deadline = After(timeout);
        for (;;) {
            // The buffer is searched before the socket is read, as one recv may bring several
            // lines. If "OK\r\nPING\r\n" arrives at once, this call returns "OK" and the next
            // returns "PING" without waiting.
            const size_t lf = FBuffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = FBuffer.substr(0, lf);
                FBuffer.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (FBuffer.size() > kMaxRelayLine)
                throw std::runtime_error(fmt::format("Linha do relay excede {} bytes", kMaxRelayLine));
            if (!Wait(POLLIN, deadline)) throw std::runtime_error("Tempo esgotado aguardando o relay");
            char chunk[4096];
            const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
            if (n == 0) throw std::runtime_error("Conexao fechada pelo relay");
            if (n < 0) {
                // The socket may turn out to have nothing to read after poll said it was ready; go
                // back and wait under the same deadline.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                throw std::runtime_error("Falha ao ler do relay: " + ErrnoText(errno));
            }
            FBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    // Bytes for a pump: what the line reader already holds first (a peer may send data right behind its "OK"),
    // then the socket. 0 at end of stream, on failure or on stop.
    size_t Receive(char* out, size_t size) noexcept {
        if (!FBuffer.empty()) {
            const size_t n = std::min(size, FBuffer.size());
            std::memcpy(out, FBuffer.data(), n);
            FBuffer.erase(0, n);
            return n;
        }
        try {
            for (;;) {
                // No deadline: an idle session stays open until one side ends it or the agent
                // stops.
                if (!Wait(POLLIN, std::nullopt)) return 0;
                const ssize_t n = ::recv(FFd, out, size, 0);
                if (n > 0) return static_cast<size_t>(n);
                // Zero is tested first because recv does not set errno at end of stream.
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 0;
            }
        } catch (...) {
            return 0;
        }
    }

    bool SendChunk(std::string_view bytes) noexcept {
        try {
            // Waits without limit for a slow receiver. Meanwhile the pump reads nothing more from
            // its source, so memory use stays at one chunk.
            SendAll(bytes, std::nullopt);
            return true;
        } catch (...) {
            return false;
        }
    }

    // Ends both directions without releasing the descriptor, which the other pump may still be waiting on.
    void Shutdown() noexcept {
        if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
    }

private:
    // Writable only means that the connect attempt is over, not that it succeeded; SO_ERROR holds
    // the real result, with 0 for connected.
    bool FinishConnect(const TDeadline& deadline) {
        if (!Wait(POLLOUT, deadline)) {
            FConnectError = "tempo de conexao esgotado";
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) return true;
        FConnectError = ErrnoText(err);
        return false;
    }

    // True when the socket is ready (or in error, which the next call reports); false at the deadline.
    bool Wait(short events, const TDeadline& deadline) {
        for (;;) {
            int waitMs = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                // A deadline already past gives 0, a poll that returns at once. A negative value
                // must not get through, as poll would take it as waiting forever.
                waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
            }
            pollfd fds[2] = {{FFd, events, 0}, {FWakeFd, POLLIN, 0}};
            const int rc = ::poll(fds, 2, waitMs);
            if (rc < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("poll: " + ErrnoText(errno));
            }
            // Tested before the socket, so a stop wins even when data is ready. The eventfd is not
            // read here, so it stays readable and later waits of every socket throw as well.
            if (fds[1].revents != 0) throw TRelayStopped();
            if (fds[0].revents != 0) return true;
            if (rc == 0 && waitMs >= 0) return false;
        }
    }

    int FFd = -1;
    int FWakeFd;
    std::string FBuffer;  // bytes read past the last line
    std::string FConnectError;
};

// One direction of a relayed session. Both pumps of a session hold both sockets, so neither can release a
// socket the other still uses; the descriptors close when the last holder lets go.
class TPipeThread {
public:
    TPipeThread(std::shared_ptr<TRelaySocket> src, std::shared_ptr<TRelaySocket> dst)
        : FSrc(std::move(src)), FDst(std::move(dst)), FThread([this] { Execute(); }) {}
    ~TPipeThread() {
        if (FThread.joinable()) FThread.join();
    }
    // The running thread holds this object's address, so it must be neither copied nor moved.
    TPipeThread(const TPipeThread&) = delete;
    TPipeThread& operator=(const TPipeThread&) = delete;

private:
    // Copies until the source ends or the destination fails. When the local service closes, the
    // pump reading it gets 0 and shuts both sockets down; the other pump, waiting on the relay,
    // then also reads 0 and leaves.
    void Execute() noexcept {
        char buf[kPipeChunk];
        for (;;) {
            const size_t n = FSrc->Receive(buf, sizeof buf);
            if (n == 0 || !FDst->SendChunk(std::string_view(buf, n))) break;
        }
        // Ending both sockets ends the other direction too.
        FSrc->Shutdown();
        FDst->Shutdown();
    }

    std::shared_ptr<TRelaySocket> FSrc;
    std::shared_ptr<TRelaySocket> FDst;
    std::thread FThread;  // last: starts once the sockets are set
};
}  // namespace

// For "NEW_SESSION session_id=abc" the first word ends at 11, the second spans 12 to 26, and
// cutting the 11 characters of "session_id=" leaves "abc". Repeated blanks give empty words, which
// are skipped. The first session_id decides, and an empty one counts as no session.
std::optional<std::string> RelaySessionIdOf(std::string_view line) {
    const std::string text = TrimCopy(line);
    if (text.rfind("NEW_SESSION", 0) != 0) return std::nullopt;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
        const std::string_view word = std::string_view(text).substr(pos, end - pos);
        if (word.rfind("session_id=", 0) == 0) {
            const std::string_view id = word.substr(11);
            if (id.empty()) return std::nullopt;
            // Copied into a string because the view points into the local text.
            return std::string(id);
        }
        pos = end + 1;
    }
    return std::nullopt;
}

TRelayAgent::TRelayAgent(
    std::string relayHost,
    int relayPort,
    std::string empresaID,
    std::string token,
    std::string localPort,
    TRelayOptions options
)
    : FRelayHost(std::move(relayHost)),
      FRelayPort(relayPort),
      FEmpresaID(std::move(empresaID)),
      FToken(std::move(token)),
      FLocalPort(std::move(localPort)),
      FOptions(std::move(options)) {
    // The stop signal for all sockets of this agent. Without it nothing could be interrupted, so
    // the constructor fails if it can't be created.
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) throw std::runtime_error("eventfd: " + ErrnoText(errno));
}

// The order matters: the threads poll FWakeFd, so they must be joined before it is closed, or they
// could end up watching an unrelated descriptor given the same number.
TRelayAgent::~TRelayAgent() {
    Terminate();
    WaitFor();
    ::close(FWakeFd);
}

// An exception leaving a thread function would end the process, so everything is caught here.
// Assigning over a joinable thread would end it too, so a second Start needs a WaitFor first.
void TRelayAgent::Start() {
    FThread = std::thread([this] {
        try {
            Execute();
        } catch (const std::exception& e) {
            Log().Error("RelayAgent: " + Masked(e.what()));
        } catch (...) {
        }
    });
}

// Only signals and returns; WaitFor does the joining. The flag is set before anyone is woken, so a
// woken thread finds it set.
void TRelayAgent::Terminate() noexcept {
    FTerminated.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWakeFd, &one, sizeof one);
    {
        const std::lock_guard lock(FStopLock);  // a back-off wait between its check and its sleep sees the flag
    }
    FStopSignal.notify_all();
}

// The control thread is joined first because it is the one adding sessions; after that the list
// can't grow while it is emptied. Without a Terminate before it, this blocks until the control
// loop ends by itself.
void TRelayAgent::WaitFor() noexcept {
    if (FThread.joinable()) FThread.join();
    ReapSessions(true);
}

int TRelayAgent::ActiveSessions() const {
    const std::lock_guard lock(FSessionsLock);
    return static_cast<int>(std::count_if(FSessions.begin(), FSessions.end(), [](const TSessionThread& s) {
        return !s.Done.load();
    }));
}

TLogger& TRelayAgent::Log() const {
    return FOptions.Log ? *FOptions.Log : Logger();
}

void TRelayAgent::Say(std::string_view line) const {
    // The callback runs on the calling thread and outside consoleLock.
    if (FOptions.Console) {
        FOptions.Console(line);
        return;
    }
    static std::mutex consoleLock;  // guards std::cout against the lines of other threads
    const std::lock_guard lock(consoleLock);
    std::cout << line << std::endl;
}

// A relay may echo what it received, the token included; the token never reaches a log or the console.
std::string TRelayAgent::Masked(std::string_view relayText) const {
    std::string text(relayText);
    if (FToken.empty()) return text;
    // The search resumes after the three asterisks just written, so a token that itself consists
    // of asterisks can't loop forever.
    for (size_t pos = text.find(FToken); pos != std::string::npos; pos = text.find(FToken, pos + 3))
        text.replace(pos, FToken.size(), "***");
    return text;
}

void TRelayAgent::WaitBackoff(std::chrono::milliseconds delay) {
    if (FOptions.Sleep) {
        FOptions.Sleep(delay);
        return;
    }
    std::unique_lock lock(FStopLock);
    // The predicate is checked before sleeping and after each wake-up, so an earlier stop returns
    // at once and a spurious wake-up goes on waiting.
    FStopSignal.wait_for(lock, delay, [this] { return Terminated(); });
}

void TRelayAgent::Execute() {
    Say(fmt::format("[Relay] Thread iniciada — {}:{} empresa={}", FRelayHost, FRelayPort, FEmpresaID));
    std::chrono::milliseconds delay = FOptions.RetryDelay;
    while (!Terminated()) {
        try {
            RunControlLoop();
            // A return without exception means the registration was rejected or the agent is
            // stopping, so a rejected agent retries at the base delay.
            delay = FOptions.RetryDelay;
        } catch (const TRelayStopped&) {
            break;
        } catch (const std::exception& e) {
            if (Terminated()) break;
            const std::string text = fmt::format("{} — reconectando em {}s", Masked(e.what()), delay.count() / 1000);
            Log().Warning("RelayAgent: " + text);
            Say("[Relay] Erro: " + text);
        }
        if (Terminated()) break;
        WaitBackoff(delay);
        // Doubles up to the limit. With a base of 5 s and a limit of 60 s, repeated failures wait
        // 5, 10, 20, 40, 60 and then 60 s each time.
        delay = std::min(delay * 2, FOptions.MaxRetryDelay);
    }
}

void TRelayAgent::RunControlLoop() {
    const std::string where = fmt::format("{}:{}", FRelayHost, FRelayPort);
    Log().Info("RelayAgent: conectando a " + where);
    Say("[Relay] Conectando a " + where + "...");
    Say("[Relay] Abrindo socket TCP...");
    TRelaySocket control(FWakeFd);
    control.Connect(FRelayHost, std::to_string(FRelayPort), FOptions.ConnectTimeout);
    Say("[Relay] Conexao TCP aberta — enviando REGISTER...");
    control.SendAll("REGISTER empresa_id=" + FEmpresaID + " token=" + FToken + "\r\n", After(FOptions.ReadTimeout));
    Say("[Relay] REGISTER enviado — aguardando resposta...");

    // Masked before anything else, since the answer goes to both the console and the log.
    const std::string answer = Masked(control.ReadLine(FOptions.ReadTimeout));
    Say("[Relay] Resposta: " + answer);
    if (TrimCopy(answer) != "OK") {
        Log().Warning("RelayAgent: registro rejeitado — " + answer);
        Say("[Relay] Registro rejeitado: " + answer);
        return;
    }
    Log().Info("RelayAgent: registrado com sucesso — " + FEmpresaID);
    Say("[Relay] Registrado com sucesso — aguardando sessoes...");

    while (!Terminated()) {
        // The time-out applies to each line. A relay silent for longer than ReadTimeout raises an
        // error and causes a reconnect, so its PINGs must come more often than that. Lines that
        // are neither PING nor a session are ignored.
        const std::string line = TrimCopy(control.ReadLine(FOptions.ReadTimeout));
        if (line == "PING") {
            control.SendAll("PONG\r\n", After(FOptions.ReadTimeout));
        } else if (const std::optional<std::string> id = RelaySessionIdOf(line)) {
            Log().Info("RelayAgent: nova sessão " + Masked(*id));
            StartSession(*id);
        }
    }
}

void TRelayAgent::StartSession(const std::string& sessionId) {
    // Called before the lock is taken, because ReapSessions locks FSessionsLock itself.
    ReapSessions(false);
    {
        const std::lock_guard lock(FSessionsLock);
        const auto active =
            std::count_if(FSessions.begin(), FSessions.end(), [](const TSessionThread& s) { return !s.Done.load(); });
        if (active < FOptions.MaxSessions) {
            // The thread keeps a reference to this entry. That works because a std::list never
            // moves its elements when others are added or removed.
            TSessionThread& slot = FSessions.emplace_back();
            slot.Thread = std::thread([this, &slot, sessionId] {
                try {
                    HandleSession(sessionId);
                } catch (...) {
                }
                // Set as the last step, after HandleSession has released its sockets; from here on
                // the entry no longer counts as active and may be reaped.
                slot.Done.store(true);
            });
            return;
        }
    }
    Log().Warningf(
        "RelayAgent: limite de {} sessões atingido — sessão {} recusada", FOptions.MaxSessions, Masked(sessionId)
    );
}

// Finished entries, or every entry when all is set, are moved out under the lock and joined
// outside it, so a slow join does not block ActiveSessions. Splicing relinks the nodes without
// moving them, so the reference held by a running thread stays valid.
void TRelayAgent::ReapSessions(bool all) noexcept {
    std::list<TSessionThread> finished;
    {
        const std::lock_guard lock(FSessionsLock);
        for (auto it = FSessions.begin(); it != FSessions.end();) {
            // Taken before the splice, after which the iterator belongs to the other list.
            const auto next = std::next(it);
            if (all || it->Done.load()) finished.splice(finished.end(), FSessions, it);
            it = next;
        }
    }
    for (TSessionThread& s : finished)
        if (s.Thread.joinable()) s.Thread.join();
}

void TRelayAgent::HandleSession(const std::string& sessionId) {
    const std::string id = Masked(sessionId);
    std::shared_ptr<TRelaySocket> relay;
    std::shared_ptr<TRelaySocket> local;
    try {
        relay = std::make_shared<TRelaySocket>(FWakeFd);
        relay->Connect(FRelayHost, std::to_string(FRelayPort), FOptions.ConnectTimeout);
        // Sends the id as received; the masked copy is for the log only, as the relay has to
        // recognise its own id.
        relay->SendAll("JOIN session_id=" + sessionId + "\r\n", After(FOptions.ReadTimeout));
        const std::string answer = Masked(relay->ReadLine(FOptions.ReadTimeout));
        if (TrimCopy(answer) != "OK") {
            Log().Warning("RelayAgent: JOIN rejeitado para " + id + " — " + answer);
            return;
        }
        // The local service is contacted only after the relay accepts the JOIN, so a rejected
        // session never reaches it.
        local = std::make_shared<TRelaySocket>(FWakeFd);
        local->Connect("127.0.0.1", FLocalPort, FOptions.LocalConnectTimeout);
        Log().Info("RelayAgent: pipe ativo — sessão " + id);
    } catch (const TRelayStopped&) {
        return;
    } catch (const std::exception& e) {
        Log().Warning("RelayAgent: HandleSession erro — " + Masked(e.what()));
        return;
    }
    // From here the two pumps do the work. Leaving the scope joins them, so this method, and with
    // it the session's place under MaxSessions, lasts until both directions have ended.
    const TPipeThread toLocal(relay, local);
    const TPipeThread toRelay(local, relay);
}  // both pumps are joined here, in reverse order
