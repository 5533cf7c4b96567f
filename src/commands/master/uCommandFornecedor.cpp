/*
 * Serves the supplier commands on geral.frndor and its address and phone tables. Execute passes
 * the command to Dispatch with a fixed action table; the handlers then build named parameters and
 * run the SQL kept beside them. Reads accept the company's own suppliers and those marked cmpemp,
 * while changes are limited to the owning company. Create and change share ReadCampos, so both
 * bind the same set of fields. Creation numbers suppliers over the whole table and therefore takes
 * locks before reading the largest number. The two sub-lists share ListarDoFornecedor, which
 * checks visibility first.
 */
#include "commands/master/uCommandFornecedor.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kCodObrigatorio = "cod é obrigatório";
constexpr std::string_view kNaoEncontrado = "Fornecedor não encontrado";

constexpr std::string_view kSqlListarColunas = R"sql(
SELECT f.cod, f.nome, f.nomefnt, f.email, f.stafisjrd, f.cpf, f.cgc, f.fone, f.fone2, f.nomemun, f.uf, f.endrco,
       f.numend, f.bairro, f.cep, f.dtacad, f.dtaultalt, f.cmpemp
)sql";
// The parentheses matter: the type and search conditions are appended with AND, and without them
// they would bind to the cmpemp branch alone, leaving the company's own rows unfiltered.
constexpr std::string_view kSqlListarDe = R"sql(
  FROM geral.frndor f
 WHERE (f.codemp = :codemp OR f.cmpemp = TRUE)
)sql";
// A supplier's nome is compared only when nomefnt is NULL, the same choice the page query makes
// for its sort order.
constexpr std::string_view kSqlListarBusca = R"sql(
   AND (LOWER(COALESCE(f.nomefnt, f.nome, '')) LIKE LOWER(:padrao) OR LOWER(COALESCE(f.cgc, '')) LIKE :padrao
        OR LOWER(COALESCE(f.cpf, '')) LIKE :padrao OR LOWER(COALESCE(f.email, '')) LIKE LOWER(:padrao))
)sql";
}  // namespace

TServerResponse TCommandFornecedor::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int limite = ReadLimit(params, "limite", 20, 200);
    const int64_t offset = ReadOffset(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    const std::string tipo = ReadText(params, "tipo", {}, true);
    std::string where(kSqlListarDe);
    TSqlParams args{{"codemp", codemp}};
    // Each optional filter adds its clause and its parameter together, so the text never names a
    // placeholder without a value.
    if (!tipo.empty()) {
        where += "   AND f.stafisjrd = :tipo\n";
        args.push_back({"tipo", tipo});
    }
    if (!busca.empty()) {
        where += kSqlListarBusca;
        args.push_back({"padrao", "%" + busca + "%"});
    }
    // The count uses the same filter text as the page, and runs before :limite and :offset are
    // bound because it has neither.
    const int64_t total = ValueInt64(ExecuteScalar("SELECT COUNT(*)" + where, args));
    // For example, 30 matches with an offset of 40 skip the page query and answer no items with a
    // total of 30.
    args.push_back({"limite", limite});
    args.push_back({"offset", offset});
    ordered_json rows = PageStartsPastEnd(offset, total)
                            ? ordered_json::array()
                            : ExecuteQuery(
                                  std::string(kSqlListarColunas) + where +
                                      " ORDER BY COALESCE(f.nomefnt, f.nome), f.cod LIMIT :limite OFFSET :offset",
                                  args
                              );
    // Read before rows is moved away, as the message needs it.
    const size_t n = rows.size();
    return Ok(fmt::format("{} de {} fornecedor(es)", n, total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Suppliers are numbered over the whole table, so one number names one row; it is answered only when the
// company may see it (its own or a shared one), the company's own first.
constexpr TSql kSqlObter{"fornecedor.obter", R"sql(
SELECT f.cod, f.codemp, f.nome, f.nomefnt, f.email, f.stafisjrd, f.cpf, f.rg, f.ssp, f.cgc, f.ine, f.fone, f.fone2,
       f.obs, f.cep, f.uf, f.codmun, f.nomemun, f.endrco, f.numend, f.bairro, f.compend,
       COALESCE(f.nfeconsumidorfinal, FALSE) AS nfeconsumidorfinal, COALESCE(f.cmpemp, FALSE) AS cmpemp,
       to_char(f.dtacad, 'DD/MM/YYYY') AS dtacad, to_char(f.dtaultalt, 'DD/MM/YYYY') AS dtaultalt,
       to_char(f.dtansc, 'DD/MM/YYYY') AS dtansc
  FROM geral.frndor f
 WHERE f.cod = :cod
   AND (f.codemp = :codemp OR f.cmpemp = TRUE)
 ORDER BY (f.codemp = :codemp) DESC, f.codemp
 LIMIT 1
)sql"};
}  // namespace

TServerResponse TCommandFornecedor::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    const int codemp = ReadCodEmp(params);
    // A supplier of another company that is not shared gives no row, so the caller gets the same
    // answer as for a number that does not exist.
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"cod", cod}, {"codemp", codemp}});
    if (!row) return Fail(std::string(kNaoEncontrado));
    return Ok("OK", {{"fornecedor", std::move(*row)}});
}

