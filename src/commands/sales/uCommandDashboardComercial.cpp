/*
 * Declares the commercial dashboard's reports as constant records of SQL pieces, accepted request
 * keys, texts and limits, and answers each dashboard action from them. Execute first lets
 * CheckRequest refuse the request on rights, dates or business rules, then dispatches the action
 * to Relatorio, which hands the matching record of kRelatorios to RunReport. Plain reports are
 * declarations alone, while the KPIs, the alert list and the commercial panel name a body function
 * that runs several statements and builds its own answer. Statements are joined from shared
 * pieces, so the table aliases v, i, p, c and f must mean the same in the pieces that meet. The
 * records refer to one another by address and are constants, so a request changes none of them.
 */
#include "commands/sales/uCommandDashboardComercial.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "commands/sales/uDashboardFiltros.hpp"
#include "commands/sales/uDashboardReports.hpp"
#include "commands/uRequestFailure.hpp"
#include "core/uJoinedText.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// A user may read the dashboard by login name, else by the "DASHBOARD" row of the user's functions, else by
// the sales module flag. A user who is not active holds no right.
constexpr TSql kSqlDireitoDashboard{"dashboard.direito", R"sql(
SELECT CASE
         WHEN lower(btrim(u.login)) = ANY(CAST(:nomes AS text[])) THEN TRUE
         ELSE COALESCE((SELECT f.consulta
                          FROM usuario.funcao f
                         WHERE f.cod_user = u.cod AND upper(btrim(f.nome_modulo)) = 'DASHBOARD'
                         ORDER BY f.cod
                         LIMIT 1),
                       u.md_vendas,
                       FALSE)
       END AS direito
  FROM usuario."user" u
 WHERE u.cod = :cod AND u.status IS TRUE
)sql"};
// A PostgreSQL array literal, sent as text and cast to text[] in the statement. The login is
// trimmed and put in lower case before the comparison, so a name added here must be in lower case
// and without blanks to match.
constexpr std::string_view kNomesComDireito = "{admin,administrador,suporte}";

using enum TReportPeriod;
using enum TReportKeyKind;

// ---- Statement sections several reports share.

// The product's account, named only when the session's group may reach it (see TDashboardReport::Empresas).
constexpr std::string_view kSqlContaAlcancavel = R"sql(estoque.ctaprd c
         ON c.cod = p.codctaprd
        AND (p.codemp = v.codemp OR c.codemp = ANY(CAST(:empresas AS int[])) OR c.codemp IS NULL)
)sql";
// Stops at an open JOIN, so the next piece must begin with a table and its ON condition.
// kSqlContaAlcancavel fits because it needs the aliases p and v, both already introduced here.
constexpr std::string_view kSqlVendasItens = R"sql(  FROM vendas.vnd v
  JOIN vendas.vnditns i ON i.codvnd = v.cod
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN )sql";
// The condition that is true for every row keeps the WHERE clause open: further conditions can
// each begin with AND, whether none, one or several are added.
constexpr std::string_view kSqlRelatorioWhere = " WHERE 1=1";
// The sales of the period with the account of each item's product, up to the open WHERE clause.
constexpr std::string_view kSqlVendasContas = kJoinedText<kSqlVendasItens, kSqlContaAlcancavel, kSqlRelatorioWhere>;

// The product reports' columns of the product and its account, and their tables up to the account's join.
constexpr std::string_view kSqlProdutoColunas =
    R"sql(SELECT p.cod, p.nome AS produto, p.codbrras AS codigo_barras, p.ncm, p.cest,
       f.nome AS fabricante, u.nome AS unidade,
       c.codgrpprd AS cod_grupo, CONCAT(c.codgrpprd, ' - ', c.nome) AS grupo,
       c.codsubgrpprd AS cod_subgrupo, CONCAT(c.codgrpprd, '.', c.codsubgrpprd, ' - ', c.nome) AS subgrupo,
       c.cod AS cod_conta, c.nome AS conta,
       COUNT(DISTINCT i.codvnd) AS total_pedidos,
)sql";
// Ends before the account's join so that each report can choose how strict that join is. The maker
// and the unit are left joins, so a product without them still counts, with null names. It uses
// :empresas, so a report built on it must set Empresas.
constexpr std::string_view kSqlProdutoTabelas = R"sql(  FROM vendas.vnditns i
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN vendas.vnd v ON v.cod = i.codvnd
  LEFT JOIN estoque.fbrcant f
         ON f.cod = p.codfbrcant
        AND (p.codemp = v.codemp OR f.codemp = ANY(CAST(:empresas AS int[])) OR f.codemp IS NULL)
  LEFT JOIN estoque.und u ON u.cod = p.codund
)sql";
// With the inner join, items whose product has no reachable account drop out of the report and its
// sums. The top products use this one.
constexpr std::string_view kSqlJoinConta = "  JOIN ";
// With the left join those items stay, with null account columns. The sales by product use it, so
// their totals also take in products without a reachable account, until a filter on an account
// column removes the null rows.
constexpr std::string_view kSqlLeftJoinConta = "  LEFT JOIN ";

// ---- Reports over the sales of the session's company and the requested year (and month).

constexpr std::string_view kSqlVendasMensais = R"sql(SELECT CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       CAST(EXTRACT(YEAR FROM v.dtalnc) AS INTEGER) AS ano,
       TO_CHAR(v.dtalnc, 'MM/YYYY') AS periodo,
       COUNT(DISTINCT v.cod) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql";
// The numbers in GROUP BY are positions in the SELECT list, here mes, ano and periodo. Moving or
// inserting a column among the first three changes the grouping or makes the statement fail. The
// row cap is part of the ordering text here instead of the Limit field.
constexpr TDashboardReport kVendasMensais{
    .Name = "dashboard.vendas_mensais",
    .Prefix = "Erro ao carregar vendas mensais: ",
    .ErrorLine = "ERRO: ",
    .Message = "Vendas mensais carregadas com sucesso",
    .Period = rpYearMonth,
    .Sql = kSqlVendasMensais,
    .GroupBy = " GROUP BY 1, 2, 3",
    .OrderBy = " ORDER BY ano, mes LIMIT 100",
    .RowsKey = "dados",
};

// The label is chosen from idtipvnd: 1, 2 and 3 have names of their own, and any other value, null
// included, becomes 'Outros'. The grouping below must keep naming idtipvnd, since the label is
// derived from it.
constexpr std::string_view kSqlVendasCanal = R"sql(SELECT CASE v.idtipvnd WHEN 1 THEN 'Venda' WHEN 2 THEN 'Orçamento'
                         WHEN 3 THEN 'Devolução' ELSE 'Outros' END AS canal,
       COUNT(*) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total
  FROM vendas.vnd v
 WHERE 1=1)sql";
constexpr TDashboardReport kVendasCanal{
    .Name = "dashboard.vendas_canal",
    .Prefix = "Erro: ",
    .ErrorLine = "ERRO: ",
    .Message = "Vendas por canal carregadas",
    .Period = rpYearMonth,
    .Sql = kSqlVendasCanal,
    .GroupBy = " GROUP BY v.idtipvnd",
    .OrderBy = " ORDER BY total DESC",
    .RowsKey = "canais",
};

// The hour comes from hrslnc, apart from the date in dtalnc, so sales of different days in the
// same hour add up: one at 14:05 and another at 14:50 both count under 14. Hours without a sale
// give no row, so a chart must fill the gaps itself.
constexpr std::string_view kSqlVendasHoraDia = R"sql(SELECT CAST(EXTRACT(HOUR FROM v.hrslnc) AS INTEGER) AS hora,
       COUNT(*) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql";
constexpr TDashboardReport kVendasHoraDia{
    .Name = "dashboard.vendas_hora_dia",
    .Prefix = "Erro: ",
    .ErrorLine = "ERRO: ",
    .Message = "Vendas por hora do dia carregadas",
    .Period = rpYearMonth,
    .Sql = kSqlVendasHoraDia,
    .GroupBy = " GROUP BY 1",
    .OrderBy = " ORDER BY hora",
    .RowsKey = "horas",
};

// The salesperson is matched by company and code together, since the code alone is not taken as
// unique across companies. The inner join leaves out sales whose salesperson is not found, so
// these totals can be below those of the monthly reports.
constexpr std::string_view kSqlPerformanceVendedores = R"sql(SELECT f.nome AS vendedor,
       COUNT(v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio,
       MIN(v.dtalnc) AS primeira_venda,
       MAX(v.dtalnc) AS ultima_venda
  FROM vendas.vnd v
  JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE 1=1)sql";
// Grouping by the code as well as the name keeps two salespeople of the same name apart, and the
// code in the ordering settles equal totals. The period is rpYear, so the figures are of the whole
// year.
constexpr TDashboardReport kPerformanceVendedores{
    .Name = "dashboard.performance_vendedores",
    .Prefix = "Erro: ",
    .ErrorLine = "ERRO: ",
    .Message = "Performance de vendedores carregada",
    .Period = rpYear,
    .Sql = kSqlPerformanceVendedores,
    .GroupBy = " GROUP BY f.nome, f.cod",
    .OrderBy = " ORDER BY valor_total DESC, f.cod",
    .RowsKey = "vendedores",
};

// Unlike the monthly sales, the period is written year first, so its text order is also its date
// order. Months without sales give no row.
constexpr std::string_view kSqlEvolucaoMensal = R"sql(SELECT CAST(EXTRACT(YEAR FROM v.dtalnc) AS INTEGER) AS ano,
       CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       TO_CHAR(v.dtalnc, 'YYYY-MM') AS periodo,
       COUNT(v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql";
constexpr TDashboardReport kEvolucaoMensal{
    .Name = "dashboard.evolucao_mensal",
    .Prefix = "Erro: ",
    .ErrorLine = "ERRO: ",
    .Message = "Evolução mensal carregada",
    .Period = rpYear,
    .Sql = kSqlEvolucaoMensal,
    .GroupBy = " GROUP BY 1, 2, 3",
    .OrderBy = " ORDER BY ano, mes",
    .RowsKey = "evolucao",
};

// The left join keeps sales without a known payment form, which come out as 'NÃO INFORMADO' with a
// null sigla, so their value is not lost from the list.
constexpr std::string_view kSqlVendasFormaPagamento =
    R"sql(SELECT COALESCE(fp.nome, 'NÃO INFORMADO') AS forma_pagamento,
       fp.abv AS sigla,
       COUNT(DISTINCT v.cod) AS quantidade_pedidos,
       COUNT(*) AS quantidade_parcelas,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
  LEFT JOIN financeiro.tb003 fp ON fp.id = v.idfrmpgto
 WHERE 1=1)sql";
