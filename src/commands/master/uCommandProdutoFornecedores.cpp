#include "commands/master/uCommandProdutoFornecedores.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/ulogger.hpp"

namespace {
constexpr size_t kMaxCandidatos = 10;

// The first n characters of a UTF-8 text, never cutting one in half (a cut one is refused by the database).
std::string_view Utf8Prefix(std::string_view s, size_t n) {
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
// The product of a link sits in the link's codemp_produto, read through the row as JSON so the statements also
// run where that column does not exist yet (then the link's own company).
constexpr TSql kSqlListar{"produto.fornecedores.listar", R"sql(
SELECT pf.id, pf.codemp, pf.codprd, pf.codfrn, pf.cod_frn, pf.desc_frn, pf.und_frn, COALESCE(pf.fator, 1) AS fator,
       pf.ativo, pf.dtacd, COALESCE(p.nome, '') AS nome_produto,
       COALESCE(p.und_nome, CAST(p.codund AS text), '') AS und_produto,
       COALESCE(NULLIF(f.nomefnt, ''), f.nome, '') AS nome_fornecedor
  FROM estoque.produto_fornecedores pf
  LEFT JOIN estoque.prdto p ON p.codemp = COALESCE(CAST(to_jsonb(pf) ->> 'codemp_produto' AS integer), pf.codemp) AND p.cod = pf.codprd
  LEFT JOIN geral.frndor f ON f.cod = pf.codfrn
 WHERE pf.codemp = :codemp AND pf.ativo = TRUE
   AND (CAST(:codprd AS integer) <= 0 OR pf.codprd = :codprd)
   AND (CAST(:codfrn AS integer) <= 0 OR pf.codfrn = :codfrn)
 ORDER BY pf.codfrn, pf.cod_frn
)sql"};
}  // namespace

TServerResponse TCommandProdutoFornecedores::ProcessListar(const ordered_json& params) {
    ordered_json rows = ExecuteQuery(
        kSqlListar,
        {{"codemp", CurrentCompanyID()},
         {"codprd", ReadInt(params, "codprd", 0)},
         {"codfrn", ReadInt(params, "codfrn", 0)}}
    );
    return Ok("Vínculos carregados", {{"vinculos", std::move(rows)}});
}

namespace {
constexpr TSql kSqlVincular{"produto.fornecedores.vincular", R"sql(
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, fator, ativo, dtacd)
VALUES (:codemp, :codprd, :codfrn, :cod_frn, :desc_frn, :und_frn, :fator, TRUE, now())
ON CONFLICT (codemp, codfrn, cod_frn) DO UPDATE
   SET codprd = EXCLUDED.codprd, desc_frn = EXCLUDED.desc_frn, und_frn = EXCLUDED.und_frn,
       fator = EXCLUDED.fator, ativo = TRUE, dtaalt = now()
RETURNING id
)sql"};
}  // namespace

TServerResponse TCommandProdutoFornecedores::ProcessVincular(const ordered_json& params) {
    const int codprd = ReadInt(params, "codprd", 0);
    const int codfrn = ReadInt(params, "codfrn", 0);
    const std::string codFrn = ReadText(params, "cod_frn", {}, true);
    double fator = ReadDecimal(params, "fator", 1);
    if (codprd == 0) Refuse("codprd é obrigatório");
    if (codfrn == 0) Refuse("codfrn é obrigatório");
    if (codFrn.empty()) Refuse("cod_frn é obrigatório");
    if (!(fator > 0)) fator = 1;
    const ordered_json id = ExecuteScalar(
        kSqlVincular,
        {{"codemp", CurrentCompanyID()},
         {"codprd", codprd},
         {"codfrn", codfrn},
         {"cod_frn", codFrn},
         {"desc_frn", ReadText(params, "desc_frn", {}, true)},
         {"und_frn", ReadText(params, "und_frn", {}, true)},
         {"fator", fator}}
    );
    return Ok("Vínculo salvo", {{"id", id.is_number_integer() ? id.get<int>() : 0}});
}

