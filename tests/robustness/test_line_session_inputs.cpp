// Inputs found by the line-session fuzzer, and the fuzzer's checked-in corpus, replayed under the normal build.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/uservertypes.hpp"
#include "support/BuildPaths.hpp"
#include "support/LineScript.hpp"

namespace fs = std::filesystem;

namespace {
TLineScriptWorld& World() {
    static TLineScriptWorld world;
    return world;
}

bool IsStrictJsonObject(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_object();
}

TEST(LineSessionInputs, CorpusGivesOneJsonObjectPerAnswer) {
    const fs::path dir = fs::path(kSourceDir) / "tests/fuzz-corpus/line_session";
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const TLineScriptResult r = RunLineScript(World(), bytes.data(), bytes.size());
        EXPECT_EQ(r.BadAnswer, "");
        ++files;
    }
    EXPECT_GE(files, 20u);
}

// The parser's message quotes raw input; answers must stay UTF-8 all the same.
TEST(LineSessionInputs, ParserMessageWithInvalidUtf8IsAnsweredAsUtf8) {
    const std::string answer = World().Processor.ProcessRequest("{\"command\"\xff\xff:\"status.info\"}");
    EXPECT_TRUE(IsStrictJsonObject(answer)) << answer;
    // The parser's own text (which quotes the bytes it read) stays in the log.
    EXPECT_NE(
        answer.find(R"("status" : "error", "message" : "Erro ao processar: JSON malformado na posição )"),
        std::string::npos
    ) << answer;
    EXPECT_EQ(answer.find('\xff'), std::string::npos) << answer;
}

TEST(LineSessionInputs, WireStringsReplaceInvalidUtf8) {
    struct TCase {
        std::string_view Name;
        std::string Text;
        std::string Expected;
    };
    const std::string kRepl = "\xEF\xBF\xBD";
    const TCase cases[] = {
        {"valid two, three and four bytes kept", "ç€😀", "\"ç€😀\""},
        {"lone continuation byte", "a\x80z", "\"a" + kRepl + "z\""},
        {"byte never in UTF-8", "\xff", "\"" + kRepl + "\""},
        {"overlong slash", "\xc0\xaf", "\"" + kRepl + kRepl + "\""},
        {"overlong three-byte", "\xe0\x80\xaf", "\"" + kRepl + kRepl + kRepl + "\""},
        {"surrogate", "\xed\xa0\x80", "\"" + kRepl + kRepl + kRepl + "\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"" + kRepl + kRepl + kRepl + kRepl + "\""},
        {"cut at the end", "ok\xe2\x82", "\"ok" + kRepl + kRepl + "\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string wire = ToWireJson(ordered_json(c.Text));
        EXPECT_EQ(wire, c.Expected);
    }
}
}  // namespace

