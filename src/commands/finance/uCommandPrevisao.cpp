#include "commands/finance/uCommandPrevisao.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "commands/finance/uFinanceiroComum.hpp"
#include "commands/finance/uPermissaoFinanceira.hpp"
#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/uAgendaFinSync.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
// Migration 12 adds these columns; the check reads the catalogue and alters only when one is missing, so the
// boleto table is not locked on every request.
constexpr std::string_view kSqlColunasBoleto = R"sql(
DO $colunas$
BEGIN
    IF to_regclass('financeiro.cobranca_bancaria') IS NOT NULL AND (
        SELECT count(*) FROM information_schema.columns
         WHERE table_schema = 'financeiro' AND table_name = 'cobranca_bancaria'
           AND column_name IN ('ini_titulo', 'pdf_base64', 'situacao_banco', 'retorno_banco', 'consultado_em')) < 5
    THEN
        ALTER TABLE financeiro.cobranca_bancaria
            ADD COLUMN IF NOT EXISTS ini_titulo TEXT,
            ADD COLUMN IF NOT EXISTS pdf_base64 TEXT,
            ADD COLUMN IF NOT EXISTS situacao_banco VARCHAR(60),
            ADD COLUMN IF NOT EXISTS retorno_banco TEXT,
            ADD COLUMN IF NOT EXISTS consultado_em TIMESTAMP;
    END IF;
END
$colunas$
)sql";

// Without ORDER BY and the page: both are appended from the fixed fragments below.
const std::string kSqlListar = fmt::format(
    R"sql(
SELECT t.idemp, t.id, t.tiplnc, t.status,
       CASE WHEN t.status = 'A' THEN 'PENDENTE' WHEN t.status = 'P' THEN 'PARCIAL' WHEN t.status = 'I' THEN 'COBRANÇA'
            WHEN t.status = 'R' THEN 'RENEGOCIADO' WHEN t.status = 'F' AND t.tiplnc = 'C' THEN 'RECEBIDO'
            WHEN t.status = 'F' AND t.tiplnc = 'D' THEN 'PAGO' WHEN t.status = 'L' THEN 'LIXEIRA'
            ELSE t.status END AS status_msg,
       t.idcnt, COALESCE(c.nome, '') AS nomecnt, t.idhistp, COALESCE(h.nome, '') AS nomehistp, t.idtipdoc,
       COALESCE(f.nome, '') AS nomefrmpgto, COALESCE(f.abv, '') AS abv, t.idccusto, COALESCE(cc.nome, '') AS nomeccusto,
       t.idsetor, COALESCE(s.nome, '') AS nomesetor, t.dtacd, t.dtaemiss, TO_CHAR(t.dtavnc, 'YYYY-MM-DD') AS dtavnc,
       t.dtabx, t.vlr, CASE WHEN t.status = 'F' THEN 0 ELSE t.vlrsld END AS vlrsld, COALESCE(t.ndoc, '') AS ndoc,
       COALESCE(t.histcmp, '') AS histcmp, {}, t.tipfav, t.idfav, t.prc, t.totprc,
       cb.id AS cobranca_id, COALESCE(cb.status, '') AS boleto_status, COALESCE(cb.modalidade, '') AS boleto_modalidade,
       COALESCE(cb.pdf_base64, '') <> '' AS boleto_pdf_disponivel,
       COALESCE(cb.linha_digitavel, '') AS boleto_linha_digitavel, COALESCE(cb.nosso_numero, '') AS boleto_nosso_numero,
       COALESCE(cb.situacao_banco, '') AS boleto_situacao_banco,
       LEFT(CASE WHEN t.tipfav = 'C' THEN cli.nome WHEN t.tipfav IN ('F', 'Fr') THEN frn.nome
                 WHEN t.tipfav = 'L' THEN fun.nome END, 300) AS nomefav,
       CASE WHEN t.tiplnc = 'C' AND t.status <> 'F' THEN ABS(t.vlrsld) ELSE 0 END AS vlrc,
       CASE WHEN t.tiplnc = 'D' AND t.status <> 'F' THEN ABS(t.vlrsld) ELSE 0 END AS vlrd,
       COUNT(*) OVER () AS row_total,
       SUM(CASE WHEN t.tiplnc = 'C' AND t.status <> 'F' THEN ABS(t.vlrsld) ELSE 0 END) OVER () AS tot_vlrc,
       SUM(CASE WHEN t.tiplnc = 'D' AND t.status <> 'F' THEN ABS(t.vlrsld) ELSE 0 END) OVER () AS tot_vlrd
  FROM financeiro.tb001 t
  LEFT JOIN financeiro.tb002 c ON c.id = t.idcnt AND c.idemp = t.idemp
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
  LEFT JOIN financeiro.tb003 f ON f.id = t.idtipdoc
  LEFT JOIN financeiro.ccusto cc ON cc.codemp = t.idemp AND cc.cod = t.idccusto
  LEFT JOIN geral.setor s ON s.id = t.idsetor
  LEFT JOIN geral.clientes cli ON t.tipfav = 'C' AND cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON t.tipfav IN ('F', 'Fr') AND frn.cod = t.idfav
  LEFT JOIN geral.funcnr fun ON t.tipfav = 'L' AND fun.codemp = t.idemp AND fun.cod = t.idfav
  LEFT JOIN financeiro.cobranca_bancaria cb ON cb.idemp = t.idemp AND cb.idtitulo = t.id
 WHERE t.idemp = :idemp
   AND (CAST(:tiplnc AS text) = '' OR t.tiplnc = :tiplnc)
   AND ((CAST(:status AS text) = '' AND t.status <> 'L') OR t.status = :status)
   AND (CAST(:dtaini AS date) IS NULL
        OR CASE CAST(:tipdata AS text) WHEN 'cad' THEN t.dtacd WHEN 'emiss' THEN t.dtaemiss WHEN 'baixa' THEN t.dtabx
                ELSE t.dtavnc END BETWEEN CAST(:dtaini AS date) AND CAST(:dtafim AS date))
   AND (CAST(:codcli AS integer) < 1 OR (t.tipfav = 'C' AND t.idfav = :codcli))
   AND (CAST(:busca AS text) = ''
        OR LOWER(COALESCE(CASE WHEN t.tipfav = 'C' THEN cli.nome WHEN t.tipfav IN ('F', 'Fr') THEN frn.nome
                               WHEN t.tipfav = 'L' THEN fun.nome END, '')) LIKE LOWER(:busca)
        OR LOWER(COALESCE(CASE WHEN t.tipfav = 'C' THEN cli.nomefnt WHEN t.tipfav IN ('F', 'Fr') THEN frn.nomefnt END,
                          '')) LIKE LOWER(:busca)
        OR LOWER(COALESCE(t.ndoc, '')) LIKE LOWER(:busca) OR LOWER(COALESCE(t.histcmp, '')) LIKE LOWER(:busca)
        OR CAST(t.id AS text) LIKE :busca)
)sql",
    ListedTextSql("COALESCE(t.obs, '')", "obs")
);
constexpr std::string_view kSqlListarPagina = " LIMIT :limite OFFSET :offset";

// Orderings: request name and the fixed ORDER BY fragment; the first is the default and ignores the direction.
struct TOrdem {
    std::string_view Nome;
    std::string_view Colunas;
};
constexpr TOrdem kOrdens[] = {
    {"prioridade",
     "CASE t.status WHEN 'A' THEN 1 WHEN 'P' THEN 2 WHEN 'I' THEN 3 WHEN 'R' THEN 4 WHEN 'F' THEN 5 ELSE 6 END, "
     "t.dtavnc, nomefav, t.id"},
    {"dtavnc", "dtavnc"},
    {"dtaemiss", "dtaemiss"},
    {"dtabx", "dtabx"},
    {"dtacd", "dtacd"},
    {"nomefav", "nomefav"},
    {"vlrsld", "vlrsld"},
    {"ndoc", "ndoc"},
};

