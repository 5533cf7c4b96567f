#pragma once

#include <string>
#include <vector>

struct THttpAnswer {
    long Status = 0;
    std::string Body;
};

// One HTTP(S) GET with a connect and a read time-out, no redirects and a bounded body. A transport failure
// (refused, time-out, name not resolved) raises std::runtime_error with libcurl's description.
THttpAnswer HttpGet(
    const std::string& url, const std::vector<std::string>& headers, long connectTimeoutMs, long readTimeoutMs
);
