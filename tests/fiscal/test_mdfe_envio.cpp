/*
 * Exercises the MDF-e commands, from sending and cancelling to closing, querying, fetching files
 * and mailing, against a fake HTTP service and a real SQL database. A typical test writes a row
 * straight into mdfe.mdfe, scripts the fake's reply for one path, issues a command as a company
 * and then checks three things: the answer, the stored row and the body the fake received. A
 * scripted reply stays in force until another replaces it for that path, so the order of the Reply
 * calls matters. Call counts on the fake show whether a refusal came before or after the service
 * was reached.
 */
#include "core/uBase64.hpp"
#include "fakes/FakeVexaFiscal.hpp"
#include "support/FiscalDb.hpp"

namespace {
// The key of a draft of company 1 (series 1, number 9, code 9).
const std::string kChaveMDFeEnvio = "35250311222333000181580010000000091000000091";

class TMDFeEnvio : public TFiscalDbTest {
protected:
    // The base set-up runs first, then both companies are pointed at the fake's address. Fake is a
    // member, so it is already constructed when its Url() is read here.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url(), 2);
        PointAt(Beta, Fake.Url(), 2);
    }

    // Inserts the row directly rather than through mdfe.criar, so a test can start from a state
    // the commands would take several steps to reach. An empty status becomes SQL NULL. The extra
    // text is pasted unescaped into the SET list, so callers quote their own strings. Each row
    // belongs to company 1 and repeats number 9 and code 9, which is why tests tell rows apart by
    // the returned id. No ide_cuf is stored unless extra sets it.
    int Documento(const std::string& status, const std::string& extra = "") {
        const int id = std::stoi(Scalar(fmt::format(
            "INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, ide_cmdf, ide_modal, status, ide_dhemi, ide_ufini, "
            "ide_uffim) VALUES (1, 1, 9, 9, 1, {}, '2025-03-10 08:00', 'SP', 'PR') RETURNING id",
            status.empty() ? "NULL" : "'" + status + "'"
        )));
        if (!extra.empty()) Db().Exec(fmt::format("UPDATE mdfe.mdfe SET {} WHERE id = {}", extra, id));
        return id;
    }
    // concat_ws drops NULL columns along with their separator but keeps empty strings, so a NULL
    // shortens the result instead of leaving a gap. Callers that must see a NULL wrap the column
    // in COALESCE or test IS NULL; booleans read as t or f.
    std::string Row(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM mdfe.mdfe WHERE id = {}", columns, id));
    }

    // googletest builds a new fixture for each test, so scripted replies and call counts start
    // afresh in each one.
    TFakeVexaFiscal Fake;
};

