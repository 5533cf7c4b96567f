/*
 * Sends lookup commands through Request to a seeded database and compares the JSON answers with
 * literal expectations. Tests insert their rows with Sql, then check status, message, card ids or
 * the exact text of a card. ordered_json keeps the insertion order of its keys, so the dump()
 * comparisons also fix the order in which a card's fields are written. The expectations take
 * company 1 as the session's own, company 2 as one it can reach and company 3 as refused.
 */
#include <string>
#include <vector>

#include "support/MasterDb.hpp"

namespace {
class LookupFamily : public TMasterDb {
protected:
    // extra is taken by value, so the caller's object stays untouched while entity and texto are
    // written into it. Optional keys such as limite, pagina or filtro travel beside them at the
    // same level.
    ordered_json Buscar(
        const std::string& entity, const std::string& texto, ordered_json extra = ordered_json::object()
    ) {
        extra["entity"] = entity;
        extra["texto"] = texto;
        return Request("lookup.buscar", extra);
    }
    // Keeps the order of the answer, so comparing the result also checks the ranking. It serves
    // any answer with an array under data.items, recents as well as searches; the const operator[]
    // does not create missing keys, so that path must exist.
    static std::vector<int> Ids(const ordered_json& answer) {
        std::vector<int> ids;
        for (const ordered_json& card : answer["data"]["items"]) ids.push_back(card["id"].get<int>());
        return ids;
    }
};

// By-id lookup accepts spellings that differ in case, in an underscore, or as buscarpid and
// buscarporiid. The refusal of an unknown action has its own status, invalid_command, and quotes
// the action in lower case: Listar comes back as listar.
TEST_F(LookupFamily, ActionsMatchInAnyCaseAndEveryByIdNameReadsOneCard) {
    Sql("INSERT INTO geral.frndor (cod, codemp, nome, cgc) VALUES (7, 1, 'Peças Sul', '11222333000181')");
    for (const char* command :
         {"lookup.buscarporiid", "LOOKUP.BuscarPor_Id", "lookup.buscarpid", "lookup.BUSCARPORID"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(command, {{"entity", "fornecedor"}, {"id", 7}});
        EXPECT_ANSWER(r, "success", "");
        EXPECT_EQ(r["data"]["item"]["titulo"], "Peças Sul");
    }
    const ordered_json unknown = Request("lookup.Listar");
    EXPECT_ANSWER(unknown, "invalid_command", "Ação lookup desconhecida: listar");
}

// Blanks and zeros count as missing: an entity of two spaces and an id of 0 get the same messages
// as absent fields. An unsupported entity is quoted after lower-casing, so Boleto is reported as
// boleto.
TEST_F(LookupFamily, RefusalsAnswerPlainMessages) {
    struct TCase {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    const TCase cases[] = {
        {"search without entity", "lookup.buscar", {{"entity", "  "}}, "\"entity\" obrigatório"},
        {"by id without id", "lookup.buscarporid", {{"entity", "cliente"}}, "\"entity\" e \"id\" obrigatórios"},
        {"dashboard with id 0",
         "lookup.dashboard",
         {{"entity", "cliente"}, {"id", 0}},
         "\"entity\" e \"id\" obrigatórios"},
        {"unknown entity", "lookup.buscar", {{"entity", "Boleto"}}, "Entidade não suportada: boleto"},
        {"filter not an object",
         "lookup.buscar",
         {{"entity", "cliente"}, {"filtro", 3}},
         "\"filtro\" deve ser um objeto"},
        {"another group's company",
         "lookup.buscar",
         {{"entity", "tecnico"}, {"filtro", {{"codemp", 3}}}},
         "Usuário não possui acesso à empresa selecionada"},
    };
    for (const TCase& c : cases) {
        // The loop shares one assertion line, so the trace is what names the failing case.
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(c.Command, c.Data), "error", c.Message);
    }
}

TEST_F(LookupFamily, CustomerScoreOrdersCodeThenDocumentThenName) {
    // For 777, row 11 has the text as its CPF and row 10 as its whole name, which separates the
    // document rank from the name rank. For the empty text, Zeta comes first although it sorts
    // last by name, because its CPF and CNPJ are empty; then '777', 'Maria 777' and 'Outro' follow
    // by name.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, cpf, cgc, ativo) VALUES
            (777, 2, 'Zeta', '', '', FALSE),
            (10, 1, '777', '1', '2', TRUE),
            (11, 1, 'Maria 777', '777', NULL, TRUE),
            (12, 1, 'Outro', '9', '8', TRUE);
    )sql");
    // 777 by code (another company, inactive), then the exact CPF, then the exact name; 12 does not match.
    EXPECT_EQ(Ids(Buscar("cliente", "777")), (std::vector<int>{777, 11, 10}));
    // An empty text matches everyone; an empty (not NULL) CPF or CNPJ equals the empty text and scores 900, the
    // rest start with it (600) and follow by name.
    EXPECT_EQ(Ids(Buscar("cliente", "")), (std::vector<int>{777, 10, 11, 12}));
}

// tem_mais means that the page came back full, not that another row exists: 5 pages of 11 use up
// all 55 rows, yet page 5 still answers true. Page 2 of 50 holds the remaining 5 and answers
// false.
TEST_F(LookupFamily, PageSizeIsClampedAndAFullPageHasMore) {
    // 55 rows exceed the upper limit of 50, so the clamp of 80 to 50 shows in the number of cards.
    Sql("INSERT INTO geral.clientes (codemp, nome) SELECT 1, 'Cliente ' || g FROM generate_series(1, 55) g");
    struct TCase {
        const char* Name;
        ordered_json Data;
        // Expected both as the length of items and as total, since total counts the cards of this
        // page and not all matches.
        size_t Cards;
        bool TemMais;
    };
    const TCase cases[] = {
        {"limit 0 becomes 1", {{"limite", 0}}, 1, true},
        {"limit 80 becomes 50", {{"limite", 80}}, 50, true},
        {"last page not full", {{"limite", 50}, {"pagina", 2}}, 5, false},
        {"exactly full last page", {{"limite", 11}, {"pagina", 5}}, 11, true},
        {"page below 1 is page 1", {{"limite", 5}, {"pagina", -3}}, 5, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Buscar("cliente", "Cliente", c.Data);
        EXPECT_EQ(r["data"]["items"].size(), c.Cards) << r.dump();
        EXPECT_EQ(r["data"]["total"], c.Cards);
        EXPECT_EQ(r["data"]["tem_mais"], c.TemMais);
    }
    // The answer reports the page actually used, so -3 comes back as 1.
    EXPECT_EQ(Buscar("cliente", "Cliente", {{"limite", 5}, {"pagina", -3}})["data"]["pagina"], 1);
}

TEST_F(LookupFamily, CardsOfEveryProvider) {
    // Customer 20 has an empty name, CPF and first phone, so its card must fall back to nomefnt,
    // the CNPJ and fone2. Customer 21 and product 61 are mostly NULL, to show that missing values
    // become empty texts or 0.0. The single service order feeds both the veiculo and the os card,
    // each under id 900.
    Sql(R"sql(
        INSERT INTO geral.clientesgrupo (id, idemp, nome) VALUES (4, 1, 'Oficinas');
        INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf, cgc, fone, fone2, email, nomemun, uf, idgrp)
            VALUES (20, 1, '', 'Auto Center', '', '11222333000181', '', '5133334444', 'a@b.c', 'Canoas', 'RS', 4),
                   (21, 1, 'Sem Documento', NULL, NULL, NULL, '51999', NULL, NULL, NULL, NULL, NULL);
        INSERT INTO geral.frndor (cod, codemp, nome, nomefnt, fone, nomemun) VALUES (30, 1, 'Distribuidora', 'Dist', '5130', 'Porto Alegre');
        INSERT INTO geral.funcnr (codemp, cod, nome, cargo) VALUES (1, 40, 'Ana', 'Mecânica');
        INSERT INTO estoque.fbrcant (cod, nome) VALUES (50, 'Bosch');
        INSERT INTO estoque.und (cod, nome) VALUES (51, 'UN');
        INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, codint, codfbrcant, codund, vlrvnd, vlrcustounit)
            VALUES (60, 1, 'Vela de ignição', '789', 'V-1', 50, 51, 15, 10),
                   (61, 1, 'Brinde', NULL, NULL, NULL, NULL, 5, 0);
        INSERT INTO estoque.mvprd (codemp, codprd, qtdent) VALUES (1, 60, 8);
        INSERT INTO servico.os (codemp, codcli, idos, staos, eqp_dsc, eqp_serieplc, eqp_marca, eqp_modelo, vlrtot, dtalnc)
            VALUES (1, 20, 900, 'A', ' Gol 1.0 ', 'ABC1D23', 'VW', 'Gol', 250.5, DATE '2026-03-01');
    )sql");
    struct TCase {
        const char* Entity;
        int Id;
        const char* Card;
    };
    // The margin is taken over cost: (15 - 10) / 10 gives 50.0 for product 60, while a cost of 0
    // gives 0.0 for product 61. The stock of 8.0 comes from the movement row. The vehicle title is
    // trimmed, but the os subtitle keeps the spaces of ' Gol 1.0 '.
    const TCase cases[] = {
        {"cliente",
         20,
         R"({"id":20,"titulo":"Auto Center","subtitulo":"CNPJ 11222333000181","cidade":"Canoas","uf":"RS","telefone":"5133334444","badge":"Oficinas","status":"A","extra":{}})"},
        {"cliente",
         21,
         R"({"id":21,"titulo":"Sem Documento","subtitulo":"","cidade":"","uf":"","telefone":"51999","badge":"","status":"A","extra":{}})"},
        {"fornecedor",
         30,
         R"({"id":30,"titulo":"Distribuidora","subtitulo":"CNPJ ","cidade":"Porto Alegre","telefone":"5130","badge":"","status":"A","extra":{}})"},
        {"tecnico", 40, R"({"id":40,"titulo":"Ana","subtitulo":"Mecânica","badge":"","status":"A","extra":{}})"},
        {"produto",
         60,
         R"({"id":60,"titulo":"Vela de ignição","subtitulo":"Bosch","codbarra":"789","estoque":8.0,"preco":15.0,"badge":"","status":"A","extra":{"grupo":"","locestq":"","unidade":"UN","estmin":0.0,"custo":10.0,"margem":50.0,"codref":"V-1"}})"},
        {"produto",
         61,
         R"({"id":61,"titulo":"Brinde","subtitulo":"","codbarra":"","estoque":0.0,"preco":5.0,"badge":"","status":"A","extra":{"grupo":"","locestq":"","unidade":"","estmin":0.0,"custo":0.0,"margem":0.0,"codref":""}})"},
        {"veiculo",
         900,
         R"({"id":900,"titulo":"Gol 1.0","subtitulo":"Série ABC1D23","placa":"ABC1D23","badge":"","status":"A","extra":{}})"},
        {"os",
         900,
         R"({"id":900,"titulo":"OS #900 — Auto Center","subtitulo":" Gol 1.0 ","badge":"","status":"A","extra":{}})"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Entity) + " " + std::to_string(c.Id));
        const ordered_json r = Request("lookup.buscarporid", {{"entity", c.Entity}, {"id", c.Id}});
        // Parsing and dumping the expectation removes differences of layout but keeps key order
        // and number type, so 8 in place of 8.0 would fail.
        EXPECT_EQ(r["data"]["item"].dump(), ordered_json::parse(c.Card).dump());
    }
    // An id without a row is not an error: the answer succeeds with an empty object as its item.
    const ordered_json none = Request("lookup.buscarporid", {{"entity", "cliente"}, {"id", 999}});
    EXPECT_ANSWER(none, "success", "");
    EXPECT_EQ(none["data"]["item"], ordered_json::object());

    // Search cards carry the entity's extra figures.
    EXPECT_EQ(
        Buscar("cliente", "Auto")["data"]["items"][0]["extra"].dump(),
        R"({"total_os":1,"ultima_os":"2026-03-01 00:00:00","email":"a@b.c"})"
    );
    EXPECT_EQ(
        Buscar("veiculo", "gol")["data"]["items"][0]["extra"].dump(),
        R"({"marca":"VW","modelo":"Gol","ultima_os":"2026-03-01 00:00:00"})"
    );
    EXPECT_EQ(
        Buscar("os", "900")["data"]["items"][0]["extra"].dump(), R"({"vlrtot":250.5,"dtalnc":"2026-03-01 00:00:00"})"
    );
    // The seeded order names no technician, so the count in the badge is 0.
    EXPECT_EQ(Buscar("tecnico", "an")["data"]["items"][0]["badge"], "0 OS abertas");
    // The entity is trimmed and lower-cased.
    EXPECT_EQ(Ids(Buscar("Cliente ", "Sem")), (std::vector<int>{21}));
}

// Both technicians have code 1, so only the company tells them apart. Without a filter the search
// uses company 1; filtro.codemp switches it to company 2.
TEST_F(LookupFamily, TechniciansComeFromTheFilterCompanyOnly) {
    Sql(R"sql(
        INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (1, 1, 'Bruno'), (2, 1, 'Carla');
        INSERT INTO servico.os (codemp, codfun, staos, dtalnc) VALUES (1, 1, 'A', CURRENT_DATE), (1, 1, 'E', CURRENT_DATE),
                                                                    (2, 1, 'C', DATE '2020-01-01');
    )sql");
    const ordered_json propria = Buscar("tecnico", "");
    ASSERT_EQ(propria["data"]["items"].size(), 1u) << propria.dump();
    EXPECT_EQ(propria["data"]["items"][0]["titulo"], "Bruno");
    EXPECT_EQ(propria["data"]["items"][0]["badge"], "1 OS abertas");
    // Both of Bruno's orders are dated today, giving os_hoje 2, but only the one with status A
    // counts as open. Carla's order has the same technician code and must not be added.
    EXPECT_EQ(propria["data"]["items"][0]["extra"].dump(), R"({"os_abertas":1,"os_hoje":2})");
    const ordered_json filial = Buscar("tecnico", "", {{"filtro", {{"codemp", 2}}}});
    ASSERT_EQ(filial["data"]["items"].size(), 1u) << filial.dump();
    EXPECT_EQ(filial["data"]["items"][0]["titulo"], "Carla");
}

// Customer 3 has orders of 100, 300 and 200: total 600, average 600 / 3 = 200. First and last
// dates follow dtalnc, not insertion order. Two distinct plates give veiculos 2, as the NULL one
// is not counted.
TEST_F(LookupFamily, DashboardsRecentsAndFavourites) {
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, fone) VALUES (3, 1, 'Três', '3'), (1, 1, 'Um', '1'), (2, 1, 'Dois', '2');
        INSERT INTO servico.os (codemp, codcli, staos, vlrtot, dtalnc, dtabx, eqp_serieplc) VALUES
            (1, 3, 'E', 100, DATE '2026-01-10', now(), 'AAA1111'),
            (1, 3, 'A', 300, DATE '2026-02-10', NULL, 'BBB2222'),
            (1, 3, 'C', 200, DATE '2025-12-01', NULL, NULL),
            (1, 1, 'A', 0, DATE '2026-01-01', NULL, NULL);
    )sql");
    const ordered_json d = Request("lookup.dashboard", {{"entity", "cliente"}, {"id", 3}});
    EXPECT_EQ(
        d["data"]["dashboard"].dump(),
        R"({"total_os":3,"valor_total":600.0,"ticket_medio":200.0,"ultima_os":"2026-02-10 00:00:00",)"
        R"("primeira_os":"2025-12-01 00:00:00","os_abertas":1,"em_garantia":1,"veiculos":2})"
    );
    // These entities have no dashboard and answer an empty object, not an error, even with a valid
    // id.
    for (const char* entity : {"veiculo", "fornecedor", "os"}) {
        SCOPED_TRACE(entity);
        EXPECT_EQ(
            Request("lookup.dashboard", {{"entity", entity}, {"id", 3}})["data"]["dashboard"], ordered_json::object()
        );
    }
    const ordered_json recentes = Request("lookup.recentes");
    // Without an entity the recents are customers. Customer 2 has no order and is absent, and
    // customer 3 appears once despite three orders.
    EXPECT_EQ(Ids(recentes), (std::vector<int>{1, 3}));
    EXPECT_EQ(
        recentes["data"]["items"][1].dump(),
        R"({"id":3,"titulo":"Três","subtitulo":"","telefone":"3","status":"A","badge":"","extra":{}})"
    );
    for (const char* entity : {"cliente", "produto", "tecnico", "veiculo", "fornecedor", "os"}) {
        SCOPED_TRACE(entity);
        EXPECT_EQ(Request("lookup.favoritos", {{"entity", entity}})["data"]["items"], ordered_json::array());
        // Customers are left out here because their recents are not empty with this data.
        if (std::string(entity) != "cliente") {
            EXPECT_EQ(Request("lookup.recentes", {{"entity", entity}})["data"]["items"], ordered_json::array());
        }
    }
}
}  // namespace
