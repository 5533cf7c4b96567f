/*
 * Describes estoque.und, the units of measure, to the generic code-table command. The constant
 * carries the column lists, the search over short and long name, three writable fields and the
 * texts, and the constructor passes it to the base class. As no company scope is set, the units
 * are not tied to a codemp.
 */
#include "commands/master/uCommandUnd.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// A column added here should also be in ListColumns, as these three are, so that clients see what
// they sort by.
constexpr std::string_view kUndOrdem[] = {"nome", "cod", "nomedsc"};
// Only nome is required. tipn has a normaliser of its own and "I" as its default text, so a change
// to the accepted values concerns both.
constexpr TCodeField kUndCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Sigla da unidade"},
    {.Name = "nomedsc"},
    {.Name = "tipn", .Normaliser = TNormaliser::nmUnitType, .DefaultText = "I"},
};
// The key is cod, so the log templates and the missing-key text say cod, not id. Both select lists
// hold the same four columns; a new one belongs in each if list and single read are to stay alike.
constexpr TCodeTable kUnd{
    .Module = "und",
    .ClassName = "TCommandUnd",
    .Table = "estoque.und",
    .Key = "cod",
    .Order = kUndOrdem,
    .ListColumns = "cod, nome, nomedsc, tipn",
    .GetColumns = "cod, nome, nomedsc, tipn",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo) OR UPPER(nomedsc) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "und",
    .Fields = kUndCampos,
    .Texts =
        {.Listar = "{} unidade(s)",
         .Buscar = "{} unidade(s) encontrada(s)",
         .KeyMissing = "cod da unidade é obrigatório",
         .NotFound = "Unidade não encontrada",
         .Obter = "Unidade obtida com sucesso",
         .CreateFailed = "Falha ao cadastrar unidade",
         .Novo = "Unidade cadastrada com sucesso",
         .UpdateNotFound = "Unidade não encontrada para alteração",
         .Alterar = "Unidade alterada com sucesso",
         .DeleteNotFound = "Unidade não encontrada para exclusão",
         .Excluir = "Unidade excluída com sucesso",
         .Prefix =
             {"Erro ao listar unidades: ",
              "Erro ao buscar unidade: ",
              "Erro ao obter unidade: ",
              "Erro ao cadastrar unidade: ",
              "Erro ao alterar unidade: ",
              "Erro ao excluir unidade: "}},
    .Logs =
        {.Listar = "und.listar",
         .ListarFim = "und.listar retornou {n} registros",
         .Buscar = "und.buscar | termo={termo}",
         .Obter = "und.obter | cod={cod}",
         .Novo = "und.novo | nome={nome} nomedsc={nomedsc} tipn={tipn}",
         .NovoFim = "und.novo | cod={cod} nome={nome}",
         .Alterar = "und.alterar | cod={cod} | nome={nome}",
         .AlterarFim = "und.alterar | cod={cod} alterado com sucesso",
         .Excluir = "und.excluir | cod={cod}",
         .ExcluirFim = "und.excluir | cod={cod} excluída com sucesso"},
};
}  // namespace

// kUnd lives as long as the program, so the base class can rely on it for the command's whole
// life.
TCommandUnd::TCommandUnd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kUnd) {}
