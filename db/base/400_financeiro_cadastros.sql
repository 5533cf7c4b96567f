-- Financial accounts: every column of the account register beyond the six that the bank-collection migration adds.
ALTER TABLE financeiro.tb002
    ADD COLUMN IF NOT EXISTS sld                      NUMERIC(15,2),
    ADD COLUMN IF NOT EXISTS cobbanco                 INTEGER,
    ADD COLUMN IF NOT EXISTS cobagdig                 VARCHAR(2),
    ADD COLUMN IF NOT EXISTS cmpemp                   BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS cobespdoc                VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobespmoeda              VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobaceite                VARCHAR(1),
    ADD COLUMN IF NOT EXISTS cobcarteira              VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobcarteiravariacao      VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobcodcedente            VARCHAR(30),
    ADD COLUMN IF NOT EXISTS cobconvenio              VARCHAR(30),
    ADD COLUMN IF NOT EXISTS cobnossnum               VARCHAR(30),
    ADD COLUMN IF NOT EXISTS coblocalpgto             VARCHAR(200),
    ADD COLUMN IF NOT EXISTS cobinst                  TEXT,
    ADD COLUMN IF NOT EXISTS cobmodjuros              VARCHAR(5),
    ADD COLUMN IF NOT EXISTS cobpercjuros             VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cobmulta                 VARCHAR(20),
    ADD COLUMN IF NOT EXISTS cobcodprotsto            VARCHAR(5),
    ADD COLUMN IF NOT EXISTS cobdiasprotsto           VARCHAR(5),
    ADD COLUMN IF NOT EXISTS coblayoutremss           VARCHAR(5),
    ADD COLUMN IF NOT EXISTS cobcarteiraremss         VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobcarteiravariacaoemss  VARCHAR(10),
    ADD COLUMN IF NOT EXISTS cobnomearqremss          VARCHAR(200),
    ADD COLUMN IF NOT EXISTS cobnomearqretorno        VARCHAR(200),
    ADD COLUMN IF NOT EXISTS cobdirarqremss           VARCHAR(500),
    ADD COLUMN IF NOT EXISTS coddirarqretorno         VARCHAR(500),
    ADD COLUMN IF NOT EXISTS cobidtipdocperso         INTEGER,
    ADD COLUMN IF NOT EXISTS ultnumremessa            INTEGER DEFAULT 0;
ALTER TABLE financeiro.tb002 ALTER COLUMN cobag TYPE VARCHAR(20), ALTER COLUMN cobcntdig TYPE VARCHAR(5);

-- Ledger rows: who changed, reconciled and deleted them, and the reconciliation history.
ALTER TABLE financeiro.tb004
    ADD COLUMN IF NOT EXISTS iduserupd  INTEGER,
    ADD COLUMN IF NOT EXISTS iduserbx   INTEGER,
    ADD COLUMN IF NOT EXISTS iduserdel  INTEGER,
    ADD COLUMN IF NOT EXISTS dtaupd     TIMESTAMP,
    ADD COLUMN IF NOT EXISTS log        TEXT;
CREATE INDEX IF NOT EXISTS idx_tb004_emp_cnt ON financeiro.tb004 (idemp, idcnt);
-- An imported statement transaction is filed by the bank's id (fitid) when the bank sends one, and always by a key
-- of its normalised values (the date as stored, the signed amount in cents, the memo, and its rank among equal
-- ones): an account holds each once, so importing a statement twice, twice at once, with other spellings of one
-- value, or once without and once with the bank's ids, stores it once.
ALTER TABLE financeiro.tb004 ADD COLUMN IF NOT EXISTS fitid TEXT;
ALTER TABLE financeiro.tb004 ADD COLUMN IF NOT EXISTS chave_extrato TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS uq_tb004_cnt_fitid ON financeiro.tb004 (idcnt, fitid) WHERE fitid IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_tb004_cnt_chave_extrato ON financeiro.tb004 (idcnt, chave_extrato)
    WHERE chave_extrato IS NOT NULL;

