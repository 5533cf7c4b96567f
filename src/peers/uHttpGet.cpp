/*
 * Makes blocking HTTP and HTTPS calls through libcurl and offers two URL helpers. HttpGet and
 * HttpPost both go to Perform, which takes a place in the peer gate, sets up the handle and lets
 * RunWithReadTimeout drive it. Reply bytes reach a TBodySink through AppendBody; the sink also
 * carries the time of the last data, read by the idle check, and the overflow mark, read when the
 * error text is chosen. A failed transfer becomes an exception whose type tells whether the peer
 * may hold the request.
 */
#include "peers/uHttpGet.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "peers/uPeerGate.hpp"

namespace {
// 1048576 bytes (1 MiB), for GET replies only; a POST caller gives its own bound.
constexpr size_t kMaxGetBodyBytes = 1 << 20;

struct TCurlFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct TSlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

struct TUrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
// Holds a text that curl_url_get allocated, which must be released with curl_free and not with
// delete or free.
struct TCurlText {
    char* Text = nullptr;
    ~TCurlText() { curl_free(Text); }
};

std::string LowerCopy(std::string s) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // bytes from 0x80 up would be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

struct TBodySink {
    // Borrowed: the string must outlive the transfer.
    std::string* Body;
    size_t Max;
    std::chrono::steady_clock::time_point LastData{};  // when data last arrived (the epoch: none yet)
    bool Overflow = false;                             // the reply passed Max and the transfer was stopped
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<TBodySink*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never grows past Max. With Max 1048576 and 1048000
    // bytes held, a block of 1000 is refused whole; a reply of exactly Max bytes is accepted.
    if (sink->Body->size() + n > sink->Max) {
        sink->Overflow = true;
        return 0;  // aborts the transfer
    }
    sink->Body->append(data, n);
    sink->LastData = std::chrono::steady_clock::now();
    return n;
}

struct TMultiFree {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// Runs the transfer so that, once connected, a peer that sends nothing for `readTimeoutMs` ends it at that time
// (libcurl's own overall time-out would also count the connect budget). Connect time-out and overall cap stay with
// libcurl.
CURLcode RunWithReadTimeout(CURL* c, TBodySink& sink, long readTimeoutMs, std::string& idleError) {
    using namespace std::chrono;
    const std::unique_ptr<CURLM, TMultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        throw std::runtime_error("Falha ao iniciar o cliente HTTP");
    steady_clock::time_point connectedAt{};
    CURLcode result = CURLE_OK;
    // Each turn moves the transfer on without blocking, checks the idle time, then waits up to 20
    // ms for socket activity. An idle peer is therefore noticed at most about one such wait late.
    for (int running = 1; running;) {
        curl_multi_perform(multi.get(), &running);
        if (!running) break;
        curl_off_t connected = 0;
        long sent = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
        const steady_clock::time_point now = steady_clock::now();
        // Either sign shows that the connection stands. The clock starts at the first turn that
        // sees one, and connectedAt is set only once.
        if ((connected > 0 || sent > 0) && connectedAt == steady_clock::time_point{}) connectedAt = now;
        if (connectedAt != steady_clock::time_point{}) {
            // Until body data arrives LastData is the epoch, so the connect time wins. With a
            // limit of 5000 ms, a connect at 0 and data at 3000 ms, the idle end moves to 8000 ms.
            // Only reply body bytes move it; request bytes and reply headers do not.
            const steady_clock::time_point since = std::max(connectedAt, sink.LastData);
            const long waited = static_cast<long>(duration_cast<milliseconds>(now - since).count());
            if (waited >= readTimeoutMs) {
                idleError = "Tempo de leitura esgotado: nenhum dado em " + std::to_string(readTimeoutMs) + " ms";
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
    }
    // After an idle stop the transfer never finished and has no final message, so the time-out
    // code set above stands. Otherwise the real result comes from the DONE message, as
    // curl_multi_perform does not return it.
    if (idleError.empty())
        for (int left = 0; CURLMsg* msg = curl_multi_info_read(multi.get(), &left);)
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    // The easy handle must leave the multi handle before either is cleaned up.
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

// postBody null: a GET.
THttpAnswer Perform(
    const std::string& url,
    const std::vector<std::string>& headers,
    const std::string* postBody,
    long connectTimeoutMs,
    long readTimeoutMs,
    size_t maxBodyBytes,
    bool followRedirects
) {
    const TPeerGate::TSlot slot(PeerGate());  // refused here, before anything is sent, when the gate is full
    const std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Falha ao iniciar o cliente HTTP");
    std::unique_ptr<curl_slist, TSlistFree> list;
    std::vector<std::string> all = headers;
    if (postBody) all.emplace_back("Expect:");  // no 100-continue round trip before the body
    for (const std::string& h : all) {
        // On failure the append returns null and leaves the old list intact, still owned and freed
        // by list. On success the returned head covers the old nodes too, so list lets go of them
        // first; a plain reset would free nodes still in use.
        curl_slist* grown = curl_slist_append(list.get(), h.c_str());
        if (!grown) throw std::runtime_error("Falha ao montar os cabeçalhos HTTP");
        list.release();
        list.reset(grown);
    }
    THttpAnswer answer;
    TBodySink sink{&answer.Body, maxBodyBytes};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (postBody) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy the body, so it must live until the transfer ends. The explicit
        // size lets a body with zero bytes go out whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
    // many threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Credentials (our Authorization header included) stay with the first host on a redirect.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // The cap for the whole call, body included: with 5000 and 30000 ms, even a reply that keeps
    // arriving is cut at 35000 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, connectTimeoutMs + readTimeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    std::string idleError;
    const CURLcode rc = RunWithReadTimeout(c, sink, readTimeoutMs, idleError);
    // Once a byte of the request went out, the peer may hold it: the caller must not take the failure as "not sent".
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    // A reply stopped for its size or its time is told in the server's words, not the library's ("Failure writing
    // output", "Operation timed out after ...").
    const std::string what = !idleError.empty() ? idleError
                             : sink.Overflow    ? fmt::format("resposta excede o máximo de {} KiB", sink.Max >> 10)
                             : rc == CURLE_OPERATION_TIMEDOUT
                                 ? std::string("tempo esgotado aguardando o serviço externo")
                                 : std::string(error[0] ? error : curl_easy_strerror(rc));
    // Tested before the general case so that the narrower type is raised; a handler for
    // THttpNoReply catches it too.
    if (rc == CURLE_GOT_NOTHING) throw THttpEmptyReply(what);
    if (!idleError.empty() || rc != CURLE_OK) {
        if (sent > 0) throw THttpNoReply(what);
        throw std::runtime_error(what);
    }
    // An HTTP status such as 404 or 500 is not a failure here and is returned with its body.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}
}  // namespace

THttpAnswer HttpGet(
    const std::string& url,
    const std::vector<std::string>& headers,
    long connectTimeoutMs,
    long readTimeoutMs,
    bool followRedirects
) {
    return Perform(url, headers, nullptr, connectTimeoutMs, readTimeoutMs, kMaxGetBodyBytes, followRedirects);
}

THttpAnswer HttpPost(
    const std::string& url,
    const std::vector<std::string>& headers,
    const std::string& body,
    long connectTimeoutMs,
    long readTimeoutMs,
    size_t maxBodyBytes
) {
    // A POST does not follow redirects: a 3xx comes back as the answer, so the body is not sent to
    // a second address.
    return Perform(url, headers, &body, connectTimeoutMs, readTimeoutMs, maxBodyBytes, false);
}

std::string UrlEncode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Explicit ranges, unlike isalnum, do not depend on the locale. "a b/ç" becomes
        // "a%20b%2F%C3%A7", one escape for each byte.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<THttpUrlParts> ParseHttpUrl(const std::string& url) {
    const std::unique_ptr<CURLU, TUrlFree> u(curl_url());
    // With no flags libcurl does not guess a scheme, so "example.com/x" gives nullopt.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    TCurlText scheme, host, port;
    // CURLU_DEFAULT_PORT fills in a port the URL leaves out, such as 443 for https.
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.Text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host.Text, 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_PORT, &port.Text, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return std::nullopt;
    THttpUrlParts parts{LowerCopy(scheme.Text), LowerCopy(host.Text)};
    const std::string_view portText = port.Text ? std::string_view(port.Text) : std::string_view();
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), parts.Port);
    // The whole port text must be a number that fits an int, and port 0 is refused.
    if (ec != std::errc() || end != portText.data() + portText.size() || parts.Port < 1) return std::nullopt;
    if (parts.Scheme != "http" && parts.Scheme != "https") return std::nullopt;
    // "[::1]" becomes "::1".
    if (parts.Host.size() > 1 && parts.Host.front() == '[' && parts.Host.back() == ']')
        parts.Host = parts.Host.substr(1, parts.Host.size() - 2);
    if (parts.Host.empty()) return std::nullopt;
    return parts;
}
