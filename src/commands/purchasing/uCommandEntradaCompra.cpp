/*
 * Handles purchase receipts from draft to confirmation or cancellation, with their lines, their
 * instalments and the import of a supplier's NF-e. Execute routes each action to a Process method,
 * and the line changes lock the receipt or the line before writing. A receipt's status follows its
 * lines: P while one lacks a usable product, otherwise A, and R for a draft. RodaResolverItem
 * matches lines to products for the import, the manual addition and the bulk retry. Starting and
 * importing share one lock, so a company has one live receipt per NF-e key. Confirming is left to
 * TEntradaCompraLancamento; instalments are closed to changes once the receipt is C or X.
 */
#include "commands/purchasing/uCommandEntradaCompra.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/purchasing/uEntradaCompraLancamento.hpp"
#include "commands/purchasing/uEntradaNfe.hpp"
#include "commands/purchasing/uPedidoCompraStatus.hpp"
#include "commands/uFornecedorItemResolver.hpp"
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
constexpr std::string_view kIdObrigatorio = "id é obrigatório";
constexpr std::string_view kEntradaNaoEncontrada = "Entrada não encontrada";
constexpr std::string_view kIdIdentradaObrigatorios = "id e identrada são obrigatórios";
constexpr std::string_view kEntradaFechada = "Entrada já confirmada ou cancelada — não aceita novos itens";
// Passed to the check of typed line values, so it has to follow the column if that changes.
constexpr int kCasasQtde = 4;  // decimals of compras.entrada_itens.qtde

// Creates the draft, status R. Without an entry date it takes today, while the issue date stays
// NULL when unknown. An id of 0 and an empty key are stored as NULL, so "none given" has a single
// form in the table.
constexpr TSql kSqlIniciar{"entrada.iniciar", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe, obs,
                             idcmp, codlocstq, dtacd)
VALUES (:idemp, :origem, :tipo, 'R', :idfrn, :nome_frn, :ndoc, COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE),
        CAST(:dtaemissao AS date), NULLIF(CAST(:chnfe AS text), ''), :obs, NULLIF(:idcmp, 0), NULLIF(:codlocstq, 0),
        now())
RETURNING id
)sql"};
// Matches the order by company as well as by id, so another company's order gives no row.
constexpr TSql kSqlPedidoDaEmpresa{"entrada.iniciar.pedido", R"sql(
SELECT 1 FROM compras.cmp WHERE id = :idcmp AND idemp = :idemp
)sql"};
// FOR KEY SHARE keeps the location from being deleted until the transaction ends, yet lets other
// receipts take the same hold at the same time.
constexpr TSql kSqlLocalDaEmpresa{"entrada.iniciar.local", R"sql(
SELECT 1 FROM estoque.locstq WHERE cod = :codlocstq AND codemp = :idemp FOR KEY SHARE
)sql"};
// A cancelled receipt (X) does not count, so the same invoice can be received again after a
// cancellation.
constexpr TSql kSqlEntradaVivaDaChave{"entrada.iniciar.chave", R"sql(
SELECT 1 FROM compras.entrada WHERE idemp = :idemp AND chnfe = :chave AND status <> 'X' LIMIT 1
)sql"};

// The NF-e key a receipt is started with, as its 44 digits whatever the spelling ("NFe" prefix, blanks, dots), so
// one invoice has one live receipt on every road; "" when none is given.
std::string ChaveDaEntrada(const ordered_json& params) {
    // A key left out and a null one both mean a receipt without an NF-e.
    const auto it = params.find("chnfe");
    if (it == params.end() || it->is_null()) return {};
    // A JSON number is refused: 44 digits do not fit a 64-bit integer, so the value would already
    // have been rounded when read.
    if (!it->is_string()) TCommandBase::Refuse("Valor inválido em \"chnfe\"");
    std::string texto = TCommandBase::ReadText(params, "chnfe", {}, true);
    // The prefix goes first because the loop below refuses letters. Upper-casing the three
    // characters accepts "NFe", "nfe" and "NFE" alike.
    if (texto.size() >= 3 && ToUpperAscii(texto.substr(0, 3)) == "NFE") texto.erase(0, 3);
    std::string chave;
    // Blanks, tabs and dots are spacing and are dropped; any other character, a dash or a slash
    // included, refuses the key rather than being passed over.
    for (const char c : texto) {
        if (c >= '0' && c <= '9')
            chave.push_back(c);
        else if (c != ' ' && c != '.' && c != '\t')
            TCommandBase::Refuse("Chave da NF-e inválida: informe os 44 dígitos");
    }
    // Nothing left is allowed and means no key, as for a text of blanks only. Otherwise the length
    // must be exact: 43 or 45 digits are refused.
    if (!chave.empty() && chave.size() != 44) TCommandBase::Refuse("Chave da NF-e inválida: informe os 44 dígitos");
    return chave;
}
}  // namespace

// Reads and checks the request first, then does the lookups and the insert in one transaction
// under the import lock. A request refused for its own values thus never waits for that lock.
TServerResponse TCommandEntradaCompra::ProcessIniciar(const ordered_json& params) {
    std::string origem = ToUpperAscii(ReadText(params, "origem", "PEDIDO", true));
    std::string tipo = ToUpperAscii(ReadText(params, "tipo", "SEM_NF", true));
    const int idfrn = ReadInt(params, "idfrn");
    if (idfrn == 0) Refuse("idfrn é obrigatório");
    // The payables the entry posts are due from these dates.
    const std::optional<std::string> dtaentrada = ReadMoneyDate(params, "dtaentrada");
    // Read like the entry date. When it is absent, the instalments are later compared with the
    // entry date instead.
    const std::optional<std::string> dtaemissao = ReadMoneyDate(params, "dtaemissao");
    // For the order and the location 0 means none: their company checks below are skipped and the
    // insert stores NULL.
    const int idcmp = ReadId(params, "idcmp");
    const int codlocstq = ReadId(params, "codlocstq");
    // An unknown origin or type is replaced by the default and not refused: "xml" becomes PEDIDO,
    // and any type other than the two known ones becomes SEM_NF.
    if (origem != "PEDIDO" && origem != "NFE" && origem != "MANUAL") origem = "PEDIDO";
    if (tipo != "SEM_NF" && tipo != "COM_NF") tipo = "SEM_NF";
    const std::string chnfe = ChaveDaEntrada(params);
    // Built before the transaction, so a text that cannot be read is refused before the lock is
    // taken.
    const TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"origem", origem},
        {"tipo", tipo},
        {"idfrn", idfrn},
        {"nome_frn", ReadText(params, "nome_frn", {}, true)},
        {"ndoc", ReadText(params, "ndoc", {}, true)},
        {"dtaentrada", dtaentrada},
        {"dtaemissao", dtaemissao},
        {"chnfe", chnfe},
        {"obs", ReadText(params, "obs", kTextoLivre, {}, true)},
        {"idcmp", idcmp},
        {"codlocstq", codlocstq}};
    // One live receipt per NF-e key, whichever route makes it: looked up and written under the import's lock, so
    // the same invoice is not received (stock and payables) twice.
    const std::optional<ordered_json> row =
        InTransaction(ChaveImportacaoNfe(CurrentCompanyID()), [&](TTransaction& tx) {
            // What the receipt names is checked and held in its transaction: a delete of one meanwhile waits for
            // it or is seen.
            RequireReachable(TCompanyRef::Fornecedor, idfrn);
            RequireReachable(TCompanyRef::PedidoCompra, idcmp);
            RequireReachable(TCompanyRef::LocalEstoque, codlocstq);
            // The confirmation closes only the company's own order and posts only into its own locations: a sister
            // company's is refused now rather than at the confirmation.
            if (idcmp != 0 && !tx.QueryOne(kSqlPedidoDaEmpresa, {{"idcmp", idcmp}, {"idemp", CurrentCompanyID()}}))
                Refuse("Pedido de compra não encontrado");
            if (codlocstq != 0 &&
                !tx.QueryOne(kSqlLocalDaEmpresa, {{"codlocstq", codlocstq}, {"idemp", CurrentCompanyID()}}))
                Refuse(fmt::format("Local de estoque {} não pertence à empresa da entrada", codlocstq));
            // Under the lock the answer of this lookup holds until the insert commits; without it
            // two requests could both find nothing and both insert. A repeated key is refused
            // here, while the import answers with the receipt that already exists.
            if (!chnfe.empty() &&
                tx.QueryOne(kSqlEntradaVivaDaChave, {{"idemp", CurrentCompanyID()}, {"chave", chnfe}}))
                Refuse("Esta NF-e já possui uma entrada vinculada.");
            // The new id comes back from the insert itself, and the lambda hands it out of the
            // transaction.
            return tx.QueryOne(kSqlIniciar, args);
        });
    // An insert that returns no row is reported as a failure, since there would be no id to answer
    // with.
    if (!row) Refuse("Falha ao criar entrada");
    return Ok("Entrada criada (Rascunho)", {{"id", (*row)["id"]}});
}

