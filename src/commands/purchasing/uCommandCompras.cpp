/*
 * Runs the purchase orders of the current company: listing and reading them, creating and changing
 * headers, adding and removing lines, cancelling, and receiving goods against them. Execute picks
 * the handler by command name, and each handler reads and checks its parameters before it touches
 * the database. A handler that changes an existing order locks its row first and decides by the
 * status read under that lock; header and line edits need status 'A'. Totals are recomputed from
 * the lines inside the same transaction. Receiving writes a separate receipt linked to the order
 * and then has the order's status updated.
 */
#include "commands/purchasing/uCommandCompras.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/purchasing/uPedidoCompraStatus.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTextoBusca.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uJoinedText.hpp"
#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
// Values and quantities of compras.cmp and compras.cmpitens are numeric(18,4).
constexpr TNumericWidth kValor{18, 4};
constexpr std::string_view kCompraNaoEncontrada = "Compra não encontrada";
constexpr std::string_view kIdObrigatorio = "id é obrigatório";
// Slack of the quantity comparisons: what is received within it counts as complete.
constexpr double kTolerancia = 0.001;
// Handed to the line and receipt checks so that they judge a quantity at the scale in which it is
// stored.
constexpr int kCasasQtde = 4;  // decimals of the order and receipt lines' quantities

// The order's supplier is joined by code within the order's company; its display name is the trade name, else the
// name. The count and the page share one filter.
constexpr TSql kSqlListarTotal{"compras.listar.total", R"sql(
SELECT count(*)
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp
 WHERE c.idemp = :idemp AND c.status <> 'L'
   AND (CAST(:status AS text) = '' OR c.status = CAST(:status AS text))
   AND (CAST(:dataini AS date) IS NULL OR c.dtaemissao >= CAST(:dataini AS date))
   AND (CAST(:datafim AS date) IS NULL OR c.dtaemissao <= CAST(:datafim AS date))
   AND (:idfrn < 1 OR c.idfrn = :idfrn)
   AND (CAST(:padrao AS text) = '' OR lower(c.ndoc) LIKE CAST(:padrao AS text)
        OR lower(COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '')) LIKE CAST(:padrao AS text))
)sql"};
// The page for the count above, so a change to one WHERE belongs in both. Each filter has a value
// that turns it off: empty text for status and search, NULL for the dates, anything below 1 for
// the supplier. Orders in status 'L' stay out whatever the filters say. The id at the end of the
// sort keeps orders with equal dates in a fixed order across pages.
constexpr TSql kSqlListar{"compras.listar", R"sql(
SELECT c.id, c.ndoc, c.dtaemissao, c.dtaentrada, c.totvlrnota, c.totvlrprod, c.totvlrfrete,
       COALESCE(c.totvlrdsc, 0) AS totvlrdsc, c.status,
       CASE c.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcialmente Recebido' WHEN 'F' THEN 'Finalizado'
                     WHEN 'C' THEN 'Cancelado' ELSE c.status END AS status_descricao,
       c.dtabx, c.dtacd, c.idfrn,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), 'SEM FORNECEDOR') AS nome_fornecedor,
       f.cgc AS cnpj_fornecedor,
       (SELECT count(*) FROM compras.cmpitens i WHERE i.idcmp = c.id) AS qtd_itens
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp
 WHERE c.idemp = :idemp AND c.status <> 'L'
   AND (CAST(:status AS text) = '' OR c.status = CAST(:status AS text))
   AND (CAST(:dataini AS date) IS NULL OR c.dtaemissao >= CAST(:dataini AS date))
   AND (CAST(:datafim AS date) IS NULL OR c.dtaemissao <= CAST(:datafim AS date))
   AND (:idfrn < 1 OR c.idfrn = :idfrn)
   AND (CAST(:padrao AS text) = '' OR lower(c.ndoc) LIKE CAST(:padrao AS text)
        OR lower(COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '')) LIKE CAST(:padrao AS text))
 ORDER BY c.dtaemissao DESC NULLS LAST, c.dtaentrada DESC NULLS LAST, c.dtacd DESC, c.id DESC
 LIMIT :limit OFFSET :offset
)sql"};
}  // namespace

