/*
 * Serves the municipality table through the shared code-table command, with its own SQL for
 * listing and searching. Both handlers upper-case the optional state, choose their SQL by whether
 * one was given, and answer with items and total. Request values travel as bound parameters; only
 * the validated sort column is spliced into the statement. Get, create, change and delete rest on
 * the descriptor alone.
 */
#include "commands/master/uCommandMuncp.hpp"

#include <fmt/format.h>

#include "commands/uCodeTable.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The first entry is the default sort of ProcessListar. Entries end up in the SQL text as they
// stand, so each must be a real column of geral.muncp.
constexpr std::string_view kMuncpOrdem[] = {"nome", "id", "cod", "codest"};
// The state is normalised to upper case here, and both handlers do the same to their filter before
// an exact comparison. Dropping either side would make "sp" miss rows held as "SP".
constexpr TCodeField kMuncpCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do município"},
    {.Name = "codest", .Rule = TFieldRule::frRequired, .Label = "UF do município", .Normaliser = TNormaliser::nmUpper},
    {.Name = "cod", .Kind = TFieldKind::fkInt},
};
// ProcessListar and ProcessBuscar build their replies from their own literals and SQL, so
// rewording or reordering those two operations has to be done there too.
constexpr TCodeTable kMuncp{
    .Module = "muncp",
    .ClassName = "TCommandMuncp",
    .Table = "geral.muncp",
    .Key = "id",
    .Order = kMuncpOrdem,
    .ListColumns = "id, cod, codest, nome",
    .GetColumns = "id, cod, codest, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "muncp",
    .Fields = kMuncpCampos,
    .Texts =
        {.Listar = "{} município(s)",
         .Buscar = "{} município(s) encontrado(s)",
         .KeyMissing = "id do município é obrigatório",
         .NotFound = "Município não encontrado",
         .Obter = "Município obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar município",
         .Novo = "Município cadastrado com sucesso",
         .UpdateNotFound = "Município não encontrado para alteração",
         .Alterar = "Município alterado com sucesso",
         .DeleteNotFound = "Município não encontrado para exclusão",
         .Excluir = "Município excluído com sucesso",
         .Prefix =
             {"Erro ao listar municípios: ",
              "Erro ao buscar município: ",
              "Erro ao obter município: ",
              "Erro ao cadastrar município: ",
              "Erro ao alterar município: ",
              "Erro ao excluir município: "}},
    .Logs =
        {.Obter = "muncp.obter | id={id}",
         .Novo = "muncp.novo | cod={cod} | nome={nome} | codest={codest}",
         .NovoFim = "muncp.novo | id={id} nome={nome}",
         .Alterar = "muncp.alterar | id={id} | nome={nome}",
         .AlterarFim = "muncp.alterar | id={id} alterado com sucesso",
         .Excluir = "muncp.excluir | id={id}",
         .ExcluirFim = "muncp.excluir | id={id} excluído com sucesso"},
};

// Each count has the same WHERE as its listing below; change them in pairs, or total will no
// longer describe the rows listed.
constexpr std::string_view kSqlContarDaUF = "SELECT COUNT(*) FROM geral.muncp WHERE codest = :uf";
constexpr std::string_view kSqlContar = "SELECT COUNT(*) FROM geral.muncp";
constexpr std::string_view kSqlListarDaUF = "SELECT id, cod, codest, nome FROM geral.muncp WHERE codest = :uf";
constexpr std::string_view kSqlListar = "SELECT id, cod, codest, nome FROM geral.muncp";
// The whole table is large: without a state the listing stops here.
constexpr int kLimiteSemUF = 500;

// The LEFT JOIN keeps a municipality whose state code has no row in geral.uf; its iduf then comes
// out as 0 instead of null. The text stops inside the WHERE so that a state condition can still be
// appended.
constexpr std::string_view kSqlBuscar = R"sql(
SELECT m.id, m.cod, m.codest, m.nome, COALESCE(u.id, 0) AS iduf
  FROM geral.muncp m
  LEFT JOIN geral.uf u ON u.cod = m.codest
 WHERE UPPER(m.nome) LIKE UPPER(:termo)
)sql";
constexpr std::string_view kSqlBuscarDaUF = "   AND m.codest = :uf\n";
constexpr std::string_view kSqlBuscarFim = " ORDER BY m.nome LIMIT 100";

}  // namespace

TCommandMuncp::TCommandMuncp(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kMuncp) {}

// Total is counted without the row limit, so a caller can tell when the list was cut. With 5,000
// rows and no state, items holds 500, the message says 500 and total is 5,000. With a state, every
// matching row is returned.
TServerResponse TCommandMuncp::ProcessListar(const ordered_json& params) {
    // A column name cannot be a bound parameter, so it is checked against the list before being
    // formatted into the SQL.
    const std::string ordem = ValidateOrderBy(ReadText(params, "ordem", kMuncpOrdem[0]), kMuncpOrdem);
    const std::string uf = ToUpperAscii(ReadText(params, "codest", {}, true));
    Logger().Debugf("muncp.listar | codest={}", uf);
    ordered_json total;
    ordered_json rows;
    if (!uf.empty()) {
        total = ExecuteScalar(kSqlContarDaUF, {{"uf", uf}});
        rows = ExecuteQuery(fmt::format("{} ORDER BY {}", kSqlListarDaUF, ordem), {{"uf", uf}});
    } else {
        total = ExecuteScalar(kSqlContar);
        rows = ExecuteQuery(fmt::format("{} ORDER BY {} LIMIT {}", kSqlListar, ordem, kLimiteSemUF));
    }
    // The size is taken before the rows are moved into the reply, since it cannot be relied on
    // afterwards.
    const size_t n = rows.size();
    Logger().Debugf("muncp.listar retornou {} registros", n);
    return Ok(fmt::format("{} município(s)", n), {{"items", std::move(rows)}, {"total", std::move(total)}});
}

// Unlike the listing, total here is the number of rows returned, so it never passes 100: with 250
// matches, both items and total stop at 100.
TServerResponse TCommandMuncp::ProcessBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    const std::string uf = ToUpperAscii(ReadText(params, "codest", {}, true));
    // An empty term would become the pattern "%%" and match every name, so it is refused before
    // any SQL is built.
    if (termo.empty()) return Fail("Informe um termo para busca");
    Logger().Debugf("muncp.buscar | termo={} | codest={}", termo, uf);
    std::string sql(kSqlBuscar);
    // The term may stand anywhere in the name: "paulo" becomes "%paulo%" and finds "São Paulo",
    // because the query upper-cases both sides.
    TSqlParams args{{"termo", "%" + termo + "%"}};
    // The clause and its argument are added together, so the placeholders in the text always match
    // the bound values. This must come before the ORDER BY and LIMIT tail.
    if (!uf.empty()) {
        sql += kSqlBuscarDaUF;
        args.push_back({"uf", uf});
    }
    sql += kSqlBuscarFim;
    ordered_json rows = ExecuteQuery(sql, args);
    const size_t n = rows.size();
    return Ok(fmt::format("{} município(s) encontrado(s)", n), {{"items", std::move(rows)}, {"total", n}});
}
