/*
 * Calls the fiscal service over HTTP on behalf of one company. Empresa reads that company's
 * settings into FEmpresa at first need; ProxyFiscal then has MontarEnvelope lay them and the
 * environment over the request's JSON, Endereco build the URL, Post send the body and
 * MapearRespostaFiscal turn the reply into an answer. FUltimoDesfecho is left behind so that a
 * caller can tell a verdict from an uncertain send. CriarContextoFiscal starts from the same
 * settings but sends nothing: it gathers them with one document's environment, series and model.
 */
#include "commands/fiscal/uFiscalServiceClient.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uClientSession.hpp"
#include "core/uSensitiveNames.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"
#include "peers/uHttpGet.hpp"

namespace {
constexpr std::string_view kEnderecoLoopback = "http://127.0.0.1:8001";
constexpr long kConnectTimeoutMs = 10000;
// DANFE PDFs and whole XMLs come back as base64, for an answer of at most 8 MiB or a stored document.
constexpr size_t kMaxRespostaBytes = kMaxRequestRowBytes;
// Shared by every client in the process, hence atomic.
std::atomic<long> GLimiteLeituraMs{0};
}  // namespace

void FiscalLimitarTempoLeituraMs(long ms) {
    GLimiteLeituraMs = ms;
}

std::string VexaFiscalEnderecoPadrao() {
    const char* env = std::getenv("VEXAFISCAL_URL");
    const std::string url = env ? FiscalTrimRight(env) : std::string();
    // A variable that is set but blank counts as unset, so the loopback is used then too.
    if (TrimCopy(url).empty()) return std::string(kEnderecoLoopback);
    return url;
}

std::string VexaFiscalAvisoSemTls() {
    const std::string url = VexaFiscalEnderecoPadrao();
    if (!FiscalUrlSemTls(url)) return {};
    return "[Fiscal] VEXAFISCAL_URL usa HTTP sem TLS para outro host: certificado e CSC trafegam em claro | url=" +
           FiscalTrecho(url, 200);
}

TFiscalServiceClient::TFiscalServiceClient(TCommandBase& command, TFiscalClientePerfil perfil)
    : FCommand(command), FPerfil(perfil) {
    int ambiente = 0;
    // Without a token no session is looked up, and both the address and the environment take the
    // fallbacks below, each on its own: a session with a blank address still keeps its
    // environment.
    if (!command.CurrentToken().empty())
        if (const TClientInfoPtr info = command.CurrentSession()) {
            FUrl = TrimCopy(info->VexaFiscalURL);
            ambiente = info->AmbienteNfe;
        }
    if (FUrl.empty()) FUrl = VexaFiscalEnderecoPadrao();
    // 0 means no environment was given and becomes 2 (homologation), so production is used only
    // when the session says so.
    FAmbiente = ambiente == 0 ? 2 : ambiente;
}

namespace {
// The state is read as stored: a family that has a default for a company without one applies it.
constexpr TSql kSqlCarregarEmpresa{"fiscal.carregar_empresa", R"sql(
SELECT COALESCE(cert_base64, '') AS cert_base64,
       COALESCE(pwdcert, '') AS pwdcert,
       uf,
       COALESCE(cnpj, '') AS cnpj,
       COALESCE(idcsc, '') AS idcsc,
       COALESCE(csc, '') AS csc,
       CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente,
       COALESCE(NULLIF(fantazia, ''), nome, '') AS nome,
       COALESCE(email_smtp, '') AS email_smtp,
       COALESCE(email_smtpport, '587') AS email_smtpport,
       COALESCE(email_smtpuser, '') AS email_smtpuser,
       COALESCE(email_smtppasswd, '') AS email_smtppasswd,
       COALESCE(email_smtpssl, TRUE) AS email_smtpssl,
       COALESCE(CAST(codmuncp AS text), '') AS codmuncp,
       COALESCE(nfse_login, '') AS nfse_login,
       COALESCE(nfse_senha, '') AS nfse_senha,
       COALESCE(nfse_regime, 1) AS nfse_regime
  FROM public.empresa
 WHERE cod = :cod
)sql"};

// The state's default is the one that varies by family: "MT" under kPerfilNFeEntrada, empty under
// kPerfilFiscal.
TFiscalEmpresa LerEmpresa(const ordered_json& row, std::string_view ufPadrao) {
    using B = TCommandBase;
    TFiscalEmpresa e;
    e.CertBase64 = B::ReadText(row, "cert_base64");
    e.CertSenha = B::ReadText(row, "pwdcert");
    e.UF = B::ReadText(row, "uf", ufPadrao);
    e.CNPJ = B::ReadText(row, "cnpj");
    e.CSCId = B::ReadText(row, "idcsc");
    e.CSCToken = B::ReadText(row, "csc");
    // The query yields 1 only for operacional = 'true' and 2 for anything else, NULL included, so
    // 0 remains only where no row was read.
    e.AmbienteDB = B::ReadInt(row, "ambiente", 2);
    e.Nome = B::ReadText(row, "nome");
    e.EmailSmtp = B::ReadText(row, "email_smtp");
    e.EmailSmtpPort = B::GetIntField(row, "email_smtpport", 587);
    e.EmailSmtpUser = B::ReadText(row, "email_smtpuser");
    e.EmailSmtpPasswd = B::ReadText(row, "email_smtppasswd");
    e.EmailSmtpSsl = B::ReadBool(row, "email_smtpssl", true);
    e.CodMunicipio = B::ReadText(row, "codmuncp");
    e.NFSeLogin = B::ReadText(row, "nfse_login");
    e.NFSeSenha = B::ReadText(row, "nfse_senha");
    e.NFSeRegime = B::ReadInt(row, "nfse_regime", 1);
    return e;
}
}  // namespace

