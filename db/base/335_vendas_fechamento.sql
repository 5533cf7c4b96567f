-- A sale's finishing and its undo. The server also runs this file at the first finish or undo on a database made
-- before it last changed (commands/sales/uVendaFechamento), so keep every statement safe to run again.

-- The cash session of the point-of-sale finish that wrote the line (NULL: an order's own instalment), so undoing the
-- finish takes back its lines and no others.
ALTER TABLE vendas.extrcxfrmpgto ADD COLUMN IF NOT EXISTS codctrlcx INTEGER;

-- An order's instalments (those above 0) against its net total, in cents: the refusal's words, or NULL when they
-- agree or there are none. The finish and the invoice draft both bill from them.
CREATE OR REPLACE FUNCTION vendas.f_parcelas_pedido_recusa(p_idvnd INTEGER) RETURNS TEXT LANGUAGE sql STABLE AS $fn$
SELECT format('Parcelas (R$ %s) não conferem com o total do pedido (R$ %s)',
              replace(to_char(round(x.soma, 2), 'FM999999999999990.00'), '.', ','),
              replace(to_char(round(v.total, 2), 'FM999999999999990.00'), '.', ','))
  FROM (SELECT sum(vlrtot) AS soma FROM vendas.extrcxfrmpgto WHERE codvnd = p_idvnd AND COALESCE(vlrtot, 0) > 0) x,
       (SELECT COALESCE(vlrtotliq, vlrtotbrt, 0) AS total FROM vendas.vnd WHERE cod = p_idvnd) v
 WHERE x.soma IS NOT NULL AND round(x.soma, 2) <> round(v.total, 2)
$fn$;

-- Finishes a sale. With the sale row locked it raises for a sale that is missing, of another company or not open ('A';
-- orders, p_pedido = 1, also 'O'), and for a register with no open session of the company. It then closes the sale
-- ('F', dtafch, vlrtotfch = gross total less the items' discounts and a positive sale discount; for an order its net
-- total, the amount its instalment plan is drawn from) and posts one stock exit per item of a product that
-- controls stock (location: the company's idlcstq; history 'Venda #N', which cancelling and undoing look for). A
-- point-of-sale sale is refused unless its class amounts cover that total; it gets one payment line (naming the cash
-- session) and one cash line per class amount above 0, one cash statement line (gross, every discount, net), and for
-- a boleto amount a receivable title (idtipdoc = the boleto form, due after diasbol days).
-- A ticket with instalments of its own (lines of no cash session) is refused unless they add up, in cents, to its
-- total. An order (p_pedido = 1) with instalments is refused unless they add up, in cents, to that total (entered twice, or
-- set before an item changed, they would bill another amount); it keeps its instalments as payment lines: those of a cash form (none of the classes) become
-- cash lines of the register's open session with one cash statement line, every other one a receivable title. Returns
-- the titles' ids, comma separated ('' for none).
CREATE OR REPLACE FUNCTION vendas.f_fnlvnd(
    p_idemp INTEGER, p_iduser INTEGER, p_idvnd INTEGER, p_idcxvnd INTEGER, p_data DATE, p_obs TEXT,
    p_vlrdsc NUMERIC, p_vlrdinheiro NUMERIC, p_vlrdebito NUMERIC, p_vlrcredito NUMERIC, p_vlrcarteira NUMERIC,
    p_vlrboleto NUMERIC, p_vlrpix NUMERIC, p_pedido INTEGER
) RETURNS TEXT LANGUAGE plpgsql AS $fn$
DECLARE
    v_vnd RECORD;
    v_par RECORD;
    v_prc RECORD;
    v_ctrlcx INTEGER;
    v_total NUMERIC;
    v_dscitens NUMERIC;
    v_parcelas NUMERIC;
    v_recusa TEXT;
    v_dinheiro NUMERIC := 0;
    v_vnc DATE;
    v_id INTEGER;
    v_ids TEXT := '';
    v_frms INTEGER[];
    v_vlrs NUMERIC[];
BEGIN
    IF NOT public.f_data_postavel(p_data) THEN
        RAISE EXCEPTION 'Data de lançamento inválida: %', p_data;
    END IF;
    SELECT cod, codemp, stavnd, codcli, COALESCE(vlrtotbrt, 0) AS vlrtotbrt,
           COALESCE(vlrtotliq, vlrtotbrt, 0) AS vlrtotliq
      INTO v_vnd FROM vendas.vnd WHERE cod = p_idvnd FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Venda % não encontrada', p_idvnd;
    END IF;
    IF v_vnd.codemp IS DISTINCT FROM p_idemp THEN
        RAISE EXCEPTION 'Venda % não pertence à empresa %', p_idvnd, p_idemp;
    END IF;
    IF NOT (v_vnd.stavnd = 'A' OR (COALESCE(p_pedido, 0) = 1 AND v_vnd.stavnd = 'O')) THEN
        RAISE EXCEPTION 'Venda % não está aberta', p_idvnd;
    END IF;
    SELECT COALESCE(sum(vlrdsc), 0) INTO v_dscitens FROM vendas.vnditns WHERE codvnd = p_idvnd;
    v_total := v_vnd.vlrtotbrt - v_dscitens - GREATEST(COALESCE(p_vlrdsc, 0), 0);
    IF COALESCE(p_pedido, 0) = 1 THEN
        -- The sale row is locked and every line change locks it first: the instalments read here are the ones posted.
        v_total := v_vnd.vlrtotliq;
        v_recusa := vendas.f_parcelas_pedido_recusa(p_idvnd);
        IF v_recusa IS NOT NULL THEN
            RAISE EXCEPTION '%', v_recusa;
        END IF;
    ELSE
        -- A ticket's own instalments (lines of no cash session, entered before the finish) stay beside its payments
        -- and are billed from: ones that add up to another amount would bill what was not sold.
        SELECT sum(x.vlrtot) INTO v_parcelas FROM vendas.extrcxfrmpgto x
         WHERE x.codvnd = p_idvnd AND x.codctrlcx IS NULL AND COALESCE(x.vlrtot, 0) > 0;
        IF v_parcelas IS NOT NULL AND round(v_parcelas, 2) <> round(v_total, 2) THEN
            RAISE EXCEPTION 'Parcelas (R$ %) não conferem com o total da venda (R$ %): nada foi lançado',
                replace(to_char(round(v_parcelas, 2), 'FM999999999999990.00'), '.', ','),
                replace(to_char(round(v_total, 2), 'FM999999999999990.00'), '.', ',');
        END IF;
    END IF;

    -- Locked until the sale commits: a closing meanwhile waits, so a counted session never gains a line (a
    -- session marked 'F' is closed here even before its closing time is written).
    SELECT cod INTO v_ctrlcx FROM vendas.ctrlcx
     WHERE codcx = p_idcxvnd AND codemp = p_idemp AND status = 'A'
     ORDER BY cod DESC
     LIMIT 1
       FOR SHARE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Caixa % sem sessão aberta', p_idcxvnd;
    END IF;

    SELECT COALESCE(idtipcnt_credito, 0) AS crd, COALESCE(idtipcnt_debito, 0) AS deb,
           COALESCE(idtipcnt_carteira, 0) AS cart, COALESCE(idtipcnt_bol, 0) AS bol,
           COALESCE(idtipcnt_pix, 0) AS pix, COALESCE(NULLIF(diasbol, 0), 30) AS diasbol,
           NULLIF(idlcstq, 0) AS lcstq
      INTO v_par FROM vendas.parametros WHERE idemp = p_idemp ORDER BY id LIMIT 1;
    IF NOT FOUND THEN
        SELECT 0 AS crd, 0 AS deb, 0 AS cart, 0 AS bol, 0 AS pix, 30 AS diasbol, NULL::integer AS lcstq INTO v_par;
    END IF;
    v_vnc := p_data + v_par.diasbol;

    UPDATE vendas.vnd SET stavnd = 'F', dtafch = now(), vlrtotfch = v_total WHERE cod = p_idvnd;

    INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, codvnd, iditensvnd, dtacad, hrscad, dtaent, qtdent,
                               qtdesda, histcmp)
    SELECT p_idemp, i.codprod, v_par.lcstq, p_iduser, p_idvnd, i.cod, CURRENT_DATE, LOCALTIME, p_data, 0, i.qtde,
           'Venda #' || p_idvnd
      FROM vendas.vnditns i
      JOIN LATERAL (SELECT p.stactrlsldo FROM estoque.prdto p WHERE p.cod = i.codprod
                     ORDER BY (p.codemp = p_idemp) DESC, p.codemp LIMIT 1) p ON TRUE
     WHERE i.codvnd = p_idvnd AND i.codprod IS NOT NULL AND i.qtde > 0 AND COALESCE(p.stactrlsldo, TRUE)
     ORDER BY i.cod;

    IF COALESCE(p_pedido, 0) = 1 THEN
        -- Instalments become receivables and cash lines kept in cents: one worth less than a cent posts nothing.
        IF EXISTS (SELECT 1 FROM vendas.extrcxfrmpgto x
                    WHERE x.codvnd = p_idvnd AND x.vlrtot > 0 AND round(x.vlrtot, 2) = 0) THEN
            RAISE EXCEPTION 'Pedido % tem parcela de valor inferior a um centavo', p_idvnd;
        END IF;
        FOR v_prc IN
            SELECT x.codfrmpgto, x.vlrtot, COALESCE(x.dtavnc, p_data) AS dtavnc, x.ndoc,
                   row_number() OVER w AS prc, count(*) OVER w AS totprc, k.dinheiro
              FROM vendas.extrcxfrmpgto x
             CROSS JOIN LATERAL (SELECT COALESCE(x.codfrmpgto, 0) NOT IN (v_par.crd, v_par.deb, v_par.cart, v_par.bol,
                                                                         v_par.pix) AS dinheiro) k
             WHERE x.codvnd = p_idvnd AND COALESCE(x.vlrtot, 0) > 0
            WINDOW w AS (PARTITION BY k.dinheiro ORDER BY x.dtavnc, x.cod
                         ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
             ORDER BY x.dtavnc, x.cod
        LOOP
            IF v_prc.dinheiro THEN
                INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codvnd, dtavnc)
                VALUES (v_ctrlcx, v_prc.codfrmpgto, 'C', v_prc.vlrtot, p_idvnd, v_prc.dtavnc);
                v_dinheiro := v_dinheiro + v_prc.vlrtot;
            ELSE
                INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idtipdoc, dtaemiss, dtavnc, vlr, vlrsld,
                                              histcmp, ndoc, tipfav, idfav, prc, totprc, idvnd)
                VALUES (p_idemp, p_iduser, 'C', 'A', v_prc.codfrmpgto, p_data, v_prc.dtavnc, v_prc.vlrtot,
                        v_prc.vlrtot, 'Pedido #' || p_idvnd, NULLIF(LEFT(v_prc.ndoc, 50), ''), 'C', v_vnd.codcli, v_prc.prc,
                        v_prc.totprc, p_idvnd)
                RETURNING id INTO v_id;
                v_ids := v_ids || CASE WHEN v_ids = '' THEN '' ELSE ',' END || v_id;
            END IF;
        END LOOP;
        IF v_dinheiro > 0 THEN
            INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd,
                                       hist, codvnd, codcli)
            VALUES (p_idemp, v_ctrlcx, p_iduser, p_data, now(), v_dinheiro, 0, v_dinheiro, 'C', 'Pedido #' || p_idvnd,
                    p_idvnd, v_vnd.codcli);
        END IF;
        RETURN v_ids;
    END IF;

    -- The register is posted the whole total: payments short of it would record money that never came in.
    IF round(COALESCE(p_vlrdinheiro, 0) + COALESCE(p_vlrdebito, 0) + COALESCE(p_vlrcredito, 0)
             + COALESCE(p_vlrcarteira, 0) + COALESCE(p_vlrboleto, 0) + COALESCE(p_vlrpix, 0), 2) < round(v_total, 2) THEN
        RAISE EXCEPTION 'Pagamentos abaixo do total da venda % (R$ %): nada foi lançado', p_idvnd,
            replace(to_char(round(v_total, 2), 'FM999999999999990.00'), '.', ',');
    END IF;
    -- Cash, debit, credit, carteira, boleto, pix: one payment line and one cash line per amount above 0.
    v_frms := ARRAY[0, v_par.deb, v_par.crd, v_par.cart, v_par.bol, v_par.pix];
    v_vlrs := ARRAY[p_vlrdinheiro, p_vlrdebito, p_vlrcredito, p_vlrcarteira, p_vlrboleto, p_vlrpix];
    FOR i IN 1..6 LOOP
        CONTINUE WHEN round(COALESCE(v_vlrs[i], 0), 2) <= 0;
        INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc, ndoc, codctrlcx)
        VALUES (p_idvnd, NULLIF(v_frms[i], 0), v_vlrs[i], CASE WHEN i = 5 THEN v_vnc END, '', v_ctrlcx);
        INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codvnd, dtavnc)
        VALUES (v_ctrlcx, NULLIF(v_frms[i], 0), 'C', v_vlrs[i], p_idvnd, CASE WHEN i = 5 THEN v_vnc END);
    END LOOP;
    INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd, hist,
                               codvnd, codcli)
    VALUES (p_idemp, v_ctrlcx, p_iduser, p_data, now(), v_vnd.vlrtotbrt, v_vnd.vlrtotbrt - v_total, v_total,
            'C', 'Venda #' || p_idvnd, p_idvnd, v_vnd.codcli);

    IF round(COALESCE(p_vlrboleto, 0), 2) > 0 THEN
        INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idtipdoc, dtaemiss, dtavnc, vlr, vlrsld, histcmp,
                                      tipfav, idfav, prc, totprc, idvnd)
        VALUES (p_idemp, p_iduser, 'C', 'A', NULLIF(v_par.bol, 0), p_data, v_vnc, p_vlrboleto, p_vlrboleto,
                'Venda #' || p_idvnd, 'C', v_vnd.codcli, 1, 1, p_idvnd)
        RETURNING id INTO v_id;
        RETURN CAST(v_id AS TEXT);
    END IF;
    RETURN '';
