#pragma once

#include <string>

#include "commands/uCommandBase.hpp"

// Module "financeiro": the analytic reports over the company's titles, the finance home panel and the tenant's
// payment-method register.
class TCommandDashboardFinanceiro : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessSaldoAtual(const ordered_json& params);
    TServerResponse ProcessContasReceber(const ordered_json& params);
    TServerResponse ProcessContasPagar(const ordered_json& params);
    TServerResponse ProcessFluxoCaixa(const ordered_json& params);
    TServerResponse ProcessInadimplencia(const ordered_json& params);
    TServerResponse ProcessReceitasPorCategoria(const ordered_json& params);
    TServerResponse ProcessDespesasPorCategoria(const ordered_json& params);
    TServerResponse ProcessExtratoPeriodo(const ordered_json& params);
    TServerResponse ProcessTitulosVencidos(const ordered_json& params);
    TServerResponse ProcessProjecaoPagamentos(const ordered_json& params);
    TServerResponse ProcessDashboard(const ordered_json& params);
    TServerResponse ProcessFrmPgtoListar(const ordered_json& params);
    TServerResponse ProcessFrmPgtoSalvar(const ordered_json& params);
    TServerResponse ProcessFrmPgtoExcluir(const ordered_json& params);

    // The receivable or payable list (the two differ in kind, party table and origin column).
    TServerResponse ContasPorTipo(const ordered_json& params, bool receber);
    // The revenue or expense categories.
    TServerResponse Categorias(const ordered_json& params, bool receitas);
};
