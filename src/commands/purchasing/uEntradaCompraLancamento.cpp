/*
 * Confirms a purchase receipt: turns its lines into stock movements and new costs, its instalments
 * into payables, and its differences from the purchase order into divergence rows. Confirmar
 * checks the receipt without a lock, links a supplier by name when none is set, then calls Postar,
 * which repeats the check under a row lock and does the posting in one transaction. Inside it the
 * stock document comes first because the movements carry its code, and the comparison with the
 * order comes last. A refusal found by Verificar travels back in TConfirmacaoEntrada, while one
 * found during the posting is raised through Refuse. A receipt made up of repair goods skips
 * stock, payables and supplier codes but is still confirmed.
 */
#include "commands/purchasing/uEntradaCompraLancamento.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/uValoresLinha.hpp"
#include "core/ulogger.hpp"

namespace {
// Shared by Verificar and Postar, so a receipt of another company and one that does not exist give
// the same answer.
constexpr std::string_view kEntradaNaoEncontrada = "Entrada não encontrada";
constexpr std::string_view kEmissaoDoDocumento = "emissão do documento";

// The company filter is part of the lookup: an id belonging to another company returns no row.
constexpr TSql kSqlStatusEntrada{"entrada.confirmar.status", R"sql(
SELECT e.status FROM compras.entrada e WHERE e.id = :id AND e.idemp = :idemp
)sql"};
// Same row as the plain status query, but locked. The lock lasts until the surrounding transaction
// ends, so this variant protects the posting when run inside one, as Postar does.
constexpr TSql kSqlStatusEntradaBloqueio{"entrada.confirmar.status_bloqueio", R"sql(
SELECT e.status FROM compras.entrada e WHERE e.id = :id AND e.idemp = :idemp FOR UPDATE
)sql"};
// Goods sent in for repair: at least one line, every one with the supplier's CFOP 5915 or 6915.
constexpr TSql kSqlRemessaConserto{"entrada.confirmar.conserto", R"sql(
SELECT count(*) > 0 AND count(*) = count(*) FILTER (WHERE i.orig_cfop IN ('5915', '6915'))
  FROM compras.entrada_itens i
 WHERE i.identrada = :id
)sql"};
// A line still waits for a product the company can use (its own or one shared by every company); the receipt
// family's listings count pending lines by the same test.
constexpr TSql kSqlPendencias{"entrada.confirmar.pendencias", R"sql(
SELECT i.id, i.orig_codigo, i.orig_desc, i.orig_gtin, i.orig_ncm, i.orig_unidade, COALESCE(i.orig_qtde, 0) AS orig_qtde,
       COALESCE(i.orig_vlrunit, 0) AS orig_vlrunit
  FROM compras.entrada_itens i
 WHERE i.identrada = :id
   AND (i.resolver_status = 'PENDING' OR i.codprd IS NULL
        OR NOT EXISTS (SELECT 1 FROM estoque.prdto pp
                        WHERE pp.cod = i.codprd AND (pp.codemp = :idemp OR pp.multemp = 'T')))
 ORDER BY i.id
)sql"};
}  // namespace

// Answers true when the receipt may be posted. On false, `c` says why: either Recusa holds a text,
// or Recusa is empty and Pendentes holds the lines still to be matched. `bloquear` picks the
// locking status query and changes nothing else in the test.
bool TEntradaCompraLancamento::Verificar(int id, bool bloquear, TConfirmacaoEntrada& c) {
    const TSqlParams args{{"id", id}, {"idemp", FCommand.CurrentCompanyID()}};
    const std::optional<ordered_json> row =
        FCommand.QueryOne(bloquear ? kSqlStatusEntradaBloqueio : kSqlStatusEntrada, args);
    const std::string status = row ? TCommandBase::ReadText(*row, "status") : std::string();
    // R, P and A are the statuses that may be confirmed. C and X get messages of their own, and a
    // status outside these five, an empty one included, is refused with its value in the text.
    if (!row)
        c.Recusa = kEntradaNaoEncontrada;
    else if (status == "C")
        c.Recusa = "Entrada já confirmada";
    else if (status == "X")
        c.Recusa = "Entrada cancelada";
    else if (status != "R" && status != "P" && status != "A")
        c.Recusa = "Status inválido para confirmação: " + status;
    if (!c.Recusa.empty()) return false;
    // This scalar is a boolean even for a receipt without lines: count(*) > 0 is then false, so an
    // empty receipt is not taken for a repair. With three lines, two at 5915 and one at 5102, the
    // filtered count is 2 against 3 and the receipt is posted normally.
    c.Conserto = FCommand.ExecuteScalar(kSqlRemessaConserto, {{"id", id}}).get<bool>();
    // Returns before the pending lines are read: a repair receipt posts no stock, so its lines
    // need no product.
    if (c.Conserto) return true;
    c.Pendentes = FCommand.ExecuteQuery(kSqlPendencias, args);
    return c.Pendentes.empty();
}

