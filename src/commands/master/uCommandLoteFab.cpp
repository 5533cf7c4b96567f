/*
 * Describes manufacturing lots as constant data and leaves the work to the shared code-table
 * command. The sort list, the field list and the column text feed one descriptor, which the
 * constructor hands to the base class. No handler is overridden here, so a change to columns,
 * validation or messages is made in the descriptor. All of it is constexpr, so requests share no
 * mutable state through this code.
 */
#include "commands/master/uCommandLoteFab.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kLoteFabOrdem[] = {"nome", "id", "dtafab", "dtavnc"};
// The expiry date names dtafab as its lower bound: a lot made on 2024-05-10 with dtavnc 2024-05-09
// breaks the rule. NotBefore refers to the field by its Name, so renaming dtafab means changing
// both entries.
constexpr TCodeField kLoteFabCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do lote de fabricação"},
    {.Name = "dtafab", .Kind = TFieldKind::fkDate, .Rule = TFieldRule::frRequired, .Label = "Data de fabricação"},
    {.Name = "dtavnc",
     .Kind = TFieldKind::fkDate,
     .Rule = TFieldRule::frRequired,
     .Label = "Data de validade",
     .NotBefore = "dtafab"},
};
// The aliases keep the plain column names although the dates leave as text. Year-first text sorts
// in the same order as the dates, so ordering by the alias stays chronological.
constexpr std::string_view kColunas =
    "id, nome, TO_CHAR(dtafab, 'YYYY-MM-DD') AS dtafab, TO_CHAR(dtavnc, 'YYYY-MM-DD') AS dtavnc";
// Rows belong to a company through idemp, which is tied to the session and is deliberately absent
// from Fields, so it is not declared as client input. UpdateStamp is an SQL fragment, which makes
// the change date come from the database's clock.
constexpr TCodeTable kLoteFab{
    .Module = "lotefab",
    .ClassName = "TCommandLoteFab",
    .Table = "estoque.lotefab",
    .Key = "id",
    .Scope = TCompanyScope::csSession,
    .CompanyColumn = "idemp",
    .Order = kLoteFabOrdem,
    .ListColumns = kColunas,
    .GetColumns = kColunas,
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "lotefab",
    .Fields = kLoteFabCampos,
    .UpdateStamp = "dtaupd = CURRENT_DATE",
    .Texts =
        {.Listar = "{} lote(s) de fabricação",
         .Buscar = "{} lote(s) encontrado(s)",
         .KeyMissing = "id do lote de fabricação é obrigatório",
         .NotFound = "Lote de fabricação não encontrado",
         .Obter = "Lote de fabricação obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar lote de fabricação",
         .Novo = "Lote de fabricação cadastrado com sucesso",
         .UpdateNotFound = "Lote de fabricação não encontrado para alteração",
         .Alterar = "Lote de fabricação alterado com sucesso",
         .DeleteNotFound = "Lote de fabricação não encontrado para exclusão",
         .Excluir = "Lote de fabricação excluído com sucesso",
         .Prefix =
             {"Erro ao listar lotes de fabricação: ",
              "Erro ao buscar lote de fabricação: ",
              "Erro ao obter lote de fabricação: ",
              "Erro ao cadastrar lote de fabricação: ",
              "Erro ao alterar lote de fabricação: ",
              "Erro ao excluir lote de fabricação: "}},
    .Logs =
        {.Listar = "lotefab.listar | idemp={idemp}",
         .ListarFim = "lotefab.listar retornou {n} registros",
         .Buscar = "lotefab.buscar | termo={termo} | idemp={idemp}",
         .Obter = "lotefab.obter | id={id} | idemp={idemp}",
         .Novo = "lotefab.novo | nome={nome} | idemp={idemp}",
         .NovoFim = "lotefab.novo | id={id} nome={nome} idemp={idemp}",
         .Alterar = "lotefab.alterar | id={id} | nome={nome} | idemp={idemp}",
         .AlterarFim = "lotefab.alterar | id={id} alterado com sucesso",
         .Excluir = "lotefab.excluir | id={id} | idemp={idemp}",
         .ExcluirFim = "lotefab.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// kLoteFab has static storage, so it outlives every command built from it.
TCommandLoteFab::TCommandLoteFab(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kLoteFab) {}
