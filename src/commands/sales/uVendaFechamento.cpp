/*
 * Installs the sale-closing SQL in the database and, inside the caller's transaction, checks a
 * sale's instalment rows against the cap or sums those that are its own.
 */
#include "commands/sales/uVendaFechamento.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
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
    // The named dollar-quote tag lets the included text use $$ itself; this same tag inside it
    // would end the block early.
    static const std::string sql =
        "DO $fechamento_venda$\nBEGIN\n" + std::string(kSqlFechamentoVendaBase) + "\nEND\n$fechamento_venda$";
    return sql;
}

// The count sits in a subquery because PostgreSQL refuses FOR UPDATE beside an aggregate; the vnd
// row stays locked until the transaction ends.
constexpr TSql kSqlParcelasContar{"pedido.parcelas.contar", R"sql(
SELECT (SELECT count(*) FROM vendas.extrcxfrmpgto x WHERE x.codvnd = v.cod) AS n
  FROM vendas.vnd v WHERE v.cod = :codvnd FOR UPDATE
)sql"};

// With no matching rows sum gives NULL, turned into 0 here.
constexpr TSql kSqlParcelasProprias{"venda.parcelas.proprias", R"sql(
SELECT CAST(COALESCE(sum(x.vlrtot), 0) AS float8) AS soma
  FROM vendas.extrcxfrmpgto x
 WHERE x.codvnd = :codvnd AND x.codctrlcx IS NULL AND COALESCE(x.vlrtot, 0) > 0
)sql"};
}  // namespace

std::string RecusaParcelasAlemDoMaximo(TTransaction& tx, int codvnd) {
    const std::optional<ordered_json> row = tx.QueryOne(kSqlParcelasContar, {{"codvnd", codvnd}});
    // An unknown codvnd gives no row, so it counts as 0 and is not refused.
    const int64_t n = row ? TCommandBase::ReadInt64(*row, "n") : 0;
    if (n <= static_cast<int64_t>(kMaxLinhas)) return {};
    return fmt::format("Pedido com {} parcelas excede o máximo de {} parcelas", n, kMaxLinhas);
}

double ParcelasPropriasDaVenda(TTransaction& tx, int codvnd) {
    const std::optional<ordered_json> row = tx.QueryOne(kSqlParcelasProprias, {{"codvnd", codvnd}});
    return row ? TCommandBase::ReadDecimal(*row, "soma") : 0;
}

void GarantirFechamentoVenda(TCommandBase& command) {
    command.EnsureOnce("vendas.fechamento", SqlFechamentoVenda());
}
