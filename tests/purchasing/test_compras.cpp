/*
 * Runs purchase orders and goods receipts through their commands against a test database, checking
 * both the answer and the stored rows. An order lives in compras.cmp with its lines in cmpitens;
 * receiving it creates a receipt in compras.entrada, tied back by idcmp, and the order's status is
 * worked out from the receipts that still count. Receipts can also be started by hand and filled
 * line by line, each line being matched to a product. Most checks go through Request, while the
 * status rule and the divergence generator are also called directly.
 */
#include <fmt/format.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/purchasing/uCommandCompras.hpp"
#include "commands/purchasing/uCommandEntradaCompra.hpp"
#include "commands/purchasing/uEntradaCompraLancamento.hpp"
#include "support/MasterDb.hpp"

// User 1 in company 1 (companies 1 and 2 one group, 3 another) with supplier 7 and products of company 1
// (101 Arroz, 102 Feijão, 103 Café), 201 of company 2 and 301 of company 3.
class TCompras : public TMasterDb {
protected:
    // The base class sets up first, since these rows go into its tables. Every product has multemp
    // 'F', which makes 201 need a confirmation before company 1 can use it, while supplier 8 and
    // product 301 sit in the company outside the group. Arroz alone has both an own code and a bar
    // code. Supplier 7's nomefnt, Distri, is the name that orders and receipts are expected to
    // show.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            UPDATE public.empresa SET fantazia = 'Filial Campinas' WHERE cod = 2;
            INSERT INTO geral.frndor (cod, codemp, nome, nomefnt, cgc) VALUES
                (7, 1, 'Distribuidora Ltda', 'Distri', '60701190000104'), (8, 3, 'Fornecedor Alheio', '', '1');
            INSERT INTO estoque.prdto (cod, codemp, nome, codint, codbrras, multemp) VALUES
                (101, 1, 'Arroz', 'ARZ', '7890001', 'F'), (102, 1, 'Feijão', 'FEJ', NULL, 'F'),
                (103, 1, 'Café', NULL, NULL, 'F'), (201, 2, 'Item da filial', NULL, NULL, 'F'),
                (301, 3, 'Produto alheio', NULL, NULL, 'F');
        )sql");
    }

    // A new order of supplier 7 with freight; returns its id.
    int Pedido(double frete = 0) {
        // Gives 0 when the answer's data carries no id, so a test that depends on the order should
        // check for a value above 0 first.
        return Request("compras.novo", {{"idfrn", 7}, {"ndoc", "PC-1"}, {"vlrfrete", frete}})["data"].value("id", 0);
    }
    // Returns the line's number inside its order, not a table-wide id: the first line of every new
    // order is 1. That is why the receiving tests can name item_id 1 and 2 without looking them
    // up. Some tests call it from several threads at once.
    int Linha(int idcmp, int idprod, double qtde, double vlrunit, double vlrdsc = 0) {
        return Request(
                   "compras.item_inserir",
                   {{"idcmp", idcmp}, {"idprod", idprod}, {"qtde", qtde}, {"vlrunit", vlrunit}, {"vlrdsc", vlrdsc}}
        )["data"]
            .value("id", 0);
    }
    // Returns the whole answer rather than an id, because the callers look at refusals and at the
    // order status it reports.
    ordered_json Receber(int idcmp, const ordered_json& itens) {
        return Request("compras.receber", {{"pedido_id", idcmp}, {"itens", itens}});
    }
    // A receipt of supplier 7 in status "R"; returns its id.
    int Entrada(const ordered_json& extra = ordered_json::object()) {
        ordered_json data = extra;
        // Supplier 7 is filled in only when the caller named none, as entrada.iniciar refuses a
        // receipt without idfrn.
        if (!data.contains("idfrn")) data["idfrn"] = 7;
        return Request("entrada.iniciar", data)["data"].value("id", 0);
    }
    // The letters mean different things in the two tables. For an order, A is open, P received in
    // part, F complete and C cancelled. For a receipt, R has no lines yet, A has all lines
    // matched, P has a line pending, C is confirmed and X cancelled. The table name goes straight
    // into the SQL text.
    std::string Status(std::string_view table, int id) {
        return Scalar(fmt::format("SELECT status FROM compras.{} WHERE id = {}", table, id));
    }
    // std::stod throws when the text does not begin with a number, so a query without a usable
    // result ends the test instead of being compared as 0.
    double Num(const std::string& sql) { return std::stod(Scalar(sql)); }
};

