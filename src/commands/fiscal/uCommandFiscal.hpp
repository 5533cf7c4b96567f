#pragma once

#include <string>
#include <string_view>

#include "commands/fiscal/uFiscalContexto.hpp"
#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/fiscal/uFiscalTransmissao.hpp"
#include "commands/uCommandBase.hpp"

enum TXmlOrigem { xoCache = 0, xoBanco = 1, xoVexaFiscal = 2, xoDisco = 3, xoDistribuicao = 4, xoReconstruido = 5 };
inline constexpr std::string_view ORIGEM_STR[] = {
    "Cache", "Banco", "VexaFiscal", "Disco", "Distribuicao", "Reconstruido"};

// A denial is final at the authority: nothing read or imported later turns it into anything else.
inline constexpr std::string_view kNFeDenegada = "NF-e denegada: a situação, a chave e o protocolo não mudam";

// What the fiscal XML resolver found for one document.
struct TResolvedFiscalDocument {
    bool Success = false;
    TXmlOrigem Origem = xoCache;
    std::string OrigemStr;
    std::string Xml;
    std::string Chave;
    std::string Protocolo;
    bool Recuperado = false;
    bool SalvoNoBanco = false;
    std::string ErrMsg;
};

// The module "fiscal" over the fiscal-service client (ProxyFiscal) and the signing and transmission service. The
// company's certificate, its password, the CSC token and the SMTP password live only in this object for one request.
class TCommandFiscal : public TCommandBase {
public:
    static constexpr int kTimeoutPadraoMs = TFiscalServiceClient::kTimeoutPadraoMs;

