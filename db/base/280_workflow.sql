-- Workflow models (stages, checklist items, transitions) and their running instances.
CREATE TABLE IF NOT EXISTS workflow.modelo (
    id            SERIAL PRIMARY KEY,
    idemp         INTEGER,
    nome          VARCHAR(120) NOT NULL DEFAULT '',
    versao_atual  INTEGER DEFAULT 1,
    ativo         BOOLEAN NOT NULL DEFAULT TRUE
);
CREATE TABLE IF NOT EXISTS workflow.etapa (
    id        SERIAL PRIMARY KEY,
    idmodelo  INTEGER NOT NULL REFERENCES workflow.modelo (id) ON DELETE CASCADE,
    ordem     INTEGER NOT NULL DEFAULT 0,
    nome      VARCHAR(120) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS workflow.checklist (
    id         SERIAL PRIMARY KEY,
    idetapa    INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    descricao  VARCHAR(200) NOT NULL DEFAULT '',
    ativo      BOOLEAN NOT NULL DEFAULT TRUE,
    ordem      INTEGER NOT NULL DEFAULT 0
);
-- A transition without destination concludes the instance.
CREATE TABLE IF NOT EXISTS workflow.transicao (
    id               SERIAL PRIMARY KEY,
    idetapa_origem   INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    idetapa_destino  INTEGER REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    label            VARCHAR(120) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS workflow.instancia (
    id             SERIAL PRIMARY KEY,
    entidade_tipo  VARCHAR(30) NOT NULL,
    entidade_id    INTEGER NOT NULL,
    idmodelo       INTEGER NOT NULL,
    versao_modelo  INTEGER NOT NULL DEFAULT 1,
    idetapa_atual  INTEGER,
    status         VARCHAR(20) NOT NULL DEFAULT 'ativo',
    coduser        INTEGER,
    dtacad         TIMESTAMP NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_wf_instancia_entidade ON workflow.instancia (entidade_tipo, entidade_id);
CREATE TABLE IF NOT EXISTS workflow.instancia_estado (
    id               SERIAL PRIMARY KEY,
    idinstancia      INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idetapa          INTEGER NOT NULL,
    coduser_entrada  INTEGER,
    dtaentrada       TIMESTAMP NOT NULL DEFAULT now(),
    dtasaida         TIMESTAMP,
    coduser_saida    INTEGER
);
CREATE TABLE IF NOT EXISTS workflow.resposta (
    id           SERIAL PRIMARY KEY,
    idinstancia  INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idchecklist  INTEGER NOT NULL,
    valor        TEXT,
    coduser      INTEGER,
    dtaresposta  TIMESTAMP,
    CONSTRAINT uq_wf_resposta UNIQUE (idinstancia, idchecklist)
);
CREATE TABLE IF NOT EXISTS workflow.evento (
    id           SERIAL PRIMARY KEY,
    idinstancia  INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    coduser      INTEGER,
    nome_user    VARCHAR(100) NOT NULL DEFAULT '',
    tipo         VARCHAR(30) NOT NULL,
    titulo       VARCHAR(200) NOT NULL DEFAULT '',
    descricao    TEXT NOT NULL DEFAULT '',
    dados        JSONB,
    criado_em    TIMESTAMP NOT NULL DEFAULT now()
);
