/*
 * Drives the incoming NF-e commands (synchronising, querying by key, manifesting, importing a
 * file, making a goods receipt) end to end against a real database and a scripted fake of the
 * fiscal service. Tests follow one path: seed rows with Sql, script the replies the service will
 * give, send a command through Request, then compare the answer, the request bodies the fake
 * received and the stored rows. The fixture shares one fake server and one company session, and
 * the fake's list of requests grows through a test, so looped tests compare counts against a
 * figure taken before the command. Many tests are tables of cases that reset their tables by hand
 * on each pass. The concurrency tests use extra connections, held replies and waits on locks to
 * fix the order of events before letting them race.
 */
#include <fmt/format.h>

#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/purchasing/uCommandNFeEntrada.hpp"
#include "fakes/FakeHttpServer.hpp"
#include "purchasing/NFeFixtures.hpp"
#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"
#include "support/WaitUntil.hpp"

using namespace nfe_fixture;

namespace {
// The three paths serve twice: as the place where replies are scripted and as the filter of
// Bodies. A count of requests on one path therefore says nothing about the others, which matters
// where a command may touch more than one.
const std::string kUltNsu = "/api/v1/nfe/distribuicao-ult-nsu";
const std::string kPorChave = "/api/v1/nfe/distribuicao-dfe-por-chave";
const std::string kManifestacao = "/api/v1/nfe/manifestacao";
// Well-formed keys (check digit included): two suppliers' NF-e, one NF-e the company issued, a CT-e.
const std::string kChaveDV = "35261260701190000104550010000012341000012347";
// Keys follow the 44-digit layout: state, year and month, issuer CNPJ, model, series, number,
// emission type, random code, check digit. Here the number is 1235 and the issuer 60701190000104.
// The check digit comes from weights 2 to 9 repeated from the right: the sum is 449, 449 mod 11 is
// 9, and 11 - 9 gives the final 2. Changing any digit of a key by hand means computing the last
// one again.
const std::string kChaveDV2 = "35261260701190000104550010000012351000012352";
// The issuer digits 11222333000181 are the CNPJ that SetUp gives company 1, which is what makes
// this key the company's own. Its weighted sum is 363, a multiple of 11, and a remainder of 0
// makes the check digit 0.
const std::string kChaveEmpresa = "35261211222333000181550010000000021000043210";
// Same issuer, series and number as the NF-e 1234, but model 57 in place of 55. The check digit is
// right for that model (sum 458, remainder 7, digit 4), so a refusal of this key can only come
// from the model and not from the digit.
const std::string kChaveCTe = "35261260701190000104570010000012341000012344";
// The supplier's NF-e 1234 with a check digit that does not add up.
const std::string kChaveSemDV = "35261260701190000104550010000012341000012345";

// Builds the service's success envelope around the given data, on HTTP 200. The envelope speaks
// only for the service: a refusal by the tax authority is also sent through here, with its code in
// the data's "cStat", so tests can tell the two levels apart.
TFakeReply Ok(const ordered_json& data) {
    return {200, ordered_json{{"status", "ok"}, {"message", "ok"}, {"data", data}}.dump()};
}
// One distribution round that found documents. The code is fixed at 138 and the newest NSU at 900,
// so cases that need "nothing found" (137) or another maximum build their reply with Ok instead.
// An end NSU of 901 is thereby the smallest one past the maximum. Left without documents, the
// round carries an empty list, which a run past the first refuses but a first run accepts, since
// that run reads only the position.
TFakeReply Rodada(const std::string& ult, bool indCont, const ordered_json& docs = ordered_json::array()) {
    return Ok(
        {{"cStat", 138},
         {"xMotivo", "Documento localizado"},
         {"ultNSU", ult},
         {"maxNSU", "000000000000900"},
         {"indCont", indCont},
         {"documentos", docs}}
    );
}
}  // namespace

// Company 1 (user 1's session) reaches the fake fiscal service; supplier 7 has a CNPJ written with punctuation.
class TNFeEntrada : public TMasterDb {
protected:
    // The base class must run first, because the session and the database used here are its work.
    // Only the fiscal URL of the session is replaced, so every request sent with this token lands
    // on this fixture's own fake server.
    void SetUp() override {
        TMasterDb::SetUp();
        Sessions->UpdateSession(Token, [&](TClientInfo& i) { i.VexaFiscalURL = Fiscal.Url(); });
        // The products are chosen to give one match and three misses when lines are matched by
        // barcode: 101 is active and has a code, 102 has none, 103 is inactive, and 301 belongs to
        // company 3. The supplier's CNPJ is stored with punctuation while NF-e carry bare digits,
        // so finding supplier 7 proves the comparison ignores the punctuation.
        Sql(R"sql(
            UPDATE public.empresa SET cnpj = '11.222.333/0001-81' WHERE cod = 1;
            INSERT INTO geral.frndor (cod, codemp, nome, cgc) VALUES (7, 1, 'Distribuidora Ltda', '60.701.190/0001-04');
            INSERT INTO estoque.prdto (cod, codemp, nome, codbrras, multemp, staprod) VALUES
                (101, 1, 'Arroz', '7890001', 'F', TRUE), (102, 1, 'Sem código', '', 'F', TRUE),
                (103, 1, 'Inativo', '7890003', 'F', FALSE), (301, 3, 'Alheio', '7890004', 'F', TRUE);
        )sql");
    }

    // Parses the body of each request the fake has received on this path so far, in order of
    // arrival. Nothing is cleared between calls, so inside a loop the size has to be compared with
    // an earlier size. A body that is not JSON throws and ends the test.
    std::vector<ordered_json> Bodies(const std::string& path) {
        std::vector<ordered_json> out;
        for (const TFakeRequest& r : Fiscal.Requests())
            if (r.Path == path) out.push_back(ordered_json::parse(r.Body));
        return out;
    }
    // The subquery inside COALESCE turns a missing row into 'none', so "never positioned" cannot
    // be mistaken for a stored NSU. Only company 1 is read.
    std::string Cursor() {
        return Scalar("SELECT COALESCE((SELECT ult_nsu FROM nfe.sincronizacao_cursor WHERE idemp = 1), 'none')");
    }
    // Returns the single value of a query. Most callers fold several columns into it with
    // concat_ws, which skips NULLs but keeps empty strings. An absent value therefore shortens the
    // text, while an empty one leaves two separators side by side or one at the end; the expected
    // texts depend on that difference.
    std::string Row(const std::string& sql) { return Scalar(sql); }

    // A member of the fixture, so each test starts with its own server, no scripted replies and no
    // recorded requests.
    TFakeHttpServer Fiscal;
};

// With no cursor stored, a run does not download history: it asks from NSU zero only to learn the
// newest NSU and stores that as its position. Documents start arriving with the next run.
TEST_F(TNFeEntrada, FirstSynchronisationOnlyPositionsTheCursor) {
    // The reply is made tempting on purpose: it says more is waiting and brings a document that
    // has no key. A normal run would refuse that document, so the success below shows that a first
    // run does not look at the documents at all.
    Fiscal.ScriptRounds(kUltNsu, {Rodada("000000000000010", true, ordered_json::array({{{"nsu", "10"}}}))});
    const ordered_json r = Request("nfeentrada.sincronizar");
    EXPECT_ANSWER(
        r, "success", "Cursor NSU inicializado. Clique em Sincronizar novamente para baixar documentos recentes."
    );
    EXPECT_EQ(r["data"]["primeira_sync"], true);
    // The position is maxNSU (900) and not the round's own end (10). Taking the 10 would make the
    // next run download everything from there on.
    EXPECT_EQ(r["data"]["ult_nsu"], "000000000000900");
    EXPECT_EQ(Cursor(), "000000000000900");
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), "0");
    const auto bodies = Bodies(kUltNsu);
    // An assertion that stops the test, since bodies[0] is read next. One request is expected
    // although the reply said more was waiting: the first run does not loop.
    ASSERT_EQ(bodies.size(), 1u);
    // "From the beginning" is sent as fifteen zeros, the same padded width as a stored cursor.
    EXPECT_EQ(bodies[0]["ult_nsu"], "000000000000000");
    EXPECT_EQ(bodies[0]["tenant_id"], 1);
    EXPECT_EQ(bodies[0]["uf"], "MT");  // the company has no state
    EXPECT_EQ(bodies[0]["ambiente"], 2);
}

// A first run whose reply failed or could not be read answers that failure and positions nothing: the next run is
// still a first one, and positions the cursor at the newest NSU the service then names.
TEST_F(TNFeEntrada, FirstSynchronisationThatFailsPositionsNothing) {
    // Says is the text the answer must contain. Left at "", it matches any message, because
    // searching for an empty string succeeds at position 0; those cases check only that the run
    // failed and stored nothing.
    const struct {
        std::string_view Name;
        TFakeReply Reply;
        std::string_view Says = "";
    } cases[] = {
        {"a server error", {500, R"({"status":"error","message":"indisponível"})"}},
        {"a reply nested past the limit", {200, std::string(100000, '[') + std::string(100000, ']')}},
        {"a reply that is no JSON", {200, "<html>proxy</html>"}, "JSON malformado na posição 1"},
        {"a number past any range",
         {200, R"({"status":"ok","data":{"cStat":138,"maxNSU":1e400}})"},
         "Valor de tipo inválido"},
        {"a success without the authority's code", Ok(ordered_json::object()), "fora do contrato: sem cStat"},
    };
    // The cases share one database without a reset. That works because each must leave the cursor
    // absent, so the next case is again a first run; a case that did position the cursor would
    // fail its own check and also disturb those after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fiscal.ScriptRounds(kUltNsu, {c.Reply});
        const ordered_json r = Request("nfeentrada.sincronizar");
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        const std::string message = r.value("message", "");
        // The three message checks go together: it must not claim the cursor was initialised, it
        // must name the cause, and it must not leak the JSON library's own exception text to the
        // user.
        EXPECT_EQ(message.find("inicializado"), std::string::npos) << message;
        EXPECT_NE(message.find(c.Says), std::string::npos) << message;
        EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
        EXPECT_EQ(Cursor(), "none");
    }
    // After all those failures a readable reply is still treated as a first run: the answer says
    // primeira_sync, and the cursor takes 900, the newest NSU, and not the 10 at which the round
    // ends.
    Fiscal.ScriptRounds(kUltNsu, {Rodada("000000000000010", false)});
    const ordered_json r = Request("nfeentrada.sincronizar");
    EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    EXPECT_EQ(r["data"]["primeira_sync"], true);
    EXPECT_EQ(Cursor(), "000000000000900");
}

// Round 1 brings a full document and an event (NSUs spelled unpadded and padded), round 2 a summary of the same key
// (its end NSU unpadded), round 3 code 137. NSUs and the cursor are stored as the authority writes them.
TEST_F(TNFeEntrada, RoundsStoreDocumentsUntilNothingIsLeft) {
    // A stored cursor makes this an ordinary run that downloads. Without the row, the first reply
    // would only position the cursor and none of the documents below would be stored.
    Sql("INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
    // The NSU is given as "101" and must be stored as "000000000000101". The value, issuer, name
    // and time are not members here, so the stored ones can only have been read from the XML.
    const ordered_json completo = {
        {"nsu", "101"}, {"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", NfeProc()}};
    const ordered_json evento = {
        {"nsu", "000000000000102"},
        {"schema", "resEvento"},
        {"chave", kChave2},
        {"tipo_evento", "110111"},
        {"descr_evento", "Cancelamento"},
        {"xml_descompactado", ""}};
    // This summary arrives after the full document of the same key and brings an empty protocol.
    // Only its situation may reach the row: the blank must not wipe out the protocol taken from
    // the full XML, nor the short XML replace the long one.
    const ordered_json resumo = {
        {"nsu", "103"},
        {"schema", "resNFe"},
        {"chave", kChave},
        {"situacao", "Cancelado"},
        {"protocolo", ""},
        {"xml_descompactado", ResNFe()}};
    // The chain asks from 100, then 102, then 103. The second round writes its end as "103", so
    // the third request shows whether the NSU was padded before being sent on. The third reply,
    // code 137, ends the run well before the limit of five rounds.
    Fiscal.ScriptRounds(
        kUltNsu,
        {Rodada("000000000000102", true, ordered_json::array({completo, evento})),
         Rodada("103", true, ordered_json::array({resumo})),
         Ok({{"cStat", 137}, {"ultNSU", "000000000000103"}, {"maxNSU", "000000000000103"}, {"indCont", false}})}
    );
    const ordered_json r = Request("nfeentrada.sincronizar");
    // Three counts documents received, not rows: two of them share a key and end up in one row, so
    // the table holds two.
    EXPECT_ANSWER(r, "success", "Sincronização concluída: 3 documento(s) recebido(s)");
    EXPECT_EQ(r["data"]["tem_mais"], false);
    EXPECT_EQ(r["data"]["primeira_sync"], false);
    EXPECT_EQ(Cursor(), "000000000000103");
    const auto bodies = Bodies(kUltNsu);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0]["ult_nsu"], "000000000000100");
    EXPECT_EQ(bodies[2]["ult_nsu"], "000000000000103");
    // The summary updated the situation but kept the full XML and the values read from it.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', count(*), min(nsu), min(situacao), min(protocolo), min(valor)::float8, "
            "bool_and(xml_descompactado LIKE '%<nfeProc%'), min(cnpj), min(xnome), min(dh_emissao)) "
            "FROM nfe.distribuicao_documentos WHERE chave = '{}'",
            kChave
        )),
        "1|000000000000101|Cancelado|135260000012345|41|t|60701190000104|Distribuidora Ltda|2026-12-01 10:30:00"
    );
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', nsu, tipo_evento) FROM nfe.distribuicao_documentos WHERE chave = '{}'", kChave2
        )),
        "000000000000102|110111"
    );
    // Two records for three replies: each round that brought documents leaves one, and the closing
    // 137 leaves none. The second record also shows the unpadded "103" stored at full width.
    EXPECT_EQ(
        Row("SELECT string_agg(ultnsu, ',' ORDER BY id) FROM nfe.distribuicao_dfe WHERE idemp = 1"),
        "000000000000102,000000000000103"
    );
}

// One run takes at most five rounds, even when the authority says more is waiting. It then answers
// as a partial success, with its position kept, so that the user continues with another click.
TEST_F(TNFeEntrada, FiveRoundsWithMoreWaitingEndPartial) {
    std::vector<TFakeReply> rounds;
    // Six rounds are scripted, one more than a run may take, ending at 10, 20 and so on to 60.
    // Each brings one event under a key of its own. The last digit stays 7 whatever the number, so
    // it is not always the true check digit (number 1 would need 0), and the synchronisation
    // stores these documents all the same.
    for (int i = 1; i <= 6; ++i)
        rounds.push_back(Rodada(
            fmt::format("{:015d}", 10 * i),
            true,
            ordered_json::array(
                {{{"nsu", std::to_string(10 * i)},
                  {"schema", "resEvento"},
                  {"tipo_evento", "110111"},
                  {"chave", fmt::format("35261260701190000104550010000{:05d}1000012347", i)}}}
            )
        ));
    // Scripted before the refused request below, so a request that went out by mistake would get a
    // valid round and show up both in the count and in the cursor.
    Fiscal.ScriptRounds(kUltNsu, rounds);
    // A starting NSU that is none positions nothing and asks the authority nothing.
    EXPECT_ANSWER(
        Request("nfeentrada.sincronizar", {{"nsu_inicial", "5x"}}),
        "error",
        "\"nsu_inicial\" deve ter de 1 a 15 dígitos; nada foi gravado"
    );
    EXPECT_EQ(Cursor(), "none");
    EXPECT_EQ(Bodies(kUltNsu).size(), 0u);
    // A valid starting NSU changes what a first run does: there is no cursor yet, but the run
    // downloads from 5 instead of jumping to the newest NSU. The blanks around the digits are
    // dropped before the check.
    const ordered_json r = Request("nfeentrada.sincronizar", {{"nsu_inicial", " 000000000000005 "}});
    EXPECT_ANSWER(r, "success", "Sincronização parcial: 5 documento(s). Clique novamente para continuar.");
    EXPECT_EQ(r["data"]["tem_mais"], true);
    EXPECT_EQ(Bodies(kUltNsu).size(), 5u);
    EXPECT_EQ(Bodies(kUltNsu)[0]["ult_nsu"], "000000000000005");
    // The cursor stops at the end of the fifth round, 50. The sixth round stays unasked, and the
    // next run would begin exactly there.
    EXPECT_EQ(Cursor(), "000000000000050");
}

// A run of the company holds its lock: another one meanwhile steps aside without asking the authority, then runs.
TEST_F(TNFeEntrada, OneSynchronisationOfACompanyAtATime) {
    // The cursor row keeps the later run from being a first one; otherwise the answer after the
    // lock is gone would be the positioning message.
    Sql("INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
    Fiscal.ScriptRounds(
        kUltNsu,
        {Ok({{"cStat", 137}, {"ultNSU", "000000000000100"}, {"maxNSU", "000000000000100"}, {"indCont", false}})}
    );
    // A second connection plays the part of a run in progress. The lock has to belong to another
    // session, because a PostgreSQL advisory lock is granted again to the session that already
    // holds it.
    const std::unique_ptr<TPgConnection> run = Tenant.Connect();
    run->Exec("BEGIN");
    // The lock's name has two parts, a hash of the cursor table's name and the company's code, so
    // runs of different companies do not block one another. Both parts must equal what the command
    // uses, or this test would hold a lock that nobody else asks for.
    run->Exec("SELECT pg_advisory_xact_lock(hashtext('nfe.sincronizacao_cursor'), 1)");
    // The command has to answer at once and not queue for the lock: this same thread commits the
    // holding transaction further down, so a command that waited would never be released.
    EXPECT_ANSWER(
        Request("nfeentrada.sincronizar"), "error", "Sincronização já em andamento para esta empresa: aguarde o término"
    );
    EXPECT_EQ(Bodies(kUltNsu).size(), 0u);
    // The lock belongs to the transaction, so the commit releases it without an explicit unlock.
    // The next request must then go through and reach the service.
    run->Exec("COMMIT");
    EXPECT_ANSWER(Request("nfeentrada.sincronizar"), "success", "Sincronização concluída: 0 documento(s) recebido(s)");
    EXPECT_EQ(Bodies(kUltNsu).size(), 1u);
}

// A distribution reply is stored only within the authority's contract: at most 50 documents, ending past the NSU
// asked from (the cursor never moves back). One out of contract stores nothing of itself; rounds stored before it
// stay, and the run is answered as the partial success it is, never as an error.
TEST_F(TNFeEntrada, ARoundOutOfContractStoresNothingAndEarlierRoundsStay) {
    // Makes n events with consecutive NSUs, beginning at primeiro, each under a key whose number
    // equals its NSU. Every document therefore gets a row of its own and the row count tells how
    // many were stored. For example documentos(101, 2) gives NSUs 101 and 102.
    const auto documentos = [](int primeiro, int n) {
        ordered_json docs = ordered_json::array();
        for (int i = 0; i < n; ++i)
            docs.push_back(
                {{"nsu", std::to_string(primeiro + i)},
                 {"schema", "resEvento"},
                 {"tipo_evento", "110111"},
                 {"chave", fmt::format("35261260701190000104550010000{:05d}1000012347", primeiro + i)}}
            );
        return docs;
    };
    const std::string parcial = "Sincronização parcial: 2 documento(s). Clique novamente para continuar.";
    // A correct first round, ending at 102 with two documents. Cases whose second reply is bad put
    // it in front, and all of them must end with the cursor at 102 and two rows.
    const TFakeReply primeira = Rodada("000000000000102", true, documentos(101, 2));
    // Falha is looked for in two places: in the answer's "falha" member when the run is a partial
    // success, and in the message when it is an error. An empty Message or Falha asks for no
    // particular text. Cursor and Linhas describe the database after the run.
    struct TCase {
        std::string_view Name;
        std::vector<TFakeReply> Rounds;
        std::string Status, Message, Falha, Cursor;
        int Linhas;
    };
    // Each case starts from cursor 100. A bad first reply leaves 100 and no rows and is an error;
    // a bad second reply leaves 102 and two rows and is a success with a reason. The limits are
    // tried from both sides: 50 documents pass and 51 do not, and an end NSU must lie past 100 and
    // no further than the maximum of 900.
    const TCase cases[] = {
        {"51 documents in the first reply",
         {Rodada("000000000000151", false, documentos(101, 51))},
         "error",
         "",
         "51 documentos numa resposta (a SEFAZ entrega no máximo 50)",
         "000000000000100",
         0},
        {"51 documents in the second reply",
         {primeira, Rodada("000000000000153", false, documentos(103, 51))},
         "success",
         parcial,
         "51 documentos numa resposta",
         "000000000000102",
         2},
        {"an end NSU behind the cursor",
         {Rodada("000000000000005", false, documentos(3, 1))},
         "error",
         "",
         "ultNSU 000000000000005 não avança além do NSU pedido 000000000000100",
         "000000000000100",
         0},
        // Stored as the cursor, either would skip every document up to it for good.
        {"an end NSU of 16 digits",
         {Rodada("1000000000000101", false, documentos(101, 1))},
         "error",
         "",
         "ultNSU 1000000000000101 tem mais de 15 dígitos",
         "000000000000100",
         0},
        {"an end NSU past the newest the reply states",
         {Rodada("000000000000901", false, documentos(101, 1))},
         "error",
         "",
         "ultNSU 000000000000901 além do maxNSU 000000000000900",
         "000000000000100",
         0},
        {"a second reply ending where the first did",
         {primeira, Rodada("000000000000102", true, documentos(103, 1))},
         "success",
         parcial,
         "não avança",
         "000000000000102",
         2},
        {"a second reply the service could not give",
         {primeira, {200, R"({"status":"error","message":"Respostas excedem 16 MiB por requisição"})"}},
         "success",
         parcial,
         "Respostas excedem 16 MiB por requisição",
         "000000000000102",
         2},
        {"a second reply without the authority's code",
         {primeira, Ok({{"ultNSU", "000000000000103"}})},
         "success",
         parcial,
         "sem cStat",
         "000000000000102",
         2},
        {"50 documents, the authority's most",
         {Rodada("000000000000150", false, documentos(101, 50))},
         "success",
         "Sincronização concluída: 50 documento(s) recebido(s)",
         "",
         "000000000000150",
         50},
        // A document the round cannot store would be lost once the cursor moved past it: the round is asked again.
        {"an empty object among the documents",
         {Rodada(
             "000000000000102",
             false,
             [&] {
                 // One good event followed by an empty object. The message must give the place of
                 // the bad one (2 of 2) and NSU 0, since it names none, and the good one must not
                 // be stored either: moving the cursor past the pair would lose the second for
                 // good.
                 ordered_json docs = documentos(101, 1);
                 docs.push_back(ordered_json::object());
                 return docs;
             }()
         )},
         "error",
         "",
         "documento 2 de 2 (NSU 0) ilegível: sem chave de acesso; nada dela foi gravado",
         "000000000000100",
         0},
        {"a document whose key is not one",
         {Rodada(
             "000000000000102",
             false,
             [&] {
                 ordered_json docs = documentos(101, 2);
                 // Forty-three digits instead of forty-four. The document that is complete comes
                 // after it, so a run that stored what it could would leave one row behind.
                 docs[0]["chave"] = "3526126070119000010455001000001011000012347";
                 return docs;
             }()
         )},
         "error",
         "",
         "documento 1 de 2 (NSU 101) ilegível: sem chave de acesso",
         "000000000000100",
         0},
        {"a document that is no object",
         {Rodada("000000000000101", false, ordered_json::array({"101"}))},
         "error",
         "",
         "documento 1 de 1 (NSU desconhecido) ilegível: documento que não é um objeto",
         "000000000000100",
         0},
        {"an empty object in the second reply",
         {primeira, Rodada("000000000000103", false, ordered_json::array({ordered_json::object()}))},
         "success",
         parcial,
         "documento 1 de 1 (NSU 0) ilegível",
         "000000000000102",
         2},
        {"documents found and none given",
         {Ok({{"cStat", 138}, {"ultNSU", "000000000000102"}, {"maxNSU", "000000000000900"}, {"indCont", false}})},
         "error",
         "",
         "cStat 138 (documento localizado) sem documentos; nada dela foi gravado",
         "000000000000100",
         0},
        {"documents found and an empty list",
         {Rodada("000000000000102", false)},
         "error",
         "",
         "cStat 138 (documento localizado) sem documentos",
         "000000000000100",
         0},
        {"documents found at an end NSU of zeros",
         {Rodada("000000000000000", false, documentos(101, 1))},
         "error",
         "",
         "não avança além do NSU pedido",
         "000000000000100",
         0},
        {"the authority's refusal naming NSUs",
         {Ok(
             {{"cStat", 656},
              {"xMotivo", "Rejeicao: Consumo Indevido"},
              {"ultNSU", "000000000000150"},
              {"maxNSU", "000000000000900"}}
         )},
         "error",
         "",
         "SEFAZ recusou a distribuição (cStat 656): Rejeicao: Consumo Indevido; nada dela foi gravado",
         "000000000000100",
         0},
        {"nothing found",
         {Ok({{"cStat", 137}, {"ultNSU", "000000000000100"}, {"maxNSU", "000000000000100"}})},
         "success",
         "Sincronização concluída: 0 documento(s) recebido(s)",
         "",
         "000000000000100",
         0},
        {"nothing found after a round",
         {Rodada("000000000000102", true, documentos(101, 2)),
          Ok({{"cStat", 137}, {"ultNSU", "000000000000102"}, {"maxNSU", "000000000000102"}})},
         "success",
         "Sincronização concluída: 2 documento(s) recebido(s)",
         "",
         "000000000000102",
         2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // All three tables are emptied for each case and the cursor goes back to 100. Without
        // that, rows from one case would be counted in the next, and an advanced cursor would make
        // valid rounds look as if they did not advance.
        Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.distribuicao_dfe; "
            "DELETE FROM nfe.sincronizacao_cursor; "
            "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
        Fiscal.ScriptRounds(kUltNsu, c.Rounds);
        // Taken before the run, because the fake keeps the requests of the earlier cases.
        const size_t antes = Bodies(kUltNsu).size();
        const ordered_json r = Request("nfeentrada.sincronizar");
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        const std::string message = r["message"];
        EXPECT_NE(message.find(c.Message), std::string::npos) << message;
        // A partial run still answers success, so the reason it stopped is in the data. It must
        // also report that more is waiting and give the cursor reached, which tells the caller
        // that another run continues from the last good round.
        if (c.Status == "success" && !c.Falha.empty()) {
            EXPECT_NE(r["data"]["falha"].get<std::string>().find(c.Falha), std::string::npos) << r.dump();
            EXPECT_EQ(r["data"]["tem_mais"], true);
            EXPECT_EQ(r["data"]["ult_nsu"], c.Cursor);
        } else if (!c.Falha.empty()) {
            EXPECT_NE(message.find(c.Falha), std::string::npos) << message;
        }
        // Each scripted reply is asked for exactly once: a bad one ends the run and is not
        // retried, and good ones are not followed by extra requests.
        EXPECT_EQ(Bodies(kUltNsu).size(), antes + c.Rounds.size());
        EXPECT_EQ(Cursor(), c.Cursor);
        EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), std::to_string(c.Linhas));
        // Nor is the record of a reply the cursor did not take.
        EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_dfe WHERE ultnsu > '" + c.Cursor + "'"), "0");
    }
}

