/*
 * Runs the workflow engine against a PostgreSQL database and judges it by the rows it leaves
 * behind, not by return values alone. A fixture seeds one small template per test, and its two
 * helpers drive the engine's start and advance calls. The tests then join columns of the instance,
 * stage history, answer and event tables into one string, so a single comparison covers a whole
 * row or an ordered list of rows. They cover a normal run to the end, refused calls that must
 * leave the tables untouched, and two advances racing for one instance.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/uWorkflowEngine.hpp"
#include "services/ServicesDb.hpp"

namespace {
// A template with stages A (ordem 1) and B (ordem 2, stored first), transitions A→B and B→end, and form fields.
class TWorkflowEngineTest : public TServicesDb {
protected:
    // The base SetUp has to run first, since each insert here goes through its database. Ids are
    // then collected parent before child: the template before its stages, the stages before the
    // checklist and transitions that refer to them. Because B is inserted before A, an engine that
    // took the first stored stage instead of the lowest ordem would start at B and fail the tests.
    void SetUp() override {
        TServicesDb::SetUp();
        User = Int("INSERT INTO usuario.\"user\" (login, nome) VALUES ('ana', 'Ana Souza') RETURNING cod");
        Modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Assistência') RETURNING id");
        EtapaB = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 2, 'B') RETURNING id", Modelo)
        );
        EtapaA = Int(
            fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'A') RETURNING id", Modelo)
        );
        // Stage A gets two active items; B gets one active and one inactive. A start is therefore
        // expected to create three answers, with 'b-off' left out.
        Db->ExecScript(fmt::format(
            "INSERT INTO workflow.checklist (idetapa, nome, ordem, ativo) VALUES "
            "({0}, 'a1', 1, TRUE), ({0}, 'a2', 2, TRUE), ({1}, 'b1', 1, TRUE), ({1}, 'b-off', 2, FALSE)",
            EtapaA,
            EtapaB
        ));
        AParaB = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'Ir') RETURNING "
            "id",
            EtapaA,
            EtapaB
        ));
        // A NULL destination marks the transition that ends the workflow.
        BFim = Int(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, NULL, 'Fim') "
            "RETURNING id",
            EtapaB
        ));
    }

    // The user is a parameter here, unlike in Advance, so that a test can also start an instance
    // as user 0. The command is a named local because the engine works on it until Start returns.
    int Start(int user, int modelo, int entidade = 77) {
        auto cmd = Command();
        TWorkflowEngine engine(*cmd, user);
        return engine.Start(modelo, "os", entidade);
    }
    // Each call takes its own command, which matters when two threads call this at once.
    void Advance(int inst, int tr) {
        auto cmd = Command();
        TWorkflowEngine(*cmd, User).Advance(inst, tr);
    }

    int User = 0, Modelo = 0, EtapaA = 0, EtapaB = 0, AParaB = 0, BFim = 0;
};

TEST_F(TWorkflowEngineTest, StartStandsAtTheLowestOrderWithEmptyAnswersAndAnEvent) {
    const int inst = Start(User, Modelo);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, status, "
            "coduser) "
            "FROM workflow.instancia WHERE id = {}",
            inst
        )),
        fmt::format("os|77|{}|1|{}|ativo|{}", Modelo, EtapaA, User)
    );
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', idetapa, coduser_entrada, dtasaida IS NULL), ',') "
            "FROM workflow.instancia_estado WHERE idinstancia = {}",
            inst
        )),
        fmt::format("{}|{}|t", EtapaA, User)
    );
    // Answers for both stages exist from the start, although the instance still stands at A.
    // Sorting by answer id also pins the order of creation: A's items come before B's, even though
    // B was stored first.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(c.nome, ',' ORDER BY r.id) FROM workflow.resposta r "
            "JOIN workflow.checklist c ON c.id = r.idchecklist WHERE r.idinstancia = {}",
            inst
        )),
        "a1,a2,b1"
    );
    // concat_ws skips NULL arguments, so the gap in "iniciado||null" shows that descricao is an
    // empty string. For the same reason the final "null" is real text from dados, not an SQL NULL.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', coduser, nome_user, tipo, titulo, descricao, dados::text) "
            "FROM workflow.evento WHERE idinstancia = {}",
            inst
        )),
        fmt::format("{}|Ana Souza|criada|Workflow iniciado||null", User)
    );

    // A second start for the same record is a second instance with answers of its own; user 0 has no name.
    const int second = Start(0, Modelo);
    EXPECT_NE(second, inst);
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.resposta WHERE idinstancia = {}", second)), 3);
    EXPECT_EQ(Scalar(fmt::format("SELECT nome_user FROM workflow.evento WHERE idinstancia = {}", second)), "");
}

TEST_F(TWorkflowEngineTest, PublishedVersionIsRecorded) {
    Db->ExecScript(fmt::format("UPDATE workflow.modelo SET versao_atual = 4 WHERE id = {}", Modelo));
    const int inst = Start(User, Modelo);
    EXPECT_EQ(Int(fmt::format("SELECT versao_modelo FROM workflow.instancia WHERE id = {}", inst)), 4);
}

// Finishing keeps idetapa_atual at B and changes only the status, so the last stage stays readable
// on a concluded instance.
TEST_F(TWorkflowEngineTest, AdvanceThenFinish) {
    const int inst = Start(User, Modelo);
    Advance(inst, AParaB);
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', idetapa_atual, status) FROM workflow.instancia WHERE id = {}", inst)),
        fmt::format("{}|ativo", EtapaB)
    );
    Advance(inst, BFim);
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', idetapa_atual, status) FROM workflow.instancia WHERE id = {}", inst)),
        fmt::format("{}|concluido", EtapaB)
    );
    // Both history rows must be closed and carry the leaving user. With A = 2, B = 1 and user 5
    // the expected text is "2|5|t|5,1|5|t|5".
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', idetapa, coduser_entrada, dtasaida IS NOT NULL, coduser_saida), ',' "
            "ORDER BY id) FROM workflow.instancia_estado WHERE idinstancia = {}",
            inst
        )),
        fmt::format("{0}|{2}|t|{2},{1}|{2}|t|{2}", EtapaA, EtapaB, User)
    );
    // Transition titles use the name of the destination stage, not the label 'Ir' or 'Fim';
    // without a destination the title says "Concluído".
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', tipo, titulo, nome_user), ',' ORDER BY id) FROM workflow.evento "
            "WHERE idinstancia = {}",
            inst
        )),
        "criada|Workflow iniciado|Ana Souza,transicao|Avançou para: B|Ana Souza,transicao|Avançou para: "
        "Concluído|Ana Souza"
    );
}

TEST_F(TWorkflowEngineTest, RefusalsChangeNothing) {
    const int inst = Start(User, Modelo);
    const int vazio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Vazio') RETURNING id");
    struct TCase {
        std::string Name;
        std::function<void()> Call;
        std::string Message;
    };
    // BFim leaves from B while the instance stands at A, so it is refused. A missing instance
    // gives the same message as a wrong stage, with only the ids differing.
    const TCase cases[] = {
        {"model id below 1", [&] { Start(User, 0); }, "WorkflowEngine.Start: idmodelo inválido"},
        {"model without stages",
         [&] { Start(User, vazio); },
         fmt::format("WorkflowEngine.Start: modelo {} não tem etapas cadastradas", vazio)},
        {"instance id below 1", [&] { Advance(0, AParaB); }, "Advance: instanciaID inválido"},
        {"transition id below 1", [&] { Advance(inst, 0); }, "Advance: transicaoID inválido"},
        {"transition from another stage",
         [&] { Advance(inst, BFim); },
         fmt::format("Transição {} inválida ou não permitida na etapa atual da instância {}", BFim, inst)},
        {"instance that does not exist",
         [&] { Advance(inst + 1000, AParaB); },
         fmt::format("Transição {} inválida ou não permitida na etapa atual da instância {}", AParaB, inst + 1000)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            c.Call();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.Message);
        }
    }
    // These counts span whole tables, so the one row in each is from the successful start at the
    // top. A refused call that wrote anything before failing would raise a count or move the
    // current stage.
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.instancia"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.instancia_estado"), 1);
    EXPECT_EQ(Int("SELECT count(*) FROM workflow.evento"), 1);
    EXPECT_EQ(Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", inst)), EtapaA);
}

TEST_F(TWorkflowEngineTest, OfTwoConcurrentAdvancesExactlyOneWins) {
    const int etapaC =
        Int(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 3, 'C') RETURNING id", Modelo));
    const int aParaC = Int(fmt::format(
        "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'C') RETURNING id",
        EtapaA,
        etapaC
    ));
    const int inst = Start(User, Modelo);

    // Hold the instance so that both advances reach its lock before either can take it.
    auto holder = Tenant.Connect();
    holder->ExecScript("BEGIN");
    holder->Exec(fmt::format("SELECT 1 FROM workflow.instancia WHERE id = {} FOR UPDATE", inst));

    std::atomic<int> wins{0};
    std::atomic<int> refused{0};
    // Only the refusal text counts as refused. Any other runtime error raises neither counter, so
    // the final checks on both fail.
    auto advance = [&](int tr) {
        try {
            Advance(inst, tr);
            ++wins;
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("inválida ou não permitida") != std::string::npos) ++refused;
        }
    };
    std::thread first(advance, AParaB);
    std::thread second(advance, aParaC);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Counts this database's sessions waiting on a lock; the holder itself is idle and not
    // counted. Two waiters mean both advances are queued behind it.
    while (Int(fmt::format(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND wait_event_type = 'Lock'", Tenant.Name()
           )) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling, bounded by the deadline
    }
    // The commit frees the row and must come before the joins, or both threads would wait on the
    // holder while the test waited on them.
    holder->ExecScript("COMMIT");
    first.join();
    second.join();

    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    const int atual = Int(fmt::format("SELECT idetapa_atual FROM workflow.instancia WHERE id = {}", inst));
    // Either thread may win, so both targets are accepted and the history check below uses
    // whichever was reached.
    EXPECT_TRUE(atual == EtapaB || atual == etapaC);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', idetapa, dtasaida IS NULL), ',' ORDER BY id) "
            "FROM workflow.instancia_estado WHERE idinstancia = {}",
            inst
        )),
        fmt::format("{}|f,{}|t", EtapaA, atual)
    );
    // One event from the start and one from the winner; the loser must not log a transition.
    EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM workflow.evento WHERE idinstancia = {}", inst)), 2);
}
}  // namespace
