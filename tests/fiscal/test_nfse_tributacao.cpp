/*
 * Tests the monthly tax settings of a company, one row per month with the rates that apply in it,
 * through the actions that fetch, save and list them. A month travels as "2025-03" in requests and
 * answers but is stored as its first day, so the SQL checks use "2025-03-01". Each successful save
 * also adds a row to a history table, which the tests count to show that refused saves leave no
 * trace.
 */
#include "core/uplatform.hpp"
#include "support/FiscalDb.hpp"

namespace {
class TTributacaoMensal : public TFiscalDbTest {
protected:
    // The base setup runs first, since the update needs the database and the user it prepares.
    // `user` is a reserved word in PostgreSQL, hence the escaped quotes.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        Db().ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the rates need the right
    }
    // Takes the token as a parameter because one test saves the same month as two different users.
    ordered_json Salvar(const std::string& token, ordered_json data) {
        return Request(token, "tributacaomensal.salvar", data);
    }
    // The smallest request the save accepts. It gives neither validity dates nor a withholding
    // regime, so tests that use it unchanged also run through the defaults for those.
    static ordered_json Base(const std::string& competencia) {
        return {
            {"competencia", competencia},
            {"aliquota_efetiva_simples", 6},
            {"percentual_iss", 5},
            {"fonte", "Contabilidade"}};
    }
    // Looks at company 1 only and needs the full first day of the month, "2025-06-01" and not
    // "2025-06". With no such row the result is an empty text.
    std::string Row(const std::string& competencia, const std::string& columns) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', {}) FROM fiscal.config_tributaria_mensal WHERE idemp = 1 AND competencia = '{}'",
            columns,
            competencia
        ));
    }
};

