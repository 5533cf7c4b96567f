/*
 * Answers the "estoque.*" commands for stock movements, locations, balances and entry or exit
 * documents. A request enters through Execute, which picks a handler from a table; the handler
 * reads and checks its parameters, runs fixed SQL with bound values and returns Ok or Fail. A
 * balance is derived from the movement rows as entries minus exits, so writes post, change or
 * delete movements. A document gathers item lines while its status is 'A'; finishing turns each
 * line into a movement and sets 'F', and only then can it be undone. Writes that depend on a
 * document's state lock its row first, and successful writes to movements, locations and document
 * headers are audited after their transaction.
 */
#include "commands/stock/uCommandEstoque.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "commands/stock/uLocalEstoqueUsos.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uJoinedText.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// The quantity columns of movements and document lines (numeric(18,6)): read rounded to them, so a quantity that
// rounds to zero there is refused as zero.
constexpr TNumericWidth kQtdeEstoque{18, 6};

// Registers a movement or a document names: of a reachable company (or shared), checked before anything is written.
constexpr TCompanyRefKey kRefsMovimento[] = {
    {"codprd", TCompanyRef::Produto},
    {"codlcstq", TCompanyRef::LocalEstoque},
    {"idsetor", TCompanyRef::Setor},
};
// No product key here: a document's products are named by its lines, so they are checked when a
// line is added and once more when the document is finished.
constexpr TCompanyRefKey kRefsDocumento[] = {
    {"codlcstq", TCompanyRef::LocalEstoque},
    {"idsetor", TCompanyRef::Setor},
    {"codtpdoc", TCompanyRef::TipoDocumento},
    {"codhstpad", TCompanyRef::HistoricoPadrao},
    {"codfun", TCompanyRef::Colaborador},
};
}  // namespace

namespace {
constexpr std::string_view kMovimentoObrigatorio = "Código do movimento é obrigatório";
// One text for a number that does not exist and for a movement of a company outside the session's
// reach, so the answer does not tell the two apart.
constexpr std::string_view kMovimentoNaoEncontrado = "Movimento não encontrado";
constexpr std::string_view kProdutoObrigatorio = "Produto é obrigatório";
constexpr std::string_view kLocalObrigatorio = "Local de estoque é obrigatório";
constexpr std::string_view kQuantidadeNegativa = "Quantidades não podem ser negativas";
constexpr std::string_view kCodigoLocalObrigatorio = "Código do local é obrigatório";
constexpr std::string_view kLocalNaoEncontrado = "Local de estoque não encontrado";
constexpr std::string_view kDocumentoObrigatorio = "Código do documento é obrigatório";
// Answers an item added to or removed from a document whose status is no longer 'A'.
constexpr std::string_view kDocumentoFinalizado = "Documento já finalizado";

// A list size (shared reader, 1..maxLimit) and an offset of 0 or more, both 64-bit.
struct TOffsetPage {
    int64_t Limit;
    int64_t Offset;
};
// The offset counts rows, not pages, and need not be a multiple of the limit: limite 100 with an
// offset of 250 serves the 251st to the 350th row.
TOffsetPage ReadOffsetPage(const ordered_json& params, int defaultLimit, int maxLimit) {
    return {TCommandBase::ReadLimit(params, "limite", defaultLimit, maxLimit), TCommandBase::ReadOffset(params)};
}

// The answer of a paged listing: its rows, the total and the page served.
ordered_json PageData(TPage& page) {
    // The rows are moved out of the page, which is why callers take page.Items.size() before
    // calling this; afterwards the page's list must not be read.
    return {
        {"items", std::move(page.Items)},
        {"total", page.Total},
        {"pagina", page.Paging.Page},
        {"limite", page.Paging.Limit},
    };
}

// Movements posted by one document share their date and time, because LOCALTIME stands still
// within a transaction. This order alone would leave them tied, so the listing adds "m.cod DESC"
// as a tie-break; without it a row could repeat on or vanish from the next page.
constexpr std::string_view kListarOrdem[] = {"m.dtacad DESC, m.hrscad DESC"};
// Two locations may bear the same name, so the listing adds l.cod as its tie-break.
constexpr std::string_view kLocaisOrdem[] = {"l.nome"};
}  // namespace

// The company a reading command works on: the one asked for, or the session's current one when the
// key is absent. The scope check comes before the code is returned, so no caller queries with an
// unchecked company. Commands that write a row with a company of its own use ReadWritableCodEmp
// instead.
int TCommandEstoque::ReadCodEmp(const ordered_json& params) {
    const int codemp = ReadCompanyCode(params, "codemp", CurrentCompanyID());
    CheckCompanyScope(codemp);
    return codemp;
}

namespace {
// The company's movements with their location and their product's row: the movement company's own, else another
// company's with that code.
constexpr std::string_view kSqlMvOrigem = R"sql(  FROM estoque.mvprd m
 CROSS JOIN LATERAL (SELECT p.nome, p.codbrras FROM estoque.prdto p
                     WHERE p.cod = m.codprd ORDER BY (p.codemp = m.codemp) DESC, p.codemp LIMIT 1) p
  LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq
 WHERE m.codemp = :codemp
)sql";
// The kind is told by qtdent alone: a movement with entry 5 and exit 2 is shown as 'Entrada',
// although its net effect is 3. The listing and the single-movement query use the same rule, so a
// change here belongs there too.
constexpr std::string_view kSqlMvBuscarColunas = R"sql(
SELECT m.cod, m.codemp, m.codprd, m.codlcstq, m.codvnd, m.dtacad, m.hrscad, m.qtdent, m.qtdesda, m.histcmp,
       m.lote, m.lotefab, m.idsetor, m.codentsdaprd, m.coduser, p.nome AS prodnome, p.codbrras,
       l.nome AS locnome, CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome
)sql";
// Each condition switches itself off when its value is missing: a code of 0 or less, or a NULL
// date. Both dates are inclusive. The limit keeps the 200 newest movements, so older matches are
// cut without notice and the total answered is the number of rows returned, not of matches.
constexpr std::string_view kSqlMvBuscarFiltro = R"sql(   AND (:codprd <= 0 OR m.codprd = :codprd)
   AND (:codvnd <= 0 OR m.codvnd = :codvnd)
   AND (CAST(:dtainicio AS date) IS NULL OR m.dtacad >= CAST(:dtainicio AS date))
   AND (CAST(:dtafim AS date) IS NULL OR m.dtacad <= CAST(:dtafim AS date))
 ORDER BY m.dtacad DESC, m.hrscad DESC, m.cod DESC
 LIMIT 200
)sql";
// The pieces join in this order because the shared origin ends inside its WHERE clause: the filter
// must follow it and start with AND.
constexpr TSql kSqlMvBuscar{"estoque.mvbuscar", kJoinedText<kSqlMvBuscarColunas, kSqlMvOrigem, kSqlMvBuscarFiltro>};
}  // namespace

// Searches movements of one company by product, sale or start date. It is unpaged, so at least one
// of these must narrow the search before the statement runs.
TServerResponse TCommandEstoque::ProcessMvBuscar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const int codprd = ReadInt(params, "codprd");
    const int codvnd = ReadInt(params, "codvnd");
    // A missing date becomes an empty text here and NULL when bound, which turns its condition
    // off.
    const std::string dtainicio = ReadDate(params, "dtainicio").value_or(std::string());
    const std::string dtafim = ReadDate(params, "dtafim").value_or(std::string());
    Logger().Debugf("estoque.mvbuscar | codemp={} | codprd={} | codvnd={}", codemp, codprd, codvnd);
    // An end date alone is not enough: it would still leave the whole history before it open to
    // the search.
    if (codprd == 0 && codvnd == 0 && dtainicio.empty())
        return Fail("Informe codprd, codvnd ou dtainicio para buscar movimentos");
    ordered_json rows = ExecuteQuery(
        kSqlMvBuscar,
        {{"codemp", codemp},
         {"codprd", codprd},
         {"codvnd", codvnd},
         {"dtainicio", TextOrNull(dtainicio)},
         {"dtafim", TextOrNull(dtafim)}}
    );
    // Counted before the rows are moved into the answer; after the move the list could no longer
    // be relied on for its size.
    const size_t total = rows.size();
    Logger().Debugf("estoque.mvbuscar retornou {} registros", total);
    return Ok(fmt::format("{} movimento(s) encontrado(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Searches every reachable company by number, with no company asked of the caller. The CROSS JOIN
// on the product drops a movement whose product code has no row in any company, so such a movement
// answers as not found. A missing location only leaves locnome null.
constexpr TSql kSqlMvObter{"estoque.mvobter", R"sql(
SELECT m.cod, m.codemp, m.codprd, m.codlcstq, m.coduser, m.dtacad, m.hrscad, m.dtaent, m.qtdent, m.qtdesda,
       m.histcmp, m.lote, m.lotefab, m.loteval, m.idsetor, m.codvnd, m.codentsdaprd, m.codhstpd, m.codprdtcao,
       m.tpmvprdcao, m.idajuste, m.idnfe, p.nome AS prodnome, p.codbrras, l.nome AS locnome,
       CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome
  FROM estoque.mvprd m
 CROSS JOIN LATERAL (SELECT p.nome, p.codbrras FROM estoque.prdto p
                     WHERE p.cod = m.codprd ORDER BY (p.codemp = m.codemp) DESC, p.codemp LIMIT 1) p
  LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq
 WHERE m.cod = :cod AND m.codemp = ANY(CAST(:empresas AS int[]))
)sql"};
}  // namespace

// The number is tested before the query, so a missing or non-positive code gets its own message
// instead of "not found".
TServerResponse TCommandEstoque::ProcessMvObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    Logger().Debugf("estoque.mvobter | cod={}", cod);
    if (cod <= 0) return Fail(std::string(kMovimentoObrigatorio));
    std::optional<ordered_json> row = QueryOne(kSqlMvObter, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    if (!row) return Fail(std::string(kMovimentoNaoEncontrado));
    return Ok("Movimento obtido com sucesso", {{"movimento", std::move(*row)}});
}

namespace {
// Registration date and time come from the database clock, not from the request; only the entry
// date may be given, and it falls back to today. A sector of 0 is stored as NULL, meaning no
// sector.
constexpr TSql kSqlMvNovo{"estoque.mvnovo", R"sql(
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, dtaent, qtdent, qtdesda, histcmp,
                           lote, lotefab, loteval, idsetor)
VALUES (:codemp, :codprd, :codlcstq, :coduser, CURRENT_DATE, LOCALTIME,
        COALESCE(CAST(:dtaent AS date), CURRENT_DATE), :qtdent, :qtdesda, :histcmp, :lote, :lotefab,
        CAST(:loteval AS date), NULLIF(:idsetor, 0))
RETURNING cod
)sql"};
}  // namespace

