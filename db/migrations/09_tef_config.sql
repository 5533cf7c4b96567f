CREATE TABLE IF NOT EXISTS financeiro.tef_config (
    codemp              INTEGER NOT NULL PRIMARY KEY,
    provedor            VARCHAR(20) NOT NULL DEFAULT 'mock',
    ambiente            VARCHAR(20) NOT NULL DEFAULT 'homologacao',
    vexatef_url         VARCHAR(255) NOT NULL DEFAULT 'http://127.0.0.1:8002',
    timeout_segundos    INTEGER NOT NULL DEFAULT 120,
    pdc                 TEXT NOT NULL DEFAULT '',
    cnpj                VARCHAR(20) NOT NULL DEFAULT '',
    auto_confirmar      BOOLEAN NOT NULL DEFAULT FALSE,
    terminal_id         VARCHAR(50) NOT NULL DEFAULT 'CX01',
    terminal_descricao  VARCHAR(100) NOT NULL DEFAULT 'Caixa 01',
    pinpad_porta        VARCHAR(20) NOT NULL DEFAULT 'auto',
    pgweblib_path       TEXT NOT NULL DEFAULT '',
    atualizado_em       TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
