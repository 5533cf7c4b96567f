/*
 * Answers the read-only purchasing dashboard actions: nine separate reports and one combined
 * panel. Execute picks the handler from a fixed table. The report handlers give Report a statement
 * whose optional tail lets the request's period condition be set before any GROUP BY, and an error
 * in them travels on to Dispatch. ProcessDashboard runs complete statements with its own dates,
 * and its helpers absorb many failures so that one broken figure does not cost the whole panel.
 * Its order of calls matters: PainelAlertas reuses the counts of PainelPedidos and PainelCotacoes,
 * so those two come first. Every statement is limited to the current company through :idemp.
 */
#include "commands/purchasing/uCommandDashboardCompras.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "commands/uPeriodoDashboard.hpp"
#include "commands/uRequestFailure.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Warnings of the panel's figures: the prefix, the kind of figure, then the error.
constexpr std::string_view kAvisoQtd = "compras.dashboard | qtd: ";
// Used for the two money sums of the panel, so a warning tells a failed sum from a failed count.
constexpr std::string_view kAvisoSoma = "compras.dashboard | soma: ";
// The bare prefix, for the quotations block and the lists, which add the name of the figure
// themselves.
constexpr std::string_view kPainel = "compras.dashboard | ";

// Value bound as :limit. Each report brings its own default: 10 for suppliers and delivery times,
// 15 for products, 30 for open orders.
int LimitOf(const ordered_json& params, int defaultLimit) {
    return TCommandBase::ReadRowCount(params, "limit", defaultLimit);
}

// For statements that aggregate into a single row. No row, or a result that is not an array,
// becomes {}, so the answer still carries an object under its key.
ordered_json FirstOrEmpty(const ordered_json& rows) {
    return rows.is_array() && !rows.empty() ? rows[0] : ordered_json::object();
}
}  // namespace

// The condition is added at the end of `sql`, so the text so far must stop inside its WHERE
// clause, before any GROUP BY, ORDER BY or LIMIT. Dates left out are handed on as empty text
// beside ano and mes; AppendPeriodo works out the condition from the four values.
void TCommandDashboardCompras::ApplyPeriodFilter(
    std::string& sql, TSqlParams& args, const ordered_json& params, std::string_view dateField
) {
    AppendPeriodo(
        sql,
        args,
        dateField,
        ReadDate(params, "dataini").value_or(std::string()),
        ReadDate(params, "datafim").value_or(std::string()),
        ReadInt(params, "ano"),
        ReadInt(params, "mes")
    );
}

// Assembles and runs one report. With `periodo` set, `head` must name the orders as c, because the
// condition is written on c.dtaemissao. `args` is taken by value: the caller passes only the binds
// special to its statement, such as limit, and the rest is added to this copy.
ordered_json TCommandDashboardCompras::Report(
    std::string_view name,
    std::string_view head,
    std::string_view tail,
    const ordered_json& params,
    bool periodo,
    TSqlParams args
) {
    // Bound here for all reports, so no handler can forget the company; each statement must
    // therefore name :idemp.
    args.push_back({"idemp", CurrentCompanyID()});
    std::string sql(head);
    if (periodo) ApplyPeriodFilter(sql, args, params, "c.dtaemissao");
    // The tail comes after the period condition because it holds GROUP BY, HAVING, ORDER BY and
    // LIMIT, which SQL accepts only after WHERE.
    sql += tail;
    ordered_json rows = ExecuteQuery(TSql{name, sql}, args);
    // Whatever is not an array turns into an empty one, so callers may use empty() and index rows
    // without testing the type first.
    return rows.is_array() ? std::move(rows) : ordered_json::array();
}

namespace {
// Ends inside WHERE so the period can follow. Status L is left out of every figure, but cancelled
// orders still count in the totals: orders of 100 (A), 300 (F) and 200 (C) give total_compras 3,
// valor_total 600 and ticket_medio 200. COALESCE turns the NULL of a sum over no rows into 0.
constexpr std::string_view kSqlKpis = R"sql(
SELECT count(*) AS total_compras, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,
       COALESCE(AVG(c.totvlrnota), 0) AS ticket_medio,
       count(*) FILTER (WHERE c.status = 'A') AS total_abertas,
       COALESCE(SUM(c.totvlrnota) FILTER (WHERE c.status = 'A'), 0) AS valor_aberto,
       count(*) FILTER (WHERE c.status = 'F') AS total_finalizadas,
       COALESCE(SUM(c.totvlrnota) FILTER (WHERE c.status = 'F'), 0) AS valor_finalizado,
       count(*) FILTER (WHERE c.status = 'C') AS total_canceladas,
       count(DISTINCT c.idfrn) AS qtd_fornecedores
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status <> 'L')sql";
// Kept apart from the order figures because the join to the lines repeats an order once per line:
// summed in the same statement, an order of 100 with three lines would add 300.
constexpr std::string_view kSqlKpisProdutos = R"sql(
SELECT count(DISTINCT i.idprod) AS qtd_produtos
  FROM compras.cmpitens i JOIN compras.cmp c ON c.id = i.idcmp
 WHERE c.idemp = :idemp AND c.status <> 'L')sql";
}  // namespace

