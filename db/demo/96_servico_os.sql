-- Demo service orders of company 1 in several statuses, with parts, services, a technician, timeline rows and the
-- message types they use. Running the file again adds nothing.
INSERT INTO vendas.vndmsn (idemp, nome)
SELECT 1, n FROM (VALUES ('Sistema'), ('Contato com cliente')) v (n)
 WHERE NOT EXISTS (SELECT 1 FROM vendas.vndmsn m WHERE m.idemp = 1 AND m.nome = v.n);

DO $demo$
DECLARE
    v_cli integer;
    v_fun integer;
    v_prd integer;
    v_msn integer;
    v_os integer;
    v_sta text;
    v_n integer := 0;
BEGIN
    IF EXISTS (SELECT 1 FROM servico.os WHERE obs = 'OS de demonstração') THEN
        RETURN;
    END IF;
    SELECT min(cod) INTO v_cli FROM geral.clientes WHERE codemp = 1;
    SELECT min(cod) INTO v_fun FROM geral.funcnr WHERE codemp = 1;
    SELECT min(cod) INTO v_prd FROM estoque.prdto WHERE codemp = 1;
    SELECT min(id) INTO v_msn FROM vendas.vndmsn WHERE idemp = 1;
    FOREACH v_sta IN ARRAY ARRAY['A', 'E', 'P', 'C', 'F'] LOOP
        v_n := v_n + 1;
        INSERT INTO servico.os (codemp, codcli, codfun, staos, dtalnc, dtaentrg, obs, coduser, eqp_dsc, eqp_marca,
                                eqp_modelo, eqp_serieplc, eqp_defeito, garantiadias, prioridade)
        VALUES (1, v_cli, v_fun, v_sta, CURRENT_DATE - 10 + v_n, CURRENT_DATE + v_n, 'OS de demonstração', 1,
                'Notebook', 'Dell', 'Inspiron ' || v_n, 'SN-DEMO-' || v_n, 'Não liga', 90,
                CASE WHEN v_n = 2 THEN 'alta' ELSE 'normal' END)
        RETURNING cod INTO v_os;
        IF v_prd IS NOT NULL THEN
            INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, hist, staitem)
            VALUES (v_os, v_prd, 1, 150, 0, 150, 'Peça de reposição', 'pendente');
            INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot, hist)
            VALUES (v_os, v_prd, 2, 80, 10, 144, 'Mão de obra');
        END IF;
        IF v_fun IS NOT NULL THEN
            INSERT INTO servico.ostec (idos, idfunc, dsc) VALUES (v_os, v_fun, 'Diagnóstico e reparo');
        END IF;
        IF v_msn IS NOT NULL THEN
            INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
            VALUES (1, v_os, 1, v_msn, now(), 'OS aberta na recepção');
        END IF;
        PERFORM servico.os_atualiza_total(v_os);
    END LOOP;
END
$demo$;

-- An open cash session of company 1 to finish orders against, when the point-of-sale demo opened none.
WITH aberta AS (
    INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt, vlrabrt, vlrfchm)
    SELECT 1, c.cod, 'A', now(), 1, 0, 0
      FROM vendas.caixa c
     WHERE c.codemp = 1 AND c.nome = 'Caixa 02'
       AND NOT EXISTS (SELECT 1 FROM vendas.ctrlcx s WHERE s.codemp = 1 AND (s.status = 'A' OR s.dtafch IS NULL))
    RETURNING codcx
)
UPDATE vendas.caixa SET staabtrfch = TRUE WHERE cod IN (SELECT codcx FROM aberta);

-- A photo and a customer's signature on the first demo order; their files ship in db/demo/storage, which
-- `make run` copies into the demo tenant's folder of the server's storage (paths here are inside that folder).
INSERT INTO servico.os_foto (idos, categoria, tipo, nome_usuario, obs, tamanho_hd, tamanho_thumb, caminho_hd,
                             caminho_thumb)
SELECT o.cod, 'geral', 'entrada', 'Administrador', 'Equipamento na chegada', 34, 34, 'demo/os/foto-hd.webp',
       'demo/os/foto-thumb.webp'
  FROM servico.os o
 WHERE o.obs = 'OS de demonstração' AND o.codemp = 1
   AND NOT EXISTS (SELECT 1 FROM servico.os_foto f WHERE f.caminho_hd = 'demo/os/foto-hd.webp')
 ORDER BY o.cod
 LIMIT 1;
INSERT INTO servico.os_assinatura (idos, tipo, nome_cliente, nome_usuario, caminho, tamanho)
SELECT o.cod, 'cliente', 'Cliente de demonstração', 'Administrador', 'demo/os/assinatura.png', 67
  FROM servico.os o
 WHERE o.obs = 'OS de demonstração' AND o.codemp = 1
 ORDER BY o.cod
 LIMIT 1
ON CONFLICT (idos, tipo) DO NOTHING;
