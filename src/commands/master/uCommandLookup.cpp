/*
 * Serves the search boxes of several entities through one interface: a command names an action,
 * the parameters name an entity, and the rows found come back as uniform cards with id, title,
 * subtitle, badge, status and extra. Execute strips the module prefix and dispatches to a Process
 * method, which asks GetProvider for the entity's provider. A provider owns its SQL and card
 * layout but not its database access: it runs statements through a callback that adds the
 * session's company lists. The statements must apply those lists themselves, because the callback
 * just supplies the values. Providers are created for one request and must not outlive the command
 * their callback points to.
 */
#include "commands/master/uCommandLookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uplatform.hpp"

namespace {
using B = TCommandBase;  // its readers serve rows as well as requests

// Gives b when a is empty, and so an empty text when both are.
std::string FirstNonEmpty(std::string a, std::string b) {
    return a.empty() ? b : a;
}

// qexact, qstart and qlike (empty text matches every row), page size and offset.
TSqlParams SearchParams(const std::string& texto, int pagina, int limite) {
    // Page 3 with 20 per page skips 40 rows. The offset is computed in 64 bits, since a page near
    // INT32_MAX times 50 does not fit an int. Empty text must leave qlike empty and not "%%",
    // because the statements test for '' to skip the filter, which also keeps rows whose searched
    // columns are null.
    return {
        {"qexact", texto},
        {"qstart", texto + "%"},
        {"qlike", texto.empty() ? std::string() : "%" + texto + "%"},
        {"lim", limite},
        {"off", static_cast<int64_t>(pagina - 1) * limite},
    };
}

// The technician and vehicle searches bind a single q.
TSqlParams SearchParamsQ(const std::string& texto, int pagina, int limite) {
    // As above, an empty q switches the text filter off instead of becoming a pattern.
    return {
        {"q", texto.empty() ? std::string() : "%" + texto + "%"},
        {"lim", limite},
        {"off", static_cast<int64_t>(pagina - 1) * limite},
    };
}

// Takes a plain function pointer, so a lambda passed as card must capture nothing. The order of
// the rows is kept, and no rows give an empty array, not null.
ordered_json Cards(const ordered_json& rows, ordered_json (*card)(const ordered_json&)) {
    ordered_json out = ordered_json::array();
    for (const ordered_json& row : rows) out.push_back(card(row));
    return out;
}

// No row gives an empty object, so a caller can't tell an unknown id from one outside the
// session's reach.
ordered_json FirstCard(const ordered_json& rows, ordered_json (*card)(const ordered_json&)) {
    return rows.empty() ? ordered_json::object() : card(rows[0]);
}

// ---- customers
// A customer another group shares names its group only when that group is of the session's group.
constexpr TSql kSqlClienteBuscar{"lookup.cliente.buscar", R"sql(
SELECT c.cod, COALESCE(c.nome, '') AS nome, COALESCE(c.nomefnt, '') AS nomefnt, COALESCE(c.cpf, '') AS cpf,
       COALESCE(c.cgc, '') AS cgc, COALESCE(c.fone, '') AS fone, COALESCE(c.fone2, '') AS fone2,
       COALESCE(c.email, '') AS email, COALESCE(c.nomemun, '') AS cidade, COALESCE(c.uf, '') AS uf,
       COALESCE(g.nome, '') AS grupo, count(o.cod) AS total_os,
       COALESCE(to_char(max(o.dtalnc), 'YYYY-MM-DD HH24:MI:SS'), '') AS ultima_os,
       CASE WHEN CAST(c.cod AS text) = :qexact THEN 1000
            WHEN c.cgc = :qexact OR c.cpf = :qexact THEN 900
            WHEN c.fone = :qexact OR c.fone2 = :qexact THEN 800
            WHEN c.nome ILIKE :qexact OR c.nomefnt ILIKE :qexact THEN 700
            WHEN c.nome ILIKE :qstart OR c.nomefnt ILIKE :qstart THEN 600
            ELSE 100 END AS score
  FROM geral.clientes c
  LEFT JOIN geral.clientesgrupo g ON g.id = c.idgrp AND g.idemp = ANY(CAST(:referencia AS int[]))
  LEFT JOIN servico.os o ON o.codcli = c.cod AND o.codemp = ANY(CAST(:empresas AS int[]))
 WHERE (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
   AND (:qlike = '' OR CAST(c.cod AS text) ILIKE :qlike OR c.nome ILIKE :qlike OR c.nomefnt ILIKE :qlike
        OR c.cpf ILIKE :qlike OR c.cgc ILIKE :qlike OR c.fone ILIKE :qlike OR c.fone2 ILIKE :qlike
        OR c.email ILIKE :qlike)
 GROUP BY c.cod, g.nome
 ORDER BY score DESC, c.nome, c.cod
 LIMIT :lim OFFSET :off
)sql"};
// Names the columns razao and cnpj where the search uses nome and cgc; ClienteCard copes with the
// second difference, the caller with the first. The title falls back to nomefnt when nome is null
// or empty.
constexpr TSql kSqlClientePorId{"lookup.cliente.porid", R"sql(
SELECT c.cod, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS razao, COALESCE(c.cpf, '') AS cpf,
       COALESCE(c.cgc, '') AS cnpj, COALESCE(c.fone, '') AS fone, COALESCE(c.fone2, '') AS fone2,
       COALESCE(c.email, '') AS email, COALESCE(c.nomemun, '') AS cidade, COALESCE(c.uf, '') AS uf,
       COALESCE(g.nome, '') AS grupo
  FROM geral.clientes c
  LEFT JOIN geral.clientesgrupo g ON g.id = c.idgrp AND g.idemp = ANY(CAST(:referencia AS int[]))
 WHERE c.cod = :id AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
)sql"};
// An aggregate without GROUP BY yields one row even for a customer without orders, and COALESCE
// turns its null sums into 0 and its dates into ''. An order with a null staos counts as open,
// since it is read as '' and so is neither 'E' nor 'C'. The em_garantia count takes orders with
// staos 'E' whose dtabx is at most 90 days back.
constexpr TSql kSqlClienteDashboard{"lookup.cliente.dashboard", R"sql(
SELECT count(*) AS total_os, CAST(COALESCE(sum(vlrtot), 0) AS float8) AS valor_total,
       CAST(COALESCE(avg(vlrtot), 0) AS float8) AS ticket_medio,
       COALESCE(to_char(max(dtalnc), 'YYYY-MM-DD HH24:MI:SS'), '') AS ultima_os,
       COALESCE(to_char(min(dtalnc), 'YYYY-MM-DD HH24:MI:SS'), '') AS primeira_os,
       count(*) FILTER (WHERE COALESCE(staos, '') NOT IN ('E', 'C')) AS os_abertas,
       count(*) FILTER (WHERE staos = 'E' AND dtabx >= CURRENT_DATE - 90) AS em_garantia
  FROM servico.os
 WHERE codcli = :id AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
// Three orders with plates X, X and null count as one: repeats collapse and nulls are not counted.
constexpr TSql kSqlClienteVeiculos{"lookup.cliente.veiculos", R"sql(
SELECT count(DISTINCT eqp_serieplc) AS veiculos FROM servico.os WHERE codcli = :id AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
constexpr TSql kSqlClienteRecentes{"lookup.cliente.recentes", R"sql(
SELECT DISTINCT ON (c.cod) c.cod, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS nome, COALESCE(c.fone, '') AS fone
  FROM servico.os o
  JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.codemp = ANY(CAST(:empresas AS int[])) AND (c.codemp = ANY(CAST(:empresas AS int[])) OR c.cmpemp = TRUE)
 ORDER BY c.cod, o.dtalnc DESC, o.cod DESC
 LIMIT :lim
)sql"};

// Shared by search and lookup by id, whose rows differ; the caller supplies the title and the
// extra fields because those are where they differ most.
ordered_json ClienteCard(const ordered_json& r, std::string titulo, ordered_json extra) {
    // The row itself tells which statement it came from: cnpj if that column exists, otherwise
    // cgc. A row with both documents shows the CNPJ, and one with neither gets an empty subtitle.
    const std::string cgc = B::ReadText(r, r.contains("cnpj") ? "cnpj" : "cgc");
    const std::string cpf = B::ReadText(r, "cpf");
    return {
        {"id", B::ReadInt64(r, "cod")},
        {"titulo", std::move(titulo)},
        {"subtitulo",
         !cgc.empty()   ? "CNPJ " + cgc
         : !cpf.empty() ? "CPF " + cpf
                        : std::string()},
        {"cidade", B::ReadText(r, "cidade")},
        {"uf", B::ReadText(r, "uf")},
        {"telefone", FirstNonEmpty(B::ReadText(r, "fone"), B::ReadText(r, "fone2"))},
        {"badge", B::ReadText(r, "grupo")},
        {"status", "A"},
        {"extra", std::move(extra)},
    };
}

// Besides the search and the lookup by id, this is the one provider here with its own list of
// recent entries.
class TClienteLookupProvider : public TLookupProviderBase {
public:
    using TLookupProviderBase::TLookupProviderBase;

    // The best score comes first: 1000 for the exact code, 900 for a document, 800 for a phone,
    // 700 for the whole name, 600 for its beginning and 100 for a match elsewhere. Equal scores
    // sort by name and then code, which keeps pages stable. The filter argument is unused. A
    // customer without orders in reach shows total_os 0, because count(o.cod) skips the null of
    // the outer join.
    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json&) override {
        return Cards(FQuery(kSqlClienteBuscar, SearchParams(texto, pagina, limite)), [](const ordered_json& r) {
            return ClienteCard(
                r,
                FirstNonEmpty(B::ReadText(r, "nome"), B::ReadText(r, "nomefnt")),
                {{"total_os", B::ReadInt64(r, "total_os")},
                 {"ultima_os", B::ReadText(r, "ultima_os")},
                 {"email", B::ReadText(r, "email")}}
            );
        });
    }
    ordered_json GetById(int id) override {
        return FirstCard(FQuery(kSqlClientePorId, {{"id", id}}), [](const ordered_json& r) {
            return ClienteCard(r, B::ReadText(r, "razao"), ordered_json::object());
        });
    }
    // Two statements merged into one object: the totals row is copied so that the vehicle count
    // can be added to it.
    ordered_json GetDashboard(int id) override {
        const ordered_json rows = FQuery(kSqlClienteDashboard, {{"id", id}});
        ordered_json d = rows.empty() ? ordered_json::object() : rows[0];
        const ordered_json v = FQuery(kSqlClienteVeiculos, {{"id", id}});
        // The literal is typed int64_t so that both branches have the type ReadInt64 returns.
        d["veiculos"] = v.empty() ? int64_t{0} : B::ReadInt64(v[0], "veiculos");
        return d;
    }
    // These rows lack the document and city columns, so the card is built here with a smaller set
    // of keys instead of through ClienteCard.
    ordered_json GetRecent(int limite) override {
        return Cards(FQuery(kSqlClienteRecentes, {{"lim", limite}}), [](const ordered_json& r) -> ordered_json {
            return {
                {"id", B::ReadInt64(r, "cod")},
                {"titulo", B::ReadText(r, "nome")},
                {"subtitulo", ""},
                {"telefone", B::ReadText(r, "fone")},
                {"status", "A"},
                {"badge", ""},
                {"extra", ordered_json::object()},
            };
        });
    }
};

// ---- products
// A row another company shares shows the session company's stock; a row of a company in reach, its own.
constexpr TSql kSqlProdutoBuscar{"lookup.produto.buscar", R"sql(
SELECT p.codprd, COALESCE(p.descr, '') AS descr, COALESCE(p.codbarra, '') AS codbarra,
       COALESCE(p.codref, '') AS codref, COALESCE(f.nome, '') AS fabricante, COALESCE(g.nome, '') AS grupo,
       COALESCE(l.descricao, '') AS locestq, COALESCE(u.sigla, '') AS unidade,
       CAST(COALESCE(CASE WHEN p.codemp = :sessao OR r.multemp IS DISTINCT FROM 'T' THEN e.qtdatl
                          ELSE (SELECT sum(m.qtdent - m.qtdesda) FROM estoque.mvprd m
                                 WHERE m.codprd = p.codprd AND m.codemp = :sessao) END, 0) AS float8) AS estoque,
       CAST(COALESCE(e.estmin, 0) AS float8) AS estmin,
       CAST(COALESCE(p.vlrvnd, 0) AS float8) AS preco, CAST(COALESCE(p.vlrcst, 0) AS float8) AS custo,
       COALESCE(p.sitprd, 'A') AS sitprd,
       CASE WHEN CAST(p.codprd AS text) = :qexact THEN 1000
            WHEN p.codbarra = :qexact OR p.codref = :qexact THEN 900
            WHEN p.descr ILIKE :qexact THEN 700
            WHEN p.descr ILIKE :qstart THEN 600
            ELSE 100 END AS score
  FROM estoque.produtos p
  LEFT JOIN estoque.fbrcant f
         ON f.cod = p.codfab AND (p.codemp = :sessao OR f.codemp = ANY(CAST(:referencia AS int[])) OR f.codemp IS NULL)
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codgrp
        AND (p.codemp = :sessao OR g.codemp = ANY(CAST(:referencia AS int[])) OR g.codemp IS NULL)
  LEFT JOIN estoque.locestq l ON l.cod = p.codloc
  LEFT JOIN estoque.unidades u ON u.cod = p.codund
  LEFT JOIN estoque.estoque e ON e.codprd = p.codprd AND e.codemp = p.codemp
  JOIN estoque.prdto r ON r.cod = p.codprd AND r.codemp = p.codemp
 WHERE p.sitprd = 'A' AND (p.codemp = ANY(CAST(:empresas AS int[])) OR r.multemp = 'T')
   AND (:qlike = '' OR CAST(p.codprd AS text) ILIKE :qlike OR p.descr ILIKE :qlike OR p.codbarra ILIKE :qlike
        OR p.codref ILIKE :qlike OR f.nome ILIKE :qlike)
 ORDER BY score DESC, p.descr, p.codprd
 LIMIT :lim OFFSET :off
)sql"};
// Has the same columns as the search apart from score, because ProdutoCard reads both; change them
// together. It does not ask for sitprd = 'A', so an inactive product chosen earlier still resolves
// and shows its status. Stock follows the search's rule: a shared product of another company with
// 30 in and 12 out in the session's company shows 18. The inner join means a product without its
// prdto row is not found.
constexpr TSql kSqlProdutoPorId{"lookup.produto.porid", R"sql(
SELECT p.codprd, COALESCE(p.descr, '') AS descr, COALESCE(p.codbarra, '') AS codbarra,
       COALESCE(p.codref, '') AS codref, COALESCE(f.nome, '') AS fabricante, COALESCE(g.nome, '') AS grupo,
       COALESCE(l.descricao, '') AS locestq, COALESCE(u.sigla, '') AS unidade,
       CAST(COALESCE(CASE WHEN p.codemp = :sessao OR r.multemp IS DISTINCT FROM 'T' THEN e.qtdatl
                          ELSE (SELECT sum(m.qtdent - m.qtdesda) FROM estoque.mvprd m
                                 WHERE m.codprd = p.codprd AND m.codemp = :sessao) END, 0) AS float8) AS estoque,
       CAST(COALESCE(e.estmin, 0) AS float8) AS estmin,
       CAST(COALESCE(p.vlrvnd, 0) AS float8) AS preco, CAST(COALESCE(p.vlrcst, 0) AS float8) AS custo,
       COALESCE(p.sitprd, 'A') AS sitprd
  FROM estoque.produtos p
  LEFT JOIN estoque.fbrcant f
         ON f.cod = p.codfab AND (p.codemp = :sessao OR f.codemp = ANY(CAST(:referencia AS int[])) OR f.codemp IS NULL)
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codgrp
        AND (p.codemp = :sessao OR g.codemp = ANY(CAST(:referencia AS int[])) OR g.codemp IS NULL)
  LEFT JOIN estoque.locestq l ON l.cod = p.codloc
  LEFT JOIN estoque.unidades u ON u.cod = p.codund
  LEFT JOIN estoque.estoque e ON e.codprd = p.codprd AND e.codemp = p.codemp
  JOIN estoque.prdto r ON r.cod = p.codprd AND r.codemp = p.codemp
 WHERE p.codprd = :id AND (p.codemp = ANY(CAST(:empresas AS int[])) OR r.multemp = 'T')
 LIMIT 1
)sql"};
// Type 1 movements are entries and type 2 exits. The 90-day limit is in WHERE and so covers the
// dates too: a product last sold 100 days ago gets an empty ultima_saida.
constexpr TSql kSqlProdutoDashboard{"lookup.produto.dashboard", R"sql(
SELECT CAST(COALESCE(sum(m.qtd) FILTER (WHERE m.tp = 1), 0) AS float8) AS entradas_90d,
       CAST(COALESCE(sum(m.qtd) FILTER (WHERE m.tp = 2), 0) AS float8) AS saidas_90d,
       COALESCE(to_char(max(m.dtamov) FILTER (WHERE m.tp = 2), 'YYYY-MM-DD HH24:MI:SS'), '') AS ultima_saida,
       COALESCE(to_char(max(m.dtamov) FILTER (WHERE m.tp = 1), 'YYYY-MM-DD HH24:MI:SS'), '') AS ultima_entrada
  FROM estoque.movimentos m
 WHERE m.codprd = :id AND m.codemp = ANY(CAST(:empresas AS int[])) AND m.dtamov >= CURRENT_DATE - 90
)sql"};

// The margin is relative to cost, not to price: price 15 and cost 10 give 50. A cost of zero or
// less gives 0 instead of a division by zero. An empty status is shown as active.
ordered_json ProdutoCard(const ordered_json& r) {
    const double preco = B::ReadDecimal(r, "preco");
    const double custo = B::ReadDecimal(r, "custo");
    const std::string status = B::ReadText(r, "sitprd");
    return {
        {"id", B::ReadInt64(r, "codprd")},
        {"titulo", B::ReadText(r, "descr")},
        {"subtitulo", B::ReadText(r, "fabricante")},
        {"codbarra", B::ReadText(r, "codbarra")},
        {"estoque", B::ReadDecimal(r, "estoque")},
        {"preco", preco},
        {"badge", ""},
        {"status", status.empty() ? "A" : status},
        {"extra",
         {{"grupo", B::ReadText(r, "grupo")},
          {"locestq", B::ReadText(r, "locestq")},
          {"unidade", B::ReadText(r, "unidade")},
          {"estmin", B::ReadDecimal(r, "estmin")},
          {"custo", custo},
          {"margem", custo > 0 ? (preco - custo) / custo * 100 : 0.0},
          {"codref", B::ReadText(r, "codref")}}},
    };
}

// Search and lookup by id pass the same card function, so a product looks alike in the list and
// once chosen.
class TProdutoLookupProvider : public TLookupProviderBase {
public:
    using TLookupProviderBase::TLookupProviderBase;

    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json&) override {
        return Cards(FQuery(kSqlProdutoBuscar, SearchParams(texto, pagina, limite)), &ProdutoCard);
    }
    // Not limited to active products, unlike Search.
    ordered_json GetById(int id) override { return FirstCard(FQuery(kSqlProdutoPorId, {{"id", id}}), &ProdutoCard); }
    // The aggregate gives one row even without movements; the empty object covers a result without
    // rows.
    ordered_json GetDashboard(int id) override {
        const ordered_json rows = FQuery(kSqlProdutoDashboard, {{"id", id}});
        return rows.empty() ? ordered_json::object() : rows[0];
    }
};

// ---- technicians
constexpr TSql kSqlTecnicoBuscar{"lookup.tecnico.buscar", R"sql(
SELECT f.cod AS idusuario, COALESCE(f.nome, '') AS nome, COALESCE(f.email, '') AS email,
       COALESCE(f.cargo, '') AS cargo,
       count(o.cod) FILTER (WHERE COALESCE(o.staos, '') NOT IN ('E', 'C')) AS os_abertas,
       count(o.cod) FILTER (WHERE CAST(o.dtalnc AS date) = CURRENT_DATE) AS os_hoje
  FROM geral.funcnr f
  LEFT JOIN servico.os o ON o.codemp = f.codemp AND o.codfun = f.cod
 WHERE f.codemp = :codemp AND f.codemp = ANY(CAST(:empresas AS int[])) AND (:q = '' OR f.nome ILIKE :q)
 GROUP BY f.codemp, f.cod, f.nome, f.email, f.cargo
 ORDER BY f.nome, f.cod
 LIMIT :lim OFFSET :off
)sql"};
// The same code may match in more than one reachable company; ordering by company and taking one
// row makes the choice repeatable. Shared technicians are found here, whereas the search stays
// within one company.
constexpr TSql kSqlTecnicoPorId{"lookup.tecnico.porid", R"sql(
SELECT f.cod, COALESCE(f.nome, '') AS nome, COALESCE(f.cargo, '') AS cargo
  FROM geral.funcnr f
 WHERE f.cod = :id AND (f.codemp = ANY(CAST(:empresas AS int[])) OR f.cmpemp = TRUE)
 ORDER BY f.codemp
 LIMIT 1
)sql"};
// Average hours from dtalnc to dtabx: seconds divided by 3600, so 90 minutes count as 1.5. Orders
// without dtabx give null, which avg leaves out, and with none closed the result is 0.
constexpr TSql kSqlTecnicoDashboard{"lookup.tecnico.dashboard", R"sql(
SELECT count(*) AS total_os, count(*) FILTER (WHERE COALESCE(staos, '') NOT IN ('E', 'C')) AS os_abertas,
       count(*) FILTER (WHERE CAST(dtalnc AS date) = CURRENT_DATE) AS os_hoje,
       CAST(COALESCE(avg(EXTRACT(EPOCH FROM (dtabx - CAST(dtalnc AS timestamp))) / 3600), 0) AS float8)
           AS tempo_medio_h
  FROM servico.os
 WHERE codfun = :id AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};

// The one provider here whose search reads the filter argument.
class TTecnicoLookupProvider : public TLookupProviderBase {
public:
    using TLookupProviderBase::TLookupProviderBase;

    // Technicians without orders stay listed with zeros: the outer join gives them one row of
    // nulls, and count(o.cod) skips it where count(*) would count 1.
    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json& filtro) override {
        TSqlParams params = SearchParamsQ(texto, pagina, limite);
        // ProcessBuscar has already checked this company and written it into the filter. The
        // statement tests it against the reachable companies as well, so the default 0 can't widen
        // the search.
        params.push_back({"codemp", B::ReadInt(filtro, "codemp", 0)});
        return Cards(FQuery(kSqlTecnicoBuscar, params), [](const ordered_json& r) -> ordered_json {
            return {
                {"id", B::ReadInt64(r, "idusuario")},
                {"titulo", B::ReadText(r, "nome")},
                {"subtitulo", B::ReadText(r, "cargo")},
                {"badge", fmt::format("{} OS abertas", B::ReadInt64(r, "os_abertas"))},
                {"status", "A"},
                {"extra", {{"os_abertas", B::ReadInt64(r, "os_abertas")}, {"os_hoje", B::ReadInt64(r, "os_hoje")}}},
            };
        });
    }
    // The return type of the lambda is spelled out because a braced list gives the compiler
    // nothing to deduce it from.
    ordered_json GetById(int id) override {
        return FirstCard(FQuery(kSqlTecnicoPorId, {{"id", id}}), [](const ordered_json& r) -> ordered_json {
            return {
                {"id", B::ReadInt64(r, "cod")},
                {"titulo", B::ReadText(r, "nome")},
                {"subtitulo", B::ReadText(r, "cargo")},
                {"badge", ""},
                {"status", "A"},
                {"extra", ordered_json::object()},
            };
        });
    }
    // Counts orders of all reachable companies for this code, not just those of the company used
    // in the search.
    ordered_json GetDashboard(int id) override {
        const ordered_json rows = FQuery(kSqlTecnicoDashboard, {{"id", id}});
        return rows.empty() ? ordered_json::object() : rows[0];
    }
};

// ---- vehicles (the equipment of the service orders, by plate)
constexpr TSql kSqlVeiculoBuscar{"lookup.veiculo.buscar", R"sql(
SELECT v.*
  FROM (SELECT DISTINCT ON (o.eqp_serieplc)
               COALESCE(o.idos, 0) AS id, COALESCE(o.eqp_dsc, '') AS veiculo, o.eqp_serieplc AS placa,
               COALESCE(o.eqp_marca, '') AS marca, COALESCE(o.eqp_modelo, '') AS modelo,
               COALESCE(to_char(o.dtalnc, 'YYYY-MM-DD HH24:MI:SS'), '') AS ultima_os
          FROM servico.os o
         WHERE o.eqp_serieplc IS NOT NULL AND o.codemp = ANY(CAST(:empresas AS int[])) AND (:cliente = 0 OR o.codcli = :cliente)
         ORDER BY o.eqp_serieplc, o.dtalnc DESC, o.cod DESC) v
 WHERE :q = '' OR v.placa ILIKE :q OR v.veiculo ILIKE :q OR v.marca ILIKE :q OR v.modelo ILIKE :q
 ORDER BY v.placa
 LIMIT :lim OFFSET :off
)sql"};
// The id is an order's idos, the same value the search returns as id. Should several reachable
// orders share that number, the lowest cod is taken.
constexpr TSql kSqlVeiculoPorId{"lookup.veiculo.porid", R"sql(
SELECT COALESCE(o.idos, 0) AS id, COALESCE(o.eqp_dsc, '') AS veiculo, COALESCE(o.eqp_serieplc, '') AS placa
  FROM servico.os o
 WHERE o.idos = :id AND o.codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY o.cod
 LIMIT 1
)sql"};

// The id belongs to the order the vehicle was read from, so it can differ between searches once
// the vehicle has a newer order; the plate is what identifies it.
ordered_json VeiculoCard(const ordered_json& r, ordered_json extra) {
    return {
        {"id", B::ReadInt64(r, "id")},
        {"titulo", TrimCopy(B::ReadText(r, "veiculo"))},
        {"subtitulo", "Série " + B::ReadText(r, "placa")},
        {"placa", B::ReadText(r, "placa")},
        {"badge", ""},
        {"status", "A"},
        {"extra", std::move(extra)},
    };
}

// There is no vehicle table behind this provider: vehicles are derived from service orders, one
// per distinct plate.
class TVeiculoLookupProvider : public TLookupProviderBase {
public:
    // A customer of 0 means no restriction, as the statement tests for that value.
    TVeiculoLookupProvider(TLookupQueryFunc queryFunc, int idCliente)
        : TLookupProviderBase(std::move(queryFunc)), FIdCliente(idCliente) {}

