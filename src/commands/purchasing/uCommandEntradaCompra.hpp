#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "entrada": goods receipts (what arrived from a supplier before it is posted) with their lines, each
// matched to a company product by the supplier-item resolver or by a user; confirming one posts it
// (TEntradaCompraLancamento).
class TCommandEntradaCompra : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    // A supplier's NF-e from the incoming inbox turned into a receipt.
    TServerResponse ProcessImportarNfe(const ordered_json& params);
    // The XML of the company's inbox document of the key (else of the id); refused when missing or empty.
    std::string XmlDaNfe(int idemp, const std::string& chave, const std::string& idDoc);

    TServerResponse ProcessIniciar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessAdicionarItem(const ordered_json& params);
    TServerResponse ProcessRemoverItem(const ordered_json& params);
    TServerResponse ProcessAlterarCfopItem(const ordered_json& params);
    TServerResponse ProcessResolverItem(const ordered_json& params);
    TServerResponse ProcessResolverTodos(const ordered_json& params);
    TServerResponse ProcessCancelar(const ordered_json& params);
    TServerResponse ProcessConfirmar(const ordered_json& params);
    TServerResponse ProcessCadastrarProdutoItem(const ordered_json& params);
    TServerResponse ProcessAtualizarPrecos(const ordered_json& params);
    TServerResponse ProcessListarFaturas(const ordered_json& params);
    TServerResponse ProcessSalvarFatura(const ordered_json& params);
    TServerResponse ProcessExcluirFatura(const ordered_json& params);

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
