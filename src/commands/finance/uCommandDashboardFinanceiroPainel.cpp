// The finance home panel ("financeiro.dashboard") of the reports' family.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/finance/ucommanddashboardfinanceiro.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Due dates from today + De to today + Ate, both included; an absent end leaves that side open.
struct TJanela {
    // An absent end is bound as SQL null by TPainel::Args, and kSqlFigura drops the condition for
    // it. A De above Ate would match no title.
    std::optional<int> De;
    std::optional<int> Ate;
};
constexpr TJanela kTodos{};
constexpr TJanela kVencidos{std::nullopt, -1};
constexpr TJanela kHoje{0, 0};
constexpr TJanela kAmanha{1, 1};
// Today counts as day 0, so this window spans eight calendar days and the one below spans
// thirty-one.
constexpr TJanela k7Dias{0, 7};
constexpr TJanela k30Dias{0, 30};

// One figure over the company's open titles (A or P) of one kind due within a window: their balance ("soma"),
// their number ("qtd") or the number of their distinct favoured parties ("favorecidos").
constexpr TSql kSqlFigura{"financeiro.dashboard.figura", R"sql(
SELECT CASE CAST(:medida AS text)
            WHEN 'soma' THEN COALESCE(SUM(t.vlrsld), 0)
            WHEN 'qtd' THEN COUNT(*)
            ELSE COUNT(DISTINCT t.idfav) END
  FROM financeiro.tb001 t
 WHERE t.idemp = :idemp AND t.tiplnc = :tiplnc AND t.status IN ('A', 'P')
   AND (CAST(:de AS integer) IS NULL OR t.dtavnc >= CURRENT_DATE + CAST(:de AS integer))
   AND (CAST(:ate AS integer) IS NULL OR t.dtavnc <= CURRENT_DATE + CAST(:ate AS integer))
)sql"};

// The first due date up to today + 60 whose running balance, from the current balance, is negative once taken to
// the nearest whole number (halves to even: below -0.50). Every day of the horizon counts: a first day at -0.40
// does not hide a later one at -4,530.40.
constexpr TSql kSqlCaixaNegativo{"financeiro.dashboard.caixa_negativo", R"sql(
SELECT s.saldo
  FROM (SELECT t.dtavnc,
               CAST(:saldo AS numeric)
               + SUM(SUM(CASE WHEN t.tiplnc = 'C' THEN t.vlrsld ELSE 0 END)
                     - SUM(CASE WHEN t.tiplnc = 'D' THEN t.vlrsld ELSE 0 END)) OVER (ORDER BY t.dtavnc) AS saldo
          FROM financeiro.tb001 t
         WHERE t.idemp = :idemp AND t.status IN ('A', 'P') AND t.tiplnc IN ('C', 'D')
           AND t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 60
         GROUP BY t.dtavnc) s
 WHERE s.saldo < -0.5
 ORDER BY s.dtavnc
 LIMIT 1
)sql"};

// The running balance for today and the 29 days after it, one row a day. The company and status
// conditions stand in the ON clause because in WHERE they would drop the days without titles. From
// a balance of 100, a first day with 50 in and 20 out gives 130, and an empty second day repeats
// 130.
constexpr TSql kSqlProjecao{"financeiro.dashboard.fluxo_caixa", R"sql(
SELECT CAST(d.dia AS date) AS data,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS entradas,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS saidas,
       CAST(:saldo AS numeric)
       + SUM(COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0)
             - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)) OVER (ORDER BY d.dia) AS saldo_acumulado
  FROM generate_series(CAST(CURRENT_DATE AS timestamp), CAST(CURRENT_DATE + 29 AS timestamp), INTERVAL '1 day')
       AS d (dia)
  LEFT JOIN financeiro.tb001 t
         ON t.dtavnc = CAST(d.dia AS date) AND t.idemp = :idemp AND t.status IN ('A', 'P')
 GROUP BY d.dia
 ORDER BY d.dia
)sql"};

