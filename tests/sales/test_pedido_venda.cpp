/*
 * Runs the order commands, named "pedido.*", through Request on a TSalesTest fixture and compares
 * both the JSON answers and the stored rows. A typical test creates orders with NovoPedido, writes
 * states that the commands refuse to create straight through Db->ExecScript, sends a command, then
 * reads the tables back with Sql. Many tests keep a table of cases run in order against the same
 * orders, so a later case can depend on what an earlier one left. Several tests use threads or a
 * second connection holding row locks to check numbering, limits and transactions under
 * contention.
 */
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/sales/uCommandPedidoVenda.hpp"
#include "sales/SalesDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
using TPedido = TSalesTest;

// Numbers 1 and 2 go to companies 1 and 2, and 3 to a row inserted without a number, so the three
// share one series. The explicit inserts then put a header on 4 and only orphan lines on 5, the
// two situations that the next new order has to deal with.
TEST_F(TPedido, OrdersAndSalesShareOneNumberingThatSkipsTakenNumbers) {
    EXPECT_EQ(NovoPedido(), 1);
    EXPECT_EQ(NovoPedido({{"codemp", 2}}), 2);
    // A sale numbered by the database (the point of sale) takes the next number of the same source.
    EXPECT_EQ(Sql("INSERT INTO vendas.vnd (codemp) VALUES (1) RETURNING cod"), "3");
    // Another group's sale written with its own number, and lines left behind by a deleted header numbered 5.
    Db->ExecScript(R"sql(
INSERT INTO vendas.vnd (cod, codemp) VALUES (4, 3);
INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES (5, 7, 1), (4, 10, 1);
INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot) VALUES (5, 9);
)sql");
    // Number 4 is next but already has a header, so it is passed over. Number 5 has no header, so
    // it can be used, but its leftover item and instalment must be removed first or the new order
    // would start with lines that are not its own. The line of sale 4 has to survive that cleanup.
    EXPECT_EQ(NovoPedido(), 5);
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnditns WHERE codvnd = 5"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = 5"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnditns WHERE codvnd = 4"), "1");
    // A new order starts in status A, dated today, with both totals at zero. concat_ws leaves out
    // NULL arguments, so a NULL total would shorten the string and fail the comparison instead of
    // passing for zero.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', codemp, stavnd, dtalnc = CURRENT_DATE, round(vlrtotbrt, 2), round(vlrtotliq, 2)) "
            "FROM vendas.vnd WHERE cod = 5"),
        "1|A|t|0.00|0.00"
    );
}

// New orders and point-of-sale sales opened at the same time never meet on a number.
TEST_F(TPedido, ConcurrentOrdersAndPointOfSaleSalesNeverCollide) {
    // These are the rows that codcx 1 and codctrlcx 1, sent with pdv.abrirvenda below, refer to.
    Db->ExecScript(R"sql(
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (1, 1, 1, 'A');
)sql");
    constexpr int kThreads = 6, kEach = 6;
    // The outer vector gets its full size before any thread starts, and each thread appends only
    // to the inner vector at its own index, so no lock is needed. Growing the outer vector while
    // threads run would move the elements they are writing to.
    std::vector<std::vector<ordered_json>> answers(kThreads);
    std::vector<std::thread> threads;
    // The lambda takes t by value because the loop goes on changing it, and the rest by reference,
    // which holds because the threads are joined before those locals go away. Even threads open
    // orders and odd ones open point-of-sale sales, 18 of each.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                answers[t].push_back(
                    t % 2 == 0 ? Request("pedido.novo") : Request("pdv.abrirvenda", {{"codcx", 1}, {"codctrlcx", 1}})
                );
        });
    for (std::thread& th : threads) th.join();
    // The set collapses repeated numbers, so two sales sharing one would leave fewer than 36
    // entries.
    std::set<int> distinct;
    for (const auto& list : answers)
        for (const ordered_json& r : list) {
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
            distinct.insert(r["data"].value("codvnd", 0));
        }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    // Counting the rows as well shows that the 36 answers stand for 36 stored headers and that no
    // request left an extra one behind.
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnd"), std::to_string(kThreads * kEach));
}

// Four threads create five orders each, alternating between companies 1 and 2, so the test also
// covers numbering shared across companies.
TEST_F(TPedido, ConcurrentNewOrdersTakeDistinctNumbers) {
    constexpr int kThreads = 4, kEach = 5;
    std::vector<std::vector<int>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) numbers[t].push_back(NovoPedido({{"codemp", 1 + t % 2}}));
        });
    for (std::thread& th : threads) th.join();
    std::set<int> distinct;
    for (const auto& list : numbers) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    // Twenty distinct numbers with a lowest of 1 and a highest of 20 can only be 1 to 20 without a
    // gap, so concurrent creation neither repeats nor wastes a number here.
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
}

// Checks both directions of one convention: a code of 0 or an empty date in a request becomes NULL
// in the table, and NULL comes back as 0 or an empty string. Callers therefore never have to
// handle null for these keys.
TEST_F(TPedido, ZeroCodesAndEmptyDateAreStoredAsNullAndReadAsZero) {
    const int codvnd = NovoPedido({{"codcli", 0}, {"codfun", 0}, {"dtaentrg", ""}, {"obs", "nota"}, {"idtipvnd", 0}});
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', codcli IS NULL, codfun IS NULL, dtaentrg IS NULL, idtipvnd IS NULL, obs) "
            "FROM vendas.vnd WHERE cod = {}",
            codvnd
        )),
        "t|t|t|t|nota"
    );
    const ordered_json got = Request("pedido.obter", {{"codvnd", codvnd}});
    // ASSERT stops the test here on an error answer, because the lookups below need data.pedido to
    // exist.
    ASSERT_EQ(got["status"], "success") << got.dump();
    // p refers into got, so got has to stay alive for as long as p is used.
    const ordered_json& p = got["data"]["pedido"];
    EXPECT_EQ(p["codcli"], 0);
    EXPECT_EQ(p["codfun"], 0);
    EXPECT_EQ(p["dtaentrg"], "");
    // With no customer on the order there is no name to show, and the answer carries an empty
    // string instead of leaving the key out or sending null.
    EXPECT_EQ(p["nomecli"], "");
    EXPECT_EQ(p["endrco"], "");
    EXPECT_EQ(p["stavnd"], "A");
}

// pedido.alterar replaces the whole header: a key left out of the request is reset, not kept. A
// caller that wants to change one field must send the others again with their current values.
TEST_F(TPedido, ChangeOverwritesEveryHeaderAndAddressKey) {
    const int codvnd = NovoPedido({{"codcli", 5}, {"codfun", 4}, {"dtaentrg", "2026-03-01"}, {"obs", "antes"}});
    // Only the city and the status are sent. Customer 5, employee 4, the delivery date and the
    // note "antes" were set at creation and are absent here, so all four must be gone afterwards.
    ASSERT_EQ(
        Request("pedido.alterar", {{"codvnd", codvnd}, {"endcidade", "Campinas"}, {"stavnd", "O"}})["status"], "success"
    );
    // The coalesce calls give NULL codes and dates a visible value, as concat_ws would otherwise
    // drop them and shift the fields. obs has none, and the empty place between the two bars shows
    // that it is stored as an empty string and not as NULL.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', coalesce(codcli, 0), coalesce(codfun, 0), coalesce(dtaentrg::text, '-'), "
            "obs, endcidade, dsctotvlr, stavnd) FROM vendas.vnd WHERE cod = {}",
            codvnd
        )),
        "0|0|-||Campinas|0.0000|O"
    );
    EXPECT_NE(
        Sql(fmt::format("SELECT dtalter > now() - interval '1 hour' FROM vendas.vnd WHERE cod = {}", codvnd)), "f"
    );
}

