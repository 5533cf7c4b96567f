/*
 * Runs the fiscal gateway against a scripted HTTP server and checks three things: the body that
 * leaves, the answer that comes back and what reaches the log. The fixture gives three service
 * paths a success reply and points two company sessions at that server. Tests enter either through
 * ProxyFiscal, which completes the caller's JSON object in place before posting it, or through
 * Request, which goes by command name and router. A test that needs another reply scripts the path
 * again before its call, and the server's list of received requests shows whether something was
 * sent.
 */
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "core/uAnswerBounds.hpp"
#include "support/FiscalDb.hpp"

namespace {
// Shared success reply. Its message and cStat are checked field by field in RepliesOverTheWire, so
// a change here must be made there too.
const std::string kOk = R"({"status":"success","message":"Serviço em operação","data":{"cStat":107}})";

class TFiscalGateway : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        Fake.Script("/api/v1/nfe/verificar-servico", {200, kOk});
        Fake.Script("/api/v1/nfe/consultar", {200, kOk});
        Fake.Script("/api/v1/nfe/danfe", {200, kOk});
        // With an address stored in the session, these tests do not depend on VEXAFISCAL_URL,
        // which applies when a session has none.
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
    }

    // Parses the newest body with its key order kept, and gives a null value when nothing was
    // received. A null contains no keys, so a test for an absent key also needs proof that a
    // request arrived, such as the status or the request count.
    ordered_json LastBody() {
        const std::vector<TFakeRequest> seen = Fake.Requests();
        return seen.empty() ? ordered_json() : ordered_json::parse(seen.back().Body);
    }

    TFakeHttpServer Fake;
};

struct TGatewayEnvelopeCase {
    const char* Name;
    // A pointer, because the tokens live in the fixture or in the test body; they must outlive the
    // table of cases.
    const std::string* Token;
    const char* Path;
    ordered_json Params;
    ordered_json Body;  // exactly what the service receives, in order
};

TEST_F(TFiscalGateway, EnvelopeAddsOnlyAbsentKeysInOrder) {
    // Draft 10 stores environment 1, draft 11 stores none and draft 12 belongs to company 3. For a
    // session of company 1 the three nfe_id cases therefore expect 1, 2 and 2.
    Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj) VALUES (3, 'OUTRO GRUPO', '');