TEST_F(TCompras, NewOrderDefaultsAndTotals) {
    const int id = Pedido(3);
    ASSERT_GT(id, 0);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status, dtaemissao = CURRENT_DATE, dtaentrada = CURRENT_DATE, cfop, "
            "totvlrprod::float8, totvlrfrete::float8, totvlrnota::float8) FROM compras.cmp WHERE id = {}",
            id
        )),
        "A|t|t|1102|0|3|3"
    );
    // The expected values are line numbers, counted from 1 within the order.
    EXPECT_EQ(Linha(id, 101, 2, 10, 1), 1);
    EXPECT_EQ(Linha(id, 102, 1, 5), 2);
    const ordered_json compra = Request("compras.buscar", {{"id", id}});
    EXPECT_ANSWER(compra, "success", "Compra encontrada");
    // The product total is already net of discounts: 2 x 10 - 1 = 19 for the first line plus 5 for
    // the second gives 24. The discount total of 1 is shown for information and not taken off
    // again, so the note total is 24 plus freight 3, which is 27.
    EXPECT_DOUBLE_EQ(compra["data"]["compra"]["totvlrprod"].get<double>(), 24.0);
    EXPECT_DOUBLE_EQ(compra["data"]["compra"]["totvlrdsc"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(compra["data"]["compra"]["totvlrnota"].get<double>(), 27.0);
    EXPECT_EQ(compra["data"]["compra"]["status_descricao"], "Aberto");
    EXPECT_EQ(compra["data"]["compra"]["nome_fornecedor"], "Distri");
    EXPECT_EQ(compra["data"]["compra"]["itens"][0]["nome_produto"], "Arroz");
    EXPECT_DOUBLE_EQ(compra["data"]["compra"]["itens"][0]["vlrtot"].get<double>(), 19.0);

    // The supplier is stored as Distri; finding it by DISTRI shows that the search ignores case.
    const ordered_json lista = Request("compras.listar", {{"busca", "DISTRI"}});
    EXPECT_ANSWER(lista, "success", "Compras carregadas");
    EXPECT_EQ(lista["data"]["total_registros"], 1);
    EXPECT_EQ(lista["data"]["compras"][0]["qtd_itens"], 2);
    EXPECT_ANSWER(Request("compras.listar_itens", {{"id", id}}), "success", "2 item(s)");
}

TEST_F(TCompras, LineNumbersReuseOnlyTheHighest) {
    const int id = Pedido();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(Linha(id, 101, 1, 1), n);
    EXPECT_ANSWER(Request("compras.item_excluir", {{"idcmp", id}, {"id", 3}}), "success", "Item removido");
    EXPECT_EQ(Linha(id, 101, 1, 1), 3);
    Request("compras.item_excluir", {{"idcmp", id}, {"id", 2}});
    EXPECT_EQ(Linha(id, 101, 1, 1), 4);
    EXPECT_DOUBLE_EQ(Num(fmt::format("SELECT totvlrprod FROM compras.cmp WHERE id = {}", id)), 3.0);
}

TEST_F(TCompras, ConcurrentLineAdditionsGetDistinctNumbers) {
    const int id = Pedido();
    constexpr int kThreads = 4, kEach = 5;
    // Sized before the threads start and indexed by t, so each thread appends to a list of its own
    // and no lock is needed. The lists are read only after every thread has been joined.
    std::vector<std::vector<int>> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) numbers[t].push_back(Linha(id, 101, 1, 2));
        });
    for (std::thread& th : threads) th.join();
    std::set<int> distinct;
    for (const auto& list : numbers) distinct.insert(list.begin(), list.end());
    // Twenty additions have to give exactly the numbers 1 to 20. If two of them worked from the
    // same highest number, a number would repeat or an addition would fail and come back as 0, and
    // either breaks one of these checks. The total, 20 lines of 2.00 = 40, also shows that no
    // addition overwrote another's update of the header.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
    EXPECT_DOUBLE_EQ(Num(fmt::format("SELECT totvlrprod FROM compras.cmp WHERE id = {}", id)), 40.0);
}

TEST_F(TCompras, HeaderChangesOnlyWhileOpen) {
    const int id = Pedido();
    Linha(id, 101, 2, 5);
    const ordered_json novo = {
        {"id", id},
        {"idfrn", 7},
        {"ndoc", "PC-2"},
        {"dtaemissao", "2026-01-10"},
        {"dtaentrada", "2026-01-12"},
        {"vlrfrete", 4}};
    const ordered_json alterado = Request("compras.alterar", novo);
    EXPECT_ANSWER(alterado, "success", "Pedido atualizado");
    EXPECT_EQ(alterado["data"]["afetados"], 1);
    // The line is worth 2 x 5 = 10 and the new freight is 4. The header change must therefore
    // recompute the note total and not just store the freight.
    EXPECT_DOUBLE_EQ(Num(fmt::format("SELECT totvlrnota FROM compras.cmp WHERE id = {}", id)), 14.0);
    ordered_json semData = novo;
    semData["dtaemissao"] = "";
    EXPECT_EQ(Request("compras.alterar", semData)["status"], "error");

    Sql(fmt::format("UPDATE compras.cmp SET status = 'P' WHERE id = {}", id));
    ordered_json outro = novo;
    outro["ndoc"] = "PC-3";
    // An order received in part is no longer open: both refused, nothing written.
    EXPECT_ANSWER(Request("compras.alterar", outro), "error", "Pedido não está em aberto");
    EXPECT_ANSWER(Request("compras.cancelar", {{"id", id}}), "error", "Pedido não está em aberto");
    // Number and status read as one text: PC-2 followed by P. The refused change would have left
    // PC-3 and the refused cancellation a C.
    EXPECT_EQ(Scalar(fmt::format("SELECT ndoc || status FROM compras.cmp WHERE id = {}", id)), "PC-2P");
    // Its lines are what its receipts name, and a finished or cancelled order's totals are history: no line is added
    // or removed, and the totals stay.
    for (const std::string_view status : {"P", "F", "C"}) {
        SCOPED_TRACE(status);
        Sql(fmt::format("UPDATE compras.cmp SET status = '{}' WHERE id = {}", status, id));
        EXPECT_ANSWER(
            Request("compras.item_inserir", {{"idcmp", id}, {"idprod", 102}, {"qtde", 1000}, {"vlrunit", 27.5}}),
            "error",
            "Pedido não está em aberto"
        );
        EXPECT_ANSWER(
            Request("compras.item_excluir", {{"idcmp", id}, {"id", 1}}), "error", "Pedido não está em aberto"
        );
        EXPECT_ANSWER(
            Request("compras.item_excluir", {{"idcmp", id}, {"id", 9}}), "error", "Pedido não está em aberto"
        );
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', (SELECT count(*) FROM compras.cmpitens WHERE idcmp = {0}), totvlrnota) "
                "FROM compras.cmp WHERE id = {0}",
                id
            )),
            "1|14.0000"
        );
    }
    Sql(fmt::format("UPDATE compras.cmp SET status = 'P' WHERE id = {}", id));

    // An order in status L is left out of the default listing, so the count is 0 although the row
    // is still there. This also empties the listing for the paging checks that follow.
    Sql(fmt::format("UPDATE compras.cmp SET status = 'L' WHERE id = {}", id));
    EXPECT_EQ(Request("compras.listar")["data"]["total_registros"], 0);
    Sql("INSERT INTO compras.cmp (idemp, status) SELECT 1, 'A' FROM generate_series(1, 205)");
    // A limit of 0 falls back to 20 rows and one above the ceiling is cut to 200, while a negative
    // offset is accepted. total_registros counts every match, 205 here, and not just the page
    // returned.
    EXPECT_EQ(Request("compras.listar", {{"limit", 0}})["data"]["compras"].size(), 20u);
    EXPECT_EQ(Request("compras.listar", {{"limit", 500}})["data"]["compras"].size(), 200u);
    EXPECT_EQ(Request("compras.listar", {{"offset", -5}})["data"]["total_registros"], 205);
    // Clears the 205 bulk orders so that the status filter below has two new orders to choose
    // between, one cancelled and one left open.
    Sql("DELETE FROM compras.cmp WHERE status = 'A'");
    const int cancelar = Pedido();
    Pedido();
    EXPECT_EQ(Request("compras.cancelar", {{"id", cancelar}})["data"]["afetados"], 1);
    // A retried cancel answers success and says nothing changed.
    const ordered_json denovo = Request("compras.cancelar", {{"id", cancelar}});
    EXPECT_ANSWER(denovo, "success", "Pedido cancelado");
    EXPECT_EQ(denovo["data"]["afetados"], 0);
    const ordered_json cancelados = Request("compras.listar", {{"status", "C"}});
    EXPECT_EQ(cancelados["data"]["total_registros"], 1);
    EXPECT_EQ(cancelados["data"]["compras"][0]["id"], cancelar);
}

