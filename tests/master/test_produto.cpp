/*
 * Runs the produto commands against a seeded database: create, alter, delete, photo, stock switch
 * and listing. Most checks read the table back with Scalar after the request, so they cover what
 * was stored as well as what was answered. Company 1 is the session's own, and company 3 holds
 * products that its writes and listings must not reach. The product rows point through codund at
 * units that the fixture inserts before each test.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/uBase64.hpp"
#include "support/ArquivosMinimos.hpp"
#include "support/MasterDb.hpp"

namespace {
class ProdutoFamily : public TMasterDb {
protected:
    // Overriding SetUp replaces the base version, so it has to be called explicitly, and before
    // Sql is used.
    void SetUp() override {
        TMasterDb::SetUp();
        // Two units are needed so that the update test can tell a kept unit from a newly sent one.
        Sql("INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN'), (2, 'CX');");
    }
};

// The name is stored trimmed and a codctaprd of 0 becomes NULL. tipitns has two outcomes: left out
// it is stored as 0, sent blank it is stored as P.
TEST_F(ProdutoFamily, CreateStoresTheDefaults) {
    const ordered_json novo = Request("produto.novo", {{"nome", "  Parafuso  "}, {"codund", 1}, {"codctaprd", 0}});
    EXPECT_ANSWER(novo, "success", "Produto cadastrado com sucesso");
    const int cod = novo["data"]["cod"].get<int>();
    // concat_ws skips NULL arguments together with their separator, which would shift the later
    // values. Nullable columns are therefore read through IS NULL, and booleans print as t or f.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, nome, tipitns, multemp, stqngtv, codctaprd IS NULL, undcnv::int, staprod,"
            " ctrlstq, stactrlsldo, dtacad IS NOT NULL) FROM estoque.prdto WHERE cod = {}",
            cod
        )),
        "1|Parafuso|0|T|N|t|1|t|t|f|t"
    );
    const ordered_json blank = Request("produto.novo", {{"nome", "Porca"}, {"codund", 1}, {"tipitns", " "}});
    EXPECT_ANSWER(blank, "success", "Produto cadastrado com sucesso");
    EXPECT_EQ(
        Scalar(fmt::format("SELECT tipitns FROM estoque.prdto WHERE cod = {}", blank["data"]["cod"].get<int>())), "P"
    );

    // The unit name is read from the unit's own row. Without a group or a manufacturer's number
    // the answer holds empty texts, not nulls.
    const ordered_json obtido = Request("produto.obter", {{"cod", cod}});
    EXPECT_ANSWER(obtido, "success", "Produto obtido com sucesso");
    EXPECT_EQ(obtido["data"]["produto"]["undnome"], "UN");
    EXPECT_EQ(obtido["data"]["produto"]["gruponome"], "");
    EXPECT_EQ(obtido["data"]["produto"]["numprodfab"], "");
}

// An alteration replaces the whole record: fields that are not sent return to their defaults
// instead of keeping their values. codund is the exception and stays at 2 until a request names
// another unit. A client that sends just the changed field therefore loses price, cost and notes.
TEST_F(ProdutoFamily, PartialUpdateResetsToTheDefaultsAndKeepsTheUnit) {
    // The columns checked below start away from their defaults, so a reset is visible: 9.5 becomes
    // 0, TRUE becomes f and account 7 becomes NULL.
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, codund, vlrvnd, vlrcustounit, trvvlrvnd, obs, multemp, staprod,
                                   stqngtv, undcnv, codctaprd)
        VALUES (10, 1, 'Antigo', 2, 9.5, 4.25, TRUE, 'nota', 'F', FALSE, 'S', 12, 7);
    )sql");
    const ordered_json r = Request("produto.alterar", {{"cod", 10}, {"nome", "Novo"}});
    EXPECT_ANSWER(r, "success", "Produto alterado com sucesso");
    EXPECT_EQ(r["data"]["afetados"], 1);
    // The empty place between f and T shows that obs is stored as an empty text; a NULL would have
    // vanished from the joined string.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', nome, codund, vlrvnd::int, vlrcustounit::int, trvvlrvnd, obs, multemp, staprod,"
               " stqngtv, undcnv::int, codctaprd IS NULL, dtaultalt IS NOT NULL) FROM estoque.prdto WHERE cod = 10"),
        "Novo|2|0|0|f||T|t|N|1|t|t"
    );
    EXPECT_ANSWER(
        Request("produto.alterar", {{"cod", 10}, {"nome", "Novo"}, {"codund", 1}}),
        "success",
        "Produto alterado com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT codund FROM estoque.prdto WHERE cod = 10"), "1");
}

TEST_F(ProdutoFamily, RefusalsChangeNothing) {
    // Product 20 has a sale line, which blocks its permanent deletion. Product 21 belongs to
    // company 3: without codemp it is simply not found, while naming company 3 is refused for lack
    // of access.
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (20, 1, 'Vendido', 1, 'F');
        INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (21, 3, 'Alheio', 1, 'F');
        INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (1, 20);
    )sql");
    struct TCase {
        std::string_view Name, Command, Data, Message;
    };
    const TCase cases[] = {
        {"create without name",
         "produto.novo",
         R"({"codund": 1})",
         "Erro ao cadastrar produto: Campo \"Nome\" é obrigatório"},
        {"create without unit", "produto.novo", R"({"nome": "X"})", "Unidade de saída é obrigatória"},
        {"alter without code", "produto.alterar", R"({"nome": "X"})", "Código do produto é obrigatório"},
        {"alter of a missing product",
         "produto.alterar",
         R"({"cod": 999, "nome": "X"})",
         "Produto não encontrado para alteração"},
        {"search without term", "produto.buscar", R"({"termo": "  "})", "Informe um termo para busca"},
        {"permanent delete with a sale line",
         "produto.excluir",
         R"({"cod": 20, "permanente": true})",
         "Produto possui 1 item(ns) em vendas. Use permanente=false para desativá-lo."},
        {"delete of another company's product", "produto.excluir", R"({"cod": 21})", "Produto não encontrado"},
        {"write in a company out of reach",
         "produto.alterar",
         R"({"cod": 21, "nome": "X", "codemp": 3})",
         "Erro ao alterar produto: Usuário não possui acesso à empresa selecionada"},
        {"ordering outside the list",
         "produto.listar",
         R"({"ordem": "senha"})",
         "Erro ao listar produtos: Campo de ordenação \"senha\" não é permitido"},
        {"unknown action", "produto.voar", "{}", "Comando não reconhecido: produto.voar"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Data is kept as JSON text and parsed per case, which lets the table hold plain
        // string_view literals.
        const ordered_json r = Request(std::string(c.Command), ordered_json::parse(c.Data));
        // The cases do not share one exact status, so the loop asks only for something other than
        // success and leaves the precision to the message.
        EXPECT_NE(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(r.value("message", ""), c.Message) << r.dump();
    }
    // Checked after all the refusals: two rows with their first names mean that no refused create,
    // alter or delete left a trace.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.prdto"), "2");
    EXPECT_EQ(Scalar("SELECT string_agg(nome, ',' ORDER BY cod) FROM estoque.prdto"), "Vendido,Alheio");

    // Without permanente the same product can be deleted although it was sold: the row stays and
    // staprod turns false.
    EXPECT_ANSWER(Request("produto.excluir", {{"cod", 20}}), "success", "Produto desativado com sucesso");
    EXPECT_EQ(Scalar("SELECT staprod FROM estoque.prdto WHERE cod = 20"), "f");
}

// Every product reading hands the photo to the clients: it is kept only when its content is a PNG, JPEG or WebP
// image, of the type a data URL names.
TEST_F(ProdutoFamily, APhotoIsAnImageByItsContent) {
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome, codund, img) VALUES (20, 1, 'Tela', 1, 'antes');");
    const std::string png = EncodeBase64(arquivos::Png("foto"));
    struct TCase {
        std::string Name;
        // Held as JSON and not as a string because one case sends an array, which is refused even
        // though its element alone would be accepted.
        ordered_json Img;
        // True means that the value must be stored exactly as sent; this includes the empty text,
        // which clears the photo.
        bool Kept;
    };
    // The refused cases separate the checks: content that is not an image, a declared type that
    // disagrees with the content, and a valid PNG followed by extra bytes, where the signature
    // alone must not be enough.
    const TCase cases[] = {
        {"script as text/html", "data:text/html;base64," + EncodeBase64("<script>alert(1)</script>"), false},
        {"script named as an image", "data:image/png;base64," + EncodeBase64("<script>alert(1)</script>"), false},
        {"bare base64 of a script", EncodeBase64("<script>alert(1)</script>"), false},
        {"a PNG named as a JPEG", "data:image/jpeg;base64," + png, false},
        {"a PDF", "data:application/pdf;base64," + EncodeBase64(arquivos::Pdf("x")), false},
        {"an image signature then HTML", EncodeBase64(arquivos::Png("x") + "<html>"), false},
        {"plain text", "<img src=x onerror=alert(1)>", false},
        {"an array", ordered_json::array({"data:image/png;base64," + png}), false},
        {"a PNG data URL", "data:image/png;base64," + png, true},
        {"a bare JPEG", EncodeBase64(arquivos::Jpeg("foto")), true},
        {"a WebP data URL", "data:image/webp;base64," + EncodeBase64(arquivos::Webp("foto")), true},
        {"empty clears it", "", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Read again in each round because accepted cases overwrite the column; a refusal must
        // leave whatever was there just before.
        const std::string antes = Scalar("SELECT img FROM estoque.prdto WHERE cod = 20");
        const ordered_json r = Request("produto.salvarfoto", {{"cod", 20}, {"img", c.Img}});
        if (c.Kept) {
            EXPECT_ANSWER(r, "success", "Foto salva com sucesso");
            // The stored text is the one that was sent: a data URL keeps its prefix and bare
            // base64 gets none.
            EXPECT_EQ(Scalar("SELECT img FROM estoque.prdto WHERE cod = 20"), c.Img.get<std::string>());
        } else {
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            EXPECT_EQ(Scalar("SELECT img FROM estoque.prdto WHERE cod = 20"), antes);
        }
    }
}

// The request carries just the code, so a code found in companies 2 and 3 cannot be tied to one
// row and is refused. Code 31 exists once and is switched, although it belongs to company 2 and
// not to the session's own.
TEST_F(ProdutoFamily, StockSwitchRefusesACodeSharedByTwoCompanies) {
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp, stactrlsldo) VALUES
            (30, 2, 'Compartilhado A', 1, 'T', TRUE), (30, 3, 'Compartilhado B', 1, 'T', TRUE),
            (31, 2, 'Da filial', 1, 'T', TRUE);
    )sql");
    const ordered_json ambiguo = Request("produto.alterar_ctrl_estoque", {{"cod", 30}, {"stactrlsldo", false}});
    EXPECT_ANSWER(ambiguo, "error", "Produto ambíguo entre empresas — altere pelo cadastro do produto");
    // bool_and is true only if both rows are still TRUE, so a change to either one would show.
    EXPECT_EQ(Scalar("SELECT bool_and(stactrlsldo) FROM estoque.prdto WHERE cod = 30"), "t");

    const ordered_json unico = Request("produto.alterar_ctrl_estoque", {{"cod", 31}, {"stactrlsldo", false}});
    EXPECT_ANSWER(unico, "success", "Produto marcado como não movimenta estoque");
    EXPECT_EQ(Scalar("SELECT stactrlsldo FROM estoque.prdto WHERE cod = 31"), "f");
}

TEST_F(ProdutoFamily, ListingPagesAndSumsTheBalances) {
    // Product 42 belongs to company 3 and must stay out of both counts in '2 de 2'. The movement
    // of 100 for product 41 is in company 3 too: its balance is 10 - 3 = 7, not 107.
    Sql(R"sql(
        INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES
            (40, 1, 'Bravo', 1, 'F'), (41, 1, 'Alfa', 1, 'F'), (42, 3, 'Charlie', 1, 'F');
        INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES (1, 41, 10, 3), (3, 41, 100, 0);
    )sql");
    // Page 0 is raised to 1 and a size of 500 is cut to 200. With no ordering given, the rows come
    // by name, so Alfa precedes Bravo despite its higher code.
    const ordered_json r = Request("produto.listar", {{"pagina", 0}, {"limite", 500}});
    EXPECT_ANSWER(r, "success", "2 de 2 produtos");
    EXPECT_EQ(r["data"]["pagina"], 1);
    EXPECT_EQ(r["data"]["limite"], 200);
    ASSERT_EQ(r["data"]["items"].size(), 2u);
    EXPECT_EQ(r["data"]["items"][0]["nome"], "Alfa");
    EXPECT_EQ(r["data"]["items"][0]["saldo_total"].get<double>(), 7.0);
    // A size below 1 is not raised to 1: an empty page that still tells the total.
    const ordered_json vazia = Request("produto.listar", {{"limite", 0}});
    EXPECT_ANSWER(vazia, "success", "0 de 2 produtos");
    EXPECT_EQ(vazia["data"]["items"], ordered_json::array());
    EXPECT_EQ(vazia["data"]["limite"], 0);
}
}  // namespace