// Runs two statements over the same period and company and merges them into one object.
TServerResponse TCommandDashboardCompras::ProcessKpis(const ordered_json& params) {
    const ordered_json pedidos = Report("compras.dashboard_kpis", kSqlKpis, "", params, true);
    const ordered_json produtos = Report("compras.dashboard_kpis.produtos", kSqlKpisProdutos, "", params, true);
    ordered_json kpis = FirstOrEmpty(pedidos);
    // An aggregate without GROUP BY gives a row even when no order matches, with 0 as its count.
    // The test keeps rows[0] from being read on an empty array.
    if (!pedidos.empty() && !produtos.empty()) kpis["qtd_produtos"] = produtos[0]["qtd_produtos"];
    return Ok("KPIs de compras carregados", {{"kpis", std::move(kpis)}});
}

namespace {
// A status outside A, F and C is shown by its own letter, so a new one appears in the chart
// without a change here.
constexpr std::string_view kSqlPorStatus = R"sql(
SELECT c.status,
       CASE c.status WHEN 'A' THEN 'Aberto' WHEN 'F' THEN 'Finalizado' WHEN 'C' THEN 'Cancelado' ELSE c.status END
           AS status_descricao,
       count(*) AS quantidade, COALESCE(SUM(c.totvlrnota), 0) AS valor_total
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status <> 'L')sql";
// Separate from the head so the period lands before GROUP BY. The status as second key gives equal
// totals a fixed order.
constexpr std::string_view kSqlPorStatusFim = R"sql(
 GROUP BY c.status
 ORDER BY valor_total DESC, c.status
)sql";
}  // namespace

TServerResponse TCommandDashboardCompras::ProcessPorStatus(const ordered_json& params) {
    return Ok(
        "Status de compras carregado",
        {{"status", Report("compras.dashboard_por_status", kSqlPorStatus, kSqlPorStatusFim, params, true)}}
    );
}

namespace {
// Carries its own rolling window, so it is complete and runs without the request's period. The
// window starts on a day and not on the first of a month: on 15 March it begins at 15 March of the
// year before, so that month is partial and 13 calendar months can appear up to today. A month
// without orders has no row.
constexpr std::string_view kSqlMensal = R"sql(
SELECT CAST(EXTRACT(YEAR FROM c.dtaemissao) AS integer) AS ano,
       CAST(EXTRACT(MONTH FROM c.dtaemissao) AS integer) AS mes,
       count(*) AS quantidade, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,
       COALESCE(AVG(c.totvlrnota), 0) AS valor_medio
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status NOT IN ('L', 'C') AND c.dtaemissao >= CURRENT_DATE - INTERVAL '12 months'
 GROUP BY 1, 2
 ORDER BY 1, 2
)sql";
}  // namespace

// `params` is handed over only because Report asks for it; with `periodo` false, dates in the
// request have no effect here.
TServerResponse TCommandDashboardCompras::ProcessMensal(const ordered_json& params) {
    return Ok(
        "Evolução mensal carregada", {{"mensal", Report("compras.dashboard_mensal", kSqlMensal, "", params, false)}}
    );
}

namespace {
// The supplier's display name is the trade name, else the name.
constexpr std::string_view kSqlTopFornecedores = R"sql(
SELECT c.idfrn, COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS nome_fornecedor,
       f.cgc, count(*) AS qtd_compras, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,
       COALESCE(AVG(c.totvlrnota), 0) AS ticket_medio
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn
 WHERE c.idemp = :idemp AND c.status NOT IN ('L', 'C'))sql";
// The name columns and cgc are grouped beside the id because the SELECT reads them outside an
// aggregate. Equal totals are ordered by id, so LIMIT cuts at the same place on each run.
constexpr std::string_view kSqlTopFornecedoresFim = R"sql(
 GROUP BY c.idfrn, f.nomefnt, f.nome, f.cgc
 ORDER BY valor_total DESC, c.idfrn
 LIMIT :limit
)sql";
}  // namespace

