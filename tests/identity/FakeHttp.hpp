#pragma once

// A fake HTTP peer that answers every request with one canned status and body, and keeps the request lines it
// saw (the request line, then the whole head).
#include <string>
#include <vector>

#include "fakes/FakeHttpServer.hpp"

class TFakeHttp : public TFakeHttpServer {
public:
    TFakeHttp(int status, std::string body) : TFakeHttpServer(TFakeReply{status, std::move(body), {}}) {}

    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        for (const TFakeRequest& r : Requests()) {
            lines.push_back(r.Head.substr(0, r.Head.find("\r\n")));
            lines.push_back(r.Head);
        }
        return lines;
    }
};
