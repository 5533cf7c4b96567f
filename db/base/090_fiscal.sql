-- Fiscal operation codes (shared by all companies; codemp names the company that created the row).
CREATE TABLE IF NOT EXISTS tributacao.cfop (
    id      SERIAL PRIMARY KEY,
    codemp  INTEGER,
    codop   INTEGER NOT NULL,
    nome    VARCHAR(200) NOT NULL DEFAULT ''
);

-- NF-e / NFC-e drafts and their lines (the NF-e families extend these).
CREATE TABLE IF NOT EXISTS nfe.nfe (
    id         SERIAL PRIMARY KEY,
    idemp      INTEGER NOT NULL,
    bxestoque  VARCHAR(1) DEFAULT 'N'
);
CREATE TABLE IF NOT EXISTS nfe.nfeprod (
    id      SERIAL PRIMARY KEY,
    idnfe   INTEGER NOT NULL,
    idprod  INTEGER NOT NULL,
    qtda    NUMERIC(18,4) NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_nfeprod_idnfe ON nfe.nfeprod (idnfe);

-- Goods-receipt lines: db/base/230_compras.sql.