std::string OrdemSql(std::string_view ordem, std::string_view direcao) {
    for (size_t i = 1; i < std::size(kOrdens); ++i)
        if (kOrdens[i].Nome == ordem)
            return fmt::format(" ORDER BY {} {}, t.id", kOrdens[i].Colunas, direcao == "DESC" ? "DESC" : "ASC");
    return fmt::format(" ORDER BY {}", kOrdens[0].Colunas);
}

std::string_view ColunaData(const std::string& tipdata) {
    if (tipdata == "cadastro" || tipdata == "cad" || tipdata == "lancamento") return "cad";
    if (tipdata == "emiss" || tipdata == "baixa") return tipdata == "emiss" ? "emiss" : "baixa";
    return "venc";
}
}  // namespace

TServerResponse TCommandPrevisao::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::optional<std::string> dtaini = ReadDate(params, "dtaini");
    const std::optional<std::string> dtafim = ReadDate(params, "dtafim");
    const bool periodo = dtaini && dtafim;
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const TPaging paging = ReadPaging(params, 50, 200);
    const std::string sql =
        std::string(kSqlListar) +
        OrdemSql(
            ReadText(params, "ordem", "prioridade", true), ToUpperAscii(ReadText(params, "orderdir", "ASC", true))
        ) +
        std::string(kSqlListarPagina);
    TSqlParams filtros{
        {"idemp", codemp},
        {"tiplnc", ToUpperAscii(ReadText(params, "tiplnc", {}, true))},
        {"status", ToUpperAscii(ReadText(params, "status", {}, true))},
        {"dtaini", periodo ? TSqlValue(*dtaini) : TSqlValue(nullptr)},
        {"dtafim", periodo ? TSqlValue(*dtafim) : TSqlValue(nullptr)},
        {"tipdata", ColunaData(ToLowerAscii(ReadText(params, "tipdata", "venc", true)))},
        {"codcli", ReadInt(params, "codcli", 0)},
        {"busca", busca.empty() ? std::string() : "%" + busca + "%"},
    };
    // The page's totals are windows over its rows: a page past the last row has none, as it always answered.
    ordered_json items = ordered_json::array();
    if (paging.Offset == 0 ||
        !PageStartsPastEnd(paging.Offset, CountRows(*this, TSql{"previsao.listar", kSqlListar}, filtros))) {
        filtros.push_back({"limite", static_cast<long long>(paging.Limit)});
        filtros.push_back({"offset", static_cast<long long>(paging.Offset)});
        items = ExecuteQuery(sql, filtros);
    }
    const TTotaisPagina totais = TotaisDaPagina(items);
    const size_t n = items.size();
    Logger().Debugf("previsao.listar | {} de {}", n, totais.Total);
    return Ok(
        fmt::format("{} de {} registro(s)", n, totais.Total),
        {{"items", std::move(items)},
         {"total", totais.Total},
         {"pagina", paging.Page},
         {"limite", paging.Limit},
         {"tot_vlrc", totais.Credito},
         {"tot_vlrd", totais.Debito}}
    );
}

namespace {
constexpr TSql kSqlObter{"previsao.obter", R"sql(
SELECT t.idemp, t.id, t.tiplnc, t.status,
       CASE WHEN t.status = 'A' THEN 'PENDENTE' WHEN t.status = 'P' THEN 'PARCIAL' WHEN t.status = 'I' THEN 'COBRANÇA'
            WHEN t.status = 'R' THEN 'RENEGOCIADO' WHEN t.status = 'F' AND t.tiplnc = 'C' THEN 'RECEBIDO'
            WHEN t.status = 'F' AND t.tiplnc = 'D' THEN 'PAGO' WHEN t.status = 'L' THEN 'LIXEIRA'
            ELSE t.status END AS status_msg,
       t.idcnt, COALESCE(c.nome, '') AS nomecnt, t.idhistp, COALESCE(h.nome, '') AS nomehistp, t.idtipdoc,
       COALESCE(f.nome, '') AS nomefrmpgto, t.idccusto, COALESCE(cc.nome, '') AS nomeccusto, t.idsetor,
       COALESCE(s.nome, '') AS nomesetor, t.idplc_c, COALESCE(COALESCE(pc.classf, '') || ' - ' || pc.nome, '') AS nomeplc_c,
       t.idplc_d, COALESCE(COALESCE(pd.classf, '') || ' - ' || pd.nome, '') AS nomeplc_d, t.dtacd, t.dtaemiss,
       t.dtavnc, t.dtabx, t.vlr, t.vlrsld, t.vlr_juros, t.vlr_multa, COALESCE(t.ndoc, '') AS ndoc,
       COALESCE(t.histcmp, '') AS histcmp, COALESCE(t.obs, '') AS obs, t.tipfav, t.idfav,
       LEFT(COALESCE(t.tipfav, '') || COALESCE(CAST(t.idfav AS text), ''), 30) AS codfav,
       LEFT(CASE WHEN t.tipfav = 'C' THEN cli.nome WHEN t.tipfav IN ('F', 'Fr') THEN frn.nome
                 WHEN t.tipfav = 'L' THEN fun.nome END, 300) AS nomefav,
       t.prc, t.totprc, t.rat, t.log
  FROM financeiro.tb001 t
  LEFT JOIN financeiro.tb002 c ON c.id = t.idcnt AND c.idemp = t.idemp
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
  LEFT JOIN financeiro.tb003 f ON f.id = t.idtipdoc
  LEFT JOIN financeiro.ccusto cc ON cc.codemp = t.idemp AND cc.cod = t.idccusto
  LEFT JOIN geral.setor s ON s.id = t.idsetor
  LEFT JOIN contabilidade.tb001 pc ON pc.id = t.idplc_c AND pc.idemp = ANY(CAST(:empresas AS int[]))
  LEFT JOIN contabilidade.tb001 pd ON pd.id = t.idplc_d AND pd.idemp = ANY(CAST(:empresas AS int[]))
  LEFT JOIN geral.clientes cli ON t.tipfav = 'C' AND cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON t.tipfav IN ('F', 'Fr') AND frn.cod = t.idfav
  LEFT JOIN geral.funcnr fun ON t.tipfav = 'L' AND fun.codemp = t.idemp AND fun.cod = t.idfav
 WHERE t.id = :id AND t.idemp = :idemp
)sql"};
}  // namespace

TServerResponse TCommandPrevisao::ProcessObter(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Id é obrigatório");
    // A chart account is named only when the company may reach it.
    std::optional<ordered_json> row =
        QueryOne(kSqlObter, {{"id", id}, {"idemp", CurrentCompanyID()}, {"empresas", ReferenceCompaniesParam()}});
    if (!row) return Fail("Registro não encontrado");
    return Ok("Registro obtido com sucesso", {{"item", std::move(*row)}});
}

std::string TCommandPrevisao::ValidarTitulo(const ordered_json& params, bool completo) {
    if (ReadInt(params, "idfav", 0) < 1) return "Favorecido é obrigatório";
    if (completo) {
        if (ReadInt(params, "idhistp", 0) < 1) return "Histórico padrão é obrigatório";
        if (ReadInt(params, "idtipdoc", 0) < 1) return "Forma de pagamento é obrigatória";
        if (ReadInt(params, "idcnt", 0) < 1) return "Conta caixa/banco é obrigatória";
    }
    if (ReadAmount(params, "vlr", kValorLancamento, TAmountRule::arAny) <= 0) return "Valor deve ser maior que zero";
    return {};
}

