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

// A supplier's line as the resolver reads it; blank texts take no part.
struct TLinhaFornecedor {
    int CodFrn = 0;         // the supplier
    std::string CodigoFrn;  // the supplier's item code
    std::string Gtin;
    std::string CodInt;  // the company's internal code
    std::string Ncm;
    std::string Descricao;     // lower-cased and trimmed
    std::string Unidade;       // lower-cased and trimmed
    std::string DescricaoFrn;  // as given: stored by a link learnt from the GTIN
};

// A line matched to exactly one product: by which rule, and the product's row.
struct TProdutoExato {
    std::string_view MatchedBy;  // "FORNECEDOR_CODIGO", "GTIN" or "CODIGO_INTERNO"
    ordered_json Produto;
};

// A supplier line resolved to one internal product.
struct TItemResolvido {
    std::string MatchedBy;
    int CodPrd = 0;
};

// Resolution of a supplier line to one of the company's products, for every family that needs it (the supplier
// codes register, goods receipts). Runs on the caller's connection, inside the caller's transaction when there is
// one; the company is the caller's session company.
class TFornecedorItemResolver {
public:
    explicit TFornecedorItemResolver(TCommandBase& command) : FCommand(command) {}

    // The one product the line names, by the supplier's code, the GTIN or the internal code, in that order. A match
    // by GTIN of a line with a supplier's code learns that code for next time (never overwriting a link).
    std::optional<TProdutoExato> Exato(const TLinhaFornecedor& linha);
    // At most 10 products resembling the line by NCM, description and unit, best first; no statement without an
    // NCM or a description.
    ordered_json Candidatos(const TLinhaFornecedor& linha);
    // Only an exact match of a line with a supplier places it; anything else leaves it unresolved.
    std::optional<TItemResolvido> ResolverExato(const TLinhaFornecedor& linha);

private:
    void AprenderVinculo(const TLinhaFornecedor& linha, int codprd);

    TCommandBase& FCommand;
};
