-- Point of sale: the payment classes of a company's parameters, the groups and extra bar codes of its catalogue,
-- the columns its searches read, and the function that finishes a sale. Every column is also added on its own, so
-- whichever base file creates a table first, these exist.

-- Forms of payment (financeiro.tb003.id) the point of sale sorts payments by; any other form counts as cash.
ALTER TABLE vendas.parametros
    ADD COLUMN IF NOT EXISTS idtipcnt_credito INTEGER,
    ADD COLUMN IF NOT EXISTS idtipcnt_debito INTEGER,
    ADD COLUMN IF NOT EXISTS idtipcnt_carteira INTEGER,
    ADD COLUMN IF NOT EXISTS idtipcnt_bol INTEGER,
    ADD COLUMN IF NOT EXISTS idtipcnt_pix INTEGER,
    ADD COLUMN IF NOT EXISTS codbrrasinterno VARCHAR(20);

ALTER TABLE financeiro.tb003
    ADD COLUMN IF NOT EXISTS tipolnc VARCHAR(1),
    ADD COLUMN IF NOT EXISTS boleto BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS cor VARCHAR(20),
    ADD COLUMN IF NOT EXISTS corfont VARCHAR(20),
    ADD COLUMN IF NOT EXISTS tpag VARCHAR(2),
    ADD COLUMN IF NOT EXISTS gerafinvnd BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS pdv BOOLEAN DEFAULT FALSE;

-- The receivable a finished sale's boleto amount became.
ALTER TABLE financeiro.tb001 ADD COLUMN IF NOT EXISTS idvnd INTEGER;
CREATE INDEX IF NOT EXISTS idx_tb001_idvnd ON financeiro.tb001 (idvnd);

-- Product groups offered at the point of sale (pdvfood NULL counts as offered).
ALTER TABLE estoque.ctaprd
    ADD COLUMN IF NOT EXISTS nomepdvfood VARCHAR(100),
    ADD COLUMN IF NOT EXISTS pdvfood BOOLEAN DEFAULT TRUE;
CREATE INDEX IF NOT EXISTS idx_prdto_codctaprd ON estoque.prdto (codctaprd);

-- Further bar codes of a product.
CREATE TABLE IF NOT EXISTS estoque.prdto_codbrras (
    cod       SERIAL PRIMARY KEY,
    codprd    INTEGER NOT NULL,
    codbrras  VARCHAR(60) NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_prdto_codbrras_codprd ON estoque.prdto_codbrras (codprd);

ALTER TABLE geral.clientes
    ADD COLUMN IF NOT EXISTS trvboleto BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS cmpemp BOOLEAN NOT NULL DEFAULT FALSE;

-- The drafts a sale became, as the point of sale's fiscal check lists them.
ALTER TABLE nfe.nfe
    ADD COLUMN IF NOT EXISTS idvnd INTEGER,
    ADD COLUMN IF NOT EXISTS mod VARCHAR(2),
    ADD COLUMN IF NOT EXISTS nnf INTEGER,
    ADD COLUMN IF NOT EXISTS situacao VARCHAR(40),
    ADD COLUMN IF NOT EXISTS cstat INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS status VARCHAR(1) DEFAULT 'A';
CREATE INDEX IF NOT EXISTS idx_nfe_idvnd ON nfe.nfe (idvnd);

CREATE INDEX IF NOT EXISTS idx_vnd_codcx_stavnd ON vendas.vnd (codcx, stavnd);
CREATE INDEX IF NOT EXISTS idx_extrcaixafrmpgto_codvnd ON vendas.extrcaixafrmpgto (codvnd);
