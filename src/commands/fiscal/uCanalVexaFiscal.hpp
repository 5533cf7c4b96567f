#pragma once

// The channel of the transport and service documents (CT-e, MDF-e, NFS-e) to the fiscal service: base URL and
// environment, the company's fiscal data read once, and one POST whose reply becomes the command's answer. One
// implementation; what differs between the three documents is a TCanalCopia.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "core/uservertypes.hpp"

class TCommandBase;

// What one document family's copy of the channel does differently.
struct TCanalCopia {
    std::string_view Tag;            // log tag: "[CTe]"
    bool AmbienteSessao = true;      // keeps the session's environment (never 0 after construction)
    bool TenantIdTexto = false;      // "tenant_id" as decimal text instead of an integer
    bool EnviaMunicipio = false;     // "municipio" (the company's IBGE code) in the envelope
    bool LinhaDiagnostico = false;   // a Warning line before each request (certificate length, never the certificate)
    bool PreviaResposta = false;     // an Info line with the reply's length and first 300 characters
    std::string_view RespostaVazia;  // answer to a blank reply or a connection closed without one
    std::string_view PrefixoParse;   // before the parser's message when the reply is not JSON
};

inline constexpr TCanalCopia kCanalMDFe{
    "[MDFe]",
    true,
    false,
    false,
    false,
    false,
    "VexaFiscal encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de tentar transmitir "
    "novamente.",
    "Erro ao parsear resposta: "};
inline constexpr TCanalCopia kCanalCTe{
    "[CTe]",
    true,
    false,
    false,
    true,
    true,
    "Resposta vazia ou inválida do VexaFiscal",
    "Erro ao processar resposta VexaFiscal: "};
inline constexpr TCanalCopia kCanalNFSe{
    "[NFSe]",
    false,
    true,
    true,
    false,
    false,
    "Resposta vazia ou inválida do VexaFiscal",
    "Erro ao processar resposta VexaFiscal: "};

// One per command object (one request), over the fiscal-service client (its address, company read and POST). Its
// statements run through the command that holds it.
class TCanalVexaFiscal {
public:
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kReadTimeoutMs = 60000;

    // The session's fiscal URL (trimmed), else VEXAFISCAL_URL, else the loopback on port 8001; the session's
    // environment where the copy keeps one.
    TCanalVexaFiscal(TCommandBase& command, TCanalCopia copia);
    TCanalVexaFiscal(const TCanalVexaFiscal&) = delete;
    TCanalVexaFiscal& operator=(const TCanalVexaFiscal&) = delete;

    const std::string& Url() const { return FServico.Url(); }
    // The session's environment (1 or 2); 0 for a copy that keeps none.
    int Ambiente() const { return FCopia.AmbienteSessao ? FServico.Ambiente() : 0; }
    bool EmpresaCarregada() const { return FServico.EmpresaCarregada(); }

    // Reads the session's company once; a failed read is logged and not retried by this object.
    const TFiscalEmpresa& CarregarEmpresa() { return FServico.Empresa(); }
    // The company as read so far, without reading.
    const TFiscalEmpresa& Empresa() const { return FServico.EmpresaLida(); }

    // POSTs params to URL + "/api/v1" + path and maps the reply; never raises. params gains the envelope in
    // place: "tenant_id", the certificate pair, "uf", "cnpj" (and "municipio") always the session company's, a
    // client's copies dropped; "ambiente" is the document's when the handler names it, else the company's (never
    // the client's).
    TServerResponse ProxyVexaFiscal(std::string_view path, ordered_json& params, std::optional<int> ambiente = {});
    // What the last call came to.
    TFiscalDesfecho UltimoDesfecho() const { return FServico.UltimoDesfecho(); }

    // The envelope alone (ProxyVexaFiscal's first step).
    void MontarEnvelope(ordered_json& params, std::optional<int> ambiente = {});

    // A document's issuer place as recorded when it was emitted: its later calls go to that state and municipality
    // whatever the company's row says now ("" keeps the company's).
    void EmitidoEm(std::string uf, std::string codMunicipio) {
        FUfEmissao = std::move(uf);
        FMunicipioEmissao = std::move(codMunicipio);
    }

private:
    TCommandBase& FCommand;
    TCanalCopia FCopia;  // its texts refer to static storage
    TFiscalServiceClient FServico;
    std::string FUfEmissao, FMunicipioEmissao;
};
