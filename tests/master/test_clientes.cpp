/*
 * Sends the customer commands to a tenant database and checks both the answers and the stored
 * rows; the starting rows are mostly written by SQL. Much of it turns on which company owns a row:
 * the session works in company 1, company 2 is in the same group, and company 3 belongs to
 * another. A customer of company 3 can be read when it is marked as shared, but its registers and
 * the credits from its group's sales stay hidden, and it cannot be written. The other tests cover
 * paging, reports, deletion, including one that races with a sale, the cost of a credit page, and
 * the log.
 */
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ulogger.hpp"
#include "support/MasterDb.hpp"

namespace {
using TClientes = TMasterDb;

constexpr std::string_view kIncompativel =
    "Documento incompatível com o tipo de pessoa selecionado. Pessoa Física usa CPF; Jurídica usa CNPJ.";

// Keeps the order of the rows, so a comparison checks the sorting as well as the content. A row
// without a code becomes 0 and spoils the match instead of being skipped.
std::vector<int> Cods(const ordered_json& rows) {
    std::vector<int> cods;
    for (const ordered_json& r : rows) cods.push_back(r.value("cod", 0));
    return cods;
}

// The name loses its blanks and the document its punctuation. The person type was not sent and is
// taken from the document: a CPF gives F.
TEST_F(TClientes, CreateStoresTheNormalisedDocument) {
    ordered_json r = Request("cliente.novo", {{"nome", " Ana Souza "}, {"cpf", "123.456.789-01"}});
    EXPECT_ANSWER(r, "success", "Cliente cadastrado com sucesso");
    const int cod = r["data"]["cod"];
    // concat_ws skips NULL but keeps an empty text, so the two bars after the CPF show that the
    // CNPJ column holds "" and not NULL. The last three values are flags that were not sent and
    // start as true.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', codemp, nome, cpf, cgc, stafisjrd, cmpemp, ativo, consumidorfinal) "
            "FROM geral.clientes WHERE cod = " +
            std::to_string(cod)
        ),
        "1|Ana Souza|12345678901||F|t|t|t"
    );

    // The document is a CNPJ but the type says F, so the request is refused instead of correcting
    // either one.
    r = Request("cliente.novo", {{"nome", "Loja"}, {"cgc", "12.345.678/0001-90"}, {"stafisjrd", "F"}});
    EXPECT_ANSWER(r, "error", "Erro ao cadastrar cliente: " + std::string(kIncompativel));
    r = Request("cliente.novo", {{"cpf", "12345678901"}});
    EXPECT_ANSWER(r, "error", "Erro ao cadastrar cliente: Campo \"Nome\" é obrigatório");
    // Only the first customer exists: neither refusal left a row behind.
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.clientes"), "1");
}

TEST_F(TClientes, ChangeReplacesTheEditableColumns) {
    // Starts with the flags true, a birth date and the customer inactive, so that every value the
    // change clears or keeps can be told from a default.
    Sql("INSERT INTO geral.clientes (cod, codemp, nome, cmpemp, consumidorfinal, dtansc, ativo) "
        "VALUES (10, 1, 'Velho', TRUE, TRUE, '2000-01-01', FALSE)");
    ordered_json r = Request(
        "cliente.alterar",
        {{"cod", 10}, {"nome", "Novo"}, {"cgc", "12.345.678/0001-90"}, {"dtansc", ""}, {"prcmarg", 2.5}}
    );
    EXPECT_ANSWER(r, "success", "Cliente alterado com sucesso");
    EXPECT_EQ(r["data"], (ordered_json{{"cod", 10}, {"afetados", 1}}));
    // Flags that were not sent become false and the empty date becomes NULL, which COALESCE makes
    // visible because concat_ws would drop it. The person type turns to J along with the CNPJ. The
    // customer stays inactive: this command does not change that column.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', nome, cpf, cgc, stafisjrd, cmpemp, consumidorfinal, prcmarg, "
               "COALESCE(dtansc::text, 'null'), ativo) FROM geral.clientes WHERE cod = 10"),
        "Novo||12345678000190|J|f|f|2.5|null|f"
    );
}

