#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "os_render": the form view model of a service order's workflow (its template's structure served from
// the process-wide cache), the designer's preview of a template and its publication.
class TCommandOSRender : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessRender(const ordered_json& params);
    TServerResponse ProcessPreview(const ordered_json& params);
    TServerResponse ProcessPublicar(const ordered_json& params);

    // The nested structure of a template the company may read (a stored snapshot of the version when there is
    // one), or nullopt when there is no such template.
    std::optional<ordered_json> CarregarEstrutura(int idmodelo, int versao);
    // The instance's answers by field, within the runtime's bounds; `total`: how many it has in all.
    ordered_json CarregarRespostas(int idinstancia, int64_t& total);
    ordered_json CarregarTransicoes(int idetapa);
    ordered_json VerificarLiberacao(int idinstancia);
};
