#include "commands/sales/uVendaFechamento.hpp"

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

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
