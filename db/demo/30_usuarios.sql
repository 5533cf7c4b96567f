-- Demo users for the login rules. They share the administrator's password (psql variable admin_senha):
-- legado_md5 and legado_texto hold it in the two legacy forms, which their first login rewrites as Argon2id;
-- inativo is deactivated; restrito works in company 1 and has its access to company 2 revoked, which wins
-- over the group of company 1. Company 3 belongs to another group.
INSERT INTO usuario."user" (login, senha, nome, email, status, md_vendas, acesso_vendas)
VALUES ('legado_md5', md5(btrim(:'admin_senha')), 'Usuário com senha MD5 legada', 'md5@demo.invalid',
        TRUE, TRUE, TRUE),
       ('legado_texto', btrim(:'admin_senha'), 'Usuário com senha em texto legada', 'texto@demo.invalid',
        TRUE, TRUE, TRUE),
       ('inativo', md5(btrim(:'admin_senha')), 'Usuário desativado', 'inativo@demo.invalid', FALSE, TRUE, TRUE),
       ('restrito', md5(btrim(:'admin_senha')), 'Usuário com acesso revogado', 'restrito@demo.invalid',
        TRUE, TRUE, TRUE)
ON CONFLICT ((lower(login))) DO NOTHING;

INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
SELECT u.cod, a.empresa, a.status
  FROM (VALUES ('legado_md5', 1, TRUE), ('legado_texto', 1, TRUE), ('inativo', 1, TRUE),
               ('restrito', 1, TRUE), ('restrito', 2, FALSE)) AS a (login, empresa, status)
  JOIN usuario."user" u ON lower(u.login) = a.login
ON CONFLICT (cod_user, cod_empresa) DO NOTHING;
