// The fiscal-service channel of the transport and service documents, and the number readers of their requests.
#include <optional>

#include "commands/fiscal/uCanalVexaFiscal.hpp"
#include "commands/fiscal/uMDFeNumbers.hpp"
#include "fakes/FakeVexaFiscal.hpp"
#include "support/FiscalDb.hpp"

namespace {
// Checks the readers of numeric request values, then the channel that carries a request to the
// fiscal service. The number tests call their functions directly and need no database. The channel
// tests use two company sessions, Alfa and Beta, pointed at one fake HTTP service. Call builds a
// fresh holder and channel per request, and the tests compare the reply it returns, or the body,
// headers and log lines left behind. Company data is read once per channel object, so a test that
// changes a row needs a new channel to see it.
struct TNumberCase {
    const char* Name;
    ordered_json Params;
    std::optional<double> Expected;  // nullopt: raises
};

// The default 9.5 is a value that no case carries, so a result of 9.5 can come from the default
// path alone. Absent, null and blank text take that path; wrong types and unreadable text raise.
TEST(MDFeNumbers, NumberCases) {
    // A comma becomes a point and nothing is stripped as a thousands mark: "10,5" reads as 10.5,
    // while "1.234,56" turns into 1.234.56 and is refused. Common text-to-double parsers accept
    // "inf" and "nan", hence a case for each.
    const TNumberCase cases[] = {
        {"absent gives the default", ordered_json::object(), 9.5},
        {"null gives the default", {{"v", nullptr}}, 9.5},
        {"a JSON number", {{"v", 12.25}}, 12.25},
        {"a JSON integer", {{"v", -3}}, -3.0},
        {"comma text with blanks around", {{"v", "  10,5 "}}, 10.5},
        {"point text", {{"v", "1234.56"}}, 1234.56},
        {"blank text gives the default", {{"v", "   "}}, 9.5},
        {"thousands and comma: two points", {{"v", "1.234,56"}}, std::nullopt},
        {"letters", {{"v", "12a"}}, std::nullopt},
        {"boolean", {{"v", true}}, std::nullopt},
        {"array", {{"v", ordered_json::array({1})}}, std::nullopt},
        {"object", {{"v", ordered_json::object()}}, std::nullopt},
        {"infinity as text", {{"v", "inf"}}, std::nullopt},
        {"not a number as text", {{"v", "nan"}}, std::nullopt},
    };
    for (const TNumberCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Tests whether a value is present, not whether it is non-zero, so an expected 0 would
        // still be compared.
        if (c.Expected) {
            EXPECT_DOUBLE_EQ(MDFeNumber(c.Params, "v", 9.5), *c.Expected);
            continue;
        }
        try {
            MDFeNumber(c.Params, "v", 9.5);
            // The message is compared in the catch block, so without this line a reader that
            // returned quietly would pass.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Valor numérico inválido para v.");
        }
    }
}

// The number is read first and tested for being whole afterwards: "doze" gets the number reader's
// message, while 12.5 and "12,5" are numbers and get the integer one. 12.0 is whole and passes as
// 12.
TEST(MDFeNumbers, IntegerCases) {
    struct TCase {
        const char* Name;
        ordered_json Params;
        std::optional<int> Expected;
        const char* Error = "";
    };
    // The limits are those of a 32-bit int: -2147483648 is kept and 2147483648, one past the
    // highest, is refused rather than wrapped. The expected minimum is a subtraction because
    // 2147483648 is no int, so its negation would have a wider type.
    const TCase cases[] = {
        {"text 7", {{"qtd", "7"}}, 7},
        {"number 12.0", {{"qtd", 12.0}}, 12},
        {"absent gives the default", ordered_json::object(), 4},
        {"lowest 32-bit value", {{"qtd", -2147483648LL}}, -2147483647 - 1},
        {"above 32 bits", {{"qtd", 2147483648LL}}, std::nullopt, "Informe um número inteiro para qtd."},
        {"number 12.5", {{"qtd", 12.5}}, std::nullopt, "Informe um número inteiro para qtd."},
        {"text 12,5", {{"qtd", "12,5"}}, std::nullopt, "Informe um número inteiro para qtd."},
        {"not a number", {{"qtd", "doze"}}, std::nullopt, "Valor numérico inválido para qtd."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Expected) {
            EXPECT_EQ(MDFeInteger(c.Params, "qtd", 4), *c.Expected);
            continue;
        }
        try {
            MDFeInteger(c.Params, "qtd", 4);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
    }
}

// Any family's command serves as the channel's holder.
class TCanalHolder : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    // Never called by these tests; the holder exists to hand the channel its sessions, pool and
    // token.
    TServerResponse Execute(std::string_view, const ordered_json&) override { return Fail("sem ações"); }
};

class TCanalFiscal : public TFiscalDbTest {
protected:
    void SetUp() override {
        TFiscalDbTest::SetUp();
        PointAt(Alfa, Fake.Url());
        PointAt(Beta, Fake.Url());
    }

