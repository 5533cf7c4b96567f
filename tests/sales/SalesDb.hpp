#pragma once

// A migrated tenant behind the in-process road, with two groups of companies: 1 and 2 form group 10, 3 is group
// 20. User 1 works in company 1 and may enter 1 and 2. A few units, products, a customer, a salesperson, payment
// forms and terms are in place; orders are made by each test.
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

class TSalesTest : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Db = Tenant.Connect();
        Db->ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, idcliente, status) VALUES
  (1, 'ALFA COMERCIO LTDA', '11222333000181', 'Alfa Matriz', 10, TRUE),
  (2, 'ALFA COMERCIO LTDA FILIAL', '11222333000262', 'Alfa Filial', 10, TRUE),
  (3, 'BETA SERVICOS LTDA', '44555666000199', 'Beta', 20, TRUE);
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (1, 'vendedor', 'Vendedor', TRUE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE);
INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN'), (2, 'CX');
INSERT INTO estoque.prdto (cod, codemp, nome, codund, vlrvnd, staprod, multemp, codbrras, codint) VALUES
  (7, 1, 'Parafuso 3/8', 1, 10.50, TRUE, 'F', '7890000000007', 'PAR-38'),
  (8, 1, 'Caixa 765432 un', 2, 5.00, TRUE, 'F', NULL, NULL),
  (9, 1, 'Arruela inativa', 1, 1.00, FALSE, 'F', NULL, NULL),
  (10, 3, 'Produto da Beta', 1, 3.00, TRUE, 'F', NULL, NULL),
  (11, 3, 'Produto compartilhado', 1, 4.00, TRUE, 'T', NULL, NULL);
INSERT INTO geral.clientes (cod, codemp, nome) VALUES (5, 1, 'Cliente Cinco');
INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 1, 'Vendedora Quatro');
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'DINHEIRO'), (2, 'BOLETO');
INSERT INTO financeiro.przpgto (cod, codemp, nome, qtdeprc, qtdedp, qtdedias) VALUES
  (1, 1, '30/60/90', 3, 30, 30), (2, 1, 'À vista', 1, 0, 30);
)sql");
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data.is_null() ? ordered_json::object() : data);
    }

    // First value of the first row as text: "(null)" for NULL, "(none)" without a row.
    std::string Sql(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        if (rs.Rows() == 0) return "(none)";
        return rs.IsNull(0, 0) ? "(null)" : std::string(rs.Value(0, 0));
    }

    // A new order of company 1 through the command; its number.
    int NovoPedido(const ordered_json& data = ordered_json::object()) {
        const ordered_json answer = Request("pedido.novo", data);
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        return answer["data"].value("codvnd", 0);
    }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
};
