/*
 * Sends request lines through the command processor and checks the JSON that comes back: malformed
 * input, pings, the older commands without a dot and the dotted ones. Each test gets its own
 * session manager, pool and processor from the fixture. A test that needs a live session makes one
 * directly in the session manager and puts its token into the request.
 */
#include <gtest/gtest.h>

#include "core/uClientSession.hpp"
#include "database/uDatabaseManager.hpp"
#include "server/uCommandProcessor.hpp"

namespace {
class Processor : public ::testing::Test {
protected:
    // The processor is built from the two members above it, so they must stay declared first:
    // members are constructed in order of declaration and destroyed in reverse.
    TClientSessionManager Sessions{1440, 60, 720};
    TDatabaseManager Pool{"", 5432};
    TCommandProcessor Proc{Sessions, Pool};

    // An answer that is not valid JSON makes the parse throw, which fails the calling test.
    ordered_json Ask(std::string_view line) { return ordered_json::parse(Proc.ProcessRequest(line)); }
};

TEST_F(Processor, MalformedInput) {
    auto r = Ask("[]");
    EXPECT_EQ(r["status"], "invalid_command");
    EXPECT_EQ(r["message"], "JSON inválido");

    // The rest of the message is the parser's own wording, so only the prefix is compared: rfind
    // with position 0 finds a match only at the start.
    r = Ask("{");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Erro ao processar: ", 0), 0u) << r.dump();

    const std::string token = Sessions.AuthenticateClient("c", "r", "db");
    // The token is live here, so the refusal comes from "data" being an array and not from the
    // session.
    r = Ask(R"({"command":"empresa.listar","token":")" + token + R"(","data":[1]})");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Erro ao processar: ", 0), 0u);
}

TEST_F(Processor, PingFormsRefreshOnlyLiveSessions) {
    for (const char* cmd : {"PING", "auth.ping", "pdv.ping"}) {
        SCOPED_TRACE(cmd);
        const auto r = Ask(std::string(R"({"command":")") + cmd + R"(","token":"x"})");
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["message"], "pong");
    }
    EXPECT_EQ(Sessions.GetActiveSessionCount(), 0);  // an unknown token is not turned into a session
}

TEST_F(Processor, OlderFormsWithoutDatabase) {
    EXPECT_EQ(Ask(R"({"command":"xyz"})")["message"], "Credenciais incompletas");
    auto r = Ask(R"({"command":"status","request_id":"q"})");
    EXPECT_EQ(r["status"], "invalid_token");
    EXPECT_EQ(r["request_id"], "q");

    // From here the session exists, so an unknown word is answered as an unknown command instead
    // of a missing token.
    const std::string token = Sessions.AuthenticateClient("c", "r", "db");
    r = Ask(R"({"command":"report","token":")" + token + R"(","request_id":"abc"})");
    EXPECT_EQ(r["status"], "invalid_command");
    EXPECT_EQ(r["message"], "Comando não reconhecido");
    EXPECT_EQ(r["request_id"], "abc");

    // Unlike the refusals above, the status answer carries an empty request_id even though the
    // request sent one.
    r = Ask(R"({"command":"status","token":")" + token + R"(","request_id":"abc"})");
    EXPECT_EQ(r["message"], "Servidor operacional");
    EXPECT_EQ(r["request_id"], "");
    EXPECT_EQ(r["data"]["active_sessions"], 1);
    EXPECT_EQ(r["data"]["uptime_minutes"], 0);
    EXPECT_TRUE(r["data"]["server_time"].is_string());

    r = Ask(R"({"command":"task","token":")" + token + R"(","data":{"task_name":"t1"}})");
    EXPECT_EQ(r["message"], "Tarefa agendada com sucesso");
    EXPECT_EQ(r["data"]["task_name"], "t1");
    EXPECT_EQ(r["data"]["schedule"], "now");
    // The id is not known beforehand, so only its length is compared.
    EXPECT_EQ(r["data"]["task_id"].get<std::string>().size(), 17u);

    r = Ask(R"({"command":"logoff","token":")" + token + R"("})");
    EXPECT_EQ(r["message"], "Sessão encerrada com sucesso");
    // The token died with the logoff, and the same text no longer opens a command.
    EXPECT_EQ(Ask(R"({"command":"status.x","token":")" + token + R"("})")["status"], "invalid_token");
}

TEST_F(Processor, DottedCommandsNeedAToken) {
    EXPECT_EQ(Ask(R"({"command":"empresa.listar"})")["status"], "invalid_token");
    EXPECT_EQ(Ask(R"({"command":"AUTH.login"})")["status"], "invalid_token");
    const std::string token = Sessions.AuthenticateClient("c", "r", "db");
    // The module name comes back in the message with the capitals the caller used.
    auto r = Ask(R"({"command":"Zzz.listar","token":")" + token + R"("})");
    EXPECT_EQ(r["status"], "invalid_command");
    EXPECT_EQ(r["message"], "Módulo não encontrado: Zzz");
    // Whatever follows the dot, the module "status" gives the same answer as the plain command.
    r = Ask(R"({"command":"status.qualquer","token":")" + token + R"("})");
    EXPECT_EQ(r["message"], "Servidor operacional");
}
}  // namespace
