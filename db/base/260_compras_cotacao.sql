-- Purchase quotations (read by the quotation family and the dashboards), purchase-order workflow stages and the
-- links the purchasing dashboard reads: an order's stage and a payable's order.

CREATE TABLE IF NOT EXISTS compras.cotcao (
    id         SERIAL PRIMARY KEY,
    idemp      INTEGER,
    status     VARCHAR(1) NOT NULL DEFAULT 'A',
    dtacd      TIMESTAMP NOT NULL DEFAULT now(),
    dtabx      TIMESTAMP,
    protocolo  TEXT,
    obs        TEXT,
    obsreturn  TEXT,
    idresp     INTEGER
);
CREATE INDEX IF NOT EXISTS idx_cotcao_idemp_dtacd ON compras.cotcao (idemp, dtacd);

CREATE TABLE IF NOT EXISTS compras.cotcaoitens (
    id        SERIAL PRIMARY KEY,
    idcotcao  INTEGER NOT NULL,
    idprod    INTEGER,
    nomeprod  TEXT,
    qtde      NUMERIC(18,4) DEFAULT 0,
    idund     INTEGER,
    obs       TEXT
);
CREATE INDEX IF NOT EXISTS idx_cotcaoitens_idcotcao ON compras.cotcaoitens (idcotcao);

-- An offer names its line by id only; offers of a line outside the quotation are simply never shown.
CREATE TABLE IF NOT EXISTS compras.cotcaoofertas (
    id             SERIAL PRIMARY KEY,
    idcotcao       INTEGER NOT NULL,
    idcotcaoitens  INTEGER NOT NULL,
    idfrn          INTEGER,
    nomefrn        TEXT,
    contatofrn     TEXT,
    fonefrn        TEXT,
    codicaopgto    TEXT,
    vlrunit        NUMERIC(18,4),
    dtaent         DATE
);
CREATE INDEX IF NOT EXISTS idx_cotcaoofertas_idcotcao ON compras.cotcaoofertas (idcotcao, idcotcaoitens);

CREATE TABLE IF NOT EXISTS compras.cmpmsn (
    id    SERIAL PRIMARY KEY,
    nome  TEXT NOT NULL DEFAULT ''
);

ALTER TABLE compras.cmp ADD COLUMN IF NOT EXISTS idmsn INTEGER;
ALTER TABLE financeiro.tb001 ADD COLUMN IF NOT EXISTS idcmp INTEGER;
CREATE INDEX IF NOT EXISTS idx_tb001_idcmp ON financeiro.tb001 (idcmp);
