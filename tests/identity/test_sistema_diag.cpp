/*
 * Checks the system diagnosis from two sides: the function that turns resolver counters into JSON
 * is called directly with hand-set figures, and the command itself is sent through a session, with
 * a small fake HTTP server playing the fiscal service. The fixture seeds two companies and opens
 * one session. A test rewrites the service address held in that session before it sends the
 * request, since the command takes the address from there and otherwise from the environment or a
 * built-in default.
 */
#include <chrono>
#include <string>

#include "commands/identity/uCommandSistemaDiag.hpp"
#include "identity/FakeHttp.hpp"
#include "support/AdminDb.hpp"

namespace {
TEST(ResolverStats, FiguresRoundHalfToEven) {
    const TSystemTime now = SystemNow();
    TResolverFigures s;
    s.ServerStarted = now - std::chrono::minutes(90);
    // With no requests counted every ratio would divide by zero; the shares and averages must come
    // out as 0 instead.
    const ordered_json zero = ResolverStatsJson(s, now, std::nullopt);
    EXPECT_EQ(zero["disponivel"], true);
    EXPECT_EQ(zero["uptime_min"], 90);
    EXPECT_EQ(zero["total_requests"], 0);
    EXPECT_EQ(zero["pct_banco"], 0);
    EXPECT_EQ(zero["avg_ms_banco"], 0);
    // Passing no cache figures leaves the member out, so a reader can tell "not measured" from an
    // empty cache.
    EXPECT_FALSE(zero.contains("cache_entries"));

    s.TotalRequests = 4;
    s.HitsCache = 3;
    s.HitsBanco = 1;
    s.MsTotalBanco = 5;  // 5 ms over 1 hit
    // Cache hits count towards the database share: (3 + 1) / 4 = 100 %.
    EXPECT_EQ(ResolverStatsJson(s, now, std::nullopt)["pct_banco"], 100);
    s.TotalRequests = 8;
    s.HitsCache = 0;
    s.HitsDisco = 1;
    s.HitsDistrib = 1;
    s.MsTotalExterno = 5;  // 2.5 ms over 2 hits rounds to 2
    const ordered_json r = ResolverStatsJson(s, now, TXmlCacheFigures{7, 2});
    // (0 + 1) / 8 is 12.5 %, a tie that goes to the even 12; rounding half up would give 13.
    EXPECT_EQ(r["pct_banco"], 12);
    // Disk and distribution hits are added together: (1 + 1) / 8 = 25 %.
    EXPECT_EQ(r["pct_externo"], 25);
    EXPECT_EQ(r["avg_ms_banco"], 5);
    EXPECT_EQ(r["avg_ms_externo"], 2);
    EXPECT_EQ(r["cache_entries"], 7);
    EXPECT_EQ(r["cache_negativo"], 2);
}

class TSistemaDiag : public TAdminDbTest {
protected:
    void SetUp() override {
        TAdminDbTest::SetUp();
        // Company 1 has a certificate that expired yesterday and a CSC id padded with blanks;
        // company 2 has no certificate and a CSC made only of blanks.
        Db().ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, cert_base64, dtavld_cert, idcsc, csc)
VALUES (1, 'ALFA', '11222333000181', 'MIIabc', CURRENT_DATE - 1, ' 000001 ', 'SEGREDO-CSC'),
       (2, 'BETA', '11444777000161', NULL, NULL, '000002', '  ');
)sql");
        Admin = Session(1, 1);
    }

    // Changes the stored data of a session that is already open, so requests sent later with the
    // same token use the new address.
    void PointFiscalAt(const std::string& token, const std::string& url) {
        Sessions->UpdateSession(token, [&](TClientInfo& i) { i.VexaFiscalURL = url; });
    }

    std::string Admin;
};

