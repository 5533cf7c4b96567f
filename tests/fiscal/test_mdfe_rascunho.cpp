/*
 * Drives the draft stage of the MDF-e through its commands: a test sends one with Request under a
 * company's token, checks the JSON answer, then reads the PostgreSQL tables to see what was
 * stored. Documento writes starting rows by SQL, while Row and Ids reduce rows and answers to
 * values that compare in one line. Refusals are tables of cases run in a loop, often with a count
 * that shows nothing was written. The concurrent tests send from several threads and judge the
 * outcome after joining them. Expected numbers and counts are absolute, so a test has to begin
 * without MDF-e rows.
 */
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "support/FiscalDb.hpp"

namespace {
// Alfa's requests act on company 1, while Beta stands for another company that must not reach
// Alfa's documents. Rows written with idemp 2 have to stay out of Alfa's lists, numbering and
// edits.
class TMDFeRascunho : public TFiscalDbTest {
protected:
    // A document of the company written directly, for states the draft actions do not reach.
    int Documento(int idemp, int serie, int numero, const std::string& status, const std::string& extra = "") {
        // `extra` holds one more column as "name=value", split at its first '=': "cstat=101" adds
        // cstat to the columns and 101 to the values. The value enters the SQL as written, so text
        // brings its own quotes and an expression such as LOCALTIMESTAMP works. An empty status
        // becomes NULL, which counts as a draft just as 'L' does. The plate follows the number, 13
        // giving ABC0013, and the issue is fixed at 2025-03-10 10:00; the filter and due-date
        // cases rely on both. No row in fiscal.documento comes with it.
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, status, ide_dhemi, rodo_veictracao_placa{}) "
            "VALUES ({}, {}, {}, {}, '2025-03-10 10:00', 'ABC{:04d}'{}) RETURNING id",
            extra.empty() ? "" : ", " + extra.substr(0, extra.find('=')),
            idemp,
            serie,
            numero,
            status.empty() ? "NULL" : "'" + status + "'",
            numero,
            extra.empty() ? "" : ", " + extra.substr(extra.find('=') + 1)
        )));
    }
    // concat_ws drops a NULL together with its separator but keeps an empty string, so a blank
    // column shows as nothing between two bars while a NULL one shortens the result. Columns
    // expected to be NULL are therefore asked for as "x IS NULL", which prints t or f.
    std::string Row(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM mdfe.mdfe WHERE id = {}", columns, id));
    }
    // Keeps the order of the answer, so comparing with a vector checks the sorting as well as the
    // set of rows.
    static std::vector<int> Ids(const ordered_json& answer) {
        std::vector<int> ids;
        for (const ordered_json& row : answer["data"]["rows"]) ids.push_back(row["id"].get<int>());
        return ids;
    }
};

TEST_F(TMDFeRascunho, CreateNumbersPerSeriesCountingTheBin) {
    // The value arrives as text with a decimal comma and is stored as 1500.50; tara arrives as a
    // JSON number. Columns the request leaves out are filled in, such as prodpred_tpcarga with 05
    // and the issue with a time. ide_uffim becomes blank rather than NULL, hence the bar that ends
    // the expected text.
    ordered_json r =
        Request(Alfa, "mdfe.criar", {{"serie", 3}, {"ufini", "SP"}, {"vcarga", "1500,50"}, {"tara", 9000}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["numero"], 1);
    const int id = r["data"]["id"].get<int>();
    EXPECT_EQ(
        Row(id,
            "idemp, ide_serie, ide_nmdf, ide_modal, ide_tpemit, ide_tpemis, status, cstat, ide_ufini, tot_vcarga, "
            "rodo_veictracao_tara, prodpred_tpcarga, tot_cunid, ide_dhemi IS NOT NULL, ide_uffim"),
        "1|3|1|1|1|1|L|0|SP|1500.50|9000|05|1|t|"
    );
    // A creation gets its index row, as a duplication does.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status_fiscal, status_operacional, numero, serie, nome_cliente, ambiente) "
            "FROM fiscal.documento WHERE tipo = 'MDFE' AND id_documento = {}",
            id
        )),
        "RASCUNHO|PENDENTE|1|3|SP|2"
    );
    // The binned 7 of company 1, series 3, is the row that counts: 7 + 1 = 8. The 20 sits in
    // series 4 and the 50 in company 2; had either counted, the answer would be 21 or 51. A binned
    // document keeps its number because a restore can bring it back, and two documents would then
    // share it.
    Documento(1, 3, 7, "X");
    Documento(1, 4, 20, "A");
    Documento(2, 3, 50, "");
    r = Request(Alfa, "mdfe.criar", {{"serie", 3}, {"dhemi", "2025-04-01T08:30:00"}});
    EXPECT_EQ(r["data"]["numero"], 8);
    EXPECT_EQ(Row(r["data"]["id"].get<int>(), "ide_dhemi"), "2025-04-01 08:30:00");
    EXPECT_EQ(Request(Alfa, "mdfe.criar", ordered_json::object())["data"]["numero"], 1);  // series 1

    // The refusals lie next to what is accepted. A decimal comma passes, but not together with a
    // thousands dot; 12.5 is a number but no integer; 2147483648 is one past the largest 32-bit
    // integer. A series of 2147483647 does fit an integer, so its refusal comes from the range 0
    // to 999 and not from the conversion.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refused[] = {
        {"decimal with a thousands mark", {{"vcarga", "1.234,56"}}, "mdfe.criar: Valor numérico inválido para vcarga."},
        {"fractional integer", {{"tara", 12.5}}, "mdfe.criar: Informe um número inteiro para tara."},
        {"boolean number", {{"qcarga", true}}, "mdfe.criar: Valor numérico inválido para qcarga."},
        {"integer out of range", {{"capkg", 2147483648LL}}, "mdfe.criar: Informe um número inteiro para capkg."},
        {"series of four digits", {{"serie", 1000}}, "mdfe.criar: Série do MDF-e deve ser um número de 0 a 999"},
        {"series at the integer's limit",
         {{"serie", 2147483647}},
         "mdfe.criar: Série do MDF-e deve ser um número de 0 a 999"},
        {"negative series", {{"serie", -3}}, "mdfe.criar: Série do MDF-e deve ser um número de 0 a 999"},
    };
    // Taken once before the loop and compared once after it: a single row inserted by any refused
    // case would show in the total.
    const std::string before = Scalar("SELECT count(*) FROM mdfe.mdfe");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        r = Request(Alfa, "mdfe.criar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.mdfe"), before);
}

