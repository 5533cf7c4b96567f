/*
 * Drives the inventory commands through requests and checks both the answers and the rows they
 * leave in the tenant. An inventory is created as a draft, started (which takes a snapshot of
 * balances), counted, put under review and finished, and each command refuses an inventory in the
 * wrong state. Finishing turns the difference between each count and its reference balance into a
 * stock movement, so several tests end by reading the movements or the resulting balance. Two
 * tests add time to this: movements made around the count, and one still uncommitted while the
 * count is being recorded.
 */
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "stock/EstoqueDb.hpp"

class TInventario : public TEstoqueDb {
protected:
    // Creates an inventory and returns its number. The location is written over a copy of the
    // extra fields, so it wins over one given there. A data object without a number gives 0, while
    // data that is no object makes value() throw.
    int Novo(int codlcstq, const ordered_json& extra = ordered_json::object()) {
        ordered_json data = extra;
        data["codlcstq"] = codlcstq;
        return Request("inventario.novo", data)["data"].value("cod", 0);
    }
    // Reads the stored state rather than an answer, so a command that reports one thing and writes
    // another is caught.
    std::string Status(int cod) {
        return Scalar(fmt::format("SELECT status FROM estoque.inventario WHERE cod = {}", cod));
    }
};

// The limit is per location and company together. The started inventory blocks a second at
// location 1, company 2 can still open one there, and cancelling the first frees the place for the
// company that held it.
TEST_F(TInventario, OneOpenInventoryPerLocation) {
    const int primeiro = Novo(1);
    ASSERT_GT(primeiro, 0);
    // No stock has been moved in this test, so the snapshot is empty; starting is allowed all the
    // same.
    EXPECT_ANSWER(
        Request("inventario.iniciar", {{"cod", primeiro}}), "success", "Inventário iniciado — 0 produto(s) incluídos"
    );
    EXPECT_ANSWER(
        Request("inventario.novo", {{"codlcstq", 1}}),
        "error",
        "Já existe um inventário aberto para este local de estoque"
    );
    EXPECT_ANSWER(
        Request("inventario.novo", {{"codlcstq", 1}, {"codemp", 2}}), "success", "Inventário criado em rascunho"
    );
    EXPECT_ANSWER(Request("inventario.novo"), "error", "Local de estoque é obrigatório");
    EXPECT_ANSWER(
        Request("inventario.cancelar", {{"cod", primeiro}, {"motivo", "Refazer"}}), "success", "Inventário cancelado"
    );
    EXPECT_ANSWER(Request("inventario.novo", {{"codlcstq", 1}}), "success", "Inventário criado em rascunho");
    // Three inventories exist by now, but the one made for company 2 is not listed. The newest
    // comes first, which puts the cancelled one at index 1.
    const ordered_json lista = Request("inventario.listar");
    EXPECT_ANSWER(lista, "success", "2 inventário(s)");
    EXPECT_EQ(lista["data"]["items"][1]["cod"], primeiro);
    EXPECT_EQ(lista["data"]["items"][0]["locnome"], "Depósito");
    EXPECT_EQ(Request("inventario.listar", {{"status", "CA"}})["data"]["total"], 1);
}