namespace {
// Dates leave as ISO text and stay null when absent, because each insert that takes them has its
// own fallback. Order, document number and location are coalesced instead, so 0 or an empty text
// means not informed to the callers.
constexpr TSql kSqlCabecalho{"entrada.confirmar.entrada", R"sql(
SELECT e.tipo, e.idfrn, e.nome_frn, COALESCE(e.idcmp, 0) AS idcmp, COALESCE(e.ndoc, '') AS ndoc,
       COALESCE(e.codlocstq, 0) AS codlocstq, to_char(e.dtaentrada, 'YYYY-MM-DD') AS dtaentrada,
       to_char(e.dtaemissao, 'YYYY-MM-DD') AS dtaemissao
  FROM compras.entrada e
 WHERE e.id = :id AND e.idemp = :idemp
)sql"};
}  // namespace

std::optional<ordered_json> TEntradaCompraLancamento::CarregarCabecalho(int id) {
    return FCommand.QueryOne(kSqlCabecalho, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}});
}

namespace {
// The match ignores letter case, and the lowest code wins when several suppliers share the name,
// so repeated confirmations choose the same one.
constexpr TSql kSqlFornecedorPorNome{"entrada.confirmar.fornecedor", R"sql(
SELECT f.cod FROM geral.frndor f WHERE f.codemp = :idemp AND lower(f.nome) = lower(CAST(:nome AS text))
 ORDER BY f.cod
 LIMIT 1
)sql"};
constexpr TSql kSqlFornecedorInserir{"entrada.confirmar.fornecedor_inserir", R"sql(
INSERT INTO geral.frndor (codemp, nome, dtacad) VALUES (:idemp, :nome, CURRENT_DATE) RETURNING cod
)sql"};
// The condition on idfrn keeps a supplier that was linked between the header read and this update
// from being overwritten.
constexpr TSql kSqlEntradaFornecedor{"entrada.confirmar.fornecedor_entrada", R"sql(
UPDATE compras.entrada SET idfrn = :idfrn WHERE id = :id AND idemp = :idemp AND COALESCE(idfrn, 0) < 1
)sql"};
}  // namespace

// Gives the receipt a supplier when it carries only a name: an existing one of that name, else a
// new one. It runs before Postar opens its transaction, and Postar loads the header again, which
// is how the code written here reaches the payables and the supplier's product codes. A receipt
// that already has a supplier, or has no name, is left alone.
void TEntradaCompraLancamento::GarantirFornecedor(int id) {
    const std::optional<ordered_json> cabecalho = CarregarCabecalho(id);
    if (!cabecalho) return;
    const std::string nome = TCommandBase::ReadText(*cabecalho, "nome_frn", {}, true);
    if (TCommandBase::ReadInt(*cabecalho, "idfrn") >= 1 || nome.empty()) return;
    const int idemp = FCommand.CurrentCompanyID();
    int codfrn = 0;
    // A failure here does not stop the confirmation. The receipt is then posted without a
    // supplier: the payables get a null idfav and kSqlAtualizarVinculos, which requires idfrn
    // above 0, learns nothing.
    try {
        // Under the suppliers' numbering lock, so two confirmations at once agree on one supplier.
        codfrn = FCommand.InTransaction(TAdvisoryKey{"geral.frndor", 0}, [&](TTransaction& tx) {
            // Search and insert must stay under the same lock; with the search outside it, two
            // confirmations could both miss the name and both insert it.
            std::optional<ordered_json> f = tx.QueryOne(kSqlFornecedorPorNome, {{"idemp", idemp}, {"nome", nome}});
            if (!f) f = tx.QueryOne(kSqlFornecedorInserir, {{"idemp", idemp}, {"nome", nome}});
            const int cod = f ? TCommandBase::ReadInt(*f, "cod") : 0;
            if (cod > 0) tx.Command(kSqlEntradaFornecedor, {{"idfrn", cod}, {"id", id}, {"idemp", idemp}});
            return cod;
        });
    } catch (const std::exception&) {
        codfrn = 0;  // the failed statement is logged by the command base; the confirmation goes on
    }
    if (codfrn < 1) {
        Logger().Warningf("GarantirFornecedor: não foi possível criar fornecedor \"{}\" para entrada #{}", nome, id);
        return;
    }
    Logger().Infof("GarantirFornecedor: fornecedor \"{}\" cod={} vinculado à entrada #{}", nome, codfrn, id);
}

