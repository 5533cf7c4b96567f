#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The request (or part of it) went out and no whole reply came back: a read time-out, a connection closed or
// reset, a reply cut short or too large. The peer may have acted on it.
struct THttpNoReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The peer took the request and closed the connection without a byte of reply.
struct THttpEmptyReply : THttpNoReply {
    using THttpNoReply::THttpNoReply;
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
// failure after a byte of the request went out raises THttpNoReply (THttpEmptyReply when the connection closed
// without any reply); one before (refused, not resolved, no TLS) a plain std::runtime_error.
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
