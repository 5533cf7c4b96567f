-- Demo portal access of customer "Mercado Bom Preço Ltda" (company 1, portal "demo"; login its CNPJ digits).
-- The password is the administrator's (psql variable admin_senha), stored in the legacy salted MD5 form; the
-- first login rewrites it as Argon2id.
WITH s AS (SELECT '{' || upper(replace(CAST(gen_random_uuid() AS text), '-', '')) || '}' AS salt)
INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo, trocar_senha)
SELECT c.codemp, c.cod, c.cgc, md5(s.salt || ':' || btrim(:'admin_senha')), s.salt, TRUE, FALSE
  FROM geral.clientes c, s
 WHERE c.codemp = 1 AND c.cgc = '45997418000153'
ON CONFLICT (idemp, codcli) DO UPDATE SET senha_hash = EXCLUDED.senha_hash, senha_salt = EXCLUDED.senha_salt,
                                          ativo = TRUE;
