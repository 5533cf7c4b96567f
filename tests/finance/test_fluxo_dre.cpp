/*
 * Checks the cash flow (fluxocaixa.listar) and the income statement (dre.listar) built from two
 * sources: open titles in financeiro.tb001 as the forecast and reconciled ledger rows in
 * financeiro.tb004 as the realised money. Each test inserts rows with amounts picked to be told
 * apart in a sum, asks for a period and compares the figures. Rows that are open, binned, outside
 * the period or of another company are mixed in to show that they stay out.
 */
#include <string>

#include "finance/FinanceDb.hpp"

namespace {
// Cash flow and income statement of company 1 over fixed periods of January 2026: two accounts of company 1,
// one of company 2.
class TFluxoDre : public TFinanceDb {
protected:
    void SetUp() override {
        TFinanceDb::SetUp();
        Banco = Conta("Banco Azul");
        Caixa = Conta("Caixa Loja");
        Irma = Conta("Caixa Filial", 2);
    }
    // Inserts an open title with its full value still due. An idhistp of 0 becomes NULL through
    // NULLIF, which the income statement shows as "Sem categoria".
    void Titulo(std::string_view tiplnc, std::string_view dtavnc, double vlrsld, int idemp = 1, int idhistp = 0) {
        Sql(fmt::format(
            "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, idhistp, dtavnc, vlr, vlrsld) "
            "VALUES ({}, '{}', 'A', NULLIF({}, 0), '{}', {}, {})",
            idemp,
            tiplnc,
            idhistp,
            dtavnc,
            vlrsld,
            vlrsld
        ));
    }
    // Keys in extra are added to the January period or replace its dates. The default is an empty
    // object because update() throws on a null value.
    static ordered_json Janeiro(ordered_json extra = ordered_json::object()) {
        ordered_json d = {{"dtaini", "2026-01-01"}, {"dtafim", "2026-01-31"}};
        d.update(extra);
        return d;
    }
    static double Num(const ordered_json& v) { return v.get<double>(); }

    int Banco = 0, Caixa = 0, Irma = 0;
};

// Nothing falls inside January, yet balances and open titles are still reported, as neither is
// limited to the period.
TEST_F(TFluxoDre, EmptyPeriodStillGivesAccountsAndBalances) {
    Lancamento(Banco, "C", "F", 500, "2025-06-01");
    Lancamento(Banco, "D", "F", 120, "2025-07-01");
    Lancamento(Banco, "C", "A", 999, "2025-07-01");  // open: not in the balance
    Lancamento(Irma, "C", "F", 700, "2025-07-01", 2);
    Titulo("C", "2026-05-10", 300);
    Titulo("D", "2026-06-10", 50);
    const ordered_json r = Request("fluxocaixa.listar", Janeiro());
    EXPECT_ANSWER(r, "success", "Fluxo de 2026-01-01 a 2026-01-31");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["fluxo"], ordered_json::array());
    // The balance is 500 - 120 = 380. An account without entries is listed with 0 rather than left
    // out, and company 2's account does not appear.
    const ordered_json contas = ordered_json::parse(fmt::format(
        R"([{{"id": {}, "nome": "Banco Azul", "saldo": 380}}, {{"id": {}, "nome": "Caixa Loja", "saldo": 0}}])",
        Banco,
        Caixa
    ));
    EXPECT_EQ(d["contas"], contas);
    EXPECT_EQ(Num(d["saldo_total"]), 380);
    EXPECT_EQ(Num(d["a_receber"]), 300);
    EXPECT_EQ(Num(d["a_pagar"]), 50);
    // Balance plus receivables minus payables: 380 + 300 - 50 = 630.
    EXPECT_EQ(Num(d["saldo_previsto"]), 630);
    EXPECT_EQ(d["dtaini"], "2026-01-01");
    EXPECT_EQ(d["dtafim"], "2026-01-31");
}