// Posts a single movement that belongs to no sale and no document. All values that can be refused
// cheaply are tested first; the registers named are looked up only inside the transaction, right
// before the insert.
TServerResponse TCommandEstoque::ProcessMvNovo(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd");
    const int codlcstq = ReadInt(params, "codlcstq");
    const int codemp = ReadWritableCodEmp(*this, params);
    const int idsetor = ReadNumericId(params, "idsetor");  // a text is refused before the sector is looked up
    // The reader is given no sign rule here, so that the tests below decide on negative values and
    // answer with this command's own messages.
    const double qtdent = ReadAmount(params, "qtdent", kQtdeEstoque, TAmountRule::arAny);
    const double qtdesda = ReadAmount(params, "qtdesda", kQtdeEstoque, TAmountRule::arAny);
    Logger().Debugf(
        "estoque.mvnovo | codemp={} | codprd={} | codlcstq={} | qtdent={:g} | qtdesda={:g}",
        codemp,
        codprd,
        codlcstq,
        qtdent,
        qtdesda
    );
    if (codprd <= 0) return Fail(std::string(kProdutoObrigatorio));
    if (codlcstq <= 0) return Fail(std::string(kLocalObrigatorio));
    // Written as !(x > 0) rather than x <= 0, so a value that is not a number is refused too. Both
    // quantities may be given: entry 5 with exit 2 is one movement that adds 3 to the balance.
    if (!(qtdent > 0) && !(qtdesda > 0))
        return Fail("Informe qtdent (entrada) ou qtdesda (saída) com valor maior que zero");
    // Reached when one side is positive, so it catches the mixed case: entry 5 with exit -3 passes
    // the test above and would otherwise raise the balance by 8.
    if (qtdent < 0 || qtdesda < 0) return Fail(std::string(kQuantidadeNegativa));
    // The product and location are checked in the insert's transaction, so a delete of either meanwhile waits for
    // it or is seen.
    const ordered_json cod = InTransaction([&](TTransaction& tx) {
        // Its result is not looked at: a register out of reach leaves by exception, so the insert
        // below is not run.
        RequireReachableRefs(params, kRefsMovimento);
        return tx.ScalarJson(
            kSqlMvNovo,
            {{"codemp", codemp},
             {"codprd", codprd},
             {"codlcstq", codlcstq},
             {"coduser", CurrentUserID()},
             {"dtaent", TextOrNull(ReadDate(params, "dtaent").value_or(""))},
             {"qtdent", qtdent},
             {"qtdesda", qtdesda},
             {"histcmp", ReadText(params, "histcmp", {}, true)},
             {"lote", ReadText(params, "lote", {}, true)},
             {"lotefab", ReadText(params, "lotefab", {}, true)},
             {"loteval", TextOrNull(ReadDate(params, "loteval").value_or(""))},
             {"idsetor", idsetor}}
        );
    });
    // The insert returns the new number; 0 or less means no row came back and is answered as a
    // failure, without an audit entry.
    const int novo = static_cast<int>(ValueInt64(cod));
    if (novo <= 0) return Fail("Falha ao registrar movimento");
    // Written after InTransaction has returned, so a movement that was rolled back leaves no audit
    // record.
    LogAudit("estoque.mvnovo", params);
    Logger().Infof("estoque.mvnovo | cod={} | prd={} | ent={:g} | sda={:g}", novo, codprd, qtdent, qtdesda);
    return Ok(
        "Movimento registrado com sucesso",
        {{"cod", novo}, {"codprd", codprd}, {"qtdent", qtdent}, {"qtdesda", qtdesda}}
    );
}

namespace {
// A movement of a company outside ":empresas" answers as a missing one, before any of its links is told.
constexpr TSql kSqlMvVinculos{"estoque.mvvinculos", R"sql(
SELECT COALESCE(codvnd, 0) AS codvnd, COALESCE(iditensvnd, 0) AS iditensvnd,
       COALESCE(codentsdaprd, 0) AS codentsdaprd,
       EXISTS (SELECT 1 FROM estoque.inventario_item i WHERE i.codmvprd = m.cod) AS inventario,
       (m.codestorno IS NOT NULL OR EXISTS (SELECT 1 FROM estoque.mvprd r WHERE r.codestorno = m.cod)) AS estorno
  FROM estoque.mvprd m WHERE m.cod = :cod AND m.codemp = ANY(CAST(:empresas AS int[]))
)sql"};
// The movement's document, held while one of its movements changes: an undo of the document meanwhile waits, and a
// change after an undo sees its counter-movements.
constexpr TSql kSqlMvDocumentoTravar{"estoque.mvdocumento.travar", R"sql(
SELECT 1 FROM estoque.entsdaprd WHERE cod = :cod FOR SHARE
)sql"};
// A movement taken back and its counter-movement stay as they are: changing or deleting one of them would post
// again what the undo took back.
constexpr std::string_view kMovimentoEstorno = "movimentos estornados ou de estorno";

// Why a movement with these links may not be changed or deleted (`verbo`), if it may not; a sale item's link
// stops only a delete (`itemVenda`).
std::optional<std::string> RecusaVinculosMovimento(const ordered_json& atual, std::string_view verbo, bool itemVenda) {
    using B = TCommandBase;
    // The tests run from the strongest link down and the first that holds gives the message, so a
    // sale's movement that was also reversed is reported as the sale's.
    if (B::ReadInt(atual, "codvnd") > 0) return fmt::format("Não é permitido {} movimentos vinculados a vendas", verbo);
    if (B::ReadBool(atual, "inventario"))
        return fmt::format("Não é permitido {} movimentos de ajuste de inventário", verbo);
    // Changing a movement tied only to a sale item is allowed, deleting it is not. The two
    // statements keep the same difference: the delete requires iditensvnd to be null, the update
    // does not mention it.
    if (itemVenda && B::ReadInt(atual, "iditensvnd") > 0)
        return fmt::format("Não é permitido {} movimentos vinculados a itens de venda", verbo);
    // True for both sides of an undo: the counter-movement, which carries codestorno, and the
    // original one that some other row names in its codestorno.
    if (B::ReadBool(atual, "estorno")) return fmt::format("Não é permitido {} {}", verbo, kMovimentoEstorno);
    return std::nullopt;
}
// A document's movement is its posting: it changes or goes only through the document (its undo, then its items).
std::optional<std::string> RecusaMovimentoDeDocumento(int codentsdaprd, std::string_view verbo) {
    // The links query turns a missing document into 0, so 0 or less means the movement is free and
    // nothing is refused.
    if (codentsdaprd <= 0) return std::nullopt;
    return fmt::format(
        "Não é permitido {} movimentos do documento de estoque #{} — desfaça pelo documento", verbo, codentsdaprd
    );
}
// Neither an inventory's adjustment (the record of its count), a document's posting nor an undo's movements are
// written to.
constexpr std::string_view kSqlMvIntocavel =
    R"sql(   AND NOT EXISTS (SELECT 1 FROM estoque.inventario_item i WHERE i.codmvprd = estoque.mvprd.cod)
   AND COALESCE(codentsdaprd, 0) <= 0
   AND codestorno IS NULL AND NOT EXISTS (SELECT 1 FROM estoque.mvprd r WHERE r.codestorno = estoque.mvprd.cod)
)sql";
// Sale and inventory movements stay as they are; only the session's companies are written.
constexpr std::string_view kSqlMvAlterarTexto = R"sql(
UPDATE estoque.mvprd
   SET qtdent = :qtdent, qtdesda = :qtdesda, histcmp = :histcmp, lote = :lote, lotefab = :lotefab,
       loteval = CAST(:loteval AS date), idsetor = NULLIF(:idsetor, 0),
       codlcstq = CASE WHEN :codlcstq > 0 THEN :codlcstq ELSE codlcstq END,
       codentsdaprd = CASE WHEN :codentsdaprd > 0 THEN :codentsdaprd ELSE codentsdaprd END
 WHERE cod = :cod AND codvnd IS NULL AND codemp = ANY(CAST(:empresas AS int[]))
)sql";
// The WHERE clause repeats the refusals already given in words. They were judged on a row read
// before the transaction; if the movement gained a link in between, the update matches no row
// instead of overwriting it.
constexpr TSql kSqlMvAlterar{"estoque.mvalterar", kJoinedText<kSqlMvAlterarTexto, kSqlMvIntocavel>};
}  // namespace

