/*
 * Answers the cash-register commands: maintaining registers, opening and closing their sessions,
 * repairing the open flag, and producing session lists and statements. Execute matches the command
 * name in a table and calls a handler, which reads its parameters, checks company access, runs the
 * SQL constants defined first and builds the reply. A register row carries a flag, staabtrfch,
 * beside its session rows in vendas.ctrlcx; closing writes both in one transaction so that they
 * agree. Opening checks the password here and then leaves the work to a database function.
 * Handlers that change data write an audit entry only after the change succeeded.
 */
#include "commands/sales/uCommandCaixa.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uClientSession.hpp"
#include "core/uJoinedText.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Handed to QueryPage as the sort columns for caixa.listar. Each name must be a column that
// kSqlListar returns, and that query has no ORDER BY of its own for its rows because the paging
// call supplies it.
constexpr std::string_view kOrdemCaixas[] = {"nome", "cod"};

// A session is open while its status is 'A' or it has no closing time. A user id is shown as the name of the
// user's employee.
constexpr TSql kSqlListar{"caixa.listar", R"sql(
SELECT c.cod, c.codemp, c.nome, c.dtacad, c.dtaultalt, c.hrsabtr, c.hrsfecha, c.staabtrfch, c.ctrlfnccxvnd,
       (SELECT s.cod FROM vendas.ctrlcx s
         WHERE s.codcx = c.cod AND s.codemp = c.codemp AND (s.status = 'A' OR s.dtafch IS NULL)
         ORDER BY s.dtabrt DESC NULLS LAST, s.cod DESC LIMIT 1) AS codctrlcx_aberto
  FROM vendas.caixa c
 WHERE c.codemp = :codemp
)sql"};

// Both sides of the LIKE are upper-cased, so case does not matter: the term "bal" arrives as
// "%bal%" and finds "Balcão 1". At most 50 rows come back, and the reply has no marker for a cut
// list.
constexpr TSql kSqlBuscar{"caixa.buscar", R"sql(
SELECT cod, codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd
  FROM vendas.caixa
 WHERE codemp = :codemp AND UPPER(nome) LIKE UPPER(:termo)
 ORDER BY nome, cod
 LIMIT 50
)sql"};

