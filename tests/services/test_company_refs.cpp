#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "services/OrdemServicoDb.hpp"

// Writes that name another row by id, as user 1 of company 1 (group 10) naming rows of company 3 (group 20): each is
// refused as for a missing row and writes nothing. The user holds the configuration right, so only the reference
// decides.
namespace {
class TCompanyRefs : public TOrdemServicoDb {
protected:
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Db->ExecScript(R"sql(
UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;
INSERT INTO usuario.funcao (nome_modulo, cod_user, novo, salvar, alterar, consulta) VALUES
  ('financeiro', 1, TRUE, TRUE, TRUE, TRUE), ('FIN_CONFIG', 1, TRUE, TRUE, TRUE, TRUE);
INSERT INTO geral.clientes (cod, codemp, nome, nomefnt) VALUES (6, 3, 'Cliente G3', '');
INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (9, 3, 'Produto G3');
INSERT INTO geral.frndor (cod, codemp, nome) VALUES (91, 3, 'Fornecedor G3');
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (92, 3, 'Depósito G3');
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (3, 93, 'Tabela G3');
INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (94, 3, '9.9', 'Segredo do Grupo 2');
INSERT INTO contabilidade.histpad (cod, idemp, nome) VALUES (95, 3, 'Histórico G3');
INSERT INTO cte.cte (id, idemp, numero, valor_total) VALUES (96, 3, 1, 10);
)sql");
        // Company 3's template with a stage, a field and a transition; company 1's, with an order on its instance.
        M3 = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (3, 'BETA MODELO SECRETO') RETURNING id");
        E3 = Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'G3') RETURNING id", M3)
        );
        C3 = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'Campo secreto G3') RETURNING id", E3
        ));
        T3 = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({0}, {0}, 'G3') "
            "RETURNING id",
            E3
        ));
        M1 = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Alfa') RETURNING id");
        E1 = Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A1') RETURNING id", M1)
        );
        C1 =
            Int(fmt::format("INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'Campo A1') RETURNING id", E1));
        T1 = Int(
            fmt::format("INSERT INTO workflow.transicao (idetapa_origem, label) VALUES ({}, 'Fim') RETURNING id", E1)
        );
        Os1 = InserirOS(1, "A");
        Os3 = InserirOS(3, "A");
        const int i1 = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os1,
            M1,
            E1
        ));
        const int i3 = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os3,
            M3,
            E3
        ));
        Anexo3 = Int(fmt::format(
            "INSERT INTO workflow.anexo (idinstancia, nome, coduser) VALUES ({}, 'G3.jpg', 1) RETURNING id", i3
        ));
        (void)i1;
    }
    int M3 = 0, E3 = 0, C3 = 0, T3 = 0, M1 = 0, E1 = 0, C1 = 0, T1 = 0, Os1 = 0, Os3 = 0, Anexo3 = 0;
};

// Every row a case may touch, as one text: equal before and after means nothing was written.
constexpr std::string_view kSqlEstado = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(concat_ws(',', id, codemp, nome, ativo, metadata), ';' ORDER BY id) FROM workflow.modelo),
  (SELECT string_agg(concat_ws(',', id, idmodelo, ordem, nome), ';' ORDER BY id) FROM workflow.etapa),
  (SELECT string_agg(concat_ws(',', id, idetapa_origem, idetapa_destino, label, ativo, condicao_campo), ';'
                     ORDER BY id) FROM workflow.transicao),
  (SELECT count(*) FROM workflow.checklist_regra), (SELECT count(*) FROM workflow.resposta),
  (SELECT string_agg(concat_ws(',', id, idinstancia, nome), ';' ORDER BY id) FROM workflow.anexo),
  (SELECT count(*) FROM workflow.evento), (SELECT count(*) FROM workflow.instancia),
  (SELECT string_agg(concat_ws(',', cod, codemp, idwf_modelo, idwf_instancia, idmsn), ';' ORDER BY cod)
     FROM servico.os),
  (SELECT count(*) FROM servico.ositens), (SELECT count(*) FROM servico.tbupdmsn),
  (SELECT count(*) FROM contabilidade.histpad), (SELECT count(*) FROM integracao.documento_financeiro_regra),
  (SELECT count(*) FROM estoque.inventario), (SELECT count(*) FROM geral.agenda_eventos),
  (SELECT string_agg(concat_ws(',', id, numero, valor_total), ';' ORDER BY id) FROM cte.cte))
)sql";

