#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/fiscal/uCommandFiscal.hpp"

// The modules "nfe" and "nfce": NF-e and NFC-e drafts with their items and instalments; every other action goes
// to the fiscal gateway.
struct TFiscalRecusaLixeira;

class TCommandNFe : public TCommandFiscal {
public:
    using TCommandFiscal::TCommandFiscal;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Name of the advisory lock under which a number of (company, model, series) is taken; the key is the
    // company. Every writer of new drafts takes it.
    static std::string ChaveNumeracao(std::string_view mod, int serie);
    // The next number of a new draft of (company, model, series), taken under that lock: past every row of them,
    // skipping numbers voided or claimed by a voiding out at the service. The voidings' table is ensured
    // (FiscalGarantirInutilizacao) before the transaction. The row `excluir` (a draft being numbered) counts not.
    static int ProximoNumero(TTransaction& tx, int idemp, std::string_view mod, int serie, int64_t excluir = 0);

    // The INI text of a draft for the fiscal service (GerarINI); raises with the reason it cannot be described.
    std::string GerarINIDocumento(int docId, int modelo) override;
    std::string GerarINI(int nfeId, int modelo);
    // An internal EAN-13 for a product without a usable bar code: the id in twelve digits and the check digit.
    static std::string GerarEANInterno(int idProd);

    // Why the document cannot go to the bin, empty when it can; locks its row. Every road to the bin asks it.
    static std::string RecusaLixeira(TTransaction& tx, int id, int idemp);
    // The words of the bin's verdict on an NF-e ("" when it may go).
    static std::string MotivoLixeira(const TFiscalRecusaLixeira& recusa);

    // Publishes a failed save to the integration inbox; never raises.
    void RegistrarErroCentral(std::string_view acao, std::string_view motivo, int64_t nfeId);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessInserir(const ordered_json& params);
    TServerResponse ProcessAtualizar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessItensListar(const ordered_json& params);
    TServerResponse ProcessItemInserir(const ordered_json& params);
    TServerResponse ProcessItemAtualizar(const ordered_json& params);
    TServerResponse ProcessItemExcluir(const ordered_json& params);
    TServerResponse ProcessDuplicatasListar(const ordered_json& params);
    TServerResponse ProcessDuplicataInserir(const ordered_json& params);
    TServerResponse ProcessDuplicataExcluir(const ordered_json& params);
    TServerResponse ProcessVerificarServicoNFe(const ordered_json& params);
    TServerResponse ProcessConsultarNFe(const ordered_json& params);
    TServerResponse ProcessEmailTestar(const ordered_json& params);
    TServerResponse ProcessRemoverAssinatura(const ordered_json& params);
    TServerResponse ProcessCCeListar(const ordered_json& params);
    TServerResponse ProcessObterXml(const ordered_json& params);
    TServerResponse ProcessImportarXml(const ordered_json& params);
    // A fiscal handler called with "modelo": 55 added when absent and the model 55.
    template <TServerResponse (TCommandFiscal::*Handler)(ordered_json&, int)>
    TServerResponse Com55(const ordered_json& params);
    TServerResponse ProcessAssinarNFe(const ordered_json& params);
    TServerResponse ProcessAssinarNFCe(const ordered_json& params);
    TServerResponse ProcessTransmitirNFe(const ordered_json& params);
    TServerResponse ProcessTransmitirNFCe(const ordered_json& params);

    // A failed save answered by the dispatch is published to the integration inbox with the whole answer.
    void RegistrarFalhaInserir(const ordered_json& params, const std::string& message);
    void RegistrarFalhaAtualizar(const ordered_json& params, const std::string& message);
    // The change of a draft; one moved to another series is numbered there (`nnf`, else 0). nullopt when nothing
    // changed.
    std::optional<ordered_json> GravarAlteracao(TSqlParams& values, int nfeId, int serie, int& nnf);
    // Why a guarded write of an item or instalment changed nothing: the draft is out of reach or closed.
    TServerResponse RecusaPorSituacao(const std::optional<ordered_json>& draft, std::string_view naoEncontrado);
};

// A decimal in fixed notation with exactly d decimals, "." as separator, whatever the locale.
std::string DecFmt(double v, int d);