// The id is in the grouping so that two payment forms with the same name and abbreviation stay
// separate rows. It also fixes the order of equal totals.
constexpr TDashboardReport kVendasFormaPagamento{
    .Name = "dashboard.vendas_forma_pagamento",
    .Prefix = "Erro ao carregar vendas por forma de pagamento: ",
    .ErrorLine = "ERRO: ",
    .Message = "Vendas por forma de pagamento carregadas",
    .Period = rpYearMonth,
    .Sql = kSqlVendasFormaPagamento,
    .GroupBy = " GROUP BY fp.nome, fp.abv, fp.id",
    .OrderBy = " ORDER BY total DESC, fp.id",
    .RowsKey = "formas_pagamento",
};

constexpr std::string_view kSqlSazonalidadeColunas =
    R"sql(SELECT CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       c.codgrpprd AS cod_grupo, c.nome AS grupo, c.codsubgrpprd AS cod_subgrupo, c.nome AS subgrupo,
       COUNT(DISTINCT v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas
)sql";
// Each piece brings the blank or line break it needs at its edges. The columns must come first,
// since kSqlVendasContas begins with FROM and ends with the open WHERE clause that the conditions
// continue.
constexpr std::string_view kSqlSazonalidade = kJoinedText<kSqlSazonalidadeColunas, kSqlVendasContas>;
// Empresas is set because the account's join names :empresas; the same holds for each declaration
// whose text includes kSqlContaAlcancavel. Dropping the flag while the text still names the
// parameter would leave it without its value.
constexpr TDashboardReport kSazonalidade{
    .Name = "dashboard.sazonalidade",
    .Prefix = "Erro ao carregar sazonalidade: ",
    .ErrorLine = "ERRO: ",
    .Message = "Sazonalidade carregada",
    .Period = rpYear,
    .Sql = kSqlSazonalidade,
    .GroupBy = " GROUP BY 1, c.codgrpprd, c.nome, c.codsubgrpprd",
    .OrderBy = " ORDER BY mes, total_vendas DESC, cod_grupo",
    .SqlLabel = "SQL SAZONALIDADE: ",
    .RowsKey = "sazonalidade",
    .Empresas = true,
};

// The conditions go into both sections; their parameters are bound once and shared.
constexpr std::string_view kSqlMixTotal = R"sql(WITH total_geral AS (
  SELECT COALESCE(SUM(i.qtde), 0) AS total_quantidade, COALESCE(SUM(i.vlrtot), 0) AS total_valor
    FROM vendas.vnditns i
    JOIN vendas.vnd v ON v.cod = i.codvnd
   WHERE 1=1)sql";
// The first character closes the WITH section opened by kSqlMixTotal, so this text is valid only
// after that section and its conditions. The shares divide by MAX of the totals because the single
// total row is repeated on every joined row and is not in the grouping. An account with 25 units
// out of 200 gets 12.50, and a total of 0 gives null instead of a division by zero.
constexpr std::string_view kSqlMixColunas = R"sql()
SELECT c.codgrpprd AS cod_grupo, CONCAT(c.codgrpprd, ' - ', c.nome) AS grupo,
       c.codsubgrpprd AS cod_subgrupo, CONCAT(c.codgrpprd, '.', c.codsubgrpprd, ' - ', c.nome) AS subgrupo,
       c.cod AS cod_conta, c.nome AS conta, c.nomepdvfood AS nome_pdv,
       COUNT(DISTINCT p.cod) AS total_produtos,
       COALESCE(SUM(i.qtde), 0) AS quantidade_vendida,
       COALESCE(SUM(i.vlrtot), 0) AS valor_vendido,
       CASE WHEN MAX(t.total_quantidade) = 0 THEN NULL
            ELSE ROUND(SUM(i.qtde) / MAX(t.total_quantidade) * 100, 2) END AS percentual_quantidade,
       CASE WHEN MAX(t.total_valor) = 0 THEN NULL
            ELSE ROUND(SUM(i.vlrtot) / MAX(t.total_valor) * 100, 2) END AS percentual_valor
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN )sql";
// total_geral is an aggregate without grouping, so it holds exactly one row and the cross join
// adds no rows. This section opens a WHERE clause of its own because the conditions are applied
// here a second time.
constexpr std::string_view kSqlMixTotalGeral = R"sql( CROSS JOIN total_geral t
 WHERE 1=1)sql";
constexpr std::string_view kSqlMixContas = kJoinedText<kSqlMixColunas, kSqlContaAlcancavel, kSqlMixTotalGeral>;
// The total counts every item of the period, while the second section keeps only items whose
// product and account are found, so the percentages can add up to less than 100. GroupBy names
// columns of c, which exists only in the second section, and so must come after it.
constexpr TDashboardReport kMixProdutos{
    .Name = "dashboard.mix_produtos",
    .Prefix = "Erro ao carregar mix de produtos: ",
    .ErrorLine = "ERRO: ",
    .Message = "Mix de produtos carregado com sucesso",
    .Period = rpYearMonth,
    .Sql = kSqlMixTotal,
    .SecondSql = kSqlMixContas,
    .GroupBy = " GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod, c.nomepdvfood",
    .OrderBy = " ORDER BY valor_vendido DESC, c.cod",
    .RowsKey = "mix",
    .Empresas = true,
};

// The running sum takes in every row of equal value (the default window frame), so ties share it.
constexpr std::string_view kSqlAbc = R"sql(WITH contas AS (
  SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.cod AS cod_conta, c.nome AS conta,
         COALESCE(SUM(i.vlrtot), 0) AS valor_total
    FROM vendas.vnditns i
    JOIN vendas.vnd v ON v.cod = i.codvnd
    JOIN estoque.prdto p ON p.cod = i.codprod
    JOIN estoque.ctaprd c
           ON c.cod = p.codctaprd
          AND (p.codemp = v.codemp OR c.codemp = ANY(CAST(:empresas AS int[])) OR c.codemp IS NULL)
   WHERE 1=1)sql";
// Passed as the GroupBy text because the conditions have to fall before it, inside the first WITH
// section; it then closes that section and completes the statement. With accounts worth 80, 15 and
// 5 the running shares are 80, 95 and 100, giving A, B and C. When all values sum to 0, NULLIF
// makes the share null, both comparisons fail and the class is C.
constexpr std::string_view kSqlAbcClasses = R"sql(
   GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod
), acumulado AS (
  SELECT contas.*,
         ROUND(SUM(valor_total) OVER (ORDER BY valor_total DESC) * 100.0
               / NULLIF(SUM(valor_total) OVER (), 0), 2) AS percentual_acumulado
    FROM contas
)
SELECT acumulado.*,
       CASE WHEN percentual_acumulado <= 80 THEN 'A' WHEN percentual_acumulado <= 95 THEN 'B' ELSE 'C' END
         AS classificacao
  FROM acumulado
 ORDER BY valor_total DESC, cod_conta)sql";
// There is no OrderBy here: kSqlAbcClasses already ends with its own ORDER BY, and a second one
// after it would be a syntax error.
constexpr TDashboardReport kAbcClassification{
    .Name = "dashboard.abc_classification",
    .Prefix = "Erro ao carregar classificação ABC: ",
    .ErrorLine = "ERRO: ",
    .Message = "Classificação ABC carregada com sucesso",
    .Period = rpYearMonth,
    .Sql = kSqlAbc,
    .GroupBy = kSqlAbcClasses,
    .RowsKey = "abc_classificacao",
    .Empresas = true,
};

// The level picks the account columns; any other level is the account.
constexpr std::string_view kSqlCategoriaColunas = R"sql(       COUNT(DISTINCT v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio,
       COUNT(DISTINCT v.codcli) AS clientes_distintos
)sql";
// Each level's opening line yields the same three columns, codigo, categoria and c.nome, so the
// answer has one shape whatever the level. The shared figures of kSqlCategoriaColunas follow
// directly, which is why the line ends with a comma.
constexpr std::string_view kSqlCategoriaGrupoCodigo =
    R"sql(SELECT c.codgrpprd AS codigo, CONCAT(c.codgrpprd, ' - ', c.nome) AS categoria, c.nome,
)sql";
constexpr std::string_view kSqlCategoriaGrupo =
    kJoinedText<kSqlCategoriaGrupoCodigo, kSqlCategoriaColunas, kSqlVendasContas>;
constexpr std::string_view kSqlCategoriaSubgrupoCodigo =
    R"sql(SELECT c.codsubgrpprd AS codigo, CONCAT(c.codgrpprd, '.', c.codsubgrpprd, ' - ', c.nome) AS categoria, c.nome,
)sql";
constexpr std::string_view kSqlCategoriaSubgrupo =
    kJoinedText<kSqlCategoriaSubgrupoCodigo, kSqlCategoriaColunas, kSqlVendasContas>;
constexpr std::string_view kSqlCategoriaContaCodigo =
    R"sql(SELECT c.cod AS codigo, CONCAT(c.codgrpprd, '.', c.codsubgrpprd, '.', c.cod, ' - ', c.nome) AS categoria,
       c.nome,
)sql";
constexpr std::string_view kSqlCategoriaConta =
    kJoinedText<kSqlCategoriaContaCodigo, kSqlCategoriaColunas, kSqlVendasContas>;
// Each level pairs its SELECT with the grouping that fits it: the columns shown outside an
// aggregate must appear in the GROUP BY beside them. Change the two together. The account's name
// is in every grouping, so one group code with accounts of different names gives one row per name.
constexpr TReportVariant kNiveis[] = {
    {"grupo", kSqlCategoriaGrupo, " GROUP BY c.codgrpprd, c.nome"},
    {"subgrupo", kSqlCategoriaSubgrupo, " GROUP BY c.codgrpprd, c.codsubgrpprd, c.nome"},
    {"conta", kSqlCategoriaConta, " GROUP BY c.codgrpprd, c.codsubgrpprd, c.cod, c.nome"},
};
// Other is a position in kNiveis counted from zero, so 2 is "conta". A request without nivel gets
// the default "subgrupo", while an unrecognised value gets "conta". Reordering kNiveis without
// changing Other would change that fallback.
constexpr TReportChoice kNivel{.Key = "nivel", .Default = "subgrupo", .Variants = kNiveis, .Other = 2, .Echo = true};
// The middle text is the column in the statement and the last is the request's key. They differ
// for the account, whose column is c.cod but whose key is codctaprd, the name the product uses for
// it.
constexpr TReportKey kChavesConta[] = {
    {rkInt, "c.codgrpprd", "codgrpprd"},
    {rkInt, "c.codsubgrpprd", "codsubgrpprd"},
    {rkInt, "c.cod", "codctaprd"},
};
// Sql and GroupBy are absent because the chosen entry of kNiveis supplies both. The ordering can
// stay common to all levels since it uses only aliases that each level's SELECT defines.
constexpr TDashboardReport kVendasCategoria{
    .Name = "dashboard.vendas_categoria",
    .Prefix = "Erro ao carregar vendas por categoria: ",
    .ErrorLine = "ERRO: ",
    .Message = "Vendas por categoria carregadas com sucesso",
    .Period = rpYearMonth,
    .Keys = kChavesConta,
    .OrderBy = " ORDER BY total_vendas DESC, codigo",
    .Limit = 0,
    .Choice = &kNivel,
    .RowsKey = "categorias",
    .Empresas = true,
};

