/*
 * Answers the finance dashboard's commands: reports over the titles in financeiro.tb001, and the
 * listing, saving and deleting of payment methods in financeiro.tb003. Execute logs the request,
 * fills in a default year and month, and passes its copy to Dispatch with the table of handlers.
 * Reports with optional filters build a TFiltros, which gathers conditions and bound values in
 * step, and append its text to a SELECT whose WHERE clause is left open; grouping, order and limit
 * follow. Filters must therefore be complete before the statement is put together.
 */
#include "commands/finance/ucommanddashboardfinanceiro.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// A report's WHERE clause and its bound values. Every column comes from the report's code; every value from the
// request is a parameter (:f1, :f2, ...). A missing or empty key adds nothing.
class TFiltros {
public:
    // A company above 0 becomes the first condition, bound as :f1. At 0 or below no company
    // condition is added and the report spans all companies, a rule the fixed statements repeat
    // with :emp.
    explicit TFiltros(int codemp) {
        if (codemp > 0) Add("t.idemp = {}", codemp);
    }
    // The text starts with " AND ", so it fits only behind a WHERE clause that already holds a
    // condition.
    const std::string& Sql() const { return FSql; }
    // Handed out by reference so that a caller can add a parameter of its own, as ContasPorTipo
    // does with "limite".
    TSqlParams& Params() { return FParams; }

    void Int(std::string_view column, const ordered_json& params, std::string_view key) {
        // Absent, 0 and negative values all mean no filter, so a report cannot be asked for the
        // rows whose column is 0.
        const int v = TCommandBase::ReadInt(params, key, 0);
        if (v <= 0) return;
        Logger().Debugf("AppendFilterInt | {} = {}", key, v);
        // The doubled braces leave this first format as a single "{}", which Add then fills with
        // the parameter's name: "t.idfav" becomes "t.idfav = {}" and then, say, "t.idfav = :f2".
        Add(fmt::format("{} = {{}}", column), v);
    }
    void Str(std::string_view column, const ordered_json& params, std::string_view key) {
        std::string v = TCommandBase::ReadText(params, key, {}, true);
        if (v.empty()) return;
        Logger().Debugf("AppendFilterStr | {} = {}", key, v);
        Add(fmt::format("{} = {{}}", column), std::move(v));
    }
    void DateRange(std::string_view column, const ordered_json& params, std::string_view ini, std::string_view fim);
    void List(std::string_view column, const ordered_json& params, std::string_view key);
    void DatePart(std::string_view part, std::string_view column, const ordered_json& params, std::string_view key) {
        const int v = TCommandBase::ReadInt(params, key, 0);
        // part and column enter the statement as text and only v is bound, so both must be
        // constants of the code.
        if (v > 0) Add(fmt::format("EXTRACT({} FROM {}) = {{}}", part, column), v);
    }
    void Between(std::string_view column, const ordered_json& params, std::string_view min, std::string_view max) {
        // Each bound stands alone, is inclusive, and is left open at 0 or below: a minimum of 100
        // with a maximum of 0 adds only ">= 100".
        const double lo = TCommandBase::ReadDecimal(params, min, 0);
        const double hi = TCommandBase::ReadDecimal(params, max, 0);
        if (lo > 0) Add(fmt::format("{} >= {{}}", column), lo);
        if (hi > 0) Add(fmt::format("{} <= {{}}", column), hi);
    }
    // The condition is joined as it stands, with nothing bound, so it must be fixed text from the
    // code and never carry a request value.
    void Raw(std::string_view condition) { FSql += fmt::format(" AND {}", condition); }

private:
    // condition holds one "{}" where the parameter goes.
    void Add(const std::string& condition, TSqlValue value) {
        // Numbered from the parameters already held, so with two bound the next is f3. Text and
        // value are added in this one place, which keeps every placeholder paired with its value.
        const std::string name = fmt::format("f{}", FParams.size() + 1);
        // The condition is put together at run time, so fmt takes it as a format string only
        // through fmt::runtime.
        FSql += " AND " + fmt::format(fmt::runtime(condition), ":" + name);
        FParams.push_back({name, std::move(value)});
    }

    std::string FSql;
    TSqlParams FParams;
};

