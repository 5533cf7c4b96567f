#pragma once

#include <functional>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Modules "os_workflow", "os_timeline" and "os_anexo": transitions of the company's templates, the start of a
// service order's workflow, the rule engine that moves it under its template's control settings, approvals, form
// answers, the timeline and attachments. Orders are reached only through the session's company.
class TCommandOSWorkflow : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Texts every render or listing of an order answers: each has a width.
    static constexpr TTextWidth kTextoLongo{4000};  // an answer, an event's description
    static constexpr TTextWidth kTextoCurto{1000};  // an attachment's caption

    // An event in the timeline of the service order's latest instance (none without an instance); dados null: JSON
    // null.
    void RegistrarEvento(
        int idos,
        std::string_view tipo,
        std::string_view titulo,
        std::string_view descricao,
        const ordered_json& dados = nullptr
    );
    // True when every active required field of the stage has an answer text for the instance.

private:
    TServerResponse ProcessTransicaoListar(const ordered_json& params);
    TServerResponse ProcessTransicaoSalvar(const ordered_json& params);
    TServerResponse ProcessTransicaoExcluir(const ordered_json& params);
    TServerResponse ProcessTransicaoExecutar(const ordered_json& params);
    TServerResponse ProcessAprovacaoListar(const ordered_json& params);
    TServerResponse ProcessAprovacaoResponder(const ordered_json& params);
    TServerResponse ProcessRespostaSalvar(const ordered_json& params);
    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessTimelineListar(const ordered_json& params);
    TServerResponse ProcessTimelineInserir(const ordered_json& params);
    TServerResponse ProcessAnexoListar(const ordered_json& params);
    TServerResponse ProcessAnexoSalvar(const ordered_json& params);
    TServerResponse ProcessAnexoBuscar(const ordered_json& params);
    TServerResponse ProcessAnexoExcluir(const ordered_json& params);

    // The order's first instance (0 when none, or when the order is not one of the session's company).
    int InstanciaDaOS(int idos);
    // A listing of the request's order instance, answered under `chave`: an empty list when the order has none.
    // `comTotal`: the rows carry the count of all in "total" (a bounded listing), answered beside them.
    TServerResponse ListaDaInstancia(
        const ordered_json& params,
        std::string_view chave,
        const std::function<ordered_json(int)>& listar,
        bool comTotal = false
    );

    TServerResponse ExecutarTransicao(int idos, int idtransicao, bool forcar, const std::string& motivo);
};
