/*
 * Drives the commands that send, query and cancel an NFS-e, and the company updates that depend on
 * its state, against a test database and a fake fiscal service. A test usually creates a draft,
 * scripts the fake's reply, issues a command through a session, and then compares the answer, the
 * stored row and the body the fake received. The database and the fake are the shared state: a
 * scripted reply stays in force until another replaces it, so it must be set before the command,
 * and the recorded bodies are read after it. Many cases turn on one rule: an unclear or lost reply
 * leaves the NFS-e waiting, and a later query settles it.
 */
#include <chrono>
#include <thread>

#include "fakes/FakeVexaFiscal.hpp"
#include "support/FiscalDb.hpp"

namespace {
// Gives the tests a company with a full address, three months of tax configuration and a service
// that authorises by default. Tests then change only the part they are about.
class TNFSeEmissao : public TFiscalDbTest {
protected:
    // The base set-up runs first, because the session Alfa and the database used below come from
    // the base class.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url());
        // The months differ on purpose: March is 5% not withheld, April is 5% withheld by the
        // taker, and May's validity stops on the 30th, which leaves the 31st uncovered. The regime
        // 3 set on the company comes back later in the INI as RegimeEspecialTributacao.
        Db().ExecScript(R"sql(
UPDATE public.empresa SET ender = 'Av. Central', numero = 500, bairro = 'Jardim', codmuncp = 3550308, cep = '01001000',
                          cidade = 'São Paulo', nfse_regime = 3
 WHERE cod = 1;
INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             regime_retencao, validade_inicial, validade_final, fonte)
VALUES (1, '2025-03-01', 6, 5, 'NAO_RETER', '2025-03-01', '2025-03-31', 'Contabilidade'),
       (1, '2025-04-01', 6, 5, 'RETER_TOMADOR', '2025-04-01', '2025-04-30', 'Contabilidade'),
       (1, '2025-05-01', 6, 2, 'NAO_RETER', '2025-05-01', '2025-05-30', 'Contabilidade');
)sql");
        // An authorisation carries the municipality's number.
        Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok({{"numero_nfse", "2025000009"}}));
    }

    // A draft; an earlier NFS-e holding a municipal number the fake answers steps aside.
    int Rascunho(const std::string& dtamss, const std::string& extra = "", int numero = 0) {
        // Frees the two numbers by adding the row's id, so id 12 holding 2025000001 becomes
        // 2025000001-12. Without this, the next authorisation would name a number another NFS-e
        // holds and would not be stored.
        Db().Exec(
            "UPDATE nfse.nfse SET numero_nfse = numero_nfse || '-' || id "
            "WHERE numero_nfse IN ('2025000001', '2025000009')"
        );
        // A numero of 0 and an empty dtamss both become SQL NULL, which stands for a draft not yet
        // numbered or dated. The base of 1000.50 is chosen for rounding: 5% of it is 50.025,
        // expected as 50.03.
        const int id = std::stoi(Scalar(fmt::format(
            "INSERT INTO nfse.nfse (idemp, numero, dtamss, status, tomador_razao, tomador_cpfcnpj, tomador_cnpj, "
            "tomador_cpf, basecalculo, valorservicos) VALUES (1, {}, {}, 'RASCUNHO', 'Cliente', '123', "
            "'45723174000110', '12345678909', 1000.50, 1000.50) RETURNING id",
            numero == 0 ? "NULL" : std::to_string(numero),
            dtamss.empty() ? "NULL" : "'" + dtamss + "'"
        )));
        // The extra text is a raw SET list applied after the insert, so it can override a column
        // the insert has just filled, including the status.
        if (!extra.empty()) Db().Exec(fmt::format("UPDATE nfse.nfse SET {} WHERE id = {}", extra, id));
        // The index row starts as RASCUNHO with numero 0 for an unnumbered draft, whatever the
        // extra columns did to the NFS-e itself. A later change in it therefore comes from the
        // command under test.
        Db().Exec(fmt::format(
            "INSERT INTO fiscal.documento (empresa, tipo, modelo, id_documento, numero, nome_cliente, valor_total, "
            "status_fiscal) VALUES (1, 'NFSE', 99, {0}, {1}, 'Cliente', 1000.50, 'RASCUNHO')",
            id,
            numero
        ));
        return id;
    }
    // Joins the given column expressions with '|', booleans reading t or f. concat_ws skips NULLs
    // together with their separator, so a column that may be NULL has to be wrapped in COALESCE or
    // tested with IS NULL to keep its place in the text.
    std::string Row(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfse.nfse WHERE id = {}", columns, id));
    }
    // Reads the same way from the document index, where the row is found by type and NFS-e id.
    std::string Indice(int id, const std::string& columns) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', {}) FROM fiscal.documento WHERE tipo = 'NFSE' AND id_documento = {}", columns, id
        ));
    }
    // Returns the value of the first line that starts with the key. The leading line break in the
    // search keeps "Numero" from matching inside "EnderecoNumero", but it also means a key on the
    // very first line is not found.
    static std::string Linha(const std::string& ini, const std::string& key) {
        const size_t at = ini.find("\r\n" + key + "=");
        if (at == std::string::npos) return "(ausente)";
        // Skips the two break characters, the key and the equals sign: for "\r\nNumero=42\r\n"
        // found at 0, start is 0 + 2 + 6 + 1 = 9, where "42" begins. An empty value gives "",
        // which stays distinct from "(ausente)" for a missing key.
        const size_t start = at + 2 + key.size() + 1;
        return ini.substr(start, ini.find("\r\n", start) - start);
    }
    // Belongs to the fixture, so each test starts with a new fake, without the calls or scripted
    // replies of an earlier one.
    TFakeVexaFiscal Fake;
};

