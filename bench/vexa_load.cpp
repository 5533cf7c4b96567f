// Load generator over TCP: N client connections, each optionally logging in, then sending one request line at a
// fixed rate for a fixed time (open loop: latency counts from the moment a request was due). Prints requests per
// second, latency percentiles and, given the server's pid, its CPU time per request and its memory.
//
//   vexa-load --port P [--connections 100] [--rate 25] [--duration 10] [--warmup 2] [--server-pid PID]
//             [--login LINE] [--request LINE] [--hold SECONDS] [--label TEXT]
//
// LINE may hold {token}, replaced by the token of the connection's login answer. After the login each connection
// sends {"command":"ping","token":...} so the server binds the session to it. --hold skips the load: it keeps the
// logged-in connections idle for that long and reports the server's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchText.hpp"
#include "ProcStats.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Zero and empty values act as switches here: ServerPid 0 means no process figures in a load run,
// an empty Login means no login exchange, and Hold 0 means the load runs. Port 0 is no usable
// default, as ParseArgs rejects it. The defaults add up to 100 * 25 = 2500 requests a second.
struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = 0;
    int Connections = 100;
    double Rate = 25;  // requests a second per connection
    double Duration = 10;
    double Warmup = 2;
    pid_t ServerPid = 0;
    std::string Login;
    std::string Request = R"({"command":"ping"})";
    double Hold = 0;
    std::string Label = "load";
};

// A login moves a connection from LoggingIn through Binding to Ready, and a refused answer or a
// closed socket on the way ends in Failed. Without a login a connection is Ready from the start.
enum class TPhase { LoggingIn, Binding, Ready, Failed };

// One entry per line sent, oldest first. Answers are matched to it by order alone, so the server
// has to answer each line with exactly one line, in the order sent.
struct TPending {
    Clock::time_point Due;
    // False for login, bind and warm-up lines: their answers are consumed but leave the counters
    // and latencies alone.
    bool Recorded;
};

// Epoll keeps a raw pointer to this object, so it must stay at the same address once its socket is
// registered.
struct TConn {
    // -1 both before the connection is opened and after it is closed, and since Phase starts as
    // Ready, a usable connection needs both checks.
    int Fd = -1;
    TPhase Phase = TPhase::Ready;
    // Holds the tail of an answer whose newline has not arrived yet.
    std::string In;
    // Bytes the socket has not accepted yet; Flush removes them from the front.
    std::string Out;
    std::deque<TPending> Pending;
    std::string RequestLine;
    Clock::time_point NextSend;
    // Mirrors whether EPOLLOUT is registered for this socket, so Flush calls epoll_ctl only on a
    // change.
    bool WantWrite = false;
};

[[noreturn]] void Die(const std::string& what) {
    BenchDie("vexa-load", what);
}

TOptions ParseArgs(int argc, char** argv) {
    TOptions o;
    ReadOptions("vexa-load", argc, argv, [&](std::string_view a, auto& next) {
        if (a == "--host")
            o.Host = next();
        else if (a == "--port")
            o.Port = std::atoi(next().c_str());
        else if (a == "--connections")
            o.Connections = std::atoi(next().c_str());
        else if (a == "--rate")
            o.Rate = std::atof(next().c_str());
        else if (a == "--duration")
            o.Duration = std::atof(next().c_str());
        else if (a == "--warmup")
            o.Warmup = std::atof(next().c_str());
        else if (a == "--server-pid")
            o.ServerPid = std::atoi(next().c_str());
        else if (a == "--login")
            o.Login = next();
        else if (a == "--request")
            o.Request = next();
        else if (a == "--hold")
            o.Hold = std::atof(next().c_str());
        else if (a == "--label")
            o.Label = next();
        else
            return false;
        return true;
    });
    // atoi and atof give 0 for text that is no number, so a mistyped port, connection count, rate
    // or duration is caught by these lower bounds.
    if (o.Port <= 0) Die("--port is required");
    if (o.Connections < 1 || o.Connections > 1000) Die("--connections must be 1..1000");
    // The rate must be above zero because Load divides by it; the top value of 1000 gives a send
    // interval of 1 ms.
    if (o.Rate <= 0 || o.Rate > 1000) Die("--rate must be above 0 and at most 1000");
    if (o.Duration <= 0 || o.Duration > 600 || o.Warmup < 0 || o.Warmup > 60 || o.Hold < 0 || o.Hold > 600)
        Die("times out of range (duration 0..600 s, warmup 0..60 s, hold 0..600 s)");
    return o;
}

