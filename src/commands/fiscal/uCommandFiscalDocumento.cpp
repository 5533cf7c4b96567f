/*
 * Answers two read-only queries on fiscal.documento for the session's company: a filtered, paged
 * list and figures grouped by document type. Execute picks the handler by command name; the
 * handler turns the JSON parameters into bound values, runs one fixed statement and returns the
 * rows in a success reply. Filters left out are neutralised inside the SQL, so the statement text
 * never changes with the request. Both queries include the whole of the last day of the period.
 */
#include "commands/fiscal/uCommandFiscalDocumento.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/uTextoBusca.hpp"

namespace {
constexpr int64_t kLimitePadrao = 100;
// Upper bound for "limit", so one request cannot pull the whole table into memory.
constexpr int64_t kLimiteMaximo = 1000;

// Filters bound as values; an unset one is bound as NULL (or an empty list) and lets every row through.
constexpr TSql kSqlListar{"fiscal.documento.listar", R"sql(
SELECT id, tipo, modelo, id_documento, numero, serie, chave, protocolo, data_emissao, cliente_id,
       COALESCE(nome_cliente, '') AS nome_cliente,
       COALESCE(cpf_cnpj, '') AS cpf_cnpj,
       COALESCE(valor_total, 0) AS valor_total,
       status_fiscal,
       COALESCE(status_operacional, '') AS status_operacional,
       ambiente,
       COALESCE(origem, '') AS origem,
       possui_xml, possui_pdf, criado_em, atualizado_em
  FROM fiscal.documento
 WHERE empresa = :empresa
   AND (cardinality(CAST(:tipos AS text[])) = 0 OR tipo = ANY(CAST(:tipos AS text[])))
   AND (cardinality(CAST(:status AS text[])) = 0 OR status_fiscal = ANY(CAST(:status AS text[])))
   AND (CAST(:ambiente AS integer) < 1 OR ambiente = CAST(:ambiente AS integer))
   AND (CAST(:data_ini AS date) IS NULL OR data_emissao >= CAST(:data_ini AS date))
   AND (CAST(:data_fim AS date) IS NULL OR data_emissao < CAST(:data_fim AS date) + 1)
   AND (CAST(:busca AS text) IS NULL
        OR nome_cliente ILIKE CAST(:busca AS text)
        OR cpf_cnpj ILIKE CAST(:busca AS text)
        OR chave ILIKE CAST(:busca AS text)
        OR CAST(numero AS text) ILIKE CAST(:busca AS text))
 ORDER BY data_emissao DESC, id DESC
 LIMIT :limite OFFSET :deslocamento
)sql"};

// Every element as text, bound as one array; a missing key or a value that is not an array is an empty list.
TSqlValue ListaTextos(const ordered_json& params, std::string_view key) {
    std::vector<std::string> lista;
    const auto it = params.is_object() ? params.find(key) : params.end();
    if (params.is_object() && it != params.end() && it->is_array()) {
        // Checked before the elements are copied below.
        TCommandBase::CheckListSize(key, it->size());
        // Strings are taken without quotes and other values as their JSON text, so ["NFE", 55]
        // becomes the texts NFE and 55. The replace handler keeps dump from throwing on invalid
        // UTF-8.
        for (const ordered_json& v : *it)
            lista.push_back(
                v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, ordered_json::error_handler_t::replace)
            );
    }
    // An empty list must be bound as an empty array and not as NULL: cardinality of NULL is NULL,
    // so the filter would reject every row instead of letting all through.
    return TCommandBase::TextArrayParam(lista);
}
}  // namespace