TEST_F(TClientes, WritesReachOnlyTheSessionsCompanies) {
    // Customer 30 is shared, so it can be read but must not be written; customer 20 is not shared
    // but belongs to the session's group, so it can be written from company 1.
    Sql("INSERT INTO geral.clientes (cod, codemp, nome, cmpemp) VALUES (30, 3, 'De outro grupo', TRUE),"
        " (20, 2, 'Da filial', FALSE)");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // Another group's customer and one that does not exist get the same answer to a change, so the
    // reply does not tell which it was. A code of 0 counts as no code at all.
    const TCase cases[] = {
        {"change another group's customer",
         "cliente.alterar",
         {{"cod", 30}, {"nome", "X"}},
         "error",
         "Cliente não encontrado para alteração"},
        {"deactivate another group's customer", "cliente.excluir", {{"cod", 30}}, "error", "Cliente não encontrado"},
        {"delete another group's customer",
         "cliente.excluir",
         {{"cod", 30}, {"permanente", true}},
         "error",
         "Cliente não encontrado"},
        {"list in another group's company",
         "cliente.listar",
         {{"codemp", 3}},
         "error",
         "Erro ao listar clientes: Usuário não possui acesso à empresa selecionada"},
        {"create in another group's company",
         "cliente.novo",
         {{"codemp", 3}, {"nome", "X"}},
         "error",
         "Erro ao cadastrar cliente: Usuário não possui acesso à empresa selecionada"},
        {"change a missing customer",
         "cliente.alterar",
         {{"cod", 99}, {"nome", "X"}},
         "error",
         "Cliente não encontrado para alteração"},
        {"missing key", "cliente.obter", {{"cod", 0}}, "error", "Código do cliente é obrigatório"},
        {"change the group's other company's customer",
         "cliente.alterar",
         {{"cod", 20}, {"nome", "Filial alterada"}},
         "success",
         "Cliente alterado com sucesso"},
        {"shared customer of another group is readable",
         "cliente.obter",
         {{"cod", 30}},
         "success",
         "Cliente obtido com sucesso"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
    // Still active and under its old name after one attempt each to change, deactivate and delete
    // it.
    EXPECT_EQ(Scalar("SELECT concat_ws('|', nome, ativo) FROM geral.clientes WHERE cod = 30"), "De outro grupo|t");
    EXPECT_EQ(Scalar("SELECT nome FROM geral.clientes WHERE cod = 20"), "Filial alterada");
}

TEST_F(TClientes, SharedCustomerOfAnotherCompanyIsVisible) {
    // Four customers that all match "bruno": one of the session's company, one shared by company
    // 3, one that company 3 keeps to itself, and one inactive. The only sale was made in company 1
    // to the shared customer.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, cpf, cmpemp, ativo, stafisjrd) VALUES
            (1, 1, 'Bruno Próprio', '11111111111', FALSE, TRUE, 'F'),
            (2, 3, 'Bruno Compartilhado', '22222222222', TRUE, TRUE, NULL),
            (3, 3, 'Bruno Alheio', '33333333333', FALSE, TRUE, 'F'),
            (4, 1, 'Bruno Inativo', '44444444444', FALSE, FALSE, 'F');
        INSERT INTO vendas.vnd (codemp, codcli, stavnd, dtalnc, vlrtotliq) VALUES (1, 2, 'F', '2026-03-01', 10);
    )sql");
    ordered_json r = Request("cliente.buscar", {{"termo", "bruno"}});
    EXPECT_ANSWER(r, "success", "2 cliente(s) encontrado(s)");
    // Sorted by name: "Compartilhado" comes before "Próprio". Customer 3 is not shared and
    // customer 4 is inactive, so neither appears.
    EXPECT_EQ(Cods(r["data"]["items"]), (std::vector<int>{2, 1}));
    EXPECT_EQ(r["data"]["items"][1]["nome_display"], "Bruno Próprio (CPF: 11111111111)");

    r = Request("cliente.listar", {{"ativo", "T"}, {"ordem", "cod"}});
    // "T" takes active and inactive customers alike, which adds customer 4; customer 3 stays
    // hidden under any filter. The message gives the rows on the page and then the total.
    EXPECT_ANSWER(r, "success", "3 de 3 clientes");
    EXPECT_EQ(Cods(r["data"]["items"]), (std::vector<int>{1, 2, 4}));

    // The type is accepted in lower case. Customer 4 has the right type but is inactive.
    r = Request("cliente.relatorio_cadastro", {{"tipo", "f"}});
    EXPECT_EQ(Cods(r["data"]["clientes"]), (std::vector<int>{2, 1}));  // NULL person type reads as "F"

    // A shared customer counts as a buyer through a sale of the session's own company, even though
    // its record belongs to another group.
    r = Request("cliente.relatorio_compradores");
    EXPECT_EQ(Cods(r["data"]["clientes"]), (std::vector<int>{2}));

    EXPECT_ANSWER(Request("cliente.buscar", {{"termo", "  "}}), "error", "Informe um termo para busca");
    // A search that matches only an inactive customer is a success with nothing found, unlike the
    // blank term above, which is refused.
    EXPECT_ANSWER(Request("cliente.buscar", {{"termo", "Inativo"}}), "success", "0 cliente(s) encontrado(s)");
}

// A customer another group shares shows none of that group's registers (price table, payment term, document type,
// customer group) in any read: they answer as none. The same fields of a customer of the session's group are shown.
TEST_F(TClientes, SharedCustomerShowsOnlyTheSessionGroupsRegisters) {
    // Each kind of register has one row of company 3 and one of the session's group. The payment
    // term comes from company 2, so the own customer also shows that the rule goes by group and
    // not by company.
    Sql(R"sql(
        INSERT INTO estoque.tbprc (cod, codemp, nome) VALUES (71, 3, 'Tabela alheia'), (72, 1, 'Tabela própria');
        INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (81, 3, 'Prazo alheio'), (82, 2, 'Prazo da filial');
        INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (91, 3, 'Tipo alheio'), (92, 1, 'Tipo próprio');
        INSERT INTO geral.clientesgrupo (id, idemp, nome) VALUES (61, 3, 'GRUPO VIP SECRETO'), (62, 1, 'GRUPO PROPRIO');
        INSERT INTO geral.clientes (cod, codemp, nome, cmpemp, ativo, idtbprc, codprzpgto, idtipdoc, idgrp) VALUES
            (30, 3, 'Zeca Compartilhado', TRUE, TRUE, 71, 81, 91, 61),
            (10, 1, 'Zeca Próprio', FALSE, TRUE, 72, 82, 92, 62);
    )sql");
    struct TLeitura {
        const char* Nome;
        const char* Comando;
        ordered_json Dados;
        std::vector<std::string> Caminho;                            // the answer's customer rows (an object: one row)
        std::vector<std::pair<std::string, ordered_json>> Proprios;  // what the own customer shows; shared: none
    };
    // The zeros in "cod" and "id" are replaced in the loop. Each reading lists only the members it
    // is known to show: the listing, for instance, has the payment term alone.
    const TLeitura leituras[] = {
        {"obter",
         "cliente.obter",
         {{"cod", 0}},
         {"cliente"},
         {{"idtbprc", 72}, {"codprzpgto", 82}, {"idtipdoc", 92}, {"grupo_nome", "GRUPO PROPRIO"}}},
        {"buscar", "cliente.buscar", {{"termo", "Zeca"}}, {"items"}, {{"idtbprc", 72}, {"codprzpgto", 82}}},
        {"listar", "cliente.listar", {{"busca", "Zeca"}}, {"items"}, {{"codprzpgto", 82}}},
        {"pdv", "pdv.buscarcliente", {{"termo", "Zeca"}}, {"clientes"}, {{"codprzpgto", 82}, {"idtipdoc", 92}}},
        {"lookup search",
         "lookup.buscar",
         {{"entity", "cliente"}, {"texto", "Zeca"}},
         {"items"},
         {{"badge", "GRUPO PROPRIO"}}},
        {"lookup by id",
         "lookup.buscarporid",
         {{"entity", "cliente"}, {"id", 0}},
         {"item"},
         {{"badge", "GRUPO PROPRIO"}}},
    };
    for (const TLeitura& l : leituras) {
        // The same request is checked for the shared customer and for the own one, so a reading
        // that hid the registers from everyone would fail on the second.
        for (const int cod : {30, 10}) {
            SCOPED_TRACE(fmt::format("{} {}", l.Nome, cod));
            ordered_json dados = l.Dados;
            if (dados.contains("cod")) dados["cod"] = cod;
            if (dados.contains("id")) dados["id"] = cod;
            const ordered_json r = Request(l.Comando, dados);
            ASSERT_EQ(r["status"], "success") << r.dump();
            ordered_json linhas = r["data"];
            // Walks down to the rows. The JSON type's assignment takes its argument by value, so
            // the child is copied before the parent holding it is replaced.
            for (const std::string& k : l.Caminho) linhas = linhas[k];
            // Readings that answer with one customer are wrapped in an array, so the search below
            // works for both shapes.
            if (linhas.is_object()) linhas = ordered_json::array({linhas});
            ordered_json linha;
            // Customer commands name the key "cod" and the lookups name it "id"; a row with
            // neither reads as 0 and matches no customer. Without a match linha stays null and the
            // assertion after the loop stops the test.
            for (const ordered_json& x : linhas)
                if (x.value("cod", x.value("id", 0)) == cod) linha = x;
            ASSERT_TRUE(linha.is_object()) << r.dump();
            // The group's id is left out even for the own customer; only the name is shown.
            EXPECT_FALSE(linha.contains("idgrp"));
            for (const auto& [chave, proprio] : l.Proprios) {
                // A member that is absent reads as null here. That is accepted for the hidden
                // group name, but a numeric register has to be present as 0.
                const ordered_json& visto = linha[chave];
                if (cod == 10)
                    EXPECT_EQ(visto, proprio) << chave << " " << linha.dump();
                else if (proprio.is_string())  // a group's name: none, as for a customer without a group
                    EXPECT_TRUE(visto.is_null() || visto == "") << chave << " " << linha.dump();
                else
                    EXPECT_EQ(visto, 0) << chave << " " << linha.dump();
            }
            // Searches the whole row, so the name would also be found in a member the table does
            // not list.
            EXPECT_EQ(linha.dump().find("GRUPO VIP SECRETO"), std::string::npos);
        }
    }
}

// A shared customer's credit entries made by another group's sale are that group's business.
TEST_F(TClientes, SharedCustomerCreditsLeaveOutAnotherGroupsSales) {
    // One credit from a sale of company 3, one from a sale of company 2 and one tied to no sale.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, cmpemp) VALUES (30, 3, 'Compartilhado', TRUE);
        INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, dtalnc) VALUES (501, 3, 30, 'F', '2026-03-01'),
            (502, 2, 30, 'F', '2026-03-01');
        INSERT INTO geral.clientescrd (idcli, hist, vlr, idvnd) VALUES (30, 'alheio', 1, 501), (30, 'filial', 2, 502),
            (30, 'avulso', 3, NULL);
    )sql");
    const ordered_json r = Request("cliente.creditos", {{"cod", 30}});
    // The branch's credit and the loose one remain. A filter that simply joined the sales would
    // lose the loose one, because its sale is NULL.
    EXPECT_ANSWER(r, "success", "2 lançamento(s)");
    EXPECT_EQ(r["data"].dump().find("alheio"), std::string::npos) << r.dump();
}