namespace {
// Gives the header in the form the client uses: dates as ISO text, and 0 or empty text in place of
// most NULLs. The company is part of the condition, so another company's receipt reads as not
// found.
constexpr TSql kSqlCarregarEntrada{"entrada.carregar", R"sql(
SELECT e.id, e.idemp, e.origem, e.tipo, e.status,
       CASE e.status WHEN 'R' THEN 'Rascunho' WHEN 'P' THEN 'Pendente produto' WHEN 'A' THEN 'Aguardando confirmação'
                     WHEN 'C' THEN 'Confirmado' WHEN 'X' THEN 'Cancelado' ELSE e.status END AS status_label,
       COALESCE(e.idcmp, 0) AS idcmp, COALESCE(e.chnfe, '') AS chnfe, COALESCE(e.ndoc, '') AS ndoc, e.idfrn,
       e.nome_frn, COALESCE(e.codlocstq, 0) AS codlocstq, to_char(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada,
       to_char(e.dtaemissao, 'YYYY-MM-DD') AS dtaemissao, to_char(e.dtacd, 'YYYY-MM-DD') AS dtacd,
       to_char(e.dtaconfirmacao, 'YYYY-MM-DD HH24:MI') AS dtaconfirmacao, COALESCE(e.totvlrprod, 0) AS totvlrprod,
       COALESCE(e.totvlrfrete, 0) AS totvlrfrete, COALESCE(e.totvlrdsc, 0) AS totvlrdsc,
       COALESCE(e.totvlrnota, 0) AS totvlrnota, COALESCE(e.obs, '') AS obs
  FROM compras.entrada e
 WHERE e.id = :id AND e.idemp = :idemp
)sql"};
// A line waits for a product while it is PENDING or has no product the company can use (its own or one shared by
// every company); its status reads "PENDING" exactly then, so lists, loaders and the confirmation count alike.
constexpr TSql kSqlCarregarItens{"entrada.carregar.itens", R"sql(
SELECT i.id, i.identrada, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, i.orig_cfop,
       COALESCE(i.cfop_entrada, '') AS cfop_entrada, COALESCE(i.orig_qtde, 0) AS orig_qtde,
       COALESCE(i.orig_vlrunit, 0) AS orig_vlrunit, COALESCE(i.codprd, 0) AS codprd,
       COALESCE(p.nome, '') AS nome_produto, COALESCE(p.stactrlsldo, TRUE) AS prd_ctrl_estoque,
       CASE WHEN i.resolver_status = 'PENDING' OR i.codprd IS NULL
                 OR NOT EXISTS (SELECT 1 FROM estoque.prdto pp
                                 WHERE pp.cod = i.codprd AND (pp.codemp = :idemp OR pp.multemp = 'T'))
            THEN 'PENDING' ELSE i.resolver_status END AS resolver_status,
       COALESCE(i.resolver_matched_by, '') AS resolver_matched_by, COALESCE(i.qtde, 0) AS qtde,
       COALESCE(i.vlrunit, 0) AS vlrunit, COALESCE(i.vlrdsc, 0) AS vlrdsc, COALESCE(i.vlrfrete_r, 0) AS vlrfrete_r,
       COALESCE(i.vlrtot, 0) AS vlrtot, COALESCE(i.codund, 0) AS codund, COALESCE(i.fator_conv, 1) AS fator_conv,
       COALESCE(i.lotefab, '') AS lotefab
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
  LEFT JOIN LATERAL (SELECT pv.nome, pv.stactrlsldo FROM estoque.prdto pv
                      WHERE pv.cod = i.codprd AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE i.identrada = :id
 ORDER BY i.id
)sql"};
}  // namespace

// Loads the header first and the lines only once it is known to exist for this company. The answer
// nests the lines and the number still waiting for a product inside the receipt.
TServerResponse TCommandEntradaCompra::ProcessBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const TSqlParams args{{"id", id}, {"idemp", CurrentCompanyID()}};
    std::optional<ordered_json> entrada = QueryOne(kSqlCarregarEntrada, args);
    if (!entrada) return Fail(std::string(kEntradaNaoEncontrada));
    ordered_json itens = ExecuteQuery(kSqlCarregarItens, args);
    // Counts on the status worked out by the statement and not on the stored one, so a line whose
    // product was deleted counts as pending although its row may still say MATCH_EXACT.
    const auto pendentes = std::count_if(itens.begin(), itens.end(), [](const ordered_json& i) {
        return ReadText(i, "resolver_status") == "PENDING";
    });
    (*entrada)["itens"] = std::move(itens);
    (*entrada)["qtd_pendentes"] = pendentes;
    return Ok("Entrada carregada", {{"entrada", std::move(*entrada)}});
}

namespace {
// The count and the page share one filter.
constexpr std::string_view kSqlEntradasFiltro = R"sql(  FROM compras.entrada e
 WHERE e.idemp = :idemp
   AND CASE WHEN CAST(:status AS text) = '' THEN e.status <> 'X'
            WHEN upper(CAST(:status AS text)) = 'TODOS' THEN TRUE ELSE e.status = CAST(:status AS text) END
   AND (CAST(:padrao AS text) = '' OR CAST(e.id AS text) LIKE CAST(:padrao AS text)
        OR lower(COALESCE(e.nome_frn, '')) LIKE CAST(:padrao AS text)
        OR lower(COALESCE(e.ndoc, '')) LIKE CAST(:padrao AS text)
        OR lower(COALESCE(e.chnfe, '')) LIKE CAST(:padrao AS text))
   AND (CAST(:origem AS text) IN ('', 'TODAS') OR e.origem = CAST(:origem AS text))
   AND (CAST(:tipo AS text) IN ('', 'TODOS') OR e.tipo = CAST(:tipo AS text))
   AND (CAST(:data_ini AS date) IS NULL OR e.dtaentrada >= CAST(:data_ini AS date))
   AND (CAST(:data_fim AS date) IS NULL OR e.dtaentrada <= CAST(:data_fim AS date))
)sql";
// Holds only the SELECT; the shared filter brings FROM and WHERE.
constexpr std::string_view kSqlEntradasContar = R"sql(
SELECT count(*)
)sql";
// The texts are joined at compile time, which keeps the total and the page on the same condition.
constexpr TSql kSqlListarTotal{"entrada.listar.total", kJoinedText<kSqlEntradasContar, kSqlEntradasFiltro>};
// The pending count repeats the rule of the line loader and of the status update: PENDING, no
// product, or a product the company cannot use. A change to that rule must reach all of them, or
// list and receipt would show different numbers.
constexpr std::string_view kSqlEntradasColunas = R"sql(
SELECT e.id, e.origem, e.tipo, e.status,
       CASE e.status WHEN 'R' THEN 'Rascunho' WHEN 'P' THEN 'Pendente produto' WHEN 'A' THEN 'Aguardando confirmação'
                     WHEN 'C' THEN 'Confirmado' WHEN 'X' THEN 'Cancelado' ELSE e.status END AS status_label,
       e.idfrn, e.nome_frn, e.ndoc, to_char(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada,
       COALESCE(e.totvlrnota, 0) AS totvlrnota, to_char(e.dtacd, 'YYYY-MM-DD') AS dtacd,
       (SELECT count(*) FROM compras.entrada_itens i WHERE i.identrada = e.id) AS qtd_itens,
       (SELECT count(*) FROM compras.entrada_itens i
         WHERE i.identrada = e.id
           AND (i.resolver_status = 'PENDING' OR i.codprd IS NULL
                OR NOT EXISTS (SELECT 1 FROM estoque.prdto pp
                                WHERE pp.cod = i.codprd AND (pp.codemp = e.idemp OR pp.multemp = 'T'))))
           AS qtd_pendentes
)sql";
// Creation times can be equal, so the id completes the order; otherwise a receipt could show up on
// two pages or on none.
constexpr std::string_view kSqlEntradasPagina = R"sql( ORDER BY e.dtacd DESC, e.id DESC
 LIMIT :limit OFFSET :offset
)sql";
// Column list, shared filter and paging, in the order SQL needs them.
constexpr TSql kSqlListar{"entrada.listar", kJoinedText<kSqlEntradasColunas, kSqlEntradasFiltro, kSqlEntradasPagina>};
}  // namespace

TServerResponse TCommandEntradaCompra::ProcessListar(const ordered_json& params) {
    // Lower-cased because the statement compares it with lower() of the name, document and key
    // columns. An empty search gives an empty pattern, which switches that condition off.
    const std::string busca = ToLowerAscii(ReadText(params, "busca", kTextoBusca, {}, true));
    TSqlParams args{
        {"idemp", CurrentCompanyID()},
        {"status", ReadText(params, "status", {}, true)},
        {"padrao", busca.empty() ? std::string() : "%" + busca + "%"},
        {"origem", ToUpperAscii(ReadText(params, "origem", {}, true))},
        {"tipo", ToUpperAscii(ReadText(params, "tipo", {}, true))},
        {"data_ini", ReadDate(params, "data_ini")},
        {"data_fim", ReadDate(params, "data_fim")},
    };
    // Counted before limit and offset join the binds, since the counting statement names neither.
    const int64_t total = ValueInt64(ExecuteScalar(kSqlListarTotal, args));
    args.push_back({"limit", ReadLimit(params, "limit", 20, 200)});
    const int64_t offset = ReadOffset(params);
    args.push_back({"offset", offset});
    // A page that starts past the end is answered as empty without running the second query, for
    // example offset 40 when there are 35 receipts. The total is still returned, so the client can
    // go back.
    ordered_json rows = PageStartsPastEnd(offset, total) ? ordered_json::array() : ExecuteQuery(kSqlListar, args);
    return Ok("Entradas carregadas", {{"entradas", std::move(rows)}, {"total", total}});
}

// ---- Import of a supplier's NF-e from the incoming inbox ----

namespace {
// The first <tag>...</tag> of the text, trimmed; only tags written exactly so match.
// The id as a JSON string holding an integer; a JSON number is not read.
int IdDocDoTexto(const std::string& text) {
    // The whole text must be the number: "12" gives 12, while "12a", " 12", an empty text and a
    // value too large for int all give 0.
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Takes the document with the lowest id when several share the key, so a repeated import reads the
// same one.
constexpr TSql kSqlNfeDocPorChave{"entrada.importar_nfe.documento_chave", R"sql(
SELECT id, xml_descompactado, situacao, tipo_evento FROM nfe.distribuicao_documentos
 WHERE idemp = :idemp AND chave = :chave ORDER BY id LIMIT 1
)sql"};
// Gives the same columns as the lookup by key, so the checks on the document do not depend on how
// it was found.
constexpr TSql kSqlNfeDocPorId{"entrada.importar_nfe.documento_id", R"sql(
SELECT id, xml_descompactado, situacao, tipo_evento FROM nfe.distribuicao_documentos WHERE idemp = :idemp AND id = :id
)sql"};
// Origin and type are fixed for an import. Status R is provisional: kSqlNfeFechar sets the final
// one and the product total once the lines are in.
constexpr TSql kSqlNfeCabecalho{"entrada.importar_nfe.cabecalho", R"sql(
INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, chnfe,
                             totvlrfrete, totvlrdsc, totvlrnota, obs, dtacd)
VALUES (:idemp, 'NFE', 'COM_NF', 'R', :idfrn, :nome_frn, :ndoc, CURRENT_DATE, CAST(:dtaemissao AS date),
        NULLIF(CAST(:chnfe AS text), ''), :frete, :desconto, :total, 'Importado de NF-e via DFe', now())
RETURNING id
)sql"};
// Quantity and price are stored twice, as the invoice states them and as the working values, which
// start out equal. The line total is multiplied in numeric by the database. A product of 0 and an
// empty match origin become NULL.
constexpr TSql kSqlNfeItem{"entrada.importar_nfe.item", R"sql(
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_cfop,
                                   cfop_entrada, orig_qtde, orig_vlrunit, codprd, resolver_status,
                                   resolver_matched_by, qtde, vlrunit, vlrtot)
VALUES (:identrada, :codigo, :descricao, :gtin, :ncm, :unidade, :cfop, :cfop_entrada, CAST(:qtde AS numeric),
        CAST(:vlrunit AS numeric), NULLIF(:codprd, 0), :status, NULLIF(CAST(:matched_by AS text), ''),
        CAST(:qtde AS numeric), CAST(:vlrunit AS numeric), CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric))
)sql"};
// The product total is added up from the lines as stored, after the database rounded them, and not
// from the doubles read from the XML. COALESCE covers an invoice without lines.
constexpr TSql kSqlNfeFechar{"entrada.importar_nfe.fechar", R"sql(
UPDATE compras.entrada
   SET totvlrprod = COALESCE((SELECT sum(i.vlrtot) FROM compras.entrada_itens i WHERE i.identrada = :id), 0),
       status = :status
 WHERE id = :id
)sql"};
// One product line of the NF-e with its resolver outcome.
struct TLinhaNfe {
    // Holds the supplier's data under the same key names as a request or a stored line, so
    // RodaResolverItem can read all three.
    ordered_json Orig;
    std::string Cfop;
    double Qtde = 0;
    double VlrUnit = 0;
    // A line counts as unmatched until the resolver says otherwise, so a failed or skipped match
    // needs no handling.
    std::string Status = "PENDING";
    std::string MatchedBy;
    // 0 while no product is matched; the insert turns it into NULL.
    int CodPrd = 0;
};

