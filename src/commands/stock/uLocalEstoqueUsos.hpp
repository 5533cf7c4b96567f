#pragma once

#include "commands/uRegistroEmUso.hpp"

// What names a stock location and is still open or may post into it. Documents and inventory counts carry a key to
// it; purchase receipts do not (a receipt keeps 0 until it is given one), but the write that names one holds the
// location's row until it commits. The other tables are held while a delete decides.
inline constexpr TUsoRegistro kUsosLocalEstoqueAbertos[] = {
    {"estoque.entsdaprd", "codlcstq = :cod", "documento(s) de estoque", true},
    {"estoque.inventario", "codlcstq = :cod", "inventário(s)", true},
    {"compras.entrada", "codlocstq = :cod", "entrada(s) de compra", true},
    {"servico.os_item", "codloc_estq = :cod", "item(ns) de ordem de serviço", true},
    {"vendas.parametros", "idlcstq = :cod", "parâmetro(s) comercial(is) que o usam como padrão", true},
};
// Movements carry no key either. Balances of 0 and the movements behind them do not keep a location in its own
// register's delete; the stock module's delete counts its movements first.
inline constexpr TUsoRegistro kMovimentosDoLocalEstoque[] = {
    {"estoque.mvprd", "codlcstq = :cod", "movimento(s) de estoque"},
};
inline constexpr auto kUsosLocalEstoque = JuntarUsos(kMovimentosDoLocalEstoque, kUsosLocalEstoqueAbertos);

inline constexpr TExclusaoGuardada kExclusaoLocalEstoque{
    .Tabela = "estoque.locstq",
    .Chave = "cod = :cod AND codemp = :codemp",
    .Usos = kUsosLocalEstoque,
    .Recusa = "Não é possível excluir: local possui {} {}",
};
