-- The product register, its categories and prices, and the tables the product family reads from stock, sales
-- and service orders. Other families may create some of these first: every column is also added on its own, so
-- whichever base file runs first, these exist.
CREATE SCHEMA IF NOT EXISTS servico;

ALTER TABLE estoque.prdto
    ADD COLUMN IF NOT EXISTS tipitns       VARCHAR(2) DEFAULT '0',
    ADD COLUMN IF NOT EXISTS codbrras      VARCHAR(60),
    ADD COLUMN IF NOT EXISTS codint        VARCHAR(60),
    ADD COLUMN IF NOT EXISTS numprodfab    VARCHAR(60),
    ADD COLUMN IF NOT EXISTS codund        INTEGER,
    ADD COLUMN IF NOT EXISTS codundent     INTEGER,
    ADD COLUMN IF NOT EXISTS codctaprd     INTEGER,
    ADD COLUMN IF NOT EXISTS codfbrcant    INTEGER,
    ADD COLUMN IF NOT EXISTS codtrib       INTEGER,
    ADD COLUMN IF NOT EXISTS vlrvnd        NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrcustounit  NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrmaxdesc    NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS trvvlrvnd     BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS peso          NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS ncm           VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cest          VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cbenef        VARCHAR(10),
    ADD COLUMN IF NOT EXISTS codnfse       VARCHAR(20),
    ADD COLUMN IF NOT EXISTS aliqnfse      NUMERIC(9,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS obs           TEXT,
    ADD COLUMN IF NOT EXISTS localz        VARCHAR(60),
    ADD COLUMN IF NOT EXISTS modelo        VARCHAR(60),
    ADD COLUMN IF NOT EXISTS abnt          VARCHAR(60),
    ADD COLUMN IF NOT EXISTS staprod       BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS stactrlsldo   BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS lotectrl      BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS ctrlstq       BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS stqngtv       VARCHAR(1) DEFAULT 'N',
    ADD COLUMN IF NOT EXISTS calcpeso      BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS calcst        BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS calcprf       BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS multemp       VARCHAR(1) DEFAULT 'T',
    ADD COLUMN IF NOT EXISTS undcnv        NUMERIC(14,6) DEFAULT 1,
    ADD COLUMN IF NOT EXISTS estmin        NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS und_nome      VARCHAR(10),
    ADD COLUMN IF NOT EXISTS img           TEXT,
    ADD COLUMN IF NOT EXISTS dtacad        TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS dtaultalt     TIMESTAMP;
-- A product's longer description (the commercial dashboard's "produto_descricao" key reads it).
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS descricao TEXT;
-- The average cost is kept with 10 decimals, so a long run of receipts does not drift by rounding.
-- Only while it is narrower, so a second run (when views read the column) changes nothing.
DO $custo$
BEGIN
    IF EXISTS (SELECT 1 FROM information_schema.columns
                WHERE table_schema = 'estoque' AND table_name = 'prdto' AND column_name = 'vlrcustounit'
                  AND COALESCE(numeric_scale, 0) < 10) THEN
        ALTER TABLE estoque.prdto ALTER COLUMN vlrcustounit TYPE NUMERIC(24,10);
    END IF;
END
$custo$;
CREATE INDEX IF NOT EXISTS idx_prdto_cod ON estoque.prdto (cod);
CREATE INDEX IF NOT EXISTS idx_prdto_codbrras ON estoque.prdto (codbrras);

