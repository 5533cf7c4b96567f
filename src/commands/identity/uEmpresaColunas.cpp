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

constexpr std::string_view kSqlSmtpMuda = R"sql(
SELECT (COALESCE(email_smtp, ''), COALESCE(NULLIF(btrim(email_smtpport), ''), '587'), COALESCE(email_smtpuser, ''))
       IS DISTINCT FROM (CAST(:host AS text), COALESCE(NULLIF(CAST(:porta AS text), ''), '587'), CAST(:usuario AS text))
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

void EnsureEmpresaColunas(TCommandBase& command) {
    command.EnsureOnce("public.empresa:colunas", kSqlColunasEmpresa);
}

bool EmpresaSmtpMuda(
    TCommandBase& command, int cod, std::string_view host, std::string_view porta, std::string_view usuario
) {
    const ordered_json v =
        command.ExecuteScalar(kSqlSmtpMuda, {{"cod", cod}, {"host", host}, {"porta", porta}, {"usuario", usuario}});
    return v.is_boolean() && v.get<bool>();
}