// Counts the matching orders and then reads one page of them, both with the same filter values.
TServerResponse TCommandCompras::ProcessListar(const ordered_json& params) {
    const std::string busca = ToLowerAscii(ReadText(params, "busca", kTextoBusca, {}, true));
    // The search becomes a LIKE pattern here: "Parafuso" was lower-cased and turns into
    // "%parafuso%", to be compared with lower-cased columns. An empty search must stay empty
    // instead of becoming "%%", because the statement tests for the empty text to skip the filter.
    TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"status", ReadText(params, "status", {}, true)},
        {"dataini", ReadDate(params, "dataini")},
        {"datafim", ReadDate(params, "datafim")},
        {"idfrn", ReadInt(params, "idfrn")},
        {"padrao", busca.empty() ? std::string() : "%" + busca + "%"},
    };
    // Runs before limit and offset are added to the arguments, since the count statement has no
    // such names.
    const int64_t total = ValueInt64(ExecuteScalar(kSqlListarTotal, args));
    args.push_back({"limit", ReadLimit(params, "limit", 20, 200)});
    const int64_t offset = ReadOffset(params);
    args.push_back({"offset", offset});
    // A page that starts beyond the last order is answered as an empty list without running the
    // page query; total_registros still gives the real count.
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, args);
    return Ok("Compras carregadas", {{"compras", std::move(rows)}, {"total_registros", total}});
}

namespace {
// The header of one order of the company, in whatever status it is. The dates leave as YYYY-MM-DD
// text, and a supplier that is not found gives empty texts where the list shows 'SEM FORNECEDOR'.
constexpr TSql kSqlBuscar{"compras.buscar", R"sql(
SELECT c.id, c.ndoc, c.serie, to_char(c.dtaemissao, 'YYYY-MM-DD') AS dtaemissao,
       to_char(c.dtaentrada, 'YYYY-MM-DD') AS dtaentrada, c.totvlrnota, c.totvlrprod, c.totvlrfrete, c.totvlrdsc,
       c.totvlripi, c.totvlricms, c.vlrfrete, COALESCE(c.cfop, 0) AS cfop, c.obs, c.chnfe, c.status,
       CASE c.status WHEN 'A' THEN 'Aberto' WHEN 'P' THEN 'Parcialmente Recebido' WHEN 'F' THEN 'Finalizado'
                     WHEN 'C' THEN 'Cancelado' ELSE c.status END AS status_descricao,
       c.dtabx, c.dtacd, c.idfrn,
       COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS nome_fornecedor,
       COALESCE(f.cgc, '') AS cnpj_fornecedor, COALESCE(f.fone, '') AS fone_fornecedor,
       COALESCE(f.email, '') AS email_fornecedor
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};

// Lines of the company's order, with the product as the company sees it: its own, else a shared one.
constexpr std::string_view kSqlItensCompraColunas = R"sql(
SELECT i.id, COALESCE(i.idprod, 0) AS idprod, i.idcmp, COALESCE(i.und, '') AS und, COALESCE(i.qtde, 0) AS qtde,
       COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.vlrdsc, 0) AS vlrdsc,
)sql";
// The optional middle piece, used when a whole order is read and left out of the plain line list.
// It ends in a comma because the product name always follows.
constexpr std::string_view kSqlItensCompraImpostos =
    R"sql(       COALESCE(i.icmsperc, 0) AS icmsperc, COALESCE(i.icmsreal, 0) AS icmsreal, COALESCE(i.ipiperc, 0) AS ipiperc,
       COALESCE(i.ipireal, 0) AS ipireal, COALESCE(i.lotefab, '') AS lotefab,
)sql";
// The join to the order's header is what keeps another company's lines out. The lateral query
// returns at most one product per line even when several companies use the same code: true sorts
// above false, so DESC puts the company's own product first. A line whose product is not found
// still appears, named 'SEM NOME'.
constexpr std::string_view kSqlItensCompraOrigem = R"sql(       COALESCE(p.nome, 'SEM NOME') AS nome_produto
  FROM compras.cmpitens i
  JOIN compras.cmp c ON c.id = i.idcmp AND c.idemp = :idemp
  LEFT JOIN LATERAL (SELECT pv.nome FROM estoque.prdto pv
                      WHERE pv.cod = i.idprod AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE i.idcmp = :id
 ORDER BY i.id
)sql";
constexpr TSql kSqlBuscarItens{
    "compras.buscar.itens", kJoinedText<kSqlItensCompraColunas, kSqlItensCompraImpostos, kSqlItensCompraOrigem>};
}  // namespace

// Reads the header first and attaches the lines to it under "itens". An order of another company
// is answered the same way as one that does not exist.
TServerResponse TCommandCompras::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    std::optional<ordered_json> compra = QueryOne(kSqlBuscar, {{"id", id}, {"idemp", CurrentCompanyID()}});
    if (!compra) return Fail(std::string(kCompraNaoEncontrada));
    (*compra)["itens"] = ExecuteQuery(kSqlBuscarItens, {{"id", id}, {"idemp", CurrentCompanyID()}});
    return Ok("Compra encontrada", {{"compra", std::move(*compra)}});
}