END
$fn$;

-- Reopens the company's finished orders named ('F' -> 'A') and takes back what vendas.f_fnlvnd posted for them,
-- keeping the ledgers' history: the closing stamp and total are cleared, the stock exits get entries of the same
-- quantities ('Estorno venda #N', only what is not reversed yet), the receivables are cancelled and the cash lines
-- and cash statement line reversed (financeiro.estornar_origem), and the payment lines a point-of-sale finish wrote
-- (they name their cash session) go, since finishing again writes them again. A ticket's or an order's own lines
-- (its instalments, of no cash session) are kept. An order with a receivable
-- already paid in part or whole is refused: its undo could not take it back. Orders of another company or not
-- finished are left alone. Returns what it did, as text.
CREATE OR REPLACE FUNCTION vendas.desfazfin_vnd_multiplas(p_iduser INTEGER, p_idemp INTEGER, p_vnds INTEGER[])
RETURNS TEXT LANGUAGE plpgsql AS $fn$
DECLARE
    v_vnd RECORD;
    v_n INTEGER := 0;
BEGIN
    FOR v_vnd IN
        SELECT cod, codctrlcx FROM vendas.vnd
         WHERE cod = ANY(COALESCE(p_vnds, '{}')) AND codemp = p_idemp AND stavnd = 'F'
         ORDER BY cod
           FOR UPDATE
    LOOP
        IF financeiro.estornar_origem(p_idemp, p_iduser, v_vnd.cod, NULL) = 'BAIXADO' THEN
            RAISE EXCEPTION 'Pedido % possui títulos a receber já baixados', v_vnd.cod;
        END IF;
        -- Only the lines a finish wrote (they name its cash session): a ticket's own instalments stay as entered.
        DELETE FROM vendas.extrcxfrmpgto WHERE codvnd = v_vnd.cod AND codctrlcx IS NOT NULL;
        PERFORM vendas.estornar_saidas_venda(p_idemp, p_iduser, v_vnd.cod, NULL);
        UPDATE vendas.vnd SET stavnd = 'A', dtafch = NULL, vlrtotfch = 0 WHERE cod = v_vnd.cod;
        v_n := v_n + 1;
    END LOOP;
    IF v_n = 0 THEN
        RAISE EXCEPTION 'Nenhum pedido finalizado encontrado para desfazer';
    END IF;
    RETURN format('%s pedido(s) reaberto(s)', v_n);
END
$fn$;
