-- Demo NFS-e of company 1: the tax configuration of the current and the previous month, a service order and two
-- drafts, one made from that order; running the file again adds nothing.
INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             regime_retencao, validade_inicial, validade_final, fonte, observacao,
                                             criado_por, atualizado_por)
SELECT 1, m, 6.0, 5.0, 'NAO_RETER', m, (m + INTERVAL '1 month - 1 day')::date, 'Contabilidade', 'Demonstração', 1, 1
  FROM (VALUES (date_trunc('month', CURRENT_DATE)::date),
               ((date_trunc('month', CURRENT_DATE) - INTERVAL '1 month')::date)) AS meses(m)
ON CONFLICT (idemp, competencia) DO NOTHING;

DO $demo$
DECLARE
    v_os INTEGER;
BEGIN
    IF EXISTS (SELECT 1 FROM nfse.nfse WHERE idemp = 1) THEN
        RETURN;
    END IF;
    SELECT min(cod) INTO v_os FROM servico.os WHERE codemp = 1;
    IF v_os IS NULL THEN
        INSERT INTO servico.os (codemp, staos) VALUES (1, 'C') RETURNING cod INTO v_os;
    END IF;
    INSERT INTO nfse.nfse (idemp, idos, numero, dtamss, status, ambiente, tomador_cpfcnpj, tomador_cnpj, tomador_cpf,
                           tomador_razao, tomador_end, tomador_num, tomador_bairro, tomador_codmuncp, tomador_cep,
                           tomador_muncp, tomador_uf, tomador_email, srv_codigocnae, srv_qtde, srv_vlrunit,
                           srv_discriminacao, valorservicos, basecalculo, valorliquidonfse, aliquota,
                           situacaotributaria, resp_retencao, exigibilidadeiss)
    VALUES (1, v_os, 1, date_trunc('day', now()), 'RASCUNHO', 2, '45.723.174/0001-10', '45723174000110', '',
            'Cliente Serviços Demo Ltda', 'Rua das Flores', '100', 'Centro', '3550308', '01001000', 'São Paulo',
            'SP', 'contato@cliente.demo', '14.01', 1, 350, 'Manutenção preventiva (OS ' || v_os || ')', 350, 350,
            350, 5, 0, 0, 1),
           (1, NULL, 2, date_trunc('day', now()), 'RASCUNHO', 2, '123.456.789-09', '', '12345678909', 'Maria Demo', 'Av. Paulista',
            '1000', 'Bela Vista', '3550308', '01310100', 'São Paulo', 'SP', 'maria@cliente.demo', '17.01', 2, 120.25,
            'Consultoria', 240.5, 240.5, 240.5, 5, 0, 0, 1);
    INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                                  cpf_cnpj, valor_total, status_fiscal, ambiente, origem)
    SELECT idemp, 'NFSE', 99, id, numero, serie, dtamss, tomador_razao, tomador_cpfcnpj, valorservicos, 'RASCUNHO', 2,
           'ERP'
      FROM nfse.nfse WHERE idemp = 1
    ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
END
$demo$;
