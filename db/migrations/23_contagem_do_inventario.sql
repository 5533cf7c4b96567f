-- The location's balance when an inventory item was counted: the finishing posts the count against it, so a movement
-- made between the snapshot and the count is not posted twice. NULL on items counted before it existed (they keep
-- the snapshot's figure).
ALTER TABLE estoque.inventario_item ADD COLUMN IF NOT EXISTS saldo_contagem NUMERIC(18,6);