// ---- Lists of quotes and open orders, each with the totals of its status.

// The list of sales of one status, up to the status: its number column comes before. A sale is one row (its number,
// its customer and its salesperson are each unique), and its items are counted for the rows listed only, so the
// list takes the first sales in date order instead of grouping every sale of the status with its items.
constexpr std::string_view kSqlListaVendas = R"sql(
       TO_CHAR(v.dtalnc, 'DD/MM/YYYY') AS data,
       c.nome AS cliente,
       f.nome AS vendedor,
       v.vlrtotliq AS valor,
       (SELECT COUNT(i.codprod) FROM vendas.vnditns i WHERE i.codvnd = v.cod) AS itens,
       CURRENT_DATE - v.dtalnc AS dias_aberto
  FROM vendas.vnd v
  JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE v.stavnd = )sql";
// The column comes with its comma because kSqlListaVendas goes straight on with the next column.
// Only this alias and the status differ between the quotes and the open orders.
constexpr std::string_view kSqlNumeroOrcamento = "SELECT v.cod AS numero_orcamento,";
// The literal completes the comparison that kSqlListaVendas leaves open, so it carries its own SQL
// quotes. That finished condition also means that further ones can follow with AND.
constexpr std::string_view kSqlStatusOrcamento = "'O'";
constexpr std::string_view kSqlOrcamentos = kJoinedText<kSqlNumeroOrcamento, kSqlListaVendas, kSqlStatusOrcamento>;
// The status is repeated here and must stay the same as kSqlStatusOrcamento, or the totals would
// describe other sales than the list. Without quotes the COALESCE calls turn the null results of
// the aggregates into 0.
constexpr std::string_view kSqlOrcamentosTotais = R"sql(SELECT COUNT(*) AS total_orcamentos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio,
       COALESCE(MIN(v.vlrtotliq), 0) AS valor_minimo,
       COALESCE(MAX(v.vlrtotliq), 0) AS valor_maximo
  FROM vendas.vnd v
 WHERE v.stavnd = 'O')sql";
// Not an action of its own: it is absent from kRelatorios and reached only through the Totals
// field of kOrcamentos. That is also why it has no message and no rows key.
constexpr TDashboardReport kOrcamentosTotais{
    .Name = "dashboard.orcamentos.totais",
    .Prefix = "",
    .Period = rpYearMonth,
    .Sql = kSqlOrcamentosTotais,
    .SqlLabel = "SQL TOTAIS: ",
};
// The form of the text depends on the kind of key. rkPositiveInt is given the comparison with its
// operator, while kinds such as rkInt, rkIntList and rkText are given the bare column. Changing a
// key's kind therefore means changing its text as well.
constexpr TReportKey kChavesOrcamentos[] = {
    {rkPositiveInt, "v.codcli = ", "codcli"},
    {rkPositiveInt, "v.codfun = ", "codfun"},
};
// The sale's number follows the date in the ordering because many sales share a day. Without it,
// which of them fall within the ten rows could vary from one request to the next.
constexpr TDashboardReport kOrcamentos{
    .Name = "dashboard.orcamentos",
    .Prefix = "Erro ao carregar orçamentos: ",
    .ErrorLine = "ERRO: ",
    .Message = "Orçamentos carregados com sucesso",
    .Period = rpYearMonth,
    .Sql = kSqlOrcamentos,
    .Keys = kChavesOrcamentos,
    .OrderBy = " ORDER BY v.dtalnc DESC, v.cod DESC",
    .Limit = 10,
    .SqlLabel = "SQL ORCAMENTOS: ",
    .RowsKey = "orcamentos",
    .CountKey = "total_registros",
    .Totals = &kOrcamentosTotais,
};

// The open orders reuse the quotes' list text, so a column added to kSqlListaVendas appears in
// both answers.
constexpr std::string_view kSqlNumeroPedido = "SELECT v.cod AS numero_pedido,";
constexpr std::string_view kSqlStatusAberto = "'A'";
constexpr std::string_view kSqlPedidosAbertos = kJoinedText<kSqlNumeroPedido, kSqlListaVendas, kSqlStatusAberto>;
// The totals cover the whole year of the request even when the list is of one month.
constexpr std::string_view kSqlPedidosAbertosTotais = R"sql(SELECT COUNT(*) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio,
       MAX(CURRENT_DATE - v.dtalnc) AS max_dias_aberto
  FROM vendas.vnd v
 WHERE v.stavnd = 'A')sql";
// Without open orders the money figures are 0 through COALESCE, but max_dias_aberto stays null,
// since MAX over no rows has no value. A reader of the totals must accept that null.
constexpr TDashboardReport kPedidosAbertosTotais{
    .Name = "dashboard.pedidos_abertos.totais",
    .Prefix = "",
    .Period = rpYear,
    .Sql = kSqlPedidosAbertosTotais,
    .SqlLabel = "SQL TOTAIS: ",
};
// Subtracting two dates gives whole days in PostgreSQL, so a value of 30 keeps the orders dated 30
// or more days ago.
constexpr TReportKey kChavesPedidosAbertos[] = {
    {rkPositiveInt, "CURRENT_DATE - v.dtalnc >= ", "dias_abertos_min"},
};
constexpr TDashboardReport kPedidosAbertos{
    .Name = "dashboard.pedidos_abertos",
    .Prefix = "Erro ao carregar pedidos em aberto: ",
    .ErrorLine = "ERRO: ",
    .Message = "Pedidos em aberto carregados com sucesso",
    .Period = rpYearMonth,
    .Sql = kSqlPedidosAbertos,
    .Keys = kChavesPedidosAbertos,
    // The longest open first: the date's own order, which the company's date index gives.
    .OrderBy = " ORDER BY v.dtalnc, v.cod",
    .Limit = 10,
    .SqlLabel = "SQL PEDIDOS: ",
    .RowsKey = "pedidos",
    .CountKey = "total_registros",
    .Totals = &kPedidosAbertosTotais,
};

// ---- Product reports.

constexpr std::string_view kSqlProdutosTopValores = R"sql(       COALESCE(SUM(i.qtde), 0) AS quantidade_vendida,
       COALESCE(SUM(i.vlrtot), 0) AS valor_total,
       COALESCE(AVG(i.vlrunit), 0) AS preco_medio,
       COALESCE(AVG(p.vlrcustounit), 0) AS custo_medio,
       COALESCE(SUM(i.vlrtot), 0) - COALESCE(SUM(i.qtde * COALESCE(p.vlrcustounit, 0)), 0) AS margem_bruta,
       CASE WHEN COALESCE(SUM(i.vlrtot), 0) > 0
            THEN (SUM(i.vlrtot) - COALESCE(SUM(i.qtde * COALESCE(p.vlrcustounit, 0)), 0)) / SUM(i.vlrtot) * 100
            ELSE 0 END AS margem_percentual,
       COUNT(DISTINCT v.codcli) AS clientes_distintos
)sql";
// The margin uses the unit cost held now in the product's record, not one kept with the sale. Ten
// units sold for 200 in all with a unit cost of 15 give 200 - 150 = 50, which is 25 percent. A
// product without a cost counts as costing 0, so its margin is 100 percent, and a sold value of 0
// or less gives 0 instead of a division.
constexpr std::string_view kSqlProdutosTop = kJoinedText<
    kSqlProdutoColunas,
    kSqlProdutosTopValores,
    kSqlProdutoTabelas,
    kSqlJoinConta,
    kSqlContaAlcancavel,
    kSqlRelatorioWhere>;
// The ordering names one of these columns; any other ordering is the quantity.
constexpr TReportVariant kOrdensProdutosTop[] = {
    {.Name = "quantidade", .OrderBy = " ORDER BY quantidade_vendida DESC, p.cod"},
    {.Name = "valor", .OrderBy = " ORDER BY valor_total DESC, p.cod"},
    {.Name = "clientes", .OrderBy = " ORDER BY clientes_distintos DESC, p.cod"},
    {.Name = "pedidos", .OrderBy = " ORDER BY total_pedidos DESC, p.cod"},
    {.Name = "margem", .OrderBy = " ORDER BY margem_percentual DESC, p.cod"},
};
// Other is 0, the position of "quantidade" in the list above, which is also the default, so a
// missing ordering and an unrecognised one give the same result. The request's text only selects
// among fixed ORDER BY clauses.
constexpr TReportChoice kOrdemProdutosTop{
    .Key = "ordenar_por", .Default = "quantidade", .Variants = kOrdensProdutosTop, .Other = 0};
// The maker's filter is on f.cod, a left-joined table, so using it also removes products whose
// maker is missing or out of reach. Both date bounds are inclusive and independent, so a request
// may send only one. The condition on statuses C and L is complete as written and depends on
// incluir_cancelados without taking a value from it.
constexpr TReportKey kChavesProdutosTop[] = {
    {rkDate, "v.dtalnc >= ", "dataini"},
    {rkDate, "v.dtalnc <= ", "datafim"},
    {rkInt, "f.cod", "codfbrcant"},
    {rkInt, "c.codgrpprd", "codgrpprd"},
    {rkInt, "c.codsubgrpprd", "codsubgrpprd"},
    {rkInt, "c.cod", "codctaprd"},
    {rkUnlessTrue, "v.stavnd NOT IN ('C', 'L')", "incluir_cancelados"},
    {rkTextList, "v.stavnd", "stavnd_list"},
};
// The grouping lists every product, maker, unit and account column that kSqlProdutoColunas shows
// outside an aggregate, so a column added there must be added here too. The ordering comes from
// the chosen entry of kOrdensProdutosTop, each of which ends with p.cod to settle ties.
constexpr TDashboardReport kProdutosTop{
    .Name = "dashboard.produtos_top",
    .Prefix = "Erro ao carregar top produtos: ",
    .ErrorLine = "ERRO: ",
    .Message = "Top {limite} produtos carregados",
    .Period = rpYearMonth,
    .Sql = kSqlProdutosTop,
    .Keys = kChavesProdutosTop,
    .GroupBy =
        " GROUP BY p.cod, p.nome, p.codbrras, p.ncm, p.cest, f.nome, u.nome, c.codgrpprd, c.nome, "
        "c.codsubgrpprd, c.cod, p.vlrcustounit",
    .Limit = 10,
    .Choice = &kOrdemProdutosTop,
    .RowsKey = "produtos",
    .CountKey = "total_produtos",
    .Empresas = true,
};