TEST_F(TClientes, ListPagingAndOrdering) {
    // Nine customers, active when the number is even: 4 active (2, 4, 6, 8) and 5 inactive.
    Sql("INSERT INTO geral.clientes (codemp, nome, ativo) SELECT 1, 'Cliente ' || g, g % 2 = 0 "
        "FROM generate_series(1, 9) g");
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
        int Pagina, Limite;
    };
    // With an offset of 4 over the 5 inactive rows only one is left, although the limit allows 3.
    // A limit of 500 is cut to 200 and page 0 is raised to 1. Customer 3 is inactive and still
    // found with ativo "x", so a value that is not recognised does not filter.
    const TCase cases[] = {
        {"defaults, active only", ordered_json::object(), "4 de 4 clientes", 1, 50},
        {"limit clamped", {{"limite", 500}, {"ativo", "T"}}, "9 de 9 clientes", 1, 200},
        {"page below 1", {{"pagina", 0}, {"limite", 2}, {"ativo", "N"}}, "2 de 5 clientes", 1, 2},
        {"offset wins over page",
         {{"pagina", 1}, {"offset", 4}, {"limite", 3}, {"ativo", "N"}},
         "1 de 5 clientes",
         1,
         3},
        {"search", {{"busca", "cliente 3"}, {"ativo", "x"}}, "1 de 1 clientes", 1, 50},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("cliente.listar", c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        EXPECT_EQ(r["data"]["pagina"], c.Pagina);
        EXPECT_EQ(r["data"]["limite"], c.Limite);
    }
    // A column name cannot be sent as a bound parameter, so it has to match a list of allowed
    // names; anything else is refused and quoted back.
    EXPECT_ANSWER(
        Request("cliente.listar", {{"ordem", "nome; DROP TABLE geral.clientes"}}),
        "error",
        "Erro ao listar clientes: Campo de ordenação \"nome; DROP TABLE geral.clientes\" não é permitido"
    );
}

