/*
 * Exercises the notificacoes commands, which keep diagnostic notices per user and company. A
 * notice is sent as JSON text, checked, rebuilt field by field and stored under its id with a
 * revision that decides whether a later copy replaces it. The tests act through sessions and
 * compare the answers with the rows in suporte.notificacao.
 */
#include <string>

#include "support/AdminDb.hpp"

namespace {
class TNotificacoes : public TAdminDbTest {
protected:
    void SetUp() override {
        TAdminDbTest::SetUp();
        Maria = Session(2, 1);
    }

    // Starts from a valid notice and overwrites or adds the given fields, so a case such as
    // revision 0 differs from an accepted notice in that field alone. The result is dumped because
    // the command expects text.
    static std::string Notice(ordered_json fields) {
        ordered_json n = {{"id", kId}, {"level", "error"}, {"revision", 1}, {"title", "Falha"}};
        for (const auto& [k, v] : fields.items()) n[k] = v;
        return n.dump();
    }

    ordered_json Registrar(const std::string& token, const std::string& notice) {
        return Request(token, "notificacoes.registrar", {{"notice", notice}});
    }

    // Shared by every notice that doesn't set its own id, so tests about revisions or several
    // notices must mind which rows coincide.
    static constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string Maria;
};

TEST_F(TNotificacoes, SessionWithoutCompanyIsRefusedForEveryAction) {
    const std::string semEmpresa = Session(2, 0);
    // The last command doesn't exist, yet gets the same answer as the others: the session is
    // checked before the command name. With a company in the session, the same name is reported as
    // invalid below.
    for (const char* command : {"notificacoes.listar", "notificacoes.registrar", "notificacoes.apagar"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(semEmpresa, command);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Sessão de usuário e empresa necessária");
    }
    const ordered_json other = Request(Maria, "notificacoes.apagar");
    EXPECT_EQ(other["status"], "invalid_command");
    EXPECT_EQ(other["message"], "Comando de notificações não reconhecido");
}

TEST_F(TNotificacoes, InvalidNoticesAreRefused) {
    struct TCase {
        std::string_view Name;
        ordered_json Notice;  // a string is sent as the notice text; anything else as the value itself
        std::string_view Message;
    };
    // The order of the checks shows here: 32001 spaces are not JSON either, but the length is what
    // gets reported. The id ending in g has the right length and fails on that one character.
    const TCase cases[] = {
        {"missing", "", "Diagnóstico ausente ou muito extenso"},
        {"object instead of text", {{"id", kId}}, "Diagnóstico ausente ou muito extenso"},
        {"too long", std::string(32001, ' '), "Diagnóstico ausente ou muito extenso"},
        {"array", "[1, 2]", "Diagnóstico inválido"},
        {"letter beyond F", Notice({{"id", "0f8fad5b-d9cb-469f-a165-70867728950g"}}), "Identificador inválido"},
        {"id too short", Notice({{"id", "0f8fad5b"}}), "Identificador inválido"},
        {"revision 0", Notice({{"revision", 0}}), "Revisão inválida"},
        {"revision as text", Notice({{"revision", "2"}}), "Revisão inválida"},
        {"capital level", Notice({{"level", "Error"}}), "Tipo de notificação inválido"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Maria, "notificacoes.registrar", {{"notice", c.Notice}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], "Erro ao rotear comando: " + std::string(c.Message));
    }
    const ordered_json notJson = Registrar(Maria, "{nao json");
    // Only the prefix is compared, since the text after it is not fixed by this test.
    EXPECT_EQ(notJson["message"].get<std::string>().rfind("Erro ao rotear comando: ", 0), 0u);
    // One count at the end covers all the requests above: no refused notice left a row.
    EXPECT_EQ(Scalar("SELECT count(*) FROM suporte.notificacao"), "0");
}

TEST_F(TNotificacoes, NewerRevisionsReplaceAndThePayloadIsRebuilt) {
    // 36 hex digits without hyphens, padded to exactly 32,000 characters.
    std::string big = Notice(
        {{"id", std::string(36, 'a')},
         {"revision", 3},
         {"user", 99},
         {"extra", "x"},
         {"description", std::string(5000, 'd')},
         {"count", 4},
         {"read", true},
         {"title", 7}}
    );
    // The spaces go just before the closing brace, where JSON allows them, so the text grows to
    // the limit and still parses. A text of 5,200 characters would get 26,800 spaces.
    big.insert(big.size() - 1, std::string(32000 - big.size(), ' '));
    ASSERT_EQ(big.size(), 32000u);
    const ordered_json ok = Registrar(Maria, big);
    ASSERT_EQ(ok["status"], "success") << ok.dump();
    EXPECT_EQ(ok["message"], "");
    const ordered_json stored = ordered_json::parse(Scalar("SELECT payload::text FROM suporte.notificacao"));
    // The owner comes from the session, not from the 99 in the notice. The other fields are
    // normalised too: the missing resolved becomes false, the numeric title becomes empty text,
    // 5000 characters of description are cut to 4000, and the unknown key is dropped.
    EXPECT_EQ(stored["user"], 2);
    EXPECT_EQ(stored["revision"], 3);
    EXPECT_EQ(stored["count"], 4);
    EXPECT_EQ(stored["read"], true);
    EXPECT_EQ(stored["resolved"], false);
    EXPECT_EQ(stored["title"], "");
    EXPECT_EQ(stored["description"].get<std::string>().size(), 4000u);
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_EQ(Scalar("SELECT usuario FROM suporte.notificacao"), "2");

    const std::string a = std::string(36, 'a');
    Registrar(Maria, Notice({{"id", a}, {"revision", 2}, {"title", "velho"}}));
    Registrar(Maria, Notice({{"id", a}, {"revision", 3}, {"title", "igual"}}));
    // Revisions 2 and 3 arrive while 3 is stored, and neither is written: a copy must be strictly
    // newer. The title after the bar is still the empty one from the first notice.
    EXPECT_EQ(Scalar("SELECT concat_ws('|', revisao, payload->>'title') FROM suporte.notificacao"), "3|");
    Registrar(Maria, Notice({{"id", a}, {"revision", 4}, {"title", "novo"}}));
    EXPECT_EQ(Scalar("SELECT concat_ws('|', revisao, payload->>'title') FROM suporte.notificacao"), "4|novo");
}

TEST_F(TNotificacoes, ListingShowsOwnNoticesOrAllWithAccess) {
    const std::string joao = Session(3, 1);
    const std::string chefe = Session(4, 1);
    // These three notices carry the same id and revision, yet Maria's and Joao's both remain in
    // company 1, so one user's notice doesn't replace another's.
    Registrar(Maria, Notice({{"title", "da maria"}}));
    Registrar(joao, Notice({{"title", "do joao"}}));
    Registrar(Session(3, 2), Notice({{"title", "outra empresa"}}));
    // This row lets user 4 see the notices of everyone in company 1, though he registered none
    // himself.
    Db().ExecScript("INSERT INTO suporte.notificacao_acesso (idemp, usuario) VALUES (1, 4)");

    const ordered_json mine = Request(Maria, "notificacoes.listar");
    ASSERT_EQ(mine["status"], "success");
    ASSERT_EQ(mine["data"]["items"].size(), 1u);
    EXPECT_EQ(ordered_json::parse(mine["data"]["items"][0]["payload"].get<std::string>())["title"], "da maria");
    // Two, not three: Joao's notice from company 2 stays out of a company 1 listing.
    EXPECT_EQ(Request(chefe, "notificacoes.listar")["data"]["items"].size(), 2u);

    // Inserted directly to avoid 600 requests. lpad turns each number into a distinct id of 36
    // characters, and company 1 then holds 602 notices, more than the 500 a listing returns.
    Db().ExecScript(
        "INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload) "
        "SELECT 1, 2, lpad(g::text, 36, '0'), 1, '{}' FROM generate_series(1, 600) g"
    );
    EXPECT_EQ(Request(chefe, "notificacoes.listar")["data"]["items"].size(), 500u);
}
}  // namespace
