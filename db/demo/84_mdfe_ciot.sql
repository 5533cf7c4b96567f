-- Demo CIOT settings of company 1 (homologation, no integrator hash stored) and the operation data of its demo MDF-e
-- draft; running the file again changes nothing.
INSERT INTO mdfe.efrete_config (idemp, ambiente, url, usuario, senha, hash_integrador, provider)
VALUES (1, 'homologacao', 'https://efrete-homologacao.exemplo/ws', '', '', '', 'antt')
ON CONFLICT (idemp) DO NOTHING;

INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao)
SELECT m.idemp, m.id,
       '{"transporte": "contratado", "contratado": {"cpfcnpj": "12345678909", "nome": "José da Silva", "rntrc": "12345678"},
         "viagens": [{"origem": "3550308", "destino": "4106902", "valor_frete": 1800.00}]}'::jsonb
  FROM mdfe.mdfe m
 WHERE m.idemp = 1 AND m.status = 'L'
 ORDER BY m.id
 LIMIT 1
ON CONFLICT (idemp, idmdfe) DO NOTHING;
