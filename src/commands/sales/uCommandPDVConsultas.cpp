// The point-of-sale family's lookups, parameters, product groups and session token (TCommandPDV, declared in
// uCommandPDV.hpp; its route table is in uCommandPDV.cpp).
#include <fmt/format.h>

#include <string>

#include "commands/sales/uCommandPDV.hpp"
#include "commands/uClienteCompartilhado.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"

namespace {
// A product the point of sale shows: active, and the company's own or shared by every company.
constexpr TSql kSqlListarGrupos{"pdv.listargrupos", R"sql(
SELECT g.cod AS id, g.nome, count(*) AS total_produtos, COALESCE(g.pdvfood, TRUE) AS pdvfood
  FROM estoque.ctaprd g
  JOIN estoque.prdto p ON p.codctaprd = g.cod AND p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
 WHERE COALESCE(g.pdvfood, TRUE)
   AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 GROUP BY g.cod, g.nome, g.pdvfood
 ORDER BY g.nome, g.cod
)sql"};
}  // namespace

// The inner join to products leaves out a group with no active product the company can see, so an
// empty group never reaches the sales screen. The company test runs per product row: for a group
// outside the company's reach that holds 2 of its own products and 3 shared ones, just the own
// ones pass and total_produtos is 2.
TServerResponse TCommandPDV::ProcessListarGrupos(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    Logger().Debugf("pdv.listarGrupos | codemp={}", codemp);
    ordered_json grupos = ExecuteQuery(kSqlListarGrupos, {{"codemp", codemp}, {"empresas", ReferenceCompaniesParam()}});
    // The count is taken before grupos is moved into the answer, since a moved-from JSON value no
    // longer holds its rows. The other listings here keep the same order.
    const size_t n = grupos.size();
    Logger().Debugf("pdv.listarGrupos retornou {} grupos", n);
    return Ok(fmt::format("{} grupo(s) disponível(is)", n), {{"grupos", std::move(grupos)}, {"total", n}});
}

namespace {
// Without a group: the first 200 by name. A product another group shares names its category only when the
// session's company may reach it; another group's category filters as a missing one.
constexpr TSql kSqlProdutosPorGrupo{"pdv.produtosporgrupo", R"sql(
SELECT p.cod, p.nome, COALESCE(p.codbrras, '') AS codbrras, COALESCE(p.vlrvnd, 0) AS vlrvnd,
       COALESCE(u.nome, '') AS codund, 1 AS staprod,
       CASE WHEN p.codemp = :codemp THEN COALESCE(p.codctaprd, 0) ELSE COALESCE(g.cod, 0) END AS codctaprd,
       COALESCE(g.nome, '') AS nomegrupo, p.img
  FROM estoque.prdto p
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g
         ON g.cod = p.codctaprd
        AND (p.codemp = :codemp OR g.codemp = ANY(CAST(:empresas AS int[])) OR g.codemp IS NULL)
 WHERE p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T')
   AND (CAST(:codgrupo AS int) < 1 OR (p.codctaprd = :codgrupo AND (p.codemp = :codemp OR g.cod IS NOT NULL)))
 ORDER BY p.nome, p.cod
 LIMIT CASE WHEN CAST(:codgrupo AS int) < 1 THEN 200 END
)sql"};
}  // namespace

// A codgrupo below 1 means no group: the filter falls away and LIMIT becomes 200. From 1 up, the
// CASE has no ELSE and yields NULL, which PostgreSQL reads as no limit, so the whole group comes
// back. An own product keeps its category number whatever company the category belongs to; a
// shared one shows 0 when its category is out of reach.
TServerResponse TCommandPDV::ProcessProdutosPorGrupo(const ordered_json& params) {
    const int codgrupo = ReadInt(params, "codgrupo");
    const int codemp = ReadCodEmp(params);
    Logger().Debugf("pdv.produtosPorGrupo | codgrupo={} | codemp={}", codgrupo, codemp);
    ordered_json produtos = ExecuteQuery(
        kSqlProdutosPorGrupo, {{"codemp", codemp}, {"codgrupo", codgrupo}, {"empresas", ReferenceCompaniesParam()}}
    );
    const size_t n = produtos.size();
    Logger().Debugf("pdv.produtosPorGrupo retornou {} produtos", n);
    return Ok(
        fmt::format("{} produto(s) no grupo", n),
        {{"produtos", std::move(produtos)}, {"total", n}, {"codgrupo", codgrupo}}
    );
}

