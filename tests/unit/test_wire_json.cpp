/*
 * Pins the text of the JSON the server writes and how a request is read back. Single values go
 * through ToWireJson and whole answers through TServerResponse::ToJSON, and both are compared
 * character by character, so spacing and member order count. Values too deep or too large are
 * parsed back with ParseJsonText instead, since there it matters that a reader accepts the line.
 * Those cases are sized from kMaxJsonDepth and kMaxAnswerBytes and follow these limits when they
 * change. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/uAnswerBounds.hpp"
#include "core/uservertypes.hpp"

namespace {
struct TWireCase {
    std::string_view Name;
    ordered_json Value;
    std::string_view Expected;
};

TEST(WireJson, ValuesHaveTheirExactText) {
    // Decimals carry 17 significant digits, enough to read the same double back, which is why
    // 1e300 ends in a 1. The big integer is 2^53 + 1, which a double cannot hold, so a detour
    // through one would change its last digit. JSON has no NaN or infinity, hence null.
    const TWireCase cases[] = {
        {"empty object", ordered_json::object(), "{}"},
        {"empty array", ordered_json::array(), "[]"},
        {"integer", 7, "7"},
        {"negative integer", -42, "-42"},
        {"big integer", int64_t{9007199254740993}, "9007199254740993"},
        {"decimal", 2.25, "2.2500000000000000E+000"},
        {"one and a half", 1.5, "1.5000000000000000E+000"},
        {"zero decimal", 0.0, "0.0000000000000000E+000"},
        {"negative small", -0.001, "-1.0000000000000000E-003"},
        {"large exponent", 1e300, "1.0000000000000001E+300"},
        {"nan", std::nan(""), "null"},
        {"infinity", std::numeric_limits<double>::infinity(), "null"},
        {"true", true, "true"},
        {"null", nullptr, "null"},
        {"escapes", "a\"b\\c\b\t\n\f\r", R"("a\"b\\c\b\t\n\f\r")"},
        {"control char", std::string("x\x01y\x1f"), R"("x\u0001y\u001F")"},
        {"solidus and utf-8 as they are", "a/b ção", "\"a/b ção\""},
        {"array", ordered_json::array({1, "a", nullptr}), R"([1, "a", null])"},
        {"nested object keeps order",
         ordered_json::parse(R"({"z":1,"a":{"b":[true,{}]}})"),
         R"({ "z" : 1, "a" : { "b" : [true, {}] } })"},
    };
    for (const TWireCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ToWireJson(c.Value), c.Expected);
    }
}

std::string WithoutTimestamp(std::string line) {
    const std::string key = "\"timestamp\" : \"";
    const auto p = line.find(key);
    if (p == std::string::npos) return line;
    // The closing quote stays, leaving "T" in quotes. A time text of another length would leave
    // characters behind or eat the quote, and the comparison would fail.
    line.replace(p + key.size(), 19, "T");
    return line;
}

TEST(ServerResponse, LayoutAndMemberOrder) {
    TServerResponse fresh;
    EXPECT_EQ(
        WithoutTimestamp(fresh.ToJSON()),
        R"({ "status" : "success", "message" : "", "request_id" : "", "timestamp" : "T", "data" : {} })"
    );

    // The code member appears once Code is set, between timestamp and data; the fresh answer above
    // has none.
    TServerResponse r(rsError, "Falhou", {{"n", 2.25}, {"i", 7}});
    r.Code = "ERR_LOGIN";
    r.RequestID = "r1";
    EXPECT_EQ(
        WithoutTimestamp(r.ToJSON()),
        R"({ "status" : "error", "message" : "Falhou", "request_id" : "r1", "timestamp" : "T", "code" : "ERR_LOGIN", )"
        R"("data" : { "n" : 2.2500000000000000E+000, "i" : 7 } })"
    );

    TServerResponse odd;
    // A status outside the named ones still gives a readable answer, and null data is written as
    // an empty object.
    odd.Status = static_cast<TRequestStatus>(9);
    odd.Data = nullptr;
    EXPECT_EQ(
        WithoutTimestamp(odd.ToJSON()),
        R"({ "status" : "unknown", "message" : "", "request_id" : "", "timestamp" : "T", "data" : {} })"
    );
}

TEST(ClientRequest, ParsesTheOlderForm) {
    // Upper and lower case are both accepted; empty or unknown text falls back to ctAuth.
    EXPECT_EQ(StringToCommandType("QUERY"), ctQuery);
    EXPECT_EQ(StringToCommandType("report"), ctReport);
    EXPECT_EQ(StringToCommandType(""), ctAuth);
    EXPECT_EQ(StringToCommandType("abc"), ctAuth);

    TClientRequest arr;
    // Valid JSON, but a request has to be an object.
    EXPECT_FALSE(arr.FromJSON("[]"));

    TClientRequest req;
    ASSERT_TRUE(req.FromJSON(R"({"command":"status","token":"x","request_id":"r1"})"));
    EXPECT_EQ(req.Command, ctStatus);
    EXPECT_EQ(req.Token, "x");
    EXPECT_EQ(req.RequestID, "r1");
    // A request without data gets an empty object, not null.
    EXPECT_TRUE(req.Data.is_object());
    EXPECT_TRUE(req.Data.empty());
}

// `depth` arrays around 7, built without a copy per level.
ordered_json NestedValue(size_t depth) {
    ordered_json v = 7;
    for (size_t i = 0; i < depth; ++i) {
        ordered_json outer = ordered_json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

// Nothing the server writes nests deeper than it reads: past the limit a container is written as its own text.
// A stored template nesting 12 906 levels once came back as an answer no client could read.
TEST(WireJson, NothingIsWrittenDeeperThanARequestMayNest) {
    struct TCase {
        std::string_view Name;
        size_t Depth;
    };
    const TCase cases[] = {{"at the limit", kMaxJsonDepth}, {"one past it", kMaxJsonDepth + 1}, {"a million", 1000000}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json value = NestedValue(c.Depth);
        const std::string wire = ToWireJson(value);
        const ordered_json read = ParseJsonText(wire);
        // Stops the whole test, as the walk below needs a parsed value.
        ASSERT_FALSE(read.is_discarded());
        // Goes down by pointer, without copying a level, until it meets something other than an
        // array: the 7 or the flattened text.
        const ordered_json* deepest = &read;
        size_t levels = 0;
        while (deepest->is_array()) {
            deepest = &(*deepest)[0];
            ++levels;
        }
        if (c.Depth <= kMaxJsonDepth) {
            EXPECT_EQ(levels, c.Depth);
            EXPECT_EQ(*deepest, 7);
        } else {
            EXPECT_EQ(levels, static_cast<size_t>(kMaxJsonDepth));
            // One past the limit leaves one level over, so the innermost element is the string
            // "[7]".
            const size_t flattened = c.Depth - kMaxJsonDepth;
            EXPECT_EQ(deepest->get<std::string>(), std::string(flattened, '[') + "7" + std::string(flattened, ']'));
        }
    }
    // The answer's own object is a level: its data keeps one fewer.
    TServerResponse r(rsSuccess, "ok", {{"v", NestedValue(kMaxJsonDepth)}});
    // The data object and the answer around it add two levels to the kMaxJsonDepth arrays, so the
    // line parses only if the innermost ones were flattened.
    EXPECT_FALSE(ParseJsonText(r.ToJSON()).is_discarded());
}
// An answer line past its bound is never written out: the line says so in the server's words, with the request's
// id, whether the size comes from one text, many small values or a text at the deepest level.
TEST(WireJson, AnswersPastTheirBoundBecomeARefusal) {
    const std::string half(kMaxAnswerBytes / 2, 'x');
    ordered_json many = ordered_json::array();
    // Seven digits and a two-character separator make 9 bytes an element, so an eighth of the
    // bound in elements comes to about 9/8 of it.
    for (size_t i = 0; i < kMaxAnswerBytes / 8; ++i) many.push_back(1234567);
    ordered_json deep = half + half;  // below the levels an answer may open: written as its own text
    for (size_t i = 0; i < kMaxJsonDepth + 3; ++i) deep = ordered_json::array({std::move(deep)});
    // Dropping 4096 characters from each half leaves 8192 bytes for the rest of the line; two full
    // halves leave it no room.
    const struct {
        std::string_view Name;
        ordered_json Data;
        bool Sent;
    } cases[] = {
        {"two halves less a little", {{"a", half.substr(4096)}, {"b", half.substr(4096)}}, true},
        {"two halves and a little", {{"a", half}, {"b", half}, {"c", "x"}}, false},
        {"many small values", {{"v", many}}, false},
        {"a text at the deepest level", {{"v", deep}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TServerResponse r(rsSuccess, "ok", c.Data);
        r.RequestID = "req-7";
        const std::string line = r.ToJSON();
        // Holds for the refusal as well as for an answer that is sent.
        EXPECT_LE(line.size(), kMaxAnswerBytes);
        const ordered_json answer = ParseJsonText(line);
        ASSERT_FALSE(answer.is_discarded());
        // A missing member reads as "" and fails the comparison instead of throwing.
        EXPECT_EQ(answer.value("request_id", ""), "req-7");
        EXPECT_EQ(answer.value("status", ""), c.Sent ? "success" : "error");
        if (!c.Sent) {
            EXPECT_EQ(answer.value("message", ""), kAnswerTooLarge);
        }
    }
}
}  // namespace