namespace {
constexpr TSql kSqlPrimeiroLocal{"entrada.confirmar.local", R"sql(
SELECT l.cod FROM estoque.locstq l WHERE l.codemp = :idemp ORDER BY l.cod LIMIT 1
)sql"};
constexpr TSql kSqlLocalDaEmpresa{"entrada.confirmar.local_empresa", R"sql(
SELECT l.cod FROM estoque.locstq l WHERE l.cod = :codlcstq AND l.codemp = :idemp
)sql"};
// The document is dated by the receipt's entry date, not by the day of confirmation, and falls
// back to the current date when there is none. An empty document number is stored as null.
constexpr TSql kSqlDocumentoEstoque{"entrada.confirmar.documento", R"sql(
INSERT INTO estoque.entsdaprd (codemp, codlcstq, coduser, numdoc, dtacad, staentsda, staabrfch, hrscad)
VALUES (:idemp, :codlcstq, :coduser, NULLIF(CAST(:numdoc AS text), ''),
        COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE), 'E', 'F', LOCALTIME)
RETURNING cod
)sql"};
// Copies the receipt's lines as they are, including those of products without stock control.
// PostarLinhas applies that control to the movements, so the document can list more products than
// there are movements.
constexpr TSql kSqlDocumentoItens{"entrada.confirmar.documento_itens", R"sql(
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote)
SELECT :codentsdaprd, COALESCE(i.codprd, 0), COALESCE(i.qtde, 0), NULL
  FROM compras.entrada_itens i
 WHERE i.identrada = :id
 ORDER BY i.id
)sql"};
}  // namespace

// Creates the stock document with its items and returns its code. `codlocstq` is an output: it
// receives the header's location or, when that is 0, the one chosen here, and PostarLinhas must be
// given this value rather than the header's.
int TEntradaCompraLancamento::RegistrarEstoque(int id, const ordered_json& cabecalho, int& codlocstq) {
    const int idemp = FCommand.CurrentCompanyID();
    codlocstq = TCommandBase::ReadInt(cabecalho, "codlocstq");
    // Stock is posted only into a location of the receipt's own company.
    if (codlocstq != 0 && !FCommand.QueryOne(kSqlLocalDaEmpresa, {{"codlcstq", codlocstq}, {"idemp", idemp}}))
        TCommandBase::Refuse(fmt::format("Local de estoque {} não pertence à empresa da entrada", codlocstq));
    // Without a location on the receipt, the company's location with the lowest code is used. The
    // choice goes into the stock document and the movements; the receipt's own codlocstq is not
    // updated.
    if (codlocstq == 0) {
        const std::optional<ordered_json> local = FCommand.QueryOne(kSqlPrimeiroLocal, {{"idemp", idemp}});
        // The lines below dereference `local`, so this relies on Refuse not returning.
        if (!local)
            TCommandBase::Refuse("Nenhum local de estoque disponível. Cadastre ao menos 1 em Estoque → Locais.");
        codlocstq = TCommandBase::ReadInt(*local, "cod");
    }
    const std::optional<ordered_json> doc = FCommand.QueryOne(
        kSqlDocumentoEstoque,
        {{"idemp", idemp},
         {"codlcstq", codlocstq},
         {"coduser", FCommand.CurrentUserID()},
         {"numdoc", TCommandBase::ReadText(cabecalho, "ndoc")},
         {"dtaentrada", TCommandBase::ReadTextOrNull(cabecalho, "dtaentrada")}}
    );
    if (!doc) TCommandBase::Refuse("Falha ao registrar entrada de estoque");
    const int cod = TCommandBase::ReadInt(*doc, "cod");
    FCommand.ExecuteCommand(kSqlDocumentoItens, {{"codentsdaprd", cod}, {"id", id}});
    return cod;
}

namespace {
// Locked in code order before any cost is read, so concurrent postings of one product read each other's result
// (and two postings never wait on each other in opposite orders). Only costs change: a write that merely names the
// product is not held back.
constexpr TSql kSqlBloquearProdutos{"entrada.confirmar.bloquear_produtos", R"sql(
SELECT p.cod
  FROM estoque.prdto p
 WHERE p.codemp = :idemp AND p.cod IN (SELECT i.codprd FROM compras.entrada_itens i WHERE i.identrada = :id)
 ORDER BY p.cod
 FOR NO KEY UPDATE
)sql"};
// The receipt's lines in line order, with the stock control of the product the company sees (its own, else a
// shared one).
constexpr TSql kSqlLinhas{"entrada.confirmar.itens", R"sql(
SELECT COALESCE(i.codprd, 0) AS codprd, COALESCE(i.qtde, 0) AS qtde, COALESCE(i.vlrunit, 0) AS vlrunit,
       COALESCE(p.stactrlsldo, TRUE) AS prd_ctrl_estoque
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
  LEFT JOIN LATERAL (SELECT pv.stactrlsldo FROM estoque.prdto pv
                      WHERE pv.cod = i.codprd AND (pv.codemp = :idemp OR pv.multemp = 'T')
                      ORDER BY (pv.codemp = :idemp) DESC, pv.codemp LIMIT 1) p ON TRUE
 WHERE i.identrada = :id
 ORDER BY i.id
)sql"};
}  // namespace

