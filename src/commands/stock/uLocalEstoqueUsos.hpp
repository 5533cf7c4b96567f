#pragma once

#include "commands/uRegistroEmUso.hpp"

// What names a stock location. Documents and inventory counts carry a key to it; movements and purchase receipts
// do not (a receipt keeps 0 until it is given one), so their tables are held while a delete decides.
inline constexpr TUsoRegistro kUsosLocalEstoque[] = {
    {"estoque.mvprd", "codlcstq = :cod", "movimento(s) de estoque"},
    {"estoque.entsdaprd", "codlcstq = :cod", "documento(s) de estoque", true},
    {"estoque.inventario", "codlcstq = :cod", "inventário(s)", true},
    {"compras.entrada", "codlocstq = :cod", "entrada(s) de compra"},
    {"servico.os_item", "codloc_estq = :cod", "item(ns) de ordem de serviço"},
    {"vendas.parametros", "idlcstq = :cod", "parâmetro(s) comercial(is) que o usam como padrão"},
};
// Balances of 0 and the movements behind them do not keep a location in its own register's delete; what is still
// open or may post into it does.
inline constexpr std::span<const TUsoRegistro> kUsosLocalEstoqueAbertos{
    kUsosLocalEstoque + 1, std::size(kUsosLocalEstoque) - 1};