    // A new channel per call means the company row is read again each time. The params come by
    // value, so nothing the channel adds reaches the case table.
    TServerResponse Call(
        const std::string& token, const TCanalCopia& copia, std::string_view path, ordered_json params
    ) {
        TCanalHolder holder(*Sessions, *Pool, token);
        TCanalVexaFiscal canal(holder, copia);
        return canal.ProxyVexaFiscal(path, params);
    }

    TFakeVexaFiscal Fake;
};

struct TCTeReplyCase {
    const char* Name;
    TFakeReply Reply;
    TRequestStatus Status;
    // Expected message per copy (MDF-e, CT-e, NFS-e); a text ending in "*" is a prefix.
    const char* Message[3];
    // A case that leaves this out expects an empty object: a reply without data, or an error whose
    // data is an array, must not surface as null or as that array.
    ordered_json Data = ordered_json::object();
};

// "abc*" matches whatever starts with "abc": the star is cut off and rfind with position 0 looks
// at the start alone. The empty test comes first because back() on an empty view is undefined; an
// empty expectation matches just an empty message.
bool Matches(const std::string& message, std::string_view expected) {
    if (!expected.empty() && expected.back() == '*')
        return message.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
    return message == expected;
}

TEST_F(TCanalFiscal, EachReplyKindPerCopy) {
    const char* kVazioMDFe =
        "VexaFiscal encerrou a conexão sem retornar o resultado. Consulte a situação do MDF-e antes de tentar "
        "transmitir novamente.";
    const char* kVazio = "Resposta vazia ou inválida do VexaFiscal";
    // With HTTP 200 the envelope's status decides, and a missing one is an error. The body is
    // parsed before the HTTP code is reported: a 500 with JSON gives "HTTP 500: falha", but a 502
    // with HTML gives the parse error. Empty, blank and dropped replies share one message per
    // copy.
    const TCTeReplyCase cases[] = {
        {"ok with data",
         TFakeVexaFiscal::Json(200, {{"status", "ok"}, {"data", {{"chave", "351"}, {"xml", "<x/>"}}}, {"extra", 1}}),
         rsSuccess,
         {"", "", ""},
         {{"chave", "351"}, {"xml", "<x/>"}}},
        {"success alone", TFakeVexaFiscal::Json(200, {{"status", "success"}}), rsSuccess, {"", "", ""}},
        {"refusal with its message",
         TFakeVexaFiscal::Json(200, {{"status", "erro"}, {"message", "Rejeitado"}}),
         rsError,
         {"Rejeitado", "Rejeitado", "Rejeitado"}},
        {"no status counts as an error, detail as message",
         TFakeVexaFiscal::Json(200, {{"detail", "sem status"}, {"data", ordered_json::array({1})}}),
         rsError,
         {"sem status", "sem status", "sem status"}},
        {"error object passed on",
         TFakeVexaFiscal::Json(200, {{"status", "error"}, {"message", "x"}, {"error", {{"codigo", 7}}}}),
         rsError,
         {"x", "x", "x"},
         {{"error", {{"codigo", 7}}}}},
        {"HTTP 500 with detail",
         TFakeVexaFiscal::Json(500, {{"detail", "falha"}}),
         rsError,
         {"VexaFiscal HTTP 500: falha", "VexaFiscal HTTP 500: falha", "VexaFiscal HTTP 500: falha"}},
        {"HTTP 502 with HTML",
         TFakeVexaFiscal::Html(502),
         rsError,
         {"Erro ao parsear resposta: JSON malformado na posição*",
          "Erro ao processar resposta VexaFiscal: JSON malformado na posição*",
          "Erro ao processar resposta VexaFiscal: JSON malformado na posição*"}},
        {"a JSON array",
         {200, "[]"},
         rsError,
         {"Resposta inválida do VexaFiscal", "Resposta inválida do VexaFiscal", "Resposta inválida do VexaFiscal"}},
        {"empty body", TFakeVexaFiscal::EmptyBody(), rsError, {kVazioMDFe, kVazio, kVazio}},
        {"blank body", {200, " \r\n "}, rsError, {kVazioMDFe, kVazio, kVazio}},
        {"connection closed without a reply", TFakeVexaFiscal::Closed(), rsError, {kVazioMDFe, kVazio, kVazio}},
    };
    // Must keep the order of the Message columns, since one index reads both arrays.
    const TCanalCopia copias[] = {kCanalMDFe, kCanalCTe, kCanalNFSe};
    for (const TCTeReplyCase& c : cases) {
        Fake.Reply("/cte/consultar", c.Reply);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.Name) + " " + std::string(copias[i].Tag));
            const TServerResponse r = Call(Alfa, copias[i], "/cte/consultar", ordered_json::object());
            EXPECT_EQ(r.Status, c.Status);
            EXPECT_TRUE(Matches(r.Message, c.Message[i])) << r.Message;
            EXPECT_EQ(r.Data, c.Data);
        }
    }
}

