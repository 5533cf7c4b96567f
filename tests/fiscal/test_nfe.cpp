/*
 * Exercises the fiscal document commands end to end. A test sends a JSON command under a session
 * token, checks the status, message and data of the answer, then reads the stored rows back with
 * SQL. The fixture adds its seed data to the base database fixture and offers helpers that build a
 * draft, create it and print columns as one text. Within a test the steps share database state, so
 * the numbers, totals and messages expected late in a test depend on the commands before them. The
 * concurrency tests hold a lock from a side connection or an open transaction, wait until the
 * commands are seen queuing on it, and then release it. Two small tests at the top need no fixture
 * and check only helpers and routing.
 */
#include <chrono>
#include <set>
#include <thread>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalFuncoes.hpp"
#include "server/uModuleTable.hpp"
#include "support/FiscalDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
TEST(NFeReaders, SafeFloatTransportDocumentAndLength) {
    // Padding and a decimal comma are accepted, so " 2,5 " reads as 2.5. Text mixing a thousands
    // point with a decimal comma is refused outright rather than read as 1.234 or 1234.5, a
    // boolean does not count as 1, and "inf" is refused although common C parsers take it as a
    // number.
    const ordered_json p = {
        {"num", 2.5},
        {"virgula", " 2,5 "},
        {"ponto", "4.25"},
        {"vazio", ""},
        {"texto", "abc"},
        {"milhar", "1.234,5"},
        {"bool", true},
        {"inf", "inf"}};
    // The default handed to the reader is -1, which no readable entry here yields, so an expected
    // -1 proves the fallback was taken and not that something parsed to zero. The last key is
    // absent from the object and must fall back like an unreadable one.
    const struct {
        const char* Key;
        double Expected;
    } cases[] = {
        {"num", 2.5},
        {"virgula", 2.5},
        {"ponto", 4.25},
        {"vazio", -1},
        {"texto", -1},
        {"milhar", -1},
        {"bool", -1},
        {"inf", -1},
        {"ausente", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Key);
        EXPECT_DOUBLE_EQ(FiscalSafeFloat(p, c.Key, -1), c.Expected);
    }
    // Punctuation, inner spaces and padding all go, leaving the digits alone, for a 14-digit and
    // an 11-digit document alike.
    EXPECT_EQ(NormalizarDocumentoTransporte(" 11.222.333/0001-81 "), "11222333000181");
    EXPECT_EQ(NormalizarDocumentoTransporte("123 456 789-09"), "12345678909");
    // Characters are counted, not bytes: the word has 8 characters but takes 10 bytes in UTF-8,
    // because ç and ã use two each. Length limits built on this count therefore do not punish
    // accented text.
    EXPECT_EQ(FiscalContarCaracteres("Operação"), 8u);
    // This text is the numbering lock's key, made of table, model and series. The lock test
    // further down hashes the same form by hand for model 55 and series 1, so changing the format
    // here means changing it there too.
    EXPECT_EQ(TCommandNFe::ChaveNumeracao("65", 2), "nfe.nfe:65:2");
}

// Lookup ignores letter case and sends both prefixes to one class. Reaching the class does not
// mean the command exists: nfce.listar is routed here, yet a later test expects the class to
// answer it with invalid_command.
TEST(NFeRoutes, BothModulesReachTheNFeFamily) {
    for (const char* command : {"nfe.listar", "NFCE.Assinar", "nfce.listar"}) {
        SCOPED_TRACE(command);
        const TRouteMatch m = FindRoute(command);
        EXPECT_EQ(m.ClassName, "TCommandNFe");
        EXPECT_NE(m.Factory, nullptr);
    }
}

// Fixture for the command tests. The sessions it uses by default act for company 1, and the rows
// added in its setup supply a company of another group, a payment document type and two products
// for the cases that need them.
class TNFe : public TFiscalDbTest {
protected:
    // The base setup must run first, since the script goes through the connection it provides.
    // Company 3 belongs to client 2 and plays the outsider whose session must not reach company
    // 1's drafts. Type 1 gives an instalment a name to show, and products 15 and 16 let an item
    // change from one to the other.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'GAMA LTDA', '', 2);
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'BOLETO');
INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (15, 1, 'Caneta'), (16, 1, 'Lápis');
)sql");
    }

    // Acts as Alfa unless the address of another token is given, which is how a test repeats a
    // command as another company or from a second session.
    ordered_json Call(const std::string& command, const ordered_json& data, const std::string* token = nullptr) {
        return Request(token ? *token : Alfa, command, data);
    }

    // Smallest header the create command accepts in these tests. Entries of extra are assigned key
    // by key, so they replace a default or add a field: passing cli_nome gives one name, not two.
    // A default cannot be removed this way, which is why a test wanting no issue date sends an
    // empty one.
    static ordered_json Draft(ordered_json extra = ordered_json::object()) {
        ordered_json d = {{"demi", "2026-03-10"}, {"dsaient", "2026-03-11"}, {"natop", "Venda"}, {"cli_nome", "Maria"}};
        for (const auto& [k, v] : extra.items()) d[k] = v;
        return d;
    }

    // A new draft of the session's company through the command; its id.
    int NewDraft(ordered_json extra = ordered_json::object()) {
        // A non-fatal check is used because a fatal one needs a function returning void. If
        // creation fails, the dump shows the answer, and an answer whose data holds no id gives
        // back 0.
        const ordered_json r = Call("nfe.inserir", Draft(std::move(extra)));
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["data"].value("id", 0);
    }

    // Joins the columns with bars so one comparison covers several. The text is pasted into the
    // query, so expressions such as a LIKE test work too. concat_ws skips NULL together with its
    // separator, so a NULL column shortens the result instead of leaving a gap; wrap it in
    // COALESCE when its absence matters.
    std::string Col(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfe.nfe WHERE id = {}", columns, id));
    }

    // Returns the inbox rows in id order, one per line. The reference id is spelled 'null' when
    // missing, because concat_ws would otherwise drop it and shift the fields after it. With no
    // rows string_agg yields NULL, which the callers expect to see as an empty text.
    std::string Inbox() {
        return Scalar(
            "SELECT string_agg(concat_ws('|', idemp, origem, tipo, status, prioridade, titulo, resumo, remetente, "
            "referencia_tipo, COALESCE(referencia_id::text, 'null'), payload::text, mensagem_erro), E'\\n' "
            "ORDER BY id) FROM integracao.caixa_entrada"
        );
    }
};

