/*
 * Describes the production situations as data and leaves the work to the generic code-table
 * command. The constructor passes kSitPrd, which holds the table, key, columns, field rules,
 * messages and log lines, to TCodeTableCommand. No statement or handler is written here, so a
 * change of behaviour for this module is a change in the description.
 */
#include "commands/master/uCommandSitPrd.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kSitPrdOrdem[] = {"nome", "id", "sigla"};
// Name and abbreviation are marked as required and carry the label for their messages, while cor
// keeps the default rule. A new column has to be added here and in both column lists of kSitPrd.
constexpr TCodeField kSitPrdCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome da situação"},
    {.Name = "sigla", .Rule = TFieldRule::frRequired, .Label = "Sigla da situação"},
    {.Name = "cor"},
};
// The search puts both sides in upper case, so a term matches the name or the abbreviation in
// either case. Placeholders differ by group: the texts use a plain {}, the logs use named ones
// such as {id}. Prefix goes by position, in the order list, search, get, create, alter, delete, so
// swapping two entries would mislabel errors.
constexpr TCodeTable kSitPrd{
    .Module = "sitprd",
    .ClassName = "TCommandSitPrd",
    .Table = "industria.tb004",
    .Key = "id",
    .Order = kSitPrdOrdem,
    .ListColumns = "id, cor, sigla, nome",
    .GetColumns = "id, cor, sigla, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo) OR UPPER(sigla) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "sitprd",
    .Fields = kSitPrdCampos,
    .Texts =
        {.Listar = "{} situação(ões) de produção",
         .Buscar = "{} situação(ões) encontrada(s)",
         .KeyMissing = "id da situação é obrigatório",
         .NotFound = "Situação de produção não encontrada",
         .Obter = "Situação obtida com sucesso",
         .CreateFailed = "Falha ao cadastrar situação de produção",
         .Novo = "Situação de produção cadastrada com sucesso",
         .UpdateNotFound = "Situação de produção não encontrada para alteração",
         .Alterar = "Situação de produção alterada com sucesso",
         .DeleteNotFound = "Situação de produção não encontrada para exclusão",
         .Excluir = "Situação de produção excluída com sucesso",
         .Prefix =
             {"Erro ao listar situações de produção: ",
              "Erro ao buscar situação de produção: ",
              "Erro ao obter situação de produção: ",
              "Erro ao cadastrar situação de produção: ",
              "Erro ao alterar situação de produção: ",
              "Erro ao excluir situação de produção: "}},
    .Logs =
        {.Listar = "sitprd.listar",
         .ListarFim = "sitprd.listar retornou {n} registros",
         .Buscar = "sitprd.buscar | termo={termo}",
         .Obter = "sitprd.obter | id={id}",
         .Novo = "sitprd.novo | nome={nome} | sigla={sigla}",
         .NovoFim = "sitprd.novo | id={id} nome={nome}",
         .Alterar = "sitprd.alterar | id={id} | nome={nome}",
         .AlterarFim = "sitprd.alterar | id={id} alterado com sucesso",
         .Excluir = "sitprd.excluir | id={id}",
         .ExcluirFim = "sitprd.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// The description has static storage, so it outlives each command object built on it.
TCommandSitPrd::TCommandSitPrd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kSitPrd) {}
