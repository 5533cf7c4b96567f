-- Demo NF-e: one draft of company 1 with two items and one instalment; running the file again adds nothing.
DO $demo$
DECLARE
    v_id INTEGER;
BEGIN
    IF EXISTS (SELECT 1 FROM nfe.nfe WHERE idemp = 1 AND origem = 'demo') THEN
        RETURN;
    END IF;
    INSERT INTO nfe.nfe (idemp, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient, natop,
                         tpnf, regime, cli_nome, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num, cli_bairro, cli_cep,
                         cli_codcidade, cli_nomecidade, cli_uf, cli_pais, cli_nomepais, cli_consumidorfinal,
                         indiedest, trans_frete, origem, situacao, cstat, msnstat, status)
    VALUES (1, 2, 1, 1,
            (SELECT COALESCE(MAX(nnf), 0) + 1 FROM nfe.nfe WHERE idemp = 1 AND mod = '55' AND serie = 1),
            1, 0, 1, 1, '55', CURRENT_DATE, CURRENT_DATE, 'Venda de mercadoria', 1, 1, 'Cliente Demonstração',
            '12345678909', 'CPF', 'Rua das Flores', 100, 'Centro', '01001000', 3550308, 'São Paulo', 'SP', 1058,
            'Brasil', TRUE, 9, 9, 'demo', 'Em Digitação', 0, '', 'A')
    RETURNING id INTO v_id;
    INSERT INTO nfe.nfeprod (idnfe, idprod, nomeprd, ncm, cst, cfop, und, qtda, vunit, vtot, vtotb, orig)
    VALUES (v_id, NULL, 'Caneta azul', '96081000', 102, 5102, 'UN', 10, 2.50, 25.00, 25.00, 0),
           (v_id, NULL, 'Caderno 96 folhas', '48202000', 102, 5102, 'UN', 2, 18.90, 37.80, 37.80, 0);
    INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc)
    VALUES (v_id, (SELECT min(id) FROM financeiro.tb003), CURRENT_DATE + 30, 62.80);
    INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                                  cpf_cnpj, valor_total, status_fiscal, ambiente, origem)
    SELECT idemp, 'NFE', 55, id, nnf, serie, demi, cli_nome, cli_cnpjcpf, 0, 'RASCUNHO', tpamb, 'ERP'
      FROM nfe.nfe WHERE id = v_id
    ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
END
$demo$;