// One round's documents go in one statement, each as the row of its key: a summary and the full document of one
// key in the same reply make one row that keeps the full XML, beside a row enriched by the round.
TEST_F(TNFeEntrada, OneRoundNamingAKeyTwiceMakesOneRow) {
    // The second key already has a row, with NSU 50 and a value of 7, before the round. It lets
    // one statement meet both situations at once: a key to insert and a key to update.
    Sql(fmt::format(
        "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100');"
        "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, chave, situacao, valor) VALUES (1, '50', '{}', "
        "'Autorizado', 7)",
        kChave2
    ));
    // Three documents name the first key (a summary, the full NF-e, a summary that says cancelled)
    // and one event names the second. Inserting them one row per document would collide on the
    // first key, so they have to be merged by key before they are written.
    const ordered_json docs = ordered_json::array(
        {{{"nsu", "101"}, {"schema", "resNFe"}, {"chave", kChave}, {"xml_descompactado", ResNFe()}},
         {{"nsu", "102"}, {"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", NfeProc()}},
         {{"nsu", "103"},
          {"schema", "resNFe"},
          {"chave", kChave},
          {"situacao", "Cancelado"},
          {"xml_descompactado", ResNFe()}},
         {{"nsu", "104"}, {"schema", "resEvento"}, {"chave", kChave2}, {"situacao", "Cancelado"}}}
    );
    Fiscal.ScriptRounds(kUltNsu, {Rodada("000000000000104", false, docs)});
    EXPECT_ANSWER(Request("nfeentrada.sincronizar"), "success", "Sincronização concluída: 4 documento(s) recebido(s)");
    // The merged row keeps the first NSU (101), the full XML from the second document and the
    // situation from the third. The schema still reads resNFe beside a full XML, so a stored
    // schema is no proof of what the XML holds.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', count(*), min(nsu), min(schema), min(situacao), "
            "bool_and(xml_descompactado LIKE '%<nfeProc%')) FROM nfe.distribuicao_documentos WHERE chave = '{}'",
            kChave
        )),
        "1|000000000000101|resNFe|Cancelado|t"
    );
    // The existing row takes the new situation only: its NSU stays 50, unpadded as it was seeded,
    // and its value stays 7.00, because the event states neither.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', count(*), min(nsu), min(situacao), min(valor)) FROM nfe.distribuicao_documentos "
            "WHERE chave = '{}'",
            kChave2
        )),
        "1|50|Cancelado|7.00"
    );
    EXPECT_EQ(Cursor(), "000000000000104");
}

// When the service answers a key with only a summary, the command asks once more for the same key
// in the hope of the full document, and stores the two as one row.
TEST_F(TNFeEntrada, FetchByKeyAsksAgainForTheFullDocument) {
    // The replies have different shapes: the first lists documents, the second gives the XML
    // directly as "xml_completo". The command has to read both.
    Fiscal.ScriptRounds(
        kPorChave,
        {Ok(
             {{"documentos",
               ordered_json::array(
                   {{{"schema", "resNFe"}, {"chave", kChave}, {"nsu", "77"}, {"xml_descompactado", ResNFe()}}}
               )}}
         ),
         Ok({{"xml_completo", NfeProc()}})}
    );
    const ordered_json r = Request("nfeentrada.buscar_chave", {{"chave", kChave}});
    EXPECT_ANSWER(r, "success", "1 documento(s) baixado(s) para a chave especificada");
    EXPECT_EQ(Bodies(kPorChave).size(), 2u);
    EXPECT_EQ(Bodies(kPorChave)[1]["chave"], kChave);
    // The schema becomes "NFe" and the XML is the full one. The trailing separator is an empty
    // situation: neither reply stated one, and none is made up.
    EXPECT_EQ(
        Row("SELECT concat_ws('|', schema, xml_descompactado LIKE '%<nfeProc%', situacao) FROM "
            "nfe.distribuicao_documentos"),
        "NFe|t|"
    );
    // Neither reply carried a code or a text, so both values in this record are the command's own.
    EXPECT_EQ(
        Row("SELECT concat_ws('|', cstat, xmotivo) FROM nfe.distribuicao_dfe"),
        "138|Documento localizado por chave de acesso"
    );
    // A key of blanks counts as missing, not as malformed, and gets the message for a required
    // field.
    EXPECT_ANSWER(Request("nfeentrada.buscar_chave", {{"chave", " "}}), "error", "chave é obrigatória (44 dígitos)");
}

// A reply to a query by one key that carries a document of another key stores nothing: it would overwrite that
// key's row or plant one the company never received.
TEST_F(TNFeEntrada, AKeyQueryStoresNothingOfAnotherKey) {
    // The first document is the one asked for and valid by itself; the second belongs to another
    // key. The whole reply is refused, not just the stranger. That is stricter than the treatment
    // of a document with no sure key, which a query by key leaves out while keeping the rest.
    Fiscal.Script(
        kPorChave,
        Ok(
            {{"documentos",
              ordered_json::array(
                  {{{"schema", "procNFe"}, {"chave", kChave}, {"nsu", "101"}, {"xml_descompactado", NfeProc()}},
                   {{"schema", "procNFe"}, {"chave", kChaveDV}, {"nsu", "102"}, {"xml_descompactado", NfeProc()}}}
              )}}
        )
    );
    EXPECT_ANSWER(
        Request("nfeentrada.buscar_chave", {{"chave", kChave}}),
        "error",
        "Resposta do VexaFiscal traz documento de outra chave (" + kChaveDV + "): nada foi gravado"
    );
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), "0");
}