namespace {
// Every group the company may reach (its group's and the shared ones), as the product screens list them: another
// group's categories are not this company's to maintain.
constexpr TSql kSqlListarGruposAdmin{"pdv.listargruposadmin", R"sql(
SELECT g.cod, g.nome, COALESCE(g.pdvfood, TRUE) AS pdvfood,
       (SELECT count(*) FROM estoque.prdto p
         WHERE p.codctaprd = g.cod AND p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T')) AS total_produtos
  FROM estoque.ctaprd g
 WHERE g.codemp = :codemp OR g.codemp IS NULL OR g.codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY g.nome, g.cod
)sql"};
}  // namespace

// Unlike ProcessListarGrupos, this keeps groups switched off for the point of sale and groups
// without products. The product count sits in a subquery instead of a join, so a group with no
// visible product still gives a row, with total_produtos 0. That is how a new or deactivated group
// stays reachable for maintenance.
TServerResponse TCommandPDV::ProcessListarGruposAdmin(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    Logger().Debugf("pdv.listarGruposAdmin | codemp={}", codemp);
    ordered_json grupos =
        ExecuteQuery(kSqlListarGruposAdmin, {{"codemp", codemp}, {"empresas", ReferenceCompaniesParam()}});
    const size_t n = grupos.size();
    Logger().Debugf("pdv.listarGruposAdmin retornou {} grupos", n);
    return Ok(fmt::format("{} grupo(s)", n), {{"grupos", std::move(grupos)}, {"total", n}});
}

namespace {
// A group with a null codemp is listed as shared but is not matched here: NULL = ANY(...) is not
// true in SQL, so the update leaves it alone.
constexpr TSql kSqlAtivarGrupo{"pdv.ativargrupo", R"sql(
UPDATE estoque.ctaprd SET pdvfood = :pdvfood WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// Changes the pdvfood flag and nothing else. Reading uses ReferenceCompaniesParam while this
// update uses WritableCompaniesParam, so a group that appears in a listing may still be one this
// session cannot change.
TServerResponse TCommandPDV::ProcessAtivarGrupo(const ordered_json& params) {
    const int codgrupo = ReadInt(params, "codgrupo");
    if (codgrupo < 1) return Fail("codgrupo é obrigatório");
    // A request without pdvfood activates the group; deactivating needs an explicit false.
    const bool pdvfood = ReadBool(params, "pdvfood", true);
    Logger().Debugf("pdv.ativarGrupo | codgrupo={} pdvfood={}", codgrupo, pdvfood ? "TRUE" : "FALSE");
    const int n = ExecuteCommand(
        kSqlAtivarGrupo, {{"cod", codgrupo}, {"pdvfood", pdvfood}, {"empresas", WritableCompaniesParam()}}
    );
    // PostgreSQL counts matched rows, not altered ones, so setting the flag to the value it
    // already has still succeeds. Zero means that the number does not exist or that its company is
    // outside the writable list, and the answer does not tell the two apart.
    if (n == 0) return Fail(fmt::format("Grupo não encontrado (cod={})", codgrupo));
    return Ok(
        pdvfood ? "Grupo ativado no PDV" : "Grupo desativado no PDV", {{"codgrupo", codgrupo}, {"pdvfood", pdvfood}}
    );
}

namespace {
// MIN over no rows still returns one row, holding NULL, so COALESCE guarantees that Scalar has a
// number to read. With registers 4 and 9 the company gets 4; with none it gets 1.
constexpr TSql kSqlMenorGrupo{"pdv.novogrupo.grupo", R"sql(
SELECT COALESCE(MIN(cod), 1) FROM estoque.grpprd WHERE codemp = :codemp
)sql"};

// Same rule as kSqlMenorGrupo, applied to the company's subgroups.
constexpr TSql kSqlMenorSubgrupo{"pdv.novogrupo.subgrupo", R"sql(
SELECT COALESCE(MIN(cod), 1) FROM estoque.subgrpprd1 WHERE codemp = :codemp
)sql"};

// Groups are numbered over the whole table, never below the sequence: a deleted group's number is not handed out
// again, so nothing that kept it names a new group.
constexpr TSql kSqlProximoGrupo{"pdv.novogrupo.numero", R"sql(
SELECT GREATEST(COALESCE(MAX(cod), 0) + 1, nextval(pg_get_serial_sequence('estoque.ctaprd', 'cod')))
  FROM estoque.ctaprd
)sql"};

// The number is given explicitly, so the insert does not draw from the column's sequence. That is
// why kSqlAvancarSequencia has to run after it in the same transaction.
constexpr TSql kSqlNovoGrupo{"pdv.novogrupo", R"sql(
INSERT INTO estoque.ctaprd (cod, codemp, codgrpprd, codsubgrpprd, nome, pdvfood)
VALUES (:cod, :codemp, :codgrpprd, :codsubgrpprd, :nome, :pdvfood)
)sql"};

// Other writers of the table take numbers from its sequence: keep it past the number just taken.
constexpr TSql kSqlAvancarSequencia{"pdv.novogrupo.sequencia", R"sql(
SELECT setval(pg_get_serial_sequence('estoque.ctaprd', 'cod'), :cod)
)sql"};
}  // namespace

// Input is read and checked before the transaction opens, so a bad name or an unreachable register
// costs no lock and no sequence number. Inside it the order matters: fill in the missing parents,
// take the number, insert, then move the sequence.
TServerResponse TCommandPDV::ProcessNovoGrupo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const bool pdvfood = ReadBool(params, "pdvfood", true);
    int codgrpprd = ReadInt(params, "codgrpprd");
    int codsubgrpprd = ReadInt(params, "codsubgrpprd");
    // The numbers the client sent are checked here, before the defaults are filled in. Inside the
    // transaction just the values below 1 are replaced, by a lookup on codemp itself.
    RequireReachable(TCompanyRef::GrupoProduto, codgrpprd);
    RequireReachable(TCompanyRef::SubgrupoProduto, codsubgrpprd);
    // The advisory key makes creations that use the same key run one after another; without it two
    // of them could read the same MAX(cod) and try to insert the same number. It does not hold
    // back writers that go straight to the sequence, which is why the number also takes nextval
    // into account.
    const int cod = InTransaction(TAdvisoryKey{"estoque.ctaprd", 0}, [&](TTransaction& tx) {
        if (codgrpprd < 1) codgrpprd = tx.Scalar<int>(kSqlMenorGrupo, {{"codemp", codemp}});
        if (codsubgrpprd < 1) codsubgrpprd = tx.Scalar<int>(kSqlMenorSubgrupo, {{"codemp", codemp}});
        // With a highest cod of 40 and a sequence that hands out 38, the number is 41; if the
        // sequence hands out 45, it is 45. On an empty table the MAX side counts as 1.
        const int proximo = tx.Scalar<int>(kSqlProximoGrupo);
        tx.Command(
            kSqlNovoGrupo,
            {{"cod", proximo},
             {"codemp", codemp},
             {"codgrpprd", codgrpprd},
             {"codsubgrpprd", codsubgrpprd},
             {"nome", nome},
             {"pdvfood", pdvfood}}
        );
        // After setval with 41 the next nextval gives 42. Sequence changes are not undone by a
        // rollback, so a failure from here on can leave a gap in the numbers but not a repeated
        // one. setval is a SELECT that returns a row, hence Query and not Command.
        tx.Query(kSqlAvancarSequencia, {{"cod", proximo}});
        return proximo;
    });
    // Reached after InTransaction has returned, so a creation that throws leaves no audit entry.
    LogAudit("pdv.novoGrupo", params);
    return Ok("Grupo PDV cadastrado com sucesso", {{"cod", cod}});
}

namespace {
constexpr TSql kSqlAlterarGrupo{"pdv.alterargrupo", R"sql(
UPDATE estoque.ctaprd SET nome = :nome, pdvfood = :pdvfood
 WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// Name and flag are written together on each call. A request that leaves out pdvfood sets it to
// true, so a caller renaming a deactivated group has to send false again to keep it off the point
// of sale.
TServerResponse TCommandPDV::ProcessAlterarGrupo(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("cod obrigatório");
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "Nome");
    const int n = ExecuteCommand(
        kSqlAlterarGrupo,
        {{"cod", cod},
         {"nome", nome},
         {"pdvfood", ReadBool(params, "pdvfood", true)},
         {"empresas", WritableCompaniesParam()}}
    );
    // As in ProcessAtivarGrupo, zero rows stands for a missing group as well as one outside the
    // writable companies; neither is audited.
    if (n == 0) return Fail("Grupo não encontrado");
    LogAudit("pdv.alterarGrupo", params);
    return Ok("Grupo PDV alterado com sucesso", {{"cod", cod}});
}

namespace {
constexpr TUsoRegistro kUsosGrupo[] = {kUsoCategoriaProduto};
// The placeholders in Chave are bound by name from the parameters ProcessExcluirGrupo passes, so
// cod and empresas must be spelled alike in both places.
constexpr TExclusaoGuardada kExclusaoGrupo{
    .Tabela = "estoque.ctaprd",
    .Chave = "cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))",
    .Usos = kUsosGrupo,
    .Recusa = "Não é possível excluir: {} {} a este grupo",
    .ChaveNumerada = "cod",
};
// Has no company filter on purpose: it runs after a deletion that touched no row, to tell a group
// out of reach from a number that does not exist.
constexpr TSql kSqlGrupoExiste{"pdv.excluirgrupo.existe", R"sql(
SELECT 1 FROM estoque.ctaprd WHERE cod = :cod
)sql"};
}  // namespace

// Ends in one of three ways: refused because the group is in use, not found because it exists but
// cannot be written, or success. Deleting group 12 twice succeeds both times, with afetados 1 and
// then 0.
TServerResponse TCommandPDV::ProcessExcluirGrupo(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("cod obrigatório");
    const TResultadoExclusao r =
        ExcluirSeLivre(*this, kExclusaoGrupo, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
    // The refusal is tested before the row count, because a refused deletion would otherwise be
    // taken for one that found no group.
    if (r.Recusa) return Fail(*r.Recusa);
    const int n = r.Afetados;
    // Another company's group is not found; a number that names none answers success, the count saying so.
    if (n == 0 && QueryOne(kSqlGrupoExiste, {{"cod", cod}})) return Fail("Grupo não encontrado");
    // Also runs when nothing was deleted because the number names no group.
    LogAudit("pdv.excluirGrupo", params);
    return Ok("Grupo PDV excluído com sucesso", {{"afetados", n}});
}

namespace {
// There is no company filter, so companies share one list of payment methods. A method whose pdv
// is null is left out along with those set to false.
constexpr TSql kSqlFormasPgto{"pdv.listarformaspgto", R"sql(
SELECT id, nome, COALESCE(abv, '') AS abv, COALESCE(tipolnc, '') AS tipolnc, COALESCE(boleto, FALSE) AS boleto,
       COALESCE(cor, '') AS cor, COALESCE(corfont, '') AS corfont, COALESCE(tpag, '') AS tpag,
       COALESCE(gerafinvnd, FALSE) AS gerafinvnd, pdv
  FROM financeiro.tb003
 WHERE pdv = TRUE
 ORDER BY nome, id
)sql"};

// The terms a sale of the session may name: its company's group.
constexpr TSql kSqlPrazosPgto{"pdv.listarprazospgto", R"sql(
SELECT cod, nome, COALESCE(qtdedias, 0) AS dias FROM financeiro.przpgto
 WHERE codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY nome, cod
)sql"};
}  // namespace

TServerResponse TCommandPDV::ProcessListarFormasPgto(const ordered_json&) {
    ordered_json formas = ExecuteQuery(kSqlFormasPgto);
    const size_t n = formas.size();
    return Ok(fmt::format("{} forma(s) de pagamento", n), {{"formas", std::move(formas)}, {"total", n}});
}

// A term with a null codemp does not match the ANY test and is not offered.
TServerResponse TCommandPDV::ProcessListarPrazosPgto(const ordered_json&) {
    ordered_json prazos = ExecuteQuery(kSqlPrazosPgto, {{"empresas", ReferenceCompaniesParam()}});
    const size_t n = prazos.size();
    return Ok(fmt::format("{} prazo(s) de pagamento", n), {{"prazos", std::move(prazos)}, {"total", n}});
}

namespace {
// The company's own products only; one row per additional bar code.
constexpr TSql kSqlBuscarProdutos{"pdv.buscarprodutos", R"sql(
SELECT p.cod, p.nome, COALESCE(p.vlrvnd, 0) AS vlrvnd, u.nome AS codund, p.staprod, p.img,
       COALESCE(NULLIF(p.codbrras, ''), b.codbrras, '') AS codbrras, COALESCE(p.codint, '') AS codint,
       COALESCE(p.codctaprd, 0) AS codctaprd, COALESCE(g.nome, '') AS nomegrupo
  FROM estoque.prdto p
  LEFT JOIN estoque.prdto_codbrras b ON b.codprd = p.cod
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd
 WHERE p.codemp = :codemp AND p.staprod = TRUE
   AND (CAST(:termo AS text) = '' OR p.nome ILIKE :padrao OR p.codbrras ILIKE :padrao OR b.codbrras ILIKE :padrao
        OR p.codint ILIKE :padrao)
 ORDER BY p.nome, p.cod
 LIMIT :limite
)sql"};

// Quantities sold in the last 90 days; cancelled sales and sales in the bin do not count.
constexpr TSql kSqlMaisVendidos{"pdv.buscarprodutosmaisvendidos", R"sql(
SELECT p.cod, p.nome, COALESCE(p.vlrvnd, 0) AS vlrvnd, COALESCE(u.nome, '') AS codund, p.staprod, p.img,
       COALESCE(p.codctaprd, 0) AS codctaprd, COALESCE(g.nome, '') AS nomegrupo, s.totalvendido
  FROM (SELECT i.codprod, SUM(i.qtde) AS totalvendido
          FROM vendas.vnditns i
          JOIN vendas.vnd v ON v.cod = i.codvnd
         WHERE v.codemp = :codemp AND v.dtalnc >= CURRENT_DATE - 90 AND v.stavnd NOT IN ('C', 'L')
         GROUP BY i.codprod) s
  JOIN estoque.prdto p ON p.cod = s.codprod AND p.codemp = :codemp AND p.staprod = TRUE
  LEFT JOIN estoque.und u ON u.cod = p.codund
  LEFT JOIN estoque.ctaprd g ON g.cod = p.codctaprd
 ORDER BY s.totalvendido DESC, p.nome, p.cod
 LIMIT 30
)sql"};
}  // namespace

// termo and padrao carry the same text for two uses: an empty termo switches the filter off, while
// padrao does the matching. The limit, 50 by default and 200 at most, counts rows and not
// products. A product with own code 111 and extra codes 222 and 333 gives two rows when found by
// name, both showing 111, and one row when found by 222.
TServerResponse TCommandPDV::ProcessBuscarProdutos(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca);
    ordered_json produtos = ExecuteQuery(
        kSqlBuscarProdutos,
        {{"codemp", CurrentCompanyID()},
         {"termo", termo},
         {"padrao", "%" + termo + "%"},
         {"limite", ReadLimit(params, "limite", 50, 200)}}
    );
    const size_t n = produtos.size();
    return Ok("", {{"produtos", std::move(produtos)}, {"total", n}});
}

// Quantities are summed per product before the product tables are joined, so those joins cannot
// inflate totalvendido. Products now inactive or of another company drop out after the sum, and
// the 30-row limit applies to what is left. A sale dated exactly 90 days ago still counts.
TServerResponse TCommandPDV::ProcessBuscarProdutosMaisVendidos(const ordered_json&) {
    return Ok("", {{"produtos", ExecuteQuery(kSqlMaisVendidos, {{"codemp", CurrentCompanyID()}})}});
}

namespace {
// Customer flags may be stored as text or as Booleans; empty or missing reads as false.
constexpr TSql kSqlCarregarParametros{"pdv.carregarparametros", R"sql(
SELECT COALESCE(p.idemp, 0) AS idemp, COALESCE(p.idlcstq, 0) AS idlcstq, COALESCE(p.idcfop, 0) AS idcfop,
       COALESCE(p.idtipcnt_credito, 0) AS idtipcnt_credito, COALESCE(p.idtipcnt_debito, 0) AS idtipcnt_debito,
       COALESCE(p.idtipcnt_carteira, 0) AS idtipcnt_carteira, COALESCE(p.idtipcnt_pix, 0) AS idtipcnt_pix,
       COALESCE(p.idtipcnt_bol, 0) AS idtipcnt_boleto, COALESCE(p.idclientepadrao, 0) AS idclientepadrao,
       COALESCE(c.nome, '') AS nomeclipadrao,
       COALESCE(lower(CAST(c.trvcarteira AS text)) IN ('t', 'true', 's', 'sim', '1'), FALSE) AS trvcarteira,
       COALESCE(lower(CAST(c.trvboleto AS text)) IN ('t', 'true', 's', 'sim', '1'), FALSE) AS trvboleto,
       COALESCE(p.idtipvndpdv, 0) AS idtipvndpdv, COALESCE(p.diasbol, 30) AS diasbol,
       COALESCE(CAST(p.codbrrasinterno AS text), '') AS codbrrasinterno
  FROM vendas.parametros p
  LEFT JOIN geral.clientes c ON c.cod = p.idclientepadrao
 WHERE p.idemp = :codemp
 ORDER BY p.id
 LIMIT 1
)sql"};
}  // namespace

// Takes the session company's row with the lowest id. The customer is left-joined, so parameters
// without a valid default customer still load, with an empty name and both flags false.
TServerResponse TCommandPDV::ProcessCarregarParametros(const ordered_json&) {
    std::optional<ordered_json> row = QueryOne(kSqlCarregarParametros, {{"codemp", CurrentCompanyID()}});
    // Without a row the client receives an empty object rather than null. The defaults inside the
    // query, such as 30 for diasbol, apply just when a row exists, so the client must cope with
    // absent keys.
    return Ok("", {{"parametros", row ? std::move(*row) : ordered_json::object()}});
}

namespace {
// Stored cgc and cpf are stripped of punctuation before the comparison, so 111.222.333-44 is found
// by 11122. A null column makes its own comparison null and does not stop the other columns from
// matching. The phone is compared as stored.
constexpr TSql kSqlBuscarCliente{"pdv.buscarcliente", R"sql(
SELECT c.cod, c.nome, COALESCE(c.cgc, '') AS doc,
       COALESCE(lower(CAST(c.trvcarteira AS text)) IN ('t', 'true', 's', 'sim', '1'), FALSE) AS trvcarteira,
       COALESCE(lower(CAST(c.trvboleto AS text)) IN ('t', 'true', 's', 'sim', '1'), FALSE) AS trvboleto,
       COALESCE(c.limitepagardepois, 0) AS limitepagardepois, COALESCE(c.codprzpgto, 0) AS codprzpgto,
       COALESCE(c.idtipdoc, 0) AS idtipdoc
  FROM geral.clientes c
 WHERE c.ativo = TRUE AND (c.codemp = :codemp OR c.cmpemp = TRUE)
   AND (c.nome ILIKE :padrao OR translate(c.cgc, '.-/', '') LIKE :padrao OR translate(c.cpf, '.-', '') LIKE :padrao
        OR c.fone LIKE :padrao)
 ORDER BY c.nome, c.cod
 LIMIT 30
)sql"};

// Here cpf is compared as stored, with no punctuation removed, unlike the customer search.
constexpr TSql kSqlBuscarFuncionarios{"pdv.buscarfuncionarios", R"sql(
SELECT f.cod, f.nome, COALESCE(f.cpf, '') AS cpf
  FROM geral.funcnr f
 WHERE (f.codemp = :codemp OR f.cmpemp = TRUE) AND (f.nome ILIKE :padrao OR f.cpf LIKE :padrao)
 ORDER BY f.nome, f.cod
 LIMIT 30
)sql"};
}  // namespace

// An empty term gives the pattern %%, which matches any name that is not null, so the first 30
// reachable customers come back in name order.
TServerResponse TCommandPDV::ProcessBuscarCliente(const ordered_json& params) {
    const std::string padrao = "%" + ReadText(params, "termo", kTextoBusca) + "%";
    ordered_json clientes = ExecuteQuery(kSqlBuscarCliente, {{"codemp", CurrentCompanyID()}, {"padrao", padrao}});
    MaskSharedCustomers(*this, clientes);  // a shared customer names only this group's registers
    return Ok("", {{"clientes", std::move(clientes)}});
}

TServerResponse TCommandPDV::ProcessBuscarFuncionarios(const ordered_json& params) {
    const std::string padrao = "%" + ReadText(params, "termo", kTextoBusca) + "%";
    return Ok(
        "",
        {{"funcionarios", ExecuteQuery(kSqlBuscarFuncionarios, {{"codemp", CurrentCompanyID()}, {"padrao", padrao}})}}
    );
}

namespace {
// NULLIF turns an empty fantazia into NULL so that COALESCE moves on to nome; with both blank the
// result is an empty string, not NULL.
constexpr TSql kSqlNomeEmpresa{"pdv.gerartokenacesso.empresa", R"sql(
SELECT COALESCE(NULLIF(fantazia, ''), NULLIF(nome, ''), '') AS nome FROM public.empresa WHERE cod = :cod
)sql"};

// Same fallback as the company name, from nome to login.
constexpr TSql kSqlNomeUsuario{"pdv.gerartokenacesso.usuario", R"sql(
SELECT COALESCE(NULLIF(nome, ''), NULLIF(login, ''), '') AS nome FROM usuario."user" WHERE cod = :cod
)sql"};
}  // namespace

// Company and user come from the current session and the request parameters are ignored, so a
// caller cannot ask for a token in the name of another user or company.
TServerResponse TCommandPDV::ProcessGerarTokenAcesso(const ordered_json&) {
    const int codemp = CurrentCompanyID();
    const int coduser = CurrentUserID();
    const std::optional<ordered_json> empresa = QueryOne(kSqlNomeEmpresa, {{"cod", codemp}});
    // The numbered name, such as Empresa 5, stands in when the company row is missing; a row whose
    // names are both blank yields an empty name instead. The user name below follows the same
    // rule.
    const std::string nomeEmpresa = empresa ? ReadText(*empresa, "nome") : fmt::format("Empresa {}", codemp);
    const std::optional<ordered_json> usuario = QueryOne(kSqlNomeUsuario, {{"cod", coduser}});
    const std::string nomeUsuario = usuario ? ReadText(*usuario, "nome") : fmt::format("Usuário {}", coduser);
    // The session pointer may be null, so both reads from it below are guarded and fall back to
    // empty strings.
    const TClientInfoPtr sessao = CurrentSession();
    // substr(8) drops the first eight characters of the stamp and throws if the stamp is shorter
    // than that, so the format must keep at least eight.
    const std::string clientID =
        fmt::format("pdv_{}_{}_{}", codemp, coduser, FormatCompactStamp(SystemNow()).substr(8));
    const std::string token = OpenSession(
        clientID,
        coduser,
        codemp,
        sessao ? sessao->UserName : std::string(),
        sessao ? sessao->DatabaseName : std::string(),
        nomeEmpresa
    );
    // An empty token is how OpenSession reports failure here. Refuse has to leave the method: if
    // it returned, the code below would audit and announce a token that does not exist.
    if (token.empty()) Refuse("Falha ao criar sessão para o PDV");
    // The audit entry gets an empty object and the log line below names just company and user.
    // Keep the token out of both, since it opens a session; it leaves through the response alone.
    LogAudit("pdv.gerarTokenAcesso", {});
    Logger().Infof(
        "pdv.gerarTokenAcesso | Token PDV gerado para empresa {} ({}) e usuário {} ({})",
        codemp,
        nomeEmpresa,
        coduser,
        nomeUsuario
    );
    return Ok(
        "Token PDV gerado com sucesso",
        {{"token", token}, {"empresa", nomeEmpresa}, {"usuario", nomeUsuario}, {"codemp", codemp}, {"coduser", coduser}}
    );
}