// "yyyy-mm-dd" (a timestamp's leading date), else the Brazilian "dd/mm/yyyy", within 0001-9999; anything else
// raises.
std::string SafeDate(const std::string& text) {
    if (text.empty()) return {};
    // Succeeds only when the number fills the whole field: "1a" stops after one character and
    // gives nothing, so "2024-1a-05" is refused. from_chars does accept a minus sign, so "-001"
    // reads as -1 and is left to the year test below.
    const auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > text.size()) return std::nullopt;
        int v = 0;
        const char* first = text.data() + pos;
        const auto [end, ec] = std::from_chars(first, first + len, v);
        return ec == std::errc() && end == first + len ? std::optional<int>(v) : std::nullopt;
    };
    std::optional<int> y, m, d;
    // The length is tested first, so the characters indexed after it exist. Of a timestamp such as
    // "2024-05-01T10:30" only the first ten characters are read.
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-' &&
        (text.size() == 10 || text[10] == 'T' || text[10] == ' ')) {
        y = num(0, 4), m = num(5, 2), d = num(8, 2);
    } else if (text.size() == 10 && text[2] == '/' && text[5] == '/') {
        d = num(0, 2), m = num(3, 2), y = num(6, 4);
    }
    using namespace std::chrono;
    // A text in neither layout leaves the three parts empty and ends here too. ok() knows month
    // lengths and leap years: 2024-02-29 passes, 2023-02-29 raises.
    if (!y || !m || !d || *y < 1 ||  // year 0 and below: outside the database's range of our dates
        !year_month_day(year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))).ok())
        throw std::runtime_error(fmt::format("Data inválida: {}", text));
    // Whichever layout came in, one goes out: "05/03/2024" leaves as "2024-03-05", day first on
    // the way in.
    return fmt::format("{:04}-{:02}-{:02}", *y, *m, *d);
}

void TFiltros::DateRange(
    std::string_view column, const ordered_json& params, std::string_view ini, std::string_view fim
) {
    // Both texts are checked before a condition is added. An empty one leaves its side open, and
    // both ends are inclusive, so two equal dates select that single day.
    const std::string a = SafeDate(TCommandBase::ReadText(params, ini, {}, true));
    const std::string b = SafeDate(TCommandBase::ReadText(params, fim, {}, true));
    if (!a.empty()) Add(fmt::format("{} >= CAST({{}} AS date)", column), a);
    if (!b.empty()) Add(fmt::format("{} <= CAST({{}} AS date)", column), b);
}

void TFiltros::List(std::string_view column, const ordered_json& params, std::string_view key) {
    // The listed column is a text (status codes): every element must be a text, refused otherwise, since the
    // database's refusal of a number compared with a text would carry the statement's words. One array value, so
    // any length is one statement.
    const std::vector<std::string> values = TCommandBase::ReadTextList(params, key);
    // An empty list means no filter. Bound as an empty array it would do the reverse, since = ANY
    // over no elements matches no row.
    if (values.empty()) return;
    Add(fmt::format("{} = ANY(CAST({{}} AS text[]))", column), TCommandBase::TextArrayParam(values));
}

TServerResponse Relatorio(std::string_view message, ordered_json data) {
    return TCommandBase::Ok(std::string(message), std::move(data));
}

// Overdue stops before today and the 30-day window starts with today, so no title falls in both:
// one due yesterday is overdue, one due today is upcoming. The totals also take in titles due
// later and statuses outside A and P, so they can exceed the sum of those two parts. The text ends
// inside its WHERE clause for the filters to follow.
constexpr std::string_view kSqlSaldoAtual = R"sql(
SELECT COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS total_receber,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS total_pagar,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE), 0)
           AS receber_vencido,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE), 0)
           AS pagar_vencido,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P')
                                        AND t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30), 0) AS receber_30_dias,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P')
                                        AND t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 30), 0) AS pagar_30_dias,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)
           AS saldo_previsto
  FROM financeiro.tb001 t
 WHERE t.status NOT IN ('C', 'L'))sql";
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessSaldoAtual(const ordered_json&) {
    TFiltros f(CurrentCompanyID());
    const ordered_json rows = ExecuteQuery(std::string(kSqlSaldoAtual) + f.Sql(), f.Params());
    // An aggregate without GROUP BY yields one row even when no title matches, with the COALESCE
    // calls turning its sums into 0. The empty object covers a result without rows.
    return Relatorio("Saldo atual carregado", {{"saldos", rows.empty() ? ordered_json::object() : rows[0]}});
}