namespace {
constexpr TSql kSqlDesvincular{"produto.fornecedores.desvincular", R"sql(
UPDATE estoque.produto_fornecedores SET ativo = FALSE, dtaalt = now() WHERE id = :id AND codemp = :codemp
)sql"};
}  // namespace

TServerResponse TCommandProdutoFornecedores::ProcessDesvincular(const ordered_json& params) {
    const int id = ReadInt(params, "id", 0);
    if (id < 1) Refuse("id é obrigatório");
    if (ExecuteCommand(kSqlDesvincular, {{"id", id}, {"codemp", CurrentCompanyID()}}) == 0)
        Refuse("Vínculo não encontrado");
    return Ok("Vínculo removido");
}

namespace {
constexpr TSql kSqlPorCodigoFornecedor{"produto.fornecedores.resolver.codigo", R"sql(
SELECT pf.id AS vinculo_id, pf.codprd, pf.fator, pf.und_frn, p.nome AS nome_produto,
       COALESCE(p.codbrras, '') AS gtin, COALESCE(p.ncm, '') AS ncm
  FROM estoque.produto_fornecedores pf
  JOIN estoque.prdto p ON p.codemp = COALESCE(CAST(to_jsonb(pf) ->> 'codemp_produto' AS integer), pf.codemp) AND p.cod = pf.codprd
 WHERE pf.codemp = :codemp AND pf.codfrn = :codfrn AND pf.cod_frn = :cod_frn AND pf.ativo = TRUE
   AND (p.codemp = :codemp OR p.multemp = 'T')
 LIMIT 2
)sql"};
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

ordered_json Exato(std::string_view matchedBy, ordered_json produto) {
    return {{"status", "MATCH_EXACT"}, {"matched_by", matchedBy}, {"confidence", "exact"}, {"produto", produto}};
}
}  // namespace

