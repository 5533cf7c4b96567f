/*
 * Tests the client of the VexaTEF payment service and the tef commands built on it. The first
 * tests need no database; TTefTest then sends commands to a fake HTTP service and compares the
 * answer, the requests the fake received and the journal row in financeiro.tef_transacao. Their
 * common rule is about money that may have moved: when a reply does not settle a charge, its row
 * becomes unknown with requires_recovery set, and a query or a recovery must decide before another
 * finishing call goes out. A scripted reply stays in force for its path until it is replaced.
 */
#include <chrono>
#include <thread>

#include "fakes/FakeVexaTef.hpp"
#include "peers/uProxyTEF.hpp"
#include "sales/SalesDb.hpp"

namespace {
// One reply and what ParseResponse must make of it. Name labels the trace, Http and Body are the
// input, and the remaining fields are compared one by one.
struct TParseCase {
    const char* Name;
    long Http;
    std::string Body;
    bool Success;
    std::string Message;
    bool RequiresRecovery;
    std::string TransactionID, TransactionStatus;
    // Whether Data ends up as a JSON object. A text or a list under "data" is dropped, and so is
    // the data of an HTTP error.
    bool HasData;
};

TEST(TefParseResponse, Cases) {
    // The first id equals 2^53 + 1, which a double cannot hold, so it comes out right only if the
    // number is kept as an integer. An unknown status asks for recovery by default, and an
    // explicit requires_recovery of false turns that off. An HTTP error wins over "ok" in the
    // body: the 500 with T3 fails and keeps the id, though not the data. Status 423 gets its own
    // message prefix, even when the body has nothing to add.
    const TParseCase cases[] = {
        {"ok with data",
         200,
         R"({"status":"ok","message":"Aprovada","data":{"transaction_id":"T1","status":"authorized"}})",
         true,
         "Aprovada",
         false,
         "T1",
         "authorized",
         true},
        {"an id as a whole number is its decimal text",
         200,
         R"({"status":"ok","data":{"transaction_id":9007199254740993,"status":"authorized"}})",
         true,
         "",
         false,
         "9007199254740993",
         "authorized",
         true},
        {"an id with a fraction names no charge",
         200,
         R"({"status":"ok","data":{"transaction_id":42.5,"status":"authorized"}})",
         true,
         "",
         false,
         "",
         "authorized",
         true},
        {"unknown with HTTP 500 needs recovery",
         500,
         R"({"status":"unknown","message":"sem resposta"})",
         false,
         "sem resposta",
         true,
         "",
         "unknown",
         false},
        {"unknown with recovery false",
         200,
         R"({"status":"unknown","requires_recovery":false,"data":{"transaction_id":"T2"}})",
         false,
         "",
         false,
         "T2",
         "unknown",
         true},
        {"unknown keeps the data status",
         200,
         R"({"status":"unknown","data":{"status":"processing"}})",
         false,
         "",
         true,
         "",
         "processing",
         true},
        {"423 with detail",
         423,
         R"({"status":"error","detail":"pinpad em uso"})",
         false,
         "Terminal ocupado: pinpad em uso",
         false,
         "",
         "",
         false},
        {"423 with nothing", 423, R"({})", false, "Terminal ocupado: ", false, "", "", false},
        {"HTTP error keeps no data but names its charge",
         500,
         R"({"status":"ok","message":"falhou","data":{"transaction_id":"T3"}})",
         false,
         "VexaTEF HTTP 500: falhou",
         false,
         "T3",
         "",
         false},
        {"status in capitals is no success",
         200,
         R"({"status":"OK","message":"m"})",
         false,
         "VexaTEF retornou status=OK: m",
         false,
         "",
         "",
         false},
        {"missing status reads error",
         200,
         R"({"message":"m"})",
         false,
         "VexaTEF retornou status=error: m",
         false,
         "",
         "",
         false},
        {"empty body", 200, "", false, "VexaTEF retornou body vazio (HTTP 200)", false, "", "", false},
        {"array", 200, "[1,2]", false, "Resposta inválida do VexaTEF (não é JSON object)", false, "", "", false},
        {"data not an object", 200, R"({"status":"ok","message":"m","data":"x"})", true, "m", false, "", "", false},
        {"data an array", 200, R"({"status":"ok","data":[{"transaction_id":"T4"}]})", true, "", false, "", "", false},
    };
    for (const TParseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTefProxyResult r = TProxyTEF::ParseResponse(c.Body, c.Http);
        EXPECT_EQ(r.Success, c.Success);
        EXPECT_EQ(r.Message, c.Message);
        EXPECT_EQ(r.RequiresRecovery, c.RequiresRecovery);
        EXPECT_EQ(r.TransactionID, c.TransactionID);
        EXPECT_EQ(r.TransactionStatus, c.TransactionStatus);
        EXPECT_EQ(r.Data.is_object(), c.HasData);
    }
    // A body that is not JSON fails with the parser's position in the message, and the HTTP code
    // plays no part in that text.
    const TTefProxyResult html = TProxyTEF::ParseResponse("<html>502 Bad Gateway</html>", 502);
    EXPECT_FALSE(html.Success);
    EXPECT_EQ(html.Message, "Erro ao parsear resposta do VexaTEF: JSON malformado na posição 1");
}

// Only a readable reply within the envelope settles a charge; every other reply after the request went out leaves
// its outcome unknown. A refusal (HTTP 4xx in any JSON object, a busy terminal) is certain.
TEST(TefParseResponse, OnlyAReadableReplyWithinTheEnvelopeSettlesACharge) {
    // Unknown says whether the charge's outcome stays open after this reply. It is the expected
    // result of TefOutcomeUnknown and also decides whether ContractFault must carry a text.
    const struct {
        const char* Name;
        long Http;
        std::string Body;
        bool Unknown;
    } cases[] = {
        {"success", 200, R"({"status":"ok","data":{"transaction_id":"T1","status":"AUTHORIZED"}})", false},
        {"refusal in the envelope", 200, R"({"status":"error","message":"negada"})", false},
        {"HTTP refusal in a framework's shape", 422, R"({"detail":[{"loc":["body"]}]})", false},
        {"busy terminal", 423, R"({})", false},
        {"HTML page", 200, "<html><body>Manutenção</body></html>", true},
        {"HTML refusal page", 404, "<html>Not Found</html>", true},
        {"empty 200", 200, "", true},
        {"cut JSON", 200, R"({"status":"ok","data":{"transaction_id":"T1","sta)", true},
        {"NUL byte", 200, std::string(R"({"status":"ok",)") + '\0' + R"("data":{}})", true},
        {"array", 200, "[]", true},
        {"no status", 200, R"({"message":"m"})", true},
        {"status of a wrong type", 200, R"({"status":1})", true},
        {"status word outside the envelope", 200, R"({"status":"accepted"})", true},
        {"status in capitals", 200, R"({"status":"OK"})", true},
        {"data of a wrong type", 200, R"({"status":"ok","data":"T1"})", true},
        {"id of a wrong type", 200, R"({"status":"ok","data":{"transaction_id":true,"status":"authorized"}})", true},
        {"id with a fraction", 200, R"({"status":"ok","data":{"transaction_id":4.5,"status":"authorized"}})", true},
        {"transaction status of a wrong type",
         200,
         R"({"status":"ok","data":{"transaction_id":"T1","status":7}})",
         true},
        {"transaction status outside the vocabulary",
         200,
         R"({"status":"ok","data":{"transaction_id":"T1","status":"pwned-status"}})",
         true},
    };
    // An HTTP 4xx settles the charge as refused when its body is a JSON object of whatever shape,
    // as the 422 case shows, but the 404 with an HTML page does not. The NUL case is put together
    // from std::string pieces, since a plain literal would end at the zero byte and test a shorter
    // body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTefProxyResult r = TProxyTEF::ParseResponse(c.Body, c.Http);
        EXPECT_EQ(TefOutcomeUnknown(r), c.Unknown) << r.Message << " | " << r.ContractFault;
        // For these replies the two signs must agree: ContractFault is filled exactly when the
        // outcome is unknown.
        EXPECT_EQ(!r.ContractFault.empty(), c.Unknown);
    }
}

// Blanks and line ends around the address are trimmed, while a slash that ends it stays. An
// address that is empty after trimming falls back to the default.
TEST(TefProxy, BaseUrlTrimmedOrDefault) {
    EXPECT_EQ(TProxyTEF("  \t").BaseURL(), "http://localhost:8002");
    EXPECT_EQ(TProxyTEF("").BaseURL(), "http://localhost:8002");
    EXPECT_EQ(TProxyTEF("http://127.0.0.1:9/ \r\n").BaseURL(), "http://127.0.0.1:9/");
}

// Amounts are whole numbers of ten-thousandths: 12.5 is 125000. So 0.00004 becomes 0, which is
// still a value, while 1e300 does not fit and yields none. Rounding to cents keeps the same unit:
// 100050 (10.005) becomes 100100, and 100049 becomes 100000.
TEST(TefProxy, AmountKeepsFourDecimals) {
    EXPECT_EQ(TefAmountJSON(125000).dump(), "12.5");
    EXPECT_EQ(TefAmountJSON(100050).dump(), "10.005");
    EXPECT_EQ(TefCurrencyFromDouble(10.005), 100050);
    EXPECT_EQ(TefCurrencyFromDouble(0.00004), 0);
    EXPECT_FALSE(TefCurrencyFromDouble(1e300).has_value());
    // The journal's cents, half away from zero as its numeric column rounds.
    EXPECT_EQ(TefCurrencyToCents(100050), 100100);
    EXPECT_EQ(TefCurrencyToCents(100049), 100000);
    EXPECT_EQ(TefCurrencyToCents(-100050), -100100);
    EXPECT_EQ(TefCurrencyToCents(125000), 125000);
}

// Separates the two ways of getting no reply. After the request has gone out, silence means the
// charge may exist, so recovery is required. When the connection itself fails, nothing was sent,
// and the message says the service is unavailable.
TEST(TefProxy, AStalledStartIsUnknownAndAMissingServiceUnavailable) {
    TFakeVexaTef fake;
    fake.Script(TFakeVexaTef::kTransactions, {200, "", "", true});
    // Short time-outs: the fake never answers, so the outcome does not depend on them.
    TProxyTEF stalled(fake.Url(), {1000, 1000, 300, 300, 300});
    const TTefProxyResult r = stalled.IniciarTransacao("K", "CX", "", "", "sale", "credit", 10000, 1, "");
    // The request went out and nothing came back: the charge may exist.
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.RequiresRecovery);
    // A rfind that may match just at position 0 is a prefix test. The prefix is fixed, and the
    // text after it comes from the transport error.
    EXPECT_EQ(r.Message.rfind("VexaTEF não respondeu: ", 0), 0u) << r.Message;
    EXPECT_NE(r.Message.find("(URL: " + fake.Url() + "/api/v1/tef/transactions)"), std::string::npos) << r.Message;

    // Nothing listens on this port, so the attempt fails while connecting. The message for this
    // case must not carry the address, unlike the one above.
    TProxyTEF closed("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
    const TTefProxyResult g = closed.Health();
    EXPECT_FALSE(g.Success);
    EXPECT_EQ(g.Message.rfind("VexaTEF indisponível: ", 0), 0u) << g.Message;
    EXPECT_EQ(g.Message.find("(URL: "), std::string::npos) << g.Message;
}

