CREATE SCHEMA IF NOT EXISTS integracao;
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro (
    id             BIGSERIAL PRIMARY KEY,
    idemp          INTEGER NOT NULL,
    usuario_id     INTEGER NOT NULL,
    nome           TEXT NOT NULL,
    mime           TEXT NOT NULL,
    arquivo        TEXT NOT NULL,
    hash           TEXT NOT NULL,
    status         TEXT NOT NULL DEFAULT 'NOVO'
                   CHECK (status IN ('NOVO', 'PENDENTE', 'PROCESSADO', 'ERRO', 'IGNORADO')),
    extraido       JSONB NOT NULL DEFAULT '{}',
    resultado      JSONB NOT NULL DEFAULT '{}',
    motivo         TEXT NOT NULL DEFAULT '',
    chave_negocio  TEXT,
    criado_em      TIMESTAMPTZ NOT NULL DEFAULT now(),
    atualizado_em  TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (idemp, hash),
    UNIQUE (idemp, chave_negocio)
);
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro_evento (
    id            BIGSERIAL PRIMARY KEY,
    documento_id  BIGINT NOT NULL REFERENCES integracao.documento_financeiro (id),
    usuario_id    INTEGER NOT NULL,
    acao          TEXT NOT NULL,
    dados         JSONB NOT NULL DEFAULT '{}',
    criado_em     TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro_regra (
    idemp          INTEGER NOT NULL,
    cnpj           TEXT NOT NULL,
    tipo           TEXT NOT NULL CHECK (tipo IN ('PAGAR', 'COMPROVANTE')),
    escolhas       JSONB NOT NULL,
    usuario_id     INTEGER NOT NULL,
    atualizado_em  TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (idemp, cnpj, tipo)
);

-- Company registration number: 12 digits or capital letters, then two mod-11 check digits
-- computed over (character code - 48) with weights 2..9 from the right.
CREATE OR REPLACE FUNCTION integracao.doc_cnpj_valido(c TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql IMMUTABLE AS $fn$
DECLARE
    j     integer;
    i     integer;
    soma  integer;
    peso  integer;
    dv    integer;
BEGIN
    IF c IS NULL OR c !~ '^[0-9A-Z]{12}[0-9]{2}$' THEN
        RETURN FALSE;
    END IF;
    IF c ~ '^([0-9])\1{13}$' THEN
        RETURN FALSE;
    END IF;
    FOR j IN 13..14 LOOP
        soma := 0;
        peso := 2;
        FOR i IN REVERSE j - 1..1 LOOP
            soma := soma + (ascii(substr(c, i, 1)) - 48) * peso;
            peso := CASE WHEN peso = 9 THEN 2 ELSE peso + 1 END;
        END LOOP;
        dv := 11 - soma % 11;
        IF dv >= 10 THEN
            dv := 0;
        END IF;
        IF dv <> ascii(substr(c, j, 1)) - 48 THEN
            RETURN FALSE;
        END IF;
    END LOOP;
    RETURN TRUE;
END
$fn$;

-- Whether user u holds permission column a of module p. The column is picked from the fixed list of
-- permission columns, never spliced into SQL text.
CREATE OR REPLACE FUNCTION integracao.doc_permissao(u INTEGER, p TEXT, a TEXT) RETURNS BOOLEAN
LANGUAGE plpgsql STABLE AS $fn$
DECLARE
    usr     usuario."user"%ROWTYPE;
    f       usuario.funcao%ROWTYPE;
    coluna  text := lower(btrim(coalesce(a, '')));
    pai     text;
    flag    boolean;
BEGIN
    SELECT * INTO usr FROM usuario."user" WHERE cod = u;
    IF NOT FOUND OR usr.status IS NOT TRUE THEN
        RETURN FALSE;
    END IF;
    -- The all-rights logins are the tenant's setting (base schema); without its row, the built-in list.
    IF lower(btrim(coalesce(usr.login, ''))) IN (
        SELECT lower(btrim(l))
          FROM unnest(coalesce(
                   (SELECT c.logins_privilegiados FROM integracao.documento_financeiro_config c WHERE c.id),
                   ARRAY['admin', 'administrador', 'suporte'])) AS l) THEN
        RETURN TRUE;
    END IF;

    SELECT * INTO f FROM usuario.funcao
     WHERE cod_user = u AND upper(btrim(nome_modulo)) = p
     ORDER BY cod LIMIT 1;
    IF NOT FOUND THEN
        pai := CASE WHEN p LIKE 'FIN\_%' THEN 'financeiro'
                    WHEN p LIKE 'CMP\_%' THEN 'compras'
                    ELSE 'config' END;
        SELECT * INTO f FROM usuario.funcao
         WHERE cod_user = u AND lower(btrim(nome_modulo)) = pai
         ORDER BY cod LIMIT 1;
    END IF;
    IF FOUND THEN
        flag := CASE coluna
                    WHEN 'novo' THEN f.novo
                    WHEN 'salvar' THEN f.salvar
                    WHEN 'alterar' THEN f.alterar
                    WHEN 'consulta' THEN f.consulta
                    WHEN 'deleta' THEN f.deleta
                    WHEN 'imprimir' THEN f.imprimir
                    WHEN 'cancelar' THEN f.cancelar
                    WHEN 'desfaz' THEN f.desfaz
                    WHEN 'dataretroativa' THEN f.dataretroativa
                END;
        RETURN coalesce(flag, FALSE);
    END IF;

    -- An enabled module grants reading only, never a write.
    IF coluna <> 'consulta' THEN
        RETURN FALSE;
    END IF;
    flag := CASE pai
                WHEN 'financeiro' THEN usr.md_financeiro
                WHEN 'compras' THEN usr.md_compras
                WHEN 'config' THEN usr.md_config
            END;
    RETURN coalesce(flag, FALSE);
END
$fn$;

-- Posts one uploaded financial document as a payable title (PAGAR) or a payment (COMPROVANTE).
-- The company and the companies of its group (idcliente > 0): what a posting of the company may name.
CREATE OR REPLACE FUNCTION integracao.doc_empresas_grupo(emp INTEGER) RETURNS SETOF INTEGER
LANGUAGE sql STABLE AS $fn$
    SELECT emp
     UNION
    SELECT g.cod FROM public.empresa g
     WHERE g.idcliente > 0 AND g.idcliente = (SELECT s.idcliente FROM public.empresa s WHERE s.cod = emp)
$fn$;

-- A bill's number as its payables and business keys are compared: case, blanks and invisible marks are spellings of
-- one number ("NFX-1", "nfx-1 ", "Nfx-1", "NFX\u200b-1", "NFX-1\u2060"). As the statement import's keys fold a text
-- (financeiro.texto_extrato, with the same two classes: core/uTextoVisivel): every blank (a tab, a no-break space) is
-- a space, every code point drawn as nothing (a soft hyphen, a zero-width space or joiner, a word joiner, a byte-order
-- mark) is dropped, full-width letters read as plain ones, runs of spaces made one and the ends trimmed; then the
-- case. Written out here rather than called, so that it needs nothing the import puts in place. Rows keep the number
-- as read.
CREATE OR REPLACE FUNCTION integracao.doc_numero_normal(n TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $fn$
    SELECT upper(btrim(regexp_replace(
               CASE WHEN current_setting('server_encoding') = 'UTF8' THEN normalize(v.t, NFKC) ELSE v.t END,
               ' +', ' ', 'g')))
      FROM (SELECT regexp_replace(regexp_replace(coalesce(n, ''),
                       '[\u0009-\u000d\u0020\u0085\u00a0\u1680\u2000-\u200a\u2028-\u2029\u202f\u205f\u2800\u3000]', ' ', 'g'),
                       '[\u00ad\u034f\u061c\u115f-\u1160\u17b4-\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufffb\U0001bca0-\U0001bca3\U0001d173-\U0001d17a\U000e0000-\U000e0fff]', '', 'g') AS t) v
$fn$;
-- A business key as compared: a bill's key ("PAGAR:<cnpj>:<number or bar code>:<due date>") with its number
-- normalised as above; a receipt's key (the bank's transaction id, whose case may tell ids apart) as it stands.
CREATE OR REPLACE FUNCTION integracao.doc_chave_normal(k TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $fn$
    SELECT CASE WHEN m IS NULL THEN k
                ELSE 'PAGAR:' || m[1] || ':' || integracao.doc_numero_normal(m[2]) || ':' || m[3] END
      FROM regexp_match(k, '^PAGAR:([^:]*):(.*):([0-9]{4}-[0-9]{2}-[0-9]{2})$') AS m
$fn$;

CREATE OR REPLACE FUNCTION integracao.doc_processar(
    emp INTEGER, usr INTEGER, docid BIGINT, manual BOOLEAN, escolhas JSONB, cadastro JSONB)
RETURNS JSONB
LANGUAGE plpgsql AS $fn$
DECLARE
    d              integracao.documento_financeiro%ROWTYPE;
    e              jsonb;
    tipo_doc       text;
    qtd_txt        text;
    conf_txt       text;
    fornecedor     text;
    pagador        text;
    empresa_cnpj   text;
    valor_txt      text;
    valor          numeric(15,2);
    esc            jsonb;
    v_idhistp      integer;
    v_idcnt        integer;
    v_idforma      integer;
    conta          financeiro.tb002%ROWTYPE;
    hist           contabilidade.histpad%ROWTYPE;
    emissao        date;
    vencimento     date;
    pagamento      date;
    numero         text;
    numero_cmp     text;
    codbarras      text;
    transacao      text;
    chave          text;
    outro_id       bigint;
    n              integer;
    frn_id         integer;
    frn_emp        integer;
    frn_criado     boolean := FALSE;
    cad_numero     text;
    seq            text;
    titulo_id      integer;
    movimento_id   integer;
    v_resultado    jsonb;
    v_motivo       text;
BEGIN
    IF NOT integracao.doc_permissao(usr, 'FIN_PAGAR', 'salvar') THEN
        RAISE EXCEPTION 'Sem permissão para lançar contas a pagar';
    END IF;
    SELECT * INTO d FROM integracao.documento_financeiro WHERE id = docid AND idemp = emp FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Documento não encontrado nesta empresa';
    END IF;
    IF d.status = 'PROCESSADO' THEN
        RETURN d.resultado;
    END IF;
    IF d.status = 'IGNORADO' THEN
        RAISE EXCEPTION 'Documento ignorado';
    END IF;

    BEGIN
        e := coalesce(d.extraido, '{}'::jsonb);
        tipo_doc := e->>'tipo';
        IF tipo_doc IS NULL OR tipo_doc NOT IN ('PAGAR', 'COMPROVANTE') THEN
            RAISE EXCEPTION 'Documento não identificado como conta a pagar ou comprovante';
        END IF;
        qtd_txt := e->>'quantidade_documentos';
        IF (CASE WHEN qtd_txt ~ '^\s*-?[0-9]+\s*$' THEN qtd_txt::numeric ELSE 0 END) <> 1 THEN
            RAISE EXCEPTION 'Separe cada obrigação ou parcela em um arquivo';
        END IF;
        IF NOT manual THEN
            conf_txt := e->>'confianca';
            IF (CASE WHEN conf_txt ~ '^\s*-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?\s*$' THEN conf_txt::numeric ELSE 0 END) < 0.98
               OR (jsonb_typeof(e->'alertas') = 'array' AND jsonb_array_length(e->'alertas') > 0) THEN
                RAISE EXCEPTION 'Confira os campos: a leitura indicou dúvida ou baixa confiança';
            END IF;
        END IF;
        fornecedor := upper(regexp_replace(coalesce(e->>'fornecedor_cnpj', ''), '[./[:space:]-]', '', 'g'));
        pagador := upper(regexp_replace(coalesce(e->>'pagador_cnpj', ''), '[./[:space:]-]', '', 'g'));
        IF NOT integracao.doc_cnpj_valido(fornecedor) THEN
            RAISE EXCEPTION 'CNPJ do fornecedor ausente ou inválido';
        END IF;
        IF NOT manual THEN
            SELECT upper(regexp_replace(coalesce(cnpj, ''), '[./[:space:]-]', '', 'g')) INTO empresa_cnpj
              FROM public.empresa WHERE cod = emp;
            IF empresa_cnpj IS DISTINCT FROM pagador THEN
                RAISE EXCEPTION 'O CPF/CNPJ do pagador não corresponde à empresa ativa';
            END IF;
        END IF;
        IF pagador <> '' AND pagador = fornecedor THEN
            RAISE EXCEPTION 'Transferência própria: trate pela movimentação entre contas';
        END IF;
        valor_txt := e->>'valor';
        IF e->>'moeda' IS DISTINCT FROM 'BRL' OR valor_txt IS NULL OR valor_txt !~ '^[0-9]{1,12}\.[0-9]{2}$' THEN
            RAISE EXCEPTION 'Confira moeda e valor (BRL com duas casas decimais)';
        END IF;
        valor := valor_txt::numeric;
        IF valor <= 0 THEN
            RAISE EXCEPTION 'Valor deve ser maior que zero';
        END IF;

        IF manual THEN
            esc := escolhas;
        ELSE
            SELECT r.escolhas INTO esc FROM integracao.documento_financeiro_regra r
             WHERE r.idemp = emp AND r.cnpj = fornecedor AND r.tipo = tipo_doc;
        END IF;
        IF esc IS NULL OR jsonb_typeof(esc) <> 'object' THEN
            RAISE EXCEPTION 'Defina histórico padrão, conta e forma de pagamento para este fornecedor';
        END IF;
        v_idhistp := CASE WHEN esc->>'idhistp' ~ '^\s*[0-9]{1,9}\s*$' THEN (esc->>'idhistp')::integer ELSE 0 END;
        v_idcnt := CASE WHEN esc->>'idcnt' ~ '^\s*[0-9]{1,9}\s*$' THEN (esc->>'idcnt')::integer ELSE 0 END;
        v_idforma := CASE WHEN esc->>'idforma' ~ '^\s*[0-9]{1,9}\s*$' THEN (esc->>'idforma')::integer ELSE 0 END;

        SELECT * INTO conta FROM financeiro.tb002 WHERE id = v_idcnt AND idemp = emp AND ativo IS DISTINCT FROM FALSE;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'Conta financeira inválida ou de outra empresa';
        END IF;
        SELECT * INTO hist FROM contabilidade.histpad
         WHERE cod = v_idhistp AND financeiro IS TRUE AND btrim(coalesce(tipo, '')) IN ('D', '');
        IF NOT FOUND THEN
            RAISE EXCEPTION 'Histórico padrão financeiro inválido';
        END IF;
        -- The history is shared by the tenant: a chart account or cost centre of a company outside the group of
        -- the document's company is not copied onto its posting.
        IF NOT EXISTS (SELECT 1 FROM contabilidade.tb001 p
                        WHERE p.id = hist.idplc_c AND p.idemp IN (SELECT integracao.doc_empresas_grupo(emp))) THEN
            hist.idplc_c := NULL;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM contabilidade.tb001 p
                        WHERE p.id = hist.idplc_d AND p.idemp IN (SELECT integracao.doc_empresas_grupo(emp))) THEN
            hist.idplc_d := NULL;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM financeiro.ccusto c
                        WHERE c.cod = hist.idccusto AND c.codemp IN (SELECT integracao.doc_empresas_grupo(emp))) THEN
            hist.idccusto := NULL;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM financeiro.tb003 WHERE id = v_idforma) THEN
            RAISE EXCEPTION 'Forma de pagamento inválida';
        END IF;

        numero := btrim(coalesce(e->>'numero', ''));
        numero_cmp := integracao.doc_numero_normal(numero);
        codbarras := btrim(coalesce(e->>'codigo_barras', ''));
        IF tipo_doc = 'PAGAR' THEN
            IF e->>'situacao_pagamento' IN ('EFETIVADO', 'CANCELADO') THEN
                RAISE EXCEPTION 'Documento já pago ou cancelado: confira a movimentação antes de criar uma conta aberta';
            END IF;
            IF coalesce(e->>'emissao', '') !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$'
               OR coalesce(e->>'vencimento', '') !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' THEN
                RAISE EXCEPTION 'Confira emissão e vencimento';
            END IF;
            BEGIN
                emissao := to_date(e->>'emissao', 'YYYY-MM-DD');
                vencimento := to_date(e->>'vencimento', 'YYYY-MM-DD');
            EXCEPTION WHEN others THEN
                RAISE EXCEPTION 'Confira emissão e vencimento';
            END;
            -- to_date takes year 0000 as 1 BC: a year outside 0001-9999 is no date of a bill.
            IF NOT public.f_data_postavel(emissao) OR NOT public.f_data_postavel(vencimento) THEN
                RAISE EXCEPTION 'Confira emissão e vencimento';
            END IF;
            IF vencimento < emissao OR emissao > current_date THEN
                RAISE EXCEPTION 'Datas de emissão/vencimento inconsistentes';
            END IF;
            IF numero_cmp = '' AND codbarras = '' THEN
                RAISE EXCEPTION 'Informe o número do título ou código de barras para impedir duplicidade';
            END IF;
            chave := 'PAGAR:' || fornecedor || ':' || CASE WHEN numero_cmp <> '' THEN numero ELSE codbarras END
                     || ':' || to_char(vencimento, 'YYYY-MM-DD');
        ELSE
            IF NOT integracao.doc_permissao(usr, 'FIN_EXTRATO', 'salvar') THEN
                RAISE EXCEPTION 'Sem permissão para lançar movimentações';
            END IF;
            IF e->>'situacao_pagamento' IS DISTINCT FROM 'EFETIVADO' OR e->>'direcao' IS DISTINCT FROM 'SAIDA' THEN
                RAISE EXCEPTION 'Somente comprovantes de saída efetivada podem gerar movimento; agendamentos não são pagamentos';
            END IF;
            IF coalesce(e->>'pagamento', '') !~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}$' THEN
                RAISE EXCEPTION 'Data de pagamento ausente';
            END IF;
            BEGIN
                pagamento := to_date(e->>'pagamento', 'YYYY-MM-DD');
            EXCEPTION WHEN others THEN
                RAISE EXCEPTION 'Data de pagamento ausente';
            END;
            IF NOT public.f_data_postavel(pagamento) THEN
                RAISE EXCEPTION 'Data de pagamento ausente';
            END IF;
            IF pagamento > current_date THEN
                RAISE EXCEPTION 'Pagamento futuro não pode ser efetivado';
            END IF;
            transacao := btrim(coalesce(e->>'transacao', ''));
            IF transacao = '' THEN
                RAISE EXCEPTION 'ID bancário da transação não identificado';
            END IF;
            chave := 'COMPROVANTE:' || transacao;
            IF NOT manual THEN
                IF length(regexp_replace(coalesce(conta.cobag, '') || coalesce(conta.cobcnt, '')
                                         || coalesce(conta.cobcntdig, ''), '[^0-9]', '', 'g')) < 5
                   OR regexp_replace(coalesce(conta.cobag, '') || coalesce(conta.cobcnt, '')
                                     || coalesce(conta.cobcntdig, ''), '[^0-9]', '', 'g')
                      <> regexp_replace(coalesce(e->>'conta_pagadora', ''), '[^0-9]', '', 'g') THEN
                    RAISE EXCEPTION 'Confirme a conta de origem do comprovante';
                END IF;
            END IF;
        END IF;

        -- Serialises the postings of one company before any duplicate test.
        PERFORM pg_advisory_xact_lock(hashtext('documento-financeiro'), emp);
        SELECT id INTO outro_id FROM integracao.documento_financeiro
         WHERE idemp = emp AND integracao.doc_chave_normal(chave_negocio) = integracao.doc_chave_normal(chave)
           AND id <> docid
         LIMIT 1;
        IF FOUND THEN
            RAISE EXCEPTION 'Documento já lançado pela importação %', outro_id;
        END IF;

        SELECT count(*) INTO n FROM geral.frndor f
         WHERE (f.codemp = emp OR f.cmpemp IS TRUE)
           AND upper(regexp_replace(coalesce(f.cgc, ''), '[./[:space:]-]', '', 'g')) = fornecedor;
        IF n > 1 THEN
            RAISE EXCEPTION 'Mais de um fornecedor com este CNPJ; unifique o cadastro';
        ELSIF n = 1 THEN
            SELECT f.cod, f.codemp INTO frn_id, frn_emp FROM geral.frndor f
             WHERE (f.codemp = emp OR f.cmpemp IS TRUE)
               AND upper(regexp_replace(coalesce(f.cgc, ''), '[./[:space:]-]', '', 'g')) = fornecedor;
            IF frn_emp IS DISTINCT FROM emp THEN
                RAISE EXCEPTION 'Fornecedor compartilhado: revise o cadastro na empresa ativa antes de lançar';
            END IF;
        ELSE
            IF NOT integracao.doc_permissao(usr, 'CMP_FORNECEDORES', 'novo') THEN
                RAISE EXCEPTION 'Sem permissão para cadastrar fornecedor';
            END IF;
            IF cadastro IS NULL OR jsonb_typeof(cadastro) <> 'object'
               OR upper(regexp_replace(coalesce(cadastro->>'cnpj', ''), '[./[:space:]-]', '', 'g')) <> fornecedor
               OR btrim(coalesce(cadastro->>'razao_social', '')) = ''
               OR cadastro->>'situacao_cadastral' IS DISTINCT FROM '2' THEN
                RAISE EXCEPTION 'Consulta do CNPJ indisponível ou cadastro não ativo; tente novamente';
            END IF;
            LOCK TABLE geral.frndor IN SHARE ROW EXCLUSIVE MODE;
            SELECT count(*), min(f.cod) INTO n, frn_id FROM geral.frndor f
             WHERE f.codemp = emp
               AND upper(regexp_replace(coalesce(f.cgc, ''), '[./[:space:]-]', '', 'g')) = fornecedor;
            IF n > 1 THEN
                RAISE EXCEPTION 'Cadastro duplicado de fornecedor';
            ELSIF n = 0 THEN
                cad_numero := btrim(coalesce(cadastro->>'numero', ''));
                INSERT INTO geral.frndor (cod, codemp, nome, nomefnt, cgc, stafisjrd, cmpemp, dtacad, dtaultalt, obs,
                                          email, fone, cep, uf, nomemun, endrco, numend, bairro, compend)
                SELECT coalesce(max(cod), 0) + 1, emp,
                       left(cadastro->>'razao_social', 60),
                       left(coalesce(nullif(btrim(coalesce(cadastro->>'nome_fantasia', '')), ''), cadastro->>'razao_social'), 60),
                       fornecedor, 'J', FALSE, current_date, current_date,
                       'Cadastro automático por documento; fonte BrasilAPI',
                       left(cadastro->>'email', 100), left(cadastro->>'ddd_telefone_1', 30),
                       left(cadastro->>'cep', 12), left(cadastro->>'uf', 2), left(cadastro->>'municipio', 100),
                       left(cadastro->>'logradouro', 100),
                       CASE WHEN cad_numero ~ '^[0-9]{1,8}$' THEN cad_numero::integer END,
                       left(cadastro->>'bairro', 100), left(cadastro->>'complemento', 100)
                  FROM geral.frndor
                RETURNING cod INTO frn_id;
                -- Keeps the column default (used by inserts that let the database number) past this code.
                seq := pg_get_serial_sequence('geral.frndor', 'cod');
                IF seq IS NOT NULL THEN
                    PERFORM setval(seq, (SELECT max(cod) FROM geral.frndor));
                END IF;
                frn_criado := TRUE;
            END IF;
        END IF;

        IF tipo_doc = 'PAGAR' THEN
            IF numero_cmp <> '' AND EXISTS (
                SELECT 1 FROM financeiro.tb004 m
                 WHERE m.idemp = emp AND m.tiplnc = 'D' AND m.tipfav = 'F' AND m.idfav = frn_id
                   AND coalesce(m.status, '') NOT IN ('L', 'C') AND integracao.doc_numero_normal(m.ndoc) = numero_cmp) THEN
                RAISE EXCEPTION 'Já existe movimentação para este documento; confira o pagamento antes de criar uma conta aberta';
            END IF;
            IF EXISTS (
                SELECT 1 FROM financeiro.tb001 t
                 WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = frn_id
                   AND coalesce(t.status, '') <> 'L'
                   AND ((numero_cmp <> '' AND integracao.doc_numero_normal(t.ndoc) = numero_cmp) OR (t.dtavnc = vencimento AND t.vlr = valor))) THEN
                RAISE EXCEPTION 'Já existe título semelhante (fornecedor, número ou vencimento/valor); confira antes de lançar';
            END IF;
            INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idplc_c, idplc_d, idccusto, idsetor, idhistp,
                                          idtipdoc, idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, obs,
                                          tipfav, idfav, prc, totprc, rat)
            VALUES (emp, usr, 'D', 'A', hist.idplc_c, hist.idplc_d, hist.idccusto, hist.idsetor, hist.cod,
                    v_idforma, v_idcnt, current_date, emissao, vencimento, valor, valor, left(e->>'descricao', 200),
                    left(numero, 50), 'Importação documento #' || docid, 'F', frn_id, 1, 1, 'N')
            RETURNING id INTO titulo_id;
        ELSE
            IF EXISTS (
                SELECT 1 FROM financeiro.tb004 m
                 WHERE m.idemp = emp AND m.tiplnc = 'D' AND coalesce(m.status, '') NOT IN ('C', 'L')
                   AND m.idcnt = v_idcnt AND m.dtalnc = pagamento AND m.vlr = valor
                   AND m.tipfav = 'F' AND m.idfav = frn_id) THEN
                RAISE EXCEPTION 'Movimento semelhante já existe; confira a conciliação para evitar duplicidade';
            END IF;
            SELECT count(*), min(t.id) INTO n, titulo_id FROM financeiro.tb001 t
             WHERE t.idemp = emp AND t.status IN ('A', 'P') AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = frn_id
               AND t.vlrsld = valor AND numero_cmp <> '' AND integracao.doc_numero_normal(t.ndoc) = numero_cmp;
            IF n > 1 THEN
                RAISE EXCEPTION 'Mais de um título corresponde ao comprovante';
            ELSIF n = 0 THEN
                titulo_id := NULL;
                IF EXISTS (
                    SELECT 1 FROM financeiro.tb001 t
                     WHERE t.idemp = emp AND t.tiplnc = 'D' AND t.tipfav = 'F' AND t.idfav = frn_id
                       AND coalesce(t.status, '') <> 'L'
                       AND (t.vlr = valor OR (numero_cmp <> '' AND integracao.doc_numero_normal(t.ndoc) = numero_cmp))) THEN
                    RAISE EXCEPTION 'Há conta semelhante sem vínculo exato; use a baixa do título para evitar despesa duplicada';
                END IF;
            ELSE
                PERFORM 1 FROM financeiro.tb001 t
                 WHERE t.id = titulo_id AND t.status IN ('A', 'P') AND t.vlrsld = valor
                 FOR UPDATE;
                IF NOT FOUND THEN
                    RAISE EXCEPTION 'Título mudou enquanto o documento era processado';
                END IF;
                UPDATE financeiro.tb001
                   SET status = 'F', vlrsld = 0, dtabx = pagamento, iduserbx = usr
                 WHERE id = titulo_id;
            END IF;
            INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor,
                                          idhistp, idfrmpgto, dtacd, dtalnc, vlr, histcmp, ndoc, obs, tipfav, idfav,
                                          rat, idstb001)
            VALUES (emp, usr, 'D', 'A', v_idcnt, hist.idplc_c, hist.idplc_d, hist.idccusto, hist.idsetor,
                    hist.cod, v_idforma, current_date, pagamento, valor, left(e->>'descricao', 200), left(numero, 50),
                    'Comprovante #' || docid || '; transação ' || left(transacao, 150)
                        || '; conciliação bancária pendente',
                    'F', frn_id, 'N', coalesce(titulo_id::text, ''))
            RETURNING id INTO movimento_id;
        END IF;

        v_resultado := jsonb_build_object(
            'status', 'PROCESSADO',
            'fornecedor_id', frn_id,
            'fornecedor_criado', frn_criado,
            'titulo_id', titulo_id,
            'movimento_id', movimento_id,
            'conciliado', FALSE,
            'escolhas', esc);
        UPDATE integracao.documento_financeiro
           SET status = 'PROCESSADO', resultado = v_resultado, motivo = '', chave_negocio = chave,
               atualizado_em = now()
         WHERE id = docid;
        INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)
        VALUES (docid, usr, CASE WHEN manual THEN 'LANCAMENTO_REVISADO' ELSE 'LANCAMENTO_AUTOMATICO' END, v_resultado);
        RETURN v_resultado;
    EXCEPTION WHEN others THEN
        v_motivo := left(SQLERRM, 1000);
        UPDATE integracao.documento_financeiro
           SET status = 'PENDENTE', motivo = v_motivo, atualizado_em = now()
         WHERE id = docid;
        INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)
        VALUES (docid, usr, 'REVISAO_NECESSARIA', jsonb_build_object('motivo', v_motivo));
        RETURN jsonb_build_object('status', 'PENDENTE', 'motivo', v_motivo);
    END;
END
$fn$;
