-- Customer portal: a company's portal settings and its customers' accesses. The portal family widens the
-- older shapes of these tables (later columns, a longer senha_hash) once per database.
CREATE SCHEMA IF NOT EXISTS integracao;
CREATE TABLE IF NOT EXISTS integracao.portal_config (
    idemp                INTEGER PRIMARY KEY,
    ativo                BOOLEAN NOT NULL DEFAULT FALSE,
    slug                 VARCHAR(80) NOT NULL CONSTRAINT portal_config_slug_uk UNIQUE,
    nome_exibicao        VARCHAR(160) NOT NULL DEFAULT '',
    vexaserver_host      VARCHAR(255) NOT NULL DEFAULT '',
    vexaserver_porta     INTEGER NOT NULL DEFAULT 9090,
    ambiente             VARCHAR(20) NOT NULL DEFAULT 'producao',
    logo_url             TEXT,
    cor_principal        VARCHAR(20) NOT NULL DEFAULT '#176b4d',
    pedido_minimo        NUMERIC(15,2) NOT NULL DEFAULT 0,
    codfun_padrao        INTEGER,
    exibir_estoque       BOOLEAN NOT NULL DEFAULT TRUE,
    exibir_sem_estoque   BOOLEAN NOT NULL DEFAULT FALSE,
    habilitar_pedidos    BOOLEAN NOT NULL DEFAULT TRUE,
    habilitar_os         BOOLEAN NOT NULL DEFAULT FALSE,
    habilitar_financeiro BOOLEAN NOT NULL DEFAULT FALSE,
    habilitar_documentos BOOLEAN NOT NULL DEFAULT FALSE,
    atualizado_em        TIMESTAMP NOT NULL DEFAULT now()
);
-- senha_hash holds an Argon2id string (legacy rows: 32 hex digits of MD5 of salt + ":" + password).
CREATE TABLE IF NOT EXISTS integracao.portal_acesso (
    id            BIGSERIAL PRIMARY KEY,
    idemp         INTEGER NOT NULL,
    codcli        INTEGER NOT NULL,
    usuario       VARCHAR(160) NOT NULL,
    senha_hash    VARCHAR(255) NOT NULL,
    senha_salt    VARCHAR(64) NOT NULL,
    ativo         BOOLEAN NOT NULL DEFAULT TRUE,
    trocar_senha  BOOLEAN NOT NULL DEFAULT TRUE,
    ultimo_acesso TIMESTAMP,
    criado_em     TIMESTAMP NOT NULL DEFAULT now(),
    atualizado_em TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT portal_acesso_cliente_uk UNIQUE (idemp, codcli),
    CONSTRAINT portal_acesso_usuario_uk UNIQUE (idemp, usuario)
);
