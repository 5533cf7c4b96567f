/*
 * Drives the NF-e consultation commands end to end: a request goes in as JSON, and both the answer
 * and the rows left in PostgreSQL are checked. Apart from one rule test that needs no database,
 * the tests share a fixture whose SetUp seeds documents of two companies, and expected ids,
 * numbers and totals are worked out from those rows. Call sends a command as the first company's
 * user, Ids and IdSet reduce a listing to its document ids, and Scalar reads stored state back.
 * Within a test, steps often build on the rows that earlier steps left, so their order matters.
 */
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "commands/fiscal/uCommandNFeCns.hpp"
#include "server/uModuleTable.hpp"
#include "support/FiscalDb.hpp"

namespace {
// A sort field is accepted only when the whole text equals a listed name, in upper or lower case.
// Nothing is trimmed or cut out: a leading space, a semicolon, a table prefix or an added
// direction makes the name invalid, and so does a real column that is not listed, such as cfop.
TEST(NFeCnsRules, SortColumnsAreOnlyTheListedNames) {
    const struct {
        const char* Campo;
        bool Valido;
    } cases[] = {
        {"demi", true},
        {"NNF", true},
        {"Cli_Nome", true},
        {"vl_doc", true},
        {"mod", true},
        {"cfop", false},
        {"", false},
        {"nnf DESC, id", false},
        {"nnf;", false},
        {" nnf", false},
        {"n.nnf", false},
        {"idnfe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Campo);
        EXPECT_EQ(TCommandNFeCns::CampoValido(c.Campo), c.Valido);
    }
    // The lookup ignores case: the mixed-case and the lower-case command both find a route.
    EXPECT_EQ(FindRoute("NFeCns.Listar").ClassName, "TCommandNFeCns");
    EXPECT_NE(FindRoute("nfecns.listar").Factory, nullptr);
}

// Documents of company 1 (3, 4, 5, 8 active; 6 binned) and of company 2 (7), with items on 3.
class TNFeCns : public TFiscalDbTest {
protected:
    // The base fixture is set up before the first use of Db().
    void SetUp() override {
        TFiscalDbTest::SetUp();
        // Dates are relative to CURRENT_DATE, except document 8's fixed day, which the date-text
        // filters look for. NULLs are deliberate: document 4 has no status and 5 has neither model
        // nor series, so the defaults get exercised. vl_doc is written last, after items and
        // instalments, so the stored totals are exactly those of the CASE. Explicit ids do not
        // advance the sequence, hence the setval: the next drawn id is 101 and cannot collide with
        // 3 to 8.
        Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (id, idemp, nnf, serie, mod, demi, dsaient, cli_nome, cli_cnpjcpf, situacao, idnfe, nprot, tpamb,
                     idvnd, status, cfop, icmsst, vl_merc)
VALUES (3, 1, 10, 1, '55', CURRENT_DATE, CURRENT_DATE, 'Maria Souza', '12345678909', 'Autorizada',
        '35261211222333000181550010000000101000000AAA', '135260000000001', 2, 40, 'A', 5102, TRUE, 80.456),
       (4, 1, 15, 1, '65', CURRENT_DATE, NULL, 'José Lima', '98765432100', 'Em Digitação', NULL, NULL, 1, NULL,
        NULL, NULL, FALSE, NULL),
       (5, 1, 20, NULL, NULL, CURRENT_DATE - 1, NULL, 'Ana', '', 'Rejeitada', NULL, NULL, 2, NULL, 'A', NULL,
        NULL, NULL),
       (6, 1, 12, 1, '55', CURRENT_DATE, NULL, 'Maria Lixeira', '', 'Em Digitação', NULL, NULL, 2, NULL, 'L', NULL,
        NULL, NULL),
       (7, 2, 30, 1, '55', CURRENT_DATE, NULL, 'Maria Beta', '', 'Em Digitação', NULL, NULL, 2, NULL, 'A', NULL,
        NULL, NULL),
       (8, 1, 25, 1, '55', DATE '2026-01-15', NULL, 'Carlos', '', 'Cancelada', NULL, NULL, 2, NULL, 'A', NULL,
        NULL, NULL);
INSERT INTO nfe.nfeprod (idnfe, idprod, qtda, vtot, vl_frete, vicmsst, vicms)
VALUES (3, 1, 1, 60, 4, 2, 7.2), (3, 2, 1, 40, 6, 3, NULL);
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'BOLETO');
INSERT INTO nfe.nfeduplicatas (idnfe, idtipdoc, dtavnc, vlrprc) VALUES (3, 1, CURRENT_DATE + 30, 100);
UPDATE nfe.nfe SET vl_doc = CASE id WHEN 3 THEN 100 WHEN 4 THEN 250.50 WHEN 5 THEN 75 ELSE 10 END;
SELECT setval(pg_get_serial_sequence('nfe.nfe', 'id'), 100);
)sql");
    }

    // Requests go out as the Alfa user, who acts for company 1 and is user 1 in the rows the
    // commands write. Commands without parameters get an empty object.
    ordered_json Call(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return Request(Alfa, command, data);
    }

    // The ids of a listing, in its order.
    std::vector<int> Ids(const ordered_json& data) {
        // The check on the status is an EXPECT because gtest's ASSERT macros return without a
        // value and do not compile in a function that returns one.
        const ordered_json r = Call("nfecns.listar", data);
        EXPECT_EQ(r["status"], "success") << r.dump();
        std::vector<int> ids;
        for (const ordered_json& n : r["data"]["nfes"]) ids.push_back(n["id"].get<int>());
        return ids;
    }
    // For filters, where only membership matters. Order and repeats are lost in the set, so a test
    // of sorting has to use Ids.
    std::set<int> IdSet(const ordered_json& data) {
        const std::vector<int> ids = Ids(data);
        return {ids.begin(), ids.end()};
    }
};