TEST_F(TClientes, BuyersReportSumsFinishedSalesInThePeriod) {
    // The amounts of 999 are traps: one sale is still open and the other belongs to company 2.
    // Gama's only sale falls after the end date used below.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, cgc, stafisjrd) VALUES
            (1, 1, 'Alfa', '12345678000190', 'J'), (2, 1, 'Beta', NULL, 'F'), (3, 1, 'Gama', NULL, 'F');
        INSERT INTO vendas.vnd (codemp, codcli, stavnd, dtalnc, vlrtotliq) VALUES
            (1, 1, 'F', '2026-01-10', 100), (1, 1, 'F', '2026-01-20', 50), (1, 1, 'A', '2026-01-15', 999),
            (1, 2, 'F', '2026-01-05', 300), (2, 2, 'F', '2026-01-06', 999), (1, 3, 'F', '2026-02-10', 10);
    )sql");
    ordered_json r = Request("cliente.relatorio_compradores", {{"dtafim", "2026-01-31"}});
    EXPECT_ANSWER(r, "success", "2 cliente(s) com compras");
    // Refers to data inside r, so it must not be used once r receives the next answer.
    const ordered_json& rows = r["data"]["clientes"];
    ASSERT_EQ(rows.size(), 2u) << r.dump();
    // The largest total comes first: Beta with 300, then Alfa with 100 + 50 = 150.
    EXPECT_EQ(rows[0]["cod"], 2);
    EXPECT_EQ(rows[0]["total_comprado"], 300.0);
    EXPECT_EQ(rows[1]["cod"], 1);
    EXPECT_EQ(rows[1]["qtde_compras"], 2);
    EXPECT_EQ(rows[1]["total_comprado"], 150.0);
    // Total divided by the number of purchases: 150 / 2.
    EXPECT_EQ(rows[1]["ticket_medio"], 75.0);
    EXPECT_EQ(rows[1]["tipo_pessoa"], "J");
    EXPECT_EQ(
        Cods(Request("cliente.relatorio_compradores", {{"tipo", "J"}})["data"]["clientes"]), (std::vector<int>{1})
    );

    r = Request("cliente.relatorio_cadastro", {{"ordem", "cod"}});
    EXPECT_ANSWER(r, "success", "3 cliente(s) encontrado(s)");
    EXPECT_EQ(r["data"]["clientes"][0]["tipo_pessoa"], "J");
    // A CNPJ stored as NULL is answered as an empty text.
    EXPECT_EQ(r["data"]["clientes"][1]["cgc"], "");
}