// The companies arrive as one parameter cast to an int array. A register of a company outside that
// list gives no row, exactly as a code that does not exist, so the caller cannot tell the two
// apart.
constexpr TSql kSqlObter{"caixa.obter", R"sql(
SELECT cod, codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd
  FROM vendas.caixa
 WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// Times of day are stored on the fixed date 2000-01-01; an empty text as NULL.
constexpr TSql kSqlNovo{"caixa.novo", R"sql(
INSERT INTO vendas.caixa (codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd)
VALUES (:codemp, :nome, CURRENT_DATE, CURRENT_DATE,
        CASE WHEN CAST(:hrsabtr AS text) = '' THEN NULL ELSE CAST('2000-01-01 ' || :hrsabtr AS timestamp) END,
        CASE WHEN CAST(:hrsfecha AS text) = '' THEN NULL ELSE CAST('2000-01-01 ' || :hrsfecha AS timestamp) END,
        :staabtrfch, :ctrlfnccxvnd)
RETURNING cod
)sql"};

// The company condition is repeated here, so the update does not depend on an earlier check still
// being true. An hour sent as "08:30" is stored as 2000-01-01 08:30, and an empty one clears the
// column. The register's company and its creation date are left as they are.
constexpr TSql kSqlAlterar{"caixa.alterar", R"sql(
UPDATE vendas.caixa
   SET nome = :nome, dtaultalt = CURRENT_DATE,
       hrsabtr = CASE WHEN CAST(:hrsabtr AS text) = '' THEN NULL
                      ELSE CAST('2000-01-01 ' || :hrsabtr AS timestamp) END,
       hrsfecha = CASE WHEN CAST(:hrsfecha AS text) = '' THEN NULL
                       ELSE CAST('2000-01-01 ' || :hrsfecha AS timestamp) END,
       staabtrfch = :staabtrfch, ctrlfnccxvnd = :ctrlfnccxvnd
 WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// Only the existence of a row matters here; RegisterInReach passes the companies the session may
// write to, not the wider list used for reading.
constexpr TSql kSqlCaixaAlcancavel{"caixa.alcancavel", R"sql(
SELECT cod FROM vendas.caixa WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// What names a register. Sessions carry a key to it, and cash lines belong to a session; sales name it by code
// alone (a sale may be opened on it without a session), and the sale's opening holds the register until it commits.
constexpr TUsoRegistro kUsosCaixa[] = {
    {"vendas.ctrlcx", "codcx = :cod", "sessão(ões) de caixa", true},
    {"vendas.extrcx",
     "codctrlcx IN (SELECT s.cod FROM vendas.ctrlcx s WHERE s.codcx = :cod)",
     "lançamento(s) de caixa",
     true},
    {"vendas.vnd", "codcx = :cod", "venda(s)", true},
};

// The key needs :cod and :empresas, while the conditions in kUsosCaixa need :cod alone, so
// ProcessExcluir binds one parameter set for both. The refusal text has two places, for a count
// and the label of the use, as in "caixa possui 3 venda(s)".
constexpr TExclusaoGuardada kExclusaoCaixa{
    .Tabela = "vendas.caixa",
    .Chave = "cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))",
    .Usos = kUsosCaixa,
    .Recusa = "Não é possível excluir: caixa possui {} {}",
};

// The session list and its totals by form of payment share one filter: status 'A' lists the open sessions opened
// in the date range, 'F' the closed ones in the range and every open one, anything else both.
constexpr std::string_view kSqlSessoesFiltro =
    R"sql( WHERE s.codemp = :codemp AND (CAST(:codcx AS int) = 0 OR s.codcx = :codcx)
   AND (CASE WHEN :status = 'A'
             THEN (s.status = 'A' OR s.dtafch IS NULL)
                  AND ((CAST(:dataini AS date) IS NULL OR CAST(s.dtabrt AS date) >= CAST(:dataini AS date))
                       AND (CAST(:datafim AS date) IS NULL OR CAST(s.dtabrt AS date) <= CAST(:datafim AS date)))
             WHEN :status = 'F'
             THEN (s.status = 'F' AND s.dtafch IS NOT NULL
                   AND ((CAST(:dataini AS date) IS NULL OR CAST(s.dtabrt AS date) >= CAST(:dataini AS date))
                        AND (CAST(:datafim AS date) IS NULL OR CAST(s.dtabrt AS date) <= CAST(:datafim AS date))))
                  OR (s.status = 'A' OR s.dtafch IS NULL)
             ELSE ((CAST(:dataini AS date) IS NULL OR CAST(s.dtabrt AS date) >= CAST(:dataini AS date))
                   AND (CAST(:datafim AS date) IS NULL OR CAST(s.dtabrt AS date) <= CAST(:datafim AS date)))
                  OR (s.status = 'A' OR s.dtafch IS NULL)
        END)
)sql";
// The session's vlrtot is net: credits of 100 and debits of 30 give 70, and a line marked neither
// 'C' nor 'D' adds 0. The left join keeps a session whose register row is not found, with an empty
// name. A user's name is found only if his employee record belongs to the session's company. The
// alias s is what the shared filter refers to.
constexpr std::string_view kSqlSessoesColunas = R"sql(
SELECT s.cod, s.status, s.codemp, s.codcx, COALESCE(c.nome, '') AS nomecx,
       COALESCE(to_char(s.dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt,
       COALESCE(to_char(s.dtafch, 'DD/MM/YYYY HH24:MI'), '') AS dtafch,
       COALESCE(s.rspbrt, 0) AS rspbrt,
       COALESCE((SELECT f.nome FROM usuario."user" u JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = s.rspbrt), '') AS nomerspbrt,
       COALESCE(s.rspfch, 0) AS rspfch,
       COALESCE((SELECT f.nome FROM usuario."user" u JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = s.rspfch), '') AS nomerspfch,
       CAST(COALESCE(s.vlrabrt, 0) AS float8) AS vlrabrt, CAST(COALESCE(s.vlrfchm, 0) AS float8) AS vlrfchm,
       CAST(COALESCE((SELECT SUM(x.vlrtot * (CASE x.stadebcrd WHEN 'C' THEN 1 WHEN 'D' THEN -1 ELSE 0 END))
                        FROM vendas.extrcaixafrmpgto x
                       WHERE x.codctrlcx = s.cod), 0) AS float8) AS vlrtot
  FROM vendas.ctrlcx s
  LEFT JOIN vendas.caixa c ON c.cod = s.codcx
)sql";
// Sessions without an opening time sort after the dated ones, and the code settles equal times so
// that the order is stable. The list stops at 200 sessions.
constexpr std::string_view kSqlSessoesOrdem = R"sql( ORDER BY s.dtabrt DESC NULLS LAST, s.cod DESC
 LIMIT 200
)sql";
// The three parts become one statement, in the order SELECT, WHERE, ORDER BY. Whoever runs it must
// bind every parameter named in the filter: codemp, codcx, status, dataini and datafim.
constexpr TSql kSqlCtrlListar{"caixa.ctrllistar", kJoinedText<kSqlSessoesColunas, kSqlSessoesFiltro, kSqlSessoesOrdem>};

// Grouping is by code alone, so the name has to go through MAX; a code without a row in
// financeiro.tb003 shows as "Outro". The inner join means a session without payment lines adds
// nothing here, though it still appears in the session list. The sign rule is the one used for
// vlrtot in the session list.
constexpr std::string_view kSqlResumoSessoesColunas = R"sql(
SELECT x.codfrmpgto, COALESCE(MAX(f.nome), 'Outro') AS nome,
       CAST(SUM(COALESCE(x.vlrtot, 0) * (CASE x.stadebcrd WHEN 'C' THEN 1 WHEN 'D' THEN -1 ELSE 0 END)) AS float8)
         AS vlrtot
  FROM vendas.ctrlcx s
  JOIN vendas.extrcaixafrmpgto x ON x.codctrlcx = s.cod
  LEFT JOIN financeiro.tb003 f ON f.id = x.codfrmpgto
)sql";
// The 3 and the 1 are positions in the select list, the total and the form's code. Reordering the
// columns in kSqlResumoSessoesColunas would silently change the sort.
constexpr std::string_view kSqlResumoSessoesAgrupar = R"sql( GROUP BY x.codfrmpgto
 ORDER BY 3 DESC, 1
)sql";
// Takes the same parameters as kSqlCtrlListar, which lets ProcessCtrlListar pass one set to both.
constexpr TSql kSqlResumoFrmPgto{
    "caixa.ctrllistar.resumo", kJoinedText<kSqlResumoSessoesColunas, kSqlSessoesFiltro, kSqlResumoSessoesAgrupar>};

