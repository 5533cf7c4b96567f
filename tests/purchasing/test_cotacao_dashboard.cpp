/*
 * Checks the quotation and purchasing dashboard commands from the outside: rows go in as SQL, a
 * command goes through Request, and the JSON answer is compared with figures worked out by hand
 * from those rows. Each fixture's SetUp runs the shared database set-up and then adds its own base
 * rows, and the tests add what else they need before the first request. Expected counts and sums
 * therefore depend on the fixture rows as well as on the test's own, so a new row in a SetUp can
 * shift totals in several tests. Dates close to today are written as SQL expressions, so that the
 * expectations hold on whatever day the tests run.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "support/MasterDb.hpp"

// Quotations: user 1 in company 1 (companies 1 and 2 one group, 3 another). Quotation 1 of company 1 has three
// lines: 10 (product 101, two offers and one of a line of quotation 2), 11 (typed name, no offers) and 12 (no
// product, a unit without a row); quotation 2 of company 1 is closed, 3 belongs to company 2, 4 to company 3.
class TCotacao : public TMasterDb {
protected:
    // Several rows are near misses that the queries must leave out: product 101 also exists for
    // company 3 under another name, offer 3 names quotation 1 but a line of quotation 2, and offer
    // 4 names a line that does not exist.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN');
            INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (101, 1, 'Arroz', 'F'), (101, 3, 'Alheio', 'F');
            INSERT INTO compras.cotcao (id, idemp, status, dtacd, protocolo, obs, obsreturn, idresp) VALUES
                (1, 1, 'A', '2026-03-02 10:00', 'COT-001', 'Material de LIMPEZA', NULL, 1),
                (2, 1, 'F', '2026-03-01 09:00', 'COT-002', NULL, 'Aprovada', NULL),
                (3, 2, 'X', '2026-02-01 09:00', 'FIL-1', 'filial', NULL, NULL),
                (4, 3, 'A', '2026-02-01 09:00', 'ALH-1', 'alheia', NULL, NULL);
            INSERT INTO compras.cotcaoitens (id, idcotcao, idprod, nomeprod, qtde, idund, obs) VALUES
                (10, 1, 101, NULL, 5, 1, 'urgente'), (11, 1, NULL, 'Parafuso', 100, NULL, NULL),
                (12, 1, NULL, NULL, 1, 99, NULL), (20, 2, 101, 'Arroz tipo 1', 2, 1, NULL);
            INSERT INTO compras.cotcaoofertas (id, idcotcao, idcotcaoitens, idfrn, nomefrn, codicaopgto, vlrunit) VALUES
                (1, 1, 10, 7, 'Caro', '30 dias', 12.50), (2, 1, 10, 8, 'Barato', NULL, 11.90),
                (3, 1, 20, 9, 'Linha de outra cotação', NULL, 1), (4, 1, 999, 9, 'Sem linha', NULL, 1),
                (5, 2, 20, 7, 'Caro', NULL, NULL);
        )sql");
    }
};

TEST_F(TCotacao, ListingLimitsAndTotals) {
    // Series 1000 to 1203 gives 204 quotations, and with the fixture's 1 and 2 company 1 has 206.
    // The largest offset is 1203 minutes, about 20 hours, so they all fall on 2025-01-01, before
    // the two of 2026.
    Sql("INSERT INTO compras.cotcao (id, idemp, status, dtacd) "
        "SELECT n, 1, 'A', TIMESTAMP '2025-01-01' + n * INTERVAL '1 minute' FROM generate_series(1000, 1203) n");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        size_t Rows;
        std::string_view Message;
    };
    // The message gives the rows on the page and then the full count, which limit and offset do
    // not change. With 206 rows, offset 200 leaves 6 although the limit is 10, and a limit of 1000
    // is cut to 200.
    const TCase cases[] = {
        {"default size", ordered_json::object(), 20, "20 de 206 cotação(ões)"},
        {"size above the ceiling", {{"limite", 1000}}, 200, "200 de 206 cotação(ões)"},
        {"size 0 takes the default", {{"limite", 0}}, 20, "20 de 206 cotação(ões)"},
        {"last page", {{"limite", 10}, {"offset", 200}}, 6, "6 de 206 cotação(ões)"},
        {"negative offset starts at the top", {{"limite", 1}, {"offset", -5}}, 1, "1 de 206 cotação(ões)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("cotacao.listar", c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"]["cotacoes"].size(), c.Rows);
        EXPECT_EQ(r["data"]["total"], 206);
    }
    // Newest first: the two dated 2026 head the list.
    const ordered_json r = Request("cotacao.listar", {{"limite", 2}});
    EXPECT_EQ(r["data"]["cotacoes"][0]["id"], 1);
    EXPECT_EQ(r["data"]["cotacoes"][1]["id"], 2);
}

TEST_F(TCotacao, ListingFiltersAndCompanies) {
    const ordered_json todas = Request("cotacao.listar");
    // With no codemp the listing covers the session's company alone, so quotation 3 stays out
    // although its company is in the same group. The size is asserted because the lines below
    // index entries 0 and 1.
    ASSERT_EQ(todas["data"]["cotacoes"].size(), 2u) << todas.dump();
    const ordered_json& primeira = todas["data"]["cotacoes"][0];
    EXPECT_EQ(primeira["status_descricao"], "Aberta");
    EXPECT_EQ(primeira["responsavel"], "Teste");
    EXPECT_EQ(primeira["qtd_itens"], 3);
    // The count goes by the offers' quotation id: offers 3 and 4, whose lines are not in this
    // quotation, still bring in supplier 9, once for the two.
    EXPECT_EQ(primeira["qtd_fornecedores"], 3);  // suppliers 7, 8 and 9 made offers on quotation 1
    // Quotation 2 has a NULL note and no responsible user; both come out as empty strings, not as
    // JSON null.
    EXPECT_EQ(todas["data"]["cotacoes"][1]["obs"], "");
    EXPECT_EQ(todas["data"]["cotacoes"][1]["responsavel"], "");

    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Ids;
    };
    // Text filters are trimmed before use: "  cot-00 " finds COT-001 and COT-002, and " F " finds
    // status F. A codemp from the same group replaces the session's company, so only quotation 3
    // is listed.
    const TCase cases[] = {
        {"search in the protocol, any case", {{"busca", "  cot-00 "}}, "1,2"},
        {"search in the note", {{"busca", "Limpeza"}}, "1"},
        {"status", {{"status", " F "}}, "2"},
        {"no match", {{"busca", "nada"}}, ""},
        {"a company of the group", {{"codemp", 2}}, "3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("cotacao.listar", c.Data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        std::string ids;
        // Joining the ids in answer order makes one comparison cover the rows found, their number
        // and their order; an empty string stands for no rows.
        for (const ordered_json& q : r["data"]["cotacoes"]) ids += (ids.empty() ? "" : ",") + q["id"].dump();
        EXPECT_EQ(ids, c.Ids);
    }
    // Status X has no description of its own, so the code itself is shown.
    const ordered_json status = Request("cotacao.listar", {{"codemp", 2}});
    EXPECT_EQ(status["data"]["cotacoes"][0]["status_descricao"], "X");

    // Company 3 is outside the user's group, so the request is refused with an error instead of
    // giving an empty list.
    EXPECT_ANSWER(
        Request("cotacao.listar", {{"codemp", 3}}),
        "error",
        "Erro ao listar cotações: Usuário não possui acesso à empresa selecionada"
    );
}

TEST_F(TCotacao, QuotationWithLinesAndOffersCheapestFirst) {
    const ordered_json r = Request("cotacao.buscar", {{"id", 1}});
    EXPECT_ANSWER(r, "success", "Cotação #1 com 3 item(ns)");
    const ordered_json& q = r["data"]["cotacao"];
    EXPECT_EQ(q["idemp"], 1);
    EXPECT_EQ(q["obsreturn"], "");
    EXPECT_EQ(q["responsavel"], "Teste");
    const ordered_json& itens = q["itens"];
    ASSERT_EQ(itens.size(), 3u);

    EXPECT_EQ(itens[0]["nomeprod"], "Arroz");
    EXPECT_EQ(itens[0]["und"], "UN");
    EXPECT_EQ(itens[0]["obs"], "urgente");
    ASSERT_EQ(itens[0]["ofertas"].size(), 2u) << itens[0].dump();
    // The 12.50 offer was inserted first, so finding 11.90 here shows that the offers are sorted
    // by price and not left in insertion order.
    EXPECT_DOUBLE_EQ(itens[0]["ofertas"][0]["vlrunit"].get<double>(), 11.90);
    EXPECT_EQ(itens[0]["ofertas"][0]["nomefrn"], "Barato");
    EXPECT_EQ(itens[0]["ofertas"][0]["codicaopgto"], "");
    EXPECT_DOUBLE_EQ(itens[0]["ofertas"][1]["vlrunit"].get<double>(), 12.50);

    EXPECT_EQ(itens[1]["nomeprod"], "Parafuso");
    EXPECT_EQ(itens[1]["und"], "");
    // A line without offers still carries an empty array, so a client can loop over it without a
    // null check.
    EXPECT_EQ(itens[1]["ofertas"], ordered_json::array());
    EXPECT_EQ(itens[2]["nomeprod"], "SEM NOME");
    EXPECT_EQ(itens[2]["und"], "99");
    EXPECT_EQ(itens[2]["ofertas"], ordered_json::array());

    const ordered_json fechada = Request("cotacao.buscar", {{"id", 2}});
    EXPECT_EQ(fechada["data"]["cotacao"]["obsreturn"], "Aprovada");
    EXPECT_EQ(fechada["data"]["cotacao"]["itens"][0]["nomeprod"], "Arroz tipo 1");
    // Offer 5 has a NULL price, which is read as 0. Offer 3 points at the same line with price 1
    // but belongs to quotation 1, so it must not take this place.
    EXPECT_DOUBLE_EQ(fechada["data"]["cotacao"]["itens"][0]["ofertas"][0]["vlrunit"].get<double>(), 0);
}

TEST_F(TCotacao, QuotationRefusals) {
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // The id must be a positive JSON number: the text "1" is not converted. Unlike the listing,
    // the lookup does not reach quotation 3 from company 1, and asking for company 3 answers "not
    // found" rather than a refusal of access. An unknown action is echoed with the letter case it
    // was sent in.
    const TCase cases[] = {
        {"id 0", "cotacao.buscar", {{"id", 0}}, "error", "id é obrigatório"},
        {"id as text", "cotacao.buscar", {{"id", "1"}}, "error", "id é obrigatório"},
        {"a company of the group is not the session's",
         "cotacao.buscar",
         {{"id", 3}},
         "error",
         "Cotação não encontrada"},
        {"another group's", "cotacao.buscar", {{"id", 4}, {"codemp", 3}}, "error", "Cotação não encontrada"},
        {"unknown action", "Cotacao.Apagar", {{"id", 1}}, "invalid_command", "Comando não reconhecido: Cotacao.Apagar"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
}

// Purchasing dashboard: suppliers 7 and 8, order stage 1, and the orders each test inserts.
class TDashboardCompras : public TMasterDb {
protected:
    // Supplier 7 has a second name in nomefnt and supplier 8 has none, which lets the tests check
    // both outcomes: "Distri" for the first and "Atacado Sul", from nome, for the second.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO geral.frndor (cod, codemp, nome, nomefnt) VALUES (7, 1, 'Distribuidora Ltda', 'Distri'),
                (8, 1, 'Atacado Sul', NULL);
            INSERT INTO compras.cmpmsn (id, nome) VALUES (1, 'Aprovação');
        )sql");
    }
    // An order of company `idemp`; `emissao` is an SQL date expression.
    void Pedido(
        int id,
        std::string_view status,
        const std::string& emissao,
        double total,
        int idfrn = 7,
        int idemp = 1,
        const std::string& entrada = "NULL"
    ) {
        // Both dates go into the statement unquoted so that the database evaluates expressions
        // such as CURRENT_DATE - 10. A fixed date must therefore bring its own quotes, as in
        // "'2024-03-10'", while status is quoted here.
        Sql(fmt::format(
            "INSERT INTO compras.cmp (id, idemp, idfrn, status, dtaemissao, dtaentrada, totvlrnota) "
            "VALUES ({}, {}, {}, '{}', {}, {}, {})",
            id,
            idemp,
            idfrn,
            status,
            emissao,
            entrada,
            total
        ));
    }
};

// The totals double from order to order, so a sum tells exactly which orders were counted: 60 can
// only be orders 2 and 3 (20 + 40), and 140 only orders 2, 3 and 4.
TEST_F(TDashboardCompras, ReportPeriodCases) {
    Pedido(1, "A", "CURRENT_DATE - 10", 10);
    Pedido(2, "F", "'2024-03-10'", 20);
    Pedido(3, "C", "'2024-07-01'", 40);
    Pedido(4, "A", "'2019-01-01'", 80);
    Pedido(5, "L", "CURRENT_DATE", 160);        // in the bin
    Pedido(6, "A", "CURRENT_DATE", 320, 7, 2);  // another company
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        int Pedidos;
        double Valor;
    };
    // A single bound leaves the other side open and replaces the 12-month default: up to
    // 2024-12-31 also takes in the order of 2019. The start date is inclusive, since order 3 of
    // 2024-07-01 counts, giving 40 + 10 = 50. The cancelled order 3 is part of these totals.
    const TCase cases[] = {
        {"no keys: the last 12 months", ordered_json::object(), 1, 10},
        {"a year", {{"ano", 2024}}, 2, 60},
        {"a month", {{"ano", 2024}, {"mes", 3}}, 1, 20},
        {"a month without a year: the last 12 months", {{"mes", 3}}, 1, 10},
        {"up to a date", {{"datafim", "2024-12-31"}}, 3, 140},
        {"from a date", {{"dataini", " 2024-07-01 "}}, 2, 50},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("compras.dashboard_kpis", c.Data);
        EXPECT_ANSWER(r, "success", "KPIs de compras carregados");
        EXPECT_EQ(r["data"]["kpis"]["total_compras"], c.Pedidos);
        EXPECT_DOUBLE_EQ(r["data"]["kpis"]["valor_total"].get<double>(), c.Valor);
    }
    // Held by value on purpose: the answer is a temporary, and a reference into it would dangle
    // after this statement.
    const ordered_json ano = Request("compras.dashboard_kpis", {{"ano", 2024}})["data"]["kpis"];
    EXPECT_EQ(ano["total_finalizadas"], 1);
    EXPECT_EQ(ano["total_canceladas"], 1);
    EXPECT_EQ(ano["qtd_produtos"], 0);
    const ordered_json status = Request("compras.dashboard_por_status", {{"ano", 2024}});
    // Finished and cancelled have one order each in 2024; the cancelled one, worth 40 against 20,
    // comes first.
    EXPECT_EQ(status["data"]["status"][0]["status_descricao"], "Cancelado");
    const ordered_json ruim = Request("compras.dashboard_kpis", {{"dataini", "ontem"}});
    EXPECT_EQ(ruim.value("status", ""), "error");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(ruim.value("message", "").rfind("Erro: ", 0), 0u) << ruim.dump();
}

TEST_F(TDashboardCompras, TopProductsLimitAndLeadTime) {
    Pedido(1, "F", "CURRENT_DATE - 20", 100, 7, 1, "CURRENT_DATE - 16");
    Pedido(2, "F", "CURRENT_DATE - 20", 100, 7, 1, "CURRENT_DATE - 14");
    Pedido(3, "F", "CURRENT_DATE - 20", 100, 8, 1, "CURRENT_DATE - 19");  // a single order of supplier 8
    // Sixteen products, one more than the default limit of 15, so that the default visibly cuts
    // the list. Product 500 + n is worth n, which puts 516 at the top; it has no product row,
    // hence "SEM NOME" below.
    Sql("INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit, vlrtot) "
        "SELECT 1, n, 500 + n, 1, n, n FROM generate_series(1, 16) n");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        size_t Rows;
    };
    // Here a limit of 0 really means no rows, unlike cotacao.listar, where 0 takes the default.
    const TCase cases[] = {
        {"default limit", ordered_json::object(), 15},
        {"limit 0", {{"limit", 0}}, 0},
        {"limit above the rows", {{"limit", 100}}, 16},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("compras.dashboard_top_produtos", c.Data);
        EXPECT_ANSWER(r, "success", "Top produtos carregados");
        EXPECT_EQ(r["data"]["produtos"].size(), c.Rows);
    }
    const ordered_json top = Request("compras.dashboard_top_produtos");
    EXPECT_EQ(top["data"]["produtos"][0]["idprod"], 516);
    EXPECT_EQ(top["data"]["produtos"][0]["nome_produto"], "SEM NOME");

    const ordered_json lead = Request("compras.dashboard_prazo_entrega");
    EXPECT_ANSWER(lead, "success", "Prazo de entrega carregado");
    // Supplier 8 is left out because it has a single delivered order. Supplier 7 has two, with 20
    // - 16 = 4 and 20 - 14 = 6 days, so the average is 5.
    ASSERT_EQ(lead["data"]["lead_time"].size(), 1u) << lead.dump();
    const ordered_json& distri = lead["data"]["lead_time"][0];
    EXPECT_EQ(distri["idfrn"], 7);
    EXPECT_EQ(distri["nome_fornecedor"], "Distri");
    EXPECT_EQ(distri["qtd_compras"], 2);
    EXPECT_DOUBLE_EQ(distri["prazo_medio_dias"].get<double>(), 5.0);
    EXPECT_EQ(distri["prazo_min_dias"], 4);
    EXPECT_EQ(distri["prazo_max_dias"], 6);
    // A negative limit is the default's, not the database's error.
    const ordered_json negativo = Request("compras.dashboard_top_produtos", {{"limit", -1}});
    EXPECT_EQ(negativo.value("status", ""), "success") << negativo.dump();
}

TEST_F(TDashboardCompras, PanelFiguresAndAlerts) {
    // From the first of a month to its last day is at most 30 days, so an order 31 days old always
    // falls before the current month, whatever day the test runs. It is also just past the 30-day
    // mark.
    Pedido(1, "A", "CURRENT_DATE - 31", 100);
    // Pedido does not set the expected delivery date or the stage, so they are added afterwards.
    Sql("UPDATE compras.cmp SET dtaprevent = CURRENT_DATE - 1, idmsn = 1 WHERE id = 1");
    Pedido(2, "A", "CURRENT_DATE", 50, 0);
    Pedido(3, "F", "CURRENT_DATE", 30);
    Pedido(4, "F", "'2019-05-02'", 70);
    Pedido(5, "C", "CURRENT_DATE", 20, 8);
    Pedido(6, "L", "CURRENT_DATE", 999);
    Pedido(7, "A", "CURRENT_DATE", 999, 7, 2);
    // Quotation 1 has no company and is still expected in company 1's figures, while quotation 3
    // of company 2 is not. The payable row is tied to order 3, the only finished order of this
    // month.
    Sql(R"sql(
        INSERT INTO compras.cotcao (id, idemp, status) VALUES (1, NULL, 'A'), (2, 1, 'F'), (3, 2, 'A'), (4, 1, 'C');
        INSERT INTO compras.cotcaoitens (idcotcao, nomeprod) VALUES (1, 'a'), (1, 'b');
        INSERT INTO financeiro.tb001 (idemp, tiplnc, idcmp) VALUES (1, 'P', 3);
    )sql");

    // The mixed-case name reaches the same command as the lower-case one used further down.
    const ordered_json r = Request("Compras.Dashboard");
    EXPECT_ANSWER(r, "success", "Dashboard de compras carregado");
    const ordered_json& d = r["data"];
    std::string keys;
    // ordered_json keeps insertion order, so this comparison, like the dump() ones below, also
    // fixes the order of the keys. The dumps fix number types too: counts print as 2, money as
    // 150.0.
    for (const auto& [k, v] : d.items()) keys += k + " ";
    EXPECT_EQ(keys, "gerado_em periodo kpis resumo cotacoes inteligencia tendencias ultimas_compras top_fornecedores ");
    EXPECT_EQ(d["gerado_em"].get<std::string>().size(), 19u);
    EXPECT_EQ(d["gerado_em"].get<std::string>()[10], 'T');
    // Today is read from the database, the same clock that dated the orders. The first 8
    // characters keep year, month and the dash, so 2026-03-15 gives the period
    // 2026-03-01/2026-03-15.
    const std::string hoje = Scalar("SELECT to_char(CURRENT_DATE, 'YYYY-MM-DD')");
    EXPECT_EQ(d["periodo"], hoje.substr(0, 8) + "01/" + hoje);
    // Open orders count whatever their date: 100 + 50 = 150. The finished order of 2019 is outside
    // the period. The average is (100 + 50 + 30) / 3 = 60, without the cancelled order, yet the
    // three suppliers are 7, 8 and the 0 of order 2, so the cancelled order's supplier does count.
    EXPECT_EQ(
        d["kpis"].dump(),
        R"({"pedidos_abertos":2,"valor_aberto":150.0,"pedidos_finalizados":1,"valor_finalizado":30.0,)"
        R"("pedidos_cancelados":1,"ticket_medio":60.0,"fornecedores_ativos":3})"
    );
    // Order 1 alone accounts for all three warnings: it is 31 days old and was due yesterday.
    // Order 2 is dated today and has no due date.
    EXPECT_EQ(
        d["resumo"].dump(),
        R"({"total_abertos":2,"valor_aberto":150.0,"parados_3d":1,"parados_30d":1,"entrega_vencida":1})"
    );
    // The total of 3 includes quotation 4, whose status C is neither open nor closed.
    EXPECT_EQ(d["cotacoes"].dump(), R"({"abertas":1,"fechadas":1,"total":3})");
    std::string alertas;
    for (const ordered_json& a : d["inteligencia"])
        alertas += fmt::format("{}:{}:{} ", a["tipo"].get<std::string>(), a["quantidade"].dump(), a["valor"].dump());
    EXPECT_EQ(alertas, "entrega_vencida:1:100.0 pedidos_parados:1:0.0 cotacoes_abertas:1:0.0 sem_fornecedor:1:0.0 ");
    // Company 1 has three orders dated today outside the bin; 2 fits orders 2 and 3, with the
    // cancelled order 5 left out.
    EXPECT_EQ(d["tendencias"].back()["quantidade"], 2);
    // The latest purchases ignore the period and keep cancelled orders: 1 to 5 are listed, without
    // the binned 6 and company 2's 7. Orders 2, 3 and 5 share today's date, and the highest id
    // comes first.
    EXPECT_EQ(d["ultimas_compras"].size(), 5u);
    EXPECT_EQ(d["ultimas_compras"][0]["id"], 5);
    EXPECT_EQ(d["ultimas_compras"][0]["fornecedor"], "Atacado Sul");
    // The ranking keeps to the period: supplier 0 has 50 from order 2 and supplier 7 only 30 from
    // order 3. Were the older order 1 counted, supplier 7 would lead with 130.
    EXPECT_EQ(d["top_fornecedores"][0]["nome"], "SEM FORNECEDOR");
    EXPECT_EQ(d["top_fornecedores"][1]["idfrn"], 7);

    const ordered_json desde = Request("compras.dashboard", {{"dataini", "2019-01-01"}});
    EXPECT_EQ(desde["data"]["periodo"], "2019-01-01/" + hoje);
    // The earlier start date brings in order 4 of 2019 beside order 3.
    EXPECT_EQ(desde["data"]["kpis"]["pedidos_finalizados"], 2);

    const ordered_json cot = Request("compras.dashboard_cotacoes");
    EXPECT_ANSWER(cot, "success", "Cotações carregadas");
    EXPECT_EQ(cot["data"]["resumo"].dump(), R"({"total_cotacoes":3,"cotacoes_abertas":1,"cotacoes_fechadas":1})");
    // The summary counts all three quotations, but the list holds only the open one.
    ASSERT_EQ(cot["data"]["cotacoes"].size(), 1u);
    EXPECT_EQ(cot["data"]["cotacoes"][0]["qtd_itens"], 2);

    const ordered_json abertos = Request("compras.dashboard_pedidos_abertos");
    EXPECT_ANSWER(abertos, "success", "Pedidos abertos carregados");
    // The oldest open order comes first. Order 2 has no stage, so a fixed text takes the place of
    // its name.
    EXPECT_EQ(abertos["data"]["pedidos"][0]["dias_aberto"], 31);
    EXPECT_EQ(abertos["data"]["pedidos"][0]["etapa_nome"], "Aprovação");
    EXPECT_EQ(abertos["data"]["pedidos"][1]["etapa_nome"], "Sem etapa");
    EXPECT_EQ(abertos["data"]["totais"]["pedidos_30d"], 1);
    EXPECT_EQ(abertos["data"]["totais"]["pedidos_180d"], 0);
    EXPECT_DOUBLE_EQ(abertos["data"]["totais"]["valor_atrasado"].get<double>(), 100.0);

    const ordered_json pagamentos = Request("compras.dashboard_pagamentos");
    // Order 3 is the only finished order counted, and its payable row puts its 30 on the
    // "com_financeiro" side, leaving the other side at zero.
    EXPECT_EQ(
        pagamentos["data"]["pagamentos"].dump(),
        R"({"total_compras_finalizadas":1,"valor_total_finalizado":30.0,"total_com_financeiro":1,)"
        R"("valor_com_financeiro":30.0,"total_sem_financeiro":0,"valor_sem_financeiro":0.0})"
    );
}

TEST_F(TDashboardCompras, EmptyPanelAndRouting) {
    const ordered_json r = Request("compras.dashboard");
    EXPECT_ANSWER(r, "success", "Dashboard de compras carregado");
    // With no orders there is nothing to divide by, and the average must come out as 0 instead of
    // null or an error. The lists are likewise empty arrays.
    EXPECT_DOUBLE_EQ(r["data"]["kpis"]["ticket_medio"].get<double>(), 0.0);
    EXPECT_EQ(r["data"]["inteligencia"], ordered_json::array());
    EXPECT_EQ(r["data"]["top_fornecedores"], ordered_json::array());

    // A period text that is no date is refused in the server's words.
    EXPECT_ANSWER(
        Request("compras.dashboard", {{"dataini", "ontem"}}),
        "error",
        "Erro ao carregar dashboard de compras: Data inválida em \"dataini\""
    );

    EXPECT_ANSWER(Request("compras.dashboard_foo"), "invalid_command", "Comando desconhecido: compras.dashboard_foo");
    // An action outside the dashboard with the same "compras." prefix must still reach its own
    // handler, while an unknown dashboard name is refused.
    EXPECT_ANSWER(Request("compras.listar"), "success", "Compras carregadas");
}
