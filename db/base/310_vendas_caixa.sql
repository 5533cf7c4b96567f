-- Cash registers, their cash sessions and the sessions' statements. Each column is also added on its own, so
-- whichever file creates a table first, these exist.
CREATE TABLE IF NOT EXISTS vendas.caixa (
    cod           SERIAL PRIMARY KEY,
    codemp        INTEGER NOT NULL,
    nome          VARCHAR(60) NOT NULL
);
ALTER TABLE vendas.caixa
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS nome VARCHAR(60),
    ADD COLUMN IF NOT EXISTS dtacad DATE DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS dtaultalt DATE DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS hrsabtr TIMESTAMP,
    ADD COLUMN IF NOT EXISTS hrsfecha TIMESTAMP,
    ADD COLUMN IF NOT EXISTS staabtrfch BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS ctrlfnccxvnd BOOLEAN NOT NULL DEFAULT FALSE;
CREATE INDEX IF NOT EXISTS idx_caixa_codemp ON vendas.caixa (codemp, nome);

-- rspbrt and rspfch hold user ids (usuario."user".cod).
CREATE TABLE IF NOT EXISTS vendas.ctrlcx (
    cod      SERIAL PRIMARY KEY,
    codemp   INTEGER NOT NULL,
    codcx    INTEGER NOT NULL REFERENCES vendas.caixa (cod)
);
ALTER TABLE vendas.ctrlcx
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codcx INTEGER,
    ADD COLUMN IF NOT EXISTS status VARCHAR(1) NOT NULL DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS dtabrt TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS dtafch TIMESTAMP,
    ADD COLUMN IF NOT EXISTS rspbrt INTEGER,
    ADD COLUMN IF NOT EXISTS rspfch INTEGER,
    ADD COLUMN IF NOT EXISTS vlrabrt NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrfchm NUMERIC(18,2) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_ctrlcx_codcx ON vendas.ctrlcx (codcx, status);
CREATE INDEX IF NOT EXISTS idx_ctrlcx_codemp ON vendas.ctrlcx (codemp, dtabrt);

CREATE TABLE IF NOT EXISTS vendas.extrcx (
    cod        SERIAL PRIMARY KEY,
    codemp     INTEGER NOT NULL,
    codctrlcx  INTEGER NOT NULL
);
ALTER TABLE vendas.extrcx
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS codctrlcx INTEGER,
    ADD COLUMN IF NOT EXISTS coduser INTEGER,
    ADD COLUMN IF NOT EXISTS dtalnc DATE DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS hrslnc TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrdsc NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotliq NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS stadebcrd VARCHAR(1) DEFAULT 'C',
    ADD COLUMN IF NOT EXISTS hist VARCHAR(200),
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS ndoc VARCHAR(30);
CREATE INDEX IF NOT EXISTS idx_extrcx_codctrlcx ON vendas.extrcx (codctrlcx, cod);

CREATE TABLE IF NOT EXISTS vendas.extrcaixafrmpgto (
    cod        SERIAL PRIMARY KEY,
    codctrlcx  INTEGER NOT NULL
);
ALTER TABLE vendas.extrcaixafrmpgto
    ADD COLUMN IF NOT EXISTS codctrlcx INTEGER,
    ADD COLUMN IF NOT EXISTS codfrmpgto INTEGER,
    ADD COLUMN IF NOT EXISTS stadebcrd VARCHAR(1) DEFAULT 'C',
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS dtavnc DATE;
CREATE INDEX IF NOT EXISTS idx_extrcaixafrmpgto_codctrlcx ON vendas.extrcaixafrmpgto (codctrlcx);

-- Columns of sales the statement reads (the sales files define the tables in full).
ALTER TABLE vendas.vnd ADD COLUMN IF NOT EXISTS obs TEXT;
CREATE TABLE IF NOT EXISTS vendas.vnditns (
    cod      SERIAL PRIMARY KEY,
    codvnd   INTEGER NOT NULL
);
ALTER TABLE vendas.vnditns
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,2) DEFAULT 0;

-- Opens a session of a register. The password argument is kept for callers' sake and not read: stored passwords
-- are Argon2id, which the server verifies before calling. With the register row locked, an open session raises
-- "já esta aberto", so two concurrent openings make one session. Returns the new session's number as text, or
-- '0' for a register that is not of the company.
CREATE OR REPLACE FUNCTION vendas.f_abrircaixavendas(
    p_codcx INTEGER, p_codemp INTEGER, p_coduser INTEGER, p_senha TEXT,
    p_dnh NUMERIC, p_crd NUMERIC, p_deb NUMERIC, p_hora TEXT
) RETURNS TEXT LANGUAGE plpgsql AS $$
DECLARE
    v_cod INTEGER;
BEGIN
    IF NOT public.f_data_postavel(CAST(CAST(p_hora AS TIMESTAMP) AS DATE)) THEN
        RAISE EXCEPTION 'Data de abertura inválida: %', p_hora;
    END IF;
    IF COALESCE(p_dnh, 0) < 0 OR COALESCE(p_crd, 0) < 0 OR COALESCE(p_deb, 0) < 0 THEN
        RAISE EXCEPTION 'Valores de abertura não podem ser negativos';
    END IF;
    PERFORM 1 FROM vendas.caixa WHERE cod = p_codcx AND codemp = p_codemp FOR UPDATE;
    IF NOT FOUND THEN
        RETURN '0';
    END IF;
    IF EXISTS (SELECT 1 FROM vendas.ctrlcx WHERE codcx = p_codcx AND (status = 'A' OR dtafch IS NULL)) THEN
        RAISE EXCEPTION 'O caixa % já esta aberto', p_codcx;
    END IF;
    INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, rspbrt, vlrabrt, vlrfchm)
    VALUES (p_codemp, p_codcx, 'A', CAST(p_hora AS TIMESTAMP), p_coduser, COALESCE(p_dnh, 0), 0)
    RETURNING cod INTO v_cod;
    UPDATE vendas.caixa SET staabtrfch = TRUE WHERE cod = p_codcx;
    RETURN CAST(v_cod AS TEXT);
END;
$$;
