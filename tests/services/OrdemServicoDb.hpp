#pragma once

// A migrated tenant behind the in-process road for the service-order families: companies 1 and 2 form group 10,
// 3 is group 20. User 1 works in company 1 and may enter 1 and 2. A customer, a technician, two products, two
// message types of company 1 and four payment methods are in place; orders are made by each test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/uPgConnection.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

class TOrdemServicoDb : public TInProcessServer {
protected:
    void SetUp() override {
        StartServer(Tenant.Password());
        Db = Tenant.Connect();
        Db->ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, idcliente, status) VALUES
  (1, 'ALFA ASSISTENCIA LTDA', '11222333000181', 'Alfa Matriz', 10, TRUE),
  (2, 'ALFA ASSISTENCIA FILIAL', '11222333000262', 'Alfa Filial', 10, TRUE),
  (3, 'BETA SERVICOS LTDA', '44555666000199', 'Beta', 20, TRUE);
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (1, 'tecnico', 'Técnico Um', TRUE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE);
INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf) VALUES (5, 1, 'Maria Souza', '', '123.456.789-01');
INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 1, 'Técnico Quatro');
INSERT INTO estoque.prdto (cod, codemp, nome, img, codnfse, aliqnfse) VALUES
  (7, 1, 'Tela 15 polegadas', 'tela.png', NULL, NULL),
  (8, 1, 'Mão de obra', NULL, '14.01', 5);
INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (21, 1, 'Sistema'), (22, 1, 'Contato'), (31, 3, 'Beta');
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'Dinheiro'), (2, 'PIX'), (3, 'Cartão'), (4, 'Boleto');
)sql");
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }
    void TearDown() override {
        Db.reset();
        TInProcessServer::TearDown();
    }

    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }

    // First value of the first row as text: "(null)" for NULL, "(none)" without a row.
    std::string Sql(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        if (rs.Rows() == 0) return "(none)";
        return rs.IsNull(0, 0) ? "(null)" : std::string(rs.Value(0, 0));
    }
    int Int(const std::string& sql) { return std::stoi(Sql(sql)); }

    // An order inserted directly; its number.
    int InserirOS(int codemp, const std::string& staos, const std::string& extra = "", const std::string& vals = "") {
        return Int(fmt::format(
            "INSERT INTO servico.os (codemp, staos, eqp_dsc{}) VALUES ({}, '{}', 'Notebook'{}) RETURNING cod",
            extra,
            codemp,
            staos,
            vals
        ));
    }

    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
};
