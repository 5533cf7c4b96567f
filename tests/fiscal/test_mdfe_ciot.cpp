/*
 * Exercises the CIOT commands of the MDF-e from stored operation data and provider settings to
 * generation, query and the writes they block. Generation leaves a row in mdfe.efrete_operacao
 * that acts as a guard: it is pending while the outcome is unknown, removed when the request did
 * not go out and marked as generated once a code is stored. The tests prepare rows in the
 * database, script the fake service, send a command and then compare the answer, the guard, the
 * document and the number of calls received. While a guard is pending, a new generation, a
 * transmission and changes to the document are refused until mdfe.consultar_ciot settles it.
 */
#include <chrono>
#include <thread>

#include "fakes/FakeVexaFiscal.hpp"
#include "support/FiscalDb.hpp"

namespace {
// The one answer to a refused settings save, whichever value was wrong. The missing right has a
// message of its own.
constexpr std::string_view kConfigFalhou =
    "Não foi possível carregar/salvar a configuração CIOT. Confira os campos e a aplicação das migrações "
    "20260911_efrete_ciot.sql e 20260919_ciot_provider.sql.";

class TMDFeCIOT : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url(), 2);
        // User 9 must exist before a session is opened for it. Saving the settings needs the
        // configuration right, which Alfa's user lacks, as the last refusal in ProviderSettings
        // shows.
        Db().Exec("INSERT INTO usuario.\"user\" (cod, login, nome) VALUES (9, 'admin', 'Administrador')");
        Admin = Session(9, 1);
    }
    // Inserts a road MDF-e for company 1 and returns its id. An empty status is stored as NULL,
    // and extra is a piece of SQL placed after SET, for example "ide_modal = 2" for an air
    // document. Both are pasted into the statement, so quoting inside extra is up to the caller.
    int Documento(const std::string& status, const std::string& extra = "") {
        const int id = std::stoi(Scalar(fmt::format(
            "INSERT INTO mdfe.mdfe (idemp, ide_serie, ide_nmdf, ide_modal, status) VALUES (1, 1, 1, 1, {}) RETURNING "
            "id",
            status.empty() ? "NULL" : "'" + status + "'"
        )));
        if (!extra.empty()) Db().Exec(fmt::format("UPDATE mdfe.mdfe SET {} WHERE id = {}", extra, id));
        return id;
    }
    // The default hash is a recognisable word, so that GenerationWithItsGuard can find it in the
    // outgoing body and search the log for it.
    void Configurar(const std::string& provider = "acbr", const std::string& hash = "HASH-SECRETO") {
        Db().Exec(fmt::format(
            "INSERT INTO mdfe.efrete_config (idemp, url, hash_integrador, provider) VALUES (1, "
            "'https://efrete.exemplo', "
            "'{}', '{}')",
            hash,
            provider
        ));
    }
    // The JSON is placed between single quotes in the statement, so it must not contain one
    // itself.
    void Operacao(int id, const std::string& json) {
        Db().Exec(fmt::format("INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao) VALUES (1, {}, '{}')", id, json));
    }
    // Reads the guard as "state|code", or as empty text when the document has none. concat_ws
    // leaves out NULL together with its separator, so the bar in "pendente|" shows that the code
    // is an empty string and not NULL.
    std::string Guarda(int id) {
        return Scalar(fmt::format("SELECT concat_ws('|', estado, ciot) FROM mdfe.efrete_operacao WHERE idmdfe = {}", id)
        );
    }

    TFakeVexaFiscal Fake;
    std::string Admin;
};