// Runs tef commands against a fake service and the sales database. Fake is a member, so it is
// already listening when SetUp reads its port. Tests call Tef or Iniciar to send a command,
// Journal to read the row by its key, and Fake.Requests to see what went out.
class TTefTest : public TSalesTest {
protected:
    void SetUp() override {
        TSalesTest::SetUp();
        // ServerConfig is shared by the tests of the process, so the list is kept here and put
        // back in TearDown. Without that, a test that narrows or extends the allowed hosts would
        // change the ones after it.
        FSavedHosts = ServerConfig().TefAllowedHosts;
        // The fake's own port is allowed; saving the settings needs the configuration right.
        ServerConfig().TefAllowedHosts = {"127.0.0.1:" + std::to_string(Fake.Port())};
        // tef.config.salvar needs this right for user 1, as whom the requests of this fixture run.
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
    void TearDown() override {
        ServerConfig().TefAllowedHosts = FSavedHosts;
        TSalesTest::TearDown();
    }

    // A command of this family pointed at the fake.
    ordered_json Tef(const std::string& command, ordered_json data = ordered_json::object()) {
        // A case that brings its own address keeps it. data is taken by value, so the caller's
        // object is not changed and can be sent again.
        if (!data.contains("vexatef_url")) data["vexatef_url"] = Fake.Url();
        return Request(command, data);
    }
    // While a charge awaits a query, no finishing call goes out for it, the same one included.
    void ExpectNothingSentWhileUnknown(const std::string& txn) {
        // Called with a row in state unknown. Each of the three finishing commands must be refused
        // with the same text, and the request count must stand still, which shows that the refusal
        // comes before the network call.
        const size_t antes = Fake.Count();
        for (const char* outro : {"tef.confirmar", "tef.desfazer", "tef.cancelar"}) {
            EXPECT_EQ(
                Tef(outro, {{"transaction_id", txn}})["message"],
                "Transação TEF " + txn +
                    " em estado desconhecido — consulte tef.status antes de prosseguir: nada foi enviado"
            );
        }
        EXPECT_EQ(Fake.Count(), antes);
    }
    // Starts a charge on terminal CX01 with the smallest request that passes the checks. The
    // default of 12.5 is used where the amount does not matter.
    ordered_json Iniciar(const std::string& key, double amount = 12.5) {
        return Tef("tef.iniciar", {{"idempotency_key", key}, {"terminal_id", "CX01"}, {"amount", amount}});
    }
    // Reads one value from the row of company 1 with this key. The column may be any SQL
    // expression, and both arguments are pasted into the statement, so pass literals. In
    // PostgreSQL a NULL makes a whole || chain NULL, which is why callers wrap columns that may be
    // empty in COALESCE.
    std::string Journal(const std::string& column, const std::string& key) {
        return Sql(
            "SELECT " + column + " FROM financeiro.tef_transacao WHERE codemp = 1 AND idempotency_key = '" + key + "'"
        );
    }
    // Needs at least one request to have reached the fake. It parses the newest body, so it does
    // not suit a GET, which has none.
    ordered_json LastBody() { return ordered_json::parse(Fake.Requests().back().Body); }
    // An address on a loopback port nothing listens on, allowed by the settings.
    std::string ClosedAllowedUrl() {
        // The entry is host and port together, and TearDown drops it again with the rest of the
        // list. Allowing the address matters: otherwise the command would be refused for its host
        // before it tried to connect.
        const std::string port = std::to_string(ClosedLoopbackPort());
        ServerConfig().TefAllowedHosts.push_back("127.0.0.1:" + port);
        return "http://127.0.0.1:" + port;
    }

    TFakeVexaTef Fake;

private:
    std::vector<std::string> FSavedHosts;
};

// Follows one charge through the journal: authorised, confirmed, then thrown back to unknown. The
// service's "AUTHORIZED" reaches the caller as it was sent, while the journal stores it in lower
// case. The reply's message lands in erro_mensagem on success too, and the confirmation clears it.
TEST_F(TTefTest, StartAuthoriseConfirmKeepTheJournal) {
    Fake.Script(
        TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TX1"}, {"status", "AUTHORIZED"}}, "Aprovada")
    );
    ordered_json r = Iniciar("K1", 12.5);
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Aprovada");
    EXPECT_EQ(r["data"], (ordered_json{{"transaction_id", "TX1"}, {"status", "AUTHORIZED"}}));
    EXPECT_EQ(
        Journal("status || '|' || transaction_id || '|' || valor || '|' || erro_mensagem", "K1"),
        "authorized|TX1|12.50|Aprovada"
    );
    // The authorisation stamps its own time, and the confirmation time stays empty until the
    // second call.
    EXPECT_EQ(Journal("dtaautorizacao IS NOT NULL AND dtaconfirmacao IS NULL", "K1"), "t");

    Fake.Script(
        TFakeVexaTef::TransactionPath("TX1", "/confirm"),
        TFakeVexaTef::Ok({{"transaction_id", "TX1"}, {"status", "confirmed"}})
    );
    r = Tef("tef.confirmar", {{"transaction_id", "TX1"}, {"terminal_id", "CX01"}});
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(
        Journal("status || '|' || requires_recovery || '|' || COALESCE(erro_mensagem, '(null)')", "K1"),
        "confirmed|false|(null)"
    );
    EXPECT_EQ(Journal("dtaconfirmacao IS NOT NULL", "K1"), "t");

    // A confirmation the service cannot settle leaves the row for recovery.
    Fake.Script(
        TFakeVexaTef::TransactionPath("TX1", "/confirm"),
        TFakeVexaTef::Json(500, {{"status", "unknown"}, {"message", "timeout adquirente"}})
    );
    // The row is already confirmed, yet this confirmation is sent, and its unsettled reply moves
    // the row to unknown. The reply carried no data, so the answer has an empty transaction_id and
    // takes its transaction_status from the reply's top level.
    r = Tef("tef.confirmar", {{"transaction_id", "TX1"}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Estado desconhecido — consulte tef.status antes de prosseguir");
    EXPECT_EQ(
        r["data"],
        (ordered_json{{"requires_recovery", true}, {"transaction_id", ""}, {"transaction_status", "unknown"}})
    );
    EXPECT_EQ(
        Journal("status || '|' || requires_recovery || '|' || erro_mensagem", "K1"), "unknown|true|timeout adquirente"
    );
}

// One command and the exact request it must cause. Bodies are compared as text, so the order of
// the JSON fields counts as well as their values.
struct TBodyCase {
    const char* Name;
    const char* Command;
    ordered_json Data;
    const char* Method;
    std::string Path;
    std::string Body;  // "" for a GET
};

TEST_F(TTefTest, RequestBodiesOfEveryOperation) {
    // The query and the finishing calls look the charge up in the journal first, so Q1 must exist
    // there. Five cases share this row, so none of their replies may close the charge for the next
    // one.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'Q', 'Q1', 'CX01', 'sale', 1, 'authorized')"
    );
    // Tenant fields may come nested like this or at the top level. In the confirm case the
    // top-level T1 wins over the nested T9, while the two fields given just here are taken from
    // the nested object.
    const ordered_json tenant = {{"tenant_id", "T9"}, {"estabelecimento_id", "E3"}, {"terminal_id", "CX02"}};
    // The amount leaves rounded to cents, so 10.005 goes out as 10.01. Missing texts are sent as
    // empty strings, not left out, and missing payment fields default to credit in one instalment.
    // The 99.0 case shows that a whole number written with a point counts as whole. Reverse and
    // cancel carry a default reason when none is given, and Cliente desistiu replaces it.
    const TBodyCase cases[] = {
        {"start with the tenant nested, its amount in the journal's cents",
         "tef.iniciar",
         {{"idempotency_key", "B1"},
          {"amount", 10.005},
          {"reference", "VND-7"},
          {"installments", 3},
          {"payment_type", "debit"},
          {"tenant", tenant}},
         "POST",
         "/api/v1/tef/transactions",
         R"({"idempotency_key":"{K}B1","operation":"sale","amount":10.01,"reference":"VND-7","payment":{"type":"debit","installments":3},"tenant":{"tenant_id":"T9","estabelecimento_id":"E3","terminal_id":"CX02"}})"},
        {"start with defaults and empty texts",
         "tef.iniciar",
         {{"idempotency_key", "B2"}, {"amount", 7}, {"terminal_id", "CX01"}, {"operation", "pre_auth"}},
         "POST",
         "/api/v1/tef/transactions",
         R"({"idempotency_key":"{K}B2","operation":"pre_auth","amount":7.0,"reference":"","payment":{"type":"credit","installments":1},"tenant":{"tenant_id":"","estabelecimento_id":"","terminal_id":"CX01"}})"},
        {"start with the most instalments, as a whole number written with a point",
         "tef.iniciar",
         {{"idempotency_key", "B3"}, {"amount", 5}, {"terminal_id", "CX01"}, {"installments", 99.0}},
         "POST",
         "/api/v1/tef/transactions",
         R"({"idempotency_key":"{K}B3","operation":"sale","amount":5.0,"reference":"","payment":{"type":"credit","installments":99},"tenant":{"tenant_id":"","estabelecimento_id":"","terminal_id":"CX01"}})"},
        {"query", "tef.status", {{"transaction_id", "Q1"}}, "GET", "/api/v1/tef/transactions/Q1", ""},
        {"confirm",
         "tef.confirmar",
         {{"transaction_id", "Q1"}, {"tenant_id", "T1"}, {"tenant", tenant}},
         "POST",
         "/api/v1/tef/transactions/Q1/confirm",
         R"({"tenant_id":"T1","estabelecimento_id":"E3","terminal_id":"CX02","pdc_config":{}})"},
        {"reverse with its default reason",
         "tef.desfazer",
         {{"transaction_id", "Q1"}, {"tenant", tenant}},
         "POST",
         "/api/v1/tef/transactions/Q1/reverse",
         R"({"transaction_id":"Q1","reason":"Estorno solicitado pelo operador"})"},
        {"cancel with its default reason",
         "tef.cancelar",
         {{"transaction_id", "Q1"}},
         "POST",
         "/api/v1/tef/transactions/Q1/cancel",
         R"({"transaction_id":"Q1","reason":"Cancelado pelo operador"})"},
        {"cancel with a reason",
         "tef.cancelar",
         {{"transaction_id", "Q1"}, {"reason", "Cliente desistiu"}},
         "POST",
         "/api/v1/tef/transactions/Q1/cancel",
         R"({"transaction_id":"Q1","reason":"Cliente desistiu"})"},
        {"administrative",
         "tef.administrativo",
         {{"operation", "reimpressao"}, {"terminal_id", "CX05"}},
         "POST",
         "/api/v1/tef/administrative",
         R"({"operation":"reimpressao","tenant":{"tenant_id":"","estabelecimento_id":"","terminal_id":"CX05"}})"},
        {"health", "tef.health", ordered_json::object(), "GET", "/health", ""},
    };
    for (const TBodyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const size_t before = Fake.Count();
        const ordered_json r = Tef(c.Command, c.Data);
        // One request per command. The assertion also guards the next line, which would otherwise
        // pick up the request of the case before.
        ASSERT_EQ(Fake.Count(), before + 1) << r.dump();
        const TFakeRequest seen = Fake.Requests().back();
        EXPECT_EQ(seen.Method, c.Method);
        EXPECT_EQ(seen.Path, c.Path);
        // The key the service sees names the tenant and the company: "{K}" stands for that prefix.
        std::string body = c.Body;
        if (const size_t k = body.find("{K}"); k != std::string::npos) body.replace(k, 3, Tenant.Name() + "/1/");
        EXPECT_EQ(seen.Body, body);
        EXPECT_EQ(seen.Header("accept"), "application/json");
        // A GET carries no body and therefore no content type. Header answers a missing header
        // with an empty text.
        EXPECT_EQ(seen.Header("content-type"), c.Body.empty() ? "" : "application/json");
    }
    // The instalments reach the journal as well as the service, including the default of 1 for B2.
    // The pattern leaves out the row inserted as Q.
    EXPECT_EQ(
        Sql("SELECT string_agg(idempotency_key || ':' || parcelas, ',' ORDER BY cod) FROM financeiro.tef_transacao "
            "WHERE idempotency_key LIKE 'B%'"),
        "B1:3,B2:1,B3:99"
    );
}

// A start request that must be turned down and the message it must get. Data is the request as
// given, apart from the address that Tef adds.
struct TRefusalCase {
    const char* Name;
    ordered_json Data;
    const char* Message;
};

// The checks run before the journal is written and before the service is called. That is why the
// cases can share the key R: had one of them left a row, the next would be answered as a repeat.
// Two limits apply to small amounts: 0.00001 is zero in ten-thousandths, while 0.0049 is 49 of
// them and then rounds to no cent.
TEST_F(TTefTest, StartRefusalsSendNothing) {
    const TRefusalCase cases[] = {
        {"no key", {{"terminal_id", "CX01"}, {"amount", 1}}, "tef.iniciar: idempotency_key obrigatório"},
        {"no terminal", {{"idempotency_key", "R"}, {"amount", 1}}, "tef.iniciar: terminal_id obrigatório"},
        {"amount as text",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", "12.50"}},
         "tef.iniciar: amount deve ser maior que zero"},
        {"amount zero",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 0}},
         "tef.iniciar: amount deve ser maior que zero"},
        {"amount below a ten-thousandth",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 0.00001}},
         "tef.iniciar: amount deve ser maior que zero"},
        {"amount that rounds to no cent",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 0.0049}},
         "tef.iniciar: amount abaixo de um centavo"},
        {"instalments below one",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", -3}},
         "tef.iniciar: installments deve ser maior que zero"},
        {"instalments as text",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", "3"}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"instalments with a fraction",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", 2.5}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"instalments as a Boolean",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", true}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"instalments above 99",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", 100}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"instalments far beyond any plan",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", 1e9}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"instalments beyond a 64-bit count",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1}, {"installments", 1e300}},
         "tef.iniciar: installments deve ser um número inteiro de 1 a 99"},
        {"amount negative",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", -5}},
         "tef.iniciar: amount deve ser maior que zero"},
        {"amount too large for currency",
         {{"idempotency_key", "R"}, {"terminal_id", "CX01"}, {"amount", 1e300}},
         "tef.iniciar: amount fora do intervalo"},
    };
    for (const TRefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Tef("tef.iniciar", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // No request and no row: a refused start must leave its key free for a corrected one.
    EXPECT_EQ(Fake.Count(), 0u);
    EXPECT_EQ(Sql("SELECT count(*) FROM financeiro.tef_transacao"), "0");
    // The unknown command is named in the answer as the caller spelled it, capitals included.
    const ordered_json unknown = Request("TEF.Estornar");
    EXPECT_EQ(unknown["status"], "error");
    EXPECT_EQ(unknown["message"], "Comando desconhecido: TEF.Estornar");
    EXPECT_EQ(Request("tef.status")["message"], "tef.status: transaction_id obrigatório");
    EXPECT_EQ(Request("tef.desfazer")["message"], "tef.desfazer: transaction_id obrigatório");
    EXPECT_EQ(Request("tef.administrativo")["message"], "tef.administrativo: operation obrigatório");
}

// A journal state and whether a repeat of its key must be answered as pending. TransactionID is
// null where the row has no charge id yet.
struct TRepeatCase {
    const char* Status;
    const char* TransactionID;
    bool Pending;
};

// Four states are still open: created, started, authorized and unknown. A repeat then gets an
// error that carries the stored charge, so the caller can finish it. Declined, error and confirmed
// are final: the repeat succeeds with the stored outcome and is marked idempotent. In both groups
// the row keeps its status and the service is not called.
TEST_F(TTefTest, RepeatedKeyNeverCallsTheService) {
    const TRepeatCase cases[] = {
        {"created", nullptr, true},
        {"started", "R2", true},
        {"authorized", "R3", true},
        {"unknown", "R4", true},
        {"declined", "R5", false},
        {"error", nullptr, false},
        {"confirmed", "R7", false},
    };
    int n = 0;
    for (const TRepeatCase& c : cases) {
        SCOPED_TRACE(c.Status);
        const std::string key = "REP" + std::to_string(++n);
        // An empty TPgParam binds NULL, so the transaction_id column is really empty and not an
        // empty text.
        Db->Exec(
            "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, "
            "valor, "
            "status) VALUES (1, $1, $2, 'CX01', 'sale', 33.10, $3)",
            {TPgParam{key}, c.TransactionID ? TPgParam{c.TransactionID} : TPgParam{}, TPgParam{c.Status}}
        );
        // The repeat asks for 99 while the row holds 33.10. The pending answer must show the
        // stored 33.1, since that is the charge that may exist.
        const ordered_json r = Iniciar(key, 99);
        const std::string txn = c.TransactionID ? c.TransactionID : "";
        if (c.Pending) {
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], "TEF_TRANSACTION_PENDING");
            EXPECT_EQ(
                r["data"],
                (ordered_json{
                    {"code", "TEF_TRANSACTION_PENDING"},
                    {"transaction_id", txn},
                    {"status", c.Status},
                    {"valor", 33.1},
                    {"requires_recovery", std::string(c.Status) == "unknown"}})
            );
        } else {
            EXPECT_EQ(r["status"], "success");
            EXPECT_EQ(r["message"], "Transação já registrada (idempotência)");
            EXPECT_EQ(
                r["data"],
                (ordered_json{{"transaction_id", txn}, {"transaction_status", c.Status}, {"idempotent", true}})
            );
        }
        EXPECT_EQ(Journal("status", key), c.Status);
    }
    EXPECT_EQ(Fake.Count(), 0u);
    // The key belongs to its company: another company's row with the same key does not block this one.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status) VALUES "
        "(3, 'OUTRA', 'CX9', 'sale', 1, 'authorized')"
    );
    // Company 3 holds OUTRA as authorized, which would be pending if keys were shared between
    // companies. The start from company 1 must go out, and it is the first request the fake sees
    // in this test.
    Fake.Script(
        TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TX-OUTRA"}, {"status", "authorized"}})
    );
    EXPECT_EQ(Iniciar("OUTRA")["status"], "success");
    EXPECT_EQ(Fake.Count(), 1u);
}

