/*
 * Sends workflow commands through Request against a live PostgreSQL database and checks both the
 * JSON answer and the rows left behind. SetUp seeds one template, its stages, two transitions, an
 * order and its instance by plain SQL, and the tests bend that state before sending commands. The
 * tests about concurrency share one sequence: a second connection opens a transaction and takes a
 * lock, a thread sends the command, WaitForLockWaiters confirms that it is blocked, and the commit
 * lets it go on. The answer is read only after the thread is joined. Refusals are checked twice,
 * by their message and by the unchanged tables.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "services/OrdemServicoDb.hpp"
#include "support/LockWaiters.hpp"

// A workflow's structure and its instances stay consistent: a removed or inactive transition or stage never runs,
// a template or stage is never deleted under a start or a move into it, and a delete of a row already gone is a
// success that says so. User 1 holds the configuration right; order Os of company 1 stands at stage A of the
// template, with A -> B and B -> C (C inactive).
namespace {
class TWfIntegridade : public TOrdemServicoDb {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the seeding below already goes through Db and
        // the inherited helpers.
        TOrdemServicoDb::SetUp();
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        A = Etapa(1, "A");
        B = Etapa(2, "B");
        C = Etapa(3, "C");
        // C is switched off by a separate update, and BC is still inserted afterwards by plain
        // SQL. The transition itself is therefore in place, and what stands in its way is the
        // state of its target stage.
        Db->Exec(fmt::format("UPDATE workflow.etapa SET ativo = FALSE WHERE id = {}", C));
        AB = Transicao(A, B);
        BC = Transicao(B, C);
        Os = InserirOS(1, "A");
        // The instance is written directly instead of through os_workflow.iniciar, so tests about
        // moves do not depend on the start command. Tests about starting a workflow delete this
        // row first.
        Instancia = Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) "
            "VALUES ('os', {}, {}, {}) RETURNING id",
            Os,
            Modelo,
            A
        ));
    }
    // Reads Modelo, so the template must be inserted before the first call. The returned id is
    // what the transitions and the instance refer to.
    int Etapa(int ordem, const std::string& nome) {
        return Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, {}, '{}') RETURNING id", Modelo, ordem, nome
        ));
    }
    // The checklist gate is explicitly off, so a plain AB can be used without answering fields. A
    // test that wants the gate switches exige_checklists_obrig on for its own transition.
    int Transicao(int origem, int destino) {
        return Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, exige_checklists_obrig) "
            "VALUES ({}, {}, 'Ir', FALSE) RETURNING id",
            origem,
            destino
        ));
    }
    // Returns text because Sql does, hence the std::to_string around the expected ids. A null
    // stage reads as "0", so a comparison fails with a readable value.
    std::string EtapaAtual() {
        return Sql(fmt::format("SELECT COALESCE(idetapa_atual, 0) FROM workflow.instancia WHERE id = {}", Instancia));
    }
    // Row ids, filled by SetUp in the order the references need: template, stages, transitions,
    // order, instance. AB and BC are the transitions between the stages they are named after.
    int Modelo = 0, A = 0, B = 0, C = 0, AB = 0, BC = 0, Os = 0, Instancia = 0;
};

// A removed transition, and one into an inactive stage, move the order by neither road.
TEST_F(TWfIntegridade, ARemovedOrInactiveTransitionDoesNotRun) {
    EXPECT_EQ(Request("os_workflow.transicao.excluir", {{"id", AB}})["message"], "Transição removida");
    // Both commands refuse the same move but word it differently: the runtime advance adds a
    // prefix and names the transition and the instance, while the rule engine gives a short text.
    // Each case therefore carries its full message.
    struct TCaso {
        std::string Name;
        std::string Command;
        int Transicao;
        std::string Message;
    };
    const TCaso casos[] = {
        {"runtime advance over a removed transition",
         "workflow.avancar",
         AB,
         fmt::format(
             "Erro ao avançar workflow: Transição {} inválida ou não permitida na etapa atual da instância {}",
             AB,
             Instancia
         )},
        {"rule engine over a removed transition", "os_workflow.transicao.executar", AB, "Transição não encontrada"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, {{"idos", Os}, {"idtransicao", c.Transicao}});
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(EtapaAtual(), std::to_string(A));
    }
    // Into an inactive stage: the instance stands at B, and B -> C leads into C, which is inactive.
    Db->Exec(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", B, Instancia));
    // The instance was moved to B by SQL so that BC starts at its current stage. Had it stayed at
    // A, the refusal could have come from the wrong origin and would prove nothing about the
    // inactive target.
    const TCaso inativos[] = {
        {"runtime advance into an inactive stage",
         "workflow.avancar",
         BC,
         fmt::format(
             "Erro ao avançar workflow: Transição {} inválida ou não permitida na etapa atual da instância {}",
             BC,
             Instancia
         )},
        {"rule engine into an inactive stage", "os_workflow.transicao.executar", BC, "Transição não encontrada"},
    };
    for (const TCaso& c : inativos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, {{"idos", Os}, {"idtransicao", c.Transicao}});
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(EtapaAtual(), std::to_string(B));
    }
    // Covers the four refused requests together: none of them may leave a row here, even if the
    // instance itself stayed where it was.
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.instancia_estado"), "0");
}

// A transition's gates hold on both roads: its stage's required fields answered, then its approval granted.
TEST_F(TWfIntegridade, ATransitionsGatesHoldOnEveryRoad) {
    const int campo = Int(fmt::format(
        "INSERT INTO workflow.checklist (idetapa, ordem, nome, obrigatorio, ativo) VALUES ({}, 1, 'Laudo', TRUE, TRUE) "
        "RETURNING id",
        A
    ));
    // Transicao() creates AB with this flag off. With it on, the mandatory field just added to A,
    // which has no answer yet, has to hold the order back.
    Db->Exec(fmt::format("UPDATE workflow.transicao SET exige_checklists_obrig = TRUE WHERE id = {}", AB));
    struct TCaso {
        std::string Name;
        std::string Command;
        std::string Message;
    };
    const TCaso casos[] = {
        {"runtime advance",
         "workflow.avancar",
         "Erro ao avançar workflow: Existem itens obrigatórios não preenchidos nesta etapa."},
        {"rule engine", "os_workflow.transicao.executar", "Existem itens obrigatórios não preenchidos nesta etapa."},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, {{"idos", Os}, {"idtransicao", AB}});
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(EtapaAtual(), std::to_string(A));
    }

    // The field is answered in the same step that demands an approval. The checklist gate is then
    // met, so the next refusal can be put down to the approval alone, as its message confirms.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) VALUES ({}, {}, 'ok');"
        "UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}",
        Instancia,
        campo,
        AB
    ));
    // From here on only the runtime advance is sent. The rule engine reacts to a missing approval
    // by requesting one, which the test of gates changed under a lock covers.
    const ordered_json pendente = Request("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}});
    EXPECT_EQ(pendente["message"], "Erro ao avançar workflow: Esta transição exige aprovação.") << pendente.dump();
    EXPECT_EQ(EtapaAtual(), std::to_string(A));

    const int aprovacao = Int(fmt::format(
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES ({}, {}, 'aprovado') RETURNING id",
        Instancia,
        AB
    ));
    const ordered_json aprovado = Request("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}});
    EXPECT_EQ(aprovado["status"], "success") << aprovado.dump();
    EXPECT_EQ(EtapaAtual(), std::to_string(B));
    // The move stamps the approval it relied on. Without utilizado_em, a grant already spent could
    // not be told from one still open.
    EXPECT_EQ(
        Sql(fmt::format("SELECT utilizado_em IS NOT NULL FROM workflow.aprovacao WHERE id = {}", aprovacao)), "t"
    );
}

// A removed field takes no answer, attachment or rule.
TEST_F(TWfIntegridade, ARemovedFieldIsNamedByNothingNew) {
    const int campo = Int(fmt::format(
        "INSERT INTO workflow.checklist (idetapa, ordem, nome, ativo) VALUES ({}, 1, 'Antigo', FALSE) RETURNING id", A
    ));
    // A live field on the same stage as the removed one. The rule case below uses it as its item,
    // so the removed field in campo_origem is the one thing wrong with that request.
    const int ativo =
        Int(fmt::format("INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 2, 'Atual') RETURNING id", A)
        );
    // The three commands name the removed field under different keys: idchecklist, iditem and
    // campo_origem. All three must give the same message.
    const struct {
        std::string Command;
        ordered_json Data;
    } casos[] = {
        {"os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", campo}, {"valor_texto", "ok"}}},
        {"os_anexo.salvar", {{"idos", Os}, {"iditem", campo}, {"url", "https://exemplo.com/u"}}},
        {"os_checklist_regra.salvar", {{"idchecklist", ativo}, {"campo_origem", campo}}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Command);
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], "Campo não encontrado");
    }
    EXPECT_EQ(
        Sql("SELECT concat_ws(',', (SELECT count(*) FROM workflow.resposta), (SELECT count(*) FROM workflow.anexo), "
            "(SELECT count(*) FROM workflow.checklist_regra))"),
        "0,0,0"
    );
}

// A start never begins at an inactive stage: with A inactive the first stage is B.
TEST_F(TWfIntegridade, AStartBeginsAtTheFirstActiveStage) {
    // The order already has an instance from SetUp, so it is deleted to let a start create a new
    // one. With A now inactive and C inactive from the seeding, B (ordem 2) is the first stage
    // left to begin at.
    Db->ExecScript(
        fmt::format("DELETE FROM workflow.instancia; UPDATE workflow.etapa SET ativo = FALSE WHERE id = {};", A)
    );
    const ordered_json r = Request("os_workflow.iniciar", {{"idos", Os}, {"idmodelo", Modelo}});
    EXPECT_EQ(r["message"], "Workflow iniciado") << r.dump();
    EXPECT_EQ(r["data"]["idetapa"], B);
    // Creating an order with idwf_modelo is a second way to start a workflow, and it must choose
    // the same stage as the explicit start.
    const ordered_json e = Request("os.novo", {{"eqp_dsc", "Notebook"}, {"idwf_modelo", Modelo}});
    // This check has to stop the test, because the next statement reads idwf_instancia from data,
    // which an error answer need not contain.
    ASSERT_EQ(e["status"], "success") << e.dump();
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", e["data"]["idwf_instancia"].get<int>()
        )),
        std::to_string(B)
    );
}

// The test holds a delete of the template open on a second connection: the start waits for it, then finds nothing
// to start on, and no instance names a deleted template.
TEST_F(TWfIntegridade, AStartWaitsForATemplatesDeleteAndFindsItGone) {
    // The seeded instance refers to the template, so it must go before the template can be
    // deleted. It also makes the final count of zero speak for the new start alone.
    Db->Exec("DELETE FROM workflow.instancia");
    // A separate connection is needed because a session does not block on its own row locks. Db
    // stays outside the transaction and is free to watch for waiters.
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    outra->Exec(fmt::format("DELETE FROM workflow.modelo WHERE id = {}", Modelo));
    // Declared before the thread, which writes it by reference. It may be read only after join,
    // which ends the thread's access and makes its write visible here.
    ordered_json r;
    std::thread iniciar([&] { r = Request("os_workflow.iniciar", {{"idos", Os}, {"idmodelo", Modelo}}); });
    // EXPECT rather than ASSERT is needed here: a failed ASSERT would return from the test while
    // the thread is still joinable, and destroying a joinable std::thread terminates the whole
    // program.
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    // The commit must come before the join. The thread is waiting for the lock this transaction
    // holds, so joining first would wait for a request that cannot finish.
    outra->Exec("COMMIT");
    iniciar.join();
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["message"], "Modelo não possui etapas configuradas");
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.instancia"), "0");
}

// The test holds a start open (the template and its first stage key-share locked, the instance written): the
// template's delete waits for it and then finds the template in use.
TEST_F(TWfIntegridade, ATemplatesDeleteWaitsForAStartAndFindsItInUse) {
    Db->Exec("DELETE FROM workflow.instancia");
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    // KEY SHARE is the weakest row lock in PostgreSQL: it lets other key shares and updates of
    // non-key columns through, but it blocks a DELETE of the row. That makes it enough to keep the
    // template in place while an instance is being written.
    outra->Exec(fmt::format("SELECT id FROM workflow.modelo WHERE id = {} FOR KEY SHARE", Modelo));
    outra->Exec(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', {}, {}, "
        "{})",
        Os,
        Modelo,
        A
    ));
    ordered_json r;
    std::thread excluir([&] { r = Request("os_modelo.excluir", {{"id", Modelo}}); });
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    outra->Exec("COMMIT");
    excluir.join();
    // The 1 counts the instance committed while the delete was waiting, so the command must look
    // for uses after it gets the lock. A template in use is switched off and keeps its row, which
    // the next query checks as "1,1": one inactive template and one instance naming it.
    EXPECT_EQ(r["message"], "Modelo desativado (em uso em 1 OS)") << r.dump();
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws(',', (SELECT count(*) FROM workflow.modelo WHERE id = {0} AND NOT ativo), "
            "(SELECT count(*) FROM workflow.instancia WHERE idmodelo = {0}))",
            Modelo
        )),
        "1,1"
    );
    // The key holds for any writer: an instance never names a template that is gone.
    Db->Exec("DELETE FROM workflow.instancia");
    // The same command now really deletes the template, since nothing uses it any more. Having
    // been deactivated earlier does not prevent that.
    EXPECT_EQ(Request("os_modelo.excluir", {{"id", Modelo}})["message"], "Modelo excluído com sucesso");
    // Written as a bare INSERT, with no command in between, so the refusal has to come from the
    // database. The stage is left out so that the missing template is the only bad reference.
    EXPECT_THROW(
        Db->Exec(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo) VALUES ('os', {}, {})", Os, Modelo
        )),
        std::exception
    );
}

// The test holds a delete of stage B open: an advance into B waits for it, then finds B gone and moves nothing.
TEST_F(TWfIntegridade, AMoveIntoAStageWaitsForItsDeleteAndFindsItGone) {
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    // No instance stands at B, so this delete goes through at once and then holds the row until
    // the commit. The seeded instance stays at A, from where AB leads into B.
    outra->Exec(fmt::format("DELETE FROM workflow.etapa WHERE id = {}", B));
    ordered_json r;
    std::thread avancar([&] { r = Request("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}}); });
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    outra->Exec("COMMIT");
    avancar.join();
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(EtapaAtual(), std::to_string(A));
    EXPECT_EQ(Sql("SELECT count(*) FROM workflow.instancia_estado"), "0");
}

// The test holds the instance's lock while a gate changes (a transition removed, an approval demanded, a field
// removed): a move or an answer waiting for the lock reads the gate as it now stands and writes nothing.
TEST_F(TWfIntegridade, AGateChangedWhileTheLockIsAwaitedHolds) {
    const int campo =
        Int(fmt::format("INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'Laudo') RETURNING id", A)
        );
    // Before prepares the state the request starts from, and Change alters a gate once the request
    // is already blocked. Message is the answer that fits the state after Change, so a command
    // that decided on what it read before the wait fails the case.
    struct TCaso {
        std::string Name;
        std::string Command;
        ordered_json Data;
        std::string Change;
        std::string Message;
        std::string Before;  // run before the lock is taken
    };
    const ordered_json mover{{"idos", Os}, {"idtransicao", AB}};
    // The transition asks for an approval its template waives until, while the lock is awaited, the template no
    // longer does.
    const std::string dispensada = fmt::format(
        "UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {};"
        "UPDATE workflow.modelo SET metadata = '{{\"controle\": {{\"exigirAprovacoes\": false}}}}' WHERE id = {};",
        AB,
        Modelo
    );
    // Removes the waiver that dispensada wrote into metadata. AB has had exige_aprovacao set all
    // along, so no approval was needed when the request was sent, and one is needed by the time it
    // gets the lock.
    const std::string regraDoModelo = fmt::format("UPDATE workflow.modelo SET metadata = NULL WHERE id = {}", Modelo);
    const std::string removida = fmt::format("UPDATE workflow.transicao SET ativo = FALSE WHERE id = {}", AB);
    const std::string aprovacao = fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AB);
    const TCaso casos[] = {
        {"rule engine, transition removed", "os_workflow.transicao.executar", mover, removida,
         "Transição não encontrada", ""},
        {"runtime advance, transition removed", "workflow.avancar", mover, removida,
         fmt::format(
             "Erro ao avançar workflow: Transição {} inválida ou não permitida na etapa atual da instância {}",
             AB,
             Instancia
         ),
         ""},
        {"rule engine, approval demanded", "os_workflow.transicao.executar", mover, aprovacao,
         "Aprovação solicitada. Aguardando resposta.", ""},
        {"runtime advance, approval demanded", "workflow.avancar", mover, aprovacao,
         "Erro ao avançar workflow: Esta transição exige aprovação.", ""},
        {"rule engine, template's approvals turned on", "os_workflow.transicao.executar", mover, regraDoModelo,
         "Aprovação solicitada. Aguardando resposta.", dispensada},
        {"runtime advance, template's approvals turned on", "workflow.avancar", mover, regraDoModelo,
         "Erro ao avançar workflow: Esta transição exige aprovação.", dispensada},
        {"answer, field removed", "os_workflow.resposta.salvar",
         {{"idos", Os}, {"idchecklist", campo}, {"valor_texto", "ok"}},
         fmt::format("UPDATE workflow.checklist SET ativo = FALSE WHERE id = {}", campo), "Campo não encontrado", ""},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // The cases share one database and each Change is committed, so the gates are put back
        // first. Before has to run after this reset, which would otherwise wipe the metadata it
        // sets.
        Db->ExecScript(fmt::format(
            "UPDATE workflow.transicao SET ativo = TRUE, exige_aprovacao = FALSE WHERE id = {};"
            "UPDATE workflow.checklist SET ativo = TRUE WHERE id = {};"
            "UPDATE workflow.modelo SET metadata = NULL WHERE id = {};",
            AB,
            campo,
            Modelo
        ));
        if (!c.Before.empty()) Db->ExecScript(c.Before);
        std::unique_ptr<TPgConnection> outra = Tenant.Connect();
        outra->Exec("BEGIN");
        outra->Exec(fmt::format("SELECT id FROM workflow.instancia WHERE id = {} FOR UPDATE", Instancia));
        ordered_json r;
        std::thread pedido([&] { r = Request(c.Command, c.Data); });
        EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
        // Runs on Db and commits at once, while the request still waits for the instance row. This
        // relies on the commands locking the instance before they take any conflicting lock on the
        // transition, template or field. Otherwise this update would wait for the request, the
        // request for outra, and the commit below would never be reached.
        Db->Exec(c.Change);
        outra->Exec("COMMIT");
        pedido.join();
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(EtapaAtual(), std::to_string(A));
        // Approvals count only when used, because the rule engine may rightly leave a new request
        // for approval behind. Answers likewise count only when they hold a text.
        EXPECT_EQ(
            Sql("SELECT concat_ws(',', (SELECT count(*) FROM workflow.instancia_estado), (SELECT count(*) FROM "
                "workflow.resposta WHERE valor_texto IS NOT NULL), (SELECT count(*) FROM workflow.aprovacao WHERE "
                "utilizado_em IS NOT NULL))"),
            "0,0,0"
        );
    }
}

// A transition joins stages of one template, and a reordering names fields of one stage (the one named, if any):
// anything else is refused and nothing changes.
TEST_F(TWfIntegridade, ATransitionAndAReorderingStayInsideTheirParent) {
    const int outro = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Outro') RETURNING id");
    const int x =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id", outro));
    const auto campo = [&](int etapa, int ordem) {
        return Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, {}, 'F') RETURNING id", etapa, ordem
        ));
    };
    // a1 and a2 share a stage, b1 lies on another stage of the same template, and x1 belongs to
    // another template. Together they separate the limit of a reordering, which is the stage, from
    // that of a rule, which is the template.
    const int a1 = campo(A, 1), a2 = campo(A, 2), b1 = campo(B, 1), x1 = campo(x, 1);
    // A sister company's template field, reachable by reference but of another form.
    const int irma = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Irmã') RETURNING id");
    const int y1 = campo(
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'Y') RETURNING id", irma)), 1
    );
    // An existing rule, so that updates are tested as well as inserts. It already spans stages A
    // and B, which is allowed.
    const int regra = Int(fmt::format(
        "INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, acao, campo_alvo, ativo) "
        "VALUES ({}, {}, 'mostrar', {}, TRUE) RETURNING id",
        a1,
        a2,
        b1
    ));
    // Folds the transitions, rules and orderings into one string, so a single comparison shows any
    // change to them. The ORDER BY id inside each aggregate keeps the text stable between two
    // reads of the same data.
    const std::string estado =
        "SELECT concat_ws(' | ', (SELECT string_agg(concat_ws(',', id, idetapa_origem, "
        "idetapa_destino, condicao_campo), ';' ORDER BY id) FROM workflow.transicao), "
        "(SELECT string_agg(concat_ws(',', id, idchecklist, campo_origem, campo_alvo), ';' "
        "ORDER BY id) FROM workflow.checklist_regra), "
        "(SELECT string_agg(concat_ws(',', id, ordem), ';' ORDER BY id) FROM workflow.checklist), "
        "(SELECT string_agg(concat_ws(',', id, ordem), ';' ORDER BY id) FROM workflow.etapa))";
    const std::string antes = Sql(estado);
    struct TCaso {
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    const std::string destino = "A etapa de destino deve ser do mesmo modelo da etapa de origem";
    // Some requests mix valid and foreign ids on purpose. In the reordering of {a2, x1}, a2 comes
    // first and would go from ordem 2 to 1, so a command that wrote as it went would leave a
    // trace. The update of AB sends only a new destination, which must be checked against the
    // origin already stored, A.
    const TCaso casos[] = {
        {"os_workflow.transicao.salvar", {{"idetapa_origem", x}, {"idetapa_destino", A}}, destino},
        {"os_workflow.transicao.salvar", {{"id", AB}, {"idetapa_destino", x}}, destino},
        {"os_workflow.transicao.salvar",
         {{"id", AB}, {"idetapa_destino", B}, {"condicao_campo", x1}},
         "O campo da condição deve ser do mesmo modelo da transição"},
        {"os_checklist_regra.salvar",
         {{"idchecklist", a1}, {"campo_origem", x1}, {"campo_alvo", a2}},
         "Os campos da regra devem ser do mesmo modelo do item"},
        {"os_checklist_regra.salvar",
         {{"idchecklist", a1}, {"campo_origem", b1}, {"campo_alvo", y1}},
         "Os campos da regra devem ser do mesmo modelo do item"},
        {"os_checklist_regra.salvar",
         {{"idchecklist", x1}, {"campo_origem", a1}, {"acao", "mostrar"}},
         "Os campos da regra devem ser do mesmo modelo do item"},
        {"os_checklist_regra.salvar",
         {{"id", regra}, {"idchecklist", x1}, {"campo_origem", a2}, {"campo_alvo", x1}},
         "Os campos da regra devem ser do mesmo modelo do item"},
        {"os_checklist.reordenar", {{"idetapa", A}, {"ids", {a2, x1}}}, "Item não encontrado"},
        {"os_checklist.reordenar", {{"idetapa", B}, {"ids", {a2, a1}}}, "Item não encontrado"},
        {"os_checklist.reordenar", {{"ids", {a2, b1}}}, "Item não encontrado"},
        {"os_modelo_etapa.reordenar", {{"ids", {B, x}}}, "Etapa não encontrada"},
        {"os_modelo_etapa.reordenar", {{"idmodelo", outro}, {"ids", {B, A}}}, "Etapa não encontrada"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Command + " " + c.Data.dump());
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        // Looks for the text inside the message, so a command may wrap it in a prefix of its own.
        EXPECT_NE(r.value("message", std::string()).find(c.Message), std::string::npos) << r.dump();
        EXPECT_EQ(Sql(estado), antes);
    }
    EXPECT_EQ(Request("os_checklist.reordenar", {{"idetapa", A}, {"ids", {a2, a1}}})["message"], "Itens reordenados");
    // Positions follow the sent list: a2 gets 1 and a1 gets 2. The query sorts by id and a1 was
    // inserted first, so the result reads "2,1".
    EXPECT_EQ(Sql(fmt::format("SELECT string_agg(ordem::text, ',' ORDER BY id) FROM workflow.checklist "
                              "WHERE id IN ({}, {})", a1, a2)),
              "2,1");
    // The same stage x refused above is accepted once both ends lie in its own template. Origin
    // and destination may even be the same stage.
    const ordered_json salvo = Request("os_workflow.transicao.salvar", {{"idetapa_origem", x}, {"idetapa_destino", x}});
    EXPECT_EQ(salvo["message"], "Transição criada") << salvo.dump();
    // A rule over fields of its item's template, on other stages too, is kept.
    const ordered_json regraSalva = Request(
        "os_checklist_regra.salvar", {{"id", regra}, {"idchecklist", x1}, {"campo_origem", b1}, {"campo_alvo", a2}}
    );
    EXPECT_EQ(regraSalva["message"], "Regra atualizada") << regraSalva.dump();
    // The request named x1 as the item, yet the stored item is still a1: an update keeps the rule
    // on its item and changes only the fields. That is also why b1 and a2 were accepted, as they
    // belong to a1's template.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws(',', idchecklist, campo_origem, campo_alvo) FROM workflow.checklist_regra "
            "WHERE id = {}",
            regra
        )),
        fmt::format("{},{},{}", a1, b1, a2)
    );
}

// The test holds a start open on stage B of a second order: the delete of B waits for it and finds B in use.
TEST_F(TWfIntegridade, AStagesDeleteWaitsForAStartIntoItAndFindsItInUse) {
    // The seeded order already has its instance at A, so a second order is needed for the start
    // into B.
    const int os2 = InserirOS(1, "A");
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    outra->Exec(fmt::format("SELECT id FROM workflow.modelo WHERE id = {} FOR KEY SHARE", Modelo));
    outra->Exec(fmt::format("SELECT id FROM workflow.etapa WHERE id = {} FOR KEY SHARE", B));
    outra->Exec(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', {}, {}, "
        "{})",
        os2,
        Modelo,
        B
    ));
    ordered_json r;
    std::thread excluir([&] { r = Request("os_modelo_etapa.excluir", {{"id", B}}); });
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    outra->Exec("COMMIT");
    excluir.join();
    // Only the instance of the second order is counted, since the first one stands at A. The
    // number shows that the delete counted after its wait, when the other transaction had been
    // committed.
    EXPECT_EQ(r["message"], "Etapa em uso: 1 instância(s) de workflow estão nesta etapa") << r.dump();
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM workflow.etapa WHERE id = {}", B)), "1");
}

// Where a delete of a row already gone answers success, it still does, and its data says nothing was deleted: a
// retried delete is not an error.
TEST_F(TWfIntegridade, ARetriedDeleteSucceedsAndSaysNothingWasDeleted) {
    const int campo =
        Int(fmt::format("INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'Laudo') RETURNING id", A)
        );
    const int opcao = Int(fmt::format(
        "INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label) VALUES ({}, 1, 'ok', 'Ok') RETURNING id",
        campo
    ));
    const int regra = Int(fmt::format(
        "INSERT INTO workflow.checklist_regra (idchecklist, acao, ativo) VALUES ({}, 'mostrar', TRUE) RETURNING id",
        campo
    ));
    const int permissao =
        Int(fmt::format("INSERT INTO workflow.etapa_permissao (idetapa, perfil) VALUES ({}, 'tecnico') RETURNING id", C)
        );
    const int anexo = Int(fmt::format(
        "INSERT INTO workflow.anexo (idinstancia, nome, coduser) VALUES ({}, 'laudo.pdf', 1) RETURNING id", Instancia
    ));
    // A template without stages or instances, because one in use would only be deactivated and the
    // first delete would not remove it.
    const int vazio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Vazio') RETURNING id");
    // AnswersId tells whether the command returns the id in data. It is checked on both passes, so
    // a retry must answer in the same shape as the first delete.
    struct TCaso {
        std::string Name;
        std::string Command;
        int Id;
        std::string Message;
        bool AnswersId;
    };
    // The cases run in this order on shared rows. The field goes before its option and its rule,
    // which must both still be there to delete afterwards. The permission belongs to C and is
    // deleted before that stage.
    const TCaso casos[] = {
        {"attachment", "os_anexo.excluir", anexo, "Anexo excluído", false},
        {"transition", "os_workflow.transicao.excluir", BC, "Transição removida", false},
        {"field", "os_checklist.excluir", campo, "Item removido", true},
        {"option", "os_checklist_opcao.excluir", opcao, "Opção excluída", false},
        {"rule", "os_checklist_regra.excluir", regra, "Regra removida", false},
        {"permission", "os_modelo_etapa.permissao.excluir", permissao, "Permissão excluída", false},
        {"stage", "os_modelo_etapa.excluir", C, "Etapa excluída", true},
        {"template", "os_modelo.excluir", vazio, "Modelo excluído com sucesso", true},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // The loop value is also the expected excluido: the first pass deletes the row and reports
        // true, and the second repeats the request and reports false. Status and message stay the
        // same for both.
        for (const bool excluido : {true, false}) {
            const ordered_json r = Request(c.Command, {{"id", c.Id}});
            EXPECT_EQ(r["status"], "success") << r.dump();
            EXPECT_EQ(r["message"], c.Message);
            EXPECT_EQ(r["data"]["excluido"], excluido) << r.dump();
            EXPECT_EQ(r["data"].contains("id"), c.AnswersId) << r.dump();
        }
    }
    // Transitions, fields and rules are counted by ativo, the others by their rows. What remains
    // is the active transition AB, the stages A and B, and the seeded template, hence 1, 2 and 1
    // among the zeros.
    EXPECT_EQ(
        Sql("SELECT concat_ws(',', (SELECT count(*) FROM workflow.anexo), (SELECT count(*) FROM workflow.transicao "
            "WHERE ativo), (SELECT count(*) FROM workflow.checklist WHERE ativo), (SELECT count(*) FROM "
            "workflow.checklist_opcao), (SELECT count(*) FROM workflow.checklist_regra WHERE ativo), (SELECT count(*) "
            "FROM workflow.etapa_permissao), (SELECT count(*) FROM workflow.etapa), (SELECT count(*) FROM "
            "workflow.modelo))"),
        "0,1,0,0,0,0,2,1"
    );
}
}  // namespace