INSERT INTO nfe.nfe (id, idemp, tpamb) VALUES (10, 1, 1), (11, 1, NULL), (12, 3, 1);
)sql");
    // The session is for company 9, for which this test inserts no row. The envelope then carries
    // just tenant_id 9 and ambiente 0.
    const std::string semLinha = Session(1, 9);
    PointAt(semLinha, Fake.Url());
    // The order of these keys is part of the expectation, since the body is compared as text.
    const ordered_json company = {
        {"tenant_id", 1},
        {"cert_base64", "MIICERT-ALFA"},
        {"cert_senha", "senha-cert-alfa"},
        {"uf", "SP"},
        {"cnpj", "11222333000181"},
        {"csc_id", "000001"},
        {"csc_token", "TOKEN-CSC-ALFA"}};
    // Appends the keys of rest after those of first. A key already in first keeps its position and
    // takes the new value, so with({tpamb}, company) yields tpamb, then tenant_id and the rest.
    const auto with = [&](ordered_json first, const ordered_json& rest) {
        for (const auto& [k, v] : rest.items()) first[k] = v;
        return first;
    };
    // In the second case the request lists cnpj first, yet the expected body starts with
    // tenant_id. Overwriting the values where they stand would keep cnpj in front and fail, so the
    // replaced keys have to move to the company's order. A given ambiente behaves differently: 1
    // sent together with tpamb 2 stays 1 and stays first.
    const TGatewayEnvelopeCase cases[] = {
        {"company values and its environment",
         &Alfa,
         "/nfe/verificar-servico",
         ordered_json::object(),
         with(company, {{"ambiente", 2}})},
        {"the company's values replace the request's, tenant always the session's",
         &Alfa,
         "/nfe/verificar-servico",
         {{"cnpj", "99"}, {"tenant_id", 7}, {"csc_token", ""}, {"uf", "RJ"}, {"cert_base64", "OUTRO"}},
         with(company, {{"ambiente", 2}})},
        {"tpamb gives the environment and stays",
         &Alfa,
         "/nfe/consultar",
         {{"tpamb", 1}},
         with({{"tpamb", 1}}, with(company, {{"ambiente", 1}}))},
        {"tpamb not a number gives 2",
         &Alfa,
         "/nfe/consultar",
         {{"tpamb", "x"}},
         with({{"tpamb", "x"}}, with(company, {{"ambiente", 2}}))},
        {"nfe_id reads the draft",
         &Alfa,
         "/nfe/consultar",
         {{"nfe_id", 10}},
         with({{"nfe_id", 10}}, with(company, {{"ambiente", 1}}))},
        {"draft without environment gives 2",
         &Alfa,
         "/nfe/consultar",
         {{"nfe_id", "11"}},
         with({{"nfe_id", "11"}}, with(company, {{"ambiente", 2}}))},
        {"another company's draft is not read",
         &Alfa,
         "/nfe/consultar",
         {{"nfe_id", 12}},
         with({{"nfe_id", 12}}, with(company, {{"ambiente", 2}}))},
        {"ambiente sent unchanged",
         &Alfa,
         "/nfe/consultar",
         {{"ambiente", 1}, {"tpamb", 2}},
         with({{"ambiente", 1}, {"tpamb", 2}}, company)},
        {"no certificate: no certificate keys",
         &Beta,
         "/nfe/danfe",
         ordered_json::object(),
         {{"tenant_id", 2}, {"ambiente", 1}}},
        {"no company row: environment 0",
         &semLinha,
         "/nfe/verificar-servico",
         ordered_json::object(),
         {{"tenant_id", 9}, {"ambiente", 0}}},
    };
    for (const TGatewayEnvelopeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy, because the call adds keys to the object it is given and the table is const.
        ordered_json params = c.Params;
        // The last argument is the read time-out in milliseconds; StalledReplyEndsAtTheReadTimeOut
        // sees the same number quoted in the message.
        const TServerResponse r = Fiscal(*c.Token)->ProxyFiscal(c.Path, params, 20000);
        EXPECT_EQ(r.Status, rsSuccess) << r.Message;
        const TFakeRequest seen = Fake.Requests().back();
        EXPECT_EQ(seen.Method, "POST");
        EXPECT_EQ(seen.Path, std::string("/api/v1") + c.Path);
        EXPECT_EQ(seen.Header("content-type"), "application/json");
        EXPECT_EQ(seen.Header("accept"), "application/json");
        // Comparing the dumped text also pins key order and value types: nfe_id "11" must leave as
        // a string and 10 as a number.
        EXPECT_EQ(seen.Body, c.Body.dump());
        EXPECT_EQ(params, c.Body);  // the caller's object is changed in place
    }
}

