#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "cotacao": purchase quotations, read only; a quotation's lines carry their suppliers' offers, cheapest
// first.
class TCommandCotacao : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
};
