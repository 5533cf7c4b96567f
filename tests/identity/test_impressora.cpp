/*
 * Drives the impressora commands through Request and reads public.cfg_impressora with SQL to see
 * what was really stored. Settings and logo share one row per company but are written by separate
 * commands, so the tests follow both: a read fills in defaults, a settings save must leave the
 * logo alone, and a logo must prove to be an image before it is stored.
 */
#include <string>

#include "core/uBase64.hpp"
#include "identity/CompanyFixture.hpp"
#include "support/ArquivosMinimos.hpp"

namespace {
// The logo (the portal's branding too) is written by a holder of the configuration right: user 1 is given it.
class TImpressora : public TCompanyTest {
protected:
    // The base set-up comes first: an UPDATE that matches no row raises no error, so the right
    // would silently be missing.
    void SetUp() override {
        TCompanyTest::SetUp();
        Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
};

TEST_F(TImpressora, FirstReadCreatesTableAndDefaults) {
    Db->ExecScript("DROP TABLE public.cfg_impressora");
    const ordered_json r = Request("impressora.config_buscar");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Config de impressão carregada");
    const ordered_json& c = r["data"]["config"];
    EXPECT_EQ(c["largura_papel"], "80mm");
    EXPECT_EQ(c["corte_auto"], true);
    EXPECT_EQ(c["num_vias"], 1);
    // The label fields travel as JSON text, not as an array, so spacing and order are part of the
    // expected value.
    EXPECT_EQ(c["etq_campos"], R"(["nome","preco","codbarras"])");
    EXPECT_EQ(c["tem_logo"], false);
    EXPECT_FALSE(c.contains("danfe_logo"));
    // The read itself stored the defaults: no save was requested, yet company 1 has its row.
    EXPECT_EQ(Sql("SELECT count(*) FROM public.cfg_impressora WHERE idemp = 1"), "1");
}

TEST_F(TImpressora, SaveWritesEverySettingAndKeepsTheLogo) {
    // A PNG whose base64 text is 2048 characters long.
    const std::string logo = EncodeBase64(arquivos::Png(std::string(1479, 'L')));
    // The later checks on 2048 rely on this length, so the test stops here if the PNG helper adds
    // a different number of bytes.
    ASSERT_EQ(logo.size(), 2048u);
    ordered_json r = Request("impressora.logo_salvar", {{"logo_base64", logo}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["data"]["tamanho_kb"], 2);
    r = Request(
        "impressora.config_salvar",
        {{"cab1", "LOJA"},
         {"num_vias", 2},
         {"corte_auto", false},
         {"imp_cupom", "Caixa 1"},
         {"etq_campos", "[\"nome\"]"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Configuração de impressão salva");
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', cab1, num_vias, corte_auto, imp_cupom, etq_campos, length(danfe_logo)) "
            "FROM public.cfg_impressora WHERE idemp = 1"),
        "LOJA|2|f|Caixa 1|[\"nome\"]|2048"
    );
    // An empty object stores every default; an array where text is expected counts as absent.
    Request("impressora.config_salvar", {{"etq_campos", ordered_json::array({"nome"})}});
    // Keys left out of a save are reset, not kept: num_vias goes from 2 back to 1 and corte_auto
    // from f to t. concat_ws skips NULL but keeps empty strings, so the leading bar and the double
    // bar show that cab1 and imp_cupom were stored as empty text.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', cab1, num_vias, corte_auto, imp_cupom, etq_campos, length(danfe_logo)) "
            "FROM public.cfg_impressora WHERE idemp = 1"),
        "|1|t||[\"nome\",\"preco\",\"codbarras\"]|2048"
    );
    r = Request("impressora.logo_buscar");
    EXPECT_EQ(r["data"]["tem_logo"], true);
    EXPECT_EQ(r["data"]["logo_base64"].get<std::string>().size(), 2048u);

    const ordered_json tooLong = Request("impressora.config_salvar", {{"cab1", std::string(121, 'x')}});
    EXPECT_EQ(tooLong["status"], "error");
    // rfind from position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(tooLong["message"].get<std::string>().rfind("Erro ao salvar config: ", 0), 0u);
}

TEST_F(TImpressora, LogoRules) {
    EXPECT_EQ(Request("impressora.logo_salvar", {{"logo_base64", "   "}})["message"], "logo_base64 é obrigatório");
    // Only an image, by its content, sent as plain base64.
    for (const std::string& texto :
         {std::string(2048, 'L'),
          EncodeBase64("<svg onload=alert(1)>"),
          EncodeBase64(arquivos::Pdf("x")),
          "data:image/png;base64," + EncodeBase64(arquivos::Png("x"))}) {
        SCOPED_TRACE(texto.substr(0, 40));
        // The first text is valid base64 and fails on its decoded content; the last holds a real
        // PNG and fails because of its data prefix.
        EXPECT_EQ(
            Request("impressora.logo_salvar", {{"logo_base64", texto}})["message"],
            "Imagem inválida: envie PNG, JPEG ou WebP"
        );
    }
    const ordered_json r = Request("impressora.logo_remover");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["message"], "Logotipo removido");
    // Neither the refused saves nor the removal created a row, so removing a logo that never
    // existed still succeeds.
    EXPECT_EQ(Sql("SELECT count(*) FROM public.cfg_impressora"), "0");
    EXPECT_EQ(Request("impressora.logo_buscar")["data"], (ordered_json{{"logo_base64", ""}, {"tem_logo", false}}));
    EXPECT_EQ(Request("impressora.inexistente")["message"], "Comando não reconhecido: impressora.inexistente");
}
}  // namespace
