-- Demo sales: sale types, payment forms and terms, and two orders of company 1 with items. Numbers are taken
-- over the whole table, as the order commands do; running the file again adds nothing.
INSERT INTO vendas.tipvnd (idemp, nome)
SELECT v.idemp, v.nome FROM (VALUES (1, 'Venda'), (1, 'Bonificação'), (2, 'Venda')) AS v (idemp, nome)
 WHERE NOT EXISTS (SELECT 1 FROM vendas.tipvnd t WHERE t.idemp = v.idemp AND t.nome = v.nome);

INSERT INTO financeiro.tb003 (nome, abv)
SELECT v.nome, v.abv FROM (VALUES ('CARTÃO DE CRÉDITO', 'CC')) AS v (nome, abv)
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb003 f WHERE f.nome = v.nome);

INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedp, qtdedias)
SELECT v.codemp, v.nome, v.qtdeprc, v.qtdedp, v.qtdedias
  FROM (VALUES (2, 'À vista', 1, 0, 1), (2, '30/60', 2, 30, 30)) AS v (codemp, nome, qtdeprc, qtdedp, qtdedias)
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.przpgto p WHERE p.codemp = v.codemp AND p.nome = v.nome);

-- Products for the orders, only where the company has none yet.
INSERT INTO estoque.prdto (codemp, nome, vlrvnd, staprod, multemp)
SELECT 1, v.nome, v.vlrvnd, TRUE, 'F'
  FROM (VALUES ('Caneta azul', 2.50), ('Caderno 96 folhas', 18.90)) AS v (nome, vlrvnd)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codemp = 1);

DO $demo$
DECLARE
    v_cod integer;
    v_pedido record;
BEGIN
    IF EXISTS (SELECT 1 FROM vendas.vnd WHERE obs LIKE 'Pedido de demonstração%') THEN
        RETURN;
    END IF;
    FOR v_pedido IN SELECT * FROM (VALUES (1, 2.0::numeric), (2, 5.0::numeric)) AS t (n, qtde) LOOP
        SELECT COALESCE(MAX(cod), 0) + 1 INTO v_cod FROM vendas.vnd;
        INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codprzpgto, idfrmpgto, obs)
        VALUES (v_cod, 1, 'A', CURRENT_DATE, (SELECT min(cod) FROM financeiro.przpgto WHERE codemp = 1),
                (SELECT min(id) FROM financeiro.tb003), 'Pedido de demonstração ' || v_pedido.n);
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot)
        SELECT v_cod, p.cod, v_pedido.qtde, COALESCE(p.vlrvnd, 0), 0, v_pedido.qtde * COALESCE(p.vlrvnd, 0)
          FROM (SELECT cod, vlrvnd FROM estoque.prdto WHERE codemp = 1 ORDER BY cod LIMIT 2) p;
        UPDATE vendas.vnd v
           SET vlrtotbrt = COALESCE((SELECT SUM(i.qtde * i.vlrunit) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0),
               vlrtotliq = COALESCE((SELECT SUM(i.vlrtot) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0)
         WHERE v.cod = v_cod;
        INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade)
        SELECT 1, v_cod, i.codprod, SUM(i.qtde) FROM vendas.vnditns i WHERE i.codvnd = v_cod GROUP BY i.codprod
        ON CONFLICT (idemp, idpedido, codprd) DO NOTHING;
    END LOOP;
    PERFORM setval('vendas.vnd_cod_seq', GREATEST(v_cod, (SELECT last_value FROM vendas.vnd_cod_seq)));
END
$demo$;