TEST_F(TNFe, DraftLifecycleWithVerbatimMessages) {
    // The input is untidy on purpose: a padded nature, a punctuated transport document, the series
    // as text and an environment of 1. The columns read back below show each in its stored form,
    // trimmed, digits only, numeric, and 2 for the environment.
    const ordered_json created = Call(
        "nfe.inserir",
        Draft(
            {{"tpamb", 1},
             {"cli_cnpjcpf", "12345678909"},
             {"trans_cnpjcpf", "11.222.333/0001-81"},
             {"natop", "  Venda de mercadoria  "},
             {"serie", "1"}}
        )
    );
    ASSERT_EQ(created["status"], "success") << created.dump();
    EXPECT_EQ(created["message"], "NF-e criada com sucesso");
    const int id = created["data"]["id"];
    EXPECT_EQ(created["data"]["nnf"], 1);
    // The company is in homologation whatever the request said.
    EXPECT_EQ(
        Col(id, "idemp, tpamb, mod, serie, nnf, natop, situacao, status, cstat, origem, trans_cnpjcpf, cli_pais"),
        "1|2|55|1|1|Venda de mercadoria|Em Digitação|A|0|manual|11222333000181|1058"
    );
    // Creation also writes an index row, tied to the draft through id_documento. It repeats the
    // number, series, customer and issue date, so a change to the draft has to reach this row as
    // well.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', tipo, modelo, numero, serie, status_fiscal, ambiente, nome_cliente, "
            "data_emissao::date) FROM fiscal.documento WHERE id_documento = {}",
            id
        )),
        "NFE|55|1|1|RASCUNHO|2|Maria|2026-03-10"
    );

    // The two read commands differ in more than their message. obter formats the issue date as
    // day/month/year, while buscar keeps ISO dates and fills what was not sent: freight reads 9
    // and a missing e-mail reads as empty text rather than null.
    const ordered_json obtida = Call("nfe.obter", {{"nfe_id", id}});
    EXPECT_EQ(obtida["message"], "NF-e obtida com sucesso");
    EXPECT_EQ(obtida["data"]["nfe"]["demi"], "10/03/2026");
    EXPECT_EQ(obtida["data"]["nfe"]["cli_nome"], "Maria");
    const ordered_json buscada = Call("nfe.buscar", {{"nfe_id", id}});
    EXPECT_EQ(buscada["message"], "NF-e obtida");
    EXPECT_EQ(buscada["data"]["nfe"]["dsaient"], "2026-03-11");
    EXPECT_EQ(buscada["data"]["nfe"]["trans_frete"], 9);
    EXPECT_EQ(buscada["data"]["nfe"]["cli_email"], "");
    const ordered_json lista = Call("nfe.listar", ordered_json::object());
    EXPECT_EQ(lista["message"], "1 NF-e(s) encontrada(s)");
    EXPECT_EQ(lista["data"]["count"], 1);
    EXPECT_EQ(lista["data"]["nfes"][0]["mod"], 55);
    // Both filters are checked against a draft that exists, so a count of 0 shows the filter works
    // and not that the table is empty.
    EXPECT_EQ(Call("nfe.listar", {{"mod", 65}})["data"]["count"], 0);
    EXPECT_EQ(Call("nfe.listar", {{"situacao", "Autorizada"}})["data"]["count"], 0);

    const ordered_json alterada = Call("nfe.atualizar", Draft({{"nfe_id", id}, {"cli_nome", "Maria Souza"}}));
    EXPECT_EQ(alterada["message"], "NF-e atualizada com sucesso");
    EXPECT_EQ(alterada["data"]["alterado"], true);
    EXPECT_EQ(Col(id, "cli_nome"), "Maria Souza");
    // The customer's name is held twice, and a save that changed only the draft would leave the
    // index showing the old one.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT nome_cliente FROM fiscal.documento WHERE id_documento = {}", id)), "Maria Souza"
    );

    // Another company's session sees none of it.
    const std::string gama = Session(1, 3);
    // The answer is the same one an id that does not exist gets, so a session of another company
    // cannot tell the two apart.
    EXPECT_EQ(Call("nfe.obter", {{"nfe_id", id}}, &gama)["message"], "NF-e não encontrada");

    // The bin records the session's user, not one the request names.
    const ordered_json bin = Call("nfe.excluir", {{"nfe_id", id}, {"idusuario", 7}});
    EXPECT_EQ(bin["message"], "Documento movido para a lixeira");
    EXPECT_EQ(bin["data"]["id"], id);
    EXPECT_EQ(Col(id, "status, iduserdel, histcmp LIKE ' Excluido Usuario: (1), no dia: %'"), "L|1|t");
    // Binning is a soft delete for the draft, whose row stays with status L, but its index row is
    // really removed. The listing then counts 0 although the draft is still in the table.
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM fiscal.documento WHERE id_documento = {}", id)), "0");
    EXPECT_EQ(Call("nfe.listar", ordered_json::object())["data"]["count"], 0);

    // The order of the steps matters here, as the first entry relies on the draft having been
    // binned above. An id sent as the text "1" counts as missing, because these commands take
    // nfe_id from a JSON number only; 0 is treated as missing too.
    const struct {
        const char* Command;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"nfe.excluir", {{"nfe_id", id}}, "Documento já está na lixeira"},
        {"nfe.excluir", {{"nfe_id", id + 100}}, "Documento não encontrado"},
        {"nfe.excluir", {{"nfe_id", "1"}}, "Parâmetro nfe_id obrigatório"},
        {"nfe.obter", ordered_json::object(), "Parâmetro nfe_id obrigatório"},
        {"nfe.buscar", {{"nfe_id", id + 100}}, "NF-e não encontrada"},
        {"nfe.atualizar", {{"nfe_id", 0}}, "Parâmetro nfe_id obrigatório"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Message);
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }

    // Only the protocol number marks this row as authorised, since the insert names no situation.
    // The refusal therefore has to come from nprot, and the status read afterwards must still be
    // A.
    Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, nprot, status) VALUES (900, 1, '55', 1, 50, '135260000000001', 'A');
)sql");
    EXPECT_EQ(
        Call("nfe.excluir", {{"nfe_id", 900}})["message"],
        "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento."
    );
    EXPECT_EQ(Col(900, "status"), "A");
}

