-- Purchase orders, goods receipts with their lines, invoice instalments and receipt-against-order divergences.

CREATE TABLE IF NOT EXISTS compras.cmp (
    id           SERIAL PRIMARY KEY,
    idemp        INTEGER NOT NULL,
    idfrn        INTEGER NOT NULL DEFAULT 0,
    ndoc         TEXT NOT NULL DEFAULT '',
    serie        TEXT NOT NULL DEFAULT '',
    dtaemissao   DATE,
    dtaentrada   DATE,
    cfop         INTEGER DEFAULT 1102,
    obs          TEXT NOT NULL DEFAULT '',
    vlrfrete     NUMERIC(18,4) DEFAULT 0,
    status       VARCHAR(1) NOT NULL DEFAULT 'A',
    totvlrprod   NUMERIC(18,4) DEFAULT 0,
    totvlrfrete  NUMERIC(18,4) DEFAULT 0,
    totvlrdsc    NUMERIC(18,4) DEFAULT 0,
    totvlrnota   NUMERIC(18,4) DEFAULT 0,
    totvlripi    NUMERIC(18,4) DEFAULT 0,
    totvlricms   NUMERIC(18,4) DEFAULT 0,
    dtacd        TIMESTAMP NOT NULL DEFAULT now(),
    dtabx        TIMESTAMP,
    chnfe        TEXT,
    dtaprevent   DATE
);
CREATE INDEX IF NOT EXISTS idx_cmp_idemp_status ON compras.cmp (idemp, status);

CREATE TABLE IF NOT EXISTS compras.cmpitens (
    idcmp     INTEGER NOT NULL,
    id        INTEGER NOT NULL,
    idprod    INTEGER,
    und       TEXT NOT NULL DEFAULT 'UN',
    qtde      NUMERIC(18,4) DEFAULT 1,
    vlrunit   NUMERIC(18,4) DEFAULT 0,
    vlrdsc    NUMERIC(18,4) DEFAULT 0,
    vlrtot    NUMERIC(18,4) DEFAULT 0,
    hist      TEXT NOT NULL DEFAULT '',
    icmsperc  NUMERIC(9,4) DEFAULT 0,
    icmsreal  NUMERIC(18,4) DEFAULT 0,
    ipiperc   NUMERIC(9,4) DEFAULT 0,
    ipireal   NUMERIC(18,4) DEFAULT 0,
    lotefab   TEXT,
    CONSTRAINT uq_cmpitens_idcmp_id UNIQUE (idcmp, id)
);

CREATE TABLE IF NOT EXISTS compras.entrada (
    id              SERIAL PRIMARY KEY,
    idemp           INTEGER NOT NULL,
    origem          VARCHAR(10) NOT NULL DEFAULT 'MANUAL',
    tipo            VARCHAR(10) NOT NULL DEFAULT 'SEM_NF',
    status          VARCHAR(1) NOT NULL DEFAULT 'R',
    idfrn           INTEGER,
    nome_frn        TEXT NOT NULL DEFAULT '',
    ndoc            TEXT,
    dtaentrada      DATE,
    dtaemissao      DATE,
    chnfe           TEXT,
    obs             TEXT,
    idcmp           INTEGER,
    codlocstq       INTEGER,
    dtacd           TIMESTAMP NOT NULL DEFAULT now(),
    dtaconfirmacao  TIMESTAMP,
    id_entsdaprd    INTEGER,
    totvlrprod      NUMERIC(18,4) DEFAULT 0,
    totvlrfrete     NUMERIC(18,4) DEFAULT 0,
    totvlrdsc       NUMERIC(18,4) DEFAULT 0,
    totvlrnota      NUMERIC(18,4) DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_entrada_idemp_dtacd ON compras.entrada (idemp, dtacd);
CREATE INDEX IF NOT EXISTS idx_entrada_idcmp ON compras.entrada (idcmp);

-- The CFOP columns (orig_cfop, cfop_entrada) are added by the server's first migration.
CREATE TABLE IF NOT EXISTS compras.entrada_itens (
    id         SERIAL PRIMARY KEY,
    identrada  INTEGER NOT NULL
);
ALTER TABLE compras.entrada_itens
    DROP COLUMN IF EXISTS idprod,
    DROP COLUMN IF EXISTS qtd,
    ADD COLUMN IF NOT EXISTS orig_codigo TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS orig_desc TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS orig_gtin TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS orig_ncm TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS orig_unidade TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS orig_qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS orig_vlrunit NUMERIC(18,6) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS codprd INTEGER,
    ADD COLUMN IF NOT EXISTS resolver_status VARCHAR(20) NOT NULL DEFAULT 'PENDING',
    ADD COLUMN IF NOT EXISTS resolver_matched_by VARCHAR(30),
    ADD COLUMN IF NOT EXISTS qtde NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrunit NUMERIC(18,6) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtot NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrdsc NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrfrete_r NUMERIC(18,4) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS codund INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS fator_conv NUMERIC(14,6) DEFAULT 1,
    ADD COLUMN IF NOT EXISTS lotefab TEXT DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_entrada_itens_identrada ON compras.entrada_itens (identrada);
CREATE INDEX IF NOT EXISTS idx_entrada_itens_codprd ON compras.entrada_itens (codprd);

CREATE TABLE IF NOT EXISTS compras.entrada_faturas (
    id         SERIAL PRIMARY KEY,
    identrada  INTEGER NOT NULL,
    idemp      INTEGER NOT NULL,
    ndup       TEXT NOT NULL DEFAULT '',
    dtavnc     DATE,
    vlr        NUMERIC(18,2) NOT NULL DEFAULT 0,
    tipo       VARCHAR(10) NOT NULL DEFAULT 'prazo',
    tpag       VARCHAR(4) NOT NULL DEFAULT '',
    obs        TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_entrada_faturas_identrada ON compras.entrada_faturas (identrada);

CREATE TABLE IF NOT EXISTS compras.divergencia_recebimento (
    id                   SERIAL PRIMARY KEY,
    idemp                INTEGER NOT NULL,
    idcmp                INTEGER NOT NULL,
    identrada            INTEGER NOT NULL,
    iditem_pedido        INTEGER,
    iditem_entrada       INTEGER NOT NULL DEFAULT 0,
    codprd               INTEGER,
    tipo                 VARCHAR(20) NOT NULL,
    esperado             NUMERIC(18,4) NOT NULL DEFAULT 0,
    recebido             NUMERIC(18,4) NOT NULL DEFAULT 0,
    diferenca            NUMERIC(18,4) NOT NULL DEFAULT 0,
    observacao           TEXT NOT NULL DEFAULT '',
    status               VARCHAR(20) NOT NULL DEFAULT 'PENDENTE',
    criado_em            TIMESTAMP NOT NULL DEFAULT now(),
    resolvido_em         TIMESTAMP,
    idusuario_resolucao  INTEGER,
    CONSTRAINT uq_divergencia_recebimento UNIQUE (idemp, identrada, iditem_entrada, tipo)
);
CREATE INDEX IF NOT EXISTS idx_divergencia_recebimento_idcmp ON compras.divergencia_recebimento (idemp, idcmp);