// Makes one entry per product block of the XML, in the order of the invoice. It only reads text,
// so it can run before any lock is taken.
std::vector<TLinhaNfe> LinhasDaNfe(std::string_view xml) {
    std::vector<TLinhaNfe> linhas;
    for (const std::string_view prod : FiscalBlocosProdNFe(xml)) {
        std::string gtin = XTag(prod, "cEAN");
        // "SEM GTIN" is what an NF-e carries for a product without a barcode. Cleared, it cannot
        // be looked up as if it were one.
        if (gtin == "SEM GTIN" || gtin == "0") gtin.clear();
        TLinhaNfe l;
        l.Orig = {
            {"orig_codigo", XTag(prod, "cProd")},
            {"orig_gtin", gtin},
            {"orig_desc", XTag(prod, "xProd")},
            {"orig_ncm", XTag(prod, "NCM")},
            {"orig_unidade", XTag(prod, "uCom")},
        };
        // The supplier's own code as printed on the invoice; the receiving one is worked out when
        // the line is written.
        l.Cfop = XTag(prod, "CFOP");
        l.Qtde = XTagFloat(prod, "qCom");
        l.VlrUnit = XTagFloat(prod, "vUnCom");
        linhas.push_back(std::move(l));
    }
    return linhas;
}

// What the import's transaction found or wrote.
struct TImportacao {
    // The receipt just created, or the one already there when JaExistia is true.
    int Id = 0;
    bool JaExistia = false;
    // Lines with an exact match in this import. It stays 0 for a receipt that already existed,
    // whose lines are not looked at.
    int Resolvidos = 0;
};

// The receipt of the key and its lines; an open one of the key without lines gives way to it. A receipt of goods
// sent in for repair, or with every line matched, waits for confirmation ("A"); otherwise for products ("P").
TImportacao GravarEntradaNfe(
    TTransaction& tx,
    int idemp,
    int idfrn,
    const std::string& chave,
    const std::string& xml,
    const std::vector<TLinhaNfe>& linhas
) {
    // Writes in three steps that depend on each other: the header for its id, the lines under that
    // id, then the update that reads the lines back for total and status.
    TImportacao r;
    // Without a key there is nothing to compare, so such an invoice goes straight to the insert.
    if (!chave.empty()) {
        // The same lookup as in the caller, so that this function by itself adds no second receipt
        // to a key.
        if (const std::optional<int> existente = EntradaDaChave(tx, idemp, chave)) {
            r.Id = *existente;
            r.JaExistia = true;
            return r;
        }
    }
    // The issue moment is cut to its date: "2025-03-09T10:15:00-03:00" gives 2025-03-09. A text
    // shorter than ten characters is treated as no date and stored as NULL.
    const std::string dhEmi = XTag(xml, "dhEmi");
    // Checked before anything is inserted, because the issue date serves as the reference for due
    // dates.
    TCommandBase::CheckMoneyDate(
        "dhEmi", dhEmi.size() < 10 ? std::string_view() : std::string_view(dhEmi).substr(0, 10)
    );
    const auto cab = tx.QueryOne(
        kSqlNfeCabecalho,
        {{"idemp", idemp},
         {"idfrn", idfrn},
         {"nome_frn", XTag(xml, "xNome")},
         {"ndoc", XTag(xml, "nNF")},
         {"dtaemissao", TCommandBase::TextOrNull(dhEmi.size() < 10 ? std::string() : dhEmi.substr(0, 10))},
         {"chnfe", chave},
         {"frete", XTagFloat(xml, "vFrete")},
         {"desconto", XTagFloat(xml, "vDesc")},
         {"total", XTagFloat(xml, "vNF")}}
    );
    // Without an id the lines would have no receipt to belong to; the refusal undoes the
    // transaction, a supplier registered in it included.
    r.Id = cab ? TCommandBase::ReadInt(*cab, "id") : 0;
    if (r.Id == 0) TCommandBase::Refuse("Falha ao criar Entrada de Compra");
    // Starts false for an invoice without lines, so an empty one is never taken for a repair.
    // After that a single line with another kind of CFOP is enough to clear it.
    bool conserto = !linhas.empty();
    for (const TLinhaNfe& l : linhas) {
        if (!CfopConserto(l.Cfop)) conserto = false;
        // The CFOP is written twice: the supplier's, kept as issued, and the one CfopEntrada gives
        // for the receiving side, which ProcessAlterarCfopItem can change later.
        tx.Command(
            kSqlNfeItem,
            {{"identrada", r.Id},
             {"codigo", TCommandBase::ReadText(l.Orig, "orig_codigo")},
             {"descricao", TCommandBase::ReadText(l.Orig, "orig_desc")},
             {"gtin", TCommandBase::ReadText(l.Orig, "orig_gtin")},
             {"ncm", TCommandBase::ReadText(l.Orig, "orig_ncm")},
             {"unidade", TCommandBase::ReadText(l.Orig, "orig_unidade")},
             {"cfop", l.Cfop},
             {"cfop_entrada", CfopEntrada(l.Cfop)},
             {"qtde", l.Qtde},
             {"vlrunit", l.VlrUnit},
             {"codprd", l.CodPrd},
             {"status", l.Status},
             {"matched_by", l.MatchedBy}}
        );
        // Counts by status, so a line whose product vanished before the write was already put back
        // to PENDING and is not included.
        if (l.Status == "MATCH_EXACT") ++r.Resolvidos;
    }
    // With 5 lines and 4 matched the receipt is P. If all five are repair lines it is A
    // regardless, because a repair receipt does not wait for products.
    const bool pendente = r.Resolvidos < static_cast<int>(linhas.size());
    tx.Command(kSqlNfeFechar, {{"id", r.Id}, {"status", conserto || !pendente ? "A" : "P"}});
    return r;
}

// Importing the same invoice again is answered as a success with the id of the receipt found, so a
// repeated click leads the client to it. The flag ja_existia tells this apart from a new receipt.
TServerResponse JaImportada(int id) {
    return TCommandBase::Ok("Esta NF-e já possui uma entrada vinculada.", {{"entrada_id", id}, {"ja_existia", true}});
}
}  // namespace

// Fetches the stored document and refuses it unless it can become a receipt of this company. The
// key takes precedence when both key and id are given. The size test appears twice because a text
// that is too large must not be parsed; it is returned as it is, for ProcessImportarNfe to refuse.
std::string TCommandEntradaCompra::XmlDaNfe(int idemp, const std::string& chave, const std::string& idDoc) {
    std::optional<ordered_json> doc;  // not a conditional of two optionals: GCC 12 warns on its temporary
    if (chave.empty())
        doc = QueryOne(kSqlNfeDocPorId, {{"idemp", idemp}, {"id", IdDocDoTexto(idDoc)}});
    else
        doc = QueryOne(kSqlNfeDocPorChave, {{"idemp", idemp}, {"chave", chave}});
    // Both lookups filter by company, so a document held for another one is answered in the same
    // way.
    if (!doc) Refuse("NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML).");
    std::string xml = ReadText(*doc, "xml_descompactado");
    // Only a whole NF-e the authority still holds as issued makes a receipt (a text over the size is refused by the
    // caller, unread).
    bool resumo = false;
    if (FiscalRecusaTamanhoNFe(xml).empty())
        if (const std::string recusa = RecusaDocumentoParaEntrada(*doc, resumo); !recusa.empty()) Refuse(recusa);
    // A document known only by its summary has no full XML; without this test the import would go
    // on with an empty text.
    if (TrimCopy(xml).empty()) Refuse("XML não disponível. Sincronize a NF-e completa antes de importar.");
    // A row kept before its recipient was checked books nothing for another company.
    if (FiscalRecusaTamanhoNFe(xml).empty())
        if (const std::string alheia = RecusaDestinatarioDaEmpresa(*this, idemp, xml); !alheia.empty())
            Refuse(alheia + ": nenhuma entrada foi gerada");
    return xml;
}

