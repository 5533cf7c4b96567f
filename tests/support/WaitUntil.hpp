#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls `ok` until it holds or `limit` passes; the last reading decides, so a condition met at the deadline counts.
inline bool WaitUntil(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return ok();
}
