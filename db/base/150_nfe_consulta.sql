-- Automatic emission queue: one row per run of the emission engine of orders (also created by the order
-- finishing schema; both definitions carry the same columns).
CREATE TABLE IF NOT EXISTS nfe.documento_fiscal_fila (
    id           SERIAL PRIMARY KEY,
    idemp        INTEGER,
    idpedido     INTEGER,
    modelo       INTEGER,
    status       TEXT,
    inicio       TIMESTAMP DEFAULT now(),
    fim          TIMESTAMP,
    tentativas   INTEGER DEFAULT 0,
    mensagem     TEXT,
    iddocumento  INTEGER,
    chave        TEXT,
    protocolo    TEXT,
    cstat        INTEGER,
    duracao_s    NUMERIC(10,2)
);
ALTER TABLE nfe.documento_fiscal_fila ADD COLUMN IF NOT EXISTS duracao_s NUMERIC(10,2);
CREATE INDEX IF NOT EXISTS idx_documento_fiscal_fila_emp_inicio ON nfe.documento_fiscal_fila (idemp, inicio DESC);
CREATE INDEX IF NOT EXISTS idx_documento_fiscal_fila_documento ON nfe.documento_fiscal_fila (iddocumento);

-- A copy of an NF-e/NFC-e with its items and instalments as a new active draft "Em Digitação" of the next
-- number of its company, model and series, without key, protocol or XML. The number is taken under the same
-- advisory lock as the server's own drafts (name 'nfe.nfe:<mod>:<serie>', key = company), held until the
-- caller's transaction ends. Every other column is copied as it is, so columns added later follow.
CREATE OR REPLACE FUNCTION nfe.duplicar_nfe_simples(p_id INTEGER) RETURNS INTEGER
LANGUAGE plpgsql AS $fn$
DECLARE
    origem  nfe.nfe%ROWTYPE;
    novo    nfe.nfe%ROWTYPE;
    v_mod   VARCHAR;
    v_serie INTEGER;
BEGIN
    SELECT * INTO origem FROM nfe.nfe WHERE id = p_id;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'NF-e % não encontrada', p_id;
    END IF;
    v_mod := COALESCE(NULLIF(TRIM(origem.mod), ''), '55');
    v_serie := COALESCE(origem.serie, 1);
    PERFORM pg_advisory_xact_lock(hashtext('nfe.nfe:' || v_mod || ':' || v_serie), origem.idemp);

    novo := origem;
    novo.id := nextval(pg_get_serial_sequence('nfe.nfe', 'id'));
    novo.mod := v_mod;
    novo.serie := v_serie;
    novo.nnf := (SELECT COALESCE(MAX(n.nnf), 0) + 1 FROM nfe.nfe n
                  WHERE n.idemp = origem.idemp AND n.mod = v_mod AND n.serie = v_serie);
    novo.demi := CURRENT_DATE;
    novo.dsaient := CURRENT_DATE;
    novo.situacao := 'Em Digitação';
    novo.status := 'A';
    novo.cstat := 0;
    novo.msnstat := '';
    novo.idnfe := NULL;
    novo.nprot := NULL;
    novo.dtaaut := NULL;
    novo.dig_val := NULL;
    novo.cnf := NULL;
    novo.xml_assinado := NULL;
    novo.nfexml := NULL;
    novo.origem_xml := NULL;
    novo.dt_recuperacao := NULL;
    novo.emailsend := 0;
    novo.iduserdel := NULL;
    novo.histcmp := NULL;
    INSERT INTO nfe.nfe VALUES (novo.*);

    INSERT INTO nfe.nfeprod
    SELECT r.*
      FROM nfe.nfeprod p
     CROSS JOIN LATERAL jsonb_populate_record(
               NULL::nfe.nfeprod,
               to_jsonb(p) || jsonb_build_object('id', nextval(pg_get_serial_sequence('nfe.nfeprod', 'id')),
                                                 'idnfe', novo.id)) r
     WHERE p.idnfe = p_id
     ORDER BY p.id;

    INSERT INTO nfe.nfeduplicatas
    SELECT r.*
      FROM nfe.nfeduplicatas d
     CROSS JOIN LATERAL jsonb_populate_record(
               NULL::nfe.nfeduplicatas,
               to_jsonb(d) || jsonb_build_object('id', nextval(pg_get_serial_sequence('nfe.nfeduplicatas', 'id')),
                                                 'idnfe', novo.id)) r
     WHERE d.idnfe = p_id
     ORDER BY d.id;

    RETURN novo.id;
END
$fn$;