// GCC 12 at -O2 reports a temporary of the JSON answers below as maybe uninitialized; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TServerResponse TCommandEntradaCompra::ProcessImportarNfe(const ordered_json& params) {
    // Turns one stored invoice into a receipt. The order is: fetch and check the XML, read its
    // lines, then under the lock look up the key, find or register the supplier, match the lines
    // and write everything.
    std::string chave = ReadText(params, "chave", {}, true);
    const std::string idDocTexto = ReadText(params, "id_doc", {}, true);
    if (chave.empty() && idDocTexto.empty()) Refuse("Informe \"chave\" (44 dígitos) ou \"id_doc\"");
    const int idemp = CurrentCompanyID();
    const std::string xml = XmlDaNfe(idemp, chave, idDocTexto);
    // Must come before any reading of the XML here, since XmlDaNfe lets an oversized text through
    // unparsed.
    if (const std::string recusa = FiscalRecusaTamanhoNFe(xml); !recusa.empty()) return Fail(recusa);
    // When the document was asked for by id, the key is taken from the XML, so the check for an
    // existing receipt works on both roads.
    if (chave.empty()) chave = FiscalExtrairChaveDoXML(xml);

    // Parsed before the transaction, so the lock shared by the company's imports is not held
    // meanwhile.
    std::vector<TLinhaNfe> linhas = LinhasDaNfe(xml);
    // The key is looked up under the import lock before anything is written: an import refused registers no
    // supplier, and one CNPJ gets one. The supplier, the receipt, its lines and instalments stand or fall together.
    const TImportacao res = InTransaction(ChaveImportacaoNfe(idemp), [&](TTransaction& tx) {
        // Done before the supplier is touched: returning here leaves the database as it was.
        if (!chave.empty())
            if (const std::optional<int> existente = EntradaDaChave(tx, idemp, chave))
                return TImportacao{*existente, true, 0};
        // XTag returns the first occurrence in the text, and this number and name are used as
        // those of the invoice's issuer.
        const std::string cnpj = XTag(xml, "CNPJ");
        const std::string nome = XTag(xml, "xNome");
        // An invoice without a name still gets a supplier that can be recognised, named after its
        // CNPJ.
        const int idfrn = FornecedorDoEmitenteNfe(tx, idemp, cnpj, nome.empty() ? "Fornecedor CNPJ " + cnpj : nome);
        // Matching waits until the supplier is known, because the supplier's own product codes
        // only mean something together with the supplier.
        for (TLinhaNfe& l : linhas) {
            TResolucao r = RodaResolverItem(l.Orig, idfrn);
            l.Status = std::move(r.Status);
            l.MatchedBy = std::move(r.MatchedBy);
            l.CodPrd = r.CodPrd;
        }
        // The products matched are held until the receipt commits; one deleted meanwhile leaves its line pending.
        for (TLinhaNfe& l : linhas) {
            // A list of one, as ReachableIds takes several ids. An empty result means the product
            // can no longer be used by the company.
            const int64_t produto[] = {l.CodPrd};
            if (l.CodPrd <= 0 || !ReachableIds(TCompanyRef::Produto, produto).empty()) continue;
            // All three fields go back together: the status decides whether the receipt waits, and
            // a leftover product id would be stored with the pending line.
            l.CodPrd = 0;
            l.Status = "PENDING";
            l.MatchedBy.clear();
        }
        const TImportacao r = GravarEntradaNfe(tx, idemp, idfrn, chave, xml, linhas);
        // Instalments are written only for a new receipt, so a repeated import does not add them a
        // second time.
        if (!r.JaExistia) GravarFaturasNfe(tx, r.Id, idemp, LerNFeXml(xml));
        return r;
    });
    // Nothing was written in this case, so the counts below would describe lines that were not
    // saved.
    if (res.JaExistia) return JaImportada(res.Id);
    const int total = static_cast<int>(linhas.size());
    // For 8 lines with 6 matched the answer reads 6/8 identified and 2 pending. With no lines at
    // all both are 0 and the message for a complete match is used.
    const int pendentes = total - res.Resolvidos;
    return Ok(
        pendentes == 0 ? fmt::format("Entrada criada — todos os {} produtos identificados", total)
                       : fmt::format(
                             "Entrada criada — {}/{} produtos identificados, {} pendentes de resolução",
                             res.Resolvidos,
                             total,
                             pendentes
                         ),
        {{"entrada_id", res.Id},
         {"itens_total", total},
         {"itens_resolvidos", res.Resolvidos},
         {"itens_pendentes", pendentes},
         {"ja_existia", false}}
    );
}
#pragma GCC diagnostic pop

// Looks for an exact match only. `linha` may be a request, a stored line or one read from the XML,
// as all use the orig_ names. When nothing matches, or matching throws, the default result is
// returned, so callers need no error handling of their own.
TCommandEntradaCompra::TResolucao TCommandEntradaCompra::RodaResolverItem(const ordered_json& linha, int idfrn) {
    TLinhaFornecedor l;
    l.CodFrn = idfrn;
    l.CodigoFrn = ReadText(linha, "orig_codigo", {}, true);
    l.Gtin = ReadText(linha, "orig_gtin", {}, true);
    l.Ncm = ReadText(linha, "orig_ncm", {}, true);
    // Description and unit are lower-cased for the comparison; code, GTIN and NCM are passed on as
    // written.
    l.Descricao = ToLowerAscii(ReadText(linha, "orig_desc", {}, true));
    l.DescricaoFrn = l.Descricao;  // a link learnt here keeps the lower-cased description
    l.Unidade = ToLowerAscii(ReadText(linha, "orig_unidade", {}, true));
    TResolucao r;
    try {
        // A savepoint of the caller's transaction: a failed match leaves the import usable.
        InTransaction([&](TTransaction&) {
            // The result is replaced only on a match, as a whole, so status, origin and product
            // always belong together.
            if (const std::optional<TItemResolvido> achado = TFornecedorItemResolver(*this).ResolverExato(l))
                r = {"MATCH_EXACT", achado->MatchedBy, achado->CodPrd};
        });
    } catch (const std::exception& e) {
        // The line is kept as pending: matching can be done by hand.
        Logger().Warningf("Resolver do item falhou (fornecedor {}): {}", idfrn, e.what());
    }
    return r;
}

namespace {
// First form: "P" with a pending line, else "A". After a removal a receipt left without lines is "R".
constexpr TSql kSqlRegraStatus{"entrada.regra_status", R"sql(
UPDATE compras.entrada e
   SET status = CASE
         WHEN CAST(:apos_remocao AS boolean)
              AND NOT EXISTS (SELECT 1 FROM compras.entrada_itens i WHERE i.identrada = e.id) THEN 'R'
         WHEN EXISTS (SELECT 1 FROM compras.entrada_itens i
                       WHERE i.identrada = e.id
                         AND (i.resolver_status = 'PENDING' OR i.codprd IS NULL
                              OR NOT EXISTS (SELECT 1 FROM estoque.prdto pp
                                              WHERE pp.cod = i.codprd AND (pp.codemp = e.idemp OR pp.multemp = 'T'))))
         THEN 'P'
         ELSE 'A' END
 WHERE e.id = :identrada AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')
)sql"};
}  // namespace

// Works out the status again from the lines as they are now, so it has to run after they are
// written. With three lines, one of them pending, the receipt becomes P; once that one is matched
// it becomes A; removing the last line gives R, which needs `aposRemocao`. A confirmed or
// cancelled receipt is not touched, as the statement only takes R, P and A.
void TCommandEntradaCompra::AplicarRegraStatus(int identrada, bool aposRemocao) {
    ExecuteCommand(
        kSqlRegraStatus, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}, {"apos_remocao", aposRemocao}}
    );
}

namespace {
// A receipt without a supplier gives 0, which skips the matching below.
constexpr TSql kSqlFornecedorDaEntrada{"entrada.adicionar_item.entrada", R"sql(
SELECT COALESCE(e.idfrn, 0) AS idfrn FROM compras.entrada e WHERE e.id = :identrada AND e.idemp = :idemp
)sql"};
// Held until the line is written, removed or changed, so a confirmation cannot post the receipt in between.
constexpr TSql kSqlEntradaAberta{"entrada.adicionar_item.aberta", R"sql(
SELECT 1 FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')
   FOR UPDATE
)sql"};
// Number of lines already there, read by the check that a further one still fits.
constexpr TSql kSqlLinhasDaEntrada{"entrada.adicionar_item.linhas", R"sql(
SELECT count(*) FROM compras.entrada_itens WHERE identrada = :identrada
)sql"};
// The typed quantity and price fill both the supplier's and the working columns, as in the import.
// The CFOP columns are left out, since a line added by hand does not bring one.
constexpr TSql kSqlAdicionarItem{"entrada.adicionar_item", R"sql(
INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, orig_qtde,
                                   orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde, vlrunit, vlrtot)
VALUES (:identrada, :orig_codigo, :orig_desc, :orig_gtin, :orig_ncm, :orig_unidade, :qtde, :vlrunit,
        NULLIF(:codprd, 0), :resolver_status, NULLIF(CAST(:matched_by AS text), ''), :qtde, :vlrunit,
        CAST(:qtde AS numeric) * CAST(:vlrunit AS numeric))
RETURNING id
)sql"};
}  // namespace

// Adds a line typed by hand. The match is looked up before the transaction, so the receipt is
// locked only for the write; everything the early reads assumed is therefore checked again under
// the lock.
TServerResponse TCommandEntradaCompra::ProcessAdicionarItem(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse("identrada é obrigatório");
    const double qtde = ReadNumber(params, "orig_qtde");
    const double vlrunit = ReadNumber(params, "orig_vlrunit");
    // Read without a lock, just for the supplier. Whether the receipt is still open is decided
    // below.
    const std::optional<ordered_json> entrada =
        QueryOne(kSqlFornecedorDaEntrada, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
    if (!entrada) Refuse(kEntradaNaoEncontrada);
    // The values are refused before any matching, so a line that could not be stored costs no
    // product search.
    if (const std::optional<std::string> recusa = RecusaValoresLinha(qtde, vlrunit, 0, kCasasQtde)) Refuse(*recusa);
    const int idfrn = ReadInt(*entrada, "idfrn");
    // Without a supplier there is no basis for the match, so the line keeps the default result.
    const TResolucao r = idfrn >= 1 ? RodaResolverItem(params, idfrn) : TResolucao{};
    const int id = InTransaction([&](TTransaction& tx) {
        // Takes the row lock that a confirmation also has to wait for. A receipt confirmed since
        // the first read gives no row, and the line is refused.
        if (!tx.QueryOne(kSqlEntradaAberta, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}}))
            Refuse(kEntradaFechada);
        // The count is reliable because the receipt is locked: two additions cannot both see the
        // same last free place.
        CheckRoomForLine(tx, kSqlLinhasDaEntrada, {{"identrada", identrada}});
        RequireReachable(TCompanyRef::Produto, r.CodPrd);  // held until the line commits
        const int novo = tx.Scalar<int>(
            kSqlAdicionarItem,
            {{"identrada", identrada},
             {"orig_codigo", ReadText(params, "orig_codigo", {}, true)},
             {"orig_desc", ReadText(params, "orig_desc", {}, true)},
             {"orig_gtin", ReadText(params, "orig_gtin", {}, true)},
             {"orig_ncm", ReadText(params, "orig_ncm", {}, true)},
             {"orig_unidade", ReadText(params, "orig_unidade", {}, true)},
             {"qtde", qtde},
             {"vlrunit", vlrunit},
             {"codprd", r.CodPrd},
             {"resolver_status", r.Status},
             {"matched_by", r.MatchedBy}}
        );
        // Runs while the receipt is still locked, so no one sees the new line together with the
        // old status.
        AplicarRegraStatus(identrada, false);
        return novo;
    });
    ordered_json data = {{"id", id}, {"resolver_status", r.Status}, {"resolver_matched_by", r.MatchedBy}};
    // The key is present only for a matched line, so a client can test for it instead of comparing
    // with 0.
    if (r.CodPrd > 0) data["codprd"] = r.CodPrd;
    return Ok("Item adicionado — resolver: " + r.Status, std::move(data));
}