// Only a reply that carries a verdict on this very document may change its status or key. Codes
// 100 and 225 with the right key are stored; a foreign key, a code of another operation or an HTTP
// error leaves the row a draft.
TEST_F(TMDFeEnvio, TransmissionRecordsTheAuthorisationOrTheRejection) {
    const struct {
        const char* Name;
        TFakeReply Reply;
        const char* Status;
        std::string Stored;  // status|cstat|key|key|protocol|protocol|situacao|xmotivo|authorised time|state code
                             // (NULLs left out)
    } cases[] = {
        {"authorised",
         TFakeVexaFiscal::Ok(
             {{"cStat", 100}, {"chMDFe", kChaveMDFeEnvio}, {"nProt", "941250000000001"}, {"xMotivo", "Autorizado"}},
             "ok"
         ),
         "success",
         "A|100|" + kChaveMDFeEnvio + "|" + kChaveMDFeEnvio +
             "|941250000000001|941250000000001|AUTORIZADO|Autorizado|t|35"},
        {"a rejection keeps its code, reason and key",
         TFakeVexaFiscal::Ok({{"cStat", 225}, {"chMDFe", kChaveMDFeEnvio}, {"xMotivo", "Falha no Schema"}}, "Recebido"),
         "error",
         "L|225|" + kChaveMDFeEnvio + "|" + kChaveMDFeEnvio + "|REJEITADO|Falha no Schema|f|35"},
        {"an authorisation under another document's key waits, the key not stored",
         TFakeVexaFiscal::Ok(
             {{"cStat", 100}, {"chMDFe", "35250311222333000181580010000000101000000090"}, {"nProt", "941250000000001"}},
             "ok"
         ),
         "error",
         "L|f|35"},
        {"an authorisation under a key of another state than the company's waits, the key not stored",
         TFakeVexaFiscal::Ok(
             {{"cStat", 100}, {"chMDFe", "51250311222333000181580010000000091000000095"}, {"nProt", "941250000000001"}},
             "ok"
         ),
         "error",
         "L|f|35"},
        {"another flow's code is no rejection",
         TFakeVexaFiscal::Ok({{"cStat", 101}, {"xMotivo", "Cancelamento homologado"}}, "ok"),
         "error",
         "L|f|35"},
        {"the service's refusal leaves the row",
         TFakeVexaFiscal::Json(422, {{"status", "error"}, {"detail", "falha"}}),
         "error",
         "L|f|35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh draft per case keeps what one reply stored from showing in the next case's row.
        const int id = Documento("L");
        Fake.Reply("/mdfe/enviar", c.Reply);
        const ordered_json r = Request(Alfa, "mdfe.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        // For the undecided cases the seven columns from cstat to xmotivo are NULL and vanish, so
        // ten columns shrink to \"L|f|35\": still a draft, no authorisation time, state 35.
        // Documento stored no state, so the 35 was written by the send itself, even when the
        // outcome was not a success.
        EXPECT_EQ(
            Row(id,
                "status, cstat, chavemdfe, chmdfe, protocolo, nprot, situacao, xmotivo, "
                "ide_dhemi_autorizado IS NOT NULL, ide_cuf"),
            c.Stored
        );
        const ordered_json body = Fake.LastBody("/mdfe/enviar");
        EXPECT_EQ(body["mdfe_id"], id);
        EXPECT_EQ(body["tenant_id"], 1);
        // The line breaks on both sides tie the match to a whole INI line, so a longer value or a
        // key merely ending in the same letters does not count.
        EXPECT_NE(body["ini_mdfe"].get<std::string>().find("\r\ntpAmb=2\r\n"), std::string::npos);
        EXPECT_NE(body["ini_mdfe"].get<std::string>().find("\r\ncUF=35\r\n"), std::string::npos);
    }
    // No reply is scripted here: the 422 of the last case is still in force, so this line depends
    // on that case staying last. The message joins the HTTP status with the service's detail.
    EXPECT_EQ(Request(Alfa, "mdfe.enviar", {{"id", Documento("L")}})["message"], "VexaFiscal HTTP 422: falha");
}

// A draft made by mdfe.criar names no state: it is described and keyed under its company's (SP, 35); a state code
// stored with the MDF-e is its own. The key the authority answers must carry the state described.
TEST_F(TMDFeEnvio, ADraftIsSentAndKeyedUnderOneStateCode) {
    // Builds a 44-digit key: state, 2503, the CNPJ, 58, series 001, the number in nine digits,
    // then 1 and code 00000009, and last the check digit. For state 35 and number 9 the weighted
    // sum is 373; 373 % 11 is 10, so the digit is 11 - 10 = 1, as in kChaveMDFeEnvio. For state 51
    // the sum is 369, the remainder 6 and the digit 5.
    const auto chave = [](const std::string& uf, int numero) {
        std::string k = fmt::format("{}25031122233300018158001{:09d}100000009", uf, numero);
        int soma = 0, peso = 2;
        // Weights run 2 to 9 from the rightmost digit and then start again at 2.
        for (auto it = k.rbegin(); it != k.rend(); ++it) {
            soma += (*it - '0') * peso;
            peso = peso == 9 ? 2 : peso + 1;
        }
        // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both map to 0.
        return k + std::to_string(soma % 11 < 2 ? 0 : 11 - soma % 11);
    };
    const struct {
        const char* Name;
        const char* Stored;  // ide_cuf set on the draft, "NULL" for none
        const char* KeyState;
        const char* Status;
        const char* Described;
        const char* Row;  // status|ide_cuf|key stored
    } cases[] = {
        {"no state stored, the company's key", "NULL", "35", "success", "35", "A|35|t"},
        {"no state stored, a key of another state", "NULL", "51", "error", "35", "L|35|f"},
        {"its own state stored, its key", "51", "51", "success", "51", "A|51|t"},
        {"its own state stored, the company's key", "51", "35", "error", "51", "L|51|f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json r = Request(
            Alfa, "mdfe.criar", {{"serie", 1}, {"dhemi", "2025-03-10T08:00:00"}, {"ufini", "SP"}, {"uffim", "PR"}}
        );
        ASSERT_EQ(r["status"], "success") << r.dump();
        const int id = r["data"]["id"].get<int>();
        // The number is read from the answer because the key must carry the one this draft was
        // given.
        const int numero = r["data"]["numero"].get<int>();
        EXPECT_EQ(Row(id, "ide_cuf IS NULL"), "t");
        // Code 9 is fixed here because the key builder writes 00000009; a different stored code
        // would make the key another document's. The state is pasted unquoted so that \"NULL\"
        // becomes a real SQL NULL.
        Db().Exec(fmt::format("UPDATE mdfe.mdfe SET ide_cmdf = 9, ide_cuf = {} WHERE id = {}", c.Stored, id));
        const std::string key = chave(c.KeyState, numero);
        Fake.Reply(
            "/mdfe/enviar", TFakeVexaFiscal::Ok({{"cStat", 100}, {"chMDFe", key}, {"nProt", "941250000000001"}}, "ok")
        );
        r = Request(Alfa, "mdfe.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        EXPECT_NE(
            Fake.LastBody("/mdfe/enviar")["ini_mdfe"].get<std::string>().find(
                std::string("\r\ncUF=") + c.Described + "\r\n"
            ),
            std::string::npos
        );
        // Without the COALESCE, comparing a NULL key would yield NULL and concat_ws would drop it,
        // giving \"L|35\" instead of \"L|35|f\". The middle column shows that a state already
        // stored is kept, while a missing one is filled with 35 even when the key is refused.
        EXPECT_EQ(Row(id, fmt::format("status, ide_cuf, COALESCE(chavemdfe, '') = '{}'", key)), c.Row);
        // The protocol is the authority's for one MDF-e only.
        Db().Exec(
            "UPDATE mdfe.mdfe SET protocolo = protocolo || '-' || id, nprot = nprot || '-' || id "
            "WHERE protocolo = '941250000000001'"
        );
    }
}

// The company's own state and municipality decide, whatever a draft stored: one whose municipality lies in another
// state (or with no state) numbers no MDF-e, and marks and sends none.
TEST_F(TMDFeEnvio, AnIssuerOfAnotherStateNumbersMarksAndSendsNothing) {
    // The draft's own state, 35, agrees with SP, so the refusals below can come only from the
    // company's record.
    const int rascunho = Documento("L", "ide_cuf = 35");
    const std::string kOutroEstado =
        "UF da empresa (SP) não corresponde ao código do município (5103403): corrija o cadastro da empresa antes de "
        "emitir";
    // Municipality 5103403 begins with 51, while SP is state 35: that mismatch is what the first
    // three cases set up. The last one empties the state instead, and its message shows the empty
    // value between the parentheses.
    const struct {
        const char* Name;
        const char* Empresa;
        const char* Command;
        ordered_json Data;
        std::string Expected;
    } cases[] = {
        {"creation", "codmuncp = 5103403", "mdfe.criar", {{"serie", 1}}, "mdfe.criar: " + kOutroEstado},
        {"copy", "codmuncp = 5103403", "mdfe.duplicar", {{"id", rascunho}}, "mdfe.duplicar: " + kOutroEstado},
        {"send", "codmuncp = 5103403", "mdfe.enviar", {{"id", rascunho}}, "mdfe.enviar: " + kOutroEstado},
        {"send, no state",
         "uf = ''",
         "mdfe.enviar",
         {{"id", rascunho}},
         "mdfe.enviar: UF da empresa inválida (): corrija o cadastro da empresa antes de emitir"},
    };
    // The row count together with the highest number reveals both an inserted document and a
    // number used up by a refused creation or copy.
    const std::string antes = Scalar("SELECT concat_ws('|', count(*), max(ide_nmdf)) FROM mdfe.mdfe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Db().Exec(fmt::format("UPDATE public.empresa SET {} WHERE cod = 1", c.Empresa));
        const ordered_json r = Request(Alfa, c.Command, c.Data);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Expected);
        EXPECT_EQ(Scalar("SELECT concat_ws('|', count(*), max(ide_nmdf)) FROM mdfe.mdfe"), antes);
        // The trailing bar in the expected text is the empty key: COALESCE turns NULL into an
        // empty string, which concat_ws keeps. The t before it says that no processing mark was
        // left on the draft.
        EXPECT_EQ(
            Row(rascunho, "status, ide_nmdf, ide_cmdf, ide_cuf, em_processamento IS NULL, COALESCE(chavemdfe, '')"),
            "L|9|9|35|t|"
        );
        // Undoes the fault before the next case, so each one meets a company with a single thing
        // wrong.
        Db().Exec("UPDATE public.empresa SET uf = 'SP', codmuncp = NULL WHERE cod = 1");
    }
    EXPECT_EQ(Fake.Count("/mdfe/enviar"), 0u);
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.documento WHERE tipo = 'MDFE'"), "0");
}

// An MDF-e sent without a state code of its own went out under the layout's default (51): awaiting its outcome, it is
// asked about and keyed under that one.
TEST_F(TMDFeEnvio, ASendAwaitingItsOutcomeWithoutAStateCodeIsDecidedUnderTheOneItWentOutWith) {
    Request(Alfa, "mdfe.listar", ordered_json::object());
    // Sets up a send whose outcome is still unknown, with ide_cuf left NULL. PostgreSQL's
    // 'infinity' is later than any finite timestamp, so the processing mark does not age with the
    // clock.
    const int id = Documento("L", "em_processamento = 'infinity', aguarda_confirmacao = 'enviar'");
    // The same document as kChaveMDFeEnvio but under state 51, which changes the check digit from
    // 1 to 5.
    const std::string chave = "51250311222333000181580010000000091000000095";
    Fake.Reply(
        "/mdfe/consultar",
        TFakeVexaFiscal::Ok({{"cStat", 100}, {"chMDFe", chave}, {"nProt", "951260000066601"}}, "Autorizado")
    );
    const ordered_json r = Request(Alfa, "mdfe.consultar", {{"id", id}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_NE(
        Fake.LastBody("/mdfe/consultar")["ini_mdfe"].get<std::string>().find("\r\ncUF=51\r\n"), std::string::npos
    );
    // The query settles the send: the key and protocol are stored and the processing mark is
    // cleared. The state column stays NULL, unlike after a fresh send, which fills it in.
    EXPECT_EQ(
        Row(id, "status, chavemdfe, nprot, em_processamento IS NULL, ide_cuf IS NULL"),
        "A|" + chave + "|951260000066601|t|t"
    );
}

// Statuses A and F are both refused on the stored status alone: the call count does not move and
// the stored key survives.
TEST_F(TMDFeEnvio, DecidedDocumentIsNotSentAgain) {
    const size_t before = Fake.Count("/mdfe/enviar");
    for (const char* status : {"A", "F"}) {
        SCOPED_TRACE(status);
        const int id = Documento(status, "cstat = 100, chavemdfe = 'K'");
        const ordered_json r = Request(Alfa, "mdfe.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "mdfe.enviar: Somente MDF-e em rascunho pode ser transmitido");
        EXPECT_EQ(Row(id, "status, chavemdfe"), std::string(status) + "|K");
    }
    EXPECT_EQ(Fake.Count("/mdfe/enviar"), before);
    // The draft belongs to company 1 but is asked for by Beta, so the answer is that it was not
    // found, not that it may not be sent.
    EXPECT_EQ(
        Request(Beta, "mdfe.enviar", {{"id", Documento("L")}})["message"].get<std::string>().find("não encontrado") !=
            std::string::npos,
        true
    );
}

// Follows cancelling and then closing through refusals, uncertain replies and successes. The rows
// rascunho, aberto and outroAberto are reused across sections, so each refusal has to leave them
// fit for the later steps.
TEST_F(TMDFeEnvio, CancelAndClose) {
    const int rascunho = Documento("L");
    ordered_json r = Request(Alfa, "mdfe.cancelar", {{"id", rascunho}});
    EXPECT_EQ(r["message"], "mdfe.cancelar: Somente MDF-e autorizado pode ser cancelado");

    const int autorizado =
        Documento("A", "cstat = 100, chavemdfe = '35250311222333000181580010000000091000000019', protocolo = 'P9'");
    Fake.Reply(
        "/mdfe/cancelar", TFakeVexaFiscal::Ok({{"cStat", 101}, {"nProt", "941250000000009"}}, "Evento registrado")
    );
    // Members of another company, document or description never reach the service.
    const ordered_json alheios = {
        {"cnpj", "99888777000166"}, {"ch_mdfe", "35250399888777000166580010000000011000000011"}, {"xml", "<MDFe/>"}};
    // The foreign members go in first and update() adds only the id and the reason, so the foreign
    // CNPJ, key and XML really are in the request.
    ordered_json pedido = alheios;
    pedido.update({{"id", autorizado}, {"justificativa", "Erro de digitação"}});
    r = Request(Alfa, "mdfe.cancelar", pedido);
    ASSERT_EQ(r["status"], "success") << r.dump();
    // A cancelled document keeps status A; it is cstat 101 and situacao that mark it as cancelled.
    // The protocol stays P9, the authorisation's, although the reply brought one for the event.
    EXPECT_EQ(
        Row(autorizado, "status, cstat, situacao, chavemdfe, protocolo"),
        "A|101|CANCELADO|35250311222333000181580010000000091000000019|P9"
    );
    // The key and protocol come from the row and the CNPJ from the company; of the client's
    // members only the reason gets through, renamed to x_just.
    const ordered_json cancel = Fake.LastBody("/mdfe/cancelar");
    EXPECT_EQ(cancel["x_just"], "Erro de digitação");
    EXPECT_EQ(cancel["n_prot"], "P9");
    EXPECT_EQ(cancel["cnpj"], "11222333000181");
    EXPECT_EQ(cancel["ch_mdfe"], "35250311222333000181580010000000091000000019");
    EXPECT_FALSE(cancel.contains("xml"));

    // Closing: the municipality of the last CT-e by default, then a rejection that changes nothing.
    const int aberto = Documento("A", "cstat = 100, chavemdfe = 'K', protocolo = 'P'");
    // Two CT-e and one NF-e with different municipalities show which one is the default: 2222222,
    // from the second CT-e, neither the first CT-e's nor the NF-e's.
    Db().ExecScript(fmt::format(
        "INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, codmun) VALUES ({0}, '1', '1111111'), ({0}, '2', '2222222');"
        "INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe, codmun) VALUES ({0}, '3', '3333333');",
        aberto
    ));
    Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok({{"cStat", 611}}, "Rejeição"));
    pedido = alheios;
    pedido.update({{"id", aberto}, {"dt_enc", "2025-03-11"}});
    r = Request(Alfa, "mdfe.encerrar", pedido);
    EXPECT_EQ(r["status"], "error");  // the authority's refusal is answered as one, and stored as given
    EXPECT_EQ(r["message"], "SEFAZ rejeitou o evento (cStat 611): Rejeição");
    // The refusal's code and reason are stored but the status stays A, which is what lets this
    // same row be closed further down.
    EXPECT_EQ(Row(aberto, "status, cstat, xmotivo"), "A|611|Rejeição");
    const ordered_json enc = Fake.LastBody("/mdfe/encerrar");
    EXPECT_EQ(enc["c_mun"], "2222222");
    EXPECT_EQ(enc["cnpj_enc"], "11222333000181");
    EXPECT_EQ(enc["dt_enc"], "2025-03-11");
    EXPECT_EQ(enc["ch_mdfe"], "K");
    EXPECT_EQ(enc["cnpj"], "11222333000181");
    EXPECT_FALSE(enc.contains("xml"));
    // A closing that is not this MDF-e's own registered event leaves it open, awaiting the query that decides.
    const std::string propria = "941250000000012";
    const ordered_json outra = "35250311222333000181580010000000101000000101";
    const struct {
        const char* Name;
        ordered_json Reply;
    } incertos[] = {
        {"no protocol", {{"cStat", 135}}},
        {"its own authorisation's protocol", {{"cStat", 135}, {"nProt", propria}}},
        {"another key, nested",
         {{"cStat", 135},
          {"nProt", "941250000000010"},
          {"retEventoMDFe", {{"infEvento", {{"chMDFe", outra}, {"cStat", 135}}}}}}},
        {"another key in lower case", {{"cStat", 135}, {"nProt", "941250000000010"}, {"chmdfe", outra}}},
        // Another event's code is no refusal of the closing: stored as one, the MDF-e would read as cancelled.
        {"a cancellation's code", {{"cStat", 101}, {"xMotivo", "Cancelamento homologado"}}},
        {"an authorisation's code", {{"cStat", 100}, {"xMotivo", "Autorizado o uso do MDF-e"}}},
        // The closing already registered (a repeat whose first reply was lost) is no refusal, beside a batch code too.
        {"the event already registered", {{"cStat", 631}, {"xMotivo", "Rejeição: Duplicidade de evento"}}},
        {"the event already registered beside the batch's code",
         {{"cStat", 128}, {"retEventoMDFe", {{"infEvento", {{"cStat", 631}, {"xMotivo", "Duplicidade de evento"}}}}}}},
        // A lot processed names no verdict of the event inside it.
        {"a lot's 128 alone", {{"cStat", 128}, {"xMotivo", "Lote de Evento Processado"}}},
        {"a lot's 128 beside an XML without the event's result",
         {{"cStat", 128}, {"xml", "<eventoMDFe><infEvento><tpEvento>110112</tpEvento></infEvento></eventoMDFe>"}}},
    };
    // Each case asks twice. The first request reaches the service and leaves the row marked as
    // awaiting 'encerrar', with its authorisation code 100 untouched; the second is refused
    // because of that mark, so the count rises by one and not two. Sending again could register a
    // closing that had in fact succeeded.
    for (const auto& c : incertos) {
        SCOPED_TRACE(c.Name);
        const int id = Documento("A", "cstat = 100, chavemdfe = 'K', protocolo = '" + propria + "'");
        Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok(c.Reply, "Encerrado"));
        const size_t antes = Fake.Count("/mdfe/encerrar");
        EXPECT_EQ(Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "4106902"}})["status"], "error");
        EXPECT_EQ(Row(id, "status, cstat, aguarda_confirmacao"), "A|100|encerrar");
        EXPECT_EQ(Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "4106902"}})["status"], "error");
        EXPECT_EQ(Fake.Count("/mdfe/encerrar"), antes + 1);
    }
    // Closes the row that was refused with 611 earlier. The padded municipality shows that
    // surrounding spaces are trimmed before the code is checked and sent.
    Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "941250000000010"}}, "Encerrado"));
    r = Request(Alfa, "mdfe.encerrar", {{"id", aberto}, {"c_mun", " 4106902 "}});
    EXPECT_EQ(Fake.LastBody("/mdfe/encerrar")["c_mun"], "4106902");
    EXPECT_EQ(Row(aberto, "status, cstat, situacao"), "F|135|ENCERRADO");
    // The event's own result decides over the batch's code beside it, at any depth or in XML text: registered, it
    // closes with its protocol.
    const auto xmlEncerrado = [](const char* nProt) {
        return fmt::format(
            "<retEventoMDFe versao=\"3.00\"><infEvento><cStat>135</cStat><xMotivo>Evento registrado</xMotivo>"
            "<nProt>{}</nProt></infEvento></retEventoMDFe>",
            nProt
        );
    };
    // The same verdict in four places: nested beside an outer 501, two levels down beside a 128,
    // as XML under \"xml\", and as XML text in retEventoMDFe itself. In all four the inner 135
    // must win, and Protocolo is the event's number expected in the row.
    const struct {
        const char* Protocolo;
        ordered_json Reply;
    } registrados[] = {
        {"941250000000013",
         {{"cStat", 501},
          {"xMotivo", "Rejeicao: Prazo"},
          {"retEventoMDFe", {{"infEvento", {{"cStat", 135}, {"nProt", "941250000000013"}}}}}}},
        {"941250000000014",
         {{"cStat", 128},
          {"xMotivo", "Lote de Evento Processado"},
          {"retEnvEvento", {{"retEventoMDFe", {{"infEvento", {{"cStat", 135}, {"nProt", "941250000000014"}}}}}}}}},
        {"941250000000015",
         {{"cStat", 128}, {"xMotivo", "Lote de Evento Processado"}, {"xml", xmlEncerrado("941250000000015")}}},
        {"941250000000016",
         {{"cStat", 128},
          {"xMotivo", "Lote de Evento Processado"},
          {"retEventoMDFe", xmlEncerrado("941250000000016")}}},
    };
    for (const auto& c : registrados) {
        SCOPED_TRACE(c.Reply.dump());
        const int id = Documento("A", "cstat = 100, chavemdfe = 'K', protocolo = '" + propria + "'");
        Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok(c.Reply, "Encerrado"));
        const size_t antes = Fake.Count("/mdfe/encerrar");
        EXPECT_EQ(Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "4106902"}})["status"], "success");
        // The event's protocol goes into its own column, protocolo_encerramento. The final t
        // confirms that a decided closing leaves no waiting mark.
        EXPECT_EQ(
            Row(id, "status, cstat, situacao, protocolo_encerramento, aguarda_confirmacao IS NULL"),
            fmt::format("F|135|ENCERRADO|{}|t", c.Protocolo)
        );
        // A second closing is turned away before the service is called, because the row is no
        // longer in the authorised status.
        EXPECT_EQ(Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "4106902"}})["status"], "error");
        EXPECT_EQ(Fake.Count("/mdfe/encerrar"), antes + 1);
    }

    // Shared by the bad-input cases, which must all leave it untouched, and then closed for real
    // at the end of the test.
    const int outroAberto = Documento("A", "cstat = 100, chavemdfe = 'K', protocolo = 'P'");
    // The table below keeps bare pointers into this string, so it has to outlive the loop that
    // reads them.
    const std::string kMunicipio =
        "mdfe.encerrar: Município de encerramento inválido em \"c_mun\": informe o código IBGE de 7 dígitos; nada foi "
        "enviado";
    // The inputs are near misses: 3550308.5 would become a valid code if it were truncated, 410690
    // is one digit short and 2026-02-30 has the right shape but names no real day. Extra defaults
    // to an empty object for the cases that fail on the document itself.
    const struct {
        const char* Name;
        int Id;
        const char* Message;
        ordered_json Extra = ordered_json::object();
    } refused[] = {
        {"not authorised", rascunho, "mdfe.encerrar: Somente MDF-e autorizado pode ser encerrado"},
        {"no key",
         Documento("A", "protocolo = 'P'"),
         "mdfe.encerrar: MDF-e sem chave de acesso — autorize antes de encerrar"},
        {"no protocol",
         Documento("A", "chavemdfe = 'K'"),
         "mdfe.encerrar: MDF-e sem protocolo de autorização — consulte o status na SEFAZ"},
        // Both go into the event's text.
        {"a municipality carrying lines",
         outroAberto,
         kMunicipio.c_str(),
         {{"c_mun", "9999999\r\n[infEvento]\r\ncOrgao=91"}}},
        {"a municipality of six digits", outroAberto, kMunicipio.c_str(), {{"c_mun", "410690"}}},
        {"a municipality as a fraction", outroAberto, kMunicipio.c_str(), {{"c_mun", 3550308.5}}},
        {"a municipality as a flag", outroAberto, kMunicipio.c_str(), {{"c_mun", true}}},
        {"a municipality of six digits as a number", outroAberto, kMunicipio.c_str(), {{"c_mun", 410690}}},
        {"a date carrying lines",
         outroAberto,
         "mdfe.encerrar: Data inválida em \"dt_enc\"",
         {{"c_mun", "4106902"}, {"dt_enc", "10000-13-45\r\nX=1"}}},
        {"an impossible date", outroAberto, "mdfe.encerrar: Data inválida em \"dt_enc\"", {{"dt_enc", "2026-02-30"}}},
    };
    // Taken after the table is built and before the loop, so the comparison below covers the
    // refused requests alone.
    const size_t enviados = Fake.Count("/mdfe/encerrar");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        ordered_json p = c.Extra;
        p["id"] = c.Id;
        EXPECT_EQ(Request(Alfa, "mdfe.encerrar", p)["message"], c.Message);
    }
    EXPECT_EQ(Fake.Count("/mdfe/encerrar"), enviados);
    // The '-' stands for a NULL mark: input refused beforehand must not leave the document
    // awaiting an outcome, or the closing below would be blocked.
    EXPECT_EQ(Row(outroAberto, "status, COALESCE(aguarda_confirmacao, '-')"), "A|-");

    // A code sent as a number is the one closed with, not the document's own.
    Db().Exec(fmt::format("INSERT INTO mdfe.mdfe_cte (idmdfe, chcte, codmun) VALUES ({}, '1', '4106902')", outroAberto)
    );
    Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "941250000000011"}}, "Encerrado"));
    r = Request(Alfa, "mdfe.encerrar", {{"id", outroAberto}, {"c_mun", 3550308}, {"dt_enc", "2026-12-17"}});
    // The number 3550308 arrives as text, and it takes precedence over the 4106902 of the CT-e
    // just inserted.
    EXPECT_EQ(Fake.LastBody("/mdfe/encerrar")["c_mun"], "3550308");
    EXPECT_EQ(Row(outroAberto, "status, situacao"), "F|ENCERRADO");
}