// Walks the order statuses: A open, O quote, C cancelled, F finished and L in the trash. Change
// accepts only A, O and C as a target, the trash is entered through pedido.excluir, and
// pedido.restaurar is the way back out of it.
TEST_F(TPedido, StatusRulesOfChangeTrashAndRestore) {
    const int aberto = NovoPedido();
    const int finalizado = NovoPedido();
    const int lixeira = NovoPedido();
    const int cancelado = NovoPedido();
    // F is written directly because pedido.alterar refuses it as a target, as the "finish through
    // change" case below shows.
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET stavnd = 'F' WHERE cod = {}", finalizado));
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET stavnd = 'C' WHERE cod = {}", cancelado));
    // Excluding does not delete the row. It sets status L and stamps dtadel, which is what makes
    // the later restore possible.
    ASSERT_EQ(Request("pedido.excluir", {{"codvnd", lixeira}})["message"], "Pedido movido para lixeira");
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws('|', stavnd, dtadel IS NOT NULL) FROM vendas.vnd WHERE cod = {}", lixeira)),
        "L|t"
    );

    struct TCase {
        std::string_view Name, Command;
        int Codvnd;
        ordered_json Extra;
        std::string_view Message;
    };
    // Codvnd 0 stands for a missing number and 999 for one that does not exist. An order of
    // another company gets the same "não encontrado" answer as an unknown one, so the answer does
    // not reveal that it exists.
    const TCase cases[] = {
        {"no number", "pedido.excluir", 0, {}, "codvnd é obrigatório"},
        {"unknown order", "pedido.alterar", 999, {}, "Pedido não encontrado"},
        {"order of another company", "pedido.obter", aberto, {{"codemp", 2}}, "Pedido não encontrado"},
        {"change a finished order",
         "pedido.alterar",
         finalizado,
         {},
         "Pedido já finalizado não pode ser editado — desfaça a baixa primeiro"},
        {"change an order in the trash",
         "pedido.alterar",
         lixeira,
         {},
         "Pedido está na lixeira e não pode ser editado"},
        {"reopen a cancelled order",
         "pedido.alterar",
         cancelado,
         {{"stavnd", "A"}},
         "Pedido está cancelado e não pode ser editado"},
        {"finish through change",
         "pedido.alterar",
         aberto,
         {{"stavnd", "F"}},
         "Status inválido: use A (aberto), O (orçamento) ou C (cancelado)"},
        {"trash through change",
         "pedido.alterar",
         aberto,
         {{"stavnd", "L"}},
         "Status inválido: use A (aberto), O (orçamento) ou C (cancelado)"},
        {"trash a finished order", "pedido.excluir", finalizado, {}, "Não é possível excluir pedido finalizado"},
        {"trash twice", "pedido.excluir", lixeira, {}, "Pedido já está na lixeira"},
        {"restore an open order", "pedido.restaurar", aberto, {}, "Pedido não está na lixeira"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A case written with {} leaves Extra a null JSON value rather than an object, so an empty
        // object takes its place before codvnd is added. The copy also keeps the constant table
        // unchanged.
        ordered_json data = c.Extra.is_object() ? c.Extra : ordered_json::object();
        data["codvnd"] = c.Codvnd;
        const ordered_json answer = Request(std::string(c.Command), data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // Read in order of number, the statuses are those of aberto, finalizado, lixeira and
    // cancelado. AFLC is exactly the starting state, so none of the refused requests changed a
    // status.
    EXPECT_EQ(Sql(fmt::format("SELECT string_agg(stavnd, '' ORDER BY cod) FROM vendas.vnd")), "AFLC");

    // This must come after the table, since the cases "change an order in the trash" and "trash
    // twice" need the order still in status L. Restoring sets it to A and clears dtadel.
    ASSERT_EQ(Request("pedido.restaurar", {{"codvnd", lixeira}})["message"], "Pedido restaurado da lixeira");
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws('|', stavnd, dtadel IS NULL) FROM vendas.vnd WHERE cod = {}", lixeira)), "A|t"
    );
}

TEST_F(TPedido, ListingHidesTheTrashCapsThePageAndCountsEverything) {
    // Company 1 gets 210 orders: 1 to 5 are in the trash, and 210 alone has customer 5 and two
    // lines. Order 300 belongs to company 2 and must not show up in company 1's counts.
    Db->ExecScript(R"sql(
INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, obs)
SELECT g, 1, CASE WHEN g <= 5 THEN 'L' ELSE 'A' END, CASE WHEN g = 210 THEN 5 END, 'lote'
  FROM generate_series(1, 210) g;
INSERT INTO vendas.vnd (cod, codemp) VALUES (300, 2);
INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES (210, 7, 1), (210, 8, 2);
)sql");
    struct TCase {
        std::string_view Name;
        ordered_json Params;
        int Rows, Total;
    };
    // Without stavnd the trash is left out, so the total is 210 - 5 = 205 while the page holds 50.
    // A limit of 500 is cut to 200, and with offset 200 the remaining 10 of 210 come back. The
    // total counts every match, whatever the page. The status filter ignores case, and the search
    // text is trimmed before matching.
    const TCase cases[] = {
        {"default page without the trash", ordered_json::object(), 50, 205},
        {"all statuses, page capped at 200", {{"stavnd", "todos"}, {"limite", 500}}, 200, 210},
        {"the trash only", {{"stavnd", "l"}}, 5, 5},
        {"last page", {{"stavnd", "TODOS"}, {"limite", 200}, {"offset", 200}}, 10, 210},
        {"customer name search", {{"busca", " cinco "}}, 1, 1},
        {"customer code", {{"codcli", 5}}, 1, 1},
        {"other company", {{"codemp", 2}}, 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request("pedido.listar", c.Params);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(answer["data"]["items"].size(), static_cast<size_t>(c.Rows));
        EXPECT_EQ(answer["data"]["total"], c.Total);
        // The message counts the rows of the page and not the total: the first case says 50 while
        // total is 205.
        EXPECT_EQ(answer["message"], fmt::format("{} pedido(s)", c.Rows));
    }
    // The highest number comes first. qtditns counts lines and not units: order 210 has two lines
    // whose quantities add up to 3, and the answer is 2.
    const ordered_json first = Request("pedido.listar")["data"]["items"][0];
    EXPECT_EQ(first["cod"], 210);
    EXPECT_EQ(first["nomecli"], "Cliente Cinco");
    EXPECT_EQ(first["qtditns"], 2);
    EXPECT_EQ(first["dtaentrg"], "");
}

TEST_F(TPedido, ItemAmountsAndBothTotals) {
    // The discount on the whole sale is set to 7 so that the totals check below can show that it
    // enters neither the gross nor the net.
    const int codvnd = NovoPedido({{"dsctotvlr", 7}});
    struct TCase {
        std::string_view Name;
        ordered_json Item;
        std::string Stored;  // qtde|vlrtot
    };
    // The line amount is qtde × vlrunit - vlrdsc, so 2 × 10.50 - 1 = 20. A vlrtot in the request
    // takes precedence over that result, which is why the second case stores 25, and a missing
    // quantity counts as 1, so the third stores 1 × 3.
    const TCase cases[] = {
        {"amount from price, quantity and discount",
         {{"qtde", 2}, {"vlrunit", 10.50}, {"vlrdsc", 1}},
         "2.0000|20.0000"},
        {"amount as given", {{"qtde", 2}, {"vlrunit", 10.50}, {"vlrdsc", 1}, {"vlrtot", 25}}, "2.0000|25.0000"},
        {"quantity defaults to 1", {{"vlrunit", 3}}, "1.0000|3.0000"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json item = c.Item;
        item["codvnd"] = codvnd;
        item["codprod"] = 7;
        const ordered_json answer = Request("pedido.item_inserir", item);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        const int cod = answer["data"]["cod"];
        EXPECT_EQ(
            Sql(fmt::format("SELECT concat_ws('|', qtde, vlrtot) FROM vendas.vnditns WHERE cod = {}", cod)), c.Stored
        );
    }
    // Totals: gross Σ qtde × vlrunit = 21 + 21 + 3, net Σ vlrtot = 20 + 25 + 3; the discount of the whole sale apart.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', round(vlrtotbrt, 2), round(vlrtotliq, 2), round(dsctotvlr, 2)) FROM vendas.vnd "
            "WHERE cod = {}",
            codvnd
        )),
        "45.00|48.00|7.00"
    );

    // The listing adds the names of the product and its unit to each line, and a field that was
    // not sent, xped, reads as an empty string.
    const ordered_json itens = Request("pedido.itens", {{"codvnd", codvnd}});
    ASSERT_EQ(itens["data"]["total"], 3);
    EXPECT_EQ(itens["message"], "3 item(ns)");
    EXPECT_EQ(itens["data"]["itens"][0]["nomeprod"], "Parafuso 3/8");
    EXPECT_EQ(itens["data"]["itens"][0]["nomeund"], "UN");
    EXPECT_EQ(itens["data"]["itens"][0]["xped"], "");
}

