-- Service orders: their parts and services, technicians, the runtime's item list, the payment forms of finishing
-- and the function that stores an order's totals. Each column is also added on its own, so whichever base file
-- creates a table first, these exist.
CREATE SCHEMA IF NOT EXISTS servico;

ALTER TABLE servico.ositens
    ADD COLUMN IF NOT EXISTS hist TEXT,
    ADD COLUMN IF NOT EXISTS staitem VARCHAR(30) DEFAULT 'pendente';

CREATE TABLE IF NOT EXISTS servico.ossrv (
    cod      SERIAL PRIMARY KEY,
    idos     INTEGER NOT NULL
);
ALTER TABLE servico.ossrv
    ADD COLUMN IF NOT EXISTS idos INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER,
    ADD COLUMN IF NOT EXISTS codund INTEGER,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 1,
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrdsc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS hist TEXT;
CREATE INDEX IF NOT EXISTS idx_ossrv_idos ON servico.ossrv (idos);

CREATE TABLE IF NOT EXISTS servico.ostec (
    id      SERIAL PRIMARY KEY,
    idos    INTEGER NOT NULL
);
ALTER TABLE servico.ostec
    ADD COLUMN IF NOT EXISTS idos INTEGER,
    ADD COLUMN IF NOT EXISTS idfunc INTEGER,
    ADD COLUMN IF NOT EXISTS dsc TEXT;
CREATE INDEX IF NOT EXISTS idx_ostec_idos ON servico.ostec (idos);

-- Read by the workflow runtime's order view; no command writes it.
ALTER TABLE servico.os_item
    ADD COLUMN IF NOT EXISTS codos INTEGER,
    ADD COLUMN IF NOT EXISTS tipo VARCHAR(1),
    ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS codprd INTEGER,
    ADD COLUMN IF NOT EXISTS descricao TEXT,
    ADD COLUMN IF NOT EXISTS qtd NUMERIC(18,4) DEFAULT 1,
    ADD COLUMN IF NOT EXISTS vlr_unit NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlr_total NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS status VARCHAR(30),
    ADD COLUMN IF NOT EXISTS codloc_estq INTEGER,
    ADD COLUMN IF NOT EXISTS codtecnico INTEGER;
CREATE INDEX IF NOT EXISTS idx_os_item_codos ON servico.os_item (codos);

-- Payment forms of an order being finished; codextr is set once a form has been posted.
CREATE SEQUENCE IF NOT EXISTS servico.extrcxfrmpgto_cod_seq;
CREATE TABLE IF NOT EXISTS servico.extrcxfrmpgto (
    cod         INTEGER PRIMARY KEY,
    codos       INTEGER NOT NULL
);
ALTER TABLE servico.extrcxfrmpgto
    ADD COLUMN IF NOT EXISTS codos INTEGER,
    ADD COLUMN IF NOT EXISTS codfrmpgto INTEGER,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS dtavnc DATE,
    ADD COLUMN IF NOT EXISTS ndoc VARCHAR(30),
    ADD COLUMN IF NOT EXISTS codextr INTEGER;
CREATE INDEX IF NOT EXISTS idx_extrcxfrmpgto_codos ON servico.extrcxfrmpgto (codos);

-- Stores the order's totals: gross = sum of qtde x vlrunit over parts and services; net = the greater of 0 and
-- (sum of vlrtot minus the order's discount), NULL counted as 0.
CREATE OR REPLACE FUNCTION servico.os_atualiza_total(p_cod INTEGER)
RETURNS VOID LANGUAGE sql AS $fn$
    WITH l AS (
        SELECT COALESCE(qtde, 0) * COALESCE(vlrunit, 0) AS brt, COALESCE(vlrtot, 0) AS tot
          FROM servico.ositens WHERE idos = p_cod
        UNION ALL
        SELECT COALESCE(qtde, 0) * COALESCE(vlrunit, 0), COALESCE(vlrtot, 0)
          FROM servico.ossrv WHERE idos = p_cod
    )
    UPDATE servico.os o
       SET vlrtotbrt = (SELECT COALESCE(SUM(brt), 0) FROM l),
           vlrtotliq = GREATEST(0, (SELECT COALESCE(SUM(tot), 0) FROM l) - COALESCE(o.dsctotvlr, 0))
     WHERE o.cod = p_cod;
$fn$;