// A service that cannot be reached has received nothing, so there is no charge to wait for. The
// row ends as error, without an id, with the same message the caller gets. Compare the next test,
// where the request did arrive.
TEST_F(TTefTest, UnreachableServiceLeavesAnErrorRow) {
    const std::string url = ClosedAllowedUrl();
    const ordered_json r =
        Tef("tef.iniciar", {{"idempotency_key", "U1"}, {"terminal_id", "CX01"}, {"amount", 5}, {"vexatef_url", url}});
    EXPECT_EQ(r["status"], "error");
    const std::string message = r["message"];
    EXPECT_EQ(message.rfind("VexaTEF indisponível: ", 0), 0u) << message;
    EXPECT_EQ(r["data"], ordered_json::object());
    EXPECT_EQ(Journal("status", "U1"), "error");
    EXPECT_EQ(Journal("erro_mensagem", "U1"), message);
    EXPECT_EQ(Journal("COALESCE(transaction_id, '(null)')", "U1"), "(null)");
    // The key is now final: a repeat answers the stored outcome and sends nothing.
    const ordered_json again =
        Tef("tef.iniciar", {{"idempotency_key", "U1"}, {"terminal_id", "CX01"}, {"amount", 5}, {"vexatef_url", url}});
    // The key is spent although no money moved: a new attempt needs a new key.
    EXPECT_EQ(again["data"]["transaction_status"], "error");
}

// A start the service received and never answered may hold a charge: the row waits for recovery and a repeat of
// the key sends nothing.
TEST_F(TTefTest, AStartLeftUnansweredWaitsForRecovery) {
    TFakeReply fechada;
    // The fake takes the request and closes the connection without a reply. To the caller this is
    // neither a refusal nor a success.
    fechada.Close = true;
    Fake.Script(TFakeVexaTef::kTransactions, fechada);
    const ordered_json r = Iniciar("SEMRESPOSTA");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Estado desconhecido — consulte tef.status antes de prosseguir") << r;
    EXPECT_EQ(r["data"]["requires_recovery"], true);
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "SEMRESPOSTA"), "unknown|true");
    EXPECT_EQ(Fake.Count(), 1u);
    EXPECT_EQ(Iniciar("SEMRESPOSTA")["status"], "error");
    // The count stays at 1 after the repeat, so the open row was enough to stop a second charge.
    EXPECT_EQ(Fake.Count(), 1u);
}

TEST_F(TTefTest, InsertRefusedByTheUniqueKeyStopsTheStart) {
    // Another start with this key has inserted its row and not committed yet: this start waits on the unique
    // index, is refused once that row commits, and never calls the service.
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXC"}, {"status", "authorized"}}));
    // A second connection gives a second session, whose open transaction keeps the row invisible
    // to the start under test while the unique index already holds it.
    std::unique_ptr<TPgConnection> other = Tenant.Connect();
    other->Exec("BEGIN");
    other->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status) VALUES "
        "(1, 'DUP', 'CX01', 'sale', 12.5, 'created')"
    );
    ordered_json answer;
    // The start blocks inside its INSERT, so it needs its own thread. answer is written there and
    // read after the join, which is what orders the two.
    std::thread start([&] { answer = Iniciar("DUP"); });
    bool waiting = false;
    // Waits until PostgreSQL reports the INSERT as blocked on a lock. Committing before that point
    // could let the start find the finished row in its first lookup, and the unique index would
    // not be tested. The loop ends as soon as the lock is seen and gives up after 60 seconds.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !waiting && std::chrono::steady_clock::now() < deadline;) {
        waiting = Sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%INSERT "
                      "INTO financeiro.tef_transacao%'") != "0";
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling, not a deadline
    }
    // Commit and join come before the assertion on purpose. Leaving the test with the thread still
    // joinable would end the process, and without the commit the thread would stay blocked.
    other->Exec("COMMIT");
    start.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(
        answer["message"], "Registro TEF indisponível. Cobrança não iniciada; verifique financeiro.tef_transacao."
    );
    EXPECT_EQ(Fake.Count(), 0u);
    // The one row is the other session's. The refused start added none and did not change the
    // count.
    EXPECT_EQ(Journal("count(*)", "DUP"), "1");
}

// Whichever start inserts its row first makes the call. The other may find that row or be stopped
// by the unique index, so its message depends on timing and is not fixed here. What must hold is
// one request, one success and one row.
TEST_F(TTefTest, TwoConcurrentStartsWithOneKeySendOneCharge) {
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXP"}, {"status", "authorized"}}));
    ordered_json a, b;
    std::thread first([&] { a = Iniciar("PAR"); });
    std::thread second([&] { b = Iniciar("PAR"); });
    first.join();
    second.join();
    EXPECT_EQ(Fake.Count(), 1u);
    // The comparisons are Booleans, so their sum counts the successes.
    EXPECT_EQ((a["status"] == "success") + (b["status"] == "success"), 1) << a.dump() << b.dump();
    EXPECT_EQ(Journal("count(*)", "PAR"), "1");
}

// The service knows charges by id alone: a charge outside this company's journal (another company's, or none)
// is never queried, confirmed, reversed or cancelled from its session.
TEST_F(TTefTest, OnlyTheCompanysOwnChargesReachTheService) {
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (3, 'M', 'MISS', 'CX01', 'sale', 1, 'authorized')"
    );
    for (const char* command : {"tef.status", "tef.confirmar", "tef.desfazer", "tef.cancelar"}) {
        // MISS exists for company 3 and NENHUMA exists nowhere. Both must get the same answer, so
        // the caller does not learn that another company has such a charge. The tenant_id in the
        // request does not widen the search either.
        for (const char* txn : {"MISS", "NENHUMA"}) {
            SCOPED_TRACE(std::string(command) + " " + txn);
            const ordered_json r = Tef(command, {{"transaction_id", txn}, {"tenant_id", "outra"}});
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], std::string("Transação TEF não encontrada nesta empresa: ") + txn);
        }
    }
    EXPECT_EQ(Fake.Count(), 0u);
    EXPECT_EQ(Sql("SELECT status FROM financeiro.tef_transacao WHERE transaction_id = 'MISS'"), "authorized");
}

// The id contains a slash, a question mark and two dots, each of which would change the address if
// sent raw. The dots are escaped too, although a URL allows them, because ".." is a step up in a
// path. The paths are compared as the fake received them, for a query and for an action with a
// suffix.
TEST_F(TTefTest, TransactionIdStaysInsideItsPathSegment) {
    const std::string id = "../admin?x=1/y";
    const std::string encoded = "%2E%2E%2Fadmin%3Fx%3D1%2Fy";
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'P', '../admin?x=1/y', 'CX01', 'sale', 1, 'authorized')"
    );
    Tef("tef.status", {{"transaction_id", id}});
    Tef("tef.confirmar", {{"transaction_id", id}});
    const std::vector<TFakeRequest> seen = Fake.Requests();
    // Both commands must have gone out, since seen is indexed below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Path, TFakeVexaTef::TransactionPath(encoded));
    EXPECT_EQ(seen[1].Path, TFakeVexaTef::TransactionPath(encoded, "/confirm"));
}

// One recovery: the state in the journal, the reply to the query, and what the answer and the row
// must show afterwards. JournalStatus is inserted before the call, and After is read back from the
// same row.
struct TRecoverCase {
    const char* Name;
    const char* JournalStatus;
    TFakeReply Reply;
    const char* StatusVexaTef;
    // Sincronizado means that the service stated an outcome the journal now agrees with. Pode is
    // compared with both pode_confirmar and pode_desfazer, which are true together in just the
    // authorized case.
    bool Sincronizado, Pode;
    const char* After;    // journal status afterwards
    const char* Stamped;  // timestamp column set afterwards, or ""
    bool Written;         // whether the row was written (erro_mensagem cleared)
};

