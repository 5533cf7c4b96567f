/*
 * Adds late columns to the company table and supports two sensitive company changes: moving the
 * SMTP account to another server, and changing the issuer's CNPJ or municipality. The SMTP check
 * only answers a question and leaves the decision to its caller. The issuer update decides for
 * itself: in one transaction it locks the company row, compares stored with requested values,
 * looks for documents still in progress, and only then runs the caller's statement.
 */
#include "commands/identity/uEmpresaColunas.hpp"

#include "commands/fiscal/uFiscalEstado.hpp"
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

// Both sides are normalised first, so NULL equals an empty text and a blank port counts as 587: a
// stored NULL port against an empty `porta` is no change.
constexpr std::string_view kSqlSmtpMuda = R"sql(
SELECT (COALESCE(email_smtp, ''), COALESCE(NULLIF(btrim(email_smtpport), ''), '587'), COALESCE(email_smtpuser, ''))
       IS DISTINCT FROM (CAST(:host AS text), COALESCE(NULLIF(CAST(:porta AS text), ''), '587'), CAST(:usuario AS text))
  FROM public.empresa
 WHERE cod = :cod
)sql";

// FOR UPDATE holds the company row until the transaction ends, so the values compared here cannot
// move before the write. A `codmuncp` of 0 becomes NULL and falls back to the stored code, which
// makes `municipio` false.
constexpr TSql kSqlEmissorMuda{"empresa.emissor_muda", R"sql(
SELECT btrim(COALESCE(cnpj, '')) IS DISTINCT FROM btrim(CAST(:cnpj AS text)) AS cnpj,
       COALESCE(NULLIF(CAST(:codmuncp AS integer), 0), codmuncp) IS DISTINCT FROM codmuncp AS municipio
  FROM public.empresa
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[])) AND (CAST(:grupo AS integer) = 0 OR idcliente = :grupo)
   FOR UPDATE
)sql"};
// The documents are share-locked: an operation taking one waits for the change and then reads the company as
// changed.
constexpr TSql kSqlNFSeNoMunicipio{"empresa.emissor_nfse", R"sql(
SELECT count(*) FROM (
    SELECT em_processamento FROM nfse.nfse
     WHERE idemp = :cod AND NOT lixeira AND status IN ('RASCUNHO', 'AUTORIZADO')
       FOR SHARE) n
 WHERE n.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};
// The three statuses listed last count however old they are; other open ones count only while
// `em_processamento` is at most 15 minutes old. The lock sits in a subquery because PostgreSQL
// rejects FOR SHARE beside an aggregate.
constexpr TSql kSqlBoletosNoBanco{"empresa.emissor_boletos", R"sql(
SELECT count(*) FROM (
    SELECT status, em_processamento FROM financeiro.cobranca_bancaria
     WHERE idemp = :cod AND status NOT IN ('CANCELADA', 'PAGA')
       FOR SHARE) b
 WHERE b.status IN ('PENDENTE_GERACAO', 'GERADA', 'REGISTRADA')
    OR b.em_processamento >= LOCALTIMESTAMP - INTERVAL '15 minutes'
)sql"};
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

int AtualizarEmpresaEmissora(
    TCommandBase& command,
    const TSql& atualizar,
    const TSqlParams& values,
    int cod,
    int grupo,
    std::string_view cnpj,
    int codmuncp
) {
    FiscalGarantirGuarda(command, kGuardaNFSe);
    FiscalGarantirGuarda(command, kGuardaBoleto);
    return command.InTransaction([&](TTransaction& tx) {
        const std::optional<ordered_json> muda = tx.QueryOne(
            kSqlEmissorMuda,
            {{"cod", cod},
             {"cnpj", cnpj},
             {"codmuncp", codmuncp},
             {"empresas", command.WritableCompaniesParam()},
             {"grupo", grupo}}
        );
        const bool cnpjMuda = muda && TCommandBase::ReadBool(*muda, "cnpj");
        // Either change is tested against NFS-e, but only a new CNPJ against boletos. A refusal
        // throws out of the lambda, so the write is never reached.
        if (muda && (cnpjMuda || TCommandBase::ReadBool(*muda, "municipio")) &&
            TCommandBase::ValueInt64(tx.ScalarJson(kSqlNFSeNoMunicipio, {{"cod", cod}})) > 0)
            TCommandBase::Refuse(
                "Empresa com NFS-e em processamento ou aguardando confirmação do município: CNPJ e município não "
                "podem ser alterados"
            );
        if (cnpjMuda && TCommandBase::ValueInt64(tx.ScalarJson(kSqlBoletosNoBanco, {{"cod", cod}})) > 0)
            TCommandBase::Refuse(
                "Empresa com boletos no banco ou aguardando o retorno do banco: o CNPJ não pode ser alterado"
            );
        // Also reached when the first query found no row: nothing was compared then, and the
        // statement's own conditions decide what is written.
        return tx.Command(atualizar, values);
    });
}
