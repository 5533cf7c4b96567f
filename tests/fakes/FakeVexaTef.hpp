#pragma once

// A fake card service on 127.0.0.1: every request recorded (method, path, body), scripted replies per path
// (object, array, empty, HTML, "unknown", 423 or a stall), and a health reply from the start.
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/FakeHttpServer.hpp"

class TFakeVexaTef : public TFakeHttpServer {
public:
    static constexpr const char* kTransactions = "/api/v1/tef/transactions";
    static constexpr const char* kAdministrative = "/api/v1/tef/administrative";

    TFakeVexaTef() { Script("/health", Ok({{"version", "9.1.0"}, {"backend", "MOCK"}}, "VexaTEF online")); }

    // The service's envelope: {"status": "ok", "message", "data"}.
    static TFakeReply Ok(const nlohmann::ordered_json& data, const std::string& message = "ok", int http = 200) {
        return {http, nlohmann::ordered_json{{"status", "ok"}, {"message", message}, {"data", data}}.dump()};
    }
    static TFakeReply Json(int http, const nlohmann::ordered_json& body) { return {http, body.dump()}; }

    static std::string TransactionPath(const std::string& encodedId, const std::string& action = "") {
        return std::string(kTransactions) + "/" + encodedId + action;
    }

    size_t Count() const { return Requests().size(); }
};
