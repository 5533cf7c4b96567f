#include "commands/sales/uVendaFechamento.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"
#include "commands/uListLines.hpp"

namespace {
constexpr std::string_view kSqlFechamentoVendaBase =
#include "commands/sales/uVendaFechamentoSql.inc"
    ;

// One statement, so that it runs as one through the transaction helper; the file's own statements are all safe to
// run again.
const std::string& SqlFechamentoVenda() {
    static const std::string sql =
        "DO $fechamento_venda$\nBEGIN\n" + std::string(kSqlFechamentoVendaBase) + "\nEND\n$fechamento_venda$";
    return sql;
}
}  // namespace

void GarantirFechamentoVenda(TCommandBase& command) {
    command.EnsureOnce("vendas.fechamento", SqlFechamentoVenda());
}

namespace {
constexpr TSql kSqlLinhasDaVenda{"venda.linhas.contar", R"sql(
SELECT count(*) FROM vendas.vnditns WHERE codvnd = :codvnd
)sql"};
}  // namespace

void ConferirEspacoParaLinha(TCommandBase& command, int codvnd) {
    if (TCommandBase::ValueInt64(command.ExecuteScalar(kSqlLinhasDaVenda, {{"codvnd", codvnd}})) >=
        static_cast<int64_t>(kMaxLinhas))
        TCommandBase::Refuse(fmt::format("Venda excede o máximo de {} itens", kMaxLinhas));
}
