/*
 * Crosses a table of awkward JSON values with a table of readers and compares each answer with a
 * fixed text. A reader's result and its refusal are both turned into strings, a refusal marked by
 * a leading "!", so one column per reader holds either. The first test calls the readers directly;
 * the second sends the refused pairs through a command's dispatch and checks that the action
 * stopped. The columns of the case table follow the order of the reader table, so a change to one
 * needs the same change in the other.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/uCommandBase.hpp"
#include "core/uClientSession.hpp"
#include "database/uDatabaseManager.hpp"

// Every hostile value a request may carry, sent to every base reader: what each reader answers, and that a
// refusal stops the action before anything runs.
namespace {
using B = TCommandBase;

// Texts over 40 characters are shown by length alone, which keeps the 100,000-character case
// readable in the table and in failure output. The content of such a text is therefore not
// compared.
std::string Shown(const std::string& text) {
    return text.size() > 40 ? fmt::format("len:{}", text.size()) : text;
}

// One reader under test, wrapped so that readers with different result types share one signature.
struct TReader {
    std::string_view Name;
    std::function<std::string(const ordered_json&)> Read;  // the value of key "v" as text
};

// The list is built once and lives until the program ends, so a pointer to one of its elements
// stays valid. The fallback -7 differs from the values sent, which lets a fallback be told from a
// value that was read.
const std::vector<TReader>& Readers() {
    static const std::vector<TReader> readers = {
        {"GetIntField", [](const ordered_json& p) { return std::to_string(B::GetIntField(p, "v", -7)); }},
        {"ReadInt", [](const ordered_json& p) { return std::to_string(B::ReadInt(p, "v", -7)); }},
        {"ReadInt64", [](const ordered_json& p) { return std::to_string(B::ReadInt64(p, "v", -7)); }},
        {"ReadDecimal", [](const ordered_json& p) { return fmt::format("{}", B::ReadDecimal(p, "v", -7)); }},
        {"ReadDecimal(15,2)",
         [](const ordered_json& p) {
             return fmt::format("{}", B::ReadDecimal(p, "v", -7, TNumericWidth{15, 2}));
         }},
        {"ReadBool", [](const ordered_json& p) { return std::string(B::ReadBool(p, "v") ? "true" : "false"); }},
        {"ReadText", [](const ordered_json& p) { return Shown(B::ReadText(p, "v", "d")); }},
        {"ReadText(10)", [](const ordered_json& p) { return Shown(B::ReadText(p, "v", TTextWidth{10}, "d")); }},
        {"ReadDate", [](const ordered_json& p) { return B::ReadDate(p, "v").value_or("none"); }},
        {"RequireDate", [](const ordered_json& p) { return B::RequireDate(p, "v"); }},
        {"ReadPaging(pagina)",
         [](const ordered_json& p) {
             // ReadPaging looks for its own key names, so the value is moved from "v" to "pagina".
             // With no "limite" the default of 50 applies: page 123 starts at offset (123 - 1) *
             // 50 = 6100.
             const ordered_json q = {{"pagina", p.at("v")}};
             const TPaging g = B::ReadPaging(q, 50, 500);
             return fmt::format("{}/{}", g.Page, g.Offset);
         }},
        {"ReadPaging(limite)",
         [](const ordered_json& p) {
             // The same value as a page size: 123 is kept, 2^31 is cut to 500, and -1 is raised to
             // 1, whereas ReadLimit answers -1 with its default of 50.
             const ordered_json q = {{"limite", p.at("v")}};
             return std::to_string(B::ReadPaging(q, 50, 500).Limit);
         }},
        {"ReadLimit", [](const ordered_json& p) { return std::to_string(B::ReadLimit(p, "v", 50, 500)); }},
        {"ReadOffset", [](const ordered_json& p) { return std::to_string(B::ReadOffset(p, "v")); }},
    };
    return readers;
}

// The answer of one reader: its value, or "!" and the message it refused with.
std::string Answer(const TReader& r, const ordered_json& params) {
    // Only std::invalid_argument counts as a refusal. Another exception type leaves this function
    // and fails the test, so a reader cannot pass by throwing the wrong kind.
    try {
        return r.Read(params);
    } catch (const std::invalid_argument& e) {
        return std::string("!") + e.what();
    }
}

// The refusals as Answer gives them, with the leading "!" that keeps them apart from a value with
// the same wording.
constexpr std::string_view kRange = "!Valor fora do intervalo em \"v\"";
constexpr std::string_view kDate = "!Data inválida em \"v\"";
constexpr std::string_view kRequired = "!Campo \"v\" é obrigatório";
constexpr std::string_view kNul = "!Campo \"v\" contém caractere nulo";
constexpr std::string_view kWide = "!Campo \"v\" excede o tamanho máximo de 10 caracteres";
// The page number stops at the largest 64-bit integer. The offset is the largest multiple of the
// limit 50 that still fits, so it ends in 800 and not in 807.
constexpr std::string_view kMaxPage = "9223372036854775807/9223372036854775800";
constexpr std::string_view kMaxOffset = "9223372036854775807";

// One value and what the readers answer to it. The expected texts are views, so they must point at
// literals or constants that outlive the table.
struct THostileCase {
    std::string_view Name;
    ordered_json Value;
    // In the order of Readers().
    std::vector<std::string_view> Expected;
};

// Absent and refused are different outcomes here. A value of the wrong type mostly gives the
// fallback, while a number too large for the reader is refused: 2^31 fails ReadInt but passes
// ReadInt64. The date readers refuse wrong types too. GetIntField also reads digits in a text, so
// "99999999999" is out of range for it and simply absent for ReadInt.
std::vector<THostileCase> HostileCases() {
    const std::string longText(100000, 'x');
    // clang-format off
    return {
        {"null", nullptr,
         {"-7", "-7", "-7", "-7", "-7", "false", "d", "d", "none", kRequired, "1/0", "50", "50", "0"}},
        {"true", true,
         {"-7", "-7", "-7", "-7", "-7", "true", "d", "d", kDate, kDate, "1/0", "50", "50", "0"}},
        {"false", false,
         {"-7", "-7", "-7", "-7", "-7", "false", "d", "d", kDate, kDate, "1/0", "50", "50", "0"}},
        {"array", ordered_json::array({1, nullptr}),
         {"-7", "-7", "-7", "-7", "-7", "false", "d", "d", kDate, kDate, "1/0", "50", "50", "0"}},
        {"object", ordered_json::object({{"a", 1}}),
         {"-7", "-7", "-7", "-7", "-7", "false", "d", "d", kDate, kDate, "1/0", "50", "50", "0"}},
        {"text where a number is read", "texto",
         {"-7", "-7", "-7", "-7", "-7", "false", "texto", "texto", kDate, kDate, "1/0", "50", "50", "0"}},
        {"number where text is read", 123,
         {"123", "123", "123", "123", "123", "false", "d", "d", kDate, kDate, "123/6100", "123", "123", "123"}},
        {"2^31", 2147483648ULL,
         {kRange, kRange, "2147483648", "2147483648", "2147483648", "false", "d", "d", kDate, kDate,
          "2147483648/107374182350", "500", "500", "2147483648"}},
        {"2^63", 9223372036854775808ULL,
         {kRange, kRange, kRange, kRange, kRange, "false", "d", "d", kDate, kDate, kMaxPage, "500", "500",
          kMaxOffset}},
        {"2^64 - 1", 18446744073709551615ULL,
         {kRange, kRange, kRange, kRange, kRange, "false", "d", "d", kDate, kDate, kMaxPage, "500", "500",
          kMaxOffset}},
        {"-1", -1,
         {"-1", "-1", "-1", "-1", "-1", "false", "d", "d", kDate, kDate, "1/0", "1", "50", "0"}},
        {"1e308", 1e308,
         {kRange, kRange, kRange, kRange, kRange, "false", "d", "d", kDate, kDate, kMaxPage, "500", "500",
          kMaxOffset}},
        {"0.5", 0.5,
         {"0", "-7", "-7", "0.5", "0.5", "false", "d", "d", kDate, kDate, "1/0", "50", "50", "0"}},
        {"1e15 fits numeric(18,2), not numeric(15,2)", 1e15,
         {kRange, kRange, "1000000000000000", "1000000000000000", kRange, "false", "d", "d", kDate, kDate,
          "1000000000000000/49999999999999950", "500", "500", "1000000000000000"}},
        {"100,000 characters", longText,
         {"-7", "-7", "-7", "-7", "-7", "false", "len:100000", kWide, kDate, kDate, "1/0", "50", "50", "0"}},
        {"NUL", std::string("a\0b", 3),
         {"-7", "-7", "-7", "-7", "-7", "false", kNul, kNul, kDate, kDate, "1/0", "50", "50", "0"}},
        {"CR LF", "a\r\nb",
         {"-7", "-7", "-7", "-7", "-7", "false", "a\r\nb", "a\r\nb", kDate, kDate, "1/0", "50", "50", "0"}},
        {"2026-13-45", "2026-13-45",
         {"-7", "-7", "-7", "-7", "-7", "false", "2026-13-45", "2026-13-45", kDate, kDate, "1/0", "50", "50",
          "0"}},
        {"blank date", "  ",
         {"-7", "-7", "-7", "-7", "-7", "false", "  ", "  ", "none", kRequired, "1/0", "50", "50", "0"}},
        {"digits beyond 32 bits in a text", "99999999999",
         {kRange, "-7", "-7", "-7", "-7", "false", "99999999999", kWide, kDate, kDate, "1/0", "50", "50",
          "0"}},
    };
    // clang-format on
}

TEST(HostileValues, EveryReaderAnswersEveryValue) {
    for (const THostileCase& c : HostileCases()) {
        // A row shorter than the reader list would be indexed past its end below, so the test
        // stops here first.
        ASSERT_EQ(c.Expected.size(), Readers().size()) << c.Name;
        const ordered_json params = {{"v", c.Value}};
        for (size_t i = 0; i < Readers().size(); ++i) {
            SCOPED_TRACE(fmt::format("{} / {}", c.Name, Readers()[i].Name));
            EXPECT_EQ(Answer(Readers()[i], params), c.Expected[i]);
        }
    }
    // The key missing altogether reads as null does.
    EXPECT_EQ(B::ReadInt(ordered_json::object(), "v", -7), -7);
    // Index 9 is RequireDate; inserting a reader before it moves this number.
    EXPECT_EQ(Answer(Readers()[9], ordered_json::object()), kRequired);
}

// An action whose reader refuses answers the reader's message after its prefix, and its body never runs.
TEST(HostileValues, ARefusedValueStopsTheActionBeforeItRuns) {
    // A command with a single action that does nothing but read, so whatever stops it comes from
    // the reader.
    struct TProbe : TCommandBase {
        using TCommandBase::TCommandBase;
        const TReader* Reader = nullptr;
        bool Ran = false;
        TServerResponse ProcessLer(const ordered_json& params) {
            const std::string value = Reader->Read(params);
            // Reached only if the reader returned. A throw passes this line by and leaves Ran
            // false.
            Ran = true;  // a statement would run here
            return Ok(value);
        }
        TServerResponse Execute(std::string_view command, const ordered_json& params) override {
            // The row ties the command name to the method and gives the prefix that Dispatch puts
            // before the message of an exception.
            static constexpr TAction<TProbe> kActions[] = {{"p.ler", &TProbe::ProcessLer, "Erro ao ler: "}};
            return Dispatch(kActions, command, params);
        }
    };
    TClientSessionManager sessions(30, 5, 720);
    TDatabaseManager pool("localhost", 5432);
    int refusals = 0;
    for (const THostileCase& c : HostileCases()) {
        for (size_t i = 0; i < Readers().size(); ++i) {
            // The empty check comes first because indexing an empty view is undefined. Pairs that
            // answer with a value are left to the test above.
            if (c.Expected[i].empty() || c.Expected[i][0] != '!') continue;
            SCOPED_TRACE(fmt::format("{} / {}", c.Name, Readers()[i].Name));
            // A new probe for each pair, so Ran starts false and no earlier pair can affect the
            // result.
            TProbe probe(sessions, pool, "");
            probe.Reader = &Readers()[i];
            const TServerResponse answer = probe.Execute("p.ler", {{"v", c.Value}});
            EXPECT_EQ(answer.Status, rsError);
            // substr(1) drops the "!" mark, which belongs to this table and not to the message.
            EXPECT_EQ(answer.Message, fmt::format("Erro ao ler: {}", c.Expected[i].substr(1)));
            EXPECT_FALSE(probe.Ran);
            ++refusals;
        }
    }
    // Guards against a loop that skips everything and passes without checking. The tables give 63
    // refusals out of 20 * 14 = 280 pairs, so the bound leaves room for edits.
    EXPECT_GT(refusals, 40);
}
}  // namespace