// The draft carries no rate or ISS; both must come from the configuration of its emission month,
// and the reply's data must reach the NFS-e row and the index row.
TEST_F(TNFSeEmissao, IssFromTheMonthAndTheAuthorisationRecorded) {
    Fake.Reply(
        "/nfse/enviar-lote",
        TFakeVexaFiscal::Ok(
            {{"numero_nfse", "2025000001"},
             {"protocolo", "PROT-1"},
             {"codigo_verificacao", "ABC123"},
             {"chave_nfse", "CHAVE-1"},
             {"xml_nfse", "<nfse/>"}}
        )
    );
    // Both rows give an ISS of 50.03. Without withholding the withheld value is 0.00, the
    // responsible party 0 and the INI flag 2; with withholding they are 50.03, 1 and 1.
    const struct {
        const char* Name;
        std::string Dtamss;
        const char* Stored;  // aliquota|valoriss|valorissretido|resp_retencao
        const char* IssRetido;
        const char* Competencia;
    } cases[] = {
        {"not withheld, 50.025 rounds up", "2025-03-09 14:00:00", "5.0000|50.03|0.00|0", "2", "2025-03"},
        {"withheld by the taker", "2025-04-10 08:00:00", "5.0000|50.03|50.03|1", "1", "2025-04"},
    };
    // Both rounds are answered with the same municipal number. That works because Rascunho renames
    // the first round's number before the second draft is sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Rascunho(c.Dtamss);
        // Besides the id, the client tries to choose the environment, a URL and the municipal
        // number. The assertions on the body below show that none of these steers what is sent.
        const ordered_json r = Request(
            Alfa, "nfse.enviar", {{"id", id}, {"ambiente", 1}, {"tpAmb", 1}, {"url", "http://x"}, {"numero_nfse", "9"}}
        );
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["message"], "NFS-e emitida com sucesso. Número: 2025000001");
        EXPECT_EQ(r["data"]["competencia_tributaria"], c.Competencia);
        EXPECT_EQ(r["data"]["aliquota_iss_aplicada"], 5.0);
        EXPECT_EQ(r["data"]["protocolo"], "PROT-1");
        EXPECT_EQ(r["data"]["codigo_verificacao"], "ABC123");
        EXPECT_EQ(Row(id, "aliquota, valoriss, valorissretido, resp_retencao"), c.Stored);
        EXPECT_EQ(
            Row(id, "status, numero_nfse, protocolo, codigo_verificacao, chave_nfse, xml_nfse"),
            "AUTORIZADO|2025000001|PROT-1|ABC123|CHAVE-1|<nfse/>"
        );
        // The index takes the status, key and protocol from the authorisation, while the client's
        // name set by the draft has to survive the update.
        EXPECT_EQ(Indice(id, "status_fiscal, chave, protocolo, nome_cliente"), "AUTORIZADO|CHAVE-1|PROT-1|Cliente");
        const ordered_json body = Fake.LastBody("/nfse/enviar-lote");
        const std::string ini = body["ini_rps"].get<std::string>();
        EXPECT_EQ(Linha(ini, "IssRetido"), c.IssRetido);
        EXPECT_EQ(Linha(ini, "ValorIss"), "50.03");
        EXPECT_EQ(body["tenant_id"], "1");
        EXPECT_EQ(body["municipio"], "3550308");
        EXPECT_EQ(body["id"], id);
        EXPECT_EQ(body["ambiente"], 2);  // the draft's, never the request's
        // Only the server's own members travel: nothing else the client put in the request.
        for (const char* membro : {"tpAmb", "url", "numero_nfse"}) EXPECT_FALSE(body.contains(membro)) << membro;
    }
    // The last body is the April case's, so both dates are its emission day, written day first and
    // without the time.
    const std::string ini = Fake.LastBody("/nfse/enviar-lote")["ini_rps"].get<std::string>();
    EXPECT_EQ(Linha(ini, "DataEmissao"), "10/04/2025");
    EXPECT_EQ(Linha(ini, "Competencia"), "10/04/2025");
    EXPECT_EQ(Linha(ini, "RegimeEspecialTributacao"), "3");
    EXPECT_EQ(Linha(ini, "Endereco"), "Av. Central");  // the company's, first in the text
    EXPECT_EQ(Linha(ini, "EnderecoNumero"), "500");
}

// Without a configuration covering the emission date, the send must stop before it calls the
// service or changes the draft.
TEST_F(TNFSeEmissao, BlockedWithoutTheMonthsConfiguration) {
    // The first case has a row for its month, yet the row's validity ends a day earlier: the date
    // itself has to fall within the validity. The last one has no date from which a month could be
    // derived.
    const struct {
        const char* Name;
        std::string Dtamss;
    } cases[] = {
        {"validity ends on the 30th, draft of the 31st", "2025-05-31 10:00:00"},
        {"month without configuration", "2025-06-01 10:00:00"},
        {"draft without emission date", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Rascunho(c.Dtamss);
        const ordered_json r = Request(Alfa, "nfse.enviar", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["code"], "NFSE_TRIBUTACAO_MENSAL_DESATUALIZADA");
        EXPECT_EQ(
            r["message"], "Emissão bloqueada: informe a configuração tributária da competência antes de emitir a NFS-e"
        );
        EXPECT_EQ(r["data"]["bloqueado"], true);
        // The refusal comes before any write: no RPS number is used up and no rate is stored, so
        // the draft can be sent as it is once the configuration exists.
        EXPECT_EQ(Row(id, "numero IS NULL, aliquota IS NULL"), "t|t");
    }
    // Another company's draft is blocked as well: its month is looked up only within the session's company.
    EXPECT_EQ(Fake.Count("/nfse/enviar-lote"), 0u);
}

TEST_F(TNFSeEmissao, RpsNumberUnderTheCreationLock) {
    // The next number follows the highest one in use outside the bin: with 40 and 41 live and 90
    // in the bin, the unnumbered draft gets 42, not 91.
    for (const int n : {40, 41}) Rascunho("2025-03-01 10:00:00", "", n);
    Rascunho("2025-03-01 10:00:00", "lixeira = TRUE, status = 'LIXEIRA'", 90);
    const int semNumero = Rascunho("2025-03-02 10:00:00");
    // Both drafts are created before the first send, so Rascunho cannot free the number that send
    // will be given. That is why the second send needs a different municipal number scripted.
    const int sete = Rascunho("2025-03-02 10:00:00", "", 7);
    ASSERT_EQ(Request(Alfa, "nfse.enviar", {{"id", semNumero}})["status"], "success");
    EXPECT_EQ(Row(semNumero, "numero"), "42");
    EXPECT_EQ(Linha(Fake.LastBody("/nfse/enviar-lote")["ini_rps"].get<std::string>(), "Numero"), "42");
    Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok({{"numero_nfse", "2025000010"}}));  // each NFS-e its own
    ASSERT_EQ(Request(Alfa, "nfse.enviar", {{"id", sete}})["status"], "success");
    // A draft that already has a number keeps it: 7 stays 7 even though 42 has just been assigned.
    EXPECT_EQ(Row(sete, "numero"), "7");
    EXPECT_EQ(Linha(Fake.LastBody("/nfse/enviar-lote")["ini_rps"].get<std::string>(), "Numero"), "7");
}