// Posts the receipt line by line, in line order. It must run inside the posting's transaction: the
// product locks taken first have to last until the new costs are committed, and a refusal at a
// later line has to undo the lines already posted.
void TEntradaCompraLancamento::PostarLinhas(int id, int codentsdaprd, int codlocstq, const ordered_json& cabecalho) {
    const TSqlParams args{{"idemp", FCommand.CurrentCompanyID()}, {"id", id}};
    // The rows are discarded; the query is run for its locks. It covers the company's own
    // products, which are the ones whose cost and price PostarLinha may change.
    FCommand.ExecuteQuery(kSqlBloquearProdutos, args);
    for (const ordered_json& linha : FCommand.ExecuteQuery(kSqlLinhas, args)) {
        const int codprd = TCommandBase::ReadInt(linha, "codprd");
        if (codprd < 1) continue;
        const double qtde = TCommandBase::ReadDecimal(linha, "qtde");
        const double custo = TCommandBase::ReadDecimal(linha, "vlrunit");
        // Quantity and cost are tested before the stock control flag, so a bad line refuses the
        // whole receipt even when its product keeps no stock. A cost of zero is accepted, a
        // quantity of zero is not.
        if (qtde <= 0)
            TCommandBase::Refuse(fmt::format("Quantidade inválida ({:.3f}) para o produto {}", qtde, codprd));
        if (custo < 0)
            TCommandBase::Refuse(
                fmt::format("Custo negativo ({:.4f}) para o produto {} — verifique o lançamento", custo, codprd)
            );
        // A line with no visible product row counts as stock controlled, both by the COALESCE in
        // the query and by the default given here.
        if (TCommandBase::ReadBool(linha, "prd_ctrl_estoque", true))
            PostarLinha(codentsdaprd, codprd, codlocstq, qtde, custo, cabecalho);
    }
}

namespace {
constexpr TSql kSqlCustoPrecoAtual{"entrada.confirmar.produto", R"sql(
SELECT COALESCE(p.vlrcustounit, 0) AS custo, COALESCE(p.vlrvnd, 0) AS preco, COALESCE(p.trvvlrvnd, FALSE) AS trava
  FROM estoque.prdto p
 WHERE p.cod = :codprd AND p.codemp = :idemp
)sql"};
// Balance before this line's movement: every location of the company.
constexpr TSql kSqlCustoMedio{"entrada.confirmar.custo", R"sql(
UPDATE estoque.prdto p
   SET vlrcustounit = CASE WHEN s.saldo + :qtde > 0
                           THEN (s.saldo * COALESCE(p.vlrcustounit, 0) + :qtde * :custo) / (s.saldo + :qtde)
                           ELSE :custo END
  FROM (SELECT COALESCE(SUM(ps.stqatual), 0) AS saldo
          FROM estoque.prdtosald ps
         WHERE ps.codprdto = :codprd AND ps.idemp = :idemp) s
 WHERE p.cod = :codprd AND p.codemp = :idemp
)sql"};
// dtacad is the day of posting, while dtaent is the day the goods came in, taken from the receipt
// when it has one.
constexpr TSql kSqlInserirMvprd{"entrada.confirmar.mvprd", R"sql(
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, codentsdaprd, coduser, dtacad, hrscad, dtaent, qtdent, qtdesda,
                           histcmp)
VALUES (:idemp, :codprd, :codlcstq, :codentsdaprd, :coduser, CURRENT_DATE, LOCALTIME,
        COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE), :qtde, 0, :histcmp)
)sql"};
// The sale price keeps its margin over the new cost.
constexpr TSql kSqlPrecoVenda{"entrada.confirmar.preco", R"sql(
UPDATE estoque.prdto
   SET vlrvnd = ROUND(vlrcustounit * :razao, 2)
 WHERE cod = :codprd AND codemp = :idemp AND NOT COALESCE(trvvlrvnd, FALSE)
)sql"};
}  // namespace

