/*
 * Runs the stock dashboard commands on rows seeded by SQL and compares the JSON answers with
 * totals worked out by hand. The fixture's Venda and Saldo write sales and balances, Request sends
 * a command, and Codes flattens one column of the returned rows into text, so that content and
 * order are checked together. The cases of a test share the rows seeded at its start, so one
 * changed seed can move several expectations. Rows of other companies, cancelled sales and
 * inactive products are planted with amounts that would show in the result if a filter let them
 * through.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "commands/stock/uCommandDashboardEstoque.hpp"
#include "stock/EstoqueDb.hpp"

TEST(StockDashboardSafeDate, Forms) {
    struct TCase {
        std::string_view Name, Text, Expected;
    };
    // Slashed dates are read day first: "05/03/2025" is 5 March, giving 2025-03-05. Blank text is
    // handed back with its spaces, not turned into an empty string or an error.
    constexpr TCase cases[] = {
        {"iso date", "2025-03-01", "2025-03-01"},
        {"iso date and time", "2025-03-01T10:20:30", "2025-03-01"},
        {"short date", "05/03/2025", "2025-03-05"},
        {"short date of single digits", " 5/3/2025 ", "2025-03-05"},
        {"blank comes back as it is", "  ", "  "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TCommandDashboardEstoque::SafeDate(c.Text), c.Expected);
    }
    // Well-formed is not enough: 31 February and month 13 have the right shape but name no day.
    // Year-first with slashes, a two-digit year and a stray character after an ISO date are
    // refused as well.
    for (const std::string_view bad : {"ontem", "31/02/2025", "2025-13-01", "2025/03/01", "05/03/25", "2025-03-01x"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(TCommandDashboardEstoque::SafeDate(bad), std::runtime_error);
    }
}

// Products 101 Arroz, 102 Feijão and 103 Café of company 1 (301 of company 3), locations 1 and 2 of company 1.
class TDashboardEstoque : public TEstoqueDb {
protected:
    // A sale of one item; `data` is an SQL date expression.
    void Venda(const std::string& data, int codprod, double valor, std::string_view status = "A", int codemp = 1) {
        // One statement writes both rows: the CTE returns the new sale's cod and the item row
        // takes it as codvnd. The date goes in unquoted so that expressions such as CURRENT_DATE -
        // 10 work, which is why callers quote literal dates themselves.
        Sql(fmt::format(
            "WITH v AS (INSERT INTO vendas.vnd (codemp, stavnd, dtalnc) VALUES ({}, '{}', {}) RETURNING cod) "
            "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrtot) SELECT cod, {}, 1, {} FROM v",
            codemp,
            status,
            data,
            codprod,
            valor
        ));
    }
    // A balance of `saldo` in location 1 written as one movement dated `data`.
    void Saldo(int codprd, double saldo, const std::string& data = "CURRENT_DATE") {
        // The sign picks the column, as a movement holds entry and exit apart: -2 is written as
        // entry 0, exit 2.
        if (saldo >= 0)
            Mv(codprd, 1, saldo, 0, "dtacad", data);
        else
            Mv(codprd, 1, 0, -saldo, "dtacad", data);
    }
    // Values are joined as dumped JSON, so texts keep their quotes and doubles their ".0": "A" and
    // "B" give "A","B" with the quotes. No rows give an empty string. The key must be present in
    // each row, because operator[] on a const object cannot create it.
    static std::string Codes(const ordered_json& rows, std::string_view key) {
        std::string out;
        for (const ordered_json& r : rows) out += (out.empty() ? "" : ",") + r[std::string(key)].dump();
        return out;
    }
};

TEST_F(TDashboardEstoque, AbcPeriodCases) {
    // Distinct dates and values let the expected codes tell which sales fell in the period. The
    // 999 sales further down would head the curve if status or company were ignored.
    Venda("'2020-03-15'", 102, 20);
    Venda("'2020-04-02'", 103, 40);
    Venda("CURRENT_DATE - 10", 101, 10);
    Venda("CURRENT_DATE - 10", 102, 999, "C");     // cancelled
    Venda("CURRENT_DATE - 10", 103, 999, "A", 2);  // another company
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Codes;
    };
    // Rows come by value, highest first, so 2020 gives 103 (40) before 102 (20). Both ends of a
    // period count: 2020-03-15 to 15/03/2020 is a single day and still finds that day's sale,
    // while the year 2024 sent with it would have found none.
    const TCase cases[] = {
        {"no keys: the last 12 months", ordered_json::object(), "101"},
        {"year and month", {{"ano", 2020}, {"mes", 3}}, "102"},
        {"year", {{"ano", 2020}}, "103,102"},
        {"start only", {{"dataini", "2020-04-01"}}, "103,101"},
        {"start as a short date", {{"dataini", " 01/04/2020 "}}, "103,101"},
        {"end only", {{"datafim", "2020-03-31"}}, "102"},
        {"both dates win over the year", {{"dataini", "2020-03-15"}, {"datafim", "15/03/2020"}, {"ano", 2024}}, "102"},
        {"empty period", {{"ano", 2030}}, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.dashboard_curva_abc", c.Data);
        EXPECT_ANSWER(r, "success", "Curva ABC calculada");
        EXPECT_EQ(Codes(r["data"]["curva"], "codprod"), c.Codes);
    }
    const ordered_json vazio = Request("estoque.dashboard_curva_abc", {{"ano", 2030}});
    // Comparing the dumped text also fixes the key order and the number types: counts are 0,
    // values 0.0.
    EXPECT_EQ(
        vazio["data"]["resumo"].dump(),
        R"({"qtd_a":0,"valor_a":0.0,"qtd_b":0,"valor_b":0.0,"qtd_c":0,"valor_c":0.0,"total":0})"
    );
    EXPECT_ANSWER(
        Request("estoque.dashboard_curva_abc", {{"dataini", "32/13/2020"}}),
        "error",
        "Erro: \"32/13/2020\" não é uma data válida"
    );
    // Sales exist in 2020 but no movements were seeded, so the list must be an empty array, not
    // null and not derived from the sales.
    const ordered_json mov = Request("estoque.dashboard_movimentacao", {{"ano", 2020}});
    EXPECT_ANSWER(mov, "success", "Movimentação mensal carregada");
    EXPECT_EQ(mov["data"]["movimentacao"], ordered_json::array());
}

// The values add up to 100, so the running shares land exactly on 80 and 95. Both limits are
// inclusive: 80.0 is still A and 95.0 still B; with a strict comparison each product would drop
// one class.
TEST_F(TDashboardEstoque, AbcClassesAtTheExactThresholds) {
    Venda("CURRENT_DATE", 101, 80);
    Venda("CURRENT_DATE", 102, 15);
    Venda("CURRENT_DATE", 103, 5);
    const ordered_json r = Request("estoque.dashboard_curva_abc");
    const ordered_json& curva = r["data"]["curva"];
    ASSERT_EQ(curva.size(), 3u) << r.dump();
    EXPECT_EQ(Codes(curva, "curva"), R"("A","B","C")");
    EXPECT_EQ(Codes(curva, "percentual_acumulado"), "80.0,95.0,100.0");
    EXPECT_EQ(Codes(curva, "percentual"), "80.0,15.0,5.0");
    EXPECT_EQ(
        r["data"]["resumo"].dump(),
        R"({"qtd_a":1,"valor_a":80.0,"qtd_b":1,"valor_b":15.0,"qtd_c":1,"valor_c":5.0,"total":3})"
    );
    // The summary covers the rows returned.
    const ordered_json dois = Request("estoque.dashboard_curva_abc", {{"limit", 2}});
    // The limit cuts off 103, the one C product, so the summary loses it too.
    EXPECT_EQ(dois["data"]["resumo"]["total"], 2);
    EXPECT_EQ(dois["data"]["resumo"]["qtd_c"], 0);
}

TEST_F(TDashboardEstoque, CriticalTypes) {
    // 104 gets a minimum that its balance of 10 exceeds, and 105 is inactive with a negative
    // balance; neither may appear in any list. 102 gets no movement at all and must still count as
    // zero.
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, estmin, staprod) VALUES
            (104, 1, 'Açúcar', 5, TRUE), (105, 1, 'Inativo', 0, FALSE);
        UPDATE estoque.prdto SET estmin = 5 WHERE cod = 103;
    )sql");
    Saldo(101, -2);
    Saldo(103, 3);
    Saldo(104, 10);
    Saldo(105, -1);
    Mv(301, 3, 0, 4, {}, {}, 3);  // another company's negative balance
    struct TCase {
        std::string_view Name, Tipo, Codes;
    };
    // The type is accepted in either letter case. The groups do not overlap: 101 and 102 are
    // missing from "critico", which holds 103 with 3 in stock against a minimum of 5.
    constexpr TCase cases[] = {
        {"negative", "NEGATIVO", "101"},
        {"zero, also without balance rows", "zerado", "102"},
        {"at or below the minimum", "critico", "103"},
        {"all, negatives first", "todos", "101,102,103"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.dashboard_criticos", {{"tipo", c.Tipo}});
        EXPECT_ANSWER(r, "success", "Produtos críticos carregados");
        EXPECT_EQ(Codes(r["data"]["criticos"], "codprd"), c.Codes);
    }
    const ordered_json todos = Request("estoque.dashboard_criticos");
    EXPECT_EQ(Codes(todos["data"]["criticos"], "status"), R"("negativo","zerado","critico")");
    EXPECT_EQ(todos["data"]["total"], 3);
}

TEST_F(TDashboardEstoque, IdleProductsWithoutExitsGet9999) {
    // 101 last left stock 100 days ago; its entry 200 days ago does not set the idle time.
    Saldo(101, 5, "CURRENT_DATE - 200");
    Mv(101, 1, 0, 1, "dtacad", "CURRENT_DATE - 100");
    Saldo(102, 3, "CURRENT_DATE - 400");
    // An exit an undo took back, and the counter-movement (an exit) of an undone entry, are no exits.
    const int saida = Mv(102, 1, 0, 1, "dtacad", "CURRENT_DATE - 2");
    // codestorno names the movement being taken back, here the exit of the day before.
    Mv(102, 1, 1, 0, "dtacad, codestorno", fmt::format("CURRENT_DATE - 1, {}", saida));
    const int entrada = Mv(102, 1, 4, 0, "dtacad", "CURRENT_DATE - 2");
    // Taken for a real exit, this row would make 102 idle for one day and drop it from the list.
    // The balance stays 3, as both undone pairs cancel out: 3 - 1 + 1 + 4 - 4.
    Mv(102, 1, 0, 4, "dtacad, codestorno", fmt::format("CURRENT_DATE - 1, {}", entrada));
    Saldo(103, 5);
    Mv(103, 1, 0, 1, "dtacad", "CURRENT_DATE - 5");
    const ordered_json r = Request("estoque.dashboard_sem_movimento");
    EXPECT_ANSWER(r, "success", "Produtos parados há mais de 60 dias");
    EXPECT_EQ(r["data"]["dias_filtro"], 60);
    const ordered_json& parados = r["data"]["parados"];
    // Longest idle first. 103 left stock 5 days ago, within the default 60 days, so it is absent.
    // The assertion stops the test before the indexing below can run past the rows.
    ASSERT_EQ(Codes(parados, "codprd"), "102,101");
    EXPECT_EQ(parados[0]["dias_parado"], 9999);
    EXPECT_TRUE(parados[0]["ultimo_movimento"].is_null());
    EXPECT_EQ(parados[1]["dias_parado"], 100);
    // With 150 days, 101 and its 100 idle days drop out, while the 9999 of 102 passes the filter.
    EXPECT_EQ(
        Codes(Request("estoque.dashboard_sem_movimento", {{"dias_sem_movimento", 150}})["data"]["parados"], "codprd"),
        "102"
    );
}

TEST_F(TDashboardEstoque, TurnoverClasses) {
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (104, 1, 'Açúcar')");
    struct TCase {
        int Codprd, Saidas;
        double Giro;
        int Cobertura;
        std::string_view Classe;
    };
    // Each product ends with a balance of 2, so turnover is exits over 2 and coverage is 365 days
    // over turnover, rounded: 12 exits give 6 and 365 / 6 = 60.8, hence 61. Without exits there is
    // nothing to divide by and coverage is 9999.
    constexpr TCase cases[] = {
        {101, 12, 6, 61, "alto"}, {102, 4, 2, 183, "medio"}, {103, 1, 0.5, 730, "baixo"}, {104, 0, 0, 9999, "parado"}};
    for (const TCase& c : cases) {
        Saldo(c.Codprd, 2 + c.Saidas, "CURRENT_DATE - 30");
        if (c.Saidas > 0) Mv(c.Codprd, 1, 0, c.Saidas, "dtacad", "CURRENT_DATE - 10");
    }
    // In and out by the same amount, so the balance of 104 stays 2. Counted, the 5 exits would
    // give a turnover of 2.5 instead of 0.
    Mv(104, 1, 5, 0, "dtacad", "CURRENT_DATE - 400");
    Mv(104, 1, 0, 5, "dtacad", "CURRENT_DATE - 400");  // an exit older than 12 months does not count
    const ordered_json r = Request("estoque.dashboard_giro");
    EXPECT_ANSWER(r, "success", "Giro de estoque calculado");
    const ordered_json& giro = r["data"]["giro"];
    ASSERT_EQ(giro.size(), 4u) << r.dump();
    // The table above is written in the expected order, highest turnover first, so positions can
    // be compared directly.
    for (size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(cases[n].Codprd);
        EXPECT_EQ(giro[n]["codprd"], cases[n].Codprd);
        EXPECT_DOUBLE_EQ(giro[n]["giro"].get<double>(), cases[n].Giro);
        EXPECT_EQ(giro[n]["cobertura_dias"], cases[n].Cobertura);
        EXPECT_EQ(giro[n]["classificacao"], cases[n].Classe);
    }
    // The low-turnover filter keeps the idle class as well as the low one.
    const ordered_json baixo = Request("estoque.dashboard_giro", {{"apenas_baixo_giro", true}});
    EXPECT_EQ(Codes(baixo["data"]["giro"], "codprd"), "103,104");
    EXPECT_EQ(baixo["data"]["total"], 2);
}

TEST_F(TDashboardEstoque, ReplenishmentAndKpis) {
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, estmin) VALUES (104, 1, 'Açúcar', 5);
        UPDATE estoque.prdto SET estmin = 5, vlrcustounit = 2, vlrvnd = 0 WHERE cod IN (101, 102, 103);
    )sql");
    // 102 is left at zero, and 104 holds 6 against a minimum of 5, so it needs no replenishment.
    Saldo(101, 2);
    Saldo(103, -1);
    Saldo(104, 6);
    const ordered_json r = Request("estoque.dashboard_reposicao");
    EXPECT_ANSWER(r, "success", "Lista de reposição gerada");
    const ordered_json& rep = r["data"]["reposicao"];
    EXPECT_EQ(Codes(rep, "codprd"), "103,102,101");
    // The suggestion fills up to twice the minimum: 10 - (-1) = 11 for 103, 10 - 0 for 102 and 10
    // - 2 = 8 for 101. At a cost of 2 the 29 units make the 58.0 checked below.
    EXPECT_EQ(Codes(rep, "qtd_sugerida"), "11.0,10.0,8.0");
    EXPECT_EQ(Codes(rep, "urgencia"), R"("critica","alta","media")");
    EXPECT_DOUBLE_EQ(r["data"]["valor_total_repor"].get<double>(), 58.0);
    EXPECT_EQ(r["data"]["total_itens"], 3);

    const ordered_json semPreco = Request("estoque.dashboard_kpis");
    EXPECT_ANSWER(semPreco, "success", "KPIs de estoque carregados");
    const ordered_json& k = semPreco["data"]["kpis"];
    // The counters overlap: the three critical products include the zero and the negative one.
    EXPECT_EQ(k["total_produtos"], 4);
    EXPECT_EQ(k["produtos_com_estoque"], 2);
    EXPECT_EQ(k["produtos_zerados"], 1);
    EXPECT_EQ(k["produtos_negativos"], 1);
    EXPECT_EQ(k["produtos_criticos"], 3);
    // The negative balance of 103 is left out of both sums: cost is 2 × 2 = 4 and items are 2 + 6
    // = 8. Subtracting it would give 2 and 7. With no sale price the margin answers 0.
    EXPECT_DOUBLE_EQ(k["valor_custo_total"].get<double>(), 4.0);
    EXPECT_DOUBLE_EQ(k["total_itens_estoque"].get<double>(), 8.0);
    EXPECT_DOUBLE_EQ(k["margem_potencial_pct"].get<double>(), 0.0);

    Sql("UPDATE estoque.prdto SET vlrvnd = 5 WHERE cod = 101");  // 2 × 5 against 2 × 2 at cost
    // The margin is taken over the sale value: (10 - 4) / 10 = 60%. Taken over cost it would be
    // 150%.
    EXPECT_DOUBLE_EQ(Request("estoque.dashboard_kpis")["data"]["kpis"]["margem_potencial_pct"].get<double>(), 60.0);
}

TEST_F(TDashboardEstoque, ReservationsByStatusAsSent) {
    Saldo(101, 10);
    // Row 3 holds its status in lower case and row 4 belongs to company 2; both test what the
    // filters leave out.
    Sql(R"sql(
        INSERT INTO estoque.reserva_pedido (id, idemp, idpedido, codprd, quantidade, status, atualizado_em) VALUES
            (1, 1, 10, 101, 3, 'ATIVA', now() - INTERVAL '1 hour'), (2, 1, 11, 101, 2, 'CANCELADA', now()),
            (3, 1, 12, 102, 1, 'ativa', now() - INTERVAL '2 hours'), (4, 2, 13, 101, 9, 'ATIVA', now());
    )sql");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Ids;
    };
    // An absent status and an empty one differ: the first means ATIVA, the second lifts the
    // filter. The comparison is exact, so the lower-case row 3 shows up just when the filter is
    // lifted.
    const TCase cases[] = {
        {"key absent: active only", ordered_json::object(), "1"},
        {"empty text: all, newest first", {{"status", ""}}, "2,1,3"},
        {"another status", {{"status", "CANCELADA"}}, "2"},
        {"texts are not trimmed", {{"status", " ATIVA"}}, ""},
        {"one order", {{"status", ""}, {"idpedido", 12}}, "3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.dashboard_reservas", c.Data);
        EXPECT_ANSWER(r, "success", "Reservas consultadas");
        EXPECT_EQ(Codes(r["data"]["reservas"], "id"), c.Ids);
    }
    const ordered_json ativa = Request("estoque.dashboard_reservas")["data"]["reservas"][0];
    EXPECT_DOUBLE_EQ(ativa["saldo_fisico"].get<double>(), 10.0);
    // 10 in stock less the 3 of the active reservation. The cancelled 2 and the other company's 9
    // hold nothing back here.
    EXPECT_DOUBLE_EQ(ativa["saldo_disponivel"].get<double>(), 7.0);
    EXPECT_EQ(ativa["nome"], "Arroz");
}

TEST_F(TDashboardEstoque, ReceiptSuppliersAndCostTrend) {
    // Receipt 3 has status R and receipt 4 belongs to company 2; their prices of 50 and 99 would
    // stand out as the highest or latest cost.
    Sql(R"sql(
        INSERT INTO geral.frndor (cod, codemp, nome, nomefnt) VALUES (7, 1, 'Distribuidora Ltda', 'Distri');
        INSERT INTO compras.entrada (id, idemp, idfrn, status, dtaentrada) VALUES
            (1, 1, 7, 'C', CURRENT_DATE - 60), (2, 1, 7, 'C', CURRENT_DATE - 30), (3, 1, 7, 'R', CURRENT_DATE),
            (4, 2, 7, 'C', CURRENT_DATE);
        INSERT INTO compras.entrada_itens (identrada, codprd, orig_desc, qtde, vlrunit) VALUES
            (1, 101, 'ARROZ 5KG', 2, 10), (2, 101, 'ARROZ 5KG', 3, 12), (3, 101, 'ARROZ 5KG', 1, 50),
            (2, 102, 'FEIJAO', 1, 8), (4, 101, 'ARROZ', 1, 99);
    )sql");
    const ordered_json f = Request("estoque.dashboard_fornecedores");
    EXPECT_ANSWER(f, "success", "Comparativo de fornecedores gerado");
    ASSERT_EQ(f["data"]["total_itens"], 2) << f.dump();
    const ordered_json& arroz = f["data"]["fornecedores"][0];
    EXPECT_EQ(arroz["nome"], "Arroz");
    EXPECT_EQ(arroz["fornecedor"], "Distri");
    EXPECT_EQ(arroz["compras"], 2);
    EXPECT_DOUBLE_EQ(arroz["quantidade"].get<double>(), 5.0);
    // The average is over purchases, not units: (10 + 12) / 2 = 11. Weighted by quantity it would
    // be 56 / 5 = 11.2.
    EXPECT_DOUBLE_EQ(arroz["custo_medio"].get<double>(), 11.0);
    EXPECT_DOUBLE_EQ(arroz["menor_custo"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(arroz["maior_custo"].get<double>(), 12.0);

    const ordered_json c = Request("estoque.dashboard_custos");
    EXPECT_ANSWER(c, "success", "Tendência de custos gerada");
    const ordered_json& custos = c["data"]["custos"];
    ASSERT_EQ(Codes(custos, "codprd"), "101,102");
    EXPECT_DOUBLE_EQ(custos[0]["custo_atual"].get<double>(), 12.0);
    EXPECT_DOUBLE_EQ(custos[0]["custo_anterior"].get<double>(), 10.0);
    // The change is measured against the previous cost: (12 - 10) / 10 = 20%. 102 was bought once,
    // so its previous cost is null and its change 0.
    EXPECT_DOUBLE_EQ(custos[0]["variacao_pct"].get<double>(), 20.0);
    EXPECT_TRUE(custos[1]["custo_anterior"].is_null());
    EXPECT_DOUBLE_EQ(custos[1]["variacao_pct"].get<double>(), 0.0);

    // A negative limit is taken as absent: the default's rows, never the database's error.
    const ordered_json negativo = Request("estoque.dashboard_custos", {{"limit", -1}});
    EXPECT_ANSWER(negativo, "success", "Tendência de custos gerada");
    EXPECT_EQ(Codes(negativo["data"]["custos"], "codprd"), "101,102");
}

TEST_F(TDashboardEstoque, ResolvingADivergence) {
    Sql(R"sql(
        INSERT INTO compras.entrada (id, idemp, status) VALUES (6, 1, 'C');
        INSERT INTO compras.divergencia_recebimento (id, idemp, idcmp, identrada, codprd, tipo, esperado, recebido)
        VALUES (1, 1, 5, 6, 101, 'QUANTIDADE', 10, 8), (2, 2, 5, 6, 101, 'QUANTIDADE', 10, 8);
    )sql");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Status, Message;
    };
    const TCase cases[] = {
        {"a word outside the list", {{"id", 1}, {"status", "aprovada"}}, "error", "Informe id e status válido"},
        {"id 0", {{"id", 0}, {"status", "ACEITA"}}, "error", "Informe id e status válido"},
        {"another company's row", {{"id", 2}, {"status", "ACEITA"}}, "error", "Divergência não encontrada"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("estoque.dashboard_divergencia_resolver", c.Data), c.Status, c.Message);
    }
    // Neither row was given a status, so both still hold the column's default: the refused
    // requests wrote nothing.
    EXPECT_EQ(
        Scalar("SELECT string_agg(status, ',' ORDER BY id) FROM compras.divergencia_recebimento"), "PENDENTE,PENDENTE"
    );
    // A number that names no divergence: success, nothing changed.
    EXPECT_EQ(
        Request("estoque.dashboard_divergencia_resolver", {{"id", 99}, {"status", "ACEITA"}})["data"]["afetados"], 0
    );

    // Without a status the list shows pending rows of the user's company, so row 2 stays out.
    EXPECT_EQ(Codes(Request("estoque.dashboard_divergencias")["data"]["divergencias"], "id"), "1");
    const ordered_json r =
        Request("estoque.dashboard_divergencia_resolver", {{"id", 1}, {"status", "aceita"}, {"observacao", "ok"}});
    EXPECT_ANSWER(r, "success", "Divergência tratada");
    EXPECT_EQ(r["data"]["afetados"], 1);
    // The status was sent in lower case and is stored in upper case. concat_ws skips nulls, so a
    // missing user or note would shorten the text and fail the comparison.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, observacao, idusuario_resolucao, resolvido_em IS NOT NULL) "
               "FROM compras.divergencia_recebimento WHERE id = 1"),
        "ACEITA|ok|1|t"
    );
    // Once resolved, the row leaves the default list but is still found when an empty status lifts
    // the filter.
    EXPECT_EQ(Request("estoque.dashboard_divergencias")["data"]["divergencias"], ordered_json::array());
    EXPECT_EQ(Codes(Request("estoque.dashboard_divergencias", {{"status", ""}})["data"]["divergencias"], "id"), "1");
    EXPECT_ANSWER(
        Request("estoque.dashboard_foo"), "invalid_command", "Comando não reconhecido: estoque.dashboard_foo"
    );
}