// Rewrites a free movement. The current links are read first and decide the refusal, then the new
// quantities are tested, and last the update runs in a transaction. A movement's product and
// company cannot be changed: the statement does not set them.
TServerResponse TCommandEstoque::ProcessMvAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    Logger().Debugf("estoque.mvalterar | cod={}", cod);
    if (cod <= 0) return Fail(std::string(kMovimentoObrigatorio));
    const int idsetor = ReadNumericId(params, "idsetor");
    // Its location and document are checked against the session's group: only a movement of that group is changed.
    const TSqlValue empresas = WritableCompaniesParam();
    // Read with the writable companies, not the reachable ones: a movement the session may see but
    // not write answers as missing.
    const std::optional<ordered_json> atual = QueryOne(kSqlMvVinculos, {{"cod", cod}, {"empresas", empresas}});
    if (!atual) return Fail(std::string(kMovimentoNaoEncontrado));
    if (std::optional<std::string> recusa = RecusaVinculosMovimento(*atual, "alterar", false)) return Fail(*recusa);
    // Must come before the general document test. A document made by a goods receipt would be
    // refused by that one as well, but with the advice to undo the document, when the way is to
    // undo the receipt.
    if (std::optional<std::string> recusa = RecusaDocumentoDeEntrada(ReadInt(*atual, "codentsdaprd")))
        return Fail(*recusa);
    if (std::optional<std::string> recusa = RecusaMovimentoDeDocumento(ReadInt(*atual, "codentsdaprd"), "alterar"))
        return Fail(*recusa);
    // Both quantities are replaced, so the request must carry the values to keep: changing an
    // entry of 5 to an exit of 2 means sending qtdesda 2 and leaving out qtdent or sending it as
    // 0.
    const double qtdent = ReadAmount(params, "qtdent", kQtdeEstoque, TAmountRule::arAny);
    const double qtdesda = ReadAmount(params, "qtdesda", kQtdeEstoque, TAmountRule::arAny);
    if (!(qtdent > 0) && !(qtdesda > 0)) return Fail("Informe qtdent ou qtdesda com valor maior que zero");
    if (qtdent < 0 || qtdesda < 0) return Fail(std::string(kQuantidadeNegativa));
    RequireReachable(TCompanyRef::DocumentoEstoque, ReadReferenceId(params, "codentsdaprd"));
    // Joining a free movement to a document would change what the document posted without it.
    if (ReadInt(params, "codentsdaprd") > 0)
        return Fail("Não é permitido vincular um movimento a um documento de estoque — lance o item pelo documento");
    const int changed = InTransaction([&](TTransaction& tx) {
        tx.QueryOne(kSqlMvDocumentoTravar, {{"cod", ReadInt(*atual, "codentsdaprd")}});
        RequireReachableRefs(params, kRefsMovimento);
        // The whole set is written, not just the keys sent. An absent complement or lot is stored
        // as empty text, an absent expiry date or sector as NULL. The location is the exception: 0
        // keeps the one already stored.
        return tx.Command(
            kSqlMvAlterar,
            {{"cod", cod},
             {"codlcstq", ReadInt(params, "codlcstq")},
             {"codentsdaprd", ReadInt(params, "codentsdaprd")},
             {"idsetor", idsetor},
             {"qtdent", qtdent},
             {"qtdesda", qtdesda},
             {"histcmp", ReadText(params, "histcmp", {}, true)},
             {"lote", ReadText(params, "lote", {}, true)},
             {"lotefab", ReadText(params, "lotefab", {}, true)},
             {"loteval", TextOrNull(ReadDate(params, "loteval").value_or(""))},
             {"empresas", empresas}}
        );
    });
    // Zero rows here means the movement was deleted or gained a forbidding link after it was read
    // above; nothing was written.
    if (changed == 0) return Fail("Movimento não encontrado ou não pode ser alterado");
    LogAudit("estoque.mvalterar", params);
    Logger().Infof("estoque.mvalterar | cod={} alterado", cod);
    return Ok("Movimento alterado com sucesso", {{"cod", cod}});
}

namespace {
// Leaner than the single-movement query: it carries what a list shows, and leaves out the entry
// date, the manufacturer's lot and the sector.
constexpr std::string_view kSqlMvListarColunas = R"sql(
SELECT m.cod, m.codprd, m.codlcstq, m.codvnd, m.dtacad, m.qtdent, m.qtdesda, m.histcmp, m.lote, m.codentsdaprd,
       m.coduser, p.nome AS prodnome, p.codbrras, l.nome AS locnome,
       CASE WHEN m.qtdent > 0 THEN 'Entrada' ELSE 'Saída' END AS entsdanome
)sql";
// An empty search is bound as "%%", which matches every non-null name, so the name condition needs
// no switch of its own. Both sides are lowered, making the match ignore case. Dates are inclusive
// and switch off when NULL.
constexpr std::string_view kSqlMvListarFiltro = R"sql(   AND LOWER(p.nome) LIKE LOWER(:busca)
   AND (:codprd <= 0 OR m.codprd = :codprd)
   AND (:codlcstq <= 0 OR m.codlcstq = :codlcstq)
   AND (CAST(:dtainicio AS date) IS NULL OR m.dtacad >= CAST(:dtainicio AS date))
   AND (CAST(:dtafim AS date) IS NULL OR m.dtacad <= CAST(:dtafim AS date))
)sql";
constexpr TSql kSqlMvListar{"estoque.mvlistar", kJoinedText<kSqlMvListarColunas, kSqlMvOrigem, kSqlMvListarFiltro>};
}  // namespace

// Pages through one company's movements. Unlike the search command it needs no filter, because the
// page size bounds the answer.
TServerResponse TCommandEstoque::ProcessMvListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    // Read here for the log line; QueryPage reads the paging again from the same request. Its
    // limits of 50 and 500 are repeated below and have to be changed together, or the log would
    // tell another page than the one served.
    const TPaging paging = ReadPaging(params, 50, 500);
    Logger().Debugf("estoque.mvlistar | codemp={} | pagina={} | busca={}", codemp, paging.Page, busca);
    // The ordering is fixed (newest first): no request key chooses it.
    TPage page = QueryPage(
        kSqlMvListar,
        {{"codemp", codemp},
         {"busca", "%" + busca + "%"},
         {"codprd", ReadInt(params, "codprd")},
         {"codlcstq", ReadInt(params, "codlcstq")},
         {"dtainicio", ReadDate(params, "dtainicio")},
         {"dtafim", ReadDate(params, "dtafim")}},
        params,
        {.OrderBy = kListarOrdem, .TieBreak = "m.cod DESC", .DefaultLimit = 50, .MaxLimit = 500, .OrderKey = {}}
    );
    // Taken before PageData moves the rows out. The message then tells both figures, such as "50
    // de 320".
    const size_t rows = page.Items.size();
    Logger().Debugf("estoque.mvlistar retornou {} de {}", rows, page.Total);
    return Ok(fmt::format("{} de {} movimento(s)", rows, page.Total), PageData(page));
}

namespace {
// Stricter than the update: a link to a sale item also keeps the movement from being deleted.
constexpr std::string_view kSqlMvExcluirTexto = R"sql(
DELETE FROM estoque.mvprd
 WHERE cod = :cod AND codvnd IS NULL AND iditensvnd IS NULL AND codemp = ANY(CAST(:empresas AS int[]))
)sql";
// With the shared condition appended, the statement itself spares inventory, document and undo
// movements, even if a link appears after the checks of the method.
constexpr TSql kSqlMvExcluir{"estoque.mvexcluir", kJoinedText<kSqlMvExcluirTexto, kSqlMvIntocavel>};
}  // namespace

// Deletes a free movement, after the same sequence of checks as a change: links first, then the
// receipt, then the document. Deleting alters the balance at once, since balances are sums over
// the remaining movements.
TServerResponse TCommandEstoque::ProcessMvExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    Logger().Debugf("estoque.mvexcluir | cod={}", cod);
    if (cod <= 0) return Fail(std::string(kMovimentoObrigatorio));
    const std::optional<ordered_json> atual =
        QueryOne(kSqlMvVinculos, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
    if (!atual) return Fail(std::string(kMovimentoNaoEncontrado));
    // Passing true adds the sale item to the links that refuse, the one difference from the change
    // command.
    if (std::optional<std::string> recusa = RecusaVinculosMovimento(*atual, "excluir", true)) return Fail(*recusa);
    if (std::optional<std::string> recusa = RecusaDocumentoDeEntrada(ReadInt(*atual, "codentsdaprd")))
        return Fail(*recusa);
    if (std::optional<std::string> recusa = RecusaMovimentoDeDocumento(ReadInt(*atual, "codentsdaprd"), "excluir"))
        return Fail(*recusa);
    const int excluidos = InTransaction([&](TTransaction& tx) {
        tx.QueryOne(kSqlMvDocumentoTravar, {{"cod", ReadInt(*atual, "codentsdaprd")}});
        return tx.Command(kSqlMvExcluir, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
    });
    // The checks above passed on an earlier reading, so no row deleted means the movement changed
    // or went in the meantime.
    if (excluidos == 0) return Fail("Movimento não pode ser excluído");
    LogAudit("estoque.mvexcluir", params);
    Logger().Infof("estoque.mvexcluir | cod={} excluído", cod);
    return Ok("Movimento excluído com sucesso", {{"cod", cod}});
}

namespace {
// One row per location that has movements of the product; a location without any gives no row, not
// a zero one. The left join keeps movements whose location no longer has a row, under an empty
// name.
constexpr TSql kSqlSaldoPorLocal{"estoque.saldo", R"sql(
SELECT m.codlcstq, COALESCE(l.nome, '') AS locnome, SUM(m.qtdent) AS total_entrada, SUM(m.qtdesda) AS total_saida,
       SUM(m.qtdent - m.qtdesda) AS saldo
  FROM estoque.mvprd m
  LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq
 WHERE m.codemp = :codemp AND m.codprd = :codprd AND (:codlcstq <= 0 OR m.codlcstq = :codlcstq)
 GROUP BY m.codlcstq, l.nome
 ORDER BY l.nome, m.codlcstq
)sql"};
// Open documents of the whole company, whatever the location asked for.
constexpr TSql kSqlSaldoPendente{"estoque.saldo.pendente", R"sql(
SELECT COALESCE(SUM(i.qtde) FILTER (WHERE d.staentsda = 'E'), 0) AS entrada,
       COALESCE(SUM(i.qtde) FILTER (WHERE d.staentsda = 'S'), 0) AS saida
  FROM estoque.entsdaprditens i
  JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
 WHERE d.codemp = :codemp AND d.staabrfch = 'A' AND i.codprd = :codprd
)sql"};
}  // namespace

// Gives the balance posted so far and the one expected once open documents are finished. With 10
// in stock, 4 in open entry documents and 6 in open exit documents, saldo_futuro is 10 + 4 - 6 =
// 8.
TServerResponse TCommandEstoque::ProcessSaldo(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd");
    const int codlcstq = ReadInt(params, "codlcstq");
    Logger().Debugf("estoque.saldo | codprd={} | codlcstq={}", codprd, codlcstq);
    if (codprd <= 0) return Fail("Código do produto é obrigatório");
    const int codemp = ReadCodEmp(params);
    ordered_json locais =
        ExecuteQuery(kSqlSaldoPorLocal, {{"codemp", codemp}, {"codprd", codprd}, {"codlcstq", codlcstq}});
    // The total is added up from the location rows already fetched, so it agrees with the
    // breakdown sent along with it. No rows leaves it at 0.
    double total = 0;
    for (const ordered_json& row : locais) total += ReadDecimal(row, "saldo");
    // The sums have no GROUP BY, so one row comes back even without open documents, with zeros
    // from COALESCE. The fallbacks below only cover an empty answer.
    const std::optional<ordered_json> pendente = QueryOne(kSqlSaldoPendente, {{"codemp", codemp}, {"codprd", codprd}});
    const double entrada = pendente ? ReadDecimal(*pendente, "entrada") : 0.0;
    const double saida = pendente ? ReadDecimal(*pendente, "saida") : 0.0;
    Logger().Debugf("estoque.saldo | codprd={} saldo={:g}", codprd, total);
    return Ok(
        fmt::format("Saldo do produto: {:g}", total),
        {{"codprd", codprd},
         {"saldo_total", total},
         {"saldo_pendente_entrada", entrada},
         {"saldo_pendente_saida", saida},
         {"saldo_futuro", total + entrada - saida},
         {"por_local", std::move(locais)}}
    );
}

namespace {
// A product without movements in the company gives no row, so the answer may be shorter than the
// list asked for; callers must match by codprd, not by position. A code sent twice still gives one
// row.
constexpr TSql kSqlSaldoLista{"estoque.saldolista", R"sql(
SELECT m.codprd, SUM(m.qtdent) AS total_entrada, SUM(m.qtdesda) AS total_saida, SUM(m.qtdent - m.qtdesda) AS saldo
  FROM estoque.mvprd m
 WHERE m.codemp = :codemp AND m.codprd = ANY(CAST(:produtos AS int[]))
 GROUP BY m.codprd
 ORDER BY m.codprd
)sql"};

// Accepts whole JSON numbers only. A text such as "15", a fraction or a null raises with the
// offending value in the message, instead of being read as some other product.
int ProductCodeOf(const ordered_json& v) {
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        // Compared in 64 bits before narrowing: 3000000000 is refused here, where a direct
        // conversion to int would turn it into a different number.
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
    }
    throw std::invalid_argument(fmt::format("{} não é um código de produto válido", v.dump()));
}
}  // namespace

