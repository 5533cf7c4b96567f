#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "inventario": counts of one location's stock, from preparation through counting and review to the
// adjustment movements written when finished.
class TCommandInventario : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessLancar(const ordered_json& params);
    TServerResponse ProcessConferir(const ordered_json& params);
    TServerResponse ProcessFinalizar(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);

    // The request's "codemp" (default: the session's company), refused unless the session may enter it.
    int ReadCodEmp(const ordered_json& params);
};
