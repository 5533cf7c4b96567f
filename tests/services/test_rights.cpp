#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "services/OrdemServicoDb.hpp"

// Controls written only with the configuration right, approvals answered by the stage's approvers, attachments
// removed by their author: user 2 ("comum") holds no right and no module permission.
namespace {
class TRights : public TOrdemServicoDb {
protected:
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        Db->ExecScript(R"sql(
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (2, 'comum', 'Usuário Comum', TRUE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 1, TRUE);
INSERT INTO financeiro.tb002 (id, idemp, nome, boleto_habilitado, cobranca_ambiente) VALUES
  (40, 1, 'BANCO', FALSE, 'HOMOLOGACAO');
INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao, vexaserver_host) VALUES
  (1, TRUE, 'alfa', 'Alfa', 'portal.interno');
)sql");
        Modelo =
            Int("INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES "
                "(1, 'Reparo', '{\"controle\": {\"modo\": \"rigido\"}}') RETURNING id");
        A = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        B = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'B') RETURNING id", Modelo)
        );
        Transicao = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, exige_aprovacao) "
            "VALUES ({}, {}, 'Ir', TRUE) RETURNING id",
            A,
            B
        ));
        Permissao = Int(fmt::format(
            "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_aprovar) VALUES ({}, 'aprovador', TRUE) "
            "RETURNING id",
            A
        ));
        Os = InserirOS(1, "A");
        Instancia = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os,
            Modelo,
            A
        ));
        Aprovacao = Int(fmt::format(
            "INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES ({}, {}) RETURNING id",
            Instancia,
            Transicao
        ));
        Anexo = Int(fmt::format(
            "INSERT INTO workflow.anexo (idinstancia, nome, coduser) VALUES ({}, 'laudo.pdf', 1) RETURNING id",
            Instancia
        ));
        Comum = Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 2, 1, "", Tenant.Name(), Tenant.Name());
    }
    ordered_json Como(const std::string& token, const std::string& command, const ordered_json& data) {
        return Answer(token, command, data);
    }
    int Modelo = 0, A = 0, B = 0, Transicao = 0, Permissao = 0, Os = 0, Instancia = 0, Aprovacao = 0, Anexo = 0;
    std::string Comum;
};

constexpr std::string_view kSemDireito = "Sem permissão: requer o direito de configuração";

constexpr std::string_view kSqlEstado = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(concat_ws(',', id, nome, metadata), ';' ORDER BY id) FROM workflow.modelo),
  (SELECT string_agg(concat_ws(',', id, ordem, nome), ';' ORDER BY id) FROM workflow.etapa),
  (SELECT string_agg(concat_ws(',', id, perfil, pode_aprovar), ';' ORDER BY id) FROM workflow.etapa_permissao),
  (SELECT string_agg(concat_ws(',', id, label, exige_aprovacao, ativo), ';' ORDER BY id) FROM workflow.transicao),
  (SELECT string_agg(concat_ws(',', id, status, coduser_aprov), ';' ORDER BY id) FROM workflow.aprovacao),
  (SELECT count(*) FROM workflow.anexo), (SELECT count(*) FROM workflow.evento),
  (SELECT string_agg(concat_ws(',', id, boleto_habilitado, cobranca_ambiente), ';' ORDER BY id)
     FROM financeiro.tb002),
  (SELECT string_agg(concat_ws(',', idemp, slug, vexaserver_host), ';') FROM integracao.portal_config),
  (SELECT count(*) FROM integracao.portal_acesso))
)sql";

TEST_F(TRights, AnOrdinaryUserChangesNoControl) {
    Db->ExecScript(
        "INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo) "
        "VALUES (1, 5, '12345678901', 'x', 'y', TRUE)"
    );
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    const std::string semDireito(kSemDireito);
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
        {"template control set free",
         "os_modelo.salvar",
         {{"id", Modelo}, {"nome", "Reparo"}, {"metadata", "{\"controle\": {\"modo\": \"livre\"}}"}},
         semDireito},
        {"template control dropped", "os_modelo.salvar", {{"id", Modelo}, {"nome", "Reparo"}}, semDireito},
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
        const std::string antes = Sql(std::string(kSqlEstado));
        const ordered_json answer = Como(Comum, caso.Command, caso.Data);
        EXPECT_EQ(answer["status"], "error") << answer.dump();
        EXPECT_NE(answer.value("message", std::string()).find(caso.Message), std::string::npos) << answer.dump();
        EXPECT_EQ(Sql(std::string(kSqlEstado)), antes);
    }
    // What stays open: a template's name without touching its control, a comment on the timeline.
    const ordered_json nome = Como(
        Comum,
        "os_modelo.salvar",
        {{"id", Modelo}, {"nome", "Reparo 2"}, {"metadata", "{\"controle\": {\"modo\": \"rigido\"}, \"x\": 1}"}}
    );
    EXPECT_EQ(nome["message"], "Modelo atualizado com sucesso") << nome.dump();
    const ordered_json comentario = Como(Comum, "os_timeline.inserir", {{"idos", Os}, {"titulo", "Cliente ligou"}});
    EXPECT_EQ(comentario["message"], "Evento registrado") << comentario.dump();
}

TEST_F(TRights, AnApprovalIsAnsweredByTheStagesApproverOnce) {
    Db->ExecScript("UPDATE usuario.\"user\" SET login = 'Aprovador' WHERE cod = 2");
    const ordered_json primeira =
        Como(Comum, "os_workflow.aprovacao.responder", {{"id", Aprovacao}, {"status", "aprovado"}});
    EXPECT_EQ(primeira["message"], "Aprovado com sucesso") << primeira.dump();
    const ordered_json segunda =
        Como(Comum, "os_workflow.aprovacao.responder", {{"id", Aprovacao}, {"status", "reprovado"}});
    EXPECT_EQ(segunda["status"], "error");
    EXPECT_EQ(segunda["message"], "Aprovação já respondida");
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws(',', status, coduser_aprov) FROM workflow.aprovacao WHERE id = {}", Aprovacao)
        ),
        "aprovado,2"
    );
}

TEST_F(TRights, AnAttachmentIsRemovedByItsAuthorAndTheTimelineSaysSo) {
    const ordered_json answer = Request("os_anexo.excluir", {{"id", Anexo}});
    EXPECT_EQ(answer["message"], "Anexo excluído") << answer.dump();
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM workflow.anexo WHERE id = {}", Anexo)), "0");
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws(',', tipo, titulo, coduser) FROM workflow.evento WHERE idinstancia = {}", Instancia
        )),
        "anexo,laudo.pdf excluído,1"
    );
}
}  // namespace