ordered_json TCommandProdutoFornecedores::ResolverCandidatos(
    const std::string& ncm, const std::string& descricao, const std::string& unidade
) {
    if (ncm.empty() && descricao.empty()) return ordered_json::array();
    const ordered_json rows = ExecuteQuery(
        kSqlCandidatos,
        {{"codemp", CurrentCompanyID()}, {"ncm", ncm}, {"prefixo", std::string(Utf8Prefix(descricao, 40))}}
    );
    struct TPontuado {
        const ordered_json* Row;
        TCandidatoScore Score;
    };
    std::vector<TPontuado> pontuados;
    for (const ordered_json& row : rows) {
        const ordered_json& codund = row["codund"];
        TCandidatoScore s = ScoreCandidato(
            ncm,
            descricao,
            unidade,
            row.value("nome_produto", ""),
            row.value("ncm", ""),
            codund.is_number_integer() ? std::to_string(codund.get<int64_t>()) : std::string()
        );
        if (s.Score > 0) pontuados.push_back({&row, std::move(s)});
    }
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

TServerResponse TCommandProdutoFornecedores::ProcessResolver(const ordered_json& params) {
    const int codfrn = ReadInt(params, "codfrn", 0);
    if (codfrn == 0) Refuse("codfrn é obrigatório");
    const std::string codFrn = ReadText(params, "cod_frn", {}, true);
    const std::string gtin = ReadText(params, "gtin", {}, true);
    const std::string codInt = ReadText(params, "cod_int", {}, true);
    const std::string ncm = ReadText(params, "ncm", {}, true);
    const std::string descricao = TrimCopy(ToLowerAscii(ReadText(params, "desc_frn")));
    const std::string unidade = TrimCopy(ToLowerAscii(ReadText(params, "und_frn")));
    const int codemp = CurrentCompanyID();

    if (!codFrn.empty()) {
        ordered_json rows =
            ExecuteQuery(kSqlPorCodigoFornecedor, {{"codemp", codemp}, {"codfrn", codfrn}, {"cod_frn", codFrn}});
        if (rows.size() == 1)
            return Ok("Produto identificado pelo código do fornecedor", Exato("FORNECEDOR_CODIGO", std::move(rows[0])));
    }
    if (!gtin.empty()) {
        ordered_json rows = ExecuteQuery(kSqlPorGtin, {{"codemp", codemp}, {"chave", gtin}});
        if (rows.size() == 1) {
            if (!codFrn.empty()) {
                // Learning is a side benefit: its failure never costs the match.
                SafeExecuteCommand(
                    kSqlAprenderVinculo,
                    {{"codemp", codemp},
                     {"codprd", rows[0]["codprd"].get<int>()},
                     {"codfrn", codfrn},
                     {"cod_frn", codFrn},
                     {"desc_frn", ReadText(params, "desc_frn")}}
                );
            }
            return Ok("Produto identificado pelo GTIN/código de barras", Exato("GTIN", std::move(rows[0])));
        }
    }
    if (!codInt.empty()) {
        ordered_json rows = ExecuteQuery(kSqlPorCodigoInterno, {{"codemp", codemp}, {"chave", codInt}});
        if (rows.size() == 1)
            return Ok("Produto identificado pelo código interno", Exato("CODIGO_INTERNO", std::move(rows[0])));
    }
    ordered_json candidatos = ResolverCandidatos(ncm, descricao, unidade);
    if (!candidatos.empty()) {
        const size_t n = candidatos.size();
        return Ok(
            fmt::format("{} candidato(s) encontrado(s) — aguardando confirmação", n),
            {{"status", "CANDIDATES"},
             {"matched_by", nullptr},
             {"confidence", "candidate"},
             {"candidatos", std::move(candidatos)}}
        );
    }
    return Ok(
        "Produto não identificado — necessário criar ou vincular",
        {{"status", "NOT_FOUND"}, {"matched_by", nullptr}, {"confidence", "none"}}
    );
}

std::optional<TItemResolvido> TCommandProdutoFornecedores::ResolverExato(
    TClientSessionManager& sessions, TDatabaseManager& pool, const std::string& token, const ordered_json& linha
) {
    TCommandProdutoFornecedores resolver(sessions, pool, token);
    const TServerResponse r = resolver.Execute("produto.fornecedores.resolver", linha);
    if (r.Status != rsSuccess || r.Data.value("status", "") != "MATCH_EXACT") return std::nullopt;
    const auto produto = r.Data.find("produto");
    if (produto == r.Data.end() || !produto->is_object()) return std::nullopt;
    const auto codprd = produto->find("codprd");
    if (codprd == produto->end() || !codprd->is_number_integer()) return std::nullopt;
    return TItemResolvido{r.Data.value("matched_by", ""), codprd->get<int>()};
}

TServerResponse TCommandProdutoFornecedores::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debugf("CommandProdutoFornecedores: {}", command);
    using T = TCommandProdutoFornecedores;
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"produto.fornecedores.listar",
         &T::ProcessListar,
         "",
         "produto.fornecedores.listar",
         {},
         "ERRO em produto.fornecedores.listar: "},
        {"produto.fornecedores.vincular",
         &T::ProcessVincular,
         "Erro ao vincular: ",
         "produto.fornecedores.vincular",
         {},
         "ERRO em produto.fornecedores.vincular: "},
        {"produto.fornecedores.desvincular",
         &T::ProcessDesvincular,
         "Erro ao desvincular: ",
         "produto.fornecedores.desvincular",
         {},
         "ERRO em produto.fornecedores.desvincular: "},
        {"produto.fornecedores.resolver",
         &T::ProcessResolver,
         "Erro no resolver: ",
         "produto.fornecedores.resolver",
         {},
         "ProdutoResolver.Resolver: "},
    };
    return Dispatch(kActions, command, params, TUnknownAction{{}, "Comando desconhecido: "});
}
