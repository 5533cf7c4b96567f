/*
 * Configures the shared table command for the IPI tax-situation codes in tributacao.cstipi.
 * Requests, SQL fragments and log templates all follow the column names of this table, where the
 * row key and the visible code have names that are easy to swap. The constructor adds nothing
 * beyond passing kCSTIPI on to the base class.
 */
#include "commands/master/uCommandCSTIPI.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// These are column names, so "id" sorts by the code text and "cod" by the generated key.
constexpr std::string_view kCSTIPIOrdem[] = {"id", "cod", "nome"};
// id is listed as a required field because the user types it; cod is absent because the database
// generates it. A row with cod 12 and id "50" is therefore fetched, changed and deleted by 12,
// while 50 is only data. The creation log shows the same split: its first template has id and
// nome, and cod appears in the closing one.
constexpr TCodeField kCSTIPICampos[] = {
    {.Name = "id", .Rule = TFieldRule::frRequired, .Label = "Código CST"},
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Descrição"},
};
// The generated key is "cod"; "id" is the code text.
constexpr TCodeTable kCSTIPI{
    .Module = "cstipi",
    .ClassName = "TCommandCSTIPI",
    .Table = "tributacao.cstipi",
    .Key = "cod",
    .Order = kCSTIPIOrdem,
    .ListColumns = "cod, id, nome",
    .GetColumns = "cod, id, nome",
    .SearchWhere = "UPPER(id) LIKE UPPER(:termo) OR UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "id",
    .GetDataKey = "cstipi",
    .Fields = kCSTIPICampos,
    .Texts =
        {.Listar = "{} CST(s) IPI",
         .Buscar = "{} CST(s) encontrado(s)",
         .KeyMissing = "cod do CST IPI é obrigatório",
         .NotFound = "CST IPI não encontrado",
         .Obter = "CST IPI obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar CST IPI",
         .Novo = "CST IPI cadastrado com sucesso",
         .UpdateNotFound = "CST IPI não encontrado para alteração",
         .Alterar = "CST IPI alterado com sucesso",
         .DeleteNotFound = "CST IPI não encontrado para exclusão",
         .Excluir = "CST IPI excluído com sucesso",
         .Prefix =
             {"Erro ao listar CST IPI: ",
              "Erro ao buscar CST IPI: ",
              "Erro ao obter CST IPI: ",
              "Erro ao cadastrar CST IPI: ",
              "Erro ao alterar CST IPI: ",
              "Erro ao excluir CST IPI: "}},
    .Logs =
        {.Listar = "cstipi.listar",
         .ListarFim = "cstipi.listar retornou {n} registros",
         .Buscar = "cstipi.buscar | termo={termo}",
         .Obter = "cstipi.obter | cod={cod}",
         .Novo = "cstipi.novo | id={id} | nome={nome}",
         .NovoFim = "cstipi.novo | cod={cod} id={id} nome={nome}",
         .Alterar = "cstipi.alterar | cod={cod} | id={id} | nome={nome}",
         .AlterarFim = "cstipi.alterar | cod={cod} alterado com sucesso",
         .Excluir = "cstipi.excluir | cod={cod}",
         .ExcluirFim = "cstipi.excluir | cod={cod} excluído com sucesso"},
};
}  // namespace

TCommandCSTIPI::TCommandCSTIPI(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kCSTIPI) {}
