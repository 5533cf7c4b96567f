-- Sales: headers, items, payment lines, order reservations and the lookups an order form reads. Every table is
-- also given each column on its own, so whichever base file creates a table first, these columns exist.

-- Sale headers. cod is unique over the whole table: items and payment lines name their sale by number alone, and
-- the point of sale takes numbers from the sequence while orders take MAX + 1.
ALTER TABLE vendas.vnd
    ADD COLUMN IF NOT EXISTS idtbprc INTEGER,
    ADD COLUMN IF NOT EXISTS idtipvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codprzpgto INTEGER,
    ADD COLUMN IF NOT EXISTS idfrmpgto INTEGER,
    ADD COLUMN IF NOT EXISTS idtipdoc INTEGER,
    ADD COLUMN IF NOT EXISTS dsctotvlr NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotbrt NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotliq NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS obs TEXT DEFAULT '',
    ADD COLUMN IF NOT EXISTS infnf TEXT DEFAULT '',
    ADD COLUMN IF NOT EXISTS endrco VARCHAR(150) DEFAULT '',
    ADD COLUMN IF NOT EXISTS endbairro VARCHAR(100) DEFAULT '',
    ADD COLUMN IF NOT EXISTS endcidade VARCHAR(100) DEFAULT '',
    ADD COLUMN IF NOT EXISTS enduf VARCHAR(2) DEFAULT '',
    ADD COLUMN IF NOT EXISTS endcep VARCHAR(12) DEFAULT '',
    ADD COLUMN IF NOT EXISTS endcnt VARCHAR(150) DEFAULT '',
    ADD COLUMN IF NOT EXISTS endcmp VARCHAR(150) DEFAULT '',
    ADD COLUMN IF NOT EXISTS dtadel TIMESTAMP,
    ADD COLUMN IF NOT EXISTS codcx INTEGER,
    ADD COLUMN IF NOT EXISTS codctrlcx INTEGER,
    ADD COLUMN IF NOT EXISTS coduser INTEGER,
    ADD COLUMN IF NOT EXISTS hrslnc TIMESTAMP,
    ADD COLUMN IF NOT EXISTS dtafch TIMESTAMP,
    ADD COLUMN IF NOT EXISTS vlrtotprd NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotfch NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS dsctotprc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotadd NUMERIC(18,4) DEFAULT 0;
CREATE UNIQUE INDEX IF NOT EXISTS ux_vnd_cod ON vendas.vnd (cod);
CREATE INDEX IF NOT EXISTS idx_vnd_codemp_dtalnc ON vendas.vnd (codemp, dtalnc);

-- dtalter tells the agenda batch which orders changed since its last run, whoever changed them; an update that
-- sets dtalter itself keeps its value.
CREATE OR REPLACE FUNCTION vendas.f_vnd_dtalter() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF NEW.dtalter IS NOT DISTINCT FROM OLD.dtalter THEN
        NEW.dtalter := now();
    END IF;
    RETURN NEW;
END
$fn$;
DROP TRIGGER IF EXISTS tg_vnd_dtalter ON vendas.vnd;
CREATE TRIGGER tg_vnd_dtalter BEFORE UPDATE ON vendas.vnd FOR EACH ROW EXECUTE FUNCTION vendas.f_vnd_dtalter();

-- Sale items.
CREATE TABLE IF NOT EXISTS vendas.vnditns (
    cod       SERIAL PRIMARY KEY,
    codvnd    INTEGER,
    codprod   INTEGER
);
ALTER TABLE vendas.vnditns
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER,
    ADD COLUMN IF NOT EXISTS codund INTEGER,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrdsc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotb NUMERIC(18,4),
    ADD COLUMN IF NOT EXISTS hist TEXT DEFAULT '',
    ADD COLUMN IF NOT EXISTS xped VARCHAR(15) DEFAULT '',
    ADD COLUMN IF NOT EXISTS nitemped VARCHAR(6) DEFAULT '',
    ADD COLUMN IF NOT EXISTS idsetor INTEGER,
    ADD COLUMN IF NOT EXISTS lote VARCHAR(60) DEFAULT '',
    ADD COLUMN IF NOT EXISTS status VARCHAR(1) DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_vnditns_codvnd ON vendas.vnditns (codvnd);
CREATE INDEX IF NOT EXISTS idx_vnditns_codprod ON vendas.vnditns (codprod);

-- Payment lines (instalments) of a sale.
CREATE TABLE IF NOT EXISTS vendas.extrcxfrmpgto (
    cod     SERIAL PRIMARY KEY,
    codvnd  INTEGER
);
ALTER TABLE vendas.extrcxfrmpgto
    ADD COLUMN IF NOT EXISTS codvnd INTEGER,
    ADD COLUMN IF NOT EXISTS codfrmpgto INTEGER,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS dtavnc DATE,
    ADD COLUMN IF NOT EXISTS ndoc VARCHAR(60) DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_extrcxfrmpgto_codvnd ON vendas.extrcxfrmpgto (codvnd);

-- Stock reserved by open orders, one row per company, order and product.
CREATE TABLE IF NOT EXISTS estoque.reserva_pedido (
    id             SERIAL PRIMARY KEY,
    idemp          INTEGER NOT NULL,
    idpedido       INTEGER NOT NULL,
    codprd         INTEGER NOT NULL
);
ALTER TABLE estoque.reserva_pedido
    ADD COLUMN IF NOT EXISTS quantidade NUMERIC(18,4) NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS status VARCHAR(20) NOT NULL DEFAULT 'ATIVA',
    ADD COLUMN IF NOT EXISTS origem VARCHAR(30) NOT NULL DEFAULT 'PEDIDO_VENDA',
    ADD COLUMN IF NOT EXISTS criado_em TIMESTAMP NOT NULL DEFAULT now(),
    ADD COLUMN IF NOT EXISTS atualizado_em TIMESTAMP NOT NULL DEFAULT now();
CREATE UNIQUE INDEX IF NOT EXISTS ux_reserva_pedido ON estoque.reserva_pedido (idemp, idpedido, codprd);
CREATE INDEX IF NOT EXISTS idx_reserva_pedido_codprd ON estoque.reserva_pedido (idemp, codprd, status);

-- Sale types of a company.
CREATE TABLE IF NOT EXISTS vendas.tipvnd (
    id     SERIAL PRIMARY KEY,
    idemp  INTEGER NOT NULL,
    nome   VARCHAR(100) NOT NULL DEFAULT ''
);