// The period narrows the orders before they are summed, so the ranking is that of the period. The
// LEFT JOIN keeps orders whose supplier is not registered, under 'SEM FORNECEDOR'.
TServerResponse TCommandDashboardCompras::ProcessTopFornecedores(const ordered_json& params) {
    return Ok(
        "Top fornecedores carregados",
        {{"fornecedores",
          Report(
              "compras.dashboard_top_fornecedores",
              kSqlTopFornecedores,
              kSqlTopFornecedoresFim,
              params,
              true,
              {{"limit", LimitOf(params, 10)}}
          )}}
    );
}

namespace {
// The product's name as the company sees it: its own product, else a shared one.
constexpr std::string_view kSqlTopProdutos = R"sql(
SELECT i.idprod, COALESCE(MAX(p.nome), 'SEM NOME') AS nome_produto, count(DISTINCT i.idcmp) AS qtd_compras,
       COALESCE(SUM(i.qtde), 0) AS qtde_total, COALESCE(SUM(i.vlrtot), 0) AS valor_total,
       COALESCE(AVG(i.vlrunit), 0) AS valor_medio_unit
  FROM compras.cmpitens i
  JOIN compras.cmp c ON c.id = i.idcmp
  LEFT JOIN LATERAL (SELECT pv.nome FROM estoque.prdto pv
                      WHERE pv.cod = i.idprod AND (pv.codemp = c.idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = c.idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE c.idemp = :idemp AND c.status NOT IN ('L', 'C'))sql";
// Only the product is grouped; the name goes through MAX in the SELECT. The lateral join gives at
// most one product row per order line, so a code that exists both as the company's own and as a
// shared product does not double quantities and values.
constexpr std::string_view kSqlTopProdutosFim = R"sql(
 GROUP BY i.idprod
 ORDER BY valor_total DESC, i.idprod
 LIMIT :limit
)sql";
}  // namespace

// qtd_compras counts distinct orders while the sums take each line: one order with two lines of 5
// of the same product gives qtd_compras 1 and qtde_total 10.
TServerResponse TCommandDashboardCompras::ProcessTopProdutos(const ordered_json& params) {
    return Ok(
        "Top produtos carregados",
        {{"produtos",
          Report(
              "compras.dashboard_top_produtos",
              kSqlTopProdutos,
              kSqlTopProdutosFim,
              params,
              true,
              {{"limit", LimitOf(params, 15)}}
          )}}
    );
}

namespace {
// Subtracting two dates gives whole days. Orders lacking either date, or entered before they were
// issued, are left out so they cannot bend the average. Receipts after 4, 5 and 9 days give a mean
// of 6.0, a minimum of 4 and a maximum of 9.
constexpr std::string_view kSqlPrazoEntrega = R"sql(
SELECT c.idfrn, COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS nome_fornecedor,
       count(*) AS qtd_compras, ROUND(AVG(c.dtaentrada - c.dtaemissao), 1) AS prazo_medio_dias,
       MIN(c.dtaentrada - c.dtaemissao) AS prazo_min_dias, MAX(c.dtaentrada - c.dtaemissao) AS prazo_max_dias
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn
 WHERE c.idemp = :idemp AND c.status = 'F' AND c.dtaentrada IS NOT NULL AND c.dtaemissao IS NOT NULL
   AND c.dtaentrada >= c.dtaemissao)sql";
// HAVING is applied after the period condition, so a supplier needs two measured orders within the
// period to be listed. The fastest suppliers come first, with the id settling ties.
constexpr std::string_view kSqlPrazoEntregaFim = R"sql(
 GROUP BY c.idfrn, f.nomefnt, f.nome
HAVING count(*) >= 2
 ORDER BY prazo_medio_dias, c.idfrn
 LIMIT :limit
)sql";
}  // namespace

// The period is compared with the issue date: an order issued in March and received in April
// belongs to March.
TServerResponse TCommandDashboardCompras::ProcessPrazoEntrega(const ordered_json& params) {
    return Ok(
        "Prazo de entrega carregado",
        {{"lead_time",
          Report(
              "compras.dashboard_prazo_entrega",
              kSqlPrazoEntrega,
              kSqlPrazoEntregaFim,
              params,
              true,
              {{"limit", LimitOf(params, 10)}}
          )}}
    );
}

namespace {
// A quotation without a company belongs to every company.
constexpr std::string_view kSqlCotacoesResumo = R"sql(
SELECT count(*) AS total_cotacoes, count(*) FILTER (WHERE q.status = 'A') AS cotacoes_abertas,
       count(*) FILTER (WHERE q.status = 'F') AS cotacoes_fechadas
  FROM compras.cotcao q
 WHERE COALESCE(q.idemp, :idemp) = :idemp)sql";
