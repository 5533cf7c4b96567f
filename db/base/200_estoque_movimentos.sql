-- Stock ledger: movements, entry and exit documents, inventory counts, and the per-location balances the
-- database keeps from the movements. Tables other files may create first get each column added on its own.

CREATE TABLE IF NOT EXISTS estoque.prdto (
    cod     SERIAL NOT NULL,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(120) NOT NULL DEFAULT '',
    CONSTRAINT pk_prdto PRIMARY KEY (codemp, cod)
);
ALTER TABLE estoque.prdto
    ADD COLUMN IF NOT EXISTS codbrras VARCHAR(60),
    ADD COLUMN IF NOT EXISTS codund INTEGER,
    ADD COLUMN IF NOT EXISTS vlrcustounit NUMERIC(18,4) DEFAULT 0;

CREATE TABLE IF NOT EXISTS estoque.locstq (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS estoque.und (
    cod   SERIAL PRIMARY KEY,
    nome  VARCHAR(10) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS estoque.tpmv (
    id    SERIAL PRIMARY KEY,
    nome  VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS geral.tpodoc (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS geral.funcnr (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER,
    nome    VARCHAR(120) NOT NULL DEFAULT ''
);
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS codemp INTEGER;
ALTER TABLE geral.funcnr ADD COLUMN IF NOT EXISTS nome VARCHAR(120) NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS contabilidade.histpad (
    cod    SERIAL PRIMARY KEY,
    idemp  INTEGER,
    nome   VARCHAR(100) NOT NULL DEFAULT ''
);

-- One row per stock event; a balance is always Σ qtdent − Σ qtdesda.
CREATE TABLE IF NOT EXISTS estoque.mvprd (
    cod  SERIAL PRIMARY KEY
);
ALTER TABLE estoque.mvprd
    ADD COLUMN IF NOT EXISTS codemp INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codprd INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codlcstq INTEGER,
    ADD COLUMN IF NOT EXISTS coduser INTEGER,
    ADD COLUMN IF NOT EXISTS dtacad DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS hrscad TIME NOT NULL DEFAULT LOCALTIME,
    ADD COLUMN IF NOT EXISTS dtaent DATE,
    ADD COLUMN IF NOT EXISTS qtdent NUMERIC(18,6) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS qtdesda NUMERIC(18,6) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS histcmp VARCHAR(500),
    ADD COLUMN IF NOT EXISTS lote VARCHAR(60) DEFAULT '',
    ADD COLUMN IF NOT EXISTS lotefab VARCHAR(60),
    ADD COLUMN IF NOT EXISTS loteval DATE,
    ADD COLUMN IF NOT EXISTS idsetor INTEGER,
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS iditensvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codentsdaprd INTEGER,
    ADD COLUMN IF NOT EXISTS codhstpd INTEGER,
    ADD COLUMN IF NOT EXISTS codprdtcao INTEGER,
    ADD COLUMN IF NOT EXISTS tpmvprdcao INTEGER,
    ADD COLUMN IF NOT EXISTS idajuste INTEGER,
    ADD COLUMN IF NOT EXISTS idnfe INTEGER;
DO $$
BEGIN
    ALTER TABLE estoque.mvprd ADD CONSTRAINT ck_mvprd_qtd_positiva CHECK (qtdent >= 0 AND qtdesda >= 0);
EXCEPTION WHEN duplicate_object THEN NULL;
END
$$;
CREATE INDEX IF NOT EXISTS idx_mvprd_emp_prd ON estoque.mvprd (codemp, codprd, dtacad);
CREATE INDEX IF NOT EXISTS idx_mvprd_emp_data ON estoque.mvprd (codemp, dtacad);
CREATE INDEX IF NOT EXISTS idx_mvprd_local ON estoque.mvprd (codlcstq);
CREATE INDEX IF NOT EXISTS idx_mvprd_venda ON estoque.mvprd (codvnd);
CREATE INDEX IF NOT EXISTS idx_mvprd_documento ON estoque.mvprd (codentsdaprd);

-- Per-location balances: (product, location, company). codprd/codemp mirror codprdto/idemp for older readers.
CREATE TABLE IF NOT EXISTS estoque.prdtosald (
    id         SERIAL PRIMARY KEY,
    codemp     INTEGER,
    codprd     INTEGER,
    codlocstq  INTEGER,
    stqatual   NUMERIC(18,6) NOT NULL DEFAULT 0
);
ALTER TABLE estoque.prdtosald
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codprd INTEGER,
    ADD COLUMN IF NOT EXISTS codlocstq INTEGER,
    ADD COLUMN IF NOT EXISTS stqatual NUMERIC(18,6) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS codprdto INTEGER,
    ADD COLUMN IF NOT EXISTS idemp INTEGER;
ALTER TABLE estoque.prdtosald ALTER COLUMN stqatual TYPE NUMERIC(18,6);
CREATE UNIQUE INDEX IF NOT EXISTS uq_prdtosald_emp_prd_local ON estoque.prdtosald (idemp, codprdto, codlocstq);

CREATE OR REPLACE FUNCTION estoque.prdtosald_somar(p_emp integer, p_prd integer, p_local integer, p_delta numeric)
RETURNS void
LANGUAGE plpgsql AS $fn$
BEGIN
    IF p_delta = 0 THEN
        RETURN;
    END IF;
    INSERT INTO estoque.prdtosald (idemp, codemp, codprdto, codprd, codlocstq, stqatual)
    VALUES (p_emp, p_emp, p_prd, p_prd, p_local, p_delta)
    ON CONFLICT (idemp, codprdto, codlocstq) DO UPDATE SET stqatual = estoque.prdtosald.stqatual + EXCLUDED.stqatual;
END
$fn$;

-- Keeps estoque.prdtosald equal to the movements of each (company, product, location); a movement without a
-- location counts on location 0.
CREATE OR REPLACE FUNCTION estoque.mvprd_saldo()
RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        PERFORM estoque.prdtosald_somar(OLD.codemp, OLD.codprd, COALESCE(OLD.codlcstq, 0), OLD.qtdesda - OLD.qtdent);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        PERFORM estoque.prdtosald_somar(NEW.codemp, NEW.codprd, COALESCE(NEW.codlcstq, 0), NEW.qtdent - NEW.qtdesda);
    END IF;
    RETURN NULL;
END
$fn$;
DROP TRIGGER IF EXISTS trg_mvprd_saldo ON estoque.mvprd;
CREATE TRIGGER trg_mvprd_saldo AFTER INSERT OR UPDATE OR DELETE ON estoque.mvprd
    FOR EACH ROW EXECUTE FUNCTION estoque.mvprd_saldo();

-- Entry ('E') and exit ('S') documents, open ('A') or finished ('F').
CREATE TABLE IF NOT EXISTS estoque.entsdaprd (
    cod  SERIAL PRIMARY KEY
);
ALTER TABLE estoque.entsdaprd
    ADD COLUMN IF NOT EXISTS codemp INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS staentsda VARCHAR(1) NOT NULL DEFAULT 'E',
    ADD COLUMN IF NOT EXISTS staabrfch VARCHAR(1) NOT NULL DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS codlcstq INTEGER,
    ADD COLUMN IF NOT EXISTS codtpdoc INTEGER,
    ADD COLUMN IF NOT EXISTS codhstpad INTEGER,
    ADD COLUMN IF NOT EXISTS codfun INTEGER,
    ADD COLUMN IF NOT EXISTS idsetor INTEGER,
    ADD COLUMN IF NOT EXISTS numdoc VARCHAR(60),
    ADD COLUMN IF NOT EXISTS cmphist VARCHAR(500),
    ADD COLUMN IF NOT EXISTS dtacad DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS hrscad TIME NOT NULL DEFAULT LOCALTIME,
    ADD COLUMN IF NOT EXISTS coduser INTEGER,
    ADD COLUMN IF NOT EXISTS protocolo VARCHAR(40),
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4);
CREATE INDEX IF NOT EXISTS idx_entsdaprd_emp_data ON estoque.entsdaprd (codemp, dtacad);

CREATE TABLE IF NOT EXISTS estoque.entsdaprditens (
    cod  SERIAL PRIMARY KEY
);
ALTER TABLE estoque.entsdaprditens
    ADD COLUMN IF NOT EXISTS codentsdaprd INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codprd INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,6) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS lote VARCHAR(60),
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,4),
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4);
DO $$
BEGIN
    -- Deleting an open document takes its items with it.
    ALTER TABLE estoque.entsdaprditens ADD CONSTRAINT fk_entsdaprditens_doc
        FOREIGN KEY (codentsdaprd) REFERENCES estoque.entsdaprd (cod) ON DELETE CASCADE;
