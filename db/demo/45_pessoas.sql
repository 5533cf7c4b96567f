-- Demo customers, suppliers and employees of the demo companies (1 and 2 one group, 3 another).
INSERT INTO geral.municipio (cod, nome, uf)
VALUES (3550308, 'São Paulo', 'SP'), (3509502, 'Campinas', 'SP'), (4106902, 'Curitiba', 'PR')
ON CONFLICT (cod) DO NOTHING;

INSERT INTO geral.clientes (codemp, nome, nomefnt, stafisjrd, cpf, cgc, fone, email, endrco, numend, bairro, cep,
                            codmun, nomemun, uf, dtacad, ativo, consumidorfinal, cmpemp)
SELECT v.codemp, v.nome, v.nomefnt, v.stafisjrd, v.cpf, v.cgc, v.fone, v.email, v.endrco, v.numend, v.bairro, v.cep,
       v.codmun, v.nomemun, v.uf, now(), TRUE, v.consumidorfinal, v.cmpemp
  FROM (VALUES
        (1, 'CONSUMIDOR FINAL', '', 'F', '', '', '', '', '', NULL::integer, '', '', NULL::integer, 'São Paulo', 'SP',
         TRUE, TRUE),
        (1, 'Maria Aparecida Lima', '', 'F', '52998224725', '', '11987654321', 'maria.lima@example.com',
         'Rua Augusta', 1500, 'Consolação', '01304001', 3550308, 'São Paulo', 'SP', TRUE, FALSE),
        (1, 'Mercado Bom Preço Ltda', 'Bom Preço', 'J', '', '45997418000153', '1133334444',
         'compras@bompreco.example.com', 'Avenida Paulista', 900, 'Bela Vista', '01310100', 3550308, 'São Paulo',
         'SP', FALSE, FALSE),
        (2, 'João Batista Souza', '', 'F', '11144477735', '', '19991234567', 'joao.souza@example.com',
         'Rua Barão de Jaguara', 300, 'Centro', '13015002', 3509502, 'Campinas', 'SP', TRUE, FALSE),
        (3, 'Oficina Curitiba Ltda', 'Oficina CWB', 'J', '', '19131243000197', '4130301234', '',
         'Rua XV de Novembro', 50, 'Centro', '80020310', 4106902, 'Curitiba', 'PR', FALSE, FALSE))
       AS v (codemp, nome, nomefnt, stafisjrd, cpf, cgc, fone, email, endrco, numend, bairro, cep, codmun, nomemun,
             uf, consumidorfinal, cmpemp)
 WHERE NOT EXISTS (SELECT 1 FROM geral.clientes c WHERE c.codemp = v.codemp AND c.nome = v.nome);

INSERT INTO geral.clientesend (codcli, tpoend, endrco, numend, bairro, cep, uf, codmuncp)
SELECT c.cod, 'ENTREGA', 'Rua da Consolação', 200, 'Consolação', '01302000', 'SP', 3550308
  FROM geral.clientes c
 WHERE c.nome = 'Maria Aparecida Lima'
   AND NOT EXISTS (SELECT 1 FROM geral.clientesend e WHERE e.codcli = c.cod);

INSERT INTO geral.clientestel (codcli, tpotel, dddtel, numtel, cnt, email, fnlemail)
SELECT c.cod, 'COMERCIAL', '11', '33334444', 'Carlos', 'carlos@bompreco.example.com', 'NFE'
  FROM geral.clientes c
 WHERE c.nome = 'Mercado Bom Preço Ltda'
   AND NOT EXISTS (SELECT 1 FROM geral.clientestel t WHERE t.codcli = c.cod);

INSERT INTO geral.clientes_limite (codcli, limite_credito, limite_utilizado, limite_ultima_analise, limite_validade,
                                   limite_observacao, limite_status, limite_tipo)