// Queries one closed row three times with different replies. Whatever the service answers, the row
// must keep the closing's code 135, its key and its protocol.
TEST_F(TMDFeEnvio, QueryOfAClosedDocument) {
    const int id = Documento("F", "cstat = 135, chavemdfe = 'K', protocolo = '941250000000071'");
    // A closing named without a protocol is no verdict: nothing is stored.
    Fake.Reply("/mdfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 132}}, "Encerrado"));
    EXPECT_EQ(Request(Alfa, "mdfe.consultar", {{"id", id}})["status"], "error");
    EXPECT_EQ(Row(id, "status, cstat"), "F|135");
    // The same 132 as before, now with a protocol equal to the one stored, which is enough to turn
    // the answer from an error into a success.
    Fake.Reply("/mdfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 132}, {"nProt", "941250000000071"}}, "Encerrado"));
    ASSERT_EQ(Request(Alfa, "mdfe.consultar", {{"id", id}})["status"], "success");
    EXPECT_EQ(Row(id, "status, cstat"), "F|135");  // a closed document stays as it was closed
    const ordered_json body = Fake.LastBody("/mdfe/consultar");
    EXPECT_EQ(body["chave"], "K");
    EXPECT_NE(body["ini_mdfe"].get<std::string>().find("[Ide]\r\n"), std::string::npos);
    // A plain authorisation code, as for a document still open. Only the row is checked
    // afterwards, not the answer to the query.
    Fake.Reply("/mdfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 100}}, "Autorizado"));
    Request(Alfa, "mdfe.consultar", {{"id", id}});
    EXPECT_EQ(Row(id, "status, cstat, chavemdfe, protocolo"), "F|135|K|941250000000071");  // never reopened
}

// Fetching and mailing share the /mdfe/documentos call, so the test alternates between both
// commands while changing what that path returns.
TEST_F(TMDFeEnvio, DocumentsAndEmail) {
    const int rascunho = Documento("L");
    EXPECT_EQ(
        Request(Alfa, "mdfe.documentos", {{"id", rascunho}})["message"],
        "Arquivos disponíveis após autorização do MDF-e"
    );
    const std::string chave = "35250311222333000181580010000000581000000588";
    const std::string xml =
        "<mdfeProc><MDFe><infMDFe "
        "Id=\"MDFe35250311222333000181580010000000581000000588\">á</infMDFe></MDFe></mdfeProc>";
    // Authorised: its key and its protocol (one without the protocol is no authorised manifest to mail).
    const int id = Documento("A", "cstat = 100, chavemdfe = '" + chave + "', protocolo = '941250000000058'");
    Fake.Reply("/mdfe/documentos", TFakeVexaFiscal::Ok({{"xml", xml}, {"pdf_base64", "JVBERi0="}}));
    ordered_json r = Request(Alfa, "mdfe.documentos", {{"id", id}});
    EXPECT_EQ(r["data"]["xml"], xml);
    // Unless the client asks for the PDF, the request to the service says false; the mail command,
    // which attaches it, sends true.
    EXPECT_EQ(Fake.LastBody("/mdfe/documentos")["pdf"], false);

    // A null Email means that the member is left out of the request altogether. The line-break
    // case would otherwise add a Bcc header to the message, and a list of two addresses is refused
    // as well.
    const struct {
        const char* Name;
        ordered_json Email;
    } bad[] = {
        {"no @", "cliente.com"},
        {"absent", nullptr},
        {"two addresses", "a@x.com, b@y.com"},
        {"line break", "a@x.com\r\nBcc: c@y"}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.Name);
        ordered_json data = {{"id", id}};
        if (!c.Email.is_null()) data["email"] = c.Email;
        EXPECT_EQ(Request(Alfa, "mdfe.enviar_email", data)["message"], "Informe o e-mail do destinatário");
    }
    const size_t emails = Fake.Count("/nfe/email");
    EXPECT_EQ(
        Request(Alfa, "mdfe.enviar_email", {{"id", id}, {"email", "c@cliente.com"}})["message"],
        "Configure o SMTP nos dados da empresa"
    );
    // The files were requested with the PDF before the missing SMTP settings stopped the command,
    // yet no mail call was made.
    EXPECT_EQ(Fake.LastBody("/mdfe/documentos")["pdf"], true);
    EXPECT_EQ(Fake.Count("/nfe/email"), emails);

    // The port is not a number and the SSL flag is NULL on purpose: the mail must then go out with
    // port 587 and SSL on.
    Db().Exec(
        "UPDATE public.empresa SET email_smtp = 'smtp.alfa.com', email_smtpport = 'x', email_smtpuser = 'u', "
        "email_smtpssl = NULL WHERE cod = 1"
    );
    r = Request(Alfa, "mdfe.enviar_email", {{"id", id}, {"email", " c@cliente.com "}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const ordered_json mail = Fake.LastBody("/nfe/email");
    EXPECT_EQ(mail["smtp_host"], "smtp.alfa.com");
    EXPECT_EQ(mail["smtp_port"], 587);
    EXPECT_EQ(mail["smtp_ssl"], true);
    EXPECT_EQ(mail["smtp_passwd"], "senha-smtp-alfa");
    EXPECT_EQ(mail["destinatario"], "c@cliente.com");
    EXPECT_EQ(mail["assunto"], "MDF-e - XML e DAMDFE");
    // The attachments have a fixed order, XML and then PDF, and both are named after the access
    // key. The XML is encoded to base64 here, while the PDF is passed on as the service gave it.
    EXPECT_EQ(mail["anexos"][0]["filename"], chave + ".xml");
    EXPECT_EQ(mail["anexos"][0]["content_base64"], EncodeBase64(xml));
    EXPECT_EQ(mail["anexos"][1]["filename"], chave + ".pdf");
    EXPECT_EQ(mail["anexos"][1]["content_base64"], "JVBERi0=");
    // A DAMDFE that is no PDF of this manifest (none, one writing another document's key, or a reply naming another
    // manifest's key, bare in a list too) is a failure on both roads, and no mail goes out.
    const std::string outra = "35261211222333000181550010000000021000043210";
    const std::string carregada = "35261211222333000181550010000000011000043213";
    // Writes a minimal PDF text block, so the keys passed in are readable as printed text within
    // the decoded file.
    const auto damdfe = [](const std::string& texto) { return EncodeBase64("%PDF-1.4\nBT (" + texto + ") Tj ET\n"); };
    // The manifest's own key comes first in the list, so finding it there is not enough: the
    // second, foreign key must still cause the refusal.
    const ordered_json outras = ordered_json::array({chave, "35261211222333000181580010000000991000000990"});
    // Three replies hold no usable PDF, the fourth prints a key foreign to the manifest and the
    // fifth has a good PDF beside a list naming another manifest. Each is tried through the mail
    // command and through the direct download.
    for (const ordered_json& dados :
         {ordered_json{{"xml", xml}, {"pdf_base64", "UERG"}},
          ordered_json{{"xml", xml}, {"pdf_base64", "!!!"}},
          ordered_json{{"xml", xml}, {"pdf_base64", 123}},
          ordered_json{{"xml", xml}, {"pdf_base64", damdfe(chave + " " + outra)}},
          ordered_json{{"xml", xml}, {"pdf_base64", "JVBERi0="}, {"chaves", outras}}}) {
        SCOPED_TRACE(dados.dump());
        Fake.Reply("/mdfe/documentos", TFakeVexaFiscal::Ok(dados));
        const size_t antes = Fake.Count("/nfe/email");
        const ordered_json semPdf = Request(Alfa, "mdfe.enviar_email", {{"id", id}, {"email", "c@cliente.com"}});
        EXPECT_EQ(semPdf["status"], "error") << semPdf;
        EXPECT_EQ(Fake.Count("/nfe/email"), antes);
        const ordered_json arquivos = Request(Alfa, "mdfe.documentos", {{"id", id}, {"pdf", true}});
        EXPECT_EQ(arquivos["status"], "error") << arquivos;
        // rfind with position 0 tests for a prefix; the reason that follows it differs from reply
        // to reply.
        EXPECT_EQ(arquivos["message"].get<std::string>().rfind("O VexaFiscal não retornou o PDF do DAMDFE: ", 0), 0u)
            << arquivos;
    }
    // It prints the keys of the notes the manifest carries; only the files go on to the client.
    Db().Exec(fmt::format("INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe) VALUES ({}, '{}')", id, carregada));
    // Printing a second key is accepted here because carregada is now listed in mdfe_nfe for this
    // manifest, whereas outra above was not.
    const std::string impresso = damdfe(chave + " " + carregada);
    Fake.Reply("/mdfe/documentos", TFakeVexaFiscal::Ok({{"xml", xml}, {"pdf_base64", impresso}, {"extra", 1}}));
    // Comparing the whole object proves that the service's \"extra\" member was dropped, which
    // checking single members would miss.
    EXPECT_EQ(
        Request(Alfa, "mdfe.documentos", {{"id", id}, {"pdf", true}})["data"],
        (ordered_json{{"xml", xml}, {"pdf_base64", impresso}})
    );
    // Puts a good PDF back so that the next failure can come only from the mail step.
    Fake.Reply("/mdfe/documentos", TFakeVexaFiscal::Ok({{"xml", xml}, {"pdf_base64", "JVBERi0="}}));
    // The mail server's refusal is a failure.
    Fake.Reply("/nfe/email", TFakeVexaFiscal::Ok({{"enviado", false}, {"erro", "SMTP 550 recusado"}}));
    // The mail service replies normally and it is \"enviado\": false that makes this a failure.
    // The message passes on the recipient and the server's own reason.
    const ordered_json recusado = Request(Alfa, "mdfe.enviar_email", {{"id", id}, {"email", "c@cliente.com"}});
    EXPECT_EQ(recusado["status"], "error");
    EXPECT_EQ(recusado["message"], "E-mail não enviado para c@cliente.com: SMTP 550 recusado");
    // Checked last, so the log already covers both a successful mail and a refused one; the SMTP
    // password must appear in neither.
    EXPECT_EQ(ReadServerLog().find("senha-smtp-alfa"), std::string::npos);
}

TEST_F(TMDFeEnvio, PassThroughCarriesTheSessionCompany) {
    Fake.Reply("/mdfe/status-servico", TFakeVexaFiscal::Ok({{"cStat", 107}}, "Em operação"));
    // Mixes a harmless extra member with attempts to choose the tenant, the state and, under three
    // spellings, the environment.
    const ordered_json cliente = {
        {"tenant_id", 99}, {"uf", "XX"}, {"extra", 1}, {"tpAmb", 1}, {"tpamb", 1}, {"ambiente", 1}};
    const ordered_json r = Request(Alfa, "mdfe.status_servico", cliente);
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["data"]["cStat"], 107);
    // The client's members pass through; the company's and its environment win over any spelling of the client's.
    for (const char* path : {"/mdfe/status-servico", "/mdfe/consultar-nao-encerrado"}) {
        SCOPED_TRACE(path);
        // The status request was already made above, so only the second command is issued inside
        // the loop. It has no scripted reply, and only the body it sent is examined.
        if (std::string_view(path) != "/mdfe/status-servico") Request(Alfa, "mdfe.consultar_nao_encerrado", cliente);
        const ordered_json body = Fake.LastBody(path);
        EXPECT_EQ(body["tenant_id"], 1);
        EXPECT_EQ(body["uf"], "SP");
        EXPECT_EQ(body["ambiente"], 2);
        EXPECT_EQ(body["extra"], 1);
        // The other spellings are removed, not merely overruled: left in the body, they would
        // contradict the \"ambiente\" taken from the company.
        for (const char* key : {"tpAmb", "tpamb"}) EXPECT_FALSE(body.contains(key)) << key;
    }
}

TEST_F(TMDFeEnvio, CompanyCityFoundWithoutAccents) {
    // The company's city differs from the table's name in case, accent and surrounding spaces, and
    // its codmuncp of 1 matches neither the row's id nor its code. The municipality can therefore
    // be found only by comparing normalised names.
    Db().ExecScript(R"sql(
INSERT INTO geral.uf (cod, nome) VALUES ('SP', 'São Paulo') ON CONFLICT (cod) DO NOTHING;
INSERT INTO geral.muncp (id, cod, codest, nome) VALUES (10, 3550308, 'SP', 'SAO PAULO');
UPDATE public.empresa SET cidade = ' são Paulo ', codmuncp = 1 WHERE cod = 1;
)sql");
    const int id = Documento("L");
    Request(Alfa, "mdfe.enviar", {{"id", id}});
    const std::string ini = Fake.LastBody("/mdfe/enviar")["ini_mdfe"].get<std::string>();
    // Code and name are expected as adjacent lines, and the name is the table's spelling rather
    // than the one typed in the company's record.
    EXPECT_NE(ini.find("\r\ncMun=3550308\r\nxMun=SAO PAULO\r\n"), std::string::npos) << ini;
}
}  // namespace
