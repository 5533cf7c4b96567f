// Logins over TCP, each on a connection of its own, from loopback addresses of this machine (127.0.x.y) so that the
// server sees many clients. Three modes:
//
//   vexa-logins --port P --mode rate   --line LINE [--clients 16] [--duration 10] [--label TEXT]
//       every client logs in over and over, each from its own address: logins a second and latency percentiles.
//   vexa-logins --port P --mode burst  --line LINE [--clients 12] [--same-address] [--label TEXT]
//       the clients log in once, all at the same moment: each login's time, sorted, and the slowest.
//   vexa-logins --port P --mode timing --case NAME=LINE ... [--samples 9] [--label TEXT]
//       wrong passwords, the cases taking turns, each try from a fresh address (so the throttle stays out of it):
//       the median per case, and the ratio of the first case (a login nobody has) to each other one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchText.hpp"

namespace {
using Clock = std::chrono::steady_clock;

struct TOptions {
    int Port = 0;
    std::string Mode = "rate";
    std::string Line;
    std::vector<std::pair<std::string, std::string>> Cases;
    int Clients = 16;
    double Duration = 10;
    int Samples = 9;
    bool SameAddress = false;
    std::string Label = "logins";
};

[[noreturn]] void Die(const std::string& what) {
    BenchDie("vexa-logins", what);
}

TOptions ParseArgs(int argc, char** argv) {
    TOptions o;
    ReadOptions("vexa-logins", argc, argv, [&](std::string_view a, auto& next) {
        if (a == "--port") {
            o.Port = std::atoi(next().c_str());
        } else if (a == "--mode") {
            o.Mode = next();
        } else if (a == "--line") {
            o.Line = next();
        } else if (a == "--case") {
            const std::string c = next();
            const auto eq = c.find('=');
            if (eq == std::string::npos) Die("--case wants NAME=LINE");
            o.Cases.emplace_back(c.substr(0, eq), c.substr(eq + 1));
        } else if (a == "--clients") {
            o.Clients = std::atoi(next().c_str());
        } else if (a == "--duration") {
            o.Duration = std::atof(next().c_str());
        } else if (a == "--samples") {
            o.Samples = std::atoi(next().c_str());
        } else if (a == "--same-address") {
            o.SameAddress = true;
        } else if (a == "--label") {
            o.Label = next();
        } else {
            return false;
        }
        return true;
    });
    if (o.Port <= 0) Die("--port is required");
    if (o.Clients < 1 || o.Clients > 500) Die("--clients must be 1..500");
    if (o.Duration <= 0 || o.Duration > 600) Die("--duration must be above 0 and at most 600");
    if (o.Samples < 1 || o.Samples > 200) Die("--samples must be 1..200");
    if (o.Mode == "timing" ? o.Cases.size() < 2 : o.Line.empty()) Die("--line (or two --case for timing) needed");
    if (o.Mode != "rate" && o.Mode != "burst" && o.Mode != "timing") Die("--mode must be rate, burst or timing");
    return o;
}

// The n-th client address: 127.0.1.2 and up, 250 to a block; 127.0.0.1 is left to the other scenarios.
std::string Address(int n) {
    return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
}

// One login on a connection of its own from `from`; the answer line, empty on failure. Blocking, 60 s deadline.
std::string LoginOnce(int port, const std::string& from, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    std::string answer;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string out = line + "\n";
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
            char buf[65536];
            while (answer.find('\n') == std::string::npos && Clock::now() < deadline) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) continue;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    const auto lf = answer.find('\n');
    return lf == std::string::npos ? std::string() : answer.substr(0, lf);
}

int64_t Since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

