#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "commands/fiscal/uCanalVexaFiscal.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "commands/uCommandBase.hpp"

class TFiscalReserva;

// MDF-e (model 58) documents of the session's company with their eight child lists.
class TCommandMDFe : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessCIOTDadosBuscar(const ordered_json& params);
    TServerResponse ProcessCIOTDadosSalvar(const ordered_json& params);
    TServerResponse ProcessEfreteConfigBuscar(const ordered_json& params);
    TServerResponse ProcessEfreteConfigSalvar(const ordered_json& params);
    TServerResponse ProcessGerarCIOT(const ordered_json& params);
    TServerResponse ProcessConsultarCIOT(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessCriar(const ordered_json& params);
    TServerResponse ProcessDuplicar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessRestaurar(const ordered_json& params);
    TServerResponse ProcessEnviar(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessEncerrar(const ordered_json& params);
    TServerResponse ProcessDocumentos(const ordered_json& params);
    TServerResponse ProcessEnviarEmail(const ordered_json& params);
    TServerResponse ProcessConsultar(const ordered_json& params);
    // The query itself; ProcessConsultar adds what the document holds once it is over.
    TServerResponse ConsultarNoServico(const ordered_json& params);
    TServerResponse ProcessConsultarNaoEncerrado(const ordered_json& params);
    TServerResponse ProcessStatusServico(const ordered_json& params);

    // The child lists follow one pattern, declared per list (uCommandMDFeListas.cpp); N is the list's place.
    template <size_t N>
    TServerResponse ProcessListaListar(const ordered_json& params) {
        return ListaListar(N, params);
    }
    template <size_t N>
    TServerResponse ProcessListaInserir(const ordered_json& params) {
        return ListaInserir(N, params);
    }
    template <size_t N>
    TServerResponse ProcessListaExcluir(const ordered_json& params) {
        return ListaExcluir(N, params);
    }
    TServerResponse ListaListar(size_t lista, const ordered_json& params);
    TServerResponse ListaInserir(size_t lista, const ordered_json& params);
    TServerResponse ListaExcluir(size_t lista, const ordered_json& params);

    // A series the access key can carry (0 to 999), on every write of one.
    static void CheckSerie(int serie);
    // The next number of the company's series, read under the series' numbering lock of the open transaction.
    void TravarNumeracao(TTransaction& tx, int serie);

    // The INI description of the company's document (raises when it is not the company's) and the status writer
    // (never raises; the caller has checked the company).
    std::string BuildMDFeINI(int id);
    // A result of the service for one MDF-e (SF_AUTORIZADO, SF_REJEITADO, SF_CANCELADO or SO_ENCERRADO), stored with
    // its index row inside the caller's transaction, one way only; false when the row's status does not allow it.
    struct TResultadoMDFe {
        std::string_view Situacao;
        int CStat = 0;
        std::string Chave, Protocolo, Motivo;
    };
    bool AtualizarStatusMDFe(TTransaction& tx, int id, const TResultadoMDFe& resultado);
    // A cancellation or closing event of an authorised MDF-e: taken by the guard, sent, and its verdict stored as
    // given (the accepted codes record `situacao`, any other the refusal); an unknown outcome leaves it waiting.
    TServerResponse Evento(
        int id,
        std::string_view operacao,
        const ordered_json& req,
        TFiscalRegistrado registrado,
        std::string_view situacao
    );
    // Why a key is not this MDF-e's own ("" when it is): the issuer's state and CNPJ, model, series, number and the
    // fixed code.
    std::string RecusaChave(int id, std::string_view chave);
    // The IBGE state code the MDF-e is described and keyed under ("" without such an MDF-e).
    std::string CodigoUfMDFe(int id);
    // The MDF-e's environment: its own, else the company's.
    int AmbienteMDFe(int id);
    // Locks the MDF-e for a write inside tx; the refusal of a mark or of a CIOT request without a confirmed outcome
    // (the provider may hold the document as it was sent), "" when free, nullopt without such an MDF-e.
    std::optional<std::string> TravarMDFe(TTransaction& tx, int id);
    // Whether a CIOT request of the MDF-e has no confirmed outcome, read inside tx; kCIOTPendente refuses a write.
    bool CIOTPendente(TTransaction& tx, int id);
    static constexpr std::string_view kCIOTPendente =
        "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Consulte a operação CIOT antes de "
        "alterar os dados da operação.";
    // Stores of a CIOT, issued or typed in, are taken one at a time across the tenant: two MDF-e never take one code.
    static constexpr TAdvisoryKey kTravaCIOT{"mdfe.ciot", 0};
    // A CIOT typed into the MDF-e (trimmed; "" when none): 12 digits, or refused.
    static std::string CIOTDigitado(const ordered_json& params);
    // Refuses, inside tx taken under kTravaCIOT, a CIOT another MDF-e of the tenant holds or awaits as issued.
    void ConferirCIOTDeOutro(TTransaction& tx, int id, const std::string& ciot);
    // TravarMDFe, and an authorised, closed or cancelled MDF-e keeps its lists: the refusal, "" when they may change.
    std::optional<std::string> TravarParaAlterar(TTransaction& tx, int id);
    // The files of an authorised document, answered or e-mailed.
    TServerResponse Documentos(const ordered_json& params, bool email);

    // CIOT: the draft's operation data, the company's provider settings and the request for a code.
    TServerResponse CIOTDados(const ordered_json& params, bool salvar);
    TServerResponse EfreteConfig(const ordered_json& params, bool salvar);
    ordered_json PedidoCIOT(int id, const ordered_json& config);
    // The MDF-e a CIOT request or query of the session's company is about; `acao` names it in the refusal of an
    // unsaved draft or a session without a company.
    ordered_json DocumentoCIOT(int id, std::string_view acao);
    // The company's provider settings for a request to it, after the certificate and settings checks (raises).
    ordered_json ConfigEnvioCIOT();
    // The service's CIOT for the MDF-e whose request awaits it, stored under the request's mark (raises when the
    // reply is not this MDF-e's valid code, or another MDF-e holds it: the request keeps awaiting).
    void GravarCIOT(int id, const ordered_json& dados, TFiscalReserva& reserva);
    // A trip municipality as an IBGE code: a 7-digit code or a text as given, else the geral.muncp key's code.
    std::string ResolveMunicipioIBGE(std::string_view idOuIbge);
    void ResolveViagensMunicipios(ordered_json& viagens);

    TCanalVexaFiscal FCanal{*this, kCanalMDFe};
};