// Limited to the session's company: the sales of other companies are not this user's to count.
constexpr std::string_view kSqlRelacionadosColunas = R"sql(
SELECT p.cod, p.nome AS produto, c.nome AS categoria,
       COUNT(DISTINCT i.codvnd) AS vezes_comprados_juntos,
       COALESCE(SUM(i.qtde), 0) AS quantidade_total,
       COALESCE(SUM(i.vlrtot), 0) AS valor_total
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd
  JOIN estoque.prdto p ON p.cod = i.codprod
  LEFT JOIN )sql";
// The subquery finds the sales that hold the product, and the outer rows are the other products in
// those sales. If sale 1 holds A and B, sale 2 holds A, B and C, and sale 3 only B, then asking
// for A gives B with 2 and C with 1. The clause is complete, so the request's period does not
// narrow it.
constexpr std::string_view kSqlRelacionadosFiltro = R"sql( WHERE v.codemp = :codemp
   AND i.codprod <> :prod
   AND i.codvnd IN (SELECT x.codvnd FROM vendas.vnditns x WHERE x.codprod = :prod)
 GROUP BY p.cod, p.nome, c.nome
 ORDER BY vezes_comprados_juntos DESC, p.cod
 LIMIT 10
)sql";
constexpr std::string_view kSqlProdutosRelacionados =
    kJoinedText<kSqlRelacionadosColunas, kSqlContaAlcancavel, kSqlRelacionadosFiltro>;
// The request key codproduto is bound under the shorter name :prod, which kSqlRelacionadosFiltro
// uses twice. The last text is the answer to a request that lacks the key.
constexpr TReportRequired kProduto{"codproduto", "prod", "Parâmetro codproduto é obrigatório"};
constexpr TDashboardReport kProdutosRelacionados{
    .Name = "dashboard.produtos_relacionados",
    .Prefix = "Erro ao carregar produtos relacionados: ",
    .ErrorLine = "ERRO: ",
    .Message = "Produtos relacionados carregados",
    .Sql = kSqlProdutosRelacionados,
    .Required = &kProduto,
    .SqlLabel = "SQL PRODUTOS RELACIONADOS: ",
    .RowsKey = "produtos_relacionados",
    .Empresas = true,
};

// Products of the company or shared ones: another company's accounts are not this company's stock.
constexpr std::string_view kSqlPrevisaoEstoque = R"sql(
WITH vendas_historicas AS (
  SELECT p.codctaprd,
         EXTRACT(YEAR FROM v.dtalnc) AS ano,
         EXTRACT(MONTH FROM v.dtalnc) AS mes,
         SUM(i.qtde) AS quantidade
    FROM vendas.vnditns i
    JOIN vendas.vnd v ON v.cod = i.codvnd
    JOIN estoque.prdto p ON p.cod = i.codprod
   WHERE v.codemp = :codemp
     AND v.stavnd NOT IN ('C', 'L')
     AND v.dtalnc >= CURRENT_DATE - INTERVAL '12 months'
   GROUP BY p.codctaprd, 2, 3
), media_movel AS (
  SELECT codctaprd, ano, mes,
         AVG(quantidade) OVER (PARTITION BY codctaprd ORDER BY ano, mes ROWS BETWEEN 3 PRECEDING AND CURRENT ROW)
           AS media
    FROM vendas_historicas
), saldo AS (
  SELECT codprdto, SUM(stqatual) AS saldo FROM estoque.prdtosald WHERE idemp = :codemp GROUP BY codprdto
), produtos AS (
  SELECT p.cod, p.codctaprd FROM estoque.prdto p WHERE p.staprod IS TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
), estoque_conta AS (
  SELECT pr.codctaprd, SUM(s.saldo) AS saldo FROM produtos pr JOIN saldo s ON s.codprdto = pr.cod GROUP BY pr.codctaprd
), media_conta AS (
  SELECT codctaprd, AVG(media) AS media FROM media_movel GROUP BY codctaprd
)
-- One stock figure and one sales average per account: joining them row by row would multiply the stock by the
-- months of history.
SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.nome AS subgrupo, c.cod, c.nome AS conta,
       COALESCE(e.saldo, 0) AS estoque_atual,
       COALESCE(m.media, 0) AS media_vendas_3_meses,
       CASE WHEN COALESCE(m.media, 0) = 0 THEN 0 ELSE COALESCE(e.saldo, 0) / m.media * 30 END AS dias_estoque
  FROM estoque.ctaprd c
  LEFT JOIN estoque_conta e ON e.codctaprd = c.cod
  LEFT JOIN media_conta m ON m.codctaprd = c.cod
 WHERE EXISTS (SELECT 1 FROM produtos pr WHERE pr.codctaprd = c.cod)
   AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.codemp IS NULL)
 ORDER BY dias_estoque ASC, c.cod
)sql";
// No Period or Keys, since the statement fixes its own window of the last twelve months. The days
// of stock are the stock divided by the average monthly sales, times 30: a stock of 60 with an
// average of 20 lasts 90 days. An average of 0 gives 0 days, which avoids the division and places
// such accounts among the first rows, as the order is ascending.
constexpr TDashboardReport kPrevisaoEstoque{
    .Name = "dashboard.previsao_estoque",
    .Prefix = "Erro ao carregar previsão de estoque: ",
    .ErrorLine = "ERRO: ",
    .Message = "Previsão de estoque carregada",
    .Sql = kSqlPrevisaoEstoque,
    .SqlLabel = "SQL PREVISAO ESTOQUE: ",
    .RowsKey = "previsao_estoque",
    .Empresas = true,
};

// ---- Reports over the shared filter keys (ApplyCommonFilters and the date keys).

constexpr std::string_view kSqlVendasProdutoValores = R"sql(       COALESCE(SUM(i.qtde), 0) AS quantidade_total,
       COALESCE(SUM(i.vlrtot), 0) AS total_vendido,
       COALESCE(AVG(i.vlrunit), 0) AS preco_medio,
       COUNT(DISTINCT v.codcli) AS clientes_distintos,
       COUNT(DISTINCT v.codfun) AS vendedores_distintos
)sql";
// Differs from the top products in its figures and in the left join to the account. The pieces
// must stay in this order: columns, figures, tables, join word, account, open WHERE clause.
constexpr std::string_view kSqlVendasProduto = kJoinedText<
    kSqlProdutoColunas,
    kSqlVendasProdutoValores,
    kSqlProdutoTabelas,
    kSqlLeftJoinConta,
    kSqlContaAlcancavel,
    kSqlRelatorioWhere>;
// rkAdvanced names no column because it stands for the shared filters as a whole. The value filter
// is on the item's total, i.vlrtot, not on the sale's, so a large sale does not bring in its small
// items.
constexpr TReportKey kChavesVendasProduto[] = {
    {rkAdvanced},
    {rkDates, "v.dtalnc"},
    {rkValues, "i.vlrtot"},
    {rkInt, "c.codgrpprd", "codgrpprd"},
    {rkInt, "c.codsubgrpprd", "codsubgrpprd"},
    {rkInt, "c.cod", "codctaprd"},
    {rkILike, "p.nome", "produto_nome"},
    {rkILike, "p.descricao", "produto_descricao"},
};
// The minimum applies to a sum, so it has to be a HAVING condition, tested after grouping. With a
// minimum of 10, a product sold in two sales of 6 units stays, although neither sale reaches 10 by
// itself.
constexpr TReportHaving kQuantidadeMinima{"SUM(i.qtde) >= ", "quantidade_min"};
// Tables follows the joins of the statement: tfItens here, tfFuncionarios and tfClientes in the
// two totals below, and nothing for the status report, which reads the sales alone. Keep it in
// step when a join is added or removed.
constexpr TDashboardReport kVendasProduto{
    .Name = "dashboard.vendas_produto",
    .Prefix = "Erro ao carregar vendas por produto: ",
    .ErrorLine = "ERRO em vendas_produto: ",
    .Audit = true,
    .Message = "Vendas por produto carregadas",
    .Period = rpCommon,
    .Tables = tfItens,
    .Sql = kSqlVendasProduto,
    .Keys = kChavesVendasProduto,
    .GroupBy =
        " GROUP BY p.cod, p.nome, p.codbrras, p.ncm, p.cest, f.nome, u.nome, c.codgrpprd, c.nome, "
        "c.codsubgrpprd, c.cod",
    .Having = &kQuantidadeMinima,
    .OrderBy = " ORDER BY total_vendido DESC, p.cod",
    .Limit = 10,
    .RowsKey = "produtos",
    .CountKey = "total_produtos",
    .Empresas = true,
};

// The sum has no COALESCE, so a salesperson whose sales all have a null value gets a null total.
// The ordering of the declaration takes care of that case.
constexpr std::string_view kSqlMetasVendedores = R"sql(SELECT f.nome AS vendedor, SUM(v.vlrtotliq) AS total
  FROM vendas.vnd v
  JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE 1=1)sql";
// The keys of a total by seller or by customer: the code column with its list key and its key.
constexpr std::array<TReportKey, 6> ChavesDoTotal(
    std::string_view coluna, std::string_view lista, std::string_view chave
) {
    // The first and fourth entries both bound v.dtalnc: rkDates names no keys here, while
    // rkDateRange is given dataini and datafim. The outer braces build the std::array and the
    // inner ones its contained array; the fixed size of 6 must follow the number of entries.
    return {{
        {rkDates, "v.dtalnc"},
        {rkIntList, coluna, lista},
        {rkTextList, "v.stavnd", "stavnd_list"},
        {rkDateRange, "v.dtalnc", "dataini", "datafim"},
        {rkInt, coluna, chave},
        {rkText, "v.stavnd", "stavnd"},
    }};
}
constexpr std::array kChavesMetasVendedores = ChavesDoTotal("v.codfun", "codfun_list", "codfun");
// PostgreSQL places nulls first in a descending order, so NULLS LAST keeps people without a total
// from heading the list. The grouping is by name alone, unlike the performance report, so
// salespeople of the same name share one row.
constexpr TDashboardReport kMetasVendedores{
    .Name = "dashboard.metas_vendedores",
    .Prefix = "Erro ao carregar metas de vendedores: ",
    .ErrorLine = "ERRO em metas_vendedores: ",
    .Audit = true,
    .Message = "Metas de vendedores carregadas",
    .Period = rpCommon,
    .Tables = tfFuncionarios,
    .Sql = kSqlMetasVendedores,
    .Keys = kChavesMetasVendedores,
    .GroupBy = " GROUP BY f.nome",
    .OrderBy = " ORDER BY total DESC NULLS LAST, f.nome",
    .Limit = 0,
    .RowsKey = "vendedores",
};

