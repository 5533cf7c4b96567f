-- Products. A product is addressed by (codemp, cod); multemp = 'T' shares it with every company.
CREATE TABLE IF NOT EXISTS estoque.prdto (
    cod           SERIAL NOT NULL,
    codemp        INTEGER NOT NULL,
    nome          VARCHAR(120) NOT NULL,
    codund        INTEGER,
    vlrvnd        NUMERIC(18,4) DEFAULT 0,
    staprod       BOOLEAN DEFAULT TRUE,
    stactrlsldo   BOOLEAN DEFAULT TRUE,
    multemp       VARCHAR(1) DEFAULT 'F',
    dtacad        TIMESTAMP DEFAULT now(),
    CONSTRAINT pk_prdto PRIMARY KEY (codemp, cod)
);

-- Posts one stock exit. The stock subsystem defines the movement itself; until then the function
-- refuses, so that no caller believes stock was moved when it was not.
CREATE OR REPLACE FUNCTION estoque.antrsaidmov(
    p_idemp integer, p_idprod integer, p_idlcstq integer, p_tipo integer, p_qtd numeric,
    p_es character varying, p_idvnd integer, p_iditem integer, p_hist character varying,
    p_lote character varying, p_validade date, p_idnfe integer, p_idcompra integer)
RETURNS character varying
LANGUAGE plpgsql AS $fn$
BEGIN
    RAISE EXCEPTION 'Movimentação de estoque não disponível neste banco (produto %)', p_idprod;
END
$fn$;