// Balances of many products in one statement, across all locations of the company. One invalid
// code refuses the whole request, so the caller does not receive a partial list that looks
// complete.
TServerResponse TCommandEstoque::ProcessSaldoLista(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const auto it = params.find("produtos");
    Logger().Debugf(
        "estoque.saldolista | codemp={} | produtos={}", codemp, it == params.end() ? std::string() : it->dump()
    );
    if (it == params.end() || !it->is_array()) return Fail("Array \"produtos\" com os códigos é obrigatório");
    // An empty list is a valid question with an empty answer, and needs no query. A missing key or
    // another type was refused just above.
    if (it->empty()) return Ok("0 saldos retornados", {{"items", ordered_json::array()}});
    // The size is tested before memory is reserved and the codes are copied.
    CheckListSize("produtos", it->size());
    std::vector<int> produtos;
    produtos.reserve(it->size());
    for (const ordered_json& v : *it) produtos.push_back(ProductCodeOf(v));
    ordered_json rows = ExecuteQuery(kSqlSaldoLista, {{"codemp", codemp}, {"produtos", IntArrayParam(produtos)}});
    const size_t total = rows.size();
    Logger().Debugf("estoque.saldolista retornou {} registros", total);
    return Ok(fmt::format("{} saldo(s) retornado(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// The product must be registered in the session's own company here. The movement queries are more
// lenient: they also take the name from another company's row with the same code.
constexpr TSql kSqlExtratoProduto{"estoque.extrato.produto", R"sql(
SELECT cod, nome, COALESCE(codbrras, '') AS codbrras, COALESCE(vlrcustounit, 0) AS vlrcustounit
  FROM estoque.prdto
 WHERE cod = :codprd AND codemp = :codemp
)sql"};
// Sums in exact decimals, so the footer and the last line's running balance agree to the digit.
constexpr TSql kSqlExtratoTotais{"estoque.extrato.totais", R"sql(
SELECT t.saldo_atual, t.saldo_inicial, t.total_entradas, t.total_saidas,
       t.saldo_inicial + t.total_entradas - t.total_saidas AS saldo_final
  FROM (SELECT COALESCE(SUM(m.qtdent - m.qtdesda), 0) AS saldo_atual,
               COALESCE(SUM(m.qtdent - m.qtdesda) FILTER (WHERE m.dtacad < CAST(:dtainicio AS date)), 0) AS saldo_inicial,
               COALESCE(SUM(m.qtdent) FILTER (WHERE m.dtacad BETWEEN CAST(:dtainicio AS date) AND CAST(:dtafim AS date)), 0)
                   AS total_entradas,
               COALESCE(SUM(m.qtdesda) FILTER (WHERE m.dtacad BETWEEN CAST(:dtainicio AS date) AND CAST(:dtafim AS date)), 0)
                   AS total_saidas
          FROM estoque.mvprd m
         WHERE m.codemp = :codemp AND m.codprd = :codprd AND (:codlcstq <= 0 OR m.codlcstq = :codlcstq)) t
)sql"};
// The opening balance sums everything before the start date; the window then adds line by line.
// With an opening of 10, an entry of 5 and an exit of 3, delta_acum runs 5, 2 and saldo_acumulado
// 15, 12. The movement number closes the ordering, so lines with the same date and time still have
// one fixed sequence, and the window and the final ORDER BY must keep using the same one.
constexpr TSql kSqlExtratoLinhas{"estoque.extrato.linhas", R"sql(
WITH inicial AS (
    SELECT COALESCE(SUM(m.qtdent - m.qtdesda), 0) AS saldo
      FROM estoque.mvprd m
     WHERE m.codemp = :codemp AND m.codprd = :codprd AND (:codlcstq <= 0 OR m.codlcstq = :codlcstq)
       AND m.dtacad < CAST(:dtainicio AS date)
)
SELECT m.cod, m.dtacad, to_char(m.hrscad, 'HH24:MI') AS hrcad, CASE WHEN m.qtdent > 0 THEN 'E' ELSE 'S' END AS tipo,
       CASE WHEN m.qtdent > 0 THEN m.qtdent ELSE m.qtdesda END AS qtde, m.qtdent, m.qtdesda,
       COALESCE(m.histcmp, '') AS histcmp, m.codlcstq, COALESCE(l.nome, 'Padrão') AS locnome,
       COALESCE(m.codvnd, 0) AS codvnd, SUM(m.qtdent - m.qtdesda) OVER w AS delta_acum,
       inicial.saldo + SUM(m.qtdent - m.qtdesda) OVER w AS saldo_acumulado
  FROM estoque.mvprd m
 CROSS JOIN inicial
  LEFT JOIN estoque.locstq l ON l.cod = m.codlcstq
 WHERE m.codemp = :codemp AND m.codprd = :codprd AND (:codlcstq <= 0 OR m.codlcstq = :codlcstq)
   AND m.dtacad BETWEEN CAST(:dtainicio AS date) AND CAST(:dtafim AS date)
WINDOW w AS (ORDER BY m.dtacad, m.hrscad, m.cod ROWS UNBOUNDED PRECEDING)
 ORDER BY m.dtacad, m.hrscad, m.cod
)sql"};
}  // namespace

// Statement of one product over a period: opening balance, lines with a running balance, and
// totals. It works on the session's current company and reads no company from the request.
TServerResponse TCommandEstoque::ProcessExtrato(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd");
    const int codlcstq = ReadInt(params, "codlcstq");
    std::string dtainicio = ReadDate(params, "dtainicio").value_or(std::string());
    std::string dtafim = ReadDate(params, "dtafim").value_or(std::string());
    Logger().Debugf("estoque.extrato | codprd={} | dtainicio={} | dtafim={}", codprd, dtainicio, dtafim);
    if (codprd <= 0) return Fail("Informe o produto (codprd)");
    const TLocalTime hoje = LocalTime(SystemNow());
    // Without dates the period runs from the first of the current month to today: asked on 9 March
    // 2024, it is 2024-03-01 to 2024-03-09. The zero padding gives the yyyy-mm-dd form that the
    // SQL casts to a date. An end date before the start matches no lines.
    if (dtainicio.empty()) dtainicio = fmt::format("{}-{:02}-01", hoje.Year, hoje.Month);
    if (dtafim.empty()) dtafim = fmt::format("{}-{:02}-{:02}", hoje.Year, hoje.Month, hoje.Day);
    const int codemp = CurrentCompanyID();
    std::optional<ordered_json> produto = QueryOne(kSqlExtratoProduto, {{"codprd", codprd}, {"codemp", codemp}});
    if (!produto) return Fail("Produto não encontrado");
    // Both statements take the same values, so totals and lines describe the same product,
    // location and period.
    const TSqlParams args{
        {"codemp", codemp}, {"codprd", codprd}, {"codlcstq", codlcstq}, {"dtainicio", dtainicio}, {"dtafim", dtafim}};
    // With an opening balance of 10, entries of 8 and exits of 3, saldo_final is 15. saldo_atual
    // ignores the period, so movements after the end date make the two differ.
    const ordered_json totais = QueryOne(kSqlExtratoTotais, args).value_or(ordered_json::object());
    ordered_json linhas = ExecuteQuery(kSqlExtratoLinhas, args);
    const double saldoInicial = ReadDecimal(totais, "saldo_inicial");
    const double entradas = ReadDecimal(totais, "total_entradas");
    const double saidas = ReadDecimal(totais, "total_saidas");
    const size_t total = linhas.size();
    Logger().Debugf("estoque.extrato | produto={} | {} linhas", codprd, total);
    // Repeats the totals for the foot of the list. The final balance is the one summed by the
    // database, not recomputed here from the rounded doubles.
    ordered_json rodape = {
        {"saldo_inicial", saldoInicial},
        {"total_entradas", entradas},
        {"total_saidas", saidas},
        {"saldo_final", ReadDecimal(totais, "saldo_final")},
    };
    return Ok(
        fmt::format("{} movimentação(ões)", total),
        {{"produto", std::move(*produto)},
         {"saldo_atual", ReadDecimal(totais, "saldo_atual")},
         {"saldo_inicial", saldoInicial},
         {"total_entradas", entradas},
         {"total_saidas", saidas},
         {"dtainicio", dtainicio},
         {"dtafim", dtafim},
         {"linhas", std::move(linhas)},
         {"rodape", std::move(rodape)},
         {"total_linhas", total}}
    );
}

namespace {
// Limited to 50 names, with no sign in the answer that more exist; the paged listing is the one
// that reaches all.
constexpr TSql kSqlLocBuscar{"estoque.locbuscar", R"sql(
SELECT cod, codemp, nome
  FROM estoque.locstq
 WHERE codemp = :codemp AND UPPER(nome) LIKE UPPER(:termo)
 ORDER BY nome, cod
 LIMIT 50
)sql"};
}  // namespace

TServerResponse TCommandEstoque::ProcessLocBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    const int codemp = ReadCodEmp(params);
    Logger().Debugf("estoque.locbuscar | codemp={} | termo={}", codemp, termo);
    // An empty term would become "%%" and match every named location, so it is refused rather than
    // searched.
    if (termo.empty()) return Fail("Informe um termo para busca");
    ordered_json rows = ExecuteQuery(kSqlLocBuscar, {{"codemp", codemp}, {"termo", "%" + termo + "%"}});
    const size_t total = rows.size();
    return Ok(fmt::format("{} local(ais) encontrado(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Movement counts take every movement on the location.
constexpr TSql kSqlLocObter{"estoque.locobter", R"sql(
SELECT l.cod, l.codemp, l.nome, (SELECT count(*) FROM estoque.mvprd m WHERE m.codlcstq = l.cod) AS total_movimentos
  FROM estoque.locstq l
 WHERE l.cod = :cod AND l.codemp = :codemp
)sql"};
}  // namespace

// Looks the location up by number and company together, so another company's location answers as
// not found.
TServerResponse TCommandEstoque::ProcessLocObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    Logger().Debugf("estoque.locobter | cod={}", cod);
    if (cod <= 0) return Fail(std::string(kCodigoLocalObrigatorio));
    const int codemp = ReadCodEmp(params);
    std::optional<ordered_json> local = QueryOne(kSqlLocObter, {{"cod", cod}, {"codemp", codemp}});
    if (!local) return Fail(std::string(kLocalNaoEncontrado));
    return Ok("Local obtido com sucesso", {{"local", std::move(*local)}});
}

namespace {
// Names are compared without regard to case: "Depósito" and "DEPÓSITO" count as the same location.
// The test is per company, so two companies may use one name.
constexpr TSql kSqlLocNomeExiste{"estoque.locnovo.existe", R"sql(
SELECT 1 FROM estoque.locstq WHERE codemp = :codemp AND UPPER(nome) = UPPER(:nome) LIMIT 1
)sql"};
constexpr TSql kSqlLocNovo{"estoque.locnovo", R"sql(
INSERT INTO estoque.locstq (codemp, nome) VALUES (:codemp, :nome) RETURNING cod
)sql"};
}  // namespace

// Creates a location whose name must be new in its company. The lock is keyed by company, so
// creations in different companies do not wait for each other.
TServerResponse TCommandEstoque::ProcessLocNovo(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    const int codemp = ReadWritableCodEmp(*this, params);
    Logger().Debugf("estoque.locnovo | codemp={} | nome={}", codemp, nome);
    // Tested before the lock is taken, so a request without a name does not hold up others.
    ValidateRequired(nome, "Nome");
    // The name test and the insert under one lock, so two requests cannot both create the same name.
    const int cod = InTransaction(TAdvisoryKey{"estoque.locstq", codemp}, [&](TTransaction& tx) {
        // -1 stands for a name already taken, kept apart from 0, which would mean that the insert
        // returned no number. Each gets its own message after the transaction.
        if (tx.QueryOne(kSqlLocNomeExiste, {{"codemp", codemp}, {"nome", nome}})) return -1;
        const ordered_json v = tx.ScalarJson(kSqlLocNovo, {{"codemp", codemp}, {"nome", nome}});
        return static_cast<int>(ValueInt64(v));
    });
    if (cod == -1) return Fail("Já existe um local com este nome");
    if (cod <= 0) return Fail("Falha ao cadastrar local");
    LogAudit("estoque.locnovo", params);
    Logger().Infof("estoque.locnovo | cod={} nome={}", cod, nome);
    return Ok("Local de estoque cadastrado com sucesso", {{"cod", cod}});
}

namespace {
constexpr TSql kSqlLocAlterar{"estoque.localterar", R"sql(
UPDATE estoque.locstq SET nome = :nome WHERE cod = :cod AND codemp = :codemp
)sql"};
}  // namespace

// Renames a location and touches nothing else. Movements refer to it by number, so their history
// shows the new name at once.
TServerResponse TCommandEstoque::ProcessLocAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    const std::string nome = ReadText(params, "nome", {}, true);
    Logger().Debugf("estoque.localterar | cod={} | nome={}", cod, nome);
    if (cod <= 0) return Fail(std::string(kCodigoLocalObrigatorio));
    ValidateRequired(nome, "Nome");
    const int codemp = ReadWritableCodEmp(*this, params);
    // The company is part of the condition, so zero rows means a missing number or a location of
    // another company.
    if (ExecuteCommand(kSqlLocAlterar, {{"cod", cod}, {"nome", nome}, {"codemp", codemp}}) == 0)
        return Fail("Local não encontrado para alteração");
    LogAudit("estoque.localterar", params);
    Logger().Infof("estoque.localterar | cod={} nome={}", cod, nome);
    return Ok("Local alterado com sucesso", {{"cod", cod}});
}

namespace {
// The side query aggregates without GROUP BY, so each location keeps exactly one row. Without
// movements its sum is NULL, which COALESCE shows as 0.
constexpr TSql kSqlLocListar{"estoque.loclistar", R"sql(
SELECT l.cod, l.codemp, l.nome, COALESCE(s.total_movimentos, 0) AS total_movimentos,
       COALESCE(s.saldo_geral, 0) AS saldo_geral
  FROM estoque.locstq l
  LEFT JOIN LATERAL (SELECT count(*) AS total_movimentos, SUM(m.qtdent - m.qtdesda) AS saldo_geral
                       FROM estoque.mvprd m
                      WHERE m.codlcstq = l.cod) s ON TRUE
 WHERE l.codemp = :codemp
)sql"};
}  // namespace

// Pages through the company's locations, each with its movement count and balance over all
// products together.
TServerResponse TCommandEstoque::ProcessLocListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    Logger().Debugf("estoque.loclistar | codemp={}", codemp);
    TPage page = QueryPage(
        kSqlLocListar,
        {{"codemp", codemp}},
        params,
        {.OrderBy = kLocaisOrdem, .TieBreak = "l.cod", .DefaultLimit = 50, .MaxLimit = 200, .OrderKey = {}}
    );
    const size_t rows = page.Items.size();
    return Ok(fmt::format("{} de {} local(ais)", rows, page.Total), PageData(page));
}

