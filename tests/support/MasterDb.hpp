#pragma once

// A migrated tenant database of its own per test, behind the in-process road, with a session of user 1 in
// company 1. Companies 1 and 2 form one group, which the user may enter; 3 is another's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/uClientSession.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uPgConnection.hpp"
#include "server/pipeline/uPipeline.hpp"
#include "server/uCommandProcessor.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

class TMasterDb : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
        Db = Tenant.Connect();
        Db->ExecScript(R"sql(
            INSERT INTO public.empresa (cod, nome, idcliente) VALUES (1, 'Matriz', 1), (2, 'Filial', 1), (3, 'Outra', 2);
            INSERT INTO usuario."user" (cod, login, nome) VALUES (1, 'teste', 'Teste');
            INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (1, 1);
        )sql");
    }
    void TearDown() override {
        Db.reset();
        TInProcessServer::TearDown();
    }

    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }

    std::string Scalar(const std::string& sql) { return std::string(Db->Exec(sql).Value(0, 0)); }
    void Sql(const std::string& script) { Db->ExecScript(script); }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
};

// Asserts status and message of an answer, showing the whole answer on failure.
#define EXPECT_ANSWER(answer, status_, message_)                   \
    do {                                                           \
        const ordered_json& a_ = (answer);                         \
        EXPECT_EQ(a_.value("status", ""), status_) << a_.dump();   \
        EXPECT_EQ(a_.value("message", ""), message_) << a_.dump(); \
    } while (0)