TEST_F(TPedido, ExampleTotalsAndChangesOfLines) {
    const int codvnd = NovoPedido({{"dsctotvlr", 3}});
    const int outro = NovoPedido();
    Db->ExecScript(fmt::format(
        "INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES "
        "(101, {0}, 7, 2, 10, 1, 19), (102, {0}, 8, 1, 5, 0, 5), (103, {1}, 8, 1, 1, 0, 1)",
        codvnd,
        outro
    ));
    ASSERT_EQ(Request("pedido.recalcular_totais", {{"codvnd", codvnd}})["message"], "Totais recalculados");
    // Only the query text is built here. It is run again after each step, so each check reads the
    // totals as they stand at that point.
    const std::string totals = fmt::format(
        "SELECT concat_ws('|', round(vlrtotbrt, 2), round(vlrtotliq, 2)) FROM vendas.vnd WHERE cod = {}", codvnd
    );
    EXPECT_EQ(Sql(totals), "25.00|24.00");

    // A line of another order: not found, and the totals of the order given are recomputed all the same.
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET vlrtotbrt = 0, vlrtotliq = 0 WHERE cod = {}", codvnd));
    const ordered_json alheio = Request("pedido.item_alterar", {{"cod", 103}, {"codvnd", codvnd}, {"vlrunit", 9}});
    EXPECT_EQ(alheio["status"], "error");
    EXPECT_EQ(alheio["message"], "Item não encontrado");
    EXPECT_EQ(Sql(totals), "25.00|24.00");

    ASSERT_EQ(
        Request("pedido.item_alterar", {{"cod", 102}, {"codvnd", codvnd}, {"qtde", 2}, {"vlrunit", 5}})["status"],
        "success"
    );
    EXPECT_EQ(Sql(totals), "30.00|29.00");

    struct TCase {
        std::string_view Name;
        int Cod;
        int Removed;
    };
    const TCase cases[] = {{"a line of the order", 101, 1}, {"nothing matches", 103, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request("pedido.item_excluir", {{"cod", c.Cod}, {"codvnd", codvnd}});
        EXPECT_EQ(answer["message"], "Item removido com sucesso");
        EXPECT_EQ(answer["data"]["linhas_afetadas"], c.Removed);
    }
    EXPECT_EQ(Sql(totals), "10.00|10.00");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnditns WHERE cod = 103"), "1");
}

// Covers what the item and instalment commands check before writing: required keys, existing
// product and order, due dates, the order's total as a ceiling, and orders closed to editing. The
// row counts near the end confirm that the refusals wrote nothing.
TEST_F(TPedido, LineChecks) {
    const int codvnd = NovoPedido();
    const int finalizado = NovoPedido();
    const int cancelado = NovoPedido();
    const int comTotal = NovoPedido();  // 20.00, of which 15.00 is planned
    // The lines of the two closed orders are written directly because the commands under test
    // would refuse to add them. Their fixed numbers 201, 202, 301 and 302 are used by the change
    // and removal requests further down.
    Db->ExecScript(fmt::format(
        "INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde) VALUES (201, {0}, 7, 1), (202, {1}, 7, 1);"
        "INSERT INTO vendas.extrcxfrmpgto (cod, codvnd, vlrtot) VALUES (301, {0}, 5), (302, {1}, 5), (303, {2}, 15);"
        "UPDATE vendas.vnd SET stavnd = 'F' WHERE cod = {0};"
        "UPDATE vendas.vnd SET stavnd = 'C' WHERE cod = {1};"
        "UPDATE vendas.vnd SET vlrtotbrt = 20, vlrtotliq = 20 WHERE cod = {2}",
        finalizado,
        cancelado,
        comTotal
    ));
    const std::string kFinalizado = "Pedido já finalizado não pode ser editado — desfaça a baixa primeiro";
    struct TCase {
        std::string_view Name, Command;
        ordered_json Params;
        std::string Message;
    };
    // The last case adds 5.01 to the 15.00 already planned, giving 20.01 against a total of 20.00,
    // so one cent is enough for a refusal. The expected message about the due date takes the
    // order's date from the database, because a new order is dated with the database's current
    // day.
    const TCase cases[] = {
        {"item without product", "pedido.item_inserir", {{"codvnd", codvnd}}, "codvnd e codprod são obrigatórios"},
        {"item of unknown product",
         "pedido.item_inserir",
         {{"codvnd", codvnd}, {"codprod", 99}},
         "Produto #99 não encontrado — selecione um produto válido na busca"},
        {"item of unknown order", "pedido.item_inserir", {{"codvnd", 999}, {"codprod", 7}}, "Pedido não encontrado"},
        {"item of another company's order",
         "pedido.item_inserir",
         {{"codvnd", codvnd}, {"codprod", 7}, {"codemp", 2}},
         "Pedido não encontrado"},
        {"change without line", "pedido.item_alterar", {{"codvnd", codvnd}}, "cod e codvnd são obrigatórios"},
        {"instalment without form",
         "pedido.parcela_inserir",
         {{"codvnd", codvnd}},
         "codvnd e codfrmpgto são obrigatórios"},
        {"instalment removal without line", "pedido.parcela_excluir", {{"codvnd", codvnd}}, "cod é obrigatório"},
        {"instalment due before the order",
         "pedido.parcela_inserir",
         {{"codvnd", codvnd}, {"codfrmpgto", 2}, {"vlrtot", 10}, {"dtavnc", "2020-01-10"}, {"ndoc", "A1"}},
         "Parcela A1 vence em 2020-01-10, antes da data do pedido (" + Sql("SELECT CURRENT_DATE") +
             "): nada foi lançado"},
        {"instalment taking the plan above the order's total",
         "pedido.parcela_inserir",
         {{"codvnd", comTotal}, {"codfrmpgto", 2}, {"vlrtot", 5.01}},
         "Valor das parcelas (R$ 20.01) acima do total do pedido (R$ 20.00): nada foi lançado"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request(std::string(c.Command), c.Params);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // A finished order's lines and totals change only after its finish is undone; a cancelled one's never.
    Db->ExecScript(
        fmt::format("UPDATE vendas.vnd SET vlrtotbrt = 99, vlrtotliq = 99 WHERE cod IN ({}, {})", finalizado, cancelado)
    );
    // The 99 just written to both totals serves as a marker. A command that was refused but still
    // recalculated the header would overwrite it, and the check after the loops would show that.
    const struct {
        std::string_view Name;
        int Codvnd, Item, Parcela;
        std::string Message;
    } fechados[] = {
        {"finished", finalizado, 201, 301, kFinalizado},
        {"cancelled", cancelado, 202, 302, "Pedido está cancelado e não pode ser editado"},
    };
    for (const auto& f : fechados) {
        // All seven commands that touch lines or totals go through the same status check and give
        // the same reason. Only pedido.gerar_parcelas puts its own prefix in front. The table is
        // rebuilt for each closed order because the requests carry that order's numbers.
        const TCase linhas[] = {
            {"item", "pedido.item_inserir", {{"codvnd", f.Codvnd}, {"codprod", 7}}, f.Message},
            {"item change", "pedido.item_alterar", {{"codvnd", f.Codvnd}, {"cod", f.Item}}, f.Message},
            {"item removal", "pedido.item_excluir", {{"codvnd", f.Codvnd}, {"cod", f.Item}}, f.Message},
            {"instalment", "pedido.parcela_inserir", {{"codvnd", f.Codvnd}, {"codfrmpgto", 1}}, f.Message},
            {"instalment removal", "pedido.parcela_excluir", {{"codvnd", f.Codvnd}, {"cod", f.Parcela}}, f.Message},
            {"plan",
             "pedido.gerar_parcelas",
             {{"codvnd", f.Codvnd}, {"codprzpgto", 1}},
             "Erro ao gerar parcelas: " + f.Message},
            {"totals", "pedido.recalcular_totais", {{"codvnd", f.Codvnd}}, f.Message},
        };
        for (const TCase& c : linhas) {
            SCOPED_TRACE(std::string(c.Name) + " of a " + std::string(f.Name) + " order");
            const ordered_json answer = Request(std::string(c.Command), c.Params);
            EXPECT_EQ(answer["status"], "error");
            EXPECT_EQ(answer["message"], c.Message);
        }
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnditns"), "2");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.extrcxfrmpgto"), "3");
    // string_agg has no ORDER BY here, which does no harm because both orders are expected to give
    // the same text.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT string_agg(concat_ws(':', round(vlrtotbrt), round(vlrtotliq)), ' ') FROM vendas.vnd "
            "WHERE cod IN ({}, {})",
            finalizado,
            cancelado
        )),
        "99:99 99:99"
    );

    // Without "codvnd" nothing can match, and the answer says so.
    const ordered_json semPedido = Request("pedido.parcela_excluir", {{"cod", 301}});
    EXPECT_EQ(semPedido["message"], "Parcela removida com sucesso");
    EXPECT_EQ(semPedido["data"]["linhas_afetadas"], 0);
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.extrcxfrmpgto"), "3");

    // Up to the order's total the plan takes it.
    const ordered_json resto = Request("pedido.parcela_inserir", {{"codvnd", comTotal}, {"codfrmpgto", 2}, {"vlrtot", 5}});
    // 15 + 5 makes exactly 20, so the ceiling includes the total itself.
    ASSERT_EQ(resto["status"], "success") << resto.dump();
    // The cast to float8 makes the sum print as 20, without the trailing decimals of the numeric
    // column.
    EXPECT_EQ(
        Sql(fmt::format("SELECT sum(vlrtot)::float8 FROM vendas.extrcxfrmpgto WHERE codvnd = {}", comTotal)), "20"
    );

    // This order has no items, so its total is still zero, and 12.5 is accepted: the ceiling
    // applies only once an order has a total. The empty due date is stored as no date and is not
    // compared with the order's date.
    const ordered_json parcela = Request(
        "pedido.parcela_inserir",
        {{"codvnd", codvnd}, {"codfrmpgto", 2}, {"vlrtot", 12.5}, {"dtavnc", ""}, {"ndoc", "A1"}}
    );
    ASSERT_EQ(parcela["status"], "success") << parcela.dump();
    const ordered_json lista = Request("pedido.parcelas", {{"codvnd", codvnd}});
    ASSERT_EQ(lista["data"]["total"], 1);
    EXPECT_EQ(lista["data"]["parcelas"][0]["nomefrmpgto"], "BOLETO");
    EXPECT_EQ(lista["data"]["parcelas"][0]["dtavnc"], "");
    const ordered_json removida =
        Request("pedido.parcela_excluir", {{"cod", parcela["data"]["cod"]}, {"codvnd", codvnd}});
    EXPECT_EQ(removida["data"]["linhas_afetadas"], 1);
}

