/*
 * Declares a handler class that adds no state of its own: Execute is the one public method it
 * declares, and it routes a command name to one of the private handlers.
 */
#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "prazo": the payment terms of the session's company.
class TCommandPrazoPgto : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
};
