-- Demo code tables: the Brazilian states, some municipalities, common fiscal codes, units and small registers.
INSERT INTO geral.uf (cod, nome, aliqicms)
VALUES ('AC', 'Acre', 19), ('AL', 'Alagoas', 19), ('AP', 'Amapá', 18), ('AM', 'Amazonas', 20),
       ('BA', 'Bahia', 20.5), ('CE', 'Ceará', 20), ('DF', 'Distrito Federal', 20), ('ES', 'Espírito Santo', 17),
       ('GO', 'Goiás', 19), ('MA', 'Maranhão', 22), ('MT', 'Mato Grosso', 17), ('MS', 'Mato Grosso do Sul', 17),
       ('MG', 'Minas Gerais', 18), ('PA', 'Pará', 19), ('PB', 'Paraíba', 20), ('PR', 'Paraná', 19.5),
       ('PE', 'Pernambuco', 20.5), ('PI', 'Piauí', 21), ('RJ', 'Rio de Janeiro', 20), ('RN', 'Rio Grande do Norte', 18),
       ('RS', 'Rio Grande do Sul', 17), ('RO', 'Rondônia', 19.5), ('RR', 'Roraima', 20), ('SC', 'Santa Catarina', 17),
       ('SP', 'São Paulo', 18), ('SE', 'Sergipe', 19), ('TO', 'Tocantins', 20)
ON CONFLICT (cod) DO NOTHING;

INSERT INTO geral.muncp (cod, codest, nome)
SELECT v.cod, v.codest, v.nome
  FROM (VALUES (3550308, 'SP', 'São Paulo'), (3509502, 'SP', 'Campinas'), (3548500, 'SP', 'Santos'),
               (3304557, 'RJ', 'Rio de Janeiro'), (3303302, 'RJ', 'Niterói'), (3106200, 'MG', 'Belo Horizonte'),
               (3170206, 'MG', 'Uberlândia'), (4106902, 'PR', 'Curitiba'), (4113700, 'PR', 'Londrina'),
               (4205407, 'SC', 'Florianópolis'), (4314902, 'RS', 'Porto Alegre'), (5300108, 'DF', 'Brasília'),
               (2927408, 'BA', 'Salvador'), (2611606, 'PE', 'Recife'), (2304400, 'CE', 'Fortaleza'),
               (1302603, 'AM', 'Manaus'), (1501402, 'PA', 'Belém'), (5208707, 'GO', 'Goiânia'))
       AS v (cod, codest, nome)
 WHERE NOT EXISTS (SELECT 1 FROM geral.muncp m WHERE m.cod = v.cod);

INSERT INTO tributacao.cfop (codemp, codop, nome)
SELECT 1, v.codop, v.nome
  FROM (VALUES (1102, 'Compra para comercialização'), (1202, 'Devolução de venda de mercadoria'),
               (1403, 'Compra para comercialização em operação com mercadoria sujeita ao regime de ST'),
               (2102, 'Compra para comercialização (interestadual)'),
               (5102, 'Venda de mercadoria adquirida ou recebida de terceiros'),
               (5405, 'Venda de mercadoria adquirida de terceiros sujeita ao regime de ST, como substituído'),
               (5202, 'Devolução de compra para comercialização'), (5929, 'Lançamento relativo a operação registrada em ECF'),
               (6102, 'Venda de mercadoria adquirida ou recebida de terceiros (interestadual)'),
               (6108, 'Venda de mercadoria a não contribuinte (interestadual)'))
       AS v (codop, nome)
 WHERE NOT EXISTS (SELECT 1 FROM tributacao.cfop c WHERE c.codop = v.codop);

INSERT INTO tributacao.cst (codigo, nome)
SELECT v.codigo, v.nome
  FROM (VALUES ('0', 'Nacional'), ('1', 'Estrangeira - importação direta'),
               ('2', 'Estrangeira - adquirida no mercado interno'),
               ('3', 'Nacional com conteúdo de importação superior a 40%'))
       AS v (codigo, nome)
 WHERE NOT EXISTS (SELECT 1 FROM tributacao.cst c WHERE c.codigo = v.codigo);

