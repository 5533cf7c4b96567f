/*
 * Sends workflow commands through the service layer to a test database and checks both the JSON
 * reply and what the tables hold afterwards. SetUp builds one template and one started service
 * order, whose ids the helpers and tests then read from shared fields. A test typically bends that
 * state with direct SQL (metadata, answers, approvals, current stage), runs a command, and
 * compares the reply, the instance's stage and its event list. Refusals are also checked by
 * comparing state read before and after the command, so a refusal that still writes something
 * fails.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/ulogger.hpp"
#include "services/ServicesDb.hpp"

namespace {
// Company 1's template: stages A (1, a required field), B (2), C (3) and transitions A→B, B→A, A→C, B→end; a
// service order of company 1 whose workflow was started with "os_workflow.iniciar".
class TWfTransicaoTest : public TServicesDb {
protected:
    // The order of the steps matters: the user comes before the commands that record a name in
    // events, the sequences are moved before the order and instance take their ids, and the
    // template exists before Stage() reads Modelo.
    void SetUp() override {
        TServicesDb::SetUp();
        // When user 1 already exists, the conflict branch sets the name and leaves the login
        // alone. The name has to be Ana because the expected event strings contain it; code that
        // needs the login reads it from the table.
        Db->ExecScript(
            "INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (1, 'ana', 'Ana') "
            "ON CONFLICT (cod) DO UPDATE SET nome = EXCLUDED.nome"
        );
        // Ids no other test process uses, so the log lines that carry them are this test's own.
        Logger().SetFileMinLevel(llInfo);
        // setval marks the given number as used, so the next id is one higher: if UniqueCompany()
        // gives 7, both sequences are set to 700 and the first order and the first instance get
        // 701. The log counts in later tests rely on these ids.
        Db->ExecScript(fmt::format(
            "SELECT setval('workflow.instancia_id_seq', {0}); SELECT setval('servico.os_cod_seq', {0});",
            UniqueCompany() * 100
        ));
        // Must be stored before the Stage() calls below, which insert their rows under this id.
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Reparo') RETURNING id");
        A = Stage(1, "A");
        B = Stage(2, "B");
        C = Stage(3, "C");
        // The required field belongs to A, so leaving A is what the missing-answer checks hold
        // back; B and C get no required field here.
        Campo = Int(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, obrigatorio) VALUES ({}, 1, 'Laudo', TRUE) "
            "RETURNING id",
            A
        ));
        // Saved through the real command, so these rows carry the defaults that
        // TransitionMaintenance later reads back, such as the colour and the required-checklist
        // flag.
        AB = Transition(A, B, "Diagnosticar");
        BA = Transition(B, A, "Voltar");
        AC = Transition(A, C, "Pular");
        // Destination 0 stands for no next stage: the listing shows a null nome_destino for it,
        // and running it leaves the instance at B.
        BFim = Transition(B, 0, "Encerrar");
        Os = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
        // Starts the instance as a user would, which also writes the "criada" event that opens
        // each expected event list. The checks are EXPECT, so a failed start is reported with the
        // dumped reply but does not stop SetUp by itself.
        const ordered_json r = Call("os_workflow.iniciar", {{"idos", Os}, {"idmodelo", Modelo}});
        EXPECT_EQ(r["message"], "Workflow iniciado") << r.dump();
        Instancia = r["data"].value("idinstancia", 0);
    }
    // Inserts directly and returns the new id. The ordem value is what the no-return rule
    // compares, so A=1, B=2, C=3 makes B→A a step back. The name goes into the SQL as it is, so it
    // must not contain a single quote.
    int Stage(int ordem, const char* nome) {
        return Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, {}, '{}') RETURNING id", Modelo, ordem, nome
        ));
    }
    // Both stages must belong to a template of the token's company, since the save command answers
    // "Etapa não encontrada" for a foreign origin. Foreign transitions are therefore inserted by
    // SQL in the last test.
    int Transition(int from, int to, const char* label) {
        const ordered_json r =
            Call("os_workflow.transicao.salvar", {{"idetapa_origem", from}, {"idetapa_destino", to}, {"label", label}});
        EXPECT_EQ(r["message"], "Transição criada") << r.dump();
        return r["data"].value("id", 0);
    }
    // Wraps the given JSON under the "controle" key and replaces the whole metadata, so settings
    // from an earlier call are gone. For example {"modo": "rigido"} is stored as {"controle":
    // {"modo": "rigido"}}; the doubled braces in the format string are fmt's escape for single
    // ones.
    void Controle(const std::string& controle) {
        Db->ExecScript(
            fmt::format("UPDATE workflow.modelo SET metadata = '{{\"controle\": {}}}' WHERE id = {}", controle, Modelo)
        );
    }
    // Takes an SQL expression, not plain text: "'ok'" stores the text ok, while "NULL" stores a
    // row without text. A second call overwrites the first through the conflict branch. It writes
    // to Laudo on the fixture's instance without going through the answer command and its checks.
    void Answer(const char* valor) {
        Db->ExecScript(fmt::format(
            "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto) VALUES ({0}, {1}, {2}) "
            "ON CONFLICT (idinstancia, idchecklist) DO UPDATE SET valor_texto = EXCLUDED.valor_texto",
            Instancia,
            Campo,
            valor
        ));
    }
    // Puts the instance on a stage without running a transition, so no event is written and no
    // rule is checked. Status, answers and approvals stay as they were, which tests rely on when
    // they return to A and run again.
    void MoveTo(int etapa) {
        Db->ExecScript(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", etapa, Instancia));
    }
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        // The qualified name is required: the fixture's own Answer(const char*) hides the base
        // class's function of the same name.
        return TServicesDb::Answer(Token, command, data);
    }
    // Runs a transition on the fixture's order. The extra fields are copied first and the two ids
    // written last, so extra can add things like forcar or motivo_excecao but cannot redirect the
    // call to another order or transition.
    ordered_json Run(int transicao, const ordered_json& extra = ordered_json::object()) {
        ordered_json data = extra;
        data["idos"] = Os;
        data["idtransicao"] = transicao;
        return Call("os_workflow.transicao.executar", data);
    }
    int Current() { return Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", Instancia)); }
    // Joins the instance's events in id order, one tipo|titulo|descricao|nome_user|coduser group
    // each. concat_ws drops NULLs but keeps empty text, so the double bar in
    // "etapa|Diagnosticar||Ana|1" means an empty description; a NULL one would give
    // "etapa|Diagnosticar|Ana|1".
    std::string Events() {
        return Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', tipo, titulo, descricao, nome_user, coduser), ',' ORDER BY id) "
            "FROM workflow.evento WHERE idinstancia = {}",
            Instancia
        ));
    }

    // Database ids filled by SetUp. GoogleTest creates a fresh fixture object for each test, so
    // they are not carried from one test to the next.
    int Modelo = 0, A = 0, B = 0, C = 0, Campo = 0, AB = 0, BA = 0, AC = 0, BFim = 0, Os = 0, Instancia = 0;
};

TEST_F(TWfTransicaoTest, StartWritesOnlyTheInstanceAndItsEvent) {
    // versao_modelo is read as an IS NULL test because concat_ws would silently skip a NULL
    // column; the final "t" proves that it is unset. The instance starts at A, the stage with the
    // lowest ordem.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', entidade_tipo, entidade_id, idmodelo, idetapa_atual, status, coduser, "
            "versao_modelo IS NULL) FROM workflow.instancia WHERE id = {}",
            Instancia
        )),
        fmt::format("os|{}|{}|{}|ativo|1|t", Os, Modelo, A)
    );
    EXPECT_EQ(Events(), "criada|OS iniciada|Workflow iniciado|Ana|1");
    // Counts cannot be negative, so a sum of 0 means both tables are empty. There is no WHERE, so
    // the check covers the whole tables and would also fail on rows left there by anything else.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.instancia_estado") + Int("SELECT count(*) FROM workflow.resposta"), 0);
    // Starting does not write a link into the order row. The instance is tied to its order by
    // entidade_tipo and entidade_id, as the first check reads them.
    EXPECT_EQ(Scalar(fmt::format("SELECT idwf_instancia FROM servico.os WHERE cod = {}", Os)), "(null)");

    // Starting twice is not an error: the same instance id comes back with success, so a repeated
    // request does not create a second workflow.
    const ordered_json again = Call("os_workflow.iniciar", {{"idos", Os}, {"idmodelo", Modelo}});
    EXPECT_EQ(again["status"], "success");
    EXPECT_EQ(again["message"], "Instância já existe");
    EXPECT_EQ(again["data"], ordered_json({{"idinstancia", Instancia}}));

    const int vazio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Vazio') RETURNING id");
    const int inativa = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (0, 'Inativa') RETURNING id");
    Db->ExecScript(fmt::format("INSERT INTO workflow.etapa (idmodelo, nome, ativo) VALUES ({}, 'x', FALSE)", inativa));
    // This template has a stage that was not marked inactive, unlike the two above, so the refusal
    // expected for it comes from its company and not from a lack of stages.
    const int alheio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Alheio') RETURNING id");
    Db->ExecScript(fmt::format("INSERT INTO workflow.etapa (idmodelo, nome) VALUES ({}, 'x')", alheio));
    // A second order without an instance is needed for the refused starts; the fixture's order
    // would be answered with "Instância já existe" territory, which is not what these cases test.
    const int outra = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    const int osAlheia = Int("INSERT INTO servico.os (codemp) VALUES (2) RETURNING cod");
    struct TCase {
        const char* Name;
        ordered_json Data;
        const char* Message;
    };
    const TCase cases[] = {
        {"no stages", {{"idos", outra}, {"idmodelo", vazio}}, "Modelo não possui etapas configuradas"},
        {"only inactive stages", {{"idos", outra}, {"idmodelo", inativa}}, "Modelo não possui etapas configuradas"},
        {"another company's template",
         {{"idos", outra}, {"idmodelo", alheio}},
         "Modelo não possui etapas configuradas"},
        {"another company's order", {{"idos", osAlheia}, {"idmodelo", Modelo}}, "OS não encontrada"},
        {"no order", {{"idmodelo", Modelo}}, "idos e idmodelo são obrigatórios"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call("os_workflow.iniciar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // Still one instance in the table: the repeated start and the five refused ones inserted
    // nothing.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.instancia"), 1);
}

// With NULL metadata the rules in force are those reported as "orientado": the transition must
// start at the current stage, and missing required answers block the move while offering an
// exception.
TEST_F(TWfTransicaoTest, WithoutMetadataTheTemplateIsGuided) {
    Db->ExecScript(fmt::format("UPDATE workflow.modelo SET metadata = NULL WHERE id = {}", Modelo));
    // BFim starts at B while the instance stands at A. Free mode lets such a transition run, as
    // the next test shows with AC.
    const ordered_json outra = Run(BFim);
    EXPECT_EQ(outra["message"], "Esta ação não pertence à etapa atual da Ordem de Serviço.");
    const ordered_json faltam = Run(AB);
    EXPECT_EQ(faltam["status"], "error");
    EXPECT_EQ(faltam["message"], "Existem itens obrigatórios não preenchidos nesta etapa.");
    // permite_excecao tells the caller that the same move can be repeated with forcar and a
    // reason, the path that ExceptionNeedsAReasonAndIsRecorded follows.
    EXPECT_EQ(faltam["data"], ordered_json({{"permite_excecao", true}}));
    Answer("NULL");  // an answer row without text is still missing
    EXPECT_EQ(Run(AB)["status"], "error");
    Answer("'ok'");
    const ordered_json r = Run(AB);
    EXPECT_EQ(r["message"], "Etapa avançada: Diagnosticar");
    EXPECT_EQ(r["data"], ordered_json({{"idetapa_destino", B}, {"modo_controle", "orientado"}}));
    EXPECT_EQ(Current(), B);
    // Compares the event's stored data as exact text, so key order and spacing count. The order
    // shown is the one jsonb gives, shorter keys first: label (5 characters), idtransicao (11),
    // idetapa_destino (15).
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT dados::text FROM workflow.evento WHERE idinstancia = {} AND tipo = 'etapa'", Instancia)
        ),
        fmt::format("{{\"label\": \"Diagnosticar\", \"idtransicao\": {}, \"idetapa_destino\": {}}}", AB, B)
    );
}

TEST_F(TWfTransicaoTest, FreeModeWarnsAndMoves) {
    // The capital L is deliberate input: the mode is matched whatever its case and is reported
    // back as "livre".
    Controle(R"({"modo": "Livre"})");
    // Marking AB as needing approval shows that free mode passes over that flag too: the run below
    // moves at once and the approval table stays empty.
    Db->ExecScript(fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AB));
    const ordered_json r = Run(AB);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Etapa avançada: Diagnosticar");
    // Laudo is still unanswered. What blocks the move in guided mode becomes a warning beside a
    // successful reply here.
    EXPECT_EQ(r["data"]["aviso"], "A etapa possui itens obrigatórios não preenchidos.");
    EXPECT_EQ(r["data"]["modo_controle"], "livre");
    EXPECT_EQ(Current(), B);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.aprovacao"), 0);
    // A transition of another stage runs too.
    EXPECT_EQ(Run(AC)["status"], "success");
    EXPECT_EQ(Current(), C);
    // Not one of another template of the company: the instance would stand on a stage its template lacks.
    const int outro = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Outro') RETURNING id");
    const int x =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id", outro));
    const int y =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'Y') RETURNING id", outro));
    const int xy = Transition(x, y, "Alheia");
    // Even free mode and forcar together do not reach a transition of another template, and the
    // instance must still stand at C after each try.
    for (const bool forcar : {false, true}) {
        const ordered_json alheia = Run(xy, {{"forcar", forcar}, {"motivo", "teste"}});
        EXPECT_EQ(alheia["message"], "Transição não encontrada") << alheia.dump();
        EXPECT_EQ(Current(), C);
    }
}

TEST_F(TWfTransicaoTest, ExceptionNeedsAReasonAndIsRecorded) {
    // A reason made of blanks counts as none, so forcing with two spaces is refused and the
    // instance stays at A.
    const ordered_json semMotivo = Run(AB, {{"forcar", true}, {"motivo_excecao", "  "}});
    EXPECT_EQ(semMotivo["message"], "Informe o motivo para prosseguir por exceção.");
    EXPECT_EQ(Current(), A);
    // The reason becomes an event's description: no longer than one.
    const ordered_json longo = Run(AB, {{"forcar", true}, {"motivo_excecao", std::string(4001, 'm')}});
    // 4001 characters is one more than the limit named in the message. The test searches for the
    // sentence inside the reply instead of comparing the whole text, so wording around it may
    // vary.
    EXPECT_NE(
        longo.value("message", "").find("Campo \"motivo_excecao\" excede o tamanho máximo de 4000 caracteres"),
        std::string::npos
    ) << longo.value("message", "");
    EXPECT_EQ(Current(), A);
    // The spaces around the reason are trimmed before it is stored: the event below holds "cliente
    // com pressa". Laudo is still unanswered, so this move really depends on the exception.
    const ordered_json r = Run(AB, {{"forcar", true}, {"motivo_excecao", " cliente com pressa "}});
    EXPECT_EQ(r["message"], "Etapa avançada: Diagnosticar");
    EXPECT_EQ(Current(), B);
    // The exception is recorded ahead of the move it allowed, so reading the events in id order
    // gives the reason first and the stage change second.
    EXPECT_EQ(
        Events(),
        "criada|OS iniciada|Workflow iniciado|Ana|1,excecao|Etapa avançada por exceção|cliente com pressa|Ana|1,"
        "etapa|Diagnosticar||Ana|1"
    );
    // In rigid mode the exception is not available: the same forced call with a reason gets the
    // missing-items refusal. The instance must be put back at A first, because the forced move
    // left it at B.
    Controle(R"({"modo": "rigido"})");
    MoveTo(A);
    EXPECT_EQ(
        Run(AB, {{"forcar", true}, {"motivo_excecao", "x"}})["message"],
        "Existem itens obrigatórios não preenchidos nesta etapa."
    );
}

// An exception is recorded only with the move it allowed, in its transaction: before, a forced run whose stage
// stayed where it was (a transition into the same stage, a terminal one, a concluded workflow, an approval asked
// first) still wrote "Etapa avançada por exceção" and answered the stage advanced.
TEST_F(TWfTransicaoTest, AnExceptionIsRecordedOnlyWhenTheStageMoves) {
    // Two transitions that cannot change the stage: one ends where it starts, the other has no
    // destination. Laudo is never answered in this test, so each run sent from A lacks a required
    // answer and needs the exception.
    const int aa = Transition(A, A, "Revisar");
    const int aFim = Transition(A, 0, "Cancelar");
    const std::string excecao = "excecao|Etapa avançada por exceção|cliente com pressa|Ana|1";
    // One row per outcome of the same forced call. Stage is where the instance must stand
    // afterwards, and NewEvents is the exact text added to the event list, with an empty value
    // meaning that the list must not change.
    const struct {
        std::string_view Name;
        int Transicao;
        std::string Setup;  // run after the instance is back at A, active, with no approval request
        std::string Status, Message;
        int Stage;
        std::string NewEvents;
    } cases[] = {
        {"the stage moves",
         AB,
         "",
         "success",
         "Etapa avançada: Diagnosticar",
         B,
         excecao + ",etapa|Diagnosticar||Ana|1"},
        {"into the current stage",
         aa,
         "",
         "error",
         "Nenhuma etapa avançada: esta transição não muda a etapa da Ordem de Serviço.",
         A,
         ""},
        {"a terminal transition",
         aFim,
         "",
         "error",
         "Nenhuma etapa avançada: esta transição não muda a etapa da Ordem de Serviço.",
         A,
         ""},
        {"a concluded workflow",
         AB,
         fmt::format("UPDATE workflow.instancia SET status = 'concluido' WHERE id = {}", Instancia),
         "error",
         "Nenhuma etapa avançada: o workflow desta Ordem de Serviço já está concluído.",
         A,
         ""},
        {"an approval asked first",
         AC,
         "",
         "success",
         "Aprovação solicitada. Aguardando resposta.",
         A,
         "aprovacao|Aprovação solicitada: Pular|Aguardando aprovação para prosseguir.|Ana|1"},
        {"the approved move",
         AC,
         fmt::format(
             "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES ({}, {}, 'aprovado')",
             Instancia,
             AC
         ),
         "success",
         "Etapa avançada: Pular",
         C,
         excecao + ",etapa|Pular||Ana|1"},
    };
    // Done after the table is built but before any row runs. The rows hold their Setup as text,
    // and that text is executed inside the loop. With the flag set, forcing AC asks for approval
    // and does not skip it.
    Db->ExecScript(fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AC));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Setup comes last in the script so that it can override the reset: the status is first
        // put to ativo and then, for the concluded case, to concluido; likewise old approvals are
        // deleted before an approved one is inserted.
        Db->ExecScript(fmt::format(
            "UPDATE workflow.instancia SET idetapa_atual = {}, status = 'ativo' WHERE id = {}; "
            "DELETE FROM workflow.aprovacao; {}",
            A,
            Instancia,
            c.Setup
        ));
        // Events are not cleared between rows, so the list grows and each row is measured against
        // its own starting point.
        const std::string before = Events();
        const ordered_json r = Run(c.Transicao, {{"forcar", true}, {"motivo_excecao", "cliente com pressa"}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(Current(), c.Stage);
        // For the first row the expected list is the old one plus
        // ",excecao|…,etapa|Diagnosticar||Ana|1". For a row without new events it must equal the
        // old list, without even a trailing comma.
        EXPECT_EQ(Events(), c.NewEvents.empty() ? before : before + "," + c.NewEvents);
    }
}

// A repeat waits on the open request instead of adding one: before, every repeat added a request, so one user could
// grow the approval lists until they failed for everyone.
TEST_F(TWfTransicaoTest, ApprovalIsRequestedUntilAnApprovedRequestIsUsedOnce) {
    // Laudo has to be answered first, otherwise the run would stop at the missing item and never
    // get as far as the approval.
    Answer("'ok'");
    Db->ExecScript(fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AB));
    int aprovacao = 0;
    // The first pass remembers the request id and the next two must return the same one. Comparing
    // the whole data object also fails the test if the reply gains or loses a key.
    for (int i = 0; i < 3; ++i) {
        const ordered_json r = Run(AB);
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["message"], "Aprovação solicitada. Aguardando resposta.");
        if (i == 0) aprovacao = r["data"].value("idaprovacao", 0);
        EXPECT_EQ(r["data"], ordered_json({{"pendente_aprovacao", true}, {"idaprovacao", aprovacao}}));
    }
    // Guards the loop's comparison: if the command answered 0 each time, the three replies would
    // agree with one another and the loop would pass.
    EXPECT_GT(aprovacao, 0);
    EXPECT_EQ(Current(), A);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', id, status, idtransicao), ',') FROM workflow.aprovacao"),
        fmt::format("{}|pendente|{}", aprovacao, AB)
    );
    // Three runs leave one request and one event: waiting on an open request does not write to the
    // event list again.
    EXPECT_EQ(
        Int(fmt::format(
            "SELECT count(*) FROM workflow.evento WHERE tipo = 'aprovacao' AND titulo = 'Aprovação solicitada: "
            "Diagnosticar' AND descricao = 'Aguardando aprovação para prosseguir.' AND idinstancia = {}",
            Instancia
        )),
        1
    );
    // Another transition of the stage has its own request.
    Db->ExecScript(fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AC));
    EXPECT_NE(Run(AC)["data"].value("idaprovacao", 0), aprovacao);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.aprovacao WHERE status = 'pendente'"), 2);
    // The request approved: the transition passes once and uses it.
    Db->ExecScript(fmt::format("UPDATE workflow.aprovacao SET status = 'aprovado' WHERE id = {}", aprovacao));
    // The approval is written straight into the table above. The move then stamps utilizado_em on
    // the request, and that stamp keeps it from being used again in the second AB run below.
    EXPECT_EQ(Run(AB)["message"], "Etapa avançada: Diagnosticar");
    EXPECT_EQ(Current(), B);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.aprovacao WHERE utilizado_em IS NOT NULL"), 1);
    // Back at A, the same transition asks again: the answered request is not the open one.
    MoveTo(A);
    const ordered_json again = Run(AB);
    EXPECT_EQ(again["message"], "Aprovação solicitada. Aguardando resposta.");
    EXPECT_NE(again["data"].value("idaprovacao", 0), aprovacao);
    EXPECT_EQ(Current(), A);
    // The three are the used AB request, the pending AC request and the new pending AB request.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.aprovacao"), 3);
}

// A stage with permission rows is left only by a profile allowed to move it on (or a holder of the configuration
// right), checked before anything is written: before, any user of the company moved every order and asked for
// approvals without end. A stage without permission rows stays open.
TEST_F(TWfTransicaoTest, OnlyAProfileAllowedToMoveTheStageOnRunsItsTransitions) {
    // With Laudo answered and AC set to ask for approval, a refusal below can only be traced to
    // the permission. AC also leaves the instance at A, so that AB can be run right after it.
    Answer("'ok'");
    Db->ExecScript(fmt::format("UPDATE workflow.transicao SET exige_aprovacao = TRUE WHERE id = {}", AC));
    const struct {
        std::string_view Name;
        std::string Permissions;  // perfil|pode_avancar rows of stage A
        bool ConfigRight;
        bool Moves;
    } cases[] = {
        {"a stage without permissions", "", false, true},
        {"only another profile may move it on", "bia|t", false, false},
        {"the user's profile may not move it on", "@|f,bia|t", false, false},
        {"the user's profile, spelt otherwise, may", " @ |t", false, true},
        {"the configuration right passes", "bia|t", true, true},
    };
    // "@": the user's login, in capitals.
    const std::string login = Scalar("SELECT upper(login) FROM usuario.\"user\" WHERE cod = 1");
    // A sales order on the same template, its field answered: its advance goes through the engine too.
    const int venda = Int("INSERT INTO vendas.vnd (codemp) VALUES (1) RETURNING cod");
    const ordered_json iniciada = Call("pedido.workflow_iniciar", {{"codvnd", venda}, {"idmodelo", Modelo}});
    ASSERT_EQ(iniciada["status"], "success") << iniciada.dump();
    const int instanciaVenda = iniciada["data"].value("idinstancia", 0);
    ASSERT_EQ(
        Call("pedido.workflow_resposta_salvar", {{"codvnd", venda}, {"idchecklist", Campo}, {"valor", "ok"}})["status"],
        "success"
    );
    // Its stage, events and stage visits.
    const auto estadoVenda = [&] {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', idetapa_atual, (SELECT count(*) FROM workflow.evento WHERE idinstancia = {0}), "
            "(SELECT count(*) FROM workflow.instancia_estado WHERE idinstancia = {0})) "
            "FROM workflow.instancia WHERE id = {0}",
            instanciaVenda
        ));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string permissions = c.Permissions;
        // Puts the login in place of the first "@". With login ana, " @ |t" becomes " ANA |t", so
        // that row also checks that spaces around a profile do not matter.
        if (const size_t at = permissions.find('@'); at != std::string::npos) permissions.replace(at, 1, login);
        MoveTo(A);
        // Rebuilds the permissions for each case. string_to_array cuts the list at commas and
        // split_part cuts each entry at the bar: "bia|t" gives profile bia with pode_avancar true.
        // NULLIF turns an empty list into NULL, from which unnest yields no rows, so the stage has
        // no permissions at all.
        Db->ExecScript(fmt::format(
            "DELETE FROM workflow.aprovacao; DELETE FROM workflow.etapa_permissao WHERE idetapa = {0}; "
            "UPDATE usuario.\"user\" SET status = TRUE, md_config = {1} WHERE cod = 1; "
            "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_avancar) "
            "SELECT {0}, split_part(r, '|', 1), split_part(r, '|', 2) = 't' "
            "  FROM unnest(string_to_array(NULLIF('{2}', ''), ',')) r",
            A,
            c.ConfigRight ? "TRUE" : "FALSE",
            permissions
        ));
        const std::string before = Events();
        // The approval request goes first because it does not change the stage; after AB the
        // instance would stand at B and AC would no longer start at its current stage.
        const ordered_json pedido = Run(AC);
        const ordered_json move = Run(AB);
        if (c.Moves) {
            EXPECT_EQ(pedido["message"], "Aprovação solicitada. Aguardando resposta.") << pedido.dump();
            EXPECT_EQ(move["message"], "Etapa avançada: Diagnosticar") << move.dump();
            EXPECT_EQ(Current(), B);
            // Back to A, so that the order screen's advance below starts from the same stage as
            // the engine's did.
            MoveTo(A);
        }
        // The order screen's own advance is held to the same right.
        const std::string antes = Events();
        const ordered_json avanco = Call("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}});
        // Stepping back leaves the stage too: from B (open to all) it goes back, from A it asks A's right.
        const ordered_json volta = Call("workflow.retroceder", {{"idos", Os}});
        if (c.Moves) {
            EXPECT_EQ(avanco["message"], "Workflow avançado com sucesso") << avanco.dump();
            EXPECT_EQ(volta["message"], "Workflow retornou para A") << volta.dump();
            EXPECT_EQ(Current(), A);
        } else {
            // A refused caller must leave nothing behind: no event from any of the four commands
            // and, by the count below, no approval request either, although AC is set to ask for
            // one.
            EXPECT_EQ(Events(), antes);
            for (const ordered_json& r : {pedido, move, avanco}) {
                EXPECT_EQ(r["status"], "error");
                EXPECT_EQ(r["message"], "Sem permissão para avançar esta etapa");
            }
            EXPECT_EQ(volta["status"], "error");
            EXPECT_EQ(volta["message"], "Sem permissão para retroceder esta etapa");
            EXPECT_EQ(Current(), A);
            EXPECT_EQ(Events(), before);
            EXPECT_EQ(Int("SELECT count(*) FROM workflow.aprovacao"), 0);
        }
        // A sales order's advance asks the same right of the stage it leaves.
        Db->ExecScript(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", A, instanciaVenda)
        );
        // Read after the sales instance is put back at A, since an allowed case leaves it at B.
        // The later comparison then covers just the advance.
        const std::string vendaAntes = estadoVenda();
        const ordered_json vendaAvanco = Call("pedido.workflow_avancar", {{"codvnd", venda}, {"idtransicao", AB}});
        if (c.Moves) {
            EXPECT_EQ(vendaAvanco["message"], "Pedido avançado no workflow") << vendaAvanco.dump();
            EXPECT_EQ(
                Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", instanciaVenda)), B
            );
        } else {
            EXPECT_EQ(vendaAvanco["status"], "error");
            EXPECT_EQ(vendaAvanco["message"], "Sem permissão para avançar esta etapa");
            EXPECT_EQ(estadoVenda(), vendaAntes);
        }
    }
}

// First checks that a step to a lower ordem is refused on each route, then that a terminal
// transition moves nothing, and last that closed workflows refuse even when going back is allowed.
TEST_F(TWfTransicaoTest, NoReturnRuleAndTerminalTransition) {
    Answer("'ok'");
    // Free mode is chosen on purpose: it passes over missing items and other stages' transitions,
    // yet the no-return rule still holds in it.
    Controle(R"({"modo": "livre", "permitirRetrocesso": false})");
    MoveTo(B);
    const ordered_json volta = Run(BA);
    EXPECT_EQ(volta["status"], "error");
    EXPECT_EQ(volta["message"], "Este processo não permite retornar para uma etapa anterior.");
    EXPECT_EQ(Current(), B);
    // Every other road back holds to the rule: the order screen's advance and step back, a sales order's advance.
    const int venda = Int("INSERT INTO vendas.vnd (codemp) VALUES (1) RETURNING cod");
    const ordered_json iniciada = Call("pedido.workflow_iniciar", {{"codvnd", venda}, {"idmodelo", Modelo}});
    ASSERT_EQ(iniciada["status"], "success") << iniciada.dump();
    // Selects by entity type and not by id; the sales order started above is the instance meant.
    // Both instances now stand at B, the state from which each route below tries to go back.
    Db->ExecScript(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE entidade_tipo = 'pedido'", B));
    const std::string antes = Events();
    const struct {
        const char* Command;
        ordered_json Data;
    } voltas[] = {
        {"workflow.avancar", {{"idos", Os}, {"idtransicao", BA}}},
        {"workflow.retroceder", {{"idos", Os}}},
        {"pedido.workflow_avancar", {{"codvnd", venda}, {"idtransicao", BA}}},
    };
    for (const auto& v : voltas) {
        SCOPED_TRACE(v.Command);
        const ordered_json r = Call(v.Command, v.Data);
        EXPECT_EQ(r["status"], "error");
        // Searches within the message, so a command may put its own text around the rule's
        // sentence.
        EXPECT_NE(
            r.value("message", "").find("Este processo não permite retornar para uma etapa anterior."),
            std::string::npos
        ) << r.dump();
    }
    // DISTINCT folds equal stages into one value, so the bare id of B proves that both instances
    // stayed there; a moved one would add a second id.
    EXPECT_EQ(
        Scalar("SELECT string_agg(DISTINCT idetapa_atual::text, ',') FROM workflow.instancia"), std::to_string(B)
    );
    EXPECT_EQ(Events(), antes);
    // The rule refuses a lower ordem, not an equal one: with B at 2, going to A was refused at 1
    // and passes at 2. A keeps the value 2 until the end of the test, where it is put back.
    Db->ExecScript(fmt::format("UPDATE workflow.etapa SET ordem = 2 WHERE id = {}", A));  // equal order passes
    EXPECT_EQ(Run(BA)["status"], "success");
    EXPECT_EQ(Current(), A);

    MoveTo(B);
    const ordered_json fim = Run(BFim);
    EXPECT_EQ(fim["message"], "Etapa avançada: Encerrar");
    EXPECT_EQ(fim["data"]["idetapa_destino"], 0);
    // The reply says the stage advanced, but the row still shows B and ativo: a terminal
    // transition does not conclude the workflow here.
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT concat_ws('|', idetapa_atual, status) FROM workflow.instancia WHERE id = {}", Instancia)
        ),
        fmt::format("{}|ativo", B)
    );
    // Exactly one line is expected. The count works because the instance id in the text comes from
    // the number range SetUp reserved.
    EXPECT_EQ(CountInLog(fmt::format("[OSWorkflow] Transição terminal executada para instância {}", Instancia)), 1);

    // Even where stepping back is allowed, a concluded workflow and one of a finished or cancelled order stay shut.
    Controle(R"({"modo": "livre", "permitirRetrocesso": true})");
    const std::string instanciaVenda =
        Scalar("SELECT id FROM workflow.instancia WHERE entidade_tipo = 'pedido' ORDER BY id LIMIT 1");
    // In the finished and cancelled cases the instance itself stays ativo, so the refusal comes
    // from the order's staos, even though the message is the one used for a concluded instance.
    const struct {
        const char* Name;
        std::string Setup;
        const char* Command;
        ordered_json Data;
        std::string Message;
    } encerrados[] = {
        {"a concluded workflow",
         fmt::format("UPDATE workflow.instancia SET status = 'concluido' WHERE id = {}", Instancia),
         "workflow.retroceder",
         {{"idos", Os}},
         fmt::format("Instância {} já está concluída", Instancia)},
        {"a finished order",
         fmt::format("UPDATE servico.os SET staos = 'F' WHERE cod = {}", Os),
         "workflow.retroceder",
         {{"idos", Os}},
         fmt::format("Instância {} já está concluída", Instancia)},
        {"a cancelled order",
         fmt::format("UPDATE servico.os SET staos = 'X' WHERE cod = {}", Os),
         "workflow.retroceder",
         {{"idos", Os}},
         fmt::format("Instância {} já está concluída", Instancia)},
        {"a concluded sales order's workflow",
         fmt::format("UPDATE workflow.instancia SET status = 'concluido' WHERE id = {}", instanciaVenda),
         "pedido.workflow_avancar",
         {{"codvnd", venda}, {"idtransicao", BA}},
         "Pedido sem workflow ativo"},
    };
    // The reset has no WHERE on the instances, so it covers both the service and the sales order.
    // The case's Setup runs after it and closes just one thing.
    for (const auto& c : encerrados) {
        SCOPED_TRACE(c.Name);
        Db->ExecScript(fmt::format(
            "UPDATE workflow.instancia SET idetapa_atual = {}, status = 'ativo'; UPDATE servico.os SET staos = 'E' "
            "WHERE cod = {}; {}",
            B,
            Os,
            c.Setup
        ));
        // Captures both instances, not just the one addressed, so a change to the wrong workflow
        // is noticed too. It is read after Setup, which means the closed state is the expected
        // one.
        const std::string estado = Scalar(
            "SELECT string_agg(concat_ws('|', id, idetapa_atual, status), ',' ORDER BY id) FROM workflow.instancia"
        );
        const std::string eventos = Events();
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(
            Scalar(
                "SELECT string_agg(concat_ws('|', id, idetapa_atual, status), ',' ORDER BY id) FROM workflow.instancia"
            ),
            estado
        );
        EXPECT_EQ(Events(), eventos);
    }
    // Reopens the order and sets A below B again. The step back then works, which shows that the
    // refusals above came from the closed state and not from the control settings.
    Db->ExecScript(fmt::format(
        "UPDATE servico.os SET staos = 'E' WHERE cod = {}; UPDATE workflow.etapa SET ordem = 1 WHERE id = {}", Os, A
    ));
    EXPECT_EQ(Call("workflow.retroceder", {{"idos", Os}})["message"], "Workflow retornou para A");
}

// An answer is written alike on a service order and a sales order: an empty text leaves a required field unanswered,
// a field of another template is not this instance's, and a template that locks finished stages keeps them.
TEST_F(TWfTransicaoTest, AnswersAreWrittenAlikeOnEveryRoad) {
    const int venda = Int("INSERT INTO vendas.vnd (codemp) VALUES (1) RETURNING cod");
    const ordered_json iniciada = Call("pedido.workflow_iniciar", {{"codvnd", venda}, {"idmodelo", Modelo}});
    ASSERT_EQ(iniciada["status"], "success") << iniciada.dump();
    const int instanciaVenda = iniciada["data"].value("idinstancia", 0);
    // This template belongs to company 1 as well, so the field is refused for being outside the
    // instance's template and not for its company.
    const int outroModelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Outro') RETURNING id");
    // The inner insert runs first and yields the stage id that the outer statement attaches the
    // field to.
    const int campoAlheio = Int(fmt::format(
        "INSERT INTO workflow.checklist (idetapa, nome) SELECT id, 'Alheio' FROM workflow.etapa WHERE id = {} "
        "RETURNING id",
        Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id", outroModelo
        ))
    ));
    // A field on the stage the instance moves to, used below to show that the lock on finished
    // stages leaves the current one writable.
    const int campoB = Int(
        fmt::format("INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({}, 1, 'Entrega') RETURNING id", B)
    );
    // The lambdas hide the differences between the routes, such as valor_texto against valor and
    // idos against codvnd. They capture by reference, so they may be used only while this test's
    // locals are alive, as in the loop below.
    const struct {
        const char* Name;
        int Instancia;
        std::function<ordered_json(int campo, const char* valor)> Salvar;
        std::function<ordered_json()> Avancar;
        std::string MovedMessage;
    } estradas[] = {
        {"service order",
         Instancia,
         [&](int campo, const char* valor) {
             return Call("os_workflow.resposta.salvar", {{"idos", Os}, {"idchecklist", campo}, {"valor_texto", valor}});
         },
         [&] {
             return Call("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}});
         },
         "Workflow avançado com sucesso"},
        {"sales order",
         instanciaVenda,
         [&](int campo, const char* valor) {
             return Call(
                 "pedido.workflow_resposta_salvar", {{"codvnd", venda}, {"idchecklist", campo}, {"valor", valor}}
             );
         },
         [&] {
             return Call("pedido.workflow_avancar", {{"codvnd", venda}, {"idtransicao", AB}});
         },
         "Pedido avançado no workflow"},
    };
    // Tells three states apart: "none" when there is no row, "NULL" when a row exists without
    // text, otherwise the text. The inner COALESCE handles a missing text and the outer one a
    // missing row.
    const auto resposta = [&](int instancia, int campo) {
        return Scalar(fmt::format(
            "SELECT COALESCE((SELECT COALESCE(valor_texto, 'NULL') FROM workflow.resposta WHERE idinstancia = {} AND "
            "idchecklist = {}), 'none')",
            instancia,
            campo
        ));
    };
    for (const auto& e : estradas) {
        SCOPED_TRACE(e.Name);
        const auto etapa = [&] {
            return Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", e.Instancia));
        };
        // Saving an empty text succeeds and creates a row, but the text is stored as NULL. That is
        // why the advance right after it still counts Laudo as unanswered.
        EXPECT_EQ(e.Salvar(Campo, "")["message"], "Resposta salva");
        EXPECT_EQ(resposta(e.Instancia, Campo), "NULL");
        const ordered_json fechado = e.Avancar();
        EXPECT_EQ(fechado["status"], "error");
        EXPECT_NE(
            fechado.value("message", "").find("Existem itens obrigatórios não preenchidos nesta etapa."),
            std::string::npos
        ) << fechado.dump();
        EXPECT_EQ(etapa(), A);

        const ordered_json alheio = e.Salvar(campoAlheio, "x");
        EXPECT_EQ(alheio["status"], "error");
        EXPECT_EQ(alheio["message"], "Campo não encontrado");
        EXPECT_EQ(resposta(e.Instancia, campoAlheio), "none");

        EXPECT_EQ(e.Salvar(Campo, "ok")["message"], "Resposta salva");
        EXPECT_EQ(e.Avancar()["message"], e.MovedMessage);
        EXPECT_EQ(etapa(), B);
        // The instance now stands at B, which makes A a finished stage. The lock is switched on
        // only at this point, so the answers saved earlier were not subject to it.
        Controle(R"({"bloquearEdicaoConcluida": true})");
        const ordered_json fechada = e.Salvar(Campo, "mudou");
        EXPECT_EQ(fechada["status"], "error");
        EXPECT_EQ(fechada["message"], "O processo rígido não permite alterar uma etapa já concluída.");
        EXPECT_EQ(resposta(e.Instancia, Campo), "ok");
        EXPECT_EQ(e.Salvar(campoB, "aberta")["message"], "Resposta salva");
        // The last stage is finished with the workflow, and no stage is open on an instance without one.
        for (const char* fim : {"status = 'concluido'", "idetapa_atual = NULL"}) {
            SCOPED_TRACE(fim);
            // Each round first restores B and ativo and then applies one ending, so the second
            // ending is tested on its own and not on top of the concluded status.
            Db->ExecScript(fmt::format(
                "UPDATE workflow.instancia SET idetapa_atual = {0}, status = 'ativo' WHERE id = {2}; UPDATE "
                "workflow.instancia SET {1} WHERE id = {2}",
                B,
                fim,
                e.Instancia
            ));
            // Clearing an answer is a change like any other: the empty value must be refused as
            // well, and "aberta" must survive both tries.
            for (const char* valor : {"forjada", ""}) {
                const ordered_json encerrada = e.Salvar(campoB, valor);
                EXPECT_EQ(encerrada["status"], "error");
                EXPECT_EQ(encerrada["message"], "O processo rígido não permite alterar uma etapa já concluída.");
            }
            EXPECT_EQ(resposta(e.Instancia, campoB), "aberta");
        }
        // Both routes use the same template, so the lock is removed to let the next one start
        // under the same rules as the first.
        Controle("{}");
    }
}

TEST_F(TWfTransicaoTest, TransitionMaintenance) {
    const ordered_json lista = Call("os_workflow.transicao.listar", {{"idetapa_origem", A}});
    ASSERT_EQ(lista["data"]["transicoes"].size(), 2u);
    // A reference into lista, which must stay alive while t is used.
    const ordered_json& t = lista["data"]["transicoes"][0];
    // Compares the exact dump, so both the set of keys and their order are fixed: ordered_json
    // keeps the order of insertion. The doubled braces are fmt's escapes within the raw string.
    EXPECT_EQ(
        t.dump(),
        fmt::format(
            R"({{"id":{},"idetapa_origem":{},"idetapa_destino":{},"label":"Diagnosticar","cor":"#3B82F6","icone":"",)"
            R"("ordem":0,"condicao_campo":null,"condicao_operador":null,"condicao_valor":"",)"
            R"("exige_checklists_obrig":true,"exige_aprovacao":false,"acao_automatica":null,"ativo":true,)"
            R"("nome_destino":"B"}})",
            AB,
            A,
            B
        )
    );
    // Index 1 of B's list is BFim, created after BA. Having no destination stage, it is listed
    // with a null name and is not left out.
    EXPECT_EQ(
        Call("os_workflow.transicao.listar", {{"idetapa_origem", B}})["data"]["transicoes"][1]["nome_destino"], nullptr
    );
    // The "null" after the bar is a JSON null turned into text. An SQL NULL would be skipped by
    // concat_ws and leave just "Encerrar".
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT concat_ws('|', label, acao_config::text) FROM workflow.transicao WHERE id = {}", BFim)
        ),
        "Encerrar|null"
    );

    // Sends an origin of C and no label, to show what an update keeps and what it resets. Expected
    // are origin A unchanged, destination C, the label reset to "Avançar" and the action trimmed
    // to "notificar".
    const ordered_json upd = Call(
        "os_workflow.transicao.salvar",
        {{"id", AB},
         {"idetapa_origem", C},
         {"idetapa_destino", C},
         {"condicao_campo", Campo},
         {"condicao_operador", "="},
         {"acao_automatica", " notificar "},
         {"acao_config", {{"email", true}}},
         {"exige_checklists_obrig", false}}
    );
    EXPECT_EQ(upd["message"], "Transição atualizada");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', idetapa_origem, idetapa_destino, label, condicao_campo, condicao_operador, "
            "exige_checklists_obrig, acao_automatica, acao_config::text) FROM workflow.transicao WHERE id = {}",
            AB
        )),
        fmt::format("{}|{}|Avançar|{}|=|f|notificar|{{\"email\": true}}", A, C, Campo)
    );
    EXPECT_EQ(
        Call("os_workflow.transicao.salvar", {{"id", 999999}, {"label", "x"}})["message"], "Transição não encontrada"
    );
    // Laudo was never answered here; the move passes because the update switched
    // exige_checklists_obrig off.
    EXPECT_EQ(Run(AB)["message"], "Etapa avançada: Avançar");
    // The automatic action is not seen running: the log names it as pending, once, with the
    // order's id.
    EXPECT_EQ(CountInLog(fmt::format("[OSWorkflow] Ação automática pendente: notificar | OS={}", Os)), 1);

    // Puts the instance back at AB's origin, so the refusal of the last run can come from the
    // removal and not from standing on another stage.
    MoveTo(A);
    EXPECT_EQ(Call("os_workflow.transicao.excluir", {{"id", AB}})["message"], "Transição removida");
    EXPECT_EQ(Call("os_workflow.transicao.listar", {{"idetapa_origem", A}})["data"]["transicoes"].size(), 1u);
    EXPECT_EQ(Run(AB)["message"], "Transição não encontrada");

    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // Each row leaves out or blanks one needed value; a label of one space counts as missing. The
    // unknown command is repeated in the message exactly as it was sent, capitals included.
    const TCase cases[] = {
        {"os_workflow.transicao.salvar", {{"idetapa_origem", A}, {"label", " "}}, "label obrigatório"},
        {"os_workflow.transicao.salvar", {{"label", "x"}}, "idetapa_origem obrigatório"},
        {"os_workflow.transicao.listar", ordered_json::object(), "idetapa_origem obrigatório"},
        {"os_workflow.transicao.excluir", ordered_json::object(), "id obrigatório"},
        {"os_workflow.transicao.executar", {{"idos", Os}}, "idos e idtransicao são obrigatórios"},
        {"Os_Workflow.Desconhecido", ordered_json::object(), "Comando não reconhecido: Os_Workflow.Desconhecido"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command);
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
}

// Each command is tried with an id of company 2 under company 1's token. The replies are the
// ordinary not-found ones, so they do not reveal that the row exists.
TEST_F(TWfTransicaoTest, AnotherCompanysOrderAndStageAreOutOfReach) {
    const int alheio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Alheio') RETURNING id");
    const int x =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'X') RETURNING id", alheio));
    const int y =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'Y') RETURNING id", alheio));
    // Written by SQL because the save command refuses a stage of another company, as the first
    // check below shows.
    const int xy = Int(fmt::format(
        "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'XY') RETURNING id",
        x,
        y
    ));
    const int osAlheia = Int("INSERT INTO servico.os (codemp) VALUES (2) RETURNING cod");
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual) VALUES ('os', {}, {}, "
        "{})",
        osAlheia,
        alheio,
        x
    ));
    // Free mode lifts the current-stage check, so the refusal of the foreign transition further
    // down cannot be put down to that check.
    Controle(R"({"modo": "livre"})");

    EXPECT_EQ(
        Call("os_workflow.transicao.salvar", {{"idetapa_origem", x}, {"label", "z"}})["message"], "Etapa não encontrada"
    );
    EXPECT_EQ(
        Call("os_workflow.transicao.salvar", {{"id", xy}, {"label", "z"}})["message"], "Transição não encontrada"
    );
    EXPECT_EQ(Call("os_workflow.transicao.excluir", {{"id", xy}})["message"], "Transição não encontrada");
    // Reads the row itself: after the refused update and the refused removal it still has its
    // label and is still active.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', label, ativo) FROM workflow.transicao WHERE id = {}", xy)), "XY|t"
    );
    EXPECT_TRUE(Call("os_workflow.transicao.listar", {{"idetapa_origem", x}})["data"]["transicoes"].empty());
    // Another company's order answers as one without an instance; its transition is not found for this company.
    EXPECT_EQ(
        Call("os_workflow.transicao.executar", {{"idos", osAlheia}, {"idtransicao", AB}})["message"],
        "OS não possui instância de workflow"
    );
    EXPECT_EQ(Run(xy)["message"], "Transição não encontrada");
    EXPECT_EQ(Current(), A);
    // Finds the foreign instance by its order id and checks that it still stands on its first
    // stage, so the refused run did not move it.
    EXPECT_EQ(Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE entidade_id = {}", osAlheia)), x);
}
}  // namespace
