#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "docfinanceiro": the per-company inbox of uploaded supplier bills and payment receipts, their readings,
// the per-supplier posting rules and the posting (integracao.doc_processar).
class TCommandDocumentoFinanceiro : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // The registry's answer for a supplier CNPJ as JSON text, "{}" unless the CNPJ is valid, no supplier visible
    // to the company has it and the registry answers an object of that CNPJ. Never raises for the peer.
    std::string SupplierRegistry(const std::string& cnpj);

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);
    TServerResponse ProcessRegras(const ordered_json& params);
    TServerResponse ProcessRemoverRegra(const ordered_json& params);
    TServerResponse ProcessReceber(const ordered_json& params);
    TServerResponse ProcessExtracao(const ordered_json& params);
    TServerResponse ProcessErro(const ordered_json& params);
    TServerResponse ProcessIgnorar(const ordered_json& params);
    TServerResponse ProcessLimpar(const ordered_json& params);
    TServerResponse ProcessRegra(const ordered_json& params);
    TServerResponse ProcessProcessar(const ordered_json& params);
    TServerResponse ProcessDesconhecido(const ordered_json& params);

    // Session user and company present, then FIN_PAGAR / consulta, then the action's own right (when given).
    void Autorizar(std::string_view modulo = {}, std::string_view acao = {});
    void RequirePermission(std::string_view modulo, std::string_view acao);
};