TEST_F(TMDFeRascunho, ConcurrentCreationsGetDistinctNumbers) {
    constexpr int kClients = 4;
    // The test takes the numbering lock itself in an open transaction, so the four creations pile
    // up behind it and the commit lets them go together. The key has to be the very text the
    // creation hashes, here for company 1 and series 1, the series an empty request falls in; with
    // another key the requests would not be waiting when the lock is released.
    TPgConnection& holder = Db();
    holder.Exec("BEGIN");
    holder.Exec("SELECT pg_advisory_xact_lock(hashtext('mdfe.numero.1.1'))");
    // Sized before the threads start: each thread writes its own element, so the answers need no
    // mutex and the vector does not reallocate under them. The index is captured by value because
    // i changes while they run.
    std::vector<ordered_json> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { answers[i] = Request(Alfa, "mdfe.criar", ordered_json::object()); });
    WaitForAdvisoryWaiters(kClients);
    holder.Exec("COMMIT");
    // Joined before the ASSERT below: a failed ASSERT leaves the test at once, and destroying a
    // thread that is still joinable terminates the process.
    for (std::thread& t : threads) t.join();
    std::set<int> numeros;
    for (const ordered_json& a : answers) {
        ASSERT_EQ(a["status"], "success") << a.dump();
        numeros.insert(a["data"]["numero"].get<int>());
    }
    // A number given twice would collapse in the set and leave fewer than four; a skipped one
    // would bring in a 5.
    EXPECT_EQ(numeros, (std::set<int>{1, 2, 3, 4}));
}

