#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "services/OrdemServicoDb.hpp"

// User 1 holds a grant to company 3 (group 20) besides his own group (companies 1 and 2, group 10), with a session in
// company 1 and another in company 3. Whatever the entry, a write names only rows of the company it acts in's group,
// a default included, and a listing shows another register's row of a per-company code only from that group.
namespace {
class TRefsDaSessao : public TOrdemServicoDb {
protected:
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Db->ExecScript(R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE);
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito principal'), (92, 3, 'Depósito G3');
INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (9, 3, 'Produto G3');
INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (3, 5, 'G2 FUNC SECRETO TRES');
INSERT INTO servico.veiculo (id, codemp, placa) VALUES (61, 3, 'GGG3A33'), (62, 1, 'AAA1A11');
INSERT INTO compras.cotcao (id, idemp) VALUES (63, 3);
INSERT INTO cte.cte (id, idemp, numero, valor_total) VALUES (64, 3, 1, 10);
INSERT INTO nfse.nfse (id, idemp) VALUES (65, 3);
INSERT INTO nfe.nfe (id, idemp) VALUES (66, 3);
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (77, 'inativo77', 'Desativado', FALSE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (77, 1, TRUE);
)sql");
        Token3 = Sessions->CreateSessionForUser("cli3-" + Tenant.Name(), 1, 3, "", Tenant.Name(), Tenant.Name());
    }
    ordered_json Pedir(const std::string& token, const std::string& command, const ordered_json& data) {
        return Answer(token, command, data);
    }
    std::string Token3;
};

constexpr std::string_view kSqlMovimentosRefs = R"sql(
SELECT COALESCE(string_agg(concat_ws(',', codemp, codprd, codlcstq, qtdent::float8, qtdesda::float8), ';'
                           ORDER BY cod), '')
  FROM estoque.mvprd
)sql";

TEST_F(TRefsDaSessao, TheDefaultStockLocationIsOneTheCompanyReaches) {
    // Company 3 has no location 1: the default one is company 1's and is refused as missing.
    const ordered_json recusa = Pedir(Token3, "estoque.ajustarsaldo", {{"codprd", 9}, {"slddesejado", 4}});
    EXPECT_EQ(recusa["status"], "error") << recusa.dump();
    EXPECT_NE(recusa.value("message", "").find("Local de estoque não encontrado"), std::string::npos) << recusa.dump();
    EXPECT_EQ(Sql(std::string(kSqlMovimentosRefs)), "");
    // Named, company 3's own location takes the adjustment; in company 1 the default still applies.
    const ordered_json g3 =
        Pedir(Token3, "estoque.ajustarsaldo", {{"codprd", 9}, {"codlcstq", 92}, {"slddesejado", 4}});
    EXPECT_EQ(g3["status"], "success") << g3.dump();
    const ordered_json padrao = Request("estoque.ajustarsaldo", {{"codprd", 7}, {"slddesejado", 2}});
    EXPECT_EQ(padrao["status"], "success") << padrao.dump();
    EXPECT_EQ(Sql(std::string(kSqlMovimentosRefs)), "3,9,92,4,0;1,7,1,2,0");
}

TEST_F(TRefsDaSessao, AnInventoryCountNamesAProductOfTheInventorysCompany) {
    const int inv3 = Int("INSERT INTO estoque.inventario (codemp, codlcstq, status) VALUES (3, 92, 'CT') RETURNING cod");
    const ordered_json recusa =
        Request("inventario.lancar", {{"cod", inv3}, {"codemp", 3}, {"codprd", 7}, {"qtde_contada", 5}});
    EXPECT_EQ(recusa["status"], "error") << recusa.dump();
    // A company-1 session counts no inventory of another group's company, whatever the user's grant to it.
    EXPECT_NE(recusa.value("message", "").find("Usuário não possui acesso à empresa selecionada"), std::string::npos)
        << recusa.dump();
    EXPECT_EQ(Int("SELECT count(*) FROM estoque.inventario_item"), 0);
    const ordered_json proprio = Pedir(Token3, "inventario.lancar", {{"cod", inv3}, {"codprd", 9}, {"qtde_contada", 5}});
    EXPECT_EQ(proprio["status"], "success") << proprio.dump();
    EXPECT_EQ(Sql("SELECT string_agg(codprd::text, ',') FROM estoque.inventario_item"), "9");
}