    // The inner query first keeps one order per plate, sorted by dtalnc descending, and the text
    // is matched afterwards. A description that appears just on an older order of that plate is
    // therefore not found. The customer restriction is applied inside, before that choice, so the
    // row comes from that customer's own orders.
    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json&) override {
        TSqlParams params = SearchParamsQ(texto, pagina, limite);
        params.push_back({"cliente", FIdCliente});
        return Cards(FQuery(kSqlVeiculoBuscar, params), [](const ordered_json& r) {
            return VeiculoCard(
                r,
                {{"marca", B::ReadText(r, "marca")},
                 {"modelo", B::ReadText(r, "modelo")},
                 {"ultima_os", B::ReadText(r, "ultima_os")}}
            );
        });
    }
    // The customer given to the constructor plays no part here; the reachable companies alone
    // limit the result.
    ordered_json GetById(int id) override {
        return FirstCard(FQuery(kSqlVeiculoPorId, {{"id", id}}), [](const ordered_json& r) {
            return VeiculoCard(r, ordered_json::object());
        });
    }

private:
    // Fixed for the life of the provider, which is one request.
    int FIdCliente;
};

// ---- suppliers
constexpr TSql kSqlFornecedorBuscar{"lookup.fornecedor.buscar", R"sql(
SELECT f.cod, COALESCE(f.nome, '') AS razao, COALESCE(NULLIF(f.nomefnt, ''), f.nome, '') AS fantasia,
       COALESCE(f.cgc, '') AS cnpj, COALESCE(f.fone, '') AS fone, COALESCE(f.nomemun, '') AS cidade,
       CASE WHEN CAST(f.cod AS text) = :qexact THEN 1000
            WHEN f.cgc = :qexact THEN 900
            WHEN f.nome ILIKE :qexact THEN 700
            WHEN f.nome ILIKE :qstart THEN 600
            ELSE 100 END AS score
  FROM geral.frndor f
 WHERE (f.codemp = ANY(CAST(:empresas AS int[])) OR f.cmpemp = TRUE)
   AND (:qlike = '' OR f.nome ILIKE :qlike OR f.nomefnt ILIKE :qlike OR f.cgc ILIKE :qlike OR f.fone ILIKE :qlike)
 ORDER BY score DESC, f.nome, f.cod
 LIMIT :lim OFFSET :off
)sql"};
// A supplier is visible when its company is reachable or it is marked as shared, the same rule the
// search uses.
constexpr TSql kSqlFornecedorPorId{"lookup.fornecedor.porid", R"sql(
SELECT f.cod, COALESCE(NULLIF(f.nome, ''), f.nomefnt, '') AS razao,
       COALESCE(NULLIF(f.nomefnt, ''), f.nome, '') AS fantasia, COALESCE(f.cgc, '') AS cnpj,
       COALESCE(f.fone, '') AS fone, COALESCE(f.nomemun, '') AS cidade
  FROM geral.frndor f
 WHERE f.cod = :id AND (f.codemp = ANY(CAST(:empresas AS int[])) OR f.cmpemp = TRUE)
 LIMIT 1
)sql"};