    TCommandFiscal(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Records a verdict of the authority on the draft and on its index row; failures reach the caller.
    virtual void AtualizarStatus(
        int docId,
        int empId,
        std::string_view chave,
        std::string_view protocolo,
        std::string_view situacao,
        std::string_view msgStatus,
        std::string_view digVal,
        int cstat,
        int tpAmb
    );
    // Stores a complete XML obtained from a consultation and records the verdict its protocol carries. `lido`: the
    // text as the request already read it (read here when null).
    virtual void SalvarXmlCompletoObtido(
        int docId,
        int empId,
        int tpAmb,
        std::string_view xmlCompleto,
        std::string_view situacao,
        const TFiscalXml* lido = nullptr
    );
    // "autorizado" (any case) reads the authorised XML, anything else the signed one; "" when there is none.
    virtual std::string ObterXMLBanco(int docId, int empId, std::string_view tipoXML);
    // The document's INI text; this base raises, the NF-e family supplies it.
    virtual std::string GerarINIDocumento(int docId, int modelo);

    // Appends one row to the document history; never raises.
    void GravarHistoricoDocumento(int docId, int empId, std::string_view evento, std::string_view detalhe) noexcept;
    // The signed-XML column, ensured once per database per process.
    // The voidings table (created at the family's first use).
    void GarantirInutilizacao();
    void GarantirColunaXmlAssinado();

    // Signing and transmission of one draft ("nfe_id") through the service, with this family's INI text.
    TServerResponse ProcessFiscalAssinar(const ordered_json& params, int modelo);
    TServerResponse ProcessFiscalTransmitir(const ordered_json& params, int modelo);

    // The index's status for a draft's situation.
    static std::string_view StatusFiscalDaSituacao(std::string_view situacao);
    // FISCAL_DEBUG_LOG is exactly "1"; read at every use.
    static bool FiscalDebugLigado();

    // One POST to the service under "/api/v1"; params gains the envelope's keys in place.
    TServerResponse ProxyFiscal(std::string_view path, ordered_json& params, long ioTimeoutMs);
    void CarregarEmpresa();
    int ObterTpAmbDocumento(int docId);
    TServerResponse ProcessFiscalVerificarServico(ordered_json& params, int modelo);

    // After authorisation: each takes the request's parameters (changed in place) and the model.
    TServerResponse ProcessFiscalCancelar(ordered_json& params, int modelo);
    TServerResponse ProcessFiscalCCe(ordered_json& params, int modelo);
    TServerResponse ProcessFiscalAtualizarStatus(ordered_json& params, int modelo);
    TServerResponse ProcessFiscalInutilizar(ordered_json& params, int modelo);
    void AdicionarLogoDanfe(ordered_json& params);
    TServerResponse ProcessFiscalDanfe(ordered_json& params, int modelo);
    TServerResponse ProcessFiscalEmail(ordered_json& params, int modelo);

    // The complete authorised XML of a draft of the session's company, from the first source that has it.
    // `reconstruir` false leaves out the last source, a new signature of the draft completed with the stored
    // protocol: what it builds is not the document the authority authorised (another dhEmi, another signature).
    TResolvedFiscalDocument ResolveDocumentoFiscal(
        int docId, std::string_view tipoXml, std::string_view xmlDiscoDir, bool reconstruir = true
    );
    // Why an XML cannot be stored for the document ("" when it can): it names another document (logged).
    std::string RecusaXmlDeOutroDocumento(int docId, int empId, std::string_view xml, const TFiscalXml* lido = nullptr);
    // Why an outside XML is not the stored NF-e's content ("" when it is); see TFiscalTransmissao.
    std::string RecusaConteudoDiferente(int docId, int empId, std::string_view xml, const TFiscalXml* lido = nullptr);
    // The refusal of an NF-e whose number is voided or claimed by a voiding out at the service.
    std::optional<TServerResponse> RecusaNumeroInutilizado(int id, std::string_view acao);
    // Writes a recovered complete XML back to the draft and records the verdict of its protocol.
    void SalvarXmlCompletoRecuperado(
        int docId,
        int empId,
        int tpAmb,
        const std::string& xmlCompleto,
        std::string_view origem,
        bool& salvo,
        const TFiscalXml* lido = nullptr
    );
    // The first "*.xml" directly in the folder whose text (line breaks removed) holds the 44-digit key.
    static std::string BuscarXmlNoDisco(const std::string& dir, std::string_view chave);

    // The tenant database of the session, naming the XML cache's entries (company and document ids repeat across
    // tenants); empty without a session, which keeps such a command out of the cache.
    std::string BancoDoCache() const;

    TFiscalContext CriarContextoFiscal(int docId, int modelo);
    static void ValidarContextoFiscal(const TFiscalContext& ctx) { ::ValidarContextoFiscal(ctx); }
    static void LogContextoFiscal(const TFiscalContext& ctx);
    static void AplicarContextoEmParams(const TFiscalContext& ctx, ordered_json& params) {
        ::AplicarContextoEmParams(ctx, params);
    }
    static int ExtrairTpAmbDoINI(std::string_view ini) { return ::ExtrairTpAmbDoINI(ini); }

    // The fiscal service and the DANFE's logo act for this company (see TFiscalServiceClient::ParaEmpresa).
    void ParaEmpresa(int codemp) { FServico.ParaEmpresa(codemp); }
    const std::string& VexaFiscalURL() const { return FServico.Url(); }
    int Ambiente() const { return FServico.Ambiente(); }
    int AmbienteDB() const { return FAmbienteDB; }

protected:
    // The NF-e query passed through to the service ("modelo" already set): its answer says what the NF-e the request
    // names (by "nfe_id" or "chave", in the session's company) holds, since nothing of the reply is stored here.
    TServerResponse ConsultarNFeNoServico(ordered_json& params);
    // The status query that records its verdict; ProcessFiscalAtualizarStatus adds what the NF-e holds after it.
    TServerResponse AtualizarStatusNoServico(ordered_json& params, int modelo);
    // A mail for the fiscal service's mail road: the company's SMTP account (CarregarEmpresa first) and what the
    // server decided to send; nothing of a request but the checked recipient.
    ordered_json MontarEmail(
        const std::string& destinatario, const std::string& assunto, const std::string& corpo, ordered_json anexos
    ) const;
    // The SMTP test mail of the company's account, to one recipient; `modelo` names the route's document model.
    TServerResponse EnviarEmailTeste(const ordered_json& params, int modelo);

    TFiscalServiceClient FServico;
    // The company's settings under their older names, as CarregarEmpresa left them (read only).
    const std::string& FCertBase64 = FServico.EmpresaLida().CertBase64;
    const std::string& FCertSenha = FServico.EmpresaLida().CertSenha;
    const std::string& FUF = FServico.EmpresaLida().UF;
    const std::string& FCNPJ = FServico.EmpresaLida().CNPJ;
    const std::string& FEmpresaNome = FServico.EmpresaLida().Nome;
    const std::string& FEmailSmtp = FServico.EmpresaLida().EmailSmtp;
    const int& FEmailSmtpPort = FServico.EmpresaLida().EmailSmtpPort;
    const std::string& FEmailSmtpUser = FServico.EmpresaLida().EmailSmtpUser;
    const std::string& FEmailSmtpPasswd = FServico.EmpresaLida().EmailSmtpPasswd;
    const bool& FEmailSmtpSsl = FServico.EmpresaLida().EmailSmtpSsl;
    const std::string& FCSCId = FServico.EmpresaLida().CSCId;
    const std::string& FCSCToken = FServico.EmpresaLida().CSCToken;
    const int& FAmbienteDB = FServico.EmpresaLida().AmbienteDB;

private:
    TServerResponse ProcessVerificarServico(const ordered_json& params);
    TServerResponse ProcessConsultar(const ordered_json& params);
    TServerResponse ProcessDocumento(const ordered_json& params);
    // A handler of the table above taking the request's "modelo" (default 55).
    template <TServerResponse (TCommandFiscal::*Handler)(ordered_json&, int)>
    TServerResponse ComModelo(const ordered_json& params);
    TServerResponse ProcessAssinar(const ordered_json& params);
    TServerResponse ProcessTransmitir(const ordered_json& params);
    // The signing and transmission service on this command, with this family's INI text (GerarINIDocumento).
    TFiscalTransmissao Transmissao();

    std::string FComando;  // the command as received, handed on to the document list
};
