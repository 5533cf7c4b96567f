#pragma once

// A migrated tenant with two groups of companies and a few users, behind the in-process road. Companies 1 and 2
// form group 10, company 3 is group 20; user 1 ("gerente", no configuration right) may enter companies 1 and 2,
// user 2 ("suporte") company 1, user 3 ("outro") company 3.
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

class TCompanyTest : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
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

    std::string SessionFor(int user, int company) {
        return Sessions->CreateSessionForUser(
            "cli-" + Tenant.Name() + "-" + std::to_string(user), user, company, "", Tenant.Name(), Tenant.Name()
        );
    }

    ordered_json Request(
        const std::string& command, const ordered_json& data = ordered_json::object(), const std::string& token = {}
    ) {
        return Answer(token.empty() ? Token : token, command, data.is_null() ? ordered_json::object() : data);
    }

    // First value of the first row, as text ("" for NULL).
    std::string Sql(const std::string& sql) { return std::string(Db->Exec(sql).Value(0, 0)); }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
};
