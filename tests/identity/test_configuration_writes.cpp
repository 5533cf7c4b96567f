/*
 * Sends settings writes through Request and checks both the answer and the rows left in the
 * database. SetUp gives company 1 stored secrets, server addresses and settings rows, so that a
 * write which slipped through would have something to change. Snapshot condenses the tables
 * concerned into one string, and the refusal test compares it after each command. The remaining
 * tests obtain the right either by opening a session for user 2 or by setting md_config for user
 * 1, then check which stored values survive a permitted write and which are cleared.
 */
#include <string>
#include <string_view>

#include "core/uBase64.hpp"
#include "identity/CompanyFixture.hpp"
#include "support/ArquivosMinimos.hpp"

namespace {
// Settings that hold secrets or decide where the server connects are written only with the configuration right;
// user 1 ("gerente") lacks it, user 2 ("suporte") holds it by name.
class TConfigurationWrites : public TCompanyTest {
protected:
    // The base fixture runs first: it provides Db, and the UPDATE below has an effect only if
    // company 1 already exists.
    void SetUp() override {
        TCompanyTest::SetUp();
        Db->ExecScript(R"sql(
UPDATE public.empresa
   SET email_smtp = 'smtp.alfa.example', email_smtpport = '587', email_smtpuser = 'alfa',
       email_smtppasswd = 'smtp-secreta', pwdcert = 'pw-cert', csc = 'CSC-1', cert_base64 = repeat('QUJD', 40)
 WHERE cod = 1;
INSERT INTO config.pix_configuracao (idemp, smtp_host, smtp_porta, smtp_usuario, smtp_senha)
VALUES (1, 'smtp.alfa.example', 587, 'alfa', 'pix-secreta');
INSERT INTO financeiro.tef_config (codemp, vexatef_url) VALUES (1, 'http://127.0.0.1:8002');
INSERT INTO vendas.parametros (idemp) VALUES (1);
INSERT INTO public.cfg_impressora (idemp) VALUES (1);
)sql");
        // Columns added on first use are added before the snapshot, so it sees only the rows' values.
        Request("empresa.buscar", {{"cod", 1}});
        // The answers are ignored, the calls matter only for the columns they add. A column added
        // between two snapshots would lengthen the row text and change its hash although no value
        // had been written.
        Request("parametros.obter");
    }

