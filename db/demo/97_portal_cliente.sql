-- What the demo portal customer ("Mercado Bom Preço Ltda", company 1) sees: the wholesale price table, a recent
-- order, a service order, an open receivable and an authorised NF-e with its XML.
DO $demo$
DECLARE
    v_cli   integer;
    v_vnd   integer;
    v_chave text := '35' || to_char(CURRENT_DATE, 'YYMM') || '11222333000181550010000090111' || '00009011';
    v_soma  integer := 0;
BEGIN
    -- The key's check digit: mod 11 over weights 2..9 from the right, as every reader of keys checks it.
    FOR i IN 1..43 LOOP
        v_soma := v_soma + substr(v_chave, 44 - i, 1)::integer * (2 + (i - 1) % 8);
    END LOOP;
    v_chave := v_chave || CASE WHEN v_soma % 11 < 2 THEN 0 ELSE 11 - v_soma % 11 END;
    SELECT cod INTO v_cli FROM geral.clientes WHERE codemp = 1 AND cgc = '45997418000153' LIMIT 1;
    IF v_cli IS NULL OR EXISTS (SELECT 1 FROM vendas.vnd WHERE codemp = 1 AND codcli = v_cli
                                                        AND obs = 'Pedido de demonstração do portal') THEN
        RETURN;
    END IF;
    UPDATE geral.clientes SET idtbprc = 2 WHERE cod = v_cli;

    SELECT COALESCE(max(cod), 0) + 1 INTO v_vnd FROM vendas.vnd;
    INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc, vlrtotbrt, vlrtotliq, obs)
    VALUES (v_vnd, 1, v_cli, 'A', CURRENT_DATE - 3, 12.42, 12.42, 'Pedido de demonstração do portal');
    INSERT INTO vendas.vnditns (codvnd, codprod, codund, qtde, vlrunit, vlrtot)
    SELECT v_vnd, p.cod, p.codund, 10, round(p.vlrvnd * 0.92, 2), 10 * round(p.vlrvnd * 0.92, 2)
      FROM estoque.prdto p WHERE p.codemp = 1 AND p.codint IN ('PAR-M8', 'POR-M8');
    PERFORM setval('vendas.vnd_cod_seq', GREATEST(v_vnd, (SELECT last_value FROM vendas.vnd_cod_seq)));

    INSERT INTO servico.os (codemp, codcli, staos, dtalnc, dtaentrg, eqp_dsc, eqp_marca, eqp_modelo, eqp_defeito,
                            vlrtotliq)
    VALUES (1, v_cli, 'E', CURRENT_DATE - 2, CURRENT_DATE + 5, 'Balança de balcão', 'Filizola', 'BP-15',
            'Não liga', 180.00);

    INSERT INTO financeiro.tb001 (idemp, tiplnc, status, tipfav, idfav, ndoc, histcmp, dtaemiss, dtavnc, vlr, vlrsld)
    VALUES (1, 'C', 'A', 'C', v_cli, 'PORTAL-1', 'Pedido de demonstração do portal', CURRENT_DATE - 3,
            CURRENT_DATE + 27, 12.42, 12.42);

    INSERT INTO nfe.nfe (idemp, tpamb, serie, nnf, mod, demi, cli_nome, cli_cnpjcpf, situacao, cstat, status, idnfe,
                         nprot, vl_doc, nfexml)
    VALUES (1, 2, 1, 9011, '55', CURRENT_DATE - 3, 'Mercado Bom Preço Ltda', '45997418000153', 'Autorizada', 100,
            'A', v_chave, '135000000009011', 12.42,
            '<?xml version="1.0" encoding="UTF-8"?><nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe">'
            || '<NFe><infNFe Id="NFe' || v_chave || '" versao="4.00"><ide><mod>55</mod><serie>1</serie>'
            || '<nNF>9011</nNF><tpAmb>2</tpAmb></ide></infNFe></NFe><protNFe versao="4.00"><infProt>'
            || '<chNFe>' || v_chave || '</chNFe><nProt>135000000009011</nProt><cStat>100</cStat></infProt>'
            || '</protNFe></nfeProc>');
END
$demo$;

-- The authorised NF-e's row of the fiscal document index, with its key and protocol (also for a tenant made before
-- the demo wrote it).
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                              cpf_cnpj, valor_total, chave, protocolo, status_fiscal, ambiente, origem, possui_xml)
SELECT idemp, 'NFE', 55, id, nnf, serie, demi, cli_nome, cli_cnpjcpf, vl_doc, idnfe, nprot, 'AUTORIZADO', tpamb, 'ERP',
       TRUE
  FROM nfe.nfe
 WHERE idemp = 1 AND mod = '55' AND serie = 1 AND nnf = 9011 AND situacao = 'Autorizada'
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
