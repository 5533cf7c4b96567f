/*
 * Checks the financeiro.dashboard answer block by block: figures, summaries, alerts, the daily
 * cash projection, delinquency and the upcoming due dates. Tests plant open titles at day offsets
 * from the database's current date, request the panel once per scenario and compare the blocks
 * with amounts worked out by hand. The amounts are chosen so that a title counted in the wrong
 * window, company or state changes a sum. The last test renames tables to show that a failing
 * block is logged and emptied while the answer still succeeds.
 */
#include <regex>
#include <string>
#include <vector>

#include "finance/FinanceDb.hpp"
#include "support/LogMark.hpp"

namespace {
// The finance home panel of company 1; titles are inserted by each test, due `dias` days from today.
class TDashboardFinanceiro : public TFinanceDb {
protected:
    // Type C is tied to party 5 of kind C, anything else to party 6 of kind F. Amount and open
    // balance start equal, and a negative offset makes the title overdue.
    void Titulo(std::string_view tiplnc, int dias, double vlrsld, int idemp = 1, std::string_view status = "A") {
        Sql(fmt::format(
            "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc, vlr, vlrsld, tipfav, idfav) "
            "VALUES ({}, '{}', '{}', CURRENT_DATE + {}, {}, {}, '{}', {})",
            idemp,
            tiplnc,
            status,
            dias,
            vlrsld,
            vlrsld,
            tiplnc == "C" ? "C" : "F",
            tiplnc == "C" ? 5 : 6
        ));
    }
    // Returns a copy of the data, so the references the tests take into it stay valid as long as
    // their local variable does.
    ordered_json Painel() {
        const ordered_json r = Request("financeiro.dashboard");
        EXPECT_ANSWER(r, "success", "Dashboard financeiro carregado");
        return r["data"];
    }
    // Keeps the order of the alerts, so comparing the result also checks their sequence and that
    // no other alert was raised.
    static std::vector<std::string> Tipos(const ordered_json& alertas) {
        std::vector<std::string> out;
        for (const ordered_json& a : alertas) out.push_back(a["tipo"]);
        return out;
    }
    // Accepts whole and fractional JSON numbers alike; a null or a text throws and fails the test.
    static double Num(const ordered_json& v) { return v.get<double>(); }
};

TEST_F(TDashboardFinanceiro, CompanyWithoutTitlesGetsZerosAndNoAlerts) {
    Titulo("C", -3, 900, 2);  // a sister company's titles stay out
    Titulo("D", 2, 700, 2);
    const ordered_json d = Painel();
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) keys.push_back(k);
    // ordered_json keeps insertion order, so this pins the sequence of the blocks as well as their
    // names.
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{
            "gerado_em", "kpis", "resumo", "inteligencia", "fluxo_caixa", "inadimplencia", "proximos_vencimentos"})
    );
    EXPECT_TRUE(std::regex_match(d["gerado_em"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
    for (const auto& [k, v] : d["kpis"].items()) {
        SCOPED_TRACE(k);
        EXPECT_EQ(Num(v), 0);
    }
    for (const char* janela : {"hoje", "proximos_7_dias", "proximos_30_dias"})
        EXPECT_EQ(d["resumo"][janela], (ordered_json{{"receber", 0}, {"pagar", 0}, {"saldo", 0}})) << janela;
    EXPECT_EQ(d["inteligencia"], ordered_json::array());
    // Fatal because index 29 is read below. The horizon is 30 days counting today, so the last
    // entry is today plus 29.
    ASSERT_EQ(d["fluxo_caixa"].size(), 30u);
    EXPECT_EQ(d["fluxo_caixa"][0]["data"], Scalar("SELECT to_char(CURRENT_DATE, 'YYYY-MM-DD 00:00:00')"));
    EXPECT_EQ(d["fluxo_caixa"][29]["data"], Scalar("SELECT to_char(CURRENT_DATE + 29, 'YYYY-MM-DD 00:00:00')"));
    for (const ordered_json& dia : d["fluxo_caixa"])
        EXPECT_EQ(Num(dia["entradas"]) + Num(dia["saidas"]) + Num(dia["saldo_acumulado"]), 0) << dia.dump();
    EXPECT_EQ(Num(d["inadimplencia"]["taxa_pct"]), 0);
    EXPECT_EQ(d["inadimplencia"]["clientes_em_atraso"], 0);
    EXPECT_EQ(d["inadimplencia"]["maiores_devedores"], ordered_json::array());
    // Windows without titles are still listed with zeros. Objects of ordered_json compare in key
    // order, so the order of the fields matters here too.
    const ordered_json janelas = ordered_json::parse(R"([
        {"janela": "hoje", "label": "Hoje", "quantidade": 0, "valor": 0},
        {"janela": "amanha", "label": "Amanha", "quantidade": 0, "valor": 0},
        {"janela": "proximos_7d", "label": "Proximos 7 dias", "quantidade": 0, "valor": 0}])");
    EXPECT_EQ(d["proximos_vencimentos"], janelas);
}

TEST_F(TDashboardFinanceiro, OverdueReceivableRaisesTwoAlertsAndFullDelinquency) {
    Titulo("C", -1, 100);
    // Were this row counted, the alerts would show 2 titles worth 140 and the longest delay would
    // be 9 days instead of 1.
    Titulo("C", -9, 40, 1, "F");  // settled: not open
    const ordered_json d = Painel();
    const ordered_json esperados = ordered_json::parse(R"([
        {"tipo": "titulos_vencidos", "severidade": "vermelho", "titulo": "Titulos vencidos", "quantidade": 1,
         "valor": 100, "destino": "contas_receber"},
        {"tipo": "clientes_inadimplentes", "severidade": "laranja", "titulo": "Clientes inadimplentes",
         "quantidade": 1, "valor": 100, "destino": "inadimplencia"}])");
    EXPECT_EQ(d["inteligencia"], esperados);
    EXPECT_EQ(Num(d["kpis"]["vencido"]), 100);
    EXPECT_EQ(Num(d["kpis"]["saldo_atual"]), 100);
    // The only open receivable is the overdue one, so the whole amount is late.
    EXPECT_EQ(Num(d["inadimplencia"]["taxa_pct"]), 100);
    EXPECT_EQ(d["inadimplencia"]["clientes_em_atraso"], 1);
    const ordered_json devedores = ordered_json::parse(
        R"([{"idfav": 5, "qtd_titulos": 1, "valor_total": 100, "max_dias_atraso": 1, "nome": "Cliente Cinco"}])"
    );
    EXPECT_EQ(d["inadimplencia"]["maiores_devedores"], devedores);
    EXPECT_EQ(Num(d["fluxo_caixa"][0]["saldo_acumulado"]), 100);  // the projection starts from saldo_atual
}

