/*
 * Sends service-order commands as JSON through `Request` and checks the effect twice: in the
 * answer and in the rows that `Sql` reads back from the database. The fixture at the top adds
 * helpers that create an order through the command, read its agenda event and collect listed order
 * numbers. The tests take an order through listing, fetching, creation, editing, line saving,
 * timeline entries and deletion, and a refused command is usually followed by a query showing that
 * the stored rows did not move. Two tests open a second connection that holds a row lock while a
 * thread sends the command, so the order of lock, wait, commit and join matters there. Expected
 * messages are compared as exact Portuguese text, so rewording an answer breaks them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/OrdemServicoDb.hpp"

namespace {
// The database handle, `Sql`, `Request` and `InserirOS` are inherited. `InserirOS` takes a
// company, a status and optional text for further columns and values, which lets a test set dates
// or a customer directly.
class TOrdens : public TOrdemServicoDb {
protected:
    // Creates an order through `os.novo`, so the agenda event and defaults come from the command
    // under test. `data` is a copy, so the filled-in description, without which the command
    // refuses, does not reach the caller. A failed creation is reported but does not stop the
    // calling test.
    int NovaOS(ordered_json data) {
        if (!data.contains("eqp_dsc")) data["eqp_dsc"] = "Notebook";
        const ordered_json answer = Request("os.novo", data);
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        return answer["data"].value("cod", 0);
    }
    // Finds the event by its origin key, which repeats the company: order 141 of company 1 is
    // `OS:1:141`. The callers expect `(none)` when the order has no event.
    std::string Evento(int codemp, int cod) {
        return Sql(fmt::format(
            "SELECT concat_ws('|', titulo, status, inicio::date) FROM geral.agenda_eventos "
            "WHERE codemp = {} AND origem_chave = 'OS:{}:{}'",
            codemp,
            codemp,
            cod
        ));
    }
    // Keeps the order of the answer, so comparing the result with a list checks the sorting as
    // well as the selection. An item without `cod` becomes 0 and fails the comparison.
    std::vector<int> Codigos(const ordered_json& answer) {
        std::vector<int> v;
        for (const ordered_json& r : answer["data"]["items"]) v.push_back(r.value("cod", 0));
        return v;
    }
};

TEST_F(TOrdens, ListingFiltersPagesAndSearch) {
    // `setval` marks 140 as used, so the next number drawn is 141. The search for "14" below
    // relies on the three orders sharing those digits.
    Sql("SELECT setval('servico.os_cod_seq', 140)");  // three-digit numbers that share two digits
    // The three orders differ in one filterable trait each: the first has the customer and a
    // closing date, the second the status E and a serial number, the third just a later opening
    // date.
    const int a = InserirOS(1, "A", ", codcli, dtalnc, dtafch", ", 5, '2026-01-10', '2026-03-01'");
    const int b = InserirOS(1, "E", ", dtalnc, eqp_serieplc", ", '2026-02-10', 'abc-99'");
    const int c = InserirOS(1, "A", ", dtalnc", ", '2026-03-10'");
    InserirOS(2, "A");  // another company of the group: not listed by default
    // Gives the first order 30 in parts, 20 in services and a discount of 5, which the listing
    // must show as a net total of 50 - 5 = 45.
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 30, 30);"
        "INSERT INTO servico.ossrv (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 20, 20);"
        "UPDATE servico.os SET dsctotvlr = 5 WHERE cod = {0}",
        a
    ));

    // One listing request with the order numbers it must return, in sequence. `Name` is what a
    // failure prints.
    struct TCaso {
        const char* Name;
        ordered_json Data;
        std::vector<int> Esperado;
    };
    // The same date range gives different results by date kind: February to March keeps the
    // openings of 10 February and 10 March, while `DTAFCH` keeps the order opened on 10 January
    // because it closed on 1 March. The status " e " also checks that the filter is trimmed and
    // upper-cased. A start date without an end date filters nothing.
    const TCaso casos[] = {
        {"all, newest first", ordered_json::object(), {c, b, a}},
        {"status", {{"staos", " e "}}, {b}},
        {"customer", {{"codcli", 5}}, {a}},
        {"d1 alone applies no date filter", {{"d1", "2026-03-01"}}, {c, b, a}},
        {"opening date range", {{"d1", "2026-02-01"}, {"d2", "2026-03-31"}}, {c, b}},
        {"DTAFCH selects the closing date", {{"dtpor", "DTAFCH"}, {"d1", "2026-02-01"}, {"d2", "2026-03-31"}}, {a}},
        {"CPF typed with dots and dash", {{"busca", "456.789-0"}}, {a}},
        {"customer name upper-cased", {{"busca", "maria"}}, {a}},
        {"serial upper-cased", {{"busca", "ABC-"}}, {b}},
        {"two digits match order numbers", {{"busca", "14"}}, {c, b, a}},
        {"number as text", {{"busca", std::to_string(b)}}, {b}},
    };
    for (const TCaso& caso : casos) {
        SCOPED_TRACE(caso.Name);
        const ordered_json answer = Request("os.listar", caso.Data);
        // A fatal check, so `Codigos` is not run on an error answer; it also ends the whole test
        // at the first case that fails this way.
        ASSERT_EQ(answer["status"], "success") << answer.dump();
        EXPECT_EQ(Codigos(answer), caso.Esperado);
    }

    // Out-of-range paging is corrected instead of refused: a limit of 300 comes down to 200 and
    // page 0 becomes page 1. The total of 3 leaves out the order of company 2.
    const ordered_json page = Request("os.listar", {{"limite", 300}, {"pagina", 0}});
    EXPECT_EQ(page["data"]["limite"], 200);
    EXPECT_EQ(page["data"]["pagina"], 1);
    EXPECT_EQ(page["data"]["total"], 3);
    EXPECT_EQ(page["message"], "3 de 3 OS");
    // Index 2 is the last of three rows sorted newest first, hence the order opened on 10 January.
    const ordered_json& row = page["data"]["items"][2];
    EXPECT_EQ(row["dtalnc"], "10/01/2026");
    EXPECT_EQ(row["cliente_nome"], "Maria Souza");  // blank trade name falls back to the name
    EXPECT_DOUBLE_EQ(row["vlrtotliq"].get<double>(), 45.0);

    // With two rows a page, page 1 holds the two newest orders and page 2 the one left. The total
    // still counts every match, not the rows of the page.
    const ordered_json small = Request("os.listar", {{"limite", 2}, {"pagina", 2}});
    EXPECT_EQ(Codigos(small), std::vector<int>{a});
    EXPECT_EQ(small["data"]["total"], 3);
}

TEST_F(TOrdens, FetchFallsBackToThePhoneRowsAndNamesTheLines) {
    // Customer 5 and employee 4 are linked here so that the names, phones and e-mail in the answer
    // have rows to come from.
    const int cod = InserirOS(1, "A", ", codcli, codfun", ", 5, 4");
    // The phone rows mix empty text and NULL on purpose of the fallback: the first row has no
    // address at all, the second has just `fnlemail`, the third has just `email`. The first two
    // rows supply the two phones, and the second row's address is expected ahead of the third's.
    Db->ExecScript(fmt::format(
        R"sql(
INSERT INTO geral.clientestel (codcli, dddtel, numtel, email, fnlemail) VALUES
  (5, '11', '90000-0001', '', ''), (5, '21', '3333-0002', NULL, 'nfe@maria.com'), (5, '31', '4444', 'x@y', NULL);
INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES ({0}, 7, 2, 50, 10, 90);
INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrdsc, vlrtot) VALUES ({0}, 8, 1, 40, 0, 40);
INSERT INTO servico.ostec (idos, idfunc, dsc) VALUES ({0}, 4, 'Troca de tela');
INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, obs) VALUES (1, {0}, 1, 22, 'Cliente avisado');
)sql",
        cod
    ));
    const ordered_json answer = Request("os.obter", {{"cod", std::to_string(cod)}});  // (i): number as text
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS obtida com sucesso");
    const ordered_json& os = answer["data"]["os"];
    // Area code and number are joined without a separator, and the number keeps its own dash: '11'
    // and '90000-0001' give 1190000-0001.
    EXPECT_EQ(os["cliente_fone"], "1190000-0001");
    EXPECT_EQ(os["cliente_fone2"], "213333-0002");
    EXPECT_EQ(os["cliente_email"], "nfe@maria.com");
    EXPECT_EQ(os["cliente_cpf"], "123.456.789-01");
    EXPECT_EQ(os["tecnico_nome"], "Técnico Quatro");
    // The gross total is taken before line discounts: 2 x 50 for the part plus 40 for the service
    // is 140. The net total uses the discounted line values, 90 + 40 = 130.
    EXPECT_DOUBLE_EQ(os["vlrtotbrt"].get<double>(), 140.0);
    EXPECT_DOUBLE_EQ(os["vlrtotliq"].get<double>(), 130.0);
    EXPECT_DOUBLE_EQ(os["totitens"].get<double>(), 90.0);
    EXPECT_DOUBLE_EQ(os["totsrv"].get<double>(), 40.0);
    const ordered_json& item = answer["data"]["itens"][0];
    EXPECT_EQ(item["produto_nome"], "Tela 15 polegadas");
    EXPECT_EQ(item["img"], "tela.png");
    // The inserted part names no state, and such a line must read as `pendente`.
    EXPECT_EQ(item["staitem"], "pendente");
    const ordered_json& srv = answer["data"]["servicos"][0];
    EXPECT_EQ(srv["servico_nome"], "Mão de obra");
    EXPECT_EQ(srv["codnfse"], "14.01");
    EXPECT_DOUBLE_EQ(srv["aliqnfse"].get<double>(), 5.0);
    EXPECT_EQ(answer["data"]["tecnicos"][0]["nome"], "Técnico Quatro");
    EXPECT_EQ(answer["data"]["timeline"][0]["nome_msn"], "Contato");
    EXPECT_EQ(answer["data"]["timeline"][0]["usuario_nome"], "Técnico Um");

    // Customer's own phone and e-mail win over the phone rows.
    Db->Exec("UPDATE geral.clientes SET fone = '1133334444', email = 'maria@x.com' WHERE cod = 5");
    const ordered_json own = Request("os.obter", {{"cod", cod}});
    EXPECT_EQ(own["data"]["os"]["cliente_fone"], "1133334444");
    EXPECT_EQ(own["data"]["os"]["cliente_email"], "maria@x.com");

    // An unknown number and an absent number get different messages, so a caller can tell a
    // missing order from an incomplete request.
    EXPECT_EQ(Request("os.obter", {{"cod", cod + 1000}})["message"], "OS não encontrada");
    EXPECT_EQ(Request("os.obter", ordered_json::object())["message"], "Código da OS é obrigatório");
}

TEST_F(TOrdens, CreateReadsKeysByTypeAndSyncsTheAgenda) {
    // A description of blanks counts as missing. The refusal must come before anything is stored,
    // which the count of zero orders confirms.
    const ordered_json semDsc = Request("os.novo", {{"eqp_dsc", "   "}, {"codcli", 5}});
    EXPECT_EQ(semDsc["status"], "error");
    EXPECT_EQ(semDsc["message"], "Erro ao criar OS: Campo \"Descrição do equipamento\" é obrigatório");
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os"), "0");

    // The values probe how each key is read: the warranty sent as the text "30" is not taken and
    // the default of 90 applies, an empty priority becomes `normal`, a zero `idtbprc` is stored as
    // NULL, and the description loses its outer blanks.
    const int cod = NovaOS(
        {{"codcli", 5},
         {"codfun", 4},
         {"dtaentrg", "2026-05-20"},
         {"garantiadias", "30"},
         {"eqp_dsc", " Notebook Dell "},
         {"prioridade", ""},
         {"idtbprc", 0}}
    );
    // `concat_ws` skips NULL arguments, which would shift the later fields unnoticed; the
    // `coalesce` calls turn the nullable columns into the word null so that every position stays
    // fixed. The opening date is compared inside the database and prints as t.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', codemp, codcli, codfun, staos, dtalnc = CURRENT_DATE, dtaentrg, coduser, "
            "coalesce(idtbprc::text, 'null'), eqp_dsc, garantiadias, prioridade, vlrtotbrt, "
            "coalesce(idwf_instancia::text, 'null')) FROM servico.os WHERE cod = {}",
            cod
        )),
        "1|5|4|A|t|2026-05-20|1|null|Notebook Dell|90|normal|0.00|null"
    );
    // The event takes its title from the order number and customer name, its day from the delivery
    // date, and for status A it reads `agendado`.
    EXPECT_EQ(Evento(1, cod), fmt::format("OS #{} — Maria Souza|agendado|2026-05-20", cod));

    // Company 3 is outside the user's reach. The refusal must leave no row under that company, not
    // just answer with an error.
    const ordered_json outra = Request("os.novo", {{"codemp", 3}, {"eqp_dsc", "Impressora"}});
    EXPECT_EQ(outra["status"], "error");
    EXPECT_EQ(outra["message"], "Erro ao criar OS: Usuário não possui acesso à empresa selecionada");
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os WHERE codemp = 3"), "0");
}

TEST_F(TOrdens, CreateWithATemplateStartsItsWorkflow) {
    // A template needs at least one stage before an order can start on it, so the stage is
    // inserted before the request.
    const int modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Bancada') RETURNING id");
    Db->Exec(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'Recepção')", modelo));
    // Here a number sent as text is accepted, unlike the warranty days in the previous test.
    const ordered_json answer = Request("os.novo", {{"eqp_dsc", "TV"}, {"idwf_modelo", std::to_string(modelo)}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    const int cod = answer["data"]["cod"];
    const int inst = answer["data"]["idwf_instancia"];
    EXPECT_GE(inst, 1);
    // The order must store both the template and the instance started from it, and the instance
    // number must be the one the answer gave.
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws('|', idwf_modelo, idwf_instancia) FROM servico.os WHERE cod = {}", cod)),
        fmt::format("{}|{}", modelo, inst)
    );
    // Checks the link in the other direction: the instance points to the order through its entity
    // type and number, and the join requires a `criada` event to exist for it.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', i.entidade_tipo, i.entidade_id, e.tipo) FROM workflow.instancia i "
            "JOIN workflow.evento e ON e.idinstancia = i.id WHERE i.id = {}",
            inst
        )),
        fmt::format("os|{}|criada", cod)
    );

    // A template without stages: the error is answered and no order is kept, however often it is tried.
    const int vazio = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Vazio') RETURNING id");
    // The second attempt meets whatever the first one left behind, so an incomplete rollback could
    // show as a different message or as a stored order.
    for (int tentativa = 0; tentativa < 2; ++tentativa) {
        const ordered_json falha =
            Request("os.novo", {{"eqp_dsc", "Rádio"}, {"idwf_modelo", vazio}, {"dtaentrg", "2026-06-01"}});
        EXPECT_EQ(falha["status"], "error");
        EXPECT_EQ(
            falha["message"],
            fmt::format("Erro ao criar OS: WorkflowEngine.Start: modelo {} não tem etapas cadastradas", vazio)
        );
    }
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os WHERE eqp_dsc = 'Rádio'"), "0");
    // A failed creation returns no order number to build the event key from, so the search goes by
    // title and by the delivery date used in the two attempts.
    EXPECT_EQ(
        Sql("SELECT count(*) FROM geral.agenda_eventos WHERE titulo LIKE 'OS #%' AND inicio::date = "
            "'2026-06-01'"),
        "0"
    );
}

// A test connection holds the template's row lock and deactivates it meanwhile (as a delete of a template in use
// does): the new order waits for the template, is refused, and leaves neither an order nor an instance.
TEST_F(TOrdens, ATemplateDeletedWhileAnOrderStartsOnItLeavesNoOrder) {
    const int modelo = Int("INSERT INTO workflow.modelo (codemp, nome) VALUES (1, 'Bancada') RETURNING id");
    Db->Exec(fmt::format("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES ({}, 1, 'Recepção')", modelo));
    // Orders and instances are counted together before the race. The same text afterwards proves
    // that neither table gained a row.
    const std::string antes =
        Sql("SELECT concat_ws('|', (SELECT count(*) FROM servico.os), "
            "(SELECT count(*) FROM workflow.instancia))");
    // The lock needs its own connection and an open transaction: `FOR UPDATE` holds the template
    // row until the `COMMIT` further down.
    std::unique_ptr<TPgConnection> lock = Tenant.Connect();
    lock->Exec("BEGIN");
    lock->Exec(fmt::format("SELECT 1 FROM workflow.modelo WHERE id = {} FOR UPDATE", modelo));
    ordered_json answer;
    // The request runs in a thread because it is expected to block on the lock held here. The
    // thread writes `answer`, so this thread may read it only after `join`.
    std::thread novo([&] { answer = Request("os.novo", {{"eqp_dsc", "Corrida"}, {"idwf_modelo", modelo}}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms until exactly one session of this database waits on a lock, which shows
    // that the request has reached the locked template. The 60-second limit keeps the test from
    // hanging when nothing blocks; the test then goes on to its checks.
    while (Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock'") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The change is made under the lock and becomes visible at the commit, the same moment the
    // waiting request is released. That request must therefore judge the template by its new
    // state, not by what it read before waiting.
    lock->Exec(fmt::format("UPDATE workflow.modelo SET ativo = FALSE WHERE id = {}", modelo));
    lock->Exec("COMMIT");
    novo.join();
    EXPECT_EQ(answer.value("status", ""), "error") << answer.dump();
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', (SELECT count(*) FROM servico.os), (SELECT count(*) FROM workflow.instancia))"),
        antes
    );
}

TEST_F(TOrdens, EditReplacesTheWholeHeader) {
    // Sets the fields to something other than their defaults, so that a value the edit fails to
    // reset stands out.
    const int cod =
        NovaOS({{"codcli", 5}, {"staos", "E"}, {"garantiadias", 30}, {"prioridade", "alta"}, {"dtaentrg", "2026-05-20"}}
        );
    Db->Exec(fmt::format("INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({}, 1, 100, 100)", cod));
    // The edit names just the description and the discount. Everything left out returns to its
    // default instead of keeping its value: customer 5 becomes NULL, status E becomes A, 30 days
    // become 90, `alta` becomes `normal` and the delivery date goes.
    const ordered_json answer =
        Request("os.alterar", {{"cod", std::to_string(cod)}, {"eqp_dsc", "Notebook"}, {"dsctotvlr", 30}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS atualizada com sucesso");
    // The part of 100 survives the header edit, so the totals are 100 gross and 100 - 30 = 70 net.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', coalesce(codcli::text, 'null'), staos, garantiadias, prioridade, "
            "coalesce(dtaentrg::text, 'null'), dsctotvlr, vlrtotbrt, vlrtotliq) FROM servico.os WHERE cod = {}",
            cod
        )),
        "null|A|90|normal|null|30.00|100.00|70.00"
    );
    // Without a delivery date the event goes.
    EXPECT_EQ(Evento(1, cod), "(none)");
    // A delivery date brings the event back after its removal. Its title has no customer part now,
    // because this edit names no customer either, and status C shows as `concluido`.
    Request("os.alterar", {{"cod", cod}, {"eqp_dsc", "Notebook"}, {"dtaentrg", "2026-07-01"}, {"staos", "C"}});
    EXPECT_EQ(Evento(1, cod), fmt::format("OS #{}|concluido|2026-07-01", cod));
}

TEST_F(TOrdens, LinesAreReplacedWithTheirTotals) {
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}});
    // The first line gives 2 x 50 - 10 = 90. The second leaves out the quantity, which counts as
    // 1, so its total is 5.
    const ordered_json pecas = Request(
        "os.itens.salvar",
        {{"idos", std::to_string(cod)},
         {"itens",
          {{{"codprod", 7}, {"qtde", 2}, {"vlrunit", 50}, {"vlrdsc", 10}, {"hist", " tela "}},
           {{"codprod", 0}, {"vlrunit", 5}, {"staitem", "instalado"}, {"codund", 0}}}}}
    );
    EXPECT_EQ(pecas["message"], "2 peça(s) salva(s)");
    const ordered_json srv =
        Request("os.servicos.salvar", {{"idos", cod}, {"servicos", {{{"codprod", 8}, {"vlrunit", 40}}}}});
    EXPECT_EQ(srv["message"], "1 serviço(s) salvo(s)");
    // Zero is treated by column: `codprod` stays 0 while `codund` becomes NULL. The empty field
    // before `instalado` shows that a missing `hist` is stored as empty text, since `concat_ws`
    // would have dropped a NULL.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT string_agg(concat_ws('|', codprod, qtde, vlrtot, hist, staitem, coalesce(codund::text, 'null')), "
            "';' ORDER BY cod) FROM servico.ositens WHERE idos = {}",
            cod
        )),
        "7|2.0000|90.0000|tela|pendente|null;0|1.0000|5.0000||instalado|null"
    );
    // Parts and services both count: 100 + 5 + 40 is 145 gross, and the line discount of 10 leaves
    // 135 net.
    EXPECT_EQ(
        Sql(fmt::format("SELECT concat_ws('|', vlrtotbrt, vlrtotliq) FROM servico.os WHERE cod = {}", cod)),
        "145.00|135.00"
    );

    // A request without the list is a valid order to clear the parts, not an error. A caller that
    // forgets the key loses the stored lines.
    EXPECT_EQ(Request("os.itens.salvar", {{"idos", cod}})["message"], "Peças limpas");
    // A list of another type is refused and clears nothing; null clears like a missing list.
    EXPECT_EQ(
        Request("os.servicos.salvar", {{"idos", cod}, {"servicos", "x"}})["message"],
        "Erro ao salvar serviços: Valor inválido em \"servicos\""
    );
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.ossrv WHERE idos = {}", cod)), "1");
    EXPECT_EQ(Request("os.servicos.salvar", {{"idos", cod}, {"servicos", nullptr}})["message"], "Serviços limpos");
    // With both lists cleared, the totals on the order itself must fall to zero too, so clearing
    // recalculates them as saving does.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', (SELECT count(*) FROM servico.ositens WHERE idos = {0}), "
            "(SELECT count(*) FROM servico.ossrv WHERE idos = {0}), vlrtotbrt, vlrtotliq) FROM servico.os "
            "WHERE cod = {0}",
            cod
        )),
        "0|0|0.00|0.00"
    );
}

TEST_F(TOrdens, AFailingLineKeepsTheOldLines) {
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}});
    Request("os.itens.salvar", {{"idos", cod}, {"itens", {{{"codprod", 7}, {"vlrunit", 10}}}}});
    // The first new line is valid and the second fails on a quantity of 1e16. The failure
    // therefore comes from a list that is partly good, and none of it may be kept.
    const ordered_json falha = Request(
        "os.itens.salvar",
        {{"idos", cod}, {"itens", {{{"codprod", 8}, {"vlrunit", 1}}, {{"codprod", 8}, {"qtde", 1e16}}}}}
    );
    EXPECT_EQ(falha["status"], "error");
    // `rfind` with position 0 tests for a prefix. The wording after the prefix is left open.
    EXPECT_EQ(falha["message"].get<std::string>().rfind("Erro ao salvar peças: ", 0), 0u) << falha.dump();
    // Product 7 alone means that the old line was not removed and that the valid new line for
    // product 8 was not kept. The order's total stays at 10 accordingly.
    EXPECT_EQ(Sql(fmt::format("SELECT string_agg(codprod::text, ',') FROM servico.ositens WHERE idos = {}", cod)), "7");
    EXPECT_EQ(Sql(fmt::format("SELECT vlrtotliq FROM servico.os WHERE cod = {}", cod)), "10.00");
}

// Each list of an order holds at most 1000 lines: a longer list is refused whole and the lines stored stay, and an
// order at the maximum still takes a change of its lines.
TEST_F(TOrdens, EachListOfAnOrderHoldsAtMostAThousandLines) {
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}});
    // Builds `n` equal lines without a quantity, which counts as 1, so the stored sum is `n` times
    // the price.
    const auto linhas = [](size_t n, double vlrunit) {
        ordered_json l = ordered_json::array();
        for (size_t i = 0; i < n; ++i) l.push_back({{"codprod", 7}, {"vlrunit", vlrunit}});
        return l;
    };
    // The cases share one order and must run in this sequence, because what a refused save leaves
    // is the result of the case before it. The 1001 lines at price 3 would sum to 3003, so finding
    // 1000 lines worth 1000 shows that nothing of them was stored. The price of 2 in the last save
    // of each list tells replaced lines from old ones.
    const struct {
        const char* Command;
        const char* Key;
        const char* Table;
        size_t Count;
        double Vlrunit;
        std::string Message;
        std::string Stored;  // count and sum of the order's lines after the save
    } casos[] = {
        {"os.itens.salvar", "itens", "servico.ositens", 999, 1, "999 peça(s) salva(s)", "999|999.0000"},
        {"os.itens.salvar", "itens", "servico.ositens", 1000, 1, "1000 peça(s) salva(s)", "1000|1000.0000"},
        {"os.itens.salvar",
         "itens",
         "servico.ositens",
         1001,
         3,
         "Erro ao salvar peças: Lista \"itens\" excede o máximo de 1000 itens",
         "1000|1000.0000"},
        {"os.itens.salvar", "itens", "servico.ositens", 1000, 2, "1000 peça(s) salva(s)", "1000|2000.0000"},
        {"os.servicos.salvar", "servicos", "servico.ossrv", 999, 1, "999 serviço(s) salvo(s)", "999|999.0000"},
        {"os.servicos.salvar", "servicos", "servico.ossrv", 1000, 1, "1000 serviço(s) salvo(s)", "1000|1000.0000"},
        {"os.servicos.salvar",
         "servicos",
         "servico.ossrv",
         1001,
         3,
         "Erro ao salvar serviços: Lista \"servicos\" excede o máximo de 1000 itens",
         "1000|1000.0000"},
        {"os.servicos.salvar", "servicos", "servico.ossrv", 1000, 2, "1000 serviço(s) salvo(s)", "1000|2000.0000"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(fmt::format("{} {}", c.Command, c.Count));
        const ordered_json r = Request(c.Command, {{"idos", cod}, {c.Key, linhas(c.Count, c.Vlrunit)}});
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(
            Sql(fmt::format("SELECT concat_ws('|', count(*), sum(vlrtot)) FROM {} WHERE idos = {}", c.Table, cod)),
            c.Stored
        );
    }
    // Both lists end with 1000 lines at price 2, and the order's net total adds them: 2000 + 2000.
    EXPECT_EQ(Sql(fmt::format("SELECT vlrtotliq FROM servico.os WHERE cod = {}", cod)), "4000.00");
}

// A test connection holds the order's row lock and writes a line meanwhile: the save waits for the lock, then
// replaces every line, so lines of two writers never mix.
TEST_F(TOrdens, ALineSaveWaitsForTheOrderAndReplacesEveryLine) {
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}});
    std::unique_ptr<TPgConnection> lock = Tenant.Connect();
    lock->Exec("BEGIN");
    lock->Exec(fmt::format("SELECT 1 FROM servico.os WHERE cod = {} FOR UPDATE", cod));
    // This line for product 8 stays invisible to other sessions until the commit, so a save that
    // cleared the lines before waiting for the order would miss it.
    lock->Exec(fmt::format("INSERT INTO servico.ositens (idos, codprod, vlrtot) VALUES ({}, 8, 1)", cod));
    std::string message;
    // `message` belongs to the thread until `join` returns; reading it earlier would be a data
    // race.
    std::thread save([&] {
        message = Request(
                      "os.itens.salvar", {{"idos", cod}, {"itens", {{{"codprod", 7}, {"vlrunit", 10}}}}}
        ).value("message", "");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Commits only once one session is seen waiting on a lock, or after 60 seconds, so that the
    // save normally overlaps the open transaction.
    while (Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock'") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock->Exec("COMMIT");
    save.join();
    EXPECT_EQ(message, "1 peça(s) salva(s)");
    // If the line of product 8 had survived, the list would show both products and the total would
    // be 11 instead of 10.
    EXPECT_EQ(Sql(fmt::format("SELECT string_agg(codprod::text, ',') FROM servico.ositens WHERE idos = {}", cod)), "7");
    EXPECT_EQ(Sql(fmt::format("SELECT vlrtotliq FROM servico.os WHERE cod = {}", cod)), "10.00");
}

TEST_F(TOrdens, DeleteRefusesFinishedOrdersAndRemovesLinesAndTimeline) {
    // Status F is the finished state that deletion refuses; the row has to be still there
    // afterwards.
    const int faturada = InserirOS(1, "F");
    const ordered_json recusa = Request("os.excluir", {{"cod", faturada}});
    EXPECT_EQ(recusa["status"], "error");
    EXPECT_EQ(recusa["message"], "OS finalizada não pode ser excluída");
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.os WHERE cod = {}", faturada)), "1");

    // Status X does not stop deletion, unlike F. The event is checked first, as `cancelado`, so
    // that its absence at the end is known to come from the delete.
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}, {"dtaentrg", "2026-05-20"}, {"staos", "X"}});
    EXPECT_EQ(Evento(1, cod), fmt::format("OS #{}|cancelado|2026-05-20", cod));
    // Adds one row to each dependent table. All three must be emptied with the order, which the
    // four counts below verify.
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.ositens (idos) VALUES ({0}); INSERT INTO servico.ossrv (idos) VALUES ({0});"
        "INSERT INTO servico.tbupdmsn (idemp, idos, idmsn) VALUES (1, {0}, 21);",
        cod
    ));
    const ordered_json answer = Request("os.excluir", {{"cod", cod}});
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "OS excluída com sucesso");
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', (SELECT count(*) FROM servico.os WHERE cod = {0}), "
            "(SELECT count(*) FROM servico.ositens WHERE idos = {0}), (SELECT count(*) FROM servico.ossrv WHERE idos "
            "= {0}), (SELECT count(*) FROM servico.tbupdmsn WHERE idos = {0}))",
            cod
        )),
        "0|0|0|0"
    );
    EXPECT_EQ(Evento(1, cod), "(none)");
    EXPECT_EQ(Request("os.excluir", {{"cod", cod}})["message"], "OS não encontrada");
}

// While a fiscal document of the order is authorised or out (NF-e/NFC-e at the authority, NFS-e at the municipality,
// or awaiting the query of an uncertain send), the order it describes keeps its header and lines and is not deleted
// or cancelled; an NF-e signed and not yet sent keeps its header and lines only. Each refusal writes nothing. A
// draft, a binned document or a lapsed mark stops nothing.
TEST_F(TOrdens, AnOrderWithAFiscalDocumentInForceOrOutStaysAsItIs) {
    // Each state inserts one fiscal document and gives the refusal it must cause. A mark of
    // 'infinity' never lapses, one set now still holds, and one set an hour ago no longer counts.
    // In the order-group case the NF-e row has no `idos`, so the order can be found only through
    // `nfe_os`; both inserts compute the same id, 900 plus the order number.
    const struct {
        const char* Name;
        const char* Documento;  // the insert of the order's document; {0} is the order
        const char* Recusa;     // "" when the roads go on; {0} names the action
        bool Assinada = false;  // stops only the roads that change what the document holds
    } estados[] = {
        {"NFS-e whose send awaits a query",
         "INSERT INTO nfse.nfse (idemp, idos, status, em_processamento, aguarda_confirmacao) VALUES (1, {0}, "
         "'RASCUNHO', 'infinity', 'enviar')",
         "Esta OS possui NFS-e em processamento ou aguardando confirmação — consulte a nota antes de {0}"},
        {"authorised NFS-e",
         "INSERT INTO nfse.nfse (idemp, idos, status) VALUES (1, {0}, 'AUTORIZADO')",
         "Esta OS possui NFS-e autorizada — cancele a nota antes de {0}"},
        {"NF-e being sent now, listed by the order group",
         "INSERT INTO nfe.nfe (id, idemp, mod, situacao, em_processamento, status) VALUES (900 + {0}, 1, '55', "
         "'Assinada', LOCALTIMESTAMP, 'A'); INSERT INTO nfe.nfe_os (idemp, idnfe, idos) VALUES (1, 900 + {0}, {0})",
         "Esta OS possui NF-e em processamento ou aguardando confirmação — consulte a nota antes de {0}"},
        {"authorised NFC-e",
         "INSERT INTO nfe.nfe (idemp, idos, mod, situacao, status) VALUES (1, {0}, '65', 'Autorizada', 'A')",
         "Esta OS possui NFC-e autorizada — cancele a nota antes de {0}"},
        {"NF-e signed, not yet sent",
         "INSERT INTO nfe.nfe (idemp, idos, mod, situacao, status, xml_assinado) VALUES (1, {0}, '55', 'Assinada', "
         "'A', '<NFe/>')",
         "Esta OS possui NF-e assinada, ainda não transmitida — remova a assinatura da nota antes de {0}",
         true},
        {"binned authorised NFS-e",
         "INSERT INTO nfse.nfse (idemp, idos, status, lixeira) VALUES (1, {0}, 'AUTORIZADO', TRUE)",
         ""},
        {"NF-e mark that lapsed an hour ago",
         "INSERT INTO nfe.nfe (idemp, idos, mod, situacao, em_processamento, status) VALUES (1, {0}, '55', "
         "'Em Digitação', LOCALTIMESTAMP - INTERVAL '1 hour', 'A')",
         ""},
    };
    // Each road is a command that would change the order. `Membro` is the key under which the
    // command expects the order number, and `Acao` completes the refusal text. The quantities
    // sent, 3 and 2, differ from the stored 1, so a save that goes through is visible.
    const struct {
        const char* Command;
        const char* Membro;
        ordered_json Data;
        const char* Acao;
        bool MudaDocumento = true;
    } roads[] = {
        {"os.alterar", "cod", {{"eqp_dsc", "Outro"}}, "alterar a OS"},
        {"os.itens.salvar", "idos", {{"itens", {{{"codprod", 7}, {"qtde", 3}, {"vlrunit", 10}}}}}, "alterar a OS"},
        {"os.servicos.salvar",
         "idos",
         {{"servicos", {{{"codprod", 8}, {"qtde", 2}, {"vlrunit", 50}}}}},
         "alterar a OS"},
        {"os.excluir", "cod", ordered_json::object(), "excluir a OS", false},
        {"os.cancelar", "cod", ordered_json::object(), "cancelar a OS", false},
    };
    // Seven states by five roads make 35 runs. Each run inserts its own order, so a deletion or a
    // document from one run cannot affect the next.
    for (const auto& e : estados)
        for (const auto& road : roads) {
            SCOPED_TRACE(fmt::format("{} / {}", e.Name, road.Command));
            const int cod = InserirOS(1, "A");
            Db->ExecScript(fmt::format(
                "INSERT INTO servico.ositens (idos, codprod, qtde, vlrunit, vlrtot) VALUES ({0}, 7, 1, 10, 10);"
                "INSERT INTO servico.ossrv (idos, codprod, qtde, vlrunit, vlrtot) VALUES ({0}, 8, 1, 20, 20);",
                cod
            ));
            // The SQL comes from the table at run time, so `fmt::runtime` is needed to bypass the
            // compile-time check of the format string.
            Db->ExecScript(fmt::format(fmt::runtime(e.Documento), cod));
            // Condenses status, description and both line lists into one text, with a part shown
            // as product and quantity. It is read before and after the command, so one comparison
            // covers every change the roads can make.
            const std::string retrato = fmt::format(
                "SELECT concat_ws('|', o.staos, o.eqp_dsc, (SELECT string_agg(concat_ws(':', codprod, qtde), ',') FROM "
                "servico.ositens WHERE idos = o.cod), (SELECT string_agg(concat_ws(':', codprod, qtde), ',') FROM "
                "servico.ossrv WHERE idos = o.cod)) FROM servico.os o WHERE o.cod = {}",
                cod
            );
            const std::string antes = Sql(retrato);
            ordered_json data = road.Data;
            data[road.Membro] = cod;
            const ordered_json r = Request(road.Command, data);
            // Success is expected in two situations: the state has no refusal text, or the
            // document is merely signed and the road leaves its content alone. A signed NF-e thus
            // lets `os.excluir` and `os.cancelar` through but stops `os.alterar` and both line
            // saves.
            if (*e.Recusa == 0 || (e.Assinada && !road.MudaDocumento)) {
                EXPECT_EQ(r["status"], "success") << r.dump();
                // The text must differ after a success, so a command that answers well but does
                // nothing fails here. A deleted order differs as well, since its row is gone.
                EXPECT_NE(Sql(retrato), antes);
                continue;
            }
            EXPECT_EQ(r["status"], "error");
            // Searches inside the message because the refusal may carry other text around it. The
            // placeholder is filled with the road's own action, so a wrong action name fails.
            EXPECT_NE(
                r["message"].get<std::string>().find(fmt::format(fmt::runtime(e.Recusa), road.Acao)), std::string::npos
            ) << r.dump();
            EXPECT_EQ(Sql(retrato), antes);
        }
}

TEST_F(TOrdens, TimelineAddsAndLists) {
    const int cod = NovaOS({{"eqp_dsc", "Notebook"}});
    // The message code is accepted as text here, while `codemp` has to be a real number, as the
    // refused cases below show.
    const ordered_json add =
        Request("os.timeline.add", {{"idos", cod}, {"idmsn", "22"}, {"obs", " ligou "}, {"codemp", 1}});
    EXPECT_EQ(add["message"], "Evento registrado");
    // Inserted directly without a message code, so the listing has to cope with an entry that has
    // no name to show.
    Db->Exec(fmt::format("INSERT INTO servico.tbupdmsn (idemp, idos) VALUES (1, {})", cod));
    const ordered_json lista = Request("os.timeline.listar", {{"idos", cod}});
    EXPECT_EQ(lista["message"], "2 evento(s)");
    EXPECT_EQ(lista["data"]["items"][0]["obs"], "ligou");
    EXPECT_EQ(lista["data"]["items"][0]["nome_msn"], "Contato");
    EXPECT_EQ(lista["data"]["items"][1]["nome_msn"], "");  // NULL as empty text
    // Adding an entry also copies its message code to the order.
    EXPECT_EQ(Sql(fmt::format("SELECT idmsn FROM servico.os WHERE cod = {}", cod)), "22");

    struct TCaso {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // Requests that must be refused with an exact message. A zero `idos` is treated like a missing
    // one.
    const TCaso casos[] = {
        {"timeline without idos", "os.timeline.add", {{"idmsn", 22}}, "idos é obrigatório"},
        {"timeline without idmsn", "os.timeline.add", {{"idos", cod}}, "idmsn é obrigatório"},
        {"another group's company",
         "os.timeline.add",
         {{"idos", cod}, {"idmsn", 22}, {"codemp", 3}},
         "Erro ao registrar evento: Usuário não possui acesso à empresa selecionada"},
        // A company code is a number: a text of digits or a fraction is refused, never filed as a company.
        {"a company code as text",
         "os.timeline.add",
         {{"idos", cod}, {"idmsn", 22}, {"codemp", "2"}},
         "Erro ao registrar evento: Valor inválido em \"codemp\""},
        {"a fractional company code",
         "os.timeline.add",
         {{"idos", cod}, {"idmsn", 22}, {"codemp", 2.5}},
         "Erro ao registrar evento: Valor inválido em \"codemp\""},
        {"listing another group's company",
         "os.listar",
         {{"codemp", 3}},
         "Erro ao listar OS: Usuário não possui acesso à empresa selecionada"},
        {"list without idos", "os.timeline.listar", ordered_json::object(), "idos é obrigatório"},
        {"parts without idos", "os.itens.salvar", {{"idos", 0}}, "idos é obrigatório"},
        {"services without idos", "os.servicos.salvar", ordered_json::object(), "idos é obrigatório"},
        {"edit without cod", "os.alterar", {{"eqp_dsc", "x"}}, "Código da OS é obrigatório"},
        {"unknown action", "os.inexistente", ordered_json::object(), "Comando não reconhecido: os.inexistente"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request(c.Command, c.Data)["message"], c.Message);
    }
    // Two entries, both of company 1, are the added one and the direct insert. None of the refused
    // requests above left a row, under any company.
    EXPECT_EQ(
        Sql(fmt::format("SELECT string_agg(idemp::text, ',' ORDER BY id) FROM servico.tbupdmsn WHERE idos = {}", cod)),
        "1,1"
    );
}

TEST_F(TOrdens, AnotherCompanysOrderIsNotFound) {
    // The order belongs to company 2 of the same group. Its discount, part and timeline entry give
    // a wrongly accepted command something to change.
    const int filial = InserirOS(2, "A", ", dsctotvlr", ", 1");
    Db->ExecScript(fmt::format(
        "INSERT INTO servico.ositens (idos, codprod, vlrtot) VALUES ({0}, 7, 1);"
        "INSERT INTO servico.tbupdmsn (idemp, idos, idmsn, obs) VALUES (2, {0}, 21, 'filial');",
        filial
    ));
    // `idmsn` is not set on this order, so `concat_ws` leaves it out. If the timeline command
    // wrote a code, an additional field would appear and the comparison would still fail.
    const std::string antes = Sql(fmt::format(
        "SELECT concat_ws('|', o.staos, o.eqp_dsc, o.dsctotvlr, o.idmsn, (SELECT string_agg(codprod::text, ',') FROM "
        "servico.ositens WHERE idos = o.cod), (SELECT count(*) FROM servico.ossrv WHERE idos = o.cod), (SELECT "
        "count(*) FROM servico.tbupdmsn WHERE idos = o.cod)) FROM servico.os o WHERE o.cod = {}",
        filial
    ));
    struct TCaso {
        const char* Command;
        ordered_json Data;
    };
    // Every command that addresses an order by number is tried. The part save carries no list,
    // which on a reachable order would clear the parts, and the last case names company 2 outright
    // and is still refused.
    const TCaso casos[] = {
        {"os.obter", {{"cod", filial}}},
        {"os.alterar", {{"cod", filial}, {"eqp_dsc", "Outro"}}},
        {"os.excluir", {{"cod", filial}}},
        {"os.itens.salvar", {{"idos", filial}}},
        {"os.servicos.salvar", {{"idos", filial}, {"servicos", {{{"codprod", 8}}}}}},
        {"os.timeline.listar", {{"idos", filial}}},
        {"os.timeline.add", {{"idos", filial}, {"idmsn", 22}, {"codemp", 2}}},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Command);
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_EQ(answer["status"], "error");
        // The answer is the same as for a number that does not exist, so it does not reveal that
        // the order belongs to another company.
        EXPECT_EQ(answer["message"], "OS não encontrada");
    }
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', o.staos, o.eqp_dsc, o.dsctotvlr, o.idmsn, (SELECT string_agg(codprod::text, ',') "
            "FROM servico.ositens WHERE idos = o.cod), (SELECT count(*) FROM servico.ossrv WHERE idos = o.cod), "
            "(SELECT count(*) FROM servico.tbupdmsn WHERE idos = o.cod)) FROM servico.os o WHERE o.cod = {}",
            filial
        )),
        antes
    );
    // The group's other company is listed when asked for.
    EXPECT_EQ(Request("os.listar", {{"codemp", 2}})["data"]["total"], 1);
}
}  // namespace