TEST_F(TNFSeEmissao, ProviderNameFromTradeNameOrName) {
    // Only a NULL trade name falls back to the company's name. An empty string counts as a value
    // and goes out empty.
    const struct {
        const char* Name;
        const char* Fantazia;
        const char* Expected;
    } cases[] = {
        {"trade name", "'Alfa'", "Alfa"},
        {"NULL trade name: the name", "NULL", "ALFA LTDA"},
        {"empty trade name stays empty", "''", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Fantazia holds an SQL literal with its own quotes, so that NULL can be written without
        // them.
        Db().Exec(fmt::format("UPDATE public.empresa SET fantazia = {} WHERE cod = 1", c.Fantazia));
        const int id = Rascunho("2025-03-05 10:00:00");
        ASSERT_EQ(Request(Alfa, "nfse.enviar", {{"id", id}})["status"], "success");
        const std::string ini = Fake.LastBody("/nfse/enviar-lote")["ini_rps"].get<std::string>();
        // Linha returns the first match in the text, so the search is narrowed to start at the
        // provider's section. Should the section be absent, find gives npos and substr throws,
        // which fails the test.
        const std::string prestador = ini.substr(ini.find("[Prestador]"));
        EXPECT_EQ(Linha(prestador, "RazaoSocial"), c.Expected);
    }
}

TEST_F(TNFSeEmissao, ServiceErrorKeepsTheTaxDataAndCopiesError) {
    // The HTTP status is 200 and the refusal is only in the body, so the outcome has to be read
    // from the status member and not from the transport.
    Fake.Reply(
        "/nfse/enviar-lote",
        TFakeVexaFiscal::Json(
            200,
            {{"status", "error"}, {"message", "RPS rejeitado"}, {"error", {{"codigo", "E160"}, {"motivo", "CNAE"}}}}
        )
    );
    const int id = Rascunho("2025-03-09 14:00:00");
    const ordered_json r = Request(Alfa, "nfse.enviar", {{"id", id}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "RPS rejeitado");
    // The month and the rate applied are reported even when the service refuses, next to the error
    // object copied from its reply.
    EXPECT_EQ(r["data"]["competencia_tributaria"], "2025-03");
    EXPECT_EQ(r["data"]["aliquota_iss_aplicada"], 5.0);
    EXPECT_EQ(r["data"]["error"]["codigo"], "E160");
    // The ISS and the RPS number stay; the status does not move.
    EXPECT_EQ(Row(id, "status, valoriss, numero"), "RASCUNHO|50.03|1");
}

TEST_F(TNFSeEmissao, ResendOfADecidedNFSeIsRefusedWithoutACall) {
    // The stored ISS of 1 is a marker: recalculating it would give 50.03, so finding 1.00 at the
    // end shows that the refusal came before the tax step.
    const int id = Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '77', valoriss = 1");
    const ordered_json r = Request(Alfa, "nfse.enviar", {{"id", id}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "NFS-e já autorizada ou cancelada não pode ser reenviada (situação atual: AUTORIZADO)");
    EXPECT_EQ(Fake.Count("/nfse/enviar-lote"), 0u);
    EXPECT_EQ(Row(id, "valoriss, status"), "1.00|AUTORIZADO");
}

// A send of a service order's NFS-e takes the order's row before it marks the NFS-e: while an order road holds that
// row (and checks the order's documents) nothing goes out; once it lets go, the send goes on.
TEST_F(TNFSeEmissao, ASendWaitsForTheServiceOrdersRoadHoldingTheOrder) {
    const int os = std::stoi(Scalar("INSERT INTO servico.os (codemp, staos) VALUES (1, 'A') RETURNING cod"));
    // The draft is tied to the order through idos; this link is what makes the send need the
    // order's row.
    const int id = Rascunho("2025-03-09 14:00:00", fmt::format("idos = {}", os));
    // The lock lasts only as long as the transaction, so the explicit BEGIN keeps the order's row
    // held until the COMMIT below.
    Db().ExecScript("BEGIN");
    Db().Exec(fmt::format("SELECT cod FROM servico.os WHERE cod = {} FOR UPDATE", os));
    ordered_json r;
    // The request blocks until the lock is released, and this same thread has to release it;
    // called here directly, it would wait forever.
    std::thread envio([&] { r = Request(Alfa, "nfse.enviar", {{"id", id}}); });
    // Leaves the send time to reach the locked row before the next lines look for any effect of
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(Fake.Count("/nfse/enviar-lote"), 0u);
    // The NFS-e must not carry a processing mark yet: the send takes the order first and marks the
    // NFS-e afterwards.
    EXPECT_EQ(Row(id, "status, em_processamento IS NULL"), "RASCUNHO|t");
    Db().ExecScript("COMMIT");
    // The other thread writes r, so it may be read only after the join. The checks before this
    // point are EXPECT and not ASSERT, since returning early with a joinable thread would end the
    // whole process.
    envio.join();
    EXPECT_EQ(r["status"], "success") << r;
    EXPECT_EQ(Fake.Count("/nfse/enviar-lote"), 1u);
}

// Cancelling changes the status only: the number, protocol, verification code and XML of the
// authorisation stay on record.
TEST_F(TNFSeEmissao, CancellationKeepsTheAuthorisation) {
    const int id = Rascunho(
        "2025-03-09 14:00:00",
        "status = 'AUTORIZADO', numero_nfse = '77', protocolo = 'P', codigo_verificacao = 'V', xml_nfse = '<x/>'"
    );
    // The client's number 99 and key X are ignored; the number sent is the row's own 77, as the
    // INI below shows. No reply is scripted for this path, so the fake's default answer confirms
    // the cancellation.
    ordered_json r = Request(Alfa, "nfse.cancelar", {{"id", id}, {"numero_nfse", "99"}, {"chave_nfse", "X"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "NFS-e cancelada com sucesso");
    for (const char* membro : {"numero_nfse", "chave_nfse", "motivo"})
        EXPECT_FALSE(Fake.LastBody("/nfse/cancelar").contains(membro)) << membro;
    EXPECT_EQ(Row(id, "status, numero_nfse, protocolo, codigo_verificacao, xml_nfse"), "CANCELADO|77|P|V|<x/>");
    EXPECT_EQ(Indice(id, "status_fiscal, nome_cliente, valor_total"), "CANCELADO|Cliente|1000.50");
    const ordered_json body = Fake.LastBody("/nfse/cancelar");
    // Without a reason from the client, code 1 and a standard reason are filled in. A field
    // without a value keeps its line, with nothing after the equals sign.
    EXPECT_EQ(
        body["ini_cancelamento"],
        "[Cancelamento]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=3550308\r\n"
        "NumeroNFSe=77\r\nCodigoCancelamento=1\r\nMotivo=Cancelamento solicitado pelo prestador\r\n"
    );
    // Cancelled once: a second request does not reach the municipality.
    const size_t chamadas = Fake.Count("/nfse/cancelar");
    EXPECT_EQ(Request(Alfa, "nfse.cancelar", {{"id", id}})["message"], "NFS-e já cancelada");
    EXPECT_EQ(Fake.Count("/nfse/cancelar"), chamadas);
    // A given reason holding a line break is refused before anything goes out (it would open a line of the INI);
    // one without goes out as given.
    const int outra = Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '78'");
    // Written as given, this reason would add a second CodigoCancelamento line to the INI, with
    // the value 2 in place of the 1 sent by default.
    const ordered_json quebra =
        Request(Alfa, "nfse.cancelar", {{"id", outra}, {"motivo", "Erro\r\nCodigoCancelamento=2"}});
    EXPECT_EQ(quebra["status"], "error") << quebra.dump();
    EXPECT_EQ(quebra["message"], "Campo \"motivo\" contém caractere de controle: nada foi enviado");
    EXPECT_EQ(Fake.Count("/nfse/cancelar"), chamadas);
    EXPECT_EQ(Row(outra, "status"), "AUTORIZADO");
    Request(Alfa, "nfse.cancelar", {{"id", outra}, {"motivo", "Erro CodigoCancelamento=2"}});
    // The same words without the break stay on one line, so they are plain text of the reason and
    // are sent unchanged.
    EXPECT_EQ(
        Linha(Fake.LastBody("/nfse/cancelar")["ini_cancelamento"].get<std::string>(), "Motivo"),
        "Erro CodigoCancelamento=2"
    );

    // The service's own refusal (a gateway's status would leave the outcome unknown).
    Fake.Reply(
        "/nfse/cancelar", TFakeVexaFiscal::Json(422, {{"status", "error"}, {"detail", "fora"}, {"error", {{"x", 1}}}})
    );
    const int terceira = Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '79'");
    r = Request(Alfa, "nfse.cancelar", {{"id", terceira}});
    EXPECT_EQ(r["status"], "error");
    // The message joins the HTTP status with the reply's detail member, and the error object is
    // passed on in the data.
    EXPECT_EQ(r["message"], "VexaFiscal HTTP 422: fora");
    EXPECT_EQ(r["data"]["error"]["x"], 1);
    EXPECT_EQ(Row(terceira, "status, em_processamento IS NULL"), "AUTORIZADO|t");  // may be cancelled again
}

TEST_F(TNFSeEmissao, QueryAndRefusals) {
    // One issued NFS-e and one plain draft serve the cases below: the first can be queried, the
    // second has no municipal number to query or cancel.
    const int emitida = Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '77'");
    const int rascunho = Rascunho("2025-03-09 14:00:00");
    // Older drafts holding a series or type the municipality cannot read.
    const int serieLonga = Rascunho("2025-03-09 14:00:00", "serie = 100000");
    const int tipoSete = Rascunho("2025-03-09 14:00:00", "tipo = 7");
    Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok({{"situacao", "NORMAL"}}, "Consulta realizada"));
    ordered_json r = Request(Alfa, "nfse.consultar", {{"id", emitida}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Consulta realizada");
    EXPECT_EQ(r["data"]["consulta"]["situacao"], "NORMAL");
    // An authorised NFS-e with nothing pending is queried by its municipal number; a send left
    // waiting is queried by its RPS instead.
    EXPECT_EQ(
        Fake.LastBody("/nfse/consultar")["ini_consulta"],
        "[ConsultaNFSe]\r\nCpfCnpj=11222333000181\r\nInscricaoMunicipal=\r\nCodigoMunicipio=3550308\r\nNumeroNFSe="
        "77\r\n"
    );
    // Each case names its session, because one of them asks for company 1's NFS-e from Beta's
    // session and must be told it was not found, not that access was denied. The send with the id
    // "5" shows that an id given as text counts as missing.
    const struct {
        const char* Name;
        std::string Token;
        const char* Command;
        ordered_json Data;
        const char* Message;
    } refused[] = {
        {"query of a draft never issued", Alfa, "nfse.consultar", {{"id", rascunho}}, "NFS-e ainda não foi emitida"},
        {"cancel of a draft never issued",
         Alfa,
         "nfse.cancelar",
         {{"id", rascunho}},
         "NFS-e ainda não foi emitida (número NFS-e não encontrado)"},
        {"query of another company's NFS-e", Beta, "nfse.consultar", {{"id", emitida}}, "NFS-e não encontrada"},
        {"cancel without id", Alfa, "nfse.cancelar", ordered_json::object(), "Parâmetro id obrigatório"},
        {"send without id", Alfa, "nfse.enviar", {{"id", "5"}}, "Parâmetro id obrigatório"},
        {"send of a series past five digits",
         Alfa,
         "nfse.enviar",
         {{"id", serieLonga}},
         "Série do RPS deve ser um número de 1 a 99999: corrija a NFS-e; nada foi enviado"},
        {"send of a type the layout lacks",
         Alfa,
         "nfse.enviar",
         {{"id", tipoSete}},
         "Tipo do RPS deve ser 1 (RPS), 2 (nota fiscal conjugada) ou 3 (cupom): corrija a NFS-e; nada foi enviado"},
    };
    // Counts requests on all paths, so a refused command that called a different endpoint would
    // also be noticed.
    const size_t chamadas = Fake.Requests().size();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        r = Request(c.Token, c.Command, c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Fake.Requests().size(), chamadas);
    // Neither marked, numbered, taxed nor tied to a municipality.
    const std::string colunas = "serie, tipo, status, numero IS NULL, em_processamento IS NULL, emit_uf IS NULL";
    // The faulty series and type are left as they were for the user to correct, and the draft
    // carries no trace of the attempt.
    EXPECT_EQ(Row(serieLonga, colunas), "100000|1|RASCUNHO|t|t|t");
    EXPECT_EQ(Row(tipoSete, colunas), "1|7|RASCUNHO|t|t|t");
}
TEST_F(TNFSeEmissao, AMunicipalNumberAnotherNFSeHoldsIsNeverStored) {
    // Two drafts reach the same wait by different routes: the first because the reply names a
    // number held by another NFS-e, the second because its reply is lost.
    const int enviada = Rascunho("2025-03-09 14:00:00");
    const int aguardando = Rascunho("2025-03-09 14:00:00");
    Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '5001'");
    const ordered_json alheio = {
        {"numero_nfse", "5001"}, {"protocolo", "P5001"}, {"codigo_verificacao", "ABC"}, {"chave_nfse", "X"}};
    // The send's own reply names it: not stored, the draft waits for a query.
    Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok(alheio));
    ordered_json r = Request(Alfa, "nfse.enviar", {{"id", enviada}});
    // The service answered with success, but 5001 belongs to another NFS-e. Storing it would leave
    // two NFS-e under one municipal number, and dropping the send would lose a possible
    // authorisation, so the draft waits.
    EXPECT_NE(r["message"].get<std::string>().find("já pertence à NFS-e"), std::string::npos) << r;
    Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Closed());
    Request(Alfa, "nfse.enviar", {{"id", aguardando}});
    for (const int id : {enviada, aguardando}) {
        SCOPED_TRACE(id);
        // The empty second field shows that the foreign number was not kept, and "enviar" names
        // the operation whose outcome is still open.
        EXPECT_EQ(Row(id, "status, COALESCE(numero_nfse, ''), aguarda_confirmacao"), "RASCUNHO||enviar");
        // A query naming it: nothing stored, still waiting.
        Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok(alheio, "Consulta"));
        r = Request(Alfa, "nfse.consultar", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_NE(r["message"].get<std::string>().find("\"numero_nfse\" 5001 já pertence"), std::string::npos) << r;
        EXPECT_EQ(Row(id, "status, COALESCE(numero_nfse, ''), aguarda_confirmacao"), "RASCUNHO||enviar");
        // Its own number decides.
        const std::string proprio = std::to_string(6000 + id);
        // The number is built from the id, so it differs between the two drafts: id 3 would get
        // 6003. With a number nobody else holds, the query authorises the draft and ends the wait.
        Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok({{"numero_nfse", proprio}}, "Consulta"));
        EXPECT_EQ(Request(Alfa, "nfse.consultar", {{"id", id}})["status"], "success");
        EXPECT_EQ(Row(id, "status, numero_nfse, aguarda_confirmacao IS NULL"), "AUTORIZADO|" + proprio + "|t");
    }
    // The database holds one NFS-e per municipal number of a company.
    EXPECT_ANY_THROW(Db().Exec(fmt::format("UPDATE nfse.nfse SET numero_nfse = '5001' WHERE id = {}", enviada)));
}

// Numbers are compared and stored in one form, without blanks or leading zeros; otherwise "05001"
// would pass as different from a held 5001.
TEST_F(TNFSeEmissao, AMunicipalNumberIsStoredInOneSpelling) {
    Rascunho("2025-03-09 14:00:00", "status = 'AUTORIZADO', numero_nfse = '5001'");
    // The first two spellings reduce to the held 5001, the next two give no usable number, and
    // "007002" is free and is stored as 7002. In the four unusable cases the draft waits, because
    // the service did report a success.
    const struct {
        const char* Name;
        const char* Numero;  // as the reply spells it
        const char* Row;     // status, number, awaiting
    } cases[] = {
        {"a held number with a leading zero", "05001", "RASCUNHO||enviar"},
        {"a held number with blanks", " 5001 ", "RASCUNHO||enviar"},
        {"not a number", "5001.0", "RASCUNHO||enviar"},
        {"zeros only", "000", "RASCUNHO||enviar"},
        {"a new number with leading zeros", "007002", "AUTORIZADO|7002|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Rascunho("2025-03-09 14:00:00");
        const ordered_json resposta = {{"numero_nfse", c.Numero}, {"protocolo", "P"}};
        Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok(resposta));
        Request(Alfa, "nfse.enviar", {{"id", id}});
        // COALESCE keeps an empty field for a NULL; without it, concat_ws would drop the column
        // and the expected texts would not line up.
        const std::string colunas = "status, COALESCE(numero_nfse, ''), COALESCE(aguarda_confirmacao, '')";
        EXPECT_EQ(Row(id, colunas), c.Row);
        if (std::string_view(c.Row).starts_with("AUTORIZADO")) {
            // The cancellation names the number the municipality reads.
            Fake.Reply("/nfse/cancelar", TFakeVexaFiscal::Ok({{"situacao", "CANCELADA"}}));
            EXPECT_EQ(Request(Alfa, "nfse.cancelar", {{"id", id}})["status"], "success");
            EXPECT_EQ(Linha(Fake.LastBody("/nfse/cancelar")["ini_cancelamento"], "NumeroNFSe"), "7002");
            continue;
        }
        // A query naming it in that spelling decides nothing either.
        Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok(resposta, "Consulta"));
        EXPECT_EQ(Request(Alfa, "nfse.consultar", {{"id", id}})["status"], "error");
        EXPECT_EQ(Row(id, colunas), c.Row);
        // The draft is still waiting at this point, so it is put in the bin and its mark cleared
        // before the next case starts. The authorised case skips this through the continue above.
        Db().Exec(fmt::format("UPDATE nfse.nfse SET lixeira = TRUE, em_processamento = NULL WHERE id = {}", id));
    }
}

TEST_F(TNFSeEmissao, ASendLeftWaitingIsDecidedByTheMunicipalitysWordOnItsRps) {
    // Here the reply does carry a number, but its state says the municipality has not decided yet,
    // so the number alone must not count as an authorisation.
    const int id = Rascunho("2025-03-09 14:00:00");
    // The reply names a number still in processing: no authorisation, the draft waits with the number kept.
    Fake.Reply(
        "/nfse/enviar-lote",
        TFakeVexaFiscal::Ok({{"numero_nfse", "7001"}, {"situacao", "EM_PROCESSAMENTO"}, {"protocolo", "L7001"}})
    );
    Request(Alfa, "nfse.enviar", {{"id", id}});
    ASSERT_EQ(Row(id, "status, numero_nfse, aguarda_confirmacao"), "RASCUNHO|7001|enviar");
    // The send gave the draft its RPS number. It is read back here because the query has to name
    // exactly that one.
    const std::string rps = Row(id, "numero");
    // The query asks for the RPS, not for the number: a not-found is about the RPS itself.
    Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok({{"situacao", "EM_PROCESSAMENTO"}}, "Consulta"));
    // A query that hears "still in processing" answers with an error and leaves the status, the
    // number and the wait as they were.
    EXPECT_EQ(Request(Alfa, "nfse.consultar", {{"id", id}})["status"], "error");
    const std::string ini = Fake.LastBody("/nfse/consultar")["ini_consulta"];
    EXPECT_TRUE(ini.starts_with("[ConsultaNFSePorRps]")) << ini;
    EXPECT_EQ(Linha(ini, "NumeroRps"), rps);
    EXPECT_EQ(Row(id, "status, numero_nfse, aguarda_confirmacao"), "RASCUNHO|7001|enviar");
    // The same number together with the state NORMAL is a decision: the draft becomes authorised
    // and the wait ends.
    Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok({{"numero_nfse", "7001"}, {"situacao", "NORMAL"}}, "Consulta"));
    EXPECT_EQ(Request(Alfa, "nfse.consultar", {{"id", id}})["status"], "success");
    EXPECT_EQ(Row(id, "status, numero_nfse, aguarda_confirmacao IS NULL"), "AUTORIZADO|7001|t");
}

