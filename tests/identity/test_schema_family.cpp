#include <gtest/gtest.h>

#include <string>

#include "database/uSchemaMigrator.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

namespace {
// A session bound to a fresh tenant database behind the in-process road.
class TSchemaFamily : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    ordered_json Request(const std::string& command) { return Answer(Token, command, ordered_json::object()); }

    ordered_json Schema(const std::string& state, int version) {
        return {
            {"database", Tenant.Name()},
            {"state", state},
            {"current_version", version},
            {"expected_version", EXPECTED_SCHEMA_VERSION},
            {"pending", EXPECTED_SCHEMA_VERSION - version},
            {"tenant_isolated", true},
        };
    }

    TTestTenant Tenant{TTenantKind::tkBase};
    std::string Token;
};

TEST_F(TSchemaFamily, StatusThenUpdateThenNoOp) {
    ordered_json r = Request("schema.status");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Estrutura do banco consultada");
    EXPECT_EQ(r["data"]["schema"], Schema("OUTDATED", 0)) << r.dump();

    for (const char* command : {"schema.atualizar", "SCHEMA.VERIFICAR"}) {
        SCOPED_TRACE(command);
        r = Request(command);
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["message"], "Banco deste cliente verificado e atualizado");
        EXPECT_EQ(r["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION)) << r.dump();
    }
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("READY", EXPECTED_SCHEMA_VERSION));
    auto conn = Tenant.Connect();
    EXPECT_EQ(
        conn->Exec("SELECT count(*) FROM sistema.schema_migrations").Value(0, 0),
        std::to_string(EXPECTED_SCHEMA_VERSION)
    );
}

TEST_F(TSchemaFamily, SecondStationIsToldAnUpdateIsUnderWay) {
    auto holder = Tenant.Connect();
    holder->ExecScript("BEGIN");
    holder->Exec("SELECT pg_advisory_xact_lock(hashtext('tarlix-schema:' || current_database()))");
    const ordered_json r = Request("schema.atualizar");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["code"], "SCHEMA_UPDATE_IN_PROGRESS");
    EXPECT_EQ(r["message"], "Este banco já está sendo atualizado por outra estação");
    EXPECT_EQ(r["data"], (ordered_json{{"state", "UPDATING"}, {"tenant_isolated", true}}));
    holder->ExecScript("ROLLBACK");
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("OUTDATED", 0));
}

TEST_F(TSchemaFamily, FailedRunIsReportedAndLeavesTheVersion) {
    Tenant.Connect()->ExecScript("DROP TABLE nfe.nfeprod");  // migration 15 requires it
    const ordered_json r = Request("schema.atualizar");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["code"], "SCHEMA_MIGRATION_FAILED");
    // The missing table is named in the log only.
    EXPECT_EQ(r["message"], "Falha ao atualizar somente este banco: Falha ao acessar o banco de dados");
    EXPECT_EQ(r["data"], (ordered_json{{"state", "FAILED"}, {"tenant_isolated", true}}));
    // The pooled connection came back clean: the next command on it works.
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("OUTDATED", 0));
}

TEST_F(TSchemaFamily, DatabaseAheadOfTheServerIsReady) {
    auto conn = Tenant.Connect();
    conn->ExecScript(R"sql(
        CREATE SCHEMA sistema;
        CREATE TABLE sistema.schema_migrations (version INTEGER PRIMARY KEY, name VARCHAR(160) NOT NULL,
            applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, duration_ms BIGINT NOT NULL DEFAULT 0,
            vexaserver_version VARCHAR(30) NOT NULL DEFAULT '');
        INSERT INTO sistema.schema_migrations (version, name) VALUES (40, 'futura');
    )sql");
    EXPECT_EQ(Request("schema.status")["data"]["schema"], Schema("READY", 40));
    EXPECT_EQ(Request("schema.atualizar")["data"]["schema"], Schema("READY", 40));
}

TEST_F(TSchemaFamily, UnknownActionIsNotRecognised) {
    const ordered_json r = Request("schema.Apagar");
    EXPECT_EQ(r["status"], "invalid_command") << r.dump();
    EXPECT_EQ(r["message"], "Comando não reconhecido: schema.Apagar");
}

TEST_F(TSchemaFamily, NoSessionConnectionIsAnswered) {
    Token = Sessions->CreateSessionForUser("cli-x-" + Tenant.Name(), 1, 1, "", Tenant.Name(), "vexa_banco_inexistente");
    const ordered_json r = Request("schema.status");
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["code"], "SCHEMA_CONNECTION_UNAVAILABLE");
    EXPECT_EQ(r["message"], "Não foi possível acessar o banco deste cliente");
}
}  // namespace
