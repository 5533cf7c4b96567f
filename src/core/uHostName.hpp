#pragma once

#include <string_view>

// One host name as a peer or a client is told to connect to it: DNS labels of letters, digits and hyphens (1 to 63
// characters, no hyphen at either end) joined by dots, at most 253 characters, or an IPv6 literal in brackets. No
// blank, control character, port, path, user part or second host.
bool IsValidHostName(std::string_view host);
// A TCP port: 1 to 65535.
inline bool IsValidPort(long long port) {
    return port >= 1 && port <= 65535;
}
// An address a stored link points to: "http://" or "https://" (any case), one valid host with an optional port, then
// a path; no blank, control character, backslash or user part, at most 2048 characters.
bool IsWebAddress(std::string_view url);
