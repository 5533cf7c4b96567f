-- Bill intake: the tenant's own settings. The inbox tables and functions come with the schema migrations.
CREATE SCHEMA IF NOT EXISTS integracao;

-- Logins that hold every right of the intake functions (integracao.doc_permissao), one row per tenant. Without
-- the row the built-in list applies; an empty list grants nothing by login.
CREATE TABLE IF NOT EXISTS integracao.documento_financeiro_config (
    id                   BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (id),
    logins_privilegiados TEXT[] NOT NULL DEFAULT ARRAY['admin', 'administrador', 'suporte']
);
INSERT INTO integracao.documento_financeiro_config (id) VALUES (TRUE) ON CONFLICT (id) DO NOTHING;
