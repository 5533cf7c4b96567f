CREATE SCHEMA IF NOT EXISTS suporte;
CREATE TABLE IF NOT EXISTS suporte.notificacao (
    idemp          INTEGER NOT NULL,
    usuario        INTEGER NOT NULL,
    id             VARCHAR(36) NOT NULL,
    revisao        INTEGER NOT NULL,
    payload        JSONB NOT NULL,
    atualizado_em  TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (idemp, usuario, id)
);
CREATE INDEX IF NOT EXISTS notificacao_empresa_data ON suporte.notificacao (idemp, atualizado_em DESC);
CREATE TABLE IF NOT EXISTS suporte.notificacao_acesso (
    idemp    INTEGER NOT NULL,
    usuario  INTEGER NOT NULL,
    PRIMARY KEY (idemp, usuario)
);