// An event of a key (here the supplier's cancellation) is recorded on the key's row as an event: its code, its own
// protocol and time, the situation it states. The NF-e's file and authorisation protocol stay, whichever comes first,
// in one reply or in two, on the synchronisation and on the query by key; what the event is comes from its XML, even
// when its description calls it an NF-e.
TEST_F(TNFeEntrada, AnEventOfAKeyNeverTakesThePlaceOfItsNFe) {
    // None of these documents states a situation except the event, so a "Cancelado" in the row can
    // only come from the event.
    const ordered_json nfe = {{"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", NfeProc()}};
    const ordered_json resumo = {{"schema", "resNFe"}, {"chave", kChave}, {"xml_descompactado", ResNFe()}};
    const ordered_json evento = {
        {"schema", "procEventoNFe"},
        {"chave", kChave},
        {"situacao", "Cancelado"},
        {"xml_descompactado", ProcEventoNFe()}};
    // The same event with a false description. The schema says NF-e while the XML is an event;
    // trusting the description would let the event's XML overwrite the stored NF-e.
    ordered_json comoNFe = evento;
    comoNFe["schema"] = "NFe";
    // An NF-e that explicitly says it is authorised. Read after the cancellation, it must not
    // bring the row back to that state.
    ordered_json valida = nfe;
    valida["situacao"] = "Autorizado";
    // The last four columns of every expected row: the event's code, description, own protocol and
    // own time. They are the same in each case because the order of arrival must not matter.
    const std::string doEvento = "|110111|Cancelamento|" + kProtocoloCancelamento + "|2026-12-05 09:01:00";
    // Linha is, in order: rows of the key, schema, whether the XML is exactly the expected one,
    // authorisation protocol, situation, value and issuer, followed by the event's columns. Eight
    // of the nine cases end in the same text; the one with only a summary differs in the schema
    // and in the XML compared.
    const struct {
        const char* Name;
        std::vector<ordered_json> Respostas;  // one request each
        std::string Linha;
    } cases[] = {
        {"the event before the NF-e",
         {ordered_json::array({evento, nfe})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the event after the NF-e",
         {ordered_json::array({nfe, evento})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the event alone onto the row holding the NF-e",
         {ordered_json::array({nfe}), ordered_json::array({evento})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"an event described as an NF-e onto the row holding the NF-e",
         {ordered_json::array({nfe}), ordered_json::array({comoNFe})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the event alone, the NF-e in a later reply",
         {ordered_json::array({evento}), ordered_json::array({nfe})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the summary and the event onto the row holding the NF-e",
         {ordered_json::array({nfe}), ordered_json::array({resumo, evento})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the summary then the event",
         {ordered_json::array({resumo, evento})},
         "1|resNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the event, then the NF-e stating it authorised, in one reply",
         {ordered_json::array({evento, valida})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
        {"the event, then the NF-e stating it authorised, in a later reply",
         {ordered_json::array({nfe, evento}), ordered_json::array({valida})},
         "1|procNFe|t|135260000012345|Cancelado|41|60701190000104" + doEvento},
    };
    // Both roads store documents, so the whole table is run on each. A rule kept on only one of
    // them would fail with the road's name in the trace.
    for (const bool porChave : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(porChave ? "buscar_chave: " : "sincronizar: ") + c.Name);
            // The cursor is put back to 100 for the sake of the synchronisation road, where the
            // NSUs given below start at 101 and must lie past it.
            Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.sincronizacao_cursor; "
                "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
            int nsu = 100;
            // A copy on purpose: the table is constant and shared by both roads, while the NSUs
            // are written into the documents on each pass.
            for (ordered_json docs : c.Respostas) {
                // Numbers the documents from 101 on across replies. For two replies of one
                // document each, the first round is NSU 101 ending at 101 and the second NSU 102
                // ending at 102, so each round advances and holds its own documents, as the
                // contract demands.
                for (ordered_json& d : docs) d["nsu"] = std::to_string(++nsu);
                if (porChave) {
                    Fiscal.Script(kPorChave, Ok({{"cStat", 138}, {"documentos", docs}}));
                    const ordered_json r = Request("nfeentrada.buscar_chave", {{"chave", kChave}});
                    ASSERT_EQ(r["status"], "success") << r;
                } else {
                    Fiscal.ScriptRounds(kUltNsu, {Rodada(fmt::format("{:015d}", nsu), false, docs)});
                    const ordered_json r = Request("nfeentrada.sincronizar");
                    ASSERT_EQ(r["status"], "success") << r;
                }
            }
            // The XML is compared as a whole, not by a fragment. Which text is expected follows
            // from the row itself: the summary when the expected schema is resNFe, the full NF-e
            // otherwise. The event's XML is never the expected one.
            EXPECT_EQ(
                Row(fmt::format(
                    "SELECT concat_ws('|', count(*), min(schema), bool_and(xml_descompactado = '{}'), min(protocolo), "
                    "min(situacao), min(valor)::float8, min(cnpj), min(tipo_evento), min(descr_evento), "
                    "min(nprot_evento), min(dh_evento)) FROM nfe.distribuicao_documentos WHERE chave = '{}'",
                    c.Linha.find("resNFe") == std::string::npos ? NfeProc() : ResNFe(),
                    kChave
                )),
                c.Linha
            );
        }
}

// Two stores of one key at once (two queries by key, or a query beside a synchronisation) each find no row for it:
// they take turns, and the key has one row. Both wait on the answer record a side transaction holds, then race.
TEST_F(TNFeEntrada, KeyQueriesAtOnceStoreOneRow) {
    // Both requests get the same document. If both inserted after finding no row, the key would
    // have two rows; if the loser hit an error instead, its status below would not be success.
    const ordered_json doc = {
        {"schema", "procNFe"}, {"chave", kChave}, {"nsu", "101"}, {"xml_descompactado", NfeProc()}};
    const struct {
        const char* Name;
        const char* Primeira;
    } cases[] = {
        {"two queries by key", "nfeentrada.buscar_chave"}, {"a synchronisation and a query", "nfeentrada.sincronizar"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.sincronizacao_cursor; "
            "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
        // One scripted reply serves both key queries of the first case, and the round beside it is
        // used only when the first request is a synchronisation. Scripting both keeps the set-up
        // equal for the two cases.
        Fiscal.Script(kPorChave, Ok({{"cStat", 138}, {"documentos", ordered_json::array({doc})}}));
        Fiscal.ScriptRounds(kUltNsu, {Rodada("000000000000101", false, ordered_json::array({doc}))});
        std::unique_ptr<TPgConnection> segura = Tenant.Connect();
        std::unique_ptr<TPgConnection> observador = Tenant.Connect();
        // EXCLUSIVE mode blocks writes to the table but lets plain reads through. Each request can
        // therefore do its early work and then stops at the point where it writes its answer
        // record, which lines both up before the race.
        segura->ExecScript("BEGIN; LOCK TABLE nfe.distribuicao_dfe IN EXCLUSIVE MODE");
        ordered_json primeira, segunda;
        const std::string acao = c.Primeira;
        // The two roads take different arguments: a synchronisation takes none, a key query needs
        // the key. Each thread writes its own result variable, which is read only after the join.
        std::thread a([&] {
            primeira = acao == "nfeentrada.sincronizar" ? Request(acao) : Request(acao, {{"chave", kChave}});
        });
        std::thread b([&] { segunda = Request("nfeentrada.buscar_chave", {{"chave", kChave}}); });
        // Polls from a third connection until two sessions wait for a table lock. Without it the
        // commit could come before one of them arrived, and they would simply run one after the
        // other. It is a check that does not stop the test, because leaving here would destroy
        // threads that are still running.
        EXPECT_TRUE(WaitForWaitersWhere(*observador, 2, "wait_event = 'relation'"));
        segura->ExecScript("COMMIT");
        a.join();
        b.join();
        EXPECT_EQ(primeira["status"], "success") << primeira;
        EXPECT_EQ(segunda["status"], "success") << segunda;
        // One row with an empty situation, for neither reply stated one. Both requests succeeded,
        // so the second one updated the row of the first.
        EXPECT_EQ(Row("SELECT count(*) || '|' || min(situacao) FROM nfe.distribuicao_documentos"), "1|");
    }
}

// A cancellation is the authority's verdict on the NF-e even when its description states no situation: the row is
// cancelled, and the NF-e read after it in the same reply or a later one does not make it valid again. An event that
// is no cancellation leaves the NF-e's own situation.
TEST_F(TNFeEntrada, ACancellationEventStaysTheNFesVerdict) {
    // Unlike the event of the earlier tests, this one has no "situacao" member. The cancellation
    // has to be worked out from the event type inside the XML.
    const ordered_json evento = {
        {"schema", "procEventoNFe"}, {"chave", kChave}, {"xml_descompactado", ProcEventoNFe()}};
    ordered_json valida = {{"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", NfeProc()}};
    valida["situacao"] = "Autorizado";
    // The same event as a correction letter.
    std::string carta = ProcEventoNFe();
    // Turns each 110111 in the text into 110110. Both are six characters, so nothing shifts, and
    // the search can resume at the same position because the replacement no longer matches there;
    // that is also why the loop ends. The type appears more than once in such an XML, and leaving
    // one behind would make the event contradict itself.
    for (size_t p = carta.find("110111"); p != std::string::npos; p = carta.find("110111", p))
        carta.replace(p, 6, "110110");
    const ordered_json correcao = {{"schema", "procEventoNFe"}, {"chave", kChave}, {"xml_descompactado", carta}};
    // The two correction letter cases are the counterpart of the others: they show that the NF-e's
    // own situation survives when the event is not a cancellation, so the rule is tied to the
    // event type and not to events as such.
    const struct {
        const char* Name;
        std::vector<ordered_json> Respostas;
        const char* Situacao;
    } cases[] = {
        {"the event alone", {ordered_json::array({evento})}, "Cancelado"},
        {"the event, then the NF-e in one reply", {ordered_json::array({evento, valida})}, "Cancelado"},
        {"the NF-e, then the event in a later reply",
         {ordered_json::array({valida}), ordered_json::array({evento})},
         "Cancelado"},
        {"the event, then the NF-e in a later reply",
         {ordered_json::array({evento}), ordered_json::array({valida})},
         "Cancelado"},
        {"a correction letter, then the NF-e in one reply", {ordered_json::array({correcao, valida})}, "Autorizado"},
        {"the NF-e, then a correction letter",
         {ordered_json::array({valida}), ordered_json::array({correcao})},
         "Autorizado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the document table is reset: this test uses the query by key alone, which needs no
        // cursor.
        Sql("DELETE FROM nfe.distribuicao_documentos");
        int nsu = 100;
        for (ordered_json docs : c.Respostas) {
            for (ordered_json& d : docs) d["nsu"] = std::to_string(++nsu);
            Fiscal.Script(kPorChave, Ok({{"cStat", 138}, {"documentos", docs}}));
            const ordered_json r = Request("nfeentrada.buscar_chave", {{"chave", kChave}});
            ASSERT_EQ(r["status"], "success") << r;
        }
        // The count is part of the check: the right situation on a second row of the key would not
        // be enough.
        EXPECT_EQ(
            Row("SELECT count(*) || '|' || min(situacao) FROM nfe.distribuicao_documentos"),
            std::string("1|") + c.Situacao
        );
    }
}

// A document whose values the database would refuse, or that no NF-e holds (a negative total, a year no report
// places), or delivered under an NSU that is none or lies outside the round (at or before the NSU asked from, past
// the newest one), cannot be stored: its round is refused whole, the cursor stays.
TEST_F(TNFeEntrada, ADocumentWithUnstorableValuesRefusesItsRound) {
    // Ruim holds only the members that differ. They are laid over a summary that is otherwise
    // valid, so each case has a single reason to be refused.
    const struct {
        const char* Name;
        ordered_json Ruim;  // members over a summary of its own key
    } cases[] = {
        {"a month and hour that do not exist", {{"dh_emissao", "2026-13-45T99:00:00"}}},
        {"the 31st of November", {{"dh_emissao", "2026-11-31T10:00:00-03:00"}}},
        {"a text for a time", {{"dh_emissao", "ontem"}}},
        {"a value beyond the column", {{"valor", 1e20}}},
        {"a value beyond the column, as text", {{"valor", "-1e20"}}},
        {"a NUL in the issuer's name", {{"xnome", std::string("Distribuidora") + '\0' + "Ltda"}}},
        {"a negative value", {{"valor", -999999.99}}},
        {"an issue date in year 1", {{"dh_emissao", "0001-01-01T00:00:00-03:00"}}},
        {"an issue date past the years the server places", {{"dh_emissao", "2101-01-01"}}},
        {"no NSU", {{"nsu", nullptr}}},
        {"an NSU with a letter", {{"nsu", "10a"}}},
        {"an NSU of 16 digits", {{"nsu", "0000000000000102"}}},
        {"an NSU at the one asked from", {{"nsu", "000000000000100"}}},
        {"an NSU before the one asked from", {{"nsu", "99"}}},
        {"an NSU past the round's maxNSU", {{"nsu", "901"}}},
        {"an NSU past the round's ultNSU, within its maxNSU", {{"nsu", "150"}}},
        {"an NSU just past the round's ultNSU", {{"nsu", "000000000000105"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.sincronizacao_cursor; "
            "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
        // Without changes this is an ordinary summary with NSU 102 and a key of its own. The
        // update replaces members of the same name and adds new ones, so {"nsu", "99"} overwrites
        // the 102 while {"valor", 1e20} is added.
        ordered_json ruim = {{"nsu", "102"}, {"schema", "resNFe"}, {"chave", kChaveDV2}};
        ruim.update(c.Ruim);
        const auto resumo = [](const std::string& nsu, const std::string& chave) {
            return ordered_json{
                {"nsu", nsu}, {"schema", "resNFe"}, {"chave", chave}, {"xml_descompactado", ResNFe(chave)}};
        };
        // The bad document stands second among good ones. A run that stored as it read would leave
        // the first behind, and one that skipped bad documents would store three.
        const ordered_json docs =
            ordered_json::array({resumo("101", kChave), ruim, resumo("103", kChave2), resumo("104", kChaveDV)});
        // The round ends at 104 and the maximum is 900, which places the NSU cases: 100 and 99 are
        // not past the cursor, 105 and 150 lie below the maximum but past the round's end, and 901
        // is past both.
        Fiscal.ScriptRounds(kUltNsu, {Rodada("000000000000104", false, docs)});
        const ordered_json r = Request("nfeentrada.sincronizar");
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("documento 2 de 4"), std::string::npos) << r;
        EXPECT_NE(r["message"].get<std::string>().find("nada dela foi gravado"), std::string::npos) << r;
        EXPECT_EQ(Cursor(), "000000000000100");
        // The table of reply records is not emptied between cases, so a record left by any one of
        // them would fail this check from then on.
        EXPECT_EQ(
            Row("SELECT concat_ws('|', (SELECT count(*) FROM nfe.distribuicao_documentos), "
                "(SELECT count(*) FROM nfe.distribuicao_dfe))"),
            "0|0"
        );
    }
}

// A summary never replaces a stored full NF-e, whether the authority's wrapping came with it or not.
TEST_F(TNFeEntrada, ASummaryNeverReplacesAFullNFeWrappedOrBare) {
    // The NF-e without a protocol is only a source for the bare text; the wrapped variant used
    // below is the complete document.
    TNota semProtocolo;
    semProtocolo.Protocolo = false;
    const std::string embrulhado = NfeProc(semProtocolo);
    const size_t inicio = embrulhado.find("<NFe ");
    // Cuts from the start of the NFe element to the end of its closing tag. The 6 is the length of
    // that closing tag, so the tag itself is included; the wrapper around it is left out.
    const std::string nua = embrulhado.substr(inicio, embrulhado.find("</NFe>") + 6 - inicio);
    const ordered_json resumo = {{"schema", "resNFe"}, {"chave", kChave}, {"xml_descompactado", ResNFe()}};
    // Two texts by two ways of arrival, four passes in all: the summary in the same reply as the
    // NF-e, where the two are merged before writing, and in a later round, where it meets the
    // stored row.
    for (const std::string& completo : {NfeProc(), nua})
        for (const bool separados : {false, true}) {
            SCOPED_TRACE(std::string(completo == nua ? "bare NFe" : "nfeProc") + (separados ? ", two rounds" : ""));
            Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.sincronizacao_cursor; "
                "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
            const ordered_json nfe = {{"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", completo}};
            // Either two replies of one document each or one reply of two. The loop below treats
            // each element as one round, so the same code covers both.
            const std::vector<ordered_json> respostas =
                separados ? std::vector<ordered_json>{ordered_json::array({nfe}), ordered_json::array({resumo})}
                          : std::vector<ordered_json>{ordered_json::array({nfe, resumo})};
            int nsu = 100;
            for (ordered_json docs : respostas) {
                for (ordered_json& d : docs) d["nsu"] = std::to_string(++nsu);
                Fiscal.ScriptRounds(kUltNsu, {Rodada(fmt::format("{:015d}", nsu), false, docs)});
                const ordered_json r = Request("nfeentrada.sincronizar");
                ASSERT_EQ(r["status"], "success") << r;
            }
            // Exact equality with the text that was sent, so neither the summary nor a rewritten
            // form of the NF-e would pass.
            EXPECT_EQ(
                Row(fmt::format("SELECT xml_descompactado FROM nfe.distribuicao_documentos WHERE chave = '{}'", kChave)
                ),
                completo
            );
        }
}

// A reply document is stored only onto the row of its own key: the member "chave" or, without it, the key its XML
// names, the two agreeing and the XML's issuer the key's. A document without a sure key (none, an unreadable XML,
// a contradiction) is never stored: the query by key keeps the rest of its batch, the synchronisation refuses the
// round whole and keeps its cursor. An NSU never leads a document to another key's row.
TEST_F(TNFeEntrada, AReplyDocumentIsStoredOnlyOntoItsOwnKeysRow) {
    // A key whose issuer digits are 99888777000166, used to build an XML that is consistent in
    // itself but belongs to a different NF-e.
    const std::string outroEmitente = "35261299888777000166550010000009911000009916";
    // Three variants that each break one link. deOutro keeps the usual key but names another
    // issuer in the body; outraChave changes key and issuer together, so the XML agrees with
    // itself and disagrees only with the member beside it; paraOutraEmpresa changes the recipient.
    TNota deOutro;
    deOutro.Cnpj = "99888777000166";
    TNota outraChave;
    outraChave.Chave = outroEmitente;
    outraChave.Cnpj = "99888777000166";
    TNota paraOutraEmpresa;  // addressed to company 3, of another group
    paraOutraEmpresa.Dest = "11444777000161";
    // The recipient's acknowledgement of the key, made by the company of that CNPJ.
    // An event of the key of that type made by that CNPJ, with the authority's reply (naming the reply's CNPJ, when
    // given) after it or before it.
    const auto eventoDe = [](const std::string& autor,
                             const std::string& tipo,
                             const std::string& cnpjResposta = "",
                             bool respostaAntes = false) {
        // The placeholders are {0} the key, {1} the author's CNPJ and {2} the event type. The Id
        // is built as the standard has it: "ID", the type, the key and a two-digit sequence. The
        // description is a neutral "Evento", so what the event is has to come from its type.
        const std::string evento = fmt::format(
            "<evento versao=\"1.00\"><infEvento Id=\"ID{2}{0}01\">"
            "<cOrgao>91</cOrgao><tpAmb>1</tpAmb><CNPJ>{1}</CNPJ><chNFe>{0}</chNFe>"
            "<dhEvento>2026-12-05T09:00:00-03:00</dhEvento><tpEvento>{2}</tpEvento><nSeqEvento>1</nSeqEvento>"
            "<verEvento>1.00</verEvento><detEvento versao=\"1.00\"><descEvento>Evento</descEvento>"
            "</detEvento></infEvento></evento>",
            kChave,
            autor,
            tipo
        );
        // The authority's half of the event, with code 135 and a protocol. The CNPJ elements are
        // added only when asked for; they name whom the reply is addressed to, which need not be
        // who signed the event.
        const std::string resposta = fmt::format(
            "<retEvento versao=\"1.00\"><infEvento><tpAmb>1</tpAmb><cStat>135</cStat>{2}"
            "<chNFe>{0}</chNFe><tpEvento>{1}</tpEvento><nSeqEvento>1</nSeqEvento>"
            "<dhRegEvento>2026-12-05T09:01:00-03:00</dhRegEvento><nProt>135260000088888</nProt></infEvento>"
            "</retEvento>",
            kChave,
            tipo,
            cnpjResposta.empty() ? std::string()
                                 : "<CNPJDest>" + cnpjResposta + "</CNPJDest><CNPJ>" + cnpjResposta + "</CNPJ>"
        );
        // Putting the reply first makes its CNPJ the first one in the text. A reader that took the
        // first CNPJ it met would then credit the event to the company, although the signed half
        // names somebody else.
        return "<procEventoNFe versao=\"1.00\">" + (respostaAntes ? resposta + evento : evento + resposta) +
               "</procEventoNFe>";
    };
    const auto ciencia = [&](const std::string& autor) { return eventoDe(autor, "210210"); };
    // "Autorizado|80.00" in Linha means the row was left as it was seeded, and the loop uses that
    // text to tell refused cases from stored ones. A case that stores something must therefore
    // expect a different text. Recusa is needed only where the key query gives a message other
    // than the standard ones for a foreign recipient or a foreign acknowledgement.
    const struct {
        const char* Name;
        ordered_json Doc;
        std::string Linha;            // the asked key's row afterwards
        bool DeOutraEmpresa = false;  // a round leaves it out and moves on; a key query stores nothing
        std::string Recusa = {};      // the key query's refusal of it, when not the usual one
    } cases[] = {
        {"no member, its XML names the key",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"situacao", "Cancelado"},
          {"valor", 0.01},
          {"xml_descompactado", NfeProc()}},
         "Cancelado|0.01"},
        {"no member and no XML",
         {{"nsu", "102"}, {"schema", "procNFe"}, {"situacao", "Cancelado"}, {"valor", 0.02}},
         "Autorizado|80.00"},
        {"the XML of another key under the member",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"chave", kChave},
          {"situacao", "Autorizado"},
          {"valor", 7},
          {"xml_descompactado", NfeProc(outraChave)}},
         "Autorizado|80.00"},
        {"the key's XML issued by another CNPJ",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"chave", kChave},
          {"valor", 7},
          {"xml_descompactado", NfeProc(deOutro)}},
         "Autorizado|80.00"},
        {"an unreadable XML",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"chave", kChave},
          {"valor", 7},
          {"xml_descompactado", "<nfeProc><NFe>"}},
         "Autorizado|80.00"},
        {"a summary naming another issuer",
         {{"nsu", "102"}, {"schema", "resNFe"}, {"chave", kChave}, {"cnpj", "99888777000166"}, {"valor", 7}},
         "Autorizado|80.00"},
        {"a status reply naming the key, neither NF-e nor event",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"chave", kChave},
          {"situacao", "Cancelado"},
          {"valor", 7},
          {"xml_descompactado",
           "<retConsSitNFe><protNFe><infProt><chNFe>" + kChave +
               "</chNFe><nProt>135269999999999</nProt><cStat>101</cStat></infProt></protNFe></retConsSitNFe>"}},
         "Autorizado|80.00"},
        {"the key's NF-e addressed to another company",
         {{"nsu", "102"},
          {"schema", "procNFe"},
          {"chave", kChave},
          {"situacao", "Cancelado"},
          {"valor", 7},
          {"xml_descompactado", NfeProc(paraOutraEmpresa)}},
         "Autorizado|80.00",
         true},
        {"the key's acknowledgement made by the company",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"xml_descompactado", ciencia("11222333000181")}},
         "Autorizado|80.00|210210"},
        {"the key's acknowledgement made by another company",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"xml_descompactado", ciencia("11444777000161")}},
         "Autorizado|80.00",
         true},
        {"another company's manifestation described as the issuer's cancellation",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"tipo_evento", "110111"},
          {"xml_descompactado", eventoDe("11444777000161", "210200")}},
         "Autorizado|80.00",
         true,
         "tipo_evento 110111 diverge do evento do XML (210200)"},
        {"another company's manifestation described as a correction letter",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"tipo_evento", "110110"},
          {"xml_descompactado", eventoDe("11444777000161", "210200")}},
         "Autorizado|80.00",
         true,
         "tipo_evento 110110 diverge do evento do XML (210200)"},
        {"another company's manifestation after a reply block naming the company",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"xml_descompactado", eventoDe("11444777000161", "210200", "11222333000181", true)}},
         "Autorizado|80.00",
         true,
         "O evento 210200 é de outro destinatário (11444777000161)"},
        {"a cancellation made by another than the issuer",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"tipo_evento", "110111"},
          {"xml_descompactado", eventoDe("11444777000161", "110111")}},
         "Autorizado|80.00",
         true,
         "O evento 110111 não é do emitente da NF-e (11444777000161)"},
        {"the issuer's cancellation",
         {{"nsu", "102"},
          {"schema", "procEventoNFe"},
          {"chave", kChave},
          {"tipo_evento", "110111"},
          {"xml_descompactado", eventoDe(kChave.substr(6, 14), "110111")}},
         "Cancelado|80.00|110111"},
    };
    // A supplier's summary beside it in the round: stored whatever becomes of the other.
    const ordered_json vizinho = {
        {"nsu", "201"}, {"schema", "resNFe"}, {"chave", kChaveDV2}, {"xml_descompactado", ResNFe(kChaveDV2)}};
    // The same document gives different outcomes on the two roads. The key query leaves out what
    // it cannot place and reports an error when nothing is left; the synchronisation refuses the
    // round so it can be asked again, except for a document of another company, which it drops and
    // counts while the cursor moves on.
    for (const bool porChave : {true, false})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(porChave ? "buscar_chave: " : "sincronizar: ") + c.Name);
            // The second key's row is seeded with NSU 102, the very NSU the tested documents
            // carry. A lookup by NSU would land on that row, and the last check of the loop would
            // see it changed. The cursor row survives from pass to pass, hence the update on
            // conflict.
            Sql(fmt::format(
                "DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.distribuicao_dfe; "
                "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, chave, situacao, valor) VALUES "
                "(1, '000000000000101', '{}', 'Autorizado', 80), (1, '000000000000102', '{}', 'Autorizado', 80); "
                "INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000101') "
                "ON CONFLICT (idemp) DO UPDATE SET ult_nsu = EXCLUDED.ult_nsu",
                kChave,
                kChave2
            ));
            ordered_json r;
            if (porChave) {
                // The code is sent as the text "138" here, where other tests send a number, so
                // both spellings have to be read.
                Fiscal.Script(kPorChave, Ok({{"cStat", "138"}, {"documentos", ordered_json::array({c.Doc})}}));
                r = Request("nfeentrada.buscar_chave", {{"chave", kChave}});
            } else {
                // The tested document has NSU 102 and its neighbour 201, the round's end. What
                // happens to the neighbour shows whether the round was kept or refused as a whole.
                Fiscal.Script(kUltNsu, Rodada("000000000000201", false, ordered_json::array({c.Doc, vizinho})));
                r = Request("nfeentrada.sincronizar");
            }
            // A key query none of whose documents is stored says so; a round with one is refused whole, unless the
            // one is another company's: that is left out, and the round kept.
            const bool recusado = c.Linha == "Autorizado|80.00" && !(c.DeOutraEmpresa && !porChave);
            EXPECT_EQ(r["status"], recusado ? "error" : "success") << r;
            // Three possible messages: the case's own refusal; for an NF-e, that the recipient is
            // not this company; and for the remaining case, that acknowledgement 210210 was made
            // by another recipient. The conditions are tried in that order, so a case that sets
            // Recusa overrides the other two.
            if (c.DeOutraEmpresa && porChave) {
                EXPECT_EQ(
                    r["message"],
                    !c.Recusa.empty() ? c.Recusa + ": nada foi gravado"
                    : c.Doc["schema"] == "procNFe"
                        ? "O destinatário da NF-e não é esta empresa: nada foi gravado"
                        : "O evento 210210 é de outro destinatário (11444777000161): nada foi gravado"
                );
                EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_dfe"), "0");
            }
            // Leaving a document out silently would hide it from the user, so the answer counts
            // it.
            if (c.DeOutraEmpresa && !porChave) {
                EXPECT_EQ(r["data"]["de_outra_empresa"], 1) << r;
            }
            // On this road the neighbour and the cursor must agree: either the row is stored and
            // the cursor is 201, or there is no row and the cursor is still 101. A mixed result
            // would lose a document or deliver it twice.
            if (!porChave) {
                EXPECT_EQ(
                    Row(fmt::format("SELECT count(*) FROM nfe.distribuicao_documentos WHERE chave = '{}'", kChaveDV2)),
                    recusado ? "0" : "1"
                );
                EXPECT_EQ(Cursor(), recusado ? "000000000000101" : "000000000000201");
            }
            // An empty event type is turned into NULL and then skipped by concat_ws. Rows without
            // an event thus read "Autorizado|80.00" whether the column is NULL or empty, and rows
            // with one end in the code, as in "Cancelado|80.00|110111".
            const auto linha = [&](const std::string& chave) {
                return Row(fmt::format(
                    "SELECT concat_ws('|', situacao, round(valor, 2), NULLIF(tipo_evento, '')) FROM "
                    "nfe.distribuicao_documentos "
                    "WHERE chave = '{}'",
                    chave
                ));
            };
            EXPECT_EQ(linha(kChave), c.Linha);
            EXPECT_EQ(linha(kChave2), "Autorizado|80.00");  // another key's row is never touched
        }
}

// Walks one key through an acknowledgement, a repeat of it and two further manifestations,
// following what is sent, what is stored and how the inbox row is marked.
TEST_F(TNFeEntrada, AcknowledgementAndManifestations) {
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado')", kChaveDV
    ));
    // Registration times come in two spellings, day first with slashes and ISO with an offset, and
    // the third reply has none. The first two are stored in the same form and the third is left
    // NULL.
    Fiscal.ScriptRounds(
        kManifestacao,
        {Ok({{"cStat", 135}, {"nProt", "135260000000001"}, {"dhRegEvento", "01/12/2026 11:00:00"}}),
         Ok({{"cStat", 135}, {"nProt", "135260000000002"}, {"dhRegEvento", "2026-12-01T11:05:00-03:00"}}),
         Ok({{"cStat", 135}, {"nProt", "135260000000003"}})}
    );
    const ordered_json ciencia = Request("nfeentrada.enviar_ciencia", {{"chave", kChaveDV}});
    EXPECT_ANSWER(
        ciencia, "success", "Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave."
    );
    // The authority needs a moment before it releases the full document, so the answer gives the
    // wait in seconds as a number beside the sentence, for a caller to use.
    EXPECT_EQ(ciencia["data"]["aguardar_seg"], 5);
    EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), "Autorizado");  // not marked
    EXPECT_EQ(Bodies(kManifestacao).back()["tp_evento"], "210210");
    // Registered, the acknowledgement holds: nothing goes out again.
    const ordered_json outra = Request("nfeentrada.enviar_ciencia", {{"chave", kChaveDV}});
    // Answered from the stored registration: the result is still a success, flagged as a
    // duplicate, and the fake's request count stays at one.
    EXPECT_ANSWER(
        outra, "success", "Ciência já registrada para esta NF-e (cStat 135): nada foi enviado. Busque pela chave."
    );
    EXPECT_EQ(outra["data"]["duplicidade"], true);
    EXPECT_EQ(Bodies(kManifestacao).size(), 1u);

    // A registered acknowledgement does not block a later, different event. The justification is
    // sent with blanks around it, and the stored reason is the trimmed "ok".
    const ordered_json conf =
        Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210200"}, {"justificativa", " ok "}});
    EXPECT_ANSWER(conf, "success", "Manifestação registrada na SEFAZ (cStat=135)");
    // The row's situation becomes a mark for the event: 2 for 210200 here and 4 for 210240 below.
    // It replaces the "Autorizado" that the acknowledgement left alone.
    EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), "2");
    // No sequence was given, so 1 goes out.
    EXPECT_EQ(Bodies(kManifestacao).back()["nseq"], 1);

    // The sequence arrives as the text "2" and is accepted, so numbers in either form are read.
    // The event also differs from the 210200 already registered, which does not prevent it.
    EXPECT_ANSWER(
        Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210240"}, {"nseq", "2"}}),
        "success",
        "Manifestação registrada na SEFAZ (cStat=135)"
    );
    EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), "4");
    // Shows how to read the last entry: it ends in a slash because the reason is an empty string,
    // and nothing follows because the time is NULL and concat_ws skips it.
    EXPECT_EQ(
        Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo, motivo, dh_registro), ' ' "
            "ORDER BY id) FROM nfe.manifestacoes_enviadas"),
        "210210/135/135260000000001//2026-12-01 11:00:00 210200/135/135260000000002/ok/2026-12-01 11:05:00 "
        "210240/135/135260000000003/"
    );
    const ordered_json lista = Request("nfeentrada.manifestacoes", {{"chave", kChaveDV}});
    EXPECT_ANSWER(lista, "success", "3 manifestação(ões)");
    // Newest first: the event sent last heads the list, and the inbox listing reports that same
    // event as the key's latest.
    EXPECT_EQ(lista["data"]["manifestacoes"][0]["tipo_manifestacao"], "210240");
    EXPECT_EQ(Request("nfeentrada.listar")["data"]["documentos"][0]["ultima_manifestacao"], "210240");
    EXPECT_ANSWER(
        Request("nfeentrada.manifestar", {{"chave", kChaveDV}}),
        "error",
        "tp_evento é obrigatório (210210|210200|210220|210240)"
    );
}