// The list stops at 50 rows while the summary above counts all, so 70 open quotations give
// cotacoes_abertas 70 and 50 entries here. Counting the items in a subselect keeps one row per
// quotation, also for one without items.
constexpr std::string_view kSqlCotacoesAbertas = R"sql(
SELECT q.id, q.status, q.dtacd, q.dtabx, q.protocolo, q.obs,
       (SELECT count(*) FROM compras.cotcaoitens i WHERE i.idcotcao = q.id) AS qtd_itens
  FROM compras.cotcao q
 WHERE COALESCE(q.idemp, :idemp) = :idemp AND q.status = 'A'
 ORDER BY q.dtacd DESC, q.id DESC
 LIMIT 50
)sql";
}  // namespace

// Both statements run without the period: its condition is written on c.dtaemissao, and these read
// quotations under the alias q.
TServerResponse TCommandDashboardCompras::ProcessCotacoes(const ordered_json& params) {
    ordered_json resumo = FirstOrEmpty(Report("compras.dashboard_cotacoes", kSqlCotacoesResumo, "", params, false));
    ordered_json cotacoes = Report("compras.dashboard_cotacoes.abertas", kSqlCotacoesAbertas, "", params, false);
    return Ok("Cotações carregadas", {{"resumo", std::move(resumo)}, {"cotacoes", std::move(cotacoes)}});
}

namespace {
// The supplier and stage joins are LEFT joins, so an open order lacking either is still listed
// with a substitute text. An order without an issue date has a NULL age and is put last, where a
// plain descending sort would place it first.
constexpr std::string_view kSqlPedidosAbertos = R"sql(
SELECT c.id, c.ndoc, c.dtaemissao,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS nome_fornecedor,
       c.totvlrnota, (SELECT count(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS qtd_itens,
       CURRENT_DATE - c.dtaemissao AS dias_aberto, COALESCE(m.nome, 'Sem etapa') AS etapa_nome, c.idmsn
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn
  LEFT JOIN compras.cmpmsn m ON m.id = c.idmsn
 WHERE c.idemp = :idemp AND c.status = 'A'
 ORDER BY dias_aberto DESC NULLS LAST, c.id
 LIMIT :limit
)sql";
// The age bands overlap: an order 400 days old counts under 30, 180 and 365 days, but not under
// 1825. Exactly 30 days is not yet above 30. An order without an issue date fails each comparison,
// so it appears only in the overall count and values.
constexpr std::string_view kSqlPedidosAbertosTotais = R"sql(
SELECT count(*) AS total_pedidos, COALESCE(SUM(c.totvlrnota), 0) AS valor_total,
       COALESCE(AVG(c.totvlrnota), 0) AS valor_medio, MAX(CURRENT_DATE - c.dtaemissao) AS max_dias_aberto,
       count(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 30) AS pedidos_30d,
       count(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 180) AS pedidos_180d,
       count(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 365) AS pedidos_1ano,
       count(*) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 1825) AS pedidos_5anos,
       COALESCE(SUM(c.totvlrnota) FILTER (WHERE CURRENT_DATE - c.dtaemissao > 30), 0) AS valor_atrasado
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'A'
)sql";
}  // namespace

// The list is cut at the limit, but the totals come from their own statement and cover all open
// orders: with 80 open and the default limit, 30 rows are listed and total_pedidos is 80.
TServerResponse TCommandDashboardCompras::ProcessPedidosAbertos(const ordered_json& params) {
    ordered_json pedidos = Report(
        "compras.dashboard_pedidos_abertos", kSqlPedidosAbertos, "", params, false, {{"limit", LimitOf(params, 30)}}
    );
    // Takes no :limit, since the statement does not name one.
    ordered_json totais =
        FirstOrEmpty(Report("compras.dashboard_pedidos_abertos.totais", kSqlPedidosAbertosTotais, "", params, false));
    return Ok("Pedidos abertos carregados", {{"pedidos", std::move(pedidos)}, {"totais", std::move(totais)}});
}

namespace {
// The lateral subselect gives exactly one true or false per order, so the cross join neither drops
// nor repeats an order, even one with three payables. That makes the two halves add up:
// total_com_financeiro plus total_sem_financeiro equals total_compras_finalizadas, and likewise
// the values.
constexpr std::string_view kSqlPagamentos = R"sql(
SELECT count(*) AS total_compras_finalizadas, COALESCE(SUM(c.totvlrnota), 0) AS valor_total_finalizado,
       count(*) FILTER (WHERE x.tem) AS total_com_financeiro,
       COALESCE(SUM(c.totvlrnota) FILTER (WHERE x.tem), 0) AS valor_com_financeiro,
       count(*) FILTER (WHERE NOT x.tem) AS total_sem_financeiro,
       COALESCE(SUM(c.totvlrnota) FILTER (WHERE NOT x.tem), 0) AS valor_sem_financeiro
  FROM compras.cmp c
 CROSS JOIN LATERAL (SELECT EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idcmp = c.id) AS tem) x
 WHERE c.idemp = :idemp AND c.status = 'F')sql";
}  // namespace