TEST_F(TCompras, OrderStatusFollowsWhatArrived) {
    const int id = Pedido();
    Linha(id, 101, 10, 2);
    Linha(id, 102, 5, 3);
    TCommandCompras compras(*Sessions, *Pool, Token);
    // Called directly, without a receipt, to show that recomputing the status of an untouched
    // order leaves it open.
    compras.AtualizarStatusPedido(id);
    EXPECT_EQ(Status("cmp", id), "A");  // nothing arrived: unchanged
    const ordered_json r = Receber(id, {{{"item_id", 1}, {"quantidade", 10}}});
    EXPECT_ANSWER(r, "success", fmt::format("Entrada #{} criada — pedido P", r["data"].value("entrada_id", 0)));
    EXPECT_EQ(r["data"]["status_pedido"], "P");
    const ordered_json fim = Receber(id, {{{"item_id", 2}, {"quantidade", 5}}});
    EXPECT_EQ(fim["data"]["status_pedido"], "F");
    EXPECT_EQ(Status("cmp", id), "F");
    EXPECT_ANSWER(
        Receber(id, {{{"item_id", 2}, {"quantidade", 1}}}),
        "error",
        "Erro ao receber pedido: Pedido já totalmente recebido"
    );

    // Received within the slack counts as complete.
    const int quase = Pedido();
    // Receipt 900 is written by SQL because its quantity has to fall just short: 9.9995 of 10
    // leaves 0.0005 missing, which the status rule treats as nothing. The order goes to F even
    // though its receipt was not made by compras.receber.
    Linha(quase, 103, 10, 1);
    Sql(fmt::format(
        "INSERT INTO compras.entrada (id, idemp, status, idcmp) VALUES (900, 1, 'C', {});"
        "INSERT INTO compras.entrada_itens (identrada, codprd, qtde) VALUES (900, 103, 9.9995)",
        quase
    ));
    compras.AtualizarStatusPedido(quase);
    EXPECT_EQ(Status("cmp", quase), "F");
}

TEST_F(TCompras, ReceivingChecksEveryLineBeforeWriting) {
    const int id = Pedido();
    Linha(id, 101, 10, 2.5);
    Linha(id, 102, 3, 1);
    const ordered_json quatro = Receber(id, {{{"item_id", 1}, {"quantidade", 4}}});
    ASSERT_EQ(quatro["status"], "success") << quatro.dump();
    // Counted after the first valid receipt, so that the refusals can be shown to add none.
    const int entradas = std::stoi(Scalar("SELECT count(*) FROM compras.entrada"));

    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // Four of 10 Arroz have arrived, so 6 are pending; 6.002 goes beyond the tolerance, while
    // 6.0009 is accepted further down. In the cases of two lines the first one is valid, so a
    // receipt written before all lines were checked would show in the count afterwards. Messages
    // number lines by their place in the request, from 1, and add the id for a line the order does
    // not have.
    const TCase kRecusas[] = {
        {"beyond the slack",
         {{"pedido_id", id}, {"itens", {{{"item_id", 1}, {"quantidade", 6.002}}}}},
         "Erro ao receber pedido: Produto \"Arroz\": receber 6.002 excede pendente de 6.000"},
        {"one good and one bad line",
         {{"pedido_id", id}, {"itens", {{{"item_id", 2}, {"quantidade", 1}}, {{"item_id", 9}, {"quantidade", 1}}}}},
         "Erro ao receber pedido: Item 2 (id=9) não pertence a este pedido"},
        {"zero quantity",
         {{"pedido_id", id}, {"itens", {{{"item_id", 2}, {"quantidade", 2}}, {{"item_id", 1}, {"quantidade", 0}}}}},
         "Erro ao receber pedido: Item 2: quantidade deve ser maior que zero"},
        {"bad item id",
         {{"pedido_id", id}, {"itens", {{{"quantidade", 1}}}}},
         "Erro ao receber pedido: Item 1: item_id inválido"},
        {"no lines",
         {{"pedido_id", id}, {"itens", ordered_json::array()}},
         "Erro ao receber pedido: Informe ao menos um item para receber"},
        {"no order",
         {{"itens", {{{"item_id", 1}, {"quantidade", 1}}}}},
         "Erro ao receber pedido: pedido_id é obrigatório"},
        {"unknown order",
         {{"pedido_id", id + 100}, {"itens", {{{"item_id", 1}, {"quantidade", 1}}}}},
         "Erro ao receber pedido: Pedido não encontrado"},
    };
    for (const TCase& c : kRecusas) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("compras.receber", c.Data), "error", c.Message);
    }
    EXPECT_EQ(std::stoi(Scalar("SELECT count(*) FROM compras.entrada")), entradas);

    const ordered_json aceito = Receber(id, {{{"item_id", 1}, {"quantidade", 6.0009}}});
    ASSERT_EQ(aceito["status"], "success") << aceito.dump();
    EXPECT_EQ(aceito["data"]["itens"][0]["codprd"], 101);
    EXPECT_EQ(aceito["data"]["itens"][0]["nome"], "Arroz");
    const int entrada = aceito["data"]["entrada_id"].get<int>();
    // The receipt line is filled from the order line: the product's own code ARZ as orig_codigo,
    // the order's price, and a match by item_pedido that needs no resolving, so the receipt starts
    // as A. The line total is rounded to four decimals: 6.0009 x 2.5 = 15.00225 becomes 15.0023.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', e.origem, e.tipo, e.status, e.idfrn, e.nome_frn, e.idcmp, i.orig_codigo, "
            "i.resolver_status, i.resolver_matched_by, i.vlrunit::float8, i.vlrtot::float8) FROM compras.entrada e "
            "JOIN compras.entrada_itens i ON i.identrada = e.id WHERE e.id = {}",
            entrada
        )),
        fmt::format("PEDIDO|SEM_NF|A|7|Distri|{}|ARZ|MATCH_EXACT|item_pedido|2.5|15.0023", id)
    );

    // A cancelled receipt no longer counts: its quantity is pending again.
    EXPECT_ANSWER(Request("entrada.cancelar", {{"id", entrada}}), "success", "Entrada cancelada");
    // The first receipt of 4 still counts, so exactly 6 of the 10 are pending after the
    // cancellation.
    EXPECT_EQ(Receber(id, {{{"item_id", 1}, {"quantidade", 6}}})["status"], "success");
}

