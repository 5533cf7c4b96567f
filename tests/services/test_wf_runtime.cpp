/*
 * Checks the workflow.* commands that show, move and diagnose the workflow of an order, comparing
 * their replies and the rows they leave behind. The fixture puts one order at stage B of a
 * four-stage template; tests alter that state by SQL or by command and read it back. The view is
 * tried without an instance, complete, and with more data than a request may read. Advancing and
 * stepping back are checked through the instance, the stage history, the order's status and the
 * event rows, including two advances that meet on a row lock. The rest covers the template list,
 * the counts, the integrity report and orders of another company.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/ServicesDb.hpp"
#include "support/BuildPaths.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Company 1's template: stages A (1, status_os 'E'), B (2, status_os 'P'), C (3, inactive), D (4); fields in A
// (one in group "x", one without group, one inactive) and B; transitions A→B and B→end; an order of company 1
// whose instance stands at B.
class TWfRuntimeViewTest : public TServicesDb {
protected:
    void SetUp() override {
        TServicesDb::SetUp();
        // Written as an upsert so that user 1 ends up with this login and name whether or not the
        // tenant already has such a row; the instances name that user in coduser.
        Db->ExecScript(
            "INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (1, 'admin', 'Admin') "
            "ON CONFLICT (cod) DO UPDATE SET login = EXCLUDED.login, nome = EXCLUDED.nome"
        );
        // This text does not pass through fmt, so its JSON braces stand single, unlike those in
        // the formatted inserts.
        Modelo =
            Int("INSERT INTO workflow.modelo (codemp, nome, versao_atual, metadata) VALUES (1, 'Reparo', 2, "
                "'{\"controle\": {\"modo\": \"rigido\"}}') RETURNING id");
        A = Stage(1, "A", "'E'");
        B = Stage(2, "B", "'P'");
        C = Stage(3, "C", "NULL", false);
        D = Stage(4, "D", "NULL");
        // 'a1' has the lower ordem but belongs to a group, 'a2' has none. The view test relies on
        // this pair to show that the group is compared before ordem.
        Db->ExecScript(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, grupo, config) VALUES ({0}, 1, 'a1', 'x', NULL), "
            "({0}, 2, 'a2', NULL, '{{\"m\": 1}}');"
            "INSERT INTO workflow.checklist (idetapa, ordem, nome, ativo) VALUES ({0}, 3, 'off', FALSE), "
            "({1}, 1, 'b1', TRUE);",
            A,
            B
        ));
        AB = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'Ir') RETURNING "
            "id",
            A,
            B
        ));
        // Has no destination stage, which makes it terminal: taking it concludes the instance
        // instead of moving it.
        BFim = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, label, ordem) VALUES ({}, 'Fim', 1) RETURNING id", B
        ));
        Os =
            Int("INSERT INTO servico.os (codemp, obs, staos, dtalnc, dtaentrg, vlrtotliq, km) "
                "VALUES (1, 'Troca de tela', 'A', '2026-03-01', '2026-03-10', 350.5, 1200) RETURNING cod");
        // The order row is not given the instance's id here; the commands still find the instance
        // from idos alone.
        Instancia = Instance(Os, B, "ativo");
    }
    // The name is quoted by the statement but statusOs is pasted in as it comes, so callers pass
    // SQL text: "'E'" with its own quotes, or "NULL". A bool is formatted as true or false, which
    // SQL accepts.
    int Stage(int ordem, const char* nome, const char* statusOs, bool ativo = true) {
        return Int(fmt::format(
            "INSERT INTO workflow.etapa (idmodelo, ordem, nome, status_os, ativo) VALUES ({}, {}, '{}', {}, {}) "
            "RETURNING id",
            Modelo,
            ordem,
            nome,
            statusOs,
            ativo
        ));
    }
    // A modelo of 0 stands for the fixture's template. The creation time is fixed so that the
    // view's date can be compared exactly. Calling it twice for one order adds a second instance
    // and leaves the first in place.
    int Instance(int os, int etapa, const char* status, int modelo = 0) {
        return Int(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, "
            "status, coduser, dtacriacao) VALUES ('os', {}, {}, 2, {}, '{}', 1, '2026-03-01 08:00:00') RETURNING id",
            os,
            modelo ? modelo : Modelo,
            etapa,
            status
        ));
    }
    // Adds the tables that the view looks up without a workflow or servico schema. A file that
    // cannot be opened yields empty text, which the assertion catches before the script is run.
    // Inside a helper, a failing ASSERT ends the helper only and not the test that called it.
    void LoadSearchPathTables() {
        std::ifstream in(std::string(kSourceDir) + "/tests/sql/wf_runtime_sem_esquema.sql");
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_FALSE(text.str().empty());
        Db->ExecScript(text.str());
    }
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Answer(Token, command, data);
    }
    // Changes the current stage and nothing else: no history row, no event and no change of the
    // order's status.
    void MoveTo(int etapa) {
        Db->ExecScript(fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", etapa, Instancia));
    }
    // Lists the stage history in the order it was written, each entry as stage id and whether the
    // stay is still open. Stage 7 left and stage 6 entered after it reads "7|f,6|t".
    std::string States(int inst) {
        return Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', idetapa, dtasaida IS NULL), ',' ORDER BY id) FROM "
            "workflow.instancia_estado WHERE idinstancia = {}",
            inst
        ));
    }

    int Modelo = 0, A = 0, B = 0, C = 0, D = 0, AB = 0, BFim = 0, Os = 0, Instancia = 0;
};

// The sections in the order the view must give them; the tests compare the joined keys, so the
// order counts as much as the names.
const char* const kChaves[] = {
    "os",
    "instancia",
    "modelo",
    "etapaAtual",
    "etapas",
    "campos",
    "respostas",
    "transicoes",
    "anexos",
    "timeline",
    "aprovacoes",
    "permissoes",
    "financeiro",
    "pecas",
    "servicos"};

// An order of another company gets the same status and message as one that has no instance; only
// the os section differs, being empty too.
TEST_F(TWfRuntimeViewTest, ViewWithoutInstanceHasEveryKeyEmpty) {
    const int semInstancia = Int("INSERT INTO servico.os (codemp, obs) VALUES (1, 'nova') RETURNING cod");
    const int alheia = Int("INSERT INTO servico.os (codemp, obs) VALUES (2, 'alheia') RETURNING cod");
    // Gives the foreign order a real instance, so the empty view has to come from the company
    // check and not from a lack of data.
    Instance(alheia, A, "ativo");
    for (const int os : {semInstancia, alheia}) {
        SCOPED_TRACE(os);
        const ordered_json r = Call("workflow.runtime", {{"idos", os}});
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["message"], "OS sem instância de workflow");
        std::string keys;
        for (const auto& [key, value] : r["data"].items()) {
            keys += key + ",";
            if (key != "os") {
                EXPECT_TRUE(value.empty()) << key;
            }
        }
        // No _total keys here: they accompany the bounded sections only once an instance is
        // loaded.
        EXPECT_EQ(
            keys,
            "os,instancia,modelo,etapaAtual,etapas,campos,respostas,transicoes,anexos,timeline,aprovacoes,"
            "permissoes,financeiro,pecas,servicos,"
        );
        EXPECT_EQ(r["data"]["os"].empty(), os == alheia);
    }
    EXPECT_EQ(Call("workflow.runtime")["message"], "idos obrigatório");
}

// Reads the view three times: at B before the search-path tables exist, at A with them, and at B
// again for the permissions.
TEST_F(TWfRuntimeViewTest, ViewWithEverySectionAndItsFormats) {
    const int cli = Int("INSERT INTO geral.clientes (codemp, nome) VALUES (1, 'Maria') RETURNING cod");
    // The older event goes in first and one part is made inactive, so that the sorting of the
    // timeline and the filter on the lines both have something to act on.
    Db->ExecScript(fmt::format(
        "UPDATE servico.os SET codcli = {1} WHERE cod = {0};"
        "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, valor_json) "
        "SELECT {2}, id, 'ok', '[1]' FROM workflow.checklist WHERE nome = 'a1';"
        "INSERT INTO workflow.anexo (idinstancia, nome, dtaanexo) VALUES ({2}, 'f.jpg', '2026-03-05 14:07:30');"
        "INSERT INTO workflow.evento (idinstancia, tipo, titulo, dtaevento) VALUES ({2}, 'x', 'velho', "
        "'2026-03-04 10:00:00'), ({2}, 'y', 'novo', '2026-03-05 14:07:00');"
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, dtasolicit) VALUES ({2}, {3}, '2026-03-05 "
        "09:01:00');"
        "INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_anexar) VALUES ({4}, 'tec', TRUE);"
        "INSERT INTO servico.os_item (codos, tipo, codprd, descricao, qtd, vlr_unit, vlr_total, codloc_estq, "
        "codtecnico) VALUES ({0}, 'P', 7, 'Tela', 1, 300, 300, 2, NULL), ({0}, 'S', NULL, 'Troca', 1, 50.5, 50.5, "
        "NULL, 9), ({0}, 'P', 8, 'Velha', 1, 1, 1, NULL, NULL);"
        "UPDATE servico.os_item SET ativo = FALSE WHERE descricao = 'Velha';",
        Os,
        cli,
        Instancia,
        BFim,
        B
    ));
    // Without the search-path tables three sections stay empty and the view still answers.
    const ordered_json sem = Call("workflow.runtime", {{"idos", Os}});
    ASSERT_EQ(sem["message"], "Runtime carregado") << sem.dump();
    EXPECT_EQ(sem["data"]["financeiro"], ordered_json::object());
    EXPECT_EQ(sem["data"]["pecas"], ordered_json::array());
    EXPECT_EQ(sem["data"]["servicos"], ordered_json::array());
    // The instance still stands at B, so the fields listed are B's and not those of the whole
    // template.
    EXPECT_EQ(sem["data"]["campos"][0]["nome"], "b1");

    LoadSearchPathTables();
    Db->ExecScript(fmt::format(
        "INSERT INTO public.cntfin (iddoc_os, tipo, valor, ativo) VALUES ({0}, 'R', 100.50, TRUE), ({0}, 'R', 20, "
        "TRUE), ({0}, 'D', 30.25, TRUE), ({0}, 'X', 5, TRUE), ({0}, 'R', 999, FALSE);"
        "INSERT INTO public.produto (cod, ref) VALUES (7, 'TL-7');"
        "INSERT INTO public.usuario (id, nome) VALUES (9, 'Téc. João');",
        Os
    ));
    // At A the view must show two fields in group order and no permissions, since the only
    // permission row belongs to B.
    MoveTo(A);
    const ordered_json r = Call("workflow.runtime", {{"idos", Os}});
    ASSERT_EQ(r["status"], "success");
    const ordered_json& v = r["data"];
    std::string keys;
    for (const auto& [key, value] : v.items()) keys += key + ",";
    std::string expected;
    // The answers, attachments, approval requests and the order's lines are bounded: the count of all follows each.
    const std::string_view limitadas[] = {"respostas", "anexos", "aprovacoes", "pecas", "servicos"};
    // Puts the count right behind its section, so the expected text holds
    // "respostas,respostas_total,transicoes," in a row.
    for (const std::string k : kChaves) {
        const bool limitada = std::find(std::begin(limitadas), std::end(limitadas), k) != std::end(limitadas);
        expected += k + "," + (limitada ? k + "_total," : "");
    }
    EXPECT_EQ(keys, expected);
    for (const std::string_view k : limitadas) {
        // With so few rows no section is cut, so each total equals the number of rows shown.
        EXPECT_EQ(v[std::string(k) + "_total"], v[std::string(k)].size()) << k;
    }
    // Comparing the dump fixes key order and value types together: dates without a time, the
    // amount as a number, missing values as null. The column obs feeds both descricao and
    // observacao.
    EXPECT_EQ(
        v["os"].dump(),
        fmt::format(
            R"({{"cod":{},"descricao":"Troca de tela","status":"A","dta_abertura":"2026-03-01","dta_previsao":)"
            R"("2026-03-10","dta_fechamento":null,"codcliente":{},"codvendedor":null,"codveiculo":null,"km":1200,)"
            R"("placa":null,"observacao":"Troca de tela","valor_total":350.5,"nome_cliente":"Maria"}})",
            Os,
            cli
        )
    );
    EXPECT_EQ(v["instancia"]["dtacriacao"], "2026-03-01 08:00:00");
    EXPECT_EQ(v["modelo"]["modo_controle"], "rigido");
    EXPECT_EQ(v["modelo"]["metadata"], "{\"controle\": {\"modo\": \"rigido\"}}");
    EXPECT_EQ(v["etapaAtual"]["nome"], "A");
    EXPECT_EQ(v["etapaAtual"]["finaliza"], false);
    EXPECT_EQ(v["etapas"].size(), 3u);  // C is inactive
    ASSERT_EQ(v["campos"].size(), 2u);
    EXPECT_EQ(v["campos"][0]["nome"], "a2");  // the empty group comes first
    EXPECT_EQ(v["campos"][0]["config"], "{\"m\": 1}");
    // This is 'a1', stored with a NULL config, which the view gives as the text "null".
    EXPECT_EQ(v["campos"][1]["config"], "null");
    EXPECT_EQ(v["respostas"][0]["valor_json"], "[1]");
    EXPECT_EQ(v["transicoes"][0]["nome_destino"], "B");
    // Attachments, events and approvals use day first and drop the seconds, 14:07:30 becoming
    // 14:07, while the creation date of the instance keeps the year-first form with seconds.
    EXPECT_EQ(v["anexos"][0]["dtaanexo"], "05/03/2026 14:07");
    EXPECT_EQ(v["anexos"][0]["meta"], "null");
    // Newest first, although 'velho' was inserted before it.
    EXPECT_EQ(v["timeline"][0]["titulo"], "novo");
    EXPECT_EQ(v["timeline"][1]["dtaevento"], "04/03/2026 10:00");
    EXPECT_EQ(v["aprovacoes"][0]["dtasolicit"], "05/03/2026 09:01");
    EXPECT_EQ(v["aprovacoes"][0]["dtaresposta"], nullptr);
    EXPECT_EQ(v["aprovacoes"][0]["transicao_label"], "Fim");
    EXPECT_TRUE(v["permissoes"].empty());  // they are B's
    // The active 'R' rows give 100.50 + 20 = 120.50 and the 'D' row 30.25. The 'X' row of 5 is in
    // neither total yet lowers the balance: 120.50 - 30.25 - 5 = 85.25. The inactive 999 counts
    // nowhere. The amounts are texts with two decimals.
    EXPECT_EQ(
        v["financeiro"], ordered_json({{"total_receitas", "120.50"}, {"total_despesas", "30.25"}, {"saldo", "85.25"}})
    );
    // Lines of tipo 'P' are parts and those of tipo 'S' services; 'Velha' is a part too but
    // inactive.
    ASSERT_EQ(v["pecas"].size(), 1u);
    EXPECT_EQ(v["pecas"][0]["ref_produto"], "TL-7");
    EXPECT_EQ(v["pecas"][0]["codloc_estq"], 2);
    ASSERT_EQ(v["servicos"].size(), 1u);
    EXPECT_EQ(v["servicos"][0]["nome_tecnico"], "Téc. João");
    // Product references belong to parts only: a service has no such key, not even a null one.
    EXPECT_FALSE(v["servicos"][0].contains("ref_produto"));

    // The row set pode_anexar alone, so the other three flags must come out false and not null.
    MoveTo(B);
    EXPECT_EQ(
        Call("workflow.runtime", {{"idos", Os}})["data"]["permissoes"][0].dump(),
        R"({"perfil":"tec","pode_editar":false,"pode_avancar":false,"pode_aprovar":false,"pode_anexar":true})"
    );
}

// A section stays empty only for a table or column the tenant lacks (above); one the request cannot read whole
// fails the view, in each of the sections a user's rows can widen, never answered as loaded without it (texts with
// a width come back cut: the rows widen here through what is stored whole).
TEST_F(TWfRuntimeViewTest, ASectionPastWhatARequestReadsFailsTheView) {
    struct TCaso {
        const char* Section;
        std::string Rows;  // 20 MB in all: past the 16 MiB a request reads
    };
    // Both cases store 20,000,000 characters against the limit of 16,777,216 bytes: 20 attachments
    // of 1,000,000, or 4 answers of 5,000,000. An instance holds one answer per field, so the
    // answers must be spread over four fields, the inactive 'off' among them.
    const TCaso casos[] = {
        {"anexos",
         fmt::format(
             "INSERT INTO workflow.anexo (idinstancia, nome, meta) SELECT {}, 'f', jsonb_build_object('m', "
             "repeat('l', 1000000)) FROM generate_series(1, 20)",
             Instancia
         )},
        {"respostas",
         fmt::format(
             "INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_json) SELECT {}, c.id, "
             "jsonb_build_object('r', repeat('r', 5000000)) FROM workflow.checklist c WHERE c.nome IN ('a1', 'a2', "
             "'off', 'b1')",
             Instancia
         )},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Section);
        // Empties all three tables first, so that the section named in the trace is the only large
        // one and must itself cause the error.
        Db->ExecScript(
            "DELETE FROM workflow.anexo; DELETE FROM workflow.resposta; DELETE FROM workflow.aprovacao;" + c.Rows
        );
        const ordered_json r = Call("workflow.runtime", {{"idos", Os}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Dados lidos excedem o máximo de 16 MiB por requisição");
    }
    // Approval requests show their notes cut, so they no longer widen the view past what a request reads.
    Db->ExecScript(fmt::format(
        "DELETE FROM workflow.anexo; DELETE FROM workflow.resposta; DELETE FROM workflow.aprovacao; "
        "INSERT INTO workflow.aprovacao (idinstancia, idtransicao, obs) SELECT {}, {}, repeat('o', 1000000) FROM "
        "generate_series(1, 20)",
        Instancia,
        BFim
    ));
    const ordered_json r = Call("workflow.runtime", {{"idos", Os}});
    EXPECT_EQ(r["message"], "Runtime carregado");
    // The count covers all 20 requests, whatever is done to the length of their notes.
    EXPECT_EQ(r["data"]["aprovacoes_total"], 20);
    // A note of 1,000,000 letters is shown as its first 1000 followed by an ellipsis character,
    // which marks the cut.
    EXPECT_EQ(r["data"]["aprovacoes"][0]["obs"], std::string(1000, 'o') + "\u2026");
}

// The cancelled instance has the higher id, so a lookup that simply took the latest one would pick
// it. The view, the diagnostics and the advance must all settle on the older, active one.
TEST_F(TWfRuntimeViewTest, CancelledNewerInstanceIsIgnored) {
    const int cancelada = Instance(Os, A, "cancelada");
    EXPECT_GT(cancelada, Instancia);
    EXPECT_EQ(Call("workflow.runtime", {{"idos", Os}})["data"]["instancia"]["id"], Instancia);
    EXPECT_EQ(Call("workflow.debug", {{"idos", Os}})["data"]["instancia"], Instancia);
    EXPECT_EQ(Call("workflow.avancar", {{"idos", Os}, {"idtransicao", BFim}})["status"], "success");
    EXPECT_EQ(Scalar(fmt::format("SELECT status FROM workflow.instancia WHERE id = {}", Instancia)), "concluido");
    // The advance must not have touched the cancelled instance.
    EXPECT_EQ(Scalar(fmt::format("SELECT status FROM workflow.instancia WHERE id = {}", cancelada)), "cancelada");
}

TEST_F(TWfRuntimeViewTest, AdvanceThroughTheEngine) {
    // The timeline row is expected to carry this id. 'Outra' of the same company and 'Alheia' of
    // company 2 are there as wrong choices.
    const int msn = Int("INSERT INTO vendas.vndmsn (idemp, nome) VALUES (1, 'Sistema') RETURNING id");
    Db->ExecScript("INSERT INTO vendas.vndmsn (idemp, nome) VALUES (1, 'Outra'), (2, 'Alheia')");
    // A→B starts at A while the instance stands at B, so it is refused, with the reason placed
    // behind a fixed prefix.
    const ordered_json errada = Call("workflow.avancar", {{"idos", Os}, {"idtransicao", AB}});
    EXPECT_EQ(errada["status"], "error");
    EXPECT_EQ(
        errada["message"],
        fmt::format(
            "Erro ao avançar workflow: Transição {} inválida ou não permitida na etapa atual da instância {}",
            AB,
            Instancia
        )
    );
    // A terminal transition concludes the instance, which stays on B and is named after it.
    const ordered_json r = Call("workflow.avancar", {{"idos", Os}, {"idtransicao", BFim}});
    EXPECT_EQ(r["message"], "Workflow avançado com sucesso");
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', idemp, iduser, idmsn, obs) FROM servico.tbupdmsn WHERE idos = {}", Os)
        ),
        fmt::format("1|1|{}|Avançou para: B", msn)
    );
    // Besides the timeline row, the order itself is left pointing at the same message.
    EXPECT_EQ(Int(fmt::format("SELECT idmsn FROM servico.os WHERE cod = {}", Os)), msn);
    // Repeating the advance changes nothing and gets a text of its own, without the prefix used
    // for a refused transition.
    const ordered_json again = Call("workflow.avancar", {{"idos", Os}, {"idtransicao", BFim}});
    EXPECT_EQ(again["message"], "Workflow já concluído — use Finalizar OS para encerrar");
    // The workflow is already concluded at this point, yet the missing argument is what gets
    // reported: it is checked first.
    EXPECT_EQ(Call("workflow.avancar", {{"idos", Os}})["message"], "idtransicao obrigatório");
}

// Two advances over the terminal transition at once: the test holds the instance's lock until both wait for it;
// the second then finds the workflow concluded, so one transition event and one timeline row are written.
TEST_F(TWfRuntimeViewTest, OfTwoTerminalAdvancesAtOnceOneConcludes) {
    Db->ExecScript("INSERT INTO vendas.vndmsn (idemp, nome) VALUES (1, 'Sistema')");
    // Gives the second advance its own session beside the fixture's Token.
    const std::string outro =
        Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    // The lock is held on a connection of its own, which leaves Db free to watch for the waiting
    // requests.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec(fmt::format("SELECT 1 FROM workflow.instancia WHERE id = {} FOR UPDATE", Instancia));
    // Sized before the threads start: each writes only its own element, so no lock is needed as
    // long as the vector is not resized meanwhile.
    std::vector<std::string> m(2);
    const ordered_json data = {{"idos", Os}, {"idtransicao", BFim}};
    std::thread first([&] { m[0] = Answer(Token, "workflow.avancar", data).value("message", ""); });
    std::thread second([&] { m[1] = Answer(outro, "workflow.avancar", data).value("message", ""); });
    // An EXPECT on purpose fits here: leaving the test at this point would destroy threads not yet
    // joined, which ends the whole process. Execution has to go on to the COMMIT, which frees both
    // requests, and to the joins.
    EXPECT_TRUE(WaitForLockWaiters(*Db, 2));
    trava->Exec("COMMIT");
    first.join();
    second.join();
    // Either request may get the lock first, so the messages are sorted before they are compared.
    std::sort(m.begin(), m.end());
    EXPECT_EQ(
        m,
        (std::vector<std::string>{
            "Workflow avançado com sucesso", "Workflow já concluído — use Finalizar OS para encerrar"})
    );
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', (SELECT count(*) FROM workflow.evento WHERE idinstancia = {0} AND tipo = "
            "'transicao'), (SELECT count(*) FROM servico.tbupdmsn WHERE idos = {1}), (SELECT status FROM "
            "workflow.instancia WHERE id = {0}))",
            Instancia,
            Os
        )),
        "1|1|concluido"
    );
}

// Walks one order through the step back: from B to A, refused at the first stage, refused when
// concluded, from D over an inactive stage, and refused when the order is cancelled.
TEST_F(TWfRuntimeViewTest, StepBack) {
    // The fixture's instance has no history; this open row for B lets the test see it closed when
    // the stage is left.
    Db->ExecScript(
        fmt::format("INSERT INTO workflow.instancia_estado (idinstancia, idetapa) VALUES ({}, {})", Instancia, B)
    );
    const ordered_json r = Call("workflow.retroceder", {{"idos", Os}});
    EXPECT_EQ(r["message"], "Workflow retornou para A");
    EXPECT_EQ(r["data"], ordered_json({{"idetapa", A}}));
    // B's stay is closed and a new open one for A is written after it.
    EXPECT_EQ(States(Instancia), fmt::format("{}|f,{}|t", B, A));
    // The order began with status 'A' and now has 'E', the status_os of stage A.
    EXPECT_EQ(Scalar(fmt::format("SELECT staos FROM servico.os WHERE cod = {}", Os)), "E");
    // concat_ws leaves out NULL arguments, so nome_user is tested with IS NULL to keep its place
    // in the text.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', tipo, titulo, descricao, nome_user IS NULL, coduser) FROM workflow.evento WHERE "
            "idinstancia = {}",
            Instancia
        )),
        "retrocesso|Etapa reaberta|Retornou para: A|t|1"
    );
    const ordered_json primeira = Call("workflow.retroceder", {{"idos", Os}});
    EXPECT_EQ(primeira["status"], "error");
    EXPECT_EQ(primeira["message"], "A OS já está na primeira etapa");

    // A concluded instance at D is not reopened.
    Db->ExecScript(fmt::format(
        "UPDATE workflow.instancia SET idetapa_atual = {}, status = 'concluido' WHERE id = {}", D, Instancia
    ));
    EXPECT_EQ(
        Call("workflow.retroceder", {{"idos", Os}})["message"], fmt::format("Instância {} já está concluída", Instancia)
    );
    // Read back to make sure that the refusal changed neither the stage nor the status.
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT concat_ws('|', idetapa_atual, status) FROM workflow.instancia WHERE id = {}", Instancia)
        ),
        fmt::format("{}|concluido", D)
    );
    // Back from D lands on B (C is inactive); B's status_os is copied.
    Db->ExecScript(fmt::format("UPDATE workflow.instancia SET status = 'ativo' WHERE id = {}", Instancia));
    // Stage 4 goes to stage 2 and not 3, since inactive stages are passed over.
    EXPECT_EQ(Call("workflow.retroceder", {{"idos", Os}})["message"], "Workflow retornou para B");
    EXPECT_EQ(Scalar(fmt::format("SELECT staos FROM servico.os WHERE cod = {}", Os)), "P");

    // A cancelled order stays cancelled, and its workflow where it stands.
    Db->ExecScript(fmt::format("UPDATE servico.os SET staos = 'X' WHERE cod = {}", Os));
    // The instance is active and at B, where the first step back succeeded, so only the order's
    // status 'X' can cause this refusal. The text is the one used for a concluded instance.
    EXPECT_EQ(
        Call("workflow.retroceder", {{"idos", Os}})["message"], fmt::format("Instância {} já está concluída", Instancia)
    );
    EXPECT_EQ(
        Scalar(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", Instancia)), std::to_string(B)
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT staos FROM servico.os WHERE cod = {}", Os)), "X");
}

TEST_F(TWfRuntimeViewTest, TemplateChoice) {
    // 'Pedido' is meant for another use, 'Alheio' belongs to company 2, and the last two are
    // archived and inactive: none of the four may be listed. 'Comum' has no metadata and 'Reparo'
    // names no aplicacao, and both still count as templates for orders. The parameter row is
    // removed to test its absence.
    Db->ExecScript(
        "INSERT INTO workflow.modelo (codemp, nome, metadata) VALUES (0, 'Comum', NULL), (1, 'Pedido', "
        "'{\"aplicacao\": \"pedido\"}'), (1, 'Explícito', '{\"aplicacao\": \"os\"}'), (2, 'Alheio', '{}');"
        "INSERT INTO workflow.modelo (codemp, nome, status) VALUES (1, 'Arquivado', 'arquivado');"
        "INSERT INTO workflow.modelo (codemp, nome, ativo) VALUES (1, 'Inativo', FALSE);"
        "DELETE FROM vendas.parametros WHERE idemp = 1;"
    );
    const ordered_json r = Call("workflow.modelos");
    EXPECT_EQ(r["message"], "Modelos carregados");
    std::string nomes;
    for (const ordered_json& m : r["data"]["modelos"]) nomes += m["nome"].get<std::string>() + ",";
    // The company's own templates come before the shared one of company 0, which sorting by name
    // alone would have put first.
    EXPECT_EQ(nomes, "Explícito,Reparo,Comum,");
    // Missing metadata is given as the text "{}", whereas a missing config elsewhere is given as
    // "null".
    EXPECT_EQ(r["data"]["modelos"][2]["metadata"], "{}");
    // Without a parameter row the configured template is 0, not null.
    EXPECT_EQ(r["data"]["idwf_os_modelo"], 0);
    Db->ExecScript(fmt::format("INSERT INTO vendas.parametros (idemp, idwf_os_modelo) VALUES (1, {})", Modelo));
    EXPECT_EQ(Call("workflow.modelos")["data"]["idwf_os_modelo"], Modelo);
}

// Fields and transitions are counted for the current stage: at B that is 'b1' and 'Fim', one of
// each, though the template holds more of both.
TEST_F(TWfRuntimeViewTest, DiagnosticsCounts) {
    const ordered_json r = Call("workflow.debug", {{"idos", Os}});
    EXPECT_EQ(r["message"], "");
    EXPECT_EQ(
        r["data"].dump(),
        fmt::format(
            R"({{"instancia":{},"modelo":"Reparo","etapa":"B","campos":1,"respostas":0,"transicoes":1,"eventos":0,)"
            R"("anexos":0,"aprovacoes":0}})",
            Instancia
        )
    );
    const int semInstancia = Int("INSERT INTO servico.os (codemp) VALUES (1) RETURNING cod");
    const ordered_json vazio = Call("workflow.debug", {{"idos", semInstancia}});
    EXPECT_EQ(vazio["message"], "OS sem instância de workflow");
    // The reply keeps the same keys without an instance, with zeros and a fixed text in place of
    // the template's name.
    EXPECT_EQ(
        vazio["data"].dump(),
        R"({"instancia":0,"modelo":"sem workflow","etapa":"","campos":0,"respostas":0,"transicoes":0,"eventos":0,)"
        R"("anexos":0,"aprovacoes":0})"
    );
}

TEST_F(TWfRuntimeViewTest, IntegrityReport) {
    // Healthy: 5 active fields, 5 answers, a transition out of the current stage.
    Db->ExecScript(fmt::format(
        "INSERT INTO workflow.checklist (idetapa, ordem, nome) VALUES ({0}, 2, 'b2'), ({0}, 3, 'b3');"
        "INSERT INTO workflow.resposta (idinstancia, idchecklist) SELECT {1}, c.id FROM workflow.checklist c "
        "JOIN workflow.etapa e ON e.id = c.idetapa WHERE e.idmodelo = {2} AND c.ativo;",
        B,
        Instancia,
        Modelo
    ));
    const ordered_json ok = Call("workflow.integridade", {{"idos", Os}});
    EXPECT_EQ(ok["message"], "Workflow OK — 5 respostas — integridade 100%");
    EXPECT_EQ(
        ok["data"],
        ordered_json(
            {{"ok", true},
             {"instancia", Instancia},
             {"campos", 5},
             {"respostas", 5},
             {"transicoes", 1},
             {"problemas", ordered_json::array()}}
        )
    );

    // Each break is made, reported and undone.
    struct TCase {
        const char* Name;
        std::string Break;
        // The cases share one instance, so each Undo has to bring back the healthy state or the
        // next case would report extra findings.
        std::string Undo;
        // Compared as a vector, so the order in which findings are reported matters too.
        std::vector<std::string> Findings;
    };
    const std::string inactiveAnswer = fmt::format(
        "INSERT INTO workflow.resposta (idinstancia, idchecklist) SELECT {}, id FROM workflow.checklist WHERE nome = "
        "'off'",
        Instancia
    );
    // One break may lead to two findings. An answer to 'off' is both an orphan and tied to an
    // inactive field, and a stage of another template also has no transitions out. The approval
    // names a transition that does not exist, which is reported like an inactive one. Undoing the
    // missing answer inserts for all active fields and lets ON CONFLICT skip the four still there.
    const TCase cases[] = {
        {"missing answer row",
         "DELETE FROM workflow.resposta WHERE id = (SELECT max(id) FROM workflow.resposta)",
         fmt::format(
             "INSERT INTO workflow.resposta (idinstancia, idchecklist) SELECT {}, c.id FROM workflow.checklist c "
             "WHERE c.ativo ON CONFLICT (idinstancia, idchecklist) DO NOTHING",
             Instancia
         ),
         {"AVISO: 1 campo(s) sem linha de resposta (esperado 5, encontrado 4)"}},
        {"answer of an inactive field",
         inactiveAnswer,
         "DELETE FROM workflow.resposta WHERE idchecklist IN (SELECT id FROM workflow.checklist WHERE nome = 'off')",
         {"AVISO: 1 resposta(s) órfã(s) sem campo correspondente",
          "AVISO: 1 resposta(s) apontam para campo inativo ou de outro modelo"}},
        {"pending approval of an inactive transition",
         fmt::format("INSERT INTO workflow.aprovacao (idinstancia, idtransicao) VALUES ({}, 999999)", Instancia),
         "DELETE FROM workflow.aprovacao",
         {"AVISO: Aprovações pendentes referenciam transições inativas"}},
        {"no way out",
         fmt::format("UPDATE workflow.transicao SET ativo = FALSE WHERE id = {}", BFim),
         fmt::format("UPDATE workflow.transicao SET ativo = TRUE WHERE id = {}", BFim),
         {"AVISO: Etapa atual não possui transições — workflow bloqueado"}},
        {"stage of another template",
         fmt::format(
             "WITH m AS (INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Outro') RETURNING id), "
             "e AS (INSERT INTO workflow.etapa (id, idmodelo, ordem, nome) SELECT 999999, id, 1, 'Outra' FROM m "
             "RETURNING id) "
             "UPDATE workflow.instancia SET idetapa_atual = (SELECT id FROM e) WHERE id = {}",
             Instancia
         ),
         fmt::format("UPDATE workflow.instancia SET idetapa_atual = {} WHERE id = {}", B, Instancia),
         {fmt::format("ERRO: Etapa 999999 não pertence ao modelo {}", Modelo),
          "AVISO: Etapa atual não possui transições — workflow bloqueado"}},
        {"inactive template",
         fmt::format("UPDATE workflow.modelo SET ativo = FALSE WHERE id = {}", Modelo),
         fmt::format("UPDATE workflow.modelo SET ativo = TRUE WHERE id = {}", Modelo),
         {fmt::format("ERRO: Modelo {} não existe ou está inativo", Modelo)}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Db->ExecScript(c.Break);
        const ordered_json r = Call("workflow.integridade", {{"idos", Os}});
        // Runs as soon as the reply is held, before any check on it.
        Db->ExecScript(c.Undo);
        EXPECT_EQ(r["data"]["ok"], false);
        std::vector<std::string> found;
        for (const ordered_json& p : r["data"]["problemas"]) found.push_back(p.get<std::string>());
        EXPECT_EQ(found, c.Findings);
        // The number counts errors and warnings alike, and a single warning is enough to make ok
        // false.
        EXPECT_EQ(r["message"], fmt::format("Integridade FALHOU — {} problema(s)", c.Findings.size()));
    }
    // Confirms that the undo statements together left the workflow as healthy as it was at the
    // start.
    EXPECT_EQ(Call("workflow.integridade", {{"idos", Os}})["data"]["ok"], true);
}

// Sends every command used in this suite that takes an order to one of company 2, and then checks
// that its rows are unchanged.
TEST_F(TWfRuntimeViewTest, AnotherCompanysOrderIsOutOfReach) {
    const int alheia = Int("INSERT INTO servico.os (codemp, staos) VALUES (2, 'A') RETURNING cod");
    // The instance uses company 1's own template and is active at B, so nothing but the order's
    // company stands in the way of the commands.
    const int inst = Instance(alheia, B, "ativo");
    // An open history row, so that a step back which wrongly went through would show up in States.
    Db->ExecScript(fmt::format("INSERT INTO workflow.instancia_estado (idinstancia, idetapa) VALUES ({}, {})", inst, B)
    );
    struct TCase {
        const char* Command;
        ordered_json Data;
        const char* Status;
        const char* Message;
    };
    // Reading commands succeed and say that there is no instance, moving commands fail; both speak
    // as if the workflow had never been started.
    const TCase cases[] = {
        {"workflow.runtime", {{"idos", alheia}}, "success", "OS sem instância de workflow"},
        {"workflow.debug", {{"idos", alheia}}, "success", "OS sem instância de workflow"},
        {"workflow.integridade", {{"idos", alheia}}, "success", "Integridade FALHOU — sem instância"},
        {"workflow.avancar", {{"idos", alheia}, {"idtransicao", BFim}}, "error", "Esta OS não tem workflow iniciado"},
        {"workflow.retroceder", {{"idos", alheia}}, "error", "Esta OS não tem workflow iniciado"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Command);
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
    }
    // Stage, instance status and order status must be what the inserts set, as the replies alone
    // would not reveal a write.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', i.idetapa_atual, i.status, o.staos) FROM workflow.instancia i JOIN servico.os o ON "
            "o.cod = i.entidade_id WHERE i.id = {}",
            inst
        )),
        fmt::format("{}|ativo|A", B)
    );
    EXPECT_EQ(States(inst), fmt::format("{}|t", B));
    EXPECT_EQ(Call("workflow.Sumir")["message"], "Comando não reconhecido: workflow.Sumir");
}
}  // namespace
