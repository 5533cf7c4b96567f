/*
 * Drives the customer commands of a web portal (catalogue, orders, service orders, finance, fiscal
 * documents) and checks both the JSON answers and the rows left in the database. The fixture fills
 * the tables, switches the features on and logs customer 5 in, so each test starts from a working
 * session. Tests then send commands through one helper that fills in the portal and the customer,
 * and insert older orders straight into the tables through another. Most of the seeded rows that
 * must not appear belong to another customer or company, or carry a status that hides them, so a
 * dropped filter shows up as an extra code in a list.
 */
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeHttpServer.hpp"
#include "portal/PortalDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Portal "alfa" of company 1 with every feature on and customer 5 logged in on the session. Products of company 1:
// 7 (stock 7, sale price), 8 (price-table price for customer 5's table 3), 9 inactive, 12 without a price;
// 10 belongs to company 3, 11 is company 3's but shared.
class TPortalCliente : public TPortalDb {
protected:
    // The order matters: the base fixture comes first, then the rows, then the portal settings
    // that name seller 4, then the access grants, and last the login that depends on them.
    void SetUp() override {
        TPortalDb::SetUp();
        // Product 7's stock is 10 in less 3 out, 7. The 50 units and the 1.00 table price that
        // company 3 holds for the same product are there to be ignored. Payment term 1 has two
        // instalments, which is why orders created later have two rows in extrcxfrmpgto.
        Sql(R"sql(
            UPDATE public.empresa SET cnpj = '11222333000181', uf = 'SP', operacional = 'false',
                   cert_base64 = 'MIICERT', pwdcert = 'senha-cert' WHERE cod = 1;
            INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN'), (2, 'CX');
            INSERT INTO estoque.prdto (cod, codemp, nome, codund, vlrvnd, staprod, multemp, codbrras) VALUES
              (7, 1, 'Parafuso ÁCIDO', 1, 10.50, TRUE, 'F', '789'),
              (8, 1, 'Caixa de papelão', 2, 5.00, TRUE, 'F', NULL),
              (9, 1, 'Arruela inativa', 1, 1.00, FALSE, 'F', NULL),
              (10, 3, 'Produto da outra', 1, 3.00, TRUE, 'F', NULL),
              (11, 3, 'Produto compartilhado', 1, 4.00, TRUE, 'T', NULL),
              (12, 1, 'Sem preço', 1, 0, TRUE, 'F', NULL);
            INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 3, 'Atacado');
            INSERT INTO estoque.prdprc (codemp, codprd, codtbprc, vlrprc) VALUES (1, 8, 3, 4.00), (3, 7, 3, 1.00);
            INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES (1, 7, 10, 0), (1, 7, 0, 3), (3, 7, 50, 0);
            INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 1, 'Vendedora');
            INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'BOLETO');
            INSERT INTO financeiro.przpgto (cod, codemp, nome, qtdeprc, qtdedp, qtdedias) VALUES (1, 1, '30/60', 2, 30, 30);
            INSERT INTO vendas.tipvnd (id, idemp, nome) VALUES (1, 1, 'Portal');
            INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (1, 1, 'Pedido');
            INSERT INTO vendas.parametros (idemp, idtipvnd, idfrmpgto, codprzpgto, idtipdoc) VALUES (1, 1, 1, 1, 1);
        )sql");
        // Seller 4 becomes the codfun of orders the portal creates; without a default seller,
        // order creation is refused.
        SalvarPortal(
            {{"codfun_padrao", 4},
             {"habilitar_os", true},
             {"habilitar_financeiro", true},
             {"habilitar_documentos", true}}
        );
        LiberarAcesso(5, "segredo");
        // Customer 6 gets access but is never logged in, which lets a test tell having access
        // apart from being authenticated.
        LiberarAcesso(6, "outra");
        // A fatal failure in SetUp makes googletest skip the test body, so a broken login is
        // reported here and not as a string of refusals later.
        ASSERT_EQ(Autenticar("alfa", "11222333000181", "segredo")["status"], "success");
    }

    // Takes data by value and overwrites its slug and codcli, so a caller's object stays reusable,
    // but a request for another portal cannot go through here and must call Request directly.
    ordered_json Cliente(const std::string& command, ordered_json data = ordered_json::object(), int codcli = 5) {
        data["slug"] = "alfa";
        data["codcli"] = codcli;
        return Request(command, data);
    }
    // Keeps the order of the answer, so comparisons also check sorting. A row without the key
    // counts as 0. The answer must have data.items, since operator[] on a const object cannot add
    // a missing key.
    static std::vector<int> Cods(const ordered_json& answer, const char* key = "cod") {
        std::vector<int> out;
        for (const ordered_json& row : answer["data"]["items"]) out.push_back(row.value(key, 0));
        return out;
    }
    // An order of company `codemp` for customer `codcli`, opened `dias` days ago, with one line per product.
    int Pedido(int codcli, int dias, const std::string& status, const std::vector<int>& produtos, int codemp = 1) {
        // Bypasses the portal, so no instalments, reservations or inbox messages arise. The code
        // is the highest one plus 1, or 1 in an empty table, and is not meant for concurrent
        // callers. An empty status is stored as NULL, and the net total is 12.5 whatever the lines
        // are.
        const int cod = std::stoi(Scalar(fmt::format(
            "INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc, vlrtotliq) VALUES ((SELECT "
            "COALESCE(max(cod), "
            "0) + 1 FROM vendas.vnd), {}, {}, {}, CURRENT_DATE - {}, 12.5) RETURNING cod",
            codemp,
            codcli,
            status.empty() ? "NULL" : "'" + status + "'",
            dias
        )));
        for (const int p : produtos)
            Sql(fmt::format("INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES ({}, {}, 1)", cod, p));
        return cod;
    }
};