namespace {
// Year, month and day of a date ReadDate has checked ("yyyy-mm-dd", within 0001-9999).
std::optional<std::array<int, 3>> ParseDataISO(const std::string& text) {
    if (text.size() < 10) return std::nullopt;
    const auto parte = [&](size_t pos, size_t len) -> std::optional<int> {
        int v = 0;
        const char* first = text.data() + pos;
        const auto [end, ec] = std::from_chars(first, first + len, v);
        if (ec != std::errc() || end != first + len) return std::nullopt;
        return v;
    };
    const std::optional<int> ano = parte(0, 4), mes = parte(5, 2), dia = parte(8, 2);
    if (!ano || !mes || !dia) return std::nullopt;
    return std::array<int, 3>{*ano, *mes, *dia};
}

// Every instalment in one statement: all or none. The due date is the base date plus (k - 1) months, which
// PostgreSQL clamps to the last day of a shorter month. The account must be one of the company's.
constexpr TSql kSqlNovo{"previsao.novo", R"sql(
INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idplc_c, idplc_d, idccusto, idsetor, idhistp, idtipdoc,
       idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, obs, tipfav, idfav, prc, totprc, rat)
SELECT c.idemp, CAST(:iduser AS integer), CAST(:tiplnc AS text), 'A', CAST(:idplc_c AS integer),
       CAST(:idplc_d AS integer), CAST(:idccusto AS integer), CAST(:idsetor AS integer), CAST(:idhistp AS integer),
       CAST(:idtipdoc AS integer), c.id, CURRENT_DATE,
       COALESCE(CAST(NULLIF(CAST(:dtaemiss AS text), '') AS date), CURRENT_DATE),
       CAST(COALESCE(make_date(CAST(:ano AS integer), CAST(:mes AS integer), CAST(:dia AS integer)), CURRENT_DATE)
            + make_interval(months => k - 1) AS date),
       CAST(:vlr AS numeric), CAST(:vlr AS numeric), CAST(:histcmp AS text), CAST(:ndoc AS text), CAST(:obs AS text),
       CAST(:tipfav AS text), CAST(:idfav AS integer), k, CAST(:parcelas AS integer), 'N'
  FROM financeiro.tb002 c
 CROSS JOIN generate_series(1, CAST(:parcelas AS integer)) AS k
 WHERE c.id = CAST(:idcnt AS integer) AND c.idemp = CAST(:idemp AS integer)
RETURNING id, prc
)sql"};
}  // namespace

TServerResponse TCommandPrevisao::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    if (std::string erro = ValidarTitulo(params, true); !erro.empty()) return Fail(std::move(erro));
    const int parcelas = static_cast<int>(ReadClamped(params, "parcelas", 1, 60, 1));
    // The first due date: absent or blank gives today; any other text must be a date the calendar has, of the
    // years money is posted in, refused before anything runs (a misspelt date is never taken as today).
    const std::optional<std::string> dtavnc = ReadMoneyDate(params, "dtavnc");
    const std::optional<std::array<int, 3>> base = dtavnc ? ParseDataISO(*dtavnc) : std::nullopt;
    // Every instalment's due date, not only the first, is in those years: the last is (parcelas - 1) months on.
    if (base) CheckMoneyDate("dtavnc", fmt::format("{:04}", (*base)[0] + ((*base)[1] - 1 + parcelas - 1) / 12));
    const std::optional<std::string> dtaemiss = ReadMoneyDate(params, "dtaemiss");
    TSqlParams args = LerMovimento(params, "idtipdoc");
    args.push_back({"idemp", codemp});
    args.push_back({"iduser", CurrentUserID()});
    args.push_back({"parcelas", parcelas});
    args.push_back({"dtaemiss", dtaemiss});
    for (size_t i = 0; i < 3; ++i)
        args.push_back(
            {std::string(
                 i == 0   ? "ano"
                 : i == 1 ? "mes"
                          : "dia"
             ),
             base ? TSqlValue((*base)[i]) : TSqlValue(nullptr)}
        );
    // What the titles name is checked in their transaction and held until it commits: a delete of the party
    // meanwhile waits for them or is seen.
    ordered_json rows = InTransaction([&](TTransaction& tx) {
        ExigirReferencias(*this, params, "idtipdoc");
        ContasDoHistorico(*this, ReadInt(params, "idhistp", 0), args);
        ordered_json novos = tx.Query(kSqlNovo, args);
        std::vector<int> ids;
        for (const ordered_json& r : novos) ids.push_back(ReadInt(r, "id"));
        AcompanharAgendaFinTitulos(*this, codemp, ids);
        return novos;
    });
    if (rows.empty()) return Fail("Conta caixa/banco não encontrada");
    std::sort(rows.begin(), rows.end(), [](const ordered_json& a, const ordered_json& b) {
        return ReadInt(a, "prc") < ReadInt(b, "prc");
    });
    std::vector<int> ids;
    for (const ordered_json& r : rows) ids.push_back(ReadInt(r, "id"));
    const std::string lista = fmt::format("{}", fmt::join(ids, ","));
    Logger().Infof(
        "previsao.novo | codemp={} | tiplnc={} | ids={}",
        codemp,
        ToUpperAscii(ReadText(params, "tiplnc", "C", true)),
        lista
    );
    SincronizarAgenda(codemp);
    return Ok(
        fmt::format("{} parcela(s) cadastrada(s) com sucesso", parcelas), {{"ids", lista}, {"parcelas", parcelas}}
    );
}

