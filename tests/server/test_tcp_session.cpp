#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/LineClient.hpp"
#include "support/PgFixture.hpp"
#include "support/ServerProcess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
// The real server against a tenant of the test cluster, reached with the older "auth" form.
class TcpSession : public TPgFixture {
protected:
    void SetUp() override {
        Tenant = CreateTenant("tcp");
        TServerProcess::TOptions opt;
        // The older "auth" form may name only the configured port (or one listed with its host).
        opt.Ini = "[Database]\nPort=" + std::to_string(Tenant.Port) + "\nDefaultRolePassword=" + Tenant.Password + "\n";
        Srv = std::make_unique<TServerProcess>(opt);
    }

    std::string Login(TLineClient& c) {
        const json auth = {
            {"command", "auth"},
            {"data",
             {{"client_id", "cli"},
              {"username", Tenant.Role},
              {"password", Tenant.Password},
              {"database", Tenant.Database},
              {"servidor_db", Tenant.Host},
              {"porta_db", Tenant.Port}}}};
        const auto answer = c.Request(auth.dump());
        if (!answer) throw std::runtime_error("no answer to the login; server output:\n" + Srv->Output());
        const json j = json::parse(*answer);
        EXPECT_EQ(j.value("status", ""), "success") << *answer;
        return j.value("data", json::object()).value("token", "");
    }

    TTenantDb Tenant;
    std::unique_ptr<TServerProcess> Srv;
};

TEST_F(TcpSession, AuthenticatedConnectionGetsProcessorErrorsAndStaysOpen) {
    TLineClient c;
    ASSERT_TRUE(c.Connect(Srv->Port()));
    const std::string token = Login(c);
    ASSERT_EQ(token.size(), 32u);
    // The first line with the token binds the connection.
    const auto status = c.Request(R"({"command":"status","token":")" + token + R"("})");
    EXPECT_NE(status.value_or("").find("Servidor operacional"), std::string::npos);
    // Invalid JSON on a bound connection is answered, and the connection stays.
    const auto bad = c.Request("{");
    EXPECT_NE(bad.value_or("").find(R"("status" : "error", "message" : "Erro ao processar: )"), std::string::npos)
        << bad.value_or("(none)");
    EXPECT_EQ(c.Request(R"({"command":"ping"})"), R"({"status":"ok","message":"pong"})");
    const auto query = c.Request(R"({"command":"query","token":")" + token + R"(","data":{"sql":"SELECT 1 AS a"}})");
    EXPECT_NE(query.value_or("").find(R"("rows" : [{ "a" : "1" }])"), std::string::npos) << query.value_or("");
}

TEST_F(TcpSession, ClosingTheBoundConnectionEndsItsSession) {
    // B is bound to its own session; a line's own token is still checked by the processor.
    TLineClient b;
    ASSERT_TRUE(b.Connect(Srv->Port()));
    const std::string tokenB = Login(b);
    ASSERT_TRUE(b.Request(R"({"command":"status","token":")" + tokenB + R"("})").has_value());

    std::string tokenA;
    {
        TLineClient a;
        ASSERT_TRUE(a.Connect(Srv->Port()));
        tokenA = Login(a);
        const auto bound = a.Request(R"({"command":"status.x","token":")" + tokenA + R"("})");
        ASSERT_NE(bound.value_or("").find("Servidor operacional"), std::string::npos);
        const auto viaB = b.Request(R"({"command":"status.x","token":")" + tokenA + R"("})");
        ASSERT_NE(viaB.value_or("").find("Servidor operacional"), std::string::npos);
    }
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        const auto answer = b.Request(R"({"command":"status.x","token":")" + tokenA + R"("})");
        ASSERT_TRUE(answer.has_value());
        gone = answer->find(R"("status" : "invalid_token")") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(50ms);  // keeps B well under 30 lines a second
    }
    EXPECT_TRUE(gone);
}
}  // namespace