TEST_F(TPortalCliente, EveryCustomerCommandNeedsThatCustomersLogin) {
    const char* commands[] = {
        "portal.produtos_listar",
        "portal.pedido_criar",
        "portal.pedidos_listar",
        "portal.os_listar",
        "portal.os_obter",
        "portal.financeiro",
        "portal.documentos",
        "portal.documento_pdf",
    };
    // One payload serves all the commands: itens for the cart, cod for the service order, id for
    // the document. The refusal therefore cannot come from a missing argument.
    const ordered_json data = {{"itens", {{{"codprd", 7}, {"quantidade", 1}}}}, {"cod", 1}, {"id", 1}};
    const std::string refusal = "Erro no VexaPortal: Cliente não autenticado no VexaPortal";
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_ANSWER(Cliente(command, data, 6), "error", refusal);  // customer 6 has access but did not log in
        ordered_json outraEmpresa = data;
        outraEmpresa["slug"] = "beta";
        outraEmpresa["codcli"] = 5;
        // Customer 5 is logged in, but on portal alfa; the same customer number under beta must
        // not inherit that login.
        EXPECT_ANSWER(Request(command, outraEmpresa), "error", refusal);
    }
    // The order command ran twice with a valid cart, so a count of zero shows that the login is
    // checked before anything is written.
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.vnd"), "0");

    // Moves the expiry one second into the past instead of waiting. The login entry is still in
    // the session, so the refusal has to come from comparing the time.
    Sessions->UpdateSession(Token, [](TClientInfo& i) {
        for (TPortalLogin& l : i.PortalLogins) l.ExpiresAt = std::chrono::system_clock::now() - std::chrono::seconds(1);
    });
    EXPECT_ANSWER(Cliente("portal.pedidos_listar"), "error", refusal);  // 12 hours later
}

TEST_F(TPortalCliente, CatalogueRecentListingSearchPricesAndStock) {
    // Without a search the listing is built from the customer's own recent orders, so it is empty
    // before the first one.
    EXPECT_EQ(Cliente("portal.produtos_listar")["data"]["items"], ordered_json::array());
    // Only the first two orders should count. The others fail on status C, status L, an age of 40
    // days, another customer and another company, and each carries a product that would show up if
    // its filter were lost. Ages 10 and 40 place the cut-off somewhere between them.
    Pedido(5, 2, "A", {7});
    Pedido(5, 10, "O", {8, 7});
    Pedido(5, 1, "C", {11});
    Pedido(5, 1, "L", {12});
    Pedido(5, 40, "A", {11});
    Pedido(6, 0, "A", {12});
    Pedido(5, 0, "A", {10}, 3);

    const ordered_json recentes = Cliente("portal.produtos_listar");
    EXPECT_ANSWER(recentes, "success", "Produtos do portal carregados");
    EXPECT_EQ(Cods(recentes), (std::vector<int>{7, 8}));
    // Product 7 is in both counted orders but is listed and counted once.
    EXPECT_EQ(recentes["data"]["total"], 2);
    EXPECT_EQ(recentes["data"]["idtbprc"], 3);
    EXPECT_EQ(recentes["data"]["items"][0], ordered_json::parse(R"({"cod": 7, "nome": "Parafuso ÁCIDO",
        "codbrras": "789", "codund": 1, "unidade": "UN", "preco": 10.5, "origem_preco": "normal", "estoque": 7.0})"));
    // Table 3 gives 4.00 in place of the product's own 5.00. Product 7 keeps its normal price
    // because its row in table 3 belongs to company 3.
    EXPECT_EQ(recentes["data"]["items"][1]["preco"], 4.0);
    EXPECT_EQ(recentes["data"]["items"][1]["origem_preco"], "tabela");
    // A product without stock movements answers 0, not null.
    EXPECT_EQ(recentes["data"]["items"][1]["estoque"], 0.0);

    struct TCase {
        const char* Name;
        ordered_json Data;
        std::vector<int> Cods;
    };
    // A search covers the catalogue and not just recent orders. "produto" matches the names of 10
    // and 11, but 10 is not shared. In "caixa_de" the underscore stands for the space of "Caixa de
    // papelão". Product 12 is found although it has no price, which matters only when it is
    // ordered.
    const TCase cases[] = {
        {"accents and capitals folded", {{"busca", "parafuso acido"}}, {7}},
        {"code equal to the search", {{"busca", "12"}}, {12}},
        {"shared product, not another company's", {{"busca", "produto"}}, {11}},
        {"underscore is a wildcard", {{"busca", "caixa_de"}}, {8}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Cods(Cliente("portal.produtos_listar", c.Data)), c.Cods);
    }
    // A shared product shows the portal company's stock, never its owner's.
    Sql("INSERT INTO estoque.mvprd (codemp, codprd, qtdent, qtdesda) VALUES (3, 11, 42, 0), (1, 11, 6, 0)");
    EXPECT_EQ(Cliente("portal.produtos_listar", {{"busca", "compartilhado"}})["data"]["items"][0]["estoque"], 6.0);
}