TEST_F(TNFe, SeriesPerModelAndNumbering) {
    // Gives the two models different sources for their default series: model 55 must follow the
    // company's 3, while the NULL leaves model 65 to fall back to 1.
    Db().ExecScript("UPDATE public.empresa SET serie = 3, nfe_serie = NULL WHERE cod = 1");
    // The cases run in order and build on each other. The fourth gets number 2 because the first
    // took 1 in model 55, series 3, and the fifth gets 2 because the second took 1 in model 65,
    // series 1. Reordering them changes the expected numbers.
    const struct {
        const char* Name;
        ordered_json Extra;
        const char* Expected;  // mod|serie|nnf
    } cases[] = {
        {"model 55 takes the company's series", {{"mod", 55}}, "55|3|1"},
        {"model 65 with a NULL series uses 1", {{"mod", 65}}, "65|1|1"},
        {"the series named by the request", {{"serie", "7"}}, "55|7|1"},
        {"numbers go on within the series", {{"mod", 55}}, "55|3|2"},
        {"models number apart", {{"mod", 65}, {"serie", 1}}, "65|1|2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Col(NewDraft(c.Extra), "mod, serie, nnf"), c.Expected);
    }
    // A binned and a cancelled draft keep their numbers.
    const int binned = NewDraft();
    // Series 3 already holds 1 and 2, so this draft is 3. Once it is binned and a cancelled row 4
    // is inserted by hand, the next draft must be 5: the next number follows the highest stored
    // one whatever state its row is in.
    EXPECT_EQ(Col(binned, "nnf"), "3");
    EXPECT_EQ(Call("nfe.excluir", {{"nfe_id", binned}})["status"], "success");
    Db().ExecScript("INSERT INTO nfe.nfe (idemp, mod, serie, nnf, situacao) VALUES (1, '55', 3, 4, 'Cancelada')");
    EXPECT_EQ(Col(NewDraft(), "nnf"), "5");
    // An NFC-e is indexed as such.
    EXPECT_EQ(Scalar("SELECT string_agg(DISTINCT tipo, ',') FROM fiscal.documento WHERE modelo = 65"), "NFCE");

    // A draft moved to another series takes that series' next number, as a new draft there would; one that stays in
    // its series keeps its number. Its index row follows.
    const int movida = NewDraft({{"serie", 7}});
    // Series 7 already has number 1 from the third case above, so this draft takes 2.
    EXPECT_EQ(Col(movida, "serie, nnf"), "7|2");
    // Gives the draft a stored key and a rejected state. A rejected draft can still be moved, but
    // the key belonged to its former number and must be cleared, which the check below shows as
    // '-'.
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET idnfe = '35260311222333000181550070000000021000000017', situacao = 'Rejeitada' WHERE id = "
        "{}",
        movida
    ));
    const ordered_json mover = Call("nfe.atualizar", Draft({{"nfe_id", movida}, {"serie", 3}}));
    // Series 3 holds 1 to 5 at this point, counting the binned 3 and the cancelled 4, so the moved
    // draft becomes 6.
    EXPECT_EQ(mover["data"]["nnf"], 6) << mover;
    EXPECT_EQ(Col(movida, "serie, nnf, COALESCE(idnfe, '-')"), "3|6|-");
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', serie, numero) FROM fiscal.documento WHERE id_documento = {}", movida)
        ),
        "3|6"
    );
    // nnf appears in the answer only when the number changed, so a caller can read its presence as
    // a renumbering. Saving again with the same series leaves it out.
    EXPECT_FALSE(Call("nfe.atualizar", Draft({{"nfe_id", movida}, {"serie", 3}}))["data"].contains("nnf"));
    EXPECT_EQ(Col(movida, "serie, nnf"), "3|6");
    // The authority's series holds three digits: a wider one is refused on every write, nothing stored.
    const std::string serieFora = "Série da NF-e deve ser um número de 0 a 999";
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Extra;
        std::string Message;
    } fora[] = {
        {"a new draft of series 1000", "nfe.inserir", {{"serie", 1000}}, "Erro ao inserir NF-e: " + serieFora},
        {"a new draft of the largest integer",
         "nfe.inserir",
         {{"serie", 2147483647}},
         "Erro ao inserir NF-e: " + serieFora},
        {"a draft moved to series 1000",
         "nfe.atualizar",
         {{"nfe_id", movida}, {"serie", "1000"}},
         "Erro ao atualizar NF-e: " + serieFora},
        {"a draft moved to a negative series",
         "nfe.atualizar",
         {{"nfe_id", movida}, {"serie", -1}},
         "Erro ao atualizar NF-e: " + serieFora},
    };
    // The row count is taken before the refused writes and compared after them, so a creation that
    // answered with an error but still left a row behind would show up.
    const std::string antes = Scalar("SELECT count(*) FROM nfe.nfe");
    for (const auto& c : fora) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Call(c.Command, Draft(c.Extra))["message"], c.Message);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.nfe"), antes);
    EXPECT_EQ(Col(movida, "serie, nnf"), "3|6");

    // Two saves wait on the draft's row: the second reads the series the first left, so moving the draft back takes
    // that series' next number instead of keeping the one the first took in the other series.
    const std::string outra = Sessions->CreateSessionForUser("cli-b-" + Name(), 1, 1, "", Name(), Name());
    // Two extra connections are needed: one keeps the row locked in an open transaction, the other
    // stays free to watch who is waiting for it.
    std::unique_ptr<TPgConnection> lado = NewConnection();
    std::unique_ptr<TPgConnection> observador = NewConnection();
    lado->ExecScript(fmt::format("BEGIN; SELECT id FROM nfe.nfe WHERE id = {} FOR UPDATE", movida));
    ordered_json paraSete, deVolta;
    std::thread primeira([&] { paraSete = Call("nfe.atualizar", Draft({{"nfe_id", movida}, {"serie", 7}})); });
    // The second save starts only after the first is seen waiting, which fixes their order in the
    // row's queue. Starting both together would let either go first, and the numbers below would
    // no longer be certain.
    const bool umEspera = WaitForRowLockWaiters(*observador, 1);
    std::thread segunda([&] {
        deVolta = Call("nfe.atualizar", Draft({{"nfe_id", movida}, {"serie", 3}, {"natop", "Venda B"}}), &outra);
    });
    const bool doisEsperam = WaitForRowLockWaiters(*observador, 2);
    // The commit has to come before the joins, as both threads are blocked on this row and would
    // never finish.
    lado->ExecScript("COMMIT");
    primeira.join();
    segunda.join();
    // The wait results are checked only after both threads are joined. A fatal check before that
    // would leave the function with a joinable std::thread, whose destructor ends the whole
    // process.
    EXPECT_TRUE(umEspera && doisEsperam);
    // Series 7 was left with number 1 alone, so the first save takes 2. Series 3 is then back to a
    // highest number of 5, so the second save takes 6 again. An answer without nnf would mean the
    // second save had judged the series by its state before the wait.
    EXPECT_EQ(paraSete["data"]["nnf"], 2) << paraSete;
    EXPECT_EQ(deVolta["data"]["nnf"], 6) << deVolta;
    EXPECT_EQ(Col(movida, "serie, nnf, natop"), "3|6|Venda B");
}

// A company whose state cannot describe a document (no state, or a municipality of another one) takes no number on any
// road that gives a draft one: creation, a move to another series, a copy.
TEST_F(TNFe, AnIssuerOfAnotherStateTakesNoNumber) {
    // Created while the company's record is still valid, because the move and copy cases need an
    // existing draft to act on. It holds number 1 and must keep it throughout.
    const int rascunho = NewDraft();
    // The code 3304557 starts with 33, whereas the valid SP municipality restored in the loop,
    // 3550308, starts with 35. That mismatch is the fault in this message; the other one is a
    // state that does not exist at all.
    const std::string kOutroEstado =
        "UF da empresa (SP) não corresponde ao código do município (3304557): corrija o cadastro da empresa antes de "
        "emitir";
    const std::string kSemEstado = "UF da empresa inválida (XX): corrija o cadastro da empresa antes de emitir";
    // The wording depends on the command: only the change puts its "Erro ao atualizar" prefix
    // before the reason, while creation and copying answer with the reason alone. The copy runs
    // through a command of another family and must apply the same rule.
    const struct {
        const char* Name;
        const char* Empresa;  // what is wrong with company 1
        std::string Command;
        ordered_json Data;
        std::string Expected;
    } cases[] = {
        {"creation, municipality of another state", "codmuncp = 3304557", "nfe.inserir", Draft(), kOutroEstado},
        {"creation, no state", "uf = 'XX'", "nfe.inserir", Draft({{"mod", 65}}), kSemEstado},
        {"another series",
         "codmuncp = 3304557",
         "nfe.atualizar",
         Draft({{"nfe_id", rascunho}, {"serie", 9}}),
         "Erro ao atualizar NF-e: " + kOutroEstado},
        {"copy", "codmuncp = 3304557", "nfecns.duplicar", {{"nfe_id", rascunho}}, kOutroEstado},
        {"copy, no state", "uf = 'XX'", "nfecns.duplicar", {{"nfe_id", rascunho}}, kSemEstado},
    };
    // The count catches a row written in spite of the error, and the highest number catches one
    // that was renumbered.
    const std::string antes = Scalar("SELECT concat_ws('|', count(*), max(nnf)) FROM nfe.nfe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Db().ExecScript(fmt::format("UPDATE public.empresa SET {} WHERE cod = 1", c.Empresa));
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Expected);
        EXPECT_EQ(Scalar("SELECT concat_ws('|', count(*), max(nnf)) FROM nfe.nfe"), antes);
        EXPECT_EQ(Col(rascunho, "serie, nnf"), "1|1");
        // The company is put right after each case so that faults do not pile up. Without this the
        // case with state XX would still carry the foreign municipality left by the one before.
        Db().ExecScript("UPDATE public.empresa SET uf = 'SP', codmuncp = 3550308 WHERE cod = 1");
    }
    // Mended, the company numbers again; a municipality of its own state was never a fault.
    EXPECT_EQ(Col(NewDraft(), "nnf"), "2");
}

