/*
 * Exercises the price table and product price commands against a tenant database, checking the
 * answer first and then the rows left in the tables. The fixture gives the tests one unit and
 * product 50 of company 1; the commands are sent through Request. A table is known by company and
 * code together, so several tests put the same code in two companies and look for effects leaking
 * from one to the other. Requests without codemp act for company 1.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/MasterDb.hpp"

namespace {
class TbPrcFamily : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // The unit goes in before the product that names it in codund. Code 50 is the product the
        // price tests refer to.
        Sql("INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN');"
            "INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (50, 1, 'Caneta', 1, 'F');");
    }
};

TEST_F(TbPrcFamily, TablesAreNumberedPerCompany) {
    // No codemp is sent, so both tables go to company 1 and must take codes 1 and 2 in that order.
    for (const int expected : {1, 2}) {
        const ordered_json r = Request("tbprc.novo", {{"nome", "Atacado " + std::to_string(expected)}});
        EXPECT_ANSWER(r, "success", "Tabela de preço cadastrada com sucesso");
        EXPECT_EQ(r["data"]["cod"], expected);
    }
    // Company 2 has no table yet, so its numbering starts at 1 although company 1 has already used
    // that code.
    const ordered_json filial = Request("tbprc.novo", {{"nome", "Filial"}, {"codemp", 2}});
    EXPECT_EQ(filial["data"]["cod"], 1) << filial.dump();
    // Each entry reads codemp:cod:tipvlr, so 1:2:C is the second table of company 1. The C was not
    // sent in the requests: it is what a table gets when tipvlr is left out.
    EXPECT_EQ(
        Scalar("SELECT string_agg(codemp || ':' || cod || ':' || tipvlr, ',' ORDER BY codemp, cod) FROM estoque.tbprc"),
        "1:1:C,1:2:C,2:1:C"
    );
    const ordered_json alheia = Request("tbprc.novo", {{"nome", "Outra"}, {"codemp", 3}});
    EXPECT_ANSWER(
        alheia, "error", "Erro ao cadastrar tabela de preço: Usuário não possui acesso à empresa selecionada"
    );
}

TEST_F(TbPrcFamily, ConcurrentCreationsTakeDistinctCodes) {
    std::vector<int> codes(2, 0);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed. The
    // index is captured by value because the loop changes it while threads run. An answer without
    // cod leaves 0, which fails the comparison.
    for (size_t i = 0; i < codes.size(); ++i)
        threads.emplace_back([&, i] { codes[i] = Request("tbprc.novo", {{"nome", "T"}})["data"].value("cod", 0); });
    for (std::thread& t : threads) t.join();
    // Either thread may be numbered first; sorting makes the check depend on the codes alone.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{1, 2}));
}

TEST_F(TbPrcFamily, DeletingATableKeepsAnotherCompanysRules) {
    // Both companies own a table with code 1. A statement filtering by code alone would touch the
    // rules and prices of both.
    Sql(R"sql(
        INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 1, 'Varejo'), (2, 1, 'Varejo filial');
        INSERT INTO estoque.tbprcfrml (idtbprc, codemp, tipvlr, updvlr, tipfnc) VALUES (1, 1, 'C', 5, 1), (1, 2, 'R', 2, 0);
        INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (50, 2, 1, 10);
    )sql");
    const ordered_json regras = Request("tbprc.formulas", {{"cod", 1}});
    EXPECT_ANSWER(regras, "success", "1 regra(s)");
    EXPECT_EQ(regras["data"]["formulas"][0]["tipvlr"], "Adicionar");
    EXPECT_EQ(regras["data"]["formulas"][0]["tipfnc"], "%");

    // The only price row belongs to company 2, so company 1's table must count 0 products.
    const ordered_json listadas = Request("tbprc.listar");
    EXPECT_EQ(listadas["data"]["items"][0]["qtd_produtos"], 0) << listadas.dump();

    EXPECT_ANSWER(Request("tbprc.excluir", {{"cod", 1}}), "success", "Tabela de preço excluída com sucesso");
    EXPECT_EQ(Scalar("SELECT string_agg(codemp::text, ',') FROM estoque.tbprcfrml"), "2");
    EXPECT_EQ(Scalar("SELECT string_agg(codemp::text, ',') FROM estoque.tbprc"), "2");

    // The same code, now in company 2, is held by the price row of product 50 and therefore stays.
    const ordered_json emUso = Request("tbprc.excluir", {{"cod", 1}, {"codemp", 2}});
    EXPECT_ANSWER(emUso, "error", "Não é possível excluir: 1 produto(s) vinculado(s) a esta tabela");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.tbprc"), "1");
}

TEST_F(TbPrcFamily, APriceSavedTwiceKeepsOneRow) {
    Sql("INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado');");
    // The first pass inserts the price and the second updates it, each affecting one row.
    for (const double preco : {10.0, 12.5}) {
        const ordered_json r = Request("produto.salvarpreco", {{"codprd", 50}, {"codtbprc", 3}, {"vlrprc", preco}});
        EXPECT_ANSWER(r, "success", "Preço salvo com sucesso");
        EXPECT_EQ(r["data"]["afetados"], 1);
    }
    EXPECT_EQ(
        Scalar("SELECT count(*) || ':' || max(vlrprc)::text FROM estoque.prdprc WHERE codtbprc = 3"), "1:12.5000"
    );

    // With forceinsert the existing row is left in place and a second one is added for the same
    // product and table.
    EXPECT_ANSWER(
        Request("produto.salvarpreco", {{"codprd", 50}, {"codtbprc", 3}, {"vlrprc", 11}, {"forceinsert", true}}),
        "success",
        "Preço salvo com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.prdprc WHERE codtbprc = 3"), "2");

    // Without codtbprc the price belongs to no table and is listed as the default one, making
    // three rows with the two of table 3.
    EXPECT_ANSWER(
        Request("produto.salvarpreco", {{"codprd", 50}, {"vlrprc", 9}}), "success", "Preço salvo com sucesso"
    );
    const ordered_json lista = Request("produto.listarprecos", {{"codprd", 50}});
    EXPECT_ANSWER(lista, "success", "3 preço(s)");
    EXPECT_EQ(lista["data"]["items"][0]["nometbprc"], "Padrão");
    EXPECT_EQ(lista["data"]["items"][1]["nometbprc"], "Atacado");
    const ordered_json filtrada = Request("produto.listarprecos", {{"codprd", 50}, {"codtbprc", 3}});
    EXPECT_ANSWER(filtrada, "success", "2 preço(s)");
    // An idtbprc of 0 lifts the filter even though codtbprc still asks for table 3.
    const ordered_json todas = Request("produto.listarprecos", {{"codprd", 50}, {"codtbprc", 3}, {"idtbprc", 0}});
    EXPECT_ANSWER(todas, "success", "3 preço(s)");
}

TEST_F(TbPrcFamily, PriceRefusalsChangeNothing) {
    // This row belongs to company 3, outside the session's reach. It must survive the delete
    // attempt below with its price of 8.
    Sql("INSERT INTO estoque.prdprc (cod, codprd, codemp, vlrprc) VALUES (70, 50, 3, 8);");
    struct TCase {
        std::string_view Name, Command, Data, Message;
    };
    const TCase cases[] = {
        {"price of zero",
         "produto.salvarpreco",
         R"({"codprd": 50, "vlrprc": 0})",
         "Valor de venda deve ser maior que zero"},
        {"delete of another group's price row",
         "produto.excluirpreco",
         R"({"cod": 70})",
         "Registro de preço não encontrado"},
        {"table without name",
         "tbprc.novo",
         R"({"nome": " "})",
         "Erro ao cadastrar tabela de preço: Campo \"Nome\" é obrigatório"},
        {"alter of a missing table", "tbprc.alterar", R"({"cod": 9, "nome": "X"})", "Tabela não encontrada"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(std::string(c.Command), ordered_json::parse(c.Data));
        EXPECT_ANSWER(r, "error", c.Message);
    }
    EXPECT_EQ(Scalar("SELECT count(*) || ':' || max(vlrprc)::text FROM estoque.prdprc"), "1:8.0000");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.tbprc"), "0");
}
}  // namespace
