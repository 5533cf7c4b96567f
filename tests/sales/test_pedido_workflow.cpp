/*
 * Drives the order-workflow commands end to end: listing templates, starting one on an order,
 * saving answers and advancing from stage to stage. The fixture seeds templates, stages, fields
 * and transitions under fixed ids, and the tests that need an order create it with NovoPedido.
 * From there control runs through Request, and the outcome is checked both in the answer's JSON
 * and, through Sql, in the workflow tables. The calls have an order: an instance must be started
 * before an answer or an advance is accepted. Some tests change the seeded template or a stored
 * row directly in the database first, to reach states the commands would not produce.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "sales/SalesDb.hpp"

namespace {
// The answer request with `valor`.
ordered_json ComValorDaResposta(ordered_json data, std::string valor) {
    // Both arguments are taken by value, so the caller's base request stays as it was and can
    // serve again with another text; a "valor" already present would be replaced.
    data["valor"] = std::move(valor);
    return data;
}

// Template 10 of company 1 for orders: stages 100 → 101 (102 inactive), fields 200 and 201 (202 inactive),
// transitions 300 (100 → 101) and 301 (101 → end). Templates 11 to 16 test the offer for orders.
class TPedidoWorkflow : public TSalesTest {
protected:
    void SetUp() override {
        TSalesTest::SetUp();
        // The ids are written out so that the tests can name rows literally. Order 900 belongs to
        // company 3, whose group the session does not reach, and stands for another group's order
        // in the failure cases. Template 14 and its stage 110 play the same part for templates.
        Db->ExecScript(R"sql(
INSERT INTO workflow.modelo (id, codemp, nome, descricao, status, ativo, versao_atual, metadata) VALUES
  (10, 1, 'Pedido padrão', 'Separar e entregar', 'publicado', TRUE, 1,
   '{"aplicacao": "pedido", "controle": {"modo": "livre"}}'),
  (11, 0, 'Compartilhado', NULL, NULL, TRUE, NULL, '{"aplicacao": "pedido_venda"}'),
  (12, 1, 'Ordem de serviço', '', 'publicado', TRUE, 1, '{}'),
  (13, 1, 'Arquivado', '', 'arquivado', TRUE, 1, '{"aplicacao": "pedido"}'),
  (14, 3, 'Da Beta', '', 'publicado', TRUE, 1, '{"aplicacao": "pedido"}'),
  (15, 1, 'Inativo', '', 'publicado', FALSE, 1, '{"aplicacao": "pedido"}'),
  (16, 0, 'Aaa sem metadata', '', 'publicado', TRUE, 1, NULL);
INSERT INTO workflow.etapa (id, idmodelo, ordem, nome, cor, ativo) VALUES
  (100, 10, 1, 'Separação', '#111111', TRUE), (101, 10, 2, 'Entrega', NULL, TRUE), (102, 10, 3, 'Inativa', '', FALSE),
  (110, 14, 1, 'Beta', '', TRUE);
INSERT INTO workflow.checklist (id, idetapa, nome, tipo, ordem, ativo, config) VALUES
  (200, 100, 'Conferido', 'texto', 1, TRUE, NULL), (201, 101, 'Assinatura', 'texto', 1, TRUE, '{"max": 3}'),
  (202, 100, 'Antigo', 'texto', 2, FALSE, NULL);
INSERT INTO workflow.transicao (id, idetapa_origem, idetapa_destino, label, ordem, ativo) VALUES
  (300, 100, 101, 'Enviar', 1, TRUE), (301, 101, NULL, 'Finalizar', 1, TRUE), (302, 100, 101, 'Velha', 2, FALSE);
INSERT INTO vendas.vnd (cod, codemp) VALUES (900, 3);
)sql");
    }

    // Keeps the order of the rows, so comparing the result checks the sorting as well as which
    // rows came back. Each row must hold an integer "id".
    std::vector<int> Ids(const ordered_json& rows) {
        std::vector<int> ids;
        for (const ordered_json& r : rows) ids.push_back(r["id"].get<int>());
        return ids;
    }
};

// Of the seven seeded templates two remain. Template 12 has metadata without "aplicacao", 13 is
// archived, 14 is company 3's, 15 is inactive and 16 has no metadata at all. Template 11 stays in
// although its status is NULL, and its "pedido_venda" counts as an order's template just as
// "pedido" does.
TEST_F(TPedidoWorkflow, TemplatesOfferedForOrders) {
    const ordered_json r = Request("pedido.workflow_modelos");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Modelos de pedido carregados");
    EXPECT_EQ(Ids(r["data"]["modelos"]), (std::vector<int>{10, 11}));  // own first; no "aplicacao" means "os"
    // The metadata travels as the stored text, not as a nested object, while a NULL description is
    // answered as an empty string.
    EXPECT_EQ(r["data"]["modelos"][1]["metadata"], R"({"aplicacao": "pedido_venda"})");
    EXPECT_EQ(r["data"]["modelos"][1]["descricao"], "");
}

TEST_F(TPedidoWorkflow, StartAnswerAdvanceToTheEnd) {
    const int codvnd = NovoPedido();
    const ordered_json vazio = Request("pedido.workflow_runtime", {{"codvnd", codvnd}});
    ASSERT_EQ(vazio["status"], "success") << vazio.dump();
    EXPECT_EQ(vazio["message"], "Pedido sem workflow");
    // An order without a workflow is a success, not an error, and its answer carries the same
    // sections as a started one, each empty. Comparing the whole object also catches a section
    // added or dropped.
    EXPECT_EQ(
        vazio["data"],
        (ordered_json{
            {"instancia", ordered_json::object()},
            {"modelo", ordered_json::object()},
            {"etapaAtual", ordered_json::object()},
            {"etapas", ordered_json::array()},
            {"campos", ordered_json::array()},
            {"respostas", ordered_json::object()},
            {"respostas_total", 0},
            {"transicoes", ordered_json::array()}})
    );

    const ordered_json iniciado = Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 10}});
    ASSERT_EQ(iniciado["status"], "success") << iniciado.dump();
    EXPECT_EQ(iniciado["message"], "Workflow iniciado no pedido");
    const int inst = iniciado["data"]["idinstancia"];
    // A second start naming another template does not switch to it: the answer gives the id of the
    // instance already there, and the runtime below still shows template 10.
    const ordered_json de_novo = Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 11}});
    EXPECT_EQ(de_novo["message"], "Workflow já iniciado");
    EXPECT_EQ(de_novo["data"]["idinstancia"], inst);

    ordered_json rt = Request("pedido.workflow_runtime", {{"codvnd", codvnd}});
    EXPECT_EQ(rt["message"], "Workflow do pedido carregado");
    ordered_json d = rt["data"];
    EXPECT_EQ(d["instancia"], (ordered_json{{"id", inst}, {"idmodelo", 10}, {"idetapa", 100}, {"status", "ativo"}}));
    EXPECT_EQ(d["modelo"]["modo_controle"], "livre");
    EXPECT_EQ(d["modelo"]["versao_atual"], 1);
    EXPECT_EQ(d["etapaAtual"]["nome"], "Separação");
    // The seed sets no value for permite_edicao, finaliza or visivel, so these checks pin what a
    // stage or field left without them reads as.
    EXPECT_EQ(d["etapaAtual"]["permite_edicao"], true);
    EXPECT_EQ(d["etapaAtual"]["finaliza"], false);
    // The stages are the template's active ones, so 102 is missing. The fields are narrower still:
    // those of the current stage, which leaves out 201 (stage 101) and the inactive 202.
    EXPECT_EQ(Ids(d["etapas"]), (std::vector<int>{100, 101}));
    EXPECT_EQ(Ids(d["campos"]), (std::vector<int>{200}));
    EXPECT_EQ(d["campos"][0]["config"], "{}");
    EXPECT_EQ(d["campos"][0]["visivel"], true);
    // The engine made one empty answer per active field of the template.
    EXPECT_EQ(d["respostas"], (ordered_json{{"200", ""}, {"201", ""}}));
    EXPECT_EQ(d["respostas_total"], 2);
    // Transition 302 also runs from 100 to 101 but is inactive. The check is an ASSERT because the
    // next line indexes the first element.
    ASSERT_EQ(Ids(d["transicoes"]), (std::vector<int>{300}));
    EXPECT_EQ(d["transicoes"][0]["nome_destino"], "Entrega");

    // Saves the same field twice to show that the second answer replaces the first. Were a row
    // added instead, the string_agg below would join two entries with a comma; it yields the
    // single "conferido|1|t": the last text, user 1, and a response date that is set.
    for (const char* valor : {"ok", "conferido"}) {
        const ordered_json salvo =
            Request("pedido.workflow_resposta_salvar", {{"codvnd", codvnd}, {"idchecklist", 200}, {"valor", valor}});
        EXPECT_EQ(salvo["message"], "Resposta salva") << salvo.dump();
    }
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT string_agg(concat_ws('|', valor_texto, coduser_resp, dtaresposta IS NOT NULL), ',') "
            "FROM workflow.resposta WHERE idinstancia = {} AND idchecklist = 200",
            inst
        )),
        "conferido|1|t"
    );

    const ordered_json avancou = Request("pedido.workflow_avancar", {{"codvnd", codvnd}, {"idtransicao", 300}});
    EXPECT_EQ(avancou["message"], "Pedido avançado no workflow") << avancou.dump();
    // Reads the runtime again after the move to stage 101. The answer given at stage 100 is still
    // in "respostas", while "campos" has changed to the new stage's field 201, whose config comes
    // back as stored.
    d = Request("pedido.workflow_runtime", {{"codvnd", codvnd}})["data"];
    EXPECT_EQ(d["etapaAtual"]["id"], 101);
    EXPECT_EQ(d["respostas"]["200"], "conferido");
    EXPECT_EQ(d["campos"][0]["config"], R"({"max": 3})");
    ASSERT_EQ(Ids(d["transicoes"]), (std::vector<int>{301}));
    // Transition 301 has a NULL destination, which means the end of the workflow: it is shown
    // under the name "Concluído" while its destination id stays null.
    EXPECT_EQ(d["transicoes"][0]["nome_destino"], "Concluído");
    EXPECT_TRUE(d["transicoes"][0]["idetapa_destino"].is_null());

    EXPECT_EQ(Request("pedido.workflow_avancar", {{"codvnd", codvnd}, {"idtransicao", 301}})["status"], "success");
    EXPECT_EQ(Sql(fmt::format("SELECT status FROM workflow.instancia WHERE id = {}", inst)), "concluido");
    // Once the instance is concluido, repeating the transition is refused for want of an active
    // workflow, not as an invalid transition.
    const ordered_json fim = Request("pedido.workflow_avancar", {{"codvnd", codvnd}, {"idtransicao", 301}});
    EXPECT_EQ(fim["status"], "error");
    EXPECT_EQ(fim["message"], "Pedido sem workflow ativo");
}

// Outside the free mode an order's advance waits for its stage's required fields, as an order of service's does.
// An answer is a text of an answer's width: a longer one is refused and the stored one stays; one stored before
// that width comes back cut to it, so a few answers never make the order's workflow fail to open.
TEST_F(TPedidoWorkflow, AnswersHaveTheirWidthAndComeBackCut) {
    // Overwrites the whole metadata text, so the seeded "controle" with its "livre" mode is gone
    // and the template is no longer in free mode.
    Db->ExecScript("UPDATE workflow.modelo SET metadata = '{\"aplicacao\": \"pedido\"}' WHERE id = 10");
    const int codvnd = NovoPedido();
    ASSERT_EQ(Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 10}})["status"], "success");
    const ordered_json data = {{"codvnd", codvnd}, {"idchecklist", 200}};
    // 4000 characters is the longest answer accepted and 4001 the shortest refused. The two texts
    // use different letters so that the stored row tells which of them it holds: "4000v" is the
    // length followed by the first letter.
    EXPECT_EQ(
        Request("pedido.workflow_resposta_salvar", ComValorDaResposta(data, std::string(4000, 'v')))["status"],
        "success"
    );
    const ordered_json longa =
        Request("pedido.workflow_resposta_salvar", ComValorDaResposta(data, std::string(4001, 'w')));
    EXPECT_EQ(longa["status"], "error");
    EXPECT_NE(
        longa.value("message", "").find("Campo \"valor\" excede o tamanho máximo de 4000 caracteres"), std::string::npos
    ) << longa.value("message", "");
    EXPECT_EQ(
        Sql("SELECT length(valor_texto) || left(valor_texto, 1) FROM workflow.resposta WHERE idchecklist = 200"),
        "4000v"
    );

    // Writes the long text straight into the table, since the command would refuse it. Of the
    // 3,000,000 characters the runtime returns the first 4000 plus one ellipsis character.
    Db->ExecScript("UPDATE workflow.resposta SET valor_texto = repeat('y', 3000000) WHERE idchecklist = 200");
    const ordered_json rt = Request("pedido.workflow_runtime", {{"codvnd", codvnd}});
    ASSERT_EQ(rt["status"], "success") << rt.value("message", "");
    EXPECT_EQ(rt["data"]["respostas"]["200"], std::string(4000, 'y') + "\u2026");
}

TEST_F(TPedidoWorkflow, AnAdvanceWaitsForTheRequiredFields) {
    // Takes the template out of free mode and makes field 200 required, the setting in which an
    // empty answer holds the advance back. The script runs before the start, so the instance is
    // under these rules from its first stage.
    Db->ExecScript(
        "UPDATE workflow.modelo SET metadata = '{\"aplicacao\": \"pedido\"}' WHERE id = 10;"
        "UPDATE workflow.checklist SET obrigatorio = TRUE WHERE id = 200"
    );
    const int codvnd = NovoPedido();
    ASSERT_EQ(Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 10}})["status"], "success");
    const ordered_json recusado = Request("pedido.workflow_avancar", {{"codvnd", codvnd}, {"idtransicao", 300}});
    EXPECT_EQ(recusado["status"], "error") << recusado.dump();
    EXPECT_EQ(recusado["message"], "Existem itens obrigatórios não preenchidos nesta etapa.");
    // The refused advance must leave the instance at stage 100. The query needs no filter because
    // this test has one instance.
    EXPECT_EQ(Sql("SELECT idetapa_atual FROM workflow.instancia"), "100");
    Request("pedido.workflow_resposta_salvar", {{"codvnd", codvnd}, {"idchecklist", 200}, {"valor", "ok"}});
    const ordered_json avancou = Request("pedido.workflow_avancar", {{"codvnd", codvnd}, {"idtransicao", 300}});
    EXPECT_EQ(avancou["message"], "Pedido avançado no workflow") << avancou.dump();
    EXPECT_EQ(Sql("SELECT idetapa_atual FROM workflow.instancia"), "101");
}

TEST_F(TPedidoWorkflow, ACancelledInstanceIsNoWorkflowButBlocksANewStart) {
    const int codvnd = NovoPedido();
    const int inst = Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 10}})["data"]["idinstancia"];
    // Cancels the instance directly in the table. The runtime then treats the order as having no
    // workflow, yet a new start still finds the cancelled row, answers with its id and adds none,
    // so the count stays 1.
    Db->ExecScript(fmt::format("UPDATE workflow.instancia SET status = 'cancelado' WHERE id = {}", inst));
    EXPECT_EQ(Request("pedido.workflow_runtime", {{"codvnd", codvnd}})["message"], "Pedido sem workflow");
    const ordered_json r = Request("pedido.workflow_iniciar", {{"codvnd", codvnd}, {"idmodelo", 10}});
    EXPECT_EQ(r["message"], "Workflow já iniciado");
    EXPECT_EQ(r["data"]["idinstancia"], inst);
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.instancia"), "1");
}

TEST_F(TPedidoWorkflow, FailuresAnswerTheBareText) {
    // Two orders are needed: one that never gets a workflow, for the "without workflow" cases, and
    // one standing at stage 100, for the transition that leaves from stage 101.
    const int codvnd = NovoPedido();
    const int started = NovoPedido();
    ASSERT_EQ(Request("pedido.workflow_iniciar", {{"codvnd", started}, {"idmodelo", 10}})["status"], "success");
    // An instance on another group's order, which the session must not see.
    Db->ExecScript(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
        "VALUES ('pedido', 900, 14, 110)"
    );
    // Message is a std::string, not a literal pointer, because one expected text is built at run
    // time from the id of the started instance. The messages are compared whole, so a prefix put
    // before the text would fail the case.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        std::string Status, Message;
    } cases[] = {
        {"runtime without order", "pedido.workflow_runtime", {{"codvnd", 0}}, "error", "codvnd obrigatório"},
        {"runtime of another group's order",
         "pedido.workflow_runtime",
         {{"codvnd", 900}},
         "success",
         "Pedido sem workflow"},
        {"start without template",
         "pedido.workflow_iniciar",
         {{"codvnd", codvnd}},
         "error",
         "codvnd e idmodelo são obrigatórios"},
        {"start on another group's order",
         "pedido.workflow_iniciar",
         {{"codvnd", 900}, {"idmodelo", 10}},
         "error",
         "Pedido não encontrado"},
        {"start with another group's template",
         "pedido.workflow_iniciar",
         {{"codvnd", codvnd}, {"idmodelo", 14}},
         "error",
         "Modelo de workflow não encontrado"},
        {"advance without workflow",
         "pedido.workflow_avancar",
         {{"codvnd", codvnd}, {"idtransicao", 300}},
         "error",
         "Pedido sem workflow ativo"},
        {"advance on another group's order",
         "pedido.workflow_avancar",
         {{"codvnd", 900}, {"idtransicao", 300}},
         "error",
         "Pedido não encontrado"},
        {"advance along a transition of another stage",
         "pedido.workflow_avancar",
         {{"codvnd", started}, {"idtransicao", 301}},
         "error",
         fmt::format(
             "Transição 301 inválida ou não permitida na etapa atual da instância {}",
             Sql(fmt::format("SELECT id FROM workflow.instancia WHERE entidade_id = {}", started))
         )},
        {"answer without workflow",
         "pedido.workflow_resposta_salvar",
         {{"codvnd", codvnd}, {"idchecklist", 200}, {"valor", "x"}},
         "error",
         "Pedido sem workflow"},
        {"answer on another group's order",
         "pedido.workflow_resposta_salvar",
         {{"codvnd", 900}, {"idchecklist", 200}, {"valor", "x"}},
         "error",
         "Pedido não encontrado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
    }
    // The two instances are the started one and the one inserted for order 900, so no refused
    // start left a row. No answer text was stored, and both instances still stand at their own
    // stages, 100 and 110.
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.instancia"), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.resposta WHERE valor_texto IS NOT NULL"), "0");
    EXPECT_EQ(Sql("SELECT string_agg(DISTINCT idetapa_atual::text, ',') FROM workflow.instancia"), "100,110");
}
}  // namespace