const TFiscalEmpresa& TFiscalServiceClient::Empresa() {
    if (FEmpresaCarregada) return FEmpresa;
    const int empresa = EmpresaID();
    try {
        // With no row FEmpresa keeps its initial values: the profile's default state is not
        // applied either, since LerEmpresa does not run.
        if (const std::optional<ordered_json> row = FCommand.QueryOne(kSqlCarregarEmpresa, {{"cod", empresa}}))
            FEmpresa = LerEmpresa(*row, FPerfil.UfPadrao);
        if (FPerfil.LogEmpresa)
            Logger().Infof(
                "{} CarregarEmpresa | empresa={} | UF={} | CNPJ={}", FPerfil.Tag, empresa, FEmpresa.UF, FEmpresa.CNPJ
            );
    } catch (const std::exception& e) {
        Logger().Errorf("{} CarregarEmpresa FALHOU | empresa={} | {}", FPerfil.Tag, empresa, e.what());
    }
    // Set after a failed or empty read as well, so the query is not repeated: later calls return
    // the same empty settings until ParaEmpresa clears the flag.
    FEmpresaCarregada = true;
    return FEmpresa;
}

void TFiscalServiceClient::AdicionarEmpresa(ordered_json& params, bool csc) {
    const TFiscalEmpresa& e = Empresa();
    // The company's certificate, state, CNPJ and CSC; what a request carried under these names never goes out.
    const auto put = [&](const char* key, const std::string& value) {
        // Erased before the value is tested, so an empty setting also removes what the request
        // carried: with csc false, a csc_token sent by the client is dropped and nothing replaces
        // it.
        params.erase(key);
        if (!value.empty()) params[key] = value;
    };
    put("cert_base64", e.CertBase64);
    // The password goes out only beside a certificate.
    put("cert_senha", e.CertBase64.empty() ? std::string() : e.CertSenha);
    put("uf", e.UF);
    put("cnpj", e.CNPJ);
    put("csc_id", csc ? e.CSCId : std::string());
    put("csc_token", csc ? e.CSCToken : std::string());
}

// Returns copies, so a list already taken survives a later ParaEmpresa. Settings not yet read or
// not filled in go in as empty strings; call it after Empresa.
std::vector<std::string> TFiscalServiceClient::Segredos() const {
    return {FEmpresa.CertBase64, FEmpresa.CertSenha, FEmpresa.CSCToken, FEmpresa.EmailSmtpPasswd, FEmpresa.NFSeSenha};
}

// Defined here because the header only forward-declares TCommandBase, and its inline EmpresaID
// needs a call into that class.
int TFiscalServiceClient::CompanyOf(const TCommandBase& command) {
    return command.CurrentCompanyID();
}

// The flag and the settings are reset together, otherwise the next request would carry the
// previous company's certificate. It also empties the object behind any reference Empresa returned
// earlier. A codemp of 0 or less goes back to the session's company.
void TFiscalServiceClient::ParaEmpresa(int codemp) {
    FEmpresaID = codemp;
    FEmpresaCarregada = false;
    FEmpresa = TFiscalEmpresa{};
}

void TFiscalServiceClient::FixarEmpresa(ordered_json& params) const {
    params["tenant_id"] = EmpresaID();
}

