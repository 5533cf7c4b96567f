-- Demo sales for the commercial dashboard: company 1, spread over the last six months, in every status, with
-- items of the company's products and the customers of the demo. Running the file again adds nothing.
DO $demo$
DECLARE
    v_cod integer;
    v_n integer;
    v_status text;
    v_cli integer;
    v_fun integer;
BEGIN
    IF EXISTS (SELECT 1 FROM vendas.vnd WHERE obs LIKE 'Venda de demonstração do painel%') THEN
        RETURN;
    END IF;
    SELECT min(cod) INTO v_fun FROM geral.funcnr WHERE codemp = 1;
    FOR v_n IN 1..36 LOOP
        -- Mostly finished sales, then open orders, quotes, cancelled and binned ones.
        v_status := (ARRAY['F', 'F', 'F', 'A', 'O', 'F', 'C', 'A', 'F', 'L', 'O', 'F'])[1 + v_n % 12];
        SELECT cod INTO v_cli FROM geral.clientes WHERE codemp = 1 ORDER BY cod OFFSET v_n % 3 LIMIT 1;
        SELECT COALESCE(MAX(cod), 0) + 1 INTO v_cod FROM vendas.vnd;
        INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, hrslnc, codcli, codfun, idtipvnd, idfrmpgto, obs)
        VALUES (v_cod, 1, v_status, CURRENT_DATE - (v_n * 5), CURRENT_DATE - (v_n * 5) + make_time(8 + v_n % 10, 15, 0),
                v_cli, v_fun, 1 + v_n % 3, (SELECT min(id) FROM financeiro.tb003),
                'Venda de demonstração do painel ' || v_n);
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot)
        SELECT v_cod, p.cod, 1 + v_n % 4, COALESCE(p.vlrvnd, 0), 0, (1 + v_n % 4) * COALESCE(p.vlrvnd, 0)
          FROM (SELECT cod, vlrvnd FROM estoque.prdto WHERE codemp = 1 ORDER BY cod OFFSET v_n % 2 LIMIT 2) p;
        UPDATE vendas.vnd v
           SET vlrtotbrt = COALESCE((SELECT SUM(i.qtde * i.vlrunit) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0),
               vlrtotliq = COALESCE((SELECT SUM(i.vlrtot) FROM vendas.vnditns i WHERE i.codvnd = v.cod), 0)
         WHERE v.cod = v_cod;
    END LOOP;
    PERFORM setval('vendas.vnd_cod_seq', GREATEST(v_cod, (SELECT last_value FROM vendas.vnd_cod_seq)));
END
$demo$;
