#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Modules "os_workflow", "os_timeline" and "os_anexo": transitions of the company's templates, the start of a
// service order's workflow and the rule engine that moves it under its template's control settings.
class TCommandOSWorkflow : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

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
    bool EtapaLiberada(int idinstancia, int idetapa);

private:
    TServerResponse ProcessTransicaoListar(const ordered_json& params);
    TServerResponse ProcessTransicaoSalvar(const ordered_json& params);
    TServerResponse ProcessTransicaoExcluir(const ordered_json& params);
    TServerResponse ProcessTransicaoExecutar(const ordered_json& params);
    TServerResponse ProcessIniciar(const ordered_json& params);

    TServerResponse ExecutarTransicao(int idos, int idtransicao, bool forcar, const std::string& motivo);
};
