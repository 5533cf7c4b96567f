#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "empresamgr": the companies of the session company's group and which users may enter them.
class TCommandEmpresaMgr : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessListarUsuarios(const ordered_json& params);
    TServerResponse ProcessSalvarAcesso(const ordered_json& params);

    // idcliente of the session's company; 0 when it has none or the company does not exist.
    int GetIdClienteAtual();
    // Whether codemp is a company of the session's group that the session's user may enter (a session without a
    // group has none).
    bool IsCompanyOfGroup(int codemp);
};
