#pragma once

// SQL fragments of the purchasing rules that several statements of the order and receipt families share, so
// each rule has one definition. Arguments are SQL expressions (column references or ":name" parameters).

// Quantity of a product received against an order: the lines of that product over the order's receipts of the
// company that are not cancelled, confirmed or not.
#define VX_QTDE_RECEBIDA(idcmp, codprd, idemp)                                                                      \
    "(SELECT COALESCE(SUM(ri.qtde), 0) FROM compras.entrada_itens ri JOIN compras.entrada re ON re.id = "           \
    "ri.identrada WHERE re.idcmp = " idcmp " AND re.idemp = " idemp " AND re.status <> 'X' AND ri.codprd = " codprd \
    ")"

// Quantity still pending on an order line (alias `linha` of compras.cmpitens) of the company.
#define VX_QTDE_PENDENTE(linha, idemp) \
    "(COALESCE(" linha ".qtde, 0) - " VX_QTDE_RECEBIDA(linha ".idcmp", linha ".idprod", idemp) ")"

// A receipt line (alias `linha` of compras.entrada_itens) still waiting for a product the company can use: its
// own product or one shared by every company.
#define VX_LINHA_PENDENTE(linha, idemp)                \
    "(" linha ".resolver_status = 'PENDING' OR " linha \
    ".codprd IS NULL OR NOT EXISTS (SELECT 1 FROM "    \
    "estoque.prdto pp WHERE pp.cod = " linha ".codprd AND (pp.codemp = " idemp " OR pp.multemp = 'T')))"

// The product row of code `codprd` seen from the company: its own, else a shared one.
#define VX_PRODUTO_VISIVEL(codprd, idemp)                                                             \
    "(SELECT pv.cod, pv.nome, pv.codint, pv.stactrlsldo FROM estoque.prdto pv WHERE pv.cod = " codprd \
    " AND (pv.codemp = " idemp " OR pv.multemp = 'T') ORDER BY (pv.codemp = " idemp ") DESC, pv.codemp LIMIT 1)"

// Display name of a supplier (alias `f` of geral.frndor): trade name, else name, else `semNome`.
#define VX_NOME_FORNECEDOR(f, semNome) \
    "COALESCE(NULLIF(TRIM(" f ".nomefnt), ''), NULLIF(TRIM(" f ".nome), ''), " semNome ")"