EXCEPTION WHEN duplicate_object THEN NULL;
END
$$;
CREATE INDEX IF NOT EXISTS idx_entsdaprditens_doc ON estoque.entsdaprditens (codentsdaprd, codprd);

-- Inventory counts: 'RA' preparation, 'CT' counting, 'CF' review, 'FN' finished, 'CA' cancelled.
CREATE TABLE IF NOT EXISTS estoque.inventario (
    cod  SERIAL PRIMARY KEY
);
ALTER TABLE estoque.inventario
    ADD COLUMN IF NOT EXISTS codemp INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codlcstq INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codfun INTEGER,
    ADD COLUMN IF NOT EXISTS obs TEXT,
    ADD COLUMN IF NOT EXISTS status VARCHAR(2) NOT NULL DEFAULT 'RA',
    ADD COLUMN IF NOT EXISTS dtacad DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS dtaaber DATE,
    ADD COLUMN IF NOT EXISTS dtafin DATE,
    ADD COLUMN IF NOT EXISTS protocolo VARCHAR(40),
    ADD COLUMN IF NOT EXISTS coduser INTEGER;
CREATE INDEX IF NOT EXISTS idx_inventario_emp_local ON estoque.inventario (codemp, codlcstq, status);

CREATE TABLE IF NOT EXISTS estoque.inventario_item (
    cod  SERIAL PRIMARY KEY
);
ALTER TABLE estoque.inventario_item
    ADD COLUMN IF NOT EXISTS codinventario INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS codprd INTEGER NOT NULL,
    ADD COLUMN IF NOT EXISTS saldo_ref NUMERIC(18,6) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS qtde_contada NUMERIC(18,6),
    ADD COLUMN IF NOT EXISTS obs TEXT,
    ADD COLUMN IF NOT EXISTS codmvprd INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uq_inventario_item_prd ON estoque.inventario_item (codinventario, codprd);
DO $$
BEGIN
    ALTER TABLE estoque.inventario_item ADD CONSTRAINT fk_inventario_item_inv
        FOREIGN KEY (codinventario) REFERENCES estoque.inventario (cod) ON DELETE CASCADE;
EXCEPTION WHEN duplicate_object THEN NULL;
END
$$;