// Toward the loopback server each connection comes from a loopback address of its own (127.0.1.2 and up), as
// stations elsewhere would: the server throttles logins per user and client address.
int ConnectTo(const TOptions& o, size_t index) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket: " + std::string(std::strerror(errno)));
    // The local port stays 0, so the kernel picks one; only the source address is fixed. For other
    // hosts the bind is skipped and the kernel chooses both.
    if (o.Host.starts_with("127.")) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        const std::string from = "127.0." + std::to_string(1 + index / 250) + "." + std::to_string(2 + index % 250);
        if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            Die("bind " + from + ": " + std::string(std::strerror(errno)));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.Port));
    if (::inet_pton(AF_INET, o.Host.c_str(), &addr.sin_addr) != 1) Die("--host must be an IPv4 address");
    // The socket is still blocking here, so connect returns only when it is established or has
    // failed; non-blocking mode is set afterwards.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Die("connect: " + std::string(std::strerror(errno)));
    // Without TCP_NODELAY small request lines could wait for earlier ones to be acknowledged,
    // which would show up as latency. Non-blocking mode is what lets Flush and Receive loop until
    // the kernel has no more room or data.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Runs on one thread: Run calls LogIn, then either holds the sessions or calls Load, and socket
// events are handled only inside Poll. Callbacks and senders therefore share the connections and
// counters without locks, but whatever blocks between two Polls delays every connection.
class TLoad {
public:
    explicit TLoad(TOptions o) : FOpt(std::move(o)), FEpoll(::epoll_create1(0)) {}

    int Run();

private:
    void Send(TConn& c, std::string_view line, Clock::time_point due, bool recorded);
    void Flush(TConn& c);
    // Reads what arrived and hands each answer line on; false when the peer closed.
    bool Receive(TConn& c, Clock::time_point now);
    void OnAnswer(TConn& c, std::string_view answer, Clock::time_point now);
    void Poll(Clock::time_point until);
    bool LogIn();
    void Load();
    void Report(const TProcStats& before, const TProcStats& after, double seconds) const;

    TOptions FOpt;
    int FEpoll;
    std::vector<TConn> FConns;
    std::vector<int64_t> FLatencyNs;
    std::vector<int64_t> FSendLagNs;  // how late our own sends left: part of every latency, like pgbench's lag
    // FSent, FAnswered and FErrors cover only recorded requests, while FClosed counts closures at
    // any stage, login and hold included.
    uint64_t FSent = 0, FAnswered = 0, FErrors = 0, FSkipped = 0, FClosed = 0;
    std::string FFirstError;
};

// The pending entry is queued even if the socket takes none of the line yet, so time spent waiting
// in Out counts toward the latency.
void TLoad::Send(TConn& c, std::string_view line, Clock::time_point due, bool recorded) {
    c.Out.append(line);
    c.Out.push_back('\n');
    c.Pending.push_back({due, recorded});
    if (recorded) ++FSent;
    Flush(c);
}

void TLoad::Flush(TConn& c) {
    while (!c.Out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.Out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer ends the loop with the rest still in Out, to be sent when epoll
        // reports the socket writable.
        break;
    }
    const bool want = !c.Out.empty();
    // Epoll is level-triggered here: EPOLLOUT left on with nothing to send would make every wait
    // return at once.
    if (want != c.WantWrite) {
        c.WantWrite = want;
        epoll_event ev{};
        ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
    }
}

bool TLoad::Receive(TConn& c, Clock::time_point now) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.In.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    size_t start = 0;
    // With "a\nb\nc" in the buffer, OnAnswer gets "a" and "b", and "c" stays for the next read.
    // The view points into c.In, so nothing called from OnAnswer may change that buffer; Send
    // touches only Out.
    for (size_t lf; (lf = c.In.find('\n', start)) != std::string::npos; start = lf + 1)
        OnAnswer(c, std::string_view(c.In).substr(start, lf - start), now);
    c.In.erase(0, start);
    return true;
}