// Of the seeded rows only 3 and 4 qualify: 5 is from yesterday, 6 is in the bin, 7 belongs to
// company 2 and 8 has a fixed date.
TEST_F(TNFeCns, DefaultListIsTodaysActiveDocumentsOfTheCompany) {
    const ordered_json r = Call("nfecns.listar");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "2 NF-e(s) encontrada(s)");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["total_registros"], 2);
    // The total adds the stored values, 100 + 250.50. The freight that document 3's own row shows
    // on top, 110 instead of 100, is not part of it.
    EXPECT_DOUBLE_EQ(d["vl_total"].get<double>(), 350.5);
    EXPECT_EQ(d["offset"], 0);
    EXPECT_EQ(d["limite"], 50);
    EXPECT_EQ(d["lixeira"], false);
    ASSERT_EQ(d["nfes"].size(), 2u);
    EXPECT_EQ(d["nfes"][0]["id"], 4);  // same day: the newer id first
    const ordered_json& n3 = d["nfes"][1];
    EXPECT_EQ(n3["id"], 3);
    // Series, model and CFOP are answered as text although series and CFOP are inserted as
    // numbers, while the boolean icmsst becomes 1.
    EXPECT_EQ(n3["serie"], "1");
    EXPECT_EQ(n3["mod"], "55");
    EXPECT_EQ(n3["cfop"], "5102");
    EXPECT_EQ(n3["icmsst"], 1);
    EXPECT_EQ(n3["status"], "A");
    // The expected day is formatted by the database, so it comes from the same clock that dated
    // the seeded rows.
    EXPECT_EQ(n3["demi"], Scalar("SELECT to_char(CURRENT_DATE, 'DD/MM/YYYY') || ' 00:00'"));
    EXPECT_DOUBLE_EQ(n3["vl_doc"].get<double>(), 110);  // stored 100 (the items' ST 5 inside it) + freight 10
    // Freight, ST and ICMS are sums over the two items: 4 + 6, 2 + 3, and 7.2 plus a NULL that
    // does not void the sum.
    EXPECT_DOUBLE_EQ(n3["vl_frete"].get<double>(), 10);
    EXPECT_DOUBLE_EQ(n3["vlricmsst"].get<double>(), 5);
    EXPECT_DOUBLE_EQ(n3["vlricms"].get<double>(), 7.2);
    // 80.456 was inserted; the answer carries two decimals.
    EXPECT_DOUBLE_EQ(n3["vl_merc"].get<double>(), 80.46);
    // Document 4 shows what NULL columns become: text fields turn into an empty string or "0" and
    // numbers into 0, so the client gets no null here. With no items there is no freight to add,
    // and vl_doc stays at the stored 250.50.
    const ordered_json& n4 = d["nfes"][0];
    EXPECT_EQ(n4["status"], "A");  // NULL counts as active
    EXPECT_EQ(n4["cfop"], "0");
    EXPECT_EQ(n4["dsaient"], "");
    EXPECT_EQ(n4["cstat"], 0);
    EXPECT_DOUBLE_EQ(n4["vl_doc"].get<double>(), 250.5);
}

