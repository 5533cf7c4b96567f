/*
 * Declares a command handler with a single public entry, Execute, which takes a command name and
 * its JSON parameters. The private handlers share one signature, so a pointer to one member
 * function type can hold a pointer to each of them. The class adds no fields of its own.
 */
#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "empresa": the tenant's company register, the session company's certificate, NF-e settings and
// assistant settings.
class TCommandEmpresa : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessInserir(const ordered_json& params);
    TServerResponse ProcessAtualizar(const ordered_json& params);
    TServerResponse ProcessAtivar(const ordered_json& params);
    TServerResponse ProcessDesativar(const ordered_json& params);
    TServerResponse ProcessSalvarCertificado(const ordered_json& params);
    TServerResponse ProcessInfoCertificado(const ordered_json& params);
    TServerResponse ProcessNfeConfigBuscar(const ordered_json& params);
    TServerResponse ProcessNfeConfigSalvar(const ordered_json& params);
    TServerResponse ProcessVexaflowAiBuscar(const ordered_json& params);
    TServerResponse ProcessVexaflowAiSalvar(const ordered_json& params);
    TServerResponse ProcessVexaflowAiRuntime(const ordered_json& params);

    TServerResponse SetStatus(const ordered_json& params, bool active);
    // Returns nothing, so the caller learns of a result only through audited, the one argument
    // taken by non-const reference. sql is a view: its text must outlive the call.
    void SaveFlagIfSent(
        const ordered_json& params, const std::string& member, std::string_view sql, ordered_json& audited
    );
};