namespace {
// Each name serves as both the request key and the placeholder in kSqlNovo and kSqlAlterar. A
// field added here needs its column in both statements.
constexpr std::string_view kTextos[] = {
    "nome",
    "nomefnt",
    "email",
    "cpf",
    "rg",
    "ssp",
    "cgc",
    "ine",
    "fone",
    "fone2",
    "obs",
    "cep",
    "uf",
    "nomemun",
    "endrco",
    "bairro",
    "compend",
};

// The document-processing function numbers suppliers under this table lock; taking it too keeps the largest
// number read here current until the insert commits.
constexpr TSql kSqlTravar{"fornecedor.novo.travar", "LOCK TABLE geral.frndor IN SHARE ROW EXCLUSIVE MODE"};
// No company condition, because the numbers run over the whole table: a largest number of 120
// gives 121, and an empty table gives 1.
constexpr TSql kSqlProximo{"fornecedor.novo.proximo", "SELECT COALESCE(MAX(cod), 0) + 1 FROM geral.frndor"};
// Sets both dates to today; a later change renews dtaultalt and leaves dtacad as it was.
constexpr TSql kSqlNovo{"fornecedor.novo", R"sql(
INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, email, stafisjrd, cpf, rg, ssp, cgc, ine, fone, fone2, obs, cep,
                          uf, codmun, nomemun, endrco, numend, bairro, compend, nfeconsumidorfinal, cmpemp, dtacad,
                          dtaultalt)
VALUES (:codemp, :cod, :nome, :nomefnt, :email, :stafisjrd, :cpf, :rg, :ssp, :cgc, :ine, :fone, :fone2, :obs, :cep,
        :uf, :codmun, :nomemun, :endrco, :numend, :bairro, :compend, :nfeconsumidorfinal, :cmpemp, CURRENT_DATE,
        CURRENT_DATE)
)sql"};
// Keeps the column default, used by inserts that let the database number, past the numbers given here.
constexpr TSql kSqlAvancarSequencia{"fornecedor.novo.sequencia", R"sql(
SELECT setval(pg_get_serial_sequence('geral.frndor', 'cod'), :cod)
)sql"};
}  // namespace