    // Every row the refused writes could touch.
    std::string Snapshot() {
        // Each md5 covers whole rows in key order, so a change in any column shows and the
        // physical row order does not. The last two entries are plain counts: they reveal inserted
        // or deleted rows, but not an edited one. A table without rows yields NULL, which
        // concat_ws leaves out.
        return Sql(R"sql(
SELECT concat_ws('|',
         (SELECT md5(string_agg(e::text, ',' ORDER BY cod)) FROM public.empresa e),
         (SELECT md5(string_agg(p::text, ',' ORDER BY idemp)) FROM config.pix_configuracao p),
         (SELECT md5(string_agg(t::text, ',' ORDER BY codemp)) FROM financeiro.tef_config t),
         (SELECT md5(string_agg(v::text, ',' ORDER BY idemp)) FROM vendas.parametros v),
         (SELECT md5(string_agg(i::text, ',' ORDER BY idemp)) FROM public.cfg_impressora i),
         (SELECT count(*) FROM fiscal.config_tributaria_mensal),
         (SELECT count(*) FROM usuario.acesso_empresa))
)sql");
    }
};

TEST_F(TConfigurationWrites, SettingWritesWithoutTheRightAreRefusedAndChangeNothing) {
    // A well-formed file, so that the refusal expected below is about the missing right and not
    // about the certificate's format.
    const std::string cert = EncodeBase64(arquivos::Certificado(300, 'Z'));
    struct TCase {
        std::string_view Name;
        std::string_view Command;
        // Written as a list of pairs that start with a string, which the JSON library turns into
        // an object: {{"dscmax", 100}} becomes {"dscmax": 100}.
        ordered_json Data;
        // The part of the message that depends on the command; the sentence about the missing
        // right is appended in the loop and is the same for all cases.
        std::string_view Prefix;
    };
    // Some cases repeat stored values to isolate one change. The SMTP password case sends the
    // host, port and user from SetUp, so among the SMTP fields only the password differs:
    // 'smtp-secreta' against 'nova'. Likewise the group manager's secret case repeats the stored
    // host and changes pwdcert.
    const TCase cases[] = {
        {"company created through the group manager",
         "empresamgr.salvar",
         {{"nome", "NOVA"}, {"cnpj", "12345678000195"}},
         "Erro ao salvar empresa: "},
        {"company secret through the group manager",
         "empresamgr.salvar",
         {{"cod", 1}, {"nome", "ALFA"}, {"cnpj", "1"}, {"email_smtp", "smtp.alfa.example"}, {"pwdcert", "outra"}},
         "Erro ao salvar empresa: "},
        {"SMTP server through the group manager",
         "empresamgr.salvar",
         {{"cod", 1}, {"nome", "ALFA"}, {"cnpj", "1"}, {"email_smtp", "listener.example"}, {"email_smtpuser", "alfa"}},
         "Erro ao salvar empresa: "},
        {"company's identity through the group manager",
         "empresamgr.salvar",
         {{"cod", 1}, {"nome", "ALFA"}, {"cnpj", "99888777000100"}, {"codmuncp", 3550308}, {"idcsc", "9"}},
         "Erro ao salvar empresa: "},
        {"company's CNPJ and municipality",
         "empresa.atualizar",
         {{"cod", 1}, {"nome", "ALFA"}, {"cnpj", "99888777000100"}, {"codmuncp", 3550308}},
         "Erro ao atualizar empresa: "},
        {"company's name alone",
         "empresa.atualizar",
         {{"cod", 1}, {"nome", "OUTRO NOME"}},
         "Erro ao atualizar empresa: "},
        {"company created",
         "empresa.inserir",
         {{"nome", "NOVA"}, {"cnpj", "12345678000195"}},
         "Erro ao inserir empresa: "},
        {"SMTP server of the company",
         "empresa.atualizar",
         {{"cod", 1}, {"nome", "ALFA"}, {"email_smtp", "listener.example"}, {"email_smtpport", "587"}},
         "Erro ao atualizar empresa: "},
        {"SMTP password of the company",
         "empresa.atualizar",
         {{"cod", 1},
          {"nome", "ALFA"},
          {"email_smtp", "smtp.alfa.example"},
          {"email_smtpport", "587"},
          {"email_smtpuser", "alfa"},
          {"email_smtppasswd", "nova"}},
         "Erro ao atualizar empresa: "},
        {"certificate of the company",
         "empresa.salvar_certificado",
         {{"cert_base64", cert}, {"pwdcert", "x"}},
         "Erro ao salvar certificado: "},
        {"CSC", "empresa.nfe_config_salvar", {{"csc", "OUTRO"}, {"idcsc", "2"}}, "Erro ao salvar config NF-e: "},
        {"certificate", "certificado.salvar", {{"cert_base64", cert}, {"senha", "x"}}, "Erro ao salvar certificado: "},
        {"certificate removed", "certificado.remover", {}, "Erro ao remover certificado: "},
        {"SMTP account of the PIX charges",
         "pixconfig.salvar",
         {{"smtp_host", "listener.example"}},
         "Erro ao salvar configuração PIX: "},
        {"test mail through the PIX SMTP account to an address of the request",
         "pixconfig.testar",
         {{"email_destino", "victim@example.com"}},
         "Erro ao testar configuração: "},
        {"card-service address",
         "tef.config.salvar",
         {{"vexatef_url", "http://10.0.0.9:9"}},
         "Falha ao salvar configuração: "},
        {"plate-service key", "parametros.salvar", {{"veiculo_api_key", "k-nova"}}, "Erro ao salvar parâmetros: "},
        {"plate service moved",
         "parametros.salvar",
         {{"veiculo_provider", "consultarplaca"}},
         "Erro ao salvar parâmetros: "},
        {"discount limit", "parametros.salvar", {{"dscmax", 100}}, "Erro ao salvar parâmetros: "},
        {"print settings", "impressora.config_salvar", {{"cab1", "OUTRO"}}, "Erro ao salvar config: "},
        {"NFS-e rates",
         "tributacaomensal.salvar",
         {{"competencia", "2026-01"}, {"aliquota_efetiva_simples", 0}, {"percentual_iss", 0}, {"fonte", "x"}},
         "Erro ao rotear comando: "},
    };
    // Taken once, before the first command, and never refreshed, so changes cannot be absorbed
    // from one case to the next.
    const std::string antes = Snapshot();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(std::string(c.Command), c.Data);
        // value() with a default turns a missing field into an empty string, which then fails the
        // comparison and prints the answer.
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_EQ(r.value("message", ""), std::string(c.Prefix) + "Sem permissão: requer o direito de configuração");
        // Compared inside the loop so that the trace names the case that wrote something. Once one
        // case has changed a row, the following ones fail here as well, so the first failure is
        // the one to look at.
        EXPECT_EQ(Snapshot(), antes);
    }
    // The fixture's three companies: the two cases that try to create 'NOVA' added none.
    EXPECT_EQ(Sql("SELECT count(*) FROM public.empresa"), "3");
}