TEST_F(TCompras, CancelledOrdersAreNotReceived) {
    const int id = Pedido();
    Linha(id, 101, 1, 1);
    Request("compras.cancelar", {{"id", id}});
    EXPECT_ANSWER(
        Receber(id, {{{"item_id", 1}, {"quantidade", 1}}}),
        "error",
        "Erro ao receber pedido: Pedido cancelado — não pode ser recebido"
    );
}

TEST_F(TCompras, ReceivingTheSameOrderConcurrentlyNeverExceedsIt) {
    const int id = Pedido();
    Linha(id, 101, 5, 1);
    // Atomic because the four threads raise it at the same time.
    std::atomic<int> aceitos{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            if (Receber(id, {{{"item_id", 1}, {"quantidade", 2}}})["status"] == "success") ++aceitos;
        });
    for (std::thread& th : threads) th.join();
    // Each thread asks for 2 of the 5 ordered. Two receipts make 4 and a third would make 6, so
    // exactly two may succeed, whatever order the threads run in. This holds only if reading the
    // pending quantity and writing the receipt cannot interleave with another request for the same
    // order.
    EXPECT_EQ(aceitos.load(), 2);
    EXPECT_DOUBLE_EQ(Num("SELECT sum(qtde) FROM compras.entrada_itens"), 4.0);
}

TEST_F(TCompras, ReceiptStatusThroughAddMatchAndRemove) {
    // This link between the supplier's code F-ARZ and product 101 is what lets the first line be
    // matched on its own; X-9 has no link and stays pending.
    Sql("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 101, 7, 'F-ARZ')");
    const int entrada = Entrada();
    EXPECT_EQ(Status("entrada", entrada), "R");

    const ordered_json casado = Request(
        "entrada.adicionar_item",
        {{"identrada", entrada},
         {"orig_codigo", "F-ARZ"},
         {"orig_desc", "ARROZ 5KG"},
         {"orig_qtde", 2},
         {"orig_vlrunit", 3}}
    );
    EXPECT_ANSWER(casado, "success", "Item adicionado — resolver: MATCH_EXACT");
    EXPECT_EQ(casado["data"]["resolver_matched_by"], "FORNECEDOR_CODIGO");
    EXPECT_EQ(casado["data"]["codprd"], 101);
    EXPECT_EQ(Status("entrada", entrada), "A");

    const ordered_json pendente = Request(
        "entrada.adicionar_item",
        {{"identrada", entrada}, {"orig_codigo", "X-9"}, {"orig_desc", "Outro"}, {"orig_qtde", 1}}
    );
    EXPECT_ANSWER(pendente, "success", "Item adicionado — resolver: PENDING");
    // A pending line leaves codprd out of the answer altogether instead of sending 0 or null.
    EXPECT_FALSE(pendente["data"].contains("codprd"));
    // One unmatched line is enough to move the whole receipt from A to P.
    EXPECT_EQ(Status("entrada", entrada), "P");
    const int linha = pendente["data"]["id"].get<int>();

    EXPECT_ANSWER(
        Request("entrada.resolver_item", {{"id", linha}, {"codprd", 102}, {"identrada", entrada}}),
        "success",
        "Item identificado — vínculo gravado"
    );
    EXPECT_EQ(Status("entrada", entrada), "A");
    // Matching by hand also stores the supplier's code with the line's description, so that the
    // same code can be matched automatically on later receipts.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codprd, desc_frn, ativo) FROM estoque.produto_fornecedores WHERE cod_frn = 'X-9'"
        ),
        "102|Outro|t"
    );

    // A product deleted afterwards leaves its line pending in every read.
    Sql("DELETE FROM estoque.produto_fornecedores; DELETE FROM estoque.prdto WHERE cod = 102");
    // The deletions name no receipt line, and the line had been matched to 102 before. The reads
    // therefore have to look at whether the product still exists, both for the line's own status
    // and for the pending count in the detail and in the list.
    const ordered_json buscar = Request("entrada.buscar", {{"id", entrada}});
    EXPECT_ANSWER(buscar, "success", "Entrada carregada");
    EXPECT_EQ(buscar["data"]["entrada"]["itens"][1]["resolver_status"], "PENDING");
    EXPECT_EQ(buscar["data"]["entrada"]["qtd_pendentes"], 1);
    EXPECT_EQ(Request("entrada.listar")["data"]["entradas"][0]["qtd_pendentes"], 1);

    // Removing lines recomputes the status as adding does: without the pending line the receipt is
    // back to A, and without its last line back to R.
    EXPECT_ANSWER(Request("entrada.remover_item", {{"id", linha}, {"identrada", entrada}}), "success", "Item removido");
    EXPECT_EQ(Status("entrada", entrada), "A");
    Request("entrada.remover_item", {{"id", casado["data"]["id"]}, {"identrada", entrada}});
    EXPECT_EQ(Status("entrada", entrada), "R");
    EXPECT_ANSWER(Request("entrada.remover_item", {{"id", linha}}), "error", "id e identrada são obrigatórios");
}