// The opener is named by his employee record, or by his own user name when he has none in the company.
constexpr TSql kSqlSessaoAberta{"caixa.sessaoaberta", R"sql(
SELECT s.cod, to_char(s.dtabrt, 'DD/MM/YYYY HH24:MI') AS dtabrt, COALESCE(s.rspbrt, 0) AS rspbrt,
       COALESCE((SELECT COALESCE(NULLIF(f.nome, ''), NULLIF(u.nome, ''), u.login)
                   FROM usuario."user" u
                   LEFT JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = s.rspbrt), '') AS nomerspbrt
  FROM vendas.ctrlcx s
 WHERE s.codcx = :codcx AND (s.status = 'A' OR s.dtafch IS NULL)
 ORDER BY s.dtabrt DESC NULLS LAST, s.cod DESC
 LIMIT 1
)sql"};

// Who opens a register holds the sales right: the logins that hold every right by name, else the sales module or
// its access flag.
constexpr TSql kSqlSenhaUsuario{"caixa.abrir.senha", R"sql(
SELECT senha, status IS TRUE AS ativo,
       (lower(btrim(login)) = ANY(CAST('{admin,administrador,suporte}' AS text[])) OR md_vendas IS TRUE
        OR acesso_vendas IS TRUE) AS direito
  FROM usuario."user"
 WHERE cod = :cod
)sql"};

// The arguments are positional, so their order must follow the function's signature. The alias
// retorno is the field name AbrirSessao reads the answer from.
constexpr TSql kSqlAbrir{"caixa.abrir", R"sql(
SELECT vendas.f_abrircaixavendas(:codcx, :idemp, :coduser, :passuser, :dnh, :crd, :deb, :hora) AS retorno
)sql"};