namespace {
// What was already paid of a title stays paid: a title paid at sight (P, nothing left) keeps no balance after an edit
// of its note, and a raised amount owes only the difference. An edit that leaves nothing to pay (the value lowered to
// what was already settled, or a title paid at sight) closes the title as a settlement to zero does, so no open or
// partial listing, balance or agenda reads it as owed. The close is this statement's, so the settlement trigger keeps
// the value and balance the title had before the edit, and an undo of the close reopens exactly those. The title is
// locked (ConferirBoletoDoTitulo) before the edit reads it.
constexpr TSql kSqlAlterar{"previsao.alterar", R"sql(
WITH antes AS (
    SELECT o.id, CAST(:vlr AS numeric) <= o.vlr - o.vlrsld AS quitado
      FROM financeiro.tb001 o
     WHERE o.id = :id AND o.idemp = :idemp
)
UPDATE financeiro.tb001 t
   SET iduserupd = :iduser, tiplnc = :tiplnc,
       idplc_c = :idplc_c, idplc_d = :idplc_d, idccusto = :idccusto, idsetor = :idsetor, idhistp = :idhistp,
       idtipdoc = :idtipdoc, idcnt = :idcnt,
       dtaemiss = CAST(:dtaemiss AS date), dtavnc = CAST(:dtavnc AS date), vlr = :vlr,
       vlrsld = GREATEST(CAST(:vlr AS numeric) - (t.vlr - t.vlrsld), 0),
       histcmp = :histcmp, ndoc = :ndoc, obs = :obs, tipfav = :tipfav, idfav = :idfav,
       status = CASE WHEN a.quitado THEN 'F' ELSE t.status END,
       iduserbx = CASE WHEN a.quitado THEN CAST(:iduser AS integer) ELSE t.iduserbx END,
       dtabx = CASE WHEN a.quitado THEN COALESCE(t.dtabx, CURRENT_DATE) ELSE t.dtabx END,
       log = CASE WHEN a.quitado
                  THEN COALESCE(t.log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text)
                       || ' Quitado na alteração pelo usuário ' || CAST(CAST(:iduser AS integer) AS text)
                  ELSE t.log END
  FROM antes a
 WHERE t.id = a.id AND t.idemp = :idemp AND t.status IN ('A', 'P')
   AND EXISTS (SELECT 1 FROM financeiro.tb002 c WHERE c.id = :idcnt AND c.idemp = t.idemp)
)sql"};
// The title is locked first, then its boleto (the order of every road that takes a boleto or closes a title): a
// registration taking the boleto meanwhile waits, then reads the title as changed.
constexpr TSql kSqlBoletoDoTitulo{"previsao.alterar.boleto", R"sql(
SELECT b.id
  FROM financeiro.tb001 t
  LEFT JOIN financeiro.cobranca_bancaria b ON b.idtitulo = t.id AND b.idemp = t.idemp
 WHERE t.id = :id AND t.idemp = :idemp
   FOR UPDATE OF t
)sql"};
// Read under the boleto's lock: its status, and whether the change touches what the bank holds of the title.
constexpr TSql kSqlBoletoMuda{"previsao.alterar.boleto_muda", R"sql(
SELECT b.status,
       (t.vlr IS DISTINCT FROM CAST(:vlr AS numeric) OR t.vlrsld IS DISTINCT FROM CAST(:vlr AS numeric)
        OR t.dtavnc IS DISTINCT FROM CAST(:dtavnc AS date) OR t.dtaemiss IS DISTINCT FROM CAST(:dtaemiss AS date)
        OR t.tiplnc IS DISTINCT FROM CAST(:tiplnc AS text)
        OR COALESCE(t.ndoc, '') <> COALESCE(CAST(:ndoc AS text), '')
        OR COALESCE(t.histcmp, '') <> COALESCE(CAST(:histcmp AS text), '')
        OR t.tipfav IS DISTINCT FROM CAST(:tipfav AS text) OR t.idfav IS DISTINCT FROM CAST(:idfav AS integer)) AS muda
  FROM financeiro.cobranca_bancaria b
  JOIN financeiro.tb001 t ON t.id = b.idtitulo AND t.idemp = b.idemp
 WHERE b.idtitulo = :id AND b.idemp = :idemp
)sql"};

// The boleto is its title's kind (a receivable), value, open balance, due and emission dates, document, history and
// payer: while a registration, generation or cancellation is out at the bank (a live mark) the title is not changed,
// and once the bank holds the charge (generated, registered, paid) those stay (the change writes the balance too). Runs
// in the change's transaction under the boleto's lock, so an operation taking it waits.
void ConferirBoletoDoTitulo(TTransaction& tx, const TSqlParams& args, int id, int idemp) {
    const ordered_json boleto = tx.ScalarJson(kSqlBoletoDoTitulo, {{"id", id}, {"idemp", idemp}});
    if (boleto.is_null()) return;
    const std::optional<std::string> marca =
        FiscalTravarParaEscrita(tx, kGuardaBoleto, TCommandBase::ValueInt64(boleto), idemp);
    if (marca && !marca->empty()) TCommandBase::Refuse(*marca);
    TSqlParams muda;
    std::copy_if(args.begin(), args.end(), std::back_inserter(muda), [](const TSqlParam& a) {
        static constexpr std::string_view kDoBanco[] = {
            "vlr", "dtavnc", "dtaemiss", "tiplnc", "ndoc", "histcmp", "tipfav", "idfav", "id", "idemp"};
        return std::find(std::begin(kDoBanco), std::end(kDoBanco), a.Name) != std::end(kDoBanco);
    });
    const std::optional<ordered_json> row = tx.QueryOne(kSqlBoletoMuda, muda);
    if (!row || !TCommandBase::ReadBool(*row, "muda")) return;
    const std::string status = TCommandBase::ReadText(*row, "status");
    if (status == "PENDENTE_GERACAO" || status == "GERADA" || status == "REGISTRADA" || status == "PAGA")
        TCommandBase::Refuse(fmt::format(
            "Título com boleto {} no banco: tipo, valor, saldo, vencimento, emissão, documento, histórico e "
            "favorecido não podem ser alterados",
            ToLowerAscii(status)
        ));
}

// What a title already settled in part (its value less its balance) stays settled: a value below it would forget
// money received or paid, and the settled part's kind and party are those of the ledger rows that hold it.
constexpr TSql kSqlParteBaixada{"previsao.alterar.parte_baixada", R"sql(
SELECT CAST(t.vlr - t.vlrsld AS float8) AS baixado, CAST(:vlr AS numeric) < t.vlr - t.vlrsld AS abaixo,
       (upper(trim(t.tiplnc)) IS DISTINCT FROM CAST(:tiplnc AS text)
        OR upper(trim(t.tipfav)) IS DISTINCT FROM CAST(:tipfav AS text)
        OR t.idfav IS DISTINCT FROM CAST(:idfav AS integer)) AS muda_parte
  FROM financeiro.tb001 t
 WHERE t.id = :id AND t.idemp = :idemp AND t.status IN ('A', 'P') AND t.vlrsld < t.vlr
)sql"};

// A title a sale, a service order or a purchase posted is its origin's: its kind, party and value are the origin's
// figures and what the origin's cancellation takes back, so only the origin changes them (a party the origin left
// blank may be filled in). Dates, account, history, method and notes stay the user's. Read under the title's lock.
constexpr TSql kSqlOrigemAlterar{"previsao.alterar.origem", R"sql(
SELECT CASE WHEN t.idvnd > 0 THEN 'pela venda ' || t.idvnd WHEN t.idos > 0 THEN 'pela OS ' || t.idos
            ELSE 'pela compra ' || t.idcmp END AS origem,
       (upper(trim(t.tiplnc)) IS DISTINCT FROM CAST(:tiplnc AS text)
        OR upper(trim(t.tipfav)) IS DISTINCT FROM CAST(:tipfav AS text)
        OR (t.idfav IS NOT NULL AND t.idfav IS DISTINCT FROM CAST(:idfav AS integer))
        OR t.vlr IS DISTINCT FROM round(CAST(:vlr AS numeric), 2)) AS muda
  FROM financeiro.tb001 t
 WHERE t.id = :id AND t.idemp = :idemp AND (t.idvnd > 0 OR t.idos > 0 OR t.idcmp > 0)
)sql"};

void ConferirOrigemDoTitulo(TTransaction& tx, const TSqlParams& args) {
    TSqlParams chaves;
    std::copy_if(args.begin(), args.end(), std::back_inserter(chaves), [](const TSqlParam& a) {
        static constexpr std::string_view kChaves[] = {"vlr", "tiplnc", "tipfav", "idfav", "id", "idemp"};
        return std::find(std::begin(kChaves), std::end(kChaves), a.Name) != std::end(kChaves);
    });
    const std::optional<ordered_json> origem = tx.QueryOne(kSqlOrigemAlterar, chaves);
    if (!origem || !TCommandBase::ReadBool(*origem, "muda")) return;
    TCommandBase::Refuse(fmt::format(
        "Título gerado {}: tipo, favorecido e valor só mudam pela origem", TCommandBase::ReadText(*origem, "origem")
    ));
}

void ConferirParteBaixada(TTransaction& tx, const TSqlParams& args) {
    TSqlParams chaves;
    std::copy_if(args.begin(), args.end(), std::back_inserter(chaves), [](const TSqlParam& a) {
        static constexpr std::string_view kChaves[] = {"vlr", "tiplnc", "tipfav", "idfav", "id", "idemp"};
        return std::find(std::begin(kChaves), std::end(kChaves), a.Name) != std::end(kChaves);
    });
    const std::optional<ordered_json> parte = tx.QueryOne(kSqlParteBaixada, chaves);
    if (!parte) return;
    const std::string baixado = FormatBRL(TCommandBase::ReadDecimal(*parte, "baixado"));
    if (TCommandBase::ReadBool(*parte, "abaixo"))
        TCommandBase::Refuse(fmt::format("Valor abaixo do já baixado do título ({}): nada foi alterado", baixado));
    if (TCommandBase::ReadBool(*parte, "muda_parte"))
        TCommandBase::Refuse(fmt::format("Título com {} já baixado: tipo e favorecido não podem ser alterados", baixado)
        );
}
}  // namespace

