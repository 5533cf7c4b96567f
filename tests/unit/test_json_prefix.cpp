/*
 * Runs PlainTopLevelString over a table of JSON texts, several cut off mid-line, and compares what
 * it returns for the member token. A value comes back only if the object starts at the first
 * character and the member appears once at the top level, with a complete string value and no
 * escapes in the names or value. Each row passes its own text and shares no state, so rows can be
 * added or reordered freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/uJsonPrefix.hpp"

namespace {
struct TPrefixTokenCase {
    std::string_view Name;
    std::string Text;
    // nullopt means the text gives no answer, which is different from a member holding an empty
    // string.
    std::optional<std::string> Expected;
};

// The token a line still arriving names plainly at its top level, as read before the line is whole.
TEST(JsonPrefix, ATopLevelMemberCountsOnlyWhenNamedOncePlainly) {
    // A value nested 100,000 levels deep: a reader that recursed once per bracket could exhaust
    // the stack before reaching the token behind it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const TPrefixTokenCase cases[] = {
        {"first member", R"({"token":"abc","x":"yyy)", "abc"},
        {"after other members of every kind",
         R"({"a":1,"b":-2.5e3,"c":true,"d":null,"e":"q\"}","f":{"token":"no"},"g":[1,{"token":"no"}],"token":"abc")",
         "abc"},
        {"a blank before the object", " {\"token\":\"abc\"}", std::nullopt},
        {"blanks inside the object", "{\n \"token\" :\t\"abc\" , \"x\":1}", "abc"},
        {"the object ends before it", R"({"a":1} {"token":"abc"})", std::nullopt},
        {"not an object", R"(["token","abc"])", std::nullopt},
        {"nested in data", R"({"data":{"token":"abc"},"x":")", std::nullopt},
        {"past a deep value", R"({"a":)" + deep + R"(,"token":"abc"})", "abc"},
        {"named twice, same value", R"({"token":"abc","token":"abc"})", std::nullopt},
        {"named twice, the second cut off", R"({"token":"abc","x":1,"token":"de)", std::nullopt},
        {"an escaped member name", R"({"tok\u0065n":"abc"})", std::nullopt},
        {"another member's name escaped", R"({"\u0061":1,"token":"abc"})", std::nullopt},
        {"an escaped value", R"({"token":"\u0061bc"})", std::nullopt},
        {"a number", R"({"token":123})", std::nullopt},
        {"null", R"({"token":null})", std::nullopt},
        {"the value cut off", R"({"token":"ab)", std::nullopt},
        {"a member that is not a string name", R"({token:"abc"})", std::nullopt},
        {"a colon missing", R"({"x" 1,"token":"abc"})", std::nullopt},
        {"cut inside a later value", R"({"token":"abc","y":[1,{"z":")", "abc"},
        {"absent", R"({"command":"ping"})", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const TPrefixTokenCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(PlainTopLevelString(c.Text, "token"), c.Expected);
    }
}
}  // namespace
