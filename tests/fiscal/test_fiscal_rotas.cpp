/*
 * Checks that command names lead to the expected command class, whatever their letter case.
 */
#include <gtest/gtest.h>

#include "server/uModuleTable.hpp"

namespace {
TEST(FiscalRoutes, ModuleRows) {
    // The dashboard class takes the exact name or one continued by an underscore: dashboard_resumo
    // matches, while dashboards falls to the general purchasing class.
    const struct {
        const char* Command;
        const char* ClassName;
    } cases[] = {
        {"fiscal.documento.listar", "TCommandFiscal"},
        {"Fiscal.VerificarServico", "TCommandFiscal"},
        {"compras.dashboard", "TCommandDashboardCompras"},
        {"COMPRAS.Dashboard", "TCommandDashboardCompras"},
        {"compras.dashboard_resumo", "TCommandDashboardCompras"},
        {"compras.dashboards", "TCommandCompras"},
        {"compras.listar", "TCommandCompras"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Command);
        const TRouteMatch m = FindRoute(c.Command);
        EXPECT_EQ(m.Kind, TRouteKind::rkFamily);
        EXPECT_EQ(m.ClassName, c.ClassName);
    }
    EXPECT_NE(FindRoute("fiscal.x").Factory, nullptr);
}
}  // namespace