// The search fills razao from nome alone, so a supplier with just a trade name gets its title from
// fantasia.
ordered_json FornecedorCard(const ordered_json& r) {
    return {
        {"id", B::ReadInt64(r, "cod")},
        {"titulo", FirstNonEmpty(B::ReadText(r, "razao"), B::ReadText(r, "fantasia"))},
        {"subtitulo", "CNPJ " + B::ReadText(r, "cnpj")},
        {"cidade", B::ReadText(r, "cidade")},
        {"telefone", B::ReadText(r, "fone")},
        {"badge", ""},
        {"status", "A"},
        {"extra", ordered_json::object()},
    };
}

// Dashboard, recent and favourite entries are left to the base class, as they are for vehicles and
// service orders.
class TFornecedorLookupProvider : public TLookupProviderBase {
public:
    using TLookupProviderBase::TLookupProviderBase;

    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json&) override {
        return Cards(FQuery(kSqlFornecedorBuscar, SearchParams(texto, pagina, limite)), &FornecedorCard);
    }
    ordered_json GetById(int id) override {
        return FirstCard(FQuery(kSqlFornecedorPorId, {{"id", id}}), &FornecedorCard);
    }
};

// ---- service orders
constexpr TSql kSqlOSBuscar{"lookup.os.buscar", R"sql(
SELECT o.idos, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS cliente, COALESCE(o.eqp_dsc, '') AS equipamento,
       COALESCE(o.staos, '') AS staos, COALESCE(to_char(o.dtalnc, 'YYYY-MM-DD HH24:MI:SS'), '') AS dtalnc,
       CAST(COALESCE(o.vlrtot, 0) AS float8) AS vlrtot,
       CASE WHEN CAST(o.idos AS text) = :qexact THEN 1000
            WHEN c.nome ILIKE :qexact THEN 700
            WHEN c.nome ILIKE :qstart THEN 600
            ELSE 100 END AS score
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.codemp = ANY(CAST(:empresas AS int[]))
   AND (:qlike = '' OR CAST(o.idos AS text) ILIKE :qlike OR c.nome ILIKE :qlike OR c.nomefnt ILIKE :qlike
        OR o.eqp_dsc ILIKE :qlike OR o.eqp_serieplc ILIKE :qlike)
 ORDER BY score DESC, o.idos DESC, o.cod DESC
 LIMIT :lim OFFSET :off
)sql"};
// Reads fewer columns than the search; value and date are missing, which is why GetById passes an
// empty extra.
constexpr TSql kSqlOSPorId{"lookup.os.porid", R"sql(
SELECT o.idos, COALESCE(NULLIF(c.nome, ''), c.nomefnt, '') AS cliente, COALESCE(o.eqp_dsc, '') AS equipamento,
       COALESCE(o.staos, '') AS staos
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.idos = :id AND o.codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY o.cod
 LIMIT 1
)sql"};

