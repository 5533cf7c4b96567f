/*
 * Exercises the portal commands through Request against a real database, checking both the JSON
 * answers and the rows left behind. A configuration save opens a portal under a slug, an access
 * save gives a customer a login and password, and Autenticar then needs both to let the customer
 * in. Each test builds that chain in this order and goes on from the rows its earlier steps left,
 * so moving a step changes what later checks see. Rows are read back with Linha as one string
 * joined by bars, which compares several columns at once. Session state is read from Sessions
 * under Token.
 */
#include <chrono>
#include <string>

#include "commands/portal/uPortalSenha.hpp"
#include "portal/PortalDb.hpp"

namespace {
// Adds nothing to TPortalDb; it only gives these tests a suite name of their own. The helpers and
// the Token and Sessions members used below come from the base.
class TPortalAcesso : public TPortalDb {};

// Nothing is saved first, so the answer has to be built from defaults alone. The comparison covers
// the whole object, and ordered_json also compares the order of keys, so adding, dropping or
// moving a key in the answer breaks it.
TEST_F(TPortalAcesso, ConfigurationDefaultsWithoutARow) {
    const ordered_json a = Request("portal.configuracao_obter");
    EXPECT_ANSWER(a, "success", "Configuração do VexaPortal carregada");
    EXPECT_EQ(a["data"]["configuracao"], ordered_json::parse(R"({
        "idemp": 1, "ativo": false, "slug": "", "nome_exibicao": "", "vexaserver_host": "localhost",
        "vexaserver_porta": 9090, "ambiente": "producao", "cor_principal": "#176b4d", "pedido_minimo": 0,
        "habilitar_pedidos": true, "habilitar_os": false, "habilitar_financeiro": false,
        "habilitar_documentos": false})"));
}

// Walks one configuration row through a full save, a sparse save, a run of refused saves, accepted
// names, the on/off switch and a slug clash. The steps share that row, so the value expected at
// each point is what the last successful save left.
TEST_F(TPortalAcesso, ConfigurationSaveReplacesTheRow) {
    // Gives company 1 an employee with code 4 before the save that names 4 as codfun_padrao.
    Sql("INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 1, 'Vendedor')");
    const ordered_json a = SalvarPortal(
        {{"slug", "  Loja-ALFA "},
         {"nome_exibicao", " Loja Alfa "},
         {"pedido_minimo", 50.5},
         {"codfun_padrao", 4},
         {"habilitar_os", true},
         {"logo_url", "https://alfa.example/logo.png"}}
    );
    EXPECT_ANSWER(a, "success", "Configuração do VexaPortal salva");
    const ordered_json& c = a["data"]["configuracao"];
    // The slug is trimmed and lower-cased, so "  Loja-ALFA " is kept as "loja-alfa". The display
    // name is trimmed too but keeps its capitals.
    EXPECT_EQ(c["slug"], "loja-alfa");
    EXPECT_EQ(c["nome_exibicao"], "Loja Alfa");
    EXPECT_EQ(c["pedido_minimo"], 50.5);
    EXPECT_EQ(c["codfun_padrao"], 4);
    EXPECT_EQ(c["habilitar_os"], true);
    // The host was not sent, so it shows the same default as a configuration without a row.
    EXPECT_EQ(c["vexaserver_host"], "localhost");
    EXPECT_TRUE(c.contains("atualizado_em"));

    // Keys left out take their defaults again.
    SalvarPortal({{"slug", "loja-alfa"}, {"codfun_padrao", 0}});
    // The name Alfa is supplied by SalvarPortal, since a save without a name is refused further
    // down. A codfun_padrao of 0 is stored as NULL, and concat_ws skips NULLs, so COALESCE turns
    // it into -1 to keep the later columns in place. The two bars in a row show that logo_url is
    // an empty string; a NULL there would leave only one.
    EXPECT_EQ(
        Linha("SELECT concat_ws('|', ativo, nome_exibicao, pedido_minimo, COALESCE(codfun_padrao, -1), habilitar_os, "
              "logo_url, cor_principal, vexaserver_porta) FROM integracao.portal_config"),
        "t|Alfa|0.00|-1|f||#176b4d|9090"
    );
    EXPECT_EQ(Request("portal.configuracao_obter")["data"]["configuracao"]["slug"], "loja-alfa");

    // Name only labels a failure. Message is compared as a whole, so it fixes the wording and the
    // field named in it.
    struct TCase {
        const char* Name;
        ordered_json Data;
        std::string Message;
    };
    // These go through Request, so no helper fills in a missing key. Two kinds of refusal are told
    // apart. A value with nothing visible left counts as missing and is answered with the field's
    // label: blanks, a lone variation selector, accents without a letter. A value holding
    // something not allowed is answered with its key, as with the Hangul filler. Limits are probed
    // one step past the edge: 81 characters for a slug of at most 80, and four marks on one letter
    // where three are accepted below.
    const TCase refusals[] = {
        {"blank slug",
         {{"slug", "  "}, {"nome_exibicao", "X"}},
         "Erro no VexaPortal: Campo \"Identificador do portal\" é obrigatório"},
        {"blank name", {{"slug", "x"}}, "Erro no VexaPortal: Campo \"Nome de exibição\" é obrigatório"},
        {"negative minimum order",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"pedido_minimo", -5}},
         "Erro no VexaPortal: Valor não pode ser negativo em \"pedido_minimo\""},
        {"slug with CR LF",
         {{"slug", "demo\r\nx"}, {"nome_exibicao", "X"}},
         "Erro no VexaPortal: Valor inválido em \"slug\""},
        {"slug with a blank",
         {{"slug", "lo ja"}, {"nome_exibicao", "X"}},
         "Erro no VexaPortal: Valor inválido em \"slug\""},
        {"slug over 80 characters",
         {{"slug", std::string(81, 'a')}, {"nome_exibicao", "X"}},
         "Erro no VexaPortal: Valor inválido em \"slug\""},
        {"script logo",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"logo_url", "javascript:alert(1)"}},
         "Erro no VexaPortal: Valor inválido em \"logo_url\""},
        {"logo with CR LF",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"logo_url", "https://alfa.example/a\r\nX: 1"}},
         "Erro no VexaPortal: Valor inválido em \"logo_url\""},
        {"logo closing its attribute",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"logo_url", "https://x.example/\"><img/src=x/onerror=alert(1)>"}},
         "Erro no VexaPortal: Valor inválido em \"logo_url\""},
        {"logo sent as a list",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"logo_url", ordered_json::array({"https://alfa.example/logo.png"})}},
         "Erro no VexaPortal: Valor inválido em \"logo_url\""},
        {"slug of dots", {{"slug", ".."}, {"nome_exibicao", "X"}}, "Erro no VexaPortal: Valor inválido em \"slug\""},
        {"name with CR LF",
         {{"slug", "x"}, {"nome_exibicao", "D<script>\r\nX"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with markup",
         {{"slug", "x"}, {"nome_exibicao", "<script>alert(1)</script>"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a line separator",
         {{"slug", "x"}, {"nome_exibicao", "D\u2028x"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a paragraph separator",
         {{"slug", "x"}, {"nome_exibicao", "D\u2029x"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with an attribute quote",
         {{"slug", "x"}, {"nome_exibicao", "D\"onmouseover=x"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with full-width brackets",
         {{"slug", "x"}, {"nome_exibicao", "\uFF1Cscript\uFF1E"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a zero-width space and a right-to-left override",
         {{"slug", "x"}, {"nome_exibicao", "D\u200Bx\u202Ey"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a bidirectional isolate",
         {{"slug", "x"}, {"nome_exibicao", "D\u2067x"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a C1 control",
         {{"slug", "x"}, {"nome_exibicao", "D\u0085x"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a byte order mark",
         {{"slug", "x"}, {"nome_exibicao", "\uFEFFLoja"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name of blanks only",
         {{"slug", "x"}, {"nome_exibicao", "\u00a0\u3000\u2800 "}},
         "Erro no VexaPortal: Campo \"Nome de exibição\" é obrigatório"},
        {"name of a Hangul filler",
         {{"slug", "x"}, {"nome_exibicao", "\u3164"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name of a variation selector",
         {{"slug", "x"}, {"nome_exibicao", "\ufe0f"}},
         "Erro no VexaPortal: Campo \"Nome de exibição\" é obrigatório"},
        {"name of accents without a letter",
         {{"slug", "x"}, {"nome_exibicao", "\u0301\u0302"}},
         "Erro no VexaPortal: Campo \"Nome de exibição\" é obrigatório"},
        {"name with four accents stacked on a letter",
         {{"slug", "x"}, {"nome_exibicao", "Lx\u0300\u0301\u0302\u0303"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with modifier arrowheads",
         {{"slug", "x"}, {"nome_exibicao", "\u02c2script\u02c3"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        // Marks of every script count, not only the generic accent blocks: Hebrew points, Arabic vowels, an
        // enclosing circle, Devanagari signs, a Thai tone.
        {"name with four Hebrew points on a letter",
         {{"slug", "x"}, {"nome_exibicao", "D\u05d0\u05b0\u05b1\u05b2\u05b3"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with four Arabic vowel marks on a letter",
         {{"slug", "x"}, {"nome_exibicao", "\u0628\u064b\u064c\u064d\u064e"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with accents and enclosing marks stacked",
         {{"slug", "x"}, {"nome_exibicao", "x\u0301\u20dd\u0488\u20de"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with four Devanagari signs on a letter",
         {{"slug", "x"}, {"nome_exibicao", "\u0915\u0901\u0902\u093c\u0941"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with four Thai marks on a letter",
         {{"slug", "x"}, {"nome_exibicao", "\u0e01\u0e48\u0e49\u0e4a\u0e4b"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name of enclosing marks alone",
         {{"slug", "x"}, {"nome_exibicao", "\u20dd\u20de"}},
         "Erro no VexaPortal: Campo \"Nome de exibição\" é obrigatório"},
        // Private use and noncharacters: drawn as a font pleases, or not at all.
        {"name with a private-use character",
         {{"slug", "x"}, {"nome_exibicao", "Loja \ue000"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a private-use character of plane 15",
         {{"slug", "x"}, {"nome_exibicao", "Loja \U000f0000"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a private-use character of plane 16",
         {{"slug", "x"}, {"nome_exibicao", "Loja \U0010fffd"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a noncharacter of the Arabic block",
         {{"slug", "x"}, {"nome_exibicao", "Loja \ufdd0"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a noncharacter ending a plane",
         {{"slug", "x"}, {"nome_exibicao", "Loja \U0001fffe"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with the last noncharacter",
         {{"slug", "x"}, {"nome_exibicao", "Loja \U0010ffff"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        // A joiner joins two emoji, nothing else.
        {"name with a joiner between letters",
         {{"slug", "x"}, {"nome_exibicao", "A\u200dB"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a joiner after an emoji and before a letter",
         {{"slug", "x"}, {"nome_exibicao", "\U0001F468\u200dB"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with a joiner after a letter and before an emoji",
         {{"slug", "x"}, {"nome_exibicao", "A\u200d\U0001F468"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name ending in a joiner after an emoji",
         {{"slug", "x"}, {"nome_exibicao", "Loja \U0001F468\u200d"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"name with two joiners between emoji",
         {{"slug", "x"}, {"nome_exibicao", "\U0001F468\u200d\u200d\U0001F469"}},
         "Erro no VexaPortal: Valor inválido em \"nome_exibicao\""},
        {"environment outside its words",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"ambiente", "xyz\r\n"}},
         "Erro no VexaPortal: Valor inválido em \"ambiente\""},
        {"colour with a style fragment",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"cor_principal", "red;}</style>"}},
         "Erro no VexaPortal: Valor inválido em \"cor_principal\""},
        {"colour sent as a number",
         {{"slug", "x"}, {"nome_exibicao", "X"}, {"cor_principal", 176}},
         "Erro no VexaPortal: Valor inválido em \"cor_principal\""},
    };
    for (const TCase& c : refusals) {
        // Every case fails at the same source line, so the trace is what tells which one it was.
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("portal.configuracao_salvar", c.Data), "error", c.Message);
    }
    // The refused cases use slugs such as "x", so finding "loja-alfa" still open shows that none
    // of them wrote to the row.
    EXPECT_EQ(Linha("SELECT concat_ws('|', slug, ativo) FROM integracao.portal_config"), "loja-alfa|t");
    // Accents, an apostrophe, an ampersand and a dash are a name's own.
    EXPECT_EQ(
        Request(
            "portal.configuracao_salvar", {{"slug", "loja-alfa"}, {"nome_exibicao", "Pão d'Ouro & Cia — Ação"}}
        )["status"],
        "success"
    );
    // Accents stacked as a language writes them, other scripts and emoji too; an emoji's presentation selector is
    // dropped.
    const std::pair<std::string_view, std::string_view> nomes[] = {
        {"Pho\u031b\u0309 Vie\u0323\u0302t", "Pho\u031b\u0309 Vie\u0323\u0302t"},
        {"Lx\u0300\u0301\u0302", "Lx\u0300\u0301\u0302"},
        {"東京 商店", "東京 商店"},
        {"Pizzaria \U0001F355", "Pizzaria \U0001F355"},
        {"Loja \u2764\ufe0f", "Loja \u2764"},
        // Other scripts' marks on their letters; emoji joined into one: a family, a technologist of a skin tone, a
        // rainbow flag, a heart on fire.
        {"\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd", "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd"},
        {"\u0e01\u0e35\u0e48", "\u0e01\u0e35\u0e48"},
        {"Fam\u00edlia \U0001F468\u200d\U0001F469\u200d\U0001F467",
         "Fam\u00edlia \U0001F468\u200d\U0001F469\u200d\U0001F467"},
        {"Tech \U0001F469\U0001F3FD\u200d\U0001F4BB", "Tech \U0001F469\U0001F3FD\u200d\U0001F4BB"},
        {"Orgulho \U0001F3F3\ufe0f\u200d\U0001F308", "Orgulho \U0001F3F3\u200d\U0001F308"},
        {"Forno \u2764\ufe0f\u200d\U0001F525", "Forno \u2764\u200d\U0001F525"},
    };
    // Each pair holds the name sent and the name expected in the column. They differ only where a
    // presentation selector is removed: the heart U+2764 U+FE0F is kept as U+2764 alone. In the
    // rainbow flag the selector stands between the flag and the joiner, and the joiner must still
    // count as following an emoji. A skin tone before a joiner counts as part of the emoji as
    // well.
    for (const auto& [nome, guardado] : nomes) {
        SCOPED_TRACE(nome);
        EXPECT_ANSWER(
            Request("portal.configuracao_salvar", {{"slug", "loja-alfa"}, {"nome_exibicao", nome}}),
            "success",
            "Configuração do VexaPortal salva"
        );
        // Reads the column itself, so the check covers what was stored and not just what was
        // answered.
        EXPECT_EQ(Linha("SELECT nome_exibicao FROM integracao.portal_config"), guardado);
    }
    // A save that does not name the switch leaves the portal open; naming it closes it.
    EXPECT_EQ(
        Request("portal.configuracao_salvar", {{"slug", "loja-alfa"}, {"nome_exibicao", "Alfa"}})["status"], "success"
    );
    // The row was already open, so "t" shows that leaving the key out did not fall back to false,
    // the value reported when there is no row.
    EXPECT_EQ(Linha("SELECT ativo FROM integracao.portal_config"), "t");
    SalvarPortal({{"slug", "loja-alfa"}, {"ativo", false}});
    EXPECT_EQ(Linha("SELECT ativo FROM integracao.portal_config"), "f");
    // Another company already holds the slug.
    Sql("INSERT INTO integracao.portal_config (idemp, slug) VALUES (3, 'beta')");
    // "BETA" is lower-cased before it is stored, so it meets the "beta" just inserted for company
    // 3. Only the start of the message is checked here, which leaves the rest of the wording free.
    const ordered_json dup = SalvarPortal({{"slug", "BETA"}});
    EXPECT_EQ(dup["status"], "error");
    EXPECT_TRUE(dup["message"].get<std::string>().starts_with("Erro no VexaPortal: ")) << dup.dump();
    // Two companies now have a row, so the query must name company 1. The earlier queries without
    // a WHERE work only while the table holds a single row.
    EXPECT_EQ(Linha("SELECT slug FROM integracao.portal_config WHERE idemp = 1"), "loja-alfa");
}

// Covers both ways to grant access: without a password, where one is generated and returned, and
// with one chosen by the caller, which is not sent back.
TEST_F(TPortalAcesso, AccessWithAndWithoutAPassword) {
    // Logins below use the slug "alfa", so the portal has to exist and be active before any of
    // them.
    SalvarPortal();
    const ordered_json gerada = Request("portal.acesso_salvar", {{"codcli", 5}});
    EXPECT_ANSWER(gerada, "success", "Acesso ao VexaPortal liberado");
    // The empty fallback makes a missing key show up as a failed length check, with the answer
    // printed, instead of an exception.
    const std::string provisoria = gerada["data"].value("senha_provisoria", "");
    EXPECT_EQ(provisoria.size(), 10u) << gerada.dump();
    // The login is the customer's document in digits only: 14 for customer 5 here, 11 for customer
    // 6 below.
    EXPECT_EQ(gerada["data"]["usuario"], "11222333000181");
    EXPECT_FALSE(gerada["data"]["acesso"].contains("id"));
    EXPECT_FALSE(gerada["data"]["acesso"].contains("senha_hash"));
    // Checks the form of the stored values without fixing random ones. The first 10 characters of
    // the hash are its "$argon2id$" prefix, and the salt is 32 characters inside braces, 34 in
    // all. The two final flags say the access is active and its password is due for a change.
    EXPECT_EQ(
        Linha("SELECT concat_ws('|', left(senha_hash, 10), length(senha_salt), left(senha_salt, 1), ativo, "
              "trocar_senha) FROM integracao.portal_acesso WHERE codcli = 5"),
        "$argon2id$|34|{|t|t"
    );
    // Logging in with the returned text proves it is the same password that was hashed.
    EXPECT_ANSWER(Autenticar("alfa", "11222333000181", provisoria), "success", "Cliente autenticado no VexaPortal");

    // The password is saved with a blank at each end and opens the login without them; the blank
    // in the middle is part of it.
    const ordered_json dada = Request("portal.acesso_salvar", {{"codcli", 6}, {"senha", " minha senha "}});
    EXPECT_ANSWER(dada, "success", "Acesso ao VexaPortal liberado");
    EXPECT_FALSE(dada["data"].contains("senha_provisoria"));
    EXPECT_EQ(dada["data"]["usuario"], "12345678909");
    EXPECT_ANSWER(Autenticar("alfa", "12345678909", "minha senha"), "success", "Cliente autenticado no VexaPortal");

    const ordered_json obtido = Request("portal.acesso_obter", {{"codcli", 6}});
    EXPECT_ANSWER(obtido, "success", "Acesso do VexaPortal consultado");
    EXPECT_EQ(obtido["data"]["hasAccess"], true);
    // Reading an access does return its id, unlike the answer to a save, but still leaves out the
    // salt.
    EXPECT_TRUE(obtido["data"]["acesso"].contains("id"));
    EXPECT_FALSE(obtido["data"]["acesso"].contains("senha_salt"));
    // Filled by the login just above, so this check has to come after it.
    EXPECT_FALSE(obtido["data"]["acesso"]["ultimo_acesso"].is_null());
    // Customer 7 exists but was never given access. The whole data object is compared, so no empty
    // access record may come along with the false flag.
    EXPECT_EQ(Request("portal.acesso_obter", {{"codcli", 7}})["data"], ordered_json({{"hasAccess", false}}));

    struct TCase {
        const char* Name;
        ordered_json Data;
        std::string Message;
    };
    // A customer code sent as text counts as missing and is not converted. Customer 8 belongs to
    // another company and gets the same answer as customer 99, who does not exist. Customer 7 has
    // no document, so there is nothing to make a login from.
    const TCase refusals[] = {
        {"no customer", ordered_json::object(), "Erro no VexaPortal: Cliente é obrigatório"},
        {"customer as text", {{"codcli", "5"}}, "Erro no VexaPortal: Cliente é obrigatório"},
        {"unknown customer", {{"codcli", 99}}, "Erro no VexaPortal: Cliente não encontrado"},
        {"another company's customer", {{"codcli", 8}}, "Erro no VexaPortal: Cliente não encontrado"},
        {"customer without a document",
         {{"codcli", 7}},
         "Erro no VexaPortal: Campo \"CPF/CNPJ do cliente\" é obrigatório"},
    };
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("portal.acesso_salvar", c.Data), "error", c.Message);
    }
    EXPECT_ANSWER(Request("portal.acesso_obter"), "error", "Erro no VexaPortal: Cliente é obrigatório");
    // Only customers 5 and 6 have a row, so the refused saves left nothing behind.
    EXPECT_EQ(Linha("SELECT count(*) FROM integracao.portal_acesso"), "2");
}

TEST_F(TPortalAcesso, LoginAnswersAndItsRefusals) {
    // Turns on one feature that is off by default, so the feature flags in the login answer can be
    // seen to follow the configuration.
    SalvarPortal({{"slug", "Alfa"}, {"habilitar_financeiro", true}});
    LiberarAcesso(5, "segredo");
    LiberarAcesso(6, "outra");
    // Blocking comes after the release because there must be an access to block. The customer's
    // password stays "outra", which the blocked case below sends correctly.
    Request("portal.acesso_bloquear", {{"codcli", 6}});

    // Slug and login are both trimmed, and the slug is matched in lower case, so "  ALFA " finds
    // the portal saved as "Alfa".
    const ordered_json ok = Autenticar("  ALFA ", " 11222333000181 ", "segredo");
    EXPECT_ANSWER(ok, "success", "Cliente autenticado no VexaPortal");
    // This object is compared whole, order of keys included. Orders are on by default and finance
    // by the save above, while the other two features stay off.
    EXPECT_EQ(ok["data"]["cliente"], ordered_json::parse(R"({"codcli": 5, "nome": "Mercado Cinco", "idtbprc": 3,
        "trocar_senha": true, "recursos": {"pedidos": true, "os": false, "financeiro": true, "documentos": false}})"));

    struct TCase {
        const char* Name;
        std::string Slug, Usuario, Senha, Status, Message;
    };
    // A wrong password, a blocked access and an unknown login share one message, so the answer
    // does not tell which it was. The two length cases pair the unknown slug "beta" with a value
    // one character over its limit, so they would get the portal message if the length were
    // checked later.
    const TCase cases[] = {
        {"wrong password", "alfa", "11222333000181", "errada", "error", "Usuário ou senha inválidos"},
        {"blocked access", "alfa", "12345678909", "outra", "error", "Usuário ou senha inválidos"},
        {"unknown login", "alfa", "00000000000", "segredo", "error", "Usuário ou senha inválidos"},
        {"unknown portal", "beta", "11222333000181", "segredo", "error", "Portal da empresa não encontrado ou inativo"},
        {"blank slug",
         "  ",
         "11222333000181",
         "segredo",
         "error",
         "Erro no VexaPortal: Campo \"Empresa do portal\" é obrigatório"},
        // Bounded before any lookup, as the staff login is: an unknown portal does not answer first.
        {"login longer than its column",
         "beta",
         std::string(161, 'a'),
         "segredo",
         "error",
         "Erro no VexaPortal: Campo \"usuario\" excede o tamanho máximo de 160 caracteres"},
        {"password longer than a staff one",
         "beta",
         "11222333000181",
         std::string(1025, 'x'),
         "error",
         "Erro no VexaPortal: Campo \"senha\" excede o tamanho máximo de 1024 caracteres"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Autenticar(c.Slug, c.Usuario, c.Senha), c.Status, c.Message);
    }

    // Saving again re-activates the blocked access with the new password.
    LiberarAcesso(6, "nova");
    // The old password must fail now, which shows that the second release replaced it and did not
    // merely lift the block.
    EXPECT_ANSWER(Autenticar("alfa", "12345678909", "outra"), "error", "Usuário ou senha inválidos");
    EXPECT_ANSWER(Autenticar("alfa", "12345678909", "nova"), "success", "Cliente autenticado no VexaPortal");

    // Customer 5's access is untouched and the password is right, so the refusal comes from the
    // portal being off. It reads the same as for a slug that does not exist.
    SalvarPortal({{"slug", "alfa"}, {"ativo", false}});
    EXPECT_ANSWER(
        Autenticar("alfa", "11222333000181", "segredo"), "error", "Portal da empresa não encontrado ou inativo"
    );
    EXPECT_ANSWER(Request("portal.desconhecido"), "error", "Comando VexaPortal não reconhecido: portal.desconhecido");
}

// Swaps the current tables for older ones before the first login, so the code under test has to
// bring them up to date by itself. The order matters inside that login: an argon2id string does
// not fit in 32 characters, so senha_hash must be widened before the row can be rewritten, and the
// feature columns must exist before they are read for the answer.
TEST_F(TPortalAcesso, LegacyTablesAreWidenedAndALegacyRowLogsInOnceRewritten) {
    // The shape of an older database: a 32-character hash column and a configuration without the later columns.
    Sql(R"sql(
        DROP TABLE integracao.portal_config, integracao.portal_acesso;
        CREATE TABLE integracao.portal_config (idemp INTEGER PRIMARY KEY, ativo BOOLEAN NOT NULL DEFAULT FALSE,
            slug VARCHAR(80) NOT NULL CONSTRAINT portal_config_slug_uk UNIQUE,
            nome_exibicao VARCHAR(160) NOT NULL DEFAULT '', logo_url TEXT,
            cor_principal VARCHAR(20) NOT NULL DEFAULT '#176b4d', pedido_minimo NUMERIC(15,2) NOT NULL DEFAULT 0,
            codfun_padrao INTEGER, exibir_estoque BOOLEAN NOT NULL DEFAULT TRUE,
            exibir_sem_estoque BOOLEAN NOT NULL DEFAULT FALSE, atualizado_em TIMESTAMP NOT NULL DEFAULT now());
        CREATE TABLE integracao.portal_acesso (id BIGSERIAL PRIMARY KEY, idemp INTEGER NOT NULL,
            codcli INTEGER NOT NULL, usuario VARCHAR(160) NOT NULL, senha_hash VARCHAR(32) NOT NULL,
            senha_salt VARCHAR(64) NOT NULL, ativo BOOLEAN NOT NULL DEFAULT TRUE,
            trocar_senha BOOLEAN NOT NULL DEFAULT TRUE, ultimo_acesso TIMESTAMP,
            criado_em TIMESTAMP NOT NULL DEFAULT now(), atualizado_em TIMESTAMP NOT NULL DEFAULT now(),
            CONSTRAINT portal_acesso_cliente_uk UNIQUE (idemp, codcli),
            CONSTRAINT portal_acesso_usuario_uk UNIQUE (idemp, usuario));
        INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao) VALUES (1, TRUE, 'alfa', 'Alfa');
        INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt, trocar_senha)
        VALUES (1, 5, 'Mercado.Cinco', '6ecf46f6f8a7e09d9f3ee54d877e8054', '{0123456789ABCDEF0123456789ABCDEF}', FALSE);
    )sql");
    // Sends the stored hash itself as the password. It must be refused, and the row must stay
    // usable for the next login.
    EXPECT_ANSWER(
        Autenticar("alfa", "mercado.cinco", "6ecf46f6f8a7e09d9f3ee54d877e8054"), "error", "Usuário ou senha inválidos"
    );
    // The row holds 'Mercado.Cinco', so the match ignores case as well as outer blanks.
    const ordered_json ok = Autenticar("alfa", "  MERCADO.CINCO ", "segredo");
    EXPECT_ANSWER(ok, "success", "Cliente autenticado no VexaPortal");
    // Comes from the row, which was inserted with FALSE; rewriting the password must not ask the
    // customer to change it.
    EXPECT_EQ(ok["data"]["cliente"]["trocar_senha"], false);
    EXPECT_EQ(ok["data"]["cliente"]["recursos"]["pedidos"], true);  // the added column's default
    // After one successful login the hash has the new form, the salt is no longer the inserted one
    // and the access time is set.
    EXPECT_EQ(
        Linha("SELECT concat_ws('|', left(senha_hash, 10), senha_salt <> '{0123456789ABCDEF0123456789ABCDEF}', "
              "ultimo_acesso IS NOT NULL) FROM integracao.portal_acesso"),
        "$argon2id$|t|t"
    );
    // The first login checked the old hash; this one runs against the rewritten one, and the next
    // line shows that it still refuses a wrong password.
    EXPECT_ANSWER(Autenticar("alfa", "mercado.cinco", "segredo"), "success", "Cliente autenticado no VexaPortal");
    EXPECT_ANSWER(Autenticar("alfa", "mercado.cinco", "errada"), "error", "Usuário ou senha inválidos");
}

// Successful logins are kept in PortalLogins on the session of Token, one entry per customer, and
// they go away with the session.
TEST_F(TPortalAcesso, LoginIsRecordedOnTheSessionUntilItEnds) {
    SalvarPortal();
    LiberarAcesso(5, "segredo");
    LiberarAcesso(6, "outra");
    // Looks the session up again on each call and returns a copy of its list. The null check
    // matters after logout, when there is no session left to read from.
    const auto logins = [&] {
        const TClientInfoPtr info = Sessions->GetClientInfo(Token);
        return info ? info->PortalLogins : std::vector<TPortalLogin>{};
    };
    // A refused login must leave no entry.
    Autenticar("alfa", "11222333000181", "errada");
    EXPECT_TRUE(logins().empty());

    Autenticar("alfa", "11222333000181", "segredo");
    Autenticar("alfa", "11222333000181", "segredo");  // a new login renews, never doubles
    Autenticar("alfa", "12345678909", "outra");
    const std::vector<TPortalLogin> l = logins();
    // An assertion that stops the test, because the lines below index into the list. Three
    // successful logins by two customers make two entries.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].Company, 1);
    EXPECT_EQ(l[0].Customer, 5);
    // The clock is read after the login, so a 12-hour lifetime leaves slightly under 12 hours. The
    // lower bound of 11 gives a slow run an hour of slack.
    const auto restante = l[0].ExpiresAt - std::chrono::system_clock::now();
    EXPECT_GT(restante, std::chrono::hours(11));
    EXPECT_LE(restante, std::chrono::hours(12));

    EXPECT_ANSWER(Request("auth.logout"), "success", "Logout realizado com sucesso");
    // The session itself is gone, so the empty list checked next comes from the null check in the
    // lambda.
    EXPECT_EQ(Sessions->GetClientInfo(Token), nullptr);
    EXPECT_TRUE(logins().empty());
}

TEST_F(TPortalAcesso, Branding) {
    // The doubled backslashes reach PostgreSQL as escapes inside an E'' string, so the stored logo
    // text has real line breaks in it, as wrapped base64 does. The answer below must carry it
    // joined up as "QUJDREVG".
    Sql("INSERT INTO public.cfg_impressora (idemp, danfe_logo) VALUES (1, E'QUJD\\r\\nREVG\\n')");
    SalvarPortal({{"nome_exibicao", "Loja Alfa"}, {"cor_principal", "#000000"}});
    const ordered_json carregado = Request("portal.branding", {{"slug", " ALFA "}});
    EXPECT_ANSWER(carregado, "success", "Branding carregado");
    EXPECT_EQ(
        carregado["data"],
        ordered_json::parse(R"({"nome_exibicao": "Loja Alfa", "cor_principal": "#000000", "logo_base64": "QUJDREVG"})")
    );
    // An unknown slug is answered as a success with an empty name, the default colour and no logo,
    // so a caller must read the message or the empty name to notice it.
    const ordered_json nenhum = Request("portal.branding", {{"slug", "beta"}});
    EXPECT_ANSWER(nenhum, "success", "Portal não configurado");
    EXPECT_EQ(
        nenhum["data"], ordered_json::parse(R"({"nome_exibicao": "", "cor_principal": "#176b4d", "logo_base64": ""})")
    );
    // Leaving the slug out altogether is an error, unlike a slug that matches no portal.
    EXPECT_ANSWER(Request("portal.branding"), "error", "Erro no VexaPortal: Slug inválido");
}
}  // namespace