TEST_F(TMDFeRascunho, ListingFilters) {
    // Insertion order matters. Five of these six share one issue time, so among them the id
    // decides and the later insert is listed first. antigo, moved to January below, goes last
    // although its id is the highest.
    const int rascunho = Documento(1, 1, 2450, "");
    const int autorizado = Documento(1, 1, 11, "A");
    const int cancelado = Documento(1, 1, 12, "A", "cstat=101");
    const int encerrado = Documento(1, 1, 13, "F");
    const int lixeira = Documento(1, 1, 14, "X");
    const int antigo = Documento(1, 1, 15, "L");
    Db().Exec(fmt::format("UPDATE mdfe.mdfe SET ide_dhemi = '2025-01-05 09:00' WHERE id = {}", antigo));
    Db().Exec(fmt::format(
        "UPDATE mdfe.mdfe SET chavemdfe = '35250311222333000181580010000000111000000119' "
        "WHERE id = {}",
        autorizado
    ));
    // Same number as the first draft but in company 2: the filter "45" would return it too if the
    // search were not confined to the company.
    Documento(2, 1, 2450, "");
    // situacao is trimmed and read in any case, and an unknown word filters nothing instead of
    // giving an empty list. Pending closing takes status A whatever its cstat, so the document
    // with cstat 101 is in it, while AUTORIZADO leaves it out. lixeira works as the text "TRUE";
    // as a boolean it is ignored, so that case still finds a live document. filtro matches part of
    // a text, "45" finding 2450. data_fim covers its whole day: 2025-01-05 includes an issue at
    // 09:00.
    const struct {
        const char* Name;
        ordered_json Data;
        std::vector<int> Expected;
    } cases[] = {
        {"live documents", ordered_json::object(), {encerrado, cancelado, autorizado, rascunho, antigo}},
        {"the bin only", {{"lixeira", "TRUE"}}, {lixeira}},
        {"lixeira as a boolean is ignored", {{"lixeira", true}, {"situacao", "encerrado"}}, {encerrado}},
        {"pending closing in any case", {{"situacao", " pendente_encerramento "}}, {cancelado, autorizado}},
        {"authorised leaves out the cancelled", {{"situacao", "AUTORIZADO"}}, {autorizado}},
        {"cancelled", {{"situacao", "Cancelado"}}, {cancelado}},
        {"drafts: NULL and L", {{"situacao", "RASCUNHO"}}, {rascunho, antigo}},
        {"unknown word: no condition",
         {{"situacao", "QUALQUER"}},
         {encerrado, cancelado, autorizado, rascunho, antigo}},
        {"number text", {{"filtro", "45"}}, {rascunho}},
        {"plate in any case", {{"filtro", "abc0013"}}, {encerrado}},
        {"key digits", {{"filtro", "0001110000"}}, {autorizado}},
        {"date range", {{"data_ini", "2025-01-01"}, {"data_fim", "2025-01-05"}}, {antigo}},
        {"a 9-character date is ignored",
         {{"data_ini", "2025-3-10"}},
         {encerrado, cancelado, autorizado, rascunho, antigo}},
        {"page", {{"limite", 2}, {"offset", 1}}, {cancelado, autorizado}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "mdfe.listar", c.Data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(Ids(r), c.Expected);  // newest emission first, then newest id
        // total is the number of rows in this answer, not of all that match: limite 2 with offset
        // 1 takes the second and third of five live documents, and total is 2.
        EXPECT_EQ(r["data"]["total"], c.Expected.size());
    }
    // The row reads CANCELADO although the stored status is A: the word comes from status and
    // cstat together. chmdfe and vcarga, which Documento does not fill, come out as "" and 0.0
    // rather than null.
    const ordered_json row = Request(Alfa, "mdfe.listar", {{"situacao", "CANCELADO"}})["data"]["rows"][0];
    EXPECT_EQ(row["situacao"], "CANCELADO");
    EXPECT_EQ(row["cstat"], 101);
    EXPECT_EQ(row["chmdfe"], "");
    EXPECT_EQ(row["vcarga"], 0.0);
    EXPECT_EQ(row["dhemi"], "2025-03-10 10:00:00");
}

TEST_F(TMDFeRascunho, FetchWithListsAndCarriedCTe) {
    const int id = Documento(1, 1, 5, "");
    // The script sets up one match and its near misses. The first linked key is punctuated, and
    // its digits are those of CT-e 70; the second is the key of CT-e 71, which belongs to company
    // 2; the third is blank, like the key of CT-e 72. Municipality 900 is a table id whose cod is
    // 3550308. The instalments go in as 2 and then 1, and the answer must put 1 first.
    Db().ExecScript(fmt::format(
        R"sql(
INSERT INTO geral.uf (cod, nome) VALUES ('SP', 'São Paulo') ON CONFLICT (cod) DO NOTHING;
INSERT INTO geral.muncp (id, cod, codest, nome) VALUES (900, 3550308, 'SP', 'SAO PAULO');
INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf) VALUES ({0}, 'João', '12345678909');
INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, codmun) VALUES ({0}, '3525.0311 2223 3300 0181 5700 1000 0000 1100 0000 0010', '3550308'),
                                                          ({0}, '99999999999999999999999999999999999999999999', '3550308'),
                                                          ({0}, '', '');
INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, vparcela) VALUES ({0}, 2, 10), ({0}, 1, 20);
INSERT INTO cte.cte (id, idemp, numero, chave_acesso, cmun_ini, remetente_cod_municipio, valor_total)
VALUES (70, 1, 77, '35250311222333000181570010000000110000000010', '900', '123', 300),
       (71, 2, 78, '99999999999999999999999999999999999999999999', '900', '900', 1),
       (72, 1, 79, '', '', '', 0);
INSERT INTO cte.cte_condutor (id_cte, nome, cpf) VALUES (70, 'Primeiro', '111'), (70, 'Segundo', '222');
)sql",
        id
    ));
    const ordered_json r = Request(Alfa, "mdfe.buscar", {{"id", id}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["mdfe"]["numero"], 5);
    // Documento set none of these three: tprod, tpcarga and cuf come back with defaults.
    EXPECT_EQ(d["mdfe"]["tprod"], 2);
    EXPECT_EQ(d["mdfe"]["tpcarga"], "05");
    EXPECT_EQ(d["mdfe"]["cuf"], 51);
    EXPECT_EQ(d["mdfe"]["situacao"], "RASCUNHO");
    EXPECT_EQ(d["condutores"][0]["nome"], "João");
    // cte_list gives the linked rows whether or not a CT-e was found for them, so all three appear
    // here; cte_detalhes holds just what was found.
    EXPECT_EQ(d["cte_list"].size(), 3u);
    EXPECT_EQ(d["parcelas"][0]["nparcela"], 1);
    EXPECT_TRUE(d["reboques"].empty());
    // Only the company's CT-e whose key digits match; a blank key matches nothing.
    ASSERT_EQ(d["cte_detalhes"].size(), 1u) << d["cte_detalhes"].dump();
    const ordered_json& cte = d["cte_detalhes"][0];
    EXPECT_EQ(cte["id"], 70);
    // The CT-e stores '900', the id in geral.muncp, and the answer carries that row's cod instead.
    // '123' has no row there and becomes 0. The first of the two conductors supplies
    // motorista_nome, and the second must not repeat the CT-e, which the size of 1 above also
    // checks.
    EXPECT_EQ(cte["cmun_ini"], 3550308);
    EXPECT_EQ(cte["remetente_cod_municipio"], 0);
    EXPECT_EQ(cte["valor_total"], 300.0);
    EXPECT_EQ(cte["motorista_nome"], "Primeiro");

    const struct {
        const char* Name;
        std::string Token;
        ordered_json Data;
        std::string Message;
    } refused[] = {
        {"another company's document", Beta, {{"id", id}}, fmt::format("mdfe.buscar: MDF-e {} não encontrado", id)},
        {"no id", Alfa, ordered_json::object(), "mdfe.buscar: Parâmetro \"id\" obrigatório"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        const ordered_json e = Request(c.Token, "mdfe.buscar", c.Data);
        EXPECT_EQ(e["status"], "error");
        EXPECT_EQ(e["message"], c.Message);
    }
}

TEST_F(TMDFeRascunho, SaveOnlyDraftsOfTheCompany) {
    // The municipality is given so that the save below has something to clear, and the issue time
    // is fixed so that its survival can be read back.
    const int id =
        Request(Alfa, "mdfe.criar", {{"dhemi", "2025-05-05T10:00:00"}, {"codmuncarrega", 3550308}})["data"]["id"];
    // A save rewrites the draft rather than patching it: 0 in codmuncarrega and tpcar becomes
    // NULL, and prodpred_tpcarga, 05 after a creation, ends blank because this request does not
    // send it. A caller has to send what it wants kept; the issue time and the CIOT are the
    // exceptions checked here. The quantity "10,5" is stored with four decimals.
    ordered_json r = Request(
        Alfa,
        "mdfe.salvar",
        {{"id", id}, {"codmuncarrega", 0}, {"tprod", 3}, {"tpcar", 0}, {"placa", "XYZ1234"}, {"qcarga", "10,5"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["id"], id);
    // No "dhemi": the stored emission time stays.
    EXPECT_EQ(
        Row(id,
            "crg_cmun IS NULL, rodo_veictracao_tprod, rodo_veictracao_tpcar IS NULL, rodo_veictracao_placa, "
            "tot_qcarga, ide_dhemi, prodpred_tpcarga"),
        "t|3|t|XYZ1234|10.5000|2025-05-05 10:00:00|"
    );
    // A CIOT the request leaves out (one the provider issued) stays.
    Db().Exec(fmt::format("UPDATE mdfe.mdfe SET rodo_ciot = '123456789012' WHERE id = {}", id));
    ASSERT_EQ(Request(Alfa, "mdfe.salvar", {{"id", id}, {"placa", "XYZ1234"}})["status"], "success");
    EXPECT_EQ(Row(id, "rodo_ciot"), "123456789012");

    const int autorizado = Documento(1, 1, 30, "A");
    const int encerrado = Documento(1, 1, 31, "F");
    const int outra = Documento(2, 1, 32, "");
    // The state decides for the first two. The document of company 2 gets the same wording as an
    // id that does not exist.
    const struct {
        const char* Name;
        ordered_json Data;
        std::string Message;
    } refused[] = {
        {"authorised", {{"id", autorizado}}, "mdfe.salvar: Somente MDF-e em rascunho pode ser alterado"},
        {"closed", {{"id", encerrado}}, "mdfe.salvar: Somente MDF-e em rascunho pode ser alterado"},
        {"another company's", {{"id", outra}}, fmt::format("mdfe.salvar: MDF-e {} não encontrado", outra)},
        {"unknown id", {{"id", 999999}}, "mdfe.salvar: MDF-e 999999 não encontrado"},
        {"no id", ordered_json::object(), "mdfe.salvar: \"id\" obrigatório"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        // A plate used nowhere else, so one count after the loop tells whether any refused save
        // wrote to a row, whichever company owns it.
        data["placa"] = "MUDOU00";
        r = Request(Alfa, "mdfe.salvar", data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.mdfe WHERE rodo_veictracao_placa = 'MUDOU00'"), "0");
}

TEST_F(TMDFeRascunho, DuplicateAClosedDocument) {
    // The original carries both kinds of data: key, protocol, authorisation time and CIOT are its
    // own and must not pass to the copy, while the state, the cargo value and the payer's name
    // must.
    const int origem = Documento(1, 2, 40, "F", "rodo_ciot='123456789012'");
    Db().ExecScript(fmt::format(
        R"sql(
UPDATE mdfe.mdfe SET chavemdfe = 'K', chmdfe = 'K', protocolo = 'P', nprot = 'P', cstat = 135, xmotivo = 'Encerrado',
       ide_dhemi_autorizado = now(), ide_ufini = 'SP', ide_uffim = '', tot_vcarga = 99.5, ide_tpamb = 1,
       infpag_xnome = 'Contratante'
 WHERE id = {0};
INSERT INTO mdfe.mdfe_condutor (idmdfe, nome, cpf) VALUES ({0}, 'A', '1'), ({0}, 'B', '2');
INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe) VALUES ({0}, '111');
INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, vparcela, xnome_contratante) VALUES ({0}, 1, 50, 'X');
INSERT INTO mdfe.mdfe_componente (idmdfe, nparcela, tpcomp, vcomp) VALUES ({0}, 3, '02', 5);
)sql",
        origem
    ));
    // The original is 40 and the binned 41 is above it, so the copy has to be 42. The original's
    // number plus one would give 41, which is taken.
    Documento(1, 2, 41, "X");
    const ordered_json r = Request(Alfa, "mdfe.duplicar", {{"id", origem}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "MDF-e duplicado como rascunho.");
    EXPECT_EQ(r["data"]["numero"], 42);
    const int copia = r["data"]["id"].get<int>();
    // The six empty places after cstat 0 are chavemdfe, chmdfe, protocolo, nprot, rodo_ciot and
    // xmotivo: blank and not NULL, as a NULL would leave no bar. Status goes from F to L and cstat
    // from 135 to 0, so nothing of the original's authorisation or closing stays with the draft.
    EXPECT_EQ(
        Row(copia,
            "ide_serie, ide_nmdf, status, cstat, chavemdfe, chmdfe, protocolo, nprot, rodo_ciot, xmotivo, situacao, "
            "ide_dhemi_autorizado IS NULL, ide_ufini, tot_vcarga, infpag_xnome"),
        "2|42|L|0|||||||RASCUNHO|t|SP|99.50|Contratante"
    );
    EXPECT_EQ(
        Scalar(fmt::format("SELECT string_agg(nome, ',' ORDER BY id) FROM mdfe.mdfe_condutor WHERE idmdfe = {}", copia)
        ),
        "A,B"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM mdfe.mdfe_nfe WHERE idmdfe = {}", copia)), "1");
    // The amount is carried over, but xnome_contratante, 'X' in the original, is blank in the
    // copy.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', nparcela, vparcela, xnome_contratante) FROM mdfe.mdfe_parcela "
            "WHERE idmdfe = {}",
            copia
        )),
        "1|50.00|"
    );
    // The component stands at nparcela 3 in the original and at 1 in the copy, while its tpcomp
    // stays 02.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT concat_ws('|', nparcela, tpcomp) FROM mdfe.mdfe_componente WHERE idmdfe = {}", copia)
        ),
        "1|02"
    );
    // The index row is drawn from the copy: nome_cliente takes the state SP, as after a creation,
    // and valor_total the cargo value 99.50. ambiente is the 1 set in the original's ide_tpamb,
    // where a new draft had 2.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', empresa, modelo, numero, serie, nome_cliente, valor_total, status_fiscal, "
            "status_operacional, ambiente, origem) FROM fiscal.documento WHERE tipo = 'MDFE' AND id_documento = {}",
            copia
        )),
        "1|58|42|2|SP|99.50|RASCUNHO|PENDENTE|1|ERP"
    );
    EXPECT_EQ(Row(origem, "status, chavemdfe"), "F|K");

    EXPECT_EQ(
        Request(Beta, "mdfe.duplicar", {{"id", origem}})["message"],
        "mdfe.duplicar: MDF-e não encontrado nesta empresa."
    );
    EXPECT_EQ(
        Request(Alfa, "mdfe.duplicar", {{"id", 0}})["message"], "mdfe.duplicar: Informe o MDF-e que será duplicado."
    );

    // A draft whose send is out, or awaits its query, may be authorised as it is: no copy of the same trip.
    const struct {
        const char* Name;
        int Id;
        const char* Message;  // nullptr: duplicated
    } marcados[] = {
        {"a send awaiting its query",
         Documento(1, 2, 50, "L", "em_processamento='infinity'"),
         "mdfe.duplicar: MDF-e aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"},
        {"a send out at the service",
         Documento(1, 2, 51, "L", "em_processamento=LOCALTIMESTAMP"),
         "mdfe.duplicar: MDF-e em processamento por outra requisição: aguarde o retorno"},
        {"an authorised one whose cancellation awaits",
         Documento(1, 2, 52, "A", "em_processamento='infinity'"),
         nullptr},
    };
    // Documento takes a single extra column, so the other half of the mark is written here.
    // em_processamento tells that something is out, with infinity when the result is still to be
    // queried; aguarda_confirmacao tells which operation it was. The last case is already
    // authorised and waits for a cancellation, so the reason against copying an unsent draft does
    // not apply to it.
    Db().Exec("UPDATE mdfe.mdfe SET aguarda_confirmacao = 'enviar' WHERE ide_nmdf = 50 AND ide_serie = 2");
    Db().Exec("UPDATE mdfe.mdfe SET aguarda_confirmacao = 'cancelar' WHERE ide_nmdf = 52 AND ide_serie = 2");
    for (const auto& c : marcados) {
        SCOPED_TRACE(c.Name);
        const std::string antes = Scalar("SELECT count(*) FROM mdfe.mdfe");
        const ordered_json d = Request(Alfa, "mdfe.duplicar", {{"id", c.Id}});
        if (!c.Message) {
            EXPECT_EQ(d["status"], "success") << d.dump();
            continue;
        }
        EXPECT_EQ(d["message"], c.Message);
        EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.mdfe"), antes);
    }
}