TEST_F(TInventario, SnapshotCountsAndAdjustmentsAgainstTheSnapshot) {
    // The last two arguments are quantity in and quantity out. At location 1 this leaves 101 at 5
    // - 0 = 5, 102 at 3 - 3 = 0 and 103 at 0 - 2 = -2; a negative balance does enter the snapshot.
    Mv(101, 1, 5, 0);
    Mv(102, 1, 3, 3);  // zero balance: not in the snapshot
    Mv(103, 1, 0, 2);
    Mv(101, 2, 9, 0);  // another location
    const int cod = Novo(1, {{"obs", "Anual"}});
    // A draft has no snapshot to compare with, so counting is refused until it is started.
    EXPECT_ANSWER(
        Request("inventario.lancar", {{"cod", cod}, {"codprd", 101}, {"qtde_contada", 1}}),
        "error",
        "Inventário precisa estar Em contagem para lançar itens"
    );
    const ordered_json ini = Request("inventario.iniciar", {{"cod", cod}});
    EXPECT_ANSWER(ini, "success", "Inventário iniciado — 2 produto(s) incluídos");
    // Ordering inside string_agg makes the text repeatable, and the float8 cast prints 5 and -2
    // without trailing zeros from the column's scale.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat(codprd, ':', saldo_ref::float8), ',' ORDER BY codprd) FROM "
            "estoque.inventario_item "
            "WHERE codinventario = {}",
            cod
        )),
        "101:5,103:-2"
    );
    EXPECT_ANSWER(
        Request("inventario.iniciar", {{"cod", cod}}), "error", "Inventário precisa estar em Rascunho para iniciar"
    );

    // Data leaves out the inventory number, known only at run time; the loop adds it to a copy.
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // The order matters, since these rows build the state checked below: 101 is counted as 9 and
    // then 7, 103 as 0 and 102 as 1. A missing count is an error while zero is a valid one, so the
    // two must stay distinct in the command.
    const TCase kLancamentos[] = {
        {"no count", {{"codprd", 101}}, "error", "Quantidade contada deve ser zero ou positiva"},
        {"negative count",
         {{"codprd", 101}, {"qtde_contada", -1}},
         "error",
         "Quantidade contada deve ser zero ou positiva"},
        {"no product", {{"qtde_contada", 1}}, "error", "Código do inventário e produto são obrigatórios"},
        {"first count of 101", {{"codprd", 101}, {"qtde_contada", 9}}, "success", "Item lançado com sucesso"},
        {"second count of 101 replaces it",
         {{"codprd", 101}, {"qtde_contada", 7}, {"obs", "Recontado"}},
         "success",
         "Item lançado com sucesso"},
        {"zero is a count", {{"codprd", 103}, {"qtde_contada", 0}}, "success", "Item lançado com sucesso"},
        {"a product outside the snapshot",
         {{"codprd", 102}, {"qtde_contada", 1}},
         "success",
         "Item lançado com sucesso"},
        {"a product that does not exist",
         {{"codprd", 99999}, {"qtde_contada", 4}},
         "error",
         "Erro ao lançar item: Produto não encontrado"},
        {"another group's product",
         {{"codprd", 301}, {"qtde_contada", 4}},
         "error",
         "Erro ao lançar item: Produto não encontrado"},
    };
    for (const TCase& c : kLancamentos) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        data["cod"] = cod;
        EXPECT_ANSWER(Request("inventario.lancar", data), c.Status, c.Message);
    }
    // Sending 7 again changes nothing in the outcome and returns the item for inspection: 7
    // counted less 5 in the snapshot is 2.
    const ordered_json item =
        Request("inventario.lancar", {{"cod", cod}, {"codprd", 101}, {"qtde_contada", 7}})["data"]["item"];
    EXPECT_EQ(item["nomeprd"], "Arroz");
    EXPECT_DOUBLE_EQ(item["diferenca"].get<double>(), 2);

    const ordered_json obter = Request("inventario.obter", {{"cod", cod}});
    EXPECT_ANSWER(obter, "success", "Inventário obtido");
    // The two snapshot products plus 102, which joined when it was counted; the refused products
    // left no item. It is an ASSERT because the lines below index into the list.
    ASSERT_EQ(obter["data"]["itens"].size(), 3u);
    EXPECT_EQ(obter["data"]["itens"][0]["nomeprd"], "Arroz");                   // by product name
    EXPECT_DOUBLE_EQ(obter["data"]["itens"][1]["diferenca"].get<double>(), 2);  // Café: 0 − (−2)
    EXPECT_DOUBLE_EQ(obter["data"]["itens"][2]["saldo_ref"].get<double>(), 0);  // Feijão, counted later

    const ordered_json conf = Request("inventario.conferir", {{"cod", cod}});
    EXPECT_ANSWER(conf, "success", "Inventário em conferência — 0 item(ns) não contado(s)");
    EXPECT_ANSWER(
        Request("inventario.lancar", {{"cod", cod}, {"codprd", 101}, {"qtde_contada", 1}}),
        "error",
        "Inventário precisa estar Em contagem para lançar itens"
    );
    Mv(101, 1, 100, 0);  // registered after the snapshot: not reconciled
    const ordered_json fim = Request("inventario.finalizar", {{"cod", cod}});
    EXPECT_ANSWER(fim, "success", "Inventário finalizado — 3 ajuste(s) gerado(s)");
    // regex_match takes the whole string, so the protocol must be exactly 18 digits that begin
    // with 20 and end with 1.
    EXPECT_TRUE(std::regex_match(fim["data"]["protocolo"].get<std::string>(), std::regex("20[0-9]{15}1")));
    // Joining through codmvprd proves that each item points at its own movement. The amounts are 7
    // - 5 = 2, 1 - 0 = 1 and 0 - (-2) = 2, all entries; the later 100 units do not turn 101 into
    // an exit. concat_ws drops nulls, so the expected |0| also shows that the exit quantity is
    // stored as zero.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', m.codprd, m.codlcstq, m.qtdent::float8, m.qtdesda::float8, m.histcmp), "
            "',' "
            "ORDER BY m.codprd) FROM estoque.inventario_item t JOIN estoque.mvprd m ON m.cod = t.codmvprd "
            "WHERE t.codinventario = {}",
            cod
        )),
        fmt::format(
            "101|1|2|0|Ajuste inventário #{0},102|1|1|0|Ajuste inventário #{0},103|1|2|0|Ajuste inventário #{0}", cod
        )
    );
    EXPECT_EQ(Status(cod), "FN");
    // Finishing twice would post the same differences twice, so the second attempt has to be
    // refused, as does cancelling once the movements exist.
    EXPECT_ANSWER(
        Request("inventario.finalizar", {{"cod", cod}}),
        "error",
        "Inventário precisa estar em Conferência para finalizar"
    );
    EXPECT_ANSWER(
        Request("inventario.cancelar", {{"cod", cod}}), "error", "Inventário finalizado não pode ser cancelado"
    );
}

