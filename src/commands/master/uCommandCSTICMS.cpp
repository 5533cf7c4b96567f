/*
 * Supplies the settings with which the shared table command serves the ICMS tax-situation codes
 * stored in tributacao.tribicms. The constructor passes kCSTICMS to the base class, and the base
 * class does the rest from that data. A column added to the register has to be entered in the
 * field list, the two column lists and, if it is to be logged, the log templates.
 */
#include "commands/master/uCommandCSTICMS.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kCSTICMSOrdem[] = {"codtrib", "id", "nome"};
// codtrib is text, not a number, so a code with a leading zero such as "00" keeps both characters.
constexpr TCodeField kCSTICMSCampos[] = {
    {.Name = "codtrib", .Rule = TFieldRule::frRequired, .Label = "Código CST"},
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Descrição"},
};
// The generated id is the key and codtrib is an ordinary field, so the lookup and delete templates
// name {id}. The search can uppercase codtrib directly, without a cast, because the column is
// text.
constexpr TCodeTable kCSTICMS{
    .Module = "csticms",
    .ClassName = "TCommandCSTICMS",
    .Table = "tributacao.tribicms",
    .Key = "id",
    .Order = kCSTICMSOrdem,
    .ListColumns = "id, codtrib, nome",
    .GetColumns = "id, codtrib, nome",
    .SearchWhere = "UPPER(codtrib) LIKE UPPER(:termo) OR UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "codtrib",
    .GetDataKey = "csticms",
    .Fields = kCSTICMSCampos,
    .Texts =
        {.Listar = "{} CST(s) ICMS",
         .Buscar = "{} CST(s) encontrado(s)",
         .KeyMissing = "id do CST ICMS é obrigatório",
         .NotFound = "CST ICMS não encontrado",
         .Obter = "CST ICMS obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar CST ICMS",
         .Novo = "CST ICMS cadastrado com sucesso",
         .UpdateNotFound = "CST ICMS não encontrado para alteração",
         .Alterar = "CST ICMS alterado com sucesso",
         .DeleteNotFound = "CST ICMS não encontrado para exclusão",
         .Excluir = "CST ICMS excluído com sucesso",
         .Prefix =
             {"Erro ao listar CST ICMS: ",
              "Erro ao buscar CST ICMS: ",
              "Erro ao obter CST ICMS: ",
              "Erro ao cadastrar CST ICMS: ",
              "Erro ao alterar CST ICMS: ",
              "Erro ao excluir CST ICMS: "}},
    .Logs =
        {.Listar = "csticms.listar",
         .ListarFim = "csticms.listar retornou {n} registros",
         .Buscar = "csticms.buscar | termo={termo}",
         .Obter = "csticms.obter | id={id}",
         .Novo = "csticms.novo | codtrib={codtrib} | nome={nome}",
         .NovoFim = "csticms.novo | id={id} codtrib={codtrib} nome={nome}",
         .Alterar = "csticms.alterar | id={id} | codtrib={codtrib} | nome={nome}",
         .AlterarFim = "csticms.alterar | id={id} alterado com sucesso",
         .Excluir = "csticms.excluir | id={id}",
         .ExcluirFim = "csticms.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// kCSTICMS has static storage, so it outlives every command object built on it.
TCommandCSTICMS::TCommandCSTICMS(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kCSTICMS) {}
