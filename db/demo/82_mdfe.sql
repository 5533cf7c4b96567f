-- Demo MDF-e of company 1: a road draft with a conductor, a trailer, one CT-e and one NF-e; running the file again
-- adds nothing.
DO $demo$
DECLARE
    v_id INTEGER;
BEGIN
    IF EXISTS (SELECT 1 FROM mdfe.mdfe WHERE idemp = 1) THEN
        RETURN;
    END IF;
    INSERT INTO mdfe.mdfe (idemp, ide_cuf, ide_tpamb, ide_tpemit, ide_modelo, ide_serie, ide_nmdf, ide_cmdf, ide_modal,
                           ide_dhemi, ide_tpemis, ide_ufini, ide_uffim, rodo_rntrc, rodo_veictracao_cint,
                           rodo_veictracao_placa, rodo_veictracao_renavam, rodo_veictracao_tara,
                           rodo_veictracao_capkg, rodo_veictracao_capm3, rodo_veictracao_tprod, rodo_veictracao_tpcar,
                           rodo_veictracao_uf, crg_cmun, crg_xmun, prodpred_xprod, prodpred_tpcarga, prodpred_ncm,
                           tot_vcarga, tot_cunid, tot_qcarga, infcpl, status, cstat)
    VALUES (1, 35, 2, 2, 58, 1, 1, 12345678, 1, date_trunc('minute', LOCALTIMESTAMP), 1, 'SP', 'PR', '12345678',
            'CAV01', 'ABC1D23', '00123456789', 9000, 30000, 90, 3, 2, 'SP', 3550308, 'São Paulo',
            'Peças automotivas', '05', '87089990', 15000.00, 1, 1200.5000, 'Carga de demonstração', 'L', 0)
    RETURNING id INTO v_id;
    INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf) VALUES (v_id, 'José da Silva', '12345678909');
    INSERT INTO mdfe.mdfe_veic_reboque (idmdfe, cint, placa, renavam, tara, capkg, capm3, tpcar, uf)
    VALUES (v_id, 'REB01', 'XYZ9A87', '00987654321', 6000, 25000, 80, '02', 'SP');
    INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, segcodbarra, codmun, nomemun)
    VALUES (v_id, '35250311222333000181570010000000011000000010', '', '4106902', 'Curitiba');
    INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, segcodbarra, codmun, nomemun)
    VALUES (v_id, '35250311222333000181550010000000011000000015', '', '4106902', 'Curitiba');
    INSERT INTO mdfe.mdfe_percurso (idmdfe, nome) VALUES (v_id, 'SP'), (v_id, 'PR');
END
$demo$;

-- The drafts' rows of the fiscal document index, as the server writes them (also for a tenant made before the demo
-- wrote them).
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                              valor_total, status_fiscal, status_operacional, ambiente, origem, possui_xml, possui_pdf)
SELECT m.idemp, 'MDFE', 58, m.id, NULLIF(m.ide_nmdf, 0), NULLIF(m.ide_serie, 0), m.ide_dhemi,
       NULLIF(concat_ws(' -> ', NULLIF(m.ide_ufini, ''), NULLIF(m.ide_uffim, '')), ''),
       COALESCE(m.tot_vcarga, 0), 'RASCUNHO', 'PENDENTE', COALESCE(NULLIF(m.ide_tpamb, 0), 2), 'ERP', FALSE, FALSE
  FROM mdfe.mdfe m
 WHERE m.idemp = 1 AND COALESCE(m.status, 'L') = 'L'
ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
