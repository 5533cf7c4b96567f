/*
 * Serves the product register: searches, listings, create, alter, delete, photo, prices,
 * categories, manufacturers and service-order history. Execute hands a command to Dispatch, which
 * picks the handler from a table; a handler reads its parameters, settles the company, runs the
 * SQL constants declared above it and answers with Ok or Fail. Product reads reach the company's
 * own products and those that others share with multemp 'T', while writes are tied to companies
 * the session may write. Create and alter share ReadProduto, the guarded deletes share
 * ExcluirSeLivre, and several writes log an audit entry once they have succeeded.
 */
#include "commands/master/uCommandProduto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kCodigoObrigatorio = "Código do produto é obrigatório";
constexpr std::string_view kProdutoNaoEncontrado = "Produto não encontrado";
constexpr std::string_view kNaoEncontradoAlteracao = "Produto não encontrado para alteração";
constexpr std::string_view kPrecoNaoEncontrado = "Registro de preço não encontrado";

// The written values of a product: create and alter read them alike, so a key left out of an alter resets its
// column to the create default.
TSqlParams ReadProduto(const ordered_json& params, const std::string& nome) {
    // The default and the blank case differ: a tipitns left out reads as "0", while one sent empty
    // becomes "P". For multemp and stqngtv both cases end at the same letter.
    std::string tipitns = TCommandBase::ReadText(params, "tipitns", "0", true);
    if (tipitns.empty()) tipitns = "P";
    // With "T" as the default, a product is shared unless the caller says otherwise, since the
    // product reads below accept multemp 'T' from any company.
    std::string multemp = TCommandBase::ReadText(params, "multemp", "T", true);
    if (multemp.empty()) multemp = "T";
    std::string stqngtv = TCommandBase::ReadText(params, "stqngtv", "N", true);
    if (stqngtv.empty()) stqngtv = "N";
    TSqlParams p{{"nome", nome}, {"tipitns", tipitns}, {"multemp", multemp}, {"stqngtv", stqngtv}};
    // Each key doubles as a bind name in kSqlNovo and kSqlAlterar. A new column needs its key in
    // this function and its place in both statements, or binds and values no longer pair up.
    for (const std::string_view key :
         {"codbrras", "codint", "obs", "localz", "modelo", "abnt", "ncm", "cest", "cbenef", "codnfse", "numprodfab"})
        p.push_back({std::string(key), TCommandBase::ReadText(params, key, {}, true)});
    // A 0 in one of these references means none: both statements turn it into NULL with NULLIF, so
    // it is not stored as a code.
    for (const std::string_view key : {"codundent", "codctaprd", "codfbrcant", "codtrib"})
        p.push_back({std::string(key), TCommandBase::ReadId(params, key)});
    for (const std::string_view key : {"vlrvnd", "vlrcustounit", "vlrmaxdesc", "peso", "estmin"})
        p.push_back({std::string(key), TCommandBase::ReadDecimal(params, key, 0)});
    p.push_back({"aliqnfse", ReadPercent(params, "aliqnfse", 0)});
    // Defaults to 1 where the other decimals default to 0, which is why it stands outside their
    // loop.
    p.push_back({"undcnv", TCommandBase::ReadDecimal(params, "undcnv", 1)});
    // These two start switched on and the five flags below start switched off, so a product
    // created with just a name and a unit is active and has ctrlstq set.
    p.push_back({"staprod", TCommandBase::ReadBool(params, "staprod", true)});
    p.push_back({"ctrlstq", TCommandBase::ReadBool(params, "ctrlstq", true)});
    for (const std::string_view key : {"stactrlsldo", "lotectrl", "trvvlrvnd", "calcpeso", "calcst"})
        p.push_back({std::string(key), TCommandBase::ReadBool(params, key, false)});
    return p;
}
}  // namespace