TEST_F(TFluxoDre, DayRowsJoinForecastAndRealisedMoney) {
    Titulo("C", "2026-01-10", 200);
    Lancamento(Banco, "D", "F", 50, "2026-01-10");
    Lancamento(Banco, "C", "F", 30, "2026-01-05");
    Lancamento(Caixa, "C", "F", 40, "2026-01-05");
    Lancamento(Caixa, "C", "L", 10, "2026-01-05");     // deleted
    Lancamento(Irma, "C", "F", 900, "2026-01-05", 2);  // another company
    Titulo("D", "2026-02-01", 75);                     // outside the period
    struct TCaso {
        std::string_view Name;
        ordered_json Extra;
        double RealDia5;
    };
    // On 5 January the two accounts received 30 + 40 = 70; filtering by Caixa leaves 40.
    const TCaso casos[] = {
        {"every account", ordered_json::object(), 70},
        {"one account restricts only the realised part", {{"idcnt", Caixa}}, 40},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("fluxocaixa.listar", Janeiro(c.Extra));
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        const ordered_json& d = r["data"];
        EXPECT_EQ(Num(d["saldo_total"]), 20);  // 30 + 40 - 50, over all accounts whatever idcnt says
        EXPECT_EQ(d["contas"].size(), 2u);
        // Must stop the test on a mismatch, since indexing a const JSON array past its end is
        // undefined behaviour.
        ASSERT_EQ(d["fluxo"].size(), 2u);
        const ordered_json& dia5 = d["fluxo"][0];
        EXPECT_EQ(dia5["dtaref"], "2026-01-05 00:00:00");
        EXPECT_EQ(Num(dia5["real_c"]), c.RealDia5);
        // The running balance starts from saldo_total, not from zero: 20 + 70 = 90 for every
        // account, 20 + 40 = 60 for Caixa alone.
        EXPECT_EQ(Num(dia5["saldo_acumulado"]), 20 + c.RealDia5);
        const ordered_json& dia10 = d["fluxo"][1];
        EXPECT_EQ(dia10["dtaref"], "2026-01-10 00:00:00");
        EXPECT_EQ(Num(dia10["prev_c"]), 200);
        EXPECT_EQ(Num(dia10["prev_d"]), 0);
        EXPECT_EQ(Num(dia10["real_c"]), 0);
        // The 50 was paid from Banco, so the Caixa filter hides it while the forecast of 200
        // stays. The day then closes at 200 instead of 200 - 50 = 150.
        EXPECT_EQ(Num(dia10["real_d"]), c.Extra.contains("idcnt") ? 0 : 50);
        EXPECT_EQ(Num(dia10["saldo_dia"]), c.Extra.contains("idcnt") ? 200 : 150);
        // Without a filter this is 90 + 150 = 240, and with Caixa it is 60 + 200 = 260.
        EXPECT_EQ(Num(dia10["saldo_acumulado"]), Num(dia5["saldo_acumulado"]) + Num(dia10["saldo_dia"]));
    }
}

TEST_F(TFluxoDre, IncomeStatementByHistory) {
    Sql(R"sql(
        INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (40, 1, '3.1', 'Receita'), (41, 1, '1.1', 'Caixa'),
                                                                         (42, 2, '9.9', 'De outra empresa');
        INSERT INTO contabilidade.histpad (cod, nome) VALUES (3, 'Vendas'), (4, 'Aluguel');
    )sql");
    // Zeros for the history and chart accounts are stored as NULL, and the account follows the
    // company so that both always match.
    const auto lanc = [&](std::string_view tiplnc,
                          std::string_view status,
                          int hist,
                          int plcC,
                          int plcD,
                          double vlr,
                          std::string_view dia,
                          int idemp = 1) {
        Sql(fmt::format(
            "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, idhistp, idplc_c, idplc_d, dtalnc, vlr) "
            "VALUES ({}, '{}', '{}', {}, NULLIF({}, 0), NULLIF({}, 0), NULLIF({}, 0), '{}', {})",
            idemp,
            tiplnc,
            status,
            idemp == 1 ? Banco : Irma,
            hist,
            plcC,
            plcD,
            dia,
            vlr
        ));
    };
    // These two share type, history and chart accounts, so they must merge into one line of 500.
    lanc("C", "F", 3, 40, 41, 300, "2026-01-03");
    lanc("C", "F", 3, 40, 41, 200, "2026-01-20");
    lanc("D", "F", 4, 0, 42, 100, "2026-01-04");    // another company's chart account stays unnamed
    lanc("D", "F", 0, 0, 0, 25, "2026-01-05");      // no history (a statement import leaves none)
    lanc("C", "A", 3, 40, 41, 999, "2026-01-06");   // open
    lanc("C", "F", 3, 40, 41, 888, "2026-02-01");   // outside
    lanc("C", "F", 3, 0, 0, 777, "2026-01-06", 2);  // another company
    Titulo("C", "2026-01-15", 60, 1, 3);
    Titulo("D", "2026-01-16", 10, 1, 0);

    ordered_json r = Request("dre.listar", Janeiro());
    EXPECT_ANSWER(r, "success", "DRE de 2026-01-01 a 2026-01-31");
    ordered_json d = r["data"];
    // The whole line is compared, so a key added, dropped or moved in the answer fails here.
    const ordered_json receitas = ordered_json::parse(R"([{"tiplnc": "C", "idhistp": 3, "nomehistp": "Vendas",
        "classf_c": "3.1", "classf_d": "1.1", "nomeplc_c": "Receita", "nomeplc_d": "Caixa", "total": 500}])");
    EXPECT_EQ(d["receitas_real"], receitas);
    ASSERT_EQ(d["despesas_real"].size(), 2u);
    EXPECT_EQ(d["despesas_real"][0]["nomehistp"], "Aluguel");
    // Chart account 42 belongs to company 2, so its code comes back as an empty string while the
    // expense itself still counts.
    EXPECT_EQ(d["despesas_real"][0]["classf_d"], "");
    EXPECT_EQ(d["despesas_real"][1]["nomehistp"], "Sem categoria");
    EXPECT_EQ(d["despesas_real"][1]["idhistp"], nullptr);
    EXPECT_EQ(d["receitas_prev"][0]["nomehistp"], "Vendas");
    EXPECT_EQ(d["despesas_prev"][0]["nomehistp"], "Sem categoria");
    EXPECT_EQ(Num(d["total_rec_real"]), 500);
    EXPECT_EQ(Num(d["total_dep_real"]), 125);
    EXPECT_EQ(Num(d["total_rec_prev"]), 60);
    EXPECT_EQ(Num(d["total_dep_prev"]), 10);
    // 500 - (100 + 25) = 375, and the margin below is that result as a percentage of revenue: 375
    // / 500 = 75.
    EXPECT_EQ(Num(d["resultado_real"]), 375);
    EXPECT_EQ(Num(d["resultado_prev"]), 50);
    EXPECT_EQ(Num(d["margem_real"]), 75);
    EXPECT_EQ(d["por_conta"].size(), 2u);

    r = Request("dre.listar", {{"dtaini", "2026-01-04"}, {"dtafim", "2026-01-05"}});  // expenses only
    d = r["data"];
    EXPECT_EQ(d["receitas_real"], ordered_json::array());
    EXPECT_EQ(Num(d["resultado_real"]), -125);
    // With no revenue to divide by, the margin is reported as 0 although the result is negative.
    EXPECT_EQ(Num(d["margem_real"]), 0);
}