TEST_F(TRefsDaSessao, ListingsNameEmployeesOfTheRowsCompanysGroupOnly) {
    // Company 1's rows name employee 5 (none in group 10; company 3 has one) and employee 4 (company 1's);
    // company 3's rows name its own employee 5.
    Db->ExecScript(R"sql(
INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq, codfun) VALUES
  (401, 1, 'E', 'A', 1, 5), (402, 1, 'E', 'A', 1, 4), (403, 3, 'E', 'A', 92, 5);
INSERT INTO estoque.inventario (cod, codemp, codlcstq, codfun) VALUES (411, 1, 1, 5), (412, 1, 1, 4), (413, 3, 92, 5);
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codfun) VALUES
  (421, 1, 'A', CURRENT_DATE, 5), (422, 1, 'A', CURRENT_DATE, 4), (423, 3, 'A', CURRENT_DATE, 5);
)sql");
    struct TCaso {
        std::string Command;
        ordered_json Data;
        std::string Lista;  // the answer's list
        std::string Nome;   // the employee's name key
    };
    const TCaso casos[] = {
        {"estoque.doclistar", ordered_json::object(), "items", "nomefun"},
        {"inventario.listar", ordered_json::object(), "items", "nomeresponsavel"},
        {"pdv.listarvendas", {{"status", "TODOS"}}, "vendas", "nomevend"},
    };
    const auto nomes = [](const ordered_json& answer, const TCaso& caso) {
        std::string texto;
        for (const ordered_json& row : answer["data"][caso.Lista]) {
            if (!texto.empty()) texto += ';';
            texto += row[caso.Nome].get<std::string>();
        }
        return texto;
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Command);
        const ordered_json g1 = Request(caso.Command, caso.Data);
        ASSERT_EQ(g1["status"], "success") << g1.dump();
        EXPECT_EQ(g1.dump().find("SECRETO"), std::string::npos) << g1.dump();
        EXPECT_EQ(nomes(g1, caso), "Técnico Quatro;") << g1.dump();  // newest first: 4 then 5
        // Company 3's own rows, read in its session or by the grant from company 1, show its employee.
        ordered_json em3 = caso.Data;
        em3["codemp"] = 3;
        for (const std::string& token : {Token3, Token}) {
            const ordered_json g3 = Pedir(token, caso.Command, em3);
            ASSERT_EQ(g3["status"], "success") << g3.dump();
            EXPECT_EQ(nomes(g3, caso), "G2 FUNC SECRETO TRES") << g3.dump();
        }
    }
    const ordered_json obter = Request("inventario.obter", {{"cod", 411}});
    ASSERT_EQ(obter["status"], "success") << obter.dump();
    EXPECT_EQ(obter.dump().find("SECRETO"), std::string::npos) << obter.dump();
}

TEST_F(TRefsDaSessao, AnAgendaEventNamesOnlyRowsItsCompanyReaches) {
    const int ev = Int(
        "INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim) "
        "VALUES (1, 'Base', '2026-12-20 10:00', '2026-12-20 11:00') RETURNING cod"
    );
    const auto evento = [](const ordered_json& mais) {
        ordered_json data{{"titulo", "V"}, {"inicio", "2026-12-20 10:00"}, {"fim", "2026-12-20 11:00"}};
        data.update(mais);
        return data;
    };
    struct TCaso {
        ordered_json Data;
        std::string Message;  // empty: accepted
    };
    const TCaso casos[] = {
        {evento({{"responsavel_id", 999999}}), "Responsável não encontrado"},
        {evento({{"responsavel_id", 5}}), "Responsável não encontrado"},   // company 3's employee, not a user
        {evento({{"responsavel_id", 77}}), "Responsável não encontrado"},  // a deactivated user of company 1
        {evento({{"recurso_tipo", "colaborador"}, {"recurso_id", 5}}), "Colaborador não encontrado"},
        {evento({{"recurso_tipo", "VEICULO"}, {"recurso_id", 61}}), "Veículo não encontrado"},
        {evento({{"recurso_tipo", "SALA"}, {"recurso_id", 3}}), "Recurso não encontrado"},
        {evento({{"recurso_id", 62}}), "Recurso não encontrado"},
        {evento({{"origem", "cotacao"}, {"origem_id", 63}}), "Cotação não encontrada"},
        {evento({{"origem", "cte"}, {"origem_id", 64}}), "CT-e não encontrado"},
        {evento({{"origem", "mdfe"}, {"origem_id", 999999}}), "MDF-e não encontrado"},
        {evento({{"origem", "nfse"}, {"origem_id", 65}}), "NFS-e não encontrada"},
        {evento({{"origem", "nfe"}, {"origem_id", 66}}), "NF-e não encontrada"},
        {evento({{"origem", "crm"}, {"origem_id", 999999}}), "Origem não encontrada"},
        // What the company reaches still passes: its employee or user in charge, its vehicle, a free origin.
        {evento({{"responsavel_id", 4}, {"recurso_tipo", "TECNICO"}, {"recurso_id", 4}}), ""},
        {evento({{"responsavel_id", 1}, {"recurso_tipo", "veiculo"}, {"recurso_id", 62}}), ""},
        {evento({{"origem", "crm"}, {"origem_id", 0}}), ""},
    };
    const std::string estado = "SELECT string_agg(concat_ws(',', cod, codemp, responsavel_id, recurso_tipo, "
                               "recurso_id, origem, origem_id), ';' ORDER BY cod) FROM geral.agenda_eventos";
    for (const std::string command : {"agenda.novo", "agenda.alterar"}) {
        for (const TCaso& caso : casos) {
            SCOPED_TRACE(command + " " + caso.Data.dump());
            ordered_json data = caso.Data;
            if (command == "agenda.alterar") data["cod"] = ev;
            const std::string antes = Sql(estado);
            const ordered_json answer = Request(command, data);
            if (caso.Message.empty()) {
                EXPECT_EQ(answer["status"], "success") << answer.dump();
                continue;
            }
            EXPECT_EQ(answer["status"], "error") << answer.dump();
            EXPECT_NE(answer.value("message", "").find(caso.Message), std::string::npos) << answer.dump();
            EXPECT_EQ(Sql(estado), antes);
        }
    }
    // Company 3's event, written in its session, names company 3's rows.
    const ordered_json g3 = Pedir(
        Token3,
        "agenda.novo",
        evento({{"responsavel_id", 5}, {"recurso_tipo", "VEICULO"}, {"recurso_id", 61}, {"origem", "cte"},
                {"origem_id", 64}})
    );
    EXPECT_EQ(g3["status"], "success") << g3.dump();
}
}  // namespace
