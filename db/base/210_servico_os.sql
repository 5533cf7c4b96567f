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
-- The rest of the order: header, equipment, totals and the last timeline message type.
ALTER TABLE servico.os
    ADD COLUMN IF NOT EXISTS hrslnc TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS dtafch DATE,
    ADD COLUMN IF NOT EXISTS obs TEXT,
    ADD COLUMN IF NOT EXISTS coduser INTEGER,
    ADD COLUMN IF NOT EXISTS idtbprc INTEGER,
    ADD COLUMN IF NOT EXISTS codprzpgto INTEGER,
    ADD COLUMN IF NOT EXISTS idfrmpgto INTEGER,
    ADD COLUMN IF NOT EXISTS dsctotvlr NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS eqp_dsc VARCHAR(200),
    ADD COLUMN IF NOT EXISTS eqp_marca VARCHAR(100),
    ADD COLUMN IF NOT EXISTS eqp_modelo VARCHAR(100),
    ADD COLUMN IF NOT EXISTS eqp_serieplc VARCHAR(60),
    ADD COLUMN IF NOT EXISTS eqp_outras TEXT,
    ADD COLUMN IF NOT EXISTS eqp_defeito TEXT,
    ADD COLUMN IF NOT EXISTS laudotec TEXT,
    ADD COLUMN IF NOT EXISTS garantiadias INTEGER DEFAULT 90,
    ADD COLUMN IF NOT EXISTS eqp_defeito_conferido TEXT,
    ADD COLUMN IF NOT EXISTS prioridade VARCHAR(20) DEFAULT 'normal',
    ADD COLUMN IF NOT EXISTS vlrtotbrt NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotliq NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS idmsn INTEGER;
CREATE INDEX IF NOT EXISTS idx_os_codemp ON servico.os (codemp);
