CREATE SCHEMA IF NOT EXISTS fiscal;
CREATE TABLE IF NOT EXISTS fiscal.config_tributaria_mensal (
    id                        BIGSERIAL PRIMARY KEY,
    idemp                     INTEGER NOT NULL,
    competencia               DATE NOT NULL,
    aliquota_efetiva_simples  NUMERIC(9,4) NOT NULL,
    percentual_iss            NUMERIC(9,4) NOT NULL,
    regime_retencao           VARCHAR(30) NOT NULL DEFAULT 'NAO_RETER',
    validade_inicial          DATE NOT NULL,
    validade_final            DATE NOT NULL,
    fonte                     VARCHAR(255) NOT NULL DEFAULT '',
    observacao                TEXT NOT NULL DEFAULT '',
    criado_por                INTEGER,
    criado_em                 TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    atualizado_por            INTEGER,
    atualizado_em             TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_config_tributaria_competencia UNIQUE (idemp, competencia),
    CONSTRAINT ck_config_tributaria_competencia CHECK (competencia = date_trunc('month', competencia)::date),
    CONSTRAINT ck_config_tributaria_validade CHECK (validade_final >= validade_inicial)
);
CREATE INDEX IF NOT EXISTS idx_config_tributaria_vigencia
    ON fiscal.config_tributaria_mensal (idemp, validade_inicial, validade_final);
CREATE TABLE IF NOT EXISTS fiscal.config_tributaria_mensal_historico (
    id                        BIGSERIAL PRIMARY KEY,
    config_id                 BIGINT NOT NULL,
    idemp                     INTEGER NOT NULL,
    competencia               DATE NOT NULL,
    aliquota_efetiva_simples  NUMERIC(9,4) NOT NULL,
    percentual_iss            NUMERIC(9,4) NOT NULL,
    regime_retencao           VARCHAR(30) NOT NULL,
    validade_inicial          DATE NOT NULL,
    validade_final            DATE NOT NULL,
    fonte                     VARCHAR(255) NOT NULL DEFAULT '',
    observacao                TEXT NOT NULL DEFAULT '',
    alterado_por              INTEGER,
    alterado_em               TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_config_tributaria_hist
    ON fiscal.config_tributaria_mensal_historico (idemp, competencia, alterado_em DESC);
