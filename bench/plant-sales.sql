-- The sales history of the reports scenario: 300000 sales of company 1 spread evenly over the last 100 years, two
-- items each, with 2000 customers and 500 products of their own (in one transaction: psql -1).
INSERT INTO geral.clientes (codemp, nome, cpf, stafisjrd)
SELECT 1, 'Cliente bench ' || g, lpad(g::text, 11, '0'), CASE WHEN g % 5 = 0 THEN 'J' ELSE 'F' END
  FROM generate_series(1, 2000) g;
INSERT INTO estoque.prdto (codemp, nome, codctaprd, vlrcustounit, staprod)
SELECT 1, 'Produto bench ' || g, 1 + g % 2, 5 + g % 40, TRUE FROM generate_series(1, 500) g;
CREATE TEMP TABLE bench_cli AS
SELECT row_number() OVER (ORDER BY cod) - 1 AS n, cod FROM geral.clientes WHERE nome LIKE 'Cliente bench %';
CREATE TEMP TABLE bench_prd AS
SELECT row_number() OVER (ORDER BY cod) - 1 AS n, cod FROM estoque.prdto WHERE nome LIKE 'Produto bench %';
INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, codfun, dtalnc, hrslnc, idtipvnd, idfrmpgto, vlrtotbrt, vlrtotliq,
                        obs)
SELECT nextval('vendas.vnd_cod_seq'), 1, (ARRAY['F','F','F','F','F','F','A','A','O','O','C','L'])[1 + s.g % 12],
       c.cod, 1 + s.g % 2, s.d, s.d + (s.g % 86400) * interval '1 second', 1 + s.g % 3, 1 + s.g % 3,
       10 + s.g % 990, 10 + s.g % 990, 'bench'
  FROM (SELECT g, CURRENT_DATE - CAST(g * 36525 / 300000 AS integer) AS d FROM generate_series(1::bigint, 300000) g) s
  JOIN bench_cli c ON c.n = (s.g * 7919) % 2000;
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot)
SELECT v.cod, p.cod, 1 + k, (v.vlrtotliq / 2) / (1 + k), v.vlrtotliq / 2
  FROM vendas.vnd v
 CROSS JOIN generate_series(0, 1) k
  JOIN bench_prd p ON p.n = (v.cod * 31 + k * 17) % 500
 WHERE v.obs = 'bench';
ANALYZE;
