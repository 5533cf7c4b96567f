-- Service-order columns read by the lookup engine and the vehicle resolution (kept by the service-order family).
CREATE SCHEMA IF NOT EXISTS servico;
ALTER TABLE servico.os
    ADD COLUMN IF NOT EXISTS idos          INTEGER,
    ADD COLUMN IF NOT EXISTS dtabx         TIMESTAMP,
    ADD COLUMN IF NOT EXISTS vlrtot        NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS vlrtotliq     NUMERIC(18,2) DEFAULT 0,
    ADD COLUMN IF NOT EXISTS eqp_dsc       VARCHAR(200),
    ADD COLUMN IF NOT EXISTS eqp_serieplc  VARCHAR(60),
    ADD COLUMN IF NOT EXISTS eqp_marca     VARCHAR(100),
    ADD COLUMN IF NOT EXISTS eqp_modelo    VARCHAR(100),
    ADD COLUMN IF NOT EXISTS eqp_defeito   TEXT,
    ADD COLUMN IF NOT EXISTS laudotec      TEXT;
CREATE INDEX IF NOT EXISTS idx_os_codcli ON servico.os (codcli);
CREATE INDEX IF NOT EXISTS idx_os_chave ON servico.os (codemp, (replace(upper(eqp_serieplc), '-', '')));

-- Vehicles confirmed by operators, one per company and plate.
CREATE TABLE IF NOT EXISTS servico.veiculo (
    id           SERIAL PRIMARY KEY,
    codemp       INTEGER NOT NULL,
    codcli       INTEGER,
    placa        VARCHAR(60) NOT NULL,
    descricao    VARCHAR(200) DEFAULT '',
    marca        VARCHAR(100) DEFAULT '',
    modelo       VARCHAR(100) DEFAULT '',
    ano          INTEGER,
    cor          VARCHAR(40) DEFAULT '',
    combustivel  VARCHAR(40) DEFAULT '',
    chassi       VARCHAR(40) DEFAULT '',
    created_at   TIMESTAMP NOT NULL DEFAULT now(),
    updated_at   TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT uq_veiculo_codemp_placa UNIQUE (codemp, placa)
);

-- The lookup engine's product sources, as views over the product register and the stock ledger.
CREATE OR REPLACE VIEW estoque.fabricantes AS
SELECT f.cod, f.nome AS descricao FROM estoque.fbrcant f;
CREATE OR REPLACE VIEW estoque.grupos AS
SELECT c.cod, c.nome AS descricao FROM estoque.ctaprd c;
CREATE OR REPLACE VIEW estoque.locestq AS
SELECT l.cod, l.nome AS descricao FROM estoque.locstq l;
CREATE OR REPLACE VIEW estoque.unidades AS
SELECT u.cod, u.nome AS sigla FROM estoque.und u;
-- The register keeps no default stock location per product: codloc stays NULL.
CREATE OR REPLACE VIEW estoque.produtos AS
SELECT p.cod AS codprd, p.codemp, p.nome AS descr, p.codbrras AS codbarra, p.codint AS codref,
       p.codfbrcant AS codfab, p.codctaprd AS codgrp, CAST(NULL AS INTEGER) AS codloc, p.codund,
       p.vlrvnd, p.vlrcustounit AS vlrcst,
       CASE WHEN COALESCE(p.staprod, TRUE) THEN 'A' ELSE 'I' END AS sitprd
  FROM estoque.prdto p;
-- The balance is summed from the movements: a view on estoque.prdtosald would block the type change an earlier
-- base file makes to it when the schema is applied again.
CREATE OR REPLACE VIEW estoque.estoque AS
SELECT p.cod AS codprd, p.codemp,
       COALESCE((SELECT sum(m.qtdent - m.qtdesda) FROM estoque.mvprd m
                  WHERE m.codprd = p.cod AND m.codemp = p.codemp), 0) AS qtdatl,
       COALESCE(p.estmin, 0) AS estmin
  FROM estoque.prdto p;
-- One row per stock event: type 1 an entry, 2 an exit.
CREATE OR REPLACE VIEW estoque.movimentos AS
SELECT m.cod, m.codemp, m.codprd, m.dtacad AS dtamov,
       CASE WHEN m.qtdent > 0 THEN m.qtdent ELSE m.qtdesda END AS qtd,
       CASE WHEN m.qtdent > 0 THEN 1 ELSE 2 END AS tp
  FROM estoque.mvprd m;
