#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// How long a database target that failed to connect is answered at once with the same failure.
inline constexpr std::chrono::milliseconds kFailedTargetMemory{3000};

// Database targets that just failed to connect. A client that has not logged in could otherwise hold request
// threads by naming an unreachable target again and again, each try waiting for the connect time-out.
class TFailedTargets {
public:
    using TTick = std::function<uint64_t()>;  // monotonic milliseconds

    explicit TFailedTargets(TTick tick, std::chrono::milliseconds memory = kFailedTargetMemory);

    // The key of a target; the password counts only as a digest, so a wrong password never blocks the right one.
    static std::string Key(
        std::string_view host, int port, std::string_view database, std::string_view user, std::string_view password
    );

    // Rethrows the remembered failure of `key` while it is recent.
    void ThrowIfRecent(const std::string& key) const;
    // Not when the request this thread runs was cancelled: its client's going away is not the target failing.
    void Remember(const std::string& key, std::exception_ptr failure);

private:
    struct TFailure {
        uint64_t At;
        std::exception_ptr Error;
    };

    TTick FTick;
    std::chrono::milliseconds FMemory;
    mutable std::mutex FLock;  // guards FFailures
    std::unordered_map<std::string, TFailure> FFailures;
};