TEST_F(TNFeCns, FilterTypes) {
    // Yesterday as ISO text, taken from the database so that it agrees with the CURRENT_DATE - 1
    // of document 5.
    const std::string ontem = Scalar("SELECT CAST(CURRENT_DATE - 1 AS text)");
    // Text filters match a part of the formatted value: "0.50" finds 250.50 and "15/01" finds
    // 15/01/2026. Number "2" finds 20 and 25 but not 12, which is in the bin. The cases from
    // "environment" on use a number range with only an upper limit of 99, which takes in all
    // active documents of the company, 3, 4, 5 and 8, so that what drops out is due to the extra
    // filter alone.
    const struct {
        const char* Name;
        ordered_json Data;
        // Compared without order; sorting has its own test.
        std::set<int> Expected;
    } cases[] = {
        {"0: today", {{"tipo_filtro", 0}}, {3, 4}},
        {"unknown type: today", {{"tipo_filtro", 99}}, {3, 4}},
        {"1: name in any case", {{"tipo_filtro", 1}, {"filtro", "maria"}}, {3}},
        {"1: CNPJ/CPF", {{"tipo_filtro", 1}, {"filtro", "4321"}}, {4}},
        {"1: value", {{"tipo_filtro", 1}, {"filtro", "0.50"}}, {4}},
        {"1: date", {{"tipo_filtro", 1}, {"filtro", "15/01/2026"}}, {8}},
        {"2: id", {{"tipo_filtro", 2}, {"filtro", "5"}}, {5}},
        {"3: number", {{"tipo_filtro", 3}, {"filtro", "2"}}, {5, 8}},
        {"4: CNPJ/CPF", {{"tipo_filtro", 4}, {"filtro", "987"}}, {4}},
        {"5: name", {{"tipo_filtro", 5}, {"filtro", "lima"}}, {4}},
        {"6: value", {{"tipo_filtro", 6}, {"filtro", "250"}}, {4}},
        {"7: date", {{"tipo_filtro", 7}, {"filtro", "15/01"}}, {8}},
        {"8: period", {{"tipo_filtro", 8}, {"data1", ontem}, {"data2", ""}}, {3, 4, 5}},
        {"8: period without dates is today", {{"tipo_filtro", 8}}, {3, 4}},
        {"9: number range", {{"tipo_filtro", 9}, {"num_inicial", 10}, {"num_final", 20}}, {3, 4, 5}},
        {"9: number range in the bin",
         {{"tipo_filtro", 9}, {"num_inicial", 10}, {"num_final", 20}, {"lixeira", true}},
         {6}},
        {"10: access key", {{"tipo_filtro", 10}, {"filtro", "AAA"}}, {3}},
        {"11: sales order", {{"tipo_filtro", 11}, {"idvnd", 40}}, {3}},
        {"11: sales order as text", {{"tipo_filtro", 11}, {"idvnd", "40"}}, {3}},
        {"environment", {{"tipo_filtro", 9}, {"num_final", 99}, {"ambiente", 1}}, {4}},
        {"situation", {{"tipo_filtro", 9}, {"num_final", 99}, {"situacao", " Rejeitada "}}, {5}},
        {"model as text", {{"tipo_filtro", 9}, {"num_final", 99}, {"mod", "65"}}, {4}},
        {"model 55 counts NULL", {{"tipo_filtro", 9}, {"num_final", 99}, {"mod", "55"}}, {3, 5, 8}},
        {"model as number is ignored", {{"tipo_filtro", 9}, {"num_final", 99}, {"mod", 65}}, {3, 4, 5, 8}},
        {"other model text is ignored", {{"tipo_filtro", 9}, {"num_final", 99}, {"mod", "57"}}, {3, 4, 5, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IdSet(c.Data), c.Expected);
    }
}

TEST_F(TNFeCns, SortingAndPaging) {
    // Numbers 10, 15 and 20 belong to documents 3, 4 and 5. The first two are of today and 5 is of
    // yesterday, so ordering by number and ordering by date give different results.
    const ordered_json range = {{"tipo_filtro", 9}, {"num_inicial", 10}, {"num_final", 20}};
    // A direction other than ASC, in any case, sorts descending, as "crescente" shows. When the
    // field is refused the date takes over, and the id that breaks ties follows the same
    // direction: ascending gives 5, 3, 4 and descending 4, 3, 5.
    const struct {
        const char* Campo;
        const char* Ordem;
        std::vector<int> Expected;
    } cases[] = {
        {"nnf", "asc", {3, 4, 5}},
        {"NNF", "ASC", {3, 4, 5}},
        {"nnf", "crescente", {5, 4, 3}},
        {"nnf DESC, id", "asc", {5, 3, 4}},  // refused: demi ascending, then id
        {"cfop", "desc", {4, 3, 5}},         // refused: demi descending
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Campo) + " " + c.Ordem);
        ordered_json data = range;
        data["campo"] = c.Campo;
        data["ordem"] = c.Ordem;
        EXPECT_EQ(Ids(data), c.Expected);
    }
    ordered_json page = range;
    // One row per page, skipping one: of the numbers 10, 15, 20 the page holds 15, document 4. The
    // message still counts all three matches, not the rows of the page.
    page.update({{"campo", "nnf"}, {"ordem", "ASC"}, {"limite", 1}, {"offset", 1}});
    const ordered_json r = Call("nfecns.listar", page);
    EXPECT_EQ(r["message"], "3 NF-e(s) encontrada(s)");
    ASSERT_EQ(r["data"]["nfes"].size(), 1u);
    EXPECT_EQ(r["data"]["nfes"][0]["id"], 4);
    // Limits above 200 are cut to 200, while 0 is treated as not given and becomes the default of
    // 50.
    page.update({{"limite", 500}, {"offset", 0}});
    EXPECT_EQ(Call("nfecns.listar", page)["data"]["limite"], 200);
    page["limite"] = 0;
    EXPECT_EQ(Call("nfecns.listar", page)["data"]["limite"], 50);
}