// Recovery asks the service about the charge and brings the row into line. A stated outcome is
// stored with its own timestamp, except that declined has none. An unknown reply moves even an
// authorized row to unknown. A 404 changes nothing in the row: the service not knowing a charge is
// no proof that it was undone. None of these replies names a charge, and they are still taken as
// being about the one asked for.
TEST_F(TTefTest, RecoveryFollowsTheService) {
    const TRecoverCase cases[] = {
        {"authorized: may confirm or reverse, already in step",
         "authorized",
         TFakeVexaTef::Ok({{"status", "authorized"}}),
         "authorized",
         true,
         true,
         "authorized",
         "",
         false},
        {"confirmed by the service",
         "started",
         TFakeVexaTef::Ok({{"status", "CONFIRMED"}}),
         "confirmed",
         true,
         false,
         "confirmed",
         "dtaconfirmacao",
         true},
        {"reversed by the service",
         "authorized",
         TFakeVexaTef::Ok({{"status", "reversed"}}),
         "reversed",
         true,
         false,
         "reversed",
         "dtadesfazimento",
         true},
        {"cancelled by the service",
         "authorized",
         TFakeVexaTef::Ok({{"status", "cancelled"}}),
         "cancelled",
         true,
         false,
         "cancelled",
         "dtacancelamento",
         true},
        {"declined stamps nothing",
         "started",
         TFakeVexaTef::Ok({{"status", "declined"}}),
         "declined",
         true,
         false,
         "declined",
         "",
         true},
        {"service still unknown",
         "authorized",
         TFakeVexaTef::Json(200, {{"status", "unknown"}}),
         "unknown",
         false,
         false,
         "unknown",
         "",
         true},
        {"service does not know it",
         "authorized",
         TFakeVexaTef::Json(404, {{"status", "error"}, {"detail", "não encontrada"}}),
         "not_found_in_vexatef",
         false,
         false,
         "authorized",
         "",
         false},
    };
    int n = 0;
    for (const TRecoverCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string txn = "RC" + std::to_string(++n);
        // The id doubles as the key, so Journal can find the row by it. The text 'antes' is a
        // marker: a write clears it, so finding it afterwards proves that the row was left alone.
        const std::string cod =
            std::string(Db->Exec(
                              "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, "
                              "terminal_id, operacao, valor, "
                              "status, erro_mensagem) VALUES (1, $1, $1, 'CX01', 'sale', 1, $2, 'antes') RETURNING cod",
                              {TPgParam{txn}, TPgParam{c.JournalStatus}}
            ).Value(0, 0));
        Fake.Script(TFakeVexaTef::TransactionPath(txn), c.Reply);
        const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(cod)}});
        EXPECT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["message"], "Recuperação concluída");
        ordered_json data = r["data"];
        // Only an answer that is not synchronised says why.
        EXPECT_EQ(data.contains("mensagem"), !c.Sincronizado && std::string(c.StatusVexaTef) == "unknown");
        // The text is taken out after its presence was checked, so that the remaining fields can
        // be compared as one object.
        data.erase("mensagem");
        EXPECT_EQ(
            data,
            (ordered_json{
                {"cod", std::stoi(cod)},
                {"transaction_id", txn},
                {"status_banco", c.JournalStatus},
                {"status_vexatef", c.StatusVexaTef},
                {"sincronizado", c.Sincronizado},
                {"pode_confirmar", c.Pode},
                {"pode_desfazer", c.Pode}})
        );
        EXPECT_EQ(Journal("status", txn), c.After);
        EXPECT_EQ(Journal("COALESCE(erro_mensagem, '(null)')", txn), c.Written ? "(null)" : "antes");
        if (*c.Stamped) {
            EXPECT_EQ(Journal(std::string(c.Stamped) + " IS NOT NULL", txn), "t");
        }
        // The flag follows the answer: it is set just where the service still does not know.
        EXPECT_EQ(Journal("requires_recovery", txn), std::string(c.StatusVexaTef) == "unknown" ? "t" : "f");
    }

    // A row without a charge id is answered from the journal alone, in the words of what its start met: a service
    // it never reached, or one that refused it without naming a charge.
    const struct {
        const char* Name;
        const char* Erro;  // the row's erro_mensagem, NULL as "NULL"
        const char* Message;
    } semId[] = {
        {"an older row telling nothing more", "NULL", "Transação não chegou ao VexaTEF — status: error"},
        {"a service never reached",
         "'VexaTEF indisponível: Couldn''t connect to server'",
         "Transação não chegou ao VexaTEF — status: error"},
        {"a refusal naming no charge",
         "'Terminal CX01 ocupado'",
         "Transação recusada pelo VexaTEF, sem cobrança a recuperar — status: error"},
    };
    for (const auto& c : semId) {
        SCOPED_TRACE(c.Name);
        // The distance from the start of the array numbers the cases, giving the keys NUNCA-0 to
        // NUNCA-2.
        const std::string key = fmt::format("NUNCA-{}", &c - semId);
        const std::string cod = std::string(
            Db->Exec(fmt::format(
                         "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, "
                         "status, erro_mensagem) VALUES (1, '{}', 'CX01', 'sale', 1, 'error', {}) RETURNING cod",
                         key,
                         c.Erro
                     ))
                .Value(0, 0)
        );
        const size_t before = Fake.Count();
        const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(cod)}});
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(r["data"]["sincronizado"], false);
        EXPECT_EQ(Fake.Count(), before);
        // "error|" is six characters long, so this compares the status and ignores the message
        // after it.
        EXPECT_EQ(Journal("status || '|' || COALESCE(erro_mensagem, '-')", key).substr(0, 6), "error|");
    }
    EXPECT_EQ(
        Tef("tef.recuperar", {{"cod", 999999}})["message"], "tef.recuperar: transação não encontrada (cod=999999)"
    );
    EXPECT_EQ(Tef("tef.recuperar")["message"], "tef.recuperar: cod obrigatório");
}

// The charge has an id, but the service is down. Recovery still answers, with not_found_in_vexatef
// and not synchronised, and the row stays authorized. A network failure must not change what is
// known about the charge.
TEST_F(TTefTest, UnreachableServiceRecoveryWritesNothing) {
    const std::string cod =
        std::string(Db->Exec("INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, "
                             "terminal_id, operacao, valor, "
                             "status) VALUES (1, 'OFF', 'TXOFF', 'CX01', 'sale', 1, 'authorized') RETURNING cod")
                        .Value(0, 0));
    const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(cod)}, {"vexatef_url", ClosedAllowedUrl()}});
    EXPECT_EQ(r["data"]["status_vexatef"], "not_found_in_vexatef");
    EXPECT_EQ(r["data"]["sincronizado"], false);
    EXPECT_EQ(Journal("status", "OFF"), "authorized");
}

TEST_F(TTefTest, HistoryNewestFirstFilteredAndClamped) {
    // Writes 1001 rows one minute apart, one more than the largest page, with even numbers on CX02
    // and odd ones on CX01. The extra row belongs to company 3.
    Db->ExecScript(R"sql(
INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status, dtainicio)
SELECT 1, 'H' || g, CASE WHEN g % 2 = 0 THEN 'CX02' ELSE 'CX01' END, 'sale', g, 'confirmed',
       TIMESTAMP '2026-01-01 00:00:00' + g * INTERVAL '1 minute'
  FROM generate_series(1, 1001) g;
INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status)
VALUES (3, 'OUTRA', 'CX01', 'sale', 1, 'confirmed');
)sql");
    const auto listed = [&](const ordered_json& data) { return Request("tef.historico", data)["data"]["transacoes"]; };
    // A limit above 1000 is cut to 1000, and a limit of 0 falls back to 50.
    EXPECT_EQ(listed({{"limit", 5000}}).size(), 1000u);
    EXPECT_EQ(listed({{"limit", 0}}).size(), 50u);
    const ordered_json two = listed({{"limit", 2}, {"terminal_id", "CX02"}});
    ASSERT_EQ(two.size(), 2u);
    // H1001 is newer but belongs to CX01, so the filter makes H1000 the first. Its time is
    // midnight plus 1000 minutes, which is 16:40. An empty timestamp comes back as an empty text,
    // not as null.
    EXPECT_EQ(two[0]["idempotency_key"], "H1000");
    EXPECT_EQ(two[1]["idempotency_key"], "H998");
    EXPECT_EQ(two[0]["valor"], 1000.0);
    EXPECT_EQ(two[0]["dtainicio"], "2026-01-01 16:40:00");
    EXPECT_EQ(two[0]["dtaautorizacao"], "");
    EXPECT_EQ(listed({{"status", "error"}}).size(), 0u);
}

TEST_F(TTefTest, SettingsDefaultSaveAndRead) {
    // With no row for the company the defaults are answered, and the message says that they are
    // not saved. The full object is compared, so a new setting must be added here too.
    ordered_json r = Request("tef.config.obter");
    EXPECT_EQ(r["message"], "Configuração TEF padrão (não salva)");
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"provedor", "mock"},
            {"ambiente", "homologacao"},
            {"vexatef_url", "http://127.0.0.1:8002"},
            {"timeout_segundos", 120},
            {"pdc", ""},
            {"cnpj", ""},
            {"auto_confirmar", false},
            {"terminal_id", "CX01"},
            {"terminal_descricao", "Caixa 01"},
            {"pinpad_porta", "auto"},
            {"pgweblib_path", ""}})
    );
    r = Request(
        "tef.config.salvar",
        {{"provedor", "paygo"},
         {"timeout_segundos", 60},
         {"auto_confirmar", true},
         {"terminal_id", "CX07"},
         {"pdc", "PDC-1"}}
    );
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Configuração TEF salva");
    EXPECT_EQ(r["data"], (ordered_json{{"salvo", true}}));
    r = Request("tef.config.obter");
    EXPECT_EQ(r["message"], "Configuração TEF obtida");
    EXPECT_EQ(r["data"]["provedor"], "paygo");
    EXPECT_EQ(r["data"]["timeout_segundos"], 60);
    EXPECT_EQ(r["data"]["auto_confirmar"], true);
    // The save above gave five settings and not this one. It reads back with its default, so a
    // partial save still leaves a complete configuration.
    EXPECT_EQ(r["data"]["ambiente"], "homologacao");
    EXPECT_EQ(Sql("SELECT terminal_id || '|' || pdc FROM financeiro.tef_config WHERE codemp = 1"), "CX07|PDC-1");
    // A provedor of 40 characters makes the save fail. The answer is an error, and the row keeps
    // paygo from the save before.
    r = Request("tef.config.salvar", {{"provedor", std::string(40, 'x')}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"].get<std::string>().rfind("Falha ao salvar configuração: ", 0), 0u);
    EXPECT_EQ(Sql("SELECT provedor FROM financeiro.tef_config WHERE codemp = 1"), "paygo");
}

// The diagnosis joins two sources: the saved settings and the service's health reply. Fields the
// service leaves out become an empty text or false, and "PAYGO" comes back in lower case.
// pinpad_detectado stays false although pinpad_info is given, so the one is not derived from the
// other.
TEST_F(TTefTest, DiagnosticsOnlineAndOffline) {
    Request(
        "tef.config.salvar",
        {{"provedor", "paygo"}, {"terminal_id", "CX03"}, {"pdc", "P1"}, {"pgweblib_path", "/opt/pgweb"}}
    );
    Fake.Script(
        "/health",
        TFakeVexaTef::Ok(
            {{"version", "3.4.5"}, {"backend", "PAYGO"}, {"dll_carregada", true}, {"pinpad_info", "PPC930"}}
        )
    );
    ordered_json r = Tef("tef.diagnostico");
    EXPECT_EQ(r["message"], "Diagnóstico TEF obtido");
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"vexatef_online", true},
            {"vexatef_version", "3.4.5"},
            {"config_salva", true},
            {"terminal_id", "CX03"},
            {"provedor", "paygo"},
            {"backend", "paygo"},
            {"dll_carregada", true},
            {"abi_version", ""},
            {"acbr_inicializado", false},
            {"pgweblib_encontrada", false},
            {"pgweblib_version", ""},
            {"pinpad_detectado", false},
            {"pinpad_info", "PPC930"},
            {"pdc_configurado", true},
            {"pdc_valor", "P1"},
            {"pgweblib_path_config", "/opt/pgweb"}})
    );
    // A service that is down does not make the command fail, since reporting that is its purpose.
    // The backend still reads paygo, as the saved provedor does, and vexatef_error is added with
    // the reason.
    r = Tef("tef.diagnostico", {{"vexatef_url", ClosedAllowedUrl()}});
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["data"]["vexatef_online"], false);
    EXPECT_EQ(r["data"]["vexatef_version"], "");
    EXPECT_EQ(r["data"]["backend"], "paygo");
    EXPECT_EQ(r["data"]["vexatef_error"].get<std::string>().rfind("VexaTEF indisponível: ", 0), 0u);
}

