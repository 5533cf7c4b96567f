-- Audit trail: one event per recorded command, one field row per changed key, and the approval register.
CREATE TABLE IF NOT EXISTS auditoria.evento (
    id                BIGSERIAL PRIMARY KEY,
    idemp             INTEGER NOT NULL,
    modulo            TEXT NOT NULL,
    entidade          TEXT NOT NULL,
    entidade_id       BIGINT,
    entidade_chave    TEXT,
    acao              TEXT NOT NULL,
    comando           TEXT NOT NULL,
    origem            TEXT NOT NULL,
    usuario_id        INTEGER,
    usuario_nome      VARCHAR(160),
    terminal          VARCHAR(160),
    endereco_ip       INET,
    sessao_id         VARCHAR(120),
    aprovacao_id      BIGINT,
    resumo            VARCHAR(1000) NOT NULL DEFAULT '',
    dados_anteriores  JSONB NOT NULL DEFAULT '{}',
    dados_novos       JSONB NOT NULL DEFAULT '{}',
    resultado         JSONB NOT NULL DEFAULT '{}',
    sucesso           BOOLEAN NOT NULL DEFAULT TRUE,
    mensagem_erro     TEXT,
    criado_em         TIMESTAMP NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_auditoria_evento_emp_data ON auditoria.evento (idemp, criado_em DESC);
CREATE INDEX IF NOT EXISTS idx_auditoria_evento_entidade ON auditoria.evento (idemp, entidade, entidade_id);

CREATE TABLE IF NOT EXISTS auditoria.campo (
    id              BIGSERIAL PRIMARY KEY,
    idevento        BIGINT NOT NULL REFERENCES auditoria.evento (id) ON DELETE CASCADE,
    idemp           INTEGER NOT NULL,
    campo           VARCHAR(200) NOT NULL,
    rotulo          VARCHAR(200),
    valor_anterior  TEXT,
    valor_novo      TEXT,
    sensivel        BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS idx_auditoria_campo_evento ON auditoria.campo (idevento);

CREATE TABLE IF NOT EXISTS auditoria.aprovacao (
    id              BIGSERIAL PRIMARY KEY,
    idemp           INTEGER NOT NULL,
    entidade        VARCHAR(120) NOT NULL,
    entidade_id     BIGINT,
    tipo            VARCHAR(60) NOT NULL,
    solicitado_por  INTEGER,
    solicitado_em   TIMESTAMP NOT NULL DEFAULT now(),
    justificativa   TEXT,
    status          VARCHAR(20) NOT NULL DEFAULT 'PENDENTE',
    decidido_por    INTEGER,
    decidido_em     TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_auditoria_aprovacao_emp ON auditoria.aprovacao (idemp, status, solicitado_em DESC);
