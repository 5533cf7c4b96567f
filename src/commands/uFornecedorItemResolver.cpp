/*
 * Turns a supplier's line into one of the company's products, or into a ranked list of guesses.
 * Exato tries exact keys from the most to the least specific, and a rule counts only when its
 * statement returns a single row. ResolverExato narrows that answer to a rule name and a product
 * code. Candidatos works apart from them: it fetches rows loosely by NCM or description, rates
 * them in memory with ScoreCandidato and keeps the best. The statements take products of the
 * current company and those shared through multemp = 'T'.
 */
#include "commands/uFornecedorItemResolver.hpp"

#include <algorithm>

#include "core/uplatform.hpp"

namespace {
// Applied after scoring, so the cut falls on the ranked list and not on the up to 50 rows the
// statement returns.
constexpr size_t kMaxCandidatos = 10;

// The first n characters of a UTF-8 text, never cutting one in half (a cut one is refused by the database).
std::string_view Utf8Prefix(std::string_view s, size_t n) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted, and the cut
    // falls at the lead byte of character n + 1. With "ação" and n = 2, the lead bytes are at 0, 1
    // and 3: the third finds chars at 2 and the result is the first 3 bytes, "aç".
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) return s.substr(0, i);
    }
    return s;
}

size_t Utf8Length(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}
}  // namespace

// Adds up independent rules, from 0 to 60 points: NCM 20, description 30 or 15, unit 10. For equal
// NCMs, the description "parafuso sextavado" and the name "Parafuso M8", the whole description is
// not found but its prefix "parafu" is, giving 20 + 15 = 35 with matches NCM and
// DESCRICAO_PARCIAL.
TCandidatoScore ScoreCandidato(
    std::string_view ncm,
    std::string_view descricao,
    std::string_view unidade,
    std::string_view nome,
    std::string_view ncmProduto,
    std::string_view codund
) {
    TCandidatoScore s;
    const std::string nomeMinusculo = ToLowerAscii(nome);
    if (!ncm.empty() && ncm == ncmProduto) {
        s.Score += 20;
        s.Matches.emplace_back("NCM");
    }
    // An empty text is found in every string, so the emptiness test keeps a line without a
    // description from scoring on every product.
    if (!descricao.empty() && nomeMinusculo.find(descricao) != std::string::npos) {
        s.Score += 30;
        s.Matches.emplace_back("DESCRICAO_EXATA");
    } else if (Utf8Length(descricao) >= 4 && nomeMinusculo.find(Utf8Prefix(descricao, 6)) != std::string::npos) {
        s.Score += 15;
        s.Matches.emplace_back("DESCRICAO_PARCIAL");
    }
    if (!unidade.empty() && ToLowerAscii(codund).find(unidade) != std::string::npos) {
        s.Score += 10;
        s.Matches.emplace_back("UNIDADE");
    }
    return s;
}

namespace {
// The product of a link sits in the link's codemp_produto, read through the row as JSON so the statement also runs
// where that column does not exist yet (then the link's own company).
constexpr TSql kSqlPorCodigoFornecedor{"produto.fornecedores.resolver.codigo", R"sql(
SELECT pf.id AS vinculo_id, pf.codprd, pf.fator, pf.und_frn, p.nome AS nome_produto,
       COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm
  FROM estoque.produto_fornecedores pf
  JOIN estoque.prdto p ON p.codemp = COALESCE(CAST(to_jsonb(pf) ->> 'codemp_produto' AS integer), pf.codemp) AND p.cod = pf.codprd
 WHERE pf.codemp = :codemp AND pf.codfrn = :codfrn AND pf.cod_frn = :cod_frn AND pf.ativo = TRUE
   AND (p.codemp = :codemp OR p.multemp = 'T')
 LIMIT 2
)sql"};
// Returns fator 1 and an empty und_frn so that its row offers the same conversion fields as a
// link's row. LIMIT 2 is enough to tell a single match from an ambiguous one.
constexpr TSql kSqlPorGtin{"produto.fornecedores.resolver.gtin", R"sql(
SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm,
       1 AS fator, '' AS und_frn
  FROM estoque.prdto p
 WHERE p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codbrras = :chave
 LIMIT 2
)sql"};
constexpr TSql kSqlPorCodigoInterno{"produto.fornecedores.resolver.interno", R"sql(
SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm,
       1 AS fator, '' AS und_frn
  FROM estoque.prdto p
 WHERE p.staprod = TRUE AND (p.codemp = :codemp OR p.multemp = 'T') AND p.codint = :chave
 LIMIT 2
)sql"};
// A learnt link never overwrites nor reactivates an existing one.
constexpr TSql kSqlAprenderVinculo{"produto.fornecedores.resolver.aprender", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, fator, ativo, dtacd)
VALUES (:codemp, :codprd, :codfrn, :cod_frn, :desc_frn, 1, TRUE, now())
ON CONFLICT (codemp, codfrn, cod_frn) DO NOTHING
)sql"};
// An empty :prefixo would make the pattern '%%', which matches every name, hence the <> '' guards
// on both keys. The limit applies in code order, before any scoring.
constexpr TSql kSqlCandidatos{"produto.fornecedores.resolver.candidatos", R"sql(
SELECT p.cod AS codprd, p.nome AS nome_produto, COALESCE(p.codbrras, '') AS gtin, COALESCE(p.codint, '') AS cod_int,
       COALESCE(p.ncm, '') AS ncm, p.codund
  FROM estoque.prdto p
 WHERE (p.codemp = :codemp OR p.multemp = 'T') AND p.staprod = TRUE
   AND ((CAST(:ncm AS text) <> '' AND p.ncm = :ncm)
        OR (CAST(:prefixo AS text) <> '' AND LOWER(p.nome) LIKE '%' || :prefixo || '%'))
 ORDER BY p.cod
 LIMIT 50
)sql"};
}  // namespace

