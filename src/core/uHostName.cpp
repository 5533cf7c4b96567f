/*
 * Judges host names and web addresses by their form alone, without any lookup. IsWebAddress
 * screens every byte, strips the scheme, cuts the host off at the first "/", "?" or "#", takes
 * away a port and leaves the rest to IsValidHostName.
 */
#include "core/uHostName.hpp"

#include <algorithm>

namespace {
bool IsLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsHexOrColon(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
}  // namespace

bool IsValidHostName(std::string_view host) {
    // The shortest literal that fits is "[::]", hence the four characters.
    if (host.size() >= 4 && host.front() == '[' && host.back() == ']') {
        const std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.size() > 45 || inner.find(':') == std::string_view::npos) return false;
        for (const char c : inner)
            if (!IsHexOrColon(c)) return false;
        return true;
    }
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    // With "<=" a trailing dot is still seen: "a." leaves start equal to the size, and the empty
    // label found there is refused.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!IsLabelChar(c)) return false;
        start = end + 1;
    }
    return true;
}

bool IsWebAddress(std::string_view url) {
    if (url.size() > 2048) return false;
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\') return false;  // no blank, control character or backslash
        // nor a quote, angle bracket or backtick: the address is put into pages and attributes as it stands
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return false;
    }
    size_t skip = 0;
    for (const std::string_view scheme : {"http://", "https://"})
        if (url.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            skip = scheme.size();
    if (skip == 0) return false;
    std::string_view host = url.substr(skip);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.find('@') != std::string_view::npos) return false;  // no user part
    // A host ending in "]" has no port: the colons of "[::1]" are its own, while "[::1]:8080"
    // splits at the last one.
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.back() != ']') {
        const std::string_view port = host.substr(colon + 1);
        long long n = 0;
        for (const char c : port) {
            // Testing n before each digit keeps it at 655359 or less, so a long port cannot
            // overflow. An empty port leaves 0, which IsValidPort refuses.
            if (c < '0' || c > '9' || n > 65535) return false;
            n = n * 10 + (c - '0');
        }
        if (!IsValidPort(n)) return false;
        host = host.substr(0, colon);
    }
    return IsValidHostName(host);
}
