#pragma once

// The portal's tenant: companies 1 and 2 (one group) and 3 (another), a session of user 1 (who holds the
// configuration right) in company 1, and customers of company 1: 5 a company (CNPJ), 6 a person (CPF), 7 without a
// document; 8 belongs to company 3.
#include <fmt/format.h>

#include <string>

#include "support/MasterDb.hpp"

class TPortalDb : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;  -- the portal's settings need the right
            INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc, cpf, idtbprc) VALUES
              (5, 1, 'Mercado Cinco', 'J', '11.222.333/0001-81', NULL, 3),
              (6, 1, 'Pessoa Seis', 'F', NULL, '123.456.789-09', NULL),
              (7, 1, 'Sem Documento', 'F', NULL, NULL, NULL),
              (8, 3, 'Cliente Alheio', 'J', '44.555.666/0001-99', NULL, NULL);
        )sql");
    }

    // Saves the portal of the session's company; the answer.
    ordered_json SalvarPortal(ordered_json config = ordered_json::object()) {
        if (!config.contains("slug")) config["slug"] = "alfa";
        if (!config.contains("nome_exibicao")) config["nome_exibicao"] = "Alfa";
        if (!config.contains("ativo")) config["ativo"] = true;
        return Request("portal.configuracao_salvar", config);
    }
    // Gives customer `codcli` access with password `senha`.
    void LiberarAcesso(int codcli, const std::string& senha) {
        const ordered_json a = Request("portal.acesso_salvar", {{"codcli", codcli}, {"senha", senha}});
        ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    }
    ordered_json Autenticar(const std::string& slug, const std::string& usuario, const std::string& senha) {
        return Request("portal.autenticar", {{"slug", slug}, {"usuario", usuario}, {"senha", senha}});
    }
    // Rows of a query joined into one text ("(none)" without a row).
    std::string Linha(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        return rs.Rows() == 0 ? "(none)" : std::string(rs.Value(0, 0));
    }
};
