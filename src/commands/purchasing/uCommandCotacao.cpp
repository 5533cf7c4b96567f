/*
 * Answers two read-only commands on purchase quotations: a filtered, paged list of one company's
 * quotations, and one quotation in full with its lines and the supplier offers for each line.
 * Execute hands the command to Dispatch along with a table that ties it to its handler. The
 * handlers keep no state between calls; each reads its parameters, runs the SQL constants declared
 * just above it and builds a JSON reply. The detail handler must find the header first, because
 * that is the statement that checks the company.
 */
#include "commands/purchasing/uCommandCotacao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "commands/uListPaging.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"

namespace {
// The count and the page share one filter.
constexpr TSql kSqlListarTotal{"cotacao.listar.total", R"sql(
SELECT count(*)
  FROM compras.cotcao q
 WHERE q.idemp = :codemp
   AND (CAST(:status AS text) = '' OR q.status = CAST(:status AS text))
   AND (CAST(:busca AS text) = ''
        OR lower(COALESCE(q.protocolo, '')) LIKE '%' || lower(CAST(:busca AS text)) || '%'
        OR lower(COALESCE(q.obs, '')) LIKE '%' || lower(CAST(:busca AS text)) || '%')
)sql"};
// Ordering by id after dtacd settles ties, so rows with equal dates don't shift between pages. An
// empty status or busca switches that filter off. A supplier who quoted three lines counts once in
// qtd_fornecedores.
constexpr TSql kSqlListar{"cotacao.listar", R"sql(
SELECT q.id, q.status,
       CASE q.status WHEN 'A' THEN 'Aberta' WHEN 'F' THEN 'Finalizada' WHEN 'C' THEN 'Cancelada' ELSE q.status END
           AS status_descricao,
       q.dtacd, q.dtabx, COALESCE(q.protocolo, '') AS protocolo, COALESCE(q.obs, '') AS obs,
       COALESCE((SELECT u.nome FROM usuario."user" u WHERE u.cod = q.idresp), '') AS responsavel,
       (SELECT count(*) FROM compras.cotcaoitens i WHERE i.idcotcao = q.id) AS qtd_itens,
       (SELECT count(DISTINCT o.idfrn) FROM compras.cotcaoofertas o WHERE o.idcotcao = q.id) AS qtd_fornecedores
  FROM compras.cotcao q
 WHERE q.idemp = :codemp
   AND (CAST(:status AS text) = '' OR q.status = CAST(:status AS text))
   AND (CAST(:busca AS text) = ''
        OR lower(COALESCE(q.protocolo, '')) LIKE '%' || lower(CAST(:busca AS text)) || '%'
        OR lower(COALESCE(q.obs, '')) LIKE '%' || lower(CAST(:busca AS text)) || '%')
 ORDER BY q.dtacd DESC, q.id DESC
 LIMIT :limite OFFSET :offset
)sql"};
}  // namespace

TServerResponse TCommandCotacao::ProcessListar(const ordered_json& params) {
    TSqlParams args{
        {"codemp", ReadCodEmp(params)},
        {"status", ReadText(params, "status", {}, true)},
        {"busca", ReadText(params, "busca", kTextoBusca, {}, true)},  // lower-cased by the statement, accents too
    };
    // Runs while args holds just the filters, since the count statement has no :limite or :offset;
    // those two are appended afterwards for the page.
    const int64_t total = ValueInt64(ExecuteScalar(kSqlListarTotal, args));
    args.push_back({"limite", ReadLimit(params, "limite", 20, 200)});
    const int64_t offset = ReadOffset(params);
    args.push_back({"offset", offset});
    // With 45 matches and a limit of 20, offset 40 gives "5 de 45". An offset past the end skips
    // the page query and returns an empty array, still with the real total.
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, args);
    // Taken before rows is moved into the reply.
    const size_t count = rows.size();
    return Ok(fmt::format("{} de {} cotação(ões)", count, total), {{"cotacoes", std::move(rows)}, {"total", total}});
}