// Checks how a plan divides an amount and spaces its due dates, then that a refused plan leaves
// the existing one alone.
TEST_F(TPedido, InstalmentPlans) {
    const int codvnd = NovoPedido();
    // The order date is fixed because a plan may not start before it. With today's date the 2026
    // base dates used below would depend on the day the test runs.
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET dtalnc = '2026-01-02' WHERE cod = {}", codvnd));
    struct TCase {
        std::string_view Name;
        ordered_json Params;
        std::string Lines;   // vlrtot@dtavnc, in order
        double Total = 100;  // the order's net total
    };
    // Base dates are read day first, so 10/01/2026 is 10 January, and 30, 60 and 90 days later
    // give 9 February, 11 March and 10 April. Shares are cut down to whole cents and the last
    // takes the rest: 100 gives 33.33 twice and then 33.34, and 0.05 gives 0.01 twice and then
    // 0.03. The sum therefore always equals the total.
    const TCase cases[] = {
        {"net total in 3",
         {{"codprzpgto", 1}, {"dtabase", "10/01/2026"}, {"codfrmpgto", 2}},
         "33.3300@2026-02-09 33.3300@2026-03-11 33.3400@2026-04-10"},
        {"one instalment due on the base date", {{"codprzpgto", 2}, {"dtabase", "10-01-2026"}}, "100.0000@2026-01-10"},
        {"five cents in 3",
         {{"codprzpgto", 1}, {"dtabase", "10/01/2026"}, {"vlrtotal", 0.05}},
         "0.0100@2026-02-09 0.0100@2026-03-11 0.0300@2026-04-10"},
        // Stored exactly, adding up to the total, however many digits it has.
        // (a total above any an order can hold: of an order without one yet)
        {"14 whole digits in 3",
         {{"codprzpgto", 1}, {"dtabase", "10/01/2026"}, {"vlrtotal", 99999999999999.0}},
         "33333333333333.0000@2026-02-09 33333333333333.0000@2026-03-11 33333333333333.0000@2026-04-10",
         0},
        {"13 whole digits and cents in 3",
         {{"codprzpgto", 1}, {"dtabase", "10/01/2026"}, {"vlrtotal", 9999999999999.99}},
         "3333333333333.3300@2026-02-09 3333333333333.3300@2026-03-11 3333333333333.3300@2026-04-10",
         9999999999999.99},
        // Below the order's total it finances a part; up to it, on the order's own date, it is whole.
        {"a part of the total", {{"codprzpgto", 2}, {"dtabase", "02/01/2026"}, {"vlrtotal", 40}}, "40.0000@2026-01-02"},
        {"all of the total", {{"codprzpgto", 2}, {"dtabase", "02/01/2026"}, {"vlrtotal", 100}}, "100.0000@2026-01-02"},
    };
    // Ordering by cod lists the instalments as they were created, which puts the one holding the
    // remainder last.
    const std::string lines = fmt::format(
        "SELECT string_agg(vlrtot || '@' || dtavnc, ' ' ORDER BY cod) FROM vendas.extrcxfrmpgto WHERE codvnd = {}",
        codvnd
    );
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The net total is set directly, since the plan reads it from the header and no items are
        // needed. A Total of 0 lifts the ceiling for the case whose amount is larger than an order
        // can hold.
        Db->ExecScript(fmt::format("UPDATE vendas.vnd SET vlrtotliq = {:.2f} WHERE cod = {}", c.Total, codvnd));
        ordered_json params = c.Params;
        params["codvnd"] = codvnd;
        const ordered_json answer = Request("pedido.gerar_parcelas", params);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        // Each run replaces the plan of the case before it. Were the old instalments kept, the
        // aggregated text would hold both plans and fail from the second case on.
        EXPECT_EQ(Sql(lines), c.Lines);
        const ordered_json& parcelas = answer["data"]["parcelas"];
        EXPECT_EQ(answer["data"]["total"], parcelas.size());
        EXPECT_EQ(answer["message"], fmt::format("{} parcela(s) gerada(s)", parcelas.size()));
        EXPECT_EQ(parcelas[0]["numero"], 1);
        EXPECT_TRUE(parcelas[0]["cod"].is_number_integer());
    }
    // The last case made a single instalment, so one row remains, and without a document number in
    // the request its ndoc is an empty string and not NULL.
    EXPECT_EQ(
        Sql(fmt::format("SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {} AND ndoc = ''", codvnd)), "1"
    );

    // Failed checks leave the existing plan in place.
    const int vazio = NovoPedido();
    // Each order gets one instalment of 1 that must still be there after the failures. Term 3 puts
    // its first instalment 5 days before the base, and term 4 asks for 1001 instalments, one above
    // the limit.
    Db->ExecScript(fmt::format(
        "INSERT INTO vendas.extrcxfrmpgto (codvnd, vlrtot) VALUES ({0}, 1), ({1}, 1);"
        "INSERT INTO financeiro.przpgto (cod, codemp, nome, qtdeprc, qtdedp, qtdedias) VALUES (3, 1, 'Antes', 2, -5, "
        "30), (4, 1, 'Sem fim', 1001, 0, 1)",
        vazio,
        codvnd
    ));
    struct TFailure {
        std::string_view Name;
        int Codvnd;
        ordered_json Params;
        std::string Message;
    };
    // Most cases use vazio, whose total is zero, so the ceiling does not interfere and a missing
    // vlrtotal is itself an error. The others use codvnd, which still has the total of 100 and the
    // date 2026-01-02, so 100.01 and a base of 1 January both fail. A base of 15/12/2100 is
    // accepted in itself, but 30 days later falls in January 2101.
    const TFailure failures[] = {
        {"no total", vazio, {{"codprzpgto", 1}}, "Valor do pedido não encontrado ou zero"},
        {"year-first base date",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", 10}, {"dtabase", "2026-01-10"}},
         "'2026/01/10' não é uma data válida"},
        {"unknown term", vazio, {{"codprzpgto", 99}}, "Prazo de pagamento não encontrado"},
        // A total is taken as sent: never rounded, never a negative one taken for the order's own.
        {"a part of its column's unit",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", 0.00005}},
         "Valor com mais de 4 casas decimais em \"vlrtotal\""},
        {"a negative total",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", -5}},
         "Valor não pode ser negativo em \"vlrtotal\""},
        // The base is readable, but of no year money is due in (its instalments would fall due in the year 10000).
        {"a base date past 2100",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", 10}, {"dtabase", "31/12/9999"}},
         "Data fora do intervalo em \"dtabase\" (anos de 1900 a 2100)"},
        {"a base date before 1900",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", 10}, {"dtabase", "01/01/0001"}},
         "Data fora do intervalo em \"dtabase\" (anos de 1900 a 2100)"},
        // The base is in a year money is due in, but the later instalments would fall due in 2101.
        {"instalments due past 2100",
         vazio,
         {{"codprzpgto", 1}, {"vlrtotal", 10}, {"dtabase", "15/12/2100"}},
         "Data fora do intervalo em \"dtavnc\" (anos de 1900 a 2100)"},
        // The order defines what its plan may bill and from when.
        {"a total above the order's",
         codvnd,
         {{"codprzpgto", 1}, {"vlrtotal", 100.01}, {"dtabase", "10/01/2026"}},
         "Valor das parcelas (R$ 100.01) acima do total do pedido (R$ 100.00): nada foi lançado"},
        {"a base before the order's date",
         codvnd,
         {{"codprzpgto", 2}, {"dtabase", "01/01/2026"}},
         "Parcela 1 vence em 2026-01-01, antes da data do pedido (2026-01-02): nada foi lançado"},
        {"a term due before its base",
         codvnd,
         {{"codprzpgto", 3}, {"dtabase", "10/01/2026"}},
         "Dias da 1ª parcela deve ser ≥ 0"},
        // A term stored before its count was bounded: an order holds at most 1,000 instalments.
        {"more instalments than an order holds",
         codvnd,
         {{"codprzpgto", 4}, {"dtabase", "10/01/2026"}},
         "Documento excede o máximo de 1000 itens"},
        {"no term", vazio, ordered_json::object(), "codprzpgto é obrigatório"},
        {"no order number", 0, {{"codprzpgto", 1}}, "codvnd é obrigatório"},
    };
    for (const TFailure& f : failures) {
        SCOPED_TRACE(f.Name);
        ordered_json params = f.Params;
        params["codvnd"] = f.Codvnd;
        const ordered_json answer = Request("pedido.gerar_parcelas", params);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], "Erro ao gerar parcelas: " + f.Message);
    }
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {}", vazio)), "1");
    // The plan of the last successful case and the instalment added by hand are both intact. The
    // coalesce is needed because joining text to a NULL date gives NULL, which string_agg would
    // silently skip.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT string_agg(vlrtot || '@' || COALESCE(dtavnc::text, ''), ' ' ORDER BY cod) FROM "
            "vendas.extrcxfrmpgto WHERE codvnd = {}",
            codvnd
        )),
        "100.0000@2026-01-02 1.0000@"
    );
}

