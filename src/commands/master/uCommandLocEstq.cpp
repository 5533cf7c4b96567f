/*
 * Describes the stock location register as constant data and hands it to the generic code table
 * command, which does the work. The description names the table, the company scope, the SQL
 * fragments for list, search and get, the messages and the log lines. Deletion is guarded by a
 * joined list of uses: the balance rule defined here plus the shared rules for stock locations.
 */
#include "commands/master/uCommandLocEstq.hpp"

#include "commands/stock/uLocalEstoqueUsos.hpp"
#include "commands/uCodeTable.hpp"

namespace {
// Balances carry 0 for "no location", so no key guards them: their table is held until the delete commits, which
// holds back every balance write (movements write balances through their trigger). One balance that is not 0 keeps
// the location, and so does a document, count or receipt that names it.
constexpr TUsoRegistro kSaldosDoLocEstq[] = {
    {.Tabela = "estoque.prdtosald",
     .Condicao = "codlocstq = :cod AND stqatual <> 0",
     .Rotulo = {},
     .Chave = false,
     .Mensagem = "Não é possível excluir: existem produtos com saldo neste local"},
};
// Joined at compile time; a new kind of reference that should block deletion in general belongs in
// the shared list, and one specific to this command in the list above.
constexpr auto kUsosLocEstq = JuntarUsos(kSaldosDoLocEstq, kUsosLocalEstoqueAbertos);
// Table, key and refusal are taken from the shared definition, so just the list of uses differs.
constexpr TExclusaoGuardada kExclusaoLocEstq{
    .Tabela = kExclusaoLocalEstoque.Tabela,
    .Chave = kExclusaoLocalEstoque.Chave,
    .Usos = kUsosLocEstq,
    .Recusa = kExclusaoLocalEstoque.Recusa,
};

constexpr std::string_view kLocEstqOrdem[] = {"nome", "cod"};
// The name is the one field a client supplies; the company column is named separately through
// CompanyColumn.
constexpr TCodeField kLocEstqCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do local"},
};
// The LEFT JOIN with COALESCE keeps locations without balance rows, at 0; balances 5 and 3 list as
// 8. Balances 5 and -5 list as 0 yet still block deletion, since that rule tests each row. A plain
// column added to ListColumns must be added to ListGroupBy too. Initializers have to follow the
// declaration order of the struct's members.
constexpr TCodeTable kLocEstq{
    .Module = "locestq",
    .ClassName = "TCommandLocEstq",
    .Table = "estoque.locstq",
    .Alias = "l",
    .Key = "cod",
    .Scope = TCompanyScope::csSession,
    .CompanyColumn = "codemp",
    .Order = kLocEstqOrdem,
    .ListColumns = "l.cod, l.nome, COALESCE(SUM(s.stqatual), 0) AS totalestq",
    .ListJoins = "LEFT JOIN estoque.prdtosald s ON s.codlocstq = l.cod",
    .ListGroupBy = "l.cod, l.nome",
    .GetColumns = "l.cod, l.codemp, l.nome",
    .SearchWhere = "UPPER(l.nome) LIKE UPPER(:termo)",
    .SearchOrder = "l.nome",
    .GetDataKey = "locestq",
    .Fields = kLocEstqCampos,
    .Exclusao = &kExclusaoLocEstq,
    .Texts =
        {.Listar = "{} local(is) de estoque",
         .Buscar = "{} local(is) encontrado(s)",
         .KeyMissing = "cod do local de estoque é obrigatório",
         .NotFound = "Local de estoque não encontrado",
         .Obter = "Local de estoque obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar local de estoque",
         .Novo = "Local de estoque cadastrado com sucesso",
         .UpdateNotFound = "Local de estoque não encontrado para alteração",
         .Alterar = "Local de estoque alterado com sucesso",
         .DeleteNotFound = "Local de estoque não encontrado para exclusão",
         .Excluir = "Local de estoque excluído com sucesso",
         .Prefix =
             {"Erro ao listar locais de estoque: ",
              "Erro ao buscar local de estoque: ",
              "Erro ao obter local de estoque: ",
              "Erro ao cadastrar local de estoque: ",
              "Erro ao alterar local de estoque: ",
              "Erro ao excluir local de estoque: "}},
    .Logs =
        {.Listar = "locestq.listar | codemp={codemp}",
         .ListarFim = "locestq.listar retornou {n} registros",
         .Buscar = "locestq.buscar | termo={termo} | codemp={codemp}",
         .Obter = "locestq.obter | cod={cod} | codemp={codemp}",
         .Novo = "locestq.novo | nome={nome} | codemp={codemp}",
         .NovoFim = "locestq.novo | cod={cod} nome={nome} codemp={codemp}",
         .Alterar = "locestq.alterar | cod={cod} | nome={nome} | codemp={codemp}",
         .AlterarFim = "locestq.alterar | cod={cod} alterado com sucesso",
         .Excluir = "locestq.excluir | cod={cod} | codemp={codemp}",
         .ExcluirFim = "locestq.excluir | cod={cod} excluído com sucesso"},
};
}  // namespace

// Adds no state of its own; kLocEstq has static storage, so it outlives any command built on it.
TCommandLocEstq::TCommandLocEstq(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kLocEstq) {}
