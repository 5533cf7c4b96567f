#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "agenda": the company's calendar events, read by period, fetched, created, edited and deleted, and the
// refresh of the sales orders' events.
class TCommandAgenda : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessPeriodo(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessSincronizarPedidos(const ordered_json& params);
};