namespace {
std::string NestedLine(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Copying a deeply nested value recursed once per level: one line of 200 KB overflowed a worker's stack.
// Runs on a thread of its own, with the default stack of a server worker.
TEST(LineSessionInputs, DeepNestingIsRefusedBeforeParsing) {
    std::string answerDeep, answerAtLimit, answerLegacy;
    std::thread([&] {
        answerDeep = World().Processor.ProcessRequest(R"({"a":)" + NestedLine(100000) + R"(,"command":"x"})");
        answerAtLimit =
            World().Processor.ProcessRequest(R"({"command":"task","data":)" + NestedLine(kMaxJsonDepth - 1) + "}");
        answerLegacy =
            World().Processor.ProcessRequest(R"({"command":"status","a":)" + NestedLine(kMaxJsonDepth) + "}");
    }).join();
    EXPECT_NE(
        answerDeep.find(
            R"("status" : "error", "message" : "Erro ao processar: JSON com aninhamento acima de 512 níveis")"
        ),
        std::string::npos
    ) << answerDeep.substr(0, 200);
    // At the limit the line is an ordinary request ("data" that is not an object is the processor's own error).
    EXPECT_NE(
        answerAtLimit.find(R"("message" : "Erro ao processar: \"data\" deve ser um objeto JSON")"), std::string::npos
    ) << answerAtLimit.substr(0, 200);
    EXPECT_NE(answerLegacy.find("aninhamento"), std::string::npos) << answerLegacy.substr(0, 200);
}

// A line of many small values is refused while it is read, before it holds tens of times its size (a 4 MiB line
// of two million zeros held ~65 MB, eight at once ~0.5 GB), whatever the action it names.
TEST(LineSessionInputs, LinesOfManySmallValuesAreRefusedWhileTheyAreRead) {
    std::string zeros = "0";
    for (int i = 1; i < 2000000; ++i) zeros += ",0";
    const std::string answer =
        World().Processor.ProcessRequest(R"({"command":"dashfin.resumo","data":{"a":[)" + zeros + "]}}");
    EXPECT_NE(answer.find(R"("message" : "Erro ao processar: JSON com mais de 524288 valores")"), std::string::npos)
        << answer.substr(0, 200);
}

// A line that is not JSON is a bad line: it closes a connection that has not authenticated (its token is looked for
// in the parsed line) without an answer, and an authenticated connection gets the processor's error answer and goes
// on. A line nesting too deep or holding too many values was read whole and is answered the same on both, which go
// on; so is it as the first line after a login answered on the connection, which has yet to name its token. Past
// 64 KiB a line of a connection not logged in is not read at all: it is answered as too long and the connection
// closed.
TEST(LineSessionInputs, BadLinesCloseAnUnauthenticatedConnectionAndAreAnsweredOnAnAuthenticatedOne) {
    std::string zeros = "0";
    for (int i = 1; i < 600000; ++i) zeros += ",0";
    const std::string tooLong = R"("status" : "error", "message" : "Linha excede o máximo de 64 KiB antes do login")";
    const std::string tooDeep =
        R"("status" : "error", "message" : "Erro ao processar: JSON com aninhamento acima de 512 níveis")";
    const struct {
        std::string_view Name;
        std::string Line;
        std::string Answer;
        std::string AnonymousAnswer;  // empty: closed without one
        bool AnonymousGoesOn;
        bool AfterLoginGoesOn;  // answered as on an authenticated connection; else closed without an answer
    } lines[] = {
        {"malformed",
         R"({"command":"ping","a":[1,}})"
         "\n",
         "Erro ao processar: JSON malformado",
         "",
         false,
         false},
        {"one level too deep",
         R"({"command":"ping","a":)" + NestedLine(kMaxJsonDepth) + "}\n",
         tooDeep,
         tooDeep,
         true,
         true},
        {"too deep, within 64 KiB",
         R"({"command":"ping","a":)" + NestedLine(30000) + "}\n",
         tooDeep,
         tooDeep,
         true,
         true},
        {"too deep, past 64 KiB",
         R"({"command":"ping","a":)" + NestedLine(100000) + "}\n",
         tooDeep,
         tooLong,
         false,
         true},
        {"too many values",
         R"({"command":"ping","a":[)" + zeros + "]}\n",
         "Erro ao processar: JSON com mais de 524288 valores",
         tooLong,
         false,
         true},
    };
    std::thread([&] {
        for (const auto& l : lines) {
            SCOPED_TRACE(l.Name);
            TLineSession anonymous(World().Sessions, World().Processor, "127.0.0.1", [] { return uint64_t{1000}; });
            std::string out;
            EXPECT_EQ(
                anonymous.OnRead(l.Line, out),
                l.AnonymousGoesOn ? TLineSession::TResult::Continue : TLineSession::TResult::Close
            );
            if (l.AnonymousAnswer.empty()) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_NE(out.find(l.AnonymousAnswer), std::string::npos) << out.substr(0, 200);
            }
            out.clear();
            if (l.AnonymousGoesOn) {
                EXPECT_EQ(anonymous.OnRead("{\"command\":\"ping\"}\n", out), TLineSession::TResult::Continue);
                EXPECT_NE(out.find("pong"), std::string::npos) << out;
                out.clear();
            }

            const std::string opened = World().Sessions.AuthenticateClient("login", "r", "d");
            TLineSession afterLogin(World().Sessions, World().Processor, "127.0.0.1", [] { return uint64_t{1000}; });
            afterLogin.NoteAnswer(R"({"status":"success","data":{"token":")" + opened + "\"}}");
            EXPECT_EQ(
                afterLogin.OnRead(l.Line, out),
                l.AfterLoginGoesOn ? TLineSession::TResult::Continue : TLineSession::TResult::Close
            );
            if (l.AfterLoginGoesOn) {
                EXPECT_NE(out.find(l.Answer), std::string::npos) << out.substr(0, 200);
                out.clear();
                EXPECT_EQ(afterLogin.OnRead("{\"command\":\"ping\"}\n", out), TLineSession::TResult::Continue);
                EXPECT_NE(out.find("pong"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out, "");
            }
            out.clear();
            World().Sessions.RemoveSession(opened);

            const std::string token = World().Sessions.AuthenticateClient("bad", "r", "d");
            TLineSession known(World().Sessions, World().Processor, "127.0.0.1", [] { return uint64_t{1000}; });
            EXPECT_EQ(
                known.OnRead(R"({"command":"ping","token":")" + token + "\"}\n", out), TLineSession::TResult::Continue
            );
            out.clear();
            EXPECT_EQ(known.OnRead(l.Line, out), TLineSession::TResult::Continue);
            EXPECT_NE(out.find(l.Answer), std::string::npos) << out.substr(0, 200);
            out.clear();
            EXPECT_EQ(known.OnRead("{\"command\":\"ping\"}\n", out), TLineSession::TResult::Continue);
            EXPECT_NE(out.find("pong"), std::string::npos) << out;
            World().Sessions.RemoveSession(token);
        }
    }).join();
}