namespace {
// GREATEST keeps the delay from going negative: a title due in five days gives -5 and is shown as
// 0. The LEFT JOIN keeps a title whose customer is not found, under the placeholder name.
constexpr std::string_view kSqlContasReceber = R"sql(
SELECT t.id, t.status,
       CASE t.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcial' WHEN 'F' THEN 'Faturado' WHEN 'R' THEN 'Renegociado'
            ELSE 'Outro' END AS status_descricao,
       t.tipfav, t.idfav, t.dtavnc, t.vlr AS valor_original, t.vlrsld AS valor_saldo, t.prc AS parcela_atual,
       t.totprc AS total_parcelas, t.ndoc, t.histcmp AS historico, t.idvnd,
       GREATEST(CURRENT_DATE - t.dtavnc, 0) AS dias_atraso, COALESCE(p.nome, 'NÃO IDENTIFICADO') AS nome_favorecido
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes p ON p.cod = t.idfav
 WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P', 'F'))sql";
// The payable twin of the statement above: the same output columns, except that it carries idcmp
// instead of idvnd and takes the name from geral.frndor. A column changed in one has to be changed
// in the other for the two lists to stay alike.
constexpr std::string_view kSqlContasPagar = R"sql(
SELECT t.id, t.status,
       CASE t.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcial' WHEN 'F' THEN 'Faturado' WHEN 'R' THEN 'Renegociado'
            ELSE 'Outro' END AS status_descricao,
       t.tipfav, t.idfav, t.dtavnc, t.vlr AS valor_original, t.vlrsld AS valor_saldo, t.prc AS parcela_atual,
       t.totprc AS total_parcelas, t.ndoc, t.histcmp AS historico, t.idcmp,
       GREATEST(CURRENT_DATE - t.dtavnc, 0) AS dias_atraso, COALESCE(p.nome, 'NÃO IDENTIFICADO') AS nome_favorecido
  FROM financeiro.tb001 t
  LEFT JOIN geral.frndor p ON p.cod = t.idfav
 WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P', 'F'))sql";
// Both the ceiling for a requested limit and the value used when the request asks for 0.
constexpr int kLimiteMaximo = 1000;
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ContasPorTipo(const ordered_json& params, bool receber) {
    TFiltros f(CurrentCompanyID());
    // The filters narrow the statuses the base statement already fixes and do not replace them:
    // asking for "L" returns nothing, and status together with status_list keeps only what
    // satisfies both.
    f.Str("t.status", params, "status");
    f.List("t.status", params, "status_list");
    f.DateRange("t.dtavnc", params, "dataini", "datafim");
    // The same request shape serves both sides; only the key names and the origin column change
    // with receber.
    f.Int("t.idfav", params, receber ? "idcli" : "idforn");
    f.Int(receber ? "t.idvnd" : "t.idcmp", params, receber ? "idvnd" : "idcmp");
    f.Between("t.vlrsld", params, "valor_min", "valor_max");
    if (ReadBool(params, "apenas_vencidos", false)) f.Raw("t.dtavnc < CURRENT_DATE");
    // Without a limit 50 rows come back; 5000 is cut to 1000, and -3 is raised to 0, which the
    // next line turns into 1000.
    int limite = static_cast<int>(ReadClamped(params, "limit", 0, kLimiteMaximo, 50));  // never refused
    if (limite <= 0) limite = kLimiteMaximo;
    // Bound by name outside the f1, f2 numbering, so it cannot clash with a filter. The :limite
    // placeholder is in the tail added below.
    f.Params().push_back({"limite", limite});
    ordered_json rows = ExecuteQuery(
        std::string(receber ? kSqlContasReceber : kSqlContasPagar) + f.Sql() + " ORDER BY t.dtavnc, t.id LIMIT :limite",
        f.Params()
    );
    // Taken before rows is moved into the reply, where the move comes first. It counts the rows
    // returned, so it stops at the limit even when more titles match.
    const size_t n = rows.size();
    return Relatorio(
        receber ? "Contas a receber carregadas" : "Contas a pagar carregadas",
        {{receber ? "contas_receber" : "contas_pagar", std::move(rows)}, {"total_registros", n}}
    );
}

TServerResponse TCommandDashboardFinanceiro::ProcessContasReceber(const ordered_json& params) {
    return ContasPorTipo(params, true);
}

TServerResponse TCommandDashboardFinanceiro::ProcessContasPagar(const ordered_json& params) {
    return ContasPorTipo(params, false);
}

namespace {
// The series makes one row per day, both ends included, so 90 days give 91 rows. The title
// conditions sit in the join and not in WHERE; otherwise days without titles would vanish. The
// window sum runs over the daily sums: +100 today and -30 tomorrow give saldo_acumulado 100 and
// then 70. It starts from 0 today, so neither account balances nor overdue titles enter it.
constexpr TSql kSqlFluxoCaixa{"financeiro.fluxo_caixa", R"sql(
SELECT CAST(d AS date) AS data, CAST(EXTRACT(DAY FROM d) AS integer) AS dia,
       CAST(EXTRACT(MONTH FROM d) AS integer) AS mes, CAST(EXTRACT(YEAR FROM d) AS integer) AS ano,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) AS entradas,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0) AS saidas,
       COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0) - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)
           AS saldo_dia,
       SUM(COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'C'), 0)
           - COALESCE(SUM(t.vlrsld) FILTER (WHERE t.tiplnc = 'D'), 0)) OVER (ORDER BY d) AS saldo_acumulado
  FROM generate_series(CAST(CURRENT_DATE AS timestamp), CURRENT_DATE + CAST(:dias AS integer), INTERVAL '1 day') AS d
  LEFT JOIN financeiro.tb001 t
         ON t.dtavnc = CAST(d AS date) AND t.status IN ('A', 'P') AND (CAST(:emp AS integer) <= 0 OR t.idemp = :emp)
 GROUP BY d
 ORDER BY d
)sql"};
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessFluxoCaixa(const ordered_json& params) {
    // The message and the reply repeat the clamped number, not the one sent: a request for 5000
    // days is answered, and labelled, as 730.
    const int dias = static_cast<int>(ReadClamped(params, "dias", 0, 730, 90));  // a bounded projection
    ordered_json rows = ExecuteQuery(kSqlFluxoCaixa, {{"dias", dias}, {"emp", CurrentCompanyID()}});
    return Ok(
        fmt::format("Fluxo de caixa projetado para {} dias", dias),
        {{"projecao", std::move(rows)}, {"dias_projetados", dias}}
    );
}

