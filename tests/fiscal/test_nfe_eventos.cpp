/*
 * These tests drive the fiscal commands for electronic invoices: cancellation, correction letters,
 * number voiding, signature removal, XML recovery, DANFE, e-mail, import and binning. A test
 * inserts rows straight into a test database, scripts the replies of a fake HTTP service, sends a
 * command through a session and then checks the answer, the stored row and what went out. The XML
 * cache and the counters are first tested alone under a hand-driven clock. The recovery tests
 * later swap the global cache, counters and disk folder for their own, and put the earlier ones
 * back when they end. Within a test the order of steps matters, since later expectations build on
 * the rows, sequences and cached entries left by earlier ones.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "commands/fiscal/uCommandNFe.hpp"
#include "commands/fiscal/uFiscalXmlCache.hpp"
#include "core/uBase64.hpp"
#include "core/userverconfig.hpp"
#include "peers/uStorageService.hpp"
#include "support/FiscalDb.hpp"
#include "support/TenantDatabase.hpp"
#include "support/TestClock.hpp"

namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

// Walks one clock through both lifetimes, each with its last valid second included: a positive
// entry answers at 300 s and is gone at 301, a negative one still holds at 1800 s and is gone at
// 1801. The advances add up, so inserting another one shifts the later checks.
TEST(FiscalXmlCache, PositiveAndNegativeEntriesExpireAfterTheirWholeSeconds) {
    TManualClock clock;
    TFiscalXmlCache cache(clock.Fn());
    cache.Put("t1", 3, 1501, "<nfeProc/>", "Banco");
    cache.PutNegative("t1", 3, 1502);
    std::string xml, origem;
    // Exactly the lifetime of a positive entry: at 300 s it must still answer, so the expiry test
    // has to be "older than", not "as old as".
    clock.Advance(seconds(300));
    EXPECT_TRUE(cache.TryGet("t1", 3, 1501, xml, origem));
    EXPECT_EQ(xml, "<nfeProc/>");
    EXPECT_EQ(origem, "Banco");
    EXPECT_FALSE(cache.TryGet("t1", 3, 1502, xml, origem));  // a negative entry is never an XML
    EXPECT_TRUE(cache.IsNegativeCached("t1", 3, 1502));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 1501));
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.TryGet("t1", 3, 1501, xml, origem));
    // The clock stood at 301, so this lands on 1800, the last second of the negative entry; the
    // next single second ends it.
    clock.Advance(seconds(1499));
    EXPECT_TRUE(cache.IsNegativeCached("t1", 3, 1502));
    clock.Advance(seconds(1));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 1502));
    // Expired entries stay counted until replaced, invalidated or purged.
    EXPECT_EQ(cache.Count(), 2);
    // The total of 2 covers both kinds, and this is the negative share of it. Reading an expired
    // entry therefore does not remove it, and the purge has to deal with such leftovers.
    EXPECT_EQ(cache.NegativeCount(), 1);

    // A key holds one entry, either negative or positive. Putting the XML after the negative
    // replaces it, so the total rises by one and not by two; invalidating it brings the count back
    // to the two expired entries.
    cache.PutNegative("t1", 3, 7);
    cache.Put("t1", 3, 7, "<NFe/>", "Disco");
    EXPECT_TRUE(cache.TryGet("t1", 3, 7, xml, origem));
    EXPECT_FALSE(cache.IsNegativeCached("t1", 3, 7));
    cache.Invalidate("t1", 3, 7);
    EXPECT_FALSE(cache.TryGet("t1", 3, 7, xml, origem));
    EXPECT_EQ(cache.Count(), 2);
}

TEST(FiscalXmlCache, TenantDatabasesNeverShareAnEntry) {
    TFiscalXmlCache cache;
    // The same document id is stored for one database and asked of the other, once with an XML and
    // once as a negative, so both lookups have to take the database name into account.
    cache.Put("tenant_a", 1, 10, "<NFe>a</NFe>", "Banco");
    cache.PutNegative("tenant_b", 1, 11);
    std::string xml, origem;
    EXPECT_FALSE(cache.TryGet("tenant_b", 1, 10, xml, origem));
    EXPECT_FALSE(cache.IsNegativeCached("tenant_a", 1, 11));
    // Database name, middle number and document are separate parts of the key. These two triples
    // differ only in where the digits 1 and 2 belong, which a key that ran its parts together
    // could confuse.
    EXPECT_NE(TFiscalXmlCache::MakeKey("a_1", 2, 3), TFiscalXmlCache::MakeKey("a", 12, 3));
}

// The purge starts when a Put finds 1000 entries. It drops the expired ones, then the negatives if
// more than 800 remain, then positives down to 800. With 700 fresh, 50 negative and 250 expired,
// 750 remain after the first pass, so the negatives stay and the new entry makes 751. With 150
// expired, 850 remain, the 150 negatives go too, and the result is 701.
TEST(FiscalXmlCache, PurgeRunsItsThreePassesOnlyFromTheLimit) {
    const struct {
        const char* Name;
        int Positivos, Negativos, Vencidos;
        int Depois, NegativosDepois;
    } cases[] = {
        {"below the limit nothing goes", 999, 0, 0, 1000, 0},
        {"fresh positives: map order down to 800", 1000, 0, 0, 801, 0},
        {"fresh negatives go first", 700, 300, 0, 701, 0},
        {"expired entries go first and suffice", 700, 50, 250, 751, 50},
        {"expired, then negatives", 700, 150, 150, 701, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TFiscalXmlCache cache(clock.Fn());
        // A running id keeps the entries apart, as a repeated one would replace instead of adding
        // and the total would miss the limit. After the last Put it also names the newest entry.
        int doc = 0;
        for (int i = 0; i < c.Vencidos; ++i) cache.Put("t", 1, ++doc, "<NFe/>", "Banco");
        // One second past the positive lifetime, so the entries put before this line are expired
        // and those put after it are fresh. The expired ones must therefore be inserted first.
        clock.Advance(seconds(301));
        for (int i = 0; i < c.Positivos; ++i) cache.Put("t", 1, ++doc, "<NFe/>", "Banco");
        for (int i = 0; i < c.Negativos; ++i) cache.PutNegative("t", 1, ++doc);
        // The Put that may set off the purge: 999 entries precede it in the first case and 1000 in
        // the others.
        cache.Put("t", 1, ++doc, "<NFe>novo</NFe>", "VexaFiscal");
        EXPECT_EQ(cache.Count(), c.Depois);
        EXPECT_EQ(cache.NegativeCount(), c.NegativosDepois);
        std::string xml, origem;
        // The entry that set off the purge must survive it, whichever passes ran.
        EXPECT_TRUE(cache.TryGet("t", 1, doc, xml, origem));
    }
}

// Counters are chosen by a pointer to a member of the data structure, so one Inc and one AddMs
// serve the different fields. The snapshot is a plain copy that can be read after further
// counting.
TEST(ResolverStats, CountersAndTimesAddUpInTheSnapshot) {
    TManualClock clock;
    TResolverStats stats(clock.Fn());
    stats.Inc(&TResolverStatsData::TotalRequests);
    stats.Inc(&TResolverStatsData::TotalRequests);
    stats.Inc(&TResolverStatsData::Misses);
    stats.AddMs(&TResolverStatsData::MsTotalExterno, 40);
    const TResolverStatsData s = stats.Snapshot();
    EXPECT_EQ(s.TotalRequests, 2);
    EXPECT_EQ(s.Misses, 1);
    EXPECT_EQ(s.HitsCache, 0);
    EXPECT_EQ(s.MsTotalExterno, 40);
    // The clock was not advanced, so its present time is still the one at construction, which is
    // what the start time records.
    EXPECT_EQ(s.ServerStarted, clock.Now());
}

// The helpers below read this key by position: two digits of year (26) from index 2, month (12)
// from 4, the issuer's 14 digits from 6, series 001 from 22 and number 000000001 from 25. The
// model, 55, sits at index 20. Drafts under this key therefore have series 1 and number 1.
const std::string kChaveEventos = "35261211222333000181550010000000011000043213";

// Base of the event tests: a database with two companies' sessions, Alfa and Beta, both pointed at
// one fake server. Because the server is shared, a check that nothing went out covers both
// companies.
class TNFeEventos : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
    }

    // A draft row of the company as the tests need it; its id.
    int Draft(
        const std::string& situacao,
        const std::string& chave,
        const std::string& nprot,
        int idemp = 1,
        const std::string& mod = "55"
    ) {
        // The key is cut by position and passed to std::stoi below, which throws on an empty or
        // non-numeric text, so only 44 digits are read that way. A shorter or empty key falls back
        // to series 1 and a fresh number.
        const bool digitos = chave.size() == 44 && chave.find_first_not_of("0123456789") == std::string::npos;
        // Series and number enter the SQL without quotes, which lets the fallback be a subquery
        // taking the highest number plus one. An empty key or protocol becomes NULL through
        // NULLIF. Code 100 and a signed text are stored whatever the situation, so a test needing
        // a row without them has to clear them itself.
        const int id = std::stoi(Scalar(fmt::format(
            "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, situacao, idnfe, nprot, cstat, msnstat, "
            "xml_assinado) VALUES ({}, '{}', {}, {}, 2, '{}', "
            "NULLIF('{}', ''), NULLIF('{}', ''), 100, 'x', '<NFe/>') RETURNING id",
            idemp,
            mod,
            // A draft under a key holds the key's series and number; one without takes a number of its own.
            digitos ? std::to_string(std::stoi(chave.substr(22, 3))) : "1",
            digitos ? std::to_string(std::stoi(chave.substr(25, 9)))
                    : "(SELECT COALESCE(MAX(nnf), 0) + 1 FROM nfe.nfe)",
            situacao,
            chave,
            nprot
        )));
        // The index row is written as authorised and with model 55 whatever the draft's own
        // situation and model. Tests that read it later look for a change from AUTORIZADO or for
        // the row's removal.
        Db().ExecScript(fmt::format(
            "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, status_fiscal, ambiente, "
            "origem) VALUES ({}, 'NFE', 55, {}, 1, 'AUTORIZADO', 2, 'ERP')",
            idemp,
            id
        ));
        return id;
    }

    // The columns are raw SQL, so expressions work as well as names. concat_ws leaves out a NULL
    // together with its separator: a row whose protocol is NULL reads "Assinada" and not
    // "Assinada|". Wrap a column in COALESCE or test it with IS NULL when its absence has to show.
    // Booleans come out as t or f.
    std::string Col(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfe.nfe WHERE id = {}", columns, id));
    }

    // Reads the last request, whatever its path, so call it right after the command under test and
    // only when something was sent: back() on an empty list is undefined.
    ordered_json Sent() { return ordered_json::parse(Fake.Requests().back().Body); }

    // Wraps the data in the service's envelope. The envelope's status and the code inside the data
    // are independent, and several tests set them against each other.
    static std::string Reply(const ordered_json& data, const std::string& status = "success") {
        return ordered_json{{"status", status}, {"message", "resposta"}, {"data", data}}.dump();
    }

    TFakeHttpServer Fake;
};

// The steps go from refusals made locally, through a rejection by the authority, to a registered
// event and at last a reply without a code. Only the registered event moves the invoice to
// Cancelada; the rejection leaves its situation alone and the unclear reply marks it as waiting.
TEST_F(TNFeEventos, CancellationChecksItsInputAndRecordsOnlyARegisteredEvent) {
    const int autorizada = Draft("Autorizada", kChaveEventos, "135260000000001");
    const int semProtocolo = Draft("Autorizada", kChaveEventos, "");
    const int semChave = Draft("Assinada", "", "");
    // Its length sits right on the limit of 15 characters. The refused reason in the table has 14
    // characters but 16 bytes, so counting bytes would let it through.
    const std::string motivo15 = "Emissão errônea";  // 15 characters, 17 bytes
    ASSERT_EQ(motivo15.size(), 17u);
    // Each row breaks one condition and keeps the others in order, so the message shows which
    // check answered. The last two need real drafts, one without a key and one without a protocol.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"no id", {{"motivo", motivo15}}, "Parâmetro nfe_id obrigatório"},
        {"14 characters",
         {{"nfe_id", autorizada}, {"motivo", "Emissão erônea"}},
         "Motivo deve ter pelo menos 15 caracteres"},
        {"unknown", {{"nfe_id", 999999}, {"motivo", motivo15}}, "Documento não encontrado: 999999"},
        {"no key",
         {{"nfe_id", semChave}, {"motivo", motivo15}},
         "Chave não disponível. Documento precisa estar Autorizado."},
        {"no protocol",
         {{"nfe_id", semProtocolo}, {"motivo", motivo15}},
         "Protocolo não disponível. Documento precisa estar Autorizado."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "nfe.cancelar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The refusals above come from the command's own checks, so the service must not have been
    // called for any of them.
    EXPECT_TRUE(Fake.Requests().empty());

    // Another company's draft is not found.
    EXPECT_EQ(
        Request(Beta, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}})["message"],
        fmt::format("Documento não encontrado: {}", autorizada)
    );

    // HTTP 200 and an envelope of success still carry a rejection: the code inside the data
    // decides. The invoice stays Autorizada, but its code and message are overwritten with those
    // of the refused event.
    Fake.Script("/api/v1/nfe/cancelar", {200, Reply({{"cStat", 501}, {"xMotivo", "Prazo de cancelamento superior"}})});
    const ordered_json recusado = Request(Alfa, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}});
    EXPECT_EQ(recusado["status"], "error");
    EXPECT_EQ(recusado["message"], "SEFAZ rejeitou o cancelamento (cStat 501): Prazo de cancelamento superior");
    EXPECT_EQ(
        Col(autorizada, "situacao, cstat, msnstat"), "Autorizada|501|Prazo de cancelamento superior"
    );  // as given

    // The code arrives as text here and as a number in the rejection before; both forms are read.
    // No reason is given either, which is why the stored message below is the command's own
    // wording.
    Fake.Script("/api/v1/nfe/cancelar", {200, Reply({{"cStat", "155"}, {"nProt", "135260000000155"}})});
    const ordered_json ok = Request(Alfa, "nfe.cancelar", {{"nfe_id", autorizada}, {"motivo", motivo15}});
    ASSERT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(ok["data"]["nfe_id"], autorizada);
    // Key, protocol, model and environment go out from the stored row, since the request named
    // nothing but the id and the reason.
    const ordered_json sent = Sent();
    EXPECT_EQ(sent["chave"], kChaveEventos);
    EXPECT_EQ(sent["nprot"], "135260000000001");
    EXPECT_EQ(sent["motivo"], motivo15);
    EXPECT_EQ(sent["modelo"], 55);
    EXPECT_EQ(sent["ambiente"], 2);
    EXPECT_EQ(
        Col(autorizada, "situacao, cstat, msnstat, dtaaut IS NOT NULL"),
        "Cancelada|155|Evento registrado e vinculado a NF-e|t"
    );
    // The index of documents has to follow the invoice, or listings built on it would go on
    // showing AUTORIZADO.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT status_fiscal FROM fiscal.documento WHERE id_documento = {}", autorizada)),
        "CANCELADO"
    );

    // Without a code the service's success tells nothing: the NF-e stays authorised, waiting for a query.
    const int outra = Draft("Autorizada", kChaveEventos, "135260000000002");
    // An empty data object under an envelope of success. The command, asked here under its other
    // name fiscal.cancelar, answers an error and leaves the row marked with the operation it waits
    // for.
    Fake.Script("/api/v1/nfe/cancelar", {200, Reply(ordered_json::object())});
    EXPECT_EQ(Request(Alfa, "fiscal.cancelar", {{"nfe_id", outra}, {"motivo", motivo15}})["status"], "error");
    EXPECT_EQ(Col(outra, "situacao, aguarda_confirmacao"), "Autorizada|cancelar");
}

// Follows the sequence numbers of one invoice through the whole life of its letters: 1 by default,
// 2 as asked, 3 from a zero, 7 refused and freed, 4 pending, 5 accepted but not stored, 6, then 20
// inserted by hand and 7 once more. A step moved or removed changes the numbers expected after it.
TEST_F(TNFeEventos, CorrectionLetterSequenceCodesAndStorage) {
    const int id = Draft("Autorizada", kChaveEventos, "135260000000001");
    const std::string texto = "Correção do CFOP informado";
    // This text has 14 characters and 16 bytes, so again the limit must be measured in characters.
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", "Correção curta"}})["message"],
        "Correção deve ter pelo menos 15 caracteres"
    );
    EXPECT_EQ(Request(Alfa, "nfe.cce", {{"correcao", texto}})["message"], "nfe_id obrigatório");
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", Draft("Assinada", "", "")}, {"correcao", texto}})["message"],
        "Chave não disponível. Documento precisa estar Autorizado."
    );

    // The event time comes day first. The stored row further down must show it as year, month,
    // day, so a parse that swaps day and month is caught.
    Fake.Script(
        "/api/v1/nfe/cce",
        {200,
         Reply(
             {{"cStat", 135},
              {"nProt", "135260000000011"},
              {"xMotivo", "Evento registrado e vinculado a NF-e"},
              {"dhEvento", "05/03/2024 14:07:00"}}
         )}
    );
    ordered_json r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    // No sequence was asked and none is taken, so the command chose 1 itself.
    EXPECT_EQ(Sent()["nseq_evento"], 1);
    EXPECT_EQ(Sent()["chave"], kChaveEventos);
    EXPECT_EQ(Sent()["modelo"], 55);
    EXPECT_EQ(r["data"]["num_evento"], 1);
    EXPECT_EQ(r["data"]["nfe_id"], id);

    // No time: stored with the current one.
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", "136"}, {"nProt", "135260000000012"}})});
    // A sequence given by the client is used as it is while it is free. Code 136 counts as
    // registered just as 135 does, and is accepted as text.
    EXPECT_EQ(Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 2}})["status"], "success");
    // Each letter under its own protocol.
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", "136"}, {"nProt", "135260000000014"}})});
    // Zero means "choose for me", the same as leaving the member out: 1 and 2 are taken, so 3 goes
    // out. It is the one value outside 1 to 20 that is not refused.
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 0}});
    EXPECT_EQ(Sent()["nseq_evento"], 3);
    EXPECT_EQ(r["data"]["num_evento"], 3);
    // Reads the three letters in sequence order. The first has the time of its reply; the other
    // two were stamped with the present, so they are only checked to lie within the last hour. The
    // double bar in letters 2 and 3 shows that a reply without a reason is stored as an empty text
    // and not as NULL, which concat_ws would have skipped.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', num_evento, tpevento, status, nprot, xretorno, xcorrecao, "
            "CASE WHEN num_evento = 1 THEN to_char(dhevento, 'YYYY-MM-DD HH24:MI:SS') "
            "ELSE (dhevento > now() - interval '1 hour')::text END), ';' ORDER BY num_evento) FROM nfe.cce WHERE idnfe "
            "= {}",
            id
        )),
        "1|110110|135|135260000000011|Evento registrado e vinculado a NF-e|" + texto +
            "|2024-03-05 14:07:00;2|110110|136|135260000000012||" + texto + "|true;3|110110|136|135260000000014||" +
            texto + "|true"
    );

    // A sequence a letter holds is never sent again.
    const size_t enviadas = Fake.Requests().size();
    // Sequence 3 is already registered, and asking for it by number must not overwrite that letter
    // or send it a second time. The request count taken just before proves that the refusal is
    // local.
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 3}})["message"],
        "Sequência 3 da CC-e já usada nesta NF-e (registrada ou aguardando confirmação): nada foi enviado"
    );
    EXPECT_EQ(Fake.Requests().size(), enviadas);
    // The authority numbers letters 1..20: any other sequence is refused before anything goes out.
    for (const ordered_json& seq :
         {ordered_json(-1),
          ordered_json(21),
          ordered_json(1e20),
          ordered_json("abc"),
          ordered_json(1.5),
          ordered_json("21"),
          ordered_json(" 4"),
          ordered_json(true)}) {
        // The values cover each way to miss a whole number from 1 to 20: below, above, too big for
        // an integer, text, a fraction, digits out of range, digits after a space and a boolean.
        // They share one message, and a lenient conversion of any of them would send a letter
        // under a number nobody asked for.
        SCOPED_TRACE(seq.dump());
        EXPECT_EQ(
            Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", seq}})["message"],
            "nseq_evento deve ser um número inteiro de 1 a 20: nada foi enviado"
        );
    }
    // The count from before the loop still holds, so none of the eight values reached the service.
    EXPECT_EQ(Fake.Requests().size(), enviadas);
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 574}, {"xMotivo", "Rejeição: Autor do evento diverge"}})});
    // The authority rejects sequence 7. Its reservation must be dropped with the refusal: the
    // count of rows below shows four letters and no seventh, and 7 is used again near the end.
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 7}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "SEFAZ rejeitou a CC-e (cStat 574): Rejeição: Autor do evento diverge");
    // A success naming no code is no refusal: the number stays reserved, pending, and the answer says to look; the
    // next letter takes the number after it.
    Fake.Script("/api/v1/nfe/cce", {200, Reply(ordered_json::object())});
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}});
    // The reply's outcome is unknown, so the answer carries a flag that tells the client to query
    // instead of sending again.
    EXPECT_EQ(r["data"]["aguardando_confirmacao"], true) << r.dump();
    // The refused 7 left no row behind, so the next default follows the highest stored letter, 3,
    // and is 4.
    EXPECT_EQ(Sent()["nseq_evento"], 4);
    // One pending out of four rows: letters 1 to 3 are registered and 4 is reserved. A fifth row
    // here would mean that the refused 7 was kept.
    EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE status = 'PENDENTE') || '/' || count(*) FROM nfe.cce"), "1/4");
    // While it is pending no other letter goes out; the query that records it is stood in for here.
    const size_t pendente = Fake.Requests().size();
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}})["message"],
        "CC-e de sequência 4 nesta NF-e aguardando confirmação do VexaFiscal: consulte a situação da NF-e antes de "
        "enviar outra carta; nada foi enviado"
    );
    EXPECT_EQ(Fake.Requests().size(), pendente);
    // Turns a pending reservation into a registered letter the way a later query would, so that
    // the test can go on to the next sequence.
    const auto registrarPendente = [&] {
        Db().Exec(fmt::format("UPDATE nfe.cce SET status = '135' WHERE idnfe = {} AND status = 'PENDENTE'", id));
    };
    // Without this the pending letter 4 would block the letters that follow.
    registrarPendente();

    // Accepted by the authority but not stored: the answer says so, and the number stays taken without being
    // listed as a letter.
    Db().ExecScript("ALTER TABLE nfe.cce ADD CONSTRAINT so_reservas CHECK (status = 'PENDENTE') NOT VALID");
    // NOT VALID leaves the rows already there unchecked but applies to new writes. The
    // reservation, written as PENDENTE, still gets in, while recording the letter as 135 fails.
    // That gives exactly the wanted case: accepted outside, not stored here.
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 135}, {"nProt", "135260000000013"}})});
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 0}});
    EXPECT_EQ(Sent()["nseq_evento"], 5);
    EXPECT_EQ(r["status"], "error");
    // Only the start of the message is compared, as what follows is the database's own error text.
    EXPECT_EQ(r["message"].get<std::string>().rfind("CC-e aceita pela SEFAZ, mas falhou ao salvar no banco: ", 0), 0u)
        << r.dump();
    // Letters 1 to 4 are listed. Number 5 is held by a pending row, which the list leaves out
    // although the sequence stays taken.
    EXPECT_EQ(Request(Alfa, "nfe.cce_listar", {{"nfe_id", id}})["data"]["cartas"].size(), 4u);
    // The constraint has to go before the pending row is updated, since the update to 135 is just
    // what it forbids.
    Db().ExecScript("ALTER TABLE nfe.cce DROP CONSTRAINT so_reservas");
    registrarPendente();
    // Number 5 now counts as registered, so a zero leads to 6.
    Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 0}});
    EXPECT_EQ(Sent()["nseq_evento"], 6);
    // Once the twentieth sequence is taken, no default goes past it, and the answer says which was taken (not how
    // many letters the NF-e has: 7..19 are free here).
    Db().Exec(fmt::format(
        "INSERT INTO nfe.cce (idnfe, tpevento, xcorrecao, status, xretorno, num_evento) VALUES ({}, 110110, 'x', "
        "'135', '', 20)",
        id
    ));
    // Only the default is blocked by the twentieth sequence. The count is taken here to show that
    // this request stays local; a free number named by the client is still sent, as the next step
    // does with 7.
    const size_t antesDoLimite = Fake.Requests().size();
    EXPECT_EQ(
        Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}})["message"],
        "A NF-e já usou a sequência 20 da CC-e, a última que a SEFAZ admite: informe em nseq_evento uma sequência "
        "livre; nada foi enviado"
    );
    EXPECT_EQ(Fake.Requests().size(), antesDoLimite);
    // An error envelope that names the registered event is no refusal: the sequence stays reserved, pending.
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 135}, {"nProt", "135260000000007"}}, "error")});
    // The code says registered while the envelope says error. Freeing the number on the envelope
    // alone could lead to a second letter under a sequence the authority already holds.
    r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}, {"nseq_evento", 7}});
    EXPECT_EQ(r["data"]["aguardando_confirmacao"], true) << r.dump();
    EXPECT_EQ(Scalar(fmt::format("SELECT status FROM nfe.cce WHERE idnfe = {} AND num_evento = 7", id)), "PENDENTE");
    // A denied or cancelled NF-e takes no letter.
    for (const char* situacao : {"Denegada", "Cancelada"}) {
        // Each turn gets a draft of its own in that situation, with key and protocol in place, so
        // the situation is the only reason left for a refusal.
        SCOPED_TRACE(situacao);
        const size_t antes = Fake.Requests().size();
        EXPECT_EQ(
            Request(
                Alfa, "nfe.cce", {{"nfe_id", Draft(situacao, kChaveEventos, "135260000000001")}, {"correcao", texto}}
            )["message"],
            std::string("Carta de correção só para NF-e autorizada (situação atual: ") + situacao + ")"
        );
        EXPECT_EQ(Fake.Requests().size(), antes);
    }
    // An NFC-e takes no letter: refused before a sequence is reserved or anything goes out. Its key's model
    // decides, whatever the row's model column says.
    const std::string chaveNfce = "35261211222333000181650010000000011000043210";
    // The key carries model 65 at index 20. The row's column is tried as 65, empty, NULL and the
    // contradicting 55, and the answer must be the same for all four.
    for (const char* mod : {"65", "", "NULL", "55"}) {
        SCOPED_TRACE(std::string("mod ") + mod);
        // Draft() puts the model between quotes, so it can write an empty text but no NULL; that
        // case is inserted empty and updated on the next line.
        const int nfce = Draft("Autorizada", chaveNfce, "135260000000002", 1, std::string(mod) == "NULL" ? "" : mod);
        if (std::string(mod) == "NULL") Db().Exec(fmt::format("UPDATE nfe.nfe SET mod = NULL WHERE id = {}", nfce));
        const size_t antesDaNfce = Fake.Requests().size();
        // Both names of the command are tried, and the request claims model 55, which must not win
        // over the key either.
        for (const char* acao : {"nfe.cce", "fiscal.cce"})
            EXPECT_EQ(
                Request(Alfa, acao, {{"nfe_id", nfce}, {"correcao", texto}, {"modelo", 55}})["message"],
                "NFC-e não admite carta de correção: nada foi enviado"
            );
        EXPECT_EQ(Fake.Requests().size(), antesDaNfce);
        // The refusal comes before a sequence is reserved, so not even a pending row may be left.
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.cce WHERE idnfe = {}", nfce)), "0");
    }
}

// A registered letter is its code with its own protocol, about this NF-e and this letter: a reply that says less, or
// names another NF-e's key, an authorisation's protocol or another event (a cancellation, another sequence), is no
// record; its sequence stays reserved, pending, for a look.
TEST_F(TNFeEventos, ACorrectionLetterIsRecordedOnlyUnderItsOwnProtocolAndKey) {
    // Two invoices are needed: the one the letters are for, and a second whose authorisation
    // protocol, ending in 077, is later offered as if it were a letter's. The command can only
    // notice that by looking the protocol up among the stored invoices.
    const int id = Draft("Autorizada", kChaveEventos, "135260000000001");
    Draft("Autorizada", kChaveEventos, "135260000000077");
    // Same issuer, model and series, but number 2, so nothing short of comparing the number part
    // tells it from the invoice's own key.
    const std::string outraChave = "35261211222333000181550010000000021000043218";
    // Envelope and HTTP status have defaults, so a row gives them only when they matter, as the
    // error envelope with status 400 does. In each row the reply talks of a registered event and
    // has one detail that does not fit: the protocol, the key, the event type, the sequence or the
    // company that made it.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Envelope = "success";
        int Http = 200;
    } incertas[] = {
        {"registered without a protocol", {{"cStat", 135}, {"xMotivo", "Evento registrado"}}},
        {"registered unlinked under a blank protocol", {{"cStat", "136"}, {"nProt", " "}}},
        {"a protocol of another form", {{"cStat", 135}, {"nProt", "abc"}}},
        {"a protocol as a number", {{"cStat", 135}, {"nProt", 135260000000021}}},
        {"another NF-e's key", {{"cStat", 135}, {"nProt", "135260000000022"}, {"chNFe", outraChave}}},
        {"this NF-e's authorisation protocol", {{"cStat", 135}, {"nProt", "135260000000001"}}},
        {"another NF-e's authorisation protocol", {{"cStat", 135}, {"nProt", "135260000000077"}}},
        {"another NF-e's key in the nested event",
         {{"cStat", 135},
          {"nProt", "135260000000024"},
          {"retEvento", {{"infEvento", {{"chNFe", outraChave}, {"cStat", 135}}}}}}},
        {"another NF-e's key in lower case", {{"cStat", 135}, {"nProt", "135260000000025"}, {"chnfe", outraChave}}},
        {"another NF-e's key as \"chave\"", {{"cStat", 135}, {"nProt", "135260000000026"}, {"chave", outraChave}}},
        {"an error envelope with the nested registered event",
         {{"retEvento", {{"infEvento", {{"cStat", 135}, {"nProt", "135260000000066"}}}}}},
         "error",
         400},
        {"a cancellation's record",
         {{"cStat", 135}, {"nProt", "135260000000027"}, {"tpEvento", "110111"}, {"nSeqEvento", "1"}}},
        {"another letter's sequence",
         {{"cStat", 135}, {"nProt", "135260000000028"}, {"tpEvento", 110110}, {"nSeqEvento", 9}}},
        {"another letter's sequence in the nested event",
         {{"cStat", 135}, {"nProt", "135260000000029"}, {"retEvento", {{"infEvento", {{"nSeqEvento", "2"}}}}}}},
        // A correction is the issuer's alone.
        {"made by another company", {{"cStat", 135}, {"nProt", "135260000000030"}, {"CNPJ", "11444777000161"}}},
        {"another company's signed event",
         {{"cStat", 135},
          {"nProt", "135260000000031"},
          {"procEventoNFe",
           "<procEventoNFe><evento><infEvento><CNPJ>11444777000161</CNPJ><tpEvento>110110</tpEvento></infEvento>"
           "</evento></procEventoNFe>"}}},
    };
    const std::string texto = "Correção do CFOP informado";
    const int seq = 1;
    // Each case has to end in the same state: an error, the waiting flag and a pending row at
    // sequence 1. The row is deleted at the end of the turn, as otherwise the next request would
    // be refused for the pending letter and its reply would never be tried.
    for (const auto& c : incertas) {
        SCOPED_TRACE(c.Name);
        Fake.Script("/api/v1/nfe/cce", {c.Http, Reply(c.Data, c.Envelope)});
        const ordered_json r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_EQ(r["data"]["aguardando_confirmacao"], true) << r;
        EXPECT_EQ(
            Scalar(fmt::format("SELECT status FROM nfe.cce WHERE idnfe = {} AND num_evento = {}", id, seq)), "PENDENTE"
        );
        // The query that frees the sequence (the authority does not list the letter) is stood in for here.
        Db().Exec(fmt::format("DELETE FROM nfe.cce WHERE idnfe = {} AND status = 'PENDENTE'", id));
    }
    // Its own protocol, about this NF-e's key: recorded.
    Fake.Script(
        "/api/v1/nfe/cce",
        {200,
         Reply(
             {{"cStat", 135},
              {"nProt", "135260000000023"},
              {"chNFe", kChaveEventos},
              {"tpEvento", "110110"},
              {"nSeqEvento", " 1"},
              {"CNPJ", "11222333000181"}}
         )}
    );
    // The reply names the right key, event type, sequence and company. The sequence comes as text
    // with a leading space, which is tolerated in a reply although the same spelling is refused in
    // a request.
    const ordered_json r = Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", texto}});
    ASSERT_EQ(r["status"], "success") << r;
    EXPECT_EQ(r["data"]["num_evento"], seq);
    // One registered letter out of one row shows that the uncertain replies left nothing behind
    // and that the sequence stayed at 1.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT count(*) FILTER (WHERE status = '135') || '/' || count(*) FROM nfe.cce WHERE idnfe = {}", id
        )),
        "1/1"
    );
}

// First come requests that must be refused before anything is sent, then a rejection, two accepted
// voidings and a new draft that has to skip the voided numbers. The rows inserted first give
// series 3 one number for each state that blocks a voiding.
TEST_F(TNFeEventos, DisablementDefaultsAndItsRowWithTheCode) {
    // Numbers of series 3 held by an NF-e (at the authority, perhaps there, or a draft that would go out under a
    // voided number); the same number as an NFC-e is free.
    Db().Exec(
        "INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, situacao, em_processamento) VALUES "
        "(901, 1, '55', 3, 20, 'Autorizada', NULL), (902, 1, '55', 3, 21, 'Cancelada', NULL), "
        "(903, 1, '55', 3, 22, 'Denegada', NULL), (904, 1, '55', 3, 23, 'Assinada', 'infinity'), "
        "(905, 1, '55', 3, 24, 'Assinada', LOCALTIMESTAMP), (906, 1, '55', 3, 25, 'Em Digitação', NULL), "
        "(907, 1, '65', 3, 26, 'Autorizada', NULL)"
    );
    const ordered_json serie3 = {{"serie", 3}, {"motivo", "Numeração pulada"}};
    // The permitted years move with the calendar, so the expected texts and the year cases are
    // built from the system's year and not from fixed values. The test clock plays no part here.
    const int ano = LocalTime(SystemNow()).Year;
    // Builds a complete request for series 3, so a case has to state only its two numbers. Tests
    // that need another model, year or series change the result.
    const auto faixa = [&](int inicial, int final) {
        ordered_json d = serie3;
        d["num_inicial"] = inicial;
        d["num_final"] = final;
        return d;
    };
    // A range is refused for the lowest number held in it: 19 to 21 names 20, though 21 is
    // cancelled as well. The range 1000 to 11000 counts both ends and so has 10001 numbers. Number
    // 1000000000 fits a 32-bit integer but has ten digits, so the digit limit and not the integer
    // type must refuse it.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refusals[] = {
        {"no first number", {{"serie", 1}, {"motivo", "Numeração pulada"}}, "num_inicial obrigatório"},
        {"last below first",
         {{"num_inicial", 10}, {"num_final", 9}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "num_final deve ser >= num_inicial"},
        {"no series", {{"num_inicial", 10}, {"motivo", "Numeração pulada"}}, "serie obrigatório"},
        {"short reason",
         {{"num_inicial", 10}, {"serie", 1}, {"motivo", "Pulada"}},
         "Motivo deve ter pelo menos 15 caracteres"},
        {"an authorised number", faixa(20, 20), "Número 20 pertence à NF-e 901 (Autorizada): não pode ser inutilizado"},
        {"a range over an authorised number",
         faixa(19, 21),
         "Número 20 pertence à NF-e 901 (Autorizada): não pode ser inutilizado"},
        {"a cancelled number", faixa(21, 21), "Número 21 pertence à NF-e 902 (Cancelada): não pode ser inutilizado"},
        {"a denied number", faixa(22, 22), "Número 22 pertence à NF-e 903 (Denegada): não pode ser inutilizado"},
        {"a number awaiting confirmation",
         faixa(23, 23),
         "Número 23 pertence à NF-e 904 (aguardando confirmação do VexaFiscal): não pode ser inutilizado"},
        {"a number being sent",
         faixa(24, 25),
         "Número 24 pertence à NF-e 905 (em processamento): não pode ser inutilizado"},
        {"a draft's number", faixa(25, 26), "Número 25 pertence à NF-e 906 (Em Digitação): não pode ser inutilizado"},
        // A number that cannot be read, or that no nine-digit field holds, is never voided as another one.
        {"a last number beyond 32 bits",
         {{"num_inicial", 10}, {"num_final", 2147483648LL}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor fora do intervalo em \"num_final\": nada foi enviado"},
        {"a last number of ten digits",
         {{"num_inicial", 10}, {"num_final", 1e10}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor fora do intervalo em \"num_final\": nada foi enviado"},
        {"a first number of ten digits",
         {{"num_inicial", "1000000000"}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor fora do intervalo em \"num_inicial\": nada foi enviado"},
        {"a blank last number",
         {{"num_inicial", 10}, {"num_final", ""}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor inválido em \"num_final\": nada foi enviado"},
        {"a fraction",
         {{"num_inicial", 800001.9}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor inválido em \"num_inicial\": nada foi enviado"},
        {"a last number of text",
         {{"num_inicial", 10}, {"num_final", "12a"}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor inválido em \"num_final\": nada foi enviado"},
        {"a negative last number",
         {{"num_inicial", 10}, {"num_final", -12}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "num_final deve ser >= num_inicial"},
        {"a year of text",
         {{"num_inicial", 10}, {"ano", "2026.0"}, {"serie", 1}, {"motivo", "Numeração pulada"}},
         "Valor inválido em \"ano\": nada foi enviado"},
        {"a range past the authority's 10000 numbers",
         faixa(1000, 11000),
         "Faixa de 10001 números: a SEFAZ inutiliza no máximo 10000 números por pedido; divida a faixa: nada foi "
         "enviado"},
        {"a reason past the authority's 255 characters",
         {{"num_inicial", 10}, {"serie", 1}, {"motivo", std::string(256, 'x')}},
         "Motivo deve ter no máximo 255 caracteres: nada foi enviado"},
    };
    // One field at a time is replaced by a value it may not hold. The year must be this one or the
    // last, in four digits or two: if this year ends in 26, then 27 is next year in short form and
    // 126 is no year at all.
    const std::vector<std::pair<std::string, ordered_json>> fora = {
        {"modelo", 0},
        {"modelo", 57},
        {"modelo", "abc"},
        {"modelo", nullptr},
        {"modelo", 55.5},
        {"ano", 1999},
        {"ano", -ano},
        {"ano", ano - 2},
        {"ano", ano + 1},
        {"ano", (ano + 1) % 100},
        {"ano", ano % 100 + 100},
        // The series goes out as a checked whole number of three digits at most.
        {"serie", -1},
        {"serie", 1000},
        {"serie", 1.5},
        {"serie", "1a"},
        {"serie", " 3"},
        {"serie", "-3"},
        {"serie", "3; DROP TABLE nfe.nfe"},
        {"serie", true},
        {"serie", ordered_json::array({3})},
    };
    // Only the message is compared; that nothing was recorded or sent is checked once, after both
    // loops.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request(Alfa, "nfe.inutilizar", c.Data)["message"], c.Message);
    }
    // Only this family's models and a year the authority voids: refused before anything else is checked.
    for (const auto& [campo, valor] : fora) {
        SCOPED_TRACE(campo + " " + valor.dump());
        // Number 20 belongs to an authorised invoice, so this range would be refused anyway.
        // Getting the message about the field shows that model, year and series are checked before
        // the numbers are looked up.
        ordered_json d = faixa(20, 20);
        d[campo] = valor;
        // Model and series have one fixed message each, while the year's repeats the value as it
        // was sent. The conversion to int sits in the last branch of the conditional, so it is
        // reached only for the years, which are integers; the texts of the other fields would make
        // it throw.
        EXPECT_EQ(
            Request(Alfa, "nfe.inutilizar", d)["message"],
            campo == "modelo" ? std::string("Modelo deve ser 55 (NF-e) ou 65 (NFC-e): nada foi enviado")
            : campo == "serie"
                ? std::string("serie deve ser um número inteiro de 1 a 999: nada foi enviado")
                : fmt::format(
                      "Ano {} não pode ser inutilizado: use {} ou {}: nada foi enviado", valor.get<int>(), ano, ano - 1
                  )
        );
    }
    // A row is written for a request that is sent; refused ones must leave the table empty.
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.inutilizacao"), "0");
    // Beta's company has no CNPJ, which the authority needs as the owner of the numbers, so even a
    // well-formed request stops here.
    EXPECT_EQ(
        Request(Beta, "nfe.inutilizar", {{"num_inicial", 5}, {"serie", 1}, {"motivo", "Numeração pulada!"}})["message"],
        "CNPJ da empresa não disponível"
    );
    EXPECT_TRUE(Fake.Requests().empty());

    Fake.Script(
        "/api/v1/nfe/inutilizar",
        {200, Reply({{"cStat", 241}, {"xMotivo", "Rejeição: Um número da faixa já foi utilizado"}, {"nProt", ""}})}
    );
    // A rejection is recorded with its code, and answered as what it is: nothing voided.
    const ordered_json r = Request(
        Alfa, "nfe.inutilizar", {{"num_inicial", "7"}, {"num_final", 0}, {"serie", 2}, {"motivo", "Numeração pulada!"}}
    );
    // The first number came as the text "7" and the last as 0, which stands for the same number,
    // so the range sent is 7 to 7. The answer is an error, yet the row is kept with code 241, as
    // the check below reads it.
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(
        r["message"],
        "A SEFAZ não homologou a inutilização (cStat 241: Rejeição: Um número da faixa já foi utilizado): os números "
        "não foram inutilizados"
    );
    // The year, CNPJ, model and environment were not in the request: they come from the system's
    // date, the company and the default for this module.
    const ordered_json sent = Sent();
    EXPECT_EQ(sent["serie"], 2);
    EXPECT_EQ(sent["num_final"], 7);
    EXPECT_EQ(sent["ano"], LocalTime(SystemNow()).Year);
    EXPECT_EQ(sent["cnpj"], "11222333000181");
    EXPECT_EQ(sent["modelo"], 55);
    EXPECT_EQ(sent["ambiente"], 2);  // the company's
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idemp, serie, num_ini, num_fin, ano > 2000, motivo, cstat, xmotivo) FROM "
               "nfe.inutilizacao"),
        "1|2|7|7|t|Numeração pulada!|241|Rejeição: Um número da faixa já foi utilizado"
    );
    // Code 102 is the one taken as a granted voiding in these cases; the rejection before differed
    // in the code and not in the envelope.
    Fake.Script("/api/v1/nfe/inutilizar", {200, Reply({{"cStat", 102}, {"nProt", "135260000000102"}})});
    // 255 characters of two bytes each: the authority counts characters.
    std::string longo;
    // The result is 255 characters in 510 bytes, right at the limit, whereas the 256 plain
    // characters in the table were refused. A limit counted in bytes would fail here.
    for (int i = 0; i < 255; ++i) longo += "ç";
    ordered_json pedido = faixa(26, 27);
    pedido["motivo"] = longo;
    // Number 26 is held in this series by an NFC-e only. Models are numbered apart, so the range
    // 26 to 27 is free for model 55.
    const ordered_json homologada = Request(Alfa, "nfe.inutilizar", pedido);
    ASSERT_EQ(homologada["status"], "success") << homologada.dump();
    EXPECT_EQ(homologada["data"]["num_inicial"], 26);
    EXPECT_EQ(homologada["data"]["num_final"], 27);
    EXPECT_EQ(homologada["data"]["serie"], 3);
    EXPECT_EQ(Sent()["num_inicial"], 26);
    // A new draft is numbered past the voided numbers (its model's only).
    const ordered_json nova = Request(
        Alfa,
        "nfe.inserir",
        {{"demi", "2026-03-10"}, {"dsaient", "2026-03-11"}, {"natop", "Venda"}, {"cli_nome", "Maria"}, {"serie", 3}}
    );
    // The highest stored number of this model and series is 25, but 26 and 27 have just been
    // voided, so the draft gets 28. The NFC-e's number 26 has no say in it.
    EXPECT_EQ(nova["data"]["nnf"], 28) << nova;
    // An NFC-e number of last year, the year in two digits: sent as checked.
    ordered_json nfce = faixa(28, 28);
    // The draft just created holds 28 in model 55; the same number in model 65 is still free to
    // void. The model is given as text here.
    nfce["modelo"] = "65";
    // Two digits stand for last year. The service receives them as given, while the stored row
    // holds the full year, as the last check of this test reads it.
    nfce["ano"] = (ano - 1) % 100;
    // Leading zeros are accepted in a text made of digits, and the series goes out as the number
    // 3.
    nfce["serie"] = "003";
    Fake.Script("/api/v1/nfe/inutilizar", {200, Reply({{"cStat", 102}, {"nProt", "135250000000103"}})});
    ASSERT_EQ(Request(Alfa, "nfe.inutilizar", nfce)["status"], "success");
    EXPECT_EQ(Sent()["modelo"], 65);
    EXPECT_EQ(Sent()["serie"], 3);
    EXPECT_EQ(Sent()["ano"], (ano - 1) % 100);
    EXPECT_EQ(Scalar("SELECT ano FROM nfe.inutilizacao WHERE num_ini = 28"), std::to_string(ano - 1));
}

// Removal is decided by key and protocol together, not by the situation alone: an invoice marked
// Autorizada without a protocol may lose its signature, with both filled it may not. A draft that
// is not signed has nothing to remove and is refused too.
TEST_F(TNFeEventos, SignatureRemovalCases) {
    const struct {
        const char* Situacao;
        const char* Chave;
        const char* Protocolo;
        const char* Message;  // nullptr: removed
    } cases[] = {
        {"Assinada", "", "", nullptr},
        {"Rejeitada", kChaveEventos.c_str(), "", nullptr},
        {"Autorizada", kChaveEventos.c_str(), "", nullptr},
        {"Autorizada",
         kChaveEventos.c_str(),
         "135260000000001",
         "NF-e realmente autorizada pela SEFAZ (chave e protocolo preenchidos) — use Cancelar, não é possível remover "
         "a "
         "assinatura."},
        {"Em Digitação",
         "",
         "",
         "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"Em Digitação\")."},
        {"", "", "", "Só é possível preparar novamente uma NF-e assinada ou rejeitada (situação atual: \"\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Situacao);
        const int id = Draft(c.Situacao, c.Chave, c.Protocolo);
        // A copy of the row from before the command. The number comes first because the check for
        // a removal picks it out again as the first part of this text.
        const std::string antes = Col(id, "nnf, situacao, idnfe, nprot, cstat");
        const ordered_json r = Request(Alfa, "nfe.removerassinatura", {{"nfe_id", id}});
        if (c.Message) {
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], c.Message);
            // A refusal must leave the number, situation, key, protocol and code as they were.
            EXPECT_EQ(Col(id, "nnf, situacao, idnfe, nprot, cstat"), antes);
        } else {
            EXPECT_EQ(r["status"], "success");
            EXPECT_EQ(r["message"], "Assinatura removida — NF-e voltou para \"Em Digitação\"");
            // The draft keeps its number, while the key, protocol, code, message and signed text
            // are cleared. Keeping any of these would leave traces of a signature that no longer
            // matches what is edited next.
            EXPECT_EQ(
                Col(id,
                    "situacao, nnf::text = split_part('" + antes +
                        "', '|', 1), idnfe IS NULL, nprot IS NULL, "
                        "cstat IS NULL, msnstat IS NULL, xml_assinado IS NULL"),
                "Em Digitação|t|t|t|t|t|t"
            );
        }
    }
    // The draft belongs to company 2 and the session to company 1, so the answer is the same as
    // for an id that does not exist.
    const int alheia = Draft("Assinada", "", "", 2);
    EXPECT_EQ(Request(Alfa, "nfe.removerassinatura", {{"nfe_id", alheia}})["message"], "NF-e não encontrada");
    // An id sent as text does not count as an id here and is reported as absent.
    EXPECT_EQ(Request(Alfa, "nfe.removerassinatura", {{"nfe_id", "5"}})["message"], "Parâmetro nfe_id obrigatório");
}

// The list belongs to one invoice of the session's company. No letters gives an empty array and
// not null, so a client can loop over it without a check.
TEST_F(TNFeEventos, CorrectionLetterListOfTheCompanysDraft) {
    const int id = Draft("Autorizada", kChaveEventos, "1");
    EXPECT_EQ(Request(Alfa, "nfe.cce_listar", {{"nfe_id", 0}})["message"], "nfe_id obrigatório");
    ordered_json r = Request(Alfa, "nfe.cce_listar", {{"nfe_id", id}});
    EXPECT_EQ(r["message"], "0 carta(s) de correção");
    EXPECT_EQ(r["data"]["cartas"], ordered_json::array());
    // The rows are inserted with sequence 2 before 1 and one has no return text. The answer must
    // be ordered by sequence and turn the NULL into an empty text.
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.cce (idnfe, dhevento, xcorrecao, status, xretorno, num_evento) VALUES "
        "({0}, '2024-03-05 14:07:00', 'Segunda correção do texto', '135', NULL, 2), "
        "({0}, '2024-03-01 09:00:00', 'Primeira correção do texto', '135', 'Evento registrado', 1)",
        id
    ));
    r = Request(Alfa, "nfe.cce_listar", {{"nfe_id", id}});
    EXPECT_EQ(r["message"], "2 carta(s) de correção");
    // An ordered_json keeps the order of its members and compares it too, so this pins the order
    // of the fields as well as their values. The times come back with a T between date and time.
    EXPECT_EQ(
        r["data"]["cartas"],
        ordered_json::parse(R"([
        {"num_evento":1,"dhevento":"2024-03-01T09:00:00","xcorrecao":"Primeira correção do texto","status":"135","xretorno":"Evento registrado"},
        {"num_evento":2,"dhevento":"2024-03-05T14:07:00","xcorrecao":"Segunda correção do texto","status":"135","xretorno":""}])"
        )
    );
    // Letters of another company's draft are not shown.
    EXPECT_EQ(Request(Beta, "nfe.cce_listar", {{"nfe_id", id}})["message"], "0 carta(s) de correção");
}

// The consumer invoice module must not accept these names at all: the answer is an unknown
// command, not a missing or unsuitable document. Id 1 is sent only to make the request complete.
TEST_F(TNFeEventos, NfceModuleHasNoEventActions) {
    for (const char* command :
         {"nfce.cancelar", "nfce.cce", "nfce.inutilizar", "nfce.cce_listar", "nfce.removerassinatura"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(Alfa, command, {{"nfe_id", 1}});
        EXPECT_EQ(r["status"], "invalid_command");
        EXPECT_EQ(r["message"], std::string("Comando Fiscal não reconhecido: ") + command);
    }
}
// An NF-e's record under its key: series, number, issuer and month the key carries, an exit with no recipient nor
// total (as Draft() stores it) and one line of no value.
std::string ProcXml(const std::string& chave, int cStat, const std::string& nprot = "135260000000009") {
    // The same test of the key as in Draft(): without it, cutting and converting a short key would
    // throw. Any other text gets series 1, number 1, an empty issuer and a fixed year and month.
    const bool digitos = chave.size() == 44 && chave.find_first_not_of("0123456789") == std::string::npos;
    // The parts come from the key so that the record agrees with a draft made under it;
    // kChaveEventos gives series 1, number 1 and month 12. The key appears twice, in the Id of
    // infNFe and in chNFe, and the log check of a later test counts on both.
    return fmt::format(
        "<nfeProc versao=\"4.00\"><NFe><infNFe Id=\"NFe{0}\"><ide><serie>{3}</serie><nNF>{4}</nNF>"
        "<dhEmi>20{6}-{7}-10T10:00:00-03:00</dhEmi><tpNF>1</tpNF></ide><emit><CNPJ>{5}</CNPJ></emit>"
        "<det nItem=\"1\"><prod><vProd>0.00</vProd></prod></det><total><ICMSTot><vProd>0.00</vProd><vNF>0.00</vNF>"
        "</ICMSTot></total></infNFe></NFe><protNFe><infProt>"
        "<chNFe>{0}</chNFe><nProt>{1}</nProt><cStat>{2}</cStat></infProt></protNFe></nfeProc>",
        chave,
        nprot,
        cStat,
        digitos ? std::stoi(chave.substr(22, 3)) : 1,
        digitos ? std::stoi(chave.substr(25, 9)) : 1,
        digitos ? chave.substr(6, 14) : std::string(),
        digitos ? chave.substr(2, 2) : "26",
        digitos ? chave.substr(4, 2) : "03"
    );
}

// The gateway with a rebuild the test chooses: an INI text, or the reason it cannot be made.
class TFiscalComIni : public TCommandFiscal {
public:
    using TCommandFiscal::TCommandFiscal;
    // Left empty, it makes the rebuild fail before signing. A test that wants the search to reach
    // the signing step must set it first.
    std::string Ini;
    // Replaces the making of the INI from the stored document, so the recovery tests need no
    // items, taxes or recipient in the database, and the preview can use an id that has no row.
    std::string GerarINIDocumento(int docId, int modelo) override {
        if (Ini.empty()) throw std::runtime_error(fmt::format("sem INI {} {}", docId, modelo));
        return Ini;
    }
};

// Adds to the event tests a cache and counters of their own and a folder tree on disk. All three
// are reached through globals or the server's settings, so SetUp keeps the previous values and
// TearDown restores them; otherwise cached entries and counts would leak from one test into the
// next.
class TResolver : public TNFeEventos {
protected:
    void SetUp() override {
        TNFeEventos::SetUp();
        // The cache reads the test's clock, so lifetimes can be crossed by advancing it. The cache
        // that was there before is parked in a member until TearDown.
        FCache = std::exchange(GFiscalXmlCache, std::make_unique<TFiscalXmlCache>(Clock.Fn()));
        FStats = std::exchange(GResolverStats, std::make_unique<TResolverStats>());
        // The folder name carries the test tenant's name, which keeps tenants of different tests
        // apart in the shared temporary directory.
        FBase = fs::temp_directory_path() / ("vexa-xml-" + Name());
        FPasta = FBase / TStorageService::TenantFolder(Name());
        fs::create_directories(FPasta / "notas");
        // A folder next to the base whose name begins with the base's full path. A check that only
        // compared the start of the path as text would take it for a folder inside.
        fs::create_directories(FBase.string() + "-fora");
        FBaseAnterior = std::exchange(ServerConfig().FiscalXmlDiscoBase, FBase.string());
    }
    void TearDown() override {
        // The move destroys the test's cache while Clock, which it reads, still exists; left in
        // the global it would outlive the clock.
        GFiscalXmlCache = std::move(FCache);
        GResolverStats = std::move(FStats);
        ServerConfig().FiscalXmlDiscoBase = FBaseAnterior;
        // With an error code remove_all reports a failure instead of throwing, so a file that
        // cannot be deleted does not stop the base class from tearing down.
        std::error_code ec;
        fs::remove_all(FBase, ec);
        fs::remove_all(FBase.string() + "-fora", ec);
        TNFeEventos::TearDown();
    }

    // The authority gives each NF-e a protocol of its own, while these cases reuse the same ones: the NF-e of earlier
    // cases step aside.
    int Draft(
        const std::string& situacao,
        const std::string& chave,
        const std::string& nprot,
        int idemp = 1,
        const std::string& mod = "55"
    ) {
        // Appends "-id" to the purely numeric protocols already stored, such as one ending in 009
        // on row 5, which then ends in 009-5. The result no longer matches the pattern, so the
        // next call leaves it alone, and the new draft is the only one holding the plain number.
        Db().Exec("UPDATE nfe.nfe SET nprot = nprot || '-' || id WHERE nprot ~ '^[0-9]+$'");
        return TNFeEventos::Draft(situacao, chave, nprot, idemp, mod);
    }

    // Gives direct access to the gateway for a session's token, for tests that set the INI text or
    // read fields that the JSON answer does not carry.
    std::unique_ptr<TFiscalComIni> Gateway(const std::string& token) {
        return std::make_unique<TFiscalComIni>(*Sessions, *Pool, token);
    }

    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const TFakeRequest& r : Fake.Requests()) paths.push_back(r.Path);
        return paths;
    }

    // Joins the events of a document in the order they were written. With no events the aggregate
    // is NULL, which the tests read as an empty text.
    std::string Historico(int id) {
        return Scalar(fmt::format(
            "SELECT string_agg(evento || ' ' || detalhe, ';' ORDER BY id) FROM nfe.historico_documento WHERE doc_id = "
            "{}",
            id
        ));
    }

    // Starts where the manual clock starts and moves only when a test advances it, so no cached
    // entry expires through real time passing.
    TManualClock Clock;
    fs::path FBase;
    fs::path FPasta;  // the tenant's folder inside it

private:
    std::unique_ptr<TFiscalXmlCache> FCache;
    std::unique_ptr<TResolverStats> FStats;
    std::string FBaseAnterior;
};

// Each case lets one source answer and checks which were asked before it: the lookup by key, the
// disk, the distribution service and at last a new signature completed with the stored protocol. A
// source that has the XML ends the search, so the recorded paths show the order.
TEST_F(TResolver, EachSourceAnswersInTurn) {
    const std::string chave = kChaveEventos;
    const std::string erro = R"({"status":"error","message":"indisponível"})";
    const std::string xml = ProcXml(chave, 100);
    // A decoy in the same folder with another key: the search has to look at the content and not
    // take the first XML it meets.
    std::ofstream(FPasta / "notas" / "outra.xml") << "<nfeProc>\n<chNFe>35999</chNFe>\n</nfeProc>\n";
    // The first 23 characters are the opening nfeProc tag. It is written again with a line break
    // after it, and another ends the file, so that the disk source has line breaks to remove.
    std::ofstream(FPasta / "notas" / "nota.xml") << "<nfeProc versao=\"4.00\">\r\n" << xml.substr(23) << "\n";
    // An empty Disco leaves the disk out of the search. The disk makes no HTTP request, so its
    // case shows just the lookup by key that failed before it.
    const struct {
        const char* Name;
        std::map<std::string, std::string> Script;  // path → reply body; unlisted paths answer 404
        const char* Chave;
        const char* Protocolo;
        std::string Assinado;
        const char* Disco;
        std::vector<std::string> Paths;
        const char* Origem;
        const char* Historico;
    } cases[] = {
        {"by key",
         {{"/api/v1/nfe/recuperar-xml-chave", Reply({{"xml_completo", xml}})}},
         kChaveEventos.c_str(),
         "135260000000009",
         "",
         "",
         {"/api/v1/nfe/recuperar-xml-chave"},
         "VexaFiscal",
         "XML_RECUPERADO origem=VexaFiscal chave="},
        {"disk",
         {},
         kChaveEventos.c_str(),
         "135260000000009",
         "",
         "notas",
         {"/api/v1/nfe/recuperar-xml-chave"},
         "Disco",
         "XML_RECUPERADO origem=Disco dir=notas chave="},
        {"distribution",
         {{"/api/v1/nfe/distribuicao-dfe-por-chave", Reply({{"xml_completo", xml}})}},
         kChaveEventos.c_str(),
         "135260000000009",
         "",
         "",
         {"/api/v1/nfe/recuperar-xml-chave", "/api/v1/nfe/distribuicao-dfe-por-chave"},
         "Distribuicao",
         "XML_RECUPERADO origem=Distribuicao chave="},
        {"rebuild",
         {{"/api/v1/fiscal/assinar", Reply({{"xml_assinado", "<NFe>novo</NFe>"}})},
          {"/api/v1/nfe/obter-xml-completo", Reply({{"xml_completo", xml}})}},
         kChaveEventos.c_str(),
         "135260000000009",
         "",
         "",
         {"/api/v1/nfe/recuperar-xml-chave",
          "/api/v1/nfe/distribuicao-dfe-por-chave",
          "/api/v1/fiscal/assinar",
          "/api/v1/nfe/obter-xml-completo"},
         "Reconstruido",
         "XML_RECUPERADO origem=Reconstruido chave="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new server for each case starts with no requests and answers 404 for paths without a
        // script. The session must be pointed at it before the gateway is used.
        TFakeHttpServer fake;
        for (const auto& [path, body] : c.Script) fake.Script(path, {200, body});
        PointAt(Alfa, fake.Url());
        const int id = Draft("Assinada", c.Chave, c.Protocolo);
        // The number kChaveEventos names: a signed key is taken only when it is the NF-e's own.
        Db().ExecScript(fmt::format(
            "UPDATE nfe.nfe SET xml_assinado = NULLIF('{}', ''), nfexml = NULL, nnf = 1 WHERE id = {}", c.Assinado, id
        ));
        auto gateway = Gateway(Alfa);
        // Set in all four cases, so when the rebuild is not used it is because an earlier source
        // answered and not because it could not run.
        gateway->Ini = "[infNFe]\nversao=4.00";
        const TResolvedFiscalDocument r = gateway->ResolveDocumentoFiscal(id, "autorizado", c.Disco);
        ASSERT_TRUE(r.Success) << r.ErrMsg;
        std::vector<std::string> paths;
        for (const TFakeRequest& q : fake.Requests()) paths.push_back(q.Path);
        EXPECT_EQ(paths, c.Paths);
        EXPECT_EQ(r.OrigemStr, c.Origem);
        EXPECT_TRUE(r.Recuperado);
        EXPECT_TRUE(r.SalvoNoBanco);
        // The file on disk had line breaks and the XML returned has none, whatever its source.
        EXPECT_EQ(r.Xml.find("\n"), std::string::npos);
        // Recovery does more than return the text: it records the source, stores the XML as both
        // the signed and the complete text, and turns the situation from Assinada into Autorizada
        // under the same key and protocol.
        EXPECT_EQ(
            Col(id, "origem_xml, situacao, idnfe, nprot, nfexml = xml_assinado"),
            std::string(c.Origem) + "|Autorizada|" + kChaveEventos + "|135260000000009|t"
        );
        if (c.Historico) {
            // The history line of a disk hit ends with the key, after naming the folder; the
            // others add that the XML was saved.
            const std::string detalhe = std::string(c.Historico) + kChaveEventos + (c.Disco[0] ? "" : " salvo=True");
            EXPECT_EQ(Historico(id), detalhe);
        } else {
            EXPECT_EQ(Historico(id), "");
        }
        // The next request is answered by the cache, without the key and protocol.
        const TResolvedFiscalDocument again = gateway->ResolveDocumentoFiscal(id, "autorizado", "");
        // The second request asks with no folder. The cache answers before the database, although
        // the XML is stored there by now.
        EXPECT_EQ(again.OrigemStr, "Cache");
        EXPECT_EQ(again.Xml, r.Xml);
        EXPECT_EQ(again.Chave, "");
        // No further request went out, so the count still equals the length of the case's path
        // list.
        EXPECT_EQ(fake.Requests().size(), c.Paths.size());
    }
    // Four cases with two requests each make 8, of which the second of each was a cache hit, and
    // each outside source answered once.
    const TResolverStatsData s = GResolverStats->Snapshot();
    EXPECT_EQ(s.TotalRequests, 8);
    EXPECT_EQ(s.HitsCache, 4);
    EXPECT_EQ(s.HitsVexaFiscal, 1);
    EXPECT_EQ(s.HitsDisco, 1);
    EXPECT_EQ(s.HitsDistrib, 1);
    EXPECT_EQ(s.HitsReconstruct, 1);
    EXPECT_EQ(s.Misses, 0);
    // The session still points at the last case's server, which ended with its turn of the loop,
    // so it has to go back to the shared one.
    PointAt(Alfa, Fake.Url());

    // From the database: answered and cached, not recovered.
    const int banco = Draft("Autorizada", kChaveEventos, "1");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET nfexml = '{}' WHERE id = {}", xml, banco));
    const ordered_json obtido = Request(Alfa, "nfe.obterxml", {{"nfe_id", banco}});
    EXPECT_EQ(obtido["message"], "XML obtido com sucesso");
    EXPECT_EQ(
        obtido["data"],
        (ordered_json{
            {"xml", xml}, {"tipo", "autorizado"}, {"origem", "Banco"}, {"recuperado", false}, {"salvo", false}})
    );
    // The entry was cached by the request before for the authorised text, and it answers a request
    // for the signed type of the same document too.
    EXPECT_EQ(Request(Alfa, "nfe.obterxml", {{"nfe_id", banco}, {"tipo", "assinado"}})["data"]["origem"], "Cache");
    EXPECT_EQ(GResolverStats->Snapshot().HitsBanco, 1);
    EXPECT_TRUE(Fake.Requests().empty());
}

// An NF-e the authority never decided (no stored key and protocol) takes no verdict from any source, and a decided
// one takes only an XML under its own stored protocol: every source offers an authorisation, nothing is stored.
TEST_F(TResolver, OnlyItsOwnStoredVerdictIsTakenFromOutside) {
    // The last field tells whether the search may leave the server. Without a stored protocol
    // there is nothing to compare an outside record with, so nobody is asked; with one, the
    // sources are asked but what they offer is not taken.
    const struct {
        const char* Name;
        const char* Chave;
        const char* Protocolo;
        bool SaiParaFora;
    } cases[] = {
        {"signed, never sent, no key", "", "", false},
        {"signed with its own key, never sent", kChaveEventos.c_str(), "", false},
        {"decided, another protocol offered", kChaveEventos.c_str(), "135260000000001", true},
    };
    // The record offered carries the protocol ending in 009, while the third case's invoice holds
    // the one ending in 001. Key, series and number agree, so the protocol alone must decide.
    const std::string xml = ProcXml(kChaveEventos, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeHttpServer fake;
        for (const char* path :
             {"/api/v1/nfe/recuperar-xml-chave",
              "/api/v1/nfe/distribuicao-dfe-por-chave",
              "/api/v1/nfe/obter-xml-completo"})
            fake.Script(path, {200, Reply({{"xml_completo", xml}})});
        fake.Script("/api/v1/fiscal/assinar", {200, Reply({{"xml_assinado", "<NFe>novo</NFe>"}})});
        PointAt(Alfa, fake.Url());
        const int id = Draft("Assinada", c.Chave, c.Protocolo);
        // Gives the draft a signed text under the same key and number as the record offered, so
        // the refusal cannot be put down to a mismatch there.
        Db().ExecScript(fmt::format(
            "UPDATE nfe.nfe SET xml_assinado = '<NFe><infNFe Id=\"NFe{}\"/></NFe>', nfexml = NULL, nnf = 1 WHERE id "
            "= {}",
            kChaveEventos,
            id
        ));
        // A copy of the verdict's columns from before the search; they must be the same after it,
        // including the absence of a complete XML.
        const std::string antes = Col(id, "situacao, idnfe, nprot, cstat, nfexml");
        auto gateway = Gateway(Alfa);
        gateway->Ini = "[infNFe]\nversao=4.00";
        const TResolvedFiscalDocument r = gateway->ResolveDocumentoFiscal(id, "autorizado", "notas");
        EXPECT_FALSE(r.Success);
        // Checks both directions: no request at all where the search must stay inside, and at
        // least one where it may go out.
        EXPECT_EQ(fake.Requests().empty(), !c.SaiParaFora);
        if (!c.SaiParaFora) {
            EXPECT_NE(r.ErrMsg.find("nada foi gravado"), std::string::npos) << r.ErrMsg;
        }
        EXPECT_EQ(Col(id, "situacao, idnfe, nprot, cstat, nfexml"), antes);
        EXPECT_EQ(Historico(id), "");
    }
}

// The first failed search leaves a negative entry. While it lives, further requests are answered
// without asking the service, up to and including second 1800, and one second later the whole
// search runs again.
TEST_F(TResolver, AMissIsRememberedForThirtyMinutesWithoutAnyCall) {
    const int id = Draft("Autorizada", kChaveEventos, "135260000000009");
    // Without a signed text there is nothing to complete with the protocol, which is why the paths
    // below do not include obter-xml-completo.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = NULL WHERE id = {}", id));
    const std::string esgotado = fmt::format(
        "XML não encontrado após 6 tentativas (Cache/Banco/VexaFiscal/Disco/Distribuição/Reconstrução) — doc_id={} "
        "chave={}",
        id,
        kChaveEventos
    );
    auto gateway = Gateway(Alfa);  // no INI: the rebuild fails before signing
    EXPECT_EQ(gateway->ResolveDocumentoFiscal(id, "autorizado", "").ErrMsg, esgotado);
    EXPECT_EQ(
        Paths(), (std::vector<std::string>{"/api/v1/nfe/recuperar-xml-chave", "/api/v1/nfe/distribuicao-dfe-por-chave"})
    );
    const std::string negativo = fmt::format("XML não disponível (cache negativo ativo por 30 min) | doc_id={}", id);
    // Exactly the lifetime of a negative entry, so the request that follows must still be answered
    // from it.
    Clock.Advance(std::chrono::seconds(1800));
    const ordered_json r = Request(Alfa, "nfe.obterxml", {{"nfe_id", id}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], negativo);
    EXPECT_EQ(Fake.Requests().size(), 2u);
    // The answer from the negative entry counts as a miss as well, so two requests make two misses
    // though only one search was made.
    EXPECT_EQ(GResolverStats->Snapshot().Misses, 2);
    EXPECT_EQ(GFiscalXmlCache->NegativeCount(), 1);

    // With the rebuild signing refused, then after the 30 minutes the search runs again.
    Clock.Advance(std::chrono::seconds(1));
    // With an INI the rebuild gets as far as the signing request. That path has no script, so it
    // fails, and the outcome is the same message after one more call.
    gateway->Ini = "[infNFe]";
    EXPECT_EQ(gateway->ResolveDocumentoFiscal(id, "autorizado", "").ErrMsg, esgotado);
    EXPECT_EQ(Fake.Requests().back().Path, "/api/v1/fiscal/assinar");
    // The INI text itself travels in the member named xml, as the signing service takes either
    // form there.
    EXPECT_EQ(ordered_json::parse(Fake.Requests().back().Body)["xml"], "[infNFe]");

    // Unknown documents are not remembered.
    EXPECT_EQ(gateway->ResolveDocumentoFiscal(999999, "autorizado", "").ErrMsg, "NF-e não encontrada: 999999");
    // Remembering an unknown id would hide a document created under it for the next half hour.
    EXPECT_FALSE(GFiscalXmlCache->IsNegativeCached(gateway->BancoDoCache(), 1, 999999));
}

// An XML naming another key is refused from every source (and logged): nothing is stored, the draft keeps its key
// and protocol, and with no source left the search is a miss. A consultation's XML is held to the same rule.
TEST_F(TResolver, AnXmlOfAnotherKeyIsRefusedFromEverySource) {
    // Same issuer and series but number 9. The document below carries it as its own key and cites
    // the draft's key only as a reference, so a plain text search for the draft's key would find
    // it.
    const std::string outraChave = "35261211222333000181550010000000099876543215";
    // Another document that merely cites this draft's key.
    const std::string outro = fmt::format(
        "<nfeProc><NFe><infNFe Id=\"NFe{0}\"><ide><NFref><refNFe>{1}</refNFe></NFref></ide></infNFe></NFe><protNFe>"
        "<infProt><chNFe>{0}</chNFe><nProt>135269999999999</nProt><cStat>100</cStat></infProt></protNFe></nfeProc>",
        outraChave,
        kChaveEventos
    );
    // Puts the citing document on disk as well, so that each source the search tries offers the
    // wrong invoice.
    std::ofstream(FPasta / "notas" / "citante.xml") << outro;
    for (const char* path :
         {"/api/v1/nfe/recuperar-xml-chave",
          "/api/v1/nfe/distribuicao-dfe-por-chave",
          "/api/v1/nfe/obter-xml-completo"})
        Fake.Script(path, {200, Reply({{"xml_completo", outro}})});
    Fake.Script("/api/v1/fiscal/assinar", {200, Reply({{"xml_assinado", "<NFe>novo</NFe>"}})});
    const int id = Draft("Autorizada", kChaveEventos, "135260000000009");
    auto gateway = Gateway(Alfa);
    gateway->Ini = "[infNFe]\nversao=4.00";
    const TResolvedFiscalDocument r = gateway->ResolveDocumentoFiscal(id, "autorizado", "notas");
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.ErrMsg.rfind("XML não encontrado após 6 tentativas", 0), 0u) << r.ErrMsg;
    // Draft() stored a signed text, so the service is first asked to complete that one, and only
    // when this fails is a new one signed and completed. That is why obter-xml-completo appears
    // twice.
    EXPECT_EQ(
        Paths(),
        (std::vector<std::string>{
            "/api/v1/nfe/recuperar-xml-chave",
            "/api/v1/nfe/distribuicao-dfe-por-chave",
            "/api/v1/nfe/obter-xml-completo",
            "/api/v1/fiscal/assinar",
            "/api/v1/nfe/obter-xml-completo"})
    );
    // Five refusals are logged: four replies that carried the text and the file on disk. The key
    // is listed twice because the document states it in the Id and in chNFe; the cited key is not
    // among those read.
    EXPECT_EQ(CountInLog("| chave do XML=" + outraChave + "," + outraChave), 5);
    const std::string guardado = "Autorizada|" + kChaveEventos + "|135260000000009|t|t";
    EXPECT_EQ(Col(id, "situacao, idnfe, nprot, nfexml IS NULL, origem_xml IS NULL"), guardado);
    EXPECT_EQ(Historico(id), "");
    // The index row is unchanged as well: still authorised and without a key, so nothing of the
    // other document leaked into it.
    EXPECT_EQ(
        Scalar(
            "SELECT status_fiscal || COALESCE(chave, '') FROM fiscal.documento WHERE id_documento = " +
            std::to_string(id)
        ),
        "AUTORIZADO"
    );

    // Calls the storing step directly, past the search, to show that the key is checked where the
    // XML is written and not only where it is found.
    gateway->SalvarXmlCompletoObtido(id, 1, 2, outro, "Autorizada");
    EXPECT_EQ(Col(id, "situacao, idnfe, nprot, nfexml IS NULL, origem_xml IS NULL"), guardado);
}

// Finding a text and storing it are separate decisions. A record of cancellation does not fit an
// invoice held as authorised and is not stored, and a fragment without a protocol number is not
// even returned.
TEST_F(TResolver, RecoveredTextsAreWrittenBackOnlyWhenComplete) {
    const int cancelada = Draft("Autorizada", kChaveEventos, "135260000000009");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = NULL WHERE id = {}", cancelada));
    Fake.Script("/api/v1/nfe/recuperar-xml-chave", {200, Reply({{"xml_completo", ProcXml(kChaveEventos, 101)}})});
    TResolvedFiscalDocument r = Gateway(Alfa)->ResolveDocumentoFiscal(cancelada, "autorizado", "");
    // A found record never changes the verdict the NF-e holds: a cancellation record of an authorised NF-e is
    // not stored.
    EXPECT_FALSE(r.SalvoNoBanco);
    // A found XML must not cancel an invoice by itself: the situation stays and no complete text
    // is written.
    EXPECT_EQ(Col(cancelada, "situacao, nfexml IS NULL"), "Autorizada|t");

    const int incompleta = Draft("Autorizada", kChaveEventos, "135260000000009");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = NULL WHERE id = {}", incompleta));
    // A text that is not the record of the stored verdict (here a protocol without its number) is neither served
    // nor stored.
    const std::string protocolo = "<protNFe><chNFe>" + kChaveEventos + "</chNFe>só o protocolo</protNFe>";
    Fake.Script("/api/v1/nfe/recuperar-xml-chave", {200, Reply({{"xml_completo", protocolo}})});
    // The document is a new draft, so neither a cached XML nor a negative entry from the first
    // half can answer for it.
    auto gateway = Gateway(Alfa);
    r = gateway->ResolveDocumentoFiscal(incompleta, "autorizado", "");
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.SalvoNoBanco);
    EXPECT_EQ(Col(incompleta, "nfexml IS NULL, situacao"), "t|Autorizada");
    EXPECT_EQ(Historico(incompleta), "");
}

// The search stays inside the tenant's own folder of the base: another tenant's folder is out of reach as any
// other folder is.
TEST_F(TResolver, DiskSearchStaysInsideTheConfiguredBase) {
    // The same valid document is put in several places: the tenant's folder, the base, another
    // tenant's folder and a folder outside. Whether it is found therefore depends on the place
    // alone and not on the content.
    const std::string xml = ProcXml(kChaveEventos, 100);
    // The extension is in capitals, so the search must not be strict about case.
    std::ofstream(FPasta / "notas" / "nota.XML") << xml;
    std::ofstream(fs::path(FBase.string() + "-fora") / "nota.xml") << xml;
    fs::create_directories(FBase / "outro_tenant" / "notas");
    std::ofstream(FBase / "outro_tenant" / "notas" / "nota.xml") << xml;
    std::ofstream(FBase / "nota.xml") << xml;
    // Two links leave the tenant's folder: a directory link, used as a case below, and a file link
    // lying beside the real note. Only resolving a path to its real place tells them from ordinary
    // entries.
    fs::create_directory_symlink(FBase.string() + "-fora", FPasta / "atalho");
    fs::create_symlink(fs::path(FBase.string() + "-fora") / "nota.xml", FPasta / "notas" / "ligada.xml");
    EXPECT_EQ(TCommandFiscal::BuscarXmlNoDisco((FPasta / "notas").string(), kChaveEventos), xml);
    // One digit short, this is no full key. It occurs inside the file's text, so the search must
    // refuse it instead of matching part of the real one.
    EXPECT_EQ(TCommandFiscal::BuscarXmlNoDisco((FPasta / "notas").string(), kChaveEventos.substr(1)), "");
    // Relative folders start from the tenant's own folder. One step up is the base, which also
    // holds a copy, and two steps up is the directory with the outside folder. With no base
    // configured the disk source is off even for a folder that exists.
    const struct {
        const char* Name;
        std::string Dir;
        std::string Base;
        bool Found;
    } cases[] = {
        {"relative inside", "notas", FBase.string(), true},
        {"absolute inside", (FPasta / "notas").string(), FBase.string(), true},
        {"dot-dot out", "../../" + FBase.filename().string() + "-fora", FBase.string(), false},
        {"the base itself", "..", FBase.string(), false},
        {"another tenant's folder", "../outro_tenant/notas", FBase.string(), false},
        {"another tenant's folder, absolute", (FBase / "outro_tenant" / "notas").string(), FBase.string(), false},
        {"absolute outside", FBase.string() + "-fora", FBase.string(), false},
        {"symbolic link out", "atalho", FBase.string(), false},
        {"no base configured", "notas", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ServerConfig().FiscalXmlDiscoBase = c.Base;
        // Each case takes a new draft, since a hit or a negative entry cached for the previous one
        // would answer before the disk is reached.
        const int id = Draft("Autorizada", kChaveEventos, "135260000000009");
        Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = NULL WHERE id = {}", id));
        const TResolvedFiscalDocument r = Gateway(Alfa)->ResolveDocumentoFiscal(id, "autorizado", c.Dir);
        EXPECT_EQ(r.Success, c.Found) << r.ErrMsg;
        if (c.Found) {
            EXPECT_EQ(r.OrigemStr, "Disco");
        }
    }
}

// Both databases hold an invoice with the same id and company number, so only the database name
// can keep their cache entries apart.
TEST_F(TResolver, TwoTenantsWithTheSameIdsNeverShareAnEntry) {
    TTestTenant outro(TTenantKind::tkMigrated);
    const int id = Draft("Autorizada", kChaveEventos, "1");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET nfexml = '<nfeProc>alfa</nfeProc>' WHERE id = {}", id));
    // The row is inserted with an explicit id equal to the first tenant's, under a company that
    // also has number 1.
    outro.Connect()->ExecScript(fmt::format(
        "INSERT INTO public.empresa (cod, nome, cnpj) VALUES (1, 'OUTRO', '');"
        "INSERT INTO nfe.nfe (id, idemp, mod, situacao, nfexml) VALUES ({}, 1, '55', 'Autorizada', "
        "'<nfeProc>outro</nfeProc>')",
        id
    ));
    // The server reaches every tenant with its one role password; the tenant's own connection is done with.
    ConnectAsSuperuser()->Exec(
        fmt::format("ALTER ROLE \"{}\" PASSWORD '{}'", outro.Name(), ServerConfig().DefaultRolePassword)
    );
    const std::string sessao = Sessions->CreateSessionForUser("cli-outro", 1, 1, "", outro.Name(), outro.Name());
    PointAt(sessao, Fake.Url());
    // Alfa is read first so that its entry is already in the cache when the other tenant asks for
    // the same id.
    EXPECT_EQ(Gateway(Alfa)->ResolveDocumentoFiscal(id, "autorizado", "").Xml, "<nfeProc>alfa</nfeProc>");
    const TResolvedFiscalDocument r = Gateway(sessao)->ResolveDocumentoFiscal(id, "autorizado", "");
    EXPECT_EQ(r.Xml, "<nfeProc>outro</nfeProc>");
    // The source is the database, which proves that the lookup passed by Alfa's entry instead of
    // finding it.
    EXPECT_EQ(r.OrigemStr, "Banco");
    EXPECT_EQ(Gateway(sessao)->ResolveDocumentoFiscal(id, "autorizado", "").Xml, "<nfeProc>outro</nfeProc>");
    // Three reads of the document left one entry per tenant; the repeated read by the second
    // tenant added none.
    EXPECT_EQ(GFiscalXmlCache->Count(), 2);
}

// Codes 100 and 101 are verdicts and change the situation. Code 217 is not: it is answered as
// Pendente, while the row stays Assinada and takes only the code and its message.
TEST_F(TResolver, StatusRefreshRecordsTheVerdictOrOnlyTheCode) {
    const struct {
        int CStat;
        const char* Situacao;
        const char* Row;
    } cases[] = {
        {100, "Autorizada", "Autorizada|100|Autorizado o uso da NF-e"},
        {101, "Cancelada", "Cancelada|101|Cancelamento de NF-e homologado"},
        {217, "Pendente", "Assinada|217|Rejeição: NF-e não consta na base de dados da SEFAZ"},
    };
    const std::map<int, std::string> motivos = {
        {100, "Autorizado o uso da NF-e"},
        {101, "Cancelamento de NF-e homologado"},
        {217, "Rejeição: NF-e não consta na base de dados da SEFAZ"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.CStat);
        const int id = Draft("Assinada", kChaveEventos, "");
        // A "not found" naming a protocol contradicts itself: only the verdicts carry one.
        ordered_json resposta = {{"cStat", c.CStat}, {"xMotivo", motivos.at(c.CStat)}};
        // The protocol ends in 077 for both verdicts. TResolver's Draft() renames the numeric
        // protocols of earlier rows, so the second case does not find its protocol on another
        // invoice.
        if (c.CStat != 217) resposta["nProt"] = "135260000000077";
        Fake.Script("/api/v1/nfe/consultar", {200, Reply(resposta)});
        // Whatever spelling of the environment the client sends, only the document's goes out.
        const ordered_json r = Request(
            Alfa,
            c.CStat == 101 ? "fiscal.atualizar_status" : "nfe.atualizar_status",
            {{"nfe_id", id},
             {"tpAmb", 1},
             {"TP_AMB", 1},
             {"Ambiente", 1},
             {"amb", 1},
             {"ambiente-nfe", 1},
             {"tp-amb", 1},
             {"Tp_Amb", 1},
             {"AMBIENTE_NFE", 1},
             {"ambiente", 1},
             {"tpamb", 1}}
        );
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["message"], fmt::format("Status atualizado: {} — {}", c.Situacao, motivos.at(c.CStat)));
        EXPECT_EQ(r["data"]["situacao"], c.Situacao);
        EXPECT_EQ(r["data"]["nfe_id"], id);
        // The answer's situation and the stored one are checked apart because they differ for 217.
        EXPECT_EQ(Col(id, "situacao, cstat, msnstat"), c.Row);
        const ordered_json sent = Sent();
        EXPECT_EQ(sent["chave"], kChaveEventos);
        EXPECT_EQ(sent["modelo"], 55);
        EXPECT_EQ(sent["tpamb"], 2);
        EXPECT_EQ(sent["ambiente"], 2);
        // The request asked for environment 1 in ten spellings. Two of the names go out with the
        // document's own value, 2, and the other eight must be dropped, or the service might read
        // one of them instead.
        for (const char* key :
             {"tpAmb", "TP_AMB", "Ambiente", "amb", "ambiente-nfe", "tp-amb", "Tp_Amb", "AMBIENTE_NFE"})
            EXPECT_FALSE(sent.contains(key)) << key;
    }
    // A complete XML in the answer is stored too.
    const int id = Draft("Assinada", kChaveEventos, "");
    // The reply itself names no protocol; the one ending in 009 checked below comes out of the XML
    // it carries.
    Fake.Script(
        "/api/v1/nfe/consultar",
        {200, Reply({{"cStat", 100}, {"xMotivo", "ok"}, {"xmlCompleto", ProcXml(kChaveEventos, 100)}})}
    );
    EXPECT_EQ(Request(Alfa, "fiscal.atualizar_status", {{"nfe_id", id}})["status"], "success");
    EXPECT_EQ(Col(id, "nfexml IS NOT NULL, situacao, nprot"), "t|Autorizada|135260000000009");
    const int semChave = Draft("Assinada", "", "");
    EXPECT_EQ(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", semChave}})["message"], "Chave não disponível");
    EXPECT_EQ(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", 0}})["message"], "nfe_id obrigatório");
}

// The reply's own code decides the situation, and the XML beside it is stored only when its code
// agrees. A cancellation that brings an authorisation cancels the invoice but stores no text; only
// when both say 101 are both kept.
TEST_F(TResolver, StatusRefreshXmlNeverOverridesTheReplysVerdict) {
    const struct {
        const char* Name;
        const char* Situacao;  // what the NF-e holds before the query
        const char* Protocolo;
        int CStat;     // the reply's own code
        int CStatXml;  // the code the XML's protocol record carries
        const char* Row;
    } cases[] = {
        {"not found carrying an authorisation", "Assinada", "", 217, 100, "Assinada|t"},
        {"not found carrying a cancellation", "Autorizada", "135260000000009", 217, 101, "Autorizada|t"},
        {"cancellation carrying an authorisation", "Autorizada", "135260000000009", 101, 100, "Cancelada|t"},
        {"cancellation carrying its record", "Autorizada", "135260000000009", 101, 101, "Cancelada|f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Draft(c.Situacao, kChaveEventos, c.Protocolo);
        // A cancellation names its own protocol, never the authorisation's.
        Fake.Script(
            "/api/v1/nfe/consultar",
            {200,
             Reply(
                 {{"cStat", c.CStat},
                  {"xMotivo", "motivo"},
                  {"nProt", c.CStat == 101 ? fmt::format("1352600000000{}", 10 + id) : "135260000000009"},
                  {"xmlCompleto", ProcXml(kChaveEventos, c.CStatXml)}}
             )}
        );
        // The answer is not looked at; the stored situation and the presence of the XML are what
        // each case is about.
        Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}});
        EXPECT_EQ(Col(id, "situacao, nfexml IS NULL"), c.Row);
    }
}

// The cases build on one another: no printer row, then an empty one, then a logo in it. The last
// changes nothing in the database, so the stored logo is still there when the request's own has to
// win.
TEST_F(TResolver, DanfeLogoRulesAndPreview) {
    Fake.Script("/api/v1/nfe/danfe", {200, Reply({{"pdf_base64", "JVBERi0="}})});
    const struct {
        const char* Name;
        const char* Setup;
        ordered_json Data;
        const char* Logo;  // nullptr: none sent
    } cases[] = {
        {"no printer row", "", {{"nfexml", "<nfeProc/>"}}, nullptr},
        {"empty logo", "INSERT INTO public.cfg_impressora (idemp) VALUES (1)", {{"nfexml", "<nfeProc/>"}}, nullptr},
        {"stored logo",
         "UPDATE public.cfg_impressora SET danfe_logo = 'TE9HTw==' WHERE idemp = 1",
         {{"nfexml", "x"}},
         "TE9HTw=="},
        {"own logo wins", "", {{"nfexml", "x"}, {"logo_base64", "UFJPUFJJTw=="}}, "UFJPUFJJTw=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty Setup means the state left by the previous case is used as it is.
        if (*c.Setup) Db().ExecScript(c.Setup);
        const ordered_json r = Request(Alfa, "nfe.danfe", c.Data);
        EXPECT_EQ(r["data"]["pdf_base64"], "JVBERi0=");
        const ordered_json sent = Sent();
        EXPECT_EQ(sent["modelo"], 55);
        if (c.Logo) {
            EXPECT_EQ(sent["logo_base64"], c.Logo);
        } else {
            EXPECT_FALSE(sent.contains("logo_base64"));
        }
    }
    // A preview is built from a stored document, so an unsaved one, with id 0, cannot be shown.
    const ordered_json semId = Request(Alfa, "nfe.danfe", {{"previa", true}, {"nfe_id", 0}});
    EXPECT_EQ(semId["status"], "error");
    EXPECT_EQ(semId["message"], "Salve a nota antes de visualizar a previa");

    auto gateway = Gateway(Alfa);
    gateway->Ini = "[infNFe]\nversao=4.00";
    // No row with id 7 is needed, as the INI comes from the test's gateway. The member extra
    // checks that a preview sends only what it builds and not the client's request.
    ordered_json previa = {{"previa", true}, {"nfe_id", 7}, {"extra", "não vai"}};
    EXPECT_EQ(gateway->ProcessFiscalDanfe(previa, 65).Status, rsSuccess);
    EXPECT_EQ(Sent()["nfexml"], "[infNFe]\nversao=4.00");
    EXPECT_EQ(Sent()["modelo"], 65);
    // The logo saved by the third case is added to a preview too, since the request brought none.
    EXPECT_EQ(Sent()["logo_base64"], "TE9HTw==");
    EXPECT_FALSE(Sent().contains("extra"));
    EXPECT_EQ(Sent()["ambiente"], 2);
}

// A DANFE reply that brings no PDF of the NF-e (none, not base64, empty, no PDF, a number, another NF-e's key) is a
// failure: the DANFE is not answered and no mail goes out.
TEST_F(TResolver, ADanfeWithoutTheNFesPdfIsAFailureAndMailsNothing) {
    // The SMTP server is set so that an e-mail can fail for no other reason than the DANFE, which
    // the mail command needs as an attachment.
    Db().ExecScript("UPDATE public.empresa SET email_smtp = 'smtp.alfa.test' WHERE cod = 1");
    const int id = Draft("Autorizada", kChaveEventos, "1");
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET nfexml = '{}', cli_email = 'cliente@x.test', nnf = 42, emailsend = NULL WHERE id = {}",
        ProcXml(kChaveEventos, 100),
        id
    ));
    Fake.Script("/api/v1/nfe/email", {200, Reply({{"enviado", true}})});
    // Counts only the mail path. The DANFE path is asked by both commands, so the total number of
    // requests would prove nothing about mails.
    const auto mails = [&] {
        size_t n = 0;
        for (const TFakeRequest& q : Fake.Requests()) n += q.Path == "/api/v1/nfe/email" ? 1 : 0;
        return n;
    };
    // The same issuer and series with number 2; each foreign case names it in another member, form
    // or depth.
    const std::string outra = "35261211222333000181550010000000021000043210";
    // A key as a DANFE prints it, in groups of four.
    const auto grupos = [](const std::string& chave) {
        // Cuts the 44 digits into 11 groups with a space between them and none in front.
        std::string g;
        for (size_t i = 0; i < chave.size(); i += 4) g += (i ? " " : "") + chave.substr(i, 4);
        return g;
    };
    // A PDF whose page writes the text uncompressed.
    const auto pdf = [](const std::string& texto) {
        // The text is placed uncompressed in the page's content, so the key can be found in the
        // decoded bytes. The stated length is not the real one and plays no part in these cases.
        return EncodeBase64("%PDF-1.4\n1 0 obj << /Length 44 >> stream\nBT (" + texto + ") Tj ET\nendstream\n");
    };
    // An empty Motivo marks a reply that must be accepted. Among those, a text of 45 characters
    // holding the foreign key plus an x is not taken for a key, and a protocol beside the right Id
    // does no harm. In lists, one foreign key among the right ones is enough for a refusal.
    const struct {
        const char* Name;
        ordered_json Data;
        std::string Motivo;  // "" when the DANFE is this NF-e's PDF
    } cases[] = {
        {"no PDF", ordered_json::object(), "resposta sem \"pdf_base64\""},
        {"not base64, with a NUL", {{"pdf_base64", std::string("!!!notbase64\0", 13)}}, "\"pdf_base64\" não é base64"},
        {"a number", {{"pdf_base64", 123}}, "\"pdf_base64\" não é um texto"},
        {"empty", {{"pdf_base64", ""}}, "\"pdf_base64\" vazio"},
        {"base64 of no PDF", {{"pdf_base64", "UERG"}}, "\"pdf_base64\" não traz um PDF"},
        {"another NF-e's", {{"pdf_base64", "JVBERi0="}, {"chNFe", outra}}, "chNFe: a resposta fala de outro documento"},
        {"another NF-e's under another name",
         {{"pdf_base64", "JVBERi0="}, {"chave_acesso", outra}},
         "chave_acesso: a resposta fala de outro documento"},
        {"another NF-e's, nested",
         {{"pdf_base64", "JVBERi0="}, {"nota", {{"chaveNFe", " " + outra + " "}}}},
         "chaveNFe: a resposta fala de outro documento"},
        {"another NF-e's Id",
         {{"pdf_base64", "JVBERi0="}, {"Id", "NFe" + outra}},
         "Id: a resposta fala de outro documento"},
        {"another NF-e's key in groups of four",
         {{"pdf_base64", "JVBERi0="}, {"chave", grupos(outra)}},
         "chave: a resposta fala de outro documento"},
        {"another NF-e's key after other letters",
         {{"pdf_base64", "JVBERi0="}, {"Id", "ID" + outra}},
         "Id: a resposta fala de outro documento"},
        {"another NF-e's key written in the PDF",
         {{"pdf_base64", pdf("Chave de acesso " + outra)}},
         "\"pdf_base64\" traz a chave de outro documento (" + outra + ")"},
        {"another NF-e's key written in the PDF in groups of four",
         {{"pdf_base64", pdf("CHAVE DE ACESSO " + grupos(outra))}},
         "\"pdf_base64\" traz a chave de outro documento (" + outra + ")"},
        {"this NF-e's", {{"pdf_base64", "JVBERi0="}, {"chNFe", kChaveEventos}}, ""},
        {"this NF-e's key written in the PDF, with members no render names",
         {{"pdf_base64", pdf(grupos(kChaveEventos) + " NFe" + kChaveEventos)}, {"extra", outra + "x"}, {"url", "u"}},
         ""},
        {"another NF-e's, bare in a list",
         {{"pdf_base64", "JVBERi0="}, {"chaves", ordered_json::array({kChaveEventos, ordered_json::array({outra})})}},
         "chaves: a resposta fala de outro documento"},
        {"another NF-e's in a key member's list",
         {{"pdf_base64", "JVBERi0="}, {"chNFe", ordered_json::array({kChaveEventos, outra})}},
         "chNFe: a resposta fala de outro documento"},
        {"this NF-e's, in lists",
         {{"pdf_base64", "JVBERi0="},
          {"chaves", ordered_json::array({kChaveEventos})},
          {"eventos", ordered_json::array({{{"chNFe", kChaveEventos}}, "NFe" + kChaveEventos})}},
         ""},
        {"this NF-e's Id and a protocol",
         {{"pdf_base64", "JVBERi0="}, {"Id", "NFe" + kChaveEventos}, {"nProt", "135260000000001"}},
         ""},
    };
    // Each case asks for the DANFE alone and then for the e-mail, which gets its own DANFE from
    // the same scripted reply, so both have to judge it alike.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.Script("/api/v1/nfe/danfe", {200, Reply(c.Data)});
        // Clears the counter, since an earlier accepted case has set it to 1.
        Db().ExecScript(fmt::format("UPDATE nfe.nfe SET emailsend = NULL WHERE id = {}", id));
        const size_t antes = mails();
        const ordered_json danfe = Request(Alfa, "nfe.danfe", {{"nfe_id", id}});
        const ordered_json email = Request(Alfa, "nfe.email", {{"nfe_id", id}});
        if (c.Motivo.empty()) {
            // Compares the whole data object, so the other members of the service's reply must not
            // be passed on to the client.
            EXPECT_EQ(danfe["data"], (ordered_json{{"pdf_base64", c.Data["pdf_base64"]}})) << danfe;
            EXPECT_EQ(email["status"], "success") << email;
            EXPECT_EQ(mails(), antes + 1);
            EXPECT_EQ(Col(id, "emailsend"), "1");
            continue;
        }
        EXPECT_EQ(danfe["status"], "error") << danfe;
        EXPECT_EQ(danfe["message"], "O VexaFiscal não retornou o PDF do DANFE: " + c.Motivo);
        EXPECT_FALSE(danfe["data"].contains("pdf_base64")) << danfe;
        // The mail command passes on the DANFE's reason behind its own prefix, so the cause stays
        // readable.
        EXPECT_EQ(email["message"], "Falha ao gerar DANFE: O VexaFiscal não retornou o PDF do DANFE: " + c.Motivo);
        EXPECT_EQ(mails(), antes);
        EXPECT_EQ(Col(id, "COALESCE(emailsend, 0)"), "0");
    }
    // A key the NF-e itself refers to (the note a return names) is no other document's.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = '<refNFe>{}</refNFe>' WHERE id = {}", outra, id));
    // The key that was refused above is now cited by the signed XML of the invoice, and the same
    // kind of PDF is accepted. Which keys may appear thus depends on the stored document and not
    // only on its own key.
    Fake.Script("/api/v1/nfe/danfe", {200, Reply({{"pdf_base64", pdf("Ref. " + grupos(outra))}})});
    EXPECT_EQ(Request(Alfa, "nfe.danfe", {{"nfe_id", id}})["status"], "success");
}

// Runs through the refusals, an e-mail with its attachments, the service's own failure, the lock
// against parallel sends, the consumer invoice and the SMTP test mail. The counter emailsend is
// followed all along: it goes up only for an invoice's mail that was really sent.
TEST_F(TResolver, EmailRefusalsFallbackAndAttachments) {
    Db().ExecScript(
        "UPDATE public.empresa SET email_smtp = 'smtp.alfa.test', email_smtpport = '465', email_smtpuser = "
        "'nfe@alfa.test' WHERE cod = 1"
    );
    const int id = Draft("Autorizada", kChaveEventos, "1");
    const std::string xml = ProcXml(kChaveEventos, 100);
    // The stored recipient has spaces around it; the request, the answer and the message must show
    // it trimmed.
    Db().ExecScript(fmt::format(
        "UPDATE nfe.nfe SET nfexml = '{}', cli_email = ' cliente@x.test ', nnf = 42, emailsend = NULL WHERE id = {}",
        xml,
        id
    ));
    // This draft gets no recipient, and the next one has a recipient but loses its signed text.
    // With the blank address sent for the first, each fails in exactly one respect.
    const int semEmail = Draft("Autorizada", kChaveEventos, "1");
    const int semXml = Draft("Autorizada", kChaveEventos, "1");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET cli_email = 'c@x.test', xml_assinado = NULL WHERE id = {}", semXml)
    );
    const struct {
        const char* Name;
        std::string Token;
        ordered_json Data;
        std::string Message;
    } refusals[] = {
        {"no id", Alfa, ordered_json::object(), "Parâmetro nfe_id obrigatório"},
        {"unknown", Alfa, {{"nfe_id", 999999}}, "Documento não encontrado: 999999"},
        {"no recipient",
         Alfa,
         {{"nfe_id", semEmail}, {"destinatario", "   "}},
         "Nenhum e-mail de destino informado e o cliente não tem e-mail cadastrado"},
        {"no SMTP",
         Beta,
         {{"nfe_id", Draft("Autorizada", kChaveEventos, "1", 2)}, {"destinatario", "a@b.c"}},
         "Servidor SMTP não configurado (Setup > Dados da Empresa)"},
        {"no XML anywhere",
         Alfa,
         {{"nfe_id", semXml}},
         "XML completo não disponível — verifique o status da NF-e antes de enviar por e-mail"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Token, "nfe.email", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The search for the last case's XML may have asked other paths, so only the mail path is
    // ruled out here.
    for (const TFakeRequest& q : Fake.Requests()) EXPECT_NE(q.Path, "/api/v1/nfe/email");

    // A cancelled NF-e without its stored XML is not signed again for the e-mail: a new signature completed with the
    // stored protocol is not the document the authority saw (the XML download keeps that last source).
    const int cancelada = Draft("Cancelada", kChaveEventos, "135260000000009");
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET xml_assinado = NULL, nnf = 1 WHERE id = {}", cancelada));
    Fake.Script("/api/v1/fiscal/assinar", {200, Reply({{"xml_assinado", "<NFe>novo</NFe>"}})});
    Fake.Script("/api/v1/nfe/obter-xml-completo", {200, Reply({{"xml_completo", ProcXml(kChaveEventos, 100)}})});
    // The INI and both replies are in place, so a rebuild would work if it were tried. That no
    // signing request follows is therefore a decision and not a failure.
    auto semAssinar = Gateway(Alfa);
    semAssinar->Ini = "[infNFe]\nversao=4.00";
    ordered_json pedido = {{"nfe_id", cancelada}, {"destinatario", "a@b.c"}};
    EXPECT_EQ(
        semAssinar->ProcessFiscalEmail(pedido, 55).Message, "NF-e cancelada: não é enviada por e-mail como autorizada"
    );
    for (const TFakeRequest& q : Fake.Requests()) EXPECT_NE(q.Path, "/api/v1/fiscal/assinar");
    EXPECT_EQ(Col(cancelada, "situacao, COALESCE(nfexml, '-')"), "Cancelada|-");

    Fake.Script("/api/v1/nfe/danfe", {200, Reply({{"pdf_base64", "JVBERi0="}})});
    Fake.Script("/api/v1/nfe/email", {200, Reply({{"enviado", true}})});
    // A recipient of nothing but spaces counts as none, and the customer's stored address is used.
    const ordered_json r = Request(Alfa, "nfe.email", {{"nfe_id", id}, {"destinatario", "  "}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "E-mail enviado para cliente@x.test");
    EXPECT_EQ(r["data"]["nfe_id"], id);
    EXPECT_EQ(r["data"]["destinatario"], "cliente@x.test");
    // The SMTP password goes to the service, as checked below, but must not appear anywhere in the
    // answer to the client.
    EXPECT_EQ(r.dump().find("senha-smtp-alfa"), std::string::npos);
    const std::vector<TFakeRequest> seen = Fake.Requests();
    // The two entries read next are counted from the end; with fewer than two the unsigned index
    // would wrap round, so the test stops here.
    ASSERT_GE(seen.size(), 2u);
    const ordered_json danfe = ordered_json::parse(seen[seen.size() - 2].Body);
    EXPECT_EQ(danfe["nfexml"], xml);
    EXPECT_EQ(danfe["formato"], "A4");
    // For model 55 the member is left out; further down an NFC-e names its model.
    EXPECT_FALSE(danfe.contains("modelo"));
    const ordered_json email = ordered_json::parse(seen.back().Body);
    EXPECT_EQ(email["smtp_host"], "smtp.alfa.test");
    // The port is stored as text and goes out as a number.
    EXPECT_EQ(email["smtp_port"], 465);
    EXPECT_EQ(email["smtp_passwd"], "senha-smtp-alfa");
    EXPECT_EQ(email["destinatario"], "cliente@x.test");
    EXPECT_EQ(email["assunto"], "NF-e 42 — Alfa");
    EXPECT_EQ(
        email["corpo"], "Olá,\n\nSegue em anexo a Nota Fiscal Eletrônica nº 42, com o XML e o DANFE (PDF).\n\nAlfa"
    );
    EXPECT_EQ(email["anexos"][0]["filename"], "NFe_42.xml");
    // The attachment is the stored XML byte for byte, the same text that was given to the DANFE.
    EXPECT_EQ(email["anexos"][0]["content_base64"], EncodeBase64(xml));
    EXPECT_EQ(email["anexos"][1], (ordered_json{{"filename", "DANFE_42.pdf"}, {"content_base64", "JVBERi0="}}));
    EXPECT_EQ(Col(id, "emailsend"), "1");
    // The service's own verdict: a mail it could not send is a failure, not counted.
    for (const ordered_json& recusa :
         {ordered_json{{"enviado", false}, {"erro", "SMTP 550 recusado"}}, ordered_json{{"enviado", "sim"}}}) {
        // The second refusal answers "sim" where true is expected. Only the boolean counts as
        // sent, so an unexpected form is a failure and not a success.
        Fake.Script("/api/v1/nfe/email", {200, Reply(recusa)});
        const ordered_json falha = Request(Alfa, "nfe.email", {{"nfe_id", id}});
        EXPECT_EQ(falha["status"], "error") << falha;
        EXPECT_EQ(falha["message"].get<std::string>().rfind("E-mail não enviado para cliente@x.test", 0), 0u) << falha;
        if (recusa.contains("erro")) {
            EXPECT_NE(falha["message"].get<std::string>().find("SMTP 550"), std::string::npos) << falha;
        }
    }
    EXPECT_EQ(Col(id, "emailsend"), "1");
    // One e-mail of a document at a time: while another request holds it, nothing goes out.
    Fake.Script("/api/v1/nfe/email", {200, Reply({{"enviado", true}})});
    // The lock is taken on the test's own connection under the pair of the operation's name and
    // the document's id. PostgreSQL lets the same session take such a lock again, so this works
    // because the request runs on another connection.
    Db().Exec(fmt::format("SELECT pg_advisory_lock(hashtext('fiscal.email'), {})", id));
    const size_t antes = Fake.Requests().size();
    const ordered_json ocupado = Request(Alfa, "nfe.email", {{"nfe_id", id}});
    EXPECT_EQ(ocupado["message"], "E-mail deste documento em processamento por outra requisição: aguarde o retorno");
    EXPECT_EQ(Fake.Requests().size(), antes);
    // The lock belongs to the session and does not end with the statement, so without this the
    // requests below would go on being told to wait.
    Db().Exec(fmt::format("SELECT pg_advisory_unlock(hashtext('fiscal.email'), {})", id));
    EXPECT_EQ(Request(Alfa, "nfe.email", {{"nfe_id", id}})["status"], "success");
    // Puts the counter back to 1 after the successful send, so the NFC-e's mail is expected to
    // make it 2.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET emailsend = 1 WHERE id = {}", id));

    // An NFC-e names its model to the DANFE; a draft without a number gives empty names.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET nnf = NULL WHERE id = {}", id));
    auto gateway = Gateway(Alfa);
    ordered_json p = {{"nfe_id", id}};
    EXPECT_EQ(gateway->ProcessFiscalEmail(p, 65).Status, rsSuccess);
    // The DANFE request comes right before the mail, hence the last but one entry.
    EXPECT_EQ(ordered_json::parse(Fake.Requests()[Fake.Requests().size() - 2].Body)["modelo"], 65);
    EXPECT_EQ(ordered_json::parse(Fake.Requests().back().Body)["anexos"][1]["filename"], "DANFE_.pdf");
    EXPECT_EQ(Col(id, "emailsend"), "2");

    // The service's failure reaches the client with its HTTP status and its text, behind the mail
    // command's own prefix.
    Fake.Script("/api/v1/nfe/danfe", {500, R"({"status":"error","message":"sem fonte"})"});
    EXPECT_EQ(
        Request(Alfa, "nfe.email", {{"nfe_id", id}})["message"], "Falha ao gerar DANFE: VexaFiscal HTTP 500: sem fonte"
    );

    // The SMTP test mail: the server's own text, through the company's account and environment, to the one
    // recipient named; nothing else of the request reaches the mail road.
    Fake.Script("/api/v1/nfe/email", {200, Reply({{"enviado", true}})});
    const ordered_json anexo = {{"filename", "NFe_2.xml"}, {"content_base64", "PE5GZT4="}};
    // The request tries to bring a subject, a body, an attachment, an environment, another SMTP
    // server and a sender's name. Only the recipient, trimmed, may be taken from it, or the test
    // command could be used to send free mail through the company's account.
    const ordered_json teste = Request(
        Alfa,
        "nfe.emailtestar",
        {{"destinatario", " teste@x.test "},
         {"assunto", "NF-e 2 cancelada"},
         {"corpo", "Segue a nota"},
         {"anexos", ordered_json::array({anexo})},
         {"ambiente", 1},
         {"tpamb", 1},
         {"smtp_host", "smtp.outro.test"},
         {"remetente_nome", "Banco"}}
    );
    ASSERT_EQ(teste["status"], "success") << teste;
    const ordered_json mail = ordered_json::parse(Fake.Requests().back().Body);
    EXPECT_EQ(Fake.Requests().back().Path, "/api/v1/nfe/email");
    EXPECT_EQ(mail["destinatario"], "teste@x.test");
    EXPECT_EQ(mail["assunto"], "Teste de e-mail — Alfa");
    EXPECT_EQ(
        mail["corpo"],
        "Olá,\n\nEste é um e-mail de teste do envio de documentos fiscais.\nSe você o recebeu, a configuração SMTP "
        "está "
        "correta.\n\nAlfa"
    );
    EXPECT_EQ(mail["anexos"], ordered_json::array());
    EXPECT_EQ(mail["smtp_host"], "smtp.alfa.test");
    EXPECT_EQ(mail["remetente_nome"], "Alfa");
    EXPECT_EQ(mail["modelo"], 55);
    EXPECT_EQ(mail["ambiente"], 2);  // the company's
    EXPECT_FALSE(mail.contains("tpamb"));
    // Held while the four cases below run, under the number of company 1. The first two still get
    // their own messages, so the recipient is checked before the lock is tried, and Beta's refusal
    // for its missing server does not depend on it.
    Db().Exec("SELECT pg_advisory_lock(hashtext('fiscal.emailtestar'), 1)");
    const struct {
        const char* Name;
        std::string Token;
        ordered_json Data;
        std::string Message;
    } testes[] = {
        {"no recipient", Alfa, {{"destinatario", "  "}}, "Informe o e-mail de destino para o teste"},
        {"two recipients",
         Alfa,
         {{"destinatario", "a@b.test, c@d.test"}},
         "E-mail de destino inválido: informe um único endereço"},
        {"no SMTP", Beta, {{"destinatario", "a@b.test"}}, "Servidor SMTP não configurado (Setup > Dados da Empresa)"},
        {"another test mail of the company meanwhile",
         Alfa,
         {{"destinatario", "a@b.test"}},
         "E-mail de teste em processamento por outra requisição: aguarde o retorno"},
    };
    const size_t enviados = Fake.Requests().size();
    for (const auto& c : testes) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Request(c.Token, "nfe.emailtestar", c.Data)["message"], c.Message);
    }
    // The count from before the loop shows that no test mail went out, neither for the bad
    // requests nor for the one that found the lock taken.
    EXPECT_EQ(Fake.Requests().size(), enviados);
    Db().Exec("SELECT pg_advisory_unlock(hashtext('fiscal.emailtestar'), 1)");
}

// An imported XML is taken only as the record of this very invoice. The steps go from unusable
// requests to an invoice waiting for its confirmation, then to numbers that were voided, and at
// last to an import that is stored.
TEST_F(TResolver, XmlImportChecksTheTextAndTheKey) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const int semChave = Draft("Assinada", "", "");
    const int comChave = Draft("Autorizada", kChaveEventos, "");
    const std::string outraChave = "35261211222333000181550010000000021000043219";
    // An empty Message stands for the "not found" answer, whose text contains the id of a draft
    // created inside the table and so is put together in the loop.
    const struct {
        const char* Name;
        ordered_json Data;
        std::string Message;
    } refusals[] = {
        {"no id", {{"xml", "<nfeProc/>"}}, "Parâmetro nfe_id obrigatório"},
        {"no xml", {{"nfe_id", semChave}}, "Parâmetro xml obrigatório"},
        {"not a document",
         {{"nfe_id", semChave}, {"xml", "<protNFe/>"}},
         "XML inválido — deve ser um nfeProc completo (com <NFe> e <protNFe>)"},
        {"another company", {{"nfe_id", Draft("Assinada", "", "", 2)}, {"xml", "<nfeProc/>"}}, ""},
        {"another draft's key",
         {{"nfe_id", comChave}, {"xml", ProcXml(outraChave, 100)}},
         "XML não corresponde a esta NF-e (chave diferente)"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "nfe.importarxml", c.Data);
        EXPECT_EQ(r["status"], "error");
        if (c.Message.empty()) {
            EXPECT_EQ(r["message"], fmt::format("NF-e não encontrada: {}", c.Data["nfe_id"].get<int>()));
        } else {
            EXPECT_EQ(r["message"], c.Message);
        }
    }
    // After the refusals the draft under the key still has no complete XML and keeps its own key,
    // though a record with another key was offered for it.
    EXPECT_EQ(Col(comChave, "nfexml IS NULL, idnfe"), "t|" + kChaveEventos);

    // A draft awaiting its transmission's confirmation stops waiting only on the record of its authorisation.
    const std::string propria = "35261211222333000181550010000000031000043210";
    // Number 3 of the series, apart from the other keys of this test. The infinite
    // em_processamento set below, together with the operation's name, marks an invoice whose
    // sending has no known result.
    const int aguardando = Draft("Assinada", propria, "");
    Db().Exec(fmt::format(
        "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'transmitir' WHERE id = {}", aguardando
    ));
    // The cases share one row and depend on their order: the first three must leave it waiting, so
    // that the last can show the wait ending. A rejection or a batch code is no proof that the
    // invoice was not authorised, so neither releases it.
    const struct {
        const char* Name;
        std::string Xml;
        const char* Status;
        const char* Espera;
    } esperas[] = {
        {"a rejection", ProcXml(propria, 539, ""), "error", "t|transmitir"},
        {"an authorisation without its protocol", ProcXml(propria, 100, ""), "error", "t|transmitir"},
        {"a batch in processing", ProcXml(propria, 105), "error", "t|transmitir"},
        {"the authorisation", ProcXml(propria, 100), "success", "f|"},
    };
    for (const auto& c : esperas) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "nfe.importarxml", {{"nfe_id", aguardando}, {"xml", c.Xml}});
        EXPECT_EQ(r["status"], c.Status) << r;
        // Both columns go through COALESCE, as concat_ws would drop a NULL and "f|" could not be
        // told from a missing value.
        EXPECT_EQ(
            Col(aguardando, "COALESCE(em_processamento = 'infinity', false), COALESCE(aguarda_confirmacao, '')"),
            c.Espera
        );
    }
    EXPECT_EQ(Col(aguardando, "situacao, nprot"), "Autorizada|135260000000009");

    // A number voided, or claimed by a voiding still out, is never recorded as authorised from outside.
    const std::string inutilizada = "35261211222333000181550010000000041000043216";
    for (const char* voiding : {"cstat = 102", "em_processamento = 'infinity'"}) {
        SCOPED_TRACE(voiding);
        const int draft = Draft("Assinada", inutilizada, "");
        // The key gives number 4; reading it back from the row keeps the voiding and the expected
        // message on the same number.
        const std::string nnf = Col(draft, "nnf");
        Db().ExecScript(fmt::format(
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, modelo) VALUES (1, 1, {0}, {0}, 2026, "
            "55); UPDATE nfe.inutilizacao SET {1} WHERE num_ini = {0}",
            nnf,
            voiding
        ));
        // The record is a valid authorisation for the draft's own key, so the voiding of its
        // number is the only thing that can refuse it.
        const ordered_json r =
            Request(Alfa, "nfe.importarxml", {{"nfe_id", draft}, {"xml", ProcXml(inutilizada, 100)}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(
            r["message"].get<std::string>().find(fmt::format("Número {} da série 1 está", nnf)), std::string::npos
        ) << r;
        EXPECT_EQ(Col(draft, "situacao, nfexml IS NULL, nprot IS NULL"), "Assinada|t|t");
    }

    // The first import has no key that could tie it to the invoice and is refused. The second
    // carries the stored key and also brings the protocol that the draft lacked.
    const struct {
        int Id;
        std::string Xml;
        bool Salvo;
        const char* Row;
    } imports[] = {
        {semChave,
         "<nfeProc><NFe/></nfeProc>",
         false,
         "Assinada"},  // no key, no protocol: nothing kept, nothing recorded
        {comChave, ProcXml(kChaveEventos, 100), true, "Autorizada|135260000000009|Disco"},
    };
    for (const auto& c : imports) {
        SCOPED_TRACE(c.Id);
        const ordered_json r = Request(Alfa, "nfe.importarxml", {{"nfe_id", c.Id}, {"xml", c.Xml}});
        if (c.Salvo) {
            EXPECT_EQ(r["message"], "XML importado e salvo com sucesso");
            EXPECT_EQ(r["data"], (ordered_json{{"nfe_id", c.Id}, {"salvo", true}, {"origem", "Disco"}}));
            EXPECT_EQ(Historico(c.Id), "XML_IMPORTADO origem=DiscoCliente salvo=True");
        } else {
            EXPECT_EQ(r["message"], "XML não corresponde a esta NF-e (sem chave de acesso legível)");
        }
        // For the refused import protocol and source are NULL and drop out of the text, which
        // leaves just "Assinada".
        EXPECT_EQ(Col(c.Id, "situacao, nprot, origem_xml"), c.Row);
    }
}

// Both ways to the bin, the single one and the list, must keep whatever the authority has decided
// or may be deciding. The second half mixes many ids in one request, and the end checks that an
// invoice already binned sends no event.
TEST_F(TNFeEventos, OnlyADraftGoesToTheBinAndABinnedNFeSendsNoEvent) {
    const struct {
        const char* Name;
        const char* Situacao;
        const char* Protocolo;
        bool Aguardando;
        bool Vai;
    } estados[] = {
        {"authorised", "Autorizada", "135260000000001", false, false},
        {"cancelled", "Cancelada", "135260000000002", false, false},
        {"waiting", "Assinada", "", true, false},
        {"draft", "Em Digitação", "", false, true},
    };
    for (const char* via : {"nfe.excluir", "nfecns.excluir"}) {
        for (const auto& e : estados) {
            SCOPED_TRACE(std::string(via) + " " + e.Name);
            // Only the decided states get the key along with their protocol; the waiting and the
            // plain draft have neither.
            const int id = Draft(e.Situacao, e.Protocolo[0] != '\0' ? kChaveEventos : "", e.Protocolo);
            if (e.Aguardando)
                Db().Exec(fmt::format(
                    "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'transmitir' "
                    "WHERE id = {}",
                    id
                ));
            // The single command takes one id and the list command an array, here with one
            // element, so that both face the same rule.
            const ordered_json data =
                std::string(via) == "nfe.excluir" ? ordered_json{{"nfe_id", id}} : ordered_json{{"ids", {id}}};
            const ordered_json r = Request(Alfa, via, data);
            // The list's bin too: a document the rule keeps is a refusal when nothing moved.
            EXPECT_EQ(r["status"], e.Vai ? "success" : "error") << r.dump();
            if (std::string(via) == "nfecns.excluir" && e.Vai) {
                EXPECT_EQ(r["data"]["alteradas"], 1) << r.dump();
            }
            if (std::string(via) == "nfecns.excluir" && !e.Vai) {
                EXPECT_EQ(r["message"].get<std::string>().rfind(fmt::format("NF-e {} não foi movida", id), 0), 0u)
                    << r.dump();
            }
            // A status of NULL counts as active, hence the COALESCE; L marks a binned invoice.
            EXPECT_EQ(Col(id, "COALESCE(status, 'A')"), e.Vai ? "L" : "A");
            // Moving to the bin removes the row from the index, and a refusal must leave it there.
            EXPECT_EQ(
                Scalar(fmt::format("SELECT count(*) FROM fiscal.documento WHERE id_documento = {}", id)),
                e.Vai ? "0" : "1"
            );
        }
    }

    // A list mixing a draft with documents the rule keeps: the draft moves, the answer names the others and why.
    const int rascunho = Draft("Em Digitação", "", "");
    const int autorizada = Draft("Autorizada", kChaveEventos, "135260000000004");
    // A document named twice is counted and answered once.
    const ordered_json misto = Request(Alfa, "nfecns.excluir", {{"ids", {rascunho, autorizada, autorizada}}});
    // One refusal does not make the whole request fail: the status is success as soon as something
    // moved.
    EXPECT_EQ(misto["status"], "success") << misto.dump();
    EXPECT_EQ(misto["message"], "2 NF-e(s) movida(s) para lixeira");
    // Three ids were sent, one of them twice, so count is 2 and covers the distinct ids asked for.
    // The number really moved is alteradas, which is 1.
    EXPECT_EQ(misto["data"]["count"], 2);
    EXPECT_EQ(misto["data"]["alteradas"], 1);
    ASSERT_EQ(misto["data"]["recusadas"].size(), 1u) << misto.dump();
    EXPECT_EQ(misto["data"]["recusadas"][0]["id"], autorizada);
    EXPECT_EQ(
        misto["data"]["recusadas"][0]["motivo"],
        "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento."
    );
    EXPECT_EQ(Col(rascunho, "status") + "|" + Col(autorizada, "COALESCE(status, 'A')"), "L|A");

    // A list as long as lists go, mostly ids of nothing, mixing drafts with an authorised one, one out at the service,
    // one whose lapsed send turns into a wait, and another company's: the drafts move, every other one stays, each
    // refusal named in the order asked, and the index keeps the rows of those that stayed.
    const int r1 = Draft("Em Digitação", "", ""), r2 = Draft("Em Digitação", "", "");
    const int aut = Draft("Autorizada", kChaveEventos, "135260000000005");
    // The first of these is set as being sent at this moment, the second as sent an hour ago and
    // still unconfirmed. The old one must not be treated as free: its time has lapsed, but the
    // result is unknown.
    const int fora = Draft("Assinada", "", ""), vencida = Draft("Assinada", "", "");
    const int outra = Draft("Em Digitação", "", "", 2);
    Db().Exec(fmt::format("UPDATE nfe.nfe SET em_processamento = LOCALTIMESTAMP WHERE id = {}", fora));
    Db().Exec(fmt::format(
        "UPDATE nfe.nfe SET em_processamento = LOCALTIMESTAMP - INTERVAL '1 hour', aguarda_confirmacao = 'transmitir' "
        "WHERE id = {}",
        vencida
    ));
    ordered_json longa = {vencida, r1, outra};
    // Three ids are in already, so 9993 that match nothing bring the list to 9996, and the three
    // added next make 9999. The real ones thus stand at both ends, and handling the list in pieces
    // must neither lose nor reorder them.
    for (int i = 1; longa.size() < 9996; ++i) longa.push_back(900000 + i);
    for (const int id : {aut, fora, r2}) longa.push_back(id);
    const ordered_json lote = Request(Alfa, "nfecns.excluir", {{"ids", longa}});
    ASSERT_EQ(lote["status"], "success") << lote.dump().substr(0, 2000);
    EXPECT_EQ(lote["data"]["count"], 9999);
    EXPECT_EQ(lote["data"]["alteradas"], 2);
    // Three refusals, in the order of the request. The other company's draft and the ids of
    // nothing are not named, so the answer does not tell the client that the foreign draft exists.
    EXPECT_EQ(
        lote["data"]["recusadas"],
        (ordered_json{
            {{"id", vencida},
             {"motivo", "NF-e aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"}},
            {{"id", aut}, {"motivo", "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento."}},
            {{"id", fora}, {"motivo", "NF-e em processamento por outra requisição: aguarde o retorno"}},
        })
    );
    // Read by rising id, which is the order the drafts were made in. The last flag is t only for
    // the lapsed one: the attempt turned its old time into an infinite wait, while the one being
    // sent keeps its time.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', id, COALESCE(status, 'A'), COALESCE(em_processamento = 'infinity', "
            "FALSE)), ',' ORDER BY id) FROM nfe.nfe WHERE id IN ({}, {}, {}, {}, {}, {})",
            r1,
            r2,
            aut,
            fora,
            vencida,
            outra
        )),
        fmt::format("{}|L|f,{}|L|f,{}|A|f,{}|A|f,{}|A|t,{}|A|f", r1, r2, aut, fora, vencida, outra)
    );
    // The two moved drafts are gone from the index and the other four are still there, the other
    // company's included.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(CAST(id_documento AS text), ',' ORDER BY id_documento) FROM fiscal.documento "
            "WHERE id_documento IN ({}, {}, {}, {}, {}, {})",
            r1,
            r2,
            aut,
            fora,
            vencida,
            outra
        )),
        fmt::format("{},{},{},{}", aut, fora, vencida, outra)
    );

    // One binned before the bin knew better: no event goes out for it, nothing is recorded.
    const int binned = Draft("Autorizada", kChaveEventos, "135260000000003");
    Db().Exec(fmt::format("UPDATE nfe.nfe SET status = 'L' WHERE id = {}", binned));
    // The replies would register both events, so if one did go out the row would show it. The
    // refusal has to come before the service is reached.
    Fake.Script("/api/v1/nfe/cancelar", {200, Reply({{"cStat", 135}})});
    Fake.Script("/api/v1/nfe/cce", {200, Reply({{"cStat", 135}})});
    const struct {
        const char* Command;
        ordered_json Data;
    } eventos[] = {
        {"nfe.cancelar", {{"nfe_id", binned}, {"motivo", "Cancelamento de teste na lixeira"}}},
        {"nfe.cce", {{"nfe_id", binned}, {"correcao", "Correcao do endereco de entrega do destinatario"}}},
    };
    for (const auto& ev : eventos) {
        SCOPED_TRACE(ev.Command);
        const ordered_json r = Request(Alfa, ev.Command, ev.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "NF-e na lixeira: nenhum evento é enviado");
    }
    // Holds for the whole test: neither the bin commands nor the refused events called the
    // service.
    EXPECT_TRUE(Fake.Requests().empty());
    // The last flag shows that the refused events left no claim on the row that would block later
    // work.
    EXPECT_EQ(Col(binned, "situacao, status, em_processamento IS NULL"), "Autorizada|L|t");
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.cce WHERE idnfe = {}", binned)), "0");
}

// A signature covers the items and instalments, so after a change the signed text no longer
// describes the invoice. Each of the five writes must clear it, and sending must then be refused
// until the invoice is signed again.
TEST_F(TNFeEventos, AWriteToTheItemsOrInstalmentsOfASignedNFeDropsItsSignature) {
    const struct {
        const char* Command;
        const char* Dado;  // the item or instalment the write names, or the NF-e for a new one
    } escritas[] = {
        {"nfe.item_inserir", "idnfe"},
        {"nfe.item_atualizar", "item_id"},
        {"nfe.item_excluir", "item_id"},
        {"nfe.duplicata_inserir", "nfe_id"},
        {"nfe.duplicata_excluir", "id"},
    };
    for (const auto& e : escritas) {
        SCOPED_TRACE(e.Command);
        const int id = Draft("Assinada", "", "");
        // The item and the instalment are inserted straight into the tables, not through the
        // commands, so the draft is still signed when the write under test arrives.
        const std::string item = Scalar(fmt::format(
            "INSERT INTO nfe.nfeprod (idnfe, nomeprd, qtda, vunit, vtot) VALUES ({}, 'Fita', 2, 18.9, 37.8) "
            "RETURNING id",
            id
        ));
        const std::string parcela = Scalar(fmt::format(
            "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES ({}, DATE '2026-04-10', 27.8) RETURNING id",
            id
        ));
        const std::string campo = e.Dado;
        // Picks the id that matches the member's name: the item's, the instalment's, or the
        // invoice's when a new row is added to it.
        const int alvo = campo == "item_id" ? std::stoi(item) : campo == "id" ? std::stoi(parcela) : id;
        // One set of fields serves all five commands. The members a command has no use for are
        // sent along and must not make it fail.
        const ordered_json r = Request(
            Alfa,
            e.Command,
            {{campo, alvo},
             {"nomeprd", "Fita"},
             {"qtda", 5},
             {"vunit", 18.9},
             {"vtot", 94.5},
             {"dtavnc", "2026-05-10"},
             {"vlrprc", 10}}
        );
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(Col(id, "xml_assinado IS NULL"), "t");
        // Tries to send right after the write: the message names the missing signed text, so the
        // old signature was not used from some other place.
        const ordered_json envio = Request(Alfa, "nfe.transmitir", {{"nfe_id", id}});
        EXPECT_EQ(envio["status"], "error");
        EXPECT_EQ(envio["message"], "XML assinado não encontrado. Execute assinar primeiro.");
    }
    EXPECT_TRUE(Fake.Requests().empty());
}

}  // namespace
