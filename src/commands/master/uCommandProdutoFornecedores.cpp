/*
 * Keeps the links between supplier item codes and products, and resolves a supplier's line to a
 * product. Execute hands the command name and a table of handlers to Dispatch, and the chosen
 * handler reads its parameters, runs its statements and builds the answer. Links are switched off
 * rather than deleted: listing shows the active ones, removal clears the flag, and linking the
 * same supplier code again revives the row. The statements are bound to the current company, so
 * the same supplier code can point to different products in two companies.
 */
#include "commands/master/uCommandProdutoFornecedores.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "commands/uFornecedorItemResolver.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The product of a link sits in the link's codemp_produto, read through the row as JSON so the statement also runs
// where that column does not exist yet (then the link's own company).
constexpr TSql kSqlListar{"produto.fornecedores.listar", R"sql(
SELECT pf.id, pf.codemp, pf.codprd, pf.codfrn, pf.cod_frn, pf.desc_frn, pf.und_frn, COALESCE(pf.fator, 1) AS fator,
       pf.ativo, pf.dtacd, COALESCE(p.nome, '') AS nome_produto,
       COALESCE(p.und_nome, CAST(p.codund AS text), '') AS und_produto,
       COALESCE(NULLIF(f.nomefnt, ''), f.nome, '') AS nome_fornecedor
  FROM estoque.produto_fornecedores pf
  LEFT JOIN estoque.prdto p ON p.codemp = COALESCE(CAST(to_jsonb(pf) ->> 'codemp_produto' AS integer), pf.codemp) AND p.cod = pf.codprd
  LEFT JOIN geral.frndor f ON f.cod = pf.codfrn
 WHERE pf.codemp = :codemp AND pf.ativo = TRUE
   AND (CAST(:codprd AS integer) <= 0 OR pf.codprd = :codprd)
   AND (CAST(:codfrn AS integer) <= 0 OR pf.codfrn = :codfrn)
 ORDER BY pf.codfrn, pf.cod_frn
)sql"};
}  // namespace

// Both filters are optional, since the statement ignores a value of zero or less. With codprd 15
// and no codfrn, the active links of product 15 come back for every supplier. The left joins keep
// a link whose product or supplier row is not found and give it empty names.
TServerResponse TCommandProdutoFornecedores::ProcessListar(const ordered_json& params) {
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"codemp", CurrentCompanyID()},
         {"codprd", ReadInt(params, "codprd", 0)},
         {"codfrn", ReadInt(params, "codfrn", 0)}}
    );
    return Ok("Vínculos carregados", {{"vinculos", std::move(rows)}});
}

