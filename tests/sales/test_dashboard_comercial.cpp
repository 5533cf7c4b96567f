/*
 * Sends dashboard and comercial commands to a server running in the test process and compares the
 * JSON answers with figures worked out by hand from rows each test inserts. The fixture starts the
 * server, opens its own database connection and seeds the base rows before it creates the session
 * whose token the requests carry. Tests write straight to the database through that connection,
 * then ask through the server, so an answer reflects what the commands read back from the tables.
 * Dates are either fixed in the past or future or built from the database's CURRENT_DATE,
 * depending on whether the rule under test looks at today.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "database/uPgConnection.hpp"
#include "support/InProcessServer.hpp"
#include "support/TenantDatabase.hpp"

namespace {
// A migrated tenant behind the real processor: company 1 (user 1, who holds the sales module) and company 3,
// whose rows must never show; user 2 holds no dashboard right. Account 1 groups products 7 and 8.
class TDashboard : public TInProcessServer {
protected:
    // The server starts first, with the tenant's password, and the session is created last, once
    // the user and company rows it refers to are in place. Tests add their own sales on top of
    // these rows, so changing a seeded price, cost or account changes expected figures further
    // down.
    void SetUp() override {
        StartServer(Tenant.Password());
        Db = Tenant.Connect();
        // Salesperson code 4 exists in company 1 and in company 3 under different names. A report
        // that joined salespeople by code alone would list a sale twice or show the wrong name.
        // Parafuso costs 4 per unit, which the margin check relies on, and Ferragens has 1 as its
        // group, subgroup and own code, which shows in its category label.
        Db->ExecScript(R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, idcliente, status) VALUES
  (1, 'ALFA COMERCIO LTDA', '11222333000181', 'Alfa', 10, TRUE),
  (3, 'BETA SERVICOS LTDA', '44555666000199', 'Beta', 20, TRUE);
INSERT INTO usuario."user" (cod, login, nome, status, md_vendas) VALUES
  (1, 'vendedor', 'Vendedor', TRUE, TRUE), (2, 'estoquista', 'Estoquista', TRUE, FALSE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 1, TRUE), (2, 1, TRUE);
INSERT INTO estoque.ctaprd (cod, codgrpprd, codsubgrpprd, codemp, nome) VALUES
  (1, 1, 1, 1, 'Ferragens'), (2, 1, 2, 1, 'Tintas'), (3, 2, 1, 1, 'Papel');
INSERT INTO estoque.prdto (cod, codemp, nome, vlrvnd, staprod, multemp, codctaprd, vlrcustounit) VALUES
  (7, 1, 'Parafuso', 10, TRUE, 'F', 1, 4), (8, 1, 'Porca', 5, TRUE, 'F', 1, 1),
  (9, 1, 'Tinta', 20, TRUE, 'F', 2, 0), (10, 1, 'Papel A4', 30, TRUE, 'F', 3, 0);
INSERT INTO geral.clientes (cod, codemp, nome) VALUES (5, 1, 'Cliente Cinco'), (6, 1, 'Cliente Seis');
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Balcão');
INSERT INTO geral.funcnr (cod, codemp, nome) VALUES (4, 1, 'Vendedora Quatro'), (4, 3, 'Outra Empresa');
)sql");
        // The two numbers are the user and the company of the session, so requests with this token
        // act as user 1 in company 1.
        Token = Sessions->CreateSessionForUser("cli-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    ordered_json Request(const std::string& command, const ordered_json& data = ordered_json::object()) {
        return RequestAs(Token, command, data);
    }
    // Takes the token explicitly so that a test can act as a user other than the fixture's own.
    ordered_json RequestAs(const std::string& token, const std::string& command, const ordered_json& data) {
        return Answer(token, command, data);
    }
    // Gives the first column of the first row as text. No row and a NULL both give an empty
    // string, so a caller cannot tell them apart. Used to let the database compute expected dates,
    // which keeps the test on the same clock as the reports.
    std::string Sql(const std::string& sql) {
        const TPgResultSet rs = Db->Exec(sql);
        // The value is copied into a string before rs is destroyed at the end of the function.
        return rs.Rows() == 0 || rs.IsNull(0, 0) ? "" : std::string(rs.Value(0, 0));
    }
    // A sale: number, company, status, date (SQL expression), customer, value.
    void Venda(int cod, int codemp, std::string_view stavnd, std::string_view data, int codcli, double valor) {
        // The date is pasted in without quotes because it is an SQL expression: CURRENT_DATE works
        // as it stands, while a fixed day must bring its own quotes, as in "'2024-02-10'". The
        // status is quoted here, so it is passed bare. The salesperson is fixed at 4, the code
        // both companies use.
        Db->ExecScript(fmt::format(
            "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codcli, codfun, vlrtotliq) "
            "VALUES ({}, {}, '{}', {}, {}, 4, {})",
            cod,
            codemp,
            stavnd,
            data,
            codcli,
            valor
        ));
    }
    // An item carries no company; it belongs to one only through its sale. The unit price is
    // derived from the total, so 6 units for 30 are stored at 5 each, and a quantity of zero
    // stores a price of 0 instead of dividing by it.
    void Item(int codvnd, int codprod, double qtde, double vlrtot) {
        Db->ExecScript(fmt::format(
            "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot) VALUES ({}, {}, {}, {}, {})",
            codvnd,
            codprod,
            qtde,
            qtde > 0 ? vlrtot / qtde : 0,
            vlrtot
        ));
    }

    // Declared before Db so that it is built first and destroyed last: the connection is gone
    // before the tenant it points to.
    TTestTenant Tenant{TTenantKind::tkMigrated};
    std::unique_ptr<TPgConnection> Db;
    std::string Token;
};

// Returns a pointer into the caller's array, valid only as long as that answer lives, or null when
// no alert has the type. An entry without the key reads as an empty type and is passed over rather
// than throwing.
const ordered_json* AlertaDe(const ordered_json& alertas, std::string_view tipo) {
    for (const ordered_json& a : alertas)
        if (a.value("tipo", "") == tipo) return &a;
    return nullptr;
}

// No sale is inserted here, so the outcome depends on the parameters and not on data. Limits are
// tested from both sides, which fixes them as inclusive or exclusive.
TEST_F(TDashboard, RequestChecksAnswerInOrder) {
    struct TCase {
        const char* Name;
        const char* Command;
        const char* Data;
        const char* Status;
        const char* Message;
    };
    // The years 2000 and 2100 pass while 1999 and 2101 fail, and equal dates pass while reversed
    // ones fail. From 2022-01-01 to 2024-01-01 is 365 + 365 = 730 days, the longest span accepted;
    // one day more is refused. The limits of 1e20 and -1e20 do not fit a 64-bit integer and must
    // get the same refusal as 0 and 101, not a wrapped number that happens to pass.
    const TCase cases[] = {
        {"dates reversed",
         "dashboard.status",
         R"({"dataini": "2024-03-10", "datafim": "2024-03-01"})",
         "error",
         "Parâmetros de data inválidos"},
        {"dates equal",
         "dashboard.status",
         R"({"dataini": "2024-03-01", "datafim": "2024-03-01"})",
         "success",
         "Status carregados"},
        {"year 1999", "dashboard.status", R"({"ano": 1999})", "error", "Parâmetros de data inválidos"},
        {"year 2000", "dashboard.status", R"({"ano": 2000})", "success", "Status carregados"},
        {"year 2100", "dashboard.status", R"({"ano": 2100})", "success", "Status carregados"},
        {"year 2101", "dashboard.status", R"({"ano": 2101})", "error", "Parâmetros de data inválidos"},
        {"730 days",
         "dashboard.vendas_mensais",
         R"({"dataini": "2022-01-01", "datafim": "2024-01-01"})",
         "success",
         "Vendas mensais carregadas com sucesso"},
        {"731 days",
         "dashboard.vendas_mensais",
         R"({"dataini": "2022-01-01", "datafim": "2024-01-02"})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"limit 0",
         "dashboard.top_clientes",
         R"({"limit": 0})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"limit 101",
         "dashboard.top_clientes",
         R"({"limit": 101})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"limit beyond 64 bits",
         "dashboard.top_clientes",
         R"({"limit": 1e20})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"limit far below zero",
         "dashboard.top_clientes",
         R"({"limit": -1e20})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"limit absent", "dashboard.top_clientes", R"({})", "success", "Top clientes carregados"},
        {"negative minimum",
         "dashboard.kpis",
         R"({"valor_minimo": -1})",
         "error",
         "Parâmetros não atendem às regras de negócio"},
        {"unreadable date",
         "dashboard.kpis",
         R"({"dataini": "10/03/2024", "datafim": "2024-03-01"})",
         "error",
         "Invalid date/timestamp : \"10/03/2024\""},
        {"capitals routed", "DASHBOARD.KPIS", R"({})", "success", "KPIs carregados"},
        {"unknown dashboard action",
         "dashboard.foo",
         R"({})",
         "invalid_command",
         "Comando não reconhecido: dashboard.foo"},
        {"unknown comercial action",
         "comercial.kpis",
         R"({})",
         "invalid_command",
         "Comando não reconhecido: comercial.kpis"},
        {"placeholder in capitals", "dashboard.Cohort_Analysis", R"({})", "success", "Análise de Coorte - Implementar"},
        {"related products need a product",
         "dashboard.produtos_relacionados",
         R"({})",
         "error",
         "Parâmetro codproduto é obrigatório"},
    };
    for (const TCase& c : cases) {
        // Names the failing row in the output, since the checks below are shared by the whole
        // table.
        SCOPED_TRACE(c.Name);
        // The data is kept as JSON text and parsed here, so 1e20 reaches the server as a
        // floating-point number, which an integer field in the table could not hold.
        const ordered_json a = Request(c.Command, ordered_json::parse(c.Data));
        // EXPECT instead of ASSERT lets the remaining cases run after one fails; the whole answer
        // is printed because the message alone seldom explains a wrong status.
        EXPECT_EQ(a.value("status", ""), c.Status) << a.dump();
        EXPECT_EQ(a.value("message", ""), c.Message) << a.dump();
    }
}

// These commands are recognised and answer success, unlike an unknown action, which answers
// invalid_command. A client can therefore call them already but gets no data.
TEST_F(TDashboard, PlaceholdersAnswerTheirFixedMessage) {
    const std::pair<const char*, const char*> placeholders[] = {
        {"dashboard.vendas_regiao", "Vendas por região - Implementar"},
        {"dashboard.devolucoes", "Devoluções - Implementar"},
        {"dashboard.comissoes", "Comissões - Implementar"},
        {"dashboard.margem_lucro", "Margem de lucro - Implementar"},
        {"dashboard.previsao_vendas", "Previsão de vendas - Implementar"},
        {"dashboard.comparativo_periodos", "Comparativo de períodos - Implementar"},
        {"dashboard.funil_vendas", "Funil de vendas - Implementar"},
        {"dashboard.retencao_clientes", "Retenção de clientes - Implementar"},
        {"dashboard.ltv", "LTV - Implementar"},
        {"dashboard.rfv", "RFV - Implementar"},
        {"dashboard.cohort_analysis", "Análise de Coorte - Implementar"},
    };
    for (const auto& [command, message] : placeholders) {
        SCOPED_TRACE(command);
        const ordered_json a = Request(command);
        EXPECT_EQ(a.value("status", ""), "success");
        EXPECT_EQ(a.value("message", ""), message);
        // Holds for null, an empty array and an empty object alike, so the shape of the missing
        // data is left open.
        EXPECT_TRUE(a["data"].empty()) << a.dump();
    }
}

TEST_F(TDashboard, UserWithoutTheRightIsRefusedAndFunctionRowsDecide) {
    // A second session with its own client id, for user 2 in the same company. Token stays with
    // user 1, who is needed again at the end of the test.
    const std::string other =
        Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 2, 1, "", Tenant.Name(), Tenant.Name());
    ordered_json a = RequestAs(other, "dashboard.kpis", ordered_json::object());
    EXPECT_EQ(a.value("status", ""), "unauthorized") << a.dump();
    EXPECT_EQ(a.value("message", ""), "Sem permissão para acessar este recurso");
    // The right is checked before the values: nothing else is said of them.
    for (const auto& [command, data] : {
             // Each of these values makes user 1 get an error about the parameters; here the
             // refusal must win. Only the first element spells out its pair type, and the braced
             // ones after it are converted to that type.
             std::pair{"dashboard.top_clientes", ordered_json{{"limit", 1e20}}},
             {"dashboard.top_clientes", ordered_json{{"limit", 0}}},
             {"dashboard.status", ordered_json{{"ano", 1999}}},
         }) {
        SCOPED_TRACE(data.dump());
        const ordered_json recusa = RequestAs(other, command, data);
        EXPECT_EQ(recusa.value("status", ""), "unauthorized") << recusa.dump();
        EXPECT_EQ(recusa.value("message", ""), "Sem permissão para acessar este recurso");
    }
    // The session was created before this row exists, yet its next request succeeds, so the right
    // is looked up at request time and not frozen at login. The module name is in capitals here
    // and in lower case in the row further down, and both take effect.
    Db->ExecScript("INSERT INTO usuario.funcao (nome_modulo, cod_user, consulta) VALUES ('DASHBOARD', 2, TRUE)");
    EXPECT_EQ(RequestAs(other, "comercial.dashboard", ordered_json::object()).value("status", ""), "success");
    // The function row outranks the sales flag.
    Db->ExecScript("INSERT INTO usuario.funcao (nome_modulo, cod_user, consulta) VALUES ('dashboard', 1, FALSE)");
    // User 1 had access through md_vendas alone until the row with consulta FALSE was added; that
    // row now decides, even though the flag is still TRUE.
    EXPECT_EQ(Request("dashboard.kpis").value("status", ""), "unauthorized");
}

// February has sales of 100 and 50, one of them cancelled, and January one of 300. The cancelled
// sale counts here because no status filter is sent, whereas the comercial panel leaves it out of
// its revenue.
TEST_F(TDashboard, KpisCountEveryStatusOfTheMonthAgainstThePreviousPeriod) {
    Venda(1, 1, "F", "'2024-02-10'", 5, 100);
    Venda(2, 1, "C", "'2024-02-11'", 6, 50);
    Venda(3, 1, "F", "'2024-01-20'", 5, 300);
    Venda(4, 3, "F", "'2024-02-10'", 5, 9999);  // another company
    Db->ExecScript(R"sql(
INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtabx, vlr) VALUES
  (1, 'C', 'F', '2024-02-15', 70), (1, 'C', 'A', '2024-02-15', 5), (3, 'C', 'F', '2024-02-15', 1000);
)sql");
    // Of the three receipts only 70 counts: the 5 has status A and the 1000 belongs to company 3.
    ordered_json a = Request("dashboard.kpis", {{"ano", 2024}, {"mes", 2}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // A reference into a, as is c below. Both stop being valid once a is assigned the next answer,
    // so they must not be read after that point.
    const ordered_json& k = a["data"]["kpis"];
    EXPECT_DOUBLE_EQ(k["total_vendas"].get<double>(), 150);
    EXPECT_EQ(k["total_pedidos"], 2);
    // 150 over 2 sales.
    EXPECT_DOUBLE_EQ(k["ticket_medio"].get<double>(), 75);
    EXPECT_EQ(k["clientes_atendidos"], 2);
    EXPECT_DOUBLE_EQ(k["recebimentos"].get<double>(), 70);
    const ordered_json& c = a["data"]["comparativo"];
    // The previous period has as many days as the current one and ends the day before it. February
    // 2024 has 29 days, so it runs from 3 to 31 January rather than over the whole calendar month.
    EXPECT_EQ(c["periodo_anterior_ini"], "2024-01-03");
    EXPECT_EQ(c["periodo_anterior_fim"], "2024-01-31");
    EXPECT_DOUBLE_EQ(c["total_vendas_anterior"].get<double>(), 300);
    // (150 - 300) / 300 gives -50 percent, and going from 1 order to 2 gives +100.
    EXPECT_DOUBLE_EQ(c["delta_vendas_pct"].get<double>(), -50);
    EXPECT_DOUBLE_EQ(c["delta_pedidos_pct"].get<double>(), 100);

    // Filtering the status leaves the cancelled sale out; a quoted value is only ever a parameter.
    a = Request("dashboard.kpis", {{"ano", 2024}, {"mes", 2}, {"stavnd_list", {"F"}}});
    EXPECT_EQ(a["data"]["kpis"]["total_pedidos"], 1);
    a = Request("dashboard.kpis", {{"ano", 2024}, {"mes", 2}, {"stavnd", "F' OR '1'='1"}});
    // The answer must be a success with no orders: the text is compared as a status no sale has.
    // Were it spliced into the query, the condition would match the two February sales or the
    // query would fail.
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    EXPECT_EQ(a["data"]["kpis"]["total_pedidos"], 0);

    // An empty month after a month with sales.
    a = Request("dashboard.kpis", {{"ano", 2024}, {"mes", 3}});
    EXPECT_DOUBLE_EQ(a["data"]["kpis"]["total_vendas"].get<double>(), 0);
    EXPECT_EQ(a["data"]["kpis"]["total_pedidos"], 0);
    // With no orders the average is 0 and not a division by zero.
    EXPECT_DOUBLE_EQ(a["data"]["kpis"]["ticket_medio"].get<double>(), 0);
    // The 31 days before March 2024 start on 30 January, so they hold the 150 of February but not
    // the sale of 20 January. Falling from 150 to 0 is -100 percent.
    EXPECT_DOUBLE_EQ(a["data"]["comparativo"]["delta_vendas_pct"].get<double>(), -100);
    a = Request("dashboard.kpis", {{"ano", 2023}, {"mes", 6}});
    // With nothing sold in either period the change is 0, not an error or a null.
    EXPECT_DOUBLE_EQ(a["data"]["comparativo"]["delta_vendas_pct"].get<double>(), 0);
}

TEST_F(TDashboard, KpisWithOnlyAStartDateCountFromItButCompareTheCurrentMonth) {
    // This sale is older than the current month, so it separates the two behaviours: the figures
    // reach back to it, the comparison does not.
    Venda(1, 1, "F", "'2024-02-10'", 5, 100);
    Venda(2, 1, "F", "CURRENT_DATE", 5, 10);
    const ordered_json a = Request("dashboard.kpis", {{"dataini", "2024-02-01"}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    EXPECT_EQ(a["data"]["kpis"]["total_pedidos"], 2);
    // The expected month start comes from the database, whose CURRENT_DATE also dated the second
    // sale.
    EXPECT_EQ(
        a["data"]["comparativo"]["periodo_atual_ini"].get<std::string>(),
        Sql("SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD')")
    );
    // Without any date key only the current month counts.
    EXPECT_EQ(Request("dashboard.kpis")["data"]["kpis"]["total_pedidos"], 1);
}

TEST_F(TDashboard, ProductAccountReports) {
    // Account 1 sells 70, account 2 20, account 3 10; sale 3 is a quote without items.
    Venda(1, 1, "F", "'2024-05-02'", 5, 90);
    // Sales 1 and 2 add up to item totals of 100, so each account's value is also its percentage.
    Venda(2, 1, "F", "'2024-05-03'", 6, 10);
    Venda(3, 1, "O", "'2024-05-04'", 6, 40);
    // Sells product 7 under company 3. If it leaked in, account 1 would rise from 70 of 100 to 570
    // of 600, and the shares below would no longer fit.
    Venda(4, 3, "F", "'2024-05-04'", 6, 500);
    Item(1, 7, 2, 40);
    Item(1, 8, 6, 30);
    Item(1, 9, 1, 20);
    Item(2, 10, 1, 10);
    Item(4, 7, 50, 500);
    ordered_json a = Request("dashboard.abc_classification", {{"ano", 2024}, {"mes", 5}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    const ordered_json& abc = a["data"]["abc_classificacao"];
    ASSERT_EQ(abc.size(), 3u) << a.dump();
    const char* classes[] = {"A", "B", "C"};
    // The class follows the running percentage, not the account's own share: 70 is A, 70 + 20 = 90
    // is B and 90 + 10 = 100 is C.
    const double acumulado[] = {70, 90, 100};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(abc[i]["classificacao"], classes[i]);
        EXPECT_DOUBLE_EQ(abc[i]["percentual_acumulado"].get<double>(), acumulado[i]);
    }

    a = Request("dashboard.vendas_categoria", {{"ano", 2024}, {"mes", 5}, {"nivel", "CONTA"}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // The level was sent in capitals and comes back in lower case.
    EXPECT_EQ(a["data"]["nivel"], "conta");
    EXPECT_EQ(a["data"]["categorias"][0]["categoria"], "1.1.1 - Ferragens");
    EXPECT_EQ(a["data"]["categorias"].size(), 3u);

    // Ordering outside the list falls back to the quantity: Porca (6) before Parafuso (2).
    a = Request("dashboard.produtos_top", {{"ano", 2024}, {"ordenar_por", "nome; DROP TABLE x"}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // Also shows the company filter at work: with the 50 units of company 3, Parafuso would lead
    // by quantity with 52.
    EXPECT_EQ(a["data"]["produtos"][0]["produto"], "Porca");
    // The 10 is the default limit, not the number of rows, as just four products were sold.
    EXPECT_EQ(a["message"], "Top 10 produtos carregados");
    a = Request("dashboard.produtos_top", {{"ano", 2024}, {"ordenar_por", "VALOR"}});
    // By value the order turns round, Parafuso with 40 before Porca with 30. The key is accepted
    // in capitals.
    EXPECT_EQ(a["data"]["produtos"][0]["produto"], "Parafuso");
    // An amount, not a percentage: 40 received less 2 units at a cost of 4 leaves 32.
    EXPECT_DOUBLE_EQ(a["data"]["produtos"][0]["margem_bruta"].get<double>(), 32);

    // Related products count only this company's sales.
    a = Request("dashboard.produtos_relacionados", {{"codproduto", 7}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // Sale 1 holds products 7, 8 and 9, so 8 and 9 are related to 7. No date is sent and the sale
    // of May 2024 is still found, so this report does not confine itself to the current month.
    EXPECT_EQ(a["data"]["produtos_relacionados"].size(), 2u);

    a = Request("dashboard.orcamentos", {{"ano", 2024}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // Asserted before the first row is read, since indexing an empty array would not be a clean
    // test failure.
    ASSERT_EQ(a["data"]["orcamentos"].size(), 1u);
    // The quote has no items and must still be listed with a count of 0; a plain join with the
    // items would drop it.
    EXPECT_EQ(a["data"]["orcamentos"][0]["itens"], 0);
    // Day first: this is 4 May.
    EXPECT_EQ(a["data"]["orcamentos"][0]["data"], "04/05/2024");
    EXPECT_EQ(a["data"]["totais"]["total_orcamentos"], 1);
}

// Products 7 and 9 belong to different accounts, each with 50 of 100. Neither comes first, so both
// show the sum including the other, 100, and both land in class C. A row-by-row sum would give 50
// and 100 and leave the class of each to chance.
TEST_F(TDashboard, AbcAccountsOfEqualValueShareTheirRunningSum) {
    Venda(1, 1, "F", "'2024-05-02'", 5, 100);
    Item(1, 7, 1, 50);
    Item(1, 9, 1, 50);
    const ordered_json a = Request("dashboard.abc_classification", {{"ano", 2024}});
    ASSERT_EQ(a["data"]["abc_classificacao"].size(), 2u) << a.dump();
    for (const ordered_json& r : a["data"]["abc_classificacao"]) {
        EXPECT_DOUBLE_EQ(r["percentual_acumulado"].get<double>(), 100);
        EXPECT_EQ(r["classificacao"], "C");
    }
}

// The month narrows the list but not the totals, while the year and the company bound both. Order
// 3 lies outside by year and order 4 by company; their values of 1000 would stand out in any sum.
TEST_F(TDashboard, OpenOrdersListTheMonthButTotalTheYear) {
    Venda(1, 1, "A", "'2024-05-02'", 5, 10);
    Venda(2, 1, "A", "'2024-07-02'", 5, 30);
    Venda(3, 1, "A", "'2023-07-02'", 5, 1000);
    Venda(4, 3, "A", "'2024-05-02'", 5, 1000);
    // Has the highest number and is inserted last but carries the earliest date, so the expected
    // order can come only from the date.
    Venda(5, 1, "A", "'2024-05-01'", 5, 60);
    Item(1, 7, 1, 5);
    Item(1, 8, 1, 5);
    const ordered_json a = Request("dashboard.pedidos_abertos", {{"ano", 2024}, {"mes", 5}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // The longest open first, each with the count of its own items.
    ASSERT_EQ(a["data"]["pedidos"].size(), 2u);
    EXPECT_EQ(a["data"]["pedidos"][0]["numero_pedido"], 5);
    EXPECT_EQ(a["data"]["pedidos"][0]["itens"], 0);
    EXPECT_EQ(a["data"]["pedidos"][1]["numero_pedido"], 1);
    EXPECT_EQ(a["data"]["pedidos"][1]["itens"], 2);
    // Orders 1, 2 and 5 of 2024: 10 + 30 + 60 = 100. The order of July is in the totals although
    // the list for May omits it.
    EXPECT_EQ(a["data"]["totais"]["total_pedidos"], 3);
    EXPECT_DOUBLE_EQ(a["data"]["totais"]["valor_total"].get<double>(), 100);
    // Counts the rows listed, so it differs from total_pedidos.
    EXPECT_EQ(a["data"]["total_registros"], 2);
}

TEST_F(TDashboard, PanelWithoutParametersCoversTheCurrentMonth) {
    // Two quotes, one open order, one finished sale; a cancelled one and another company's sale left out.
    Venda(1, 1, "O", "CURRENT_DATE", 5, 10);
    Venda(2, 1, "O", "CURRENT_DATE", 5, 10);
    Venda(3, 1, "A", "CURRENT_DATE", 5, 20);
    Venda(4, 1, "F", "CURRENT_DATE", 6, 30);
    Venda(5, 1, "C", "CURRENT_DATE", 6, 1000);
    Venda(6, 3, "F", "CURRENT_DATE", 6, 5000);
    const ordered_json a = Request("comercial.dashboard");
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    const ordered_json& d = a["data"];
    EXPECT_EQ(d["periodo"]["inicio"], Sql("SELECT to_char(date_trunc('month', CURRENT_DATE), 'YYYY-MM-DD')"));
    // First day of the next month less one day, which gives the last day for months of any length.
    EXPECT_EQ(
        d["periodo"]["fim"],
        Sql("SELECT to_char(date_trunc('month', CURRENT_DATE) + INTERVAL '1 month' - INTERVAL '1 day', 'YYYY-MM-DD')")
    );
    // 10 + 10 + 20 + 30: quotes count towards revenue and orders, the cancelled 1000 does not.
    EXPECT_DOUBLE_EQ(d["kpis"]["receita"].get<double>(), 70);
    EXPECT_EQ(d["kpis"]["pedidos"], 4);
    EXPECT_EQ(d["kpis"]["clientes_atendidos"], 2);
    EXPECT_EQ(d["funil"]["orcamentos"], 2);
    EXPECT_EQ(d["funil"]["cancelados"], 1);
    // Two of five sales have gone beyond the quote, the open one and the finished one; the
    // cancelled sale stays in the base, which makes it 40 and not 50. For the next step the base
    // is those two, one of them finished, hence 50.
    EXPECT_DOUBLE_EQ(d["funil"]["conversao_orcamento_pedido_pct"].get<double>(), 40);
    EXPECT_DOUBLE_EQ(d["funil"]["conversao_pedido_faturamento_pct"].get<double>(), 50);
    // The sales share one date, so the trend has a single point with the whole revenue.
    ASSERT_EQ(d["tendencias"].size(), 1u);
    EXPECT_DOUBLE_EQ(d["tendencias"][0]["receita"].get<double>(), 70);
    // The list of latest orders does include the cancelled sale, but not that of company 3. Five
    // rows also prove that salesperson code 4 is matched within the company; otherwise each sale
    // could appear twice.
    EXPECT_EQ(d["ultimos_pedidos"].size(), 5u);
    EXPECT_EQ(d["ultimos_pedidos"][0]["vendedor"], "Vendedora Quatro");
    // In an ISO timestamp the date fills positions 0 to 9, so the separator stands at 10.
    EXPECT_EQ(d["gerado_em"].get<std::string>().at(10), 'T');
}

// The same funnel without a cancelled sale: 2 of 4 have passed the quote stage and 1 of those 2 is
// finished, so both steps give 50.
TEST_F(TDashboard, PanelConversionExample) {
    Venda(1, 1, "O", "'2024-04-03'", 5, 10);
    Venda(2, 1, "O", "'2024-04-03'", 5, 10);
    Venda(3, 1, "A", "'2024-04-03'", 5, 10);
    Venda(4, 1, "F", "'2024-04-03'", 5, 10);
    const ordered_json a = Request("comercial.dashboard", {{"ano", 2024}, {"mes", 4}});
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    EXPECT_DOUBLE_EQ(a["data"]["funil"]["conversao_orcamento_pedido_pct"].get<double>(), 50);
    EXPECT_DOUBLE_EQ(a["data"]["funil"]["conversao_pedido_faturamento_pct"].get<double>(), 50);
    // Nothing was sold in the period before, so there is no base to divide by; a rise from zero is
    // reported as 100.
    EXPECT_DOUBLE_EQ(a["data"]["kpis"]["comparativo"]["delta_receita_pct"].get<double>(), 100);
    const ordered_json bad = Request("comercial.dashboard", {{"ano", 2024}, {"mes", 13}});
    EXPECT_EQ(bad.value("status", ""), "error");
    // rfind from position 0 tests that the message starts with this prefix. The detail after it is
    // left open.
    EXPECT_EQ(bad.value("message", "").rfind("Erro ao carregar dashboard: ", 0), 0u) << bad.dump();
}

TEST_F(TDashboard, AFailingFigureCountsZero) {
    Venda(1, 1, "F", "CURRENT_DATE", 5, 10);
    // Renaming the table makes any query on it fail while the rest of the schema stays usable. The
    // service order gives a figure that must still come through, which shows that one failed query
    // does not spoil the others.
    Db->ExecScript(R"sql(
INSERT INTO servico.os (codemp, staos, dtalnc) VALUES (1, 'A', CURRENT_DATE);
ALTER TABLE financeiro.tb001 RENAME TO tb001_fora;
)sql");
    ordered_json a = Request("comercial.dashboard");
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    EXPECT_EQ(a["data"]["kpis"]["ordens_servico"], 1);
    EXPECT_DOUBLE_EQ(a["data"]["kpis"]["recebimentos"].get<double>(), 0);
    // An alert whose query fails is left out, as if nothing were overdue.
    EXPECT_EQ(AlertaDe(a["data"]["alertas"], "contas_vencidas"), nullptr);
    a = Request("dashboard.kpis");
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    // The two commands differ here: the panel reports 0 for the figure, this one omits the key.
    EXPECT_FALSE(a["data"]["kpis"].contains("recebimentos"));
    a = Request("dashboard.alertas");
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    EXPECT_EQ(a["data"]["total"], a["data"]["alertas"].size());
}

// One alert rule and the rows to try it with. Command matters as much as Tipo, because the same
// alert type follows different rules in the panel and in the alert list.
struct TAlertCase {
    const char* Name;
    const char* Command;
    const char* Tipo;
    const char* Rows;  // one row that counts, one just outside the rule's window
};

// Each case must end with a count of exactly 1, so a window one day too wide gives 2 and one too
// narrow loses the alert. For pedido_parado the alert list counts 61 days and not 3, while the
// panel counts 60 but neither 61 nor 2. For estoque_critico the list treats a product without a
// balance row as having none in stock, while the panel skips it. The panel's caixa_aberto goes by
// the missing closing date and counts a session even with status F.
const TAlertCase kAlertCases[] = {
    {"rejected NF-e",
     "dashboard.alertas",
     "nfe_rejeitada",
     "INSERT INTO nfe.nfe (idemp, situacao, status) VALUES (1, 'Rejeitada', NULL), (1, 'Rejeitada', 'C'), "
     "(3, 'Rejeitada', 'A')"},
    {"finished sale without NF-e",
     "dashboard.alertas",
     "pedidos_aguardando_faturamento",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'F', CURRENT_DATE - 400), "
     "(2, 1, 'F', CURRENT_DATE); INSERT INTO nfe.nfe (idemp, idvnd, situacao, status) VALUES (1, 2, 'Autorizada', "
     "'A')"},
    {"critical stock counts products without a balance",
     "dashboard.alertas",
     "estoque_critico",
     "INSERT INTO estoque.prdto (cod, codemp, nome, staprod, multemp, estmin) VALUES (1, 1, 'a', TRUE, 'F', 0), "
     "(2, 1, 'b', TRUE, 'F', 5); INSERT INTO estoque.prdtosald (idemp, codemp, codprdto, codprd, stqatual) VALUES "
     "(1, 1, 2, 2, 6)"},
    {"product without sales for 30 days",
     "dashboard.alertas",
     "produto_sem_venda",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'F', CURRENT_DATE - 31), "
     "(2, 1, 'F', CURRENT_DATE - 30); INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (1, 7), (2, 8)"},
    {"items without a product count as one; other companies' and cancelled sales and a product sold again do not",
     "dashboard.alertas",
     "produto_sem_venda",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'F', CURRENT_DATE - 31), "
     "(2, 1, 'F', CURRENT_DATE - 40), (3, 3, 'F', CURRENT_DATE - 40), (4, 1, 'C', CURRENT_DATE - 40), "
     "(5, 1, 'A', CURRENT_DATE); INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (1, NULL), (2, NULL), (3, 9), "
     "(4, 10), (2, 11), (5, 11)"},
    {"customer without purchases for 60 days",
     "dashboard.alertas",
     "cliente_sem_comprar",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codcli) VALUES (1, 1, 'F', CURRENT_DATE - 400, 5), "
     "(2, 1, 'F', CURRENT_DATE - 60, 6)"},
    {"overdue titles",
     "dashboard.alertas",
     "contas_vencidas",
     "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc) VALUES (1, 'D', 'A', CURRENT_DATE - 1000), "
     "(1, 'D', 'A', CURRENT_DATE)"},
    {"stopped order",
     "dashboard.alertas",
     "pedido_parado",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'A', CURRENT_DATE - 61), "
     "(2, 1, 'A', CURRENT_DATE - 3)"},
    {"cash session of a previous day",
     "dashboard.alertas",
     "caixa_aberto",
     "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt) VALUES (1, 1, 'A', CURRENT_DATE - 1), "
     "(1, 1, 'A', CURRENT_DATE + TIME '08:00')"},
    {"purchase order without answer",
     "dashboard.alertas",
     "pedido_compra_parado",
     "INSERT INTO compras.cmp (idemp, status, dtaemissao) VALUES (1, 'A', CURRENT_DATE - 6), "
     "(1, 'A', CURRENT_DATE - 5)"},
    {"quotation without answer for 3 days",
     "dashboard.alertas",
     "cotacao_sem_resposta",
     "DELETE FROM compras.cotcao; INSERT INTO compras.cotcao (idemp, status, dtacd) VALUES (1, 'A', CURRENT_DATE - 4), "
     "(1, 'A', CURRENT_DATE - 3), (1, 'F', CURRENT_DATE - 9), (3, 'A', CURRENT_DATE - 9)"},
    {"panel: rejected NF-e",
     "comercial.dashboard",
     "nfe_rejeitada",
     "INSERT INTO nfe.nfe (idemp, situacao, status) VALUES (1, 'Rejeitada', 'A'), (1, 'Autorizada', 'A')"},
    {"panel: open order waiting for its NF-e",
     "comercial.dashboard",
     "pedidos_aguardando_faturamento",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'A', CURRENT_DATE - 90), "
     "(2, 1, 'A', CURRENT_DATE - 91), (3, 1, 'A', CURRENT_DATE); INSERT INTO nfe.nfe (idemp, idvnd, situacao) "
     "VALUES (1, 3, 'Autorizada')"},
    {"panel: stopped order within 60 days",
     "comercial.dashboard",
     "pedido_parado",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'A', CURRENT_DATE - 60), "
     "(2, 1, 'A', CURRENT_DATE - 61), (3, 1, 'A', CURRENT_DATE - 2)"},
    {"panel: quote without answer",
     "comercial.dashboard",
     "orcamento_sem_retorno",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'O', CURRENT_DATE - 7), "
     "(2, 1, 'O', CURRENT_DATE - 6)"},
    {"panel: inactive customer",
     "comercial.dashboard",
     "cliente_inativo",
     "INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codcli) VALUES (1, 1, 'F', CURRENT_DATE - 61, 5), "
     "(2, 1, 'F', CURRENT_DATE - 60, 6), (3, 1, 'F', CURRENT_DATE - 400, 7)"},
    {"panel: critical stock needs a balance row",
     "comercial.dashboard",
     "estoque_critico",
     "INSERT INTO estoque.prdto (cod, codemp, nome, staprod, multemp, estmin) VALUES (1, 1, 'a', TRUE, 'F', 0), "
     "(2, 1, 'b', TRUE, 'F', 0); INSERT INTO estoque.prdtosald (idemp, codemp, codprdto, codprd, stqatual) VALUES "
     "(1, 1, 1, 1, 0)"},
    {"panel: overdue titles of the last 180 days",
     "comercial.dashboard",
     "contas_vencidas",
     "INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc) VALUES (1, 'D', 'A', CURRENT_DATE - 1), "
     "(1, 'D', 'A', CURRENT_DATE - 181)"},
    {"panel: cash session of a previous day",
     "comercial.dashboard",
     "caixa_aberto",
     "INSERT INTO vendas.ctrlcx (codemp, codcx, status, dtabrt, dtafch) VALUES (1, 1, 'F', CURRENT_DATE - 2, NULL), "
     "(1, 1, 'F', CURRENT_DATE - 2, CURRENT_DATE - 1)"},
};

// The cases share one database, so the tables are emptied before each. The seeded products go too,
// which frees their codes and keeps them out of the stock counts. The produto_sem_venda cases
// therefore sell products that have no row in estoque.prdto, and the rule must work from the sale
// items alone.
TEST_F(TDashboard, EveryAlertRuleCountsInsideItsWindowOnly) {
    for (const TAlertCase& c : kAlertCases) {
        SCOPED_TRACE(c.Name);
        // Items are deleted before the sales they name and balances before products, so no row is
        // left pointing at a deleted one. The quotations table is not on this list; the case that
        // needs it clears it itself.
        Db->ExecScript(R"sql(
DELETE FROM vendas.vnditns; DELETE FROM vendas.vnd; DELETE FROM nfe.nfe; DELETE FROM estoque.prdtosald;
DELETE FROM estoque.prdto; DELETE FROM financeiro.tb001; DELETE FROM vendas.ctrlcx; DELETE FROM compras.cmp;
)sql");
        Db->ExecScript(c.Rows);
        const ordered_json a = Request(c.Command);
        ASSERT_EQ(a.value("status", ""), "success") << a.dump();
        // Looked up by type because the same rows can raise other alerts as well, such as an old
        // sale that is also one without an NF-e.
        const ordered_json* alerta = AlertaDe(a["data"]["alertas"], c.Tipo);
        // Must be ASSERT: the next line dereferences the pointer. A failure here ends the test, so
        // later cases do not run.
        ASSERT_NE(alerta, nullptr) << a.dump();
        EXPECT_EQ((*alerta)["quantidade"], 1) << a.dump();
    }
}

TEST_F(TDashboard, AlertListTitlesCarryTheCountAndOnlyPresentAlertsAreTotalled) {
    // Two stopped orders for company 1 and one for company 3, so a title with 3 in it would mean
    // the company filter was lost. The seeded products have no balance row and are removed to keep
    // stock alerts out of the way.
    Db->ExecScript(R"sql(
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (1, 1, 'A', CURRENT_DATE - 10), (2, 1, 'A', CURRENT_DATE - 20);
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (3, 3, 'A', CURRENT_DATE - 10);
DELETE FROM estoque.prdto;
)sql");
    const ordered_json a = Request("dashboard.alertas");
    ASSERT_EQ(a.value("status", ""), "success") << a.dump();
    const ordered_json* parado = AlertaDe(a["data"]["alertas"], "pedido_parado");
    ASSERT_NE(parado, nullptr) << a.dump();
    EXPECT_EQ((*parado)["titulo"], "2 pedido(s) parado(s) há mais de 3 dias");
    EXPECT_EQ((*parado)["severidade"], "laranja");
    EXPECT_EQ((*parado)["destino"], "pedidos");
    // A rule that finds nothing adds no entry at all, rather than one with a count of 0.
    EXPECT_EQ(AlertaDe(a["data"]["alertas"], "nfe_rejeitada"), nullptr);
    // The total is the number of alerts, not the sum of their counts: the two stopped orders add
    // one to it.
    EXPECT_EQ(a["data"]["total"], a["data"]["alertas"].size());
}
}  // namespace

namespace {
// Every filter key, with a value that makes it add its condition, run against the database in reports that join
// products and items, customers and salespeople: none may fail on a column the schema lacks.
TEST_F(TDashboard, EveryFilterKeyRunsAgainstTheDatabase) {
    // One sale with an item gives the joins something to work on. The rows returned are not
    // checked, so a filter need not match this sale.
    Venda(1, 1, "F", "'2026-12-01'", 5, 90);
    Item(1, 7, 2, 40);
    // One request per entry, with each key on its own where possible so that a failure points at
    // it. Keys are grouped where they belong together, such as the two coordinates with the
    // distance, or the two ends of a range. A new filter key needs an entry here to be covered.
    const ordered_json kChaves[] = {
        {{"ano", 2026}},
        {{"ano_inicio", 2025}, {"ano_fim", 2026}},
        {{"trimestre", 4}},
        {{"dia_semana", 2}},
        {{"stavnd_list", {"F"}}},
        {{"stavnd", "F"}},
        {{"codfun_list", {4}}},
        {{"codcli_list", {5}}},
        {{"codprod_list", {7}}},
        {{"codfrmpgto_list", {1}}},
        {{"valor_minimo", 1}},
        {{"valor_maximo", 1000}},
        {{"periodo_dia", "manha"}},
        {{"mes", 12}},
        {{"dia", 1}},
        {{"semana", 49}},
        {{"hora", 10}},
        {{"mes_ano", "2026-12-01"}},
        {{"ano_trunc", "2026-01-01"}},
        {{"periodo_relativo", "last_week"}},
        {{"ultimos_dias", 30}},
        {{"esta_semana", true}},
        {{"este_mes", true}},
        {{"este_ano", true}},
        {{"periodo_anterior", "month"}},
        {{"hora_ini", "08:00"}, {"hora_fim", "12:00"}},
        {{"horario_comercial", true}},
        {{"cliente_desde", 2}},
        {{"obs_like", "x"}},
        {{"cliente_nome", "Cinco"}},
        {{"vendedor_nome", "Quatro"}},
        {{"produto_nome", "Para"}},
        {{"produto_descricao", "aço"}},
        {{"stavnd_not", "C"}},
        {{"codfun_not", 9}},
        {{"codcli_not", 9}},
        {{"valor_maior_que", 1}},
        {{"valor_menor_que", 1000}},
        {{"valor_min", 1}, {"valor_max", 1000}},
        {{"itens_maior_que", 0.5}},
        {{"itens_menor_que", 9}},
        {{"tem_produto_especifico", 7}},
        {{"lat_ref", -23.5}, {"lon_ref", -46.6}, {"distancia_max_km", 10}},
        {{"uf", "SP"}, {"cidade", "X"}, {"bairro", "Y"}, {"uf_list", {"SP"}}, {"cep", "1"}, {"cep_like", "1"}},
        {{"percentual_desconto_min", 1}},
        {{"percentual_desconto_max", 50}},
        {{"margem_min", 10}},
        {{"codgrpprd", 1}, {"codsubgrpprd", 1}, {"codctaprd", 1}, {"quantidade_min", 1}},
        {{"dataini", "2026-12-01"}, {"datafim", "2026-12-31"}, {"codcli", 5}},
    };
    for (const ordered_json& chave : kChaves)
        for (const char* relatorio :
             {"dashboard.vendas_produto", "dashboard.top_clientes", "dashboard.metas_vendedores"}) {
            // The trace holds both the report and the filter, since the same filter can work in
            // one report and fail in another that joins different tables.
            SCOPED_TRACE(std::string(relatorio) + " " + chave.dump());
            const ordered_json r = Request(relatorio, chave);
            // Success is enough to prove the columns exist: PostgreSQL resolves names before it
            // looks at rows, so an unknown column fails even when nothing matches.
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        }
}

// The time-of-day keys read the sale's timestamp: a sale at 10:30 is found in the morning and not in the evening.
TEST_F(TDashboard, TimeOfDayKeysReadTheSalesTimestamp) {
    Venda(1, 1, "F", "'2026-12-01'", 5, 90);  // a Tuesday
    // Venda sets only the date, so the time is written separately here. The filters under test
    // read hrslnc, not dtalnc.
    Db->ExecScript("UPDATE vendas.vnd SET hrslnc = '2026-12-01 10:30' WHERE cod = 1");
    // A filter and the number of customers it should leave: with one sale in the database that is
    // 1 when the time matches and 0 when it does not.
    struct TCaso {
        ordered_json Chave;
        size_t Linhas;
    };
    // At 10:30 the sale lies in hour 10, between 10:00 and 11:00, in business hours and in the
    // morning. The cases expecting 0 matter as much, because a filter that was silently ignored
    // would still find the sale.
    const TCaso casos[] = {
        {{{"hora", 10}}, 1},
        {{{"hora", 20}}, 0},
        {{{"hora_ini", "10:00"}, {"hora_fim", "11:00"}}, 1},
        {{{"hora_ini", "18:00"}, {"hora_fim", "19:00"}}, 0},
        {{{"horario_comercial", true}}, 1},
        {{{"periodo_dia", "manha"}}, 1},
        {{{"periodo_dia", "noite"}}, 0},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Chave.dump());
        // Copied because the case is const and the dates have to be added. They span the month of
        // the sale, so the result does not depend on the day the test runs.
        ordered_json data = c.Chave;
        data["dataini"] = "2026-12-01";
        data["datafim"] = "2026-12-31";
        const ordered_json r = Request("dashboard.top_clientes", data);
        ASSERT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(r["data"]["clientes"].size(), c.Linhas) << r.dump();
    }
}

// One stock figure per account, however many months of sales it has.
TEST_F(TDashboard, StockForecastCountsEachAccountsStockOnce) {
    // Products 7 and 8 both belong to Ferragens, so its stock is 100 + 24 = 124.
    Db->ExecScript("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent) VALUES (1, 7, 1, 100), (1, 8, 1, 24);"
    );
    for (int m = 1; m <= 7; ++m) {
        // Steps back a month at a time. The added day puts the first sale tomorrow and the seventh
        // one day short of six months ago, so the sales spread over several months.
        Venda(m, 1, "F", fmt::format("CURRENT_DATE - INTERVAL '{} months' + INTERVAL '1 day'", m - 1), 5, 10);
        Item(m, 7, 1, 10);
    }
    const ordered_json r = Request("dashboard.previsao_estoque");
    ASSERT_EQ(r.value("status", ""), "success") << r.dump();
    const ordered_json& contas = r["data"]["previsao_estoque"];
    ASSERT_FALSE(contas.empty()) << r.dump();
    for (const ordered_json& c : contas)
        if (c.value("conta", "") == "Ferragens") {
            // If the stock were joined to the monthly sales before being summed, it would be
            // counted again for each month, up to 7 x 124 = 868.
            EXPECT_DOUBLE_EQ(c["estoque_atual"].get<double>(), 124) << c.dump();
            // Days of stock are the stock divided by the monthly average, times 30; an average of
            // 10 would give 372. The average is taken from the answer itself, so this checks that
            // the two figures agree and not the average as such.
            EXPECT_DOUBLE_EQ(c["dias_estoque"].get<double>(), 124.0 / c["media_vendas_3_meses"].get<double>() * 30);
        }
}
}  // namespace