TEST_F(TNFe, NumberIsTakenUnderTheCompanyModelSeriesLock) {
    // Another writer of the same series holds the lock: the creation waits for it and numbers after its row.
    Db().ExecScript("BEGIN");
    // Takes the same advisory lock as the creation does: the hashed numbering key first and the
    // company id second. Being transaction-scoped, it is held until the COMMIT below, so the BEGIN
    // before it is required.
    Db().ExecScript("SELECT pg_advisory_xact_lock(hashtext('nfe.nfe:55:1'), 1)");
    ordered_json answer;
    std::thread creator([&] { answer = Call("nfe.inserir", Draft()); });
    // Polls until one advisory lock request is seen waiting, which shows that the creation has
    // reached the lock. The deadline of 120 seconds keeps the loop from running forever if that
    // never happens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Scalar("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The row numbered 1 is inserted while the creation is blocked. If the creation looked up the
    // highest number before taking the lock, it would miss this row and answer 1; reading it after
    // the lock gives 2.
    Db().ExecScript("INSERT INTO nfe.nfe (idemp, mod, serie, nnf) VALUES (1, '55', 1, 1)");
    Db().ExecScript("COMMIT");
    creator.join();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["data"]["nnf"], 2);
}

TEST_F(TNFe, ConcurrentCreationsGetDistinctNumbers) {
    const std::string tokens[] = {
        Sessions->CreateSessionForUser("cli-a-" + Name(), 1, 1, "", Name(), Name()),
        Sessions->CreateSessionForUser("cli-b-" + Name(), 1, 1, "", Name(), Name())};
    constexpr int kPerThread = 5;
    // Each thread appends only to its own vector, so no mutex is needed, and both are read only
    // after the joins.
    std::vector<int> numbers[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                numbers[t].push_back(Request(tokens[t], "nfe.inserir", Draft())["data"].value("nnf", 0));
        });
    for (std::thread& t : threads) t.join();
    std::set<int> all(numbers[0].begin(), numbers[0].end());
    all.insert(numbers[1].begin(), numbers[1].end());
    // Two threads creating five drafts each must produce exactly 1 to 10. A repeated number would
    // merge in the set and leave it short, and an answer without a number would put a 0 into it.
    EXPECT_EQ(all, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(TNFe, NatureLengthAndSaveFailuresGoToTheInbox) {
    // Exactly at the limit: 60 characters are accepted and nothing is published to the inbox.
    const std::string sessenta(60, 'x');
    EXPECT_EQ(Call("nfe.inserir", Draft({{"natop", sessenta}}))["status"], "success");
    EXPECT_EQ(Inbox(), "");
    const std::string longa = std::string(59, 'x') + "çã";  // 61 characters, 63 bytes
    const std::string msg =
        "Natureza da operação excede o limite da NF-e: 61/60 caracteres. Reduza o texto para salvar.";
    const ordered_json r = Call("nfe.inserir", Draft({{"natop", longa}}));
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], msg);
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.nfe"), "1");
    // The same text appears three times in the entry: as its summary, as the reason in the payload
    // and as the error message. The reference is null because a refused creation has no draft to
    // point to.
    EXPECT_EQ(
        Inbox(),
        "1|FISCAL|VALIDACAO|COM_ERRO|3|Falha ao salvar NF-e|" + msg +
            "|VexaServer|NFE|null|{\"acao\": \"nfe.inserir\", "
            "\"motivo\": \"" +
            msg + "\"}|" + msg
    );

    // A database failure is answered with the prefix, and the whole answer is published; a change names its draft.
    Db().ExecScript("DELETE FROM integracao.caixa_entrada");
    const ordered_json semData = Call("nfe.inserir", Draft({{"demi", ""}}));
    const std::string answer = semData["message"];
    // rfind with position 0 is a starts-with test. The rest of the text comes from the database
    // failure, so it is not spelled out; instead the whole answer is compared with what the inbox
    // stored.
    EXPECT_EQ(answer.rfind("Erro ao inserir NF-e: ", 0), 0u) << answer;
    const int id = NewDraft();
    const ordered_json alterada = Call("nfe.atualizar", Draft({{"nfe_id", id}, {"dsaient", "ontem"}}));
    const std::string answer2 = alterada["message"];
    EXPECT_EQ(answer2.rfind("Erro ao atualizar NF-e: ", 0), 0u) << answer2;
    // A nature that is too long is refused with the bare message on a change as well, without the
    // prefix that a database failure gets. Unlike a refused creation, its inbox entry carries the
    // draft's id.
    EXPECT_EQ(Call("nfe.atualizar", Draft({{"nfe_id", id}, {"natop", longa}}))["message"], msg);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', payload->>'acao', COALESCE(referencia_id::text, 'null'), "
               "mensagem_erro), E'\\n' ORDER BY id) FROM integracao.caixa_entrada"),
        "nfe.inserir|null|" + answer + "\nnfe.atualizar|" + std::to_string(id) + "|" + answer2 + "\nnfe.atualizar|" +
            std::to_string(id) + "|" + msg
    );
}