// Differs from the closed connection in the table above: here no connection is made at all, so the
// message says the service is unavailable instead of speaking of an empty reply.
TEST_F(TCanalFiscal, TransportFailureNamesTheService) {
    std::string fechado;
    {
        const TFakeHttpServer encerrado;  // its port refuses connections once it is gone
        fechado = encerrado.Url();
    }
    PointAt(Alfa, fechado);
    const TServerResponse r = Call(Alfa, kCanalCTe, "/cte/consultar", ordered_json::object());
    EXPECT_EQ(r.Status, rsError);
    EXPECT_EQ(r.Message.rfind("VexaFiscal indisponível: ", 0), 0u) << r.Message;
}

struct TCTeEnvelopeCase {
    const char* Name;
    // Points at a token owned by the fixture or by the test body, which must outlive the table.
    const std::string* Token;
    TCanalCopia Copia;
    ordered_json Params;
    ordered_json Body;  // exactly what the service receives, in order
};

TEST_F(TCanalFiscal, EnvelopeIsAlwaysTheSessionCompanys) {
    // Company 1 gets a municipality for the NFS-e case, company 3 a certificate without a
    // password. Session company 9 is given no row, to reach the fallback environment 2.
    Db().ExecScript(R"sql(
UPDATE public.empresa SET codmuncp = 5103403 WHERE cod = 1;
INSERT INTO public.empresa (cod, nome, uf, cnpj, cert_base64, pwdcert, operacional)
VALUES (3, 'GAMA', 'MT', '33', 'CERT-GAMA', NULL, 'true');
)sql");
    const std::string gama = Session(1, 3);
    const std::string semLinha = Session(1, 9);
    PointAt(gama, Fake.Url());
    PointAt(semLinha, Fake.Url());
    const ordered_json cliente = {
        {"ini_cte", "[ide]"},
        {"tenant_id", 99},
        {"cert_base64", "CERT-DO-CLIENTE"},
        {"cert_senha", "x"},
        {"uf", "ZZ"},
        {"cnpj", "000"},
        {"municipio", "1"}};
    // Members the server owns are removed from the client's object and appended after what is
    // left, not overwritten in place. In the first case ini_cte and municipio stay in front, then
    // come tenant_id, the certificate pair, uf, cnpj and ambiente. For NFS-e municipio is the
    // server's too.
    const TCTeEnvelopeCase cases[] = {
        {"client copies replaced, text environment replaced",
         &Alfa,
         kCanalCTe,
         [&] {
             ordered_json p = cliente;
             p["ambiente"] = "1";
             return p;
         }(),
         {{"ini_cte", "[ide]"},
          {"municipio", "1"},
          {"tenant_id", 1},
          {"cert_base64", "MIICERT-ALFA"},
          {"cert_senha", "senha-cert-alfa"},
          {"uf", "SP"},
          {"cnpj", "11222333000181"},
          {"ambiente", 2}}},
        {"no certificate: no certificate members at all",
         &Beta,
         kCanalMDFe,
         cliente,
         {{"ini_cte", "[ide]"}, {"municipio", "1"}, {"tenant_id", 2}, {"ambiente", 1}}},
        {"NFS-e: tenant as text and the municipality, never the client's environment",
         &Alfa,
         kCanalNFSe,
         {{"ambiente", 1}, {"municipio", "1"}},
         {{"tenant_id", "1"},
          {"cert_base64", "MIICERT-ALFA"},
          {"cert_senha", "senha-cert-alfa"},
          {"uf", "SP"},
          {"cnpj", "11222333000181"},
          {"municipio", "5103403"},
          {"ambiente", 2}}},
        {"a client's 1 or 2 never goes out: the company's",
         &Beta,
         kCanalCTe,
         {{"ambiente", 2}},
         {{"tenant_id", 2}, {"ambiente", 1}}},
        {"an integer other than 1 or 2 takes the company's",
         &Beta,
         kCanalCTe,
         {{"ambiente", 3}},
         {{"tenant_id", 2}, {"ambiente", 1}}},
        {"certificate without password sends an empty password",
         &gama,
         kCanalCTe,
         ordered_json::object(),
         {{"tenant_id", 3},
          {"cert_base64", "CERT-GAMA"},
          {"cert_senha", ""},
          {"uf", "MT"},
          {"cnpj", "33"},
          {"ambiente", 1}}},
        {"no company row: homologation",
         &semLinha,
         kCanalCTe,
         ordered_json::object(),
         {{"tenant_id", 9}, {"ambiente", 2}}},
    };
    for (const TCTeEnvelopeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TServerResponse r = Call(*c.Token, c.Copia, "/cte/verificar-servico", c.Params);
        EXPECT_EQ(r.Status, rsSuccess) << r.Message;
        // Compared as text, so the order of members counts and 2.0 would differ from 2.
        EXPECT_EQ(Fake.LastBody("/cte/verificar-servico").dump(), c.Body.dump());
    }
    const std::vector<TFakeRequest> seen = Fake.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Method, "POST");
    EXPECT_EQ(seen.back().Header("content-type"), "application/json");
    EXPECT_EQ(seen.back().Header("accept"), "application/json");
    // The certificate and its password never reach the log; the diagnostic line gives the length only.
    const std::string log = ReadServerLog();
    EXPECT_EQ(log.find("MIICERT-ALFA"), std::string::npos);
    EXPECT_EQ(log.find("senha-cert-alfa"), std::string::npos);
    // CertLen=12 is the length of "MIICERT-ALFA", which shows the certificate was loaded when the
    // line was written.
    EXPECT_NE(
        log.find("[CTe-DBG] ProxyVexaFiscal path=/cte/verificar-servico | CertLen=12 | UF=SP"), std::string::npos
    );
}

