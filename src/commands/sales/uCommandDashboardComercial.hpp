#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

struct TFiltroSql;

// Modules "dashboard" and "comercial": read-only sales reports, the commercial panel and the alert list.
class TCommandDashboardComercial : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Whether the session's user may read a dashboard resource.
    bool ValidatePermission(const ordered_json& params, std::string_view requiredPermission);

private:
    struct TRelatorio {
        std::string_view Comando;
        std::string_view Prefixo;
        std::string_view LinhaErro;
        bool Auditoria = false;
    };
    template <typename F>
    TServerResponse Relatorio(const TRelatorio& r, const ordered_json& params, F&& corpo);
    ordered_json Consultar(const TFiltroSql& q, std::string_view rotulo = "SQL FINAL: ");
    void FiltroEmpresa(TFiltroSql& q);

    TServerResponse ProcessVendasMensais(const ordered_json& params);
    TServerResponse ProcessVendasProduto(const ordered_json& params);
    TServerResponse ProcessMetasVendedores(const ordered_json& params);
    TServerResponse ProcessTopClientes(const ordered_json& params);
    TServerResponse ProcessKPIs(const ordered_json& params);
    TServerResponse ProcessStatus(const ordered_json& params);
    TServerResponse ProcessVendasCanal(const ordered_json& params);
    TServerResponse ProcessVendasHoraDia(const ordered_json& params);
    TServerResponse ProcessPerformanceVendedores(const ordered_json& params);
    TServerResponse ProcessEvolucaoMensal(const ordered_json& params);
    TServerResponse ProcessVendasRegiao(const ordered_json& params);
    TServerResponse ProcessVendasCategoria(const ordered_json& params);
    TServerResponse ProcessVendasFormaPagamento(const ordered_json& params);
    TServerResponse ProcessDevolucoes(const ordered_json& params);
    TServerResponse ProcessComissoes(const ordered_json& params);
    TServerResponse ProcessMargemLucro(const ordered_json& params);
    TServerResponse ProcessMixProdutos(const ordered_json& params);
    TServerResponse ProcessSazonalidade(const ordered_json& params);
    TServerResponse ProcessPrevisaoVendas(const ordered_json& params);
    TServerResponse ProcessComparativoPeriodos(const ordered_json& params);
    TServerResponse ProcessFunilVendas(const ordered_json& params);
    TServerResponse ProcessRetencaoClientes(const ordered_json& params);
    TServerResponse ProcessLTV(const ordered_json& params);
    TServerResponse ProcessRFV(const ordered_json& params);
    TServerResponse ProcessCohortAnalysis(const ordered_json& params);
    TServerResponse ProcessABCClassification(const ordered_json& params);
    TServerResponse ProcessProdutosRelacionados(const ordered_json& params);
    TServerResponse ProcessPrevisaoEstoque(const ordered_json& params);
    TServerResponse ProcessOrcamentos(const ordered_json& params);
    TServerResponse ProcessPedidosAbertos(const ordered_json& params);
    TServerResponse ProcessProdutosTop(const ordered_json& params);
    TServerResponse ProcessAlertas(const ordered_json& params);
    TServerResponse ProcessDashboardComercial(const ordered_json& params);
};
