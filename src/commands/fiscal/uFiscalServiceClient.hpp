#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/fiscal/uFiscalContexto.hpp"
#include "core/uservertypes.hpp"

class TCommandBase;
struct THttpAnswer;

// The company's settings the fiscal service acts with. CertBase64, CertSenha, CSCToken, EmailSmtpPasswd and
// NFSeSenha are secrets: they go into the service's requests only, never into a log line or an answer.
struct TFiscalEmpresa {
    std::string CertBase64;
    std::string CertSenha;
    std::string UF;
    std::string CNPJ;
    std::string CSCId;
    std::string CSCToken;
    std::string Nome;
    std::string EmailSmtp;
    int EmailSmtpPort = 587;
    std::string EmailSmtpUser;
    std::string EmailSmtpPasswd;
    bool EmailSmtpSsl = true;
    int AmbienteDB = 0;        // 1 production, 2 homologation; 0 without a company row
    std::string CodMunicipio;  // IBGE code as text
    std::string NFSeLogin;     // the municipal service-invoice portal
    std::string NFSeSenha;
    int NFSeRegime = 1;
};

// What one call to the service came to.
enum TFiscalDesfecho {
    fdRespondido,  // the service's own verdict: its envelope ("success", "ok" or "error") under no gateway's status
    fdNaoEnviado,  // the request never left (refused, not resolved, no TLS)
    fdIncerto,     // the request may have reached the service and no readable reply came back
};

// What differs between the families that call the service: the tag of their log lines, the state of a company
// that has none, and whether the company read is logged.
struct TFiscalClientePerfil {
    std::string_view Tag;
    std::string_view UfPadrao;
    bool LogEmpresa = false;
};
inline constexpr TFiscalClientePerfil kPerfilFiscal{"[Fiscal]", "", true};
inline constexpr TFiscalClientePerfil kPerfilNFeEntrada{"[NFeEntrada]", "MT", false};

// The one channel to the fiscal service: the session's company, the request's envelope and the HTTP call. Its
// statements run through the command that holds it (that command's session, company and connection), so a caller
// inside a transaction keeps its statements there. The company's secrets live only in this object.
class TFiscalServiceClient {
public:
    static constexpr int kTimeoutPadraoMs = 90000;

    // The address and environment of the session (the older auth form sets them), else VEXAFISCAL_URL (or the
    // loopback) and homologation.
    TFiscalServiceClient(TCommandBase& command, TFiscalClientePerfil perfil);

    const std::string& Url() const { return FUrl; }
    int Ambiente() const { return FAmbiente; }
    // The company the service acts for: the session's, unless the caller proved another one (the portal's company
    // for a customer logged in through it) and named it here before anything was read.
    void ParaEmpresa(int codemp);
    int EmpresaID() const { return FEmpresaID > 0 ? FEmpresaID : CompanyOf(FCommand); }

    // The company's settings, read once; a failed read is logged and leaves them empty.
    const TFiscalEmpresa& Empresa();
    // The settings as read so far, without reading.
    const TFiscalEmpresa& EmpresaLida() const { return FEmpresa; }
    // The read was made (or failed).
    bool EmpresaCarregada() const { return FEmpresaCarregada; }
    // The company's secrets as read so far (certificate, its password, CSC, mail and municipal passwords): what a
    // text of the service's reply has masked before it is answered or logged.
    std::vector<std::string> Segredos() const;

    // The company's keys where the request lacks them: the certificate and its password when there is a
    // certificate, the state and the CNPJ when known, and, when asked, the CSC pair.
    void AdicionarEmpresa(ordered_json& params, bool csc);
    // The service acts for the company named here: always the session's, whatever the request says.
    void FixarEmpresa(ordered_json& params) const;
    // The address of a call to path under "/api/v1". A "vexafiscal_url" of the request is taken out: a request never
    // chooses where the certificate goes.
    std::string Endereco(ordered_json& params, std::string_view path) const;
    // One POST of the request as JSON; a transport failure (refused, time-out) raises.
    THttpAnswer Post(const std::string& url, const ordered_json& params, long connectMs, long ioMs) const;

    // The fiscal family's call: the envelope with the environment of the call, the POST and the reply as an
    // answer, with their log lines; params gains the envelope's keys in place.
    TServerResponse ProxyFiscal(std::string_view path, ordered_json& params, long ioTimeoutMs);
    // What the last ProxyFiscal came to.
    TFiscalDesfecho UltimoDesfecho() const { return FUltimoDesfecho; }
    void DefinirDesfecho(TFiscalDesfecho d) { FUltimoDesfecho = d; }
    // A draft's environment (2 when unknown).
    int ObterTpAmbDocumento(int docId);
    // The company's settings with the environment and series of one document (a CT-e for model 57).
    TFiscalContext CriarContextoFiscal(int docId, int modelo);

private:
    void MontarEnvelope(std::string_view path, ordered_json& params);
    static int CompanyOf(const TCommandBase& command);

    TCommandBase& FCommand;
    TFiscalClientePerfil FPerfil;
    std::string FUrl;
    int FAmbiente = 2;
    bool FEmpresaCarregada = false;
    TFiscalEmpresa FEmpresa;
    int FEmpresaID = 0;  // 0: the session's company
    TFiscalDesfecho FUltimoDesfecho = fdRespondido;
};

// A cap on the read time-out of every call to the service (0: none, the default). Tests shorten it so that a reply
// arrives after the caller gave up.
void FiscalLimitarTempoLeituraMs(long ms);

// The address the fiscal service is reached at when no session names one: VEXAFISCAL_URL, else the loopback.
std::string VexaFiscalEnderecoPadrao();
// A warning line when that address sends the certificate over plain HTTP to another host; empty otherwise.
std::string VexaFiscalAvisoSemTls();
