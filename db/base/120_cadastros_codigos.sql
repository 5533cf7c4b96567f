-- Code tables of master data and the small registers kept with them.
CREATE SCHEMA IF NOT EXISTS industria;

-- Fiscal code tables, shared by the tenant's companies.
CREATE TABLE IF NOT EXISTS tributacao.cst (
    id      SERIAL PRIMARY KEY,
    codigo  VARCHAR(10) NOT NULL DEFAULT '',
    nome    VARCHAR(200) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tributacao.cstipi (
    cod     SERIAL PRIMARY KEY,
    id      VARCHAR(10) NOT NULL DEFAULT '',
    nome    VARCHAR(200) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tributacao.tribicms (
    id       SERIAL PRIMARY KEY,
    codtrib  VARCHAR(10) NOT NULL DEFAULT '',
    nome     VARCHAR(200) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS tributacao.cstcofins (
    id      VARCHAR(10) PRIMARY KEY,
    nome    VARCHAR(200) NOT NULL DEFAULT ''
);

-- Tax profiles of a company; products name theirs in estoque.prdto.codtrib.
CREATE TABLE IF NOT EXISTS tributacao.trib (
    id             SERIAL PRIMARY KEY,
    codemp         INTEGER NOT NULL,
    nome           VARCHAR(200) NOT NULL DEFAULT '',
    cfopaut        BOOLEAN DEFAULT FALSE,
    cfop           INTEGER,
    orig           INTEGER DEFAULT 0,
    tribicms       VARCHAR(10),
    tipicms        INTEGER DEFAULT 0,
    icms           NUMERIC(9,4) DEFAULT 0,
    subicms        NUMERIC(9,4) DEFAULT 0,
    bcicms         NUMERIC(9,4) DEFAULT 0,
    cstipi         VARCHAR(10),
    ipi            NUMERIC(9,4) DEFAULT 0,
    cstpis         VARCHAR(10),
    pis            NUMERIC(9,4) DEFAULT 0,
    cstcofins      VARCHAR(10),
    cofins         NUMERIC(9,4) DEFAULT 0,
    iss            NUMERIC(9,4) DEFAULT 0,
    regime         INTEGER DEFAULT 0,
    tipo           INTEGER DEFAULT 0,
    natop          VARCHAR(200) DEFAULT '',
    cfop_f         INTEGER,
    cfop_st        INTEGER,
    tribicms_st    VARCHAR(10),
    tribicms_fs    VARCHAR(10),
    aliqcupom      VARCHAR(20),
    vl_fethab      NUMERIC(18,4) DEFAULT 0,
    vl_iago        NUMERIC(18,4) DEFAULT 0,
    aliq_icms_cte  NUMERIC(9,4) DEFAULT 0,
    dtacd          TIMESTAMP DEFAULT now(),
    coduser        INTEGER
);
CREATE INDEX IF NOT EXISTS idx_trib_codemp ON tributacao.trib (codemp);
ALTER TABLE estoque.prdto ADD COLUMN IF NOT EXISTS codtrib INTEGER;

-- Stock locations of a company and the balances held in them (kept by the stock families).
CREATE TABLE IF NOT EXISTS estoque.locstq (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS estoque.prdtosald (
    id         SERIAL PRIMARY KEY,
    codemp     INTEGER,
    codprd     INTEGER,
    codlocstq  INTEGER,
    stqatual   NUMERIC(18,4) NOT NULL DEFAULT 0
);
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS codlocstq INTEGER;
ALTER TABLE estoque.prdtosald ADD COLUMN IF NOT EXISTS stqatual NUMERIC(18,4) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_prdtosald_codlocstq ON estoque.prdtosald (codlocstq);

-- Stock and production code tables.
CREATE TABLE IF NOT EXISTS estoque.und (
    cod      SERIAL PRIMARY KEY,
    nome     VARCHAR(10) NOT NULL DEFAULT '',
    nomedsc  VARCHAR(100) DEFAULT '',
    tipn     VARCHAR(1) NOT NULL DEFAULT 'I'
);
CREATE TABLE IF NOT EXISTS estoque.tpmv (
    id    SERIAL PRIMARY KEY,
    nome  VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS estoque.fbrcant (
    cod   SERIAL PRIMARY KEY,
    nome  VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS estoque.lotefab (
    id      SERIAL PRIMARY KEY,
    idemp   INTEGER NOT NULL,
    nome    VARCHAR(100) NOT NULL DEFAULT '',
    dtafab  DATE,
    dtavnc  DATE,
    dtaupd  DATE
);
CREATE TABLE IF NOT EXISTS industria.tb004 (
    id     SERIAL PRIMARY KEY,
    cor    VARCHAR(20) DEFAULT '',
    sigla  VARCHAR(10) NOT NULL DEFAULT '',
    nome   VARCHAR(100) NOT NULL DEFAULT ''
);

-- States (a repeated abbreviation is refused) and municipalities, shared by the tenant's companies.
CREATE TABLE IF NOT EXISTS geral.uf (
    id        SERIAL PRIMARY KEY,
    cod       VARCHAR(2) NOT NULL UNIQUE,
    nome      VARCHAR(60) NOT NULL DEFAULT '',
    aliqicms  NUMERIC(9,4)
);
CREATE TABLE IF NOT EXISTS geral.muncp (
    id      SERIAL PRIMARY KEY,
    cod     INTEGER NOT NULL DEFAULT 0,
    codest  VARCHAR(2) NOT NULL DEFAULT '',
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_muncp_codest ON geral.muncp (codest);

-- Document types of a company.
CREATE TABLE IF NOT EXISTS geral.tpodoc (
    cod        SERIAL PRIMARY KEY,
    codemp     INTEGER NOT NULL,
    nome       VARCHAR(100) NOT NULL DEFAULT '',
    "mod"      VARCHAR(10) NOT NULL DEFAULT '',
    fiscal     BOOLEAN DEFAULT FALSE,
    noestoque  BOOLEAN DEFAULT FALSE
);

-- Customer groups of a company.
CREATE TABLE IF NOT EXISTS geral.clientesgrupo (
    id     SERIAL PRIMARY KEY,
    idemp  INTEGER NOT NULL,
    nome   VARCHAR(100) NOT NULL DEFAULT ''
);

-- Payment terms of a company, and the sales orders that name them (kept by the sales families).
CREATE TABLE IF NOT EXISTS financeiro.przpgto (
    cod       SERIAL PRIMARY KEY,
    codemp    INTEGER NOT NULL,
    nome      VARCHAR(100) NOT NULL DEFAULT '',
    qtdeprc   INTEGER DEFAULT 1,
    qtdedp    INTEGER DEFAULT 30,
    qtdedias  INTEGER DEFAULT 30
);
CREATE TABLE IF NOT EXISTS vendas.vnd (
    id          SERIAL PRIMARY KEY,
    codemp      INTEGER NOT NULL,
    codprzpgto  INTEGER
);
ALTER TABLE vendas.vnd ADD COLUMN IF NOT EXISTS codprzpgto INTEGER;
CREATE INDEX IF NOT EXISTS idx_vnd_codprzpgto ON vendas.vnd (codprzpgto);
