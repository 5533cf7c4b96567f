#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

// What the fiscal service needs to act for the company on one document. CSCToken, CertBase64 and CertSenha
// are secrets: never logged, never answered.
struct TFiscalContext {
    int DocumentoID = 0;
    int Modelo = 0;
    int TpAmb = 0;
    int Serie = 0;
    std::string UF;
    std::string CNPJ;
    std::string CSCId;
    std::string CSCToken;
    std::string CertBase64;
    std::string CertSenha;
    std::string EmpresaNome;
};

struct TDocFiscalProfile {
    int Modelo = 0;
    std::string Nome;
    bool GeraDanfe = false;
    bool ImpressaoTermica = false;
    bool UsaQRCode = false;
    bool UsaCSC = false;
    bool ExigeDestinatario = false;
    bool PermiteTransportador = false;
    bool PermiteFrete = false;
    bool PermiteIEDestinatario = false;
    bool ExigeConsumidorFinal = false;
    bool ExigeOperacaoPresencial = false;
    bool PermiteCancelamento = false;
    bool PermiteCCe = false;
    bool PermiteInutilizacao = false;
};

// Models 55 and 65; any other raises.
TDocFiscalProfile GetDocFiscalProfile(int modelo);

// The first line beginning (after trimming) with "tpAmb=" gives the environment; 2 without one or when not a number.
int ExtrairTpAmbDoINI(std::string_view ini);

// The first violated rule's message; nullopt when the context can act.
std::optional<std::string> RecusaContextoFiscal(const TFiscalContext& ctx);
// Raises that message.
void ValidarContextoFiscal(const TFiscalContext& ctx);
// The log entry of a context, without its secrets.
std::string DescreverContextoFiscal(const TFiscalContext& ctx);
// Fills the request in place: certificate, state, CNPJ, CSC, model and environment are always the context's.
void AplicarContextoEmParams(const TFiscalContext& ctx, ordered_json& params);