TServerResponse TCommandPrevisao::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail("Id é obrigatório");
    if (std::string erro = ValidarTitulo(params, false); !erro.empty()) return Fail(std::move(erro));
    std::string dtaemiss = RequireMoneyDate(params, "dtaemiss");
    std::string dtavnc = RequireMoneyDate(params, "dtavnc");
    TSqlParams args = LerMovimento(params, "idtipdoc");
    args.push_back({"id", id});
    args.push_back({"idemp", CurrentCompanyID()});
    args.push_back({"iduser", CurrentUserID()});
    args.push_back({"dtaemiss", std::move(dtaemiss)});
    args.push_back({"dtavnc", std::move(dtavnc)});
    const int alterados = InTransaction([&](TTransaction& tx) {
        ExigirReferencias(*this, params, "idtipdoc");  // held until the change commits
        ContasDoHistorico(*this, ReadInt(params, "idhistp", 0), args);
        ConferirBoletoDoTitulo(tx, args, id, CurrentCompanyID());
        ConferirOrigemDoTitulo(tx, args);
        ConferirParteBaixada(tx, args);
        const int n = tx.Command(kSqlAlterar, args);
        if (n > 0) AcompanharAgendaFinTitulos(*this, CurrentCompanyID(), {id});
        return n;
    });
    if (alterados == 0) return Fail("Registro não encontrado ou não pode ser alterado (status inválido)");
    SincronizarAgenda(CurrentCompanyID());
    return Ok("Registro alterado com sucesso", {{"id", id}});
}

namespace {
// The first title of the list the move would take that a sale, a service order or a purchase posted: such a title goes
// to the bin and comes back only with its origin (the origin's cancellation marks it taken back).
constexpr TSql kSqlOrigemMover{"previsao.mover.origem", R"sql(
SELECT t.id,
       CASE WHEN t.idvnd > 0 THEN 'pela venda ' || t.idvnd WHEN t.idos > 0 THEN 'pela OS ' || t.idos
            ELSE 'pela compra ' || t.idcmp END AS origem
  FROM financeiro.tb001 t
 WHERE t.idemp = :idemp AND t.id = ANY(CAST(:ids AS int[])) AND t.status = ANY(CAST(:de AS text[]))
   AND (t.idvnd > 0 OR t.idos > 0 OR t.idcmp > 0)
 ORDER BY t.id
 LIMIT 1
)sql"};
// A move that leaves a listed title as it was says so, with the title's state: a success of 0 rows tells nothing.
constexpr TSql kSqlNaoMovidos{"previsao.mover.ignorados", R"sql(
SELECT x.id,
       CASE WHEN t.id IS NULL THEN 'Título não encontrado'
            WHEN t.status = 'C' THEN 'Título estornado pela origem'
            WHEN t.status = 'L' THEN 'Título na lixeira'
            WHEN t.status = 'F' THEN 'Título baixado'
            WHEN t.status IN ('A', 'P') THEN 'Título em aberto'
            ELSE 'Título com status ' || t.status END AS motivo
  FROM (SELECT DISTINCT unnest(CAST(:ids AS int[])) AS id) x
  LEFT JOIN financeiro.tb001 t ON t.id = x.id AND t.idemp = :idemp
 WHERE x.id <> ALL(CAST(:movidos AS int[]))
 ORDER BY x.id
)sql"};
}  // namespace

std::optional<TCommandPrevisao::TMovidos> TCommandPrevisao::MoverStatus(
    const ordered_json& params, const TSql& sql, std::string_view de, std::string_view acao
) {
    const std::vector<int> ids = ReadIdList(params);
    if (ids.empty()) return std::nullopt;
    // Only the titles the update moved change in the agenda. The origin columns never change, so the check needs no
    // lock of its own.
    std::vector<int> alterados;
    TMovidos r;
    InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> dono = tx.QueryOne(
            kSqlOrigemMover, {{"ids", IntArrayParam(ids)}, {"idemp", CurrentCompanyID()}, {"de", std::string(de)}}
        );
        if (dono) Refuse(fmt::format("Título {} gerado {}: {}", ReadInt(*dono, "id"), ReadText(*dono, "origem"), acao));
        const ordered_json movidos =
            tx.Query(sql, {{"ids", IntArrayParam(ids)}, {"idemp", CurrentCompanyID()}, {"iduser", CurrentUserID()}});
        for (const ordered_json& m : movidos) alterados.push_back(ReadInt(m, "id"));
        r.Ignorados = tx.Query(
            kSqlNaoMovidos,
            {{"ids", IntArrayParam(ids)}, {"movidos", IntArrayParam(alterados)}, {"idemp", CurrentCompanyID()}}
        );
        AcompanharAgendaFinTitulos(*this, CurrentCompanyID(), alterados);
    });
    SincronizarAgenda(CurrentCompanyID());
    r.Afetados = static_cast<int>(alterados.size());
    return r;
}