// Deletes a location unless something still uses it. The test for uses and the delete are both
// left to ExcluirSeLivre, driven by the table of uses for stock locations.
TServerResponse TCommandEstoque::ProcessLocExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    Logger().Debugf("estoque.locexcluir | cod={}", cod);
    if (cod <= 0) return Fail(std::string(kCodigoLocalObrigatorio));
    const TSqlParams args{{"cod", cod}, {"codemp", ReadWritableCodEmp(*this, params)}};
    const TResultadoExclusao r = ExcluirSeLivre(*this, kExclusaoLocalEstoque, args);
    // The outcomes are read from the most specific down: no such location, then a use that forbids
    // the delete, then a delete that removed nothing. Reading Afetados first would hide the reason
    // of a refusal.
    if (!r.Existe) return Fail(std::string(kLocalNaoEncontrado));
    if (r.Recusa) return Fail(*r.Recusa);
    if (r.Afetados == 0) return Fail("Local não encontrado para exclusão");
    LogAudit("estoque.locexcluir", params);
    Logger().Infof("estoque.locexcluir | cod={} excluído", cod);
    return Ok("Local de estoque excluído com sucesso", {{"cod", cod}});
}

namespace {
// The balance over all locations of the company, not just the one the adjustment is posted to.
// With 4 in one location and 6 in another, a target of 12 posts an entry of 2 to the chosen
// location.
constexpr TSql kSqlSaldoAtual{"estoque.ajustarsaldo.atual", R"sql(
SELECT COALESCE(SUM(qtdent - qtdesda), 0) FROM estoque.mvprd WHERE codemp = :codemp AND codprd = :codprd
)sql"};
constexpr TSql kSqlAjustarSaldo{"estoque.ajustarsaldo", R"sql(
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, qtdent, qtdesda, histcmp)
VALUES (:codemp, :codprd, :codlcstq, :coduser, CURRENT_DATE, LOCALTIME, :qtdent, :qtdesda, :histcmp)
)sql"};
// A gap below this counts as none, so the noise of double arithmetic does not post movements:
// 10.00005 against a target of 10 stays as it is.
constexpr double kTolerancia = 0.0001;
}  // namespace

// Brings a product's balance to a counted figure by posting the difference as one movement. The
// old movements stay untouched, so the history shows the correction.
TServerResponse TCommandEstoque::ProcessAjustarSaldo(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd");
    if (codprd <= 0) return Fail("Código do produto é obrigatório");
    const int lido = ReadId(params, "codlcstq");  // a fraction is no location, never the default one
    // Without a location the adjustment goes to location 1, which is checked for reach like any
    // other.
    const int codlcstq = lido > 0 ? lido : 1;
    // A balance is a count: a target sent as another type, or below zero, would post an exit of the whole stock.
    const double desejado = ReadAmount(params, "slddesejado", kQtdeEstoque, TAmountRule::arNotNegative);
    const int codemp = ReadWritableCodEmp(*this, params);
    const std::string motivo = ReadText(params, "motivo", kTextoLivre, {}, true);
    // Carries the measured balance and the gap out of the transaction, so that the answer reports
    // the values the posting was based on.
    struct TAjuste {
        double Atual = 0, Ajuste = 0;
    };
    // Measuring and posting under one lock, so two adjustments of one product cannot both correct the same gap.
    const TAjuste r = InTransaction(TAdvisoryKey{"estoque.ajustarsaldo", codprd}, [&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsMovimento);
        RequireReachable(TCompanyRef::LocalEstoque, codlcstq);  // the default location too: it must be the group's
        TAjuste a;
        a.Atual = ValueNumber(tx.ScalarJson(kSqlSaldoAtual, {{"codemp", codemp}, {"codprd", codprd}}));
        // The sign chooses the side. A balance of 12 with a target of 10 gives -2, posted as entry
        // 0 and exit 2; a balance of 7 gives 3, posted as entry 3 and exit 0. Quantities are
        // therefore stored without a sign.
        a.Ajuste = desejado - a.Atual;
        // Leaves before the insert, because a movement of zero would only clutter the history. The
        // same test after the transaction selects the matching answer, so both must use the same
        // tolerance.
        if (std::fabs(a.Ajuste) < kTolerancia) return a;
        std::string hist = motivo;
        if (hist.empty()) hist = a.Ajuste > 0 ? "Ajuste positivo de saldo" : "Ajuste negativo de saldo";
        tx.Command(
            kSqlAjustarSaldo,
            {{"codemp", codemp},
             {"codprd", codprd},
             {"codlcstq", codlcstq},
             {"coduser", CurrentUserID()},
             {"qtdent", a.Ajuste > 0 ? a.Ajuste : 0.0},
             {"qtdesda", a.Ajuste > 0 ? 0.0 : -a.Ajuste},
             {"histcmp", hist}}
        );
        return a;
    });
    // Nothing was posted, so the answer is a success with an adjustment of 0 and no audit entry is
    // written.
    if (std::fabs(r.Ajuste) < kTolerancia)
        return Ok(
            "Saldo já está correto. Nenhum ajuste necessário.",
            {{"saldo_atual", r.Atual}, {"saldo_desejado", desejado}, {"ajuste", 0}}
        );
    Logger().Infof(
        "estoque.ajustarsaldo | prd={} | atual={:g} | desejado={:g} | ajuste={:g}", codprd, r.Atual, desejado, r.Ajuste
    );
    LogAudit("estoque.ajustarsaldo", params);
    return Ok(
        fmt::format("Saldo ajustado: {:g} → {:g} (ajuste: {:g})", r.Atual, desejado, r.Ajuste),
        {{"saldo_anterior", r.Atual},
         {"saldo_novo", desejado},
         {"ajuste", r.Ajuste},
         {"tipo", r.Ajuste > 0 ? "entrada" : "saida"}}
    );
}

