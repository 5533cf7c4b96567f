#pragma once

#include <cstdint>
#include <functional>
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

    // A change of the inventory's state: the status it must be in (else Recusa), audited as Action, answered as
    // Mensagem with the step's figure, which is also given under Chave.
    struct TMudancaEstado {
        std::string_view Action, Estado, Recusa, Mensagem, Chave;
    };
    // The change's writes on the locked inventory (cod, codemp, its row); its figure.
    using TPassoEstado = std::function<int64_t(TTransaction& tx, int cod, int codemp, const ordered_json& inv)>;
    // The request's inventory of its company, locked and changed by `step` while in the change's state.
    TServerResponse MudarEstado(const ordered_json& params, const TMudancaEstado& mudanca, const TPassoEstado& step);
};
