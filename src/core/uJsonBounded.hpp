#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

using ordered_json = nlohmann::ordered_json;

// Limits on the shape of JSON the server reads: a request line, and JSON carried inside a text value (a payload,
// a template's metadata, a stored configuration, a peer's reply). Copying, comparing and printing a JSON value
// recurse once per level, and a line of 4 MiB could nest two million levels: far past a worker thread's stack.
// The member-order-keeping objects look up each new member among the earlier ones, so an object of n members costs
// n*n/2 comparisons: 400 000 members took minutes. The sum of the squared member counts is bounded instead.
inline constexpr int kMaxJsonDepth = 512;
inline constexpr uint64_t kMaxJsonMemberWork = uint64_t{1} << 24;  // one object of 4096 members
// True when the text (strings skipped) keeps both limits.
bool JsonWithinLimits(std::string_view text);
// Throws std::runtime_error naming the limit the text exceeds: call before parsing request text.
void CheckJsonLimits(std::string_view text);

// The value of a JSON text nesting at most kMaxJsonDepth levels; discarded when the text is not JSON or nests
// deeper. For JSON carried in a text value, stored or received.
ordered_json ParseJsonText(std::string_view text);
// As ParseJsonText, but a text that is not JSON throws the parser's own error, and one that nests deeper throws
// std::runtime_error naming the limit.
ordered_json ParseJsonTextOrThrow(std::string_view text);

// True when a string or a member name anywhere in the value holds a NUL. Walks without recursion.
bool JsonHoldsNul(const ordered_json& value);
