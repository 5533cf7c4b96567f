/*
 * Recomputes a purchase order's status in one UPDATE, from what its receipts brought in, so it can
 * move back as well as forward.
 */
#include "commands/purchasing/uPedidoCompraStatus.hpp"

namespace {
// pendentes: lines with more ordered than received (beyond the slack); com_recebimento: lines that got any.
constexpr TSql kSqlAtualizarStatus{"compras.atualizar_status", R"sql(
UPDATE compras.cmp c
   SET status = CASE WHEN s.pendentes = 0 AND s.com_recebimento >= 1 THEN 'F'
                     WHEN s.com_recebimento >= 1 THEN 'P'
                     ELSE 'A' END
  FROM (SELECT count(*) FILTER (WHERE l.pendente > 0.001) AS pendentes,
               count(*) FILTER (WHERE l.recebido > 0.001) AS com_recebimento
          FROM (SELECT COALESCE(i.qtde, 0) - r.recebido AS pendente, r.recebido
                  FROM compras.cmpitens i
                 CROSS JOIN LATERAL (SELECT COALESCE(SUM(ri.qtde), 0) AS recebido
                                       FROM compras.entrada_itens ri
                                       JOIN compras.entrada re ON re.id = ri.identrada
                                      WHERE re.idcmp = i.idcmp AND re.idemp = :idemp AND re.status <> 'X'
                                        AND ri.codprd = i.idprod) r
                 WHERE i.idcmp = :id) l) s
 WHERE c.id = :id AND c.idemp = :idemp AND c.status IN ('A', 'P', 'F')
)sql"};
}  // namespace

void AtualizarStatusPedidoCompra(TCommandBase& command, int idcmp, int idemp) {
    command.ExecuteCommand(kSqlAtualizarStatus, {{"id", idcmp}, {"idemp", idemp}});
}
