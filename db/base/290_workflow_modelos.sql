-- Workflow templates, forms and run time as the template, stage, form, transition and runtime families use them.
-- Columns that an earlier shape of these tables named differently are renamed in place.
DO $$
DECLARE
    r record;
BEGIN
    FOR r IN SELECT * FROM (VALUES
            ('modelo', 'idemp', 'codemp'),
            ('instancia', 'dtacad', 'dtacriacao'),
            ('evento', 'criado_em', 'dtaevento'),
            ('resposta', 'valor', 'valor_texto')) AS t (tbl, old_name, new_name)
    LOOP
        IF EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'workflow' AND table_name = r.tbl AND column_name = r.old_name)
           AND NOT EXISTS (SELECT 1 FROM information_schema.columns
                            WHERE table_schema = 'workflow' AND table_name = r.tbl AND column_name = r.new_name) THEN
            EXECUTE format('ALTER TABLE workflow.%I RENAME COLUMN %I TO %I', r.tbl, r.old_name, r.new_name);
        END IF;
    END LOOP;
END
$$;

-- Templates: codemp 0 is shared by every company; versao_atual stays NULL until the first publication.
ALTER TABLE workflow.modelo
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS descricao TEXT DEFAULT '',
    ADD COLUMN IF NOT EXISTS cor VARCHAR(20) DEFAULT '#3B82F6',
    ADD COLUMN IF NOT EXISTS icone VARCHAR(60) DEFAULT 'ClipboardList',
    ADD COLUMN IF NOT EXISTS status VARCHAR(20) DEFAULT 'rascunho',
    ADD COLUMN IF NOT EXISTS dtacad TIMESTAMP NOT NULL DEFAULT now(),
    ADD COLUMN IF NOT EXISTS metadata JSONB DEFAULT '{}'::jsonb;
ALTER TABLE workflow.modelo ALTER COLUMN codemp SET DEFAULT 0;
ALTER TABLE workflow.modelo ALTER COLUMN versao_atual DROP DEFAULT;
CREATE INDEX IF NOT EXISTS idx_wf_modelo_codemp ON workflow.modelo (codemp);

CREATE TABLE IF NOT EXISTS workflow.modelo_versao (
    id        SERIAL PRIMARY KEY,
    idmodelo  INTEGER NOT NULL REFERENCES workflow.modelo (id) ON DELETE CASCADE,
    versao    INTEGER NOT NULL,
    snapshot  JSONB,
    dtacad    TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT uq_wf_modelo_versao UNIQUE (idmodelo, versao)
);

ALTER TABLE workflow.etapa
    ADD COLUMN IF NOT EXISTS descricao TEXT DEFAULT '',
    ADD COLUMN IF NOT EXISTS cor VARCHAR(20) DEFAULT '',
    ADD COLUMN IF NOT EXISTS sigla VARCHAR(20) DEFAULT '',
    ADD COLUMN IF NOT EXISTS finaliza BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS entrega BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS icone VARCHAR(60),
    ADD COLUMN IF NOT EXISTS permite_edicao BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS tipo VARCHAR(30),
    ADD COLUMN IF NOT EXISTS status_os VARCHAR(1),
    ADD COLUMN IF NOT EXISTS permite_foto BOOLEAN DEFAULT TRUE;

CREATE TABLE IF NOT EXISTS workflow.etapa_permissao (
    id               SERIAL PRIMARY KEY,
    idetapa          INTEGER NOT NULL REFERENCES workflow.etapa (id) ON DELETE CASCADE,
    perfil           VARCHAR(60) NOT NULL,
    pode_visualizar  BOOLEAN DEFAULT TRUE,
    pode_editar      BOOLEAN DEFAULT FALSE,
    pode_aprovar     BOOLEAN DEFAULT FALSE,
    pode_avancar     BOOLEAN DEFAULT FALSE,
    pode_anexar      BOOLEAN DEFAULT FALSE
);

