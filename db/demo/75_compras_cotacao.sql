-- Demo purchasing of company 1 for the quotation screens and the purchasing and stock dashboards: two quotations
-- with their suppliers' offers, one order in each status at its stage, and a pending receipt divergence. Running
-- the file again adds nothing.
DO $demo$
DECLARE
    v_frn integer;
    v_frn2 integer;
    v_cot integer;
    v_cmp integer;
    v_ent integer;
    v_msn integer;
BEGIN
    SELECT cod INTO v_frn FROM geral.frndor WHERE nome = 'Distribuidora Paulista de Alimentos Ltda';
    SELECT cod INTO v_frn2 FROM geral.frndor WHERE nome = 'Embalagens Campinas Ltda';
    IF v_frn IS NULL OR EXISTS (SELECT 1 FROM compras.cotcao WHERE protocolo = 'COT-DEMO-1') THEN
        RETURN;
    END IF;

    INSERT INTO compras.cmpmsn (nome) VALUES ('Cotação'), ('Aprovação'), ('Aguardando entrega');
    SELECT id INTO v_msn FROM compras.cmpmsn WHERE nome = 'Aprovação' ORDER BY id LIMIT 1;

    INSERT INTO compras.cotcao (idemp, status, dtacd, protocolo, obs, idresp)
    VALUES (1, 'A', now() - INTERVAL '2 days', 'COT-DEMO-1', 'Reposição de fixadores',
            (SELECT cod FROM usuario."user" WHERE login = 'admin'))
    RETURNING id INTO v_cot;
    INSERT INTO compras.cotcaoitens (idcotcao, idprod, qtde, idund)
    SELECT v_cot, p.cod, v.qtde, (SELECT cod FROM estoque.und WHERE nome = 'UN' ORDER BY cod LIMIT 1)
      FROM (VALUES ('PAR-M8', 1000), ('POR-M8', 1000)) AS v (codint, qtde)
      JOIN estoque.prdto p ON p.codemp = 1 AND p.codint = v.codint;
    INSERT INTO compras.cotcaoitens (idcotcao, nomeprod, qtde, obs) VALUES (v_cot, 'Arruela lisa M8', 500, 'Inox');
    INSERT INTO compras.cotcaoofertas (idcotcao, idcotcaoitens, idfrn, nomefrn, contatofrn, fonefrn, codicaopgto,
                                       vlrunit, dtaent)
    SELECT v_cot, i.id, o.idfrn, o.nomefrn, o.contato, o.fone, '30/60 dias', o.preco * (1 + i.id % 3 * 0.05),
           CURRENT_DATE + o.prazo
      FROM compras.cotcaoitens i
     CROSS JOIN (VALUES (v_frn, 'Dist. Paulista', 'Paula', '1140041234', 0.36, 7),
                        (v_frn2, 'Emb. Campinas', 'Carlos', '1932324545', 0.33, 12)) AS o (idfrn, nomefrn, contato,
                                                                                          fone, preco, prazo)
     WHERE i.idcotcao = v_cot AND i.nomeprod IS NULL;

    INSERT INTO compras.cotcao (idemp, status, dtacd, dtabx, protocolo, obs, obsreturn)
    VALUES (1, 'F', now() - INTERVAL '40 days', now() - INTERVAL '35 days', 'COT-DEMO-2', 'Cabos elétricos',
            'Aprovada a oferta da Dist. Paulista')
    RETURNING id INTO v_cot;
    INSERT INTO compras.cotcaoitens (idcotcao, idprod, qtde, idund)
    SELECT v_cot, p.cod, 200, (SELECT cod FROM estoque.und WHERE nome = 'M' ORDER BY cod LIMIT 1)
      FROM estoque.prdto p WHERE p.codemp = 1 AND p.codint = 'CAB-25';
    INSERT INTO compras.cotcaoofertas (idcotcao, idcotcaoitens, idfrn, nomefrn, codicaopgto, vlrunit, dtaent)
    SELECT v_cot, i.id, v_frn, 'Dist. Paulista', '28 dias', 1.60, CURRENT_DATE - 30
      FROM compras.cotcaoitens i WHERE i.idcotcao = v_cot;

    -- One order per status (open, partly received, finished, cancelled, in the bin), dated over the last months.
    INSERT INTO compras.cmp (idemp, idfrn, ndoc, serie, dtaemissao, dtaentrada, dtaprevent, obs, status, totvlrprod,
                             totvlrnota, idmsn)
    VALUES (1, v_frn, 'PC-DEMO-2', '1', CURRENT_DATE - 45, NULL, CURRENT_DATE - 15, 'Pedido atrasado', 'A', 320, 320,
            v_msn),
           (1, v_frn, 'PC-DEMO-3', '1', CURRENT_DATE - 20, NULL, CURRENT_DATE + 5, 'Parcialmente recebido', 'P',
            180, 180, NULL),
           (1, v_frn, 'PC-DEMO-4', '1', CURRENT_DATE - 60, CURRENT_DATE - 52, NULL, 'Recebido', 'F', 540, 540, NULL),
           (1, v_frn, 'PC-DEMO-5', '1', CURRENT_DATE - 90, CURRENT_DATE - 84, NULL, 'Recebido', 'F', 260, 260, NULL),
           (1, v_frn, 'PC-DEMO-6', '1', CURRENT_DATE - 30, NULL, NULL, 'Cancelado pelo fornecedor', 'C', 95, 95, NULL),
           (1, v_frn, 'PC-DEMO-7', '1', CURRENT_DATE - 10, NULL, NULL, 'Na lixeira', 'L', 12, 12, NULL);

    -- A receipt of the open demonstration order that brought less than was ordered, still to be handled.
    SELECT id INTO v_cmp FROM compras.cmp WHERE idemp = 1 AND ndoc = 'PC-DEMO-1' ORDER BY id LIMIT 1;
    SELECT id INTO v_ent FROM compras.entrada WHERE idemp = 1 AND ndoc = '4512' ORDER BY id LIMIT 1;
    IF v_cmp IS NOT NULL AND v_ent IS NOT NULL THEN
        INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, iditem_pedido, iditem_entrada, codprd,
                                                     tipo, esperado, recebido, diferenca, observacao)
        SELECT 1, v_cmp, v_ent, 1, 0, p.cod, 'QUANTIDADE', 500, 480, -20, 'Faltaram 20 unidades'
          FROM estoque.prdto p WHERE p.codemp = 1 AND p.codint = 'PAR-M8'
        ON CONFLICT DO NOTHING;
    END IF;
END
$demo$;
