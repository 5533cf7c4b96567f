#pragma once

#include <stdexcept>
#include <string>

// What ParseJsonTextOrThrow throws for a text nesting deeper than kMaxJsonDepth: the text was read whole and is well
// formed up to there, so a request line of it can be answered and its connection go on.
class TJsonTooDeep : public std::runtime_error {
public:
    explicit TJsonTooDeep(const std::string& what) : std::runtime_error(what) {}
};