constexpr std::string_view kSqlTopClientes = R"sql(SELECT c.nome AS cliente, SUM(v.vlrtotliq) AS total
  FROM vendas.vnd v
  JOIN geral.clientes c ON c.cod = v.codcli
 WHERE 1=1)sql";
constexpr std::array kChavesTopClientes = ChavesDoTotal("v.codcli", "codcli_list", "codcli");
// The limit of 5 applies after the ordering, so the five largest totals are kept, and the name
// decides between equal ones. Customers of the same name are summed together because the grouping
// holds only c.nome.
constexpr TDashboardReport kTopClientes{
    .Name = "dashboard.top_clientes",
    .Prefix = "Erro ao carregar top clientes: ",
    .ErrorLine = "ERRO em top_clientes: ",
    .Audit = true,
    .Message = "Top clientes carregados",
    .Period = rpCommon,
    .Tables = tfClientes,
    .Sql = kSqlTopClientes,
    .Keys = kChavesTopClientes,
    .GroupBy = " GROUP BY c.nome",
    .OrderBy = " ORDER BY total DESC NULLS LAST, c.nome",
    .Limit = 5,
    .RowsKey = "clientes",
};

constexpr std::string_view kSqlStatus = R"sql(SELECT v.stavnd, COUNT(*) AS qtd, COALESCE(SUM(v.vlrtotliq), 0) AS total
  FROM vendas.vnd v
 WHERE 1=1)sql";
// Close to the keys of ChavesDoTotal, but with both the salesperson and the customer, and without
// a status key, because the report's purpose is to split the sales by status.
constexpr TReportKey kChavesStatus[] = {
    {rkDates, "v.dtalnc"},
    {rkIntList, "v.codfun", "codfun_list"},
    {rkIntList, "v.codcli", "codcli_list"},
    {rkDateRange, "v.dtalnc", "dataini", "datafim"},
    {rkInt, "v.codfun", "codfun"},
    {rkInt, "v.codcli", "codcli"},
};
// One row for each status that occurs in the period; a status without sales is absent, not shown
// with 0. Cancelled sales are counted too, since nothing here excludes a status.
constexpr TDashboardReport kStatus{
    .Name = "dashboard.status",
    .Prefix = "Erro ao carregar status: ",
    .ErrorLine = "ERRO em status: ",
    .Audit = true,
    .Message = "Status carregados",
    .Period = rpCommon,
    .Sql = kSqlStatus,
    .Keys = kChavesStatus,
    .GroupBy = " GROUP BY v.stavnd",
    .OrderBy = " ORDER BY v.stavnd",
    .RowsKey = "status",
};

// ---- The KPIs: the period's figures against the same number of days before it.

constexpr TSql kSqlKpisAnterior{"dashboard.kpis.anterior", R"sql(
SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COUNT(v.cod) AS total_pedidos,
       CASE WHEN COUNT(v.cod) = 0 THEN 0 ELSE COALESCE(SUM(v.vlrtotliq), 0) / COUNT(v.cod) END AS ticket_medio
  FROM vendas.vnd v
 WHERE v.codemp = :codemp AND v.dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};

// Dated by dtabx in the financial table and not by the sale's date, so the amount can belong to
// sales of an earlier period. Its company parameter is called :idemp, unlike the other KPI
// statements, and the caller must bind it by that name.
constexpr TSql kSqlKpisRecebimentos{"dashboard.kpis.recebimentos", R"sql(
SELECT COALESCE(SUM(vlr), 0)
  FROM financeiro.tb001
 WHERE tiplnc = 'C' AND status = 'F' AND idemp = :idemp AND dtabx BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};

// Sets the figures of the period beside those of the one before and works out the changes. Either
// object may lack fields, as the previous one is empty when its query gives no row. The counts are
// turned into double only for DeltaPct and are returned as whole numbers.
ordered_json Comparativo(const TPeriodoComparativo& per, const ordered_json& kpis, const ordered_json& anterior) {
    using B = TCommandBase;
    const double vendas = B::ReadDecimal(kpis, "total_vendas"), ticket = B::ReadDecimal(kpis, "ticket_medio");
    const int64_t pedidos = B::ReadInt64(kpis, "total_pedidos");
    const double vendasAnt = B::ReadDecimal(anterior, "total_vendas");
    const double ticketAnt = B::ReadDecimal(anterior, "ticket_medio");
    const int64_t pedidosAnt = B::ReadInt64(anterior, "total_pedidos");
    return {
        {"periodo_atual_ini", FormatarIso(per.DataIni)},
        {"periodo_atual_fim", FormatarIso(per.DataFim)},
        {"periodo_anterior_ini", FormatarIso(per.DataIniAnt)},
        {"periodo_anterior_fim", FormatarIso(per.DataFimAnt)},
        {"total_vendas_anterior", vendasAnt},
        {"total_pedidos_anterior", pedidosAnt},
        {"ticket_medio_anterior", ticketAnt},
        {"delta_vendas_pct", DeltaPct(vendas, vendasAnt)},
        {"delta_pedidos_pct", DeltaPct(static_cast<double>(pedidos), static_cast<double>(pedidosAnt))},
        {"delta_ticket_pct", DeltaPct(ticket, ticketAnt)},
    };
}

// The body of kKpis: it runs the declared statement for the period, then the same figures for the
// period before, then the receipts, and merges all three into one answer. Only the receipts may
// fail without failing the request.
TServerResponse Kpis(TCommandBase& cmd, const TDashboardReport& report, const ordered_json& params) {
    // The request is read-only, so the report works on a copy. The comparison period is later
    // resolved from this same copy, after QueryReport has worked with it, so that both go by the
    // same dates.
    ordered_json p = params;
    // Read once and passed on, so that a request running across midnight does not use two
    // different days.
    const TData hoje = Hoje();
    const ordered_json rows = QueryReport(cmd, report, p, hoje);
    Logger().Debugf("JSON resultado: {}", rows.dump());
    ordered_json kpis;
    if (!rows.empty()) {
        kpis = rows[0];
    } else {
        // An aggregate without GROUP BY gives one row even when there are no sales, so this is a
        // fallback only. Its fields must match the columns of kSqlKpis, so that the answer keeps
        // the same shape.
        Logger().Warning("Nenhum registro retornado, usando valores zerados");
        kpis = {{"total_vendas", 0}, {"total_pedidos", 0}, {"ticket_medio", 0}, {"clientes_atendidos", 0}};
    }
    const int codemp = cmd.CurrentCompanyID();
    const TPeriodoComparativo per = ResolverPeriodoComparativo(p, hoje);
    // Without a row this becomes an empty object, which Comparativo can still read field by field.
    const ordered_json anterior =
        cmd.QueryOne(
               kSqlKpisAnterior,
               {{"codemp", codemp}, {"d1", FormatarIso(per.DataIniAnt)}, {"d2", FormatarIso(per.DataFimAnt)}}
        ).value_or(ordered_json::object());
    // Must come before the answer is put together, because kpis is moved into it there and could
    // no longer be read.
    ordered_json comparativo = Comparativo(per, kpis, anterior);
    // Without the receipts the KPIs still answer, only without that figure.
    if (const std::optional<ordered_json> r = Fallible("dashboard.kpis | falha ao calcular recebimentos: ", [&] {
            return cmd.ExecuteScalar(
                kSqlKpisRecebimentos,
                {{"idemp", codemp}, {"d1", FormatarIso(per.DataIni)}, {"d2", FormatarIso(per.DataFim)}}
            );
        }))
        kpis["recebimentos"] = TCommandBase::ValueNumber(*r);
    return TCommandBase::Ok("KPIs carregados", {{"kpis", std::move(kpis)}, {"comparativo", std::move(comparativo)}});
}

// NULLIF turns customer 0 into null, which COUNT DISTINCT skips: three sales to customers 7, 7 and
// 0 are three orders but one customer served. The average ticket divides by the number of orders
// and gives 0 when there are none.
constexpr std::string_view kSqlKpis = R"sql(SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COUNT(v.cod) AS total_pedidos,
       CASE WHEN COUNT(v.cod) = 0 THEN 0 ELSE COALESCE(SUM(v.vlrtotliq), 0) / COUNT(v.cod) END AS ticket_medio,
       COUNT(DISTINCT NULLIF(v.codcli, 0)) AS clientes_atendidos
  FROM vendas.vnd v
 WHERE 1=1)sql";
// The status can come as a list or as a single value, each under its own key. The two value bounds
// are inclusive and compare the whole sale's net total.
constexpr TReportKey kChavesKpis[] = {
    {rkDates, "v.dtalnc"},
    {rkTextList, "v.stavnd", "stavnd_list"},
    {rkDateRange, "v.dtalnc", "dataini", "datafim"},
    {rkText, "v.stavnd", "stavnd"},
    {rkPositiveNumber, "v.vlrtotliq >= ", "valor_minimo"},
    {rkPositiveNumber, "v.vlrtotliq <= ", "valor_maximo"},
};
// Body takes over the answer, so there is no message or rows key here. Sql and Keys are still
// used, because Kpis passes this same declaration to QueryReport.
constexpr TDashboardReport kKpis{
    .Name = "dashboard.kpis",
    .Prefix = "Erro ao carregar KPIs: ",
    .ErrorLine = "ERRO em kpis: ",
    .Audit = true,
    .Period = rpCommon,
    .Sql = kSqlKpis,
    .Keys = kChavesKpis,
    .Body = &Kpis,
};

// ---- Alerts: counts over the session's company, each rule on its own (a failing rule counts zero).

ordered_json Alerta(
    std::string_view tipo, std::string_view severidade, std::string titulo, std::string_view destino, int64_t n
) {
    // The JSON type keeps insertion order, so the fields reach the client in this order. Both
    // alert tables build their entries here and so share one shape.
    return {
        {"tipo", tipo},
        {"severidade", severidade},
        {"titulo", std::move(titulo)},
        {"quantidade", n},
        {"destino", destino}};
}