namespace {
// The conflict key is company, supplier and supplier code, so a code leads to one product at a
// time. If code A1 of a supplier points to product 10 and is saved again with product 12, the same
// row moves to 12, becomes active and keeps its id and dtacd. ON CONFLICT needs a unique index on
// exactly these three columns; without it PostgreSQL rejects the statement.
constexpr TSql kSqlVincular{"produto.fornecedores.vincular", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)
VALUES (:codemp, :codprd, :codfrn, :cod_frn, :desc_frn, :und_frn, :fator, TRUE, now())
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE
   SET codprd = EXCLUDED.codprd, desc_frn = EXCLUDED.desc_frn, und_frn = EXCLUDED.und_frn,
       fator = EXCLUDED.fator, ativo = TRUE, dtaalt = now()
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandProdutoFornecedores::ProcessVincular(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd", 0);
    const int codfrn = ReadInt(params, "codfrn", 0);
    const std::string codFrn = ReadText(params, "cod_frn", {}, true);
    double fator = ReadDecimal(params, "fator", 1);
    // Product, supplier and supplier code are checked before the insert because they make up the
    // link. A blank supplier code would also put all uncoded items of a supplier on one conflict
    // key, each save replacing the one before.
    if (codprd == 0) Refuse("codprd é obrigatório");
    if (codfrn == 0) Refuse("codfrn é obrigatório");
    if (codFrn.empty()) Refuse("cod_frn é obrigatório");
    // Zero and negative factors become 1, while 0.5 stays as it is. Writing the test as a negation
    // also catches NaN, for which every comparison is false.
    if (!(fator > 0)) fator = 1;
    // The product's company is checked by the link table's own trigger, with its advice on shared products.
    RequireReachable(TCompanyRef::Fornecedor, codfrn);
    const ordered_json id = ExecuteScalar(
        kSqlVincular,
        {{"codemp", CurrentCompanyID()},
         {"codprd", codprd},
         {"codfrn", codfrn},
         {"cod_frn", codFrn},
         {"desc_frn", ReadText(params, "desc_frn", {}, true)},
         {"und_frn", ReadText(params, "und_frn", {}, true)},
         {"fator", fator}}
    );
    // The id comes from RETURNING, which yields it for an updated row as well as for a new one, so
    // the caller need not know which happened.
    return Ok("Vínculo salvo", {{"id", static_cast<int>(ValueInt64(id))}});
}

namespace {
// The company in the condition keeps an id of another company from being switched off. The row
// stays in the table, which is what lets a later link with the same key bring it back.
constexpr TSql kSqlDesvincular{"produto.fornecedores.desvincular", R"sql(
UPDATE estoque.produto_fornecedores SET ativo = FALSE, dtaalt = now() WHERE id = :id AND codemp = :codemp
)sql"};
constexpr TSql kSqlVinculoAlheio{"produto.fornecedores.desvincular.alheio", R"sql(
SELECT 1 FROM estoque.produto_fornecedores WHERE id = :id AND codemp <> :codemp
)sql"};
}  // namespace

TServerResponse TCommandProdutoFornecedores::ProcessDesvincular(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse("id é obrigatório");
    // A missing or already removed link answers success, the count saying nothing changed; another company's link
    // is not found.
    const TSqlParams key{{"id", id}, {"codemp", CurrentCompanyID()}};
    const int afetados = ExecuteCommand(kSqlDesvincular, key);
    // The second query runs only when the update touched no row. Say company 1 sends id 7, which
    // belongs to company 2: the update counts 0, the probe finds the row, and the answer is a
    // failure. For an id that exists nowhere the probe finds nothing, and the answer is success
    // with afetados 0.
    if (afetados == 0 && QueryOne(kSqlVinculoAlheio, key)) return Fail("Vínculo não encontrado");
    return Ok("Vínculo removido", {{"afetados", afetados}});
}

namespace {
// Shapes the answer for an exact match. The keys status, matched_by and confidence are common to
// the three outcomes of ProcessResolver, while produto appears only in this one.
ordered_json Exato(std::string_view matchedBy, ordered_json produto) {
    return {{"status", "MATCH_EXACT"}, {"matched_by", matchedBy}, {"confidence", "exact"}, {"produto", produto}};
}

// Whatever is not one of the two named sources gets the internal code text, so a new kind of exact
// match in the resolver needs its own branch here.
std::string_view MensagemExato(std::string_view matchedBy) {
    if (matchedBy == "FORNECEDOR_CODIGO") return "Produto identificado pelo código do fornecedor";
    if (matchedBy == "GTIN") return "Produto identificado pelo GTIN/código de barras";
    return "Produto identificado pelo código interno";
}
}  // namespace

// Tries the certain answer first and the approximate one after it. An exact match returns at once,
// so candidates are searched only when there is none, and NOT_FOUND is left for when both come
// back empty.
TServerResponse TCommandProdutoFornecedores::ProcessResolver(const ordered_json& params) {
    TLinhaFornecedor linha;
    linha.CodFrn = ReadInt(params, "codfrn", 0);
    if (linha.CodFrn == 0) Refuse("codfrn é obrigatório");
    linha.CodigoFrn = ReadText(params, "cod_frn", {}, true);
    linha.Gtin = ReadText(params, "gtin", {}, true);
    linha.CodInt = ReadText(params, "cod_int", {}, true);
    linha.Ncm = ReadText(params, "ncm", {}, true);
    linha.DescricaoFrn = ReadText(params, "desc_frn");
    // The line carries the description twice: DescricaoFrn as it was read and Descricao lowered
    // and trimmed, so " Parafuso M8 " becomes "parafuso m8". The unit is kept only in the lowered
    // form.
    linha.Descricao = TrimCopy(ToLowerAscii(linha.DescricaoFrn));
    linha.Unidade = TrimCopy(ToLowerAscii(ReadText(params, "und_frn")));

    TFornecedorItemResolver resolver(*this);
    // Only Produto is moved out of the result. MatchedBy is read for both the message and the
    // payload, so the order in which the arguments are evaluated does not matter.
    if (std::optional<TProdutoExato> exato = resolver.Exato(linha))
        return Ok(std::string(MensagemExato(exato->MatchedBy)), Exato(exato->MatchedBy, std::move(exato->Produto)));
    ordered_json candidatos = resolver.Candidatos(linha);
    if (!candidatos.empty()) {
        // The count is taken before the list is moved into the payload, because a moved-from JSON
        // value no longer has its elements.
        const size_t n = candidatos.size();
        return Ok(
            fmt::format("{} candidato(s) encontrado(s) — aguardando confirmação", n),
            {{"status", "CANDIDATES"},
             {"matched_by", nullptr},
             {"confidence", "candidate"},
             {"candidatos", std::move(candidatos)}}
        );
    }
    // Not finding a product is a normal outcome and is answered with Ok, so callers must look at
    // status and not just at success.
    return Ok(
        "Produto não identificado — necessário criar ou vincular",
        {{"status", "NOT_FOUND"}, {"matched_by", nullptr}, {"confidence", "none"}}
    );
}

TServerResponse TCommandProdutoFornecedores::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandProdutoFornecedores: {}", command);
    using T = TCommandProdutoFornecedores;
    // A new command needs a row here besides its Process method, since Dispatch knows only the
    // commands in this table.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"produto.fornecedores.listar",
         &T::ProcessListar,
         "",
         "produto.fornecedores.listar",
         {},
         "ERRO em produto.fornecedores.listar: "},
        {"produto.fornecedores.vincular",
         &T::ProcessVincular,
         "Erro ao vincular: ",
         "produto.fornecedores.vincular",
         {},
         "ERRO em produto.fornecedores.vincular: "},
        {"produto.fornecedores.desvincular",
         &T::ProcessDesvincular,
         "Erro ao desvincular: ",
         "produto.fornecedores.desvincular",
         {},
         "ERRO em produto.fornecedores.desvincular: "},
        {"produto.fornecedores.resolver",
         &T::ProcessResolver,
         "Erro no resolver: ",
         "produto.fornecedores.resolver",
         {},
         "ProdutoResolver.Resolver: "},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
