#include <fmt/format.h>

#include <string>
#include <string_view>

#include "../master/MasterDb.hpp"

// Quotations: user 1 in company 1 (companies 1 and 2 one group, 3 another). Quotation 1 of company 1 has three
// lines: 10 (product 101, two offers and one of a line of quotation 2), 11 (typed name, no offers) and 12 (no
// product, a unit without a row); quotation 2 of company 1 is closed, 3 belongs to company 2, 4 to company 3.
class TCotacao : public TMasterDb {
protected:
    // The script only inserts, so the base SetUp has to run first and leave the tables in place.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN');
            INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (101, 1, 'Arroz', 'F'), (101, 3, 'Alheio', 'F');
            INSERT INTO compras.cotcao (id, idemp, status, dtacd, protocolo, obs, obsreturn, idresp) VALUES
                (1, 1, 'A', '2026-03-02 10:00', 'COT-001', 'Material de LIMPEZA', NULL, 1),
                (2, 1, 'F', '2026-03-01 09:00', 'COT-002', NULL, 'Aprovada', NULL),
                (3, 2, 'X', '2026-02-01 09:00', 'FIL-1', 'filial', NULL, NULL),
                (4, 3, 'A', '2026-02-01 09:00', 'ALH-1', 'alheia', NULL, NULL);
            INSERT INTO compras.cotcaoitens (id, idcotcao, idprod, nomeprod, qtde, idund, obs) VALUES
                (10, 1, 101, NULL, 5, 1, 'urgente'), (11, 1, NULL, 'Parafuso', 100, NULL, NULL),
                (12, 1, NULL, NULL, 1, 99, NULL), (20, 2, 101, 'Arroz tipo 1', 2, 1, NULL);
            INSERT INTO compras.cotcaoofertas (id, idcotcao, idcotcaoitens, idfrn, nomefrn, codicaopgto, vlrunit) VALUES
                (1, 1, 10, 7, 'Caro', '30 dias', 12.50), (2, 1, 10, 8, 'Barato', NULL, 11.90),
                (3, 1, 20, 9, 'Linha de outra cotação', NULL, 1), (4, 1, 999, 9, 'Sem linha', NULL, 1),
                (5, 2, 20, 7, 'Caro', NULL, NULL);
        )sql");
    }
};

TEST_F(TCotacao, ListingLimitsAndTotals) {
    // The series 1000 to 1203 gives 204 rows, which with quotations 1 and 2 make the 206 of
    // company 1. Their dates start in 2025 and go up by a minute, so they all sort behind the two
    // of 2026.
    Sql("INSERT INTO compras.cotcao (id, idemp, status, dtacd) "
        "SELECT n, 1, 'A', TIMESTAMP '2025-01-01' + n * INTERVAL '1 minute' FROM generate_series(1000, 1203) n");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        size_t Rows;
        std::string_view Message;
    };
    // The page size falls back to 20 when absent or 0 and is cut to 200 above that. Offset 200 of
    // 206 leaves 6 rows for a page of 10. The message counts the rows of the page first and then
    // the total, which paging never changes.
    const TCase cases[] = {
        {"default size", ordered_json::object(), 20, "20 de 206 cotação(ões)"},
        {"size above the ceiling", {{"limite", 1000}}, 200, "200 de 206 cotação(ões)"},
        {"size 0 takes the default", {{"limite", 0}}, 20, "20 de 206 cotação(ões)"},
        {"last page", {{"limite", 10}, {"offset", 200}}, 6, "6 de 206 cotação(ões)"},
        {"negative offset starts at the top", {{"limite", 1}, {"offset", -5}}, 1, "1 de 206 cotação(ões)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("cotacao.listar", c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"]["cotacoes"].size(), c.Rows);
        EXPECT_EQ(r["data"]["total"], 206);
    }
    // Newest first: the two dated 2026 head the list.
    const ordered_json r = Request("cotacao.listar", {{"limite", 2}});
    // Quotation 1 is dated 2 March and quotation 2 is dated 1 March, so the order follows the date
    // and not the id, which would put 1203 first if descending.
    EXPECT_EQ(r["data"]["cotacoes"][0]["id"], 1);
    EXPECT_EQ(r["data"]["cotacoes"][1]["id"], 2);
}