// Gives the register a session belongs to, and doubles as the access check: a session of a company
// outside the list gives no row.
constexpr TSql kSqlSessaoPorCod{"caixa.sessao", R"sql(
SELECT s.cod, s.codcx FROM vendas.ctrlcx s
 WHERE s.cod = :cod AND s.codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// The named session, locked: a close sent twice (or by two stations) finds the first one's result. Only its
// status changes, so a sale being opened on it (holding it FOR KEY SHARE) does not hold the close back.
constexpr TSql kSqlFecharSessaoAberta{"caixa.fechar.sessao", R"sql(
SELECT s.cod FROM vendas.ctrlcx s
 WHERE s.cod = :codctrlcx AND (s.status = 'A' OR s.dtafch IS NULL)
   FOR NO KEY UPDATE
)sql"};

// Closes every open session of the register, not just the named one. If 41 and 42 are both open
// and 42 is closed with a count of 150, then 42 records 150 and 41 records 0. Setting both status
// and dtafch matters, because a session with either one unset still counts as open.
constexpr TSql kSqlFecharSessoes{"caixa.fechar", R"sql(
UPDATE vendas.ctrlcx s
   SET status = 'F', dtafch = now(), rspfch = :rspfch,
       vlrfchm = CASE WHEN s.cod = :codctrlcx THEN CAST(:vlrfchm AS numeric) ELSE 0 END
 WHERE s.codcx = :codcx AND (s.status = 'A' OR s.dtafch IS NULL)
)sql"};

// There is no company condition here, so the caller must have established access before running
// it.
constexpr TSql kSqlFlagFechado{"caixa.flag.fechado", R"sql(
UPDATE vendas.caixa SET staabtrfch = FALSE WHERE cod = :codcx
)sql"};

// Derives the flag from the sessions with the same test for "open" used by the other queries, and
// returns the value just written so that no second read is needed.
constexpr TSql kSqlCorrigirStatus{"caixa.corrigirstatus", R"sql(
UPDATE vendas.caixa c
   SET staabtrfch = EXISTS (SELECT 1 FROM vendas.ctrlcx s
                             WHERE s.codcx = c.cod AND (s.status = 'A' OR s.dtafch IS NULL))
 WHERE c.cod = :codcx
RETURNING c.staabtrfch
)sql"};

// The heading of a statement. It is also the access check for the statement, since the queries for
// lines, forms and products filter by session code alone and run only after this one found a row.
constexpr TSql kSqlExtratoSessao{"caixa.extrato.sessao", R"sql(
SELECT s.cod, s.status, s.codemp, s.codcx, COALESCE(c.nome, '') AS nomecx,
       COALESCE(to_char(s.dtabrt, 'DD/MM/YYYY HH24:MI'), '') AS dtabrt,
       COALESCE(to_char(s.dtafch, 'DD/MM/YYYY HH24:MI'), '') AS dtafch,
       COALESCE(s.rspbrt, 0) AS rspbrt,
       COALESCE((SELECT f.nome FROM usuario."user" u JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = s.rspbrt), '') AS nomerspbrt,
       COALESCE(s.rspfch, 0) AS rspfch,
       COALESCE((SELECT f.nome FROM usuario."user" u JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = s.rspfch), '') AS nomerspfch,
       CAST(COALESCE(s.vlrabrt, 0) AS float8) AS vlrabrt, CAST(COALESCE(s.vlrfchm, 0) AS float8) AS vlrfchm
  FROM vendas.ctrlcx s
  LEFT JOIN vendas.caixa c ON c.cod = s.codcx
 WHERE s.cod = :cod AND s.codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// Lines come in the order they were entered, with the code deciding between equal times. A line
// without a matching client or sale still appears, with empty texts in their place.
constexpr TSql kSqlExtratoLinhas{"caixa.extrato.linhas", R"sql(
SELECT e.cod, e.codcli, COALESCE(cl.nome, '') AS nomecli, e.codvnd, e.stadebcrd,
       to_char(e.hrslnc, 'DD/MM/YYYY HH24:MI:SS') AS hrslnc,
       CAST(COALESCE(e.vlrtot, 0) AS float8) AS vlrtot, CAST(COALESCE(e.vlrdsc, 0) AS float8) AS vlrdsc,
       CAST(COALESCE(e.vlrtotliq, 0) AS float8) AS vlrtotliq, e.hist, COALESCE(e.ndoc, '') AS ndoc,
       COALESCE((SELECT f.nome FROM usuario."user" u JOIN geral.funcnr f ON f.cod = u.cod_resp AND f.codemp = s.codemp
                  WHERE u.cod = e.coduser), '') AS nomeuser,
       COALESCE((SELECT v.obs FROM vendas.vnd v WHERE v.cod = e.codvnd), '') AS obsficha
  FROM vendas.extrcx e
  JOIN vendas.ctrlcx s ON s.cod = e.codctrlcx
  LEFT JOIN geral.clientes cl ON cl.cod = e.codcli AND cl.codemp = e.codemp
 WHERE e.codctrlcx = :cod
 ORDER BY e.hrslnc, e.cod
)sql"};

// Only 'D' subtracts here and any other mark adds, which is the rule ProcessExtrato uses for its
// own totals. The ORDER BY positions are the total and then the form's code.
constexpr TSql kSqlExtratoFormas{"caixa.extrato.formas", R"sql(
SELECT x.codfrmpgto, COALESCE(MAX(f.nome), 'Outro') AS nomefrmpgto,
       CAST(SUM(COALESCE(x.vlrtot, 0) * CASE WHEN x.stadebcrd = 'D' THEN -1 ELSE 1 END) AS float8) AS vlrtot,
       COUNT(*) AS qtdlanc
  FROM vendas.extrcaixafrmpgto x
  LEFT JOIN financeiro.tb003 f ON f.id = x.codfrmpgto
 WHERE x.codctrlcx = :cod
 GROUP BY x.codfrmpgto
 ORDER BY 3 DESC, 1
)sql"};

// What the session sold: a statement line taken back (it has a counter-row) sold nothing.
constexpr TSql kSqlExtratoProdutos{"caixa.extrato.produtos", R"sql(
SELECT i.codprod, COALESCE(MAX(p.nome), 'Produto #' || i.codprod) AS nomeprod,
       CAST(SUM(COALESCE(i.qtde, 0)) AS float8) AS qtde, CAST(SUM(COALESCE(i.vlrtot, 0)) AS float8) AS vlrtot,
       COALESCE(MAX(u.nome), '') AS undnome
  FROM vendas.extrcx e
  JOIN vendas.vnditns i ON i.codvnd = e.codvnd
  LEFT JOIN estoque.prdto p ON p.cod = i.codprod AND p.codemp = e.codemp
  LEFT JOIN estoque.und u ON u.cod = p.codund
 WHERE e.codctrlcx = :cod AND e.codestorno IS NULL
   AND NOT EXISTS (SELECT 1 FROM vendas.extrcx r WHERE r.codestorno = e.cod)
 GROUP BY i.codprod
 ORDER BY 4 DESC, 1
)sql"};

// The first place takes the opening time and the second the session number, in the order JaAberto
// passes them.
constexpr std::string_view kMsgJaAberto =
    "Este caixa já possui uma sessão aberta desde {}. Feche a sessão atual antes de abrir uma nova (sessão: {}).";
// The session's amounts (vendas.ctrlcx: numeric(18,2)).
constexpr TNumericWidth kValorSessao{18, 2};

// One wording serves a register out of reach, a wrong password, a deactivated user, a missing
// right and a refusal by the database function. The caller therefore does not learn from the text
// which check failed; keep new refusals in this path to the same message.
constexpr std::string_view kMsgRecusa =
    "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este caixa.";

// The answer to opening a register that already has an open session.
TServerResponse JaAberto(const ordered_json& sessao) {
    // The row must come from kSqlSessaoAberta, whose dtabrt is already formatted as text for
    // display.
    const std::string dtabrt = TCommandBase::ReadText(sessao, "dtabrt");
    const int cod = TCommandBase::ReadInt(sessao, "cod");
    // The session number is also sent as a field of its own, so the client can act on that session
    // without taking it out of the message.
    return {rsError, fmt::format(kMsgJaAberto, dtabrt, cod), {{"codctrlcx_aberto", cod}, {"dtabrt", dtabrt}}};
}
}  // namespace

// Uses the writable companies, so a register the user may only read counts as out of reach.
// Handlers call it before statements that filter by register code alone, such as kSqlSessaoAberta
// and kSqlCorrigirStatus.
bool TCommandCaixa::RegisterInReach(int codcx) {
    return QueryOne(kSqlCaixaAlcancavel, {{"cod", codcx}, {"empresas", WritableCompaniesParam()}}).has_value();
}

// Makes no company check itself; callers go through RegisterInReach first. An empty result means
// that no session of the register is open.
std::optional<ordered_json> TCommandCaixa::OpenSession(int codcx) {
    return QueryOne(kSqlSessaoAberta, {{"codcx", codcx}});
}

TServerResponse TCommandCaixa::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    // Read here for the log line. QueryPage works from the parameters again, with the same limits
    // of 50 by default and 200 at most, and the reply reports the paging it returned.
    const TPaging paging = ReadPaging(params, 50, 200);
    Logger().Debugf("caixa.listar | codemp={} | pagina={} | limite={}", codemp, paging.Page, paging.Limit);
    TPage page = QueryPage(
        kSqlListar,
        {{"codemp", codemp}},
        params,
        {.OrderBy = kOrdemCaixas, .TieBreak = "cod", .DefaultLimit = 50, .MaxLimit = 200, .OrderKey = "ordem"}
    );
    // Counted before the rows are moved into the reply, because after the move page.Items can no
    // longer be relied on. With 120 registers and a limit of 50, the first page reads "50 de 120
    // caixa(s)".
    const auto n = static_cast<int64_t>(page.Items.size());
    Logger().Debugf("caixa.listar retornou {} de {}", n, page.Total);
    return Ok(
        fmt::format("{} de {} caixa(s)", n, page.Total),
        {{"items", std::move(page.Items)},
         {"total", page.Total},
         {"pagina", page.Paging.Page},
         {"limite", page.Paging.Limit}}
    );
}

