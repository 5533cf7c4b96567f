#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "os_modelo_etapa": the stages of a workflow template and the access profiles' rights on each stage.
// Reads see the company's own and shared templates; writes touch only the company's own.
class TCommandOSEtapa : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessReordenar(const ordered_json& params);
    TServerResponse ProcessPermissaoListar(const ordered_json& params);
    TServerResponse ProcessPermissaoSalvar(const ordered_json& params);
    TServerResponse ProcessPermissaoExcluir(const ordered_json& params);
};
