/*
 * Answers the commands that list, search, read, insert, change and delete the states in geral.uf.
 * Execute maps the command name to a handler, and each handler reads its parameters, runs its SQL
 * with bound values and builds the answer. Failed statements come back as result records that the
 * handlers test before using any data, while exceptions pass up to the dispatch. Writes are
 * audited only after the statement has succeeded. There is no company filter, so a change is seen
 * by all companies of the tenant.
 */
#include "commands/master/uCommandUF.hpp"

#include <fmt/format.h>

#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kIdObrigatorio = "id da UF é obrigatório";
constexpr std::string_view kNaoEncontrada = "UF não encontrada";
constexpr std::string_view kOrdemUF[] = {"cod", "id", "nome"};  // the first is the default

// The error line of an answer taken from a failed result record.
template <typename R>
TServerResponse Reported(std::string_view action, const R& result, std::string message) {
    // R is a template parameter because queries and commands return different record types that
    // share these two members. The log gets the SQL code and text, the client only the message the
    // caller chose.
    Logger().Errorf("{} [{}]: {}", action, result.ErrorCode, result.ErrorMessage);
    return TServerResponse(rsError, std::move(message));
}

constexpr std::string_view kSqlContar = "SELECT COUNT(*) FROM geral.uf";
// A NULL rate is answered as 0. The statement ends without an ORDER BY because ProcessListar
// appends one.
constexpr std::string_view kSqlListar = "SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms FROM geral.uf";
}  // namespace

TServerResponse TCommandUF::ProcessListar(const ordered_json& params) {
    // A column name cannot be bound as a parameter and goes into the SQL text, so it must come out
    // of the check against kOrdemUF. Without "ordem" the text ends in "ORDER BY cod".
    const std::string ordem = ValidateOrderBy(ReadText(params, "ordem", kOrdemUF[0]), kOrdemUF);
    Logger().Debug("uf.listar");
    // The count is a statement of its own, so a state added between the two can make total differ
    // from the number of items.
    const ordered_json total = ExecuteScalar(kSqlContar);
    const TSqlQueryResult r = SafeExecuteQuery(fmt::format("{} ORDER BY {}", kSqlListar, ordem));
    if (!r.Success) return Reported("uf.listar", r, "Erro ao listar UFs: " + r.ErrorMessage);
    const int n = SqlQueryRows(r);
    Logger().Debugf("uf.listar retornou {} registros", n);
    return Ok(fmt::format("{} UF(s)", n), {{"items", r.Data}, {"total", total}});
}

namespace {
// One bound term is matched against both name and code, ignoring case, and at most 100 rows come
// back.
constexpr std::string_view kSqlBuscar = R"sql(
SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms
  FROM geral.uf
 WHERE UPPER(nome) LIKE UPPER(:termo) OR UPPER(cod) LIKE UPPER(:termo)
 ORDER BY cod
 LIMIT 100
)sql";
}  // namespace

TServerResponse TCommandUF::ProcessBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    // An empty term would become the pattern "%%" and match any name.
    if (termo.empty()) return Fail("Informe um termo para busca");
    Logger().Debugf("uf.buscar | termo={}", termo);
    // The wildcards are added to the value and not to the SQL: "par" is bound as "%par%" and finds
    // "Paraná".
    const TSqlQueryResult r = SafeExecuteQuery(kSqlBuscar, {{"termo", "%" + termo + "%"}});
    if (!r.Success) return Reported("uf.buscar", r, "Erro ao buscar UF: " + r.ErrorMessage);
    const int n = SqlQueryRows(r);
    // Here total is the number of rows returned, so it stops at 100 even if more states match.
    return Ok(fmt::format("{} UF(s) encontrada(s)", n), {{"items", r.Data}, {"total", n}});
}

namespace {
constexpr std::string_view kSqlObter = R"sql(
SELECT id, cod, nome, COALESCE(aliqicms, 0) AS aliqicms
  FROM geral.uf
 WHERE id = :id
)sql";
}  // namespace

TServerResponse TCommandUF::ProcessObter(const ordered_json& params) {
    // A missing id reads as 0 and is refused below before any SQL runs.
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    Logger().Debugf("uf.obter | id={}", id);
    const TSqlQueryResult r = SafeExecuteQuery(kSqlObter, {{"id", id}});
    if (!r.Success) return Reported("uf.obter", r, "Erro ao obter UF: " + r.ErrorMessage);
    // An unknown id is a successful query without rows, so this test must come before Data[0] is
    // read.
    if (SqlQueryRows(r) == 0) return Fail(std::string(kNaoEncontrada));
    return Ok("UF obtida com sucesso", {{"uf", r.Data[0]}});
}

namespace {
// RETURNING makes the insert yield a row, which is why it runs as a query and not as a command.
constexpr std::string_view kSqlNovo = R"sql(
INSERT INTO geral.uf (cod, nome, aliqicms)
VALUES (:cod, :nome, :aliq)
RETURNING id
)sql";
}  // namespace