TServerResponse TCommandCaixa::ProcessBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    // An empty term would become the pattern "%%", which matches every register that has a name.
    if (termo.empty()) return Fail("Informe um termo para busca");
    const int codemp = ReadCodEmp(params);
    ordered_json items = ExecuteQuery(kSqlBuscar, {{"codemp", codemp}, {"termo", "%" + termo + "%"}});
    const size_t n = items.size();
    return Ok(fmt::format("{} caixa(s) encontrado(s)", n), {{"items", std::move(items)}, {"total", n}});
}

TServerResponse TCommandCaixa::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("Código do caixa é obrigatório");
    // Reading is allowed for all companies the session can reach, whereas the handlers that change
    // a register pass the writable ones.
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    if (!row) return Fail("Caixa não encontrado");
    return Ok("Caixa obtido com sucesso", {{"caixa", std::move(*row)}});
}

TServerResponse TCommandCaixa::ProcessNovo(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const int codemp = ReadWritableCodEmp(*this, params);
    // The insert returns the new code, which is the only proof of success used below. For
    // staabtrfch the text "A" stores true and anything else stores false; a missing value falls
    // back to "F".
    const int64_t cod = ValueInt64(ExecuteScalar(
        kSqlNovo,
        {{"codemp", codemp},
         {"nome", nome},
         {"hrsabtr", ReadText(params, "hrsabtr", {}, true)},
         {"hrsfecha", ReadText(params, "hrsfecha", {}, true)},
         {"staabtrfch", ReadText(params, "staabtrfch", "F", true) == "A"},
         {"ctrlfnccxvnd", ReadBool(params, "ctrlfnccxvnd")}}
    ));
    if (cod < 1) return Fail("Falha ao cadastrar caixa");
    LogAudit("caixa.novo", params);
    Logger().Infof("caixa.novo | Novo caixa cod={} nome={}", cod, nome);
    return Ok("Caixa cadastrado com sucesso", {{"cod", cod}});
}

TServerResponse TCommandCaixa::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("Código do caixa é obrigatório");
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    // Answers an unknown register and one outside the writable companies alike, before the update
    // is tried.
    if (!RegisterInReach(cod)) return Fail("Caixa não encontrado");
    const int afetados = ExecuteCommand(
        kSqlAlterar,
        {{"cod", cod},
         {"empresas", WritableCompaniesParam()},
         {"nome", nome},
         {"hrsabtr", ReadText(params, "hrsabtr", {}, true)},
         {"hrsfecha", ReadText(params, "hrsfecha", {}, true)},
         {"staabtrfch", ReadText(params, "staabtrfch", "F", true) == "A"},
         {"ctrlfnccxvnd", ReadBool(params, "ctrlfnccxvnd")}}
    );
    // Reached when the register stopped matching between the check above and the update, for
    // example because another user deleted it.
    if (afetados == 0) return Fail("Caixa não encontrado para alteração");
    LogAudit("caixa.alterar", params);
    return Ok("Caixa alterado com sucesso", {{"cod", cod}, {"afetados", afetados}});
}

TServerResponse TCommandCaixa::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("Código do caixa é obrigatório");
    if (!RegisterInReach(cod)) return Fail("Caixa não encontrado");
    // These two values feed both the key of the delete and the conditions that look for uses of
    // the register.
    const TSqlParams chave{{"cod", cod}, {"empresas", WritableCompaniesParam()}};
    // A register with history is kept: its sessions, lines and sales would name nothing.
    const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoCaixa, chave);
    // A refusal means the register is still in use and was kept. Zero rows without a refusal means
    // it had already gone since the check above, so the two cases get different answers.
    if (r.Recusa) return Fail(*r.Recusa);
    if (r.Afetados == 0) return Fail("Caixa não encontrado para exclusão");
    LogAudit("caixa.excluir", params);
    return Ok("Caixa excluído com sucesso", {{"cod", cod}});
}

TServerResponse TCommandCaixa::ProcessCtrlListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    // One set of values for both queries, so the list and the summary by form of payment select
    // sessions by the same rules. A codcx of 0 takes all registers of the company, and a null date
    // leaves that end of the range open.
    const TSqlParams filtro = {
        {"codemp", codemp},
        {"codcx", ReadInt(params, "codcx")},
        {"status", ReadText(params, "status", {}, true)},
        {"dataini", ReadDate(params, "dataini")},
        {"datafim", ReadDate(params, "datafim")},
    };
    ordered_json sessoes = ExecuteQuery(kSqlCtrlListar, filtro);
    double totalGeral = 0;
    // Adds the net totals of the rows just read: sessions of 70 and -20 give 50. It has to run
    // before the rows are moved into the reply.
    for (const ordered_json& s : sessoes) totalGeral += ReadDecimal(s, "vlrtot");
    ordered_json resumo = ExecuteQuery(kSqlResumoFrmPgto, filtro);
    const size_t n = sessoes.size();
    return Ok(
        fmt::format("{} sessão(ões)", n),
        {{"sessoes", std::move(sessoes)},
         {"total", n},
         {"totalGeral", totalGeral},
         {"resumoFrmPgto", std::move(resumo)}}
    );
}