namespace {
// A title due today is not late yet, so a counted delay is at least 1 day. COALESCE turns the NULL
// that SUM, AVG and MAX give over no rows into 0.
constexpr std::string_view kSqlInadimplencia = R"sql(
SELECT COUNT(*) AS total_titulos_vencidos, COALESCE(SUM(t.vlrsld), 0) AS valor_total_vencido,
       COALESCE(AVG(CURRENT_DATE - t.dtavnc), 0) AS media_dias_atraso,
       COALESCE(MAX(CURRENT_DATE - t.dtavnc), 0) AS max_dias_atraso, COUNT(DISTINCT t.idfav) AS clientes_inadimplentes
  FROM financeiro.tb001 t
 WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE)sql";
// Rows are grouped by customer id alone, so the name has to pass through an aggregate, and MIN
// picks it. The id as second sort key keeps the ten chosen stable when two customers owe the same
// amount.
constexpr TSql kSqlInadimplentes{"financeiro.inadimplencia.clientes", R"sql(
SELECT t.idfav, COUNT(*) AS qtd_titulos, SUM(t.vlrsld) AS valor_total, MIN(t.dtavnc) AS titulo_mais_antigo,
       MAX(CURRENT_DATE - t.dtavnc) AS max_dias_atraso, COALESCE(MIN(p.nome), 'NÃO IDENTIFICADO') AS nome_cliente
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes p ON p.cod = t.idfav
 WHERE t.tiplnc = 'C' AND t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE
   AND (CAST(:emp AS integer) <= 0 OR t.idemp = :emp)
 GROUP BY t.idfav
 ORDER BY valor_total DESC, t.idfav
 LIMIT 10
)sql"};
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessInadimplencia(const ordered_json& params) {
    TFiltros f(CurrentCompanyID());
    f.DateRange("t.dtavnc", params, "dataini", "datafim");
    // The filter text is appended to the summary, which has no GROUP BY, so it yields a single row
    // and resumo[0] holds all of its figures.
    const ordered_json resumo = ExecuteQuery(std::string(kSqlInadimplencia) + f.Sql(), f.Params());
    ordered_json clientes = ExecuteQuery(kSqlInadimplentes, {{"emp", CurrentCompanyID()}});
    return Relatorio(
        "Inadimplência calculada",
        {{"inadimplencia", resumo.empty() ? ordered_json::object() : resumo[0]},
         {"clientes_inadimplentes", std::move(clientes)}}
    );
}

namespace {
// A title without a matching history is grouped under 'SEM CATEGORIA' instead of being dropped,
// thanks to the LEFT JOIN. The kind of title is left out here and added by Categorias.
constexpr std::string_view kSqlCategorias = R"sql(
SELECT COALESCE(h.nome, 'SEM CATEGORIA') AS categoria, COUNT(*) AS quantidade_titulos,
       COALESCE(SUM(t.vlr), 0) AS valor_total, COALESCE(AVG(t.vlr), 0) AS valor_medio,
       CAST(EXTRACT(MONTH FROM t.dtavnc) AS integer) AS mes, CAST(EXTRACT(YEAR FROM t.dtavnc) AS integer) AS ano
  FROM financeiro.tb001 t
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
 WHERE t.status IN ('L', 'F'))sql";
}  // namespace

