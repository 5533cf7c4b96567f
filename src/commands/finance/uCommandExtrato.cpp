#include "commands/finance/uCommandExtrato.hpp"

#include <fmt/format.h>

#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/finance/uPermissaoFinanceira.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Page, count and both sums in one statement: the window aggregates see every row the filters keep. Free texts
// come back cut.
const std::string kTextoListar = fmt::format(
    R"sql(
SELECT v.idemp, v.id, v.tiplnc, v.status, v.status_msg, v.idcnt, v.nomecnt, v.idhistp, v.nomehistp, v.idfrmpgto,
       v.nomefrmpgto, v.idccusto, v.nomeccusto, v.idsetor, v.nomesetor, v.dtacd, v.dtalnc, v.vlr, v.histcmp, v.ndoc,
       {}, v.tipfav, v.idfav, v.nomefav, v.abv, v.vlrc, v.vlrd,
       COUNT(*) OVER () AS row_total, SUM(v.vlrc) OVER () AS tot_vlrc, SUM(v.vlrd) OVER () AS tot_vlrd
  FROM financeiro.vw_extrato v
 WHERE v.idemp = :idemp
   AND ((CAST(:status AS text) = '' AND v.status <> 'L') OR v.status = :status)
   AND (CAST(:idcnt AS integer) < 1 OR v.idcnt = :idcnt)
   AND (CAST(:dtaini AS date) IS NULL OR v.dtalnc BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date))
   AND (CAST(:busca AS text) = '' OR EXISTS (
        SELECT 1
          FROM unnest(ARRAY[v.nomecli, v.nomefrn, v.nomefun, v.nomecnt, v.nomehistp, v.nomefrmpgto, v.histcmp,
                            CAST(v.id AS text)]) AS campo (texto)
         WHERE strpos(LOWER(campo.texto), LOWER(:busca)) > 0))
)sql",
    ListedTextSql("v.obs")
);
const TSql kSqlListarFiltro{"extrato.listar", kTextoListar};
const std::string kTextoPagina = kTextoListar + " ORDER BY v.dtalnc DESC, v.id DESC\n LIMIT :limite OFFSET :offset";
const TSql kSqlListar{"extrato.listar", kTextoPagina};
}  // namespace

TServerResponse TCommandExtrato::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::optional<std::string> dtaini = ReadDate(params, "dtaini");
    const std::optional<std::string> dtafim = ReadDate(params, "dtafim");
    const bool periodo = dtaini && dtafim;  // one date alone filters nothing
    const int64_t limite = ReadRowCount(params, "limite", 50, 200);
    const int64_t pagina = ReadClamped(params, "pagina", 1, INT64_MAX, 1);
    const int64_t offset = PageOffset(pagina, limite);
    TSqlParams filtros{
        {"idemp", codemp},
        {"status", ToUpperAscii(ReadText(params, "status", {}, true))},
        {"idcnt", ReadInt(params, "idcnt", 0)},
        {"dtaini", periodo ? TSqlValue(*dtaini) : TSqlValue(nullptr)},
        {"dtafim", periodo ? TSqlValue(*dtafim) : TSqlValue(nullptr)},
        {"busca", ReadText(params, "busca", kTextoBusca, {}, true)},
    };
    // The totals are windows over the page's rows: a page past the last row has none, as it always answered.
    ordered_json items = ordered_json::array();
    if (offset == 0 || !PageStartsPastEnd(offset, CountRows(*this, kSqlListarFiltro, filtros))) {
        filtros.push_back({"limite", static_cast<long long>(limite)});
        filtros.push_back({"offset", static_cast<long long>(offset)});
        items = ExecuteQuery(kSqlListar, filtros);
    }
    const TTotaisPagina totais = TotaisDaPagina(items);
    const size_t n = items.size();
    Logger().Debugf("extrato.listar | {} de {}", n, totais.Total);
    return Ok(
        fmt::format("{} de {} registro(s)", n, totais.Total),
        {{"items", std::move(items)},
         {"total", totais.Total},
         {"tot_vlrc", totais.Credito},
         {"tot_vlrd", totais.Debito}}
    );
}

namespace {
constexpr TSql kSqlObter{"extrato.obter", R"sql(
SELECT v.idemp, v.id, v.tiplnc, v.status, v.status_msg, v.idcnt, v.nomecnt, v.idhistp, v.nomehistp, v.idfrmpgto,
       v.nomefrmpgto, v.idccusto, v.nomeccusto, v.idsetor, v.nomesetor, v.dtacd, v.dtalnc, v.vlr, v.histcmp, v.ndoc,
       v.obs, v.tipfav, v.idfav, v.nomefav
  FROM financeiro.vw_extrato v
 WHERE v.id = :id AND v.idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandExtrato::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Id é obrigatório");
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!row) return Fail("Registro não encontrado");
    return Ok("Registro obtido com sucesso", {{"item", std::move(*row)}});
}

