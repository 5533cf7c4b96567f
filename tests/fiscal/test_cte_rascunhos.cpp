// CT-e drafts: list, fetch, create, save, trash and restore, with their index rows.
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "fiscal/CTeDb.hpp"

namespace {
// Each test sends cte.* commands through Cte() and then checks two things: the JSON reply, and the
// rows left in cte.cte and its index fiscal.documento. Criar() makes a draft from the Rascunho()
// fields plus overrides and gives its id. Col() and Indice() read columns of that draft's row and
// of its index row, joined by "|". Several tests expect a first number of 1 or absolute row
// counts, so each needs to start without CT-e rows. States that the commands refuse or do not
// reach are written straight into the tables with SQL.
class TCTeRascunhos : public TCTeDbTest {};

// One draft goes through create, list, fetch, save, trash and restore. Each step checks the row
// left by the step before, so the order of the blocks matters.
TEST_F(TCTeRascunhos, DraftLifecycleKeepsItsIndexRow) {
    // A model left out is stored as the authority reads it.
    const int64_t id = Criar({{"remetente_municipio", "cuiabá"}, {"remetente_uf", "MT"}});
    // An ASSERT, because every later query uses this id and would only add misleading failures
    // without it.
    ASSERT_GT(id, 0);
    // The draft is stored as status A with situacao 0. It takes number 1 as the first of its
    // series, and ambiente 2 from its company.
    EXPECT_EQ(
        Col(id, "idemp, status, situacao, modelo, serie, numero, ambiente, valor_total, valor_receber, data_emissao"),
        "1|A|0|57|1|1|2|1500.50|1500.50|2026-03-10 08:30:00"
    );
    // The index has its own word for the state: RASCUNHO, where the CT-e row holds A and 0. The
    // other values must agree with that row.
    EXPECT_EQ(
        Indice(
            id,
            "empresa, modelo, numero, serie, status_fiscal, nome_cliente, cpf_cnpj, valor_total, ambiente, "
            "origem, possui_xml, data_emissao"
        ),
        "1|57|1|1|RASCUNHO|DESTINO LTDA|12345678000199|1500.50|2|ERP|f|2026-03-10 08:30:00"
    );

    const ordered_json lista = Cte("cte.listar", ordered_json::object());
    // Status and size are asserted before items[0] is read: lista is const, and the const
    // operator[] of nlohmann::json is undefined for a missing key or index.
    ASSERT_EQ(lista["status"], "success") << lista.dump();
    ASSERT_EQ(lista["data"]["items"].size(), 1u);
    const ordered_json item = lista["data"]["items"][0];
    EXPECT_EQ(item["status"], "Rascunho");
    EXPECT_EQ(item["nome_rem"], "REMETENTE SA");
    EXPECT_EQ(item["nome_dest"], "DESTINO LTDA");
    EXPECT_DOUBLE_EQ(item["valor_total"].get<double>(), 1500.5);

    const ordered_json cte = Cte("cte.buscar", {{"id", id}})["data"]["cte"];
    EXPECT_EQ(cte["tomador_servico"], "03");
    EXPECT_EQ(cte["tipo_servico"], "00");
    // Only the name "cuiabá" and the UF were sent. The code was looked up at creation, whatever
    // the case of the letters.
    EXPECT_EQ(cte["remetente_cod_municipio"], "5103403");
    EXPECT_EQ(cte["ctexml"], "");
    // A date that is not set comes back as JSON null, while the XML not yet there comes back as an
    // empty string.
    EXPECT_EQ(cte["data_saida"], nullptr);

    // Save replaces the fields, drops the number (numbered again on transmission) and puts the index back to
    // a draft's values.
    Db().ExecScript(
        "UPDATE fiscal.documento SET status_fiscal = 'REJEITADO', chave = 'K' WHERE id_documento = " +
        std::to_string(id)
    );
    // The index row was just given REJEITADO and a key, so that the checks below can tell a save
    // that resets them from one that leaves them alone.
    const ordered_json salvo =
        Cte("cte.salvar",
            Rascunho({{"id", id}, {"serie", "2"}, {"valor_total", "99.90"}, {"destinatario_razao_social", "NOVO"}}));
    EXPECT_EQ(salvo["status"], "success") << salvo.dump();
    EXPECT_EQ(salvo["message"], "CT-e atualizado com sucesso");
    // COALESCE makes a NULL number read as 0, so the check holds for either way of storing "no
    // number".
    EXPECT_EQ(Col(id, "serie, COALESCE(numero, 0), valor_total, destinatario_razao_social"), "2|0|99.90|NOVO");
    // The index still shows number 1 although the CT-e row has just lost it: the save resets the
    // state and the key there, not the number.
    EXPECT_EQ(
        Indice(id, "numero, serie, status_fiscal, nome_cliente, valor_total, chave IS NULL"),
        "1|2|RASCUNHO|NOVO|99.90|t"
    );

    // The trash keeps the CT-e row, marked L, and deletes its index row. Indice() then finds
    // nothing and gives an empty string.
    const ordered_json excluido = Cte("cte.excluir", {{"id", id}});
    EXPECT_EQ(excluido["message"], "CT-e movido para lixeira com sucesso");
    EXPECT_EQ(Col(id, "status"), "L");
    EXPECT_EQ(Indice(id, "id"), "");
    EXPECT_EQ(Cte("cte.listar", ordered_json::object())["data"]["items"].size(), 0u);
    EXPECT_EQ(Cte("cte.listar", {{"lixeira", "true"}})["data"]["items"][0]["status"], "Lixeira");

    const ordered_json restaurado = Cte("cte.restaurar", {{"id", id}});
    EXPECT_EQ(restaurado["message"], "CT-e restaurado da lixeira com sucesso");
    EXPECT_EQ(Col(id, "status"), "A");
    // The index row is made anew from the CT-e, so its number is now 0 where the deleted row still
    // held 1. Series, name and total are those of the last save.
    EXPECT_EQ(
        Indice(id, "COALESCE(numero, 0), serie, status_fiscal, nome_cliente, valor_total"), "0|2|RASCUNHO|NOVO|99.90"
    );
    // Restoring again changes nothing, is refused as such, and keeps one index row.
    const ordered_json denovo = Cte("cte.restaurar", {{"id", id}});
    EXPECT_EQ(denovo["status"], "error");
    EXPECT_EQ(denovo["message"], "CT-e não está na lixeira (situação atual: Rascunho): nada foi restaurado");
    // The count covers the whole table instead of this id, so a second index row would show up
    // even if filed under another id.
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento WHERE tipo = 'CTE'"), "1");
}

TEST_F(TCTeRascunhos, ListingFilters) {
    // Rows go in by SQL to mix old and new ways of holding a state: the word in status, the code
    // in situacao, or both. Rows 5 and 8 are in the trash under its two spellings, row 7 belongs
    // to company 2, row 4 has no date, and row 1 has a zero total with two components.
    Db().ExecScript(R"sql(
INSERT INTO cte.cte (id, idemp, numero, status, situacao, data_emissao, remetente_razao_social, chave_acesso, valor_total)
VALUES (1, 1, 125, 'A', 0, '2026-03-01 10:00', 'ACME', '', 0),
       (2, 1, 7, 'Autorizado', 2, '2026-03-02 10:00', 'BETA', '35000000000000000000570010000000071000000071', 10),
       (3, 1, 8, 'Rascunho', 2, '2026-03-03 10:00', 'GAMA', '', 0),
       (4, 1, 9, '', 3, NULL, 'SEM DATA', '', 0),
       (5, 1, 10, 'L', 2, '2026-03-05 10:00', 'LIXO', '', 0),
       (6, 1, 11, '', 0, '2025-12-31 23:00', 'Transportes 12 Irmãos', '', 0),
       (7, 2, 12, 'A', 0, '2026-03-06 10:00', 'OUTRA EMPRESA', '', 0),
       (8, 1, 13, 'Lixeira', 0, '2026-03-07 10:00', 'LIXO ANTIGO', '', 0);
INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES (1, 'FRETE', 100.25), (1, 'PEDAGIO', 20);
)sql");
    struct TCase {
        const char* Name;
        ordered_json Params;
        std::vector<int> Ids;  // in order
    };
    // By date the live rows run 3, 2, 1, 6, then 4, which has none. Row 4 passes every date
    // filter, so it also ends the range from 2 to 3 March. The text "12" finds row 1 by its number
    // 125 and row 6 by its name; row 7 holds number 12 but is another company's. Limit 2 after
    // offset 1 cuts 2, 1 out of the full order.
    const TCase cases[] = {
        {"live rows of the company, newest first, no date last", ordered_json::object(), {3, 2, 1, 6, 4}},
        {"draft by its shown status", {{"situacao", "Rascunho"}}, {1, 6}},
        {"authorised by the stored word and by situacao 2", {{"situacao", "Autorizado"}}, {3, 2}},
        {"cancelled by situacao 3, without a date", {{"situacao", "Cancelado"}}, {4}},
        {"a row without date passes any date filter", {{"dt_ini", "2030-01-01"}}, {4}},
        {"date range inclusive", {{"dt_ini", "2026-03-02"}, {"dt_fim", "2026-03-03"}}, {3, 2, 4}},
        {"12 matches the number 125 and the sender's name", {{"filtro", "12"}}, {1, 6}},
        {"filter on the key", {{"filtro", "0000000071"}}, {2}},
        {"filter is case-insensitive", {{"filtro", "acme"}}, {1}},
        {"lixeira as text in any case lists the trash", {{"lixeira", "TRUE"}}, {8, 5}},
        {"lixeira as a JSON boolean is no text: the live rows", {{"lixeira", true}}, {3, 2, 1, 6, 4}},
        {"a page", {{"limite", 2}, {"offset", 1}}, {2, 1}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte("cte.listar", c.Params);
        // ASSERT leaves the whole test, so after an error reply the remaining cases do not run.
        ASSERT_EQ(r["status"], "success") << r.dump();
        std::vector<int> ids;
        for (const ordered_json& item : r["data"]["items"]) ids.push_back(item["id"].get<int>());
        // Comparing vectors checks the order and any repeated row as well as which ids came back.
        EXPECT_EQ(ids, c.Ids);
        EXPECT_EQ(r["data"]["total"], c.Ids.size());  // this page's count
    }
    // Shown status and the value from the components when the column is zero.
    const ordered_json items = Cte("cte.listar", ordered_json::object())["data"]["items"];
    // Items 0 and 1 are rows 3 and 2. Row 3 has the word Rascunho but situacao 2, and the code
    // wins over the word.
    EXPECT_EQ(items[0]["status"], "Autorizado");
    EXPECT_EQ(items[1]["status"], "Autorizado");
    // Item 2 is row 1: its column holds 0, so the listing adds up its components, 100.25 + 20 =
    // 120.25.
    EXPECT_DOUBLE_EQ(items[2]["valor_total"].get<double>(), 120.25);
    EXPECT_EQ(items[4]["status"], "Cancelado");
}

TEST_F(TCTeRascunhos, ListingStopsAt500Rows) {
    // 510 rows are ten more than one listing gives. All of them share one now(), so this test
    // checks the count and not the order.
    Db().ExecScript(
        "INSERT INTO cte.cte (idemp, numero, data_emissao) SELECT 1, g, now() FROM generate_series(1, 510) g"
    );
    // The limit of 1000 asked for is cut to 500, and total reports the 500 returned, not the 510
    // stored.
    const ordered_json r = Cte("cte.listar", {{"limite", 1000}});
    EXPECT_EQ(r["data"]["items"].size(), 500u);
    EXPECT_EQ(r["data"]["total"], 500);
}

TEST_F(TCTeRascunhos, MissingStructureAnswersItsTwoTexts) {
    // CASCADE drops the constraints that point at cte.cte but leaves the child tables. The module
    // then looks half installed, which is an error even for an integrated query.
    Db().ExecScript("DROP TABLE cte.cte CASCADE");
    const ordered_json comTabelaFilha = Cte("cte.listar", {{"consulta_integrada", true}});
    EXPECT_EQ(comTabelaFilha["status"], "error");
    EXPECT_EQ(
        comTabelaFilha["message"],
        "CT-e indisponível: a tabela cte.cte não está instalada neste banco. O suporte precisa conferir a instalação "
        "do módulo no VexaServer. Não é um erro no cadastro do cliente."
    );
    // Without the component table too, the module counts as not installed. An integrated query
    // then gets a success with an empty list and disponivel false.
    Db().ExecScript("DROP TABLE cte.cte_componente_valor");
    const ordered_json integrada = Cte("cte.listar", {{"consulta_integrada", true}});
    EXPECT_EQ(integrada["status"], "success");
    EXPECT_EQ(integrada["message"], "Estrutura de CT-e não instalada neste banco.");
    // The dump is compared as text, so the order of the keys counts too; ordered_json keeps them
    // as they were inserted.
    EXPECT_EQ(integrada["data"].dump(), R"({"items":[],"total":0,"disponivel":false})");
    // The same database without consulta_integrada still answers with an error: the flag alone
    // makes the missing module acceptable.
    EXPECT_EQ(Cte("cte.listar", ordered_json::object())["status"], "error");
}

TEST_F(TCTeRascunhos, CreationDefaultsAndLookups) {
    struct TCase {
        const char* Name;
        // The session that creates the draft, and with it the company whose environment applies.
        const std::string* Token;
        ordered_json Extra;
        // Any SQL select list, not just column names: two cases compare inside the database and
        // expect "t".
        const char* Columns;
        const char* Expected;
    };
    // The environment comes from the company whatever the client sends: Beta sends 2 and stores 1,
    // Alfa sends 1 and stores 2. A municipality code given as text is kept, and otherwise the name
    // and UF are looked up, with 0 when nothing is found. The route code counts only as text: the
    // JSON number 5103403 with no name stores 0, while the text "3550308" is kept.
    const TCase cases[] = {
        {"environment of a company in homologation", &Alfa, ordered_json::object(), "ambiente", "2"},
        {"environment of an operational company", &Beta, ordered_json::object(), "ambiente", "1"},
        {"a client's environment is the company's", &Beta, {{"ambiente", "2"}}, "ambiente", "1"},
        {"a client's production in a company in homologation", &Alfa, {{"ambiente", "1"}}, "ambiente", "2"},
        {"environment zero takes the company's", &Beta, {{"ambiente", 0}}, "ambiente", "1"},
        {"party municipality looked up in any case",
         &Alfa,
         {{"destinatario_municipio", "são paulo"}, {"destinatario_uf", "SP"}},
         "destinatario_cod_municipio",
         "3550308"},
        {"party municipality the table lacks",
         &Alfa,
         {{"remetente_municipio", "Atlântida"}, {"remetente_uf", "MT"}},
         "remetente_cod_municipio",
         "0"},
        {"party code given is kept",
         &Alfa,
         {{"remetente_cod_municipio", "1100015"}, {"remetente_municipio", "Cuiabá"}, {"remetente_uf", "MT"}},
         "remetente_cod_municipio",
         "1100015"},
        {"route start looked up",
         &Alfa,
         {{"xmun_ini", "Cuiabá"}, {"uf_ini", "MT"}},
         "cmun_ini, xmun_ini",
         "5103403|Cuiabá"},
        {"route start as a JSON number without a name", &Alfa, {{"cmun_ini", 5103403}}, "cmun_ini", "0"},
        {"route end given as text", &Alfa, {{"cmun_fim", "3550308"}}, "cmun_fim", "3550308"},
        {"no emission date: today at midnight",
         &Alfa,
         {{"data_emissao", ""}},
         "data_emissao = CAST(CURRENT_DATE AS timestamp)",
         "t"},
        {"blank departure date stored as NULL", &Alfa, {{"data_saida", "  "}}, "data_saida IS NULL", "t"},
        {"empty model stored as the authority reads it", &Alfa, {{"modelo", ""}}, "modelo", "57"},
        {"retira empty stored as 0", &Alfa, {{"retira", ""}}, "retira", "0"},
        {"nature from a number as its text", &Alfa, {{"natureza_carga", 12}}, "natureza_carga", "12"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = Criar(c.Extra, c.Token);
        EXPECT_EQ(Col(id, c.Columns), c.Expected);
    }
}

TEST_F(TCTeRascunhos, NumericNotNullColumnsNeedAValue) {
    ordered_json semValor = Rascunho();
    // Rascunho() fills valor_total in, so it has to be erased to test a missing field; an override
    // could only blank it.
    semValor.erase("valor_total");
    const ordered_json r = Cte("cte.criar", semValor);
    EXPECT_EQ(r["status"], "error");
    const std::string msg = r["message"];
    // rfind with position 0 matches only at the start, so this checks the prefix. Of the rest, the
    // message only has to name the column.
    EXPECT_EQ(msg.rfind("Erro ao criar CT-e: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("valor_total"), std::string::npos) << msg;
    EXPECT_EQ(Cte("cte.criar", Rascunho({{"valor_total", ""}}))["status"], "error");
    EXPECT_EQ(Cte("cte.criar", Rascunho({{"valor_total", "abc"}}))["status"], "error");
    // Both tables must be empty: a refused creation may leave neither a CT-e nor an index row
    // behind.
    EXPECT_EQ(Scalar("SELECT count(*) FROM cte.cte"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "0");
    // Zero is a value and is accepted, unlike an empty or missing one.
    const ordered_json zero = Cte("cte.criar", Rascunho({{"valor_total", "0"}}));
    EXPECT_EQ(zero["status"], "success") << zero.dump();
    EXPECT_EQ(zero["message"], "CT-e criado com sucesso");
}

TEST_F(TCTeRascunhos, AmountsAreNeverNegative) {
    const int64_t id = Criar();
    // Row counts of the three tables the cases could write to, joined in one string to be compared
    // after them.
    const std::string antes = Scalar("SELECT count(*) FROM cte.cte") + "|" +
                              Scalar("SELECT count(*) FROM cte.cte_componente_valor") + "|" +
                              Scalar("SELECT count(*) FROM cte.cte_documento");
    // Creation and save put their own prefix before the message, while the component and document
    // commands answer it bare. "-0,5" shows that a decimal comma is read, and still as negative.
    // For a component, 0.001 is less than a cent and gets the same refusal as 0. 1500.51 is one
    // cent above the draft's total of 1500.50.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        std::string Message;
    } cases[] = {
        {"a negative total",
         "cte.criar",
         Rascunho({{"valor_total", "-1"}}),
         "Erro ao criar CT-e: Valor não pode ser negativo em \"valor_total\""},
        {"a negative quantity",
         "cte.criar",
         Rascunho({{"quantidade", "-2"}}),
         "Erro ao criar CT-e: Valor não pode ser negativo em \"quantidade\""},
        {"a negative ICMS",
         "cte.criar",
         Rascunho({{"icms_valor", "-0,5"}}),
         "Erro ao criar CT-e: Valor não pode ser negativo em \"icms_valor\""},
        {"a negative value to receive",
         "cte.salvar",
         Rascunho({{"id", id}, {"valor_receber", "-3"}}),
         "Erro ao salvar CT-e: Valor não pode ser negativo em \"valor_receber\""},
        {"a negative component",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "-5"}},
         "Valor não pode ser negativo em \"valor\""},
        // A component of no cent bills nothing, however it is spelt.
        {"a component of zero",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "0"}},
         "Valor da parcela deve ser maior que zero"},
        {"a component below a cent",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "0.001"}},
         "Valor da parcela deve ser maior que zero"},
        {"a component of minus zero",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "-0"}},
         "Valor da parcela deve ser maior que zero"},
        {"a component with no amount",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}},
         "Valor da parcela deve ser maior que zero"},
        {"components above the service's total",
         "cte.componente.inserir",
         {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "1500.51"}},
         "Valor dos componentes (R$ 1500.51) acima do total do CT-e (R$ 1500.50): nada foi lançado"},
        {"a negative document value",
         "cte.documento.inserir",
         {{"id_cte", id}, {"chave", "1"}, {"valor_total", "-1"}, {"peso_bruto", "1"}},
         "Valor não pode ser negativo em \"valor_total\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The messages alone would not show a row written before the refusal; equal counts do.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM cte.cte") + "|" + Scalar("SELECT count(*) FROM cte.cte_componente_valor") + "|" +
            Scalar("SELECT count(*) FROM cte.cte_documento"),
        antes
    );
    EXPECT_EQ(Col(id, "valor_receber"), "1500.50");
    // Components up to the total are taken.
    EXPECT_EQ(
        Cte("cte.componente.inserir", {{"id_cte", id}, {"nome", "FRETE"}, {"valor", "1500.50"}})["status"], "success"
    );
    // string_agg would list a second value if one of the refused components had been stored.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT string_agg(valor::text, ',') FROM cte.cte_componente_valor WHERE id_cte = {}", id)),
        "1500.50"
    );
    // Nor is the total lowered below its components afterwards; up to them it may be.
    EXPECT_EQ(
        Cte("cte.salvar", Rascunho({{"id", id}, {"valor_total", "1500.49"}}))["message"],
        "Erro ao salvar CT-e: Valor dos componentes (R$ 1500.50) acima do total do CT-e (R$ 1500.49): nada foi lançado"
    );
    // 1500.49 is one cent below the component already stored, so the save was refused and the
    // total stays.
    EXPECT_EQ(Col(id, "valor_total"), "1500.50");
    // A total equal to the components is allowed. The new name is there because the total does not
    // change: only the name can prove that the save was written.
    EXPECT_EQ(
        Cte("cte.salvar",
            Rascunho({{"id", id}, {"valor_total", "1500.50"}, {"destinatario_razao_social", "NOVO"}}))["status"],
        "success"
    );
    EXPECT_EQ(Col(id, "valor_total, destinatario_razao_social"), "1500.50|NOVO");
}