// Exposes the reservation step that the finishing commands run.
class TPedidoReservas : public TCommandPedidoVenda {
public:
    using TCommandPedidoVenda::SincronizarReservas;
    using TCommandPedidoVenda::TCommandPedidoVenda;
};

// Follows the reservations of one order as they are derived from its lines and status: ATIVA while
// it is open, CANCELADA when a line goes or the order is in the trash, and BAIXADA once it is
// finished.
TEST_F(TPedido, ReservationsFollowItemsAndStatus) {
    const int codvnd = NovoPedido();
    const auto inserir = [&](int codprod, double qtde) {
        return Request(
            "pedido.item_inserir", {{"codvnd", codvnd}, {"codprod", codprod}, {"qtde", qtde}, {"vlrunit", 1}}
        );
    };
    // Two lines of product 7 share a single reservation row holding 2 + 3 = 5, because
    // reservations are kept per product and not per line.
    inserir(7, 2);
    inserir(7, 3);
    const int linha8 = inserir(8, 1)["data"]["cod"];
    const std::string reservas = fmt::format(
        "SELECT string_agg(codprd || ':' || quantidade || ':' || status, ' ' ORDER BY codprd) "
        "FROM estoque.reserva_pedido WHERE idemp = 1 AND idpedido = {}",
        codvnd
    );
    EXPECT_EQ(Sql(reservas), "7:5.0000:ATIVA 8:1.0000:ATIVA");

    ASSERT_EQ(Request("pedido.item_excluir", {{"cod", linha8}, {"codvnd", codvnd}})["status"], "success");
    // Removing the line cancels its reservation but keeps the row and its quantity, so the history
    // of product 8 stays readable in the checks that follow.
    EXPECT_EQ(Sql(reservas), "7:5.0000:ATIVA 8:1.0000:CANCELADA");

    ASSERT_EQ(Request("pedido.excluir", {{"codvnd", codvnd}})["status"], "success");
    EXPECT_EQ(Sql(reservas), "7:5.0000:CANCELADA 8:1.0000:CANCELADA");
    ASSERT_EQ(Request("pedido.restaurar", {{"codvnd", codvnd}})["status"], "success");
    // Restoring rebuilds from the lines that are left: product 7 becomes active again, while
    // product 8 has no line any more and stays cancelled.
    EXPECT_EQ(Sql(reservas), "7:5.0000:ATIVA 8:1.0000:CANCELADA");

    // Setting F directly runs no command, so the reservations are still ATIVA at this point.
    // Calling the step through the exposing class shows its effect on its own: the active
    // reservation is settled and the cancelled one is left as it was.
    Db->ExecScript(fmt::format("UPDATE vendas.vnd SET stavnd = 'F' WHERE cod = {}", codvnd));
    TPedidoReservas(*Sessions, *Pool, Token).SincronizarReservas(codvnd, 1);
    EXPECT_EQ(Sql(reservas), "7:5.0000:BAIXADA 8:1.0000:CANCELADA");
}

// An order takes at most 1000 instalments, also when two are added at once for the last place: the order's row
// orders them, the second is refused and nothing of it is written; removing one makes room again.
TEST_F(TPedido, TwoInstalmentsAddedAtOnceForTheLastPlaceTakeItOnce) {
    const int codvnd = NovoPedido();
    // The 999 instalments of 1 leave exactly one place free. The order's total is zero, so the
    // ceiling on the plan does not get in the way of the limit on the count.
    Sql(fmt::format(
        "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot) SELECT {}, 1, 1 FROM generate_series(1, 999)",
        codvnd
    ));
    const std::string parcelas =
        fmt::format("SELECT concat_ws('|', count(*), sum(vlrtot)) FROM vendas.extrcxfrmpgto WHERE codvnd = {}", codvnd);
    // A separate connection holds the order's row, so both requests have to queue behind it and
    // then really compete. Without it, one could finish before the other had started.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec(fmt::format("SELECT 1 FROM vendas.vnd WHERE cod = {} FOR UPDATE", codvnd));
    ordered_json respostas[2];
    std::thread primeira([&] {
        respostas[0] = Request("pedido.parcela_inserir", {{"codvnd", codvnd}, {"codfrmpgto", 2}, {"vlrtot", 5}});
    });
    std::thread segunda([&] {
        respostas[1] = Request("pedido.parcela_inserir", {{"codvnd", codvnd}, {"codfrmpgto", 2}, {"vlrtot", 7}});
    });
    // The lock is released only once two sessions are seen waiting for it. Committing earlier
    // would let the test pass without the two requests ever overlapping.
    EXPECT_TRUE(WaitForRowLockWaiters(*Db, 2));
    trava->Exec("COMMIT");
    primeira.join();
    segunda.join();
    // Which request gets the row first is not determined, so the test finds the accepted one by
    // its answer and expects the limit error from the other.
    const int aceita = respostas[0].value("status", "") == "success" ? 0 : 1;
    EXPECT_EQ(respostas[aceita].value("message", ""), "Parcela adicionada com sucesso") << respostas[aceita].dump();
    EXPECT_EQ(respostas[1 - aceita].value("status", ""), "error");
    EXPECT_EQ(
        respostas[1 - aceita].value("message", ""), "Erro ao adicionar parcela: Documento excede o máximo de 1000 itens"
    );
    // The sum tells whose instalment was stored: 999 + 5 = 1004 for the first thread, 999 + 7 =
    // 1006 for the second. A trace of the refused one would show in the count or in the sum.
    EXPECT_EQ(Sql(parcelas), aceita == 0 ? "1000|1004.0000" : "1000|1006.0000");

    const ordered_json removida =
        Request("pedido.parcela_excluir", {{"codvnd", codvnd}, {"cod", respostas[aceita]["data"].value("cod", 0)}});
    ASSERT_EQ(removida.value("status", ""), "success") << removida.dump();
    EXPECT_EQ(
        Request("pedido.parcela_inserir", {{"codvnd", codvnd}, {"codfrmpgto", 2}, {"vlrtot", 3}})["status"], "success"
    );
    // Taking out the accepted instalment goes back to 999, and the new one of 3 brings the count
    // to 1000 and the sum to 1002.
    EXPECT_EQ(Sql(parcelas), "1000|1002.0000");
}