// The steps build on each other: the first update must find the SMTP account from SetUp unchanged,
// and the later one moves it to another host.
TEST_F(TConfigurationWrites, TheRightOpensTheCompanysSettings) {
    const std::string suporte = SessionFor(2, 1);
    // The same SMTP account and no secret: the stored password stays.
    ordered_json r = Request(
        "empresa.atualizar",
        {{"cod", 1},
         {"nome", "ALFA NOVA"},
         {"email_smtp", "smtp.alfa.example"},
         {"email_smtpport", "587"},
         {"email_smtpuser", "alfa"}},
        suporte
    );
    EXPECT_EQ(r["message"], "Empresa atualizada com sucesso") << r.dump();
    // The request carried no email_smtppasswd. Its host, port and user equal the stored ones, so
    // the name changes and the password remains.
    EXPECT_EQ(
        Sql("SELECT nome || '|' || email_smtppasswd FROM public.empresa WHERE cod = 1"), "ALFA NOVA|smtp-secreta"
    );
    // The same field that is refused to user 1 in the discount limit case.
    r = Request("parametros.salvar", {{"dscmax", 5}}, suporte);
    EXPECT_EQ(r["status"], "success") << r.dump();

    // Now the host differs from the stored one and again no password is sent, so the stored
    // password has to be cleared.
    r = Request("empresa.atualizar", {{"cod", 1}, {"nome", "ALFA"}, {"email_smtp", "smtp.novo.example"}}, suporte);
    EXPECT_EQ(r["message"], "Empresa atualizada com sucesso") << r.dump();
    // In SQL, joining NULL with || makes the whole result NULL, so COALESCE spells the cleared
    // password out as (null) and the host stays visible.
    EXPECT_EQ(
        Sql("SELECT email_smtp || '|' || COALESCE(email_smtppasswd, '(null)') FROM public.empresa WHERE cod = 1"),
        "smtp.novo.example|(null)"
    ) << "a stored password never follows the account to another server";
    // The same data as the first refused case. Without a cod the command creates a company instead
    // of updating one.
    r = Request("empresamgr.salvar", {{"nome", "NOVA"}, {"cnpj", "12345678000195"}}, suporte);
    EXPECT_EQ(r["message"], "Empresa criada com sucesso") << r.dump();
}

TEST_F(TConfigurationWrites, GroupManagerWritesOnlyReachableCompanies) {
    // User 1's access to company 2 (of its own group) is revoked.
    Db->ExecScript(
        "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, FALSE); "
        "UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1"
    );
    // User 1 holds the configuration right by now, so what stops this request is the revoked
    // access to company 2. Holding the right does not replace access to the company.
    const ordered_json r = Request("empresamgr.salvar", {{"cod", 2}, {"nome", "TOMADA"}, {"cnpj", "1"}});
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["message"], "Empresa não encontrada ou sem permissão de acesso");
    EXPECT_EQ(Sql("SELECT nome FROM public.empresa WHERE cod = 2"), "ALFA COMERCIO LTDA FILIAL");
}

// SetUp stored 'pw-cert' for the previous certificate. The new one is sent without pwdcert, so the
// old password must be cleared, not kept as an unsent SMTP password is for the same account.
TEST_F(TConfigurationWrites, NewCertificateTakesThePasswordSentWithIt) {
    const std::string suporte = SessionFor(2, 1);
    const ordered_json r = Request(
        "empresa.salvar_certificado", {{"cert_base64", EncodeBase64(arquivos::Certificado(300, 'N'))}}, suporte
    );
    // Stops the test on failure, because the checks below mean something only if the new
    // certificate was stored.
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Sql("SELECT COALESCE(pwdcert, '(null)') FROM public.empresa WHERE cod = 1"), "(null)");
    // The information command has to agree with the column: no password is reported once pwdcert
    // is NULL.
    EXPECT_EQ(Request("empresa.info_certificado", {}, suporte)["data"]["tem_senha"], false);
}
}  // namespace
