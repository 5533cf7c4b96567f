-- Titles: who edited and trashed them, interest, fine and amount received, the history text, the originating
-- sales order and purchase, and the boleto number the bank-collection family records.
ALTER TABLE financeiro.tb001
    ADD COLUMN IF NOT EXISTS iduserupd            INTEGER,
    ADD COLUMN IF NOT EXISTS iduserdel            INTEGER,
    ADD COLUMN IF NOT EXISTS vlr_juros            NUMERIC(15,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlr_multa            NUMERIC(15,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlr_recebido         NUMERIC(15,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS log                  TEXT,
    ADD COLUMN IF NOT EXISTS idvnd                INTEGER,
    ADD COLUMN IF NOT EXISTS idcmp                INTEGER,
    ADD COLUMN IF NOT EXISTS nosso_numero_boleto  VARCHAR(30);
CREATE INDEX IF NOT EXISTS idx_tb001_emp_status_vnc ON financeiro.tb001 (idemp, status, dtavnc);