namespace {
// A new order starts open and without lines, so its total is the freight alone: with a freight of
// 30, totvlrprod is 0 and totvlrnota is 30, just what kSqlRecalcularTotais would give. A missing
// issue date becomes today, and a missing entry date takes the issue date before it falls back to
// today.
constexpr TSql kSqlNovo{"compras.novo", R"sql(
INSERT INTO compras.cmp (idemp, idfrn, ndoc, serie, dtaemissao, dtaentrada, cfop, obs, vlrfrete, status,
                         totvlrprod, totvlrfrete, totvlrdsc, totvlrnota, dtacd)
VALUES (:idemp, :idfrn, :ndoc, :serie, COALESCE(CAST(:dtaemissao AS date), CURRENT_DATE),
        COALESCE(CAST(:dtaentrada AS date), CAST(:dtaemissao AS date), CURRENT_DATE), :cfop, :obs, :vlrfrete, 'A',
        0, :vlrfrete, 0, :vlrfrete, now())
RETURNING id
)sql"};

// The header keys shared by "compras.novo" and "compras.alterar"; dates as given.
TSqlParams CabecalhoPedido(const ordered_json& params, int idemp) {
    // A key absent from the request becomes its default, not "leave as it is". In ProcessAlterar
    // this means the whole header is replaced, so a request without obs clears the stored note.
    // The dates are left to the callers, because creating accepts missing ones and altering does
    // not.
    return {
        {"idemp", idemp},
        {"idfrn", TCommandBase::ReadInt(params, "idfrn")},
        {"ndoc", TCommandBase::ReadText(params, "ndoc", {}, true)},
        {"serie", TCommandBase::ReadText(params, "serie", {}, true)},
        {"cfop", TCommandBase::ReadInt(params, "cfop", 1102)},
        {"obs", TCommandBase::ReadText(params, "obs", kTextoLivre, {}, true)},
        {"vlrfrete", ReadNumber(params, "vlrfrete", 0, kValor)},
    };
}
}  // namespace

// Only the supplier is checked against the company here. Status, totals and creation time are set
// by the statement, so the request cannot choose them.
TServerResponse TCommandCompras::ProcessNovo(const ordered_json& params) {
    TSqlParams args = CabecalhoPedido(params, CurrentCompanyID());
    RequireReachable(TCompanyRef::Fornecedor, ReadReferenceId(params, "idfrn"));
    args.push_back({"dtaemissao", ReadDate(params, "dtaemissao")});
    args.push_back({"dtaentrada", ReadDate(params, "dtaentrada")});
    const std::optional<ordered_json> row = QueryOne(kSqlNovo, args);
    if (!row) Refuse("Falha ao gerar ID do pedido de compra");
    return Ok("Pedido de compra criado", {{"id", (*row)["id"]}});
}

namespace {
// Both dates are required: an absent or malformed one is refused before the statement runs.
constexpr TSql kSqlAlterar{"compras.alterar", R"sql(
UPDATE compras.cmp
   SET idfrn = :idfrn, ndoc = :ndoc, serie = :serie, dtaemissao = CAST(:dtaemissao AS date),
       dtaentrada = CAST(:dtaentrada AS date), cfop = :cfop, obs = :obs, vlrfrete = :vlrfrete,
       totvlrfrete = :vlrfrete
 WHERE id = :id AND idemp = :idemp AND status = 'A'
)sql"};
// FOR UPDATE makes a second change of the same order wait until the first commits, and then shows
// it the status the first one left.
constexpr TSql kSqlPedidoTravar{"compras.pedido.status", R"sql(
SELECT status FROM compras.cmp WHERE id = :id AND idemp = :idemp FOR UPDATE
)sql"};
// The answer for an order that exists but has left status 'A', shared by altering, cancelling and
// both line edits.
constexpr std::string_view kPedidoNaoAberto = "Pedido não está em aberto";

// The order's status under its lock: nothing when it is not the company's.
std::optional<std::string> StatusDoPedido(TTransaction& tx, int id, int idemp) {
    // Must be called inside a transaction and ahead of the write it guards, as the lock lasts only
    // until that transaction ends.
    const std::optional<ordered_json> r = tx.QueryOne(kSqlPedidoTravar, {{"id", id}, {"idemp", idemp}});
    if (!r) return std::nullopt;
    return TCommandBase::ReadText(*r, "status");
}
}  // namespace

// Replaces the header of an open order. The request is read in full before the transaction starts,
// so the row is not locked for one that would be refused anyway.
TServerResponse TCommandCompras::ProcessAlterar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    RequireReachable(TCompanyRef::Fornecedor, ReadReferenceId(params, "idfrn"));
    TSqlParams args = CabecalhoPedido(params, CurrentCompanyID());
    args.push_back({"id", id});
    args.push_back({"dtaemissao", RequireDate(params, "dtaemissao")});
    args.push_back({"dtaentrada", RequireDate(params, "dtaentrada")});
    // Another company's order is not found and one no longer open is refused: nothing is written.
    const std::optional<std::string> status = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        std::optional<std::string> s = StatusDoPedido(tx, id, CurrentCompanyID());
        // An empty optional also differs from "A", so this one test stops both for an order that
        // was not found and for one no longer open. The checks after the transaction tell the two
        // apart.
        if (s != "A") return s;
        tx.Command(kSqlAlterar, args);
        // Runs after the update because the total adds the freight just stored: goods of 200 with
        // the freight changed from 30 to 45 give 245.
        RecalcularTotais(id);
        return s;
    });
    if (!status) return Fail(std::string(kCompraNaoEncontrada));
    if (*status != "A") return Fail(std::string(kPedidoNaoAberto));
    return Ok("Pedido atualizado", {{"afetados", 1}});
}

