-- A service order's timeline as the customer portal reads it: the order's update messages with their type.
CREATE OR REPLACE VIEW servico.os_timeline AS
SELECT u.id, u.idemp, u.idos, u.dtacd AS dtaevento, COALESCE(m.nome, '') AS titulo,
       CAST('mensagem' AS varchar(20)) AS tipo, u.obs AS descricao
  FROM servico.tbupdmsn u
  LEFT JOIN vendas.vndmsn m ON m.id = u.idmsn;