TServerResponse TCommandDashboardFinanceiro::Categorias(const ordered_json& params, bool receitas) {
    TFiltros f(CurrentCompanyID());
    // Fixed text on both sides of the choice, as Raw requires.
    f.Raw(receitas ? "t.tiplnc = 'C'" : "t.tiplnc = 'D'");
    // Year, month and range are combined with AND. Execute fills ano and mes only when no date key
    // is sent, so a request with ano 2024 alone covers the whole year, and one with dataini is not
    // also cut to the current month.
    f.DatePart("YEAR", "t.dtavnc", params, "ano");
    f.DatePart("MONTH", "t.dtavnc", params, "mes");
    f.DateRange("t.dtavnc", params, "dataini", "datafim");
    // The numbers are positions in the SELECT list: categoria, mes and ano. Moving a column in
    // kSqlCategorias means changing them. A category with titles due in two months comes back as
    // two rows.
    ordered_json rows = ExecuteQuery(
        std::string(kSqlCategorias) + f.Sql() + " GROUP BY 1, 5, 6 ORDER BY valor_total DESC, categoria", f.Params()
    );
    if (receitas) return Relatorio("Receitas por categoria carregadas", {{"receitas", std::move(rows)}});
    return Relatorio("Despesas por categoria carregadas", {{"despesas", std::move(rows)}});
}

TServerResponse TCommandDashboardFinanceiro::ProcessReceitasPorCategoria(const ordered_json& params) {
    return Categorias(params, true);
}

TServerResponse TCommandDashboardFinanceiro::ProcessDespesasPorCategoria(const ordered_json& params) {
    return Categorias(params, false);
}

namespace {
// Each join tests tipfav as well as the id, because the customer and supplier registers are
// separate and the same number can occur in both. Kinds other than C and F join neither and show
// '-'. The amount goes to entrada or saida according to tiplnc, and the other one is 0.
constexpr std::string_view kSqlExtratoPeriodo = R"sql(
SELECT t.id, t.dtavnc AS data, CASE WHEN t.tiplnc = 'C' THEN 'RECEITA' ELSE 'DESPESA' END AS tipo,
       CASE WHEN t.tiplnc = 'C' THEN t.vlrsld ELSE 0 END AS entrada,
       CASE WHEN t.tiplnc = 'C' THEN 0 ELSE t.vlrsld END AS saida, t.vlrsld AS valor, t.ndoc AS documento,
       t.histcmp AS historico,
       COALESCE(CASE t.tipfav WHEN 'C' THEN cli.nome WHEN 'F' THEN frn.nome END, '-') AS favorecido,
       h.nome AS categoria
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes cli ON t.tipfav = 'C' AND cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON t.tipfav = 'F' AND frn.cod = t.idfav
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
 WHERE t.status IN ('L', 'F'))sql";
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessExtratoPeriodo(const ordered_json& params) {
    TFiltros f(CurrentCompanyID());
    f.DateRange("t.dtavnc", params, "dataini", "datafim");
    f.Str("t.tiplnc", params, "tipo");
    f.Int("t.idfav", params, "idfav");
    f.Int("t.idhistp", params, "idcategoria");
    // The id settles the order of titles due on the same day, so repeated calls list them alike.
    ordered_json rows =
        ExecuteQuery(std::string(kSqlExtratoPeriodo) + f.Sql() + " ORDER BY t.dtavnc DESC, t.id DESC", f.Params());
    const size_t n = rows.size();
    return Relatorio("Extrato carregado", {{"extrato", std::move(rows)}, {"total_registros", n}});
}

namespace {
// The strict comparison leaves out titles due today, so dias_vencido is at least 1. Both kinds of
// title come back unless the request's tipo narrows them.
constexpr std::string_view kSqlTitulosVencidos = R"sql(
SELECT t.id, CASE WHEN t.tiplnc = 'C' THEN 'A RECEBER' ELSE 'A PAGAR' END AS tipo,
       COALESCE(CASE t.tipfav WHEN 'C' THEN cli.nome WHEN 'F' THEN frn.nome END, '-') AS favorecido, t.dtavnc,
       CURRENT_DATE - t.dtavnc AS dias_vencido, t.vlr AS valor_original, t.vlrsld AS valor_devido, t.ndoc,
       t.histcmp AS historico
  FROM financeiro.tb001 t
  LEFT JOIN geral.clientes cli ON t.tipfav = 'C' AND cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON t.tipfav = 'F' AND frn.cod = t.idfav
 WHERE t.status IN ('A', 'P') AND t.dtavnc < CURRENT_DATE)sql";
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessTitulosVencidos(const ordered_json& params) {
    TFiltros f(CurrentCompanyID());
    f.Str("t.tiplnc", params, "tipo");
    f.Int("t.idfav", params, "idfav");
    f.Between("t.vlrsld", params, "valor_min", "valor_max");
    // dias_vencido is the SELECT's own output column, which ORDER BY may name; the oldest debts
    // come first and the id settles ties.
    ordered_json rows =
        ExecuteQuery(std::string(kSqlTitulosVencidos) + f.Sql() + " ORDER BY dias_vencido DESC, t.id", f.Params());
    const size_t n = rows.size();
    return Relatorio("Títulos vencidos carregados", {{"titulos_vencidos", std::move(rows)}, {"total_registros", n}});
}

