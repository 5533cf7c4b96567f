#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/uJsonBounded.hpp"

namespace {
std::string Nested(size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// Objects nested `depth` levels: {"a":{"a":...{}...}}.
std::string NestedObjects(size_t depth) {
    std::string text;
    for (size_t i = 1; i < depth; ++i) text += R"({"a":)";
    return text + "{}" + std::string(depth - 1, '}');
}

// Members "k0".."k<n-1>" with their index as value, then the given tail inside the same object.
std::string Wide(size_t members, std::string_view tail = {}) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + std::string(tail) + "}";
}

struct TParseCase {
    std::string_view Name;
    std::string Text;
    bool Accepted;
};

TEST(JsonBounded, NestingIsBoundedAsARequestLinesIs) {
    const TParseCase cases[] = {
        {"arrays at the limit", Nested(kMaxJsonDepth), true},
        {"arrays one past the limit", Nested(kMaxJsonDepth + 1), false},
        {"objects at the limit", NestedObjects(kMaxJsonDepth), true},
        {"objects one past the limit", NestedObjects(kMaxJsonDepth + 1), false},
        {"a million levels", Nested(1000000), false},
        {"a million open brackets only", std::string(1000000, '['), false},
        {"brackets inside a string do not nest", R"({"a":")" + std::string(100000, '[') + R"("})", true},
        {"an escaped quote does not end the string", R"({"a":"\"[[[[\\"})", true},
        {"not JSON", R"({"id": )", false},
        {"text after the value", "{} x", false},
        {"empty", "", false},
    };
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(!ParseJsonText(c.Text).is_discarded(), c.Accepted);
    }
}

// A text's values are counted as they are read, so a line of many small values cannot hold tens of times its size:
// past 524 288 values (scalars, arrays and objects) the parse stops, whatever the shape.
TEST(JsonBounded, ValuesAreCountedWhileTheyAreRead) {
    constexpr size_t kMax = size_t{1} << 19;
    const auto zeros = [](size_t n) {  // an array of n zeros: n + 1 values
        std::string text = "[";
        for (size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
        return text + "]";
    };
    const auto empties = [](size_t n) {  // n empty objects in an object's array: n + 2 values
        std::string text = R"({"a":[)";
        for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
        return text + "]}";
    };
    const TParseCase cases[] = {
        {"zeros at the limit", zeros(kMax - 1), true},
        {"zeros one past the limit", zeros(kMax), false},
        {"two million zeros", zeros(2000000), false},
        {"empty objects at the limit", empties(kMax - 2), true},
        {"empty objects one past the limit", empties(kMax - 1), false},
        {"an object of small members as large as a request line", Wide(300000), true},
    };
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(!ParseJsonText(c.Text).is_discarded(), c.Accepted);
    }
    try {
        ParseJsonTextOrThrow(zeros(kMax));
        ADD_FAILURE() << "a text of more values than the limit was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON com mais de 524288 valores");
    }
}

TEST(JsonBounded, TheThrowingFormNamesTheLimitOrKeepsTheParsersError) {
    try {
        ParseJsonTextOrThrow(Nested(100000));
        ADD_FAILURE() << "a text nesting 100 000 levels was read";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON com aninhamento acima de 512 níveis");
    }
    try {
        ParseJsonTextOrThrow(R"({"a":1,})");
        ADD_FAILURE() << "a malformed text was read";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_EQ(e.byte, 8u);
    }
    EXPECT_EQ(ParseJsonTextOrThrow(R"({"b":[1,2.5,"x",null,true]})").dump(), R"({"b":[1,2.5,"x",null,true]})");
}

// The library's own parse keeps a repeated member at its first place with its last value; so does ours, in small
// objects (looked up among their members) and large ones (looked up through a hash of the names).
TEST(JsonBounded, RepeatedMembersKeepTheirFirstPlaceAndTheirLastValue) {
    const std::string texts[] = {
        R"({"a":1,"b":2,"a":{"c":3},"b":[4]})",
        Wide(40, R"(,"k3":"x","k39":{"y":[1]},"k0":null)"),
        Wide(5000, R"(,"k4999":true,"k17":"z")"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(ParseJsonText(text).dump(), ordered_json::parse(text).dump());
    }
}

TEST(JsonBounded, ObjectsOfManyMembersKeepTheirOrder) {
    const ordered_json wide = ParseJsonText(Wide(200000));
    ASSERT_TRUE(wide.is_object());
    ASSERT_EQ(wide.size(), 200000u);
    size_t i = 0;
    for (auto it = wide.begin(); it != wide.end(); ++it, ++i) {
        ASSERT_EQ(it.key(), "k" + std::to_string(i));
        ASSERT_EQ(it.value(), i);
    }
}

// A walk reads every value in document order, and stops where its visitor says, or at the bounds it is given.
TEST(JsonBounded, AWalkVisitsInDocumentOrderWithinItsBounds) {
    const ordered_json value = ordered_json::parse(R"({"a":[1,{"b":2}],"c":{"d":[]},"e":3})");
    std::string visto;
    const auto anotar = [&](const std::string* name, const ordered_json& v) {
        visto += (name ? *name : std::string("#")) + (v.is_structured() ? "" : "=" + v.dump()) + " ";
        return false;
    };
    EXPECT_EQ(WalkJson(value, 8, 100, anotar), TJsonWalkEnd::Complete);
    EXPECT_EQ(visto, "a #=1 # b=2 c d e=3 ");
    visto.clear();
    EXPECT_EQ(WalkJson(value, 8, 4, anotar), TJsonWalkEnd::TooMany);
    EXPECT_EQ(visto, "a #=1 # b=2 ");
    visto.clear();
    EXPECT_EQ(WalkJson(value, 2, 100, anotar), TJsonWalkEnd::TooDeep);
    EXPECT_EQ(visto, "a #=1 # ");
    const auto acharD = [](const std::string* name, const ordered_json&) { return name && *name == "d"; };
    EXPECT_EQ(WalkJson(value, 8, 100, acharD), TJsonWalkEnd::Stopped);
    // As deep as a request may nest, read without recursion.
    EXPECT_EQ(WalkJson(ParseJsonText(Nested(kMaxJsonDepth)), kMaxJsonDepth, 1000, anotar), TJsonWalkEnd::Complete);
    EXPECT_EQ(WalkJson(ParseJsonText(NestedObjects(kMaxJsonDepth)), 16, 1000, anotar), TJsonWalkEnd::TooDeep);
}

TEST(JsonBounded, NulsAreFoundInNamesAndStringsAtAnyDepth) {
    std::string deep = Nested(kMaxJsonDepth - 1);
    deep.insert(kMaxJsonDepth - 1, R"(["a\u0000b"])");
    const struct {
        std::string_view Name;
        ordered_json Value;
        bool Holds;
    } cases[] = {
        {"plain", ordered_json::parse(R"({"a":["b",{"c":"d"}]})"), false},
        {"in a string", {{"a", std::string("x\0y", 3)}}, true},
        {"in a member name", {{std::string("k\0", 2), 1}}, true},
        {"at the deepest level", ParseJsonText(deep), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(JsonHoldsNul(c.Value), c.Holds);
    }
}
}  // namespace
