/*
 * Talks to a server on the loopback interface in LF-terminated lines, using blocking sockets with
 * poll for the read deadlines. A connect fills FFd, sends write straight to it, and reads collect
 * bytes in FBuffer until a whole line can be cut off. The buffer outlives single calls, so answers
 * have to be read in the order they arrive. The login-aware client and the port helpers at the end
 * build on the same loopback sockets.
 */
#include "support/LineClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

namespace {
using Clock = std::chrono::steady_clock;

// A passed deadline gives 0, so poll looks once and returns; a negative timeout would make it wait
// forever.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

TLineClient::~TLineClient() {
    Close();
}

void TLineClient::Close() {
    // The -1 makes a second Close harmless, and the emptied buffer keeps an old connection's bytes
    // out of the next one.
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    FBuffer.clear();
}

bool TLineClient::Connect(int port, std::chrono::milliseconds timeout) {
    return ConnectFrom(port, {}, timeout);
}

bool TLineClient::ConnectFrom(int port, const std::string& from, std::chrono::milliseconds timeout) {
    Close();
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Each attempt takes a new socket, since one whose connect failed cannot be relied on for
        // another try.
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (!from.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            // The local port stays 0, so the kernel picks it. A malformed or unavailable address
            // returns at once, as trying again would not mend it.
            if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                ::bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                Close();
                return false;
            }
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int one = 1;
            ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return true;
        }
        Close();
        // Checked after the attempt, so even a zero timeout tries once.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TLineClient::SendRaw(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> TLineClient::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // The buffer is searched before the socket, as one recv can bring several lines: "a\nb\n"
        // returns "a" now and leaves "b\n" for the next call.
        const auto lf = FBuffer.find('\n');
        if (lf != std::string::npos) {
            std::string line = FBuffer.substr(0, lf);
            FBuffer.erase(0, lf + 1);
            return line;
        }
        if (FFd < 0) return std::nullopt;
        pollfd p{FFd, POLLIN, 0};
        // Only the time still left is waited, so a line arriving in pieces cannot stretch the
        // deadline.
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r <= 0) return std::nullopt;
        char buf[65536];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        FBuffer.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> TLineClient::Request(std::string_view line, std::chrono::milliseconds timeout) {
    if (!SendLine(line)) return std::nullopt;
    return ReadLine(timeout);
}

bool TLineClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Bytes that arrive before the close do not end the wait; they are kept for ReadLine. A reset
    // by the peer counts as closed, and so does a client that has no socket.
    while (FFd >= 0) {
        pollfd p{FFd, POLLIN, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        FBuffer.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
    TLineClient c;
    return c.Connect(port, timeout);
}

int FreeTcpPort() {
    // Below the kernel's range for outgoing connections (32768 and up by default), so no client socket of this
    // machine is given the port between this check and its use; drawn at random, so parallel tests rarely meet.
    static std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> ports(20000, 32767);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(draw);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A successful bind shows that the port is free; closing the socket then gives it up for
        // the caller.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free TCP port between 20000 and 32767");
}

std::optional<std::string> TLoginAwareClient::Request(int port, std::string_view line, bool ownConnection) {
    constexpr auto kWait = std::chrono::seconds(90);  // generous: a hang guard, not a timing rule
    if (ownConnection) {
        TLineClient single;
        if (!single.Connect(port)) return std::nullopt;
        return single.Request(line, kWait);
    }
    if (!FShared) {
        FShared.emplace();
        if (!FShared->Connect(port)) {
            // Emptied again after a failed connect, so the next request makes a new attempt.
            FShared.reset();
            return std::nullopt;
        }
    }
    return FShared->Request(line, kWait);
}