void TLoad::OnAnswer(TConn& c, std::string_view answer, Clock::time_point now) {
    // A line that no request is waiting for is dropped.
    if (c.Pending.empty()) return;
    const TPending p = c.Pending.front();
    c.Pending.pop_front();
    switch (c.Phase) {
        case TPhase::LoggingIn:
            if (const auto token = TokenOf(answer); token && IsSuccess(answer)) {
                // The token is filled in once per connection, so Load sends a finished line
                // without building it again.
                c.RequestLine = Replace(FOpt.Request, "{token}", *token);
                c.Phase = TPhase::Binding;
                // This ping's answer arrives in the Binding phase and decides whether the
                // connection becomes Ready.
                Send(c, R"({"command":"ping","token":")" + *token + "\"}", now, false);
            } else {
                c.Phase = TPhase::Failed;
                if (FFirstError.empty()) FFirstError = "login: " + std::string(answer.substr(0, 300));
            }
            return;
        case TPhase::Binding:
            c.Phase = IsSuccess(answer) ? TPhase::Ready : TPhase::Failed;
            if (c.Phase == TPhase::Failed && FFirstError.empty()) FFirstError = "bind: " + std::string(answer);
            return;
        case TPhase::Ready:
        case TPhase::Failed:
            break;
    }
    if (!p.Recorded) return;
    ++FAnswered;
    // Measured from the due time: a request due at 100 ms, sent at 103 ms and answered at 110 ms
    // counts as 10 ms, not 7.
    FLatencyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.Due).count());
    // A refused request still counts as answered and keeps its latency; the error count comes on
    // top.
    if (!IsSuccess(answer)) {
        ++FErrors;
        if (FFirstError.empty()) FFirstError = std::string(answer.substr(0, 300));
    }
}

void TLoad::Poll(Clock::time_point until) {
    epoll_event events[256];
    // Sleeping wakes up to a millisecond late on a virtual machine: sleep short of the due time, then spin, so
    // our own lateness stays out of the figures.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() - 2;
    // With 10.7 ms left this waits at most 8 ms; with 1.5 ms left the result is negative, becomes
    // 0, and the caller's loop spins through repeated Polls. More than 256 ready sockets are
    // simply reported by the next call.
    const int n = ::epoll_wait(FEpoll, events, 256, static_cast<int>(std::max<int64_t>(0, left)));
    // One timestamp serves the whole batch, so time spent handling earlier events is not charged
    // to later answers.
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
        TConn& c = *static_cast<TConn*>(events[i].data.ptr);
        if (c.Fd < 0) continue;
        if (events[i].events & EPOLLOUT) Flush(c);
        // Errors and hang-ups go through Receive as well, because recv is what tells a dead
        // connection from one with data.
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !Receive(c, now)) {
            ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
            ::close(c.Fd);
            // Marks the slot dead; Load, the final drain and the hold count all skip it by this
            // value.
            c.Fd = -1;
            ++FClosed;
            if (c.Phase != TPhase::Ready) {
                c.Phase = TPhase::Failed;
                if (FFirstError.empty()) FFirstError = "connection closed by the server before it was ready";
            }
        }
    }
}

