#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "fornecedor": the supplier register with its extra addresses and contacts.
class TCommandFornecedor : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessEnderecos(const ordered_json& params);
    TServerResponse ProcessContatos(const ordered_json& params);

    // The written columns of a create or change, as a full replacement (absent keys take their defaults).
    TSqlParams ReadCampos(const ordered_json& params) const;
    // Rows of one supplier's sub-table, only for a supplier the session may see.
    TServerResponse ListarDoFornecedor(
        const ordered_json& params, const TSql& sql, std::string_view key, std::string_view msg
    );
};