namespace {
// A receipt's lines change only while it is open: status R, P or A.
constexpr TSql kSqlStatusEntrada{"entrada.status", R"sql(
SELECT e.status FROM compras.entrada e WHERE e.id = :id AND e.idemp = :idemp
)sql"};
// Repeats the company and the open status although the receipt is already locked, so the statement
// by itself cannot remove a line of a closed one. Both ids must fit: a line of another receipt is
// not deleted.
constexpr TSql kSqlRemoverItem{"entrada.remover_item", R"sql(
DELETE FROM compras.entrada_itens i
 USING compras.entrada e
 WHERE i.id = :id AND i.identrada = :identrada AND e.id = i.identrada AND e.idemp = :idemp
   AND e.status IN ('R', 'P', 'A')
)sql"};
}  // namespace

// Locks the receipt, deletes the line and applies the status rule, all in one transaction; a
// refusal at any step leaves the line in place.
TServerResponse TCommandEntradaCompra::ProcessRemoverItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const int identrada = ReadInt(params, "identrada");
    if (id < 1 || identrada < 1) return Fail(std::string(kIdIdentradaObrigatorios));
    // Another company's receipt or line is not found and a closed receipt refused: nothing is written.
    const int afetados = InTransaction([&](TTransaction& tx) {
        // No row can mean closed or not found; the second query, without the status condition,
        // tells the two apart for the message.
        if (!tx.QueryOne(kSqlEntradaAberta, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}})) {
            if (tx.QueryOne(kSqlStatusEntrada, {{"id", identrada}, {"idemp", CurrentCompanyID()}}))
                Refuse("Entrada já confirmada ou cancelada — itens não podem ser removidos");
            Refuse(kEntradaNaoEncontrada);
        }
        const int n =
            tx.Command(kSqlRemoverItem, {{"id", id}, {"identrada", identrada}, {"idemp", CurrentCompanyID()}});
        // The receipt is open but has no such line. Refusing here also skips the status rule, as
        // nothing changed.
        if (n == 0) Refuse("Item não encontrado");
        // The flag lets a receipt that lost its last line fall back to draft instead of waiting
        // for confirmation.
        AplicarRegraStatus(identrada, true);
        return n;
    });
    return Ok("Item removido", {{"afetados", afetados}});
}

namespace {
// Touches cfop_entrada only; the supplier's code in orig_cfop stays as the invoice gave it.
constexpr TSql kSqlAlterarCfop{"entrada.alterar_cfop_item", R"sql(
UPDATE compras.entrada_itens i
   SET cfop_entrada = :cfop
  FROM compras.entrada e
 WHERE i.id = :id AND i.identrada = :identrada AND e.id = i.identrada AND e.idemp = :idemp
   AND e.status IN ('R', 'P', 'A')
)sql"};

// Four characters reading as a non-zero integer.
bool CfopComQuatroDigitos(std::string_view cfop) {
    // The length alone would let "1.02" through; reading must also reach the last character.
    // "0000" is refused for its value. "-102" would pass here as a number and is stopped by the
    // caller's test of the first character.
    if (cfop.size() != 4) return false;
    int valor = 0;
    const auto [fim, erro] = std::from_chars(cfop.data(), cfop.data() + cfop.size(), valor);
    return erro == std::errc() && fim == cfop.data() + cfop.size() && valor != 0;
}
}  // namespace

// Changes the receiving CFOP of one line. The status rule is not applied afterwards, because it
// looks only at products and a CFOP cannot change its result.
TServerResponse TCommandEntradaCompra::ProcessAlterarCfopItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const int identrada = ReadInt(params, "identrada");
    if (id < 1 || identrada < 1) Refuse(kIdIdentradaObrigatorios);
    const std::string cfop = ReadText(params, "cfop", {}, true);
    if (!CfopComQuatroDigitos(cfop)) Refuse("Informe um CFOP válido com 4 dígitos");
    // Codes for goods coming in begin with 1 (same state), 2 (another state) or 3 (abroad). The
    // supplier's 5102 is an outgoing code and would be refused here.
    if (cfop[0] != '1' && cfop[0] != '2' && cfop[0] != '3') Refuse("CFOP de entrada deve iniciar com 1, 2 ou 3");
    const int n = InTransaction([&](TTransaction& tx) {
        // Returning 0 merges this case with a line that was not found; both get the one message
        // below.
        if (!tx.QueryOne(kSqlEntradaAberta, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}})) return 0;
        return tx.Command(
            kSqlAlterarCfop, {{"cfop", cfop}, {"id", id}, {"identrada", identrada}, {"idemp", CurrentCompanyID()}}
        );
    });
    if (n == 0) Refuse("Item não encontrado ou entrada já confirmada/cancelada");
    return Ok("CFOP alterado para " + cfop);
}

namespace {
// Kept as text so that the plain check and the locking one ask exactly the same question: the
// company's own product, or one shared with all companies.
constexpr std::string_view kSqlProdutoDaEmpresaTexto = R"sql(
SELECT 1 FROM estoque.prdto p WHERE p.cod = :codprd AND (p.codemp = :idemp OR p.multemp = 'T') LIMIT 1
)sql";
// Used before the transaction, to decide whether the user has to be asked; no lock is held for
// that.
constexpr TSql kSqlProdutoDaEmpresa{"entrada.resolver_item.produto", kSqlProdutoDaEmpresaTexto};
// The same, held until the line commits: a delete of the product meanwhile waits for it or is seen.
constexpr std::string_view kSqlProdutoDaEmpresaTravarFim = R"sql(   FOR KEY SHARE
)sql";
// Used inside the transaction, where the answer has to stay true until the commit.
constexpr TSql kSqlProdutoDaEmpresaTravar{
    "entrada.resolver_item.produto.travar", kJoinedText<kSqlProdutoDaEmpresaTexto, kSqlProdutoDaEmpresaTravarFim>};
// Another company's product. Sharing it writes the owner's row, so it is sought only among the companies the user may
// write from this session: another one's product answers as a missing one, its name unsaid.
constexpr TSql kSqlProdutoOutraEmpresa{"entrada.resolver_item.outra_empresa", R"sql(
SELECT p.codemp, p.nome, COALESCE(NULLIF(em.fantazia, ''), NULLIF(em.nome, ''), '') AS empresa
  FROM estoque.prdto p
  LEFT JOIN public.empresa em ON em.cod = p.codemp
 WHERE p.cod = :codprd AND p.codemp = ANY(CAST(:empresas AS int[]))
 LIMIT 2
)sql"};
// The owner and the writable companies are tested again in the update itself, so a product that
// changed hands since it was looked up is not shared and the count comes back 0.
constexpr TSql kSqlCompartilharProduto{"entrada.resolver_item.multemp", R"sql(
UPDATE estoque.prdto SET multemp = 'T'
 WHERE cod = :codprd AND codemp = :codemp AND codemp = ANY(CAST(:empresas AS int[]))
)sql"};
// The open receipt of the company the line belongs to, locked like kSqlEntradaAberta.
constexpr TSql kSqlEntradaAbertaDoItem{"entrada.resolver_item.entrada", R"sql(
SELECT 1
  FROM compras.entrada e
  JOIN compras.entrada_itens i ON i.identrada = e.id
 WHERE i.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A') AND (:identrada < 1 OR e.id = :identrada)
   FOR UPDATE OF e
)sql"};
// Matches the line of an open receipt of the company and learns the supplier's code for next time.
constexpr TSql kSqlConfirmarItem{"entrada.resolver_item", R"sql(
WITH alvo AS (
    UPDATE compras.entrada_itens i
       SET codprd = :codprd, resolver_status = 'MATCH_CONFIRMED', resolver_matched_by = 'USUARIO'
      FROM compras.entrada e
     WHERE i.id = :id AND e.id = i.identrada AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')
       AND (:identrada < 1 OR e.id = :identrada)
    RETURNING i.orig_codigo, i.orig_desc, e.idfrn
), vinculo AS (
    INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)
    SELECT CAST(:idemp AS integer), CAST(:codprd AS integer), a.idfrn, a.orig_codigo, COALESCE(a.orig_desc, ''), 1, TRUE, now()
      FROM alvo a
     WHERE COALESCE(a.orig_codigo, '') <> '' AND COALESCE(a.idfrn, 0) > 0
    ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = now()
)
SELECT count(*) FROM alvo
)sql"};
}  // namespace

// Matches a line to the product chosen by the user. A product already usable by the company goes
// straight to the transaction. One owned by another company first leads to a question, and the
// client repeats the request with habilitar_multemp to have it shared. The early lookups hold
// nothing, so the transaction checks the product again.
TServerResponse TCommandEntradaCompra::ProcessResolverItem(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id == 0) Refuse(kIdObrigatorio);
    const int codprd = ReadId(params, "codprd");
    if (codprd == 0) Refuse("codprd é obrigatório");
    // Optional: below 1 the statements find the receipt through the line; otherwise the line must
    // belong to this receipt.
    const int identrada = ReadInt(params, "identrada");
    const int idemp = CurrentCompanyID();
    int donaCompartilhada = 0;  // owner company of a product to share, once the user confirmed it
    std::string nomeProduto;
    // The companies this session may write to. It limits both the search for the product and the
    // update that shares it.
    const TSqlValue gravaveis = WritableCompaniesParam();
    if (!QueryOne(kSqlProdutoDaEmpresa, {{"codprd", codprd}, {"idemp", idemp}})) {
        const ordered_json rows = ExecuteQuery(kSqlProdutoOutraEmpresa, {{"codprd", codprd}, {"empresas", gravaveis}});
        // The query stops at two rows, which is enough to see that the code is ambiguous. None and
        // two get the same answer, so the user does not learn whether a product exists elsewhere.
        if (rows.size() != 1) Refuse("Produto não encontrado ou ambíguo entre empresas.");
        nomeProduto = ReadText(rows[0], "nome");
        const std::string empresa = ReadText(rows[0], "empresa");
        // Nothing has been written at this point. The names travel in the answer so the client can
        // show what would be shared, and by whom.
        if (!ReadBool(params, "habilitar_multemp")) {
            return TServerResponse(
                rsError,
                fmt::format(
                    "Produto \"{}\" pertence à empresa \"{}\" e não está habilitado para múltiplas empresas.",
                    nomeProduto,
                    empresa
                ),
                {{"requer_confirmacao_multemp", true}, {"produto_nome", nomeProduto}, {"produto_empresa", empresa}}
            );
        }
        // A value above 0 tells the transaction that the product must first be shared.
        donaCompartilhada = ReadInt(rows[0], "codemp");
    }
    // Sharing the product and matching the line stand or fall together.
    InTransaction([&](TTransaction& tx) {
        // Locks the receipt before the product is touched, so a refusal for a closed receipt comes
        // before anything is shared.
        if (!tx.QueryOne(kSqlEntradaAbertaDoItem, {{"id", id}, {"idemp", idemp}, {"identrada", identrada}}))
            Refuse("Item indisponivel nesta empresa ou entrada ja finalizada.");
        if (donaCompartilhada > 0 &&
            tx.Command(
                kSqlCompartilharProduto, {{"codprd", codprd}, {"codemp", donaCompartilhada}, {"empresas", gravaveis}}
            ) == 0)
            Refuse("Produto não encontrado ou ambíguo entre empresas.");
        // Has to follow the sharing: a product of another company passes this test only after the
        // update has marked it as shared, which the same transaction already sees.
        if (!tx.QueryOne(kSqlProdutoDaEmpresaTravar, {{"codprd", codprd}, {"idemp", idemp}}))
            Refuse("Produto não encontrado ou ambíguo entre empresas.");
        // One statement updates the line and stores the supplier's code for the product. The code
        // is stored only when the line has one and the receipt has a supplier. The count returned
        // is that of lines matched, 1 or 0.
        const int64_t n = tx.Scalar<int64_t>(
            kSqlConfirmarItem, {{"codprd", codprd}, {"id", id}, {"idemp", idemp}, {"identrada", identrada}}
        );
        // The refusal undoes the sharing as well, so no product is opened to all companies for a
        // match that did not happen.
        if (n == 0) Refuse("Item indisponivel nesta empresa ou entrada ja finalizada.");
    });
    // Written after the transaction has ended, so the log records only a sharing that took effect.
    if (donaCompartilhada > 0)
        Logger().Infof(
            "Multiempresa habilitada para produto {} ({}, empresa dona {}) por confirmação do usuário na empresa {}",
            codprd,
            nomeProduto,
            donaCompartilhada,
            idemp
        );
    if (identrada >= 1) AplicarRegraStatus(identrada, false);
    return Ok("Item identificado — vínculo gravado");
}