// The figures are one row, so the answer holds an object and not a list. The period chooses orders
// by issue date, whatever the dates of their payables.
TServerResponse TCommandDashboardCompras::ProcessPagamentos(const ordered_json& params) {
    return Ok(
        "Status de pagamentos carregado",
        {{"pagamentos", FirstOrEmpty(Report("compras.dashboard_pagamentos", kSqlPagamentos, "", params, true))}}
    );
}

// ---- The panel: open orders of any date, the others issued between :ini and :fim ----

namespace {
// Names only :idemp: an open order belongs to the panel however old it is.
constexpr TSql kSqlPainelAbertos{"compras.dashboard.abertos", R"sql(
SELECT count(*) FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A'
)sql"};
// Without open orders SUM gives NULL, which the guarded read below turns into 0.
constexpr TSql kSqlPainelValorAberto{"compras.dashboard.valor_aberto", R"sql(
SELECT SUM(c.totvlrnota) FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A'
)sql"};
// The dates arrive as text and are cast here. BETWEEN includes both ends, and an order without an
// issue date is never within it.
constexpr TSql kSqlPainelFinalizados{"compras.dashboard.finalizados", R"sql(
SELECT count(*)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'F' AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)
)sql"};
// Must keep the same conditions as the count above, since both feed the average order value.
constexpr TSql kSqlPainelValorFinalizado{"compras.dashboard.valor_finalizado", R"sql(
SELECT SUM(c.totvlrnota)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'F' AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)
)sql"};
// Cancelled orders are shown as a count only; their value enters no sum of the panel's indicators.
constexpr TSql kSqlPainelCancelados{"compras.dashboard.cancelados", R"sql(
SELECT count(*)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'C' AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)
)sql"};
// Only status L is excluded, so a supplier whose single order in the period was cancelled still
// counts. DISTINCT passes over orders with a NULL supplier.
constexpr TSql kSqlPainelFornecedores{"compras.dashboard.fornecedores", R"sql(
SELECT count(DISTINCT c.idfrn)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status <> 'L' AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)
)sql"};
// Strictly older than three days: on 10 May it counts orders issued up to 6 May, and one of 7 May
// is not counted yet.
constexpr TSql kSqlPainelParados3{"compras.dashboard.parados_3d", R"sql(
SELECT count(*) FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A' AND c.dtaemissao < CURRENT_DATE - 3
)sql"};
// The same rule with 30 days, so each order counted here is also in the 3-day figure; the two are
// not to be added.
constexpr TSql kSqlPainelParados30{"compras.dashboard.parados_30d", R"sql(
SELECT count(*) FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A' AND c.dtaemissao < CURRENT_DATE - 30
)sql"};
// An order expected today is not overdue until tomorrow. An order without an expected date is
// never overdue.
constexpr TSql kSqlPainelEntregaVencida{"compras.dashboard.entrega_vencida", R"sql(
SELECT count(*)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'A' AND c.dtaprevent IS NOT NULL AND c.dtaprevent < CURRENT_DATE
)sql"};
// Value of exactly the orders counted above. The alert shows both numbers together, so a change to
// one WHERE belongs in the other too.
constexpr TSql kSqlPainelValorEntregaVencida{"compras.dashboard.valor_entrega_vencida", R"sql(
SELECT COALESCE(SUM(c.totvlrnota), 0)
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status = 'A' AND c.dtaprevent IS NOT NULL AND c.dtaprevent < CURRENT_DATE
)sql"};
// COALESCE makes a NULL supplier and a supplier of 0 the same case.
constexpr TSql kSqlPainelSemFornecedor{"compras.dashboard.sem_fornecedor", R"sql(
SELECT count(*) FROM compras.cmp c WHERE c.idemp = :idemp AND c.status = 'A' AND COALESCE(c.idfrn, 0) = 0
)sql"};

// A quotation without a company belongs to every company.
constexpr TSql kSqlPainelCotacoesAbertas{"compras.dashboard.cotacoes_abertas", R"sql(
SELECT count(*) FROM compras.cotcao q WHERE COALESCE(q.idemp, :idemp) = :idemp AND q.status = 'A'
)sql"};
// Differs from the open count by the status alone, including the rule for quotations without a
// company.
constexpr TSql kSqlPainelCotacoesFechadas{"compras.dashboard.cotacoes_fechadas", R"sql(
SELECT count(*) FROM compras.cotcao q WHERE COALESCE(q.idemp, :idemp) = :idemp AND q.status = 'F'
)sql"};
// Takes any status, so it can be larger than open and closed together.
constexpr TSql kSqlPainelCotacoesTotal{"compras.dashboard.cotacoes_total", R"sql(
SELECT count(*) FROM compras.cotcao q WHERE COALESCE(q.idemp, :idemp) = :idemp
)sql"};