// Unlike the other cards, which show 'A' or a product's own status, this one carries the order's
// staos, empty when the order has none. Order 12 of customer X is titled "OS #12 — X".
ordered_json OSCard(const ordered_json& r, ordered_json extra) {
    return {
        {"id", B::ReadInt64(r, "idos")},
        {"titulo", fmt::format("OS #{} — {}", B::ReadInt64(r, "idos"), B::ReadText(r, "cliente"))},
        {"subtitulo", B::ReadText(r, "equipamento")},
        {"badge", ""},
        {"status", B::ReadText(r, "staos")},
        {"extra", std::move(extra)},
    };
}

class TOSLookupProvider : public TLookupProviderBase {
public:
    using TLookupProviderBase::TLookupProviderBase;

    // The text is also compared with the equipment and its plate, but a hit there scores 100,
    // below an exact order number or the start of a customer's name. Within a score, higher order
    // numbers come first.
    ordered_json Search(const std::string& texto, int pagina, int limite, const ordered_json&) override {
        return Cards(FQuery(kSqlOSBuscar, SearchParams(texto, pagina, limite)), [](const ordered_json& r) {
            return OSCard(r, {{"vlrtot", B::ReadDecimal(r, "vlrtot")}, {"dtalnc", B::ReadText(r, "dtalnc")}});
        });
    }
    ordered_json GetById(int id) override {
        return FirstCard(FQuery(kSqlOSPorId, {{"id", id}}), [](const ordered_json& r) {
            return OSCard(r, ordered_json::object());
        });
    }
};

