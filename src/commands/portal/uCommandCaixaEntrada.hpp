#pragma once

#include <cstdint>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "caixaentrada": the company's integration inbox (entries posted by the server and by integrations),
// listed, summarised, opened, posted, moved between statuses, assigned and followed in a history.
class TCommandCaixaEntrada : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessResumo(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessPublicar(const ordered_json& params);
    TServerResponse ProcessStatus(const ordered_json& params);
    TServerResponse ProcessAtribuir(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);

    // One history row of the session's company and user; failures reach the calling handler.
    void RegistrarHistorico(
        int64_t id,
        std::string_view anterior,
        std::string_view novo,
        std::string_view acao,
        std::string_view observacao,
        std::string_view usuarioNome
    );
};
