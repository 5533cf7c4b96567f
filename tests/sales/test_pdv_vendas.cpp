/*
 * Drives the point-of-sale commands through Request and then reads the tables with Sql, so that
 * both the answer and the rows behind it are checked. The fixture prepares registers, sessions and
 * products, and its helpers work through the commands themselves: a sale is opened, items are
 * added, and finishing needs the company's parameters to be inserted first. Refusals are mostly
 * written as tables of cases, and stored state is compared as one line joined by a separator.
 * Where two requests must meet, a separate connection holds a row lock until they are seen
 * waiting.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/sales/uCommandPDV.hpp"
#include "sales/SalesDb.hpp"
#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

namespace {
// One request and the answer it must get. The cases of a table run in order on the same database,
// so a case that succeeds changes what the later ones see; the product group cases depend on that.
struct TPdvCase {
    std::string_view Name;
    std::string_view Command;
    ordered_json Data;
    std::string_view Status;
    std::string_view Message;
};

// Register 1 of company 1 with open session 1; forms of payment 1 cash, 2 boleto, 3 credit, 4 debit, 5 carteira,
// 6 pix. Company 1's parameters classify them; product 8 has no stock control.
class TPdv : public TSalesTest {
protected:
    // The base class goes first because the inserts go through its connection and refer to
    // companies and products it has set up. The rows of company 3 (register 9 and its session)
    // stand for another group: tests use that company to show that its records cannot be reached.
    // The last statement turns stock control on for each product except 8, which is why finishing
    // a sale of product 8 leaves no stock movement.
    void SetUp() override {
        TSalesTest::SetUp();
        Db->ExecScript(R"sql(
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Balcão'), (2, 1, 'Fundos'), (9, 3, 'Alheio');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (1, 1, 1, 'A'), (2, 1, 2, 'A'), (9, 3, 9, 'A');
INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (1, 1, 'Loja'), (3, 1, 'Depósito');
INSERT INTO estoque.entsdaprd (cod, codemp) VALUES (1, 1), (4, 1);
INSERT INTO financeiro.tb003 (id, nome) VALUES (3, 'CREDITO'), (4, 'DEBITO'), (5, 'CARTEIRA'), (6, 'PIX');
UPDATE estoque.prdto SET stactrlsldo = (cod <> 8);
)sql");
    }
    // Not part of SetUp, so that a test can first see finishing refused for lack of parameters. A
    // test that finishes a sale calls it beforehand. The 30 in diasbol is the number of days that
    // gives a boleto its due date when the payment brings none. No stock location is set here, so
    // movements made by finishing carry none unless a test sets idlcstq.
    void Parametros(int boleto = 2) {
        Sql(fmt::format(
            "INSERT INTO vendas.parametros (idemp, idtipcnt_credito, idtipcnt_debito, idtipcnt_carteira, idtipcnt_bol, "
            "idtipcnt_pix, diasbol) VALUES (1, 3, 4, 5, {}, 6, 30)",
            boleto
        ));
    }
    void Script(const std::string& sql) { Db->ExecScript(sql); }

    // Keys in extra replace the defaults as well as add to them: Venda({{"codcx", 2}}) opens the
    // sale at register 2 but still in session 1. A refused opening is recorded as a failure
    // without stopping the test, with the answer printed beside it.
    int Venda(const ordered_json& extra = ordered_json::object()) {
        ordered_json data = {{"codcx", 1}, {"codctrlcx", 1}};
        data.update(extra);
        const ordered_json r = Request("pdv.abrirvenda", data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        return r["data"].value("codvnd", 0);
    }
    // The discount belongs to the whole line, not to the unit: 2 units at 10 with a discount of 1
    // make a line of 19, not 18. Product and price are sent as given, so a price of 0 would make
    // the command read the product's own price instead. The number returned is the line's, which
    // the change, remove and split commands need.
    int Item(int codvnd, int codprod, double qtde, double vlrunit, double vlrdsc = 0) {
        const ordered_json r = Request(
            "pdv.adicionaritem",
            {{"codvnd", codvnd}, {"codprod", codprod}, {"qtde", qtde}, {"vlrunit", vlrunit}, {"vlrdsc", vlrdsc}}
        );
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        return r["data"].value("coditm", 0);
    }
    // A sale of company 1 with one item of `total` at 1 unit, finished with cash.
    int VendaFinalizada(double total = 100) {
        // Needs Parametros to have run, because the finishing command looks up the company's
        // payment classes. The single cash payment equals the total exactly, so neither change nor
        // the check for short payments comes into play.
        const int v = Venda();
        Item(v, 7, 1, total);
        EXPECT_ANSWER(
            Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", {{{"idforma", 1}, {"valor", total}}}}}),
            "success",
            fmt::format("Venda {} finalizada com sucesso | Total: R$ {:.2f}", v, total)
        );
        return v;
    }
    // Gross, net and products total of the sale's header, in that order. The cast to float8 drops
    // trailing zeros, so a stored 24.0000 reads as 24 and the expected strings stay short.
    std::string Totais(int codvnd) {
        return Sql(fmt::format(
            "SELECT concat_ws('|', vlrtotbrt::float8, vlrtotliq::float8, vlrtotprd::float8) FROM vendas.vnd WHERE cod "
            "= {}",
            codvnd
        ));
    }
    // An error the database raised: the action's prefix, then the server's text.
    static void ExpectRaised(const ordered_json& r, std::string_view prefix, std::string_view text) {
        const std::string message = r.value("message", "");
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix and not for its presence somewhere in the text.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_NE(message.find(text), std::string::npos) << message;
    }
    // A case written with {} for its data holds a JSON null, not an empty object, so it is turned
    // into an object before sending. The trace prints the case's name with a failure, which is
    // needed because the failing line is the same for the whole table.
    void ExpectCases(std::span<const TPdvCase> cases) {
        for (const TPdvCase& c : cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_ANSWER(
                Request(std::string(c.Command), c.Data.is_null() ? ordered_json::object() : c.Data), c.Status, c.Message
            );
        }
    }
};

// The amounts come in the order cash, debit, credit, carteira, boleto, PIX. TPdvClasses lists its
// ids with credit before debit, so the two orders must not be mixed up when a case is added.
TPdvPagamentos Esperado(
    double din, double deb, double crd, double cart, double bol, double pix, std::string venc = {}
) {
    return {din, deb, crd, cart, bol, pix, std::move(venc), {}};
}

// Runs the sorting of payments alone, without a database. An id that matches no configured class
// counts as cash, and what the payments exceed the total by is taken from the cash amount, down to
// 0 at the lowest. The function only sorts: it accepts payments above or below the total, and the
// refusals for those are tested with the finishing command.
TEST(PdvPagamentos, ClassesAndChange) {
    struct TPag {
        std::string_view Name;
        TPdvClasses Classes;
        ordered_json Pagamentos;
        double Total;
        TPdvPagamentos Expected;
    };
    // Ids of credit, debit, carteira, boleto and PIX, the same as Parametros stores. Cash has no
    // id of its own, so form 1 ends up as cash by matching none of the five.
    const TPdvClasses classes{3, 4, 5, 2, 6};
    // Cash 50 with credit 70 is 20 above 100, so cash becomes 30 and the card keeps its 70. Cash
    // 10 with debit 120 is 30 above, more than the cash, so cash stops at 0 and the card amount is
    // not cut. With classes {3, 0, 5, 0, 6} both debit and boleto are unset; a payment without an
    // id reads as 0 and goes to debit, the first one compared. In the last case an empty date does
    // not erase an earlier one, and a line of value 0 still sets it.
    const TPag cases[] = {
        {"cash above the total gives change",
         classes,
         {{{"idforma", 1}, {"valor", 120.0}}},
         100,
         Esperado(100, 0, 0, 0, 0, 0)},
        {"cash and credit",
         classes,
         {{{"idforma", 1}, {"valor", 50}}, {{"idforma", 3}, {"valor", 70}}},
         100,
         Esperado(30, 0, 70, 0, 0, 0)},
        {"change beyond the cash leaves 0",
         classes,
         {{{"idforma", 1}, {"valor", 10}}, {{"idforma", 4}, {"valor", 120}}},
         100,
         Esperado(0, 120, 0, 0, 0, 0)},
        {"no cash, no change rule, underpayment kept",
         classes,
         {{{"idforma", 6}, {"valor", 60}}},
         100,
         Esperado(0, 0, 0, 0, 0, 60)},
        {"codfrmpgto when idforma is 0",
         classes,
         {{{"idforma", 0}, {"codfrmpgto", 6}, {"valor", 60}}},
         100,
         Esperado(0, 0, 0, 0, 0, 60)},
        {"id 0 matches the first unconfigured class",
         {3, 0, 5, 0, 6},
         {{{"valor", 40}}},
         100,
         Esperado(0, 40, 0, 0, 0, 0)},
        {"a number sent as text is absent",
         classes,
         {{{"idforma", "3"}, {"valor", "70"}}},
         100,
         Esperado(0, 0, 0, 0, 0, 0)},
        {"last boleto date wins",
         classes,
         {{{"idforma", 2}, {"valor", 50}, {"dtavnc", "2027-03-10"}},
          {{"idforma", 2}, {"valor", 50}, {"dtavnc", ""}},
          {{"idforma", 2}, {"valor", 0}, {"dtavnc", "2027-04-10"}}},
         100,
         Esperado(0, 0, 0, 0, 100, 0, "2027-04-10")},
    };
    for (const TPag& c : cases) {
        SCOPED_TRACE(c.Name);
        const TPdvPagamentos r = ClassificarPagamentos(c.Pagamentos, c.Classes, c.Total);
        EXPECT_DOUBLE_EQ(r.Dinheiro, c.Expected.Dinheiro);
        EXPECT_DOUBLE_EQ(r.Debito, c.Expected.Debito);
        EXPECT_DOUBLE_EQ(r.Credito, c.Expected.Credito);
        EXPECT_DOUBLE_EQ(r.Carteira, c.Expected.Carteira);
        EXPECT_DOUBLE_EQ(r.Boleto, c.Expected.Boleto);
        EXPECT_DOUBLE_EQ(r.Pix, c.Expected.Pix);
        EXPECT_EQ(r.VencimentoBoleto, c.Expected.VencimentoBoleto);
    }
}

// The refusals come first, on a database without sales, and then one sale shows what is stored by
// an opening and by several kinds of item.
TEST_F(TPdv, OpeningAndItemRules) {
    // Sale 1 does not exist while these run, which shows the order of the checks: a wrong
    // quantity, price or product is reported before the sale is looked for. A changed price of
    // 0.00004 becomes 0.0000 at four decimals and is refused as not above zero, whereas 10.00005
    // is refused for its fifth decimal. When an item is added, 0.00001 gets the decimals message,
    // since a price of 0 there means "use the product's price".
    const TPdvCase cases[] = {
        {"no register", "pdv.abrirvenda", {{"codctrlcx", 1}}, "error", "Caixa é obrigatório para abrir venda"},
        {"no session", "pdv.abrirvenda", {{"codcx", 1}}, "error", "Controle de caixa é obrigatório para abrir venda"},
        {"session as text",
         "pdv.abrirvenda",
         {{"codcx", 1}, {"codctrlcx", "1"}},
         "error",
         "Controle de caixa é obrigatório para abrir venda"},
        {"another group's company",
         "pdv.abrirvenda",
         {{"codcx", 1}, {"codctrlcx", 1}, {"codemp", 3}},
         "error",
         "Erro ao abrir venda: Usuário não possui acesso à empresa selecionada"},
        {"item without sale", "pdv.adicionaritem", {{"codprod", 7}}, "error", "Código da venda é obrigatório"},
        {"item without product", "pdv.adicionaritem", {{"codvnd", 1}}, "error", "Código do produto é obrigatório"},
        {"item of quantity 0",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 7}, {"qtde", 0}},
         "error",
         "Quantidade deve ser maior que zero"},
        {"item of a missing sale",
         "pdv.adicionaritem",
         {{"codvnd", 999}, {"codprod", 7}},
         "error",
         "Falha ao adicionar item"},
        {"another group's product",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 10}, {"vlrunit", 1}},
         "error",
         "Erro ao adicionar item: Produto não encontrado"},
        {"quantity 0",
         "pdv.alteraritemqtde",
         {{"coditm", 1}, {"codvnd", 1}},
         "error",
         "Quantidade deve ser maior que zero"},
        {"price 0",
         "pdv.alteraritemvalor",
         {{"coditm", 1}, {"codvnd", 1}},
         "error",
         "Erro ao alterar valor: O novo valor deve ser maior que zero"},
        {"a price that rounds to no ten-thousandth",
         "pdv.alteraritemvalor",
         {{"coditm", 1}, {"codvnd", 1}, {"vlrunit", 0.00004}},
         "error",
         "Erro ao alterar valor: O novo valor deve ser maior que zero"},
        {"price without item",
         "pdv.alteraritemvalor",
         {{"codvnd", 1}, {"vlrunit", 5}},
         "error",
         "Erro ao alterar valor: Venda e item são obrigatórios"},
        // A line's values are stored as sent or refused, never rounded at the column's four decimals.
        {"a quantity finer than its column",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 7}, {"qtde", 1.23456}, {"vlrunit", 10}},
         "error",
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"qtde\""},
        {"a price finer than its column",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 7}, {"vlrunit", 10.00005}},
         "error",
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"vlrunit\""},
        {"a price that would be stored as nothing",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 7}, {"vlrunit", 0.00001}},
         "error",
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"vlrunit\""},
        {"a discount finer than its column",
         "pdv.adicionaritem",
         {{"codvnd", 1}, {"codprod", 7}, {"vlrunit", 10}, {"vlrdsc", 0.00009}},
         "error",
         "Erro ao adicionar item: Valor com mais de 4 casas decimais em \"vlrdsc\""},
        {"a new quantity finer than its column",
         "pdv.alteraritemqtde",
         {{"coditm", 1}, {"codvnd", 1}, {"qtde", 2.00004}},
         "error",
         "Erro ao alterar item: Valor com mais de 4 casas decimais em \"qtde\""},
        {"a new price finer than its column",
         "pdv.alteraritemvalor",
         {{"coditm", 1}, {"codvnd", 1}, {"vlrunit", 10.00005}},
         "error",
         "Erro ao alterar valor: Valor com mais de 4 casas decimais em \"vlrunit\""},
    };
    ExpectCases(cases);
    // A refused opening must leave no row behind, so the count is taken before the first real sale
    // of this test.
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnd"), "0");

    // Customer 0 means no customer and is stored as NULL, which the query shows as -1. The note is
    // stored without its outer spaces. Seller and user are not sent, yet both are stored as 1, and
    // a new sale starts in status A with a closing total of 0.
    const int v = Venda({{"codcli", 0}, {"obs", "  mesa 4 "}});
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', stavnd, codcx, codctrlcx, COALESCE(codcli, -1), codfun, coduser, obs, dtalnc = "
            "CURRENT_DATE, hrslnc IS NOT NULL, vlrtotfch::float8) FROM vendas.vnd WHERE cod = {}",
            v
        )),
        "A|1|1|-1|1|1|mesa 4|t|t|0"
    );

    struct TItem {
        std::string_view Name;
        ordered_json Data;
        std::string_view Stored;  // qtde|vlrunit|codund|vlrtotb|vlrtot
    };
    // When the price is 0 the product supplies both price and unit, so the unit 2 sent in the
    // first case is replaced by 1; with a price given, a unit that was sent is kept. Product 555
    // does not exist and the line is still accepted. In the last case 1.2345 × 10.0001 is
    // 12.34512345, kept as 12.3451, and taking off 0.0001 leaves 12.3450, which float8 prints as
    // 12.345.
    const TItem itens[] = {
        {"price 0 takes the product's price and unit", {{"codprod", 7}, {"codund", 2}}, "1|10.5|1|10.5|10.5"},
        {"a price and no unit keeps the price, takes the unit",
         {{"codprod", 8}, {"qtde", 2}, {"vlrunit", 4}, {"vlrdsc", 1}},
         "2|4|2|8|7"},
        {"price and unit given read nothing", {{"codprod", 7}, {"vlrunit", 3}, {"codund", 2}}, "1|3|2|3|3"},
        {"missing product keeps the given price and the lowest unit", {{"codprod", 555}, {"vlrunit", 2}}, "1|2|1|2|2"},
        {"four decimals each: the line's amounts kept at four",
         {{"codprod", 7}, {"qtde", 1.2345}, {"vlrunit", 10.0001}, {"vlrdsc", 0.0001}},
         "1.2345|10.0001|1|12.3451|12.345"},
    };
    for (const TItem& c : itens) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        // The items all go into the sale opened above, whose number is known only now, so it is
        // added to a copy of the case's data.
        data["codvnd"] = v;
        const ordered_json r = Request("pdv.adicionaritem", data);
        EXPECT_ANSWER(r, "success", "Item adicionado com sucesso");
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', qtde::float8, vlrunit::float8, codund, vlrtotb::float8, vlrtot::float8) FROM "
                "vendas.vnditns WHERE cod = {}",
                r["data"].value("coditm", 0)
            )),
            c.Stored
        );
    }
}

// Follows the header through a series of changes. At the start the lines are 2 × 10 less 1 and 1 ×
// 5, so gross is 25 and net is 24. After the quantity becomes 3, the first line is 30 less 1, and
// after the price becomes 12 it is 36 less 1. The line's discount stays at 1 through both changes;
// it is not scaled with the quantity or the price.
TEST_F(TPdv, TotalsFollowTheItems) {
    const int v = Venda();
    const int a = Item(v, 7, 2, 10, 1);
    const int b = Item(v, 8, 1, 5);
    EXPECT_EQ(Totais(v), "25|24|24");

    ordered_json r = Request("pdv.alteraritemqtde", {{"coditm", a}, {"codvnd", v}, {"qtde", 3}});
    EXPECT_ANSWER(r, "success", "Quantidade alterada com sucesso");
    EXPECT_EQ(r["data"]["vlrtot"], 29.0);
    EXPECT_EQ(
        Sql(fmt::format("SELECT vlrtotb::float8 || '|' || vlrtot::float8 FROM vendas.vnditns WHERE cod = {}", a)),
        "30|29"
    );
    EXPECT_EQ(Totais(v), "35|34|34");
    r = Request("pdv.alteraritemvalor", {{"coditm", a}, {"codvnd", v}, {"vlrunit", 12}});
    EXPECT_ANSWER(r, "success", "Valor do item alterado");
    EXPECT_EQ(r["data"]["vlrtot"], 35.0);
    EXPECT_EQ(Totais(v), "41|40|40");

    // The line number is right but it is sent with another sale's number. Both commands must look
    // for the pair, or a wrong request could change a line of a sale it does not name.
    const int outra = Venda();
    EXPECT_ANSWER(
        Request("pdv.removeritem", {{"coditm", a}, {"codvnd", outra}}), "error", "Item não encontrado para remoção"
    );
    EXPECT_ANSWER(
        Request("pdv.alteraritemqtde", {{"coditm", a}, {"codvnd", outra}, {"qtde", 1}}),
        "error",
        "Item não encontrado na venda"
    );
    r = Request("pdv.removeritem", {{"coditm", a}, {"codvnd", v}});
    EXPECT_ANSWER(r, "success", "Item removido com sucesso");
    EXPECT_EQ(r["data"]["afetados"], 1);
    EXPECT_EQ(Totais(v), "5|5|5");
    Request("pdv.removeritem", {{"coditm", b}, {"codvnd", v}});
    // With no items left the totals are 0 rather than NULL; concat_ws skips NULLs, so a NULL would
    // shorten the string instead of showing as 0.
    EXPECT_EQ(Totais(v), "0|0|0");

    // A failing recalculation never fails the item change; the header lags behind.
    Script(R"sql(
CREATE FUNCTION public.recusar_totais() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.vlrtotbrt IS DISTINCT FROM OLD.vlrtotbrt THEN RAISE EXCEPTION 'totais recusados'; END IF;
    RETURN NEW;
END $$;
CREATE TRIGGER tg_recusar BEFORE UPDATE ON vendas.vnd FOR EACH ROW EXECUTE FUNCTION public.recusar_totais();
)sql");
    // The trigger raises just when the header's gross total changes, here from 0 to 10. The helper
    // still expects success, so the error of the recalculation must not undo the insert of the
    // line: the item exists afterwards while the header keeps its old zeros.
    Item(v, 7, 1, 10);
    EXPECT_EQ(Totais(v), "0|0|0");
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM vendas.vnditns WHERE codvnd = {}", v)), "1");
}

// Covers the sales list with its filters and pages, the items of a sale and the reading of one
// sale with its fiscal documents. Numbers are given by hand in the script so that searches and
// pages have known results.
TEST_F(TPdv, ReadingAndListing) {
    // Company 1 gets seven sales in different statuses, company 2 gets 250 for the page limits,
    // and sale 107 belongs to company 3, which must stay out of reach. Sale 101 has one line of an
    // existing product and one of product 555, which does not exist.
    Script(R"sql(
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc, codcli, codfun, obs, dtafch) VALUES
  (101, 1, 'A', CURRENT_DATE - 3, 5, 4, NULL, NULL),
  (102, 1, 'O', CURRENT_DATE - 3, NULL, NULL, 'orçamento', NULL),
  (103, 1, 'F', CURRENT_DATE, NULL, NULL, NULL, now()),
  (104, 1, 'F', CURRENT_DATE - 1, NULL, NULL, NULL, now()),
  (105, 1, 'C', CURRENT_DATE, NULL, NULL, 'mesa 12', NULL),
  (106, 1, 'L', CURRENT_DATE - 1, NULL, NULL, NULL, NULL),
  (112, 1, 'C', CURRENT_DATE - 5, NULL, NULL, NULL, NULL),
  (107, 3, 'A', CURRENT_DATE, NULL, NULL, NULL, NULL);
INSERT INTO vendas.vnd (cod, codemp, stavnd) SELECT 2000 + g, 2, 'A' FROM generate_series(1, 250) g;
INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtot, vlrtotb, codund) VALUES
  (101, 7, 2, 10.5, 21, 21, 2), (101, 555, 1, 1, 1, 1, NULL), (107, 10, 1, 3, 3, 3, NULL);
-- Sale 101 holds two live documents, as a database made before the one-document rule may.
DROP INDEX nfe.uq_nfe_venda_viva;
INSERT INTO nfe.nfe (idemp, idvnd, mod, nnf, situacao, cstat, status) VALUES
  (1, 101, '65', 10, 'Autorizada', 100, 'A'), (1, 101, '65', 11, 'Cancelada', 101, 'A'),
  (1, 101, '55', 12, NULL, NULL, 'L'), (1, 101, '55', 13, NULL, NULL, NULL);
)sql");
    // The search for 12 finds sale 112 by its number and sale 105 by its note, both cancelled, so
    // a search is not narrowed by status. A limit of 500 is cut to 200, a limit of 0 becomes 50,
    // and a negative offset counts from the start. From offset 240 of 250, 10 rows remain. The
    // total in the text is the count before the page is cut. Another group's sale answers as
    // missing or as empty, without telling that it exists.
    const TPdvCase cases[] = {
        {"default filter", "pdv.listarvendas", {}, "success", "4 de 4 pedidos"},
        {"every status", "pdv.listarvendas", {{"status", "todos"}}, "success", "7 de 7 pedidos"},
        {"one status, lower-case", "pdv.listarvendas", {{"status", " f "}}, "success", "2 de 2 pedidos"},
        {"a search covers every status", "pdv.listarvendas", {{"busca", "12"}}, "success", "2 de 2 pedidos"},
        {"search by customer", "pdv.listarvendas", {{"busca", "CINCO"}}, "success", "1 de 1 pedidos"},
        {"period",
         "pdv.listarvendas",
         {{"status", "TODOS"}, {"dtainicio", "2000-01-01"}, {"dtafim", "1999-01-01"}},
         "success",
         "0 de 0 pedidos"},
        {"limit above 200", "pdv.listarvendas", {{"codemp", 2}, {"limite", 500}}, "success", "200 de 250 pedidos"},
        {"limit 0 and a negative offset",
         "pdv.listarvendas",
         {{"codemp", 2}, {"limite", 0}, {"offset", -5}},
         "success",
         "50 de 250 pedidos"},
        {"last page", "pdv.listarvendas", {{"codemp", 2}, {"offset", 240}}, "success", "10 de 250 pedidos"},
        {"another group's company",
         "pdv.listarvendas",
         {{"codemp", 3}},
         "error",
         "Erro ao listar vendas: Usuário não possui acesso à empresa selecionada"},
        {"items without sale", "pdv.listaritens", {}, "error", "codvnd é obrigatório"},
        {"items skip a missing product", "pdv.listaritens", {{"codvnd", 101}}, "success", "1 itens"},
        {"items of another group's sale", "pdv.listaritens", {{"codvnd", 107}}, "success", "0 itens"},
        {"another company's sale", "pdv.obtervenda", {{"codvnd", 107}}, "error", "Venda não encontrada"},
        {"sale without number", "pdv.obtervenda", {}, "error", "Código da venda é obrigatório"},
    };
    ExpectCases(cases);

    ordered_json r = Request("pdv.listarvendas", {{"busca", "101"}});
    ASSERT_EQ(r["data"]["vendas"].size(), 1u);
    const ordered_json& row = r["data"]["vendas"][0];
    EXPECT_EQ(row["nomecli"], "Cliente Cinco");
    EXPECT_EQ(row["nomevend"], "Vendedora Quatro");
    // The list counts the stored lines, including the one whose product is missing. The items
    // command and the reading of the sale join the product and therefore report 1 for the same
    // sale.
    EXPECT_EQ(row["qtditns"], 2);
    EXPECT_EQ(row["dtafch"], "");
    // Order date and closing date have different shapes: the former carries a time of midnight
    // after its ten characters, the latter is the date alone, or an empty text for a sale not yet
    // closed.
    EXPECT_EQ(row["data_pedido"].get<std::string>().substr(10), " 00:00:00");
    r = Request("pdv.listarvendas", {{"status", "F"}});
    EXPECT_EQ(r["data"]["vendas"][0]["dtafch"].get<std::string>().size(), 10u);

    r = Request("pdv.obtervenda", {{"codvnd", 101}});
    EXPECT_ANSWER(r, "success", "Venda 101 com 1 item(ns)");
    // The documents are read only when the request asks for them. The field conferencia_fiscal is
    // in the answer either way, so a caller cannot tell from it whether the list was requested.
    EXPECT_FALSE(r["data"].contains("fiscal_documentos"));
    EXPECT_EQ(r["data"]["conferencia_fiscal"], 1);
    EXPECT_EQ(r["data"]["ambiente_fiscal"], 2);
    EXPECT_EQ(r["data"]["nomecli"], "Cliente Cinco");
    EXPECT_EQ(r["data"]["cliente_cpf"], "");
    EXPECT_EQ(r["data"]["itens"][0]["codund"], "CX");
    EXPECT_EQ(r["data"]["itens"][0]["codbrras"], "7890000000007");
    r = Request("pdv.obtervenda", {{"codvnd", 101}, {"conferencia_fiscal", true}});
    // Of the four documents, number 11 is left out because its situation is cancelled, although
    // its status is still A, and number 12 because of its status L. Number 13 has a NULL status
    // and a NULL situation: it is kept, comes first, and its situation reads as an empty text. A
    // filter written as a plain comparison with status would lose it.
    ASSERT_EQ(r["data"]["fiscal_documentos"].size(), 2u);
    EXPECT_EQ(r["data"]["fiscal_documentos"][0]["nnf"], 13);
    EXPECT_EQ(r["data"]["fiscal_documentos"][0]["situacao"], "");
    EXPECT_EQ(r["data"]["fiscal_documentos"][1]["cstat"], 100);
}

// Four open sales differ in register and session: two at register 1 in session 1, one at register
// 1 in session 2 and one at register 2. The counts below depend on exactly that layout, so another
// sale opened before them would change the expected numbers.
TEST_F(TPdv, OpenTicketsAndNotes) {
    const int a = Venda({{"codcli", 5}});
    const int b = Venda();
    Venda({{"codctrlcx", 2}});
    Venda({{"codcx", 2}});
    // This is the text a split writes into the new sale's note. The list of open tickets leaves
    // out a sale carrying it, so register 1 shows 2 tickets instead of 3, and with session 1 given
    // only the first sale remains.
    EXPECT_ANSWER(
        Request("pdv.atualizarobsvenda", {{"codvnd", b}, {"obs", " Divisão da venda #1 "}}),
        "success",
        "Observação atualizada"
    );
    EXPECT_ANSWER(Request("pdv.listarvendasabertas", {{"codcx", 1}}), "success", "2 ficha(s) aberta(s)");
    ordered_json r = Request("pdv.listarvendasabertas", {{"codcx", 1}, {"codctrlcx", 1}});
    EXPECT_ANSWER(r, "success", "1 ficha(s) aberta(s)");
    EXPECT_EQ(r["data"]["fichas"][0]["cod"], a);
    EXPECT_EQ(r["data"]["fichas"][0]["nomecli"], "Cliente Cinco");
    // The opening time is cut to five characters, hours and minutes, for display.
    EXPECT_EQ(r["data"]["fichas"][0]["hrslnc"].get<std::string>().size(), 5u);
    EXPECT_ANSWER(Request("pdv.listarvendasabertas", {{"codcx", 2}}), "success", "1 ficha(s) aberta(s)");
    EXPECT_ANSWER(Request("pdv.listarvendasabertas"), "error", "codcx é obrigatório");

    Parametros();
    // A finished sale no longer takes a note. The parameters are inserted just before it because
    // finishing needs them; the listing above does not.
    const int f = VendaFinalizada();
    const TPdvCase cases[] = {
        {"finished sale",
         "pdv.atualizarobsvenda",
         {{"codvnd", f}, {"obs", "x"}},
         "error",
         "Venda não encontrada ou já fechada"},
        {"no sale", "pdv.atualizarobsvenda", {{"obs", "x"}}, "error", "codvnd é obrigatório"},
    };
    ExpectCases(cases);
    // A request without obs is not refused: it clears the note.
    r = Request("pdv.atualizarobsvenda", {{"codvnd", a}});
    EXPECT_EQ(r["data"]["obs"], "");
    EXPECT_EQ(Sql(fmt::format("SELECT obs FROM vendas.vnd WHERE cod = {}", a)), "");
}

// Goes from refusals to successes on purpose. Sale v0, of 100.00, is used for most refusals and
// must stay open with nothing posted, because it is finished near the end with plain cash to show
// that no refusal left a trace. The other sales prepared here each carry one special condition: an
// item discount or instalments already entered.
TEST_F(TPdv, FinishingSortsPaymentsIntoClasses) {
    const int v0 = Venda();
    Item(v0, 7, 1, 100);
    const ordered_json cash = {{{"idforma", 1}, {"valor", 100}}};
    // Run before Parametros: without the company's row there are no classes to sort the payments
    // into, so finishing is refused rather than treating the payments as cash.
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", {{"codvnd", v0}, {"pagamentos", cash}}),
        "error",
        "Parâmetros PDV não encontrados para a empresa 1"
    );
    Parametros();
    const int comDesconto = Venda();
    // One unit at 100 with a discount of 1, so the amount to be paid is 99.00. The cases using
    // this sale check that both the shortfall and the largest sale discount are measured from
    // 99.00 and not from 100.00.
    Item(comDesconto, 7, 1, 100, 1);
    // A ticket's own instalments (entered as an order's are) must add up to what was sold.
    const int comPlano = Venda();
    Item(comPlano, 7, 1, 100);
    Script(fmt::format(
        "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot) VALUES ({0}, 2, 100), ({0}, 2, 100)", comPlano
    ));
    // An order's plan of the whole total, finished at the register, would post the sale twice; one past the cap of
    // instalments is refused as the order's own finish refuses it.
    const int planoInteiro = Venda();
    Item(planoInteiro, 7, 1, 100);
    Script(fmt::format(
        "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot) VALUES ({0}, NULL, 60), ({0}, 2, 40)",
        planoInteiro
    ));
    const int milParcelas = Venda();
    // 1001 instalments of 0.10 come to 100.10, which is also above the sale. The answer expected
    // below names the count, so the cap on the number of instalments is checked before their sum.
    Item(milParcelas, 7, 1, 100);
    Script(fmt::format(
        "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot) SELECT {}, 2, 0.10 FROM generate_series(1, "
        "1001)",
        milParcelas
    ));
    // Amounts are compared to the cent: 99.99 is short of 100.00, and 50 by PIX with 50.01 by card
    // is too much. Which message comes out depends on the classes present: an excess with boleto
    // or carteira has its own text, an excess from cards and PIX alone has another, and both count
    // without regard to how much cash is beside them. Instalments already entered are added to the
    // payments, so a plan of 200.00 with 100.00 in cash is reported as 300.00.
    const TPdvCase cases[] = {
        {"no sale", "pdv.finalizarvenda", {{"pagamentos", cash}}, "error", "Código da venda é obrigatório"},
        {"no payments",
         "pdv.finalizarvenda",
         {{"codvnd", v0}},
         "error",
         "Pagamentos são obrigatórios para finalizar a venda"},
        {"payments not an array",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", "1"}},
         "error",
         "Pagamentos são obrigatórios para finalizar a venda"},
        {"empty payments",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", ordered_json::array()}},
         "error",
         "Informe ao menos uma forma de pagamento"},
        {"missing sale",
         "pdv.finalizarvenda",
         {{"codvnd", 9999}, {"pagamentos", cash}},
         "error",
         "Venda não encontrada ou já finalizada"},
        // Read as sent or refused: a method or amount of another type would be read as none and post nothing.
        {"method sent as text",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", "1"}, {"valor", 100}}}}},
         "error",
         "Erro ao finalizar venda: Valor inválido em \"idforma\""},
        {"a boleto due before the sale",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 1}, {"valor", 100}, {"dtavnc", "2000-01-01"}}}}},
         "error",
         "Erro ao finalizar venda: Vencimento 2000-01-01 anterior à data da venda: nada foi lançado"},
        {"amount sent as text",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 1}, {"valor", "100"}}}}},
         "error",
         "Erro ao finalizar venda: Valor inválido em \"valor\""},
        {"payment that is no object",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", ordered_json::array({"1:100"})}},
         "error",
         "Erro ao finalizar venda: Valor inválido em \"pagamentos\""},
        {"paid without a method",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"valor", 100}}}}},
         "error",
         "Erro ao finalizar venda: Forma de pagamento é obrigatória"},
        {"cash paid with two methods",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 1}, {"valor", 50}}, {{"idforma", 7}, {"valor", 50}}}}},
         "error",
         "Erro ao finalizar venda: Informe uma única forma de pagamento em dinheiro"},
        // What the customer will owe never goes above the sale: a boleto line sent twice, or a card and the
        // customer's account together above the total, bill nothing.
        {"a boleto line sent twice",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 2}, {"valor", 100}}, {{"idforma", 2}, {"valor", 100}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos de R$ 200.00 acima do total da venda (R$ 100.00) com boleto ou "
         "carteira: nada foi lançado"},
        {"card and account above the total",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 3}, {"valor", 50}}, {{"idforma", 5}, {"valor", 60}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos de R$ 110.00 acima do total da venda (R$ 100.00) com boleto ou "
         "carteira: nada foi lançado"},
        // The register gets the whole total: payments short of it would post money that never came in.
        {"payments short of the total",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"codfrmpgto", 6}, {"valor", 60}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos de R$ 60.00 abaixo do total da venda (R$ 100.00): nada foi lançado"},
        {"one cent short",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 1}, {"valor", 99.99}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos de R$ 99.99 abaixo do total da venda (R$ 100.00): nada foi lançado"},
        // The total is net of the items' discounts.
        {"one cent short of the net of an item discount",
         "pdv.finalizarvenda",
         {{"codvnd", comDesconto}, {"pagamentos", {{{"idforma", 3}, {"valor", 98.99}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos de R$ 98.99 abaixo do total da venda (R$ 99.00): nada foi lançado"},
        {"a discount above the net of an item discount",
         "pdv.finalizarvenda",
         {{"codvnd", comDesconto}, {"pagamentos", cash}, {"dsctotvlr", 99.01}},
         "error",
         "Erro ao finalizar venda: Desconto de R$ 99.01 acima do total da venda (R$ 99.00): nada foi lançado"},
        // Change comes only out of cash: a card or PIX line above the total is money that never existed.
        {"a debit card above the total beside cash",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 1}, {"valor", 10}}, {{"idforma", 4}, {"valor", 120}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos em cartão ou PIX de R$ 120.00 acima do total da venda (R$ 100.00): o "
         "troco sai só do dinheiro, nada foi lançado"},
        {"a credit card of ten times the total",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 3}, {"valor", 1000}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos em cartão ou PIX de R$ 1000.00 acima do total da venda (R$ 100.00): o "
         "troco sai só do dinheiro, nada foi lançado"},
        {"PIX and a card one cent above the total",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", {{{"idforma", 6}, {"valor", 50}}, {{"idforma", 3}, {"valor", 50.01}}}}},
         "error",
         "Erro ao finalizar venda: Pagamentos em cartão ou PIX de R$ 100.01 acima do total da venda (R$ 100.00): o "
         "troco sai só do dinheiro, nada foi lançado"},
        // A discount above the sale would post a negative sale to the register.
        {"a discount far above the sale",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", cash}, {"dsctotvlr", 1000000}},
         "error",
         "Erro ao finalizar venda: Desconto de R$ 1000000.00 acima do total da venda (R$ 100.00): nada foi lançado"},
        {"a discount one cent above the sale",
         "pdv.finalizarvenda",
         {{"codvnd", v0}, {"pagamentos", cash}, {"dsctotvlr", 100.01}},
         "error",
         "Erro ao finalizar venda: Desconto de R$ 100.01 acima do total da venda (R$ 100.00): nada foi lançado"},
        {"a plan of twice the sale",
         "pdv.finalizarvenda",
         {{"codvnd", comPlano}, {"pagamentos", cash}},
         "error",
         "Erro ao finalizar venda: Valor das parcelas e pagamentos (R$ 300.00) acima do total da venda (R$ 100.00): "
         "nada foi lançado"},
        {"a plan of the whole total beside the payments",
         "pdv.finalizarvenda",
         {{"codvnd", planoInteiro}, {"pagamentos", cash}},
         "error",
         "Erro ao finalizar venda: Valor das parcelas e pagamentos (R$ 200.00) acima do total da venda (R$ 100.00): "
         "nada foi lançado"},
        {"instalments past the cap",
         "pdv.finalizarvenda",
         {{"codvnd", milParcelas}, {"pagamentos", cash}},
         "error",
         "Erro ao finalizar venda: Pedido com 1001 parcelas excede o máximo de 1000 parcelas"},
    };
    // Must exist before the cases run. Form 7 belongs to none of the five classes set by
    // Parametros, so it counts as cash like form 1, and the two together make the "two cash
    // methods" case.
    Sql("INSERT INTO financeiro.tb003 (id, nome) VALUES (7, 'CHEQUE')");
    ExpectCases(cases);
    // Still open and without a cash statement line after the whole table, although many of the
    // cases named this sale.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT stavnd || (SELECT count(*) FROM vendas.extrcx x WHERE x.codvnd = v.cod) FROM vendas.vnd v "
            "WHERE cod = {}",
            v0
        )),
        "A0"
    );
    // The two instalments entered beforehand are still there, unchanged. A refusal must neither
    // remove the plan nor leave a payment line added to it.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', stavnd, (SELECT string_agg(x.vlrtot::numeric(18, 2)::text, ',') FROM "
            "vendas.extrcxfrmpgto x WHERE x.codvnd = v.cod), (SELECT count(*) FROM vendas.extrcx x WHERE x.codvnd = "
            "v.cod), (SELECT count(*) FROM financeiro.tb001 t WHERE t.idvnd = v.cod)) FROM vendas.vnd v WHERE cod = {}",
            comPlano
        )),
        "A|100.00,100.00|0|0"
    );
    // The fields are status, instalment lines, cash statement lines, drawer payment lines and
    // receivables. Only the instalments prepared above may remain: 2 for one sale and 1001 for the
    // other.
    for (const auto& [venda, linhas] : {std::pair{planoInteiro, "A|2|0|0|0"}, std::pair{milParcelas, "A|1001|0|0|0"}})
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', stavnd, (SELECT count(*) FROM vendas.extrcxfrmpgto x WHERE x.codvnd = v.cod), "
                "(SELECT count(*) FROM vendas.extrcx x WHERE x.codvnd = v.cod), (SELECT count(*) FROM "
                "vendas.extrcaixafrmpgto y WHERE y.codvnd = v.cod), (SELECT count(*) FROM financeiro.tb001 t WHERE "
                "t.idvnd = v.cod)) FROM vendas.vnd v WHERE cod = {}",
                venda
            )),
            linhas
        );

    // Desconto is the discount on the whole sale, sent with the finishing, while ItemDiscount is
    // given to the line when it is added. Total is what remains after both.
    struct TFim {
        std::string_view Name;
        ordered_json Pagamentos;
        double Desconto;
        double Total;
        std::string_view Lines;  // form:amount of the payment lines
        double ItemDiscount = 0;
    };
    // Each sale is one unit at 100. Cash 50 with 60 on account is 10 above the total, so the cash
    // line is stored as 40.00. When a card covers the total, cash falls to 0 and no line is stored
    // for it. Discounts add up: 100 less 1 on the item and 10 on the sale leaves 89. A negative
    // discount counts as none, so it cannot raise the total.
    const TFim fins[] = {
        {"change from cash", {{{"idforma", 1}, {"valor", 120}}}, 0, 100, "1:100.00"},
        {"cash and credit",
         {{{"idforma", 1}, {"valor", 50}}, {{"idforma", 3}, {"valor", 70}}},
         0,
         100,
         "1:30.00,3:70.00"},
        {"card pays the whole total, cash falls to 0",
         {{{"idforma", 1}, {"valor", 10}}, {{"idforma", 4}, {"valor", 100}}},
         0,
         100,
         "4:100.00"},
        {"pix by codfrmpgto", {{{"codfrmpgto", 6}, {"valor", 100}}}, 0, 100, "6:100.00"},
        {"discount", {{{"idforma", 5}, {"valor", 90}}}, 10, 90, "5:90.00"},
        {"account sale with change from cash",
         {{{"idforma", 1}, {"valor", 50}}, {{"idforma", 5}, {"valor", 60}}},
         0,
         100,
         "1:40.00,5:60.00"},
        {"negative discount keeps the total", {{{"idforma", 1}, {"valor", 100}}}, -5, 100, "1:100.00"},
        {"item discount", {{{"idforma", 3}, {"valor", 99}}}, 0, 99, "3:99.00", 1},
        {"item discount, change from the gross paid in cash", {{{"idforma", 1}, {"valor", 100}}}, 0, 99, "1:99.00", 1},
        {"item and sale discounts", {{{"codfrmpgto", 6}, {"valor", 89}}}, 10, 89, "6:89.00", 1},
    };
    for (const TFim& c : fins) {
        SCOPED_TRACE(c.Name);
        const int v = Venda();
        Item(v, 7, 1, 100, c.ItemDiscount);
        const ordered_json r =
            Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", c.Pagamentos}, {"dsctotvlr", c.Desconto}});
        EXPECT_ANSWER(r, "success", fmt::format("Venda {} finalizada com sucesso | Total: R$ {:.2f}", v, c.Total));
        EXPECT_EQ(r["data"]["vlrtotfch"], c.Total);
        EXPECT_EQ(r["data"]["stavnd"], "F");
        // None of these payments is a boleto, so the list of boleto receivables comes back empty,
        // but it is still present in the answer.
        EXPECT_EQ(r["data"]["idsboleto"], "");
        // Lines are ordered by form, not by the order of the request, so the expected text must
        // list the lower form number first. A missing form would show as 0.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT string_agg(COALESCE(codfrmpgto, 0) || ':' || vlrtot::numeric(18, 2), ',' ORDER BY "
                "COALESCE(codfrmpgto, 0)) FROM vendas.extrcxfrmpgto WHERE codvnd = {}",
                v
            )),
            c.Lines
        );
        // One cash statement line in session 1 and no drawer line without a form of payment. The
        // second count guards against an amount whose method was lost on the way to the drawer.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', stavnd, vlrtotfch::float8, dtafch IS NOT NULL, (SELECT count(*) FROM "
                "vendas.extrcx x WHERE x.codvnd = v.cod AND x.codctrlcx = 1), (SELECT count(*) FROM "
                "vendas.extrcaixafrmpgto y WHERE y.codvnd = v.cod AND y.codfrmpgto IS NULL)) FROM vendas.vnd v "
                "WHERE cod = {}",
                v
            )),
            fmt::format("F|{}|t|1|0", c.Total)
        );
        // The cash statement line: gross, every discount, and the net the payments cover.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', vlrtot::float8, vlrdsc::float8, vlrtotliq::float8) FROM vendas.extrcx "
                "WHERE codvnd = {}",
                v
            )),
            fmt::format("100|{}|{}", 100 - c.Total, c.Total)
        );
    }
    // The closing function refuses payments short of the total whoever calls it.
    const int direta = Venda();
    Item(direta, 7, 2, 10, 1);
    // Calls the database function directly, without the command's own checks in front. The sale is
    // 2 × 10 less 1, which is 19, so 18.99 is a cent short. The failed call must leave the sale
    // open, since the next statement finishes the same sale with the exact amount.
    EXPECT_ANY_THROW(
        Sql(fmt::format("SELECT vendas.f_fnlvnd(1, 1, {}, 1, CURRENT_DATE, '', 0, 18.99, 0, 0, 0, 0, 0, 0)", direta))
    );
    Sql(fmt::format("SELECT vendas.f_fnlvnd(1, 1, {}, 1, CURRENT_DATE, '', 0, 19, 0, 0, 0, 0, 0, 0)", direta));
    EXPECT_EQ(Sql(fmt::format("SELECT stavnd || vlrtotfch::float8 FROM vendas.vnd WHERE cod = {}", direta)), "F19");
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", {{"codvnd", v0}, {"pagamentos", cash}}),
        "success",
        fmt::format("Venda {} finalizada com sucesso | Total: R$ 100.00", v0)
    );
    // Sent again unchanged after it succeeded, as a repeated click would do. The sale is no longer
    // open, so it is refused and not posted twice.
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", {{"codvnd", v0}, {"pagamentos", cash}}),
        "error",
        "Venda não encontrada ou já finalizada"
    );
    // The closing function's own refusal: the register has no open session.
    Sql("UPDATE vendas.ctrlcx SET status = 'F' WHERE cod = 1");
    // A sale can still be opened while its session is closed; the missing session is noticed only
    // on finishing, by the database function. That is why the answer is checked in two parts, the
    // command's prefix and the function's text.
    const int semSessao = Venda();
    ExpectRaised(
        Request("pdv.finalizarvenda", {{"codvnd", semSessao}, {"pagamentos", cash}}),
        "Erro ao finalizar venda: ",
        "Caixa 1 sem sessão aberta"
    );
    // The error came from inside the closing function, and the sale is open as before.
    EXPECT_EQ(Sql(fmt::format("SELECT stavnd FROM vendas.vnd WHERE cod = {}", semSessao)), "A");
}

// Follows a due date into the three places that hold it: the sale's payment line, the drawer's
// payment line and the receivable. It also shows what remains when one of these updates fails.
TEST_F(TPdv, BoletoDueDates) {
    Parametros();
    // {0} occurs several times, so one sale number fills the whole query. The text is not a
    // compile-time constant, hence fmt::runtime where it is used. The third field joins due date,
    // document type and amount of the receivable.
    const std::string lines =
        "SELECT concat_ws('|', (SELECT string_agg(dtavnc::text, ',') FROM vendas.extrcxfrmpgto WHERE codvnd = {0} AND "
        "codfrmpgto = 2), (SELECT string_agg(dtavnc::text, ',') FROM vendas.extrcaixafrmpgto WHERE codvnd = {0} AND "
        "codfrmpgto = 2), (SELECT string_agg(dtavnc::text || ':' || idtipdoc || ':' || vlr, ',') FROM "
        "financeiro.tb001 WHERE idvnd = {0}))";
    const int v = Venda();
    Item(v, 7, 1, 100);
    // Two boleto entries, 60 with a date and 40 without, become a single boleto of 100.00. The
    // entry without a date does not clear the one that was given.
    ordered_json r = Request(
        "pdv.finalizarvenda",
        {{"codvnd", v},
         {"pagamentos", {{{"idforma", 2}, {"valor", 60}, {"dtavnc", "2027-03-10"}}, {{"idforma", 2}, {"valor", 40}}}}}
    );
    EXPECT_ANSWER(r, "success", fmt::format("Venda {} finalizada com sucesso | Total: R$ 100.00", v));
    // The answer gives the id of the receivable that was created, so a caller can go on to that
    // boleto without searching for it.
    EXPECT_EQ(r["data"]["idsboleto"], Sql(fmt::format("SELECT id::text FROM financeiro.tb001 WHERE idvnd = {}", v)));
    EXPECT_EQ(Sql(fmt::format(fmt::runtime(lines), v)), "2027-03-10|2027-03-10|2027-03-10:2:100.00");

    // The three updates stop at the first failure, which does not fail the finishing.
    Script(R"sql(
CREATE FUNCTION public.recusar_venc() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'recusado'; END $$;
CREATE TRIGGER tg_recusar BEFORE UPDATE ON vendas.extrcaixafrmpgto FOR EACH ROW EXECUTE FUNCTION public.recusar_venc();
)sql");
    const int w = Venda();
    Item(w, 7, 1, 100);
    r = Request(
        "pdv.finalizarvenda",
        {{"codvnd", w}, {"pagamentos", {{{"idforma", 2}, {"valor", 100}, {"dtavnc", "2027-05-01"}}}}}
    );
    EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    // Computed by the database and not by the test, so it uses the same current date as the
    // closing function. The 30 days are those stored by Parametros.
    const std::string padrao = Sql("SELECT (CURRENT_DATE + 30)::text");
    // The payment line was updated first and has the requested date. The drawer line's update
    // raised the error, and the receivable's was not tried, so both still have the default date
    // that finishing gave them.
    EXPECT_EQ(Sql(fmt::format(fmt::runtime(lines), w)), fmt::format("2027-05-01|{0}|{0}:2:100.00", padrao));

    // A company whose boleto class is not configured: an entry of id 0 would be a boleto naming no method, so it is
    // refused and nothing is posted.
    Sql("UPDATE vendas.parametros SET idtipcnt_bol = NULL");
    const int x = Venda();
    Item(x, 7, 1, 100);
    // Without an id the entry reads as 0, and the cleared boleto class reads as 0 too, so the
    // sorting alone would call this a boleto. The command therefore has to check for a method
    // before it posts.
    r = Request("pdv.finalizarvenda", {{"codvnd", x}, {"pagamentos", {{{"valor", 100}, {"dtavnc", "2027-06-01"}}}}});
    EXPECT_ANSWER(r, "error", "Erro ao finalizar venda: Forma de pagamento é obrigatória");
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', stavnd, (SELECT count(*) FROM financeiro.tb001 WHERE idvnd = {0})) FROM vendas.vnd "
            "WHERE cod = {0}",
            x
        )),
        "A|0"
    );
}

// The boleto's due date is written in the sale's transaction: a row it must wait for past the bound of a command's
// lock waits fails the sale whole (answered busy, nothing posted), never a sale answered closed without its due date.
TEST_F(TPdv, ABoletoDueDateHeldPastTheLockWaitFailsTheSaleWhole) {
    Parametros();
    // The test gives up its lock only after the answer has arrived, on the same thread, so without
    // a bound on the wait the request would block for good. The low value also keeps the test
    // short.
    ServerConfig().LockWaitTimeout = 1;
    // The payment lines' due date waits for a row the test holds.
    Script(R"sql(
CREATE TABLE public.trava_vencimento (id int PRIMARY KEY);
INSERT INTO public.trava_vencimento VALUES (1);
CREATE FUNCTION public.esperar_trava_vencimento() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN PERFORM 1 FROM public.trava_vencimento WHERE id = 1 FOR UPDATE; RETURN NEW; END $$;
CREATE TRIGGER tg_esperar_trava BEFORE UPDATE ON vendas.extrcxfrmpgto FOR EACH ROW
EXECUTE FUNCTION public.esperar_trava_vencimento();
)sql");
    const int v = Venda();
    Item(v, 7, 1, 100);
    const ordered_json fechar = {
        {"codvnd", v}, {"pagamentos", {{{"idforma", 2}, {"valor", 100}, {"dtavnc", "2027-03-10"}}}}};
    // A sale without receivables makes string_agg return NULL, which concat_ws skips together with
    // its separator. So "A" alone means open with nothing posted, and "F|2027-03-10" means
    // finished with one receivable due on that day.
    const std::string postado = fmt::format(
        "SELECT concat_ws('|', stavnd, (SELECT string_agg(dtavnc::text, ',') FROM financeiro.tb001 WHERE idvnd = {0})) "
        "FROM vendas.vnd WHERE cod = {0}",
        v
    );
    // A separate connection is needed because row locks hold between transactions: the trigger's
    // FOR UPDATE has to meet a lock that belongs to somebody else.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec("SELECT 1 FROM public.trava_vencimento WHERE id = 1 FOR UPDATE");
    const ordered_json r = Request("pdv.finalizarvenda", fechar);
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    EXPECT_NE(r.value("message", "").find("Servidor ocupado: o registro está bloqueado"), std::string::npos)
        << r.dump();
    // The update that waited comes after the sale was closed and the receivable created within the
    // same transaction. Seeing neither here shows that the timeout rolled back the whole
    // finishing.
    EXPECT_EQ(Sql(postado), "A");
    trava->Exec("COMMIT");
    // The same request succeeds once the row is free, so the busy answer left nothing that would
    // block or double the second attempt.
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", fechar),
        "success",
        fmt::format("Venda {} finalizada com sucesso | Total: R$ 100.00", v)
    );
    EXPECT_EQ(Sql(postado), "F|2027-03-10");
}

// An open sale is cancelled with its number alone. A finished one also needs a stock location and
// an entry document, since goods go back into stock. The refusals are run between finishing and
// cancelling, and the lines are compared afterwards to show that nothing changed.
TEST_F(TPdv, Cancelling) {
    Parametros();
    const int aberta = Venda();
    Item(aberta, 7, 2, 10);
    ordered_json r = Request("pdv.cancelarvenda", {{"codvnd", aberta}});
    EXPECT_ANSWER(r, "success", fmt::format("Venda {} cancelada com sucesso", aberta));
    EXPECT_EQ(r["data"]["stavnd_anterior"], "A");

    // Product 7 is under stock control and product 8 is not: 3 × 10 plus 70 makes the 100 paid by
    // boleto. One sale thus covers both kinds of item and a receivable.
    const int v = Venda();
    const int estoque = Item(v, 7, 3, 10);
    Item(v, 8, 1, 70);
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", {{{"idforma", 2}, {"valor", 100}}}}}),
        "success",
        fmt::format("Venda {} finalizada com sucesso | Total: R$ 100.00", v)
    );
    // The first cancelled sale serves the "already cancelled" cases and the finished one the rest.
    // A finished sale refuses new lines as well as changes to its lines, whichever command is
    // used. Location and document are asked for separately, so each is left out once.
    const TPdvCase cases[] = {
        {"no number", "pdv.cancelarvenda", {}, "error", "Código da venda é obrigatório"},
        {"missing", "pdv.cancelarvenda", {{"codvnd", 9999}}, "error", "Venda não encontrada"},
        {"cancelled", "pdv.cancelarvenda", {{"codvnd", aberta}}, "error", "Venda já está cancelada"},
        {"item into a cancelled sale",
         "pdv.adicionaritem",
         {{"codvnd", aberta}, {"codprod", 7}, {"vlrunit", 10}},
         "error",
         "Venda cancelada não pode receber itens"},
        // a finished sale's lines are what was paid and taken from stock
        {"item into a finished sale",
         "pdv.adicionaritem",
         {{"codvnd", v}, {"codprod", 7}, {"vlrunit", 10}},
         "error",
         "Venda finalizada não pode receber itens"},
        {"quantity of a finished sale",
         "pdv.alteraritemqtde",
         {{"codvnd", v}, {"coditm", estoque}, {"qtde", 9}},
         "error",
         "Venda finalizada não pode ter itens alterados"},
        {"price of a finished sale",
         "pdv.alteraritemvalor",
         {{"codvnd", v}, {"coditm", estoque}, {"vlrunit", 1}},
         "error",
         "Erro ao alterar valor: Venda finalizada não pode ter itens alterados"},
        {"line of a finished sale",
         "pdv.removeritem",
         {{"codvnd", v}, {"coditm", estoque}},
         "error",
         "Venda finalizada não pode ter itens removidos"},
        {"finished without location",
         "pdv.cancelarvenda",
         {{"codvnd", v}, {"codentsdavenda", 4}},
         "error",
         "Para cancelar venda finalizada é obrigatório informar codlcstq"},
        {"finished without document",
         "pdv.cancelarvenda",
         {{"codvnd", v}, {"codlcstq", 3}},
         "error",
         "Para cancelar venda finalizada é obrigatório informar codentsdavenda"},
    };
    ExpectCases(cases);
    // Status O is neither open nor finished, and this command does not cancel it. The answer says
    // not found or already cancelled, although the row exists.
    Sql("INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (500, 1, 'O')");
    EXPECT_ANSWER(
        Request("pdv.cancelarvenda", {{"codvnd", 500}, {"codlcstq", 3}}),
        "error",
        "Venda não encontrada ou já cancelada"
    );
    // The refused changes and cancellations left the sale finished with its two lines; the next
    // query checks that quantities and prices are also as sold.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT stavnd || (SELECT count(*) FROM vendas.vnditns WHERE codvnd = {0}) FROM "
            "vendas.vnd WHERE cod = {0}",
            v
        )),
        "F2"
    );
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT string_agg(concat(qtde::float8, 'x', vlrunit::float8), ',' ORDER BY cod) FROM vendas.vnditns "
            "WHERE codvnd = {}",
            v
        )),
        "3x10,1x70"
    );
    // Finishing took the stock-controlled item out (no location configured: location 0).
    EXPECT_EQ(
        Sql("SELECT string_agg(concat_ws('|', codemp, codprd, COALESCE(codlcstq, 0), qtdent::float8, qtdesda::float8, "
            "histcmp), ',') FROM estoque.mvprd"),
        fmt::format("1|7|0|0|3|Venda #{}", v)
    );

    // Location 3 is sent and required, yet the goods return to where finishing took them from,
    // shown as 0 because no location was configured. Putting them into the requested location
    // instead would leave one location short and another over by 3 units.
    r = Request("pdv.cancelarvenda", {{"codvnd", v}, {"codlcstq", 3}, {"codentsdavenda", 4}});
    EXPECT_ANSWER(r, "success", fmt::format("Venda {} cancelada com sucesso", v));
    EXPECT_EQ(r["data"]["stavnd_anterior"], "F");
    // Only the stock-controlled item is put back, where finishing took it from; items go.
    EXPECT_EQ(
        Sql("SELECT string_agg(concat_ws('|', codemp, codprd, COALESCE(codlcstq, 0), codentsdaprd, coduser, codvnd, "
            "iditensvnd, qtdent::float8, qtdesda::float8, histcmp, dtaent = CURRENT_DATE), ',') FROM estoque.mvprd "
            "WHERE qtdent > 0"),
        fmt::format("1|7|0|4|1|{0}|{1}|3|0|Estorno venda #{0}|t", v, estoque)
    );
    // The lines are deleted, but the cash statement still has rows: a sum over none would be NULL
    // and vanish from the text, so 0.00 means that entries cancel each other out. The sale's
    // payment line is kept, and the receivable is marked C rather than removed.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', stavnd, dtadel IS NOT NULL, (SELECT count(*) FROM vendas.vnditns WHERE codvnd = "
            "{0}), (SELECT sum(vlrtotliq) FROM vendas.extrcx WHERE codvnd = {0}), (SELECT count(*) FROM "
            "vendas.extrcxfrmpgto WHERE codvnd = {0}), (SELECT string_agg(status, '') FROM financeiro.tb001 "
            "WHERE idvnd = {0})) FROM vendas.vnd WHERE cod = {0}",
            v
        )),
        "C|t|0|0.00|1|C"
    );
}

// A test connection holds the sale's row lock until both cancellations wait for it, so they meet for certain.
TEST_F(TPdv, ConcurrentCancellationsReverseOnce) {
    Parametros();
    const int v = Venda();
    Item(v, 7, 3, 10);
    // Finished with 3 units of a stock-controlled product, so a cancellation that ran twice would
    // show as 6 units returned instead of 3.
    Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", {{{"idforma", 1}, {"valor", 30}}}}});
    std::unique_ptr<TPgConnection> lock = Tenant.Connect();
    lock->Exec("BEGIN");
    lock->Exec(fmt::format("SELECT 1 FROM vendas.vnd WHERE cod = {} FOR UPDATE", v));

    // Sized before the threads start, so each thread writes to its own element and the vector does
    // not move under them. It is read again only after both have been joined.
    std::vector<std::string> messages(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < messages.size(); ++i)
        threads.emplace_back([&, i] {
            messages[i] = Request(
                              "pdv.cancelarvenda", {{"codvnd", v}, {"codlcstq", 1}, {"codentsdavenda", 1}}
            ).value("message", "");
        });
    // The loop waits until the database reports two sessions waiting for a lock, that is, both
    // cancellations standing at the held row. The deadline of 60 seconds keeps the test from
    // hanging if they do not arrive; the lock is then released all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock'") != "2" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock->Exec("COMMIT");
    for (std::thread& t : threads) t.join();
    // Which of the two wins is not fixed, so both lists are sorted and compared as sets: one
    // success and one refusal.
    std::vector<std::string> expected = {"Venda já está cancelada", fmt::format("Venda {} cancelada com sucesso", v)};
    std::sort(messages.begin(), messages.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(messages, expected);
    // One return movement of 3 units in total. The movement made by finishing has 0 in qtdent, so
    // it adds nothing to the sum and is left out of the count by the filter.
    EXPECT_EQ(Sql("SELECT count(*) FILTER (WHERE qtdent > 0) || '|' || sum(qtdent)::float8 FROM estoque.mvprd"), "1|3");
}

// An item change and a finishing of the same sale at once: whichever takes the sale row first, the other works on
// what it left. A boleto of 10.00 never closes a ticket that an item change brought to 5.00 or 6.00.
TEST_F(TPdv, ItemChangesAndFinishingMeetOnTheSaleRow) {
    Parametros();
    // FinishFirst decides which request is placed first in the queue for the sale row.
    // FinishMessage is a format text with one placeholder, filled with the sale's number or its
    // remaining total, depending on who went first.
    struct TRace {
        std::string_view Name;
        bool FinishFirst;
        std::string_view Command;  // data gets codvnd and the second item's coditm
        ordered_json Data;
        std::string_view ChangeStatus;
        std::string_view FinishStatus;
        std::string_view FinishMessage;  // {} is the sale
        std::string_view Sale;           // status, items, gross total; receivables of the sale
    };
    const std::string_view acima =
        "Erro ao finalizar venda: Pagamentos de R$ 10.00 acima do total da venda (R$ {:.2f}) com boleto ou carteira: "
        "nada foi lançado";
    // Each sale has two lines of 5.00 and a boleto of 10.00. Removing or splitting off one line
    // leaves 5. A price of 1 makes 5 + 1 = 6, and a quantity of 0.2 makes 5 + 0.2 × 5 = 6. In
    // these four the boleto is now above the total and finishing is refused. When finishing goes
    // first, the removal is refused instead and both lines stay.
    const TRace cases[] = {
        {"item removed", false, "pdv.removeritem", ordered_json::object(), "success", "error", acima, "A|1|5|0"},
        {"item re-priced", false, "pdv.alteraritemvalor", {{"vlrunit", 1}}, "success", "error", acima, "A|2|6|0"},
        {"quantity changed", false, "pdv.alteraritemqtde", {{"qtde", 0.2}}, "success", "error", acima, "A|2|6|0"},
        {"item split off", false, "pdv.dividirvenda", {{"split", true}}, "success", "error", acima, "A|1|5|0"},
        {"finished first",
         true,
         "pdv.removeritem",
         ordered_json::object(),
         "error",
         "success",
         "Venda {} finalizada com sucesso | Total: R$ 10.00",
         "F|2|10|10"},
    };
    // This connection only looks at who is waiting. It is separate from the one that holds the
    // lock, which is opened anew for each case.
    std::unique_ptr<TPgConnection> watch = Tenant.Connect();
    for (const TRace& c : cases) {
        SCOPED_TRACE(c.Name);
        const int v = Venda();
        Item(v, 8, 1, 5);
        const int b = Item(v, 8, 1, 5);
        ordered_json data = c.Data;
        data["codvnd"] = v;
        // "split" is a marker for this loop and is not sent. The split command takes a list of
        // items, which can be written only once the line's number is known; the other commands
        // take a plain coditm.
        if (data.contains("split")) {
            data.erase("split");
            data["itens"] = {{{"coditm", b}, {"qtde", 1}}};
        } else {
            data["coditm"] = b;
        }
        const ordered_json fim = {{"codvnd", v}, {"pagamentos", {{{"idforma", 2}, {"valor", 10}}}}};
        std::unique_ptr<TPgConnection> lock = Tenant.Connect();
        lock->Exec("BEGIN");
        lock->Exec(fmt::format("SELECT 1 FROM vendas.vnd WHERE cod = {} FOR UPDATE", v));
        // Each of the two answers is written by one thread and read after the joins, so they need
        // no lock of their own.
        ordered_json change;
        ordered_json finish;
        std::thread first([&] {
            if (c.FinishFirst)
                finish = Request("pdv.finalizarvenda", fim);
            else
                change = Request(std::string(c.Command), data);
        });
        // The second request starts only after the first is seen waiting, which fixes their order
        // in the queue. Starting both at once would leave the winner to chance, and the expected
        // answers differ by who comes first.
        ASSERT_TRUE(WaitForLockWaiters(*watch, 1));
        std::thread second([&] {
            if (c.FinishFirst)
                change = Request(std::string(c.Command), data);
            else
                finish = Request("pdv.finalizarvenda", fim);
        });
        // Both must be waiting before the commit; otherwise the first could finish its work before
        // the second arrived, and the two would not have met on the row.
        ASSERT_TRUE(WaitForLockWaiters(*watch, 2));
        lock->Exec("COMMIT");
        first.join();
        second.join();
        EXPECT_EQ(change.value("status", ""), c.ChangeStatus) << change.dump();
        // What the changed sale adds up to when finishing gets its turn: 6 after a new price or
        // quantity, 5 after a line has gone.
        const double total = c.Command == "pdv.alteraritemvalor" || c.Command == "pdv.alteraritemqtde" ? 6 : 5;
        // The conditional mixes int and double, so the sale number arrives as a double as well. A
        // plain {} prints a whole double without decimals, and {:.2f} in the refusal gives the
        // total its two.
        EXPECT_ANSWER(finish, c.FinishStatus, fmt::format(fmt::runtime(c.FinishMessage), c.FinishFirst ? v : total));
        // The last field adds up the open balance of receivables that are not cancelled. It is 0
        // where finishing was refused and 10 where it won, so a boleto posted for a smaller ticket
        // would show up here.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', stavnd, (SELECT count(*) FROM vendas.vnditns WHERE codvnd = v.cod), "
                "vlrtotbrt::float8, (SELECT COALESCE(sum(vlrsld), 0)::float8 FROM financeiro.tb001 WHERE idvnd = "
                "v.cod AND status <> 'C')) FROM vendas.vnd v WHERE cod = {}",
                v
            )),
            c.Sale
        );
    }
}

// Stock per location, open receivables, the drawer balance of session 1 and its statement, as one line.
std::string PosicaoSql() {
    // Stock balances of 0 are left out, so a product that went out and came back to nothing
    // compares equal to one without movement. The sums are turned from NULL to 0 because concat_ws
    // would otherwise drop them and shift the fields. Drawer lines marked D count as negative,
    // which lets a reversing entry cancel the first one.
    return "SELECT concat_ws(' / ', (SELECT string_agg(concat_ws(':', codprdto, codlocstq, stqatual::float8), ',' "
           "ORDER BY codprdto, codlocstq) FROM estoque.prdtosald WHERE stqatual <> 0), (SELECT "
           "COALESCE(sum(vlrsld), 0)::float8 FROM financeiro.tb001 WHERE tiplnc = 'C' AND status = 'A'), (SELECT "
           "COALESCE(sum(vlrtot * CASE stadebcrd WHEN 'D' THEN -1 ELSE 1 END), 0)::float8 FROM "
           "vendas.extrcaixafrmpgto WHERE codctrlcx = 1), (SELECT COALESCE(sum(vlrtotliq), 0)::float8 FROM "
           "vendas.extrcx WHERE codctrlcx = 1))";
}

// Finishing takes the stock out with the sale; cancelling the finished sale leaves stock, receivables and the drawer
// as they were before it, whatever the payments were.
TEST_F(TPdv, CancellingAFinishedSaleTakesBackWhatFinishingPosted) {
    Parametros();
    // Without a configured location the exit would be booked without one. Here the stock leaves
    // location 3, the same one that receives the opening 80 units, so the balance in the expected
    // text moves from 80 to 77 and back.
    Sql("UPDATE vendas.parametros SET idlcstq = 3");
    Sql("INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, histcmp) VALUES (1, 7, 3, 80, 'Saldo')");
    // Taken before any sale and compared after each cancellation. The script wrote only a
    // movement, so the balance of 80 read here comes from the database's own bookkeeping of
    // movements.
    const std::string antes = Sql(PosicaoSql());
    EXPECT_EQ(antes, "7:3:80 / 0 / 0 / 0");
    struct TPagamento {
        std::string_view Name;
        ordered_json Pagamentos;
        std::string_view Finalizada;  // the position after finishing
        bool Desfeita = false;        // undone (pedido.desfazer) and finished again before the cancellation
    };
    // Each sale is 3 × 10 of product 7 plus 70 of product 8, which has no stock control, so stock
    // falls by 3 and the money is 100. A boleto shows in the receivables and also in the drawer
    // and the statement; cash and PIX leave the receivables at 0.
    const TPagamento cases[] = {
        {"boleto", {{{"idforma", 2}, {"valor", 100}}}, "7:3:77 / 100 / 100 / 100"},
        {"cash and pix", {{{"idforma", 1}, {"valor", 40}}, {{"idforma", 6}, {"valor", 60}}}, "7:3:77 / 0 / 100 / 100"},
        {"undone and finished again", {{{"idforma", 1}, {"valor", 100}}}, "7:3:77 / 0 / 100 / 100", true},
    };
    for (const TPagamento& c : cases) {
        SCOPED_TRACE(c.Name);
        const int v = Venda();
        Item(v, 7, 3, 10);
        Item(v, 8, 1, 70);
        EXPECT_EQ(
            Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", c.Pagamentos}}).value("status", ""), "success"
        );
        EXPECT_EQ(Sql(PosicaoSql()), c.Finalizada);
        // An undone sale returns to the starting position and can be finished again. The
        // cancellation that follows then meets entries from both rounds and must take back just
        // the second, or stock and drawer would end up past the start.
        if (c.Desfeita) {
            EXPECT_EQ(Request("pedido.desfazer", {{"codvnd", v}}).value("status", ""), "success");
            EXPECT_EQ(Sql(PosicaoSql()), antes);
            EXPECT_EQ(
                Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", c.Pagamentos}}).value("status", ""),
                "success"
            );
            EXPECT_EQ(Sql(PosicaoSql()), c.Finalizada);
        }
        const ordered_json r = Request("pdv.cancelarvenda", {{"codvnd", v}, {"codlcstq", 3}, {"codentsdavenda", 4}});
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        // Ending where it began is also what lets the next case start from the same position.
        EXPECT_EQ(Sql(PosicaoSql()), antes);
    }

    // A receivable already paid cannot be taken back: the cancellation is refused and changes nothing.
    const int v = Venda();
    Item(v, 7, 2, 50);
    Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", {{{"idforma", 2}, {"valor", 100}}}}});
    // Marks the receivable as paid by hand: status F and no balance left. The position is read
    // after this change, so the comparison at the end sees only what the refused cancellation did.
    Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 WHERE idvnd = {}", v));
    const std::string paga = Sql(PosicaoSql());
    EXPECT_ANSWER(
        Request("pdv.cancelarvenda", {{"codvnd", v}, {"codlcstq", 3}, {"codentsdavenda", 4}}),
        "error",
        "Erro ao cancelar venda: Venda possui títulos a receber já baixados — estorne as baixas antes de cancelar"
    );
    EXPECT_EQ(Sql(PosicaoSql()), paga);
    EXPECT_EQ(Sql(fmt::format("SELECT stavnd FROM vendas.vnd WHERE cod = {}", v)), "F");
}

// Works on one sale whose lines are split off step by step until it is empty, so each expectation
// depends on the splits before it. A second sale inside a block of its own checks how a discount
// is divided in cents.
TEST_F(TPdv, Splitting) {
    Parametros();
    const int v = Venda({{"codcli", 5}, {"codfun", 4}, {"idtipvnd", 0}});
    // The three lines are worth 40 less 2, 20, and 3 less 1, so the sale starts at 63 gross and 60
    // net. The totals expected after the first split follow from these numbers.
    const int a = Item(v, 7, 4, 10, 2);
    const int b = Item(v, 8, 4, 5);
    const int c = Item(v, 7, 3, 1, 1);
    const std::string linha =
        "SELECT concat_ws('|', codvnd, qtde::float8, vlrdsc::float8, vlrtotb::float8, "
        "vlrtot::float8) FROM vendas.vnditns WHERE {}";

    // One unit out of four takes a quarter of the line's discount of 2 with it. The new sale gets
    // 10 less 0.5, and the origin keeps 30 less 1.5. Together they are still 40 less 2.
    ordered_json r = Request("pdv.dividirvenda", {{"codvnd", v}, {"itens", {{{"coditm", a}, {"qtde", 1}}}}});
    const int filha = r["data"].value("codvndnovo", 0);
    EXPECT_ANSWER(r, "success", fmt::format("Venda {} dividida — nova venda #{} criada", v, filha));
    EXPECT_EQ(r["data"]["origemfinalizada"], false);
    EXPECT_EQ(r["data"]["itensmovidos"], ordered_json::parse(fmt::format(R"([{{"coditm":{},"qtde":1.0}}])", a)));
    EXPECT_EQ(Sql(fmt::format(fmt::runtime(linha), fmt::format("cod = {}", a))), fmt::format("{}|3|1.5|30|28.5", v));
    EXPECT_EQ(
        Sql(fmt::format(fmt::runtime(linha), fmt::format("codvnd = {}", filha))), fmt::format("{}|1|0.5|10|9.5", filha)
    );
    // Register, session, customer and seller are copied from the origin, and the note names it.
    // That note is also what keeps the new sale out of the list of open tickets.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', stavnd, codcx, codctrlcx, codcli, codfun, COALESCE(idtipvnd, 0), obs, "
            "vlrtotbrt::float8, "
            "vlrtotliq::float8) FROM vendas.vnd WHERE cod = {}",
            filha
        )),
        fmt::format("A|1|1|5|4|0|Divisão da venda #{}|10|9.5", v)
    );
    // 63 less 10 gives 53 gross, and 60 less 9.5 gives 50.5 net: the origin's header is
    // recalculated together with the new sale's.
    EXPECT_EQ(Totais(v), "53|50.5|50.5");
    // The child is born open and is finished like any sale: its payment, cash line and stock exit are posted.
    EXPECT_ANSWER(
        Request("pdv.finalizarvenda", {{"codvnd", filha}, {"pagamentos", {{{"idforma", 1}, {"valor", 10}}}}}),
        "success",
        fmt::format("Venda {} finalizada com sucesso | Total: R$ 9.50", filha)
    );
    // Charged its net: the share of the discount it carries, with the change from 10.00 given back.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', (SELECT stavnd FROM vendas.vnd WHERE cod = {0}), (SELECT sum(vlrtot)::float8 FROM "
            "vendas.extrcaixafrmpgto WHERE codvnd = {0}), (SELECT sum(qtdesda)::float8 FROM estoque.mvprd WHERE "
            "codvnd = {0}), (SELECT vlrtotliq::float8 FROM vendas.extrcx WHERE codvnd = {0}))",
            filha
        )),
        "F|9.5|1|9.5"
    );

    // A third of a discount of 1.00: the two parts still add up to it.
    r = Request("pdv.dividirvenda", {{"codvnd", v}, {"itens", {{{"coditm", c}, {"qtde", 1}}}}});
    // Both parts are found by product and price, because line c is so far the only one sold at 1.
    // A later line of this test uses the same product and price, so this check has to stay ahead
    // of it.
    EXPECT_EQ(
        Sql(fmt::format("SELECT sum(vlrdsc)::text FROM vendas.vnditns WHERE codprod = 7 AND vlrunit = 1")), "1.0000"
    );

    // 2 x 0.90 less 0.01 (1.79): each part closes to the cent, one of them carrying the cent of discount, and the
    // two are paid and posted 0.89 + 0.90.
    {
        const int w = Venda();
        const int i = Item(w, 8, 2, 0.9, 0.01);
        // Half of the discount would be 0.005, which is no whole cent. The cent goes to the new
        // sale and the origin keeps none, giving 0.89 and 0.90.
        r = Request("pdv.dividirvenda", {{"codvnd", w}, {"itens", {{{"coditm", i}, {"qtde", 1}}}}});
        const int parte = r["data"].value("codvndnovo", 0);
        EXPECT_EQ(Sql(fmt::format(fmt::runtime(linha), fmt::format("cod = {}", i))), fmt::format("{}|1|0|0.9|0.9", w));
        EXPECT_EQ(
            Sql(fmt::format(fmt::runtime(linha), fmt::format("codvnd = {}", parte))),
            fmt::format("{}|1|0.01|0.9|0.89", parte)
        );
        EXPECT_EQ(Totais(w), "0.9|0.9|0.9");
        EXPECT_EQ(Totais(parte), "0.9|0.89|0.89");
        EXPECT_ANSWER(
            Request("pdv.finalizarvenda", {{"codvnd", parte}, {"pagamentos", {{{"idforma", 1}, {"valor", 0.89}}}}}),
            "success",
            fmt::format("Venda {} finalizada com sucesso | Total: R$ 0.89", parte)
        );
        EXPECT_ANSWER(
            Request("pdv.finalizarvenda", {{"codvnd", w}, {"pagamentos", {{{"idforma", 1}, {"valor", 0.9}}}}}),
            "success",
            fmt::format("Venda {} finalizada com sucesso | Total: R$ 0.90", w)
        );
        // Payments, cash statement and line discounts of both sales together equal those of the
        // undivided one: 1.79 paid, 1.79 posted and 0.01 of discount.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', (SELECT sum(vlrtot)::text FROM vendas.extrcaixafrmpgto WHERE codvnd IN ({0}, "
                "{1})), (SELECT sum(vlrtotliq)::text FROM vendas.extrcx WHERE codvnd IN ({0}, {1})), (SELECT "
                "sum(vlrdsc)::text FROM vendas.vnditns WHERE codvnd IN ({0}, {1})))",
                w,
                parte
            )),
            "1.79|1.79|0.0100"
        );
    }

    // The entries for line b ask for 2 + 8 = 10 units, but the line has 4, so 4 are moved. The
    // entry with line number 0 is skipped without failing the request.
    r = Request(
        "pdv.dividirvenda",
        {{"codvnd", v},
         {"itens", {{{"coditm", b}, {"qtde", 2}}, {{"coditm", 0}, {"qtde", 1}}, {{"coditm", b}, {"qtde", 8}}}}}
    );
    // An item named twice is split once, for the sum of its entries.
    EXPECT_EQ(r["data"]["itensmovidos"], ordered_json::parse(fmt::format(R"([{{"coditm":{},"qtde":4.0}}])", b)));
    // A line moved whole keeps its number and is attached to the new sale, whereas a partial split
    // leaves the line in place and creates another for the part.
    EXPECT_EQ(
        Sql(fmt::format(fmt::runtime(linha), fmt::format("cod = {}", b))),
        fmt::format("{}|4|0|20|20", r["data"].value("codvndnovo", 0))
    );

    const int alheia = Venda();
    const int itemAlheio = Item(alheia, 7, 1, 1);
    // Counted before the refusals and compared after them: the new sale must not be created until
    // the origin and the items have been accepted.
    const std::string vendas = Sql("SELECT count(*) FROM vendas.vnd");
    // Items that belong to another sale or have a quantity of 0 are ignored one by one; the
    // request fails when none is left. A finished sale cannot be an origin, which is shown with
    // the first child.
    const TPdvCase cases[] = {
        {"no origin",
         "pdv.dividirvenda",
         {{"itens", {{{"coditm", a}, {"qtde", 1}}}}},
         "error",
         "Código da venda de origem é obrigatório"},
        {"no items",
         "pdv.dividirvenda",
         {{"codvnd", v}, {"itens", ordered_json::array()}},
         "error",
         "Informe ao menos um item para dividir a venda"},
        {"items of another sale",
         "pdv.dividirvenda",
         {{"codvnd", v}, {"itens", {{{"coditm", itemAlheio}, {"qtde", 1}}, {{"coditm", a}, {"qtde", 0}}}}},
         "error",
         "Nenhum item válido para dividir"},
        {"missing origin",
         "pdv.dividirvenda",
         {{"codvnd", 9999}, {"itens", {{{"coditm", a}, {"qtde", 1}}}}},
         "error",
         "Venda de origem não encontrada"},
        {"closed origin",
         "pdv.dividirvenda",
         {{"codvnd", filha}, {"itens", {{{"coditm", a}, {"qtde", 1}}}}},
         "error",
         "Só é possível dividir uma venda aberta"},
        // It would be stored as 0: a child that sells nothing.
        {"a quantity finer than its column",
         "pdv.dividirvenda",
         {{"codvnd", v}, {"itens", {{{"coditm", a}, {"qtde", 0.0000001}}}}},
         "error",
         "Erro ao dividir venda: Valor com mais de 4 casas decimais em \"qtde\""},
    };
    ExpectCases(cases);
    EXPECT_EQ(Sql("SELECT count(*) FROM vendas.vnd"), vendas);

    // Moving everything left closes the origin.
    r = Request(
        "pdv.dividirvenda", {{"codvnd", v}, {"itens", {{{"coditm", a}, {"qtde", 3}}, {{"coditm", c}, {"qtde", 9}}}}}
    );
    // Line a has 3 units left and line c has 2; the 9 asked for c are cut to those 2, and line b
    // left earlier, so nothing remains. The flag reports that the origin was closed by this split,
    // although its status becomes C and not F.
    EXPECT_EQ(r["data"]["origemfinalizada"], true);
    // The emptied origin sold nothing: cancelled, never a finished sale that posted nothing.
    EXPECT_EQ(Sql(fmt::format("SELECT stavnd || (dtadel IS NOT NULL) FROM vendas.vnd WHERE cod = {}", v)), "Ctrue");
    EXPECT_EQ(Totais(v), "0|0|0");
    // The open children are hidden by their note and the origin is cancelled, so the one ticket
    // counted is the unrelated sale opened before the refusals.
    EXPECT_ANSWER(Request("pdv.listarvendasabertas", {{"codcx", 1}}), "success", "1 ficha(s) aberta(s)");
}

// A sale of another group's company: every write by its number answers as if it did not exist.
// A line of 1.2108 × 0.83 is stored as 1.0050 and settled as 1.01 (1.005 × 100 in binary is 100.49999…): each road
// that splits or settles it takes the stored cents, its money adds up to the stored total, and it finishes. Split
// entries summed in binary (0.7 + 0.1 = 0.7999999999999999) move a line of 0.8 whole.
TEST_F(TPdv, AFractionalLineIsSettledAtItsStoredCents) {
    Parametros();
    // Exactly the rounded total. A payment of 1.00 would be refused as short and one of 1.02 by
    // card as too much, so this amount passes only if the command settles the sale at 1.01.
    const ordered_json cartao = {{{"idforma", 3}, {"valor", 1.01}}};
    // Each road is a function, because the steps differ while the closing check is the same for
    // all of them. They run inside the loop, where a failure is reported with the road's name.
    struct TRoad {
        std::string_view Name;
        std::function<int()> Post;  // the sale or order it leaves finished
    };
    const TRoad roads[] = {
        {"an order's instalment plan, finished",
         [&] {
             const int v = NovoPedido();
             EXPECT_EQ(
                 Request("pedido.item_inserir", {{"codvnd", v}, {"codprod", 8}, {"qtde", 1.2108}, {"vlrunit", 0.83}})
                     .value("status", ""),
                 "success"
             );
             // The plan is generated from the order's stored total and has to exist before the
             // order is finished, as it is what the finishing turns into postings.
             const ordered_json plano =
                 Request("pedido.gerar_parcelas", {{"codvnd", v}, {"codprzpgto", 1}, {"codfrmpgto", 2}});
             EXPECT_EQ(plano.value("status", ""), "success") << plano.dump();
             EXPECT_EQ(plano["data"]["vlrtotal"], 1.01);
             const ordered_json fim = Request("pedido.finalizar", {{"codvnd", v}, {"codcx", 1}});
             EXPECT_EQ(fim.value("status", ""), "success") << fim.dump();
             return v;
         }},
        {"a point-of-sale sale paid by card",
         [&] {
             const int v = Venda();
             Item(v, 8, 1.2108, 0.83);
             const ordered_json fim = Request("pdv.finalizarvenda", {{"codvnd", v}, {"pagamentos", cartao}});
             EXPECT_ANSWER(fim, "success", fmt::format("Venda {} finalizada com sucesso | Total: R$ 1.01", v));
             return v;
         }},
        {"a split whose entries add up to the line",
         [&] {
             const int v = Venda();
             // 0.8 × 1.2625 is 1.01, so this line needs no rounding itself. The difficulty lies in
             // the quantity, which is asked for in two parts.
             const int i = Item(v, 8, 0.8, 1.2625);  // 1.01
             const ordered_json r = Request(
                 "pdv.dividirvenda", {{"codvnd", v}, {"itens", {{{"coditm", i}, {"qtde", 0.7}}, {{"coditm", i}, {"qtde", 0.1}}}}}
             );
             // The origin counts as emptied only if 0.7 + 0.1 is taken as the whole 0.8. Compared
             // in binary, the sum is a little smaller, and a tiny rest would stay behind as a line
             // of the origin.
             EXPECT_EQ(r["data"]["origemfinalizada"], true) << r.dump();
             // The left join keeps a row for a sale without lines, and counting i.cod makes that
             // row count as 0. The result is "C0": cancelled and empty.
             EXPECT_EQ(Sql(fmt::format("SELECT stavnd || count(i.cod) FROM vendas.vnd v LEFT JOIN vendas.vnditns i "
                                       "ON i.codvnd = v.cod WHERE v.cod = {} GROUP BY stavnd", v)),
                       "C0");
             const int filha = r["data"].value("codvndnovo", 0);
             EXPECT_EQ(
                 Request("pdv.finalizarvenda", {{"codvnd", filha}, {"pagamentos", cartao}}).value("status", ""),
                 "success"
             );
             // The child is returned and not the origin, since the loop expects a finished sale
             // and the origin was cancelled.
             return filha;
         }},
    };
    for (const TRoad& road : roads) {
        SCOPED_TRACE(road.Name);
        // The last field adds receivables and drawer lines. Expecting 1.01 for that sum means the
        // amount was posted in one of the two places and not in both.
        const int v = road.Post();
        // Finished; its instalments or payment lines, and the receivables or cash lines they became, are the
        // stored total in cents.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', stavnd, round(COALESCE(NULLIF(vlrtotfch, 0), vlrtotliq), 2), "
                "(SELECT sum(vlrtot) FROM vendas.extrcxfrmpgto WHERE codvnd = v.cod)::numeric(18, 2), "
                "((SELECT COALESCE(sum(vlr), 0) FROM financeiro.tb001 WHERE idvnd = v.cod AND status = 'A') + "
                "(SELECT COALESCE(sum(vlrtot), 0) FROM vendas.extrcaixafrmpgto WHERE codvnd = v.cod))::numeric(18, 2)) "
                "FROM vendas.vnd v WHERE cod = {}",
                v
            )),
            "F|1.01|1.01|1.01"
        );
    }
}

TEST_F(TPdv, AnotherCompanysSaleIsRefusedForWrites) {
    Parametros();
    // The sale is open and has a line and a session of its own company, so nothing but its company
    // stands against the requests below. With a closed or empty sale they could be refused for
    // another reason.
    Script(R"sql(
INSERT INTO vendas.vnd (cod, codemp, stavnd, codcx, codctrlcx, vlrtotbrt) VALUES (900, 3, 'A', 9, 9, 3);
INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde, vlrunit, vlrtot, vlrtotb) VALUES (900, 900, 10, 1, 3, 3, 3);
)sql");
    const ordered_json pagamento = {{{"idforma", 1}, {"valor", 3}}};
    // The answers have the same text as for a number that does not exist. Naming company 3 in the
    // request is refused for lack of access; leaving it out makes the command search in the
    // session's company, where the sale is not found.
    const TPdvCase cases[] = {
        {"add item",
         "pdv.adicionaritem",
         {{"codvnd", 900}, {"codprod", 7}, {"vlrunit", 1}},
         "error",
         "Falha ao adicionar item"},
        {"change quantity",
         "pdv.alteraritemqtde",
         {{"codvnd", 900}, {"coditm", 900}, {"qtde", 5}},
         "error",
         "Item não encontrado na venda"},
        {"change price",
         "pdv.alteraritemvalor",
         {{"codvnd", 900}, {"coditm", 900}, {"vlrunit", 5}},
         "error",
         "Erro ao alterar valor: Item não encontrado nesta venda"},
        {"remove item",
         "pdv.removeritem",
         {{"codvnd", 900}, {"coditm", 900}},
         "error",
         "Item não encontrado para remoção"},
        {"note",
         "pdv.atualizarobsvenda",
         {{"codvnd", 900}, {"obs", "x"}},
         "error",
         "Venda não encontrada ou já fechada"},
        {"cancel", "pdv.cancelarvenda", {{"codvnd", 900}}, "error", "Venda não encontrada"},
        {"split",
         "pdv.dividirvenda",
         {{"codvnd", 900}, {"itens", {{{"coditm", 900}, {"qtde", 1}}}}},
         "error",
         "Venda de origem não encontrada"},
        {"finish in its company",
         "pdv.finalizarvenda",
         {{"codvnd", 900}, {"codemp", 3}, {"pagamentos", pagamento}},
         "error",
         "Erro ao finalizar venda: Usuário não possui acesso à empresa selecionada"},
        // as a missing sale: no text names another company's sale
        {"finish in the session's company",
         "pdv.finalizarvenda",
         {{"codvnd", 900}, {"pagamentos", pagamento}},
         "error",
         "Venda não encontrada ou já finalizada"},
    };
    ExpectCases(cases);
    // Status, note, line and the number of sales are as inserted. The count of 1 also shows that
    // the refused split created no new sale.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', stavnd, COALESCE(obs, ''), (SELECT string_agg(qtde::float8 || ':' || "
            "vlrunit::float8, "
            "',') FROM vendas.vnditns WHERE codvnd = 900), (SELECT count(*) FROM vendas.vnd)) FROM vendas.vnd WHERE "
            "cod = 900"),
        "A||1:3|1"
    );
}

TEST_F(TPdv, ProductGroups) {
    // Each group stands for one rule: group 1 has no visibility set, group 2 is visible but its
    // one product is inactive, group 3 belongs to another group's company, and group 4 is hidden.
    // The 210 extra products have no group and serve the limit of 200.
    Script(R"sql(
INSERT INTO estoque.ctaprd (cod, codemp, nome, pdvfood) VALUES
  (1, 1, 'Bebidas', NULL), (2, 1, 'Inativos', TRUE), (3, 3, 'Da Beta', TRUE), (4, 1, 'Oculto', FALSE);
UPDATE estoque.prdto SET codctaprd = 1 WHERE cod IN (7, 8);
UPDATE estoque.prdto SET codctaprd = 2 WHERE cod = 9;
UPDATE estoque.prdto SET codctaprd = 3 WHERE cod IN (10, 11);
INSERT INTO estoque.prdto (cod, codemp, nome, staprod, multemp)
SELECT 1000 + g, 1, 'Item ' || g, TRUE, 'F' FROM generate_series(1, 210) g;
)sql");
    ordered_json r = Request("pdv.listargrupos");
    // Another group's category of a shared product is not shown.
    EXPECT_ANSWER(r, "success", "1 grupo(s) disponível(is)");
    // A visibility of NULL counts as shown and is reported as true. Group 2 is missing because it
    // has no active product, and group 4 because it is hidden.
    EXPECT_EQ(
        r["data"]["grupos"], ordered_json::parse(R"([{"id":1,"nome":"Bebidas","total_produtos":2,"pdvfood":true}])")
    );
    // Maintenance lists every group the company may reach, hidden and empty ones too, but no other group's.
    r = Request("pdv.listargruposadmin");
    // Group 2 is listed here with 0 products, since inactive ones are not counted. Deleting the
    // same group is refused further down because of its inactive product, so the two counts follow
    // different rules.
    EXPECT_ANSWER(r, "success", "3 grupo(s)");
    EXPECT_EQ(
        r["data"]["grupos"][1], ordered_json::parse(R"({"cod":2,"nome":"Inativos","pdvfood":true,"total_produtos":0})")
    );
    EXPECT_EQ(r.dump().find("Da Beta"), std::string::npos) << r.dump();

    // The order matters: group 4 is shown before it is deleted, and group 2 is renamed before its
    // deletion is refused. Without pdvfood in the request a group is switched on. The final
    // contents of the table are compared after the loop.
    const TPdvCase cases[] = {
        {"another group's category, as an unknown one",
         "pdv.produtosporgrupo",
         {{"codgrupo", 3}},
         "success",
         "0 produto(s) no grupo"},
        {"without a group, 200 at most", "pdv.produtosporgrupo", {}, "success", "200 produto(s) no grupo"},
        {"group required", "pdv.ativargrupo", {}, "error", "codgrupo é obrigatório"},
        {"missing group", "pdv.ativargrupo", {{"codgrupo", 99999}}, "error", "Grupo não encontrado (cod=99999)"},
        {"another group's company",
         "pdv.ativargrupo",
         {{"codgrupo", 3}, {"pdvfood", false}},
         "error",
         "Grupo não encontrado (cod=3)"},
        {"hide", "pdv.ativargrupo", {{"codgrupo", 1}, {"pdvfood", false}}, "success", "Grupo desativado no PDV"},
        {"show", "pdv.ativargrupo", {{"codgrupo", 4}}, "success", "Grupo ativado no PDV"},
        {"new without name",
         "pdv.novogrupo",
         {{"nome", "  "}},
         "error",
         "Erro ao cadastrar grupo: Campo \"Nome\" é obrigatório"},
        {"change without number", "pdv.alterargrupo", {{"nome", "x"}}, "error", "cod obrigatório"},
        {"change another group's", "pdv.alterargrupo", {{"cod", 3}, {"nome", "x"}}, "error", "Grupo não encontrado"},
        {"change",
         "pdv.alterargrupo",
         {{"cod", 2}, {"nome", " Sazonais "}, {"pdvfood", false}},
         "success",
         "Grupo PDV alterado com sucesso"},
        {"delete with active products",
         "pdv.excluirgrupo",
         {{"cod", 1}},
         "error",
         "Não é possível excluir: 2 produto(s) vinculado(s) a este grupo"},
        {"delete without number", "pdv.excluirgrupo", {}, "error", "cod obrigatório"},
        // An inactive product keeps its group too: freed, the number would name another company's group.
        {"delete with inactive products only",
         "pdv.excluirgrupo",
         {{"cod", 2}},
         "error",
         "Não é possível excluir: 1 produto(s) vinculado(s) a este grupo"},
        {"delete without products", "pdv.excluirgrupo", {{"cod", 4}}, "success", "Grupo PDV excluído com sucesso"},
    };
    ExpectCases(cases);
    EXPECT_EQ(
        Sql("SELECT string_agg(cod || ':' || nome || ':' || COALESCE(pdvfood::text, '-'), ',' ORDER BY cod) "
            "FROM estoque.ctaprd"),
        "1:Bebidas:false,2:Sazonais:false,3:Da Beta:true"
    );
    // A group hidden from the register still gives its products when it is asked for by number, as
    // group 1 was hidden in the cases above.
    r = Request("pdv.produtosporgrupo", {{"codgrupo", 1}});
    EXPECT_EQ(r["data"]["produtos"][0]["nomegrupo"], "Bebidas");
    EXPECT_EQ(r["data"]["produtos"][0]["codund"], "CX");
    EXPECT_EQ(r["data"]["codgrupo"], 1);

    // Numbers over the whole table, past the deleted 4, and group and subgroup 1 for a company without any.
    r = Request("pdv.novogrupo", {{"nome", "Lanches"}});
    EXPECT_ANSWER(r, "success", "Grupo PDV cadastrado com sucesso");
    // The highest number left in the table is 3, so counting up from it would give 4 again, the
    // number of the group just deleted.
    EXPECT_EQ(r["data"]["cod"], 5);
    // Company, group, subgroup and visibility. The request gave just a name, so the new group is
    // visible by default.
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', codemp, codgrpprd, codsubgrpprd, pdvfood) FROM estoque.ctaprd WHERE cod = 5"),
        "1|1|1|t"
    );
    // Four requests at once must get four different numbers without a gap. Each thread writes its
    // own element, and the list is sorted because it is not fixed which request gets which number.
    std::vector<int> numeros(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < numeros.size(); ++i)
        threads.emplace_back([&, i] {
            numeros[i] = Request("pdv.novogrupo", {{"nome", fmt::format("G{}", i)}})["data"].value("cod", 0);
        });
    for (std::thread& t : threads) t.join();
    std::sort(numeros.begin(), numeros.end());
    EXPECT_EQ(numeros, (std::vector<int>{6, 7, 8, 9}));
    // Another writer numbering from the table's sequence does not collide with them.
    EXPECT_EQ(Sql("INSERT INTO estoque.ctaprd (codemp, nome) VALUES (1, 'Seq') RETURNING cod"), "10");
}

// Covers the searches behind the sale screen, the parameters with and without a stored row, and
// the access token. Rows that must not be found are inserted next to those that must, so a filter
// that is too wide raises the count.
TEST_F(TPdv, LookupsParametersAndToken) {
    // Three customers have a CPF beginning 123.456, but one is inactive and one belongs to another
    // group without being shared. Product 8 has two extra bar codes. Sale 801 is recent, 802 is
    // cancelled and 803 is 100 days old, which matters for the best sellers.
    Script(R"sql(
INSERT INTO geral.clientes (cod, codemp, nome, cpf, cgc, fone, ativo, cmpemp, trvcarteira) VALUES
  (101, 1, 'Ana Souza', '123.456.789-09', NULL, '1199', TRUE, FALSE, TRUE),
  (102, 1, 'Bruno Inativo', '123.456.000-00', NULL, NULL, FALSE, FALSE, FALSE),
  (103, 3, 'Carla Compartilhada', NULL, '98.765.432/0001-10', NULL, TRUE, TRUE, NULL),
  (104, 3, 'Davi Alheio', '123.456.111-11', NULL, NULL, TRUE, FALSE, NULL);
INSERT INTO geral.clientes (cod, codemp, nome)
SELECT 200 + g, 1, 'Cliente ' || lpad(g::text, 2, '0') FROM generate_series(1, 35) g;
INSERT INTO geral.funcnr (cod, codemp, nome, cpf, cmpemp) VALUES (20, 3, 'Zeca Compartilhado', '987', TRUE),
  (21, 3, 'Zeca Alheio', NULL, FALSE);
INSERT INTO estoque.prdto_codbrras (codprd, codbrras) VALUES (8, '7899990001'), (8, '7899990002');
INSERT INTO estoque.prdto (cod, codemp, nome, staprod, multemp)
SELECT 1000 + g, 1, 'Lote ' || g, TRUE, 'F' FROM generate_series(1, 60) g;
UPDATE financeiro.tb003 SET pdv = (id IN (1, 6));
INSERT INTO vendas.vnd (cod, codemp, stavnd, dtalnc) VALUES (801, 1, 'F', CURRENT_DATE - 10), (802, 1, 'C', CURRENT_DATE),
  (803, 1, 'A', CURRENT_DATE - 100);
INSERT INTO vendas.vnditns (codvnd, codprod, qtde) VALUES (801, 8, 5), (801, 7, 2), (802, 7, 50), (803, 7, 50),
  (801, 11, 9);
INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (3, 2, 'Da filial'), (4, 3, 'Alheio');
)sql");
    // Key names the list inside the answer's data whose length is compared with Count, because
    // each command returns its rows under a different name.
    struct TBusca {
        std::string_view Name;
        std::string_view Command;
        ordered_json Data;
        std::string_view Key;
        size_t Count;
    };
    // Document numbers are stored with punctuation and found by digits alone. An empty term
    // returns 30 customers out of more than 35, and a product limit of 0 becomes 50. A term that
    // matches product 8 itself gives one row per extra bar code, so 2, while a term found in just
    // one of those codes gives 1. Payment terms of another company in the same group are included,
    // those of another group are not.
    const TBusca buscas[] = {
        {"customer by CPF digits", "pdv.buscarcliente", {{"termo", "123456"}}, "clientes", 1},
        {"customer by CNPJ digits, shared", "pdv.buscarcliente", {{"termo", "98765432"}}, "clientes", 1},
        {"customers, empty term", "pdv.buscarcliente", {{"termo", ""}}, "clientes", 30},
        {"sellers, own and shared", "pdv.buscarfuncionarios", {{"termo", "ZECA"}}, "funcionarios", 1},
        {"products, limit 0", "pdv.buscarprodutos", {{"limite", 0}}, "produtos", 50},
        {"products, shared ones left out", "pdv.buscarprodutos", {{"termo", "compartilhado"}}, "produtos", 0},
        {"product once per extra bar code", "pdv.buscarprodutos", {{"termo", "765432"}}, "produtos", 2},
        {"product by an extra bar code", "pdv.buscarprodutos", {{"termo", "99990002"}}, "produtos", 1},
        {"product by internal code", "pdv.buscarprodutos", {{"termo", "par-38"}}, "produtos", 1},
        {"forms of payment", "pdv.listarformaspgto", {}, "formas", 2},
        {"payment terms of the group, another group's left out", "pdv.listarprazospgto", {}, "prazos", 3},
    };
    for (const TBusca& b : buscas) {
        SCOPED_TRACE(b.Name);
        const ordered_json r = Request(std::string(b.Command), b.Data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(r["data"][std::string(b.Key)].size(), b.Count) << r.dump();
    }
    ordered_json r = Request("pdv.buscarcliente", {{"termo", "123456"}});
    EXPECT_EQ(r["data"]["clientes"][0]["nome"], "Ana Souza");
    EXPECT_EQ(r["data"]["clientes"][0]["trvcarteira"], true);
    // The customer was inserted without this field, and the answer gives false rather than null,
    // so a caller can read it as a plain yes or no.
    EXPECT_EQ(r["data"]["clientes"][0]["trvboleto"], false);
    r = Request("pdv.buscarprodutos", {{"termo", "99990002"}});
    // The bar code in the row is the one that matched the term, not another code of the same
    // product.
    EXPECT_EQ(r["data"]["produtos"][0]["codbrras"], "7899990002");
    EXPECT_EQ(r["data"]["produtos"][0]["codund"], "CX");
    EXPECT_EQ(r.value("message", "x"), "");
    r = Request("pdv.listarformaspgto");
    EXPECT_EQ(r.value("message", ""), "2 forma(s) de pagamento");
    EXPECT_EQ(r["data"]["formas"][0]["nome"], "DINHEIRO");

    // Best sellers: own products, sales of the last 90 days, cancelled ones left out.
    r = Request("pdv.buscarprodutosmaisvendidos");
    // Product 8 sold 5 and product 7 sold 2 in sale 801. The 50 units in the cancelled sale and
    // the 50 in the sale of 100 days ago are not counted, and the 9 units of product 11 are left
    // out because it is not the company's own.
    EXPECT_EQ(r["data"]["produtos"].size(), 2u);
    EXPECT_EQ(r["data"]["produtos"][0]["cod"], 8);
    EXPECT_EQ(r["data"]["produtos"][0]["totalvendido"], 5.0);
    EXPECT_EQ(r["data"]["produtos"][1]["totalvendido"], 2.0);

    r = Request("pdv.carregarparametros");
    EXPECT_ANSWER(r, "success", "");
    // A company without a row gets an empty object and a success, unlike finishing a sale, which
    // refuses to go on without parameters.
    EXPECT_EQ(r["data"]["parametros"], ordered_json::object());
    // The default customer's number is looked up by name, and diasbol is set to NULL explicitly to
    // show the default used in its place.
    Sql("INSERT INTO vendas.parametros (idemp, idtipcnt_bol, idclientepadrao, diasbol) SELECT 1, 2, cod, NULL FROM "
        "geral.clientes WHERE nome = 'Ana Souza'");
    r = Request("pdv.carregarparametros");
    const ordered_json& p = r["data"]["parametros"];
    EXPECT_EQ(p["idemp"], 1);
    EXPECT_EQ(p["idtipcnt_boleto"], 2);
    // Ids that are not set read as 0, a missing number of days as 30 and a missing text as empty.
    // The customer's name and account lock come from the customer's own record, reached through
    // the default customer.
    EXPECT_EQ(p["idtipcnt_credito"], 0);
    EXPECT_EQ(p["nomeclipadrao"], "Ana Souza");
    EXPECT_EQ(p["trvcarteira"], true);
    EXPECT_EQ(p["diasbol"], 30);
    EXPECT_EQ(p["codbrrasinterno"], "");

    r = Request("pdv.gerartokenacesso");
    EXPECT_ANSWER(r, "success", "Token PDV gerado com sucesso");
    const std::string novo = r["data"].value("token", "");
    EXPECT_EQ(novo.size(), 32u);
    // A new token is issued beside the current one and does not replace it: the same request is
    // sent with each in turn below, and both are accepted.
    EXPECT_NE(novo, Token);
    EXPECT_EQ(r["data"]["empresa"], "Alfa Matriz");
    EXPECT_EQ(r["data"]["usuario"], "Vendedor");
    EXPECT_EQ(r["data"]["coduser"], 1);
    const std::string antigo = Token;
    Token = novo;
    EXPECT_ANSWER(Request("pdv.listarvendas"), "success", "2 de 2 pedidos");
    // The first token is put back, so the request that follows tests it after the new one has
    // already been used.
    Token = antigo;
    EXPECT_ANSWER(Request("pdv.listarvendas"), "success", "2 de 2 pedidos");
}

// Command names are matched without regard to case. An unknown one gets a status of its own
// instead of "error", and its name is repeated in the message as it was sent.
TEST_F(TPdv, Routing) {
    EXPECT_ANSWER(Request("PDV.ListarVendas"), "success", "0 de 0 pedidos");
    const ordered_json r = Request("pdv.Inexistente");
    EXPECT_ANSWER(r, "invalid_command", "Comando PDV não reconhecido: pdv.Inexistente");
}
}  // namespace