-- A statement text as the keys hold it: every blank made a space (Unicode spaces and the braille blank), every code
-- point drawn as nothing dropped (Unicode's default-ignorable ones: soft hyphen, the zero-width space and joiners, the
-- byte-order mark, direction marks, variation selectors, tag characters, the Hangul fillers), so a zero-width
-- character inside a word leaves it whole ("PIX\u200bJOAO" and "PIX\u3164JOAO" are "PIXJOAO"), then one Unicode form (NFKC: composed
-- accents, full-width letters as plain ones; last, so that an accent kept apart by a dropped joiner is composed and
-- folding a folded text changes nothing), runs of spaces made one and the ends trimmed, so the spellings of one value
-- ("PIX JOAO", " PIX  JOAO ", "\ufeffPIX JOAO", "ＰＩＸ ＪＯＡＯ", "PIX JOAO\ufe0f") give one text. The two classes are the
-- server's tables of blank and invisible code points (core/uTextoVisivel), as written into the function by the import's
-- first use on a database (uCommandConciliacao), with the same text. The bank's id (fitid) is kept in this form, its
-- case kept; the memo is also case-folded and its accents and other combining marks dropped ("TARIFA BANCÁRIA" and
-- "tarifa bancaria" are one memo: exports write it either way).
CREATE OR REPLACE FUNCTION financeiro.texto_extrato(p_texto TEXT) RETURNS TEXT LANGUAGE sql STABLE AS $fn$
    SELECT btrim(regexp_replace(
               CASE WHEN current_setting('server_encoding') = 'UTF8' THEN normalize(v.t, NFKC) ELSE v.t END,
               ' +', ' ', 'g'))
      FROM (SELECT regexp_replace(regexp_replace(COALESCE(p_texto, ''),
                       '[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028-\u2029\u202f\u205f\u2800\u3000]', ' ', 'g'),
                       '[\u00ad\u034f\u061c\u115f-\u1160\u17b4-\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufffb\U0001bca0-\U0001bca3\U0001d173-\U0001d17a\U000e0000-\U000e0fff]', '', 'g') AS t) v
$fn$;
CREATE OR REPLACE FUNCTION financeiro.memo_extrato(p_memo TEXT) RETURNS TEXT LANGUAGE sql STABLE AS $fn$
    SELECT CASE WHEN current_setting('server_encoding') = 'UTF8'
                THEN financeiro.texto_extrato(regexp_replace(normalize(v.t, NFD),
                         '[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]', '', 'g'))
                ELSE v.t END
      FROM (SELECT lower(financeiro.texto_extrato(p_memo)) AS t) v
$fn$;

-- Keys filed with the memo as sent (or normalised by an earlier form of the function above) are filed again with it
-- normalised; rows whose keys now meet (one transaction imported under two spellings) keep their order as ranks.
-- A key filed when the zero-width separators or the Hangul fillers were made a space is filed from the row's memo as
-- imported, when that memo gave the key under that rule. A changed key passes through a key of its row's own first,
-- so that no two rows hold one key halfway. Running it again changes nothing.
WITH partes AS (
    SELECT t.id, t.idcnt,
           m[1] || '|' || m[2] || '|'
               || CASE WHEN financeiro.memo_extrato(regexp_replace(t.histcmp, '[\u115f-\u1160\u180e\u200b\u2060\u3164\ufeff\uffa0]', ' ', 'g'))
                            = financeiro.memo_extrato(m[3])
                       THEN financeiro.memo_extrato(t.histcmp) ELSE financeiro.memo_extrato(m[3]) END AS base,
           CAST(m[4] AS integer) AS ordem
      FROM financeiro.tb004 t
     CROSS JOIN LATERAL regexp_match(t.chave_extrato, '^([^|]*)\|([^|]*)\|(.*)#([0-9]+)$') m
     WHERE t.chave_extrato IS NOT NULL AND m IS NOT NULL
), novas AS (
    SELECT p.id, p.base || '#' || row_number() OVER (PARTITION BY p.idcnt, p.base ORDER BY p.ordem, p.id) AS chave
      FROM partes p
)
UPDATE financeiro.tb004 t SET chave_extrato = n.chave || '#renumerando' || t.id
  FROM novas n
 WHERE n.id = t.id AND n.chave <> t.chave_extrato;
UPDATE financeiro.tb004 SET chave_extrato = regexp_replace(chave_extrato, '#renumerando[0-9]+$', '')
 WHERE chave_extrato ~ '#renumerando[0-9]+$';
-- Bank ids stored as sent are kept in the same form; one that would meet another of its account (the same
-- transaction imported twice under two spellings) is left as it is.
WITH f AS (
    SELECT t.id, financeiro.texto_extrato(t.fitid) AS novo,
           row_number() OVER (PARTITION BY t.idcnt, financeiro.texto_extrato(t.fitid) ORDER BY t.id) AS n
      FROM financeiro.tb004 t
     WHERE t.fitid IS NOT NULL
)
UPDATE financeiro.tb004 t SET fitid = NULLIF(f.novo, '')
  FROM f
 WHERE f.id = t.id AND f.novo <> t.fitid AND f.n = 1
   AND NOT EXISTS (SELECT 1 FROM financeiro.tb004 o WHERE o.idcnt = t.idcnt AND o.fitid = f.novo);
CREATE INDEX IF NOT EXISTS idx_tb004_emp_dtalnc ON financeiro.tb004 (idemp, dtalnc DESC, id DESC);

-- Cost centres of a company; the code is the client's.
CREATE TABLE IF NOT EXISTS financeiro.ccusto (
    codemp  INTEGER NOT NULL,
    cod     INTEGER NOT NULL,
    codcfc  VARCHAR(30),
    nome    VARCHAR(100) NOT NULL DEFAULT '',
    PRIMARY KEY (codemp, cod)
);

