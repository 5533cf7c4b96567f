#include "commands/sales/uCommandDashboardComercial.hpp"

#include <fmt/format.h>

#include <string>

#include "commands/sales/uDashboardFiltros.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Filter table binding of the reports that join the customer, employee or item table.
TFiltroSql Consulta(std::string_view base, unsigned tabelas = 0) {
    TFiltroSql q;
    q.Sql = base;
    q.Tabelas = tabelas;
    return q;
}

void AnoMes(TFiltroSql& q, const ordered_json& params, bool comMes = true) {
    if (const int ano = TCommandBase::ReadInt(params, "ano", 0); ano >= 1)
        q.And("EXTRACT(YEAR FROM v.dtalnc) = " + q.Bind(ano));
    if (!comMes) return;
    if (const int mes = TCommandBase::ReadInt(params, "mes", 0); mes >= 1)
        q.And("EXTRACT(MONTH FROM v.dtalnc) = " + q.Bind(mes));
}

void Limite(TFiltroSql& q, int limit) {
    if (limit >= 1) q.Sql += " LIMIT " + q.Bind(limit);
}

void Banner(std::string_view comando) {
    if (!Logger().WouldLog(llDebug)) return;
    Logger().Debug("╔══════════════════════════════════════════╗");
    Logger().Debugf("║       {} INICIADO            ║", ToUpperAscii(comando));
    Logger().Debug("╚══════════════════════════════════════════╝");
}

double Numero(const ordered_json& row, std::string_view key) {
    const auto it = row.find(key);
    return (it != row.end() && it->is_number()) ? it->get<double>() : 0;
}
int64_t Inteiro(const ordered_json& row, std::string_view key) {
    const auto it = row.find(key);
    return (it != row.end() && it->is_number()) ? it->get<int64_t>() : 0;
}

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
constexpr std::string_view kNomesComDireito = "{admin,administrador,suporte}";
}  // namespace

bool TCommandDashboardComercial::ValidatePermission(
    const ordered_json& /*params*/, std::string_view requiredPermission
) {
    const int user = CurrentUserID();
    bool ok = false;
    if (user >= 1) {
        const ordered_json v = ExecuteScalar(kSqlDireitoDashboard, {{"cod", user}, {"nomes", kNomesComDireito}});
        ok = v.is_boolean() && v.get<bool>();
    }
    if (!ok) Logger().Warningf("Permissão negada: {}", requiredPermission);
    return ok;
}

template <typename F>
TServerResponse TCommandDashboardComercial::Relatorio(const TRelatorio& r, const ordered_json& params, F&& corpo) {
    Banner(r.Comando);
    try {
        TServerResponse answer = corpo();
        if (r.Auditoria && answer.Status == rsSuccess) LogAudit(r.Comando, params);
        return answer;
    } catch (const std::exception& e) {
        Logger().Errorf("{}{}", r.LinhaErro, e.what());
        if (r.Auditoria) LogError(r.Comando, e);
        return Fail(fmt::format("{}{}", r.Prefixo, e.what()));
    }
}

ordered_json TCommandDashboardComercial::Consultar(const TFiltroSql& q, std::string_view rotulo) {
    Logger().Debugf("{}{}", rotulo, q.Sql);
    ordered_json rows = ExecuteQuery(std::string_view(q.Sql), q.Params);
    Logger().Debugf("Linhas retornadas: {}", rows.size());
    return rows;
}

// Bound also for 0: a session without a company must not read every company's sales.
void TCommandDashboardComercial::FiltroEmpresa(TFiltroSql& q) {
    const int codemp = CurrentCompanyID();
    if (codemp >= 1)
        Logger().Debugf("✓ Filtro empresa: {}", codemp);
    else
        Logger().Warning("✗ CurrentCompanyID = 0!");
    q.And("v.codemp = " + q.Bind(codemp));
}

TServerResponse TCommandDashboardComercial::ProcessVendasMensais(const ordered_json& params) {
    return Relatorio({"dashboard.vendas_mensais", "Erro ao carregar vendas mensais: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       CAST(EXTRACT(YEAR FROM v.dtalnc) AS INTEGER) AS ano,
       TO_CHAR(v.dtalnc, 'MM/YYYY') AS periodo,
       COUNT(DISTINCT v.cod) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params);
        q.Sql += " GROUP BY 1, 2, 3 ORDER BY ano, mes LIMIT 100";
        return Ok("Vendas mensais carregadas com sucesso", {{"dados", Consultar(q)}});
    });
}

namespace {
constexpr std::string_view kColunasProduto =
    R"sql(SELECT p.cod, p.nome AS produto, p.codbrras AS codigo_barras, p.ncm, p.cest,
       f.nome AS fabricante, u.nome AS unidade,
       c.codgrpprd AS cod_grupo, CONCAT(c.codgrpprd, ' - ', c.nome) AS grupo,
       c.codsubgrpprd AS cod_subgrupo, CONCAT(c.codgrpprd, '.', c.codsubgrpprd, ' - ', c.nome) AS subgrupo,
       c.cod AS cod_conta, c.nome AS conta,
       COUNT(DISTINCT i.codvnd) AS total_pedidos,)sql";
