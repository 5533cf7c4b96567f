/*
 * Exercises the draft stage of a service invoice from outside: each test sends `nfse.*` actions as
 * one of two companies and then reads `nfse.nfse`, and often its index row in `fiscal.documento`,
 * straight from the database. Alfa's requests land on company 1 and Beta's on company 2, so the
 * same call under the other token checks that companies stay apart. States the actions refuse to
 * produce, such as a given number in the bin or an authorised row, are written with SQL first. The
 * concurrency tests hold the company's numbering lock on the fixture's own connection, start the
 * requests in threads and commit once all of them are waiting.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "support/FiscalDb.hpp"

namespace {
// Fixture with one helper that creates through the action, one that inserts directly, and readers
// that flatten a row into one text, so a whole stored state is compared in a single expectation.
class TNFSeRascunho : public TFiscalDbTest {
protected:
    // Sends as company 1, so rows meant for company 2 need `Request(Beta, ...)` or `Linha(2,
    // ...)`.
    ordered_json Criar(ordered_json data) { return Request(Alfa, "nfse.criar", data); }

    // A draft row of the company written directly, for states the actions do not reach.
    int Linha(int idemp, int numero, const std::string& status, bool lixeira, const std::string& extra = "") {
        // Both conditional placeholders depend on `extra`, which keeps the column list and the
        // value list the same length. `extra` goes in unquoted, so it must be a valid SQL value
        // for `valorservicos`. The fixed date and the name "Tomador <numero>" are relied on by the
        // listing test: number 12 is found there by the text "tomador 12". The statement writes no
        // index row, so a row made here can't stand in for one that `nfse.criar` indexed.
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO nfse.nfse (idemp, numero, status, lixeira, dtamss, tomador_razao{}) "
            "VALUES ({}, {}, '{}', {}, '2025-03-10 10:00', 'Tomador {}'{}) RETURNING id",
            extra.empty() ? "" : ", valorservicos",
            idemp,
            numero,
            status,
            lixeira ? "TRUE" : "FALSE",
            numero,
            extra.empty() ? "" : ", " + extra
        )));
    }
    // `concat_ws` drops NULL columns together with their separator, so a NULL would shift the
    // later fields. That is why nullable columns are asked for as `x IS NULL`, which prints t or
    // f, while an empty text still shows as two bars side by side.
    std::string Row(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfse.nfse WHERE id = {}", columns, id));
    }
    // Reads the index row through the pair of type and document id, with the same NULL rule as
    // `Row`.
    std::string Indice(int id, const std::string& columns) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', {}) FROM fiscal.documento WHERE tipo = 'NFSE' AND id_documento = {}", columns, id
        ));
    }
    // Keeps the order of the answer, so comparing the result with a list checks the sorting as
    // well as the selection.
    static std::vector<int> Ids(const ordered_json& answer) {
        std::vector<int> ids;
        for (const ordered_json& row : answer["data"]["items"]) ids.push_back(row["id"].get<int>());
        return ids;
    }
};

// One creation mixes the input forms a client may send and checks what each becomes in the draft,
// in the index and in the answer of `nfse.buscar`.
TEST_F(TNFSeRascunho, CreateStoresTypedValuesAndIndexRow) {
    // `srv_idsrv` is checked against the products the company can reach, so service 4 must exist
    // before the draft names it.
    Db().Exec("INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (4, 1, 'Serviço', 'F')");
    // The forms differ on purpose: 150.5 is a JSON number, "1.000,50" is text with a thousands
    // point and a decimal comma and must be stored as 1000.50, the empty `aliquota` must become
    // NULL, and the null description must become an empty text. `valoriss` isn't sent at all and
    // must be NULL too.
    const ordered_json r = Criar({
        {"dtamss", "2025-03-09 14:00:00"},
        {"tomador_razao", "Cliente Serviços"},
        {"tomador_cpfcnpj", "12.345.678/0001-95"},
        {"tomador_codmuncp", 3550308},
        {"valorservicos", 150.5},
        {"basecalculo", "1.000,50"},
        {"aliquota", ""},
        {"srv_discriminacao", nullptr},
        {"srv_idsrv", 4},
        {"exigibilidadeiss", 1},
    });
    // Stops the test here with the whole answer printed, since the id read below exists only in a
    // successful answer.
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "NFS-e criada com sucesso");
    // The company has no invoice yet, so numbering starts at 1.
    EXPECT_EQ(r["data"]["numero"], 1);
    EXPECT_EQ(r["data"]["existente"], false);
    const int id = r["data"]["id"].get<int>();
    // The empty field between the second t and the 4 is `srv_discriminacao`: had it been stored as
    // NULL, `concat_ws` would have left it out and the text would read `t|t|4`. Series 1, type 1
    // and status RASCUNHO weren't sent, so they show the defaults.
    EXPECT_EQ(
        Row(id,
            "idemp, numero, serie, tipo, status, ambiente, lixeira, tomador_codmuncp, valorservicos, basecalculo, "
            "valoriss IS NULL, aliquota IS NULL, srv_discriminacao, srv_idsrv, exigibilidadeiss, idos IS NULL, dtamss"),
        "1|1|1|1|RASCUNHO|2|f|3550308|150.50|1000.50|t|t||4|1|t|2025-03-09 14:00:00"
    );
    // The index copies the taker, the total and the date from the draft. The tax number keeps the
    // punctuation it was sent with, and `chave` is NULL for a draft.
    EXPECT_EQ(
        Indice(
            id,
            "empresa, modelo, numero, serie, nome_cliente, cpf_cnpj, valor_total, status_fiscal, ambiente, origem, "
            "data_emissao, chave IS NULL"
        ),
        "1|99|1|1|Cliente Serviços|12.345.678/0001-95|150.50|RASCUNHO|2|ERP|2025-03-09 14:00:00|t"
    );

    // buscar: the decimals as numbers, the XML and PDF path as empty texts; another company's row is missing.
    const ordered_json b = Request(Alfa, "nfse.buscar", {{"id", id}});
    ASSERT_EQ(b["status"], "success") << b.dump();
    EXPECT_EQ(b["data"]["nfse"]["valorservicos"], 150.5);
    // A missing amount stays null and isn't turned into 0, whereas the missing XML and PDF path
    // are answered as empty texts.
    EXPECT_TRUE(b["data"]["nfse"]["valoriss"].is_null());
    EXPECT_EQ(b["data"]["nfse"]["xml_nfse"], "");
    EXPECT_EQ(b["data"]["nfse"]["pdf_path"], "");
    EXPECT_FALSE(b["data"]["nfse"].contains("atualizado_em"));
    EXPECT_EQ(Request(Beta, "nfse.buscar", {{"id", id}})["message"], "NFS-e não encontrada");
    // The id must be a JSON number: the right id sent as text counts as no id at all.
    EXPECT_EQ(Request(Alfa, "nfse.buscar", {{"id", std::to_string(id)}})["message"], "Parâmetro id obrigatório");

    // A production company's drafts carry environment 1.
    const ordered_json beta = Request(Beta, "nfse.criar", {{"dtamss", "2025-03-09"}});
    // Number 1 again, although company 1 already has a number 1: each company has its own
    // sequence.
    EXPECT_EQ(Row(beta["data"]["id"].get<int>(), "idemp, ambiente, numero"), "2|1|1");
}

// Follows service order 77 through create, create again, bin, create anew and restore. At no step
// may the order have two live drafts, and a restored draft may not share its number with a live
// one.
TEST_F(TNFSeRascunho, OneLiveDraftPerServiceOrder) {
    // Only order 77 exists, which is what makes order 78 below an unknown one.
    Db().Exec("INSERT INTO servico.os (cod, codemp) VALUES (77, 1)");
    const ordered_json first = Criar({{"idos", 77}, {"dtamss", "2025-03-01"}});
    ASSERT_EQ(first["status"], "success") << first.dump();
    // The second request carries another date and number 50, and both are ignored: the answer is a
    // success that points at the first draft with `existente` true. A caller must read that flag
    // to know whether anything was created.
    const ordered_json again = Criar({{"idos", 77}, {"dtamss", "2025-03-02"}, {"numero", 50}});
    EXPECT_EQ(again["status"], "success");
    EXPECT_EQ(again["message"], "NFS-e da OS já existente");
    EXPECT_EQ(again["data"]["id"], first["data"]["id"]);
    EXPECT_EQ(again["data"]["numero"], first["data"]["numero"]);
    EXPECT_EQ(again["data"]["existente"], true);
    // Proves that the repeated request added no row, which its success status alone would not
    // show.
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse"), "1");
    // One live draft per order across the tenant: a sister company's is refused.
    EXPECT_EQ(Request(Beta, "nfse.criar", {{"idos", 77}})["message"], "A OS já tem NFS-e em outra empresa");
    // An order that doesn't exist is refused under the general creation prefix, unlike the sister
    // company case, which has a message of its own.
    EXPECT_EQ(Criar({{"idos", 78}})["message"], "Erro ao criar NFS-e: OS não encontrada");

    // Once the draft is in the bin it no longer holds the order, so the next creation makes a new
    // row instead of returning this one.
    ASSERT_EQ(Request(Alfa, "nfse.excluir", {{"id", first["data"]["id"]}})["status"], "success");
    const ordered_json after = Criar({{"idos", 77}});
    EXPECT_EQ(after["message"], "NFS-e criada com sucesso");
    EXPECT_NE(after["data"]["id"], first["data"]["id"]);
    // Both rows keep `idos` 77: binning doesn't detach the draft from its order, and this is why
    // the restore below has to check for a live one.
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse WHERE idemp = 1 AND idos = 77"), "2");
    // The binned draft does not come back beside the order's new one, nor with its RPS number.
    EXPECT_EQ(
        Request(Alfa, "nfse.restaurar", {{"id", first["data"]["id"]}})["message"],
        "A OS já tem outra NFS-e em rascunho: a da lixeira não pode ser restaurada"
    );
    // The refused restore must leave the binned row where it was, so the order still has exactly
    // one live row.
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse WHERE idemp = 1 AND idos = 77 AND NOT lixeira"), "1");
    // Bins the second draft too, which frees the order and leaves the shared RPS number as the
    // only possible obstacle to the restore.
    ASSERT_EQ(Request(Alfa, "nfse.excluir", {{"id", after["data"]["id"]}})["status"], "success");
    const ordered_json other = Criar({{"dtamss", "2025-03-03"}});  // takes the free number
    // The first draft went into the bin with number 1, and the creation just above has taken 1
    // meanwhile. The restore therefore has to succeed with a different number, and the query after
    // it checks that live numbers are all distinct.
    ASSERT_EQ(Request(Alfa, "nfse.restaurar", {{"id", first["data"]["id"]}})["data"]["restauradas"], 1);
    EXPECT_EQ(Scalar("SELECT count(DISTINCT numero) = count(*) FROM nfse.nfse WHERE idemp = 1 AND NOT lixeira"), "t");
}

// The next number comes from the live rows of the same company, and a number the client gives is
// stored as sent and moves the sequence forward.
TEST_F(TNFSeRascunho, NumberingSkipsTheBinAndKeepsAGivenNumber) {
    Linha(1, 3, "RASCUNHO", false);
    Linha(1, 7, "AUTORIZADO", false);
    Linha(1, 9, "LIXEIRA", true);
    Linha(2, 40, "RASCUNHO", false);
    // Company 1 has 3 and 7 live and 9 in the bin, and company 2 has 40. Only 3 and 7 count, so
    // the next is 8: counting the bin would give 10, and counting the other company 41.
    EXPECT_EQ(Criar(ordered_json::object())["data"]["numero"], 8);
    // 20 leaves a gap after 8. The gap isn't filled later, since the next automatic number below
    // is 21.
    EXPECT_EQ(Criar({{"numero", 20}})["data"]["numero"], 20);
    EXPECT_EQ(Criar({{"numero", "30"}})["data"]["numero"], 21);  // a number sent as text is no number
}

// Four creations queue on the company's numbering lock and then run after one another. Without the
// lock they could read the same highest number, or both find order 5 without a draft.
TEST_F(TNFSeRascunho, ConcurrentCreationsGetDistinctNumbers) {
    constexpr int kClients = 4;
    Db().Exec("INSERT INTO servico.os (cod, codemp) VALUES (5, 1)");
    // Hold the company's numbering lock so that every creation is waiting when it is released.
    TPgConnection& holder = Db();
    holder.Exec("BEGIN");
    // The key pair, the hash of the table name and the company code, must be the one the creation
    // takes, or the requests would not wait here. The lock belongs to the transaction, so the
    // COMMIT below releases it. Advisory locks don't block their own session, so the requests have
    // to run on other connections than this one.
    holder.Exec("SELECT pg_advisory_xact_lock(hashtext('nfse.nfse'), 1)");
    // Sized before the threads start, so each thread writes a slot of its own, the vector never
    // reallocates and no mutex is needed.
    std::vector<ordered_json> answers(kClients);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop changes it while the threads run. Clients 0 and 1
    // ask for order 5, and clients 2 and 3 send 0, which means no order, so those two must not be
    // merged into one draft.
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { answers[i] = Criar({{"idos", i < 2 ? 5 : 0}}); });
    // The lock is released only after all four requests are seen waiting. Otherwise a slow thread
    // could start after the others had finished, and the test would pass without any overlap.
    WaitForAdvisoryWaiters(kClients);
    holder.Exec("COMMIT");
    // The answers may be read only after every thread has ended.
    for (std::thread& t : threads) t.join();
    std::set<int> numeros;
    for (const ordered_json& a : answers) {
        ASSERT_EQ(a["status"], "success") << a.dump();
        // Whichever of the two order 5 requests runs second gets `existente` true and repeats a
        // number already given, so it is left out. The three new drafts take 1, 2 and 3 in
        // whatever order the lock is granted.
        if (!a["data"]["existente"].get<bool>()) numeros.insert(a["data"]["numero"].get<int>());
    }
    EXPECT_EQ(numeros, (std::set<int>{1, 2, 3}));  // the two creations for order 5 made one draft
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse WHERE idos = 5"), "1");
    EXPECT_EQ(Scalar("SELECT count(DISTINCT numero) FROM nfse.nfse"), "3");
}

// Covers the values a creation or a save must refuse, then checks that refusals change nothing and
// that valid neighbours of the refused values pass.
TEST_F(TNFSeRascunho, OneLiveDraftPerRpsNumberAndReferencesInReach) {
    // Product 4 belongs to company 1. Product 5 belongs to company 3, which has client 2 and is
    // treated as another group, so the service exists in the database but is out of Alfa's reach.
    Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, idcliente) VALUES (3, 'GAMA', 2);
INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (4, 1, 'Serviço', 'F'), (5, 3, 'De outro grupo', 'F');
)sql");
    const int trintaSeis = Linha(1, 36, "RASCUNHO", false);
    // Number 50 is held only in the bin, to be claimed by a creation near the end of the test.
    Linha(1, 50, "LIXEIRA", true);
    // The whole message is compared, so each case also shows which check answered. 99999.9 would
    // become the valid 99999 if it were cut to an integer, 3.7 would become type 3, and `true`
    // could pass as 1: the value must be checked before it is converted.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refused[] = {
        {"an RPS number a live draft holds",
         {{"numero", 36}},
         "Número de RPS 36 já está em uso por outra NFS-e desta empresa"},
        {"a negative order", {{"idos", -5}}, "Erro ao criar NFS-e: Valor não pode ser negativo em \"idos\""},
        {"a negative service",
         {{"srv_idsrv", -1}},
         "Erro ao criar NFS-e: Valor não pode ser negativo em \"srv_idsrv\""},
        {"another group's service", {{"srv_idsrv", 5}}, "Erro ao criar NFS-e: Produto não encontrado"},
        {"a negative series", {{"serie", -1}}, "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"series zero", {{"serie", 0}}, "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"a negative type",
         {{"tipo", -5}},
         "Erro ao criar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"},
        {"a type the layout lacks",
         {{"tipo", 4}},
         "Erro ao criar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"},
        {"a fractional series", {{"serie", 1.5}}, "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"a fractional series at the top",
         {{"serie", 99999.9}},
         "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"a series in exponent text",
         {{"serie", "1e3"}},
         "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"a flag for a series", {{"serie", true}}, "Erro ao criar NFS-e: Série do RPS deve ser um número de 1 a 99999"},
        {"a fractional type",
         {{"tipo", 3.7}},
         "Erro ao criar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"},
        {"a text for a type",
         {{"tipo", "abc"}},
         "Erro ao criar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"},
    };
    // Counted after the setup and compared after the loop, so a request that answers an error but
    // still inserts a row is caught.
    const std::string antes = Scalar("SELECT count(*) FROM nfse.nfse");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Criar(c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse"), antes);
    // A save applies the same product check as a creation, and only the prefix of the message
    // differs.
    EXPECT_EQ(
        Request(Alfa, "nfse.salvar", {{"id", trintaSeis}, {"srv_idsrv", 5}})["message"],
        "Erro ao salvar NFS-e: Produto não encontrado"
    );
    // Series and type before the refused saves, compared again after all of them.
    const std::string linha = Scalar(fmt::format("SELECT concat_ws('|', serie, tipo) FROM nfse.nfse WHERE id = {}", trintaSeis));
    EXPECT_EQ(
        Request(Alfa, "nfse.salvar", {{"id", trintaSeis}, {"serie", -1}})["message"],
        "Erro ao salvar NFS-e: Série do RPS deve ser um número de 1 a 99999"
    );
    EXPECT_EQ(
        Request(Alfa, "nfse.salvar", {{"id", trintaSeis}, {"tipo", -5}})["message"],
        "Erro ao salvar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"
    );
    // Repeats the malformed values of the creation table against `nfse.salvar`, so the two actions
    // can't drift apart in what they accept.
    for (const ordered_json& ruim : {ordered_json{{"serie", 1.5}}, ordered_json{{"serie", 99999.9}},
                                     ordered_json{{"serie", "1e3"}}, ordered_json{{"serie", true}},
                                     ordered_json{{"tipo", 3.7}}, ordered_json{{"tipo", "abc"}}}) {
        SCOPED_TRACE(ruim.dump());
        ordered_json salvar = {{"id", trintaSeis}};
        // Merges the single bad key into the request, so nothing but that key can be the reason
        // for the refusal.
        salvar.update(ruim);
        const ordered_json r = Request(Alfa, "nfse.salvar", salvar);
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_EQ(
            r["message"],
            ruim.contains("serie") ? "Erro ao salvar NFS-e: Série do RPS deve ser um número de 1 a 99999"
                                   : "Erro ao salvar NFS-e: Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom)"
        );
    }
    EXPECT_EQ(Scalar(fmt::format("SELECT concat_ws('|', serie, tipo) FROM nfse.nfse WHERE id = {}", trintaSeis)), linha);
    // Whole numbers, as numbers or digits, are read as they stand.
    ASSERT_EQ(Request(Alfa, "nfse.salvar", {{"id", trintaSeis}, {"serie", "7"}, {"tipo", 3.0}})["status"], "success");
    // The text "7" and the number 3.0 are whole values, so they are stored as 7 and 3, which
    // separates them from "1e3" and 3.7 above.
    EXPECT_EQ(Scalar(fmt::format("SELECT concat_ws('|', serie, tipo) FROM nfse.nfse WHERE id = {}", trintaSeis)), "7|3");
    // A number in the bin is free again; one typed at the top of the range never blocks the numbering.
    EXPECT_EQ(Criar({{"numero", 50}})["status"], "success");
    // 2147483647 is the largest 32-bit integer, so adding one to it for the next number would
    // overflow.
    EXPECT_EQ(Criar({{"numero", 2147483647}})["status"], "success");
    // The live numbers are now 36, 50 and 2147483647. The top value is left aside and the next
    // number is 51, one above 50.
    EXPECT_EQ(Criar(ordered_json::object())["data"]["numero"], 51);
    // Service 4 is the company's own and is accepted, the counterpart of service 5 refused above.
    EXPECT_EQ(Criar({{"srv_idsrv", 4}})["data"]["numero"], 52);
}

// Same locking method as the previous race, but with a number chosen by both clients, so the loser
// can't be given another one and must be refused.
TEST_F(TNFSeRascunho, TwoCreationsOfOneNumberAtOnceMakeOneDraft) {
    TPgConnection& holder = Db();
    holder.Exec("BEGIN");
    holder.Exec("SELECT pg_advisory_xact_lock(hashtext('nfse.nfse'), 1)");
    // One variable per thread, read only after both joins, so no further locking is needed.
    ordered_json a, b;
    std::thread ta([&] { a = Criar({{"numero", 90000}}); });
    std::thread tb([&] { b = Criar({{"numero", 90000}}); });
    WaitForAdvisoryWaiters(2);
    holder.Exec("COMMIT");
    ta.join();
    tb.join();
    // Different statuses mean that one request succeeded and the other was refused. Which one wins
    // depends on the order in which the lock is granted, so neither is named.
    EXPECT_NE(a["status"], b["status"]) << a << b;
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfse.nfse WHERE numero = 90000"), "1");
}

// Four rows of company 1 are arranged so that each filter selects a different set, and the
// expected ids are listed in the order they must arrive.
TEST_F(TNFSeRascunho, ListingFilters) {
    const int a = Linha(1, 2450, "RASCUNHO", false);
    const int b = Linha(1, 12, "AUTORIZADO", false);
    const int c = Linha(1, 13, "LIXEIRA", true);
    const int d = Linha(1, 14, "RASCUNHO", false);
    // Removes the date that `Linha` sets, to place an undated row in the sorting and in the date
    // filter.
    Db().Exec(fmt::format("UPDATE nfse.nfse SET dtamss = NULL WHERE id = {}", d));
    // Makes `b` the newest row although its number is the lowest, so sorting by number would not
    // pass for sorting by date.
    Db().Exec(fmt::format("UPDATE nfse.nfse SET dtamss = '2025-04-01 08:00' WHERE id = {}", b));
    // Another company's row with number 2450: it would show up in the "45" search if the company
    // filter were lost.
    Linha(2, 2450, "RASCUNHO", false);
    // Live rows sort as b (April), a (March 10), d (no date). In the bin case the status filter is
    // ignored, since `c` has status LIXEIRA and is still found with RASCUNHO asked. The date case
    // needs the whole end day, because `a` is dated 10:00 on March 10.
    const struct {
        const char* Name;
        ordered_json Data;
        std::vector<int> Expected;
    } cases[] = {
        {"no filter: live rows, newest first, undated last", ordered_json::object(), {b, a, d}},
        {"lixeira TRUE as text: the bin only", {{"lixeira", "TRUE"}, {"situacao", "RASCUNHO"}}, {c}},
        {"lixeira as a boolean is ignored", {{"lixeira", true}}, {b, a, d}},
        {"situacao exact", {{"situacao", "AUTORIZADO"}}, {b}},
        {"situacao in another case finds nothing", {{"situacao", "autorizado"}}, {}},
        {"dates include the end day and undated rows", {{"dt_ini", "2025-03-10"}, {"dt_fim", "2025-03-10"}}, {a, d}},
        {"filtro 45 finds number 2450", {{"filtro", "45"}}, {a}},
        {"filtro on the taker in any case", {{"filtro", "tomador 12"}}, {b}},
        {"page", {{"limite", 1}, {"offset", 1}}, {a}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.Name);
        const ordered_json r = Request(Alfa, "nfse.listar", k.Data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(Ids(r), k.Expected);
        // `total` is the number of rows in this answer, not of all matches: the page case skips
        // `b`, returns `a` and expects 1 although three rows are live.
        EXPECT_EQ(r["data"]["total"], k.Expected.size());
    }
    // Month 13 can't be read as a date. Only the start of the message is checked, by `rfind` at
    // position 0, so the detail after it may vary.
    const ordered_json bad = Request(Alfa, "nfse.listar", {{"dt_ini", "2025-13-45"}});
    EXPECT_EQ(bad["status"], "error");
    EXPECT_EQ(bad["message"].get<std::string>().rfind("Erro ao listar NFS-e: ", 0), 0u);
}

// Takes one draft through save, refused restore, bin, save in the bin and restore, and compares
// the row with its index entry along the way.
TEST_F(TNFSeRascunho, SaveTrashAndRestore) {
    const int id = Criar({{"dtamss", "2025-03-09"}, {"tomador_razao", "Antigo"}, {"valorservicos", 100}})["data"]["id"];
    // Number 33 is sent to show that it is ignored. "250,75" must be read with the decimal comma
    // as 250.75, and the empty `valoriss` must be stored as NULL.
    ordered_json save = {
        {"id", id},
        {"dtamss", "2025-03-11"},
        {"serie", 2},
        {"numero", 33},
        {"tomador_razao", "Novo"},
        {"valorservicos", "250,75"},
        {"valoriss", ""}};
    ordered_json r = Request(Alfa, "nfse.salvar", save);
    ASSERT_EQ(r["message"], "NFS-e atualizada com sucesso") << r.dump();
    EXPECT_EQ(
        Row(id, "numero, serie, tomador_razao, valorservicos, valoriss IS NULL, status"), "1|2|Novo|250.75|t|RASCUNHO"
    );
    // The index names the RPS the draft holds (a save never renumbers it), not the request's number.
    EXPECT_EQ(Indice(id, "numero, serie, nome_cliente, valor_total, status_fiscal"), "1|2|Novo|250.75|RASCUNHO");

    // Another company's NFS-e, or none: not found, nothing changes.
    r = Request(Beta, "nfse.salvar", {{"id", id}, {"tomador_razao", "Intruso"}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "NFS-e não encontrada");
    EXPECT_EQ(Request(Alfa, "nfse.salvar", {{"id", 999999}})["message"], "NFS-e não encontrada");
    // Checked after both refused saves: neither the other company's name nor any default reached
    // the row.
    EXPECT_EQ(Row(id, "tomador_razao, serie, tipo"), "Novo|2|1");

    // A live draft restored: nothing to restore is refused, its index row kept.
    r = Request(Alfa, "nfse.restaurar", {{"id", id}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_NE(r["message"].get<std::string>().find("não encontrada na lixeira"), std::string::npos) << r;
    // The other company gets an error too, and the count below shows that neither refused restore
    // removed or doubled the index row.
    EXPECT_EQ(Request(Beta, "nfse.restaurar", {{"id", id}})["status"], "error");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "1");

    r = Request(Alfa, "nfse.excluir", {{"id", id}});
    EXPECT_EQ(r["message"], "NFS-e movida para lixeira com sucesso");
    // Binning sets both the status and the flag. The index row is deleted with it, so the index
    // holds no binned draft here.
    EXPECT_EQ(Row(id, "status, lixeira"), "LIXEIRA|t");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "0");
    // A trashed row still saves.
    EXPECT_EQ(
        Request(
            Alfa,
            "nfse.salvar",
            {{"id", id}, {"dtamss", "2025-03-11"}, {"tomador_razao", "Na lixeira"}, {"valorservicos", 250.75}}
        )["data"]["alteradas"],
        1
    );

    // The restore puts back RASCUNHO and writes the index row again.
    r = Request(Alfa, "nfse.restaurar", {{"id", id}});
    EXPECT_EQ(r["data"]["restauradas"], 1);
    EXPECT_EQ(Row(id, "status, lixeira"), "RASCUNHO|f");
    // The name "Na lixeira" was saved while no index row existed, so finding it here proves that
    // the restore builds the entry from the current row and not from an earlier copy. A date sent
    // without time is shown as midnight.
    EXPECT_EQ(
        Indice(id, "numero, nome_cliente, valor_total, status_fiscal, data_emissao"),
        "1|Na lixeira|250.75|RASCUNHO|2025-03-11 00:00:00"
    );
}

// An authorised invoice must come through every refused action with its row and its index entry as
// they were.
TEST_F(TNFSeRascunho, DecidedRowsAreNeitherTrashedNorRewritten) {
    const int id = Criar({{"tomador_razao", "Cliente"}, {"valorservicos", 80}})["data"]["id"];
    // Sets the decided state in both tables by SQL, so that a later difference between them can
    // only come from the requests under test.
    Db().ExecScript(fmt::format(
        "UPDATE nfse.nfse SET status = 'AUTORIZADO', numero_nfse = '900' WHERE id = {0}; "
        "UPDATE fiscal.documento SET status_fiscal = 'AUTORIZADO' WHERE id_documento = {0}",
        id
    ));
    // Includes `atualizado_em`, so a refused save that rewrote the row with equal values would
    // still be noticed.
    const std::string before = Row(id, "tomador_razao, valorservicos, status, atualizado_em");
    // The two status messages quote the current situation, and the unknown action is echoed with
    // the capitals the client used.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        const char* Message;
    } cases[] = {
        {"trash of an authorised row",
         "nfse.excluir",
         {{"id", id}},
         "Somente NFS-e em Rascunho pode ser excluída (situação atual: AUTORIZADO)"},
        {"save of an authorised row",
         "nfse.salvar",
         {{"id", id}, {"tomador_razao", "Outro"}, {"valorservicos", 1}},
         "NFS-e autorizada ou cancelada não pode ser alterada (situação atual: AUTORIZADO)"},
        {"id missing", "nfse.excluir", ordered_json::object(), "Parâmetro id obrigatório"},
        {"id of another company", "nfse.excluir", {{"id", id + 1000}}, "NFS-e não encontrada"},
        {"unknown action", "NFSe.Duplicar", {{"id", id}}, "Comando NFS-e não reconhecido: NFSe.Duplicar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Row(id, "tomador_razao, valorservicos, status, atualizado_em"), before);
    // The refused save sent "Outro" and 1, so this also shows that the index isn't updated ahead
    // of the status check.
    EXPECT_EQ(Indice(id, "nome_cliente, valor_total, status_fiscal"), "Cliente|80.00|AUTORIZADO");
}

// Once an RPS has been sent, its number stays taken even in the bin, and its number, series and
// type stay with the draft. An unsent draft in the bin reserves nothing.
TEST_F(TNFSeRascunho, AnRpsThatWentToTheMunicipalityIsNeverIssuedAgainNorRenumbered) {
    // Drafts in the bin: RPS 5 went to the municipality (the send records where it went from), RPS 6 never did.
    const int enviada = Linha(1, 5, "LIXEIRA", true);
    Db().Exec(fmt::format("UPDATE nfse.nfse SET emit_uf = 'SP', emit_codmuncp = '3550308' WHERE id = {}", enviada));
    // Number 6 differs from number 5 only in having no `emit_uf` and `emit_codmuncp`, and those
    // two columns decide how each is treated below.
    const int nunca = Linha(1, 6, "LIXEIRA", true);
    Linha(1, 4, "RASCUNHO", false);
    // Automatic numbering steps over the sent RPS; a number the client gives is refused when it names it.
    const ordered_json novo = Criar({{"dtamss", "2025-03-02"}});
    ASSERT_EQ(novo["status"], "success") << novo;
    // The highest live number is 4. 5 is skipped as sent, and 6 is free because its only holder is
    // an unsent draft in the bin.
    EXPECT_EQ(novo["data"]["numero"], 6);
    EXPECT_EQ(Criar({{"dtamss", "2025-03-02"}, {"numero", 5}})["status"], "error");
    // The unsent draft comes back under the next number; the sent one keeps its RPS.
    EXPECT_EQ(Request(Alfa, "nfse.restaurar", {{"id", nunca}})["data"]["restauradas"], 1);
    // It held 6, which the creation above has taken, so it returns as 7, one above the highest
    // number in use.
    EXPECT_EQ(Row(nunca, "numero"), "7");
    EXPECT_EQ(Request(Alfa, "nfse.restaurar", {{"id", enviada}})["data"]["restauradas"], 1);
    EXPECT_EQ(Row(enviada, "numero, lixeira"), "5|f");
    // A save keeps the sent RPS's series and type: with another series it would go out as a second RPS.
    const std::string identidade = Row(enviada, "serie, tipo");
    // The save succeeds although it asks for series 7 and type 2: those two fields are dropped
    // without an error, so the caller can't tell from the status.
    ASSERT_EQ(Request(Alfa, "nfse.salvar", {{"id", enviada}, {"serie", 7}, {"tipo", 2}})["status"], "success");
    EXPECT_EQ(Row(enviada, "serie, tipo"), identidade);
    // A sent RPS another live draft holds (a database from before this rule) keeps the draft in the bin.
    ASSERT_EQ(Request(Alfa, "nfse.excluir", {{"id", enviada}})["status"], "success");
    // Inserted by SQL because the creation action refuses number 5, as shown above.
    const int outra = Linha(1, 5, "RASCUNHO", false);
    const ordered_json r = Request(Alfa, "nfse.restaurar", {{"id", enviada}});
    EXPECT_EQ(r["status"], "error");
    // The message must name the id of the draft that holds the number, so the user can find it.
    EXPECT_NE(
        r["message"].get<std::string>().find(
            fmt::format("RPS 5 já enviado à prefeitura pertence agora à NFS-e {}", outra)
        ),
        std::string::npos
    ) << r;
    // The sent draft isn't renumbered to get around the conflict: it stays in the bin with number
    // 5.
    EXPECT_EQ(Row(enviada, "numero, lixeira"), "5|t");
}

}  // namespace
