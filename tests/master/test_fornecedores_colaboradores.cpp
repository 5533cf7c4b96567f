/*
 * Sends supplier, employee and price commands as JSON through the fixture's Request, then checks
 * the answer and, where rows matter, the tables themselves through Scalar. Rows that no command
 * should have created are seeded with Sql first. Requests without codemp act for company 1;
 * company 2 may be selected too, while company 3 is refused. Several checks read a whole table
 * without a WHERE, so every test needs to start with those tables empty.
 */
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/MasterDb.hpp"

namespace {
using TFornecedores = TMasterDb;
using TColaboradores = TMasterDb;
}  // namespace

// A class of its own because it adds a helper; the other two suites are plain aliases of the same
// fixture.
class TNumbering : public TMasterDb {
public:
    // Sends `n` requests at once; their "cod"s (0 for a failed one).
    std::vector<int> Race(int n, const std::string& command, const ordered_json& data) {
        // Sized up front so that each thread writes its own element and the vector never
        // reallocates, which is why no lock is needed.
        std::vector<int> cods(n, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            // The index is copied because the loop changes it while threads run; the rest is
            // captured by reference and stays alive until the joins below.
            threads.emplace_back([&, i] {
                const ordered_json r = Request(command, data);
                if (r.value("status", "") == "success") cods[i] = r["data"].value("cod", 0);
            });
        }
        // All threads must finish before cods is read or goes out of scope.
        for (std::thread& t : threads) t.join();
        return cods;
    }
};