TServerResponse TCommandUF::ProcessNovo(const ordered_json& params) {
    // Letters are raised before the insert, so "sp" and "SP" reach the table as the same code.
    const std::string cod = ToUpperAscii(ReadText(params, "cod", {}, true));
    const std::string nome = ReadText(params, "nome", {}, true);
    const double aliq = ReadPercent(params, "aliqicms", 0);
    ValidateRequired(cod, "Sigla da UF");
    ValidateRequired(nome, "Nome da UF");
    Logger().Debugf("uf.novo | cod={} | nome={}", cod, nome);
    const TSqlQueryResult r = SafeExecuteQuery(kSqlNovo, {{"cod", cod}, {"nome", nome}, {"aliq", aliq}});
    if (!r.Success) {
        // Tested before the general message, as both cases arrive as a failed result. The client
        // reads "Sigla de UF já cadastrada: SP" and the SQL text stays in the log.
        if (IsSqlConstraintError(r.ErrorCode)) return Reported("uf.novo", r, "Sigla de UF já cadastrada: " + cod);
        return Reported("uf.novo", r, "Erro ao cadastrar UF: " + r.ErrorMessage);
    }
    if (SqlQueryRows(r) == 0) return Fail("Falha ao cadastrar UF");
    const int id = r.Data[0].value("id", 0);
    // The audit receives the parameters as sent, so it can show "sp" where the row holds "SP".
    LogAudit("uf.novo", params);
    Logger().Infof("uf.novo | id={} cod={}", id, cod);
    return Ok("UF cadastrada com sucesso", {{"id", id}});
}

namespace {
constexpr std::string_view kSqlAlterar = R"sql(
UPDATE geral.uf
   SET cod = :cod, nome = :nome, aliqicms = :aliq
 WHERE id = :id
)sql";
}  // namespace

// Replaces the whole row: code and name are required again, and a request without aliqicms sets
// the rate to 0.
TServerResponse TCommandUF::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    const std::string cod = ToUpperAscii(ReadText(params, "cod", {}, true));
    const std::string nome = ReadText(params, "nome", {}, true);
    const double aliq = ReadPercent(params, "aliqicms", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    ValidateRequired(cod, "Sigla da UF");
    ValidateRequired(nome, "Nome da UF");
    Logger().Debugf("uf.alterar | id={} | cod={}", id, cod);
    const TSqlCommandResult r =
        SafeExecuteCommand(kSqlAlterar, {{"id", id}, {"cod", cod}, {"nome", nome}, {"aliq", aliq}});
    if (!r.Success) {
        if (IsSqlConstraintError(r.ErrorCode)) return Reported("uf.alterar", r, "Sigla de UF já utilizada: " + cod);
        return Reported("uf.alterar", r, "Erro ao alterar UF: " + r.ErrorMessage);
    }
    // The update itself finds out whether the id exists, so no lookup is needed beforehand.
    if (r.RowsAffected == 0) return Fail("UF não encontrada para alteração");
    LogAudit("uf.alterar", params);
    Logger().Infof("uf.alterar | id={} alterado com sucesso", id);
    return Ok("UF alterada com sucesso", {{"id", id}, {"afetados", r.RowsAffected}});
}

namespace {
constexpr std::string_view kSqlExiste = "SELECT id FROM geral.uf WHERE id = :id";
constexpr std::string_view kSqlExcluir = "DELETE FROM geral.uf WHERE id = :id";
}  // namespace

// Looks the state up first, so that an unknown id gets its own message, then leaves it to the
// database constraints to refuse a state still in use.
TServerResponse TCommandUF::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) return Fail(std::string(kIdObrigatorio));
    Logger().Debugf("uf.excluir | id={}", id);
    {
        // The inner braces release the lookup's result before the delete runs.
        const TSqlQueryResult found = SafeExecuteQuery(kSqlExiste, {{"id", id}});
        if (!found.Success) return Fail("Erro ao verificar UF: " + found.ErrorMessage);
        if (SqlQueryRows(found) == 0) return Fail(std::string(kNaoEncontrada));
    }
    const TSqlCommandResult r = SafeExecuteCommand(kSqlExcluir, {{"id", id}});
    if (!r.Success) {
        if (IsSqlConstraintError(r.ErrorCode))
            return Reported("uf.excluir", r, "Não é possível excluir: UF em uso por outros registros");
        return Reported("uf.excluir", r, "Erro ao excluir UF: " + r.ErrorMessage);
    }
    LogAudit("uf.excluir", params);
    Logger().Infof("uf.excluir | id={} excluído com sucesso", id);
    // A state removed meanwhile still answers success, as the clients expect; the count tells the truth.
    return Ok("UF excluída com sucesso", {{"id", id}, {"afetados", r.RowsAffected}});
}

TServerResponse TCommandUF::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandUF.Execute: {}", command);
    // Handlers have no guard of their own: an exception is answered with its bare message.
    const std::string logAction = fmt::format("uf.{}", command);
    // All rows share the one logAction made from the received command. It is a local declared
    // before the table, so it is still alive while Dispatch runs.
    const TAction<TCommandUF> actions[] = {
        {"uf.listar", &TCommandUF::ProcessListar, "", logAction},
        {"uf.buscar", &TCommandUF::ProcessBuscar, "", logAction},
        {"uf.obter", &TCommandUF::ProcessObter, "", logAction},
        {"uf.novo", &TCommandUF::ProcessNovo, "", logAction},
        {"uf.alterar", &TCommandUF::ProcessAlterar, "", logAction},
        {"uf.excluir", &TCommandUF::ProcessExcluir, "", logAction},
    };
    return Dispatch(actions, command, params, TUnknownAction{"Comando inválido em uf: "});
}