-- Chart of accounts of a company; idparent names the parent account (0 for a top account).
CREATE TABLE IF NOT EXISTS contabilidade.tb001 (
    id            SERIAL PRIMARY KEY,
    idemp         INTEGER NOT NULL,
    idparent      INTEGER DEFAULT 0,
    codcontabil   INTEGER DEFAULT 0,
    codigo        INTEGER DEFAULT 0,
    classf        VARCHAR(40),
    nivel         INTEGER DEFAULT 1,
    nome          VARCHAR(100) NOT NULL DEFAULT '',
    aceitalancto  INTEGER DEFAULT 0,
    ativo         INTEGER DEFAULT 1,
    dtacd         DATE DEFAULT CURRENT_DATE
);
CREATE INDEX IF NOT EXISTS idx_plc_emp_parent ON contabilidade.tb001 (idemp, idparent);

-- Sectors: one register for the whole tenant.
CREATE TABLE IF NOT EXISTS geral.setor (
    id    SERIAL PRIMARY KEY,
    nome  VARCHAR(100) NOT NULL DEFAULT ''
);

-- Standard histories: one register for the whole tenant (idemp stays unused); the areas that offer each one.
ALTER TABLE contabilidade.histpad
    ADD COLUMN IF NOT EXISTS financeiro  BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS compras     BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS estoque     BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS vendas      BOOLEAN DEFAULT FALSE,
    ADD COLUMN IF NOT EXISTS tipo        VARCHAR(1) DEFAULT '',
    ADD COLUMN IF NOT EXISTS idccusto    INTEGER,
    ADD COLUMN IF NOT EXISTS idsetor     INTEGER,
    ADD COLUMN IF NOT EXISTS idplc_c     INTEGER,
    ADD COLUMN IF NOT EXISTS idplc_d     INTEGER;

-- The ledger row as listings show it: names of what it refers to ('' when missing), the status name, the
-- counterparty chosen by tipfav, and the amount split into credit and debit. The three counterparty names
-- (whatever tipfav says) feed the listing's search. Company-owned references are matched in the row's company.
CREATE OR REPLACE VIEW financeiro.vw_extrato AS
SELECT t.idemp, t.id, t.tiplnc, t.status,
       CASE WHEN t.status = 'A' THEN 'PENDENTE'
            WHEN t.status = 'F' AND t.tiplnc = 'C' THEN 'RECEBIDO'
            WHEN t.status = 'F' AND t.tiplnc = 'D' THEN 'PAGO'
            WHEN t.status = 'L' THEN 'LIXEIRA'
            WHEN t.status = 'C' THEN 'CANCELADO'
            ELSE t.status END AS status_msg,
       t.idcnt, COALESCE(c.nome, '') AS nomecnt,
       t.idhistp, COALESCE(h.nome, '') AS nomehistp,
       t.idfrmpgto, COALESCE(f.nome, '') AS nomefrmpgto,
       t.idccusto, COALESCE(cc.nome, '') AS nomeccusto,
       t.idsetor, COALESCE(s.nome, '') AS nomesetor,
       t.dtacd, t.dtalnc, t.vlr,
       COALESCE(t.histcmp, '') AS histcmp, COALESCE(t.ndoc, '') AS ndoc, COALESCE(t.obs, '') AS obs,
       t.tipfav, t.idfav,
       LEFT(CASE t.tipfav WHEN 'C' THEN cli.nome WHEN 'F' THEN frn.nome WHEN 'L' THEN fun.nome END, 300) AS nomefav,
       COALESCE(f.abv, '') AS abv,
       CASE WHEN t.tiplnc = 'C' THEN ABS(t.vlr) ELSE 0 END AS vlrc,
       CASE WHEN t.tiplnc = 'D' THEN ABS(t.vlr) ELSE 0 END AS vlrd,
       cli.nome AS nomecli, frn.nome AS nomefrn, fun.nome AS nomefun
  FROM financeiro.tb004 t
  LEFT JOIN financeiro.tb002 c ON c.id = t.idcnt AND c.idemp = t.idemp
  LEFT JOIN contabilidade.histpad h ON h.cod = t.idhistp
  LEFT JOIN financeiro.tb003 f ON f.id = t.idfrmpgto
  LEFT JOIN financeiro.ccusto cc ON cc.codemp = t.idemp AND cc.cod = t.idccusto
  LEFT JOIN geral.setor s ON s.id = t.idsetor
  LEFT JOIN geral.clientes cli ON cli.cod = t.idfav
  LEFT JOIN geral.frndor frn ON frn.cod = t.idfav
  LEFT JOIN geral.funcnr fun ON fun.codemp = t.idemp AND fun.cod = t.idfav;
