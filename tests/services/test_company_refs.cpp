/*
 * Sends commands through the request entry point as a user of company 1 and checks that rows of
 * company 3, which is in another group, can be neither used, changed nor recognised. The fixtures
 * plant rows of both companies under known numbers. Most tests walk a table of requests: they take
 * a text snapshot of the tables at stake, send the request, check the answer, and compare a second
 * snapshot with the first. A derived fixture adds a grant to company 3, to show that the grant
 * changes nothing in a company-1 session. Further tests check that the company's own rows and
 * those of sister company 2 still work.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "services/OrdemServicoDb.hpp"

// Writes that name another row by id, as user 1 of company 1 (group 10) naming rows of company 3 (group 20): each is
// refused as for a missing row and writes nothing. The user holds the configuration right, so only the reference
// decides.
namespace {
// An action naming a row of company 3 by key, which must answer exactly as for a row that does not exist and write
// nothing.
struct TComoAusente {
    std::string Command;
    // The complete request as it would be sent, with the number of company 3's row under Key.
    // Other references in it mostly name company 1's rows, so that the row under Key is what
    // decides the answer.
    ordered_json Data;
    // Must be a key at the top level of Data. The check assigns to it, and assigning to a key that
    // is not there would add a new one and leave the real number in place.
    std::string Key;  // the row's key in Data, replaced by a number no row has
};

// Plants one world for both companies: a template, stage, field, transition and order for each,
// plus single rows of company 3 for the other registers. The members keep the generated numbers
// that the case tables need.
class TCompanyRefs : public TOrdemServicoDb {
protected:
    // Plants its own extra rows under fixed numbers before it goes through the cases, so a test
    // may call it only once: a second call would insert the same numbers again.
    void EsperarComoAusente(std::span<const TComoAusente> casos);
    // The base set-up must come first, as the statements below update user 1 and add rows to
    // tables it has prepared. The order inside also matters: a stage needs its template's number,
    // a field and a transition need the stage's, and an instance needs the order, the template and
    // the stage.
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        // Company 3's rows get fixed numbers (6, 9 and 91 to 96) because the case tables name them
        // as literals. The texts are distinctive, such as 'Segredo do Grupo 2' for account 94, so
        // that a test can search a whole answer for them and find a leak in any field.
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
        // Origin and destination are the same stage, which is enough for a transition that is only
        // ever named, and must never be carried out, from company 1.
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
        // This transition has no destination stage. The test that adds another group's condition
        // field edits it, so it has to be company 1's own row for the field to be the only thing
        // wrong.
        T1 = Int(
            fmt::format("INSERT INTO workflow.transicao (idetapa_origem, label) VALUES ({}, 'Fim') RETURNING id", E1)
        );
        Os1 = InserirOS(1, "A");
        Os3 = InserirOS(3, "A");
        // Puts company 1's order on its template's stage. Without an instance, the workflow
        // commands could refuse the order for having none, and the foreign transition or field
        // would never be looked at.
        const int i1 = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os1,
            M1,
            E1
        ));
        // Company 3's order has an instance too, so the answer "OS não possui instância de
        // workflow" expected for it further down is not literally true: it is what a missing order
        // would get. The attachment below hangs on this instance.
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
    // The digit at the end is the company that owns the row: 3 for the rows that must be refused,
    // 1 for the ones that must work. All are filled in by SetUp and only read afterwards.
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
    // Name appears only in the failure trace. Message is the text expected in the answer: the
    // first loop looks for it anywhere in the message, the second wants it to be the whole
    // message.
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    // Where a command takes several references, the others are company 1's, and a command with two
    // of the same kind appears twice with the foreign row in turn. So os_checklist_regra.salvar is
    // sent once with C3 as origin and C1 as target, and once the other way round, and a check on
    // one side only would fail one of the two. The reordering case mixes E1 with E3 in a single
    // list, which shows that one foreign stage is enough to refuse the whole list.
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
        // A fraction or a Boolean names no row: refused, not read as none and written as none.
        {"histpad.novo names a fraction of a chart account",
         "histpad.novo",
         {{"nome", "Novo"}, {"idplc_c", 94.5}},
         "Valor inválido em \"idplc_c\""},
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
    // The snapshot is taken again for each case, so an unwanted write is reported under the case
    // that made it and does not fail the cases after it.
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        // The texts compared hold names and links for the tables whose rows could be changed in
        // place, and plain counts where only an added or removed row matters.
        const std::string antes = Sql(std::string(kSqlEstado));
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        // A search and not an equality, because some handlers put their own words in front: "Erro
        // ao criar OS: " comes before "Modelo não encontrado".
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstado)), antes);
    }
    // Deletes of another group's rows: not found, nothing deleted.
    const TCaso exclusoes[] = {
        {"os_modelo.excluir of another group's template", "os_modelo.excluir", {{"id", M3}}, "Modelo não encontrado"},
        {"os_modelo_etapa.excluir of another group's stage",
         "os_modelo_etapa.excluir",
         {{"id", E3}},
         "Etapa não encontrada"},
        {"os_workflow.transicao.excluir of another group's transition",
         "os_workflow.transicao.excluir",
         {{"id", T3}},
         "Transição não encontrada"},
        {"os_anexo.excluir of another group's attachment",
         "os_anexo.excluir",
         {{"id", Anexo3}},
         "Anexo não encontrado"},
    };
    // The deletes run last and on the same planted rows. None of the earlier cases may have
    // removed them, and none of these may either, as the snapshot shows the templates, stages,
    // transitions and attachments row by row.
    for (const TCaso& caso : exclusoes) {
        SCOPED_TRACE(caso.Name);
        const std::string antes = Sql(std::string(kSqlEstado));
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        // The deletes answer with the bare text, so here the whole message is compared.
        EXPECT_EQ(answer["message"], caso.Message) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstado)), antes);
    }
}

// The counterpart of the refusals: the same commands with company 1's own numbers must succeed.
// Without it, a handler that refused every request would pass the tests above.
TEST_F(TCompanyRefs, OwnRowsStillPass) {
    // C1 is origin and target at once, which keeps the request to a single row of company 1 and
    // leaves the ownership check as the only thing under test.
    const ordered_json regra =
        Request("os_checklist_regra.salvar", {{"idchecklist", C1}, {"campo_origem", C1}, {"campo_alvo", C1}});
    EXPECT_EQ(regra["message"], "Regra criada") << regra.dump();
    const ordered_json os = Request("os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", M1}});
    EXPECT_EQ(os["message"], "OS criada com sucesso") << os.dump();
    // A positive number shows that the order was not just stored with the template's number but
    // really got a workflow instance from it. A missing field reads as 0 and fails.
    EXPECT_GE(os["data"].value("idwf_instancia", 0), 1);
}

// The same user now holds a grant to company 3 as well: in a company-1 session the grant widens nothing, and every
// kind of reference to company 3's rows is refused as a missing row and writes nothing.
class TCompanyRefsComAcesso : public TCompanyRefs {
protected:
    // Extends the basic world, so the parent's set-up must run first: the purchase order 88
    // planted here names supplier 91, which the parent inserts.
    void SetUp() override {
        TCompanyRefs::SetUp();
        // Besides the grant, this gives each kind of reference a row of company 3 (80 to 90 and 97
        // to 101) and company 1 the rows that must be valid beside it: supplier 60, location 70,
        // cash register and session 71, and movement 102. The two registers and their sessions
        // share a number within each company, so 71 with 81 is a crossed pair in either order.
        Db->ExecScript(R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE);
INSERT INTO geral.frndor (cod, codemp, nome) VALUES (60, 1, 'Fornecedor A');
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (71, 1, 'Caixa A'), (81, 3, 'Caixa G3');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (71, 1, 71, 'A', now()), (81, 3, 81, 'A', now());
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (70, 1, 'Depósito A');
INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (3, 80, 'Colaborador G3');
INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (82, 3, 'Prazo G3');
INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (83, 3, 'Tipo G3');
INSERT INTO vendas.tipvnd (id, idemp, nome) VALUES (84, 3, 'Tipo de venda G3');
INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (85, 3, 'Conta G3');
INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (3, 86, 'Centro G3');
INSERT INTO tributacao.trib (id, codemp, nome) VALUES (87, 3, 'Tributação G3');
INSERT INTO compras.cmp (id, idemp, idfrn) VALUES (88, 3, 91);
INSERT INTO vendas.vnd (cod, codemp) VALUES (89, 3);
INSERT INTO financeiro.tb001 (id, idemp, tiplnc) VALUES (90, 3, 'C');
INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (97, 3, 'Categoria G3');
INSERT INTO estoque.fbrcant (cod, codemp, nome) VALUES (98, 3, 'Fabricante G3');
INSERT INTO estoque.grpprd (cod, codemp, nome) VALUES (99, 3, 'Grupo G3');
INSERT INTO estoque.subgrpprd1 (cod, codemp, nome) VALUES (100, 3, 'Subgrupo G3');
INSERT INTO estoque.entsdaprd (cod, codemp) VALUES (101, 3);
INSERT INTO estoque.mvprd (cod, codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (102, 1, 7, 70, 1, 0);
)sql");
    }
};

// Every row a case of the table may touch, as one text.
constexpr std::string_view kSqlEstadoAmplo = R"sql(
SELECT concat_ws(' | ',
  (SELECT count(*) FROM compras.entrada), (SELECT count(*) FROM integracao.portal_config),
  (SELECT count(*) FROM geral.clientes), (SELECT count(*) FROM contabilidade.tb001),
  (SELECT count(*) FROM contabilidade.histpad), (SELECT count(*) FROM estoque.prdto),
  (SELECT count(*) FROM estoque.ctaprd), (SELECT count(*) FROM vendas.vnd), (SELECT count(*) FROM estoque.prdprc),
  (SELECT string_agg(concat_ws(',', cod, codentsdaprd, qtdent), ';' ORDER BY cod) FROM estoque.mvprd),
  (SELECT string_agg(concat_ws(',', idtipvnd, idlcstq, idtbprc), ';') FROM vendas.parametros),
  (SELECT count(*) FROM geral.agenda_eventos), (SELECT count(*) FROM servico.os), (SELECT count(*) FROM servico.ositens),
  (SELECT count(*) FROM servico.tbupdmsn), (SELECT count(*) FROM integracao.documento_financeiro_regra),
  (SELECT count(*) FROM workflow.transicao), (SELECT count(*) FROM workflow.checklist_regra),
  (SELECT string_agg(concat_ws(',', id, idetapa_atual), ';' ORDER BY id) FROM workflow.instancia),
  (SELECT count(*) FROM auditoria.aprovacao))
)sql";

// Goes through the kinds of reference one after another. The table is the place to add a case when
// a new kind appears, together with a row of company 3 in the fixture and, if a new table is
// written, a line in the snapshot.
TEST_F(TCompanyRefsComAcesso, AGrantToAnotherGroupWidensNoReference) {
    struct TCaso {
        // Only a label for the failure trace. It names the kind of row referred to, since the same
        // command serves several kinds.
        std::string Kind;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    // agenda.novo appears for several kinds because origem decides what origem_id means: "os"
    // makes it a service order, "pedido" a sales order and "financeiro" a title, so each value
    // needs its own case. The cash pair is also tried both ways, 81 with 71 and 71 with 81. The
    // payment form is different: 999 is simply a number for which no row is planted here, so that
    // case checks the plain missing answer.
    const TCaso casos[] = {
        {"Cliente",
         "agenda.novo",
         {{"titulo", "V"}, {"inicio", "2026-12-20 10:00"}, {"fim", "2026-12-20 11:00"}, {"cliente_id", 6}},
         "Cliente não encontrado"},
        {"Fornecedor", "entrada.iniciar", {{"idfrn", 91}}, "Fornecedor não encontrado"},
        {"Colaborador",
         "portal.configuracao_salvar",
         {{"slug", "alfa"}, {"nome_exibicao", "Alfa"}, {"codfun_padrao", 80}},
         "Colaborador não encontrado"},
        {"Produto",
         "os.itens.salvar",
         {{"idos", Os1}, {"itens", {{{"codprod", 9}, {"qtde", 1}, {"vlrunit", 5}}}}},
         "Produto não encontrado"},
        {"LocalEstoque", "entrada.iniciar", {{"idfrn", 60}, {"codlocstq", 92}}, "Local de estoque não encontrado"},
        {"Caixa", "pdv.abrirvenda", {{"codcx", 81}, {"codctrlcx", 71}}, "Caixa não encontrado"},
        {"SessaoCaixa", "pdv.abrirvenda", {{"codcx", 71}, {"codctrlcx", 81}}, "Controle de caixa não encontrado"},
        {"PrazoPagamento",
         "os.novo",
         {{"eqp_dsc", "Notebook"}, {"codprzpgto", 82}},
         "Prazo de pagamento não encontrado"},
        {"TabelaPreco",
         "produto.salvarpreco",
         {{"codprd", 7}, {"codtbprc", 93}, {"vlrprc", 10}},
         "Tabela de preço não encontrada"},
        {"TipoDocumento", "cliente.novo", {{"nome", "Novo"}, {"idtipdoc", 83}}, "Tipo de documento não encontrado"},
        {"TipoVenda", "parametros.salvar", {{"idtipvnd", 84}}, "Tipo de venda não encontrado"},
        {"ContaFinanceira",
         "docfinanceiro.regra",
         {{"cnpj", "11222333000181"}, {"tipo", "boleto"}, {"escolhas", {{"idcnt", 85}}}},
         "Conta financeira não encontrada"},
        {"HistoricoPadrao",
         "docfinanceiro.regra",
         {{"cnpj", "11222333000181"}, {"tipo", "boleto"}, {"escolhas", {{"idhistp", 95}}}},
         "Histórico padrão não encontrado"},
        {"FormaPagamento",
         "docfinanceiro.regra",
         {{"cnpj", "11222333000181"}, {"tipo", "boleto"}, {"escolhas", {{"idforma", 999}}}},
         "Forma de pagamento não encontrada"},
        {"CentroCusto", "histpad.novo", {{"nome", "Novo"}, {"idccusto", 86}}, "Centro de custo não encontrado"},
        {"Tributacao", "produto.novo", {{"nome", "Novo"}, {"codund", 1}, {"codtrib", 87}}, "Tributação não encontrada"},
        {"CategoriaProduto",
         "produto.novo",
         {{"nome", "Novo"}, {"codund", 1}, {"codctaprd", 97}},
         "Categoria não encontrada"},
        {"Fabricante",
         "produto.novo",
         {{"nome", "Novo"}, {"codund", 1}, {"codfbrcant", 98}},
         "Fabricante não encontrado"},
        {"GrupoProduto", "produto.novacategoria", {{"nome", "Nova"}, {"codgrpprd", 99}}, "Grupo não encontrado"},
        {"SubgrupoProduto", "pdv.novogrupo", {{"nome", "Novo"}, {"codsubgrpprd", 100}}, "Subgrupo não encontrado"},
        {"PlanoContas",
         "planocontas.novo",
         {{"nome", "Filha"}, {"idparent", 94}},
         "Conta do plano de contas não encontrada"},
        {"OrdemServico",
         "agenda.novo",
         {{"titulo", "V"},
          {"inicio", "2026-12-20 10:00"},
          {"fim", "2026-12-20 11:00"},
          {"origem", "os"},
          {"origem_id", Os3}},
         "OS não encontrada"},
        {"PedidoVenda",
         "agenda.novo",
         {{"titulo", "V"},
          {"inicio", "2026-12-20 10:00"},
          {"fim", "2026-12-20 11:00"},
          {"origem", "pedido"},
          {"origem_id", 89}},
         "Pedido não encontrado"},
        {"OrdemServico (approval)",
         "auditoria.aprovacao_solicitar",
         {{"entidade", "os"}, {"entidade_id", Os3}, {"tipo", "DESCONTO"}},
         "OS não encontrada"},
        {"TituloFinanceiro",
         "agenda.novo",
         {{"titulo", "V"},
          {"inicio", "2026-12-20 10:00"},
          {"fim", "2026-12-20 11:00"},
          {"origem", "financeiro"},
          {"origem_id", 90}},
         "Título não encontrado"},
        {"PedidoCompra", "entrada.iniciar", {{"idfrn", 60}, {"idcmp", 88}}, "Pedido de compra não encontrado"},
        {"DocumentoEstoque",
         "estoque.mvalterar",
         {{"cod", 102}, {"qtdent", 2}, {"codentsdaprd", 101}},
         "Documento de estoque não encontrado"},
        {"TipoMensagem", "os.timeline.add", {{"idos", Os1}, {"idmsn", 31}}, "Tipo de mensagem não encontrado"},
        {"WorkflowModelo", "os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", M3}}, "Modelo não encontrado"},
        {"WorkflowEtapa",
         "os_workflow.transicao.salvar",
         {{"idetapa_origem", E1}, {"idetapa_destino", E3}},
         "Etapa não encontrada"},
        {"WorkflowTransicao", "workflow.avancar", {{"idos", Os1}, {"idtransicao", T3}}, "Transição não encontrada"},
        {"WorkflowCampo",
         "os_checklist_regra.salvar",
         {{"idchecklist", C1}, {"campo_origem", C3}, {"campo_alvo", C3}},
         "Campo não encontrado"},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Kind + ": " + caso.Command);
        // Uses the wider snapshot, because these commands reach registers, sales, stock and
        // approvals that the first one does not read. Movement 102 is shown with its document and
        // quantity, so a partial change by estoque.mvalterar would be seen, and each instance with
        // its current stage, so an advance would be seen too.
        const std::string antes = Sql(std::string(kSqlEstadoAmplo));
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        // The table holds only the part of the message that names the missing row. What a handler
        // puts before it is left open.
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstadoAmplo)), antes);
    }
}

// A request for company 3 named in the request ("codemp"), by the user with a grant to it in a company-1 session: a
// write is refused as a company it may not write in, a read names company 1's rows as missing, and nothing is
// written.
TEST_F(TCompanyRefsComAcesso, AWriteForTheCompanyInTheRequestNamesOnlyThatCompanysGroup) {
    // Company 1's counterparts of rows that the fixture planted for company 3, such as document
    // type 183 beside 83 and tax rule 187 beside 87. The price 777.77 is a marker: it belongs to
    // company 1's price table, and finding it in an answer would prove that a request for company
    // 3 had read that table.
    Db->ExecScript(R"sql(
INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (183, 1, 'Tipo A');
INSERT INTO tributacao.trib (id, codemp, nome) VALUES (187, 1, 'Tributação A');
INSERT INTO estoque.grpprd (cod, codemp, nome) VALUES (199, 1, 'Grupo A');
INSERT INTO estoque.subgrpprd1 (cod, codemp, nome) VALUES (200, 1, 'Subgrupo A');
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 193, 'Tabela A');
INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (7, 1, 193, 777.77);
INSERT INTO contabilidade.histpad (cod, idemp, nome, financeiro) VALUES (196, 1, 'Histórico A', TRUE);
INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (182, 1, 'Prazo A');
)sql");
    const ordered_json periodo{{"titulo", "V"}, {"inicio", "2026-12-20 10:00"}, {"fim", "2026-12-20 11:00"}};
    // Takes the request by value, so the copy gets company 3 written into it and the caller's
    // object stays as it was.
    const auto com = [](ordered_json data) {
        data["codemp"] = 3;
        return data;
    };
    // Builds an agenda request from the common title and period, adds the case's own fields and
    // sets the company last, so that an extra field could not replace it.
    const auto evento = [&](const ordered_json& mais) {
        ordered_json data = periodo;
        data.update(mais);
        data["codemp"] = 3;
        return data;
    };
    struct TCaso {
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    // Expected for the writes: the refusal concerns the company itself, before it matters which
    // rows the request names. That is why the same text serves requests with rows of company 1, of
    // company 3 or of both.
    const std::string kSemAcesso = "Usuário não possui acesso à empresa selecionada";
    // The rows are mixed on purpose. The first estoque.mvnovo takes company 1's product with
    // company 3's location, the second the reverse. Only two entries are reads,
    // pedido.buscar_produtos and conciliacao.comparar, and these expect a missing row instead of a
    // missing right. In the first the price table 193 belongs to company 1, in the second the
    // account 85 belongs to company 3, and both are answered as not found.
    const TCaso casos[] = {
        {"estoque.mvnovo", com({{"codprd", 7}, {"codlcstq", 92}, {"qtdent", 5}}), kSemAcesso},
        {"estoque.mvnovo", com({{"codprd", 9}, {"codlcstq", 70}, {"qtdent", 5}}), kSemAcesso},
        {"estoque.ajustarsaldo", com({{"codprd", 7}, {"slddesejado", 5}}), kSemAcesso},
        {"estoque.doccriar", com({{"codlcstq", 70}}), kSemAcesso},
        {"inventario.novo", com({{"codlcstq", 70}}), kSemAcesso},
        {"inventario.novo", com({{"codlcstq", 92}, {"codfun", 4}}), kSemAcesso},
        {"os.novo", com({{"eqp_dsc", "Notebook"}, {"codcli", 5}}), kSemAcesso},
        {"os.novo", com({{"eqp_dsc", "Notebook"}, {"idwf_modelo", M1}}), kSemAcesso},
        {"os.timeline.add", com({{"idos", Os3}, {"idmsn", 21}}), kSemAcesso},
        {"agenda.novo", evento({{"origem", "os"}, {"origem_id", Os1}}), kSemAcesso},
        {"agenda.novo", evento({{"cliente_id", 5}}), kSemAcesso},
        {"cliente.novo", com({{"nome", "Novo"}, {"idtipdoc", 183}}), kSemAcesso},
        {"produto.novo", com({{"nome", "Novo"}, {"codund", 1}, {"codtrib", 187}}), kSemAcesso},
        {"produto.novacategoria", com({{"nome", "Nova"}, {"codgrpprd", 199}}), kSemAcesso},
        {"produto.salvarpreco", com({{"codprd", 9}, {"codtbprc", 193}, {"vlrprc", 10}}), kSemAcesso},
        {"pdv.abrirvenda", com({{"codcx", 71}, {"codctrlcx", 71}}), kSemAcesso},
        {"pdv.novogrupo", com({{"nome", "Novo"}, {"codsubgrpprd", 200}}), kSemAcesso},
        {"pedido.buscar_produtos", com({{"busca", "Tela"}, {"idtbprc", 193}}), "Tabela de preço não encontrada"},
        {"pedido.novo", com({{"codcli", 5}}), kSemAcesso},
        {"pedido.item_inserir", com({{"codvnd", 89}, {"codprod", 7}, {"qtde", 1}}), kSemAcesso},
        {"extrato.novo",
         com({{"idfav", 5}, {"tipfav", "C"}, {"idhistp", 95}, {"idfrmpgto", 1}, {"idcnt", 85}, {"vlr", 10}}),
         kSemAcesso},
        {"previsao.novo",
         com(
             {{"idfav", 5},
              {"tipfav", "C"},
              {"idhistp", 95},
              {"idtipdoc", 1},
              {"idcnt", 85},
              {"vlr", 10},
              {"dtavnc", "2026-12-20"}}
         ),
         kSemAcesso},
        {"conciliacao.importar",
         com(
             {{"idcnt", 85},
              {"idhistp", 196},
              {"transacoes", {{{"dtposted", "2026-12-21"}, {"trnamt", -4.5}, {"memo", "Tarifa"}}}}}
         ),
         kSemAcesso},
        {"conciliacao.importar",
         com({{"idcnt", 85}, {"transacoes", {{{"dtposted", "2026-12-21"}, {"trnamt", -4.5}, {"memo", "Tarifa"}}}}}),
         kSemAcesso},
        {"conciliacao.comparar",
         com({{"idcnt", 85}, {"transacoes", {{{"dtposted", "2026-12-21"}, {"trnamt", -4.5}, {"memo", "Tarifa"}}}}}),
         "Conta financeira não encontrada"},
        // Families that write the session's company name no other group's company either.
        {"prazo.novo", com({{"nome", "F2 PZ"}}), kSemAcesso},
        {"prazo.alterar", com({{"id", 182}, {"nome", "Alterado"}}), kSemAcesso},
        {"prazo.excluir", com({{"id", 182}}), kSemAcesso},
        {"tipdoc.novo", com({{"nome", "Novo"}, {"mod", "55"}}), kSemAcesso},
        {"tipdoc.alterar", com({{"cod", 183}, {"nome", "Alterado"}, {"mod", "55"}}), kSemAcesso},
        {"tipdoc.excluir", com({{"cod", 183}}), kSemAcesso},
    };
    // Widens the snapshot with tables that only these commands write. It can be appended as text
    // because the base query is a single expression with no FROM after it, so " || (...)" simply
    // continues it. In PostgreSQL a NULL operand makes the whole result of || NULL. The added part
    // is therefore a concat_ws, which does not return NULL. The terms and document types are
    // listed row by row, since the cases also try to rename them.
    const std::string estado = std::string(kSqlEstadoAmplo) +
                               " || (SELECT concat_ws(' | ', count(*), (SELECT count(*) FROM estoque.entsdaprd), "
                               "(SELECT count(*) FROM estoque.inventario), (SELECT count(*) FROM financeiro.tb004), "
                               "(SELECT count(*) FROM financeiro.tb001), (SELECT count(*) FROM estoque.grpprd), "
                               "(SELECT string_agg(concat_ws(',', cod, codemp, nome), ';' ORDER BY cod) "
                               "FROM financeiro.przpgto), "
                               "(SELECT string_agg(concat_ws(',', cod, codemp, nome), ';' ORDER BY cod) "
                               "FROM geral.tpodoc)) FROM estoque.mvprd)";
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Command + " " + caso.Data.dump());
        const std::string antes = Sql(estado);
        const ordered_json answer = Request(caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        // Checked on every answer and not just on the product search, so company 1's price cannot
        // come back in an error text either.
        EXPECT_EQ(answer.dump().find("777.77"), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(estado), antes);
    }
    // Nor company 3's own rows: a write naming a company of another group may name only shared rows, so no
    // handler can mix the two groups, whichever company's row it writes (that write is made in a company-3 session).
    const std::string antes = Sql(estado);
    // Here all the named rows are company 3's, so the request is consistent in itself and still
    // has to fail in a company-1 session. Each entry carries its command and its data as one JSON
    // object.
    for (const ordered_json& data :
         {ordered_json{
              {"command", "estoque.mvnovo"}, {"data", {{"codemp", 3}, {"codprd", 9}, {"codlcstq", 92}, {"qtdent", 5}}}},
          ordered_json{{"command", "os.novo"}, {"data", {{"codemp", 3}, {"eqp_dsc", "Notebook"}, {"codcli", 6}}}}}) {
        const ordered_json answer = Request(data["command"].get<std::string>(), data["data"]);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
    }
    // One comparison after both requests. If it fails, the two have to be run apart to see which
    // one wrote.
    EXPECT_EQ(Sql(estado), antes);
}

// A company code is a positive number: a text (even the session's own company), a negative, a fraction or a boolean
// is refused before anything is written, never taken as the session's company.
TEST_F(TCompanyRefsComAcesso, ACompanyCodeOfAnotherTypeIsRefusedNotReplaced) {
    struct TCaso {
        std::string Command;
        ordered_json Data;
    };
    // Each value is wrong in its own way: text with the session's own company, text with the other
    // one, a negative number, a fraction that rounding would turn into a company, and a Boolean
    // that a loose conversion would read as 1.
    const ordered_json codemps[] = {"1", "3", -3, 1.5, true};
    // None of these requests holds a company code yet. The loop adds it, so six commands with five
    // codes make thirty requests.
    const TCaso casos[] = {
        {"estoque.mvnovo", {{"codprd", 7}, {"codlcstq", 70}, {"qtdent", 5}}},
        {"previsao.novo", {{"idfav", 5}, {"idhistp", 3}, {"idtipdoc", 1}, {"idcnt", 1}, {"vlr", 100.0}}},
        {"pedido.novo", {{"codcli", 5}}},
        {"os.novo", {{"eqp_dsc", "Notebook"}}},
        {"cliente.novo", {{"nome", "Cliente Novo"}}},
        {"pdv.abrirvenda", {{"codcx", 71}, {"codctrlcx", 71}}},
    };
    const std::string estado = std::string(kSqlEstadoAmplo) +
                               " || (SELECT count(*) FROM financeiro.tb001)";
    // Taken once before all the requests of this test and compared once at the end, because none
    // of them may write. The trace of a failed comparison therefore does not name the request.
    const std::string antes = Sql(estado);
    // The charges table is not in the snapshot text, so its count is kept beside it.
    // cobrancapix.novo is the command that would add to it.
    const std::string cobrancas = Sql("SELECT count(*) FROM financeiro.tb_cobranca_prog");
    for (const TCaso& caso : casos) {
        for (const ordered_json& codemp : codemps) {
            SCOPED_TRACE(caso.Command + " " + codemp.dump());
            ordered_json data = caso.Data;
            // Works on a copy, as the case is used again for the next code.
            data["codemp"] = codemp;
            const ordered_json answer = Request(caso.Command, data);
            EXPECT_EQ(answer["status"], "error") << answer.dump();
            EXPECT_NE(answer.value("message", std::string()).find("Valor inválido em \"codemp\""), std::string::npos)
                << answer.dump();
        }
    }
    // The same of a company code under another name, on the roads that read or write a company's charges.
    const std::pair<std::string, ordered_json> porIdemp[] = {
        {"pixconfig.obter", ordered_json::object()},
        {"cobrancapix.novo", {{"idfav", "5"}, {"tipfav", "C"}, {"vlr", 10}, {"diavnc", 5}}},
    };
    // The same rule for commands that call the field idemp. The message must name that field and
    // not codemp, so the caller learns which one to correct. Two commands with four values make
    // eight requests, one command being a read and the other a write.
    for (const auto& [command, dados] : porIdemp) {
        for (const ordered_json& idemp :
             {ordered_json("2"), ordered_json(1.5), ordered_json(true), ordered_json("x")}) {
            SCOPED_TRACE(command + " " + idemp.dump());
            ordered_json data = dados;
            data["idemp"] = idemp;
            const ordered_json answer = Request(command, data);
            EXPECT_EQ(answer["status"], "error") << answer.dump();
            EXPECT_NE(answer.value("message", std::string()).find("Valor inválido em \"idemp\""), std::string::npos)
                << answer.dump();
        }
    }
    // os.timeline.add files its row under the order's company, never a text of the request.
    for (const ordered_json& codemp : {ordered_json("2"), ordered_json(2.5)}) {
        SCOPED_TRACE("os.timeline.add " + codemp.dump());
        // The order and message type alone would settle the company here, so the code in the
        // request is not needed. It is refused all the same when it is a text or a fraction,
        // instead of being passed over.
        const ordered_json answer = Request("os.timeline.add", {{"idos", Os1}, {"idmsn", 21}, {"codemp", codemp}});
        EXPECT_NE(answer.value("message", std::string()).find("Valor inválido em \"codemp\""), std::string::npos)
            << answer.dump();
    }
    // Covers all three groups of requests above, including the timeline ones, whose table is
    // counted in the snapshot.
    EXPECT_EQ(Sql(estado), antes);
    EXPECT_EQ(Sql("SELECT count(*) FROM financeiro.tb_cobranca_prog"), cobrancas);
}

// Rows of company 3 that the handlers below find by key (open and finished sale, an item, a document, a plain and a
// sale's stock movement, a charge, an NF-e draft with an item), and company 1's rows a write would put on them.
constexpr std::string_view kSqlLinhasDoGrupo3 = R"sql(
INSERT INTO vendas.parametros (idemp) VALUES (1);
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (301, 3, 'A', CURRENT_DATE), (302, 3, 'F', CURRENT_DATE);
INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde, vlrunit, vlrtotb, vlrtot) VALUES (303, 301, 9, 2, 5, 10, 10);
INSERT INTO estoque.entsdaprd (cod, codemp, staabrfch) VALUES (304, 1, 'A'), (311, 3, 'A');
INSERT INTO estoque.mvprd (cod, codemp, codprd, codlcstq, qtdent, qtdesda, codvnd) VALUES
  (305, 3, 9, 92, 1, 0, NULL), (306, 3, 9, 92, 0, 1, 302);
INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (307, 1, 'Prazo A');
INSERT INTO financeiro.tb_cobranca_prog (id, idemp, idfav, tipfav, vlr, diavnc) VALUES (308, 3, '6', 'C', 10, 5);
INSERT INTO nfe.nfe (id, idemp, situacao) VALUES (309, 3, 'Em Digitação');
INSERT INTO nfe.nfeprod (id, idnfe, nomeprd) VALUES (310, 309, 'G3');
INSERT INTO vendas.caixa (cod, codemp, nome, staabtrfch) VALUES (312, 3, 'Caixa G3 aberto', TRUE);
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt, vlrabrt) VALUES (312, 3, 312, 'A', now(), 55.5);
INSERT INTO vendas.extrcx (codemp, codctrlcx, vlrtot, vlrtotliq, stadebcrd, hist) VALUES (3, 312, 1, 1, 'C', 'G3');
)sql";

// Reads the rows planted above, mostly one by one: sales with their customer, items, movements
// with location and document, the customer's payment term, the charge's value and note, the
// draft's items and the cash lines. Those are the columns in which a link to a row of company 1
// would show. Customer 6 and charge 308 are picked by number, so those numbers must stay in step
// with the rows planted in this file.
constexpr std::string_view kSqlEstadoDoGrupo3 = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(concat_ws(',', cod, codemp, stavnd, codcli), ';' ORDER BY cod) FROM vendas.vnd),
  (SELECT string_agg(concat_ws(',', cod, codvnd, codprod, qtde), ';' ORDER BY cod) FROM vendas.vnditns),
  (SELECT count(*) FROM estoque.entsdaprditens), (SELECT count(*) FROM vendas.extrcxfrmpgto),
  (SELECT string_agg(concat_ws(',', cod, codemp, codlcstq, codentsdaprd, qtdent, qtdesda), ';' ORDER BY cod)
     FROM estoque.mvprd),
  (SELECT concat_ws(',', codprzpgto, nome) FROM geral.clientes WHERE cod = 6),
  (SELECT concat_ws(',', vlr, obs) FROM financeiro.tb_cobranca_prog WHERE id = 308),
  (SELECT string_agg(concat_ws(',', id, idprod), ';' ORDER BY id) FROM nfe.nfeprod),
  (SELECT count(*) FROM nfe.nfeduplicatas), (SELECT count(*) FROM workflow.instancia),
  (SELECT string_agg(concat_ws(',', cod, codemp, codctrlcx, vlrtot, stadebcrd), ';' ORDER BY cod) FROM vendas.extrcx))
)sql";

// Sends each request twice, once with company 3's number and once with a number no row has, and
// wants the same message both times. The expected text is not written down anywhere: whatever the
// handler says for a missing row is right, as long as company 3's row gets the same.
void TCompanyRefs::EsperarComoAusente(std::span<const TComoAusente> casos) {
    // Done here and not in the fixture because only the tests that call this method need the rows.
    // The other tests keep a smaller world.
    Db->ExecScript(std::string(kSqlLinhasDoGrupo3));
    for (const TComoAusente& caso : casos) {
        SCOPED_TRACE(caso.Command + " " + caso.Data.dump());
        // A copy, so that the case still holds the real number when it is sent. Only the one key
        // is changed, and everything else in the two requests is equal, so any difference in the
        // answers comes from the row itself.
        ordered_json ausente = caso.Data;
        ausente[caso.Key] = 999999;
        const std::string antes = Sql(std::string(kSqlEstadoDoGrupo3));
        const ordered_json answer = Request(caso.Command, caso.Data);
        const ordered_json esperado = Request(caso.Command, ausente);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_EQ(answer["message"], esperado["message"]) << answer.dump();
        // Read after both requests, so it also shows that the one for the missing number wrote
        // nothing, such as a line that points to no row.
        EXPECT_EQ(Sql(std::string(kSqlEstadoDoGrupo3)), antes);
    }
}

// The user reaches company 3 by a grant, but a company-1 session's write checks what it names against company 1's
// group: a row of company 3 found by key would be joined to company 1's rows, so it answers as missing.
TEST_F(TCompanyRefsComAcesso, ARowOfAnotherGroupReachedByAGrantIsNotJoinedToThisGroupsRows) {
    // Each request joins a row of company 3, found by its key, to something of company 1: sale 301
    // gets product 7, finished sale 302 the location 70 and document 304, customer 6 the payment
    // term 307. Movement 305 stands alone while 306 belongs to sale 302, so estoque.mvalterar is
    // tried on both, in case the link to a sale leads to another answer. The last entry also names
    // company 3 in the request, which must make no difference.
    const TComoAusente casos[] = {
        {"pdv.adicionaritem", {{"codvnd", 301}, {"codprod", 7}, {"qtde", 1}, {"vlrunit", 10}}, "codvnd"},
        {"pdv.cancelarvenda", {{"codvnd", 302}, {"codlcstq", 70}, {"codentsdavenda", 304}}, "codvnd"},
        {"pdv.dividirvenda", {{"codvnd", 301}, {"itens", {{{"coditm", 303}, {"qtde", 1}}}}}, "codvnd"},
        {"pdv.finalizarvenda", {{"codvnd", 301}, {"pagamentos", {{{"idforma", 1}, {"valor", 10}}}}}, "codvnd"},
        {"estoque.docitemadd", {{"codentsdaprd", 311}, {"codprd", 7}, {"qtde", 4}}, "codentsdaprd"},
        {"estoque.mvalterar", {{"cod", 305}, {"codlcstq", 70}, {"qtdent", 1}}, "cod"},
        {"estoque.mvalterar", {{"cod", 306}, {"codlcstq", 70}, {"qtdent", 1}}, "cod"},
        {"pedido.gerar_parcelas",
         {{"codvnd", 301}, {"codprzpgto", 307}, {"codfrmpgto", 1}, {"vlrtotal", 100}},
         "codvnd"},
        {"pedido.gerar_parcelas", {{"codvnd", 301}, {"codprzpgto", 307}, {"codfrmpgto", 1}}, "codvnd"},
        {"pedido.workflow_iniciar", {{"codvnd", 301}, {"idmodelo", M1}}, "codvnd"},
        {"pedido.workflow_avancar", {{"codvnd", 301}, {"idtransicao", T1}}, "codvnd"},
        {"pedido.workflow_resposta_salvar", {{"codvnd", 301}, {"idchecklist", C1}, {"valor", "x"}}, "codvnd"},
        {"cliente.alterar", {{"cod", 6}, {"nome", "Cliente G3"}, {"codprzpgto", 307}}, "cod"},
        {"cobrancapix.alterar", {{"id", 308}, {"vlr", 20}, {"obs", "de A"}}, "id"},
        {"nfe.item_inserir", {{"idnfe", 309}, {"idprod", 7}, {"nomeprd", "Tela"}}, "idnfe"},
        {"nfe.item_atualizar", {{"item_id", 310}, {"idprod", 7}, {"nomeprd", "Tela"}}, "item_id"},
        {"nfe.duplicata_inserir",
         {{"nfe_id", 309}, {"idtipdoc", 1}, {"dtavnc", "2026-12-20"}, {"vlrprc", 10}},
         "nfe_id"},
        {"pdv.sangria", {{"codctrlcx", 312}, {"valor", 7.77}, {"hist", "G1"}}, "codctrlcx"},
        {"pdv.entradacaixa", {{"codctrlcx", 312}, {"valor", 5.55}, {"hist", "G1"}}, "codctrlcx"},
        {"pdv.sangria", {{"codctrlcx", 312}, {"codemp", 3}, {"valor", 1.11}}, "codctrlcx"},
    };
    // Plants the rows that the loop below relies on as well, so it has to stay before that loop.
    EsperarComoAusente(casos);
    // A company named in the request of another group takes nothing either.
    const TComoAusente comCodemp[] = {
        {"pdv.cancelarvenda", {{"codemp", 3}, {"codvnd", 302}, {"codlcstq", 92}, {"codentsdavenda", 311}}, "codvnd"},
        {"pdv.dividirvenda", {{"codemp", 3}, {"codvnd", 301}, {"itens", {{{"coditm", 303}, {"qtde", 1}}}}}, "codvnd"},
    };
    // Here the rest of each request is company 3's too, so nothing would be mixed. Only the error
    // status and the unchanged rows are checked: the message is left open, and the key in the
    // third field plays no part.
    for (const TComoAusente& caso : comCodemp) {
        SCOPED_TRACE(caso.Command);
        const std::string antes = Sql(std::string(kSqlEstadoDoGrupo3));
        EXPECT_EQ(Request(caso.Command, caso.Data)["status"], "error");
        EXPECT_EQ(Sql(std::string(kSqlEstadoDoGrupo3)), antes);
    }
}

// A cash line goes to a sister company's session under that session's own company.
TEST_F(TCompanyRefsComAcesso, ACashLineTakesItsSessionsCompany) {
    // Session 72 belongs to sister company 2 and stands beside session 71 of company 1 from the
    // fixture. Both must be open to take a cash line from the same company-1 user.
    Db->ExecScript(R"sql(
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (72, 2, 'Caixa Filial');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (72, 2, 72, 'A', now());
)sql");
    for (const std::string command : {"pdv.sangria", "pdv.entradacaixa"}) {
        SCOPED_TRACE(command);
        // Both sessions are used for each command, which gives four lines in this order: 71 and 72
        // for pdv.sangria, then 71 and 72 for pdv.entradacaixa.
        for (const int sessao : {71, 72}) {
            const ordered_json answer = Request(command, {{"codctrlcx", sessao}, {"valor", 3}, {"hist", "x"}});
            EXPECT_EQ(answer["status"], "success") << answer.dump();
        }
    }
    // Ordered by cod, so the lines come in the order they were written. The middle figure is the
    // point: the line of session 72 carries company 2, not the session user's company 1. A
    // withdrawal is stored as 'D' and an entry as 'C'.
    EXPECT_EQ(
        Sql("SELECT string_agg(concat_ws(',', codctrlcx, codemp, stadebcrd), ';' ORDER BY cod) FROM vendas.extrcx"),
        "71,1,D;72,2,D;71,1,C;72,2,C"
    );
}

// Without a grant, another group's row is told by nothing: not by its links, nor by a database function's text.
TEST_F(TCompanyRefs, AnotherGroupsRowAnswersExactlyAsAMissingOne) {
    // Uses the fixture without the grant. The cases are ones where more than the key could give
    // the row away: 306 has a linked sale, 301 has an item, cash session 312 is open with a
    // starting value, and cash register 312 is marked as open. A handler that looked at any of
    // these before the owner would answer differently from the missing case.
    const TComoAusente casos[] = {
        {"estoque.mvalterar", {{"cod", 306}, {"codlcstq", 70}, {"qtdent", 1}}, "cod"},
        {"estoque.mvexcluir", {{"cod", 306}}, "cod"},
        {"pdv.finalizarvenda", {{"codvnd", 301}, {"pagamentos", {{{"idforma", 1}, {"valor", 10}}}}}, "codvnd"},
        {"pdv.saldocaixa", {{"codctrlcx", 312}}, "codctrlcx"},
        {"caixa.abrir", {{"codcx", 312}, {"passuser", "x"}}, "codcx"},
    };
    EsperarComoAusente(casos);
}

// A sister company's rows (same group) are references the session's company may use, and a sister's template
// renders and starts.
TEST_F(TCompanyRefsComAcesso, ASisterCompanysTemplateRendersAndStarts) {
    // Builds a template of company 2 with one stage and one field. The texts 'Recepção filial' and
    // 'Campo filial' occur nowhere else in this file, so finding them in the rendered answer
    // proves that the sister's template was read.
    const int m2 = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Filial') RETURNING id");
    const int e2 = Int(fmt::format(
        "INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'Recepção filial') RETURNING id", m2
    ));
    Int(fmt::format("INSERT INTO workflow.checklist (idetapa, nome) VALUES ({}, 'Campo filial') RETURNING id", e2));
    const ordered_json os = Request("os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", m2}});
    // An assertion that stops the test, because the next lines take the order's number from this
    // answer.
    ASSERT_EQ(os["message"], "OS criada com sucesso") << os.dump();
    const int idos = os["data"]["cod"];
    EXPECT_GE(os["data"].value("idwf_instancia", 0), 1) << os.dump();
    // The order belongs to company 1 and its template to company 2, so rendering has to follow the
    // reference across companies within the group. Accepting it on creation would not be enough if
    // the reading then hid it.
    const ordered_json render = Request("os_render.render", {{"idos", idos}});
    ASSERT_EQ(render["status"], "success") << render.dump();
    EXPECT_EQ(render["data"].value("idmodelo", 0), m2) << render.dump();
    EXPECT_NE(render.dump().find("Recepção filial"), std::string::npos) << render.dump();
    EXPECT_NE(render.dump().find("Campo filial"), std::string::npos) << render.dump();

    // A second order, created without a template, for the other way in: starting a workflow on an
    // order that already exists.
    const int outra = InserirOS(1, "A");
    const ordered_json iniciado = Request("os_workflow.iniciar", {{"idos", outra}, {"idmodelo", m2}});
    EXPECT_EQ(iniciado["message"], "Workflow iniciado") << iniciado.dump();
    // e2 is the template's only stage, so a fresh start can only stand on it.
    EXPECT_EQ(iniciado["data"].value("idetapa", 0), e2);

    // The sister's chart account is a parent the company may name; company 3's, with the user's grant, is not.
    const int conta2 =
        Int("INSERT INTO contabilidade.tb001 (idemp, classf, nome) VALUES (2, '1.1', 'Filial') RETURNING id");
    // Same command and same fields for both parents, so only the parent's owner can explain that
    // company 2's account is accepted and account 94 of company 3 is not.
    EXPECT_EQ(Request("planocontas.novo", {{"nome", "Filha"}, {"idparent", conta2}})["status"], "success");
    EXPECT_EQ(Request("planocontas.novo", {{"nome", "Filha"}, {"idparent", 94}})["status"], "error");
}

// A sector is a register of the tenant: every write that names one names a sector that exists, else it is refused
// and writes nothing. It is named by a number: a text, even the digits of one that exists, is refused, never stored
// as no sector.
TEST_F(TCompanyRefsComAcesso, AMissingSectorIsRefusedByEveryWriteThatNamesOne) {
    // Gives each command below what it needs to succeed, so the sector is the only reason left for
    // a refusal. History 141 is stored without a company, which makes it shared, and sector 144 is
    // the one that exists.
    Db->ExecScript(R"sql(
INSERT INTO contabilidade.histpad (cod, nome, financeiro) VALUES (141, 'Compartilhado', TRUE);
INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (142, 1, 'Caixa A');
INSERT INTO financeiro.tb003 (id, nome) VALUES (143, 'Dinheiro');
INSERT INTO geral.setor (id, nome) VALUES (144, 'Oficina');
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (401, 1, 'A', CURRENT_DATE);
)sql");
    // A complete title without a sector. The loop adds the sector to a copy, and so the same base
    // serves the missing, the text and the valid number.
    const ordered_json titulo{{"idfav", 5}, {"tipfav", "C"}, {"idhistp", 141}, {"idtipdoc", 143}, {"idcnt", 142},
                              {"vlr", 10}, {"dtavnc", "2026-12-20"}, {"dtaemiss", "2026-12-01"}};
    // Differs from the title in the keys that a cash posting uses: idfrmpgto in place of idtipdoc,
    // and dtalnc in place of the due and issue dates.
    const ordered_json lancamento{{"idfav", 5}, {"tipfav", "C"}, {"idhistp", 141}, {"idfrmpgto", 143},
                                  {"idcnt", 142}, {"vlr", 10}, {"dtalnc", "2026-12-20"}};
    const std::pair<std::string, ordered_json> casos[] = {
        {"previsao.novo", titulo},
        {"extrato.novo", lancamento},
        {"estoque.mvnovo", {{"codprd", 7}, {"codlcstq", 70}, {"qtdent", 1}}},
        {"estoque.doccriar", {{"codlcstq", 70}}},
        {"pdv.adicionaritem", {{"codvnd", 401}, {"codprod", 7}, {"qtde", 1}, {"vlrunit", 10}}},
        {"histpad.novo", {{"nome", "Novo"}}},
    };
    // The added counts cover the tables that these commands write and the base text leaves out.
    // Each is a count, which is never NULL, so the joined text cannot become NULL.
    const std::string estado = std::string(kSqlEstadoAmplo) +
                               " || (SELECT count(*) FROM financeiro.tb001) || (SELECT count(*) FROM vendas.vnditns)"
                               " || (SELECT count(*) FROM estoque.entsdaprd) || (SELECT count(*) FROM vendas.extrcx)"
                               " || (SELECT count(*) FROM financeiro.tb004)";
    for (const auto& [command, data] : casos) {
        SCOPED_TRACE(command);
        // Taken again for each command, because the last request of the round before, with the
        // valid sector, is meant to write.
        const std::string antes = Sql(estado);
        ordered_json ausente = data;
        // No sector 999 is planted, so this is a number of the right type without a row. It must
        // give a different message from the texts below, which are refused for their type.
        ausente["idsetor"] = 999;
        const ordered_json r = Request(command, ausente);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_NE(r.value("message", std::string()).find("Setor não encontrado"), std::string::npos) << r.dump();
        EXPECT_EQ(Sql(estado), antes);
        // "144" spells the number of a sector that exists and "99" one that is not planted. Both
        // must get the same refusal, which shows that the type is judged before the sector is
        // looked up.
        for (const ordered_json& texto : {ordered_json("99"), ordered_json("144")}) {
            SCOPED_TRACE(texto.dump());
            ordered_json comTexto = data;
            comTexto["idsetor"] = texto;
            const ordered_json recusa = Request(command, comTexto);
            EXPECT_EQ(recusa["status"], "error") << recusa.dump();
            EXPECT_NE(recusa.value("message", std::string()).find("Valor inválido em \"idsetor\""), std::string::npos)
                << recusa.dump();
            EXPECT_EQ(Sql(estado), antes);
        }
        ordered_json existente = data;
        // Sent last in the round, after the snapshots have been compared. The query after the loop
        // then expects exactly one row with sector 144 in each of six tables, one for each
        // command. A refused "144" that had still been stored would make a count 2, and a sector
        // dropped on the way would make it 0.
        existente["idsetor"] = 144;
        const ordered_json ok = Request(command, existente);  // an existing sector is no reason to refuse
        EXPECT_EQ(ok.value("message", std::string()).find("Setor"), std::string::npos) << ok.dump();
    }
    // Each write that went through stored the sector as given.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', (SELECT count(*) FROM financeiro.tb001 WHERE idsetor = 144), "
            "(SELECT count(*) FROM financeiro.tb004 WHERE idsetor = 144), "
            "(SELECT count(*) FROM estoque.mvprd WHERE idsetor = 144), "
            "(SELECT count(*) FROM estoque.entsdaprd WHERE idsetor = 144), "
            "(SELECT count(*) FROM vendas.vnditns WHERE idsetor = 144), "
            "(SELECT count(*) FROM contabilidade.histpad WHERE idsetor = 144))"),
        "1|1|1|1|1|1"
    );
}

// A history saved back as company 1 read it keeps company 3's accounts, which the reading masked.
TEST_F(TCompanyRefsComAcesso, ASharedHistorySavedFromAMaskedReadingKeepsWhatItHides) {
    // The shared history points to company 3's account 94 and cost centre 86 and to company 1's
    // account 140. Account 144 is the one that company 1 will choose instead of 140.
    Db->ExecScript(R"sql(
INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (140, 1, '3.1', 'Receitas A'), (144, 1, '3.2', 'B');
INSERT INTO contabilidade.histpad (cod, nome, financeiro, idplc_c, idplc_d, idccusto)
VALUES (141, 'Compartilhado', TRUE, 94, 140, 86);
)sql");
    // A copy of the whole record as company 1 sees it. It is edited and sent back complete, the
    // way a form would do it.
    ordered_json h = Request("histpad.obter", {{"cod", 141}})["data"]["histpad"];
    // If the reading were not masked, the rest of the test would prove nothing, so it stops here.
    ASSERT_EQ(h["idplc_c"], 0) << h.dump();
    h["nome"] = "Renomeado";
    h["idplc_d"] = 144;
    // The request carries idplc_c as 0, although the row holds 94. Taken at its word, that 0 would
    // erase company 3's account.
    const ordered_json salvo = Request("histpad.alterar", h);
    ASSERT_EQ(salvo["status"], "success") << salvo.dump();
    // What company 1 could see is changed, the name and 140 to 144. What was hidden from it, 94
    // and 86, is still in the row.
    EXPECT_EQ(
        Sql("SELECT concat_ws(',', nome, idplc_c, idplc_d, idccusto) FROM contabilidade.histpad WHERE cod = 141"),
        "Renomeado,94,144,86"
    );
}

// A shared register (a history of the tenant) shows and copies onto a posting only what the session's company may
// reach: company 3's chart account and cost centre on a history are neither shown nor posted in company 1.
TEST_F(TCompanyRefsComAcesso, ASharedHistoryCarriesNoOtherGroupsAccount) {
    // The same mix as in the test before: account 94 and cost centre 86 of company 3, account 140
    // of company 1, all on shared history 141. Cash account 142 and payment form 143 are needed by
    // the postings further down.
    Db->ExecScript(R"sql(
INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (140, 1, '3.1', 'Receitas A');
INSERT INTO contabilidade.histpad (cod, nome, financeiro, idplc_c, idplc_d, idccusto)
VALUES (141, 'Compartilhado', TRUE, 94, 140, 86);
INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (142, 1, 'Caixa A');
INSERT INTO financeiro.tb003 (id, nome) VALUES (143, 'Dinheiro');
)sql");
    for (const char* command : {"histpad.obter", "histpad.listar"}) {
        SCOPED_TRACE(command);
        // Both keys are sent to both commands, the number for reading one history and the term for
        // the list, so one request body serves the two.
        const ordered_json r = Request(command, {{"cod", 141}, {"termo", "Compartilhado"}});
        ASSERT_EQ(r["status"], "success") << r.dump();
        // One command answers with a single object and the other with a list. contains() is asked
        // first because the answer is const, and reading an absent key of a const object with []
        // is not allowed.
        const ordered_json& h = r["data"].contains("histpad") ? r["data"]["histpad"] : r["data"]["items"][0];
        // Hidden references come back as 0 with an empty name, while account 140 in the same
        // record keeps its number and its label. The masking is decided for each reference and not
        // for the whole history.
        EXPECT_EQ(h["idplc_c"], 0);
        EXPECT_EQ(h["nomeplc_c"], "");
        EXPECT_EQ(h["idplc_d"], 140);
        EXPECT_EQ(h["nomeplc_d"], "3.1 - Receitas A");
        EXPECT_EQ(h["idccusto"], 0);
        // 'Segredo' begins the name of account 94. The search covers the complete answer, so the
        // name may not slip out through a field that the lines above do not check.
        EXPECT_EQ(r.dump().find("Segredo"), std::string::npos) << r.dump();
    }

    const ordered_json titulo{
        {"idfav", 5},
        {"tipfav", "C"},
        {"idhistp", 141},
        {"idtipdoc", 143},
        {"idcnt", 142},
        {"vlr", 10},
        {"dtavnc", "2026-12-20"},
        {"dtaemiss", "2026-12-01"}};
    // The first of the ways in which a history's accounts are copied onto a posting. Each one that
    // follows has to leave out account 94 by itself.
    const ordered_json novo = Request("previsao.novo", titulo);
    ASSERT_EQ(novo["status"], "success") << novo.dump();
    const std::string idTitulo = novo["data"]["ids"];
    ordered_json alterado = titulo;
    // The answer gives the numbers as text. One title was created, so the text is a single number
    // and can be converted as a whole.
    alterado["id"] = std::stoi(idTitulo);
    // Saving again copies the history's accounts a second time, so an edit must not bring in what
    // the creation left out.
    EXPECT_EQ(Request("previsao.alterar", alterado)["status"], "success");
    const ordered_json lancamento{
        {"idfav", 5},
        {"tipfav", "C"},
        {"idhistp", 141},
        {"idfrmpgto", 143},
        {"idcnt", 142},
        {"vlr", 10},
        {"dtalnc", "2026-12-20"}};
    const ordered_json extrato = Request("extrato.novo", lancamento);
    ASSERT_EQ(extrato["status"], "success") << extrato.dump();
    ordered_json extratoAlterado = lancamento;
    extratoAlterado["id"] = extrato["data"]["id"];
    EXPECT_EQ(Request("extrato.alterar", extratoAlterado)["status"], "success");
    // Settles the title with one posting for its full value of 10, again under the shared history.
    const ordered_json baixa = Request(
        "previsao.baixar",
        {{"ids", idTitulo}, {"lancamentos", {{{"idcnt", 142}, {"idhistp", 141}, {"idtipdoc", 143}, {"vlr", 10}}}}}
    );
    ASSERT_EQ(baixa["status"], "success") << baixa.dump();
    const ordered_json importado = Request(
        "conciliacao.importar",
        {{"idcnt", 142},
         {"idhistp", 141},
         {"transacoes", {{{"dtposted", "2026-12-21"}, {"trnamt", -4.5}, {"memo", "Tarifa"}}}}}
    );
    // This import is the last of four postings: the title, the direct entry, the settlement and
    // the import, while the two edits add none. The query below expects "4|0|140|140".
    // count(idplc_c) skips NULLs, so 0 means that none of the four carries a credit account, and
    // equal minimum and maximum mean that those with a debit account all have 140.
    ASSERT_EQ(importado["status"], "success") << importado.dump();

    // Every posting keeps the company's own account and none of company 3's.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', count(*), count(idplc_c), min(idplc_d), max(idplc_d)) FROM ("
            "SELECT idplc_c, idplc_d FROM financeiro.tb001 WHERE idhistp = 141 UNION ALL "
            "SELECT idplc_c, idplc_d FROM financeiro.tb004 WHERE idhistp = 141) p"),
        "4|0|140|140"
    );
    // A title that already carries company 3's account does not name it.
    const int plantado = Int("INSERT INTO financeiro.tb001 (idemp, tiplnc, idplc_c) VALUES (1, 'C', 94) RETURNING id");
    // The account was written straight into the table, past the handlers, so this checks the
    // reading alone: even with 94 in the row, its name must stay empty.
    const ordered_json obtido = Request("previsao.obter", {{"id", plantado}});
    ASSERT_EQ(obtido["status"], "success") << obtido.dump();
    EXPECT_EQ(obtido["data"]["item"]["nomeplc_c"], "") << obtido.dump();
}

// A product company 3 shares names its category to company 1 only when company 1's group may reach it: another
// group's category is neither shown nor taken as a filter (it filters as a missing one); a sister company's is both.
TEST_F(TCompanyRefsComAcesso, ASharedProductNamesNoOtherGroupsCategory) {
    // Two products of company 3, both shared through multemp. 190 has company 3's category 97 and
    // maker 98, which must stay hidden, and 191 has category 197 of sister company 2, which must
    // be shown. So one request can prove both sides.
    Db->ExecScript(R"sql(
INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (197, 2, 'Categoria Irmã');
INSERT INTO estoque.prdto (cod, codemp, nome, multemp, codctaprd, codfbrcant, staprod) VALUES
  (190, 3, 'Compartilhado G3', 'T', 97, 98, TRUE), (191, 3, 'Compartilhado Irmã', 'T', 197, NULL, TRUE);
)sql");
    struct TCaso {
        std::string Command;
        ordered_json Data;
        std::string ComoAusente;  // the key naming company 3's row: answered as for a value no row has
        bool Irma;                // the sister's category is shown
    };
    // Three kinds of request are mixed. The general lists must show the sister's category, the
    // filters by group 97 must behave as for an unknown group, and the searches for 'Fabricante
    // G3' or 'Categoria G3' must find no more than a name nobody has. Otherwise a search that
    // matched would confirm the hidden name without ever showing it.
    const TCaso casos[] = {
        {"produto.listar", {{"busca", "Compartilhado"}}, "", true},
        {"produto.listar", {{"codgrupo", 97}}, "codgrupo", false},
        {"produto.listargrupos", ordered_json::object(), "", true},
        {"produto.porgrupo", {{"codgrupo", 97}}, "codgrupo", false},
        {"produto.buscar", {{"termo", "Compartilhado"}}, "", true},
        {"pdv.listargrupos", ordered_json::object(), "", true},
        {"pdv.listargruposadmin", ordered_json::object(), "", true},
        {"pdv.produtosporgrupo", ordered_json::object(), "", true},
        {"pdv.produtosporgrupo", {{"codgrupo", 97}}, "codgrupo", false},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Compartilhado"}}, "", true},
        {"lookup.buscarporid", {{"entity", "produto"}, {"id", 190}}, "", false},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Fabricante G3"}}, "texto", false},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Categoria G3"}}, "texto", false},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Command + " " + caso.Data.dump());
        const ordered_json answer = Request(caso.Command, caso.Data);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        // The third text also catches an answer that leaves out the name but still gives the
        // number. It is written without a space after the colon because dump() without an indent
        // prints JSON that way.
        for (const char* oculto : {"Categoria G3", "Fabricante G3", "\"grupocod\":97"})
            EXPECT_EQ(answer.dump().find(oculto), std::string::npos) << oculto;
        if (caso.Irma) {
            EXPECT_NE(answer.dump().find("Categoria Irmã"), std::string::npos) << answer.dump();
        }
        // Lists without a filter have nothing to replace, so the comparison with a missing value
        // is left out for them.
        if (caso.ComoAusente.empty()) continue;
        ordered_json ausente = caso.Data;
        // The replacement keeps the type of the original: a name for the text search, a number for
        // a group. A number in a text field might be refused for its type and would not be a fair
        // comparison.
        ausente[caso.ComoAusente] =
            caso.ComoAusente == "texto" ? ordered_json("Nenhum Nome Assim") : ordered_json(999999);
        const ordered_json esperado = Request(caso.Command, ausente);
        EXPECT_EQ(answer["message"], esperado["message"]) << answer.dump();
        // Equal totals matter as much as equal rows, since a count above that of an unknown filter
        // would reveal that a product carries the hidden category.
        EXPECT_EQ(answer["data"]["total"], esperado["data"]["total"]) << answer.dump();
    }
    // The shared product itself is still listed, naming no category.
    const ordered_json produtos = Request("pdv.produtosporgrupo", ordered_json::object())["data"]["produtos"];
    // Records that product 190 was met at all. Without it, an answer that lost the product would
    // skip the checks in the loop and pass.
    bool visto = false;
    for (const ordered_json& p : produtos) {
        if (p["cod"] != 190) continue;
        visto = true;
        // The category is cleared as a pair, number and name, while the product itself stays in
        // the list.
        EXPECT_EQ(p["codctaprd"], 0) << p.dump();
        EXPECT_EQ(p["nomegrupo"], "") << p.dump();
    }
    EXPECT_TRUE(visto) << produtos.dump();

    // Company 1's sales and stock of both products: the reports group by the sister's category and by none of
    // company 3's.
    Db->ExecScript(R"sql(
UPDATE usuario."user" SET md_vendas = TRUE WHERE cod = 1;
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, vlrtotliq) VALUES (192, 1, 'F', DATE '2024-05-10', 30);
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtotb, vlrtot) VALUES
  (192, 190, 1, 10, 10, 10), (192, 191, 2, 10, 20, 20);
INSERT INTO estoque.prdtosald (idemp, codemp, codprdto, codprd, codlocstq, stqatual) VALUES
  (1, 1, 190, 190, 70, 5), (1, 1, 191, 191, 70, 5);
)sql");
    // The sale planted above is dated May 2024, so it falls in the year and month asked for. It
    // holds one unit of product 190 and two of 191, which means that both categories would appear
    // if the reports grouped without looking at the owner.
    const std::pair<std::string, ordered_json> relatorios[] = {
        {"dashboard.vendas_categoria", {{"ano", 2024}, {"mes", 5}, {"nivel", "conta"}}},
        {"dashboard.mix_produtos", {{"ano", 2024}, {"mes", 5}}},
        {"dashboard.abc_classification", {{"ano", 2024}, {"mes", 5}}},
        {"dashboard.sazonalidade", {{"ano", 2024}}},
        {"dashboard.produtos_top", {{"ano", 2024}}},
        {"estoque.dashboard_por_categoria", ordered_json::object()},
    };
    for (const auto& [command, data] : relatorios) {
        SCOPED_TRACE(command);
        const ordered_json answer = Request(command, data);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(answer.dump().find("Categoria G3"), std::string::npos) << answer.dump();
        // Shows that the report had data and grouped it. An empty report would also lack
        // 'Categoria G3', so the check before this one would not be enough by itself.
        EXPECT_NE(answer.dump().find("Categoria Irmã"), std::string::npos) << answer.dump();
    }
}
// Company 3 has a stock of 42 of its shared product, company 1 a stock of 5: company 1's session sees its own.
TEST_F(TCompanyRefsComAcesso, ASharedProductShowsTheSessionCompanysStock) {
    // The quantities are chosen so that a wrong figure tells its cause: 5 is company 1's stock, 42
    // is company 3's, and 47 would be the two added together. The open entry document of 13 units
    // belongs to company 3 as well.
    Db->ExecScript(R"sql(
INSERT INTO estoque.prdto (cod, codemp, nome, multemp, staprod) VALUES (190, 3, 'Compartilhado G3', 'T', TRUE);
INSERT INTO estoque.mvprd (cod, codemp, codprd, codlcstq, qtdent, qtdesda) VALUES
  (103, 3, 190, 92, 42, 0), (104, 1, 190, 70, 5, 0);
INSERT INTO estoque.entsdaprd (cod, codemp, staabrfch, staentsda) VALUES (105, 3, 'A', 'E');
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES (105, 190, 13);
)sql");
    struct TCaso {
        std::string Command;
        ordered_json Data;
        // Where the product's row sits in the answer and which field of it holds the stock, as the
        // commands do not agree on either name.
        std::string Lista, Chave;
    };
    const TCaso casos[] = {
        {"produto.listar", {{"busca", "Compartilhado G3"}}, "items", "saldo_total"},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Compartilhado G3"}}, "items", "estoque"},
        {"lookup.buscarporid", {{"entity", "produto"}, {"id", 190}}, "item", "estoque"},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Command);
        const ordered_json answer = Request(caso.Command, caso.Data);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        const ordered_json& lista = answer["data"][caso.Lista];
        // A list answer gives its first row and a single-row answer is the row itself. at() throws
        // on an empty list, so a product that was not found fails the test instead of being read
        // past the end.
        const ordered_json& linha = lista.is_array() ? lista.at(0) : lista;
        EXPECT_EQ(linha[caso.Chave].get<double>(), 5.0) << answer.dump();
        // Not all of the answers carry this field. Where it is present it must be 0, because the
        // 13 pending units are company 3's and company 1 has no open entry of its own here.
        if (linha.contains("saldo_pendente_entrada")) {
            EXPECT_EQ(linha["saldo_pendente_entrada"].get<double>(), 0.0);
        }
    }
}
}  // namespace
