-- NF-e drafts made from sales orders and service orders, the service-order tables they read and write, the
-- fiscal emission queue, and the function that undoes the finishing of orders. Every column is also added on its
-- own, so whichever base file creates a table first, these exist.
CREATE SCHEMA IF NOT EXISTS servico;

-- The first service order of a draft, every service order a draft carries, and one open draft per service order.
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idos INTEGER;
CREATE TABLE IF NOT EXISTS nfe.nfe_os (
    idnfe  INTEGER NOT NULL REFERENCES nfe.nfe (id) ON DELETE CASCADE,
    idos   INTEGER NOT NULL,
    idemp  INTEGER NOT NULL,
    PRIMARY KEY (idnfe, idos)
);
CREATE INDEX IF NOT EXISTS ix_nfe_os_origem ON nfe.nfe_os (idemp, idos);
CREATE UNIQUE INDEX IF NOT EXISTS uq_nfe_os_ativa ON nfe.nfe (idemp, idos)
    WHERE idos IS NOT NULL AND COALESCE(status, 'A') <> 'L' AND situacao IN ('Em Digitação', 'Em Edição');

-- Service order lines.
CREATE TABLE IF NOT EXISTS servico.ositens (
    cod      SERIAL PRIMARY KEY,
    idos     INTEGER NOT NULL
);
ALTER TABLE servico.ositens
    ADD COLUMN IF NOT EXISTS idos INTEGER,
    ADD COLUMN IF NOT EXISTS codprod INTEGER,
    ADD COLUMN IF NOT EXISTS codund INTEGER,
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrdsc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_ositens_idos ON servico.ositens (idos);

-- Message types of a company and the history notes of service orders.
CREATE TABLE IF NOT EXISTS vendas.vndmsn (
    id     SERIAL PRIMARY KEY,
    idemp  INTEGER NOT NULL
);
ALTER TABLE vendas.vndmsn
    ADD COLUMN IF NOT EXISTS idemp INTEGER,
    ADD COLUMN IF NOT EXISTS nome VARCHAR(100) DEFAULT '';
CREATE TABLE IF NOT EXISTS servico.tbupdmsn (
    id     SERIAL PRIMARY KEY,
    idemp  INTEGER NOT NULL,
    idos   INTEGER NOT NULL
);
ALTER TABLE servico.tbupdmsn
    ADD COLUMN IF NOT EXISTS idemp INTEGER,
    ADD COLUMN IF NOT EXISTS idos INTEGER,
    ADD COLUMN IF NOT EXISTS iduser INTEGER,
    ADD COLUMN IF NOT EXISTS idmsn INTEGER,
    ADD COLUMN IF NOT EXISTS dtacd TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS obs TEXT;
CREATE INDEX IF NOT EXISTS idx_tbupdmsn_idos ON servico.tbupdmsn (idemp, idos);

-- The check digit kept apart from a 12-character bar code.
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS digbrras VARCHAR(2);

-- One row per run of the fiscal emission engine.
CREATE TABLE IF NOT EXISTS nfe.documento_fiscal_fila (
    id  SERIAL PRIMARY KEY
);
ALTER TABLE nfe.documento_fiscal_fila
    ADD COLUMN IF NOT EXISTS idemp INTEGER,
    ADD COLUMN IF NOT EXISTS idpedido INTEGER,
    ADD COLUMN IF NOT EXISTS modelo INTEGER,
    ADD COLUMN IF NOT EXISTS status VARCHAR(20) DEFAULT 'PENDENTE',
    ADD COLUMN IF NOT EXISTS inicio TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS fim TIMESTAMP,
    ADD COLUMN IF NOT EXISTS tentativas INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS mensagem TEXT,
    ADD COLUMN IF NOT EXISTS iddocumento INTEGER,
    ADD COLUMN IF NOT EXISTS chave VARCHAR(44),
    ADD COLUMN IF NOT EXISTS protocolo VARCHAR(30),
    ADD COLUMN IF NOT EXISTS cstat INTEGER,
    ADD COLUMN IF NOT EXISTS duracao_s NUMERIC(10,2);
CREATE INDEX IF NOT EXISTS idx_documento_fiscal_fila_emp ON nfe.documento_fiscal_fila (idemp, inicio DESC);

-- Puts back into stock what a sale's exits ('Venda #N') took and its entries ('Estorno venda #N') have not yet
-- returned, per product, place and item: a sale undone, finished again and then cancelled is put back once.
-- Returns the entries written.
CREATE OR REPLACE FUNCTION vendas.estornar_saidas_venda(p_idemp INTEGER, p_iduser INTEGER, p_codvnd INTEGER,
                                                        p_codentsdaprd INTEGER)
RETURNS TABLE (codprd INTEGER, qtde DOUBLE PRECISION) LANGUAGE sql AS $fn$
    INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, codentsdaprd, coduser, codvnd, iditensvnd, dtacad, hrscad,
                               dtaent, qtdent, qtdesda, histcmp)
    SELECT p_idemp, m.codprd, m.codlcstq, p_codentsdaprd, p_iduser, p_codvnd, m.iditensvnd, CURRENT_DATE, LOCALTIME,
           CURRENT_DATE, SUM(m.qtdesda) - SUM(m.qtdent), 0, 'Estorno venda #' || p_codvnd
      FROM estoque.mvprd m
     WHERE m.codvnd = p_codvnd AND m.codemp = p_idemp
       AND m.histcmp IN ('Venda #' || p_codvnd, 'Estorno venda #' || p_codvnd)
     GROUP BY m.codprd, m.codlcstq, m.iditensvnd
    HAVING SUM(m.qtdesda) - SUM(m.qtdent) > 0
     ORDER BY m.iditensvnd
    RETURNING codprd, CAST(qtdent AS DOUBLE PRECISION)
$fn$;
