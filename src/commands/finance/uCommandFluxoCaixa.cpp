/*
 * Builds a company's cash flow for a period in one read-only request. Execute hands the command to
 * ProcessListar, which adds the accounts' balances into one opening figure, totals the open titles
 * and then has the database lay out the days. The opening figure must be ready before that last
 * query, because the running balance starts from it. Titles with status A or P feed the forecast,
 * and ledger rows with status F the realised part.
 */
#include "commands/finance/uCommandFluxoCaixa.hpp"

#include <fmt/format.h>

#include "commands/finance/uFinanceiroComum.hpp"
#include "core/ulogger.hpp"

namespace {
// No due date is tested, so overdue titles and those due after the period count too, unlike in the
// daily query. ABS leaves the side to tiplnc alone, whatever the sign of vlrsld, and COALESCE
// turns a side without titles into 0.
constexpr TSql kSqlEmAberto{"fluxocaixa.listar.em_aberto", R"sql(
SELECT COALESCE(SUM(ABS(t.vlrsld)) FILTER (WHERE t.tiplnc = 'C'), 0) AS a_receber,
       COALESCE(SUM(ABS(t.vlrsld)) FILTER (WHERE t.tiplnc = 'D'), 0) AS a_pagar
  FROM financeiro.tb001 t
 WHERE t.idemp = :idemp AND t.status IN ('A', 'P')
)sql"};

// Forecast by due date and realised by posting date, one row per date that has either; the running balance
// starts from the accounts' balance over all dates. Only the realised part is limited to one account.
constexpr TSql kSqlFluxo{"fluxocaixa.listar", R"sql(
WITH prev AS (
    SELECT t.dtavnc AS dtaref,
           SUM(CASE WHEN t.tiplnc = 'C' THEN ABS(t.vlrsld) ELSE 0 END) AS prev_c,
           SUM(CASE WHEN t.tiplnc = 'D' THEN ABS(t.vlrsld) ELSE 0 END) AS prev_d
      FROM financeiro.tb001 t
     WHERE t.idemp = :idemp AND t.status IN ('A', 'P')
       AND t.dtavnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)
     GROUP BY t.dtavnc
), real AS (
    SELECT l.dtalnc AS dtaref,
           SUM(CASE WHEN l.tiplnc = 'C' THEN ABS(l.vlr) ELSE 0 END) AS real_c,
           SUM(CASE WHEN l.tiplnc = 'C' THEN 0 ELSE ABS(l.vlr) END) AS real_d
      FROM financeiro.tb004 l
     WHERE l.idemp = :idemp AND l.status = 'F'
       AND l.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)
       AND (CAST(:idcnt AS integer) < 1 OR l.idcnt = :idcnt)
     GROUP BY l.dtalnc
), dia AS (
    SELECT COALESCE(p.dtaref, r.dtaref) AS dtaref, COALESCE(p.prev_c, 0) AS prev_c, COALESCE(p.prev_d, 0) AS prev_d,
           COALESCE(r.real_c, 0) AS real_c, COALESCE(r.real_d, 0) AS real_d
      FROM prev p
      FULL JOIN real r ON r.dtaref = p.dtaref
)
SELECT d.dtaref, d.prev_c, d.prev_d, d.real_c, d.real_d, d.prev_c + d.real_c - d.real_d - d.prev_d AS saldo_dia,
       CAST(:saldo_total AS numeric)
       + SUM(d.prev_c + d.real_c - d.real_d - d.prev_d) OVER (ORDER BY d.dtaref) AS saldo_acumulado
  FROM dia d
 ORDER BY d.dtaref
)sql"};
}  // namespace

TServerResponse TCommandFluxoCaixa::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const TPeriodo periodo = LerPeriodo(*this, params, false);
    ordered_json contas = SaldosDasContas(*this, codemp);
    double saldoTotal = 0;
    for (const ordered_json& c : contas) saldoTotal += ReadDecimal(c, "saldo");
    // Adding doubles can leave a binary tail (0.1 + 0.2 gives 0.30000000000000004), so the sum
    // goes through Centavos before it is used.
    saldoTotal = Centavos(saldoTotal);

    const std::optional<ordered_json> abertos = QueryOne(kSqlEmAberto, {{"idemp", codemp}});
    const double aReceber = abertos ? ReadDecimal(*abertos, "a_receber") : 0;
    const double aPagar = abertos ? ReadDecimal(*abertos, "a_pagar") : 0;
    // With saldo_total 1000.00 and a first day of 100 forecast in, 50 realised in, 30 realised out
    // and 20 forecast out, saldo_dia is 100 and saldo_acumulado 1100. Choosing an idcnt narrows
    // the realised rows but not this opening balance.
    ordered_json fluxo = ExecuteQuery(
        kSqlFluxo,
        {{"idemp", codemp},
         {"dtaini", periodo.Ini},
         {"dtafim", periodo.Fim},
         {"idcnt", ReadInt(params, "idcnt", 0)},
         {"saldo_total", fmt::format("{:.2f}", saldoTotal)}}
    );
    Logger().Infof(
        "fluxocaixa.listar | codemp={} | saldo={:.2f} | a_receber={:.2f} | a_pagar={:.2f}",
        codemp,
        saldoTotal,
        aReceber,
        aPagar
    );
    // saldo_previsto takes in open titles of any due date: 1000 + 300 - 450 gives 850. It can
    // therefore differ from the last saldo_acumulado, which stops at the period's end.
    return Ok(
        fmt::format("Fluxo de {} a {}", periodo.Ini, periodo.Fim),
        {{"contas", std::move(contas)},
         {"fluxo", std::move(fluxo)},
         {"a_receber", aReceber},
         {"a_pagar", aPagar},
         {"saldo_total", saldoTotal},
         {"saldo_previsto", Centavos(saldoTotal + aReceber - aPagar)},
         {"dtaini", periodo.Ini},
         {"dtafim", periodo.Fim}}
    );
}

TServerResponse TCommandFluxoCaixa::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandFluxoCaixa.Execute: {}", command);
    using C = TCommandFluxoCaixa;
    static constexpr TAction<C> kActions[] = {
        {"fluxocaixa.listar", &C::ProcessListar, "Erro ao carregar fluxo de caixa: ", "fluxocaixa.listar"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em fluxocaixa: "});
}
