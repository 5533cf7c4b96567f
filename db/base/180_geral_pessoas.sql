-- Customers, suppliers and employees with their addresses, contacts, credit limits and credit entries, and the
-- sale columns the customer delete and reports read. Every column is also added on its own, so whichever base
-- file creates a table first, these exist.

CREATE TABLE IF NOT EXISTS geral.clientes (
    cod     SERIAL PRIMARY KEY,
    codemp  INTEGER NOT NULL,
    nome    VARCHAR(150)
);
ALTER TABLE geral.clientes
    ADD COLUMN IF NOT EXISTS codemp INTEGER,
    ADD COLUMN IF NOT EXISTS nome VARCHAR(150),
    ADD COLUMN IF NOT EXISTS nomefnt VARCHAR(150),
    ADD COLUMN IF NOT EXISTS stafisjrd VARCHAR(1),
    ADD COLUMN IF NOT EXISTS cpf VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cgc VARCHAR(20),
    ADD COLUMN IF NOT EXISTS rg VARCHAR(20),
    ADD COLUMN IF NOT EXISTS ssp VARCHAR(10),
    ADD COLUMN IF NOT EXISTS ine VARCHAR(20),
    ADD COLUMN IF NOT EXISTS fone VARCHAR(30),
    ADD COLUMN IF NOT EXISTS fone2 VARCHAR(30),
    ADD COLUMN IF NOT EXISTS email VARCHAR(100),
    ADD COLUMN IF NOT EXISTS endrco VARCHAR(100),
    ADD COLUMN IF NOT EXISTS numend INTEGER,
    ADD COLUMN IF NOT EXISTS compend VARCHAR(100),
    ADD COLUMN IF NOT EXISTS bairro VARCHAR(100),
    ADD COLUMN IF NOT EXISTS cep VARCHAR(12),
    ADD COLUMN IF NOT EXISTS codmun INTEGER,
    ADD COLUMN IF NOT EXISTS nomemun VARCHAR(100),
    ADD COLUMN IF NOT EXISTS uf VARCHAR(2),
    ADD COLUMN IF NOT EXISTS obs TEXT,
    ADD COLUMN IF NOT EXISTS obsped TEXT,
    ADD COLUMN IF NOT EXISTS dtacad TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS dtaultalt TIMESTAMP,
    ADD COLUMN IF NOT EXISTS dtansc DATE,
    ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS consumidorfinal BOOLEAN DEFAULT TRUE,
    ADD COLUMN IF NOT EXISTS nfeconsumidorfinal BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS subtrib BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS geracrdauto BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS prcsubtrib DOUBLE PRECISION DEFAULT 0,
    ADD COLUMN IF NOT EXISTS prcmarg DOUBLE PRECISION DEFAULT 0,
    ADD COLUMN IF NOT EXISTS prccrdauto DOUBLE PRECISION DEFAULT 0,
    ADD COLUMN IF NOT EXISTS limitepagardepois DOUBLE PRECISION DEFAULT 0,
    ADD COLUMN IF NOT EXISTS idtbprc INTEGER,
    ADD COLUMN IF NOT EXISTS codprzpgto INTEGER,
    ADD COLUMN IF NOT EXISTS idtipdoc INTEGER,
    ADD COLUMN IF NOT EXISTS diasatraso INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS qtdeprc INTEGER DEFAULT 0,
    ADD COLUMN IF NOT EXISTS cmpemp BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS trvcarteira BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS idgrp INTEGER,
    ADD COLUMN IF NOT EXISTS codigo_flow VARCHAR(60);
CREATE INDEX IF NOT EXISTS idx_clientes_codemp ON geral.clientes (codemp);
CREATE INDEX IF NOT EXISTS idx_clientes_codigo_flow ON geral.clientes (codigo_flow);

CREATE TABLE IF NOT EXISTS geral.clientes_limite (
    id                     SERIAL PRIMARY KEY,
    codcli                 INTEGER NOT NULL
);
ALTER TABLE geral.clientes_limite
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS limite_credito DOUBLE PRECISION,
    ADD COLUMN IF NOT EXISTS limite_utilizado DOUBLE PRECISION,
    ADD COLUMN IF NOT EXISTS limite_data_alteracao TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS limite_ultima_analise DATE,
    ADD COLUMN IF NOT EXISTS limite_validade DATE,
    ADD COLUMN IF NOT EXISTS limite_aprovador INTEGER,
    ADD COLUMN IF NOT EXISTS limite_observacao TEXT,
    ADD COLUMN IF NOT EXISTS limite_status VARCHAR(20),
    ADD COLUMN IF NOT EXISTS limite_tipo VARCHAR(20);
CREATE INDEX IF NOT EXISTS idx_clientes_limite_codcli ON geral.clientes_limite (codcli);

CREATE TABLE IF NOT EXISTS geral.clientescrd (
    id     SERIAL PRIMARY KEY,
    idcli  INTEGER NOT NULL
);
ALTER TABLE geral.clientescrd
    ADD COLUMN IF NOT EXISTS idcli INTEGER,
    ADD COLUMN IF NOT EXISTS dtacd TIMESTAMP DEFAULT now(),
    ADD COLUMN IF NOT EXISTS hist TEXT,
    ADD COLUMN IF NOT EXISTS vlr DOUBLE PRECISION,
    ADD COLUMN IF NOT EXISTS tipcd VARCHAR(10),
    ADD COLUMN IF NOT EXISTS iduser INTEGER,
    ADD COLUMN IF NOT EXISTS idvnd INTEGER,
    ADD COLUMN IF NOT EXISTS iddev INTEGER;
