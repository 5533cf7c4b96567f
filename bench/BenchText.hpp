#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small text and figure helpers shared by the bench programs.

// Ends a bench program that cannot go on: "program: what" on stderr, exit status 2.
[[noreturn]] inline void BenchDie(std::string_view program, const std::string& what) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), what.c_str());
    std::exit(2);
}

// Walks the options of a command line: on(option, value) for each, where value() takes the argument after it
// (the program ends when there is none); on returns false for an option it does not know, which ends it too.
template <class TOn>
void ReadOptions(std::string_view program, int argc, char** argv, TOn on) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) BenchDie(program, "missing value after " + std::string(a));
            return argv[++i];
        };
        if (!on(a, value)) BenchDie(program, "unknown option " + std::string(a));
    }
}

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