TEST_F(TTefTest, AddressRefusedThenAcceptedOnceSaved) {
    // Replaces the list set up by the fixture, so the fake's own address is no longer allowed.
    ServerConfig().TefAllowedHosts = {"tef.invalid"};
    const std::string refused[] = {
        Fake.Url(),
        "ftp://127.0.0.1/",
        "http://tef.invalid@127.0.0.1:" + std::to_string(Fake.Port()),
        "file:///etc/passwd",
        "127.0.0.1:8002",
    };
    for (const std::string& url : refused) {
        SCOPED_TRACE(url);
        const ordered_json r =
            Tef("tef.iniciar",
                {{"idempotency_key", "A1"}, {"terminal_id", "CX01"}, {"amount", 1}, {"vexatef_url", url}});
        // The refusal comes before the journal is written, so the key A1 is still free for the
        // start at the end of the test.
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Endereço do VexaTEF não autorizado: " + url);
    }
    EXPECT_EQ(Fake.Count(), 0u);
    EXPECT_EQ(Sql("SELECT count(*) FROM financeiro.tef_transacao"), "0");

    // Saving an address in the settings is a second way to allow it. The host list still names
    // just tef.invalid, yet the start that follows goes through.
    EXPECT_EQ(Request("tef.config.salvar", {{"vexatef_url", Fake.Url()}})["status"], "success");
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXA"}, {"status", "authorized"}}));
    EXPECT_EQ(
        Tef("tef.iniciar", {{"idempotency_key", "A1"}, {"terminal_id", "CX01"}, {"amount", 1}})["status"], "success"
    );
    EXPECT_EQ(Fake.Count(), 1u);
}

// An allowed host does not open its other ports. The entry "localhost" names no port and still
// does not cover the port of the second fake, which is listening and would have counted a request.
TEST_F(TTefTest, AllowedHostOnAnotherPortIsRefusedWithoutAConnection) {
    TFakeVexaTef other;  // listening on the allowed host, on a port no entry names
    ServerConfig().TefAllowedHosts = {"127.0.0.1:" + std::to_string(Fake.Port()), "localhost"};
    const std::string urls[] = {
        other.Url(),
        "http://localhost:" + std::to_string(other.Port()),
        "http://127.0.0.1:5432",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        const ordered_json r = Tef("tef.health", {{"vexatef_url", url}});
        EXPECT_EQ(r["message"], "Endereço do VexaTEF não autorizado: " + url);
    }
    EXPECT_EQ(other.Count(), 0u);
    EXPECT_EQ(Tef("tef.health")["status"], "success") << "the fake's own port stays allowed";
}

// A command without data must stop at once. For the settings, treating it as a save with defaults
// would overwrite paygo and CX09. For a start it gets a message of its own, unlike the one for a
// single missing field.
TEST_F(TTefTest, EmptyDataCountsAsAbsent) {
    Db->ExecScript("INSERT INTO financeiro.tef_config (codemp, provedor, terminal_id) VALUES (1, 'paygo', 'CX09')");
    EXPECT_EQ(Request("tef.config.salvar")["message"], "tef.config.salvar: parâmetros ausentes");
    EXPECT_EQ(Sql("SELECT provedor || '|' || terminal_id FROM financeiro.tef_config WHERE codemp = 1"), "paygo|CX09");
    EXPECT_EQ(Request("tef.iniciar")["message"], "Parâmetros obrigatórios ausentes em tef.iniciar");
    EXPECT_EQ(Sql("SELECT count(*) FROM financeiro.tef_transacao"), "0");
    EXPECT_EQ(Fake.Count(), 0u);
}
}  // namespace

namespace {
// A status reply without a status leaves the journal as it was, so the double-charge guard stays up.
TEST_F(TTefTest, AReplyWithoutStatusKeepsTheJournalStatus) {
    // The charge starts as authorized. The query and then the recovery get a reply with an id and
    // no status: both must leave the row authorized, and a repeat of the key must still be
    // answered as pending.
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXC"}, {"status", "authorized"}}));
    ASSERT_EQ(Iniciar("KC")["status"], "success");
    Fake.Script(TFakeVexaTef::TransactionPath("TXC"), TFakeVexaTef::Ok({{"transaction_id", "TXC"}}));
    EXPECT_EQ(Tef("tef.status", {{"transaction_id", "TXC"}})["status"], "success");
    EXPECT_EQ(Journal("status", "KC"), "authorized");
    const ordered_json cod = std::stoi(Journal("cod", "KC"));
    EXPECT_EQ(Tef("tef.recuperar", {{"cod", cod}})["data"]["status_banco"], "authorized");
    EXPECT_EQ(Journal("status", "KC"), "authorized");
    EXPECT_EQ(Iniciar("KC")["message"], "TEF_TRANSACTION_PENDING");
}

// A charge the journal cannot record as sent (a status outside the service's words, however long, a transaction id
// another row holds) is still recorded as a charge that may exist, and recovery asks the service about it.
TEST_F(TTefTest, AChargeTheJournalCannotStoreIsLeftForRecovery) {
    // 40 letters are no status the service uses. The id TXL in the same reply is usable, so it is
    // stored, and the later query has something to ask by.
    const std::string longo(40, 'a');
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXL"}, {"status", longo}}));
    Iniciar("KL");
    EXPECT_EQ(Journal("status || '|' || requires_recovery || '|' || transaction_id", "KL"), "unknown|true|TXL");

    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'ANTIGA', 'TXD', 'CX01', 'sale', 1, 'confirmed')"
    );
    Fake.Script(
        TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TXD"}, {"status", "authorized"}}, "Aprovada")
    );
    // TXD already belongs to the row ANTIGA, so the new row cannot take it. The caller is told
    // that the state is unknown even though the service said Aprovada.
    EXPECT_EQ(Iniciar("KD")["message"], "Estado desconhecido — consulte tef.status antes de prosseguir");
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "KD"), "unknown|true");
    EXPECT_EQ(Iniciar("KD")["message"], "TEF_TRANSACTION_PENDING");
    // Another row's charge is never this row's: recovery sends the start again and refuses the same answer.
    Fake.Script(TFakeVexaTef::TransactionPath("TXD"), TFakeVexaTef::Ok({{"status", "authorized"}}));
    const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", "KD"))}});
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["message"], "Resposta do VexaTEF fora do contrato: transaction_id TXD já pertence a outra transação");
    // The query path of TXD is scripted to answer, so recovery would have succeeded by that route.
    // The last request is the start path instead, which shows that the row did not borrow the
    // other charge's id.
    EXPECT_EQ(Fake.Requests().back().Path, TFakeVexaTef::kTransactions);
    EXPECT_EQ(
        Journal("status || '|' || requires_recovery || '|' || COALESCE(transaction_id, '-')", "KD"), "unknown|true|-"
    );
    EXPECT_EQ(Journal("status", "ANTIGA"), "confirmed");
}

// A start whose success names no usable charge waits for recovery (an id of text or a whole number names one); a
// finishing call meets one at a time per charge and none after the money went back. Nothing reaches the service in
// the refused cases.
TEST_F(TTefTest, AChargeIsFinishedOnceAndAStartWithoutAnIdWaitsForRecovery) {
    // Each case sends an authorized reply with a different kind of id. Texts and whole numbers are
    // kept, the negative one and the largest unsigned 64-bit value included, as their decimal
    // text. A fraction, a Boolean, an object, an empty text and no id at all name no charge, so
    // the money may have moved without a handle: such rows wait for recovery.
    const struct {
        const char* Key;
        ordered_json Id;      // null: absent
        const char* Journal;  // status|requires_recovery|transaction_id
    } ids[] = {
        {"KN1", "TX-1", "authorized|false|TX-1"},
        {"KN2", 42, "authorized|false|42"},
        {"KN3", -7, "authorized|false|-7"},
        {"KN4", 18446744073709551615u, "authorized|false|18446744073709551615"},
        {"KN5", 4.2, "unknown|true|(null)"},
        {"KN6", true, "unknown|true|(null)"},
        {"KN7", {{"id", "TX-8"}}, "unknown|true|(null)"},
        {"KN8", ordered_json(), "unknown|true|(null)"},
        {"KN9", "", "unknown|true|(null)"},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.Key);
        ordered_json data = {{"status", "authorized"}};
        // A null Id means that the field is left out. That differs from KN9, which sends the field
        // with an empty text.
        if (!c.Id.is_null()) data["transaction_id"] = c.Id;
        Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok(data));
        const ordered_json r = Iniciar(c.Key);
        // Read from the expected row, so the answer and the journal are checked against the same
        // expectation.
        const bool aguarda = std::string_view(c.Journal).starts_with("unknown");
        EXPECT_EQ(r["status"], aguarda ? "error" : "success") << r.dump();
        if (aguarda) {
            EXPECT_EQ(r["message"], "Estado desconhecido — consulte tef.status antes de prosseguir") << r.dump();
        }
        EXPECT_EQ(
            Journal("status || '|' || requires_recovery || '|' || COALESCE(transaction_id, '(null)')", c.Key), c.Journal
        );
    }

    // Three rows whose ids the cases below use: TR already reversed, TC already cancelled and TA
    // open.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'R1', 'TR', 'CX01', 'sale', 1, 'reversed'), (1, 'C1', 'TC', 'CX01', 'sale', 1, "
        "'cancelled'), (1, 'A1', 'TA', 'CX01', 'sale', 1, 'authorized')"
    );
    const size_t antes = Fake.Count();
    struct TCaso {
        const char* Command;
        const char* Txn;
        const char* Message;
    };
    // After the money went back, a second reversal or cancellation, or a confirmation, is refused
    // with the state it met. TC shows that the two ways back exclude each other too.
    for (const TCaso& c : {
             TCaso{"tef.desfazer", "TR", "Transação TEF TR já desfeita: nada foi enviado"},
             TCaso{"tef.confirmar", "TR", "Transação TEF TR já desfeita: nada foi enviado"},
             TCaso{"tef.cancelar", "TC", "Transação TEF TC já cancelada: nada foi enviado"},
             TCaso{"tef.desfazer", "TC", "Transação TEF TC já cancelada: nada foi enviado"},
         }) {
        SCOPED_TRACE(std::string(c.Command) + " " + c.Txn);
        EXPECT_EQ(Tef(c.Command, {{"transaction_id", c.Txn}})["message"], c.Message);
    }
    // Another request holding the charge's turn (its call under way).
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    // The lock's key is a pair: a hash of a fixed text and the row's cod, cast because this form
    // takes two integers. It belongs to the session, not to a transaction, so it lasts until it is
    // unlocked or the connection closes. The command must answer at once that the charge is busy
    // instead of waiting.
    outra->Exec(
        "SELECT pg_advisory_lock(hashtext('tef.transacao'), (SELECT cod FROM financeiro.tef_transacao WHERE "
        "transaction_id = 'TA')::int)"
    );
    EXPECT_EQ(
        Tef("tef.desfazer", {{"transaction_id", "TA"}})["message"],
        "Transação TEF em processamento por outra requisição: TA"
    );
    // antes was taken before the refused cases, so this covers them and the locked charge
    // together.
    EXPECT_EQ(Fake.Count(), antes);
    EXPECT_EQ(
        Sql("SELECT string_agg(status, ',' ORDER BY cod) FROM financeiro.tef_transacao WHERE "
            "transaction_id IN ('TR', 'TC', 'TA')"),
        "reversed,cancelled,authorized"
    );
}
}  // namespace

