/*
 * Reports on, stores and clears the digital certificate kept as text in the current company's row
 * of public.empresa. Execute matches the command name to one of four methods through Dispatch, and
 * none of them takes a company code from the request: each asks CurrentCompanyID.
 * EnsureEmpresaColunas runs before each method's own statement. The two reads fetch a flag or a
 * length instead of the certificate, while the two writes also require the company to be in
 * ReachableCompaniesParam and treat zero changed rows as a refusal.
 */
#include "commands/identity/uCommandCertificado.hpp"

#include <cstdint>
#include <string>

#include "commands/identity/uEmpresaColunas.hpp"
#include "core/uTamanhoBase64.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kEmpresaNaoEncontrada = "Empresa não encontrada";
constexpr std::string_view kSemPermissao = "Empresa não encontrada ou sem permissão";

// Neither statement selects the certificate text or its password: only whether and how long.
constexpr std::string_view kSqlVerificar = R"sql(
SELECT nome, COALESCE(cnpj, '') AS cnpj, COALESCE(cert_base64, '') <> '' AS tem_certificado
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

TServerResponse TCommandCertificado::ProcessVerificar(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    const ordered_json rows = ExecuteQuery(kSqlVerificar, {{"cod", empresa}});
    if (rows.empty()) return Fail(std::string(kEmpresaNaoEncontrada));
    // The COALESCE in the statement makes this true or false even when cert_base64 is NULL.
    // Without it the comparison would give NULL, and get<bool>() throws on a JSON null.
    const bool tem = rows[0]["tem_certificado"].get<bool>();
    Logger().Infof("certificado.verificar | empresa={} tem={}", empresa, tem ? "True" : "False");
    return Ok(
        tem ? "Empresa possui certificado digital cadastrado"
            : "Nenhum certificado digital cadastrado para esta empresa",
        {{"tem_certificado", tem}, {"empresa", rows[0]["nome"]}, {"cnpj", rows[0]["cnpj"]}, {"empresa_id", empresa}}
    );
}

namespace {
// The length is measured in the database, so the text itself stays there. With no certificate the
// row carries 0 and an empty validade instead of NULL, and the bigint cast matches the int64_t
// read in ProcessInfo.
constexpr std::string_view kSqlInfo = R"sql(
SELECT nome, COALESCE(cnpj, '') AS cnpj, COALESCE(cert_base64, '') <> '' AS tem_certificado,
       COALESCE(length(cert_base64), 0)::bigint AS tamanho,
       COALESCE(to_char(dtavld_cert, 'YYYY-MM-DD'), '') AS validade
  FROM public.empresa
 WHERE cod = :cod
)sql";
}  // namespace

TServerResponse TCommandCertificado::ProcessInfo(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    const ordered_json rows = ExecuteQuery(kSqlInfo, {{"cod", empresa}});
    if (rows.empty()) return Fail(std::string(kEmpresaNaoEncontrada));
    const ordered_json& r = rows[0];
    const bool tem = r["tem_certificado"].get<bool>();
    return Ok(
        tem ? "Certificado encontrado" : "Sem certificado",
        {{"tem_certificado", tem},
         {"empresa", r["nome"]},
         {"cnpj", r["cnpj"]},
         {"empresa_id", empresa},
         {"tamanho_kb", TamanhoKbBase64(r["tamanho"].get<int64_t>())},
         {"validade", r["validade"]}}
    );
}

namespace {
// Only the session's company, and only while it is one the user may enter.
constexpr std::string_view kSqlSalvar = R"sql(
UPDATE public.empresa
   SET cert_base64 = :cert_base64, pwdcert = :pwdcert
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// The request is checked in full before the first statement, so a refused one leaves the stored
// certificate and password as they were. Both columns are then replaced in one UPDATE, which keeps
// the password paired with its certificate.
TServerResponse TCommandCertificado::ProcessSalvar(const ordered_json& params) {
    const std::string cert = ReadText(params, "cert_base64", {}, true);
    const std::string senha = ReadText(params, "senha");
    if (cert.empty()) return Fail("cert_base64 é obrigatório");
    if (senha.empty()) return Fail("Senha do certificado é obrigatória");
    // A cheap length test ahead of the content check: 99 characters are refused here, 100 go on to
    // CertificadoEmTexto.
    if (cert.size() < 100) return Fail("cert_base64 parece inválido (muito curto)");
    if (!CertificadoEmTexto(cert)) return Fail(std::string(kCertificadoInvalido));
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    const int linhas = ExecuteCommand(
        kSqlSalvar,
        {{"cod", empresa}, {"cert_base64", cert}, {"pwdcert", senha}, {"empresas", ReachableCompaniesParam()}}
    );
    // Zero rows means that the company does not exist or is outside the reachable list; the
    // statement cannot tell which, so the message names both.
    if (linhas == 0) return Fail(std::string(kSemPermissao));
    Logger().Infof("certificado.salvar | empresa={} | tamanho_b64={} chars", empresa, cert.size());
    // The audit entry gets an empty object rather than params, which hold the certificate and its
    // password. The log line above likewise carries the length alone.
    LogAudit("certificado.salvar", ordered_json::object());
    return Ok(
        "Certificado digital salvo com sucesso",
        {{"empresa_id", empresa}, {"tamanho_kb", TamanhoKbBase64(static_cast<int64_t>(cert.size()))}}
    );
}

namespace {
constexpr std::string_view kSqlRemover = R"sql(
UPDATE public.empresa
   SET cert_base64 = NULL, pwdcert = NULL
 WHERE cod = :cod AND cod = ANY(CAST(:empresas AS int[]))
)sql";
}  // namespace

// Removing twice succeeds twice: PostgreSQL counts matched rows, so a row whose columns are
// already NULL still gives 1. Zero comes from the WHERE clause alone.
TServerResponse TCommandCertificado::ProcessRemover(const ordered_json&) {
    EnsureEmpresaColunas(*this);
    const int empresa = CurrentCompanyID();
    if (ExecuteCommand(kSqlRemover, {{"cod", empresa}, {"empresas", ReachableCompaniesParam()}}) == 0)
        return Fail(std::string(kSemPermissao));
    Logger().Infof("certificado.remover | empresa={}", empresa);
    LogAudit("certificado.remover", ordered_json::object());
    return Ok("Certificado digital removido", {{"empresa_id", empresa}});
}

TServerResponse TCommandCertificado::Execute(std::string_view command, const ordered_json& params) {
    // Logs the command name without params, since those of certificado.salvar contain the
    // password.
    Logger().Debug("TCommandCertificado.Execute: " + std::string(command));
    using C = TCommandCertificado;
    // A new command needs a row here besides its method. TUnknownAction holds the text for a name
    // that no row matches.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"certificado.verificar", &C::ProcessVerificar, "Erro ao verificar certificado: ", "certificado.verificar"},
        {"certificado.info", &C::ProcessInfo, "Erro ao obter info do certificado: ", "certificado.info"},
        {"certificado.salvar", &C::ProcessSalvar, "Erro ao salvar certificado: ", "certificado.salvar"},
        {"certificado.remover", &C::ProcessRemover, "Erro ao remover certificado: ", "certificado.remover"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em certificado: "});
}