// A bound connection's lines may pass 64 KiB only while its session lives: after a logout the connection is held
// to the limit before a login again, until a login on it is answered with a new token (a refused one changes
// nothing). Before, the binding outlived the session and its lines kept the logged-in size.
TEST(LineSessionInputs, AConnectionWhoseSessionEndedIsHeldToTheLimitBeforeLogin) {
    const std::string tooLong = R"("status" : "error", "message" : "Linha excede o máximo de 64 KiB antes do login")";
    const std::string wide = R"({"command":"ping","a":")" + std::string(100000, 'x') + "\"}\n";
    const struct {
        std::string_view Name;
        bool EndSession;
        std::string_view LoginAnswer;  // noted after the session ended: "@" stands for a new session's token
        bool Refused;
    } cases[] = {
        {"session alive", false, "", false},
        {"session ended", true, "", true},
        {"session ended, a login refused", true, R"({"status":"error","message":"Usuário ou senha inválidos"})", true},
        {"session ended, logged in again", true, R"({"status":"success","data":{"token":"@"}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string token = World().Sessions.AuthenticateClient("bound", "r", "d");
        TLineSession bound(World().Sessions, World().Processor, "127.0.0.1", [] { return uint64_t{1000}; });
        std::string out;
        ASSERT_EQ(
            bound.OnRead(R"({"command":"ping","token":")" + token + "\"}\n", out), TLineSession::TResult::Continue
        );
        ASSERT_TRUE(bound.Authenticated());
        out.clear();
        if (c.EndSession) World().Sessions.RemoveSession(token);
        std::string again;
        if (!c.LoginAnswer.empty()) {
            std::string answer(c.LoginAnswer);
            if (const size_t at = answer.find('@'); at != std::string::npos) {
                again = World().Sessions.AuthenticateClient("again", "r", "d");
                answer.replace(at, 1, again);
            }
            bound.NoteAnswer(answer);
        }
        const TLineSession::TResult r = bound.OnRead(wide, out);
        if (c.Refused) {
            EXPECT_EQ(r, TLineSession::TResult::Close);
            EXPECT_NE(out.find(tooLong), std::string::npos) << out.substr(0, 200);
        } else {
            EXPECT_EQ(r, TLineSession::TResult::Continue);
            EXPECT_NE(out.find("pong"), std::string::npos) << out.substr(0, 200);
        }
        World().Sessions.RemoveSession(token);
        if (!again.empty()) World().Sessions.RemoveSession(again);
    }
}

// Each new member of an order-keeping object was compared with all before it: 400 000 members took minutes. They
// are now placed through a hash of their names, so such a line reaches the ordinary handling (an older form
// without credentials) at once.
TEST(LineSessionInputs, ObjectsOfManyMembersAreReadInLinearTime) {
    auto wide = [](size_t members) {
        std::string line = R"({"command":"x","data":{)";
        for (size_t i = 0; i < members; ++i) line += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
        return line + "}}";
    };
    for (const size_t members : {size_t{4000}, size_t{400000}}) {
        SCOPED_TRACE(members);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string answer = World().Processor.ProcessRequest(wide(members));
        // A hang guard only (the quadratic parse took minutes): generous enough for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        EXPECT_NE(answer.find("Credenciais incompletas"), std::string::npos) << answer.substr(0, 200);
    }
}

}  // namespace