namespace {
// An ISO week belongs to its ISO year: 2029-12-31 is in week 1 of 2030, never "week 1 of 2029".
constexpr std::string_view kSqlProjecaoSemana = R"sql(
SELECT CAST(EXTRACT(WEEK FROM t.dtavnc) AS integer) AS semana, CAST(EXTRACT(ISOYEAR FROM t.dtavnc) AS integer) AS ano,
       MIN(t.dtavnc) AS data_inicio_semana, MAX(t.dtavnc) AS data_fim_semana, COUNT(*) AS quantidade,
       SUM(t.vlrsld) AS total
  FROM financeiro.tb001 t
 WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P'))sql";
// Calendar month goes with calendar year here, unlike the ISO pair of the weekly statement:
// 2029-12-31 counts in month 12 of 2029.
constexpr std::string_view kSqlProjecaoMes = R"sql(
SELECT CAST(EXTRACT(MONTH FROM t.dtavnc) AS integer) AS mes, CAST(EXTRACT(YEAR FROM t.dtavnc) AS integer) AS ano,
       COUNT(*) AS quantidade, SUM(t.vlrsld) AS total
  FROM financeiro.tb001 t
 WHERE t.tiplnc = 'D' AND t.status IN ('A', 'P'))sql";
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessProjecaoPagamentos(const ordered_json& params) {
    const std::string agrupar = ReadText(params, "agrupar_por", "semana", true);
    TFiltros f(CurrentCompanyID());
    f.DateRange("t.dtavnc", params, "dataini", "datafim");
    f.Int("t.idfav", params, "idforn");
    // Exactly "semana", which is also the default for a missing key, groups by week; other texts
    // group by month.
    const bool semana = agrupar == "semana";
    // GROUP BY 1, 2 refers to the first two columns of either statement, the period and its year,
    // so those must stay in front. Ordering by year first keeps week 1 of 2030 behind week 52 of
    // 2029.
    const std::string sql = semana ? std::string(kSqlProjecaoSemana) + f.Sql() + " GROUP BY 1, 2 ORDER BY ano, semana"
                                   : std::string(kSqlProjecaoMes) + f.Sql() + " GROUP BY 1, 2 ORDER BY ano, mes";
    ordered_json rows = ExecuteQuery(sql, f.Params());
    return Relatorio("Projeção de pagamentos carregada", {{"projecao", std::move(rows)}, {"agrupado_por", agrupar}});
}

namespace {
// The flags go out as 1 or 0. A NULL pdv counts as 1, since only an explicit FALSE is excluded,
// whereas a NULL boleto or gerafinvnd counts as 0. An empty termo lists every method.
constexpr TSql kSqlFrmPgtoListar{"financeiro.frmpgtolistar", R"sql(
SELECT id, COALESCE(nome, '') AS nome, COALESCE(abv, '') AS abv, CASE WHEN boleto THEN 1 ELSE 0 END AS boleto,
       COALESCE(tipolnc, 'L') AS tipolnc, CASE WHEN gerafinvnd THEN 1 ELSE 0 END AS gerafinvnd,
       CASE WHEN pdv IS DISTINCT FROM FALSE THEN 1 ELSE 0 END AS pdv, COALESCE(tpag, '') AS tpag
  FROM financeiro.tb003
 WHERE CAST(:termo AS text) = '' OR UPPER(nome) LIKE UPPER(:padrao) OR UPPER(abv) LIKE UPPER(:padrao)
 ORDER BY nome, id
)sql"};
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessFrmPgtoListar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    // The bare term decides whether to filter at all, and the one wrapped in "%" finds it anywhere
    // in the name or the abbreviation: "car" matches "Cartão".
    ordered_json formas = ExecuteQuery(kSqlFrmPgtoListar, {{"termo", termo}, {"padrao", "%" + termo + "%"}});
    const size_t n = formas.size();
    return Ok(fmt::format("{} forma(s) de pagamento encontrada(s)", n), {{"formas", std::move(formas)}, {"total", n}});
}