TEST_F(TNFe, ReadersTakeEachValueOnlyFromItsType) {
    // This field is read from text only: the number 12 is ignored and the column stays NULL, while
    // the text " 12 " is trimmed and stored.
    const int numero = NewDraft({{"cli_num", 12}});
    const int texto = NewDraft({{"cli_num", " 12 "}});
    EXPECT_EQ(Col(numero, "COALESCE(cli_num::text, 'null')"), "null");
    EXPECT_EQ(Col(texto, "cli_num"), "12");

    // Left out, the quantity becomes 1 and the price 0. The gross total is their product, so "2,5"
    // at 4 gives 10.00 and 3 at "1.5" gives 4.50. Unlike the customer fields, these amounts may
    // come as a number or as text.
    const struct {
        const char* Name;
        ordered_json Item;
        const char* Expected;  // qtda|vunit|vtotb
    } items[] = {
        {"no quantity nor price", ordered_json::object(), "1.0000|0.000000|0.00"},
        {"text with a decimal comma", {{"qtda", "2,5"}, {"vunit", 4}}, "2.5000|4.000000|10.00"},
        {"idnfe as text", {{"idnfe", std::to_string(texto)}, {"qtda", 3}, {"vunit", "1.5"}}, "3.0000|1.500000|4.50"},
        {"codes as text, blank ones as none",
         {{"cfop", " 5102 "}, {"cst", "00"}, {"orig", "0"}, {"idprod", ""}, {"vunit", 0}},
         "1.0000|0.000000|0.00"},
    };
    for (const auto& c : items) {
        SCOPED_TRACE(c.Name);
        ordered_json item = c.Item;
        if (!item.contains("idnfe")) item["idnfe"] = texto;
        const ordered_json r = Call("nfe.item_inserir", item);
        ASSERT_EQ(r["message"], "Item adicionado") << r.dump();
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', qtda, vunit, vtotb) FROM nfe.nfeprod WHERE id = {}", int(r["data"]["id"])
            )),
            c.Expected
        );
    }

    // A value that is not a number is refused, never stored as its default; so are quantities not above zero at four
    // decimals and negative prices or discounts. Nothing is written, on insert or update.
    const std::string itensAntes = Scalar("SELECT count(*) || '|' || sum(qtda) || '|' || sum(vunit) FROM nfe.nfeprod");
    const int existente = std::stoi(Scalar("SELECT max(id) FROM nfe.nfeprod"));
    // Some values are picked for how they could slip through. 1099511627776 is 2 to the 40th,
    // whose low 32 bits are all zero, so a plain cast to int would give code 0. "00" followed by a
    // NUL would look valid to code reading it as a C string. A quantity of 0.001 is legal at four
    // decimals, but times a price of 1 it becomes 0.00 at two.
    const struct {
        ordered_json Values;
        const char* Message;
    } invalidos[] = {
        {{{"qtda", "NaN"}}, "Valor inválido em \"qtda\""},
        {{{"vunit", "abc"}}, "Valor inválido em \"vunit\""},
        {{{"aliqicms", "1e999"}}, "Valor inválido em \"aliqicms\""},
        {{{"qtda", -1}}, "Quantidade deve ser maior que zero"},
        {{{"qtda", 0.00001}}, "Quantidade deve ser maior que zero"},
        {{{"qtda", 1}, {"vunit", -5}}, "Valor unitário não pode ser negativo"},
        {{{"qtda", 1}, {"vdsc", "-1"}}, "Desconto não pode ser negativo"},
        // A code or id beyond 32 bits names none: refused, never stored as no product or code 0.
        {{{"cfop", 1099511627776LL}}, "Valor fora do intervalo em \"cfop\""},
        {{{"idprod", 1000000000000LL}}, "Valor fora do intervalo em \"idprod\""},
        {{{"cst", "99999999999"}}, "Valor fora do intervalo em \"cst\""},
        {{{"orig", -3000000000LL}}, "Valor fora do intervalo em \"orig\""},
        // A code is what was sent or nothing: never truncated, negative, cut at a letter or read as another type.
        {{{"cfop", 5102.7}}, "Valor inválido em \"cfop\""},
        {{{"cfop", -5102}}, "Valor fora do intervalo em \"cfop\""},
        {{{"cfop", 51020}}, "Valor fora do intervalo em \"cfop\""},
        {{{"cfop", "5102abc"}}, "Valor inválido em \"cfop\""},
        {{{"cfop", "1e3"}}, "Valor inválido em \"cfop\""},
        {{{"idprod", "1e2"}}, "Valor inválido em \"idprod\""},
        {{{"idprod", -1}}, "Valor fora do intervalo em \"idprod\""},
        {{{"cst", std::string("00\0", 3)}}, "Valor inválido em \"cst\""},
        {{{"orig", 9}}, "Valor fora do intervalo em \"orig\""},
        // An amount its column would keep as zero is not what was sent.
        {{{"vunit", 1e-300}}, "Valor arredonda para zero em \"vunit\""},
        {{{"qtda", 0.001}, {"vunit", 1}}, "Valor do item (qtda x vunit) arredonda para zero"},
        {{{"vdsc", 0.001}}, "Valor arredonda para zero em \"vdsc\""},
    };
    // Each bad value is sent twice, as a new line and as a change to an existing one. Both must
    // refuse it with the same reason, and only the prefix tells which command answered.
    for (const auto& c : invalidos) {
        SCOPED_TRACE(c.Values.dump());
        ordered_json novo = c.Values;
        novo["idnfe"] = texto;
        const ordered_json r = Call("nfe.item_inserir", novo);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], std::string("Erro ao inserir item: ") + c.Message) << r.dump();
        ordered_json troca = c.Values;
        troca["item_id"] = existente;
        const ordered_json u = Call("nfe.item_atualizar", troca);
        EXPECT_EQ(u["message"], std::string("Erro ao atualizar item: ") + c.Message) << u.dump();
    }
    // A fraction must not be cut down to the id of a real draft, which is why the id of an
    // existing one is used.
    EXPECT_EQ(
        Call("nfe.item_inserir", {{"idnfe", texto + 0.9}})["message"],
        "Erro ao inserir item: Valor inválido em \"idnfe\""
    );
    EXPECT_EQ(Scalar("SELECT count(*) || '|' || sum(qtda) || '|' || sum(vunit) FROM nfe.nfeprod"), itensAntes);

    // The message repeats what was received only when it came as text. A numeric 0 is reported as
    // absent, just like a missing key, whereas the text "0" is shown as sent.
    const struct {
        const char* Name;
        ordered_json Item;
        const char* Shown;
    } headerless[] = {
        {"idnfe 0 as a number", {{"idnfe", 0}}, "<ausente>"},
        {"no idnfe", ordered_json::object(), "<ausente>"},
        {"idnfe 0 as text", {{"idnfe", "0"}}, "0"},
        {"idnfe not a number", {{"idnfe", "abc"}}, "abc"},
    };
    for (const auto& c : headerless) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call("nfe.item_inserir", c.Item);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(
            r["message"],
            fmt::format("Salve o cabeçalho da NF-e antes de adicionar itens (idnfe recebido: \"{}\")", c.Shown)
        );
    }
}

TEST_F(TNFe, ChangeRaisesValueOnlyUpwardsAndLeavesClosedDraftsAlone) {
    const int id = NewDraft();
    // Sets a total and a signed XML directly, so the loop can show that a save never lowers the
    // total and that it discards the signature made for the earlier content.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET vl_doc = 150, xml_assinado = '<NFe/>' WHERE id = {}", id));
    // The order matters, since the total carries over: 100 and 0 are below 150 and leave it,
    // "200,5" raises it to 200.50, and the last entry, a JSON null, means the field is not sent at
    // all and the total stays.
    const struct {
        ordered_json VlDoc;
        const char* Expected;
    } values[] = {{100, "150.00"}, {0, "150.00"}, {"200,5", "200.50"}, {ordered_json(), "200.50"}};
    for (const auto& c : values) {
        SCOPED_TRACE(c.VlDoc.dump());
        ordered_json data = Draft({{"nfe_id", id}});
        if (!c.VlDoc.is_null()) data["vl_doc"] = c.VlDoc;
        EXPECT_EQ(Call("nfe.atualizar", data)["data"]["alterado"], true);
        EXPECT_EQ(Col(id, "vl_doc, xml_assinado IS NULL"), std::string(c.Expected) + "|t");
    }

    Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, situacao, natop, nprot, idnfe, vl_doc)