TEST_F(TNFeCns, BinAndRestoreKeepTheCountOfIdsAndRecreateTheIndexRow) {
    // An id named twice is one document: counted once.
    const ordered_json bin = Call("nfecns.excluir", {{"ids", {4, "x", -1, 7, "2.5", "4", 4}}});
    // Of the seven entries only 4 and 7 survive: "x", -1 and "2.5" are not positive integers and
    // are dropped without an error, and the text "4" is read as the number 4, a repeat.
    ASSERT_EQ(bin["status"], "success") << bin.dump();
    EXPECT_EQ(bin["message"], "2 NF-e(s) movida(s) para lixeira");
    EXPECT_EQ(bin["data"]["ids"], "4,7");
    // count is the number of distinct ids asked for, which the message repeats; alteradas is the
    // number of rows really changed.
    EXPECT_EQ(bin["data"]["count"], 2);
    EXPECT_EQ(bin["data"]["alteradas"], 1);  // 7 belongs to another company
    EXPECT_EQ(Scalar("SELECT concat_ws('|', status, iduserdel) FROM nfe.nfe WHERE id = 4"), "L|1");
    // In LIKE each underscore stands for one character, so this checks the shape of the date and
    // time without depending on the clock.
    EXPECT_EQ(Scalar("SELECT histcmp LIKE 'Excluído em __/__/____ __:__:__ %' FROM nfe.nfe WHERE id = 4"), "t");
    EXPECT_EQ(Scalar("SELECT status FROM nfe.nfe WHERE id = 7"), "A");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "0");  // the bin leaves the index alone
    // Ids that name no active draft of the company (another company's, missing, already binned) move nothing: an
    // error, the other company's answered as a missing one.
    for (const std::string_view ids : {"7", "9999", "4,7"}) {
        // The message lists the ids asked for as they came, so it does not tell which of them
        // belongs to another company.
        SCOPED_TRACE(ids);
        const ordered_json r = Call("nfecns.excluir", {{"ids", ordered_json::parse("[" + std::string(ids) + "]")}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], fmt::format("NF-e não encontrada entre as ativas da empresa (ids {})", ids));
    }
    // Read in id order, "LA" means 4 is still binned and 7 still active: the refused calls changed
    // neither.
    EXPECT_EQ(Scalar("SELECT string_agg(status, '' ORDER BY id) FROM nfe.nfe WHERE id IN (4, 7)"), "LA");

    // Missing, empty, holding no usable id, or not an array at all: the four shapes get the same
    // answer from both commands. 0 counts as unusable because ids start at 1.
    for (const ordered_json& data :
         {ordered_json::object(),
          ordered_json{{"ids", ordered_json::array()}},
          ordered_json{{"ids", {0, "abc"}}},
          ordered_json{{"ids", "3"}}}) {
        SCOPED_TRACE(data.dump());
        for (const char* command : {"nfecns.excluir", "nfecns.restaurar"}) {
            const ordered_json r = Call(command, data);
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], "Parâmetro \"ids\" obrigatório (array de inteiros não vazio)");
        }
    }

    const ordered_json back = Call("nfecns.restaurar", {{"ids", {"4", 6, 3, 6}}});
    ASSERT_EQ(back["status"], "success") << back.dump();
    EXPECT_EQ(back["message"], "3 NF-e(s) restaurada(s) da lixeira");
    // Ids keep the order of their first appearance, and the second 6 is dropped.
    EXPECT_EQ(back["data"]["ids"], "4,6,3");
    EXPECT_EQ(back["data"]["count"], 3);
    EXPECT_EQ(back["data"]["alteradas"], 2);  // 3 was not in the bin
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', id, status), ',' ORDER BY id) FROM nfe.nfe WHERE id IN (4, 6)"),
        "4|A,6|A"
    );
    // The history is appended to: the note of the restore follows the note of the binning instead
    // of replacing it.
    EXPECT_EQ(Scalar("SELECT histcmp LIKE 'Excluído em %Restaurado em %' FROM nfe.nfe WHERE id = 4"), "t");
    // Restored drafts without an index row get one; a second restore adds none.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', id_documento, tipo, numero, status_fiscal, chave), ',' "
               "ORDER BY id_documento) FROM fiscal.documento"),
        "4|NFCE|15|RASCUNHO,6|NFE|12|RASCUNHO"
    );
    // The index holds two rows at this point, for 4 and 6. Document 3 was named in the restore but
    // was not in the bin, so it got none. Another round trip of 4 must leave the count at 2.
    Call("nfecns.excluir", {{"ids", {4}}});
    Call("nfecns.restaurar", {{"ids", {4}}});
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento"), "2");
}

