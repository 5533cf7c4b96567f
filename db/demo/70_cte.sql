-- Demo CT-e: two drafts of company 1 with their index rows; running the file again adds nothing.
DO $demo$
BEGIN
    IF EXISTS (SELECT 1 FROM cte.cte WHERE idemp = 1 AND obs = 'Demonstração') THEN
        RETURN;
    END IF;
    INSERT INTO cte.cte (idemp, serie, numero, ambiente, cfop, natureza_carga, data_emissao, valor_total,
                         valor_receber, rntrc, produto_predominante, quantidade, und_quantidade, tomador_servico,
                         cmun_ini, xmun_ini, uf_ini, cmun_fim, xmun_fim, uf_fim, icms_situacao_tributaria, obs,
                         remetente_cpf_cnpj, remetente_razao_social, remetente_uf, remetente_cod_municipio,
                         remetente_municipio, destinatario_cpf_cnpj, destinatario_razao_social, destinatario_uf,
                         destinatario_cod_municipio, destinatario_municipio)
    VALUES (1, '1', 1, 2, '5353', 'Prestação de serviço de transporte', CURRENT_DATE, 1850.00, 1850.00, '12345678',
            'Papel A4', 120, '01', 0, '3550308', 'São Paulo', 'SP', '3509502', 'Campinas', 'SP', '00', 'Demonstração',
            '12345678000195', 'Papelaria Demonstração Ltda', 'SP', '3550308', 'São Paulo', '12345678909',
            'Cliente Demonstração', 'SP', '3509502', 'Campinas'),
           (1, '1', 2, 2, '6353', 'Prestação de serviço de transporte', CURRENT_DATE, 3200.00, 3200.00, '12345678',
            'Móveis', 2, '03', 3, '3550308', 'São Paulo', 'SP', '4106902', 'Curitiba', 'PR', '00', 'Demonstração',
            '12345678000195', 'Papelaria Demonstração Ltda', 'SP', '3550308', 'São Paulo', '98765432000110',
            'Comércio Curitiba Demonstração', 'PR', '4106902', 'Curitiba');
    INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, data_emissao, nome_cliente,
                                  cpf_cnpj, valor_total, status_fiscal, ambiente, origem)
    SELECT idemp, 'CTE', 57, id, numero, CAST(serie AS integer), data_emissao, destinatario_razao_social,
           destinatario_cpf_cnpj, valor_total, 'RASCUNHO', ambiente, 'ERP'
      FROM cte.cte WHERE idemp = 1 AND obs = 'Demonstração'
    ON CONFLICT (tipo, id_documento, empresa) DO NOTHING;
END
$demo$;