constexpr std::string_view kEntityObrigatoria = "\"entity\" obrigatório";
constexpr std::string_view kEntityIdObrigatorios = "\"entity\" e \"id\" obrigatórios";
constexpr std::string_view kEntidadeNaoSuportada = "Entidade não suportada: ";

// Lower case lets clients write "Cliente" or "cliente". Without a default a missing entity comes
// back empty, and the callers turn that into an error.
std::string ReadEntity(const ordered_json& params, std::string_view defaultValue = {}) {
    return ToLowerAscii(B::ReadText(params, "entity", defaultValue, true));
}
}  // namespace

// Returns null for an unknown entity, which each caller must test before use. The callback
// captures this command, so the provider has to be destroyed before it. A new entity needs a
// provider class and one more line in the chain below; idCliente matters to vehicles alone.
std::unique_ptr<ILookupProvider> TCommandLookup::GetProvider(std::string_view entity, int idCliente) {
    const std::string e = ToLowerAscii(entity);
    // Every provider statement limits rows to the companies the session may enter (or shared rows); what a row
    // another group shares names is shown as far as the session's company reaches (":sessao", ":referencia").
    TLookupQueryFunc query = [this](const TSql& sql, const TSqlParams& params) {
        // A copy, because the provider's list is const; the shared values are added behind its
        // own.
        TSqlParams scoped = params;
        scoped.push_back({"empresas", ReachableCompaniesParam()});
        // These two are computed and bound just for statements that name them. The test is a plain
        // text search, so a placeholder has to be spelled exactly like this to receive its value.
        if (sql.Text.find(":referencia") != std::string_view::npos)
            scoped.push_back({"referencia", ReferenceCompaniesParam()});
        if (sql.Text.find(":sessao") != std::string_view::npos) scoped.push_back({"sessao", CurrentCompanyID()});
        return ExecuteQuery(sql, scoped);
    };
    if (e == "cliente") return std::make_unique<TClienteLookupProvider>(std::move(query));
    if (e == "produto") return std::make_unique<TProdutoLookupProvider>(std::move(query));
    if (e == "tecnico") return std::make_unique<TTecnicoLookupProvider>(std::move(query));
    if (e == "veiculo") return std::make_unique<TVeiculoLookupProvider>(std::move(query), idCliente);
    if (e == "fornecedor") return std::make_unique<TFornecedorLookupProvider>(std::move(query));
    if (e == "os") return std::make_unique<TOSLookupProvider>(std::move(query));
    // No exception here: the Process methods turn null into a message that names the entity.
    return nullptr;
}