void RunRate(const TOptions& o) {
    std::atomic<bool> stop{false};
    std::mutex lock;  // guards times and errors
    std::vector<int64_t> times;
    int errors = 0;
    std::string firstError;
    std::vector<std::thread> threads;
    const Clock::time_point t0 = Clock::now();
    for (int c = 0; c < o.Clients; ++c) {
        threads.emplace_back([&, c] {
            while (!stop) {
                const Clock::time_point s = Clock::now();
                const std::string a = LoginOnce(o.Port, Address(c), o.Line);
                const int64_t ns = Since(s);
                const std::lock_guard g(lock);
                if (IsSuccess(a)) {
                    times.push_back(ns);
                } else if (++errors == 1) {
                    firstError = a.substr(0, 200);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.Duration));
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = static_cast<double>(Since(t0)) / 1e9;
    std::sort(times.begin(), times.end());
    std::printf(
        "%s: clients=%d cores=%u logins=%zu rps=%.1f p50_ms=%.1f p90_ms=%.1f p99_ms=%.1f max_ms=%.1f errors=%d%s%s\n",
        o.Label.c_str(),
        o.Clients,
        std::thread::hardware_concurrency(),
        times.size(),
        static_cast<double>(times.size()) / seconds,
        Percentile(times, 0.5),
        Percentile(times, 0.9),
        Percentile(times, 0.99),
        times.empty() ? 0.0 : static_cast<double>(times.back()) / 1e6,
        errors,
        errors > 0 ? " first_error=" : "",
        firstError.c_str()
    );
}

void RunBurst(const TOptions& o) {
    std::mutex lock;  // guards ready, go and the results
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<int64_t> times;
    int errors = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < o.Clients; ++c) {
        threads.emplace_back([&, c] {
            {
                std::unique_lock g(lock);
                ++ready;
                cv.notify_all();
                cv.wait(g, [&] { return go; });
            }
            const Clock::time_point s = Clock::now();
            const std::string a = LoginOnce(o.Port, o.SameAddress ? Address(0) : Address(c), o.Line);
            const int64_t ns = Since(s);
            const std::lock_guard g(lock);
            times.push_back(ns);
            if (!IsSuccess(a)) ++errors;
        });
    }
    {
        std::unique_lock g(lock);
        cv.wait(g, [&] { return ready == o.Clients; });
        go = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    std::sort(times.begin(), times.end());
    std::string each;
    for (const int64_t t : times) each += (each.empty() ? "" : ",") + std::to_string(t / 1000000);
    std::printf(
        "%s: clients=%d same_address=%d max_ms=%.1f errors=%d each_ms=%s\n",
        o.Label.c_str(),
        o.Clients,
        o.SameAddress ? 1 : 0,
        times.empty() ? 0.0 : static_cast<double>(times.back()) / 1e6,
        errors,
        each.c_str()
    );
}

void RunTiming(const TOptions& o) {
    std::vector<std::vector<int64_t>> times(o.Cases.size());
    int address = 200;  // addresses the other modes do not use: none has a failure on record
    for (int s = 0; s < o.Samples; ++s) {
        // Each round starts with another case, so no case always comes first after a pause.
        for (size_t k = 0; k < o.Cases.size(); ++k) {
            const size_t c = (k + static_cast<size_t>(s)) % o.Cases.size();
            const Clock::time_point t0 = Clock::now();
            const std::string a = LoginOnce(o.Port, Address(address++), o.Cases[c].second);
            const int64_t ns = Since(t0);
            if (a.empty() || IsSuccess(a)) Die("case " + o.Cases[c].first + " was not a failed login: " + a);
            if (a.find("Muitas tentativas") != std::string::npos) Die("throttled during the timing run: " + a);
            if (s == 0)
                std::fprintf(stderr, "%s: case=%s answer=%s\n", o.Label.c_str(), o.Cases[c].first.c_str(), a.c_str());
            times[c].push_back(ns);
        }
    }
    for (auto& t : times) std::sort(t.begin(), t.end());
    const double base = Percentile(times[0], 0.5);
    for (size_t c = 0; c < o.Cases.size(); ++c) {
        const double median = Percentile(times[c], 0.5);
        std::printf(
            "%s: case=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f ratio_%s=%.2f\n",
            o.Label.c_str(),
            o.Cases[c].first.c_str(),
            median,
            static_cast<double>(times[c].front()) / 1e6,
            static_cast<double>(times[c].back()) / 1e6,
            o.Cases[0].first.c_str(),
            median > 0 ? base / median : 0.0
        );
    }
}
}  // namespace

int main(int argc, char** argv) {
    const TOptions o = ParseArgs(argc, argv);
    if (o.Mode == "rate") RunRate(o);
    if (o.Mode == "burst") RunBurst(o);
    if (o.Mode == "timing") RunTiming(o);
    return 0;
}
