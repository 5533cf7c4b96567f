CREATE SCHEMA IF NOT EXISTS financeiro;
CREATE TABLE IF NOT EXISTS financeiro.cobranca_bancaria (
    id                 BIGSERIAL PRIMARY KEY,
    idemp              INTEGER NOT NULL,
    idtitulo           INTEGER NOT NULL,
    idconta            INTEGER NOT NULL,
    status             VARCHAR(30) NOT NULL DEFAULT 'RASCUNHO',
    ambiente           VARCHAR(15) NOT NULL DEFAULT 'HOMOLOGACAO',
    modalidade         VARCHAR(20) NOT NULL DEFAULT 'CNAB',
    nosso_numero       VARCHAR(30),
    numero_documento   VARCHAR(40),
    data_emissao       DATE NOT NULL DEFAULT CURRENT_DATE,
    data_vencimento    DATE NOT NULL,
    valor              NUMERIC(15,2) NOT NULL,
    linha_digitavel    VARCHAR(80),
    codigo_barras      VARCHAR(80),
    protocolo_externo  VARCHAR(100),
    mensagem_erro      TEXT,
    gerado_em          TIMESTAMP,
    registrado_em      TIMESTAMP,
    cancelado_em       TIMESTAMP,
    criado_em          TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    atualizado_em      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_cobranca_titulo UNIQUE (idemp, idtitulo),
    CONSTRAINT ck_cobranca_valor CHECK (valor > 0)
);
CREATE INDEX IF NOT EXISTS idx_cobranca_status ON financeiro.cobranca_bancaria (idemp, status, data_vencimento);
CREATE INDEX IF NOT EXISTS idx_cobranca_conta ON financeiro.cobranca_bancaria (idemp, idconta);
CREATE TABLE IF NOT EXISTS financeiro.cobranca_remessa (
    id             BIGSERIAL PRIMARY KEY,
    idemp          INTEGER NOT NULL,
    idconta        INTEGER NOT NULL,
    numero         INTEGER NOT NULL,
    layout_cnab    VARCHAR(10) NOT NULL DEFAULT '240',
    status         VARCHAR(30) NOT NULL DEFAULT 'EM_PREPARACAO',
    nome_arquivo   VARCHAR(255),
    hash_arquivo   VARCHAR(128),
    quantidade     INTEGER NOT NULL DEFAULT 0,
    valor_total    NUMERIC(15,2) NOT NULL DEFAULT 0,
    mensagem_erro  TEXT,
    criado_em      TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    gerado_em      TIMESTAMP,
    enviado_em     TIMESTAMP,
    processado_em  TIMESTAMP,
    CONSTRAINT uq_cobranca_remessa_numero UNIQUE (idemp, idconta, numero)
);
CREATE TABLE IF NOT EXISTS financeiro.cobranca_remessa_item (
    idremessa          BIGINT NOT NULL REFERENCES financeiro.cobranca_remessa (id) ON DELETE CASCADE,
    idcobranca         BIGINT NOT NULL REFERENCES financeiro.cobranca_bancaria (id),
    status             VARCHAR(30) NOT NULL DEFAULT 'INCLUIDA',
    codigo_ocorrencia  VARCHAR(20),
    descricao          TEXT,
    PRIMARY KEY (idremessa, idcobranca)
);
CREATE TABLE IF NOT EXISTS financeiro.cobranca_ocorrencia (
    id           BIGSERIAL PRIMARY KEY,
    idemp        INTEGER NOT NULL,
    idcobranca   BIGINT REFERENCES financeiro.cobranca_bancaria (id) ON DELETE CASCADE,
    idremessa    BIGINT REFERENCES financeiro.cobranca_remessa (id) ON DELETE SET NULL,
    tipo         VARCHAR(30) NOT NULL,
    codigo       VARCHAR(30),
    descricao    TEXT,
    payload      JSONB,
    ocorrido_em  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_cobranca_ocorrencia ON financeiro.cobranca_ocorrencia (idemp, idcobranca, ocorrido_em DESC);
ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS ini_titulo TEXT;
ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS pdf_base64 TEXT;
ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS situacao_banco VARCHAR(60);
ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS retorno_banco TEXT;
ALTER TABLE financeiro.cobranca_bancaria ADD COLUMN IF NOT EXISTS consultado_em TIMESTAMP;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS tipo_conta VARCHAR(20) NOT NULL DEFAULT 'CAIXA';
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS banco_codigo VARCHAR(3);
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS boleto_habilitado BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS cobranca_modalidade VARCHAR(20) NOT NULL DEFAULT 'CNAB_MANUAL';
ALTER TABLE financeiro.tb002 ADD COLUMN IF NOT EXISTS cobranca_ambiente VARCHAR(12) NOT NULL DEFAULT 'HOMOLOGACAO';
CREATE INDEX IF NOT EXISTS idx_tb002_empresa_ativo_nome ON financeiro.tb002 (idemp, ativo, nome);
