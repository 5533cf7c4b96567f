/*
 * Declares the handler whose Execute picks one of four private methods by command name; two read
 * the current company's certificate state, and two change it, each building its own response.
 */
#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "certificado": the digital certificate of the session's current company.
class TCommandCertificado : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessVerificar(const ordered_json& params);
    TServerResponse ProcessInfo(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessRemover(const ordered_json& params);
};
