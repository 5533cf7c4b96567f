-- Correction letters (CC-e) accepted by the tax authority, one row per letter of a draft.
CREATE TABLE IF NOT EXISTS nfe.cce (
    id         SERIAL PRIMARY KEY,
    idnfe      INTEGER NOT NULL REFERENCES nfe.nfe (id) ON DELETE CASCADE,
    dhevento   TIMESTAMP NOT NULL DEFAULT now(),
    tpevento   INTEGER NOT NULL DEFAULT 110110,
    xcorrecao  TEXT,
    status     TEXT,
    xretorno   VARCHAR(150),
    num_evento INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_nfe_cce_idnfe ON nfe.cce (idnfe, num_evento);
