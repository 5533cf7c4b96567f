/*
 * Pins the rules by which commands read their parameters, and the dispatch and routing around
 * them. The readers are static and are called directly on small JSON objects: most treat a value
 * of the wrong type as absent and give the fallback, while amounts and dates refuse it with
 * std::invalid_argument. Dispatch turns an exception from an action into an error answer, which is
 * why the exact message texts are compared. Where a test needs a command object, it derives a
 * small probe from TCommandBase and builds it with a session manager and a pool.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/uCommandBase.hpp"
#include "core/uClientSession.hpp"
#include "database/uDatabaseManager.hpp"
#include "server/uModuleTable.hpp"

namespace {
using B = TCommandBase;

// Lenient means that digits in a text count, with blanks around them ignored, and that a fraction
// is cut: 3.9 gives 3. The whole text must be a number, so "12a" gives the fallback and not 12.
TEST(Readers, GetIntFieldIsLenient) {
    const ordered_json p = {{"a", 12}, {"b", " 12 "}, {"c", "12a"}, {"d", nullptr}, {"e", true}, {"f", 3.9}};
    EXPECT_EQ(B::GetIntField(p, "a", -1), 12);
    EXPECT_EQ(B::GetIntField(p, "b", -1), 12);
    EXPECT_EQ(B::GetIntField(p, "c", -1), -1);
    EXPECT_EQ(B::GetIntField(p, "d", -1), -1);
    EXPECT_EQ(B::GetIntField(p, "e", -1), -1);
    EXPECT_EQ(B::GetIntField(p, "f", -1), 3);
    EXPECT_EQ(B::GetIntField(p, "missing", -1), -1);
}

TEST(Readers, StrictReadersTakeOnlyTheirJsonType) {
    const ordered_json p = {
        {"n", 5}, {"s", "  x  "}, {"digits", "5"}, {"b", true}, {"f", 2.5}, {"big", 5000000000LL}, {"null", nullptr}};
    // The fallback -1 is not among the values sent, so getting it back proves that the value was
    // treated as absent. The one exception to that treatment is range: 5000000000 is an integer
    // but exceeds 2147483647, and falling back there would hide a wrong number.
    EXPECT_EQ(B::ReadInt(p, "n", -1), 5);
    EXPECT_EQ(B::ReadInt(p, "digits", -1), -1);                           // a number sent as a string counts as absent
    EXPECT_EQ(B::ReadInt(p, "f", -1), -1);                                // a fraction is not an integer
    EXPECT_THROW((void)B::ReadInt(p, "big", -1), std::invalid_argument);  // out of range is refused
    EXPECT_EQ(B::ReadInt64(p, "big", -1), 5000000000LL);
    EXPECT_EQ(B::ReadText(p, "s"), "  x  ");
    // The last argument turns trimming on; without it the blanks around the text are kept, as the
    // line above shows.
    EXPECT_EQ(B::ReadText(p, "s", "", true), "x");
    EXPECT_EQ(B::ReadText(p, "n", "def"), "def");
    EXPECT_TRUE(B::ReadBool(p, "b"));
    EXPECT_TRUE(B::ReadBool(p, "n", true));  // 5 is not a Boolean
    EXPECT_DOUBLE_EQ(B::ReadDecimal(p, "f"), 2.5);
    EXPECT_DOUBLE_EQ(B::ReadDecimal(p, "n"), 5);
    EXPECT_DOUBLE_EQ(B::ReadDecimal(p, "digits", -1), -1);
    EXPECT_EQ(B::ReadInt(p, "null", 7), 7);
    const ordered_json huge = {{"h", 1e300}, {"w", 6.0}};
    EXPECT_THROW((void)B::ReadInt64(huge, "h", -1), std::invalid_argument);  // refused, never a wrapped value
    EXPECT_THROW((void)B::ReadInt(huge, "h", -1), std::invalid_argument);
    EXPECT_EQ(B::ReadInt(huge, "w", -1), 6);  // a whole decimal counts as an integer
}

// What an amount reader answers for one value at numeric(15,2): the value rounded, or the refusal's text.
std::string Amount(const ordered_json& value, TAmountRule rule) {
    // Success and refusal both come back as text, so one Expected column serves the whole table.
    // std::to_string writes six decimals, 10.29 as "10.290000", and the expected values go through
    // the same call to match.
    try {
        return std::to_string(B::ReadAmount({{"vlr", value}}, "vlr", TNumericWidth{15, 2}, rule));
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(Readers, AmountsAreTakenAsSentOrRefused) {
    struct TCase {
        std::string_view Name;
        ordered_json Value;
        TAmountRule Rule;
        std::string Expected;
    };
    // The messages name the key, so the "vlr" in them must match the key that Amount reads.
    const std::string zero = "Valor não pode ser zero em \"vlr\"";
    const std::string positivo = "Valor deve ser maior que zero em \"vlr\"";
    const std::string negativo = "Valor não pode ser negativo em \"vlr\"";
    const std::string fora = "Valor fora do intervalo em \"vlr\"";
    const std::string invalido = "Valor inválido em \"vlr\"";  // another JSON type is never taken as absent
    const std::string casas = "Valor com mais de 2 casas decimais em \"vlr\"";
    // Absent and wrong are kept apart: null counts as zero, which arNotNegative accepts and
    // arNonZero refuses, while a text, a Boolean, a list or an object is refused under each rule
    // tried. A width of 15 with 2 decimals leaves 13 digits before the point, so 9999999999999 is
    // the largest whole amount.
    const TCase cases[] = {
        {"a part of a cent is never rounded", 10.006, TAmountRule::arAny, casas},
        {"a tenth of a cent", 0.004, TAmountRule::arAny, casas},
        {"half a cent", 0.005, TAmountRule::arPositive, casas},
        {"cents as sent", 10.29, TAmountRule::arPositive, std::to_string(10.29)},
        {"zero is no positive amount", 0.004, TAmountRule::arPositive, positivo},
        {"negative is no positive amount", -3, TAmountRule::arPositive, positivo},
        {"a signed amount keeps its sign", -0.5, TAmountRule::arNonZero, std::to_string(-0.5)},
        {"a signed amount rounding to zero", -0.004, TAmountRule::arNonZero, zero},
        {"a missing amount is zero", nullptr, TAmountRule::arNonZero, zero},
        {"zero may be no negative", 0, TAmountRule::arNotNegative, std::to_string(0.0)},
        {"below zero", -0.01, TAmountRule::arNotNegative, negativo},
        {"13 integral digits fit", 9999999999999.0, TAmountRule::arPositive, std::to_string(9999999999999.0)},
        {"14 integral digits do not", 1e14, TAmountRule::arAny, fora},
        {"the widest double does not", 1.7e308, TAmountRule::arAny, fora},
        {"a null amount is absent", nullptr, TAmountRule::arNotNegative, std::to_string(0.0)},
        {"a number sent as text", "10", TAmountRule::arNotNegative, invalido},
        {"an exponent sent as text", "1e3", TAmountRule::arAny, invalido},
        {"a decimal comma sent as text", " 12,50", TAmountRule::arNotNegative, invalido},
        {"a word", "abc", TAmountRule::arNotNegative, invalido},
        {"a boolean", true, TAmountRule::arAny, invalido},
        {"a list", ordered_json::array({10}), TAmountRule::arAny, invalido},
        {"an object", ordered_json::object({{"v", 10}}), TAmountRule::arAny, invalido},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Name));
        EXPECT_EQ(Amount(c.Value, c.Rule), c.Expected);
    }
    // JSON text has no way to write NaN or infinity, so these two go to CheckAmount directly. NaN
    // compares false with everything, so a plain test against a limit would not stop it.
    for (const double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW((void)B::CheckAmount("vlr", v, TNumericWidth{15, 2}, TAmountRule::arAny), std::invalid_argument);
    // At numeric(18,2): 15 significant digits are carried exactly; a 16th would be stored as another amount.
    EXPECT_EQ(B::CheckAmount("vlr", 9999999999999.99, TNumericWidth{18, 2}, TAmountRule::arPositive), 9999999999999.99);
    // Both amounts have 14 + 2 = 16 digits. They fit the column's width, so it is the precision of
    // a double, 15 decimal digits, that gets them refused.
    for (const double v : {99999999999999.99, 12345678901234.56})
        EXPECT_THROW(
            (void)B::CheckAmount("vlr", v, TNumericWidth{18, 2}, TAmountRule::arPositive), std::invalid_argument
        );
}

// ReadJsonText gives the text back as it was sent once it has parsed; blank or missing gives the
// fallback.
TEST(Readers, JsonTextsMustParseAndHoldNoNul) {
    const ordered_json p = {
        {"ok", R"({"a":[1,"b"]})"},
        {"blank", "  "},
        {"broken", "{not json"},
        {"nan", "NaN"},
        {"nul", R"({"a":"x\u0000"})"},
        {"nulkey", R"({"x\u0000":1})"},
        {"object", {{"a", 1}}}};
    EXPECT_EQ(B::ReadJsonText(p, "ok", "{}"), R"({"a":[1,"b"]})");
    EXPECT_EQ(B::ReadJsonText(p, "blank", "{}"), "{}");
    EXPECT_EQ(B::ReadJsonText(p, "missing", "{}"), "{}");
    EXPECT_EQ(B::ReadJsonText(p, "object", "{}"), "{}");  // a text reader: another type is absent
    for (const char* key : {"broken", "nan", "nul", "nulkey"}) {
        SCOPED_TRACE(key);
        try {
            (void)B::ReadJsonText(p, key, "{}");
            // Reached only if the reader did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Valor inválido em \"" + std::string(key) + "\"");
        }
    }
    // The length 3 is needed because a string built from the bare literal would end at the NUL.
    // The bad text sits in a list inside an object, so the check has to go down through both.
    const ordered_json nested = {{"a", {{"b", ordered_json::array({"ok", std::string("x\0y", 3)})}}}};
    EXPECT_THROW(B::CheckJsonStorable("operacao", nested), std::invalid_argument);
    EXPECT_NO_THROW(B::CheckJsonStorable("operacao", ordered_json{{"a", {1, 2}}}));
}

// The type name picks the check: "abc" is refused as numeric and as date but passes as varchar.
// The width matters for numbers: 1e14 is beyond the 13 digits before the point that numeric(15,2)
// allows, and 12.5 is within them.
TEST(Readers, TypedTextsTheirColumnCannotTakeAreRefused) {
    const TNumericWidth largura{15, 2};
    EXPECT_THROW(B::CheckTypedParam("v", TSqlValue("abc"), "numeric", largura), std::invalid_argument);
    EXPECT_THROW(B::CheckTypedParam("v", TSqlValue("abc"), "date", {}), std::invalid_argument);
    EXPECT_THROW(
        B::CheckTypedParam("v", TSqlValue(std::numeric_limits<double>::quiet_NaN()), "numeric", {}),
        std::invalid_argument
    );
    EXPECT_THROW(B::CheckTypedParam("v", TSqlValue(1e14), "numeric", largura), std::invalid_argument);
    EXPECT_NO_THROW(B::CheckTypedParam("v", TSqlValue(12.5), "numeric", largura));
    EXPECT_NO_THROW(B::CheckTypedParam("v", TSqlValue("abc"), "varchar", {}));
}

// The offset is (page - 1) * limit. Here 2999999 * 1000 = 2999999000 is more than the 2147483647 a
// 32-bit integer holds, and the LL suffix keeps the test's own product in 64 bits.
TEST(Readers, PagingOffsetIsSixtyFourBit) {
    const TPaging big = B::ReadPaging({{"pagina", 3000000}, {"limite", 1000}}, 50, 1000);
    EXPECT_EQ(big.Offset, 2999999LL * 1000);
    // Values outside the range are pulled to its edge and not refused: page -4 becomes 1 and limit
    // 100000 becomes 500, which gives offset (1 - 1) * 500 = 0.
    const TPaging clamped = B::ReadPaging({{"pagina", -4}, {"limite", 100000}}, 50, 500);
    EXPECT_EQ(clamped.Page, 1);
    EXPECT_EQ(clamped.Limit, 500);
    EXPECT_EQ(clamped.Offset, 0);
    const TPaging huge = B::ReadPaging({{"pagina", INT64_MAX}, {"limite", 500}}, 50, 500);
    EXPECT_GT(huge.Offset, 0);  // saturates, never wraps negative
    EXPECT_EQ(B::ReadPaging(ordered_json::object(), 50, 500).Limit, 50);
}

TEST(Readers, DatesTextOrNullAndSingleValues) {
    // A date has three outcomes: a text, absent, or refused. Expected covers the first two, and
    // Throws marks the third, where Expected is not looked at.
    struct TDateCase {
        const char* Name;
        ordered_json Value;
        std::optional<std::string> Expected;  // nullopt with Throws false: absent
        bool Throws = false;
    };
    // A time after the date is dropped from the result but still has to be valid: hour 25, second
    // 60, a bare "T" or words after the zone refuse the whole value. Blank and null are absent,
    // but a number is refused and not taken as absent.
    const TDateCase cases[] = {
        {"plain date", "2024-02-29", "2024-02-29"},
        {"timestamp keeps its date", "2024-03-05 10:20:30", "2024-03-05"},
        {"iso timestamp", " 2024-03-05T10:20:30 ", "2024-03-05"},
        {"blank is absent", "   ", std::nullopt},
        {"null is absent", nullptr, std::nullopt},
        {"not a leap year", "2023-02-29", std::nullopt, true},
        {"month 13", "2024-13-01", std::nullopt, true},
        {"brazilian order", "05/03/2024", std::nullopt, true},
        {"trailing text", "2024-03-05x", std::nullopt, true},
        {"time with fraction and zone", "2024-03-05T10:20:30.5-03:00", "2024-03-05"},
        {"hour past the day", "2024-03-05T25:00", std::nullopt, true},
        {"second 60", "2024-03-05 23:59:60", std::nullopt, true},
        {"words after the date", "2024-03-05 nonsense", std::nullopt, true},
        {"text after the zone", "2024-03-05T10:00Zgarbage", std::nullopt, true},
        {"a bare separator", "2024-03-05T", std::nullopt, true},
        {"a number", 20240305, std::nullopt, true},
    };
    for (const TDateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json p = {{"d", c.Value}};
        if (c.Throws) {
            try {
                (void)B::ReadDate(p, "d");
                ADD_FAILURE();
            } catch (const std::invalid_argument& e) {
                // The message is the same for each kind of bad date; only the key varies.
                EXPECT_STREQ(e.what(), "Data inválida em \"d\"");
            }
        } else {
            EXPECT_EQ(B::ReadDate(p, "d"), c.Expected);
        }
    }
    EXPECT_EQ(B::ReadDate(ordered_json::object(), "d"), std::nullopt);

    // An empty text becomes SQL null. The blanks in "espacos" do so because trimming is on and
    // leaves nothing behind; the same flag turns " Ana " into "Ana".
    const ordered_json p = {{"vazio", ""}, {"espacos", "  "}, {"nome", " Ana "}};
    EXPECT_TRUE(B::ReadTextOrNull(p, "vazio").IsNull());
    EXPECT_TRUE(B::ReadTextOrNull(p, "ausente").IsNull());
    EXPECT_TRUE(B::ReadTextOrNull(p, "espacos", true).IsNull());
    EXPECT_EQ(B::ReadTextOrNull(p, "nome", true).BindText(), "Ana");
    EXPECT_TRUE(B::TextOrNull("").IsNull());

    // One rule for a single value too: a fraction is not an integer, a number is not a text.
    EXPECT_EQ(B::ValueInt64(ordered_json(7)), 7);
    // Being whole decides, not how the number is stored: 7.0 is taken and 2.5 gives the fallback.
    EXPECT_EQ(B::ValueInt64(ordered_json(7.0)), 7);
    EXPECT_EQ(B::ValueInt64(ordered_json(2.5), -1), -1);
    EXPECT_EQ(B::ValueInt64(ordered_json("7"), -1), -1);
    EXPECT_DOUBLE_EQ(B::ValueNumber(ordered_json(2.5)), 2.5);
    EXPECT_DOUBLE_EQ(B::ValueNumber(ordered_json(nullptr), -1), -1);
    EXPECT_EQ(B::ValueText(ordered_json("a")), "a");
    EXPECT_EQ(B::ValueText(ordered_json(1), "x"), "x");
}

// The dispatch table is a family's only error boundary: its row says the prefix, the log name (the action's own
// name by default), whether a success is audited and what else a failure records.
TEST(Dispatch, RowsCarryPrefixAuditAndFailureHook) {
    // Two actions, one that succeeds and one that throws, and two failure hooks, one that records
    // and one that throws itself.
    struct TProbe : TCommandBase {
        using TCommandBase::TCommandBase;
        std::vector<std::string> Recorded;
        TServerResponse ProcessOk(const ordered_json&) { return Ok("feito"); }
        TServerResponse ProcessFalha(const ordered_json&) { throw std::runtime_error("quebrou"); }
        // The hook gets the request's parameters and the finished message, prefix included, so the
        // entry joins both: "42|Erro ao falhar: quebrou".
        void Registrar(const ordered_json& params, const std::string& message) {
            Recorded.push_back(ReadText(params, "id") + "|" + message);
        }
        void RegistrarFalhando(const ordered_json&, const std::string&) { throw std::runtime_error("registro"); }
        TServerResponse Execute(std::string_view command, const ordered_json& params) override {
            // The fifth value is the code an error answer carries, here "E1", and the last is the
            // failure hook. A row may stop early, as p.ok does, and then has no hook.
            static constexpr TAction<TProbe> kActions[] = {
                {"p.ok", &TProbe::ProcessOk, "Erro: ", {}, {}, {}, true},
                {"p.falha", &TProbe::ProcessFalha, "Erro ao falhar: ", {}, "E1", {}, false, &TProbe::Registrar},
                {"p.falha2", &TProbe::ProcessFalha, "Erro 2: ", {}, {}, {}, false, &TProbe::RegistrarFalhando},
            };
            return Dispatch(kActions, command, params);
        }
    };
    TClientSessionManager sessions(30, 5, 720);
    TDatabaseManager pool("localhost", 5432);
    TProbe probe(sessions, pool, "");
    // The command is matched without regard to case: "P.OK" finds the row "p.ok".
    EXPECT_EQ(probe.Execute("P.OK", {}).Message, "feito");

    const TServerResponse failed = probe.Execute("p.falha", {{"id", "42"}});
    EXPECT_EQ(failed.Status, rsError);
    EXPECT_EQ(failed.Message, "Erro ao falhar: quebrou");
    EXPECT_EQ(failed.Code, "E1");
    // ASSERT and not EXPECT, because the next line reads element 0, which must exist. The count of
    // 1 also shows that the earlier success did not call the hook.
    ASSERT_EQ(probe.Recorded.size(), 1u);
    EXPECT_EQ(probe.Recorded[0], "42|Erro ao falhar: quebrou");

    // A hook that fails is logged; the answer stays the action's own.
    EXPECT_EQ(probe.Execute("p.falha2", {}).Message, "Erro 2: quebrou");
    // A name with no row is answered as an invalid command; nothing is thrown to the caller.
    EXPECT_EQ(probe.Execute("p.outra", {}).Status, rsInvalidCommand);
}

TEST(Validation, RequiredAndOrderByMessages) {
    // The validators are called on an object, so the probe is there only to provide one; its
    // Execute is not used.
    struct TProbe : TCommandBase {
        using TCommandBase::TCommandBase;
        TServerResponse Execute(std::string_view, const ordered_json&) override { return {}; }
    };
    TClientSessionManager sessions(30, 5, 720);
    TDatabaseManager pool("localhost", 5432);
    const TProbe probe(sessions, pool, "");
    try {
        // Blanks alone count as missing.
        probe.ValidateRequired("   ", "nome");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Campo \"nome\" é obrigatório");
    }
    // A column name cannot be sent as a bound parameter in SQL, so the sort field has to be one of
    // these words. The order matters: an empty request gets the first entry, "id".
    static constexpr std::string_view kAllowed[] = {"id", "nome"};
    // The request is trimmed and matched without regard to case, and the answer is spelled as in
    // the list.
    EXPECT_EQ(probe.ValidateOrderBy(" NOME ", kAllowed), "nome");
    EXPECT_EQ(probe.ValidateOrderBy("", kAllowed), "id");
    try {
        // The whole text must match an entry; starting with an allowed word is not enough.
        probe.ValidateOrderBy("nome; drop", kAllowed);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Campo de ordenação \"nome; drop\" não é permitido");
    }
}

// A command and the route expected for it. ClassName is empty for the kinds that do not lead to a
// command family.
struct TRouteCase {
    std::string_view Command;
    TRouteKind Kind;
    std::string_view ClassName;
};

// A module alone does not settle the route: "estoque.dashboard_kpis" and "estoque.listar" share
// one but go to different classes, and "produto.fornecedores." wins over plain "produto.". A
// general rule tried before the special one would take these commands. Case is ignored, as the row
// in capitals shows.
TEST(ModuleTable, RoutesByModuleAndSecondTest) {
    const TRouteCase cases[] = {
        {"produto.fornecedores.resolver", TRouteKind::rkFamily, "TCommandProdutoFornecedores"},
        {"PRODUTO.FORNECEDORES.RESOLVER", TRouteKind::rkFamily, "TCommandProdutoFornecedores"},
        {"produto.listar", TRouteKind::rkFamily, "TCommandProduto"},
        {"estoque.dashboard_kpis", TRouteKind::rkFamily, "TCommandDashboardEstoque"},
        {"compras.dashboard_kpis", TRouteKind::rkFamily, "TCommandDashboardCompras"},
        {"estoque.listar", TRouteKind::rkFamily, "TCommandEstoque"},
        {"comercial.dashboard", TRouteKind::rkFamily, "TCommandDashboardComercial"},
        {"dashboard.qualquer", TRouteKind::rkFamily, "TCommandDashboardComercial"},
        {"nfce.emitir", TRouteKind::rkFamily, "TCommandNFe"},
        {"os_timeline.listar", TRouteKind::rkFamily, "TCommandOSWorkflow"},
        {"status.qualquer", TRouteKind::rkStatus, ""},
        {"Desconhecido.x", TRouteKind::rkUnknownModule, ""},
    };
    for (const TRouteCase& c : cases) {
        SCOPED_TRACE(c.Command);
        const TRouteMatch m = FindRoute(c.Command);
        EXPECT_EQ(m.Kind, c.Kind);
        EXPECT_EQ(m.ClassName, c.ClassName);
    }
    // The module is the text before the dot with its case kept, or the whole command when there is
    // no dot.
    EXPECT_EQ(CommandModule("Desconhecido.x"), "Desconhecido");
    EXPECT_EQ(CommandModule("semponto"), "semponto");
}
}  // namespace
