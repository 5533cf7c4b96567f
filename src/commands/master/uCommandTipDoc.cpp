/*
 * Supplies the data that turns the generic code-table command into the one for geral.tpodoc, with
 * no behaviour of its own. One constant gathers the table name, key, select lists, search
 * condition, writable fields, answer texts and log templates, and the constructor passes it to the
 * base class. Rows belong to the session's company through codemp. A new column has to be added to
 * the field list and to the select lists together, or it is written without being answered, or the
 * reverse.
 */
#include "commands/master/uCommandTipDoc.hpp"

#include "commands/uCodeTable.hpp"

namespace {
constexpr std::string_view kTipDocOrdem[] = {"nome", "cod", "mod"};
// Clients send the name "mod", while SQL needs the quoted spelling that the select lists also use,
// so only this entry sets Column. The two flags have no rule or label of their own.
constexpr TCodeField kTipDocCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome do tipo de documento"},
    {.Name = "mod", .Rule = TFieldRule::frRequired, .Label = "Modelo (mod)", .Column = "\"mod\""},
    {.Name = "fiscal", .Kind = TFieldKind::fkBool},
    {.Name = "noestoque", .Kind = TFieldKind::fkBool},
};
// Designated initialisers must keep the declaration order of TCodeTable, so a new entry goes in
// its declared place. SearchWhere has an OR at its top level and needs brackets wherever it is
// joined to another condition by AND.
constexpr TCodeTable kTipDoc{
    .Module = "tipdoc",
    .ClassName = "TCommandTipDoc",
    .Table = "geral.tpodoc",
    .Key = "cod",
    .Scope = TCompanyScope::csSession,
    .CompanyColumn = "codemp",
    .Order = kTipDocOrdem,
    .ListColumns = "cod, nome, \"mod\", fiscal, noestoque",
    .GetColumns = "cod, codemp, nome, \"mod\", fiscal, noestoque",
    .SearchWhere = "UPPER(nome) LIKE UPPER(:termo) OR UPPER(\"mod\") LIKE UPPER(:termo)",
    .SearchOrder = "nome",
    .GetDataKey = "tipdoc",
    .Fields = kTipDocCampos,
    .Texts =
        {.Listar = "{} tipo(s) de documento",
         .Buscar = "{} tipo(s) encontrado(s)",
         .KeyMissing = "cod do tipo de documento é obrigatório",
         .NotFound = "Tipo de documento não encontrado",
         .Obter = "Tipo de documento obtido com sucesso",
         .CreateFailed = "Falha ao cadastrar tipo de documento",
         .Novo = "Tipo de documento cadastrado com sucesso",
         .UpdateNotFound = "Tipo de documento não encontrado para alteração",
         .Alterar = "Tipo de documento alterado com sucesso",
         .DeleteNotFound = "Tipo de documento não encontrado para exclusão",
         .Excluir = "Tipo de documento excluído com sucesso",
         .Prefix =
             {"Erro ao listar tipos de documento: ",
              "Erro ao buscar tipo de documento: ",
              "Erro ao obter tipo de documento: ",
              "Erro ao cadastrar tipo de documento: ",
              "Erro ao alterar tipo de documento: ",
              "Erro ao excluir tipo de documento: "}},
    .Logs =
        {.Listar = "tipdoc.listar | codemp={codemp}",
         .ListarFim = "tipdoc.listar retornou {n} registros",
         .Buscar = "tipdoc.buscar | termo={termo} | codemp={codemp}",
         .Obter = "tipdoc.obter | cod={cod} | codemp={codemp}",
         .Novo = "tipdoc.novo | nome={nome} mod={mod} | codemp={codemp}",
         .NovoFim = "tipdoc.novo | cod={cod} nome={nome} codemp={codemp}",
         .Alterar = "tipdoc.alterar | cod={cod} | nome={nome} | codemp={codemp}",
         .AlterarFim = "tipdoc.alterar | cod={cod} alterado com sucesso",
         .Excluir = "tipdoc.excluir | cod={cod} | codemp={codemp}",
         .ExcluirFim = "tipdoc.excluir | cod={cod} excluído com sucesso"},
};
}  // namespace

// kTipDoc has static storage, so it outlives the commands built on it.
TCommandTipDoc::TCommandTipDoc(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kTipDoc) {}
