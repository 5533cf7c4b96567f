/*
 * Describes the manufacturers table, estoque.fbrcant, as constant data and passes it to the shared
 * code-table command, which carries out the requests. The constructor is the sole executable code;
 * columns, search condition, texts and log lines are read from the descriptor. The table is keyed
 * by cod, so the log lines name {cod} as their key placeholder.
 */
#include "commands/master/uCommandFabrCnt.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// Equal names are ordered by cod, so the list order does not vary between calls.
constexpr std::string_view kFabrCntOrdem[] = {"nome", "cod"};
constexpr TCodeField kFabrCntCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do fabricante"},
};
// Scope, company column, list mode and limits are not set, so the defaults of TCodeTable apply.
// Listar accordingly holds one count, without a total. The Prefix texts are matched by position,
// so their order must stay list, search, get, create, change, delete.
constexpr TCodeTable kFabrCnt{
    .Module = "fabrcnt",
    .ClassName = "TCommandFabrCnt",
    .Table = "estoque.fbrcant",
    .Key = "cod",
    .Order = kFabrCntOrdem,
    .ListColumns = "cod, nome",
    .GetColumns = "cod, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "fabrcnt",
    .Fields = kFabrCntCampos,
    .Texts =
        {.Listar = "{} fabricante(s)",
         .Buscar = "{} fabricante(s) encontrado(s)",
         .KeyMissing = "cod do fabricante é obrigatório",
         .NotFound = "Fabricante não encontrado",
         .Obter = "Fabricante obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar fabricante",
         .Novo = "Fabricante cadastrado com sucesso",
         .UpdateNotFound = "Fabricante não encontrado para alteração",
         .Alterar = "Fabricante alterado com sucesso",
         .DeleteNotFound = "Fabricante não encontrado para exclusão",
         .Excluir = "Fabricante excluído com sucesso",
         .Prefix =
             {"Erro ao listar fabricantes: ",
              "Erro ao buscar fabricante: ",
              "Erro ao obter fabricante: ",
              "Erro ao cadastrar fabricante: ",
              "Erro ao alterar fabricante: ",
              "Erro ao excluir fabricante: "}},
    .Logs =
        {.Listar = "fabrcnt.listar",
         .ListarFim = "fabrcnt.listar retornou {n} registros",
         .Buscar = "fabrcnt.buscar | termo={termo}",
         .Obter = "fabrcnt.obter | cod={cod}",
         .Novo = "fabrcnt.novo | nome={nome}",
         .NovoFim = "fabrcnt.novo | cod={cod} nome={nome}",
         .Alterar = "fabrcnt.alterar | cod={cod} | nome={nome}",
         .AlterarFim = "fabrcnt.alterar | cod={cod} alterado com sucesso",
         .Excluir = "fabrcnt.excluir | cod={cod}",
         .ExcluirFim = "fabrcnt.excluir | cod={cod} excluído com sucesso"},
};
}  // namespace

// The descriptor has static storage duration and outlives the command.
TCommandFabrCnt::TCommandFabrCnt(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kFabrCnt) {}