// The five favoured parties owing the most in overdue titles. MIN(t.dtavnc) is the oldest due
// date, so max_dias_atraso counts from it: titles 3 and 12 days late give 12. MIN(c.nome) lets the
// name stand outside the GROUP BY, and a null idfav falls to the ELSE branch. The second sort key
// settles equal totals.
constexpr TSql kSqlMaioresDevedores{"financeiro.dashboard.maiores_devedores", R"sql(
SELECT t.idfav, COUNT(*) AS qtd_titulos, SUM(t.vlrsld) AS valor_total,
       CURRENT_DATE - MIN(t.dtavnc) AS max_dias_atraso,
       CASE WHEN t.idfav > 0 THEN COALESCE(MIN(c.nome), 'NÃO IDENTIFICADO') ELSE 'NÃO IDENTIFICADO' END AS nome
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes c ON c.cod = t.idfav
 WHERE t.idemp = :idemp AND t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE
 GROUP BY t.idfav
 ORDER BY valor_total DESC, t.idfav
 LIMIT 5
)sql"};

// The windows overlap: a title due today counts under hoje and again under proximos_7d, so the
// three rows must not be added up. COUNT(t.id) gives 0 for a window without titles, where COUNT(*)
// would count the row the LEFT JOIN keeps and give 1.
constexpr TSql kSqlProximosVencimentos{"financeiro.dashboard.proximos_vencimentos", R"sql(
SELECT j.janela, j.label, COUNT(t.id) AS quantidade, COALESCE(SUM(t.vlrsld), 0) AS valor
  FROM (VALUES (1, 'hoje', 'Hoje', 0, 0), (2, 'amanha', 'Amanha', 1, 1), (3, 'proximos_7d', 'Proximos 7 dias', 0, 7))
       AS j (ordem, janela, label, de, ate)
  LEFT JOIN financeiro.tb001 t
         ON t.idemp = :idemp AND t.tiplnc = 'C' AND t.status IN ('A', 'P')
        AND t.dtavnc BETWEEN CURRENT_DATE + j.de AND CURRENT_DATE + j.ate
 GROUP BY j.ordem, j.janela, j.label
 ORDER BY j.ordem
)sql"};

ordered_json Par(double receber, double pagar) {
    return {{"receber", receber}, {"pagar", pagar}, {"saldo", Centavos(receber - pagar)}};
}

// The panel's reads over the session company's titles.
class TPainel {
public:
    TPainel(TCommandBase& cmd, int idemp) : FCmd(cmd), FIdemp(idemp) {}

    // A failing statement gives 0 with its warning and never fails the panel.
    double Soma(std::string_view tiplnc, TJanela j) {
        return FCmd.GuardedScalar(kSqlFigura, Args("soma", tiplnc, j), "financeiro.dashboard | soma: ");
    }
    // medida "qtd" or "favorecidos".
    int64_t Qtd(std::string_view medida, std::string_view tiplnc, TJanela j) {
        // The count comes through the same guarded scalar as the sums, hence the rounding to a
        // whole number; a failed read counts as 0.
        return std::llround(FCmd.GuardedScalar(kSqlFigura, Args(medida, tiplnc, j), "financeiro.dashboard | qtd: "));
    }

    // The first projected balance that is negative once rounded to a whole number (halves to even).
    std::optional<double> CaixaNegativo(double saldoAtual) {
        try {
            const ordered_json v = FCmd.ExecuteScalar(
                kSqlCaixaNegativo, {{"saldo", fmt::format("{:.2f}", saldoAtual)}, {"idemp", FIdemp}}
            );
            if (!v.is_number()) return std::nullopt;
            const double saldo = v.get<double>();
            // Under the default rounding mode -0.50 goes to 0 and gives no alert, while -0.51 goes
            // to -1 and does. The statement's own limit of -0.5 draws the same line, so change
            // both together.
            if (std::nearbyint(saldo) == 0) return std::nullopt;
            return saldo;
        } catch (const std::exception& e) {
            // A failure here costs the alert alone; the rest of the panel goes on.
            Logger().Warning(fmt::format("financeiro.dashboard | caixa_negativo: {}", e.what()));
            return std::nullopt;
        }
    }

