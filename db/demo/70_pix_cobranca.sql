-- Company 1's PIX settings (no SMTP password: set it through pixconfig.salvar) and two monthly charges.
INSERT INTO config.pix_configuracao (idemp, pix_chave, pix_nome_titular, pix_cidade, smtp_host, smtp_porta,
                                     smtp_usuario, smtp_ssl, smtp_remet_nome, smtp_remet_email)
VALUES (1, 'financeiro@matriz.example.com', 'Matriz Comercio', 'São Paulo', 'smtp.example.com', 587,
        'financeiro@matriz.example.com', TRUE, 'Matriz Financeiro', 'financeiro@matriz.example.com')
ON CONFLICT (idemp) DO NOTHING;

INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc, ativo, obs)
SELECT 1, CAST(c.cod AS text), COALESCE(c.stafisjrd, 'F'), v.vlr, v.diavnc, 'S', v.obs
  FROM (VALUES ('Maria Aparecida Lima', 149.90, 10, 'Mensalidade de suporte'),
               ('Mercado Bom Preço Ltda', 1250.00, 5, 'Contrato de manutenção')) AS v (nome, vlr, diavnc, obs)
  JOIN geral.clientes c ON c.codemp = 1 AND c.nome = v.nome
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb_cobranca_prog p WHERE p.idemp = 1 AND p.idfav = CAST(c.cod AS text));
