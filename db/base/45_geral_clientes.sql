-- Customers: the columns the shared services read; the customer family adds the rest.
CREATE TABLE IF NOT EXISTS geral.clientes (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(100)
);
CREATE INDEX IF NOT EXISTS idx_clientes_codemp ON geral.clientes (codemp);