std::string TFiscalServiceClient::Endereco(ordered_json& params, std::string_view path) const {
    if (params.contains("vexafiscal_url")) {
        // Only the address already chosen is accepted.
        const std::string pedido = TCommandBase::ReadText(params, "vexafiscal_url", {}, true);
        // Removed whether or not it matches, because params becomes the request's body; for that,
        // Endereco has to run before Post. The comparison decides only whether a warning is
        // logged.
        params.erase("vexafiscal_url");
        if (pedido != TrimCopy(FUrl))
            Logger().Warningf(
                "[Fiscal] vexafiscal_url da requisição ignorada (difere do endereço configurado) | empresa={}",
                EmpresaID()
            );
    }
    return fmt::format("{}/api/v1{}", FiscalTrimRight(FUrl), path);
}

THttpAnswer TFiscalServiceClient::Post(const std::string& url, const ordered_json& params, long connectMs, long ioMs)
    const {
    // Read once, so the test and the minimum below use the same value even if another thread
    // changes it. The cap only shortens: 500 turns a 90000 ms time-out into 500, and 0 leaves it
    // at 90000.
    const long limite = GLimiteLeituraMs;
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
    // handler would throw and stop the request.
    return HttpPost(
        url,
        {"Content-Type: application/json", "Accept: application/json"},
        params.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
        connectMs,
        limite > 0 ? std::min(ioMs, limite) : ioMs,
        kMaxRespostaBytes
    );
}