TServerResponse TCommandCaixa::ProcessAbrir(const ordered_json& params) {
    const int codcx = ReadInt(params, "codcx");
    if (codcx < 1) return Fail("Código do caixa é obrigatório");
    try {
        // Covers the gap between AbrirSessao's lookup of an open session and the database
        // function's own check: two stations can both find the register closed, and the later one
        // is then refused by the function with an exception.
        return AbrirSessao(codcx, params);
    } catch (const std::exception& e) {
        // The database function's own refusal of a register already open, unseen by the first lookup, is answered
        // as that lookup answers it; any other failure is the action's.
        if (ToLowerAscii(e.what()).find("já esta aberto") == std::string::npos) throw;
    }
    // Looks again for the session that won, so that the answer can carry its number and opening
    // time. A failure of this lookup is dropped, since it only adds detail to an answer already
    // known.
    try {
        if (std::optional<ordered_json> aberta = OpenSession(codcx)) return JaAberto(*aberta);
    } catch (const std::exception&) {
        // The answer below stands without the session's data.
    }
    // Also the answer when the other session was closed again before the second lookup found it.
    return Fail("Este caixa já possui uma sessão aberta. Feche-a antes de abrir uma nova.");
}

namespace {
// The user's password or state changed between the check and the opening: the opening is rolled back.
struct TSenhaAlterada {};
}  // namespace

TServerResponse TCommandCaixa::AbrirSessao(int codcx, const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    // Another user's id may be given, for instance when he types his password at this station. All
    // checks below concern that user and not the one logged in.
    const int coduser = ReadInt(params, "coduser", CurrentUserID());
    // A register out of reach is refused as one that cannot be opened, before anything of its sessions is told.
    if (!RegisterInReach(codcx)) return Fail(std::string(kMsgRecusa));
    // The opening amounts (numeric(18,2)) are never negative; read before the password is tried.
    const double dnh = ReadAmount(params, "dnh", kValorSessao, TAmountRule::arNotNegative);
    const double crd = ReadAmount(params, "crd", kValorSessao, TAmountRule::arNotNegative);
    const double deb = ReadAmount(params, "deb", kValorSessao, TAmountRule::arNotNegative);
    // Comes before the password is tried, so asking to open a register that is already open costs
    // the user no login attempt.
    if (std::optional<ordered_json> aberta = OpenSession(codcx)) return JaAberto(*aberta);

    // Stored passwords are Argon2id: verified here, so the database function is never given one. The check is a
    // login of that user: throttled with that user's logins, one Argon2id verification whatever is stored.
    const std::shared_ptr<const TClientInfo> sessao = CurrentSession();
    // The key joins the database name and the user id, as in "staff:loja:7", so equal ids in
    // different databases are counted apart. Each admitted attempt must end in Falhou or Sucesso
    // below.
    TLoginThrottle::TTentativa tentativa =
        TentarSenha(fmt::format("staff:{}:{}", sessao ? sessao->DatabaseName : std::string(), coduser));
    // While the user has to wait, the password is not looked at, so even a correct one gets the
    // waiting message.
    if (!tentativa.Admitida()) return Fail(MensagemAguarde(tentativa.Espera()));
    const std::optional<ordered_json> usuario = QueryOne(kSqlSenhaUsuario, {{"cod", coduser}});
    const std::string senha = ReadText(params, "passuser", {}, true);
    // An unknown user leaves this empty and still goes through the verification below, so he takes
    // the same path as a wrong password.
    const std::string stored = usuario ? ReadText(*usuario, "senha") : std::string();
    if (!VerifyPassword(senha, stored).Ok) {
        tentativa.Falhou();
        return Fail(std::string(kMsgRecusa));
    }
    // Recorded as soon as the password is right, before the state and the right are examined: a
    // user refused for those reasons has not failed a login.
    tentativa.Sucesso();
    if (!ReadBool(*usuario, "ativo")) return Fail(std::string(kMsgRecusa));  // a deactivated user opens nothing
    // The session is opened in the name of the user whose password was given: as if he had logged in here himself,
    // he must be one who may enter the company and hold the right to open it. Asked after the password, so only
    // who knows it learns why.
    if (!ReadBool(*usuario, "direito") || !UserReachesCompany(*this, coduser, codemp))
        return Fail(std::string(kMsgRecusa));

    int codctrlcx = 0;
    try {
        // The opening and the second look at the user share one transaction, so throwing after the
        // function has already created the session still undoes it.
        codctrlcx = InTransaction([&](TTransaction& tx) {
            const std::optional<ordered_json> retorno = tx.QueryOne(
                kSqlAbrir,
                {{"codcx", codcx},
                 {"idemp", codemp},
                 {"coduser", coduser},
                 {"passuser", std::string()},
                 {"dnh", dnh},
                 {"crd", crd},
                 {"deb", deb},
                 {"hora", FormatDateTime(SystemNow())}}
            );
            // The function answers the new session's number as text ('0' for a register of another company).
            const int cod = retorno ? GetIntField(*retorno, "retorno", 0) : 0;
            // Read after the opening, in its transaction: a reset or a block that committed meanwhile wins.
            const std::optional<ordered_json> agora = tx.QueryOne(kSqlSenhaUsuario, {{"cod", coduser}});
            // If nothing was opened there is nothing to undo, so the check is skipped. While the
            // stored text is unchanged, the comparison ends there and the costly verification is
            // not repeated. If it did change, the password typed is tried against the new value,
            // so a fresh hash of the same password does not cancel the opening.
            if (cod >= 1 &&
                (!agora || !ReadBool(*agora, "ativo") || !ReadBool(*agora, "direito") ||
                 (ReadText(*agora, "senha") != stored && !VerifyPassword(senha, ReadText(*agora, "senha")).Ok)))
                throw TSenhaAlterada{};
            return cod;
        });
    } catch (const TSenhaAlterada&) {
        Logger().Warningf("caixa.abrir: senha ou estado do usuário alterado durante a abertura | user={}", coduser);
        return Fail(std::string(kMsgRecusa));
    }
    // A missing row and an answer of "0" both end up here as 0, and are refused like a wrong
    // password.
    if (codctrlcx < 1) return Fail(std::string(kMsgRecusa));
    LogAudit("caixa.abrir", params);
    return Ok("Caixa aberto com sucesso", {{"codctrlcx", codctrlcx}});
}

