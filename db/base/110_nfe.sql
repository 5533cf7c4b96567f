-- NF-e / NFC-e documents: the draft row, its items and its instalments.
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idvnd INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idcontrato INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idos INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS finnfe INTEGER DEFAULT 1;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS nnf INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS tpemis INTEGER DEFAULT 1;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS indpag INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS tpag INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS indpres INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS mod VARCHAR(2) DEFAULT '55';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS demi DATE;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS dsaient DATE;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS natop VARCHAR(60);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS tpnf INTEGER DEFAULT 1;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS regime INTEGER DEFAULT 1;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS refnfe VARCHAR(60);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_nome VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_nomefnt VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_cnpjcpf VARCHAR(20);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_tipdoc VARCHAR(10);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_end VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_num INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_bairro VARCHAR(100);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_cep VARCHAR(10);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_codcidade INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_nomecidade VARCHAR(100);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_uf VARCHAR(2);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_pais INTEGER DEFAULT 1058;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_nomepais VARCHAR(60) DEFAULT 'Brasil';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_inscst VARCHAR(20);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_inscsufrm VARCHAR(20);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_fone VARCHAR(30);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_email VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cli_consumidorfinal BOOLEAN DEFAULT FALSE;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS indiedest INTEGER DEFAULT 9;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_frete INTEGER DEFAULT 9;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_nome VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_cnpjcpf VARCHAR(20);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_inscst VARCHAR(20);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_end VARCHAR(200);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_ufend VARCHAR(2);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_cidade VARCHAR(100);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_placa VARCHAR(10);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_ufplc VARCHAR(2);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_qtde INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_especie VARCHAR(60);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_marca VARCHAR(60);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_num INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_pesob NUMERIC(15,3) DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS trans_pesol NUMERIC(15,3) DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS icmsst BOOLEAN DEFAULT FALSE;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS aliqst NUMERIC(15,4) DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS prcmarg NUMERIC(15,4) DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS adicionais TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS infcpl TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS obs TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS origem VARCHAR(30) DEFAULT 'manual';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cnf INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS situacao VARCHAR(20) DEFAULT 'Em Digitação';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cstat INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS msnstat TEXT DEFAULT '';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS nprot TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS idnfe TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS dtaaut TIMESTAMP;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS dig_val TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS status VARCHAR(1) DEFAULT 'A';
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS emailsend INTEGER DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS vl_doc NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS xml_assinado TEXT;
-- A transmission or cancellation out at the fiscal service (the state guard's mark).
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS em_processamento TIMESTAMP;
-- The operation whose outcome the fiscal service left unknown: the document waits for a status query.
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS aguarda_confirmacao TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS nfexml TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS origem_xml VARCHAR(30);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS dt_recuperacao TIMESTAMP;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS iduserdel INTEGER;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS histcmp TEXT;
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS nrcb VARCHAR(60);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS vl_merc NUMERIC(15,2);
ALTER TABLE nfe.nfe ADD COLUMN IF NOT EXISTS cfop INTEGER;
-- The next number is read per company, model and series.
CREATE INDEX IF NOT EXISTS idx_nfe_numeracao ON nfe.nfe (idemp, mod, serie, nnf);

ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS nomeprd VARCHAR(250);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS codbarras VARCHAR(30);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS ncm VARCHAR(10);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS cst INTEGER;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS cstipi VARCHAR(3);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS cstpis VARCHAR(3);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS cstcofins VARCHAR(3);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS cfop INTEGER;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS und VARCHAR(10) DEFAULT 'UN';
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vunit NUMERIC(18,6) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vtot NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vtotb NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vdsc NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS aliqicms NUMERIC(7,4) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vicms NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS aliqipi NUMERIC(7,4) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vipi NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vpis NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vcofins NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS bsicmsst NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vicmsst NUMERIC(15,2) DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS orig INTEGER DEFAULT 0;
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS xped VARCHAR(15);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS nitemped VARCHAR(6);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS bsicms NUMERIC(15,2);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS aliqpis NUMERIC(7,4);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS aliqcofins NUMERIC(7,4);
ALTER TABLE nfe.nfeprod ADD COLUMN IF NOT EXISTS vl_frete NUMERIC(15,2);

CREATE TABLE IF NOT EXISTS nfe.nfeduplicatas (
    id        SERIAL PRIMARY KEY,
    idnfe     INTEGER NOT NULL,
    idtipdoc  INTEGER,
    dtavnc    DATE,
    vlrprc    NUMERIC(15,2) DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_nfeduplicatas_idnfe ON nfe.nfeduplicatas (idnfe);

-- Items and instalments belong to their draft and go with it.
DO $fk$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'fk_nfeprod_nfe') THEN
        ALTER TABLE nfe.nfeprod ADD CONSTRAINT fk_nfeprod_nfe
            FOREIGN KEY (idnfe) REFERENCES nfe.nfe (id) ON DELETE CASCADE;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'fk_nfeduplicatas_nfe') THEN
        ALTER TABLE nfe.nfeduplicatas ADD CONSTRAINT fk_nfeduplicatas_nfe
            FOREIGN KEY (idnfe) REFERENCES nfe.nfe (id) ON DELETE CASCADE;
    END IF;
