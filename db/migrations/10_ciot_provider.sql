CREATE SCHEMA IF NOT EXISTS mdfe;
CREATE TABLE IF NOT EXISTS mdfe.efrete_config (
    idemp            INTEGER PRIMARY KEY,
    ambiente         VARCHAR(12) NOT NULL DEFAULT 'homologacao' CHECK (ambiente IN ('homologacao', 'producao')),
    url              TEXT NOT NULL DEFAULT '',
    usuario          TEXT NOT NULL DEFAULT '',
    senha            TEXT NOT NULL DEFAULT '',
    hash_integrador  TEXT NOT NULL DEFAULT '',
    provider         VARCHAR(10) NOT NULL DEFAULT 'acbr' CHECK (provider IN ('antt', 'acbr', 'auto')),
    atualizado_em    TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
DO $migration$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                    WHERE table_schema = 'mdfe' AND table_name = 'efrete_config' AND column_name = 'provider') THEN
        ALTER TABLE mdfe.efrete_config
            ADD COLUMN provider VARCHAR(10) NOT NULL DEFAULT 'acbr' CHECK (provider IN ('antt', 'acbr', 'auto'));
    END IF;
END
$migration$;
CREATE TABLE IF NOT EXISTS mdfe.ciot_dados (
    idemp          INTEGER NOT NULL,
    idmdfe         INTEGER NOT NULL,
    operacao       JSONB NOT NULL DEFAULT '{}',
    atualizado_em  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (idemp, idmdfe)
);
CREATE TABLE IF NOT EXISTS mdfe.efrete_operacao (
    idemp          INTEGER NOT NULL,
    idmdfe         INTEGER NOT NULL,
    estado         VARCHAR(20) NOT NULL DEFAULT 'pendente',
    ciot           VARCHAR(32) NOT NULL DEFAULT '',
    atualizado_em  TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (idemp, idmdfe)
);
