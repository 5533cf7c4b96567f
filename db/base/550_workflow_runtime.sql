-- Columns of a service order that the workflow runtime view shows; no command writes them yet.
ALTER TABLE servico.os
    ADD COLUMN IF NOT EXISTS codveiculo INTEGER,
    ADD COLUMN IF NOT EXISTS km INTEGER;