TEST_F(TDashboardFinanceiro, TheFirstCashDayThatRoundsBelowZeroRaisesTheAlert) {
    // Valor is compared only when Alerta is true.
    struct TCaso {
        std::string_view Name;
        double Pagar;        // due in 10 days, beside a receivable of 130.00 due in 90 days
        double PagarDepois;  // due in 20 days, with a receivable of as much more in 90 days
        bool Alerta;
        double Valor;
    };
    // The projection starts from the open balance, which already nets the payable, and subtracts
    // it again on its due day: 130 - 80 = 50, then 50 - 80 = -30. With 65.20 it is 64.80 - 65.20 =
    // -0.40, which rounds to zero. With 65.75 the day ends at -1.50; rounding only decides whether
    // to alert, and the value reported stays unrounded.
    const TCaso casos[] = {
        {"thirty below", 80.00, 0, true, -30.00},
        {"forty cents below rounds to zero", 65.20, 0, false, 0},
        {"half a unit rounds to the even zero", 65.25, 0, false, 0},
        {"one and a half rounds to two", 65.75, 0, true, -1.50},
        // Every day of the horizon counts: one that rounds to zero does not hide a later one far below.
        {"a later day far below after one that rounds to zero", 65.20, 4530, true, -4530.40},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        // Each case starts from an empty table; leftovers would add to the next balance.
        Sql("DELETE FROM financeiro.tb001");
        Titulo("C", 90, 130 + c.PagarDepois);
        Titulo("D", 10, c.Pagar);
        if (c.PagarDepois > 0) Titulo("D", 20, c.PagarDepois);
        Titulo("D", 3, 5000, 2);  // another company's payable moves nothing
        const ordered_json d = Painel();
        // The later payable and the equal extra on the receivable cancel out, so PagarDepois does
        // not show in this figure.
        EXPECT_DOUBLE_EQ(Num(d["kpis"]["saldo_atual"]), 130 - c.Pagar);
        if (!c.Alerta) {
            EXPECT_EQ(d["inteligencia"], ordered_json::array());
            continue;
        }
        // The payable is due in 10 days, outside the 7-day payables alert, so the cash alert
        // stands alone.
        ASSERT_EQ(Tipos(d["inteligencia"]), std::vector<std::string>{"caixa_negativo"});
        const ordered_json& a = d["inteligencia"][0];
        EXPECT_EQ(a["severidade"], "laranja");
        EXPECT_EQ(a["titulo"], "Caixa previsto negativo");
        EXPECT_EQ(a["destino"], "fluxo_caixa");
        EXPECT_EQ(a["quantidade"], 0);
        EXPECT_DOUBLE_EQ(Num(a["valor"]), c.Valor);
    }
}

