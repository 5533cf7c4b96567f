/*
 * Tests customer logins of the portal: what ends one, how failed attempts are slowed, and which
 * company's data a DANFE carries. The fixture stores a portal with two customer accesses, and each
 * test logs in through Autenticar before sending commands that name the customer by codcli. The
 * throttle is shared by the whole process, so the fixture swaps in a clock it can advance and puts
 * the system clock back at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "fakes/FakeHttpServer.hpp"
#include "portal/PortalDb.hpp"
#include "support/TestClock.hpp"

namespace {
// Portal "alfa" of company 1 with every feature on; customers 5 and 6 have accesses. The process-wide throttle of
// failed logins runs on a clock the test moves.
class TPortalSessao : public TPortalDb {
protected:
    void SetUp() override {
        TPortalDb::SetUp();
        LoginThrottle().DefinirRelogio(Clock.Fn());
        SalvarPortal({{"habilitar_os", true}, {"habilitar_financeiro", true}, {"habilitar_documentos", true}});
        LiberarAcesso(5, "segredo");
        LiberarAcesso(6, "outra");
    }
    // The throttle outlives the fixture while Clock is a member of it. Restoring SystemNow here
    // keeps a later test from reading time through a clock that is gone.
    void TearDown() override {
        LoginThrottle().DefinirRelogio(SystemNow);
        TPortalDb::TearDown();
    }
    // Sends no password, so the answer depends on a login that an earlier Autenticar call left
    // behind for this codcli.
    ordered_json Cliente(const std::string& command, int codcli = 5) {
        return Request(command, {{"slug", "alfa"}, {"codcli", codcli}});
    }
    TManualClock Clock;
};

constexpr std::string_view kNaoAutenticado = "Erro no VexaPortal: Cliente não autenticado no VexaPortal";

TEST_F(TPortalSessao, ABlockOrANewPasswordEndsTheCustomersLogin) {
    ASSERT_EQ(Autenticar("alfa", "11222333000181", "segredo")["status"], "success");
    ASSERT_EQ(Autenticar("alfa", "12345678909", "outra")["status"], "success");
    EXPECT_EQ(Cliente("portal.pedidos_listar")["status"], "success");
    EXPECT_EQ(Cliente("portal.financeiro", 6)["status"], "success");

    const ordered_json bloqueio = Request("portal.acesso_bloquear", {{"codcli", 5}});
    EXPECT_ANSWER(bloqueio, "success", "Acesso ao VexaPortal bloqueado");
    EXPECT_EQ(bloqueio["data"]["afetados"], 1);
    for (const char* command : {"portal.pedidos_listar", "portal.financeiro", "portal.os_listar"}) {
        SCOPED_TRACE(command);
        EXPECT_ANSWER(Cliente(command), "error", std::string(kNaoAutenticado));
    }
    // Released again: the old login stays ended; a new one with the new password works.
    LiberarAcesso(5, "nova");
    EXPECT_ANSWER(Cliente("portal.pedidos_listar"), "error", std::string(kNaoAutenticado));
    ASSERT_EQ(Autenticar("alfa", "11222333000181", "nova")["status"], "success");
    EXPECT_EQ(Cliente("portal.pedidos_listar")["status"], "success");

    // A password reset alone ends customer 6's login too.
    LiberarAcesso(6, "trocada");
    EXPECT_ANSWER(Cliente("portal.pedidos_listar", 6), "error", std::string(kNaoAutenticado));

    const ordered_json nenhum = Request("portal.acesso_bloquear", {{"codcli", 777}});
    EXPECT_ANSWER(nenhum, "success", "Acesso ao VexaPortal bloqueado");
    EXPECT_EQ(nenhum["data"]["afetados"], 0);  // nothing matched
}

// The wait starts at the third failure with 250 ms and doubles to 500 ms at the fourth. Attempts
// made during a wait are turned away without counting: they neither log in nor lengthen it, which
// is why advancing by exactly 250 ms and then 500 ms is enough.
TEST_F(TPortalSessao, FailedLoginsSlowDownThatLoginOnlyAndASuccessResets) {
    // Waits are shown in whole seconds rounded up, so 250 ms and 500 ms both read as 1 s.
    const std::string aguarde = "Muitas tentativas de login. Aguarde 1 s e tente novamente.";
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "errada"), "error", "Usuário ou senha inválidos");
    }
    // After the third failure even the right password waits; another login is not affected.
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "segredo"), "error", aguarde);
    EXPECT_ANSWER(Autenticar("alfa", "12345678909", "outra"), "success", "Cliente autenticado no VexaPortal");
    Clock.Advance(std::chrono::milliseconds(250));
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "errada"), "error", "Usuário ou senha inválidos");
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "segredo"), "error", aguarde);  // now 500 ms
    Clock.Advance(std::chrono::milliseconds(500));
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "segredo"), "success", "Cliente autenticado no VexaPortal");
    // The success forgot the failures.
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "errada"), "error", "Usuário ou senha inválidos");
    // Had the four earlier failures been kept, the one just before would have started a new wait
    // and this right password would be refused.
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", "segredo"), "success", "Cliente autenticado no VexaPortal");

    // An unknown login is throttled the same way.
    for (int i = 1; i <= 3; ++i)
        EXPECT_ANSWER(Autenticar("alfa", "99999999999", "x"), "error", "Usuário ou senha inválidos");
    EXPECT_ANSWER(Autenticar("alfa", "99999999999", "x"), "error", aguarde);
}

// The session works in company 1 but the portal belongs to company 3, and both companies have
// their own CNPJ, state and logo. A field taken from the session instead of the portal therefore
// shows up as a wrong value in the captured request.
TEST_F(TPortalSessao, TheDanfeIsMadeWithThePortalsCompany) {
    TFakeHttpServer fake;
    fake.Script("/api/v1/nfe/danfe", {200, R"({"status":"success","message":"ok","data":{"pdf_base64":"JVBERi0="}})"});
    // Points the session at the local fake, which answers with the scripted PDF and keeps the
    // request body for the checks below.
    Sessions->UpdateSession(Token, [&](TClientInfo& i) { i.VexaFiscalURL = fake.Url(); });
    // The session's company 1 has a certificate and a logo; the portal "alheio" is company 3's.
    Sql(fmt::format(
        R"sql(
        UPDATE public.empresa SET cnpj = '11222333000181', uf = 'SP', cert_base64 = 'CERT-ALFA', pwdcert = 'senha-alfa'
         WHERE cod = 1;
        UPDATE public.empresa SET cnpj = '44555666000199', uf = 'RJ' WHERE cod = 3;
        INSERT INTO public.cfg_impressora (idemp, danfe_logo) VALUES (1, 'LOGO-ALFA'), (3, 'LOGO-BETA');
        INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao, habilitar_documentos)
        VALUES (3, TRUE, 'alheio', 'Beta', TRUE);
        INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, ativo)
        VALUES (3, 8, '44555666000199', '{}', '', TRUE);
        INSERT INTO nfe.nfe (id, idemp, mod, nnf, serie, idnfe, nprot, demi, cstat, situacao, status, nfexml,
                             cli_cnpjcpf)
        VALUES (60, 3, '55', 15, 1, 'CHAVE60', 'P60', '2026-01-15', 100, 'Autorizada', 'A', '<beta/>',
                '44555666000199');
    )sql",
        HashPassword("beta")
    ));
    ASSERT_EQ(Autenticar("alheio", "44555666000199", "beta")["status"], "success");
    const ordered_json pdf = Request("portal.documento_pdf", {{"slug", "alheio"}, {"codcli", 8}, {"id", 60}});
    EXPECT_ANSWER(pdf, "success", "DANFE gerado com segurança");
    // Fatal, because calling back() on an empty list is undefined behaviour.
    ASSERT_FALSE(fake.Requests().empty());
    const ordered_json sent = ordered_json::parse(fake.Requests().back().Body);
    // The defaults 0 and empty text match no expected value, so a missing field fails the
    // comparison instead of throwing.
    EXPECT_EQ(sent.value("tenant_id", 0), 3);
    EXPECT_EQ(sent.value("cnpj", ""), "44555666000199");
    EXPECT_EQ(sent.value("uf", ""), "RJ");
    EXPECT_EQ(sent.value("logo_base64", ""), "LOGO-BETA");
    EXPECT_FALSE(sent.contains("cert_base64"));  // company 1's certificate never goes out for company 3's DANFE
    EXPECT_EQ(sent["nfexml"], "<beta/>");
}
}  // namespace
