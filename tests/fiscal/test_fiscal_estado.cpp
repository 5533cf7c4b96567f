// The one state guard of the documents the fiscal service answers for (NF-e, CT-e, MDF-e, NFS-e): one table of
// document kinds, each behaviour checked over every kind against the fake service.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "fiscal/CTeDb.hpp"

namespace {
// Model 57 of company 1 (CNPJ 11222333000181), series 1, number 42, with its check digit.
const std::string kChaveCTe = "35260311222333000181570010000000421000000426";
// The key of the NF-e that NFe() makes, read by its fixed layout: state 35, month 2503, the
// issuer's CNPJ, model 55, series 001, number 000000009, emission type 1, numeric code 00000009
// and check digit 0. Tests that change one of these parts expect the key to be refused, so the
// draft's columns and this constant have to stay in step.
const std::string kChaveNFeEstado = "35250311222333000181550010000000091000000090";
// Model 58 of company 1, series 1, number 9, code 9.
const std::string kChaveMDFe = "35250311222333000181580010000000091000000091";

// One row of this table describes how a document kind is created, sent, queried and put in a given
// state, so that a test body can run unchanged over all four. An empty SQL text or path means the
// kind has no such state or query, and the loops skip it. The position in Tipos() matters too:
// several arrays further down are indexed by the same 0 to 3.
struct TTipoDoc {
    const char* Name;
    std::function<int64_t()> Rascunho;  // a draft the service would accept
    std::string Enviar, CaminhoEnvio;
    ordered_json Autorizacao;                         // the service's success reply to a send
    std::string Autorizar, Cancelar, Encerrar;        // SQL (with {0} for the id) that puts a draft in that state
    std::string Lixeira;                              // the action that puts a draft in the bin
    std::string Tabela, Identidade;                   // table and the identity columns of an authorised document
    std::string Consultar, CaminhoConsulta;           // a query that may move the status ("" when there is none)
    ordered_json Consulta100;                         // a query's 100 reply naming another identity
    std::string Longo, ColunaLonga;                   // an over-long value in the send reply: the member and its column
    std::string Id, CaminhoCancelamento, TipoIndice;  // the request's id member, the cancel path, the index's tipo
};

// Builds drafts of the four kinds in the database and sends them through real commands to a fake
// service whose replies each test chooses. The helpers read rows back as text, so a test states
// the expected state of a document as one short string.
class TFiscalEstado : public TCTeDbTest {
protected:
    // The base set-up comes first, since the statements here change the company row it provides.
    // The tax row covers the whole of March 2025, the month in which the NFS-e draft is dated, and
    // the company's municipality code 3550308 agrees with state SP, which the voiding test later
    // breaks on purpose.
    void SetUp() override {
        TCTeDbTest::SetUp();
        // Directs the session's calls to the fake service and sets environment 2. That number is
        // observable: the tests on outgoing events and queries expect "ambiente" 2 in the body,
        // whatever the request asked for.
        PointAt(Alfa, Fake.Url(), 2);
        Db().ExecScript(R"sql(
UPDATE public.empresa SET ender = 'Av. Central', numero = 500, bairro = 'Jardim', codmuncp = 3550308, cep = '01001000',
                          cidade = 'São Paulo', nfse_regime = 3
 WHERE cod = 1;
INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             regime_retencao, validade_inicial, validade_final, fonte)
VALUES (1, '2025-03-01', 6, 5, 'NAO_RETER', '2025-03-01', '2025-03-31', 'Contabilidade');
)sql");
    }

    // A CT-e the key kChaveCTe names.
    int64_t CTe() {
        // The places and parties make a draft the service would take. The sender's CNPJ is the
        // issuing company's own, and the values themselves are not compared by the tests of this
        // fixture; what counts is that the command does not refuse the draft before it reaches the
        // service.
        const int64_t id = Criar({
            {"cfop", "5353"},
            {"rntrc", "12345678"},
            {"remetente_cpf_cnpj", "11222333000181"},
            {"xmun_ini", "Cuiabá"},
            {"uf_ini", "MT"},
            {"xmun_fim", "São Paulo"},
            {"uf_fim", "SP"},
        });
        // Brings the draft into line with kChaveCTe, that is series 1 and number 42. Without this
        // step a reply naming that key would be taken as the result of some other document, and
        // the sends expected to succeed would end up waiting for a query.
        NomeadoPelaChave(id);
        // Adds one referenced NF-e. Besides completing the draft, this row gives the list tests
        // something to change: the requests that update and delete a referenced document look it
        // up by id_cte.
        Db().ExecScript(fmt::format(
            "INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES ({}, '55', "
            "'35260311222333000181550010000000011000000011', '10')",
            id
        ));
        return id;
    }
    // The index row of a draft numbered 9 in series 1.
    void Indexar(std::string_view tipo, int modelo, int64_t id, std::string_view status) {
        // Writes the index row directly instead of going through a save command, so the draft and
        // its index entry exist without any other side effect. The later checks of the index
        // status read this row by document id and kind.
        Db().Exec(fmt::format(
            "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, serie, status_fiscal) "
            "VALUES (1, '{}', {}, {}, 9, 1, '{}')",
            tipo,
            modelo,
            id,
            status
        ));
    }
    // The draft is already signed: its key lives in the Id of the stored XML, while idnfe stays
    // NULL until an authorisation is recorded. Tests that need a foreign key therefore replace
    // xml_assinado and leave the columns alone.
    int64_t NFe() {
        const int64_t id = std::stoll(Scalar(
            "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, situacao, xml_assinado, status) "
            "VALUES (1, '55', 1, 9, 2, 'Assinada', '<NFe><infNFe Id=\"NFe" +
            kChaveNFeEstado + "\"/></NFe>', 'A') RETURNING id"
        ));
        Indexar("NFE", 55, id, "ASSINADO");
        return id;
    }
    // Series 1, number 9 and numeric code 9 are the parts that kChaveMDFe carries, and the start
    // in SP matches its state code 35. The status 'L' marks a live draft for this kind, whereas
    // for the CT-e and the NF-e the same letter marks a document in the bin.
    int64_t MDFe() {
        const int64_t id = std::stoll(Scalar(
            "INSERT INTO mdfe.mdfe (idemp, ide_cuf, ide_serie, ide_nmdf, ide_cmdf, ide_modal, status, ide_dhemi, "
            "ide_ufini, ide_uffim) VALUES (1, 35, 1, 9, 9, 1, 'L', '2025-03-10 08:00', 'SP', 'PR') RETURNING id"
        ));
        Indexar("MDFE", 58, id, "RASCUNHO");
        return id;
    }
    // A draft; an earlier NFS-e holding the municipal number the fake answers steps aside.
    int64_t NFSe() {
        Db().Exec("UPDATE nfse.nfse SET numero_nfse = numero_nfse || '-' || id WHERE numero_nfse = '2025000001'");
        // RETURNING hands back the new id in the same statement, and stoll turns the text into a
        // number. The draft has no municipal number yet; that column is filled by the reply to its
        // send.
        const int64_t id = std::stoll(Scalar(
            "INSERT INTO nfse.nfse (idemp, dtamss, status, tomador_razao, tomador_cpfcnpj, tomador_cnpj, tomador_cpf, "
            "basecalculo, valorservicos) VALUES (1, '2025-03-09 14:00:00', 'RASCUNHO', 'Cliente', '123', "
            "'45723174000110', '12345678909', 1000.50, 1000.50) RETURNING id"
        ));
        // The index entry is written without a number or series, unlike the rows Indexar makes.
        // The model is 99 here, and the status starts as RASCUNHO so that a later change to
        // AUTORIZADO can be told apart.
        Db().Exec(fmt::format(
            "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, status_fiscal) "
            "VALUES (1, 'NFSE', 99, {}, 'RASCUNHO')",
            id
        ));
        return id;
    }

    // The authority gives every event a protocol of its own, while the fake answers the same ones again: the
    // documents of earlier cases step aside from them.
    void AfastarProtocolos() {
        // Appends the row's id to stored protocols, for example '135250000000001' in row 7 becomes
        // '135250000000001-7'. The pattern accepts digits alone, so a value already changed
        // contains a dash and is left as it is on the next call. The voiding table is touched
        // inside a block that first asks whether it exists, because the update would fail in a
        // database that has not got it yet.
        Db().ExecScript(R"sql(
UPDATE nfe.nfe SET nprot = nprot || '-' || id WHERE nprot ~ '^[0-9]+$';
UPDATE nfe.nfe SET nprot_cancelamento = nprot_cancelamento || '-' || id WHERE nprot_cancelamento ~ '^[0-9]+$';
UPDATE nfe.cce SET nprot = nprot || '-' || id WHERE nprot ~ '^[0-9]+$';
UPDATE cte.cte SET protocolo_autorizacao = protocolo_autorizacao || '-' || id WHERE protocolo_autorizacao ~ '^[0-9]+$';
UPDATE cte.cte SET protocolo_cancelamento = protocolo_cancelamento || '-' || id WHERE protocolo_cancelamento ~ '^[0-9]+$';
UPDATE mdfe.mdfe SET protocolo = protocolo || '-' || id, nprot = nprot || '-' || id WHERE protocolo ~ '^[0-9]+$';
UPDATE mdfe.mdfe SET protocolo_cancelamento = protocolo_cancelamento || '-' || id
 WHERE protocolo_cancelamento ~ '^[0-9]+$';
DO $afastar$
BEGIN
    IF to_regclass('nfe.inutilizacao') IS NOT NULL THEN
        UPDATE nfe.inutilizacao SET nprot = nprot || '-' || id WHERE nprot ~ '^[0-9]+$';
    END IF;
END
$afastar$;
)sql");
    }

    // Returns the table by value, and its closures keep the fixture's this pointer, so it may be
    // used as long as the test runs. The order is CT-e, MDF-e, NFS-e, NF-e. Tests pick a kind by
    // number and pair it with Esperas() and the arrays of replies by that same number, so a row
    // must not be moved or inserted alone.
    std::vector<TTipoDoc> Tipos() {
        return {
            {"CT-e",
             [this] {
                 // Older protocols are moved aside before the new draft is made. The fake repeats
                 // the same protocol for each case, and a protocol held by another document is
                 // refused as already registered.
                 AfastarProtocolos();
                 return CTe();
             },
             "cte.enviar",
             "/cte/enviar",
             {{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", "151260000000001"}, {"xMotivo", "Autorizado"}},
             "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = '" + kChaveCTe +
                 "', protocolo_autorizacao = '151260000000001', xml_autorizado = '<cteProc/>' WHERE id = {0}",
             "UPDATE cte.cte SET status = 'Cancelado', situacao = 3, chave_acesso = '" + kChaveCTe +
                 "', protocolo_autorizacao = '151260000000001' WHERE id = {0}",
             "",
             "cte.excluir",
             "cte.cte",
             "status, situacao, chave_acesso, protocolo_autorizacao, xml_autorizado",
             "cte.consultar",
             "/cte/consultar",
             {{"cStat", "100"}, {"nProt", "999999999999999"}, {"xmlCompleto", "<outro>" + kChaveCTe + "</outro>"}},
             "nProt",
             "protocolo_autorizacao",
             "id",
             "/cte/cancelar",
             "CTE"},
            {"MDF-e",
             [this] {
                 // The states set by SQL for this kind use 'K1' and 'P1', which do not have the
                 // form of a key or a protocol. They serve to show that a stored identity stays
                 // unchanged; tests that depend on a well-formed key or protocol store their own
                 // values instead.
                 AfastarProtocolos();
                 return MDFe();
             },
             "mdfe.enviar",
             "/mdfe/enviar",
             {{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000001"}},
             "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', cstat = 100, chavemdfe = 'K1', "
             "chmdfe = 'K1', protocolo = 'P1', nprot = 'P1' WHERE id = {0}",
             "UPDATE mdfe.mdfe SET status = 'A', situacao = 'CANCELADO', cstat = 101, chavemdfe = 'K1', "
             "chmdfe = 'K1', protocolo = 'P1', nprot = 'P1' WHERE id = {0}",
             "UPDATE mdfe.mdfe SET status = 'F', situacao = 'ENCERRADO', cstat = 135, chavemdfe = 'K1', "
             "chmdfe = 'K1', protocolo = 'P1', nprot = 'P1' WHERE id = {0}",
             "mdfe.excluir",
             "mdfe.mdfe",
             "status, situacao, cstat, chavemdfe, protocolo",
             "mdfe.consultar",
             "/mdfe/consultar",
             {{"cStat", 100}, {"chMDFe", "K2"}, {"nProt", "941250000000002"}},
             "nProt",
             "protocolo",
             "id",
             "/mdfe/cancelar",
             "MDFE"},
            {"NFS-e",
             [this] {
                 // The SQL for this kind derives numero from the id, so document 7 gets 1007 and
                 // two documents do not share an RPS number. The consult fields are empty in this
                 // table, which makes the loops that test t.Consultar pass over the NFS-e; its
                 // query is described in Esperas() instead.
                 AfastarProtocolos();
                 return NFSe();
             },
             "nfse.enviar",
             "/nfse/enviar-lote",
             {{"numero_nfse", "2025000001"}, {"protocolo", "PROT-1"}, {"codigo_verificacao", "ABC"}},
             "UPDATE nfse.nfse SET status = 'AUTORIZADO', numero = {0} + 1000, numero_nfse = '2025000001', "
             "protocolo = 'PROT-1' WHERE id = {0}",
             "UPDATE nfse.nfse SET status = 'CANCELADO', numero = {0} + 1000, numero_nfse = '2025000001', "
             "protocolo = 'PROT-1' WHERE id = {0}",
             "",
             "nfse.excluir",
             "nfse.nfse",
             "status, numero, numero_nfse, protocolo",
             "",
             "",
             {},
             "protocolo",
             "protocolo",
             "id",
             "/nfse/cancelar",
             "NFSE"},
            {"NF-e",
             [this] {
                 // The request member for this kind is nfe_id and not id, which is why requests
                 // are built through Doc(). Its send action is nfe.transmitir, so the name of the
                 // pending operation is 'transmitir' where the other three use 'enviar'.
                 AfastarProtocolos();
                 return NFe();
             },
             "nfe.transmitir",
             "/fiscal/transmitir",
             {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000001"}, {"xMotivo", "Autorizado"}},
             "UPDATE nfe.nfe SET situacao = 'Autorizada', cstat = 100, idnfe = '" + kChaveNFeEstado +
                 "', nprot = '135250000000001', nfexml = '<nfeProc/>' WHERE id = {0}",
             "UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 101, idnfe = '" + kChaveNFeEstado +
                 "', nprot = '135250000000001' WHERE id = {0}",
             "",
             "nfe.excluir",
             "nfe.nfe",
             "situacao, cstat, idnfe, nprot, nfexml",
             "nfe.atualizar_status",
             "/nfe/consultar",
             {{"cStat", 100}, {"nProt", "999999999999999"}, {"xMotivo", "Autorizado"}},
             "nProt",
             "nprot",
             "nfe_id",
             "/nfe/cancelar",
             "NFE"},
        };
    }

    // Builds the smallest request for a document under the id member its kind uses. Callers add
    // further members to the returned object, so it has to be an object from the start.
    static ordered_json Doc(const TTipoDoc& t, int64_t id) {
        ordered_json d = ordered_json::object();
        d[t.Id] = id;
        return d;
    }
    // Reads columns of one document as a single '|' joined text. NULL values vanish with their
    // separator: asking for "a, b" with b NULL gives "x" and not "x|". Expectations that need
    // fixed positions therefore wrap the column in COALESCE or ask for IS NULL.
    std::string Row(const TTipoDoc& t, int64_t id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM {} WHERE id = {}", columns, t.Tabela, id));
    }
    // The document's status in the fiscal index.
    std::string StatusNoIndice(const TTipoDoc& t, int64_t id) {
        // The index is found by document id and kind together, because ids of different tables may
        // coincide. Tests on the bin compare the answer with an empty text to learn whether the
        // row is still there.
        return Scalar(fmt::format(
            "SELECT status_fiscal FROM fiscal.documento WHERE id_documento = {} AND tipo = '{}'", id, t.TipoIndice
        ));
    }
    // The SQL is chosen at run time, so fmt::runtime is needed to pass it as a format. Each {0}
    // becomes the id, and a literal brace in such a text would have to be doubled.
    void Put(const std::string& sql, int64_t id) { Db().Exec(fmt::format(fmt::runtime(sql), id)); }

    // Polls (with a deadline) until the fake has received `count` requests for the path.
    void WaitForRequests(const std::string& path, size_t count) {
        // Gives up after 30 seconds so that a request that never arrives fails the test instead of
        // hanging it. The count is the total for the path since the fake started, not an
        // increment; callers in loops take the count beforehand and pass that plus one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Fake.Count(path) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Also catches one request too many, which the loop condition alone would let through. A
        // fatal assertion in a helper leaves this function only, so the calling test carries on to
        // its own checks, including the join of its thread.
        ASSERT_EQ(Fake.Count(path), count);
    }

    // Two outside records at once naming one protocol for two CT-e: the check is made where the record is stored, so
    // the one that waited for its CT-e's row finds the protocol taken and leaves that CT-e as it was.
    void DoisRegistrosDeUmProtocolo(bool aguardando) {
        // Grants the configuration right, without which cte.registrar_autorizacao is refused
        // before any protocol is looked at, and the race would not take place.
        Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
        // A second session of the same user and company, so the two requests run side by side
        // instead of sharing one session.
        const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
        const int64_t primeiro = CTe();
        const int64_t segundo = Criar();
        // Number 43 and numeric code 43 in series 1 fit the key the late request names, so its key
        // is in order and the protocol is the one thing left to refuse. With aguardando the row
        // also carries the mark of a send whose outcome is unknown, which the refusal must leave
        // in place.
        Db().Exec(fmt::format(
            "UPDATE cte.cte SET serie = '1', numero = 43, cct = 43{} WHERE id = {}",
            aguardando ? ", em_processamento = 'infinity', aguarda_confirmacao = 'enviar'" : "",
            segundo
        ));
        // The second record waits on its CT-e's row while the first is stored.
        Db().ExecScript("BEGIN");
        // The test's own connection holds the second CT-e's row. The late request starts first and
        // stops at this lock, which fixes the order: the other record is stored while this one is
        // already under way.
        Db().Exec(fmt::format("SELECT id FROM cte.cte WHERE id = {} FOR UPDATE", segundo));
        ordered_json tardio;
        // Runs in a thread because the request blocks until the COMMIT below. Its answer is
        // written to tardio and may be read only after the join.
        std::thread t([&] {
            tardio = Request(
                outra,
                "cte.registrar_autorizacao",
                {{"id", segundo},
                 {"chave", "35260311222333000181570010000000431000000431"},
                 {"nprot", "151260000000091"}}
            );
        });
        // Confirms that the late request has really reached the row lock. Without this wait the
        // first record could finish before the second one started, and the test would check a
        // plain sequence instead of the race.
        WaitForLockWaiters(1);
        const ordered_json r = Request(
            Alfa, "cte.registrar_autorizacao", {{"id", primeiro}, {"chave", kChaveCTe}, {"nprot", "151260000000091"}}
        );
        // Releasing the row lets the late request go on. It must look at the protocols now stored,
        // not at what it saw before it waited; otherwise both CT-e would hold the same protocol.
        Db().ExecScript("COMMIT");
        t.join();
        EXPECT_EQ(r["status"], "success") << r;
        EXPECT_EQ(tardio["message"], "Protocolo já registrado na autorização de um CT-e") << tardio;
        // A draft that was refused keeps status A, situacao 0 and no protocol. In the waiting
        // variant the mark 'infinity' and the operation 'enviar' are expected too, so a refusal
        // neither ends the wait nor turns it into another state.
        EXPECT_EQ(
            Row(Tipos()[0],
                segundo,
                "status, situacao, COALESCE(em_processamento::text, '-'), COALESCE(aguarda_confirmacao, ''), "
                "COALESCE(protocolo_autorizacao, '')"),
            aguardando ? "A|0|infinity|enviar|" : "A|0|-||"
        );
        // A send whose outcome is unknown is never made again.
        if (aguardando) {
            // The wait set up above must still block a send. The total count of requests to the
            // fake is zero, which also proves that recording an outside authorisation makes no
            // call of its own.
            EXPECT_EQ(Request(Alfa, "cte.enviar", {{"id", segundo}})["status"], "error");
            EXPECT_EQ(Fake.Requests().size(), 0u);
        }
    }
};

// Once the service has replied, what it produced is stored however long another connection holds the document's
// row (here past the bound a command's lock waits have): given up busy, an authorised document would be left
// awaiting a query.
TEST_F(TFiscalEstado, AReplyIsStoredWhileTheDocumentsRowIsHeldPastTheLockWait) {
    // Shortens the time a command waits for a lock. The pause of 1500 ms further down outlasts it,
    // so a command that applied the bound while storing its reply would give up during the test.
    ServerConfig().LockWaitTimeout = 1;
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        // Taken before the request starts, because the fake counts over the whole test. The wait
        // below then asks for exactly one more request than was seen so far.
        const size_t antes = Fake.Count(t.CaminhoEnvio);
        // The reply is prepared but held back, which keeps the send out at the service for as long
        // as the test needs. It is let go by ReleaseHeld.
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado")));
        ordered_json envio;
        // The request blocks on the held reply, so it has to run in a thread while this one takes
        // the lock and releases the fake. The result is read after the join.
        std::thread th([&] { envio = Request(Alfa, t.Enviar, Doc(t, id)); });
        WaitForRequests(t.CaminhoEnvio, antes + 1);
        // The row is locked only after the request has arrived at the service. Taken earlier, the
        // lock would stop the send while it marks the document, and the test would measure the
        // wait before the call instead of the storing after it.
        Db().ExecScript("BEGIN");
        Db().Exec(fmt::format("SELECT 1 FROM {} WHERE id = {} FOR UPDATE", t.Tabela, id));
        // With the reply delivered, the command now tries to store the verdict and meets the lock.
        // The order matters: the lock is already held at this point, so the store cannot slip
        // through first.
        Fake.ReleaseHeld();
        // Makes sure the command is waiting on the row before the long pause begins. The pause
        // then counts fully against the waiting command.
        WaitForLockWaiters(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the bound
        Db().ExecScript("COMMIT");
        th.join();
        EXPECT_EQ(envio["status"], "success") << envio;
        // A dash means the mark is NULL. Together with AUTORIZADO in the index it shows that the
        // verdict was recorded and the document left free, not parked for a later query.
        EXPECT_EQ(Row(t, id, "COALESCE(em_processamento::text, '-')"), "-");
        EXPECT_EQ(StatusNoIndice(t, id), "AUTORIZADO");
        // Replaces the held reply by a plain one, so nothing that calls this path later finds the
        // authorisation of this document.
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok());
    }
}

// Two sessions send the same draft while the first call is still out. The mark on the row has to
// turn the second one away before it calls the service; the request count, which stays at 1 from
// start to end, is the proof, since both answers could look right even after a double send.
TEST_F(TFiscalEstado, TwoSendsAtOnceReachTheServiceOnce) {
    // Sends from one session would not show what happens between two users. This session belongs
    // to the same user and company and is pointed at the same fake, so a second request that
    // slipped out would be counted there.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, Fake.Url(), 2);
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado")));
        ordered_json primeira;
        std::thread envio([&] { primeira = Request(Alfa, t.Enviar, Doc(t, id)); });
        // An absolute 1 is enough here, as each kind has a send path of its own and this is the
        // first send to it in the test.
        WaitForRequests(t.CaminhoEnvio, 1);
        // The first is out at the service: the second, a save and the bin are refused, and nothing goes out.
        const ordered_json segunda = Request(outra, t.Enviar, Doc(t, id));
        // The refusal must speak of a send in progress. A different error, such as an invalid
        // draft, would pass a check on the status alone and hide that the mark was not consulted.
        EXPECT_EQ(segunda["status"], "error");
        EXPECT_NE(segunda["message"].get<std::string>().find("em processamento"), std::string::npos) << segunda;
        EXPECT_EQ(Request(outra, t.Lixeira, Doc(t, id))["status"], "error");
        Fake.ReleaseHeld();
        envio.join();
        EXPECT_EQ(primeira["status"], "success") << primeira;
        // Counted after the first send has finished, so a request that the second session had
        // queued at the fake would have shown up by now.
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), 1u);
        // Once authorised, a third send is refused without a call.
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "error");
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), 1u);
        EXPECT_EQ(StatusNoIndice(t, id), "AUTORIZADO");
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok());
    }
}

// Starts from a document that is already authorised and offers replies that would authorise it
// again. The fake would answer with success, so the refusals can come only from the stored state,
// and the identity columns are compared as a whole before and after.
TEST_F(TFiscalEstado, AnAuthorisedDocumentKeepsItsIdentity) {
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        // Puts the state in place by SQL, without a send. The count of sends taken afterwards
        // therefore has to stay the same, not to grow by one.
        Put(t.Autorizar, id);
        const std::string antes = Row(t, id, t.Identidade);
        const size_t envios = Fake.Count(t.CaminhoEnvio);
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "error");
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), envios);
        if (!t.Consultar.empty()) {
            // A second success reply, from a query, names another protocol and XML: nothing changes, and the
            // answer says so.
            Fake.Reply(t.CaminhoConsulta, TFakeVexaFiscal::Ok(t.Consulta100, "Autorizado"));
            // The reply carries code 100 under protocol 999999999999999. Accepting it would
            // replace the protocol under which the document was authorised, so the command has to
            // answer with an error although the service reported success.
            const ordered_json q = Request(Alfa, t.Consultar, Doc(t, id));
            EXPECT_EQ(q["status"], "error") << q;
        }
        // The snapshot covers status, key, protocol and, where the kind keeps one in its identity
        // columns, the XML. One comparison after both attempts is enough, because a change by
        // either would remain visible.
        EXPECT_EQ(Row(t, id, t.Identidade), antes);
    }
}

// Runs each final state a kind has, given as pointers to the SQL texts so that no copy is made.
// Kinds without a closing leave that text empty. After the query, the send and the bin attempt the
// identity must read as it did before.
TEST_F(TFiscalEstado, CancelledOrClosedIsNeverMovedBack) {
    for (const TTipoDoc& t : Tipos()) {
        for (const std::string* estado : {&t.Cancelar, &t.Encerrar}) {
            // Only the MDF-e has a closed state, so for the other kinds the second text is empty
            // and is passed over.
            if (estado->empty()) continue;
            SCOPED_TRACE(std::string(t.Name) + " " + *estado);
            const int64_t id = t.Rascunho();
            Put(*estado, id);
            const std::string antes = Row(t, id, t.Identidade);
            if (!t.Consultar.empty()) {
                Fake.Reply(t.CaminhoConsulta, TFakeVexaFiscal::Ok(t.Consulta100, "Autorizado"));
                // The answer is not checked, since what matters here is the row: a query naming an
                // authorisation must not move a cancelled or closed document back, whatever it
                // tells the user.
                Request(Alfa, t.Consultar, Doc(t, id));
            }
            EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "error");
            EXPECT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "error");
            EXPECT_EQ(Row(t, id, t.Identidade), antes);
        }
    }
    // A draft is never cancelled at the service.
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        // Derives the cancel action from the send action by taking the part before the first dot:
        // "nfe.transmitir" gives "nfe" and so "nfe.cancelar".
        const std::string acao = t.Enviar.substr(0, t.Enviar.find('.')) + ".cancelar";
        const size_t antes = Fake.Count(t.CaminhoCancelamento);
        // A fresh draft, never authorised. The request is complete with key and reason, so that
        // the refusal follows from the state of the document and not from an absent member.
        ordered_json pedido = Doc(t, t.Rascunho());
        pedido["chave"] = kChaveCTe;
        pedido["motivo"] = "Emissão indevida do documento";
        EXPECT_EQ(Request(Alfa, acao, pedido)["status"], "error");
        // The count is the real check. An error answer alone would not tell whether the service
        // had been asked to cancel a document the authority does not know.
        EXPECT_EQ(Fake.Count(t.CaminhoCancelamento), antes);
    }
}

// The service is ready to authorise, yet a binned document must not reach it. The last part uses
// the outside record, which does not call the service at all, to show that the bin blocks that
// road as well.
TEST_F(TFiscalEstado, ADocumentInTheBinIsNeitherSentNorRestoredAsAnother) {
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        // A fatal assertion: if the draft did not get into the bin, the refusals expected below
        // would say nothing about it.
        ASSERT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "success");
        const size_t antes = Fake.Count(t.CaminhoEnvio);
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
        const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), antes);
    }
    // Nor recorded by an outside agent.
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    // A separate CT-e, because recording an authorisation from outside is checked on this kind
    // with its own message. The right is granted just before, so the bin is the reason left for
    // the refusal.
    const int64_t cte = CTe();
    Request(Alfa, "cte.excluir", {{"id", cte}});
    EXPECT_EQ(
        Request(
            Alfa, "cte.registrar_autorizacao", {{"id", cte}, {"chave", kChaveCTe}, {"nprot", "151260000000088"}}
        )["message"],
        "CT-e na lixeira não pode ser registrado como autorizado"
    );
}

// One bin rule for the kinds the authority answers for: a document already in the bin, under a live mark or holding
// the authority's protocol stays where it is, and the refusal writes nothing.
TEST_F(TFiscalEstado, TheBinRefusesADocumentThereAlreadyMarkedOrHoldingAProtocol) {
    // The table is kept in a variable because the loop takes references into it, and the Tipo
    // numbers of the rows below are positions in it: 0 CT-e, 1 MDF-e and 3 NF-e.
    const std::vector<TTipoDoc> tipos = Tipos();
    const struct {
        size_t Tipo;
        const char* Protocolo;  // SQL (with {0}) giving a draft the authority's protocol
        const char* Recusa;     // the refusal of that draft
    } kinds[] = {
        {0,
         "UPDATE cte.cte SET protocolo_autorizacao = '151260000000001' WHERE id = {0}",
         "CT-e com protocolo da SEFAZ não pode ser movido para lixeira: consulte a situação"},
        {0,
         "UPDATE cte.cte SET protocolo_cancelamento = '151260000000002' WHERE id = {0}",
         "CT-e com protocolo da SEFAZ não pode ser movido para lixeira: consulte a situação"},
        {1,
         "UPDATE mdfe.mdfe SET protocolo = '941250000000001' WHERE id = {0}",
         "MDF-e com protocolo da SEFAZ não pode ser movido para lixeira: consulte a situação"},
        {3,
         "UPDATE nfe.nfe SET nprot = '135250000000001' WHERE id = {0}",
         "Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento."},
    };
    // For each row the first block tests a protocol, the other two a pending send and a document
    // already in the bin. Each block makes a draft of its own, so a state left by one does not
    // affect the next.
    for (const auto& k : kinds) {
        const TTipoDoc& t = tipos[k.Tipo];
        // Compares both the status letter and the mark, since the refusal must neither move the
        // document nor clear or set a mark on it.
        const std::string estado = "status, COALESCE(em_processamento::text, '')";
        {
            SCOPED_TRACE(std::string(t.Name) + ": holding a protocol");
            const int64_t id = t.Rascunho();
            // Puts only a protocol on an otherwise ordinary draft. Its status still says draft, so
            // a bin rule that looked at the status alone would let it through.
            Put(k.Protocolo, id);
            const std::string antes = Row(t, id, estado);
            EXPECT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["message"], k.Recusa);
            EXPECT_EQ(Row(t, id, estado), antes);
            // The index entry must survive as well: a command that removed it and then refused
            // would leave the document out of the lists.
            EXPECT_NE(StatusNoIndice(t, id), "");
        }
        // Two rows of the table concern the CT-e and differ in the protocol column alone.
        // Comparing with the previous row skips the two blocks below for the second one, so they
        // run once per kind. This relies on rows of the same kind standing next to each other.
        if (&k != &kinds[0] && kinds[&k - kinds - 1].Tipo == k.Tipo) continue;
        {
            SCOPED_TRACE(std::string(t.Name) + ": awaiting a send's outcome");
            const int64_t id = t.Rascunho();
            // 'infinity' is the mark of a send whose outcome is unknown. It does not lapse, so the
            // document stays blocked until a query decides it.
            Put("UPDATE " + t.Tabela +
                    " SET em_processamento = 'infinity', aguarda_confirmacao = 'enviar' WHERE id = {0}",
                id);
            const std::string antes = Row(t, id, estado);
            const ordered_json r = Request(Alfa, t.Lixeira, Doc(t, id));
            // Uses value with a default, so an answer without a message fails the comparison
            // instead of raising an exception.
            EXPECT_NE(r.value("message", "").find("aguardando confirmação"), std::string::npos) << r;
            EXPECT_EQ(Row(t, id, estado), antes);
            EXPECT_NE(StatusNoIndice(t, id), "");
        }
        {
            SCOPED_TRACE(std::string(t.Name) + ": in the bin already");
            const int64_t id = t.Rascunho();
            // The first move to the bin has to succeed, otherwise the second attempt would be
            // refused for a different reason than the one tested.
            ASSERT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "success");
            const std::string antes = Row(t, id, estado);
            EXPECT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "error");
            EXPECT_EQ(Row(t, id, estado), antes);
        }
    }
}

// The service's reply carries one member that is far longer than it should be. What must happen
// depends on the kind: a protocol with a fixed form is rejected and the document waits, while a
// free text is kept whole.
TEST_F(TFiscalEstado, AnOverLongPeerValueKeepsTheResult) {
    for (const TTipoDoc& t : Tipos()) {
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        ordered_json reply = t.Autorizacao;
        // 150 digits: all of them are numerals, so for a protocol it is the length alone that is
        // wrong.
        const std::string longo = std::string(150, '7');
        reply[t.Longo] = longo;
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(reply, "Autorizado"));
        const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
        // An authority's protocol has 15 digits: a longer one is no protocol, and the document waits for a query.
        if (t.Longo == "nProt") {
            // The answer explains the form expected, and the row shows the wait. The send is not
            // reported as rejected, because the authority may well have authorised the document.
            EXPECT_NE(r["message"].get<std::string>().find("Protocolo deve ter 15 dígitos"), std::string::npos) << r;
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity'"), "t");
            continue;
        }
        EXPECT_EQ(r["status"], "success") << r;
        // Reached for the NFS-e only, whose long member is "protocolo". The column must return the
        // 150 characters unshortened.
        EXPECT_EQ(Row(t, id, t.ColunaLonga), longo);
    }
}

// Recording an authorisation that was obtained elsewhere changes a document without any reply to
// confirm it, so each condition is checked in turn: the right, the key part by part, its
// uniqueness, the protocol's form and its uniqueness. The same draft is used throughout, which
// works because each refusal has to leave it untouched.
TEST_F(TFiscalEstado, AnOutsideRecordNeedsTheRightAndTheDocumentsOwnKey) {
    const int64_t id = CTe();
    // Varies the key and keeps the protocol at 151260000000077. Later parts store that very number
    // in another CT-e to make the same request fail for the protocol instead.
    const auto registrar = [&](const std::string& chave) {
        return Request(Alfa, "cte.registrar_autorizacao", {{"id", id}, {"chave", chave}, {"nprot", "151260000000077"}});
    };
    // An ordinary user: refused, and the draft is still sent as usual afterwards.
    EXPECT_EQ(registrar(kChaveCTe)["message"], "Sem permissão: requer o direito de configuração");
    // concat_ws gives "A|0|" with an empty last part, so the key column holds an empty text here
    // and not NULL.
    EXPECT_EQ(Row(Tipos()[0], id, "status, situacao, chave_acesso"), "A|0|");
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    // Each key departs from kChaveCTe in one named part, and the message must name that part. The
    // order of the checks shows as well: the key for month 13 ends in 6 while its right check
    // digit is 9, yet the answer speaks of the month, so the date is examined before the digit.
    const struct {
        const char* Name;
        std::string Chave;
        const char* Message;
    } cases[] = {
        {"not 44 digits", "X", "Chave de acesso deve ter 44 dígitos"},
        {"a state code no state has",
         "00260311222333000181570010000000421000000426",
         "Chave de acesso com código de UF inválido"},
        {"another state", "51260311222333000181570010000000421000000420", "Chave de acesso de outra UF"},
        {"month 13", "35261311222333000181570010000000421000000426", "Chave de acesso com ano e mês inválidos"},
        {"another emission month",
         "35260411222333000181570010000000421000000426",
         "Chave de acesso de outro mês de emissão do documento"},
        {"another model",
         "35260311222333000181550010000000421000000427",
         "Chave de acesso de outro modelo de documento"},
        {"another issuer", "35260399888777000100570010000000421000000427", "Chave de acesso de outro emitente"},
        {"another number",
         "35260311222333000181570010000000431000000427",
         "Chave de acesso não corresponde à série e ao número do documento"},
        {"another numeric code",
         "35260311222333000181570010000000421000000434",
         "Chave de acesso com código numérico de outro documento"},
        {"a wrong check digit",
         "35260311222333000181570010000000421000000428",
         "Chave de acesso com dígito verificador inválido"},
        {"a contingency key for a CT-e of normal emission",
         "35260311222333000181570010000000425000000429",
         "Chave de acesso de outro tipo de emissão do documento"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(registrar(c.Chave)["message"], c.Message);
    }
    EXPECT_EQ(Row(Tipos()[0], id, "status, situacao, chave_acesso"), "A|0|");
    // A key another CT-e already holds is never recorded twice.
    const int64_t outro = Criar();
    // Gives the right key to a second CT-e. The request that was in order a moment ago is now
    // refused, which separates the uniqueness of a key from its correctness.
    Db().Exec(fmt::format("UPDATE cte.cte SET chave_acesso = '{}' WHERE id = {}", kChaveCTe, outro));
    EXPECT_EQ(registrar(kChaveCTe)["message"], "Chave de acesso já registrada em outro CT-e");
    // Nor a protocol another CT-e holds, for its authorisation or a cancellation; nor one of another form.
    for (const auto& [coluna, onde] :
         {std::pair{"protocolo_autorizacao", "na autorização de um CT-e"},
          std::pair{"protocolo_cancelamento", "no cancelamento de um CT-e"}}) {
        SCOPED_TRACE(coluna);
        // Clears the three columns and then sets the one under test, so the second round does not
        // still see the protocol of the first. The key is emptied too, because a key found in
        // another CT-e is refused as well and would give a different message.
        Db().ExecScript(fmt::format(
            "UPDATE cte.cte SET chave_acesso = '', protocolo_autorizacao = '', protocolo_cancelamento = '' "
            "WHERE id = {0}; UPDATE cte.cte SET {1} = '151260000000077' WHERE id = {0}",
            outro,
            coluna
        ));
        // The message tells which event holds the protocol, so the two rounds expect different
        // endings.
        EXPECT_EQ(registrar(kChaveCTe)["message"], std::string("Protocolo já registrado ") + onde);
    }
    // Frees the protocol again. Without this the success expected at the end would fail, as the
    // other CT-e would still hold that number.
    Db().Exec(fmt::format("UPDATE cte.cte SET protocolo_cancelamento = '' WHERE id = {}", outro));
    // Four ways of missing the form: letters and signs, 14 digits, 16 digits, and 14 digits
    // followed by a letter. The last has the right length of 15, so counting characters would not
    // be enough.
    for (const char* nprot : {"abc-<x>", "15126000000007", "1512600000000777", "15126000000007x"}) {
        SCOPED_TRACE(nprot);
        EXPECT_EQ(
            Request(Alfa, "cte.registrar_autorizacao", {{"id", id}, {"chave", kChaveCTe}, {"nprot", nprot}})["message"],
            "protocolo de autorização inválido: Protocolo deve ter 15 dígitos"
        );
    }
    // After all refusals the draft reads exactly as at the start, which is what allows the same
    // document to be recorded with success next.
    EXPECT_EQ(Row(Tipos()[0], id, "status, situacao, chave_acesso"), "A|0|");
    EXPECT_EQ(registrar(kChaveCTe)["status"], "success");
    // The index is brought up to date by the same command: status, key and protocol come from the
    // request, number 42 and series 1 from the document.
    EXPECT_EQ(
        Indice(id, "status_fiscal, chave, protocolo, numero, serie"),
        "AUTORIZADO|" + kChaveCTe + "|151260000000077|42|1"
    );
    // A draft without a number has no key yet.
    const int64_t semNumero = Criar();
    // Without a number there is nothing to compare the key's number with, so the command refuses
    // before it looks at anything else in the key.
    Db().Exec(fmt::format("UPDATE cte.cte SET numero = NULL WHERE id = {}", semNumero));
    EXPECT_EQ(
        Request(
            Alfa, "cte.registrar_autorizacao", {{"id", semNumero}, {"chave", kChaveCTe}, {"nprot", "151260000000078"}}
        )["message"],
        "Documento sem número não pode receber chave de acesso"
    );
    // Applies only to a document awaiting it.
    EXPECT_EQ(
        registrar(kChaveCTe)["message"], "CT-e não pode ser registrado como autorizado (situação atual: Autorizado)"
    );
}

// The plain variant: the CT-e that comes second is an ordinary draft and must remain one.
TEST_F(TFiscalEstado, TwoOutsideRecordsAtOnceNeverGiveOneProtocolToTwoCTe) {
    DoisRegistrosDeUmProtocolo(false);
}

// The same race with the second CT-e already waiting for the outcome of a send. The refusal must
// not end that wait, since the document could then be sent a second time.
TEST_F(TFiscalEstado, ARefusedOutsideRecordKeepsTheWaitForASendsOutcome) {
    DoisRegistrosDeUmProtocolo(true);
}

// What a kind needs for the tests of an unknown outcome and of writes under a mark.
struct TEspera {
    std::string Operacao;                       // aguarda_confirmacao after a send whose outcome is unknown
    ordered_json SemChave, TipoErrado, ComNul;  // a success without its key or number; a member of another type; a NUL
    std::string Consultar, CaminhoConsulta;     // the query that decides, and its path
    ordered_json ConsultaAutoriza;              // its reply naming an authorisation
    std::function<void()> Preparar;             // what the query needs of the fake beyond its reply
    std::string Fingerprint;                    // SQL (with {0}) of everything a write could change
    std::vector<std::pair<std::string, std::function<ordered_json(int64_t)>>> Escritas;  // every write, its request
    std::string Parcial = {},
                ValorParcial = {};  // what of the reply with a NUL is kept for the query: column and value
};

// Adds what the tests on lost replies need: seed rows for child lists, a read time-out that tests
// may shorten, and Esperas(), which describes for each kind the doubtful replies, the deciding
// query and the full list of write commands.
class TFiscalAguarda : public TFiscalEstado {
protected:
    void SetUp() override {
        TFiscalEstado::SetUp();
        // Child rows of every list, so that updates and deletes have something to touch.
        Db().ExecScript(R"sql(
INSERT INTO estoque.prdto (cod, codemp, nome, multemp) VALUES (4, 1, 'Serviço', 'F');
INSERT INTO servico.os (cod, codemp) VALUES (77, 1);
)sql");
    }
    // Puts the read time-out back before the base class cleans up. A test that set 300 ms would
    // otherwise leave that limit to the next one, where a slow reply would count as lost.
    void TearDown() override {
        FiscalLimitarTempoLeituraMs(0);
        TFiscalEstado::TearDown();
    }
    // Runs a statement that returns one id. It may be a SELECT of an existing child row or an
    // INSERT with RETURNING, so building some requests creates the row they will try to delete.
    int64_t Filho(const std::string& sql, int64_t id) { return std::stoll(Scalar(fmt::format(fmt::runtime(sql), id))); }

    // Has the same order as Tipos(), and tests read both with one index. The fingerprints cover
    // the document, its child lists where it has them, and its index row. The entries that need a
    // child row hold the fixture's this pointer, the others capture nothing.
    std::vector<TEspera> Esperas() {
        // Removes three members from the row's JSON before it is hashed. The mark and its
        // operation change during a send as they should, and so does the time of the last update;
        // with them in the hash, an ordinary send would look like an unwanted write.
        const std::string semMarca = "- 'em_processamento' - 'aguarda_confirmacao' - 'atualizado_em'";
        // The doubled braces survive this first formatting as {0}, which the test later fills with
        // the document's id. Sorting by id makes the text independent of the order in which the
        // database returns the rows, so equal content gives an equal hash.
        const auto linhas = [&](const std::string& tabela, const std::string& fk) {
            return fmt::format(
                "(SELECT string_agg(to_jsonb(y)::text, ',' ORDER BY y.id) FROM {} y WHERE y.{} = {{0}})", tabela, fk
            );
        };
        // Takes the index row without its update time, for the same reason as in the document. The
        // table is shared between the kinds, so the kind is part of the condition.
        const auto indice = [&](const std::string& tipo) {
            return fmt::format(
                "(SELECT string_agg((to_jsonb(f) - 'atualizado_em')::text, ',') FROM fiscal.documento f "
                "WHERE f.tipo = '{}' AND f.id_documento = {{0}})",
                tipo
            );
        };
        // The answer the service gives when asked to generate the CT-e's XML. After a lost send
        // the CT-e has no key stored, and the query needs one; the infCte Id of this XML supplies
        // it.
        const ordered_json xmlCTe = {{"xmlAssinado", "<CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe>"}};
        return {
            // CT-e
            {"enviar",
             {{"cStat", "100"}, {"nProt", "151260000000001"}},
             {{"cStat", 100}, {"chCTe", kChaveCTe}, {"nProt", "151260000000001"}},
             {{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", std::string("PR\0O5", 5)}},
             "cte.consultar",
             "/cte/consultar",
             {{"cStat", "100"}, {"nProt", "151260000000001"}, {"xMotivo", "Autorizado"}},
             [this, xmlCTe] { Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok(xmlCTe)); },
             "SELECT md5(concat_ws('|', (SELECT (to_jsonb(x) " + semMarca + ")::text FROM cte.cte x WHERE id = {0}), " +
                 linhas("cte.cte_documento", "id_cte") + ", " + linhas("cte.cte_veiculo", "id_cte") + ", " +
                 linhas("cte.cte_condutor", "id_cte") + ", " + linhas("cte.cte_componente_valor", "id_cte") + ", " +
                 linhas("cte.cte_seguro", "id_cte") + ", " + indice("CTE") + "))",
             {{"cte.salvar",
               [](int64_t id) {
                   // Overrides the draft's usual request with its id and a new value. The
                   // fingerprint contains the whole row, so the changed value of 9 would show if
                   // the save went through.
                   return TCTeDbTest::Rascunho({{"id", id}, {"valor_total", "9"}});
               }},
              {"cte.excluir",
               [](int64_t id) {
                   return ordered_json{{"id", id}};
               }},
              {"cte.documento.inserir",
               [](int64_t id) {
                   return ordered_json{
                       {"id_cte", id}, {"chave", "1"}, {"numero", "2"}, {"valor_total", "1"}, {"peso_bruto", "1"}};
               }},
              {"cte.documento.atualizar",
               [this](int64_t id) {
                   // Looks up the referenced document that CTe() inserted. The request is built
                   // while the draft is still free, so the id is valid by the time the refused
                   // call is made.
                   return ordered_json{
                       {"id", Filho("SELECT id FROM cte.cte_documento WHERE id_cte = {}", id)},
                       {"chave", "X"},
                       {"numero", "3"},
                       {"valor_total", "1"},
                       {"peso_bruto", "1"}};
               }},
              {"cte.documento.excluir",
               [this](int64_t id) {
                   return ordered_json{{"id", Filho("SELECT id FROM cte.cte_documento WHERE id_cte = {}", id)}};
               }},
              {"cte.veiculo.inserir",
               [](int64_t id) {
                   return ordered_json{{"id_cte", id}, {"placa", "ABC1234"}};
               }},
              {"cte.veiculo.excluir",
               [this](int64_t id) {
                   // Creates the vehicle first and answers with its id. Callers must build this
                   // request before they take the fingerprint, otherwise the insert itself would
                   // count as a change.
                   return ordered_json{
                       {"id", Filho("INSERT INTO cte.cte_veiculo (id_cte, placa) VALUES ({}, 'X') RETURNING id", id)}};
               }},
              {"cte.condutor.inserir",
               [](int64_t id) {
                   return ordered_json{{"id_cte", id}, {"nome", "Motorista"}};
               }},
              {"cte.condutor.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id", Filho("INSERT INTO cte.cte_condutor (id_cte, nome) VALUES ({}, 'M') RETURNING id", id)}};
               }},
              {"cte.componente.inserir",
               [](int64_t id) {
                   return ordered_json{{"id_cte", id}, {"nome", "FRETE"}, {"valor", "10"}};
               }},
              {"cte.componente.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho(
                            "INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES ({}, 'F', 1) RETURNING "
                            "id",
                            id
                        )}};
               }},
              {"cte.seguro.inserir",
               [](int64_t id) {
                   return ordered_json{{"id_cte", id}, {"nome_seg", "Seguradora"}};
               }},
              {"cte.seguro.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho(
                            "INSERT INTO cte.cte_seguro (id_cte, seguradora_nome) VALUES ({}, 'S') RETURNING id", id
                        )}};
               }},
              {"cte.registrar_autorizacao",
               [](int64_t id) {
                   // The outside record is listed as a write as well, because it would store a key
                   // and a protocol. The protocol ends in 079, a number the replies of this table
                   // do not use.
                   return ordered_json{{"id", id}, {"chave", kChaveCTe}, {"nprot", "151260000000079"}};
               }},
              {"cte.restaurar",
               [](int64_t id) {
                   return ordered_json{{"id", id}};
               }},
              {"cte.cce",
               [](int64_t id) {
                   // A correction letter is an event and not an edit of the CT-e. It still belongs
                   // in the list because it must be refused while a send is out; the test on
                   // authorised documents treats it apart.
                   return ordered_json{{"id", id}, {"correcoes", ordered_json::array({{{"campo", "xObs"}}})}};
               }}},
             "chave_acesso",
             kChaveCTe},
            // MDF-e
            {"enviar",
             {{"cStat", 100}, {"nProt", "941250000000001"}},
             {{"cStat", "100"}, {"chMDFe", "K1"}, {"nProt", "941250000000001"}},
             {{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", std::string("P\0", 2)}},
             "mdfe.consultar",
             "/mdfe/consultar",
             {{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000001"}},
             [] {},
             "SELECT md5(concat_ws('|', (SELECT (to_jsonb(x) " + semMarca +
                 ")::text FROM mdfe.mdfe x WHERE id = {0}), " + linhas("mdfe.mdfe_condutor", "idmdfe") + ", " +
                 linhas("mdfe.mdfe_veic_reboque", "idmdfe") + ", " + linhas("mdfe.mdfe_nfe", "idmdfe") + ", " +
                 linhas("mdfe.mdfe_cte", "idmdfe") + ", " + linhas("mdfe.mdfe_nf", "idmdfe") + ", " +
                 linhas("mdfe.mdfe_percurso", "idmdfe") + ", " + linhas("mdfe.mdfe_parcela", "idmdfe") + ", " +
                 linhas("mdfe.mdfe_componente", "idmdfe") + ", " +
                 "(SELECT string_agg(to_jsonb(c)::text, ',') FROM mdfe.ciot_dados c WHERE c.idmdfe = {0}), " +
                 indice("MDFE") + "))",
             {{"mdfe.salvar",
               [](int64_t id) {
                   return ordered_json{{"id", id}, {"placa", "XYZ9999"}};
               }},
              {"mdfe.excluir",
               [](int64_t id) {
                   return ordered_json{{"id", id}};
               }},
              {"mdfe.condutor.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"nome", "M"}};
               }},
              {"mdfe.condutor.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho("INSERT INTO mdfe.mdfe_condutor (idmdfe, nome) VALUES ({}, 'M') RETURNING id", id)}};
               }},
              {"mdfe.reboque.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"placa", "R"}};
               }},
              {"mdfe.reboque.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho("INSERT INTO mdfe.mdfe_veic_reboque (idmdfe, placa) VALUES ({}, 'R') RETURNING id", id)}};
               }},
              {"mdfe.nfe.inserir",
               [](int64_t id) {
                   // References the NF-e key of this document set, which has the correct form. A
                   // refusal can thus be put down to the mark and not to the content of the
                   // request.
                   return ordered_json{{"idmdfe", id}, {"chnfe", kChaveNFeEstado}};
               }},
              {"mdfe.nfe.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id", Filho("INSERT INTO mdfe.mdfe_nfe (idmdfe, chnfe) VALUES ({}, '1') RETURNING id", id)}};
               }},
              {"mdfe.cte.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"chcte", kChaveCTe}};
               }},
              {"mdfe.cte.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id", Filho("INSERT INTO mdfe.mdfe_cte (idmdfe, chcte) VALUES ({}, '1') RETURNING id", id)}};
               }},
              {"mdfe.nf.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"nnf", "1"}};
               }},
              {"mdfe.nf.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id", Filho("INSERT INTO mdfe.mdfe_nf (idmdfe, nnf) VALUES ({}, '1') RETURNING id", id)}};
               }},
              {"mdfe.percurso.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"nome", "MG"}};
               }},
              {"mdfe.percurso.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho("INSERT INTO mdfe.mdfe_percurso (idmdfe, nome) VALUES ({}, 'GO') RETURNING id", id)}};
               }},
              {"mdfe.parcela.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"vparcela", 10}};
               }},
              {"mdfe.parcela.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho("INSERT INTO mdfe.mdfe_parcela (idmdfe, nparcela) VALUES ({}, 2) RETURNING id", id)}};
               }},
              {"mdfe.componente.inserir",
               [](int64_t id) {
                   return ordered_json{{"idmdfe", id}, {"vcomp", 10}};
               }},
              {"mdfe.componente.excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho("INSERT INTO mdfe.mdfe_componente (idmdfe, tpcomp) VALUES ({}, '01') RETURNING id", id)}};
               }},
              {"mdfe.ciot_dados_salvar",
               [](int64_t id) {
                   // The CIOT data live in a table of their own, which the MDF-e fingerprint reads
                   // apart from the other lists.
                   return ordered_json{{"id", id}, {"operacao", {{"transporte", "proprio"}}}};
               }},
              {"mdfe.gerar_ciot",
               [](int64_t id) {
                   return ordered_json{{"id", id}};
               }}},
             "chavemdfe",
             kChaveMDFe},
            // NFS-e
            {"enviar",
             {{"protocolo", "PROT-1"}, {"codigo_verificacao", "ABC"}},
             {{"numero_nfse", 2025000001}, {"protocolo", "PROT-1"}},
             {{"numero_nfse", "2025000001"}, {"protocolo", std::string("PR\0O5", 5)}},
             "nfse.consultar",
             "/nfse/consultar",
             {{"numero_nfse", "2025000001"}, {"protocolo", "PROT-1"}, {"codigo_verificacao", "ABC"}},
             [] {},
             "SELECT md5(concat_ws('|', (SELECT (to_jsonb(x) " + semMarca +
                 ")::text FROM nfse.nfse x WHERE id = {0}), " + indice("NFSE") + "))",
             {{"nfse.salvar",
               [](int64_t id) {
                   // Service 4 is the product row added by this fixture's set-up, so the save
                   // names a service that exists.
                   return ordered_json{{"id", id}, {"tomador_razao", "Outro"}, {"srv_idsrv", 4}};
               }},
              {"nfse.excluir",
               [](int64_t id) {
                   return ordered_json{{"id", id}};
               }}},
             "numero_nfse",
             "2025000001"},
            // NF-e
            {"transmitir",
             {{"cStat", 100}, {"chNFe", kChaveNFeEstado}},
             {{"cStat", 100}, {"chNFe", 35250311}, {"nProt", "135250000000001"}},
             {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", std::string("135\0", 4)}},
             "nfe.atualizar_status",
             "/nfe/consultar",
             {{"cStat", 100}, {"nProt", "135250000000001"}, {"xMotivo", "Autorizado"}},
             [] {},
             "SELECT md5(concat_ws('|', (SELECT (to_jsonb(x) " + semMarca + ")::text FROM nfe.nfe x WHERE id = {0}), " +
                 linhas("nfe.nfeprod", "idnfe") + ", " + linhas("nfe.nfeduplicatas", "idnfe") + ", " + indice("NFE") +
                 "))",
             {{"nfe.atualizar",
               [](int64_t id) {
                   // A complete set of the fields this command is given here. On an authorised
                   // NF-e the same request answers without an error and reports that nothing was
                   // altered.
                   return ordered_json{
                       {"nfe_id", id}, {"natop", "Venda"}, {"demi", "2025-03-01"}, {"dsaient", "2025-03-01"}};
               }},
              {"nfe.excluir",
               [](int64_t id) {
                   return ordered_json{{"nfe_id", id}};
               }},
              {"nfe.item_inserir",
               [](int64_t id) {
                   return ordered_json{{"idnfe", id}, {"nomeprd", "Item"}};
               }},
              {"nfe.item_atualizar",
               [this](int64_t id) {
                   // The item is inserted when the request is built, and the update then tries to
                   // rename it from 'I' to 'Outro'. The item list is part of the fingerprint, so
                   // the new name would change the hash.
                   return ordered_json{
                       {"item_id", Filho("INSERT INTO nfe.nfeprod (idnfe, nomeprd) VALUES ({}, 'I') RETURNING id", id)},
                       {"nomeprd", "Outro"}};
               }},
              {"nfe.item_excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"item_id",
                        Filho("INSERT INTO nfe.nfeprod (idnfe, nomeprd) VALUES ({}, 'I') RETURNING id", id)}};
               }},
              {"nfe.duplicata_inserir",
               [](int64_t id) {
                   return ordered_json{{"nfe_id", id}, {"dtavnc", "2025-04-01"}, {"vlrprc", 10}};
               }},
              {"nfe.duplicata_excluir",
               [this](int64_t id) {
                   return ordered_json{
                       {"id",
                        Filho(
                            "INSERT INTO nfe.nfeduplicatas (idnfe, dtavnc, vlrprc) VALUES ({}, '2025-04-01', 1) "
                            "RETURNING id",
                            id
                        )}};
               }},
              {"nfe.removerassinatura",
               [](int64_t id) {
                   return ordered_json{{"nfe_id", id}};
               }},
              {"nfe.assinar",
               [](int64_t id) {
                   return ordered_json{{"nfe_id", id}};
               }}}},
        };
    }
};

// Per kind (CT-e, MDF-e, NFS-e, NF-e): a reply by which the authority received the document and gives its verdict
// later, and a query's reply that names no verdict.
const ordered_json kPendente[] = {
    {{"cStat", "105"}, {"xMotivo", "Lote em processamento"}},
    {{"cStat", 103}, {"xMotivo", "Lote recebido com sucesso"}},
    {{"error", "E10 Lote ainda em processamento"}},
    {{"cStat", 105}, {"xMotivo", "Lote em processamento"}},
};
// These codes say that the service is down, not what became of the document. The NFS-e has no
// numeric code, so its row uses a state in words. In the CT-e row the code is text and in the
// others a number, as in the replies each family gives elsewhere in these tests.
const ordered_json kParalisado[] = {
    {{"cStat", "108"}, {"xMotivo", "Servico paralisado momentaneamente"}},
    {{"cStat", 109}, {"xMotivo", "Servico paralisado sem previsao"}},
    {{"situacao", "EM_PROCESSAMENTO"}},
    {{"cStat", 108}, {"xMotivo", "Servico paralisado momentaneamente"}},
};

// Per kind: a send's verdict in the family's own words, nested, as an error envelope may carry it.
const ordered_json kAceiteProprio[] = {
    {{"retorno", {{"protCTe", {{"infProt", {{"cStat", "100"}, {"nProt", "135260000077777"}}}}}}}},
    {{"protMDFe", {{"infProt", {{"cStat", 100}}}}}},
    {{"lote", {{"numero_nfse", "2026000077"}, {"codigo_verificacao", "ABCD1234"}, {"situacao", "AUTORIZADA"}}}},
    {{"retEnviNFe", {{"protNFe", {{"infProt", {{"cStat", 100}, {"nProt", "135260000088881"}}}}}}}},
};
// Per kind: a send's rejection beside an authorisation the reply names deeper.
const ordered_json kRecusaComRegistro[] = {
    {{"cStat", "611"},
     {"xMotivo", "Rejeicao"},
     {"protCTe", {{"infProt", {{"cStat", "100"}, {"nProt", "135260000077777"}}}}}},
    {{"cStat", 611},
     {"xMotivo", "Rejeicao"},
     {"protMDFe", {{"infProt", {{"cStat", 100}, {"nProt", "958260000000009"}}}}}},
    {{"situacao", "REJEITADA"}, {"nfse", {{"numero_nfse", "2026000096"}}}},
    {{"cStat", 611},
     {"xMotivo", "Rejeicao"},
     {"protNFe", {{"infProt", {{"cStat", 100}, {"nProt", "135260000088881"}}}}}},
};
// Per kind: a query's "not found" beside an authorisation it names elsewhere in the reply (nested, or at its top).
const ordered_json kNaoConstaComRegistro[][2] = {
    {{{"cStat", "217"},
      {"xMotivo", "nao consta"},
      {"protCTe", {{"infProt", {{"cStat", "100"}, {"nProt", "135260000077777"}}}}}},
     {{"cStat", "217"}, {"nProt", "135260000077777"}}},
    {{{"cStat", 217}, {"chMDFe", kChaveMDFe}, {"nProt", "958260000000001"}},
     {{"cStat", 217}, {"protMDFe", {{"infProt", {{"cStat", 100}}}}}}},
    {{{"situacao", "NAO_ENCONTRADA"}, {"nfse", {{"numero_nfse", "2026000095"}, {"codigo_verificacao", "X1"}}}},
     {{"situacao", "NAO_ENCONTRADA"}, {"xml", "<CompNfse><Nfse><Numero>2026000095</Numero></Nfse></CompNfse>"}}},
    {{{"cStat", 217}, {"retConsSitNFe", {{"protNFe", {{"infProt", {{"cStat", 100}, {"nProt", "135260000088881"}}}}}}}},
     {{"cStat", 217}, {"nProt", "135260000088881"}}},
};
// Per kind: a send's reply whose own code is a rejection while it carries an authorisation deeper, or a protocol
// beside it (the NFS-e, which has no code, a reply naming no number).
const ordered_json kRejeicaoSobreAutorizacao[] = {
    {{"cStat", "611"},
     {"xMotivo", "Rejeicao"},
     {"protCTe", {{"infProt", {{"cStat", "100"}, {"nProt", "151260000000009"}}}}}},
    {{"cStat", 611},
     {"xMotivo", "Rejeicao"},
     {"protMDFe", {{"infProt", {{"cStat", 100}, {"nProt", "941250000000009"}}}}}},
    {{"situacao", "EM_PROCESSAMENTO"}},
    {{"cStat", 611},
     {"xMotivo", "Rejeicao"},
     {"protNFe", {{"infProt", {{"cStat", 100}, {"nProt", "135250000000009"}}}}}},
};
// A rejection code and a protocol contradict each other: 539 says the document was refused, while
// a protocol is given to something that was registered. Neither half can be believed alone, so a
// send that gets this reply has to wait. The NFS-e has no such pair and takes a state that is
// still open.
const ordered_json kRejeicaoComProtocolo[] = {
    {{"cStat", "539"}, {"xMotivo", "Rejeicao"}, {"nProt", "151260000000009"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao"}, {"nProt", "941250000000009"}},
    {{"situacao", "EM_PROCESSAMENTO"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao"}, {"nProt", "135250000000009"}},
};

// Per kind: the authority already holds the number under another key (an earlier send whose reply was lost).
const ordered_json kDuplicidadeOutraChave[] = {
    {{"cStat", "539"}, {"xMotivo", "Rejeicao: Duplicidade de CT-e com diferenca na Chave de Acesso"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao: Duplicidade de MDF-e com diferenca na Chave de Acesso"}},
    {{"situacao", "EM_PROCESSAMENTO"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao: Duplicidade de NF-e com diferenca na Chave de Acesso"}},
};

// Per kind: what an error envelope names when the authority already holds the document under another key (the
// NFS-e's in the municipality's words).
const ordered_json kDuplicidadeNoEnvelope[] = {
    {{"cStat", "539"}, {"xMotivo", "Rejeicao: Duplicidade de CT-e com diferenca na Chave de Acesso"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao: Duplicidade de MDF-e com diferenca na Chave de Acesso"}},
    {{"codigo", "E10"}, {"mensagem", "RPS ja informado"}},
    {{"cStat", 539}, {"xMotivo", "Rejeicao: Duplicidade de NF-e com diferenca na Chave de Acesso"}},
};

// Goes through some forty replies from which the outcome of a send cannot be told, and holds each
// to the same rule: the document is marked as waiting, a resend and the bin are refused without a
// call, and the query then settles it. Treating one of these replies as a rejection would allow a
// second send of a document the authority may already hold.
TEST_F(TFiscalAguarda, AnUnknownOutcomeWaitsForAQueryAndIsNeverSentTwice) {
    FiscalLimitarTempoLeituraMs(300);  // a reply later than this is a reply lost
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // One index serves the table of kinds, the table of waits and the arrays of replies, so all of
    // them must list the kinds in the same order.
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        // Built anew for each kind, because most replies are made from that kind's own
        // authorisation or from the entry with the same index in the arrays above.
        const struct {
            const char* Name;
            TFakeReply Reply;
            bool Tardia;
            // A name here limits the row to one kind, since municipal codes such as E10 or the
            // wording of one family mean nothing to the others. The default nullptr lets the
            // remaining rows run for all four.
            const char* SoTipo = nullptr;  // a reply in one family's own words: only that family's row
        } comportamentos[] = {
            {"a reply later than the read time-out", TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao)), true},
            {"the connection closed without a reply", TFakeVexaFiscal::Closed(), false},
            {"a NUL in a member", TFakeVexaFiscal::Ok(e.ComNul), false},
            {"a member of another JSON type", TFakeVexaFiscal::Ok(e.TipoErrado), false},
            {"a success without its key or number", TFakeVexaFiscal::Ok(e.SemChave), false},
            {"an unreadable reply", TFakeVexaFiscal::Html(502), false},
            {"a gateway's 504 over a JSON body", TFakeVexaFiscal::Json(504, {{"detail", "upstream timed out"}}), false},
            {"a gateway's 503 over the envelope",
             TFakeVexaFiscal::Json(503, {{"status", "error"}, {"message", "Service Unavailable"}}),
             false},
            {"the authority's fields without the envelope", TFakeVexaFiscal::Json(200, t.Autorizacao), false},
            {"an HTTP error over a success envelope",
             TFakeVexaFiscal::Json(409, {{"status", "success"}, {"data", t.Autorizacao}}),
             false},
            {"a status the envelope does not know",
             TFakeVexaFiscal::Json(200, {{"status", "processing"}, {"data", kPendente[k]}}),
             false},
            {"an empty success", TFakeVexaFiscal::Ok(), false},
            {"a success whose data is null", TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", nullptr}}), false},
            {"a success whose data is a list",
             TFakeVexaFiscal::Json(200, {{"status", "success"}, {"data", ordered_json::array()}}),
             false},
            {"a success whose data is a text",
             TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", "Autorizado"}}),
             false},
            {"a code by which the verdict comes later", TFakeVexaFiscal::Ok(kPendente[k]), false},
            {"a rejection code over a nested authorisation", TFakeVexaFiscal::Ok(kRejeicaoSobreAutorizacao[k]), false},
            {"a rejection code beside a protocol", TFakeVexaFiscal::Ok(kRejeicaoComProtocolo[k]), false},
            {"the number registered under another key", TFakeVexaFiscal::Ok(kDuplicidadeOutraChave[k]), false},
            {"an error envelope carrying the authorisation",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Falha interna"}, {"data", t.Autorizacao}}),
             false},
            // What a send counts as registered, in every shape a reply may name it, inside an error envelope.
            {"an error envelope naming a duplicate",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Duplicidade"}, {"data", {{"cStat", 204}}}}),
             false},
            {"an error envelope naming a denial",
             TFakeVexaFiscal::Json(
                 200, {{"status", "error"}, {"message", "Uso Denegado"}, {"data", {{"cStat", "302"}}}}
             ),
             false},
            {"an error envelope naming the code as a decimal text",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"data", {{"cStat", "100.0"}}}}),
             false},
            {"an error envelope naming the code beside its data",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"cStat", 100}, {"nProt", "135260000000001"}}),
             false},
            {"an error envelope nesting the code",
             TFakeVexaFiscal::Json(
                 400, {{"status", "error"}, {"data", {{"retorno", {{"cStat", 100}, {"nProt", "135260000000001"}}}}}}
             ),
             false},
            {"an error envelope naming the code in lower case",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"data", {{"cstat", 100}}}}),
             false},
            {"an error envelope whose XML records the authorisation",
             TFakeVexaFiscal::Json(
                 400,
                 {{"status", "error"},
                  {"data",
                   {{"xml", "<protNFe><infProt><cStat>100</cStat><nProt>135260000000001</nProt></infProt></protNFe>"}}}}
             ),
             false},
            {"a rejection beside an authorisation named deeper", TFakeVexaFiscal::Ok(kRecusaComRegistro[k]), false},
            {"an error envelope naming the verdict in the family's own words",
             TFakeVexaFiscal::Json(
                 400, {{"status", "error"}, {"message", "Lote com erro"}, {"data", kAceiteProprio[k]}}
             ),
             false},
            {"a success envelope's error status naming the verdict in the family's own words",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "x"}, {"data", kAceiteProprio[k]}}),
             false},
            // The authority already holds the document, or answers another flow's code, inside an error envelope:
            // in its data, beside it, in an error object, as a number or as text.
            {"an error envelope naming the number under another key",
             TFakeVexaFiscal::Json(
                 400, {{"status", "error"}, {"message", "Rejeicao"}, {"data", kDuplicidadeNoEnvelope[k]}}
             ),
             false},
            {"an error envelope naming a duplicate in its error object",
             TFakeVexaFiscal::Json(
                 422,
                 {{"status", "error"},
                  {"message", "Rejeicao"},
                  {"error", {{"cStat", "204"}, {"xMotivo", "Rejeicao: Duplicidade de NF-e"}}}}
             ),
             false},
            {"an error envelope naming a duplicate beside its data",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao"}, {"cStat", " 204 "}}),
             false},
            {"an error envelope naming a cancellation's code",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Rejeicao"}, {"data", {{"cStat", 101}}}}),
             false},
            {"a success naming a cancellation's code",
             TFakeVexaFiscal::Ok(
                 {{"cStat", k == 0 ? ordered_json("101") : ordered_json(101)},
                  {"xMotivo", "Cancelamento de NF-e homologado"}}
             ),
             false},
            // The municipality's E10 (the RPS already sent, its note issued), wherever and however a reply says it.
            {"E10 in a second entry of the error list",
             TFakeVexaFiscal::Json(
                 400,
                 {{"status", "error"},
                  {"message", "Lote com erro"},
                  {"data",
                   {{"erros",
                     {{{"codigo", "E160"}, {"mensagem", "CNAE invalido"}},
                      {{"codigo", "E10"}, {"mensagem", "RPS ja informado"}}}}}}}
             ),
             false,
             "NFS-e"},
            {"E10 among the messages",
             TFakeVexaFiscal::Json(
                 200,
                 {{"status", "error"},
                  {"message", "Lote rejeitado"},
                  {"data", {{"mensagens", {"Lote recebido", "E10 - RPS já informado"}}}}}
             ),
             false,
             "NFS-e"},
            {"E10 among the warnings",
             TFakeVexaFiscal::Json(
                 400,
                 {{"status", "error"}, {"data", {{"alertas", {{{"Codigo", "E10"}, {"Mensagem", "Nota emitida"}}}}}}}
             ),
             false,
             "NFS-e"},
            {"E10 in a nested error list",
             TFakeVexaFiscal::Json(
                 400, {{"status", "error"}, {"data", {{"retorno", {{"erros", {{"erro", {{"codigo", "E10"}}}}}}}}}}
             ),
             false,
             "NFS-e"},
            {"E10 as a number",
             TFakeVexaFiscal::Json(
                 400,
                 {{"status", "error"},
                  {"message", "RPS ja informado"},
                  {"data", {{"erros", {{{"codigo", 10}, {"mensagem", "RPS ja informado"}}}}}}}
             ),
             false,
             "NFS-e"},
            {"E10 in lower case in the envelope's error",
             TFakeVexaFiscal::Json(
                 400, {{"status", "error"}, {"error", {{"codigo", "e10"}, {"mensagem", "rps ja informado"}}}}
             ),
             false,
             "NFS-e"},
            {"E10 beside a number in a success",
             TFakeVexaFiscal::Ok({{"numero_nfse", "2025000001"}, {"mensagens", {"E10 RPS ja informado"}}}),
             false,
             "NFS-e"},
            // A duplicate named only in the text of an error envelope, as the authority writes it.
            {"a duplicate's code in the message only",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao 204: Duplicidade de MDF-e"}}),
             false,
             "MDF-e"},
            {"a duplicate named in the message beside its receipt",
             TFakeVexaFiscal::Json(
                 200, {{"status", "error"}, {"message", "Duplicidade de MDF-e [nRec:941000000012345]"}}
             ),
             false,
             "MDF-e"},
            {"a duplicate named in upper case in the motive",
             TFakeVexaFiscal::Json(
                 200, {{"status", "error"}, {"message", "Falha"}, {"data", {{"xMotivo", "DUPLICIDADE DE CT-E"}}}}
             ),
             false,
             "CT-e"},
            {"a duplicate's code in the message of an NF-e",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao 204 : Duplicidade de NF-e"}}),
             false,
             "NF-e"},
        };
        // Each reply gets a document of its own. The last step of a case authorises its document,
        // so reusing it would make the next send fail for being authorised already.
        for (const auto& c : comportamentos) {
            if (c.SoTipo && std::string_view(c.SoTipo) != t.Name) continue;
            SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
            const int64_t id = t.Rascunho();
            Fake.Reply(t.CaminhoEnvio, c.Reply);
            const size_t antes = Fake.Count(t.CaminhoEnvio);
            // Answers with an error in every case of the table, even where the reply was a success
            // envelope. The message has to send the user to the query and must not read as a
            // rejection.
            const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
            // The late reply is let go only after the command has given up at 300 ms. It then
            // arrives at nobody, and the fake is free for the next request.
            if (c.Tardia) Fake.ReleaseHeld();
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
            // The pair expected is "t|enviar", or "t|transmitir" for the NF-e. The infinite mark
            // keeps the wait from lapsing, and the operation says which event the later query has
            // to decide.
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
            // What of a reply with a NUL can be stored is stored with the wait.
            if (std::string_view(c.Name) == "a NUL in a member" && !e.Parcial.empty()) {
                // In the tables above this applies to the CT-e, the MDF-e and the NFS-e. Their key
                // or number arrived intact although the protocol held a NUL, and keeping it gives
                // the query something to ask by.
                EXPECT_EQ(Row(t, id, e.Parcial), e.ValorParcial);
            }
            // A resend, a save and the bin are refused with a message that says to query; nothing goes out again.
            Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
            // The fake would now authorise the document, so if this second send got through it
            // would succeed. The refusal and the unchanged count show that it was stopped
            // beforehand.
            const ordered_json reenvio = Request(Alfa, t.Enviar, Doc(t, id));
            EXPECT_EQ(
                reenvio["message"].get<std::string>().find(
                    std::string(t.Name) + " aguardando confirmação do VexaFiscal: consulte a situação"
                ) != std::string::npos,
                true
            ) << reenvio;
            EXPECT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "error");
            // One request was counted for the first send and none since. This is the central
            // promise of the test, as two sends of one document could end in two registrations.
            EXPECT_EQ(Fake.Count(t.CaminhoEnvio), antes + 1);
            // The query decides: the authorisation it names is stored and the wait ends.
            e.Preparar();
            Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Consulta"));
            // The query is the road out of the wait. Its reply names an authorisation, and from
            // here on the document has to look like one that was authorised directly.
            const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
            EXPECT_EQ(q["status"], "success") << q;
            EXPECT_EQ(StatusNoIndice(t, id), "AUTORIZADO");
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
            // Even the successful query must not have repeated the send in the background, so the
            // count still stands at one more than before the case.
            EXPECT_EQ(Fake.Count(t.CaminhoEnvio), antes + 1);
        }
    }
}

// The opposite of a deciding query: replies that tell nothing certain about the document. The wait
// must outlast each of them, because ending it would reopen the road to a second send, and
// recording a verdict would invent one.
TEST_F(TFiscalAguarda, AQueryThatLearnsNothingKeepsTheDocumentWaiting) {
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        const int64_t id = t.Rascunho();
        // Closing the connection without a reply is the plainest way to an unknown outcome. The
        // request itself did arrive and is counted, so the number taken below already includes it.
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
        Request(Alfa, t.Enviar, Doc(t, id));
        const size_t enviados = Fake.Count(t.CaminhoEnvio);
        // Sets up what the query needs apart from its reply. For the CT-e this is the generated
        // XML from which it takes the key; for the other kinds it does nothing.
        e.Preparar();
        const struct {
            const char* Name;
            TFakeReply Reply;
        } consultas[] = {
            {"the service paralysed, or a batch in processing", TFakeVexaFiscal::Ok(kParalisado[k], "Consulta")},
            {"a code by which the verdict comes later", TFakeVexaFiscal::Ok(kPendente[k], "Consulta")},
            {"an error of the service", TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Falha"}})},
            {"a gateway's 503 over a JSON body", TFakeVexaFiscal::Json(503, {{"detail", "Service Unavailable"}})},
            {"a verdict without the envelope", TFakeVexaFiscal::Json(200, e.ConsultaAutoriza)},
            {"the connection closed", TFakeVexaFiscal::Closed()},
            {"a NUL", TFakeVexaFiscal::Ok({{"cStat", std::string("10\0", 3)}, {"numero_nfse", std::string("1\0", 2)}})},
            {"members of other types", TFakeVexaFiscal::Ok({{"cStat", true}, {"numero_nfse", 5}})},
            {"a success naming nothing", TFakeVexaFiscal::Ok(ordered_json::object(), "Consulta")},
            {"the batch's protocol only",
             TFakeVexaFiscal::Ok(
                 {{"protocolo", "2026000123"}, {"situacao_lote", "2"}, {"mensagem", "Lote aguardando processamento"}}
             )},
            {"not found, beside an authorisation named deeper", TFakeVexaFiscal::Ok(kNaoConstaComRegistro[k][0])},
            {"not found, beside an authorisation named otherwise", TFakeVexaFiscal::Ok(kNaoConstaComRegistro[k][1])},
            {"the document's key, code and XML without its number or verdict",
             TFakeVexaFiscal::Ok(
                 {{"chave_nfse", "35503081234"},
                  {"codigo_verificacao", "ABC123"},
                  {"xml_nfse", "<CompNfse><Nfse><InfNfse><Numero>77</Numero></InfNfse></Nfse></CompNfse>"}}
             )},
        };
        // All replies are tried on the same document in turn. That works only because each one
        // leaves the wait as it was, and so a reply that wrongly decided something would also
        // upset the cases after it.
        for (const auto& c : consultas) {
            SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
            Fake.Reply(e.CaminhoConsulta, c.Reply);
            const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
            EXPECT_EQ(q["status"], "error") << q;
            // Both the mark and the operation are compared. Losing the operation while the mark
            // stays would leave a document that is blocked without saying what it is waiting for.
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
            Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
            EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "error");
            // The send path had been given a success just before, so an unwanted request would be
            // both counted here and answered with an authorisation.
            EXPECT_EQ(Fake.Count(t.CaminhoEnvio), enviados);
        }
    }
}

TEST_F(TFiscalAguarda, AQueryThatFindsNothingLetsTheSameDocumentGoOutAgain) {
    // The authority (or the municipality) holds no document of that identity: the wait ends, the draft may be sent
    // again, and it goes out with the same key code and number.
    const std::vector<TTipoDoc> tipos = Tipos();
    // Supplies for each kind the query, its path and the preparation. The replies that say "not
    // found" are given apart, below, since the table itself holds the authorising ones.
    const std::vector<TEspera> esperas = Esperas();
    // The MDF-e's reply names the key it looked for. Another test shows that the same code without
    // the key, or with a different one, does not end this kind's wait.
    const ordered_json naoEncontrado[] = {
        {{"cStat", "217"}, {"xMotivo", "CT-e não consta"}},
        {{"cStat", 217}, {"chMDFe", kChaveMDFe}, {"xMotivo", "MDF-e não consta"}},  // names the key it looked for
        {{"situacao", "NAO_ENCONTRADA"}},  // the municipality holds no NFS-e of the RPS
        {{"cStat", 217}, {"xMotivo", "NF-e não consta"}},
    };
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
        Request(Alfa, t.Enviar, Doc(t, id));
        // Keeps the body of the first send, which reached the service although its reply was lost.
        // It is compared with the second send to show that the document was not renumbered in
        // between.
        const ordered_json primeiro = Fake.LastBody(t.CaminhoEnvio);
        esperas[k].Preparar();
        Fake.Reply(esperas[k].CaminhoConsulta, TFakeVexaFiscal::Ok(naoEncontrado[k], "Consulta"));
        // Here "success" means that the query reached a decision, not that the document was
        // authorised: the authority holds nothing, so the mark goes and the draft is free again.
        EXPECT_EQ(Request(Alfa, esperas[k].Consultar, Doc(t, id))["status"], "success");
        EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
        // The resend is now legitimate and must go through. If the wait had been ended in the mark
        // alone but not in the operation, this is where it would show.
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "success");
        const ordered_json segundo = Fake.LastBody(t.CaminhoEnvio);
        // The same identity both times: the description sent (CT-e, MDF-e, NFS-e) or the signed XML (NF-e).
        for (const char* membro : {"ini_cte", "ini_mdfe", "ini_rps", "xml_assinado"})
            if (primeiro.contains(membro)) {
                // A body holds the member of its own kind, and the others are skipped. If the
                // second send carried another number or code, and the first turned up at the
                // authority later, the same sale would exist twice.
                EXPECT_EQ(primeiro[membro], segundo[membro]) << membro;
            }
    }
}

// Covers a server that stops in the middle of a send. Three states are compared: the mark while a
// send is out, a lapsed mark that names its operation, and a lapsed mark that names none. Only the
// last may be sent again without a query.
TEST_F(TFiscalAguarda, ASendCutByAStopWaitsForAQueryOnceItsMarkLapses) {
    // The mark names its send from the take on; a process that stops with the request at the peer leaves that mark
    // behind, and once it lapses it is the send's wait: no resend, no write, only a query decides.
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // Replies for a document the authority does not hold. They are used after the lapsed mark has
    // turned into a wait, to bring the document back to a state in which it can be sent.
    const ordered_json naoEncontrado[] = {
        {{"cStat", "217"}, {"xMotivo", "CT-e não consta"}},
        {{"cStat", 217}, {"chMDFe", kChaveMDFe}, {"xMotivo", "MDF-e não consta"}},
        {{"situacao", "NAO_ENCONTRADA"}},
        {{"cStat", 217}, {"xMotivo", "NF-e não consta"}},
    };
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        SCOPED_TRACE(t.Name);
        // A real send is held to look at the mark it sets. The row written by hand further down
        // imitates this mark, so the imitation is backed by what the command does.
        const int64_t held = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado")));
        const size_t antes = Fake.Count(t.CaminhoEnvio);
        ordered_json envio;
        std::thread enviar([&] { envio = Request(Alfa, t.Enviar, Doc(t, held)); });
        WaitForRequests(t.CaminhoEnvio, antes + 1);
        // While the request is out the mark is a finite time, and the operation is already named.
        // A process that dies now leaves exactly this pair behind.
        EXPECT_EQ(Row(t, held, "em_processamento <> 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
        Fake.ReleaseHeld();
        enviar.join();
        EXPECT_EQ(envio["status"], "success") << envio;
        EXPECT_EQ(Row(t, held, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");

        // The row as a process stopped mid-send leaves it, sixteen minutes later.
        const int64_t id = t.Rascunho();
        // Sixteen minutes is past the life of a mark: the send below no longer says "in progress"
        // but asks for the query. The operation in the row is what makes the difference from a
        // free draft.
        Put("UPDATE " + t.Tabela + " SET em_processamento = LOCALTIMESTAMP - INTERVAL '16 minutes', " +
                "aguarda_confirmacao = '" + e.Operacao + "' WHERE id = {0}",
            id);
        // Hashes the document without its mark, so the change of the mark from a lapsed time to
        // 'infinity' does not count as a write, while a change to any field or list would.
        const std::string fingerprint = Scalar(fmt::format(fmt::runtime(e.Fingerprint), id));
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado"));
        const size_t enviados = Fake.Count(t.CaminhoEnvio);
        // The attempt to send is refused even though the mark has lapsed. Nobody knows whether the
        // interrupted request was processed, so elapsed time alone must not allow another one.
        const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("aguardando confirmação"), std::string::npos) << r;
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), enviados);
        // The refused send has turned the lapsed time into the infinite mark. From here the
        // document behaves like one whose reply was lost, and time no longer matters.
        EXPECT_EQ(Row(t, id, "em_processamento = 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
        // The first write in each list is the ordinary save of that kind. One is enough to show
        // that edits are blocked as well; the full list is tried elsewhere.
        const auto& [acao, pedido] = e.Escritas.front();
        EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error") << acao;
        EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), fingerprint);
        // The query decides it: the authority holds none, so the same document may go out.
        e.Preparar();
        // The authority answers that it holds nothing. This releases the document, and the send
        // right after is the first one counted since the interruption.
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(naoEncontrado[k], "Consulta"));
        EXPECT_EQ(Request(Alfa, e.Consultar, Doc(t, id))["status"], "success");
        EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "success");
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), enviados + 1);

        // A lapsed mark that names nothing was left before any request went out: the draft is free.
        const int64_t livre = t.Rascunho();
        // The same lapsed time, but no operation beside it: the process stopped before it had
        // named a send, so no request can have left. The draft may be sent at once, without a
        // query.
        Put("UPDATE " + t.Tabela + " SET em_processamento = LOCALTIMESTAMP - INTERVAL '16 minutes' WHERE id = {0}",
            livre);
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, livre))["status"], "success");
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok());
    }
}

// The municipality's note as its XML gives it, around what a case puts in InfNfse.
std::string NotaNFSe(const std::string& dentro) {
    // The note's number is fixed to the one the fake assigns, so a test varies only what surrounds
    // it. The inserted part must be well-formed XML by itself, as it is placed directly after the
    // number.
    return "<CompNfse><Nfse><InfNfse><Numero>2025000001</Numero>" + dentro + "</InfNfse></Nfse></CompNfse>";
}

// A municipality's reply may name an RPS, a provider or a note number, as members or inside the
// XML. Where one of them is another's, the reply is not about this document. The test puts each
// contradiction into a send, a query and a cancellation, and each must leave the document as it
// was and waiting.
TEST_F(TFiscalAguarda, AnNFSeReplyNamingAnotherRpsOrProviderIsNotItsResult) {
    const TTipoDoc t = Tipos()[2];
    // The NFS-e has no query in Tipos(), so its path and its deciding reply come from this table.
    // Both tables are read at index 2.
    const TEspera e = Esperas()[2];
    // Company 3's CNPJ, another group's: its note is never company 1's.
    const ordered_json outros[] = {
        {{"numero_rps", "999999"}},
        {{"numero_rps", 999999}},
        {{"serie_rps", "9"}},
        {{"rps", {{"numero", "999999"}}}},
        {{"numero_rps", "R-1"}},
        {{"cnpj_prestador", "11444777000161"}},
        {{"cnpj_prestador", 11444777000161}},
        {{"cnpj_prestador", "11.444.777/0001-61"}},
        {{"xml_nfse",
          NotaNFSe("<PrestadorServico><IdentificacaoPrestador><CpfCnpj><Cnpj>11444777000161</Cnpj></CpfCnpj>"
                   "</IdentificacaoPrestador></PrestadorServico>")}},
        {{"xml_nfse",
          NotaNFSe("<DeclaracaoPrestacaoServico><InfDeclaracaoPrestacaoServico><Prestador><CpfCnpj><Cnpj>"
                   "11444777000161</Cnpj></CpfCnpj></Prestador></InfDeclaracaoPrestacaoServico>"
                   "</DeclaracaoPrestacaoServico>")}},
        {{"xml_nfse", NotaNFSe("<IdentificacaoRps><Numero>999999</Numero><Serie>1</Serie></IdentificacaoRps>")}},
        {{"xml_nfse", NotaNFSe("<IdentificacaoRps><Serie>9</Serie></IdentificacaoRps>")}},
        {{"xml_nfse", "<CompNfse><Nfse>"}},
        // The provider's CNPJ right under PrestadorServico, as CpfCnpj's text, or split by a child element.
        {{"xml_nfse", NotaNFSe("<PrestadorServico><Cnpj>11444777000161</Cnpj></PrestadorServico>")}},
        {{"xml_nfse", NotaNFSe("<PrestadorServico><CpfCnpj>11444777000161</CpfCnpj></PrestadorServico>")}},
        {{"xml_nfse", NotaNFSe("<Prestador><CpfCnpj><Cnpj>11444777<b/>000161</Cnpj></CpfCnpj></Prestador>")}},
        // Another provider behind a BOM or blanks; a note that is no XML (base64) names nothing readable.
        {{"xml_nfse", "\xEF\xBB\xBF" + NotaNFSe("<Prestador><Cnpj>11444777000161</Cnpj></Prestador>")}},
        {{"xml_nfse", " \n\t" + NotaNFSe("<Prestador><Cnpj>11444777000161</Cnpj></Prestador>")}},
        {{"xml_nfse", "PENvbXBOZnNlPjwvQ29tcE5mc2U+"}},
        // Another note's number, in the note, in its cancellation or in the national layout.
        {{"xml_nfse", "<CompNfse><Nfse><InfNfse><Numero>555</Numero></InfNfse></Nfse></CompNfse>"}},
        {{"xml_nfse",
          "<CompNfse><Nfse><InfNfse><Numero>2025000001</Numero></InfNfse></Nfse><NfseCancelamento><Confirmacao>"
          "<Pedido><InfPedidoCancelamento><IdentificacaoNfse><Numero>555</Numero></IdentificacaoNfse>"
          "</InfPedidoCancelamento></Pedido></Confirmacao></NfseCancelamento></CompNfse>"}},
        {{"xml_nfse", "<NFSe><infNFSe><nNFSe>555</nNFSe></infNFSe></NFSe>"}},
    };
    // Remembers the last NFS-e that the loop authorised. The cancellation part below needs an
    // authorised document and works on this one throughout.
    int64_t autorizada = 0;
    for (const ordered_json& outro : outros) {
        SCOPED_TRACE(outro.dump());
        const int64_t id = t.Rascunho();
        ordered_json envio = t.Autorizacao;
        // update replaces or adds top-level members, so the reply stays a complete authorisation
        // apart from the contradiction. Without it the document would be authorised, which makes
        // the contradiction the one reason for the error.
        envio.update(outro);
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(envio, "Autorizado"));
        const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
        EXPECT_EQ(r["status"], "error") << r;
        // The status is still RASCUNHO and the operation 'enviar'. The municipality did issue
        // something, so the document is not freed for a new send either.
        EXPECT_EQ(Row(t, id, "status, em_processamento = 'infinity', aguarda_confirmacao"), "RASCUNHO|t|enviar");
        // The query by RPS answered about another RPS decides nothing either.
        e.Preparar();
        ordered_json consulta = e.ConsultaAutoriza;
        // The same contradiction is put into the query's reply. The wait would otherwise be ended
        // by a note that belongs to another RPS or another company.
        consulta.update(outro);
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(consulta, "Consulta"));
        const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
        EXPECT_EQ(q["status"], "error") << q;
        EXPECT_NE(q["message"].get<std::string>().find("fora do contrato"), std::string::npos) << q;
        EXPECT_EQ(Row(t, id, "status, em_processamento = 'infinity', aguarda_confirmacao"), "RASCUNHO|t|enviar");
        // Naming its own RPS and series and the company as provider, it decides.
        consulta = e.ConsultaAutoriza;
        // Spelled differently but equal in value: number 12 is given as "00012" and series 1 as
        // "01" in the XML. The comparison has to be by number, or the document's own note would be
        // refused.
        consulta["numero_rps"] = "000" + Row(t, id, "numero");
        consulta["serie_rps"] = Row(t, id, "COALESCE(serie, 1)");
        consulta["cnpj_prestador"] = "11222333000181";
        consulta["xml_nfse"] = NotaNFSe(
            "<IdentificacaoRps><Numero>" + Row(t, id, "numero") +
            "</Numero><Serie>01</Serie></IdentificacaoRps><PrestadorServico><IdentificacaoPrestador><Cnpj>"
            "11222333000181</Cnpj></IdentificacaoPrestador></PrestadorServico>"
        );
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(consulta, "Consulta"));
        const ordered_json ok = Request(Alfa, e.Consultar, Doc(t, id));
        EXPECT_EQ(ok["status"], "success") << ok;
        // The XML is stored exactly as it came, with its zeros. That also shows that the
        // comparison does not rewrite what it reads.
        EXPECT_EQ(Row(t, id, "status, xml_nfse"), "AUTORIZADO|" + consulta["xml_nfse"].get<std::string>());
        autorizada = id;
    }
    // Its cancellation answered about another provider's note, or another RPS's, cancels nothing: it waits for the
    // query, and a query answering the same decides nothing either.
    for (const ordered_json& outro : outros) {
        SCOPED_TRACE("cancelar: " + outro.dump());
        ordered_json cancelada = {{"situacao", "CANCELADA"}};
        cancelada.update(outro);
        // Frees the document from the wait left by the previous round, so each cancellation starts
        // from an authorised document that is waiting for nothing.
        Put("UPDATE nfse.nfse SET em_processamento = NULL, aguarda_confirmacao = NULL WHERE id = {0}", autorizada);
        Fake.Reply(t.CaminhoCancelamento, TFakeVexaFiscal::Ok(cancelada));
        // The municipality says cancelled, but about a note that is not this one. Recording it
        // would cancel a valid note here, and refusing it outright would ignore that something may
        // have been cancelled, so the wait is the remaining answer.
        EXPECT_EQ(Request(Alfa, "nfse.cancelar", Doc(t, autorizada))["status"], "error");
        const std::string aguardando = "status, em_processamento = 'infinity', aguarda_confirmacao";
        EXPECT_EQ(Row(t, autorizada, aguardando), "AUTORIZADO|t|cancelar");
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(cancelada, "Consulta"));
        EXPECT_EQ(Request(Alfa, e.Consultar, Doc(t, autorizada))["status"], "error");
        EXPECT_EQ(Row(t, autorizada, aguardando), "AUTORIZADO|t|cancelar");
        // The index is checked as well, since lists and totals read the status from there and not
        // from the NFS-e table.
        EXPECT_EQ(StatusNoIndice(t, autorizada), "AUTORIZADO");
    }
    // Named by its own provider and number, the cancellation is this note's.
    Fake.Reply(
        e.CaminhoConsulta,
        TFakeVexaFiscal::Ok(
            {{"situacao", "CANCELADA"},
             {"cnpj_prestador", "11222333000181"},
             {"xml_nfse",
              "\xEF\xBB\xBF <CompNfse><Nfse><InfNfse><Numero>02025000001</Numero><PrestadorServico><Cnpj>"
              "11222333000181</Cnpj></PrestadorServico></InfNfse></Nfse><NfseCancelamento><Confirmacao><Pedido>"
              "<InfPedidoCancelamento><IdentificacaoNfse><Numero>2025000001</Numero></IdentificacaoNfse>"
              "</InfPedidoCancelamento></Pedido></Confirmacao></NfseCancelamento></CompNfse>"}}
        )
    );
    // The deciding reply starts with a byte order mark and writes the number as 02025000001 in the
    // note. Both are tolerated, because the provider, the number and the number in the
    // cancellation all agree with this document.
    EXPECT_EQ(Request(Alfa, e.Consultar, Doc(t, autorizada))["status"], "success");
    EXPECT_EQ(Row(t, autorizada, "status, em_processamento IS NULL"), "CANCELADO|t");
}

// Tries each write command of each kind while a send is out. The refusal must come from the mark,
// with its own wording, and the hash taken during the send must be the same after each attempt.
// The reply still on its way has to meet the document that was sent, not an edited one.
TEST_F(TFiscalAguarda, EveryWriteDuringAHeldSendIsRefusedAndWritesNothing) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the outside record is a control
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        const int64_t id = t.Rascunho();
        std::vector<ordered_json> pedidos;  // the child rows the writes touch exist before the send is held
        // Some requests insert the child row they are going to touch. They are all built here,
        // before the send, because an insert made later would change the fingerprint without any
        // command having done so.
        for (const auto& [acao, pedido] : e.Escritas) pedidos.push_back(pedido(id));
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado")));
        const size_t enviados = Fake.Count(t.CaminhoEnvio);
        ordered_json envio;
        std::thread enviar([&] { envio = Request(Alfa, t.Enviar, Doc(t, id)); });
        WaitForRequests(t.CaminhoEnvio, enviados + 1);
        // Taken once the request is at the service. By then the command has set its mark, which
        // the hash leaves out, so what is compared is the content alone.
        const std::string antes = Scalar(fmt::format(fmt::runtime(e.Fingerprint), id));
        for (size_t i = 0; i < e.Escritas.size(); ++i) {
            SCOPED_TRACE(std::string(t.Name) + ": " + e.Escritas[i].first);
            const ordered_json r = Request(Alfa, e.Escritas[i].first, pedidos[i]);
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r["message"].get<std::string>().find("em processamento"), std::string::npos) << r;
            // Checked after each command and not once at the end, so a failure names the command
            // that wrote.
            EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), antes);
        }
        Fake.ReleaseHeld();
        enviar.join();
        // The send still succeeds after all the refused writes, which shows that none of them
        // disturbed its mark or its document.
        EXPECT_EQ(envio["status"], "success") << envio;
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok());
    }
}

// The service answers with an authorisation whose key is not the document's. Each key has a valid
// check digit, so a test of that digit alone would accept it. The key must not be stored, and
// since something was authorised under it, the document is not free for another send.
TEST_F(TFiscalAguarda, AnAuthorisationUnderAnotherKeyIsNotStoredAndTheDocumentWaits) {
    // Each key differs from the document's own in one part only (its check digit recomputed).
    const struct {
        const char* Name;
        std::string CTe, MDFe;
    } chaves[] = {
        {"state code 00",
         "00260311222333000181570010000000421000000420",
         "00250311222333000181580010000000091000000096"},
        {"another state than the one described",
         "51260311222333000181570010000000421000000420",
         "51250311222333000181580010000000091000000095"},
        {"month 13", "35261311222333000181570010000000421000000429", "35251311222333000181580010000000091000000094"},
        {"another numeric code",
         "35260311222333000181570010000000421000000434",
         "35250311222333000181580010000000091000000105"},
        {"another issuer",
         "35260399999999000191570010000000421000000426",
         "35250399999999000191580010000000091000000091"},
        {"another number",
         "35260311222333000181570010000000431000000423",
         "35250311222333000181580010000000101000000092"},
    };
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // The inner table pairs a kind with the member that carries its key and the column that would
    // keep it. For the NF-e the CT-e's keys are used, which differ from its signed key in the
    // model as well.
    for (const auto& c : chaves) {
        // The NF-e's key is the one it was signed with: any of these is another.
        for (const auto& [k, membro, chave, coluna] :
             {std::tuple{size_t{0}, "chCTe", &c.CTe, "chave_acesso"},
              {size_t{1}, "chMDFe", &c.MDFe, "chavemdfe"},
              {size_t{3}, "chNFe", &c.CTe, "idnfe"}}) {
            const TTipoDoc& t = tipos[k];
            SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
            const int64_t id = t.Rascunho();
            ordered_json reply = t.Autorizacao;
            // The rest of the reply is a normal authorisation with a valid protocol, so the key is
            // the only thing in it that can be objected to.
            reply[membro] = *chave;
            Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(reply, "Autorizado"));
            const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
            EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
            EXPECT_EQ(
                Row(t, id, fmt::format("aguarda_confirmacao, COALESCE({}, '') = ''", coluna)),
                esperas[k].Operacao + "|t"
            );
        }
    }
}

// Keys of other documents of the company (another number each).
const std::string kOutraNFe = "35250311222333000181550010000000101000000100";
// Number 43 instead of 42, with the check digit that goes with it. The key is correct in itself
// and differs only in naming another document of the same company.
const std::string kOutroCTe = "35260311222333000181570010000000431000000423";
const std::string kOutroMDFe = "35250311222333000181580010000000101000000092";

// What NFe() stores of its content: series 1, number 9, an exit issued by company 1 in its key's month, no
// recipient, no lines, no total; the file holds one line of no value, as every NF-e holds a line.
const std::string kCorpoNFe =
    "<ide><serie>1</serie><nNF>9</nNF><dhEmi>2025-03-10T10:00:00-03:00</dhEmi><tpNF>1</tpNF></ide>"
    "<emit><CNPJ>11222333000181</CNPJ></emit><det nItem=\"1\"><prod><vProd>0.00</vProd></prod></det>"
    "<total><ICMSTot><vProd>0.00</vProd><vNF>0.00</vNF></ICMSTot></total>";

// The record of an NF-e's authorisation: key, protocol and its content (NFe()'s unless given).
std::string NFeProc(const std::string& chave, const std::string& nprot, const std::string& conteudo = kCorpoNFe) {
    // Writes the same key into the body's Id and into the protocol record, with code 100. A caller
    // can thus vary the key, the protocol or the content, but a record whose two keys disagree has
    // to be written by hand.
    return "<nfeProc><NFe><infNFe Id=\"NFe" + chave + "\">" + conteudo + "</infNFe></NFe><protNFe><infProt><chNFe>" +
           chave + "</chNFe><nProt>" + nprot + "</nProt><cStat>100</cStat></infProt></protNFe></nfeProc>";
}

// A send may be answered with "already registered" or "use denied". Neither is a plain rejection:
// a duplicate counts as this document's authorisation when it names its key and a protocol,
// otherwise it is left to a query, and a denial is final. The table gives the row expected after
// each.
TEST_F(TFiscalAguarda, ADuplicateOrADenialAnsweredToASendIsNeverAnotherDocumentsAuthorisation) {
    // Operation, key and protocol with NULL shown as empty text. "transmitir||" therefore reads as
    // waiting, with neither key nor protocol taken from the reply.
    const std::string espera = "aguarda_confirmacao, COALESCE(idnfe, ''), COALESCE(nprot, '')";
    // The expected status may be an error even where the document did change: a denial is stored,
    // yet the command reports it as an error because no authorisation was obtained. An empty
    // Indice means the index is not examined for that row.
    const struct {
        size_t Kind;
        const char* Name;
        ordered_json Reply;
        const char* Status;
        std::string Linha, Valor;  // the row after the send
        const char* Indice;        // its index row's status ("" when unchanged)
    } cases[] = {
        {3,
         "204 under another NF-e's key and protocol",
         {{"cStat", 204}, {"chNFe", kOutraNFe}, {"nProt", "135250000000002"}},
         "error",
         espera,
         "transmitir||",
         ""},
        {3,
         "204 naming no key nor protocol",
         {{"cStat", 204}, {"xMotivo", "Duplicidade de NF-e"}},
         "error",
         espera,
         "transmitir||",
         ""},
        {3,
         "204 under its own key with a protocol",
         {{"cStat", 204}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000003"}},
         "success",
         "COALESCE(aguarda_confirmacao, ''), situacao, idnfe, nprot",
         "|Autorizada|" + kChaveNFeEstado + "|135250000000003",
         "AUTORIZADO"},
        {3,
         "205, a denial",
         {{"cStat", 205}, {"xMotivo", "NF-e esta denegada"}, {"nProt", "135250000000004"}},
         "error",
         "COALESCE(aguarda_confirmacao, ''), situacao, idnfe, cstat, nprot",
         "|Denegada|" + kChaveNFeEstado + "|205|135250000000004",
         "DENEGADO"},
        {0,
         "204, a duplicate",
         {{"cStat", "204"}, {"xMotivo", "Duplicidade de CT-e"}},
         "error",
         "aguarda_confirmacao, status",
         "enviar|A",
         ""},
        {0,
         "110, a denial",
         {{"cStat", "110"}, {"chCTe", kChaveCTe}, {"xMotivo", "Uso Denegado"}},
         "error",
         "COALESCE(aguarda_confirmacao, ''), status, chave_acesso, cstat",
         "|Denegado|" + kChaveCTe + "|110",
         "DENEGADO"},
        {1,
         "204, a duplicate",
         {{"cStat", 204}, {"xMotivo", "Duplicidade de MDF-e"}},
         "error",
         "aguarda_confirmacao, status",
         "enviar|L",
         ""},
        {1,
         "110, a denial",
         {{"cStat", 110}, {"xMotivo", "Uso Denegado"}},
         "error",
         "aguarda_confirmacao, status",
         "enviar|L",
         ""},
    };
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (const auto& c : cases) {
        const TTipoDoc& t = tipos[c.Kind];
        SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
        // A new draft for each case, since a denied or authorised document could not be sent again
        // to try the next reply.
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(c.Reply));
        const size_t antes = Fake.Count(t.CaminhoEnvio);
        const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
        EXPECT_EQ(r["status"], c.Status) << r;
        // For the MDF-e a denial is treated differently from the other kinds: the row keeps status
        // 'L' and waits, where the NF-e and the CT-e become denied.
        EXPECT_EQ(Row(t, id, c.Linha), c.Valor);
        if (*c.Indice) {
            EXPECT_EQ(StatusNoIndice(t, id), c.Indice);
        }
        // Whatever it became, it never goes out again; a denied document's content is frozen like an authorised one's.
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
        // The service would now accept the document. That it is not asked again holds for the
        // three outcomes alike: authorised, denied and waiting.
        EXPECT_EQ(Request(Alfa, t.Enviar, Doc(t, id))["status"], "error");
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), antes + 1);
        if (std::string_view(c.Indice) == "DENEGADO") {
            const TEspera& e = esperas[c.Kind];
            // Picks one edit of the content: entry 2 in the NF-e's list is the new item, entry 0
            // in the CT-e's is the save. The positions are those of Esperas(), so inserting a
            // command before them there changes what is tested here.
            const auto& [acao, pedido] = e.Escritas[c.Kind == 3 ? 2 : 0];  // nfe.item_inserir, cte.salvar
            const std::string conteudo = Scalar(fmt::format(fmt::runtime(e.Fingerprint), id));
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error") << acao;
            EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), conteudo);
        }
        // Only the NF-e has further roads by which an authorisation could come in later: two
        // queries, the recovery of its XML and an import. They are all given an authorisation
        // under the document's own key.
        if (c.Kind == 3 && std::string_view(c.Indice) == "DENEGADO") {
            // Nothing read or imported later turns the denial into an authorisation of its key.
            const std::string negada = Row(t, id, "situacao, idnfe, nprot, cstat, COALESCE(nfexml, '')");
            // Code 100, the right key and a well-formed protocol. For a document still waiting
            // this reply would be a deciding one, so the refusal rests on the denial already
            // stored.
            const ordered_json autorizacao = {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000088"}};
            Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok(autorizacao, "Consulta"));
            Fake.Reply(
                "/nfe/recuperar-xml-chave",
                TFakeVexaFiscal::Ok({{"xml_completo", NFeProc(kChaveNFeEstado, "135250000000088")}})
            );
            // The action and its request are kept as JSON pairs, hence the get<std::string> in the
            // loop. The import names the very protocol of the denial, which must not help it
            // either.
            const ordered_json pedidos[][2] = {
                {"nfe.atualizar_status", {{"nfe_id", id}}},
                {"fiscal.atualizar_status", {{"nfe_id", id}, {"modelo", 55}}},
                {"nfe.obterxml", {{"nfe_id", id}}},
                {"nfe.importarxml", {{"nfe_id", id}, {"xml", NFeProc(kChaveNFeEstado, "135250000000004")}}},
            };
            for (const auto& [acao, pedido] : pedidos) {
                SCOPED_TRACE(acao.get<std::string>());
                const ordered_json r = Request(Alfa, acao.get<std::string>(), pedido);
                // All four roads give the same message. This user has not been granted the
                // configuration right, so for the import the denial is reported ahead of the
                // permission.
                EXPECT_EQ(r["message"], "NF-e denegada: a situação, a chave e o protocolo não mudam") << r;
                EXPECT_EQ(Row(t, id, "situacao, idnfe, nprot, cstat, COALESCE(nfexml, '')"), negada);
            }
        }
    }
}

// Each case starts from a send whose reply was lost and lets one query answer. The table says
// whether that reply decides, and if so what the row then holds. The last line of a case tries
// another send, which may go out in one situation only: the authority holds nothing under the
// document's own key.
TEST_F(TFiscalAguarda, AQueryVerdictIsStoredUnderTheDocumentsOwnKeyOrTheWaitStays) {
    // An empty Linha means that the wait stays. The other texts are columns and their expected
    // values, such as "situacao, nprot" and "Autorizada|135250000000077", where the protocol was
    // read from the XML because the reply itself named none.
    const struct {
        size_t Kind;
        const char* Name;
        ordered_json Reply;
        std::string Linha, Valor;  // the row once decided ("": the wait stays)
        bool Livre = false;        // the authority holds nothing: the document may go out again
    } cases[] = {
        {3, "not found, naming another key", {{"cStat", 217}, {"chNFe", kOutraNFe}}, "", ""},
        {3,
         "100 without protocol, with another NF-e's record",
         {{"cStat", 100}, {"xmlCompleto", NFeProc(kOutraNFe, "135250000000012")}},
         "",
         ""},
        {3,
         "100 without protocol, with its own record",
         {{"cStat", 100}, {"xmlCompleto", NFeProc(kChaveNFeEstado, "135250000000077")}},
         "situacao, nprot",
         "Autorizada|135250000000077"},
        {3,
         "110, a denial",
         {{"cStat", 110}, {"xMotivo", "Uso Denegado"}},
         "situacao, idnfe, cstat",
         "Denegada|" + kChaveNFeEstado + "|110"},
        {0, "not found, naming another key", {{"cStat", "217"}, {"chCTe", kOutroCTe}}, "", ""},
        {0, "a cancellation of what is still a draft here", {{"cStat", "101"}, {"nProt", "151260000000009"}}, "", ""},
        {0,
         "110, a denial",
         {{"cStat", "110"}, {"xMotivo", "Uso Denegado"}},
         "status, chave_acesso, cstat",
         "Denegado|" + kChaveCTe + "|110"},
        {1, "not found, naming no key", {{"cStat", 217}}, "", ""},
        {1, "not found, naming another MDF-e's key", {{"cStat", 217}, {"chMDFe", kOutroMDFe}}, "", ""},
        {1, "closed, without a protocol", {{"cStat", 132}, {"chMDFe", kChaveMDFe}}, "", ""},
        {1, "110, a denial", {{"cStat", 110}, {"chMDFe", kChaveMDFe}}, "", ""},
        {1,
         "closed, beside a nested cancellation event",
         {{"cStat", 132},
          {"chMDFe", kChaveMDFe},
          {"nProt", "941250000000009"},
          {"retEvento", {{"infEvento", {{"tpEvento", "110111"}, {"nProt", "941250000000019"}}}}}},
         "",
         ""},
        {1,
         "closed, beside a cancellation event as a number",
         {{"cStat", 135},
          {"chMDFe", kChaveMDFe},
          {"nProt", "941250000000009"},
          {"eventos", ordered_json::array({{{"tpEvento", 110111}}})}},
         "",
         ""},
        {1,
         "closed, with its key and protocol",
         {{"cStat", 132}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000009"}},
         "status, chavemdfe, protocolo",
         "F|" + kChaveMDFe + "|941250000000009"},
        {1,
         "not found, naming its own key",
         {{"cStat", 217}, {"chMDFe", kChaveMDFe}},
         "status, COALESCE(chavemdfe, '')",
         "L|",
         true},
    };
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (const auto& c : cases) {
        const TTipoDoc& t = tipos[c.Kind];
        const TEspera& e = esperas[c.Kind];
        SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
        const int64_t id = t.Rascunho();
        // The send reaches the service and its answer is lost, which leaves the same starting
        // state for all the replies of the table.
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
        Request(Alfa, t.Enviar, Doc(t, id));
        const size_t enviados = Fake.Count(t.CaminhoEnvio);
        e.Preparar();
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(c.Reply, "Consulta"));
        const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
        // An undecided query is reported as an error although the service replied with success.
        // The user must not take it for a result.
        if (c.Linha.empty()) {
            EXPECT_EQ(q["status"], "error") << q;
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
        } else {
            // Both parts of the wait must be gone once the query decides, for a denial and a
            // closing as much as for an authorisation.
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
            EXPECT_EQ(Row(t, id, c.Linha), c.Valor);
        }
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(t.Autorizacao));
        Request(Alfa, t.Enviar, Doc(t, id));
        // Livre adds the one send that is allowed. An authorised, denied or closed document is
        // finished, and a waiting one is blocked, so in those cases the count does not move.
        EXPECT_EQ(Fake.Count(t.CaminhoEnvio), enviados + (c.Livre ? 1 : 0));
    }
}

// A CT-e may still hold a key or a signed XML from a number it had before. Asking the authority
// about that old key would bring "not found" for the wrong document and free this one for a second
// send. The test leaves such remains on the row and looks at the key that goes out.
TEST_F(TFiscalAguarda, ACTeIsQueriedUnderItsCurrentKeyOnly) {
    // Makes the smallest signed XML that names a key, through the Id of its infCte.
    const auto assinado = [](const std::string& chave) { return "<CTe><infCte Id=\"CTe" + chave + "\"/></CTe>"; };
    const struct {
        const char* Name;
        std::string Guardada, Xml;  // what an earlier number left on the CT-e
        std::string Gerada;         // the key the service signs the current description under
        bool Consulta;              // whether a query goes out (under the current key)
    } cases[] = {
        {"a key and signed XML of an earlier number", kOutroCTe, assinado(kOutroCTe), kChaveCTe, true},
        {"a signed XML of an earlier number", "", assinado(kOutroCTe), kChaveCTe, true},
        {"the service signs under another key", "", "", kOutroCTe, false},
    };
    const TTipoDoc t = Tipos()[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
        Request(Alfa, t.Enviar, Doc(t, id));
        // Written after the send, since the send itself could have replaced these values. NULLIF
        // turns an empty text into NULL, which is how a CT-e without a signed XML is stored here.
        Db().Exec(fmt::format(
            "UPDATE cte.cte SET chave_acesso = '{}', xml_cte_original = NULLIF('{}', '') WHERE id = {}",
            c.Guardada,
            c.Xml,
            id
        ));
        // The service signs the current description under the key given by the case. In the third
        // case it is a different number's key, so the service and the row disagree and no key can
        // be relied on.
        Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok({{"xmlAssinado", assinado(c.Gerada)}}));
        // The authority holds nothing under the key it is asked about.
        Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok({{"cStat", "217"}, {"xMotivo", "CT-e nao consta"}}));
        const size_t consultas = Fake.Count("/cte/consultar");
        const ordered_json q = Request(Alfa, "cte.consultar", Doc(t, id));
        if (c.Consulta) {
            // The body shows which key was asked about. The answer "not found" then ends the wait,
            // because it was given for the right key.
            EXPECT_EQ(Fake.LastBody("/cte/consultar")["chave"], kChaveCTe);
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
        } else {
            EXPECT_EQ(q["status"], "error") << q;
            // No query went out, and the XML with the other key was not kept. The document goes on
            // waiting instead of being freed by an answer about another CT-e.
            EXPECT_EQ(Fake.Count("/cte/consultar"), consultas);
            EXPECT_EQ(Row(t, id, "aguarda_confirmacao, COALESCE(xml_cte_original, '')"), "enviar|");
        }
    }
}

// Takes one authorised NF-e through three situations: waiting for a cancellation, free again, and
// with a letter whose outcome is unknown. The fingerprint shows that neither a refused command nor
// an import changed it, and the request bodies show that the stored model 55 is used although the
// requests say 65.
TEST_F(TFiscalAguarda, AnNFeUnderAMarkTakesNoLetterNorImportAndItsStoredModelGoesOut) {
    const TTipoDoc t = Tipos()[3];
    const TEspera e = Esperas()[3];
    const int64_t id = t.Rascunho();
    Put(t.Autorizar, id);
    // Another protocol and another content under the NF-e's own key.
    const ordered_json importar = {
        {"nfe_id", id},
        {"xml", NFeProc(kChaveNFeEstado, "135250000099998", "<total><ICMSTot><vNF>99999.99</vNF></ICMSTot></total>")}};
    // Model 65 contradicts the stored document. The command is expected to take the model from the
    // row, which the last part of the test reads from the body.
    const ordered_json carta = {{"nfe_id", id}, {"correcao", "Correcao de teste da revisao xxxxx"}, {"modelo", 65}};
    // The operation is 'cancelar', so what is pending is a cancellation and not the first send. A
    // letter or an import must wait for that decision, as a cancelled NF-e can take neither.
    Db().Exec(fmt::format(
        "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' WHERE id = {}", id
    ));
    const std::string antes = Scalar(fmt::format(fmt::runtime(e.Fingerprint), id));
    for (const auto& [acao, pedido] : {std::pair{"nfe.cce", carta}, std::pair{"nfe.importarxml", importar}}) {
        SCOPED_TRACE(acao);
        const ordered_json r = Request(Alfa, acao, pedido);
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("aguardando confirmação"), std::string::npos) << r;
    }
    // The path for letters was not called at all in this test so far, so zero is the absolute
    // count.
    EXPECT_EQ(Fake.Count("/nfe/cce"), 0u);
    EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), antes);
    // A denial told of what is authorised here cannot be stored: the cancellation still waits.
    Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 110}, {"xMotivo", "Uso Denegado"}}));
    // A denial belongs to a document that was not authorised, and this one is. The reply therefore
    // decides nothing about the cancellation, and both the wait and the authorised state remain.
    EXPECT_EQ(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}})["status"], "error");
    EXPECT_EQ(Row(t, id, "aguarda_confirmacao, situacao"), "cancelar|Autorizada");
    // Without a mark, what was authorised still never changes.
    Db().Exec(fmt::format("UPDATE nfe.nfe SET em_processamento = NULL, aguarda_confirmacao = NULL WHERE id = {}", id));
    EXPECT_EQ(
        Request(Alfa, "nfe.importarxml", importar)["message"], "NF-e autorizada ou cancelada não pode ser alterada"
    );
    // The import brought another protocol and a total of 99999.99 under the right key. With the
    // mark gone, it is the authorised state itself that has to keep them out.
    EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), antes);
    // A letter whose outcome is unknown keeps its number pending; the stored model goes out, not the request's.
    Fake.Reply("/nfe/cce", TFakeVexaFiscal::Closed());
    // The connection is closed after the letter has gone out. The letter is then neither
    // registered nor refused, and the answer says so with a flag in its data.
    const ordered_json r = Request(Alfa, "nfe.cce", carta);
    EXPECT_EQ(r["data"]["aguardando_confirmacao"], true) << r;
    EXPECT_EQ(Fake.LastBody("/nfe/cce")["modelo"], 55);
    // The letter's row stays as PENDENTE, which keeps its sequence number in use: the authority
    // may already hold a letter with that number.
    EXPECT_EQ(Scalar(fmt::format("SELECT string_agg(status, ',') FROM nfe.cce WHERE idnfe = {}", id)), "PENDENTE");
    Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 100}, {"nProt", "135250000000001"}}));
    Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}, {"modelo", 65}});
    EXPECT_EQ(Fake.LastBody("/nfe/consultar")["modelo"], 55);
}

// An NF-e is sent, queried, fetched and imported only under its own key: the issuer's state and CNPJ, its model,
// series and number, the check digit, and no key another NF-e of the company holds. Nothing is stored.
TEST_F(TFiscalAguarda, AnNFeTakesNoKeyButItsOwnOnAnyRoad) {
    // Four roads can bring a key to an NF-e: its send, its query, the recovery of its XML and an
    // import. The table of wrong keys is run against all of them, and the row, including the
    // signed XML, has to be the same afterwards.
    const TTipoDoc t = Tipos()[3];
    // An imported authorisation is an outside record: an ordinary user may not give one, even under the own key.
    const int64_t rascunho = t.Rascunho();
    // The key and the record are right, so the missing permission is the only reason for a
    // refusal. The row checked next is still signed, without protocol and without XML.
    const ordered_json proprio = {{"nfe_id", rascunho}, {"xml", NFeProc(kChaveNFeEstado, "135250000077777")}};
    EXPECT_EQ(Request(Alfa, "nfe.importarxml", proprio)["message"], "Sem permissão: requer o direito de configuração");
    EXPECT_EQ(Row(t, rascunho, "situacao, COALESCE(nprot, '-'), nfexml IS NULL"), "Assinada|-|t");
    // From here on the user may import, so that the refusals below are about the key and not about
    // the right.
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    // Motivo is a piece of the message that names the offending part. The keys have check digits
    // that fit, except in the row that tests the digit itself, so each one fails for the reason
    // stated.
    const struct {
        const char* Name;
        std::string Chave;
        const char* Motivo;
    } chaves[] = {
        {"another number", "35250311222333000181550010000000101000000091", "série e ao número"},
        {"another series", "35250311222333000181550020000000091000000097", "série e ao número"},
        {"model 65", "35250311222333000181650010000000091000000093", "outro modelo"},
        {"another issuer", "35250399999999000191550010000000091000000090", "outro emitente"},
        {"another state", "41250311222333000181550010000000091000000098", "outra UF"},
        {"month 13", "35251311222333000181550010000000091000000093", "ano e mês inválidos"},
        {"a wrong check digit", "35250311222333000181550010000000091000000091", "dígito verificador"},
        {"a key another NF-e holds (an outside record only)", kChaveNFeEstado, "já registrada em outra NF-e"},
    };
    for (const auto& c : chaves) {
        // For the three roads that start from a signed NF-e the wrong key sits in its own
        // signature, and for the import it sits in the file. The same key is also in the reply, so
        // signature and reply agree and still must not be accepted.
        const std::string assinado = "<NFe><infNFe Id=\"NFe" + c.Chave + "\"/></NFe>";
        const std::string proc = NFeProc(c.Chave, "135250000077777", "<ide><nNF>9</nNF><serie>1</serie></ide>");
        const struct {
            const char* Acao;
            std::string Preparar, Caminho;  // SQL with {0}; the path the road calls ("" none)
            ordered_json Resposta, Extra;   // the fake's reply there; the request beyond the id
            bool Sai;                       // the call goes out (and what it finds is refused)
        } roads[] = {
            {"nfe.transmitir",
             "UPDATE nfe.nfe SET xml_assinado = '" + assinado + "' WHERE id = {0}",
             "/fiscal/transmitir",
             {{"cStat", 100}, {"chNFe", c.Chave}, {"nProt", "135250000077777"}},
             ordered_json::object(),
             false},
            {"nfe.atualizar_status",
             "UPDATE nfe.nfe SET xml_assinado = '" + assinado +
                 "', em_processamento = 'infinity', aguarda_confirmacao = 'transmitir' WHERE id = {0}",
             "/nfe/consultar",
             {{"cStat", 100}, {"chNFe", c.Chave}, {"nProt", "135250000077777"}},
             ordered_json::object(),
             false},
            {"nfe.obterxml",
             "UPDATE nfe.nfe SET xml_assinado = '" + assinado + "' WHERE id = {0}",
             "/nfe/obter-xml-completo",
             {{"xml_completo", proc}},
             ordered_json::object(),
             false},
            {"nfe.importarxml",
             "UPDATE nfe.nfe SET xml_assinado = NULL, situacao = 'Em Digitação' WHERE id = {0}",
             "",
             ordered_json::object(),
             {{"xml", proc}},
             false},
        };
        // For the last key a second NF-e is made that already holds it. The variable is 0 in the
        // other rounds, which the code below uses to tell the two situations apart.
        const int64_t outra = c.Chave == kChaveNFeEstado
                                  ? std::stoll(Scalar(
                                        "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, situacao, "
                                        "idnfe, nprot, status) VALUES (1, '55', 1, "
                                        "9, 'Autorizada', '" +
                                        kChaveNFeEstado + "', '135250000000009', 'A') RETURNING id"
                                    ))
                                  : 0;
        for (const auto& road : roads) {
            // The key in this round is the draft's own, so a send or a query under it is in order.
            // Only the import is refused because another NF-e holds it.
            if (outra > 0 && std::string_view(road.Acao) != "nfe.importarxml") continue;
            SCOPED_TRACE(std::string(c.Name) + ": " + road.Acao);
            const int64_t id = t.Rascunho();
            Put(road.Preparar, id);
            // A reply is laid ready although the call is not expected. If the command did go out,
            // it would find an authorisation, and both the count and the row would show it.
            if (!road.Caminho.empty()) Fake.Reply(road.Caminho, TFakeVexaFiscal::Ok(road.Resposta));
            const size_t antes = road.Caminho.empty() ? 0 : Fake.Count(road.Caminho);
            // Includes the key, the protocol, both XML columns and the state. NULL columns drop
            // out of the joined text, which is harmless here because the same expression is read
            // before and after.
            const std::string linha = Row(t, id, "situacao, idnfe, nprot, cstat, nfexml, xml_assinado");
            ordered_json pedido = road.Extra;
            pedido["nfe_id"] = id;
            const ordered_json r = Request(Alfa, road.Acao, pedido);
            EXPECT_EQ(r["status"], "error") << r;
            // A never-sent NF-e is not looked for outside at all.
            const bool obter = std::string_view(road.Acao) == "nfe.obterxml";
            if (!road.Sai) {
                EXPECT_NE(
                    r["message"].get<std::string>().find(obter ? "nada foi gravado" : c.Motivo), std::string::npos
                ) << r;
            }
            if (!road.Caminho.empty()) {
                // With Sai false in these four roads the count must not move: the key is examined
                // before the service is asked, not only when its reply arrives.
                EXPECT_EQ(Fake.Count(road.Caminho), antes + (road.Sai ? 1 : 0));
            }
            EXPECT_EQ(Row(t, id, "situacao, idnfe, nprot, cstat, nfexml, xml_assinado"), linha);
        }
        // Removes the NF-e that held the key, because the drafts of any later round are made under
        // the same key.
        if (outra > 0) Db().Exec(fmt::format("DELETE FROM nfe.nfe WHERE id = {}", outra));
    }
}

// The XML an NF-e keeps is the record of the verdict it holds: one protocol record, of its key, under its protocol,
// an authorisation. Anything else is never stored, on any road that brings an XML.
TEST_F(TFiscalAguarda, AnNFeKeepsOnlyTheXmlOfItsOwnVerdictOnEveryRoad) {
    // Checks which XML an NF-e keeps. Different roads bring it, and they agree on one rule, but
    // not on what becomes of the verdict: a send or a query has a verdict in its reply apart from
    // the XML, while an import has nothing but the file. That is why the expected status is worked
    // out per road.
    const TTipoDoc t = Tipos()[3];
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const std::string prot = "135250000000001";
    const std::string nfe = "<NFe><infNFe Id=\"NFe" + kChaveNFeEstado + "\">" + kCorpoNFe + "</infNFe></NFe>";
    // Builds the protocol record alone, with a free protocol and code, under the NF-e's key. The
    // cases combine it with a body to get two records, a denial or a foreign protocol.
    const auto registro = [&](const std::string& nprot, int cStat) {
        return fmt::format(
            "<protNFe><infProt><chNFe>{}</chNFe><nProt>{}</nProt><cStat>{}</cStat></infProt></protNFe>",
            kChaveNFeEstado,
            nprot,
            cStat
        );
    };
    // Guardado says whether the XML is kept, and the other flags explain a document that is
    // authorised without it. For "no protocol record" the verdict comes from the reply, so the
    // send succeeds and the XML column stays empty.
    const struct {
        const char* Name;
        std::string Xml;
        bool Guardado, SemRegistro;
        bool OutroProtocolo;        // fine as the record an import brings to a draft: it has no verdict to contradict
        bool CorpoDeOutra = false;  // the send keeps its verdict (its own record) but not the XML; a query refuses it
    } xmls[] = {
        {"two protocol records",
         "<nfeProc>" + nfe + registro(prot, 100) + registro("135250000000002", 110) + "</nfeProc>",
         false,
         false,
         false},
        {"another protocol", "<nfeProc>" + nfe + registro("135250000000002", 100) + "</nfeProc>", false, false, true},
        {"a denial under its protocol", "<nfeProc>" + nfe + registro(prot, 110) + "</nfeProc>", false, false, false},
        {"a protocol of another form", "<nfeProc>" + nfe + registro("abc-1", 100) + "</nfeProc>", false, false, false},
        {"no protocol record", "<nfeProc>" + nfe + "</nfeProc>", false, true, false},
        {"its own authorisation", "<nfeProc>" + nfe + registro(prot, 100) + "</nfeProc>", true, false, false},
        {"its own authorisation, the Id in single quotes",
         "<nfeProc><NFe><infNFe Id = 'NFe" + kChaveNFeEstado + "'>" + kCorpoNFe + "</infNFe></NFe>" +
             registro(prot, 100) + "</nfeProc>",
         true,
         false,
         false},
        // Its own record over a body only the first infNFe's Id vouches for: neither is the NF-e's one body.
        {"an empty first infNFe before a second body under the same Id",
         "<nfeProc><NFe><infNFe Id=\"NFe" + kChaveNFeEstado + "\"/></NFe><NFe><infNFe Id=\"NFe" + kChaveNFeEstado +
             "\"><ide><nNF>10</nNF></ide></infNFe></NFe>" + registro(prot, 100) + "</nfeProc>",
         false,
         false,
         false,
         true},
        {"its Id on the root over another NF-e's body",
         "<nfeProc><NFe Id=\"NFe" + kChaveNFeEstado + "\"><infNFe Id=\"NFe" + kOutraNFe + "\"/></NFe>" +
             registro(prot, 100) + "</nfeProc>",
         false,
         false,
         false,
         true},
        {"a second record under a namespace prefix (a denial)",
         "<nfeProc xmlns:nfe=\"http://www.portalfiscal.inf.br/nfe\">" + nfe + registro(prot, 100) +
             "<nfe:protNFe><nfe:infProt><nfe:chNFe>" + kChaveNFeEstado +
             "</nfe:chNFe><nfe:nProt>135250000000002</nfe:nProt><nfe:cStat>110</nfe:cStat></nfe:infProt>"
             "</nfe:protNFe></nfeProc>",
         false,
         false,
         false},
    };
    // Another NF-e's body under this NF-e's own record, its Id in each legal spelling a text search misses.
    const std::string outra = kOutraNFe;
    // Four further spellings of an Id or of its absence. &#78; is the character reference for N,
    // so the attribute reads "NFe..." to an XML parser although the text does not contain it.
    const struct {
        const char* Name;
        std::string Id;
    } corpos[] = {
        {"single quotes", "Id='NFe" + outra + "'"},
        {"blanks around '='", "Id =\n\"NFe" + outra + "\""},
        {"a character reference", "Id=\"&#78;Fe" + outra + "\""},
        {"no Id at all", "versao=\"4.00\""},
    };
    // The element type of the table is an unnamed local struct. decltype of an element gives a
    // constant reference to it, and decay_t strips both, which yields the plain type a vector can
    // hold.
    std::vector<std::decay_t<decltype(xmls[0])>> casos(std::begin(xmls), std::end(xmls));
    for (const auto& c : corpos)
        casos.push_back(
            {c.Name,
             "<nfeProc><NFe><infNFe " + c.Id + "/></NFe>" + registro(prot, 100) + "</nfeProc>",
             false,
             false,
             false,
             true}
        );
    for (const auto& x : casos) {
        // The reply's own members are in order in each case: code 100, the right key and the
        // protocol 135250000000001. What varies is the XML beside them.
        const ordered_json resposta = {
            {"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", prot}, {"xmlCompleto", x.Xml}};
        // Preparar brings the draft to the state the road starts from. The recovery needs an
        // authorised NF-e without XML, the query one that waits, and the import one that is
        // unsigned and still being typed in.
        const struct {
            const char* Acao;
            std::string Preparar;  // SQL with {0}
            std::vector<std::string> Caminhos;
            ordered_json Resposta, Extra;
        } roads[] = {
            {"nfe.transmitir", "", {"/fiscal/transmitir"}, resposta, ordered_json::object()},
            {"nfe.atualizar_status",
             "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'transmitir' WHERE id = {0}",
             {"/nfe/consultar"},
             resposta,
             ordered_json::object()},
            {"nfe.obterxml",
             t.Autorizar + "; UPDATE nfe.nfe SET nfexml = NULL WHERE id = {0}",
             {"/nfe/recuperar-xml-chave", "/nfe/distribuicao-dfe-por-chave", "/nfe/obter-xml-completo"},
             {{"xml_completo", x.Xml}},
             ordered_json::object()},
            {"nfe.importarxml",
             "UPDATE nfe.nfe SET xml_assinado = NULL, situacao = 'Em Digitação' WHERE id = {0}",
             {},
             ordered_json::object(),
             {{"xml", x.Xml}}},
        };
        for (const auto& road : roads) {
            // A draft has no protocol that the file could contradict, so for an import the record
            // under another protocol is simply its authorisation. The case does not apply there.
            if (x.OutroProtocolo && road.Caminhos.empty()) continue;
            SCOPED_TRACE(std::string(x.Name) + ": " + road.Acao);
            const int64_t id = t.Rascunho();
            // ExecScript and not Exec, because the recovery's preparation consists of two
            // statements joined by a semicolon. Both take the same id.
            if (!road.Preparar.empty()) Db().ExecScript(fmt::format(fmt::runtime(road.Preparar), id));
            // The recovery may ask up to three services for the XML. All of them get the same
            // answer, so the result does not depend on which one is asked.
            for (const std::string& caminho : road.Caminhos) Fake.Reply(caminho, TFakeVexaFiscal::Ok(road.Resposta));
            ordered_json pedido = road.Extra;
            pedido["nfe_id"] = id;
            const ordered_json r = Request(Alfa, road.Acao, pedido);
            // A reply's verdict without a record in its XML is still the verdict; only the XML is not kept.
            const bool veredito = x.Guardado || (x.SemRegistro && road.Caminhos.size() == 1) ||
                                  (x.CorpoDeOutra && road.Acao == std::string_view("nfe.transmitir"));
            // Three ways lead to a success: the XML is accepted, the reply's verdict stands
            // without a record in the XML, or a send keeps its verdict while another body is
            // turned away. The second needs a reply with a verdict, which the roads with a single
            // path have.
            EXPECT_EQ(r["status"], veredito ? "success" : "error") << r;
            // The XML is compared in full, so an accepted file has to be stored as it came, and a
            // dash stands for a column that is still NULL.
            EXPECT_EQ(Row(t, id, "COALESCE(nfexml, '-')"), x.Guardado ? x.Xml : "-");
            if (veredito) {
                EXPECT_EQ(Row(t, id, "situacao, idnfe, nprot"), "Autorizada|" + kChaveNFeEstado + "|" + prot);
            }
            // The key is this test's: the next document may take it.
            Db().Exec(fmt::format("UPDATE nfe.nfe SET idnfe = NULL WHERE id = {}", id));
        }
    }
    // A draft made again from its signature keeps no reply of the authority.
    const int64_t id = t.Rascunho();
    // An NF-e whose signature is removed is going to be changed and signed again. An old reply of
    // the authority would then describe a document that no longer exists in that form.
    Db().Exec(fmt::format("UPDATE nfe.nfe SET nfexml = '<nfeProc/>' WHERE id = {}", id));
    EXPECT_EQ(Request(Alfa, "nfe.removerassinatura", {{"nfe_id", id}})["status"], "success");
    EXPECT_EQ(Row(t, id, "situacao, nfexml IS NULL"), "Em Digitação|t");
}

// A record of the authority brought onto an authorised NF-e that lacks it (a file the user imports, or one the
// service recovers) must be that NF-e: issuer, recipient, number, series, kind of operation, totals and lines as it
// stores them, each stated, emitted in the month its key carries, its lines adding up to its own products' total
// (all an NF-e that stores no lines can be held to). Anything else is refused and nothing is written, on every road
// that records it.
TEST_F(TFiscalAguarda, AnOutsideRecordOfAnNFeMustCarryItsOwnContent) {
    // The file names the right key and the right protocol in all cases; what differs is its
    // content. Some thirty variations of parties, totals and lines are imported and also recovered
    // from the service, and the NF-e keeps the file only where the content is its own.
    const TTipoDoc t = Tipos()[3];
    const std::string prot = "135250000000001";
    // A file's content, field by field, as the NF-e below stores it unless a case changes one.
    struct TCorpoDeFora {
        // The defaults describe the NF-e stored below: its issuer, recipient, number 9, an exit,
        // and a total of 150.00. A case changes one field, and an empty text leaves the element
        // out, so "absent" and "different" can both be tested.
        std::string Emit = "11222333000181", Dest = "45723174000110", NNF = "9", TpNF = "1",
                    DhEmi = "2025-03-10T10:00:00-03:00", VProd = "150.00", VNF = "150.00";
        std::vector<std::string> Linhas{"100.00", "50.00"};
        // Two lines with quantities 1 and 2, matching the item rows inserted for the test. Their
        // order counts: the case with the quantities exchanged is refused although the sum is the
        // same.
        std::vector<std::string> Quantidades{"1.0000", "2.0000"};  // each line's qCom, when stated
        std::vector<std::string> Produtos{"4", "4"};               // each line's cProd, when stated
        // Puts the fields together as XML. For a line without quantity or product code, the guards
        // on the index and on the empty text leave that element out, and a list shorter than
        // Linhas does not read past its end.
        std::string Texto() const {
            std::string c = "<ide><serie>1</serie>" + (NNF.empty() ? "" : "<nNF>" + NNF + "</nNF>") +
                            (DhEmi.empty() ? "" : "<dhEmi>" + DhEmi + "</dhEmi>") +
                            (TpNF.empty() ? "" : "<tpNF>" + TpNF + "</tpNF>") + "</ide>";
            if (!Emit.empty()) c += "<emit><CNPJ>" + Emit + "</CNPJ></emit>";
            if (!Dest.empty()) c += "<dest><CNPJ>" + Dest + "</CNPJ><xNome>Cliente</xNome></dest>";
            for (size_t i = 0; i < Linhas.size(); ++i)
                c += fmt::format(
                    "<det nItem=\"{}\"><prod>{}<xProd>Item {}</xProd>{}<vProd>{}</vProd></prod></det>",
                    i + 1,
                    i < Produtos.size() && !Produtos[i].empty() ? "<cProd>" + Produtos[i] + "</cProd>" : "",
                    i + 1,
                    i < Quantidades.size() && !Quantidades[i].empty() ? "<qCom>" + Quantidades[i] + "</qCom>" : "",
                    Linhas[i]
                );
            c += "<total><ICMSTot>" + (VProd.empty() ? "" : "<vProd>" + VProd + "</vProd>") +
                 (VNF.empty() ? "" : "<vNF>" + VNF + "</vNF>") + "</ICMSTot></total>";
            return c;
        }
    };
    // Takes a function that changes a default content and returns the finished text. Each case
    // thereby shows only the difference from the NF-e's own content.
    const auto corpo = [](const std::function<void(TCorpoDeFora&)>& muda) {
        TCorpoDeFora c;
        muda(c);
        return c.Texto();
    };
    // Amounts are compared as numbers, but with a strict form. "150" and "150.0" equal 150.00 and
    // are accepted, while "1.5e2" has the same value and is refused, and so is 150.004999, which
    // would round to it. A line of -7.58 beside 157.58 adds up to 150.00 and is still refused.
    const struct {
        const char* Name;
        std::string Conteudo;
        bool Guardado;
        // Without stored lines the file can be held only to itself: its lines must add up to its
        // own product total. This explains the last case, where 100 and 10 give 110 as the file
        // says, and the file is accepted.
        bool SemItensGuardados;  // the NF-e stores no lines: only the file's own sum holds it
    } cases[] = {
        {"its own content", corpo([](TCorpoDeFora&) {}), true, false},
        {"its own content, the number zero-padded",
         corpo([](TCorpoDeFora& c) {
             c.NNF = "000000009";
             c.VProd = "150.0";
             c.VNF = "150";
         }),
         true,
         false},
        {"another recipient", corpo([](TCorpoDeFora& c) { c.Dest = "99888777000166"; }), false, false},
        {"no recipient", corpo([](TCorpoDeFora& c) { c.Dest = ""; }), false, false},
        {"another total", corpo([](TCorpoDeFora& c) { c.VNF = "999000.00"; }), false, false},
        {"a total a cent off", corpo([](TCorpoDeFora& c) { c.VNF = "150.01"; }), false, false},
        {"no total", corpo([](TCorpoDeFora& c) { c.VNF = ""; }), false, false},
        {"another sum of lines",
         corpo([](TCorpoDeFora& c) {
             c.VProd = "999.00";
             c.Linhas = {"949.00", "50.00"};
         }),
         false,
         false},
        {"another count of lines",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"100.00", "25.00", "25.00"};
         }),
         false,
         false},
        {"its own content, each line's quantity stated",
         corpo([](TCorpoDeFora& c) {
             c.Quantidades = {"1.0000", "2"};
         }),
         true,
         false},
        {"another quantity in a line",
         corpo([](TCorpoDeFora& c) {
             c.Quantidades = {"2.0000", "1.0000"};
         }),
         false,
         false},
        {"a line without its quantity", corpo([](TCorpoDeFora& c) { c.Quantidades[1].clear(); }), false, false},
        {"a line without its product code", corpo([](TCorpoDeFora& c) { c.Produtos[0].clear(); }), false, false},
        {"its lines' values swapped, the same count and sum",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"50.00", "100.00"};
         }),
         false,
         false},
        {"a negative line, the same count and sum",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"200.00", "-50.00"};
         }),
         false,
         false},
        {"a total with six decimals", corpo([](TCorpoDeFora& c) { c.VNF = "150.004999"; }), false, false},
        {"a total with an exponent", corpo([](TCorpoDeFora& c) { c.VNF = "1.5e2"; }), false, false},
        {"a total with a negative exponent", corpo([](TCorpoDeFora& c) { c.VNF = "15000e-2"; }), false, false},
        {"a negative discount", corpo([](TCorpoDeFora& c) { c.VNF = "150.00</vNF><vDesc>-1.00"; }), false, false},
        {"another issuer", corpo([](TCorpoDeFora& c) { c.Emit = "99888777000166"; }), false, false},
        {"another number", corpo([](TCorpoDeFora& c) { c.NNF = "10"; }), false, false},
        {"an entry where the NF-e is an exit", corpo([](TCorpoDeFora& c) { c.TpNF = "0"; }), false, false},
        {"no kind of operation", corpo([](TCorpoDeFora& c) { c.TpNF = ""; }), false, false},
        {"emitted in another month than its key's",
         corpo([](TCorpoDeFora& c) { c.DhEmi = "2025-04-01T10:00:00-03:00"; }),
         false,
         false},
        {"emitted in another year than its key's",
         corpo([](TCorpoDeFora& c) { c.DhEmi = "2024-03-10T10:00:00-03:00"; }),
         false,
         false},
        {"no emission time", corpo([](TCorpoDeFora& c) { c.DhEmi = ""; }), false, false},
        {"no content", "", false, false},
        {"its own content, no lines stored", corpo([](TCorpoDeFora&) {}), true, true},
        {"lines not adding up to its own total, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"100.00", "49.99"};
         }),
         false,
         true},
        {"a line without its value, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"100.00", ""};
             c.VProd = "100.00";
         }),
         false,
         true},
        {"no lines, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas.clear();
             c.VProd = "0.00";
         }),
         false,
         true},
        {"a negative line, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"157.58", "-7.58"};
         }),
         false,
         true},
        {"a line with an exponent, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"1e2", "50.00"};
         }),
         false,
         true},
        {"another products' total, its lines agreeing, no lines stored",
         corpo([](TCorpoDeFora& c) {
             c.Linhas = {"100.00", "10.00"};
             c.VProd = "110.00";
         }),
         true,
         true},
    };
    const struct {
        const char* Acao;
        std::vector<std::string> Caminhos;  // where the service recovers it ({} for a file the user brings)
    } roads[] = {
        {"nfe.importarxml", {}},
        {"nfe.obterxml", {"/nfe/recuperar-xml-chave", "/nfe/distribuicao-dfe-por-chave", "/nfe/obter-xml-completo"}},
    };
    for (const auto& road : roads)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.Acao) + ": " + c.Name);
            const int64_t id = t.Rascunho();
            // The recipient's number is stored with dots, slash and dash, while the file has
            // digits alone, so the two must be compared without punctuation. The first statement
            // sets a short XML as part of the authorised state, and the second removes it again,
            // since only an NF-e without XML can take one.
            Db().ExecScript(fmt::format(
                fmt::runtime(
                    t.Autorizar +
                    "; UPDATE nfe.nfe SET nfexml = NULL, xml_assinado = NULL, cli_cnpjcpf = '45.723.174/0001-10', "
                    "vl_doc = 150 WHERE id = {0}"
                ),
                id
            ));
            // Adds two items of 100 and 50 with quantities 1 and 2, the lines the default content
            // describes. In the cases without stored lines this step is left out.
            if (!c.SemItensGuardados)
                Db().Exec(fmt::format(
                    "INSERT INTO nfe.nfeprod (idnfe, idprod, qtda, vtot) VALUES ({0}, 4, 1, 100), ({0}, 4, 2, 50)", id
                ));
            const std::string xml = NFeProc(kChaveNFeEstado, prot, c.Conteudo);
            for (const std::string& caminho : road.Caminhos)
                Fake.Reply(caminho, TFakeVexaFiscal::Ok({{"xml_completo", xml}}));
            ordered_json pedido = {{"nfe_id", id}};
            // The import carries the file in the request. For the recovery the request names the
            // NF-e alone, and the file comes from the service's reply.
            if (road.Caminhos.empty()) pedido["xml"] = xml;
            const ordered_json r = Request(Alfa, road.Acao, pedido);
            EXPECT_EQ(r["status"], c.Guardado ? "success" : "error") << r;
            // State and protocol are the same whether the file was accepted or not. A refused file
            // must not cost the NF-e the authorisation it already had.
            EXPECT_EQ(
                Row(t, id, "situacao, nprot, COALESCE(nfexml, '-')"),
                "Autorizada|" + prot + "|" + (c.Guardado ? xml : "-")
            );
            // Key and protocol are released for the next document, which is authorised under the
            // same two values.
            Db().Exec(fmt::format("UPDATE nfe.nfe SET idnfe = NULL, nprot = NULL WHERE id = {}", id));
        }
}

// A mail presents the document as authorised: a cancelled one, one the authority never authorised (a draft, signed,
// rejected, denied, awaiting confirmation), or one under a send or cancellation, is not mailed, nor an XML that names
// another key; on every mail road. A refusal writes nothing.
TEST_F(TFiscalAguarda, AMailCarriesOnlyALiveDocumentUnderItsOwnKey) {
    // Follows four mail commands through the states in which a document must not be presented as
    // authorised, then changes the state while the PDF is being made, and finally tries unsuitable
    // addresses. In each refusal the count of mails sent stays the same and the document's row is
    // unchanged, its counters included.
    Db().Exec("UPDATE public.empresa SET email_smtp = 'smtp.alfa.com' WHERE cod = 1");
    Fake.Reply("/nfe/danfe", TFakeVexaFiscal::Ok({{"pdf_base64", "JVBERi0="}}));
    Fake.Reply("/cte/dacte", TFakeVexaFiscal::Ok({{"pdf_base64", "JVBERi0="}}));
    const std::string nfeOutra = NFeProc(kOutraNFe, "135250000000003");
    const std::string cteProc = "<cteProc><CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe></cteProc>";
    const std::string cteOutro = "<cteProc><CTe><infCte Id=\"CTe" + kOutroCTe + "\"/></CTe></cteProc>";
    const auto mdfe = [](const std::string& chave) {
        return "<mdfeProc><MDFe><infMDFe Id=\"MDFe" + chave + "\"/></MDFe></mdfeProc>";
    };
    // A complete authorised NF-e with a customer address and an XML of its own key. The other
    // states are built by adding a second statement, so the document would be ready for mailing if
    // its state were ignored.
    const std::string nfeAutorizada = "UPDATE nfe.nfe SET situacao = 'Autorizada', cstat = 100, idnfe = '" +
                                      kChaveNFeEstado +
                                      "', nprot = '135250000000001', cli_email = 'c@cliente.com', nfexml = '" +
                                      NFeProc(kChaveNFeEstado, "135250000000001") + "' WHERE id = {0}";
    // The mark of a cancellation whose outcome is unknown. The document is still listed as
    // authorised, but it may already be cancelled at the authority.
    const std::string nfeMarca =
        "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' WHERE id = {0}";
    const std::string cteAutorizado = "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = '" +
                                      kChaveCTe + "', protocolo_autorizacao = '151260000000001', xml_autorizado = '" +
                                      cteProc + "' WHERE id = {0}";
    const std::string mdfeAutorizado =
        "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', cstat = 100, "
        "chavemdfe = '" +
        kChaveMDFe + "', protocolo = 'P1' WHERE id = {0}";
    // Three outcomes share the last field: empty for a mail that goes out, a star for a refusal
    // whose wording is not compared, and a text for an exact message.
    struct TEstado {
        const char* Name;
        std::string Preparar;      // SQL with {0}
        std::string XmlDoServico;  // the MDF-e's file the service returns ("" for the other kinds)
        std::string Mensagem;      // the refusal ("" when mailed)
    };
    // Not authorised, on top of an authorised row whose XML is at hand: only its state says it is no such document.
    const auto nfeNao = [&](const std::string& situacao, const std::string& extra) {
        // First authorises, then overwrites the state. The XML, the key and the address remain on
        // the row, which is what makes the state the only thing that can stop the mail.
        return nfeAutorizada + "; UPDATE nfe.nfe SET situacao = '" + situacao + "'" + extra + " WHERE id = {0}";
    };
    const std::string nfeAguarda = ", em_processamento = 'infinity', aguarda_confirmacao = 'enviar'";
    const std::vector<TEstado> nfeNaoAutorizadas = {
        {"a draft",
         nfeNao("Em Digitação", ", cstat = 0, nprot = NULL"),
         "",
         "NF-e não autorizada (Em Digitação): só é enviada por e-mail depois de autorizada"},
        {"signed, not sent",
         nfeNao("Assinada", ", cstat = 0, nprot = NULL"),
         "",
         "NF-e não autorizada (Assinada): só é enviada por e-mail depois de autorizada"},
        {"rejected",
         nfeNao("Rejeitada", ", cstat = 204"),
         "",
         "NF-e não autorizada (Rejeitada): só é enviada por e-mail depois de autorizada"},
        {"denied",
         nfeNao("Denegada", ", cstat = 302"),
         "",
         "NF-e não autorizada (Denegada): só é enviada por e-mail depois de autorizada"},
        {"awaiting confirmation of its send",
         nfeNao("Assinada", ", cstat = 0, nprot = NULL" + nfeAguarda),
         "",
         "NF-e aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"},
        {"authorised without its protocol",
         nfeNao("Autorizada", ", nprot = NULL"),
         "",
         "NF-e não autorizada (Autorizada sem chave ou protocolo): só é enviada por e-mail depois de autorizada"},
    };
    // The CT-e counterpart. It also resets situacao to 0, since this kind keeps its state in two
    // columns that would otherwise disagree.
    const auto cteNao = [&](const std::string& status, const std::string& extra) {
        return cteAutorizado + "; UPDATE cte.cte SET status = '" + status + "', situacao = 0" + extra +
               " WHERE id = {0}";
    };
    const std::vector<TEstado> cteNaoAutorizados = {
        {"a draft",
         cteNao("A", ", protocolo_autorizacao = ''"),
         "",
         "CT-e não autorizado (Rascunho): só é enviado por e-mail depois de autorizado"},
        {"rejected",
         cteNao("Rejeitado", ", cstat = 204, protocolo_autorizacao = ''"),
         "",
         "CT-e não autorizado (Rejeitado): só é enviado por e-mail depois de autorizado"},
        {"denied",
         cteNao("Denegado", ", cstat = 301"),
         "",
         "CT-e não autorizado (Denegado): só é enviado por e-mail depois de autorizado"},
        {"awaiting confirmation of its send",
         cteNao("A", ", protocolo_autorizacao = '', em_processamento = 'infinity', aguarda_confirmacao = 'enviar'"),
         "",
         "CT-e aguardando confirmação do VexaFiscal: consulte a situação antes de tentar novamente"},
        {"authorised without its protocol",
         cteAutorizado + "; UPDATE cte.cte SET protocolo_autorizacao = ' ' WHERE id = {0}",
         "",
         "CT-e não autorizado (Autorizado sem chave ou protocolo): só é enviado por e-mail depois de autorizado"},
    };
    // Takes a list of assignments, because an MDF-e's state is spread over status, situacao and
    // cstat and the cases change different ones of them.
    const auto mdfeNao = [&](const std::string& extra) {
        return mdfeAutorizado + "; UPDATE mdfe.mdfe SET " + extra + " WHERE id = {0}";
    };
    const std::string mdfeSoDepois = "Arquivos disponíveis após autorização do MDF-e";
    // Drafts and rejected documents get a message about the files, which for this kind exist after
    // the authorisation only. The two rows without a key or a protocol are authorised by their
    // status and are refused by the rule for mails.
    const std::vector<TEstado> mdfeNaoAutorizados = {
        {"a draft", mdfeNao("status = 'L', situacao = '', cstat = 0, protocolo = ''"), mdfe(kChaveMDFe), mdfeSoDepois},
        {"rejected", mdfeNao("status = 'L', situacao = 'REJEITADO', cstat = 204"), mdfe(kChaveMDFe), mdfeSoDepois},
        {"awaiting confirmation of its send",
         mdfeNao("status = 'L', situacao = '', cstat = 0, em_processamento = 'infinity', "
                 "aguarda_confirmacao = 'enviar'"),
         mdfe(kChaveMDFe),
         mdfeSoDepois},
        {"authorised without its key",
         mdfeNao("chavemdfe = NULL"),
         mdfe(kChaveMDFe),
         "MDF-e não autorizado (Autorizado sem chave ou protocolo): só é enviado por e-mail depois de autorizado"},
        {"authorised without its protocol",
         mdfeNao("protocolo = NULL, nprot = '  '"),
         mdfe(kChaveMDFe),
         "MDF-e não autorizado (Autorizado sem chave ou protocolo): só é enviado por e-mail depois de autorizado"},
    };
    // Combines an action with the position of its kind in Tipos() and with its states. The first
    // state of each road has to be the authorised one, because the last part of the test takes it
    // by front().
    struct TRoad {
        const char* Acao;
        size_t Tipo;
        ordered_json Extra;
        std::vector<TEstado> Estados;
    };
    TRoad roads[] = {
        {"nfe.email",
         3,
         ordered_json::object(),
         {{"authorised", nfeAutorizada, "", ""},
          {"cancelled",
           nfeAutorizada + "; UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 135 WHERE id = {0}",
           "",
           "NF-e cancelada: não é enviada por e-mail como autorizada"},
          {"under a cancellation", nfeAutorizada + "; " + nfeMarca, "", "*"},
          {"its stored XML of another key",
           nfeAutorizada + "; UPDATE nfe.nfe SET nfexml = '" + nfeOutra + "' WHERE id = {0}",
           "",
           "*"}}},
        {"fiscal.email",
         3,
         {{"modelo", 55}},
         {{"authorised", nfeAutorizada, "", ""},
          {"cancelled",
           nfeAutorizada + "; UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 135 WHERE id = {0}",
           "",
           "NF-e cancelada: não é enviada por e-mail como autorizada"},
          {"under a cancellation", nfeAutorizada + "; " + nfeMarca, "", "*"}}},
        {"cte.enviar_email",
         0,
         {{"email", "c@cliente.com"}},
         {{"authorised", cteAutorizado, "", ""},
          {"cancelled",
           cteAutorizado + "; UPDATE cte.cte SET status = 'Cancelado', situacao = 3 WHERE id = {0}",
           "",
           "CT-e cancelado: não é enviado por e-mail como autorizado"},
          {"under a cancellation",
           cteAutorizado + "; UPDATE cte.cte SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' "
                           "WHERE id = {0}",
           "",
           "*"},
          {"its stored XML of another key",
           cteAutorizado + "; UPDATE cte.cte SET xml_autorizado = '" + cteOutro + "' WHERE id = {0}",
           "",
           "XML guardado não é deste CT-e (chave diferente): nada foi enviado"}}},
        {"mdfe.enviar_email",
         1,
         {{"email", "c@cliente.com"}},
         {{"authorised", mdfeAutorizado, mdfe(kChaveMDFe), ""},
          {"cancelled",
           mdfeAutorizado + "; UPDATE mdfe.mdfe SET situacao = 'CANCELADO', cstat = 135 WHERE id = {0}",
           mdfe(kChaveMDFe),
           "MDF-e cancelado: não é enviado por e-mail como autorizado"},
          {"under a cancellation",
           mdfeAutorizado + "; UPDATE mdfe.mdfe SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' "
                            "WHERE id = {0}",
           mdfe(kChaveMDFe),
           "*"},
          {"the service's file of another key",
           mdfeAutorizado,
           mdfe(kOutroMDFe),
           "XML devolvido pelo VexaFiscal não é deste MDF-e (chave diferente): nada foi enviado"}}},
    };
    for (TRoad& road : roads) {
        const std::vector<TEstado>& mais = road.Tipo == 3   ? nfeNaoAutorizadas
                                           : road.Tipo == 0 ? cteNaoAutorizados
                                                            : mdfeNaoAutorizados;
        // Appends the states of documents that were not authorised. Adding them at the end keeps
        // the authorised state in front.
        road.Estados.insert(road.Estados.end(), mais.begin(), mais.end());
    }
    const std::vector<TTipoDoc> tipos = Tipos();
    for (const auto& road : roads)
        for (const TEstado& e : road.Estados) {
            SCOPED_TRACE(std::string(road.Acao) + ": " + e.Name);
            const TTipoDoc& t = tipos[road.Tipo];
            const int64_t id = t.Rascunho();
            // A script, since most states consist of two statements. Each {0} in them is replaced
            // by the id of the new document.
            Db().ExecScript(fmt::format(fmt::runtime(e.Preparar), id));
            if (!e.XmlDoServico.empty())
                Fake.Reply(
                    "/mdfe/documentos", TFakeVexaFiscal::Ok({{"xml", e.XmlDoServico}, {"pdf_base64", "JVBERi0="}})
                );
            ordered_json pedido = road.Extra;
            pedido[t.Id] = id;
            // All four commands send through this one path, whatever the kind, so a single counter
            // covers them.
            const size_t antes = Fake.Count("/nfe/email");
            // Takes the whole row as JSON, with its counters and flags. It is compared only for
            // refusals, as a mail that goes out is meant to leave a trace on the document.
            const std::string linha = fmt::format("SELECT to_jsonb(x)::text FROM {} x WHERE id = {}", t.Tabela, id);
            const std::string antesLinha = Scalar(linha);
            const ordered_json r = Request(Alfa, road.Acao, pedido);
            EXPECT_EQ(r["status"], e.Mensagem.empty() ? "success" : "error") << r;
            if (e.Mensagem != "*" && !e.Mensagem.empty()) {
                EXPECT_EQ(r["message"], e.Mensagem);
            }
            // One mail for the authorised document and none for the others. The answer alone would
            // not show a mail that left before the refusal was noticed.
            EXPECT_EQ(Fake.Count("/nfe/email"), antes + (e.Mensagem.empty() ? 1 : 0));
            if (!e.Mensagem.empty()) {
                EXPECT_EQ(Scalar(linha), antesLinha);
            }
            // The keys are this test's: the next document may take them.
            Db().ExecScript(fmt::format(
                "UPDATE nfe.nfe SET idnfe = NULL WHERE id = {0} AND '{1}' = 'NF-e'; "
                "UPDATE cte.cte SET chave_acesso = '' WHERE id = {0} AND '{1}' = 'CT-e'; "
                "UPDATE mdfe.mdfe SET chavemdfe = NULL WHERE id = {0} AND '{1}' = 'MDF-e'",
                id,
                t.Name
            ));
        }
    // A cancellation, or a cancellation's mark, committed while the service makes the document's PDF is seen before
    // the mail goes: nothing is mailed as authorised, nor counted as sent.
    const struct {
        // A position in roads, not in the table of kinds: 0 and 1 are the two NF-e commands, 2 is
        // the CT-e and 3 the MDF-e.
        size_t Road;
        const char* Arquivo;  // the service's call that makes the PDF, held while the state changes
        std::string Mudar;    // SQL with {0}
        std::string Mensagem;
    } durante[] = {
        {0,
         "/nfe/danfe",
         "UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 135 WHERE id = {0}",
         "NF-e cancelada: não é enviada por e-mail como autorizada"},
        {0, "/nfe/danfe", nfeMarca, "*"},
        {1,
         "/nfe/danfe",
         "UPDATE nfe.nfe SET situacao = 'Cancelada', cstat = 135 WHERE id = {0}",
         "NF-e cancelada: não é enviada por e-mail como autorizada"},
        {1, "/nfe/danfe", nfeMarca, "*"},
        {2,
         "/cte/dacte",
         "UPDATE cte.cte SET status = 'Cancelado', situacao = 3 WHERE id = {0}",
         "CT-e cancelado: não é enviado por e-mail como autorizado"},
        {2,
         "/cte/dacte",
         "UPDATE cte.cte SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' WHERE id = {0}",
         "*"},
        {3,
         "/mdfe/documentos",
         "UPDATE mdfe.mdfe SET situacao = 'CANCELADO', cstat = 135 WHERE id = {0}",
         "MDF-e cancelado: não é enviado por e-mail como autorizado"},
        {3,
         "/mdfe/documentos",
         "UPDATE mdfe.mdfe SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' WHERE id = {0}",
         "*"},
    };
    for (const auto& d : durante) {
        const TRoad& road = roads[d.Road];
        // The authorised state of that road. The document is in order when the command starts, so
        // the first check passes and it is the second look, after the PDF, that has to notice the
        // change.
        const TEstado& autorizado = road.Estados.front();
        SCOPED_TRACE(std::string(road.Acao) + " meanwhile: " + d.Mudar);
        const TTipoDoc& t = tipos[road.Tipo];
        const int64_t id = t.Rascunho();
        Db().ExecScript(fmt::format(fmt::runtime(autorizado.Preparar), id));
        // For the MDF-e one call returns both files, so its reply needs an XML of the right key as
        // well. The other kinds take the XML from their row and need the PDF only.
        const ordered_json pdf = autorizado.XmlDoServico.empty()
                                     ? ordered_json{{"pdf_base64", "JVBERi0="}}
                                     : ordered_json{{"xml", autorizado.XmlDoServico}, {"pdf_base64", "JVBERi0="}};
        Fake.Reply(d.Arquivo, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(pdf)));
        ordered_json pedido = road.Extra;
        pedido[t.Id] = id;
        const size_t emails = Fake.Count("/nfe/email");
        const size_t arquivos = Fake.Count(d.Arquivo);
        ordered_json r;
        std::thread mail([&] { r = Request(Alfa, road.Acao, pedido); });
        // Waits until the command is at the service, past its first check of the document. A
        // change made earlier would be caught by that first check and prove nothing about the
        // second.
        WaitForRequests(d.Arquivo, arquivos + 1);
        // Committed while the PDF is still being made. The command must not hold the row locked
        // during its call, or this statement would wait for it.
        Db().ExecScript(fmt::format(fmt::runtime(d.Mudar), id));
        Fake.ReleaseHeld();
        mail.join();
        // Replaces the held reply, so that the next round can hold a new one and no later request
        // receives this one.
        Fake.Reply(d.Arquivo, TFakeVexaFiscal::Ok(pdf));
        EXPECT_EQ(r["status"], "error") << r;
        if (d.Mensagem != "*") {
            EXPECT_EQ(r["message"], d.Mensagem);
        }
        EXPECT_EQ(Fake.Count("/nfe/email"), emails);
        // Reads the traces a sent mail would leave: a counter for the NF-e, a flag for the CT-e.
        // For the MDF-e both subqueries find nothing, concat_ws skips the NULLs, and the result is
        // an empty text.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', (SELECT COALESCE(emailsend, 0) FROM nfe.nfe WHERE id = {0} AND '{1}' = 'NF-e'), "
                "(SELECT COALESCE(enviar_email, FALSE) FROM cte.cte WHERE id = {0} AND '{1}' = 'CT-e'))",
                id,
                t.Name
            )),
            t.Name == std::string("NF-e")   ? "0"
            : t.Name == std::string("CT-e") ? "f"
                                            : ""
        );
        Db().ExecScript(fmt::format(
            "UPDATE nfe.nfe SET idnfe = NULL WHERE id = {0} AND '{1}' = 'NF-e'; "
            "UPDATE cte.cte SET chave_acesso = '' WHERE id = {0} AND '{1}' = 'CT-e'; "
            "UPDATE mdfe.mdfe SET chavemdfe = NULL WHERE id = {0} AND '{1}' = 'MDF-e'",
            id,
            t.Name
        ));
    }

    // The address goes to a mail protocol: a list, or a line break or NUL smuggling a header, is refused, whether
    // asked or stored, and nothing is mailed.
    const std::string enderecosRuins[] = {
        "a@x.invalid, b@evil.invalid",
        "a@x.invalid;b@evil.invalid",
        "a@x.invalid\r\nBcc: c@evil.invalid",
        "a@x.invalid\nBcc: c@evil.invalid",
        std::string("a@x.invalid") + '\0' + "b@evil.invalid",
    };
    // Two commands, five addresses, and each address once in the request and once in the document.
    // The stored one matters because it is used when the request names none.
    for (const char* acao : {"nfe.email", "fiscal.email"})
        for (const std::string& endereco : enderecosRuins)
            for (const bool guardado : {false, true}) {
                // PostgreSQL text cannot hold a NUL character, so this address can be tested in a
                // request only.
                if (guardado && endereco.find('\0') != std::string::npos) continue;  // no NUL in a stored text
                SCOPED_TRACE(std::string(acao) + (guardado ? " stored: " : " asked: ") + endereco);
                const TTipoDoc& t = tipos[3];
                const int64_t id = t.Rascunho();
                Db().ExecScript(fmt::format(fmt::runtime(nfeAutorizada), id));
                ordered_json pedido = {{"nfe_id", id}};
                if (std::string_view(acao) == "fiscal.email") pedido["modelo"] = 55;
                // A stored address replaces the valid one of the authorised state, and the request
                // then names no recipient at all. Otherwise the request's own address is under
                // test and the stored one stays valid.
                if (guardado)
                    Db().Exec(fmt::format("UPDATE nfe.nfe SET cli_email = '{}' WHERE id = {}", endereco, id));
                else
                    pedido["destinatario"] = endereco;
                const size_t antes = Fake.Count("/nfe/email");
                const ordered_json r = Request(Alfa, acao, pedido);
                EXPECT_EQ(r["status"], "error") << r;
                // For an address with a NUL only the error status and the count are checked,
                // because the refusal comes from an earlier step with a wording of its own.
                if (endereco.find('\0') == std::string::npos) {  // a NUL the request's reader refuses first
                    EXPECT_EQ(r["message"], "E-mail de destino inválido: informe um único endereço");
                }
                EXPECT_EQ(Fake.Count("/nfe/email"), antes);
                Db().Exec(fmt::format("UPDATE nfe.nfe SET idnfe = NULL WHERE id = {}", id));
            }
}

// A voiding claims its numbers while it is out: no document of the range is signed or sent meanwhile, nor after it
// voided them; a reply that is not the voiding's (135, a rejection) voids nothing; an unknown outcome keeps the
// claim. The same for every family that voids numbers.
TEST_F(TFiscalAguarda, AVoidingClaimsItsNumbers) {
    // Numbers that are voided must not be used by a document, and numbers in use must not be
    // voided. The test runs this for the NF-e and the CT-e: numbers held by a draft, a voiding
    // that is still out, a long table of replies, repeats of a pending voiding, and the
    // authority's two answers about a range it already knows.
    const std::vector<TTipoDoc> tipos = Tipos();
    Db().Exec(
        "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, situacao, nprot) VALUES (1, '55', 9, 1, 'Autorizada', "
        "'135250000000559')"
    );
    const struct {
        // A reference into the vector above, which has to outlive this table. Copying the row
        // would work as well, but the vector must not be a temporary.
        const TTipoDoc& Tipo;
        const char* Inutilizar;
        const char* Caminho;
        const char* Numero;                                       // the number's column
        const char* Modelo;                                       // the model's column
        const char* Documento;                                    // as refusals name it
        const char* Situacao;                                     // the draft's, as the refusal names it
        int Base;                                                 // the draft's number
        std::vector<std::pair<std::string, std::string>> Envios;  // the actions that would send it, and their paths
        // Models tried in the check on the company's state. The NF-e command voids numbers of the
        // NFC-e too, hence the two entries.
        std::vector<int> Modelos;                                 // the models the action voids
    } familias[] = {
        {tipos[3],
         "nfe.inutilizar",
         "/nfe/inutilizar",
         "nnf",
         "mod",
         "NF-e",
         "Assinada",
         9,
         {{"nfe.assinar", "/fiscal/assinar"}, {"nfe.transmitir", "/fiscal/transmitir"}},
         {55, 65}},
        {tipos[0],
         "cte.inutilizar",
         "/cte/inutilizar",
         "numero",
         "modelo",
         "CT-e",
         "Rascunho",
         42,
         {{"cte.enviar", "/cte/enviar"}},
         {57}},
    };
    for (const auto& f : familias) {
        SCOPED_TRACE(f.Documento);
        const TTipoDoc& t = f.Tipo;
        // One document is used for the whole family and moved from number to number. It is the
        // probe that shows whether a number can still be sent.
        const int64_t id = t.Rascunho();  // number f.Base of series 1
        const int b = f.Base;
        const auto inutilizar = [&](int inicial, int final) {
            return Request(
                Alfa,
                f.Inutilizar,
                {{"serie", 1}, {"num_inicial", inicial}, {"num_final", final}, {"motivo", "Numeração pulada na série"}}
            );
        };
        // Changes the document's number directly in the table. No command is involved, so nothing
        // stops the draft from taking a number that is being voided, which is the situation under
        // test.
        const auto numerar = [&](int numero) {
            Db().Exec(fmt::format("UPDATE {} SET {} = {} WHERE id = {}", t.Tabela, f.Numero, numero, id));
        };
        const auto enviar = [&](const std::string& acao) { return Request(Alfa, acao, Doc(t, id)); };
        // Adds up the requests on all paths by which the document could go out. For the NF-e
        // signing counts as well, because it too calls the service under that number.
        const auto envios = [&] {
            size_t n = 0;
            for (const auto& [acao, caminho] : f.Envios) n += Fake.Count(caminho);
            return n;
        };
        // A live document holds its number, a draft too (its later send would go out under a voided number); a
        // blank model is the family's own.
        const std::string modelo = Scalar(fmt::format("SELECT {} FROM {} WHERE id = {}", f.Modelo, t.Tabela, id));
        for (const std::string& m : {modelo, std::string()}) {
            // Tests the model as it is stored and then as an empty text. In both cases the draft
            // holds its number, for example 9 in the range 8 to 10.
            Db().Exec(fmt::format("UPDATE {} SET {} = '{}' WHERE id = {}", t.Tabela, f.Modelo, m, id));
            EXPECT_EQ(
                inutilizar(b - 1, b + 1)["message"],
                fmt::format("Número {} pertence à {} {} ({}): não pode ser inutilizado", b, f.Documento, id, f.Situacao)
            );
        }
        Db().Exec(fmt::format("UPDATE {} SET {} = '{}' WHERE id = {}", t.Tabela, f.Modelo, modelo, id));
        // An issuer whose state its municipality contradicts voids nothing, in any model of the family: refused
        // before a number is claimed or anything is sent.
        Db().Exec("UPDATE public.empresa SET uf = 'PR' WHERE cod = 1");
        // The rows and the requests are counted beforehand. The check has to run before a number
        // is claimed, since a claim left by a refused request would block the number for nothing.
        const std::string reservas = Scalar("SELECT count(*) FROM nfe.inutilizacao");
        const size_t enviadas = Fake.Count(f.Caminho);
        for (const int m : f.Modelos) {
            SCOPED_TRACE(m);
            ordered_json pedido = {
                {"serie", 1}, {"num_inicial", 500}, {"num_final", 500}, {"motivo", "Numeração pulada na série"}};
            pedido["modelo"] = m;
            const ordered_json r = Request(Alfa, f.Inutilizar, pedido);
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(
                r["message"],
                "UF da empresa (PR) não corresponde ao código do município (3550308): corrija o cadastro da empresa "
                "antes de emitir"
            );
        }
        Db().Exec("UPDATE public.empresa SET uf = 'SP' WHERE cod = 1");
        EXPECT_EQ(Fake.Count(f.Caminho), enviadas);
        EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.inutilizacao"), reservas);
        // Moves the draft 21 numbers up, out of the way, so the numbers from b to b + 1 are free
        // to be voided.
        numerar(b + 21);
        Fake.Reply(
            f.Caminho, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000555"}}))
        );
        ordered_json voiding;
        std::thread fora([&] { voiding = inutilizar(b, b + 1); });
        // The count of 1 is absolute: the refused voidings above did not reach the service, so
        // this is the first request on the path.
        WaitForRequests(f.Caminho, 1);
        // The draft takes a number of the range meanwhile: neither signed nor sent.
        numerar(b + 1);
        const size_t antes = envios();
        // The draft now sits on the second number of the range being voided. For the NF-e this is
        // number 10 of the range 9 to 10.
        const std::string emInutilizacao = fmt::format("Número {} da série 1 está em inutilização", b + 1);
        for (const auto& [acao, caminho] : f.Envios) {
            SCOPED_TRACE(acao);
            const ordered_json r = enviar(acao);
            EXPECT_NE(r["message"].get<std::string>().find(emInutilizacao), std::string::npos) << r;
        }
        // A second voiding of a part of the range has to wait as well. The message names the whole
        // range that is being processed, not the single number asked for.
        EXPECT_EQ(
            inutilizar(b, b)["message"],
            fmt::format("Inutilização dos números {} a {} em processamento: aguarde o retorno", b, b + 1)
        );
        Fake.ReleaseHeld();
        fora.join();
        EXPECT_EQ(voiding["status"], "success") << voiding;
        // After the voiding is confirmed the refusal reads differently: the number is voided for
        // good and no longer merely in process.
        const ordered_json depois = enviar(f.Envios.back().first);
        EXPECT_NE(depois["message"].get<std::string>().find("está inutilizado"), std::string::npos) << depois;
        // Compares with the count taken while the voiding was out, so it covers the attempts
        // during the voiding and the one after it.
        EXPECT_EQ(envios(), antes);
        // Voided numbers never go out again, alone or in a range overlapping them.
        for (const auto& [inicial, final] : {std::pair{b, b}, std::pair{b - 3, b}}) {
            // The second range starts three numbers lower and touches the voided ones in one
            // number. The answer names the voided range, and the free numbers below it are not
            // voided in part.
            EXPECT_EQ(
                inutilizar(inicial, final)["message"],
                fmt::format("Números {} a {} da série 1 já estão inutilizados: nada foi enviado", b, b + 1)
            );
        }
        EXPECT_EQ(Fake.Count(f.Caminho), 1u);

        // Replies that void nothing free the numbers again; an unknown outcome keeps them claimed. A send that goes
        // out is refused for certain, so the document stays sendable.
        FiscalLimitarTempoLeituraMs(300);
        // The service refuses this send with a 422 and an error envelope. That is a definite
        // refusal, so the document is not left waiting and can serve as the probe again in the
        // next case.
        Fake.Reply(f.Envios.back().second, TFakeVexaFiscal::Json(422, {{"status", "error"}, {"message", "recusado"}}));
        // Linha gives the voiding's row after the reply as code and claim. "135|f" is a recorded
        // answer that claims nothing, "-|t" an open voiding that keeps its number, and an empty
        // text means that no row is left.
        const struct {
            const char* Name;
            TFakeReply Reply;
            const char* Linha;  // the voiding's row: code, and whether it still claims
            bool Homologada = false;
        } replies[] = {
            {"an event's code", TFakeVexaFiscal::Ok({{"cStat", 135}, {"xMotivo", "Evento registrado"}}), "135|f"},
            {"a rejection", TFakeVexaFiscal::Ok({{"cStat", 241}, {"xMotivo", "Rejeicao"}}), "241|f"},
            {"the service's refusal", TFakeVexaFiscal::Json(422, {{"status", "error"}, {"message", "falha"}}), ""},
            {"the connection closed", TFakeVexaFiscal::Closed(), "-|t"},
            // A voiding is its code and its protocol: without a readable pair the outcome is unknown.
            {"voided without a protocol", TFakeVexaFiscal::Ok({{"cStat", 102}, {"xMotivo", "Homologado"}}), "-|t"},
            {"voided under a protocol of another form", TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "abc"}}), "-|t"},
            {"voided under a protocol as a number",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", 135250000000556}}),
             "-|t"},
            {"voided under a protocol too long to store",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "1352500005561234567890123"}}),
             "-|t"},
            {"an error whose data says voided",
             TFakeVexaFiscal::Json(
                 200,
                 {{"status", "error"},
                  {"message", "falha interna"},
                  {"data", {{"cStat", 102}, {"nProt", "135250000000557"}}}}
             ),
             "-|t"},
            {"a success without a code", TFakeVexaFiscal::Ok({{"xMotivo", "ok"}}), "-|t"},
            // The same range already voided (a repeat whose first reply was lost) is no refusal: the numbers stay
            // claimed, in a success or an error envelope.
            {"the range already voided by the same request",
             TFakeVexaFiscal::Ok({{"cStat", 563}, {"xMotivo", "Rejeicao: Ja existe pedido de inutilizacao"}}),
             "-|t"},
            {"an error envelope naming the range already voided",
             TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Rejeicao"}, {"error", {{"cStat", "563"}}}}),
             "-|t"},
            // What a column cannot hold is cleaned: the voiding is recorded and answered as done.
            {"voided with a NUL in its reason",
             TFakeVexaFiscal::Ok(
                 {{"cStat", "102"}, {"nProt", "135250000000558"}, {"xMotivo", std::string("Inutiliza\0cao", 13)}}
             ),
             "102|f",
             true},
            // A voiding's protocol is its own, and its reply names what was sent, wherever and however it says it.
            {"voided under an NF-e's authorisation protocol",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000559"}}),
             "-|t"},
            {"voided for another range",
             TFakeVexaFiscal::Ok(
                 {{"cStat", 102},
                  {"nProt", "135250000000561"},
                  {"retInutNFe", {{"infInut", {{"nNFIni", 1}, {"nNFFin", 999}}}}}}
             ),
             "-|t"},
            {"voided for another CNPJ",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000562"}, {"cnpj", "99999999000191"}}),
             "-|t"},
            {"voided for another series",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000563"}, {"SERIE", 7}}),
             "-|t"},
            {"voided for another model",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000564"}, {"mod", "99"}}),
             "-|t"},
            {"voided for another year",
             TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000565"}, {"ano", "19"}}),
             "-|t"},
            // The authority's word on the range itself, in either envelope: the range stood voided already (256)
            // voids the numbers; a request of the range it already holds (563) keeps them claimed, never refused.
            {"the range already voided",
             TFakeVexaFiscal::Ok(
                 {{"cStat", 256},
                  {"xMotivo", "Rejeicao: Uma NF-e da faixa ja esta inutilizada na Base de dados da SEFAZ"}}
             ),
             "256|f",
             true},
            {"the range already voided, in an error envelope",
             TFakeVexaFiscal::Json(
                 400,
                 {{"status", "error"}, {"message", "Rejeicao"}, {"data", {{"cStat", "256"}, {"xMotivo", "Rejeicao"}}}}
             ),
             "256|f",
             true},
            {"the range already voided, naming another range",
             TFakeVexaFiscal::Ok({{"cStat", 256}, {"infInut", {{"nNFIni", 1}, {"nNFFin", 999}}}}),
             "-|t"},
            {"a request of the range already held",
             TFakeVexaFiscal::Ok(
                 {{"cStat", 563},
                  {"xMotivo", "Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de inutilizacao"}}
             ),
             "-|t"},
            {"a request of the range already held, in an error envelope",
             TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao"}, {"data", {{"cStat", 563}}}}),
             "-|t"},
            {"voided naming its own CNPJ, series, model and year",
             TFakeVexaFiscal::Ok(
                 {{"cStat", 102},
                  {"nProt", "135250000000566"},
                  {"infInut",
                   {{"CNPJ", "11.222.333/0001-81"},
                    {"serie", "001"},
                    {"mod", std::string(f.Documento) == "NF-e" ? 55 : 57},
                    {"ano", LocalTime(SystemNow()).Year % 100}}}}
             ),
             "102|f",
             true},
        };
        // Each family voids numbers of its own: the voiding table holds every model's, and a query by number alone
        // would see the other family's rows.
        int numero = b + 11 + 100 * static_cast<int>(&f - std::begin(familias));
        // The replies fall into three groups. Some refuse the voiding and free the number, some
        // confirm it, and the rest leave the outcome open, among them a code 102 without a usable
        // protocol or one that names another range, company, series, model or year.
        for (const auto& c : replies) {
            SCOPED_TRACE(c.Name);
            // Each reply gets a number of its own, so a claim left by one case does not affect the
            // next. For the NF-e they start at 21 and for the CT-e at 154.
            ++numero;
            // Drafts made by earlier cases moved the held protocols aside.
            Db().Exec(
                "UPDATE nfe.nfe SET nprot = '135250000000559' WHERE idemp = 1 AND mod = '55' AND serie = 9 AND nnf = 1"
            );
            Fake.Reply(f.Caminho, c.Reply);
            // Voids a single number, with the same first and last. This matters for code 256,
            // which settles a range of one number but not a wider one.
            const ordered_json resposta = inutilizar(numero, numero);
            EXPECT_EQ(resposta["status"], c.Homologada ? "success" : "error") << resposta;
            // Aggregates over all rows for the number, so a second row beside the first would
            // appear in the text and fail the comparison.
            EXPECT_EQ(
                Scalar(fmt::format(
                    "SELECT COALESCE(string_agg(concat_ws('|', COALESCE(cstat::text, '-'), em_processamento IS NOT "
                    "NULL), ','), '') FROM nfe.inutilizacao WHERE num_ini = {}",
                    numero
                )),
                c.Linha
            );
            // Puts the draft on the number that has just been tried. The attempt to send it shows
            // whether the claim is respected, which the row alone does not prove.
            numerar(numero);
            const ordered_json r = enviar(f.Envios.back().first);
            // Both sides are truth values: the refusal must mention the voiding exactly when the
            // number is still claimed or has been voided. In the other cases the send goes out and
            // is refused by the service with its own text.
            EXPECT_EQ(
                r["message"].get<std::string>().find("inutiliza") != std::string::npos,
                c.Linha == std::string("-|t") || c.Homologada
            ) << r;
        }

        // A repeat of a voiding awaiting confirmation goes out under its claim, never a new one beside it, and
        // another range over its numbers is refused; a confirmation settles every earlier request of the range
        // (an older server's duplicate too). The year is stored as four digits however it was written.
        numero += 5;
        // The year is the current one, written in two digits in the request below and in four in
        // the table.
        const int ano = LocalTime(SystemNow()).Year;
        // Like inutilizar, but it states the year. Requests with a year of two digits must be
        // recognised as repeats of the same voiding.
        const auto repetir = [&](int inicial, int final) {
            return Request(
                Alfa,
                f.Inutilizar,
                {{"serie", 1},
                 {"num_inicial", inicial},
                 {"num_final", final},
                 {"ano", ano % 100},
                 {"motivo", "Numeração pulada na série"}}
            );
        };
        // Lists the rows for the number in the order they were made, with code, claim and year, so
        // that both the number of rows and the form of the year can be checked.
        const auto linhas = [&] {
            return Scalar(fmt::format(
                "SELECT string_agg(concat_ws('|', COALESCE(cstat::text, '-'), em_processamento IS NOT NULL, ano), ',' "
                "ORDER BY id) FROM nfe.inutilizacao WHERE num_ini = {}",
                numero
            ));
        };
        Fake.Reply(f.Caminho, TFakeVexaFiscal::Closed());
        // The same voiding twice, both times without a reply. The second uses the row of the
        // first, and so one row is expected and not two.
        for (int vez = 0; vez < 2; ++vez) EXPECT_EQ(repetir(numero, numero)["status"], "error");
        EXPECT_EQ(linhas(), fmt::format("-|t|{}", ano));
        // Copies the pending row with the year in two digits. It stands for a second open request
        // of the same range, which the confirmation has to settle together with the first.
        Db().Exec(fmt::format(
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, motivo, modelo, em_processamento) "
            "SELECT idemp, serie, num_ini, num_fin, {}, motivo, modelo, em_processamento FROM nfe.inutilizacao "
            "WHERE num_ini = {}",
            ano % 100,
            numero
        ));
        const size_t enviados = Fake.Count(f.Caminho);
        // A range that is larger by one number is not a repeat. It is refused, and the message
        // says which range to repeat in order to learn the outcome.
        EXPECT_EQ(
            repetir(numero, numero + 1)["message"],
            fmt::format(
                "Inutilização dos números {0} a {0} aguardando confirmação do VexaFiscal: repita-a com a mesma faixa "
                "para confirmar o resultado: nada foi enviado",
                numero
            )
        );
        EXPECT_EQ(Fake.Count(f.Caminho), enviados);
        // The protocol is put together from the family's base number: 9 gives 135250000000609 and
        // 42 gives 135250000000642. Both families can thus be confirmed in one test without
        // sharing a protocol.
        Fake.Reply(f.Caminho, TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", fmt::format("1352500000006{:02d}", b)}}));
        const ordered_json confirmada = repetir(numero, numero);
        EXPECT_EQ(confirmada["status"], "success") << confirmada;
        // The first row takes the code, and the copy loses its claim without getting one. The
        // copy's year stays in two digits, so rows already stored are not rewritten.
        EXPECT_EQ(linhas(), fmt::format("102|f|{},-|f|{}", ano, ano % 100));
        EXPECT_EQ(Fake.Count(f.Caminho), enviados + 1);

        // The authority's word on the range decides a voiding awaiting confirmation: holding a request of the
        // range (563), it keeps waiting under its one claim, however often repeated; the range standing voided
        // (256) settles it and the earlier requests of the range as voided, without a protocol of their own, and
        // the numbers never go out again.
        numero += 5;
        // Same as the listing above, but with the protocol in place of the year and 'null' written
        // out. That makes it visible when a protocol is deliberately not stored.
        const auto faixa = [&] {
            return Scalar(fmt::format(
                "SELECT string_agg(concat_ws('|', COALESCE(cstat::text, '-'), em_processamento IS NOT NULL, "
                "COALESCE(nprot, 'null')), ',' ORDER BY id) FROM nfe.inutilizacao WHERE num_ini = {}",
                numero
            ));
        };
        Fake.Reply(f.Caminho, TFakeVexaFiscal::Closed());
        EXPECT_EQ(inutilizar(numero, numero)["status"], "error");
        // Again a second open row for the range, this time an exact copy. The authority's word on
        // the range has to reach both.
        Db().Exec(fmt::format(
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, ano, motivo, modelo, em_processamento) "
            "SELECT idemp, serie, num_ini, num_fin, ano, motivo, modelo, em_processamento FROM nfe.inutilizacao "
            "WHERE num_ini = {}",
            numero
        ));
        const size_t antesDaFaixa = Fake.Count(f.Caminho);
        Fake.Reply(
            f.Caminho,
            TFakeVexaFiscal::Ok(
                {{"cStat", 563},
                 {"xMotivo", "Rejeicao: Ja existe pedido de Inutilizacao com a mesma faixa de inutilizacao"}}
            )
        );
        // Code 563 says that a request for the range exists, not what became of it. The voiding is
        // repeated twice; each time it goes out and each time the numbers stay reserved.
        for (int vez = 0; vez < 2; ++vez) {
            const ordered_json r = inutilizar(numero, numero);
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_NE(r["message"].get<std::string>().find("seguem reservados"), std::string::npos) << r;
        }
        EXPECT_EQ(faixa(), "-|t|null,-|t|null");
        // Both repeats are counted at the service. A pending voiding may be sent again, unlike a
        // document, because a repeat of the same range is the way to its outcome.
        EXPECT_EQ(Fake.Count(f.Caminho), antesDaFaixa + 2);
        Fake.Reply(
            f.Caminho,
            TFakeVexaFiscal::Ok(
                {{"cStat", 256},
                 {"nProt", "135250000000699"},
                 {"xMotivo", "Rejeicao: Uma NF-e da faixa ja esta inutilizada na Base de dados da SEFAZ"}}
            )
        );
        const ordered_json jaInutilizada = inutilizar(numero, numero);
        EXPECT_EQ(jaInutilizada["status"], "success") << jaInutilizada;
        EXPECT_NE(jaInutilizada["message"].get<std::string>().find("já constam inutilizados"), std::string::npos);
        // The reply with 256 did name a protocol, 135250000000699, but the row shows 'null'. It
        // was not given to this request, so it is not recorded as the voiding's own.
        EXPECT_EQ(faixa(), "256|f|null,-|f|null");
        EXPECT_EQ(Fake.Count(f.Caminho), antesDaFaixa + 3);
        // After the range is settled the next attempt is refused without a call. The following
        // count confirms it, standing at the same three requests.
        EXPECT_EQ(
            inutilizar(numero, numero)["message"],
            fmt::format("Números {0} a {0} da série 1 já estão inutilizados: nada foi enviado", numero)
        );
        EXPECT_EQ(Fake.Count(f.Caminho), antesDaFaixa + 3);
        // The probe once more: the draft is set on the number that was voided by the authority's
        // word alone, without a protocol, and has to be refused just like one under a confirmed
        // voiding.
        numerar(numero);
        const size_t enviosAntes = envios();
        const ordered_json barrado = enviar(f.Envios.back().first);
        EXPECT_NE(barrado["message"].get<std::string>().find("está inutilizado"), std::string::npos) << barrado;
        EXPECT_EQ(envios(), enviosAntes);

        // Over a range of several numbers, 256 says only that one of them stands voided: the request is refused,
        // recorded as such, and every number of the range stays free to be voided apart.
        numero += 5;
        Fake.Reply(
            f.Caminho,
            TFakeVexaFiscal::Ok(
                {{"cStat", 256},
                 {"xMotivo", "Rejeicao: Uma NF-e da faixa ja esta inutilizada na Base de dados da SEFAZ"}}
            )
        );
        // Three numbers in one request. The answer 256 cannot say which of them is voided, so
        // treating the range as voided would block numbers that are still free.
        const ordered_json faixaLarga = inutilizar(numero, numero + 2);
        EXPECT_EQ(faixaLarga["status"], "error") << faixaLarga;
        EXPECT_EQ(
            faixaLarga["message"],
            fmt::format(
                "A faixa {} a {} da série 1 tem número já inutilizado na SEFAZ (cStat 256: Rejeicao: Uma NF-e da "
                "faixa ja esta inutilizada na Base de dados da SEFAZ): nenhum número foi inutilizado; inutilize os "
                "números em separado",
                numero,
                numero + 2
            )
        );
        // The refused request is recorded with its code and its full range but claims nothing. The
        // last value checks that the row covers numero to numero + 2.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', cstat, em_processamento IS NOT NULL, COALESCE(nprot, 'null'), num_fin) "
                "FROM nfe.inutilizacao WHERE num_ini = {}",
                numero
            )),
            fmt::format("256|f|null|{}", numero + 2)
        );
        const size_t antesDoNumero = Fake.Count(f.Caminho);
        Fake.Reply(f.Caminho, TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", fmt::format("1352500000007{:02d}", b)}}));
        // The middle number of the refused range is voided alone and succeeds. This shows that the
        // recorded 256 of the wider range is not read as a voiding of its numbers.
        const ordered_json avulso = inutilizar(numero + 1, numero + 1);
        EXPECT_EQ(avulso["status"], "success") << avulso;
        EXPECT_EQ(Fake.Count(f.Caminho), antesDoNumero + 1);
        // Two rows remain in order: the wide range with 256 and the single number with 102. For
        // instance 50 to 52 and then 51 to 51.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT string_agg(concat_ws('|', num_ini, num_fin, cstat), ',' ORDER BY id) FROM nfe.inutilizacao "
                "WHERE num_ini BETWEEN {} AND {}",
                numero,
                numero + 2
            )),
            fmt::format("{0}|{1}|256,{2}|{2}|102", numero, numero + 2, numero + 1)
        );
        // Lifts the 300 ms limit before the next family starts, as its first part holds a reply
        // for longer than that.
        FiscalLimitarTempoLeituraMs(0);
    }
}

// A key names its emission: an NFC-e's month is the one its XML states (it is emitted when signed), and its
// emission type is one its model has, the NF-e's own when stored.
TEST_F(TFiscalAguarda, AKeyCarriesItsEmissionMonthAndType) {
    // The emission month and the emission type are both part of a key. The first case has a key of
    // January 2020 while its XML was emitted in March 2025; the others concern the type, where 9
    // belongs to the NFC-e. Only the last key is in order, and it is the only one whose send goes
    // out.
    const TTipoDoc t = Tipos()[3];
    // Gives the company the security code and its identifier, which an NFC-e needs. Without them
    // those cases could be refused before the key is looked at.
    Db().Exec("UPDATE public.empresa SET csc = 'ABCDEF123456', idcsc = '000001' WHERE cod = 1");
    const struct {
        const char* Name;
        const char* Modelo;
        const char* TpEmis;
        std::string Chave;
        std::string Motivo;  // "" when the key is the NF-e's and the send goes out
    } cases[] = {
        {"an NFC-e key of another month than its XML's",
         "65",
         "1",
         "35200111222333000181650010000000091000000097",
         "outro mês de emissão"},
        {"an NF-e key of the NFC-e's off-line type",
         "55",
         "NULL",
         "35250311222333000181550010000000099000000096",
         "tipo de emissão que o modelo do documento não admite"},
        {"an NF-e key of another type than the NF-e's",
         "55",
         "1",
         "35250311222333000181550010000000092000000099",
         "outro tipo de emissão do documento"},
        {"an NFC-e key, off-line, of its XML's month", "65", "9", "35250311222333000181650010000000099000000099", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t id = t.Rascunho();
        // tpemis is inserted without quotes, so the text NULL becomes a real NULL and the digits
        // become a number. With NULL there is no stored type to compare with, and only the model
        // limits the types allowed.
        Db().Exec(fmt::format(
            "UPDATE nfe.nfe SET mod = '{}', tpemis = {}, xml_assinado = '<NFe><infNFe Id=\"NFe{}\"><ide>"
            "<dhEmi>2025-03-10T10:00:00-03:00</dhEmi></ide></infNFe></NFe>' WHERE id = {}",
            c.Modelo,
            c.TpEmis,
            c.Chave,
            id
        ));
        // The reply authorises under the same key the XML names. For the refused cases it must
        // remain unused, which the count verifies.
        Fake.Reply(
            "/fiscal/transmitir",
            TFakeVexaFiscal::Ok({{"cStat", 100}, {"chNFe", c.Chave}, {"nProt", "135250000000321"}})
        );
        const size_t antes = Fake.Count("/fiscal/transmitir");
        const ordered_json r =
            Request(Alfa, std::string_view(c.Modelo) == "65" ? "nfce.transmitir" : "nfe.transmitir", {{"nfe_id", id}});
        // An empty reason stands for the key that is accepted. The answer itself is not compared
        // there; it is the request leaving for the service that counts.
        if (c.Motivo.empty()) {
            EXPECT_EQ(Fake.Count("/fiscal/transmitir"), antes + 1) << r;
        } else {
            EXPECT_NE(r["message"].get<std::string>().find(c.Motivo), std::string::npos) << r;
            EXPECT_EQ(Fake.Count("/fiscal/transmitir"), antes);
        }
    }
}

// A protocol is the authority's 15 digits: a send's or a query's reply naming another is out of its contract, the
// document waits for a query and nothing of the reply is stored.
TEST_F(TFiscalAguarda, AProtocolOfAnotherFormIsNeverStored) {
    // Sends four misshapen protocols through a send and then through the query that follows. Both
    // times the code is 100, so the service does claim an authorisation. Recording it under a
    // wrong protocol would make the document impossible to cancel later, as a cancellation names
    // that protocol.
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        if (t.Consultar.empty()) continue;  // the municipalities' protocols have no such form
        // A text with signs, then 14 digits, 16 digits, and 14 digits followed by a letter. Length
        // and content are both needed to tell a protocol from something else.
        for (const char* nprot : {"abc-<x>", "13525000000001", "1352500000000011", "13525000000001x"}) {
            SCOPED_TRACE(std::string(t.Name) + ": " + nprot);
            const int64_t id = t.Rascunho();
            ordered_json envio = t.Autorizacao;
            envio["nProt"] = nprot;
            Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Ok(envio));
            const ordered_json r = Request(Alfa, t.Enviar, Doc(t, id));
            EXPECT_NE(r["message"].get<std::string>().find("consulte a situação"), std::string::npos) << r;
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity', aguarda_confirmacao"), "t|" + e.Operacao);
            // Taken after the send, while the document waits. The query is compared with this
            // state, in which no protocol is stored.
            const std::string antes = Row(t, id, t.Identidade);
            e.Preparar();
            ordered_json consulta = e.ConsultaAutoriza;
            // Here the query brings the same faulty protocol. It does not matter that the two
            // replies agree with each other: the form is examined in each.
            consulta["nProt"] = nprot;
            Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(consulta, "Consulta"));
            const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
            EXPECT_NE(q["message"].get<std::string>().find("Protocolo deve ter 15 dígitos"), std::string::npos) << q;
            EXPECT_EQ(Row(t, id, t.Identidade), antes);
            // The wait goes on after the query, so a later reply with a proper protocol can still
            // decide the document.
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity'"), "t");
        }
    }
}

// A query meets a send out at the service: refused before it goes out; and the reply of a query that went out
// before a send took the document is not stored under that send's mark. The send's own reply decides.
TEST_F(TFiscalAguarda, AQueryNeverDecidesUnderALiveMark) {
    // A second session of the same user. It queries the document while the first session's send is
    // held at the service.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, Fake.Url(), 2);
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        if (t.Consultar.empty()) continue;
        SCOPED_TRACE(t.Name);
        e.Preparar();
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(t.Autorizacao, "Autorizado")));
        // The query's reply is ready and would authorise the document. If the command went out, it
        // would therefore succeed, and the refusal expected below would fail to appear.
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Consulta"));
        const size_t envios = Fake.Count(t.CaminhoEnvio), consultas = Fake.Count(e.CaminhoConsulta);
        ordered_json envio;
        std::thread enviar([&] { envio = Request(Alfa, t.Enviar, Doc(t, id)); });
        WaitForRequests(t.CaminhoEnvio, envios + 1);
        // Refused because of the live mark, before any call. Two answers about the same document,
        // one to the send and one to the query, could otherwise be stored in either order.
        const ordered_json q = Request(outra, e.Consultar, Doc(t, id));
        EXPECT_EQ(q["status"], "error") << q;
        EXPECT_NE(q["message"].get<std::string>().find("em processamento"), std::string::npos) << q;
        EXPECT_EQ(Fake.Count(e.CaminhoConsulta), consultas);
        Fake.ReleaseHeld();
        enviar.join();
        EXPECT_EQ(envio["status"], "success") << envio;

        // A waiting document queried; a send takes it while the reply is on its way.
        const int64_t outro = t.Rascunho();
        // Sets up a document in the usual wait after a lost send. A query is allowed here, which
        // leads to the second situation: the query goes out first and a send begins afterwards.
        Db().Exec(fmt::format(
            "UPDATE {} SET em_processamento = 'infinity', aguarda_confirmacao = '{}' WHERE id = {}",
            t.Tabela,
            e.Operacao,
            outro
        ));
        // The query's reply is held, so the test can change the document while the query is on its
        // way.
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Consulta")));
        ordered_json tardia;
        std::thread consultar([&] { tardia = Request(Alfa, e.Consultar, Doc(t, outro)); });
        WaitForRequests(e.CaminhoConsulta, consultas + 1);
        // Imitates a send that takes the document: the mark becomes a current time. The operation
        // is cleared, so the row no longer shows the wait that the query set out to decide.
        Db().Exec(fmt::format(
            "UPDATE {} SET em_processamento = LOCALTIMESTAMP, aguarda_confirmacao = NULL WHERE id = {}", t.Tabela, outro
        ));
        const std::string antes = Row(t, outro, t.Identidade);
        Fake.ReleaseHeld();
        consultar.join();
        // The reply arrived in good order and named an authorisation, but it was asked for under a
        // state that has passed. The answer speaks of the document being in process, and nothing
        // is stored.
        EXPECT_EQ(tardia["status"], "error") << tardia;
        EXPECT_NE(tardia["message"].get<std::string>().find("em processamento"), std::string::npos) << tardia;
        EXPECT_EQ(Row(t, outro, t.Identidade), antes);
        // The mark that the late query found must still be there. Clearing it would open the
        // document to others while a send is out.
        EXPECT_EQ(Row(t, outro, "em_processamento IS NOT NULL"), "t");
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Consulta"));
    }
}

// Query A's authorisation is held at the service while the document moves on: another query decides its wait the
// other way and the user reopens it, or it is sent again and left waiting, or (not awaiting anything) it is edited.
// A's verdict comes last and stores nothing: it answers that it came after another decision.
TEST_F(TFiscalAguarda, AQuerysLateVerdictNeverOverridesWhatTheDocumentBecameMeanwhile) {
    // Two fakes are needed because a held reply occupies the one that gives it. Query A goes to
    // this one and stays there, while the send, query B and the edit use the ordinary fake.
    TFakeVexaFiscal lenta;  // A's replies, so B is answered while A's is held
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, lenta.Url(), 2);
    const ordered_json xmlCTe = {{"xmlAssinado", "<CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe>"}};
    for (TFakeVexaFiscal* f : {&Fake, &lenta}) f->Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok(xmlCTe));
    const std::vector<TTipoDoc> tipos = Tipos();
    // Autoriza is what query A will bring at the end, NaoConsta what query B is told in between.
    // Editar is a command that changes the free draft, and Autorizado is the SQL condition that
    // must not become true.
    const struct {
        size_t Tipo;
        ordered_json Autoriza, NaoConsta;
        std::string Editar;      // the user's edit of the draft: command (its request is Editado's)
        std::string ComChave;    // SQL (with {0}) giving a draft not awaiting anything the key it is queried by
        std::string Autorizado;  // SQL expression: the document holds an authorisation
        std::function<ordered_json(int64_t)> Editado;
    } kinds[] = {
        {0,
         {{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", "151260000000061"}, {"xMotivo", "Autorizado"}},
         {{"cStat", "217"}, {"xMotivo", "CT-e não consta"}},
         "cte.salvar",
         "UPDATE cte.cte SET chave_acesso = '" + kChaveCTe + "' WHERE id = {0}",
         "situacao = 2 OR COALESCE(protocolo_autorizacao, '') <> ''",
         [](int64_t id) {
             return TCTeDbTest::Rascunho({{"id", id}, {"numero", "42"}, {"valor_total", "9"}});
         }},
        {1,
         {{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000061"}},
         {{"cStat", 217}, {"chMDFe", kChaveMDFe}, {"xMotivo", "MDF-e não consta"}},
         "mdfe.salvar",
         "UPDATE mdfe.mdfe SET chavemdfe = '" + kChaveMDFe + "' WHERE id = {0}",
         "status = 'A' OR COALESCE(protocolo, '') <> ''",
         [](int64_t id) {
             return ordered_json{{"id", id}, {"placa", "XYZ9999"}};
         }},
        {3,
         {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000061"}, {"xMotivo", "Autorizado"}},
         {{"cStat", 217}, {"xMotivo", "NF-e não consta"}},
         "nfe.removerassinatura",
         "",
         "situacao = 'Autorizada' OR COALESCE(nprot, '') <> ''",
         [](int64_t id) {
             return ordered_json{{"nfe_id", id}};
         }},
    };
    // What happens to the document while query A is out: it is freed and edited, freed and sent
    // again, or it was not waiting in the first place and is edited.
    enum TDepois { dEditado, dReenviado, dSemEspera };
    const struct {
        const char* Name;
        TDepois Depois;
        bool Aguarda;  // left awaiting its send's confirmation after all
    } cases[] = {
        {"freed by another query, then reopened and edited", dEditado, false},
        {"freed by another query, then sent again and left waiting", dReenviado, true},
        {"awaiting nothing, edited while the query is out", dSemEspera, false},
    };
    for (const auto& k : kinds) {
        const TTipoDoc& t = tipos[k.Tipo];
        const std::string caminho = Esperas()[k.Tipo].CaminhoConsulta, consultar = Esperas()[k.Tipo].Consultar;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(t.Name) + ": " + c.Name);
            const int64_t id = t.Rascunho();
            // In this case no send takes place. The document only needs a key for the query to ask
            // by, and the NF-e has it in its signature, so its SQL text is empty.
            if (c.Depois == dSemEspera) {
                if (!k.ComChave.empty()) Put(k.ComChave, id);
            } else {
                Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
                Request(Alfa, t.Enviar, Doc(t, id));
                // A fatal check before the thread is started. If the document were not waiting,
                // the rest of the case would be pointless.
                ASSERT_EQ(Row(t, id, "em_processamento = 'infinity'"), "t");
            }
            const size_t antes = lenta.Count(caminho);
            // Query A finds the authorisation, but its reply is kept back until the document has
            // moved on.
            lenta.Reply(caminho, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(k.Autoriza, "Consulta")));
            ordered_json tardia;
            std::thread a([&] { tardia = Request(outra, consultar, Doc(t, id)); });
            // Polls this second fake by hand, since WaitForRequests looks at the ordinary one. The
            // deadline of 30 seconds keeps a request that does not come from hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (lenta.Count(caminho) == antes && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.Depois != dSemEspera) {
                Fake.Reply(caminho, TFakeVexaFiscal::Ok(k.NaoConsta, "Consulta"));
                // Query B is told that the authority holds nothing and frees the document. Two
                // queries about one document have now been given opposite answers, and the one
                // decided first counts.
                const ordered_json b = Request(Alfa, consultar, Doc(t, id));
                EXPECT_EQ(b["status"], "success") << b;
                EXPECT_EQ(Row(t, id, "em_processamento IS NULL"), "t");
            }
            if (c.Depois == dReenviado) {
                // The send path still closes the connection, as set at the start of the case, so
                // this send too ends in a wait. It is a new wait, and query A was not made for it.
                Request(Alfa, t.Enviar, Doc(t, id));
            } else {
                const ordered_json editado = Request(Alfa, k.Editar, k.Editado(id));
                EXPECT_EQ(editado["status"], "success") << editado;
            }
            const std::string linha = fmt::format("SELECT to_jsonb(x)::text FROM {} x WHERE id = {}", t.Tabela, id);
            // The whole row as it is after the document moved on. The late verdict must leave it
            // identical, including the time of its last change.
            const std::string depois = Scalar(linha);
            lenta.ReleaseHeld();
            a.join();
            EXPECT_EQ(tardia["status"], "error") << tardia;
            // The user is told that the verdict came after another decision, not that the query
            // failed. A new query would give a current answer.
            EXPECT_NE(tardia.value("message", "").find("chegou depois"), std::string::npos) << tardia;
            EXPECT_EQ(Scalar(linha), depois);
            // Two conditions in one text. "false|t" is the document that was sent again: not
            // authorised, and still waiting for its second send. In the other cases it is neither
            // authorised nor waiting.
            EXPECT_EQ(
                Row(t, id, "COALESCE(" + k.Autorizado + ", FALSE)::text, COALESCE(em_processamento = 'infinity', FALSE)"
                ),
                c.Aguarda ? "false|t" : "false|f"
            );
            EXPECT_NE(StatusNoIndice(t, id), "AUTORIZADO");
        }
    }
}

// A write to any of a document's lists (items, instalments, drivers, referenced documents, components, CIOT data)
// while a query is out is an edit of the document like a save: the query's verdict, coming after it, stores nothing.
TEST_F(TFiscalAguarda, AListEditWhileAQueryIsOutMakesItsVerdictLate) {
    // Holds the query's reply while the list command runs against the database. The edit itself
    // makes no call here.
    TFakeVexaFiscal lenta;  // the query's replies, held while the list is edited
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, lenta.Url(), 2);
    const ordered_json xmlCTe = {{"xmlAssinado", "<CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe>"}};
    lenta.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok(xmlCTe));
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // One entry for each kind whose query is in Tipos(). The NF-e needs no SQL for its key,
    // because it carries one in its signed XML.
    const struct {
        size_t Tipo;
        ordered_json Autoriza;
        std::string ComChave;    // SQL (with {0}) giving the draft the key it is queried by
        std::string Autorizado;  // SQL expression: the document holds an authorisation
    } kinds[] = {
        {0,
         {{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", "151260000000061"}, {"xMotivo", "Autorizado"}},
         "UPDATE cte.cte SET chave_acesso = '" + kChaveCTe + "' WHERE id = {0}",
         "situacao = 2 OR COALESCE(protocolo_autorizacao, '') <> ''"},
        {1,
         {{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000061"}},
         "UPDATE mdfe.mdfe SET chavemdfe = '" + kChaveMDFe + "' WHERE id = {0}",
         "status = 'A' OR COALESCE(protocolo, '') <> ''"},
        {3,
         {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000061"}, {"xMotivo", "Autorizado"}},
         "",
         "situacao = 'Autorizada' OR COALESCE(nprot, '') <> ''"},
    };
    // The writes of a list, among every write of the kind (the vehicle's insert request there lacks its required
    // fields: the vehicle list is edited by its delete).
    const auto deUmaLista = [](const std::string& acao) {
        if (acao == "cte.veiculo.inserir") return false;
        // Picks the commands that write to a list: those with two dots, such as
        // cte.documento.inserir, and by name the NF-e's items and instalments and the CIOT data,
        // whose names have one dot only.
        return std::count(acao.begin(), acao.end(), '.') == 2 || acao.starts_with("nfe.item_") ||
               acao.starts_with("nfe.duplicata_") || acao == "mdfe.ciot_dados_salvar";
    };
    for (const auto& k : kinds) {
        const TTipoDoc& t = tipos[k.Tipo];
        const TEspera& e = esperas[k.Tipo];
        // Counts the commands the filter has let through, so that a renamed command cannot empty
        // the loop without being noticed.
        size_t listas = 0;
        for (const auto& [acao, pedidoDe] : e.Escritas) {
            if (!deUmaLista(acao)) continue;
            ++listas;
            SCOPED_TRACE(std::string(t.Name) + ": " + acao);
            const int64_t id = t.Rascunho();
            if (!k.ComChave.empty()) Put(k.ComChave, id);
            const ordered_json pedido = pedidoDe(id);  // the rows it touches exist before the query reads the row
            const size_t antes = lenta.Count(e.CaminhoConsulta);
            // The query asks about a free draft here, not about a waiting one. There is thus no
            // mark on the document, and only the edit can reveal that the reply is out of date.
            lenta.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(k.Autoriza, "Consulta")));
            ordered_json tardia;
            std::thread a([&] { tardia = Request(outra, e.Consultar, Doc(t, id)); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (lenta.Count(e.CaminhoConsulta) == antes && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The edit has to succeed, since the draft is free. It concerns a child row, and so
            // the document's own row must be touched as well for the query to see that something
            // has changed.
            const ordered_json editado = Request(Alfa, acao, pedido);
            EXPECT_EQ(editado["status"], "success") << editado;
            const std::string linha = fmt::format("SELECT to_jsonb(x)::text FROM {} x WHERE id = {}", t.Tabela, id);
            const std::string depois = Scalar(linha);
            lenta.ReleaseHeld();
            a.join();
            EXPECT_EQ(tardia["status"], "error") << tardia;
            EXPECT_NE(tardia.value("message", "").find("chegou depois"), std::string::npos) << tardia;
            // Compared with the row after the edit. The verdict describes the document as it was
            // before, and an authorisation stored now would cover content that the authority has
            // not seen.
            EXPECT_EQ(Scalar(linha), depois);
            EXPECT_EQ(Row(t, id, "COALESCE(" + k.Autorizado + ", FALSE)::text"), "false");
            EXPECT_NE(StatusNoIndice(t, id), "AUTORIZADO");
        }
        // For the NF-e the filter finds five commands: three for items and two for instalments.
        // The other two kinds have more.
        EXPECT_GE(listas, 4u) << t.Name;
    }
}

// A document in the bin is neither queried nor recorded: the user restores it first. Nor is the number of a binned
// NF-e that holds a verdict free to void.
TEST_F(TFiscalAguarda, ADocumentInTheBinIsNotQueriedAndItsVerdictKeepsItsNumber) {
    // The first part queries binned documents and expects the refusal before any call. The second
    // part voids number 9 while an NF-e with that number is in the bin, which depends on whether
    // it ever held a verdict or is still waiting for one.
    const std::vector<TTipoDoc> tipos = Tipos();
    // Gives the CT-e and the MDF-e a key, so that the query would have something to ask by. The
    // entries follow the order of the kinds; the NFS-e is skipped by the loop and the NF-e is
    // already signed.
    const std::string comChave[] = {
        "UPDATE cte.cte SET chave_acesso = '" + kChaveCTe + "' WHERE id = {0}",
        "UPDATE mdfe.mdfe SET chavemdfe = '" + kChaveMDFe + "' WHERE id = {0}",
        "",
        "",
    };
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        if (t.Consultar.empty()) continue;
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        if (!comChave[k].empty()) Put(comChave[k], id);
        ASSERT_EQ(Request(Alfa, t.Lixeira, Doc(t, id))["status"], "success");
        const std::string linha = fmt::format("SELECT to_jsonb(x)::text FROM {} x WHERE id = {}", t.Tabela, id);
        const std::string antes = Scalar(linha);
        const size_t consultas = Fake.Count(t.CaminhoConsulta);
        // The reply would authorise the document. It is laid ready to make the refusal meaningful,
        // as the count below shows that it was not fetched.
        Fake.Reply(t.CaminhoConsulta, TFakeVexaFiscal::Ok(Esperas()[k].ConsultaAutoriza, "Consulta"));
        const ordered_json r = Request(Alfa, t.Consultar, Doc(t, id));
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r.value("message", "").find("na lixeira: restaure"), std::string::npos) << r;
        EXPECT_EQ(Fake.Count(t.CaminhoConsulta), consultas);
        // Neither the status letter nor any other column has changed, so a refused query does not
        // take the document out of the bin.
        EXPECT_EQ(Scalar(linha), antes);
    }
    // Voiding number 9 of an NF-e in the bin: free while it never held a verdict.
    Fake.Reply(
        "/nfe/inutilizar",
        TFakeVexaFiscal::Ok({{"cStat", 102}, {"xMotivo", "Inutilizacao homologada"}, {"nProt", "135250000000102"}})
    );
    // The order of the rows matters: the last one succeeds and voids number 9 for good. A case
    // placed after it would be refused for that reason instead of its own.
    const struct {
        const char* Name;
        const char* Veredito;  // SQL SET list the binned NF-e then holds ("" for none)
        const char* Status;
    } cases[] = {
        {"an authorisation", "situacao = 'Autorizada', cstat = 100, nprot = '135250000000001'", "error"},
        {"a cancellation", "situacao = 'Cancelada', cstat = 101, nprot = '135250000000001'", "error"},
        {"a wait for its send", "em_processamento = 'infinity', aguarda_confirmacao = 'transmitir'", "error"},
        {"nothing", "", "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Moves the NF-e of earlier rounds to other numbers, 9 becoming 1009, and into the bin.
        // The NF-e made next is then the only one with number 9.
        Db().Exec("UPDATE nfe.nfe SET status = 'L', nnf = nnf + 1000 WHERE nnf = 9");
        const int64_t id = tipos[3].Rascunho();
        // Puts the NF-e in the bin by SQL. The command would refuse to bin one that holds a
        // verdict, and the test needs just that combination.
        Db().Exec(fmt::format("UPDATE nfe.nfe SET status = 'L' WHERE id = {}", id));
        if (*c.Veredito) Db().Exec(fmt::format("UPDATE nfe.nfe SET {} WHERE id = {}", c.Veredito, id));
        const ordered_json r = Request(
            Alfa,
            "nfe.inutilizar",
            {{"serie", 1}, {"num_inicial", 9}, {"num_final", 9}, {"motivo", "Inutilizacao de teste do lote"}}
        );
        EXPECT_EQ(r["status"], c.Status) << r;
        if (std::string_view(c.Status) == "error") {
            // The message names the NF-e that holds the number, by its id. It is in the bin, so
            // the user would not see it in the ordinary list.
            EXPECT_NE(r.value("message", "").find(fmt::format("pertence à NF-e {}", id)), std::string::npos) << r;
        }
    }
}

// The XML a CT-e's authorisation comes with (its send's reply, or a query's) is stored only as the record of that very
// authorisation: its one protCTe names the CT-e's key and the protocol stored, with an authorising code, and its
// infCte is that CT-e. An XML that says otherwise breaks the reply (the CT-e waits); one without a record is left out.
TEST_F(TFiscalAguarda, ACTeKeepsOnlyTheXmlOfItsOwnAuthorisation) {
    // Pairs one authorising reply with various XML texts, once for a send and once for the query
    // after a lost send. The table says whether the authorisation is stored and whether the XML is
    // kept with it. Both roads must reach the same result, since it is the same record that
    // arrives.
    const std::string outro = "35260311222333000181570010000000431000000431";  // number 43
    const std::string nprot = "151260000000001";
    // Writes a CT-e body under the given key followed by any number of protocol records. Passing
    // an empty text for the records gives an XML that contradicts nothing and proves nothing.
    const auto proc = [](const std::string& corpo, const std::string& registros) {
        return "<cteProc versao=\"4.00\"><CTe><infCte Id=\"CTe" + corpo + "\" versao=\"4.00\"></infCte></CTe>" +
               registros + "</cteProc>";
    };
    const auto prot = [](const std::string& chave, const std::string& protocolo, int cStat) {
        return fmt::format(
            "<protCTe versao=\"4.00\"><infProt><chCTe>{}</chCTe><nProt>{}</nProt><cStat>{}</cStat></infProt></protCTe>",
            chave,
            protocolo,
            cStat
        );
    };
    const std::string proprio = proc(kChaveCTe, prot(kChaveCTe, nprot, 100));
    // Guardado is the XML expected in the row. Only the last case has one; in the case before it
    // the authorisation is stored from the reply, but an XML without a record is not worth
    // keeping.
    const struct {
        const char* Name;
        std::string Xml;
        bool Autoriza;         // the authorisation is stored (else the CT-e waits)
        std::string Guardado;  // xml_autorizado afterwards
    } cases[] = {
        {"a denial under another protocol", proc(kChaveCTe, prot(kChaveCTe, "151260000999110", 110)), false, ""},
        {"another CT-e's document, its key in a comment",
         "<!-- " + kChaveCTe + " -->" + proc(outro, prot(outro, "151260000888888", 100)),
         false,
         ""},
        {"another CT-e's body under this one's record", proc(outro, prot(kChaveCTe, nprot, 100)), false, ""},
        {"two records", proc(kChaveCTe, prot(kChaveCTe, nprot, 100) + prot(kChaveCTe, nprot, 100)), false, ""},
        {"another protocol", proc(kChaveCTe, prot(kChaveCTe, "151260000000002", 100)), false, ""},
        // Only the one infCte's Id names the body: this CT-e's Id elsewhere vouches for nothing.
        {"its Id on the root over another CT-e's body",
         "<cteProc><CTe Id=\"CTe" + kChaveCTe + "\"><infCte Id=\"CTe" + outro + "\"/></CTe>" +
             prot(kChaveCTe, nprot, 100) + "</cteProc>",
         false,
         ""},
        {"another CT-e's Id on the root over its body",
         "<cteProc><CTe Id=\"CTe" + outro + "\"><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe>" +
             prot(kChaveCTe, nprot, 100) + "</cteProc>",
         false,
         ""},
        // Two bodies: which one the record covers is anyone's guess, so the reply breaks its contract.
        {"an empty first infCte before a second body",
         "<cteProc><CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe><CTe><infCte Id=\"CTe" + kChaveCTe +
             "\"><x/></infCte></CTe>" + prot(kChaveCTe, nprot, 100) + "</cteProc>",
         false,
         ""},
        {"no record", proc(kChaveCTe, ""), true, ""},
        {"its own record", proprio, true, proprio},
    };
    for (const bool consulta : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(consulta ? "query: " : "send: ") + c.Name);
            // Takes the key away from the CT-e of earlier rounds and puts them in the bin. A key
            // that another CT-e holds is not recorded a second time, and the new draft is to
            // receive the same one.
            Db().Exec("UPDATE cte.cte SET chave_acesso = '', status = 'L'");
            AfastarProtocolos();
            const int64_t id = CTe();
            ordered_json resposta = {
                {"cStat", "100"}, {"nProt", nprot}, {"xMotivo", "Autorizado"}, {"xmlCompleto", c.Xml}};
            // For the query the send must first be lost, and the service has to generate the XML
            // that names the key. For the send a key in the reply takes the place of both.
            if (consulta) {
                Fake.Reply("/cte/enviar", TFakeVexaFiscal::Closed());
                Request(Alfa, "cte.enviar", {{"id", id}});
                Esperas()[0].Preparar();
                Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok(resposta, "Consulta"));
                Request(Alfa, "cte.consultar", {{"id", id}});
            } else {
                resposta["chCTe"] = kChaveCTe;
                Fake.Reply("/cte/enviar", TFakeVexaFiscal::Ok(resposta));
                Request(Alfa, "cte.enviar", {{"id", id}});
            }
            // Three truths in a row: authorised, waiting, and the XML as expected. "t|f|t" is a
            // stored authorisation and "f|t|t" a document that waits with no XML.
            EXPECT_EQ(
                Row(Tipos()[0],
                    id,
                    "status = 'Autorizado', COALESCE(em_processamento = 'infinity', FALSE), "
                    "COALESCE(xml_autorizado, '') = '" +
                        c.Guardado + "'"),
                c.Autoriza ? "t|f|t" : "f|t|t"
            );
        }
    }
}

// A CT-e keeps, and is queried under, only a signed XML whose one infCte bears its key: on the send's authorisation,
// on its rejection, and on the description generated for the query of a send whose reply was lost.
TEST_F(TFiscalAguarda, ACTeTakesOnlyASignedXmlOfItsOneBody) {
    // Concerns the signed XML, which a CT-e keeps apart from the authorised one. Each text is
    // offered in four ways: with an authorisation, with a rejection, as the XML generated for a
    // query, and inside the query's own reply.
    const std::string outro = "35260311222333000181570010000000431000000431";  // number 43
    // Proprio says whether the one infCte carries this CT-e's Id. An Id on the root or on the
    // signature has no effect in either direction: it neither vouches for a foreign body nor
    // spoils the CT-e's own.
    const struct {
        const char* Name;
        std::string Xml;
        bool Proprio;
    } xmls[] = {
        {"its one body", "<CTe><infCte Id=\"CTe" + kChaveCTe + "\"><x/></infCte></CTe>", true},
        {"its Id on the root over another CT-e's body",
         "<CTe Id=\"CTe" + kChaveCTe + "\"><infCte Id=\"CTe" + outro + "\"><x/></infCte></CTe>",
         false},
        {"an empty first infCte before another body",
         "<r><CTe><infCte Id=\"CTe" + kChaveCTe + "\"/></CTe><CTe><infCte Id=\"CTe" + outro +
             "\"><x/></infCte></CTe></r>",
         false},
        {"its Id on the root over a body without one", "<CTe Id=\"CTe" + kChaveCTe + "\"><infCte/></CTe>", false},
        {"another CT-e's Id on the root over its body",
         "<CTe Id=\"CTe" + outro + "\"><infCte Id=\"CTe" + kChaveCTe + "\"><x/></infCte></CTe>",
         false},
        {"another CT-e's Id on its signature",
         "<CTe><infCte Id=\"CTe" + kChaveCTe + "\"><x/></infCte><Signature Id=\"CTe" + outro + "\"/></CTe>",
         false},
    };
    const ordered_json autoriza = {{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", "151260000000001"}};
    const ordered_json rejeita = {{"cStat", "215"}, {"chCTe", kChaveCTe}, {"xMotivo", "Rejeição: Falha no schema"}};
    for (const auto& x : xmls) {
        // A rejected CT-e keeps its signed XML too, so both verdicts have to apply the same test
        // to it.
        for (const ordered_json& veredito : {autoriza, rejeita}) {
            SCOPED_TRACE(std::string(x.Name) + ": a send answered " + veredito["cStat"].get<std::string>());
            Db().Exec("UPDATE cte.cte SET chave_acesso = '', status = 'L'");
            AfastarProtocolos();
            const int64_t id = CTe();
            ordered_json resposta = veredito;
            resposta["xmlAssinado"] = x.Xml;
            Fake.Reply("/cte/enviar", TFakeVexaFiscal::Ok(resposta));
            Request(Alfa, "cte.enviar", {{"id", id}});
            // The key is stored in both cases, because the reply names it. Only the signed XML
            // depends on its content, and an unsuitable one is dropped without disturbing the
            // verdict.
            EXPECT_EQ(
                Row(Tipos()[0], id, "chave_acesso, COALESCE(xml_cte_original, '-')"),
                kChaveCTe + "|" + (x.Proprio ? x.Xml : "-")
            );
        }
        SCOPED_TRACE(std::string(x.Name) + ": the query of a lost reply");
        Db().Exec("UPDATE cte.cte SET chave_acesso = '', status = 'L'");
        AfastarProtocolos();
        const int64_t id = CTe();
        Fake.Reply("/cte/enviar", TFakeVexaFiscal::Closed());
        Request(Alfa, "cte.enviar", {{"id", id}});
        // After the lost send the key has to come from this XML. Where it is not clearly this
        // CT-e's, there is no key to ask by.
        Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok({{"xmlAssinado", x.Xml}}));
        Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok(autoriza, "Consulta"));
        const size_t antes = Fake.Count("/cte/consultar");
        const ordered_json q = Request(Alfa, "cte.consultar", {{"id", id}});
        EXPECT_EQ(q["status"], x.Proprio ? "success" : "error") << q;
        // The refusal comes before the call. A query under a key taken from another body would
        // bring the verdict of another document.
        EXPECT_EQ(Fake.Count("/cte/consultar"), antes + (x.Proprio ? 1 : 0));
        // "t|...|t" means authorised, XML stored, wait ended. "f|-|f" means that nothing was
        // stored and the wait continues.
        EXPECT_EQ(
            Row(Tipos()[0], id, "status = 'Autorizado', COALESCE(xml_cte_original, '-'), aguarda_confirmacao IS NULL"),
            x.Proprio ? "t|" + x.Xml + "|t" : "f|-|f"
        );
        // A query's reply carrying it: one not of this CT-e breaks the reply, which records nothing.
        SCOPED_TRACE(std::string(x.Name) + ": carried by the query's reply");
        Db().Exec("UPDATE cte.cte SET chave_acesso = '', status = 'L'");
        AfastarProtocolos();
        const int64_t consultado = CTe();
        Fake.Reply("/cte/enviar", TFakeVexaFiscal::Closed());
        Request(Alfa, "cte.enviar", {{"id", consultado}});
        // This time the generated XML is a good one, so the query goes out. The XML under test is
        // in the reply instead, next to a valid authorisation.
        Fake.Reply("/cte/gerar-xml", TFakeVexaFiscal::Ok({{"xmlAssinado", xmls[0].Xml}}));
        ordered_json resposta = autoriza;
        resposta["xmlAssinado"] = x.Xml;
        Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok(resposta, "Consulta"));
        const ordered_json rq = Request(Alfa, "cte.consultar", {{"id", consultado}});
        // Stricter than with the send: there an unsuitable XML is left out and the verdict counts,
        // here it makes the whole reply unusable. The document already waits, so nothing is lost
        // by asking again.
        EXPECT_EQ(rq["status"], x.Proprio ? "success" : "error") << rq;
        EXPECT_EQ(
            Row(Tipos()[0],
                consultado,
                "status = 'Autorizado', COALESCE(xml_cte_original, '-'), COALESCE(aguarda_confirmacao, '-')"),
            x.Proprio ? "t|" + x.Xml + "|-" : "f|-|enviar"
        );
    }
}

// An NF-e under a mark (out at the service, or awaiting its confirmation) is not fetched from elsewhere: what is found
// would be stored as its verdict while only the reply or a query decides.
TEST_F(TFiscalAguarda, AnNFeUnderAMarkIsNotFetchedNorDecidedByItsXml) {
    // An NF-e that is out at the service or waiting has no verdict yet. The command that recovers
    // an XML from elsewhere could bring one in by the side door, so it has to refuse without even
    // looking.
    const TTipoDoc t = Tipos()[3];
    for (const auto& [nome, marca, mensagem] :
         {std::tuple{"in progress", "LOCALTIMESTAMP, aguarda_confirmacao = NULL", "em processamento"},
          {"awaiting confirmation", "'infinity', aguarda_confirmacao = 'transmitir'", "aguardando confirmação"}}) {
        SCOPED_TRACE(nome);
        const int64_t id = t.Rascunho();
        // The text for the mark contains a second assignment after the comma. One placeholder
        // therefore sets the mark and the operation together.
        Db().Exec(fmt::format("UPDATE nfe.nfe SET em_processamento = {} WHERE id = {}", marca, id));
        // An XML with a valid authorisation is available there. If it were fetched it could be
        // stored, which is why the count has to be zero and not just the answer an error.
        Fake.Reply(
            "/nfe/obter-xml-completo",
            TFakeVexaFiscal::Ok({{"xml_completo", NFeProc(kChaveNFeEstado, "135250000012345")}})
        );
        const std::string antes =
            Row(t, id, "situacao, idnfe, nprot, cstat, nfexml, em_processamento, aguarda_confirmacao");
        const ordered_json r = Request(Alfa, "nfe.obterxml", {{"nfe_id", id}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find(mensagem), std::string::npos) << r;
        EXPECT_EQ(Fake.Count("/nfe/obter-xml-completo"), 0u);
        // Both mark columns are part of the comparison, so a refusal must not end the wait or
        // change its operation either.
        EXPECT_EQ(Row(t, id, "situacao, idnfe, nprot, cstat, nfexml, em_processamento, aguarda_confirmacao"), antes);
    }
}

// A query's reply an authorised NF-e cannot take (a denial, another protocol, "not found") is answered as the
// disagreement and changes nothing; its own verdict is answered as the update.
TEST_F(TFiscalAguarda, AQueryAnAuthorisedNFeCannotTakeIsToldAndStoresNothing) {
    // The document is authorised and waits for nothing. A query can then only confirm what is
    // stored; three replies disagree with it and one agrees. The same row is used for all of them
    // and has to read the same after each.
    const TTipoDoc t = Tipos()[3];
    const int64_t id = t.Rascunho();
    Put(t.Autorizar, id);
    const std::string antes = Row(t, id, "situacao, cstat, msnstat, idnfe, nprot");
    // The first reply names the right key, the second the right key and code with a different
    // protocol. A comparison of the key alone would let both through.
    const struct {
        const char* Name;
        ordered_json Resposta;
        const char* Status;
    } cases[] = {
        {"a denial",
         {{"cStat", 110}, {"xMotivo", "Uso Denegado"}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000088888"}},
         "error"},
        {"another protocol", {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000099999"}}, "error"},
        {"not found", {{"cStat", 217}, {"xMotivo", "NF-e nao consta"}}, "error"},
        {"its own verdict", {{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", "135250000000001"}}, "success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok(c.Resposta));
        const ordered_json r = Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}});
        EXPECT_EQ(r["status"], c.Status) << r;
        // The message names the state that remains, so the user learns that the authority's answer
        // differs and that it was not taken over.
        if (std::string_view(c.Status) == "error") {
            EXPECT_NE(
                r["message"].get<std::string>().find("não foi gravado: a NF-e segue Autorizada"), std::string::npos
            ) << r;
        }
        // The text of the last status message is included. A disagreement must not even be noted
        // there, since it would look like the document's own state.
        EXPECT_EQ(Row(t, id, "situacao, cstat, msnstat, idnfe, nprot"), antes);
    }
}

// The counterpart of the test on writes during a send. Here the document is finished, and the same
// commands are tried on it. Two of them do not answer with a refusal although they change nothing
// either, which is why the status is judged by command while the fingerprint is compared for all.
TEST_F(TFiscalAguarda, AnAuthorisedDocumentsFieldsAndListsNeverChange) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const std::vector<TEspera> esperas = Esperas();
    // Advances together with the range-based loop over the kinds, so that the writes belong to the
    // document at hand.
    size_t k = 0;
    for (const TTipoDoc& t : Tipos()) {
        const TEspera& e = esperas[k++];
        const int64_t id = t.Rascunho();
        std::vector<ordered_json> pedidos;  // what the writes touch is there while it is still a draft
        // Builds all requests first, because some of them insert the child row they name. Once the
        // document is authorised such an insert would be a change that the fingerprint reports.
        std::transform(e.Escritas.begin(), e.Escritas.end(), std::back_inserter(pedidos), [&](const auto& escrita) {
            return escrita.second(id);
        });
        // Authorised only after the requests are ready, and the fingerprint follows after that.
        // This order keeps the preparation out of the comparison.
        Put(t.Autorizar, id);
        const std::string antes = Scalar(fmt::format(fmt::runtime(e.Fingerprint), id));
        for (size_t i = 0; i < e.Escritas.size(); ++i) {
            const std::string& acao = e.Escritas[i].first;
            SCOPED_TRACE(std::string(t.Name) + ": " + acao);
            const ordered_json r = Request(Alfa, acao, pedidos[i]);
            // A correction letter is an event of an authorised CT-e: it records its letter, never a field or list of
            // the CT-e; a save of an NF-e answers alike whether it changed the row or not, and says it did not.
            if (acao == "nfe.atualizar") {
                // The command answers without an error in both cases, so its data must be read to
                // learn that nothing was altered.
                EXPECT_EQ(r["data"]["alterado"], false) << r;
            } else if (acao != "cte.cce") {
                EXPECT_EQ(r["status"], "error") << r;
            }
            // For a correction letter this still holds: its own table is not part of the
            // fingerprint, and the CT-e with its lists has to stay as it was.
            EXPECT_EQ(Scalar(fmt::format(fmt::runtime(e.Fingerprint), id)), antes);
        }
    }
}

// Follows a cancellation through its possible endings for each kind: a refusal that frees the
// document, replies that cancel it, and replies that leave the outcome open. After an open outcome
// the document stays authorised but blocked, and the query decides. The lists of replies are put
// together step by step, since some shapes exist only for certain kinds.
TEST_F(TFiscalAguarda, ACancellationsVerdictIsStoredAsGivenOrWaits) {
    FiscalLimitarTempoLeituraMs(300);
    struct TCancela {
        // A plain table of what differs between the kinds. Members left empty switch off a check:
        // without a protocol column there is nothing to read back, and without a refusal code
        // nothing to compare.
        ordered_json Pedido;   // beyond the id
        ordered_json Recusa;   // the authority's refusal (empty: refused by the service's error)
        std::string Guardado;  // columns of the refused cancellation, then their values
        std::string Valores;
        ordered_json ConsultaCancelada;        // a query naming the cancellation
        ordered_json SemVeredito;              // a success that names no verdict of the cancellation
        std::vector<ordered_json> Aceites;     // the event registered, in time or out of it
        std::string Protocolo;                 // "column|value" of the cancellation's protocol ("" when not kept)
        std::vector<ordered_json> NaoDecidem;  // queries naming the cancellation without its own protocol
        std::string ProtocoloConsulta;         // "column|value" the query naming the cancellation stores
    };
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // One entry per kind in the order of Tipos(). In the CT-e entry the codes are texts, in the
    // MDF-e and NF-e entries numbers, and the NFS-e works with states in words and with an error
    // object.
    const TCancela cancelas[] = {
        {{},
         {{"cStat", "220"}, {"xMotivo", "Rejeição: Prazo"}},
         "status, situacao, cstat, msnstat",
         "Autorizado|2|220|Rejeição: Prazo",
         {{"cStat", "101"}, {"nProt", "151260000000099"}, {"xMotivo", "Cancelamento homologado"}},
         {{"cStat", "105"}, {"xMotivo", "Lote em processamento"}},
         {{{"cStat", "135"}, {"nProt", "151260000000098"}, {"xMotivo", "Evento registrado"}},
          {{"cStat", "151"}, {"nProt", "151260000000098"}, {"xMotivo", "Cancelamento homologado fora de prazo"}},
          {{"cStat", "155"}, {"nProt", "151260000000098"}, {"xMotivo", "Cancelamento homologado fora de prazo"}}},
         "protocolo_cancelamento|151260000000098",
         {{{"cStat", "101"}, {"xMotivo", "Cancelamento homologado"}},
          {{"cStat", "155"}, {"nProt", " "}, {"xMotivo", "Cancelamento homologado fora de prazo"}},
          {{"cStat", "101"}, {"nProt", "151260000000001"}, {"xMotivo", "Cancelamento homologado"}}},
         "protocolo_cancelamento|151260000000099"},
        {{{"justificativa", "Erro de digitação no documento"}},
         {{"cStat", 220}, {"xMotivo", "Rejeicao: Prazo"}},
         "status, situacao, cstat, xmotivo",
         "A|AUTORIZADO|220|Rejeicao: Prazo",
         {{"cStat", 101}, {"nProt", "941260000000099"}},
         {{"cStat", 105}, {"xMotivo", "Lote em processamento"}},
         {{{"cStat", 135}, {"nProt", "941260000000003"}, {"xMotivo", "Evento registrado e vinculado ao MDF-e"}}},
         "protocolo_cancelamento|941260000000003",
         {{{"cStat", 101}, {"xMotivo", "Cancelamento homologado"}},
          {{"cStat", 101}, {"nProt", ""}, {"xMotivo", "Cancelamento homologado"}}},
         "protocolo_cancelamento|941260000000099"},
        // The municipality's refusal inside a success.
        {{},
         {{"error", {{"codigo", "E79"}, {"mensagem", "Cancelamento nao permitido: prazo expirado"}}}},
         "status",
         "AUTORIZADO",
         {{"situacao", "CANCELADA"}},
         {{"error", std::string("E\0", 2)}},
         {{{"situacao", "CANCELADA"}}, {{"protocolo_cancelamento", "PC-2026-1"}}},
         "",
         {},
         ""},
        {{{"motivo", "Erro de digitação no documento"}},
         {{"cStat", 220}, {"xMotivo", "Rejeição: Prazo"}},
         "situacao, cstat, msnstat",
         "Autorizada|220|Rejeição: Prazo",
         {{"cStat", 101}, {"nProt", "135250000000099"}, {"xMotivo", "Cancelamento homologado"}},
         {{"cStat", 105}, {"xMotivo", "Lote em processamento"}},
         {{{"cStat", 135}, {"nProt", "135250000000098"}, {"xMotivo", "Evento registrado"}},
          {{"cStat", 151}, {"nProt", "135250000000098"}, {"xMotivo", "Cancelamento homologado fora de prazo"}},
          {{"cStat", 155}, {"nProt", "135250000000098"}, {"xMotivo", "Cancelamento homologado fora de prazo"}}},
         "nprot_cancelamento|135250000000098",
         {{{"cStat", 101}, {"xMotivo", "Cancelamento homologado"}},
          {{"cStat", 101}, {"nProt", "135250000000001"}},
          {{"cStat", 101},
           {"nProt", "135250000000099"},
           {"xMotivo", "Cancelamento homologado"},
           {"retCancNFe", {{"infCanc", {{"chNFe", kOutraNFe}, {"nProt", "135250000000099"}}}}}}},
         "nprot_cancelamento|135250000000099"},
    };
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TCancela& c = cancelas[k];
        // The part of the send action before the dot names the family, so "cte.enviar" leads to
        // "cte.cancelar".
        const std::string acao = t.Enviar.substr(0, t.Enviar.find('.')) + ".cancelar";
        // Copies the members a kind asks for, such as the reason, into the request for one
        // document. The entries for the CT-e and the NFS-e add nothing.
        const auto pedido = [&](int64_t id) {
            ordered_json p = Doc(t, id);
            for (const auto& [key, v] : c.Pedido.items()) p[key] = v;
            return p;
        };
        {
            SCOPED_TRACE(std::string(t.Name) + ": a refusal stays a refusal");
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            // The envelope says success while the content is a refusal. The command has to read
            // the authority's code and not the envelope.
            Fake.Reply(t.CaminhoCancelamento, TFakeVexaFiscal::Ok(c.Recusa, "ok"));
            const ordered_json r = Request(Alfa, acao, pedido(id));
            EXPECT_EQ(r["status"], "error") << r;
            // The document is still authorised, and the refusal's code and text are noted beside
            // that state. For the CT-e this reads "Autorizado|2|220|" followed by the reason.
            EXPECT_EQ(Row(t, id, c.Guardado), c.Valores);
            // A refusal is a definite outcome, so the mark is removed and the user may try again.
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL"), "t");
        }
        {
            // Numbers in the service's text that are no duplicate's code (a receipt, a line) leave its refusal one:
            // nothing is held and the next request goes out.
            SCOPED_TRACE(std::string(t.Name) + ": the service's refusal naming other numbers");
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            // The numbers 573 and 539 would mean a duplicate if they were the code of the reply.
            // Here they are a receipt and a line number, and the rejection is 215, so the text
            // must not be searched for bare numbers.
            Fake.Reply(
                t.CaminhoCancelamento,
                TFakeVexaFiscal::Json(
                    200, {{"status", "error"}, {"message", "Rejeicao 215: Falha no schema (nRec 573, linha 539)"}}
                )
            );
            const size_t antes = Fake.Count(t.CaminhoCancelamento);
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error");
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL, COALESCE(aguarda_confirmacao, '')"), "t|");
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error");
            // Two requests and both went out. Had the first been taken for an open outcome, the
            // second would have been stopped by the wait.
            EXPECT_EQ(Fake.Count(t.CaminhoCancelamento), antes + 2);
        }
        // The authority saying it already holds the cancellation, naming this document's key and the cancellation's
        // own protocol, cancels too.
        const char* membroChave = std::array{"chCTe", "chMDFe", "", "chNFe"}[k];
        // The MDF-e is set to the authorised state with the key 'K1', so this is the key the reply
        // must name. The NFS-e has none and is left out of the steps that use it.
        const std::string chavePropria = std::array<std::string, 4>{kChaveCTe, "K1", "", kChaveNFeEstado}[k];
        std::vector<ordered_json> aceites = c.Aceites;
        // The event's own result registered beside a batch code that is none (a 501, a batch processed): the event
        // decides, and its code and protocol are stored.
        const char* retEvento = std::array{"retEventoCTe", "retEventoMDFe", "", "retEvento"}[k];
        if (k != 2) {
            // 501 alone would be a refusal and 128 merely says that a batch was processed. In both
            // replies the event inside reports its own registration, and it is the inner result
            // that counts.
            for (const int lote : {501, 128}) {
                const ordered_json& registrado = c.Aceites.back();
                ordered_json fora = {
                    {"cStat", k == 0 ? ordered_json(std::to_string(lote)) : ordered_json(lote)},
                    {"xMotivo",
                     lote == 128 ? "Lote de Evento Processado" : "Rejeicao: Prazo de cancelamento superior"}};
                // Nests the kind's last accepted reply under the member its family uses for an
                // event's result. The outer code and text are those of the batch.
                fora[retEvento] = {{"infEvento", registrado}};
                aceites.push_back(fora);
            }
            // The lot's 128 outside, the event's own result deeper, in XML text, or its retEvento given as a text.
            const ordered_json& registrado = c.Aceites.back();
            // The code is text for the CT-e and a number for the others. For the XML below it has
            // to be plain digits, and dump on a JSON string would add quotation marks.
            const std::string codigo =
                registrado["cStat"].is_string() ? registrado["cStat"].get<std::string>() : registrado["cStat"].dump();
            // The same registered event as XML: code, event type 110111 for a cancellation, and
            // protocol. It is used once under a member named xml and once in place of the event's
            // object.
            const std::string xml = fmt::format(
                "<{0} versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><cStat>{1}</cStat><xMotivo>Evento registrado"
                "</xMotivo><tpEvento>110111</tpEvento><nProt>{2}</nProt></infEvento></{0}>",
                retEvento,
                codigo,
                registrado["nProt"].get<std::string>()
            );
            const ordered_json lote = k == 0 ? ordered_json("128") : ordered_json(128);
            // One level deeper than before, with the event inside the batch's own element. Whether
            // the result is nested once or twice must make no difference.
            aceites.push_back(
                {{"cStat", lote},
                 {"xMotivo", "Lote de Evento Processado"},
                 {"retEnvEvento", {{retEvento, {{"infEvento", registrado}}}}}}
            );
            aceites.push_back({{"cStat", lote}, {"xMotivo", "Lote de Evento Processado"}, {"xml", xml}});
            aceites.push_back({{"cStat", lote}, {"xMotivo", "Lote de Evento Processado"}, {retEvento, xml}});
        }
        // Naming its issuer as the author, it is this cancellation (the MDF-e of these cases holds no key of its
        // issuer).
        if (k == 0 || k == 3) {
            // Names the issuer both as a member and in the signed event. This is the harmless
            // counterpart of the replies further down that name another company and must not
            // cancel.
            ordered_json doEmitente = c.Aceites.front();
            doEmitente["CNPJ"] = "11222333000181";
            doEmitente["xml"] =
                "<evento><infEvento><CNPJ>11222333000181</CNPJ><tpEvento>110111</tpEvento></infEvento></evento>";
            aceites.push_back(doEmitente);
        }
        // 218 and 420 are rejections in form, but they say that the document is cancelled already.
        // Together with its own key and a protocol that is not the authorisation's, that is enough
        // to record the cancellation.
        for (const int ja : {218, 420}) {
            if (k == 2) break;
            ordered_json jaCancelado = c.Aceites.front();
            jaCancelado["cStat"] = k == 0 ? ordered_json(std::to_string(ja)) : ordered_json(ja);
            jaCancelado["xMotivo"] = "Rejeicao: documento ja esta cancelado na base de dados da SEFAZ";
            jaCancelado[membroChave] = chavePropria;
            aceites.push_back(jaCancelado);
        }
        // Adds up to eleven replies for the CT-e: three plain ones, two beside a batch code, three
        // nested or in XML, one naming the issuer and two that report an earlier cancellation.
        // Each one cancels a fresh document.
        for (const ordered_json& aceite : aceites) {
            SCOPED_TRACE(std::string(t.Name) + ": " + aceite.dump() + " cancels");
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            Fake.Reply(t.CaminhoCancelamento, TFakeVexaFiscal::Ok(aceite, "ok"));
            const size_t antes = Fake.Count(t.CaminhoCancelamento);
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "success");
            EXPECT_EQ(StatusNoIndice(t, id), "CANCELADO");
            if (!c.Protocolo.empty()) {
                // The expectation is written as "column|value", so the text before the bar is
                // asked from the row and the text after it is compared.
                const size_t barra = c.Protocolo.find('|');
                EXPECT_EQ(Row(t, id, c.Protocolo.substr(0, barra)), c.Protocolo.substr(barra + 1));
            }
            // The authority's own code is what the document keeps (the NFS-e answers none): the event's own when given.
            if (k != 2) {
                // Finds the code the document should hold. The event's own code wins if the reply
                // has it as an object; if it is deeper or in XML, it is the code of the last
                // accepted reply, from which those shapes were built; otherwise it is the reply's
                // own.
                const bool lote = aceite["cStat"] == 128 || aceite["cStat"] == "128";
                const ordered_json& codigo = aceite.contains(retEvento) && aceite[retEvento].is_object()
                                                 ? aceite[retEvento]["infEvento"]["cStat"]
                                             : lote ? c.Aceites.back()["cStat"]
                                                    : aceite["cStat"];
                EXPECT_EQ(Row(t, id, "cstat"), codigo.is_string() ? codigo.get<std::string>() : codigo.dump());
            }
            // An MDF-e is shown cancelled and refuses a closing whatever code cancelled it.
            if (k == 1) {
                // The code stored may be 135, 218 or another one, and 135 is also used for a
                // closing. The display must therefore not depend on the code, and neither may the
                // refusal to close.
                EXPECT_EQ(Request(Alfa, "mdfe.buscar", {{"id", id}})["data"]["mdfe"]["situacao"], "CANCELADO");
                const ordered_json encerrar = Request(Alfa, "mdfe.encerrar", {{"id", id}});
                EXPECT_NE(
                    encerrar["message"].get<std::string>().find("MDF-e cancelado não pode ser encerrado"),
                    std::string::npos
                ) << encerrar;
            }
            // Cancelled, it never goes out again.
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error");
            // The second request is refused without a call, so the count shows the first one
            // alone.
            EXPECT_EQ(Fake.Count(t.CaminhoCancelamento), antes + 1);
        }
        // An NFC-e takes the NF-e's road: the same answer, the same record.
        if (k == 3) {
            SCOPED_TRACE("NFC-e: already cancelled, with its key and own protocol, cancels with its code");
            const std::string chaveNFCe = "35250311222333000181650010000000099000000099";
            const int64_t id = t.Rascunho();
            // Turns the signed draft into an authorised NFC-e: model 65 and a key of its own. The
            // key differs from the NF-e's in model and emission type.
            Put("UPDATE nfe.nfe SET mod = '65', situacao = 'Autorizada', cstat = 100, idnfe = '" + chaveNFCe +
                    "', nprot = '135250000000001' WHERE id = {0}",
                id);
            Fake.Reply(
                t.CaminhoCancelamento,
                TFakeVexaFiscal::Ok(
                    {{"cStat", 218},
                     {"chNFe", chaveNFCe},
                     {"nProt", "135250000000098"},
                     {"xMotivo", "Rejeicao: documento ja esta cancelado na base de dados da SEFAZ"}}
                )
            );
            const ordered_json p = {{"nfe_id", id}, {"modelo", 65}, {"motivo", "Erro de digitação no documento"}};
            const ordered_json r = Request(Alfa, "fiscal.cancelar", p);
            EXPECT_EQ(r["status"], "success") << r;
            // Code 218 is what the row keeps, and the cancellation's protocol goes into a column
            // separate from the authorisation's.
            EXPECT_EQ(Row(t, id, "situacao, cstat, nprot_cancelamento"), "Cancelada|218|135250000000098");
        }
        struct TIncerto {
            const char* Name;
            TFakeReply Reply;
        };
        // These two functions do nothing unless a kind replaces them. They restore a protocol on
        // another document just before it is needed, because each new draft moves the older
        // protocols aside.
        std::function<void()> reporOutro = [] {};
        std::function<void()> reporAutorizacao = [] {};
        // The replies that leave a cancellation open. The list starts with four that apply to all
        // kinds; the first one also carries the check on queries that do not decide, so it should
        // remain in front.
        std::vector<TIncerto> incertos = {
            {"the connection closed", TFakeVexaFiscal::Closed()},
            {"a gateway's 504 over a JSON body", TFakeVexaFiscal::Json(504, {{"detail", "upstream timed out"}})},
            {"a verdict without the envelope", TFakeVexaFiscal::Json(200, c.ConsultaCancelada)},
            {"a success that names no verdict", TFakeVexaFiscal::Ok(c.SemVeredito)},
        };
        // The authority's cancellation of another key (the NFS-e reply names no key).
        if (const char* membro = std::array{"chCTe", "chMDFe", "", "chNFe"}[k]; *membro) {
            // The test on the member name is false for the NFS-e, whose entry is an empty text, as
            // its reply names no key.
            ordered_json outra = c.ConsultaCancelada;
            outra[membro] = kOutraNFe;
            incertos.push_back({"a cancellation of another key", TFakeVexaFiscal::Ok(outra)});
        }
        // Another key named anywhere in the reply, in any case, or the document's own authorisation protocol.
        if (k != 2) {
            const ordered_json aceite = c.Aceites.front();
            const char* membro = std::array{"chCTe", "chMDFe", "", "chNFe"}[k];
            ordered_json aninhada = aceite;
            // The reply is an accepted one apart from the nested event, which names another
            // document's key. The outer members alone would cancel, so the inside has to be read
            // as well.
            aninhada[std::array{"retEventoCTe", "retEventoMDFe", "", "retEvento"}[k]] = {
                {"infEvento", {{membro, kOutraNFe}, {"cStat", 135}}}};
            incertos.push_back({"a nested event of another key", TFakeVexaFiscal::Ok(aninhada)});
            // A lot processed names no verdict of the event inside it; nor does an XML that cannot be read.
            const ordered_json lote = k == 0 ? ordered_json("128") : ordered_json(128);
            incertos.push_back(
                {"a lot's 128 alone", TFakeVexaFiscal::Ok({{"cStat", lote}, {"xMotivo", "Lote de Evento Processado"}})}
            );
            // The XML breaks off inside the protocol. Although the code 135 can be seen in it, an
            // XML that cannot be parsed tells nothing that may be stored.
            incertos.push_back(
                {"a lot's 128 beside an unreadable event",
                 TFakeVexaFiscal::Ok(
                     {{"cStat", lote}, {"xml", "<retEvento><infEvento><cStat>135</cStat><nProt>1</infEvento>"}}
                 )}
            );
            // A duplicate named only in the text of an error envelope.
            incertos.push_back(
                {"a duplicate named in the message",
                 TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao 573: Duplicidade de Evento"}})}
            );
            // Member names are compared without regard to case when a foreign key is looked for.
            // Otherwise the contradiction would pass unseen and the document would be cancelled.
            ordered_json minuscula = aceite;
            minuscula[ToLowerAscii(membro)] = kOutraNFe;
            incertos.push_back({"another key in lower case", TFakeVexaFiscal::Ok(minuscula)});
            ordered_json chave = aceite;
            chave["chave"] = kOutraNFe;
            incertos.push_back({"another key as \"chave\"", TFakeVexaFiscal::Ok(chave)});
            // An MDF-e's is another MDF-e's of the company (the table's own protocols are not of the authority's form).
            if (k == 1)
                reporAutorizacao = [&, mdfe = t.Rascunho()] {
                    // Gives a separate MDF-e a well-formed protocol, 941260000000077, which the
                    // reply below will name. Its id was captured by value when the function was
                    // made.
                    Put("UPDATE mdfe.mdfe SET status = 'A', cstat = 100, protocolo = '941260000000077' WHERE id = {0}",
                        mdfe);
                };
            ordered_json autorizacao = aceite;
            // The protocol of an authorisation cannot also be that of a cancellation. For the CT-e
            // and the NF-e it is the document's own, for the MDF-e that of the other document
            // prepared above.
            autorizacao["nProt"] = std::array{"151260000000001", "941260000000077", "", "135250000000001"}[k];
            incertos.push_back({"the authorisation's protocol", TFakeVexaFiscal::Ok(autorizacao)});
            // Another document's authorisation (an NF-e's for the CT-e, a CT-e's for the others).
            const int64_t outro = tipos[k == 0 ? 3 : 0].Rascunho();
            // Captures the kind and the id by value, because the function runs later, after this
            // block has ended and the local id is gone.
            reporOutro = [&, k, outro] {
                Put(k == 0 ? "UPDATE nfe.nfe SET nprot = '135260000000066' WHERE id = {0}"
                           : "UPDATE cte.cte SET protocolo_autorizacao = '151260000000066' WHERE id = {0}",
                    outro);
            };
            ordered_json alheia = aceite;
            // The protocol belongs to a document of a different kind: an NF-e's for the CT-e, and
            // a CT-e's for the other two. The search for a protocol in use has to cover all the
            // tables.
            alheia["nProt"] = k == 0 ? "135260000000066" : "151260000000066";
            incertos.push_back({"another kind's authorisation protocol", TFakeVexaFiscal::Ok(alheia)});
            // A cancellation is the issuer's alone: a reply naming another author, as a member or in the signed
            // event it carries, is not this one's.
            ordered_json deOutro = aceite;
            // Everything else in the reply is that of a registered cancellation. Only the author
            // differs, here as a plain member and in the next reply inside the signed event.
            deOutro["CNPJ"] = "11444777000161";
            incertos.push_back({"a registration naming another author", TFakeVexaFiscal::Ok(deOutro)});
            ordered_json assinadoPorOutro = aceite;
            assinadoPorOutro["xml"] =
                "<procEvento><evento><infEvento><CNPJ>11444777000161</CNPJ><tpEvento>110111</tpEvento></infEvento>"
                "</evento></procEvento>";
            incertos.push_back({"a registration whose signed event is another's", TFakeVexaFiscal::Ok(assinadoPorOutro)}
            );
        }
        // Every code the flow counts as registered, inside an error envelope, flat or as the authority nests it.
        for (const ordered_json& aceite : c.Aceites) {
            // The service reports a failure, yet its data show the event as registered. Freeing
            // the document would allow a second cancellation, and recording it would ignore the
            // error, so it waits.
            incertos.push_back(
                {"an error envelope carrying the registered event",
                 TFakeVexaFiscal::Json(422, {{"status", "error"}, {"message", "Falha"}, {"data", aceite}})}
            );
            incertos.push_back(
                {"an error envelope carrying the nested registered event",
                 TFakeVexaFiscal::Json(400, {{"status", "error"}, {"data", {{"retEvento", {{"infEvento", aceite}}}}}})}
            );
        }
        // A success naming nothing of the event (no code, no state, no protocol) is no cancellation.
        incertos.push_back({"an empty success", TFakeVexaFiscal::Ok()});
        incertos.push_back(
            {"a success whose data is null", TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", nullptr}})}
        );
        incertos.push_back(
            {"a success whose data is a list",
             TFakeVexaFiscal::Json(200, {{"status", "success"}, {"data", ordered_json::array()}})}
        );
        incertos.push_back(
            {"a success whose data is a text", TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", "Cancelado"}})}
        );
        incertos.push_back({"a success naming another member only", TFakeVexaFiscal::Ok({{"mensagem", "ok"}})});
        // Only the authority's own code, and for a registered event its protocol, record a cancellation.
        if (k != 2) incertos.push_back({"a success without a code", TFakeVexaFiscal::Ok({{"xMotivo", "ok"}})});
        if (k != 2) {
            // Uses the type of the kind's own replies, so that the row tests the lack of a
            // protocol and not an unexpected type.
            const ordered_json registrado = k == 0 ? ordered_json("135") : ordered_json(135);  // the CT-e's is text
            incertos.push_back(
                {"an event registered without its protocol",
                 TFakeVexaFiscal::Ok({{"cStat", registrado}, {"xMotivo", "Evento registrado"}})}
            );
            incertos.push_back(
                {"an event registered under a blank protocol",
                 TFakeVexaFiscal::Ok({{"cStat", registrado}, {"nProt", " "}, {"xMotivo", "Evento registrado"}})}
            );
            incertos.push_back(
                {"an event registered under a protocol of another form",
                 TFakeVexaFiscal::Ok({{"cStat", registrado}, {"nProt", "abc-1"}})}
            );
            // The event already registered (a request whose reply was lost): no refusal, the query finds it.
            incertos.push_back(
                {"the event already registered",
                 TFakeVexaFiscal::Ok(
                     {{"cStat", k == 0 ? ordered_json("573") : ordered_json(573)},
                      {"xMotivo", "Rejeicao: Duplicidade de evento"}}
                 )}
            );
            // A registration of another event (a correction letter's) is no verdict of the cancellation.
            ordered_json outroEvento = c.Aceites.front();
            // 110110 is the type of a correction letter, while a cancellation has 110111. The code
            // and the protocol are in order, and so the type is the only sign that this is another
            // event.
            outroEvento["tpEvento"] = "110110";
            incertos.push_back({"a registered event of another type", TFakeVexaFiscal::Ok(outroEvento)});
            ordered_json outroAninhado = c.Aceites.front();
            // The same contradiction one level down and as a number. The outer reply would pass,
            // which shows that the event's type is looked for inside as well.
            outroAninhado["retEvento"] = {{"infEvento", {{"tpEvento", 110110}}}};
            incertos.push_back({"a nested event of another type", TFakeVexaFiscal::Ok(outroAninhado)});
            // The authority already holds a cancellation: without its protocol or this key named, the query that
            // follows records it; never a refusal the user could answer with a resend.
            incertos.push_back(
                {"already cancelled, without its protocol",
                 TFakeVexaFiscal::Ok(
                     {{"cStat", k == 0 ? ordered_json("218") : ordered_json(218)},
                      {membroChave, chavePropria},
                      {"xMotivo", "Rejeicao: documento ja esta cancelado na base de dados da SEFAZ"}}
                 )}
            );
            // The reply says that some document is cancelled already and gives a protocol, but no
            // key. Without one it is not certain that this document is meant.
            ordered_json semChave = c.Aceites.front();
            semChave["cStat"] = k == 0 ? ordered_json("420") : ordered_json(420);
            incertos.push_back({"already cancelled, naming no key", TFakeVexaFiscal::Ok(semChave)});
            // The authority already holds the event, or answers another flow's code, in a success or an error envelope:
            // in its data, beside it or in an error object, as a number or as text. Nor is the event's own duplicate
            // beside a batch code a refusal.
            const int duplicado = k == 3 ? 573 : 631;
            // Writes a code in the type the kind uses, as text for the CT-e and as a number
            // otherwise. In the error envelopes below the type is varied on purpose and the
            // function is not used.
            const auto codigo = [k](int v) { return k == 0 ? ordered_json(std::to_string(v)) : ordered_json(v); };
            if (k != 3)
                incertos.push_back(
                    {"the event already registered, in the family's words",
                     TFakeVexaFiscal::Ok({{"cStat", codigo(duplicado)}, {"xMotivo", "Rejeicao: Duplicidade de evento"}}
                     )}
                );
            // A duplicate means that an event of this kind is registered, probably by an earlier
            // request whose reply was lost. As a refusal it would invite a resend, while the query
            // can find the event.
            incertos.push_back(
                {"an error envelope naming the event already registered",
                 TFakeVexaFiscal::Json(
                     422,
                     {{"status", "error"},
                      {"message", "Rejeicao: Duplicidade de evento"},
                      {"data", {{"cStat", duplicado}, {"xMotivo", "Rejeicao: Duplicidade de evento"}}}}
                 )}
            );
            incertos.push_back(
                {"an error envelope's error object naming the event already registered",
                 TFakeVexaFiscal::Json(
                     400,
                     {{"status", "error"},
                      {"message", "Falha"},
                      {"error", {{"cStat", std::to_string(duplicado)}, {"xMotivo", "Duplicidade de evento"}}}}
                 )}
            );
            incertos.push_back(
                {"an error envelope naming the event already registered beside its data",
                 TFakeVexaFiscal::Json(200, {{"status", "error"}, {"cStat", std::to_string(duplicado)}})}
            );
            incertos.push_back(
                {"an error envelope naming another flow's code",
                 TFakeVexaFiscal::Json(400, {{"status", "error"}, {"message", "Rejeicao"}, {"data", {{"cStat", 204}}}})}
            );
            // 128 alone leaves the outcome open, and so does the duplicate inside it. Neither may
            // be read as a registration merely because an event's result is present.
            incertos.push_back(
                {"the event's own duplicate beside a batch code",
                 TFakeVexaFiscal::Ok(
                     {{"cStat", codigo(128)},
                      {retEvento,
                       {{"infEvento", {{"cStat", codigo(duplicado)}, {"xMotivo", "Duplicidade de evento"}}}}}}
                 )}
            );
            // Several events' results beside the batch's code: which is this one's the reply does not say.
            incertos.push_back(
                {"several events' results beside a batch code",
                 TFakeVexaFiscal::Ok(
                     {{"cStat", codigo(128)},
                      {retEvento,
                       ordered_json::array(
                           {{{"infEvento", c.Aceites.front()}}, {{"infEvento", {{"cStat", codigo(duplicado)}}}}}
                       )}}
                 )}
            );
            // Another flow's verdict (an authorisation's, a closing's) is neither this cancellation nor its refusal.
            for (const int outroFluxo : {100, 132}) {
                // 100 answers a send and 132 a closing. A cancellation can be answered by neither,
                // so the reply is about something else and decides nothing.
                incertos.push_back(
                    {"another flow's code",
                     TFakeVexaFiscal::Ok(
                         {{"cStat", k == 0 ? ordered_json(std::to_string(outroFluxo)) : ordered_json(outroFluxo)},
                          {"xMotivo", "Encerramento de MDF-e homologado"}}
                     )}
                );
            }
        }
        // Each reply is given to a freshly authorised document, which then has to be decided by
        // the query. The case thus ends with a cancelled document and checks both halves: the
        // wait, and the way out of it.
        for (const auto& incerto : incertos) {
            SCOPED_TRACE(std::string(t.Name) + ": " + incerto.Name + " waits for the query that decides");
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            // The draft just made moved the other document's protocol aside.
            if (std::string_view(incerto.Name) == "another kind's authorisation protocol") reporOutro();
            // The names in the list are used to recognise the two cases that need another
            // document's protocol restored. If a name is changed there, it has to be changed here
            // too, or the case would run without its premise.
            if (std::string_view(incerto.Name) == "the authorisation's protocol") reporAutorizacao();
            Fake.Reply(t.CaminhoCancelamento, incerto.Reply);
            const size_t antes = Fake.Count(t.CaminhoCancelamento);
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error");
            // The document waits for its cancellation. The operation matters to the query, which
            // has to decide a cancellation and not a send.
            EXPECT_EQ(Row(t, id, "aguarda_confirmacao"), "cancelar");
            EXPECT_EQ(Request(Alfa, acao, pedido(id))["status"], "error");
            // One request only: the repeated attempt was refused because of the wait. A
            // cancellation sent twice could come back as a duplicate and hide the first result.
            EXPECT_EQ(Fake.Count(t.CaminhoCancelamento), antes + 1);
            // A query records a cancellation only with the cancellation's own protocol, about this key alone.
            const std::string colunaConsulta = c.ProtocoloConsulta.substr(0, c.ProtocoloConsulta.find('|'));
            // Compares addresses to run this part with the first reply only. The queries that do
            // not decide depend on the kind and not on how the reply was lost.
            if (&incerto == &incertos.front()) {
                for (const ordered_json& consulta : c.NaoDecidem) {
                    SCOPED_TRACE(consulta.dump());
                    Fake.Reply(esperas[k].CaminhoConsulta, TFakeVexaFiscal::Ok(consulta, "Consulta"));
                    EXPECT_EQ(Request(Alfa, esperas[k].Consultar, Doc(t, id))["status"], "error");
                    // The column name is cut from the expected "column|value" text. For the NFS-e
                    // that text is empty, but its list of such queries is empty too, so the
                    // statement is not built there.
                    EXPECT_EQ(Row(t, id, "aguarda_confirmacao, COALESCE(" + colunaConsulta + ", '')"), "cancelar|");
                    EXPECT_NE(StatusNoIndice(t, id), "CANCELADO");
                }
            }
            // Names the cancellation with a protocol of its own. This is the first reply in the
            // case that states all that is needed, and it ends the wait.
            Fake.Reply(esperas[k].CaminhoConsulta, TFakeVexaFiscal::Ok(c.ConsultaCancelada, "Consulta"));
            EXPECT_EQ(Request(Alfa, esperas[k].Consultar, Doc(t, id))["status"], "success");
            EXPECT_EQ(StatusNoIndice(t, id), "CANCELADO");
            EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
            if (!c.ProtocoloConsulta.empty()) {
                // Skips the column name and the bar to get the value. The protocol recorded is the
                // query's, ending in 099, and not one from the earlier reply.
                EXPECT_EQ(Row(t, id, colunaConsulta), c.ProtocoloConsulta.substr(colunaConsulta.size() + 1));
            }
        }
    }
}

// A query meanwhile is refused (the cancellation's own reply decides); once that reply is lost, the query after it
// decides the cancellation and ends the wait.
TEST_F(TFiscalAguarda, ACancellationWhoseReplyIsLostIsDecidedByTheQueryAfterIt) {
    // Covers the time during and after a cancellation whose reply is lost. While it is out, a
    // query of another session is refused; afterwards the same query, with the same reply, is the
    // one that settles it.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    // The other session's queries reach a service of their own: the fake answers one request at a time, and the
    // first one holds the cancellation.
    TFakeVexaFiscal servico;
    PointAt(outra, servico.Url(), 2);
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // Limited to the CT-e and the MDF-e. Each row gives the request's reason, the query's reply
    // and the protocol that must end up in the cancellation's column.
    const struct {
        size_t Tipo;
        ordered_json Pedido;     // beyond the id
        ordered_json Cancelada;  // a query's reply naming the cancellation, with its protocol
        std::string Protocolo;   // the cancellation's protocol column as the query leaves it
    } casos[] = {
        {0,
         {{"justificativa", "Erro de digitação no documento"}},
         {{"cStat", "101"}, {"nProt", "151260000000099"}, {"xMotivo", "Cancelamento homologado"}},
         "protocolo_cancelamento|151260000000099"},
        {1,
         {{"justificativa", "Erro de digitação no documento"}},
         {{"cStat", 101}, {"nProt", "941260000000099"}, {"xMotivo", "Cancelamento homologado"}},
         "protocolo_cancelamento|941260000000099"},
    };
    for (const auto& c : casos) {
        const TTipoDoc& t = tipos[c.Tipo];
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        Put(t.Autorizar, id);
        ordered_json pedido = Doc(t, id);
        for (const auto& [key, v] : c.Pedido.items()) pedido[key] = v;
        const std::string acao = t.Enviar.substr(0, t.Enviar.find('.')) + ".cancelar";
        // Combines two behaviours: the request is held first and the connection then closed
        // without an answer. The document is in process during the first part and waiting after
        // the second.
        Fake.Reply(t.CaminhoCancelamento, TFakeVexaFiscal::Held(TFakeVexaFiscal::Closed()));
        const size_t antes = Fake.Count(t.CaminhoCancelamento);
        ordered_json cancelamento;
        std::thread cancelar([&] { cancelamento = Request(Alfa, acao, pedido); });
        WaitForRequests(t.CaminhoCancelamento, antes + 1);
        servico.Reply(esperas[c.Tipo].CaminhoConsulta, TFakeVexaFiscal::Ok(c.Cancelada, "Consulta"));
        const ordered_json durante = Request(outra, esperas[c.Tipo].Consultar, Doc(t, id));
        EXPECT_NE(durante["message"].get<std::string>().find("em processamento"), std::string::npos) << durante;
        // The query's reply was laid ready on the second fake but not asked for. The refusal came
        // from the mark on the row.
        EXPECT_EQ(servico.Count(esperas[c.Tipo].CaminhoConsulta), 0u);
        Fake.ReleaseHeld();
        cancelar.join();
        EXPECT_EQ(cancelamento["status"], "error");
        // With the reply lost the mark has turned into a wait that names the cancellation, and
        // only now may a query decide.
        EXPECT_EQ(Row(t, id, "aguarda_confirmacao"), "cancelar");
        // The request is the same as before the release. What has changed is the state of the
        // document, from in process to waiting.
        EXPECT_EQ(Request(outra, esperas[c.Tipo].Consultar, Doc(t, id))["status"], "success");
        EXPECT_EQ(Row(t, id, "em_processamento IS NULL, aguarda_confirmacao IS NULL"), "t|t");
        EXPECT_EQ(StatusNoIndice(t, id), "CANCELADO");
        const size_t barra = c.Protocolo.find('|');
        EXPECT_EQ(Row(t, id, c.Protocolo.substr(0, barra)), c.Protocolo.substr(barra + 1));
    }
}

TEST_F(TFiscalAguarda, BinAndRestoreAtOnceKeepTheIndexRowWithTheDocument) {
    // Binning removes a document's index row and restoring brings it back. When both run at once
    // they must not interleave, or a live document could end up without its index row, or a binned
    // one with it. The order in which they finish is left open, and only the agreement of the two
    // tables is checked.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, Fake.Url(), 2);
    // The commands and the sign of being in the bin differ by kind: the CT-e and the NF-e use
    // status 'L', the MDF-e status 'X' and the NFS-e a flag of its own. PedidoRestaurar exists
    // because the NF-e's command takes a list of ids.
    struct TLixeira {
        const TTipoDoc& Tipo;
        std::string Restaurar;
        std::function<ordered_json(int64_t)> PedidoRestaurar;
        std::string NaLixeira;    // SQL (with {0}) true when the document is in the bin
        std::string Restaurados;  // the answer's member saying what was restored
        ordered_json Nenhum;      // its value when nothing was
    };
    const std::vector<TTipoDoc> tipos = Tipos();
    // The table holds references into tipos, which therefore has to stay alive until the end of
    // the test.
    const TLixeira lixeiras[] = {
        {tipos[0],
         "cte.restaurar",
         [](int64_t id) {
             return ordered_json{{"id", id}};
         },
         "SELECT status = 'L' FROM cte.cte WHERE id = {0}",
         "restaurado",
         false},
        {tipos[1],
         "mdfe.restaurar",
         [](int64_t id) {
             return ordered_json{{"id", id}};
         },
         "SELECT status = 'X' FROM mdfe.mdfe WHERE id = {0}",
         "restaurados",
         0},
        {tipos[2],
         "nfse.restaurar",
         [](int64_t id) {
             return ordered_json{{"id", id}};
         },
         "SELECT lixeira FROM nfse.nfse WHERE id = {0}",
         "restauradas",
         0},
        {tipos[3],
         "nfecns.restaurar",
         [](int64_t id) {
             return ordered_json{{"ids", {id}}};
         },
         "SELECT status = 'L' FROM nfe.nfe WHERE id = {0}",
         "alteradas",
         0},
    };
    for (const TLixeira& l : lixeiras) {
        SCOPED_TRACE(l.Tipo.Name);
        const int64_t id = l.Tipo.Rascunho();
        // Twelve rounds with the same document, as a single round might happen to run the two
        // commands one after the other. The answers are ignored, since either command may be
        // refused depending on the order.
        for (int volta = 0; volta < 12; ++volta) {
            std::thread excluir([&] { Request(Alfa, l.Tipo.Lixeira, Doc(l.Tipo, id)); });
            std::thread restaurar([&] { Request(outra, l.Restaurar, l.PedidoRestaurar(id)); });
            excluir.join();
            restaurar.join();
            const bool naLixeira = Scalar(fmt::format(fmt::runtime(l.NaLixeira), id)) == "t";
            const std::string indice = Scalar(fmt::format(
                "SELECT count(*) FROM fiscal.documento WHERE id_documento = {} AND tipo = '{}'", id, l.Tipo.TipoIndice
            ));
            // Exactly one index row for a live document and none for a binned one. Counting also
            // catches a restore that inserts a second row.
            EXPECT_EQ(indice, naLixeira ? "0" : "1") << "volta " << volta;
            // Brings the document back if the round left it in the bin, so that the next round
            // again starts from a live one. It also leaves a live document for the check after the
            // loop.
            if (naLixeira) Request(Alfa, l.Restaurar, l.PedidoRestaurar(id));
        }
        // A restore of a live draft restores nothing: refused as such (the NF-e's list keeps its documented success,
        // its data saying nothing was restored).
        const ordered_json outraVez = Request(Alfa, l.Restaurar, l.PedidoRestaurar(id));
        // The NF-e's restore works on a list and answers with success even if it changed nothing,
        // so its count has to be read. For the others a restore without effect is an error.
        if (l.Restaurar == "nfecns.restaurar") {
            EXPECT_EQ(outraVez["status"], "success") << outraVez;
            EXPECT_EQ(outraVez["data"][l.Restaurados], l.Nenhum) << outraVez;
        } else {
            EXPECT_EQ(outraVez["status"], "error") << outraVez;
            EXPECT_FALSE(outraVez["data"].contains(l.Restaurados)) << outraVez;
        }
    }
}

// A protocol of the authority's form, unique within a test.
std::string ProtocoloUnico(int n) {
    // Five fixed digits and ten computed ones make fifteen: 1 gives 135250000007001. Starting at
    // 7000 keeps these numbers apart from those the test stores by hand.
    return fmt::format("13525{:010d}", 7000 + n);
}

// One protocol names one event: a reply whose protocol the tenant already holds for another event (an authorisation,
// a cancellation, a correction letter, a voiding; of any kind, of any company, the document's own authorisation too)
// is out of contract on every road that would store it. The document keeps waiting for a query, the letter and the
// voiding stay pending, an import is refused; nothing of the protocol is stored.
TEST_F(TFiscalAguarda, AProtocolHeldForAnotherEventIsNeverStoredOnAnyRoad) {
    // Fills the database with one protocol of each sort of event and then offers every one of them
    // to every road that could store a protocol. Sixteen roads against eleven protocols would be
    // hard to write out singly, so both are tables and each road carries its own check of what
    // remains.
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    // Each event gets a protocol of its own, ending in 701 to 711. Some belong to company 2, so
    // that the search is seen to cross companies. The last row is an incoming NF-e, which the
    // manifestation road needs in order to have something to answer for.
    Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, situacao, idnfe, nprot, nprot_cancelamento, status)
VALUES (2, '55', 1, 700, 2, 'Cancelada', '35250311222333000262550010000007001000007001', '135250000000701',
        '135250000000702', 'A');
INSERT INTO cte.cte (idemp, numero, status, situacao, protocolo_autorizacao, protocolo_cancelamento)
VALUES (1, 900, 'Cancelado', 3, '151260000000703', '151260000000704');
INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, status, situacao, cstat, protocolo, nprot, protocolo_cancelamento)
VALUES (1, 1, 900, 'A', 'CANCELADO', 101, '941250000000705', '941250000000705', '941250000000706');
INSERT INTO nfe.cce (idnfe, status, num_evento, nprot) SELECT id, '135', 1, '135250000000707' FROM nfe.nfe WHERE nnf = 700;
INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, status, situacao, cstat, protocolo, nprot, protocolo_encerramento)
VALUES (1, 1, 901, 'F', 'ENCERRADO', 135, '941250000000710', '941250000000710', '941250000000709');
INSERT INTO nfe.manifestacoes_enviadas (idemp, chave, tipo_manifestacao, status_retorno, protocolo)
VALUES (2, '35250360701190000104550010000000011000000015', '210200', 135, '135250000000711');
INSERT INTO nfe.distribuicao_documentos (idemp, chave, situacao)
VALUES (1, '35261260701190000104550010000012341000012347', 'Autorizado');
)sql");
    // A voiding recorded through its road keeps its protocol.
    Fake.Reply("/nfe/inutilizar", TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", "135250000000708"}}));
    // This protocol is stored by the command and not by SQL. The voiding table may not exist
    // before the first voiding, so the command also makes sure that it is there.
    const ordered_json voiding = Request(
        Alfa, "nfe.inutilizar", {{"serie", 1}, {"num_inicial", 800}, {"num_final", 801}, {"motivo", "Numeração pulada"}}
    );
    ASSERT_EQ(voiding["status"], "success") << voiding;
    EXPECT_EQ(Scalar("SELECT nprot FROM nfe.inutilizacao WHERE num_ini = 800"), "135250000000708");

    const std::vector<TTipoDoc> tipos = Tipos();
    int serial = 0;
    // An authorised document of each kind, under a protocol of its own; "proprio" stands for it in a reply.
    std::string proprio;
    // Makes the draft by calling NFe(), CTe() or MDFe() directly and not through Rascunho. The
    // latter would move all stored protocols aside, and with them the very ones this test relies
    // on.
    const auto autorizada = [&](size_t k) {
        const int64_t id = (k == 3 ? NFe() : k == 0 ? CTe() : MDFe());
        // A new number on each call, since many authorised documents exist side by side here and
        // two of them must not share a protocol.
        proprio = ProtocoloUnico(++serial);
        if (k == 3)
            Db().Exec(fmt::format(
                "UPDATE nfe.nfe SET situacao = 'Autorizada', cstat = 100, idnfe = '{}', nprot = '{}' WHERE id = {}",
                kChaveNFeEstado,
                proprio,
                id
            ));
        else if (k == 0)
            Db().Exec(fmt::format(
                "UPDATE cte.cte SET status = 'Autorizado', situacao = 2, chave_acesso = '{}', protocolo_autorizacao = "
                "'{}' WHERE id = {}",
                kChaveCTe,
                proprio,
                id
            ));
        else
            Db().Exec(fmt::format(
                "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', cstat = 100, chavemdfe = '{0}', "
                "chmdfe = '{0}', protocolo = '{1}', nprot = '{1}' WHERE id = {2}",
                kChaveMDFe,
                proprio,
                id
            ));
        return id;
    };
    // The document's own protocol is not known when the table is written, so the word "proprio"
    // stands for it and is replaced when the road runs.
    const auto qual = [&](const std::string& nprot) { return nprot == "proprio" ? proprio : nprot; };
    // The message must say that the protocol is already registered. An error alone would not do,
    // because the same request could fail for its key or its state.
    const auto recusada = [&](const ordered_json& r) {
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_NE(r["message"].get<std::string>().find("já registrado"), std::string::npos) << r;
    };
    const std::string justificativa = "Erro de digitação no documento";
    struct TEstrada {
        const char* Name;
        bool SobreAutorizada;  // the road records a new event of an authorised document: its own authorisation's
                               // protocol is another event's (a query may restate it)
        std::function<void(const std::string&)> Run;
    };
    // Each road prepares its document, offers the protocol and checks the columns it could have
    // filled. The lambdas take the local helpers by reference, which is fine as they run within
    // this test.
    const TEstrada estradas[] = {
        {"an NF-e's send",
         false,
         [&](const std::string& nprot) {
             const int64_t id = NFe();
             Fake.Reply(
                 "/fiscal/transmitir",
                 TFakeVexaFiscal::Ok({{"cStat", 100}, {"chNFe", kChaveNFeEstado}, {"nProt", nprot}})
             );
             recusada(Request(Alfa, "nfe.transmitir", {{"nfe_id", id}}));
             EXPECT_EQ(Row(tipos[3], id, "COALESCE(nprot, ''), aguarda_confirmacao, situacao"), "|transmitir|Assinada");
         }},
        {"an NF-e's query after a lost send",
         false,
         [&](const std::string& nprot) {
             // The send is lost first. The query then names the protocol of another event; the
             // wait continues, and the document is still merely signed.
             const int64_t id = NFe();
             Fake.Reply("/fiscal/transmitir", TFakeVexaFiscal::Closed());
             Request(Alfa, "nfe.transmitir", {{"nfe_id", id}});
             Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 100}, {"nProt", nprot}}, "Consulta"));
             recusada(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}}));
             EXPECT_EQ(Row(tipos[3], id, "COALESCE(nprot, ''), aguarda_confirmacao, situacao"), "|transmitir|Assinada");
         }},
        {"an NF-e's query after a lost cancellation",
         true,
         [&](const std::string& nprot) {
             // The authorised document waits for its cancellation. The query may restate the
             // authorisation's protocol for an authorisation, but not as that of the cancellation,
             // so here even its own is refused.
             const int64_t id = autorizada(3);
             Db().Exec(fmt::format(
                 "UPDATE nfe.nfe SET em_processamento = 'infinity', aguarda_confirmacao = 'cancelar' WHERE id = {}", id
             ));
             Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 101}, {"nProt", qual(nprot)}}, "Consulta"));
             recusada(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}}));
             EXPECT_EQ(
                 Row(tipos[3], id, "COALESCE(nprot_cancelamento, ''), aguarda_confirmacao, situacao"),
                 "|cancelar|Autorizada"
             );
         }},
        {"an NF-e's import",
         false,
         [&](const std::string& nprot) {
             // The file carries the document's key and a record with code 100. The protocol is the
             // only fault, and neither it nor the file is kept.
             const int64_t id = NFe();
             recusada(Request(Alfa, "nfe.importarxml", {{"nfe_id", id}, {"xml", NFeProc(kChaveNFeEstado, nprot)}}));
             EXPECT_EQ(Row(tipos[3], id, "COALESCE(nprot, ''), COALESCE(nfexml, ''), situacao"), "||Assinada");
         }},
        {"an NF-e's cancellation",
         true,
         [&](const std::string& nprot) {
             const int64_t id = autorizada(3);
             Fake.Reply("/nfe/cancelar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", qual(nprot)}}));
             recusada(Request(Alfa, "nfe.cancelar", {{"nfe_id", id}, {"motivo", justificativa}}));
             EXPECT_EQ(
                 Row(tipos[3], id, "COALESCE(nprot_cancelamento, ''), aguarda_confirmacao, situacao"),
                 "|cancelar|Autorizada"
             );
         }},
        {"an NF-e's correction letter",
         true,
         [&](const std::string& nprot) {
             // The letter keeps its row as PENDENTE without a protocol. Its sequence number stays
             // in use, because the authority has answered with a registration of some kind.
             const int64_t id = autorizada(3);
             Fake.Reply("/nfe/cce", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", qual(nprot)}}));
             recusada(Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", "Correcao de teste do protocolo"}}));
             EXPECT_EQ(
                 Scalar(fmt::format(
                     "SELECT string_agg(status || '|' || COALESCE(nprot, ''), ',') FROM nfe.cce WHERE idnfe = {}", id
                 )),
                 "PENDENTE|"
             );
         }},
        {"a CT-e's send",
         false,
         [&](const std::string& nprot) {
             const int64_t id = CTe();
             Fake.Reply("/cte/enviar", TFakeVexaFiscal::Ok({{"cStat", "100"}, {"chCTe", kChaveCTe}, {"nProt", nprot}}));
             recusada(Request(Alfa, "cte.enviar", {{"id", id}}));
             EXPECT_EQ(Row(tipos[0], id, "protocolo_autorizacao, aguarda_confirmacao, situacao"), "|enviar|0");
         }},
        {"a CT-e's query",
         false,
         [&](const std::string& nprot) {
             // The query needs the generated XML to find its key. It reports a cancellation, and
             // so a protocol that is held elsewhere would otherwise be written to the
             // cancellation's column.
             const int64_t id = autorizada(0);
             Esperas()[0].Preparar();
             Fake.Reply("/cte/consultar", TFakeVexaFiscal::Ok({{"cStat", "101"}, {"nProt", qual(nprot)}}, "Consulta"));
             recusada(Request(Alfa, "cte.consultar", {{"id", id}}));
             EXPECT_EQ(Row(tipos[0], id, "protocolo_cancelamento, situacao"), "|2");
         }},
        {"a CT-e's cancellation",
         true,
         [&](const std::string& nprot) {
             const int64_t id = autorizada(0);
             Fake.Reply("/cte/cancelar", TFakeVexaFiscal::Ok({{"cStat", "135"}, {"nProt", qual(nprot)}}));
             recusada(Request(Alfa, "cte.cancelar", {{"id", id}, {"justificativa", justificativa}}));
             EXPECT_EQ(Row(tipos[0], id, "protocolo_cancelamento, aguarda_confirmacao, situacao"), "|cancelar|2");
         }},
        {"an MDF-e's send",
         false,
         [&](const std::string& nprot) {
             const int64_t id = MDFe();
             Fake.Reply(
                 "/mdfe/enviar", TFakeVexaFiscal::Ok({{"cStat", 100}, {"chMDFe", kChaveMDFe}, {"nProt", nprot}})
             );
             recusada(Request(Alfa, "mdfe.enviar", {{"id", id}}));
             EXPECT_EQ(Row(tipos[1], id, "COALESCE(protocolo, ''), aguarda_confirmacao, status"), "|enviar|L");
         }},
        {"an MDF-e's query",
         false,
         [&](const std::string& nprot) {
             // The MDF-e is authorised under its real key here, since the reply names that key.
             // With the short key of the table of kinds the reply would be refused for the key.
             const int64_t id = autorizada(1);
             Fake.Reply(
                 "/mdfe/consultar",
                 TFakeVexaFiscal::Ok({{"cStat", 101}, {"chMDFe", kChaveMDFe}, {"nProt", qual(nprot)}}, "Consulta")
             );
             recusada(Request(Alfa, "mdfe.consultar", {{"id", id}}));
             EXPECT_EQ(Row(tipos[1], id, "COALESCE(protocolo_cancelamento, ''), situacao"), "|AUTORIZADO");
         }},
        {"an MDF-e's cancellation",
         true,
         [&](const std::string& nprot) {
             const int64_t id = autorizada(1);
             Fake.Reply("/mdfe/cancelar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", qual(nprot)}}));
             recusada(Request(Alfa, "mdfe.cancelar", {{"id", id}, {"justificativa", justificativa}}));
             EXPECT_EQ(
                 Row(tipos[1], id, "COALESCE(protocolo_cancelamento, ''), aguarda_confirmacao, situacao"),
                 "|cancelar|AUTORIZADO"
             );
         }},
        {"an MDF-e's closing",
         true,
         [&](const std::string& nprot) {
             // A closing has a protocol column of its own. The status stays 'A' and the operation
             // 'encerrar' is recorded, so the closing too is left to a query.
             const int64_t id = autorizada(1);
             Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", qual(nprot)}}));
             recusada(Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "3550308"}, {"dt_enc", "2026-12-17"}}));
             EXPECT_EQ(Row(tipos[1], id, "status, aguarda_confirmacao"), "A|encerrar");
         }},
        {"an incoming NF-e's manifestation",
         false,
         [&](const std::string& nprot) {
             // The document here is someone else's invoice, identified by its key. There is no row
             // to mark, and the pending state is kept in the table of manifestations.
             Fake.Reply("/nfe/manifestacao", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", nprot}}));
             recusada(Request(
                 Alfa,
                 "nfeentrada.manifestar",
                 {{"chave", "35261260701190000104550010000012341000012347"}, {"tp_evento", "210200"}}
             ));
             // Left pending, without the protocol; the next round starts afresh.
             EXPECT_EQ(
                 Scalar("SELECT string_agg(concat_ws('|', status_retorno, protocolo), ',') FROM "
                        "nfe.manifestacoes_enviadas WHERE idemp = 1"),
                 "0|"
             );
             // Removes the pending manifestation of company 1, as the next round sends the same
             // one again and expects a single row.
             Db().Exec("DELETE FROM nfe.manifestacoes_enviadas WHERE idemp = 1");
         }},
        {"a voiding",
         false,
         [&](const std::string& nprot) {
             // Takes a new number in each round. The voiding of the round before is still open and
             // would claim its number.
             const int numero = 900 + ++serial;
             Fake.Reply("/nfe/inutilizar", TFakeVexaFiscal::Ok({{"cStat", 102}, {"nProt", nprot}}));
             const ordered_json r = Request(
                 Alfa,
                 "nfe.inutilizar",
                 {{"serie", 1}, {"num_inicial", numero}, {"num_final", numero}, {"motivo", "Numeração pulada"}}
             );
             recusada(r);
             EXPECT_EQ(
                 Scalar(fmt::format(
                     "SELECT concat_ws('|', em_processamento = 'infinity', COALESCE(nprot, '')) FROM nfe.inutilizacao "
                     "WHERE num_ini = {}",
                     numero
                 )),
                 "t|"
             );
         }},
    };
    const std::pair<const char*, const char*> detidos[] = {
        {"another company's NF-e authorisation", "135250000000701"},
        {"an NF-e's cancellation", "135250000000702"},
        {"a CT-e's authorisation", "151260000000703"},
        {"a CT-e's cancellation", "151260000000704"},
        {"an MDF-e's authorisation", "941250000000705"},
        {"an MDF-e's cancellation", "941250000000706"},
        {"a correction letter", "135250000000707"},
        {"a voiding", "135250000000708"},
        {"an MDF-e's closing", "941250000000709"},
        {"a recipient's manifestation", "135250000000711"},
        {"the document's own authorisation", "proprio"},
    };
    for (const TEstrada& e : estradas)
        for (const auto& [detido, nprot] : detidos) {
            // The own protocol is tried only on roads that record a new event for an authorised
            // document. The other roads have no such document, or may rightly repeat the number
            // they already hold.
            if (std::string_view(nprot) == "proprio" && !e.SobreAutorizada) continue;
            SCOPED_TRACE(std::string(e.Name) + " under " + detido);
            e.Run(nprot);
        }
}

// Each event keeps the authority's protocol in a column of its own, in the transaction that records it, by its own
// road or by the query that decides it.
TEST_F(TFiscalAguarda, EachEventKeepsItsProtocolInItsOwnColumn) {
    // Shows the other side of the previous test: with a protocol of its own each event is stored,
    // and in its own column. The authorisation's protocol has to be there unchanged beside it,
    // because a cancellation written over it would lose the number under which the document was
    // authorised.
    const std::vector<TTipoDoc> tipos = Tipos();
    // Builds an authorised NF-e or MDF-e under a given protocol, and on request already waiting
    // for an event. The waiting form lets a query be tested without first losing a reply.
    const auto autorizar = [&](size_t k, const std::string& protocolo, const char* aguarda) {
        const int64_t id = tipos[k].Rascunho();
        // An empty operation adds nothing to the statement. Otherwise the two assignments for the
        // wait are appended to the list of columns.
        const std::string espera =
            *aguarda ? fmt::format(", em_processamento = 'infinity', aguarda_confirmacao = '{}'", aguarda) : "";
        if (k == 3)
            Db().Exec(fmt::format(
                "UPDATE nfe.nfe SET situacao = 'Autorizada', cstat = 100, idnfe = '{}', nprot = '{}'{} WHERE id = {}",
                kChaveNFeEstado,
                protocolo,
                espera,
                id
            ));
        else
            Db().Exec(fmt::format(
                "UPDATE mdfe.mdfe SET status = 'A', situacao = 'AUTORIZADO', cstat = 100, chavemdfe = '{0}', "
                "chmdfe = '{0}', protocolo = '{1}', nprot = '{1}'{2} WHERE id = {3}",
                kChaveMDFe,
                protocolo,
                espera,
                id
            ));
        return id;
    };
    const std::string justificativa = "Erro de digitação no documento";
    {
        SCOPED_TRACE("an NF-e's cancellation");
        const int64_t id = autorizar(3, "135250000000801", "");
        Fake.Reply("/nfe/cancelar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "135250000000802"}}));
        EXPECT_EQ(Request(Alfa, "nfe.cancelar", {{"nfe_id", id}, {"motivo", justificativa}})["status"], "success");
        // The two protocols stand side by side: 801 for the authorisation and 802 for the
        // cancellation.
        EXPECT_EQ(
            Row(tipos[3], id, "situacao, nprot, nprot_cancelamento"), "Cancelada|135250000000801|135250000000802"
        );
    }
    {
        SCOPED_TRACE("an NF-e's cancellation decided by its query");
        const int64_t id = autorizar(3, "135250000000803", "cancelar");
        // The query's reply names one protocol only. Since the document waits for a cancellation
        // and the code is 101, that number belongs to the cancellation and not to the
        // authorisation.
        Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 101}, {"nProt", "135250000000804"}}, "Consulta"));
        EXPECT_EQ(Request(Alfa, "nfe.atualizar_status", {{"nfe_id", id}})["status"], "success");
        EXPECT_EQ(
            Row(tipos[3], id, "situacao, nprot, nprot_cancelamento, aguarda_confirmacao IS NULL"),
            "Cancelada|135250000000803|135250000000804|t"
        );
    }
    {
        SCOPED_TRACE("an NF-e's correction letter");
        const int64_t id = autorizar(3, "135250000000805", "");
        Fake.Reply("/nfe/cce", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "135250000000806"}}));
        EXPECT_EQ(
            Request(Alfa, "nfe.cce", {{"nfe_id", id}, {"correcao", "Correcao de teste do protocolo"}})["status"],
            "success"
        );
        // The letter has a table of its own, and its protocol is kept there beside its sequence
        // number 1. Its status is the authority's code.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT concat_ws('|', status, num_evento, nprot) FROM nfe.cce WHERE idnfe = {}", id)),
            "135|1|135250000000806"
        );
    }
    {
        SCOPED_TRACE("an MDF-e's cancellation");
        const int64_t id = autorizar(1, "941250000000807", "");
        Fake.Reply("/mdfe/cancelar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "941250000000808"}}));
        EXPECT_EQ(Request(Alfa, "mdfe.cancelar", {{"id", id}, {"justificativa", justificativa}})["status"], "success");
        EXPECT_EQ(
            Row(tipos[1], id, "situacao, protocolo, protocolo_cancelamento"),
            "CANCELADO|941250000000807|941250000000808"
        );
    }
    {
        SCOPED_TRACE("an MDF-e's cancellation decided by its query");
        const int64_t id = autorizar(1, "941250000000809", "cancelar");
        Fake.Reply(
            "/mdfe/consultar",
            TFakeVexaFiscal::Ok({{"cStat", 101}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000810"}}, "Consulta")
        );
        EXPECT_EQ(Request(Alfa, "mdfe.consultar", {{"id", id}})["status"], "success");
        EXPECT_EQ(
            Row(tipos[1], id, "situacao, protocolo, protocolo_cancelamento, aguarda_confirmacao IS NULL"),
            "CANCELADO|941250000000809|941250000000810|t"
        );
    }
    {
        SCOPED_TRACE("an MDF-e's closing");
        const int64_t id = autorizar(1, "941250000000811", "");
        Fake.Reply("/mdfe/encerrar", TFakeVexaFiscal::Ok({{"cStat", 135}, {"nProt", "941250000000812"}}));
        EXPECT_EQ(
            Request(Alfa, "mdfe.encerrar", {{"id", id}, {"c_mun", "3550308"}, {"dt_enc", "2026-12-17"}})["status"],
            "success"
        );
        EXPECT_EQ(
            Row(tipos[1], id, "situacao, protocolo, protocolo_encerramento"),
            "ENCERRADO|941250000000811|941250000000812"
        );
    }
    {
        SCOPED_TRACE("an MDF-e's closing answered by its query without a protocol");
        const int64_t id = autorizar(1, "941250000000815", "encerrar");
        // Code 132 says that the MDF-e is closed, but there is no protocol of any event in the
        // reply. That is not enough to record a closing, and the wait goes on.
        Fake.Reply("/mdfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 132}, {"chMDFe", kChaveMDFe}}, "Consulta"));
        EXPECT_EQ(Request(Alfa, "mdfe.consultar", {{"id", id}})["status"], "error");
        EXPECT_EQ(
            Row(tipos[1], id, "status, situacao, COALESCE(protocolo_encerramento, '-'), aguarda_confirmacao"),
            "A|AUTORIZADO|-|encerrar"
        );
    }
    {
        // Here the reply repeats the protocol of the authorisation. It proves that the reply is
        // about this MDF-e, so the closing is recorded, but the number is not copied into the
        // closing's column, which stays NULL.
        SCOPED_TRACE("an MDF-e's closing decided by its query, which restates the authorisation's protocol");
        const int64_t id = autorizar(1, "941250000000813", "encerrar");
        Fake.Reply(
            "/mdfe/consultar",
            TFakeVexaFiscal::Ok({{"cStat", 132}, {"chMDFe", kChaveMDFe}, {"nProt", "941250000000813"}}, "Consulta")
        );
        EXPECT_EQ(Request(Alfa, "mdfe.consultar", {{"id", id}})["status"], "success");
        EXPECT_EQ(
            Row(tipos[1], id, "situacao, protocolo, COALESCE(protocolo_encerramento, '-'), aguarda_confirmacao IS NULL"
            ),
            "ENCERRADO|941250000000813|-|t"
        );
    }
}

// A letter whose outcome is unknown holds the document's next letter (the authority may hold the same correction)
// until the document's query decides it: the authority's list of the document's events records it under its own
// protocol, or, past the wait, frees its sequence; a reply that lists nothing, or lists it unreadably, decides nothing.
TEST_F(TFiscalEstado, APendingLetterHoldsTheNextUntilTheDocumentsQueryDecidesIt) {
    // The two families with correction letters are run against one list of cases. A case loses the
    // first letter, tries a second one, lets the query answer with a list of events, and then
    // tries once more. Whether that last letter goes out, and under which sequence number, depends
    // on what the query decided.
    const std::vector<TTipoDoc> tipos = Tipos();
    // Carries the names and texts in which the NF-e and the CT-e differ, among them the two
    // phrases that the refusal is composed of. Consulta is the plain authorisation to which a case
    // adds its events.
    const struct {
        const char* Name;
        size_t Tipo;
        const char *Acao, *Caminho, *Tabela, *Fk, *Neste, *DoDocumento;
        ordered_json Carta, Consulta;
        std::string Autorizacao;  // the document's authorisation protocol
    } familias[] = {
        {"NF-e",
         3,
         "nfe.cce",
         "/nfe/cce",
         "nfe.cce",
         "idnfe",
         "nesta NF-e",
         "da NF-e",
         {{"correcao", "Correcao do endereco de entrega"}},
         {{"cStat", 100}, {"nProt", "135250000000001"}, {"xMotivo", "Autorizado"}},
         "135250000000001"},
        {"CT-e",
         0,
         "cte.cce",
         "/cte/cce",
         "cte.cce",
         "id_cte",
         "neste CT-e",
         "do CT-e",
         {{"campo", "xObs"}, {"valor", "Entrega no galpão 2"}},
         {{"cStat", "100"}, {"nProt", "151260000000001"}, {"xMotivo", "Autorizado"}},
         "151260000000001"},
    };
    // A key with another number than either document. It is put into both chNFe and chCTe, so the
    // same case works for the two families.
    const std::string outraChave = "35260311222333000181570010000000991000000990";
    // The query's list of events, given the letter's protocol and the document's authorisation (null: no list).
    const struct {
        // Eventos is a function because the protocols depend on the round. Its second argument is
        // the document's own protocol, which one case uses in place of the letter's.
        const char* Name;
        std::function<ordered_json(const std::string&, const std::string&)> Eventos;
        bool Vencida;         // the letter is older than the wait
        const char* Linha;    // the letter afterwards: "registrada" (135 with its protocol), "PENDENTE" or "" (freed)
        const char* Decisao;  // as the query's answer tells it
        bool OutraChave = false;  // the reply speaks of another key: a query that reads every key refuses it whole
    } casos[] = {
        {"listed as registered",
         [](const std::string& p, const std::string&) { return ordered_json::array({TFakeVexaFiscal::Evento(1, p)}); },
         false,
         "registrada",
         "registrada"},
        {"listed among other events, its sequence as text",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["nSeqEvento"] = "1";
             return ordered_json::array({TFakeVexaFiscal::Evento(1, "135269999999999", "110111"), carta});
         },
         false,
         "registrada",
         "registrada"},
        {"not listed, within the wait",
         [](const std::string&, const std::string&) { return ordered_json::array(); },
         false,
         "PENDENTE",
         "aguardando confirmação"},
        {"not listed, past the wait",
         [](const std::string&, const std::string&) { return ordered_json::array(); },
         true,
         "",
         "liberada"},
        {"no list of events",
         [](const std::string&, const std::string&) { return ordered_json(); },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"a list of another type",
         [](const std::string&, const std::string&) { return ordered_json::object(); },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed under the document's authorisation protocol",
         [](const std::string&, const std::string& a) { return ordered_json::array({TFakeVexaFiscal::Evento(1, a)}); },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed about another key",
         [&](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["chNFe"] = outraChave;
             carta["chCTe"] = outraChave;
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação",
         true},
        // A correction is the issuer's alone: listed as made by another, it is not this letter.
        {"listed as made by another",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["CNPJ"] = "11444777000161";
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed with another's signed event",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["xml"] =
                 "<procEvento><evento><infEvento><CNPJ>11444777000161</CNPJ><tpEvento>110110</tpEvento>"
                 "<nSeqEvento>1</nSeqEvento></infEvento></evento><retEvento><infEvento><cStat>135</cStat>"
                 "<nProt>" +
                 p + "</nProt></infEvento></retEvento></procEvento>";
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed as made by another, its member spelled in lower case",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["cnpj"] = "11444777000161";
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed as made by another, its member spelled Cnpj",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["Cnpj"] = "11444777000161";
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        // The author is infEvento's own CPF, not the issuer's CNPJ some detail names.
        {"listed with a signed event by another whose detail names the issuer",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["xml"] =
                 "<evento><infEvento><CPF>12345678909</CPF><tpEvento>110110</tpEvento><detEvento><CNPJ>"
                 "11222333000181</CNPJ></detEvento></infEvento></evento>";
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed with another's signed event in a list",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["xmls"] = ordered_json::array(
                 {"<evento><infEvento><CNPJ>11444777000161</CNPJ><tpEvento>110110</tpEvento></infEvento></evento>"}
             );
             return ordered_json::array({carta});
         },
         true,
         "PENDENTE",
         "aguardando confirmação"},
        {"listed as made by the issuer",
         [](const std::string& p, const std::string&) {
             ordered_json carta = TFakeVexaFiscal::Evento(1, p);
             carta["CNPJ"] = "11222333000181";
             carta["xml"] =
                 "<evento><infEvento><CNPJ>11222333000181</CNPJ><tpEvento>110110</tpEvento></infEvento></evento>";
             return ordered_json::array({carta});
         },
         false,
         "registrada",
         "registrada"},
    };
    for (size_t f = 0; f < std::size(familias); ++f)
        for (size_t k = 0; k < std::size(casos); ++k) {
            const auto& familia = familias[f];
            const auto& caso = casos[k];
            SCOPED_TRACE(std::string(familia.Name) + ": " + caso.Name);
            const TTipoDoc& t = tipos[familia.Tipo];
            // Built from the position of the family and of the case: family 1 and case 3 give
            // 135260000010301 for the first letter and 135260000010302 for the next. Fifteen
            // digits each, and no two rounds share one.
            const std::string protocolo = fmt::format("1352600000{}{:02d}01", f, k);
            const std::string seguinte = fmt::format("1352600000{}{:02d}02", f, k);
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            // The same request is used for all three attempts of a round. What changes the result
            // is therefore the state of the earlier letter and not the content.
            ordered_json carta = familia.Carta;
            carta[t.Id] = id;
            // The first letter's outcome unknown: its reply lost, a lot's 128 naming no result of the letter, or a
            // duplicate named only in an error envelope's text.
            const TFakeReply perdidas[] = {
                TFakeVexaFiscal::Closed(),
                TFakeVexaFiscal::Ok({{"cStat", 128}, {"xMotivo", "Lote de Evento Processado"}}),
                TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Rejeicao 573: Duplicidade de Evento"}}),
            };
            // Goes through the three ways of losing the outcome in turn, by the case's position.
            // Each of them is thus combined with several cases without trying every pair.
            Fake.Reply(familia.Caminho, perdidas[k % std::size(perdidas)]);
            const ordered_json incerta = Request(Alfa, familia.Acao, carta);
            // The answer flags the letter as unconfirmed, and this holds for the lost connection,
            // for the batch code and for the duplicate alike.
            EXPECT_EQ(incerta["data"].value("aguardando_confirmacao", false), true) << incerta;
            const size_t enviadas = Fake.Count(familia.Caminho);
            // The next letter registered, its own result flat or inside a lot's 128: deeper, in XML, or its
            // retEvento as a text.
            const char* retEvento = familia.Tipo == 0 ? "retEventoCTe" : "retEvento";
            // The result of the second letter as XML, under the element name of the family. It is
            // used in two of the four shapes below.
            const std::string xml = fmt::format(
                "<{0}><infEvento><cStat>135</cStat><xMotivo>Evento registrado</xMotivo><nProt>{1}</nProt>"
                "</infEvento></{0}>",
                retEvento,
                seguinte
            );
            const ordered_json lote = {{"cStat", 128}, {"xMotivo", "Lote de Evento Processado"}};
            // The plain shape, a code and a protocol at the top. For cases 0, 4, 8 and so on it is
            // used as it stands, and the others wrap it.
            ordered_json registrada = {{"cStat", 135}, {"nProt", seguinte}};
            if (k % 4 == 1) {
                registrada = lote;
                registrada["retEnvEvento"] = {{retEvento, {{"infEvento", {{"cStat", 135}, {"nProt", seguinte}}}}}};
            } else if (k % 4 == 2) {
                registrada = lote;
                registrada["xml"] = xml;
            } else if (k % 4 == 3) {
                registrada = lote;
                registrada[retEvento] = xml;
            }
            Fake.Reply(familia.Caminho, TFakeVexaFiscal::Ok(registrada));
            // The second letter is refused while the first is open. The authority might already
            // hold the first one, and a second with the same content would then be registered as
            // well.
            EXPECT_EQ(
                Request(Alfa, familia.Acao, carta)["message"],
                fmt::format(
                    "CC-e de sequência 1 {} aguardando confirmação do VexaFiscal: consulte a situação {} antes de "
                    "enviar outra carta; nada foi enviado",
                    familia.Neste,
                    familia.DoDocumento
                )
            );
            EXPECT_EQ(Fake.Count(familia.Caminho), enviadas);

            // Ages the letter by 16 minutes, which is past its wait. From then on a list that does
            // not contain it is taken as proof that it did not arrive.
            if (caso.Vencida)
                Db().Exec(fmt::format(
                    "UPDATE {} SET dhevento = LOCALTIMESTAMP - INTERVAL '16 minutes' WHERE {} = {}",
                    familia.Tabela,
                    familia.Fk,
                    id
                ));
            ordered_json consulta = familia.Consulta;
            // A null from the case means that the reply has no member for events at all. This is
            // different from an empty list, which is an answer.
            if (const ordered_json eventos = caso.Eventos(protocolo, familia.Autorizacao); !eventos.is_null())
                consulta["eventos"] = eventos;
            Fake.Reply(t.CaminhoConsulta, TFakeVexaFiscal::Ok(consulta, "Consulta"));
            const ordered_json q = Request(Alfa, t.Consultar, Doc(t, id));
            // A query that compares every key it finds refuses the whole reply in this case, while
            // another may simply not count the event. Both are accepted here, as the letter's row,
            // checked below, is the same.
            if (caso.OutraChave && q["status"] == "error") {
                EXPECT_NE(q.value("message", "").find("fora do contrato"), std::string::npos) << q;
            } else {
                EXPECT_EQ(q["status"], "success") << q;
                // The query's answer lists each letter and what became of it. One entry with
                // sequence 1 is expected, since the refused second letter left no row.
                EXPECT_EQ(
                    q["data"].value("cartas_correcao", ordered_json()),
                    ordered_json::array({{{"num_evento", 1}, {"situacao", caso.Decisao}}})
                ) << q;
            }
            const std::string linha = caso.Linha;
            EXPECT_EQ(
                Scalar(fmt::format(
                    "SELECT COALESCE(string_agg(concat_ws('|', status, nprot), ','), '') FROM {} WHERE {} = {}",
                    familia.Tabela,
                    familia.Fk,
                    id
                )),
                linha == "registrada" ? "135|" + protocolo : linha
            );

            // The next letter: still held while the first is pending, else out under the next free sequence.
            const ordered_json proxima = Request(Alfa, familia.Acao, carta);
            // As long as the first letter is open, not even an aged one lets the next go out; it
            // takes a readable list that does not contain it.
            if (linha == "PENDENTE") {
                EXPECT_EQ(proxima["status"], "error") << proxima;
                EXPECT_EQ(Fake.Count(familia.Caminho), enviadas);
            } else {
                EXPECT_EQ(proxima["status"], "success") << proxima;
                EXPECT_EQ(Fake.Count(familia.Caminho), enviadas + 1);
                // A freed letter gives its sequence number 1 back, while a registered one keeps it
                // and the next is number 2. The authority expects the letters of a document to be
                // numbered without gaps.
                EXPECT_EQ(Fake.LastBody(familia.Caminho)["nseq_evento"], linha.empty() ? 1 : 2);
                EXPECT_EQ(
                    Scalar(fmt::format(
                        "SELECT concat_ws('|', status, nprot) FROM {} WHERE {} = {} AND num_evento = {}",
                        familia.Tabela,
                        familia.Fk,
                        id,
                        linha.empty() ? 1 : 2
                    )),
                    "135|" + seguinte
                ) << registrada;
            }
        }
}

// Every free text an event sends to the authority (a justification, a reason, a correction) is refused in the
// server's words before anything goes out or is stored when it is not a text, holds a control character or is longer
// than the authority's field; the same request with a proper text goes out.
TEST_F(TFiscalAguarda, AnEventsFreeTextIsBoundedBeforeAnythingGoesOut) {
    // Tries six unsuitable texts on each command that sends one, then a proper text. Each refusal
    // must leave the service uncalled, the document's row unchanged and the event tables without a
    // new row. The proper text shows that the rest of the request was in order.
    const std::vector<TTipoDoc> tipos = Tipos();
    const struct {
        size_t Tipo;
        const char* Acao;
        const char* Caminho;
        const char* Membro;
        size_t Maximo;
        ordered_json Pedido;  // beyond the document's id
        const char* Valido;
    } casos[] = {
        {3, "nfe.cancelar", "/nfe/cancelar", "motivo", 255, {}, "Erro de digitação no documento"},
        {3, "nfe.cce", "/nfe/cce", "correcao", 1000, {}, "Correção do endereço de entrega"},
        {3,
         "nfe.inutilizar",
         "/nfe/inutilizar",
         "motivo",
         255,
         {{"serie", 1}, {"num_inicial", 900}},
         "Numeração pulada na série"},
        {0, "cte.cancelar", "/cte/cancelar", "justificativa", 255, {}, "Erro de digitação no documento"},
        {0, "cte.cce", "/cte/cce", "valor", 1000, {{"campo", "xObs"}}, "Entrega no galpão 2"},
        {0,
         "cte.inutilizar",
         "/cte/inutilizar",
         "motivo",
         255,
         {{"serie", 1}, {"num_inicial", 900}},
         "Numeração pulada na série"},
        {1, "mdfe.cancelar", "/mdfe/cancelar", "justificativa", 255, {}, "Erro de digitação no documento"},
        {2, "nfse.cancelar", "/nfse/cancelar", "motivo", 255, {}, "Serviço não prestado ao tomador"},
    };
    // Counts the rows of the event tables in one text. The voiding table may not exist, and naming
    // it directly would make the statement fail as soon as it is parsed. query_to_xml receives its
    // query as a text and runs it only in the branch where the table was found.
    const std::string rastro =
        "(SELECT count(*) FROM nfe.cce) || '|' || (SELECT count(*) FROM cte.cce) || '|' || "
        "CASE WHEN to_regclass('nfe.inutilizacao') IS NULL THEN '0' ELSE CAST((xpath('/row/c/text()', "
        "query_to_xml('SELECT count(*) AS c FROM nfe.inutilizacao', false, true, '')))[1] AS text) END";
    for (const auto& c : casos) {
        const TTipoDoc& t = tipos[c.Tipo];
        const int64_t id = t.Rascunho();
        Put(t.Autorizar, id);
        ordered_json pedido = c.Pedido;
        // A voiding names numbers and no document, so its request gets no id. The document is
        // still created, because its row is part of the comparison.
        if (!std::string_view(c.Acao).ends_with("inutilizar")) pedido.update(Doc(t, id));
        const std::string tabela = t.Tabela.substr(t.Tabela.find('.') + 1);
        // Uses the table's bare name as a reference to the entire row. Row() selects from the
        // qualified name, and PostgreSQL then knows the row as "nfe" or "cte", which is why the
        // part before the dot is cut off.
        const std::string linha = fmt::format("md5(CAST(to_jsonb({}) AS text))", tabela);
        // A NUL, an escape character, a line break, a tab, one character more than allowed, and a
        // list of 100000 texts in place of a text. The limit comes from the case, so for a
        // correction it is 1001 characters and for a reason 256.
        const ordered_json ruins[] = {
            std::string("Erro de digita\0ção no documento", 32),
            "Erro de digitação \x1b[2J no documento",
            "Erro de digitação\r\nno documento",
            "Erro de digitação\tno documento",
            std::string(c.Maximo + 1, 'x'),
            ordered_json(std::vector<std::string>(100000, "Erro de digitação")),
        };
        for (const ordered_json& ruim : ruins) {
            // Shows only the first 60 characters of the value, since the last one would fill the
            // log if a check failed.
            SCOPED_TRACE(std::string(c.Acao) + ": " + ruim.dump().substr(0, 60));
            const std::string antes = Row(t, id, linha) + "|" + Scalar("SELECT " + rastro);
            const size_t enviados = Fake.Count(c.Caminho);
            ordered_json p = pedido;
            p[c.Membro] = ruim;
            const ordered_json r = Request(Alfa, c.Acao, p);
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_FALSE(r["message"].get<std::string>().empty());
            EXPECT_EQ(Fake.Count(c.Caminho), enviados);
            // Compares the document's hash and the number of event rows together. A command that
            // stored a pending event first and refused the text afterwards would be found out by
            // the count.
            EXPECT_EQ(Row(t, id, linha) + "|" + Scalar("SELECT " + rastro), antes);
        }
        SCOPED_TRACE(std::string(c.Acao) + ": a proper text");
        const size_t enviados = Fake.Count(c.Caminho);
        ordered_json p = pedido;
        p[c.Membro] = c.Valido;
        // The answer is not examined, because no particular reply was prepared and the outcome may
        // stay open. What is tested is that the request reaches the service.
        Request(Alfa, c.Acao, p);
        EXPECT_EQ(Fake.Count(c.Caminho), enviados + 1);
    }
}

// A query's answer says what the document holds once it is over, and one about a document still awaiting
// confirmation is never a bare success: the NF-e's pass-through queries store nothing, so their reply, an
// authorisation included, leaves the NF-e waiting and is answered so, with the service's data kept.
TEST_F(TFiscalAguarda, AQuerysAnswerSaysWhatTheDocumentHolds) {
    // Lets each kind lose a send and then asks in two ways: by the query that may store a verdict
    // and, for the NF-e, also by two commands that only pass the service's answer on. In each
    // answer the data has to name the state stored and say whether the document still waits.
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::vector<TEspera> esperas = Esperas();
    // The expression that gives each kind's state in the words of the answer. The MDF-e stores a
    // letter, so it is translated, while the others are read as they are.
    const char* situacao[] = {
        "status",
        "CASE WHEN status = 'A' THEN 'AUTORIZADO' WHEN status = 'F' THEN 'ENCERRADO' ELSE 'RASCUNHO' END",
        "status",
        "situacao"};
    const char* autorizado[] = {"Autorizado", "AUTORIZADO", "AUTORIZADO", "Autorizada"};
    // Reads a member of the answer's data without failing if either is absent. A missing member
    // then gives null, which differs from each expected value.
    const auto dado = [](const ordered_json& r, const char* membro) {
        return r.value("data", ordered_json::object()).value(membro, ordered_json());
    };
    for (size_t k = 0; k < tipos.size(); ++k) {
        const TTipoDoc& t = tipos[k];
        const TEspera& e = esperas[k];
        SCOPED_TRACE(t.Name);
        const int64_t id = t.Rascunho();
        Fake.Reply(t.CaminhoEnvio, TFakeVexaFiscal::Closed());
        Request(Alfa, t.Enviar, Doc(t, id));
        e.Preparar();
        // The state before any query. For the NF-e this is "Assinada" and not a draft's word, so
        // it is read from the row and not written out.
        const std::string rascunho = Row(t, id, situacao[k]);
        // Starts with the query that decides. For the NF-e the two commands that pass the answer
        // on are added, both with the same path at the service.
        std::vector<std::pair<std::string, std::string>> consultas = {{e.Consultar, e.CaminhoConsulta}};
        if (k == 3) {
            consultas.push_back({"nfe.consultar", "/nfe/consultar"});
            consultas.push_back({"fiscal.consultar", "/nfe/consultar"});
        }
        for (const auto& [acao, caminho] : consultas) {
            SCOPED_TRACE(acao);
            Fake.Reply(caminho, TFakeVexaFiscal::Ok(kParalisado[k], "Consulta"));
            const ordered_json q = Request(Alfa, acao, Doc(t, id));
            // The service did reply, but its answer decides nothing. A success here would suggest
            // to the user that the document had been settled.
            EXPECT_EQ(q["status"], "error") << q;
            EXPECT_EQ(dado(q, "aguardando_confirmacao"), true) << q;
            EXPECT_EQ(dado(q, "situacao_gravada"), rascunho) << q;
        }
        // The pass-through's authorisation is not stored: the NF-e still waits, and the answer says so.
        for (const char* acao : {"nfe.consultar", "fiscal.consultar"}) {
            if (k != 3) break;
            Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Autorizado o uso da NF-e"));
            const ordered_json q = Request(Alfa, acao, Doc(t, id));
            EXPECT_EQ(q["status"], "error") << q;
            EXPECT_NE(q["message"].get<std::string>().find("segue aguardando confirmação"), std::string::npos) << q;
            // The service's own code is still in the data, so a caller can see the authorisation
            // that was reported although it was not stored.
            EXPECT_EQ(dado(q, "cStat"), e.ConsultaAutoriza["cStat"]) << q;
            EXPECT_EQ(dado(q, "situacao_gravada"), rascunho) << q;
            // The mark is unchanged after both commands. The query that stores is still needed,
            // and it is made right after this.
            EXPECT_EQ(Row(t, id, "em_processamento = 'infinity'"), "t");
        }
        // The query that decides answers what it stored.
        Fake.Reply(e.CaminhoConsulta, TFakeVexaFiscal::Ok(e.ConsultaAutoriza, "Consulta"));
        const ordered_json q = Request(Alfa, e.Consultar, Doc(t, id));
        EXPECT_EQ(q["status"], "success") << q;
        // The state in the answer and the state in the row are compared with the same word, so the
        // answer cannot run ahead of what was stored.
        EXPECT_EQ(dado(q, "situacao_gravada"), autorizado[k]) << q;
        EXPECT_EQ(dado(q, "aguardando_confirmacao"), false) << q;
        EXPECT_EQ(Row(t, id, situacao[k]), autorizado[k]);
        if (k == 3) {
            // The same command that was an error a moment ago is now a success with the same reply
            // from the service. The difference lies in the document, which no longer waits.
            const ordered_json passa = Request(Alfa, "nfe.consultar", Doc(t, id));
            EXPECT_EQ(passa["status"], "success") << passa;
            EXPECT_EQ(dado(passa, "situacao_gravada"), "Autorizada") << passa;
            EXPECT_EQ(dado(passa, "aguardando_confirmacao"), false) << passa;
        }
    }
}

// Every event a document's authority receives (cancellation, correction letter, voiding, closing) is built from the
// server's own members: the document's id, its stored key and protocol, the company's issuer and the document's
// environment. What a client adds under an event's names (its type, sequence, environment, another issuer's key or
// CNPJ) never reaches the service.
TEST_F(TFiscalAguarda, AnEventCarriesOnlyTheServersMembers) {
    // Sends each event with a set of foreign members mixed into the request and then reads the
    // body that reached the service. None of the foreign values may appear there under its name,
    // while the event's own members have to arrive.
    const std::vector<TTipoDoc> tipos = Tipos();
    const std::string outraChave = "41261299999999000199550010000000771000000011";
    // Covers several spellings of the same thing, such as tpEvento and tp_evento. The values were
    // chosen to differ from the right ones, for example environment 1 where the session uses 2, so
    // that a value passed through can be told from one the server set.
    const ordered_json alheios = {
        {"tpEvento", "110110"},
        {"tp_evento", "110110"},
        {"nSeqEvento", 7},
        {"nseqevento", 7},
        {"tpAmb", 1},
        {"tpamb", 1},
        {"ambiente", 1},
        {"chNFe", outraChave},
        {"chCTe", outraChave},
        {"chMDFe", outraChave},
        {"chave", outraChave},
        {"cnpj", "99999999000199"},
        {"cOrgao", 91},
        {"nprot", "999999999999999"},
        {"dhEvento", "2026-12-17T08:00:00-03:00"},
    };
    // Two commands cancel an NF-e and both are listed, because they are entered by different
    // names. The voidings name a series and a number and have no document, so they are marked.
    const struct {
        size_t Tipo;  // 3 NF-e, 0 CT-e, 1 MDF-e, 2 NFS-e
        const char* Acao;
        const char* Caminho;
        ordered_json Pedido;  // the event's own members, beyond the document's id
        bool SemDocumento;    // a voiding names numbers, not a document
    } eventos[] = {
        {3, "nfe.cancelar", "/nfe/cancelar", {{"motivo", "Erro de digitação no documento"}}, false},
        {3, "fiscal.cancelar", "/nfe/cancelar", {{"motivo", "Erro de digitação no documento"}}, false},
        {3, "nfe.cce", "/nfe/cce", {{"correcao", "Correção do endereço de entrega"}}, false},
        {3,
         "nfe.inutilizar",
         "/nfe/inutilizar",
         {{"modelo", 65}, {"serie", 1}, {"num_inicial", 900}, {"motivo", "Numeração pulada na série"}},
         true},
        {0, "cte.cancelar", "/cte/cancelar", {{"justificativa", "Erro de digitação no documento"}}, false},
        {0, "cte.cce", "/cte/cce", {{"campo", "xObs"}, {"valor", "Entrega no galpão 2"}}, false},
        {0,
         "cte.inutilizar",
         "/cte/inutilizar",
         {{"serie", 1}, {"num_inicial", 900}, {"motivo", "Numeração pulada na série"}},
         true},
        {1, "mdfe.cancelar", "/mdfe/cancelar", {{"justificativa", "Erro de digitação no documento"}}, false},
        {1, "mdfe.encerrar", "/mdfe/encerrar", {{"c_mun", "3550308"}, {"dt_enc", "2026-12-17"}}, false},
        {2, "nfse.cancelar", "/nfse/cancelar", {{"motivo", "Serviço não prestado ao tomador"}}, false},
    };
    for (const auto& e : eventos) {
        SCOPED_TRACE(e.Acao);
        const TTipoDoc& t = tipos[e.Tipo];
        // The foreign members go in first, and the event's own and the document's id are laid over
        // them. A shared name would thus keep the proper value and the request stays valid.
        ordered_json pedido = alheios;
        pedido.update(e.Pedido);
        if (!e.SemDocumento) {
            const int64_t id = t.Rascunho();
            Put(t.Autorizar, id);
            pedido.update(Doc(t, id));
        }
        const size_t enviados = Fake.Count(e.Caminho);
        const ordered_json r = Request(Alfa, e.Acao, pedido);
        // A fatal check: without a new request LastBody would return the body of an earlier event,
        // and the comparison would be about the wrong one.
        ASSERT_EQ(Fake.Count(e.Caminho), enviados + 1) << r;
        const ordered_json corpo = Fake.LastBody(e.Caminho);
        for (const auto& [membro, valor] : alheios.items())
            EXPECT_NE(corpo.value(membro, ordered_json()), valor) << membro << ": " << corpo.dump();
        // Not every event states the environment. Where it does, it must be the 2 that the session
        // was set up with and not the 1 from the request.
        if (corpo.contains("ambiente")) {
            EXPECT_EQ(corpo["ambiente"], 2) << corpo.dump();
        }
        // The event's own members go out as given where the service takes them by these names.
        if (e.Tipo == 1 || e.Tipo == 2) continue;
        for (const auto& [membro, valor] : e.Pedido.items()) {
            // The model is left out because the server may write it in a form of its own; the
            // other members of the event are compared as they were given.
            if (membro == "modelo") continue;
            EXPECT_EQ(corpo.value(membro, ordered_json()), valor) << membro << corpo.dump();
        }
    }
}

// A query of an NF-e names a document of the session's company, by id or by its key: another company's, another
// tenant's or a missing one answers as not found before anything goes out, and the company's own goes out with its
// stored key, model and environment, whatever the request says of them.
TEST_F(TFiscalAguarda, AnNFeQueryNamesOnlyADocumentOfTheCompany) {
    // An NF-e key whose issuer is not company 1. It is used both for the stored document of
    // company 3 and as a misleading member in the request that is accepted.
    const std::string alheia = "35250399999999000199550010000000771000000011";
    // Written straight into the table for company 3. The session could not create it by a command,
    // since it works for company 1.
    const int64_t deOutra = std::stoll(Scalar(
        "INSERT INTO nfe.nfe (idemp, mod, serie, nnf, tpamb, situacao, idnfe, nprot, status) "
        "VALUES (3, '55', 1, 77, 2, 'Autorizada', '" +
        alheia + "', '135250000000077', 'A') RETURNING id"
    ));
    const int64_t propria = NFe();
    // Authorises the company's own NF-e, so that the query has a stored key and protocol, and the
    // reply prepared below agrees with them.
    Put(Tipos()[3].Autorizar, propria);
    Fake.Reply("/nfe/consultar", TFakeVexaFiscal::Ok({{"cStat", 100}, {"nProt", "135250000000001"}}));
    // Another company's document and a missing one give the same message. A different wording
    // would let a user learn which ids and keys exist elsewhere.
    const struct {
        const char* Name;
        ordered_json Pedido;
        const char* Mensagem;
    } recusas[] = {
        {"another company's id", {{"nfe_id", deOutra}}, "Documento não encontrado"},
        {"another company's key", {{"chave", alheia}}, "Documento não encontrado"},
        {"a missing id", {{"nfe_id", 999999}}, "Documento não encontrado"},
        {"a key nobody holds", {{"chave", "35250311222333000181550010000000991000000990"}}, "Documento não encontrado"},
        {"neither id nor key", {{"tpamb", 2}}, "nfe_id ou chave obrigatório"},
    };
    for (const char* acao : {"nfe.consultar", "fiscal.consultar"}) {
        for (const auto& c : recusas) {
            SCOPED_TRACE(std::string(acao) + ": " + c.Name);
            const ordered_json r = Request(Alfa, acao, c.Pedido);
            EXPECT_EQ(r["status"], "error") << r;
            EXPECT_EQ(r["message"], c.Mensagem) << r;
            // An absolute zero: the accepted requests come after this loop, so no query may have
            // gone out until then.
            EXPECT_EQ(Fake.Count("/nfe/consultar"), 0u);
        }
    }
    // The first request names the right id with a wrong environment, model and key beside it; the
    // second finds the document by its key. Both must lead to the same body.
    for (const ordered_json& pedido :
         {ordered_json{{"nfe_id", propria}, {"tpamb", 1}, {"modelo", 65}, {"chave", alheia}},
          ordered_json{{"chave", kChaveNFeEstado}, {"ambiente", 1}}}) {
        SCOPED_TRACE(pedido.dump());
        const size_t antes = Fake.Count("/nfe/consultar");
        const ordered_json r = Request(Alfa, "nfe.consultar", pedido);
        EXPECT_EQ(r["status"], "success") << r;
        ASSERT_EQ(Fake.Count("/nfe/consultar"), antes + 1);
        // All four values come from the stored document. The key sent with the first request
        // belongs to another company and must neither replace the stored one nor cause a refusal.
        const ordered_json corpo = Fake.LastBody("/nfe/consultar");
        EXPECT_EQ(corpo["nfe_id"], propria);
        EXPECT_EQ(corpo["chave"], kChaveNFeEstado);
        EXPECT_EQ(corpo["modelo"], 55);
        EXPECT_EQ(corpo["ambiente"], 2);
    }
}

}  // namespace
