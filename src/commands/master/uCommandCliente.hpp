#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "cliente": the customer register, its credit limits, credit entries, extra addresses and contacts, and
// the customer roll and buyers reports.
class TCommandCliente : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessLimite(const ordered_json& params);
    TServerResponse ProcessCreditos(const ordered_json& params);
    TServerResponse ProcessEnderecos(const ordered_json& params);
    TServerResponse ProcessContatos(const ordered_json& params);
    TServerResponse ProcessBuscarPorCodigoFlow(const ordered_json& params);
    TServerResponse ProcessRelatorioCadastro(const ordered_json& params);
    TServerResponse ProcessRelatorioCompradores(const ordered_json& params);

    // The person type and documents of a create or change, normalised; a refusal raises the rule's message.
    void PrepararPessoa(const ordered_json& params, TSqlParams& values);
    // Rows of one customer's sub-table: only for a customer the session may see.
    TServerResponse ListarDoCliente(
        const ordered_json& params, const TSql& sql, const TSqlParams& extra, std::string_view key, std::string_view msg
    );
};