// Covers six calendar months including the current one: in August it starts on 1 March. Starting
// at the first of a month keeps the oldest one whole. The YYYY-MM text sorts in time order, and a
// month without orders has no row.
constexpr TSql kSqlPainelTendencias{"compras.dashboard.tendencias", R"sql(
SELECT to_char(c.dtaemissao, 'YYYY-MM') AS mes, count(*) AS quantidade, COALESCE(SUM(c.totvlrnota), 0) AS valor_total
  FROM compras.cmp c
 WHERE c.idemp = :idemp AND c.status NOT IN ('L', 'C')
   AND c.dtaemissao >= CAST(date_trunc('month', CURRENT_DATE) - INTERVAL '5 months' AS date)
 GROUP BY 1
 ORDER BY 1
)sql"};

// Sorts on the date column and not on the displayed text, where 31/12/2024 would rank above
// 02/01/2025. Cancelled orders are listed, so the status goes along with each row.
constexpr TSql kSqlPainelUltimas{"compras.dashboard.ultimas_compras", R"sql(
SELECT c.id, to_char(c.dtaemissao, 'DD/MM/YYYY') AS data,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS fornecedor,
       c.totvlrnota AS valor, c.status, (SELECT count(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS itens
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn
 WHERE c.idemp = :idemp AND c.status <> 'L'
 ORDER BY c.dtaemissao DESC NULLS LAST, c.id DESC
 LIMIT 10
)sql"};

// The panel's short ranking: the first five suppliers of the period, with the number of rows fixed
// in the statement rather than read from the request.
constexpr TSql kSqlPainelTopFornecedores{"compras.dashboard.top_fornecedores", R"sql(
SELECT c.idfrn, COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS nome,
       count(*) AS qtd_compras, COALESCE(SUM(c.totvlrnota), 0) AS valor_total
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn
 WHERE c.idemp = :idemp AND c.status NOT IN ('L', 'C')
   AND c.dtaemissao BETWEEN CAST(:ini AS date) AND CAST(:fim AS date)
 GROUP BY c.idfrn, f.nomefnt, f.nome
 ORDER BY valor_total DESC, c.idfrn
 LIMIT 5
)sql"};

// The day is a parameter so the same month can give both its first day and today. The zero padding
// keeps the YYYY-MM-DD form that the statements cast to a date.
std::string Iso(const TLocalTime& t, int day) {
    return fmt::format("{:04}-{:02}-{:02}", t.Year, t.Month, day);
}

// Gives all alerts one shape. PainelAlertas reads "quantidade" and "valor" back from it to decide
// whether the alert is kept, so those two keys must stay.
ordered_json Alerta(
    std::string_view tipo,
    std::string_view severidade,
    std::string_view titulo,
    int64_t quantidade,
    double valor,
    std::string_view destino
) {
    return {
        {"tipo", tipo},
        {"severidade", severidade},
        {"titulo", titulo},
        {"quantidade", quantidade},
        {"valor", valor},
        {"destino", destino},
    };
}
}  // namespace

// Reads the order figures one by one, each guarded on its own. `empresa` goes to the statements
// about open orders and `periodo` to those that also name :ini and :fim. The two counts that
// alerts need are returned beside the JSON, so they are not queried again.
TCommandDashboardCompras::TPainel TCommandDashboardCompras::PainelPedidos(
    const TSqlParams& empresa, const TSqlParams& periodo
) {
    // One figure: NULL is 0, and a failing statement is 0 with a warning, so the panel still answers.
    const auto qtd = [&](const TSql& sql, const TSqlParams& args) {
        // The guarded read also serves money sums, so a count is cast back to a whole number.
        return static_cast<int64_t>(GuardedScalar(sql, args, kAvisoQtd));
    };
    TPainel p;
    const int64_t abertos = qtd(kSqlPainelAbertos, empresa);
    const double valorAberto = GuardedScalar(kSqlPainelValorAberto, empresa, kAvisoSoma);
    const int64_t finalizados = qtd(kSqlPainelFinalizados, periodo);
    const double valorFinalizado = GuardedScalar(kSqlPainelValorFinalizado, periodo, kAvisoSoma);
    // Divisor of ticket_medio, which covers open orders of any date plus those finalised in the
    // period: 2 open worth 300 and 3 finalised worth 700 give 1000 / 5 = 200. With no order at all
    // the average is set to 0 instead of dividing by zero.
    const int64_t pedidos = abertos + finalizados;
    p.Kpis = {
        {"pedidos_abertos", abertos},
        {"valor_aberto", valorAberto},
        {"pedidos_finalizados", finalizados},
        {"valor_finalizado", valorFinalizado},
        {"pedidos_cancelados", qtd(kSqlPainelCancelados, periodo)},
        {"ticket_medio", pedidos > 0 ? (valorAberto + valorFinalizado) / static_cast<double>(pedidos) : 0.0},
        {"fornecedores_ativos", qtd(kSqlPainelFornecedores, periodo)},
    };
    // Kept in the struct because each of these two counts appears in the summary and again as an
    // alert.
    p.EntregaVencida = qtd(kSqlPainelEntregaVencida, empresa);
    p.Parados30 = qtd(kSqlPainelParados30, empresa);
    p.Resumo = {
        {"total_abertos", abertos},
        {"valor_aberto", valorAberto},
        {"parados_3d", qtd(kSqlPainelParados3, empresa)},
        {"parados_30d", p.Parados30},
        {"entrega_vencida", p.EntregaVencida},
    };
    return p;
}

// Starts from an object with all three keys at 0, so they exist whatever fails; PainelAlertas
// relies on finding "abertas".
ordered_json TCommandDashboardCompras::PainelCotacoes(const TSqlParams& empresa) {
    // The three counts stand or fall together: the first failure leaves the rest at 0.
    ordered_json cotacoes = {{"abertas", 0}, {"fechadas", 0}, {"total", 0}};
    try {
        // Each count is stored as soon as it is read, so those obtained before a failure stay in
        // the answer.
        cotacoes["abertas"] = ExecuteScalar(kSqlPainelCotacoesAbertas, empresa);
        cotacoes["fechadas"] = ExecuteScalar(kSqlPainelCotacoesFechadas, empresa);
        cotacoes["total"] = ExecuteScalar(kSqlPainelCotacoesTotal, empresa);
    } catch (const std::exception& e) {
        // Errors that FailsTheRequest singles out must end the whole request; the others cost only
        // this block and a warning.
        if (FailsTheRequest(e)) throw;
        Logger().Warningf("{}cotacoes: {}", kPainel, e.what());
    }
    return cotacoes;
}

// Applies four fixed rules in turn, so the list keeps their order: overdue deliveries, stalled
// orders, open quotations, orders without a supplier.
ordered_json TCommandDashboardCompras::PainelAlertas(
    const TPainel& painel, const ordered_json& cotacoes, const TSqlParams& empresa
) {
    // A rule that fails is left out, without a message.
    ordered_json inteligencia = ordered_json::array();
    // Takes a function and not a finished alert, so that a query made while building the alert
    // runs inside the try. The error then costs that single rule.
    const auto regra = [&](auto&& alerta) {
        try {
            ordered_json a = alerta();
            // An alert with nothing to report is dropped. The value counts as well as the
            // quantity: a count guarded to 0 beside a value of 500 still shows the alert.
            if (ReadInt64(a, "quantidade") > 0 || ReadDecimal(a, "valor") != 0) inteligencia.push_back(std::move(a));
        } catch (const std::exception& e) {
            if (FailsTheRequest(e)) throw;
        }
    };
    // The only rule with a value. The count was read earlier by PainelPedidos; only the sum is
    // queried here.
    regra([&] {
        return Alerta(
            "entrega_vencida",
            "vermelho",
            "Pedidos com prazo de entrega vencido",
            painel.EntregaVencida,
            ValueNumber(ExecuteScalar(kSqlPainelValorEntregaVencida, empresa)),
            "pedidos_compra"
        );
    });
    regra([&] {
        return Alerta(
            "pedidos_parados", "laranja", "Pedidos parados ha mais de 30 dias", painel.Parados30, 0, "pedidos_compra"
        );
    });
    // Uses the count already read. When the quotations block failed before reading it, the count
    // is 0 and the alert simply does not appear.
    regra([&] {
        return Alerta(
            "cotacoes_abertas",
            "laranja",
            "Cotacoes em aberto aguardando aprovacao",
            static_cast<int64_t>(ValueNumber(cotacoes["abertas"])),
            0,
            "cotacoes"
        );
    });
    // This count is shown nowhere else on the panel, so the rule queries it itself.
    regra([&] {
        return Alerta(
            "sem_fornecedor",
            "amarelo",
            "Pedidos abertos sem fornecedor",
            static_cast<int64_t>(ValueNumber(ExecuteScalar(kSqlPainelSemFornecedor, empresa))),
            0,
            "pedidos_compra"
        );
    });
    return inteligencia;
}

// `figura` serves only to name the list in the warning.
ordered_json TCommandDashboardCompras::PainelLista(std::string_view figura, const TSql& sql, const TSqlParams& args) {
    // A list that fails is empty, with a warning, so the panel still answers.
    try {
        ordered_json rows = ExecuteQuery(sql, args);
        return rows.is_array() ? rows : ordered_json::array();
    } catch (const std::exception& e) {
        if (FailsTheRequest(e)) throw;
        Logger().Warningf("{}{}: {}", kPainel, figura, e.what());
        return ordered_json::array();
    }
}

// Builds the whole panel in one answer. The figures are separate statements, so two of them may
// differ slightly when orders change between the reads.
TServerResponse TCommandDashboardCompras::ProcessDashboard(const ordered_json& params) {
    Logger().Debug("COMPRAS.DASHBOARD iniciado");
    // The clock is read once, so the default dates and gerado_em describe the same instant even
    // around midnight.
    const TSystemTime agora = SystemNow();
    const TLocalTime hoje = LocalTime(agora);
    std::string ini = ReadDate(params, "dataini").value_or(std::string());
    std::string fim = ReadDate(params, "datafim").value_or(std::string());
    // Each end has its own default, the first of the current month and today: on 9 March 2025 a
    // request without dates covers 2025-03-01 to 2025-03-09.
    if (ini.empty()) ini = Iso(hoje, 1);
    if (fim.empty()) fim = Iso(hoje, hoje.Day);

    const int idemp = CurrentCompanyID();
    // Two sets of binds, so that a statement receives only the names it uses.
    const TSqlParams empresa{{"idemp", idemp}};
    const TSqlParams periodo{{"idemp", idemp}, {"ini", ini}, {"fim", fim}};
    // Must come before the alerts, which take its two counts, and the same holds for the
    // quotations below.
    TPainel pedidos = PainelPedidos(empresa, periodo);
    ordered_json cotacoes = PainelCotacoes(empresa);
    ordered_json inteligencia = PainelAlertas(pedidos, cotacoes, empresa);
    ordered_json tendencias = PainelLista("tendencias", kSqlPainelTendencias, empresa);
    ordered_json ultimas = PainelLista("ultimas_compras", kSqlPainelUltimas, empresa);
    ordered_json top = PainelLista("top_fornecedores", kSqlPainelTopFornecedores, periodo);

    // Expects ten characters of date, one separator and then the time: "2025-03-09 14:05:00" goes
    // out as "2025-03-09T14:05:00".
    const std::string geradoEm = FormatDateTime(agora);
    return Ok(
        "Dashboard de compras carregado",
        {
            {"gerado_em", geradoEm.substr(0, 10) + "T" + geradoEm.substr(11)},
            {"periodo", ini + "/" + fim},
            {"kpis", std::move(pedidos.Kpis)},
            {"resumo", std::move(pedidos.Resumo)},
            {"cotacoes", std::move(cotacoes)},
            {"inteligencia", std::move(inteligencia)},
            {"tendencias", std::move(tendencias)},
            {"ultimas_compras", std::move(ultimas)},
            {"top_fornecedores", std::move(top)},
        }
    );
}

// Single entry point of the module. Only the panel has a message and a label of its own in the
// table; each report differs by its handler and its log prefix.
TServerResponse TCommandDashboardCompras::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("DashboardCompras: {}", command);
    using T = TCommandDashboardCompras;
    // The reports answer "Erro: " and write "ERRO em <action>: " before the error line.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"compras.dashboard",
         &T::ProcessDashboard,
         "Erro ao carregar dashboard de compras: ",
         "compras.dashboard",
         {},
         "compras.dashboard | "},
        {"compras.dashboard_kpis", &T::ProcessKpis, "Erro: ", {}, {}, "ERRO em compras.dashboard_kpis: "},
        {"compras.dashboard_por_status",
         &T::ProcessPorStatus,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_por_status: "},
        {"compras.dashboard_mensal", &T::ProcessMensal, "Erro: ", {}, {}, "ERRO em compras.dashboard_mensal: "},
        {"compras.dashboard_top_fornecedores",
         &T::ProcessTopFornecedores,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_top_fornecedores: "},
        {"compras.dashboard_top_produtos",
         &T::ProcessTopProdutos,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_top_produtos: "},
        {"compras.dashboard_prazo_entrega",
         &T::ProcessPrazoEntrega,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_prazo_entrega: "},
        {"compras.dashboard_cotacoes", &T::ProcessCotacoes, "Erro: ", {}, {}, "ERRO em compras.dashboard_cotacoes: "},
        {"compras.dashboard_pedidos_abertos",
         &T::ProcessPedidosAbertos,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_pedidos_abertos: "},
        {"compras.dashboard_pagamentos",
         &T::ProcessPagamentos,
         "Erro: ",
         {},
         {},
         "ERRO em compras.dashboard_pagamentos: "},
    };
    // A command that is not in the table is answered with this text instead of reaching a handler.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