TEST_F(TClientes, PermanentDeleteRefusedWhileTheCustomerHasSales) {
    // The sale is open and was made in company 2, while the customer belongs to company 1; it must
    // still prevent the permanent delete.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome) VALUES (1, 1, 'Com venda'), (2, 1, 'Sem venda');
        INSERT INTO vendas.vnd (codemp, codcli, stavnd) VALUES (2, 1, 'A');
    )sql");
    EXPECT_ANSWER(
        Request("cliente.excluir", {{"cod", 1}, {"permanente", true}}),
        "error",
        "Cliente possui 1 venda(s) e não pode ser excluído permanentemente. Use permanente=false para desativá-lo."
    );
    // Without "permanente" the command only deactivates, which sales do not prevent.
    ordered_json r = Request("cliente.excluir", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "Cliente desativado com sucesso");
    EXPECT_EQ(r["data"], (ordered_json{{"cod", 1}, {"permanente", false}}));
    r = Request("cliente.excluir", {{"cod", 2}, {"permanente", true}});
    EXPECT_ANSWER(r, "success", "Cliente excluído permanentemente");
    // The deactivated customer keeps its row and the other one is gone.
    EXPECT_EQ(Scalar("SELECT string_agg(cod || ':' || ativo, ',') FROM geral.clientes"), "1:false");
    EXPECT_ANSWER(Request("cliente.excluir", {{"cod", 2}}), "error", "Cliente não encontrado");
}

