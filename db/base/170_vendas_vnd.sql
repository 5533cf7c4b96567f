-- Sale headers: the columns the shared services read; the sales families add the rest. Each column is also added
-- on its own, so whichever base file creates the table first, these exist.
-- cod is the sale number: sales orders number per company (MAX + 1), the point of sale takes the generated one.
CREATE TABLE IF NOT EXISTS vendas.vnd (
    cod       SERIAL,
    codemp    INTEGER NOT NULL,
    stavnd    VARCHAR(1) NOT NULL DEFAULT 'A',
    codcli    INTEGER,
    codfun    INTEGER,
    dtalnc    DATE NOT NULL DEFAULT CURRENT_DATE,
    dtaentrg  DATE,
    dtalter   TIMESTAMP NOT NULL DEFAULT now()
);
ALTER TABLE vendas.vnd
    ADD COLUMN IF NOT EXISTS cod INTEGER,
    ADD COLUMN IF NOT EXISTS stavnd VARCHAR(1) NOT NULL DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS codfun INTEGER,
    ADD COLUMN IF NOT EXISTS dtalnc DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS dtaentrg DATE,
    ADD COLUMN IF NOT EXISTS dtalter TIMESTAMP NOT NULL DEFAULT now();
CREATE SEQUENCE IF NOT EXISTS vendas.vnd_cod_seq OWNED BY vendas.vnd.cod;
ALTER TABLE vendas.vnd ALTER COLUMN cod SET DEFAULT nextval('vendas.vnd_cod_seq');
CREATE INDEX IF NOT EXISTS idx_vnd_codemp_cod ON vendas.vnd (codemp, cod);