TEST_F(TCanalFiscal, AddressOrderAndSessionEnvironment) {
    // The holder and channel die with the lambda; make_pair copies the address and environment out
    // first.
    const auto canal = [&](const std::string& token, const TCanalCopia& copia) {
        TCanalHolder holder(*Sessions, *Pool, token);
        const TCanalVexaFiscal c(holder, copia);
        return std::make_pair(c.Url(), c.Ambiente());
    };
    // The session's address, trimmed, wins over the environment variable.
    ::setenv("VEXAFISCAL_URL", "http://127.0.0.1:1", 1);
    PointAt(Alfa, "  " + Fake.Url() + " \t", 1);
    EXPECT_EQ(canal(Alfa, kCanalCTe), std::make_pair(Fake.Url(), 1));
    // Same session as the line before, whose environment is 1, yet the NFS-e copy reports 0.
    EXPECT_EQ(canal(Alfa, kCanalNFSe), std::make_pair(Fake.Url(), 0));
    // No session address: the variable, trailing blanks removed; the session's environment 0 becomes 2.
    ::setenv("VEXAFISCAL_URL", (Fake.Url() + "  ").c_str(), 1);
    PointAt(Alfa, "", 0);
    EXPECT_EQ(canal(Alfa, kCanalMDFe), std::make_pair(Fake.Url(), 2));
    // The count before and after proves that the request really travelled to the address taken
    // from the variable.
    const size_t antes = Fake.Count("/mdfe/status-servico");
    EXPECT_EQ(Call(Alfa, kCanalMDFe, "/mdfe/status-servico", ordered_json::object()).Status, rsSuccess);
    EXPECT_EQ(Fake.Count("/mdfe/status-servico"), antes + 1);
    // Neither: the loopback on port 8001.
    ::unsetenv("VEXAFISCAL_URL");
    EXPECT_EQ(canal(Alfa, kCanalCTe).first, "http://127.0.0.1:8001");
    // An empty token has no session, so both the address and the environment fall to their
    // defaults.
    EXPECT_EQ(canal("", kCanalCTe), std::make_pair(std::string("http://127.0.0.1:8001"), 2));
}