-- Form fields: nome is the label; config holds JSON null when a field has no settings.
ALTER TABLE workflow.checklist
    ADD COLUMN IF NOT EXISTS nome VARCHAR(200) DEFAULT '',
    ADD COLUMN IF NOT EXISTS tipo VARCHAR(30) DEFAULT 'checkbox',
    ADD COLUMN IF NOT EXISTS obrigatorio BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS config JSONB,
    ADD COLUMN IF NOT EXISTS somente_leitura BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS visivel BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS editavel BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS permite_multiplas_fotos BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS icone VARCHAR(60),
    ADD COLUMN IF NOT EXISTS placeholder TEXT,
    ADD COLUMN IF NOT EXISTS grupo VARCHAR(100),
    ADD COLUMN IF NOT EXISTS largura VARCHAR(20),
    ADD COLUMN IF NOT EXISTS altura VARCHAR(20),
    ADD COLUMN IF NOT EXISTS coluna VARCHAR(20),
    ADD COLUMN IF NOT EXISTS mascara VARCHAR(100),
    ADD COLUMN IF NOT EXISTS valor_padrao TEXT,
    ADD COLUMN IF NOT EXISTS expressao TEXT,
    ADD COLUMN IF NOT EXISTS ajuda TEXT,
    ADD COLUMN IF NOT EXISTS tooltip TEXT,
    ADD COLUMN IF NOT EXISTS cor VARCHAR(20),
    ADD COLUMN IF NOT EXISTS classe_css VARCHAR(100);
ALTER TABLE workflow.checklist ALTER COLUMN descricao DROP NOT NULL;

