#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Modules "os_checklist", "os_checklist_opcao", "os_checklist_regra", "os_componente" and "os_campo_tipo": the form
// of each stage (fields, their options and display rules), reusable components and the field-type catalogue.
// Reads see the company's own and shared templates and components; writes touch only the company's templates.
class TCommandOSChecklist : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessReordenar(const ordered_json& params);
    TServerResponse ProcessOpcaoListar(const ordered_json& params);
    TServerResponse ProcessOpcaoSalvar(const ordered_json& params);
    TServerResponse ProcessOpcaoExcluir(const ordered_json& params);
    TServerResponse ProcessRegraListar(const ordered_json& params);
    TServerResponse ProcessRegraSalvar(const ordered_json& params);
    TServerResponse ProcessRegraExcluir(const ordered_json& params);
    TServerResponse ProcessComponenteListar(const ordered_json& params);
    TServerResponse ProcessComponenteBuscar(const ordered_json& params);
    TServerResponse ProcessComponenteAplicar(const ordered_json& params);
    TServerResponse ProcessCampoTipoListar(const ordered_json& params);
};