// The period's end is compared as earlier than data_fim plus one day, so a document issued at
// 18:00 on the 31st is inside a period ending on the 31st. Rows with equal data_emissao are
// ordered by id, which keeps their order fixed from one page to the next.
TServerResponse TCommandFiscalDocumento::ProcessListar(const ordered_json& params) {
    const std::string busca = ReadText(params, "busca", kTextoBusca);
    const int64_t limite = ReadClamped(params, "limit", 1, kLimiteMaximo, kLimitePadrao);
    const int64_t deslocamento = ReadOffset(params);
    // The search text is wrapped for a substring match: "123" finds number 41235 as well as a key
    // containing 123. An empty one is bound as NULL, which switches the condition off.
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"empresa", CurrentCompanyID()},
         {"tipos", ListaTextos(params, "tipos")},
         {"status", ListaTextos(params, "status")},
         {"ambiente", ReadInt(params, "ambiente", 0)},
         {"data_ini", ReadDate(params, "data_ini")},
         {"data_fim", ReadDate(params, "data_fim")},
         {"busca", busca.empty() ? TSqlValue() : TSqlValue("%" + busca + "%")},
         {"limite", static_cast<long long>(limite)},
         {"deslocamento", static_cast<long long>(deslocamento)}}
    );
    // Read before rows is moved into the reply. It counts the rows of this page: with 250 matches
    // and a limit of 100, the first page reports 100 and the page at offset 200 reports 50.
    const auto total = static_cast<int64_t>(rows.size());
    return Ok(
        "Documentos fiscais listados",
        {{"documentos", std::move(rows)}, {"total", total}, {"offset", deslocamento}, {"limit", limite}}
    );
}

namespace {
// total covers every status, so it can exceed the sum of the four counters. The COALESCE turns the
// NULL that SUM gives for a type without authorised documents into 0. A type with no rows in the
// period is absent from the result.
constexpr TSql kSqlKpis{"fiscal.documento.kpis", R"sql(
SELECT tipo,
       COUNT(*) AS total,
       COUNT(*) FILTER (WHERE status_fiscal = 'AUTORIZADO') AS autorizados,
       COUNT(*) FILTER (WHERE status_fiscal = 'CANCELADO') AS cancelados,
       COUNT(*) FILTER (WHERE status_fiscal = 'REJEITADO') AS rejeitados,
       COUNT(*) FILTER (WHERE status_fiscal = 'RASCUNHO') AS rascunhos,
       COALESCE(SUM(valor_total) FILTER (WHERE status_fiscal = 'AUTORIZADO'), 0) AS valor_autorizado
  FROM fiscal.documento
 WHERE empresa = :empresa
   AND (CAST(:data_ini AS date) IS NULL OR data_emissao >= CAST(:data_ini AS date))
   AND (CAST(:data_fim AS date) IS NULL OR data_emissao < CAST(:data_fim AS date) + 1)
 GROUP BY tipo
 ORDER BY tipo
)sql"};
}  // namespace

// Only the period narrows these figures; the list's other filters are not read here.
TServerResponse TCommandFiscalDocumento::ProcessKpis(const ordered_json& params) {
    ordered_json rows = ExecuteQuery(
        kSqlKpis,
        {{"empresa", CurrentCompanyID()},
         {"data_ini", ReadDate(params, "data_ini")},
         {"data_fim", ReadDate(params, "data_fim")}}
    );
    return Ok("KPIs fiscais", {{"kpis", std::move(rows)}});
}

// TCommandFiscal::ProcessDocumento passes on the command as received, so a new document command
// needs an entry both here and in that class's table.
TServerResponse TCommandFiscalDocumento::Execute(std::string_view command, const ordered_json& params) {
    // Failures are answered with the bare message, the way the fiscal module answers its own.
    static constexpr TAction<TCommandFiscalDocumento> kActions[] = {
        {"fiscal.documento.listar", &TCommandFiscalDocumento::ProcessListar, ""},
        {"fiscal.documento.kpis", &TCommandFiscalDocumento::ProcessKpis, ""},
    };
    return Dispatch(
        kActions, command, params, TUnknownAction{"[Fiscal] Comando inválido: ", "Comando Fiscal não reconhecido: "}
    );
}