// Gathers the fields common to create and change. The callers add cod and codemp themselves, since
// one computes the number and the other takes it from the request.
TSqlParams TCommandFornecedor::ReadCampos(const ordered_json& params) const {
    TSqlParams values;
    for (const std::string_view campo : kTextos)
        values.push_back({std::string(campo), ReadText(params, campo, {}, true)});
    // A request without a person type is stored as J.
    values.push_back({"stafisjrd", ReadText(params, "stafisjrd", "J", true)});
    values.push_back({"codmun", ReadId(params, "codmun")});
    values.push_back({"numend", ReadInt(params, "numend")});
    values.push_back({"nfeconsumidorfinal", ReadBool(params, "nfeconsumidorfinal")});
    values.push_back({"cmpemp", ReadBool(params, "cmpemp")});
    return values;
}

TServerResponse TCommandFornecedor::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    TSqlParams values = ReadCampos(params);
    values.push_back({"codemp", codemp});
    // The key uses 0 instead of the company, since creations in different companies draw from the
    // same numbers and must take turns.
    const int cod = InTransaction(TAdvisoryKey{"geral.frndor", 0}, [&](TTransaction& tx) {
        // Must come before the maximum is read. This lock mode conflicts with itself and with the
        // lock that inserts, updates and deletes take, while plain reads go on. It is held until
        // the transaction ends, so slow work does not belong in this block.
        tx.Command(kSqlTravar);
        const int prox = tx.Scalar<int>(kSqlProximo);
        values.push_back({"cod", prox});
        tx.Command(kSqlNovo, values);
        // After setval with 121 the next default number is 122. The call goes through Query
        // because it is a SELECT that returns a row. PostgreSQL does not undo setval on rollback,
        // so a failed creation can leave a gap.
        tx.Query(kSqlAvancarSequencia, {{"cod", prox}});
        return prox;
    });
    return Ok("Fornecedor criado com sucesso", {{"cod", cod}});
}

namespace {
// Limited to the requested company, which the session must be able to enter.
constexpr TSql kSqlAlterar{"fornecedor.alterar", R"sql(
UPDATE geral.frndor
   SET nome = :nome, nomefnt = :nomefnt, email = :email, stafisjrd = :stafisjrd, cpf = :cpf, rg = :rg, ssp = :ssp,
       cgc = :cgc, ine = :ine, fone = :fone, fone2 = :fone2, obs = :obs, cep = :cep, uf = :uf, codmun = :codmun,
       nomemun = :nomemun, endrco = :endrco, numend = :numend, bairro = :bairro, compend = :compend,
       nfeconsumidorfinal = :nfeconsumidorfinal, cmpemp = :cmpemp, dtaultalt = CURRENT_DATE
 WHERE cod = :cod
   AND codemp = :codemp
)sql"};
// Supplier numbers are one sequence for the tenant: a number that exists names another company's supplier.
constexpr TSql kSqlExiste{"fornecedor.alterar.existe", R"sql(
SELECT 1 FROM geral.frndor WHERE cod = :cod
)sql"};
}  // namespace

// The update binds the full field set, so a caller sends the whole record. Ownership decides, not
// visibility: a shared supplier that ProcessObter shows to another company cannot be changed from
// there.
TServerResponse TCommandFornecedor::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    TSqlParams values = ReadCampos(params);
    values.push_back({"cod", cod});
    values.push_back({"codemp", ReadWritableCodEmp(*this, params)});
    // A number that exists nowhere changes nothing and answers success, the count saying so; another company's
    // supplier is not found.
    const int afetados = ExecuteCommand(kSqlAlterar, values);
    // The second query runs only when no row changed. If supplier 7 belongs to company 2 and the
    // request is for company 1, the update counts 0, the lookup finds the row and the answer is a
    // failure.
    if (afetados == 0 && QueryOne(kSqlExiste, {{"cod", cod}})) return Fail(std::string(kNaoEncontrado));
    return Ok("Fornecedor atualizado com sucesso", {{"afetados", afetados}});
}

namespace {
// Sub-rows are answered only for a supplier the session may see: one of its companies' or a shared one.
constexpr TSql kSqlVisivel{"fornecedor.visivel", R"sql(
SELECT 1
  FROM geral.frndor
 WHERE cod = :cod
   AND (codemp = ANY(CAST(:empresas AS int[])) OR cmpemp = TRUE)
)sql"};
}  // namespace

