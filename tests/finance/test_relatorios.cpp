/*
 * Runs finance commands through Request and compares their JSON answers with figures worked out by
 * hand from a small set of titles. SetUp loads those titles before each test, and a test that
 * needs more rows or rights adds them with Sql before asking. Title lists, balances, overdue
 * figures, categories, cash flow and payment projections are read back from the same rows, so
 * changing one title shifts expected values in several tests. The last two tests cover the payment
 * method register, including a delete that competes with an uncommitted ledger row.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "finance/FinanceDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Titles of companies 1 and 2 (same group) over kinds, statuses and due dates; histories 3 (Vendas) and 4
// (Despesas). Reports run in company 1.
class TRelatorios : public TFinanceDb {
protected:
    void SetUp() override {
        // The base SetUp has to come first, because the inserts below go into the database it
        // prepares.
        TFinanceDb::SetUp();
        // Most due dates are relative to CURRENT_DATE, so the expected lists hold on whatever day
        // the tests run. R4 has a fixed date in 2020, which keeps it overdue. Its customer 999
        // stands for one without a registered name. X1 and X2 carry large amounts, so a report
        // that let company 2 in would be far off its expected total.
        Sql(R"sql(
            INSERT INTO contabilidade.histpad (cod, nome) VALUES (3, 'Vendas'), (4, 'Despesas');
            INSERT INTO financeiro.tb001 (idemp, tiplnc, status, idhistp, dtavnc, vlr, vlrsld, tipfav, idfav, ndoc) VALUES
              (1, 'C', 'A', 3, CURRENT_DATE - 5, 100, 100, 'C', 5, 'R1'),
              (1, 'C', 'P', 3, CURRENT_DATE + 2, 300, 200, 'C', 5, 'R2'),
              (1, 'C', 'F', 3, CURRENT_DATE, 700, 0, 'C', 5, 'R3'),
              (1, 'C', 'A', 3, DATE '2020-01-10', 900, 900, 'C', 999, 'R4'),
              (1, 'D', 'A', 4, CURRENT_DATE, 50, 50, 'F', 6, 'P1'),
              (1, 'D', 'A', 4, CURRENT_DATE + 9, 600, 600, 'F', 6, 'P2'),
              (1, 'D', 'L', 4, CURRENT_DATE, 40, 40, 'F', 6, 'P3'),
              (2, 'C', 'A', 3, CURRENT_DATE, 5000, 5000, 'C', 5, 'X1'),
              (2, 'D', 'A', 4, CURRENT_DATE, 7000, 7000, 'F', 6, 'X2');
        )sql");
    }
    // Reduces a list of rows to one text field, in answer order, so one comparison checks both
    // which titles came back and how they are sorted. A row that lacks the key still adds an
    // entry, while a key holding null makes value() throw.
    std::vector<std::string> Docs(const ordered_json& rows, std::string_view key = "ndoc") {
        std::vector<std::string> out;
        for (const ordered_json& r : rows) out.push_back(r.value(std::string(key), ""));
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(TRelatorios, TitleListsFilterAsAsked) {
    // Each case pairs a command and its filters with the documents expected, in order.
    struct TLista {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        V Docs;
    };
    // Yesterday is taken from the database, so it agrees with the CURRENT_DATE used for the titles
    // even if the test process has another clock or time zone.
    const std::string ontem = Scalar("SELECT to_char(CURRENT_DATE - 1, 'DD/MM/YYYY')");
    // By due date the receivables run R4 (2020), R1 (five days ago), R3 (today), R2 (in two days).
    // The amount filter looks at the open balance and not the face value: with a maximum of 500,
    // R3 stays with face value 700 and balance 0, while R4 drops out with 900. A status containing
    // quotes is compared as plain text and so matches no title.
    const TLista casos[] = {
        {"no date limit, due-date order", "financeiro.contas_receber", {}, {"R4", "R1", "R3", "R2"}},
        {"datafim alone, Brazilian date", "financeiro.contas_receber", {{"datafim", ontem}}, {"R4", "R1"}},
        {"open only", "financeiro.contas_pagar", {{"status_list", {"A", "P"}}}, {"P1", "P2"}},
        {"empty list adds nothing",
         "financeiro.contas_receber",
         {{"status_list", ordered_json::array()}},
         {"R4", "R1", "R3", "R2"}},
        {"balances up to 500", "financeiro.contas_receber", {{"valor_min", 0}, {"valor_max", 500}}, {"R1", "R3", "R2"}},
        {"a quote matches nothing", "financeiro.contas_receber", {{"status", "A' OR '1'='1"}}, {}},
        {"overdue only", "financeiro.contas_receber", {{"apenas_vencidos", true}}, {"R4", "R1"}},
        {"one customer", "financeiro.contas_receber", {{"idcli", 999}}, {"R4"}},
        {"limit", "financeiro.contas_receber", {{"limit", 1}}, {"R4"}},
        {"overdue titles", "financeiro.titulos_vencidos", {}, {"R4", "R1"}},
    };
    for (const TLista& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        // The answer puts its rows under a key that depends on the command, so the key is chosen
        // here before the rows are read.
        const std::string key = c.Command == "financeiro.contas_pagar"       ? "contas_pagar"
                                : c.Command == "financeiro.titulos_vencidos" ? "titulos_vencidos"
                                                                             : "contas_receber";
        EXPECT_EQ(Docs(r["data"][key]), c.Docs);
        // The count is of the rows returned: with limit 1 it is 1, although four receivables
        // match.
        EXPECT_EQ(r["data"]["total_registros"], c.Docs.size());
    }
    const ordered_json r = Request("financeiro.contas_receber");
    EXPECT_EQ(r.value("message", ""), "Contas a receber carregadas");
    // The indexes below rely on due-date order: 0 is R4, 1 is R1, 2 is R3 and 3 is R2.
    const ordered_json& r4 = r["data"]["contas_receber"][0];
    EXPECT_EQ(r4["nome_favorecido"], "NÃO IDENTIFICADO");
    EXPECT_EQ(r4["status_descricao"], "Aberto");
    EXPECT_EQ(r["data"]["contas_receber"][1]["nome_favorecido"], "Cliente Cinco");
    EXPECT_EQ(r["data"]["contas_receber"][1]["dias_atraso"], 5);
    // R2 is due in two days, and its delay is reported as 0, not as a negative number.
    EXPECT_EQ(r["data"]["contas_receber"][3]["dias_atraso"], 0);
    EXPECT_EQ(r["data"]["contas_receber"][2]["status_descricao"], "Faturado");
    // A day that does not exist is refused with an error instead of rolling over into March.
    EXPECT_ANSWER(
        Request("financeiro.contas_pagar", {{"dataini", "31/02/2026"}}), "error", "Erro: Data inválida: 31/02/2026"
    );
    EXPECT_ANSWER(
        Request("financeiro.extrato_periodo", {{"datafim", "amanhã"}}), "error", "Erro: Data inválida: amanhã"
    );
    EXPECT_ANSWER(Request("financeiro.balanco"), "invalid_command", "Comando não reconhecido: financeiro.balanco");
}

TEST_F(TRelatorios, SummariesStayWithinTheCompany) {
    ordered_json r = Request("financeiro.saldo_atual");
    EXPECT_ANSWER(r, "success", "Saldo atual carregado");
    // This reference points into r, so it must not be read once r is assigned the next answer.
    const ordered_json& s = r["data"]["saldos"];
    // Open balances count, not face values: R1 100 + R2 200 + R4 900 = 1200. Payables are P1 50 +
    // P2 600 = 650, without the trashed P3. Overdue receivables are R1 and R4, 1000, and the
    // forecast is 1200 - 650 = 550.
    EXPECT_DOUBLE_EQ(s["total_receber"].get<double>(), 1200);
    EXPECT_DOUBLE_EQ(s["total_pagar"].get<double>(), 650);
    EXPECT_DOUBLE_EQ(s["receber_vencido"].get<double>(), 1000);
    EXPECT_DOUBLE_EQ(s["pagar_30_dias"].get<double>(), 650);
    EXPECT_DOUBLE_EQ(s["saldo_previsto"].get<double>(), 550);

    r = Request("financeiro.inadimplencia");
    EXPECT_ANSWER(r, "success", "Inadimplência calculada");
    EXPECT_EQ(r["data"]["inadimplencia"]["total_titulos_vencidos"], 2);
    EXPECT_EQ(r["data"]["inadimplencia"]["clientes_inadimplentes"], 2);
    EXPECT_EQ(r["data"]["clientes_inadimplentes"][0]["nome_cliente"], "NÃO IDENTIFICADO");
    EXPECT_EQ(r["data"]["clientes_inadimplentes"][1]["nome_cliente"], "Cliente Cinco");

    r = Request("financeiro.extrato_periodo");
    EXPECT_EQ(Docs(r["data"]["extrato"], "documento"), (V{"P3", "R3"}));  // trashed and settled, newest first
    EXPECT_EQ(r["data"]["extrato"][0]["favorecido"], "Fornecedor Seis");
    EXPECT_EQ(r["data"]["extrato"][1]["favorecido"], "Cliente Cinco");
    EXPECT_EQ(r["data"]["extrato"][1]["categoria"], "Vendas");
}

TEST_F(TRelatorios, CategoriesDefaultToTheCurrentMonth) {
    // The 2020 title lies outside the default period and must not add its 80 to Vendas. The other
    // has no history, which tests the fallback category name.
    Sql("INSERT INTO financeiro.tb001 (idemp, tiplnc, status, idhistp, dtavnc, vlr, vlrsld) VALUES "
        "(1, 'C', 'F', 3, DATE '2020-01-15', 80, 0), (1, 'C', 'L', NULL, CURRENT_DATE, 20, 20)");
    ordered_json r = Request("financeiro.receitas_por_categoria");
    EXPECT_ANSWER(r, "success", "Receitas por categoria carregadas");
    // The rows live inside r, so they are checked before r is reused for the next request.
    const ordered_json& rows = r["data"]["receitas"];
    // Stops the test here if a row is missing, since both are indexed below.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["categoria"], "Vendas");
    // Settled R3 counts with its face value of 700, although its balance is 0. R1 and R2 are still
    // open and add nothing.
    EXPECT_DOUBLE_EQ(rows[0]["valor_total"].get<double>(), 700);
    EXPECT_EQ(rows[1]["categoria"], "SEM CATEGORIA");
    // A year without a month covers more than the current month: the settled title of January 2020
    // is found. R4 falls in the same month but is open, so it is not what makes the row.
    r = Request("financeiro.receitas_por_categoria", {{"ano", 2020}});
    EXPECT_EQ(r["data"]["receitas"].size(), 1u);
    EXPECT_EQ(r["data"]["receitas"][0]["mes"], 1);
    r = Request("financeiro.despesas_por_categoria", {{"dataini", "2000-01-01"}});
    EXPECT_EQ(r["data"]["despesas"][0]["quantidade_titulos"], 1);  // the trashed payable
}

TEST_F(TRelatorios, CashFlowAndPaymentProjection) {
    ordered_json r = Request("financeiro.fluxo_caixa", {{"dias", 0}});
    EXPECT_ANSWER(r, "success", "Fluxo de caixa projetado para 0 dias");
    // The projection includes today, so 0 days still gives one entry and n days give n + 1.
    ASSERT_EQ(r["data"]["projecao"].size(), 1u);
    EXPECT_DOUBLE_EQ(r["data"]["projecao"][0]["saidas"].get<double>(), 50);  // another company's title left out
    // A horizon that is too long is cut to 730 days instead of being refused, which gives 731
    // entries.
    r = Request("financeiro.fluxo_caixa", {{"dias", 100000}});
    EXPECT_EQ(r["data"]["dias_projetados"], 730);
    EXPECT_EQ(r["data"]["projecao"].size(), 731u);
    r = Request("financeiro.fluxo_caixa", {{"dias", 9}});
    // Entry 2 is the day R2 falls due, and it brings in the open balance of 200, not the face
    // value of 300.
    EXPECT_DOUBLE_EQ(r["data"]["projecao"][2]["entradas"].get<double>(), 200);
    // The running balance starts from 0 and leaves out overdue titles: -50 today for P1, +200 on
    // day 2 for R2, -600 on day 9 for P2, which makes -450.
    EXPECT_DOUBLE_EQ(r["data"]["projecao"][9]["saldo_acumulado"].get<double>(), -450);

    r = Request("financeiro.projecao_pagamentos");
    EXPECT_ANSWER(r, "success", "Projeção de pagamentos carregada");
    EXPECT_EQ(r["data"]["agrupado_por"], "semana");
    // P1 and P2 are nine days apart and so fall in different weeks, which ones depending on the
    // day of the run. Adding up the weeks gives 50 + 600 = 650 on any day.
    double total = 0;
    for (const ordered_json& w : r["data"]["projecao"]) total += w["total"].get<double>();
    EXPECT_DOUBLE_EQ(total, 650);
    r = Request("financeiro.projecao_pagamentos", {{"agrupar_por", "mes"}, {"idforn", 6}});
    EXPECT_EQ(r["data"]["agrupado_por"], "mes");
    EXPECT_TRUE(r["data"]["projecao"][0].contains("mes"));
}

// A week of the payment projection belongs to its ISO year: the last days of 2029 are in week 1 of 2030.
TEST_F(TRelatorios, AWeekOfThePaymentProjectionIsOfItsIsoYear) {
    // 2029-12-31 is a Monday and opens week 1 of 2030, together with 2030-01-02. 2029-12-28 is the
    // Friday of week 52. Pairing the week number with the calendar year would split week 1 into
    // 1/2029 and 1/2030.
    Sql("INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc, vlr, vlrsld, tipfav, idfav) VALUES "
        "(1, 'D', 'A', '2029-12-31', 10, 10, 'F', 6), (1, 'D', 'A', '2030-01-02', 20, 20, 'F', 6), "
        "(1, 'D', 'A', '2029-12-28', 40, 40, 'F', 6)");
    const ordered_json r =
        Request("financeiro.projecao_pagamentos", {{"dataini", "2029-12-01"}, {"datafim", "2030-01-31"}});
    EXPECT_ANSWER(r, "success", "Projeção de pagamentos carregada");
    ASSERT_EQ(r["data"]["projecao"].size(), 2u) << r.dump();
    std::vector<std::string> semanas;
    // Each week becomes one line of text, so a mismatch shows all its fields at once. The first
    // ten characters keep the date and drop any time part. The start and end are the first and
    // last due dates found in the week, not its Monday and Sunday: week 52 begins and ends on the
    // 28th.
    for (const ordered_json& w : r["data"]["projecao"])
        semanas.push_back(fmt::format(
            "{}/{} {}..{} {} {}",
            w["semana"].get<int>(),
            w["ano"].get<int>(),
            w["data_inicio_semana"].get<std::string>().substr(0, 10),
            w["data_fim_semana"].get<std::string>().substr(0, 10),
            w["quantidade"].get<int>(),
            w["total"].get<double>()
        ));
    EXPECT_EQ(
        semanas, (std::vector<std::string>{"52/2029 2029-12-28..2029-12-28 1 40", "1/2030 2029-12-31..2030-01-02 2 30"})
    );
}

TEST_F(TRelatorios, PaymentMethodsAreOneRegisterForTheTenant) {
    // The next generated id becomes 11, clear of the methods 1 and 2 that are already there.
    Sql("SELECT setval('financeiro.tb003_id_seq', 10)");
    // Writing the tenant's register needs the configuration right.
    const TFinCase semDireito[] = {
        {"save without the right",
         "financeiro.frmpgtosalvar",
         {{"nome", "X"}, {"abv", "X"}},
         "error",
         "Erro ao salvar forma de pagamento: Sem permissão: requer o direito de configuração"},
        {"delete without the right",
         "financeiro.frmpgtoexcluir",
         {{"id", 2}},
         "error",
         "Erro ao excluir forma de pagamento: Sem permissão: requer o direito de configuração"},
    };
    // These cases must run before the right is granted below, or they would no longer be refused.
    ExpectCases(semDireito);
    // The refused calls left the register as it was, with its two methods.
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb003"), "2");
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const TFinCase cases[] = {
        {"no name", "financeiro.frmpgtosalvar", {{"abv", "X"}}, "error", "Nome é obrigatório"},
        {"no abbreviation", "financeiro.frmpgtosalvar", {{"nome", "X"}}, "error", "Sigla (abv) é obrigatória"},
        {"unknown id",
         "financeiro.frmpgtosalvar",
         {{"id", 99}, {"nome", "X"}, {"abv", "X"}},
         "error",
         "Forma de pagamento não encontrada"},
        {"new with defaults",
         "financeiro.frmpgtosalvar",
         {{"nome", "Cartão"}, {"abv", "CRT"}, {"tpag", "03"}},
         "success",
         "Forma de pagamento cadastrada com sucesso"},
        {"delete unknown", "financeiro.frmpgtoexcluir", {{"id", 99}}, "error", "Forma de pagamento não encontrada"},
        {"delete without id", "financeiro.frmpgtoexcluir", {}, "error", "ID é obrigatório"},
        {"pix by name or abbreviation",
         "financeiro.frmpgtolistar",
         {{"termo", "pix"}},
         "success",
         "1 forma(s) de pagamento encontrada(s)"},
    };
    ExpectCases(cases);
    // Fields left out of the request take defaults: type L, no boleto, and both gerafinvnd and pdv
    // on. The given tpag is kept as text with its leading zero.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', tipolnc, boleto, gerafinvnd, pdv, tpag) FROM financeiro.tb003 "
               "WHERE nome = 'Cartão'"),
        "L|f|t|t|03"
    );
    const int id = std::stoi(Scalar("SELECT id FROM financeiro.tb003 WHERE nome = 'Cartão'"));
    ordered_json r = Request(
        "financeiro.frmpgtosalvar",
        {{"id", id}, {"nome", "Cartão"}, {"abv", "CRT"}, {"tpag", ""}, {"boleto", 1}, {"pdv", 0}}
    );
    EXPECT_ANSWER(r, "success", "Forma de pagamento alterada com sucesso");
    // concat_ws skips nulls, so the query asks whether tpag is null and gets a t or f to compare.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', boleto, pdv, tpag IS NULL) FROM financeiro.tb003 WHERE id = {}", id)),
        "t|f|t"
    );
    // The list is asked through SessionIn(3), not the session used by Request, and still has all
    // three methods. Cartão comes first despite having the newest id, so the order is not by id.
    // The flag pdv is returned as 0 or 1, not as a JSON boolean.
    r = Answer(SessionIn(3), "financeiro.frmpgtolistar", ordered_json::object());
    EXPECT_ANSWER(r, "success", "3 forma(s) de pagamento encontrada(s)");
    EXPECT_EQ(r["data"]["formas"][0]["nome"], "Cartão");
    EXPECT_EQ(r["data"]["formas"][0]["pdv"], 0);
    EXPECT_EQ(r["data"]["formas"][1]["pdv"], 1);
    EXPECT_ANSWER(
        Request("financeiro.frmpgtoexcluir", {{"id", id}}), "success", "Forma de pagamento excluída com sucesso"
    );
}

// A method a ledger row uses stays, even when the row is being written while the delete runs: the test holds the
// row's insert open on a second connection, so the delete waits for it and then finds it.
TEST_F(TRelatorios, APaymentMethodInUseIsNotDeletedEvenDuringAPosting) {
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const int conta = Conta("Banco");
    Lancamento(conta, "C", "A", 10);  // uses method 1
    // The plain case first: the ledger row using method 1 is already committed when the delete is
    // asked for.
    EXPECT_ANSWER(
        Request("financeiro.frmpgtoexcluir", {{"id", 1}}), "error", "Forma de pagamento em uso não pode ser excluída"
    );
    // The open transaction needs its own connection, separate from the one serving the request, so
    // that the two can block each other.
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    outra->Exec(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, idfrmpgto, dtalnc, vlr) "
        "VALUES (1, 'C', 'A', {}, 2, '2026-03-10', 5)",
        conta
    ));
    // Declared outside the thread, which writes it by reference; it may be read only after the
    // join.
    ordered_json r;
    // The request blocks until the other transaction ends, so it runs on its own thread while this
    // one stays free to commit.
    std::thread excluir([&] { r = Request("financeiro.frmpgtoexcluir", {{"id", 2}}); });
    // Without this wait the commit could come before the delete starts, and the test would only
    // repeat the plain case. It is an EXPECT because an early return would destroy a thread not
    // yet joined, which ends the whole process.
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    // The commit has to come before the join: the delete is waiting for this transaction, so
    // joining first would hang.
    outra->Exec("COMMIT");
    excluir.join();
    EXPECT_ANSWER(r, "error", "Forma de pagamento em uso não pode ser excluída");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb003"), "2");
}
}  // namespace
