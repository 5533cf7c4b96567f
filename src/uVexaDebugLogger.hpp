#pragma once

#include <cstdint>
#include <string_view>

// Per-request SQL debug log. Placeholder with the final interface: every call does nothing until the
// debug log itself is built.
class TVexaDebugLogger {
public:
    void BeginRequest(
        std::string_view /*reqId*/,
        std::string_view /*module*/,
        std::string_view /*op*/,
        int /*userID*/,
        int /*companyID*/,
        std::string_view /*clientIP*/
    ) noexcept {}
    void SetRequestContext(int /*userID*/, int /*companyID*/) noexcept {}
    void SetSQL(std::string_view /*sql*/) noexcept {}
    void AddParam(
        std::string_view /*name*/,
        std::string_view /*raw*/,
        std::string_view /*typeName*/,
        std::string_view /*converted*/
    ) noexcept {}
    void SetSuccess(int /*rowCount*/, int64_t /*elapsedMs*/) noexcept {}
    void SetError(std::string_view /*msg*/, std::string_view /*field*/) noexcept {}
    void Finalize() noexcept {}
};

inline TVexaDebugLogger& DebugLogger() {
    static TVexaDebugLogger instance;
    return instance;
}
