-- The three tables the workflow runtime view names without a schema, on the search path (public), with the
-- columns it reads: finance rows of an order, products by code, users by id.
CREATE TABLE IF NOT EXISTS public.cntfin (
    id        SERIAL PRIMARY KEY,
    iddoc_os  INTEGER,
    tipo      VARCHAR(1),
    valor     NUMERIC(15,2),
    ativo     BOOLEAN DEFAULT TRUE
);
CREATE TABLE IF NOT EXISTS public.produto (
    cod  INTEGER PRIMARY KEY,
    ref  VARCHAR(60)
);
CREATE TABLE IF NOT EXISTS public.usuario (
    id    INTEGER PRIMARY KEY,
    nome  VARCHAR(100)
);