namespace {
constexpr TSql kSqlExcluir{"previsao.excluir", R"sql(
UPDATE financeiro.tb001
   SET status = 'L', iduserdel = CAST(:iduser AS integer),
       log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Excluído pelo usuário '
             || CAST(CAST(:iduser AS integer) AS text)
 WHERE idemp = :idemp AND status IN ('A', 'P') AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};
// A title partly or wholly paid when it was binned (its balance below its value) comes back partly paid, not owed.
constexpr TSql kSqlDesfazerExcl{"previsao.desfazerexcl", R"sql(
UPDATE financeiro.tb001
   SET status = CASE WHEN vlrsld < vlr THEN 'P' ELSE 'A' END, iduserupd = :iduser
 WHERE idemp = :idemp AND status = 'L' AND id = ANY(CAST(:ids AS int[]))
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandPrevisao::ProcessExcluir(const ordered_json& params) {
    std::optional<TMovidos> m = MoverStatus(params, kSqlExcluir, "{A,P}", "só é excluído pela origem");
    if (!m) return Fail("Informe os ids para excluir");
    return Ok(
        fmt::format("{} registro(s) movido(s) para lixeira", m->Afetados),
        {{"afetados", m->Afetados}, {"ignorados", std::move(m->Ignorados)}}
    );
}

TServerResponse TCommandPrevisao::ProcessDesfazerExcl(const ordered_json& params) {
    std::optional<TMovidos> m = MoverStatus(params, kSqlDesfazerExcl, "{L}", "só é restaurado pela origem");
    if (!m) return Fail("Informe os ids para restaurar");
    return Ok(
        fmt::format("{} registro(s) restaurado(s)", m->Afetados),
        {{"afetados", m->Afetados}, {"ignorados", std::move(m->Ignorados)}}
    );
}

namespace {
// The open titles of the list, locked in id order before anything is decided: a settlement or a cancellation
// that meets this one waits for it and then finds the titles as it left them. The ledger rows take the company,
// kind and party of the first. A title with nothing left to pay (one paid at sight) is not open: settling it would
// post its money twice.
constexpr TSql kSqlBaixarBloquear{"previsao.baixar.bloquear", R"sql(
SELECT id, idemp, tiplnc, tipfav, idfav FROM financeiro.tb001
 WHERE idemp = :idemp AND status IN ('A', 'P') AND vlrsld > 0 AND id = ANY(CAST(:ids AS int[]))
 ORDER BY id
   FOR UPDATE
)sql"};
constexpr TSql kSqlBaixar{"previsao.baixar", R"sql(
UPDATE financeiro.tb001
   SET status = 'F', iduserbx = CAST(:iduser AS integer), dtabx = CAST(:dtabaixa AS date), vlrsld = 0,
       log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Baixa pelo usuário '
             || CAST(CAST(:iduser AS integer) AS text)
 WHERE idemp = :idemp AND status IN ('A', 'P') AND vlrsld > 0 AND id = ANY(CAST(:ids AS int[]))
)sql"};
// One reconciled ledger row per payment line; the account must be one of the title's company. idstb001 names
// exactly the titles this settlement closed, so undoing it finds the rows; the document number shows them while
// they fit.
constexpr TSql kSqlBaixarLancamento{"previsao.baixar.lancamento", R"sql(
INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor, idhistp,
       idfrmpgto, dtacd, dtalnc, vlr, histcmp, obs, ndoc, tipfav, idfav, rat, idstb001)
SELECT c.idemp, CAST(:iduser AS integer), CAST(:tiplnc AS text), 'F', c.id, CAST(:idplc_c AS integer),
       CAST(:idplc_d AS integer), CAST(:idccusto AS integer), CAST(:idsetor AS integer), CAST(:idhistp AS integer),
       CAST(:idtipdoc AS integer),
       CURRENT_DATE, CAST(CAST(:dtalnc AS text) AS date), CAST(:vlr AS numeric), CAST(:histcmp AS text),
       CAST(:obs AS text),
       CASE WHEN length('IDs Prv: ' || CAST(:ids AS text)) <= 50 THEN 'IDs Prv: ' || CAST(:ids AS text)
            ELSE left('IDs Prv: ' || CAST(:ids AS text), 46) || ' ...' END,
       CAST(:tipfav AS text), CAST(:idfav AS integer), 'N', CAST(:ids AS text)
  FROM financeiro.tb002 c
 WHERE c.id = CAST(:idcnt AS integer) AND c.idemp = CAST(:idemp AS integer)
)sql"};

// Titles of the list settled, paid or taken back (read after the open ones were locked, so a settlement or cancellation
// that held them is seen).
constexpr TSql kSqlBaixarFechados{"previsao.baixar.fechados", R"sql(
SELECT id FROM financeiro.tb001
 WHERE idemp = :idemp AND (status IN ('F', 'C') OR (status IN ('A', 'P') AND vlrsld <= 0))
   AND id = ANY(CAST(:ids AS int[]))
 ORDER BY id
)sql"};

// The first failing check of the payment lines, numbered from 1; empty when all pass.
std::string ValidarLancamentos(const ordered_json& linhas) {
    int n = 0;
    for (const ordered_json& l : linhas) {
        ++n;
        if (TCommandBase::ReadInt(l, "idcnt", 0) < 1) return fmt::format("Lançamento {}: conta é obrigatória", n);
        if (TCommandBase::ReadInt(l, "idhistp", 0) < 1) return fmt::format("Lançamento {}: histórico é obrigatório", n);
        if (TCommandBase::ReadInt(l, "idtipdoc", 0) < 1)
            return fmt::format("Lançamento {}: forma de pgto é obrigatória", n);
        if (TCommandBase::ReadAmount(l, "vlr", kValorLancamento, TAmountRule::arAny) <= 0)
            return fmt::format("Lançamento {}: valor deve ser > zero", n);
        (void)LerTipoLancamento(l);
        (void)TCommandBase::ReadMoneyDate(l, "dtalnc");
    }
    return {};
}

// The rows take the kind and party of the first title: titles received and paid, or of two parties, in one
// settlement would post the money of all of them in one direction and to one party.
void ExigirUmTipoEFavorecido(const ordered_json& titulos) {
    const ordered_json& primeiro = titulos[0];
    for (const ordered_json& t : titulos) {
        if (TCommandBase::ReadText(t, "tiplnc") != TCommandBase::ReadText(primeiro, "tiplnc"))
            TCommandBase::Refuse("Títulos a receber e a pagar não podem ser baixados juntos: nada foi baixado");
        if (TCommandBase::ReadText(t, "tipfav") != TCommandBase::ReadText(primeiro, "tipfav") ||
            TCommandBase::ReadInt(t, "idfav", 0) != TCommandBase::ReadInt(primeiro, "idfav", 0))
            TCommandBase::Refuse("Títulos de favorecidos diferentes não podem ser baixados juntos: nada foi baixado");
    }
}

// Money settling a receivable comes in and money settling a payable goes out: a line without a kind takes the
// titles' one, and a line of the other kind is refused.
std::string TipoDaLinha(const ordered_json& linha, const std::string& tipoTitulos, int n) {
    if (TCommandBase::ReadText(linha, "tiplnc", {}, true).empty()) return tipoTitulos;
    const std::string tipo = LerTipoLancamento(linha);
    if (tipo != tipoTitulos)
        TCommandBase::Refuse(fmt::format(
            "Lançamento {}: tipo {} não corresponde aos títulos ({}): nada foi baixado",
            n,
            tipo,
            tipoTitulos == "C" ? "a receber" : "a pagar"
        ));
    return tipo;
}
}  // namespace

void TCommandPrevisao::GravarLancamentos(
    TTransaction& tx,
    const ordered_json& linhas,
    const ordered_json& titulo,
    const std::string& ids,
    const std::string& dtabaixa
) {
    const std::string tipoTitulos = ToUpperAscii(ReadText(titulo, "tiplnc"));
    int n = 0;
    for (const ordered_json& l : linhas) {
        ++n;
        const std::string dtalnc = ReadMoneyDate(l, "dtalnc").value_or(std::string());
        TSqlParams args{
            {"idemp", ReadInt(titulo, "idemp")},
            {"iduser", CurrentUserID()},
            {"tiplnc", TipoDaLinha(l, tipoTitulos, n)},
            {"idcnt", ReadInt(l, "idcnt", 0)},
            {"idhistp", ReadInt(l, "idhistp", 0)},
            {"idtipdoc", ReadInt(l, "idtipdoc", 0)},
            {"idccusto", RegistroOpcional(l, "idccusto")},
            {"idsetor", RegistroOpcional(l, "idsetor")},
            {"dtalnc", dtalnc.empty() ? dtabaixa : dtalnc},
            {"vlr", ReadAmount(l, "vlr", kValorLancamento, TAmountRule::arAny)},
            {"histcmp", ReadText(l, "histcmp", {}, true)},
            {"obs", ReadText(l, "obs", kTextoLivre, {}, true)},
            {"ids", ids},
            {"tipfav", ReadTextOrNull(titulo, "tipfav")},
            {"idfav", ReadInt(titulo, "idfav", 0)}};
        ContasDoHistorico(*this, ReadInt(l, "idhistp", 0), args);
        const int gravadas = tx.Command(kSqlBaixarLancamento, args);
        if (gravadas == 0) Refuse(fmt::format("Lançamento {}: conta não encontrada", n));
    }
}

TServerResponse TCommandPrevisao::ProcessBaixar(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);  // a settlement posts ledger rows, its undo takes them back
    const std::string idsTexto = ReadText(params, "ids", {}, true);
    if (idsTexto.empty()) return Fail("Informe os ids para baixar");
    std::string dtabaixa = ReadMoneyDate(params, "dtabaixa").value_or(std::string());
    if (dtabaixa.empty()) dtabaixa = ValueText(ExecuteScalar("SELECT CAST(CURRENT_DATE AS text)"));
    const ordered_json* linhas = ReadLines(params, "lancamentos");
    if (!linhas || linhas->empty()) return Fail("Informe pelo menos um lançamento");
    if (std::string erro = ValidarLancamentos(*linhas); !erro.empty()) return Fail(std::move(erro));
    const std::vector<int> ids = ReadIdList(params);
    if (ids.empty()) return Fail("Informe os ids para baixar");
    // A title named twice would take the lines meant for two.
    std::vector<int> distintos = ids;
    std::sort(distintos.begin(), distintos.end());
    if (std::adjacent_find(distintos.begin(), distintos.end()) != distintos.end())
        return Fail("Um título foi informado mais de uma vez: nada foi baixado");
    const TSqlParams alvo{{"ids", IntArrayParam(ids)}, {"idemp", CurrentCompanyID()}};