-- Product groups and subgroups (read to default a new category's), categories and manufacturers.
CREATE TABLE IF NOT EXISTS estoque.grpprd (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
ALTER TABLE estoque.grpprd ADD COLUMN IF NOT EXISTS codemp INTEGER;
CREATE TABLE IF NOT EXISTS estoque.subgrpprd1 (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
ALTER TABLE estoque.subgrpprd1 ADD COLUMN IF NOT EXISTS codemp INTEGER;
CREATE TABLE IF NOT EXISTS estoque.ctaprd (
    cod           SERIAL PRIMARY KEY,
    codgrpprd     INTEGER,
    codsubgrpprd  INTEGER,
    codemp        INTEGER,
    nome          VARCHAR(100) NOT NULL DEFAULT '',
    codcfc        VARCHAR(20) DEFAULT '00.00.000'
);
ALTER TABLE estoque.ctaprd
    ADD COLUMN IF NOT EXISTS codgrpprd INTEGER,
    ADD COLUMN IF NOT EXISTS codsubgrpprd INTEGER,
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codcfc VARCHAR(20) DEFAULT '00.00.000';
CREATE TABLE IF NOT EXISTS estoque.fbrcant (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
ALTER TABLE estoque.fbrcant ADD COLUMN IF NOT EXISTS codemp INTEGER;

-- Price tables of a company (numbered per company), their adjustment rules and the products' price rows.
CREATE TABLE IF NOT EXISTS estoque.tbprc (
    codemp    INTEGER NOT NULL,
    cod       INTEGER NOT NULL,
    nome      VARCHAR(100) NOT NULL DEFAULT '',
    PRIMARY KEY (codemp, cod)
);
ALTER TABLE estoque.tbprc
    ADD COLUMN IF NOT EXISTS dscmax NUMERIC(9,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS tipvlr VARCHAR(1) DEFAULT 'C',
    ADD COLUMN IF NOT EXISTS updvlr NUMERIC(15,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS tipfnc INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS tipvlr2 VARCHAR(1) DEFAULT 'C',
    ADD COLUMN IF NOT EXISTS updvlr2 NUMERIC(15,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS tipfnc2 INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS calcpeso BOOLEAN DEFAULT FALSE;
-- A rule belongs to the table (codemp, idtbprc): the table code alone is repeated across companies.
CREATE TABLE IF NOT EXISTS estoque.tbprcfrml (
    id         SERIAL PRIMARY KEY,
    idtbprc    INTEGER NOT NULL,
    codemp     INTEGER
);
ALTER TABLE estoque.tbprcfrml
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS dscmax NUMERIC(9,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS calcesp BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS tipvlr VARCHAR(1) DEFAULT 'C',
    ADD COLUMN IF NOT EXISTS updvlr NUMERIC(15,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS tipfnc INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS idprzpgto INTEGER,
    ADD COLUMN IF NOT EXISTS idfrmpgto INTEGER;
CREATE INDEX IF NOT EXISTS idx_tbprcfrml_tabela ON estoque.tbprcfrml (codemp, idtbprc);
CREATE TABLE IF NOT EXISTS estoque.prdprc (
    cod       SERIAL PRIMARY KEY,
    codprd    INTEGER NOT NULL,
    codemp    INTEGER NOT NULL,
    codtbprc  INTEGER
);
-- A row without a table is the product's default price, so the table code may be NULL whoever made the table.
ALTER TABLE estoque.prdprc
    ADD COLUMN IF NOT EXISTS cod SERIAL,
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codtbprc INTEGER,
    ADD COLUMN IF NOT EXISTS vlrprc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrcustounit NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlripi NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlricms NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlroutros NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrfrete NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrcustoliquido NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS marckp NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS descprc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS calcpeso BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS calcprf BOOLEAN DEFAULT FALSE;
ALTER TABLE estoque.prdprc ALTER COLUMN codtbprc DROP NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_prdprc_cod ON estoque.prdprc (cod);
CREATE INDEX IF NOT EXISTS idx_prdprc_produto ON estoque.prdprc (codprd, codemp);
CREATE INDEX IF NOT EXISTS idx_prdprc_tabela ON estoque.prdprc (codemp, codtbprc);

-- Stock movements and stock documents, as the product listing sums them (kept by the stock families).
CREATE TABLE IF NOT EXISTS estoque.mvprd (
    cod      SERIAL PRIMARY KEY,
    codemp   INTEGER,
    codprd   INTEGER
);
ALTER TABLE estoque.mvprd
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codprd INTEGER,
    ADD COLUMN IF NOT EXISTS qtdent NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS qtdesda NUMERIC(18,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_mvprd_codprd ON estoque.mvprd (codprd);
CREATE TABLE IF NOT EXISTS estoque.entsdaprd (
    cod        SERIAL PRIMARY KEY,
    codemp     INTEGER
);
ALTER TABLE estoque.entsdaprd
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS staabrfch VARCHAR(1) DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS staentsda VARCHAR(1) DEFAULT 'E';
CREATE TABLE IF NOT EXISTS estoque.entsdaprditens (
    cod           SERIAL PRIMARY KEY,
    codentsdaprd  INTEGER
);
ALTER TABLE estoque.entsdaprditens
    ADD COLUMN IF NOT EXISTS codentsdaprd INTEGER,
    ADD COLUMN IF NOT EXISTS codprd INTEGER,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_entsdaprditens_codprd ON estoque.entsdaprditens (codprd);

-- Balances per stock location (kept by the stock families).
CREATE TABLE IF NOT EXISTS estoque.prdtosald (
    id         SERIAL PRIMARY KEY,
    codemp     INTEGER,
    codprd     INTEGER
);
ALTER TABLE estoque.prdtosald
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codprd INTEGER;

-- Sale lines, counted before a permanent product delete (kept by the sales families).
CREATE TABLE IF NOT EXISTS vendas.vnditns (
    cod      SERIAL PRIMARY KEY,
    codvnd   INTEGER,
    codprod  INTEGER
);
ALTER TABLE vendas.vnditns
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER;
CREATE INDEX IF NOT EXISTS idx_vnditns_codprod ON vendas.vnditns (codprod);

-- Service-order lines, read by a product's service history (kept by the service-order family).
CREATE TABLE IF NOT EXISTS servico.os_item (
    id       SERIAL PRIMARY KEY,
    idos     INTEGER
);
ALTER TABLE servico.os_item
    ADD COLUMN IF NOT EXISTS idos INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER,
    ADD COLUMN IF NOT EXISTS hist TEXT,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_os_item_codprod ON servico.os_item (codprod);