namespace {
// The id is renamed to cod, so the answer has the same key as the other lists.
constexpr TSql kSqlEntSdaListar{"estoque.entsdalistar", R"sql(
SELECT id AS cod, nome FROM estoque.tpmv ORDER BY nome, id
)sql"};
}  // namespace

// Takes no parameters and filters by no company: the list of types is the same for every session.
TServerResponse TCommandEstoque::ProcessEntSdaListar(const ordered_json& /*params*/) {
    ordered_json rows = ExecuteQuery(kSqlEntSdaListar);
    const size_t total = rows.size();
    return Ok(fmt::format("{} tipo(s)", total), {{"items", std::move(rows)}});
}

namespace {
// The count and the page read the same documents.
constexpr std::string_view kSqlDocumentosFiltro = R"sql(  FROM estoque.entsdaprd d
 WHERE d.codemp = :codemp
   AND (CAST(:staentsda AS text) = '' OR d.staentsda = CAST(:staentsda AS text))
   AND (CAST(:staabrfch AS text) = '' OR d.staabrfch = CAST(:staabrfch AS text))
   AND (CAST(:dtaini AS date) IS NULL OR d.dtacad >= CAST(:dtaini AS date))
   AND (CAST(:dtafim AS date) IS NULL OR d.dtacad <= CAST(:dtafim AS date))
   AND (:codlcstq = 0 OR d.codlcstq = :codlcstq)
)sql";
// Counts over the same filter text as the page, so a filter added there applies to both at once.
constexpr std::string_view kSqlDocumentosContar = R"sql(
SELECT count(*)
)sql";
// Names come from subqueries instead of joins, so a register with several rows for one code cannot
// multiply a document and put the page at odds with the count. For the employee, the document's
// own company is preferred, then others of the group or rows marked as shared. A missing name is
// sent as empty text.
constexpr std::string_view kSqlDocumentosColunas = R"sql(
SELECT d.cod, d.codemp, d.staentsda, d.staabrfch, d.dtacad, d.hrscad, d.codlcstq,
       COALESCE((SELECT l.nome FROM estoque.locstq l WHERE l.cod = d.codlcstq), '') AS locnome, d.coduser,
       COALESCE(d.cmphist, '') AS cmphist, COALESCE(d.numdoc, '') AS numdoc, COALESCE(d.vlrtot, 0) AS vlrtot,
       COALESCE((SELECT t.nome FROM geral.tpodoc t WHERE t.cod = d.codtpdoc LIMIT 1), '') AS nometpdoc,
       COALESCE((SELECT h.nome FROM contabilidade.histpad h WHERE h.cod = d.codhstpad LIMIT 1), '') AS nomehistp,
       COALESCE((SELECT f.nome FROM geral.funcnr f
                  WHERE f.cod = d.codfun AND (f.codemp = ANY(CAST(:grupo AS int[])) OR f.cmpemp = TRUE)
                  ORDER BY (f.codemp = d.codemp) DESC, f.codemp LIMIT 1), '') AS nomefun
)sql";
// The document number breaks ties of date and time, which keeps consecutive pages free of repeated
// or skipped documents.
constexpr std::string_view kSqlDocumentosPagina = R"sql( ORDER BY d.dtacad DESC, d.hrscad DESC, d.cod DESC
 LIMIT :limite OFFSET :offset
)sql";
constexpr TSql kSqlDocContar{"estoque.doclistar.total", kJoinedText<kSqlDocumentosContar, kSqlDocumentosFiltro>};
constexpr TSql kSqlDocListar{
    "estoque.doclistar", kJoinedText<kSqlDocumentosColunas, kSqlDocumentosFiltro, kSqlDocumentosPagina>};
}  // namespace

// Lists documents by offset. The count runs first and gives the total of the filter, whatever the
// page.
TServerResponse TCommandEstoque::ProcessDocListar(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const TOffsetPage page = ReadOffsetPage(params, 100, 500);
    TSqlParams args{
        {"codemp", codemp},
        {"staentsda", ReadText(params, "staentsda", {}, true)},
        {"staabrfch", ReadText(params, "staabrfch", {}, true)},
        {"dtaini", ReadDate(params, "dtaini")},
        {"dtafim", ReadDate(params, "dtafim")},
        {"codlcstq", ReadInt(params, "codlcstq")},
    };
    // Run before the limit, offset and group are added to the arguments, since the counting
    // statement names none of them.
    const int64_t total = ValueInt64(ExecuteScalar(kSqlDocContar, args));
    args.push_back({"limite", page.Limit});
    args.push_back({"offset", page.Offset});
    args.push_back({"grupo", CompanyGroupParam(codemp)});
    // An offset beyond the last document cannot return rows, so the second query is spared; the
    // answer still carries the true total.
    ordered_json rows =
        PageStartsPastEnd(page.Offset, total) ? ordered_json::array() : ExecuteQuery(kSqlDocListar, args);
    return Ok(fmt::format("{} documento(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// A new document starts with status 'A', which is what lets it receive items and be finished.
// Optional registers arrive as 0 and empty texts as '', and both are stored as NULL.
constexpr TSql kSqlDocCriar{"estoque.doccriar", R"sql(
INSERT INTO estoque.entsdaprd (codemp, staentsda, staabrfch, codlcstq, codtpdoc, codhstpad, codfun, idsetor, numdoc,
                               cmphist, dtacad, hrscad, coduser)
VALUES (:codemp, :staentsda, 'A', :codlcstq, NULLIF(:codtpdoc, 0), NULLIF(:codhstpad, 0), NULLIF(:codfun, 0),
        NULLIF(:idsetor, 0), NULLIF(:numdoc, ''), NULLIF(:cmphist, ''), COALESCE(CAST(:dtacad AS date), CURRENT_DATE),
        LOCALTIME, :coduser)
RETURNING cod
)sql"};
}  // namespace

// Creates the header only; items are added by their own command. No stock moves until the document
// is finished.
TServerResponse TCommandEstoque::ProcessDocCriar(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    std::string tipo = ReadText(params, "staentsda", "E", true);
    // The comparison is exact, so anything other than "E" or "S" becomes an entry, a lower-case
    // "s" included.
    if (tipo != "E" && tipo != "S") tipo = "E";
    const int codlcstq = ReadInt(params, "codlcstq");
    if (codlcstq <= 0) return Fail(std::string(kLocalObrigatorio));
    // The optional registers as numbers only, before any is looked up: a text of digits would pass the lookup and be
    // stored as none.
    const int idsetor = ReadNumericId(params, "idsetor");
    const int codtpdoc = ReadNumericId(params, "codtpdoc");
    const int codhstpad = ReadNumericId(params, "codhstpad");
    const int codfun = ReadNumericId(params, "codfun");
    // The registers are looked up in the same transaction as the insert, and one out of reach
    // leaves by exception before the row is written.
    const ordered_json v = InTransaction([&](TTransaction& tx) {
        RequireReachableRefs(params, kRefsDocumento);
        return tx.ScalarJson(
            kSqlDocCriar,
            {{"codemp", codemp},
             {"staentsda", tipo},
             {"codlcstq", codlcstq},
             {"codtpdoc", codtpdoc},
             {"codhstpad", codhstpad},
             {"codfun", codfun},
             {"idsetor", idsetor},
             {"numdoc", ReadText(params, "numdoc", {}, true)},
             {"cmphist", ReadText(params, "cmphist", {}, true)},
             {"dtacad", TextOrNull(ReadDate(params, "dtacad").value_or(""))},
             {"coduser", CurrentUserID()}}
        );
    });
    const int cod = static_cast<int>(ValueInt64(v));
    if (cod <= 0) return Fail("Falha ao criar documento");
    LogAudit("estoque.doccriar", params);
    return Ok("Documento criado com sucesso", {{"cod", cod}});
}

namespace {
// A goods receipt that is not cancelled and points to the document.
constexpr TSql kSqlEntradaDoDocumento{"estoque.documento.entrada", R"sql(
SELECT id FROM compras.entrada
 WHERE id_entsdaprd = :cod AND status <> 'X' AND idemp = ANY(CAST(:empresas AS int[]))
 ORDER BY id LIMIT 1
)sql"};
}  // namespace

// Gives the reason a document may not be touched directly, or nothing if it is free of receipts.
// Changing or deleting a movement, deleting a document and undoing one all ask here first.
std::optional<std::string> TCommandEstoque::RecusaDocumentoDeEntrada(int codentsdaprd) {
    // A free movement comes with document 0, which spares the query.
    if (codentsdaprd <= 0) return std::nullopt;
    const std::optional<ordered_json> entrada =
        QueryOne(kSqlEntradaDoDocumento, {{"cod", codentsdaprd}, {"empresas", ReachableCompaniesParam()}});
    if (!entrada) return std::nullopt;
    // Its posting (stock, cost, price, payables) stands or goes with the receipt, never alone.
    return fmt::format(
        "Documento {} pertence à entrada de compra #{} — desfaça pela entrada", codentsdaprd, ReadInt(*entrada, "id")
    );
}

namespace {
// The open document of the session's companies, locked: a second delete or finishing waits here and then finds it
// gone or closed.
constexpr std::string_view kSqlDocAbertoTexto = R"sql(
SELECT cod FROM estoque.entsdaprd
 WHERE cod = :cod AND staabrfch = 'A' AND codemp = ANY(CAST(:empresas AS int[]))
   FOR UPDATE
)sql";
// The same text serves the delete and the finishing under two statement names, so both lock by the
// same rule.
constexpr TSql kSqlDocExcluirTravar{"estoque.docexcluir.documento", kSqlDocAbertoTexto};
// Movements joined to the document (a sale's reversal, an undone finishing and its counter-movements).
constexpr TSql kSqlDocMovimentos{"estoque.docexcluir.movimentos", R"sql(
SELECT count(*) AS n FROM estoque.mvprd WHERE codentsdaprd = :cod
)sql"};
// Conditioned on the number alone: company and open status were tested by the locking query, and
// the row stays locked until the transaction ends.
constexpr TSql kSqlDocExcluir{"estoque.docexcluir", R"sql(
DELETE FROM estoque.entsdaprd WHERE cod = :cod
)sql"};
}  // namespace

// Deletes an open document that has no movements. Being open is not proof of that: a document
// whose finishing was undone is a case where movements remain joined to it.
TServerResponse TCommandEstoque::ProcessDocExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kDocumentoObrigatorio));
    if (std::optional<std::string> recusa = RecusaDocumentoDeEntrada(cod)) return Fail(*recusa);
    // Under the document's lock (a movement joining it waits on its key): a posted movement keeps its document.
    const TServerResponse r = InTransaction([&](TTransaction& tx) {
        // Missing, finished and another company's document all fail the locking query, so one
        // message covers the three.
        if (!tx.QueryOne(kSqlDocExcluirTravar, {{"cod", cod}, {"empresas", WritableCompaniesParam()}}))
            return Fail("Documento não encontrado ou já finalizado");
        const std::optional<ordered_json> mov = tx.QueryOne(kSqlDocMovimentos, {{"cod", cod}});
        if (mov && ReadInt64(*mov, "n") > 0)
            return Fail(fmt::format("Documento {} possui movimentos de estoque lançados e não pode ser excluído", cod));
        tx.Command(kSqlDocExcluir, {{"cod", cod}});
        return Ok("Documento excluído");
    });
    // A refusal inside the transaction has written nothing, and its message is passed on as it is.
    // Only a real delete goes on to the audit and to the answer with the number.
    if (r.Status != rsSuccess) return r;
    LogAudit("estoque.docexcluir", params);
    return Ok("Documento excluído", {{"cod", cod}});
}