TEST_F(TSistemaDiag, HealthReportWithTheFiscalServiceUp) {
    TFakeHttp fiscal(200, R"({"status":"healthy","versao":"1.4.2"})");
    // The slash is added so that the url member below shows it being removed.
    PointFiscalAt(Admin, fiscal.Url() + "/");
    const std::string line = Line(Admin, "Sistema.Diagnostico", ordered_json::object());
    const ordered_json r = ordered_json::parse(line);
    ASSERT_EQ(r["status"], "success") << line;
    EXPECT_EQ(r["message"], "Diagnóstico concluído");
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["vexaserver"]["online"], true);
    EXPECT_EQ(d["vexaserver"]["versao"], "2.6.0");
    // Only the fixture's session is open at this point; those for companies 2 and 3 are opened
    // further down and must stay below this check.
    EXPECT_EQ(d["vexaserver"]["sessions"], 1);
    EXPECT_EQ(d["postgresql"]["online"], true);
    EXPECT_TRUE(d["postgresql"]["ping_ms"].is_number_integer());
    EXPECT_EQ(d["vexafiscal"]["url"], fiscal.Url());
    EXPECT_EQ(d["vexafiscal"]["online"], true);
    EXPECT_EQ(d["vexafiscal"]["versao"], "1.4.2");
    EXPECT_EQ(d["vexafiscal"]["api_status"], "healthy");
    ASSERT_FALSE(fiscal.RequestLines().empty());
    EXPECT_EQ(fiscal.RequestLines()[0], "GET /health HTTP/1.1");
    EXPECT_NE(fiscal.RequestLines()[1].find("Accept: application/json"), std::string::npos);
    // Expired yesterday: -1 like no date at all, told apart by the date.
    EXPECT_EQ(d["certificado"]["presente"], true);
    EXPECT_EQ(d["certificado"]["tipo"], "A1");
    EXPECT_EQ(d["certificado"]["dias_restantes"], -1);
    // The date moves with CURRENT_DATE, so only its length is checked.
    EXPECT_EQ(d["certificado"]["valido_ate"].get<std::string>().size(), 10u);
    EXPECT_EQ(d["csc"], (ordered_json{{"configurado", true}, {"id_csc", "000001"}}));
    // The raw line is searched, not single members, so the CSC or the certificate body would be
    // found under whatever key it appeared.
    EXPECT_EQ(line.find("SEGREDO-CSC"), std::string::npos);
    EXPECT_EQ(line.find("MIIabc"), std::string::npos);

    const ordered_json beta = Request(Session(1, 2), "sistema.diagnostico")["data"];
    EXPECT_EQ(beta["certificado"]["presente"], false);
    EXPECT_EQ(beta["certificado"]["valido_ate"], "");
    EXPECT_EQ(beta["certificado"]["dias_restantes"], -1);
    // Company 2 does have a CSC id, but a blank CSC counts as not configured.
    EXPECT_EQ(beta["csc"]["configurado"], false);
    // No row exists for company 3: the error stays inside the certificate part and the answer
    // still carries its data.
    const ordered_json nenhuma = Request(Session(1, 3), "sistema.diagnostico")["data"];
    EXPECT_EQ(nenhuma["certificado"], (ordered_json{{"presente", false}, {"erro", "Empresa não encontrada"}}));
    EXPECT_EQ(nenhuma["csc"], (ordered_json{{"configurado", false}}));
}

TEST_F(TSistemaDiag, FiscalServiceFailuresStayInsideTheirPart) {
    struct TCase {
        std::string_view Name;
        int Status;
        std::string Body;
        ordered_json Expected;  // members checked besides "latencia_ms"
    };
    // A 503 counts as offline. A 200 whose body is not JSON still counts as online, with an empty
    // version and "ok" as the status.
    const TCase cases[] = {
        {"503", 503, "{}", {{"online", false}, {"erro", "HTTP 503"}}},
        {"plain text body", 200, "tudo certo", {{"online", true}, {"versao", ""}, {"api_status", "ok"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeHttp fiscal(c.Status, c.Body);
        PointFiscalAt(Admin, fiscal.Url());
        const ordered_json r = Request(Admin, "sistema.diagnostico");
        EXPECT_EQ(r["status"], "success");
        for (const auto& [k, v] : c.Expected.items()) EXPECT_EQ(r["data"]["vexafiscal"][k], v) << k;
    }
    // Borrows the port of a fake server that is destroyed at the end of the block, so that the
    // next request meets a port nobody is listening on. The digits after the last ':' of its
    // address are the port.
    int closedPort = 0;
    {
        TFakeHttp gone(200, "");
        closedPort = std::stoi(gone.Url().substr(gone.Url().rfind(':') + 1));
    }
    PointFiscalAt(Admin, "http://127.0.0.1:" + std::to_string(closedPort));
    const ordered_json down = Request(Admin, "sistema.diagnostico");
    EXPECT_EQ(down["status"], "success");
    EXPECT_EQ(down["message"], "Diagnóstico concluído");
    EXPECT_EQ(down["data"]["vexafiscal"]["online"], false);
    // The wording of a connection error depends on the system, so it only has to be present.
    EXPECT_FALSE(down["data"]["vexafiscal"]["erro"].get<std::string>().empty());
    EXPECT_EQ(down["data"]["postgresql"]["online"], true);
}

TEST_F(TSistemaDiag, ResolverStatsAndUnknownAction) {
    const ordered_json r = Request(Admin, "sistema.resolverstats");
    ASSERT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Estatísticas do resolvedor");
    EXPECT_EQ(r["data"]["resolver"]["total_requests"], 0);
    EXPECT_EQ(r["data"]["resolver"]["cache_entries"], 0);
    const ordered_json unknown = Request(Admin, "sistema.reiniciar");
    EXPECT_EQ(unknown["status"], "invalid_command");
    EXPECT_EQ(unknown["message"], "Comando não reconhecido: sistema.reiniciar");
}

TEST_F(TSistemaDiag, FiscalAddressComesFromTheSessionOrTheEnvironment) {
    ::setenv("VEXAFISCAL_URL", " http://fiscal.interno:9000/ ", 1);
    // Blanks and the final slash are removed from the environment's value too. The variable
    // belongs to the whole process and is unset right after, or the default checked next would
    // never be reached.
    EXPECT_EQ(
        TCommandSistemaDiag(*Sessions, *Pool, Admin, SystemNow(), 0).VexaFiscalURL(), "http://fiscal.interno:9000"
    );
    ::unsetenv("VEXAFISCAL_URL");
    EXPECT_EQ(TCommandSistemaDiag(*Sessions, *Pool, Admin, SystemNow(), 0).VexaFiscalURL(), "http://127.0.0.1:8001");
    PointFiscalAt(Admin, " http://10.0.0.5:8001 ");
    EXPECT_EQ(TCommandSistemaDiag(*Sessions, *Pool, Admin, SystemNow(), 0).VexaFiscalURL(), "http://10.0.0.5:8001");
}
}  // namespace
