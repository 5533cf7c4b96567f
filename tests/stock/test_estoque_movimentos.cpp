/*
 * Sends stock movement commands through Request and compares both the JSON answer and the rows
 * left in the database. Tests seed rows with Sql for bulk or linked data and with Mv for single
 * movements, then read columns back with Scalar as one joined text. Several expectations count or
 * list the whole of estoque.mvprd, so those tests need that table empty at the start and depend on
 * the exact rows they seed. Most rules are tables of cases run in a loop, where SCOPED_TRACE puts
 * the name of the failing case in the output.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/uplatform.hpp"
#include "stock/EstoqueDb.hpp"

using TEstoqueMovimentos = TEstoqueDb;

// A search is accepted with a product, a sale or a start date; an end date alone is refused like
// an empty request. The seeded rows sit on both sides of each filter, so a filter that is ignored
// changes a row count below.
TEST_F(TEstoqueMovimentos, SearchNeedsAKeyAndReturnsTheCompanysRangeNewestFirst) {
    // n % 5 runs from 0 to 4, which spreads the 230 rows as 46 a day over 1 to 5 March. Each row
    // gets its own second, 08:00:01 to 08:03:50. There must be more than 200 rows for the cap to
    // show.
    Sql("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, dtacad, hrscad) "
        "SELECT 1, 101, 1, 1, DATE '2026-03-01' + (n % 5), TIME '08:00' + n * INTERVAL '1 second' "
        "FROM generate_series(1, 230) n");
    Mv(101, 1, 1, 0, "dtacad", "DATE '2026-03-03'", 2);  // another company of the group
    Mv(101, 1, 1, 0, "dtacad", "DATE '2026-04-01'");     // outside the range
    // The sale search finds this row without any date, although it lies a year before the other
    // rows.
    Mv(102, 1, 0, 4, "codvnd, dtacad", "77, DATE '2025-01-01'");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
        size_t Rows;
    };
    // Rows of 0 also marks a refused request. The case with product 101 from 6 March skips all 230
    // bulk rows, which end on 5 March, and finds the April row alone. The 3 March row of company 2
    // appears only when codemp asks for that company.
    const TCase kCases[] = {
        {"only dtafim", {{"dtafim", "2026-03-31"}}, "Informe codprd, codvnd ou dtainicio para buscar movimentos", 0},
        {"nothing", ordered_json::object(), "Informe codprd, codvnd ou dtainicio para buscar movimentos", 0},
        {"a range, capped at 200",
         {{"dtainicio", "2026-03-01"}, {"dtafim", "2026-03-31"}},
         "200 movimento(s) encontrado(s)",
         200},
        {"by sale", {{"codvnd", 77}}, "1 movimento(s) encontrado(s)", 1},
        {"by product and start", {{"codprd", 101}, {"dtainicio", "2026-03-06"}}, "1 movimento(s) encontrado(s)", 1},
        {"the other company", {{"codemp", 2}, {"dtainicio", "2026-01-01"}}, "1 movimento(s) encontrado(s)", 1},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.mvbuscar", c.Data);
        EXPECT_ANSWER(r, c.Rows ? "success" : "error", c.Message);
        if (c.Rows) {
            EXPECT_EQ(r["data"]["items"].size(), c.Rows);
        }
    }
    const ordered_json items =
        Request("estoque.mvbuscar", {{"dtainicio", "2026-03-01"}, {"dtafim", "2026-03-31"}})["data"]["items"];
    // The cap must keep the newest rows: 5 March is the last day of the bulk rows, and the date
    // column comes back as a timestamp text at midnight.
    EXPECT_EQ(items[0]["dtacad"], "2026-03-05 00:00:00");
    for (size_t i = 1; i < items.size(); ++i) {
        // Date and time are joined so that rows of one day are still ordered by their second. The
        // date has a fixed width with the year first, so comparing the texts compares the moments.
        const auto key = [&](size_t k) {
            return items[k]["dtacad"].get<std::string>() + items[k]["hrscad"].get<std::string>();
        };
        ASSERT_GE(key(i - 1), key(i)) << i;
    }
    EXPECT_EQ(items[0]["prodnome"], "Arroz");
    EXPECT_EQ(items[0]["locnome"], "Depósito");
    // A company the user has no access to gives an error, not an empty result.
    EXPECT_ANSWER(
        Request("estoque.mvbuscar", {{"codemp", 3}, {"codprd", 301}}),
        "error",
        "Erro ao buscar movimentos: Usuário não possui acesso à empresa selecionada"
    );
}

TEST_F(TEstoqueMovimentos, NewMovementRulesAndBothQuantitiesOnOneRow) {
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // Each request breaks one rule and is otherwise complete, so the message shows which check
    // answered. Zero in both quantities counts as no quantity. A positive qtdent of 5 does not
    // make up for a qtdesda of -2. The text "5" is refused instead of being converted, and 30
    // February is refused although it has the right shape.
    const TCase kRefused[] = {
        {"no product", {{"codlcstq", 1}, {"qtdent", 1}}, "Produto é obrigatório"},
        {"no location", {{"codprd", 101}, {"qtdent", 1}}, "Local de estoque é obrigatório"},
        {"no quantity",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 0}, {"qtdesda", 0}},
         "Informe qtdent (entrada) ou qtdesda (saída) com valor maior que zero"},
        {"quantity as text",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", "5"}},
         "Erro ao registrar movimento: Valor inválido em \"qtdent\""},
        {"a negative quantity beside a positive one",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 5}, {"qtdesda", -2}},
         "Quantidades não podem ser negativas"},
        {"another group's company",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 1}, {"codemp", 3}},
         "Erro ao registrar movimento: Usuário não possui acesso à empresa selecionada"},
        // Dates are years 0001 to 9999 as "yyyy-mm-dd" (the database would store the year 99999).
        {"a date in the year 99999",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 1}, {"dtaent", "99999-01-01"}},
         "Erro ao registrar movimento: Data inválida em \"dtaent\""},
        {"a day the month lacks",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 1}, {"dtaent", "2026-02-30"}},
         "Erro ao registrar movimento: Data inválida em \"dtaent\""},
        {"an expiry in the year 123456",
         {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 1}, {"loteval", "123456-01-01"}},
         "Erro ao registrar movimento: Data inválida em \"loteval\""},
    };
    for (const TCase& c : kRefused) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("estoque.mvnovo", c.Data), "error", c.Message);
    }
    // Refusals must leave nothing behind, including those found while the values are being read.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), "0");

    // One row may carry an entry and an exit together. This request also sends values that are
    // normalised on the way in: a sector of 0 and a text with spaces around it.
    const ordered_json r = Request(
        "estoque.mvnovo",
        {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 5}, {"qtdesda", 2}, {"idsetor", 0}, {"histcmp", " Compra "}}
    );
    EXPECT_ANSWER(r, "success", "Movimento registrado com sucesso");
    const int cod = r["data"]["cod"].get<int>();
    // concat_ws skips nulls but keeps empty texts. The empty place between "Compra" and the last
    // "t" therefore proves that lote is stored as an empty text; a null would give
    // "t|t|1|Compra|t". The first two "t" values show that the entry date defaults to today and
    // that sector 0 becomes null.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', dtaent = CURRENT_DATE, idsetor IS NULL, coduser, histcmp, lote, loteval IS NULL) "
            "FROM estoque.mvprd WHERE cod = {}",
            cod
        )),
        "t|t|1|Compra||t"
    );
    const ordered_json mv = Request("estoque.mvobter", {{"cod", cod}});
    EXPECT_ANSWER(mv, "success", "Movimento obtido com sucesso");
    // With 5 in and 2 out on the same row the movement is still named an entry, while the balance
    // below takes the net, 5 - 2 = 3. The sale item key is left out of the answer when the
    // movement has none.
    EXPECT_EQ(mv["data"]["movimento"]["entsdanome"], "Entrada");
    EXPECT_FALSE(mv["data"]["movimento"].contains("iditensvnd"));
    EXPECT_DOUBLE_EQ(Request("estoque.saldo", {{"codprd", 101}})["data"]["saldo_total"].get<double>(), 3);
    EXPECT_ANSWER(Request("estoque.mvobter", {{"cod", cod + 1}}), "error", "Movimento não encontrado");
    EXPECT_ANSWER(Request("estoque.mvobter"), "error", "Código do movimento é obrigatório");
}

// Movements that belong to a sale, an inventory or a stock document can't be changed or deleted on
// their own, since their owner would no longer agree with the stock. Each kind of link has its own
// message, and a movement of a company out of reach is answered as if it did not exist.
TEST_F(TEstoqueMovimentos, SaleMovementsAreReadOnlyAndOtherCompaniesAreNotWritten) {
    const int venda = Mv(101, 1, 0, 3, "codvnd, iditensvnd", "10, 20");
    // This one has a sale item but no sale code, so it gets past the sale check and reaches the
    // separate message for items.
    const int item = Mv(101, 1, 0, 1, "iditensvnd", "21");
    const int alheio = Mv(301, 3, 5, 0, {}, {}, 3);
    const int manual = Mv(101, 1, 2, 0, "lote", "'L1'");
    // A finished inventory's adjustment: its item names the movement.
    const int ajuste = Mv(101, 1, 7, 0, "histcmp", "'Ajuste inventário #1'");
    // The inventory's code is generated by the first insert, so a single statement passes it on to
    // the item, which also stores the code of the adjustment in codmvprd.
    Sql(fmt::format(
        "WITH i AS (INSERT INTO estoque.inventario (codemp, codlcstq, status) VALUES (1, 1, 'FN') RETURNING cod) "
        "INSERT INTO estoque.inventario_item (codinventario, codprd, qtde_contada, codmvprd) SELECT cod, 101, 7, {} "
        "FROM i",
        ajuste
    ));
    // A finished document's posting: only the document (its undo) takes it back.
    Sql("INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq) VALUES (700, 1, 'E', 'F', 1)");
    const int documento = Mv(101, 1, 6, 0, "codentsdaprd", "700");
    // The quantity is valid, so a refused change is due to the movement's link or owner and not to
    // its contents.
    const ordered_json change = {{"qtdent", 1}};
    struct TCase {
        std::string_view Name, Command;
        int Cod;
        std::string_view Message;
        int Documento = 0;  // joins the movement to this document
    };
    const TCase kCases[] = {
        {"change a sale movement",
         "estoque.mvalterar",
         venda,
         "Não é permitido alterar movimentos vinculados a vendas"},
        {"delete a sale movement",
         "estoque.mvexcluir",
         venda,
         "Não é permitido excluir movimentos vinculados a vendas"},
        {"delete a sale item movement",
         "estoque.mvexcluir",
         item,
         "Não é permitido excluir movimentos vinculados a itens de venda"},
        // exactly as a missing one
        {"change another group's movement", "estoque.mvalterar", alheio, "Movimento não encontrado"},
        {"delete another group's movement", "estoque.mvexcluir", alheio, "Movimento não encontrado"},
        {"change an inventory's adjustment",
         "estoque.mvalterar",
         ajuste,
         "Não é permitido alterar movimentos de ajuste de inventário"},
        {"delete an inventory's adjustment",
         "estoque.mvexcluir",
         ajuste,
         "Não é permitido excluir movimentos de ajuste de inventário"},
        {"change a document's movement",
         "estoque.mvalterar",
         documento,
         "Não é permitido alterar movimentos do documento de estoque #700 — desfaça pelo documento"},
        {"delete a document's movement",
         "estoque.mvexcluir",
         documento,
         "Não é permitido excluir movimentos do documento de estoque #700 — desfaça pelo documento"},
        {"join a free movement to a document",
         "estoque.mvalterar",
         manual,
         "Não é permitido vincular um movimento a um documento de estoque — lance o item pelo documento",
         700},
        {"change a missing movement", "estoque.mvalterar", manual + 100, "Movimento não encontrado"},
        {"change without quantity", "estoque.mvalterar", manual, "Informe qtdent ou qtdesda com valor maior que zero"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        // The case is picked by its name, so renaming it in the table means renaming it here too;
        // otherwise it would send a quantity and lose its point. The result is a copy, because the
        // movement's code is added to it for each case.
        ordered_json data = c.Name == std::string_view("change without quantity") ? ordered_json::object() : change;
        data["cod"] = c.Cod;
        // The key is sent only for the case that sets a document; the others keep the default of 0
        // and leave it out.
        if (c.Documento > 0) data["codentsdaprd"] = c.Documento;
        EXPECT_ANSWER(Request(std::string(c.Command), data), "error", c.Message);
    }
    // The six movements in the order they were created, with their seeded quantities. A change
    // that slipped through would show as 1.000000 and a deletion as a shorter list. Movements of
    // other companies are included.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat(qtdent, '/', qtdesda), ',' ORDER BY cod) FROM estoque.mvprd"),
        "0.000000/3.000000,0.000000/1.000000,5.000000/0.000000,2.000000/0.000000,7.000000/0.000000,"
        "6.000000/0.000000"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT codentsdaprd IS NULL FROM estoque.mvprd WHERE cod = {}", manual)), "t");

    // Location 0 keeps the location; an empty lot clears it.
    EXPECT_ANSWER(
        Request("estoque.mvalterar", {{"cod", manual}, {"qtdent", 4}, {"codlcstq", 0}, {"lote", ""}}),
        "success",
        "Movimento alterado com sucesso"
    );
    // The text ends with a separator because lote is now an empty text; a null would be skipped
    // and give "1|4.000000".
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', codlcstq, qtdent, lote) FROM estoque.mvprd WHERE cod = {}", manual)),
        "1|4.000000|"
    );
    // The same movement that refused a document link is free to be deleted, since nothing owns it.
    EXPECT_ANSWER(Request("estoque.mvexcluir", {{"cod", manual}}), "success", "Movimento excluído com sucesso");
}

TEST_F(TEstoqueMovimentos, ListingPagesAreClampedAndCountEveryMatch) {
    // Even n gives product 101 and odd n gives 102, so each has 310 of the 620 rows. That is why
    // the name search below finds exactly half.
    Sql("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent) SELECT 1, 101 + n % 2, 1, 1 "
        "FROM generate_series(1, 620) n");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        int64_t Pagina, Limite;
        size_t Rows;
        int64_t Total;
    };
    // The answer reports the page and limit actually used, not those sent. A limit of 1000 becomes
    // 500, which leaves 620 - 500 = 120 rows for page two. The huge page is the largest 64-bit
    // integer: multiplying it by the limit to get an offset would overflow, yet the answer must be
    // an empty page with the full total.
    const TCase kCases[] = {
        {"defaults", ordered_json::object(), 1, 50, 50, 620},
        {"page zero is page one", {{"pagina", 0}, {"limite", 10}}, 1, 10, 10, 620},
        {"limit above the cap", {{"limite", 1000}}, 1, 500, 500, 620},
        {"second capped page", {{"limite", 1000}, {"pagina", 2}}, 2, 500, 120, 620},
        {"name search", {{"busca", "FEIJ"}, {"limite", 1000}}, 1, 500, 310, 310},
        {"huge page", {{"pagina", 9223372036854775807LL}, {"limite", 500}}, 9223372036854775807LL, 500, 0, 620},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.mvlistar", c.Data);
        // The message holds the rows on this page and the total of all matches, so the total must
        // not depend on paging.
        EXPECT_ANSWER(r, "success", fmt::format("{} de {} movimento(s)", c.Rows, c.Total));
        EXPECT_EQ(r["data"]["pagina"], c.Pagina);
        EXPECT_EQ(r["data"]["limite"], c.Limite);
        EXPECT_EQ(r["data"]["items"].size(), c.Rows);
    }
}

TEST_F(TEstoqueMovimentos, BalancesPerLocationWithCompanyWidePendingQuantities) {
    // Location 1 holds 10 - 4 = 6 and location 2 holds 3 - 1 = 2, which gives the total of 8. The
    // 50 of company 2 must stay out of it.
    Mv(101, 1, 10, 4);
    Mv(101, 2, 3, 0);
    Mv(101, 2, 0, 1);
    Mv(101, 1, 50, 0, {}, {}, 2);  // another company of the group
    // Only open documents ('A') of company 1 are pending for product 101: an entry of 4 and an
    // exit of 1.5. The finished document, the one of company 2 and the line for product 102 must
    // not count. The future balance is 8 + 4 - 1.5 = 10.5.
    Sql("INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq) VALUES "
        "(1, 1, 'E', 'A', 2), (2, 1, 'S', 'A', 1), (3, 1, 'E', 'F', 1), (4, 2, 'E', 'A', 1);"
        "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES "
        "(1, 101, 4), (2, 101, 1.5), (3, 101, 100), (4, 101, 100), (1, 102, 9)");
    const ordered_json todos = Request("estoque.saldo", {{"codprd", 101}});
    EXPECT_ANSWER(todos, "success", "Saldo do produto: 8");
    const ordered_json& d = todos["data"];
    // The size is asserted before indexing, so a missing location stops the test here and prints
    // the whole answer.
    ASSERT_EQ(d["por_local"].size(), 2u) << d.dump();
    EXPECT_EQ(d["por_local"][0]["locnome"], "Depósito");
    EXPECT_DOUBLE_EQ(d["por_local"][0]["saldo"].get<double>(), 6);
    EXPECT_EQ(d["por_local"][1]["locnome"], "Loja");
    EXPECT_DOUBLE_EQ(d["por_local"][1]["saldo"].get<double>(), 2);
    EXPECT_DOUBLE_EQ(d["saldo_pendente_entrada"].get<double>(), 4);
    EXPECT_DOUBLE_EQ(d["saldo_pendente_saida"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(d["saldo_futuro"].get<double>(), 10.5);

    // Choosing a location narrows the balance to 2 but not the pending quantities. The open exit
    // belongs to location 1, yet its 1.5 is still reported when location 2 is asked for.
    const ordered_json loja = Request("estoque.saldo", {{"codprd", 101}, {"codlcstq", 2}})["data"];
    ASSERT_EQ(loja["por_local"].size(), 1u);
    EXPECT_DOUBLE_EQ(loja["saldo_total"].get<double>(), 2);
    EXPECT_DOUBLE_EQ(loja["saldo_pendente_entrada"].get<double>(), 4);
    EXPECT_DOUBLE_EQ(loja["saldo_pendente_saida"].get<double>(), 1.5);
    EXPECT_ANSWER(Request("estoque.saldo"), "error", "Código do produto é obrigatório");
}

TEST_F(TEstoqueMovimentos, BalanceListSkipsProductsWithoutMovements) {
    Mv(101, 1, 5, 1);
    Mv(103, 2, 0, 2);
    // Product 102 has stock in company 2 only, so for the default company it counts as having no
    // movements.
    Mv(102, 1, 9, 0, {}, {}, 2);
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Status, Message;
        size_t Rows;
    };
    // An empty list is a valid question with an empty answer, while a missing list is an error.
    // One bad element refuses the whole list; the valid 101 beside it is not answered on its own.
    const TCase kCases[] = {
        {"three codes, one without movements",
         {{"produtos", {101, 102, 103}}},
         "success",
         "2 saldo(s) retornado(s)",
         2},
        {"empty list", {{"produtos", ordered_json::array()}}, "success", "0 saldos retornados", 0},
        {"missing list", ordered_json::object(), "error", "Array \"produtos\" com os códigos é obrigatório", 0},
        {"element not a code",
         {{"produtos", {101, "x"}}},
         "error",
         "Erro ao obter saldos: \"x\" não é um código de produto válido",
         0},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.saldolista", c.Data);
        EXPECT_ANSWER(r, c.Status, c.Message);
        if (c.Status == std::string_view("success")) {
            EXPECT_EQ(r["data"]["items"].size(), c.Rows);
        }
    }
    // The codes are sent out of order to show that the answer is sorted by product. The balances
    // are 5 - 1 = 4 and 0 - 2 = -2; a negative balance is reported as it is.
    const ordered_json items = Request("estoque.saldolista", {{"produtos", {103, 101, 102}}})["data"]["items"];
    EXPECT_EQ(items[0]["codprd"], 101);
    EXPECT_DOUBLE_EQ(items[0]["saldo"].get<double>(), 4);
    EXPECT_EQ(items[1]["codprd"], 103);
    EXPECT_DOUBLE_EQ(items[1]["saldo"].get<double>(), -2);
}

// The target is compared with the product's total over all locations, here 7 + 5 = 12, but the
// difference is posted as one movement on one location.
TEST_F(TEstoqueMovimentos, AdjustmentMeasuresAllLocationsAndPostsOnOne) {
    Mv(101, 1, 7, 0);
    Mv(101, 2, 5, 0);
    struct TCase {
        std::string_view Name;
        double Alvo;
        std::string_view Message;
    };
    // A target within 0.00005 of the balance counts as equal on either side. The command then
    // succeeds with an adjustment of 0 and writes no movement, which keeps rounding noise out of
    // the stock.
    const TCase kSemAjuste[] = {
        {"just above", 12.00005, "Saldo já está correto. Nenhum ajuste necessário."},
        {"just below", 11.99995, "Saldo já está correto. Nenhum ajuste necessário."},
        {"equal", 12, "Saldo já está correto. Nenhum ajuste necessário."},
    };
    for (const TCase& c : kSemAjuste) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.ajustarsaldo", {{"codprd", 101}, {"slddesejado", c.Alvo}});
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"]["ajuste"], 0);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), "2");

    // 10 - 12 = -2, so an exit of 2 is posted. With no location in the request it goes to location
    // 1, and with no reason it gets a default text.
    const ordered_json r = Request("estoque.ajustarsaldo", {{"codprd", 101}, {"slddesejado", 10}});
    EXPECT_ANSWER(r, "success", "Saldo ajustado: 12 → 10 (ajuste: -2)");
    EXPECT_EQ(r["data"]["tipo"], "saida");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codlcstq, qtdent, qtdesda, histcmp) FROM estoque.mvprd ORDER BY cod DESC LIMIT 1"
        ),
        "1|0.000000|2.000000|Ajuste negativo de saldo"
    );
    // The location says where to post, not what to measure. Location 2 holds 5, but the adjustment
    // is 15 - 10 = 5 from the total, not 15 - 5 = 10.
    const ordered_json up = Request(
        "estoque.ajustarsaldo", {{"codprd", 101}, {"slddesejado", 15}, {"codlcstq", 2}, {"motivo", "Contagem"}}
    );
    EXPECT_ANSWER(up, "success", "Saldo ajustado: 10 → 15 (ajuste: 5)");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codlcstq, qtdent, qtdesda, histcmp) FROM estoque.mvprd ORDER BY cod DESC LIMIT 1"
        ),
        "2|5.000000|0.000000|Contagem"
    );
    // A location named by a fraction, a Boolean or words is none: refused, never posted on the first location.
    const std::string movimentos = Scalar("SELECT count(*) FROM estoque.mvprd");
    // Converting these loosely would turn 2.5 into location 2 and true into location 1, and stock
    // would move at a place nobody chose.
    for (const ordered_json& local : {ordered_json(2.5), ordered_json(true), ordered_json("dois")}) {
        SCOPED_TRACE(local.dump());
        const ordered_json refused =
            Request("estoque.ajustarsaldo", {{"codprd", 101}, {"slddesejado", 20}, {"codlcstq", local}});
        EXPECT_ANSWER(refused, "error", "Erro ao ajustar saldo: Valor inválido em \"codlcstq\"");
        EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), movimentos);
    }
}

TEST_F(TEstoqueMovimentos, StatementRunsFromTheOpeningBalanceToTheFooter) {
    Mv(101, 1, 10, 0, "dtacad, hrscad", "DATE '2026-02-20', TIME '09:00'");  // before the period
    // The movements of the period are inserted out of order, so the statement has to sort by date
    // and then by time: 2 March 18:30, 5 March 08:00, 5 March 10:00.
    Mv(101, 2, 0, 3, "dtacad, hrscad", "DATE '2026-03-05', TIME '10:00'");
    Mv(101, 1, 2.5, 0, "dtacad, hrscad", "DATE '2026-03-02', TIME '18:30'");
    // This row has both quantities. Its line shows type E with 4, but the running balance moves by
    // the net 4 - 1 = 3, from 12.5 to 15.5. Location 99 is listed under the name "Padrão".
    Mv(101, 99, 4, 1, "dtacad, hrscad, codvnd", "DATE '2026-03-05', TIME '08:00', 5");
    Mv(101, 1, 1, 0, "dtacad", "DATE '2026-04-01'");  // after the period
    const ordered_json r =
        Request("estoque.extrato", {{"codprd", 101}, {"dtainicio", "2026-03-01"}, {"dtafim", "2026-03-31"}});
    EXPECT_ANSWER(r, "success", "3 movimentação(ões)");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["produto"]["nome"], "Arroz");
    EXPECT_DOUBLE_EQ(d["saldo_inicial"].get<double>(), 10);
    // The current balance also takes in the April movement: 10 + 2.5 + 3 - 3 + 1 = 13.5. The
    // period itself closes at 12.5. The totals add each side apart, 2.5 + 4 = 6.5 in and 3 + 1 = 4
    // out.
    EXPECT_DOUBLE_EQ(d["saldo_atual"].get<double>(), 13.5);
    EXPECT_DOUBLE_EQ(d["total_entradas"].get<double>(), 6.5);
    EXPECT_DOUBLE_EQ(d["total_saidas"].get<double>(), 4);
    const ordered_json& l = d["linhas"];
    ASSERT_EQ(l.size(), 3u);
    struct TLinha {
        std::string_view Hora, Tipo, Local;
        double Qtde, Acumulado;
        int Venda;
    };
    const TLinha kLinhas[] = {
        {"18:30", "E", "Depósito", 2.5, 12.5, 0},
        {"08:00", "E", "Padrão", 4, 15.5, 5},
        {"10:00", "S", "Loja", 3, 12.5, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l[i]["hrcad"], kLinhas[i].Hora);
        EXPECT_EQ(l[i]["tipo"], kLinhas[i].Tipo);
        EXPECT_EQ(l[i]["locnome"], kLinhas[i].Local);
        EXPECT_DOUBLE_EQ(l[i]["qtde"].get<double>(), kLinhas[i].Qtde);
        EXPECT_DOUBLE_EQ(l[i]["saldo_acumulado"].get<double>(), kLinhas[i].Acumulado);
        EXPECT_EQ(l[i]["codvnd"], kLinhas[i].Venda);
    }
    // The footer's final balance must be the running balance of the last line, or the statement
    // would not close.
    EXPECT_EQ(l[2]["saldo_acumulado"], d["rodape"]["saldo_final"]);

    const ordered_json loja = Request(
        "estoque.extrato", {{"codprd", 101}, {"codlcstq", 2}, {"dtainicio", "2026-03-01"}, {"dtafim", "2026-03-31"}}
    );
    EXPECT_ANSWER(loja, "success", "1 movimentação(ões)");
    // The opening balance follows the location filter: the 10 from February is at location 1, so
    // location 2 starts at 0.
    EXPECT_DOUBLE_EQ(loja["data"]["saldo_inicial"].get<double>(), 0);

    // Without dates: the first of this month to today.
    Mv(101, 1, 1, 0);
    const TLocalTime hoje = LocalTime(SystemNow());
    const ordered_json padrao = Request("estoque.extrato", {{"codprd", 101}});
    // The default dates are built from the local date, with month and day padded to two digits to
    // match the text in the answer.
    EXPECT_EQ(padrao["data"]["dtainicio"], fmt::format("{}-{:02}-01", hoje.Year, hoje.Month));
    EXPECT_EQ(padrao["data"]["dtafim"], fmt::format("{}-{:02}-{:02}", hoje.Year, hoje.Month, hoje.Day));
    EXPECT_EQ(padrao["data"]["total_linhas"], 1);
    EXPECT_ANSWER(Request("estoque.extrato", {{"codprd", 999}}), "error", "Produto não encontrado");
    EXPECT_ANSWER(Request("estoque.extrato"), "error", "Informe o produto (codprd)");
}

TEST_F(TEstoqueMovimentos, TheLocationBalanceTableFollowsTheMovements) {
    // Reads the stored balances in the same shape and order as somas computes them from the
    // movements, so the two texts can be compared directly. The cast to float8 drops trailing
    // zeros, so 5.000000 reads as 5.
    const auto saldos = [&] {
        return Scalar(
            "SELECT string_agg(concat_ws(':', idemp, codprdto, codlocstq, stqatual::float8), ',' "
            "ORDER BY idemp, codprdto, codlocstq) FROM estoque.prdtosald WHERE idemp IS NOT NULL"
        );
    };
    const auto somas = [&] {
        return Scalar(
            "SELECT string_agg(concat_ws(':', codemp, codprd, codlcstq, s::float8), ',' "
            "ORDER BY codemp, codprd, codlcstq) FROM (SELECT codemp, codprd, codlcstq, "
            "SUM(qtdent - qtdesda) AS s FROM estoque.mvprd GROUP BY 1, 2, 3) x"
        );
    };
    const int a =
        Request("estoque.mvnovo", {{"codprd", 101}, {"codlcstq", 1}, {"qtdent", 5}})["data"]["cod"].get<int>();
    Request("estoque.mvnovo", {{"codprd", 101}, {"codlcstq", 2}, {"qtdesda", 2}});
    Request("estoque.mvnovo", {{"codprd", 102}, {"codlcstq", 1}, {"qtdent", 1}, {"codemp", 2}});
    EXPECT_EQ(saldos(), "1:101:1:5,1:101:2:-2,2:102:1:1");
    EXPECT_EQ(saldos(), somas());
    // The change moves the movement to another location, so two balances must follow: location 1
    // loses the old 5 and location 2 goes from -2 to -2 + 7 = 5. The row for location 1 stays at
    // 0, whereas somas would have no group for it any more, so the text is compared with fixed
    // values from here on.
    Request("estoque.mvalterar", {{"cod", a}, {"qtdent", 7}, {"codlcstq", 2}});
    EXPECT_EQ(saldos(), "1:101:1:0,1:101:2:5,2:102:1:1");
    // Deleting takes back the changed quantity, not the original one: 5 - 7 = -2.
    Request("estoque.mvexcluir", {{"cod", a}});
    EXPECT_EQ(saldos(), "1:101:1:0,1:101:2:-2,2:102:1:1");
    // The product's total is 0 - 2 = -2, so reaching 1 takes an entry of 3, posted on location 1.
    Request("estoque.ajustarsaldo", {{"codprd", 101}, {"slddesejado", 1}});
    EXPECT_EQ(saldos(), "1:101:1:3,1:101:2:-2,2:102:1:1");
}

TEST_F(TEstoqueMovimentos, MovementTypesAndUnknownCommands) {
    // The table is emptied first so that the count is exact. "Saída" goes in before "Entrada", so
    // finding "Entrada" first shows that the list is sorted and not in insertion order.
    Sql("DELETE FROM estoque.tpmv; INSERT INTO estoque.tpmv (nome) VALUES ('Saída'), ('Entrada')");
    const ordered_json r = Request("estoque.entsdalistar");
    EXPECT_ANSWER(r, "success", "2 tipo(s)");
    EXPECT_EQ(r["data"]["items"][0]["nome"], "Entrada");
    EXPECT_TRUE(r["data"]["items"][0].contains("cod"));
    // An unknown command has its own status, apart from "error", and the message repeats the name
    // exactly as sent.
    const ordered_json u = Request("estoque.MvInexistente");
    EXPECT_EQ(u["status"], "invalid_command") << u.dump();
    EXPECT_EQ(u["message"], "Comando não reconhecido: estoque.MvInexistente");
}
