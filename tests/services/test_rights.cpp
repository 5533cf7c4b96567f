/*
 * Sends write commands as user 2, who lacks the configuration right, and as user 1, and checks
 * both the answer and the rows in the database. One fixture seeds a workflow template with stages,
 * a transition, an open approval and an attachment, and a second builds on it with a filled bank
 * account and checklist fields. The refusal checks share one pattern: read the state as a single
 * text, send the command, look for the refusal in the message and read the text again. Where the
 * right's holder must succeed too, the test first sets md_config on user 1 and then repeats the
 * request through Request.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/uConfigurationRight.hpp"
#include "core/uBase64.hpp"
#include "services/OrdemServicoDb.hpp"
#include "support/ArquivosMinimos.hpp"

// Controls written only with the configuration right, approvals answered by the stage's approvers, attachments
// removed by their author: user 2 ("comum") holds no right and no module permission.
namespace {
// The rows form a chain in which each insert needs ids from earlier ones: template, stages A and
// B, the transition between them, the permission on A, the order, its instance, the approval and
// the attachment. A new row has to be inserted after the ones it names.
class TRights : public TOrdemServicoDb {
protected:
    // The base fixture is set up before anything here touches Db, Sessions or Tenant.
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        // Account 40 starts with boletos off and in HOMOLOGACAO, so the case that switches it to
        // production asks for a real change. User 2 gets access to company 1 but no right, so a
        // refusal comes from the missing right and not from a missing company grant.
        Db->ExecScript(R"sql(
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (2, 'comum', 'Usuário Comum', TRUE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 1, TRUE);
INSERT INTO contabilidade.histpad (cod, nome) VALUES (1, 'Compartilhado');
INSERT INTO financeiro.tb002 (id, idemp, nome, boleto_habilitado, cobranca_ambiente) VALUES
  (40, 1, 'BANCO', FALSE, 'HOMOLOGACAO');
INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao, vexaserver_host) VALUES
  (1, TRUE, 'alfa', 'Alfa', 'portal.interno');
)sql");
        // The control lives inside the metadata JSON under controle.modo. Tests that mean to leave
        // it alone send this same rigido value back, because sending livre or leaving the metadata
        // out counts as changing the control.
        Modelo =
            Int("INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES "
                "(1, 'Reparo', '{\"controle\": {\"modo\": \"rigido\"}}') RETURNING id");
        A = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        B = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'B') RETURNING id", Modelo)
        );
        // The transition requires approval, which gives the approval row below something to refer
        // to and the "approval rule cleared" case something to clear.
        Transicao = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, exige_aprovacao) "
            "VALUES ({}, {}, 'Ir', TRUE) RETURNING id",
            A,
            B
        ));
        // The approver is named by perfil, not by user code. User 2's login is 'comum', so this
        // row does not cover him until a test renames him to match it.
        Permissao = Int(fmt::format(
            "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_aprovar) VALUES ({}, 'aprovador', TRUE) "
            "RETURNING id",
            A
        ));
        Os = InserirOS(1, "A");
        // The instance stands at stage A, the stage whose permission row names the approver.
        // Moving it to B would leave the approval without a matching permission.
        Instancia = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os,
            Modelo,
            A
        ));
        // No status is given, so the column's default applies, and the approval has to start out
        // unanswered for the test that answers it twice.
        Aprovacao = Int(fmt::format(
            "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES ({}, {}) RETURNING id",
            Instancia,
            Transicao
        ));
        // The author is user 1. That makes the removal by user 2 a removal of somebody else's
        // attachment, and the one sent through Request a removal by the author.
        Anexo = Int(fmt::format(
            "INSERT INTO workflow.anexo (idinstancia, nome, coduser) VALUES ({}, 'laudo.pdf', 1) RETURNING id",
            Instancia
        ));
        // The session acts as user 2 in company 1, the pair covered by the access row inserted
        // above.
        Comum = Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 2, 1, "", Tenant.Name(), Tenant.Name());
    }
    // Sends a command under the given token. Tests pass Comum to act as user 2 and call Request to
    // act as user 1, so the same body can be tried as both.
    ordered_json Como(const std::string& token, const std::string& command, const ordered_json& data) {
        return Answer(token, command, data);
    }
    // Filled by SetUp from the RETURNING clauses. The case tables inside the tests copy these
    // values when they are built, so they must be built in the test body, after SetUp has run.
    int Modelo = 0, A = 0, B = 0, Transicao = 0, Permissao = 0, Os = 0, Instancia = 0, Aprovacao = 0, Anexo = 0;
    std::string Comum;
};

// Looked for as a part of the message and not compared whole, so a module may put its own prefix
// before it.
constexpr std::string_view kSemDireito = "Sem permissão: requer o direito de configuração";

// Folds the tables that the refused commands could touch into one text, so a single comparison
// covers them all. The ORDER BY inside the aggregates keeps the text the same when rows come back
// in another order. concat_ws leaves out nulls: an approval nobody answered yields only id and
// status, and answering it adds the user as a third value. A table that a new control writes to
// has to be added here, or the before and after comparison will not notice the write.
constexpr std::string_view kSqlEstadoDireitos = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(concat_ws(',', id, nome, metadata, ativo, status, versao_atual), ';' ORDER BY id)
     FROM workflow.modelo),
  (SELECT string_agg(concat_ws(',', id, ordem, nome), ';' ORDER BY id) FROM workflow.etapa),
  (SELECT string_agg(concat_ws(',', id, perfil, pode_aprovar), ';' ORDER BY id) FROM workflow.etapa_permissao),
  (SELECT string_agg(concat_ws(',', id, label, exige_aprovacao, ativo), ';' ORDER BY id) FROM workflow.transicao),
  (SELECT string_agg(concat_ws(',', id, status, coduser_aprov), ';' ORDER BY id) FROM workflow.aprovacao),
  (SELECT count(*) FROM workflow.anexo), (SELECT count(*) FROM workflow.evento),
  (SELECT string_agg(concat_ws(',', id, boleto_habilitado, cobranca_ambiente), ';' ORDER BY id)
     FROM financeiro.tb002),
  (SELECT string_agg(concat_ws(',', idemp, slug, vexaserver_host), ';') FROM integracao.portal_config),
  (SELECT count(*) FROM integracao.portal_acesso), (SELECT count(*) FROM contabilidade.histpad),
  (SELECT string_agg(concat_ws(',', cod, status), ';' ORDER BY cod) FROM public.empresa))
)sql";

// Runs a list of refused writes as user 2, each checked for its message and for an unchanged
// state, and ends with two writes that the same user may make. Those two guard against a rule so
// broad that it would refuse ordinary work as well.
TEST_F(TRights, AnOrdinaryUserChangesNoControl) {
    // Customer 5 needs an existing access row, so the password reset and the block are aimed at
    // something that is there.
    Db->ExecScript(
        "INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo) "
        "VALUES (1, 5, '12345678901', 'x', 'y', TRUE)"
    );
    // Message is the text that must appear in the refusal. It differs from the configuration
    // right's message for approvals, attachments and reserved timeline events, which follow rules
    // of their own.
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    const std::string semDireito(kSemDireito);
    // The bodies name rows that exist wherever the outcome could depend on it. Two cases are less
    // obvious: a template saved without metadata loses its control and is refused like one set to
    // livre, and the deactivation sends the control unchanged so that ativo is the only
    // difference.
    const TCaso casos[] = {
        {"stage saved", "os_modelo_etapa.salvar", {{"idmodelo", Modelo}, {"nome", "C"}}, semDireito},
        {"stage removed", "os_modelo_etapa.excluir", {{"id", B}}, semDireito},
        {"stages reordered", "os_modelo_etapa.reordenar", {{"ids", {B, A}}}, semDireito},
        {"permission saved",
         "os_modelo_etapa.permissao.salvar",
         {{"idetapa", A}, {"perfil", "comum"}, {"pode_aprovar", true}},
         semDireito},
        {"permission removed", "os_modelo_etapa.permissao.excluir", {{"id", Permissao}}, semDireito},
        {"approval rule cleared",
         "os_workflow.transicao.salvar",
         {{"id", Transicao}, {"idetapa_destino", B}, {"exige_aprovacao", false}},
         semDireito},
        {"transition removed", "os_workflow.transicao.excluir", {{"id", Transicao}}, semDireito},
        {"template published", "os_render.publicar", {{"idmodelo", Modelo}}, semDireito},
        {"fields reordered", "os_checklist.reordenar", {{"ids", {1}}}, semDireito},
        {"template control set free",
         "os_modelo.salvar",
         {{"id", Modelo}, {"nome", "Reparo"}, {"metadata", "{\"controle\": {\"modo\": \"livre\"}}"}},
         semDireito},
        {"template control dropped", "os_modelo.salvar", {{"id", Modelo}, {"nome", "Reparo"}}, semDireito},
        {"template deactivated",
         "os_modelo.salvar",
         {{"id", Modelo}, {"nome", "Reparo"}, {"ativo", false}, {"metadata", "{\"controle\": {\"modo\": \"rigido\"}}"}},
         semDireito},
        {"template duplicated with its stages", "os_modelo.duplicar", {{"id", Modelo}, {"nome", "Cópia"}}, semDireito},
        {"approval answered without being an approver",
         "os_workflow.aprovacao.responder",
         {{"id", Aprovacao}, {"status", "aprovado"}},
         "Sem permissão para responder aprovações"},
        {"another user's attachment removed",
         "os_anexo.excluir",
         {{"id", Anexo}},
         "Sem permissão para excluir este anexo"},
        {"an approval event written by a client",
         "os_timeline.inserir",
         {{"idos", Os}, {"tipo", "aprovacao"}, {"titulo", "Aprovação concedida"}},
         "Tipo de evento reservado ao workflow: aprovacao"},
        {"portal settings pointed elsewhere",
         "portal.configuracao_salvar",
         {{"slug", "alfa"}, {"nome_exibicao", "Alfa"}, {"vexaserver_host", "evil.example"}},
         semDireito},
        {"customer password reset", "portal.acesso_salvar", {{"codcli", 5}}, semDireito},
        {"customer access blocked", "portal.acesso_bloquear", {{"codcli", 5}}, semDireito},
        {"boleto account switched to production",
         "cntfin.alterar",
         {{"id", 40}, {"nome", "BANCO"}, {"boleto_habilitado", true}, {"cobranca_ambiente", "PRODUCAO"}},
         semDireito},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        // Read anew for each case, so a write that slips through fails its own case and does not
        // make the later ones fail too.
        const std::string antes = Sql(std::string(kSqlEstadoDireitos));
        const ordered_json answer = Como(Comum, caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        // An error answer alone is not enough: a handler could write first and refuse afterwards.
        // The equal text shows that nothing of the write stayed.
        EXPECT_EQ(Sql(std::string(kSqlEstadoDireitos)), antes);
    }
    // What stays open: a template's name without touching its control, a comment on the timeline.
    const ordered_json nome = Como(
        Comum,
        "os_modelo.salvar",
        {{"id", Modelo}, {"nome", "Reparo 2"}, {"metadata", "{\"controle\": {\"modo\": \"rigido\"}, \"x\": 1}"}}
    );
    // The metadata sent has gained the key x while controle.modo is still rigido. The save passes,
    // so the control itself is what is compared and not the whole metadata text.
    EXPECT_EQ(nome["message"], "Modelo atualizado com sucesso") << nome.dump();
    // This body carries no tipo, unlike the refused one, which asked for aprovacao, a type
    // reserved to the workflow.
    const ordered_json comentario = Como(Comum, "os_timeline.inserir", {{"idos", Os}, {"titulo", "Cliente ligou"}});
    EXPECT_EQ(comentario["message"], "Evento registrado") << comentario.dump();
}

// A deactivated (deleted) template is activated again only with the right, and meanwhile starts no workflow: the
// same starts go through once it is active.
TEST_F(TRights, AnInactiveTemplateIsNeitherReactivatedNorStarted) {
    // Set directly in the table, because the command that would do it is itself under test.
    Sql(fmt::format("UPDATE workflow.modelo SET ativo = FALSE WHERE id = {}", Modelo));
    Sql("INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (400, 1, 'A')");
    // The fixture's order already has an instance, so the start is tried on a fresh order without
    // one.
    const int os = InserirOS(1, "A");
    // Taken after the deactivation, so the inactive flag is part of the text and a reactivation
    // would alter it.
    const std::string antes = Sql(std::string(kSqlEstadoDireitos));
    // Name and control are sent as they stand in the table. The change of ativo from false to true
    // is the only one left that can cause the refusal.
    const ordered_json reativado = Como(
        Comum,
        "os_modelo.salvar",
        {{"id", Modelo}, {"nome", "Reparo"}, {"ativo", true}, {"metadata", "{\"controle\": {\"modo\": \"rigido\"}}"}}
    );
    EXPECT_NE(reativado.value("message", std::string()).find(kSemDireito), std::string::npos) << reativado.dump();
    EXPECT_EQ(Sql(std::string(kSqlEstadoDireitos)), antes);

    struct TCaso {
        std::string Command;
        ordered_json Data;
        std::string Recusa;
    };
    const TCaso casos[] = {
        {"os_workflow.iniciar", {{"idos", os}, {"idmodelo", Modelo}}, "Modelo não possui etapas configuradas"},
        {"os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", Modelo}}, "Modelo não encontrado"},
        {"pedido.workflow_iniciar", {{"codvnd", 400}, {"idmodelo", Modelo}}, "Modelo de workflow não encontrado"},
    };
    // Both counts are needed because os.novo creates an order as well as an instance. An order
    // left behind by a refused start would raise the second count even with the first unchanged.
    constexpr std::string_view kSqlInicios =
        "SELECT concat_ws(' | ', (SELECT count(*) FROM workflow.instancia), (SELECT count(*) FROM servico.os))";
    // The inactive round comes first and must leave nothing behind, since the active round sends
    // the very same starts again. The other way round, the order and the sale would already have
    // their workflows when the refusals are tried.
    for (const bool ativo : {false, true}) {
        // fmt writes a bool as true or false, which PostgreSQL reads as a boolean literal.
        Sql(fmt::format("UPDATE workflow.modelo SET ativo = {} WHERE id = {}", ativo, Modelo));
        for (const TCaso& caso : casos) {
            SCOPED_TRACE(caso.Command + (ativo ? " active" : " inactive"));
            const std::string inicios = Sql(std::string(kSqlInicios));
            const ordered_json answer = Request(caso.Command, caso.Data);
            // Success here shows that the bodies are valid, so the refusals of the first round are
            // due to the inactive template alone.
            if (ativo) {
                EXPECT_EQ(answer["status"], "success") << answer.dump();
                continue;
            }
            EXPECT_EQ(answer["status"], "error") << answer.dump();
            EXPECT_NE(answer.value("message", std::string()).find(caso.Recusa), std::string::npos) << answer.dump();
            EXPECT_EQ(Sql(std::string(kSqlInicios)), inicios);
        }
    }
}

// Makes user 2 the approver of stage A, lets him approve, and then has him answer again with the
// opposite decision.
TEST_F(TRights, AnApprovalIsAnsweredByTheStagesApproverOnce) {
    // The permission says 'aprovador' and the login becomes 'Aprovador', so the match must ignore
    // case. The session was opened before the rename, and the new login has to count for it all
    // the same.
    Db->ExecScript("UPDATE usuario.\"user\" SET login = 'Aprovador' WHERE cod = 2");
    const ordered_json primeira =
        Como(Comum, "os_workflow.aprovacao.responder", {{"id", Aprovacao}, {"status", "aprovado"}});
    EXPECT_EQ(primeira["message"], "Aprovado com sucesso") << primeira.dump();
    // The second answer is the opposite of the first, so an overwrite would show as reprovado in
    // the row checked below.
    const ordered_json segunda =
        Como(Comum, "os_workflow.aprovacao.responder", {{"id", Aprovacao}, {"status", "reprovado"}});
    EXPECT_EQ(segunda["status"], "error");
    EXPECT_EQ(segunda["message"], "Aprovação já respondida");
    // The row keeps the first decision together with the code of the user who gave it, here user
    // 2.
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws(',', status, coduser_aprov) FROM workflow.aprovacao WHERE id = {}", Aprovacao)
        ),
        "aprovado,2"
    );
}

// User 1 acts without being given md_config in this test, as the author of the attachment.
TEST_F(TRights, AnAttachmentIsRemovedByItsAuthorAndTheTimelineSaysSo) {
    const ordered_json answer = Request("os_anexo.excluir", {{"id", Anexo}});
    EXPECT_EQ(answer["message"], "Anexo excluído") << answer.dump();
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM workflow.anexo WHERE id = {}", Anexo)), "0");
    // The fixture writes no event for the instance, so the event read here comes from the removal.
    // It must carry the file's name and the user who removed it, because the attachment row can no
    // longer tell.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws(',', tipo, titulo, coduser) FROM workflow.evento WHERE idinstancia = {}", Instancia
        )),
        "anexo,laudo.pdf excluído,1"
    );
}

// A company's state and the DANFE logo (the portal's branding too) are controls: the right's holder changes them, an
// ordinary user changes neither.
TEST_F(TRights, CompanyStateAndLogoNeedTheRight) {
    // md_config is the flag that gives user 1 the configuration right. Without it the second half
    // of each case, the change that must succeed, would be refused too.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const std::string logo = EncodeBase64(arquivos::Png("logo"));
    // A first logo is stored so that the later cases have one to replace and one to remove. ASSERT
    // stops the test here, since those comparisons mean little without it.
    ASSERT_EQ(Request("impressora.logo_salvar", {{"logo_base64", logo}})["status"], "success");
    // The logo goes in as an md5 digest to keep failure output short. COALESCE gives a row without
    // a logo a digest as well, where string_agg would otherwise skip the null.
    const std::string kSqlEmpresaELogo =
        "SELECT concat_ws(' | ', (SELECT string_agg(concat_ws(',', cod, status), ';' ORDER BY cod) FROM "
        "public.empresa), (SELECT string_agg(md5(COALESCE(danfe_logo, '')), ';') FROM public.cfg_impressora))";
    // The order matters, because each case must change what the one before it left. Company 2 is
    // deactivated before it is activated, and the logo is replaced by a different image before it
    // is removed. Swapping the first two would activate a company that is already active, and the
    // check for a changed state would fail.
    const std::pair<std::string, ordered_json> casos[] = {
        {"empresa.desativar", {{"cod", 2}}},
        {"empresa.ativar", {{"cod", 2}}},
        {"impressora.logo_salvar", {{"logo_base64", EncodeBase64(arquivos::Png("outro"))}}},
        {"impressora.logo_remover", ordered_json::object()},
    };
    for (const auto& [command, data] : casos) {
        SCOPED_TRACE(command);
        const std::string antes = Sql(kSqlEmpresaELogo);
        const ordered_json answer = Como(Comum, command, data);
        EXPECT_NE(answer.value("message", std::string()).find(kSemDireito), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(kSqlEmpresaELogo), antes);
        // The same body sent by the right's holder has to work and to change the state, which
        // shows that the refusal was about the user and not about the data.
        EXPECT_EQ(Request(command, data)["status"], "success");
        EXPECT_NE(Sql(kSqlEmpresaELogo), antes);
    }
}

// Every control asked always is refused to an ordinary user before its handler runs, whatever the request holds.
TEST_F(TRights, EveryControlAskedAlwaysIsRefusedBeforeItsHandler) {
    for (const TControle& c : Controles()) {
        // Controls with another condition depend on what the write changes, so one fixed body
        // cannot tell whether they should be refused. The tests on TConditionalRights cover such
        // cases. An entry added to the table with qcSempre is picked up by this loop by itself.
        if (c.Quando != TQuandoControle::qcSempre) continue;
        SCOPED_TRACE(c.Acao);
        const std::string antes = Sql(std::string(kSqlEstadoDireitos));
        // The same small body goes to all of these commands, though it does not fit most of them.
        // That works because the refusal has to come before the handler looks at the data; a
        // message about a missing field would fail the check below.
        const ordered_json answer = Como(Comum, std::string(c.Acao), {{"id", Modelo}, {"cod", 1}});
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(kSemDireito), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstadoDireitos)), antes);
    }
}

// The controls whose right depends on what the write changes: each column of an account that reaches the bank
// text or the remittance numbering, and each workflow gate. What changes none of them stays open.
class TConditionalRights : public TRights {
protected:
    // Runs after the base fixture, since it fills account 40 and hangs the checklist fields on
    // stage A.
    void SetUp() override {
        TRights::SetUp();
        // Each account setting tried later gets a known value here, so that changing it is a real
        // difference, such as a fine of 2 turned into 20. Component 70 holds a required field and
        // 71 an optional one, so that applying them falls on different sides of the rule.
        Db->ExecScript(R"sql(
UPDATE financeiro.tb002
   SET banco_codigo = '001', cobag = '1234', cobagdig = '5', cobcnt = '9876', cobcntdig = '0', cobespdoc = 'DM',
       cobaceite = 'N', cobpercjuros = '1', cobmulta = '2', cobdiasprotsto = '5', cobinst = 'Não receber após',
       coblayoutremss = '240', ultnumremessa = 7
 WHERE id = 40;
INSERT INTO workflow.componente (id, codemp, categoria, nome, ativo) VALUES (70, 1, 'Veículo', 'Vistoria', TRUE);
INSERT INTO workflow.componente_campo (idcomp, ordem, nome, obrigatorio) VALUES (70, 1, 'Placa', TRUE);
INSERT INTO workflow.componente (id, codemp, categoria, nome, ativo) VALUES (71, 1, 'Veículo', 'Fotos', TRUE);
INSERT INTO workflow.componente_campo (idcomp, ordem, nome, obrigatorio) VALUES (71, 1, 'Frente', FALSE);
)sql");
        // The two fields differ in obrigatorio and each gets one answer option. The same kind of
        // edit can then be refused on the first and accepted on the second.
        Obrigatorio = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, obrigatorio, ativo) VALUES ({}, 1, 'Laudo', TRUE, "
            "TRUE) RETURNING id",
            A
        ));
        Opcional = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, obrigatorio, ativo) VALUES ({}, 2, 'Obs', FALSE, "
            "TRUE) RETURNING id",
            A
        ));
        OpcaoObrigatorio = Int(fmt::format(
            "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label) VALUES ({}, 1, 'bom', 'Bom') "
            "RETURNING id",
            Obrigatorio
        ));
        OpcaoOpcional = Int(fmt::format(
            "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label) VALUES ({}, 1, 'sim', 'Sim') "
            "RETURNING id",
            Opcional
        ));
        // Read through the command, as a client would, and only after the UPDATE above. Read
        // earlier, the account would lack the seeded settings, and each body built from it would
        // change many columns at once instead of one.
        Conta = Request("cntfin.obter", {{"id", 40}})["data"]["cntfin"];
    }
    // The account as the client read it, with one key changed.
    ordered_json ContaCom(const std::string& key, const ordered_json& value) const {
        // Works on a copy, so Conta stays as read and the cases do not build on each other's
        // changes.
        ordered_json c = Conta;
        c[key] = value;
        return c;
    }
    int Obrigatorio = 0, Opcional = 0, OpcaoObrigatorio = 0, OpcaoOpcional = 0;
    ordered_json Conta;
};

// row_to_json takes the whole of account 40, so a column added to the table is watched without an
// edit here. The separate count catches an account created by cntfin.novo, which the row with id
// 40 would not show.
constexpr std::string_view kSqlControles = R"sql(
SELECT concat_ws(' | ',
  (SELECT row_to_json(c)::text FROM financeiro.tb002 c WHERE id = 40),
  (SELECT count(*) FROM financeiro.tb002),
  (SELECT string_agg(concat_ws(',', id, idetapa, nome, obrigatorio, ativo, tipo, config), ';' ORDER BY id)
     FROM workflow.checklist),
  (SELECT string_agg(concat_ws(',', id, iditem, valor, label), ';' ORDER BY id) FROM workflow.checklist_opcao))
)sql";

// Pairs a list of refused changes with a list of accepted ones on the same account and fields.
// What separates the lists is the value that changes, since several commands appear in both.
TEST_F(TConditionalRights, AnOrdinaryUserChangesNoBoletoSettingNorGate) {
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
    };
    // The account cases send everything back as read except one key, for example ultnumremessa
    // going from 7 to 0. On the checklist a gate is guarded in both directions: making an optional
    // field required is refused just like making a required one optional.
    const TCaso casos[] = {
        {"bank number", "cntfin.alterar", ContaCom("banco_codigo", "237")},
        {"agency check digit", "cntfin.alterar", ContaCom("cobagdig", "9")},
        {"account check digit", "cntfin.alterar", ContaCom("cobcntdig", "9")},
        {"fine", "cntfin.alterar", ContaCom("cobmulta", "20")},
        {"interest", "cntfin.alterar", ContaCom("cobpercjuros", "9,5")},
        {"protest days", "cntfin.alterar", ContaCom("cobdiasprotsto", "1")},
        {"instruction", "cntfin.alterar", ContaCom("cobinst", "Protestar")},
        {"remittance counter", "cntfin.alterar", ContaCom("ultnumremessa", 0)},
        {"a key left out takes its default",
         "cntfin.alterar",
         [&] {
             // A save replaces settings that are left out with their defaults. Dropping cobinst
             // would therefore lose the seeded instruction text, and the omission counts as a
             // change.
             ordered_json c = Conta;
             c.erase("cobinst");
             return c;
         }()},
        {"new account with boleto settings",
         "cntfin.novo",
         {{"nome", "Banco Novo"}, {"banco_codigo", "341"}, {"cobconvenio", "123"}}},
        {"required field made optional",
         "os_checklist.salvar",
         {{"id", Obrigatorio}, {"idetapa", A}, {"nome", "Laudo"}, {"obrigatorio", false}}},
        {"required field switched off",
         "os_checklist.salvar",
         {{"id", Obrigatorio}, {"idetapa", A}, {"nome", "Laudo"}, {"obrigatorio", true}, {"ativo", false}}},
        {"optional field made required",
         "os_checklist.salvar",
         {{"id", Opcional}, {"idetapa", A}, {"nome", "Obs"}, {"obrigatorio", true}}},
        {"new required field", "os_checklist.salvar", {{"idetapa", B}, {"nome", "Assinatura"}, {"obrigatorio", true}}},
        {"required field's type changed",
         "os_checklist.salvar",
         {{"id", Obrigatorio}, {"idetapa", A}, {"nome", "Laudo"}, {"tipo", "titulo"}, {"obrigatorio", true}}},
        {"required field's configuration changed",
         "os_checklist.salvar",
         {{"id", Obrigatorio}, {"idetapa", A}, {"nome", "Laudo"}, {"obrigatorio", true}, {"config", {{"min", 0}}}}},
        {"required field removed", "os_checklist.excluir", {{"id", Obrigatorio}}},
        {"component with a required field applied", "os_componente.aplicar", {{"idcomp", 70}, {"idetapa", B}}},
        {"new answer of a required field",
         "os_checklist_opcao.salvar",
         {{"iditem", Obrigatorio}, {"valor", "nao_se_aplica"}, {"label", "Não se aplica"}}},
        {"answer of a required field relabelled",
         "os_checklist_opcao.salvar",
         {{"id", OpcaoObrigatorio}, {"iditem", Obrigatorio}, {"valor", "bom"}, {"label", "Bom (sem laudo)"}}},
        {"answer of a required field removed", "os_checklist_opcao.excluir", {{"id", OpcaoObrigatorio}}},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        const std::string antes = Sql(std::string(kSqlControles));
        const ordered_json answer = Como(Comum, caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(kSemDireito), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlControles)), antes);
    }

    // These run one after another as user 2 with no reset between them. The first sends all the
    // boleto settings along with a new name, which shows that it is the comparison with the stored
    // values that decides and not the mere presence of the keys.
    const TCaso abertos[] = {
        {"account renamed, settings sent back as read", "cntfin.alterar", ContaCom("nome", "BANCO PRINCIPAL")},
        {"plain cash box", "cntfin.novo", {{"nome", "Caixa da loja"}, {"cobespdoc", ""}, {"cobranca_ambiente", ""}}},
        {"required field renamed",
         "os_checklist.salvar",
         {{"id", Obrigatorio}, {"idetapa", A}, {"nome", "Laudo técnico"}, {"obrigatorio", true}}},
        {"new optional field", "os_checklist.salvar", {{"idetapa", B}, {"nome", "Comentário"}}},
        {"optional field's type and configuration changed",
         "os_checklist.salvar",
         {{"id", Opcional}, {"idetapa", A}, {"nome", "Obs"}, {"tipo", "texto"}, {"config", {{"max", 9}}}}},
        {"optional field removed", "os_checklist.excluir", {{"id", Opcional}}},
        {"component without required fields applied", "os_componente.aplicar", {{"idcomp", 71}, {"idetapa", B}}},
        {"new answer of an optional field", "os_checklist_opcao.salvar", {{"iditem", Opcional}, {"label", "Talvez"}}},
        {"answer of an optional field removed", "os_checklist_opcao.excluir", {{"id", OpcaoOpcional}}},
    };
    for (const TCaso& caso : abertos) {
        SCOPED_TRACE(caso.Name);
        const ordered_json answer = Como(Comum, caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "success") << answer.dump();
    }
    // Only the name has changed. The bank number 001, the fine 2 and the counter 7 are the seeded
    // values, so the accepted save wrote the settings back intact.
    EXPECT_EQ(
        Sql("SELECT concat_ws(',', nome, banco_codigo, cobmulta, ultnumremessa) FROM financeiro.tb002 WHERE id = 40"),
        "BANCO PRINCIPAL,001,2,7"
    );
    // The rename passed while the field stayed required and active; concat_ws prints a true
    // boolean as t.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws(',', nome, obrigatorio, ativo) FROM workflow.checklist WHERE id = {}", Obrigatorio
        )),
        "Laudo técnico,t,t"
    );
}

// An account that boletos or remittances name is in use; boleto percentages are 0 to 100.
TEST_F(TConditionalRights, AnAccountWithBoletosStaysAndPercentagesAreBounded) {
    // User 1 gets the right first, so the refusals below come from the account being in use or
    // from the value. Account 40 is tied to a boleto only and account 41 to a remittance only,
    // which tests the two kinds of use apart from each other.
    Db->ExecScript(
        "UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1;"
        "INSERT INTO financeiro.tb001 (id, idemp, tiplnc, tipfav, status, vlr, vlrsld, dtavnc) "
        "VALUES (900, 1, 'C', 'C', 'A', 10, 10, CURRENT_DATE);"
        "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, data_vencimento, valor) "
        "VALUES (1, 900, 40, CURRENT_DATE, 10);"
        "INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (41, 1, 'REMESSAS');"
        "INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero) VALUES (1, 41, 1);"
    );
    for (const int id : {40, 41}) {
        SCOPED_TRACE(id);
        const ordered_json r = Request("cntfin.excluir", {{"id", id}});
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], "A conta possui boletos e não pode ser excluída. Marque-a como inativa.");
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM financeiro.tb002 WHERE id IN (40, 41)"), "2");
    // 100,01 lies just above the limit and uses a decimal comma, and the exponents are numbers far
    // beyond it. The value nan is here because comparisons with it are false, so a check written
    // as below 0 or above 100 would let it through.
    for (const std::string valor : {"1e20", "1e308", "100,01", "-1", "nan"}) {
        SCOPED_TRACE(valor);
        const ordered_json r = Request("cntfin.alterar", ContaCom("cobmulta", valor));
        EXPECT_EQ(r["status"], "error") << r.dump();
        // The message names the key, so the refusal is known to come from cobmulta and not from
        // another setting in the same body.
        EXPECT_EQ(r["message"], "Erro ao alterar caixa: Valor inválido em \"cobmulta\"");
    }
    // 100 itself is allowed, as the upper bound is inclusive. The row then holds 2,100: the fine
    // is still the seeded 2 after five refused values, and the interest has moved from 1 to 100.
    EXPECT_EQ(Request("cntfin.alterar", ContaCom("cobpercjuros", "100"))["status"], "success");
    EXPECT_EQ(Sql("SELECT concat_ws(',', cobmulta, cobpercjuros) FROM financeiro.tb002 WHERE id = 40"), "2,100");
}

// The portal's front ends are sent to one host name and a port; the DANFE logo is stored as one line.
TEST_F(TConditionalRights, PortalHostIsOneHostAndTheLogoOneLine) {
    // With the right granted, the refusals that follow can only be about the values.
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    struct TCaso {
        std::string Name;
        ordered_json Data;
        std::string Message;
    };
    // A line break or a comma would let one setting carry more than one host or line. The port has
    // a key of its own, so a host that already includes one is refused even though the number
    // itself is in range.
    const TCaso casos[] = {
        {"line break", {{"vexaserver_host", "portal.alfa\r\nX-Injetado: 1"}}, "Valor inválido em \"vexaserver_host\""},
        {"two hosts", {{"vexaserver_host", "portal.alfa,evil.example"}}, "Valor inválido em \"vexaserver_host\""},
        {"blank inside", {{"vexaserver_host", "portal alfa"}}, "Valor inválido em \"vexaserver_host\""},
        {"host with a port", {{"vexaserver_host", "portal.alfa:9090"}}, "Valor inválido em \"vexaserver_host\""},
        {"user part", {{"vexaserver_host", "x@evil.example"}}, "Valor inválido em \"vexaserver_host\""},
        {"negative port", {{"vexaserver_porta", -1}}, "Valor fora do intervalo em \"vexaserver_porta\""},
        {"port above 65535", {{"vexaserver_porta", 70000}}, "Valor fora do intervalo em \"vexaserver_porta\""},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        ordered_json data{{"slug", "alfa"}, {"nome_exibicao", "Alfa"}};
        // The case's keys are merged over a valid slug and name, which leaves the host or the port
        // as the only thing to refuse.
        data.update(caso.Data);
        const ordered_json r = Request("portal.configuracao_salvar", data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], "Erro no VexaPortal: " + caso.Message);
        // The fixture sets no port, so the 9090 expected here is the column's default. Checking it
        // after each case shows that neither half of the address was stored.
        EXPECT_EQ(
            Sql("SELECT concat_ws(':', vexaserver_host, vexaserver_porta) FROM integracao.portal_config"),
            "portal.interno:9090"
        );
    }
    // Blanks around the host are trimmed before it is stored, whereas the blank inside a name was
    // refused above.
    const ordered_json ok = Request(
        "portal.configuracao_salvar",
        {{"slug", "alfa"},
         {"nome_exibicao", "Alfa"},
         {"vexaserver_host", " erp.alfa.com.br "},
         {"vexaserver_porta", 443}}
    );
    EXPECT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(
        Sql("SELECT concat_ws(':', vexaserver_host, vexaserver_porta) FROM integracao.portal_config"),
        "erp.alfa.com.br:443"
    );

    const std::string png = EncodeBase64(arquivos::Png("logo"));
    // The encoded image is broken after 12 characters and ends with a newline, as encoders that
    // wrap lines do. The stored text must equal the unbroken one, so the breaks are removed and
    // not refused.
    const ordered_json logo =
        Request("impressora.logo_salvar", {{"logo_base64", png.substr(0, 12) + "\r\n" + png.substr(12) + "\n"}});
    EXPECT_EQ(logo["status"], "success") << logo.dump();
    EXPECT_EQ(Sql("SELECT danfe_logo FROM public.cfg_impressora WHERE idemp = 1"), png);
}

// The registers one row of which serves every company of every group: an ordinary user of any company writes none
// of them; the right holder creates, changes and deletes in each.
TEST_F(TRights, TenantWideRegistersAreWrittenOnlyWithTheRight) {
    // Novo, Alterar and Excluir are the bodies of the three writes. Alterar and Excluir must point
    // at the row that Row inserts, while Novo must not collide with it.
    struct TCaso {
        std::string Module;
        std::string Table;
        std::string Row;  // the row changed and deleted, key 900
        ordered_json Novo, Alterar, Excluir;
    };
    // The key's name varies with the register: cstipi is found by cod and has its code in id, and
    // cstpiscofins uses the text '97' in place of the number 900. Each Alterar must differ from
    // Row in at least one value, as uf does with its rate going from 18 to 0, or the check for a
    // changed state fails. The muncp row also needs its state, so that case inserts ZM first.
    const TCaso casos[] = {
        {"uf",
         "geral.uf",
         "INSERT INTO geral.uf (id, cod, nome, aliqicms) VALUES (900, 'ZA', 'Estado', 18)",
         {{"cod", "ZB"}, {"nome", "Plantado"}, {"aliqicms", 1}},
         {{"id", 900}, {"cod", "ZA"}, {"nome", "Estado"}, {"aliqicms", 0}},
         {{"id", 900}}},
        {"muncp",
         "geral.muncp",
         "INSERT INTO geral.uf (cod, nome) VALUES ('ZM', 'Estado'); "
         "INSERT INTO geral.muncp (id, cod, codest, nome) VALUES (900, 3550308, 'ZM', 'Cidade')",
         {{"cod", 1}, {"codest", "ZM"}, {"nome", "Plantada"}},
         {{"id", 900}, {"cod", 3550308}, {"codest", "ZM"}, {"nome", "Trocada"}},
         {{"id", 900}}},
        {"und",
         "estoque.und",
         "INSERT INTO estoque.und (cod, nome) VALUES (900, 'KGX')",
         {{"nome", "ZZ"}},
         {{"cod", 900}, {"nome", "KGY"}},
         {{"cod", 900}}},
        {"tpmv",
         "estoque.tpmv",
         "INSERT INTO estoque.tpmv (id, nome) VALUES (900, 'Tipo')",
         {{"nome", "Plantado"}},
         {{"id", 900}, {"nome", "Trocado"}},
         {{"id", 900}}},
        {"fabrcnt",
         "estoque.fbrcant",
         "INSERT INTO estoque.fbrcant (cod, nome) VALUES (900, 'Fabricante')",
         {{"nome", "Plantado"}},
         {{"cod", 900}, {"nome", "Trocado"}},
         {{"cod", 900}}},
        {"sitprd",
         "industria.tb004",
         "INSERT INTO industria.tb004 (id, sigla, nome) VALUES (900, 'SI', 'Situação')",
         {{"sigla", "PL"}, {"nome", "Plantada"}},
         {{"id", 900}, {"sigla", "SI"}, {"nome", "Trocada"}},
         {{"id", 900}}},
        {"cfop",
         "tributacao.cfop",
         "INSERT INTO tributacao.cfop (id, codemp, codop, nome) VALUES (900, 1, 5102, 'Venda')",
         {{"codop", 5949}, {"nome", "Plantado"}},
         {{"id", 900}, {"codop", 5102}, {"nome", "Trocado"}},
         {{"id", 900}}},
        {"origemprd",
         "tributacao.cst",
         "INSERT INTO tributacao.cst (id, codigo, nome) VALUES (900, '9', 'Origem')",
         {{"codigo", "8"}, {"nome", "Plantada"}},
         {{"id", 900}, {"codigo", "9"}, {"nome", "Trocada"}},
         {{"id", 900}}},
        {"cstipi",
         "tributacao.cstipi",
         "INSERT INTO tributacao.cstipi (cod, id, nome) VALUES (900, '99', 'IPI')",
         {{"id", "98"}, {"nome", "Plantado"}},
         {{"cod", 900}, {"id", "99"}, {"nome", "Trocado"}},
         {{"cod", 900}}},
        {"csticms",
         "tributacao.tribicms",
         "INSERT INTO tributacao.tribicms (id, codtrib, nome) VALUES (900, '90', 'ICMS')",
         {{"codtrib", "91"}, {"nome", "Plantado"}},
         {{"id", 900}, {"codtrib", "90"}, {"nome", "Trocado"}},
         {{"id", 900}}},
        {"cstpiscofins",
         "tributacao.cstcofins",
         "INSERT INTO tributacao.cstcofins (id, nome) VALUES ('97', 'PIS/COFINS')",
         {{"id", "96"}, {"nome", "Plantado"}},
         {{"id", "97"}, {"nome", "Trocado"}},
         {{"id", "97"}}},
        {"setor",
         "geral.setor",
         "INSERT INTO geral.setor (id, nome) VALUES (900, 'Setor do grupo 2')",
         {{"nome", "Plantado"}},
         {{"id", 900}, {"nome", "Trocado"}},
         {{"id", 900}}},
        {"histpad",
         "contabilidade.histpad",
         "INSERT INTO contabilidade.histpad (cod, nome) VALUES (900, 'Histórico do grupo 2')",
         {{"nome", "Plantado"}},
         {{"cod", 900}, {"nome", "Trocado"}},
         {{"cod", 900}}},
    };
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Module);
        Db->ExecScript(caso.Row);
        // Digests whole rows in a fixed order, so the same query serves tables with different
        // columns. On an empty table string_agg gives null, and COALESCE keeps the digest a value
        // that can be compared.
        const std::string estado =
            fmt::format("SELECT md5(COALESCE(string_agg(t::text, ';' ORDER BY t::text), '')) FROM {} t", caso.Table);
        // Deletion comes last because the change before it needs the same row.
        const std::pair<std::string, ordered_json> escritas[] = {
            {"novo", caso.Novo}, {"alterar", caso.Alterar}, {"excluir", caso.Excluir}};
        for (const auto& [acao, data] : escritas) {
            const std::string antes = Sql(estado);
            // The ordinary user tries first. Once the right's holder has deleted the row, a
            // refusal and an unchanged table would no longer show much.
            const ordered_json recusada = Como(Comum, caso.Module + "." + acao, data);
            EXPECT_NE(recusada.value("message", std::string()).find(kSemDireito), std::string::npos)
                << acao << " " << recusada.dump();
            EXPECT_EQ(Sql(estado), antes) << acao;
            const ordered_json feita = Request(caso.Module + "." + acao, data);
            EXPECT_EQ(feita["status"], "success") << acao << " " << feita.dump();
            EXPECT_NE(Sql(estado), antes) << acao;
        }
    }
}

// A category or manufacturer with no company is the tenant's: only the right holder deletes it; a company's own row
// is deleted by its ordinary user.
TEST_F(TRights, SharedCategoriesAndManufacturersAreDeletedOnlyWithTheRight) {
    // In both tables row 900 has no company and is shared, while row 901 belongs to company 1, the
    // company of both users' sessions.
    Db->ExecScript(R"sql(
INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (900, NULL, 'Compartilhada'), (901, 1, 'Da empresa');
INSERT INTO estoque.fbrcant (cod, codemp, nome) VALUES (900, NULL, 'Compartilhado'), (901, 1, 'Da empresa');
)sql");
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const std::pair<std::string, std::string> casos[] = {
        {"produto.excluircategoria", "estoque.ctaprd"}, {"produto.excluirfabricante", "estoque.fbrcant"}};
    for (const auto& [command, table] : casos) {
        SCOPED_TRACE(command);
        // The limit on cod keeps the list to the rows this test inserted, whatever else the table
        // holds.
        const std::string linhas =
            fmt::format("SELECT COALESCE(string_agg(cod::text, ',' ORDER BY cod), '') FROM {} WHERE cod >= 900", table);
        const ordered_json recusada = Como(Comum, command, {{"cod", 900}});
        EXPECT_NE(recusada.value("message", std::string()).find(kSemDireito), std::string::npos) << recusada.dump();
        EXPECT_EQ(Como(Comum, command, {{"cod", 901}})["status"], "success");
        // One check covers both attempts of user 2: 900 is still there after the refusal, and 901
        // is gone after the accepted deletion.
        EXPECT_EQ(Sql(linhas), "900");
        EXPECT_EQ(Request(command, {{"cod", 900}})["status"], "success");
        EXPECT_EQ(Sql(linhas), "");
    }
}

}  // namespace