TEST_F(TPortalCliente, CataloguePagesAreClamped) {
    // Creates codes 101 to 250. The zero-padded names sort in the same order as the codes, so the
    // first code of a page follows from its position.
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome, codund, vlrvnd, staprod, multemp) "
        "SELECT 100 + g, 1, 'Lote ' || lpad(g::text, 3, '0'), 1, 1, TRUE, 'F' FROM generate_series(1, 150) g");
    struct TCase {
        const char* Name;
        ordered_json Data;
        size_t Items;
        int First, Pagina;
    };
    // Page 2 with size 100 skips codes 101 to 200, so it starts at 201 and holds the remaining 50
    // of 150. Size 0 falls back to the default, while 500 is cut to the maximum.
    const TCase cases[] = {
        {"default size 24", {{"busca", "lote"}}, 24, 101, 1},
        {"size 500 gives 100", {{"busca", "lote"}, {"limite", 500}}, 100, 101, 1},
        {"size 0 gives 24", {{"busca", "lote"}, {"limite", 0}}, 24, 101, 1},
        {"page 0 is the first", {{"busca", "lote"}, {"pagina", 0}, {"limite", 100}}, 100, 101, 1},
        {"second page", {{"busca", "lote"}, {"pagina", 2}, {"limite", 100}}, 50, 201, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Cliente("portal.produtos_listar", c.Data);
        // Fatal because the next line reads item 0, which a wrong or empty page may not have.
        ASSERT_EQ(a["data"]["items"].size(), c.Items) << a.dump().substr(0, 300);
        EXPECT_EQ(a["data"]["items"][0]["cod"], c.First);
        // The total counts all matches, not the rows of the page, so it stays 150 in each case.
        EXPECT_EQ(a["data"]["total"], 150);
        EXPECT_EQ(a["data"]["pagina"], c.Pagina);
    }
}

TEST_F(TPortalCliente, AnOrderIsCreatedEndToEndAndAnnounced) {
    const ordered_json a = Cliente(
        "portal.pedido_criar", {{"itens", {{{"codprd", 7}, {"quantidade", 2}}, {{"codprd", 8}, {"quantidade", 3}}}}}
    );
    ASSERT_EQ(a["status"], "success") << a.dump();
    const int codvnd = a["data"]["codvnd"];
    EXPECT_EQ(a["message"], fmt::format("Pedido #{} criado com sucesso", codvnd));
    // 2 × 10.50 = 21.00 plus 3 × 4.00 = 12.00. The cart sends no prices: the server looks them up,
    // including customer 5's table price for product 8.
    EXPECT_EQ(a["data"]["total"], 33.0);
    EXPECT_EQ(a["data"]["quantidade_itens"], 2);
    // The comparison is made on text, so it also fixes the stored scale: four decimals for the
    // gross total, two for the net one.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, codcli, codfun, stavnd, vlrtotbrt, vlrtotliq, obs) FROM vendas.vnd WHERE "
            "cod "
            "= {}",
            codvnd
        )),
        "1|5|4|A|33.0000|33.00|Pedido criado pelo VexaPortal"
    );
    // Lines are read in cod order, which must follow the cart. Each takes the unit of its product,
    // 1 for product 7 and 2 for product 8.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', codprod, codund, qtde, vlrunit), ' ' ORDER BY cod) FROM vendas.vnditns "
            "WHERE codvnd = {}",
            codvnd
        )),
        "7:1:2.0000:10.5000 8:2:3.0000:4.0000"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {}", codvnd)), "2");
    // The count shows that the order was announced once; with a single row, each max() simply
    // returns that row's value. The order number has to appear in the title, the reference id and
    // the reference key.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), max(origem), max(tipo), max(titulo), max(resumo), max(remetente), "
               "max(referencia_tipo), max(referencia_id), max(referencia_chave), max(prioridade)) "
               "FROM integracao.caixa_entrada"),
        fmt::format(
            "1|VEXAPORTAL|NOVO_PEDIDO|Novo pedido #{0} recebido pelo VexaPortal|2 item(ns) - Total R$ 33.00|Mercado "
            "Cinco|PEDIDO|{0}|VEXAPORTAL:PEDIDO:1:{0}|3",
            codvnd
        )
    );
    EXPECT_EQ(Cods(Cliente("portal.pedidos_listar")), std::vector<int>{codvnd});
}

