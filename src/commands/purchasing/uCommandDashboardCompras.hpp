#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Purchasing dashboard ("compras.dashboard_*" reports and the "compras.dashboard" panel): read-only figures over
// the company's purchase orders and quotations.
class TCommandDashboardCompras : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    // Appends the period condition on `dateField` (fixed text) and binds its values.
    static void ApplyPeriodFilter(
        std::string& sql, TSqlParams& args, const ordered_json& params, std::string_view dateField
    );
    // Rows of a report: the company's statement `head`, its period condition when asked, then `tail`.
    ordered_json Report(
        std::string_view name,
        std::string_view head,
        std::string_view tail,
        const ordered_json& params,
        bool periodo,
        TSqlParams args = {}
    );

    // The panel's order figures, and the two counts its alerts reuse.
    struct TPainel {
        ordered_json Kpis;
        ordered_json Resumo;
        int64_t EntregaVencida = 0;
        int64_t Parados30 = 0;
    };
    TPainel PainelPedidos(const TSqlParams& empresa, const TSqlParams& periodo);
    ordered_json PainelCotacoes(const TSqlParams& empresa);
    ordered_json PainelAlertas(const TPainel& painel, const ordered_json& cotacoes, const TSqlParams& empresa);
    ordered_json PainelLista(std::string_view figura, const TSql& sql, const TSqlParams& args);

    TServerResponse ProcessDashboard(const ordered_json& params);
    TServerResponse ProcessKpis(const ordered_json& params);
    TServerResponse ProcessPorStatus(const ordered_json& params);
    TServerResponse ProcessMensal(const ordered_json& params);
    TServerResponse ProcessTopFornecedores(const ordered_json& params);
    TServerResponse ProcessTopProdutos(const ordered_json& params);
    TServerResponse ProcessPrazoEntrega(const ordered_json& params);
    TServerResponse ProcessCotacoes(const ordered_json& params);
    TServerResponse ProcessPedidosAbertos(const ordered_json& params);
    TServerResponse ProcessPagamentos(const ordered_json& params);
};