TEST_F(TNFSeEmissao, ACancellationsReplyIsReadForTheStateItNames) {
    // A cancellation counts when the reply names the cancelled state or gives a cancellation
    // protocol. A clear "in force" is a refusal and releases the mark, so the user may try again.
    // Replies that are silent, contradictory, undecided or about another NFS-e keep the mark and
    // wait, since the municipality may have cancelled it all the same.
    const struct {
        const char* Name;
        ordered_json Reply;
        const char* Answer;  // status of the answer
        const char* Row;     // status, mark released, awaiting
    } cases[] = {
        {"a success naming nothing: waits", ordered_json::object(), "error", "AUTORIZADO|f|cancelar"},
        {"the cancellation's protocol without a state",
         {{"protocolo_cancelamento", "PC-77"}},
         "success",
         "CANCELADO|t|"},
        {"named cancelled", {{"situacao", "CANCELADA"}}, "success", "CANCELADO|t|"},
        {"named in force: refused", {{"situacao", "NORMAL"}, {"mensagem", "NFS-e em vigor"}}, "error", "AUTORIZADO|t|"},
        {"in processing: waits", {{"situacao", "EM_PROCESSAMENTO"}}, "error", "AUTORIZADO|f|cancelar"},
        {"a state of another type: waits", {{"situacao", 2}}, "error", "AUTORIZADO|f|cancelar"},
        {"named cancelled beside the municipality's error: waits",
         {{"situacao", "CANCELADA"}, {"error", {{"codigo", "E999"}, {"mensagem", "aviso"}}}},
         "error",
         "AUTORIZADO|f|cancelar"},
        {"another NFS-e named cancelled: waits",
         {{"situacao", "CANCELADA"}, {"numero_nfse", "999999"}},
         "error",
         "AUTORIZADO|f|cancelar"},
    };
    // Raised before use, so the first case gets 801 and every case has its own number; one company
    // cannot hold the same number twice.
    int numero = 800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id =
            Rascunho("2025-03-09 14:00:00", fmt::format("status = 'AUTORIZADO', numero_nfse = '{}'", ++numero));
        Fake.Reply("/nfse/cancelar", TFakeVexaFiscal::Ok(c.Reply));
        const ordered_json r = Request(Alfa, "nfse.cancelar", {{"id", id}});
        EXPECT_EQ(r["status"], c.Answer) << r;
        EXPECT_EQ(Row(id, "status, em_processamento IS NULL, COALESCE(aguarda_confirmacao, '')"), c.Row);
        // The index has to follow a confirmed cancellation, or lists built on it would still show
        // the NFS-e as authorised.
        if (std::string_view(c.Answer) == "success") {
            EXPECT_EQ(Indice(id, "status_fiscal"), "CANCELADO");
        }
    }
}

