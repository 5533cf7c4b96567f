#pragma once

#include <string>

#include "uCommandBase.hpp"

// Module "pdv": the point-of-sale station's actions.
class TCommandPDV : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessCaixaAberto(const ordered_json& params);
    TServerResponse ProcessSangria(const ordered_json& params);
    TServerResponse ProcessEntradaCaixa(const ordered_json& params);
    TServerResponse ProcessSaldoCaixa(const ordered_json& params);

    // Writes a withdrawal ('D') or entry ('C') line to a session in reach; the new line's number.
    int64_t InsertMovement(int codctrlcx, double valor, std::string_view stadebcrd, const std::string& hist);
};