// Every road that copies a document with its instalment plan (the NF-e's and the MDF-e's duplication): the copy's
// plan keeps its intervals, moved by the days its issue moved (a due date that is no readable date stays), and is
// checked as instalments entered one by one are, or nothing is copied.
TEST_F(TMDFeRascunho, ACopysPlanKeepsItsIntervalsOnEveryDuplicatingRoad) {
    // A road is a set of format strings, so one loop runs the same cases against two table
    // layouts. They are picked at run time, hence fmt::runtime further down: a wrong placeholder
    // appears as an exception when the test runs, not at compilation. Both roads receive the same
    // arguments; the NF-e's Instalment leaves {1} out, and fmt accepts an argument that goes
    // unused.
    struct TRoad {
        const char* Name;
        const char* Command;
        const char* IdKey;
        const char* CopyKey;
        const char* Original;    // {0} issue date, {1} total; returns the id
        const char* Instalment;  // {0} document, {1} place, {2} due date (SQL), {3} amount
        const char* Plan;        // {0} document: due date or "-", ":" and amount, in id order
        const char* Count;
        std::string Prefix;
        std::string Oque;
    };
    const TRoad roads[] = {
        {"NF-e",
         "nfecns.duplicar",
         "nfe_id",
         "nfe_id_novo",
         "INSERT INTO nfe.nfe (idemp, nnf, serie, mod, demi, situacao, status, vl_doc) "
         "VALUES (1, 50, 1, '55', DATE '{0}', 'Em Digitação', 'A', {1}) RETURNING id",
         "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES ({0}, CAST({2} AS date), {3})",
         "SELECT string_agg(COALESCE(to_char(dtavnc, 'YYYY-MM-DD'), '-') || ':' || vlrprc, ',' ORDER BY id) "
         "FROM nfe.nfeduplicatas WHERE idnfe = {0}",
         "SELECT count(*) FROM nfe.nfe",
         "Erro ao duplicar NF-e: ",
         "Valor das duplicatas (R$ {:.2f}) acima do total da NF-e (R$ 100.00): nada foi lançado"},
        {"MDF-e",
         "mdfe.duplicar",
         "id",
         "id",
         "INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, status, ide_dhemi, infpag_vcontrato) "
         "VALUES (1, 1, 50, 'F', '{0} 10:00', {1}) RETURNING id",
         "INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela, dvenc, vparcela) VALUES ({0}, {1}, COALESCE({2}, "
         "'10/04/2026'), {3})",
         "SELECT string_agg(dvenc || ':' || vparcela, ',' ORDER BY id) FROM mdfe.mdfe_parcela WHERE idmdfe = {0}",
         "SELECT count(*) FROM mdfe.mdfe",
         "mdfe.duplicar: ",
         "Valor das parcelas (R$ {:.2f}) acima do total do MDF-e (R$ 100.00): nada foi lançado"},
    };
    // The copy is issued on the day the test runs, so expected dates count from the database's
    // CURRENT_DATE and not from the client's clock. An instalment due 30 days after the original's
    // issue of 2026-03-10, on 2026-04-09, has to fall on hoje(30) in the copy.
    const auto hoje = [this](int dias) {
        return Scalar(fmt::format("SELECT to_char(CURRENT_DATE + {}, 'YYYY-MM-DD')", dias));
    };
    struct TParcela {
        std::optional<int> Dias;  // after the original's issue; none: no readable date
        double Valor;
    };
    struct TCase {
        const char* Name;
        std::vector<TParcela> Plano;
        std::string Expected;  // the copy's plan, or the refusal after the road's prefix
        bool Copied;
    };
    // The two roads keep an unreadable due date differently. The NF-e has a date column, so it is
    // NULL and the plan prints "-"; the MDF-e has text, and its Instalment turns the NULL into
    // this day-first spelling, which has to come through the copy unchanged.
    const std::string naoLida = "10/04/2026";
    // The total is 100 on both roads: 40 + 60 reaches it exactly and passes, 70 + 60 = 130 does
    // not. 0.001 is above zero but under a cent, and is refused as zero. With -5 the message names
    // the moved date and the copy's issue, so the check runs on the copy's dates and not on the
    // original's. 2912374 is the number of days from 2026-03-10 to 9999-12-31.
    const TCase cases[] = {
        {"intervals kept", {{0, 40}, {30, 60}}, hoje(0) + ":40.00," + hoje(30) + ":60.00", true},
        {"a due date without a readable date stays",
         {{15, 40}, {std::nullopt, 10}},
         hoje(15) + ":40.00,{nodate}:10.00",
         true},
        {"above the total", {{10, 70}, {20, 60}}, "{acima:130}", false},
        {"an instalment of no cent", {{10, 0.001}}, "Valor da parcela deve ser maior que zero", false},
        {"due before the original's issue stays before the copy's",
         {{-5, 10}},
         "Parcela 1 vence em " + hoje(-5) + ", antes da emissão do documento (" + hoje(0) + "): nada foi lançado",
         false},
        // 9999-12-31: the copy, issued later, would move it past the last day a date holds.
        {"due on the last day a date holds",
         {{0, 10}, {2912374, 10}},
         "Parcela 2: vencimento fora do intervalo de datas (0001-01-01 a 9999-12-31): nada foi lançado",
         false},
    };
    for (const TRoad& road : roads)
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(road.Name) + ": " + c.Name);
            // A new original for each case and road, so the instalments of one case do not add to
            // the total of the next.
            const int origem = std::stoi(Scalar(fmt::format(fmt::runtime(road.Original), "2026-03-10", 100)));
            // Places restart at 1 with each original, since the refusals name them: "Parcela 2:
            // vencimento fora do intervalo".
            int lugar = 0;
            for (const TParcela& p : c.Plano)
                Db().ExecScript(fmt::format(
                    fmt::runtime(road.Instalment),
                    origem,
                    ++lugar,
                    p.Dias ? fmt::format("to_char(DATE '2026-03-10' + {}, 'YYYY-MM-DD')", *p.Dias) : "NULL",
                    p.Valor
                ));
            const std::string antes = Scalar(road.Count);
            const ordered_json r = Request(Alfa, road.Command, {{road.IdKey, origem}});
            // Expected may hold a marker for wording that differs between the roads. "{acima:130}"
            // is replaced whole by Oque filled in with 130, giving R$ 130.00; "{nodate}", eight
            // characters long, is replaced in place by what the road prints for an instalment
            // without a readable date.
            std::string expected = c.Expected;
            if (expected == "{acima:130}") expected = fmt::format(fmt::runtime(road.Oque), 130.0);
            const std::string semData = std::string_view(road.Name) == "NF-e" ? "-" : naoLida;
            if (const size_t at = expected.find("{nodate}"); at != std::string::npos) expected.replace(at, 8, semData);
            if (!c.Copied) {
                EXPECT_EQ(r["status"], "error") << r.dump();
                EXPECT_EQ(r["message"], road.Prefix + expected);
                // The refusal concerns the plan, yet the document itself must not stay behind
                // either: the count would show a copy left without its instalments.
                EXPECT_EQ(Scalar(road.Count), antes);
                continue;
            }
            ASSERT_EQ(r["status"], "success") << r.dump();
            EXPECT_EQ(Scalar(fmt::format(fmt::runtime(road.Plan), r["data"][road.CopyKey].get<int>())), expected);
            EXPECT_EQ(std::stoi(Scalar(road.Count)), std::stoi(antes) + 1);
        }
}