TEST_F(TCompras, ResolverTodosStoresExactMatches) {
    const int entrada = Entrada();
    for (const char* codigo : {"F-ARZ", "NADA", "NADA2"})
        Request("entrada.adicionar_item", {{"identrada", entrada}, {"orig_codigo", codigo}, {"orig_qtde", 1}});
    // Inserted after the lines, so all three were stored as pending and only the run over the
    // whole receipt can find the match.
    Sql("INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn) VALUES (1, 101, 7, 'F-ARZ')");
    const ordered_json r = Request("entrada.resolver_todos", {{"id", entrada}});
    EXPECT_ANSWER(r, "success", "1 resolvido(s), 2 pendente(s)");
    // Each line reads as its product, or 0 without one, joined to its status, in the order the
    // lines were added. The lines without a match must keep both values unchanged.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat(coalesce(codprd, 0), resolver_status), ',' ORDER BY id) FROM "
            "compras.entrada_itens WHERE identrada = {}",
            entrada
        )),
        "101MATCH_EXACT,0PENDING,0PENDING"
    );
    EXPECT_EQ(Status("entrada", entrada), "P");
}

TEST_F(TCompras, CfopChecks) {
    const int entrada = Entrada();
    const int linha =
        Request("entrada.adicionar_item", {{"identrada", entrada}, {"orig_qtde", 1}})["data"]["id"].get<int>();
    struct TCase {
        std::string_view Name;
        ordered_json Cfop;
        std::string_view Status, Message;
    };
    // The shape is checked before the first digit: 0000 and 102 get the four-digit message, and
    // only a well-formed code such as 5102 gets the one about entry codes. Blanks around the code
    // are dropped. The accepted case comes last, so its value is the one read back after the loop.
    const TCase kCasos[] = {
        {"saída", "5102", "error", "Erro ao alterar CFOP: CFOP de entrada deve iniciar com 1, 2 ou 3"},
        {"letter", "1A02", "error", "Erro ao alterar CFOP: Informe um CFOP válido com 4 dígitos"},
        {"three digits", "102", "error", "Erro ao alterar CFOP: Informe um CFOP válido com 4 dígitos"},
        {"zero", "0000", "error", "Erro ao alterar CFOP: Informe um CFOP válido com 4 dígitos"},
        {"entry", " 1102 ", "success", "CFOP alterado para 1102"},
    };
    for (const TCase& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(
            Request("entrada.alterar_cfop_item", {{"id", linha}, {"identrada", entrada}, {"cfop", c.Cfop}}),
            c.Status,
            c.Message
        );
    }
    EXPECT_EQ(Scalar(fmt::format("SELECT cfop_entrada FROM compras.entrada_itens WHERE id = {}", linha)), "1102");
    // Confirmed by SQL to reach the closed state directly. From here on neither the code nor the
    // line itself may change, which the count of 1 at the end confirms for the removal.
    Sql(fmt::format("UPDATE compras.entrada SET status = 'C' WHERE id = {}", entrada));
    EXPECT_ANSWER(
        Request("entrada.alterar_cfop_item", {{"id", linha}, {"identrada", entrada}, {"cfop", "2102"}}),
        "error",
        "Erro ao alterar CFOP: Item não encontrado ou entrada já confirmada/cancelada"
    );
    EXPECT_ANSWER(
        Request("entrada.remover_item", {{"id", linha}, {"identrada", entrada}}),
        "error",
        "Erro ao remover item: Entrada já confirmada ou cancelada — itens não podem ser removidos"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM compras.entrada_itens"), "1");
}

TEST_F(TCompras, AnotherCompanysProductNeedsConfirmation) {
    const int entrada = Entrada();
    const int linha = Request(
                          "entrada.adicionar_item", {{"identrada", entrada}, {"orig_codigo", "FIL-1"}, {"orig_qtde", 1}}
    )["data"]["id"]
                          .get<int>();
    // Product 201 belongs to company 2 of the same group, so the first attempt is answered with a
    // question: status error plus requer_confirmacao_multemp, which a caller can tell from a plain
    // refusal.
    const ordered_json pergunta = Request("entrada.resolver_item", {{"id", linha}, {"codprd", 201}});
    EXPECT_ANSWER(
        pergunta,
        "error",
        "Produto \"Item da filial\" pertence à empresa \"Filial Campinas\" e não está habilitado para múltiplas "
        "empresas."
    );
    EXPECT_EQ(pergunta["data"]["requer_confirmacao_multemp"], true);
    // Reads the product's flag and the line's product as one text. F0 means that asking the
    // question neither shared the product nor matched the line.
    EXPECT_EQ(
        Scalar("SELECT multemp || coalesce(i.codprd, 0) FROM estoque.prdto, compras.entrada_itens i "
               "WHERE cod = 201"),
        "F0"
    );

    // Confirming does not reach past the group: product 301 of company 3 is reported as not found
    // even with habilitar_multemp set, and its flag stays F.
    EXPECT_ANSWER(
        Request("entrada.resolver_item", {{"id", linha}, {"codprd", 301}, {"habilitar_multemp", true}}),
        "error",
        "Erro ao resolver item: Produto não encontrado ou ambíguo entre empresas."
    );
    EXPECT_EQ(Scalar("SELECT multemp FROM estoque.prdto WHERE cod = 301"), "F");

    EXPECT_ANSWER(
        Request("entrada.resolver_item", {{"id", linha}, {"codprd", 201}, {"habilitar_multemp", true}}),
        "success",
        "Item identificado — vínculo gravado"
    );
    // The confirmed call does three things together: it shares the product across companies,
    // matches the line as chosen by the user, and, as the next check shows, remembers the
    // supplier's code for product 201.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', p.multemp, i.codprd, i.resolver_status, i.resolver_matched_by) "
               "FROM estoque.prdto p, compras.entrada_itens i WHERE p.cod = 201"),
        "T|201|MATCH_CONFIRMED|USUARIO"
    );
    EXPECT_EQ(Scalar("SELECT codprd FROM estoque.produto_fornecedores WHERE cod_frn = 'FIL-1'"), "201");
    EXPECT_EQ(Status("entrada", entrada), "P");  // no receipt named: the header is left as it was
}

