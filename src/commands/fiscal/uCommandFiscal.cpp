#include "commands/fiscal/uCommandFiscal.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "commands/fiscal/uCommandFiscalDocumento.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "core/uClientSession.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "peers/uHttpGet.hpp"

namespace {
constexpr std::string_view kEnderecoLoopback = "http://127.0.0.1:8001";
constexpr long kConnectTimeoutMs = 10000;
constexpr size_t kMaxRespostaBytes = 64u << 20;  // DANFE PDFs and whole XMLs come back as base64

const char* NomeAmbienteLog(int ambiente) {
    return ambiente == 1 ? "Producao" : "Homologacao";
}
}  // namespace

std::string VexaFiscalEnderecoPadrao() {
    const char* env = std::getenv("VEXAFISCAL_URL");
    const std::string url = env ? FiscalTrimRight(env) : std::string();
    if (TrimCopy(url).empty()) return std::string(kEnderecoLoopback);
    return url;
}

std::string VexaFiscalAvisoSemTls() {
    const std::string url = VexaFiscalEnderecoPadrao();
    if (!FiscalUrlSemTls(url)) return {};
    return "[Fiscal] VEXAFISCAL_URL usa HTTP sem TLS para outro host: certificado e CSC trafegam em claro | url=" +
           FiscalTrecho(url, 200);
}

