-- Card-payment settings of company 1, pointing at the card service on the loopback default.
INSERT INTO financeiro.tef_config (codemp, vexatef_url)
VALUES (1, 'http://127.0.0.1:8002')
ON CONFLICT (codemp) DO NOTHING;
