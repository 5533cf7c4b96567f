-- The plate cache shared by every tenant, one row per normalised plate, in a database of its own.
CREATE SCHEMA IF NOT EXISTS geral;
CREATE TABLE IF NOT EXISTS geral.veiculo_cache (
    id               BIGSERIAL PRIMARY KEY,
    placa            VARCHAR(60) NOT NULL,
    marca            TEXT,
    modelo           TEXT,
    ano_modelo       INTEGER,
    ano_fabricacao   INTEGER,
    cor              TEXT,
    combustivel      TEXT,
    municipio        TEXT,
    uf               TEXT,
    chassi_parcial   VARCHAR(20),
    -- A provider's name, or "usuario" for what an operator typed; usuario_tenant and usuario_grupo then name the
    -- tenant and the company group whose operator typed it (everyone else gets it only for confirmation).
    fonte            VARCHAR(30) NOT NULL DEFAULT '',
    usuario_tenant   VARCHAR(63),
    usuario_grupo    VARCHAR(40),
    consulta_count   INTEGER NOT NULL DEFAULT 0,
    ultima_empresa   VARCHAR(200),
    ultimo_codemp    INTEGER,
    consultado_em    TIMESTAMP NOT NULL DEFAULT now(),
    created_at       TIMESTAMP NOT NULL DEFAULT now(),
    updated_at       TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT uq_veiculo_cache_placa UNIQUE (placa)
);
-- Caches created before the group was recorded.
ALTER TABLE geral.veiculo_cache ADD COLUMN IF NOT EXISTS usuario_grupo VARCHAR(40);
