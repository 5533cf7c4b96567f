#pragma once

#include <string>

#include "commands/fiscal/uCanalVexaFiscal.hpp"
#include "commands/uCommandBase.hpp"

struct TFiscalEspera;

class TFiscalContrato;

// NFS-e drafts (one RPS each) of the session's company, indexed in the fiscal document index.
class TCommandNFSe : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The RPS's series and type as the municipality reads them, at a save and at a send alike.
    static constexpr std::string_view kSerieForaDaFaixa = "Série do RPS deve ser um número de 1 a 99999";
    static constexpr std::string_view kTipoForaDaFaixa =
        "Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)";

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessCriar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);
    TServerResponse ProcessEnviar(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessConsultar(const ordered_json& params);
    // The query itself; ProcessConsultar adds what the document holds once it is over.
    TServerResponse ConsultarNoServico(const ordered_json& params);

public:
    // Emission: the month's tax rule applied to the draft (false: blocked, the response says why), the RPS text
    // (empty without the draft or its company) and the recorded result of the service.
    struct TResultadoNFSe {
        std::string NumeroNFSe, Protocolo, CodigoVerificacao, Chave, XML;
    };

private:
    // A query's verdict on a draft awaiting the confirmation of `espera` ("enviar" or "cancelar"), stored only while
    // it still awaits that very wait.
    void ConcluirEspera(int id, const TFiscalEspera& espera, const ordered_json& dados, TServerResponse& response);
    // The municipality an NFS-e was sent from (the company's for one sent before it was recorded); the channel's
    // later calls for it go to that state and municipality.
    std::string EmitidaEm(const ordered_json& doc, const TFiscalEmpresa& empresa);
    bool AplicarConfiguracaoTributaria(int nfseId, TServerResponse& response);
    std::string BuildRpsINI(int nfseId);
    bool AtualizarStatusNFSe(TTransaction& tx, int nfseId, const TResultadoNFSe& resultado, std::string_view status);
    // A municipal number another NFS-e of the company already holds breaks the reply's contract: it is not stored.
    void RecusarNumeroDeOutra(TFiscalContrato& contrato, int nfseId, const std::string& numeroNFSe);
    // The RPS number of a draft that has none, under the numbering lock of draft creation.
    void NumerarRps(int nfseId);

    // The row fields criar and salvar write, as bound parameters; the service named must be a product in reach.
    TSqlParams CamposLinha(const ordered_json& params);
    // The order and the service a request names: not negative, and within the company rule.
    void ConferirReferencias(const ordered_json& params);
    // The draft's environment: its own, else the company's.
    int AmbienteNFSe(int nfseId);
    int AmbienteEmpresa();

    TCanalVexaFiscal FCanal{*this, kCanalNFSe};
};
