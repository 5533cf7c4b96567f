#pragma once

// The voiding of a range of numbers at the authority, for every family that numbers its documents (NF-e/NFC-e,
// CT-e): the range is checked and claimed in one locked transaction before the request goes out, and the reply
// fills the claim in. A refusal frees it, an unknown outcome keeps it (a repeat confirms), a voiding records it. A
// voided row holds cStat 102, or 256 (the range stood voided already, under an earlier protocol not returned); 563
// (the authority holds a request of the range) keeps the claim awaiting, as an unknown outcome does.
#include <array>
#include <functional>
#include <string_view>

#include "commands/fiscal/uFiscalServiceClient.hpp"
#include "commands/uCommandBase.hpp"
#include "core/uservertypes.hpp"

struct TFiscalFamiliaInutilizacao {
    std::string_view Documento;     // "NF-e": the refusals name it
    std::array<int, 2> Modelos;     // the first is the family's default; 0 for none
    std::string_view RecusaModelo;  // the answer to a model not of the family
    // The family's document holding a number of the range (:idemp, :modelo, :serie, :num_ini, :num_fin): id, numero
    // and motivo (why it holds it).
    const TSql& NumeroEmUso;
    // The advisory lock the claim is taken under: the family's numbering lock, where numbers are given under one.
    std::string_view Trava;
    bool FaixaNaResposta;  // the answer's data gains the series and range voided
    std::string_view Caminho;  // the service path the voiding goes out by ("/nfe/inutilizar")
};

// One voiding over the family's channel. `enviar` posts the checked request and tells what the call came to. params
// are the client's members for the service; "cnpj", "ano", "serie", the range and "modelo" are replaced by the
// checked values, "ambiente" is never the client's.
TServerResponse FiscalInutilizar(
    TCommandBase& cmd,
    ordered_json& params,
    const TFiscalFamiliaInutilizacao& familia,
    std::string_view cnpj,
    const std::function<TServerResponse(ordered_json&, TFiscalDesfecho&)>& enviar
);