// Binary sums of ordinary prices (3 × 0.83 = 2.4899999999999998) are the order's stored lines, not a refusal; what
// the customer pays and its instalments are in cents, the stored total's, and the finish takes them (1.2108 × 0.83
// is a line of 1.0050: 1.01, though 1.005 × 100 in binary is 100.49999…).
TEST_F(TPortalCliente, CartTotalsAreTheSumOfTheirStoredLines) {
    Sql("UPDATE estoque.prdprc SET vlrprc = 0.83 WHERE codprd = 8 AND codemp = 1");
    // 0.3333 × 0.83 = 0.276639, stored as 0.2766 and charged as 0.28. 1.2108 × 0.83 = 1.004964
    // becomes 1.0050 and then 1.01; rounding the product straight to cents would give 1.00, so
    // this case shows that the total comes from the stored line.
    const struct {
        double Quantidade;
        double Total;
    } casos[] = {{3, 2.49}, {5, 4.15}, {10, 8.3}, {7, 5.81}, {0.3333, 0.28}, {1.2108, 1.01}};
    for (const auto& c : casos) {
        const ordered_json a =
            Cliente("portal.pedido_criar", {{"itens", {{{"codprd", 8}, {"quantidade", c.Quantidade}}}}});
        ASSERT_EQ(a["status"], "success") << c.Quantidade << " " << a.dump();
        EXPECT_EQ(a["data"]["total"], c.Total) << c.Quantidade;
        const int codvnd = a["data"]["codvnd"];
        // Checks, in order: instalments add up to the net total, the net total is the rounded sum
        // of the lines, each instalment is in whole cents, the total is the expected one, and the
        // finishing check returns NULL, meaning no objection. An odd total such as 2.49 cannot be
        // halved evenly, so its two instalments must differ by a cent. A NULL in a comparison
        // would not read as "t" either.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT (SELECT sum(vlrtot) FROM vendas.extrcxfrmpgto WHERE codvnd = {0}) = vlrtotliq AND "
                "vlrtotliq = round((SELECT sum(vlrtot) FROM vendas.vnditns WHERE codvnd = {0}), 2) AND "
                "(SELECT bool_and(vlrtot = round(vlrtot, 2)) FROM vendas.extrcxfrmpgto WHERE codvnd = {0}) AND "
                "vlrtotliq = {1} AND vendas.f_parcelas_pedido_recusa({0}) IS NULL "
                "FROM vendas.vnd WHERE cod = {0}",
                codvnd,
                c.Total
            )),
            "t"
        ) << c.Quantidade;
    }
}

TEST_F(TPortalCliente, OrderRefusalsCreateNothing) {
    ordered_json muitos = ordered_json::array();
    // 101 is one past the limit. The lines are valid on their own, so the size of the cart is the
    // sole reason to refuse.
    for (int i = 0; i < 101; ++i) muitos.push_back({{"codprd", 7}, {"quantidade", 1}});
    struct TCase {
        const char* Name;
        ordered_json Data;
        std::string Message;
    };
    // Two prefixes separate the stages: a cart that is too long, empty or not a list is refused
    // with the general portal error, while problems with an item or the amounts get the order
    // error. For the cent cases, 0.0004 × 10.50 = 0.0042 rounds to a total of 0.00, while 0.001 ×
    // 10.50 = 0.0105 gives 0.01, a single cent that two instalments cannot share.
    const TCase cases[] = {
        {"101 items", {{"itens", muitos}}, "Erro no VexaPortal: O pedido excede o limite de 100 itens"},
        {"empty cart", {{"itens", ordered_json::array()}}, "Erro no VexaPortal: O carrinho está vazio"},
        {"cart not a list", {{"itens", "7"}}, "Erro no VexaPortal: O carrinho está vazio"},
        {"an item not an object", {{"itens", {7}}}, "Não foi possível criar o pedido: Item inválido no carrinho"},
        {"zero quantity",
         {{"itens", {{{"codprd", 7}, {"quantidade", 0}}}}},
         "Não foi possível criar o pedido: Produto e quantidade devem ser positivos"},
        {"another company's product",
         {{"itens", {{{"codprd", 10}, {"quantidade", 1}}}}},
         "Não foi possível criar o pedido: Produto 10 não está disponível"},
        {"inactive product",
         {{"itens", {{{"codprd", 9}, {"quantidade", 1}}}}},
         "Não foi possível criar o pedido: Produto 9 não está disponível"},
        {"no price",
         {{"itens", {{{"codprd", 12}, {"quantidade", 1}}}}},
         "Não foi possível criar o pedido: Produto 12 está sem unidade ou preço válido"},
        // Money is kept in cents: a cart or an instalment worth less than one posts nothing.
        {"a cart worth less than a cent",
         {{"itens", {{{"codprd", 7}, {"quantidade", 0.0004}}}}},
         "Não foi possível criar o pedido: O valor do pedido deve ser maior que zero"},
        {"instalments worth less than a cent",
         {{"itens", {{{"codprd", 7}, {"quantidade", 0.001}}}}},
         "Não foi possível criar o pedido: Valor da parcela deve ser maior que zero"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Cliente("portal.pedido_criar", c.Data), "error", c.Message);
    }
    // One unit of product 7 is worth 10.50, well under the minimum of 50.
    Sql("UPDATE integracao.portal_config SET pedido_minimo = 50");
    EXPECT_ANSWER(
        Cliente("portal.pedido_criar", {{"itens", {{{"codprd", 7}, {"quantidade", 1}}}}}),
        "error",
        "Não foi possível criar o pedido: O pedido mínimo é R$ 50.00"
    );
    // The minimum goes back to 0, or the same cart would be stopped by it and the missing seller
    // would not be what is tested.
    Sql("UPDATE integracao.portal_config SET pedido_minimo = 0, codfun_padrao = NULL");
    EXPECT_ANSWER(
        Cliente("portal.pedido_criar", {{"itens", {{{"codprd", 7}, {"quantidade", 1}}}}}),
        "error",
        "Não foi possível criar o pedido: Configure o vendedor padrão do VexaPortal no TarlixERP antes de receber "
        "pedidos"
    );
    // Checked once at the end, so it covers all the refusals above, including those raised after
    // the cart itself was accepted.
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.vnd"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada"), "0");
}