// An operation still open at the municipality belongs to the CNPJ and municipality it was sent
// under. While one is open, neither may change, by either of the two commands that edit a company.
TEST_F(TNFSeEmissao, TheIssuerOfAnNFSeAtTheMunicipalityKeepsItsCnpjAndMunicipality) {
    Db().Exec("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // company data need the right
    // Only an open operation blocks the change. An authorisation without a mark does not, and
    // neither does a mark on a draft that is in the bin.
    const struct {
        const char* Name;
        const char* Nfse;  // the NFS-e's columns
        bool Recusa;
    } estados[] = {
        {"a send awaiting confirmation", "em_processamento = 'infinity', aguarda_confirmacao = 'enviar'", true},
        {"a cancellation in progress", "status = 'AUTORIZADO', numero_nfse = '9100', em_processamento = now()", true},
        {"an authorisation, no mark", "status = 'AUTORIZADO', numero_nfse = '9200'", false},
        {"a draft in the bin under an old mark", "lixeira = TRUE, em_processamento = now() - interval '1 hour'", false},
    };
    // The municipality and phone cases also send the CNPJ the company already has, so repeating a
    // stored value must not be taken as a change. Otherwise even the phone could not be edited.
    const struct {
        const char* Name;
        const char* Command;
        ordered_json Data;
        bool Identidade;  // changes the CNPJ or the municipality
    } mudancas[] = {
        {"municipality", "empresa.atualizar", {{"codmuncp", 4106902}, {"cnpj", "11222333000181"}}, true},
        {"CNPJ", "empresa.atualizar", {{"cnpj", "11444777000161"}}, true},
        {"municipality by the manager", "empresamgr.salvar", {{"codmuncp", 4106902}, {"cnpj", "11222333000181"}}, true},
        {"the phone only", "empresa.atualizar", {{"tel", "1130000000"}, {"cnpj", "11222333000181"}}, false},
    };
    const std::string empresa = "concat_ws('|', cnpj, codmuncp, tel)";
    for (const auto& e : estados) {
        for (const auto& m : mudancas) {
            SCOPED_TRACE(std::string(e.Name) + ": " + m.Name);
            // Clears what the previous round left. The number is emptied too, because the same
            // state, with 9100 for instance, is inserted again for the next change.
            Db().Exec("UPDATE nfse.nfse SET lixeira = TRUE, em_processamento = NULL, numero_nfse = NULL WHERE idemp = 1"
            );
            // A change that was allowed is stored, so the company is put back before each round;
            // otherwise a later round could send a value that is already there.
            Db().Exec("UPDATE public.empresa SET cnpj = '11222333000181', codmuncp = 3550308, tel = '' WHERE cod = 1");
            Rascunho("2025-03-09 14:00:00", e.Nfse);
            const std::string antes = Scalar("SELECT " + empresa + " FROM public.empresa WHERE cod = 1");
            // The fields common to the edits come first, and the change is merged over them.
            ordered_json d = {{"cod", 1}, {"nome", "ALFA LTDA"}};
            d.update(m.Data);
            const ordered_json r = Request(Alfa, m.Command, d);
            // Of the sixteen combinations, six are refused: the two open states, each with the
            // three changes of CNPJ or municipality.
            if (e.Recusa && m.Identidade) {
                EXPECT_EQ(r["status"], "error") << r;
                EXPECT_NE(
                    r["message"].get<std::string>().find("CNPJ e município não podem ser alterados"), std::string::npos
                ) << r;
                // The phone is part of the comparison too, so a refused edit that was partly saved
                // would show.
                EXPECT_EQ(Scalar("SELECT " + empresa + " FROM public.empresa WHERE cod = 1"), antes);
            } else {
                EXPECT_EQ(r["status"], "success") << r;
            }
        }
    }
}

TEST_F(TNFSeEmissao, AQuerysLateVerdictNeverOverridesADecisionTakenMeanwhile) {
    // A wait left by a lost reply; query A's reply is held at the municipality while query B decides the other way;
    // then the NFS-e moves on (its draft edited, or the operation sent again and left waiting). A's verdict comes
    // last and stores nothing.
    // A's replies come from a second fake, so B is answered while A's is held.
    TFakeVexaFiscal lenta;
    // A second session for the same company, pointed at the slow fake. Both sessions therefore see
    // the same NFS-e while their queries go to different services.
    const std::string outra = Session(1, 1);
    PointAt(outra, lenta.Url());
    // Each operation appears twice: once where B's verdict simply stands, and once where the
    // operation is sent again, so that the NFS-e waits under the same operation name when A's
    // verdict arrives. The name alone cannot tell the new wait from the old one.
    const struct {
        const char* Name;
        const char* Operacao;
        const char* Inicio;     // the NFS-e's columns before the operation
        ordered_json Feito;     // A: the operation took effect
        ordered_json NaoFeito;  // B: it did not
        bool DeNovo;            // the operation sent again and left waiting before A's reply comes
        const char* Row;        // status, numero_nfse, awaiting
    } cases[] = {
        {"a send; the draft edited",
         "enviar",
         "",
         {{"numero_nfse", "6001"}, {"protocolo", "P6001"}, {"codigo_verificacao", "C"}, {"chave_nfse", "K6001"}},
         {{"situacao", "NAO_ENCONTRADA"}},
         false,
         "RASCUNHO||"},
        {"a send; sent again",
         "enviar",
         "",
         {{"numero_nfse", "6002"}, {"protocolo", "P6002"}, {"codigo_verificacao", "C"}, {"chave_nfse", "K6002"}},
         {{"situacao", "NAO_ENCONTRADA"}},
         true,
         "RASCUNHO||enviar"},
        {"a cancellation",
         "cancelar",
         "status = 'AUTORIZADO', numero_nfse = '901'",
         {{"situacao", "CANCELADA"}},
         {{"situacao", "NORMAL"}},
         false,
         "AUTORIZADO|901|"},
        {"a cancellation; sent again",
         "cancelar",
         "status = 'AUTORIZADO', numero_nfse = '902'",
         {{"situacao", "CANCELADA"}},
         {{"situacao", "NORMAL"}},
         true,
         "AUTORIZADO|902|cancelar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int id = Rascunho("2025-03-09 14:00:00", c.Inicio);
        const std::string caminho = std::string_view(c.Operacao) == "enviar" ? "/nfse/enviar-lote" : "/nfse/cancelar";
        const ordered_json pedido = {{"id", id}, {"motivo", "Erro na emissão do serviço"}};
        // The lost reply creates the wait that both queries will try to settle.
        Fake.Reply(caminho, TFakeVexaFiscal::Closed());
        Request(Alfa, std::string("nfse.") + c.Operacao, pedido);
        ASSERT_EQ(Row(id, "COALESCE(aguarda_confirmacao, '')"), c.Operacao);
        // The slow fake lives through all the cases, so arrival is recognised by the count rising
        // above this value.
        const size_t consultas = lenta.Count("/nfse/consultar");
        lenta.Reply("/nfse/consultar", TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok(c.Feito, "Consulta")));
        ordered_json tardia;
        // A's request does not return until its reply is released, so it runs on its own thread
        // while B is answered here.
        std::thread a([&] { tardia = Request(outra, "nfse.consultar", {{"id", id}}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // B may only start once A's query has arrived. If B decided first, A would find no wait to
        // ask about and the late verdict would never occur. The deadline keeps a lost query from
        // hanging the run.
        while (lenta.Count("/nfse/consultar") == consultas && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Fake.Reply("/nfse/consultar", TFakeVexaFiscal::Ok(c.NaoFeito, "Consulta"));
        // B reports that the operation did not take effect, which ends the wait and leaves the
        // NFS-e free to be edited or sent again.
        EXPECT_EQ(Request(Alfa, "nfse.consultar", {{"id", id}})["status"], "success");
        // The fake still closes the connection on this path, so the repeated operation is left
        // waiting as well.
        if (c.DeNovo)
            Request(Alfa, std::string("nfse.") + c.Operacao, pedido);
        else if (std::string_view(c.Operacao) == "enviar")
            Db().Exec(fmt::format("UPDATE nfse.nfse SET valorservicos = 9999 WHERE id = {}", id));
        // A's verdict is let through only now, after B's decision and whatever followed it. The
        // join has to come before tardia is read.
        lenta.ReleaseHeld();
        a.join();
        EXPECT_EQ(tardia["status"], "error") << tardia;
        EXPECT_NE(tardia.value("message", "").find("chegou depois"), std::string::npos) << tardia;
        // In the first case A brings number 6001, yet the row stays a draft without a number. In
        // the repeated cases the new wait must survive as well, since A's verdict is about the
        // earlier attempt.
        EXPECT_EQ(Row(id, "status, COALESCE(numero_nfse, ''), COALESCE(aguarda_confirmacao, '')"), c.Row);
        Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok({{"numero_nfse", "2025000009"}}));
    }
}

TEST_F(TNFSeEmissao, AnNFSeIsQueriedAndCancelledWhereItWasSentFrom) {
    // Sent from São Paulo; the company then moves to Rio (a row written straight, as an older server could): the
    // query of a send left waiting and the cancellation of an authorised NFS-e still go to São Paulo.
    const struct {
        const char* Name;
        const char* Operacao;
        const char* Caminho;
        const char* Resposta;  // the send's reply
    } cases[] = {
        {"a send left waiting, queried", "nfse.consultar", "/nfse/consultar", "fechada"},
        {"an authorised NFS-e, cancelled", "nfse.cancelar", "/nfse/cancelar", "autorizada"},
    };
    int numero = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The previous case ended with the company in Rio, so each case has to move it back before
        // its draft is sent.
        Db().Exec("UPDATE public.empresa SET codmuncp = 3550308, uf = 'SP' WHERE cod = 1");
        const int id = Rascunho("2025-03-09 14:00:00");
        // One flag decides both the send's outcome and which INI is read later: a closed reply
        // leads to a query, an authorisation to a cancellation.
        const bool fechada = std::string_view(c.Resposta) == "fechada";
        Fake.Reply(
            "/nfse/enviar-lote",
            fechada ? TFakeVexaFiscal::Closed() : TFakeVexaFiscal::Ok({{"numero_nfse", std::to_string(++numero)}})
        );
        Request(Alfa, "nfse.enviar", {{"id", id}});
        // Confirms the starting point before the move: still a draft if the reply was lost,
        // authorised otherwise.
        ASSERT_EQ(Row(id, "status"), fechada ? "RASCUNHO" : "AUTORIZADO");
        Db().Exec("UPDATE public.empresa SET codmuncp = 3304557, uf = 'RJ', cidade = 'Rio de Janeiro' WHERE cod = 1");
        // This reply settles nothing. Only the request matters here, namely where it is addressed.
        Fake.Reply(c.Caminho, TFakeVexaFiscal::Ok({{"situacao", "EM_PROCESSAMENTO"}}));
        Request(Alfa, c.Operacao, {{"id", id}, {"motivo", "Erro na emissão do serviço"}});
        const ordered_json pedido = Fake.LastBody(c.Caminho);
        // Both the state in the body and the municipality code in the INI must be those of the
        // send, although the company's row now holds RJ and 3304557.
        EXPECT_EQ(pedido["uf"], "SP") << pedido;
        const std::string ini = pedido[fechada ? "ini_consulta" : "ini_cancelamento"];
        EXPECT_EQ(Linha(ini, "CodigoMunicipio"), "3550308") << ini;
    }
    Db().Exec("UPDATE public.empresa SET codmuncp = 3550308, uf = 'SP' WHERE cod = 1");
    Fake.Reply("/nfse/enviar-lote", TFakeVexaFiscal::Ok({{"numero_nfse", "2025000009"}}));
}
}  // namespace
