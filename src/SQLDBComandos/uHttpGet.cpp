/*
 * Performs one blocking GET on its own libcurl handle, with AppendBody collecting the body while
 * the transfer runs. An HTTP error such as 404 is returned in Status; only set-up and transport
 * failures raise.
 */
#include "uHttpGet.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace {
constexpr size_t kMaxBodyBytes = 1 << 20;

struct TCurlFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct TSlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    // A body of exactly 1048576 bytes still passes. Returning less than n makes libcurl fail the
    // transfer, so HttpGet raises and no truncated body is returned.
    if (body->size() + n > kMaxBodyBytes) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}
}  // namespace

THttpAnswer HttpGet(
    const std::string& url, const std::vector<std::string>& headers, long connectTimeoutMs, long readTimeoutMs
) {
    const std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("Falha ao iniciar o cliente HTTP");
    std::unique_ptr<curl_slist, TSlistFree> list;
    for (const std::string& h : headers) {
        curl_slist* grown = curl_slist_append(list.get(), h.c_str());
        if (!grown) throw std::runtime_error("Falha ao montar os cabeçalhos HTTP");
        // The append returns the same head for a non-empty list, so ownership is released first;
        // reset alone would free the list still in use.
        list.release();
        list.reset(grown);
    }
    THttpAnswer answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    // This limit covers the whole transfer, connecting included: 2000 and 5000 give 7000 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, connectTimeoutMs + readTimeoutMs);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.Body);
    const CURLcode rc = curl_easy_perform(c);
    // The buffer stays empty when libcurl has no detail, hence the generic text.
    if (rc != CURLE_OK) throw std::runtime_error(error[0] ? error : curl_easy_strerror(rc));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}
