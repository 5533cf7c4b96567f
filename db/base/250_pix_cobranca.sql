-- PIX and outgoing-mail settings of each company, monthly PIX charge schedules and their send history.
CREATE SCHEMA IF NOT EXISTS config;

CREATE TABLE IF NOT EXISTS config.pix_configuracao (
    id                SERIAL PRIMARY KEY,
    idemp             INTEGER NOT NULL,
    pix_chave         VARCHAR(100),
    pix_nome_titular  VARCHAR(100),
    pix_cidade        VARCHAR(100),
    smtp_host         VARCHAR(200),
    smtp_porta        INTEGER DEFAULT 587,
    smtp_usuario      VARCHAR(200),
    smtp_senha        VARCHAR(200),
    smtp_ssl          BOOLEAN DEFAULT TRUE,
    smtp_remet_nome   VARCHAR(150),
    smtp_remet_email  VARCHAR(200),
    CONSTRAINT uq_pix_configuracao_idemp UNIQUE (idemp)
);

CREATE TABLE IF NOT EXISTS financeiro.tb_cobranca_prog (
    id        SERIAL PRIMARY KEY,
    idemp     INTEGER NOT NULL,
    idfav     VARCHAR(20) NOT NULL,
    tipfav    VARCHAR(10) NOT NULL,
    vlr       NUMERIC(15, 2) NOT NULL,
    diavnc    INTEGER NOT NULL CHECK (diavnc BETWEEN 1 AND 28),
    ativo     VARCHAR(1) NOT NULL DEFAULT 'S',
    idhistp   VARCHAR(20),
    idccusto  VARCHAR(20),
    idsetor   VARCHAR(20),
    idcnt     VARCHAR(20),
    obs       TEXT,
    dtcad     TIMESTAMP DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_cobranca_prog_idemp ON financeiro.tb_cobranca_prog (idemp);
-- The account and standard history a charge names are kept as text, as sent; the number in the text is also kept
-- as a key (0 or no number: none), so a delete of an account or history a charge names is refused by the key.
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idcnt_chave INTEGER
    GENERATED ALWAYS AS (NULLIF(CASE WHEN idcnt ~ '^\s*[0-9]{1,9}\s*$' THEN CAST(btrim(idcnt) AS integer) END, 0))
    STORED;
ALTER TABLE financeiro.tb_cobranca_prog ADD COLUMN IF NOT EXISTS idhistp_chave INTEGER
    GENERATED ALWAYS AS (NULLIF(CASE WHEN idhistp ~ '^\s*[0-9]{1,9}\s*$' THEN CAST(btrim(idhistp) AS integer) END, 0))
    STORED;

-- dtavnc stays text: a re-send puts it into the e-mail as stored ("dd/mm/yyyy").
CREATE TABLE IF NOT EXISTS financeiro.tb_cobranca_pix (
    id           SERIAL PRIMARY KEY,
    id_prog      INTEGER NOT NULL REFERENCES financeiro.tb_cobranca_prog (id),
    mesref       VARCHAR(20) NOT NULL,
    vlr          NUMERIC(15, 2),
    dtavnc       VARCHAR(10),
    pix_txid     VARCHAR(25),
    pix_enviado  VARCHAR(1) NOT NULL DEFAULT 'N',
    pix_dtenvio  TIMESTAMP,
    email_dest   VARCHAR(200),
    status       VARCHAR(1) NOT NULL DEFAULT 'N',
    obs_erro     TEXT,
    CONSTRAINT uq_cobranca_pix_prog_mes UNIQUE (id_prog, mesref)
);
CREATE INDEX IF NOT EXISTS idx_cobranca_pix_mesref ON financeiro.tb_cobranca_pix (mesref);