// Three products, one movement: 101 is short by 3, 102 differs by 0.00005, which is within the
// tolerance, and 103 is never counted. An uncounted item must not be read as a count of zero, or
// its 4 units would be written off.
TEST_F(TInventario, TenVersusSevenAndTheToleranceAndUncountedItems) {
    Mv(101, 2, 10, 0);
    Mv(102, 2, 10, 0);
    Mv(103, 2, 4, 0);
    const int cod = Novo(2);
    Request("inventario.iniciar", {{"cod", cod}});
    Request("inventario.lancar", {{"cod", cod}, {"codprd", 101}, {"qtde_contada", 7}});
    Request("inventario.lancar", {{"cod", cod}, {"codprd", 102}, {"qtde_contada", 10.00005}});
    // Counting cannot be finished directly; the review step has to come between.
    EXPECT_ANSWER(
        Request("inventario.finalizar", {{"cod", cod}}),
        "error",
        "Inventário precisa estar em Conferência para finalizar"
    );
    EXPECT_ANSWER(
        Request("inventario.conferir", {{"cod", cod}}),
        "success",
        "Inventário em conferência — 1 item(ns) não contado(s)"
    );
    EXPECT_ANSWER(
        Request("inventario.finalizar", {{"cod", cod}}), "success", "Inventário finalizado — 1 ajuste(s) gerado(s)"
    );
    // The LIKE leaves out the set-up movements. A shortage goes to the exit column as a positive
    // 3, not to the entry column as -3.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codprd, codlcstq, qtdent::float8, qtdesda::float8) FROM estoque.mvprd "
               "WHERE histcmp LIKE 'Ajuste invent%'"),
        "101|2|0|3"
    );
    EXPECT_DOUBLE_EQ(Num("SELECT stqatual FROM estoque.prdtosald WHERE codprdto = 101 AND codlocstq = 2"), 7);
}

