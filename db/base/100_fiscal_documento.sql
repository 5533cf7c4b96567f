-- One index row per fiscal document of any kind (NF-e, NFC-e, CT-e, MDF-e, NFS-e); the writers insert with
-- ON CONFLICT on (tipo, id_documento, empresa).
CREATE SCHEMA IF NOT EXISTS fiscal;
CREATE TABLE IF NOT EXISTS fiscal.documento (
    id                  BIGSERIAL PRIMARY KEY,
    empresa             INTEGER NOT NULL,
    tipo                VARCHAR(10) NOT NULL,
    modelo              SMALLINT,
    id_documento        BIGINT NOT NULL,
    numero              INTEGER,
    serie               INTEGER,
    chave               TEXT,
    protocolo           TEXT,
    data_emissao        TIMESTAMP,
    cliente_id          INTEGER,
    nome_cliente        TEXT,
    cpf_cnpj            TEXT,
    valor_total         NUMERIC(18,2) DEFAULT 0,
    status_fiscal       VARCHAR(20) NOT NULL DEFAULT 'RASCUNHO',
    status_operacional  VARCHAR(20),
    ambiente            SMALLINT NOT NULL DEFAULT 2,
    origem              VARCHAR(20) NOT NULL DEFAULT 'ERP',
    possui_xml          BOOLEAN NOT NULL DEFAULT FALSE,
    possui_pdf          BOOLEAN NOT NULL DEFAULT FALSE,
    criado_em           TIMESTAMP NOT NULL DEFAULT now(),
    atualizado_em       TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT uq_fiscal_documento UNIQUE (tipo, id_documento, empresa)
);
CREATE INDEX IF NOT EXISTS idx_fiscal_documento_empresa_emissao
    ON fiscal.documento (empresa, data_emissao DESC, id DESC);

-- The environment and series of an NF-e/NFC-e draft (NULL: the company's).
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS tpamb SMALLINT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS serie INTEGER;