TEST_F(TCompras, DivergencesAgainstTheOrder) {
    const int id = Pedido();
    Linha(id, 101, 12, 2.00);
    Linha(id, 102, 5, 1.00);
    // The order wants 12 of product 101 at 2.00 and 5 of 102 at 1.00. Receipts 500 and 501 bring 4
    // + 6 = 10 of 101, and the 50 in receipt 502 must not count, as it is cancelled. Receipt 501
    // also completes 102, brings product 103 that was never ordered, and claims an NF-e without
    // giving its key.
    Sql(fmt::format(
        "INSERT INTO compras.entrada (id, idemp, status, tipo, idcmp) VALUES (500, 1, 'C', 'SEM_NF', {0}), "
        "(501, 1, 'C', 'COM_NF', {0}), (502, 1, 'X', 'SEM_NF', {0});"
        "INSERT INTO compras.entrada_itens (id, identrada, codprd, qtde, vlrunit) VALUES "
        "(1, 500, 101, 4, 2.004), (2, 501, 101, 6, 2.006), (3, 501, 102, 5, 1), (4, 501, 103, 2, 9), "
        "(5, 502, 101, 50, 2)",
        id
    ));
    TCommandEntradaCompra comando(*Sessions, *Pool, Token);
    TEntradaCompraLancamento entrada(comando);
    entrada.GerarDivergencias(501, id);
    const auto divergencias = [&] {
        return Scalar(
            "SELECT string_agg(concat_ws(':', tipo, iditem_entrada, esperado::float8, recebido::float8, "
            "diferenca::float8, observacao, status), ',' ORDER BY tipo, iditem_entrada) "
            "FROM compras.divergencia_recebimento WHERE identrada = 501"
        );
    };
    // Quantity is compared over all receipts that count, 10 against 12, while the price is
    // compared per line of this receipt: 2.006 against 2.00 is off by 0.006 and is reported.
    // Product 102 matches in both and has no entry.
    EXPECT_EQ(
        divergencias(),
        "DOCUMENTO:0:0:0:0:Entrada com NF-e sem chave informada:PENDENTE,PRECO:2:2:2.006:0.006::PENDENTE,"
        "PRODUTO:4:0:2:2:Produto não consta no pedido:PENDENTE,QUANTIDADE:2:12:10:-2::PENDENTE"
    );
    // Running the generator again must keep a decision already taken, so the accepted price stays
    // ACEITA. It must also drop what no longer applies, here the missing key, and leave the other
    // entries without duplicates.
    Sql("UPDATE compras.divergencia_recebimento SET status = 'ACEITA' WHERE tipo = 'PRECO'");
    Sql("UPDATE compras.entrada SET chnfe = '35260100000000000000550010000000011000000010' WHERE id = 501");
    entrada.GerarDivergencias(501, id);
    EXPECT_EQ(
        divergencias(),
        "PRECO:2:2:2.006:0.006::ACEITA,PRODUTO:4:0:2:2:Produto não consta no pedido:PENDENTE,"
        "QUANTIDADE:2:12:10:-2::PENDENTE"
    );
    entrada.GerarDivergencias(500, 0);  // a receipt without an order gets none
    EXPECT_EQ(Scalar("SELECT count(*) FROM compras.divergencia_recebimento WHERE identrada = 500"), "0");
    entrada.GerarDivergencias(500, id);
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM compras.divergencia_recebimento WHERE identrada = 500 AND tipo = 'PRECO'"),
        "0"
    );  // 0.004 is within the slack
}

TEST_F(TCompras, ReceiptRulesAndListing) {
    const ordered_json semFornecedor = Request("entrada.iniciar");
    EXPECT_ANSWER(semFornecedor, "error", "Erro ao iniciar entrada: idfrn é obrigatório");
    // Origin and type are accepted in lower case and stored in capitals. An unknown origin such as
    // xyz falls back to PEDIDO and a missing type to SEM_NF, without an error.
    const int a = Entrada({{"origem", "nfe"}, {"tipo", "com_nf"}, {"ndoc", "123"}});
    const int b = Entrada({{"origem", "xyz"}});
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', origem, tipo, dtaentrada = CURRENT_DATE, dtaemissao IS NULL), ',' "
            "ORDER BY id) FROM compras.entrada WHERE id IN ({}, {})",
            a,
            b
        )),
        "NFE|COM_NF|t|t,PEDIDO|SEM_NF|t|t"
    );
    Request("entrada.cancelar", {{"id", b}});
    EXPECT_EQ(Request("entrada.listar")["data"]["total"], 1);
    EXPECT_EQ(Request("entrada.listar", {{"status", "todos"}})["data"]["total"], 2);
    EXPECT_EQ(Request("entrada.listar", {{"busca", "12"}, {"origem", "nfe"}})["data"]["total"], 1);
    Sql("INSERT INTO compras.entrada (idemp, status) SELECT 1, 'R' FROM generate_series(1, 205)");
    // Same paging limits as the order listing: 0 gives 20 rows and 500 is cut to 200.
    EXPECT_EQ(Request("entrada.listar", {{"limit", 0}})["data"]["entradas"].size(), 20u);
    EXPECT_EQ(Request("entrada.listar", {{"limit", 500}})["data"]["entradas"].size(), 200u);
    EXPECT_ANSWER(Request("entrada.buscar", {{"id", 999999}}), "error", "Entrada não encontrada");
    // An unknown command has a status of its own, so callers can tell it from an ordinary error.
    EXPECT_ANSWER(
        Request("entrada.inexistente", {{"id", a}}), "invalid_command", "Comando desconhecido: entrada.inexistente"
    );
}

