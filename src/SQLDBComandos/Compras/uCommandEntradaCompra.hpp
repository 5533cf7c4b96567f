#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "uCommandBase.hpp"

// Module "entrada": goods receipts (what arrived from a supplier before it is posted) with their lines, each
// matched to a company product by the product-supplier resolver or by a user, and the comparison of a receipt
// with its purchase order.
class TCommandEntradaCompra : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Header of the company's receipt `id`, or nothing.
    std::optional<ordered_json> CarregarEntrada(int id);
    // Lines of receipt `id` in line order, each with its product as the company sees it.
    ordered_json CarregarItens(int id);
    // Refreshes the divergences of receipt `identrada` against order `idcmp` (none below 1). Never raises: a
    // failure is logged and leaves the divergences as they were.
    void GerarDivergencias(int identrada, int idcmp);

private:
    // A supplier's NF-e from the incoming inbox turned into a receipt.
    TServerResponse ProcessImportarNfe(const ordered_json& params);

    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessAdicionarItem(const ordered_json& params);
    TServerResponse ProcessRemoverItem(const ordered_json& params);
    TServerResponse ProcessAlterarCfopItem(const ordered_json& params);
    TServerResponse ProcessResolverItem(const ordered_json& params);
    TServerResponse ProcessResolverTodos(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);

    // A supplier line's matching state and product.
    struct TResolucao {
        std::string Status = "PENDING";
        std::string MatchedBy;
        int CodPrd = 0;
    };
    // Offers one supplier line (orig_* keys) of supplier `idfrn` to the product-supplier resolver; only an exact
    // match places it, anything else (a failure included) leaves it pending.
    TResolucao RodaResolverItem(const ordered_json& linha, int idfrn);
    // Recomputes the status of the company's open receipt from its lines; `aposRemocao` gives "R" to one left
    // without lines.
    void AplicarRegraStatus(int identrada, bool aposRemocao);
};