// A failed line takes the order, its lines, instalments and stock reservations with it: the first line's reservation
// does not outlive the order.
TEST_F(TPortalCliente, AFailedSecondLineRemovesTheOrder) {
    // An unrelated order of customer 6 with its own reservation of product 7. It must survive,
    // which tells undoing one order apart from clearing reservations by product.
    const int alheio = Pedido(6, 0, "A", {7});
    Sql(fmt::format(
        "INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade) VALUES (1, {}, 7, 1)", alheio
    ));
    // Lists the reservations as text in id order, so the comparison at the end notices a changed
    // quantity or status as well as an added or lost row.
    const auto reservas = [&] {
        return Scalar(
            "SELECT string_agg(concat_ws(':', idpedido, codprd, quantidade, status), ' ' ORDER BY id) "
            "FROM estoque.reserva_pedido"
        );
    };
    const std::string antes = reservas();
    // The trigger rejects product 8, the second line of the cart, so the failure arrives after the
    // order and its first line have been written.
    Sql(R"sql(
        CREATE FUNCTION vendas.recusa_linha() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.codprod = 8 THEN RAISE EXCEPTION 'linha recusada'; END IF;
            RETURN NEW;
        END $$;
        CREATE TRIGGER trg_recusa_linha BEFORE INSERT ON vendas.vnditns
            FOR EACH ROW EXECUTE FUNCTION vendas.recusa_linha();
    )sql");
    const ordered_json a = Cliente(
        "portal.pedido_criar", {{"itens", {{{"codprd", 7}, {"quantidade", 1}}, {{"codprd", 8}, {"quantidade", 1}}}}}
    );
    EXPECT_EQ(a["status"], "error") << a.dump();
    EXPECT_TRUE(a["message"].get<std::string>().starts_with("Não foi possível criar o pedido: ")) << a.dump();
    // The database's own message is passed on inside the portal's answer.
    EXPECT_NE(a["message"].get<std::string>().find("linha recusada"), std::string::npos) << a.dump();
    EXPECT_EQ(Scalar("SELECT string_agg(cod::text, ',') FROM vendas.vnd"), std::to_string(alheio));
    EXPECT_EQ(Scalar("SELECT string_agg(codvnd::text, ',') FROM vendas.vnditns"), std::to_string(alheio));
    EXPECT_EQ(Scalar("SELECT count(*) FROM integracao.caixa_entrada"), "0");
    EXPECT_EQ(reservas(), antes);
}

// The order is written in one transaction: while it waits on a row another request holds, no one sees (or finishes)
// a part of it, and when the wait is given up nothing of it was ever stored.
TEST_F(TPortalCliente, AnOrderWaitingOnAHeldRowIsNeverSeenHalfWritten) {
    // Bounds the wait on a lock so that the blocked order gives up by itself while the test still
    // holds the row.
    ServerConfig().LockWaitTimeout = 1;
    const ordered_json carrinho = {{"itens", {{{"codprd", 7}, {"quantidade", 5}}, {{"codprd", 8}, {"quantidade", 1}}}}};
    // Counts orders, lines, instalments and reservations in a single statement, so the four
    // numbers come from one snapshot.
    const std::string gravado =
        "SELECT concat_ws('|', (SELECT count(*) FROM vendas.vnd), (SELECT count(*) FROM vendas.vnditns), "
        "(SELECT count(*) FROM vendas.extrcxfrmpgto), (SELECT count(*) FROM estoque.reserva_pedido))";
    // The lock needs a connection of its own, with a transaction left open until the ROLLBACK
    // below. It holds product 8, the second item of the cart.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec("SELECT 1 FROM estoque.prdto WHERE cod = 8 FOR UPDATE");
    ordered_json r;
    // Runs in a thread because the call blocks until the wait ends. The thread writes r, so r may
    // be read only after the join.
    std::thread portal([&] { r = Cliente("portal.pedido_criar", carrinho); });
    // Waits until a session is really blocked on the row, otherwise the count below could run
    // before the order had started. This is EXPECT and not ASSERT because returning early would
    // destroy a joinable thread, which terminates the program.
    EXPECT_TRUE(WaitForRowLockWaiters(*Db, 1));
    EXPECT_EQ(Scalar(gravado), "0|0|0|0");  // no order a cashier could finish meanwhile
    // The join comes before the ROLLBACK on purpose: releasing the row first could let the order
    // succeed, and giving up would not be tested.
    portal.join();                          // gives up past the bound
    trava->Exec("ROLLBACK");
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    EXPECT_TRUE(r.value("message", "").starts_with("Não foi possível criar o pedido: ")) << r.dump();
    EXPECT_EQ(Scalar(gravado), "0|0|0|0");

    // The same cart goes through once the row is free, so the held lock was the cause of the
    // failure. It leaves one order, two lines, two instalments and two reservations.
    const ordered_json a = Cliente("portal.pedido_criar", carrinho);
    ASSERT_EQ(a["status"], "success") << a.dump();
    EXPECT_EQ(Scalar(gravado), "1|2|2|2");
}

