-- Integration inbox history: one row per recorded event of an entry (arrival, status change, assignment).
CREATE SCHEMA IF NOT EXISTS integracao;
CREATE TABLE IF NOT EXISTS integracao.caixa_entrada_historico (
    id               BIGSERIAL PRIMARY KEY,
    idemp            INTEGER NOT NULL,
    identrada        BIGINT NOT NULL,
    status_anterior  VARCHAR(20),
    status_novo      VARCHAR(20),
    acao             VARCHAR(30) NOT NULL,
    observacao       TEXT,
    usuario_id       INTEGER,
    usuario_nome     TEXT,
    criado_em        TIMESTAMP NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_caixa_entrada_historico_entrada
    ON integracao.caixa_entrada_historico (idemp, identrada, criado_em DESC);
