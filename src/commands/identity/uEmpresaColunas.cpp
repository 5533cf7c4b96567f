#include "commands/identity/uEmpresaColunas.hpp"

#include "commands/uCommandBase.hpp"

namespace {
constexpr std::string_view kSqlColunasEmpresa = R"sql(
ALTER TABLE public.empresa
    ADD COLUMN IF NOT EXISTS serie INTEGER DEFAULT 1,
    ADD COLUMN IF NOT EXISTS nfe_serie INTEGER DEFAULT 1,
    ADD COLUMN IF NOT EXISTS chavepix VARCHAR(200) DEFAULT '',
    ADD COLUMN IF NOT EXISTS dtavld_cert DATE NULL,
    ADD COLUMN IF NOT EXISTS cert_base64 TEXT NULL,
    ADD COLUMN IF NOT EXISTS tipocert VARCHAR(10) DEFAULT 'A1',
    ADD COLUMN IF NOT EXISTS csc VARCHAR(100) DEFAULT '',
    ADD COLUMN IF NOT EXISTS idcsc VARCHAR(20) DEFAULT '',
    ADD COLUMN IF NOT EXISTS vexaflow_ai_key TEXT NULL,
    ADD COLUMN IF NOT EXISTS vexaflow_ai_model VARCHAR(160) NULL
)sql";
}  // namespace

void EnsureEmpresaColunas(TCommandBase& command) {
    command.EnsureOnce("public.empresa:colunas", kSqlColunasEmpresa);
}
