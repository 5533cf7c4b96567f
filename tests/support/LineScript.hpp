#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/uClientSession.hpp"
#include "database/uDatabaseManager.hpp"
#include "server/uAsyncServerHandler.hpp"
#include "server/uCommandProcessor.hpp"

// A line session driven by a script of reads, without a socket. Used by the fuzz target and by the tests that
// replay its inputs. Script: repeated [control byte][length byte][that many bytes]; the control byte moves the
// clock (0xF8.. past the 15 s deadline, 0xE0.. one rate window, else its low 4 bits in milliseconds).
// "@T" in the bytes stands for the token of a live session, so the authenticated paths are reachable.
struct TLineScriptWorld {
    TClientSessionManager Sessions{1800, 60, 720};
    // Nothing listens on port 1: every connection attempt fails at once. Failed connections are certain here:
    // waiting between attempts would only slow every input down.
    TDatabaseManager Pool{
        "127.0.0.1",
        1,
        TPoolSettings{
            .ReconnectPause = std::chrono::milliseconds(0), .FailedConnectPause = std::chrono::milliseconds(0)}};
    TCommandProcessor Processor{Sessions, Pool};
};

struct TLineScriptResult {
    bool Closed = false;
    size_t Answers = 0;
    std::string BadAnswer;  // first answer line that is not one JSON object, if any
};

inline TLineScriptResult RunLineScript(TLineScriptWorld& w, const uint8_t* data, size_t size) {
    static constexpr std::string_view kTokenMarker = "@T";
    TLineScriptResult result;
    const std::string token = w.Sessions.AuthenticateClient("fuzz", "fuzz_role", "fuzz_db");
    uint64_t now = 1'000'000;
    TLineSession lines(w.Sessions, w.Processor, "127.0.0.1", [&now] { return now; });
    std::string out;
    size_t at = 0;
    while (at < size && !result.Closed) {
        const uint8_t control = data[at++];
        if (control >= 0xF8) {
            now += AuthTimeoutMs() + 1;
        } else if (control >= 0xE0) {
            now += 1000;
        } else {
            now += control & 0x0F;
        }
        size_t len = 0;
        if (at < size) {
            len = std::min<size_t>(data[at], size - at - 1);
            ++at;
        }
        std::string chunk(reinterpret_cast<const char*>(data + at), len);
        at += len;
        for (size_t m = chunk.find(kTokenMarker); m != std::string::npos; m = chunk.find(kTokenMarker, m)) {
            chunk.replace(m, kTokenMarker.size(), token);
            m += token.size();
        }
        out.clear();
        result.Closed = lines.OnRead(chunk, out) == TLineSession::TResult::Close;
        // Every answer is one line holding one JSON object, valid UTF-8 included.
        for (size_t start = 0; start < out.size();) {
            const size_t lf = out.find('\n', start);
            const std::string_view line(out.data() + start, (lf == std::string::npos ? out.size() : lf) - start);
            start = lf == std::string::npos ? out.size() : lf + 1;
            ++result.Answers;
            const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
            if (result.BadAnswer.empty() && (lf == std::string::npos || !parsed.is_object()))
                result.BadAnswer = std::string(line);
        }
    }
    w.Sessions.RemoveSession(token);
    return result;
}