namespace {
// The name matches anywhere, codbrras, codint and numprodfab match from their start, and cod
// matches only as a whole. The term "12" finds a name containing 12, a codbrras of "1234" and the
// product with cod 12, but cod 120 is not found by its code.
constexpr TSql kSqlBuscar{"produto.buscar", R"sql(
SELECT p.cod, p.nome, p.codbrras, p.codint, p.vlrvnd, p.vlrcustounit, p.staprod, p.stqngtv, p.trvvlrvnd,
       p.vlrmaxdesc, u.nome AS undnome, u.cod AS undcod, g.nome AS gruponome, g.cod AS grupocod
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codctaprd
        AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 WHERE p.staprod = TRUE
   AND (p.codemp = :codemp OR p.multemp = 'T')
   AND (UPPER(p.nome) LIKE UPPER(:contem) OR p.codbrras LIKE :prefixo OR p.codint LIKE :prefixo
        OR p.numprodfab LIKE :prefixo OR CAST(p.cod AS text) = :termo)
 ORDER BY p.nome
 LIMIT 50
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    const int codemp = ReadCodEmp(params);
    // An empty term would turn into the pattern "%%" and match every named product, so it is
    // turned away before the query.
    if (termo.empty()) return Fail("Informe um termo para busca");
    // A product another group shares names its category only when the session's company may reach it.
    ordered_json rows = ExecuteQuery(
        kSqlBuscar,
        {{"codemp", codemp},
         {"empresas", ReferenceCompaniesParam()},
         {"contem", "%" + termo + "%"},
         {"prefixo", termo + "%"},
         {"termo", termo}}
    );
    // Taken before the move, since both the message and total need it. It counts the rows
    // returned, and the query stops at 50, so a total of 50 can mean that more products matched.
    const size_t n = rows.size();
    return Ok(fmt::format("{} produto(s) encontrado(s)", n), {{"items", std::move(rows)}, {"total", n}});
}

namespace {
// The company's own row sorts first, so if another company shares a product under the same code,
// LIMIT 1 still returns the own one. Inactive products are returned too, unlike in the search. The
// joined names are not limited by company here, which is why ProcessObter masks them afterwards.
constexpr TSql kSqlObter{"produto.obter", R"sql(
SELECT p.cod, p.codemp, p.nome, p.codbrras, p.codint, COALESCE(p.numprodfab, '') AS numprodfab, p.tipitns,
       p.staprod, p.stqngtv, p.stactrlsldo, p.vlrvnd, p.vlrcustounit, p.trvvlrvnd, p.vlrmaxdesc, p.peso, p.ncm,
       TRIM(p.cest) AS cest, COALESCE(p.obs, '') AS obs, COALESCE(p.localz, '') AS localz,
       COALESCE(p.modelo, '') AS modelo, COALESCE(p.abnt, '') AS abnt,
       p.codund, COALESCE(u.nome, '') AS undnome, p.codundent, COALESCE(ue.nome, '') AS undnomeent,
       p.codctaprd, COALESCE(g.nome, '') AS gruponome, p.codfbrcant, COALESCE(f.nome, '') AS fabricantenome,
       p.codtrib, COALESCE(t.nome, '') AS tribnome, p.estmin, p.lotectrl, p.ctrlstq, p.calcpeso, p.multemp,
       p.undcnv, p.aliqnfse, TRIM(p.codnfse) AS codnfse, COALESCE(p.cbenef, '') AS cbenef,
       COALESCE(p.img, '') AS img, p.calcst, p.calcprf,
       to_char(p.dtacad, 'DD/MM/YYYY') AS dtacad, to_char(p.dtaultalt, 'DD/MM/YYYY') AS dtaultalt
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.und ue ON ue.cod = p.codundent
  LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd
  LEFT JOIN estoque.fbrcant f ON f.cod = p.codfbrcant
  LEFT JOIN tributacao.trib t ON t.id = p.codtrib
 WHERE p.cod = :cod
   AND (p.codemp = :codemp OR p.multemp = 'T')
 ORDER BY (p.codemp = :codemp) DESC
 LIMIT 1
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    const int codemp = ReadCodEmp(params);
    std::optional<ordered_json> row = QueryOne(kSqlObter, {{"cod", cod}, {"codemp", codemp}});
    if (!row) return Fail(std::string(kProdutoNaoEncontrado));
    // MaskShared works on an array of rows, so the single product is wrapped in one and taken out
    // again for the answer.
    ordered_json rows = ordered_json::array({std::move(*row)});
    // Another company's product shared with every company: what it names is shown as far as the session reaches.
    if (ReadInt(rows[0], "codemp") != codemp) MaskShared(TSharedRegister::Produto, rows);
    return Ok("Produto obtido com sucesso", {{"produto", std::move(rows[0])}});
}

namespace {
// Optional references arrive as 0 and are stored as NULL, but codund has no NULLIF because
// ProcessNovo has already refused a value below 1. The photo is not part of the insert;
// ProcessSalvarFoto writes it to the finished row.
constexpr TSql kSqlNovo{"produto.novo", R"sql(
INSERT INTO estoque.prdto (
    codemp, nome, tipitns, codbrras, codint, numprodfab, codund, codundent, codctaprd, codfbrcant, codtrib,
    vlrvnd, vlrcustounit, vlrmaxdesc, trvvlrvnd, peso, ncm, cest, cbenef, codnfse, aliqnfse, obs, localz, modelo,
    abnt, staprod, stactrlsldo, lotectrl, ctrlstq, stqngtv, calcpeso, calcst, multemp, undcnv, estmin, dtacad)
VALUES (
    :codemp, :nome, :tipitns, :codbrras, :codint, :numprodfab, :codund, NULLIF(:codundent, 0),
    NULLIF(:codctaprd, 0), NULLIF(:codfbrcant, 0), NULLIF(:codtrib, 0), :vlrvnd, :vlrcustounit, :vlrmaxdesc,
    :trvvlrvnd, :peso, :ncm, :cest, :cbenef, :codnfse, :aliqnfse, :obs, :localz, :modelo, :abnt, :staprod,
    :stactrlsldo, :lotectrl, :ctrlstq, :stqngtv, :calcpeso, :calcst, :multemp, :undcnv, :estmin, now())
RETURNING cod
)sql"};
}  // namespace

namespace {
// A product's tax profile, category and manufacturer belong to a company: of one the session's company may reach,
// checked before anything is written.
constexpr TCompanyRefKey kRefsProduto[] = {
    {"codtrib", TCompanyRef::Tributacao},
    {"codctaprd", TCompanyRef::CategoriaProduto},
    {"codfbrcant", TCompanyRef::Fabricante},
};
// A category's group and subgroup.
constexpr TCompanyRefKey kRefsCategoria[] = {
    {"codgrpprd", TCompanyRef::GrupoProduto},
    {"codsubgrpprd", TCompanyRef::SubgrupoProduto},
};
}  // namespace

// Name and unit are checked first, then the right to write in the company, then the references.
// The insert comes after all of them, so a refused call leaves nothing behind.
TServerResponse TCommandProduto::ProcessNovo(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const int codund = ReadInt(params, "codund");
    if (codund < 1) return Fail("Unidade de saída é obrigatória");
    const int codemp = ReadWritableCodEmp(*this, params);
    RequireReachableRefs(params, kRefsProduto);
    TSqlParams p = ReadProduto(params, nome);
    p.push_back({"codemp", codemp});
    p.push_back({"codund", codund});
    // The insert returns the new cod. A value below 1 is taken as a failed insert, and then no
    // audit entry is made.
    const int64_t novo = ValueInt64(ExecuteScalar(kSqlNovo, p));
    if (novo < 1) return Fail("Falha ao cadastrar produto");
    LogAudit("produto.novo", params);
    return Ok("Produto cadastrado com sucesso", {{"cod", novo}});
}

namespace {
// With the company in the WHERE, a product that another company shares matches no row and cannot
// be changed under this company's key. The SET list leaves out codund, which kSqlAlterarUnidade
// writes under a condition of its own.
constexpr TSql kSqlAlterar{"produto.alterar", R"sql(
UPDATE estoque.prdto
   SET nome = :nome, tipitns = :tipitns, codbrras = :codbrras, codint = :codint, numprodfab = :numprodfab,
       vlrvnd = :vlrvnd, vlrcustounit = :vlrcustounit, vlrmaxdesc = :vlrmaxdesc, trvvlrvnd = :trvvlrvnd,
       codctaprd = NULLIF(:codctaprd, 0), codundent = NULLIF(:codundent, 0), codfbrcant = NULLIF(:codfbrcant, 0),
       codtrib = NULLIF(:codtrib, 0), staprod = :staprod, stactrlsldo = :stactrlsldo, lotectrl = :lotectrl,
       ctrlstq = :ctrlstq, stqngtv = :stqngtv, calcpeso = :calcpeso, calcst = :calcst, peso = :peso,
       estmin = :estmin, undcnv = :undcnv, multemp = :multemp, obs = :obs, localz = :localz, modelo = :modelo,
       abnt = :abnt, ncm = :ncm, cest = :cest, aliqnfse = :aliqnfse, codnfse = :codnfse, cbenef = :cbenef,
       dtaultalt = now()
 WHERE cod = :cod AND codemp = :codemp
)sql"};

// Kept apart so that the unit can be left alone: an alter whose codund is below 1 keeps the stored
// unit, whereas the values from ReadProduto are overwritten each time.
constexpr TSql kSqlAlterarUnidade{"produto.alterar.unidade", R"sql(
UPDATE estoque.prdto SET codund = :codund WHERE cod = :cod AND codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const int codemp = ReadWritableCodEmp(*this, params);
    const int codund = ReadInt(params, "codund");
    RequireReachableRefs(params, kRefsProduto);
    TSqlParams p = ReadProduto(params, nome);
    // ReadProduto supplies just the values that both statements share. The row's key is added
    // here, as ProcessNovo adds codemp and codund for its insert.
    p.push_back({"cod", cod});
    p.push_back({"codemp", codemp});
    // Both updates or neither: a failed unit change must not leave the rest written.
    const int afetados = InTransaction([&](TTransaction& tx) {
        // The count of the main update decides the outcome. With 0 rows the unit update is skipped
        // and the caller is told that the product was not found.
        const int n = tx.Command(kSqlAlterar, p);
        if (n > 0 && codund > 0) tx.Command(kSqlAlterarUnidade, {{"codund", codund}, {"cod", cod}, {"codemp", codemp}});
        return n;
    });
    if (afetados == 0) return Fail(std::string(kNaoEncontradoAlteracao));
    LogAudit("produto.alterar", params);
    return Ok("Produto alterado com sucesso", {{"cod", cod}, {"afetados", afetados}});
}

namespace {
// The columns a caller may sort by. The requested one is checked against this list because a
// column name in ORDER BY cannot be sent as a bind value.
constexpr std::string_view kOrdemProdutos[] = {"nome", "cod", "vlrvnd", "codbrras"};

// Balances are the listed company's: a product another company shares is counted in this company's stock.
constexpr TSql kSqlListar{"produto.listar", R"sql(
SELECT p.cod, p.nome, p.codbrras, p.codint, p.tipitns, COALESCE(p.ncm, '') AS ncm, p.vlrvnd, p.vlrcustounit,
       p.staprod, p.stqngtv, p.estmin, p.stactrlsldo, u.nome AS undnome, COALESCE(g.nome, '') AS gruponome,
       CASE WHEN p.codtrib IS NULL OR t.id IS NOT NULL THEN p.codtrib ELSE 0 END AS codtrib,
       COALESCE(CAST(t.tribicms AS text), '') AS cst, COALESCE(CAST(t.cfop AS text), '') AS cfop_trib,
       COALESCE(CAST(t.cfop_f AS text), '') AS cfop_f_trib, COALESCE(CAST(t.cstipi AS text), '') AS cstipi_trib,
       COALESCE(CAST(t.cstpis AS text), '') AS cstpis_trib,
       COALESCE(CAST(t.cstcofins AS text), '') AS cstcofins_trib, COALESCE(CAST(t.orig AS text), '0') AS orig_trib,
       COALESCE(t.icms, 0) AS aliqicms_trib, COALESCE(t.ipi, 0) AS aliqipi_trib,
       COALESCE((SELECT SUM(COALESCE(m.qtdent, 0)) - SUM(COALESCE(m.qtdesda, 0))
                   FROM estoque.mvprd m
                  WHERE m.codprd = p.cod AND m.codemp = :codemp), 0) AS saldo_total,
       COALESCE((SELECT SUM(i.qtde)
                   FROM estoque.entsdaprditens i
                   JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
                  WHERE i.codprd = p.cod AND d.codemp = :codemp AND d.staabrfch = 'A'
                    AND d.staentsda = 'E'), 0) AS saldo_pendente_entrada,
       COALESCE((SELECT SUM(i.qtde)
                   FROM estoque.entsdaprditens i
                   JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
                  WHERE i.codprd = p.cod AND d.codemp = :codemp AND d.staabrfch = 'A'
                    AND d.staentsda = 'S'), 0) AS saldo_pendente_saida
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codctaprd
        AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
  LEFT JOIN tributacao.trib t
         ON t.id = p.codtrib AND (p.codemp = :codemp OR t.codemp = ANY(CAST(:empresas AS int[])))
 WHERE (p.codemp = :codemp OR p.multemp = 'T')
   AND (NOT CAST(:somente_ativos AS boolean) OR p.staprod)
   AND (CAST(:busca AS text) = ''
        OR LOWER(p.nome) LIKE LOWER(:padrao) OR p.codbrras LIKE :padrao OR LOWER(p.codint) LIKE LOWER(:padrao))
   AND (CAST(:codgrupo AS integer) = 0 OR (p.codctaprd = :codgrupo AND (p.codemp = :codemp OR g.cod IS NOT NULL)))
   AND (CAST(:tipo AS text) = '' OR p.tipitns = :tipo)
)sql"};

// The listing's rows counted alone: a size below 1 answers an empty page with this total.
constexpr TSql kSqlListarContar{"produto.listar.contar", R"sql(
SELECT count(*)
  FROM estoque.prdto p
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codctaprd
        AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 WHERE (p.codemp = :codemp OR p.multemp = 'T')
   AND (NOT CAST(:somente_ativos AS boolean) OR p.staprod)
   AND (CAST(:busca AS text) = ''
        OR LOWER(p.nome) LIKE LOWER(:padrao) OR p.codbrras LIKE :padrao OR LOWER(p.codint) LIKE LOWER(:padrao))
   AND (CAST(:codgrupo AS integer) = 0 OR (p.codctaprd = :codgrupo AND (p.codemp = :codemp OR g.cod IS NOT NULL)))
   AND (CAST(:tipo AS text) = '' OR p.tipitns = :tipo)
)sql"};
}  // namespace

// A row's saldo_total is entries less exits in mvprd: entries of 10 and 5 with an exit of 3 give
// 12, and no movement gives 0. Quantities on documents with staabrfch 'A' are reported apart, as
// pending entry or pending exit, and are not added to it. A codtrib of 0 means the product names a
// tax profile that the join did not reach, while null means it names none.
TServerResponse TCommandProduto::ProcessListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string busca = TrimCopy(ToLowerAscii(ReadText(params, "busca", kTextoBusca)));
    const std::string tipo = TrimCopy(ToUpperAscii(ReadText(params, "tipo")));
    // Empty texts and a 0 switch their filters off in the SQL, so a negative group is lifted to 0
    // and also means all groups.
    const int codgrupo = std::max(0, ReadInt(params, "codgrupo", 0));
    // A product another group shares shows its category and tax profile only when the session's company may reach
    // them; another group's category filters as a missing one.
    const TSqlParams filtros{
        {"codemp", codemp},
        {"empresas", ReferenceCompaniesParam()},
        {"somente_ativos", ReadBool(params, "somente_ativos", true)},
        {"busca", busca},
        {"padrao", "%" + busca + "%"},
        {"codgrupo", codgrupo},
        {"tipo", tipo}};
    // A page has 50 rows when no size is asked for. The same 50 and 200 are passed to ReadPaging
    // in the branch below, so a change to one must be made in the other.
    const TPageSpec spec{kOrdemProdutos, "cod", 50, 200, "ordem"};
    // Clamped, never refused, as every listing's size is: only its sign decides here.
    if (ReadClamped(params, spec.LimitKey, INT64_MIN, INT64_MAX, spec.DefaultLimit) < 1) {
        // A size below 1 is not raised to 1: no row, and the total.
        ValidateOrderBy(ReadText(params, spec.OrderKey), spec.OrderBy);
        // kSqlListarContar repeats the category join and the conditions of kSqlListar. A filter
        // changed in one statement and not in the other would make this total disagree with the
        // listing.
        const int64_t total = ValueInt64(ExecuteScalar(kSqlListarContar, filtros));
        return Ok(
            fmt::format("0 de {} produtos", total),
            {{"items", ordered_json::array()},
             {"total", total},
             {"pagina", ReadPaging(params, 50, 200).Page},
             {"limite", 0}}
        );
    }
    TPage page = QueryPage(kSqlListar, filtros, params, spec);
    // The size of this page, as against page.Total, which covers all matches. With 120 matches and
    // a limit of 50 the last page holds 20 rows, and the message reads "20 de 120 produtos".
    const size_t n = page.Items.size();
    return Ok(
        fmt::format("{} de {} produtos", n, page.Total),
        {{"items", std::move(page.Items)},
         {"total", page.Total},
         {"pagina", page.Paging.Page},
         {"limite", page.Paging.Limit}}
    );
}

namespace {
// The inner join leaves out categories without an active product that the company can see. Own and
// shared products are counted alike, but a shared one counts only if its category belongs to a
// reachable company or to none.
constexpr TSql kSqlListarGrupos{"produto.listargrupos", R"sql(
SELECT g.cod, g.nome, COUNT(p.cod) AS total_produtos
  FROM estoque.ctaprd g
  JOIN estoque.prdto p ON p.codctaprd = g.cod AND p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
 WHERE (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 GROUP BY g.cod, g.nome
 ORDER BY g.nome
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessListarGrupos(const ordered_json& params) {
    ordered_json rows =
        ExecuteQuery(kSqlListarGrupos, {{"codemp", ReadCodEmp(params)}, {"empresas", ReferenceCompaniesParam()}});
    const size_t n = rows.size();
    return Ok("", {{"items", std::move(rows)}, {"total", n}});
}

namespace {
// The company's own products are listed by codctaprd alone, while a shared product also needs its
// category to have joined, meaning that the session reaches it. There is no LIMIT as in the
// search, so a large category comes back whole.
constexpr TSql kSqlPorGrupo{"produto.porgrupo", R"sql(
SELECT p.cod, p.nome, p.codbrras, p.codint, p.vlrvnd, p.vlrcustounit, p.trvvlrvnd, p.vlrmaxdesc, p.stqngtv,
       COALESCE(u.nome, '') AS undnome, u.cod AS undcod, COALESCE(g.nome, '') AS gruponome
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codctaprd
        AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 WHERE p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codctaprd = :codgrupo
   AND (p.codemp = :codemp OR g.cod IS NOT NULL)
 ORDER BY p.nome
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessPorGrupo(const ordered_json& params) {
    const int codgrupo = ReadInt(params, "codgrupo", 0);
    // A group is required here, whereas in ProcessListar a codgrupo of 0 stands for all groups.
    if (codgrupo < 1) return Fail("Código do grupo é obrigatório");
    ordered_json rows = ExecuteQuery(
        kSqlPorGrupo, {{"codemp", ReadCodEmp(params)}, {"codgrupo", codgrupo}, {"empresas", ReferenceCompaniesParam()}}
    );
    const size_t n = rows.size();
    return Ok("", {{"items", std::move(rows)}, {"total", n}, {"codgrupo", codgrupo}});
}

namespace {
constexpr TSql kSqlExisteNaEmpresa{"produto.excluir.existe", R"sql(
SELECT 1 FROM estoque.prdto WHERE cod = :cod AND codemp = :codemp
)sql"};
// The rows that name a product by its code alone (of any company: codes are unique across the tenant), so no key
// guards them. Those whose writers hold the product until they commit (Chave) are counted under the product's own
// lock; the other tables are held until the delete commits, and the counts see all that were made. Sale lines and
// movements first, as their refusals were always told.
constexpr TUsoRegistro kUsosProduto[] = {
    {"vendas.vnditns", "codprod = :cod", "item(ns) em vendas", true},
    {"estoque.mvprd", "codprd = :cod", "movimento(s) de estoque", true},
    {"estoque.entsdaprditens", "codprd = :cod", "item(ns) de documento de estoque", true},
    {"estoque.inventario_item", "codprd = :cod", "item(ns) de inventário", true},
    {"estoque.reserva_pedido", "codprd = :cod", "reserva(s) de pedido"},
    {"servico.ositens", "codprod = :cod", "peça(s) em ordens de serviço", true},
    {"servico.ossrv", "codprod = :cod", "serviço(s) em ordens de serviço", true},
    {"compras.cmpitens", "idprod = :cod", "item(ns) de pedido de compra", true},
    {"compras.cotcaoitens", "idprod = :cod", "item(ns) de cotação", true},
    {"compras.entrada_itens", "codprd = :cod", "item(ns) de entrada de compra", true},
    {"nfe.nfeprod", "idprod = :cod", "item(ns) de nota fiscal", true},
    {"servico.os_item", "codprod = :cod OR codprd = :cod", "item(ns) de ordem de serviço", true},
    {"compras.divergencia_recebimento", "codprd = :cod", "divergência(s) de recebimento", true},
};
// Its prices and further bar codes only describe it: they go with it. Supplier codes follow it by their key.
// Only the deleting company's prices: another company's rows are not this session's to write. Bar codes carry no
// company, so they go only while no other company holds a product under the same code. A price is saved holding
// the product, and nothing here writes bar codes.
constexpr TDependenteRegistro kDependentesProduto[] = {
    {"estoque.prdprc", "codprd = :cod AND codemp = :codemp", true},
    {"estoque.prdto_codbrras",
     "codprd = :cod AND NOT EXISTS (SELECT 1 FROM estoque.prdto o WHERE o.cod = :cod AND o.codemp <> :codemp)",
     true},
};
// The conditions of the uses and dependents rely on the binds :cod and :codemp, which
// ProcessExcluir passes. The refusal takes a count and a label, as in "Produto possui 3 item(ns)
// em vendas", and points to deactivation, which stays possible.
constexpr TExclusaoGuardada kExclusaoProduto{
    .Tabela = "estoque.prdto",
    .Chave = "cod = :cod AND codemp = :codemp",
    .Usos = kUsosProduto,
    .Recusa = "Produto possui {} {}. Use permanente=false para desativá-lo.",
    .Dependentes = kDependentesProduto,
};
// Leaves the row and whatever names it in place. The search and the category commands filter on
// staprod, so the product drops out of them, but ProcessObter still finds it. The current staprod
// is not tested, so a second call succeeds again and renews dtaultalt.
constexpr TSql kSqlDesativar{"produto.desativar", R"sql(
UPDATE estoque.prdto SET staprod = FALSE, dtaultalt = now() WHERE cod = :cod AND codemp = :codemp
)sql"};
}  // namespace

// Deactivates the product unless permanente is sent as true. Only the permanent path looks for
// rows that use the product, so one with sales can still be deactivated.
TServerResponse TCommandProduto::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    const bool permanente = ReadBool(params, "permanente", false);
    // One key serves the existence check, the delete and the deactivation, so they aim at the same
    // row of the same company.
    const TSqlParams key{{"cod", cod}, {"codemp", ReadWritableCodEmp(*this, params)}};
    // A product that is merely shared by another company ends here as not found, before any of its
    // uses are counted.
    if (!QueryOne(kSqlExisteNaEmpresa, key)) return Fail(std::string(kProdutoNaoEncontrado));
    int afetados = 0;
    if (permanente) {
        const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoProduto, key);
        if (r.Recusa) return Fail(*r.Recusa);
        afetados = r.Afetados;
    } else {
        afetados = ExecuteCommand(kSqlDesativar, key);
    }
    // The row was there at the check above, so a count of 0 means that it went away before the
    // write.
    if (afetados == 0) return Fail("Produto não encontrado para exclusão");
    LogAudit("produto.excluir", params);
    return Ok(
        permanente ? "Produto excluído permanentemente" : "Produto desativado com sucesso",
        {{"cod", cod}, {"permanente", permanente}}
    );
}

namespace {
constexpr std::string_view kImagemInvalida = "Imagem inválida: envie PNG, JPEG ou WebP";

constexpr TSql kSqlSalvarFoto{"produto.salvarfoto", R"sql(
UPDATE estoque.prdto SET img = :img, dtaultalt = now() WHERE cod = :cod AND codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessSalvarFoto(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    // Every product reading hands the photo to the clients: only an image, by its content (empty clears it).
    RequireJsonKind(params, "img", TJsonKind::jkText);
    const std::string img = ReadText(params, "img");
    // An empty type from TipoDaImagemEmTexto marks content that is not an accepted image. Empty
    // text has to be let past first, since it has no image type and yet is a valid way to clear
    // the photo.
    if (!img.empty() && TipoDaImagemEmTexto(img).empty()) return Fail(std::string(kImagemInvalida));
    const int n =
        ExecuteCommand(kSqlSalvarFoto, {{"img", img}, {"cod", cod}, {"codemp", ReadWritableCodEmp(*this, params)}});
    // The company is part of the update's key, so the photo of a product shared by another company
    // gets this answer too.
    if (n == 0) return Fail(std::string(kProdutoNaoEncontrado));
    return Ok("Foto salva com sucesso", {{"cod", cod}});
}

namespace {
// Units carry no company filter, so the same list is returned whichever company is in use.
constexpr TSql kSqlListarUnidades{"produto.listarunidades", R"sql(
SELECT cod, nome FROM estoque.und ORDER BY nome
)sql"};
// Offers the company's own categories, those of no company and those of the companies the session
// may refer to.
constexpr TSql kSqlListarCategorias{"produto.listarcategorias", R"sql(
SELECT cod, nome FROM estoque.ctaprd
 WHERE codemp = :codemp OR codemp IS NULL OR codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY nome
)sql"};
// Takes only the company's own manufacturers and those of no company; unlike the category list it
// has no :empresas bind.
constexpr TSql kSqlListarFabricantes{"produto.listarfabricantes", R"sql(
SELECT cod, nome FROM estoque.fbrcant WHERE codemp = :codemp OR codemp IS NULL ORDER BY nome
)sql"};

// Takes the rows by value so that it can move them into the answer. The three plain listings below
// share it and therefore answer in one shape.
TServerResponse Itens(ordered_json rows) {
    const size_t n = rows.size();
    return TCommandBase::Ok("", {{"items", std::move(rows)}, {"total", n}});
}
}  // namespace

// The parameters go unused but stay in the signature, because the action table in Execute holds
// handlers of one member-function type.
TServerResponse TCommandProduto::ProcessListarUnidades(const ordered_json& /*params*/) {
    return Itens(ExecuteQuery(kSqlListarUnidades));
}

TServerResponse TCommandProduto::ProcessListarCategorias(const ordered_json& params) {
    return Itens(
        ExecuteQuery(kSqlListarCategorias, {{"codemp", ReadCodEmp(params)}, {"empresas", ReferenceCompaniesParam()}})
    );
}

TServerResponse TCommandProduto::ProcessListarFabricantes(const ordered_json& params) {
    return Itens(ExecuteQuery(kSqlListarFabricantes, {{"codemp", ReadCodEmp(params)}}));
}

namespace {
// A group that is not sent is filled in: the company's lowest group code, or 1 if it has none.
// With groups 7 and 9 the category gets 7. The subgroup is chosen in the same way but on its own,
// without regard to the group picked beside it.
constexpr TSql kSqlNovaCategoria{"produto.novacategoria", R"sql(
INSERT INTO estoque.ctaprd (codgrpprd, codsubgrpprd, codemp, nome, codcfc)
VALUES (
    CASE WHEN CAST(:codgrpprd AS integer) > 0 THEN :codgrpprd
         ELSE COALESCE((SELECT MIN(cod) FROM estoque.grpprd WHERE codemp = :codemp), 1) END,
    CASE WHEN CAST(:codsubgrpprd AS integer) > 0 THEN :codsubgrpprd
         ELSE COALESCE((SELECT MIN(cod) FROM estoque.subgrpprd1 WHERE codemp = :codemp), 1) END,
    :codemp, :nome, :codcfc)
RETURNING cod
)sql"};
constexpr TUsoRegistro kUsosCategoria[] = {kUsoCategoriaProduto};
// Shared rows (no company) stay deletable, as every company sees them.
constexpr TExclusaoGuardada kExclusaoCategoria{
    .Tabela = "estoque.ctaprd",
    .Chave = "cod = :cod AND (codemp IS NULL OR codemp = ANY(CAST(:empresas AS int[])))",
    .Usos = kUsosCategoria,
    .Recusa = "Não é possível excluir: {} {} a esta categoria",
    .ChaveNumerada = "cod",
};
// A row with no company serves every company of the tenant: deleting it is a control.
constexpr TSql kSqlCategoriaCompartilhada{"produto.excluircategoria.compartilhada", R"sql(
SELECT EXISTS (SELECT 1 FROM estoque.ctaprd WHERE cod = :cod AND codemp IS NULL)
)sql"};
constexpr TSql kSqlFabricanteCompartilhado{"produto.excluirfabricante.compartilhado", R"sql(
SELECT EXISTS (SELECT 1 FROM estoque.fbrcant WHERE cod = :cod AND codemp IS NULL)
)sql"};
constexpr TSql kSqlNovoFabricante{"produto.novofabricante", R"sql(
INSERT INTO estoque.fbrcant (codemp, nome) VALUES (:codemp, :nome) RETURNING cod
)sql"};
// Products of any company, active or not, keep their manufacturer; the key holds back a product written meanwhile.
constexpr TUsoRegistro kUsosFabricante[] = {{"estoque.prdto", "codfbrcant = :cod", "produto(s) vinculado(s)", true}};
// The key matches rows of no company as well as rows of the companies in :empresas, and does not
// tell the two kinds apart. That is why ProcessExcluirFabricante must ask for the configuration
// right before it starts the delete.
constexpr TExclusaoGuardada kExclusaoFabricante{
    .Tabela = "estoque.fbrcant",
    .Chave = "cod = :cod AND (codemp IS NULL OR codemp = ANY(CAST(:empresas AS int[])))",
    .Usos = kUsosFabricante,
    .Recusa = "Não é possível excluir: {} {} a este fabricante",
};
}  // namespace

TServerResponse TCommandProduto::ProcessNovaCategoria(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    std::string codcfc = ReadText(params, "codcfc", {}, true);
    // A codcfc left out or sent blank is stored as this fixed code, not as empty text.
    if (codcfc.empty()) codcfc = "00.00.000";
    const int codemp = ReadWritableCodEmp(*this, params);  // the group its references are checked against
    RequireReachableRefs(params, kRefsCategoria);
    const ordered_json cod = ExecuteScalar(
        kSqlNovaCategoria,
        {{"codgrpprd", ReadInt(params, "codgrpprd", 0)},
         {"codsubgrpprd", ReadInt(params, "codsubgrpprd", 0)},
         {"codemp", codemp},
         {"nome", nome},
         {"codcfc", codcfc}}
    );
    return Ok("Categoria criada com sucesso", {{"cod", cod}});
}

TServerResponse TCommandProduto::ProcessExcluirCategoria(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail("cod é obrigatório");
    // The right is asked for before the delete, and only for a row of no company. An unknown cod
    // gives false here, passes without the right and is reported as not found further down.
    if (ExecuteScalar(kSqlCategoriaCompartilhada, {{"cod", cod}}) == true)
        RequireConfigurationRight(*this, "produto.excluircategoria");
    // Bound to the companies the session may write, while ProcessListarCategorias uses those it
    // may refer to. A category can therefore appear in the list and still not be deletable.
    const TResultadoExclusao r =
        ExcluirSeLivre(*this, kExclusaoCategoria, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
    // The two ways of deleting nothing are kept apart: Recusa holds the text when products still
    // use the category, and a count of 0 without it means that no row matched the key.
    if (r.Recusa) return Fail(*r.Recusa);
    if (r.Afetados == 0) return Fail("Categoria não encontrada");
    return Ok("Categoria excluída", {{"cod", cod}});
}

TServerResponse TCommandProduto::ProcessNovoFabricante(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const ordered_json cod =
        ExecuteScalar(kSqlNovoFabricante, {{"codemp", ReadWritableCodEmp(*this, params)}, {"nome", nome}});
    return Ok("Fabricante criado com sucesso", {{"cod", cod}});
}

TServerResponse TCommandProduto::ProcessExcluirFabricante(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail("cod é obrigatório");
    // Follows the same steps as ProcessExcluirCategoria, so a change to the rule for rows of no
    // company belongs in both.
    if (ExecuteScalar(kSqlFabricanteCompartilhado, {{"cod", cod}}) == true)
        RequireConfigurationRight(*this, "produto.excluirfabricante");
    const TResultadoExclusao r =
        ExcluirSeLivre(*this, kExclusaoFabricante, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
    if (r.Recusa) return Fail(*r.Recusa);
    if (r.Afetados == 0) return Fail("Fabricante não encontrado");
    return Ok("Fabricante excluído", {{"cod", cod}});
}

namespace {
// Tables are joined on company as well as code because their numbers repeat between companies. A
// price without a table, or whose table does not join, is named "Padrão", and those with a null
// codtbprc come first. A :filtro of 3 lists only the prices of table 3, while 0 or less lists them
// all.
constexpr TSql kSqlListarPrecos{"produto.listarprecos", R"sql(
SELECT r.cod, r.codprd, r.codtbprc, COALESCE(t.nome, 'Padrão') AS nometbprc, COALESCE(r.vlrprc, 0) AS vlrprc,
       COALESCE(r.vlrcustounit, 0) AS vlrcustounit, COALESCE(r.vlripi, 0) AS vlripi,
       COALESCE(r.vlricms, 0) AS vlricms, COALESCE(r.vlroutros, 0) AS vlroutros,
       COALESCE(r.vlrfrete, 0) AS vlrfrete, COALESCE(r.vlrcustoliquido, 0) AS vlrcustoliquido,
       COALESCE(r.marckp, 0) AS marckp, COALESCE(r.descprc, 0) AS descprc,
       COALESCE(r.calcpeso, FALSE) AS calcpeso, COALESCE(r.calcprf, FALSE) AS calcprf
  FROM estoque.prdprc r
  LEFT JOIN estoque.tbprc t ON t.cod = r.codtbprc AND t.codemp = r.codemp
 WHERE r.codprd = :codprd AND r.codemp = :codemp
   AND (CAST(:filtro AS integer) <= 0 OR COALESCE(r.codtbprc, 0) = :filtro)
 ORDER BY r.codtbprc NULLS FIRST, r.cod
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessListarPrecos(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd", 0);
    if (codprd < 1) return Fail(std::string(kCodigoObrigatorio));
    // When both keys are sent, idtbprc wins over codtbprc. With neither, the filter is 0 and all
    // prices of the product are listed.
    const int filtro = ReadInt(params, "idtbprc", ReadInt(params, "codtbprc", 0));
    ordered_json rows =
        ExecuteQuery(kSqlListarPrecos, {{"codprd", codprd}, {"codemp", ReadCodEmp(params)}, {"filtro", filtro}});
    const size_t n = rows.size();
    Logger().Debugf("produto.listarprecos | codprd={} | idtbprc={} | {} registros", codprd, filtro, n);
    return Ok(fmt::format("{} preço(s)", n), {{"items", std::move(rows)}, {"total", n}});
}

namespace {
// ProcessSalvarPreco reads these in a loop, each as 0 when left out. The names are also binds in
// kSqlPrecoAtualizar and kSqlPrecoInserir, so the list and both statements must change together.
constexpr std::string_view kCamposPreco[] = {
    "vlrprc",
    "vlrcustounit",
    "vlripi",
    "vlricms",
    "vlroutros",
    "vlrfrete",
    "vlrcustoliquido",
    "marckp",
    "descprc",
};

// A price outside any table has a null codtbprc, which an equality test cannot find, so a 0 is
// matched with IS NULL instead. If several rows fit, the lowest cod is taken, so repeated saves
// keep updating the same one.
constexpr TSql kSqlPrecoExistente{"produto.salvarpreco.existente", R"sql(
SELECT cod
  FROM estoque.prdprc
 WHERE codprd = :codprd AND codemp = :codemp
   AND ((CAST(:codtbprc AS integer) > 0 AND codtbprc = :codtbprc)
        OR (CAST(:codtbprc AS integer) <= 0 AND codtbprc IS NULL))
 ORDER BY cod
 LIMIT 1
)sql"};
// Leaves codprd, codemp and codtbprc alone: saving by cod changes the amounts but does not move
// the price to another product or table.
constexpr TSql kSqlPrecoAtualizar{"produto.salvarpreco.atualizar", R"sql(
UPDATE estoque.prdprc
   SET vlrprc = :vlrprc, vlrcustounit = :vlrcustounit, vlripi = :vlripi, vlricms = :vlricms,
       vlroutros = :vlroutros, vlrfrete = :vlrfrete, vlrcustoliquido = :vlrcustoliquido, marckp = :marckp,
       descprc = :descprc, calcpeso = :calcpeso, calcprf = :calcprf
 WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
// Stores table 0 as NULL, the form that kSqlPrecoExistente looks for. With a plain 0 in the column
// the next save would miss the row and insert another.
constexpr TSql kSqlPrecoInserir{"produto.salvarpreco.inserir", R"sql(
INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc, vlrcustounit, vlripi, vlricms, vlroutros, vlrfrete,
                            vlrcustoliquido, marckp, descprc, calcpeso, calcprf)
VALUES (:codprd, :codemp, NULLIF(:codtbprc, 0), :vlrprc, :vlrcustounit, :vlripi, :vlricms, :vlroutros, :vlrfrete,
        :vlrcustoliquido, :marckp, :descprc, :calcpeso, :calcprf)
)sql"};
// Has no company condition, because it serves to tell a cod held by another company from one that
// does not exist at all.
constexpr TSql kSqlPrecoExiste{"produto.salvarpreco.existe", R"sql(
SELECT 1 FROM estoque.prdprc WHERE cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessSalvarPreco(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd", 0);
    if (codprd < 1) return Fail(std::string(kCodigoObrigatorio));
    // A negative table is treated as 0, the price outside any table, so that the look-up and the
    // insert work with the same value.
    const int codtbprc = std::max(0, ReadInt(params, "codtbprc", 0));
    const int cod = ReadInt(params, "cod", 0);
    const bool forceinsert = ReadBool(params, "forceinsert", false);
    TSqlParams valores;
    for (const std::string_view campo : kCamposPreco)
        valores.push_back({std::string(campo), ReadDecimal(params, campo, 0)});
    valores.push_back({"calcpeso", ReadBool(params, "calcpeso", false)});
    valores.push_back({"calcprf", ReadBool(params, "calcprf", false)});
    // Only the selling price has to be positive; the other amounts are stored as read. The test
    // comes before the transaction, so a refused price takes no lock.
    if (ReadDecimal(params, "vlrprc", 0) <= 0) return Fail("Valor de venda deve ser maior que zero");
    const int codemp = ReadWritableCodEmp(*this, params);
    // The look-up and the write under one lock per product, so two saves of one price keep one row. The product
    // and the table (the company's own: tables are numbered per company) are held until the price is in.
    const int afetados = InTransaction(TAdvisoryKey{"estoque.prdprc", codprd}, [&](TTransaction& tx) {
        RequireReachable(TCompanyRef::Produto, codprd);
        RequireOwnCompanyRef(*this, TCompanyRef::TabelaPreco, codtbprc, codemp);
        // A cod that was sent wins, even together with forceinsert. Without one the existing row
        // is looked up and updated, and a new row is inserted if there is none or if forceinsert
        // skips the look-up. Saving product 5 in table 2 twice with neither key thus inserts once
        // and then updates.
        int alvo = cod;
        if (alvo < 1 && !forceinsert) {
            const std::optional<ordered_json> row =
                tx.QueryOne(kSqlPrecoExistente, {{"codprd", codprd}, {"codemp", codemp}, {"codtbprc", codtbprc}});
            if (row) alvo = row->value("cod", 0);
        }
        // Works on a copy because each branch adds keys of its own to the common amounts: the
        // update needs the row's cod and the writable companies, the insert needs the product,
        // company and table.
        TSqlParams p = valores;
        if (alvo > 0) {
            p.push_back({"cod", alvo});
            p.push_back({"empresas", WritableCompaniesParam()});
            return tx.Command(kSqlPrecoAtualizar, p);
        }
        p.push_back({"codprd", codprd});
        p.push_back({"codemp", codemp});
        p.push_back({"codtbprc", codtbprc});
        return tx.Command(kSqlPrecoInserir, p);
    });
    // A "cod" that names no row changes nothing: success, with "afetados" 0 saying so; another company's row is not
    // found.
    if (afetados == 0 && cod > 0 && QueryOne(kSqlPrecoExiste, {{"cod", cod}}))
        return Fail(std::string(kPrecoNaoEncontrado));
    // The audit entry depends on a written row, so a save that changed nothing is answered but not
    // logged.
    if (afetados > 0) LogAudit("produto.salvarpreco", params);
    return Ok("Preço salvo com sucesso", {{"afetados", afetados}});
}

namespace {
constexpr TSql kSqlExcluirPreco{"produto.excluirpreco", R"sql(
DELETE FROM estoque.prdprc WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessExcluirPreco(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail("Código do registro de preço é obrigatório");
    // A price that does not exist and one of a company the session may not write both give 0 rows,
    // so the caller gets the same answer for either.
    if (ExecuteCommand(kSqlExcluirPreco, {{"cod", cod}, {"empresas", WritableCompaniesParam()}}) == 0)
        return Fail(std::string(kPrecoNaoEncontrado));
    LogAudit("produto.excluirpreco", params);
    return Ok("Preço excluído com sucesso", {{"cod", cod}});
}

namespace {
// Upper bound for limite in ProcessHistoricoOS, which uses 5 when no limit is asked for.
constexpr int kHistoricoMaximo = 100;

// Rows are limited by the company of the service order, whichever company owns the product. The
// date is shown as day and month, but the sort uses dtalnc itself, so 05/01 of one year comes
// ahead of 20/12 of the year before. A customer that does not join shows as a dash, and the line
// is kept.
constexpr TSql kSqlHistoricoOS{"produto.historico_os", R"sql(
SELECT o.cod AS os_cod, to_char(o.dtalnc, 'DD/MM') AS data, COALESCE(c.nome, '—') AS cliente,
       COALESCE(i.hist, '') AS eqp_dsc, i.qtde, i.vlrunit
  FROM servico.os_item i
  JOIN servico.os o ON o.cod = i.idos
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE i.codprod = :codprd AND o.codemp = :codemp
 ORDER BY o.dtalnc DESC, o.cod DESC
 LIMIT :limite
)sql"};
}  // namespace

TServerResponse TCommandProduto::ProcessHistoricoOS(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd", 0);
    if (codprd < 1) return Fail("codprd obrigatório");
    const int limite = ReadLimit(params, "limite", 5, kHistoricoMaximo);
    ordered_json rows =
        ExecuteQuery(kSqlHistoricoOS, {{"codprd", codprd}, {"codemp", ReadCodEmp(params)}, {"limite", limite}});
    return Ok("", {{"historico", std::move(rows)}});
}

namespace {
// Two rows are enough to tell a single owner from several, so the look-up stops there. It accepts
// the company's own product and shared ones under the code, active or not.
constexpr TSql kSqlDonosDoCodigo{"produto.alterar_ctrl_estoque.donos", R"sql(
SELECT codemp FROM estoque.prdto WHERE cod = :cod AND (codemp = :codemp OR multemp = 'T') LIMIT 2
)sql"};
// Both company conditions are needed: :dono picks the row that the look-up found, and :empresas
// makes sure that the session may write in that company.
constexpr TSql kSqlAlterarCtrlEstoque{"produto.alterar_ctrl_estoque", R"sql(
UPDATE estoque.prdto
   SET stactrlsldo = :stactrlsldo, dtaultalt = now()
 WHERE cod = :cod AND codemp = :dono AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// Works out the owner from the code, where ProcessAlterar settles the company through
// ReadWritableCodEmp. The flag of a shared product can therefore be changed from another company,
// as long as the session may write in the owner's.
TServerResponse TCommandProduto::ProcessAlterarCtrlEstoque(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) return Fail(std::string(kCodigoObrigatorio));
    // Left out, the flag reads as true here, whereas ReadProduto reads the same key as false.
    const bool movimenta = ReadBool(params, "stactrlsldo", true);
    const ordered_json donos = ExecuteQuery(kSqlDonosDoCodigo, {{"cod", cod}, {"codemp", CurrentCompanyID()}});
    if (donos.empty()) return Fail(std::string(kProdutoNaoEncontrado));
    // If the current company holds cod 10 and another company shares a cod 10 of its own, the code
    // alone does not say which is meant, so neither is touched.
    if (donos.size() > 1) return Fail("Produto ambíguo entre empresas — altere pelo cadastro do produto");
    const int n = ExecuteCommand(
        kSqlAlterarCtrlEstoque,
        {{"stactrlsldo", movimenta},
         {"cod", cod},
         {"dono", donos[0].value("codemp", 0)},
         {"empresas", WritableCompaniesParam()}}
    );
    // The look-up did see the product, so 0 rows here mean that its owner is not among the
    // writable companies or that the row has changed or gone since.
    if (n == 0) return Fail(std::string(kNaoEncontradoAlteracao));
    LogAudit("produto.alterar_ctrl_estoque", params);
    return Ok(
        movimenta ? "Produto agora movimenta estoque" : "Produto marcado como não movimenta estoque",
        {{"cod", cod}, {"stactrlsldo", movimenta}}
    );
}

TServerResponse TCommandProduto::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandProduto.Execute: {}", command);
    using T = TCommandProduto;
    // A row gives the command, its handler, the lead-in of its error text and a name equal to the
    // command. The lead-in of produto.historico_os is empty. A new handler needs its row here
    // before any caller can reach it.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"produto.buscar", &T::ProcessBuscar, "Erro ao buscar produtos: ", "produto.buscar"},
        {"produto.obter", &T::ProcessObter, "Erro ao obter produto: ", "produto.obter"},
        {"produto.novo", &T::ProcessNovo, "Erro ao cadastrar produto: ", "produto.novo"},
        {"produto.alterar", &T::ProcessAlterar, "Erro ao alterar produto: ", "produto.alterar"},
        {"produto.listar", &T::ProcessListar, "Erro ao listar produtos: ", "produto.listar"},
        {"produto.listargrupos", &T::ProcessListarGrupos, "Erro ao listar grupos: ", "produto.listargrupos"},
        {"produto.porgrupo", &T::ProcessPorGrupo, "Erro ao listar produtos do grupo: ", "produto.porgrupo"},
        {"produto.excluir", &T::ProcessExcluir, "Erro ao excluir produto: ", "produto.excluir"},
        {"produto.salvarfoto", &T::ProcessSalvarFoto, "Erro ao salvar foto: ", "produto.salvarfoto"},
        {"produto.listarunidades", &T::ProcessListarUnidades, "Erro ao listar unidades: ", "produto.listarunidades"},
        {"produto.listarcategorias",
         &T::ProcessListarCategorias,
         "Erro ao listar categorias: ",
         "produto.listarcategorias"},
        {"produto.listarfabricantes",
         &T::ProcessListarFabricantes,
         "Erro ao listar fabricantes: ",
         "produto.listarfabricantes"},
        {"produto.novacategoria", &T::ProcessNovaCategoria, "Erro ao criar categoria: ", "produto.novacategoria"},
        {"produto.excluircategoria",
         &T::ProcessExcluirCategoria,
         "Erro ao excluir categoria: ",
         "produto.excluircategoria"},
        {"produto.novofabricante", &T::ProcessNovoFabricante, "Erro ao criar fabricante: ", "produto.novofabricante"},
        {"produto.excluirfabricante",
         &T::ProcessExcluirFabricante,
         "Erro ao excluir fabricante: ",
         "produto.excluirfabricante"},
        {"produto.listarprecos", &T::ProcessListarPrecos, "Erro ao listar preços: ", "produto.listarprecos"},
        {"produto.salvarpreco", &T::ProcessSalvarPreco, "Erro ao salvar preço: ", "produto.salvarpreco"},
        {"produto.excluirpreco", &T::ProcessExcluirPreco, "Erro ao excluir preço: ", "produto.excluirpreco"},
        {"produto.historico_os", &T::ProcessHistoricoOS, "", "produto.historico_os"},
        {"produto.alterar_ctrl_estoque",
         &T::ProcessAlterarCtrlEstoque,
         "Erro ao alterar controle de estoque: ",
         "produto.alterar_ctrl_estoque"},
    };
    // A command that matches no row is answered with this text, so a misspelt name runs no
    // handler.
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em produto: "});
}