namespace {
// Repeats the status condition in the WHERE, so the statement by itself can only turn an open
// order into a cancelled one.
constexpr TSql kSqlCancelar{"compras.cancelar", R"sql(
UPDATE compras.cmp SET status = 'C' WHERE id = :id AND idemp = :idemp AND status = 'A'
)sql"};
}  // namespace

TServerResponse TCommandCompras::ProcessCancelar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    // A retried cancel answers success, nothing changed; another company's order is not found, and one received
    // in part or whole is refused.
    const std::optional<std::string> status = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        std::optional<std::string> s = StatusDoPedido(tx, id, CurrentCompanyID());
        // An order that is not found compares unequal to "A", so nothing is written for it.
        if (s == "A") tx.Command(kSqlCancelar, {{"id", id}, {"idemp", CurrentCompanyID()}});
        return s;
    });
    if (!status) return Fail(std::string(kCompraNaoEncontrada));
    if (*status != "A" && *status != "C") return Fail(std::string(kPedidoNaoAberto));
    // The status here is the one read before the update. "A" therefore means that this call did
    // the cancelling and answers 1, while "C" means it had been done before and answers 0.
    return Ok("Pedido cancelado", {{"afetados", *status == "A" ? 1 : 0}});
}

namespace {
// The same lines as in kSqlBuscarItens, without the tax and lot columns.
constexpr TSql kSqlListarItens{"compras.listar_itens", kJoinedText<kSqlItensCompraColunas, kSqlItensCompraOrigem>};
}  // namespace

// Does not look up the order itself: an unknown id, or one of another company, is answered with
// success and an empty list, where ProcessBuscar reports that the purchase was not found.
TServerResponse TCommandCompras::ProcessListarItens(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    ordered_json itens = ExecuteQuery(kSqlListarItens, {{"id", id}, {"idemp", CurrentCompanyID()}});
    // Taken before the list is moved into the answer, after which its size could no longer be
    // relied on.
    const size_t n = itens.size();
    return Ok(fmt::format("{} item(s)", n), {{"itens", std::move(itens)}});
}

namespace {
// Feeds CheckRoomForLine with the number of lines the order already has.
constexpr TSql kSqlLinhasDaCompra{"compras.item_inserir.linhas", R"sql(
SELECT count(*) FROM compras.cmpitens WHERE idcmp = :idcmp
)sql"};
constexpr TSql kSqlProximaLinha{"compras.item_inserir.numero", R"sql(
SELECT COALESCE(MAX(id), 0) + 1 FROM compras.cmpitens WHERE idcmp = :idcmp
)sql"};
constexpr TSql kSqlItemInserir{"compras.item_inserir", R"sql(
INSERT INTO compras.cmpitens (idcmp, id, idprod, und, qtde, vlrunit, vlrdsc, vlrtot, hist)
VALUES (:idcmp, :id, :idprod, :und, :qtde, :vlrunit, :vlrdsc,
        CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric) - CAST(:vlrdsc AS numeric), :hist)
)sql"};
}  // namespace

