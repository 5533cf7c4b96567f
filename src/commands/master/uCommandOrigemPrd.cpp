/*
 * Describes product origins as constant data, stored in tributacao.cst, and passes that descriptor
 * to the shared code-table command. Nothing is overridden, so the descriptor alone sets this
 * module's sort keys, required fields, search and messages.
 */
#include "commands/master/uCommandOrigemPrd.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// These names also appear in ListColumns; keep the two in step when adding a sort key. The code
// leads here and is the search order as well.
constexpr std::string_view kOrigemPrdOrdem[] = {"codigo", "id", "nome"};
// Both fields are required, and neither declares a Kind or a Normaliser, unlike the state code of
// the municipalities.
constexpr TCodeField kOrigemPrdCampos[] = {
    {.Name = "codigo", .Rule = TFieldRule::frRequired, .Label = "Código"},
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Descrição"},
};
// A search accepts a row on either column, with one termo parameter serving both tests: the
// pattern "%nac%" finds a row named "Nacional" whatever its code. No company scope or column is
// set, so the descriptor does not tie rows to a company.
constexpr TCodeTable kOrigemPrd{
    .Module = "origemprd",
    .ClassName = "TCommandOrigemPrd",
    .Table = "tributacao.cst",
    .Key = "id",
    .Order = kOrigemPrdOrdem,
    .ListColumns = "id, codigo, nome",
    .GetColumns = "id, codigo, nome",
    .SearchWhere = "UPPER(codigo) LIKE UPPER(:termo) OR UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "codigo",
    .GetDataKey = "origem",
    .Fields = kOrigemPrdCampos,
    .Texts =
        {.Listar = "{} origem(ns) de produto",
         .Buscar = "{} origem(ns) encontrada(s)",
         .KeyMissing = "ID da origem é obrigatório",
         .NotFound = "Origem não encontrada",
         .Obter = "Origem obtida com sucesso",
         .CreateFailed = "Falha ao cadastrar origem",
         .Novo = "Origem cadastrada com sucesso",
         .UpdateNotFound = "Origem não encontrada para alteração",
         .Alterar = "Origem alterada com sucesso",
         .DeleteNotFound = "Origem não encontrada para exclusão",
         .Excluir = "Origem excluída com sucesso",
         .Prefix =
             {"Erro ao listar origens: ",
              "Erro ao buscar origens: ",
              "Erro ao obter origem: ",
              "Erro ao cadastrar origem: ",
              "Erro ao alterar origem: ",
              "Erro ao excluir origem: "}},
    .Logs =
        {.Listar = "origemprd.listar",
         .ListarFim = "origemprd.listar retornou {n} registros",
         .Buscar = "origemprd.buscar | termo={termo}",
         .Obter = "origemprd.obter | id={id}",
         .Novo = "origemprd.novo | codigo={codigo} | nome={nome}",
         .NovoFim = "origemprd.novo | id={id} codigo={codigo} nome={nome}",
         .Alterar = "origemprd.alterar | id={id} | codigo={codigo} | nome={nome}",
         .AlterarFim = "origemprd.alterar | id={id} alterado com sucesso",
         .Excluir = "origemprd.excluir | id={id}",
         .ExcluirFim = "origemprd.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// The descriptor is a namespace-scope constant, so it stays valid for as long as any command uses
// it. The token is moved on to the base and must not be read in this constructor's body.
TCommandOrigemPrd::TCommandOrigemPrd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kOrigemPrd) {}