namespace {
TEST_F(TNumbering, ConcurrentSupplierCreatesGetDistinctNumbersOverTheWholeTable) {
    // Supplier numbers run over all companies, so this row of company 3 pushes company 1's first
    // number to 6, and twenty creates end at 25.
    Sql("INSERT INTO geral.frndor (cod, codemp, nome) VALUES (5, 3, 'Outro grupo')");
    const std::vector<int> cods = Race(20, "fornecedor.novo", {{"nome", "Fornecedor"}});
    // One failed request would add a single 0 and still leave 20 distinct values; the count in the
    // next check rules that out.
    EXPECT_EQ(std::set<int>(cods.begin(), cods.end()).size(), 20u);
    EXPECT_EQ(
        Scalar("SELECT min(cod) || '-' || max(cod) || '-' || count(*) FROM geral.frndor WHERE codemp = 1"), "6-25-20"
    );
    // An insert that lets the database number continues after them.
    EXPECT_EQ(Scalar("INSERT INTO geral.frndor (codemp, nome) VALUES (1, 'Importado') RETURNING cod"), "26");
}

TEST_F(TNumbering, ConcurrentEmployeeCreatesGetDistinctNumbersPerCompany) {
    // Employee numbers run per company: 40 in company 2 does not move company 1 from starting at
    // 1, and the last request, sent for company 2, gets 41.
    Sql("INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (2, 40, 'Filial')");
    const std::vector<int> cods = Race(10, "colaborador.novo", {{"nome", "Colaborador"}});
    EXPECT_EQ(std::set<int>(cods.begin(), cods.end()), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(Request("colaborador.novo", {{"nome", "Outro"}, {"codemp", 2}})["data"]["cod"], 41);
}

TEST_F(TFornecedores, ObterAnswersOnlyARowTheCompanyMaySee) {
    // Rows 2 and 3 both belong to company 3; cmpemp alone makes row 3 visible to company 1. The
    // hidden row is answered as not found, without revealing that it exists.
    Sql(R"sql(
        INSERT INTO geral.frndor (cod, codemp, nome, cmpemp, dtacad) VALUES
            (1, 1, 'Próprio', FALSE, '2026-02-03'), (2, 3, 'Alheio', FALSE, NULL), (3, 3, 'Compartilhado', TRUE, NULL);
    )sql");
    ordered_json r = Request("fornecedor.obter", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "OK");
    EXPECT_EQ(r["data"]["fornecedor"]["dtacad"], "03/02/2026");
    EXPECT_EQ(r["data"]["fornecedor"]["nfeconsumidorfinal"], false);
    EXPECT_ANSWER(Request("fornecedor.obter", {{"cod", 2}}), "error", "Fornecedor não encontrado");
    EXPECT_EQ(Request("fornecedor.obter", {{"cod", 3}})["data"]["fornecedor"]["nome"], "Compartilhado");
    // Zero counts as a missing key, not as a number to look up.
    EXPECT_ANSWER(Request("fornecedor.obter", {{"cod", 0}}), "error", "cod é obrigatório");
}

TEST_F(TFornecedores, CreateChangeAndList) {
    ordered_json r = Request("fornecedor.novo", {{"nome", " Beta Ltda "}, {"nomefnt", ""}, {"cgc", "1"}});
    EXPECT_ANSWER(r, "success", "Fornecedor criado com sucesso");
    const int cod = r["data"]["cod"];
    // concat_ws skips NULL, so the two bars after the name prove that the blank trade name was
    // stored as an empty string; NULL would give "Beta Ltda|J|f|t". The result also shows the name
    // trimmed and the type defaulting to J.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', nome, nomefnt, stafisjrd, cmpemp, dtacad = CURRENT_DATE) FROM geral.frndor"),
        "Beta Ltda||J|f|t"
    );
    // With the supplier created above this makes 26 rows, the total the list cases rely on. The
    // NULL trade names let the search fall back to the name.
    Sql("INSERT INTO geral.frndor (codemp, nome, nomefnt) SELECT 1, 'Lote ' || g, NULL FROM generate_series(1, 25) g");

    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // Messages give rows returned, then rows matching: offset 24 leaves 2 of 26. The search
    // ignores case, and "LOTE 2" matches Lote 2 and Lote 20 to 25, hence 7.
    const TCase cases[] = {
        {"limit below 1 takes 20", {{"limite", 0}}, "20 de 26 fornecedor(es)"},
        {"limit above 200 takes 200", {{"limite", 1000}}, "26 de 26 fornecedor(es)"},
        {"offset", {{"offset", 24}}, "2 de 26 fornecedor(es)"},
        {"empty trade name hides the name", {{"busca", "beta"}}, "0 de 0 fornecedor(es)"},
        {"name when the trade name is NULL", {{"busca", "LOTE 2"}}, "7 de 7 fornecedor(es)"},
        {"type", {{"tipo", "F"}}, "0 de 0 fornecedor(es)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("fornecedor.listar", c.Data), "success", c.Message);
    }

    EXPECT_ANSWER(
        Request("fornecedor.alterar", {{"cod", cod}, {"nome", "Beta"}, {"stafisjrd", "F"}}),
        "success",
        "Fornecedor atualizado com sucesso"
    );
    // Leaving stafisjrd out does not keep the F just saved: the update writes the default again,
    // so the row reads "GamaJ".
    EXPECT_ANSWER(
        Request("fornecedor.alterar", {{"cod", cod}, {"nome", "Gama"}}), "success", "Fornecedor atualizado com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT nome || stafisjrd FROM geral.frndor WHERE cod = " + std::to_string(cod)), "GamaJ");
    // The number names company 1's supplier, none of company 2's.
    EXPECT_ANSWER(Request("fornecedor.alterar", {{"cod", cod}, {"codemp", 2}}), "error", "Fornecedor não encontrado");
    EXPECT_ANSWER(
        Request("fornecedor.alterar", {{"cod", cod}, {"codemp", 3}}),
        "error",
        "Erro ao alterar fornecedor: Usuário não possui acesso à empresa selecionada"
    );
    // Neither of the two refused updates may have touched the row.
    EXPECT_EQ(Scalar("SELECT nome FROM geral.frndor WHERE cod = " + std::to_string(cod)), "Gama");
}

// Where the contract pins success for a write that matches no row, the answer keeps it and its data says that no
// row changed.
TEST_F(TFornecedores, WritesMatchingNoRowAnswerSuccessAndSaySo) {
    // Product 50 is company 1's, but its only price row, 70, belongs to company 3.
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (50, 1, 'Parafuso');"
        "INSERT INTO estoque.prdprc (cod, codprd, codemp, vlrprc) VALUES (70, 50, 3, 8);");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Message;
    };
    const TCase cases[] = {
        {"supplier", "fornecedor.alterar", {{"cod", 999}, {"nome", "X"}}, "Fornecedor atualizado com sucesso"},
        {"employee", "colaborador.alterar", {{"cod", 99}, {"nome", "X"}}, "Colaborador atualizado com sucesso"},
        {"price row", "produto.salvarpreco", {{"codprd", 50}, {"vlrprc", 5}, {"cod", 999}}, "Preço salvo com sucesso"},
        {"supplier link", "produto.fornecedores.desvincular", {{"id", 9999}}, "Vínculo removido"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        // The default of -1 makes a missing "afetados" fail instead of passing for zero.
        EXPECT_EQ(r["data"].value("afetados", -1), 0) << r.dump();
    }
    // A row that exists, of another group, is not found.
    EXPECT_ANSWER(
        Request("produto.salvarpreco", {{"codprd", 50}, {"vlrprc", 5}, {"cod", 70}}),
        "error",
        "Registro de preço não encontrado"
    );
    // Still one row at 8: the refused save left row 70 alone, and saving with the unknown number
    // 999 did not insert a new price.
    EXPECT_EQ(Scalar("SELECT count(*) || ':' || max(vlrprc)::text FROM estoque.prdprc"), "1:8.0000");
    // Two counts joined as text, so "00" means that neither update created the row it failed to
    // find.
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.frndor") + Scalar("SELECT count(*) FROM geral.funcnr"), "00");
}