TEST_F(TCTeRascunhos, NumbersFollowTheGreatestOfTheirSeries) {
    // The greatest number sits on a trashed CT-e of another series, which does not count; nor do another company's.
    Db().ExecScript(R"sql(
INSERT INTO cte.cte (idemp, serie, numero, status) VALUES (1, '3', 41, 'L'), (1, '1', 40, 'A'), (2, '1', 90, 'A');
)sql");
    const int64_t a = Criar({{"serie", "1"}});
    const int64_t b = Criar({{"serie", "2"}});
    // A number given by the client is kept, even though 7 lies below the 41 just handed out.
    const int64_t c = Criar({{"numero", "7"}});
    // 41 follows the 40 of company 1 in series 1. Company 2's 90 in the same series would have led
    // to 91. Series 2 has no rows and starts at 1.
    EXPECT_EQ(Col(a, "serie, numero"), "1|41");
    EXPECT_EQ(Col(b, "serie, numero"), "2|1");
    EXPECT_EQ(Col(c, "numero"), "7");
    EXPECT_EQ(Indice(b, "numero, serie"), "1|2");
}

TEST_F(TCTeRascunhos, ConcurrentCreationsGetDistinctNumbers) {
    // The two sessions differ only in their first argument, so both threads draw numbers from the
    // same company and series.
    const std::string tokens[] = {
        Sessions->CreateSessionForUser("cli-a-" + Name(), 1, 1, "", Name(), Name()),
        Sessions->CreateSessionForUser("cli-b-" + Name(), 1, 1, "", Name(), Name())};
    constexpr int kPerThread = 5;
    // One list per thread, so the threads never write to the same vector and need no lock.
    std::vector<int64_t> ids[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ids[t].push_back(Cte("cte.criar", Rascunho(), &tokens[t])["data"].value("id", int64_t{0}));
        });
    // The lists are read only after both threads have ended.
    for (std::thread& t : threads) t.join();
    std::set<int> all;
    // The leading "0" keeps std::stoi from throwing when Col() finds no row: "" becomes 0, which
    // then fails the comparison, and "7" becomes 07, still 7.
    for (const auto& list : ids)
        for (const int64_t id : list) all.insert(std::stoi("0" + Col(id, "numero")));
    // Two threads with five drafts each must give exactly 1 to 10. A number given twice would
    // leave the set one short, and a skipped one would push another above 10.
    EXPECT_EQ(all, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(TCTeRascunhos, NumberIsTakenUnderTheCompanysLock) {
    // Another writer holds the company's CT-e lock: the creation waits and numbers after its row.
    Db().ExecScript("BEGIN");
    // The lock lasts until the transaction opened above ends. Its key pair, the hash of 'cte.cte'
    // and the company id, has to be the one the creation uses, or the creation would not wait.
    Db().ExecScript("SELECT pg_advisory_xact_lock(hashtext('cte.cte'), 1)");
    ordered_json answer;
    std::thread creator([&] { answer = Cte("cte.criar", Rascunho()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the database shows one advisory lock not granted, which means the creation is
    // blocked. Inserting earlier would prove nothing, since the creation might not have begun. The
    // deadline keeps the loop from running forever.
    while (Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Row 41 is written while the creation waits, so only a number read after the lock is granted
    // can take it into account.
    Db().ExecScript("INSERT INTO cte.cte (idemp, numero) VALUES (1, 41)");
    // The commit makes row 41 visible and frees the lock together. It must come before the join,
    // which would otherwise wait for a thread that is itself waiting for this lock.
    Db().ExecScript("COMMIT");
    creator.join();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    // 41 + 1 = 42. A number worked out before the wait would have missed row 41.
    EXPECT_EQ(Col(answer["data"]["id"].get<int64_t>(), "numero"), "42");
}

TEST_F(TCTeRascunhos, RefusalsAndOtherCompaniesRows) {
    // This draft is created in Beta's session, while the cases below run in the default one and
    // must not reach it.
    const int64_t alheio = Criar({{"remetente_razao_social", "DA BETA"}}, &Beta);
    const int64_t autorizado = Criar();
    const int64_t cancelado = Criar();
    const int64_t rejeitado = Criar();
    // These states are set by SQL in different ways: authorised by word and code, cancelled by
    // code 3 alone, rejected by word alone. The refusals must recognise each.
    Db().ExecScript(fmt::format(
        "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = 'CHAVE' WHERE id = {};"
        "UPDATE cte.cte SET situacao = 3 WHERE id = {};"
        "UPDATE cte.cte SET status = 'Rejeitado' WHERE id = {};"
        "UPDATE fiscal.documento SET status_fiscal = 'AUTORIZADO' WHERE id_documento = {};",
        autorizado,
        cancelado,
        rejeitado,
        autorizado
    ));
    struct TCase {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Status;
        const char* Message;
    };
    // Another company's CT-e gets the same answer as id 987654, which does not exist, so the reply
    // does not tell that the row is there. An id of "x" counts as no id. Saving the rejected CT-e
    // is the one case that succeeds, because a rejected CT-e may be corrected.
    const TCase cases[] = {
        {"fetch without id", "cte.buscar", ordered_json::object(), "error", "Parâmetro id obrigatório"},
        {"fetch of another company's", "cte.buscar", {{"id", alheio}}, "error", "CT-e não encontrado"},
        {"save without id", "cte.salvar", Rascunho(), "error", "Parâmetro id obrigatório"},
        {"save of another company's answers as a missing one",
         "cte.salvar",
         Rascunho({{"id", alheio}, {"remetente_razao_social", "INVASOR"}}),
         "error",
         "CT-e não encontrado"},
        {"save of an authorised CT-e",
         "cte.salvar",
         Rascunho({{"id", autorizado}, {"remetente_razao_social", "MUDOU"}}),
         "error",
         "CT-e autorizado não pode ser alterado (situação atual: Autorizado)"},
        {"save of a cancelled CT-e",
         "cte.salvar",
         Rascunho({{"id", cancelado}}),
         "error",
         "CT-e cancelado não pode ser alterado (situação atual: Cancelado)"},
        {"save of a rejected CT-e (its correction)",
         "cte.salvar",
         Rascunho({{"id", rejeitado}, {"remetente_razao_social", "CORRIGIDO"}}),
         "success",
         "CT-e atualizado com sucesso"},
        {"trash of an authorised CT-e",
         "cte.excluir",
         {{"id", autorizado}},
         "error",
         "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Autorizado)"},
        {"trash of another company's", "cte.excluir", {{"id", alheio}}, "error", "CT-e não encontrado"},
        {"trash without id", "cte.excluir", {{"id", "x"}}, "error", "Parâmetro id obrigatório"},
        {"restore without id", "cte.restaurar", ordered_json::object(), "error", "Parâmetro id obrigatório"},
        {"restore of an authorised CT-e",
         "cte.restaurar",
         {{"id", autorizado}},
         "error",
         "CT-e não está na lixeira (situação atual: Autorizado)"},
        {"restore of another company's", "cte.restaurar", {{"id", alheio}}, "error", "CT-e não encontrado"},
        {"restore of no CT-e", "cte.restaurar", {{"id", 987654}}, "error", "CT-e não encontrado"},
        {"unknown action", "cte.apagar", {{"id", alheio}}, "error", "Comando CTe não reconhecido: cte.apagar"},
        {"command as received",
         "CTE.Apagar",
         ordered_json::object(),
         "error",
         "Comando CTe não reconhecido: CTE.Apagar"},
    };
    // Casting the whole row to text catches a change in any column. The rejected CT-e is left out
    // because one case does change it.
    const auto linhas = [&] {
        return Scalar(fmt::format(
            "SELECT string_agg(CAST(c AS text), ';' ORDER BY id) FROM cte.cte c WHERE id IN ({}, {}, {})",
            alheio,
            autorizado,
            cancelado
        ));
    };
    const auto indices = [&] {
        return Scalar(fmt::format(
            "SELECT string_agg(CAST(d AS text), ';' ORDER BY id) FROM fiscal.documento d WHERE id_documento IN ({}, "
            "{})",
            alheio,
            autorizado
        ));
    };
    const std::string antes = linhas();
    const std::string indiceAntes = indices();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte(c.Command, c.Data);
        EXPECT_EQ(r["status"], c.Status);
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(linhas(), antes);
    EXPECT_EQ(indices(), indiceAntes);
    // The correction changes the fields but leaves the state at Rejeitado.
    EXPECT_EQ(Col(rejeitado, "status, remetente_razao_social"), "Rejeitado|CORRIGIDO");
    // The trash of a trashed CT-e names its state; an upper-case command runs.
    ASSERT_EQ(Cte("cte.excluir", {{"id", rejeitado}})["status"], "error");
    // Set by SQL, since the command has just refused to move this rejected CT-e to the trash.
    Db().ExecScript(fmt::format("UPDATE cte.cte SET status = 'L' WHERE id = {}", rejeitado));
    EXPECT_EQ(
        Cte("cte.excluir", {{"id", rejeitado}})["message"],
        "Somente CT-e em Rascunho pode ser movido para lixeira (situação atual: Lixeira)"
    );
    // Two of the four remain, the authorised and the cancelled one: one belongs to Beta and the
    // rejected one is now in the trash.
    EXPECT_EQ(Cte("cte.LISTAR", ordered_json::object())["data"]["total"], 2);
}

TEST_F(TCTeRascunhos, ANumberFitsTheKeysNineDigitsAndEachSeriesNumbersOnItsOwn) {
    const int64_t um = Criar();
    EXPECT_EQ(Col(um, "serie, numero"), "1|1");
    EXPECT_EQ(Col(Criar(), "serie, numero"), "1|2");
    EXPECT_EQ(Col(Criar({{"serie", "2"}}), "serie, numero"), "2|1");
    // "02" is stored as series 2 and so continues that series with number 2 instead of starting
    // one of its own.
    EXPECT_EQ(Col(Criar({{"serie", "02"}}), "serie, numero"), "2|2");
    // Series 1 goes on from 2 to 3: the drafts made in series 2 in between used none of its
    // numbers.
    EXPECT_EQ(Col(Criar(), "serie, numero"), "1|3");
    // One series in any spelling: number 1 of series "001" is series 1's number 1, taken.
    const ordered_json repetido = Cte("cte.criar", Rascunho({{"serie", "001"}, {"numero", 1}}));
    EXPECT_EQ(repetido["message"], "Número e série já estão em uso por outro CT-e desta empresa") << repetido;
    // "1a" is refused outright rather than read as 1 from its leading digit.
    EXPECT_EQ(
        Cte("cte.criar", Rascunho({{"serie", "1a"}}))["message"],
        "Erro ao criar CT-e: Série do CT-e deve ser um número de 0 a 999"
    );
    // nCT has nine digits: a number above is refused at creation and at a save, nothing stored.
    const std::string contagem = Scalar("SELECT count(*) FROM cte.cte");
    // The first value above nine digits is tried as a number and as text. 2147483647 is the
    // largest signed 32-bit integer, so fitting in an integer is not enough.
    for (const ordered_json& numero :
         {ordered_json(1000000000), ordered_json("1000000000"), ordered_json(2147483647)}) {
        SCOPED_TRACE(numero.dump());
        const ordered_json r = Cte("cte.criar", Rascunho({{"serie", "3"}, {"numero", numero}}));
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("999999999"), std::string::npos) << r;
        EXPECT_EQ(Cte("cte.salvar", Rascunho({{"id", um}, {"numero", numero}}))["status"], "error");
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM cte.cte"), contagem);
    // The refused saves changed nothing: a save that went through without a number would have
    // cleared this one.
    EXPECT_EQ(Col(um, "serie, numero"), "1|1");
    // The limit itself, 999999999, is still accepted.
    EXPECT_EQ(Col(Criar({{"serie", "3"}, {"numero", 999999999}}), "numero"), "999999999");
}

TEST_F(TCTeRascunhos, OneNumberOfASeriesIsOneCTeWhateverModelAnOlderRowHolds) {
    const int64_t dois = Criar({{"numero", 2}, {"serie", "1"}});
    EXPECT_EQ(Col(dois, "modelo, serie, numero"), "57|1|2");
    // A model of only spaces counts as left out and is stored as 57.
    const int64_t cinco = Criar({{"numero", 5}, {"serie", "1"}, {"modelo", " "}});
    EXPECT_EQ(Col(cinco, "modelo, numero"), "57|5");
    // A model the CT-e does not have is refused, at creation and at a save.
    const std::string contagem = Scalar("SELECT count(*) FROM cte.cte");
    EXPECT_EQ(
        Cte("cte.criar", Rascunho({{"numero", 7}, {"modelo", "55"}}))["message"],
        "Erro ao criar CT-e: Modelo do CT-e deve ser 57"
    );
    EXPECT_EQ(
        Cte("cte.salvar", Rascunho({{"id", cinco}, {"numero", 7}, {"modelo", "67"}}))["message"],
        "Erro ao salvar CT-e: Modelo do CT-e deve ser 57"
    );
    // The refused save also asked for number 7. That the number is still 5 shows that no part of
    // it was written.
    EXPECT_EQ(Col(cinco, "modelo, numero"), "57|5");
    // A row stored before holds an empty model, read as 57: its number is taken by create, save and restore alike.
    Db().ExecScript(fmt::format("UPDATE cte.cte SET modelo = '' WHERE id = {}", dois));
    // Older rows holding another model still go out as 57: their numbers are taken too.
    const int64_t quarenta = Criar({{"numero", 40}, {"serie", "1"}});
    // "001" is stored as series 1, so a later request for number 44 in series "1" meets this row.
    const int64_t quarentaQuatro = Criar({{"numero", 44}, {"serie", "001"}});
    // Set by SQL, because creation and save refuse any model but 57.
    Db().ExecScript(fmt::format(
        "UPDATE cte.cte SET modelo = '67' WHERE id = {}; UPDATE cte.cte SET modelo = '58' WHERE id = {}", quarenta,
        quarentaQuatro
    ));
    const std::string contagemAntiga = Scalar("SELECT count(*) FROM cte.cte");
    struct TCase {
        const char* Name;
        const char* Command;
        ordered_json Data;
    };
    // Together the cases reach the stored numbers 2, 40 and 44 through create and save, with the
    // series spelt "1", "01" or "001". None gets through because the row holding the number has an
    // empty model, 67 or 58.
    const TCase cases[] = {
        {"create with the model named", "cte.criar", Rascunho({{"numero", 2}, {"serie", "1"}, {"modelo", "57"}})},
        {"create without a model", "cte.criar", Rascunho({{"numero", 2}, {"serie", "001"}})},
        {"save onto its number", "cte.salvar", Rascunho({{"id", cinco}, {"numero", 2}, {"serie", "1"}})},
        {"create beside a model-67 row", "cte.criar", Rascunho({{"numero", 40}, {"serie", "1"}})},
        {"create beside a model-58 row", "cte.criar", Rascunho({{"numero", 44}, {"serie", "1"}})},
        {"save beside a model-58 row", "cte.salvar", Rascunho({{"id", cinco}, {"numero", 44}, {"serie", "1"}})},
        {"save beside a model-67 row", "cte.salvar", Rascunho({{"id", cinco}, {"numero", 40}, {"serie", "01"}})},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Cte(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_EQ(r["message"], "Número e série já estão em uso por outro CT-e desta empresa") << r;
        // Checked after every case, so that a row added or changed is reported under the case that
        // did it.
        EXPECT_EQ(Scalar("SELECT count(*) FROM cte.cte"), contagemAntiga);
        EXPECT_EQ(Col(cinco, "modelo, serie, numero, status"), "57|1|5|A");
        // The leading "|" is the empty model: the clash is found without rewriting the older row.
        EXPECT_EQ(Col(dois, "modelo, serie, numero, status"), "|1|2|A");
        EXPECT_EQ(Col(quarenta, "modelo, serie, numero, status"), "67|1|40|A");
        EXPECT_EQ(Col(quarentaQuatro, "modelo, serie, numero, status"), "58|1|44|A");
    }
    // A draft in the bin whose number an older row took stays there.
    ASSERT_EQ(Cte("cte.excluir", {{"id", cinco}})["status"], "success");
    // The number is changed while the draft is in the trash, so that its restore meets the live
    // row with number 2 and an empty model.
    Db().ExecScript(fmt::format("UPDATE cte.cte SET numero = 2 WHERE id = {}", cinco));
    EXPECT_EQ(
        Cte("cte.restaurar", {{"id", cinco}})["message"], "Número e série já estão em uso por outro CT-e desta empresa"
    );
    EXPECT_EQ(Col(cinco, "status, numero"), "L|2");
    // The same again with number 40, held by the row of model 67.
    Db().ExecScript(fmt::format("UPDATE cte.cte SET numero = 40 WHERE id = {}", cinco));
    EXPECT_EQ(
        Cte("cte.restaurar", {{"id", cinco}})["message"], "Número e série já estão em uso por outro CT-e desta empresa"
    );
    EXPECT_EQ(Col(cinco, "status, numero"), "L|40");
    // The refused restores must not have made an index row either.
    EXPECT_EQ(Indice(cinco, "id"), "");
}

}  // namespace