CREATE INDEX IF NOT EXISTS idx_clientescrd_idcli ON geral.clientescrd (idcli);
CREATE INDEX IF NOT EXISTS idx_clientescrd_cli_data ON geral.clientescrd (idcli, dtacd DESC, id DESC);

-- Municipalities by their official code, named by the extra addresses of customers and suppliers.
CREATE TABLE IF NOT EXISTS geral.municipio (
    cod   INTEGER PRIMARY KEY,
    nome  VARCHAR(100) NOT NULL DEFAULT '',
    uf    VARCHAR(2)
);

CREATE TABLE IF NOT EXISTS geral.clientesend (
    id      SERIAL PRIMARY KEY,
    codcli  INTEGER NOT NULL
);
ALTER TABLE geral.clientesend
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS tpoend VARCHAR(20),
    ADD COLUMN IF NOT EXISTS endrco VARCHAR(100),
    ADD COLUMN IF NOT EXISTS numend INTEGER,
    ADD COLUMN IF NOT EXISTS compend VARCHAR(100),
    ADD COLUMN IF NOT EXISTS bairro VARCHAR(100),
    ADD COLUMN IF NOT EXISTS cep VARCHAR(12),
    ADD COLUMN IF NOT EXISTS uf VARCHAR(2),
    ADD COLUMN IF NOT EXISTS codmuncp INTEGER;
CREATE INDEX IF NOT EXISTS idx_clientesend_codcli ON geral.clientesend (codcli);

CREATE TABLE IF NOT EXISTS geral.clientestel (
    id      SERIAL PRIMARY KEY,
    codcli  INTEGER NOT NULL
);
ALTER TABLE geral.clientestel
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS tpotel VARCHAR(20),
    ADD COLUMN IF NOT EXISTS dddtel VARCHAR(5),
    ADD COLUMN IF NOT EXISTS numtel VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cnt VARCHAR(100),
    ADD COLUMN IF NOT EXISTS email VARCHAR(100),
    ADD COLUMN IF NOT EXISTS fnlemail VARCHAR(60);
CREATE INDEX IF NOT EXISTS idx_clientestel_codcli ON geral.clientestel (codcli);

-- Suppliers: cod is unique over the whole table (see 050_geral.sql).
CREATE TABLE IF NOT EXISTS geral.frndorend (
    id      SERIAL PRIMARY KEY,
    codfrn  INTEGER NOT NULL
);
ALTER TABLE geral.frndorend
    ADD COLUMN IF NOT EXISTS codfrn INTEGER,
    ADD COLUMN IF NOT EXISTS tpoend VARCHAR(20),
    ADD COLUMN IF NOT EXISTS endrco VARCHAR(100),
    ADD COLUMN IF NOT EXISTS numend INTEGER,
    ADD COLUMN IF NOT EXISTS compend VARCHAR(100),
    ADD COLUMN IF NOT EXISTS bairro VARCHAR(100),
    ADD COLUMN IF NOT EXISTS cep VARCHAR(12),
    ADD COLUMN IF NOT EXISTS codmuncp INTEGER;
CREATE INDEX IF NOT EXISTS idx_frndorend_codfrn ON geral.frndorend (codfrn);

CREATE TABLE IF NOT EXISTS geral.frndortel (
    id      SERIAL PRIMARY KEY,
    codfrn  INTEGER NOT NULL
);
ALTER TABLE geral.frndortel
    ADD COLUMN IF NOT EXISTS codfrn INTEGER,
    ADD COLUMN IF NOT EXISTS tpotel VARCHAR(20),
    ADD COLUMN IF NOT EXISTS dddtel VARCHAR(5),
    ADD COLUMN IF NOT EXISTS numtel VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cnt VARCHAR(100);
CREATE INDEX IF NOT EXISTS idx_frndortel_codfrn ON geral.frndortel (codfrn);

-- Employees, numbered per company.
CREATE TABLE IF NOT EXISTS geral.funcnr (
    codemp  INTEGER NOT NULL,
    cod     INTEGER NOT NULL,
    nome    VARCHAR(100),
    PRIMARY KEY (codemp, cod)
);
ALTER TABLE geral.funcnr
    ADD COLUMN IF NOT EXISTS nome VARCHAR(100),
    ADD COLUMN IF NOT EXISTS email VARCHAR(100),
    ADD COLUMN IF NOT EXISTS fone VARCHAR(30),
    ADD COLUMN IF NOT EXISTS cargo VARCHAR(60),
    ADD COLUMN IF NOT EXISTS cpf VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cmpemp BOOLEAN DEFAULT FALSE;
CREATE UNIQUE INDEX IF NOT EXISTS uq_funcnr_codemp_cod ON geral.funcnr (codemp, cod);

-- Sale columns read by the customer delete check and the buyers report.
CREATE TABLE IF NOT EXISTS vendas.vnd (
    cod     SERIAL,
    codemp  INTEGER NOT NULL
);
ALTER TABLE vendas.vnd
    ADD COLUMN IF NOT EXISTS codcli INTEGER,
    ADD COLUMN IF NOT EXISTS stavnd VARCHAR(1) NOT NULL DEFAULT 'A',
    ADD COLUMN IF NOT EXISTS dtalnc DATE NOT NULL DEFAULT CURRENT_DATE,
    ADD COLUMN IF NOT EXISTS vlrtotliq NUMERIC(15,2) DEFAULT 0;
CREATE INDEX IF NOT EXISTS idx_vnd_codcli ON vendas.vnd (codcli);