namespace {
// A reply that drops the connection after the request has arrived, leaving the outcome of the call
// open.
TFakeReply ClosedTefReply() {
    TFakeReply r;
    r.Close = true;
    return r;
}

// The outcome of a start is certain only when the service settles it: a server failure or a failure that names a
// charge keeps the id and waits for recovery; a plain refusal ends the key.
TEST_F(TTefTest, AStartIsFinalOnlyWhenTheServiceSettlesIt) {
    // One start: its key, the scripted reply, the row it must leave and the message for the
    // caller.
    struct TCaso {
        const char* Key;
        TFakeReply Reply;
        const char* Journal;  // status|requires_recovery|transaction_id
        const char* Message;
    };
    // The table below keeps pointers into this string, so it must outlive casos.
    const std::string desconhecido = "Estado desconhecido — consulte tef.status antes de prosseguir";
    // What decides is whether a charge may exist. A 500 proves nothing even with "ok" inside, and
    // an error that names a charge contradicts itself, at HTTP 200 as at 409. Those rows wait and
    // keep the id. S409 names none and is a plain refusal. S423 names one, but a busy terminal
    // took no charge, so its row ends as error without the id.
    const TCaso casos[] = {
        {"S500",
         TFakeVexaTef::Json(
             500,
             {{"status", "ok"},
              {"message", "gateway glitch"},
              {"data", {{"transaction_id", "TX500"}, {"status", "authorized"}}}}
         ),
         "unknown|true|TX500",
         desconhecido.c_str()},
        {"SERR",
         TFakeVexaTef::Json(
             200, {{"status", "error"}, {"data", {{"transaction_id", "TX200E"}, {"status", "authorized"}}}}
         ),
         "unknown|true|TX200E",
         desconhecido.c_str()},
        {"SNUM",
         TFakeVexaTef::Json(409, {{"status", "error"}, {"data", {{"transaction_id", 77}}}}),
         "unknown|true|77",
         desconhecido.c_str()},
        {"SHTML", {502, "<html>Bad Gateway</html>", "text/html"}, "unknown|true|(null)", desconhecido.c_str()},
        {"S409",
         TFakeVexaTef::Json(409, {{"status", "error"}, {"detail", "cartão recusado"}}),
         "error|false|(null)",
         "VexaTEF HTTP 409: cartão recusado"},
        {"S423",
         TFakeVexaTef::Json(
             423, {{"status", "error"}, {"detail", "pinpad em uso"}, {"data", {{"transaction_id", "TXO"}}}}
         ),
         "error|false|(null)",
         "Terminal ocupado: pinpad em uso"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Key);
        Fake.Script(TFakeVexaTef::kTransactions, c.Reply);
        const ordered_json r = Iniciar(c.Key);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(
            Journal("status || '|' || requires_recovery || '|' || COALESCE(transaction_id, '(null)')", c.Key), c.Journal
        );
    }
    // The id the failed reply named reaches the charge: it can be queried and reversed through this server.
    Fake.Script(
        TFakeVexaTef::TransactionPath("TX500"),
        TFakeVexaTef::Ok({{"transaction_id", "TX500"}, {"status", "authorized"}})
    );
    EXPECT_EQ(Tef("tef.status", {{"transaction_id", "TX500"}})["status"], "success");
    // The query's stated status settles the row and clears the flag, which an id lost on the
    // failed start would have made impossible.
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "S500"), "authorized|false");
}

// A finishing call stores the asked state only when the reply states it for this charge; an outcome that may have
// moved money waits for a query and blocks every other finishing call; a refusal keeps the charge's state.
TEST_F(TTefTest, AFinishingCallStoresOnlyTheOutcomeTheServiceStates) {
    // One finishing call or query. Action is the end of its path, empty for the query, Before the
    // state inserted, and After the state and flag read back.
    struct TCaso {
        const char* Name;
        const char* Command;
        const char* Action;
        const char* Before;
        TFakeReply Reply;
        const char* After;  // status|requires_recovery
        const char* Message;
    };
    const std::string desconhecido = "Estado desconhecido — consulte tef.status antes de prosseguir";
    // Builds a successful reply that names a charge and its state, the only two things varied by
    // most callers here.
    auto ok = [](const char* txn, const char* status) {
        return TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", status}});
    };
    // The ids are F1 upward in table order, and several replies name theirs, so a case added in
    // the middle shifts the numbers. Success is stored when the reply states the asked state and
    // does not name another charge: F12 has no id and passes, while F7 is about OUTRA and does
    // not. A plain refusal, as in F9 and F10, keeps the old state. In F14 the query's envelope
    // says unknown, so the confirmed inside it is not believed.
    const TCaso casos[] = {
        {"confirm 500 with confirmed nested",
         "tef.confirmar",
         "/confirm",
         "authorized",
         TFakeVexaTef::Json(500, {{"status", "ok"}, {"data", {{"transaction_id", "F1"}, {"status", "confirmed"}}}}),
         "unknown|true",
         desconhecido.c_str()},
        {"confirm ok saying still authorized",
         "tef.confirmar",
         "/confirm",
         "authorized",
         ok("F2", "authorized"),
         "unknown|true",
         desconhecido.c_str()},
        {"confirm error envelope naming the charge",
         "tef.confirmar",
         "/confirm",
         "authorized",
         TFakeVexaTef::Json(200, {{"status", "error"}, {"data", {{"transaction_id", "F3"}, {"status", "confirmed"}}}}),
         "unknown|true",
         desconhecido.c_str()},
        {"reverse unanswered",
         "tef.desfazer",
         "/reverse",
         "confirmed",
         ClosedTefReply(),
         "unknown|true",
         desconhecido.c_str()},
        {"cancel unanswered",
         "tef.cancelar",
         "/cancel",
         "authorized",
         ClosedTefReply(),
         "unknown|true",
         desconhecido.c_str()},
        {"reverse ok saying authorized",
         "tef.desfazer",
         "/reverse",
         "confirmed",
         ok("F6", "authorized"),
         "unknown|true",
         desconhecido.c_str()},
        {"reverse ok about another charge",
         "tef.desfazer",
         "/reverse",
         "confirmed",
         ok("OUTRA", "reversed"),
         "unknown|true",
         desconhecido.c_str()},
        {"cancel ok without status",
         "tef.cancelar",
         "/cancel",
         "authorized",
         TFakeVexaTef::Ok(ordered_json::object()),
         "unknown|true",
         desconhecido.c_str()},
        {"reverse refused keeps confirmed",
         "tef.desfazer",
         "/reverse",
         "confirmed",
         TFakeVexaTef::Json(409, {{"status", "error"}, {"detail", "janela de estorno expirada"}}),
         "confirmed|false",
         "VexaTEF HTTP 409: janela de estorno expirada"},
        {"cancel refused keeps authorized",
         "tef.cancelar",
         "/cancel",
         "authorized",
         TFakeVexaTef::Json(200, {{"status", "error"}, {"message", "não permitido"}}),
         "authorized|false",
         "VexaTEF retornou status=error: não permitido"},
        {"reverse stated", "tef.desfazer", "/reverse", "confirmed", ok("F11", "REVERSED"), "reversed|false", "ok"},
        {"cancel stated without id",
         "tef.cancelar",
         "/cancel",
         "authorized",
         TFakeVexaTef::Ok({{"status", "cancelled"}}),
         "cancelled|false",
         "ok"},
        // A reply without a message is answered in the server's words, never as a blank.
        {"cancel stated without a message",
         "tef.cancelar",
         "/cancel",
         "authorized",
         TFakeVexaTef::Json(200, {{"status", "ok"}, {"data", {{"status", "cancelled"}}}}),
         "cancelled|false",
         "Operação TEF concluída"},
        {"query unknown without recovery nor message",
         "tef.status",
         "",
         "authorized",
         TFakeVexaTef::Json(
             200, {{"status", "unknown"}, {"requires_recovery", false}, {"data", {{"status", "confirmed"}}}}
         ),
         "authorized|false",
         "VexaTEF retornou status=unknown sem mensagem"},
    };
    int n = 0;
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const std::string txn = "F" + std::to_string(++n);
        Db->Exec(
            "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, "
            "valor, status) VALUES (1, $1, $1, 'CX01', 'sale', 1, $2)",
            {TPgParam{txn}, TPgParam{c.Before}}
        );
        Fake.Script(TFakeVexaTef::TransactionPath(txn, c.Action), c.Reply);
        const ordered_json r = Tef(c.Command, {{"transaction_id", txn}});
        EXPECT_EQ(r["message"], c.Message) << r.dump();
        EXPECT_EQ(Journal("status || '|' || requires_recovery", txn), c.After);
        // The rest of the loop is about open charges. Settled rows and refused calls stop here.
        if (std::string(c.After).rfind("unknown", 0) != 0) continue;
        // Until a query decides, nothing else goes out for this charge.
        ExpectNothingSentWhileUnknown(txn);
        EXPECT_EQ(Journal("status", txn), "unknown");
    }
    // Row F7 was told "reversed", but for OUTRA. The stored text names what was asked and what
    // came back, so the row explains why it waits.
    EXPECT_EQ(
        Journal("erro_mensagem", "F7"), "Resposta do VexaTEF não confirma 'reversed' (transação OUTRA, status reversed)"
    );
    // A refusal is recorded beside the state it keeps.
    EXPECT_EQ(Journal("erro_mensagem", "F9"), "VexaTEF HTTP 409: janela de estorno expirada");
    // The refused reversal left its message, and the time of reversal must stay empty.
    EXPECT_EQ(Journal("dtadesfazimento IS NULL", "F9"), "t");
    // The query decides: the charge is confirmable again.
    Fake.Script(TFakeVexaTef::TransactionPath("F2"), ok("F2", "authorized"));
    EXPECT_EQ(Tef("tef.status", {{"transaction_id", "F2"}})["status"], "success");
    Fake.Script(TFakeVexaTef::TransactionPath("F2", "/confirm"), ok("F2", "confirmed"));
    EXPECT_EQ(Tef("tef.confirmar", {{"transaction_id", "F2"}})["status"], "success");
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "F2"), "confirmed|false");
}

// A reply about another charge is stored as nothing, on the query and on recovery.
TEST_F(TTefTest, AReplyAboutAnotherChargeStoresNothing) {
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'KA', 'TXA', 'CX01', 'sale', 1, 'confirmed')"
    );
    Fake.Script(
        TFakeVexaTef::TransactionPath("TXA"), TFakeVexaTef::Ok({{"transaction_id", "TXZZZ"}, {"status", "reversed"}})
    );
    // The text names both ids, the one received and the one asked for.
    const std::string esperado =
        "Resposta do VexaTEF fora do contrato (fala da transação TXZZZ, não de TXA): nada foi gravado";
    EXPECT_EQ(Tef("tef.status", {{"transaction_id", "TXA"}})["message"], esperado);
    EXPECT_EQ(Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", "KA"))}})["message"], esperado);
    EXPECT_EQ(
        Journal("status || '|' || requires_recovery || '|' || (dtadesfazimento IS NULL)", "KA"), "confirmed|false|true"
    );
    // Two requests: the query and the recovery both asked the service, and both threw the answer
    // away.
    EXPECT_EQ(Fake.Count(), 2u);
}

// A start with no usable answer is recovered by sending it again under the same key; the service answers with the
// charge it keeps for that key, and the row takes its id. A row whose start is still under way is left alone.
TEST_F(TTefTest, AKeylessStartIsRecoveredUnderItsOwnKey) {
    Fake.Script(TFakeVexaTef::kTransactions, ClosedTefReply());
    // The amount is 42 so that the repeated starts can be recognised by it further down.
    ASSERT_EQ(Iniciar("K7", 42)["data"]["requires_recovery"], true);
    ASSERT_EQ(Journal("status || '|' || COALESCE(transaction_id, '(null)')", "K7"), "unknown|(null)");
    const ordered_json cod = std::stoi(Journal("cod", "K7"));
    // A repeat refused by the service tells nothing of the first start: the row keeps waiting.
    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Json(400, {{"status", "error"}, {"detail", "payload"}}));
    // A refusal would end a first start as error. Here it refuses the repeat, and the first
    // request may still have been carried out, so the answer just passes the reason on.
    ordered_json r = Tef("tef.recuperar", {{"cod", cod}});
    EXPECT_EQ(r["data"]["sincronizado"], false) << r.dump();
    EXPECT_EQ(r["data"]["status_vexatef"], "not_found_in_vexatef");
    EXPECT_EQ(r["data"]["mensagem"], "VexaTEF HTTP 400: payload");
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "K7"), "unknown|true");

    Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", "TX7"}, {"status", "authorized"}}));
    r = Tef("tef.recuperar", {{"cod", cod}});
    EXPECT_EQ(r["message"], "Recuperação concluída");
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"cod", cod},
            {"transaction_id", "TX7"},
            {"status_banco", "unknown"},
            {"status_vexatef", "authorized"},
            {"sincronizado", true},
            {"pode_confirmar", true},
            {"pode_desfazer", true}})
    );
    EXPECT_EQ(Journal("status || '|' || requires_recovery || '|' || transaction_id", "K7"), "authorized|false|TX7");
    const std::vector<TFakeRequest> seen = Fake.Requests();
    ASSERT_EQ(seen.size(), 3u);
    // The three requests are the lost start, the refused repeat and the accepted one. They must
    // agree in key and amount, because the key is what lets the service answer with the charge it
    // already has instead of making another.
    for (const TFakeRequest& q : seen) {
        const ordered_json body = ordered_json::parse(q.Body);
        EXPECT_EQ(body["idempotency_key"], ordered_json::parse(seen[0].Body)["idempotency_key"]);
        EXPECT_EQ(body["amount"], 42.0);
    }
    // Recovered once, the row is asked about by its id from then on.
    Fake.Script(
        TFakeVexaTef::TransactionPath("TX7"), TFakeVexaTef::Ok({{"transaction_id", "TX7"}, {"status", "authorized"}})
    );
    EXPECT_EQ(Tef("tef.recuperar", {{"cod", cod}})["data"]["sincronizado"], true);
    // A GET: with an id stored, recovery no longer sends the start.
    EXPECT_EQ(Fake.Requests().back().Method, "GET");

    // A 'created' row: under way while its turn is held, recoverable once it is not (its process stopped).
    const std::string criada = std::string(
        Db->Exec("INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, status) "
                 "VALUES (1, 'K12', 'CX01', 'sale', 77, 'created') RETURNING cod")
            .Value(0, 0)
    );
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    // Takes the turn a running start would hold, in a second session. A created row looks the same
    // whether its process is working or gone, and the lock is what tells the two apart.
    outra->Exec("SELECT pg_advisory_lock(hashtext('tef.transacao'), " + criada + ")");
    const size_t antes = Fake.Count();
    EXPECT_EQ(
        Tef("tef.recuperar", {{"cod", std::stoi(criada)}})["message"],
        "Transação TEF em processamento por outra requisição: cod=" + criada
    );
    EXPECT_EQ(Fake.Count(), antes);
    // The unlock must come from the session that took the lock.
    outra->Exec("SELECT pg_advisory_unlock(hashtext('tef.transacao'), " + criada + ")");
    Fake.Script(TFakeVexaTef::kTransactions, ClosedTefReply());
    r = Tef("tef.recuperar", {{"cod", std::stoi(criada)}});
    // The lock is free now, so the start is sent and meets a dropped connection. The row leaves
    // created for unknown, and a later recovery can try again.
    EXPECT_EQ(r["data"]["status_vexatef"], "unknown") << r.dump();
    EXPECT_EQ(r["data"]["sincronizado"], false);
    EXPECT_EQ(Journal("status || '|' || requires_recovery", "K12"), "unknown|true");
    EXPECT_EQ(Fake.Count(), antes + 1);
}
}  // namespace