constexpr std::string_view kGrupoProduto =
    " GROUP BY p.cod, p.nome, p.codbrras, p.ncm, p.cest, f.nome, u.nome, c.codgrpprd, c.nome, c.codsubgrpprd, c.cod";
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessVendasProduto(const ordered_json& params) {
    return Relatorio(
        {"dashboard.vendas_produto", "Erro ao carregar vendas por produto: ", "ERRO em vendas_produto: ", true},
        params,
        [&] {
            ordered_json p = params;
            const int limit = ReadInt(p, "limit", 10);
            Logger().Debugf("Limit: {}", limit);
            TFiltroSql q = Consulta(
                std::string(kColunasProduto) + R"sql(
       COALESCE(SUM(i.qtde), 0) AS quantidade_total,
       COALESCE(SUM(i.vlrtot), 0) AS total_vendido,
       COALESCE(AVG(i.vlrunit), 0) AS preco_medio,
       COUNT(DISTINCT v.codcli) AS clientes_distintos,
       COUNT(DISTINCT v.codfun) AS vendedores_distintos
  FROM vendas.vnditns i
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN vendas.vnd v ON v.cod = i.codvnd
  LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 WHERE 1=1)sql",
                tfItens
            );
            ApplyCommonFilters(q, p, CurrentCompanyID(), Hoje());
            ApplyAdvancedFilters(q, p);
            ApplyDateFilters(q, p, "v.dtalnc");
            ApplyValueFilters(q, p, "i.vlrtot");
            AppendFilterInt(q, "c.codgrpprd", p, "codgrpprd");
            AppendFilterInt(q, "c.codsubgrpprd", p, "codsubgrpprd");
            AppendFilterInt(q, "c.cod", p, "codctaprd");
            AppendFilterILike(q, "p.nome", p, "produto_nome");
            AppendFilterILike(q, "p.descricao", p, "produto_descricao");
            q.Sql += kGrupoProduto;
            if (p.contains("quantidade_min")) q.Sql += " HAVING SUM(i.qtde) >= " + q.Bind(ReadInt(p, "quantidade_min"));
            q.Sql += " ORDER BY total_vendido DESC, p.cod";
            Limite(q, limit);
            ordered_json rows = Consultar(q);
            const size_t n = rows.size();
            return Ok("Vendas por produto carregadas", {{"produtos", std::move(rows)}, {"total_produtos", n}});
        }
    );
}

TServerResponse TCommandDashboardComercial::ProcessMetasVendedores(const ordered_json& params) {
    return Relatorio(
        {"dashboard.metas_vendedores", "Erro ao carregar metas de vendedores: ", "ERRO em metas_vendedores: ", true},
        params,
        [&] {
            ordered_json p = params;
            TFiltroSql q = Consulta(
                R"sql(SELECT f.nome AS vendedor, SUM(v.vlrtotliq) AS total
  FROM vendas.vnd v
  JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE 1=1)sql",
                tfFuncionarios
            );
            ApplyCommonFilters(q, p, CurrentCompanyID(), Hoje());
            ApplyDateFilters(q, p, "v.dtalnc");
            AppendFilterList(q, "v.codfun", p, "codfun_list");
            AppendFilterList(q, "v.stavnd", p, "stavnd_list");
            AppendFilterDateRange(q, "v.dtalnc", p, "dataini", "datafim");
            AppendFilterInt(q, "v.codfun", p, "codfun");
            AppendFilterStr(q, "v.stavnd", p, "stavnd");
            q.Sql += " GROUP BY f.nome ORDER BY total DESC NULLS LAST, f.nome";
            Limite(q, ReadInt(p, "limit", 0));
            return Ok("Metas de vendedores carregadas", {{"vendedores", Consultar(q)}});
        }
    );
}

TServerResponse TCommandDashboardComercial::ProcessTopClientes(const ordered_json& params) {
    return Relatorio(
        {"dashboard.top_clientes", "Erro ao carregar top clientes: ", "ERRO em top_clientes: ", true},
        params,
        [&] {
            ordered_json p = params;
            TFiltroSql q = Consulta(
                R"sql(SELECT c.nome AS cliente, SUM(v.vlrtotliq) AS total
  FROM vendas.vnd v
  JOIN geral.clientes c ON c.cod = v.codcli
 WHERE 1=1)sql",
                tfClientes
            );
            ApplyCommonFilters(q, p, CurrentCompanyID(), Hoje());
            ApplyDateFilters(q, p, "v.dtalnc");
            AppendFilterList(q, "v.codcli", p, "codcli_list");
            AppendFilterList(q, "v.stavnd", p, "stavnd_list");
            AppendFilterDateRange(q, "v.dtalnc", p, "dataini", "datafim");
            AppendFilterInt(q, "v.codcli", p, "codcli");
            AppendFilterStr(q, "v.stavnd", p, "stavnd");
            q.Sql += " GROUP BY c.nome ORDER BY total DESC NULLS LAST, c.nome";
            Limite(q, ReadInt(p, "limit", 5));
            return Ok("Top clientes carregados", {{"clientes", Consultar(q)}});
        }
    );
}

