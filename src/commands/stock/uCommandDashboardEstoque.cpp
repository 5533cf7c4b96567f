/*
 * Answers the stock panel's queries for the session's company and records how a receiving
 * divergence was settled. Execute maps an action name to its Process method, and most of these
 * hand a statement body to Consultar, which puts the shared product query in front and binds the
 * company list that query needs. The two panels with a period build their text in pieces instead,
 * because the date conditions must fall inside a WHERE that a closing text then completes. Limits
 * are applied in the SQL, so totals computed here from the rows cover only the rows returned.
 */
#include "commands/stock/uCommandDashboardEstoque.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>

#include "commands/uListedJson.hpp"
#include "commands/uPeriodoDashboard.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Products the company sees (its own, else one shared by every company; one row per code) with their unit cost,
// sale price, category, manufacturer and balance over the company's locations. "Company products" are the
// active ones (`ativo`). A shared product names its category and manufacturer only when they are of the company's
// group (":empresas") or shared. Every statement of the panel opens with these, so they are joined to each at run
// time.
constexpr std::string_view kSqlProdutosEmpresa = R"sql(
WITH prod AS (
    SELECT DISTINCT ON (p.cod) p.cod, p.nome, p.staprod IS TRUE AS ativo,
           CASE WHEN p.codemp = :idemp THEN p.codctaprd ELSE c.cod END AS codctaprd,
           CASE WHEN p.codemp = :idemp THEN p.codfbrcant ELSE f.cod END AS codfbrcant,
           COALESCE(p.estmin, 0) AS estmin, COALESCE(p.vlrcustounit, 0) AS custo, COALESCE(p.vlrvnd, 0) AS preco
      FROM estoque.prdto p
      LEFT JOIN estoque.ctaprd c
             ON c.cod = p.codctaprd
            AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.codemp IS NULL)
      LEFT JOIN estoque.fbrcant f
             ON f.cod = p.codfbrcant AND (f.codemp = ANY(CAST(:empresas AS int[])) OR f.codemp IS NULL)
     WHERE p.codemp = :idemp OR p.multemp = 'T'
     ORDER BY p.cod, (p.codemp = :idemp) DESC, p.codemp),
saldo AS (
    SELECT s.codprdto, SUM(s.stqatual) AS saldo FROM estoque.prdtosald s WHERE s.idemp = :idemp GROUP BY s.codprdto),
cp AS (
    SELECT pr.*, COALESCE(c.nome, 'SEM CATEGORIA') AS categoria, COALESCE(f.nome, '') AS fabricante,
           COALESCE(sd.saldo, 0) AS saldo
      FROM prod pr
      LEFT JOIN estoque.ctaprd c ON c.cod = pr.codctaprd
      LEFT JOIN estoque.fbrcant f ON f.cod = pr.codfbrcant
      LEFT JOIN saldo sd ON sd.codprdto = pr.cod))sql";

// The products' statement, then `corpo`: the two fixed texts joined.
std::string ComProdutos(std::string_view corpo) {
    // The shared text stops right after the last closing parenthesis of its WITH list. A body
    // therefore opens either with SELECT, to use prod, saldo and cp as they are, or with a comma,
    // to add queries of its own before the SELECT.
    std::string sql(kSqlProdutosEmpresa);
    sql += corpo;
    return sql;
}

int LimitOf(const ordered_json& params, int defaultLimit) {
    return TCommandBase::ReadRowCount(params, "limit", defaultLimit);
}

// Callers can take the size and iterate without a test: a result that is not an array becomes an
// empty one.
ordered_json Rows(ordered_json rows) {
    return rows.is_array() ? std::move(rows) : ordered_json::array();
}

// Digits of text[from, from + count), or -1.
int Digits(std::string_view text, size_t from, size_t count) {
    // A field that runs past the end of the text fails here, before any pointer is formed beyond
    // it. from_chars accepts a minus sign, so "-5" reads as -5; DataValida turns it down together
    // with the -1 that stands for failure.
    if (from + count > text.size()) return -1;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + count, value);
    return ec == std::errc() && end == text.data() + from + count ? value : -1;
}

// Values below 1 are refused first, since month and day are then converted to unsigned. The
// calendar check covers month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
bool DataValida(int y, int m, int d) {
    if (y < 1 || m < 1 || d < 1) return false;
    using namespace std::chrono;
    return year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}}.ok();
}
}  // namespace

