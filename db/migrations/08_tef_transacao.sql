CREATE SCHEMA IF NOT EXISTS financeiro;
CREATE TABLE IF NOT EXISTS financeiro.tef_transacao (
    cod                BIGSERIAL PRIMARY KEY,
    codemp             INTEGER NOT NULL,
    codctrlcx          BIGINT,
    codvnd             BIGINT,
    request_id         VARCHAR(64) NOT NULL DEFAULT '',
    idempotency_key    VARCHAR(120) NOT NULL,
    transaction_id     VARCHAR(80),
    terminal_id        VARCHAR(50) NOT NULL,
    operacao           VARCHAR(20) NOT NULL,
    forma              VARCHAR(20),
    valor              NUMERIC(18,2) NOT NULL,
    parcelas           INTEGER NOT NULL DEFAULT 1,
    status             VARCHAR(30) NOT NULL,
    adquirente         VARCHAR(50),
    bandeira           VARCHAR(30),
    nsu                VARCHAR(50),
    autorizacao        VARCHAR(50),
    requires_recovery  BOOLEAN NOT NULL DEFAULT FALSE,
    dtainicio          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    dtaautorizacao     TIMESTAMP,
    dtaconfirmacao     TIMESTAMP,
    dtacancelamento    TIMESTAMP,
    dtadesfazimento    TIMESTAMP,
    erro_codigo        VARCHAR(50),
    erro_mensagem      TEXT,
    retorno_json       TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_tef_idempotency ON financeiro.tef_transacao (codemp, idempotency_key);
CREATE UNIQUE INDEX IF NOT EXISTS ux_tef_transaction_id ON financeiro.tef_transacao (transaction_id)
    WHERE transaction_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tef_codemp_status ON financeiro.tef_transacao (codemp, status, dtainicio DESC);