// The company's certificate speaks only as the recipient: the four manifestation events, a sequence in the
// authority's range, a well-formed NF-e key of the company's inbox that the company did not issue. Nothing goes out
// otherwise, and nothing is written.
TEST_F(TNFeEntrada, ManifestationsOutsideTheRecipientsEventsSendNothing) {
    // Three keys stand in company 1's inbox, so the own-issue and bad-digit cases cannot be
    // refused merely for being absent. The fourth is placed in company 2's inbox only, to show
    // that the search does not reach across companies.
    Sql(fmt::format(
        "UPDATE public.empresa SET cnpj = '11.222.333/0001-81' WHERE cod = 1;"
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{0}', 'Autorizado'), "
        "(1, '{1}', 'Autorizado'), (1, '{2}', 'Autorizado'), (2, '{3}', 'Autorizado')",
        kChaveDV,
        kChaveEmpresa,
        kChaveSemDV,
        kChaveDV2
    ));
    // A reply that would register whatever was sent. If any case got through, it would succeed and
    // leave a row, and the checks after the loop would see it.
    Fiscal.Script(kManifestacao, Ok({{"cStat", 135}, {"nProt", "135260000000009"}}));
    const std::string semNada = ": nada foi enviado";
    // An empty Message means "the same message as the case before", so the order of the table
    // matters: a case put between two that share a message would change what the second expects.
    // Acao is manifestar unless a case names the acknowledgement.
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string Message;
        std::string_view Acao = "nfeentrada.manifestar";
    };
    const std::string ciencia = "nfeentrada.enviar_ciencia";
    // The cases try each rule by itself: the event code, the sequence at -5, 21 and 1.5 around the
    // range 1 to 20, the key's form, digit and model, its issuer, its presence in the inbox, and
    // the justification. The NUL case passes an explicit length of 23, since a plain literal would
    // be cut at the NUL and the character would never reach the command.
    const TCase cases[] = {
        {"a cancellation of the company's own NF-e",
         {{"chave", kChaveEmpresa}, {"tp_evento", "110111"}, {"justificativa", "cancelamento pela porta dos fundos"}},
         "tp_evento deve ser uma manifestação do destinatário (210210|210200|210220|210240)" + semNada},
        {"a correction letter", {{"chave", kChaveDV}, {"tp_evento", "110110"}}, ""},
        {"an unknown code", {{"chave", kChaveDV}, {"tp_evento", "999999"}}, ""},
        {"a negative sequence",
         {{"chave", kChaveDV}, {"tp_evento", "210200"}, {"nseq", -5}},
         "nseq deve ser um número inteiro de 1 a 20" + semNada},
        {"a sequence past 20", {{"chave", kChaveDV}, {"tp_evento", "210200"}, {"nseq", 21}}, ""},
        {"a sequence as a fraction", {{"chave", kChaveDV}, {"tp_evento", "210200"}, {"nseq", 1.5}}, ""},
        {"a key with control characters",
         {{"chave", "X\r\nY"}, {"tp_evento", "210200"}},
         "Chave de acesso deve ter 44 dígitos" + semNada},
        {"a key with a wrong check digit",
         {{"chave", kChaveSemDV}, {"tp_evento", "210200"}},
         "Chave de acesso com dígito verificador inválido" + semNada},
        {"a CT-e key",
         {{"chave", kChaveCTe}, {"tp_evento", "210200"}},
         "Chave de acesso de outro modelo de documento" + semNada},
        {"the company's own NF-e",
         {{"chave", kChaveEmpresa}, {"tp_evento", "210200"}},
         "A chave é de uma NF-e emitida pela própria empresa: manifestação do destinatário não se aplica; nada foi "
         "enviado"},
        {"a key only another company's inbox holds",
         {{"chave", kChaveDV2}, {"tp_evento", "210200"}},
         "NF-e não encontrada na caixa de entrada da empresa (sincronize ou busque pela chave antes de manifestar)" +
             semNada},
        {"an acknowledgement of a key only another company's inbox holds", {{"chave", kChaveDV2}}, "", ciencia},
        {"an acknowledgement of the company's own NF-e",
         {{"chave", kChaveEmpresa}},
         "A chave é de uma NF-e emitida pela própria empresa: manifestação do destinatário não se aplica; nada foi "
         "enviado",
         ciencia},
        {"an acknowledgement of a key with control characters",
         {{"chave", "X\r\nY"}},
         "Chave de acesso deve ter 44 dígitos" + semNada,
         ciencia},
        {"an acknowledgement of a key with a wrong check digit",
         {{"chave", kChaveSemDV}},
         "Chave de acesso com dígito verificador inválido" + semNada,
         ciencia},
        // The authority's texts admit no line break: a justification holding one would be a schema rejection.
        {"a justification with a line break",
         {{"chave", kChaveDV}, {"tp_evento", "210240"}, {"justificativa", "operacao nao realizada\r\npelo fornecedor"}},
         "Campo \"justificativa\" contém caractere de controle" + semNada},
        {"a justification with a NUL",
         {{"chave", kChaveDV}, {"tp_evento", "210240"}, {"justificativa", std::string("operacao nao\0 realizada", 23)}},
         "Erro ao enviar manifestação: Campo \"justificativa\" contém caractere nulo"},
        {"a justification past the authority's 255 characters",
         {{"chave", kChaveDV}, {"tp_evento", "210240"}, {"justificativa", std::string(256, 'a')}},
         "Campo \"justificativa\" excede 255 caracteres" + semNada},
    };
    // Kept outside the loop so that it carries over to the cases that give none.
    std::string message;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Message.empty()) message = c.Message;
        EXPECT_ANSWER(Request(std::string(c.Acao), c.Data), "error", message);
    }
    // Checked once after all cases, because the fake's list, the table of sent manifestations and
    // the inbox marks only accumulate; a single leak anywhere would show.
    EXPECT_EQ(Bodies(kManifestacao).size(), 0u);
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.manifestacoes_enviadas"), "0");
    EXPECT_EQ(Row("SELECT string_agg(DISTINCT situacao, ',') FROM nfe.distribuicao_documentos"), "Autorizado");
}

// Each reply of the service as the one state guard reads it, on both roads that send a manifestation (the
// acknowledgement is the 210210 event): registered (stored, the inbox row marked by manifestar), refused (stored as
// given, the row unmarked), duplicate by the authority's code (the event holds), or unknown (the manifestation waits
// and a second send is refused). Only a registration names its own protocol and its own event.
TEST_F(TNFeEntrada, ManifestationRepliesAreStoredAsGivenOrWait) {
    // The NF-e row with protocol 135260000000777 is one the company itself had authorised. It is
    // there for the case where a reply claims that protocol for a manifestation: a protocol that
    // already belongs to an authorisation cannot also prove an event.
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado');"
        "INSERT INTO nfe.nfe (idemp, nprot, situacao) VALUES (1, '135260000000777', 'Autorizada')",
        kChaveDV
    ));
    // Describes one way of sending, so the table of replies can run over both. Pedido is the
    // request itself, Registrada and Duplicada the two success messages.
    struct TRoad {
        std::string Acao, Tipo, Marca, Registrada, Duplicada;  // Marca: the inbox row once registered
        ordered_json Pedido;
    };
    // The acknowledgement's mark is "Autorizado", which is to say no mark: on that road the row
    // must look the same before and after a registration.
    const TRoad roads[] = {
        {"nfeentrada.manifestar",
         "210200",
         "2",
         "Manifestação registrada na SEFAZ (cStat=135)",
         "Manifestação já registrada anteriormente na SEFAZ (cStat=573)",
         {{"chave", kChaveDV}, {"tp_evento", "210200"}}},
        {"nfeentrada.enviar_ciencia",
         "210210",
         "Autorizado",
         "Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave.",
         "Ciência já enviada anteriormente (573). Aguarde ~5 segundos e busque pela chave.",
         {{"chave", kChaveDV}}},
    };
    // A registration that names its own event type, or another's.
    const auto evento = [](const std::string& tipo) {
        // Takes the event type as a parameter, so a case can pass the road's own type or a wrong
        // one. The protocol ending in 104 is looked for again when a freed key is sent a second
        // time.
        return Ok({{"cStat", 135}, {"nProt", "135260000000104"}, {"tpEvento", tipo}});
    };
    // Gravado is the stored row in short: "" for none, "0/" for one that waits, "650/" for a
    // refusal, "573/" for a duplicate and "135/" with a protocol for a registration. The loop
    // derives its expectations from this text, including whether a second send may go out.
    struct TCase {
        std::string_view Name;
        std::function<TFakeReply(const std::string& tipo)> Reply;
        std::string Status, Message, Gravado;  // Message "" on success: the road's; Gravado: status/protocol
        bool Marca = false;                    // the inbox row takes the road's mark
        std::string Hora = "-";                // the registration's time as stored ("-": none)
    };
    // Adapts a fixed reply to the table's function type, ignoring the event type. The reply is
    // captured by value, so it outlives the expression that built it.
    const auto fixo = [](TFakeReply reply) { return [reply](const std::string&) { return reply; }; };
    // What decides is what is known about the event. A plain error from the service on HTTP 200,
    // or a 400 carrying a refusal code, means nothing was registered and leaves no row. A 500, a
    // 502, a dropped connection or a reply that contradicts itself leaves the outcome unknown, so
    // the row waits. The number 573 counts only as a code and not inside a text such as "id 5731".
    const TCase cases[] = {
        {"registered",
         fixo(Ok({{"cStat", "135"}, {"nProt", "135260000000101"}, {"chNFe", kChaveDV}})),
         "success",
         "",
         "135/135260000000101",
         true},
        {"registered naming its own event", evento, "success", "", "135/135260000000104", true},
        {"refused",
         fixo(Ok({{"cStat", 650}, {"xMotivo", "Rejeicao: evento nao permitido"}})),
         "error",
         "SEFAZ rejeitou a manifestação (cStat 650): Rejeicao: evento nao permitido",
         "650/"},
        // A refusal is one whatever else the reply carries: no protocol kept, the key free for another send.
        {"refused with a protocol and a time",
         fixo(
             Ok({{"cStat", "650"},
                 {"xMotivo", "Rejeicao: evento nao permitido"},
                 {"nProt", "135260000000105"},
                 {"dhRegEvento", "2026-12-18T10:00:00-03:00"}})
         ),
         "error",
         "SEFAZ rejeitou a manifestação (cStat 650): Rejeicao: evento nao permitido",
         "650/"},
        {"refused with a protocol of another type",
         fixo(Ok({{"cStat", 650}, {"xMotivo", "Rejeicao: evento nao permitido"}, {"nProt", 135260000000105}})),
         "error",
         "SEFAZ rejeitou a manifestação (cStat 650): Rejeicao: evento nao permitido",
         "650/"},
        {"refused with a protocol in the service's error envelope",
         fixo(
             {200,
              R"({"status":"error","message":"Rejeição: evento não permitido",)"
              R"("data":{"cStat":650,"nProt":"135260000000106"}})"}
         ),
         "error",
         "Rejeição: evento não permitido",
         ""},
        {"refused with a protocol in an error envelope on HTTP 400",
         fixo(
             {400,
              R"({"status":"error","message":"Rejeição: evento não permitido",)"
              R"("data":{"cStat":"650","nProt":"135260000000106"}})"}
         ),
         "error",
         "VexaFiscal HTTP 400: Rejeição: evento não permitido",
         ""},
        {"refused with a protocol behind a gateway's error",
         fixo({502, R"({"status":"error","message":"gateway","data":{"cStat":650,"nProt":"135260000000106"}})"}),
         "error",
         "VexaFiscal HTTP 502: gateway",
         "0/"},
        // A registration's time that cannot be read is left for the key query: the registration holds.
        {"registered with its time",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000107"}, {"dhRegEvento", "2026-12-18T10:00:00-03:00"}})),
         "success",
         "",
         "135/135260000000107",
         true,
         "2026-12-18 10:00:00"},
        {"registered with its time as a number",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000108"}, {"dhRegEvento", 20261218100000}})),
         "success",
         "",
         "135/135260000000108",
         true},
        {"registered with a time that does not exist",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000109"}, {"dhRegEvento", "2026-13-45T99:00:00"}})),
         "success",
         "",
         "135/135260000000109",
         true},
        {"duplicate by its code in an error envelope",
         fixo({200, R"({"status":"error","message":"Rejeição: Duplicidade de evento","data":{"cStat":573}})"}),
         "success",
         "",
         "573/",
         true},
        {"a 573 only inside the service's text",
         fixo({200, R"({"status":"error","message":"Rejeição 573: Duplicidade de evento"})"}),
         "error",
         "Rejeição 573: Duplicidade de evento",
         ""},
        {"a gateway's error whose text holds 573",
         fixo({500, R"j({"status":"error","message":"certificado expirado (id 5731)"})j"}),
         "error",
         "VexaFiscal HTTP 500: certificado expirado (id 5731)",
         "0/"},
        // A lot processed (128) says nothing of the event inside it: the event's own result decides, at any depth
        // or in XML text, and without one the manifestation waits.
        {"a lot's 128 with the event registered deeper",
         fixo(
             Ok({{"cStat", 128},
                 {"xMotivo", "Lote de Evento Processado"},
                 {"retEnvEvento", {{"retEvento", {{"infEvento", {{"cStat", 135}, {"nProt", "135260000000110"}}}}}}}})
         ),
         "success",
         "",
         "135/135260000000110",
         true},
        {"a lot's 128 with the event registered in XML",
         fixo(
             Ok({{"cStat", 128},
                 {"xml",
                  "<retEvento versao=\"1.00\"><infEvento><cStat>135</cStat><nProt>135260000000111</nProt>"
                  "<dhRegEvento>2026-12-18T10:00:00-03:00</dhRegEvento></infEvento></retEvento>"}})
         ),
         "success",
         "",
         "135/135260000000111",
         true,
         "2026-12-18 10:00:00"},
        {"a lot's 128 with its retEvento as a text",
         fixo(
             Ok({{"cStat", "128"},
                 {"retEvento",
                  "<retEvento><infEvento><cStat>135</cStat><nProt>135260000000112</nProt></infEvento></retEvento>"}})
         ),
         "success",
         "",
         "135/135260000000112",
         true},
        {"a lot's 128 alone",
         fixo(Ok({{"cStat", 128}, {"xMotivo", "Lote de Evento Processado"}})),
         "error",
         "\"cStat\" ausente",
         "0/"},
        {"a success without a code", fixo(Ok({{"nProt", "135260000000102"}})), "error", "\"cStat\" ausente", "0/"},
        {"an empty success", fixo(Ok(ordered_json::object())), "error", "\"cStat\" ausente", "0/"},
        {"registered without a protocol", fixo(Ok({{"cStat", 135}})), "error", "sem protocolo", "0/"},
        {"registered for another event",
         [&](const std::string&) { return evento("110111"); },
         "error",
         "tpEvento: a resposta fala de outro evento",
         "0/"},
        {"a duplicate of another event",
         fixo(Ok({{"cStat", 573}, {"retEvento", {{"infEvento", {{"tpEvento", "210220"}}}}}})),
         "error",
         "tpEvento: a resposta fala de outro evento",
         "0/"},
        {"registered under another key",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000103"}, {"chNFe", kChaveDV2}})),
         "error",
         "chNFe: a resposta fala de outra chave",
         "0/"},
        {"registered naming the company",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000113"}, {"CNPJ", "11.222.333/0001-81"}})),
         "success",
         "",
         "135/135260000000113",
         true},
        {"registered naming another company",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000114"}, {"CNPJ", "11444777000161"}})),
         "error",
         "CNPJ: a resposta fala de outra empresa",
         "0/"},
        {"registered with another recipient's signed event",
         [&](const std::string& tipo) {
             // The outer fields say registered and name nobody; the contradiction is in the
             // enclosed XML, whose signer is another CNPJ. The key and the type in it are right,
             // so the signer is the only reason to doubt the reply.
             return Ok(
                 {{"cStat", 135},
                  {"nProt", "135260000000116"},
                  {"xml",
                   "<procEventoNFe><evento><infEvento><CNPJ>11444777000161</CNPJ><chNFe>" + kChaveDV +
                       "</chNFe><tpEvento>" + tipo + "</tpEvento></infEvento></evento></procEventoNFe>"}}
             );
         },
         "error",
         "é de outro destinatário (11444777000161)",
         "0/"},
        {"registered naming another recipient deeper",
         fixo(
             Ok({{"cStat", 135},
                 {"nProt", "135260000000115"},
                 {"retEvento", {{"infEvento", {{"CNPJDest", 11444777000161}}}}}})
         ),
         "error",
         "CNPJDest: a resposta fala de outra empresa",
         "0/"},
        {"registered under an NF-e's authorisation protocol",
         fixo(Ok({{"cStat", 135}, {"nProt", "135260000000777"}})),
         "error",
         "nProt: protocolo já registrado na autorização de uma NF-e",
         "0/"},
        {"an error envelope naming a registration",
         fixo({400, R"({"status":"error","message":"falha","data":{"cStat":135,"nProt":"135260000066001"}})"}),
         "error",
         "VexaFiscal HTTP 400: falha",
         "0/"},
        {"a closed connection", fixo({200, "", "application/json", false, {}, true}), "error", "", "0/"},
        {"the service's own error",
         fixo({200, R"({"status":"error","message":"certificado vencido"})"}),
         "error",
         "certificado vencido",
         ""},
    };
    for (const TRoad& road : roads)
        for (const TCase& c : cases) {
            SCOPED_TRACE(road.Acao + ": " + std::string(c.Name));
            // Clearing the sent manifestations frees the key and restoring the situation removes
            // the mark; otherwise a registration in one case would stop the send in the next.
            Sql("DELETE FROM nfe.manifestacoes_enviadas; UPDATE nfe.distribuicao_documentos SET situacao = "
                "'Autorizado'");
            Fiscal.Script(kManifestacao, c.Reply(road.Tipo));
            const size_t antes = Bodies(kManifestacao).size();
            const ordered_json r = Request(road.Acao, road.Pedido);
            EXPECT_EQ(r["status"], c.Status) << r.dump();
            // Code 0 in the stored row stands for "no verdict yet".
            const bool espera = c.Gravado == "0/";
            if (espera) {
                // Answered as an error, since the user cannot take the event as done, but flagged
                // as waiting and naming the command that settles it. The same message also has to
                // give the cause.
                EXPECT_EQ(r["data"]["aguardando_confirmacao"], true) << r.dump();
                EXPECT_NE(r["message"].get<std::string>().find(c.Message), std::string::npos) << r.dump();
                EXPECT_NE(r["message"].get<std::string>().find("nfeentrada.buscar_chave"), std::string::npos);
            } else if (c.Status == "success") {
                EXPECT_EQ(r["message"], c.Gravado == "573/" ? road.Duplicada : road.Registrada);
                // A registration whose time is absent or unreadable still holds; the answer just
                // says the time is pending. That goes for "135/" rows with no stored time, and not
                // for duplicates.
                EXPECT_EQ(r["data"].contains("dh_registro_pendente"), c.Gravado != "573/" && c.Hora == "-") << r;
            } else {
                EXPECT_EQ(r["message"], c.Message);
            }
            // The protocol is stored as an empty string when there is none, so waiting and refused
            // rows end in a slash, as in "210200/0/". COALESCE gives "" when the table holds no
            // row at all.
            EXPECT_EQ(
                Row("SELECT COALESCE(string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo), ' '), "
                    "'') FROM nfe.manifestacoes_enviadas"),
                c.Gravado.empty() ? "" : road.Tipo + "/" + c.Gravado
            );
            // A missing time is written as "-" to tell "a row without a time" from "no row", which
            // is empty.
            EXPECT_EQ(
                Row("SELECT COALESCE(string_agg(COALESCE(to_char(dh_registro, 'YYYY-MM-DD HH24:MI:SS'), '-'), ' '), "
                    "'') FROM nfe.manifestacoes_enviadas"),
                c.Gravado.empty() ? "" : c.Hora
            );
            EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), c.Marca ? road.Marca : "Autorizado");
            EXPECT_EQ(Bodies(kManifestacao).size(), antes + 1);
            // These are the outcomes where the authority holds no event. The second send must
            // reach the service and be registered, which shows that neither a refusal row nor the
            // lack of a row blocks the key. The rest of the loop body is for the opposite outcome
            // and is skipped.
            if (c.Gravado.empty() || c.Gravado == "650/") {
                // Nothing registered: the key is free, and the next send goes out and registers.
                Fiscal.Script(kManifestacao, evento(road.Tipo));
                EXPECT_EQ(Request(road.Acao, road.Pedido)["status"], "success");
                EXPECT_EQ(Bodies(kManifestacao).size(), antes + 2);
                EXPECT_EQ(
                    Row("SELECT count(*) FROM nfe.manifestacoes_enviadas WHERE status_retorno = 135 AND "
                        "protocolo = '135260000000104'"),
                    "1"
                );
                continue;
            }
            // Whatever the outcome, the same event does not go out again.
            const ordered_json outra = Request(road.Acao, road.Pedido);
            // Counted after the second request: it added nothing to what the service received,
            // whether the first one is registered, a duplicate or still waiting.
            EXPECT_EQ(Bodies(kManifestacao).size(), antes + 1);
            // The second answer depends on why it was held back. While a verdict is missing, both
            // roads refuse and point to the key query. Once it is known, the acknowledgement
            // answers success, since its purpose is met, while a manifestation is refused as a
            // repeat.
            if (espera) {
                EXPECT_ANSWER(
                    outra,
                    "error",
                    "Manifestação " + road.Tipo +
                        " desta NF-e aguardando confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave "
                        "antes de enviar outra (sem registro na consulta, a espera termina 15 minutos após o envio); "
                        "nada foi enviado"
                );
            } else {
                // Registered: a manifestation is refused, an acknowledgement already holds.
                EXPECT_EQ(outra["status"], road.Tipo == "210210" ? "success" : "error") << outra.dump();
            }
        }
}

// Requests at once, on either road: the pending manifestation is the mark, so one event goes out and one row holds
// its protocol.
TEST_F(TNFeEntrada, ManifestationsAtOnceSendOneEvent) {
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado')", kChaveDV
    ));
    // Each road has a protocol of its own, so the row checked at the end cannot be mistaken for
    // the other road's.
    const struct {
        std::string Acao, Tipo, Sucesso;
        ordered_json Pedido;
        std::string Protocolo;
    } roads[] = {
        {"nfeentrada.manifestar",
         "210200",
         "Manifestação registrada na SEFAZ (cStat=135)",
         {{"chave", kChaveDV}, {"tp_evento", "210200"}},
         "135260000066002"},
        {"nfeentrada.enviar_ciencia",
         "210210",
         "Ciência da Operação enviada com sucesso. Aguarde ~5 segundos e busque pela chave.",
         {{"chave", kChaveDV}},
         "135260000066003"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Acao);
        TFakeReply segura = Ok({{"cStat", 135}, {"nProt", road.Protocolo}});
        // The fake takes the request but keeps the reply back until ReleaseHeld. This opens the
        // window in which the event has been sent and its verdict is unknown.
        segura.Held = true;
        Fiscal.Script(kManifestacao, segura);
        const size_t antes = Bodies(kManifestacao).size();
        ordered_json primeira;
        std::thread enviando([&] { primeira = Request(road.Acao, road.Pedido); });
        // Waiting for the request to arrive at the fake guarantees that the first send is past the
        // point where it marks the key; only then do the other two compete with it.
        ASSERT_TRUE(WaitUntil([&] { return Bodies(kManifestacao).size() == antes + 1; }));
        // Two tries, so that a refusal is shown not to clear the pending mark for the one after
        // it.
        for (int i = 0; i < 2; ++i)
            EXPECT_ANSWER(
                Request(road.Acao, road.Pedido),
                "error",
                "Manifestação " + road.Tipo +
                    " desta NF-e aguardando confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave antes de "
                    "enviar outra (sem registro na consulta, a espera termina 15 minutos após o envio); nada foi "
                    "enviado"
            );
        Fiscal.ReleaseHeld();
        enviando.join();
        EXPECT_ANSWER(primeira, "success", road.Sucesso);
        EXPECT_EQ(Bodies(kManifestacao).size(), antes + 1);
        // Filtered by event type because the table is not emptied between the roads: on the second
        // pass the 210200 of the first is still there. It is registered and not waiting, so it
        // does not hold up the acknowledgement.
        EXPECT_EQ(
            Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo), ' ') "
                "FROM nfe.manifestacoes_enviadas WHERE tipo_manifestacao = '" +
                road.Tipo + "'"),
            road.Tipo + "/135/" + road.Protocolo
        );
    }
}