TEST_F(TClientes, SaleRecordedDuringAPermanentDeleteKeepsItsCustomer) {
    Sql("INSERT INTO geral.clientes (cod, codemp, nome) VALUES (1, 1, 'Quase apagado')");
    // A separate connection, because the sale must stay open in its own transaction while the
    // command runs on another.
    std::unique_ptr<TPgConnection> sale = Tenant.Connect();
    // The sale holds its customer, as the sale's writers do.
    sale->ExecScript(
        "BEGIN; SELECT 1 FROM geral.clientes WHERE cod = 1 FOR KEY SHARE; INSERT INTO vendas.vnd (codemp, codcli) "
        "VALUES (1, 1)"
    );
    ordered_json answer;
    // Runs in a thread because the request does not return until the sale ends. It writes answer
    // by reference, so nothing may read it before the join.
    std::thread remover([&] { answer = Request("cliente.excluir", {{"cod", 1}, {"permanente", true}}); });
    // The delete waits for the open sale; poll until it does, with a generous hang guard.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A lock that is not granted means that somebody is waiting. The loop also ends at the
    // deadline, so the commit below is reached either way.
    while (Scalar("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Has to come before the join: the delete waits for this transaction, and joining first would
    // leave both waiting for ever.
    sale->ExecScript("COMMIT");
    remover.join();
    // Until the commit the new sale is invisible to other transactions. The answer names 1 sale,
    // so the sales must be counted after the wait; an earlier count would give 0.
    EXPECT_ANSWER(
        answer,
        "error",
        "Cliente possui 1 venda(s) e não pode ser excluído permanentemente. Use permanente=false para desativá-lo."
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.clientes"), "1");
}

TEST_F(TClientes, SubRowsOfAVisibleCustomer) {
    // Customer 9 belongs to company 3 and has an address of its own, so an empty answer for it
    // comes from the access rule and not from missing data.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome, codigo_flow) VALUES (1, 1, 'Um', 'FL-1'), (9, 3, 'Alheio', NULL);
        INSERT INTO geral.municipio (cod, nome, uf) VALUES (3550308, 'São Paulo', 'SP');
        INSERT INTO geral.clientesend (codcli, tpoend, endrco, codmuncp) VALUES (1, 'E', 'Rua A', 3550308), (9, 'E', 'X', NULL);
        INSERT INTO geral.clientestel (codcli, tpotel, email) VALUES (1, 'C', ' a@b.c ');
        INSERT INTO geral.clientes_limite (codcli, limite_credito, limite_utilizado, limite_aprovador)
            VALUES (1, 1000, NULL, 1), (1, NULL, 5, NULL);
        INSERT INTO geral.clientescrd (idcli, dtacd, vlr) SELECT 1, now() - g * interval '1 day', g FROM generate_series(1, 3) g;
    )sql");
    ordered_json r = Request("cliente.enderecos", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "1 endereço(s)");
    EXPECT_EQ(r["data"]["enderecos"][0]["cidade"], "São Paulo");
    // A customer that cannot be seen gives an empty list with success rather than an error.
    EXPECT_ANSWER(Request("cliente.enderecos", {{"cod", 9}}), "success", "0 endereço(s)");
    r = Request("cliente.contatos", {{"cod", 1}});
    // The blanks stored around the e-mail are removed on reading, and an area code that is NULL is
    // answered as empty text.
    EXPECT_EQ(r["data"]["contatos"][0]["email"], "a@b.c");
    EXPECT_EQ(r["data"]["contatos"][0]["dddtel"], "");
    r = Request("cliente.limite", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "2 registro(s) de limite");
    // The row inserted last comes first. It has no limit, so what is available is unknown and
    // answered as null, not as minus 5.
    EXPECT_TRUE(r["data"]["limites"][0]["limite_disponivel"].is_null());
    // Here the used amount is NULL and counts as zero: 1000 - 0.
    EXPECT_EQ(r["data"]["limites"][1]["limite_disponivel"], 1000.0);
    EXPECT_EQ(r["data"]["limites"][1]["aprovador_nome"], "Teste");
    // A limit of 0 does not mean no rows; all three entries come back.
    r = Request("cliente.creditos", {{"cod", 1}, {"limite", 0}});
    EXPECT_ANSWER(r, "success", "3 lançamento(s)");
    // Entry g is dated g days ago, so the newest one has the value 1.
    EXPECT_EQ(r["data"]["creditos"][0]["vlr"], 1.0);
    r = Request("cliente.buscarporcodigoflow", {{"codigo_flow", " FL-1 "}});
    EXPECT_ANSWER(r, "success", "Cliente encontrado");
    EXPECT_EQ(r["data"]["cod"], 1);
    // The command is found whatever its capitals; this spelling differs from the request above.
    EXPECT_ANSWER(
        Request("cliente.buscarPorCodigoFlow", {{"codigo_flow", "FL-2"}}),
        "error",
        "Cliente não encontrado para o codigo_flow: FL-2"
    );
    EXPECT_ANSWER(Request("cliente.apagar"), "invalid_command", "Comando não reconhecido: cliente.apagar");
}
// A page of a customer's entries is read newest first through the index on the customer and the date, so it costs its
// own rows however many entries the customer has (with the customer's index alone every entry was read and sorted
// for each page). A tenant made before that index gets it at its first listing.
TEST_F(TClientes, ACreditPageReadsOnlyItsOwnRows) {
    // Drops the index to put the tenant back in its state from before the index. ANALYZE gives the
    // planner current figures for the 20000 rows, on which its choice of plan depends.
    Sql(R"sql(
        DROP INDEX IF EXISTS geral.idx_clientescrd_cli_data;
        INSERT INTO geral.clientes (cod, codemp, nome) VALUES (1, 1, 'Um');
        INSERT INTO geral.clientescrd (idcli, dtacd, vlr)
        SELECT 1, TIMESTAMP '2026-01-01' - g * interval '1 min', g FROM generate_series(1, 20000) g;
        ANALYZE geral.clientescrd;
    )sql");
    // Has to run before the EXPLAIN, since this request is what creates the index again.
    const ordered_json r = Request("cliente.creditos", {{"cod", 1}, {"limite", 50}});
    EXPECT_ANSWER(r, "success", "50 lançamento(s)");
    EXPECT_EQ(r["data"]["creditos"][0]["vlr"], 1.0);
    // Asks for the plan of a query with the same filter, order and limit as a page. The id settles
    // the order of entries with equal dates.
    const std::string plan = Scalar(
        "EXPLAIN (FORMAT JSON) SELECT c.id FROM geral.clientescrd c WHERE c.idcli = 1 "
        "ORDER BY c.dtacd DESC, c.id DESC LIMIT 50"
    );
    EXPECT_NE(plan.find("idx_clientescrd_cli_data"), std::string::npos) << plan;
    // The index already delivers the rows in date order, so the plan needs no full sort of the
    // customer's entries.
    EXPECT_EQ(plan.find(R"("Node Type": "Sort")"), std::string::npos) << plan;
}

TEST_F(TClientes, LogLines) {
    // Set before the first request, so that debug lines also reach the file.
    Logger().SetFileMinLevel(llDebug);
    const int cod = Request("cliente.novo", {{"nome", "Zeca"}})["data"]["cod"];
    Request("cliente.excluir", {{"cod", cod}});
    Request("cliente.Apagar");
    Request("fornecedor.listar");
    Request("colaborador.listar");
    // Read once, after every request has been sent.
    const std::string log = ReadServerLog();
    // The lines expected include the code the new customer was given. An unknown command is logged
    // with the capitals it was sent with.
    for (const std::string& line : {
             std::string("TCommandCliente.Execute: cliente.novo"),
             std::string("cliente.novo | codemp=1 | nome=Zeca"),
             fmt::format("cliente.novo | Novo cliente cod={} nome=Zeca", cod),
             fmt::format("cliente.excluir | cod={} | permanente=False", cod),
             std::string("Comando inválido em cliente: cliente.Apagar"),
             std::string("TCommandFornecedor: fornecedor.listar"),
             std::string("TCommandColaborador: colaborador.listar"),
         }) {
        // Looks for a part of the text, so whatever the logger puts around the message does not
        // matter.
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}
}  // namespace
