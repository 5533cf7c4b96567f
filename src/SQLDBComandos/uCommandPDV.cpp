/*
 * Runs the till actions of the point of sale: finding the open session, writing withdrawals and
 * entries, and working out a session's balance. Execute picks the handler by command name; both
 * writers check their input and then go through InsertMovement, so the reach rule sits in one
 * statement. The balance is never stored: it is computed on request from the session's opening
 * amount and its lines in vendas.extrcx.
 */
#include "uCommandPDV.hpp"

#include <fmt/format.h>

#include <string>

#include "ulogger.hpp"

namespace {
// A codcx below 1 switches the till filter off, so any till of the company matches. Among several
// open sessions the latest opening wins, ties going to the higher cod; NULLS LAST is needed
// because PostgreSQL puts nulls first in a descending sort.
constexpr TSql kSqlCaixaAberto{"pdv.caixaaberto", R"sql(
SELECT c.cod, s.cod AS codctrlcx, c.nome AS nomecx
  FROM vendas.ctrlcx s
  JOIN vendas.caixa c ON c.cod = s.codcx
 WHERE s.codemp = :codemp AND s.status = 'A' AND (CAST(:codcx AS int) < 1 OR s.codcx = :codcx)
 ORDER BY s.dtabrt DESC NULLS LAST, s.cod DESC
 LIMIT 1
)sql"};

// The line is written only to a session of a company the login may enter.
constexpr TSql kSqlMovimento{"pdv.movimento", R"sql(
INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd, hist)
SELECT :codemp, s.cod, :coduser, CURRENT_DATE, now(), :valor, 0, :valor, :stadebcrd, :hist
  FROM vendas.ctrlcx s
 WHERE s.cod = :codctrlcx AND s.codemp = ANY(CAST(:empresas AS int[]))
RETURNING cod
)sql"};