// A count is of the shelf when it is recorded: what moved between the snapshot and the count is already in the
// balance and is not posted again; what moved after the count stays.
TEST_F(TInventario, MovementsWhileCountingArePostedOnce) {
    // In every case Final is Contado + Depois. In the first, the snapshot holds 65 and the sale
    // leaves 60; a difference taken from the snapshot would post 60 - 65 = -5 again and end at 55.
    // In the last, 20 - 3 = 17 against a count of 16 posts -1, and the later 2 bring it to 18.
    struct TCaso {
        std::string_view Nome;
        double Inicial, Antes, Contado, Depois, Final;  // Antes/Depois: net movement before/after the count
    } const casos[] = {
        {"a sale between the snapshot and the count", 65, -5, 60, 0, 60},
        {"a sale after the count", 65, 0, 65, -5, 60},
        {"a receipt of a product outside the snapshot", 0, 4, 4, 0, 4},
        {"a shortage found after a receipt", 10, 6, 14, 0, 14},
        {"movements on both sides of the count", 20, -3, 16, 2, 18},
    };
    const int codprd = 101;
    // Each case gets a new location, 11 to 15, so it starts with no balance for the product and no
    // inventory of an earlier case.
    int local = 10;
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Nome);
        ++local;
        Sql(fmt::format("INSERT INTO estoque.locstq (cod, codemp, nome) VALUES ({0}, 1, 'Prateleira {0}')", local));
        // Turns a signed quantity into an entry or an exit. Zero writes no movement at all, which
        // is how the third case keeps the product out of the snapshot.
        const auto mover = [&](double q) {
            if (q > 0) Mv(codprd, local, q, 0);
            if (q < 0) Mv(codprd, local, 0, -q);
        };
        mover(c.Inicial);
        const int cod = Novo(local);
        ASSERT_EQ(Request("inventario.iniciar", {{"cod", cod}})["status"], "success");
        mover(c.Antes);
        ASSERT_EQ(
            Request("inventario.lancar", {{"cod", cod}, {"codprd", codprd}, {"qtde_contada", c.Contado}})["status"],
            "success"
        );
        // Moved after the count but before finishing, so finishing has to add a difference to the
        // balance; setting the balance to the counted figure would erase this movement.
        mover(c.Depois);
        ASSERT_EQ(Request("inventario.conferir", {{"cod", cod}})["status"], "success");
        ASSERT_EQ(Request("inventario.finalizar", {{"cod", cod}})["status"], "success");
        EXPECT_DOUBLE_EQ(
            Num(fmt::format(
                "SELECT COALESCE(sum(stqatual), 0) FROM estoque.prdtosald WHERE codprdto = {} AND codlocstq = {}",
                codprd,
                local
            )),
            c.Final
        );
    }
}

// A movement still being written to the counted balance is waited for: the count is recorded against the balance
// that includes it, so the finishing does not post it again.
TEST_F(TInventario, ACountWaitsForAMovementBeingWritten) {
    // The shelf has 10 and 5 more are being written, so 15 are counted. Against a balance of 15
    // the difference is 0; against the 10 visible before the commit it would be 5, and finishing
    // would end at 20.
    Mv(101, 2, 10, 0);
    const int cod = Novo(2);
    ASSERT_EQ(Request("inventario.iniciar", {{"cod", cod}})["status"], "success");
    // A separate connection, so that the movement can stay uncommitted while the other sessions
    // work.
    std::unique_ptr<TPgConnection> escrita = Tenant.Connect();
    escrita->ExecScript("BEGIN; INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent) VALUES (1, 101, 2, 5)");
    ordered_json lancado;
    // The count is expected to block until this thread commits, so it needs a thread of its own.
    std::thread contagem([&] {
        lancado = Request("inventario.lancar", {{"cod", cod}, {"codprd", 101}, {"qtde_contada", 15}});
    });
    // Polls every 20 ms until some session of this database waits on a lock, which shows that the
    // count has reached the open movement. The deadline bounds the wait, and the filter on the
    // current database keeps out sessions of other databases on the same server.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock'") == "0" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Commit first and join second, since the count cannot end before the commit. The assertions
    // come after the join for two reasons: the answer is complete only then, and a fatal one
    // earlier would destroy a joinable thread.
    escrita->ExecScript("COMMIT");
    contagem.join();
    ASSERT_EQ(lancado["status"], "success") << lancado.dump();
    ASSERT_EQ(Request("inventario.conferir", {{"cod", cod}})["status"], "success");
    ASSERT_EQ(Request("inventario.finalizar", {{"cod", cod}})["status"], "success");
    EXPECT_DOUBLE_EQ(Num("SELECT stqatual FROM estoque.prdtosald WHERE codprdto = 101 AND codlocstq = 2"), 15);
}