namespace {
constexpr TSql kSqlDocAbertoTravar{"estoque.docfinalizar.documento", kSqlDocAbertoTexto};
// One movement per line, in line order. The document's type picks the side: a line of 4 gives
// entry 4 and exit 0 in an 'E' document, entry 0 and exit 4 in an 'S' one. Location, sector and
// history come from the header, and the movement is dated today, not on the document's date.
constexpr TSql kSqlDocPostar{"estoque.docfinalizar.movimentos", R"sql(
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, dtaent, qtdent, qtdesda, histcmp,
                           idsetor, codentsdaprd, codhstpd)
SELECT d.codemp, i.codprd, d.codlcstq, :coduser, CURRENT_DATE, LOCALTIME, CURRENT_DATE,
       CASE WHEN d.staentsda = 'E' THEN i.qtde ELSE 0 END, CASE WHEN d.staentsda = 'E' THEN 0 ELSE i.qtde END, '',
       d.idsetor, d.cod, d.codhstpad
  FROM estoque.entsdaprditens i
  JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
 WHERE d.cod = :cod
 ORDER BY i.cod
)sql"};
// Each product once, even when several lines name it, so that it is looked up a single time.
constexpr TSql kSqlDocProdutos{"estoque.docfinalizar.produtos", R"sql(
SELECT DISTINCT codprd FROM estoque.entsdaprditens WHERE codentsdaprd = :cod
)sql"};
// Setting 'F' is what closes the document to further items, deletion and a second finishing.
constexpr TSql kSqlDocFechar{"estoque.docfinalizar.fechar", R"sql(
UPDATE estoque.entsdaprd SET staabrfch = 'F', protocolo = :protocolo, coduser = :coduser WHERE cod = :cod
)sql"};
}  // namespace

// The products the document's lines name are held until the posting commits: one deleted meanwhile refuses the
// finishing instead of posting movements that name it.
void TCommandEstoque::ExigirProdutosDoDocumento(TTransaction& tx, int cod) {
    // All products are looked up in one call. Only those missing from the result go through the
    // single check, which raises the refusal for that product; when all are found, the loop does
    // nothing. A document without lines passes here and is refused later, when nothing is posted.
    std::vector<int64_t> nomeados;
    for (const ordered_json& r : tx.Query(kSqlDocProdutos, {{"cod", cod}})) nomeados.push_back(ReadInt64(r, "codprd"));
    const std::vector<int64_t> achados = ReachableIds(TCompanyRef::Produto, nomeados);
    for (const int64_t codprd : nomeados)
        if (std::find(achados.begin(), achados.end(), codprd) == achados.end())
            RequireReachable(TCompanyRef::Produto, codprd);
}

// Posts an open document's lines to stock and closes it. The order matters: lock the open row,
// check the products, post, then close. It is one transaction, so a failure midway leaves the
// document open and the stock unchanged.
TServerResponse TCommandEstoque::ProcessDocFinalizar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kDocumentoObrigatorio));
    // The compact time stamp with the user's number appended, so two users finishing at the same
    // moment get different texts.
    const std::string protocolo = FormatCompactStamp(SystemNow()) + std::to_string(CurrentUserID());
    const bool posted = InTransaction([&](TTransaction& tx) {
        if (!tx.QueryOne(kSqlDocAbertoTravar, {{"cod", cod}, {"empresas", WritableCompaniesParam()}})) return false;
        ExigirProdutosDoDocumento(tx, cod);
        // No lines posted means the document is empty. Returning here skips the closing, so it
        // stays open and can still receive items.
        if (tx.Command(kSqlDocPostar, {{"cod", cod}, {"coduser", CurrentUserID()}}) == 0) return false;
        tx.Command(kSqlDocFechar, {{"cod", cod}, {"protocolo", protocolo}, {"coduser", CurrentUserID()}});
        return true;
    });
    // Three causes share this message, since the transaction only reports whether it posted.
    if (!posted) return Fail("Documento não encontrado, já finalizado ou sem itens");
    LogAudit("estoque.docfinalizar", params);
    return Ok("Documento finalizado com sucesso", {{"cod", cod}});
}

namespace {
// Unlike the query for open documents, this one locks whatever the status is and returns it, so
// the caller can tell a missing document from one in the wrong state.
constexpr TSql kSqlDocTravar{"estoque.documento.travar", R"sql(
SELECT staabrfch FROM estoque.entsdaprd WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[])) FOR UPDATE
)sql"};
// Matches only while the status is still 'F', so it belongs before the call that undoes the
// finishing.
constexpr TSql kSqlDocLimparProtocolo{"estoque.docdesfin.protocolo", R"sql(
UPDATE estoque.entsdaprd SET protocolo = NULL WHERE cod = :cod AND staabrfch = 'F'
)sql"};
constexpr TSql kSqlDocDesfazer{"estoque.docdesfin", R"sql(
SELECT estoque.desfazfin_entsda(:ids, :iduser)
)sql"};
}  // namespace

// Takes back a finished document's posting. The receipt test comes first, then the row is locked
// and its status read, and the database function does the reversal in the same transaction.
TServerResponse TCommandEstoque::ProcessDocDesfin(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kDocumentoObrigatorio));
    if (std::optional<std::string> recusa = RecusaDocumentoDeEntrada(cod)) return Fail(*recusa);
    // Only a finished document of the session's companies reaches the function, which would reverse any number
    // given: another company's or a missing one is not found, an open one is refused, and nothing is written.
    const std::optional<std::string> staabrfch = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        const std::optional<ordered_json> doc =
            tx.QueryOne(kSqlDocTravar, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
        // Three results leave the transaction: nothing for a document not found, a status other
        // than 'F' for one not finished, and 'F' for one undone. The messages are chosen from them
        // below.
        if (!doc) return std::nullopt;
        const std::string status = ReadText(*doc, "staabrfch");
        if (status != "F") return status;
        tx.Command(kSqlDocLimparProtocolo, {{"cod", cod}});
        // The function takes a list of documents in PostgreSQL's array notation: document 12 is
        // passed as "{12}".
        tx.Query(kSqlDocDesfazer, {{"ids", "{" + std::to_string(cod) + "}"}, {"iduser", CurrentUserID()}});
        return status;
    });
    if (!staabrfch) return Fail("Documento não encontrado");
    if (*staabrfch != "F") return Fail("Documento não está finalizado");
    LogAudit("estoque.docdesfin", params);
    return Ok("Finalização desfeita com sucesso", {{"cod", cod}, {"desfeito", true}});
}

namespace {
// The first kMaxLinhas items (documents made before items were capped may hold more); "total" counts them all.
const std::string kTextoDocItens = fmt::format(
    R"sql(
SELECT i.cod, i.codentsdaprd, i.codprd, p.nome, COALESCE(u.nome, '') AS und, i.qtde, COALESCE(i.vlrunit, 0) AS vlrunit,
       COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.lote, '') AS lote, COALESCE(p.codbrras, '') AS codbrras,
       count(*) OVER () AS total
  FROM estoque.entsdaprditens i
  JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
 CROSS JOIN LATERAL (SELECT p.nome, p.codbrras, p.codund FROM estoque.prdto p
                     WHERE p.cod = i.codprd ORDER BY (p.codemp = d.codemp) DESC, p.codemp LIMIT 1) p
  LEFT JOIN estoque.und u ON u.cod = p.codund
 WHERE i.codentsdaprd = :cod AND d.codemp = ANY(CAST(:empresas AS int[]))
 ORDER BY i.cod
 LIMIT {}
)sql",
    kMaxLinhas
);
// Not constexpr like the others, because its text is formatted at start-up. Objects of one file
// are initialised in order of declaration, so the text must stay above this line.
const TSql kSqlDocItens{"estoque.docitens", kTextoDocItens};
}  // namespace