INSERT INTO tributacao.tribicms (codtrib, nome)
SELECT v.codtrib, v.nome
  FROM (VALUES ('00', 'Tributada integralmente'), ('10', 'Tributada e com cobrança do ICMS por ST'),
               ('20', 'Com redução de base de cálculo'), ('40', 'Isenta'), ('41', 'Não tributada'),
               ('60', 'ICMS cobrado anteriormente por ST'), ('90', 'Outras'),
               ('101', 'Simples Nacional - tributada com permissão de crédito'),
               ('102', 'Simples Nacional - tributada sem permissão de crédito'),
               ('500', 'Simples Nacional - ICMS cobrado anteriormente por ST'))
       AS v (codtrib, nome)
 WHERE NOT EXISTS (SELECT 1 FROM tributacao.tribicms t WHERE t.codtrib = v.codtrib);

INSERT INTO tributacao.cstipi (id, nome)
SELECT v.id, v.nome
  FROM (VALUES ('50', 'Saída tributada'), ('52', 'Saída isenta'), ('53', 'Saída não tributada'),
               ('99', 'Outras saídas'))
       AS v (id, nome)
 WHERE NOT EXISTS (SELECT 1 FROM tributacao.cstipi t WHERE t.id = v.id);

INSERT INTO tributacao.cstcofins (id, nome)
VALUES ('01', 'Operação tributável com alíquota básica'), ('04', 'Operação tributável monofásica - revenda a alíquota zero'),
       ('06', 'Operação tributável a alíquota zero'), ('07', 'Operação isenta da contribuição'),
       ('49', 'Outras operações de saída'), ('99', 'Outras operações')
ON CONFLICT (id) DO NOTHING;

INSERT INTO estoque.und (nome, nomedsc, tipn)
SELECT v.nome, v.nomedsc, v.tipn
  FROM (VALUES ('UN', 'Unidade', 'I'), ('KG', 'Quilograma', 'F'), ('L', 'Litro', 'F'), ('CX', 'Caixa', 'I'),
               ('M', 'Metro', 'F'), ('PC', 'Peça', 'I'))
       AS v (nome, nomedsc, tipn)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.und u WHERE u.nome = v.nome);

INSERT INTO estoque.tpmv (nome)
SELECT v.nome FROM (VALUES ('Entrada'), ('Saída'), ('Ajuste'), ('Transferência')) AS v (nome)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.tpmv t WHERE t.nome = v.nome);

INSERT INTO estoque.locstq (codemp, nome)
SELECT v.codemp, v.nome FROM (VALUES (1, 'Depósito principal'), (1, 'Loja'), (2, 'Depósito filial')) AS v (codemp, nome)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.locstq l WHERE l.codemp = v.codemp AND l.nome = v.nome);

INSERT INTO geral.tpodoc (codemp, nome, "mod", fiscal, noestoque)
SELECT v.codemp, v.nome, v.modelo, v.fiscal, v.noestoque
  FROM (VALUES (1, 'Nota fiscal eletrônica', '55', TRUE, FALSE), (1, 'Nota fiscal de consumidor', '65', TRUE, FALSE),
               (1, 'Pedido sem nota', '00', FALSE, FALSE))
       AS v (codemp, nome, modelo, fiscal, noestoque)
 WHERE NOT EXISTS (SELECT 1 FROM geral.tpodoc t WHERE t.codemp = v.codemp AND t.nome = v.nome);

INSERT INTO geral.clientesgrupo (idemp, nome)
SELECT v.idemp, v.nome FROM (VALUES (1, 'Varejo'), (1, 'Atacado'), (2, 'Varejo')) AS v (idemp, nome)
 WHERE NOT EXISTS (SELECT 1 FROM geral.clientesgrupo g WHERE g.idemp = v.idemp AND g.nome = v.nome);

INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedp, qtdedias)
SELECT v.codemp, v.nome, v.qtdeprc, v.qtdedp, v.qtdedias
  FROM (VALUES (1, 'À vista', 1, 0, 1), (1, '30 dias', 1, 30, 30), (1, '30/60/90', 3, 30, 30))
       AS v (codemp, nome, qtdeprc, qtdedp, qtdedias)
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.przpgto p WHERE p.codemp = v.codemp AND p.nome = v.nome);