TEST_F(TInventario, CancellationKeepsTheReasonAndStatesChangeOnlyFromTheirOwn) {
    // With no note of its own, the inventory's note becomes the reason alone, with no separator in
    // front; the one created with "Mensal" below keeps its text and has the reason appended after
    // " | ".
    const int semObs = Novo(1);
    EXPECT_ANSWER(
        Request("inventario.cancelar", {{"cod", semObs}, {"motivo", "Erro"}}), "success", "Inventário cancelado"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT obs FROM estoque.inventario WHERE cod = {}", semObs)), "Cancelamento: Erro");
    EXPECT_ANSWER(Request("inventario.cancelar", {{"cod", semObs}}), "error", "Inventário já está cancelado");
    // Location 1 can be used again because the previous inventory there is cancelled.
    const int comObs = Novo(1, {{"obs", "Mensal"}});
    Request("inventario.cancelar", {{"cod", comObs}, {"motivo", "Duplicado"}});
    EXPECT_EQ(
        Scalar(fmt::format("SELECT obs FROM estoque.inventario WHERE cod = {}", comObs)),
        "Mensal | Cancelamento: Duplicado"
    );

    struct TCase {
        std::string_view Name, Command;
        std::string_view Message;
    };
    const TCase kCases[] = {
        {"start a cancelled one", "inventario.iniciar", "Inventário precisa estar em Rascunho para iniciar"},
        {"count a cancelled one", "inventario.lancar", "Inventário precisa estar Em contagem para lançar itens"},
        {"review a cancelled one",
         "inventario.conferir",
         "Inventário precisa estar Em contagem para passar para Conferência"},
        {"finish a cancelled one", "inventario.finalizar", "Inventário precisa estar em Conferência para finalizar"},
    };
    // One payload serves all four commands. It is a complete, valid count, so the refusal of the
    // count comes from the state and not from a missing field.
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(
            Request(std::string(c.Command), {{"cod", semObs}, {"codprd", 101}, {"qtde_contada", 1}}), "error", c.Message
        );
    }
    // None of the refused commands may have moved the inventory out of its cancelled state.
    EXPECT_EQ(Status(semObs), "CA");
    EXPECT_ANSWER(Request("inventario.obter", {{"cod", semObs + 100}}), "error", "Inventário não encontrado");
    EXPECT_ANSWER(Request("inventario.obter"), "error", "Código do inventário é obrigatório");
}

TEST_F(TInventario, AnotherGroupsInventoryIsNotWritten) {
    // Inserted directly, because creating them by command is itself refused below. Each stands in
    // the state its command asks for, 900 as a draft to start and 901 under review to finish, so a
    // refusal can come only from the company.
    Sql("INSERT INTO estoque.inventario (cod, codemp, codlcstq, status) VALUES (900, 3, 3, 'RA'), (901, 3, 3, 'CF')");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Message;
    };
    // By number alone the answer is the same as for an inventory that does not exist, which does
    // not reveal that it does. Naming company 3 gives the access error instead, with the prefix of
    // the command.
    const TCase kCases[] = {
        {"start by number", "inventario.iniciar", {{"cod", 900}}, "Inventário não encontrado"},
        {"cancel by number", "inventario.cancelar", {{"cod", 900}}, "Inventário não encontrado"},
        {"finish by number", "inventario.finalizar", {{"cod", 901}}, "Inventário não encontrado"},
        {"finish naming its company",
         "inventario.finalizar",
         {{"cod", 901}, {"codemp", 3}},
         "Erro ao finalizar inventário: Usuário não possui acesso à empresa selecionada"},
        {"create in it",
         "inventario.novo",
         {{"codlcstq", 3}, {"codemp", 3}},
         "Erro ao criar inventário: Usuário não possui acesso à empresa selecionada"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), "error", c.Message);
    }
    // There is no WHERE, so this covers the whole table: the two states are unchanged, and an
    // inventory created by the last case would appear as a third entry.
    EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY cod) FROM estoque.inventario"), "RA,CF");
}

TEST_F(TInventario, UnknownCommand) {
    // An unknown name under a known prefix gets a status of its own, apart from "error", and the
    // message repeats the name as it was sent.
    const ordered_json r = Request("inventario.Apagar");
    EXPECT_EQ(r["status"], "invalid_command") << r.dump();
    EXPECT_EQ(r["message"], "Comando não reconhecido: inventario.Apagar");
}
