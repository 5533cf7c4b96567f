#pragma once

#include "commands/uCommandBase.hpp"

// The list and the figures of the fiscal document index; reached only through the module "fiscal".
class TCommandFiscalDocumento : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessKpis(const ordered_json& params);
};
