-- Demo order ready for an NF-e draft: a tax rule of company 1 on its products with an NCM, and one open order of a
-- customer with address and CPF. Running the file again adds nothing.
DO $demo$
DECLARE
    v_trib integer;
    v_cli integer;
    v_cod integer;
BEGIN
    IF EXISTS (SELECT 1 FROM vendas.vnd WHERE obs = 'Pedido de demonstração para NF-e') THEN
        RETURN;
    END IF;
    SELECT cod INTO v_cli FROM geral.clientes
     WHERE codemp = 1 AND nome = 'Maria Aparecida Lima' ORDER BY cod LIMIT 1;
    IF v_cli IS NULL THEN
        RETURN;
    END IF;
    INSERT INTO tributacao.trib (codemp, nome, cfop, cfop_f, orig, tribicms, icms, bcicms, cstipi, ipi, cstpis, pis,
                                 cstcofins, cofins)
    VALUES (1, 'Venda de mercadoria (demonstração)', 5102, 6102, 0, '102', 18, 0, '99', 0, '07', 0, '07', 0)
    RETURNING id INTO v_trib;
    UPDATE estoque.prdto SET codtrib = v_trib
     WHERE codemp = 1 AND codtrib IS NULL AND length(trim(ncm)) = 8;

    SELECT COALESCE(MAX(cod), 0) + 1 INTO v_cod FROM vendas.vnd;
    INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc, obs)
    VALUES (v_cod, 1, v_cli, 'A', CURRENT_DATE, 'Pedido de demonstração para NF-e');
    INSERT INTO vendas.vnditns (codvnd, codprod, codund, qtde, vlrunit, vlrdsc, vlrtot)
    SELECT v_cod, p.cod, p.codund, 10, p.vlrvnd, 0, 10 * p.vlrvnd
      FROM (SELECT cod, codund, vlrvnd FROM estoque.prdto
             WHERE codemp = 1 AND codtrib = v_trib ORDER BY cod LIMIT 2) p;
    UPDATE vendas.vnd v
       SET vlrtotbrt = COALESCE((SELECT SUM(i.qtde * i.vlrunit) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0),
           vlrtotliq = COALESCE((SELECT SUM(i.vlrtot) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0)
     WHERE v.cod = v_cod;
    INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc)
    SELECT v_cod, (SELECT min(id) FROM financeiro.tb003), vlrtotliq, CURRENT_DATE + 30, '' FROM vendas.vnd
     WHERE cod = v_cod;
    PERFORM setval('vendas.vnd_cod_seq', GREATEST(v_cod, (SELECT last_value FROM vendas.vnd_cod_seq)));
END
$demo$;

INSERT INTO vendas.vndmsn (idemp, nome)
SELECT 1, 'Observação' WHERE NOT EXISTS (SELECT 1 FROM vendas.vndmsn WHERE idemp = 1);