TEST_F(TCotacao, ListingFiltersAndCompanies) {
    // Without codemp the listing keeps to the session's company, so quotations 3 and 4 stay out.
    const ordered_json todas = Request("cotacao.listar");
    ASSERT_EQ(todas["data"]["cotacoes"].size(), 2u) << todas.dump();
    const ordered_json& primeira = todas["data"]["cotacoes"][0];
    EXPECT_EQ(primeira["status_descricao"], "Aberta");
    EXPECT_EQ(primeira["responsavel"], "Teste");
    EXPECT_EQ(primeira["qtd_itens"], 3);
    EXPECT_EQ(primeira["qtd_fornecedores"], 3);  // suppliers 7, 8 and 9 made offers on quotation 1
    // Quotation 2 has a NULL note and no responsible user, and both reach the client as empty
    // text, not as null.
    EXPECT_EQ(todas["data"]["cotacoes"][1]["obs"], "");
    EXPECT_EQ(todas["data"]["cotacoes"][1]["responsavel"], "");

    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Ids;
    };
    // The search text and the status are trimmed before use, and the search ignores case: "
    // cot-00 " finds COT-001 and COT-002. Company 2 can be listed by a session of company 1
    // because both are in one group.
    const TCase cases[] = {
        {"search in the protocol, any case", {{"busca", "  cot-00 "}}, "1,2"},
        {"search in the note", {{"busca", "Limpeza"}}, "1"},
        {"status", {{"status", " F "}}, "2"},
        {"no match", {{"busca", "nada"}}, ""},
        {"a company of the group", {{"codemp", 2}}, "3"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("cotacao.listar", c.Data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        std::string ids;
        // Joins the ids in answer order, so the comparison checks the sorting as well as the
        // filter; an empty answer gives an empty text.
        for (const ordered_json& q : r["data"]["cotacoes"]) ids += (ids.empty() ? "" : ",") + q["id"].dump();
        EXPECT_EQ(ids, c.Ids);
    }
    const ordered_json status = Request("cotacao.listar", {{"codemp", 2}});
    // A status without a description of its own, such as X, is shown as the bare code.
    EXPECT_EQ(status["data"]["cotacoes"][0]["status_descricao"], "X");

    // Company 3 is in another group, so naming it is refused outright instead of giving an empty
    // list.
    EXPECT_ANSWER(
        Request("cotacao.listar", {{"codemp", 3}}),
        "error",
        "Erro ao listar cotações: Usuário não possui acesso à empresa selecionada"
    );
}

TEST_F(TCotacao, QuotationWithLinesAndOffersCheapestFirst) {
    const ordered_json r = Request("cotacao.buscar", {{"id", 1}});
    EXPECT_ANSWER(r, "success", "Cotação #1 com 3 item(ns)");
    const ordered_json& q = r["data"]["cotacao"];
    EXPECT_EQ(q["idemp"], 1);
    EXPECT_EQ(q["obsreturn"], "");
    EXPECT_EQ(q["responsavel"], "Teste");
    const ordered_json& itens = q["itens"];
    ASSERT_EQ(itens.size(), 3u);

    EXPECT_EQ(itens[0]["nomeprod"], "Arroz");
    EXPECT_EQ(itens[0]["und"], "UN");
    EXPECT_EQ(itens[0]["obs"], "urgente");
    ASSERT_EQ(itens[0]["ofertas"].size(), 2u) << itens[0].dump();
    // The cheaper offer was inserted second, so 11.90 ahead of 12.50 shows sorting by price and
    // not by id.
    EXPECT_DOUBLE_EQ(itens[0]["ofertas"][0]["vlrunit"].get<double>(), 11.90);
    EXPECT_EQ(itens[0]["ofertas"][0]["nomefrn"], "Barato");
    EXPECT_EQ(itens[0]["ofertas"][0]["codicaopgto"], "");
    EXPECT_DOUBLE_EQ(itens[0]["ofertas"][1]["vlrunit"].get<double>(), 12.50);

    EXPECT_EQ(itens[1]["nomeprod"], "Parafuso");
    EXPECT_EQ(itens[1]["und"], "");
    EXPECT_EQ(itens[1]["ofertas"], ordered_json::array());
    EXPECT_EQ(itens[2]["nomeprod"], "SEM NOME");
    EXPECT_EQ(itens[2]["und"], "99");
    EXPECT_EQ(itens[2]["ofertas"], ordered_json::array());

    const ordered_json fechada = Request("cotacao.buscar", {{"id", 2}});
    EXPECT_EQ(fechada["data"]["cotacao"]["obsreturn"], "Aprovada");
    EXPECT_EQ(fechada["data"]["cotacao"]["itens"][0]["nomeprod"], "Arroz tipo 1");
    // The only offer of this line has a NULL price, which is answered as 0.
    EXPECT_DOUBLE_EQ(fechada["data"]["cotacao"]["itens"][0]["ofertas"][0]["vlrunit"].get<double>(), 0);
}

TEST_F(TCotacao, QuotationRefusals) {
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // An id sent as text is refused like a missing one, not converted. Quotation 3 can be listed
    // through codemp 2 but not opened from a session of company 1, and sending codemp 3 does not
    // open quotation 4 either. Both get the same "not found" answer, which does not reveal that
    // the row exists.
    const TCase cases[] = {
        {"id 0", "cotacao.buscar", {{"id", 0}}, "error", "id é obrigatório"},
        {"id as text", "cotacao.buscar", {{"id", "1"}}, "error", "id é obrigatório"},
        {"a company of the group is not the session's",
         "cotacao.buscar",
         {{"id", 3}},
         "error",
         "Cotação não encontrada"},
        {"another group's", "cotacao.buscar", {{"id", 4}, {"codemp", 3}}, "error", "Cotação não encontrada"},
        {"unknown action", "Cotacao.Apagar", {{"id", 1}}, "invalid_command", "Comando não reconhecido: Cotacao.Apagar"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
}
