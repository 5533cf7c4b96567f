/*
 * These tests send certificate commands through the fixture's Request and then read the company
 * row with Sql, so both the reply and what was stored are checked. They cover which texts a save
 * refuses or accepts, how the size in kilobytes is rounded, what the read commands reveal and what
 * removal clears. Sessions on a missing or forbidden company are tried last. The long save test
 * shares company 1's row from step to step, so its blocks must run in the order written.
 */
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
    // The base set-up runs first because the update needs Db and the user row to be there already.
    void SetUp() override {
        TCompanyTest::SetUp();
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
};

// Base64 holds 3 bytes in 4 characters, so the size is Length * 3 / 4 / 1024, and an exact half
// goes to the even neighbour.
TEST(TamanhoBase64, RoundsHalvesToEven) {
    struct TCase {
        int64_t Length, Kb;
    };
    // 2048 characters are 1536 bytes, or 1.5 KB, giving 2; 6144 are 4.5 KB, giving 4. Rounding
    // halves up would also pass the first but would give 5 for the second, so both are needed.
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
    // The "no password" text is 120 letters that are no certificate, so its message shows that the
    // password is checked before the content. The hand-made lengths mostly agree with their
    // bodies, leaving the content as the cause of refusal: 0x90 is the 144 letters, and 0x92 is 3
    // + 128 + 15 = 146. The overrun case is the exception: 0x7F claims 127 bytes where 104 remain.
    // Offsets 6 and 11 depend on the header that Certificado(300) produces, so changing that size
    // or helper may make them hit other bytes.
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
        // One SEQUENCE is not yet a certificate: its inside must be a bundle's or a certificate's.
        {"an ended BER SEQUENCE of plain text",
         {{"cert_base64", EncodeBase64(std::string("\x30\x80", 2) + std::string(100, 'x') + std::string(2, '\0'))},
          {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a SEQUENCE of letters",
         {{"cert_base64", EncodeBase64(std::string("\x30\x81\x90", 3) + std::string(144, 'Z'))}, {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a bundle of another version",
         {{"cert_base64", EncodeBase64(std::string(arquivos::Certificado(300)).replace(6, 1, "\x02"))},
          {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a bundle whose content names no type",
         {{"cert_base64", EncodeBase64(std::string(arquivos::Certificado(300)).replace(11, 1, "\x04"))},
          {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a BER bundle whose inner length overruns its end",
         {{"cert_base64",
           EncodeBase64(
               std::string("\x30\x80\x02\x01\x03\x30\x80\x06\x7F", 9) + std::string(100, 'x') + std::string(4, '\0')
           )},
          {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
        {"a certificate missing its signature",
         {{"cert_base64",
           EncodeBase64(
               std::string("\x30\x81\x92\x30\x81\x80", 6) + std::string(128, 'M') +
               std::string("\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B\x05\x00", 15)
           )},
          {"senha", "pw"}},
         "cert_base64 inválido: envie o certificado digital (PFX) em base64"},
    };
    for (const TCase& c : refused) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("certificado.salvar", c.Params);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
    }
    // This must come before the first accepted save, as it shows that no refused text reached the
    // row.
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL FROM public.empresa WHERE cod = 1"), "t");

    // A PKCS#12 bundle of indefinite lengths (as some tools write them), an X.509 certificate, then a bundle of a
    // definite length.
    const std::string ber = EncodeBase64(
        std::string("\x30\x80\x02\x01\x03\x30\x80\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01\xA0\x80\x04\x64", 22) +
        std::string(100, 'x') + std::string(6, '\0')
    );
    // Its six closing zero bytes are three end marks of two bytes, one for each 0x80 indefinite
    // length opened before them.
    ordered_json r = Request("certificado.salvar", {{"cert_base64", ber}, {"senha", "pw"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Sql("SELECT length(cert_base64) FROM public.empresa WHERE cod = 1"), std::to_string(ber.size()));
    // The outer length 0xB5 is 181: 3 + 128 for the first part, 15 for the algorithm, then 3 + 32
    // for the signature. Resizing a part means recomputing it.
    const std::string x509 = EncodeBase64(
        std::string("\x30\x81\xB5\x30\x81\x80", 6) + std::string(128, 'M') +
        std::string("\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B\x05\x00\x03\x21\x00", 18) +
        std::string(32, 'S')
    );
    r = Request("certificado.salvar", {{"cert_base64", x509}, {"senha", "pw"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Sql("SELECT cert_base64 FROM public.empresa WHERE cod = 1"), x509);
    // 3072 bytes divide evenly by 3, so they encode to 4096 characters without padding, which
    // gives the 3 KB expected below.
    const std::string cert = EncodeBase64(arquivos::Certificado(3072));
    ASSERT_EQ(cert.size(), 4096u);
    r = Request("certificado.salvar", {{"cert_base64", cert}, {"senha", "senha-do-pfx"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Certificado digital salvo com sucesso");
    EXPECT_EQ(r["data"], (ordered_json{{"empresa_id", 1}, {"tamanho_kb", 3}}));
    // Each save replaces the one before, so the row now holds the third text and its own password.
    EXPECT_EQ(
        Sql("SELECT length(cert_base64) || '|' || pwdcert FROM public.empresa WHERE cod = 1"), "4096|senha-do-pfx"
    );

    // The date is written straight to the table, so "validade" below is checked against a known
    // column value.
    Db->ExecScript("UPDATE public.empresa SET dtavld_cert = DATE '2027-01-31' WHERE cod = 1");
    for (const char* command : {"certificado.verificar", "certificado.info"}) {
        SCOPED_TRACE(command);
        r = Request(command);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["data"]["tem_certificado"], true);
        EXPECT_EQ(r["data"]["empresa"], "ALFA COMERCIO LTDA");
        const std::string text = r.dump();
        // A 64-character slice also catches a reply that carries only part of the certificate,
        // which a search for the whole text would miss.
        EXPECT_EQ(text.find(cert.substr(8, 64)), std::string::npos);
        EXPECT_EQ(text.find("senha-do-pfx"), std::string::npos);
    }
    // r still holds the reply to the loop's last command, certificado.info, so reordering the
    // commands would break these three checks.
    EXPECT_EQ(r["message"], "Certificado encontrado");
    EXPECT_EQ(r["data"]["tamanho_kb"], 3);
    EXPECT_EQ(r["data"]["validade"], "2027-01-31");

    r = Request("certificado.remover");
    EXPECT_EQ(r["message"], "Certificado digital removido");
    // Removing again with nothing stored still succeeds with the same message.
    EXPECT_EQ(Request("certificado.remover")["message"], "Certificado digital removido");
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL AND pwdcert IS NULL FROM public.empresa WHERE cod = 1"), "t");
    r = Request("certificado.verificar");
    EXPECT_EQ(r["message"], "Nenhum certificado digital cadastrado para esta empresa");
    // With no certificate stored, info reports a size of 0 rather than leaving the field null.
    EXPECT_EQ(Request("certificado.info")["data"]["tamanho_kb"], 0);
}

// The read commands say plainly that the company is missing, while remove and save use one message
// for both missing and forbidden.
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
    // The "t" needs a row for company 3, so the refusal above came from access and not from
    // absence.
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL FROM public.empresa WHERE cod = 3"), "t");
}
}  // namespace