// For /nfe/consultar the environment must come from ambiente, tpamb or nfe_id. The service status
// and DANFE paths accept a body without them and use the company's environment, as the envelope
// cases show.
TEST_F(TFiscalGateway, UndeterminedEnvironmentSendsNothing) {
    ordered_json params = {{"chave", "x"}};
    try {
        Fiscal(Alfa)->ProxyFiscal("/nfe/consultar", params, 20000);
        // Reached when the call returns normally. It records the failure and lets the checks below
        // run as well.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "[Fiscal] ProxyFiscal: ambiente não determinado para /nfe/consultar — certifique-se de que nfe_id ou "
            "tpamb estejam em AParams"
        );
    }
    EXPECT_TRUE(Fake.Requests().empty());
    // Through the router a query names a document of the company, whose environment is stored: a key it does not
    // hold is refused before the envelope is built.
    const ordered_json r = Request(Alfa, "fiscal.consultar", {{"chave", "x"}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Documento não encontrado");
    EXPECT_TRUE(Fake.Requests().empty());
}

TEST_F(TFiscalGateway, RepliesOverTheWire) {
    // Scripting a path again replaces the reply set in SetUp. The body claims success while the
    // HTTP status is 422, so the case shows that the HTTP status decides the outcome, while the
    // service's message and data are still passed on.
    Fake.Script("/api/v1/nfe/consultar", {422, R"({"status":"success","message":"Rejeição","data":{"cStat":539}})"});
    Fake.Script("/api/v1/nfe/danfe", {502, "<html>Bad Gateway</html>", "text/html"});
    ordered_json p1 = {{"tpamb", 2}};
    const TServerResponse rejected = Fiscal(Alfa)->ProxyFiscal("/nfe/consultar", p1, 20000);
    EXPECT_EQ(rejected.Status, rsError);
    EXPECT_EQ(rejected.Message, "VexaFiscal HTTP 422: Rejeição");
    EXPECT_EQ(rejected.Data, ordered_json({{"cStat", 539}}));
    ordered_json p2;
    p2 = ordered_json::object();
    const TServerResponse html = Fiscal(Alfa)->ProxyFiscal("/nfe/danfe", p2, 20000);
    // rfind with position 0 is a prefix test. The remainder is the parser's own wording and is not
    // pinned. A 502 page that is not JSON is thus reported as a parse failure.
    EXPECT_EQ(html.Message.rfind("Erro ao parsear resposta do VexaFiscal: ", 0), 0u) << html.Message;

    // The command is written in mixed case here and in lower case further down, and both are
    // served.
    const ordered_json ok = Request(Alfa, "Fiscal.VerificarServico", ordered_json::object());
    EXPECT_EQ(ok["status"], "success");
    EXPECT_EQ(ok["message"], "Serviço em operação");
    EXPECT_EQ(ok["data"]["cStat"], 107);
    // The request held no modelo, so the command added the number 55 before sending.
    EXPECT_EQ(LastBody()["modelo"], 55);
    EXPECT_EQ(Request(Alfa, "fiscal.verificarservico", {{"modelo", "65"}})["status"], "success");
    EXPECT_EQ(LastBody()["modelo"], "65");  // a present key is sent as received
}

// Parsed, a reply of small values takes many times its text: it counts against what a request may hold, so a reply
// of 300 000 zeros (600 KB, about 20 MB once parsed) is refused unparsed, and the next request is served.
TEST_F(TFiscalGateway, RepliesOfManySmallValuesCountAgainstTheRequestsBudget) {
    std::string zeros = R"({"status":"ok","data":{"a":[0)";
    // The opening text already holds one zero, so the loop starts at 1 and adds 299 999 more. The
    // closing brackets come with the script call below.
    for (int i = 1; i < 300000; ++i) zeros += ",0";
    Fake.Script("/api/v1/nfe/verificar-servico", {200, zeros + "]}}"});
    const ordered_json refused = Request(Alfa, "fiscal.verificarservico", ordered_json::object());
    EXPECT_EQ(refused["status"], "error");
    // Looks for the shared size text, so that an error with another cause does not pass as this
    // refusal. The dump is cut to 300 characters to keep a failure readable.
    EXPECT_NE(refused.value("message", "").find(kParsedTooLarge), std::string::npos) << refused.dump().substr(0, 300);
    Fake.Script("/api/v1/nfe/verificar-servico", {200, kOk});
    EXPECT_EQ(Request(Alfa, "fiscal.verificarservico", ordered_json::object())["status"], "success");
}

TEST_F(TFiscalGateway, StalledReplyEndsAtTheReadTimeOut) {
    // The fourth field makes the server hold the reply back, so the call has to be ended by the
    // 300 ms limit passed below rather than by an answer.
    Fake.Script("/api/v1/nfe/verificar-servico", {200, kOk, "application/json", true});
    ordered_json params = ordered_json::object();
    const TServerResponse r = Fiscal(Alfa)->ProxyFiscal("/nfe/verificar-servico", params, 300);
    EXPECT_EQ(r.Status, rsError);
    EXPECT_EQ(r.Message.rfind("VexaFiscal indisponível: ", 0), 0u) << r.Message;
    EXPECT_NE(r.Message.find("(URL: " + Fake.Url() + "/api/v1/nfe/verificar-servico)"), std::string::npos) << r.Message;
    // The read time-out ended it, once connected (not the connect budget added to it).
    EXPECT_NE(r.Message.find("nenhum dado em 300 ms"), std::string::npos) << r.Message;
}

TEST_F(TFiscalGateway, RefusedConnectionNamesThePeer) {
    // Obtains a port that refuses connections. The zeroed address asks the system for a free port,
    // getsockname reads back which one it gave, and the socket is closed without ever listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The port is stored in network byte order and must be converted before it is printed into the
    // address.
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::close(fd);  // nobody listens there now
    PointAt(Alfa, closed);
    const ordered_json r = Request(Alfa, "fiscal.verificarservico", ordered_json::object());
    EXPECT_EQ(r["status"], "error");
    const std::string msg = r["message"];
    EXPECT_EQ(msg.rfind("VexaFiscal indisponível: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("(URL: " + closed + "/api/v1/nfe/verificar-servico)"), std::string::npos) << msg;
}

TEST_F(TFiscalGateway, AddressRules) {
    // No session address: VEXAFISCAL_URL without its trailing blanks, else the loopback.
    const std::string semEndereco = Session(1, 1);
    // Holds while VEXAFISCAL_URL is unset or blank at this point, which is why the variable is set
    // further down.
    EXPECT_EQ(Fiscal(semEndereco)->VexaFiscalURL(), "http://127.0.0.1:8001");
    EXPECT_EQ(Fiscal(semEndereco)->Ambiente(), 2);
    ::setenv("VEXAFISCAL_URL", "http://fiscal.interno:9000 \t\r\n", 1);
    EXPECT_EQ(Fiscal(semEndereco)->VexaFiscalURL(), "http://fiscal.interno:9000");
    ::setenv("VEXAFISCAL_URL", "   ", 1);
    // A value made of blanks counts as no address, so the loopback default returns.
    EXPECT_EQ(Fiscal(semEndereco)->VexaFiscalURL(), "http://127.0.0.1:8001");
    // The session's own address (older auth form) wins, trimmed, with its environment.
    ::setenv("VEXAFISCAL_URL", "http://fiscal.interno:9000", 1);
    // The third argument is the session's environment. It replaces the 2 seen above, and the
    // blanks around the address are dropped.
    PointAt(semEndereco, "  " + Fake.Url() + " ", 1);
    EXPECT_EQ(Fiscal(semEndereco)->VexaFiscalURL(), Fake.Url());
    EXPECT_EQ(Fiscal(semEndereco)->Ambiente(), 1);

    // A per-call address is taken out of the body and only ever names the address already chosen.
    TFakeHttpServer elsewhere({200, kOk});
    // The second server would also answer with success, so the status alone cannot show where a
    // request went. The request lists checked after the loop do.
    const struct {
        const char* Name;
        ordered_json Url;
    } cases[] = {
        {"same address with a trailing blank", Fake.Url() + " "},
        {"another address", elsewhere.Url()},
        {"not a string", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json params = {{"vexafiscal_url", c.Url}, {"tpamb", 2}};
        const TServerResponse r = Fiscal(Alfa)->ProxyFiscal("/nfe/consultar", params, 20000);
        EXPECT_EQ(r.Status, rsSuccess) << r.Message;
        EXPECT_FALSE(LastBody().contains("vexafiscal_url"));
        EXPECT_FALSE(params.contains("vexafiscal_url"));
    }
    // One request for each of the three cases. The VexaFiscalURL and Ambiente calls above send
    // nothing, so they do not add to the count.
    EXPECT_EQ(Fake.Requests().size(), 3u);
    EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(TFiscalGateway, SecretsReachNeitherLogNorAnswer) {
    // Lets debug lines into the log file, so that the search for secrets covers the most detailed
    // output too.
    Logger().SetFileMinLevel(llDebug);
    Fake.Script("/api/v1/nfe/verificar-servico", {500, R"({"detail":"falhou"})"});
    const std::string line = Line(Alfa, "fiscal.verificarservico", {{"x", 1}});
    ordered_json params = {{"tpamb", 2}};
    Fiscal(Alfa)->ProxyFiscal("/nfe/consultar", params, 20000);
    // Document 0 means no document: the context is filled from the company alone, certificate
    // included, which gives the logging call below real secrets to leave out.
    const TFiscalContext ctx = Fiscal(Alfa)->CriarContextoFiscal(0, 65);
    TCommandFiscal::LogContextoFiscal(ctx);
    for (const char* secret : {"MIICERT-ALFA", "senha-cert-alfa", "TOKEN-CSC-ALFA", "senha-smtp-alfa"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(line.find(secret), std::string::npos);
        EXPECT_EQ(CountInLog(secret), 0);
    }
    // These two lines must be present. Without them the zero counts above would also pass on an
    // empty log. UF and CNPJ may be logged.
    EXPECT_GT(CountInLog("[Fiscal] HTTP ERRO 500"), 0);
    EXPECT_GT(CountInLog("[Fiscal] CarregarEmpresa | empresa=1 | UF=SP | CNPJ=11222333000181"), 0);
}

// A service that echoes what it was sent never brings the company's secrets back to the user or the log: the
// certificate (or any 16-character run of it), its password, the CSC and the mail password read "[PROTEGIDO]",
// while the documents of the reply's data are kept as sent.
TEST_F(TFiscalGateway, ARepliesEchoOfTheCompanysSecretsIsMasked) {
    // The certificate has three stretches, of 4, 20 and then the remaining characters, so offset
    // 24 is where the third one starts. The message echoes 20 characters from there, more than the
    // 16 that trigger masking.
    const std::string cert = "MIGQ" + std::string(20, 'Z') + "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa";
    Db().ExecScript("UPDATE public.empresa SET cert_base64 = '" + cert + "' WHERE cod = 1");
    const std::string eco = "ECHO cert=" + cert.substr(24, 20) + " senha=senha-cert-alfa csc=TOKEN-CSC-ALFA";
    const ordered_json resposta = {
        {"status", "error"},
        {"message", eco},
        {"data", {{"erro", "smtp senha-smtp-alfa"}, {"xml", "<X509>" + cert.substr(4, 30) + "</X509>"}}}};
    const struct {
        const char* Command;
        const char* Path;
    } casos[] = {
        {"nfe.verificarservico", "/api/v1/nfe/verificar-servico"},
        {"cte.status_servico", "/api/v1/cte/verificar-servico"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Command);
        Fake.Script(c.Path, {400, resposta.dump()});
        const ordered_json r = Request(Alfa, c.Command, ordered_json::object());
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_NE(
            r.value("message", "").find("ECHO cert=[PROTEGIDO] senha=[PROTEGIDO] csc=[PROTEGIDO]"), std::string::npos
        ) << r.dump();
        // The answer may come without data, so the field is checked where it is returned. Free
        // text inside data is masked like the message.
        if (r.contains("data") && r["data"].contains("erro")) {
            EXPECT_EQ(r["data"]["erro"], "smtp [PROTEGIDO]");
        }
        // These 30 characters of the certificate are long enough to be masked, but they stand in a
        // document, which must come back unaltered.
        if (r.contains("data") && r["data"].contains("xml")) {
            EXPECT_EQ(r["data"]["xml"], "<X509>" + cert.substr(4, 30) + "</X509>");
        }
        // The first entry is a run of exactly 16 characters. The XML above holds just the first 10
        // characters of that stretch (offsets 24 to 33), so it cannot cause a match here.
        for (const std::string& secret :
             {cert.substr(24, 16),
              std::string("senha-cert-alfa"),
              std::string("TOKEN-CSC-ALFA"),
              std::string("senha-smtp-alfa")}) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(r.value("message", "").find(secret), std::string::npos);
            EXPECT_EQ(CountInLog(secret), 0);
        }
    }
    // Masking works on the reply; the stored certificate must be unchanged.
    EXPECT_EQ(Scalar("SELECT cert_base64 FROM public.empresa WHERE cod = 1"), cert);
}

// The refusal repeats the command exactly as it was typed, capitals included, and nothing is sent
// to the service.
TEST_F(TFiscalGateway, UnknownFiscalCommands) {
    for (const char* command :
         {"fiscal.assinatura", "Fiscal.Documento.Excluir", "fiscal.documento", "fiscal.reenviar"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(Alfa, command, ordered_json::object());
        EXPECT_EQ(r["status"], "invalid_command");
        EXPECT_EQ(r["message"], std::string("Comando Fiscal não reconhecido: ") + command);
    }
    EXPECT_TRUE(Fake.Requests().empty());
}

TEST_F(TFiscalGateway, ContextFromCompanyAndDocument) {
    // Setting operacional to 'true' moves company 1 from environment 2 to 1, which is what the
    // fallback cases below expect. The series ' 3 ' is text with blanks and must be read as 3.
    Db().ExecScript(R"sql(
INSERT INTO nfe.nfe (id, idemp, tpamb, serie) VALUES (20, 1, 2, 4), (21, 1, NULL, NULL), (22, 2, 1, 7);
INSERT INTO cte.cte (id, idemp, ambiente, serie) VALUES (30, 1, 1, ' 3 '), (31, 2, 2, '9');
UPDATE public.empresa SET operacional = 'true' WHERE cod = 1;
)sql");
    // The model selects the table: 57 reads cte.cte, 55 and 65 read nfe.nfe. A series of 1 means
    // the document was found without one, while 0 means that no document of this company was
    // found.
    const struct {
        const char* Name;
        int Doc, Modelo, TpAmb, Serie;
    } cases[] = {
        {"the document's environment wins", 20, 55, 2, 4},
        {"null environment and series: company's and 1", 21, 65, 1, 1},
        {"another company's document: company and 0", 22, 55, 1, 0},
        {"no document", 0, 55, 1, 0},
        {"CT-e row", 30, 57, 1, 3},
        {"another company's CT-e", 31, 57, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TFiscalContext ctx = Fiscal(Alfa)->CriarContextoFiscal(c.Doc, c.Modelo);
        EXPECT_EQ(ctx.TpAmb, c.TpAmb);
        EXPECT_EQ(ctx.Serie, c.Serie);
        EXPECT_EQ(ctx.CertBase64, "MIICERT-ALFA");
        EXPECT_EQ(ctx.EmpresaNome, "Alfa");
    }
    // A client's "tpamb" 1 for a document stored in homologation is sent as "ambiente" 2 without "tpamb".
    auto fiscal = Fiscal(Alfa);
    // Sent directly, tpamb 1 would give ambiente 1. The context has to be built, validated and
    // applied to the parameters before ProxyFiscal, so that the stored environment 2 replaces the
    // client's.
    ordered_json params = {{"tpamb", 1}, {"nfe_id", 20}};
    const TFiscalContext ctx = fiscal->CriarContextoFiscal(20, 55);
    TCommandFiscal::ValidarContextoFiscal(ctx);
    TCommandFiscal::AplicarContextoEmParams(ctx, params);
    EXPECT_EQ(fiscal->ProxyFiscal("/nfe/consultar", params, 20000).Status, rsSuccess);
    EXPECT_EQ(LastBody()["ambiente"], 2);
    EXPECT_FALSE(LastBody().contains("tpamb"));
    // A company without a certificate fails the check although the document exists.
    try {
        // Document 22 belongs to Beta's own company, so the missing certificate is what makes the
        // check fail.
        TCommandFiscal::ValidarContextoFiscal(Fiscal(Beta)->CriarContextoFiscal(22, 55));
        ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "[FiscalContext] Certificado digital não encontrado para esta empresa");
    }
}
}  // namespace
