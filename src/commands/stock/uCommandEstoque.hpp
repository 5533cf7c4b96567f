#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "estoque" (all but the dashboard): the movement ledger and its balances, stock locations, and entry and
// exit documents that post movements when finished.
class TCommandEstoque : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessMvBuscar(const ordered_json& params);
    TServerResponse ProcessMvObter(const ordered_json& params);
    TServerResponse ProcessMvNovo(const ordered_json& params);
    TServerResponse ProcessMvAlterar(const ordered_json& params);
    TServerResponse ProcessMvListar(const ordered_json& params);
    TServerResponse ProcessMvExcluir(const ordered_json& params);
    TServerResponse ProcessSaldo(const ordered_json& params);
    TServerResponse ProcessSaldoLista(const ordered_json& params);
    TServerResponse ProcessExtrato(const ordered_json& params);
    TServerResponse ProcessLocBuscar(const ordered_json& params);
    TServerResponse ProcessLocObter(const ordered_json& params);
    TServerResponse ProcessLocNovo(const ordered_json& params);
    TServerResponse ProcessLocAlterar(const ordered_json& params);
    TServerResponse ProcessLocListar(const ordered_json& params);
    TServerResponse ProcessLocExcluir(const ordered_json& params);
    TServerResponse ProcessAjustarSaldo(const ordered_json& params);
    TServerResponse ProcessEntSdaListar(const ordered_json& params);
    TServerResponse ProcessDocListar(const ordered_json& params);
    TServerResponse ProcessDocCriar(const ordered_json& params);
    TServerResponse ProcessDocExcluir(const ordered_json& params);
    TServerResponse ProcessDocFinalizar(const ordered_json& params);
    TServerResponse ProcessDocDesfin(const ordered_json& params);
    TServerResponse ProcessDocItensObter(const ordered_json& params);
    TServerResponse ProcessDocItemAdd(const ordered_json& params);
    TServerResponse ProcessDocItemDel(const ordered_json& params);

    // The request's "codemp" (default: the session's company), refused unless the session may enter it.
    int ReadCodEmp(const ordered_json& params);

    // The refusal for a stock document a goods receipt points to (its movements included), if it is one.
    std::optional<std::string> RecusaDocumentoDeEntrada(int codentsdaprd);
    // Refuses with the product's "não encontrado" when a line of the document names one no longer there.
    void ExigirProdutosDoDocumento(TTransaction& tx, int cod);
};