TEST_F(TCanalFiscal, PlainHttpToAnotherHostIsWarnedWithoutSecrets) {
    PointAt(Alfa, "http://fiscal.example.invalid:8001");
    TCanalHolder holder(*Sessions, *Pool, Alfa);
    TCanalVexaFiscal canal(holder, kCanalCTe);
    // Loads the certificate before the log is searched for it. The expected count of 1 also shows
    // that loading adds no second warning and that the https address adds none.
    canal.CarregarEmpresa();
    PointAt(Beta, "https://fiscal.example.invalid");
    TCanalHolder seguro(*Sessions, *Pool, Beta);
    const TCanalVexaFiscal outro(seguro, kCanalCTe);
    EXPECT_EQ(CountInLog("[CTe] URL do VexaFiscal usa HTTP sem TLS para outro host"), 1);
    EXPECT_EQ(ReadServerLog().find("MIICERT-ALFA"), std::string::npos);
}

TEST_F(TCanalFiscal, CompanyFieldsReadOnceWithTheirDefaults) {
    // Covers the conversions: ' 2525 ' is trimmed to 2525, 'abc' falls back to 587, a null SSL
    // flag means true, a null regime means 1, and the numeric municipality comes back as text.
    Db().ExecScript(R"sql(
UPDATE public.empresa SET email_smtp = 'smtp.alfa', email_smtpport = ' 2525 ', email_smtpssl = NULL,
                          nfse_login = 'login', nfse_regime = NULL, codmuncp = 3550308 WHERE cod = 1;
UPDATE public.empresa SET email_smtpport = 'abc' WHERE cod = 2;
)sql");
    TCanalHolder holder(*Sessions, *Pool, Alfa);
    TCanalVexaFiscal canal(holder, kCanalCTe);
    EXPECT_FALSE(canal.EmpresaCarregada());
    const TFiscalEmpresa& e = canal.CarregarEmpresa();
    EXPECT_TRUE(canal.EmpresaCarregada());
    EXPECT_EQ(e.Nome, "Alfa");
    EXPECT_EQ(e.EmailSmtp, "smtp.alfa");
    EXPECT_EQ(e.EmailSmtpPort, 2525);
    EXPECT_TRUE(e.EmailSmtpSsl);
    EXPECT_EQ(e.AmbienteDB, 2);
    EXPECT_EQ(e.CodMunicipio, "3550308");
    EXPECT_EQ(e.NFSeLogin, "login");
    EXPECT_EQ(e.NFSeRegime, 1);
    // Read once: a change after the first read is not seen by the same object.
    Db().ExecScript("UPDATE public.empresa SET uf = 'RJ' WHERE cod = 1");
    EXPECT_EQ(canal.CarregarEmpresa().UF, "SP");

    TCanalHolder beta(*Sessions, *Pool, Beta);
    TCanalVexaFiscal canalBeta(beta, kCanalCTe);
    EXPECT_EQ(canalBeta.CarregarEmpresa().Nome, "BETA LTDA");
    EXPECT_EQ(canalBeta.Empresa().EmailSmtpPort, 587);
    EXPECT_EQ(canalBeta.Empresa().AmbienteDB, 1);
}
}  // namespace
