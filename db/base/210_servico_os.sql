-- Service orders: the columns the shared services read; the service-order family adds the rest. Each column is
-- also added on its own, so whichever base file creates the table first, these exist.
CREATE SCHEMA IF NOT EXISTS servico;
CREATE TABLE IF NOT EXISTS servico.os (
    cod             SERIAL PRIMARY KEY,
    codemp          INTEGER NOT NULL,
    codcli          INTEGER,
    codfun          INTEGER,
    staos           VARCHAR(1) NOT NULL DEFAULT 'A',
    dtalnc          DATE NOT NULL DEFAULT CURRENT_DATE,
    dtaentrg        DATE,
    idwf_modelo     INTEGER,
    idwf_instancia  INTEGER
);
ALTER TABLE servico.os
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS codfun INTEGER,
    ADD COLUMN IF NOT EXISTS staos VARCHAR(1) NOT NULL DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS dtalnc DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS dtaentrg DATE,
    ADD COLUMN IF NOT EXISTS idwf_modelo INTEGER,
    ADD COLUMN IF NOT EXISTS idwf_instancia INTEGER;
CREATE INDEX IF NOT EXISTS idx_os_codemp ON servico.os (codemp);