namespace {
// Takes only lines stored as PENDING. Each row carries the supplier and whether the receipt is
// open, so the loop needs no further query to decide on a match.
constexpr TSql kSqlLinhasPendentes{"entrada.resolver_todos.linhas", R"sql(
SELECT i.id, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, COALESCE(e.idfrn, 0) AS idfrn,
       e.status IN ('R', 'P', 'A') AS aberta
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
 WHERE i.identrada = :id AND i.resolver_status = 'PENDING'
 ORDER BY i.id
)sql"};
// The condition on PENDING protects a match the user made by hand after the list was read: the
// update then finds no row and changes nothing.
constexpr TSql kSqlGravarResolucao{"entrada.resolver_todos.gravar", R"sql(
UPDATE compras.entrada_itens
   SET codprd = :codprd, resolver_status = 'MATCH_EXACT', resolver_matched_by = NULLIF(CAST(:matched_by AS text), '')
 WHERE id = :id AND resolver_status = 'PENDING'
)sql"};
}  // namespace

// Tries again to match the pending lines of a receipt, for example after products or supplier
// codes were registered. Each line is saved in its own transaction and the status is worked out
// once at the end.
TServerResponse TCommandEntradaCompra::ProcessResolverTodos(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const ordered_json linhas = ExecuteQuery(kSqlLinhasPendentes, {{"id", id}, {"idemp", CurrentCompanyID()}});
    int resolvidos = 0;
    int pendentes = 0;
    for (const ordered_json& linha : linhas) {
        const int idfrn = ReadInt(linha, "idfrn");
        // Lines of a confirmed or cancelled receipt are no longer matched.
        const TResolucao r = (ReadBool(linha, "aberta") && idfrn >= 1) ? RodaResolverItem(linha, idfrn) : TResolucao{};
        // The product is held while the line takes it; one deleted meanwhile leaves the line pending.
        const bool gravado =
            r.Status == "MATCH_EXACT" && InTransaction([&](TTransaction& tx) {
                // The match was found without holding the product, so it is looked up again here
                // under a hold before the line refers to it.
                const int64_t produto[] = {r.CodPrd};
                if (ReachableIds(TCompanyRef::Produto, produto).empty()) return false;
                // No row changed means the line left PENDING in the meantime; this run did not
                // match it, so it goes into the second count.
                return tx.Command(
                           kSqlGravarResolucao,
                           {{"codprd", r.CodPrd}, {"matched_by", r.MatchedBy}, {"id", ReadInt(linha, "id")}}
                       ) > 0;
            });
        // Each line read adds one to exactly one counter: five lines with three saved give "3
        // resolvido(s), 2 pendente(s)".
        ++(gravado ? resolvidos : pendentes);
    }
    // Also needed when nothing was matched, since a product deleted earlier can have changed what
    // the status should be.
    AplicarRegraStatus(id, false);
    return Ok(
        fmt::format("{} resolvido(s), {} pendente(s)", resolvidos, pendentes),
        {{"resolvidos", resolvidos}, {"pendentes", pendentes}}
    );
}

namespace {
// Only an open receipt is cancelled. The row returned carries the order, or 0 without one, so the
// caller learns in one step whether it cancelled and what to update next.
constexpr TSql kSqlCancelar{"entrada.cancelar", R"sql(
UPDATE compras.entrada e SET status = 'X'
 WHERE e.id = :id AND e.idemp = :idemp AND e.status IN ('R', 'P', 'A')
RETURNING COALESCE(e.idcmp, 0) AS idcmp
)sql"};
}  // namespace

// Cancels an open receipt and brings its order up to date. The answer tells by "afetados" whether
// this call did it: 1 now, 0 when it was already cancelled.
TServerResponse TCommandEntradaCompra::ProcessCancelar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const int idemp = CurrentCompanyID();
    // The order it was made against follows, in the same transaction, what its remaining receipts cover.
    const int afetados = InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> cancelada = tx.QueryOne(kSqlCancelar, {{"id", id}, {"idemp", idemp}});
        if (!cancelada) {
            // A confirmed receipt is final: its stock and payables stay posted, so the cancel is refused, not
            // answered as done.
            const std::optional<ordered_json> e = tx.QueryOne(kSqlStatusEntrada, {{"id", id}, {"idemp", idemp}});
            // Another company's receipt is not found; a cancelled one answers the retry as done, nothing changed.
            if (!e) Refuse(kEntradaNaoEncontrada);
            // Reached only when the update found no open receipt, so the status can be read here
            // to choose the message.
            if (ReadText(*e, "status") == "C") Refuse("Entrada confirmada não pode ser cancelada");
            return 0;
        }
        // Has to run after the receipt became X, since the order is judged by the receipts that
        // remain. A receipt without an order skips it.
        if (const int idcmp = ReadInt(*cancelada, "idcmp"); idcmp >= 1)
            AtualizarStatusPedidoCompra(*this, idcmp, idemp);
        return 1;
    });
    return Ok("Entrada cancelada", {{"afetados", afetados}});
}

// Runs the confirmation and turns its result into one of three answers: a refusal, a list of lines
// still without a product, or the confirmed receipt with the events that followed from it.
TServerResponse TCommandEntradaCompra::ProcessConfirmar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    // The posting is done there; this method only reads the result.
    TConfirmacaoEntrada c = TEntradaCompraLancamento(*this).Confirmar(id);
    if (!c.Recusa.empty()) return Fail(c.Recusa);
    if (!c.Pendentes.empty()) {
        // Taken before the list is moved into the answer, because the message and the data are
        // arguments of the same call.
        const size_t n = c.Pendentes.size();
        // Sent as Ok with "sucesso" false: a client has to look at that field or at "status", as
        // the result code alone does not say that the receipt is still open.
        return Ok(
            fmt::format("{} produto(s) precisam ser identificados antes de confirmar a entrada", n),
            {{"status", "PENDENTE_PRODUTO"}, {"sucesso", false}, {"pendentes", std::move(c.Pendentes)}}
        );
    }
    // A braced list with one text makes a JSON array and not a string, which is what allows the
    // push_back calls below.
    ordered_json eventos = {"entrada.confirmada"};
    // Goods received for repair belong to someone else, so the stock and cost events are replaced
    // by one of their own.
    if (c.Conserto) {
        eventos.push_back("bem_terceiro.recebido");
    } else {
        eventos.push_back("estoque.movimentado");
        eventos.push_back("custo.atualizado");
    }
    // Present only when a payable was created, that is, when its id is above 0.
    if (c.IdPagar > 0) eventos.push_back("financeiro.criado");
    Logger().Infof("EntradaCompra #{} confirmada — entsdaprd={} pagar={}", id, c.CodEntsdaprd, c.IdPagar);
    return Ok(
        c.Conserto ? "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro"
                   : "Entrada confirmada com sucesso",
        {{"status", "CONFIRMADO"},
         {"sucesso", true},
         {"id_entsdaprd", c.CodEntsdaprd},
         {"id_pagar", c.IdPagar},
         {"eventos", std::move(eventos)}}
    );
}

namespace {
// The line, locked, of a receipt of the company, with the receipt's supplier.
constexpr TSql kSqlItemCadastro{"entrada.cadastrar_produto_item.item", R"sql(
SELECT i.id, i.identrada, i.resolver_status, i.orig_codigo, i.orig_desc, i.orig_unidade, COALESCE(e.idfrn, 0) AS idfrn
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada
 WHERE i.id = :id AND e.idemp = :idemp
   FOR UPDATE OF i
)sql"};
// The unit named like the line's (any case, no surrounding blanks), else the lowest one.
constexpr TSql kSqlUnidadeItem{"entrada.cadastrar_produto_item.unidade", R"sql(
SELECT u.cod
  FROM estoque.und u
 ORDER BY (CAST(:und AS text) <> '' AND upper(trim(u.nome)) = upper(CAST(:und AS text))) DESC, u.cod
 LIMIT 1
)sql"};
// Creates the product from the line: the description becomes its name and the invoice's unit price
// its cost, while the sale price starts at 0. Empty GTIN and NCM are stored as NULL. It is marked
// as shared ('T'), so the other companies can use it too.
constexpr TSql kSqlProdutoDoItem{"entrada.cadastrar_produto_item.produto", R"sql(
INSERT INTO estoque.prdto (codemp, nome, tipitns, codbrras, codund, ncm, vlrvnd, vlrcustounit, vlrmaxdesc, staprod,
                           stactrlsldo, lotectrl, ctrlstq, stqngtv, trvvlrvnd, calcpeso, calcst, multemp, undcnv,
                           estmin, dtacad)
SELECT CAST(:idemp AS integer), i.orig_desc, '0', NULLIF(i.orig_gtin, ''), CAST(:codund AS integer),
       NULLIF(i.orig_ncm, ''), 0, COALESCE(i.orig_vlrunit, 0), 0, TRUE, CAST(:stactrlsldo AS boolean), FALSE, TRUE,
       'N', FALSE, FALSE, FALSE, 'T', 1, 0, now()
  FROM compras.entrada_itens i
 WHERE i.id = :id
RETURNING cod, nome
)sql"};
// The supplier's unit is cut to the link's 10 characters (characters, not bytes).
constexpr TSql kSqlVinculoDoItem{"entrada.cadastrar_produto_item.vinculo", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)
SELECT CAST(:idemp AS integer), CAST(:codprd AS integer), CAST(:idfrn AS integer), i.orig_codigo, i.orig_desc,
       left(i.orig_unidade, 10), 1, TRUE, now()
  FROM compras.entrada_itens i
 WHERE i.id = :id
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE
   SET codprd = EXCLUDED.codprd, desc_frn = EXCLUDED.desc_frn, und_frn = EXCLUDED.und_frn, ativo = TRUE, dtaalt = now()
)sql"};
// Marks the line as matched by creation and resets the working values to those of the invoice: 12
// units at 2.50 give a line total of 30.00.
constexpr TSql kSqlItemAutoCriado{"entrada.cadastrar_produto_item.linha", R"sql(
UPDATE compras.entrada_itens
   SET codprd = :codprd, resolver_status = 'AUTO_CREATED', qtde = orig_qtde, vlrunit = orig_vlrunit,
       vlrtot = orig_qtde * orig_vlrunit
 WHERE id = :id
)sql"};
// Run after the line was updated, so the line just handled is no longer in the count.
constexpr TSql kSqlItensPendentes{"entrada.cadastrar_produto_item.pendentes", R"sql(
SELECT count(*) FROM compras.entrada_itens WHERE identrada = :identrada AND resolver_status = 'PENDING'
)sql"};
// Moves the receipt on only from P; one in any other status is left alone.
constexpr TSql kSqlEntradaSemPendentes{"entrada.cadastrar_produto_item.status", R"sql(
UPDATE compras.entrada SET status = 'A' WHERE id = :identrada AND idemp = :idemp AND status = 'P'
)sql"};
}  // namespace