TEST_F(TFluxoDre, PeriodDefaultsAndRefusals) {
    // The expected dates are worked out by the database, from the same CURRENT_DATE on which the
    // inserted rows elsewhere rely, instead of from the test machine's clock.
    const std::string mes = Scalar("SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD')");
    const std::string fimMes =
        Scalar("SELECT to_char(date_trunc('month', CURRENT_DATE) + INTERVAL '1 month - 1 day', 'YYYY-MM-DD')");
    // The two defaults start on the first of the month but end differently: cash flow looks 60
    // days past today, the income statement stops at the month's last day.
    const std::string em60 = Scalar("SELECT to_char(CURRENT_DATE + 60, 'YYYY-MM-DD')");
    EXPECT_ANSWER(Request("fluxocaixa.listar"), "success", fmt::format("Fluxo de {} a {}", mes, em60));
    EXPECT_ANSWER(Request("dre.listar"), "success", fmt::format("DRE de {} a {}", mes, fimMes));
    // A date sent as a number or as an empty string counts as absent and gets the default. Text
    // that is not a date in the expected form is refused instead, as the cases below show.
    EXPECT_ANSWER(
        Request("dre.listar", {{"dtaini", 20260101}, {"dtafim", ""}}),
        "success",
        fmt::format("DRE de {} a {}", mes, fimMes)
    );
    const ordered_json irma = Request("fluxocaixa.listar", Janeiro({{"codemp", 2}}));
    EXPECT_EQ(irma["data"]["contas"].size(), 1u) << irma.dump();

    const std::string semAcesso = "Usuário não possui acesso à empresa selecionada";
    // An unknown action answers invalid_command rather than error, and the message repeats the
    // command exactly as it was sent.
    const TFinCase cases[] = {
        {"another group's company",
         "fluxocaixa.listar",
         Janeiro({{"codemp", 3}}),
         "error",
         "Erro ao carregar fluxo de caixa: " + semAcesso},
        {"another group's company", "dre.listar", Janeiro({{"codemp", 3}}), "error", "Erro ao gerar DRE: " + semAcesso},
        {"not a date",
         "fluxocaixa.listar",
         {{"dtaini", "31/01/2026"}},
         "error",
         "Erro ao carregar fluxo de caixa: Data inválida em \"dtaini\""},
        {"other action", "fluxocaixa.exportar", {}, "invalid_command", "Comando não reconhecido: fluxocaixa.exportar"},
        {"other action", "DRE.Anual", {}, "invalid_command", "Comando não reconhecido: DRE.Anual"},
    };
    // Has to exist before the cases run, so that the entries their requests log come after it.
    const TLogMark mark;
    ExpectCases(cases);
    EXPECT_TRUE(mark.Contains("Comando inválido em fluxocaixa: fluxocaixa.exportar"));
    // The module is logged in lower case although the command came as "DRE.Anual", so the part
    // before the dot is matched without regard to case.
    EXPECT_TRUE(mark.Contains("Comando inválido em dre: DRE.Anual"));
}
}  // namespace
