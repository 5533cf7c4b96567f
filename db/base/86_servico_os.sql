-- Service orders: the columns the shared services read; the service-order family adds the rest.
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
CREATE INDEX IF NOT EXISTS idx_os_codemp ON servico.os (codemp);