std::optional<TProdutoExato> TFornecedorItemResolver::Exato(const TLinhaFornecedor& linha) {
    const int codemp = FCommand.CurrentCompanyID();
    if (!linha.CodigoFrn.empty()) {
        ordered_json rows = FCommand.ExecuteQuery(
            kSqlPorCodigoFornecedor, {{"codemp", codemp}, {"codfrn", linha.CodFrn}, {"cod_frn", linha.CodigoFrn}}
        );
        // No row, or two, means the key does not single out a product: the search goes on with the
        // next rule instead of picking one.
        if (rows.size() == 1) return TProdutoExato{"FORNECEDOR_CODIGO", std::move(rows[0])};
    }
    if (!linha.Gtin.empty()) {
        ordered_json rows = FCommand.ExecuteQuery(kSqlPorGtin, {{"codemp", codemp}, {"chave", linha.Gtin}});
        if (rows.size() == 1) {
            // Must come before the return below, which moves rows[0] away. Without a supplier's
            // code there is nothing to link.
            if (!linha.CodigoFrn.empty()) AprenderVinculo(linha, TCommandBase::ReadInt(rows[0], "codprd"));
            return TProdutoExato{"GTIN", std::move(rows[0])};
        }
    }
    if (!linha.CodInt.empty()) {
        ordered_json rows = FCommand.ExecuteQuery(kSqlPorCodigoInterno, {{"codemp", codemp}, {"chave", linha.CodInt}});
        if (rows.size() == 1) return TProdutoExato{"CODIGO_INTERNO", std::move(rows[0])};
    }
    return std::nullopt;
}

void TFornecedorItemResolver::AprenderVinculo(const TLinhaFornecedor& linha, int codprd) {
    // Learning is a side benefit: its failure never costs the match, nor the caller's transaction (a savepoint
    // there). The failed statement is logged by the command base.
    try {
        FCommand.InTransaction([&](TTransaction& tx) {
            tx.Command(
                kSqlAprenderVinculo,
                {{"codemp", FCommand.CurrentCompanyID()},
                 {"codprd", codprd},
                 {"codfrn", linha.CodFrn},
                 {"cod_frn", linha.CodigoFrn},
                 {"desc_frn", linha.DescricaoFrn}}
            );
        });
    } catch (const std::exception&) {
    }
}

ordered_json TFornecedorItemResolver::Candidatos(const TLinhaFornecedor& linha) {
    if (linha.Ncm.empty() && linha.Descricao.empty()) return ordered_json::array();
    // Has to outlive pontuados, whose entries point into it. The description is cut to 40
    // characters here, while scoring receives it whole.
    const ordered_json rows = FCommand.ExecuteQuery(
        kSqlCandidatos,
        {{"codemp", FCommand.CurrentCompanyID()},
         {"ncm", linha.Ncm},
         {"prefixo", std::string(Utf8Prefix(linha.Descricao, 40))}}
    );
    struct TPontuado {
        const ordered_json* Row;
        TCandidatoScore Score;
    };
    std::vector<TPontuado> pontuados;
    for (const ordered_json& row : rows) {
        // The row is const, so operator[] requires the key to exist: codund has to stay in the
        // statement's select list. A value that is not an integer becomes an empty code, which
        // earns no unit points.
        const ordered_json& codund = row["codund"];
        TCandidatoScore s = ScoreCandidato(
            linha.Ncm,
            linha.Descricao,
            linha.Unidade,
            TCommandBase::ReadText(row, "nome_produto"),
            TCommandBase::ReadText(row, "ncm"),
            codund.is_number_integer() ? std::to_string(codund.get<int64_t>()) : std::string()
        );
        if (s.Score > 0) pontuados.push_back({&row, std::move(s)});
    }
    // Stable, so equal scores keep the statement's order by product code: codes 5, 8 and 9 scoring
    // 20, 35 and 20 come out as 8, 5, 9.
    std::stable_sort(pontuados.begin(), pontuados.end(), [](const TPontuado& a, const TPontuado& b) {
        return a.Score.Score > b.Score.Score;
    });
    ordered_json candidatos = ordered_json::array();
    for (const TPontuado& p : pontuados) {
        if (candidatos.size() == kMaxCandidatos) break;
        candidatos.push_back(
            {{"codprd", (*p.Row)["codprd"]},
             {"nome_produto", (*p.Row)["nome_produto"]},
             {"gtin", (*p.Row)["gtin"]},
             {"ncm", (*p.Row)["ncm"]},
             {"score", p.Score.Score},
             {"matches", p.Score.Matches}}
        );
    }
    return candidatos;
}

std::optional<TItemResolvido> TFornecedorItemResolver::ResolverExato(const TLinhaFornecedor& linha) {
    // Exato does not check the supplier itself and could still match by GTIN or internal code;
    // stopping here also means no link is learnt for supplier 0.
    if (linha.CodFrn == 0) return std::nullopt;
    const std::optional<TProdutoExato> achado = Exato(linha);
    if (!achado) return std::nullopt;
    const int codprd = TCommandBase::ReadInt(achado->Produto, "codprd");
    // A row whose code is not positive counts as unresolved, so a returned CodPrd is at least 1.
    if (codprd < 1) return std::nullopt;
    return TItemResolvido{std::string(achado->MatchedBy), codprd};
}