TEST_F(TDashboardFinanceiro, WindowsIncludeBothEnds) {
    Titulo("D", 7, 10);
    // One day past the 7-day window: if the upper bound slipped, the payable figures below would
    // read 30 instead of 10.
    Titulo("D", 8, 20);
    Titulo("C", 0, 3);
    Titulo("C", 1, 5);
    Titulo("C", 90, 1000);  // keeps the projected cash above zero
    const ordered_json d = Painel();
    EXPECT_EQ(Tipos(d["inteligencia"]), (std::vector<std::string>{"vencendo_hoje", "contas_pagar_7d"}));
    const ordered_json& pagar7 = d["inteligencia"][1];
    EXPECT_EQ(pagar7["quantidade"], 1);
    EXPECT_EQ(Num(pagar7["valor"]), 10);
    EXPECT_EQ(pagar7["titulo"], "Contas a pagar nos proximos 7 dias");
    EXPECT_EQ(pagar7["severidade"], "amarelo");
    EXPECT_EQ(Num(d["resumo"]["proximos_7_dias"]["pagar"]), 10);
    EXPECT_EQ(Num(d["resumo"]["proximos_7_dias"]["receber"]), 8);
    EXPECT_EQ(Num(d["resumo"]["proximos_7_dias"]["saldo"]), -2);
    EXPECT_EQ(Num(d["resumo"]["hoje"]["receber"]), 3);
    EXPECT_EQ(Num(d["kpis"]["pagamentos_30d"]), 30);
    // The receivable due in 90 days is in saldo_atual but not in the 30-day movements. In numbers:
    // 1008 - 30 = 978 now, and 978 + 8 - 30 = 956 expected.
    EXPECT_EQ(Num(d["kpis"]["saldo_previsto"]), Num(d["kpis"]["saldo_atual"]) + 8 - 30);
    const ordered_json& janelas = d["proximos_vencimentos"];
    EXPECT_EQ(janelas[0]["quantidade"], 1);
    EXPECT_EQ(janelas[1]["quantidade"], 1);
    EXPECT_EQ(Num(janelas[1]["valor"]), 5);
    // These windows count receivables only: 3 due today plus 5 due tomorrow make 8, and the
    // payable of 10 on day 7 is left out.
    EXPECT_EQ(janelas[2]["quantidade"], 2);
    EXPECT_EQ(Num(janelas[2]["valor"]), 8);
    // Index 0 is today, so index 7 is the day the payable of 10 falls due. The balance by then is
    // 978 + 3 + 5 - 10 = 976; the payable of 20 comes a day later.
    const ordered_json& dia7 = d["fluxo_caixa"][7];
    EXPECT_EQ(Num(dia7["saidas"]), 10);
    EXPECT_DOUBLE_EQ(Num(dia7["saldo_acumulado"]), Num(d["kpis"]["saldo_atual"]) + 3 + 5 - 10);
}

TEST_F(TDashboardFinanceiro, FailingBlocksLeaveTheRestOfTheAnswer) {
    Titulo("C", -1, 100);
    {
        // Taken before the table is renamed, so that the warning is logged after the mark.
        const TLogMark mark;
        Sql("ALTER TABLE geral.clientes RENAME TO clientes_fora");  // the debtors' names cannot be read
        const ordered_json d = Painel();
        EXPECT_EQ(d["inadimplencia"]["maiores_devedores"], ordered_json::array());
        // The rate is still computed: only the list that needs the names is lost, not the rest of
        // its block.
        EXPECT_EQ(Num(d["inadimplencia"]["taxa_pct"]), 100);
        EXPECT_EQ(Num(d["kpis"]["a_receber"]), 100);
        EXPECT_EQ(d["inteligencia"].size(), 2u);
        EXPECT_EQ(d["fluxo_caixa"].size(), 30u);
        EXPECT_EQ(d["proximos_vencimentos"].size(), 3u);
        EXPECT_TRUE(mark.Contains("financeiro.dashboard | inadimplencia: ")) << mark.Text();
    }
    // A fresh mark, so warnings from the first half cannot satisfy the checks below.
    const TLogMark mark;
    Sql("ALTER TABLE financeiro.tb001 RENAME TO tb001_fora");  // every figure and block fails on its own
    const ordered_json d = Painel();
    // A failed figure falls back to 0, while a failed list becomes empty. The cash projection
    // therefore has no days at all, unlike the 30 zero days of a company without titles.
    EXPECT_EQ(Num(d["kpis"]["a_receber"]), 0);
    EXPECT_EQ(d["inteligencia"], ordered_json::array());
    EXPECT_EQ(d["fluxo_caixa"], ordered_json::array());
    EXPECT_EQ(d["proximos_vencimentos"], ordered_json::array());
    for (const char* warning :
         {"financeiro.dashboard | soma: ",
          "financeiro.dashboard | qtd: ",
          "financeiro.dashboard | fluxo_caixa: ",
          "financeiro.dashboard | proximos_vencimentos: "})
        EXPECT_TRUE(mark.Contains(warning)) << warning;
}
}  // namespace