// Checks the product and the amounts first and then adds the line in one transaction. The product,
// the room for one more line, the number, the insert and the totals are all handled while the
// order is locked.
TServerResponse TCommandCompras::ProcessItemInserir(const ordered_json& params) {
    const int idcmp = ReadInt(params, "idcmp");
    const int idprod = ReadInt(params, "idprod");
    if (idcmp == 0 || idprod == 0) Refuse("idcmp e idprod são obrigatórios");
    // A missing quantity counts as 1, while price and discount default to 0. The checks below see
    // these defaults just like values that were sent.
    const double qtde = ReadNumber(params, "qtde", 1, kValor);
    const double vlrunit = ReadNumber(params, "vlrunit", 0, kValor);
    const double vlrdsc = ReadNumber(params, "vlrdsc", 0, kValor);
    // A product out of reach is refused before the order is looked at, and held again inside the write below.
    RequireReachable(TCompanyRef::Produto, idprod);
    const std::string und = ReadText(params, "und", {}, true);
    CheckNumericWidth("vlrtot", qtde * vlrunit, kValor);  // the line total the statement stores
    // A returned text is the reason for a refusal; an empty optional means that quantity, price
    // and discount are acceptable together.
    if (const std::optional<std::string> recusa = RecusaValoresLinha(qtde, vlrunit, vlrdsc, kCasasQtde))
        Refuse(*recusa);
    // Lacks the line number on purpose. It can only be chosen under the lock and is added just
    // before the insert.
    TSqlParams args{
        {"idcmp", idcmp},
        {"idprod", idprod},
        {"und", und.empty() ? std::string("UN") : und},
        {"qtde", qtde},
        {"vlrunit", vlrunit},
        {"vlrdsc", vlrdsc},
        {"hist", ReadText(params, "hist", kTextoLivre, {}, true)},
    };
    // The highest number + 1, taken and used under a lock on the order, so two additions never share one. Only an
    // open order takes lines: one received, in part or whole, or cancelled keeps the lines its receipts name.
    int id = 0;
    // Both line edits use the same advisory key and then lock the order's row. Keeping that
    // sequence the same in the two stops them from waiting for each other.
    const std::optional<std::string> status =
        InTransaction(TAdvisoryKey{"compras.cmpitens", idcmp}, [&](TTransaction& tx) -> std::optional<std::string> {
            std::optional<std::string> s = StatusDoPedido(tx, idcmp, CurrentCompanyID());
            if (s != "A") return s;
            // Held until the line commits: a delete of the product meanwhile waits for it or is seen.
            RequireReachable(TCompanyRef::Produto, idprod);
            CheckRoomForLine(tx, kSqlLinhasDaCompra, {{"idcmp", idcmp}});  // the advisory lock serialises additions
            id = tx.Scalar<int>(kSqlProximaLinha, {{"idcmp", idcmp}});
            args.push_back({"id", id});
            tx.Command(kSqlItemInserir, args);
            // Done in the same transaction, so the order's totals are never visible without the
            // new line or the other way round.
            RecalcularTotais(idcmp);
            return s;
        });
    if (!status) return Fail(std::string(kCompraNaoEncontrada));
    if (*status != "A") return Fail(std::string(kPedidoNaoAberto));
    return Ok("Item adicionado", {{"id", id}});
}

namespace {
// Does not test the company. StatusDoPedido has already found the order under the current company
// by the time this runs.
constexpr TSql kSqlItemExcluir{"compras.item_excluir", R"sql(
DELETE FROM compras.cmpitens WHERE idcmp = :idcmp AND id = :id
)sql"};
}  // namespace

// Removes one line from an open order, under the same locks as ProcessItemInserir, so a removal
// and an addition cannot work on the line numbers at the same time.
TServerResponse TCommandCompras::ProcessItemExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const int idcmp = ReadInt(params, "idcmp");
    if (id == 0 || idcmp == 0) Refuse("id e idcmp são obrigatórios");
    int afetados = 0;
    const std::optional<std::string> status =
        InTransaction(TAdvisoryKey{"compras.cmpitens", idcmp}, [&](TTransaction& tx) -> std::optional<std::string> {
            std::optional<std::string> s = StatusDoPedido(tx, idcmp, CurrentCompanyID());
            if (s != "A") return s;
            afetados = tx.Command(kSqlItemExcluir, {{"idcmp", idcmp}, {"id", id}});
            // Skipped when no line matched, as the sums cannot have changed. A line that does not
            // exist is still answered as success, with 0 in afetados.
            if (afetados > 0) RecalcularTotais(idcmp);
            return s;
        });
    if (!status) return Fail(std::string(kCompraNaoEncontrada));
    if (*status != "A") return Fail(std::string(kPedidoNaoAberto));
    return Ok("Item removido", {{"afetados", afetados}});
}

namespace {
// Suppliers of the company plus those with cmpemp set. ORDER BY 2 means the display name, which is
// the trade name where there is one and the plain name otherwise; adding a column before it would
// change the sort.
constexpr TSql kSqlListarFornecedores{"compras.listar_fornecedores", R"sql(
SELECT f.cod, COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS nome, f.nome AS nome_completo,
       f.cgc, f.fone, f.email
  FROM geral.frndor f
 WHERE (f.codemp = :idemp OR f.cmpemp = TRUE)
   AND (CAST(:padrao AS text) = '' OR lower(f.nome) LIKE CAST(:padrao AS text)
        OR lower(f.nomefnt) LIKE CAST(:padrao AS text) OR f.cgc LIKE CAST(:padrao AS text))
 ORDER BY 2, f.cod
 LIMIT :limit
)sql"};
}  // namespace