    // Each block answers its own failure with a warning and what it had.
    template <typename F>
    void Bloco(std::string_view nome, F&& body) {
        // The body should assign its target only from a finished query, as the callers do, so that
        // a throw leaves the empty array set beforehand.
        try {
            body();
        } catch (const std::exception& e) {
            Logger().Warning(fmt::format("financeiro.dashboard | {}: {}", nome, e.what()));
        }
    }

    // Unlike Soma, this lets a failure through, so ProcessDashboard runs it inside Bloco. The
    // balance travels as text with two decimals, which the statement casts to numeric, and so no
    // binary fraction enters the running sum.
    ordered_json Projecao(double saldoAtual) {
        return FCmd.ExecuteQuery(kSqlProjecao, {{"saldo", fmt::format("{:.2f}", saldoAtual)}, {"idemp", FIdemp}});
    }
    ordered_json Query(const TSql& sql) { return FCmd.ExecuteQuery(sql, {{"idemp", FIdemp}}); }

private:
    TSqlParams Args(std::string_view medida, std::string_view tiplnc, TJanela j) const {
        return {
            {"medida", std::string(medida)},
            {"idemp", FIdemp},
            {"tiplnc", std::string(tiplnc)},
            {"de", j.De ? TSqlValue(*j.De) : TSqlValue(nullptr)},
            {"ate", j.Ate ? TSqlValue(*j.Ate) : TSqlValue(nullptr)},
        };
    }

    TCommandBase& FCmd;
    int FIdemp;
};

void Alerta(
    ordered_json& alertas,
    std::string_view tipo,
    std::string_view severidade,
    std::string_view titulo,
    std::string_view destino,
    int64_t quantidade,
    double valor
) {
    // A count that failed and came back as 0 does not hide a value, and caixa_negativo, which
    // passes a quantity of 0, shows through its value.
    if (quantidade <= 0 && valor == 0) return;
    alertas.push_back(
        {{"tipo", tipo},
         {"severidade", severidade},
         {"titulo", titulo},
         {"quantidade", quantidade},
         {"valor", valor},
         {"destino", destino}}
    );
}

// Local time as "yyyy-mm-ddThh:mm:ss".
std::string GeradoEm() {
    // Index 10 is the character between the ten of the date and the time; the size check covers a
    // shorter text.
    std::string s = FormatDateTime(SystemNow());
    if (s.size() > 10) s[10] = 'T';
    return s;
}

// The figures several parts of the answer share.
struct TFiguras {
    double AReceber = 0, APagar = 0, Vencido = 0, Receber30 = 0, Pagar30 = 0, SaldoAtual = 0;
    double ReceberHoje = 0, Pagar7 = 0;
    int64_t ClientesEmAtraso = 0;
};

// Reads once the figures that several blocks show, so that kpis, resumo, inteligencia and
// inadimplencia agree on them and no statement runs twice for them.
TFiguras Figuras(TPainel& p) {
    TFiguras f;
    f.AReceber = p.Soma("C", kTodos);
    f.APagar = p.Soma("D", kTodos);
    f.Vencido = p.Soma("C", kVencidos);
    f.Receber30 = p.Soma("C", k30Dias);
    f.Pagar30 = p.Soma("D", k30Dias);
    // Open receivables less open payables, overdue ones included: 5000.00 and 3200.00 give
    // 1800.00.
    f.SaldoAtual = Centavos(f.AReceber - f.APagar);
    f.ReceberHoje = p.Soma("C", kHoje);
    f.Pagar7 = p.Soma("D", k7Dias);
    f.ClientesEmAtraso = p.Qtd("favorecidos", "C", kVencidos);
    return f;
}

ordered_json Kpis(const TFiguras& f) {
    return {
        {"a_receber", f.AReceber},
        {"a_pagar", f.APagar},
        {"vencido", f.Vencido},
        {"recebimentos_30d", f.Receber30},
        {"pagamentos_30d", f.Pagar30},
        {"saldo_atual", f.SaldoAtual},
        {"saldo_previsto", Centavos(f.SaldoAtual + f.Receber30 - f.Pagar30)},
    };
}