TEST_F(TFornecedores, AddressesAndContacts) {
    // The second address has no municipality, and supplier 2 belongs to company 3 with an address
    // and a phone that must stay hidden. The state insert tolerates a PR row that is already
    // present.
    Sql(R"sql(
        INSERT INTO geral.frndor (cod, codemp, nome) VALUES (1, 1, 'Um'), (2, 3, 'Alheio');
        INSERT INTO geral.municipio (cod, nome, uf) VALUES (4106902, 'Curitiba', 'PR');
        INSERT INTO geral.uf (cod, nome) VALUES ('PR', 'Paraná') ON CONFLICT DO NOTHING;
        INSERT INTO geral.frndorend (codfrn, tpoend, endrco, codmuncp) VALUES (1, 'C', 'Rua C', 4106902), (1, 'A', 'Rua A', NULL),
            (2, 'A', 'Oculta', NULL);
        INSERT INTO geral.frndortel (codfrn, tpotel, numtel) VALUES (1, 'F', '3333'), (2, 'F', '4444');
    )sql");
    ordered_json r = Request("fornecedor.enderecos", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "2 endereço(s)");
    // The A address comes first although it was inserted after C. Without a municipality it is
    // still listed, with an empty city.
    EXPECT_EQ(r["data"]["enderecos"][0]["cidade"], "");
    EXPECT_EQ(r["data"]["enderecos"][1]["cidade"], "Curitiba");
    EXPECT_EQ(r["data"]["enderecos"][1]["uf"], "PR");
    r = Request("fornecedor.contatos", {{"cod", 1}});
    EXPECT_ANSWER(r, "success", "1 contato(s)");
    EXPECT_EQ(
        r["data"]["contatos"][0], (ordered_json{{"tpotel", "F"}, {"dddtel", ""}, {"numtel", "3333"}, {"cnt", ""}})
    );
    // Supplier 2 does have a phone; for another company's supplier the answer is an empty list,
    // not an error.
    EXPECT_ANSWER(Request("fornecedor.contatos", {{"cod", 2}}), "success", "0 contato(s)");
    EXPECT_ANSWER(
        Request("fornecedor.excluir", {{"cod", 1}}), "invalid_command", "Comando não reconhecido: fornecedor.excluir"
    );
}