namespace {
// The journal keeps cents: a start is sent with its amount at that scale, so a start sent again on recovery (from the
// stored amount) asks the service for the same money as the first.
TEST_F(TTefTest, AStartAndItsRecoverySendTheSameAmount) {
    // Pedido is the amount the caller asks for, Enviado the one both requests must carry, and
    // Valor the text in the journal.
    const struct {
        const char* Key;
        double Pedido;
        double Enviado;
        const char* Valor;  // as the journal keeps it
    } casos[] = {
        {"KV1", 10.005, 10.01, "10.01"},
        {"KV2", 10.004, 10.0, "10.00"},
        {"KV3", 0.005, 0.01, "0.01"},
        {"KV4", 12.3456, 12.35, "12.35"},
        {"KV5", 7, 7.0, "7.00"},
        {"KV6", 2.675, 2.68, "2.68"},
    };
    // Rounding happens once, before the first send. Had the first request carried 10.005 and the
    // journal 10.01, the repeat would ask for different money under the same key. 2.675 is the
    // delicate one: as a double it lies slightly below the half cent, but as 26750 ten-thousandths
    // it is an exact half and rounds up to 2.68.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Key);
        Fake.Script(TFakeVexaTef::kTransactions, ClosedTefReply());
        const size_t antes = Fake.Count();
        ASSERT_EQ(Iniciar(c.Key, c.Pedido)["data"]["requires_recovery"], true);
        EXPECT_EQ(Journal("valor", c.Key), c.Valor);
        Fake.Script(
            TFakeVexaTef::kTransactions,
            TFakeVexaTef::Ok({{"transaction_id", std::string("TX") + c.Key}, {"status", "authorized"}})
        );
        const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", c.Key))}});
        EXPECT_EQ(r["data"]["sincronizado"], true) << r.dump();
        const std::vector<TFakeRequest> seen = Fake.Requests();
        // Two requests per case: the start at index antes and the recovery right after it.
        ASSERT_EQ(seen.size(), antes + 2);
        EXPECT_EQ(ordered_json::parse(seen[antes].Body)["amount"], c.Enviado);
        EXPECT_EQ(ordered_json::parse(seen[antes + 1].Body)["amount"], c.Enviado);
        EXPECT_EQ(Journal("valor", c.Key), c.Valor);
    }
}

// A query reply settles a row only with the service's own words, never moves a row a finishing call settled, and
// waits for the row's turn like every call about the charge.
TEST_F(TTefTest, AQueryKeepsSettledChargesAndKnowsOnlyTheServicesWords) {
    // Journal is the state before the query, ReplyStatus what the service says, and Refused
    // whether the answer must be an error that stores nothing.
    struct TCaso {
        const char* Journal;
        const char* ReplyStatus;
        bool Refused;
        const char* After;  // status|requires_recovery afterwards
    };
    // Reversed, cancelled and confirmed rows are settled, and a query that disagrees is refused,
    // even where the service says that a confirmed charge was reversed. A reply that repeats the
    // stored state is accepted. Words the service does not use are refused for open rows too, in
    // small letters or capitals. Just the last case moves a row, from unknown to authorized.
    const TCaso casos[] = {
        {"reversed", "authorized", true, "reversed|false"},
        {"cancelled", "authorized", true, "cancelled|false"},
        {"confirmed", "reversed", true, "confirmed|false"},
        {"reversed", "reversed", false, "reversed|false"},
        {"unknown", "pending_review", true, "unknown|true"},
        {"unknown", "pwned", true, "unknown|true"},
        {"authorized", "PWNED", true, "authorized|false"},
        {"unknown", "authorized", false, "authorized|false"},
    };
    int n = 0;
    // The same table runs through both commands: QS1 to QS8 by tef.status and QS9 to QS16 by
    // tef.recuperar, since n goes on counting.
    for (const char* command : {"tef.status", "tef.recuperar"}) {
        for (const TCaso& c : casos) {
            const std::string txn = "QS" + std::to_string(++n);
            SCOPED_TRACE(std::string(command) + " " + c.Journal + " <- " + c.ReplyStatus);
            // The flag is set for unknown rows to match what a real open charge looks like.
            // Booleans are passed as text and converted by the database.
            const std::string cod = std::string(
                Db->Exec(
                      "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, "
                      "operacao, valor, status, requires_recovery) VALUES (1, $1, $1, 'CX01', 'sale', 1, $2, "
                      "$3) RETURNING cod",
                      {TPgParam{txn},
                       TPgParam{c.Journal},
                       TPgParam{std::string(c.Journal) == "unknown" ? "true" : "false"}}
                ).Value(0, 0)
            );
            Fake.Script(
                TFakeVexaTef::TransactionPath(txn),
                TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", c.ReplyStatus}})
            );
            const ordered_json r = std::string(command) == "tef.status" ? Tef(command, {{"transaction_id", txn}})
                                                                        : Tef(command, {{"cod", std::stoi(cod)}});
            if (c.Refused) {
                EXPECT_EQ(r["status"], "error") << r.dump();
                // The two fragments are looked for apart, because the text between them depends on
                // what was wrong with the reply.
                EXPECT_NE(r["message"].get<std::string>().find("fora do contrato"), std::string::npos) << r.dump();
                EXPECT_NE(r["message"].get<std::string>().find("nada foi gravado"), std::string::npos) << r.dump();
            } else {
                EXPECT_EQ(r["status"], "success") << r.dump();
            }
            EXPECT_EQ(Journal("status || '|' || requires_recovery", txn), c.After);
        }
    }
    // A reversal left the row reversed; a query reply landing after it cannot lead to a confirmation.
    EXPECT_EQ(
        Tef("tef.confirmar", {{"transaction_id", "QS1"}})["message"], "Transação TEF QS1 já desfeita: nada foi enviado"
    );

    // Another request holding the charge's turn: both queries are refused and nothing is sent.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'QT', 'QT', 'CX01', 'sale', 1, 'reversed')"
    );
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    // The row is settled, and its turn is still respected: the lock is checked before the service
    // is asked, whatever the state.
    outra->Exec(
        "SELECT pg_advisory_lock(hashtext('tef.transacao'), (SELECT cod FROM financeiro.tef_transacao WHERE "
        "transaction_id = 'QT')::int)"
    );
    const size_t antes = Fake.Count();
    EXPECT_EQ(
        Tef("tef.status", {{"transaction_id", "QT"}})["message"],
        "Transação TEF em processamento por outra requisição: QT"
    );
    const std::string cod = Journal("cod", "QT");
    // The same refusal names the charge by what the caller gave: its id for tef.status and its cod
    // for tef.recuperar.
    EXPECT_EQ(
        Tef("tef.recuperar", {{"cod", std::stoi(cod)}})["message"],
        "Transação TEF em processamento por outra requisição: cod=" + cod
    );
    EXPECT_EQ(Fake.Count(), antes);
    EXPECT_EQ(Journal("status", "QT"), "reversed");
}
}  // namespace

namespace {
// A reply shape after the request went out; "{txn}" and "{done}" stand for the charge and the state the call asks.
struct TTefReplyShape {
    const char* Name;
    std::string Body;
    // The default suits the shapes that are JSON or pretend to be. The page overrides it.
    const char* ContentType = "application/json";
};

TFakeReply TefShapedReply(const TTefReplyShape& shape, const std::string& txn, const std::string& done) {
    // Works on a copy, since the shapes are shared between the tests. The search resumes after the
    // inserted value, so a value that contained its own mark could not loop. Lengths are used
    // throughout, so the shape with a zero byte is kept whole.
    std::string body = shape.Body;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{txn}", txn}, {"{done}", done}})
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + value.size()))
            body.replace(at, mark.size(), value);
    return {200, body, shape.ContentType};
}

const std::vector<TTefReplyShape>& TefUnreadableShapes() {
    // Built once and shared by the two tests that use it. The shapes with a wrong transaction
    // status still name a readable id, and the others give none that can be used, so recovery from
    // a start takes one route or the other. The zero byte is added as a character, because a
    // literal converted to a string would end there.
    static const std::vector<TTefReplyShape> shapes = {
        {"HTML page", "<html><body>Manutenção programada</body></html>", "text/html"},
        {"empty 200", ""},
        {"cut JSON", R"({"status":"ok","data":{"transaction_id":"{txn}","sta)"},
        {"NUL byte",
         std::string(R"({"status":"ok",)") + '\0' + R"("data":{"transaction_id":"{txn}","status":"{done}"}})"},
        {"transaction status of a wrong type", R"({"status":"ok","data":{"transaction_id":"{txn}","status":7}})"},
        {"id of a wrong type", R"({"status":"ok","data":{"transaction_id":true,"status":"{done}"}})"},
        {"status word outside the vocabulary",
         R"({"status":"ok","data":{"transaction_id":"{txn}","status":"pwned-status"}})"},
        {"top-level status outside the envelope", R"({"status":"accepted","message":"em fila"})"},
    };
    return shapes;
}

size_t TefPostsTo(const TFakeVexaTef& fake, const std::string& path) {
    size_t n = 0;
    // The comparison adds 1 or 0. Queries are GETs and do not count, so the result is how often an
    // action was really asked for.
    for (const TFakeRequest& q : fake.Requests()) n += q.Method == "POST" && q.Path == path;
    return n;
}