    // The titles and their money rows commit together: a failing ledger row leaves the titles open.
    std::vector<int> abertos;
    const std::optional<int> afetados = InTransaction([&](TTransaction& tx) -> std::optional<int> {
        // A settlement that waited for another one (or for a cancellation) finds the titles settled or taken back:
        // nothing is posted twice.
        for (const ordered_json& l : *linhas) ExigirReferencias(*this, l, "idtipdoc");  // held until it commits
        const ordered_json titulos = tx.Query(kSqlBaixarBloquear, alvo);
        if (titulos.empty()) return std::nullopt;
        for (const ordered_json& t : titulos) abertos.push_back(ReadInt(t, "id"));
        // The lines were meant for every title named: one settled, taken back, binned or unknown (another
        // settlement, a cancellation or a deletion came first, or the id is not the company's) would have its money
        // posted for the rest.
        const ordered_json fechados = tx.Query(kSqlBaixarFechados, alvo);
        if (!fechados.empty()) {
            std::vector<int> faltam;
            for (const ordered_json& t : fechados) faltam.push_back(ReadInt(t, "id"));
            Refuse(fmt::format("Título(s) {} já baixado(s) ou cancelado(s): nada foi baixado", fmt::join(faltam, ",")));
        }
        std::vector<int> faltam;
        for (const int id : distintos)
            if (std::find(abertos.begin(), abertos.end(), id) == abertos.end()) faltam.push_back(id);
        if (!faltam.empty())
            Refuse(fmt::format("Título(s) {} não encontrado(s) em aberto: nada foi baixado", fmt::join(faltam, ",")));
        ExigirUmTipoEFavorecido(titulos);
        const int n = tx.Command(
            kSqlBaixar,
            {{"ids", IntArrayParam(abertos)},
             {"idemp", CurrentCompanyID()},
             {"iduser", CurrentUserID()},
             {"dtabaixa", dtabaixa}}
        );
        if (n != static_cast<int>(abertos.size())) Refuse("Falha ao atualizar os registros (status inesperado)");
        GravarLancamentos(tx, *linhas, titulos[0], fmt::format("{}", fmt::join(abertos, ",")), dtabaixa);
        AcompanharAgendaFinTitulos(*this, CurrentCompanyID(), abertos);
        return n;
    });
    if (!afetados) return Fail("Nenhum registro pendente encontrado para baixar");
    Logger().Infof("previsao.baixar | ids={} | lancamentos={} | afetados={}", idsTexto, linhas->size(), *afetados);
    SincronizarAgenda(CurrentCompanyID());
    return Ok(
        fmt::format("{} título(s) baixado(s), {} lançamento(s) gerado(s)", *afetados, linhas->size()),
        {{"afetados", *afetados}}
    );
}

namespace {
// A title reopens with the value and balance its close replaced (kept by the table on every close): one partly paid
// before stays partly paid, and one an edit closed by lowering its value gets that value back. Titles closed before
// those were kept reopen whole.
constexpr TSql kSqlDesfazerBaixa{"previsao.desfazerbaixa", R"sql(
UPDATE financeiro.tb001
   SET status = CASE WHEN COALESCE(vlrsld_baixa, vlr_baixa, vlr) < COALESCE(vlr_baixa, vlr) THEN 'P' ELSE 'A' END,
       dtabx = NULL, vlr = COALESCE(vlr_baixa, vlr), vlrsld = COALESCE(vlrsld_baixa, vlr_baixa, vlr),
       vlrsld_baixa = NULL, vlr_baixa = NULL, vlr_recebido = 0,
       iduserupd = CAST(:iduser AS integer),
       log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Desfazer baixa pelo usuário '
             || CAST(CAST(:iduser AS integer) AS text)
 WHERE idemp = :idemp AND status = 'F' AND id = ANY(CAST(:ids AS int[]))
)sql"};
}  // namespace

