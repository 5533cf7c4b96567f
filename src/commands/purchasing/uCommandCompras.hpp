#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "compras" (except its dashboard): purchase orders with their numbered lines, the supplier search used
// while typing an order, and receiving against an order, which creates a goods receipt already matched.
class TCommandCompras : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Totals of the company's order `id` from its lines; the rows changed.
    int RecalcularTotais(int id);
    // Moves the company's order to "P" or "F" from what its receipts brought; unchanged while nothing arrived.
    void AtualizarStatusPedido(int id);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessListarItens(const ordered_json& params);
    TServerResponse ProcessItemInserir(const ordered_json& params);
    TServerResponse ProcessItemExcluir(const ordered_json& params);
    TServerResponse ProcessListarFornecedores(const ordered_json& params);
    TServerResponse ProcessReceber(const ordered_json& params);
};
