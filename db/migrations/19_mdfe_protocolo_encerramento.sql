-- The authority's protocol of an MDF-e's closing, in a column of its own like the other events' protocols, looked up
-- by its trimmed value (a protocol is never stored for two events).
ALTER TABLE mdfe.mdfe ADD COLUMN IF NOT EXISTS protocolo_encerramento TEXT;
CREATE INDEX IF NOT EXISTS idx_mdfe_protocolo_encerramento ON mdfe.mdfe (TRIM(protocolo_encerramento));
