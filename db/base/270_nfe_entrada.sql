-- Incoming NF-e: the inbox of documents fetched from the distribution service or imported from files, the
-- per-company distribution cursor and the manifestations sent.
CREATE TABLE IF NOT EXISTS nfe.distribuicao_documentos (
    id                 BIGSERIAL PRIMARY KEY,
    idemp              INTEGER NOT NULL,
    id_consulta        BIGINT,
    nsu                TEXT NOT NULL DEFAULT '0',
    schema             TEXT NOT NULL DEFAULT '',
    chave              TEXT NOT NULL DEFAULT '',
    cnpj               TEXT,
    xnome              TEXT,
    tipo_documento     TEXT NOT NULL DEFAULT 'NFe',
    dh_emissao         TIMESTAMP,
    valor              NUMERIC(18,2) DEFAULT 0,
    situacao           TEXT NOT NULL DEFAULT '',
    protocolo          TEXT NOT NULL DEFAULT '',
    tipo_evento        TEXT NOT NULL DEFAULT '',
    descr_evento       TEXT NOT NULL DEFAULT '',
    xml_descompactado  TEXT NOT NULL DEFAULT '',
    dh_recebimento     TIMESTAMP,
    data_inclusao      TIMESTAMP NOT NULL DEFAULT now(),
    dh_evento          TIMESTAMP,
    nprot_evento       TEXT
);
CREATE INDEX IF NOT EXISTS idx_dist_docs_chave ON nfe.distribuicao_documentos (idemp, chave);
CREATE INDEX IF NOT EXISTS idx_dist_docs_nsu ON nfe.distribuicao_documentos (idemp, nsu);
CREATE INDEX IF NOT EXISTS idx_dist_docs_emissao ON nfe.distribuicao_documentos (idemp, dh_emissao DESC, id DESC);

CREATE TABLE IF NOT EXISTS nfe.sincronizacao_cursor (
    id                BIGSERIAL PRIMARY KEY,
    idemp             INTEGER NOT NULL,
    ult_nsu           TEXT NOT NULL DEFAULT '000000000000000',
    dtasincronizacao  TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT uq_sincronizacao_cursor_idemp UNIQUE (idemp)
);

CREATE TABLE IF NOT EXISTS nfe.manifestacoes_enviadas (
    id                 BIGSERIAL PRIMARY KEY,
    idemp              INTEGER NOT NULL,
    chave              TEXT NOT NULL,
    tipo_manifestacao  TEXT NOT NULL,
    status_retorno     INTEGER NOT NULL DEFAULT 0,
    motivo             TEXT NOT NULL DEFAULT '',
    protocolo          TEXT NOT NULL DEFAULT '',
    dh_registro        TIMESTAMP,
    data_envio         TIMESTAMP NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_manifestacoes_chave ON nfe.manifestacoes_enviadas (idemp, chave, id DESC);

CREATE INDEX IF NOT EXISTS idx_entrada_chnfe ON compras.entrada (idemp, chnfe);