namespace {
// The settled titles of the list, locked: a second undo waits and then finds them open.
constexpr TSql kSqlDesfazerBloquear{"previsao.desfazerbaixa.bloquear", R"sql(
SELECT id FROM financeiro.tb001
 WHERE idemp = :idemp AND status = 'F' AND id = ANY(CAST(:ids AS int[]))
 ORDER BY id
   FOR UPDATE
)sql"};
// The ledger rows settlements of those titles wrote and that were not taken back yet (idstb001 names the titles a
// settlement closed), with the settled titles outside the list that the same rows paid too.
constexpr TSql kSqlDesfazerLancamentos{"previsao.desfazerbaixa.lancamentos", R"sql(
WITH l AS (
    SELECT l.id, CAST(n AS integer) AS idtit
      FROM financeiro.tb004 l
     CROSS JOIN LATERAL regexp_split_to_table(l.idstb001, '\s*,\s*') AS n
     WHERE l.idemp = :idemp AND l.status <> 'C' AND COALESCE(l.idstb001, '') <> '' AND n ~ '^[0-9]{1,9}$'
), d AS (
    SELECT DISTINCT l.id FROM l WHERE l.idtit = ANY(CAST(:ids AS int[]))
)
SELECT COALESCE(array_to_string(ARRAY(SELECT id FROM d ORDER BY id), ','), '') AS lancamentos,
       COALESCE(array_to_string(ARRAY(
           SELECT DISTINCT l.idtit FROM l JOIN d ON d.id = l.id
             JOIN financeiro.tb001 t ON t.id = l.idtit AND t.idemp = :idemp AND t.status = 'F'
            WHERE l.idtit <> ALL(CAST(:ids AS int[]))
            ORDER BY l.idtit), ','), '') AS outros
)sql"};
// The ledger keeps its history: the rows are locked and marked taken back ('C'), which no statement restore
// reopens and no balance counts.
constexpr TSql kSqlDesfazerEstornarLancamentos{"previsao.desfazerbaixa.estornar", R"sql(
WITH alvo AS (
    SELECT id FROM financeiro.tb004
     WHERE idemp = :idemp AND status <> 'C' AND id = ANY(CAST(string_to_array(:lancamentos, ',') AS int[]))
     ORDER BY id
       FOR UPDATE
)
UPDATE financeiro.tb004 l
   SET status = 'C', iduserupd = CAST(:iduser AS integer),
       log = COALESCE(l.log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Baixa desfeita pelo usuário '
             || CAST(CAST(:iduser AS integer) AS text)
  FROM alvo
 WHERE l.id = alvo.id
)sql"};
}  // namespace

// Undoing a settlement takes back the ledger rows it wrote, in the transaction that reopens the titles; the rows
// are locked and marked, never deleted.
TServerResponse TCommandPrevisao::ProcessDesfazerBaixa(const ordered_json& params) {
    ExigirPermissaoExtrato(*this);
    const std::vector<int> ids = ReadIdList(params);
    if (ids.empty()) return Fail("Informe os ids para desfazer baixa");
    const int idemp = CurrentCompanyID();
    std::vector<int> baixados;
    const std::optional<int> afetados = InTransaction([&](TTransaction& tx) -> std::optional<int> {
        const ordered_json titulos = tx.Query(kSqlDesfazerBloquear, {{"ids", IntArrayParam(ids)}, {"idemp", idemp}});
        if (titulos.empty()) return std::nullopt;
        for (const ordered_json& t : titulos) baixados.push_back(ReadInt(t, "id"));
        const TSqlParams alvo{{"ids", IntArrayParam(baixados)}, {"idemp", idemp}};
        const std::optional<ordered_json> lancamentos = tx.QueryOne(kSqlDesfazerLancamentos, alvo);
        const std::string outros = ReadText(*lancamentos, "outros");
        if (!outros.empty())
            Refuse(fmt::format(
                "A mesma baixa também quitou o(s) título(s) {}: desfaça a baixa de todos eles juntos", outros
            ));
        tx.Command(
            kSqlDesfazerEstornarLancamentos,
            {{"idemp", idemp}, {"lancamentos", ReadText(*lancamentos, "lancamentos")}, {"iduser", CurrentUserID()}}
        );
        const int n = tx.Command(
            kSqlDesfazerBaixa, {{"ids", IntArrayParam(baixados)}, {"idemp", idemp}, {"iduser", CurrentUserID()}}
        );
        AcompanharAgendaFinTitulos(*this, idemp, baixados);
        return n;
    });
    SincronizarAgenda(idemp);
    if (!afetados) return Fail("Nenhum registro encontrado com status baixado");
    return Ok(fmt::format("{} registro(s) reaberto(s) com sucesso", *afetados), {{"afetados", *afetados}});
}

namespace {
constexpr TSql kSqlEmpresaDoEvento{"previsao.detalheagenda.empresa", R"sql(
SELECT codemp FROM geral.agenda_eventos WHERE origem_chave = :chave ORDER BY cod LIMIT 1
)sql"};
constexpr TSql kSqlDetalheAgenda{"previsao.detalheagenda", R"sql(
SELECT t.id, t.tiplnc, t.status, COALESCE(t.histcmp, '') AS histpad, CAST(t.vlrsld AS double precision) AS vlrsld,
       CAST(t.vlr AS double precision) AS vlrtot, TO_CHAR(t.dtavnc, 'YYYY-MM-DD') AS dtavnc,
       TO_CHAR(t.dtacd, 'YYYY-MM-DD') AS dtacad,
       COALESCE(CASE WHEN t.tipfav = 'C' THEN cli.nome WHEN t.tipfav IN ('F', 'Fr') THEN frn.nome
                     WHEN t.tipfav = 'L' THEN fun.nome END, '') AS nomefav,
       '' AS centrocusto, CURRENT_DATE - t.dtavnc AS dias_atraso
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes cli ON t.tipfav = 'C' AND cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON t.tipfav IN ('F', 'Fr') AND frn.cod = t.idfav
  LEFT JOIN geral.funcnr fun ON t.tipfav = 'L' AND fun.codemp = t.idemp AND fun.cod = t.idfav
 WHERE t.idemp = :codemp AND t.tiplnc = :tiplnc AND t.status IN ('A', 'P', 'I') AND t.vlrsld > 0
   AND CASE CAST(:janela AS text)
           WHEN 'atraso' THEN t.dtavnc < CURRENT_DATE
           WHEN 'hoje' THEN t.dtavnc = CURRENT_DATE
           ELSE t.dtavnc > CURRENT_DATE AND t.dtavnc <= CURRENT_DATE + 7 END
 ORDER BY t.dtavnc, t.vlrsld DESC, t.id
 LIMIT 200
)sql"};

struct TDetalhe {
    std::string_view Tipo, Tiplnc, Janela;
};
constexpr TDetalhe kDetalhes[] = {
    {"receber_atraso", "C", "atraso"},
    {"pagar_atraso", "D", "atraso"},
    {"receber_hoje", "C", "hoje"},
    {"pagar_hoje", "D", "hoje"},
    {"receber_7dias", "C", "7dias"},
    {"pagar_7dias", "D", "7dias"},
};
}  // namespace

TServerResponse TCommandPrevisao::ProcessDetalheAgenda(const ordered_json& params) {
    const std::string tipo = ToLowerAscii(ReadText(params, "tipo", {}, true));
    if (tipo.empty()) return Fail("Parâmetro \"tipo\" obrigatório");
    int codemp = CurrentCompanyID();
    if (const std::string chave = ReadText(params, "chave", {}, true); !chave.empty()) {
        const int64_t doEvento = ValueInt64(ExecuteScalar(kSqlEmpresaDoEvento, {{"chave", chave}}));
        if (doEvento > 0) {
            codemp = static_cast<int>(doEvento);
            if (codemp != CurrentCompanyID()) CheckCompanyScope(codemp);
        }
    }
    const auto detalhe =
        std::find_if(std::begin(kDetalhes), std::end(kDetalhes), [&](const TDetalhe& d) { return d.Tipo == tipo; });
    if (detalhe == std::end(kDetalhes)) return Fail("Tipo inválido: " + tipo);
    ordered_json itens =
        ExecuteQuery(kSqlDetalheAgenda, {{"codemp", codemp}, {"tiplnc", detalhe->Tiplnc}, {"janela", detalhe->Janela}});
    const size_t total = itens.size();
    return Ok({}, {{"itens", std::move(itens)}, {"total", total}, {"tipo", tipo}});
}

void TCommandPrevisao::SincronizarAgenda(int codemp) {
    SincronizarAgendaFinResumos(*this, codemp);
}

TServerResponse TCommandPrevisao::Execute(std::string_view command, const ordered_json& params) {
    try {
        EnsureOnce("previsao.colunas_boleto", kSqlColunasBoleto);
        FiscalGarantirGuarda(*this, kGuardaBoleto);  // a settlement or the bin meets the title's boleto
        GarantirAgendaFinResumos(*this);             // a title change marks the summaries in its transaction
    } catch (const std::exception& e) {
        LogError(fmt::format("previsao.{}", command), e);
        return Fail(AnswerText(e));
    }
    Logger().Debugf("TCommandPrevisao.Execute: {}", command);
    using C = TCommandPrevisao;
    static constexpr TAction<C> kActions[] = {
        {"previsao.listar", &C::ProcessListar, "Erro ao listar previsões: ", "previsao.listar"},
        {"previsao.obter", &C::ProcessObter, "Erro ao obter previsão: ", "previsao.obter"},
        {"previsao.novo", &C::ProcessNovo, "Erro ao cadastrar previsão: ", "previsao.novo", {}, {}, true},
        {"previsao.alterar", &C::ProcessAlterar, "Erro ao alterar previsão: ", "previsao.alterar", {}, {}, true},
        {"previsao.excluir", &C::ProcessExcluir, "Erro ao excluir previsão: ", "previsao.excluir", {}, {}, true},
        {"previsao.desfazerexcl",
         &C::ProcessDesfazerExcl,
         "Erro ao restaurar previsão: ",
         "previsao.desfazerexcl",
         {},
         {},
         true},
        {"previsao.baixar", &C::ProcessBaixar, "Erro ao baixar previsão: ", "previsao.baixar", {}, {}, true},
        {"previsao.desfazerbaixa",
         &C::ProcessDesfazerBaixa,
         "Erro ao desfazer baixa: ",
         "previsao.desfazerbaixa",
         {},
         {},
         true},
        {"previsao.detalheagenda", &C::ProcessDetalheAgenda, "", "previsao.detalheagenda"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em previsao: "});
}
