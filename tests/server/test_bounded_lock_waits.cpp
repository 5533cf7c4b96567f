// A session's command waits for a row (or a turn under an advisory key) another connection holds only so long
// ([Database] LockWaitTimeout): past it the command is rolled back whole and answered busy, while the server serves
// other sessions. A hold shorter than the bound still serialises the command behind it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/userverconfig.hpp"
#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

namespace {
constexpr std::string_view kRegistroOcupado =
    "Servidor ocupado: o registro está bloqueado por outra operação; tente novamente em alguns segundos";

// One family's write on one row: the row the test holds, the request, and whether the write is in.
struct TEscritaTravavel {
    std::string Name;
    std::string Trava;  // locks the row on the test's connection
    std::string Command;
    ordered_json Data;
    std::string Escrita;  // 't' once the write is in
};

class TBoundedLockWaits : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        Outro = Sessions->CreateSessionForUser("outro-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    // A row of each family the bound covers, with the write a request makes on it.
    std::vector<TEscritaTravavel> Escritas() {
        Sql(R"sql(
            INSERT INTO geral.clientes (cod, codemp, nome) VALUES (5, 1, 'Cliente Cinco');
            INSERT INTO financeiro.tb001 (id, idemp, tiplnc, status, vlr, vlrsld, ndoc, tipfav, idfav, dtavnc)
            VALUES (40, 1, 'C', 'A', 300.00, 300.00, '77', 'C', 5, current_date);
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Depósito');
        )sql");
        const ordered_json doc = Request("estoque.doccriar", {{"codlcstq", 1}, {"cmphist", "Entrada manual"}});
        const int codDoc = doc["data"].value("cod", 0);
        EXPECT_GT(codDoc, 0) << doc.dump();
        const int modelo = std::stoi(
            Scalar("INSERT INTO workflow.modelo (codemp, nome, versao_atual, metadata) VALUES (1, 'Reparo', 1, '{}') "
                   "RETURNING id")
        );
        const auto etapa = [&](int ordem, const char* nome) {
            return std::stoi(Scalar(fmt::format(
                "INSERT INTO workflow.etapa (idmodelo, ordem, nome, ativo) VALUES ({}, {}, '{}', TRUE) RETURNING id",
                modelo,
                ordem,
                nome
            )));
        };
        const int a = etapa(1, "A");
        const int b = etapa(2, "B");
        const int transicao = std::stoi(Scalar(fmt::format(
            "INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label) VALUES ({}, {}, 'Ir') RETURNING "
            "id",
            a,
            b
        )));
        const int os = std::stoi(
            Scalar("INSERT INTO servico.os (codemp, obs, staos, dtalnc) VALUES (1, 'Troca de tela', 'A', '2026-03-01') "
                   "RETURNING cod")
        );
        const int instancia = std::stoi(Scalar(fmt::format(
            "INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, "
            "status, coduser, dtacriacao) VALUES ('os', {}, {}, 1, {}, 'ativo', 1, '2026-03-01 08:00:00') RETURNING id",
            os,
            modelo,
            a
        )));
        return {
            {"title",
             "SELECT 1 FROM financeiro.tb001 WHERE id = 40 FOR UPDATE",
             "previsao.excluir",
             {{"ids", "40"}},
             "SELECT status <> 'A' FROM financeiro.tb001 WHERE id = 40"},
            {"stock document",
             fmt::format("SELECT 1 FROM estoque.entsdaprd WHERE cod = {} FOR UPDATE", codDoc),
             "estoque.docexcluir",
             {{"cod", codDoc}},
             fmt::format("SELECT NOT EXISTS (SELECT 1 FROM estoque.entsdaprd WHERE cod = {})", codDoc)},
            {"user",
             "SELECT 1 FROM usuario.\"user\" WHERE cod = 1 FOR UPDATE",
             "usuario.atualizar",
             {{"cod", 1}, {"nome", "Teste Renomeado"}},
             "SELECT nome = 'Teste Renomeado' FROM usuario.\"user\" WHERE cod = 1"},
            // A turn, not a row: the advisory key a company's new stock locations are named under.
            {"advisory key",
             "SELECT setval(pg_get_serial_sequence('estoque.locstq', 'cod'), 100);"
             "SELECT pg_advisory_xact_lock(hashtext('estoque.locstq'), 1)",
             "estoque.locnovo",
             {{"nome", "Trava"}},
             "SELECT EXISTS (SELECT 1 FROM estoque.locstq WHERE nome = 'Trava')"},
            {"workflow instance",
             fmt::format("SELECT 1 FROM workflow.instancia WHERE id = {} FOR UPDATE", instancia),
             "workflow.avancar",
             {{"idos", os}, {"idtransicao", transicao}},
             fmt::format("SELECT idetapa_atual = {} FROM workflow.instancia WHERE id = {}", b, instancia)},
        };
    }

    std::string Outro;  // another session of the tenant
};

// The row stays held until the request is answered (however long the machine takes): the answer is busy, came no
// sooner than the bound, wrote nothing, and another session was served meanwhile.
TEST_F(TBoundedLockWaits, ACommandOnARowHeldPastTheBoundIsAnsweredBusyAndWritesNothing) {
    ServerConfig().LockWaitTimeout = 2;
    for (const TEscritaTravavel& e : Escritas()) {
        SCOPED_TRACE(e.Name);
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->ExecScript(e.Trava);
        const auto inicio = std::chrono::steady_clock::now();
        auto pedido = std::async(std::launch::async, [&] {
            ordered_json r = Request(e.Command, e.Data);
            return std::make_pair(r, std::chrono::steady_clock::now() - inicio);
        });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        const ordered_json servido = Answer(Outro, "auth.obterdadosusuario", ordered_json::object());
        EXPECT_EQ(servido.value("status", ""), "success") << servido.dump();
        const auto [r, espera] = pedido.get();
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_NE(r.value("message", "").find(kRegistroOcupado), std::string::npos) << r.dump();
        EXPECT_GE(espera, std::chrono::milliseconds(1900));
        trava->Exec("ROLLBACK");
        EXPECT_EQ(Scalar(e.Escrita), "f");
    }
}

// A hold well inside the bound: the command waits for it and is then written.
TEST_F(TBoundedLockWaits, ACommandOnARowHeldWithinTheBoundWaitsAndIsWritten) {
    ServerConfig().LockWaitTimeout = 60;
    for (const TEscritaTravavel& e : Escritas()) {
        SCOPED_TRACE(e.Name);
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->ExecScript(e.Trava);
        auto pedido = std::async(std::launch::async, [&] { return Request(e.Command, e.Data); });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        EXPECT_EQ(Scalar(e.Escrita), "f");
        trava->Exec("COMMIT");
        const ordered_json r = pedido.get();
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(Scalar(e.Escrita), "t");
    }
}
}  // namespace
