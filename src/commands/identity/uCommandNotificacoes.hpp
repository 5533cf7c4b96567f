#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "notificacoes": the notices of a company's users, kept so every station shows the same list.
class TCommandNotificacoes : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    // Failures are not caught here: they reach the router's error answer.
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessRegistrar(const ordered_json& params);
};
