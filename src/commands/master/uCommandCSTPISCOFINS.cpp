/*
 * Configures the shared table command for the PIS/COFINS codes, whose rows live in
 * tributacao.cstcofins. Unlike a register with a generated key, the user supplies the key here,
 * and most of the special switches in kCSTPISCOFINS follow from that. The constructor hands the
 * settings to the base class, which carries out the commands.
 */
#include "commands/master/uCommandCSTPISCOFINS.hpp"

#include "commands/uCodeTable.hpp"

namespace {
// With no generated number beside the code, these two columns are all there is to sort by.
constexpr std::string_view kCSTPISCOFINSOrdem[] = {"id", "nome"};
// id is marked as not updated because it identifies the row: a change sent for code "01" can give
// it a new nome but cannot turn it into "02". The CreateFailed text speaks of confirming the
// creation because the new row is read back after the insert.
constexpr TCodeField kCSTPISCOFINSCampos[] = {
    {.Name = "id", .Rule = TFieldRule::frRequired, .Label = "Código CST", .Updated = false},
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Descrição"},
};
// The key is the code itself: created then read back, changed only in its name, deleted without a look-up,
// and the family writes no server log lines of its own.
constexpr TCodeTable kCSTPISCOFINS{
    .Module = "cstpiscofins",
    .ClassName = "TCommandCSTPISCOFINS",
    .Table = "tributacao.cstcofins",
    .Key = "id",
    .KeyKind = TKeyKind::kkCode,
    .Order = kCSTPISCOFINSOrdem,
    .TotalIsRows = true,
    .ListColumns = "id, nome",
    .GetColumns = "id, nome",
    .SearchWhere = "UPPER(id) LIKE UPPER(:termo) OR UPPER(nome) LIKE UPPER(:termo)",
    .SearchOrder = "id",
    .GetDataKey = "cstpiscofins",
    .Fields = kCSTPISCOFINSCampos,
    .RereadAfterInsert = true,
    .DeleteChecksExistence = false,
    .UpdateAnswersAfetados = false,
    .KeyLabel = "Código CST",
    .DispatchLines = false,
    .Texts =
        {.Listar = "{} CST(s) PIS/COFINS",
         .Buscar = "{} CST(s) encontrado(s)",
         .KeyMissing = "id do CST PIS/COFINS é obrigatório",
         .NotFound = "CST PIS/COFINS não encontrado",
         .Obter = "CST PIS/COFINS obtido com sucesso",
         .CreateFailed = "Falha ao confirmar cadastro de CST PIS/COFINS",
         .Novo = "CST PIS/COFINS cadastrado com sucesso",
         .UpdateNotFound = "CST PIS/COFINS não encontrado para alteração",
         .Alterar = "CST PIS/COFINS alterado com sucesso",
         .DeleteNotFound = "CST PIS/COFINS não encontrado para exclusão",
         .Excluir = "CST PIS/COFINS excluído com sucesso",
         .Prefix =
             {"Erro ao listar CST PIS/COFINS: ",
              "Erro ao buscar CST PIS/COFINS: ",
              "Erro ao obter CST PIS/COFINS: ",
              "Erro ao cadastrar CST PIS/COFINS: ",
              "Erro ao alterar CST PIS/COFINS: ",
              "Erro ao excluir CST PIS/COFINS: "}},
};
}  // namespace

// The token is taken by value and moved on, so it must not be used here after the base class is
// initialised.
TCommandCSTPISCOFINS::TCommandCSTPISCOFINS(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kCSTPISCOFINS) {}