// Walks through what the fetch accepts as a month, then saves one and checks which spellings find
// it.
TEST_F(TTributacaoMensal, CompetenciaInputs) {
    const TLocalTime agora = LocalTime(SystemNow());
    // Padded with zeros to match the form of the answer, for example 2025-03.
    const std::string atual = fmt::format("{:04d}-{:02d}", agora.Year, agora.Month);
    // A missing month or one that isn't text falls back to the current month, but a text in the
    // wrong form is refused, and that includes the empty text.
    const struct {
        const char* Name;
        ordered_json Data;
        const char* Status;
        std::string Competencia;  // the month answered, or the error message
    } cases[] = {
        {"absent: the current month", ordered_json::object(), "success", atual},
        {"not a text: the current month", {{"competencia", 202503}}, "success", atual},
        {"empty text refused", {{"competencia", ""}}, "error", "Competência inválida. Informe no formato AAAA-MM"},
        {"one-digit month refused",
         {{"competencia", "2025-3"}},
         "error",
         "Competência inválida. Informe no formato AAAA-MM"},
        {"wrong separator refused",
         {{"competencia", "2025/03"}},
         "error",
         "Competência inválida. Informe no formato AAAA-MM"},
        {"yyyy-mm", {{"competencia", "2025-03"}}, "success", "2025-03"},
        {"yyyy-mm-01 is the same month", {{"competencia", "2025-03-01"}}, "success", "2025-03"},
        {"mid-month day passes the format and finds nothing", {{"competencia", "2025-03-15"}}, "success", "2025-03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(Alfa, "tributacaomensal.obter", c.Data);
        ASSERT_EQ(r["status"], c.Status) << r.dump();
        // `string_view` compares the characters, where comparing the two `const char*` would
        // compare addresses. For these cases the last column holds the message instead of a month.
        if (std::string_view(c.Status) == "error") {
            EXPECT_EQ(r["message"], "Erro ao rotear comando: " + c.Competencia);
            continue;
        }
        EXPECT_EQ(r["message"], "Configuração tributária não informada para esta competência");
        // A month without settings is a success and not an error, so the caller has to look at
        // `status_config`. The day is cut from the answered month, which is why "2025-03-15" comes
        // back as "2025-03".
        EXPECT_EQ(r["data"]["status_config"], "DESATUALIZADA");
        EXPECT_EQ(r["data"]["competencia"], c.Competencia);
        EXPECT_EQ(r["data"]["primeira_nfse_pendente"], true);
    }

    // Saved as "2025-03", fetched as "2025-03-01"; "2025-03-15" still finds nothing and is refused on save.
    ASSERT_EQ(Salvar(Alfa, Base("2025-03"))["status"], "success");
    const ordered_json found = Request(Alfa, "tributacaomensal.obter", {{"competencia", "2025-03-01"}});
    EXPECT_EQ(found["message"], "Configuração tributária encontrada");
    EXPECT_EQ(found["data"]["status_config"], "ATUALIZADA");
    EXPECT_EQ(found["data"]["config"]["competencia"], "2025-03");
    EXPECT_EQ(found["data"]["config"]["percentual_iss"], 5.0);
    // No end date was sent, so the last day of the month was filled in.
    EXPECT_EQ(found["data"]["config"]["validade_final"], "2025-03-31");
    EXPECT_EQ(
        Request(Alfa, "tributacaomensal.obter", {{"competencia", "2025-03-15"}})["data"]["status_config"],
        "DESATUALIZADA"
    );
    // The day 15 passes the format check and is refused later, so only the routing prefix is fixed
    // here and not the detail.
    const ordered_json midMonth = Salvar(Alfa, Base("2025-03-15"));
    EXPECT_EQ(midMonth["status"], "error");
    EXPECT_NE(midMonth["message"].get<std::string>().find("Erro ao rotear comando: "), std::string::npos);
    // Only the "2025-03" save is stored: the refused mid-month one left nothing.
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.config_tributaria_mensal"), "1");
    // The other company sees no configuration of this one.
    EXPECT_EQ(
        Request(Beta, "tributacaomensal.obter", {{"competencia", "2025-03"}})["data"]["status_config"], "DESATUALIZADA"
    );
}

// One accepted save shows how values are normalised, then each case changes a single field of a
// valid request.
TEST_F(TTributacaoMensal, SaveRules) {
    // February of a leap year, so the default end of validity must be the 29th.
    ordered_json leap = Base("2024-02");
    leap["percentual_iss"] = "2,5";
    leap["regime_retencao"] = "reter_tomador";
    leap["fonte"] = "  Escritório Contábil  ";
    ASSERT_EQ(Salvar(Alfa, leap)["data"]["competencia"], "2024-02");
    // "2,5" is read with the decimal comma and kept with four decimals, the regime is raised to
    // capitals, and the blanks around the source are removed while the one inside stays.
    EXPECT_EQ(
        Row("2024-02-01", "validade_inicial, validade_final, percentual_iss, regime_retencao, fonte"),
        "2024-02-01|2024-02-29|2.5000|RETER_TOMADOR|Escritório Contábil"
    );

    // 0 and 100 are both valid, so the range includes its ends. A JSON null here means that the
    // key is left out. An empty message marks a refusal whose text comes from the database and
    // isn't compared.
    const struct {
        const char* Name;
        const char* Key;
        ordered_json Value;   // null: the key is removed
        const char* Message;  // nullptr: accepted
    } cases[] = {
        {"ISS 100 accepted", "percentual_iss", 100, nullptr},
        {"ISS 0 accepted", "percentual_iss", 0, nullptr},
        {"ISS 100.5 refused", "percentual_iss", 100.5, "Percentual de ISS inválido"},
        {"ISS absent refused", "percentual_iss", nullptr, "Percentual de ISS inválido"},
        {"ISS unreadable refused", "percentual_iss", "cinco", "Percentual de ISS inválido"},
        {"Simples negative refused", "aliquota_efetiva_simples", -1, "Alíquota efetiva do Simples inválida"},
        {"Simples absent refused", "aliquota_efetiva_simples", nullptr, "Alíquota efetiva do Simples inválida"},
        {"blank source refused", "fonte", "   ", "Informe a fonte da configuração, por exemplo: Contabilidade"},
        {"empty regime refused", "regime_retencao", "", "Regime de retenção inválido"},
        {"unknown regime refused", "regime_retencao", "RETER", "Regime de retenção inválido"},
        {"validity end before start refused by the database", "validade_final", "2025-05-01", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = Base("2025-06");
        if (c.Value.is_null())
            data.erase(c.Key);
        else
            data[c.Key] = c.Value;
        // Each case starts without a row for the month, or the one left by an accepted case would
        // hide whether a refused save wrote anything. The history isn't cleared by this, which is
        // what the final count of 3 relies on.
        Db().Exec("DELETE FROM fiscal.config_tributaria_mensal WHERE competencia = '2025-06-01'");
        const ordered_json r = Salvar(Alfa, data);
        if (!c.Message) {
            ASSERT_EQ(r["status"], "success") << r.dump();
            // The stored rate has four decimals, so the expected value is formatted alike: 100
            // becomes "100.0000".
            EXPECT_EQ(Row("2025-06-01", "percentual_iss"), fmt::format("{:.4f}", c.Value.get<double>()));
            continue;
        }
        EXPECT_EQ(r["status"], "error");
        if (*c.Message) {
            EXPECT_EQ(r["message"], std::string("Erro ao rotear comando: ") + c.Message);
        }
        // The empty text means that no row exists for the month, so the refusal stored nothing.
        EXPECT_EQ(Row("2025-06-01", "id"), "");
    }
    // Only successful saves left history rows (2024-02, then ISS 100 and 0).
    EXPECT_EQ(Scalar("SELECT count(*) FROM fiscal.config_tributaria_mensal_historico"), "3");
}

// A second save of a month updates the row in place: the creator stays, the last editor changes,
// and the history gains one entry per save.
TEST_F(TTributacaoMensal, SameMonthTwiceKeepsCreatorAndHistory) {
    // The second user needs `md_config` as well, since the setup grants it only to user 1.
    Db().Exec("INSERT INTO usuario.\"user\" (cod, login, nome, md_config) VALUES (2, 'contador', 'Contador', TRUE)");
    // User 2 in company 1, so both saves reach the same company and month.
    const std::string outro = Session(2, 1);
    ASSERT_EQ(Salvar(Alfa, Base("2025-04"))["status"], "success");
    ordered_json second = Base("2025-04");
    second["percentual_iss"] = 3;
    second["observacao"] = " revisado ";
    ASSERT_EQ(Salvar(outro, second)["status"], "success");
    // Created by 1 and updated by 2, with the new rate and the note without its outer blanks.
    EXPECT_EQ(Row("2025-04-01", "criado_por, atualizado_por, percentual_iss, observacao"), "1|2|3.0000|revisado");
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', alterado_por, percentual_iss), ',' ORDER BY id) "
               "FROM fiscal.config_tributaria_mensal_historico WHERE competencia = '2025-04-01'"),
        "1:5.0000,2:3.0000"
    );
    // Both history rows must still join to a settings row. Had the second save deleted the row and
    // inserted a new one, the first entry would point to an id that no longer exists and the count
    // would be 1.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM fiscal.config_tributaria_mensal_historico h "
               "JOIN fiscal.config_tributaria_mensal c ON c.id = h.config_id"),
        "2"
    );
}

