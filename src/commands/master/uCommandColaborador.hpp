#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "colaborador": the employees of a company (number, name, e-mail and phone), answered in a fixed record.
class TCommandColaborador : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
};
