/*
 * Answers four commands on geral.funcnr: listing, reading, creating and changing the employees of
 * one company. Execute hands the command name and a fixed action table to Dispatch, and the
 * handlers read the request through base class helpers, bind values by name and return Ok or Fail.
 * The company number takes part in each statement, because cod alone does not identify a row.
 * Creation is the one path that opens a transaction, since it must compute the next number before
 * inserting.
 */
#include "commands/master/uCommandColaborador.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kCodObrigatorio = "cod é obrigatório";
constexpr std::string_view kNaoEncontrado = "Colaborador não encontrado";

// The fixed employee record of the list: the columns kept here, then constants so clients see one shape.
constexpr std::string_view kSqlListarColunas = R"sql(
SELECT f.cod, f.codemp, COALESCE(f.nome, '') AS nome, COALESCE(f.email, '') AS email, COALESCE(f.fone, '') AS fone,
       '' AS fone2, '' AS cpf, '' AS cargo, 'S' AS staativo, FALSE AS cmpemp, '' AS dtadmiss
)sql";
// Used by both the count and the page query, so the total and the rows come from the same filter.
// The raw strings start and end with a newline, which keeps the joined clauses apart.
constexpr std::string_view kSqlListarDe = R"sql(
  FROM geral.funcnr f
 WHERE f.codemp = :codemp
)sql";
// The number is compared as text, so a search for 12 finds employees 12, 112 and 120. The
// parentheses keep the OR terms inside the company condition.
constexpr std::string_view kSqlListarBusca = R"sql(
   AND (CAST(f.cod AS text) LIKE :padrao OR LOWER(COALESCE(f.nome, '')) LIKE LOWER(:padrao)
        OR LOWER(COALESCE(f.email, '')) LIKE LOWER(:padrao))
)sql";
}  // namespace

TServerResponse TCommandColaborador::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int limite = ReadLimit(params, "limite", 20, 200);
    const int64_t offset = ReadOffset(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    std::string where(kSqlListarDe);
    TSqlParams args{{"codemp", codemp}};
    if (!busca.empty()) {
        where += kSqlListarBusca;
        args.push_back({"padrao", "%" + busca + "%"});
    }
    // Runs before the paging values are added, as the count text has no :limite or :offset.
    const int64_t total = ExecuteScalar("SELECT COUNT(*)" + where, args).get<int64_t>();
    // With 45 matches and an offset of 60 the page query is skipped and items is an empty array,
    // while total still says 45.
    args.push_back({"limite", limite});
    args.push_back({"offset", offset});
    ordered_json rows =
        PageStartsPastEnd(offset, total)
            ? ordered_json::array()
            : ExecuteQuery(
                  std::string(kSqlListarColunas) + where + " ORDER BY f.nome, f.cod LIMIT :limite OFFSET :offset", args
              );
    // Taken before rows is moved into the answer.
    const size_t n = rows.size();
    return Ok(fmt::format("{} de {} colaborador(es)", n, total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Employees are numbered per company and never shared: only the company's own row is answered.
constexpr TSql kSqlObter{"colaborador.obter", R"sql(
SELECT f.cod, f.codemp, COALESCE(f.nome, '') AS nome, COALESCE(f.email, '') AS email, COALESCE(f.fone, '') AS fone,
       '' AS fone2, '' AS cpf, '' AS cargo, '' AS obs, 'S' AS staativo, FALSE AS cmpemp, '' AS endrco, 0 AS numend,
       '' AS bairro, '' AS compend, '' AS cep, '' AS uf, 0 AS codmun, '' AS nomemun, '' AS dtadmiss, '' AS dtsaida,
       '' AS dtacad
  FROM geral.funcnr f
 WHERE f.cod = :cod
   AND f.codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandColaborador::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    // A number used only in another company gives no row here and is answered as not found.
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"cod", cod}, {"codemp", ReadCodEmp(params)}});
    if (!row) return Fail(std::string(kNaoEncontrado));
    return Ok("OK", {{"colaborador", std::move(*row)}});
}

namespace {
// MAX over a company without employees is NULL, so COALESCE makes the first number 1; a highest
// number of 41 gives 42.
constexpr TSql kSqlProximo{"colaborador.novo.proximo", R"sql(
SELECT COALESCE(MAX(cod), 0) + 1 FROM geral.funcnr WHERE codemp = :codemp
)sql"};
constexpr TSql kSqlNovo{"colaborador.novo", R"sql(
INSERT INTO geral.funcnr (codemp, cod, nome, email, fone)
VALUES (:codemp, :cod, :nome, :email, :fone)
)sql"};
}  // namespace

TServerResponse TCommandColaborador::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) return Fail("nome é obrigatório");
    TSqlParams values{
        {"codemp", codemp},
        {"nome", nome},
        {"email", ReadText(params, "email", {}, true)},
        {"fone", ReadText(params, "fone", {}, true)},
    };
    // The advisory key pairs the table with the company, so two creations in one company take
    // turns and do not both read the same maximum. The number must be read and inserted inside
    // this one transaction.
    const int cod = InTransaction(TAdvisoryKey{"geral.funcnr", codemp}, [&](TTransaction& tx) {
        const int prox = tx.Scalar<int>(kSqlProximo, {{"codemp", codemp}});
        values.push_back({"cod", prox});
        tx.Command(kSqlNovo, values);
        return prox;
    });
    return Ok("Colaborador criado com sucesso", {{"cod", cod}});
}

namespace {
constexpr TSql kSqlAlterar{"colaborador.alterar", R"sql(
UPDATE geral.funcnr
   SET nome = :nome, email = :email, fone = :fone
 WHERE cod = :cod
   AND codemp = :codemp
)sql"};
}  // namespace

// kSqlAlterar writes nome, email and fone together, so a caller sends the complete record rather
// than the changed field alone.
TServerResponse TCommandColaborador::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const TSqlParams values{
        {"cod", cod},
        {"codemp", ReadWritableCodEmp(*this, params)},
        {"nome", ReadText(params, "nome", {}, true)},
        {"email", ReadText(params, "email", {}, true)},
        {"fone", ReadText(params, "fone", {}, true)},
    };
    // Success whether or not a row matched; the count says whether one changed.
    const int afetados = ExecuteCommand(kSqlAlterar, values);
    return Ok("Colaborador atualizado com sucesso", {{"afetados", afetados}});
}

TServerResponse TCommandColaborador::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandColaborador: {}", command);
    using C = TCommandColaborador;
    // An entry ties a command name to its handler and to the text that introduces an error.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"colaborador.listar", &C::ProcessListar, "Erro ao listar colaboradores: ", "colaborador.listar"},
        {"colaborador.obter", &C::ProcessObter, "Erro ao obter colaborador: ", "colaborador.obter"},
        {"colaborador.novo", &C::ProcessNovo, "Erro ao criar colaborador: ", "colaborador.novo"},
        {"colaborador.alterar", &C::ProcessAlterar, "Erro ao atualizar colaborador: ", "colaborador.alterar"},
    };
    return Dispatch(kActions, command, params);
}
