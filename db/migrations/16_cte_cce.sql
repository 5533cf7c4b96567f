-- Correction letters of a CT-e: one row per (CT-e, sequence), reserved as PENDENTE before the letter goes out and
-- completed with the authority's verdict and protocol, so a sequence never goes out twice.
CREATE TABLE IF NOT EXISTS cte.cce (
    id BIGSERIAL PRIMARY KEY,
    id_cte BIGINT NOT NULL REFERENCES cte.cte (id) ON DELETE CASCADE,
    num_evento INTEGER NOT NULL CHECK (num_evento BETWEEN 1 AND 20),
    correcao TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'PENDENTE',
    xretorno TEXT NOT NULL DEFAULT '',
    nprot TEXT,
    dhevento TIMESTAMP NOT NULL DEFAULT now(),
    UNIQUE (id_cte, num_evento)
);
CREATE INDEX IF NOT EXISTS idx_cte_cce_nprot ON cte.cce (nprot) WHERE nprot IS NOT NULL;
