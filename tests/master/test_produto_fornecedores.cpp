/*
 * Checks how a supplier's item line is matched to a product, by supplier code, GTIN, internal code
 * or description, and how the links between the two are saved, listed and removed. ScoreCandidato
 * is tested alone with plain values; the remaining tests send requests to a seeded database, and
 * one also calls TFornecedorItemResolver directly. A GTIN match stores a link that a later request
 * finds by supplier code, so the steps of that test depend on their order.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/master/uCommandProdutoFornecedores.hpp"
#include "commands/uFornecedorItemResolver.hpp"
#include "support/MasterDb.hpp"

namespace {
struct TScoreCase {
    // After the case name come the three values of the supplier's line, then the three of the
    // product, in the argument order of ScoreCandidato.
    std::string_view Name, Ncm, Descricao, Unidade, Nome, NcmProduto, CodUnd;
    int Score;
    std::vector<std::string> Matches;
};

// The points add up: NCM 20, description 30 and unit 10 give 60. A description found whole inside
// the product name, ignoring case, earns 30; one that shares just its beginning earns 15. A unit
// of 1 matches the product's 12, so that rule is not plain equality.
TEST(ScoreCandidato, Rules) {
    const TScoreCase cases[] = {
        {"whole description", "", "cabo flex", "", "CABO FLEX 2,5MM", "", "1", 30, {"DESCRICAO_EXATA"}},
        {"partial description", "", "cabo rigido", "", "Cabo RIG 4mm", "", "1", 15, {"DESCRICAO_PARCIAL"}},
        {"short description", "", "cab", "", "Cabo", "", "1", 30, {"DESCRICAO_EXATA"}},
        {"too short to be partial", "", "cxz", "", "Cabo", "", "1", 0, {}},
        {"every rule", "8544", "cabo", "1", "Cabo", "8544", "12", 60, {"NCM", "DESCRICAO_EXATA", "UNIDADE"}},
        {"ncm differs", "8544", "", "", "Cabo", "8545", "1", 0, {}},
    };
    for (const TScoreCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCandidatoScore s = ScoreCandidato(c.Ncm, c.Descricao, c.Unidade, c.Nome, c.NcmProduto, c.CodUnd);
        EXPECT_EQ(s.Score, c.Score);
        // Vector equality also fixes the order of the reasons: NCM, description, unit.
        EXPECT_EQ(s.Matches, c.Matches);
    }
}

class ProdutoFornecedores : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // Product 100 is in the session's company. Product 101 is in company 3 and has its own
        // GTIN, which lets tests show that neither a match nor a link can reach it.
        Sql(R"sql(
            INSERT INTO geral.frndor (cod, codemp, nome, nomefnt) VALUES (7, 1, 'Distribuidora Ltda', 'Distri');
            INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN');
            INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp, codbrras, codint, ncm) VALUES
                (100, 1, 'Cabo flexível 2,5', 1, 'F', '7890000000017', 'CF25', '85444900'),
                (101, 3, 'Produto de outro grupo', 1, 'F', '7890000000024', 'OUT', '');
        )sql");
    }
    ordered_json Resolver(const ordered_json& data) { return Request("produto.fornecedores.resolver", data); }
};

TEST_F(ProdutoFornecedores, LearnsALinkByGtinThenMatchesBySupplierCode) {
    const ordered_json porGtin =
        Resolver({{"codfrn", 7}, {"cod_frn", "ABC-1"}, {"gtin", "7890000000017"}, {"desc_frn", " Cabo Flex "}});
    EXPECT_ANSWER(porGtin, "success", "Produto identificado pelo GTIN/código de barras");
    EXPECT_EQ(porGtin["data"]["matched_by"], "GTIN");
    EXPECT_EQ(porGtin["data"]["produto"]["codprd"], 100);
    // The request only asked for a match, yet it stored an active link between supplier, code and
    // product. The description keeps its surrounding spaces.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', codemp, codprd, codfrn, cod_frn, desc_frn, ativo) FROM estoque.produto_fornecedores"
        ),
        "1|100|7|ABC-1| Cabo Flex |t"
    );

    // No GTIN is sent this time, so the match can come only from the link stored by the previous
    // request.
    const ordered_json porCodigo = Resolver({{"codfrn", 7}, {"cod_frn", "ABC-1"}});
    EXPECT_ANSWER(porCodigo, "success", "Produto identificado pelo código do fornecedor");
    EXPECT_EQ(porCodigo["data"]["status"], "MATCH_EXACT");
    EXPECT_EQ(porCodigo["data"]["matched_by"], "FORNECEDOR_CODIGO");
    EXPECT_EQ(porCodigo["data"]["confidence"], "exact");
    EXPECT_EQ(porCodigo["data"]["produto"]["vinculo_id"].is_number_integer(), true);
    EXPECT_EQ(porCodigo["data"]["produto"]["gtin"], "7890000000017");

    // In process, on a caller's own command (goods receipt holds the resolver the same way).
    TCommandProdutoFornecedores chamador(*Sessions, *Pool, Token);
    // chamador is declared first and so is destroyed after the resolver built on it.
    TFornecedorItemResolver resolver(chamador);
    TLinhaFornecedor linha;
    linha.CodFrn = 7;
    linha.CodigoFrn = "ABC-1";
    const std::optional<TItemResolvido> emProcesso = resolver.ResolverExato(linha);
    ASSERT_TRUE(emProcesso.has_value());
    EXPECT_EQ(emProcesso->MatchedBy, "FORNECEDOR_CODIGO");
    EXPECT_EQ(emProcesso->CodPrd, 100);
    // With the code cleared, the line holds just an NCM. Product 100 has that same NCM, but an NCM
    // never makes an exact match.
    linha.CodigoFrn.clear();
    linha.Ncm = "85444900";
    EXPECT_FALSE(resolver.ResolverExato(linha).has_value());

    // The GTIN belongs to product 101 of company 3, so it finds nothing usable and the search
    // falls through to the internal code. With no link involved, fator is 1.
    const ordered_json porInterno = Resolver({{"codfrn", 7}, {"cod_int", "CF25"}, {"gtin", "7890000000024"}});
    EXPECT_ANSWER(porInterno, "success", "Produto identificado pelo código interno");
    EXPECT_EQ(porInterno["data"]["produto"]["fator"], 1);
}

TEST_F(ProdutoFornecedores, DescriptionCandidatesWithTheirScores) {
    // Twelve products match equally, two more than the ten candidates an answer holds.
    std::string valores;
    for (int i = 0; i < 12; ++i)
        valores +=
            fmt::format("{}({}, 1, 'Parafuso sextavado inox m{}', 1, 'F', '73181500')", i ? ", " : "", 200 + i, i);
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp, ncm) VALUES " + valores + ";");
    // It ends inside the word inox, so the full score comes from being contained in the name, not
    // from matching whole words.
    const std::string descricao = "PARAFUSO SEXTAVADO IN";  // 21 characters
    ASSERT_EQ(descricao.size(), 21u);

    const ordered_json r = Resolver({{"codfrn", 7}, {"desc_frn", descricao}});
    EXPECT_ANSWER(r, "success", "10 candidato(s) encontrado(s) — aguardando confirmação");
    EXPECT_EQ(r["data"]["status"], "CANDIDATES");
    // Candidates still wait for a decision, so no rule is named as the one that matched.
    EXPECT_TRUE(r["data"]["matched_by"].is_null());
    ASSERT_EQ(r["data"]["candidatos"].size(), 10u);
    for (const ordered_json& c : r["data"]["candidatos"]) {
        EXPECT_EQ(c["score"], 30);
        EXPECT_EQ(c["matches"], ordered_json::array({"DESCRICAO_EXATA"}));
    }
    // The same description plus an equal NCM raises the score from 30 to 30 + 20 = 50.
    const ordered_json comNcm = Resolver({{"codfrn", 7}, {"desc_frn", descricao}, {"ncm", "73181500"}});
    EXPECT_EQ(comNcm["data"]["candidatos"][0]["score"], 50) << comNcm.dump();
    EXPECT_EQ(comNcm["data"]["candidatos"][0]["matches"], ordered_json::array({"NCM", "DESCRICAO_EXATA"}));
}

TEST_F(ProdutoFornecedores, NothingToMatchRunsNoStatement) {
    // Without their tables any statement would fail: a success proves none ran.
    Sql("ALTER TABLE estoque.produto_fornecedores RENAME TO produto_fornecedores_fora;"
        "ALTER TABLE estoque.prdto RENAME TO prdto_fora;");
    const ordered_json r = Resolver({{"codfrn", 7}});
    EXPECT_ANSWER(r, "success", "Produto não identificado — necessário criar ou vincular");
    // The comparison covers the whole data object, so an extra key such as an empty candidate list
    // would fail.
    EXPECT_EQ(r["data"], ordered_json({{"status", "NOT_FOUND"}, {"matched_by", nullptr}, {"confidence", "none"}}));
    // The counterpart of the check above: with a GTIN there is something to look up, and the
    // renamed tables make the request fail.
    EXPECT_EQ(Resolver({{"codfrn", 7}, {"gtin", "1"}}).value("status", ""), "error");
}

TEST_F(ProdutoFornecedores, LinkSaveListAndRemove) {
    // The supplier code is stored trimmed, and a fator of 0 is replaced by 1.
    const ordered_json v =
        Request("produto.fornecedores.vincular", {{"codprd", 100}, {"codfrn", 7}, {"cod_frn", " X1 "}, {"fator", 0}});
    EXPECT_ANSWER(v, "success", "Vínculo salvo");
    const int id = v["data"].value("id", 0);
    EXPECT_EQ(Scalar("SELECT cod_frn || ':' || fator::int FROM estoque.produto_fornecedores"), "X1:1");

    const ordered_json lista = Request("produto.fornecedores.listar", {{"codfrn", 7}});
    EXPECT_ANSWER(lista, "success", "Vínculos carregados");
    ASSERT_EQ(lista["data"]["vinculos"].size(), 1u);
    EXPECT_EQ(lista["data"]["vinculos"][0]["nome_produto"], "Cabo flexível 2,5");
    // The supplier's nomefnt is shown in preference to its nome, while und_produto carries the
    // unit's code as text, not the name UN.
    EXPECT_EQ(lista["data"]["vinculos"][0]["nome_fornecedor"], "Distri");
    EXPECT_EQ(lista["data"]["vinculos"][0]["und_produto"], "1");

    EXPECT_ANSWER(Request("produto.fornecedores.desvincular", {{"id", id}}), "success", "Vínculo removido");
    // Removing a link only clears ativo; the row stays in the table.
    EXPECT_EQ(Scalar("SELECT ativo FROM estoque.produto_fornecedores"), "f");

    struct TCase {
        std::string_view Name, Command, Data, Message;
    };
    const TCase cases[] = {
        {"blank supplier code",
         "produto.fornecedores.vincular",
         R"({"codprd": 100, "codfrn": 7, "cod_frn": " "})",
         "Erro ao vincular: cod_frn é obrigatório"},
        {"resolver without supplier",
         "produto.fornecedores.resolver",
         R"({"gtin": "1"})",
         "Erro no resolver: codfrn é obrigatório"},
        {"unknown action", "produto.fornecedores.apagar", "{}", "Comando desconhecido: produto.fornecedores.apagar"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(std::string(c.Command), ordered_json::parse(c.Data));
        EXPECT_NE(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(r.value("message", ""), c.Message) << r.dump();
    }
    // Product 101 belongs to company 3, so it cannot be linked from company 1.
    const ordered_json alheio =
        Request("produto.fornecedores.vincular", {{"codprd", 101}, {"codfrn", 7}, {"cod_frn", "Z"}});
    const std::string mensagem = alheio.value("message", "");
    // rfind with position 0 tests for a prefix. The message is checked by its beginning and one
    // fragment, so any text around the fragment may vary.
    EXPECT_EQ(mensagem.rfind("Erro ao vincular: ", 0), 0u) << mensagem;
    EXPECT_NE(mensagem.find("Produto 101 nao disponivel na empresa 1"), std::string::npos) << mensagem;
    // The one row is the link deactivated above, so the refused request added nothing.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.produto_fornecedores"), "1");
}
}  // namespace