// Posts one line: new average cost, stock movement, then sale price. For a shared product whose
// row belongs to another company, the cost and price statements match no row, so `atual` is empty
// and just the movement is written.
void TEntradaCompraLancamento::PostarLinha(
    int codentsdaprd, int codprd, int codlocstq, double qtde, double custo, const ordered_json& cabecalho
) {
    const int idemp = FCommand.CurrentCompanyID();
    // Cost and price must be read before kSqlCustoMedio overwrites the cost, since their ratio is
    // the margin to be kept. They are read again for each line, so a product repeated in the
    // receipt starts from what its previous line left.
    const std::optional<ordered_json> atual =
        FCommand.QueryOne(kSqlCustoPrecoAtual, {{"codprd", codprd}, {"idemp", idemp}});
    const double custoAnterior = atual ? TCommandBase::ReadDecimal(*atual, "custo") : 0;
    const double precoAnterior = atual ? TCommandBase::ReadDecimal(*atual, "preco") : 0;
    const bool travado = atual && TCommandBase::ReadBool(*atual, "trava");
    // Weighted average over the company's balance. With 10 units at 5.00 and 5 more at 8.00 the
    // cost becomes (10 * 5 + 5 * 8) / 15 = 6.00. When balance plus quantity is not above zero, as
    // with -8 and 5, the line's cost is taken as it is. The statement adds the quantity itself, so
    // it has to run before the movement is inserted.
    FCommand.ExecuteCommand(kSqlCustoMedio, {{"qtde", qtde}, {"custo", custo}, {"codprd", codprd}, {"idemp", idemp}});
    FCommand.ExecuteCommand(
        kSqlInserirMvprd,
        {{"idemp", idemp},
         {"codprd", codprd},
         {"codlcstq", codlocstq},
         {"codentsdaprd", codentsdaprd},
         {"coduser", FCommand.CurrentUserID()},
         {"dtaentrada", TCommandBase::ReadTextOrNull(cabecalho, "dtaentrada")},
         {"qtde", qtde},
         {"histcmp", "EC " + TCommandBase::ReadText(cabecalho, "ndoc")}}
    );
    // Without a previous cost there is nothing to divide by, and without a previous price there is
    // no margin to keep. A locked price stays as it is; in these cases the cost and the movement
    // are already recorded.
    if (travado || custoAnterior <= 0 || precoAnterior <= 0) return;
    // The ratio comes from the old pair and is applied to the cost just stored. A product at cost
    // 5.00 and price 7.50 has a ratio of 1.5, so a new cost of 6.00 gives a price of 9.00.
    FCommand.ExecuteCommand(
        kSqlPrecoVenda, {{"razao", precoAnterior / custoAnterior}, {"codprd", codprd}, {"idemp", idemp}}
    );
}

namespace {
// The first instalment whose payable would fall due before its document's issue, by the dates the posting below
// gives them.
constexpr TSql kSqlFaturaAntesDaEmissao{"entrada.confirmar.financeiro_datas", R"sql(
SELECT f.ndup, to_char(v.dtavnc, 'YYYY-MM-DD') AS dtavnc, to_char(v.emissao, 'YYYY-MM-DD') AS emissao
  FROM compras.entrada_faturas f
  JOIN compras.entrada e ON e.id = f.identrada AND e.idemp = f.idemp
 CROSS JOIN LATERAL (
       SELECT COALESCE(e.dtaemissao, e.dtaentrada) AS emissao,
              COALESCE(f.dtavnc, CASE WHEN COALESCE(NULLIF(f.tipo, ''), 'prazo') = 'vista'
                                      THEN COALESCE(e.dtaentrada, CURRENT_DATE) ELSE CURRENT_DATE + 30 END) AS dtavnc) v
 WHERE f.identrada = :id AND f.idemp = :idemp AND v.dtavnc < v.emissao
 ORDER BY f.id
 LIMIT 1
)sql"};
// What the instalments add up to beside the document's total; a receipt keyed by hand states none, so its lines'
// total stands for it.
constexpr TSql kSqlFaturasSomadas{"entrada.confirmar.financeiro_soma", R"sql(
SELECT CAST(COALESCE(sum(f.vlr), 0) AS float8) AS soma,
       CAST(COALESCE(NULLIF(max(e.totvlrnota), 0),
                     (SELECT sum(COALESCE(NULLIF(i.vlrtot, 0), i.qtde * i.vlrunit)) FROM compras.entrada_itens i
                       WHERE i.identrada = :id) + COALESCE(max(e.totvlrfrete), 0), 0) AS float8) AS nota
  FROM compras.entrada e
  JOIN compras.entrada_faturas f ON f.identrada = e.id AND f.idemp = e.idemp
 WHERE e.id = :id AND e.idemp = :idemp
)sql"};
// One payable per instalment, in instalment order, so the first id returned is the first instalment's.
constexpr TSql kSqlGerarFinanceiro{"entrada.confirmar.financeiro", R"sql(
INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc, vlr, vlrsld, status,
                              ndoc, obs, idcmp)
SELECT CAST(:idemp AS integer), CAST(:iduser AS integer), 'D', 'F', NULLIF(:idfav, 0),
       COALESCE(CAST(:dtaemissao AS date), CAST(:dtaentrada AS date)),
       COALESCE(f.dtavnc, CASE WHEN t.tipo = 'vista' THEN COALESCE(CAST(:dtaentrada AS date), CURRENT_DATE)
                               ELSE CURRENT_DATE + 30 END),
       1, 1, f.vlr, CASE WHEN t.tipo = 'vista' THEN 0 ELSE f.vlr END, CASE WHEN t.tipo = 'vista' THEN 'P' ELSE 'A' END,
       CAST(:ndoc AS text),
       CASE WHEN COALESCE(f.ndup, '') <> '' THEN 'Dup.' || f.ndup || ' - Entrada #' || CAST(:id AS integer)
            ELSE 'Entrada de Compra #' || CAST(:id AS integer) END,
       NULLIF(CAST(:idcmp AS integer), 0)
  FROM compras.entrada_faturas f
 CROSS JOIN LATERAL (SELECT COALESCE(NULLIF(f.tipo, ''), 'prazo') AS tipo) t
 WHERE f.identrada = :id AND f.idemp = :idemp
 ORDER BY f.id
RETURNING id
)sql"};
}  // namespace