// Reads just the two sums that TFiguras lacks, today's payables and the seven days' receivables.
ordered_json Resumo(TPainel& p, const TFiguras& f) {
    return {
        {"hoje", Par(f.ReceberHoje, p.Soma("D", kHoje))},
        {"proximos_7_dias", Par(p.Soma("C", k7Dias), f.Pagar7)},
        {"proximos_30_dias", Par(f.Receber30, f.Pagar30)},
    };
}

// The rules in their order; each alert only with a quantity above 0 or a value other than 0.
ordered_json Inteligencia(TPainel& p, const TFiguras& f) {
    ordered_json a = ordered_json::array();
    Alerta(
        a, "titulos_vencidos", "vermelho", "Titulos vencidos", "contas_receber", p.Qtd("qtd", "C", kVencidos), f.Vencido
    );
    Alerta(
        a,
        "vencendo_hoje",
        "vermelho",
        "Contas vencendo hoje",
        "contas_receber",
        p.Qtd("qtd", "C", kHoje),
        f.ReceberHoje
    );
    Alerta(
        a, "clientes_inadimplentes", "laranja", "Clientes inadimplentes", "inadimplencia", f.ClientesEmAtraso, f.Vencido
    );
    // There is no count to give, so the quantity is 0; the balance found is below -0.5, and that
    // gets the alert past Alerta's check.
    if (const std::optional<double> negativo = p.CaixaNegativo(f.SaldoAtual))
        Alerta(a, "caixa_negativo", "laranja", "Caixa previsto negativo", "fluxo_caixa", 0, *negativo);
    Alerta(
        a,
        "contas_pagar_7d",
        "amarelo",
        "Contas a pagar nos proximos 7 dias",
        "contas_pagar",
        p.Qtd("qtd", "D", k7Dias),
        f.Pagar7
    );
    return a;
}

ordered_json Inadimplencia(TPainel& p, const TFiguras& f) {
    // Overdue titles are part of the open ones, so the rate is a share: 500.00 overdue of 2000.00
    // open is 25. Without open receivables it is 0, which also avoids dividing by zero.
    ordered_json i = {
        {"taxa_pct", f.AReceber > 0 ? f.Vencido / f.AReceber * 100 : 0.0},
        {"clientes_em_atraso", f.ClientesEmAtraso},
        {"total_vencido", f.Vencido},
        {"maiores_devedores", ordered_json::array()},
    };
    p.Bloco("inadimplencia", [&] { i["maiores_devedores"] = p.Query(kSqlMaioresDevedores); });
    return i;
}
}  // namespace

// Takes the company from the session and ignores the request's parameters. Figuras must run before
// the other blocks because they read its result. Single figures fall back to 0 through
// GuardedScalar and lists stay empty through Bloco, so one failing statement leaves the remaining
// parts answered.
TServerResponse TCommandDashboardFinanceiro::ProcessDashboard(const ordered_json&) {
    TPainel p(*this, CurrentCompanyID());
    const std::string geradoEm = GeradoEm();
    const TFiguras f = Figuras(p);
    ordered_json kpis = Kpis(f);
    ordered_json resumo = Resumo(p, f);
    ordered_json inteligencia = Inteligencia(p, f);
    ordered_json fluxo = ordered_json::array();
    p.Bloco("fluxo_caixa", [&] { fluxo = p.Projecao(f.SaldoAtual); });
    ordered_json inadimplencia = Inadimplencia(p, f);
    ordered_json proximos = ordered_json::array();
    p.Bloco("proximos_vencimentos", [&] { proximos = p.Query(kSqlProximosVencimentos); });
    return Ok(
        "Dashboard financeiro carregado",
        {{"gerado_em", geradoEm},
         {"kpis", std::move(kpis)},
         {"resumo", std::move(resumo)},
         {"inteligencia", std::move(inteligencia)},
         {"fluxo_caixa", std::move(fluxo)},
         {"inadimplencia", std::move(inadimplencia)},
         {"proximos_vencimentos", std::move(proximos)}}
    );
}
