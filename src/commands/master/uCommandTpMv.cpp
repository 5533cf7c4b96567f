/*
 * Describes estoque.tpmv, a plain table of id and name, to the generic code-table command. The
 * constant holds the SQL fragments, the single writable field and the Portuguese texts, and the
 * constructor hands it to the base class, which does the work. No company scope is set, so neither
 * the columns nor the log templates mention codemp.
 */
#include "commands/master/uCommandTpMv.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kTpMvOrdem[] = {"nome", "id"};
// The key id is absent here because it identifies a row and is not a field to write.
constexpr TCodeField kTpMvCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do tipo de movimentação"},
};
// Scope and CompanyColumn are left out and keep the defaults of TCodeTable. Answer texts use the
// positional slot {}, while log templates use named ones such as {n} or {nome}; the two styles
// must not be mixed up when a text is moved.
constexpr TCodeTable kTpMv{
    .Module = "tpmv",
    .ClassName = "TCommandTpMv",
    .Table = "estoque.tpmv",
    .Key = "id",
    .Order = kTpMvOrdem,
    .ListColumns = "id, nome",
    .GetColumns = "id, nome",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "tpmv",
    .Fields = kTpMvCampos,
    .Texts =
        {.Listar = "{} tipo(s) de movimentação",
         .Buscar = "{} tipo(s) encontrado(s)",
         .KeyMissing = "id do tipo de movimentação é obrigatório",
         .NotFound = "Tipo de movimentação não encontrado",
         .Obter = "Tipo de movimentação obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar tipo de movimentação",
         .Novo = "Tipo de movimentação cadastrado com sucesso",
         .UpdateNotFound = "Tipo de movimentação não encontrado para alteração",
         .Alterar = "Tipo de movimentação alterado com sucesso",
         .DeleteNotFound = "Tipo de movimentação não encontrado para exclusão",
         .Excluir = "Tipo de movimentação excluído com sucesso",
         .Prefix =
             {"Erro ao listar tipos de movimentação: ",
              "Erro ao buscar tipo de movimentação: ",
              "Erro ao obter tipo de movimentação: ",
              "Erro ao cadastrar tipo de movimentação: ",
              "Erro ao alterar tipo de movimentação: ",
              "Erro ao excluir tipo de movimentação: "}},
    .Logs =
        {.Listar = "tpmv.listar",
         .ListarFim = "tpmv.listar retornou {n} registros",
         .Buscar = "tpmv.buscar | termo={termo}",
         .Obter = "tpmv.obter | id={id}",
         .Novo = "tpmv.novo | nome={nome}",
         .NovoFim = "tpmv.novo | id={id} nome={nome}",
         .Alterar = "tpmv.alterar | id={id} | nome={nome}",
         .AlterarFim = "tpmv.alterar | id={id} alterado com sucesso",
         .Excluir = "tpmv.excluir | id={id}",
         .ExcluirFim = "tpmv.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// The token is moved on to the base, so it must not be read here afterwards.
TCommandTpMv::TCommandTpMv(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kTpMv) {}