// A draft whose number was voided (or is claimed by a voiding out at the service) while it lay in the bin stays there;
// a voiding of another model or series does not hold it, and the others of the list come back.
TEST_F(TNFeCns, RestoreKeepsInTheBinADraftWhoseNumberWasVoided) {
    Call("nfecns.restaurar", {{"ids", {3}}});  // the voidings' table exists from here on
    struct TCase {
        std::string_view Name;
        // Pasted as it stands into the VALUES list after the company, so it has to follow the
        // column order of the INSERT below and be valid SQL.
        std::string_view Inutilizacao;  // serie, num_ini, num_fin, modelo, cstat, em_processamento
        // Status and Message belong to the answer. Situacao is the letter expected in the
        // document's status column afterwards, L for binned and A for active, not its situacao
        // column.
        std::string_view Status, Message, Situacao;
    };
    // Document 6 is number 12 of series 1, model 55. A voiding holds it when all three match and
    // it is either completed, cstat 102 here, or still unanswered, with no cstat and an 'infinity'
    // mark.
    const TCase cases[] = {
        {"voided",
         "1, 10, 12, 55, 102, NULL",
         "error",
         "NF-e 6 não foi restaurada: Número 12 da série 1 está inutilizado (inutilização dos números 10 a 12): a NF-e "
         "não pode ser restaurada",
         "L"},
        {"claimed by a voiding awaiting confirmation",
         "1, 12, 12, 55, NULL, 'infinity'",
         "error",
         "NF-e 6 não foi restaurada: Número 12 da série 1 está em inutilização (inutilização dos números 12 a 12): a "
         "NF-e não pode ser restaurada",
         "L"},
        {"voided for the NFC-e model",
         "1, 12, 12, 65, 102, NULL",
         "success",
         "1 NF-e(s) restaurada(s) da lixeira",
         "A"},
        {"voided in another series", "2, 12, 12, 55, 102, NULL", "success", "1 NF-e(s) restaurada(s) da lixeira", "A"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from one voiding only and from document 6 back in the bin, since the
        // cases that succeed take it out.
        Db().ExecScript(fmt::format(
            "DELETE FROM nfe.inutilizacao; UPDATE nfe.nfe SET status = 'L' WHERE id = 6; "
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, modelo, cstat, em_processamento) "
            "VALUES (1, {})",
            c.Inutilizacao
        ));
        const ordered_json r = Call("nfecns.restaurar", {{"ids", {6}}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(Scalar("SELECT status FROM nfe.nfe WHERE id = 6"), c.Situacao);
    }
    // A partial restore names the draft that stayed.
    Db().ExecScript(
        "UPDATE nfe.nfe SET status = 'L' WHERE id IN (4, 6); DELETE FROM nfe.inutilizacao; "
        "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, modelo, cstat) VALUES (1, 1, 12, 12, 55, 102)"
    );
    // Document 4 is number 15 of model 65, out of the voiding's reach, so it comes back. One
    // restored document is enough for the answer to be a success, with the one held back listed in
    // recusadas; alone, the same refusal is an error.
    const ordered_json parcial = Call("nfecns.restaurar", {{"ids", {4, 6}}});
    EXPECT_EQ(parcial["status"], "success") << parcial.dump();
    EXPECT_EQ(parcial["data"]["alteradas"], 1);
    EXPECT_EQ(parcial["data"]["recusadas"][0]["id"], 6);
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', id, status), ',' ORDER BY id) FROM nfe.nfe WHERE id IN (4, 6)"),
        "4|A,6|L"
    );
}

TEST_F(TNFeCns, DuplicateCopiesTheDraftAsTheNextNumber) {
    // A copy keeps the document's sale, which holds one live document: while NF-e 3 is in force it is refused.
    const ordered_json emVigor = Call("nfecns.duplicar", {{"nfe_id", 3}});
    // Only a part of the message is compared, so text around it may change.
    EXPECT_EQ(emVigor["status"], "error");
    EXPECT_NE(
        emVigor["message"].get<std::string>().find(
            "A venda já possui um documento fiscal (NF-e ou NFC-e) em preparação, em processamento ou autorizado"
        ),
        std::string::npos
    ) << emVigor.dump();
    // Cancelled, it is copied to be issued again for its sale.
    Db().ExecScript("UPDATE nfe.nfe SET situacao = 'Cancelada' WHERE id = 3");
    // The cancelled document no longer blocks its sale, and the copy keeps sale 40.
    const ordered_json r = Call("nfecns.duplicar", {{"nfe_id", 3}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const int novo = r["data"]["nfe_id_novo"];
    EXPECT_EQ(r["data"]["nfe_id_original"], 3);
    EXPECT_EQ(r["message"], fmt::format("NF-e duplicada com sucesso | Original: 3 → Nova: {}", novo));
    // Next number of company 1, model 55, series 1: the binned 12 and the cancelled 25 count too.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', idemp, mod, serie, nnf, situacao, status, cstat, cli_nome, idvnd, "
            "COALESCE(idnfe, '-'), COALESCE(nprot, '-'), demi = CURRENT_DATE) FROM nfe.nfe WHERE id = {}",
            novo
        )),
        "1|55|1|26|Em Digitação|A|0|Maria Souza|40|-|-|t"
    );
    // Items and instalments are copied, not moved: the new draft has two items and the 100.00
    // instalment, and the original still has its own two items.
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfeprod WHERE idnfe = {}", novo)), "2");
    EXPECT_EQ(Scalar(fmt::format("SELECT sum(vlrprc) FROM nfe.nfeduplicatas WHERE idnfe = {}", novo)), "100.00");
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.nfeprod WHERE idnfe = 3"), "2");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', tipo, numero, status_fiscal) FROM fiscal.documento WHERE id_documento = {}", novo
        )),
        "NFE|26|RASCUNHO"
    );
    // While the original's send or cancellation may reach the authority, no copy is made: it could go out as a
    // second invoice of the sale.
    const std::string copias = Scalar("SELECT count(*) FROM nfe.nfe");
    // The mark in em_processamento picks the message: 'infinity' means an answer is still awaited,
    // a current time that another request is at work. aguarda_confirmacao is the same in both
    // rounds.
    for (const char* marca : {"'infinity'", "LOCALTIMESTAMP"}) {
        SCOPED_TRACE(marca);
        Db().ExecScript(fmt::format(
            "UPDATE nfe.nfe SET em_processamento = {}, aguarda_confirmacao = 'cancelar' WHERE id = 5", marca
        ));
        EXPECT_EQ(
            Call("nfecns.duplicar", {{"nfe_id", 5}})["message"],
            std::string(marca) == "LOCALTIMESTAMP"
                ? "NF-e em processamento por outra requisição: aguarde o retorno"
                : "NF-e aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"
        );
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.nfe"), copias);
    // A copy never takes the original's wait or verdicts: it is a draft that never left, free to edit and to bin.
    Db().ExecScript(
        "UPDATE nfe.nfe SET em_processamento = NULL, aguarda_confirmacao = 'transmitir', "
        "nprot_cancelamento = '135260000000999', nrcb = '351000000000001' WHERE id = 5"
    );
    // With em_processamento cleared the copy is allowed even though aguarda_confirmacao is still
    // set, so it is the former that blocks. Document 5 has neither model nor series; its copy is
    // numbered under model 55, series 1, and takes 27 after the 26 made above.
    const ordered_json limpa = Call("nfecns.duplicar", {{"nfe_id", 5}});
    ASSERT_EQ(limpa["status"], "success") << limpa.dump();
    const int copia = limpa["data"]["nfe_id_novo"];
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', situacao, em_processamento IS NULL, aguarda_confirmacao IS NULL, "
            "nprot_cancelamento IS NULL, nrcb IS NULL) FROM nfe.nfe WHERE id = {}",
            copia
        )),
        "Em Digitação|t|t|t|t"
    );
    // Clearing happens on the copy only; the original keeps its pending state.
    EXPECT_EQ(Scalar("SELECT aguarda_confirmacao FROM nfe.nfe WHERE id = 5"), "transmitir");
    const ordered_json lixeira = Call("nfecns.excluir", {{"ids", {copia}}});
    EXPECT_EQ(lixeira["status"], "success") << lixeira.dump();
    // A copy is numbered as a new draft is: past the numbers of model 55, series 1 voided, or claimed by a voiding
    // out at the service, which no draft could ever be signed under. Each case's copy goes to the bin after it.
    const struct {
        const char* Name;
        const char* Inutilizacao;  // serie, num_ini, num_fin, modelo, cstat, em_processamento
        // The numbers form a chain, since voidings are not deleted between cases and a binned copy
        // keeps its number. After 27, the voided 28 and 29 give 30; 31 is claimed, so 32; 33 stays
        // usable because the refusal voided nothing; 34 is voided in another series only; 35 and
        // 36 are voided for every model, so 37; 38 is voided for model 65 only. Inserting or
        // reordering a case shifts the ones after it.
        int Numero;
    } voided[] = {
        {"a voided number and the next", "1, 28, 29, 55, 102, NULL", 30},
        {"a number claimed by a voiding out at the service", "1, 31, 31, 55, NULL, 'infinity'", 32},
        {"a voiding the authority refused", "1, 33, 33, 55, 241, NULL", 33},
        {"another series' voided number", "2, 34, 34, 55, 102, NULL", 34},
        {"a voiding of every model", "1, 35, 36, NULL, 102, NULL", 37},
        {"an NFC-e's voided number", "1, 38, 38, 65, 102, NULL", 38},
    };
    for (const auto& c : voided) {
        SCOPED_TRACE(c.Name);
        Db().ExecScript(fmt::format(
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, modelo, cstat, em_processamento) "
            "VALUES (1, {})",
            c.Inutilizacao
        ));
        const ordered_json d = Call("nfecns.duplicar", {{"nfe_id", 5}});
        ASSERT_EQ(d["status"], "success") << d.dump();
        const int n = d["data"]["nfe_id_novo"];
        EXPECT_EQ(Scalar(fmt::format("SELECT nnf FROM nfe.nfe WHERE id = {}", n)), std::to_string(c.Numero));
        // The index row of the copy has to carry the same number as the document.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT numero FROM fiscal.documento WHERE id_documento = {} AND tipo = 'NFE'", n)),
            std::to_string(c.Numero)
        );
        EXPECT_EQ(Call("nfecns.excluir", {{"ids", {n}}})["status"], "success");
    }

    // Unlike the ids lists, nfe_id must be a JSON number: the text "3" counts as missing. A
    // document of another company gets the same answer as a binned one.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"no id", ordered_json::object(), "Parâmetro nfe_id obrigatório"},
        {"id as text", {{"nfe_id", "3"}}, "Parâmetro nfe_id obrigatório"},
        {"binned", {{"nfe_id", 6}}, "NF-e não encontrada ou já está na lixeira (nfe_id=6)"},
        {"other company", {{"nfe_id", 7}}, "NF-e não encontrada ou já está na lixeira (nfe_id=7)"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json answer = Call("nfecns.duplicar", c.Data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // From here on the database function that makes the copy is replaced, which lasts for the rest
    // of the test, so checks that need real copies belong above this point. Document 4 is a draft
    // without a sale, so none of the earlier refusals stops the call before the function.
    Db().ExecScript(
        "CREATE OR REPLACE FUNCTION nfe.duplicar_nfe_simples(p_id INTEGER) RETURNS INTEGER "
        "LANGUAGE sql AS $$ SELECT 0 $$"
    );
    // A function that returns 0 created nothing, and the command reports it instead of answering
    // with id 0.
    EXPECT_EQ(Call("nfecns.duplicar", {{"nfe_id", 4}})["message"], "Stored procedure não retornou ID válido");
    Db().ExecScript(
        "CREATE OR REPLACE FUNCTION nfe.duplicar_nfe_simples(p_id INTEGER) RETURNS INTEGER "
        "LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'sem cópia'; END $$"
    );
    const std::string falha = Call("nfecns.duplicar", {{"nfe_id", 4}})["message"];
    // rfind with position 0 tests for a prefix. The database's own text has to follow it, so that
    // the cause reaches the user.
    EXPECT_EQ(falha.rfind("Erro ao duplicar NF-e: ", 0), 0u) << falha;
    EXPECT_NE(falha.find("sem cópia"), std::string::npos) << falha;
}

// Shows that numbering waits for a transaction that holds the lock of the same company, model and
// series. The highest number is 25; a copy that did not wait would take 26, the number inserted
// here meanwhile.
TEST_F(TNFeCns, DuplicateTakesTheDraftNumberingLock) {
    // Its sale holds one live document: the copy of one in force would be a second.
    Db().ExecScript("UPDATE nfe.nfe SET situacao = 'Cancelada' WHERE id = 3");
    Db().ExecScript("BEGIN");
    // The key is built from model and series, with the company as the second part. It must be the
    // same key the command uses, or the two would not wait for each other. A transaction-level
    // lock has no unlock call: it is held until the COMMIT.
    Db().ExecScript("SELECT pg_advisory_xact_lock(hashtext('nfe.nfe:55:1'), 1)");
    ordered_json answer;
    // The call blocks until the lock is free, so it needs its own thread. answer is written there
    // and may be read only after the join. No ASSERT may stand before the join either: leaving the
    // test with the thread unjoined ends the whole process.
    std::thread duplicator([&] { answer = Call("nfecns.duplicar", {{"nfe_id", 3}}); });
    // Bounds the wait below: if the copy never queues for the lock, the test goes on after two
    // minutes and fails on its checks instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Other tests share the cluster: only this database's waits count.
    while (Scalar("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                  "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Inserted once the copy is seen waiting, or the deadline has passed, and while the lock is
    // still held. The COMMIT then publishes 26 and releases the lock together, so the copy reads
    // 26 as the highest and takes 27.
    Db().ExecScript("INSERT INTO nfe.nfe (idemp, mod, serie, nnf) VALUES (1, '55', 1, 26)");
    Db().ExecScript("COMMIT");
    duplicator.join();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(
        Scalar(fmt::format("SELECT nnf FROM nfe.nfe WHERE id = {}", answer["data"]["nfe_id_novo"].get<int>())), "27"
    );
}

TEST_F(TNFeCns, QueueEntryOfADocument) {
    // Document 4 has two entries, a failed one and a later authorised one, and document 5 has one
    // that has not ended.
    Db().ExecScript(R"sql(
INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, iddocumento, modelo, status, cstat, tentativas, inicio, fim,
                                       mensagem)
VALUES (1, 40, 4, 65, 'ERRO', 204, 3, '2026-03-10 09:00:00', '2026-03-10 09:00:05', 'antiga'),
       (1, 40, 4, 65, 'AUTORIZADO', 100, 5, '2026-03-10 10:00:00', '2026-03-10 10:00:42.7', 'Autorizado'),
       (1, 41, 5, 55, 'TRANSMITINDO', NULL, 3, '2026-03-11 08:00:00', NULL, 'Transmitindo à SEFAZ');
)sql");
    // A document that was never queued is not an error: the entry is an empty object and the steps
    // an empty array.
    const ordered_json nunca = Call("nfecns.fila", {{"nfe_id", 3}});
    ASSERT_EQ(nunca["status"], "success") << nunca.dump();
    EXPECT_EQ(nunca["data"]["fila"], ordered_json::object());
    EXPECT_EQ(nunca["data"]["etapas"], ordered_json::array());

    // The later entry answers for the document, with 5 attempts rather than the 3 of the failed
    // one.
    const ordered_json fila = Call("nfecns.fila", {{"nfe_id", 4}})["data"]["fila"];
    EXPECT_EQ(fila["idpedido"], 40);
    EXPECT_EQ(fila["status"], "AUTORIZADO");
    EXPECT_EQ(fila["cstat"], 100);
    EXPECT_EQ(fila["tentativas"], 5);
    EXPECT_EQ(fila["inicio"], "2026-03-10T10:00:00Z");
    // Fractions of a second are cut, not rounded: 42.7 gives second 42 in the end time and a
    // duration of 42.
    EXPECT_EQ(fila["fim"], "2026-03-10T10:00:42Z");
    EXPECT_EQ(fila["duracao_s"], 42);
    const ordered_json andamento = Call("nfecns.fila", {{"nfe_id", 5}})["data"]["fila"];
    // Without an end there is no duration either: both are null, so an entry still running cannot
    // be taken for one that took 0 seconds.
    EXPECT_TRUE(andamento["fim"].is_null());
    EXPECT_TRUE(andamento["duracao_s"].is_null());

    // Document 7 exists, but in company 2, and is answered as if it did not.
    EXPECT_EQ(Call("nfecns.fila", {{"nfe_id", 7}})["message"], "Documento não encontrado");
    EXPECT_EQ(Call("nfecns.fila")["message"], "Parâmetro nfe_id obrigatório");
}

TEST_F(TNFeCns, KpisOverAPeriod) {
    // Without dates the period is today: document 3, authorised, and the draft 4, which counts
    // only in the total.
    const ordered_json hoje = Call("nfecns.kpis");
    ASSERT_EQ(hoje["status"], "success") << hoje.dump();
    EXPECT_EQ(
        hoje["data"],
        (ordered_json{
            {"nfe_autorizadas", 1}, {"nfce_autorizadas", 0}, {"rejeitadas", 0}, {"canceladas", 0}, {"total_hoje", 2}})
    );
    Db().ExecScript("UPDATE nfe.nfe SET situacao = 'Autorizada' WHERE id IN (4, 6, 7)");  // 6 binned, 7 company 2
    // An empty data2 does not cut off today. Documents 3 and 4 are the authorised ones of models
    // 55 and 65, 5 is rejected and 8 cancelled. total_hoje covers the requested period, 4 here, in
    // spite of its key.
    const ordered_json periodo = Call("nfecns.kpis", {{"data1", "2000-01-01"}, {"data2", ""}});
    EXPECT_EQ(
        periodo["data"],
        (ordered_json{
            {"nfe_autorizadas", 1}, {"nfce_autorizadas", 1}, {"rejeitadas", 1}, {"canceladas", 1}, {"total_hoje", 4}})
    );
    // Text that is not a date comes back as an error with this prefix.
    const std::string erro = Call("nfecns.kpis", {{"data1", "amanhã"}})["message"];
    EXPECT_EQ(erro.rfind("Erro ao calcular KPIs: ", 0), 0u) << erro;
}

TEST_F(TNFeCns, QueueMonitor) {
    // 20 entries of today for company 1 (the newest first by start), one of company 2, one of yesterday.
    Db().ExecScript(R"sql(
INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, iddocumento, modelo, status, inicio, mensagem, duracao_s)
SELECT 1, 100 + g, CASE WHEN g = 20 THEN 4 END, CASE WHEN g % 2 = 0 THEN 55 END,
       (ARRAY['PENDENTE', 'ERRO', 'AUTORIZADO', 'XYZ'])[g % 4 + 1],
       date_trunc('day', LOCALTIMESTAMP) + make_interval(secs => g),
       'm' || g, CASE WHEN g % 4 = 2 THEN g / 2.0 END
  FROM generate_series(1, 20) g;
INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, modelo, status, inicio)
VALUES (2, 900, 55, 'ERRO', LOCALTIMESTAMP), (1, 901, 55, 'ERRO', LOCALTIMESTAMP - INTERVAL '1 day');
)sql");
    // PostgreSQL arrays start at 1, so g % 4 + 1 walks the four statuses: multiples of 4 are
    // PENDENTE, 1, 5, 9, 13, 17 are ERRO, 2, 6, 10, 14, 18 are AUTORIZADO and the remaining five
    // have the unlisted XYZ.
    const ordered_json r = Call("nfecns.monitorfila", {{"limite", 500}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Monitor de fila retornado");
    const ordered_json& d = r["data"];
    EXPECT_EQ(
        d["contagens"],
        (ordered_json{
            {"PENDENTE", 5},
            {"GERANDO_XML", 0},
            {"ASSINANDO", 0},
            {"TRANSMITINDO", 0},
            {"CONSULTANDO", 0},
            {"AUTORIZADO", 5},
            {"ERRO", 5}})
    );
    // The unlisted status still counts here, so the total is 20 while the counts by status add up
    // to 15. The entries of company 2 and of yesterday are left out.
    EXPECT_EQ(d["metricas"]["total_hoje"], 20);
    EXPECT_EQ(d["metricas"]["autorizados"], 5);
    EXPECT_EQ(d["metricas"]["erros"], 5);
    // Authorised entries 2, 6, 10, 14, 18: durations 1, 3, 5, 7, 9.
    EXPECT_DOUBLE_EQ(d["metricas"]["duracao_media"].get<double>(), 5);
    EXPECT_DOUBLE_EQ(d["metricas"]["duracao_minima"].get<double>(), 1);
    EXPECT_DOUBLE_EQ(d["metricas"]["duracao_maxima"].get<double>(), 9);
    // A limit of 500 is brought down to 15, although 20 entries qualify.
    ASSERT_EQ(d["ultimas"].size(), 15u);
    // Entry 20 is the only one tied to a document, number 15, whose customer it shows. The model
    // is the queue entry's 55, not the document's 65. Starts are counted in seconds from midnight,
    // hence 00:00:20.
    const ordered_json& ultima = d["ultimas"][0];
    EXPECT_EQ(ultima["idpedido"], 120);
    EXPECT_EQ(ultima["modelo"], 55);
    EXPECT_EQ(ultima["numero"], "15");
    EXPECT_EQ(ultima["cliente"], "José Lima");
    EXPECT_EQ(ultima["hora"], "00:00:20");
    EXPECT_EQ(d["ultimas"][1]["modelo"], 55);  // default for an entry without model
    EXPECT_EQ(d["ultimas"][1]["numero"], "");
    // The third newest is entry 18, authorised, with 18 / 2 seconds.
    EXPECT_DOUBLE_EQ(d["ultimas"][2]["duracao_s"].get<double>(), 9);
    ASSERT_EQ(d["ultimos_erros"].size(), 5u);
    // The errors have their own list, newest first: entries 17, 13, 9, 5 and 1.
    EXPECT_EQ(d["ultimos_erros"][0]["idpedido"], 117);
    EXPECT_EQ(d["ultimos_erros"][4]["idpedido"], 101);

    // Smaller limits are honoured, and 0 falls back to 15.
    EXPECT_EQ(Call("nfecns.monitorfila", {{"limite", 3}})["data"]["ultimas"].size(), 3u);
    EXPECT_EQ(Call("nfecns.monitorfila", {{"limite", 0}})["data"]["ultimas"].size(), 15u);
}

// A database whose queue table lacks duracao_s must still be served: the monitor creates the
// column itself before it reads durations.
TEST_F(TNFeCns, MonitorAddsAMissingDurationColumnAndWorksOnAnEmptyQueue) {
    Db().ExecScript("ALTER TABLE nfe.documento_fiscal_fila DROP COLUMN duracao_s");
    const ordered_json r = Call("nfecns.monitorfila");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'nfe' "
               "AND table_name = 'documento_fiscal_fila' AND column_name = 'duracao_s'"),
        "1"
    );
    // With no entries the seven statuses are still present, and the average, which SQL gives as
    // NULL over no rows, is answered as 0.
    EXPECT_EQ(r["data"]["contagens"].size(), 7u);
    EXPECT_DOUBLE_EQ(r["data"]["metricas"]["duracao_media"].get<double>(), 0);
    EXPECT_EQ(r["data"]["ultimas"], ordered_json::array());
}

TEST_F(TNFeCns, UnknownCommand) {
    const ordered_json r = Call("nfecns.qualquer");
    // An unknown command has a status of its own, apart from the "error" of a known command that
    // fails, and the message repeats the name received.
    EXPECT_EQ(r["status"], "invalid_command");
    EXPECT_EQ(r["message"], "Comando NF-e Cns não reconhecido: nfecns.qualquer");
}
}  // namespace