TEST_F(TPortalCliente, OrderServiceOrderAndFinanceLists) {
    // The list should hold the A and F orders, newest first. The L order and customer 6's are left
    // out, and the F order shows that an order without lines is still listed.
    const int aberto = Pedido(5, 3, "A", {7, 8});
    Pedido(5, 1, "L", {7});
    Pedido(6, 1, "A", {7});
    const int ultimo = Pedido(5, 0, "F", {});
    const ordered_json pedidos = Cliente("portal.pedidos_listar");
    EXPECT_ANSWER(pedidos, "success", "Pedidos carregados");
    EXPECT_EQ(Cods(pedidos), (std::vector<int>{ultimo, aberto}));
    const ordered_json& linha = pedidos["data"]["items"][1];
    EXPECT_EQ(linha["itens"], 2);
    EXPECT_EQ(linha["total"], 12.5);
    // Pedido sets no delivery date, and the missing value is answered as empty text.
    EXPECT_EQ(linha["entrega"], "");
    // The date depends on the day of the run, so only its shape is checked: ten characters with a
    // slash after the day, as in 04/03/2026.
    EXPECT_EQ(linha["data"].get<std::string>().size(), 10u);
    EXPECT_EQ(linha["data"].get<std::string>()[2], '/');
    // Codes start at 1001 to stay clear of those Pedido handed out. With the two orders already
    // visible there are 122, and the list stops at 100.
    Sql("INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc) SELECT 1000 + g, 1, 5, 'A', CURRENT_DATE "
        "FROM generate_series(1, 120) g");
    EXPECT_EQ(Cliente("portal.pedidos_listar")["data"]["items"].size(), 100u);

    // Order 33 is almost all NULL to exercise the defaults, and 32 belongs to customer 6. The
    // service row has no product, so its hist text serves as its name, and the second event has no
    // message id, so its stage falls back to "mensagem".
    Sql(R"sql(
        INSERT INTO servico.os (cod, codemp, codcli, staos, dtalnc, eqp_dsc, eqp_marca, eqp_serieplc, laudotec, vlrtotliq)
        VALUES (31, 1, 5, 'E', '2026-03-04', 'Notebook', 'Marca', 'S123', 'Tela', 150),
               (32, 1, 6, 'A', '2026-03-05', 'Outro', NULL, NULL, NULL, 0),
               (33, 1, 5, 'A', '2026-03-06', NULL, NULL, NULL, NULL, NULL);
        INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot) VALUES (31, 7, 2, 10, 20);
        INSERT INTO servico.ossrv (idos, codprod, hist, qtde, vlrunit, vlrtot) VALUES (31, NULL, 'Limpeza', 1, 50, 50);
        INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (1, 1, 'Recebido');
        INSERT INTO servico.tbupdmsn (idemp, idos, idmsn, dtacd, obs) VALUES
            (1, 31, 1, '2026-03-04 10:00', 'Entrada'), (1, 31, NULL, '2026-03-05 11:30', NULL);
    )sql");
    EXPECT_EQ(Cods(Cliente("portal.os_listar")), (std::vector<int>{33, 31}));
    EXPECT_EQ(Cliente("portal.os_listar")["data"]["items"][0]["total"], 0.0);
    const ordered_json os = Cliente("portal.os_obter", {{"cod", 31}});
    EXPECT_ANSWER(os, "success", "Detalhes da OS carregados");
    EXPECT_EQ(os["data"]["os"]["serie"], "S123");
    EXPECT_EQ(os["data"]["os"]["abertura"], "04/03/2026");
    EXPECT_EQ(os["data"]["itens"][0]["nome"], "Parafuso ÁCIDO");
    EXPECT_EQ(os["data"]["servicos"][0]["nome"], "Limpeza");
    EXPECT_EQ(os["data"]["timeline"], ordered_json::parse(R"([
        {"data": "04/03/2026 10:00", "etapa": "Recebido", "observacao": "Entrada"},
        {"data": "05/03/2026 11:30", "etapa": "mensagem", "observacao": ""}])"));
    // Another customer's service order is answered as not found, so the reply does not reveal that
    // it exists. A missing cod is refused separately as invalid.
    EXPECT_ANSWER(
        Cliente("portal.os_obter", {{"cod", 32}}), "error", "Erro no VexaPortal: OS não encontrada para este cliente"
    );
    EXPECT_ANSWER(Cliente("portal.os_obter"), "error", "Erro no VexaPortal: OS inválida");

    // Rows 1 to 3 should be listed, latest due date first. Row 4 drops out for status L, row 5 for
    // tiplnc D, row 6 for tipfav F although its idfav is also 5, and row 7 belongs to customer 6.
    Sql(R"sql(
        INSERT INTO financeiro.tb001 (id, idemp, tiplnc, tipfav, idfav, status, ndoc, dtavnc, vlr, vlrsld) VALUES
          (1, 1, 'C', 'C', 5, 'A', 'D1', CURRENT_DATE - 5, 100, 100),
          (2, 1, 'C', 'C', 5, 'P', 'D2', CURRENT_DATE + 5, 80, 30),
          (3, 1, 'C', 'C', 5, 'F', 'D3', CURRENT_DATE - 50, 70, 0),
          (4, 1, 'C', 'C', 5, 'L', 'D4', CURRENT_DATE, 60, 60),
          (5, 1, 'D', 'C', 5, 'A', 'D5', CURRENT_DATE, 50, 50),
          (6, 1, 'C', 'F', 5, 'A', 'D6', CURRENT_DATE, 40, 40),
          (7, 1, 'C', 'C', 6, 'A', 'D7', CURRENT_DATE, 30, 30);
    )sql");
    const ordered_json fin = Cliente("portal.financeiro");
    EXPECT_ANSWER(fin, "success", "Situação financeira carregada");
    EXPECT_EQ(Cods(fin, "id"), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(fin["data"]["items"][1]["vencido"], true);
    EXPECT_EQ(fin["data"]["items"][0]["vencido"], false);
    // The sums use the remaining balance, not the original value: 100 + 30 = 130 open, of which
    // 100 is past due. Row 3 is also past its date but has a balance of 0 and adds nothing.
    EXPECT_EQ(fin["data"]["resumo"], ordered_json::parse(R"({"aberto": 130.0, "vencido": 100.0})"));

    // The session stays logged in, so the refusals show that the settings are read again on each
    // request. Turning orders off also closes the catalogue, which then answers as if the portal
    // did not exist.
    Sql("UPDATE integracao.portal_config SET habilitar_financeiro = FALSE, habilitar_os = FALSE, "
        "habilitar_pedidos = FALSE");
    EXPECT_ANSWER(Cliente("portal.financeiro"), "error", "Erro no VexaPortal: Consulta financeira não habilitada");
    EXPECT_ANSWER(Cliente("portal.os_listar"), "error", "Erro no VexaPortal: Acompanhamento de OS não habilitado");
    EXPECT_ANSWER(Cliente("portal.pedidos_listar"), "error", "Erro no VexaPortal: Consulta de pedidos não habilitada");
    EXPECT_ANSWER(Cliente("portal.produtos_listar"), "error", "Erro no VexaPortal: Cliente ou portal não encontrado");
}

