-- Lookup tables the company parameters list and join by name. Their own families may create them first with
-- more columns; the columns read here are then added when missing.
CREATE TABLE IF NOT EXISTS vendas.tipvnd (
    id     SERIAL PRIMARY KEY,
    idemp  INTEGER NOT NULL,
    nome   VARCHAR(100) NOT NULL DEFAULT '',
    sigla  VARCHAR(10) DEFAULT ''
);
ALTER TABLE vendas.tipvnd ADD COLUMN IF NOT EXISTS sigla VARCHAR(10) DEFAULT '';

CREATE TABLE IF NOT EXISTS estoque.locstq (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(100) NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS estoque.tbprc (
    codemp    INTEGER NOT NULL,
    cod       INTEGER NOT NULL,
    nome      VARCHAR(100) NOT NULL DEFAULT '',
    dscmax    NUMERIC(9,4) DEFAULT 0,
    tipvlr    VARCHAR(1) DEFAULT 'C',
    updvlr    NUMERIC(15,4) DEFAULT 0,
    tipfnc    INTEGER DEFAULT 0,
    tipvlr2   VARCHAR(1) DEFAULT 'C',
    updvlr2   NUMERIC(15,4) DEFAULT 0,
    tipfnc2   INTEGER DEFAULT 0,
    calcpeso  BOOLEAN DEFAULT FALSE,
    PRIMARY KEY (codemp, cod)
);

CREATE TABLE IF NOT EXISTS financeiro.przpgto (
    cod       SERIAL PRIMARY KEY,
    codemp    INTEGER NOT NULL,
    nome      VARCHAR(100) NOT NULL DEFAULT '',
    qtdeprc   INTEGER DEFAULT 1,
    qtdedp    INTEGER DEFAULT 30,
    qtdedias  INTEGER DEFAULT 30
);

CREATE TABLE IF NOT EXISTS geral.clientes (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER,
    nome    VARCHAR(150) NOT NULL DEFAULT ''
);
ALTER TABLE geral.clientes ADD COLUMN IF NOT EXISTS nome VARCHAR(150) NOT NULL DEFAULT '';
