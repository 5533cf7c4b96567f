-- Demo authorised NF-e of company 1 with its complete XML and one correction letter, and the company's DANFE
-- logo; running the file again adds nothing.
DO $demo$
DECLARE
    v_id    INTEGER;
    v_nnf   INTEGER;
    v_base  TEXT;
    v_soma  INTEGER := 0;
    v_peso  INTEGER := 2;
    v_dv    INTEGER;
    v_chave TEXT;
    v_prot  TEXT := '135260000012345';
BEGIN
    IF EXISTS (SELECT 1 FROM nfe.nfe WHERE idemp = 1 AND origem = 'demo-autorizada') THEN
        RETURN;
    END IF;
    SELECT COALESCE(MAX(nnf), 0) + 1 INTO v_nnf FROM nfe.nfe WHERE idemp = 1 AND mod = '55' AND serie = 1;
    v_base := '35' || to_char(CURRENT_DATE, 'YYMM') || '11222333000181' || '55' || '001' || lpad(v_nnf::text, 9, '0')
              || '1' || '00004321';
    FOR i IN REVERSE length(v_base)..1 LOOP
        v_soma := v_soma + substr(v_base, i, 1)::integer * v_peso;
        v_peso := CASE WHEN v_peso = 9 THEN 2 ELSE v_peso + 1 END;
    END LOOP;
    v_dv := 11 - (v_soma % 11);
    IF v_dv >= 10 THEN
        v_dv := 0;
    END IF;
    v_chave := v_base || v_dv::text;
    INSERT INTO nfe.nfe (idemp, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient, natop,
                         tpnf, regime, cli_nome, cli_cnpjcpf, cli_tipdoc, cli_email, cli_uf, cli_pais, cli_nomepais,
                         cli_consumidorfinal, indiedest, trans_frete, origem, situacao, cstat, msnstat, status,
                         idnfe, nprot, dtaaut, vl_doc, nfexml, xml_assinado, origem_xml)
    VALUES (1, 2, 1, 1, v_nnf, 1, 0, 1, 1, '55', CURRENT_DATE, CURRENT_DATE, 'Venda de mercadoria', 1, 1,
            'Cliente Demonstração', '12345678909', 'CPF', 'cliente@demo.invalid', 'SP', 1058, 'Brasil', TRUE, 9, 9,
            'demo-autorizada', 'Autorizada', 100, 'Autorizado o uso da NF-e', 'A', v_chave, v_prot, now(), 25.00,
            '<?xml version="1.0" encoding="UTF-8"?><nfeProc versao="4.00" xmlns="http://www.portalfiscal.inf.br/nfe">'
            || '<NFe><infNFe Id="NFe' || v_chave || '" versao="4.00"><ide><cUF>35</cUF><mod>55</mod><serie>1</serie>'
            || '<nNF>' || v_nnf || '</nNF><tpAmb>2</tpAmb></ide><total><ICMSTot><vNF>25.00</vNF></ICMSTot></total>'
            || '</infNFe></NFe><protNFe versao="4.00"><infProt><tpAmb>2</tpAmb><chNFe>' || v_chave || '</chNFe>'
            || '<nProt>' || v_prot || '</nProt><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>'
            || '</infProt></protNFe></nfeProc>',
            NULL, 'Banco')
    RETURNING id INTO v_id;
    INSERT INTO nfe.cce (idnfe, dhevento, tpevento, xcorrecao, status, xretorno, num_evento)
    VALUES (v_id, now(), 110110, 'Correção do endereço do destinatário: número 100', '135',
            'Evento registrado e vinculado a NF-e', 1);
    INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                                  cpf_cnpj, valor_total, chave, protocolo, status_fiscal, ambiente, origem)
    SELECT idemp, 'NFE', 55, id, nnf, serie, demi, cli_nome, cli_cnpjcpf, vl_doc, idnfe, nprot, 'AUTORIZADO', tpamb,
           'ERP'
      FROM nfe.nfe WHERE id = v_id
    ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
END
$demo$;

UPDATE public.cfg_impressora
   SET danfe_logo = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGOQ95sFAAGXAQhUPlGeAAAAAElFTkSuQmCC'
 WHERE idemp = 1 AND danfe_logo = '';