// An order's timeline grows with every note any user adds: the customer sees the newest events in time order, each
// note cut, with the count of all of them, and a line without a product shows its history cut as its name.
TEST_F(TPortalCliente, AnOrdersTimelineAnswersItsNewestEventsCut) {
    // The 600 events are one minute apart and numbered, so a note tells its place in time. Keeping
    // the newest 500 drops n1 to n100 and leaves n101 first. Its text is cut after 4 + 498 × 2 =
    // 1000 bytes, because a quote is escaped in JSON.
    Sql(R"sql(
        INSERT INTO servico.os (cod, codemp, codcli, staos, dtalnc) VALUES (41, 1, 5, 'E', '2026-03-04');
        INSERT INTO servico.ositens (idos, codprod, hist, qtde, vlrunit, vlrtot) VALUES (41, NULL, repeat('h', 3000), 1, 1, 1);
        INSERT INTO servico.ossrv (idos, codprod, hist, qtde, vlrunit, vlrtot) VALUES (41, NULL, repeat('s', 3000), 1, 1, 1);
        INSERT INTO servico.tbupdmsn (idemp, idos, dtacd, obs)
        SELECT 1, 41, TIMESTAMP '2026-03-04' + g * interval '1 min', 'n' || g || repeat('"', 9990)
          FROM generate_series(1, 600) g;
    )sql");
    const ordered_json os = Cliente("portal.os_obter", {{"cod", 41}});
    EXPECT_ANSWER(os, "success", "Detalhes da OS carregados");
    const ordered_json& timeline = os["data"]["timeline"];
    // Fatal because entries 0 and 499 are read below.
    ASSERT_EQ(timeline.size(), 500u);
    EXPECT_EQ(os["data"]["timeline_total"], 600);
    // Cut to the 1,000 bytes it takes written: a quote takes two.
    EXPECT_EQ(timeline[0]["observacao"], "n101" + std::string(498, '"') + "\u2026");
    EXPECT_EQ(timeline[499]["observacao"].get<std::string>().substr(0, 4), "n600");
    // The overall count is answered once as timeline_total and must not be repeated inside the
    // events.
    EXPECT_FALSE(timeline[0].contains("total"));
    // An h takes one byte when written, so 1000 of the 3000 are kept; the ellipsis is added on top
    // of the limit.
    EXPECT_EQ(os["data"]["itens"][0]["nome"], std::string(1000, 'h') + "\u2026");
    EXPECT_EQ(os["data"]["servicos"][0]["nome"], std::string(1000, 's') + "\u2026");
}

