/*
 * Describes tributacao.trib, the tax profiles of a company, to the generic code-table command, and
 * adds a guard on deletion. Writes go through the field list, which turns blank codes into NULL;
 * reads go through the select lists, which turn NULL back into 0 or an empty text and add the
 * names behind the codes. The deletion guard names the product table whose rows hold a profile in
 * place. The field list, the select lists and the guard describe the same row and have to change
 * together.
 */
#include "commands/master/uCommandTrib.hpp"

#include "commands/uCodeTable.hpp"
#include "commands/uRegistroEmUso.hpp"

namespace {
// A profile that products of the company still carry stays; their key to it holds back one written meanwhile.
constexpr TUsoRegistro kProdutosDaTrib[] = {
    {"estoque.prdto", "codemp = :codemp AND codtrib = :id", "produto(s) usa(m) esta tributação", true},
};
// Chave and the condition of the use share the parameter names :id and :codemp, so one pair of
// values serves both. Matching codemp as well as id keeps the deletion inside the session's
// company. Recusa has two slots that read as a count and the text of the use, as in "Não é
// possível excluir: 3 produto(s) usa(m) esta tributação".
constexpr TExclusaoGuardada kExclusaoTrib{
    .Tabela = "tributacao.trib",
    .Chave = "id = :id AND codemp = :codemp",
    .Usos = kProdutosDaTrib,
    .Recusa = "Não é possível excluir: {} {}",
};

using enum TFieldKind;
// Names double as column names, since no entry sets Column. Optional codes are normalised so that
// "no code" is stored as NULL: a cfop of 0 becomes NULL and is answered as 0 again by the COALESCE
// in kColunasObter, and an empty cstipi makes the same round trip as ''. orig has no normaliser,
// so a 0 there stays a value that the lookup in tributacao.cst can match. A new nullable column
// needs its COALESCE too if clients are to get a plain value.
constexpr TCodeField kTribCampos[] = {
    {.Name = "nome", .Rule = TFieldRule::frRequired, .Label = "Nome"},
    {.Name = "cfopaut", .Kind = fkBool},
    {.Name = "cfop", .Kind = fkInt, .Normaliser = TNormaliser::nmNullIfZero},
    {.Name = "orig", .Kind = fkInt},
    {.Name = "tribicms", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "tipicms", .Kind = fkInt},
    {.Name = "icms", .Kind = fkPercent},
    {.Name = "subicms", .Kind = fkDecimal},
    {.Name = "bcicms", .Kind = fkDecimal},
    {.Name = "cstipi", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "ipi", .Kind = fkDecimal},
    {.Name = "cstpis", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "pis", .Kind = fkPercent},
    {.Name = "cstcofins", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "cofins", .Kind = fkPercent},
    {.Name = "iss", .Kind = fkPercent},
    {.Name = "regime", .Kind = fkInt},
    {.Name = "tipo", .Kind = fkInt},
    {.Name = "natop"},
    {.Name = "cfop_f", .Kind = fkInt, .Normaliser = TNormaliser::nmNullIfZero},
    {.Name = "cfop_st", .Kind = fkInt, .Normaliser = TNormaliser::nmNullIfZero},
    {.Name = "tribicms_st", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "tribicms_fs", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "aliqcupom", .Normaliser = TNormaliser::nmNullIfEmpty},
    {.Name = "vl_fethab", .Kind = fkDecimal},
    {.Name = "vl_iago", .Kind = fkDecimal},
    {.Name = "aliq_icms_cte", .Kind = fkPercent},
};

// Each name is also an output column of ListColumns, so an ORDER BY can use it without the alias
// t.
constexpr std::string_view kTribOrdem[] = {"nome", "id", "regime"};

// tipo and aliq_icms_cte are stored but answered as 0.
constexpr std::string_view kColunasObter = R"sql(t.id, t.nome, t.regime, 0 AS tipo, t.natop,
       COALESCE(t.cfopaut, FALSE) AS cfopaut, COALESCE(t.cfop, 0) AS cfop, COALESCE(t.orig, 0) AS orig,
       COALESCE(t.tribicms, '') AS tribicms, COALESCE(t.tipicms, 0) AS tipicms, COALESCE(t.icms, 0) AS icms,
       COALESCE(t.subicms, 0) AS subicms, COALESCE(t.bcicms, 0) AS bcicms, COALESCE(t.cstipi, '') AS cstipi,
       COALESCE(t.ipi, 0) AS ipi, COALESCE(t.cstpis, '') AS cstpis, COALESCE(t.pis, 0) AS pis,
       COALESCE(t.cstcofins, '') AS cstcofins, COALESCE(t.cofins, 0) AS cofins, COALESCE(t.iss, 0) AS iss,
       COALESCE(t.cfop_f, 0) AS cfop_f, COALESCE(t.cfop_st, 0) AS cfop_st,
       COALESCE(t.tribicms_st, '') AS tribicms_st, COALESCE(t.tribicms_fs, '') AS tribicms_fs,
       COALESCE(t.aliqcupom, '') AS aliqcupom, COALESCE(t.vl_fethab, 0) AS vl_fethab,
       COALESCE(t.vl_iago, 0) AS vl_iago, 0 AS aliq_icms_cte,
       COALESCE((SELECT c.nome FROM tributacao.cfop c WHERE c.codop = t.cfop), '') AS cfop_nome,
       COALESCE((SELECT c.nome FROM tributacao.cfop c WHERE c.codop = t.cfop_f), '') AS cfop_f_nome,
       COALESCE((SELECT c.nome FROM tributacao.cfop c WHERE c.codop = t.cfop_st), '') AS cfop_st_nome,
       COALESCE((SELECT i.nome FROM tributacao.tribicms i WHERE i.codtrib = t.tribicms), '') AS tribicms_nome,
       COALESCE((SELECT i.nome FROM tributacao.tribicms i WHERE i.codtrib = t.tribicms_st), '')
           AS tribicms_st_nome,
       COALESCE((SELECT i.nome FROM tributacao.tribicms i WHERE i.codtrib = t.tribicms_fs), '')
           AS tribicms_fs_nome,
       COALESCE((SELECT o.codigo || ' - ' || o.nome FROM tributacao.cst o WHERE o.id = t.orig), '') AS orig_nome,
       COALESCE((SELECT p.nome FROM tributacao.cstipi p WHERE p.id = t.cstipi), '') AS cstipi_nome)sql";