VALUES (901, 1, '55', 1, 60, 'Autorizada', 'Venda', '135260000000002', '35260311222333000181550010000000601000000601', 80);
INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, chave, protocolo, status_fiscal)
VALUES (1, 'NFE', 55, 901, 60, '35260311222333000181550010000000601000000601', '135260000000002', 'AUTORIZADO');
)sql");
    // Changing an authorised document is answered with success, and only alterado says that
    // nothing was saved, so a caller has to read that flag. Item and instalment commands treat a
    // closed document differently and return an error.
    const ordered_json r = Call("nfe.atualizar", Draft({{"nfe_id", 901}, {"natop", "Outra"}, {"vl_doc", 500}}));
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "NF-e atualizada com sucesso");
    EXPECT_EQ(r["data"]["alterado"], false);
    EXPECT_EQ(Col(901, "natop, vl_doc"), "Venda|80.00");
    // The index row must survive as well: an update that refreshed it as a draft would lose the
    // authorised status, the key and the protocol.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status_fiscal, chave IS NOT NULL, protocolo) FROM fiscal.documento "
               "WHERE id_documento = 901"),
        "AUTORIZADO|t|135260000000002"
    );
}

TEST_F(TNFe, NfceModuleAndFiscalActions) {
    TFakeHttpServer fake;
    const std::string ok = R"({"status":"success","message":"ok","data":{}})";
    for (const char* path : {"/api/v1/nfe/verificar-servico", "/api/v1/nfe/consultar", "/api/v1/nfe/email"})
        fake.Script(path, {200, ok});
    // Directs Alfa's outgoing calls to the local fake server, whose recorded requests let the test
    // see the path and the body that were sent.
    PointAt(Alfa, fake.Url());
    Db().ExecScript(
        "INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, tpamb, situacao) VALUES (950, 1, '55', 1, 950, 2, "
        "'Em Digitação')"
    );
    // A query names a document of the company: a key it does not hold is refused before anything goes out.
    const ordered_json alheia = Call("nfe.consultar", {{"chave", "x"}, {"tpamb", 2}});
    EXPECT_EQ(alheia["message"], "Documento não encontrado") << alheia.dump();
    EXPECT_TRUE(fake.Requests().empty());
    // The model sent out is resolved differently in each case: it is 55 when nothing is named,
    // that of the stored document when an id is given, and the request's own when it states 65.
    const struct {
        const char* Command;
        const char* Path;
        int Modelo;
        ordered_json Data;
    } proxied[] = {
        {"nfe.verificarservico", "/api/v1/nfe/verificar-servico", 55, ordered_json::object()},
        {"nfe.consultar", "/api/v1/nfe/consultar", 55, {{"nfe_id", 950}, {"tpamb", 2}}},
        {"nfe.emailtestar", "/api/v1/nfe/email", 65, {{"modelo", 65}, {"destinatario", "teste@x.test"}}},
    };
    // The SMTP test goes through the company's account.
    Db().ExecScript("UPDATE public.empresa SET email_smtp = 'smtp.alfa.test' WHERE cod = 1");
    for (const auto& c : proxied) {
        SCOPED_TRACE(c.Command);
        EXPECT_EQ(Call(c.Command, c.Data)["status"], "success");
        // The last recorded request is the one this command just made, since the loop runs one
        // command at a time.
        const TFakeRequest seen = fake.Requests().back();
        EXPECT_EQ(seen.Path, c.Path);
        EXPECT_EQ(ordered_json::parse(seen.Body)["modelo"], c.Modelo);
    }

    // These names get as far as the class but match no command in it. The message echoes the name
    // exactly as typed, capitals included, and the count after the loop shows that nfce.inserir
    // created nothing.
    for (const char* command : {"nfce.listar", "nfce.inserir", "NFCE.obter", "nfe.assinatura", "nfe.qualquer"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Call(command, ordered_json::object());
        EXPECT_EQ(r["status"], "invalid_command");
        EXPECT_EQ(r["message"], std::string("Comando Fiscal não reconhecido: ") + command);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.nfe WHERE id <> 950"), "0");
}

// A draft takes at most 1000 items and 1000 instalments, also when two are added at once for the last place: the
// draft's row orders them, the second is refused and writes nothing.
TEST_F(TNFe, TwoLinesAddedAtOnceForADraftsLastPlaceTakeItOnce) {
    // One row per kind of line. The draft id is filled into the placeholder of the insert, and the
    // two commands expect it under different request keys, idnfe for an item and nfe_id for an
    // instalment.
    const struct {
        const char* Command;
        const char* Table;
        std::string Encher;  // 999 lines of the draft :id
        ordered_json Data;   // without the draft
        const char* Chave;   // the draft's key in the request
        std::string Recusa;
    } casos[] = {
        {"nfe.item_inserir",
         "nfe.nfeprod",
         "INSERT INTO nfe.nfeprod (idnfe, nomeprd, qtda, vunit, vtot) SELECT {}, 'x', 1, 1, 1 FROM "
         "generate_series(1, 999)",
         {{"nomeprd", "y"}, {"qtda", 1}, {"vunit", 1}, {"vtot", 1}},
         "idnfe",
         "Erro ao inserir item: Documento excede o máximo de 1000 itens"},
        {"nfe.duplicata_inserir",
         "nfe.nfeduplicatas",
         "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) SELECT {}, DATE '2026-04-01', 1 FROM "
         "generate_series(1, 999)",
         {{"dtavnc", "2026-04-01"}, {"vlrprc", 1}},
         "nfe_id",
         "Erro ao inserir duplicata: Documento excede o máximo de 1000 itens"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Command);
        const int id = NewDraft();
        // fmt::runtime is needed because the format text comes from the table and cannot be
        // checked at compile time.
        Db().ExecScript(fmt::format(fmt::runtime(c.Encher), id));
        ordered_json data = c.Data;
        data[c.Chave] = id;
        std::unique_ptr<TPgConnection> lado = NewConnection();
        std::unique_ptr<TPgConnection> observador = NewConnection();
        lado->ExecScript(fmt::format("BEGIN; SELECT id FROM nfe.nfe WHERE id = {} FOR UPDATE", id));
        ordered_json r[2];
        std::thread primeira([&] { r[0] = Call(c.Command, data); });
        std::thread segunda([&] { r[1] = Call(c.Command, data); });
        // Waiting for both threads to queue makes the race real: neither can finish before the
        // other has started. If the lines were counted before taking the row lock, both would see
        // 999 and both would insert.
        const bool esperam = WaitForRowLockWaiters(*observador, 2);
        lado->ExecScript("COMMIT");
        primeira.join();
        segunda.join();
        EXPECT_TRUE(esperam);
        // Either thread may win, so the accepted answer is looked up instead of assumed. If
        // neither succeeded the index falls to 1 and the next check fails with the dump.
        const int aceita = r[0].value("status", "") == "success" ? 0 : 1;
        EXPECT_EQ(r[aceita].value("status", ""), "success") << r[aceita].dump();
        EXPECT_EQ(r[1 - aceita].value("status", ""), "error");
        EXPECT_EQ(r[1 - aceita].value("message", ""), c.Recusa);
        // The 999 prepared lines plus the single accepted one.
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM {} WHERE idnfe = {}", c.Table, id)), "1000");
    }
}

TEST_F(TNFe, ItemsAndInstalmentsThroughReachableOpenDrafts) {
    const int id = NewDraft();
    const ordered_json added = Call(
        "nfe.item_inserir",
        {{"idnfe", id},
         {"idprod", 15},
         {"nomeprd", "Caneta"},
         {"qtda", 2},
         {"vunit", 10},
         {"vtot", 20},
         {"vdsc", "1,5"},
         {"vicmsst", 2},
         {"vipi", 1},
         {"cfop", "5102"}}
    );
    ASSERT_EQ(added["message"], "Item adicionado") << added.dump();
    const int item = added["data"]["id"];
    // The total is the line's 20 less the discount of 1.5, plus 2 and 1 of the two taxes: 21.50.
    // The next item sends only a total of 5 and brings it to 26.50.
    EXPECT_EQ(Col(id, "vl_doc"), "21.50");
    EXPECT_EQ(Call("nfe.item_inserir", {{"idnfe", id}, {"vtot", 5}})["status"], "success");
    EXPECT_EQ(Col(id, "vl_doc"), "26.50");

    const ordered_json lista = Call("nfe.itens_listar", {{"nfe_id", id}});
    EXPECT_EQ(lista["message"], "2 item(s)");
    EXPECT_EQ(lista["data"]["itens"][0]["idprod"], 15);
    EXPECT_EQ(lista["data"]["itens"][0]["cfop"], 5102);
    EXPECT_EQ(lista["data"]["itens"][1]["idprod"], 0);
    EXPECT_EQ(lista["data"]["itens"][1]["und"], "UN");

    // A product id of 0 means "leave it", so 15 stays. The amounts work the other way: the
    // discount and taxes not sent again no longer count, so the draft totals 30 + 5 = 35.00 and
    // not 36.50.
    EXPECT_EQ(
        Call("nfe.item_atualizar", {{"item_id", item}, {"idprod", 0}, {"vtot", 30}})["message"], "Item atualizado"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT idprod FROM nfe.nfeprod WHERE id = {}", item)), "15");
    EXPECT_EQ(Col(id, "vl_doc"), "35.00");
    EXPECT_EQ(Call("nfe.item_atualizar", {{"item_id", item}, {"idprod", 16}, {"vtot", 30}})["status"], "success");
    EXPECT_EQ(Scalar(fmt::format("SELECT idprod FROM nfe.nfeprod WHERE id = {}", item)), "16");
    EXPECT_EQ(Call("nfe.item_excluir", {{"item_id", item}})["message"], "Item excluído");
    // Item commands recompute the total and can lower it, unlike the header save, which only
    // raises it. Only the second item's 5 remains.
    EXPECT_EQ(Col(id, "vl_doc"), "5.00");

    const ordered_json dup =
        Call("nfe.duplicata_inserir", {{"nfe_id", id}, {"idtipdoc", 1}, {"dtavnc", "2026-04-10"}, {"vlrprc", 4}});
    ASSERT_EQ(dup["message"], "Duplicata inserida") << dup.dump();
    EXPECT_EQ(
        Call("nfe.duplicata_inserir", {{"nfe_id", id}, {"dtavnc", "2026-04-01"}, {"vlrprc", 1}})["status"], "success"
    );
    // An instalment is at least one cent: a fraction of a cent is refused (never rounded), nothing written.
    for (const double centavo : {0.001, 0.004999}) {
        SCOPED_TRACE(centavo);
        EXPECT_EQ(
            Call("nfe.duplicata_inserir", {{"nfe_id", id}, {"dtavnc", "2026-04-02"}, {"vlrprc", centavo}})["message"],
            "Erro ao inserir duplicata: Valor com mais de 2 casas decimais em \"vlrprc\""
        );
    }
    // The instalments (4.00 + 1.00) now bill all of the draft's 5.00; none falls due before its issue (2026-03-10).
    const struct {
        const char* Name;
        ordered_json Data;
        std::string Message;
    } recusadas[] = {
        // An instalment of nothing bills nothing, as an order's.
        {"of zero", {{"dtavnc", "2026-04-03"}, {"vlrprc", 0}}, "Erro ao inserir duplicata: Valor da parcela deve ser maior que zero"},
        {"without an amount", {{"dtavnc", "2026-04-03"}}, "Erro ao inserir duplicata: Valor da parcela deve ser maior que zero"},
        {"due before the issue",
         {{"dtavnc", "2000-01-01"}, {"vlrprc", 1}},
         "Erro ao inserir duplicata: Parcela vence em 2000-01-01, antes da emissão do documento (2026-03-10): nada foi "
         "lançado"},
        {"a cent above the draft's total",
         {{"dtavnc", "2026-04-03"}, {"vlrprc", 0.01}},
         "Erro ao inserir duplicata: Valor das duplicatas (R$ 5.01) acima do total da NF-e (R$ 5.00): nada foi "
         "lançado"},
        {"far above the draft's total",
         {{"dtavnc", "2026-04-03"}, {"vlrprc", 99999999}},
         "Erro ao inserir duplicata: Valor das duplicatas (R$ 100000004.00) acima do total da NF-e (R$ 5.00): nada "
         "foi lançado"},
    };
    for (const auto& c : recusadas) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        data["nfe_id"] = id;
        EXPECT_EQ(Call("nfe.duplicata_inserir", data)["message"], c.Message);
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) || ':' || sum(vlrprc) FROM nfe.nfeduplicatas WHERE idnfe = {}", id)),
            "2:5.00"
        );
    }
    // The issue date is not moved past a stored instalment (the first by due date is named); up to it, it may be.
    const struct {
        const char* Demi;
        const char* Refusal;  // empty: saved
        const char* Stored;
    } datas[] = {
        {"2026-04-02",
         "Parcela 1 vence em 2026-04-01, antes da emissão do documento (2026-04-02): nada foi lançado",
         "2026-03-10"},
        {"2027-06-01",
         "Parcela 1 vence em 2026-04-01, antes da emissão do documento (2027-06-01): nada foi lançado",
         "2026-03-10"},
        {"2026-04-01", "", "2026-04-01"},
        {"2026-03-10", "", "2026-03-10"},
    };
    for (const auto& d : datas) {
        SCOPED_TRACE(d.Demi);
        const ordered_json r =
            Call("nfe.atualizar", Draft({{"nfe_id", id}, {"demi", d.Demi}, {"dsaient", d.Demi}, {"natop", "Outra"}}));
        if (*d.Refusal == '\0') {
            EXPECT_EQ(r["status"], "success") << r.dump();
        } else {
            EXPECT_EQ(r["status"], "error");
            // The reason is searched for inside the message because the answer of a change may
            // carry a prefix before it.
            EXPECT_NE(r["message"].get<std::string>().find(d.Refusal), std::string::npos) << r.dump();
        }
        // The nature is sent together with the date to show that a refused save stores nothing at
        // all. It is reset after each round, as otherwise a value left by an earlier success could
        // not be told from a partial save.
        EXPECT_EQ(Col(id, "demi, natop"), std::string(d.Stored) + (*d.Refusal == '\0' ? "|Outra" : "|Venda"));
        Db().ExecScript(fmt::format("UPDATE nfe.nfe SET natop = 'Venda' WHERE id = {}", id));
    }
    const ordered_json dups = Call("nfe.duplicatas_listar", {{"nfe_id", id}});
    EXPECT_EQ(dups["message"], "2 duplicata(s)");
    // The list is ordered by due date, not by insertion: the instalment entered second falls due
    // first. It was given no document type, so its type name is empty text.
    EXPECT_EQ(dups["data"]["duplicatas"][0]["dtavnc"], "2026-04-01");
    EXPECT_EQ(dups["data"]["duplicatas"][0]["nometipdoc"], "");
    EXPECT_EQ(dups["data"]["duplicatas"][1]["nometipdoc"], "BOLETO");
    const ordered_json excluida = Call("nfe.duplicata_excluir", {{"id", int(dup["data"]["id"])}});
    EXPECT_EQ(excluida["message"], "Duplicata excluída");
    EXPECT_EQ(excluida["data"]["excluida"], true);
    // Deleting id 0 is not an error: the message is the usual one, and only the excluida flag
    // tells that nothing was removed.
    const ordered_json nada = Call("nfe.duplicata_excluir", {{"id", 0}});
    EXPECT_EQ(nada["message"], "Duplicata excluída");
    EXPECT_EQ(nada["data"]["excluida"], false);
    EXPECT_EQ(
        Call("nfe.duplicata_inserir", {{"nfe_id", id}, {"dtavnc", ""}})["message"].get<std::string>().rfind(
            "Erro ao inserir duplicata: ", 0
        ),
        0u
    );

    // Another group's draft and a closed draft: nothing is read or written through them. A sister company's draft
    // (its group, a company the user enters too) takes lines from that company's sessions only, as its header does.
    Db().ExecScript(R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, TRUE);
INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, vl_doc) VALUES (952, 2, '55', 1, 1, 0);
INSERT INTO nfe.nfeprod (id, idnfe, idprod, vtot) VALUES (9520, 952, 1, 7);
INSERT INTO nfe.nfeduplicatas (id, idnfe, dtavnc, vlrprc) VALUES (9520, 952, '2026-05-01', 7);
INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, vl_doc) VALUES (950, 3, '55', 1, 1, 0);
INSERT INTO nfe.nfeprod (id, idnfe, idprod, vtot) VALUES (9500, 950, 1, 7);
INSERT INTO nfe.nfeduplicatas (id, idnfe, dtavnc, vlrprc) VALUES (9500, 950, '2026-05-01', 7);
INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, situacao) VALUES (951, 1, '55', 1, 99, 'Cancelada');
INSERT INTO nfe.nfeprod (id, idnfe, idprod, vtot) VALUES (9510, 951, 1, 3);
INSERT INTO nfe.nfeduplicatas (id, idnfe, dtavnc, vlrprc) VALUES (9510, 951, '2026-05-01', 3);
)sql");
    const std::string fechada = "NF-e autorizada ou cancelada não pode ser alterada";
    // A draft the session may not write is reported as not found, with no prefix and no hint that
    // it exists. A closed draft of its own is named as such, behind the command's prefix. The last
    // entries cover a missing id, and an id sent as text to a listing counts as missing too.
    const struct {
        const char* Command;
        ordered_json Data;
        std::string Message;
    } refused[] = {
        {"nfe.item_inserir", {{"idnfe", 950}}, "NF-e não encontrada"},
        {"nfe.item_atualizar", {{"item_id", 9500}, {"vtot", 1}}, "Item não encontrado"},
        {"nfe.item_excluir", {{"item_id", 9500}}, "Item não encontrado"},
        {"nfe.item_excluir", {{"item_id", 123456}}, "Item não encontrado"},
        {"nfe.duplicata_inserir", {{"nfe_id", 950}, {"dtavnc", "2026-05-02"}, {"vlrprc", 1}}, "NF-e não encontrada"},
        {"nfe.duplicata_excluir", {{"id", 9500}}, "Duplicata não encontrada"},
        {"nfe.item_inserir", {{"idnfe", 952}}, "NF-e não encontrada"},
        {"nfe.item_atualizar", {{"item_id", 9520}, {"vtot", 1}}, "Item não encontrado"},
        {"nfe.item_excluir", {{"item_id", 9520}}, "Item não encontrado"},
        {"nfe.duplicata_inserir", {{"nfe_id", 952}, {"dtavnc", "2026-05-02"}, {"vlrprc", 1}}, "NF-e não encontrada"},
        {"nfe.duplicata_excluir", {{"id", 9520}}, "Duplicata não encontrada"},
        {"nfe.item_inserir", {{"idnfe", 951}}, "Erro ao inserir item: " + fechada},
        {"nfe.item_atualizar", {{"item_id", 9510}}, "Erro ao atualizar item: " + fechada},
        {"nfe.item_excluir", {{"item_id", 9510}}, "Erro ao excluir item: " + fechada},
        {"nfe.duplicata_inserir", {{"nfe_id", 951}, {"dtavnc", "2026-05-02"}, {"vlrprc", 1}}, "Erro ao inserir duplicata: " + fechada},
        {"nfe.duplicata_excluir", {{"id", 9510}}, "Erro ao excluir duplicata: " + fechada},
        {"nfe.itens_listar", ordered_json::object(), "nfe_id obrigatório"},
        {"nfe.duplicatas_listar", {{"nfe_id", "1"}}, "nfe_id obrigatório"},
        {"nfe.item_atualizar", ordered_json::object(), "item_id obrigatório"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Message);
        const ordered_json r = Call(c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The other group's draft and the cancelled one still have one item and one instalment each,
    // and the items still add up to 7 + 3.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT count(*) FROM nfe.nfeprod WHERE idnfe IN (950, 951)), "
               "(SELECT count(*) FROM nfe.nfeduplicatas WHERE idnfe IN (950, 951)), "
               "(SELECT sum(vtot) FROM nfe.nfeprod WHERE idnfe IN (950, 951)))"),
        "2|2|10.00"
    );
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', id, vtot), ',') FROM nfe.nfeprod WHERE idnfe = "
               "952), (SELECT string_agg(concat_ws(':', id, vlrprc), ',') FROM nfe.nfeduplicatas WHERE idnfe = 952))"),
        "9520:7.00|9520:7.00"
    );
    // Its own company's session writes them.
    EXPECT_EQ(Call("nfe.item_atualizar", {{"item_id", 9520}, {"vtot", 8}}, &Beta)["message"], "Item atualizado");
    // Reading is not refused with an error: a draft out of reach simply lists as empty, although
    // 950 does have an item and an instalment.
    EXPECT_EQ(Call("nfe.itens_listar", {{"nfe_id", 950}})["message"], "0 item(s)");
    EXPECT_EQ(Call("nfe.duplicatas_listar", {{"nfe_id", 950}})["data"]["duplicatas"], ordered_json::array());

    // Items and instalments go with their draft.
    Db().ExecScript(fmt::format("DELETE FROM nfe.nfe WHERE id = {}", id));
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfeprod WHERE idnfe = {}", id)), "0");
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfeduplicatas WHERE idnfe = {}", id)), "0");
}
}  // namespace
