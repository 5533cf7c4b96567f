-- Users of the tenant. senha holds the Argon2id encoded string (or a legacy MD5 / plain-text form).
CREATE TABLE IF NOT EXISTS usuario."user" (
    cod                SERIAL PRIMARY KEY,
    login              VARCHAR(60) NOT NULL,
    senha              VARCHAR(255) NOT NULL DEFAULT '',
    nome               VARCHAR(100) NOT NULL,
    email              VARCHAR(100) DEFAULT '',
    status             BOOLEAN DEFAULT TRUE,
    data               DATE DEFAULT CURRENT_DATE,
    troca_senha        BOOLEAN DEFAULT FALSE,
    cod_resp           INTEGER DEFAULT 0,
    modulo_padrao      VARCHAR(40),
    md_padrao          VARCHAR(40),
    md_financeiro      BOOLEAN DEFAULT FALSE,
    md_cartao          BOOLEAN DEFAULT FALSE,
    md_cobranc_bco     BOOLEAN DEFAULT FALSE,
    md_compras         BOOLEAN DEFAULT FALSE,
    md_config          BOOLEAN DEFAULT FALSE,
    md_contabilidade   BOOLEAN DEFAULT FALSE,
    md_cheque          BOOLEAN DEFAULT FALSE,
    md_emprestimo      BOOLEAN DEFAULT FALSE,
    md_frotas          BOOLEAN DEFAULT FALSE,
    md_transportadora  BOOLEAN DEFAULT FALSE,
    md_vendas          BOOLEAN DEFAULT FALSE,
    md_estoque         BOOLEAN DEFAULT FALSE,
    md_servico         BOOLEAN DEFAULT FALSE,
    md_obras           BOOLEAN DEFAULT FALSE,
    md_rh              BOOLEAN DEFAULT FALSE,
    md_hotel           BOOLEAN DEFAULT FALSE,
    acesso_financeiro  BOOLEAN DEFAULT FALSE,
    acesso_cartao      BOOLEAN DEFAULT FALSE,
    acesso_compras     BOOLEAN DEFAULT FALSE,
    acesso_estoque     BOOLEAN DEFAULT FALSE,
    acesso_vendas      BOOLEAN DEFAULT FALSE,
    acesso_config      BOOLEAN DEFAULT FALSE
);
-- Logins are unique without regard to letter case: the duplicate check and the insert are two statements.
CREATE UNIQUE INDEX IF NOT EXISTS ux_user_login_lower ON usuario."user" (lower(login));

-- Companies a user may enter; status false is an explicit revocation.
CREATE TABLE IF NOT EXISTS usuario.acesso_empresa (
    cod          SERIAL PRIMARY KEY,
    cod_user     INTEGER NOT NULL REFERENCES usuario."user" (cod) ON DELETE CASCADE,
    cod_empresa  INTEGER NOT NULL REFERENCES public.empresa (cod) ON DELETE CASCADE,
    status       BOOLEAN NOT NULL DEFAULT TRUE,
    CONSTRAINT uq_acesso_empresa_user_empresa UNIQUE (cod_user, cod_empresa)
);

-- Per-user settings, passed to the client as stored.
CREATE TABLE IF NOT EXISTS usuario.config (
    cod           SERIAL PRIMARY KEY,
    coduser       INTEGER NOT NULL UNIQUE REFERENCES usuario."user" (cod) ON DELETE CASCADE,
    logouf        BOOLEAN DEFAULT FALSE,
    logftmp       INTEGER DEFAULT 0,
    vldcnt        BOOLEAN DEFAULT FALSE,
    vlddta        BOOLEAN DEFAULT FALSE,
    trcsnha       BOOLEAN DEFAULT FALSE,
    trcsnhaop     INTEGER DEFAULT 0,
    trcsnhadta    DATE,
    trcsnhaprido  INTEGER DEFAULT 0,
    tmpiacess     TIME,
    tmpfacess     TIME,
    tmphrs        BOOLEAN DEFAULT FALSE
);

-- Function permissions: one row per user and (trimmed, upper-cased) module name.
CREATE TABLE IF NOT EXISTS usuario.funcao (
    cod             SERIAL PRIMARY KEY,
    nome_modulo     VARCHAR(60) NOT NULL,
    cod_user        INTEGER NOT NULL REFERENCES usuario."user" (cod) ON DELETE CASCADE,
    novo            BOOLEAN DEFAULT FALSE,
    salvar          BOOLEAN DEFAULT FALSE,
    alterar         BOOLEAN DEFAULT FALSE,
    consulta        BOOLEAN DEFAULT FALSE,
    deleta          BOOLEAN DEFAULT FALSE,
    imprimir        BOOLEAN DEFAULT FALSE,
    cancelar        BOOLEAN DEFAULT FALSE,
    desfaz          BOOLEAN DEFAULT FALSE,
    dataretroativa  BOOLEAN DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS idx_funcao_user ON usuario.funcao (cod_user);

-- Columns the repository validator's declarations name for the user table; no command writes them.
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS nivel INTEGER;
ALTER TABLE usuario."user" ADD COLUMN IF NOT EXISTS cod_empresa INTEGER;
