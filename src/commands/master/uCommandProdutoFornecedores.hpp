#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/uCommandBase.hpp"

// Score of a product row as a candidate for a supplier line, and the rules that matched, in rule order.
struct TCandidatoScore {
    int Score = 0;
    std::vector<std::string> Matches;
};

// ncm: the line's NCM; descricao and unidade: the line's description and unit, lower-cased; nome: the product's
// name; ncmProduto and codund: the row's NCM and unit code.
TCandidatoScore ScoreCandidato(
    std::string_view ncm,
    std::string_view descricao,
    std::string_view unidade,
    std::string_view nome,
    std::string_view ncmProduto,
    std::string_view codund
);

// A supplier line resolved to one internal product.
struct TItemResolvido {
    std::string MatchedBy;  // "FORNECEDOR_CODIGO", "GTIN" or "CODIGO_INTERNO"
    int CodPrd = 0;
};

// Module "produto", commands holding ".fornecedores.": the links between a supplier's item codes and the
// company's products, and the resolution of a supplier line to a product.
class TCommandProdutoFornecedores : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // In-process use by goods receipt, on the caller's own session: runs "produto.fornecedores.resolver" and
    // gives the product only for an exact match; any other outcome leaves the line unresolved.
    static std::optional<TItemResolvido> ResolverExato(
        TClientSessionManager& sessions, TDatabaseManager& pool, const std::string& token, const ordered_json& linha
    );

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessVincular(const ordered_json& params);
    TServerResponse ProcessDesvincular(const ordered_json& params);
    TServerResponse ProcessResolver(const ordered_json& params);

    ordered_json ResolverCandidatos(const std::string& ncm, const std::string& descricao, const std::string& unidade);
};
