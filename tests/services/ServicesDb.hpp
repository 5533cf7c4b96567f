#pragma once

// A migrated tenant of its own behind the in-process road, and a plain command object whose SQL helpers the
// shared services run on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "commands/uCommandBase.hpp"
#include "core/uClientSession.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uPgConnection.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

class TPlainCommand : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view, const ordered_json&) override { return Fail("sem ações"); }
};

class TServicesDb : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
        Db = Tenant.Connect();
        // User 1 holds the configuration right that a template's stages, permissions and transitions need, and works in
        // company 1.
        Db->ExecScript(
            "INSERT INTO usuario.\"user\" (cod, login, nome, md_config) "
            "VALUES (1, 'configurador', 'Configurador', TRUE);"
            "SELECT setval('usuario.user_cod_seq', 1);"
            "INSERT INTO public.empresa (cod, nome) VALUES (1, 'Empresa Um') ON CONFLICT (cod) DO NOTHING;"
            "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE);"
        );
    }
    void TearDown() override {
        Db.reset();
        TInProcessServer::TearDown();
    }

    std::unique_ptr<TPlainCommand> Command() { return std::make_unique<TPlainCommand>(*Sessions, *Pool, Token); }

    // First column of the first row; "(null)" for NULL, "(none)" without a row.
    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        if (rs.Rows() == 0) return "(none)";
        return rs.IsNull(0, 0) ? "(null)" : std::string(rs.Value(0, 0));
    }
    int Int(const std::string& sql) { return std::stoi(Scalar(sql)); }

    // A company code no other test process uses, so log lines that carry it are this test's own.
    static int UniqueCompany() { return 1000 + static_cast<int>(getpid() % 50000); }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::string Token;
    std::unique_ptr<TPgConnection> Db;
};