// An order's change, its agenda event and its reservations are one transaction: a row of theirs held past the bound
// of a command's lock waits refuses the change whole (answered busy, nothing of it written); free, all go in together.
TEST_F(TPedido, AnOrdersChangeCommitsWithItsAgendaAndReservationsOrNotAtAll) {
    // The short bound is essential here: below, this same thread holds the lock while it sends the
    // request and releases it only after the answer. Without a bound on lock waits the request
    // would never return.
    ServerConfig().LockWaitTimeout = 1;
    const int codvnd = NovoPedido({{"codcli", 5}, {"dtaentrg", "2027-01-10"}});
    ASSERT_EQ(
        Request("pedido.item_inserir", {{"codvnd", codvnd}, {"codprod", 7}, {"qtde", 2}, {"vlrunit", 1}})["status"],
        "success"
    );
    ASSERT_EQ(
        Request("pedido.item_inserir", {{"codvnd", codvnd}, {"codprod", 8}, {"qtde", 1}, {"vlrunit", 1}})["status"],
        "success"
    );
    const std::string chave = fmt::format("PEDIDO_VENDA:1:{}", codvnd);
    // The order, its lines, its agenda event and its reservations (with the time each was last written).
    const std::string estado = fmt::format(
        "SELECT concat_ws(' | ', v.stavnd, v.obs, v.dtaentrg, v.codprzpgto, "
        "(SELECT string_agg(codprod || ':' || qtde, ',' ORDER BY cod) FROM vendas.vnditns WHERE codvnd = v.cod), "
        "(SELECT string_agg(status || ':' || inicio::date || ':' || dtalter, ',') FROM geral.agenda_eventos "
        "  WHERE origem_chave = '{0}'), "
        "(SELECT string_agg(codprd || ':' || quantidade || ':' || status || ':' || atualizado_em, ',' ORDER BY codprd) "
        "  FROM estoque.reserva_pedido WHERE idpedido = v.cod)) "
        "FROM vendas.vnd v WHERE v.cod = {1}",
        chave,
        codvnd
    );
    // Locks the rows that the item and status commands must update when they bring the
    // reservations into line with the order.
    const std::string travaReservas =
        fmt::format("SELECT 1 FROM estoque.reserva_pedido WHERE idpedido = {} FOR UPDATE", codvnd);
    // The cases run in order on the same order and build on each other: the first adds product 9,
    // the second moves the delivery date, and the third turns the order into a quote, which must
    // also cancel the reservation the first one made.
    const struct {
        const char* Name;
        std::string Trava;
        std::string Command;
        ordered_json Data;
        std::string Seguiu;  // 't' once the change and what follows it are in
    } cases[] = {
        {"a line while its reservations are held",
         travaReservas,
         "pedido.item_inserir",
         {{"codvnd", codvnd}, {"codprod", 9}, {"qtde", 4}, {"vlrunit", 1}},
         fmt::format(
             "SELECT (SELECT count(*) FROM vendas.vnditns WHERE codvnd = {0} AND codprod = 9) = 1 AND EXISTS (SELECT 1 "
             "FROM estoque.reserva_pedido WHERE idpedido = {0} AND codprd = 9 AND quantidade = 4 AND status = 'ATIVA')",
             codvnd
         )},
        {"the delivery date while its agenda event is held",
         fmt::format("SELECT 1 FROM geral.agenda_eventos WHERE origem_chave = '{}' FOR UPDATE", chave),
         "pedido.alterar",
         {{"codvnd", codvnd}, {"codcli", 5}, {"dtaentrg", "2027-02-20"}},
         fmt::format(
             "SELECT v.dtaentrg = '2027-02-20' AND a.inicio::date = '2027-02-20' FROM vendas.vnd v "
             "JOIN geral.agenda_eventos a ON a.origem_chave = '{}' WHERE v.cod = {}",
             chave,
             codvnd
         )},
        {"a quote made of it while its reservations are held",
         travaReservas,
         "pedido.alterar",
         {{"codvnd", codvnd}, {"obs", "quote"}, {"stavnd", "O"}, {"codprzpgto", 1}, {"idfrmpgto", 1}},
         fmt::format(
             "SELECT v.stavnd = 'O' AND v.obs = 'quote' AND NOT EXISTS (SELECT 1 FROM estoque.reserva_pedido r "
             "WHERE r.idpedido = v.cod AND r.status <> 'CANCELADA') FROM vendas.vnd v WHERE v.cod = {}",
             codvnd
         )},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The outcome must not hold yet, otherwise finding it true at the end would prove nothing
        // about the command.
        ASSERT_EQ(Sql(c.Seguiu), "f");
        // The snapshot includes the times of last writing, so rewriting a row with the same values
        // would also show up as a difference after the refusal.
        const std::string antes = Sql(estado);
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->Exec(c.Trava);
        const ordered_json recusada = Request(c.Command, c.Data);  // given up after the bound
        trava->Exec("COMMIT");
        EXPECT_EQ(recusada.value("status", ""), "error") << recusada.dump();
        EXPECT_NE(recusada.value("message", "").find("bloqueado por outra operação"), std::string::npos)
            << recusada.dump();
        EXPECT_EQ(Sql(estado), antes);
        EXPECT_EQ(Sql(c.Seguiu), "f");

        // The identical request goes through once the lock is gone, so the refusal came from the
        // held row and not from the request, and it left nothing behind that gets in the way of a
        // retry.
        const ordered_json aceita = Request(c.Command, c.Data);
        EXPECT_EQ(aceita.value("status", ""), "success") << aceita.dump();
        EXPECT_EQ(Sql(c.Seguiu), "t");
    }
}

