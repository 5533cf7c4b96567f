#pragma once

// A migrated tenant with two groups of companies and a few users, behind a real processor, pipeline, router and
// pool. Companies 1 and 2 form group 10, company 3 is group 20; user 1 ("gerente", no configuration right)
// may enter companies 1 and 2, user 2 ("suporte") company 1, user 3 ("outro") company 3.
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
#include "support/TenantDatabase.hpp"

class TCompanyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerConfig().DefaultRolePassword = Tenant.Password();
        LoadPipeline();
        const char* host = std::getenv("PGHOST");
        const char* port = std::getenv("PGPORT");
        Sessions = std::make_unique<TClientSessionManager>(30, 5, 720);
        Pool = std::make_unique<TDatabaseManager>(host ? host : "localhost", port ? std::atoi(port) : 5432);
        Processor = std::make_unique<TCommandProcessor>(*Sessions, *Pool);
        Db = Tenant.Connect();
        Db->ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, idcliente, status) VALUES
  (1, 'ALFA COMERCIO LTDA', '11222333000181', 'Alfa Matriz', 10, TRUE),
  (2, 'ALFA COMERCIO LTDA FILIAL', '11222333000262', 'Alfa Filial', 10, TRUE),
  (3, 'BETA SERVICOS LTDA', '44555666000199', 'Beta', 20, TRUE);
SELECT setval(pg_get_serial_sequence('public.empresa', 'cod'), 3);
INSERT INTO usuario."user" (cod, login, nome, status) VALUES
  (1, 'gerente', 'Gerente', TRUE), (2, ' SUPORTE ', 'Suporte', TRUE), (3, 'outro', 'Outro', TRUE);
SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), 3);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE), (2, 1, TRUE), (3, 3, TRUE);
)sql");
        Token = SessionFor(1, 1);
    }

    void TearDown() override {
        Processor.reset();
        Pool.reset();
        Sessions.reset();
    }

    std::string SessionFor(int user, int company) {
        return Sessions->CreateSessionForUser(
            "cli-" + Tenant.Name() + "-" + std::to_string(user), user, company, "", Tenant.Name(), Tenant.Name()
        );
    }

    ordered_json Request(
        const std::string& command, const ordered_json& data = ordered_json::object(), const std::string& token = {}
    ) {
        const ordered_json req = {
            {"command", command},
            {"token", token.empty() ? Token : token},
            {"data", data.is_null() ? ordered_json::object() : data}};
        return ordered_json::parse(Processor->ProcessRequest(req.dump()));
    }

    // First value of the first row, as text ("" for NULL).
    std::string Sql(const std::string& sql) { return std::string(Db->Exec(sql).Value(0, 0)); }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::unique_ptr<TClientSessionManager> Sessions;
    std::unique_ptr<TDatabaseManager> Pool;
    std::unique_ptr<TCommandProcessor> Processor;
    std::string Token;
};