// Runs one page of a search. Entity and filter are validated before the provider queries anything,
// and the result tells the client whether to ask for another page.
TServerResponse TCommandLookup::ProcessBuscar(const ordered_json& params) {
    const std::string entity = ReadEntity(params);
    if (entity.empty()) return Fail(std::string(kEntityObrigatoria));
    const std::string texto = ReadText(params, "texto", kTextoBusca, "", true);
    // Page and limit are bounded so that the offset can't turn negative and one request can't
    // fetch more than 50 rows.
    const int pagina = static_cast<int>(ReadClamped(params, "pagina", 1, INT32_MAX, 1));
    const int limite = static_cast<int>(ReadClamped(params, "limite", 1, 50, 20));
    const std::unique_ptr<ILookupProvider> provider = GetProvider(entity, ReadInt(params, "id_cliente", 0));
    if (!provider) return Fail(fmt::format("{}{}", kEntidadeNaoSuportada, entity));
    ordered_json filtro = ordered_json::object();
    if (const auto it = params.find("filtro"); it != params.end()) {
        // A filter of the wrong type is an error and is not ignored, since ignoring it would
        // silently widen the search.
        if (!it->is_object()) throw std::runtime_error("\"filtro\" deve ser um objeto");
        // Copied so that the checked company can be written into it; params is const.
        filtro = *it;
    }
    // Another company named by the filter must be one the session may enter.
    const int codemp = ReadCompanyCode(filtro, "codemp", CurrentCompanyID());
    if (codemp != CurrentCompanyID()) CheckCompanyScope(codemp);
    // Written back even when the client named no company, so providers can rely on finding a
    // checked value.
    filtro["codemp"] = codemp;
    ordered_json items = provider->Search(texto, pagina, limite, filtro);
    // Taken before items is moved into the answer below. It counts the cards of this page, not all
    // matches. A full page is reported as having more: with a limit of 20, 20 cards set tem_mais
    // and 19 do not, so an exactly full last page is followed by an empty one.
    const auto total = static_cast<int64_t>(items.size());
    return Ok("", {{"items", std::move(items)}, {"total", total}, {"pagina", pagina}, {"tem_mais", total == limite}});
}