// The list is limited to 36 months, newest first, and to the company of the session.
TEST_F(TTributacaoMensal, ListsNewest36OfTheCompany) {
    // Steps 0 to 39 give 40 months, from 2020-01 to 2023-04, each ending one day before the next
    // begins. Company 2's month in 2030 is later than all of them, so it would come first if the
    // company filter failed.
    Db().ExecScript(R"sql(
INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             validade_inicial, validade_final, fonte)
SELECT 1, m, 6, 5, m, (m + INTERVAL '1 month - 1 day')::date, 'Contabilidade'
  FROM (SELECT (DATE '2020-01-01' + g * INTERVAL '1 month')::date AS m FROM generate_series(0, 39) g) s;
INSERT INTO fiscal.config_tributaria_mensal (idemp, competencia, aliquota_efetiva_simples, percentual_iss,
                                             validade_inicial, validade_final, fonte)
VALUES (2, DATE '2030-01-01', 6, 5, DATE '2030-01-01', DATE '2030-01-31', 'Outra');
)sql");
    const ordered_json r = Request(Alfa, "tributacaomensal.listar");
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Histórico mensal carregado");
    const ordered_json& items = r["data"]["items"];
    // 40 months less the 4 oldest, 2020-01 to 2020-04, so the list runs from 2023-04 back to
    // 2020-05.
    ASSERT_EQ(items.size(), 36u);
    EXPECT_EQ(items.front()["competencia"], "2023-04");
    EXPECT_EQ(items.back()["competencia"], "2020-05");
    EXPECT_EQ(items.front()["validade_final"], "2023-04-30");
    EXPECT_EQ(items.front()["aliquota_efetiva_simples"], 6.0);
}

// An unknown action of this group answers the status `invalid_command`, not a plain error, and
// repeats the name as it was typed.
TEST_F(TTributacaoMensal, UnknownActionIsInvalidCommand) {
    const ordered_json r = Request(Alfa, "TributacaoMensal.Excluir");
    EXPECT_EQ(r["message"], "Comando não reconhecido: TributacaoMensal.Excluir");
    EXPECT_EQ(r["status"], "invalid_command");
    // Action names are matched without regard to case, so the refusal above is about the action
    // and not about its capitals.
    EXPECT_EQ(Request(Alfa, "TRIBUTACAOMENSAL.LISTAR")["status"], "success");
}
}  // namespace