TEST_F(TMDFeRascunho, BinAndRestore) {
    // Made by a duplication because Documento writes no row in fiscal.documento, and this test
    // follows that row out with the binning and back with the restore. The count of 1 is the
    // copy's; its original has none.
    const int rascunho = Request(Alfa, "mdfe.duplicar", {{"id", Documento(1, 1, 1, "")}})["data"]["id"];
    ASSERT_EQ(Scalar("SELECT count(*) FROM fiscal.documento WHERE tipo = 'MDFE'"), "1");
    // The state in the message is worked out from status and cstat: A alone reads Autorizado, A
    // with 101 reads Cancelado. A document already in the bin is refused as well, so a repeated
    // request does not report a second success.
    const struct {
        const char* Name;
        int Id;
        const char* Message;
    } refused[] = {
        {"authorised",
         Documento(1, 1, 2, "A"),
         "Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: Autorizado)"},
        {"cancelled",
         Documento(1, 1, 3, "A", "cstat=101"),
         "Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: Cancelado)"},
        {"closed",
         Documento(1, 1, 4, "F"),
         "Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: Encerrado)"},
        {"in the bin",
         Documento(1, 1, 5, "X"),
         "Somente MDF-e em Rascunho pode ser movido para lixeira (situação atual: Lixeira)"},
        {"another company's", Documento(2, 1, 6, ""), "MDF-e não encontrado"},
        {"no id", 0, "Parâmetro id obrigatório"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "mdfe.excluir", {{"id", c.Id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // Binning changes the status to X and deletes the index row; the document's own row stays,
    // which is what the restore works from.
    ordered_json r = Request(Alfa, "mdfe.excluir", {{"id", rascunho}});
    EXPECT_EQ(r["message"], "MDF-e movido para lixeira com sucesso");
    EXPECT_EQ(Row(rascunho, "status"), "X");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento WHERE tipo = 'MDFE'"), "0");

    r = Request(Alfa, "mdfe.restaurar", {{"id", rascunho}});
    EXPECT_EQ(r["message"], "MDF-e restaurado da lixeira com sucesso");
    EXPECT_EQ(r["data"]["restaurados"], 1);
    EXPECT_EQ(Row(rascunho, "status"), "L");
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento WHERE tipo = 'MDFE'"), "1");  // back with the draft
    // A draft not in the bin: nothing restored is refused, nothing changed.
    r = Request(Alfa, "mdfe.restaurar", {{"id", rascunho}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "MDF-e não encontrado na lixeira da empresa: nada foi restaurado");
    EXPECT_EQ(Row(rascunho, "status"), "L");
    EXPECT_EQ(Request(Alfa, "mdfe.restaurar", ordered_json::object())["message"], "Parâmetro id obrigatório");
    // An action the MDFe commands do not know is answered with an error that repeats the command
    // as it was sent.
    EXPECT_EQ(
        Request(Alfa, "MDFe.Inutilizar", {{"id", rascunho}})["message"], "Comando MDFe não reconhecido: MDFe.Inutilizar"
    );
    EXPECT_EQ(Request(Alfa, "MDFe.Inutilizar", {{"id", rascunho}})["status"], "error");
}

TEST_F(TMDFeRascunho, OneNFeKeyOncePerDocumentUnderConcurrency) {
    constexpr int kClients = 4;
    // One session per client, so that the four insertions do not arrive under a single token.
    std::vector<std::string> tokens;
    for (int i = 0; i < kClients; ++i)
        tokens.push_back(Sessions->CreateSessionForUser(fmt::format("nfe-{}-{}", i, Name()), 1, 1, "", Name(), Name()));
    // No lock lines the threads up here, so whether they collide is a matter of timing. Five
    // rounds, each on a fresh document, give two requests more chances to both find the key absent
    // and both insert it.
    for (int rodada = 0; rodada < 5; ++rodada) {
        SCOPED_TRACE(rodada);
        const int id = Documento(1, 1, 100 + rodada, "L");
        std::vector<std::thread> threads;
        for (int i = 0; i < kClients; ++i)
            threads.emplace_back([&, i] {
                // The answers are dropped because any client may be the one that wins; the row
                // count after the join is what decides.
                Request(
                    tokens[i],
                    "mdfe.nfe.inserir",
                    {{"idmdfe", id}, {"chnfe", "35250311222333000181550010000000111000000119"}}
                );
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM mdfe.mdfe_nfe WHERE idmdfe = {}", id)), "1");
    }
}

// Every child list is read whole (and copied by a duplicate): a document holds a bounded number of rows, and two
// insertions at the last place cannot both take it.
TEST_F(TMDFeRascunho, ChildListsStopAtTheirMaximumUnderConcurrency) {
    // A second session that also reaches Alfa's documents, so the two competing insertions below
    // come from different sessions.
    const std::string outro = Sessions->CreateSessionForUser("limite-" + Name(), 1, 1, "", Name(), Name());
    const struct {
        const char* List;
        const char* Table;
        int Max;
        const char* Key;  // a member told apart per insertion
    } cases[] = {
        {"condutor", "mdfe_condutor", 1000, "nome"},
        {"reboque", "mdfe_veic_reboque", 1000, "placa"},
        {"nfe", "mdfe_nfe", 1000, "chnfe"},
        {"cte", "mdfe_cte", 1000, "chcte"},
        {"nf", "mdfe_nf", 1000, "nnf"},
        {"percurso", "mdfe_percurso", 1000, "nome"},
        {"parcela", "mdfe_parcela", 1000, "xnome_contratante"},
        {"componente", "mdfe_componente", 1000, "xcomp"},
    };
    int numero = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.List);
        const int id = Documento(1, 1, ++numero, "");
        // Fills the list to one below its limit, 999 of 1000, leaving one place for two
        // insertions. The INSERT is wrapped in a CTE with a count because Scalar reads one value
        // and RETURNING alone would give 999 rows. Direct SQL does not pass through the command's
        // checks, so these rows need neither key nor amount.
        Scalar(fmt::format(
            "WITH n AS (INSERT INTO mdfe.{} (idmdfe) SELECT {} FROM generate_series(1, {}) RETURNING 1) "
            "SELECT count(*) FROM n",
            c.Table,
            id,
            c.Max - 1
        ));
        const std::string acao = fmt::format("mdfe.{}.inserir", c.List);
        ordered_json respostas[2];
        // Each insertion has its own value: with the same one, the nfe list could refuse the
        // second as a repeated key and hide the limit. Two characters fit all the lists; the
        // route's nome takes "PR" but fails on "SPX" in the last test.
        const auto dados = [&](const char* valor) {
            ordered_json d{{"idmdfe", id}, {c.Key, valor}};
            if (std::string_view(c.List) == "parcela") d["vparcela"] = 1;  // an instalment is at least a cent
            return d;
        };
        std::thread a([&] { respostas[0] = Request(Alfa, acao, dados("11")); });
        std::thread b([&] { respostas[1] = Request(outro, acao, dados("12")); });
        a.join();
        b.join();
        const std::string excede = fmt::format("Documento excede o máximo de {} itens", c.Max);
        int aceitas = 0;
        // Either thread may win, so successes are counted instead of expected at an index. The
        // loser has to fail because of the limit and not for another reason, hence the search for
        // that text.
        for (const ordered_json& r : respostas) {
            if (r["status"] == "success") {
                ++aceitas;
                continue;
            }
            EXPECT_NE(r["message"].get<std::string>().find(excede), std::string::npos) << r.dump();
        }
        EXPECT_EQ(aceitas, 1);
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) FROM mdfe.{} WHERE idmdfe = {}", c.Table, id)), std::to_string(c.Max)
        );
        // Sent alone, to show that a full list refuses an insertion without any collision.
        const ordered_json r = Request(Alfa, acao, dados("13"));
        EXPECT_EQ(r["status"], "error");
        EXPECT_NE(r["message"].get<std::string>().find(excede), std::string::npos) << r.dump();
    }
}

// A freight instalment is at least a cent, falls due on or after the document's issue, and the instalments never pay
// more than the contract's value; a document with no contract value takes any. A refusal writes nothing.
TEST_F(TMDFeRascunho, FreightInstalmentsStayWithinTheDocument) {
    // Both documents carry Documento's issue of 2025-03-10 10:00, the day the due dates below are
    // measured against.
    const int comContrato = Documento(1, 1, 601, "", "infpag_vcontrato=100");
    const int semContrato = Documento(1, 1, 602, "");
    // The cases build on one another, so their order counts. The 60 stays stored: 40.01 more makes
    // 100.01 and is refused, while 40 reaches 100.00 exactly and is taken. A due date on the day
    // of issue passes although the issue is at 10:00, since days are compared and not times. The
    // last case sends no due date, so there is nothing to compare.
    const struct {
        const char* Name;
        int Doc;
        ordered_json Data;
        const char* Recusa;  // empty: stored
        const char* Stored;  // the document's instalments afterwards
    } cases[] = {
        {"no amount", comContrato, {{"dvenc", "2025-03-20"}}, "Valor da parcela deve ser maior que zero", ""},
        {"due before the issue",
         comContrato,
         {{"vparcela", 10}, {"dvenc", "2025-03-09"}},
         "Parcela vence em 2025-03-09, antes da emissão do documento (2025-03-10): nada foi lançado",
         ""},
        // The day the column keeps is compared, however the date was spelt.
        {"due before the issue, with a time",
         comContrato,
         {{"vparcela", 10}, {"dvenc", "2025-03-09 10:00:00"}},
         "Parcela vence em 2025-03-09, antes da emissão do documento (2025-03-10): nada foi lançado",
         ""},
        {"due before the issue, ISO with T",
         comContrato,
         {{"vparcela", 10}, {"dvenc", "2025-01-01T10:00:00"}},
         "Parcela vence em 2025-01-01, antes da emissão do documento (2025-03-10): nada foi lançado",
         ""},
        {"due before the issue, with a zone",
         comContrato,
         {{"vparcela", 10}, {"dvenc", "2025-01-01T10:00:00-03:00"}},
         "Parcela vence em 2025-01-01, antes da emissão do documento (2025-03-10): nada foi lançado",
         ""},
        {"due on the day of issue", comContrato, {{"vparcela", 60}, {"dvenc", "2025-03-10"}}, "", "60.00"},
        {"a cent above the contract",
         comContrato,
         {{"vparcela", 40.01}, {"dvenc", "2025-04-10"}},
         "Valor das parcelas (R$ 100.01) acima do total do MDF-e (R$ 100.00): nada foi lançado",
         "60.00"},
        {"the contract's rest", comContrato, {{"vparcela", 40}, {"dvenc", "2025-04-10"}}, "", "60.00,40.00"},
        {"no contract value", semContrato, {{"vparcela", 5000}}, "", "5000.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        data["idmdfe"] = c.Doc;
        const ordered_json r = Request(Alfa, "mdfe.parcela.inserir", data);
        if (*c.Recusa == '\0') {
            EXPECT_EQ(r["status"], "success") << r.dump();
        } else {
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], std::string("Erro ao rotear comando: ") + c.Recusa) << r.dump();
        }
        // Read back after refusals too: the text lists each amount, so an added row or a changed
        // value would both show.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT COALESCE(string_agg(vparcela::text, ',' ORDER BY id), '') FROM mdfe.mdfe_parcela "
                "WHERE idmdfe = {}",
                c.Doc
            )),
            c.Stored
        );
    }
    // The issue is not moved past a stored instalment (the first by due date is named), however its date is spelt.
    Scalar(fmt::format(
        "WITH u AS (UPDATE mdfe.mdfe_parcela SET nparcela = 2 WHERE idmdfe = {} AND vparcela = 40 RETURNING 1) "
        "SELECT count(*) FROM u",
        comContrato
    ));
    // Both instalments were stored with the default nparcela 1; the update above makes the 40
    // number 2, so "Parcela 1" can mean only the 60, due 2025-03-10. An issue of 2027-03-01 is
    // past both, and the earlier due date is the one named. 23:00 on 2025-03-10 passes because the
    // day is the same, and an earlier issue conflicts with nothing.
    const struct {
        const char* Dhemi;
        const char* Refusal;  // empty: saved
        const char* Stored;
    } emissoes[] = {
        {"2025-03-11",
         "Parcela 1 vence em 2025-03-10, antes da emissão do documento (2025-03-11): nada foi lançado",
         "2025-03-10"},
        {"2027-03-01T10:00:00-03:00",
         "Parcela 1 vence em 2025-03-10, antes da emissão do documento (2027-03-01): nada foi lançado",
         "2025-03-10"},
        {"2025-03-10 23:00:00", "", "2025-03-10"},
        {"2025-03-01", "", "2025-03-01"},
    };
    for (const auto& e : emissoes) {
        SCOPED_TRACE(e.Dhemi);
        const ordered_json r = Request(Alfa, "mdfe.salvar", {{"id", comContrato}, {"dhemi", e.Dhemi}});
        if (*e.Refusal == '\0') {
            EXPECT_EQ(r["status"], "success") << r.dump();
        } else {
            EXPECT_EQ(r["status"], "error");
            // mdfe.salvar puts its own name in front of its errors, so the refusal is looked for
            // inside the message and not compared whole.
            EXPECT_NE(r["message"].get<std::string>().find(e.Refusal), std::string::npos) << r.dump();
        }
        EXPECT_EQ(
            Scalar(fmt::format("SELECT to_char(ide_dhemi, 'YYYY-MM-DD') FROM mdfe.mdfe WHERE id = {}", comContrato)),
            e.Stored
        );
    }
}