namespace {
// The idemp condition makes another company's quotation look the same as one that doesn't exist.
constexpr TSql kSqlBuscar{"cotacao.buscar", R"sql(
SELECT q.id, q.idemp, q.status,
       CASE q.status WHEN 'A' THEN 'Aberta' WHEN 'F' THEN 'Finalizada' WHEN 'C' THEN 'Cancelada' ELSE q.status END
           AS status_descricao,
       q.dtacd, q.dtabx, COALESCE(q.protocolo, '') AS protocolo, COALESCE(q.obs, '') AS obs,
       COALESCE(q.obsreturn, '') AS obsreturn,
       COALESCE((SELECT u.nome FROM usuario."user" u WHERE u.cod = q.idresp), '') AS responsavel
  FROM compras.cotcao q
 WHERE q.id = :id AND q.idemp = :idemp
)sql"};

// The product's name as the quotation's company sees it: its own product, else a shared one.
constexpr TSql kSqlBuscarItens{"cotacao.buscar.itens", R"sql(
SELECT i.id, i.idprod, COALESCE(NULLIF(i.nomeprod, ''), p.nome, 'SEM NOME') AS nomeprod, i.qtde,
       COALESCE(u.nome, CAST(i.idund AS text), '') AS und, COALESCE(i.obs, '') AS obs
  FROM compras.cotcaoitens i
  LEFT JOIN LATERAL (SELECT pv.nome FROM estoque.prdto pv
                      WHERE pv.cod = i.idprod AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
  LEFT JOIN estoque.und u ON u.cod = i.idund
 WHERE i.idcotcao = :id
 ORDER BY i.id
)sql"};

// Has no company filter of its own, so it relies on the header having been found first. The sort
// uses the raw price, and PostgreSQL puts nulls last: prices 12, null and 9 come back as 9, 12, 0.
constexpr TSql kSqlBuscarOfertas{"cotacao.buscar.ofertas", R"sql(
SELECT o.id, o.idcotcaoitens, o.idfrn, o.nomefrn, o.contatofrn, o.fonefrn,
       COALESCE(o.codicaopgto, '') AS codicaopgto, COALESCE(o.vlrunit, 0) AS vlrunit, o.dtaent
  FROM compras.cotcaoofertas o
 WHERE o.idcotcao = :id
 ORDER BY o.idcotcaoitens, o.vlrunit, o.id
)sql"};
}  // namespace

TServerResponse TCommandCotacao::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) return Fail("id é obrigatório");
    const TSqlParams args{{"id", id}, {"idemp", CurrentCompanyID()}};
    std::optional<ordered_json> cotacao = QueryOne(kSqlBuscar, args);
    if (!cotacao) return Fail("Cotação não encontrada");

    ordered_json itens = ExecuteQuery(kSqlBuscarItens, args);
    std::unordered_map<int64_t, size_t> linhaPorId;
    for (size_t n = 0; n < itens.size(); ++n) {
        // Set on every line, so one without offers still carries an empty array.
        itens[n]["ofertas"] = ordered_json::array();
        linhaPorId.emplace(ReadInt64(itens[n], "id"), n);
    }
    // Offers arrive cheapest first within each line; an offer of a line outside the quotation is dropped.
    for (ordered_json& oferta : ExecuteQuery(kSqlBuscarOfertas, {{"id", id}})) {
        const auto found = linhaPorId.find(ReadInt64(oferta, "idcotcaoitens"));
        // Appending in arrival order keeps the price order of the query.
        if (found != linhaPorId.end()) itens[found->second]["ofertas"].push_back(std::move(oferta));
    }
    const size_t count = itens.size();
    (*cotacao)["itens"] = std::move(itens);
    return Ok(fmt::format("Cotação #{} com {} item(ns)", id, count), {{"cotacao", std::move(*cotacao)}});
}

TServerResponse TCommandCotacao::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandCotacao: {}", command);
    using T = TCommandCotacao;
    // A new handler needs its own row here, with the command name, the method and the prefix for
    // its error message.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"cotacao.listar", &T::ProcessListar, "Erro ao listar cotações: ", "cotacao.listar"},
        {"cotacao.buscar", &T::ProcessBuscar, "Erro ao buscar cotação: ", "cotacao.buscar"},
    };
    return Dispatch(kActions, command, params);
}
