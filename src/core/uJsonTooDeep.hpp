#pragma once

#include <stdexcept>
#include <string>

// What ParseJsonTextOrThrow throws for a text past its shape's bounds (more values than it reads): the text was read
// whole and is well formed up to there, so a request line of it can be answered and its connection go on.
class TJsonPastBounds : public std::runtime_error {
public:
    explicit TJsonPastBounds(const std::string& what) : std::runtime_error(what) {}
};

// The same for a text nesting deeper than kMaxJsonDepth.
class TJsonTooDeep : public TJsonPastBounds {
public:
    explicit TJsonTooDeep(const std::string& what) : TJsonPastBounds(what) {}
};
