#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/uJsonBounded.hpp"

using ordered_json = nlohmann::ordered_json;

enum TRequestStatus : int {
    rsSuccess = 0,
    rsError = 1,
    rsInvalidToken = 2,
    rsInvalidCommand = 3,
    rsUnauthorized = 4,
};

std::string_view StatusToString(TRequestStatus status);

// The answer of every command.
struct TServerResponse {
    TRequestStatus Status = rsSuccess;
    std::string Message;
    ordered_json Data = ordered_json::object();
    std::string RequestID;
    std::string Code;

    TServerResponse() = default;
    TServerResponse(TRequestStatus status, std::string message, ordered_json data = ordered_json::object())
        : Status(status), Message(std::move(message)), Data(std::move(data)) {}

    // The answer line, without its LF; it nests no deeper than a request line may (see WriteWireJson).
    std::string ToJSON() const;
};

// Writes a JSON value in the wire layout: "{ "a" : 1, "b" : [1, 2] }", decimals as 1.5000000000000000E+000.
// A container that would nest past kMaxJsonDepth levels is written as a string holding its own text.
void WriteWireJson(const ordered_json& value, std::string& out);
std::string ToWireJson(const ordered_json& value);
// A decimal in the wire layout; NaN and infinities come out as null.
void WriteWireDouble(double v, std::string& out);

enum TCommandType : int {
    ctAuth = 0,
    ctQuery = 1,
    ctExecute = 2,
    ctTask = 3,
    ctReport = 4,
    ctStatus = 5,
    ctLogoff = 6,
};

TCommandType StringToCommandType(std::string_view text);

// The parsed request of the older forms.
struct TClientRequest {
    TCommandType Command = ctAuth;
    std::string Token;
    std::string ClientID;
    ordered_json Data = ordered_json::object();
    std::string RequestID;

    bool FromJSON(std::string_view text);
};

// Reads a member as text only when it is a JSON string; anything else is empty.
std::string JsonStringMember(const ordered_json& obj, std::string_view key);