// Lists a document's lines. Another company's document, a missing one and one without lines give
// the same empty result, not an error.
TServerResponse TCommandEstoque::ProcessDocItensObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail(std::string(kDocumentoObrigatorio));
    ordered_json rows = ExecuteQuery(kSqlDocItens, {{"cod", cod}, {"empresas", ReachableCompaniesParam()}});
    // Comes from the count computed over all matching lines, so it exceeds the number of items
    // sent when a document holds more lines than the cap.
    const int64_t total = TakeTotal(rows);
    return Ok(fmt::format("{} item(ns)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Old data may hold a product on several lines; the lowest line number is then the one updated,
// which makes repeated calls hit the same line.
constexpr TSql kSqlDocItemExistente{"estoque.docitemadd.existente", R"sql(
SELECT cod FROM estoque.entsdaprditens WHERE codentsdaprd = :doc AND codprd = :codprd ORDER BY cod LIMIT 1
)sql"};
// Replaces the quantity and does not add to it: sending 3 for a line of 5 leaves 3. The line's lot
// stays as it was.
constexpr TSql kSqlDocItemQuantidade{"estoque.docitemadd.quantidade", R"sql(
UPDATE estoque.entsdaprditens SET qtde = :qtde WHERE cod = :cod
)sql"};
constexpr TSql kSqlDocItemContar{"estoque.docitemadd.contar", R"sql(
SELECT count(*) FROM estoque.entsdaprditens WHERE codentsdaprd = :doc
)sql"};
constexpr TSql kSqlDocItemInserir{"estoque.docitemadd.inserir", R"sql(
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote)
VALUES (:doc, :codprd, :qtde, NULLIF(:lote, ''))
RETURNING cod
)sql"};

// Outcomes of an item change besides an item number.
constexpr int kSemDocumento = -1;
// Both outcomes are negative, so they cannot be mistaken for an item number, nor for the count of
// deleted rows, where 0 has a meaning of its own.
constexpr int kFinalizado = -2;
}  // namespace

// Saves a product's line in an open document: an existing line gets the new quantity, otherwise
// one is inserted. Sending the same request twice therefore leaves one line with one quantity.
TServerResponse TCommandEstoque::ProcessDocItemAdd(const ordered_json& params) {
    const int doc = ReadInt(params, "codentsdaprd");
    const int codprd = ReadInt(params, "codprd");
    const double qtde = ReadAmount(params, "qtde", kQtdeEstoque, TAmountRule::arAny);
    if (doc <= 0) return Fail(std::string(kDocumentoObrigatorio));
    if (codprd <= 0) return Fail(std::string(kProdutoObrigatorio));
    if (!(qtde > 0)) return Fail("Quantidade deve ser maior que zero");
    const std::string lote = ReadText(params, "lote", {}, true);
    // The document row is locked, so two additions of one product cannot both insert it, nor two of other products
    // both take a document's last place.
    const int cod = InTransaction([&](TTransaction& tx) {
        // The product is checked against the session's group: only a document of that group takes it.
        const std::optional<ordered_json> d =
            tx.QueryOne(kSqlDocTravar, {{"cod", doc}, {"empresas", WritableCompaniesParam()}});
        if (!d) return kSemDocumento;
        // Read under the lock, so a finishing that runs at the same time is either already visible
        // here or waits until this line is in.
        if (ReadText(*d, "staabrfch") != "A") return kFinalizado;
        RequireReachable(TCompanyRef::Produto, codprd);
        if (const std::optional<ordered_json> item =
                tx.QueryOne(kSqlDocItemExistente, {{"doc", doc}, {"codprd", codprd}})) {
            const int existente = ReadInt(*item, "cod");
            tx.Command(kSqlDocItemQuantidade, {{"cod", existente}, {"qtde", qtde}});
            return existente;
        }
        // Only a new line needs room, so the quantity of a product already listed can still be
        // changed in a full document.
        CheckRoomForLine(tx, kSqlDocItemContar, {{"doc", doc}});
        return tx.Scalar<int>(kSqlDocItemInserir, {{"doc", doc}, {"codprd", codprd}, {"qtde", qtde}, {"lote", lote}});
    });
    if (cod == kSemDocumento) return Fail("Documento não encontrado");
    if (cod == kFinalizado) return Fail(std::string(kDocumentoFinalizado));
    return Ok("Item salvo", {{"cod", cod}});
}

namespace {
// Locks the document, not the line, because finishing and adding items lock that same row. A line
// can thus not disappear while its document is being posted.
constexpr TSql kSqlDocItemTravar{"estoque.docitemdel.documento", R"sql(
SELECT d.staabrfch
  FROM estoque.entsdaprditens i
  JOIN estoque.entsdaprd d ON d.cod = i.codentsdaprd
 WHERE i.cod = :cod AND d.codemp = ANY(CAST(:empresas AS int[]))
   FOR UPDATE OF d
)sql"};
constexpr TSql kSqlDocItemDel{"estoque.docitemdel", R"sql(
DELETE FROM estoque.entsdaprditens WHERE cod = :cod
)sql"};
// Asks without regard to the company, to tell a line that does not exist from one the session may
// not write.
constexpr TSql kSqlDocItemExiste{"estoque.docitemdel.existe", R"sql(
SELECT 1 FROM estoque.entsdaprditens WHERE cod = :cod
)sql"};
}  // namespace

// Removes a line from an open document. Repeating the request is harmless: the second time it
// answers success with removido false.
TServerResponse TCommandEstoque::ProcessDocItemDel(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod <= 0) return Fail("Código do item é obrigatório");
    const int removidos = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> d =
            tx.QueryOne(kSqlDocItemTravar, {{"cod", cod}, {"empresas", WritableCompaniesParam()}});
        // No row was locked, for one of two reasons: the line exists but belongs to a document out
        // of reach, or there is no such line, which counts as 0 removed.
        if (!d) return tx.QueryOne(kSqlDocItemExiste, {{"cod", cod}}) ? kSemDocumento : 0;
        if (ReadText(*d, "staabrfch") != "A") return kFinalizado;
        // May still be 0 if another request removed the line while this one waited for the lock.
        return tx.Command(kSqlDocItemDel, {{"cod", cod}});
    });
    if (removidos == kFinalizado) return Fail(std::string(kDocumentoFinalizado));
    // An item of a document the session may not write is not found; nothing with that number answers success,
    // the data saying no item went.
    if (removidos == kSemDocumento) return Fail("Item não encontrado");
    return Ok("Item removido", {{"cod", cod}, {"removido", removidos > 0}});
}

// The single way in for these commands. It keeps no state of its own and leaves matching, calling
// and error texts to Dispatch.
TServerResponse TCommandEstoque::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("TCommandEstoque.Execute: {}", command);
    using C = TCommandEstoque;
    // Each entry ties a command name to its handler and to the start of its error message. A new
    // command needs its handler and a row here; without the row it is answered as an invalid
    // command.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"estoque.mvbuscar", &C::ProcessMvBuscar, "Erro ao buscar movimentos: ", "estoque.mvbuscar"},
        {"estoque.mvobter", &C::ProcessMvObter, "Erro ao obter movimento: ", "estoque.mvobter"},
        {"estoque.mvnovo", &C::ProcessMvNovo, "Erro ao registrar movimento: ", "estoque.mvnovo"},
        {"estoque.mvalterar", &C::ProcessMvAlterar, "Erro ao alterar movimento: ", "estoque.mvalterar"},
        {"estoque.mvlistar", &C::ProcessMvListar, "Erro ao listar movimentos: ", "estoque.mvlistar"},
        {"estoque.mvexcluir", &C::ProcessMvExcluir, "Erro ao excluir movimento: ", "estoque.mvexcluir"},
        {"estoque.saldo", &C::ProcessSaldo, "Erro ao obter saldo: ", "estoque.saldo"},
        {"estoque.saldolista", &C::ProcessSaldoLista, "Erro ao obter saldos: ", "estoque.saldolista"},
        {"estoque.extrato", &C::ProcessExtrato, "Erro no extrato: ", "estoque.extrato"},
        {"estoque.locbuscar", &C::ProcessLocBuscar, "Erro ao buscar locais: ", "estoque.locbuscar"},
        {"estoque.locobter", &C::ProcessLocObter, "Erro ao obter local: ", "estoque.locobter"},
        {"estoque.locnovo", &C::ProcessLocNovo, "Erro ao cadastrar local: ", "estoque.locnovo"},
        {"estoque.localterar", &C::ProcessLocAlterar, "Erro ao alterar local: ", "estoque.localterar"},
        {"estoque.loclistar", &C::ProcessLocListar, "Erro ao listar locais: ", "estoque.loclistar"},
        {"estoque.locexcluir", &C::ProcessLocExcluir, "Erro ao excluir local: ", "estoque.locexcluir"},
        {"estoque.ajustarsaldo", &C::ProcessAjustarSaldo, "Erro ao ajustar saldo: ", "estoque.ajustarsaldo"},
        {"estoque.entsdalistar", &C::ProcessEntSdaListar, "Erro ao listar tipos: ", "estoque.entsdalistar"},
        {"estoque.doclistar", &C::ProcessDocListar, "Erro ao listar documentos: ", "estoque.doclistar"},
        {"estoque.doccriar", &C::ProcessDocCriar, "Erro ao criar documento: ", "estoque.doccriar"},
        {"estoque.docexcluir", &C::ProcessDocExcluir, "Erro ao excluir documento: ", "estoque.docexcluir"},
        {"estoque.docfinalizar", &C::ProcessDocFinalizar, "Erro ao finalizar documento: ", "estoque.docfinalizar"},
        {"estoque.docdesfin", &C::ProcessDocDesfin, "Erro ao desfazer finalização: ", "estoque.docdesfin"},
        {"estoque.docitens", &C::ProcessDocItensObter, "Erro ao obter itens: ", "estoque.docitens"},
        {"estoque.docitemadd", &C::ProcessDocItemAdd, "Erro ao salvar item: ", "estoque.docitemadd"},
        {"estoque.docitemdel", &C::ProcessDocItemDel, "Erro ao remover item: ", "estoque.docitemdel"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em estoque: "});
}