namespace {
constexpr TSql kSqlKpisAnterior{"dashboard.kpis.anterior", R"sql(
SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COUNT(v.cod) AS total_pedidos,
       CASE WHEN COUNT(v.cod) = 0 THEN 0 ELSE COALESCE(SUM(v.vlrtotliq), 0) / COUNT(v.cod) END AS ticket_medio
  FROM vendas.vnd v
 WHERE v.codemp = :codemp AND v.dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};

constexpr TSql kSqlKpisRecebimentos{"dashboard.kpis.recebimentos", R"sql(
SELECT COALESCE(SUM(vlr), 0)
  FROM financeiro.tb001
 WHERE tiplnc = 'C' AND status = 'F' AND idemp = :idemp AND dtabx BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessKPIs(const ordered_json& params) {
    return Relatorio({"dashboard.kpis", "Erro ao carregar KPIs: ", "ERRO em kpis: ", true}, params, [&] {
        ordered_json p = params;
        const TData hoje = Hoje();
        TFiltroSql q = Consulta(R"sql(SELECT COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COUNT(v.cod) AS total_pedidos,
       CASE WHEN COUNT(v.cod) = 0 THEN 0 ELSE COALESCE(SUM(v.vlrtotliq), 0) / COUNT(v.cod) END AS ticket_medio,
       COUNT(DISTINCT NULLIF(v.codcli, 0)) AS clientes_atendidos
  FROM vendas.vnd v
 WHERE 1=1)sql");
        if (CurrentCompanyID() >= 1) Logger().Debugf("✓ Filtro empresa: {}", CurrentCompanyID());
        ApplyCommonFilters(q, p, CurrentCompanyID(), hoje);
        ApplyDateFilters(q, p, "v.dtalnc");
        AppendFilterList(q, "v.stavnd", p, "stavnd_list");
        AppendFilterDateRange(q, "v.dtalnc", p, "dataini", "datafim");
        AppendFilterStr(q, "v.stavnd", p, "stavnd");
        if (const double v = ReadDecimal(p, "valor_minimo"); v > 0) q.And("v.vlrtotliq >= " + q.Bind(v));
        if (const double v = ReadDecimal(p, "valor_maximo"); v > 0) q.And("v.vlrtotliq <= " + q.Bind(v));
        const ordered_json rows = Consultar(q);
        Logger().Debugf("JSON resultado: {}", rows.dump());
        ordered_json kpis;
        if (!rows.empty()) {
            kpis = rows[0];
        } else {
            Logger().Warning("Nenhum registro retornado, usando valores zerados");
            kpis = {{"total_vendas", 0}, {"total_pedidos", 0}, {"ticket_medio", 0}, {"clientes_atendidos", 0}};
        }

        const TPeriodoComparativo per = ResolverPeriodoComparativo(p, hoje);
        const std::string d1 = FormatarIso(per.DataIni), d2 = FormatarIso(per.DataFim);
        const std::string a1 = FormatarIso(per.DataIniAnt), a2 = FormatarIso(per.DataFimAnt);
        const ordered_json ant = QueryOne(
                                     kSqlKpisAnterior, {{"codemp", CurrentCompanyID()}, {"d1", a1}, {"d2", a2}}
        ).value_or(ordered_json::object());
        const double vendas = Numero(kpis, "total_vendas"), ticket = Numero(kpis, "ticket_medio");
        const int64_t pedidos = Inteiro(kpis, "total_pedidos");
        const double vendasAnt = Numero(ant, "total_vendas"), ticketAnt = Numero(ant, "ticket_medio");
        const int64_t pedidosAnt = Inteiro(ant, "total_pedidos");
        ordered_json comparativo = {
            {"periodo_atual_ini", d1},
            {"periodo_atual_fim", d2},
            {"periodo_anterior_ini", a1},
            {"periodo_anterior_fim", a2},
            {"total_vendas_anterior", vendasAnt},
            {"total_pedidos_anterior", pedidosAnt},
            {"ticket_medio_anterior", ticketAnt},
            {"delta_vendas_pct", DeltaPct(vendas, vendasAnt)},
            {"delta_pedidos_pct", DeltaPct(static_cast<double>(pedidos), static_cast<double>(pedidosAnt))},
            {"delta_ticket_pct", DeltaPct(ticket, ticketAnt)},
        };
        try {
            const ordered_json r =
                ExecuteScalar(kSqlKpisRecebimentos, {{"idemp", CurrentCompanyID()}, {"d1", d1}, {"d2", d2}});
            kpis["recebimentos"] = r.is_number() ? r.get<double>() : 0.0;
        } catch (const std::exception& e) {
            Logger().Warningf("dashboard.kpis | falha ao calcular recebimentos: {}", e.what());
        }
        return Ok("KPIs carregados", {{"kpis", std::move(kpis)}, {"comparativo", std::move(comparativo)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessStatus(const ordered_json& params) {
    return Relatorio({"dashboard.status", "Erro ao carregar status: ", "ERRO em status: ", true}, params, [&] {
        ordered_json p = params;
        TFiltroSql q = Consulta(R"sql(SELECT v.stavnd, COUNT(*) AS qtd, COALESCE(SUM(v.vlrtotliq), 0) AS total
  FROM vendas.vnd v
 WHERE 1=1)sql");
        if (CurrentCompanyID() >= 1) Logger().Debugf("✓ Filtro empresa: {}", CurrentCompanyID());
        ApplyCommonFilters(q, p, CurrentCompanyID(), Hoje());
        ApplyDateFilters(q, p, "v.dtalnc");
        AppendFilterList(q, "v.codfun", p, "codfun_list");
        AppendFilterList(q, "v.codcli", p, "codcli_list");
        AppendFilterDateRange(q, "v.dtalnc", p, "dataini", "datafim");
        AppendFilterInt(q, "v.codfun", p, "codfun");
        AppendFilterInt(q, "v.codcli", p, "codcli");
        q.Sql += " GROUP BY v.stavnd ORDER BY v.stavnd";
        return Ok("Status carregados", {{"status", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessVendasCanal(const ordered_json& params) {
    return Relatorio({"dashboard.vendas_canal", "Erro: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT CASE v.idtipvnd WHEN 1 THEN 'Venda' WHEN 2 THEN 'Orçamento'
                         WHEN 3 THEN 'Devolução' ELSE 'Outros' END AS canal,
       COUNT(*) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total
  FROM vendas.vnd v
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params);
        q.Sql += " GROUP BY v.idtipvnd ORDER BY total DESC";
        return Ok("Vendas por canal carregadas", {{"canais", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessVendasHoraDia(const ordered_json& params) {
    return Relatorio({"dashboard.vendas_hora_dia", "Erro: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT CAST(EXTRACT(HOUR FROM v.hrslnc) AS INTEGER) AS hora,
       COUNT(*) AS quantidade,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params);
        q.Sql += " GROUP BY 1 ORDER BY hora";
        return Ok("Vendas por hora do dia carregadas", {{"horas", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessPerformanceVendedores(const ordered_json& params) {
    return Relatorio({"dashboard.performance_vendedores", "Erro: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT f.nome AS vendedor,
       COUNT(v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio,
       MIN(v.dtalnc) AS primeira_venda,
       MAX(v.dtalnc) AS ultima_venda
  FROM vendas.vnd v
  JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params, false);
        q.Sql += " GROUP BY f.nome, f.cod ORDER BY valor_total DESC, f.cod";
        return Ok("Performance de vendedores carregada", {{"vendedores", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessEvolucaoMensal(const ordered_json& params) {
    return Relatorio({"dashboard.evolucao_mensal", "Erro: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT CAST(EXTRACT(YEAR FROM v.dtalnc) AS INTEGER) AS ano,
       CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       TO_CHAR(v.dtalnc, 'YYYY-MM') AS periodo,
       COUNT(v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params, false);
        q.Sql += " GROUP BY 1, 2, 3 ORDER BY ano, mes";
        return Ok("Evolução mensal carregada", {{"evolucao", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessVendasRegiao(const ordered_json&) {
    return Ok("Vendas por região - Implementar");
}

namespace {
struct TNivelCategoria {
    std::string_view Nome, Codigo, Categoria, Grupo;
};
constexpr TNivelCategoria kNiveis[] = {
    {"grupo", "c.codgrpprd", "CONCAT(c.codgrpprd, ' - ', c.nome)", "c.codgrpprd, c.nome"},
    {"subgrupo",
     "c.codsubgrpprd",
     "CONCAT(c.codgrpprd, '.', c.codsubgrpprd, ' - ', c.nome)",
     "c.codgrpprd, c.codsubgrpprd, c.nome"},
    {"conta",
     "c.cod",
     "CONCAT(c.codgrpprd, '.', c.codsubgrpprd, '.', c.cod, ' - ', c.nome)",
     "c.codgrpprd, c.codsubgrpprd, c.cod, c.nome"},
};
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessVendasCategoria(const ordered_json& params) {
    return Relatorio({"dashboard.vendas_categoria", "Erro ao carregar vendas por categoria: ", "ERRO: "}, params, [&] {
        const std::string nivel = ToLowerAscii(ReadText(params, "nivel", "subgrupo"));
        const TNivelCategoria* n = &kNiveis[2];  // any other level: the account
        for (const TNivelCategoria& k : kNiveis)
            if (k.Nome == nivel) n = &k;
        TFiltroSql q = Consulta(fmt::format(
            R"sql(SELECT {} AS codigo, {} AS categoria, c.nome,
       COUNT(DISTINCT v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio,
       COUNT(DISTINCT v.codcli) AS clientes_distintos
  FROM vendas.vnd v
  JOIN vendas.vnditns i ON i.codvnd = v.cod
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 WHERE 1=1)sql",
            n->Codigo,
            n->Categoria
        ));
        FiltroEmpresa(q);
        AnoMes(q, params);
        AppendFilterInt(q, "c.codgrpprd", params, "codgrpprd");
        AppendFilterInt(q, "c.codsubgrpprd", params, "codsubgrpprd");
        AppendFilterInt(q, "c.cod", params, "codctaprd");
        q.Sql += fmt::format(" GROUP BY {} ORDER BY total_vendas DESC, codigo", n->Grupo);
        Limite(q, ReadInt(params, "limit", 0));
        return Ok("Vendas por categoria carregadas com sucesso", {{"categorias", Consultar(q)}, {"nivel", nivel}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessVendasFormaPagamento(const ordered_json& params) {
    return Relatorio(
        {"dashboard.vendas_forma_pagamento", "Erro ao carregar vendas por forma de pagamento: ", "ERRO: "},
        params,
        [&] {
            TFiltroSql q = Consulta(R"sql(SELECT COALESCE(fp.nome, 'NÃO INFORMADO') AS forma_pagamento,
       fp.abv AS sigla,
       COUNT(DISTINCT v.cod) AS quantidade_pedidos,
       COUNT(*) AS quantidade_parcelas,
       COALESCE(SUM(v.vlrtotliq), 0) AS total,
       COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio
  FROM vendas.vnd v
  LEFT JOIN financeiro.tb003 fp ON fp.id = v.idfrmpgto
 WHERE 1=1)sql");
            FiltroEmpresa(q);
            AnoMes(q, params);
            q.Sql += " GROUP BY fp.nome, fp.abv, fp.id ORDER BY total DESC, fp.id";
            return Ok("Vendas por forma de pagamento carregadas", {{"formas_pagamento", Consultar(q)}});
        }
    );
}

TServerResponse TCommandDashboardComercial::ProcessDevolucoes(const ordered_json&) {
    return Ok("Devoluções - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessComissoes(const ordered_json&) {
    return Ok("Comissões - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessMargemLucro(const ordered_json&) {
    return Ok("Margem de lucro - Implementar");
}

TServerResponse TCommandDashboardComercial::ProcessMixProdutos(const ordered_json& params) {
    return Relatorio({"dashboard.mix_produtos", "Erro ao carregar mix de produtos: ", "ERRO: "}, params, [&] {
        // The conditions go into both parts; their parameters are bound once and shared.
        TFiltroSql cond;
        FiltroEmpresa(cond);
        AnoMes(cond, params);
        TFiltroSql q;
        q.Params = cond.Params;
        q.Sql =
            R"sql(WITH total_geral AS (
  SELECT COALESCE(SUM(i.qtde), 0) AS total_quantidade, COALESCE(SUM(i.vlrtot), 0) AS total_valor
    FROM vendas.vnditns i
    JOIN vendas.vnd v ON v.cod = i.codvnd
   WHERE 1=1)sql" +
            cond.Sql +
            R"sql()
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
  JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 CROSS JOIN total_geral t
 WHERE 1=1)sql" +
            cond.Sql +
            " GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod, c.nomepdvfood ORDER BY valor_vendido DESC, c.cod";
        return Ok("Mix de produtos carregado com sucesso", {{"mix", Consultar(q)}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessSazonalidade(const ordered_json& params) {
    return Relatorio({"dashboard.sazonalidade", "Erro ao carregar sazonalidade: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(SELECT CAST(EXTRACT(MONTH FROM v.dtalnc) AS INTEGER) AS mes,
       c.codgrpprd AS cod_grupo, c.nome AS grupo, c.codsubgrpprd AS cod_subgrupo, c.nome AS subgrupo,
       COUNT(DISTINCT v.cod) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS total_vendas
  FROM vendas.vnd v
  JOIN vendas.vnditns i ON i.codvnd = v.cod
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params, false);
        q.Sql += " GROUP BY 1, c.codgrpprd, c.nome, c.codsubgrpprd ORDER BY mes, total_vendas DESC, cod_grupo";
        return Ok("Sazonalidade carregada", {{"sazonalidade", Consultar(q, "SQL SAZONALIDADE: ")}});
    });
}

TServerResponse TCommandDashboardComercial::ProcessPrevisaoVendas(const ordered_json&) {
    return Ok("Previsão de vendas - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessComparativoPeriodos(const ordered_json&) {
    return Ok("Comparativo de períodos - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessFunilVendas(const ordered_json&) {
    return Ok("Funil de vendas - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessRetencaoClientes(const ordered_json&) {
    return Ok("Retenção de clientes - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessLTV(const ordered_json&) {
    return Ok("LTV - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessRFV(const ordered_json&) {
    return Ok("RFV - Implementar");
}
TServerResponse TCommandDashboardComercial::ProcessCohortAnalysis(const ordered_json&) {
    return Ok("Análise de Coorte - Implementar");
}

TServerResponse TCommandDashboardComercial::ProcessABCClassification(const ordered_json& params) {
    return Relatorio({"dashboard.abc_classification", "Erro ao carregar classificação ABC: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta(R"sql(WITH contas AS (
  SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.cod AS cod_conta, c.nome AS conta,
         COALESCE(SUM(i.vlrtot), 0) AS valor_total
    FROM vendas.vnditns i
    JOIN vendas.vnd v ON v.cod = i.codvnd
    JOIN estoque.prdto p ON p.cod = i.codprod
    JOIN estoque.ctaprd c ON c.cod = p.codctaprd
   WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params);
        // The running sum takes in every row of equal value (the default window frame), so ties share it.
        q.Sql += R"sql(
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
        return Ok("Classificação ABC carregada com sucesso", {{"abc_classificacao", Consultar(q)}});
    });
}

namespace {
// Limited to the session's company: the sales of other companies are not this user's to count.
constexpr TSql kSqlProdutosRelacionados{"dashboard.produtos_relacionados", R"sql(
SELECT p.cod, p.nome AS produto, c.nome AS categoria,
       COUNT(DISTINCT i.codvnd) AS vezes_comprados_juntos,
       COALESCE(SUM(i.qtde), 0) AS quantidade_total,
       COALESCE(SUM(i.vlrtot), 0) AS valor_total
  FROM vendas.vnditns i
  JOIN vendas.vnd v ON v.cod = i.codvnd
  JOIN estoque.prdto p ON p.cod = i.codprod
  LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 WHERE v.codemp = :codemp
   AND i.codprod <> :prod
   AND i.codvnd IN (SELECT x.codvnd FROM vendas.vnditns x WHERE x.codprod = :prod)
 GROUP BY p.cod, p.nome, c.nome
 ORDER BY vezes_comprados_juntos DESC, p.cod
 LIMIT 10
)sql"};
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessProdutosRelacionados(const ordered_json& params) {
    return Relatorio(
        {"dashboard.produtos_relacionados", "Erro ao carregar produtos relacionados: ", "ERRO: "},
        params,
        [&] {
            const int prod = ReadInt(params, "codproduto", 0);
            if (prod == 0) return Fail("Parâmetro codproduto é obrigatório");
            Logger().Debugf("SQL PRODUTOS RELACIONADOS: {}", kSqlProdutosRelacionados.Text);
            ordered_json rows =
                ExecuteQuery(kSqlProdutosRelacionados, {{"codemp", CurrentCompanyID()}, {"prod", prod}});
            Logger().Debugf("Linhas retornadas: {}", rows.size());
            return Ok("Produtos relacionados carregados", {{"produtos_relacionados", std::move(rows)}});
        }
    );
}

namespace {
// Products of the company or shared ones: another company's accounts are not this company's stock.
constexpr TSql kSqlPrevisaoEstoque{"dashboard.previsao_estoque", R"sql(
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
)
SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.nome AS subgrupo, c.cod, c.nome AS conta,
       COALESCE(SUM(s.saldo), 0) AS estoque_atual,
       COALESCE(AVG(m.media), 0) AS media_vendas_3_meses,
       CASE WHEN COALESCE(AVG(m.media), 0) = 0 THEN 0 ELSE COALESCE(SUM(s.saldo), 0) / AVG(m.media) * 30 END
         AS dias_estoque
  FROM estoque.prdto p
  JOIN estoque.ctaprd c ON c.cod = p.codctaprd
  LEFT JOIN saldo s ON s.codprdto = p.cod
  LEFT JOIN media_movel m ON m.codctaprd = c.cod
 WHERE p.staprod IS TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
 GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod
 ORDER BY dias_estoque ASC, c.cod
)sql"};
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessPrevisaoEstoque(const ordered_json& params) {
    return Relatorio({"dashboard.previsao_estoque", "Erro ao carregar previsão de estoque: ", "ERRO: "}, params, [&] {
        Logger().Debugf("SQL PREVISAO ESTOQUE: {}", kSqlPrevisaoEstoque.Text);
        ordered_json rows = ExecuteQuery(kSqlPrevisaoEstoque, {{"codemp", CurrentCompanyID()}});
        Logger().Debugf("Linhas retornadas: {}", rows.size());
        return Ok("Previsão de estoque carregada", {{"previsao_estoque", std::move(rows)}});
    });
}

namespace {
constexpr std::string_view kListaVendas = R"sql( AS {},
       TO_CHAR(v.dtalnc, 'DD/MM/YYYY') AS data,
       c.nome AS cliente,
       f.nome AS vendedor,
       v.vlrtotliq AS valor,
       COUNT(i.codprod) AS itens,
       CURRENT_DATE - v.dtalnc AS dias_aberto
  FROM vendas.vnd v
  JOIN geral.clientes c ON c.cod = v.codcli
  LEFT JOIN geral.funcnr f ON f.codemp = v.codemp AND f.cod = v.codfun
  LEFT JOIN vendas.vnditns i ON i.codvnd = v.cod
 WHERE v.stavnd = '{}')sql";
constexpr std::string_view kGrupoLista = " GROUP BY v.cod, v.dtalnc, c.nome, f.nome, v.vlrtotliq";
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessOrcamentos(const ordered_json& params) {
    return Relatorio({"dashboard.orcamentos", "Erro ao carregar orçamentos: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta("SELECT v.cod" + fmt::format(fmt::runtime(kListaVendas), "numero_orcamento", "O"));
        FiltroEmpresa(q);
        AnoMes(q, params);
        if (const int cli = ReadInt(params, "codcli"); cli >= 1) q.And("v.codcli = " + q.Bind(cli));
        if (const int fun = ReadInt(params, "codfun"); fun >= 1) q.And("v.codfun = " + q.Bind(fun));
        q.Sql += std::string(kGrupoLista) + " ORDER BY v.dtalnc DESC, v.cod DESC";
        Limite(q, ReadInt(params, "limit", 10));
        ordered_json lista = Consultar(q, "SQL ORCAMENTOS: ");

        TFiltroSql t = Consulta(R"sql(SELECT COUNT(*) AS total_orcamentos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio,
       COALESCE(MIN(v.vlrtotliq), 0) AS valor_minimo,
       COALESCE(MAX(v.vlrtotliq), 0) AS valor_maximo
  FROM vendas.vnd v
 WHERE v.stavnd = 'O')sql");
        FiltroEmpresa(t);
        AnoMes(t, params);
        ordered_json totais = Consultar(t, "SQL TOTAIS: ");
        const size_t n = lista.size();
        return Ok(
            "Orçamentos carregados com sucesso",
            {{"totais", totais.empty() ? ordered_json::object() : std::move(totais[0])},
             {"orcamentos", std::move(lista)},
             {"total_registros", n}}
        );
    });
}

TServerResponse TCommandDashboardComercial::ProcessPedidosAbertos(const ordered_json& params) {
    return Relatorio({"dashboard.pedidos_abertos", "Erro ao carregar pedidos em aberto: ", "ERRO: "}, params, [&] {
        TFiltroSql q = Consulta("SELECT v.cod" + fmt::format(fmt::runtime(kListaVendas), "numero_pedido", "A"));
        FiltroEmpresa(q);
        AnoMes(q, params);
        if (const int d = ReadInt(params, "dias_abertos_min"); d >= 1) q.And("CURRENT_DATE - v.dtalnc >= " + q.Bind(d));
        q.Sql += std::string(kGrupoLista) + " ORDER BY dias_aberto DESC, v.dtalnc, v.cod";
        Limite(q, ReadInt(params, "limit", 10));
        ordered_json lista = Consultar(q, "SQL PEDIDOS: ");

        TFiltroSql t = Consulta(R"sql(SELECT COUNT(*) AS total_pedidos,
       COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,
       COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio,
       MAX(CURRENT_DATE - v.dtalnc) AS max_dias_aberto
  FROM vendas.vnd v
 WHERE v.stavnd = 'A')sql");
        FiltroEmpresa(t);
        AnoMes(t, params, false);
        ordered_json totais = Consultar(t, "SQL TOTAIS: ");
        const size_t n = lista.size();
        return Ok(
            "Pedidos em aberto carregados com sucesso",
            {{"totais", totais.empty() ? ordered_json::object() : std::move(totais[0])},
             {"pedidos", std::move(lista)},
             {"total_registros", n}}
        );
    });
}

namespace {
constexpr std::pair<std::string_view, std::string_view> kOrdemProdutosTop[] = {
    {"quantidade", "quantidade_vendida"},
    {"valor", "valor_total"},
    {"clientes", "clientes_distintos"},
    {"pedidos", "total_pedidos"},
    {"margem", "margem_percentual"},
};
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessProdutosTop(const ordered_json& params) {
    return Relatorio({"dashboard.produtos_top", "Erro ao carregar top produtos: ", "ERRO: "}, params, [&] {
        const int limit = ReadInt(params, "limit", 10);
        const std::string ordenar = ToLowerAscii(ReadText(params, "ordenar_por", "quantidade"));
        std::string_view coluna = "quantidade_vendida";  // any other ordering: the quantity
        for (const auto& [nome, col] : kOrdemProdutosTop)
            if (nome == ordenar) coluna = col;
        TFiltroSql q = Consulta(std::string(kColunasProduto) + R"sql(
       COALESCE(SUM(i.qtde), 0) AS quantidade_vendida,
       COALESCE(SUM(i.vlrtot), 0) AS valor_total,
       COALESCE(AVG(i.vlrunit), 0) AS preco_medio,
       COALESCE(AVG(p.vlrcustounit), 0) AS custo_medio,
       COALESCE(SUM(i.vlrtot), 0) - COALESCE(SUM(i.qtde * COALESCE(p.vlrcustounit, 0)), 0) AS margem_bruta,
       CASE WHEN COALESCE(SUM(i.vlrtot), 0) > 0
            THEN (SUM(i.vlrtot) - COALESCE(SUM(i.qtde * COALESCE(p.vlrcustounit, 0)), 0)) / SUM(i.vlrtot) * 100
            ELSE 0 END AS margem_percentual,
       COUNT(DISTINCT v.codcli) AS clientes_distintos
  FROM vendas.vnditns i
  JOIN estoque.prdto p ON p.cod = i.codprod
  JOIN vendas.vnd v ON v.cod = i.codvnd
  LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant
  LEFT JOIN estoque.und u ON u.cod = p.codund
  JOIN estoque.ctaprd c ON c.cod = p.codctaprd
 WHERE 1=1)sql");
        FiltroEmpresa(q);
        AnoMes(q, params);
        if (const std::string d = ReadText(params, "dataini"); !d.empty()) q.And("v.dtalnc >= " + q.Bind(SafeDate(d)));
        if (const std::string d = ReadText(params, "datafim"); !d.empty()) q.And("v.dtalnc <= " + q.Bind(SafeDate(d)));
        AppendFilterInt(q, "p.codfbrcant", params, "codfbrcant");
        AppendFilterInt(q, "c.codgrpprd", params, "codgrpprd");
        AppendFilterInt(q, "c.codsubgrpprd", params, "codsubgrpprd");
        AppendFilterInt(q, "c.cod", params, "codctaprd");
        if (!ReadBool(params, "incluir_cancelados")) q.And("v.stavnd NOT IN ('C', 'L')");
        AppendFilterList(q, "v.stavnd", params, "stavnd_list");
        q.Sql += std::string(kGrupoProduto) + ", p.vlrcustounit ORDER BY " + std::string(coluna) + " DESC, p.cod";
        Limite(q, limit);
        ordered_json rows = Consultar(q);
        const size_t n = rows.size();
        return Ok(
            fmt::format("Top {} produtos carregados", limit), {{"produtos", std::move(rows)}, {"total_produtos", n}}
        );
    });
}

namespace {
ordered_json Alerta(
    std::string_view tipo, std::string_view severidade, std::string titulo, std::string_view destino, int64_t n
) {
    return {
        {"tipo", tipo},
        {"severidade", severidade},
        {"titulo", std::move(titulo)},
        {"quantidade", n},
        {"destino", destino}};
}

struct TRegraAlerta {
    std::string_view Tipo, Severidade, Titulo, Destino;
    TSql Sql;  // a count over :codemp
};

constexpr std::string_view kSqlNfeRejeitada = R"sql(
SELECT COUNT(*) FROM nfe.nfe
 WHERE idemp = :codemp AND situacao = 'Rejeitada' AND COALESCE(status, 'A') = 'A'
)sql";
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
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessAlertas(const ordered_json& params) {
    try {
        const TSqlParams emp = {{"codemp", CurrentCompanyID()}};
        ordered_json alertas = ordered_json::array();
        for (const TRegraAlerta& r : kAlertas) {
            const auto n = static_cast<int64_t>(GuardedScalar(r.Sql, emp, "dashboard.alertas | falha numa regra: "));
            if (n > 0)
                alertas.push_back(Alerta(r.Tipo, r.Severidade, fmt::format(fmt::runtime(r.Titulo), n), r.Destino, n));
        }
        const size_t total = alertas.size();
        LogAudit("dashboard.alertas", params);
        return Ok("Alertas carregados", {{"alertas", std::move(alertas)}, {"total", total}});
    } catch (const std::exception& e) {
        LogError("dashboard.alertas", e);
        return Fail(fmt::format("Erro ao carregar alertas: {}", e.what()));
    }
}

namespace {
constexpr TSql kSqlPainelReceita{"comercial.painel.receita", R"sql(
SELECT COALESCE(SUM(vlrtotliq), 0) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('C', 'L') AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
constexpr TSql kSqlPainelPedidos{"comercial.painel.pedidos", R"sql(
SELECT COUNT(*) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('C', 'L') AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
constexpr TSql kSqlPainelClientes{"comercial.painel.clientes", R"sql(
SELECT COUNT(DISTINCT codcli) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd NOT IN ('C', 'L') AND codcli <> 0
   AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
constexpr TSql kSqlPainelOrdens{"comercial.painel.ordens_servico", R"sql(
SELECT COUNT(*) FROM servico.os
 WHERE codemp = :codemp AND staos NOT IN ('C', 'L') AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
constexpr TSql kSqlPainelRecebimentos{"comercial.painel.recebimentos", R"sql(
SELECT COALESCE(SUM(vlr), 0) FROM financeiro.tb001
 WHERE idemp = :codemp AND tiplnc = 'C' AND status = 'F' AND dtabx BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
constexpr TSql kSqlPainelFunil{"comercial.painel.funil", R"sql(
SELECT COUNT(*) FROM vendas.vnd
 WHERE codemp = :codemp AND stavnd = ANY(CAST(:status AS text[]))
   AND dtalnc BETWEEN CAST(:d1 AS DATE) AND CAST(:d2 AS DATE)
)sql"};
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
}  // namespace

TServerResponse TCommandDashboardComercial::ProcessDashboardComercial(const ordered_json& params) {
    try {
        Logger().Debug("COMERCIAL.DASHBOARD iniciado");
        ordered_json p = params;
        const TData hoje = Hoje();
        ApplyDefaultDateFilter(p, hoje);
        const TPeriodoComparativo per = ResolverPeriodoComparativo(p, hoje);
        const int codemp = CurrentCompanyID();
        const TSqlParams atual = {
            {"codemp", codemp}, {"d1", FormatarIso(per.DataIni)}, {"d2", FormatarIso(per.DataFim)}};
        const TSqlParams anterior = {
            {"codemp", codemp}, {"d1", FormatarIso(per.DataIniAnt)}, {"d2", FormatarIso(per.DataFimAnt)}};
        const auto soma = [&](const TSql& sql, const TSqlParams& ps) {
            return GuardedScalar(sql, ps, "comercial.dashboard | soma: ");
        };
        const auto qtd = [&](const TSql& sql, const TSqlParams& ps) {
            return static_cast<int64_t>(GuardedScalar(sql, ps, "comercial.dashboard | qtd: "));
        };

        const double receita = soma(kSqlPainelReceita, atual);
        const int64_t pedidos = qtd(kSqlPainelPedidos, atual);
        const int64_t clientes = qtd(kSqlPainelClientes, atual);
        const double ticket = pedidos >= 1 ? receita / static_cast<double>(pedidos) : 0;
        const auto ordens =
            static_cast<int64_t>(GuardedScalar(kSqlPainelOrdens, atual, "comercial.dashboard | ordens_servico: "));
        const double recebimentos =
            GuardedScalar(kSqlPainelRecebimentos, atual, "comercial.dashboard | recebimentos: ");
        const double receitaAnt = soma(kSqlPainelReceita, anterior);
        const int64_t pedidosAnt = qtd(kSqlPainelPedidos, anterior);
        const double ticketAnt = pedidosAnt >= 1 ? receitaAnt / static_cast<double>(pedidosAnt) : 0;

        ordered_json kpis = {
            {"receita", receita},
            {"pedidos", pedidos},
            {"ordens_servico", ordens},
            {"clientes_atendidos", clientes},
            {"ticket_medio", ticket},
            {"recebimentos", recebimentos},
            {"comparativo",
             {{"periodo_anterior_ini", FormatarIso(per.DataIniAnt)},
              {"periodo_anterior_fim", FormatarIso(per.DataFimAnt)},
              {"receita_anterior", receitaAnt},
              {"pedidos_anterior", pedidosAnt},
              {"ticket_anterior", ticketAnt},
              {"delta_receita_pct", DeltaPct(receita, receitaAnt)},
              {"delta_pedidos_pct", DeltaPct(static_cast<double>(pedidos), static_cast<double>(pedidosAnt))},
              {"delta_ticket_pct", DeltaPct(ticket, ticketAnt)}}},
        };

        const auto porStatus = [&](std::string_view lista) {
            TSqlParams ps = atual;
            ps.push_back({"status", lista});
            return qtd(kSqlPainelFunil, ps);
        };
        const int64_t orcamentos = porStatus("{O}"), abertos = porStatus("{A}"), faturados = porStatus("{F}"),
                      cancelados = porStatus("{C,L}");
        const int64_t base1 = orcamentos + abertos + faturados + cancelados, base2 = abertos + faturados;
        ordered_json funil = {
            {"orcamentos", orcamentos},
            {"pedidos", abertos},
            {"faturados", faturados},
            {"cancelados", cancelados},
            {"conversao_orcamento_pedido_pct",
             base1 > 0 ? static_cast<double>(abertos + faturados) / static_cast<double>(base1) * 100 : 0.0},
            {"conversao_pedido_faturamento_pct",
             base2 > 0 ? static_cast<double>(faturados) / static_cast<double>(base2) * 100 : 0.0},
        };

        ordered_json alertas = ordered_json::array();
        const TSqlParams emp = {{"codemp", codemp}};
        for (const TRegraAlerta& r : kAlertasPainel)
            if (const int64_t n = qtd(r.Sql, emp); n > 0)
                alertas.push_back(Alerta(r.Tipo, r.Severidade, std::string(r.Titulo), r.Destino, n));

        ordered_json tendencias = ordered_json::array();
        try {
            tendencias = ExecuteQuery(kSqlPainelTendencias, emp);
        } catch (const std::exception& e) {
            Logger().Warningf("comercial.dashboard | tendencias: {}", e.what());
        }
        ordered_json ultimos = ordered_json::array();
        try {
            ultimos = ExecuteQuery(kSqlPainelUltimos, emp);
        } catch (const std::exception& e) {
            Logger().Warningf("comercial.dashboard | ultimos_pedidos: {}", e.what());
        }

        std::string geradoEm = FormatDateTime(SystemNow());
        if (geradoEm.size() > 10) geradoEm[10] = 'T';
        TServerResponse answer =
            Ok("Dashboard comercial carregado",
               {{"gerado_em", geradoEm},
                {"periodo", {{"inicio", FormatarIso(per.DataIni)}, {"fim", FormatarIso(per.DataFim)}}},
                {"kpis", std::move(kpis)},
                {"funil", std::move(funil)},
                {"alertas", std::move(alertas)},
                {"tendencias", std::move(tendencias)},
                {"ultimos_pedidos", std::move(ultimos)}});
        LogAudit("comercial.dashboard", params);
        return answer;
    } catch (const std::exception& e) {
        LogError("comercial.dashboard", e);
        return Fail(fmt::format("Erro ao carregar dashboard: {}", e.what()));
    }
}

TServerResponse TCommandDashboardComercial::Execute(std::string_view command, const ordered_json& params) {
    static constexpr TAction<TCommandDashboardComercial> kActions[] = {
        {"dashboard.vendas_mensais", &TCommandDashboardComercial::ProcessVendasMensais, "", ""},
        {"dashboard.vendas_produto", &TCommandDashboardComercial::ProcessVendasProduto, "", ""},
        {"dashboard.metas_vendedores", &TCommandDashboardComercial::ProcessMetasVendedores, "", ""},
        {"dashboard.top_clientes", &TCommandDashboardComercial::ProcessTopClientes, "", ""},
        {"dashboard.kpis", &TCommandDashboardComercial::ProcessKPIs, "", ""},
        {"dashboard.status", &TCommandDashboardComercial::ProcessStatus, "", ""},
        {"dashboard.vendas_canal", &TCommandDashboardComercial::ProcessVendasCanal, "", ""},
        {"dashboard.vendas_hora_dia", &TCommandDashboardComercial::ProcessVendasHoraDia, "", ""},
        {"dashboard.performance_vendedores", &TCommandDashboardComercial::ProcessPerformanceVendedores, "", ""},
        {"dashboard.evolucao_mensal", &TCommandDashboardComercial::ProcessEvolucaoMensal, "", ""},
        {"dashboard.vendas_regiao", &TCommandDashboardComercial::ProcessVendasRegiao, "", ""},
        {"dashboard.vendas_categoria", &TCommandDashboardComercial::ProcessVendasCategoria, "", ""},
        {"dashboard.vendas_forma_pagamento", &TCommandDashboardComercial::ProcessVendasFormaPagamento, "", ""},
        {"dashboard.devolucoes", &TCommandDashboardComercial::ProcessDevolucoes, "", ""},
        {"dashboard.comissoes", &TCommandDashboardComercial::ProcessComissoes, "", ""},
        {"dashboard.margem_lucro", &TCommandDashboardComercial::ProcessMargemLucro, "", ""},
        {"dashboard.mix_produtos", &TCommandDashboardComercial::ProcessMixProdutos, "", ""},
        {"dashboard.sazonalidade", &TCommandDashboardComercial::ProcessSazonalidade, "", ""},
        {"dashboard.previsao_vendas", &TCommandDashboardComercial::ProcessPrevisaoVendas, "", ""},
        {"dashboard.comparativo_periodos", &TCommandDashboardComercial::ProcessComparativoPeriodos, "", ""},
        {"dashboard.funil_vendas", &TCommandDashboardComercial::ProcessFunilVendas, "", ""},
        {"dashboard.retencao_clientes", &TCommandDashboardComercial::ProcessRetencaoClientes, "", ""},
        {"dashboard.ltv", &TCommandDashboardComercial::ProcessLTV, "", ""},
        {"dashboard.rfv", &TCommandDashboardComercial::ProcessRFV, "", ""},
        {"dashboard.cohort_analysis", &TCommandDashboardComercial::ProcessCohortAnalysis, "", ""},
        {"dashboard.abc_classification", &TCommandDashboardComercial::ProcessABCClassification, "", ""},
        {"dashboard.produtos_relacionados", &TCommandDashboardComercial::ProcessProdutosRelacionados, "", ""},
        {"dashboard.previsao_estoque", &TCommandDashboardComercial::ProcessPrevisaoEstoque, "", ""},
        {"dashboard.orcamentos", &TCommandDashboardComercial::ProcessOrcamentos, "", ""},
        {"dashboard.pedidos_abertos", &TCommandDashboardComercial::ProcessPedidosAbertos, "", ""},
        {"dashboard.produtos_top", &TCommandDashboardComercial::ProcessProdutosTop, "", ""},
        {"dashboard.alertas", &TCommandDashboardComercial::ProcessAlertas, "", ""},
        {"comercial.dashboard", &TCommandDashboardComercial::ProcessDashboardComercial, "", ""},
    };
    try {
        if (Logger().WouldLog(llDebug)) {
            Logger().Debug("============================================================");
            Logger().Debugf("DASHBOARD COMMAND: {}", command);
            Logger().Debug("============================================================");
        }
        LogQueryParams(params);
        if (!ValidateDateParams(params)) return Fail("Parâmetros de data inválidos");
        if (!ValidateBusinessRules(params, command)) return Fail("Parâmetros não atendem às regras de negócio");
        if (!ValidatePermission(params, fmt::format("dashboard.{}", command)))
            return Fail("Sem permissão para acessar este recurso", rsUnauthorized);
        return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em dashboard: "});
    } catch (const std::exception& e) {
        Logger().Error("=== ERRO CRÍTICO EM DASHBOARD ===");
        Logger().Errorf("Comando: {}", command);
        Logger().Errorf("Erro: {}", e.what());
        LogError(command, e);
        return Fail(e.what());
    }
}