// A manifestation left waiting has two ways out. The query by key that finds the NF-e decides it by the authority's
// list of the NF-e's events: listed as registered under a protocol of its own, it is recorded (and marks the inbox
// row); not listed once its fifteen minutes are over, it is freed; anything else keeps it waiting. And a wait older
// than fifteen minutes no longer stops a new manifestation (the authority answers a repeat with 573).
TEST_F(TNFeEntrada, APendingManifestationIsDecidedByTheKeyQueryOrLapses) {
    // As in the test of replies, the second statement gives the company's own NF-e the protocol
    // 135260000000777, which one case below lists as if it were the event's.
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado');"
        "INSERT INTO nfe.nfe (idemp, nprot, situacao) VALUES (1, '135260000000777', 'Autorizada')",
        kChaveDV
    ));
    // One entry of the authority's list of events. The code is passed as JSON so that cases can
    // give it as a number or as text; both spellings must be understood.
    const auto listado = [](const std::string& tipo, const ordered_json& cStat, const std::string& nProt) {
        return ordered_json{
            {"tpEvento", tipo},
            {"nSeqEvento", 1},
            {"cStat", cStat},
            {"nProt", nProt},
            {"dhRegEvento", "05/12/2026 10:00:00"}};
    };
    const ordered_json documento = ordered_json::array({{{"chave", kChaveDV}, {"schema", "procNFe"}, {"nsu", "5"}}});
    // A listed event naming its author: a member, or the signed event the authority keeps.
    const auto autorado = [&](const std::string& tipo, const std::string& nProt, const ordered_json& autor) {
        // Starts from a registered entry and lays the author's members over it. The protocols
        // differ from case to case, so a wrongly accepted entry would be recognised in the stored
        // row.
        ordered_json e = listado(tipo, "135", nProt);
        e.update(autor);
        return e;
    };
    const auto assinado = [](const std::string& cnpj) {
        // Both halves name the given CNPJ, the signer in the event and the addressee in the
        // authority's reply, so this XML is consistent in itself and can only disagree with the
        // company or with the member beside it.
        return fmt::format(
            "<procEventoNFe><evento><infEvento Id=\"ID210200{0}01\"><cOrgao>91</cOrgao><CNPJ>{1}</CNPJ>"
            "<chNFe>{0}</chNFe><tpEvento>210200</tpEvento><nSeqEvento>1</nSeqEvento></infEvento></evento>"
            "<retEvento><infEvento><cStat>135</cStat><chNFe>{0}</chNFe><tpEvento>210200</tpEvento>"
            "<CNPJDest>{1}</CNPJDest></infEvento></retEvento></procEventoNFe>",
            kChaveDV,
            cnpj
        );
    };
    // An empty Situacao means the answer has no "manifestacoes" member at all: the reply settled
    // nothing and did not even speak of the event. That differs from "aguardando confirmação",
    // where the list was read and left the question open.
    struct TCase {
        std::string_view Name;
        bool Vencida;                          // the wait is past its fifteen minutes
        ordered_json Consulta;                 // the query's reply data
        std::string Situacao, Gravado, Marca;  // the decision, the rows, the inbox row
    };
    // Freeing the key is the risky outcome, so it needs everything at once: a list, a document
    // beside it, no trace of the event and a wait that is over. An entry that is refused, under a
    // foreign protocol or by another author keeps the wait going even after sixteen minutes,
    // because its presence shows the list is not simply silent about the event.
    const TCase cases[] = {
        {"listed as registered",
         false,
         {{"documentos", documento},
          {"eventos",
           ordered_json::array({listado("210210", "135", "135260000000301"), listado("210200", 135, "135260000000302")}
           )}},
         "registrada",
         "210200/135/135260000000302/2026-12-05 10:00:00",
         "2"},
        {"listed under the NF-e's authorisation protocol",
         true,
         {{"documentos", documento}, {"eventos", ordered_json::array({listado("210200", "135", "135260000000777")})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed as refused",
         true,
         {{"documentos", documento}, {"eventos", ordered_json::array({listado("210200", "650", "")})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed under another key",
         true,
         {{"documentos", documento}, {"eventos", ordered_json::array({[&] {
                                          // The entry is a valid registration except that it names
                                          // another key. The case expects no decision at all, even
                                          // though its wait is over.
                                          ordered_json e = listado("210200", "135", "135260000000303");
                                          e["chNFe"] = kChaveDV2;
                                          return e;
                                      }()})}},
         "",
         "210200/0/",
         "Autorizado"},
        {"not listed, its wait not over",
         false,
         {{"documentos", documento}, {"eventos", ordered_json::array()}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"not listed, its wait over",
         true,
         {{"documentos", documento}, {"eventos", ordered_json::array()}},
         "liberada",
         "",
         "Autorizado"},
        {"a reply without the list", true, {{"documentos", documento}}, "", "210200/0/", "Autorizado"},
        {"a list beside no document", true, {{"eventos", ordered_json::array()}}, "", "210200/0/", "Autorizado"},
        // The recipient's event is the company's alone: one another recipient made settles nothing.
        {"listed as made by another recipient",
         true,
         {{"documentos", documento},
          {"eventos", ordered_json::array({autorado("210200", "135260000000305", {{"CNPJ", "11444777000161"}})})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed with another recipient's signed event",
         true,
         {{"documentos", documento},
          {"eventos",
           ordered_json::array({autorado("210200", "135260000000306", {{"xml", assinado("11444777000161")}})})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed by the company, its signed event another's",
         true,
         {{"documentos", documento},
          {"eventos",
           ordered_json::array({autorado(
               "210200", "135260000000307", {{"CNPJ", "11222333000181"}, {"xml", assinado("11444777000161")}}
           )})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed as made by a CPF",
         true,
         {{"documentos", documento},
          {"eventos", ordered_json::array({autorado("210200", "135260000000308", {{"CPF", "12345678909"}})})}},
         "aguardando confirmação",
         "210200/0/",
         "Autorizado"},
        {"listed as made by the company, member and signed event",
         false,
         {{"documentos", documento},
          {"eventos",
           ordered_json::array({autorado(
               "210200", "135260000000309", {{"CNPJ", "11222333000181"}, {"xml", assinado("11222333000181")}}
           )})}},
         "registrada",
         "210200/135/135260000000309/2026-12-05 10:00:00",
         "2"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM nfe.manifestacoes_enviadas; UPDATE nfe.distribuicao_documentos SET situacao = 'Autorizado'");
        // The last flag makes the fake close the connection without an answer: the request
        // arrived, the verdict did not. This is how each case gets a waiting manifestation.
        Fiscal.Script(kManifestacao, {200, "", "application/json", false, {}, true});
        const ordered_json perdida = Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210200"}});
        ASSERT_EQ(perdida["data"]["aguardando_confirmacao"], true) << perdida.dump();
        // Moves the sending time back instead of waiting. Sixteen minutes is just past the limit
        // of fifteen.
        if (c.Vencida) Sql("UPDATE nfe.manifestacoes_enviadas SET data_envio = data_envio - INTERVAL '16 minutes'");
        Fiscal.Script(kPorChave, Ok(c.Consulta));
        const ordered_json r = Request("nfeentrada.buscar_chave", {{"chave", kChaveDV}});
        EXPECT_EQ(r["status"], "success") << r.dump();
        if (c.Situacao.empty()) {
            EXPECT_FALSE(r["data"].contains("manifestacoes")) << r.dump();
        } else {
            // The answer names the event and what became of it, as one entry: a single
            // manifestation was waiting.
            EXPECT_EQ(
                r["data"]["manifestacoes"],
                ordered_json::array({{{"tipo_manifestacao", "210200"}, {"situacao", c.Situacao}}})
            );
        }
        // A freed manifestation leaves no row, hence "". A recorded one carries the code, protocol
        // and time of the listed entry.
        EXPECT_EQ(
            Row("SELECT COALESCE(string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo, "
                "dh_registro), ' '), '') FROM nfe.manifestacoes_enviadas"),
            c.Gravado
        );
        EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos WHERE idemp = 1"), c.Marca);
    }
    // A wait past its fifteen minutes no longer holds the key: the next manifestation goes out, and once the authority
    // holds the event the old wait of that event is settled with it.
    Sql("DELETE FROM nfe.manifestacoes_enviadas");
    // The same loss of a reply once more, this time with no key query in between: the wait simply
    // grows too old.
    Fiscal.Script(kManifestacao, {200, "", "application/json", false, {}, true});
    Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210200"}});
    Sql("UPDATE nfe.manifestacoes_enviadas SET data_envio = data_envio - INTERVAL '16 minutes'");
    // The authority's answer to a repeat of an event it already holds. It is what makes sending
    // again acceptable: had the lost send been registered, the second one cannot create another.
    Fiscal.Script(kManifestacao, Ok({{"cStat", 573}, {"xMotivo", "Rejeicao: Duplicidade de evento"}}));
    const size_t antes = Bodies(kManifestacao).size();
    EXPECT_ANSWER(
        Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210200"}}),
        "success",
        "Manifestação já registrada anteriormente na SEFAZ (cStat=573)"
    );
    EXPECT_EQ(Bodies(kManifestacao).size(), antes + 1);
    // One row and not two: the old waiting row of this event is settled by the new answer, so it
    // no longer stands there as undecided.
    EXPECT_EQ(
        Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno), ' ' ORDER BY id) "
            "FROM nfe.manifestacoes_enviadas"),
        "210200/573"
    );

    // A registration stored without a readable time takes it from the key query's record of that very event (its
    // type and protocol), never from another one listed beside it.
    Sql("DELETE FROM nfe.manifestacoes_enviadas");
    // The time comes as a number that cannot be read as one, so the registration is stored with
    // its protocol and the time is left pending.
    Fiscal.Script(kManifestacao, Ok({{"cStat", 135}, {"nProt", "135260000000304"}, {"dhRegEvento", 20261205}}));
    EXPECT_EQ(
        Request(
            "nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210220"}}
        )["data"]["dh_registro_pendente"],
        true
    );
    // The list puts a different 210220 entry first, with protocol ending in 399 and a time on the
    // 5th. The stored registration has 304, whose time is on the 6th. Matching by type alone, or
    // taking the first entry, would store the wrong day.
    ordered_json proprio = listado("210220", 135, "135260000000304");
    proprio["dhRegEvento"] = "2026-12-06T11:00:00-03:00";
    Fiscal.Script(
        kPorChave,
        Ok({{"documentos", documento},
            {"eventos", ordered_json::array({listado("210220", 135, "135260000000399"), proprio})}})
    );
    EXPECT_EQ(Request("nfeentrada.buscar_chave", {{"chave", kChaveDV}})["status"], "success");
    EXPECT_EQ(
        Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo, dh_registro), ' ') "
            "FROM nfe.manifestacoes_enviadas"),
        "210220/135/135260000000304/2026-12-06 11:00:00"
    );
}

// A wait past its fifteen minutes lets out only a repeat of its own event (the authority answers 573 if it holds
// it); another event, which may contradict the one whose verdict is unknown, waits for the key query whatever the age.
TEST_F(TNFeEntrada, AStaleManifestationReleasesOnlyARepeatOfItsOwnEvent) {
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado')", kChaveDV
    ));
    // Sai says whether the second request may reach the service. Only the last two cases allow it,
    // where the wait is over and the event is the same. The pair 210200 after 210200 appears both
    // fresh and stale, to show that the age matters only for a repeat.
    const struct {
        std::string Pendente, Acao, Pedido;  // the event left waiting; the road and event asked for afterwards
        bool Vencida;
        bool Sai;  // the request goes out
    } cases[] = {
        {"210200", "nfeentrada.manifestar", "210220", true, false},
        {"210200", "nfeentrada.manifestar", "210240", true, false},
        {"210220", "nfeentrada.manifestar", "210200", true, false},
        {"210240", "nfeentrada.manifestar", "210220", true, false},
        {"210210", "nfeentrada.manifestar", "210200", true, false},
        {"210200", "nfeentrada.enviar_ciencia", "210210", true, false},
        {"210200", "nfeentrada.manifestar", "210220", false, false},
        {"210200", "nfeentrada.manifestar", "210200", false, false},
        {"210200", "nfeentrada.manifestar", "210200", true, true},
        {"210210", "nfeentrada.enviar_ciencia", "210210", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pendente + (c.Vencida ? " (stale) then " : " then ") + c.Pedido);
        Sql("DELETE FROM nfe.manifestacoes_enviadas");
        Fiscal.Script(kManifestacao, {200, "", "application/json", false, {}, true});
        // The waiting event is created through manifestar in each case, the acknowledgement 210210
        // included. The last case then repeats it by the other road, so the two roads have to see
        // one another's waits.
        const ordered_json perdida = Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", c.Pendente}});
        ASSERT_EQ(perdida["data"]["aguardando_confirmacao"], true) << perdida.dump();
        if (c.Vencida) Sql("UPDATE nfe.manifestacoes_enviadas SET data_envio = data_envio - INTERVAL '16 minutes'");
        // Scripted for every case, even those that must send nothing: a request that slipped
        // through would be answered and counted.
        Fiscal.Script(kManifestacao, Ok({{"cStat", 573}, {"xMotivo", "Rejeicao: Duplicidade de evento"}}));
        const size_t antes = Bodies(kManifestacao).size();
        // The acknowledgement takes only the key; its event type is implied, so Pedido serves
        // there for the trace alone.
        ordered_json pedido = {{"chave", kChaveDV}};
        if (c.Acao == "nfeentrada.manifestar") pedido["tp_evento"] = c.Pedido;
        const ordered_json r = Request(c.Acao, pedido);
        EXPECT_EQ(Bodies(kManifestacao).size(), antes + (c.Sai ? 1 : 0));
        if (c.Sai) {
            EXPECT_EQ(r["status"], "success") << r.dump();
            EXPECT_EQ(r["data"]["cStat"], 573) << r.dump();
            // The repeat replaces the waiting row instead of adding one beside it.
            EXPECT_EQ(
                Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno), ' ' ORDER BY id) "
                    "FROM nfe.manifestacoes_enviadas"),
                c.Pendente + "/573"
            );
            continue;
        }
        // Two wordings for two situations. Past the limit, the text no longer promises that
        // waiting will help and sends the user to the key query before any other event. Within the
        // limit, it says when the wait ends.
        const std::string mensagem =
            c.Vencida ? "Manifestação " + c.Pendente +
                            " desta NF-e sem confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave antes "
                            "de enviar outro evento; nada foi enviado"
                      : "Manifestação " + c.Pendente +
                            " desta NF-e aguardando confirmação da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave "
                            "antes de enviar outra (sem registro na consulta, a espera termina 15 minutos após o "
                            "envio); nada foi enviado";
        EXPECT_ANSWER(r, "error", mensagem);
        // Still code 0: a refused request must not alter the row it ran into.
        EXPECT_EQ(
            Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno), ' ' ORDER BY id) "
                "FROM nfe.manifestacoes_enviadas"),
            c.Pendente + "/0"
        );
    }
}

// The manifestation's own reply, held at the service while the key query settles its row: whatever it says, the row
// keeps what the query stored and the answer reports that (and the reply's own code and protocol when they differ).
TEST_F(TNFeEntrada, AManifestationsLateReplyAnswersWhatTheKeyQueryStored) {
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado')", kChaveDV
    ));
    // The query's answer lists the event as registered under protocol ending in 901. That decision
    // is stored first, and every late reply below is measured against it.
    const ordered_json consulta = {
        {"documentos", ordered_json::array({{{"chave", kChaveDV}, {"schema", "procNFe"}, {"nsu", "5"}}})},
        {"eventos",
         ordered_json::array({{{"tpEvento", "210200"}, {"nSeqEvento", 1}, {"cStat", 135}, {"nProt", "135260000000901"}}}
         )}};
    const std::string jaDecidida =
        "Manifestação já decidida pela consulta da NF-e (cStat=135, protocolo '135260000000901')";
    // The late reply may agree, name another protocol, report a duplicate or refuse. Only when
    // code and protocol both agree is the short message given; otherwise the ignored values are
    // added so that the difference can be followed up.
    const struct {
        std::string_view Name;
        ordered_json Resposta;
        std::string Mensagem;
    } cases[] = {
        {"the same protocol", {{"cStat", 135}, {"nProt", "135260000000901"}}, jaDecidida},
        {"another protocol",
         {{"cStat", 135}, {"nProt", "135260000000902"}},
         jaDecidida + "; a resposta do envio (cStat 135, protocolo '135260000000902') não foi gravada"},
        {"a duplicate",
         {{"cStat", 573}, {"xMotivo", "Rejeicao: Duplicidade de evento"}},
         jaDecidida + "; a resposta do envio (cStat 573, protocolo '') não foi gravada"},
        {"a refusal",
         {{"cStat", 650}, {"xMotivo", "Rejeicao: Evento de manifestacao nao permitido"}},
         jaDecidida + "; a resposta do envio (cStat 650, protocolo '') não foi gravada"},
    };
    // The key query goes out from another session to a service of its own: the fake answers one request at a time.
    TFakeHttpServer outroServico;
    // A second session of the same user, company and database. It shares the rows, which is the
    // point, but can have a fiscal URL of its own.
    const std::string outra =
        Sessions->CreateSessionForUser("outra-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    Sessions->UpdateSession(outra, [&](TClientInfo& i) { i.VexaFiscalURL = outroServico.Url(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM nfe.manifestacoes_enviadas; UPDATE nfe.distribuicao_documentos SET situacao = 'Autorizado'");
        TFakeReply segura = Ok(c.Resposta);
        segura.Held = true;
        Fiscal.Script(kManifestacao, segura);
        const size_t antes = Bodies(kManifestacao).size();
        ordered_json tardia;
        std::thread enviando([&] {
            tardia = Request("nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", "210200"}});
        });
        // The manifestation is now stored as waiting and its reply is held, so the key query finds
        // something to settle.
        ASSERT_TRUE(WaitUntil([&] { return Bodies(kManifestacao).size() == antes + 1; }));
        outroServico.Script(kPorChave, Ok(consulta));
        // Sent through the other session, and finished before the held reply is released. This
        // fixes the order the test is about: the query decides first, the send's own reply comes
        // second.
        EXPECT_EQ(
            Answer(outra, "nfeentrada.buscar_chave", {{"chave", kChaveDV}})["data"]["manifestacoes"],
            ordered_json::array({{{"tipo_manifestacao", "210200"}, {"situacao", "registrada"}}})
        );
        Fiscal.ReleaseHeld();
        enviando.join();
        // Success in all four cases, even when the late reply is a refusal: the authority's own
        // list has already shown the event to be registered, and the answer reports what is
        // stored.
        EXPECT_ANSWER(tardia, "success", c.Mensagem);
        EXPECT_EQ(tardia["data"]["nProt"], "135260000000901") << tardia.dump();
        EXPECT_EQ(
            Row("SELECT string_agg(concat_ws('/', tipo_manifestacao, status_retorno, protocolo), ' ') "
                "FROM nfe.manifestacoes_enviadas"),
            "210200/135/135260000000901"
        );
        // The mark given by the key query remains; a late refusal does not take it off.
        EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), "2");
    }
}

TEST_F(TNFeEntrada, ListingClampsAndKeepsToReachableCompanies) {
    // The 205 rows are one hour apart, so their order by issue time is certain and row 205 is the
    // newest. One more row each goes to companies 2 and 3, the first within the user's reach and
    // the second outside it.
    Sql(R"sql(
        INSERT INTO nfe.distribuicao_documentos (idemp, nsu, chave, xnome, dh_emissao)
        SELECT 1, g::text, lpad(g::text, 44, '0'), 'Fornecedor ' || g, TIMESTAMP '2026-01-01' + g * INTERVAL '1 hour'
          FROM generate_series(1, 205) g;
        INSERT INTO nfe.distribuicao_documentos (idemp, nsu, xnome) VALUES (2, '1', 'Da filial'), (3, '1', 'Alheio');
    )sql");
    // Asked for 500, the listing gives 200, its most, and still reports the full count of 205 so
    // that the user knows some are not shown.
    const ordered_json r = Request("nfeentrada.listar", {{"limite", 500}});
    EXPECT_ANSWER(r, "success", "200 de 205 documento(s)");
    EXPECT_EQ(r["data"]["documentos"][0]["nsu"], "205");
    // The search ignores case and matches within the name, and a limit of 0 does not mean zero
    // rows: all seven matches come back.
    const ordered_json busca = Request("nfeentrada.listar", {{"busca", "FORNECEDOR 20"}, {"limite", 0}});
    EXPECT_ANSWER(busca, "success", "7 de 7 documento(s)");  // 20, 200..205
    EXPECT_ANSWER(Request("nfeentrada.listar", {{"codemp", 2}}), "success", "1 de 1 documento(s)");
    const ordered_json alheio = Request("nfeentrada.listar", {{"codemp", 3}});
    // A company outside the user's reach is an error and not an empty list, so it cannot be taken
    // for a company without documents.
    EXPECT_EQ(alheio["status"], "error");
    EXPECT_EQ(alheio["message"], "Erro ao listar NF-e de entrada: Usuário não possui acesso à empresa selecionada");
}

// An imported file has to be the complete, authorised document. Each thing it may lack has a
// message of its own, and a repeat of a good file leaves the row as it stands.
TEST_F(TNFeEntrada, XmlImportChecksTheDocument) {
    TNota semProtocolo;
    semProtocolo.Protocolo = false;
    std::string semNfeProc = NfeProc();
    // Drops only what precedes the NFe element, that is the opening of the wrapper. The protocol
    // after it is still in the text, so the missing wrapper is what the message must name.
    semNfeProc = semNfeProc.substr(semNfeProc.find("<NFe "));
    const struct {
        std::string Xml, Mensagem;
        // Says whether the answer carries the code XML_NFE_NAO_COMPLETO, with which a caller can
        // recognise an incomplete file without reading the sentence. An unusable key is another
        // kind of problem and has no code.
        bool Codigo;
    } casos[] = {
        {ResNFe(),
         "O arquivo selecionado contém apenas o resumo da NF-e (resNFe). Selecione o XML completo da NF-e.",
         true},
        {semNfeProc, "XML inválido: elemento <nfeProc> não encontrado.", true},
        {"<nfeProc><protNFe/></nfeProc>", "XML inválido: elemento <NFe> não encontrado dentro do nfeProc.", true},
        {NfeProc(semProtocolo),
         "XML inválido: elemento <protNFe> não encontrado. A NF-e não possui protocolo de autorização.",
         true},
        {"<nfeProc><NFe><infNFe Id=\"NFe123\"></infNFe></NFe><protNFe/></nfeProc>",
         "Chave de acesso (44 dígitos) não encontrada no XML.",
         false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Mensagem);
        const ordered_json r = Request("nfeentrada.importar_xml", {{"xml", c.Xml}});
        EXPECT_ANSWER(r, "error", c.Mensagem);
        // Reads through defaults at both levels, because an answer without the code may lack the
        // "data" member altogether.
        EXPECT_EQ(r.value("data", ordered_json::object()).value("codigo", ""), c.Codigo ? "XML_NFE_NAO_COMPLETO" : "");
    }
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), "0");

    // A short issue time is stored as none; the row is the authorised NF-e the file records.
    TNota nota;
    // A date without a time. It is not padded to midnight: the column stays NULL, which the row
    // check below reads as "t".
    nota.DhEmi = "2026-12-01";
    const ordered_json r = Request("nfeentrada.importar_xml", {{"xml", NfeProc(nota)}});
    EXPECT_ANSWER(r, "success", "NF-e importada com sucesso");
    EXPECT_EQ(r["data"]["chave"], kChave);
    EXPECT_EQ(r["data"]["nnf"], "1234");
    EXPECT_DOUBLE_EQ(r["data"]["valor"].get<double>(), 41.0);
    // A row made from a file has NSU 0, as no distribution delivered it, and takes its situation
    // from the protocol in the file.
    EXPECT_EQ(
        Row("SELECT concat_ws('|', nsu, schema, situacao, dh_emissao IS NULL, cnpj, protocolo) FROM "
            "nfe.distribuicao_documentos"),
        "0|nfeProc|Autorizado|t|60701190000104|135260000012345"
    );
    // The same file again changes nothing, the manifestation mark the row took included.
    Sql("UPDATE nfe.distribuicao_documentos SET situacao = '1'");
    EXPECT_ANSWER(
        Request("nfeentrada.importar_xml", {{"xml", NfeProc(nota)}}), "success", "NF-e importada com sucesso"
    );
    // One row, and the mark "1" still in place: importing again must not put the situation back to
    // "Autorizado".
    EXPECT_EQ(Row("SELECT concat_ws('|', count(*), min(situacao)) FROM nfe.distribuicao_documentos"), "1|1");
}