// The alias t is written into both select lists, SearchWhere and SearchOrder, and the subqueries
// refer back to it, so renaming it means editing them all. Names come from scalar subqueries
// instead of joins: a profile whose code has no match keeps its row and gets '' as the name, but a
// lookup that found two rows would make the statement fail. The list resolves only the cfop name,
// the single read the others too. InsertStampColumns and InsertStampValues pair up by position,
// here dtacd with now().
constexpr TCodeTable kTrib{
    .Module = "trib",
    .ClassName = "TCommandTrib",
    .Table = "tributacao.trib",
    .Alias = "t",
    .Key = "id",
    .Scope = TCompanyScope::csSession,
    .CompanyColumn = "codemp",
    .Order = kTribOrdem,
    .ListColumns =
        "t.id, t.nome, t.regime, t.natop, COALESCE(t.cfop, 0) AS cfop, "
        "COALESCE((SELECT c.nome FROM tributacao.cfop c WHERE c.codop = t.cfop), '') AS cfop_nome",
    .GetColumns = kColunasObter,
    .SearchWhere = "UPPER(t.nome) LIKE UPPER(:termo)",
    .SearchOrder = "t.nome",
    .GetDataKey = "trib",
    .Fields = kTribCampos,
    .InsertStampColumns = "dtacd",
    .InsertStampValues = "now()",
    .StampUser = true,
    .Exclusao = &kExclusaoTrib,
    .Texts =
        {.Listar = "{} tributação(ões)",
         .Buscar = "{} registro(s) encontrado(s)",
         .KeyMissing = "id da tributação é obrigatório",
         .NotFound = "Tributação não encontrada",
         .Obter = "Tributação obtida com sucesso",
         .CreateFailed = "Falha ao cadastrar tributação",
         .Novo = "Tributação cadastrada com sucesso",
         .UpdateNotFound = "Tributação não encontrada para alteração",
         .Alterar = "Tributação alterada com sucesso",
         .DeleteNotFound = "Tributação não encontrada para exclusão",
         .Excluir = "Tributação excluída com sucesso",
         .Prefix =
             {"Erro ao listar tributações: ",
              "Erro ao buscar tributações: ",
              "Erro ao obter tributação: ",
              "Erro ao cadastrar tributação: ",
              "Erro ao alterar tributação: ",
              "Erro ao excluir tributação: "}},
    .Logs =
        {.Listar = "trib.listar | codemp={codemp}",
         .ListarFim = "trib.listar retornou {n} registros",
         .Buscar = "trib.buscar | codemp={codemp} | termo={termo}",
         .Obter = "trib.obter | id={id} | codemp={codemp}",
         .Novo = "trib.novo | codemp={codemp} | nome={nome}",
         .NovoFim = "trib.novo | id={id} nome={nome}",
         .Alterar = "trib.alterar | id={id} | nome={nome}",
         .AlterarFim = "trib.alterar | id={id} alterado com sucesso",
         .Excluir = "trib.excluir | id={id} | codemp={codemp}",
         .ExcluirFim = "trib.excluir | id={id} excluído com sucesso"},
};
}  // namespace

// kTrib and the guard it points to have static storage, so the pointer in Exclusao stays valid for
// the commands built here.
TCommandTrib::TCommandTrib(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCodeTableCommand(sessions, pool, std::move(token), kTrib) {}