// Returns a single limited list without a total, so a caller cannot tell from the answer that more
// suppliers match.
TServerResponse TCommandCompras::ProcessListarFornecedores(const ordered_json& params) {
    const std::string busca = ToLowerAscii(ReadText(params, "busca", kTextoBusca, {}, true));
    ordered_json rows = ExecuteQuery(
        kSqlListarFornecedores,
        {{"idemp", CurrentCompanyID()},
         {"padrao", busca.empty() ? std::string() : "%" + busca + "%"},
         {"limit", ReadLimit(params, "limit", 50, 500)}}
    );
    return Ok("Fornecedores carregados", {{"fornecedores", std::move(rows)}});
}

namespace {
// Locks only the order, through OF c: PostgreSQL refuses a row lock on the optional side of an
// outer join, and the supplier is on that side.
constexpr TSql kSqlPedidoParaReceber{"compras.receber.pedido", R"sql(
SELECT c.id, c.status, c.idfrn, COALESCE(NULLIF(TRIM(f.nomefnt), ''), NULLIF(TRIM(f.nome), ''), '') AS nome_frn
  FROM compras.cmp c
  LEFT JOIN geral.frndor f ON f.cod = c.idfrn AND f.codemp = c.idemp
 WHERE c.id = :idcmp AND c.idemp = :idemp
   FOR UPDATE OF c
)sql"};
// Still pending on the order line: ordered less what the company's receipts of the order that are not cancelled
// hold of its product, confirmed or not.
constexpr TSql kSqlLinhaPendente{"compras.receber.linha", R"sql(
SELECT COALESCE(p.nome, '') AS nome,
       COALESCE(i.qtde, 0) - (SELECT COALESCE(SUM(ri.qtde), 0)
                                FROM compras.entrada_itens ri
                                JOIN compras.entrada re ON re.id = ri.identrada
                               WHERE re.idcmp = i.idcmp AND re.idemp = :idemp AND re.status <> 'X'
                                 AND ri.codprd = i.idprod) AS pendente
  FROM compras.cmpitens i
  LEFT JOIN LATERAL (SELECT pv.nome FROM estoque.prdto pv
                      WHERE pv.cod = i.idprod AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE i.idcmp = :idcmp AND i.id = :id
)sql"};
// The link in idcmp is what lets kSqlLinhaPendente find this receipt later. Its status is not 'X',
// so its quantities count as received from the moment it is written, ahead of any confirmation.
constexpr TSql kSqlEntradaDoPedido{"compras.receber.entrada", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, dtaentrada, obs, idcmp, dtacd)
VALUES (:idemp, 'PEDIDO', 'SEM_NF', 'A', :idfrn, :nome_frn, CURRENT_DATE, '', :idcmp, now())
RETURNING id
)sql"};
// Copies the order line into the receipt; a line no longer on the order inserts nothing.
constexpr TSql kSqlLinhaDoPedido{"compras.receber.item", R"sql(
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_qtde,
                                   orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)
SELECT CAST(:identrada AS integer), COALESCE(p.codint, ''), COALESCE(p.nome, ''), '', '', COALESCE(i.und, ''),
       CAST(:qtde AS numeric), i.vlrunit, NULLIF(i.idprod, 0), 'MATCH_EXACT', 'item_pedido', CAST(:qtde AS numeric),
       i.vlrunit,
       CAST(:qtde AS numeric) * COALESCE(i.vlrunit, 0)
  FROM compras.cmpitens i
  LEFT JOIN LATERAL (SELECT pv.nome, pv.codint FROM estoque.prdto pv
                      WHERE pv.cod = i.idprod AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE i.idcmp = :idcmp AND i.id = :id
RETURNING COALESCE(codprd, 0) AS codprd, orig_desc AS nome, qtde, vlrunit
)sql"};
constexpr TSql kSqlStatusPedido{"compras.receber.status", R"sql(
SELECT status FROM compras.cmp WHERE id = :idcmp AND idemp = :idemp
)sql"};

// ItemId is the line's number within the order, not the product code.
struct TLinhaReceber {
    int ItemId;
    double Quantidade;
};

// The requested lines in order; the checks that need no database, messages numbered from 1.
std::vector<TLinhaReceber> LerItensReceber(const ordered_json& params) {
    const auto it = params.find("itens");
    // A missing key, a null and an empty array are all the same to the caller, who has named
    // nothing to receive. Any other type is refused separately on the next line.
    if (it == params.end() || it->is_null() || (it->is_array() && it->empty()))
        TCommandBase::Refuse("Informe ao menos um item para receber");
    if (!it->is_array()) TCommandBase::Refuse("Invalid type cast");
    std::vector<TLinhaReceber> linhas;
    // Holds positions and not pointers, because adding to the vector may move its elements.
    std::unordered_map<int, size_t> porItem;  // item_id -> its line
    int n = 0;
    for (const ordered_json& item : *ReadLines(params, "itens")) {
        ++n;
        const TLinhaReceber l{TCommandBase::ReadInt(item, "item_id"), ReadNumber(item, "quantidade")};
        if (l.ItemId < 1) TCommandBase::Refuse(fmt::format("Item {}: item_id inválido", n));
        // The check returns something only when it refuses, and the message adds which entry of
        // the request was at fault.
        if (RecusaQuantidade(l.Quantidade, kCasasQtde))
            TCommandBase::Refuse(fmt::format("Item {}: quantidade deve ser maior que zero", n));
        // A line named twice is one receipt of the sum, so the pending check sees the whole quantity.
        const auto [mesma, nova] = porItem.emplace(l.ItemId, linhas.size());
        if (nova)
            linhas.push_back(l);
        else
            linhas[mesma->second].Quantidade += l.Quantidade;
    }
    return linhas;
}

// Each requested line must be on the order and within what is still pending of it (beyond the slack).
void ConferirPendentes(TTransaction& tx, int idcmp, int idemp, const std::vector<TLinhaReceber>& linhas) {
    int n = 0;
    for (const TLinhaReceber& l : linhas) {
        ++n;
        // Needs the order's row locked by the caller. Otherwise another receipt could take the
        // same pending quantity between this read and the insert.
        const std::optional<ordered_json> linha =
            tx.QueryOne(kSqlLinhaPendente, {{"idcmp", idcmp}, {"id", l.ItemId}, {"idemp", idemp}});
        if (!linha) TCommandBase::Refuse(fmt::format("Item {} (id={}) não pertence a este pedido", n, l.ItemId));
        const double pendente = TCommandBase::ReadDecimal(*linha, "pendente");
        // With 10 ordered and 4 already on receipts, 6 are pending: 6.0005 is accepted within the
        // slack and 6.01 is refused.
        if (l.Quantidade > pendente + kTolerancia)
            TCommandBase::Refuse(fmt::format(
                "Produto \"{}\": receber {:.3f} excede pendente de {:.3f}",
                TCommandBase::ReadText(*linha, "nome"),
                l.Quantidade,
                pendente
            ));
    }
}

// What the transaction hands out for the answer. GravarRecebimento fills in the number and the
// lines, while Status is set by ProcessReceber once the order has been updated.
struct TRecebido {
    int Entrada = 0;
    std::string Status;
    ordered_json Itens = ordered_json::array();
};

// The receipt of the order's supplier, waiting for confirmation, with a copy of each requested line.
TRecebido GravarRecebimento(
    TTransaction& tx, const ordered_json& pedido, int idcmp, int idemp, const std::vector<TLinhaReceber>& linhas
) {
    TRecebido out;
    const std::optional<ordered_json> entrada = tx.QueryOne(
        kSqlEntradaDoPedido,
        {{"idemp", idemp},
         {"idfrn", TCommandBase::ReadInt(pedido, "idfrn")},
         {"nome_frn", TCommandBase::ReadText(pedido, "nome_frn")},
         {"idcmp", idcmp}}
    );
    if (!entrada) TCommandBase::Refuse("Falha ao criar entrada de compra");
    // Every copied line needs this number, so the receipt's header has to be inserted first.
    out.Entrada = TCommandBase::ReadInt(*entrada, "id");
    for (const TLinhaReceber& l : linhas) {
        // Only the quantity comes from the request. Unit, price and product are copied from the
        // order line within the statement, so the receipt carries what was ordered.
        std::optional<ordered_json> item = tx.QueryOne(
            kSqlLinhaDoPedido,
            {{"identrada", out.Entrada}, {"qtde", l.Quantidade}, {"idcmp", idcmp}, {"id", l.ItemId}, {"idemp", idemp}}
        );
        if (item) out.Itens.push_back(std::move(*item));
    }
    return out;
}
}  // namespace