TEST_F(TMDFeRascunho, ChildListsScopedAndTyped) {
    const int a = Documento(1, 1, 1, "");
    const int b = Documento(1, 1, 2, "L");
    const int outra = Documento(2, 1, 3, "");
    // A repeated key is recognised by its digits: without dots and spaces, the second spelling
    // equals the first. The ban holds within one document, so b takes the same key right after.
    ordered_json r =
        Request(Alfa, "mdfe.nfe.inserir", {{"idmdfe", a}, {"chnfe", "35250311222333000181550010000000111000000119"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    r = Request(
        Alfa, "mdfe.nfe.inserir", {{"idmdfe", a}, {"chnfe", "3525 0311.2223 3300 0181 5500 1000 0000 1110 0000 0119"}}
    );
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Esta NF-e já está vinculada ao MDF-e. Confira os documentos na aba NF-e.");
    EXPECT_EQ(
        Request(
            Alfa, "mdfe.nfe.inserir", {{"idmdfe", b}, {"chnfe", "35250311222333000181550010000000111000000119"}}
        )["status"],
        "success"
    );

    // In these cases a value of the wrong JSON type counts as absent: tpcar 2 gives "00" and tara
    // "5" gives 0, while "02" and 5 are kept, and nnf sent as 12 ends blank. An amount is
    // stricter, as the text vcomp further down shows. Absent members take defaults such as
    // nparcela 1 and tpcomp 01.
    const struct {
        const char* Name;
        const char* List;
        ordered_json Data;
        const char* Columns;
        const char* Expected;
    } inserts[] = {
        {"trailer tpcar as a number", "reboque", {{"tpcar", 2}, {"tara", "5"}}, "tpcar, tara, capkg, placa", "00|0|0|"},
        {"trailer tpcar as text", "reboque", {{"tpcar", "02"}, {"tara", 5}}, "tpcar, tara", "02|5"},
        {"instalment defaults", "parcela", {{"vparcela", 10.25}}, "nparcela, vparcela, indpag, dvenc", "1|10.25|0|"},
        {"instalment due date", "parcela", {{"vparcela", 1}, {"dvenc", "2026-04-30"}}, "dvenc", "2026-04-30"},
        {"component defaults", "componente", ordered_json::object(), "nparcela, tpcomp, vcomp", "1|01|0.00"},
        {"paper invoice", "nf", {{"vnf", 12.5}, {"nnf", 12}}, "vnf, nnf", "12.50|"},
        {"conductor", "condutor", {{"nome", "Ana"}}, "nome, cpf", "Ana|"},
        {"route state", "percurso", {{"nome", "PR"}}, "nome", "PR"},
        {"carried CT-e", "cte", {{"chcte", "1"}, {"codmun", "3550308"}}, "chcte, codmun", "1|3550308"},
    };
    for (const auto& c : inserts) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        data["idmdfe"] = a;
        r = Request(Alfa, fmt::format("mdfe.{}.inserir", c.List), data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        const int rowId = r["data"]["id"].get<int>();
        // The list's name is the table's suffix, except for reboque, whose table is
        // mdfe_veic_reboque.
        const std::string table =
            std::string_view(c.List) == "reboque" ? "mdfe_veic_reboque" : fmt::format("mdfe_{}", c.List);
        EXPECT_EQ(
            Scalar(fmt::format("SELECT concat_ws('|', {}) FROM mdfe.{} WHERE id = {}", c.Columns, table, rowId)),
            c.Expected
        );
        // Another company cannot insert into, list or delete from this document.
        EXPECT_EQ(Request(Beta, fmt::format("mdfe.{}.inserir", c.List), data)["message"], "MDF-e não encontrado");
        // Beta tries while the row still exists; otherwise an empty list and 0 deleted would prove
        // nothing. Inserting is an error, but listing and deleting succeed and simply find no row.
        EXPECT_TRUE(Request(Beta, fmt::format("mdfe.{}.listar", c.List), {{"idmdfe", a}})["data"]["rows"].empty());
        r = Request(Beta, fmt::format("mdfe.{}.excluir", c.List), {{"id", rowId}});
        EXPECT_EQ(r["status"], "success");
        EXPECT_EQ(r["data"]["excluidos"], 0);
        // Alfa still finds the row, so Beta's delete had no effect. Deleting it next leaves the
        // list as it was before the case.
        EXPECT_EQ(
            Request(Alfa, fmt::format("mdfe.{}.listar", c.List), {{"idmdfe", a}})["data"]["rows"].back()["id"], rowId
        );
        r = Request(Alfa, fmt::format("mdfe.{}.excluir", c.List), {{"id", rowId}});
        EXPECT_EQ(r["data"]["excluidos"], 1);
    }
    // A document of company 2 and an id of 0 get the same message, and so does the nfe list, which
    // has a duplicate check of its own.
    EXPECT_EQ(Request(Alfa, "mdfe.condutor.inserir", {{"idmdfe", outra}})["message"], "MDF-e não encontrado");
    EXPECT_EQ(Request(Alfa, "mdfe.condutor.inserir", {{"idmdfe", 0}})["message"], "MDF-e não encontrado");
    EXPECT_EQ(
        Request(Alfa, "mdfe.nfe.inserir", {{"idmdfe", outra}, {"chnfe", "1"}})["message"], "MDF-e não encontrado"
    );
    EXPECT_TRUE(Request(Alfa, "mdfe.percurso.listar", {{"idmdfe", b}})["data"]["rows"].empty());
    // An amount sent as text is refused, never stored as 0.00.
    EXPECT_EQ(
        Request(Alfa, "mdfe.componente.inserir", {{"idmdfe", a}, {"vcomp", "3"}})["message"],
        "Erro ao rotear comando: Valor inválido em \"vcomp\""
    );
    // A due date no bank or authority can place is refused, nothing stored.
    const std::string parcelas = Scalar("SELECT count(*) FROM mdfe.mdfe_parcela");
    // Each date fails in its own way: a year 0, a year of five digits, a day February does not
    // have, and a real day that is too early to be accepted. The message has to name "dvenc", so
    // the refusal is known to concern the date and not the amount.
    for (const char* dvenc : {"0000-01-01", "10000-01-01", "2026-02-30", "1899-12-31"}) {
        SCOPED_TRACE(dvenc);
        r = Request(Alfa, "mdfe.parcela.inserir", {{"idmdfe", a}, {"vparcela", 1}, {"dvenc", dvenc}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("\"dvenc\""), std::string::npos) << r;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.mdfe_parcela"), parcelas);
    // The lists catch nothing: a failing statement is answered as the router answers it.
    r = Request(Alfa, "mdfe.percurso.inserir", {{"idmdfe", a}, {"nome", "SPX"}});
    // rfind limited to position 0 tests that the message starts with the router's prefix; the text
    // after it is not compared.
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Erro ao rotear comando: ", 0), 0u);
}
}  // namespace