SELECT c.cod, 5000, 1200, CURRENT_DATE, CURRENT_DATE + 180, 'Análise anual', 'APROVADO', 'PADRAO'
  FROM geral.clientes c
 WHERE c.nome = 'Mercado Bom Preço Ltda'
   AND NOT EXISTS (SELECT 1 FROM geral.clientes_limite l WHERE l.codcli = c.cod);

INSERT INTO geral.clientescrd (idcli, dtacd, hist, vlr, tipcd)
SELECT c.cod, now(), 'Crédito de devolução', 150, 'C'
  FROM geral.clientes c
 WHERE c.nome = 'Maria Aparecida Lima'
   AND NOT EXISTS (SELECT 1 FROM geral.clientescrd r WHERE r.idcli = c.cod);

-- Suppliers are numbered over the whole table.
INSERT INTO geral.frndor (cod, codemp, nome, nomefnt, stafisjrd, cgc, fone, email, endrco, numend, bairro, cep,
                          codmun, nomemun, uf, cmpemp, dtacad, dtaultalt)
SELECT (SELECT COALESCE(MAX(cod), 0) FROM geral.frndor) + v.ordem, v.codemp, v.nome, v.nomefnt, 'J', v.cgc, v.fone,
       v.email, v.endrco, v.numend, v.bairro, v.cep, v.codmun, v.nomemun, v.uf, v.cmpemp, CURRENT_DATE, CURRENT_DATE
  FROM (VALUES
        (1, 1, 'Distribuidora Paulista de Alimentos Ltda', 'Dist. Paulista', '60701190000104', '1140041234',
         'vendas@distpaulista.example.com', 'Rua do Gasômetro', 120, 'Brás', '03004000', 3550308, 'São Paulo', 'SP',
         TRUE),
        (2, 2, 'Embalagens Campinas Ltda', 'Emb. Campinas', '33000167000101', '1932324545', '', 'Rua Dr. Quirino',
         45, 'Centro', '13015081', 3509502, 'Campinas', 'SP', FALSE))
       AS v (ordem, codemp, nome, nomefnt, cgc, fone, email, endrco, numend, bairro, cep, codmun, nomemun, uf, cmpemp)
 WHERE NOT EXISTS (SELECT 1 FROM geral.frndor f WHERE f.nome = v.nome);
DO $demo$
BEGIN
    PERFORM setval(pg_get_serial_sequence('geral.frndor', 'cod'), (SELECT max(cod) FROM geral.frndor));
END
$demo$;

INSERT INTO geral.frndortel (codfrn, tpotel, dddtel, numtel, cnt)
SELECT f.cod, 'COMERCIAL', '11', '40041234', 'Paula'
  FROM geral.frndor f
 WHERE f.nome = 'Distribuidora Paulista de Alimentos Ltda'
   AND NOT EXISTS (SELECT 1 FROM geral.frndortel t WHERE t.codfrn = f.cod);

INSERT INTO geral.frndorend (codfrn, tpoend, endrco, numend, bairro, cep, codmuncp)
SELECT f.cod, 'COBRANCA', 'Rua do Gasômetro', 130, 'Brás', '03004000', 3550308
  FROM geral.frndor f
 WHERE f.nome = 'Distribuidora Paulista de Alimentos Ltda'
   AND NOT EXISTS (SELECT 1 FROM geral.frndorend e WHERE e.codfrn = f.cod);

-- Employees are numbered per company.
INSERT INTO geral.funcnr (codemp, cod, nome, email, fone, cargo)
VALUES (1, 1, 'Ricardo Vendedor', 'ricardo@vexademo.com.br', '11955551111', 'Vendedor'),
       (1, 2, 'Fernanda Técnica', 'fernanda@vexademo.com.br', '11955552222', 'Técnica'),
       (2, 1, 'Paulo Balconista', 'paulo@vexademo.com.br', '19955553333', 'Balconista')
ON CONFLICT (codemp, cod) DO NOTHING;