// One alert: its identifying texts and the statement that counts it. The two tables below use
// Titulo differently: the panel shows it as it stands, while the alert list formats it with the
// count, so rows cannot be copied from one table to the other without adapting the title.
struct TRegraAlerta {
    std::string_view Tipo, Severidade, Titulo, Destino;
    TSql Sql;  // a count over :codemp
};

// A null status counts as 'A', so records without one are included. Both alert tables use this
// text under different statement names, and a change here affects both.
constexpr std::string_view kSqlNfeRejeitada = R"sql(
SELECT COUNT(*) FROM nfe.nfe
 WHERE idemp = :codemp AND situacao = 'Rejeitada' AND COALESCE(status, 'A') = 'A'
)sql";
// Either sign is enough, the status 'A' or a missing closing date. Registers opened today are left
// out, since they may still be in use.
constexpr std::string_view kSqlCaixaAberto = R"sql(
SELECT COUNT(*) FROM vendas.ctrlcx
 WHERE codemp = :codemp AND (status = 'A' OR dtafch IS NULL) AND dtabrt < CURRENT_DATE
)sql";

// The panel's rules: windows bounded on both sides.
constexpr TRegraAlerta kAlertasPainel[] = {
    {"nfe_rejeitada", "vermelho", "NF-e rejeitadas", "nfe", {"comercial.alerta.nfe_rejeitada", kSqlNfeRejeitada}},
    {"pedidos_aguardando_faturamento",
     "laranja",
     "Pedidos aguardando faturamento",
     "pedidos",
     {"comercial.alerta.aguardando_faturamento", R"sql(
SELECT COUNT(*) FROM vendas.vnd v
 WHERE v.codemp = :codemp AND v.stavnd = 'A' AND v.dtalnc >= CURRENT_DATE - INTERVAL '90 days'
   AND NOT EXISTS (SELECT 1 FROM nfe.nfe n
                    WHERE n.idvnd = v.cod AND COALESCE(n.situacao, '') NOT IN ('Cancelada', 'Denegada'))
)sql"}},
    {"pedido_parado",
     "laranja",
     "Pedidos parados há mais de 3 dias",
     "pedidos",
     {"comercial.alerta.pedido_parado", R"sql(
SELECT COUNT(*) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('F', 'C', 'L')
   AND dtalnc BETWEEN CURRENT_DATE - INTERVAL '60 days' AND CURRENT_DATE - INTERVAL '3 days'
)sql"}},
    {"orcamento_sem_retorno",
     "amarelo",
     "Orcamentos sem retorno",
     "pedidos",
     {"comercial.alerta.orcamento_sem_retorno", R"sql(
SELECT COUNT(*) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd = 'O'
   AND dtalnc BETWEEN CURRENT_DATE - INTERVAL '60 days' AND CURRENT_DATE - INTERVAL '7 days'
)sql"}},
    {"cliente_inativo",
     "amarelo",
     "Clientes sem comprar ha 60 dias",
     "clientes",
     {"comercial.alerta.cliente_inativo", R"sql(
SELECT COUNT(*) FROM (
  SELECT codcli FROM vendas.vnd
   WHERE codemp = :codemp AND codcli > 0 AND stavnd NOT IN ('C', 'L')
     AND dtalnc >= CURRENT_DATE - INTERVAL '12 months'
   GROUP BY codcli
  HAVING MAX(dtalnc) < CURRENT_DATE - INTERVAL '60 days') x
)sql"}},
    {"estoque_critico",
     "vermelho",
     "Produtos com estoque critico",
     "estoque",
     {"comercial.alerta.estoque_critico", R"sql(
SELECT COUNT(*) FROM estoque.prdto p
  JOIN (SELECT codprdto, SUM(stqatual) AS saldo FROM estoque.prdtosald WHERE idemp = :codemp GROUP BY codprdto) s
    ON s.codprdto = p.cod
 WHERE p.staprod IS TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
   AND s.saldo <= CASE WHEN COALESCE(p.estmin, 0) > 0 THEN p.estmin ELSE 0 END
)sql"}},
    {"contas_vencidas", "vermelho", "Contas vencidas", "financeiro", {"comercial.alerta.contas_vencidas", R"sql(
SELECT COUNT(*) FROM financeiro.tb001
 WHERE idemp = :codemp AND status = 'A'
   AND dtavnc BETWEEN CURRENT_DATE - INTERVAL '180 days' AND CURRENT_DATE - INTERVAL '1 day'
)sql"}},
    {"caixa_aberto",
     "vermelho",
     "Caixa nao fechado de dia anterior",
     "caixa",
     {"comercial.alerta.caixa_aberto", kSqlCaixaAberto}},
};

// The alert list's rules: most without a lower bound. Titles carry the count.
constexpr TRegraAlerta kAlertas[] = {
    {"nfe_rejeitada",
     "vermelho",
     "{} NF-e(s) rejeitada(s)",
     "nfe",
     {"dashboard.alerta.nfe_rejeitada", kSqlNfeRejeitada}},
    {"pedidos_aguardando_faturamento",
     "laranja",
     "{} pedido(s) aguardando faturamento",
     "pedidos",
     {"dashboard.alerta.aguardando_faturamento", R"sql(
SELECT COUNT(*) FROM vendas.vnd v
 WHERE v.codemp = :codemp AND v.stavnd = 'F'
   AND NOT EXISTS (SELECT 1 FROM nfe.nfe n WHERE n.idvnd = v.cod AND COALESCE(n.status, 'A') = 'A')
)sql"}},
    {"estoque_critico",
     "vermelho",
     "Estoque crítico em {} produto(s)",
     "estoque",
     {"dashboard.alerta.estoque_critico", R"sql(
SELECT COUNT(*) FROM estoque.prdto p
  LEFT JOIN (SELECT codprdto, SUM(stqatual) AS saldo FROM estoque.prdtosald WHERE idemp = :codemp GROUP BY codprdto) s
    ON s.codprdto = p.cod
 WHERE p.staprod IS TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
   AND COALESCE(s.saldo, 0) <= CASE WHEN COALESCE(p.estmin, 0) > 0 THEN p.estmin ELSE 0 END
)sql"}},
    {"produto_sem_venda",
     "amarelo",
     "{} produto(s) sem vender há 30+ dias",
     "produtos",
     {"dashboard.alerta.produto_sem_venda", R"sql(
SELECT COUNT(*) FROM (
  SELECT i.codprod FROM vendas.vnditns i JOIN vendas.vnd v ON v.cod = i.codvnd
   WHERE v.codemp = :codemp AND v.stavnd NOT IN ('C', 'L')
   GROUP BY i.codprod
  HAVING MAX(v.dtalnc) < CURRENT_DATE - INTERVAL '30 days') x
)sql"}},
    {"cliente_sem_comprar",
     "amarelo",
     "{} cliente(s) sem comprar há 60+ dias",
     "clientes",
     {"dashboard.alerta.cliente_sem_comprar", R"sql(
SELECT COUNT(*) FROM (
  SELECT codcli FROM vendas.vnd
   WHERE codemp = :codemp AND codcli > 0 AND stavnd NOT IN ('C', 'L')
   GROUP BY codcli
  HAVING MAX(dtalnc) < CURRENT_DATE - INTERVAL '60 days') x
)sql"}},
    {"contas_vencidas", "vermelho", "{} conta(s) vencida(s)", "financeiro", {"dashboard.alerta.contas_vencidas", R"sql(
SELECT COUNT(*) FROM financeiro.tb001 WHERE idemp = :codemp AND status = 'A' AND dtavnc < CURRENT_DATE
)sql"}},
    {"pedido_parado",
     "laranja",
     "{} pedido(s) parado(s) há mais de 3 dias",
     "pedidos",
     {"dashboard.alerta.pedido_parado", R"sql(
SELECT COUNT(*) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('F', 'C', 'L') AND dtalnc < CURRENT_DATE - INTERVAL '3 days'
)sql"}},
    {"caixa_aberto",
     "vermelho",
     "{} caixa(s) não fechado(s) de dia(s) anterior(es)",
     "caixa",
     {"dashboard.alerta.caixa_aberto", kSqlCaixaAberto}},
    // The purchasing tables' issue and quotation dates are dtaemissao and dtacd.
    {"pedido_compra_parado",
     "laranja",
     "{} pedido(s) de compra sem retorno há 5+ dias",
     "compras",
     {"dashboard.alerta.pedido_compra_parado", R"sql(
SELECT COUNT(*) FROM compras.cmp
 WHERE idemp = :codemp AND status = 'A' AND dtaemissao < CURRENT_DATE - INTERVAL '5 days'
)sql"}},
    {"cotacao_sem_resposta",
     "amarelo",
     "{} cotação(ões) aguardando resposta há 3+ dias",
     "compras",
     {"dashboard.alerta.cotacao_sem_resposta", R"sql(
SELECT COUNT(*) FROM compras.cotcao
 WHERE idemp = :codemp AND status = 'A' AND dtacd < CURRENT_DATE - INTERVAL '3 days'
)sql"}},
};

// Runs the rules in table order and returns those that found something. A failing rule is logged
// and counts 0, so it disappears from the list without stopping the others.
TServerResponse Alertas(TCommandBase& cmd, const TDashboardReport&, const ordered_json&) {
    // One set of parameters serves all the rules, so a new rule may name no parameter other than
    // :codemp.
    const TSqlParams emp = {{"codemp", cmd.CurrentCompanyID()}};
    ordered_json alertas = ordered_json::array();
    for (const TRegraAlerta& r : kAlertas) {
        // The scalar is a plain number type shared with money sums, so the count is converted back
        // to a whole number before it goes into the title and the answer.
        const auto n = static_cast<int64_t>(cmd.GuardedScalar(r.Sql, emp, "dashboard.alertas | falha numa regra: "));
        // The title is chosen at run time, so fmt::runtime is needed and its placeholders are
        // checked only when the alert fires. A count of 3 makes "3 NF-e(s) rejeitada(s)". A
        // malformed title would throw here, outside the protection of GuardedScalar, and fail the
        // whole list.
        if (n > 0)
            alertas.push_back(Alerta(r.Tipo, r.Severidade, fmt::format(fmt::runtime(r.Titulo), n), r.Destino, n));
    }
    // Taken before the list is moved into the answer, since the moved list's size can no longer be
    // relied on. It is the number of alerts, not the sum of their counts: two rules that find 3
    // and 7 give 2.
    const size_t total = alertas.size();
    return TCommandBase::Ok("Alertas carregados", {{"alertas", std::move(alertas)}, {"total", total}});
}

constexpr TDashboardReport kAlertasLista{
    .Name = "dashboard.alertas",
    .Prefix = "Erro ao carregar alertas: ",
    .Audit = true,
    .Body = &Alertas,
};

// ---- The commercial panel: figures of the period and the one before, the funnel, alerts and recent orders.
// Each figure and list stands alone: a failing statement gives 0 or an empty list and a warning.

// The period's sale figures and funnel in one pass: the sales are first summed per status and customer (a hash of a
// few thousand groups), so the distinct customers need no sort of every sale.
constexpr TSql kSqlPainelVendas{"comercial.painel.vendas", R"sql(
SELECT COALESCE(SUM(s.vlr) FILTER (WHERE s.stavnd NOT IN ('C', 'L')), 0) AS receita,
       CAST(COALESCE(SUM(s.n) FILTER (WHERE s.stavnd NOT IN ('C', 'L')), 0) AS bigint) AS pedidos,
       COUNT(DISTINCT s.codcli) FILTER (WHERE s.stavnd NOT IN ('C', 'L') AND s.codcli <> 0) AS clientes,
       CAST(COALESCE(SUM(s.n) FILTER (WHERE s.stavnd = 'O'), 0) AS bigint) AS orcamentos,
       CAST(COALESCE(SUM(s.n) FILTER (WHERE s.stavnd = 'A'), 0) AS bigint) AS abertos,
       CAST(COALESCE(SUM(s.n) FILTER (WHERE s.stavnd = 'F'), 0) AS bigint) AS faturados,
       CAST(COALESCE(SUM(s.n) FILTER (WHERE s.stavnd IN ('C', 'L')), 0) AS bigint) AS cancelados
  FROM (SELECT stavnd, codcli, SUM(vlrtotliq) AS vlr, COUNT(*) AS n
          FROM vendas.vnd
         WHERE codemp = :codemp AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
         GROUP BY stavnd, codcli) s
)sql"};
// Excludes statuses C and L just as the filters of receita and pedidos in the current period's
// statement do. The two must agree, or the percentage changes would compare different sets of
// sales.
constexpr TSql kSqlPainelAnterior{"comercial.painel.anterior", R"sql(
SELECT COALESCE(SUM(vlrtotliq), 0) AS receita, COUNT(*) AS pedidos
  FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('C', 'L') AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
// Takes the same three parameters as the sales statement, so the caller can pass one set to both.
constexpr TSql kSqlPainelOrdens{"comercial.painel.ordens_servico", R"sql(
SELECT COUNT(*) FROM servico.os
 WHERE codemp = :codemp AND staos NOT IN ('C', 'L') AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
// Applies the same conditions as the KPI receipts, but names the company :codemp so that it too
// can run on the panel's shared parameters.
constexpr TSql kSqlPainelRecebimentos{"comercial.painel.recebimentos", R"sql(
SELECT COALESCE(SUM(vlr), 0) FROM financeiro.tb001
 WHERE idemp = :codemp AND tiplnc = 'C' AND status = 'F' AND dtabx BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
// Five months before the first day of the current month makes six calendar months with the current
// one: a request in June covers January to June. The requested period plays no part, and a month
// without sales gives no row.
constexpr TSql kSqlPainelTendencias{"comercial.painel.tendencias", R"sql(
SELECT TO_CHAR(DATE_TRUNC('month', dtalnc), 'YYYY-MM') AS mes,
       COALESCE(SUM(vlrtotliq), 0) AS receita,
       COUNT(*) AS pedidos
  FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('C', 'L')
   AND dtalnc >= DATE_TRUNC('month', CURRENT_DATE) - INTERVAL '5 months' AND dtalnc <= CURRENT_DATE
 GROUP BY 1
 ORDER BY 1
)sql"};
// The latest ten sales of any status and date, whatever the requested period. A sale without a
// known customer is left out by the inner join, while one without a known salesperson stays with
// an empty name.
constexpr TSql kSqlPainelUltimos{"comercial.painel.ultimos_pedidos", R"sql(
SELECT v.cod, TO_CHAR(v.dtalnc, 'DD/MM/YYYY') AS data, c.nome AS cliente, COALESCE(f.nome, '') AS vendedor,
       v.vlrtotliq AS valor, v.stavnd AS status
  FROM vendas.vnd v
  JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE v.codemp = :codemp
 ORDER BY v.dtalnc DESC, v.cod DESC
 LIMIT 10
)sql"};

// The statements' parameters of the period and of the one before it.
struct TPeriodosPainel {
    // Kept beside the parameters because the answer also shows the limits of both periods as
    // dates.
    TPeriodoComparativo Per;
    // Both sets use the names codemp, d1 and d2, so what separates the two periods is only which
    // set is passed to a statement.
    TSqlParams Atual, Anterior;
};

// Counts for the panel's alerts. A failing statement is logged and gives 0, which the caller
// treats as nothing to report.
int64_t Quantidade(TCommandBase& cmd, const TSql& sql, const TSqlParams& ps) {
    return static_cast<int64_t>(cmd.GuardedScalar(sql, ps, "comercial.dashboard | qtd: "));
}

// The sale figures of a period; a failing statement gives zeros, with the warnings of the sums and the counts.
ordered_json VendasPainel(TCommandBase& cmd, const TSql& sql, const TSqlParams& ps) {
    try {
        if (std::optional<ordered_json> row = cmd.QueryOne(sql, ps)) return std::move(*row);
    } catch (const std::exception& e) {
        // Some errors have to end the request and are passed on; only the others become zeros.
        // Without this check such an error would look like a period without sales.
        if (FailsTheRequest(e)) throw;
        Logger().Warning(fmt::format("comercial.dashboard | soma: {}", e.what()));
        Logger().Warning(fmt::format("comercial.dashboard | qtd: {}", e.what()));
    }
    // Reached both when there is no row and after a logged failure. The callers read the missing
    // fields as 0, so they need no separate case.
    return ordered_json::object();
}

// Combines the sale figures already read by Painel with three more statements: the previous
// period, the service orders and the receipts. Each of these can fail by itself and then
// contributes 0, so the block of figures keeps its full shape.
ordered_json KpisPainel(TCommandBase& cmd, const TPeriodosPainel& p, const ordered_json& vendas) {
    using B = TCommandBase;
    const ordered_json anterior = VendasPainel(cmd, kSqlPainelAnterior, p.Anterior);
    const double receita = B::ReadDecimal(vendas, "receita");
    const int64_t pedidos = B::ReadInt64(vendas, "pedidos");
    const int64_t clientes = B::ReadInt64(vendas, "clientes");
    // The division is made only with at least one order: a revenue of 1500 over 3 orders gives
    // 500, and no orders give 0.
    const double ticket = pedidos >= 1 ? receita / static_cast<double>(pedidos) : 0;
    const auto ordens =
        static_cast<int64_t>(cmd.GuardedScalar(kSqlPainelOrdens, p.Atual, "comercial.dashboard | ordens_servico: "));
    const double recebimentos =
        cmd.GuardedScalar(kSqlPainelRecebimentos, p.Atual, "comercial.dashboard | recebimentos: ");
    const double receitaAnt = B::ReadDecimal(anterior, "receita");
    const int64_t pedidosAnt = B::ReadInt64(anterior, "pedidos");
    // Worked out by the same rule as the current ticket, so that the change between the two
    // compares equal measures.
    const double ticketAnt = pedidosAnt >= 1 ? receitaAnt / static_cast<double>(pedidosAnt) : 0;
    return {
        {"receita", receita},
        {"pedidos", pedidos},
        {"ordens_servico", ordens},
        {"clientes_atendidos", clientes},
        {"ticket_medio", ticket},
        {"recebimentos", recebimentos},
        {"comparativo",
         {{"periodo_anterior_ini", FormatarIso(p.Per.DataIniAnt)},
          {"periodo_anterior_fim", FormatarIso(p.Per.DataFimAnt)},
          {"receita_anterior", receitaAnt},
          {"pedidos_anterior", pedidosAnt},
          {"ticket_anterior", ticketAnt},
          {"delta_receita_pct", DeltaPct(receita, receitaAnt)},
          {"delta_pedidos_pct", DeltaPct(static_cast<double>(pedidos), static_cast<double>(pedidosAnt))},
          {"delta_ticket_pct", DeltaPct(ticket, ticketAnt)}}},
    };
}

// Derives the funnel from the row already read for the KPIs, without another query. Here pedidos
// holds only sales in status 'A', while the KPI of the same name counts all statuses except C and
// L.
ordered_json FunilPainel(const ordered_json& vendas) {
    using B = TCommandBase;
    const int64_t orcamentos = B::ReadInt64(vendas, "orcamentos"), abertos = B::ReadInt64(vendas, "abertos"),
                  faturados = B::ReadInt64(vendas, "faturados"), cancelados = B::ReadInt64(vendas, "cancelados");
    // A sale counts once, under the status it has now, so quotes that moved on are found among the
    // open or invoiced ones. With 10 quotes, 20 open, 60 invoiced and 10 cancelled the bases are
    // 100 and 80, giving conversions of 80 and 75 percent. An empty base gives 0.
    const int64_t base1 = orcamentos + abertos + faturados + cancelados, base2 = abertos + faturados;
    return {
        {"orcamentos", orcamentos},
        {"pedidos", abertos},
        {"faturados", faturados},
        {"cancelados", cancelados},
        {"conversao_orcamento_pedido_pct",
         base1 > 0 ? static_cast<double>(abertos + faturados) / static_cast<double>(base1) * 100 : 0.0},
        {"conversao_pedido_faturamento_pct",
         base2 > 0 ? static_cast<double>(faturados) / static_cast<double>(base2) * 100 : 0.0},
    };
}

// Takes only the company's parameter: the windows are written in the rules and count back from
// today, so the panel's requested period does not change the alerts.
ordered_json AlertasPainel(TCommandBase& cmd, const TSqlParams& emp) {
    ordered_json alertas = ordered_json::array();
    // Alerts come out in the order of the table, not by severity or count, so a rule's place in
    // kAlertasPainel is its place on the panel.
    for (const TRegraAlerta& r : kAlertasPainel)
        if (const int64_t n = Quantidade(cmd, r.Sql, emp); n > 0)
            alertas.push_back(Alerta(r.Tipo, r.Severidade, std::string(r.Titulo), r.Destino, n));
    return alertas;
}

// A list of the panel; a failing statement leaves it empty.
ordered_json ListaPainel(TCommandBase& cmd, const TSql& sql, const TSqlParams& emp, std::string_view aviso) {
    // Falls back to an empty array and not to null, so the client can go through the list in every
    // case.
    return Fallible(aviso, [&] { return cmd.ExecuteQuery(sql, emp); }).value_or(ordered_json::array());
}

// The body of kPainel. It settles the two periods first, reads the sales once, and then collects
// figures, funnel, alerts, trend and latest orders one after another into a single answer.
TServerResponse Painel(TCommandBase& cmd, const TDashboardReport&, const ordered_json& params) {
    Logger().Debug("COMERCIAL.DASHBOARD iniciado");
    ordered_json p = params;
    const TData hoje = Hoje();
    // Has to run before the periods are resolved, because the dates it fills in on the copy are
    // the ones the resolution reads. Both are given the same day.
    ApplyDefaultDateFilter(p, hoje);
    const int codemp = cmd.CurrentCompanyID();
    // The two parameter sets start empty because they are built from the dates of Per, which
    // exists only after this line.
    TPeriodosPainel per{ResolverPeriodoComparativo(p, hoje), {}, {}};
    per.Atual = {{"codemp", codemp}, {"d1", FormatarIso(per.Per.DataIni)}, {"d2", FormatarIso(per.Per.DataFim)}};
    per.Anterior = {
        {"codemp", codemp}, {"d1", FormatarIso(per.Per.DataIniAnt)}, {"d2", FormatarIso(per.Per.DataFimAnt)}};
    const TSqlParams emp = {{"codemp", codemp}};
    // Read once here and handed to both the KPIs and the funnel, so the two always describe the
    // same moment and the large table is scanned only once for them.
    const ordered_json vendas = VendasPainel(cmd, kSqlPainelVendas, per.Atual);
    ordered_json kpis = KpisPainel(cmd, per, vendas);
    ordered_json funil = FunilPainel(vendas);
    ordered_json alertas = AlertasPainel(cmd, emp);
    ordered_json tendencias = ListaPainel(cmd, kSqlPainelTendencias, emp, "comercial.dashboard | tendencias: ");
    ordered_json ultimos = ListaPainel(cmd, kSqlPainelUltimos, emp, "comercial.dashboard | ultimos_pedidos: ");
    std::string geradoEm = FormatDateTime(SystemNow());
    // Position 10 is the character right after a ten-character date such as YYYY-MM-DD. Putting a
    // T there gives the ISO 8601 form of date and time. The length check keeps a shorter text from
    // being written past its end.
    if (geradoEm.size() > 10) geradoEm[10] = 'T';
    return TCommandBase::Ok(
        "Dashboard comercial carregado",
        {{"gerado_em", geradoEm},
         {"periodo", {{"inicio", FormatarIso(per.Per.DataIni)}, {"fim", FormatarIso(per.Per.DataFim)}}},
         {"kpis", std::move(kpis)},
         {"funil", std::move(funil)},
         {"alertas", std::move(alertas)},
         {"tendencias", std::move(tendencias)},
         {"ultimos_pedidos", std::move(ultimos)}}
    );
}

// Its name begins with "comercial", unlike the other entries of kRelatorios. Body builds the whole
// answer, so no statement, keys or message are declared.
constexpr TDashboardReport kPainel{
    .Name = "comercial.dashboard",
    .Prefix = "Erro ao carregar dashboard: ",
    .Audit = true,
    .Body = &Painel,
};

// ---- Reports still to come: each answers its fixed text.

constexpr TDashboardReport Pendente(std::string_view name, std::string_view message) {
    // With neither a statement nor a body, the declaration holds only a name and its message. To
    // turn one into a real report, replace the call with a full declaration; its entry in
    // kRelatorios can stay as it is.
    return {.Name = name, .Prefix = "", .Message = message};
}
constexpr TDashboardReport kVendasRegiao = Pendente("dashboard.vendas_regiao", "Vendas por região - Implementar");
constexpr TDashboardReport kDevolucoes = Pendente("dashboard.devolucoes", "Devoluções - Implementar");
constexpr TDashboardReport kComissoes = Pendente("dashboard.comissoes", "Comissões - Implementar");
constexpr TDashboardReport kMargemLucro = Pendente("dashboard.margem_lucro", "Margem de lucro - Implementar");
constexpr TDashboardReport kPrevisaoVendas = Pendente("dashboard.previsao_vendas", "Previsão de vendas - Implementar");
constexpr TDashboardReport kComparativoPeriodos =
    Pendente("dashboard.comparativo_periodos", "Comparativo de períodos - Implementar");
constexpr TDashboardReport kFunilVendas = Pendente("dashboard.funil_vendas", "Funil de vendas - Implementar");
constexpr TDashboardReport kRetencaoClientes =
    Pendente("dashboard.retencao_clientes", "Retenção de clientes - Implementar");
constexpr TDashboardReport kLtv = Pendente("dashboard.ltv", "LTV - Implementar");
constexpr TDashboardReport kRfv = Pendente("dashboard.rfv", "RFV - Implementar");
constexpr TDashboardReport kCohortAnalysis = Pendente("dashboard.cohort_analysis", "Análise de Coorte - Implementar");

// The family's actions, checked in this order.
constexpr const TDashboardReport* kRelatorios[] = {
    &kVendasMensais,
    &kVendasProduto,
    &kMetasVendedores,
    &kTopClientes,
    &kKpis,
    &kStatus,
    &kVendasCanal,
    &kVendasHoraDia,
    &kPerformanceVendedores,
    &kEvolucaoMensal,
    &kVendasRegiao,
    &kVendasCategoria,
    &kVendasFormaPagamento,
    &kDevolucoes,
    &kComissoes,
    &kMargemLucro,
    &kMixProdutos,
    &kSazonalidade,
    &kPrevisaoVendas,
    &kComparativoPeriodos,
    &kFunilVendas,
    &kRetencaoClientes,
    &kLtv,
    &kRfv,
    &kCohortAnalysis,
    &kAbcClassification,
    &kProdutosRelacionados,
    &kPrevisaoEstoque,
    &kOrcamentos,
    &kPedidosAbertos,
    &kProdutosTop,
    &kAlertasLista,
    &kPainel,
};
}  // namespace

// One right covers every action: the parameters are ignored and requiredPermission only appears in
// the warning. Errors from the query are not caught here but reach CheckRequest, which refuses the
// request.
bool TCommandDashboardComercial::ValidatePermission(
    const ordered_json& /*params*/, std::string_view requiredPermission
) {
    const int user = CurrentUserID();
    bool ok = false;
    // Without a user in the session the query is skipped and the answer is no.
    if (user >= 1) {
        // An existing "DASHBOARD" row decides before the sales flag: if its consulta is false,
        // access is denied even when md_vendas is true, and only a null or a missing row falls
        // through to that flag. An inactive or unknown user matches no row, so the result is not a
        // true boolean and access is denied.
        const ordered_json v = ExecuteScalar(kSqlDireitoDashboard, {{"cod", user}, {"nomes", kNomesComDireito}});
        ok = v.is_boolean() && v.get<bool>();
    }
    if (!ok) Logger().Warningf("Permissão negada: {}", requiredPermission);
    return ok;
}

// Turns a position in kRelatorios into a member function of its own. All handlers thus have the
// same signature, and the declaration to run is fixed at compile time instead of being looked up
// by name.
template <size_t I>
TServerResponse TCommandDashboardComercial::Relatorio(const ordered_json& params) {
    return RunReport(*this, *kRelatorios[I], params);
}

// Returns the refusal to send, or nothing when the action may run. Execute must call it before
// dispatching, since the handlers here make no check of their own.
std::optional<TServerResponse> TCommandDashboardComercial::CheckRequest(
    std::string_view command, const ordered_json& params
) {
    // The checks come before any action and answer their own failures bare, for every action alike.
    try {
        // The level is tested once so that the banner is not formatted when debug lines are not
        // written.
        if (Logger().WouldLog(llDebug)) {
            Logger().Debug("============================================================");
            Logger().Debugf("DASHBOARD COMMAND: {}", command);
            Logger().Debug("============================================================");
        }
        LogQueryParams(params);
        // The right first: a user without it learns nothing of how the values sent are judged.
        if (!ValidatePermission(params, fmt::format("dashboard.{}", command)))
            return Fail("Sem permissão para acessar este recurso", rsUnauthorized);
        // The dates are judged before the business rules, so a request that breaks both is
        // answered with the date message.
        if (!ValidateDateParams(params)) return Fail("Parâmetros de data inválidos");
        if (!ValidateBusinessRules(params, command)) return Fail("Parâmetros não atendem às regras de negócio");
    } catch (const std::exception& e) {
        // Any exception from the checks ends as a refusal, including a failed permission query, so
        // an error never lets the action run.
        Logger().Error("=== ERRO CRÍTICO EM DASHBOARD ===");
        Logger().Errorf("Comando: {}", command);
        Logger().Errorf("Erro: {}", e.what());
        LogError(command, e);
        return Fail(e.what());
    }
    // An empty result is the only way on to the action; each failure above has already returned.
    return std::nullopt;
}

// Checks the request, then looks up the action in a table generated from kRelatorios. Adding a
// report needs only its declaration and an entry in that list, as its row and handler follow from
// its position.
TServerResponse TCommandDashboardComercial::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandDashboardComercial;
    // The array is wrapped in a struct because a function cannot return a plain array, and the
    // lambda below has to return the whole table.
    struct TTabela {
        TAction<T> Acoes[std::size(kRelatorios)];
    };
    // One row per declaration: its prefix, error line and audit flag; its handler runs it through the engine.
    constexpr auto linhas = []<size_t... I>(std::index_sequence<I...>) {
        return TTabela{{TAction<T>{
            .Name = kRelatorios[I]->Name,
            .Handler = &T::Relatorio<I>,
            .ErrorPrefix = kRelatorios[I]->Prefix,
            .ErrorLine = kRelatorios[I]->ErrorLine,
            .Audit = kRelatorios[I]->Audit,
        }...}};
    };
    // Built by the compiler and kept for the life of the program, so requests share one table and
    // spend no time making it. The index sequence takes its length from kRelatorios, as does the
    // array.
    static constexpr TTabela kTabela = linhas(std::make_index_sequence<std::size(kRelatorios)>{});
    // A refusal is returned as it is, without passing through Dispatch, so it carries no report's
    // error prefix.
    if (std::optional<TServerResponse> recusa = CheckRequest(command, params)) return std::move(*recusa);
    return Dispatch(kTabela.Acoes, command, params, TUnknownAction{"Comando inválido em dashboard: "});
}
