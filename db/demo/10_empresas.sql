-- Demo companies: 1 and 2 form one group (idcliente 1); 3 belongs to another group (idcliente 2).
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, cidade, uf, status, matriz, regime, idcliente, operacional,
                            md_financeiro, md_compras, md_estoque, md_vendas, md_config, md_fiscal)
VALUES (1, 'VEXA DEMONSTRACAO COMERCIO LTDA', '11222333000181', 'Vexa Demo Matriz', 'São Paulo', 'SP',
        TRUE, TRUE, 1, 1, 'false', TRUE, TRUE, TRUE, TRUE, TRUE, TRUE),
       (2, 'VEXA DEMONSTRACAO COMERCIO LTDA - FILIAL', '11222333000262', 'Vexa Demo Filial', 'Campinas', 'SP',
        TRUE, FALSE, 1, 1, 'false', TRUE, TRUE, TRUE, TRUE, TRUE, TRUE),
       (3, 'OUTRO GRUPO SERVICOS LTDA', '11444777000161', 'Outro Grupo', 'Curitiba', 'PR',
        TRUE, TRUE, 1, 2, 'false', TRUE, TRUE, TRUE, TRUE, TRUE, TRUE)
ON CONFLICT (cod) DO NOTHING;

INSERT INTO financeiro.tb003 (id, nome, abv)
VALUES (1, 'DINHEIRO', 'DIN'), (2, 'PIX', 'PIX'), (3, 'BOLETO', 'BOL')
ON CONFLICT (id) DO NOTHING;

-- The rows above carry fixed keys: move the sequences past them.
DO $demo$
BEGIN
    PERFORM setval(pg_get_serial_sequence('public.empresa', 'cod'), (SELECT max(cod) FROM public.empresa));
    PERFORM setval(pg_get_serial_sequence('financeiro.tb003', 'id'), (SELECT max(id) FROM financeiro.tb003));
END
$demo$;