// Product, link and line are written together: a failure leaves no product behind.
TServerResponse TCommandEntradaCompra::ProcessCadastrarProdutoItem(const ordered_json& params) {
    // Works from the line's id alone; the receipt and its supplier are read from the database
    // together with the line.
    const int idItem = ReadInt(params, "id_item");
    if (idItem < 1) Refuse("\"id_item\" é obrigatório");
    // Whether the new product keeps a stock balance is the caller's choice, and yes unless told
    // otherwise.
    const bool controlaSaldo = ReadBool(params, "stactrlsldo", true);
    const int idemp = CurrentCompanyID();
    return InTransaction([&](TTransaction& tx) {
        // The line stays locked to the end. Of two requests for the same line the second waits,
        // then reads AUTO_CREATED and is refused, so only one product is created.
        const std::optional<ordered_json> linha = tx.QueryOne(kSqlItemCadastro, {{"id", idItem}, {"idemp", idemp}});
        if (!linha) Refuse("Item não encontrado");
        const std::string status = ReadText(*linha, "resolver_status");
        // The status is given in the message because several lead here: an exact match, one
        // confirmed by the user, or a product already created.
        if (status != "PENDING") Refuse("Item já está resolvido (status: " + status + ")");
        // Trimmed for the test, so a description of blanks is refused as well; it would become the
        // name of the product.
        if (ReadText(*linha, "orig_desc", {}, true).empty()) Refuse("Descrição do produto não disponível no item");
        // A line whose unit is unknown or empty falls back to the unit with the lowest code. No
        // row therefore means that not a single unit is registered.
        const std::optional<ordered_json> unidade =
            tx.QueryOne(kSqlUnidadeItem, {{"und", ReadText(*linha, "orig_unidade", {}, true)}});
        if (!unidade) Refuse("Nenhuma unidade cadastrada. Cadastre pelo menos uma unidade antes de continuar.");
        const std::optional<ordered_json> produto = tx.QueryOne(
            kSqlProdutoDoItem,
            {{"idemp", idemp}, {"codund", ReadInt(*unidade, "cod")}, {"stactrlsldo", controlaSaldo}, {"id", idItem}}
        );
        // Everything below needs the new code, so an insert without a returned row ends the
        // transaction.
        if (!produto) Refuse("Falha ao criar produto");
        const int codprd = ReadInt(*produto, "cod");
        const int idfrn = ReadInt(*linha, "idfrn");
        // A link needs the supplier's code: the column is required.
        const bool vinculo = idfrn >= 1 && !ReadText(*linha, "orig_codigo").empty();
        // An invoice without a supplier's code, or a receipt without a supplier, still gets its
        // product; the answer reports the absent link in "vinculo_criado".
        if (vinculo)
            tx.Command(kSqlVinculoDoItem, {{"idemp", idemp}, {"codprd", codprd}, {"idfrn", idfrn}, {"id", idItem}});
        // The link and the new product were filled from the line itself, so the line is changed
        // only after both are written.
        tx.Command(kSqlItemAutoCriado, {{"codprd", codprd}, {"id", idItem}});
        const int identrada = ReadInt(*linha, "identrada");
        const int64_t pendentes = tx.Scalar<int64_t>(kSqlItensPendentes, {{"identrada", identrada}});
        // The last pending line releases the receipt for confirmation, in the same transaction
        // that resolved it.
        if (pendentes == 0) tx.Command(kSqlEntradaSemPendentes, {{"identrada", identrada}, {"idemp", idemp}});
        return Ok(
            "Produto cadastrado e vinculado com sucesso",
            {{"codprd", codprd},
             {"nome", (*produto)["nome"]},
             {"status", "AUTO_CREATED"},
             {"vinculo_criado", vinculo},
             {"itens_pendentes", pendentes}}
        );
    });
}

namespace {
// One statement for the whole list, one price per product.
constexpr TSql kSqlAtualizarPreco{"entrada.atualizar_precos", R"sql(
UPDATE estoque.prdto p
   SET vlrvnd = CAST(n.vlrvnd AS numeric)
  FROM unnest(CAST(:codprd AS int[]), CAST(:vlrvnd AS text[])) AS n(codprd, vlrvnd)
 WHERE p.cod = n.codprd AND p.codemp = :idemp
)sql"};
}  // namespace

// Sets sale prices for a list of products in one update. Only products owned by the current
// company are changed; a shared one of another company keeps its price.
TServerResponse TCommandEntradaCompra::ProcessAtualizarPrecos(const ordered_json& params) {
    const ordered_json* itens = ReadLines(params, "itens");
    if (!itens || itens->empty()) return Fail("itens é obrigatório e não pode ser vazio");
    // A product named twice is written once, with its last price; every counted element still counts.
    std::map<int, double> precos;
    // Counts the accepted elements of the request, not the rows changed: product 7 at 10 and again
    // at 12, plus product 8 at 5, write two prices and count 3.
    int atualizados = 0;
    for (const ordered_json& item : *itens) {
        // The default of -1 makes an absent price look negative, so one test covers both cases.
        const int codprd = ReadInt(item, "codprd");
        // An element without a product or a price (or with a negative one) changes nothing and is not counted.
        const double vlrvnd = ReadNumber(item, "vlrvnd", -1);
        // A price of 0 is accepted. The comparison is written in the negative so that a value that
        // is not a number is skipped too.
        if (codprd <= 0 || !(vlrvnd >= 0)) continue;
        precos[codprd] = vlrvnd;
        ++atualizados;
    }
    // When no element was usable there is nothing to send, and the answer is a success with 0.
    if (!precos.empty()) {
        // Two lists of equal length, filled in the same loop: unnest pairs them by position, so
        // neither may skip an entry the other has.
        std::vector<int> produtos;
        std::vector<std::string> valores;
        for (const auto& [codprd, vlrvnd] : precos) {
            produtos.push_back(codprd);
            // Sent as text with the fewest digits that give the same number, so 12.9 reaches the
            // numeric column as 12.9 and not with the tail of its binary form.
            valores.push_back(fmt::format("{}", vlrvnd));
        }
        ExecuteCommand(
            kSqlAtualizarPreco,
            {{"codprd", IntArrayParam(produtos)}, {"vlrvnd", TextArrayParam(valores)}, {"idemp", CurrentCompanyID()}}
        );
    }
    return Ok(fmt::format("{} preço(s) atualizado(s)", atualizados), {{"atualizados", atualizados}});
}

namespace {
constexpr std::string_view kIdentradaObrigatorio = "identrada é obrigatório";
constexpr std::string_view kFaturasLancadas =
    "Entrada já confirmada — as faturas já geraram contas a pagar e não podem ser alteradas";
constexpr std::string_view kFaturasCanceladas = "Entrada cancelada — as faturas não podem ser alteradas";

// The instalments change only while the receipt is still open: a confirmed one posted them, a cancelled one is closed.
void ConferirFaturasAbertas(std::string_view status) {
    // Split in two because the reasons differ for the user: one receipt has already made payables,
    // the other is closed without them.
    if (status == "C") TCommandBase::Refuse(kFaturasLancadas);
    if (status == "X") TCommandBase::Refuse(kFaturasCanceladas);
}

// Sorted by type descending, which puts "vista" before "prazo", then by due date. A date not set
// reads as empty text.
constexpr TSql kSqlListarFaturas{"entrada.listar_faturas", R"sql(
SELECT f.id, f.ndup, COALESCE(to_char(f.dtavnc, 'YYYY-MM-DD'), '') AS dtavnc, f.vlr, f.tipo, f.tpag, f.obs
  FROM compras.entrada_faturas f
 WHERE f.identrada = :identrada AND f.idemp = :idemp
 ORDER BY f.tipo DESC, f.dtavnc, f.id
)sql"};
// The receipt of the company an instalment belongs to, locked: a confirmation posts its payables from the
// instalments, so once it has run (or while it runs) they stay as they were posted.
constexpr TSql kSqlBloquearEntradaFatura{"entrada.salvar_fatura.entrada", R"sql(
SELECT e.status, COALESCE(to_char(COALESCE(e.dtaemissao, e.dtaentrada), 'YYYY-MM-DD'), '') AS emissao
  FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp
   FOR UPDATE
)sql"};
// The receipt's total as its posting reads it, and what its other instalments add up to.
constexpr TSql kSqlFaturasDaEntradaSomadas{"entrada.salvar_fatura.soma", R"sql(
SELECT CAST((SELECT COALESCE(sum(f.vlr), 0) FROM compras.entrada_faturas f
              WHERE f.identrada = e.id AND f.idemp = e.idemp AND f.id <> :id) AS float8) AS soma,
       CAST(COALESCE(NULLIF(e.totvlrnota, 0),
                     (SELECT sum(COALESCE(NULLIF(i.vlrtot, 0), i.qtde * i.vlrunit)) FROM compras.entrada_itens i
                       WHERE i.identrada = e.id) + COALESCE(e.totvlrfrete, 0), 0) AS float8) AS nota
  FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp
)sql"};
// Finds the receipt through the instalment, since a delete brings only the instalment's id. OF e
// locks the receipt and not the instalment row.
constexpr TSql kSqlBloquearEntradaDaFatura{"entrada.excluir_fatura.entrada", R"sql(
SELECT e.status
  FROM compras.entrada e
  JOIN compras.entrada_faturas f ON f.identrada = e.id
 WHERE f.id = :id AND f.idemp = :idemp
   FOR UPDATE OF e
)sql"};
// Number of instalments already on the receipt, for the check that another one fits.
constexpr TSql kSqlFaturasDaEntrada{"entrada.salvar_fatura.faturas", R"sql(
SELECT count(*) FROM compras.entrada_faturas WHERE identrada = :identrada AND idemp = :idemp
)sql"};
constexpr TSql kSqlInserirFatura{"entrada.salvar_fatura.inserir", R"sql(
INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag, obs)
VALUES (:identrada, :idemp, :ndup, CAST(:dtavnc AS date), :vlr, :tipo, :tpag, :obs)
RETURNING id
)sql"};
// The receipt is part of the condition, so an id that belongs to a different receipt changes no
// row.
constexpr TSql kSqlAlterarFatura{"entrada.salvar_fatura.alterar", R"sql(
UPDATE compras.entrada_faturas
   SET ndup = :ndup, dtavnc = CAST(:dtavnc AS date), vlr = :vlr, tipo = :tipo, tpag = :tpag, obs = :obs
 WHERE id = :id AND identrada = :identrada AND idemp = :idemp
)sql"};
constexpr TSql kSqlExcluirFatura{"entrada.excluir_fatura", R"sql(
DELETE FROM compras.entrada_faturas WHERE id = :id AND idemp = :idemp
)sql"};
// Asked only after a delete that removed nothing, to tell an instalment that is gone from one held
// by another company.
constexpr TSql kSqlFaturaAlheia{"entrada.excluir_fatura.alheia", R"sql(
SELECT 1 FROM compras.entrada_faturas WHERE id = :id AND idemp <> :idemp
)sql"};
}  // namespace

