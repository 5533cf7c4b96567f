-- Print settings: the printer chosen per kind of document and the time of the last write.
ALTER TABLE public.cfg_impressora
    ADD COLUMN IF NOT EXISTS imp_danfe     VARCHAR(120) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS imp_cupom     VARCHAR(120) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS imp_boleto    VARCHAR(120) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS imp_etiqueta  VARCHAR(120) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS imp_relatorio VARCHAR(120) NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS updated_at    TIMESTAMP NOT NULL DEFAULT now();