TEST_F(TPedido, ProductSearchAndUsualProducts) {
    Db->ExecScript(R"sql(
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado');
INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (7, 1, 3, 9.25);
-- Another group's tables: one of its own number, one numbered as company 1's.
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (3, 5, 'Secreta'), (3, 3, 'Outra');
INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (7, 3, 5, 777.77), (7, 3, 3, 55.5);
INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc) VALUES
  (501, 1, 5, 'A', CURRENT_DATE - 3), (502, 1, 5, 'F', CURRENT_DATE - 10), (503, 1, 5, 'C', CURRENT_DATE),
  (504, 1, 5, 'A', CURRENT_DATE - 45), (505, 2, 5, 'A', CURRENT_DATE);
INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES
  (501, 7, 2), (502, 7, 3), (502, 8, 1), (503, 8, 9), (504, 8, 4), (505, 7, 1);
)sql");
    struct TSearch {
        std::string_view Name;
        ordered_json Params;
        std::string Codes;
    };
    // One search text is matched against several fields: name, code, internal code and bar code.
    // Codes are collected in the order of the answer, so the comparison checks the sorting too,
    // and a limit of 1 keeps the first product of the unfiltered list.
    const TSearch searches[] = {
        {"normalised digits", {{"busca", "76.543-2"}}, "8"},
        {"plain name, any case", {{"busca", "PARAFUSO"}}, "7"},
        {"code exactly", {{"busca", "11"}}, "11"},
        {"internal code", {{"busca", "PAR-3"}}, "7"},
        {"bar code", {{"busca", "0000007"}}, "7"},
        {"everything active of the company or shared", ordered_json::object(), "8,7,11"},
        {"limit", {{"limite", 1}}, "8"},
    };
    for (const TSearch& s : searches) {
        SCOPED_TRACE(s.Name);
        const ordered_json answer = Request("pedido.buscar_produtos", s.Params);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        std::vector<std::string> codes;
        for (const ordered_json& p : answer["data"]["produtos"]) codes.push_back(std::to_string(p["cod"].get<int>()));
        EXPECT_EQ(fmt::format("{}", fmt::join(codes, ",")), s.Codes);
    }
    // Table number 3 exists for company 1 and for company 3. The price has to be company 1's 9.25
    // and not the 55.5 stored under the same table number by the other company.
    const ordered_json comTabela = Request("pedido.buscar_produtos", {{"busca", "parafuso"}, {"idtbprc", 3}});
    EXPECT_DOUBLE_EQ(comTabela["data"]["produtos"][0]["vlrtbprc"].get<double>(), 9.25);
    // Table 5 belongs to company 3 alone, so naming it is an error and not a search without
    // prices.
    const ordered_json alheia = Request("pedido.buscar_produtos", {{"busca", "parafuso"}, {"idtbprc", 5}});
    EXPECT_EQ(alheia["status"], "error") << alheia.dump();
    EXPECT_EQ(alheia["message"], "Erro: Tabela de preço não encontrada");

    struct TUsual {
        std::string_view Name;
        ordered_json Params;
        std::string Rows;  // cod:qtdpedidos:qtdtotal
    };
    // Within 30 days only orders 501 and 502 count: 503 is cancelled, 504 is 45 days old and 505
    // belongs to company 2. Product 7 thus has 2 orders and 2 + 3 = 5 units, product 8 one of
    // each. At 60 days order 504 brings product 8 to 2 orders and 5 units as well, and product 7
    // still comes first because its latest order is 3 days old against 10.
    const TUsual usuals[] = {
        {"30 days by default, without cancelled orders", {{"codcli", 5}}, "7:2:5 8:1:1"},
        {"0 days means 30", {{"codcli", 5}, {"dias", 0}}, "7:2:5 8:1:1"},
        {"more than a year means 30", {{"codcli", 5}, {"dias", 400}}, "7:2:5 8:1:1"},
        {"60 days, ties by the latest order", {{"codcli", 5}, {"dias", 60}}, "7:2:5 8:2:5"},
        {"search", {{"codcli", 5}, {"busca", "CAIXA"}}, "8:1:1"},
        {"limit 0 means 30", {{"codcli", 5}, {"limite", 0}}, "7:2:5 8:1:1"},
        {"limit", {{"codcli", 5}, {"limite", 1}}, "7:2:5"},
    };
    for (const TUsual& u : usuals) {
        SCOPED_TRACE(u.Name);
        const ordered_json answer = Request("pedido.produtos_recentes_cliente", u.Params);
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        std::vector<std::string> rows;
        for (const ordered_json& r : answer["data"]["items"])
            rows.push_back(
                fmt::format("{}:{}:{}", r["cod"].get<int>(), r["qtdpedidos"].get<int>(), r["qtdtotal"].get<double>())
            );
        EXPECT_EQ(fmt::format("{}", fmt::join(rows, " ")), u.Rows);
        EXPECT_EQ(answer["data"]["total"], rows.size());
    }
    EXPECT_EQ(Request("pedido.produtos_recentes_cliente", {{"codcli", 0}})["message"], "codcli é obrigatório");
}

// Checks the lists and defaults an order form is filled from, and which companies' rows each of
// them may show.
TEST_F(TPedido, LookupsOfTheOrderForm) {
    Db->ExecScript(R"sql(
INSERT INTO vendas.tipvnd (id, idemp, nome) VALUES (1, 1, 'Venda'), (2, 1, 'Bonificação'), (3, 2, 'Outra');
INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado');
INSERT INTO geral.funcnr (cod, codemp, nome, cmpemp, cpf) VALUES (1, 3, 'Usuário Um', TRUE, '12345678900'),
  (6, 2, 'Filial', FALSE, NULL);
INSERT INTO vendas.parametros (idemp, idtbprc, idtipvnd, idfrmpgto, codprzpgto) VALUES (1, 3, 1, 2, 1);
)sql");
    const ordered_json parametros = Request("pedido.parametros");
    ASSERT_EQ(parametros["status"], "success") << parametros.dump();
    // The parameters row stores only numbers, and the answer adds the names they refer to so the
    // form needs no further lookups. An unset number such as idtipdoc reads as 0.
    const ordered_json& p = parametros["data"]["parametros"];
    EXPECT_EQ(p["nometbprc"], "Atacado");
    EXPECT_EQ(p["nometipvnd"], "Venda");
    EXPECT_EQ(p["nomefrmpgto"], "BOLETO");
    EXPECT_EQ(p["nomeprzpgto"], "30/60/90");
    EXPECT_EQ(p["idtipdoc"], 0);
    EXPECT_EQ(p["codfun_padrao"], 1);  // the session's user id, shared by every company
    // Company 2 has no parameters row, and that is answered with an empty object and not with an
    // error.
    EXPECT_EQ(Request("pedido.parametros", {{"codemp", 2}})["data"]["parametros"], ordered_json::object());

    // Three sale types were inserted, but the third is company 2's and stays out of company 1's
    // list.
    EXPECT_EQ(Request("pedido.tipovenda_listar")["message"], "2 tipo(s)");
    EXPECT_EQ(Request("pedido.formapgto_listar")["message"], "2 forma(s)");
    const ordered_json prazos = Request("pedido.prazopgto_listar");
    EXPECT_EQ(prazos["message"], "2 prazo(s)");
    EXPECT_EQ(prazos["data"]["items"][0]["nome"], "30/60/90");
    // Employee 1 belongs to company 3 but is flagged in cmpemp and so is listed here, while
    // employee 6 of company 2 is not flagged and is left out. The next search finds employee 1 by
    // the leading digits of the cpf.
    EXPECT_EQ(Request("pedido.buscar_funcionarios")["message"], "2 funcionário(s)");
    EXPECT_EQ(Request("pedido.buscar_funcionarios", {{"busca", "123456"}})["data"]["funcionarios"][0]["cod"], 1);
    EXPECT_EQ(Request("pedido.buscar_funcionarios", {{"limite", -1}})["status"], "success");
}

// Company 3 is outside the session's reach. Requests naming it are refused outright, and those
// that give only an order number behave as if order 77 did not exist.
TEST_F(TPedido, AnotherGroupsCompanyIsRefusedAndUnknownActionsNamed) {
    Db->ExecScript("INSERT INTO vendas.vnd (cod, codemp) VALUES (77, 3)");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Params;
        std::string Message;
    };
    const TCase cases[] = {
        {"listing", "pedido.listar", {{"codemp", 3}}, "Erro ao listar pedidos: "},
        {"new order", "pedido.novo", {{"codemp", 3}}, "Erro ao criar pedido: "},
        {"trash", "pedido.excluir", {{"codemp", 3}, {"codvnd", 77}}, "Erro ao excluir pedido: "},
        {"item", "pedido.item_inserir", {{"codemp", 3}, {"codvnd", 77}, {"codprod", 10}}, "Erro ao adicionar item: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Request(std::string(c.Command), c.Params);
        EXPECT_EQ(answer["status"], "error");
        // The reason is the same for all four commands, and each puts its own prefix in front to
        // say which operation failed.
        EXPECT_EQ(answer["message"], c.Message + "Usuário não possui acesso à empresa selecionada");
    }
    // By number alone: an order of a company out of reach is neither totalled nor given a plan.
    EXPECT_EQ(Request("pedido.recalcular_totais", {{"codvnd", 77}})["data"]["linhas_afetadas"], 0);
    EXPECT_EQ(
        Request("pedido.gerar_parcelas", {{"codvnd", 77}, {"codprzpgto", 1}, {"vlrtotal", 10}})["message"],
        "Erro ao gerar parcelas: Pedido não encontrado"
    );
    // Order 77 is still the only header and still open, so the refused requests neither created an
    // order nor moved this one to the trash.
    EXPECT_EQ(Sql("SELECT concat_ws('|', count(*), max(stavnd)) FROM vendas.vnd"), "1|A");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnditns"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.extrcxfrmpgto"), "0");

    // An unknown action has a status of its own, distinct from "error", and the message repeats
    // the name with its capitals as sent.
    const ordered_json unknown = Request("Pedido.EmitirBoleto");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Comando não reconhecido: Pedido.EmitirBoleto");
}
}  // namespace

