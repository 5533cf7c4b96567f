/*
 * Bills service orders through requests and checks by SQL what reaches the cash session, its
 * statement and the receivables. The fixture opens a cash session that already holds money of
 * other origin, creates orders worth 135 and builds a payment that fits them. The tests take the
 * balances as one string, send a request and compare the string again: a refusal must leave it
 * equal, and a cancellation must bring the amounts back. The same request can also be sent twice,
 * one after the other or from two threads on two sessions, to show that money is posted once.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "services/OrdemServicoDb.hpp"

namespace {
// Finishing posts an order's payment once, in one transaction with its status move; only a cancellation takes
// it back. Form 1 is cash, 2 PIX and 4 the company's boleto form (a term form).
class TFaturamentoOS : public TOrdemServicoDb {
protected:
    // Runs after the base set-up, because it writes to the tenant's database and opens a second
    // user session on it.
    void SetUp() override {
        TOrdemServicoDb::SetUp();
        // Session 1 is open (status A) from 2026-04-01, which is the first settlement date it can
        // take. The earlier amounts of 10, 10 and 7 have two uses: a cancellation that removed
        // more than its own lines would change them, and the sums in Saldos are never taken over
        // no rows, which would give NULL and drop a field from the string.
        Db->ExecScript(R"sql(
INSERT INTO vendas.parametros (idemp, idtipcnt_bol, idtipcnt_pix) VALUES (1, 4, 2);
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Caixa 1');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (1, 1, 1, 'A', '2026-04-01 08:00');
-- What the session and the receivables held before: a sale's cash line and an open title.
INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codvnd) VALUES (1, 1, 'C', 10, 900);
INSERT INTO vendas.extrcx (codemp, codctrlcx, vlrtot, vlrtotliq, stadebcrd, hist, codvnd) VALUES
  (1, 1, 10, 10, 'C', 'Venda #900', 900);
INSERT INTO financeiro.tb001 (idemp, tiplnc, status, vlr, vlrsld, histcmp) VALUES (1, 'C', 'A', 7, 7, 'Outro');
)sql");
        // A token of its own for the second thread of DuasVezes, so the two requests do not share
        // a session and can really meet in the database.
        Token2 = Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    }

    // An open order of company 1 with a part of 100 and a service of 35.
    int Ordem() {
        // The last two arguments start with a comma because they extend the column list and the
        // values. Customer 5 comes back in the expected statement line and as idfav of the
        // receivable.
        const int cod = InserirOS(1, "A", ", codcli", ", 5");
        // 100 plus 35 gives 135, the net total that the payment tests count on. Changing an amount
        // here means changing Finalizar, the expected messages and the expected postings.
        Db->ExecScript(fmt::format(
            "INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 100, 100);"
            "INSERT INTO servico.ossrv (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 35, 35);",
            cod
        ));
        return cod;
    }
    // R$ 60 in cash and R$ 35 by PIX paid now, R$ 40 by boleto in May.
    static ordered_json Finalizar(int cod) {
        // The forms add up to exactly 135, with no change to give. Only the boleto falls due after
        // the settlement date, so 60 + 35 = 95 goes to the cash session and 40 becomes a
        // receivable.
        return {
            {"idos", cod},
            {"idcxvnd", 1},
            {"dtabx", "2026-04-10"},
            {"formas",
             {{{"codfrmpgto", 1}, {"vlrtot", 60}},
              {{"codfrmpgto", 2}, {"vlrtot", 35}},
              {{"codfrmpgto", 4}, {"vlrtot", 40}, {"dtavnc", "2026-05-10"}}}},
        };
    }
    // Every balance finishing moves, summed from the database: the session's cash lines and statement, the open
    // receivables, and the order's status.
    std::string Saldos(int cod) {
        // With the seeded amounts an open order gives 10, 10, 7 and A; after Finalizar it gives
        // 105, 105, 47 and F. The sums cover the whole session and company, not just this order,
        // so a string is comparable only with one taken shortly before for the same order. The
        // status comes last so that a test can cut it off at the last bar.
        return Sql(fmt::format(
            "SELECT concat_ws('|', (SELECT sum(vlrtot) FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 1), "
            "(SELECT sum(vlrtotliq) FROM vendas.extrcx WHERE codctrlcx = 1), "
            "(SELECT sum(vlrsld) FROM financeiro.tb001 WHERE idemp = 1 AND tiplnc = 'C' AND status = 'A'), "
            "(SELECT staos FROM servico.os WHERE cod = {0}))",
            cod
        ));
    }
    // Two requests at once, on two sessions; their messages in the order they were sent.
    std::vector<std::string> DuasVezes(const std::string& command, const ordered_json& data, bool juntas) {
        // Sized before the threads start: each writes to its own element, so no lock is needed and
        // the vector never grows under them.
        std::vector<std::string> messages(2);
        // In sequence the second request starts after the first was answered, so it must find the
        // finished state; at once, both may read the order while it is still open.
        if (!juntas) {
            messages[0] = Request(command, data).value("message", "");
            messages[1] = Request(command, data).value("message", "");
            return messages;
        }
        // The threads only store the message; the checks stay with the caller. A missing message
        // becomes an empty string, which no expected text matches.
        std::thread first([&] { messages[0] = Answer(Token, command, data).value("message", ""); });
        std::thread second([&] { messages[1] = Answer(Token2, command, data).value("message", ""); });
        // Both joins are needed before the return: the threads write into a local vector, and
        // destroying a std::thread that was not joined ends the program.
        first.join();
        second.join();
        return messages;
    }

    // Session token for the second of two simultaneous requests; the first uses Token of the base
    // fixture.
    std::string Token2;
};

TEST_F(TFaturamentoOS, FinishingPostsCashLinesAndReceivablesOnceInSequenceOrAtOnce) {
    // Each round works on a new order. The cancellation at its end brings the sums back, so both
    // rounds start from the same amounts.
    for (const bool juntas : {false, true}) {
        SCOPED_TRACE(juntas ? "at once" : "in sequence");
        const int cod = Ordem();
        const std::string antes = Saldos(cod);
        std::vector<std::string> messages = DuasVezes("os.finalizar", Finalizar(cod), juntas);
        // At once, either thread may win, so the messages are sorted before they are compared.
        // "Erro" sorts before "OS", which puts the refusal first and the success second, and so
        // exactly one of each is required.
        std::sort(messages.begin(), messages.end());
        EXPECT_EQ(messages[0], "Erro ao finalizar OS: OS já está finalizada");
        EXPECT_EQ(messages[1], "OS finalizada com sucesso");
        // 95 paid now reach the session (one statement line), 40 become one receivable.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', (SELECT string_agg(concat_ws(',', codfrmpgto, vlrtot, dtavnc), ' ' ORDER BY "
                "cod) "
                "FROM vendas.extrcaixafrmpgto WHERE codos = {0}), (SELECT string_agg(concat_ws(',', vlrtotliq, hist, "
                "codcli, ndoc), ' ') FROM vendas.extrcx WHERE codos = {0}), (SELECT string_agg(concat_ws(',', "
                "idtipdoc, dtavnc, vlrsld, idfav, histcmp), ' ') FROM financeiro.tb001 WHERE idos = {0}))",
                cod
            )),
            fmt::format(
                "1,60.00,2026-04-10 2,35.00,2026-04-10|95.00,OS #{0},5,000.{0}|4,2026-05-10,40.00,5,OS #{0}", cod
            )
        );
        // Guards the comparison after the cancellation: if finishing had not moved the balances,
        // getting them back would prove nothing.
        EXPECT_NE(Saldos(cod), antes);
        // One row for two requests: the refused one must not leave a row of its own.
        EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.tbupdmsn WHERE idos = {}", cod)), "1");
        // The cancellation takes every posting back; a second one finds it done and is told so.
        std::vector<std::string> cancel = DuasVezes("os.cancelar", {{"cod", cod}}, juntas);
        // Sorted for the same reason as above: the refusal starts with "Erro" and comes first.
        std::sort(cancel.begin(), cancel.end());
        EXPECT_EQ(cancel[0], "Erro ao cancelar OS: OS já está cancelada");
        EXPECT_EQ(cancel[1], "OS cancelada");
        // The part up to the last bar is kept and the status replaced: 10, 10, 7 and A becomes 10,
        // 10, 7 and X. The amounts must return exactly, but the order ends cancelled and not open.
        EXPECT_EQ(Saldos(cod), antes.substr(0, antes.rfind('|')) + "|X");
    }
}

// Once a receivable is settled, taking the posting back would remove a title whose payment is
// already recorded, so the settlement has to be undone first.
TEST_F(TFaturamentoOS, CancellingIsRefusedOnceAReceivableWasSettled) {
    const int cod = Ordem();
    ASSERT_EQ(Request("os.finalizar", Finalizar(cod))["message"], "OS finalizada com sucesso");
    // Settles the title directly in the table. The seeded title of 7 names no order and stays
    // open.
    Db->Exec(fmt::format("UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0 WHERE idos = {}", cod));
    // Read after the settlement, so the receivables are back at 7: the order's 40 no longer counts
    // as open, while the 95 in the session remain.
    const std::string depois = Saldos(cod);
    EXPECT_EQ(
        Request("os.cancelar", {{"cod", cod}})["message"],
        "Erro ao cancelar OS: OS possui títulos a receber já baixados — estorne as baixas antes de cancelar"
    );
    // Shows that the refusal came before any part of the reversal: the session still holds the 95
    // and the status is still F.
    EXPECT_EQ(Saldos(cod), depois);
}

// A finished order changes only through its cancellation; F is set only by finishing.
TEST_F(TFaturamentoOS, AFinishedOrderIsChangedOnlyByItsCancellation) {
    const int cod = Ordem();
    ASSERT_EQ(Request("os.finalizar", Finalizar(cod))["message"], "OS finalizada com sucesso");
    const std::string depois = Saldos(cod);
    // The common end of the messages; each command puts its own prefix before it.
    const std::string faturada = "OS faturada só pode ser cancelada (o cancelamento estorna o faturamento)";
    struct TCaso {
        const char* Command;
        ordered_json Data;
        std::string Message;
    };
    // os.avancar is tried with X as well as A: setting the cancelled status that way would leave
    // the postings in place, as only os.cancelar takes them back. The finishing without financial
    // postings must also be refused, or it could run on an order that is already billed. The empty
    // parts list would delete the order's part if it were let through.
    const TCaso casos[] = {
        {"os.alterar", {{"cod", cod}, {"eqp_dsc", "Outro"}}, "Erro ao alterar OS: " + faturada},
        {"os.avancar", {{"cod", cod}, {"staos", "A"}}, "Erro ao avançar OS: " + faturada},
        {"os.avancar", {{"cod", cod}, {"staos", "X"}}, "Erro ao avançar OS: " + faturada},
        {"os.concluir", {{"cod", cod}}, "Erro ao concluir OS: " + faturada},
        {"os.itens.salvar", {{"idos", cod}, {"itens", ordered_json::array()}}, "Erro ao salvar peças: " + faturada},
        {"os.servicos.salvar", {{"idos", cod}}, "Erro ao salvar serviços: " + faturada},
        {"os.finalizar", {{"idos", cod}, {"sem_financeiro", true}}, "Erro ao finalizar OS: OS já está finalizada"},
        {"os.excluir", {{"cod", cod}}, "OS finalizada não pode ser excluída"},
    };
    for (const TCaso& c : casos) {
        // The request itself labels the failure, since the same command occurs more than once.
        SCOPED_TRACE(c.Data.dump());
        const ordered_json answer = Request(c.Command, c.Data);
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    // One comparison after the loop covers all the refusals, because none of them may move a
    // balance.
    EXPECT_EQ(Saldos(cod), depois);
    // The part from Ordem is still there, so the empty list sent to os.itens.salvar removed
    // nothing.
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.ositens WHERE idos = {}", cod)), "1");

    // An open order, so that the refusals below come from the status asked for and not from the
    // order being finished.
    const int aberta = Ordem();
    const std::string status = "O status F (Faturada) é dado apenas pela finalização da OS";
    // The lower-case f gets the same refusal, so writing the status differently is no way around
    // the rule.
    EXPECT_EQ(Request("os.avancar", {{"cod", aberta}, {"staos", "f"}})["message"], "Erro ao avançar OS: " + status);
    EXPECT_EQ(
        Request("os.alterar", {{"cod", aberta}, {"eqp_dsc", "X"}, {"staos", "F"}})["message"],
        "Erro ao alterar OS: " + status
    );
    EXPECT_EQ(Request("os.novo", {{"eqp_dsc", "X"}, {"staos", "F"}})["message"], "Erro ao criar OS: " + status);
    // The one match is the order finished at the start; neither the open order nor a new one got
    // the status F.
    EXPECT_EQ(Sql("SELECT count(*) FROM servico.os WHERE staos = 'F'"), "1");
    // A cancelled order is not finished until it is reopened.
    Request("os.cancelar", {{"cod", aberta}});
    // The payment is the valid one of 135, so the cancelled status is the only reason left to
    // refuse it.
    EXPECT_EQ(
        Request("os.finalizar", Finalizar(aberta))["message"],
        "Erro ao finalizar OS: OS cancelada não pode ser finalizada"
    );
}

// Covers amounts, discounts, payment forms and the settlement date, each sent with a value that
// must be refused under the prefix of its command.
TEST_F(TFaturamentoOS, AmountsAreNeverNegativeAndDiscountsStayWithinAHundredPercent) {
    const int cod = Ordem();
    // Adds to the balances the order's discount, its net total and the totals of its parts, which
    // a refused os.alterar or os.itens.salvar could have changed. The order has a single part, so
    // string_agg needs no ordering.
    const std::string antes =
        Saldos(cod) + Sql(fmt::format(
                          "SELECT concat_ws('|', dsctotvlr, vlrtotliq, (SELECT string_agg(vlrtot::text, "
                          "',') FROM servico.ositens WHERE idos = {0})) FROM servico.os WHERE cod = {0}",
                          cod
                      ));
    struct TCaso {
        const char* Command;
        ordered_json Data;
        const char* Message;
    };
    // vlrdsc is a percentage, so 250 and -5 are both outside it, while dsctotvlr is an amount and
    // only has to be zero or more. Quantities and payments are refused when nothing is left after
    // rounding: 0.001 is 0.00 in cents. The method 1.9 would be cash if it were cut to 1, so a
    // fraction is an error and not a rounding matter. The last case has a valid day but an hour of
    // 25, so the time is checked along with the date.
    const TCaso casos[] = {
        {"os.alterar",
         {{"cod", cod}, {"eqp_dsc", "Notebook"}, {"dsctotvlr", -1000}},
         "Erro ao alterar OS: Valor não pode ser negativo em \"dsctotvlr\""},
        {"os.itens.salvar",
         {{"idos", cod}, {"itens", {{{"codprod", 7}, {"vlrunit", 10}, {"vlrdsc", 250}}}}},
         "Erro ao salvar peças: Desconto deve estar entre 0 e 100% em \"vlrdsc\""},
        {"os.servicos.salvar",
         {{"idos", cod}, {"servicos", {{{"codprod", 8}, {"vlrunit", 10}, {"vlrdsc", -5}}}}},
         "Erro ao salvar serviços: Desconto deve estar entre 0 e 100% em \"vlrdsc\""},
        {"os.itens.salvar",
         {{"idos", cod}, {"itens", {{{"codprod", 7}, {"vlrunit", -10}}}}},
         "Erro ao salvar peças: Valor não pode ser negativo em \"vlrunit\""},
        {"os.itens.salvar",
         {{"idos", cod}, {"itens", {{{"codprod", 7}, {"qtde", 0.00001}, {"vlrunit", 10}}}}},
         "Erro ao salvar peças: Valor deve ser maior que zero em \"qtde\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", -500}}}}},
         "Erro ao finalizar OS: Valor deve ser maior que zero em \"vlrtot\""},
        // A form that rounds to no cent would finish the order with nothing posted.
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", 0.001}}}}},
         "Erro ao finalizar OS: Valor deve ser maior que zero em \"vlrtot\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", -0.001}}}}},
         "Erro ao finalizar OS: Valor deve ser maior que zero em \"vlrtot\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 999}, {"vlrtot", 50}}}}},
         "Erro ao finalizar OS: Forma de pagamento não encontrada"},
        // A method or amount of another type would be read as none and the form skipped: nothing posted.
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", "1"}, {"vlrtot", 70}}}}},
         "Erro ao finalizar OS: Valor inválido em \"codfrmpgto\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1.9}, {"vlrtot", 70}}}}},
         "Erro ao finalizar OS: Valor inválido em \"codfrmpgto\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", "70"}}}}},
         "Erro ao finalizar OS: Valor inválido em \"vlrtot\""},
        {"os.finalizar",
         {{"idos", cod}, {"idcxvnd", 1}, {"formas", ordered_json::array({"1;70"})}},
         "Erro ao finalizar OS: Valor inválido em \"formas\""},
        {"os.finalizar",
         {{"idos", cod},
          {"idcxvnd", 1},
          {"dtabx", "2026-04-10T25:00:00"},
          {"formas", {{{"codfrmpgto", 1}, {"vlrtot", 70}}}}},
         "Erro ao finalizar OS: Data inválida em \"dtabx\""},
    };
    // All cases use the same order, so each one relies on the earlier ones having changed nothing;
    // the comparison after the loop confirms it for the whole table.
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Data.dump());
        EXPECT_EQ(Request(c.Command, c.Data)["message"], c.Message);
    }
    // Repeats the query behind the first snapshot. The two must select the same columns in the
    // same order, or the strings differ though the data does not.
    EXPECT_EQ(
        Saldos(cod) + Sql(fmt::format(
                          "SELECT concat_ws('|', dsctotvlr, vlrtotliq, (SELECT string_agg(vlrtot::text, ',') FROM "
                          "servico.ositens WHERE idos = {0})) FROM servico.os WHERE cod = {0}",
                          cod
                      )),
        antes
    );
    // Bounds themselves are accepted: a whole line given away.
    EXPECT_EQ(
        Request(
            "os.itens.salvar", {{"idos", cod}, {"itens", {{{"codprod", 7}, {"vlrunit", 10}, {"vlrdsc", 100}}}}}
        )["message"],
        "1 peça(s) salva(s)"
    );
}

// The forms pay the order's net total as a sale's payments pay a sale: short of it nothing is posted, cash above it
// is change, and a line that gives no change (PIX, a receivable) never goes above it. The settlement date lies in
// the session's period. A refusal changes nothing.
TEST_F(TFaturamentoOS, FormsPayTheNetTotalWithChangeOnlyFromCashOnADayOfTheSession) {
    // An empty Message marks a case that must finish, and only then is Posted compared. For a
    // refusal Posted stays empty.
    struct TCaso {
        const char* Name;
        ordered_json Formas;  // null: none sent
        std::string Dtabx;
        std::string Message;        // after "Erro ao finalizar OS: "; empty: finished
        std::string Posted;         // finished: the forms posted (method:amount) | the session's cash line
        // Goes into the VALUES list as written, so it must be three SQL literals in that column
        // order. The default lets the other cases leave it out.
        std::string Guardada = {};  // an open form stored before (codfrmpgto, vlrtot, dtavnc), kept by a refusal
    };
    // A pattern to be filled with the amount paid. It is a variable and not a literal, so fmt
    // needs fmt::runtime to accept it. The 135.00 is the total of Ordem.
    const std::string curto = "Pagamentos de R$ {} abaixo do total da OS (R$ 135.00): nada foi lançado";
    // The period starts on the day SetUp opens the session and, while it is open, ends today. The
    // settlement dates of the accepted cases must therefore not lie after the current date.
    const std::string periodo =
        "Data de baixa {} fora do período da sessão de caixa 1 (aberta em 2026-04-01, até hoje): nada foi lançado";
    // Change is what the forms exceed 135 by, and it comes off cash from the last cash form back.
    // Cash 100 and PIX 100 are 65 too much, so cash is posted as 35 and PIX stays 100. Cash 100
    // and 50 are 15 too much, so the second becomes 35. Boleto 100 and cash 100 leave 35 in cash,
    // the only amount that reaches the session. Cash due later counts as a receivable and gives no
    // change. The year 1899 fails the general date range, so its message does not mention the
    // session.
    const TCaso casos[] = {
        {"one real for the whole order",
         {{{"codfrmpgto", 1}, {"vlrtot", 1}}},
         "2026-04-10",
         fmt::format(fmt::runtime(curto), "1.00"),
         ""},
        {"no forms at all", nullptr, "2026-04-10", fmt::format(fmt::runtime(curto), "0.00"), ""},
        {"one cent short",
         {{{"codfrmpgto", 1}, {"vlrtot", 100}}, {{"codfrmpgto", 2}, {"vlrtot", 34.99}}},
         "2026-04-10",
         fmt::format(fmt::runtime(curto), "134.99"),
         ""},
        {"PIX above the total",
         {{{"codfrmpgto", 2}, {"vlrtot", 200}}},
         "2026-04-10",
         "Pagamentos em cartão ou PIX de R$ 200.00 acima do total da OS (R$ 135.00): o troco sai só do dinheiro, nada "
         "foi lançado",
         ""},
        {"a boleto line sent twice",
         {{{"codfrmpgto", 4}, {"vlrtot", 100}, {"dtavnc", "2026-05-10"}},
          {{"codfrmpgto", 4}, {"vlrtot", 100}, {"dtavnc", "2026-05-10"}}},
         "2026-04-10",
         "Pagamentos de R$ 200.00 acima do total da OS (R$ 135.00) com boleto ou carteira: nada foi lançado",
         ""},
        {"cash due later (a receivable) above the total",
         {{{"codfrmpgto", 1}, {"vlrtot", 200}, {"dtavnc", "2026-05-10"}}},
         "2026-04-10",
         "Pagamentos de R$ 200.00 acima do total da OS (R$ 135.00) com boleto ou carteira: nada foi lançado",
         ""},
        {"a form due before the settlement",
         {{{"codfrmpgto", 4}, {"vlrtot", 135}, {"dtavnc", "2026-04-09"}}},
         "2026-04-10",
         "Parcela vence em 2026-04-09, antes da data de baixa (2026-04-10): nada foi lançado",
         ""},
        {"a stored form due before the settlement",
         nullptr,
         "2026-04-10",
         "Parcela vence em 2026-04-09, antes da data de baixa (2026-04-10): nada foi lançado",
         "",
         "4, 135, '2026-04-09'"},
        {"a day before the session opened",
         {{{"codfrmpgto", 1}, {"vlrtot", 135}}},
         "2026-03-31",
         fmt::format(fmt::runtime(periodo), "2026-03-31"),
         ""},
        {"127 years back",
         {{{"codfrmpgto", 1}, {"vlrtot", 135}}},
         "1899-12-31",
         "Data fora do intervalo em \"dtabx\" (anos de 1900 a 2100)",
         ""},
        {"a date to come",
         {{{"codfrmpgto", 1}, {"vlrtot", 135}}},
         "2100-01-01",
         fmt::format(fmt::runtime(periodo), "2100-01-01"),
         ""},
        {"99,999 in cash: the change goes back",
         {{{"codfrmpgto", 1}, {"vlrtot", 99999}}},
         "2026-04-10",
         "",
         "1:135.00|135.00"},
        {"cash and PIX: the change comes off the cash",
         {{{"codfrmpgto", 1}, {"vlrtot", 100}}, {{"codfrmpgto", 2}, {"vlrtot", 100}}},
         "2026-04-10",
         "",
         "1:35.00 2:100.00|135.00"},
        {"two cash forms: the change comes off the last first",
         {{{"codfrmpgto", 1}, {"vlrtot", 100}}, {{"codfrmpgto", 1}, {"vlrtot", 50}}},
         "2026-04-10",
         "",
         "1:100.00 1:35.00|135.00"},
        {"boleto and cash: the cash above what the boleto leaves is change",
         {{{"codfrmpgto", 4}, {"vlrtot", 100}, {"dtavnc", "2026-05-10"}}, {{"codfrmpgto", 1}, {"vlrtot", 100}}},
         "2026-04-10",
         "",
         "1:35.00|35.00"},
        {"the day the session opened", {{{"codfrmpgto", 1}, {"vlrtot", 135}}}, "2026-04-01", "", "1:135.00|135.00"},
    };
    // A new order for each case, because one that was finished could not be finished again.
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const int cod = Ordem();
        // Stores a form as if it had been saved with the order earlier. The request then sends
        // none, so finishing has to use the stored one and apply the same due-date check to it.
        if (!c.Guardada.empty())
            Db->Exec(fmt::format(
                "INSERT INTO servico.extrcxfrmpgto (cod, codos, codfrmpgto, vlrtot, dtavnc) "
                "VALUES (nextval('servico.extrcxfrmpgto_cod_seq'), {}, {})",
                cod,
                c.Guardada
            ));
        // Read inside the loop, since the orders finished by earlier cases leave their amounts in
        // the session's sums.
        const std::string antes = Saldos(cod);
        ordered_json data = {{"idos", cod}, {"idcxvnd", 1}, {"dtabx", c.Dtabx}};
        // With no forms the key is left out altogether, which is not the same request as one that
        // sends a null or an empty list.
        if (!c.Formas.is_null()) data["formas"] = c.Formas;
        const ordered_json answer = Request("os.finalizar", data);
        if (!c.Message.empty()) {
            EXPECT_EQ(answer["message"], "Erro ao finalizar OS: " + c.Message);
            EXPECT_EQ(Saldos(cod), antes);
            // A refusal must neither store the forms it was sent (0 rows) nor delete the one
            // stored before (1 row).
            EXPECT_EQ(
                Sql(fmt::format("SELECT count(*) FROM servico.extrcxfrmpgto WHERE codos = {}", cod)),
                c.Guardada.empty() ? "0" : "1"
            );
            continue;
        }
        EXPECT_EQ(answer["message"], "OS finalizada com sucesso");
        // Lists the session's lines in the order they were posted, then the sum of the statement.
        // For cash and PIX that reads 1:35.00 2:100.00|135.00, so the amounts are those after the
        // change was taken off.
        EXPECT_EQ(
            Sql(fmt::format(
                "SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', codfrmpgto, vlrtot), ' ' ORDER BY cod) FROM "
                "vendas.extrcaixafrmpgto WHERE codos = {0}), (SELECT sum(vlrtotliq) FROM vendas.extrcx WHERE codos = "
                "{0}))",
                cod
            )),
            c.Posted
        );
    }
}

// A finishing that fails at the cash session leaves nothing behind: the forms it would have replaced stay.
TEST_F(TFaturamentoOS, AFailedFinishingChangesNothing) {
    // The order and its payment are valid, so the closed session is the only thing that can stop
    // the finishing.
    const int cod = Ordem();
    // Closes the session behind the service's back, with status and closing time set together.
    Db->Exec("UPDATE vendas.ctrlcx SET status = 'F', dtafch = now() WHERE cod = 1");
    const std::string antes = Saldos(cod);
    // This refusal has no "Erro ao finalizar OS" prefix, unlike the ones above, so the whole text
    // is compared.
    EXPECT_EQ(
        Request("os.finalizar", Finalizar(cod))["message"],
        "OS não foi finalizada — verifique o caixa e tente novamente"
    );
    EXPECT_EQ(Saldos(cod), antes);
    // Finalizar sends three forms; none may remain stored, which shows that the rollback also
    // covers what is written before the cash session is reached.
    EXPECT_EQ(Sql(fmt::format("SELECT count(*) FROM servico.extrcxfrmpgto WHERE codos = {}", cod)), "0");
}
}  // namespace
