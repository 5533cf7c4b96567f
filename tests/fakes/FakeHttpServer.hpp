#pragma once

// A one-thread HTTP/1.1 server on 127.0.0.1 for fake peers. It keeps every request (method, path, headers, body)
// and answers each path with its scripted reply; a reply may stall, holding the connection without answering
// until the client gives up, to test read time-outs, or close the connection without answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A loopback port nothing listens on: connections to it are refused at once. The port stays bound (never
// listening) for the life of the test process, so no other process can start listening on it meanwhile.
inline int ClosedLoopbackPort() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return static_cast<int>(ntohs(a.sin_port));  // fd deliberately kept open
    }();
    return port;
}

struct TFakeReply {
    int Status = 200;
    std::string Body;
    std::string ContentType = "application/json";
    bool Stall = false;
    std::vector<std::string> Headers = {};  // extra header lines, e.g. "Location: http://..." for a redirect
    bool Close = false;                     // close the connection without a byte of reply
    bool Held = false;                      // answered only once the test calls ReleaseHeld (or the fake stops)
    bool Trickle = false;                   // headers promising a long body, then one byte every 100 ms
};

struct TFakeRequest {
    std::string Method;
    std::string Path;
    std::map<std::string, std::string> Headers;  // names lower-cased
    std::string Body;
    std::string Head;  // request line and headers as received

    std::string Header(const std::string& name) const {
        const auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : it->second;
    }
};

class TFakeHttpServer {
public:
    explicit TFakeHttpServer(TFakeReply fallback = {404, R"({"status":"error","message":"sem roteiro"})"})
        : FFallback(std::move(fallback)) {
        FFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 8) != 0 ||
            ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake http: bind");
        FPort = ntohs(a.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TFakeHttpServer() {
        {
            const std::lock_guard lock(FLock);
            FStop = true;
        }
        FHeldCv.notify_all();
        FThread.join();
        ::close(FFd);
    }
    TFakeHttpServer(const TFakeHttpServer&) = delete;
    TFakeHttpServer& operator=(const TFakeHttpServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort); }
    int Port() const { return FPort; }

    // The reply to every request for this path (without the query).
    void Script(const std::string& path, TFakeReply reply) {
        const std::lock_guard lock(FLock);
        FScript[path] = std::move(reply);
    }
    // The reply to every request for this path made from the request itself (as a peer answers what it was sent);
    // called on the server's thread, outside its lock.
    void ScriptAnswerer(const std::string& path, std::function<TFakeReply(const TFakeRequest&)> answerer) {
        const std::lock_guard lock(FLock);
        FAnswerers[path] = std::move(answerer);
    }
    // Replies given in turn to the requests for this path; the last one stays for any further request.
    void ScriptRounds(const std::string& path, std::vector<TFakeReply> replies) {
        const std::lock_guard lock(FLock);
        FRounds[path] = std::deque<TFakeReply>(replies.begin(), replies.end());
    }
    // Lets go every held reply whose request has arrived; a later one is held again.
    void ReleaseHeld() {
        {
            const std::lock_guard lock(FLock);
            ++FGeneration;
        }
        FHeldCv.notify_all();
    }
    std::vector<TFakeRequest> Requests() const {
        const std::lock_guard lock(FLock);
        return FRequests;
    }

private:
    static std::string Lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }

    // Reads until pred(buffer) holds, the peer closes, or stop; false when the request never completed.
    bool ReadSome(int c, std::string& buf) {
        char chunk[8192];
        for (;;) {
            if (FStop) return false;
            pollfd q{c, POLLIN, 0};
            const int ready = ::poll(&q, 1, 100);
            if (ready < 0) return false;
            if (ready == 0) continue;
            const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    bool ReadRequest(int c, TFakeRequest& r) {
        std::string buf;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!ReadSome(c, buf)) return false;
        r.Head = buf.substr(0, end);
        size_t lineEnd = r.Head.find("\r\n");
        const std::string first = r.Head.substr(0, lineEnd);
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.Method = first.substr(0, sp1);
        r.Path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = r.Head.find("\r\n", start);
            const std::string line =
                r.Head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const size_t v = line.find_first_not_of(' ', colon + 1);
            r.Headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
        }
        const size_t length = std::stoul(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
        r.Body = buf.substr(end + 4);
        while (r.Body.size() < length)
            if (!ReadSome(c, r.Body)) return false;
        return true;
    }

    void Answer(int c, const TFakeReply& reply, uint64_t generation) {
        if (reply.Held) {
            std::unique_lock lock(FLock);
            FHeldCv.wait(lock, [&] { return FGeneration != generation || FStop.load(); });
        }
        if (reply.Close) return;
        if (reply.Stall) {
            std::string ignored;
            while (ReadSome(c, ignored)) ignored.clear();  // until the client gives up or the fake stops
            return;
        }
        if (reply.Trickle) {
            const std::string head = "HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n";
            if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
            while (!FStop && ::send(c, "x", 1, MSG_NOSIGNAL) == 1)  // until the client gives up
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        std::string answer = "HTTP/1.1 " + std::to_string(reply.Status) + " X\r\n";
        if (!reply.ContentType.empty()) answer += "Content-Type: " + reply.ContentType + "\r\n";
        for (const std::string& h : reply.Headers) answer += h + "\r\n";
        answer += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\nConnection: close\r\n\r\n" + reply.Body;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    void Serve() {
        while (!FStop) {
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(FFd, nullptr, nullptr);
            if (c < 0) continue;
            TFakeRequest r;
            if (ReadRequest(c, r)) {
                TFakeReply reply;
                uint64_t generation = 0;
                std::function<TFakeReply(const TFakeRequest&)> answerer;
                {
                    const std::lock_guard lock(FLock);
                    FRequests.push_back(r);
                    generation = FGeneration;
                    const std::string path = r.Path.substr(0, r.Path.find('?'));
                    const auto it = FScript.find(path);
                    reply = it == FScript.end() ? FFallback : it->second;
                    if (const auto rounds = FRounds.find(path); rounds != FRounds.end() && !rounds->second.empty()) {
                        reply = rounds->second.front();
                        if (rounds->second.size() > 1) rounds->second.pop_front();
                    }
                    if (const auto a = FAnswerers.find(path); a != FAnswerers.end()) answerer = a->second;
                }
                if (answerer) reply = answerer(r);
                Answer(c, reply, generation);
            }
            ::close(c);
        }
    }

    TFakeReply FFallback;
    int FFd = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;  // guards FScript, FRounds, FAnswerers, FRequests and FGeneration
    std::condition_variable FHeldCv;
    uint64_t FGeneration = 0;  // advanced by each ReleaseHeld
    std::map<std::string, TFakeReply> FScript;
    std::map<std::string, std::deque<TFakeReply>> FRounds;
    std::map<std::string, std::function<TFakeReply(const TFakeRequest&)>> FAnswerers;
    std::vector<TFakeRequest> FRequests;
    std::thread FThread;
};
