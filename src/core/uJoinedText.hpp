#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Texts joined at compile time into one text of static storage: statements that share a section state it once,
// and each is still one constant that may be named wherever a statement's text must outlive the call.
template <const std::string_view&... Parts>
struct TJoinedText {
private:
    static constexpr std::array<char, (Parts.size() + ... + 0)> Join() {
        std::array<char, (Parts.size() + ... + 0)> out{};
        size_t at = 0;
        for (const std::string_view part : {Parts...})
            for (const char c : part) out[at++] = c;
        return out;
    }
    static constexpr auto kChars = Join();

public:
    static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

template <const std::string_view&... Parts>
inline constexpr std::string_view kJoinedText = TJoinedText<Parts...>::kText;
