-- Payment methods (shared by all companies).
CREATE TABLE IF NOT EXISTS financeiro.tb003 (
    id    SERIAL PRIMARY KEY,
    nome  VARCHAR(60) NOT NULL,
    abv   VARCHAR(10)
);

-- Financial accounts of a company (cash boxes and bank accounts).
CREATE TABLE IF NOT EXISTS financeiro.tb002 (
    id         SERIAL PRIMARY KEY,
    idemp      INTEGER NOT NULL,
    nome       VARCHAR(60) NOT NULL,
    cobag      VARCHAR(10),
    cobcnt     VARCHAR(20),
    cobcntdig  VARCHAR(2)
);

-- Standard histories.
CREATE TABLE IF NOT EXISTS contabilidade.histpad (
    cod         SERIAL PRIMARY KEY,
    idemp       INTEGER,
    nome        VARCHAR(100) NOT NULL DEFAULT '',
    financeiro  BOOLEAN DEFAULT FALSE,
    tipo        VARCHAR(1) DEFAULT '',
    idccusto    INTEGER,
    idsetor     INTEGER,
    idplc_c     INTEGER,
    idplc_d     INTEGER
);

-- Payable (tiplnc 'D') and receivable titles. Status: A open, P partly paid, F settled, L deleted.
CREATE TABLE IF NOT EXISTS financeiro.tb001 (
    id        SERIAL PRIMARY KEY,
    idemp     INTEGER NOT NULL,
    iduser    INTEGER,
    tiplnc    VARCHAR(1) NOT NULL,
    status    VARCHAR(1) NOT NULL DEFAULT 'A',
    idplc_c   INTEGER,
    idplc_d   INTEGER,
    idccusto  INTEGER,
    idsetor   INTEGER,
    idhistp   INTEGER,
    idtipdoc  INTEGER,
    idcnt     INTEGER,
    dtacd     DATE DEFAULT CURRENT_DATE,
    dtaemiss  DATE,
    dtavnc    DATE,
    dtabx     DATE,
    iduserbx  INTEGER,
    vlr       NUMERIC(15,2) NOT NULL DEFAULT 0,
    vlrsld    NUMERIC(15,2) NOT NULL DEFAULT 0,
    histcmp   VARCHAR(200),
    ndoc      VARCHAR(50),
    obs       TEXT,
    tipfav    VARCHAR(1),
    idfav     INTEGER,
    prc       INTEGER DEFAULT 1,
    totprc    INTEGER DEFAULT 1,
    rat       VARCHAR(1) DEFAULT 'N'
);
CREATE INDEX IF NOT EXISTS idx_tb001_emp_fav ON financeiro.tb001 (idemp, tipfav, idfav);

-- Cash and bank ledger.
CREATE TABLE IF NOT EXISTS financeiro.tb004 (
    id         SERIAL PRIMARY KEY,
    idemp      INTEGER NOT NULL,
    iduser     INTEGER,
    tiplnc     VARCHAR(1) NOT NULL,
    status     VARCHAR(1) NOT NULL DEFAULT 'A',
    idcnt      INTEGER,
    idplc_c    INTEGER,
    idplc_d    INTEGER,
    idccusto   INTEGER,
    idsetor    INTEGER,
    idhistp    INTEGER,
    idfrmpgto  INTEGER,
    dtacd      DATE DEFAULT CURRENT_DATE,
    dtalnc     DATE,
    vlr        NUMERIC(15,2) NOT NULL DEFAULT 0,
    histcmp    VARCHAR(200),
    ndoc       VARCHAR(50),
    obs        TEXT,
    tipfav     VARCHAR(1),
    idfav      INTEGER,
    rat        VARCHAR(1) DEFAULT 'N',
    idstb001   TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_tb004_emp_fav ON financeiro.tb004 (idemp, tipfav, idfav);
