-- The authority's protocol of each event a document holds, each in its own column: an NF-e's cancellation, a
-- correction letter of an NF-e, an MDF-e's cancellation. Every protocol column is looked up by its trimmed value
-- (a protocol is never stored for two events), so each gets an index on that expression.
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS nprot_cancelamento TEXT;
ALTER TABLE nfe.cce ADD COLUMN IF NOT EXISTS nprot TEXT;
ALTER TABLE mdfe.mdfe ADD COLUMN IF NOT EXISTS protocolo_cancelamento TEXT;
CREATE INDEX IF NOT EXISTS idx_nfe_nprot ON nfe.nfe (TRIM(nprot));
CREATE INDEX IF NOT EXISTS idx_nfe_nprot_cancelamento ON nfe.nfe (TRIM(nprot_cancelamento));
CREATE INDEX IF NOT EXISTS idx_nfe_cce_nprot ON nfe.cce (TRIM(nprot));
CREATE INDEX IF NOT EXISTS idx_cte_protocolo_autorizacao ON cte.cte (TRIM(protocolo_autorizacao));
CREATE INDEX IF NOT EXISTS idx_cte_protocolo_cancelamento ON cte.cte (TRIM(protocolo_cancelamento));
CREATE INDEX IF NOT EXISTS idx_mdfe_protocolo ON mdfe.mdfe (TRIM(protocolo));
CREATE INDEX IF NOT EXISTS idx_mdfe_nprot ON mdfe.mdfe (TRIM(nprot));
CREATE INDEX IF NOT EXISTS idx_mdfe_protocolo_cancelamento ON mdfe.mdfe (TRIM(protocolo_cancelamento));
CREATE INDEX IF NOT EXISTS idx_cte_cce_nprot_trim ON cte.cce (TRIM(nprot));