TEST_F(TCompras, AnotherCompanysOrderAndReceiptAreRefused) {
    // Written by SQL, since a session in company 1 cannot create rows for company 3. Each table
    // gets a single row, on which the final check relies.
    Sql("INSERT INTO compras.cmp (id, idemp, idfrn, status, vlrfrete) VALUES (800, 3, 8, 'A', 0);"
        "INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit, vlrtot) VALUES (800, 1, 301, 5, 1, 5);"
        "INSERT INTO compras.entrada (id, idemp, idfrn, status) VALUES (810, 3, 8, 'P');"
        "INSERT INTO compras.entrada_itens (id, identrada, orig_codigo) VALUES (811, 810, 'X')");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // Each case names rows that exist, but in company 3, and the answer has to read as if they did
    // not. The product given for the receipt line, 101, is one that company 1 may use, so the
    // refusal can only come from the receipt.
    const TCase kCasos[] = {
        {"read order", "compras.buscar", {{"id", 800}}, "error", "Compra não encontrada"},
        {"change order",
         "compras.alterar",
         {{"id", 800}, {"dtaemissao", "2026-01-01"}, {"dtaentrada", "2026-01-01"}},
         "error",
         "Compra não encontrada"},
        {"cancel order", "compras.cancelar", {{"id", 800}}, "error", "Compra não encontrada"},
        {"add line", "compras.item_inserir", {{"idcmp", 800}, {"idprod", 101}}, "error", "Compra não encontrada"},
        {"remove line", "compras.item_excluir", {{"idcmp", 800}, {"id", 1}}, "error", "Compra não encontrada"},
        {"receive",
         "compras.receber",
         {{"pedido_id", 800}, {"itens", {{{"item_id", 1}, {"quantidade", 1}}}}},
         "error",
         "Erro ao receber pedido: Pedido não encontrado"},
        {"read receipt", "entrada.buscar", {{"id", 810}}, "error", "Entrada não encontrada"},
        {"add receipt line",
         "entrada.adicionar_item",
         {{"identrada", 810}},
         "error",
         "Erro ao adicionar item: Entrada não encontrada"},
        {"remove receipt line",
         "entrada.remover_item",
         {{"identrada", 810}, {"id", 811}},
         "error",
         "Erro ao remover item: Entrada não encontrada"},
        {"match receipt line",
         "entrada.resolver_item",
         {{"id", 811}, {"codprd", 101}},
         "error",
         "Erro ao resolver item: Item indisponivel nesta empresa ou entrada ja finalizada."},
        {"cancel receipt", "entrada.cancelar", {{"id", 810}}, "error", "Erro ao cancelar: Entrada não encontrada"},
    };
    for (const TCase& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
    // The two tables are joined without a condition, which yields one row because each holds just
    // one. The order is still open with its one line, and the receipt still pending with its line
    // unmatched.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', c.status, (SELECT count(*) FROM compras.cmpitens), e.status, "
               "(SELECT count(*) FROM compras.entrada_itens WHERE codprd IS NULL), (SELECT count(*) FROM "
               "compras.entrada)) FROM compras.cmp c, compras.entrada e"),
        "A|1|P|1|1"
    );
}

// Cancelling a receipt made against an order moves the order back to what its remaining receipts cover.
TEST_F(TCompras, CancellingAReceiptMovesTheOrderBack) {
    // Of 10 ordered, 6 and then 4 arrive and the order is F. Cancelling the 4 leaves 6 and P,
    // receiving them again gives F, and cancelling both remaining receipts leaves nothing and A.
    // The status is recomputed from the receipts each time, so it can move in both directions.
    const int id = Pedido();
    Linha(id, 101, 10, 2);
    const int primeira = Receber(id, {{{"item_id", 1}, {"quantidade", 6}}})["data"].value("entrada_id", 0);
    const ordered_json resto = Receber(id, {{{"item_id", 1}, {"quantidade", 4}}});
    ASSERT_EQ(resto["data"]["status_pedido"], "F") << resto.dump();
    EXPECT_ANSWER(Request("entrada.cancelar", {{"id", resto["data"]["entrada_id"]}}), "success", "Entrada cancelada");
    EXPECT_EQ(Status("cmp", id), "P");
    const ordered_json denovo = Receber(id, {{{"item_id", 1}, {"quantidade", 4}}});
    ASSERT_EQ(denovo["status"], "success") << denovo.dump();
    EXPECT_EQ(denovo["data"]["status_pedido"], "F");
    Request("entrada.cancelar", {{"id", denovo["data"]["entrada_id"]}});
    Request("entrada.cancelar", {{"id", primeira}});
    EXPECT_EQ(Status("cmp", id), "A");
}

// A line named twice in one request is received as the sum of both.
// One live receipt per NF-e key, the manual road included: the same invoice is not put into stock and payables twice.
TEST_F(TCompras, AnInvoiceKeyHasOneLiveReceipt) {
    constexpr std::string_view kChave = "35260100000000000000550010000000011000000010";
    const int primeira = Entrada({{"chnfe", kChave}});
    ASSERT_GT(primeira, 0);
    EXPECT_ANSWER(
        Request("entrada.iniciar", {{"idfrn", 7}, {"chnfe", kChave}}),
        "error",
        "Erro ao iniciar entrada: Esta NF-e já possui uma entrada vinculada."
    );
    // However it is spelled: a key is its 44 digits, and anything else is no key.
    const struct {
        ordered_json Chave;
        std::string_view Message;
    } grafias[] = {
        {std::string("NFe") + std::string(kChave),
         "Erro ao iniciar entrada: Esta NF-e já possui uma entrada vinculada."},
        {" 3526 0100 0000 0000 0000 5500 1000 0000 0110 0000 0010 ",
         "Erro ao iniciar entrada: Esta NF-e já possui uma entrada vinculada."},
        {"3526010000000000000055001000000001100000001",
         "Erro ao iniciar entrada: Chave da NF-e inválida: informe os 44 dígitos"},
        {std::string(kChave) + "X", "Erro ao iniciar entrada: Chave da NF-e inválida: informe os 44 dígitos"},
        {35260100000000000000.0, "Erro ao iniciar entrada: Valor inválido em \"chnfe\""},
        {ordered_json::array({std::string(kChave)}), "Erro ao iniciar entrada: Valor inválido em \"chnfe\""},
    };
    // The NFe prefix and blanks are removed before the comparison, so those spellings meet the
    // live receipt. A key with 43 digits or a trailing letter is refused for its form. A JSON
    // number or array is refused earlier, for its type, as a number of that size could not hold
    // all 44 digits.
    for (const auto& g : grafias) {
        SCOPED_TRACE(g.Chave.dump());
        EXPECT_ANSWER(Request("entrada.iniciar", {{"idfrn", 7}, {"chnfe", g.Chave}}), "error", g.Message);
    }
    EXPECT_GT(Entrada({{"chnfe", "35260100000000000000550010000000021000000020"}}), 0);
    EXPECT_GT(Entrada(), 0);  // receipts without a key are not bound by it
    // Cancelling frees the key, so the same invoice can be entered once more.
    EXPECT_ANSWER(Request("entrada.cancelar", {{"id", primeira}}), "success", "Entrada cancelada");
    EXPECT_GT(Entrada({{"chnfe", kChave}}), 0);
    // X is the first receipt, now cancelled, and R the one started after it. The stored key is the
    // bare 44 digits, and the refused attempts left no row under it.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT string_agg(status, '' ORDER BY id) FROM compras.entrada WHERE chnfe = '{}'", kChave)
        ),
        "XR"
    );
}

