-- Boletos: the customer's name printed on a boleto (the INI text's payer falls back to the customer's name).
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS nomebol VARCHAR(150);
