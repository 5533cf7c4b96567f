-- Photos and signatures of service orders: the images are files of the storage, these rows their metadata.
CREATE SCHEMA IF NOT EXISTS servico;

CREATE TABLE IF NOT EXISTS servico.os_foto (
    id                SERIAL PRIMARY KEY,
    idos              INTEGER NOT NULL,
    categoria         TEXT NOT NULL DEFAULT 'geral',
    tipo              TEXT NOT NULL DEFAULT 'geral',
    idetapa           INTEGER,
    dtacad            TIMESTAMP NOT NULL DEFAULT now(),
    idusuario         INTEGER,
    nome_usuario      TEXT,
    obs               TEXT,
    latitude          NUMERIC(11,8),
    longitude         NUMERIC(11,8),
    mime_type         TEXT NOT NULL DEFAULT 'image/webp',
    largura           INTEGER,
    altura            INTEGER,
    tamanho_original  INTEGER,
    tamanho_hd        INTEGER NOT NULL DEFAULT 0,
    tamanho_thumb     INTEGER NOT NULL DEFAULT 0,
    sha256_original   TEXT,
    sha256_hd         TEXT,
    sha256_thumb      TEXT,
    caminho_hd        TEXT NOT NULL DEFAULT '-',
    caminho_thumb     TEXT NOT NULL DEFAULT '-',
    caminho_original  TEXT,
    uuid_arquivo      UUID NOT NULL DEFAULT gen_random_uuid()
);
CREATE INDEX IF NOT EXISTS idx_os_foto_idos ON servico.os_foto (idos, tipo, dtacad);

CREATE TABLE IF NOT EXISTS servico.os_assinatura (
    id            SERIAL PRIMARY KEY,
    idos          INTEGER NOT NULL,
    tipo          TEXT NOT NULL,
    dtacad        TIMESTAMP NOT NULL DEFAULT now(),
    nome_cliente  TEXT,
    idusuario     INTEGER,
    nome_usuario  TEXT,
    caminho       TEXT NOT NULL,
    tamanho       INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT uq_os_assinatura UNIQUE (idos, tipo)
);

-- The equipment history looks orders up by serial number.
CREATE INDEX IF NOT EXISTS idx_os_eqp_serieplc ON servico.os (eqp_serieplc);
