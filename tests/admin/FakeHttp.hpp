/*
 * Lets a test point an HTTP client at a real socket and check afterwards what was sent. The
 * constructor binds and listens before it starts the thread, so Url() can be used as soon as the
 * object exists. The thread serves one connection at a time until the destructor raises FStop and
 * joins it. RequestLines() may be called from the test's thread meanwhile, since both sides take
 * FLock.
 */
#pragma once

// A one-thread HTTP server on 127.0.0.1 that answers every request with one canned status and body, and keeps
// the request lines it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TFakeHttp {
public:
    TFakeHttp(int status, std::string body) : FStatus(status), FBody(std::move(body)) {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 8) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake http: bind");
        // The address left the port at 0, so the system picked a free one, and only getsockname
        // can tell which.
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TFakeHttp() {
        // The flag must be set before the join, and the socket closed after it, because the thread
        // still polls FFd.
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    TFakeHttp(const TFakeHttp&) = delete;
    TFakeHttp& operator=(const TFakeHttp&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort); }
    std::vector<std::string> RequestLines() const {
        const std::lock_guard lock(FLock);
        return FLines;
    }

private:
    void Serve() {
        while (!FStop) {
            pollfd p{FFd, POLLIN, 0};
            // Wakes every 50 ms without a client so that a raised FStop is noticed.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(FFd, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                // A client that stays silent for 2 s ends the read, and what arrived so far is
                // recorded and answered.
                if (::poll(&q, 1, 2000) <= 0) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                const std::lock_guard lock(FLock);
                // Each connection adds two entries, its first line and then all the text read, so
                // the second request starts at index 2.
                FLines.push_back(req.substr(0, req.find("\r\n")));
                FLines.push_back(req);
            }
            const std::string answer = "HTTP/1.1 " + std::to_string(FStatus) +
                                       " X\r\nContent-Length: " + std::to_string(FBody.size()) +
                                       "\r\nConnection: close\r\n\r\n" + FBody;
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int FStatus;
    std::string FBody;
    int FFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;  // guards FLines
    std::vector<std::string> FLines;
    std::thread FThread;
};