// A start, confirmation, reversal or cancellation answered by anything but a readable reply within the envelope may
// have moved money: the row waits for a query, nothing about the charge goes out again meanwhile, and a query or a
// recovery moves it on.
TEST_F(TTefTest, AnUnreadableReplyLeavesTheChargeAwaitingAQuery) {
    const std::string desconhecido = "Estado desconhecido — consulte tef.status antes de prosseguir";
    int n = 0;
    // Each shape is tried on four commands: a start, then the three finishing calls. n runs
    // through all of them, so the keys and ids stay unique: the first shape uses 1 for the start
    // and 2 to 4 for the rest.
    for (const TTefReplyShape& shape : TefUnreadableShapes()) {
        {
            const std::string key = "KU" + std::to_string(++n), txn = "TU" + std::to_string(n);
            SCOPED_TRACE(std::string("tef.iniciar | ") + shape.Name);
            Fake.Script(TFakeVexaTef::kTransactions, TefShapedReply(shape, txn, "authorized"));
            const size_t antes = TefPostsTo(Fake, TFakeVexaTef::kTransactions);
            ordered_json r = Iniciar(key);
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], desconhecido) << r.dump();
            EXPECT_EQ(r["data"]["requires_recovery"], true);
            EXPECT_EQ(
                Journal("status || '|' || requires_recovery || '|' || (erro_mensagem <> '')", key), "unknown|true|true"
            );
            // The same key sends nothing while the charge may exist.
            r = Iniciar(key);
            EXPECT_EQ(r["message"], "TEF_TRANSACTION_PENDING");
            EXPECT_EQ(r["data"]["requires_recovery"], true);
            // Two starts were asked for and one went out. The count is by path, so requests of
            // other kinds do not disturb it.
            EXPECT_EQ(TefPostsTo(Fake, TFakeVexaTef::kTransactions), antes + 1);
            // Recovery asks the service (by the id the reply named, else by sending the start again under its key).
            Fake.Script(
                TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", "authorized"}})
            );
            Fake.Script(
                TFakeVexaTef::TransactionPath(txn),
                TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", "authorized"}})
            );
            r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", key))}});
            EXPECT_EQ(r["data"]["sincronizado"], true) << r.dump();
            EXPECT_EQ(
                Journal("status || '|' || requires_recovery || '|' || transaction_id", key), "authorized|false|" + txn
            );
        }
        struct TRoad {
            const char* Command;
            const char* Action;
            const char* Done;
        };
        // The three actions with the state that would settle each. That state also fills the
        // "{done}" mark, so some of the shapes look like success at first sight.
        for (const TRoad& road :
             {TRoad{"tef.confirmar", "/confirm", "confirmed"},
              TRoad{"tef.desfazer", "/reverse", "reversed"},
              TRoad{"tef.cancelar", "/cancel", "cancelled"}}) {
            const std::string txn = "TU" + std::to_string(++n);
            SCOPED_TRACE(std::string(road.Command) + " | " + shape.Name);
            Db->Exec(
                "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, "
                "valor, status) VALUES (1, $1, $1, 'CX01', 'sale', 1, 'authorized')",
                {TPgParam{txn}}
            );
            const std::string path = TFakeVexaTef::TransactionPath(txn, road.Action);
            // A script for the action path. The query path of the same charge gets its own further
            // down, so the two replies can differ.
            Fake.Script(path, TefShapedReply(shape, txn, road.Done));
            ordered_json r = Tef(road.Command, {{"transaction_id", txn}});
            EXPECT_EQ(r["status"], "error");
            EXPECT_EQ(r["message"], desconhecido) << r.dump();
            EXPECT_EQ(r["data"]["requires_recovery"], true);
            // The last part checks the three timestamps together: an unreadable reply must not
            // date an outcome that nobody stated.
            EXPECT_EQ(
                Journal(
                    "status || '|' || requires_recovery || '|' || (erro_mensagem <> '') || '|' || "
                    "(dtaconfirmacao IS NULL AND dtadesfazimento IS NULL AND dtacancelamento IS NULL)",
                    txn
                ),
                "unknown|true|true|true"
            );
            // Until a query decides, no finishing call goes out for this charge, the same one included.
            ExpectNothingSentWhileUnknown(txn);
            // The three refused attempts added nothing to the first call.
            EXPECT_EQ(TefPostsTo(Fake, path), 1u);
            // The query decides; the call may then go out again and settle.
            Fake.Script(
                TFakeVexaTef::TransactionPath(txn),
                TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", "authorized"}})
            );
            EXPECT_EQ(Tef("tef.status", {{"transaction_id", txn}})["status"], "success");
            EXPECT_EQ(Journal("status || '|' || requires_recovery", txn), "authorized|false");
            // Replaces the unreadable reply by a proper one. The call is the same as before, and
            // the difference is that a query has returned the row to authorized in between.
            Fake.Script(path, TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", road.Done}}));
            r = Tef(road.Command, {{"transaction_id", txn}});
            EXPECT_EQ(r["status"], "success") << r.dump();
            EXPECT_EQ(Journal("status || '|' || requires_recovery", txn), std::string(road.Done) + "|false");
            // One call met the unreadable reply and one settled the charge.
            EXPECT_EQ(TefPostsTo(Fake, path), 2u);
        }
    }
}

// A query answered by an unreadable reply stores nothing, and recovery does not call the charge missing.
TEST_F(TTefTest, AnUnreadableQueryReplyStoresNothing) {
    // One row already waits and one does not. The reply must neither release the first nor push
    // the second into waiting.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status, requires_recovery) VALUES (1, 'QU1', 'QU1', 'CX01', 'sale', 1, 'unknown', TRUE), "
        "(1, 'QU2', 'QU2', 'CX01', 'sale', 1, 'authorized', FALSE)"
    );
    for (const TTefReplyShape& shape : TefUnreadableShapes()) {
        for (const char* txn : {"QU1", "QU2"}) {
            SCOPED_TRACE(std::string(txn) + " | " + shape.Name);
            // Taken anew for each shape and compared after both commands, with the message
            // included, so that a write that kept the status would show as well.
            const std::string antes =
                Journal("status || '|' || requires_recovery || '|' || COALESCE(erro_mensagem, '-')", txn);
            Fake.Script(TFakeVexaTef::TransactionPath(txn), TefShapedReply(shape, txn, "confirmed"));
            EXPECT_EQ(Tef("tef.status", {{"transaction_id", txn}})["status"], "error");
            const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", txn))}});
            // Recovery may answer in two ways, depending on the shape: a success that is not
            // synchronised and reads unknown, or an error saying that nothing was stored. In
            // neither may it claim that the service does not have the charge.
            if (r["status"] == "success") {
                EXPECT_EQ(r["data"]["sincronizado"], false) << r.dump();
                EXPECT_EQ(r["data"]["status_vexatef"], "unknown") << r.dump();
            } else {
                EXPECT_NE(r["message"].get<std::string>().find("nada foi gravado"), std::string::npos) << r.dump();
            }
            EXPECT_EQ(Journal("status || '|' || requires_recovery || '|' || COALESCE(erro_mensagem, '-')", txn), antes);
        }
    }
}
}  // namespace

namespace {
// A start an earlier build stored as failed after an unreadable reply may hold a charge: recovery sends it again
// under its own key instead of answering that nothing was charged.
TEST_F(TTefTest, AStartStoredAsFailedAfterAnUnreadableReplyIsRecovered) {
    // A row with status error and no id is normally answered from the journal alone. These three
    // messages tell of a reply that arrived and could not be read, so the charge may exist and the
    // service must be asked.
    const char* erros[] = {
        "VexaTEF retornou body vazio (HTTP 200)",
        "Erro ao parsear resposta do VexaTEF: JSON malformado na posição 1",
        "Resposta inválida do VexaTEF (não é JSON object)",
    };
    int n = 0;
    for (const char* erro : erros) {
        SCOPED_TRACE(erro);
        const std::string key = "KL" + std::to_string(++n), txn = "TL" + std::to_string(n);
        const std::string cod = std::string(
            Db->Exec(
                  "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, terminal_id, operacao, valor, "
                  "status, erro_mensagem) VALUES (1, $1, 'CX01', 'sale', 8, 'error', $2) RETURNING cod",
                  {TPgParam{key}, TPgParam{erro}}
            ).Value(0, 0)
        );
        // There is no id to query by, so the script is on the start path: the service is expected
        // to answer a repeated key with its charge.
        Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", "authorized"}}));
        const size_t antes = Fake.Count();
        const ordered_json r = Tef("tef.recuperar", {{"cod", std::stoi(cod)}});
        EXPECT_EQ(r["data"]["sincronizado"], true) << r.dump();
        EXPECT_EQ(r["data"]["status_vexatef"], "authorized");
        // Stops here unless exactly one request went out, since LastBody would otherwise read the
        // request of another case.
        ASSERT_EQ(Fake.Count(), antes + 1);
        const ordered_json enviado = LastBody();
        // The key is sent with the same prefix of tenant and company as a first start, and the
        // amount is the one stored in the row. A different key would make a second charge.
        EXPECT_EQ(enviado["idempotency_key"], Tenant.Name() + "/1/" + key);
        EXPECT_EQ(enviado["amount"], 8.0);
        EXPECT_EQ(
            Journal("status || '|' || requires_recovery || '|' || transaction_id", key), "authorized|false|" + txn
        );
    }
}

// A reply naming an id the journal row cannot keep (too long, with a NUL, another row's) is out of contract: the
// row waits for recovery without an id, and recovery sends the start again under its key and answers a failure
// while the service keeps naming it. Rows an earlier build marked with such an id in retorno_json are read too.
TEST_F(TTefTest, AnIdTheJournalCannotKeepLeavesTheChargeAwaitingRecovery) {
    // The row that already owns TX-DONA. It must come out of the test as it went in, which the
    // last line checks.
    Db->Exec(
        "INSERT INTO financeiro.tef_transacao (codemp, idempotency_key, transaction_id, terminal_id, operacao, valor, "
        "status) VALUES (1, 'DONA', 'TX-DONA', 'CX01', 'sale', 1, 'authorized')"
    );
    // An id the service may send and the reason the row cannot keep it. The zero byte needs the
    // constructor with a length, since the literal alone would end after the T.
    const struct {
        const char* Name;
        std::string Id;
        const char* Falha;
    } cases[] = {
        {"too long", std::string(100, 'L'), "transaction_id com 100 caracteres (máximo 80)"},
        {"a NUL", std::string("T\0x", 3), "transaction_id com caractere nulo"},
        {"another row's", "TX-DONA", "transaction_id TX-DONA já pertence a outra transação"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string key = "KI" + std::to_string(++n);
        // The same text must appear in the journal after the start and in each recovery's answer,
        // so it is built once.
        const std::string falha = std::string("Resposta do VexaTEF fora do contrato: ") + c.Falha;
        Fake.Script(
            TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", c.Id}, {"status", "authorized"}})
        );
        ordered_json r = Iniciar(key);
        EXPECT_EQ(r["message"], "Estado desconhecido — consulte tef.status antes de prosseguir") << r.dump();
        // The answer leaves the id empty instead of passing on one that no later command could
        // use.
        EXPECT_EQ(r["data"]["transaction_id"], "");
        const std::string linha = "status || '|' || requires_recovery || '|' || COALESCE(transaction_id, '-')";
        EXPECT_EQ(Journal(linha, key), "unknown|true|-");
        EXPECT_EQ(Journal("erro_mensagem", key), falha);
        // Twice, because a failed recovery must leave the row as it found it: still waiting, still
        // without an id, and ready to be tried again under the same key.
        for (int vez = 0; vez < 2; ++vez) {
            const size_t antes = TefPostsTo(Fake, TFakeVexaTef::kTransactions);
            r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", key))}});
            EXPECT_EQ(r["status"], "error") << r.dump();
            EXPECT_EQ(r["message"], falha);
            EXPECT_EQ(TefPostsTo(Fake, TFakeVexaTef::kTransactions), antes + 1);
            EXPECT_EQ(LastBody()["idempotency_key"], Tenant.Name() + "/1/" + key);
            EXPECT_EQ(Journal(linha, key), "unknown|true|-");
        }
        // An earlier build left the id in retorno_json: recovery sends the start again instead of asking by it.
        Db->Exec(
            "UPDATE financeiro.tef_transacao SET retorno_json = $1 WHERE codemp = 1 AND idempotency_key = $2",
            {TPgParam{ordered_json{{"transaction_id", c.Id}, {"status", "authorized"}}.dump()}, TPgParam{key}}
        );
        // Counts requests of all kinds here, so one more request, together with its path, shows
        // that no query by the id in retorno_json went out first.
        const size_t antes = Fake.Count();
        r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", key))}});
        EXPECT_EQ(r["message"], falha) << r.dump();
        ASSERT_EQ(Fake.Count(), antes + 1);
        EXPECT_EQ(Fake.Requests().back().Path, TFakeVexaTef::kTransactions);
        // Once the service names a charge the row can keep, recovery settles it.
        const std::string txn = "TI" + std::to_string(n);
        // The service now names an id that fits. The row was open all along, so the same recovery
        // command takes the id and ends the wait.
        Fake.Script(TFakeVexaTef::kTransactions, TFakeVexaTef::Ok({{"transaction_id", txn}, {"status", "authorized"}}));
        r = Tef("tef.recuperar", {{"cod", std::stoi(Journal("cod", key))}});
        EXPECT_EQ(r["data"]["sincronizado"], true) << r.dump();
        EXPECT_EQ(r["data"]["transaction_id"], txn);
        EXPECT_EQ(Journal(linha, key), "authorized|false|" + txn);
    }
    EXPECT_EQ(Journal("status || '|' || transaction_id", "DONA"), "authorized|TX-DONA");
}
}  // namespace