bool TLoad::LogIn() {
    // Sized once, before any socket is registered: growing the vector later would leave epoll with
    // dangling pointers. The position in it also gives ConnectTo the index for the source address.
    FConns.resize(static_cast<size_t>(FOpt.Connections));
    auto open = [&](TConn& c) {
        c.Fd = ConnectTo(FOpt, static_cast<size_t>(&c - FConns.data()));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &ev);
        c.RequestLine = FOpt.Request;
        if (!FOpt.Login.empty()) {
            c.Phase = TPhase::LoggingIn;
            Send(c, FOpt.Login, Clock::now(), false);
        }
    };
    // Logins hash passwords: a few at a time, each connection opened when its login goes out, so that on a busy
    // machine no connection reaches the server's 15-second deadline for unauthenticated connections while it
    // waits behind the others. Give them time, but not forever.
    constexpr long kLoginsAtOnce = 8;
    const auto deadline = Clock::now() + 120s;
    // A connection occupies a login slot until its bind ping is answered too, not just the login
    // itself.
    auto inFlight = [&] {
        return std::count_if(FConns.begin(), FConns.end(), [](const TConn& c) {
            return c.Phase == TPhase::LoggingIn || c.Phase == TPhase::Binding;
        });
    };
    size_t next = 0;
    for (;;) {
        while (next < FConns.size() && (FOpt.Login.empty() || inFlight() < kLoginsAtOnce)) open(FConns[next++]);
        // Without a login all connections are opened in the first pass and none is in flight, so
        // the loop ends here without polling.
        if ((next == FConns.size() && inFlight() == 0) || Clock::now() >= deadline) break;
        Poll(std::min(deadline, Clock::now() + 100ms));
    }
    const auto ready = std::count_if(FConns.begin(), FConns.end(), [](const TConn& c) {
        return c.Phase == TPhase::Ready && c.Fd >= 0;
    });
    // All or nothing: a run with fewer connections would send less than the requested rate and its
    // figures could not be compared.
    if (ready != FOpt.Connections) {
        std::fprintf(
            stderr,
            "vexa-load: %ld of %d connections ready; first error: %s\n",
            static_cast<long>(ready),
            FOpt.Connections,
            FFirstError.c_str()
        );
        return false;
    }
    return true;
}

void TLoad::Load() {
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / FOpt.Rate));
    // A pause of one rate window after the logins, so they do not count with the first requests.
    const auto start = Clock::now() + 1100ms;
    const auto recordFrom =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FOpt.Warmup));
    const auto stopAt =
        recordFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FOpt.Duration));
    // The fixed seed makes the spread of start times repeat from run to run with the same standard
    // library.
    std::mt19937_64 rng(42);
    // Each connection starts at a random point within one interval, so they do not all send
    // together. At 25 a second the interval is 40 ms, and 100 connections then average one send
    // every 0.4 ms.
    std::uniform_int_distribution<int64_t> phase(0, interval.count() - 1);
    for (TConn& c : FConns) c.NextSend = start + Clock::duration(phase(rng));
    FLatencyNs.reserve(static_cast<size_t>(FOpt.Connections * FOpt.Rate * FOpt.Duration * 1.1));

    TProcStats before, after;
    bool recording = false;
    for (;;) {
        auto now = Clock::now();
        // Taken once, at the first pass after the warm-up, so the CPU used by logins and warm-up
        // stays out of the per-request figure.
        if (!recording && now >= recordFrom) {
            recording = true;
            if (FOpt.ServerPid) before = ReadProcStats(FOpt.ServerPid);
        }
        if (now >= stopAt) break;
        auto earliest = stopAt;
        for (TConn& c : FConns) {
            if (c.Fd < 0) continue;
            if (c.NextSend <= now) {
                // The due time decides, not the actual one: a warm-up request that leaves late,
                // after recordFrom, is still not recorded.
                if (c.NextSend >= recordFrom)
                    FSendLagNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.NextSend).count()
                    );
                Send(c, c.RequestLine, c.NextSend, c.NextSend >= recordFrom);
                c.NextSend += interval;
                // Never catch up in a burst: that would break the per-connection rate rule.
                if (c.NextSend + interval <= now) {
                    // With a 40 ms interval and a send due at 100 ms: at 150 ms the next due time
                    // of 140 ms is kept and goes out on the next pass; at 190 ms it is dropped and
                    // moved to 230 ms. Each such move counts once, however many sends it passes
                    // over.
                    ++FSkipped;
                    c.NextSend = now + interval;
                }
            }
            earliest = std::min(earliest, c.NextSend);
        }
        // Before recording starts, the wait also ends at recordFrom, so the first process snapshot
        // is not put off until the next send.
        Poll(recording ? std::min(earliest, stopAt) : std::min({earliest, recordFrom, stopAt}));
    }
    // The last answers.
    const auto drainUntil = Clock::now() + 10s;
    // Closed connections are left out, since their pending answers can no longer arrive and would
    // hold the drain for its full 10 s.
    auto pending = [&] {
        return std::any_of(FConns.begin(), FConns.end(), [](const TConn& c) {
            return c.Fd >= 0 && !c.Pending.empty();
        });
    };
    while (pending() && Clock::now() < drainUntil) Poll(std::min(drainUntil, Clock::now() + 100ms));
    // Read after the drain, so the CPU spent on the last recorded answers is included.
    if (FOpt.ServerPid) after = ReadProcStats(FOpt.ServerPid);
    Report(before, after, FOpt.Duration);
}