// Receives all or part of an order by creating a receipt for the lines named. Every check on the
// request alone is done before the transaction; those that depend on the order or on earlier
// receipts are done inside it.
TServerResponse TCommandCompras::ProcessReceber(const ordered_json& params) {
    const int idcmp = ReadInt(params, "pedido_id");
    if (idcmp < 1) Refuse("pedido_id é obrigatório");
    const std::vector<TLinhaReceber> linhas = LerItensReceber(params);
    const int idemp = CurrentCompanyID();
    // Checked and written in one transaction with the order row locked: concurrent receipts see each other's
    // quantities, and a failure leaves no half receipt.
    TRecebido r = InTransaction([&](TTransaction& tx) {
        // This read takes the lock on which the steps below rely, so it must remain the first one
        // in the block.
        const std::optional<ordered_json> pedido =
            tx.QueryOne(kSqlPedidoParaReceber, {{"idcmp", idcmp}, {"idemp", idemp}});
        if (!pedido) Refuse("Pedido não encontrado");
        const std::string status = ReadText(*pedido, "status");
        // Cancelled and finished orders are turned away by name. An open or partly received one
        // goes on to the check of its lines.
        if (status == "C") Refuse("Pedido cancelado — não pode ser recebido");
        if (status == "F") Refuse("Pedido já totalmente recebido");
        // Must run before the receipt is written. Afterwards the new quantities would already
        // count as received, and the request would be measured against itself.
        ConferirPendentes(tx, idcmp, idemp, linhas);
        TRecebido out = GravarRecebimento(tx, *pedido, idcmp, idemp, linhas);
        // Follows the insert because the new status has to take this receipt into account.
        AtualizarStatusPedido(idcmp);
        // Read back from the order, since the update returns nothing to this method; "P" is the
        // text used when no value comes back.
        out.Status = ValueText(tx.ScalarJson(kSqlStatusPedido, {{"idcmp", idcmp}, {"idemp", idemp}}), "P");
        return out;
    });
    // Logged after the transaction has returned, so no receipt that was rolled back is reported
    // here.
    Logger().Infof("compras.receber | pedido={} entrada={} status={}", idcmp, r.Entrada, r.Status);
    const std::string mensagem = fmt::format("Entrada #{} criada — pedido {}", r.Entrada, r.Status);
    return Ok(
        mensagem,
        {{"entrada_id", r.Entrada}, {"pedido_id", idcmp}, {"status_pedido", r.Status}, {"itens", std::move(r.Itens)}}
    );
}