// Creates the payables of the receipt's instalments and returns the lowest id created, or 0 when
// the receipt has no instalments. Both checks come before the insert and refuse the whole
// confirmation, undoing the stock posted earlier in the same transaction.
int TEntradaCompraLancamento::GerarFinanceiro(int id, const ordered_json& cabecalho) {
    // A payable due before its document was issued is a typing slip (a year, a day and month swapped), never a term.
    if (const std::optional<ordered_json> f =
            FCommand.QueryOne(kSqlFaturaAntesDaEmissao, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}}))
        if (const std::optional<std::string> recusa = RecusaVencimentoParcela(
                TCommandBase::ReadText(*f, "ndup"),
                TCommandBase::ReadText(*f, "dtavnc"),
                kEmissaoDoDocumento,
                TCommandBase::ReadText(*f, "emissao")
            ))
            TCommandBase::Refuse(*recusa);
    // The invoice may finance less than the document (part paid on delivery), never more: a duplicate typed twice
    // would owe the supplier twice.
    if (const std::optional<ordered_json> t =
            FCommand.QueryOne(kSqlFaturasSomadas, {{"id", id}, {"idemp", FCommand.CurrentCompanyID()}})) {
        const double soma = TCommandBase::ReadDecimal(*t, "soma");
        const double nota = TCommandBase::ReadDecimal(*t, "nota");
        // The totals are compared at two decimals, the precision shown in the message. Against a
        // document of 100.00, instalments of 60.00 and 60.00 add up to 120.00 and are refused,
        // while a single one of 60.00 passes.
        if (UnidadesNaEscala(soma, 2) > UnidadesNaEscala(nota, 2))
            TCommandBase::Refuse(
                fmt::format(
                    "Faturas somam R$ {:.2f}, acima do total da nota (R$ {:.2f}): nada foi lançado",
                    NaEscala(soma, 2),
                    NaEscala(nota, 2)
                )
            );
    }
    // An instalment of type 'vista' is stored as already settled, with balance 0 and status 'P';
    // the others, an empty type included, stay open with their full value. A missing due date
    // becomes the entry date for 'vista' and 30 days from today for the rest, the same dates
    // kSqlFaturaAntesDaEmissao tested, so the two statements must change together.
    const ordered_json ids = FCommand.ExecuteQuery(
        kSqlGerarFinanceiro,
        {{"idemp", FCommand.CurrentCompanyID()},
         {"iduser", FCommand.CurrentUserID()},
         {"idfav", TCommandBase::ReadInt(cabecalho, "idfrn")},
         {"dtaemissao", TCommandBase::ReadTextOrNull(cabecalho, "dtaemissao")},
         {"dtaentrada", TCommandBase::ReadTextOrNull(cabecalho, "dtaentrada")},
         {"ndoc", TCommandBase::ReadText(cabecalho, "ndoc")},
         {"idcmp", TCommandBase::ReadInt(cabecalho, "idcmp")},
         {"id", id}}
    );
    // Takes the smallest id instead of relying on the order in which the rows come back.
    int primeiro = 0;
    for (const ordered_json& row : ids) {
        const int v = TCommandBase::ReadInt(row, "id");
        if (primeiro == 0 || v < primeiro) primeiro = v;
    }
    return primeiro;
}