// An unknown receipt, or one of another company, gives an empty list and not an error.
TServerResponse TCommandEntradaCompra::ProcessListarFaturas(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse(kIdentradaObrigatorio);
    ordered_json faturas = ExecuteQuery(kSqlListarFaturas, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
    // Read before the rows are moved: inside the braces below the move comes first and the size
    // would then be 0.
    const size_t total = faturas.size();
    return Ok("", {{"faturas", std::move(faturas)}, {"total", total}});
}

// Adds an instalment, or changes one when "id" is given. Plain values are checked first; the
// checks against the receipt run under its lock. The sum leaves out the instalment being changed,
// so its old amount is not counted twice: with 700 in the others and a new amount of 400, 1100 is
// compared with the receipt's total.
TServerResponse TCommandEntradaCompra::ProcessSalvarFatura(const ordered_json& params) {
    const int identrada = ReadInt(params, "identrada");
    if (identrada < 1) Refuse(kIdentradaObrigatorio);
    // compras.entrada_faturas.vlr numeric(18,2): an amount that rounds to no cent is refused as zero
    const double vlr = ReadAmount(params, "vlr", TNumericWidth{18, 2}, TAmountRule::arAny);
    // Written in the negative so that a value that is not a number is refused as well.
    if (!(vlr > 0)) Refuse("vlr deve ser maior que zero");
    // Payment on term is the default. The lower-cased text is also what is stored, and the listing
    // sorts on it.
    const std::string tipo = ToLowerAscii(ReadText(params, "tipo", "prazo"));
    if (tipo != "prazo" && tipo != "vista") Refuse("tipo deve ser \"prazo\" ou \"vista\"");
    const std::optional<std::string> dtavnc = ReadMoneyDate(params, "dtavnc");
    const std::string ndup = ReadText(params, "ndup", TTextWidth{60});
    // One set of binds for insert and update, as both write the same columns; the update adds :id
    // to it further down.
    TSqlParams args{
        {"identrada", identrada},
        {"idemp", CurrentCompanyID()},
        {"ndup", ndup},
        {"dtavnc", dtavnc},
        {"vlr", vlr},
        {"tipo", tipo},
        {"tpag", ReadText(params, "tpag")},
        {"obs", ReadText(params, "obs", kTextoLivre)},
    };
    // 0 when absent, which means a new instalment and leaves nothing out of the sum.
    const int id = ReadInt(params, "id");
    return InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> entrada =
            tx.QueryOne(kSqlBloquearEntradaFatura, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
        if (!entrada) Refuse(kEntradaNaoEncontrada);
        // Tested after the lock was obtained: if a confirmation was running, the request waited
        // for it and now sees status C.
        ConferirFaturasAbertas(ReadText(*entrada, "status"));
        // The due date is compared with the issue date, or with the entry date when the receipt
        // has none, the fallback being part of the locking statement.
        if (const std::optional<std::string> recusa = RecusaVencimentoParcela(
                ndup, dtavnc.value_or(""), "emissão do documento", ReadText(*entrada, "emissao")
            ))
            Refuse(*recusa);
        // Checked at saving as at posting, so a duplicate typed twice is caught where it is typed.
        if (const std::optional<ordered_json> t = tx.QueryOne(
                kSqlFaturasDaEntradaSomadas, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}, {"id", id}}
            ))
            if (const std::optional<std::string> recusa = RecusaParcelasAcimaDoTotal(
                    ReadDecimal(*t, "soma") + vlr, ReadDecimal(*t, "nota"), "das faturas", "da nota"
                ))
                Refuse(*recusa);
        if (id < 1) {
            // the receipt's row lock above serialises additions, so two cannot both take the last place
            CheckRoomForLine(tx, kSqlFaturasDaEntrada, {{"identrada", identrada}, {"idemp", CurrentCompanyID()}});
            const std::optional<ordered_json> nova = tx.QueryOne(kSqlInserirFatura, args);
            // The answer for a new instalment carries only its id; "afetados" belongs to a change.
            return Ok("Fatura salva", {{"id", nova ? ReadInt(*nova, "id") : 0}});
        }
        // Added only now, because the insert above does not name :id.
        args.push_back({"id", id});
        // An instalment of another receipt (a confirmed one among them) is not this one's to change.
        const int afetados = tx.Command(kSqlAlterarFatura, args);
        // Both numbers are given in the message, since the instalment may well exist, but on
        // another receipt.
        if (afetados == 0) Refuse(fmt::format("Fatura {} não encontrada na entrada {}", id, identrada));
        return Ok("Fatura salva", {{"id", id}, {"afetados", afetados}});
    });
}

// Deletes one instalment of an open receipt. A repeated delete succeeds with 0 affected, so a
// client can retry after a lost answer.
TServerResponse TCommandEntradaCompra::ProcessExcluirFatura(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id < 1) Refuse(kIdObrigatorio);
    const TSqlParams args{{"id", id}, {"idemp", CurrentCompanyID()}};
    const int afetados = InTransaction([&](TTransaction& tx) {
        // Locks the receipt first, so a confirmation cannot read the instalments while one of them
        // is being removed. No row means the company has no such instalment; the delete then
        // removes nothing and the last check picks the answer.
        const std::optional<ordered_json> entrada = tx.QueryOne(kSqlBloquearEntradaDaFatura, args);
        if (entrada) ConferirFaturasAbertas(ReadText(*entrada, "status"));
        const int n = tx.Command(kSqlExcluirFatura, args);
        // A missing instalment answers the retried delete as done; another company's is not found.
        if (n == 0 && tx.QueryOne(kSqlFaturaAlheia, args)) Refuse("Fatura não encontrada");
        // 1 when the instalment was removed now, 0 when it was already gone.
        return n;
    });
    return Ok("Fatura excluída", {{"afetados", afetados}});
}

// Single entry point for the receipt actions. Each row of the table ties a command to its method
// and to the text that introduces its errors; some rows also set a log prefix of their own.
TServerResponse TCommandEntradaCompra::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandEntradaCompra: {}", command);
    using T = TCommandEntradaCompra;
    // Actions that have no handler yet answer as unknown commands.
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"entrada.iniciar", &T::ProcessIniciar, "Erro ao iniciar entrada: ", "entrada.iniciar"},
        {"entrada.buscar", &T::ProcessBuscar, "Erro ao buscar entrada: ", "entrada.buscar"},
        {"entrada.listar", &T::ProcessListar, "Erro ao listar entradas: ", "entrada.listar"},
        {"entrada.adicionar_item", &T::ProcessAdicionarItem, "Erro ao adicionar item: ", "entrada.adicionar_item"},
        {"entrada.remover_item", &T::ProcessRemoverItem, "Erro ao remover item: ", "entrada.remover_item"},
        {"entrada.alterar_cfop_item",
         &T::ProcessAlterarCfopItem,
         "Erro ao alterar CFOP: ",
         "entrada.alterar_cfop_item"},
        {"entrada.resolver_item", &T::ProcessResolverItem, "Erro ao resolver item: ", "entrada.resolver_item"},
        {"entrada.resolver_todos", &T::ProcessResolverTodos, "Erro ao resolver itens: ", "entrada.resolver_todos"},
        {"entrada.confirmar",
         &T::ProcessConfirmar,
         "Erro ao confirmar entrada: ",
         "entrada.confirmar",
         {},
         "EntradaCompra.Confirmar: "},
        {"entrada.cancelar", &T::ProcessCancelar, "Erro ao cancelar: ", "entrada.cancelar"},
        {"entrada.importar_nfe",
         &T::ProcessImportarNfe,
         "Erro ao importar NF-e: ",
         "entrada.importar_nfe",
         {},
         "ERRO entrada.importar_nfe: "},
        {"entrada.cadastrar_produto_item",
         &T::ProcessCadastrarProdutoItem,
         "Erro ao cadastrar produto: ",
         "entrada.cadastrar_produto_item",
         {},
         "ERRO entrada.cadastrar_produto_item: "},
        {"entrada.atualizar_precos",
         &T::ProcessAtualizarPrecos,
         "Erro ao atualizar preços: ",
         "entrada.atualizar_precos",
         {},
         "ERRO entrada.atualizar_precos: "},
        {"entrada.listar_faturas", &T::ProcessListarFaturas, "Erro ao listar faturas: ", "entrada.listar_faturas"},
        {"entrada.salvar_fatura", &T::ProcessSalvarFatura, "Erro ao salvar fatura: ", "entrada.salvar_fatura"},
        {"entrada.excluir_fatura", &T::ProcessExcluirFatura, "Erro ao excluir fatura: ", "entrada.excluir_fatura"},
    };
    // Commands that match no row get this text, followed by no handler and no change to the
    // database.
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
