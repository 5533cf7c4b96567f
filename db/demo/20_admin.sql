-- Demo administrator. The password comes from the provisioning script (psql variable admin_senha) and is
-- stored in the legacy MD5 form; the first login rewrites it as Argon2id.
INSERT INTO usuario."user" (login, senha, nome, email, status, troca_senha,
                            md_financeiro, md_compras, md_config, md_estoque, md_vendas,
                            acesso_financeiro, acesso_compras, acesso_config, acesso_estoque, acesso_vendas)
VALUES ('admin', md5(btrim(:'admin_senha')), 'Administrador', 'admin@demo.invalid', TRUE, FALSE,
        TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE)
ON CONFLICT ((lower(login))) DO UPDATE SET senha = EXCLUDED.senha, status = TRUE;

-- Access to the first company of each group; company 2 is reached through the group of company 1.
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
SELECT u.cod, e.cod, TRUE
  FROM usuario."user" u CROSS JOIN public.empresa e
 WHERE lower(u.login) = 'admin' AND e.cod IN (1, 3)
ON CONFLICT (cod_user, cod_empresa) DO NOTHING;

INSERT INTO usuario.config (coduser)
SELECT cod FROM usuario."user" WHERE lower(login) = 'admin'
ON CONFLICT (coduser) DO NOTHING;
