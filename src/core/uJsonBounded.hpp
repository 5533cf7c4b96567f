#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using ordered_json = nlohmann::ordered_json;

// The shape of JSON the server reads: a request line, and JSON carried inside a text value (a payload, a
// template's metadata, a stored configuration, a peer's reply). Copying, comparing and printing a JSON value
// recurse once per level, and a line of 4 MiB could nest two million levels: far past a worker thread's stack.
// Nothing the server answers nests deeper either.
inline constexpr int kMaxJsonDepth = 512;

// The value of a JSON text nesting at most kMaxJsonDepth levels; discarded when the text is not JSON or nests
// deeper. Read without recursion, in time linear in the text (objects of many members included); members keep
// their order, and a repeated member keeps its first place and its last value.
ordered_json ParseJsonText(std::string_view text);
// As ParseJsonText, but a text that is not JSON throws the parser's own error, and one that nests deeper throws
// std::runtime_error naming the limit.
ordered_json ParseJsonTextOrThrow(std::string_view text);

// True when a string or a member name anywhere in the value holds a NUL. Walks without recursion.
bool JsonHoldsNul(const ordered_json& value);

// What ended a walk of a JSON value.
enum class TJsonWalkEnd { Complete, Stopped, TooDeep, TooMany };
// What name an element of an array is visited under: none, or the name of the member holding the array (of arrays
// inside it too), so a value bare in a list ({"chaves": [...]}) is still read as that member's.
enum class TJsonListNames { None, Holder };
// Every value inside `value` (not `value` itself), in document order, without recursion: `visit` gets the member's
// name (for an element of an array, as `lists` says: nullptr, or the holder's) and the value, and ends the walk by
// returning true. An array or object maxDepth levels below `value`, or a value past the first maxValues, ends it
// before it is read: a peer's reply shaped past those bounds is not read through, and the caller says what that
// means.
TJsonWalkEnd WalkJson(
    const ordered_json& value,
    int maxDepth,
    size_t maxValues,
    const std::function<bool(const std::string* name, const ordered_json& child)>& visit,
    TJsonListNames lists = TJsonListNames::None
);

// How CopyJson changes what it copies: every string and member name goes through Text (when set), and a member
// for whose name Replace gives a value takes a copy of it instead of its own (which is not walked).
struct TJsonCopyRules {
    std::function<std::string(const std::string&)> Text;
    std::function<const ordered_json*(const std::string&)> Replace;
};
// A copy made without recursion, in time linear in the value; names that come out the same keep the first place
// and the last value.
ordered_json CopyJson(const ordered_json& value, const TJsonCopyRules& rules);
