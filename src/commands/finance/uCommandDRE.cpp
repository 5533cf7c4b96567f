/*
 * Builds a company's income statement for a period by setting ledger rows of status F beside
 * titles of status A or P. Execute sends dre.listar to ProcessListar, which reads the company and
 * the period first because both queries bind them. Separar then splits each result into income and
 * expense with their totals, and the result and margin are worked out from those totals. The
 * accounts' balances are added at the end.
 */
#include "commands/finance/uCommandDRE.hpp"

#include <fmt/format.h>

#include "commands/finance/uFinanceiroComum.hpp"
#include "core/ulogger.hpp"

namespace {
// The chart accounts are the ledger row's own, named only when they are accounts of the row's company.
constexpr TSql kSqlRealizado{"dre.listar.realizado", R"sql(
SELECT l.tiplnc, l.idhistp, COALESCE(h.nome, 'Sem categoria') AS nomehistp,
       COALESCE(pc.classf, '') AS classf_c, COALESCE(pd.classf, '') AS classf_d,
       COALESCE(pc.nome, '') AS nomeplc_c, COALESCE(pd.nome, '') AS nomeplc_d, SUM(ABS(l.vlr)) AS total
  FROM financeiro.tb004 l
  LEFT JOIN contabilidade.histpad h ON h.cod = l.idhistp
  LEFT JOIN contabilidade.tb001 pc ON pc.id = l.idplc_c AND pc.idemp = l.idemp
  LEFT JOIN contabilidade.tb001 pd ON pd.id = l.idplc_d AND pd.idemp = l.idemp
 WHERE l.idemp = :idemp AND l.status = 'F'
   AND l.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)
 GROUP BY l.tiplnc, l.idhistp, h.nome, pc.classf, pd.classf, pc.nome, pd.nome
 ORDER BY l.tiplnc, nomehistp, l.idhistp, classf_c, classf_d
)sql"};

// Sums t.vlrsld by due date, whereas the realised query sums l.vlr by ledger date. The two lists
// are joined nowhere, so a category may stand in one and be absent from the other.
constexpr TSql kSqlPrevisto{"dre.listar.previsto", R"sql(
SELECT t.tiplnc, t.idhistp, COALESCE(h.nome, 'Sem categoria') AS nomehistp, SUM(ABS(t.vlrsld)) AS total
  FROM financeiro.tb001 t
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
 WHERE t.idemp = :idemp AND t.status IN ('A', 'P')
   AND t.dtavnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date)
 GROUP BY t.tiplnc, t.idhistp, h.nome
 ORDER BY t.tiplnc, nomehistp, t.idhistp
)sql"};

// Rows of kind "C" and all others, apart, with the sum of each side's totals.
struct TLados {
    ordered_json Receitas = ordered_json::array();
    ordered_json Despesas = ordered_json::array();
    double TotalReceitas = 0;
    double TotalDespesas = 0;
};

// Takes the rows by value so that they can be moved into the two lists rather than copied. The
// queries' order is kept within each side.
TLados Separar(ordered_json rows) {
    TLados l;
    for (ordered_json& r : rows) {
        // Read before the move below, which leaves r without its members.
        const double total = TCommandBase::ReadDecimal(r, "total");
        if (TCommandBase::ReadText(r, "tiplnc") == "C") {
            l.TotalReceitas += total;
            l.Receitas.push_back(std::move(r));
        } else {
            l.TotalDespesas += total;
            l.Despesas.push_back(std::move(r));
        }
    }
    // Rounded once after the loop, so that the noise of adding doubles does not reach the result
    // and the margin.
    l.TotalReceitas = Centavos(l.TotalReceitas);
    l.TotalDespesas = Centavos(l.TotalDespesas);
    return l;
}
}  // namespace

TServerResponse TCommandDRE::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const TPeriodo periodo = LerPeriodo(*this, params, true);
    const TSqlParams args{{"idemp", codemp}, {"dtaini", periodo.Ini}, {"dtafim", periodo.Fim}};
    TLados real = Separar(ExecuteQuery(kSqlRealizado, args));
    TLados prev = Separar(ExecuteQuery(kSqlPrevisto, args));
    const double resultadoReal = Centavos(real.TotalReceitas - real.TotalDespesas);
    // The guard avoids a division by zero: without income the margin is 0 even when there are
    // expenses. Income of 1000.00 and expenses of 1200.00 give a result of -200.00 and a margin of
    // -20.
    const double margem = real.TotalReceitas > 0 ? resultadoReal / real.TotalReceitas * 100 : 0.0;
    // Takes no period, so these balances do not follow dtaini and dtafim.
    ordered_json contas = SaldosDasContas(*this, codemp);
    Logger().Infof(
        "dre.listar | receitas={:.2f} | despesas={:.2f} | resultado={:.2f} | margem={:.1f}%",
        real.TotalReceitas,
        real.TotalDespesas,
        resultadoReal,
        margem
    );
    return Ok(
        fmt::format("DRE de {} a {}", periodo.Ini, periodo.Fim),
        {{"receitas_real", std::move(real.Receitas)},
         {"despesas_real", std::move(real.Despesas)},
         {"receitas_prev", std::move(prev.Receitas)},
         {"despesas_prev", std::move(prev.Despesas)},
         {"por_conta", std::move(contas)},
         {"total_rec_real", real.TotalReceitas},
         {"total_rec_prev", prev.TotalReceitas},
         {"total_dep_real", real.TotalDespesas},
         {"total_dep_prev", prev.TotalDespesas},
         {"resultado_real", resultadoReal},
         {"resultado_prev", Centavos(prev.TotalReceitas - prev.TotalDespesas)},
         {"margem_real", margem},
         {"dtaini", periodo.Ini},
         {"dtafim", periodo.Fim}}
    );
}

TServerResponse TCommandDRE::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandDRE.Execute: {}", command);
    using C = TCommandDRE;
    static constexpr TAction<C> kActions[] = {
        {"dre.listar", &C::ProcessListar, "Erro ao gerar DRE: ", "dre.listar"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em dre: "});
}