TServerResponse TCommandLookup::ProcessBuscarPorId(const ordered_json& params) {
    const std::string entity = ReadEntity(params);
    const int id = ReadInt(params, "id", 0);
    // A missing id is read as 0 and is refused here together with negative ones.
    if (entity.empty() || id < 1) return Fail(std::string(kEntityIdObrigatorios));
    const std::unique_ptr<ILookupProvider> provider = GetProvider(entity, ReadInt(params, "id_cliente", 0));
    if (!provider) return Fail(fmt::format("{}{}", kEntidadeNaoSuportada, entity));
    // An id that doesn't exist or is out of reach is still a success, with an empty object as
    // item.
    return Ok("", {{"item", provider->GetById(id)}});
}

// Follows the same checks as ProcessBuscarPorId. Customers, products and technicians compute their
// own figures; the other entities get the base class's answer.
TServerResponse TCommandLookup::ProcessDashboard(const ordered_json& params) {
    const std::string entity = ReadEntity(params);
    const int id = ReadInt(params, "id", 0);
    if (entity.empty() || id < 1) return Fail(std::string(kEntityIdObrigatorios));
    const std::unique_ptr<ILookupProvider> provider = GetProvider(entity, ReadInt(params, "id_cliente", 0));
    if (!provider) return Fail(fmt::format("{}{}", kEntidadeNaoSuportada, entity));
    return Ok("", {{"dashboard", provider->GetDashboard(id)}});
}