// A file from outside records only an authorised NF-e another issuer gave the company, under a key and protocol of
// its own: it never changes what the authority recorded (a cancellation, another protocol, the whole document
// received) and fills only what a summary lacks. Every refusal writes nothing.
TEST_F(TNFeEntrada, ImportedFilesNeverOverrideTheAuthority) {
    // Three issuers or recipients: the supplier, a company of another group in the same database,
    // and a stranger to both.
    const std::string fornecedor = "60701190000104", outroGrupo = "11444777000161", estranho = "99888777000166";
    // Each key stands for one state the row may be in: cancelled, holding another protocol,
    // complete, a plain summary, marked by a manifestation, and not there yet. The last has no row
    // in the seed below.
    const std::string cancelada = ChaveNFe(fornecedor, 1301), outroProt = ChaveNFe(fornecedor, 1302),
                      completa = ChaveNFe(fornecedor, 1303), resumo = ChaveNFe(fornecedor, 1304),
                      marcada = ChaveNFe(fornecedor, 1305), nova = ChaveNFe(fornecedor, 1306);
    TNota jaRecebida;
    jaRecebida.Chave = completa;
    jaRecebida.NProt = "135260000013033";
    // The fifth row has an empty protocol and the mark "2", so the file that completes it later
    // has a protocol to supply and a mark to leave alone. The manifestation's protocol, ending in
    // 099, is there to be claimed falsely by a file.
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, cnpj, valor, situacao, protocolo, "
        "xml_descompactado) VALUES "
        "(1, '11', 'resNFe', '{0}', '{5}', 41, 'Cancelado', '135260000013011', '{6}'),"
        "(1, '12', 'resNFe', '{1}', '{5}', 41, 'Autorizado', '135260000013022', '{7}'),"
        "(1, '13', 'nfeProc', '{2}', '{5}', 41, 'Autorizado', '135260000013033', '{8}'),"
        "(1, '14', 'resNFe', '{3}', '{5}', 41, 'Autorizado', '135260000013044', '{9}'),"
        "(1, '15', 'resNFe', '{4}', '{5}', 41, '2', '', '{10}');"
        "INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, motivo, protocolo, "
        "data_envio) VALUES (1, '{1}', '210210', 135, '', '135260000013099', LOCALTIMESTAMP)",
        cancelada,
        outroProt,
        completa,
        resumo,
        marcada,
        fornecedor,
        ResNFe(cancelada),
        ResNFe(outroProt),
        NfeProc(jaRecebida),
        ResNFe(resumo),
        ResNFe(marcada)
    ));
    const auto nota = [&](const std::string& chave, const std::string& nprot, const std::function<void(TNota&)>& mudar
                      ) {
        TNota t;
        t.Chave = chave;
        t.NProt = nprot;
        // A line that no genuine document would have, with a product code that can be searched
        // for. Z9 in the stored XML shows that the file's text was taken; md5 of the old text
        // shows that it was not.
        t.Linhas = {{"Z9", "7890001", "ARROZ FORJADO", "5102", "1", "999999999999.99"}};
        if (mudar) mudar(t);
        return NfeProc(t);
    };
    // An empty function: the test in the helper skips it, so "nada" means a file with no changes.
    const std::function<void(TNota&)> nada;
    const std::string semNada = ": nada foi gravado";
    std::string outroNumero = nota(nova, "135260000013066", nada);
    // The searched text and its replacement are both ten characters long. The body now says 1307
    // while the key still encodes 1306, which leaves everything else in the file in agreement.
    outroNumero.replace(outroNumero.find("<nNF>1306<"), 10, "<nNF>1307<");
    // The accepted files at the end use the same helper with nothing changed, so each refusal here
    // comes from the one thing its case alters: the row it meets, a field of the file, or the
    // protocol it claims.
    const struct {
        const char* Nome;
        std::string Xml, Mensagem;
    } recusados[] = {
        {"a cancelled NF-e made authorised",
         nota(cancelada, "135260000013011", nada),
         "A NF-e consta como Cancelado na SEFAZ e o arquivo não muda esse registro" + semNada},
        {"another protocol than the row's",
         nota(outroProt, "135260000013999", nada),
         "A NF-e guarda outro protocolo da SEFAZ (135260000013022)" + semNada},
        {"another text of a whole document received",
         nota(completa, "135260000013033", nada),
         "A NF-e já tem o XML completo recebido da SEFAZ" + semNada},
        {"the protocol names another key than the body",
         nota(nova, "135260000013066", [&](TNota& t) { t.ChaveProtocolo = cancelada; }),
         "XML sem a chave da NF-e no Id do infNFe (Id fora do infNFe com outra chave (" + cancelada + "))" + semNada},
        {"the key only in the body",
         nota(nova, "135260000013066", [](TNota& t) { t.ChNFe = false; }),
         "XML não traz um registro da SEFAZ que possa ser gravado (protocolo (protNFe) do XML sem chave, número ou "
         "código)" +
             semNada},
        {"a denial",
         nota(nova, "135260000013066", [](TNota& t) { t.CStat = "110"; }),
         "XML não traz um registro da SEFAZ que possa ser gravado (protNFe com cStat 110: nem autorização nem "
         "cancelamento)" +
             semNada},
        {"a cancellation record",
         nota(nova, "135260000013066", [](TNota& t) { t.CStat = "101"; }),
         "XML não traz a autorização da NF-e (protNFe com cStat 101)" + semNada},
        {"a bad check digit",
         nota(kChaveSemDV, "135260000013066", nada),
         "Chave de acesso com dígito verificador inválido" + semNada},
        {"an issuer the key does not name",
         nota(nova, "135260000013066", [&](TNota& t) { t.Cnpj = outroGrupo; }),
         "Chave de acesso de outro emitente" + semNada},
        {"a number the key does not name",
         outroNumero,
         "Chave de acesso não corresponde à série e ao número do documento" + semNada},
        {"another month than the key's",
         nota(nova, "135260000013066", [](TNota& t) { t.DhEmi = "2026-11-30"; }),
         "Chave de acesso de outro mês de emissão do documento" + semNada},
        {"another group's NF-e to someone else",
         nota(
             ChaveNFe(outroGrupo, 77),
             "135260000013066",
             [&](TNota& t) {
                 // Issuer and key belong to the other group and the recipient is the stranger, so
                 // the company has no part in this NF-e at all.
                 t.Cnpj = outroGrupo;
                 t.Dest = estranho;
             }
         ),
         "O destinatário da NF-e não é esta empresa" + semNada},
        {"the company's own NF-e",
         nota(
             ChaveNFe("11222333000181", 2),
             "135260000013066",
             [&](TNota& t) {
                 t.Cnpj = "11222333000181";
                 t.Dest = estranho;
             }
         ),
         "A chave é de uma NF-e emitida pela própria empresa, não recebida por ela" + semNada},
        {"a protocol of a manifestation",
         nota(nova, "135260000013099", nada),
         "XML traz o protocolo 135260000013099, já registrado numa manifestação do destinatário" + semNada},
        {"a protocol another received NF-e holds",
         nota(nova, "135260000013022", nada),
         "XML traz o protocolo 135260000013022, já registrado numa NF-e recebida de outra chave" + semNada},
    };
    // This is the query and not its result. It covers each column a file could alter, with the XML
    // reduced to its md5, and is run again after every refusal.
    const std::string antes =
        "SELECT string_agg(concat_ws('|', chave, schema, cnpj, valor, situacao, protocolo, md5(xml_descompactado)), "
        "',' ORDER BY id) FROM nfe.distribuicao_documentos";
    const std::string estado = Row(antes);
    for (const auto& c : recusados) {
        SCOPED_TRACE(c.Nome);
        EXPECT_ANSWER(Request("nfeentrada.importar_xml", {{"xml", c.Xml}}), "error", c.Mensagem);
        EXPECT_EQ(Row(antes), estado);
    }

    // A summary takes the whole document of its key and protocol and keeps what the authority stated; a mark of a
    // manifestation stays; a new key is stored authorised.
    const std::string esperado =
        "SELECT concat_ws('|', schema, cnpj, valor::float8, situacao, protocolo, xml_descompactado LIKE '%Z9%') FROM "
        "nfe.distribuicao_documentos WHERE chave = '";
    // What each accepted file leaves: the summary keeps its situation and protocol and gains the
    // XML; the marked row keeps "2" and takes the missing protocol from the file; the new key
    // starts as "Autorizado". The value is 41 in each, in spite of the absurd price in the line.
    for (const auto& [chave, nprot, linha] : {
             std::tuple{resumo, "135260000013044", "nfeProc|" + fornecedor + "|41|Autorizado|135260000013044|t"},
             std::tuple{marcada, "135260000013055", "nfeProc|" + fornecedor + "|41|2|135260000013055|t"},
             std::tuple{nova, "135260000013066", "nfeProc|" + fornecedor + "|41|Autorizado|135260000013066|t"},
         }) {
        SCOPED_TRACE(chave);
        EXPECT_ANSWER(
            Request("nfeentrada.importar_xml", {{"xml", nota(chave, nprot, nada)}}),
            "success",
            "NF-e importada com sucesso"
        );
        EXPECT_EQ(Row(esperado + chave + "'"), linha);
    }
    // Five seeded rows and one new key. The refused files added none.
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), "6");
}

// A file completes the authority's summary of its key only when it is that very document: issuer, issue time,
// total and name as stored, and the operation type, state registration and signature digest the summary holds.
// Anything else is refused with nothing written; the file that agrees is what the receipt books.
TEST_F(TNFeEntrada, AFileCompletesASummaryOnlyWhenItIsThatDocument) {
    const std::string chave = ChaveNFe("60701190000104", 1501);
    // The summary holds three values that have no column in the inbox table as seeded: operation
    // type, state registration and signature digest. They have to be read from this text when a
    // file is compared.
    const std::string resumo =
        "<resNFe versao=\"1.01\"><chNFe>" + chave +
        "</chNFe><CNPJ>60701190000104</CNPJ><xNome>Distribuidora Ltda</xNome><IE>110042490114</IE>"
        "<dhEmi>2026-12-01T10:30:00-03:00</dhEmi><tpNF>1</tpNF><vNF>80.00</vNF><digVal>q1w2e3r4t5y6u7i8o9p0a1s2d3f=</"
        "digVal>"
        "<nProt>135260000015011</nProt><cSitNFe>1</cSitNFe></resNFe>";
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, schema, chave, cnpj, xnome, dh_emissao, valor, situacao, "
        "protocolo, xml_descompactado) VALUES (1, '21', 'resNFe', '{}', '60701190000104', 'Distribuidora Ltda', "
        "'2026-12-01 10:30:00', 80, 'Autorizado', '135260000015011', '{}')",
        chave,
        resumo
    ));
    // Builds a file that agrees with the summary in everything, then applies one change. One line
    // of 40 at 2.00 makes the 80.00 that the total must show.
    const auto arquivo = [&](const std::function<void(TNota&)>& mudar) {
        TNota t;
        t.Chave = chave;
        t.NProt = "135260000015011";
        t.TpNF = "1";
        t.IE = "110042490114";
        t.DigVal = "q1w2e3r4t5y6u7i8o9p0a1s2d3f=";
        t.Linhas = {{"A1", "7890001", "ARROZ TIPO 1 5KG", "5102", "40.0000", "2.0000"}};
        if (mudar) mudar(t);
        std::string xml = NfeProc(t);
        // The fixture writes a fixed total of 41.00; it is swapped for 80.00 in the finished text.
        // Both elements are sixteen characters long, which is the length passed to replace.
        xml.replace(xml.find("<vNF>41.00</vNF>"), 16, "<vNF>80.00</vNF>");
        return xml;
    };
    const auto comTotal = [&](const std::string& vnf) {
        std::string xml = arquivo({});
        xml.replace(xml.find("<vNF>80.00</vNF>"), 16, "<vNF>" + vnf + "</vNF>");
        return xml;
    };
    const std::string prefixo = "O XML não é o documento que a SEFAZ descreveu para esta chave (";
    // The messages give the field, the file's value and the summary's. A cent's difference is
    // enough, and a value missing from the file is reported as "ausente" and refused, so leaving a
    // field out does not get round the comparison.
    const struct {
        const char* Nome;
        std::string Xml, Mensagem;
    } casos[] = {
        {"a greater total", comTotal("999999.99"), "vNF 999999.99 no arquivo, 80.00 no resumo"},
        {"a total off by a cent", comTotal("80.01"), "vNF 80.01 no arquivo, 80.00 no resumo"},
        {"another issue time",
         arquivo([](TNota& t) { t.DhEmi = "2026-12-02T10:30:00-03:00"; }),
         "dhEmi 2026-12-02T10:30:00-03:00 no arquivo, 2026-12-01 10:30:00 no resumo"},
        {"an issue time cut short",
         arquivo([](TNota& t) { t.DhEmi = "2026-12-01"; }),
         "dhEmi 2026-12-01 no arquivo, 2026-12-01 10:30:00 no resumo"},
        {"another issuer name",
         arquivo([](TNota& t) { t.Nome = "Outra Distribuidora"; }),
         "xNome Outra Distribuidora no arquivo, Distribuidora Ltda no resumo"},
        {"another operation type", arquivo([](TNota& t) { t.TpNF = "0"; }), "tpNF 0 no arquivo, 1 no resumo"},
        {"no state registration",
         arquivo([](TNota& t) { t.IE.clear(); }),
         "IE ausente no arquivo, 110042490114 no resumo"},
        {"another signature digest",
         arquivo([](TNota& t) { t.DigVal = "zzzz"; }),
         "digVal zzzz no arquivo, q1w2e3r4t5y6u7i8o9p0a1s2d3f= no resumo"},
        {"an unsigned file",
         arquivo([](TNota& t) { t.DigVal.clear(); }),
         "digVal ausente no arquivo, q1w2e3r4t5y6u7i8o9p0a1s2d3f= no resumo"},
    };
    const std::string linha =
        "SELECT concat_ws('|', schema, cnpj, xnome, dh_emissao, valor, situacao, protocolo, md5(xml_descompactado)) "
        "FROM nfe.distribuicao_documentos";
    // The row as seeded; each refusal must leave it byte for byte the same, the XML included
    // through its md5.
    const std::string antes = Row(linha);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Nome);
        EXPECT_ANSWER(
            Request("nfeentrada.importar_xml", {{"xml", c.Xml}}), "error", prefixo + c.Mensagem + "): nada foi gravado"
        );
        EXPECT_EQ(Row(linha), antes);
    }
    // The name as the authority wrote it, in other case and spacing, is the same issuer.
    const std::string mesmo = arquivo([](TNota& t) { t.Nome = "  DISTRIBUIDORA   ltda "; });
    EXPECT_ANSWER(Request("nfeentrada.importar_xml", {{"xml", mesmo}}), "success", "NF-e importada com sucesso");
    EXPECT_EQ(Row("SELECT concat_ws('|', schema, valor::float8) FROM nfe.distribuicao_documentos"), "nfeProc|80");
    // Goes one step further than the import: the accepted text is the one a receipt is built from,
    // and its single line books the 80 that the authority's summary stated.
    const ordered_json r =
        Request("nfeentrada.gerar_entrada", {{"id", std::stoi(Row("SELECT id FROM nfe.distribuicao_documentos"))}});
    EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    EXPECT_EQ(Row("SELECT sum(vlrtot)::float8 FROM compras.entrada_itens"), "80");
}

// An inbox document stays while a manifestation of its key awaits the authority's verdict or a goods receipt was
// made from it; once the verdict came, or with nothing linked, it is removed. A refusal removes nothing.
TEST_F(TNFeEntrada, AnInboxDocumentUnderAManifestationOrAReceiptStays) {
    // One key per reason to stay or to go: a manifestation without a verdict, one with a verdict,
    // a goods receipt, and nothing linked.
    const std::string pendente = ChaveNFe("60701190000104", 1401), decidida = ChaveNFe("60701190000104", 1402),
                      comEntrada = ChaveNFe("60701190000104", 1403), livre = ChaveNFe("60701190000104", 1404);
    // The waiting manifestation is an hour old, well past the fifteen minutes after which a repeat
    // may be sent. It still protects the document: age does not count as a verdict.
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, nsu, chave, situacao) VALUES (1, '1', '{0}', 'Autorizado'), "
        "(1, '2', '{1}', '2'), (1, '3', '{2}', 'Autorizado'), (1, '4', '{3}', 'Autorizado');"
        "INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, motivo, protocolo, "
        "data_envio) VALUES (1, '{0}', '210200', 0, '', '', LOCALTIMESTAMP - INTERVAL '1 hour'), "
        "(1, '{1}', '210200', 135, '', '135260000014021', LOCALTIMESTAMP);"
        "INSERT INTO compras.entrada (idemp, status, chnfe) VALUES (1, 'P', '{2}')",
        pendente,
        decidida,
        comEntrada,
        livre
    ));
    const std::string entrada = Row("SELECT id FROM compras.entrada");
    const struct {
        // A reference to the strings above, which outlive the table; the receipt's number, in
        // contrast, has to be read first so that it can be put into the message.
        const std::string& Chave;
        std::string Mensagem;  // "" when removed
    } casos[] = {
        {pendente,
         "Documento com manifestação aguardando o retorno da SEFAZ: consulte a NF-e com nfeentrada.buscar_chave antes "
         "de removê-lo; nada foi removido"},
        {comEntrada, "Documento vinculado à entrada de compra " + entrada + ": nada foi removido"},
        {decidida, ""},
        {livre, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Chave);
        const std::string doc = "SELECT count(*) FROM nfe.distribuicao_documentos WHERE chave = '" + c.Chave + "'";
        const int id = std::stoi(Row("SELECT id FROM nfe.distribuicao_documentos WHERE chave = '" + c.Chave + "'"));
        const ordered_json r = Request("nfeentrada.excluir", {{"id", id}});
        if (c.Mensagem.empty()) {
            EXPECT_ANSWER(r, "success", "Documento removido da base local");
            EXPECT_EQ(Row(doc), "0");
        } else {
            EXPECT_ANSWER(r, "error", c.Mensagem);
            EXPECT_EQ(Row(doc), "1");
        }
    }
    // Removing the inbox documents leaves the record of what was sent to the authority, even for
    // the key whose document is gone.
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.manifestacoes_enviadas"), "2");
}

// Follows an NF-e from the inbox to a receipt: the supplier, the header, the matching of lines to
// products, and the status that results from them.
TEST_F(TNFeEntrada, ReceiptFromAnInboxDocument) {
    ASSERT_EQ(Request("nfeentrada.importar_xml", {{"xml", NfeProc()}})["status"], "success");
    const std::string id = Row("SELECT id FROM nfe.distribuicao_documentos");
    const ordered_json r = Request("nfeentrada.gerar_entrada", {{"id", std::stoi(id)}});
    EXPECT_ANSWER(r, "success", "Entrada de compra gerada com sucesso");
    const int entrada = r["data"]["entrada_id"].get<int>();
    // The supplier is 7, found by its CNPJ in spite of the punctuation in its record, and not
    // registered a second time. Status P says that some line still has no product.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', idfrn, origem, tipo, status, nome_frn, ndoc, dtaemissao, chnfe) FROM "
            "compras.entrada "
            "WHERE id = {}",
            entrada
        )),
        "7|NFE|COM_NF|P|Distribuidora Ltda|1234|2026-12-01|" + kChave
    );
    // The first line matches product 101 by barcode. The second entry begins with a slash because
    // its barcode is an empty string, and its product and match method are NULL and therefore
    // skipped. The line totals, 21 and 20, add up to the document's 41.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT string_agg(concat_ws('/', orig_gtin, codprd, resolver_status, resolver_matched_by, "
            "vlrtot::float8), "
            "' ' ORDER BY id) FROM compras.entrada_itens WHERE identrada = {}",
            entrada
        )),
        "7890001/101/MATCH_EXACT/gtin/21 /PENDING/20"
    );
    // The inbox listing now links the document to its receipt.
    EXPECT_EQ(Request("nfeentrada.listar")["data"]["documentos"][0]["entrada_compra_id"], entrada);

    // Every line matched gives "A"; an unknown issuer becomes a supplier; an inactive product never matches.
    TNota nota;
    nota.Chave = ChaveNFe("99888777000166", 1235);
    nota.NProt = "135260000012346";
    nota.Cnpj = "99888777000166";
    nota.Nome = "Atacado Novo";
    // A single line whose barcode belongs to an active product of the company, so no line is left
    // to resolve and the receipt gets status A.
    nota.Linhas = {{"A1", "7890001", "ARROZ", "5102", "1", "5"}};
    ASSERT_EQ(Request("nfeentrada.importar_xml", {{"xml", NfeProc(nota)}})["status"], "success");
    const int doc2 =
        std::stoi(Row(fmt::format("SELECT id FROM nfe.distribuicao_documentos WHERE chave = '{}'", nota.Chave)));
    const int entrada2 = Request("nfeentrada.gerar_entrada", {{"id", doc2}})["data"].value("entrada_id", 0);
    EXPECT_EQ(Row(fmt::format("SELECT status FROM compras.entrada WHERE id = {}", entrada2)), "A");
    // The issuer had no supplier record. One is made with the name and CNPJ from the XML, under
    // the receiving company.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', f.nome, f.cgc, f.codemp) FROM compras.entrada e JOIN geral.frndor f "
            "ON f.cod = e.idfrn WHERE e.id = {}",
            entrada2
        )),
        "Atacado Novo|99888777000166|1"
    );
    // Both barcodes exist in the product table, one on an inactive product and one on a product of
    // company 3. Neither may match, so the receipt has to stay at P.
    nota.Linhas = {{"X", "7890003", "INATIVO", "5102", "1", "5"}, {"Y", "7890004", "ALHEIO", "5102", "1", "5"}};
    // (under a key of its own: a key that has a receipt makes no second one)
    Sql(fmt::format(
        "UPDATE nfe.distribuicao_documentos SET xml_descompactado = '{}', chave = '{}' WHERE id = {}",
        NfeProc(nota),
        std::string(43, '3') + "1",
        doc2
    ));
    const int entrada3 = Request("nfeentrada.gerar_entrada", {{"id", doc2}})["data"].value("entrada_id", 0);
    EXPECT_EQ(Row(fmt::format("SELECT status FROM compras.entrada WHERE id = {}", entrada3)), "P");

    // A summary only answers its message and creates nothing.
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, schema, chave, xml_descompactado) VALUES "
        "(1, 'resNFe', '{}', '{}')",
        std::string(44, '9'),
        ResNFe(std::string(44, '9'))
    ));
    const std::string resumo = Row("SELECT id FROM nfe.distribuicao_documentos WHERE schema = 'resNFe'");
    const ordered_json rr = Request("nfeentrada.gerar_entrada", {{"id", std::stoi(resumo)}});
    EXPECT_EQ(rr["status"], "error");
    // A prefix test: rfind limited to position 0 finds the text only at the start. The rest of the
    // message may vary.
    EXPECT_EQ(rr["message"].get<std::string>().rfind("Esta NF-e ainda possui apenas o resumo (resNFe)", 0), 0u);
    // The three receipts made above; the summary added none.
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "3");
    EXPECT_ANSWER(Request("nfeentrada.gerar_entrada", {{"id", 0}}), "error", "Erro ao gerar entrada: id é obrigatório");
}