CREATE TABLE IF NOT EXISTS workflow.checklist_opcao (
    id      SERIAL PRIMARY KEY,
    iditem  INTEGER NOT NULL REFERENCES workflow.checklist (id) ON DELETE CASCADE,
    ordem   INTEGER NOT NULL DEFAULT 0,
    valor   TEXT,
    label   TEXT NOT NULL,
    cor     VARCHAR(20)
);
CREATE TABLE IF NOT EXISTS workflow.checklist_regra (
    id            SERIAL PRIMARY KEY,
    idchecklist   INTEGER NOT NULL REFERENCES workflow.checklist (id) ON DELETE CASCADE,
    campo_origem  INTEGER,
    operador      VARCHAR(20),
    valor         TEXT,
    acao          VARCHAR(30),
    campo_alvo    INTEGER,
    config        JSONB,
    ativo         BOOLEAN DEFAULT TRUE,
    ordem         INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS workflow.componente (
    id         SERIAL PRIMARY KEY,
    codemp     INTEGER NOT NULL DEFAULT 0,
    categoria  VARCHAR(60),
    nome       VARCHAR(120) NOT NULL,
    descricao  TEXT,
    icone      VARCHAR(60),
    ativo      BOOLEAN DEFAULT TRUE
);
CREATE TABLE IF NOT EXISTS workflow.componente_campo (
    id           SERIAL PRIMARY KEY,
    idcomp       INTEGER NOT NULL REFERENCES workflow.componente (id) ON DELETE CASCADE,
    ordem        INTEGER NOT NULL DEFAULT 0,
    nome         VARCHAR(200) NOT NULL,
    descricao    TEXT,
    tipo         VARCHAR(30),
    obrigatorio  BOOLEAN,
    config       JSONB
);

ALTER TABLE workflow.transicao
    ADD COLUMN IF NOT EXISTS cor VARCHAR(20) DEFAULT '#3B82F6',
    ADD COLUMN IF NOT EXISTS icone VARCHAR(60) DEFAULT '',
    ADD COLUMN IF NOT EXISTS ordem INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS condicao_campo INTEGER,
    ADD COLUMN IF NOT EXISTS condicao_operador VARCHAR(20),
    ADD COLUMN IF NOT EXISTS condicao_valor TEXT,
    ADD COLUMN IF NOT EXISTS exige_checklists_obrig BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS exige_aprovacao BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS acao_automatica VARCHAR(60),
    ADD COLUMN IF NOT EXISTS acao_config JSONB,
    ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE;
ALTER TABLE workflow.transicao ALTER COLUMN label SET DEFAULT 'Avançar';

-- Instances: versao_modelo is written only by the engine; the runtime's own start leaves it NULL.
ALTER TABLE workflow.instancia
    ADD COLUMN IF NOT EXISTS dtacriacao TIMESTAMP NOT NULL DEFAULT now(),
    ADD COLUMN IF NOT EXISTS dtaencerramento TIMESTAMP;
ALTER TABLE workflow.instancia ALTER COLUMN versao_modelo DROP NOT NULL;
ALTER TABLE workflow.instancia ALTER COLUMN versao_modelo DROP DEFAULT;

ALTER TABLE workflow.evento
    ADD COLUMN IF NOT EXISTS dtaevento TIMESTAMP NOT NULL DEFAULT now();
ALTER TABLE workflow.evento ALTER COLUMN nome_user DROP NOT NULL;
ALTER TABLE workflow.evento ALTER COLUMN titulo DROP NOT NULL;
ALTER TABLE workflow.evento ALTER COLUMN descricao DROP NOT NULL;

CREATE TABLE IF NOT EXISTS workflow.aprovacao (
    id             SERIAL PRIMARY KEY,
    idinstancia    INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    idtransicao    INTEGER,
    status         VARCHAR(20) NOT NULL DEFAULT 'pendente',
    perfil_alvo    VARCHAR(60),
    coduser_aprov  INTEGER,
    obs            TEXT,
    dtasolicit     TIMESTAMP NOT NULL DEFAULT now(),
    dtaresposta    TIMESTAMP
);

ALTER TABLE workflow.resposta
    ADD COLUMN IF NOT EXISTS valor_texto TEXT,
    ADD COLUMN IF NOT EXISTS valor_numero NUMERIC,
    ADD COLUMN IF NOT EXISTS valor_data DATE,
    ADD COLUMN IF NOT EXISTS valor_bool BOOLEAN,
    ADD COLUMN IF NOT EXISTS valor_opcao TEXT,
    ADD COLUMN IF NOT EXISTS valor_json JSONB,
    ADD COLUMN IF NOT EXISTS coduser_resp INTEGER,
    ADD COLUMN IF NOT EXISTS valor_hora TIME,
    ADD COLUMN IF NOT EXISTS valor_lista TEXT,
    ADD COLUMN IF NOT EXISTS dtaresp TIMESTAMP,
    ADD COLUMN IF NOT EXISTS versao INTEGER;

CREATE TABLE IF NOT EXISTS workflow.anexo (
    id           SERIAL PRIMARY KEY,
    idinstancia  INTEGER NOT NULL REFERENCES workflow.instancia (id) ON DELETE CASCADE,
    iditem       INTEGER,
    tipo         VARCHAR(30) DEFAULT 'foto',
    nome         VARCHAR(255),
    mime         VARCHAR(100) DEFAULT 'image/jpeg',
    tamanho      INTEGER DEFAULT 0,
    dados        BYTEA,
    url          TEXT,
    meta         JSONB,
    coduser      INTEGER,
    legenda      TEXT,
    dtaanexo     TIMESTAMP NOT NULL DEFAULT now(),
    idresposta   INTEGER
);
CREATE INDEX IF NOT EXISTS idx_wf_anexo_instancia ON workflow.anexo (idinstancia);
CREATE INDEX IF NOT EXISTS idx_wf_evento_instancia ON workflow.evento (idinstancia);

-- An approved request lets its transition through once: the move marks it used.
ALTER TABLE workflow.aprovacao ADD COLUMN IF NOT EXISTS utilizado_em TIMESTAMP;