void TLoad::Report(const TProcStats& before, const TProcStats& after, double seconds) const {
    std::vector<int64_t> sorted = FLatencyNs;
    std::sort(sorted.begin(), sorted.end());
    // The rate divides by the configured duration, not by the time including the drain: 25000
    // answers over 10 s print as 2500.0.
    std::printf(
        "%s: connections=%d rate=%.0f/s duration=%.0fs sent=%llu answered=%llu errors=%llu skipped=%llu "
        "closed=%llu rps=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f",
        FOpt.Label.c_str(),
        FOpt.Connections,
        FOpt.Rate,
        seconds,
        static_cast<unsigned long long>(FSent),
        static_cast<unsigned long long>(FAnswered),
        static_cast<unsigned long long>(FErrors),
        static_cast<unsigned long long>(FSkipped),
        static_cast<unsigned long long>(FClosed),
        static_cast<double>(FAnswered) / seconds,
        Percentile(sorted, 0.50),
        Percentile(sorted, 0.90),
        Percentile(sorted, 0.99),
        sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e6
    );
    // Needs both snapshots and at least one answer, as the CPU time is divided by the answers: 5 s
    // of CPU over 25000 answers is 200 us each.
    if (before.Ok && after.Ok && FAnswered > 0)
        std::printf(
            " cpu_us_per_req=%.1f rss_mib=%.1f peak_rss_mib=%.1f",
            static_cast<double>(after.CpuNs - before.CpuNs) / 1e3 / static_cast<double>(FAnswered),
            static_cast<double>(after.RssKiB) / 1024.0,
            static_cast<double>(after.PeakRssKiB) / 1024.0
        );
    // A high lag here means the generator itself was late, and that delay is part of the latencies
    // printed before it.
    std::vector<int64_t> lag = FSendLagNs;
    std::sort(lag.begin(), lag.end());
    std::printf(" send_lag_p99_ms=%.3f\n", Percentile(lag, 0.99));
    if (!FFirstError.empty()) std::printf("%s: first error answer: %s\n", FOpt.Label.c_str(), FFirstError.c_str());
    std::fflush(stdout);
}

int TLoad::Run() {
    // The constructor cannot report a failed epoll_create1, so it is checked here before anything
    // uses the descriptor.
    if (FEpoll < 0) Die("epoll_create1 failed");
    // Read before the first connection opens, so the hold report can set the server's memory with
    // sessions against its memory without them.
    const TProcStats initial = FOpt.ServerPid ? ReadProcStats(FOpt.ServerPid) : TProcStats{};
    if (!LogIn()) return 1;
    if (FOpt.Hold > 0) {
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FOpt.Hold));
        while (Clock::now() < until) Poll(until);
        const TProcStats held = ReadProcStats(FOpt.ServerPid);
        const auto open = std::count_if(FConns.begin(), FConns.end(), [](const TConn& c) { return c.Fd >= 0; });
        std::printf(
            "%s: sessions=%ld held=%.0fs rss_before_mib=%.1f rss_mib=%.1f peak_rss_mib=%.1f\n",
            FOpt.Label.c_str(),
            static_cast<long>(open),
            FOpt.Hold,
            static_cast<double>(initial.RssKiB) / 1024.0,
            static_cast<double>(held.RssKiB) / 1024.0,
            static_cast<double>(held.PeakRssKiB) / 1024.0
        );
        // Losing even one session during the hold makes the exit status 1.
        return open == FOpt.Connections ? 0 : 1;
    }
    Load();
    // One error answer or one closed connection fails the run; skipped sends do not.
    return FErrors == 0 && FClosed == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    TLoad load(ParseArgs(argc, argv));
    return load.Run();
}