TEST_F(TColaboradores, ObterAnswersTheSessionCompanysRow) {
    // The same number exists in three companies, so only the company can tell the rows apart.
    Sql("INSERT INTO geral.funcnr (codemp, cod, nome, email) VALUES (3, 7, 'Outro', NULL), (1, 7, 'Matriz', NULL), "
        "(2, 7, 'Filial', 'f@x')");
    ordered_json r = Request("colaborador.obter", {{"cod", 7}});
    EXPECT_ANSWER(r, "success", "OK");
    // Comparing the dumped text fixes the order of the keys as well as the values. Columns left
    // NULL come out as "" or 0, never as null, and an unset staativo reads "S".
    EXPECT_EQ(
        r["data"]["colaborador"].dump(),
        R"({"cod":7,"codemp":1,"nome":"Matriz","email":"","fone":"","fone2":"","cpf":"","cargo":"","obs":"",)"
        R"("staativo":"S","cmpemp":false,"endrco":"","numend":0,"bairro":"","compend":"","cep":"","uf":"",)"
        R"("codmun":0,"nomemun":"","dtadmiss":"","dtsaida":"","dtacad":""})"
    );
    EXPECT_EQ(Request("colaborador.obter", {{"cod", 7}, {"codemp", 2}})["data"]["colaborador"]["nome"], "Filial");
    EXPECT_ANSWER(
        Request("colaborador.obter", {{"cod", 7}, {"codemp", 3}}),
        "error",
        "Erro ao obter colaborador: Usuário não possui acesso à empresa selecionada"
    );
    EXPECT_ANSWER(Request("colaborador.obter", {{"cod", 8}}), "error", "Colaborador não encontrado");
}

TEST_F(TColaboradores, CreateChangeAndList) {
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // The order matters: the create gives the company's first employee number 1, which the last
    // case then changes.
    const TCase cases[] = {
        {"blank name", "colaborador.novo", {{"nome", "   "}}, "error", "nome é obrigatório"},
        {"first of the company",
         "colaborador.novo",
         {{"nome", "Zé"}, {"email", "ZE@x"}},
         "success",
         "Colaborador criado com sucesso"},
        {"missing key", "colaborador.alterar", {{"nome", "X"}}, "error", "cod é obrigatório"},
        {"change",
         "colaborador.alterar",
         {{"cod", 1}, {"nome", "José"}},
         "success",
         "Colaborador atualizado com sucesso"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
    // The change sent no email, so the stored one was replaced by an empty string. NULL would have
    // made the whole concatenation NULL. A single row also shows that the rejected requests wrote
    // nothing.
    EXPECT_EQ(
        Scalar("SELECT string_agg(codemp || ':' || cod || ':' || nome || ':' || email, ',') FROM geral.funcnr"),
        "1:1:José:"
    );
    Sql("INSERT INTO geral.funcnr (codemp, cod, nome, email) VALUES (1, 12, 'Ana', NULL), (1, 2, 'Bia', 'x12@y'), "
        "(1, 3, 'Caio', NULL), (2, 12, 'Filial', NULL)");
    // The search covers number and email: Ana matches by number 12, Bia by "x12@y". Filial also
    // has number 12 but belongs to company 2.
    ordered_json r = Request("colaborador.listar", {{"busca", "12"}});
    EXPECT_ANSWER(r, "success", "2 de 2 colaborador(es)");
    EXPECT_EQ(r["data"]["items"][0]["nome"], "Ana");
    EXPECT_EQ(r["data"]["items"][0]["staativo"], "S");
    // A limit of 0 does not mean an empty page; all four employees of company 1 are returned.
    EXPECT_ANSWER(Request("colaborador.listar", {{"limite", 0}}), "success", "4 de 4 colaborador(es)");
}
}  // namespace