namespace {
// Quantities that are not above zero at the column's four decimals, negative prices, discounts and instalments are
// refused on order and point-of-sale lines, and nothing is written.
TEST_F(TSalesTest, RefusedLineValuesWriteNothing) {
    Db->ExecScript(R"sql(
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (1, 1, 1, 'A');
)sql");
    // One valid order and one valid point-of-sale sale each get a line, because the change
    // commands in the table need an existing line to be refused on.
    const int pedido = NovoPedido();
    const ordered_json venda = Request("pdv.abrirvenda", {{"codcx", 1}, {"codctrlcx", 1}});
    const int pdv = venda["data"].value("codvnd", 0);
    const ordered_json item = Request("pedido.item_inserir", {{"codvnd", pedido}, {"codprod", 7}, {"qtde", 2}});
    const int linha = item["data"].value("cod", 0);
    const ordered_json itemPdv = Request("pdv.adicionaritem", {{"codvnd", pdv}, {"codprod", 7}, {"qtde", 2}});
    const int linhaPdv = itemPdv["data"].value("coditm", 0);
    // Taken after the valid lines are in and before the refused requests, this text is what the
    // lines must still look like at the end.
    const std::string antes =
        Sql("SELECT string_agg(concat_ws(':', codvnd, qtde, vlrunit, vlrdsc), ',' ORDER BY cod) FROM vendas.vnditns");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Params;
        std::string_view Message;
    };
    const std::string_view kQtde = "Quantidade deve ser maior que zero";
    // Two rules meet on small numbers. A quantity such as 0.00004 becomes 0.0000 at four decimals
    // and is refused as not above zero, while 1.00001 is above zero but has too many decimals and
    // gets the other message. A discount is compared with the line's gross: 25 against 2 × 10 is
    // refused. An instalment sent without a value counts as zero.
    const TCase cases[] = {
        {"order line of quantity -1", "pedido.item_inserir", {{"codprod", 7}, {"qtde", -1}}, kQtde},
        {"order line of quantity 0", "pedido.item_inserir", {{"codprod", 7}, {"qtde", 0}}, kQtde},
        {"order line rounding to 0", "pedido.item_inserir", {{"codprod", 7}, {"qtde", 0.00004}}, kQtde},
        {"order line of negative price",
         "pedido.item_inserir",
         {{"codprod", 7}, {"vlrunit", -3}},
         "Valor unitário não pode ser negativo"},
        {"order line of negative discount",
         "pedido.item_inserir",
         {{"codprod", 7}, {"vlrdsc", -1}},
         "Desconto não pode ser negativo"},
        {"order line of a discount above its gross",
         "pedido.item_inserir",
         {{"codprod", 7}, {"qtde", 1}, {"vlrunit", 100}, {"vlrdsc", 150}},
         "Desconto acima do valor do item"},
        {"order line changed to quantity -1", "pedido.item_alterar", {{"cod", linha}, {"qtde", -1}}, kQtde},
        {"order line changed to a negative price",
         "pedido.item_alterar",
         {{"cod", linha}, {"vlrunit", -1}},
         "Valor unitário não pode ser negativo"},
        {"negative instalment",
         "pedido.parcela_inserir",
         {{"codfrmpgto", 1}, {"vlrtot", -10}},
         "Valor da parcela deve ser maior que zero"},
        {"zero instalment", "pedido.parcela_inserir", {{"codfrmpgto", 1}}, "Valor da parcela deve ser maior que zero"},
        {"sale line of quantity -1", "pdv.adicionaritem", {{"codprod", 7}, {"qtde", -1}}, kQtde},
        {"sale line rounding to 0", "pdv.adicionaritem", {{"codprod", 7}, {"qtde", 0.00001}}, kQtde},
        {"sale line of negative discount",
         "pdv.adicionaritem",
         {{"codprod", 7}, {"vlrdsc", -5}},
         "Desconto não pode ser negativo"},
        {"sale line of a discount above its gross",
         "pdv.adicionaritem",
         {{"codprod", 7}, {"qtde", 2}, {"vlrunit", 10}, {"vlrdsc", 25}},
         "Desconto acima do valor do item"},
        {"sale line changed to quantity rounding to 0",
         "pdv.alteraritemqtde",
         {{"coditm", linhaPdv}, {"qtde", 0.00002}},
         kQtde},
        // Stored as sent or refused: never rounded at the column's four decimals.
        {"order line of a price finer than its column",
         "pedido.item_inserir",
         {{"codprod", 7}, {"vlrunit", 10.00005}},
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"vlrunit\""},
        {"order line changed to a quantity finer than its column",
         "pedido.item_alterar",
         {{"cod", linha}, {"qtde", 1.00001}},
         "Erro ao alterar item: Valor com mais de 4 casas decimais em \"qtde\""},
        {"sale line of a price finer than its column",
         "pdv.adicionaritem",
         {{"codprod", 7}, {"vlrunit", 10.00005}},
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"vlrunit\""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json params = c.Params;
        // The first three letters of the command choose between the sale and the order, so the
        // table does not need to repeat the number in each case.
        params["codvnd"] = c.Command.substr(0, 3) == "pdv" ? pdv : pedido;
        const ordered_json answer = Request(std::string(c.Command), params);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // Comparing the whole text covers both added lines and changed values of the two existing
    // ones, for orders and the point of sale alike.
    EXPECT_EQ(
        Sql("SELECT string_agg(concat_ws(':', codvnd, qtde, vlrunit, vlrdsc), ',' ORDER BY cod) FROM vendas.vnditns"),
        antes
    );
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.extrcxfrmpgto"), "0");
}

// Employees are numbered per company: an order shows its own company's salesperson, once.
TEST_F(TSalesTest, ListingJoinsTheSalespersonOfTheOrdersCompany) {
    // Number 4 now stands for a different person in company 1 and in company 2, which is the
    // situation in which a join on the number alone would go wrong.
    Db->ExecScript("INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 2, 'Vendedor da Filial')");
    const int pedido = NovoPedido({{"codfun", 4}});
    const int filial = NovoPedido({{"codemp", 2}, {"codfun", 4}});
    const ordered_json lista = Request("pedido.listar");
    ASSERT_EQ(lista["status"], "success") << lista.dump();
    // Matching employees by number alone would return this order twice, once for each employee 4.
    // One row and a total of 1 show that the company is part of the match.
    EXPECT_EQ(lista["data"]["total"], 1);
    ASSERT_EQ(lista["data"]["items"].size(), 1u);
    EXPECT_EQ(lista["data"]["items"][0]["nomefun"], "Vendedora Quatro");
    const ordered_json listaFilial = Request("pedido.listar", {{"codemp", 2}});
    ASSERT_EQ(listaFilial["data"]["items"].size(), 1u);
    EXPECT_EQ(listaFilial["data"]["items"][0]["nomefun"], "Vendedor da Filial");
    // The single-order request has to pick the employee in the same way as the listing, so both
    // companies are checked there too.
    EXPECT_EQ(
        Request("pedido.obter", {{"codvnd", filial}, {"codemp", 2}})["data"]["pedido"]["nomefun"], "Vendedor da Filial"
    );
    EXPECT_EQ(Request("pedido.obter", {{"codvnd", pedido}})["data"]["pedido"]["nomefun"], "Vendedora Quatro");
}
}  // namespace
