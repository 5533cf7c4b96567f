#pragma once

#include <string>

#include "commands/uCommandBase.hpp"

// Module "extrato": the cash and bank ledger: filtered pages with totals, postings, and the status moves open →
// reconciled → open and open → deleted → open. Only reconciled rows make up an account's balance.
class TCommandExtrato : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessConciliar(const ordered_json& params);
    TServerResponse ProcessDesfazer(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    // The written values of novo and alterar (all but status, dtalnc and the company).
    TSqlParams ReadLancamento(const ordered_json& params) const;
    // One status move over the request's "ids": the rows changed, answered with `message`. With `bloquear`, the rows
    // it would move are locked first, and a list holding one a settlement wrote is refused whole.
    TServerResponse MoverStatus(
        const ordered_json& params,
        const TSql& sql,
        std::string_view vazio,
        std::string_view message,
        const TSql* bloquear = nullptr
    );
};