// Defaults to customers, so a missing entity is no error here. The list is capped at 10, and
// id_cliente is not read.
TServerResponse TCommandLookup::ProcessRecentes(const ordered_json& params) {
    const std::string entity = ReadEntity(params, "cliente");
    const std::unique_ptr<ILookupProvider> provider = GetProvider(entity, 0);
    if (!provider) return Fail(fmt::format("{}{}", kEntidadeNaoSuportada, entity));
    return Ok("", {{"items", provider->GetRecent(10)}});
}

// None of the providers above overrides GetFavorites, so the answer comes from the base class
// whatever the entity.
TServerResponse TCommandLookup::ProcessFavoritos(const ordered_json& params) {
    const std::string entity = ReadEntity(params, "cliente");
    const std::unique_ptr<ILookupProvider> provider = GetProvider(entity, 0);
    if (!provider) return Fail(fmt::format("{}{}", kEntidadeNaoSuportada, entity));
    return Ok("", {{"items", provider->GetFavorites(20)}});
}

// The table lists several spellings of the lookup by id, all leading to one method. Names in it
// must be lower case, because the action is lowered before it is compared.
TServerResponse TCommandLookup::Execute(std::string_view command, const ordered_json& params) {
    // Matched on the action alone: the text after the first dot.
    static constexpr TAction<TCommandLookup> kActions[] = {
        {"buscar", &TCommandLookup::ProcessBuscar, "", "lookup.buscar", {}, "lookup.buscar: "},
        {"buscarporiid", &TCommandLookup::ProcessBuscarPorId, "", "lookup.buscarPorId", {}, "lookup.buscarPorId: "},
        {"buscarpor_id", &TCommandLookup::ProcessBuscarPorId, "", "lookup.buscarPorId", {}, "lookup.buscarPorId: "},
        {"buscarpid", &TCommandLookup::ProcessBuscarPorId, "", "lookup.buscarPorId", {}, "lookup.buscarPorId: "},
        {"buscarporid", &TCommandLookup::ProcessBuscarPorId, "", "lookup.buscarPorId", {}, "lookup.buscarPorId: "},
        {"dashboard", &TCommandLookup::ProcessDashboard, "", "lookup.dashboard", {}, "lookup.dashboard: "},
        {"recentes", &TCommandLookup::ProcessRecentes, "", "lookup.recentes", {}, "lookup.recentes: "},
        {"favoritos", &TCommandLookup::ProcessFavoritos, "", "lookup.favoritos", {}, "lookup.favoritos: "},
    };
    // "lookup.buscarPorId" becomes "buscarporid"; a command without a dot is taken whole, and
    // after the first dot further dots stay part of the action.
    const size_t dot = command.find('.');
    const std::string action = ToLowerAscii(dot == std::string_view::npos ? command : command.substr(dot + 1));
    return Dispatch(kActions, action, params, TUnknownAction{{}, "Ação lookup desconhecida: "});
}