TSqlParams TCommandExtrato::ReadLancamento(const ordered_json& params) const {
    TSqlParams args = LerMovimento(params, "idfrmpgto");
    args.push_back({"dtalnc", ReadMoneyDate(params, "dtalnc")});  // a new entry without one is dated today
    return args;
}

namespace {
constexpr std::string_view kValorPositivo = "Valor deve ser maior que zero";
constexpr std::string_view kFavorecido = "Favorecido é obrigatório";

// The chart accounts come from the history (ContasDoHistorico); the account must be one of the row's company.
constexpr TSql kSqlNovo{"extrato.novo", R"sql(
INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor, idhistp,
       idfrmpgto, dtacd, dtalnc, vlr, histcmp, ndoc, obs, tipfav, idfav, rat)
SELECT c.idemp, CAST(:iduser AS integer), CAST(:tiplnc AS text), CAST(:status AS text), c.id,
       CAST(:idplc_c AS integer), CAST(:idplc_d AS integer), CAST(:idccusto AS integer), CAST(:idsetor AS integer),
       CAST(:idhistp AS integer),
       CAST(:idfrmpgto AS integer), CURRENT_DATE, COALESCE(CAST(NULLIF(CAST(:dtalnc AS text), '') AS date), CURRENT_DATE),
       CAST(:vlr AS numeric), CAST(:histcmp AS text), CAST(:ndoc AS text), CAST(:obs AS text), CAST(:tipfav AS text),
       CAST(:idfav AS integer), 'N'
  FROM financeiro.tb002 c
 WHERE c.id = CAST(:idcnt AS integer) AND c.idemp = CAST(:idemp AS integer)
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandExtrato::ProcessNovo(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    const int codemp = ReadWritableCodEmp(*this, params);
    TSqlParams args = ReadLancamento(params);
    if (ReadInt(params, "idfav", 0) < 1) return Fail(std::string(kFavorecido));
    if (ReadInt(params, "idhistp", 0) < 1) return Fail("Histórico padrão é obrigatório");
    if (ReadInt(params, "idfrmpgto", 0) < 1) return Fail("Forma de pagamento é obrigatória");
    if (ReadInt(params, "idcnt", 0) < 1) return Fail("Conta caixa/banco é obrigatória");
    if (ReadAmount(params, "vlr", kValorLancamento, TAmountRule::arAny) <= 0) return Fail(std::string(kValorPositivo));
    const std::string status = ToUpperAscii(ReadText(params, "status", "A", true));
    args.push_back({"status", status == "F" ? "F" : "A"});
    args.push_back({"idemp", codemp});
    args.push_back({"iduser", CurrentUserID()});
    // What the line names is checked in its transaction and held until it commits: a delete of the party
    // meanwhile waits for it or is seen.
    const std::optional<ordered_json> row = InTransaction([&](TTransaction& tx) {
        ExigirReferencias(*this, params, "idfrmpgto");
        ContasDoHistorico(*this, ReadInt(params, "idhistp", 0), args);
        return tx.QueryOne(kSqlNovo, args);
    });
    if (!row) return Fail("Conta caixa/banco não encontrada");
    const int64_t id = ReadInt64(*row, "id");
    if (id <= 0) return Fail("Falha ao cadastrar lançamento");
    Logger().Infof("extrato.novo | id={} | codemp={}", id, codemp);
    return Ok("Lançamento cadastrado com sucesso", {{"id", id}});
}

namespace {
constexpr TSql kSqlAlterar{"extrato.alterar", R"sql(
UPDATE financeiro.tb004 t
   SET tiplnc = :tiplnc, status = :status, idcnt = :idcnt,
       idplc_c = :idplc_c, idplc_d = :idplc_d, idccusto = :idccusto, idsetor = :idsetor, idhistp = :idhistp,
       idfrmpgto = :idfrmpgto,
       dtalnc = CAST(:dtalnc AS date), vlr = :vlr, histcmp = :histcmp, ndoc = :ndoc, obs = :obs, tipfav = :tipfav,
       idfav = :idfav, iduserupd = :iduser, dtaupd = LOCALTIMESTAMP
 WHERE t.id = :id AND t.idemp = :idemp AND t.status IN ('A', 'F')
   AND COALESCE(t.idstb001, '') = '' AND t.fitid IS NULL AND t.chave_extrato IS NULL
   AND EXISTS (SELECT 1 FROM financeiro.tb002 c WHERE c.id = :idcnt AND c.idemp = t.idemp)
)sql"};
// A row a settlement or a statement import wrote belongs to it: its amount, account and date are what the titles
// were settled with, or what the bank's key describes.
constexpr TSql kSqlAlterarOrigem{"extrato.alterar.origem", R"sql(
SELECT 1 FROM financeiro.tb004 t
 WHERE t.id = :id AND t.idemp = :idemp AND t.status IN ('A', 'F')
   AND (COALESCE(t.idstb001, '') <> '' OR t.fitid IS NOT NULL OR t.chave_extrato IS NOT NULL)
)sql"};
}  // namespace

TServerResponse TCommandExtrato::ProcessAlterar(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Id é obrigatório");
    if (ReadInt(params, "idfav", 0) < 1) return Fail(std::string(kFavorecido));
    if (ReadAmount(params, "vlr", kValorLancamento, TAmountRule::arAny) <= 0) return Fail(std::string(kValorPositivo));
    (void)RequireMoneyDate(params, "dtalnc");  // a change keeps its entry dated
    TSqlParams args = ReadLancamento(params);
    // Open or reconciled only: "L" is the bin's (extrato.excluir) and "C" marks a row a settlement undo took back,
    // which no restore brings back.
    const std::string status = ToUpperAscii(ReadText(params, "status", "A", true));
    if (status != "A" && status != "F") throw std::invalid_argument("Valor inválido em \"status\"");
    args.push_back({"status", status});
    args.push_back({"id", id});
    args.push_back({"idemp", CurrentCompanyID()});
    args.push_back({"iduser", CurrentUserID()});
    const int alterados = InTransaction([&](TTransaction& tx) {
        ExigirReferencias(*this, params, "idfrmpgto");  // held until the change commits
        ContasDoHistorico(*this, ReadInt(params, "idhistp", 0), args);
        return tx.Command(kSqlAlterar, args);
    });
    if (alterados == 0) {
        if (QueryOne(kSqlAlterarOrigem, {{"id", id}, {"idemp", CurrentCompanyID()}}))
            return Fail("Lançamento gerado por baixa de título ou importação de extrato não pode ser alterado");
        return Fail("Registro não encontrado ou não pode ser alterado");
    }
    return Ok("Lançamento alterado com sucesso", {{"id", id}});
}

namespace {
// A move that leaves a listed row as it was says so, with the row's state: a success of 0 rows tells nothing.
constexpr TSql kSqlNaoMovidos{"extrato.mover.ignorados", R"sql(
SELECT x.id,
       CASE WHEN l.id IS NULL THEN 'Lançamento não encontrado'
            WHEN l.status = 'C' THEN 'Lançamento estornado'
            WHEN l.status = 'L' THEN 'Lançamento na lixeira'
            WHEN l.status = 'F' THEN 'Lançamento conciliado'
            WHEN COALESCE(l.idstb001, '') <> '' THEN 'Lançamento gerado por baixa de título'
            WHEN l.status = 'A' THEN 'Lançamento em aberto'
            ELSE 'Lançamento com status ' || l.status END AS motivo
  FROM (SELECT DISTINCT unnest(CAST(:ids AS int[])) AS id) x
  LEFT JOIN financeiro.tb004 l ON l.id = x.id AND l.idemp = :idemp
 WHERE x.id <> ALL(CAST(:movidos AS int[]))
 ORDER BY x.id
)sql"};
}  // namespace

TServerResponse TCommandExtrato::MoverStatus(
    const ordered_json& params, const TSql& sql, std::string_view vazio, std::string_view message, const TSql* bloquear
) {
    const std::vector<int> ids = ReadIdList(params);
    if (ids.empty()) return Fail(std::string(vazio));
    const int idemp = CurrentCompanyID();
    ordered_json ignorados;
    const int afetados = InTransaction([&](TTransaction& tx) {
        if (bloquear) {
            const std::optional<ordered_json> r =
                tx.QueryOne(*bloquear, {{"ids", IntArrayParam(ids)}, {"idemp", idemp}});
            if (const std::string baixas = r ? ReadText(*r, "baixas") : std::string(); !baixas.empty())
                Refuse(fmt::format(
                    "Lançamento(s) {} gerado(s) por baixa de título: desfaça a baixa do título (nada foi alterado)",
                    baixas
                ));
        }
        std::vector<int> movidos;
        for (const ordered_json& m :
             tx.Query(sql, {{"ids", IntArrayParam(ids)}, {"idemp", idemp}, {"iduser", CurrentUserID()}}))
            movidos.push_back(ReadInt(m, "id"));
        ignorados = tx.Query(
            kSqlNaoMovidos, {{"ids", IntArrayParam(ids)}, {"movidos", IntArrayParam(movidos)}, {"idemp", idemp}}
        );
        return static_cast<int>(movidos.size());
    });
    return Ok(
        fmt::format(fmt::runtime(message), afetados), {{"afetados", afetados}, {"ignorados", std::move(ignorados)}}
    );
}

namespace {
// Each move names the status it leaves in the statement, so concurrent moves change and count a row once.
constexpr TSql kSqlConciliar{"extrato.conciliar", R"sql(
UPDATE financeiro.tb004
   SET status = 'F', iduserbx = CAST(:iduser AS integer),
       log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Conciliado pelo usuário '
             || CAST(CAST(:iduser AS integer) AS text)
 WHERE idemp = :idemp AND status = 'A' AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};
// A row a settlement's undo took back ('C') is never reopened on its own: its money was taken back with it. A row a
// settlement wrote is reopened by no one but that settlement's undo.
constexpr TSql kSqlDesfazer{"extrato.desfazer", R"sql(
UPDATE financeiro.tb004
   SET status = 'A', iduserupd = :iduser
 WHERE idemp = :idemp AND status NOT IN ('A', 'C') AND COALESCE(idstb001, '') = '' AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};
// The listed rows, locked before the undo or the bin decides (a settlement's undo that holds one is waited for and
// seen), and those of them a settlement wrote and its undo has not taken back: such a row goes only with that undo,
// never reopened or binned on its own while its titles stay settled.
constexpr TSql kSqlBloquearBaixas{"extrato.bloquear", R"sql(
WITH l AS (
    SELECT id, status, idstb001 FROM financeiro.tb004
     WHERE idemp = :idemp AND id = ANY(CAST(:ids AS int[]))
     ORDER BY id
       FOR UPDATE
)
SELECT COALESCE(string_agg(CAST(id AS text), ',' ORDER BY id)
                    FILTER (WHERE status <> 'C' AND COALESCE(idstb001, '') <> ''), '') AS baixas
  FROM l
)sql"};
constexpr TSql kSqlExcluir{"extrato.excluir", R"sql(
UPDATE financeiro.tb004
   SET status = 'L', iduserdel = :iduser
 WHERE idemp = :idemp AND status = 'A' AND COALESCE(idstb001, '') = '' AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandExtrato::ProcessConciliar(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    return MoverStatus(params, kSqlConciliar, "Informe os ids para conciliar", "{} registro(s) conciliado(s)");
}

TServerResponse TCommandExtrato::ProcessDesfazer(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    return MoverStatus(
        params, kSqlDesfazer, "Informe os ids para desfazer", "{} registro(s) reaberto(s)", &kSqlBloquearBaixas
    );
}

TServerResponse TCommandExtrato::ProcessExcluir(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    return MoverStatus(
        params, kSqlExcluir, "Informe os ids para excluir", "{} registro(s) excluído(s)", &kSqlBloquearBaixas
    );
}

TServerResponse TCommandExtrato::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandExtrato.Execute: {}", command);
    using C = TCommandExtrato;
    static constexpr TAction<C> kActions[] = {
        {"extrato.listar", &C::ProcessListar, "Erro ao listar extrato: ", "extrato.listar"},
        {"extrato.obter", &C::ProcessObter, "Erro ao obter extrato: ", "extrato.obter"},
        {"extrato.novo", &C::ProcessNovo, "Erro ao cadastrar lançamento: ", "extrato.novo", {}, {}, true},
        {"extrato.alterar", &C::ProcessAlterar, "Erro ao alterar lançamento: ", "extrato.alterar", {}, {}, true},
        {"extrato.conciliar", &C::ProcessConciliar, "Erro ao conciliar: ", "extrato.conciliar", {}, {}, true},
        {"extrato.desfazer", &C::ProcessDesfazer, "Erro ao desfazer: ", "extrato.desfazer", {}, {}, true},
        {"extrato.excluir", &C::ProcessExcluir, "Erro ao excluir: ", "extrato.excluir", {}, {}, true},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em extrato: "});
}