END
$fk$;

-- The document value follows its items (the vNF of the document's own totals): gross value (quantity x unit price;
-- the item value where none) less discount plus substituted ICMS plus IPI, so a line whose value is already net of
-- its discount is not reduced twice. The server never computes it.
CREATE OR REPLACE FUNCTION nfe.nfe_vl_doc_itens() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        UPDATE nfe.nfe n
           SET vl_doc = (SELECT COALESCE(SUM(COALESCE(NULLIF(p.vtotb, 0), p.vtot, 0) - COALESCE(p.vdsc, 0) + COALESCE(p.vicmsst, 0)
                                             + COALESCE(p.vipi, 0)), 0)
                           FROM nfe.nfeprod p WHERE p.idnfe = OLD.idnfe)
         WHERE n.id = OLD.idnfe;
    END IF;
    IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.idnfe IS DISTINCT FROM OLD.idnfe) THEN
        UPDATE nfe.nfe n
           SET vl_doc = (SELECT COALESCE(SUM(COALESCE(NULLIF(p.vtotb, 0), p.vtot, 0) - COALESCE(p.vdsc, 0) + COALESCE(p.vicmsst, 0)
                                             + COALESCE(p.vipi, 0)), 0)
                           FROM nfe.nfeprod p WHERE p.idnfe = NEW.idnfe)
         WHERE n.id = NEW.idnfe;
    END IF;
    RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER trg_nfeprod_vl_doc
    AFTER INSERT OR UPDATE OR DELETE ON nfe.nfeprod
    FOR EACH ROW EXECUTE FUNCTION nfe.nfe_vl_doc_itens();

-- Integration inbox: entries posted for people to look at and settle.
CREATE SCHEMA IF NOT EXISTS integracao;
CREATE TABLE IF NOT EXISTS integracao.caixa_entrada (
    id                BIGSERIAL PRIMARY KEY,
    idemp             INTEGER NOT NULL,
    origem            VARCHAR(30) NOT NULL DEFAULT 'INTEGRACAO',
    tipo              VARCHAR(30) NOT NULL DEFAULT 'EVENTO',
    status            VARCHAR(20) NOT NULL DEFAULT 'NOVO',
    prioridade        INTEGER NOT NULL DEFAULT 2,
    titulo            TEXT NOT NULL,
    resumo            TEXT,
    remetente         TEXT,
    referencia_tipo   VARCHAR(30),
    referencia_id     BIGINT,
    referencia_chave  TEXT,
    payload           JSONB NOT NULL DEFAULT '{}'::jsonb,
    mensagem_erro     TEXT,
    tentativas        INTEGER NOT NULL DEFAULT 0,
    requer_acao       BOOLEAN NOT NULL DEFAULT FALSE,
    responsavel_id    INTEGER,
    responsavel_nome  TEXT,
    recebido_em       TIMESTAMP NOT NULL DEFAULT now(),
    atualizado_em     TIMESTAMP NOT NULL DEFAULT now(),
    iniciado_em       TIMESTAMP,
    processado_em     TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_caixa_entrada_chave ON integracao.caixa_entrada (idemp, referencia_chave)
    WHERE referencia_chave IS NOT NULL AND referencia_chave <> '';
CREATE INDEX IF NOT EXISTS idx_caixa_entrada_empresa ON integracao.caixa_entrada (idemp, recebido_em DESC);

-- Forms of payment: the columns the fiscal and sales families read.
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS tipolnc VARCHAR(1) DEFAULT 'L';
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS boleto BOOLEAN DEFAULT FALSE;
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS cor VARCHAR(20);
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS corfont VARCHAR(20);
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS tpag VARCHAR(2);
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS gerafinvnd BOOLEAN DEFAULT TRUE;
ALTER TABLE financeiro.tb003 ADD COLUMN IF NOT EXISTS pdv BOOLEAN DEFAULT TRUE;