TEST_F(TPortalCliente, FiscalDocumentsAndTheDanfeThroughTheFiscalService) {
    TFakeHttpServer fake;
    fake.Script("/api/v1/nfe/danfe", {200, R"({"status":"success","message":"ok","data":{"pdf_base64":"JVBERi0="}})"});
    // The service address is taken from the session, so pointing it at the fake server keeps the
    // request inside the test.
    Sessions->UpdateSession(Token, [&](TClientInfo& i) { i.VexaFiscalURL = fake.Url(); });
    // Row 1 stores the customer's document with punctuation and the others as bare digits, so
    // matching must ignore the formatting. Row 3 has cstat 0 but a situacao that starts with
    // AUTORIZADO, and an empty XML. Rows 4, 5 and 6 are hidden by status L, another customer's
    // document and company 3.
    Sql(R"sql(
        INSERT INTO nfe.nfe (id, idemp, mod, nnf, serie, idnfe, nprot, demi, cstat, situacao, status, nfexml, cli_cnpjcpf)
        VALUES (1, 1, '55', 10, 1, 'CHAVE1', 'P1', '2026-01-10', 100, 'Autorizada', 'A', '<nfeProc/>', '11.222.333/0001-81'),
               (2, 1, '65', 11, 2, 'CHAVE2', '', '2026-01-12', 0, 'Rejeitada', NULL, NULL, '11222333000181'),
               (3, 1, '55', 12, 1, 'CHAVE3', 'P3', '2026-01-11', 0, 'AUTORIZADO o uso', 'A', '', '11222333000181'),
               (4, 1, '55', 13, 1, 'CHAVE4', 'P4', '2026-01-13', 100, 'Autorizada', 'L', '<x/>', '11222333000181'),
               (5, 1, '55', 14, 1, 'CHAVE5', 'P5', '2026-01-14', 100, 'Autorizada', 'A', '<y/>', '12345678909'),
               (6, 3, '55', 15, 1, 'CHAVE6', 'P6', '2026-01-15', 100, 'Autorizada', 'A', '<z/>', '11222333000181');
    )sql");
    const ordered_json docs = Cliente("portal.documentos");
    EXPECT_ANSWER(docs, "success", "Documentos fiscais carregados");
    // Sorted by issue date, newest first: 12, 11 and 10 January. A rejected document is still
    // listed; it just offers no files.
    EXPECT_EQ(Cods(docs, "id"), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(docs["data"]["items"][0], ordered_json::parse(R"({"id": 2, "tipo": "NFC-e", "modelo": 65, "numero": 11,
        "serie": 2, "chave": "CHAVE2", "protocolo": "", "emissao": "12/01/2026", "total": 0.0,
        "status_fiscal": "REJEITADA", "possui_pdf": 0, "possui_xml": 0})"));
    EXPECT_EQ(docs["data"]["items"][1]["status_fiscal"], "AUTORIZADO");
    EXPECT_EQ(docs["data"]["items"][2]["possui_pdf"], 1);

    const ordered_json pdf = Cliente("portal.documento_pdf", {{"id", 1}});
    EXPECT_ANSWER(pdf, "success", "DANFE gerado com segurança");
    // Comparing the whole object shows that nothing else from the service's reply is passed on.
    // The file name is built from the document id.
    EXPECT_EQ(pdf["data"], ordered_json::parse(R"({"pdf_base64": "JVBERi0=", "xml": "<nfeProc/>",
        "xml_filename": "nfe_1.xml"})"));
    // The service receives the XML stored in the row, and the model as the number 55, not as text.
    const ordered_json sent = ordered_json::parse(fake.Requests().back().Body);
    EXPECT_EQ(sent["nfexml"], "<nfeProc/>");
    EXPECT_EQ(sent["modelo"], 55);

    struct TCase {
        const char* Name;
        int Id;
        std::string Message;
    };
    // The first four share one message, so a customer cannot learn whether someone else's id
    // exists. Document 3 gets past the authorisation check through its situacao and fails later on
    // its empty XML.
    const TCase refusals[] = {
        {"not authorised", 2, "Erro no VexaPortal: Documento não encontrado ou não autorizado"},
        {"another customer's", 5, "Erro no VexaPortal: Documento não encontrado ou não autorizado"},
        {"another company's", 6, "Erro no VexaPortal: Documento não encontrado ou não autorizado"},
        {"binned", 4, "Erro no VexaPortal: Documento não encontrado ou não autorizado"},
        {"authorised without XML",
         3,
         "Erro no VexaPortal: XML da NF-e não está armazenado. Solicite reemissão ao emitente."},
        {"no id", 0, "Erro no VexaPortal: Documento fiscal inválido"},
    };
    // Counted before the loop so that the check after it proves no refusal reached the fiscal
    // service.
    const size_t chamadas = fake.Requests().size();
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Cliente("portal.documento_pdf", {{"id", c.Id}}), "error", c.Message);
    }
    EXPECT_EQ(fake.Requests().size(), chamadas);
}
}  // namespace