namespace {
// Works from the stored lines, not by adding or subtracting a change, so repeating it gives the
// same result. Line totals of 100 and 50 with a freight of 20 give totvlrprod 150 and totvlrnota
// 170. Discounts are summed for information only, as each line's total already has its own taken
// off. An order without lines is left with the freight alone.
constexpr TSql kSqlRecalcularTotais{"compras.recalcular_totais", R"sql(
UPDATE compras.cmp c
   SET totvlrprod = s.prod, totvlrdsc = s.dsc, totvlrnota = s.prod + COALESCE(c.vlrfrete, 0)
  FROM (SELECT COALESCE(SUM(i.vlrtot), 0) AS prod, COALESCE(SUM(i.vlrdsc), 0) AS dsc
          FROM compras.cmpitens i WHERE i.idcmp = :id) s
 WHERE c.id = :id AND c.idemp = :idemp
)sql"};

}  // namespace

// To be called after the change to lines or freight and within its transaction. The count of
// updated rows is returned, though the callers here do not use it.
int TCommandCompras::RecalcularTotais(int id) {
    return ExecuteCommand(kSqlRecalcularTotais, {{"id", id}, {"idemp", CurrentCompanyID()}});
}

// Passes the order and the current company on to the shared status rule. ProcessReceber calls it
// while it still holds the order's lock.
void TCommandCompras::AtualizarStatusPedido(int id) {
    AtualizarStatusPedidoCompra(*this, id, CurrentCompanyID());
}

// The single entry point: matches the command name against the table and runs the handler found
// there.
TServerResponse TCommandCompras::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandCompras: {}", command);
    using T = TCommandCompras;
    // A new command needs a row here to be reachable. Each row pairs the name with its handler and
    // with the texts used when that handler fails.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"compras.listar", &T::ProcessListar, "Erro: ", "compras.listar", {}, "ERRO em compras.listar: "},
        {"compras.buscar", &T::ProcessBuscar, "Erro: ", "compras.buscar", {}, "ERRO em compras.buscar: "},
        {"compras.novo", &T::ProcessNovo, "Erro ao criar pedido: ", "compras.novo", {}, "ERRO em compras.novo: "},
        {"compras.alterar",
         &T::ProcessAlterar,
         "Erro ao alterar pedido: ",
         "compras.alterar",
         {},
         "ERRO em compras.alterar: "},
        {"compras.cancelar",
         &T::ProcessCancelar,
         "Erro ao cancelar: ",
         "compras.cancelar",
         {},
         "ERRO em compras.cancelar: "},
        {"compras.listar_itens",
         &T::ProcessListarItens,
         "Erro: ",
         "compras.listar_itens",
         {},
         "ERRO em compras.listar_itens: "},
        {"compras.item_inserir",
         &T::ProcessItemInserir,
         "Erro ao inserir item: ",
         "compras.item_inserir",
         {},
         "ERRO em compras.item_inserir: "},
        {"compras.item_excluir",
         &T::ProcessItemExcluir,
         "Erro ao excluir item: ",
         "compras.item_excluir",
         {},
         "ERRO em compras.item_excluir: "},
        {"compras.listar_fornecedores",
         &T::ProcessListarFornecedores,
         "Erro: ",
         "compras.listar_fornecedores",
         {},
         "ERRO em compras.listar_fornecedores: "},
        {"compras.receber",
         &T::ProcessReceber,
         "Erro ao receber pedido: ",
         "compras.receber",
         {},
         "ERRO em compras.receber: "},
    };
    // A name that matches no row is answered with the unknown-command text given here.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