// One NF-e makes one receipt whichever route makes it, and two at once make one; the inbox route's receipt carries
// the supplier's CFOPs and the instalments, as the import route's does.
TEST_F(TNFeEntrada, OneReceiptPerKeyWithCfopsAndInstalments) {
    // Two commands can make a receipt from the same document, so they have to agree on the key and
    // not merely each guard itself.
    ASSERT_EQ(Request("nfeentrada.importar_xml", {{"xml", NfeProc()}})["status"], "success");
    const int doc = std::stoi(Row("SELECT id FROM nfe.distribuicao_documentos"));
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<ordered_json> answers(4);
    std::vector<std::thread> threads;
    // Threads 0 and 2 take the inbox road, 1 and 3 the import road, so both kinds of collision can
    // occur: within a road and between the two.
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            answers[i] = i % 2 == 0 ? Request("nfeentrada.gerar_entrada", {{"id", doc}})
                                    : Request("entrada.importar_nfe", {{"chave", kChave}});
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "1");
    const std::string entrada = Row("SELECT id FROM compras.entrada");
    for (const ordered_json& a : answers) {
        SCOPED_TRACE(a.dump());
        // The roads report a lost race differently: gerar_entrada answers an error, while
        // importar_nfe answers success and points to the receipt already made. The loop accepts
        // either, but each success has to name the one receipt.
        if (a.value("status", "") == "error") {
            EXPECT_EQ(a["message"], "Esta NF-e já possui uma entrada vinculada.");
        } else {
            EXPECT_EQ(std::to_string(a["data"].value("entrada_id", 0)), entrada);
        }
    }
    // Made again by either route afterwards: refused, nothing new.
    EXPECT_ANSWER(
        Request("nfeentrada.gerar_entrada", {{"id", doc}}), "error", "Esta NF-e já possui uma entrada vinculada."
    );
    EXPECT_EQ(Request("entrada.importar_nfe", {{"chave", kChave}})["data"]["ja_existia"], true);
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "1");
}

// An issuer not yet registered becomes one supplier, however many imports of its NF-e run at once by either road; an
// import refused because the key already has its receipt registers none.
TEST_F(TNFeEntrada, AnUnknownIssuerBecomesOneSupplierOnEveryRoad) {
    // The issuer is not among the suppliers. Each import would want to register it, which adds a
    // second thing that must happen only once.
    TNota nota;
    nota.Chave = ChaveNFe("99888777000166", 1235);
    nota.NProt = "135260000012346";
    nota.Cnpj = "99888777000166";
    nota.Nome = "Atacado Novo";
    nota.Linhas = {{"A1", "7890001", "ARROZ", "5102", "1", "5"}};
    ASSERT_EQ(Request("nfeentrada.importar_xml", {{"xml", NfeProc(nota)}})["status"], "success");
    const int doc =
        std::stoi(Row(fmt::format("SELECT id FROM nfe.distribuicao_documentos WHERE chave = '{}'", nota.Chave)));
    const std::string fornecedores = "SELECT count(*) FROM geral.frndor WHERE cgc = '99888777000166'";
    std::vector<ordered_json> answers(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            // Three imports on each road, all of the same document. The winner registers the
            // supplier; the others must find both supplier and receipt already there.
            answers[i] = i % 2 == 0 ? Request("nfeentrada.gerar_entrada", {{"id", doc}})
                                    : Request("entrada.importar_nfe", {{"chave", nota.Chave}});
        });
    for (std::thread& t : threads) t.join();
    // An import that lost may be refused only for that reason. Any other error, such as a violated
    // constraint reaching the user, fails the check and prints the answer.
    for (const ordered_json& a : answers)
        EXPECT_TRUE(a.value("status", "") == "success" || a["message"] == "Esta NF-e já possui uma entrada vinculada.")
            << a.dump();
    EXPECT_EQ(Row(fmt::format("SELECT count(*) FROM compras.entrada WHERE chnfe = '{}'", nota.Chave)), "1");
    EXPECT_EQ(Row(fornecedores), "1");
    // The join shows more than the two counts do: the one receipt is tied to the one supplier.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT count(*) FROM compras.entrada e JOIN geral.frndor f ON f.cod = e.idfrn WHERE e.chnfe = '{}' AND "
            "f.cgc = '99888777000166'",
            nota.Chave
        )),
        "1"
    );

    // The key already received (confirmed, so it keeps the key without lines), the issuer unknown again: both roads
    // refuse or answer the receipt, and no supplier is registered.
    Sql("DELETE FROM compras.entrada_faturas; DELETE FROM compras.entrada_itens; UPDATE compras.entrada SET idfrn = "
        "NULL, status = 'F'; DELETE FROM geral.frndor WHERE cgc = '99888777000166'");
    EXPECT_ANSWER(
        Request("nfeentrada.gerar_entrada", {{"id", doc}}), "error", "Esta NF-e já possui uma entrada vinculada."
    );
    EXPECT_EQ(Request("entrada.importar_nfe", {{"chave", nota.Chave}})["data"]["ja_existia"], true);
    // Zero suppliers after two refused imports: the check for an existing receipt has to come
    // before the registration, or has to undo it.
    EXPECT_EQ(Row(fornecedores), "0");
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "1");
}

// What a receipt of the key holds decides both import roads: one with lines (whatever its status) or one past
// confirmation (even without lines) keeps the key; an open one without lines gives way with its instalments; a
// cancelled one without lines is left as it is. The key's receipts, their live instalments and the rows naming no
// receipt are summed before and after.
TEST_F(TNFeEntrada, WhatTheKeysReceiptHoldsDecidesBothImportRoads) {
    // Antes and Depois are the same four figures before and after the import. When they are equal,
    // the receipt held the key and nothing changed, and the loop takes its expected answer from
    // that equality.
    const struct {
        std::string_view Name, Status;
        bool Linha;
        std::string_view Antes,
            Depois;  // receipts of the key|the first one's status|live instalments of the key|orphans
    } casos[] = {
        {"confirmed without lines", "C", false, "1|C|20.00|0", "1|C|20.00|0"},
        {"confirmed with a line", "C", true, "1|C|20.00|0", "1|C|20.00|0"},
        {"cancelled with a line", "X", true, "1|X|0|0", "1|X|0|0"},
        {"open with a line", "P", true, "1|P|20.00|0", "1|P|20.00|0"},
        {"cancelled without lines", "X", false, "1|X|0|0", "2|X|41.00|0"},
        {"open without lines", "R", false, "1|R|20.00|0", "1|-|41.00|0"},
    };
    // Gives every pass a key and protocol of its own (4001, 4002 and so on), so the passes need no
    // clean-up between them.
    int n = 0;
    for (const std::string_view road : {"nfeentrada.gerar_entrada", "entrada.importar_nfe"})
        for (const auto& c : casos) {
            SCOPED_TRACE(fmt::format("{}: {}", road, c.Name));
            TNota t;
            t.Chave = ChaveNFe("60701190000104", 4000 + ++n);
            t.NProt = fmt::format("13526000007{:04d}", n);
            Sql(fmt::format(
                "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
                t.Chave,
                NfeProc(t)
            ));
            const int doc = std::stoi(Row("SELECT max(id) FROM nfe.distribuicao_documentos"));
            // The insert returns its id, which is used further down to ask what became of this
            // particular receipt after the import.
            const std::string entrada = Row(fmt::format(
                "INSERT INTO compras.entrada (idemp, idfrn, status, chnfe) VALUES (1, 7, '{}', '{}') RETURNING id",
                c.Status,
                t.Chave
            ));
            Sql(fmt::format(
                "INSERT INTO compras.entrada_faturas (identrada, idemp, vlr, dtavnc) VALUES ({}, 1, 20, '2027-01-10')",
                entrada
            ));
            if (c.Linha)
                Sql(fmt::format(
                    "INSERT INTO compras.entrada_itens (identrada, orig_desc, orig_qtde, qtde) VALUES ({}, 'X', 1, 1)",
                    entrada
                ));
            // The second figure becomes "-" when the original receipt no longer exists. The third
            // leaves out cancelled receipts. The fourth counts instalments and lines whose receipt
            // is gone, and must stay 0. For an open receipt without lines, "1|R|20.00|0" becomes
            // "1|-|41.00|0": the old receipt and its 20 are gone, and the new one has the
            // document's 41.
            const std::string saldos = fmt::format(
                "SELECT concat_ws('|', (SELECT count(*) FROM compras.entrada WHERE chnfe = '{0}'), "
                "COALESCE((SELECT status FROM compras.entrada WHERE id = {1}), '-'), "
                "(SELECT COALESCE(sum(f.vlr), 0) FROM compras.entrada_faturas f JOIN compras.entrada e "
                "ON e.id = f.identrada WHERE e.chnfe = '{0}' AND e.status <> 'X'), "
                "(SELECT count(*) FROM compras.entrada_faturas f WHERE NOT EXISTS "
                "(SELECT 1 FROM compras.entrada e WHERE e.id = f.identrada)) + "
                "(SELECT count(*) FROM compras.entrada_itens i WHERE NOT EXISTS "
                "(SELECT 1 FROM compras.entrada e WHERE e.id = i.identrada)))",
                t.Chave,
                entrada
            );
            // Checks the set-up itself, so that a wrong seed is not taken for a wrong import.
            EXPECT_EQ(Row(saldos), c.Antes);
            const bool segura = c.Antes == c.Depois;
            if (road == "entrada.importar_nfe") {
                const ordered_json r = Request(std::string(road), {{"chave", t.Chave}});
                ASSERT_EQ(r["status"], "success") << r.dump();
                // On this road the answer is a success either way, and only ja_existia tells
                // whether the receipt is the old one or a new one.
                EXPECT_EQ(r["data"]["ja_existia"], segura) << r.dump();
                if (segura) {
                    EXPECT_EQ(std::to_string(r["data"].value("entrada_id", 0)), entrada);
                }
            } else if (segura) {
                EXPECT_ANSWER(
                    Request(std::string(road), {{"id", doc}}), "error", "Esta NF-e já possui uma entrada vinculada."
                );
            } else {
                EXPECT_ANSWER(
                    Request(std::string(road), {{"id", doc}}), "success", "Entrada de compra gerada com sucesso"
                );
            }
            EXPECT_EQ(Row(saldos), c.Depois);
        }
}

// An import meeting an open receipt of its key without lines while another request writes to that receipt waits for
// it (the receipt's row is held from another connection until both queue on it), then sees what it wrote: a line
// keeps the key, so both answer what happened; an instalment does not, and it goes with the receipt that gives way.
// Never a line or instalment left without its receipt.
TEST_F(TNFeEntrada, AnImportWaitsForAWriteToTheKeysOpenReceipt) {
    // Depois is, in order: receipts of the key, lines on the original receipt, instalments of the
    // key, and orphans. The manual line keeps the original, so its 1 remains and the import adds
    // nothing. The instalment does not: the original's lines read 0, its 77 is gone, and the
    // replacement holds 41.00.
    const struct {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Message, Depois;  // receipts of the key|its lines|live instalments of the key|orphans
    } escritas[] = {
        {"a line",
         "entrada.adicionar_item",
         {{"orig_codigo", "X1"}, {"orig_desc", "ITEM MANUAL"}, {"orig_qtde", 5}, {"orig_vlrunit", 3}},
         "Item adicionado",
         "1|1|0|0"},
        {"an instalment",
         "entrada.salvar_fatura",
         {{"vlr", 77}, {"tipo", "prazo"}, {"dtavnc", "2027-01-10"}},
         "Fatura salva",
         "1|0|41.00|0"},
    };
    int n = 0;
    for (const std::string_view road : {"nfeentrada.gerar_entrada", "entrada.importar_nfe"})
        for (const auto& e : escritas) {
            SCOPED_TRACE(fmt::format("{} ‖ {}", road, e.Name));
            TNota t;
            t.Chave = ChaveNFe("60701190000104", 5000 + ++n);
            t.NProt = fmt::format("13526000006{:04d}", n);
            Sql(fmt::format(
                "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
                t.Chave,
                NfeProc(t)
            ));
            const int doc = std::stoi(Row("SELECT max(id) FROM nfe.distribuicao_documentos"));
            const std::string entrada = Row(fmt::format(
                "INSERT INTO compras.entrada (idemp, idfrn, status, tipo, chnfe) VALUES (1, 7, 'R', 'COM_NF', '{}') "
                "RETURNING id",
                t.Chave
            ));
            // A third connection takes the receipt's row lock first, so neither request can finish
            // before both have arrived.
            auto holder = Tenant.Connect();
            holder->ExecScript("BEGIN");
            holder->Exec("SELECT id FROM compras.entrada WHERE id = " + entrada + " FOR UPDATE");
            ordered_json data = e.Data;
            // The id is known only now, so it is added to a copy of the case's data; the table
            // itself is shared by both roads.
            data["identrada"] = std::stoi(entrada);
            ordered_json escrita, importacao;
            std::thread escrevendo([&] { escrita = Request(std::string(e.Command), data); });
            // The write must be in the queue before the import is started, as the test is about an
            // import that comes second. Starting both together would leave the order to chance.
            const bool escritaEspera = WaitForRowLockWaiters(*Db, 1);
            std::thread importando([&] {
                importacao = road == "entrada.importar_nfe" ? Request(std::string(road), {{"chave", t.Chave}})
                                                            : Request(std::string(road), {{"id", doc}});
            });
            const bool enfileirados = WaitForRowLockWaiters(*Db, 2);
            // The holder changed nothing and only gives up the lock. The write then goes first,
            // and the import has to look at the receipt again after its wait instead of relying on
            // what it saw before.
            holder->ExecScript("ROLLBACK");
            escrevendo.join();
            importando.join();
            // Asserted only after the joins: stopping the test earlier would destroy running
            // threads. If the two had not queued, the results below would prove nothing.
            ASSERT_TRUE(escritaEspera && enfileirados);
            EXPECT_EQ(escrita["status"], "success") << escrita.dump();
            EXPECT_EQ(escrita.value("message", "").rfind(e.Message, 0), 0u) << escrita.dump();
            // Of the two writes, only the added line makes the receipt keep its key.
            const bool segura = e.Command == "entrada.adicionar_item";
            if (road == "entrada.importar_nfe") {
                ASSERT_EQ(importacao["status"], "success") << importacao.dump();
                EXPECT_EQ(importacao["data"]["ja_existia"], segura) << importacao.dump();
            } else if (segura) {
                EXPECT_ANSWER(importacao, "error", "Esta NF-e já possui uma entrada vinculada.");
            } else {
                EXPECT_ANSWER(importacao, "success", "Entrada de compra gerada com sucesso");
            }
            EXPECT_EQ(
                Row(fmt::format(
                    "SELECT concat_ws('|', (SELECT count(*) FROM compras.entrada WHERE chnfe = '{0}'), "
                    "(SELECT count(*) FROM compras.entrada_itens WHERE identrada = {1}), "
                    "(SELECT COALESCE(sum(f.vlr), 0) FROM compras.entrada_faturas f JOIN compras.entrada e "
                    "ON e.id = f.identrada WHERE e.chnfe = '{0}'), "
                    "(SELECT count(*) FROM compras.entrada_faturas f WHERE NOT EXISTS "
                    "(SELECT 1 FROM compras.entrada e WHERE e.id = f.identrada)) + "
                    "(SELECT count(*) FROM compras.entrada_itens i WHERE NOT EXISTS "
                    "(SELECT 1 FROM compras.entrada e WHERE e.id = i.identrada)))",
                    t.Chave,
                    entrada
                )),
                e.Depois
            );
        }
}

// Receipts made from the inbox must carry the same CFOPs and instalments as those made through the
// import road.
TEST_F(TNFeEntrada, InboxReceiptCarriesCfopsAndInstalments) {
    TNota nota;
    nota.Linhas = {{"A1", "7890001", "ARROZ", "6915", "1", "5"}};
    ASSERT_EQ(Request("nfeentrada.importar_xml", {{"xml", NfeProc(nota)}})["status"], "success");
    const int doc = std::stoi(Row("SELECT id FROM nfe.distribuicao_documentos"));
    const ordered_json r = Request("nfeentrada.gerar_entrada", {{"id", doc}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const int entrada = r["data"]["entrada_id"];
    // The supplier's 6915 becomes 2915, the entry counterpart: only the first digit changes. The
    // two instalments of 20.50 come from the fixture's own document and make up its total of 41.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', (SELECT string_agg(orig_cfop || '>' || cfop_entrada, ',') FROM "
            "compras.entrada_itens WHERE identrada = {0}), (SELECT string_agg(concat_ws(':', ndup, dtavnc, vlr, tipo), "
            "',' ORDER BY id) FROM compras.entrada_faturas WHERE identrada = {0}))",
            entrada
        )),
        "6915>2915|001:2027-01-10:20.50:prazo,002:2027-02-10:20.50:prazo"
    );
}

// A document's due dates become payables: one outside the years every posting road keeps makes no receipt, on
// either road that makes one from an NF-e.
TEST_F(TNFeEntrada, DueDatesOutsideThePostingYearsMakeNoReceipt) {
    int n = 0;
    for (const std::string_view road : {"nfeentrada.gerar_entrada", "entrada.importar_nfe"})
        for (const std::string_view data : {"0001-01-01", "1899-12-31", "2101-01-01"}) {
            SCOPED_TRACE(fmt::format("{} {}", road, data));
            TNota t;
            t.Chave = ChaveNFe("60701190000104", 3000 + ++n);
            t.NProt = fmt::format("13526000008{:04d}", n);
            t.Dups = {{"001", std::string(data), "41.00"}};
            // The document is put straight into the table, so the check on due dates that is
            // tested is the one made when the receipt is created.
            Sql(fmt::format(
                "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
                t.Chave,
                NfeProc(t)
            ));
            const int doc = std::stoi(Row("SELECT max(id) FROM nfe.distribuicao_documentos"));
            const ordered_json r = road == "entrada.importar_nfe" ? Request(std::string(road), {{"chave", t.Chave}})
                                                                  : Request(std::string(road), {{"id", doc}});
            EXPECT_EQ(r["status"], "error") << r.dump();
            // The message has to name the field, dVenc, so that the user can find the date in the
            // document.
            EXPECT_NE(r.value("message", "").find("Data fora do intervalo em \"dVenc\""), std::string::npos)
                << r.dump();
            EXPECT_EQ(Row(fmt::format("SELECT count(*) FROM compras.entrada WHERE chnfe = '{}'", t.Chave)), "0");
        }
}

// Every road that reads an NF-e's lines refuses a text with more lines or instalments than a document may hold,
// before anything is stored or written; the most a document may hold goes through.
TEST_F(TNFeEntrada, LinesAndInstalmentsAreBoundedOnEveryRoad) {
    // The lambda keeps its own counter, hence mutable: every call gives a document with a new
    // number and protocol. With a repeated key, a refusal for an existing receipt or document
    // could hide the one being tested.
    auto nota = [n = 0](size_t linhas, size_t dups) mutable {
        TNota t;
        t.Chave = ChaveNFe("60701190000104", 2000 + ++n);
        t.NProt = fmt::format("13526000009{:04d}", n);
        t.Linhas.assign(linhas, {"A1", "7890001", "ARROZ", "5102", "1", "1"});
        t.Dups.assign(dups, {"001", "2027-01-10", "1.00"});
        return t;
    };
    // Stores the document directly, passing by the import's own check. That is what lets the other
    // two roads meet a text that is too long.
    const auto guardar = [&](const TNota& t) {
        Sql(fmt::format(
            "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
            t.Chave,
            NfeProc(t)
        ));
        return std::stoi(Row("SELECT max(id) FROM nfe.distribuicao_documentos"));
    };
    struct TRoad {
        const char* Nome;
        std::function<ordered_json(const TNota&)> Enviar;
    };
    const TRoad roads[] = {
        {"nfeentrada.importar_xml",
         [&](const TNota& t) {
             return Request("nfeentrada.importar_xml", {{"xml", NfeProc(t)}});
         }},
        {"nfeentrada.gerar_entrada",
         [&](const TNota& t) {
             return Request("nfeentrada.gerar_entrada", {{"id", guardar(t)}});
         }},
        {"entrada.importar_nfe",
         [&](const TNota& t) {
             // Called for the stored row alone; this road finds the document by its key and has no
             // use for the id.
             guardar(t);
             return Request("entrada.importar_nfe", {{"chave", t.Chave}});
         }},
    };
    // One past each limit with the other count kept low, so that the message shows which limit was
    // hit, and then both limits at once, 990 lines and 120 instalments, which must pass.
    const struct {
        size_t Linhas, Dups;
        const char* Mensagem;  // "" when accepted
    } casos[] = {
        {991, 1, "XML inválido: a NF-e tem mais de 990 itens."},
        {1, 121, "XML inválido: a NF-e tem mais de 120 duplicatas."},
        {990, 120, ""},
    };
    for (const TRoad& road : roads)
        for (const auto& c : casos) {
            SCOPED_TRACE(fmt::format("{} {} linhas {} duplicatas", road.Nome, c.Linhas, c.Dups));
            const std::string docs = Row("SELECT count(*) FROM nfe.distribuicao_documentos");
            const std::string entradas = Row("SELECT count(*) FROM compras.entrada");
            const ordered_json r = road.Enviar(nota(c.Linhas, c.Dups));
            if (*c.Mensagem == 0) {
                // The answer is cut to 300 characters in the failure text, since one about 990
                // lines could be very long.
                EXPECT_EQ(r["status"], "success") << r.dump().substr(0, 300);
                continue;
            }
            EXPECT_ANSWER(r, "error", c.Mensagem);
            EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), entradas);
            // The document count is compared on this road only: on the other two the test itself
            // has just stored the document, so the count has grown without any fault of the
            // command.
            if (road.Nome == std::string_view("nfeentrada.importar_xml")) {
                EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), docs);
            }
        }
}

// ---- "entrada.importar_nfe" ----

namespace {
// Decimal separator "," for every stream of the process while alive.
struct TVirgulaDecimal : std::numpunct<char> {
    // Overrides the one character that number formatting and parsing through streams take from the
    // locale. Code that reads or writes an amount through a stream without fixing the locale would
    // then go wrong under it.
    char do_decimal_point() const override { return ','; }
};
}  // namespace

