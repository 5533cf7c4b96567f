#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "produto", commands holding ".fornecedores.": the links between a supplier's item codes and the
// company's products, and the resolution of a supplier line to a product (TFornecedorItemResolver).
class TCommandProdutoFornecedores : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessVincular(const ordered_json& params);
    TServerResponse ProcessDesvincular(const ordered_json& params);
    TServerResponse ProcessResolver(const ordered_json& params);
};
