#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "os_modelo": workflow templates of the session's company and shared ones (codemp 0), their designer
// views, duplication and the exchange document.
class TCommandOSModelo : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The flat structure of a template the company may read: "modelo", "etapas", "checklists" (active fields,
    // "config" as JSON text) and "opcoes"; nullopt when there is no such template.
    static std::optional<ordered_json> CarregarEstrutura(TCommandBase& cmd, int id);

private:
    TServerResponse ProcessModeloListar(const ordered_json& params);
    TServerResponse ProcessModeloBuscar(const ordered_json& params);
    TServerResponse ProcessModeloSalvar(const ordered_json& params);
    TServerResponse ProcessModeloExcluir(const ordered_json& params);
    TServerResponse ProcessModeloCarregar(const ordered_json& params);
    TServerResponse ProcessModeloRender(const ordered_json& params);
    TServerResponse ProcessModeloDuplicar(const ordered_json& params);
    TServerResponse ProcessModeloExportar(const ordered_json& params);
    TServerResponse ProcessModeloImportar(const ordered_json& params);

    void ExigirDireitoSeControleMuda(int id, const std::string& metadata, bool ativo);
    int DuplicarEstrutura(TTransaction& tx, const ordered_json& estrutura, const std::string& nome);
    int ImportarDocumento(TTransaction& tx, const ordered_json& doc);
};