// Imports a document with awkward values while the process has a comma as its decimal separator,
// then checks each line, the totals and the instalments, and repeats the import.
TEST_F(TNFeEntrada, ImportIntoReceiptReadsLinesCfopsAndInstalments) {
    TNota nota;
    // The lines cover a real barcode and three ways of having none ("SEM GTIN", "0" and empty),
    // and CFOPs from inside the state, outside it, abroad, already an entry code, and one with
    // only three digits.
    nota.Linhas = {
        {"A1", "7890001", "ARROZ", "5102", "10.5000", "2.0000"},
        {"B", "SEM GTIN", "B", "6102", "1", "1"},
        {"C", "0", "C", "7101", "1", "1"},
        {"D", "", "D", "1102", "1", "1"},
        {"E", "", "E", "510", "1", "1"},
    };
    nota.Dups = {{"001", "2027-01-10", "10.00"}, {"002", "2027-02-10", "10.00"}, {"003", "2027-03-10", "21.00"}};
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
        kChave,
        NfeProc(nota)
    ));
    // The facet made with new is owned and freed by the locale it is given to. The previous global
    // locale is kept so it can be put back.
    const std::locale antes = std::locale::global(std::locale(std::locale::classic(), new TVirgulaDecimal));
    const ordered_json r = Request("entrada.importar_nfe", {{"chave", kChave}});
    // Restored right after the request, so the comma affects the command alone and not the checks
    // that follow.
    std::locale::global(antes);
    EXPECT_ANSWER(r, "success", "Entrada criada — 1/5 produtos identificados, 4 pendentes de resolução");
    EXPECT_EQ(r["data"]["itens_resolvidos"], 1);
    EXPECT_EQ(r["data"]["ja_existia"], false);
    const int id = r["data"]["entrada_id"].get<int>();
    // The products' total of 25 is the sum of the lines: 10.5 times 2 plus four lines of 1.
    // Amounts written with four decimals and a point are read correctly under the comma locale.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT concat_ws('|', idfrn, status, dtaemissao, totvlrprod::float8, totvlrfrete::float8, "
            "totvlrdsc::float8, totvlrnota::float8, obs) FROM compras.entrada WHERE id = {}",
            id
        )),
        "7|P|2026-12-01|25|3|1|41|Importado de NF-e via DFe"
    );
    // The first digit goes from 5 to 1, 6 to 2 and 7 to 3. A code that is already an entry (1102)
    // and one that is not four digits long (510) are stored unchanged. The three barcodes that are
    // none all become empty.
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT string_agg(concat_ws('/', orig_cfop, cfop_entrada, orig_gtin, qtde::float8), ' ' ORDER BY id) "
            "FROM compras.entrada_itens WHERE identrada = {}",
            id
        )),
        "5102/1102/7890001/10.5 6102/2102//1 7101/3101//1 1102/1102//1 510/510//1"
    );
    EXPECT_EQ(
        Row(fmt::format(
            "SELECT string_agg(concat_ws('/', ndup, dtavnc, vlr::float8, tipo), ' ' ORDER BY id) FROM "
            "compras.entrada_faturas WHERE identrada = {}",
            id
        )),
        "001/2027-01-10/10/prazo 002/2027-02-10/10/prazo 003/2027-03-10/21/prazo"
    );
    // The same key again points at the receipt already made.
    const ordered_json again = Request("entrada.importar_nfe", {{"chave", kChave}});
    // Success and not an error on this road: the caller is taken to the receipt that exists, with
    // ja_existia telling the difference.
    EXPECT_ANSWER(again, "success", "Esta NF-e já possui uma entrada vinculada.");
    EXPECT_EQ(again["data"]["entrada_id"], id);
    EXPECT_EQ(again["data"]["ja_existia"], true);
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "1");
}

TEST_F(TNFeEntrada, ImportIntoReceiptPaymentsRepairsAndReplacements) {
    // Faturas is the expected instalment row, empty for none. For cash it starts with a slash
    // because the instalment has no number, and "hoje" stands for the current date so that the
    // text does not depend on the day of the run.
    const struct {
        std::string Nome;
        std::vector<TLinha> Linhas;
        std::string TPag, Status, Faturas;
    } casos[] = {
        {"cash 01", {{"A1", "7890001", "ARROZ", "5102", "1", "150"}}, "01", "A", "/hoje/150/vista/01"},
        {"no payment 90", {{"A1", "7890001", "ARROZ", "5102", "1", "150"}}, "90", "A", ""},
        {"repair", {{"X", "", "X", "5915", "1", "150"}, {"Y", "", "Y", "6915", "1", "1"}}, "90", "A", ""},
        {"repair and sale",
         {{"X", "", "X", "5915", "1", "150"}, {"A1", "7890001", "A", "5102", "1", "1"}},
         "90",
         "P",
         ""},
    };
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Nome);
        TNota nota;
        // A key made only from a counter, forty-four digits with leading zeros. This road takes it
        // as the XML gives it, and each case gets a key of its own.
        nota.Chave = fmt::format("{:044d}", ++n);
        nota.Linhas = c.Linhas;
        // Without instalments in the document, the payment group decides: code 01 gives one
        // instalment of 150 due today, and 90 gives none.
        nota.Dups = {};
        nota.TPag = c.TPag;
        nota.VPag = "150.00";
        Sql(fmt::format(
            "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', "
            "'{}')",
            nota.Chave,
            NfeProc(nota)
        ));
        const std::string doc = Row("SELECT max(id) FROM nfe.distribuicao_documentos");
        // By id_doc (a JSON string): the key comes from the XML.
        const ordered_json r = Request("entrada.importar_nfe", {{"id_doc", doc}});
        ASSERT_EQ(r["status"], "success") << r.dump();
        const int id = r["data"]["entrada_id"].get<int>();
        // The status shows the rule for repairs: when all lines are 5915 or 6915 the receipt is A
        // although none of them has a product, but one such line beside an ordinary sale leaves it
        // at P.
        EXPECT_EQ(
            Row(fmt::format("SELECT concat_ws('|', status, chnfe) FROM compras.entrada WHERE id = {}", id)),
            c.Status + "|" + nota.Chave
        );
        EXPECT_EQ(
            Row(fmt::format(
                "SELECT COALESCE(string_agg(concat_ws('/', ndup, CASE WHEN dtavnc = CURRENT_DATE THEN 'hoje' END, "
                "vlr::float8, tipo, tpag), ' '), '') FROM compras.entrada_faturas WHERE identrada = {}",
                id
            )),
            c.Faturas
        );
    }
    // A lineless open receipt of a key gives way; an id_doc sent as a number is not read.
    Sql(fmt::format("INSERT INTO compras.entrada (idemp, status, chnfe) VALUES (1, 'R', '{}')", kChave));
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
        kChave,
        NfeProc()
    ));
    // A number in "id_doc" is treated as if nothing had been given, hence the message that asks
    // for one of the two members.
    EXPECT_ANSWER(
        Request("entrada.importar_nfe", {{"id_doc", 5}}),
        "error",
        "Erro ao importar NF-e: Informe \"chave\" (44 dígitos) ou \"id_doc\""
    );
    const ordered_json r = Request("entrada.importar_nfe", {{"chave", kChave}});
    EXPECT_ANSWER(r, "success", "Entrada criada — 1/2 produtos identificados, 1 pendentes de resolução");
    // Still one receipt: the open one without lines made way for the import.
    EXPECT_EQ(Row(fmt::format("SELECT count(*) FROM compras.entrada WHERE chnfe = '{}'", kChave)), "1");
    EXPECT_ANSWER(
        Request("entrada.importar_nfe", {{"chave", kChave2}}),
        "error",
        "Erro ao importar NF-e: NF-e não encontrada. Importe-a primeiro (Buscar por Chave / XML)."
    );
}

// A receipt is written together with its lines and instalments or not at all.
TEST_F(TNFeEntrada, FailedImportLeavesNoReceipt) {
    TNota nota;
    // The first instalment is valid and the second falls on 31 February. The failure therefore
    // comes late, when a header, lines and one instalment may already have been written, and all
    // of it has to be undone.
    nota.Dups = {{"001", "2027-01-10", "10.00"}, {"002", "2027-02-31", "31.00"}};  // no such day
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, xml_descompactado) VALUES (1, '{}', '{}')",
        kChave,
        NfeProc(nota)
    ));
    const ordered_json r = Request("entrada.importar_nfe", {{"chave", kChave}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Erro ao importar NF-e: ", 0), 0u) << r.dump();
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "0");
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada_itens"), "0");
    EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada_faturas"), "0");
    // Once the document is mended the key imports.
    nota.Dups = {};
    Sql(fmt::format("UPDATE nfe.distribuicao_documentos SET xml_descompactado = '{}'", NfeProc(nota)));
    // The default is true, so an answer without the member fails the check as well. The failed try
    // must not have left anything that counts as an existing receipt.
    EXPECT_EQ(Request("entrada.importar_nfe", {{"chave", kChave}})["data"].value("ja_existia", true), false);
}

// The company's manifestation marks its inbox row, but never over the authority's verdict: a cancelled or denied NF-e
// keeps its situation, and the manifestation stays recorded as registered.
TEST_F(TNFeEntrada, AManifestationNeverReplacesTheAuthoritysVerdict) {
    Sql(fmt::format(
        "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao) VALUES (1, '{}', 'Autorizado')", kChaveDV
    ));
    // The mark each event puts on the row. Through this command even the acknowledgement marks it,
    // with 1, whereas the acknowledgement's own command leaves the row alone.
    const struct {
        const char* Evento;
        const char* Marca;
    } eventosDoDestinatario[] = {{"210210", "1"}, {"210200", "2"}, {"210220", "3"}, {"210240", "4"}};
    // Authorised and unknown give way to the mark; cancelled and denied are verdicts of the
    // authority and do not.
    const struct {
        const char* Situacao;
        bool Marca;  // the row takes the event's mark
    } situacoesDaSefaz[] = {{"Autorizado", true}, {"Desconhecido", true}, {"Cancelado", false}, {"Denegado", false}};
    int protocolo = 0;
    for (const auto& ev : eventosDoDestinatario)
        for (const auto& sit : situacoesDaSefaz) {
            SCOPED_TRACE(std::string(ev.Evento) + " over " + sit.Situacao);
            Sql(fmt::format(
                "DELETE FROM nfe.manifestacoes_enviadas; UPDATE nfe.distribuicao_documentos SET situacao = '{}'",
                sit.Situacao
            ));
            // Ten fixed digits and a five-digit counter make a protocol of fifteen. A new one for
            // each pass keeps the registrations distinct, since a protocol identifies a single
            // event.
            const std::string nProt = fmt::format("1352600000{:05d}", ++protocolo);
            Fiscal.Script(kManifestacao, Ok({{"cStat", 135}, {"nProt", nProt}, {"tpEvento", ev.Evento}}));
            const ordered_json r = Request(
                "nfeentrada.manifestar", {{"chave", kChaveDV}, {"tp_evento", ev.Evento}, {"justificativa", "motivo"}}
            );
            EXPECT_ANSWER(r, "success", "Manifestação registrada na SEFAZ (cStat=135)");
            EXPECT_EQ(Row("SELECT situacao FROM nfe.distribuicao_documentos"), sit.Marca ? ev.Marca : sit.Situacao);
            // The event is recorded in every combination, also where the row refused the mark:
            // what was registered is one fact and what the row shows another.
            EXPECT_EQ(
                Row("SELECT concat_ws('|', tipo_manifestacao, status_retorno, protocolo) FROM "
                    "nfe.manifestacoes_enviadas"),
                std::string(ev.Evento) + "|135|" + nProt
            );
        }
}

// Only an inbox row holding a whole NF-e the authority has not cancelled or denied becomes a goods receipt, on both
// roads; any other row is refused in words and nothing is written (no receipt, no line, no supplier).
TEST_F(TNFeEntrada, ReceiptRoadsTakeOnlyAnIssuedNFesWholeDocument) {
    // A wrapper with a valid protocol and no NFe inside. It says that an NF-e was authorised but
    // holds no lines to make a receipt from.
    const std::string semConteudo = "<nfeProc versao=\"4.00\"><protNFe versao=\"4.00\"><infProt><chNFe>" + kChave +
                                    "</chNFe><nProt>135260000012345</nProt><cStat>100</cStat></infProt></protNFe>"
                                    "</nfeProc>";
    // With a known issuer, a supplier registered too early would go unnoticed. With this one, any
    // refusal that comes after the registration leaves a second supplier behind.
    TNota novoEmitente;  // an issuer not yet a supplier: a refusal must not register it
    novoEmitente.Cnpj = "99888777000166";
    novoEmitente.Nome = "Atacado Novo";
    TNota paraOutraEmpresa = novoEmitente;
    paraOutraEmpresa.Dest = "11444777000161";
    // The two refusal columns differ in one case only, the summary, for which the inbox road has a
    // message of its own. The cancellation event is tried on a row marked "2", so the situation
    // column gives no hint and the event type alone must stop the receipt.
    const struct {
        const char* Name;
        std::string Situacao, TipoEvento, Schema, Xml;
        std::string NaGeracao, NaImportacao;  // the refusal each road names ("" when it makes the receipt)
    } cases[] = {
        {"an authorised NF-e", "Autorizado", "", "procNFe", NfeProc(novoEmitente), "", ""},
        {"a cancelled NF-e",
         "Cancelado",
         "",
         "procNFe",
         NfeProc(novoEmitente),
         "A NF-e consta como Cancelado na SEFAZ: nenhuma entrada foi gerada",
         "A NF-e consta como Cancelado na SEFAZ: nenhuma entrada foi gerada"},
        {"a denied NF-e",
         "Denegado",
         "",
         "procNFe",
         NfeProc(novoEmitente),
         "A NF-e consta como Denegado na SEFAZ: nenhuma entrada foi gerada",
         "A NF-e consta como Denegado na SEFAZ: nenhuma entrada foi gerada"},
        {"a cancellation event recorded on the row",
         "2",
         "110111",
         "procNFe",
         NfeProc(novoEmitente),
         "A NF-e tem cancelamento registrado na SEFAZ (evento 110111): nenhuma entrada foi gerada",
         "A NF-e tem cancelamento registrado na SEFAZ (evento 110111): nenhuma entrada foi gerada"},
        {"an event's XML only",
         "Autorizado",
         "110110",
         "procEventoNFe",
         ProcEventoNFe(),
         "O documento é um evento da NF-e, sem o XML da nota: nenhuma entrada foi gerada",
         "O documento é um evento da NF-e, sem o XML da nota: nenhuma entrada foi gerada"},
        {"a summary under another schema",
         "Autorizado",
         "",
         "NFe",
         ResNFe(),
         "Esta NF-e ainda possui apenas o resumo (resNFe) na base local",
         "O documento guarda apenas o resumo (resNFe) da NF-e, sem itens: nenhuma entrada foi gerada"},
        {"a protocol without the NF-e's body",
         "Autorizado",
         "",
         "procNFe",
         semConteudo,
         "XML sem o conteúdo da NF-e (infNFe): nenhuma entrada foi gerada",
         "XML sem o conteúdo da NF-e (infNFe): nenhuma entrada foi gerada"},
        // A row kept before recipients were checked.
        {"an NF-e addressed to another company",
         "Autorizado",
         "",
         "procNFe",
         NfeProc(paraOutraEmpresa),
         "O destinatário da NF-e não é esta empresa: nenhuma entrada foi gerada",
         "O destinatário da NF-e não é esta empresa: nenhuma entrada foi gerada"},
    };
    const struct {
        const char* Comando;
        bool PorId;
        const char* Prefixo;
    } roads[] = {
        {"nfeentrada.gerar_entrada", true, "Erro ao gerar entrada: "},
        {"entrada.importar_nfe", false, "Erro ao importar NF-e: "},
    };
    for (const auto& road : roads)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.Comando) + ": " + c.Name);
            // Instalments and lines go before the receipts they belong to, and receipts before
            // suppliers. Supplier 7 stays, because it belongs to the fixture and is the 1 in the
            // final count.
            Sql("DELETE FROM compras.entrada_faturas; DELETE FROM compras.entrada_itens; DELETE FROM compras.entrada; "
                "DELETE FROM geral.frndor WHERE cod <> 7; DELETE FROM nfe.distribuicao_documentos");
            const std::string id = Row(fmt::format(
                "INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao, tipo_evento, schema, "
                "xml_descompactado) VALUES (1, '{}', '{}', '{}', '{}', '{}') RETURNING id",
                kChave,
                c.Situacao,
                c.TipoEvento,
                c.Schema,
                c.Xml
            ));
            const ordered_json r = road.PorId ? Request(road.Comando, {{"id", std::stoi(id)}})
                                              : Request(road.Comando, {{"chave", kChave}});
            const std::string& recusa = road.PorId ? c.NaGeracao : c.NaImportacao;
            if (recusa.empty()) {
                EXPECT_EQ(r["status"], "success") << r;
                EXPECT_EQ(Row("SELECT count(*) FROM compras.entrada"), "1");
                continue;
            }
            EXPECT_EQ(r["status"], "error") << r;
            const std::string mensagem = r.value("message", "");
            // The summary message on the inbox road is written without the road's prefix; every
            // other refusal has it. Only the beginning is compared, because that message goes on.
            const bool resumoDaGeracao = recusa.starts_with("Esta NF-e");
            EXPECT_EQ(mensagem.rfind(resumoDaGeracao ? recusa : road.Prefixo + recusa, 0), 0u) << mensagem;
            // No receipt, no line, and just the fixture's supplier.
            EXPECT_EQ(
                Row("SELECT concat_ws('|', (SELECT count(*) FROM compras.entrada), "
                    "(SELECT count(*) FROM compras.entrada_itens), (SELECT count(*) FROM geral.frndor))"),
                "0|0|1"
            );
        }
}

// A key query none of whose documents can be stored answers an error naming why, and writes nothing; one that stores
// some counts those it refused.
TEST_F(TNFeEntrada, AKeyQueryThatStoresNothingSaysWhy) {
    // A status reply about the key. It names the right key and a code of 100, but it is neither an
    // NF-e nor an event, so there is nothing in it to store.
    const std::string consulta =
        "<retConsSitNFe versao=\"4.00\"><cStat>100</cStat><chNFe>" + kChave + "</chNFe></retConsSitNFe>";
    const ordered_json nfe = {{"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", NfeProc()}};
    const ordered_json outroPapel = {{"schema", "procNFe"}, {"chave", kChave}, {"xml_descompactado", consulta}};
    // The issuer's name written in bytes that are not UTF-8 (the JSON of the reply is otherwise well formed).
    const auto comByteRuim = [](const ordered_json& docs) {
        // The bad byte is put into the finished text of the reply. The JSON library refuses to
        // write strings that are not UTF-8, so it could not be placed in the document before. The
        // name found here is 18 bytes long, the length given to replace.
        std::string corpo = Ok({{"documentos", docs}}).Body;
        const size_t at = corpo.find("Distribuidora Ltda");
        if (at != std::string::npos) corpo.replace(at, 18, "Distribuidora \xff Ltda");
        return TFakeReply{200, corpo};
    };
    // Salvos and Recusados are reported on errors as well as on success, so a caller can see that
    // part of a reply was left out even when the answer is a success.
    const struct {
        const char* Name;
        TFakeReply Resposta;
        std::string Status, Mensagem;
        size_t Salvos, Recusados;
    } cases[] = {
        {"a paper that is neither NF-e nor event",
         Ok({{"documentos", ordered_json::array({outroPapel})}}),
         "error",
         "Nenhum documento da resposta pôde ser gravado para a chave (1 recusado(s): XML que não é NF-e nem evento): "
         "nada foi gravado",
         0,
         1},
        {"an NF-e that is not UTF-8",
         comByteRuim(ordered_json::array({nfe})),
         "error",
         "Nenhum documento da resposta pôde ser gravado para a chave (1 recusado(s): texto que não é UTF-8 válido): "
         "nada foi gravado",
         0,
         1},
        {"an NF-e and a paper refused",
         Ok({{"documentos", ordered_json::array({nfe, outroPapel})}}),
         "success",
         "1 documento(s) baixado(s) para a chave especificada",
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM nfe.distribuicao_documentos; DELETE FROM nfe.distribuicao_dfe");
        Fiscal.Script(kPorChave, c.Resposta);
        const ordered_json r = Request("nfeentrada.buscar_chave", {{"chave", kChave}});
        EXPECT_ANSWER(r, c.Status, c.Mensagem);
        // The default of 99 cannot equal any expected count, so a missing member fails the check
        // instead of passing as 0.
        EXPECT_EQ(r["data"].value("salvos", size_t{99}), c.Salvos) << r;
        EXPECT_EQ(r["data"].value("recusados", size_t{99}), c.Recusados) << r;
        // Documents and reply record go together: both are written when at least one document was
        // stored, and neither otherwise.
        EXPECT_EQ(
            Row("SELECT concat_ws('|', (SELECT count(*) FROM nfe.distribuicao_documentos), "
                "(SELECT count(*) FROM nfe.distribuicao_dfe))"),
            c.Salvos == 0 ? "0|0" : "1|1"
        );
    }
}

// A distribution document whose text is not UTF-8 cannot be stored as given: the round is refused whole, named by
// that document, and the cursor stays for the round to be asked again.
TEST_F(TNFeEntrada, ADocumentThatIsNotUtf8RefusesItsRound) {
    Sql("INSERT INTO nfe.sincronizacao_cursor (idemp, ult_nsu) VALUES (1, '000000000000100')");
    // The name is a parameter, so that one of the documents can carry a marker to be replaced
    // after the reply has been turned into text.
    const auto resumo = [](const std::string& nsu, const std::string& chave, const std::string& nome) {
        return ordered_json{
            {"nsu", nsu},
            {"schema", "resNFe"},
            {"chave", chave},
            {"xnome", nome},
            {"xml_descompactado", ResNFe(chave)}};
    };
    const ordered_json docs = ordered_json::array(
        {resumo("101", kChave, "Primeiro"), resumo("102", kChaveDV2, "@RUIM@"), resumo("103", kChave2, "Terceiro")}
    );
    std::string corpo = Rodada("000000000000103", false, docs).Body;
    // The byte C3 opens a two-byte sequence, but 28, an opening parenthesis, cannot continue it.
    // The bytes around it are plain text, so the reply still has the form of JSON and the fault
    // can be traced to one document.
    corpo.replace(corpo.find("@RUIM@"), 6, "Nome \xc3\x28 quebrado");
    Fiscal.ScriptRounds(kUltNsu, {TFakeReply{200, corpo}});
    const ordered_json r = Request("nfeentrada.sincronizar");
    EXPECT_EQ(r["status"], "error") << r;
    // The message is checked as one whole phrase: whose reply it was, which document, its NSU, the
    // reason and the consequence. With three documents and the bad one in the middle, "2 de 3" and
    // "NSU 102" show that the right one is named.
    EXPECT_NE(
        r["message"].get<std::string>().find(
            "Resposta do VexaFiscal fora do contrato: documento 2 de 3 (NSU 102) ilegível: texto que não é UTF-8 "
            "válido; nada dela foi gravado"
        ),
        std::string::npos
    ) << r;
    // The cursor has not moved, so the next run asks from 100 again and no document of the round
    // is lost.
    EXPECT_EQ(Cursor(), "000000000000100");
    EXPECT_EQ(Row("SELECT count(*) FROM nfe.distribuicao_documentos"), "0");
}