// Brings both accepted forms to yyyy-mm-dd: "2024-03-05T10:00" and "5/3/2024" both give
// "2024-03-05". Slashed dates are read day first.
std::string TCommandDashboardEstoque::SafeDate(std::string_view text) {
    const std::string t = TrimCopy(text);
    // A blank text comes back as it was and is no error, because a request may leave out either
    // end of the period.
    if (t.empty()) return std::string(text);
    // A text that fits neither form keeps these -1 values and is refused by the check below, with
    // no branch of its own.
    int y = -1, m = -1, d = -1;
    // The first ten characters count as a date only when the text ends there or a time follows
    // after "T" or a space. The time itself is not read, so anything after the separator is
    // accepted.
    if (t.size() >= 10 && t[4] == '-' && t[7] == '-' && (t.size() == 10 || t[10] == 'T' || t[10] == ' ')) {
        y = Digits(t, 0, 4), m = Digits(t, 5, 2), d = Digits(t, 8, 2);
    } else {
        // dd/mm/yyyy, day and month of one or two digits
        const size_t s1 = t.find('/');
        // Without the test, a text with no slash would search from npos + 1, which wraps to 0.
        const size_t s2 = s1 == std::string::npos ? s1 : t.find('/', s1 + 1);
        // For "5/3/2024", s1 is 1 and s2 is 3: one digit of day, one of month, and 8 - 3 - 1 = 4
        // of year. A year of two digits is refused, not completed.
        if (s2 != std::string::npos && s1 >= 1 && s1 <= 2 && s2 - s1 - 1 >= 1 && s2 - s1 - 1 <= 2 &&
            t.size() - s2 - 1 == 4) {
            d = Digits(t, 0, s1), m = Digits(t, s1 + 1, s2 - s1 - 1), y = Digits(t, s2 + 1, 4);
        }
    }
    if (!DataValida(y, m, d)) throw std::runtime_error(fmt::format("\"{}\" não é uma data válida", t));
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

ordered_json TCommandDashboardEstoque::Consultar(const TSql& corpo, const TSqlParams& args) {
    const std::string sql = ComProdutos(corpo.Text);
    // The caller's arguments are copied because the company list is added to them. A statement
    // that opens with the product query but does not pass through here has to bind "empresas"
    // itself.
    TSqlParams comEmpresas = args;
    comEmpresas.push_back({"empresas", ReferenceCompaniesParam()});
    // The joined statement keeps the name of its body, so each panel's query stays distinguishable
    // although they all open with the same text.
    return Rows(ExecuteQuery(TSql{corpo.Name, sql}, comEmpresas));
}

// Adds to the end of sql, so it has to be called while the text still ends inside an open WHERE,
// before any GROUP BY or closing parenthesis. Both sql and args change together: text from one
// call must run with the arguments of that same call.
void TCommandDashboardEstoque::ApplyPeriodFilter(
    std::string& sql, TSqlParams& args, const ordered_json& params, std::string_view column
) {
    // Explicit dates pass through SafeDate first, so a malformed one throws before any query runs.
    // The year and month go along as plain integers.
    AppendPeriodo(
        sql,
        args,
        column,
        SafeDate(ReadText(params, "dataini", {}, true)),
        SafeDate(ReadText(params, "datafim", {}, true)),
        ReadInt(params, "ano"),
        ReadInt(params, "mes")
    );
}

namespace {
// The counts overlap: a product with minimum 5 and balance 0 is both "zerado" and "critico" here.
// Negative balances count as zero in the sums, so balances of 10 and -4 at cost 2 give a cost
// value of 20, not 12.
constexpr TSql kSqlKpis{"estoque.dashboard_kpis", R"sql(
SELECT count(*) AS total_produtos,
       count(*) FILTER (WHERE saldo > 0) AS produtos_com_estoque,
       count(*) FILTER (WHERE saldo = 0) AS produtos_zerados,
       count(*) FILTER (WHERE saldo < 0) AS produtos_negativos,
       count(*) FILTER (WHERE estmin > 0 AND saldo <= estmin) AS produtos_criticos,
       COALESCE(SUM(GREATEST(saldo, 0) * custo), 0) AS valor_custo_total,
       COALESCE(SUM(GREATEST(saldo, 0) * preco), 0) AS valor_venda_total,
       COALESCE(SUM(GREATEST(saldo, 0)), 0) AS total_itens_estoque
  FROM cp
 WHERE ativo
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessKpis(const ordered_json&) {
    ordered_json data = ordered_json::object();
    ordered_json rows = Consultar(kSqlKpis, {{"idemp", CurrentCompanyID()}});
    // The aggregate gives one row even for a company without products. The list is empty only when
    // the query gave no array, and the answer then has no "kpis" key.
    if (!rows.empty()) {
        ordered_json& kpis = rows[0];
        const double venda = ReadDecimal(kpis, "valor_venda_total");
        const double custo = ReadDecimal(kpis, "valor_custo_total");
        // The margin is a share of the sale value, not a markup on cost: a sale value of 200 with
        // a cost of 150 gives 25. Without a positive sale value it is 0, which also avoids the
        // division by zero.
        kpis["margem_potencial_pct"] = venda > 0 ? (venda - custo) / venda * 100 : 0.0;
        data["kpis"] = std::move(kpis);
    }
    return Ok("KPIs de estoque carregados", std::move(data));
}

namespace {
// Sales of the period per product (the period condition closes the WHERE of `vendido`), ranked by value.
constexpr std::string_view kSqlCurvaInicio = R"sql(,
vendido AS (
    SELECT it.codprod, SUM(it.qtde) AS qtd, SUM(it.vlrtot) AS valor
      FROM vendas.vnditns it JOIN vendas.vnd v ON v.cod = it.codvnd
     WHERE v.codemp = :idemp AND v.stavnd <> 'C')sql";
// Opens with the GROUP BY and the parenthesis that close `vendido`. The class follows the running
// share with the product itself included: sales of 70, 20 and 10 run 70, 90, 100 and give A, B, C,
// while a leader with 85 percent is already B. Ordering by value and code with a ROWS frame gives
// tied products separate steps. The total is at least 1 so that a period without sales does not
// divide by zero, and it also includes products that the join with cp leaves out.
constexpr std::string_view kSqlCurvaFim = R"sql(
     GROUP BY it.codprod),
total AS (SELECT GREATEST(COALESCE(SUM(valor), 0), 1) AS total FROM vendido),
ranking AS (
    SELECT d.codprod, d.qtd, d.valor,
           ROUND(d.valor / t.total * 100, 2) AS percentual,
           ROUND(SUM(d.valor) OVER (ORDER BY d.valor DESC, d.codprod ROWS UNBOUNDED PRECEDING) / t.total * 100, 2)
               AS percentual_acumulado
      FROM vendido d CROSS JOIN total t)
SELECT r.codprod, cp.nome, cp.categoria, cp.fabricante, r.qtd AS total_qtd_vendida, r.valor AS valor_total_vendido,
       r.percentual, r.percentual_acumulado,
       CASE WHEN r.percentual_acumulado <= 80 THEN 'A' WHEN r.percentual_acumulado <= 95 THEN 'B' ELSE 'C' END AS curva,
       cp.saldo AS saldo_atual, cp.saldo * cp.custo AS valor_em_estoque
  FROM ranking r JOIN cp ON cp.cod = r.codprod
 ORDER BY r.valor DESC, r.codprod
 LIMIT :limit
)sql";
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessCurvaABC(const ordered_json& params) {
    // This statement does not pass through Consultar, so the company list of the product query is
    // bound here.
    TSqlParams args{
        {"idemp", CurrentCompanyID()}, {"limit", LimitOf(params, 200)}, {"empresas", ReferenceCompaniesParam()}};
    // The three pieces have to be joined in this order: the opening text ends inside the WHERE of
    // `vendido`, the period adds its conditions there, and the closing text ends that query.
    std::string sql = ComProdutos(kSqlCurvaInicio);
    ApplyPeriodFilter(sql, args, params, "v.dtalnc");
    sql += kSqlCurvaFim;
    ordered_json curva = Rows(ExecuteQuery(TSql{"estoque.dashboard_curva_abc", sql}, args));

    // The summary adds up the returned rows. With the default limit of 200, a product ranked 201st
    // is in neither the class counts nor "total", though its sales still weigh in the percentages.
    int qtd[3] = {0, 0, 0};
    double valor[3] = {0, 0, 0};
    for (const ordered_json& row : curva) {
        const double acumulado = ReadDecimal(row, "percentual_acumulado");
        // The same cuts as the CASE that fills "curva" in the SQL, 80 and 95, both inclusive.
        // Change them together, or the summary will disagree with the class shown on each row.
        const int classe = acumulado <= 80 ? 0 : acumulado <= 95 ? 1 : 2;
        ++qtd[classe];
        valor[classe] += ReadDecimal(row, "valor_total_vendido");
    }
    // Built before the answer, because it reads the size of curva, which is moved away there.
    ordered_json resumo = {
        {"qtd_a", qtd[0]},
        {"valor_a", valor[0]},
        {"qtd_b", qtd[1]},
        {"valor_b", valor[1]},
        {"qtd_c", qtd[2]},
        {"valor_c", valor[2]},
        {"total", curva.size()},
    };
    return Ok("Curva ABC calculada", {{"curva", std::move(curva)}, {"resumo", std::move(resumo)}});
}

namespace {
constexpr TSql kSqlCriticos{"estoque.dashboard_criticos", R"sql(
SELECT cod AS codprd, nome, categoria, fabricante, saldo AS saldo_atual, estmin, saldo * custo AS valor_em_estoque,
       CASE WHEN saldo < 0 THEN 'negativo' WHEN saldo = 0 THEN 'zerado' ELSE 'critico' END AS status
  FROM cp
 WHERE ativo
   AND CASE CAST(:tipo AS text)
           WHEN 'negativo' THEN saldo < 0
           WHEN 'zerado' THEN saldo = 0
           WHEN 'critico' THEN estmin > 0 AND saldo > 0 AND saldo <= estmin
           ELSE saldo <= 0 OR (estmin > 0 AND saldo <= estmin)
       END
 ORDER BY CASE WHEN saldo < 0 THEN 0 WHEN saldo = 0 THEN 1 ELSE 2 END, nome, cod
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessCriticos(const ordered_json& params) {
    // The type is lower-cased because the SQL compares it exactly: "ZERADO" would otherwise fall
    // to the ELSE and list everything.
    ordered_json rows = Consultar(
        kSqlCriticos,
        {{"idemp", CurrentCompanyID()},
         {"tipo", ToLowerAscii(ReadText(params, "tipo", "todos"))},
         {"limit", LimitOf(params, 100)}}
    );
    // Taken before the answer is built: a braced list is evaluated from left to right, so rows
    // would already be moved from when its size was read. It counts the returned rows, at most the
    // limit.
    const size_t total = rows.size();
    return Ok("Produtos críticos carregados", {{"criticos", std::move(rows)}, {"total", total}});
}

namespace {
// Quantities are valued at the product's present unit cost, so a change of cost also changes the
// values of past months. Inactive products are included, as the join does not test `ativo`. The
// text ends inside its WHERE so that the period can be added.
constexpr std::string_view kSqlMovimentacaoInicio = R"sql(
SELECT CAST(EXTRACT(YEAR FROM m.dtacad) AS integer) AS ano, CAST(EXTRACT(MONTH FROM m.dtacad) AS integer) AS mes,
       SUM(m.qtdent) AS total_entradas_qtd, SUM(m.qtdesda) AS total_saidas_qtd,
       SUM(m.qtdent * cp.custo) AS total_entradas_valor, SUM(m.qtdesda * cp.custo) AS total_saidas_valor,
       SUM(m.qtdent * cp.custo) - SUM(m.qtdesda * cp.custo) AS saldo_periodo
  FROM estoque.mvprd m JOIN cp ON cp.cod = m.codprd
 WHERE m.codemp = :idemp)sql";
// Groups and sorts by the first two columns, year and month, so the months come in calendar order.
// A month without movements has no row; it is not filled with zeros.
constexpr std::string_view kSqlMovimentacaoFim = R"sql(
 GROUP BY 1, 2
 ORDER BY 1, 2
)sql";
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessMovimentacao(const ordered_json& params) {
    TSqlParams args{{"idemp", CurrentCompanyID()}, {"empresas", ReferenceCompaniesParam()}};
    // The period goes between the two texts, since its conditions would no longer be valid SQL
    // after the GROUP BY.
    std::string sql = ComProdutos(kSqlMovimentacaoInicio);
    ApplyPeriodFilter(sql, args, params, "m.dtacad");
    sql += kSqlMovimentacaoFim;
    return Ok(
        "Movimentação mensal carregada",
        {{"movimentacao", Rows(ExecuteQuery(TSql{"estoque.dashboard_movimentacao", sql}, args))}}
    );
}

namespace {
// The company's balance rows of active products, per location, with quantities below zero counted as zero, and
// their total cost (at least 1: the base of the percentages).
constexpr TSql kSqlPorCategoria{"estoque.dashboard_por_categoria", R"sql(,
linhas AS (
    SELECT s.codlocstq, pr.cod, pr.codctaprd, GREATEST(s.stqatual, 0) AS qtd, pr.custo, pr.preco
      FROM estoque.prdtosald s JOIN prod pr ON pr.cod = s.codprdto
     WHERE s.idemp = :idemp AND pr.ativo),
geral AS (SELECT GREATEST(COALESCE(SUM(qtd * custo), 0), 1) AS total FROM linhas)
SELECT COALESCE(c.nome, 'SEM CATEGORIA') AS categoria, count(DISTINCT l.cod) AS qtd_produtos,
       COALESCE(SUM(l.qtd), 0) AS total_itens, COALESCE(SUM(l.qtd * l.custo), 0) AS valor_custo,
       COALESCE(SUM(l.qtd * l.preco), 0) AS valor_venda,
       ROUND(COALESCE(SUM(l.qtd * l.custo), 0) / MAX(g.total) * 100, 2) AS percentual
  FROM linhas l CROSS JOIN geral g LEFT JOIN estoque.ctaprd c ON c.cod = l.codctaprd
 GROUP BY 1
 ORDER BY valor_custo DESC, categoria
)sql"};

// Negative quantities are zeroed per balance row, before any sum: 10 at one location and -4 at
// another count as 10 here, while the KPIs take the product's net balance of 6, so the two totals
// can differ. Grouping is by location code, so MAX only picks the one name that belongs to it, and
// two locations of equal name stay apart. A code without a named location appears as 'SEM LOCAL'.
constexpr TSql kSqlPorLocal{"estoque.dashboard_por_local", R"sql(,
linhas AS (
    SELECT s.codlocstq, pr.cod, pr.codctaprd, GREATEST(s.stqatual, 0) AS qtd, pr.custo, pr.preco
      FROM estoque.prdtosald s JOIN prod pr ON pr.cod = s.codprdto
     WHERE s.idemp = :idemp AND pr.ativo),
geral AS (SELECT GREATEST(COALESCE(SUM(qtd * custo), 0), 1) AS total FROM linhas)
SELECT l.codlocstq AS codlocal, COALESCE(MAX(lc.nome), 'SEM LOCAL') AS local, count(DISTINCT l.cod) AS qtd_produtos,
       COALESCE(SUM(l.qtd), 0) AS total_itens, COALESCE(SUM(l.qtd * l.custo), 0) AS valor_custo,
       COALESCE(SUM(l.qtd * l.preco), 0) AS valor_venda,
       ROUND(COALESCE(SUM(l.qtd * l.custo), 0) / MAX(g.total) * 100, 2) AS percentual
  FROM linhas l CROSS JOIN geral g LEFT JOIN estoque.locstq lc ON lc.cod = l.codlocstq
 GROUP BY l.codlocstq
 ORDER BY valor_custo DESC, codlocal
)sql"};
}  // namespace

// The SQL groups by category name, so two category codes with the same name come back as one line.
// A product has a balance row per location, which is why products are counted as distinct codes.
TServerResponse TCommandDashboardEstoque::ProcessPorCategoria(const ordered_json&) {
    return Ok(
        "Estoque por categoria carregado",
        {{"categorias", Consultar(kSqlPorCategoria, {{"idemp", CurrentCompanyID()}})}}
    );
}

// The percentages share one base, the cost of the whole company's stock, so they add up to about
// 100, apart from rounding, when that cost is at least 1.
TServerResponse TCommandDashboardEstoque::ProcessPorLocal(const ordered_json&) {
    return Ok("Estoque por local carregado", {{"locais", Consultar(kSqlPorLocal, {{"idemp", CurrentCompanyID()}})}});
}

namespace {
// An exit that an undo took back and the counter-movement of an undone entry are not exits.
constexpr TSql kSqlSemMovimento{"estoque.dashboard_sem_movimento", R"sql(,
saidas AS (SELECT m.codprd, MAX(m.dtacad) AS ultima FROM estoque.mvprd m
            WHERE m.codemp = :idemp AND m.qtdesda > 0 AND m.codestorno IS NULL
              AND NOT EXISTS (SELECT 1 FROM estoque.mvprd r WHERE r.codestorno = m.cod)
            GROUP BY m.codprd)
SELECT cp.cod AS codprd, cp.nome, cp.categoria, cp.fabricante, cp.saldo AS saldo_atual,
       cp.saldo * cp.custo AS valor_parado, sa.ultima AS ultimo_movimento,
       COALESCE(CURRENT_DATE - sa.ultima, 9999) AS dias_parado
  FROM cp LEFT JOIN saidas sa ON sa.codprd = cp.cod
 WHERE cp.ativo AND cp.saldo > 0 AND (sa.ultima IS NULL OR CURRENT_DATE - sa.ultima >= :dias)
 ORDER BY dias_parado DESC, valor_parado DESC, cp.cod
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessSemMovimento(const ordered_json& params) {
    // The bound is inclusive: with 60, a last exit exactly 60 days ago is listed. A product in
    // stock that never had an exit is listed whatever the value, with 9999 days, which normally
    // puts it at the top. The same number goes back as "dias_filtro", so the client can show which
    // bound applied, the default included.
    const int dias = ReadInt(params, "dias_sem_movimento", 60);
    ordered_json rows =
        Consultar(kSqlSemMovimento, {{"idemp", CurrentCompanyID()}, {"dias", dias}, {"limit", LimitOf(params, 50)}});
    const size_t total = rows.size();
    return Ok(
        fmt::format("Produtos parados há mais de {} dias", dias),
        {{"parados", std::move(rows)}, {"total", total}, {"dias_filtro", dias}}
    );
}

namespace {
// Ranked by the money tied up at cost, not by quantity. The margin is per unit and relative to the
// price: a price of 50 with a cost of 40 gives 20.0, and a product without a positive price gets 0
// instead of a division by zero.
constexpr TSql kSqlTopEstoque{"estoque.dashboard_top_estoque", R"sql(
SELECT cod AS codprd, nome, categoria, fabricante, saldo AS saldo_atual, saldo * custo AS valor_custo,
       saldo * preco AS valor_venda,
       CASE WHEN preco > 0 THEN ROUND((preco - custo) / preco * 100, 1) ELSE 0 END AS margem_pct
  FROM cp
 WHERE ativo AND saldo > 0
 ORDER BY valor_custo DESC, cod
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessTopEstoque(const ordered_json& params) {
    return Ok(
        "Top estoque carregado",
        {{"top", Consultar(kSqlTopEstoque, {{"idemp", CurrentCompanyID()}, {"limit", LimitOf(params, 20)}})}}
    );
}

namespace {
// Exits as in kSqlSemMovimento: a pair of a movement and its counter-movement counts for nothing.
constexpr TSql kSqlGiro{"estoque.dashboard_giro", R"sql(,
saidas AS (SELECT m.codprd, SUM(m.qtdesda) AS total FROM estoque.mvprd m
            WHERE m.codemp = :idemp AND m.dtacad >= CURRENT_DATE - INTERVAL '12 months' AND m.qtdesda > 0
              AND m.codestorno IS NULL AND NOT EXISTS (SELECT 1 FROM estoque.mvprd r WHERE r.codestorno = m.cod)
            GROUP BY m.codprd),
g AS (SELECT cp.*, COALESCE(sa.total, 0) AS saidas FROM cp LEFT JOIN saidas sa ON sa.codprd = cp.cod
       WHERE cp.ativo AND cp.saldo > 0)
SELECT cod AS codprd, nome, categoria, saldo AS saldo_atual, saidas AS total_saidas_12m,
       CASE WHEN saidas > 0 THEN ROUND(saidas / saldo, 2) ELSE 0 END AS giro,
       CASE WHEN saidas > 0 THEN CAST(ROUND(saldo * 365.0 / saidas) AS bigint) ELSE 9999 END AS cobertura_dias,
       CASE WHEN saidas <= 0 THEN 'parado' WHEN saidas / saldo >= 6 THEN 'alto' WHEN saidas / saldo >= 2 THEN 'medio'
            ELSE 'baixo' END AS classificacao
  FROM g
 WHERE NOT CAST(:apenas AS boolean) OR saidas <= 0 OR saidas / saldo < 2
 ORDER BY giro DESC, cod
 LIMIT :limit
)sql"};
}  // namespace

// Turnover is the exits of the last 12 months divided by the present balance, not by an average
// balance. With 24 exits and 6 in stock it is 4.00, the coverage is 6 * 365 / 24 = 91 days and the
// class is 'medio'. Only positive balances get into the query, which keeps the divisions valid;
// without exits the turnover is 0 and the coverage 9999.
TServerResponse TCommandDashboardEstoque::ProcessGiro(const ordered_json& params) {
    // "apenas_baixo_giro" keeps the products with no exits and those with turnover under 2, which
    // are the classes 'parado' and 'baixo'. If the 'medio' cut in the CASE moves, the condition in
    // the WHERE has to move with it.
    ordered_json rows = Consultar(
        kSqlGiro,
        {{"idemp", CurrentCompanyID()},
         {"apenas", ReadBool(params, "apenas_baixo_giro", false)},
         {"limit", LimitOf(params, 50)}}
    );
    const size_t total = rows.size();
    return Ok("Giro de estoque calculado", {{"giro", std::move(rows)}, {"total", total}});
}

namespace {
// The suggestion brings the balance up to twice the minimum: with a minimum of 10, a balance of 4
// asks for 16 and a balance of -3 for 23. Listed products are at or below their minimum, so the
// quantity is at least that minimum. Products without a minimum are not listed, even when their
// balance is negative.
constexpr TSql kSqlReposicao{"estoque.dashboard_reposicao", R"sql(
SELECT cod AS codprd, nome, categoria, fabricante, saldo AS saldo_atual, estmin,
       GREATEST(2 * estmin - saldo, 0) AS qtd_sugerida, GREATEST(2 * estmin - saldo, 0) * custo AS valor_custo_repor,
       CASE WHEN saldo < 0 THEN 'critica' WHEN saldo = 0 THEN 'alta' ELSE 'media' END AS urgencia
  FROM cp
 WHERE ativo AND estmin > 0 AND saldo <= estmin
 ORDER BY CASE WHEN saldo < 0 THEN 0 WHEN saldo = 0 THEN 1 ELSE 2 END, valor_custo_repor DESC, cod
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessReposicao(const ordered_json& params) {
    ordered_json rows = Consultar(kSqlReposicao, {{"idemp", CurrentCompanyID()}, {"limit", LimitOf(params, 100)}});
    // Adds up the listed products only; those cut off by the limit are not part of
    // "valor_total_repor".
    double valor = 0;
    for (const ordered_json& row : rows) valor += ReadDecimal(row, "valor_custo_repor");
    const size_t total = rows.size();
    return Ok(
        "Lista de reposição gerada",
        {{"reposicao", std::move(rows)}, {"total_itens", total}, {"valor_total_repor", valor}}
    );
}

namespace {
// One row per product and supplier over the last 12 months, with the lowest average cost first
// within a name. Receipts are counted as distinct because one may hold several lines of a product.
// The average is per line and not weighted by quantity: 10 units at 2 and 1 unit at 4 average 3. A
// line that matches no visible product shows the description written on the receipt. Positions 2
// and 4 in the GROUP BY are the product name and the supplier name.
constexpr TSql kSqlFornecedores{"estoque.dashboard_fornecedores", R"sql(
SELECT ei.codprd, COALESCE(pr.nome, ei.orig_desc) AS nome, e.idfrn,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS fornecedor,
       count(DISTINCT e.id) AS compras, SUM(ei.qtde) AS quantidade, ROUND(AVG(ei.vlrunit), 4) AS custo_medio,
       MIN(ei.vlrunit) AS menor_custo, MAX(ei.vlrunit) AS maior_custo, MAX(e.dtaentrada) AS ultima_compra
  FROM compras.entrada e
  JOIN compras.entrada_itens ei ON ei.identrada = e.id
  LEFT JOIN prod pr ON pr.cod = ei.codprd
  LEFT JOIN geral.frndor f ON f.cod = e.idfrn
 WHERE e.idemp = :idemp AND e.status = 'C' AND e.dtaentrada >= CURRENT_DATE - INTERVAL '12 months'
 GROUP BY ei.codprd, 2, e.idfrn, 4
 ORDER BY nome, custo_medio, e.idfrn
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessFornecedores(const ordered_json& params) {
    ordered_json rows = Consultar(kSqlFornecedores, {{"idemp", CurrentCompanyID()}, {"limit", LimitOf(params, 500)}});
    // Counts pairs of product and supplier: one product bought from three suppliers adds 3.
    const size_t total = rows.size();
    return Ok("Comparativo de fornecedores gerado", {{"fornecedores", std::move(rows)}, {"total_itens", total}});
}

namespace {
// Each product's receipt lines newest first (date, then receipt, then line); the first is the current cost and
// the next one the previous cost.
constexpr TSql kSqlCustos{"estoque.dashboard_custos", R"sql(,
linhas AS (
    SELECT ei.codprd, e.dtaentrada, ei.vlrunit,
           ROW_NUMBER() OVER w AS n, LEAD(ei.vlrunit) OVER w AS anterior
      FROM compras.entrada e JOIN compras.entrada_itens ei ON ei.identrada = e.id
     WHERE e.idemp = :idemp AND e.status = 'C' AND ei.codprd IS NOT NULL
    WINDOW w AS (PARTITION BY ei.codprd ORDER BY e.dtaentrada DESC NULLS LAST, e.id DESC, ei.id DESC)),
custos AS (
    SELECT l.codprd, COALESCE(pr.nome, '') AS nome, l.dtaentrada AS ultima_compra, l.vlrunit AS custo_atual,
           l.anterior AS custo_anterior,
           CASE WHEN COALESCE(l.anterior, 0) = 0 THEN 0
                ELSE ROUND((l.vlrunit - l.anterior) * 100 / l.anterior, 2) END AS variacao_pct
      FROM linhas l LEFT JOIN prod pr ON pr.cod = l.codprd
     WHERE l.n = 1)
SELECT * FROM custos
 ORDER BY abs(variacao_pct) DESC, codprd
 LIMIT :limit
)sql"};
}  // namespace

// The list is sorted by the size of the change, whatever its direction: a drop of 30 percent comes
// before a rise of 25. A previous cost of 8 and a current one of 10 give 25. A product with a
// single receipt line, or with a previous cost of 0, shows 0 and so ends up last.
TServerResponse TCommandDashboardEstoque::ProcessCustos(const ordered_json& params) {
    ordered_json rows = Consultar(kSqlCustos, {{"idemp", CurrentCompanyID()}, {"limit", LimitOf(params, 500)}});
    const size_t total = rows.size();
    return Ok("Tendência de custos gerada", {{"custos", std::move(rows)}, {"total_itens", total}});
}

namespace {
// The available balance takes off all 'ATIVA' reservations of the product in the company, not just
// those the filters show: with 10 in stock and active reservations of 3 and 4, both rows show 3
// available. An empty status or an order id of 0 turns that filter off. The casts give the status
// parameter a type where it is compared with a bare literal.
constexpr TSql kSqlReservas{"estoque.dashboard_reservas", R"sql(,
reservado AS (SELECT codprd, SUM(quantidade) AS qtd FROM estoque.reserva_pedido
               WHERE idemp = :idemp AND status = 'ATIVA' GROUP BY codprd)
SELECT r.id, r.idpedido, r.codprd, COALESCE(pr.nome, '') AS nome, r.quantidade, r.status, r.atualizado_em,
       COALESCE(sd.saldo, 0) AS saldo_fisico, COALESCE(sd.saldo, 0) - COALESCE(rv.qtd, 0) AS saldo_disponivel
  FROM estoque.reserva_pedido r
  LEFT JOIN prod pr ON pr.cod = r.codprd
  LEFT JOIN saldo sd ON sd.codprdto = r.codprd
  LEFT JOIN reservado rv ON rv.codprd = r.codprd
 WHERE r.idemp = :idemp
   AND (CAST(:status AS text) = '' OR r.status = CAST(:status AS text))
   AND (:idpedido = 0 OR r.idpedido = :idpedido)
 ORDER BY r.atualizado_em DESC, r.id DESC
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessReservas(const ordered_json& params) {
    // Unless the request says otherwise, only active reservations are listed, for every order.
    ordered_json rows = Consultar(
        kSqlReservas,
        {{"idemp", CurrentCompanyID()},
         {"status", ReadText(params, "status", "ATIVA")},
         {"idpedido", ReadInt(params, "idpedido", 0)},
         {"limit", LimitOf(params, 500)}}
    );
    const size_t total = rows.size();
    return Ok("Reservas consultadas", {{"reservas", std::move(rows)}, {"total_itens", total}});
}

namespace {
// The outer joins keep a divergence listed when its product is not visible or it has no receipt;
// the name or the supplier is then empty. The receipt must belong to the same company, so a
// supplier is never taken from another company's receipt. For the supplier, nomefnt is preferred
// and nome is used when it is blank.
constexpr TSql kSqlDivergencias{"estoque.dashboard_divergencias", R"sql(
SELECT d.id, d.idcmp, d.identrada, d.codprd, COALESCE(pr.nome, '') AS nome, d.tipo, d.esperado, d.recebido,
       d.diferenca, d.status, d.observacao, d.criado_em,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS fornecedor
  FROM compras.divergencia_recebimento d
  LEFT JOIN prod pr ON pr.cod = d.codprd
  LEFT JOIN compras.entrada e ON e.id = d.identrada AND e.idemp = d.idemp
  LEFT JOIN geral.frndor f ON f.cod = e.idfrn
 WHERE d.idemp = :idemp AND (CAST(:status AS text) = '' OR d.status = CAST(:status AS text))
 ORDER BY d.criado_em DESC, d.id DESC
 LIMIT :limit
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessDivergencias(const ordered_json& params) {
    // The default status limits the list to divergences still waiting; the SQL compares the status
    // exactly, so upper and lower case matter here.
    ordered_json rows = Consultar(
        kSqlDivergencias,
        {{"idemp", CurrentCompanyID()},
         {"status", ReadText(params, "status", "PENDENTE")},
         {"limit", LimitOf(params, 500)}}
    );
    const size_t total = rows.size();
    return Ok("Divergências consultadas", {{"divergencias", std::move(rows)}, {"total_itens", total}});
}

namespace {
// The current status is not tested, so settling a divergence a second time replaces its status,
// note, user and time. The company is part of the WHERE, so another company's row is left
// unchanged.
constexpr TSql kSqlResolverDivergencia{"estoque.dashboard_divergencia_resolver", R"sql(
UPDATE compras.divergencia_recebimento
   SET status = :status, observacao = :observacao, resolvido_em = now(), idusuario_resolucao = :usuario
 WHERE id = :id AND idemp = :idemp
)sql"};
// Needed because the update reports zero rows both for an id that does not exist and for one of
// another company; this query finds only the second case.
constexpr TSql kSqlDivergenciaAlheia{"estoque.dashboard_divergencia_resolver.alheia", R"sql(
SELECT 1 FROM compras.divergencia_recebimento WHERE id = :id AND idemp <> :idemp
)sql"};
}  // namespace

TServerResponse TCommandDashboardEstoque::ProcessResolverDivergencia(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    // Upper-cased before the check, so "aceita" is accepted and is stored as "ACEITA".
    const std::string status = ToUpperAscii(ReadText(params, "status"));
    // 'PENDENTE' is not among the accepted values, so this action cannot put a divergence back to
    // waiting. The check comes before any statement, so a refused request changes nothing.
    if (id <= 0 || (status != "ACEITA" && status != "CORRIGIDA" && status != "IGNORADA"))
        throw std::runtime_error("Informe id e status válido");
    const int afetados = ExecuteCommand(
        kSqlResolverDivergencia,
        {{"status", status},
         {"observacao", ReadText(params, "observacao", kTextoLivre)},
         {"usuario", CurrentUserID()},
         {"id", id},
         {"idemp", CurrentCompanyID()}}
    );
    // A number that names no divergence answers success, the count saying nothing changed; another company's is not
    // found.
    if (afetados == 0 && QueryOne(kSqlDivergenciaAlheia, {{"id", id}, {"idemp", CurrentCompanyID()}}))
        return Fail("Divergência não encontrada");
    return Ok("Divergência tratada", {{"afetados", afetados}});
}

// An action is reached only through its row in the table, which pairs the name with a Process
// method; a new panel needs both. The methods share one signature, which is why those without
// filters still take the request and leave it unnamed.
TServerResponse TCommandDashboardEstoque::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("DashboardEstoque: {}", command);
    using T = TCommandDashboardEstoque;
    // Each failure also writes "ERRO em <action>: " before the error line.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"estoque.dashboard_kpis", &T::ProcessKpis, "Erro: ", {}, {}, "ERRO em estoque.dashboard_kpis: "},
        {"estoque.dashboard_curva_abc", &T::ProcessCurvaABC, "Erro: ", {}, {}, "ERRO em estoque.dashboard_curva_abc: "},
        {"estoque.dashboard_criticos", &T::ProcessCriticos, "Erro: ", {}, {}, "ERRO em estoque.dashboard_criticos: "},
        {"estoque.dashboard_movimentacao",
         &T::ProcessMovimentacao,
         "Erro: ",
         {},
         {},
         "ERRO em estoque.dashboard_movimentacao: "},
        {"estoque.dashboard_por_categoria",
         &T::ProcessPorCategoria,
         "Erro: ",
         {},
         {},
         "ERRO em estoque.dashboard_por_categoria: "},
        {"estoque.dashboard_por_local", &T::ProcessPorLocal, "Erro: ", {}, {}, "ERRO em estoque.dashboard_por_local: "},
        {"estoque.dashboard_sem_movimento",
         &T::ProcessSemMovimento,
         "Erro: ",
         {},
         {},
         "ERRO em estoque.dashboard_sem_movimento: "},
        {"estoque.dashboard_top_estoque",
         &T::ProcessTopEstoque,
         "Erro: ",
         {},
         {},
         "ERRO em estoque.dashboard_top_estoque: "},
        {"estoque.dashboard_giro", &T::ProcessGiro, "Erro: ", {}, {}, "ERRO em estoque.dashboard_giro: "},
        {"estoque.dashboard_reposicao",
         &T::ProcessReposicao,
         "Erro: ",
         {},
         {},
         "ERRO em estoque.dashboard_reposicao: "},
        {"estoque.dashboard_fornecedores",
         &T::ProcessFornecedores,
         "",
         {},
         {},
         "ERRO em estoque.dashboard_fornecedores: "},
        {"estoque.dashboard_custos", &T::ProcessCustos, "", {}, {}, "ERRO em estoque.dashboard_custos: "},
        {"estoque.dashboard_reservas", &T::ProcessReservas, "", {}, {}, "ERRO em estoque.dashboard_reservas: "},
        {"estoque.dashboard_divergencias",
         &T::ProcessDivergencias,
         "",
         {},
         {},
         "ERRO em estoque.dashboard_divergencias: "},
        {"estoque.dashboard_divergencia_resolver",
         &T::ProcessResolverDivergencia,
         "",
         {},
         {},
         "ERRO em estoque.dashboard_divergencia_resolver: "},
    };
    return Dispatch(kActions, command, params);
}
