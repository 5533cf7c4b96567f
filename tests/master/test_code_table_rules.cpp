/*
 * Sends the code-table commands through Request and checks the answer's status, message and data.
 * Sql plants rows, often ones a request from this user could not create, and Scalar reads back
 * what is really stored, so a refusal is judged by the table as well as by the text. Messages are
 * compared whole, including the prefix of the failing action, so a reworded message breaks a test.
 * Several checks rely on exact totals such as 205, 3 or 1, so the tables they count must start
 * each test without other rows.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "support/MasterDb.hpp"

class TCodeTableRules : public TMasterDb {
protected:
    void SetUp() override {
        // The base set-up comes first because the update needs the user row to exist; on a missing
        // row it would change nothing and raise no error, and the tests would then run without the
        // right.
        TMasterDb::SetUp();
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the tenant-wide registers need the right
    }
};

TEST_F(TCodeTableRules, PagingClampsAndAHugePageAnswersNoRows) {
    // Numbers are padded to three digits so that text order equals numeric order: G101 opens the
    // second page of 100. The extra row of company 2 must stay out of the count, which is why the
    // total is 205 and not 206.
    Sql("INSERT INTO geral.clientesgrupo (idemp, nome) SELECT 1, 'G' || lpad(n::text, 3, '0') "
        "FROM generate_series(1, 205) n; INSERT INTO geral.clientesgrupo (idemp, nome) VALUES (2, 'Outra');");
    // Data is the raw request text, so a case can leave a key out or send it with the wrong type.
    // Pagina and Limite are the values the answer must report after correction, not the ones sent.
    struct TCase {
        std::string_view Name;
        std::string_view Data;
        int64_t Pagina, Limite;
        size_t Rows;
        std::string_view FirstName;
    };
    // Pages below 1 become 1 and limits above 200 become 200, while a limit of 0 is kept and
    // answers no rows. The last two cases guard the offset: (page - 1) * 200 does not fit in 64
    // bits for either page. For 4611686018427387904 a wrapped product would be -200, a negative
    // offset, instead of a position past the last row.
    constexpr TCase kCases[] = {
        {"defaults", "{}", 1, 50, 50, "G001"},
        {"page zero is page one", R"({"pagina": 0, "limite": 10})", 1, 10, 10, "G001"},
        {"negative page is page one", R"({"pagina": -3, "limite": 10})", 1, 10, 10, "G001"},
        {"limit above the maximum", R"({"limite": 1000})", 1, 200, 200, "G001"},
        {"limit zero answers an empty page", R"({"limite": 0})", 1, 0, 0, ""},
        {"limit zero on a later page", R"({"pagina": 3, "limite": 0})", 3, 0, 0, ""},
        {"second page", R"({"pagina": 2, "limite": 100})", 2, 100, 100, "G101"},
        {"last partial page", R"({"pagina": 3, "limite": 100})", 3, 100, 5, "G201"},
        {"page sent as text is ignored", R"({"pagina": "2", "limite": 100})", 1, 100, 100, "G001"},
        {"huge page", R"({"pagina": 4611686018427387904, "limite": 200})", 4611686018427387904, 200, 0, ""},
        {"largest page", R"({"pagina": 9223372036854775807, "limite": 200})", 9223372036854775807, 200, 0, ""},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("clientegrupo.listar", ordered_json::parse(c.Data));
        // The first number is the rows on this page and the second the total across pages, so page
        // 3 of 100 reads "5 de 205".
        EXPECT_ANSWER(r, "success", fmt::format("{} de 205 grupo(s)", c.Rows));
        EXPECT_EQ(r["data"]["pagina"], c.Pagina);
        EXPECT_EQ(r["data"]["limite"], c.Limite);
        EXPECT_EQ(r["data"]["total"], 205);
        // This one is an ASSERT because the next check reads items[0], which needs a row to be
        // there. A failure ends the whole test, so the remaining cases do not run.
        ASSERT_EQ(r["data"]["items"].size(), c.Rows) << r.dump();
        if (c.Rows > 0) {
            EXPECT_EQ(r["data"]["items"][0]["nome"], std::string(c.FirstName));
        }
    }
    // CFOP has its own ceiling: 5000 is cut to 1000, where client groups stop at 200.
    const ordered_json cfop = Request("cfop.listar", {{"limite", 5000}});
    EXPECT_EQ(cfop["data"]["limite"], 1000);
    const ordered_json vazio = Request("cfop.listar", {{"limite", 0}});
    // The expected total comes from the previous answer, so the check does not depend on how many
    // CFOP rows the database holds. An empty page still reports the full total.
    EXPECT_ANSWER(vazio, "success", fmt::format("0 de {} CFOP(s)", cfop["data"]["total"].get<int64_t>()));
    EXPECT_EQ(vazio["data"]["limite"], 0);
    EXPECT_TRUE(vazio["data"]["items"].empty());

    // A negative size is refused by the database and answered with the listing's prefix.
    for (const auto& [command, prefix] : {
             // The command literals decay to const char* and both prefixes are string_view, which
             // gives the two pairs one type, as the braced list requires.
             std::pair{"clientegrupo.listar", std::string_view("Erro ao listar grupos de clientes: ")},
             std::pair{"cfop.listar", std::string_view("Erro ao listar CFOPs: ")},
         }) {
        SCOPED_TRACE(command);
        // Page 2 with limit -5 would make the offset negative as well ((2 - 1) * -5 = -5), yet the
        // answer has to name "limite". Only the upper side of the limit is corrected; a negative
        // one is passed on, not turned into 0.
        const ordered_json r = Request(command, {{"pagina", 2}, {"limite", -5}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], std::string(prefix) + "Valor inválido em \"limite\"");
    }
}

TEST_F(TCodeTableRules, OrderingOutsideTheListIsRefusedAndTheTableStays) {
    // The insertion order differs from the alphabetical one, so the first row tells which ordering
    // was used: Beta by cod, Alfa by nome.
    Sql("INSERT INTO estoque.fbrcant (nome) VALUES ('Beta'), ('Alfa'), ('Gama')");
    struct TCase {
        std::string_view Name;
        ordered_json Ordem;
        std::string_view Message;
    };
    // The whole "ordem" text has to equal a listed column. Even a valid column followed by a
    // direction is refused, and the message repeats the text as it was sent.
    const TCase kCases[] = {
        {"column and direction",
         "nome desc",
         R"(Erro ao listar fabricantes: Campo de ordenação "nome desc" não é permitido)"},
        {"a column not listed", "preco", R"(Erro ao listar fabricantes: Campo de ordenação "preco" não é permitido)"},
        {"statement text",
         "cod; DROP TABLE estoque.fbrcant",
         R"(Erro ao listar fabricantes: Campo de ordenação "cod; DROP TABLE estoque.fbrcant" não é permitido)"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("fabrcnt.listar", {{"ordem", c.Ordem}}), "error", c.Message);
    }
    // All three rows still being there proves that the statement text was never run.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.fbrcant"), "3");

    // Any letter case picks the column; a blank ordering takes the register's default, never "id".
    const auto firstCod = [&](const ordered_json& data) {
        return Request("fabrcnt.listar", data)["data"]["items"][0]["cod"].get<int>();
    };
    const int minCod = std::stoi(Scalar("SELECT min(cod) FROM estoque.fbrcant"));
    EXPECT_EQ(firstCod({{"ordem", "COD"}}), minCod);
    EXPECT_EQ(firstCod({{"ordem", ""}}), minCod + 1);  // by nome: "Alfa", the second row
    EXPECT_EQ(firstCod(ordered_json::object()), minCod + 1);
    // CFOP's own rule: missing "ordem" sorts by codop, a blank one by id.
    Sql("INSERT INTO tributacao.cfop (codemp, codop, nome) VALUES (1, 1000, 'Menor código, maior id')");
    const ordered_json cfop = Request("cfop.listar", {{"ordem", ""}});
    EXPECT_EQ(cfop["status"], "success") << cfop.dump();
    EXPECT_EQ(cfop["data"]["items"][0]["id"].get<int>(), std::stoi(Scalar("SELECT min(id) FROM tributacao.cfop")));
    EXPECT_EQ(Request("cfop.listar")["data"]["items"][0]["codop"], 1000);
}

TEST_F(TCodeTableRules, ATaxProfileInUseIsKept) {
    const int id = Request("trib.novo", {{"nome", "Revenda"}})["data"]["id"].get<int>();
    // Four products use the profile, but the one of company 2 is left out of the count, so the
    // message says 3.
    Sql(fmt::format(
        "INSERT INTO estoque.prdto (codemp, nome, codtrib) VALUES (1, 'A', {0}), (1, 'B', {0}), (1, 'C', {0}), "
        "(2, 'D', {0})",
        id
    ));
    EXPECT_ANSWER(
        Request("trib.excluir", {{"id", id}}), "error", "Não é possível excluir: 3 produto(s) usa(m) esta tributação"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM tributacao.trib WHERE id = {}", id)), "1");
}

TEST_F(TCodeTableRules, ALocationWithBalanceIsKept) {
    const int cheio = Request("locestq.novo", {{"nome", "Cheio"}})["data"]["cod"].get<int>();
    const int zerado = Request("locestq.novo", {{"nome", "Zerado"}})["data"]["cod"].get<int>();
    // The two rows of the first location cancel out (5 - 5 = 0), while the second location has
    // only zero rows. Both therefore list a total of 0, and only a check of the single rows can
    // tell them apart.
    Sql(fmt::format(
        "INSERT INTO estoque.prdtosald (codlocstq, stqatual) VALUES ({0}, 5), ({0}, -5), ({1}, 0), ({1}, 0)",
        cheio,
        zerado
    ));
    const ordered_json lista = Request("locestq.listar");
    for (const ordered_json& row : lista["data"]["items"]) EXPECT_EQ(row["totalestq"].get<double>(), 0) << row.dump();
    // Refused although the sum is 0: one row with a balance other than zero is enough to keep the
    // location.
    EXPECT_ANSWER(
        Request("locestq.excluir", {{"cod", cheio}}),
        "error",
        "Não é possível excluir: existem produtos com saldo neste local"
    );
    EXPECT_ANSWER(Request("locestq.excluir", {{"cod", zerado}}), "success", "Local de estoque excluído com sucesso");
    // The one location left is the refused one; the other went even though it had zero-balance
    // rows.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.locstq"), "1");
}

TEST_F(TCodeTableRules, APaymentTermInUseIsKept) {
    const int cod = Request("prazo.novo", {{"nome", "30/60"}})["data"]["id"].get<int>();
    // Three orders use the term and the message counts 2, because the third belongs to company 2.
    Sql(fmt::format("INSERT INTO vendas.vnd (codemp, codprzpgto) VALUES (1, {0}), (1, {0}), (2, {0})", cod));
    EXPECT_ANSWER(
        Request("prazo.excluir", {{"id", cod}}),
        "error",
        "Erro ao excluir: Prazo em uso em 2 pedido(s) — remova o vínculo antes de excluir"
    );
    // Clears the orders of both companies, so nothing refers to the term when the same request is
    // repeated.
    Sql("DELETE FROM vendas.vnd");
    const ordered_json r = Request("prazo.excluir", {{"id", cod}});
    EXPECT_ANSWER(r, "success", "Prazo excluído");
    EXPECT_EQ(r["data"]["afetados"], 1);
}

// An order's instalments are generated from its term, and an order holds at most 1,000 of them.
TEST_F(TCodeTableRules, APaymentTermCountsAtMostAThousandInstalments) {
    // The limit is inclusive: 1000 is accepted here and 1001 is refused below.
    const int cod = Request("prazo.novo", {{"nome", "Mil"}, {"qtdeprc", 1000}})["data"]["id"].get<int>();
    EXPECT_ANSWER(
        Request("prazo.novo", {{"nome", "Sem fim"}, {"qtdeprc", 1001}}),
        "error",
        "Erro ao criar: Número de parcelas deve ser ≤ 1000"
    );
    EXPECT_ANSWER(
        Request("prazo.alterar", {{"id", cod}, {"nome", "Mil"}, {"qtdeprc", 5000}}),
        "error",
        "Erro ao alterar: Número de parcelas deve ser ≤ 1000"
    );
    // One query covers both refusals: a row created by the first would appear in the joined text,
    // and a change made by the second would show a number other than 1000.
    EXPECT_EQ(Scalar("SELECT string_agg(nome || ':' || qtdeprc, ',') FROM financeiro.przpgto"), "Mil:1000");
}

TEST_F(TCodeTableRules, StatesReportRepeatedAbbreviationsAndUse) {
    // The abbreviation is trimmed and put in upper case before it is stored, so " sp " becomes SP
    // and a later "sp" collides with it.
    const int sp = Request("uf.novo", {{"cod", " sp "}, {"nome", "São Paulo"}})["data"]["id"].get<int>();
    const int rj = Request("uf.novo", {{"cod", "RJ"}, {"nome", "Rio de Janeiro"}})["data"]["id"].get<int>();
    EXPECT_ANSWER(Request("uf.novo", {{"cod", "sp"}, {"nome", "Outro"}}), "error", "Sigla de UF já cadastrada: SP");
    EXPECT_ANSWER(
        Request("uf.alterar", {{"id", rj}, {"cod", "sp"}, {"nome", "Rio"}}), "error", "Sigla de UF já utilizada: SP"
    );
    EXPECT_ANSWER(Request("uf.novo", {{"cod", "MG"}}), "error", R"(Campo "Nome da UF" é obrigatório)");
    // With both fields missing, the abbreviation is the one reported, so it is checked before the
    // name.
    EXPECT_ANSWER(Request("uf.novo"), "error", R"(Campo "Sigla da UF" é obrigatório)");
    EXPECT_ANSWER(Request("uf.alterar", {{"id", 0}}), "error", "id da UF é obrigatório");
    EXPECT_ANSWER(
        Request("uf.listar", {{"ordem", "aliqicms"}}), "error", R"(Campo de ordenação "aliqicms" não é permitido)"
    );
    // The municipality points to the state by its abbreviation, not by its id, so the delete by id
    // has to find this use through SP.
    Sql("INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'São Paulo')");
    EXPECT_ANSWER(
        Request("uf.excluir", {{"id", sp}}), "error", "Não é possível excluir: UF em uso por outros registros"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.uf"), "2");
    // The search ignores case and matches inside the name ("paulo" finds "São Paulo"), and the
    // state filter accepts lower case. The iduf in the answer is resolved from the abbreviation.
    const ordered_json busca = Request("muncp.buscar", {{"termo", "paulo"}, {"codest", "sp"}});
    EXPECT_ANSWER(busca, "success", "1 município(s) encontrado(s)");
    EXPECT_EQ(busca["data"]["items"][0]["iduf"], sp);
}

TEST_F(TCodeTableRules, RequestCompaniesMustBeReachable) {
    // Three companies matter here: requests work in company 1 unless they name another, company 2
    // is open to the user, and company 3 is not.
    Sql("INSERT INTO geral.clientesgrupo (idemp, nome) VALUES (3, 'Alheio'), (2, 'Filial');"
        "INSERT INTO tributacao.trib (codemp, nome) VALUES (2, 'Da filial');"
        "INSERT INTO estoque.lotefab (idemp, nome, dtafab, dtavnc) VALUES (2, 'Lote filial', '2026-01-01', "
        "'2027-01-01')");
    const std::string semAcesso = "Usuário não possui acesso à empresa selecionada";
    EXPECT_ANSWER(
        Request("clientegrupo.listar", {{"idemp", 3}}), "error", "Erro ao listar grupos de clientes: " + semAcesso
    );
    EXPECT_ANSWER(
        Request("clientegrupo.novo", {{"nome", "X"}, {"idemp", 3}}),
        "error",
        "Erro ao cadastrar grupo de cliente: " + semAcesso
    );
    EXPECT_ANSWER(
        Request("cfop.novo", {{"codop", 5101}, {"nome", "X"}, {"codemp", 3}}),
        "error",
        "Erro ao cadastrar CFOP: " + semAcesso
    );
    EXPECT_ANSWER(Request("clientegrupo.listar", {{"idemp", 2}}), "success", "1 de 1 grupo(s)");
    // The id is read by SQL because the user's own requests cannot reach this row.
    const int alheio = std::stoi(Scalar("SELECT id FROM geral.clientesgrupo WHERE idemp = 3"));
    // Another group's row reads as a missing one.
    EXPECT_ANSWER(Request("clientegrupo.obter", {{"id", alheio}}), "error", "Grupo de cliente não encontrado");
    EXPECT_ANSWER(
        Request("clientegrupo.alterar", {{"id", alheio}, {"nome", "Meu"}}),
        "error",
        "Grupo de cliente não encontrado para alteração"
    );
    EXPECT_ANSWER(
        Request("clientegrupo.excluir", {{"id", alheio}}), "error", "Grupo de cliente não encontrado para exclusão"
    );
    // The unchanged name shows that neither the refused change nor the refused delete touched the
    // row.
    EXPECT_EQ(Scalar("SELECT nome FROM geral.clientesgrupo WHERE idemp = 3"), "Alheio");

    // The user may work in company 2, but a request that does not name it stays in company 1, so
    // its profile is not found and the list is empty.
    const int trib = std::stoi(Scalar("SELECT id FROM tributacao.trib"));
    EXPECT_ANSWER(Request("trib.obter", {{"id", trib}}), "error", "Tributação não encontrada");
    EXPECT_ANSWER(Request("trib.listar"), "success", "0 tributação(ões)");
    const int lote = std::stoi(Scalar("SELECT id FROM estoque.lotefab"));
    // Every field sent is filled in and valid, which leaves the row's company as the only reason
    // for the refusal.
    EXPECT_ANSWER(
        Request("lotefab.alterar", {{"id", lote}, {"nome", "X"}, {"dtafab", "2026-01-01"}, {"dtavnc", "2026-01-02"}}),
        "error",
        "Lote de fabricação não encontrado para alteração"
    );
    EXPECT_ANSWER(Request("lotefab.excluir", {{"id", lote}}), "error", "Lote de fabricação não encontrado");
}

TEST_F(TCodeTableRules, FieldsAreReadCheckedAndNormalised) {
    // A tax profile with only its name stores NULL codes and answers them as 0 and empty texts.
    const int trib = Request("trib.novo", {{"nome", " Simples "}, {"cfop", "5102"}, {"tipo", 4}})["data"]["id"];
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT count(*) FROM tributacao.trib WHERE id = {} AND cfop IS NULL "
            "AND tribicms IS NULL AND coduser = 1 AND tipo = 4 AND nome = 'Simples'",
            trib
        )),
        "1"
    );
    const ordered_json t = Request("trib.obter", {{"id", trib}})["data"]["trib"];
    EXPECT_EQ(t["cfop"], 0);
    EXPECT_EQ(t["tipo"], 0);
    EXPECT_EQ(t["tribicms"], "");
    EXPECT_EQ(t["cfop_nome"], "");
    EXPECT_EQ(t["cfopaut"], false);

    struct TCase {
        std::string_view Name;
        std::string_view Command;
        std::string_view Data;
        std::string_view Status, Message;
    };
    // Each case sends one faulty request, and where several things are wrong the message shows
    // which check runs first: "prazo.novo" with qtdeprc 0 and no name complains about the name. A
    // key sent as text, such as "7", counts as missing. The document type message needs the R"x(
    // delimiter because its text contains a closing parenthesis followed by a quote, which would
    // end a plain raw string.
    constexpr TCase kCases[] = {
        {"unit without its abbreviation",
         "und.novo",
         "{}",
         "error",
         R"(Erro ao cadastrar unidade: Campo "Sigla da unidade" é obrigatório)"},
        {"code not above 0",
         "cfop.novo",
         R"({"codop": 0, "nome": "X"})",
         "error",
         "Erro ao cadastrar CFOP: Código CFOP inválido"},
        {"key sent as text", "cfop.obter", R"({"id": "7"})", "error", "ID do CFOP é obrigatório"},
        {"other key name", "cstipi.obter", R"({"id": 1})", "error", "cod do CST IPI é obrigatório"},
        {"blank term", "cfop.buscar", R"({"termo": "   "})", "error", "Informe um termo para busca"},
        {"document type without model",
         "tipdoc.novo",
         R"({"nome": "NF"})",
         "error",
         R"x(Erro ao cadastrar tipo de documento: Campo "Modelo (mod)" é obrigatório)x"},
        {"key checked before fields", "sitprd.alterar", R"({"id": 0})", "error", "id da situação é obrigatório"},
        {"blank code key",
         "cstpiscofins.alterar",
         R"({"id": " ", "nome": "X"})",
         "error",
         R"(Erro ao alterar CST PIS/COFINS: Campo "Código CST" é obrigatório)"},
        {"absent code",
         "cstpiscofins.excluir",
         R"({"id": "QQ"})",
         "error",
         "CST PIS/COFINS não encontrado para exclusão"},
        {"municipality without state",
         "muncp.novo",
         R"({"nome": "X"})",
         "error",
         R"(Erro ao cadastrar município: Campo "UF do município" é obrigatório)"},
        {"unknown action", "CFOP.Apagar", "{}", "invalid_command", "Comando não reconhecido: CFOP.Apagar"},
        {"payment term without id", "prazo.alterar", "{}", "error", "Erro ao alterar: id é obrigatório"},
        {"payment term check order",
         "prazo.novo",
         R"({"qtdeprc": 0})",
         "error",
         "Erro ao criar: Descrição é obrigatória"},
        {"payment term interval",
         "prazo.novo",
         R"({"nome": "X", "qtdedias": 0})",
         "error",
         "Erro ao criar: Intervalo entre parcelas deve ser ≥ 1"},
        {"payment term of nobody", "prazo.buscar", R"({"id": 999})", "error", "Prazo não encontrado"},
        {"payment term unknown action", "prazo.obter", "{}", "invalid_command", "Comando desconhecido: prazo.obter"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), ordered_json::parse(c.Data)), c.Status, c.Message);
    }

    // The database refuses a day that does not exist; the answer names the parameter in the server's words.
    const ordered_json lote =
        Request("lotefab.novo", {{"nome", "L"}, {"dtafab", "2026-02-30"}, {"dtavnc", "2027-01-01"}});
    EXPECT_EQ(lote["status"], "error");
    EXPECT_EQ(lote["message"], "Erro ao cadastrar lote de fabricação: Data inválida em \"dtafab\"") << lote.dump();
    // A refused date must leave no lot behind.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.lotefab"), "0");

    // Only an exact "F" is kept; lower case, another letter and an empty text are all stored as
    // "I". The first entry names std::pair so that the type can be deduced for the plain braces
    // after it.
    for (const auto& [sent, stored] : {std::pair{"F", "F"}, {"f", "I"}, {"X", "I"}, {"", "I"}}) {
        SCOPED_TRACE(sent);
        // Every round creates a unit with the same name, so the stored row is looked up by the cod
        // just answered.
        const int cod = Request("und.novo", {{"nome", "U"}, {"tipn", sent}})["data"]["cod"];
        EXPECT_EQ(Scalar(fmt::format("SELECT tipn FROM estoque.und WHERE cod = {}", cod)), stored);
    }

    // Only the name is sent, so the three values read back below are the defaults: 1, 30 and 30.
    const ordered_json prazo = Request("prazo.novo", {{"nome", "Padrão"}});
    EXPECT_ANSWER(prazo, "success", "Prazo criado com sucesso");
    const ordered_json lido = Request("prazo.buscar", {{"id", prazo["data"]["id"]}})["data"]["prazo"];
    EXPECT_EQ(lido["qtdeprc"], 1);
    EXPECT_EQ(lido["qtdedp"], 30);
    EXPECT_EQ(lido["qtdedias"], 30);
    // The search text is trimmed and compared without regard to case, so "  PADR  " finds
    // "Padrão".
    EXPECT_EQ(Request("prazo.listar", {{"busca", "  PADR  "}})["data"]["total"], 1);
    // Changing a term that does not exist still answers success, unlike "prazo.buscar" with the
    // same id. A caller has to read "afetados", which is 0 here, to learn that nothing was
    // changed.
    const ordered_json alterado = Request("prazo.alterar", {{"id", 999}, {"nome", "X"}});
    EXPECT_ANSWER(alterado, "success", "Prazo atualizado");
    EXPECT_EQ(alterado["data"]["afetados"], 0);
}