TEST_F(TCompras, ALineNamedTwiceIsReceivedAsItsSum) {
    const int id = Pedido();
    Linha(id, 101, 10, 2);
    ASSERT_EQ(Receber(id, {{{"item_id", 1}, {"quantidade", 6}}})["status"], "success");
    // Four are pending, so each 3 would fit by itself and only their sum of 6 does not. Checking
    // line by line against the pending quantity would let both through.
    EXPECT_ANSWER(
        Receber(id, {{{"item_id", 1}, {"quantidade", 3}}, {{"item_id", 1}, {"quantidade", 3}}}),
        "error",
        "Erro ao receber pedido: Produto \"Arroz\": receber 6.000 excede pendente de 4.000"
    );
    const ordered_json r = Receber(id, {{{"item_id", 1}, {"quantidade", 2}}, {{"item_id", 1}, {"quantidade", 2}}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["status_pedido"], "F");
    // The earlier 6 plus 2 + 2 makes the 10 ordered; counting just one of the repeated lines would
    // leave 8.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT sum(i.qtde)::float8 FROM compras.entrada_itens i JOIN compras.entrada e ON e.id = i.identrada "
            "WHERE e.idcmp = {}",
            id
        )),
        "10"
    );
}

// Quantities that are not above zero at four decimals, negative prices and discounts are refused on order and
// receipt lines; lines are never added to a confirmed or cancelled receipt; nothing is written.
TEST_F(TCompras, RefusedLineValuesAndClosedReceiptsWriteNothing) {
    const int id = Pedido();
    Linha(id, 101, 10, 2);
    const int aberta = Entrada();
    const int confirmada = Entrada();
    const int cancelada = Entrada();
    Sql(fmt::format("UPDATE compras.entrada SET status = 'C' WHERE id = {}", confirmada));
    Sql(fmt::format("UPDATE compras.entrada SET status = 'X' WHERE id = {}", cancelada));
    // Row counts of the three tables the commands could write to, read as one text so that a
    // single comparison covers them all.
    const auto linhas = [&] {
        return Scalar(
            "SELECT concat_ws('|', (SELECT count(*) FROM compras.cmpitens), (SELECT count(*) FROM compras.entrada), "
            "(SELECT count(*) FROM compras.entrada_itens))"
        );
    };
    const std::string antes = linhas();
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string Message;
    };
    const std::string kQtde = "Quantidade deve ser maior que zero";
    const std::string kInserir = "Erro ao inserir item: ", kAdicionar = "Erro ao adicionar item: ";
    const std::string kFechada = "Erro ao adicionar item: Entrada já confirmada ou cancelada — não aceita novos itens";
    // 0.00004 and 0.00003 are above zero as sent but become 0.0000 at four decimals, so the check
    // has to look at the rounded quantity. The order cases with a negative price or discount leave
    // qtde out and are refused for the amount, which shows that a missing quantity is not taken as
    // 0.
    const TCase cases[] = {
        {"order line of quantity -1", "compras.item_inserir", {{"idprod", 101}, {"qtde", -1}}, kInserir + kQtde},
        {"order line of quantity 0", "compras.item_inserir", {{"idprod", 101}, {"qtde", 0}}, kInserir + kQtde},
        {"order line rounding to 0", "compras.item_inserir", {{"idprod", 101}, {"qtde", 0.00004}}, kInserir + kQtde},
        {"order line of negative price",
         "compras.item_inserir",
         {{"idprod", 101}, {"vlrunit", -1}},
         kInserir + "Valor unitário não pode ser negativo"},
        {"order line of negative discount",
         "compras.item_inserir",
         {{"idprod", 101}, {"vlrunit", 1}, {"vlrdsc", -1}},
         kInserir + "Desconto não pode ser negativo"},
        {"receiving a quantity rounding to 0",
         "compras.receber",
         {{"pedido_id", id}, {"itens", {{{"item_id", 1}, {"quantidade", 0.00004}}}}},
         "Erro ao receber pedido: Item 1: quantidade deve ser maior que zero"},
        {"receipt line of quantity 0",
         "entrada.adicionar_item",
         {{"identrada", aberta}, {"orig_qtde", 0}, {"orig_vlrunit", 1}},
         kAdicionar + kQtde},
        {"receipt line rounding to 0",
         "entrada.adicionar_item",
         {{"identrada", aberta}, {"orig_qtde", 0.00003}, {"orig_vlrunit", 1}},
         kAdicionar + kQtde},
        {"receipt line of negative price",
         "entrada.adicionar_item",
         {{"identrada", aberta}, {"orig_qtde", 1}, {"orig_vlrunit", -2}},
         kAdicionar + "Valor unitário não pode ser negativo"},
        {"line added to a confirmed receipt",
         "entrada.adicionar_item",
         {{"identrada", confirmada}, {"orig_qtde", 1000}, {"orig_vlrunit", 1}},
         kFechada},
        {"line added to a cancelled receipt",
         "entrada.adicionar_item",
         {{"identrada", cancelada}, {"orig_qtde", 1}, {"orig_vlrunit", 1}},
         kFechada},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        // The order's id is added here, so the table needs to give only the values under test.
        if (c.Command == "compras.item_inserir") data["idcmp"] = id;
        EXPECT_ANSWER(Request(std::string(c.Command), data), "error", c.Message);
    }
    // Compared once after all cases: a row left by any of them would change the text.
    EXPECT_EQ(linhas(), antes);
}
