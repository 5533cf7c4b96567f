#include <string>
#include <string_view>

#include "core/uBase64.hpp"
#include "core/uTamanhoBase64.hpp"
#include "identity/CompanyFixture.hpp"
#include "support/ArquivosMinimos.hpp"

namespace {
// Certificates are written by a holder of the configuration right: user 1 is given it.
class TCertificado : public TCompanyTest {
protected:
    void SetUp() override {
        TCompanyTest::SetUp();
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
};

TEST(TamanhoBase64, RoundsHalvesToEven) {
    struct TCase {
        int64_t Length, Kb;
    };
    constexpr TCase cases[] = {{4096, 3}, {2048, 2}, {6144, 4}, {0, 0}, {100, 0}, {1366, 1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Length);
        EXPECT_EQ(TamanhoKbBase64(c.Length), c.Kb);
    }
}

TEST_F(TCertificado, SaveChecksTheTextAndNeverEchoesIt) {
    struct TCase {
        std::string_view Name;
        ordered_json Params;
        std::string_view Message;
    };
    const TCase refused[] = {
        {"no text", {{"senha", "pw"}}, "cert_base64 é obrigatório"},
        {"no password", {{"cert_base64", std::string(120, 'A')}}, "Senha do certificado é obrigatória"},
        {"99 characters",
         {{"cert_base64", std::string(99, 'A')}, {"senha", "pw"}},
         "cert_base64 parece inválido (muito curto)"},
        // A certificate is kept only as what its content is.
        {"text that is no certificate",
         {{"cert_base64", std::string(120, 'A')}, {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"an image",
         {{"cert_base64", EncodeBase64(arquivos::Png(std::string(100, 'x')))}, {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a certificate with more after it",
         {{"cert_base64", EncodeBase64(arquivos::Certificado(300) + "<html>")}, {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"an unended BER certificate",
         {{"cert_base64", EncodeBase64(std::string("\x30\x80", 2) + std::string(100, 'x'))}, {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
    };
    for (const TCase& c : refused) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("certificado.salvar", c.Params);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL FROM public.empresa WHERE cod = 1"), "t");

    // A PKCS#12 bundle of an indefinite length (as some tools write them), then one of a definite length.
    const std::string ber = EncodeBase64(std::string("\x30\x80", 2) + std::string(100, 'x') + std::string(2, '\0'));
    ordered_json r = Request("certificado.salvar", {{"cert_base64", ber}, {"senha", "pw"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const std::string cert = EncodeBase64(arquivos::Certificado(3072));
    ASSERT_EQ(cert.size(), 4096u);
    r = Request("certificado.salvar", {{"cert_base64", cert}, {"senha", "senha-do-pfx"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Certificado digital salvo com sucesso");
    EXPECT_EQ(r["data"], (ordered_json{{"empresa_id", 1}, {"tamanho_kb", 3}}));
    EXPECT_EQ(
        Sql("SELECT length(cert_base64) || '|' || pwdcert FROM public.empresa WHERE cod = 1"), "4096|senha-do-pfx"
    );

    Db->ExecScript("UPDATE public.empresa SET dtavld_cert = DATE '2027-01-31' WHERE cod = 1");
    for (const char* command : {"certificado.verificar", "certificado.info"}) {
        SCOPED_TRACE(command);
        r = Request(command);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["data"]["tem_certificado"], true);
        EXPECT_EQ(r["data"]["empresa"], "ALFA COMERCIO LTDA");
        const std::string text = r.dump();
        EXPECT_EQ(text.find(cert.substr(8, 64)), std::string::npos);
        EXPECT_EQ(text.find("senha-do-pfx"), std::string::npos);
    }
    EXPECT_EQ(r["message"], "Certificado encontrado");
    EXPECT_EQ(r["data"]["tamanho_kb"], 3);
    EXPECT_EQ(r["data"]["validade"], "2027-01-31");

    r = Request("certificado.remover");
    EXPECT_EQ(r["message"], "Certificado digital removido");
    EXPECT_EQ(Request("certificado.remover")["message"], "Certificado digital removido");
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL AND pwdcert IS NULL FROM public.empresa WHERE cod = 1"), "t");
    r = Request("certificado.verificar");
    EXPECT_EQ(r["message"], "Nenhum certificado digital cadastrado para esta empresa");
    EXPECT_EQ(Request("certificado.info")["data"]["tamanho_kb"], 0);
}

TEST_F(TCertificado, MissingOrUnreachableCompany) {
    const std::string missing = SessionFor(1, 77);
    EXPECT_EQ(Request("certificado.verificar", {}, missing)["message"], "Empresa não encontrada");
    EXPECT_EQ(Request("certificado.info", {}, missing)["message"], "Empresa não encontrada");
    EXPECT_EQ(Request("certificado.remover", {}, missing)["message"], "Empresa não encontrada ou sem permissão");
    // A session left on a company its user may no longer enter writes nothing there.
    const std::string unreachable = SessionFor(1, 3);
    const ordered_json r = Request(
        "certificado.salvar", {{"cert_base64", EncodeBase64(arquivos::Certificado(300))}, {"senha", "x"}}, unreachable
    );
    EXPECT_EQ(r["message"], "Empresa não encontrada ou sem permissão");
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL FROM public.empresa WHERE cod = 3"), "t");
}
}  // namespace