namespace {
// Lines a user matched by hand teach the supplier's code for next time.
constexpr TSql kSqlAtualizarVinculos{"entrada.confirmar.vinculos", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)
SELECT DISTINCT ON (i.orig_codigo) CAST(:idemp AS integer), i.codprd, e.idfrn, i.orig_codigo, i.orig_desc, 1, TRUE,
       now()
  FROM compras.entrada_itens i
  JOIN compras.entrada e ON e.id = i.identrada AND e.idemp = :idemp
 WHERE i.identrada = :id AND i.resolver_status = 'MATCH_CONFIRMED' AND COALESCE(i.orig_codigo, '') <> ''
   AND COALESCE(i.codprd, 0) > 0 AND COALESCE(e.idfrn, 0) > 0
 ORDER BY i.orig_codigo, i.id DESC
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE SET codprd = EXCLUDED.codprd, ativo = TRUE, dtaalt = now()
)sql"};
// An :id_entsdaprd of 0 keeps the value already stored, so a receipt confirmed without a stock
// document does not erase it.
constexpr TSql kSqlConfirmarCabecalho{"entrada.confirmar.cabecalho", R"sql(
UPDATE compras.entrada
   SET status = 'C', dtaconfirmacao = now(), id_entsdaprd = COALESCE(NULLIF(:id_entsdaprd, 0), id_entsdaprd)
 WHERE id = :id AND idemp = :idemp
)sql"};
// Closes an order that is still open, without comparing quantities. What was short or over is left
// to the divergence rows.
constexpr TSql kSqlFecharPedido{"entrada.confirmar.pedido", R"sql(
UPDATE compras.cmp SET status = 'F' WHERE id = :idcmp AND idemp = :idemp AND status = 'A'
)sql"};
}  // namespace

// The whole posting in one transaction behind the receipt's row lock: the status, the repair test and the pending
// lines are read again under the lock, so of two confirmations only one posts, and a failure leaves nothing.
TConfirmacaoEntrada TEntradaCompraLancamento::Postar(int id) {
    return FCommand.InTransaction([&](TTransaction& tx) {
        TConfirmacaoEntrada c;
        // Must stay the first step: everything read after it depends on the row lock it takes. A
        // refusal here returns normally, before anything has been written.
        if (!Verificar(id, true, c)) return c;
        const std::optional<ordered_json> cabecalho = CarregarCabecalho(id);
        if (!cabecalho) {
            c.Recusa = kEntradaNaoEncontrada;
            return c;
        }
        const int idemp = FCommand.CurrentCompanyID();
        if (!c.Conserto) {
            int codlocstq = 0;
            c.CodEntsdaprd = RegistrarEstoque(id, *cabecalho, codlocstq);
            PostarLinhas(id, c.CodEntsdaprd, codlocstq, *cabecalho);
            // Payables are created for receipts of type COM_NF; for other types IdPagar keeps its
            // initial value.
            if (TCommandBase::ReadText(*cabecalho, "tipo") == "COM_NF") c.IdPagar = GerarFinanceiro(id, *cabecalho);
            tx.Command(kSqlAtualizarVinculos, {{"idemp", idemp}, {"id", id}});
        }
        tx.Command(kSqlConfirmarCabecalho, {{"id_entsdaprd", c.CodEntsdaprd}, {"id", id}, {"idemp", idemp}});
        c.IdCmp = TCommandBase::ReadInt(*cabecalho, "idcmp");
        // Runs for repair receipts too, as does the comparison after it: both depend on the order
        // alone.
        if (c.IdCmp >= 1) tx.Command(kSqlFecharPedido, {{"idcmp", c.IdCmp}, {"idemp", idemp}});
        GerarDivergencias(id, c.IdCmp);
        return c;
    });
}

// A result with a Recusa text or with Pendentes means nothing was posted. Postar checks again
// under the lock, so its answer can differ from the first check when another confirmation finishes
// in between.
TConfirmacaoEntrada TEntradaCompraLancamento::Confirmar(int id) {
    // Checked first without a lock: a refused receipt or one with pending lines gets no supplier and waits on no
    // posting.
    TConfirmacaoEntrada previa;
    if (!Verificar(id, false, previa)) return previa;
    GarantirFornecedor(id);
    return Postar(id);
}

