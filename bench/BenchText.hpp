#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text and figure helpers shared by the bench programs.

inline std::string Replace(std::string text, std::string_view what, std::string_view with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The session token of a login answer: the first "token" member, in the wire layout or compact.
inline std::optional<std::string> TokenOf(std::string_view answer) {
    for (const std::string_view key : {std::string_view(R"("token" : ")"), std::string_view(R"("token":")")}) {
        const auto at = answer.find(key);
        if (at == std::string_view::npos) continue;
        const auto start = at + key.size();
        const auto end = answer.find('"', start);
        if (end != std::string_view::npos && end > start) return std::string(answer.substr(start, end - start));
    }
    return std::nullopt;
}

inline bool IsSuccess(std::string_view answer) {
    return answer.starts_with(R"({"status":"ok")") || answer.starts_with(R"({ "status" : "success")");
}

// Percentile of sorted nanoseconds, in milliseconds.
inline double Percentile(const std::vector<int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[i]) / 1e6;
}