namespace {
constexpr TSql kSqlTpAmbDocumento{"fiscal.tpamb_documento", R"sql(
SELECT COALESCE(tpamb, 2) AS tpamb FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

int TFiscalServiceClient::ObterTpAmbDocumento(int docId) {
    // The filter on idemp makes another company's document look like a missing one, and both give
    // 2. A failing query is not caught here.
    const std::optional<ordered_json> row =
        FCommand.QueryOne(kSqlTpAmbDocumento, {{"id", docId}, {"idemp", EmpresaID()}});
    const int tpamb = row ? TCommandBase::ReadInt(*row, "tpamb", 2) : 2;
    Logger().Infof("[Fiscal] ObterTpAmbDocumento | doc_id={} | tpamb={}", docId, tpamb);
    return tpamb;
}

void TFiscalServiceClient::MontarEnvelope(std::string_view path, ordered_json& params) {
    FixarEmpresa(params);
    // This also loads FEmpresa, which the fallback on AmbienteDB below reads directly.
    AdicionarEmpresa(params, true);
    // Only the environment the server set ("ambiente", or "tpamb" beside it) goes out: a client's other spellings
    // of it never reach the service.
    FiscalSemAmbienteDoPedido(params, {"ambiente", "tpamb"});
    // Order of precedence: an "ambiente" already set wins, then "tpamb", then the environment
    // stored with the document "nfe_id" names, and last the company's own for the few paths
    // listed.
    if (params.contains("ambiente")) return;
    int ambiente = 0;
    if (params.contains("tpamb")) {
        ambiente = TCommandBase::GetIntField(params, "tpamb", 2);
    } else if (params.contains("nfe_id")) {
        ambiente = ObterTpAmbDocumento(TCommandBase::GetIntField(params, "nfe_id", 0));
    } else if (path == "/nfe/verificar-servico" || path == "/nfe/inutilizar" || path == "/nfe/danfe" ||
               path == "/nfe/email") {
        ambiente = FEmpresa.AmbienteDB;
    } else {
        // Raising is preferred to assuming an environment. ProxyFiscal calls this outside its try
        // block, so the exception reaches its caller instead of becoming a failed answer.
        throw std::runtime_error(fmt::format(
            "[Fiscal] ProxyFiscal: ambiente não determinado para {} — certifique-se de que nfe_id ou tpamb estejam em "
            "AParams",
            path
        ));
    }
    params["ambiente"] = ambiente;
}

TServerResponse TFiscalServiceClient::ProxyFiscal(std::string_view path, ordered_json& params, long ioTimeoutMs) {
    Logger().Infof("[Fiscal] ProxyFiscal INICIO | path={}", path);
    Empresa();
    MontarEnvelope(path, params);
    const std::string url = Endereco(params, path);
    Logger().Infof("[Fiscal] HTTP POST → {}", url);
    THttpAnswer answer;
    // Set before the attempt, so it stands for any failure except THttpNoReply, which moves it to
    // fdIncerto because the service may already have acted on the request.
    FUltimoDesfecho = fdNaoEnviado;
    try {
        answer = Post(url, params, kConnectTimeoutMs, ioTimeoutMs);
    } catch (const std::exception& e) {
        if (dynamic_cast<const THttpNoReply*>(&e)) FUltimoDesfecho = fdIncerto;
        Logger().Errorf("[Fiscal] HTTP FALHOU | URL={} | erro={}", url, e.what());
        return TCommandBase::Fail(fmt::format("VexaFiscal indisponível: {} (URL: {})", AnswerText(e), url));
    }
    // Taken after the settings were loaded; the same list masks the logged body and is handed to
    // the reply's mapping.
    const std::vector<std::string> segredos = Segredos();
    if (answer.Status < 400) {
        Logger().Info(fmt::format(
            "[Fiscal] HTTP resposta | status={} | body={}",
            answer.Status,
            WithoutSecrets(FiscalTrecho(answer.Body, 300), segredos)
        ));
    } else {
        Logger().Error(fmt::format(
            "[Fiscal] HTTP ERRO {} | url={} | body={}",
            answer.Status,
            url,
            WithoutSecrets(FiscalTrecho(answer.Body, 500), segredos)
        ));
    }
    bool legivel = false;
    TServerResponse r = MapearRespostaFiscal(answer.Status, answer.Body, kRespostaNFe, &legivel, path, segredos);
    // Readability decides, not success: a readable refusal is still fdRespondido, while a reply
    // that cannot be read leaves the outcome uncertain even under status 200.
    FUltimoDesfecho = legivel ? fdRespondido : fdIncerto;
    Logger().Info(fmt::format(
        "[Fiscal] ProxyFiscal FIM | path={} | status={} | msg={}",
        path,
        r.Status == rsSuccess ? "OK" : "ERRO",
        r.Message
    ));
    return r;
}

namespace {
// The series is stored as text: ' 12 ' gives 12, while 'A1' or NULL gives 1. The limit of nine
// digits keeps the cast within an integer's range. A document without an environment takes the
// company's.
constexpr TSql kSqlContextoCTe{"fiscal.contexto_cte", R"sql(
SELECT COALESCE(ambiente, CAST(:emp_amb AS integer)) AS tpamb,
       CASE WHEN TRIM(serie) ~ '^[0-9]{1,9}$' THEN CAST(TRIM(serie) AS integer) ELSE 1 END AS serie
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
// A model other than 55 or 65 comes out as NULL, so the row then names no model.
constexpr TSql kSqlContextoNFe{"fiscal.contexto_nfe", R"sql(
SELECT COALESCE(tpamb, CAST(:emp_amb AS integer)) AS tpamb, COALESCE(serie, 1) AS serie,
       CASE WHEN TRIM(mod) IN ('55', '65') THEN CAST(TRIM(mod) AS integer) END AS modelo
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TFiscalContext TFiscalServiceClient::CriarContextoFiscal(int docId, int modelo) {
    const TFiscalEmpresa& e = Empresa();
    TFiscalContext ctx;
    ctx.DocumentoID = docId;
    ctx.Modelo = modelo;
    ctx.CertBase64 = e.CertBase64;
    ctx.CertSenha = e.CertSenha;
    ctx.UF = e.UF;
    ctx.CNPJ = e.CNPJ;
    ctx.CSCId = e.CSCId;
    ctx.CSCToken = e.CSCToken;
    ctx.EmpresaNome = e.Nome;
    ctx.TpAmb = e.AmbienteDB;
    // Without a stored document the context keeps the company's environment and the requested
    // model.
    if (docId > 0) {
        const TSqlParams args{{"emp_amb", e.AmbienteDB}, {"id", docId}, {"idemp", EmpresaID()}};
        // Only 57 selects the CT-e table; every other model is looked up in nfe.nfe. A document of
        // another company yields no row and changes nothing.
        if (const std::optional<ordered_json> row =
                FCommand.QueryOne(modelo == 57 ? kSqlContextoCTe : kSqlContextoNFe, args)) {
            ctx.TpAmb = TCommandBase::ReadInt(*row, "tpamb", ctx.TpAmb);
            ctx.Serie = TCommandBase::ReadInt(*row, "serie", 0);
            // A stored document goes out as the model it is, whatever a request names.
            if (modelo != 57) ctx.Modelo = TCommandBase::ReadInt(*row, "modelo", ctx.Modelo);
        }
    }
    Logger().Info(fmt::format(
        "[FiscalContext] Criado | doc={} | modelo={} | tpAmb={} | empresa={}", docId, modelo, ctx.TpAmb, ctx.EmpresaNome
    ));
    return ctx;
}