// Common path of the address and contact lists. The SQL passed in must take :cod alone, key names
// the array in the answer, and msg needs one placeholder for the count.
TServerResponse TCommandFornecedor::ListarDoFornecedor(
    const ordered_json& params, const TSql& sql, std::string_view key, std::string_view msg
) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail(std::string(kCodObrigatorio));
    ordered_json rows = ordered_json::array();
    // Checked against the companies the session can reach rather than one requested company. A
    // supplier that is not visible leaves rows empty, so the answer is a success with total 0,
    // just as for a supplier without sub-rows.
    if (QueryOne(kSqlVisivel, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}}))
        rows = ExecuteQuery(sql, {{"cod", cod}});
    const size_t total = rows.size();
    // The format text is a parameter, so fmt::runtime is needed to pass it where a compile-time
    // checked string is expected.
    return Ok(fmt::format(fmt::runtime(msg), total), {{std::string(key), std::move(rows)}, {"total", total}});
}

namespace {
// The left joins keep an address whose municipality is missing or unknown; its cidade and uf are
// then empty strings. The id settles the order among addresses of one type.
constexpr TSql kSqlEnderecos{"fornecedor.enderecos", R"sql(
SELECT e.tpoend, e.endrco, e.numend, e.compend, COALESCE(e.bairro, '') AS bairro, COALESCE(e.cep, '') AS cep,
       COALESCE(m.nome, '') AS cidade, COALESCE(u.cod, '') AS uf
  FROM geral.frndorend e
  LEFT JOIN geral.municipio m ON m.cod = e.codmuncp
  LEFT JOIN geral.uf u ON u.cod = m.uf
 WHERE e.codfrn = :cod
 ORDER BY e.tpoend, e.id
)sql"};
}  // namespace

TServerResponse TCommandFornecedor::ProcessEnderecos(const ordered_json& params) {
    return ListarDoFornecedor(params, kSqlEnderecos, "enderecos", "{} endereço(s)");
}

namespace {
// Filters by supplier number alone, so it relies on the visibility check made before it runs.
constexpr TSql kSqlContatos{"fornecedor.contatos", R"sql(
SELECT t.tpotel, COALESCE(t.dddtel, '') AS dddtel, COALESCE(t.numtel, '') AS numtel, COALESCE(t.cnt, '') AS cnt
  FROM geral.frndortel t
 WHERE t.codfrn = :cod
 ORDER BY t.tpotel, t.id
)sql"};
}  // namespace

TServerResponse TCommandFornecedor::ProcessContatos(const ordered_json& params) {
    return ListarDoFornecedor(params, kSqlContatos, "contatos", "{} contato(s)");
}

TServerResponse TCommandFornecedor::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandFornecedor: {}", command);
    using C = TCommandFornecedor;
    // A new command needs an entry here as well as its handler; the third text introduces the
    // error message for that command.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"fornecedor.listar", &C::ProcessListar, "Erro ao listar fornecedores: ", "fornecedor.listar"},
        {"fornecedor.obter", &C::ProcessObter, "Erro ao obter fornecedor: ", "fornecedor.obter"},
        {"fornecedor.novo", &C::ProcessNovo, "Erro ao criar fornecedor: ", "fornecedor.novo"},
        {"fornecedor.alterar", &C::ProcessAlterar, "Erro ao alterar fornecedor: ", "fornecedor.alterar"},
        {"fornecedor.enderecos", &C::ProcessEnderecos, "Erro ao obter endereços: ", "fornecedor.enderecos"},
        {"fornecedor.contatos", &C::ProcessContatos, "Erro ao obter contatos: ", "fornecedor.contatos"},
    };
    return Dispatch(kActions, command, params);
}
