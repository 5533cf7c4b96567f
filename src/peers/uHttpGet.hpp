#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The peer took the request and closed the connection without a byte of reply (it may have acted on it).
struct THttpEmptyReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct THttpAnswer {
    long Status = 0;
    std::string Body;
};

// One HTTP(S) GET with a connect and a read time-out and a bounded body; TLS peers are always verified. With
// followRedirects, up to 5 redirects over http or https are followed and an "Authorization" header is never sent
// to another host. A transport failure (refused, time-out, name not resolved) raises std::runtime_error with
// libcurl's description.
THttpAnswer HttpGet(
    const std::string& url,
    const std::vector<std::string>& headers,
    long connectTimeoutMs,
    long readTimeoutMs,
    bool followRedirects = false
);

// A query value percent-encoded (RFC 3986: every byte but letters, digits and "-._~").
std::string UrlEncode(std::string_view value);

// One HTTP(S) POST of body, with the same rules; any HTTP status is an answer. maxBodyBytes bounds the reply. A
// connection closed without any reply raises THttpEmptyReply.
THttpAnswer HttpPost(
    const std::string& url,
    const std::vector<std::string>& headers,
    const std::string& body,
    long connectTimeoutMs,
    long readTimeoutMs,
    size_t maxBodyBytes
);

// Scheme and host of an absolute http or https URL as libcurl reads it (both lower-case, an IPv6 host without
// brackets), so a check of the host is a check of where the call goes; nullopt for anything else.
struct THttpUrlParts {
    std::string Scheme;
    std::string Host;
    int Port = 0;  // the URL's port, else the scheme's default
};
std::optional<THttpUrlParts> ParseHttpUrl(const std::string& url);
