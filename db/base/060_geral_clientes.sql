-- Customers: the columns the shared services read; the customer family adds the rest. Each column is also added on
-- its own, so whichever base file creates the table first, these exist.
CREATE TABLE IF NOT EXISTS geral.clientes (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(150)
);
ALTER TABLE geral.clientes
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS nome VARCHAR(150);
CREATE INDEX IF NOT EXISTS idx_clientes_codemp ON geral.clientes (codemp);

-- The date a customer was registered (the commercial dashboard's "cliente_desde" key reads it).
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS datacadastro DATE DEFAULT CURRENT_DATE;