TCommandFiscal::TCommandFiscal(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : TCommandBase(sessions, pool, std::move(token)) {
    FAmbiente = 0;
    if (!CurrentToken().empty())
        if (const TClientInfoPtr info = sessions.GetClientInfo(CurrentToken())) {
            FVexaFiscalURL = TrimCopy(info->VexaFiscalURL);
            FAmbiente = info->AmbienteNfe;
        }
    if (FVexaFiscalURL.empty()) FVexaFiscalURL = VexaFiscalEnderecoPadrao();
    if (FAmbiente == 0) FAmbiente = 2;
    Logger().Infof(
        "[Fiscal] INIT | url={} | ambiente={} ({})",
        FiscalTrecho(FVexaFiscalURL, 200),
        FAmbiente,
        NomeAmbienteLog(FAmbiente)
    );
}

namespace {
constexpr TSql kSqlCarregarEmpresa{"fiscal.carregar_empresa", R"sql(
SELECT COALESCE(cert_base64, '') AS cert_base64,
       COALESCE(pwdcert, '') AS pwdcert,
       COALESCE(uf, '') AS uf,
       COALESCE(cnpj, '') AS cnpj,
       COALESCE(idcsc, '') AS idcsc,
       COALESCE(csc, '') AS csc,
       CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente,
       COALESCE(NULLIF(fantazia, ''), nome, '') AS nome,
       COALESCE(email_smtp, '') AS email_smtp,
       COALESCE(email_smtpport, '587') AS email_smtpport,
       COALESCE(email_smtpuser, '') AS email_smtpuser,
       COALESCE(email_smtppasswd, '') AS email_smtppasswd,
       COALESCE(email_smtpssl, TRUE) AS email_smtpssl
  FROM public.empresa
 WHERE cod = :cod
)sql"};

std::string Texto(const ordered_json& row, const char* key) {
    return TCommandBase::ReadText(row, key);
}
}  // namespace

std::string TCommandFiscal::BancoDoCache() const {
    if (CurrentToken().empty()) return {};
    const TClientInfoPtr info = SessionManager().GetClientInfo(CurrentToken());
    if (!info) return {};
    return fmt::format("{}:{}/{}", info->DBHost, info->DBPort, info->DatabaseName);
}

void TCommandFiscal::CarregarEmpresa() {
    if (FEmpresaCarregada) return;
    try {
        if (const std::optional<ordered_json> row = QueryOne(kSqlCarregarEmpresa, {{"cod", CurrentCompanyID()}})) {
            FCertBase64 = Texto(*row, "cert_base64");
            FCertSenha = Texto(*row, "pwdcert");
            FUF = Texto(*row, "uf");
            FCNPJ = Texto(*row, "cnpj");
            FCSCId = Texto(*row, "idcsc");
            FCSCToken = Texto(*row, "csc");
            FAmbienteDB = ReadInt(*row, "ambiente", 2);
            FEmpresaNome = Texto(*row, "nome");
            FEmailSmtp = Texto(*row, "email_smtp");
            FEmailSmtpPort = FiscalSafeInt({{"p", Texto(*row, "email_smtpport")}}, "p", 587);
            FEmailSmtpUser = Texto(*row, "email_smtpuser");
            FEmailSmtpPasswd = Texto(*row, "email_smtppasswd");
            FEmailSmtpSsl = ReadBool(*row, "email_smtpssl", true);
        }
        Logger().Infof("[Fiscal] CarregarEmpresa | empresa={} | UF={} | CNPJ={}", CurrentCompanyID(), FUF, FCNPJ);
    } catch (const std::exception& e) {
        Logger().Errorf("[Fiscal] CarregarEmpresa FALHOU | empresa={} | {}", CurrentCompanyID(), e.what());
    }
    FEmpresaCarregada = true;
}

namespace {
constexpr TSql kSqlTpAmbDocumento{"fiscal.tpamb_documento", R"sql(
SELECT COALESCE(tpamb, 2) AS tpamb FROM nfe.nfe WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

int TCommandFiscal::ObterTpAmbDocumento(int docId) {
    const std::optional<ordered_json> row =
        QueryOne(kSqlTpAmbDocumento, {{"id", docId}, {"idemp", CurrentCompanyID()}});
    const int tpamb = row ? ReadInt(*row, "tpamb", 2) : 2;
    Logger().Infof("[Fiscal] ObterTpAmbDocumento | doc_id={} | tpamb={}", docId, tpamb);
    return tpamb;
}

void TCommandFiscal::MontarEnvelope(std::string_view path, ordered_json& params) {
    // The service acts for the company named here: always the session's, whatever the request says.
    params["tenant_id"] = CurrentCompanyID();
    const auto addIfAbsent = [&](const char* key, const std::string& value) {
        if (!params.contains(key)) params[key] = value;
    };
    if (!FCertBase64.empty()) {
        addIfAbsent("cert_base64", FCertBase64);
        addIfAbsent("cert_senha", FCertSenha);
    }
    if (!FUF.empty()) addIfAbsent("uf", FUF);
    if (!FCNPJ.empty()) addIfAbsent("cnpj", FCNPJ);
    if (!FCSCId.empty()) addIfAbsent("csc_id", FCSCId);
    if (!FCSCToken.empty()) addIfAbsent("csc_token", FCSCToken);
    if (params.contains("ambiente")) return;
    int ambiente = 0;
    if (params.contains("tpamb")) {
        ambiente = FiscalSafeInt(params, "tpamb", 2);
    } else if (params.contains("nfe_id")) {
        ambiente = ObterTpAmbDocumento(FiscalSafeInt(params, "nfe_id", 0));
    } else if (path == "/nfe/verificar-servico" || path == "/nfe/inutilizar" || path == "/nfe/danfe" ||
               path == "/nfe/email") {
        ambiente = FAmbienteDB;
    } else {
        throw std::runtime_error(fmt::format(
            "[Fiscal] ProxyFiscal: ambiente não determinado para {} — certifique-se de que nfe_id ou tpamb estejam em "
            "AParams",
            path
        ));
    }
    params["ambiente"] = ambiente;
}

std::string TCommandFiscal::EnderecoDaChamada(ordered_json& params) const {
    const auto it = params.find("vexafiscal_url");
    if (it == params.end()) return FVexaFiscalURL;
    // A request never chooses where the certificate goes: only the address already chosen is accepted.
    const std::string pedido = it->is_string() ? TrimCopy(it->get<std::string>()) : std::string();
    params.erase(it);
    if (pedido != TrimCopy(FVexaFiscalURL))
        Logger().Warningf(
            "[Fiscal] vexafiscal_url da requisição ignorada (difere do endereço configurado) | empresa={}",
            CurrentCompanyID()
        );
    return FVexaFiscalURL;
}

TServerResponse TCommandFiscal::ProxyFiscal(std::string_view path, ordered_json& params, long ioTimeoutMs) {
    Logger().Infof("[Fiscal] ProxyFiscal INICIO | path={}", path);
    CarregarEmpresa();
    MontarEnvelope(path, params);
    const std::string url = fmt::format("{}/api/v1{}", FiscalTrimRight(EnderecoDaChamada(params)), path);
    Logger().Infof("[Fiscal] HTTP POST → {}", url);
    THttpAnswer answer;
    try {
        answer = HttpPost(
            url,
            {"Content-Type: application/json", "Accept: application/json"},
            params.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
            kConnectTimeoutMs,
            ioTimeoutMs,
            kMaxRespostaBytes
        );
    } catch (const std::exception& e) {
        Logger().Errorf("[Fiscal] HTTP FALHOU | URL={} | erro={}", url, e.what());
        return Fail(fmt::format("VexaFiscal indisponível: {} (URL: {})", e.what(), url));
    }
    if (answer.Status < 400) {
        Logger().Info(
            fmt::format("[Fiscal] HTTP resposta | status={} | body={}", answer.Status, FiscalTrecho(answer.Body, 300))
        );
    } else {
        Logger().Error(
            fmt::format("[Fiscal] HTTP ERRO {} | url={} | body={}", answer.Status, url, FiscalTrecho(answer.Body, 500))
        );
    }
    TServerResponse r = MapearRespostaFiscal(answer.Status, answer.Body);
    Logger().Info(fmt::format(
        "[Fiscal] ProxyFiscal FIM | path={} | status={} | msg={}",
        path,
        r.Status == rsSuccess ? "OK" : "ERRO",
        r.Message
    ));
    return r;
}

TServerResponse TCommandFiscal::ProcessFiscalVerificarServico(ordered_json& params, int modelo) {
    if (!params.contains("modelo")) params["modelo"] = modelo;
    return ProxyFiscal("/nfe/verificar-servico", params, kTimeoutPadraoMs);
}

namespace {
constexpr TSql kSqlContextoCTe{"fiscal.contexto_cte", R"sql(
SELECT COALESCE(ambiente, CAST(:emp_amb AS integer)) AS tpamb,
       CASE WHEN TRIM(serie) ~ '^[0-9]{1,9}$' THEN CAST(TRIM(serie) AS integer) ELSE 1 END AS serie
  FROM cte.cte
 WHERE id = :id AND idemp = :idemp
)sql"};
constexpr TSql kSqlContextoNFe{"fiscal.contexto_nfe", R"sql(
SELECT COALESCE(tpamb, CAST(:emp_amb AS integer)) AS tpamb, COALESCE(serie, 1) AS serie
  FROM nfe.nfe
 WHERE id = :id AND idemp = :idemp
)sql"};
}  // namespace

TFiscalContext TCommandFiscal::CriarContextoFiscal(int docId, int modelo) {
    TFiscalContext ctx;
    ctx.DocumentoID = docId;
    ctx.Modelo = modelo;
    CarregarEmpresa();
    ctx.CertBase64 = FCertBase64;
    ctx.CertSenha = FCertSenha;
    ctx.UF = FUF;
    ctx.CNPJ = FCNPJ;
    ctx.CSCId = FCSCId;
    ctx.CSCToken = FCSCToken;
    ctx.EmpresaNome = FEmpresaNome;
    ctx.TpAmb = FAmbienteDB;
    if (docId > 0) {
        const TSqlParams args{{"emp_amb", FAmbienteDB}, {"id", docId}, {"idemp", CurrentCompanyID()}};
        if (const std::optional<ordered_json> row = QueryOne(modelo == 57 ? kSqlContextoCTe : kSqlContextoNFe, args)) {
            ctx.TpAmb = ReadInt(*row, "tpamb", ctx.TpAmb);
            ctx.Serie = ReadInt(*row, "serie", 0);
        }
    }
    Logger().Info(fmt::format(
        "[FiscalContext] Criado | doc={} | modelo={} | tpAmb={} | empresa={}", docId, modelo, ctx.TpAmb, ctx.EmpresaNome
    ));
    return ctx;
}

void TCommandFiscal::LogContextoFiscal(const TFiscalContext& ctx) {
    Logger().Info(DescreverContextoFiscal(ctx));
}

TServerResponse TCommandFiscal::ProcessVerificarServico(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    return ProcessFiscalVerificarServico(p, FiscalSafeInt(p, "modelo", 55));
}

TServerResponse TCommandFiscal::ProcessConsultar(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    if (!p.contains("modelo")) p["modelo"] = 55;
    return ProxyFiscal("/nfe/consultar", p, kTimeoutPadraoMs);
}

TServerResponse TCommandFiscal::ProcessDocumento(const ordered_json& params) {
    TCommandFiscalDocumento documento(SessionManager(), DatabaseManager(), CurrentToken());
    return documento.Execute(FComando, params);
}

template <TServerResponse (TCommandFiscal::*Handler)(ordered_json&, int)>
TServerResponse TCommandFiscal::ComModelo(const ordered_json& params) {
    ordered_json p = params.is_object() ? params : ordered_json::object();
    return (this->*Handler)(p, FiscalSafeInt(p, "modelo", 55));
}

TServerResponse TCommandFiscal::Execute(std::string_view command, const ordered_json& params) {
    Logger().Infof("[Fiscal] Execute | cmd={} | empresa={}", command, CurrentCompanyID());
    FComando = std::string(command);
    // Cancellation, DANFE and e-mail join this table as they are built.
    static constexpr TAction<TCommandFiscal> kActions[] = {
        {"fiscal.verificarservico", &TCommandFiscal::ProcessVerificarServico, "", "fiscal.verificarservico"},
        {"fiscal.assinar", &TCommandFiscal::ProcessAssinar, "", "fiscal.assinar"},
        {"fiscal.transmitir", &TCommandFiscal::ProcessTransmitir, "", "fiscal.transmitir"},
        {"fiscal.consultar", &TCommandFiscal::ProcessConsultar, "", "fiscal.consultar"},
        {"fiscal.documento.listar", &TCommandFiscal::ProcessDocumento, "", "fiscal.documento.listar"},
        {"fiscal.documento.kpis", &TCommandFiscal::ProcessDocumento, "", "fiscal.documento.kpis"},
        {"fiscal.cancelar", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalCancelar>, "", "fiscal.cancelar"},
        {"fiscal.cce", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalCCe>, "", "fiscal.cce"},
        {"fiscal.atualizar_status",
         &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalAtualizarStatus>,
         "",
         "fiscal.atualizar_status"},
        {"fiscal.danfe", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalDanfe>, "", "fiscal.danfe"},
        {"fiscal.email", &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalEmail>, "", "fiscal.email"},
        {"fiscal.inutilizar",
         &TCommandFiscal::ComModelo<&TCommandFiscal::ProcessFiscalInutilizar>,
         "",
         "fiscal.inutilizar"},
    };
    return Dispatch(
        kActions, command, params, TUnknownAction{"[Fiscal] Comando inválido: ", "Comando Fiscal não reconhecido: "}
    );
}