namespace {
// Sets every editable column at once, so the values bound have to be complete, not just those the
// user changed.
constexpr TSql kSqlFrmPgtoAlterar{"financeiro.frmpgtosalvar.alterar", R"sql(
UPDATE financeiro.tb003
   SET nome = :nome, abv = :abv, tipolnc = :tipolnc, boleto = :boleto, gerafinvnd = :gerafinvnd, pdv = :pdv,
       tpag = :tpag
 WHERE id = :id
)sql"};
// RETURNING hands back the new id in the same statement, which is what ExecuteScalar reads in
// ProcessFrmPgtoSalvar.
constexpr TSql kSqlFrmPgtoInserir{"financeiro.frmpgtosalvar.inserir", R"sql(
INSERT INTO financeiro.tb003 (nome, abv, tipolnc, boleto, gerafinvnd, pdv, tpag)
VALUES (:nome, :abv, :tipolnc, :boleto, :gerafinvnd, :pdv, :tpag)
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessFrmPgtoSalvar(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) return Fail("Nome é obrigatório");
    const std::string abv = ReadText(params, "abv", {}, true);
    if (abv.empty()) return Fail("Sigla (abv) é obrigatória");
    std::string tipolnc = ReadText(params, "tipolnc", "L", true);
    // A key that is sent but blank gets the same "L" as a missing one.
    if (tipolnc.empty()) tipolnc = "L";
    // Shared by the insert and the update. A key left out of an edit takes the default shown here
    // and not its stored value: without pdv the method is saved with pdv true, without boleto with
    // boleto false. A blank tpag is stored as NULL, which the listing shows as an empty text.
    TSqlParams args{
        {"nome", nome},
        {"abv", abv},
        {"tipolnc", tipolnc},
        {"boleto", ReadInt(params, "boleto", 0) != 0},
        {"gerafinvnd", ReadInt(params, "gerafinvnd", 1) != 0},
        {"pdv", ReadInt(params, "pdv", 1) != 0},
        {"tpag", TextOrNull(ReadText(params, "tpag", {}, true))},
    };
    const int id = ReadInt(params, "id", 0);
    if (id > 0) {
        // Added only on this branch, because the insert has no :id placeholder.
        args.push_back({"id", id});
        const int afetados = ExecuteCommand(kSqlFrmPgtoAlterar, args);
        // No row updated means that no method has this id; an edit never falls back to creating
        // one.
        if (afetados == 0) return Fail("Forma de pagamento não encontrada");
        return Ok("Forma de pagamento alterada com sucesso", {{"id", id}, {"afetados", afetados}});
    }
    const int64_t novo = ValueInt64(ExecuteScalar(kSqlFrmPgtoInserir, args));
    // A generated id is expected to be positive, so 0 or less is reported as a failure instead of
    // being returned as an id.
    if (novo <= 0) return Fail("Falha ao cadastrar forma de pagamento");
    return Ok("Forma de pagamento cadastrada com sucesso", {{"id", novo}});
}

namespace {
// The method's row is locked, so a posting naming it waits for the delete or the delete for the posting.
constexpr TSql kSqlFrmPgtoExiste{
    "financeiro.frmpgtoexcluir.existe", "SELECT id FROM financeiro.tb003 WHERE id = :id FOR UPDATE"};
constexpr TSql kSqlFrmPgtoExcluir{"financeiro.frmpgtoexcluir", "DELETE FROM financeiro.tb003 WHERE id = :id"};
// Used for both kinds of refusal, so the user reads the same text whether a posting rule or a
// foreign key holds the method.
constexpr std::string_view kFrmPgtoEmUso = "Forma de pagamento em uso não pode ser excluída";
// Posting rules of imported documents name the method inside their choices, where no foreign key reaches.
constexpr TUsoRegistro kUsosFrmPgto[] = {
    {"integracao.documento_financeiro_regra",
     TReferenciaEmTexto<"escolhas ->> 'idforma'", ":id">::Condicao,
     {},
     false,
     kFrmPgtoEmUso},
};
}  // namespace

TServerResponse TCommandDashboardFinanceiro::ProcessFrmPgtoExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id <= 0) return Fail("ID é obrigatório");
    // Whatever names a method (titles, ledger rows, cash and payment lines, accounts, sales parameters, orders)
    // names it through a foreign key: the key itself is the in-use check, so no table can be forgotten.
    try {
        // The checks and the delete share one transaction, so the row lock taken by
        // kSqlFrmPgtoExiste lasts until the delete is settled.
        return InTransaction([&](TTransaction& tx) {
            TravarUsos(tx, kUsosFrmPgto);
            if (!tx.QueryOne(kSqlFrmPgtoExiste, {{"id", id}})) return Fail("Forma de pagamento não encontrada");
            // Asked before the delete because no foreign key would stop it for these text
            // references, and after the row is locked, so that the answer still holds when the
            // delete runs.
            if (std::optional<std::string> recusa = RecusaDeUso(tx, kUsosFrmPgto, kFrmPgtoEmUso, {{"id", id}}))
                return Fail(std::move(*recusa));
            if (tx.Command(kSqlFrmPgtoExcluir, {{"id", id}}) == 0)
                return Fail("Forma de pagamento não encontrada para exclusão");
            return Ok("Forma de pagamento excluída com sucesso", {{"id", id}});
        });
    } catch (const std::exception& e) {
        // Caught outside InTransaction because PostgreSQL aborts a transaction once a statement in
        // it fails, leaving nothing to continue inside. Only a foreign key violation means "in
        // use"; other errors go on to the caller unchanged.
        if (IsForeignKeyViolation(e)) return Fail(std::string(kFrmPgtoEmUso));
        throw;
    }
}

