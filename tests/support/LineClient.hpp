#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Blocking TCP client for LF-terminated lines, with deadlines.
class TLineClient {
public:
    TLineClient() = default;
    ~TLineClient();
    TLineClient(const TLineClient&) = delete;
    TLineClient& operator=(const TLineClient&) = delete;
    TLineClient(TLineClient&& o) noexcept : FFd(o.FFd), FBuffer(std::move(o.FBuffer)) { o.FFd = -1; }

    bool Connect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // From a local address of this machine's loopback (127.0.0.2, ...), as a client elsewhere would connect.
    bool ConnectFrom(int port, const std::string& from, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool SendRaw(std::string_view bytes);
    bool SendLine(std::string_view line) { return SendRaw(std::string(line) + "\n"); }
    // The next line without its LF, or nothing when the peer closed or the deadline passed.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends a line and reads the answer.
    std::optional<std::string> Request(
        std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10)
    );
    // True when the peer closed the connection before the deadline (nothing else arrived).
    bool WaitClosed(std::chrono::milliseconds timeout);
    void Close();
    int Fd() const { return FFd; }

private:
    int FFd = -1;
    std::string FBuffer;
};

// Requests as the login tests make them. A line without a session token (a login) goes on a connection of its
// own: an unbound connection is closed 15 s after it opened, and a run of failed logins (each an Argon2id
// verification, slow on a loaded two-core machine) must not reach that. The rest share one connection, opened at
// its first use, since the older "auth" form binds its session to the connection that made it.
class TLoginAwareClient {
public:
    std::optional<std::string> Request(int port, std::string_view line, bool ownConnection);

private:
    std::optional<TLineClient> FShared;
};

// Waits until something accepts on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// A port that was free a moment ago, for a program that cannot bind port 0 and say which it got (a private
// PostgreSQL); whoever uses it retries with another when the bind fails.
int FreeTcpPort();