TServerResponse TCommandCaixa::ProcessFechar(const ordered_json& params) {
    const int codctrlcx = ReadInt(params, "codctrlcx");
    if (codctrlcx < 1) return Fail("Código da sessão do caixa é obrigatório");
    // The closing is recorded in the name of who closes it: another user's id would sign his name to a count he never
    // made, with no password of his asked.
    const int rspfch = ReadInt(params, "rspfch", CurrentUserID());
    if (rspfch != CurrentUserID()) return Fail("O fechamento é registrado em nome do usuário da sessão");
    const double vlrfchm = ReadAmount(params, "vlrfchm", kValorSessao, TAmountRule::arNotNegative);
    const std::optional<ordered_json> sessao =
        QueryOne(kSqlSessaoPorCod, {{"cod", codctrlcx}, {"empresas", WritableCompaniesParam()}});
    if (!sessao) return Fail("Sessão de caixa não encontrada");
    // Taken from the stored session and not from the request, so the sessions closed and the flag
    // cleared belong to the register this session is really on.
    const int codcx = ReadInt(*sessao, "codcx");
    // Closing the sessions and clearing the register's flag stand or fall together. A session already closed is
    // not closed again: the register's next session, opened since, would be closed with a count of 0.
    const std::optional<int> fechadas = InTransaction([&](TTransaction& tx) -> std::optional<int> {
        // The locking read must come first in the transaction. Without a row the session was
        // already closed, and leaving here writes nothing, neither to later sessions nor to the
        // flag.
        if (!tx.QueryOne(kSqlFecharSessaoAberta, {{"codctrlcx", codctrlcx}})) return std::nullopt;
        const int n = tx.Command(
            kSqlFecharSessoes, {{"codcx", codcx}, {"codctrlcx", codctrlcx}, {"rspfch", rspfch}, {"vlrfchm", vlrfchm}}
        );
        if (n == 0) return std::nullopt;
        tx.Command(kSqlFlagFechado, {{"codcx", codcx}});
        return n;
    });
    // The answer for a session that was closed between the first lookup and the transaction. The
    // count returned on success can exceed 1, since any other open session of the register is
    // closed with it.
    if (!fechadas) return Fail("Sessão não encontrada ou caixa já fechado");
    LogAudit("caixa.fechar", params);
    return Ok("Caixa fechado com sucesso", {{"codctrlcx", codctrlcx}, {"sessoes_fechadas", *fechadas}});
}

TServerResponse TCommandCaixa::ProcessForcarFechar(const ordered_json& params) {
    const int codcx = ReadInt(params, "codcx");
    if (codcx < 1) return Fail("Código do caixa é obrigatório");
    // The company code goes into the log line; whether the register may be closed is decided by
    // RegisterInReach.
    const int codemp = ReadCompanyCode(params, "codemp", CurrentCompanyID());
    Logger().Warningf(
        "caixa.forcararfechar | codcx={} | codemp={} | solicitado por user={}", codcx, codemp, CurrentUserID()
    );
    if (!RegisterInReach(codcx)) return Fail("Caixa não encontrado");
    // Has to be read before closing, because the query finds only open sessions and the reply
    // names the user who opened it.
    const std::optional<ordered_json> aberta = OpenSession(codcx);
    if (!aberta) return Fail("Não há sessão em aberto para este caixa");
    const std::string nome = ReadText(*aberta, "nomerspbrt");
    const std::string responsavel = nome.empty() ? "desconhecido" : nome;
    // Closing the sessions and clearing the register's flag stand or fall together.
    const int fechadas = InTransaction([&](TTransaction& tx) {
        // No session has code 0, so none matches as the named one and each is closed with a count
        // of 0. The user forcing the close is recorded as responsible for it, while the opener
        // stays in rspbrt.
        const int n = tx.Command(
            kSqlFecharSessoes, {{"codcx", codcx}, {"codctrlcx", 0}, {"rspfch", CurrentUserID()}, {"vlrfchm", 0.0}}
        );
        // Left alone when no session was closed, so the flag is not touched by a request that had
        // no effect.
        if (n > 0) tx.Command(kSqlFlagFechado, {{"codcx", codcx}});
        return n;
    });
    // Possible although a session was found above, if another station closed it in the meantime.
    if (fechadas == 0) return Fail("Nenhuma sessão foi fechada (verifique se o caixa possui sessão aberta)");
    LogAudit("caixa.forcararfechar", params);
    Logger().Warningf("caixa.forcararfechar | {} sessão(ões) fechada(s) pelo user={}", fechadas, CurrentUserID());
    return Ok(
        fmt::format("{} sessão(ões) forçadamente fechada(s). Responsável original: {}", fechadas, responsavel),
        {{"sessoes_fechadas", fechadas}}
    );
}