constexpr TSql kSqlSaldoSessao{"pdv.saldocaixa.sessao", R"sql(
SELECT CAST(COALESCE(vlrabrt, 0) AS float8) AS vlrabrt, COALESCE(to_char(dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt
  FROM vendas.ctrlcx
 WHERE cod = :cod
)sql"};

// A line with codvnd counts as a sale by its net vlrtotliq; a 'C' line counts as an entry only
// without codvnd, so a credited sale is not added twice. With no GROUP BY the query gives one row
// even for a session without lines, and COALESCE turns its null sums into 0.
constexpr TSql kSqlSaldoSomas{"pdv.saldocaixa.somas", R"sql(
SELECT CAST(COALESCE(SUM(CASE WHEN codvnd IS NOT NULL THEN COALESCE(vlrtotliq, 0) ELSE 0 END), 0) AS float8) AS vendas,
       CAST(COALESCE(SUM(CASE WHEN codvnd IS NULL AND stadebcrd = 'C' THEN COALESCE(vlrtot, 0) ELSE 0 END), 0)
            AS float8) AS entradas,
       CAST(COALESCE(SUM(CASE WHEN stadebcrd = 'D' THEN COALESCE(vlrtot, 0) ELSE 0 END), 0) AS float8) AS sangrias
  FROM vendas.extrcx
 WHERE codctrlcx = :cod
)sql"};

// Only the 20 newest lines are listed, while the sums cover the whole session, so the list need
// not add up to the balance. A sale without hist shows as 'Venda #12' for codvnd 12. The codvnd
// test comes first, so a sale is typed 'venda' whatever its stadebcrd.
constexpr TSql kSqlSaldoMovimentos{"pdv.saldocaixa.movimentos", R"sql(
SELECT cod, COALESCE(to_char(hrslnc, 'HH24:MI'), '') AS hora,
       CASE WHEN COALESCE(hist, '') <> '' THEN hist
            WHEN codvnd IS NOT NULL THEN 'Venda #' || codvnd
            ELSE '-' END AS hist,
       CASE WHEN codvnd IS NOT NULL THEN 'venda'
            WHEN stadebcrd = 'C' THEN 'entrada'
            WHEN stadebcrd = 'D' THEN 'sangria'
            ELSE 'outro' END AS tipo,
       CAST(COALESCE(CASE WHEN codvnd IS NOT NULL THEN vlrtotliq ELSE vlrtot END, 0) AS float8) AS valor
  FROM vendas.extrcx
 WHERE codctrlcx = :cod
 ORDER BY cod DESC
 LIMIT 20
)sql"};
}  // namespace

// The reach check and the write are one INSERT ... SELECT: a session that is unknown or outside
// the reachable companies selects no row, so nothing is written.
int64_t TCommandPDV::InsertMovement(int codctrlcx, double valor, std::string_view stadebcrd, const std::string& hist) {
    const ordered_json cod = ExecuteScalar(
        kSqlMovimento,
        {{"codemp", CurrentCompanyID()},
         {"codctrlcx", codctrlcx},
         {"empresas", ReachableCompaniesParam()},
         {"coduser", CurrentUserID()},
         {"valor", valor},
         {"stadebcrd", stadebcrd},
         {"hist", hist}}
    );
    // RETURNING gave no row, which means no line was inserted.
    if (cod.is_null()) Refuse("Sessão de caixa não encontrada");
    // The line is already written here; 0 only says that its number did not come back as an
    // integer.
    return cod.is_number_integer() ? cod.get<int64_t>() : 0;
}

// Finding no open till is a normal answer with aberto false, not a failure, so clients must test
// that field.
TServerResponse TCommandPDV::ProcessCaixaAberto(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int codcx = ReadInt(params, "codcx");
    Logger().Debugf("pdv.caixaAberto | codemp={} | codcx={}", codemp, codcx);
    const std::optional<ordered_json> row = QueryOne(kSqlCaixaAberto, {{"codemp", codemp}, {"codcx", codcx}});
    if (!row) {
        Logger().Debug("pdv.caixaAberto | Nenhum caixa aberto");
        return Ok("Nenhum caixa aberto encontrado", {{"aberto", false}});
    }
    Logger().Debug("pdv.caixaAberto | Caixa aberto retornado");
    return Ok(
        "Caixa aberto encontrado",
        {{"aberto", true}, {"cod", row->at("cod")}, {"codctrlcx", row->at("codctrlcx")}, {"nomecx", row->at("nomecx")}}
    );
}

// The action's error prefix is empty, so an exception raised here is answered with its message
// alone.
TServerResponse TCommandPDV::ProcessSangria(const ordered_json& params) {
    const double valor = ReadDecimal(params, "valor");
    const std::string hist = ReadText(params, "hist", "Sangria");
    const int codctrlcx = ReadInt(params, "codctrlcx");
    // ReadDecimal gives 0 for a missing or non-numeric valor, so that is refused here too. The
    // amount stays positive because the direction is carried by 'D' or 'C'.
    if (valor <= 0) Refuse("Valor deve ser maior que zero");
    if (codctrlcx < 1) Refuse("codctrlcx é obrigatório para sangria");
    const int64_t cod = InsertMovement(codctrlcx, valor, "D", hist);
    LogAudit("pdv.sangria", params);
    return Ok("Sangria registrada com sucesso", {{"cod", cod}, {"valor", valor}});
}

TServerResponse TCommandPDV::ProcessEntradaCaixa(const ordered_json& params) {
    const double valor = ReadDecimal(params, "valor");
    const std::string hist = ReadText(params, "hist", "Entrada de caixa", true);
    const int codctrlcx = ReadInt(params, "codctrlcx");
    if (valor <= 0) Refuse("Valor deve ser maior que zero");
    if (codctrlcx < 1) Refuse("codctrlcx é obrigatório");
    const int64_t cod = InsertMovement(codctrlcx, valor, "C", hist);
    LogAudit("pdv.entradaCaixa", params);
    Logger().Infof("pdv.entradaCaixa | codctrlcx={} | valor={:.2f}", codctrlcx, valor);
    return Ok("Entrada registrada com sucesso", {{"cod", cod}, {"valor", valor}});
}

// A missing session number is answered through Fail rather than raised, so it gets neither the
// action's error prefix nor Dispatch's error line.
TServerResponse TCommandPDV::ProcessSaldoCaixa(const ordered_json& params) {
    const int cod = ReadInt(params, "codctrlcx");
    if (cod < 1) return Fail("codctrlcx é obrigatório");
    // A session that is not found counts as opened with 0 and an empty date.
    const std::optional<ordered_json> sessao = QueryOne(kSqlSaldoSessao, {{"cod", cod}});
    const double vlrabrt = sessao ? sessao->value("vlrabrt", 0.0) : 0.0;
    const std::string dtabrt = sessao ? sessao->value("dtabrt", std::string()) : std::string();
    // Dereferenced without a test because the aggregate query always yields a row.
    const std::optional<ordered_json> somas = QueryOne(kSqlSaldoSomas, {{"cod", cod}});
    const double vendas = somas->value("vendas", 0.0);
    const double entradas = somas->value("entradas", 0.0);
    const double sangrias = somas->value("sangrias", 0.0);
    // Opening 100, sales 250, entries 50 and withdrawals 80 give 320, answered as "Saldo: R$
    // 320.00".
    const double saldo = vlrabrt + vendas + entradas - sangrias;
    Logger().Debugf("pdv.saldoCaixa | codctrlcx={} | saldo={:.2f}", cod, saldo);
    return Ok(
        fmt::format("Saldo: R$ {:.2f}", saldo),
        {{"vlrabrt", vlrabrt},
         {"vlrvendas", vendas},
         {"vlrentradas", entradas},
         {"vlrsangrias", sangrias},
         {"saldo", saldo},
         {"dtabrt", dtabrt},
         {"movimentos", ExecuteQuery(kSqlSaldoMovimentos, {{"cod", cod}})}}
    );
}

// Dispatch lower-cases the command before comparing, so names in this table must be lower-case:
// "PDV.Sangria" reaches ProcessSangria.
TServerResponse TCommandPDV::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandPDV.Execute: " + std::string(command));
    static constexpr TAction<TCommandPDV> kActions[] = {
        {"pdv.caixaaberto", &TCommandPDV::ProcessCaixaAberto, "Erro ao verificar caixa: ", "pdv.caixaAberto"},
        {"pdv.sangria", &TCommandPDV::ProcessSangria, "", "pdv.sangria"},
        {"pdv.saldocaixa", &TCommandPDV::ProcessSaldoCaixa, "Erro ao obter saldo: ", "pdv.saldoCaixa"},
        {"pdv.entradacaixa", &TCommandPDV::ProcessEntradaCaixa, "Erro ao registrar entrada: ", "pdv.entradaCaixa"},
    };
    return Dispatch(
        kActions, command, params, TUnknownAction{"Comando inválido no PDV: ", "Comando PDV não reconhecido: "}
    );
}
