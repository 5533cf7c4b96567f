-- Signing and transmission of NF-e drafts: the signed XML, the document history and the bar-code check digit
-- the INI description reads.
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT NULL;

CREATE TABLE IF NOT EXISTS nfe.historico_documento (
    id          BIGSERIAL PRIMARY KEY,
    doc_id      INTEGER NOT NULL,
    idemp       INTEGER NOT NULL,
    evento      VARCHAR(64) NOT NULL,
    detalhe     TEXT,
    idusuario   INTEGER,
    origem      VARCHAR(32),
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_historico_documento_doc ON nfe.historico_documento (doc_id, idemp);

ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS digbrras VARCHAR(1);