TServerResponse TCommandDashboardFinanceiro::Execute(std::string_view command, const ordered_json& params) {
    constexpr std::string_view kSeparador = "========================================";
    Logger().Debug(kSeparador);
    Logger().Debugf("FINANCEIRO COMMAND: {}", command);
    Logger().Debug(kSeparador);
    Logger().Debug("=== PARÂMETROS RECEBIDOS ===");
    // The level is tested first, so values are not turned into text when debug logging is off. A
    // key that IsSensitiveName recognises is logged as "***", and texts are written without the
    // quotes dump would add.
    if (Logger().WouldLog(llDebug) && params.is_object())
        for (const auto& [key, value] : params.items())
            Logger().Debugf(
                "  {} = {}",
                key,
                IsSensitiveName(key) ? "***"
                : value.is_string()  ? value.get<std::string>()
                                     : value.dump()
            );

    // The current year and month when no date key is sent; only the category reports read them.
    ordered_json request = params.is_object() ? params : ordered_json::object();
    // Works on a copy, since params is const, and on an empty object when params is none, so the
    // handlers can rely on receiving an object. One key is enough to switch the default off: with
    // ano 2023 alone, mes stays absent.
    if (ReadText(request, "dataini", {}, true).empty() && ReadText(request, "datafim", {}, true).empty() &&
        ReadInt(request, "ano", 0) <= 0 && ReadInt(request, "mes", 0) <= 0) {
        const auto hoje =
            std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
        request["ano"] = static_cast<int>(hoje.year());
        request["mes"] = static_cast<unsigned>(hoje.month());
        Logger().Debugf(
            "Data padrão aplicada: {}/{}", static_cast<unsigned>(hoje.month()), static_cast<int>(hoje.year())
        );
    }

    using C = TCommandDashboardFinanceiro;
    // Ties each command name to its handler and to the text that precedes an error message. A new
    // handler answers no command until it is listed here.
    static constexpr TAction<C> kActions[] = {
        {"financeiro.saldo_atual", &C::ProcessSaldoAtual, "Erro: "},
        {"financeiro.contas_receber", &C::ProcessContasReceber, "Erro: "},
        {"financeiro.contas_pagar", &C::ProcessContasPagar, "Erro: "},
        {"financeiro.fluxo_caixa", &C::ProcessFluxoCaixa, "Erro: "},
        {"financeiro.inadimplencia", &C::ProcessInadimplencia, "Erro: "},
        {"financeiro.receitas_por_categoria", &C::ProcessReceitasPorCategoria, "Erro: "},
        {"financeiro.despesas_por_categoria", &C::ProcessDespesasPorCategoria, "Erro: "},
        {"financeiro.extrato_periodo", &C::ProcessExtratoPeriodo, "Erro: "},
        {"financeiro.titulos_vencidos", &C::ProcessTitulosVencidos, "Erro: "},
        {"financeiro.projecao_pagamentos", &C::ProcessProjecaoPagamentos, "Erro: "},
        {"financeiro.dashboard",
         &C::ProcessDashboard,
         "Erro ao carregar dashboard financeiro: ",
         "financeiro.dashboard",
         {},
         "financeiro.dashboard | "},
        {"financeiro.frmpgtolistar", &C::ProcessFrmPgtoListar, "Erro ao listar formas de pagamento: "},
        {"financeiro.frmpgtosalvar", &C::ProcessFrmPgtoSalvar, "Erro ao salvar forma de pagamento: "},
        {"financeiro.frmpgtoexcluir", &C::ProcessFrmPgtoExcluir, "Erro ao excluir forma de pagamento: "},
    };
    // Passes request, not params: with the original the category reports would miss the default
    // year and month.
    return Dispatch(kActions, command, request);
}