namespace {
// Removes pending rows, so a difference that no longer exists does not linger. Rows in another
// status survive, and the inserts that follow refresh their values through ON CONFLICT without
// touching that status.
constexpr TSql kSqlDivergenciasLimpar{"entrada.divergencias.limpar", R"sql(
DELETE FROM compras.divergencia_recebimento
 WHERE idemp = :idemp AND identrada = :identrada AND status = 'PENDENTE'
)sql"};
// One row per receipt line: with two order lines of one product the first one stands for it. Received is what the
// company's receipts of the order that are not cancelled hold of the product, confirmed or not.
constexpr TSql kSqlDivergenciasQuantidade{"entrada.divergencias.quantidade", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd, tipo,
                                             esperado, recebido, diferenca)
SELECT DISTINCT ON (ei.id) CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ci.id, ei.id,
       ei.codprd, 'QUANTIDADE', COALESCE(ci.qtde, 0), r.recebido, r.recebido - COALESCE(ci.qtde, 0)
  FROM compras.entrada_itens ei
  JOIN compras.cmpitens ci ON ci.idcmp = :idcmp AND ci.idprod = ei.codprd
 CROSS JOIN LATERAL (SELECT COALESCE(SUM(ri.qtde), 0) AS recebido
                       FROM compras.entrada_itens ri
                       JOIN compras.entrada re ON re.id = ri.identrada
                      WHERE re.idcmp = :idcmp AND re.idemp = :idemp AND re.status <> 'X'
                        AND ri.codprd = ci.idprod) r
 WHERE ei.identrada = :identrada AND abs(r.recebido - COALESCE(ci.qtde, 0)) > 0.001
 ORDER BY ei.id, ci.id
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET esperado = EXCLUDED.esperado, recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
// The row concerns the whole receipt, so iditem_entrada is 0 rather than null: PostgreSQL treats
// nulls as distinct in a unique key by default, and ON CONFLICT would then not find the earlier
// row.
constexpr TSql kSqlDivergenciasDocumento{"entrada.divergencias.documento", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, tipo, observacao)
SELECT CAST(:idemp AS integer), CAST(:idcmp AS integer), e.id, 0, 'DOCUMENTO', 'Entrada com NF-e sem chave informada'
  FROM compras.entrada e
 WHERE e.id = :identrada AND e.idemp = :idemp AND e.tipo = 'COM_NF' AND COALESCE(e.chnfe, '') = ''
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET observacao = EXCLUDED.observacao, criado_em = now()
)sql"};
// Differences up to 0.005 are ignored: 10.00 ordered against 10.004 received gives no row, against
// 10.01 it gives one of 0.01. DISTINCT ON leaves one row per receipt line, which ON CONFLICT DO
// UPDATE needs, as it cannot update the same row twice in one statement.
constexpr TSql kSqlDivergenciasPreco{"entrada.divergencias.preco", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd, tipo,
                                             esperado, recebido, diferenca)
SELECT DISTINCT ON (ei.id) CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ci.id, ei.id,
       ei.codprd, 'PRECO', COALESCE(ci.vlrunit, 0), COALESCE(ei.vlrunit, 0),
       COALESCE(ei.vlrunit, 0) - COALESCE(ci.vlrunit, 0)
  FROM compras.entrada_itens ei
  JOIN compras.cmpitens ci ON ci.idcmp = :idcmp AND ci.idprod = ei.codprd
 WHERE ei.identrada = :identrada AND abs(COALESCE(ei.vlrunit, 0) - COALESCE(ci.vlrunit, 0)) > 0.005
 ORDER BY ei.id, ci.id
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET esperado = EXCLUDED.esperado, recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
// Expected is 0 and the full quantity is the difference. A line with no product matches no order
// line either, so the lines of a repair receipt tied to an order can appear here.
constexpr TSql kSqlDivergenciasProduto{"entrada.divergencias.produto", R"sql(
INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_entrada, codprd, tipo, esperado,
                                             recebido, diferenca, observacao)
SELECT CAST(:idemp AS integer), CAST(:idcmp AS integer), CAST(:identrada AS integer), ei.id, ei.codprd, 'PRODUTO', 0,
       COALESCE(ei.qtde, 0), COALESCE(ei.qtde, 0), 'Produto não consta no pedido'
  FROM compras.entrada_itens ei
 WHERE ei.identrada = :identrada
   AND NOT EXISTS (SELECT 1 FROM compras.cmpitens ci WHERE ci.idcmp = :idcmp AND ci.idprod = ei.codprd)
ON CONFLICT (idemp, identrada, iditem_entrada, tipo) DO UPDATE
   SET recebido = EXCLUDED.recebido, diferenca = EXCLUDED.diferenca, criado_em = now()
)sql"};
}  // namespace

// Rebuilds the differences between a receipt and its order; running it again replaces or refreshes
// the earlier rows rather than duplicating them.
void TEntradaCompraLancamento::GerarDivergencias(int identrada, int idcmp) {
    // With no order there is nothing to compare, and the missing access key of the NF-e is not
    // recorded either.
    if (idcmp < 1) return;
    const int idemp = FCommand.CurrentCompanyID();
    const TSqlParams args{{"idemp", idemp}, {"identrada", identrada}, {"idcmp", idcmp}};
    // In the posting's transaction when there is one: the receipt is never confirmed without its comparison.
    FCommand.InTransaction([&](TTransaction& tx) {
        // The cleanup has to come before the four inserts, since their new rows could otherwise be
        // deleted as pending ones.
        tx.Command(kSqlDivergenciasLimpar, {{"idemp", idemp}, {"identrada", identrada}});
        tx.Command(kSqlDivergenciasQuantidade, args);
        tx.Command(kSqlDivergenciasDocumento, args);
        tx.Command(kSqlDivergenciasPreco, args);
        tx.Command(kSqlDivergenciasProduto, args);
    });
}