TEST_F(TMDFeCIOT, OperationData) {
    const int id = Documento("L");
    // The id is sent as text here and as a number below; both forms are accepted. A document
    // without stored data answers with an empty object.
    ordered_json r = Request(Alfa, "mdfe.ciot_dados_buscar", {{"id", std::to_string(id)}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["operacao"], ordered_json::object());
    r = Request(
        Alfa,
        "mdfe.ciot_dados_salvar",
        {{"id", id}, {"operacao", {{"transporte", "proprio"}, {"viagens", ordered_json::array()}}}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["operacao"]["transporte"], "proprio");
    // A second save replaces the first. The count of 1 at the end of the test depends on this as
    // well as on the refusals writing nothing.
    Request(Alfa, "mdfe.ciot_dados_salvar", {{"id", id}, {"operacao", {{"transporte", "contratado"}}}});
    EXPECT_EQ(
        Scalar(fmt::format("SELECT operacao->>'transporte' FROM mdfe.ciot_dados WHERE idmdfe = {}", id)), "contratado"
    );

    // 256 KiB of filler, to which the JSON around it is added.
    const std::string grande(262144, 'x');
    // Building this table already inserts rows: the Documento calls, the lambda and the last
    // INSERT run before the loop sends its first request.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Message;
    } refused[] = {
        {"another transport",
         {{"id", id}, {"operacao", {{"transporte", "terceiro"}}}},
         "Selecione transporte próprio ou contratado."},
        {"operation as a text",
         {{"id", id}, {"operacao", "{\"transporte\":\"proprio\"}"}},
         "Dados da operação inválidos."},
        {"operation absent", {{"id", id}}, "Dados da operação obrigatórios."},
        {"oversized operation",
         {{"id", id}, {"operacao", {{"transporte", "proprio"}, {"x", grande}}}},
         "Dados da operação inválidos."},
        {"NULL status",
         {{"id", Documento("")}, {"operacao", {{"transporte", "proprio"}}}},
         "Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado."},
        {"CIOT already generated",
         {{"id", Documento("L", "rodo_ciot = '123456789012'")}, {"operacao", {{"transporte", "proprio"}}}},
         "Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado."},
        {"a CIOT request without a confirmed outcome",
         {{"id",
           [&] {
               // The state is left to the column's default, which is pending, so this row stands
               // for a request whose answer has not come.
               const int pendente = Documento("L");
               Db().Exec(fmt::format("INSERT INTO mdfe.efrete_operacao (idemp, idmdfe) VALUES (1, {})", pendente));
               return pendente;
           }()},
          {"operacao", {{"transporte", "proprio"}}}},
         "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Consulte a operação CIOT antes de "
         "alterar os dados da operação."},
        {"no id", {{"operacao", {{"transporte", "proprio"}}}}, "Selecione a empresa e salve o MDF-e."},
        {"another company's",
         {{"id", std::stoi(Scalar("INSERT INTO mdfe.mdfe (idemp, status) VALUES (2, 'L') RETURNING id"))},
          {"operacao", {{"transporte", "proprio"}}}},
         "MDF-e não encontrado nesta empresa."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        r = Request(Alfa, "mdfe.ciot_dados_salvar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // Still the single row saved at the start, so none of the refused requests stored data.
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.ciot_dados"), "1");
}

TEST_F(TMDFeCIOT, ProviderSettings) {
    // No settings row exists yet. The answer consists of defaults plus two flags that say whether
    // a hash and a certificate are present.
    ordered_json r = Request(Admin, "mdfe.efrete_config_buscar", ordered_json::object());
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"ambiente", "homologacao"},
            {"url", ""},
            {"provider", "acbr"},
            {"tem_hash_integrador", false},
            {"tem_certificado", true}})
    );
    // The address has blanks around it and the provider has blanks and capitals. Both are
    // accepted, and the address is returned trimmed.
    r = Request(
        Admin,
        "mdfe.efrete_config_salvar",
        {{"url", " https://efrete.exemplo/ws "},
         {"hash_integrador", "H1"},
         {"provider", " ACBR "},
         {"ambiente", "producao"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Configuração CIOT salva.");
    EXPECT_EQ(r["data"]["tem_hash_integrador"], true);
    EXPECT_EQ(r["data"]["url"], "https://efrete.exemplo/ws");
    // The hash is write-only for the client: the answer has the flag tem_hash_integrador in its
    // place.
    EXPECT_FALSE(r["data"].contains("hash_integrador"));
    // An empty hash keeps the stored one for the same address.
    r = Request(
        Admin,
        "mdfe.efrete_config_salvar",
        {{"url", "https://efrete.exemplo/ws"}, {"hash_integrador", ""}, {"ambiente", "homologacao"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    // The two empty places between the bars are usuario and senha stored as empty strings. Were
    // they NULL, concat_ws would skip them and the text would read "homologacao|H1|acbr".
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', ambiente, hash_integrador, usuario, senha, provider) FROM mdfe.efrete_config"),
        "homologacao|H1|||acbr"
    );
    EXPECT_EQ(Request(Admin, "mdfe.efrete_config_buscar", ordered_json::object()).dump().find("H1"), std::string::npos);

    // Each row breaks one rule and otherwise brings a hash. The new address comes without one on
    // purpose: the stored H1 belongs to the earlier address and must not be carried over to
    // another.
    const struct {
        const char* Name;
        std::string Token;
        ordered_json Data;
    } refused[] = {
        {"not HTTPS", Admin, {{"url", "http://efrete.exemplo"}, {"hash_integrador", "H"}}},
        {"a query mark", Admin, {{"url", "https://efrete.exemplo/?x=1"}, {"hash_integrador", "H"}}},
        {"credentials in the address", Admin, {{"url", "https://u:p@efrete.exemplo"}, {"hash_integrador", "H"}}},
        {"a line break in the address",
         Admin,
         {{"url", "https://efrete.exemplo/ws\r\nX-Outro: 1"}, {"hash_integrador", "H"}}},
        {"unknown provider", Admin, {{"provider", "xyz"}, {"hash_integrador", "H"}}},
        {"unknown environment", Admin, {{"ambiente", "teste"}, {"hash_integrador", "H"}}},
        {"acbr at a new address without its hash", Admin, {{"url", "https://outro.exemplo"}}},
        {"a user without the configuration right",
         Alfa,
         {{"url", "https://efrete.exemplo/ws"}, {"hash_integrador", "H2"}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        r = Request(c.Token, "mdfe.efrete_config_salvar", c.Data);
        EXPECT_EQ(r["status"], "error");
        // The missing right is named; every other failure keeps the one fixed text.
        EXPECT_EQ(r["message"], c.Token == Alfa ? "Sem permissão: requer o direito de configuração" : kConfigFalhou);
    }
    // The address and hash from the accepted saves are still there, so a refused save leaves no
    // partial change.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', url, hash_integrador) FROM mdfe.efrete_config"), "https://efrete.exemplo/ws|H1"
    );
    EXPECT_EQ(ReadServerLog().find("H1|"), std::string::npos);
}

TEST_F(TMDFeCIOT, GenerationRefusalsBeforeAnyRequest) {
    const int comCiot = Documento("L", "rodo_ciot = '123456789012'");
    // A document that already has its code is answered with that code as a success, without asking
    // the service.
    ordered_json r = Request(Alfa, "mdfe.gerar_ciot", {{"id", comCiot}});
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["data"]["ciot"], "123456789012");

    const int aereo = Documento("L", "ide_modal = 2");
    const int semConfig = Documento("L");
    // The order of the rows matters, because their Setup statements add up on the one document
    // semConfig. First there are no settings, then settings without a hash, then a hash but no
    // operation data. The last step removes the certificate while the operation data is still
    // missing, so its message shows that the certificate is checked first.
    const struct {
        const char* Name;
        int Id;
        const char* Setup;
        const char* Message;
    } refused[] = {
        {"air MDF-e", aereo, "", "Gere o CIOT em um MDF-e rodoviário em rascunho."},
        {"authorised", Documento("A"), "", "Gere o CIOT em um MDF-e rodoviário em rascunho."},
        {"no settings", semConfig, "", "Configure o backend CIOT para esta empresa (Fiscal → Configuração CIOT)."},
        {"acbr without hash",
         semConfig,
         "INSERT INTO mdfe.efrete_config (idemp, provider) VALUES (1, 'acbr')",
         "Configure o Hash do Integrador eFrete para esta empresa (Fiscal → Configuração CIOT)."},
        {"no operation data",
         semConfig,
         "UPDATE mdfe.efrete_config SET hash_integrador = 'H'",
         "Preencha os dados da operação CIOT."},
        {"no certificate",
         semConfig,
         "UPDATE public.empresa SET cert_base64 = NULL WHERE cod = 1",
         "Cadastre o certificado digital A1 da empresa antes de gerar o CIOT."},
        {"no id", 0, "", "Salve o MDF-e e selecione a empresa antes de gerar o CIOT."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        // An empty Setup runs nothing, and the case uses the state left by the rows before it.
        if (*c.Setup) Db().Exec(c.Setup);
        r = Request(Alfa, "mdfe.gerar_ciot", {{"id", c.Id}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // The refusals come before the guard is written, so neither the service nor the operations
    // table sees them.
    EXPECT_EQ(Fake.Count("/mdfe/gerar-ciot"), 0u);
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.efrete_operacao"), "0");
}

TEST_F(TMDFeCIOT, GenerationWithItsGuard) {
    Configurar();
    // Gives municipality id 7 the code 5103403, the value the origin "7" must turn into. The state
    // may already be in the table, hence the conflict clause.
    Db().ExecScript(
        "INSERT INTO geral.uf (cod, nome) VALUES ('MT', 'Mato Grosso') ON CONFLICT (cod) DO NOTHING;"
        "INSERT INTO geral.muncp (id, cod, codest, nome) VALUES (7, 5103403, 'MT', 'CUIABA')"
    );
    const int id = Documento("L");
    // The trips mix the forms a client may send: an id, a full code, a name, an empty text and an
    // item that is not an object. Just the id is translated; the code, the name and the plain "x"
    // leave as they came.
    Operacao(
        id,
        R"({"transporte":"contratado","viagens":[{"origem":"7","destino":"3550308"},{"origem":"Cuiabá","destino":""},"x"]})"
    );

    // An error before the request reached the provider frees the guard.
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Provedor fora"}}));
    ordered_json r = Request(Alfa, "mdfe.gerar_ciot", {{"id", std::to_string(id)}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Provedor fora");
    // Empty text means the guard row is gone, so the document may be tried again straight away.
    EXPECT_EQ(Guarda(id), "");
    const ordered_json body = Fake.LastBody("/mdfe/gerar-ciot");
    EXPECT_EQ(body["operacao"]["viagens"][0]["origem"], "5103403");
    EXPECT_EQ(body["operacao"]["viagens"][0]["destino"], "3550308");
    EXPECT_EQ(body["operacao"]["viagens"][1]["origem"], "Cuiabá");
    EXPECT_EQ(body["operacao"]["viagens"][2], "x");
    EXPECT_EQ(body["efrete"]["hash_integrador"], "HASH-SECRETO");
    EXPECT_EQ(body["provider"], "acbr");
    // The command received the id as text, but the service gets it as a number.
    EXPECT_EQ(body["mdfe_id"], id);
    EXPECT_EQ(body["documento"]["mdfe"]["id"], id);
    EXPECT_EQ(body["tenant_id"], 1);

    // Eleven digits: the guard stays pending and the draft gets no CIOT; a second request meets the guard.
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Ok({{"ciot", "12345678901"}}));
    r = Request(Alfa, "mdfe.gerar_ciot", {{"id", id}});
    EXPECT_EQ(r["message"], "Retorno sem CIOT válido; consulte a operação no portal CIOT.");
    // The service answered with success, so an operation may exist at the provider although its
    // code is unusable. Freeing the guard here could lead to a second operation for the same
    // document.
    EXPECT_EQ(Guarda(id), "pendente|");
    r = Request(Alfa, "mdfe.gerar_ciot", {{"id", id}});
    EXPECT_EQ(
        r["message"],
        "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Aguarde ou consulte o status da "
        "operação antes de tentar novamente."
    );
    // Two calls reached the service: the one that failed and the one with eleven digits. The third
    // was stopped by the pending guard.
    EXPECT_EQ(Fake.Count("/mdfe/gerar-ciot"), 2u);

    // An error after the request was sent keeps the guard; letters in the code are refused.
    Db().Exec("DELETE FROM mdfe.efrete_operacao");
    Fake.Reply(
        "/mdfe/gerar-ciot",
        TFakeVexaFiscal::Json(
            200, {{"status", "error"}, {"message", "Sem retorno"}, {"data", {{"request_sent", true}}}}
        )
    );
    EXPECT_EQ(Request(Alfa, "mdfe.gerar_ciot", {{"id", id}})["message"], "Sem retorno");
    EXPECT_EQ(Guarda(id), "pendente|");
    // The guard left by the step before would refuse the next request, so it is removed by hand.
    Db().Exec("DELETE FROM mdfe.efrete_operacao");
    // This code has the right length, 12 characters, but ends in a letter. It therefore gets a
    // different message from the eleven-digit one.
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Ok({{"ciot", "12345678901A"}}));
    EXPECT_EQ(Request(Alfa, "mdfe.gerar_ciot", {{"id", id}})["message"], "CIOT inválido no retorno do serviço.");

    Db().Exec("DELETE FROM mdfe.efrete_operacao");
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Ok({{"ciot", "123456789012"}, {"protocolo", "X"}}));
    r = Request(Alfa, "mdfe.gerar_ciot", {{"id", id}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "CIOT gerado e salvo no MDF-e.");
    EXPECT_EQ(r["data"]["protocolo"], "X");
    // Success is recorded in two places, the guard and the document, and both must hold the same
    // code.
    EXPECT_EQ(Guarda(id), "gerado|123456789012");
    EXPECT_EQ(Scalar(fmt::format("SELECT rodo_ciot FROM mdfe.mdfe WHERE id = {}", id)), "123456789012");
    // The hash was in the body sent to the service, as checked above, but must not appear in the
    // log.
    EXPECT_EQ(ReadServerLog().find("HASH-SECRETO"), std::string::npos);
}

// Only a reply saying for certain that the request never left frees its guard: one saying it left, wherever and
// however it says so, one that cannot be read on it, or one naming a CIOT, keeps it pending for the query.
TEST_F(TMDFeCIOT, AGuardIsFreedOnlyWhenTheRequestSurelyNeverLeft) {
    Configurar();
    const int id = Documento("L");
    Operacao(id, R"({"transporte":"contratado"})");
    // Builds an error reply and merges extra into its top level. Calling it with {} passes a null
    // value, on which update would throw, so the merge is done for objects alone.
    const auto erro = [](ordered_json extra) {
        ordered_json e = {{"status", "error"}, {"message", "Falha no provedor"}};
        if (extra.is_object()) e.update(extra);
        return e;
    };
    // The flag request_sent may stand at the top, in data or in error, and may be a boolean, a
    // text or a number. Liberada says whether the guard must be gone afterwards. A code in the
    // reply outweighs request_sent false, since a code proves that the operation exists.
    const struct {
        const char* Name;
        TFakeReply Reply;
        bool Liberada;
    } cases[] = {
        {"no word on it", TFakeVexaFiscal::Json(200, erro({})), true},
        {"not sent, in its data", TFakeVexaFiscal::Json(200, erro({{"data", {{"request_sent", false}}}})), true},
        {"not sent, as text at the top", TFakeVexaFiscal::Json(400, erro({{"request_sent", "false"}})), true},
        {"not sent, as zero in the error", TFakeVexaFiscal::Json(200, erro({{"error", {{"request_sent", 0}}}})), true},
        {"sent, as text", TFakeVexaFiscal::Json(200, erro({{"data", {{"request_sent", "true"}}}})), false},
        {"sent, as one", TFakeVexaFiscal::Json(200, erro({{"data", {{"request_sent", 1}}}})), false},
        {"sent, at the top", TFakeVexaFiscal::Json(200, erro({{"request_sent", true}})), false},
        {"sent, in the error",
         TFakeVexaFiscal::Json(200, erro({{"error", {{"code", "TIMEOUT"}, {"request_sent", true}}}})),
         false},
        {"unreadable, as a word", TFakeVexaFiscal::Json(200, erro({{"data", {{"request_sent", "talvez"}}}})), false},
        {"unreadable, as an object",
         TFakeVexaFiscal::Json(200, erro({{"data", {{"request_sent", {{"valor", true}}}}}})),
         false},
        {"not sent yet naming a CIOT",
         TFakeVexaFiscal::Json(400, erro({{"data", {{"request_sent", false}, {"ciot", "123412341234"}}}})),
         false},
        {"a CIOT in an HTTP 400", TFakeVexaFiscal::Json(400, erro({{"data", {{"ciot", "123412341234"}}}})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts without a guard; a pending one from the case before would stop the
        // request.
        Db().Exec("DELETE FROM mdfe.efrete_operacao");
        // The fake keeps counting through the whole test, so each case measures from its own
        // starting point.
        const size_t antes = Fake.Count("/mdfe/gerar-ciot");
        Fake.Reply("/mdfe/gerar-ciot", c.Reply);
        const ordered_json r = Request(Alfa, "mdfe.gerar_ciot", {{"id", id}});
        EXPECT_EQ(r["status"], "error") << r;
        EXPECT_EQ(Guarda(id), c.Liberada ? "" : "pendente|");
        // Another try goes out only after a certain "never left".
        Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Json(200, erro({})));
        EXPECT_EQ(Request(Alfa, "mdfe.gerar_ciot", {{"id", id}})["status"], "error");
        // The first try adds one call. The second adds another if the guard was freed, giving
        // antes + 2, and is stopped otherwise, giving antes + 1.
        EXPECT_EQ(Fake.Count("/mdfe/gerar-ciot"), antes + (c.Liberada ? 2u : 1u));
        // The document stays without a code even where an error reply named one.
        EXPECT_EQ(Scalar(fmt::format("SELECT COALESCE(rodo_ciot, '') FROM mdfe.mdfe WHERE id = {}", id)), "");
    }
}

// A CIOT typed into an MDF-e is one no other MDF-e of the tenant holds, stored or issued to it and not yet stored:
// refused, it writes nothing.
TEST_F(TMDFeCIOT, ATypedCIOTIsOneNoOtherMDFeHolds) {
    const int dono = Documento("L", "rodo_ciot = '111111111111'");
    // This code exists in the operations table alone and not on the document, so a check that
    // looks at documents only would miss it.
    const int emitido = Documento("L");
    Db().Exec(fmt::format(
        "INSERT INTO mdfe.efrete_operacao (idemp, idmdfe, estado, ciot) VALUES (1, {}, 'gerado', '222222222222')",
        emitido
    ));
    // Belongs to company 2, while the requests come from company 1: uniqueness reaches beyond the
    // session's own company.
    Db().Exec("INSERT INTO mdfe.mdfe (idemp, status, rodo_ciot) VALUES (2, 'L', '444444444444')");
    const int rascunho = Documento("L");
    // Kept as query texts and run again in each case, so they show the state at that moment.
    const std::string contar = "SELECT count(*) FROM mdfe.mdfe";
    const std::string ciotDoRascunho =
        fmt::format("SELECT COALESCE(rodo_ciot, '') FROM mdfe.mdfe WHERE id = {}", rascunho);
    // The free code comes last because accepting it creates a document, which the refusal cases
    // must not do.
    const struct {
        const char* Name;
        const char* Ciot;
        const char* Recusa;  // nullptr: stored
    } cases[] = {
        {"another MDF-e's", "111111111111", "CIOT 111111111111 já registrado em outro MDF-e; nada foi gravado."},
        {"issued to another MDF-e",
         "222222222222",
         "CIOT 222222222222 já registrado em outro MDF-e; nada foi gravado."},
        {"another company's MDF-e's",
         "444444444444",
         "CIOT 444444444444 já registrado em outro MDF-e; nada foi gravado."},
        {"eleven digits", "12345678901", "CIOT deve ter 12 dígitos; nada foi gravado."},
        {"a letter", "12345678901A", "CIOT deve ter 12 dígitos; nada foi gravado."},
        {"a free one", "333333333333", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string antes = Scalar(contar);
        const ordered_json criado = Request(Alfa, "mdfe.criar", {{"ciot", c.Ciot}});
        const ordered_json salvo = Request(Alfa, "mdfe.salvar", {{"id", rascunho}, {"ciot", c.Ciot}});
        if (c.Recusa) {
            for (const ordered_json& r : {criado, salvo}) {
                EXPECT_EQ(r["status"], "error") << r;
                // Searched inside the message rather than compared whole, so text around the
                // refusal does not matter.
                EXPECT_NE(r["message"].get<std::string>().find(c.Recusa), std::string::npos) << r;
            }
            EXPECT_EQ(Scalar(contar), antes);
            EXPECT_EQ(Scalar(ciotDoRascunho), "");
        } else {
            EXPECT_EQ(criado["status"], "success") << criado;
            EXPECT_EQ(salvo["status"], "error") << salvo;  // the new draft holds it now
            // Creating took the code first, so the save of the other draft had to fail and a
            // single document holds it.
            EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM mdfe.mdfe WHERE rodo_ciot = '{}'", c.Ciot)), "1");
        }
    }
    // An MDF-e saved with its own CIOT keeps it.
    const ordered_json proprio = Request(Alfa, "mdfe.salvar", {{"id", dono}, {"ciot", "111111111111"}});
    EXPECT_EQ(proprio["status"], "success") << proprio;
    EXPECT_EQ(Scalar(fmt::format("SELECT rodo_ciot FROM mdfe.mdfe WHERE id = {}", dono)), "111111111111");
}

TEST_F(TMDFeCIOT, ACIOTRequestAndASendOfOneDraftNeverMeet) {
    Configurar();
    const int id = Documento("L");
    Operacao(id, R"({"transporte":"contratado"})");
    // While the CIOT request is out, the send is refused and nothing reaches the service.
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Held(TFakeVexaFiscal::Ok({{"ciot", "123456789012"}})));
    ordered_json ciot;
    // Runs in its own thread because the command does not return until the held reply is released.
    std::thread pedido([&] { ciot = Request(Alfa, "mdfe.gerar_ciot", {{"id", id}}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the service has received the request, so the send below surely falls in the time
    // between request and reply. The 30 second deadline keeps a failure from hanging the test.
    while (Fake.Count("/mdfe/gerar-ciot") < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Fake.Count("/mdfe/gerar-ciot"), 1u);
    // A second session for company 1 makes the send while Alfa's call is still open.
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, Fake.Url(), 2);
    const ordered_json envio = Request(outra, "mdfe.enviar", {{"id", id}});
    EXPECT_EQ(envio["status"], "error");
    EXPECT_NE(envio["message"].get<std::string>().find("MDF-e em processamento"), std::string::npos) << envio;
    // The release must come before join, which would otherwise wait for a reply that is being
    // held.
    Fake.ReleaseHeld();
    pedido.join();
    EXPECT_EQ(ciot["status"], "success") << ciot;
    // The "t" says that em_processamento is NULL again: the mark that refused the send is cleared
    // once the code is stored.
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT concat_ws('|', rodo_ciot, em_processamento IS NULL) FROM mdfe.mdfe WHERE id = {}", id)
        ),
        "123456789012|t"
    );
    EXPECT_EQ(Fake.Count("/mdfe/enviar"), 0u);

    // A CIOT request whose outcome is unknown keeps the send refused until the operation is confirmed.
    const int outro = Documento("L");
    Operacao(outro, R"({"transporte":"contratado"})");
    // The connection closes without a reply. The service may have acted on the request, so the
    // guard remains pending.
    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Closed());
    EXPECT_EQ(Request(Alfa, "mdfe.gerar_ciot", {{"id", outro}})["status"], "error");
    EXPECT_EQ(Guarda(outro), "pendente|");
    EXPECT_EQ(
        Request(Alfa, "mdfe.enviar", {{"id", outro}})["message"],
        "mdfe.enviar: Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Consulte a operação CIOT "
        "antes de transmitir o MDF-e."
    );
    EXPECT_EQ(Fake.Count("/mdfe/enviar"), 0u);

    // Nor is the document the request described changed, binned, restored or copied meanwhile.
    const std::string condutor =
        Scalar(fmt::format("INSERT INTO mdfe.mdfe_condutor (idmdfe, nome) VALUES ({}, 'M') RETURNING id", outro));
    // A document in the bin, the starting point for mdfe.restaurar. It gets a pending guard of its
    // own below, because the refusal looks at the document being restored.
    const int naLixeira = Documento("X");
    Db().Exec(fmt::format("INSERT INTO mdfe.efrete_operacao (idemp, idmdfe) VALUES (1, {})", naLixeira));
    // Packs what the commands below could alter into one text: the whole row of the draft, the
    // status of the binned document, the number of documents, the drivers' names and the number of
    // trailers. A copy would show in the document count, a new driver in the names.
    const std::string estado = fmt::format(
        "SELECT concat_ws('|', (SELECT row_to_json(m)::text FROM mdfe.mdfe m WHERE id = {0}), (SELECT status FROM "
        "mdfe.mdfe WHERE id = {1}), (SELECT count(*) FROM mdfe.mdfe), (SELECT string_agg(nome, ',') FROM "
        "mdfe.mdfe_condutor), (SELECT count(*) FROM mdfe.mdfe_veic_reboque))",
        outro,
        naLixeira
    );
    const std::string antes = Scalar(estado);
    const struct {
        const char* Command;
        ordered_json Data;
    } writes[] = {
        {"mdfe.salvar", {{"id", outro}, {"placa", "ZZZ9Z99"}, {"rntrc", "87654321"}}},
        {"mdfe.condutor.inserir", {{"idmdfe", outro}, {"nome", "N"}, {"cpf", "12345678909"}}},
        {"mdfe.condutor.excluir", {{"id", std::stoi(condutor)}}},
        {"mdfe.reboque.inserir", {{"idmdfe", outro}, {"placa", "ZZZ9Z99"}}},
        {"mdfe.excluir", {{"id", outro}}},
        {"mdfe.restaurar", {{"id", naLixeira}}},
        {"mdfe.duplicar", {{"id", outro}}},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(c.Command);
        const ordered_json w = Request(Alfa, c.Command, c.Data);
        EXPECT_EQ(w["status"], "error");
        // Compared at the end of the message, which leaves room for a prefix such as the command
        // name seen in the mdfe.enviar answer above.
        EXPECT_TRUE(w["message"].get<std::string>().ends_with(
            "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Consulte a operação CIOT antes de "
            "alterar os dados da operação."
        )) << w;
    }
    // Compared once after the loop, so a write by one of the commands shows here even if its
    // answer was an error.
    EXPECT_EQ(Scalar(estado), antes);
}

TEST_F(TMDFeCIOT, ARequestAwaitingItsOutcomeIsSettledByItsQuery) {
    Configurar();
    const int id = Documento("L");
    Operacao(id, R"({"transporte":"contratado"})");
    // A draft for which nothing was requested. There is nothing to settle, so the query is refused
    // without a call to the service.
    const int semPedido = Documento("L");
    EXPECT_EQ(
        Request(Alfa, "mdfe.consultar_ciot", {{"id", semPedido}})["message"],
        "Nenhuma solicitação de CIOT aguarda retorno para este MDF-e."
    );
    // A document of company 2 is reported as not found, just as in the other commands.
    const int deOutraEmpresa = std::stoi(Scalar("INSERT INTO mdfe.mdfe (idemp, status) VALUES (2, 'L') RETURNING id"));
    EXPECT_EQ(
        Request(Alfa, "mdfe.consultar_ciot", {{"id", deOutraEmpresa}})["message"], "MDF-e não encontrado nesta empresa."
    );
    EXPECT_EQ(Fake.Count("/mdfe/consultar-ciot"), 0u);

    Fake.Reply("/mdfe/gerar-ciot", TFakeVexaFiscal::Closed());
    EXPECT_EQ(Request(Alfa, "mdfe.gerar_ciot", {{"id", id}})["status"], "error");
    ASSERT_EQ(Guarda(id), "pendente|");
    // Kept to compare with the queries below, which must describe the same operation to the
    // service.
    const ordered_json enviado = Fake.LastBody("/mdfe/gerar-ciot");
    // Codes other MDF-e of the tenant hold, in this company and in another.
    Documento("L", "rodo_ciot = '999999999999'");
    Db().Exec("INSERT INTO mdfe.mdfe (idemp, status, rodo_ciot) VALUES (2, 'L', '888888888888')");

    // Replies that must leave the guard pending and the document unchanged. The mismatch case adds
    // 1000 to the id to name another document. The last case names the right document, as text, so
    // its refusal comes from the code already being in use.
    const struct {
        const char* Name;
        TFakeReply Reply;
        const char* Message;  // nullptr: the channel's own words
    } naoGravam[] = {
        {"the service's error",
         TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "Operação não localizada"}}),
         "Operação não localizada"},
        {"the connection closed", TFakeVexaFiscal::Closed(), nullptr},
        {"eleven digits",
         TFakeVexaFiscal::Ok({{"ciot", "12345678901"}}),
         "Retorno sem CIOT válido; consulte a operação no portal CIOT."},
        {"a letter", TFakeVexaFiscal::Ok({{"ciot", "12345678901A"}}), "CIOT inválido no retorno do serviço."},
        {"another MDF-e named",
         TFakeVexaFiscal::Ok({{"ciot", "123456789012"}, {"mdfe_id", id + 1000}}),
         "Retorno do serviço CIOT fala de outro MDF-e; nada foi gravado. Consulte a operação CIOT."},
        {"another MDF-e's code",
         TFakeVexaFiscal::Ok({{"ciot", "999999999999"}}),
         "CIOT 999999999999 já registrado em outro MDF-e; nada foi gravado. Consulte a operação no portal CIOT."},
        {"another company's MDF-e's code",
         TFakeVexaFiscal::Ok({{"ciot", "888888888888"}, {"mdfe_id", std::to_string(id)}}),
         "CIOT 888888888888 já registrado em outro MDF-e; nada foi gravado. Consulte a operação no portal CIOT."},
    };
    // COALESCE keeps the first place filled. Without it a NULL code would be skipped by concat_ws
    // and the result would be "t" instead of "|t".
    const std::string estado = fmt::format(
        "SELECT concat_ws('|', COALESCE(rodo_ciot, ''), em_processamento IS NULL) FROM mdfe.mdfe WHERE id = {}", id
    );
    for (const auto& c : naoGravam) {
        SCOPED_TRACE(c.Name);
        Fake.Reply("/mdfe/consultar-ciot", c.Reply);
        const ordered_json r = Request(Alfa, "mdfe.consultar_ciot", {{"id", id}});
        EXPECT_EQ(r["status"], "error");
        // For a closed connection the text comes from the transport, so the status alone is
        // checked.
        if (c.Message) {
            EXPECT_EQ(r["message"], c.Message);
        }
        EXPECT_EQ(Guarda(id), "pendente|");
        EXPECT_EQ(Scalar(estado), "|t");
        // The query carries the identity the request carried.
        const ordered_json consulta = Fake.LastBody("/mdfe/consultar-ciot");
        // Compares member by member, so that the two bodies may differ elsewhere.
        for (const char* membro : {"efrete", "provider", "documento", "operacao", "mdfe_id"})
            EXPECT_EQ(consulta[membro], enviado[membro]) << membro;
    }
    EXPECT_NE(ReadServerLog().find("retorno não gravado (CIOT de outro MDF-e)"), std::string::npos);
    // After the failed queries the outcome is still unknown, so transmission must still be
    // refused.
    EXPECT_EQ(Request(Alfa, "mdfe.enviar", {{"id", id}})["status"], "error");
    EXPECT_EQ(Fake.Count("/mdfe/enviar"), 0u);

    // Names the right document and a code that is free, which is what it takes to settle the
    // request. The guard and the document are then updated together.
    Fake.Reply("/mdfe/consultar-ciot", TFakeVexaFiscal::Ok({{"ciot", "123456789012"}, {"mdfe_id", id}}));
    const ordered_json r = Request(Alfa, "mdfe.consultar_ciot", {{"id", std::to_string(id)}});
    ASSERT_EQ(r["status"], "success") << r;
    EXPECT_EQ(r["message"], "CIOT confirmado pela consulta e salvo no MDF-e.");
    EXPECT_EQ(Guarda(id), "gerado|123456789012");
    EXPECT_EQ(Scalar(estado), "123456789012|t");
    // Settled, it is answered from the document and the request is no more.
    const size_t consultas = Fake.Count("/mdfe/consultar-ciot");
    const ordered_json outra = Request(Alfa, "mdfe.consultar_ciot", {{"id", id}});
    EXPECT_EQ(outra["data"]["ciot"], "123456789012");
    // The count has not moved: the second query was answered from the stored code.
    EXPECT_EQ(Fake.Count("/mdfe/consultar-ciot"), consultas);
    // One generation call in the whole test, so the queries did not issue the operation again.
    EXPECT_EQ(Fake.Count("/mdfe/gerar-ciot"), 1u);
}

TEST_F(TMDFeCIOT, TwoQueriesAtOnceNeverGiveOneCIOTToTwoDocuments) {
    Configurar();
    const std::string outra = Sessions->CreateSessionForUser("outra-" + Name(), 1, 1, "", Name(), Name());
    PointAt(outra, Fake.Url(), 2);
    const int primeiro = Documento("L");
    const int segundo = Documento("L");
    // Puts both documents directly into the pending state, without a generation call.
    for (const int id : {primeiro, segundo}) {
        Operacao(id, R"({"transporte":"contratado"})");
        Db().Exec(fmt::format("INSERT INTO mdfe.efrete_operacao (idemp, idmdfe) VALUES (1, {})", id));
    }
    // The service gives the same code to both queries, which creates the conflict under test.
    Fake.Reply("/mdfe/consultar-ciot", TFakeVexaFiscal::Ok({{"ciot", "555555555555"}}));
    // Both replies are in before either is stored.
    Db().ExecScript("BEGIN");
    // The test takes the lock that storing a code needs and holds it until its transaction ends.
    // Both commands can then get their replies but cannot store them.
    Db().Exec("SELECT pg_advisory_xact_lock(hashtext('mdfe.ciot'), 0)");
    ordered_json a, b;
    std::thread ta([&] { a = Request(Alfa, "mdfe.consultar_ciot", {{"id", primeiro}}); });
    std::thread tb([&] { b = Request(outra, "mdfe.consultar_ciot", {{"id", segundo}}); });
    // Continues once two sessions are waiting for the lock, which proves that both have their
    // reply. Committing earlier could let one finish before the other had started to store.
    WaitForAdvisoryWaiters(2);
    Db().ExecScript("COMMIT");
    ta.join();
    tb.join();
    EXPECT_EQ(Fake.Count("/mdfe/consultar-ciot"), 2u);
    // One succeeds and the other fails. Which one gets the lock first is open, so the test
    // compares the two answers and does not name a winner.
    EXPECT_NE(a["status"], b["status"]) << a << b;
    EXPECT_EQ(Scalar("SELECT count(*) FROM mdfe.mdfe WHERE rodo_ciot = '555555555555'"), "1");
    // Sorting by state gives the same text whichever document won. The loser keeps a pending guard
    // with an empty code, so it can still be queried.
    EXPECT_EQ(
        Scalar("SELECT string_agg(estado || ':' || ciot, ',' ORDER BY estado) FROM mdfe.efrete_operacao"),
        "gerado:555555555555,pendente:"
    );
}
}  // namespace
