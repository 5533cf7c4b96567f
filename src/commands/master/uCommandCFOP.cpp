/*
 * Holds the CFOP register as constant data (table, columns, rules, messages and log templates) and
 * binds it to the shared table command through the constructor. No handler is written here, so
 * behaviour is changed through the settings of kCFOP. The order and field lists come first because
 * kCFOP is initialised from them, and column names have to agree between the SQL fragments, the
 * fields and the log placeholders.
 */
#include "commands/master/uCommandCFOP.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kCFOPOrdem[] = {"codop", "id", "nome"};
// codop is an integer that must be above zero: 5102 passes, 0 is refused.
constexpr TCodeField kCFOPCampos[] = {
    {.Name = "codop", .Kind = TFieldKind::fkInt, .Rule = TFieldRule::frPositive, .Label = "Código CFOP inválido"},
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Descrição"},
};
// The listing is paged, 500 rows by default and 1000 at most, so its text takes two numbers, as in
// "500 de 620 CFOP(s)", where the search text takes one. The search casts codop to text because
// LIKE does not work on an integer column.
constexpr TCodeTable kCFOP{
    .Module = "cfop",
    .ClassName = "TCommandCFOP",
    .Table = "tributacao.cfop",
    .Key = "id",
    .CompanyColumn = "codemp",
    .ListMode = TListMode::lmPaged,
    .DefaultLimit = 500,
    .MaxLimit = 1000,
    .Order = kCFOPOrdem,
    .BlankOrder = "id",
    .ListColumns = "id, codemp, codop, nome",
    .GetColumns = "id, codemp, codop, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo) OR CAST(codop AS TEXT) LIKE :termo",
    .SearchOrder = "codop",
    .GetDataKey = "cfop",
    .Fields = kCFOPCampos,
    .Texts =
        {.Listar = "{} de {} CFOP(s)",
         .Buscar = "{} CFOP(s) encontrado(s)",
         .KeyMissing = "ID do CFOP é obrigatório",
         .NotFound = "CFOP não encontrado",
         .Obter = "CFOP obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar CFOP",
         .Novo = "CFOP cadastrado com sucesso",
         .UpdateNotFound = "CFOP não encontrado para alteração",
         .Alterar = "CFOP alterado com sucesso",
         .DeleteNotFound = "CFOP não encontrado para exclusão",
         .Excluir = "CFOP excluído com sucesso",
         .Prefix =
             {"Erro ao listar CFOPs: ",
              "Erro ao buscar CFOPs: ",
              "Erro ao obter CFOP: ",
              "Erro ao cadastrar CFOP: ",
              "Erro ao alterar CFOP: ",
              "Erro ao excluir CFOP: "}},
    .Logs =
        {.Listar = "cfop.listar | pagina={pagina} | limite={limite}",
         .ListarFim = "cfop.listar retornou {n} de {total}",
         .Buscar = "cfop.buscar | termo={termo}",
         .BuscarFim = "cfop.buscar retornou {n} registros",
         .Obter = "cfop.obter | id={id}",
         .ObterFim = "cfop.obter | id={id} retornado com sucesso",
         .Novo = "cfop.novo | codemp={codemp} | codop={codop} | nome={nome}",
         .NovoFim = "cfop.novo | Novo CFOP id={id} codop={codop} nome={nome}",
         .Alterar = "cfop.alterar | id={id} | codop={codop} | nome={nome}",
         .AlterarFim = "cfop.alterar | id={id} alterado com sucesso",
         .Excluir = "cfop.excluir | id={id}",
         .ExcluirFim = "cfop.excluir | id={id} excluído com sucesso"},
};
}  // namespace

TCommandCFOP::TCommandCFOP(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kCFOP) {}