TEST_F(TCompanyRefs, AnotherGroupsRowIsRefusedAsMissingAndNothingIsWritten) {
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    const TCaso casos[] = {
        {"os.novo names another group's template",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"idwf_modelo", M3}},
         "Erro ao criar OS: Modelo não encontrado"},
        {"os.itens.salvar names another group's product",
         "os.itens.salvar",
         {{"idos", Os1}, {"itens", {{{"codprod", 9}, {"qtde", 1}, {"vlrunit", 5}}}}},
         "Erro ao salvar peças: Produto não encontrado"},
        {"os.timeline.add names another group's message type",
         "os.timeline.add",
         {{"idos", Os1}, {"idmsn", 31}},
         "Erro ao registrar evento: Tipo de mensagem não encontrado"},
        {"os_checklist_regra.salvar names another group's field as origin",
         "os_checklist_regra.salvar",
         {{"idchecklist", C1}, {"campo_origem", C3}, {"campo_alvo", C1}},
         "Campo não encontrado"},
        {"os_checklist_regra.salvar names another group's field as target",
         "os_checklist_regra.salvar",
         {{"idchecklist", C1}, {"campo_origem", C1}, {"campo_alvo", C3}},
         "Campo não encontrado"},
        {"os_workflow.transicao.salvar names another group's destination",
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", E1}, {"idetapa_destino", E3}},
         "Etapa não encontrada"},
        {"os_workflow.transicao.salvar names another group's condition field",
         "os_workflow.transicao.salvar",
         {{"id", T1}, {"condicao_campo", C3}},
         "Campo não encontrado"},
        {"workflow.avancar names another group's transition",
         "workflow.avancar",
         {{"idos", Os1}, {"idtransicao", T3}},
         "Transição não encontrada"},
        {"os_workflow.resposta.salvar names another group's field",
         "os_workflow.resposta.salvar",
         {{"idos", Os1}, {"idchecklist", C3}, {"valor_texto", "x"}},
         "Campo não encontrado"},
        {"os_anexo.salvar names another group's field",
         "os_anexo.salvar",
         {{"idos", Os1}, {"iditem", C3}, {"nome", "a.jpg"}},
         "Campo não encontrado"},
        {"histpad.novo names another group's chart account",
         "histpad.novo",
         {{"nome", "Novo"}, {"idplc_c", 94}},
         "Erro ao cadastrar histórico padrão: Conta do plano de contas não encontrada"},
        {"histpad.alterar names another group's chart account",
         "histpad.alterar",
         {{"cod", 95}, {"nome", "Novo"}, {"idplc_d", 94}},
         "Erro ao alterar histórico padrão: Conta do plano de contas não encontrada"},
        {"docfinanceiro.regra keeps another group's standard history",
         "docfinanceiro.regra",
         {{"cnpj", "11222333000181"}, {"tipo", "boleto"}, {"escolhas", {{"idhistp", 95}}}},
         "Histórico padrão não encontrado"},
        {"inventario.novo names another group's stock location",
         "inventario.novo",
         {{"codlcstq", 92}},
         "Erro ao criar inventário: Local de estoque não encontrado"},
        {"produto.fornecedores.vincular names another group's supplier",
         "produto.fornecedores.vincular",
         {{"codprd", 7}, {"codfrn", 91}, {"cod_frn", "X1"}},
         "Erro ao vincular: Fornecedor não encontrado"},
        {"pdv.adicionaritem names another group's product",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 9}},
         "Erro ao adicionar item: Produto não encontrado"},
        {"compras.item_inserir names another group's product",
         "compras.item_inserir",
         {{"idcmp", 1}, {"idprod", 9}},
         "Produto não encontrado"},
        {"entrada.iniciar names another group's supplier",
         "entrada.iniciar",
         {{"idfrn", 91}},
         "Erro ao iniciar entrada: Fornecedor não encontrado"},
        {"produto.salvarpreco names another group's price table",
         "produto.salvarpreco",
         {{"codprd", 7}, {"codtbprc", 93}, {"vlrprc", 10}},
         "Erro ao salvar preço: Tabela de preço não encontrada"},
        {"agenda.novo names another group's customer",
         "agenda.novo",
         {{"titulo", "Visita"}, {"inicio", "2026-12-20 10:00"}, {"fim", "2026-12-20 11:00"}, {"cliente_id", 6}},
         "Erro ao criar evento: Cliente não encontrado"},
        // Writes on another group's row itself answer as for a missing row.
        {"cte.salvar of another group's CT-e", "cte.salvar", {{"id", 96}}, "CT-e não encontrado"},
        {"os_modelo.salvar of another group's template",
         "os_modelo.salvar",
         {{"id", M3}, {"nome", "Tomado"}},
         "Modelo não encontrado"},
        {"os_modelo_etapa.salvar of another group's stage",
         "os_modelo_etapa.salvar",
         {{"id", E3}, {"nome", "Tomada"}},
         "Etapa não encontrada"},
        {"os_modelo_etapa.reordenar of another group's stage",
         "os_modelo_etapa.reordenar",
         {{"ids", {E1, E3}}},
         "Etapa não encontrada"},
        {"os_workflow.transicao.salvar of another group's transition",
         "os_workflow.transicao.salvar",
         {{"id", T3}, {"label", "Tomada"}},
         "Transição não encontrada"},
        {"os_timeline.inserir on another group's order",
         "os_timeline.inserir",
         {{"idos", Os3}, {"titulo", "Olá"}},
         "OS não possui instância de workflow"},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        const std::string antes = Sql(std::string(kSqlEstado));
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstado)), antes);
    }
    // Deletes of another group's rows: done, with nothing deleted.
    const TCaso exclusoes[] = {
        {"os_modelo.excluir of another group's template",
         "os_modelo.excluir",
         {{"id", M3}},
         "Modelo excluído com sucesso"},
        {"os_modelo_etapa.excluir of another group's stage", "os_modelo_etapa.excluir", {{"id", E3}}, "Etapa excluída"},
        {"os_workflow.transicao.excluir of another group's transition",
         "os_workflow.transicao.excluir",
         {{"id", T3}},
         "Transição removida"},
        {"os_anexo.excluir of another group's attachment", "os_anexo.excluir", {{"id", Anexo3}}, "Anexo excluído"},
    };
    for (const TCaso& caso : exclusoes) {
        SCOPED_TRACE(caso.Name);
        const std::string antes = Sql(std::string(kSqlEstado));
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["message"], caso.Message) << answer.dump();
        EXPECT_EQ(answer["data"]["excluido"], false) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstado)), antes);
    }
}

TEST_F(TCompanyRefs, OwnRowsStillPass) {
    const ordered_json regra =
        Request("os_checklist_regra.salvar", {{"idchecklist", C1}, {"campo_origem", C1}, {"campo_alvo", C1}});
    EXPECT_EQ(regra["message"], "Regra criada") << regra.dump();
    const ordered_json os = Request("os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", M1}});
    EXPECT_EQ(os["message"], "OS criada com sucesso") << os.dump();
    EXPECT_GE(os["data"].value("idwf_instancia", 0), 1);
}
}  // namespace
