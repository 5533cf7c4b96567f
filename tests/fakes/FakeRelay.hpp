#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A relay server of our own on 127.0.0.1. The test takes the agent's connections one at a time, reads what the
// agent sent (each line with its terminator, as on the wire) and scripts the answers. Also serves as a plain
// scripted TCP peer where a test needs one.
class TFakeRelayConn {
public:
    explicit TFakeRelayConn(int fd) : FFd(fd) {}
    ~TFakeRelayConn() { Close(); }
    TFakeRelayConn(const TFakeRelayConn&) = delete;
    TFakeRelayConn& operator=(const TFakeRelayConn&) = delete;

    // The next line including its LF (and CR), or nothing when the peer closed or the deadline passed.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t lf = FBuffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = FBuffer.substr(0, lf + 1);
                FBuffer.erase(0, lf + 1);
                FReceived.push_back(line);
                return line;
            }
            char chunk[4096];
            const ssize_t n = RecvBefore(deadline, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            FBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(FFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // True when the peer closed before the deadline; bytes that arrive meanwhile are kept for ReadLine.
    bool WaitClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            char chunk[4096];
            const ssize_t n = RecvBefore(deadline, chunk, sizeof chunk);
            if (n == 0) return true;
            if (n < 0) return false;
            FBuffer.append(chunk, static_cast<size_t>(n));
        }
    }

    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

    // Every line read so far.
    const std::vector<std::string>& Received() const { return FReceived; }

private:
    // Bytes read; 0 when the peer closed; -1 at the deadline or on error.
    ssize_t RecvBefore(std::chrono::steady_clock::time_point deadline, char* out, size_t size) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{FFd, POLLIN, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return -1;
            const ssize_t n = ::recv(FFd, out, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == ECONNRESET ? 0 : -1;
            return n;
        }
    }

    int FFd = -1;
    std::string FBuffer;
    std::vector<std::string> FReceived;
};

class TFakeRelay {
public:
    TFakeRelay() {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FFd, 64) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        FPort = ntohs(addr.sin_port);
    }
    ~TFakeRelay() { StopListening(); }
    TFakeRelay(const TFakeRelay&) = delete;
    TFakeRelay& operator=(const TFakeRelay&) = delete;

    int Port() const { return FPort; }

    // The next connection, or null at the deadline.
    std::unique_ptr<TFakeRelayConn> Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{FFd, POLLIN, 0};
        if (FFd < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return nullptr;
        const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<TFakeRelayConn>(fd);
    }

    // Later connects are refused.
    void StopListening() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd = -1;
    int FPort = 0;
};
