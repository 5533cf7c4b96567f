/*
 * Exercises the empresa.* commands through Request and compares their JSON answers with the
 * columns left in public.empresa. StoreSecrets and ExpectNoSecret work as a pair: the first plants
 * recognisable values, the second searches an answer for them. Requests without a session argument
 * act as user 1 in company 1, who starts without the configuration right, so tests that write
 * settings first set md_config or open a session for user 2. Direct SQL prepares states and checks
 * results, and sessions for company 77 stand for a company that does not exist.
 */
#include <string>
#include <string_view>
#include <vector>

#include "core/uBase64.hpp"
#include "core/ulogger.hpp"
#include "identity/CompanyFixture.hpp"
#include "support/ArquivosMinimos.hpp"

namespace {
using TEmpresa = TCompanyTest;

// Column names that must not appear as keys in an answer. A secret column added here also needs a
// value in StoreSecrets and an entry in the value list of ExpectNoSecret, or only its name is
// checked.
constexpr std::string_view kSecretColumns[] = {
    "pwdcert",
    "email_smtppasswd",
    "csc",
    "nfse_senha",
    "nfse_frase",
    "nfe_frase",
    "cert_base64",
    "vexaflow_ai_key",
};

// Besides the secrets it prepares three conversions for the listing and look-up test: a NULL
// email_smtpport is answered as "587", numero 45 as the string "45", and the text 'true' in
// operacional as a JSON boolean.
void StoreSecrets(TPgConnection& db) {
    db.ExecScript(R"sql(
UPDATE public.empresa
   SET pwdcert = 'pw-cert-secreta', email_smtppasswd = 'smtp-secreta', csc = 'CSC-SECRETO',
       nfse_senha = 'nfse-secreta', nfse_frase = 'frase-nfse', nfe_frase = 'frase-nfe',
       cert_base64 = repeat('QUJD', 40), vexaflow_ai_key = 'sk-secreta', email_smtpport = NULL, numero = 45,
       operacional = 'true'
 WHERE cod = 1
)sql");
}

// Searches the dumped text instead of fixed paths, so a secret is found at any depth. Names are
// searched with both quotes: "csc" therefore does not match the harmless key "idcsc".
void ExpectNoSecret(const ordered_json& answer) {
    const std::string text = answer.dump();
    for (const std::string_view column : kSecretColumns) {
        SCOPED_TRACE(column);
        EXPECT_EQ(text.find("\"" + std::string(column) + "\""), std::string::npos) << text;
    }
    // Catches a secret returned under another key. Shortened values cover several spellings:
    // "frase-n" finds both 'frase-nfse' and 'frase-nfe'.
    for (const char* value :
         {"pw-cert-secreta", "smtp-secreta", "CSC-SECRETO", "nfse-secreta", "frase-n", "QUJD", "sk-"})
        EXPECT_EQ(text.find(value), std::string::npos) << value;
}

TEST_F(TEmpresa, ListingAndLookUpCarryDefaultsAndNoSecret) {
    StoreSecrets(*Db);
    const ordered_json list = Request("empresa.listar", {{"orderby", "cod"}});
    // The lines below index into data, so a failed answer has to end the test here.
    ASSERT_EQ(list["status"], "success") << list.dump();
    EXPECT_EQ(list["message"], "Empresas listadas com sucesso");
    // Three companies exist, but user 1 has no access to company 3 in this test, so the total
    // leaves it out.
    EXPECT_EQ(list["data"]["total"], 2);
    const ordered_json& first = list["data"]["items"][0];
    EXPECT_EQ(first["cod"], 1);
    EXPECT_EQ(first["operacional"], true);
    // StoreSecrets does not set serie or chavepix; the answer still carries usable defaults, 1 and
    // an empty string.
    EXPECT_EQ(first["serie"], 1);
    EXPECT_EQ(first["chavepix"], "");
    ExpectNoSecret(list);

    const ordered_json found = Request("empresa.buscar", {{"cod", 1}});
    ASSERT_EQ(found["status"], "success") << found.dump();
    EXPECT_EQ(found["message"], "Empresa encontrada");
    const ordered_json& e = found["data"]["empresa"];
    EXPECT_EQ(e["email_smtpport"], "587");
    EXPECT_EQ(e["numero"], "45");
    EXPECT_EQ(e["contador_numero"], "");
    EXPECT_EQ(e["idcliente"], 10);
    EXPECT_EQ(e["tipocert"], "A1");
    EXPECT_EQ(e["ambiente_nfe"], 1);
    EXPECT_EQ(e["md_hotel"], false);
    EXPECT_EQ(e["data_abertura"], "");
    ExpectNoSecret(found);

    EXPECT_EQ(Request("empresa.buscar", {{"cod", 99}})["message"], "Empresa não encontrada");
    // The code has to be a JSON number. The string "1" gets the message for a required code and is
    // not converted.
    EXPECT_EQ(
        Request("empresa.buscar", {{"cod", "1"}})["message"], "Erro ao buscar empresa: Código da empresa é obrigatório"
    );
}

// A company of another group is read only by a user who may enter it.
TEST_F(TEmpresa, AnotherGroupsCompanyIsReadOnlyWithAGrant) {
    // Runs the listing anew on each call, so the same check serves before and after the grant.
    const auto listados = [&] {
        const ordered_json list = Request("empresa.listar", {{"orderby", "cod"}});
        std::vector<int> cods;
        for (const ordered_json& row : list["data"]["items"]) cods.push_back(row["cod"]);
        return cods;
    };
    EXPECT_EQ(listados(), (std::vector<int>{1, 2}));
    // The same refusal as a company that does not exist (the answers' timestamps aside).
    const ordered_json outro = Request("empresa.buscar", {{"cod", 3}});
    // Company 3 exists but is out of reach, 99 does not exist at all. Status, message and data
    // must agree, otherwise the answer would tell a user which codes are in use.
    const ordered_json inexistente = Request("empresa.buscar", {{"cod", 99}});
    EXPECT_EQ(outro["status"], inexistente["status"]);
    EXPECT_EQ(outro["message"], inexistente["message"]);
    EXPECT_EQ(outro["data"], inexistente["data"]);
    Db->ExecScript("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE)");
    // The row with status TRUE is enough: company 3 now appears in the listing and can be looked
    // up.
    EXPECT_EQ(listados(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Request("empresa.buscar", {{"cod", 3}})["data"]["empresa"]["nome"], "BETA SERVICOS LTDA");
}

TEST_F(TEmpresa, ListingFiltersAndOrders) {
    // Company 3 is made readable for user 1 and deactivated, so its absence from the cases below
    // is due to the status filter and not to missing access.
    Db->ExecScript(
        "UPDATE public.empresa SET status = FALSE WHERE cod = 3; "
        "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE)"
    );
    struct TCase {
        std::string_view Name;
        ordered_json Params;
        // Expected codes in the order of the answer; the vectors are compared element by element.
        std::vector<int> Cods;
    };
    // Without "ativo" only active companies are listed, which is why the first case omits 3. The
    // search ignores case, so "filial" finds 'FILIAL', and " CNPJ " shows that the sort field is
    // trimmed and also matched regardless of case.
    const TCase cases[] = {
        {"active ones by name", ordered_json::object(), {1, 2}},
        {"digits match the cnpj", {{"busca", "000262"}}, {2}},
        {"lower-case text matches the trade name", {{"busca", "filial"}}, {2}},
        {"deactivated only", {{"ativo", false}}, {3}},
        {"ordered by cnpj", {{"orderby", " CNPJ "}}, {1, 2}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("empresa.listar", c.Params);
        ASSERT_EQ(r["status"], "success") << r.dump();
        std::vector<int> cods;
        for (const ordered_json& row : r["data"]["items"]) cods.push_back(row["cod"]);
        EXPECT_EQ(cods, c.Cods);
    }
    // The sort field is checked against a set of permitted names, and a name outside it is refused
    // with an error instead of falling back to a default order.
    const ordered_json bad = Request("empresa.listar", {{"orderby", "email"}});
    EXPECT_EQ(bad["message"], "Erro ao listar empresas: Campo de ordenação \"email\" não é permitido");
}

// Simulates a database whose table lacks some columns: the listing itself must add them, and
// existing rows then read as the usual defaults.
TEST_F(TEmpresa, MissingColumnsAreAddedBeforeUse) {
    Db->ExecScript("ALTER TABLE public.empresa DROP COLUMN csc, DROP COLUMN chavepix, DROP COLUMN serie");
    const ordered_json list = Request("empresa.listar");
    ASSERT_EQ(list["status"], "success") << list.dump();
    EXPECT_EQ(list["data"]["items"][0]["chavepix"], "");
    EXPECT_EQ(list["data"]["items"][0]["serie"], 1);
    EXPECT_EQ(
        Sql("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND table_name = 'empresa' "
            "AND column_name IN ('csc', 'chavepix', 'serie')"),
        "3"
    );
    // The second listing finds the columns already present and must succeed just the same.
    EXPECT_EQ(Request("empresa.listar")["status"], "success");
}

// Here a write is the first command to meet the missing columns, so it has to add them itself
// before it stores anything. No cod is sent; the values go to the session's company 1.
TEST_F(TEmpresa, SettingsWritesEnsureTheColumnsToo) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // settings need the right
    Db->ExecScript("ALTER TABLE public.empresa DROP COLUMN csc, DROP COLUMN idcsc");
    const ordered_json r = Request("empresa.nfe_config_salvar", {{"csc", "NOVO"}, {"idcsc", "000001"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Sql("SELECT csc || '|' || idcsc FROM public.empresa WHERE cod = 1"), "NOVO|000001");
}

TEST_F(TEmpresa, UpdateKeepsUnsentSecretsAndStaysInReach) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // settings need the right
    // Company 3 gets the same values as company 1, but user 1 has no access to it.
    Db->ExecScript(
        "UPDATE public.empresa SET email_smtppasswd = 'smtp-secreta', codmuncp = 111, numero = 9, operacional = 'true' "
        "WHERE cod IN (1, 3)"
    );
    // The spaces around the name are trimmed before storing, and a municipality code sent as a
    // string is accepted.
    const ordered_json r =
        Request("empresa.atualizar", {{"cod", 1}, {"nome", " ALFA NOVA "}, {"contador_codmuncp", "3550308"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Empresa atualizada com sucesso");
    // Unsent fields are not all treated alike: the password and codmuncp 111 stay, while numero 9
    // becomes NULL and operacional changes from true to false. concat_ws prints booleans as t or
    // f, so the word false shows that operacional is a text column.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', nome, email_smtppasswd, codmuncp, contador_codmuncp, numero IS NULL, operacional, "
            "email_smtpssl) FROM public.empresa WHERE cod = 1"),
        "ALFA NOVA|smtp-secreta|111|3550308|t|false|t"
    );
    // A password that is sent replaces the stored one, in contrast to the omitted one above.
    Request("empresa.atualizar", {{"cod", 1}, {"nome", "ALFA"}, {"email_smtppasswd", "nova"}});
    EXPECT_EQ(Sql("SELECT email_smtppasswd FROM public.empresa WHERE cod = 1"), "nova");

    // Another group's company: nothing changes, and the answer says no row did.
    struct TCase {
        std::string_view Command;
        ordered_json Params;
    };
    const TCase writes[] = {
        {"empresa.atualizar", {{"cod", 3}, {"nome", "INVADIDA"}}},
        {"empresa.desativar", {{"cod", 3}}},
    };
    // A company out of reach is not reported as an error here. The status stays success, so a
    // caller has to read linhas_afetadas to learn that nothing was changed.
    for (const TCase& c : writes) {
        SCOPED_TRACE(c.Command);
        const ordered_json w = Request(std::string(c.Command), c.Params);
        EXPECT_EQ(w["status"], "success");
        EXPECT_EQ(w["data"]["linhas_afetadas"], 0);
    }
    // Joining with || casts the boolean to text, hence true, while a boolean selected on its own
    // comes back as t or f, as in the check of company 2 below.
    EXPECT_EQ(Sql("SELECT nome || '|' || status FROM public.empresa WHERE cod = 3"), "BETA SERVICOS LTDA|true");

    // Company 2 is not the session's company but is within user 1's reach, so one row changes.
    EXPECT_EQ(Request("empresa.desativar", {{"cod", 2}})["data"]["linhas_afetadas"], 1);
    EXPECT_EQ(Sql("SELECT status FROM public.empresa WHERE cod = 2"), "f");
    EXPECT_EQ(Request("empresa.ativar", {{"cod", 2}})["message"], "Empresa ativada com sucesso");
}

TEST_F(TEmpresa, InsertRequiresNameAndCnpj) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // settings need the right
    // The message names the missing field, and nothing is inserted: the next insert still receives
    // code 4.
    const ordered_json missing = Request("empresa.inserir", {{"nome", "GAMA"}});
    EXPECT_EQ(missing["message"], "Erro ao inserir empresa: Campo \"cnpj\" é obrigatório");
    const ordered_json r = Request("empresa.inserir", {{"nome", "GAMA"}, {"cnpj", "12345678000195"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["cod"], 4);
    // A new company starts active and dated today by the database's own clock. Its idcliente is
    // left empty, not copied from company 1, where it is 10.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', nome, status, data_cad = CURRENT_DATE, idcliente IS NULL) FROM public.empresa "
            "WHERE cod = 4"),
        "GAMA|t|t|t"
    );
}

TEST_F(TEmpresa, NfeSettingsRoundTripKeepsTheStoredCsc) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // settings need the right
    // The certificate text is not examined by this test's commands; it only has to be present for
    // tem_certificado to become true.
    Db->ExecScript("UPDATE public.empresa SET dtavld_cert = DATE '2027-05-31', cert_base64 = 'abc' WHERE cod = 1");
    ordered_json r = Request(
        "empresa.nfe_config_salvar", {{"serie", 3}, {"csc", "CSC-1"}, {"idcsc", "000002"}, {"operacional", true}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Configuração NF-e salva com sucesso");
    r = Request("empresa.nfe_config_buscar");
    ASSERT_EQ(r["status"], "success") << r.dump();
    // Comparing the whole object proves that csc is not returned, since an extra key would fail.
    // ordered_json keeps its members in sequence, so their order counts too. nfe_serie was not
    // sent and reads as 1.
    EXPECT_EQ(
        r["data"]["config"],
        (ordered_json{
            {"serie", 3},
            {"nfe_serie", 1},
            {"idcsc", "000002"},
            {"operacional", true},
            {"tipocert", "A1"},
            {"tem_certificado", true},
            {"validade_cert", "2027-05-31"},
        })
    );
    // A default series no key can carry is refused, nothing stored.
    for (const ordered_json& fora :
         {ordered_json{{"serie", 1000}}, ordered_json{{"nfe_serie", -1}}, ordered_json{{"nfe_serie", 2147483647}}}) {
        // The three values lie just above the range, just below it, and at the largest 32-bit
        // integer.
        SCOPED_TRACE(fora.dump());
        const ordered_json recusa = Request("empresa.nfe_config_salvar", fora);
        EXPECT_EQ(recusa["status"], "error");
        EXPECT_EQ(recusa["message"], "Erro ao salvar config NF-e: Série da NF-e deve ser um número de 0 a 999");
        // The row must still hold what the first save stored: series 3 and 1, and the CSC.
        EXPECT_EQ(Sql("SELECT concat_ws('|', serie, nfe_serie, csc) FROM public.empresa WHERE cod = 1"), "3|1|CSC-1");
    }
    // An empty csc keeps the stored 'CSC-1', but the other omitted settings are not kept: serie
    // goes from 3 back to 1 and operacional from true to false. A caller must therefore send the
    // complete settings each time.
    Request("empresa.nfe_config_salvar", {{"csc", ""}, {"idcsc", "000002"}});
    EXPECT_EQ(Sql("SELECT concat_ws('|', csc, serie, operacional) FROM public.empresa WHERE cod = 1"), "CSC-1|1|false");

    // A session whose company has no row: saving and reading both have to say so instead of
    // reporting success or defaults.
    const std::string orphan = SessionFor(1, 77);
    EXPECT_EQ(Request("empresa.nfe_config_salvar", {}, orphan)["message"], "Empresa não encontrada");
    EXPECT_EQ(Request("empresa.nfe_config_buscar", {}, orphan)["message"], "Empresa não encontrada");
}

// Follows one configuration from refusal to use. User 2 does the saving, while user 1, who lacks
// the right, reads the result.
TEST_F(TEmpresa, AssistantSettingsNeedTheConfigurationRight) {
    const ordered_json refused = Request("empresa.vexaflow_ai_salvar", {{"api_key", "sk-1"}, {"model", "m"}});
    EXPECT_EQ(
        refused["message"],
        "Erro ao salvar configuração do Assistente VexaFlow: Sem permissão para configurar o VexaFlow"
    );
    EXPECT_EQ(Sql("SELECT vexaflow_ai_key IS NULL FROM public.empresa WHERE cod = 1"), "t");

    const std::string suporte = SessionFor(2, 1);
    // With the right in place the next check applies: a key without a model is refused.
    EXPECT_EQ(
        Request("empresa.vexaflow_ai_salvar", {{"api_key", "sk-1"}}, suporte)["message"],
        "Erro ao salvar configuração do Assistente VexaFlow: Informe o modelo da IA"
    );
    ordered_json r =
        Request("empresa.vexaflow_ai_salvar", {{"api_key", "sk-abc"}, {"model", "m-1"}, {"ativo", false}}, suporte);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Configuração do Assistente VexaFlow salva");
    r = Request("empresa.vexaflow_ai_buscar");
    // The mask has eight characters while the key 'sk-abc' has six, so it does not give away the
    // length. proativo was not sent and reads as true.
    EXPECT_EQ(
        r["data"],
        (ordered_json{
            {"configurado", true},
            {"ativo", false},
            {"proativo", true},
            {"api_key_masked", "********"},
            {"model", "m-1"}})
    );
    // Key and model are stored at this point, so only the ativo flag keeps the runtime data from
    // being handed out.
    EXPECT_EQ(Request("empresa.vexaflow_ai_runtime")["message"], "Assistente VexaFlow desativado para esta empresa");

    // An empty key keeps the stored one; only the flags sent change.
    Request("empresa.vexaflow_ai_salvar", {{"api_key", ""}, {"model", "m-2"}, {"ativo", true}}, suporte);
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', vexaflow_ai_key, vexaflow_ai_model, vexaflow_ai_ativo, vexaflow_ai_proativo) "
            "FROM public.empresa WHERE cod = 1"),
        "sk-abc|m-2|t|t"
    );
    // The runtime command returns the real key, not the mask: the one kept from the first save,
    // together with the new model.
    r = Request("empresa.vexaflow_ai_runtime");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"], (ordered_json{{"api_key", "sk-abc"}, {"model", "m-2"}}));
}

// The right can come from a CONFIG row in usuario.funcao or from md_config. A row decides when
// there is one, even against md_config, and its module name is matched after trimming and without
// regard to case, as ' config ' shows.
TEST_F(TEmpresa, ConfigurationRightCases) {
    struct TCase {
        std::string_view Name;
        std::string Setup;
        bool Allowed;
    };
    const TCase cases[] = {
        {"no row and md_config true", "UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1", true},
        {"CONFIG row refusing wins over md_config",
         "UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1; "
         "INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (1, ' config ', FALSE)",
         false},
        {"CONFIG row granting",
         "INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (1, 'CONFIG', TRUE)",
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one database, so each starts from a clean state. Otherwise the refusing
        // row of the second case would still be there when the third expects to be allowed.
        Db->ExecScript("DELETE FROM usuario.funcao; UPDATE usuario.\"user\" SET md_config = NULL WHERE cod = 1");
        Db->ExecScript(c.Setup);
        // The model alone is enough for a successful save, so the status depends only on the
        // right.
        const ordered_json r = Request("empresa.vexaflow_ai_salvar", {{"model", "m"}});
        EXPECT_EQ(r["status"], c.Allowed ? "success" : "error") << r.dump();
    }
}

TEST_F(TEmpresa, RuntimeKeyNeedsALoggedInUserAndAKey) {
    // With a key stored for company 1, the refusal of the session without a user cannot be caused
    // by a missing key.
    Db->ExecScript("UPDATE public.empresa SET vexaflow_ai_key = 'sk-x' WHERE cod = 1");
    const std::string anonymous = SessionFor(0, 1);
    EXPECT_EQ(
        Request("empresa.vexaflow_ai_runtime", {}, anonymous)["message"], "Sessão de usuário e empresa necessária"
    );
    // The user is valid here, but company 2 has no key. Company 77, in the next check, has no row
    // at all and gets a different message.
    EXPECT_EQ(
        Request("empresa.vexaflow_ai_runtime", {}, SessionFor(1, 2))["message"],
        "Assistente VexaFlow não configurado para esta empresa"
    );
    EXPECT_EQ(Request("empresa.vexaflow_ai_runtime", {}, SessionFor(1, 77))["message"], "Empresa não encontrada");
}

TEST_F(TEmpresa, CertificateIsStoredAndOnlyDescribed) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // settings need the right
    // A text of blanks counts as missing, not as invalid content.
    EXPECT_EQ(
        Request("empresa.salvar_certificado", {{"cert_base64", "  "}})["message"],
        "Erro ao salvar certificado: cert_base64 é obrigatório"
    );
    // 200 letters are well-formed base64, as 200 is a multiple of 4, but the decoded bytes are not
    // a certificate. The check therefore has to look past the encoding.
    EXPECT_EQ(
        Request("empresa.salvar_certificado", {{"cert_base64", std::string(200, 'Q')}})["message"],
        "Erro ao salvar certificado: cert_base64 inválido: envie o certificado digital (PFX) em base64"
    );
    EXPECT_EQ(Sql("SELECT cert_base64 IS NULL FROM public.empresa WHERE cod = 1"), "t");
    const std::string cert = EncodeBase64(arquivos::Certificado(300, 'Q'));
    ordered_json r = Request("empresa.salvar_certificado", {{"cert_base64", cert}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Certificado salvo com sucesso");
    // The answer must not echo the certificate that was just sent.
    EXPECT_EQ(r.dump().find(cert), std::string::npos);
    r = Request("empresa.info_certificado");
    EXPECT_EQ(r["data"], (ordered_json{{"tem_certificado", true}, {"tipocert", "A1"}, {"tem_senha", false}}));
    // The same certificate is saved again, now with a password and a type, so the differences in
    // the next answer come from these two fields. Before, the unsent type read as A1.
    Request("empresa.salvar_certificado", {{"cert_base64", cert}, {"pwdcert", "pw"}, {"tipocert", "A3"}});
    r = Request("empresa.info_certificado");
    EXPECT_EQ(r["data"], (ordered_json{{"tem_certificado", true}, {"tipocert", "A3"}, {"tem_senha", true}}));
    // Unlike the NF-e settings, this command answers for a company without a row with the same
    // fields set to their empty defaults.
    EXPECT_EQ(
        Request("empresa.info_certificado", {}, SessionFor(1, 77))["data"],
        (ordered_json{{"tem_certificado", false}, {"tipocert", "A1"}, {"tem_senha", false}})
    );
}

TEST_F(TEmpresa, UnknownActionIsNamedAndFailuresAreLogged) {
    constexpr std::string_view kInvalido = "Comando inválido em empresa: empresa.apagar";
    constexpr std::string_view kErro = "Erro em empresa.buscar: Código da empresa é obrigatório";
    // The log may already hold such lines, so the counts are taken before the requests and only
    // the increase is checked.
    const int invalidos = CountInLog(kInvalido);
    const int erros = CountInLog(kErro);

    const ordered_json r = Request("empresa.apagar");
    // An unknown action has a status of its own, apart from "error". The wording for the client
    // also differs from the log line, which names the module.
    EXPECT_EQ(r["status"], "invalid_command");
    EXPECT_EQ(r["message"], "Comando não reconhecido: empresa.apagar");
    Request("empresa.buscar", {{"cod", -7}});
    // Exactly one new line per failure: a missing entry and a duplicated one would both fail here.
    EXPECT_EQ(CountInLog(kInvalido), invalidos + 1);
    EXPECT_EQ(CountInLog(kErro), erros + 1);
}
}  // namespace