TServerResponse TCommandCaixa::ProcessCorrigirStatus(const ordered_json& params) {
    const int codcx = ReadInt(params, "codcx");
    if (codcx < 1) return Fail("Código do caixa é obrigatório");
    if (!RegisterInReach(codcx)) return Fail("Caixa não encontrado");
    // Only a returned value of true counts as open. The sessions themselves are not altered: a
    // register flagged open with no open session becomes closed, and one flagged closed with a
    // session still open becomes open.
    const bool aberto = ExecuteScalar(kSqlCorrigirStatus, {{"codcx", codcx}}) == true;
    LogAudit("caixa.corrigirstatus", params);
    Logger().Warningf(
        "caixa.corrigirstatus | codcx={} | aberto={} | solicitado por user={}",
        codcx,
        aberto ? "true" : "false",
        CurrentUserID()
    );
    return Ok(
        aberto ? "Status corrigido: caixa marcado como ABERTO (sessão ativa encontrada)."
               : "Status corrigido: caixa marcado como FECHADO (nenhuma sessão ativa).",
        {{"codcx", codcx}, {"aberto", aberto}}
    );
}

TServerResponse TCommandCaixa::ProcessExtrato(const ordered_json& params) {
    const int cod = ReadInt(params, "codctrlcx");
    if (cod < 1) return Fail("codctrlcx é obrigatório (identifica a vida/sessão do caixa)");
    std::optional<ordered_json> sessao =
        QueryOne(kSqlExtratoSessao, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    if (!sessao) return Fail("Sessão de caixa não encontrada");
    // Runs only after the session was found within the user's companies, because this query does
    // not check the company.
    ordered_json movimentos = ExecuteQuery(kSqlExtratoLinhas, {{"cod", cod}});
    double entradas = 0, saidas = 0;
    // Both totals stay positive and use the net value of each line. Lines of 100 marked 'C' and 30
    // marked 'D' give entradas 100, saidas 30 and totliquido 70; a line with any mark other than
    // 'D' counts as an entry.
    for (const ordered_json& m : movimentos) {
        (ReadText(m, "stadebcrd") == "D" ? saidas : entradas) += ReadDecimal(m, "vlrtotliq");
    }
    // Taken before the lines are moved into the reply, since the message and the moved list are
    // built in the same call.
    const size_t n = movimentos.size();
    return Ok(
        fmt::format("{} movimento(s)", n),
        {{"sessao", std::move(*sessao)},
         {"movimentos", std::move(movimentos)},
         {"totentradas", entradas},
         {"totsaidas", saidas},
         {"totliquido", entradas - saidas},
         {"formaspgto", ExecuteQuery(kSqlExtratoFormas, {{"cod", cod}})},
         {"produtos", ExecuteQuery(kSqlExtratoProdutos, {{"cod", cod}})}}
    );
}

TServerResponse TCommandCaixa::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandCaixa.Execute: " + std::string(command));
    // Each row ties a command name to its handler and to the beginning of the error text for that
    // action. A new command needs a row here as well as its method; without the row it is answered
    // as unknown.
    static constexpr TAction<TCommandCaixa> kActions[] = {
        {"caixa.listar", &TCommandCaixa::ProcessListar, "Erro ao listar caixas: ", "caixa.listar"},
        {"caixa.buscar", &TCommandCaixa::ProcessBuscar, "Erro ao buscar caixas: ", "caixa.buscar"},
        {"caixa.obter", &TCommandCaixa::ProcessObter, "Erro ao obter caixa: ", "caixa.obter"},
        {"caixa.novo", &TCommandCaixa::ProcessNovo, "Erro ao cadastrar caixa: ", "caixa.novo"},
        {"caixa.alterar", &TCommandCaixa::ProcessAlterar, "Erro ao alterar caixa: ", "caixa.alterar"},
        {"caixa.excluir", &TCommandCaixa::ProcessExcluir, "Erro ao excluir caixa: ", "caixa.excluir"},
        {"caixa.ctrllistar",
         &TCommandCaixa::ProcessCtrlListar,
         "Erro ao listar controle de caixa: ",
         "caixa.ctrllistar"},
        {"caixa.abrir", &TCommandCaixa::ProcessAbrir, "Erro ao abrir caixa: ", "caixa.abrir"},
        {"caixa.fechar", &TCommandCaixa::ProcessFechar, "Erro ao fechar caixa: ", "caixa.fechar"},
        {"caixa.forcararfechar",
         &TCommandCaixa::ProcessForcarFechar,
         "Erro ao forçar fechamento: ",
         "caixa.forcararfechar"},
        {"caixa.corrigirstatus",
         &TCommandCaixa::ProcessCorrigirStatus,
         "Erro ao corrigir status: ",
         "caixa.corrigirstatus"},
        {"caixa.extrato", &TCommandCaixa::ProcessExtrato, "Erro ao obter extrato da sessão: ", "caixa.extrato"},
    };
    // A name found in no row gets the invalid-command answer, so no handler has to deal with names
    // that are not its own.
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em caixa: "});
}
