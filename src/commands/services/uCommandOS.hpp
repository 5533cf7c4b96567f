#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "os": service orders, their parts, services and timeline.
class TCommandOS : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessAvancar(const ordered_json& params);
    TServerResponse ProcessConcluir(const ordered_json& params);
    TServerResponse ProcessFinalizar(const ordered_json& params);
    TServerResponse ProcessGerarNFe(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessItensSalvar(const ordered_json& params);
    TServerResponse ProcessServicosSalvar(const ordered_json& params);
    TServerResponse ProcessTimelineListar(const ordered_json& params);
    TServerResponse ProcessTimelineAdd(const ordered_json& params);

    // Replaces the order's lines of one table, all or nothing, under the order's row lock; false when the order
    // is not one of the session's company.
    bool SalvarLinhas(int idos, const ordered_json& linhas, bool pecas);
    // The session company's first message type (0 when it has none).
    int TipoMensagemSistema();
    // A system event in the order's timeline, when the company has a message type; with marcar the order keeps
    // that type as its last one.
    void EventoSistema(int idos, int idmsn, std::string_view texto, bool marcar);
    // Replaces the order's open payment forms by those of the request, inside the finishing's transaction.
    void GravarFormas(int idos, const ordered_json& formas, const std::string& dtabx);
    // The cash session is open, of the company, and the settlement date lies in its period.
    void ConferirSessao(TTransaction& tx, int idcxvnd, const std::string& dtabx);
    // The open forms cover the order's net total; cash above it is change, taken off the cash forms.
    void CobrirTotal(TTransaction& tx, int idos, const std::string& dtabx, double total);
};
