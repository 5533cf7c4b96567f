/*
 * Checks what happens to money posted by service orders, sales orders and point-of-sale sales when
 * it is settled, cancelled, undone or edited, at the same time or afterwards. TDinheiroDb builds
 * one scenario of finished orders and sales, and Saldos() folds its balances into a single string
 * that the tests compare before and after. The concurrent tests take a lock from a separate
 * connection, start two requests on threads in a known order, wait until the database shows both
 * queued, then commit to let them run. The other tests send requests one at a time, trying the
 * ways in which money taken back, owned by an origin or counted in a closed session might still be
 * moved.
 */
#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "finance/FinanceDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Money posted by a service order, a sales order and a point-of-sale sale, with the receivables, the ledger and the
// cash session it reached; the postings and take-backs that meet on one of those rows.
//
// Service order O is finished (part 100 + service 35: 60 cash and 35 PIX paid now, 40 by boleto later: receivable
// T); order N is open with a part of 70. Sales order 900 is finished (20 cash, 50 by boleto: receivable TV); sale
// 901 of the point of sale is finished (50 cash, 30 by boleto: receivable TP). Method 9 names nothing yet.
struct TIds {
    // SetUp fills these except Lancamento, which stays 0 until a preparing step settles T and so
    // writes a ledger row.
    int O = 0, N = 0, T = 0, TV = 0, TP = 0, Conta = 0, Lancamento = 0;
};

// Fixture with the scenario described above, ready before each test. Tests take row ids from Ids
// and compare Saldos() strings, so a change to the amounts here changes the expected strings
// throughout.
class TDinheiroDb : public TFinanceDb {
protected:
    // The base set-up runs first, because the rows below refer to customer 5 and payment methods 1
    // and 2, which this method doesn't insert. Register, session, methods and parameters come
    // next, since finishing the orders depends on them.
    void SetUp() override {
        TFinanceDb::SetUp();
        // Method 4 is the one vendas.parametros names for boletos, and session 1 of register 1 is
        // open to take the cash. The stock rows numbered 901 are those that the cancellation of
        // sale 901 names in its request.
        Sql(R"sql(
            INSERT INTO financeiro.tb003 (id, nome, abv) VALUES (4, 'BOLETO', 'BOL'), (9, 'VALE', 'VL');
            UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;
            INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE);
            INSERT INTO vendas.parametros (idemp, idtipcnt_bol) VALUES (1, 4);
            INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Caixa 1');
            INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (1, 1, 1, 'A', '2026-04-01');
            INSERT INTO contabilidade.histpad (cod, nome) VALUES (3, 'Recebimentos');
            INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (21, 1, 'Sistema');
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (901, 1, 'Loja');
            INSERT INTO estoque.entsdaprd (cod, codemp) VALUES (901, 1);
        )sql");
        Ids.Conta = Conta("Caixa Loja");
        // O is worth 100 + 35 = 135, which the three payments below add up to. N has a part of 70
        // and no service, and is left open.
        Ids.O = Ordem(100, 35);
        Ids.N = Ordem(70, 0);
        // The order is finished through the real request. 60 + 35 = 95 reaches the cash session at
        // once; the 40 by method 4 has a due date and becomes receivable T.
        const ordered_json fim = Request(
            "os.finalizar",
            {{"idos", Ids.O},
             {"idcxvnd", 1},
             {"dtabx", "2026-04-10"},
             {"formas",
              {{{"codfrmpgto", 1}, {"vlrtot", 60}},
               {{"codfrmpgto", 2}, {"vlrtot", 35}},
               {{"codfrmpgto", 4}, {"vlrtot", 40}, {"dtavnc", "2026-05-10"}}}}}
        );
        // Stops the set-up here if finishing failed, with the whole answer printed, because
        // receivable T is looked up below.
        ASSERT_EQ(fim.value("message", ""), "OS finalizada com sucesso") << fim.dump();
        // Order 900 has its payments, 20 + 50 = 70, written as rows before the function runs,
        // while sale 901 passes its 50 and 30 as arguments. They also differ in the cash session:
        // 900 adds just its 20, but 901 adds 80, boleto included, as the balances after each
        // take-back show.
        Sql(R"sql(
            INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, vlrtotbrt, vlrtotliq) VALUES (900, 1, 'O', 5, 70, 70);
            INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc) VALUES
              (900, 1, 20, CURRENT_DATE), (900, 4, 50, CURRENT_DATE + 30);
            SELECT vendas.f_fnlvnd(1, 1, 900, 1, CURRENT_DATE, '', 0, 0, 0, 0, 0, 0, 0, 1);
            INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, vlrtotbrt, codcx, codctrlcx)
              VALUES (901, 1, 'A', 5, 80, 1, 1);
            SELECT vendas.f_fnlvnd(1, 1, 901, 1, CURRENT_DATE, '', 0, 50, 0, 0, 0, 30, 0, 0);
        )sql");
        // The receivables are found through the origin they name, so the tests don't depend on the
        // ids the database gave them.
        Ids.T = std::stoi(Scalar(fmt::format("SELECT id FROM financeiro.tb001 WHERE idos = {}", Ids.O)));
        Ids.TV = std::stoi(Scalar("SELECT id FROM financeiro.tb001 WHERE idvnd = 900"));
        Ids.TP = std::stoi(Scalar("SELECT id FROM financeiro.tb001 WHERE idvnd = 901"));
    }

    // An order of company 1 with a part and a service (0: none); its number.
    int Ordem(double peca, double servico) {
        const int cod = std::stoi(Scalar(
            "INSERT INTO servico.os (codemp, staos, codcli, eqp_dsc) VALUES (1, 'A', 5, 'Notebook') RETURNING cod"
        ));
        // With a quantity of 1 the unit value and the total are the same, so {1} fills both
        // columns.
        Sql(fmt::format(
            "INSERT INTO servico.ositens (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, {1}, {1})", cod, peca
        ));
        // An order without service gets no service row at all, rather than one of zero.
        if (servico > 0)
            Sql(fmt::format(
                "INSERT INTO servico.ossrv (idos, qtde, vlrunit, vlrtot) VALUES ({0}, 1, {1}, {1})", cod, servico
            ));
        return cod;
    }

    // Every balance the postings move, summed from the database: the orders' and sales' statuses, the open and the
    // settled receivables, the ledger's reconciled balance and its rows' statuses, the cash session's lines and its
    // statement, and the payment methods there are.
    std::string Saldos() {
        // The COALESCE calls keep each field in its place: concat_ws leaves out a NULL, so an
        // empty sum would otherwise shift whatever follows it. Ledger rows count in the balance
        // just while their status is F, credits added and debits taken off. The next field lists
        // the statuses of all rows, so one that was cancelled still shows there, and "-" means no
        // row was written.
        return Scalar(
            "SELECT concat_ws('|', (SELECT string_agg(staos, '' ORDER BY cod) FROM servico.os), "
            "(SELECT string_agg(stavnd, '' ORDER BY cod) FROM vendas.vnd), "
            "(SELECT COALESCE(sum(vlrsld), 0.00) FROM financeiro.tb001 WHERE status IN ('A', 'P')), "
            "(SELECT COALESCE(sum(vlr), 0.00) FROM financeiro.tb001 WHERE status = 'F'), "
            "(SELECT COALESCE(sum(CASE tiplnc WHEN 'C' THEN vlr ELSE -vlr END), 0.00) FROM financeiro.tb004 "
            "WHERE status = 'F'), "
            "(SELECT COALESCE(string_agg(status, '' ORDER BY id), '-') FROM financeiro.tb004), "
            "(SELECT COALESCE(sum(vlrtot * CASE stadebcrd WHEN 'D' THEN -1 ELSE 1 END), 0.00) "
            "FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 1), "
            "(SELECT COALESCE(sum(vlrtotliq), 0.00) FROM vendas.extrcx WHERE codctrlcx = 1), "
            "(SELECT count(*) FROM financeiro.tb003))"
        );
    }

    TIds Ids;
};

// A request built from the scenario's ids.
struct TPasso {
    // Empty for a step that is run as SQL on the database instead of being sent as a request.
    std::string_view Command;
    // A plain function pointer, which lambdas without captures convert to. The steps can therefore
    // be constants built before any database exists, with the ids filled in when the test calls
    // Data.
    ordered_json (*Data)(const TIds&);
};

// Request that settles one receivable with a single ledger entry of the given value on the given
// account. The ids travel as text, since the same field can carry a list separated by commas.
ordered_json Baixa(int id, int conta, double vlr) {
    return {
        {"ids", std::to_string(id)},
        {"dtabaixa", "2026-04-10"},
        {"lancamentos", {{{"idcnt", conta}, {"idhistp", 3}, {"idtipdoc", 1}, {"vlr", vlr}}}}};
}

// The values are the full boleto parts of each origin, 40, 50 and 30, so a settlement leaves no
// balance open on its receivable.
const TPasso kBaixarT{"previsao.baixar", [](const TIds& i) { return Baixa(i.T, i.Conta, 40); }};
const TPasso kBaixarTV{"previsao.baixar", [](const TIds& i) { return Baixa(i.TV, i.Conta, 50); }};
const TPasso kBaixarTP{"previsao.baixar", [](const TIds& i) { return Baixa(i.TP, i.Conta, 30); }};
// Undoing names the receivable, not the ledger row; the request has to find the row that the
// settlement wrote.
const TPasso kDesfazerBaixaT{"previsao.desfazerbaixa", [](const TIds& i) {
                                 return ordered_json{{"ids", std::to_string(i.T)}};
                             }};
const TPasso kCancelarO{"os.cancelar", [](const TIds& i) { return ordered_json{{"cod", i.O}}; }};
const TPasso kCancelarN{"os.cancelar", [](const TIds& i) { return ordered_json{{"cod", i.N}}; }};
// Pays N's 70 with method 9, which no other order or sale uses. Before this step the method can be
// deleted, and after it the method is in use.
const TPasso kFinalizarN{
    "os.finalizar", [](const TIds& i) {
        return ordered_json{
            {"idos", i.N}, {"idcxvnd", 1}, {"dtabx", "2026-04-10"}, {"formas", {{{"codfrmpgto", 9}, {"vlrtot", 70}}}}};
    }};
const TPasso kExcluirForma9{"financeiro.frmpgtoexcluir", [](const TIds&) { return ordered_json{{"id", 9}}; }};
// Restores by the ledger row's id, so it makes sense just after a preparing step has filled
// Lancamento.
const TPasso kExtratoDesfazer{"extrato.desfazer", [](const TIds& i) {
                                  return ordered_json{{"ids", std::to_string(i.Lancamento)}};
                              }};
// A settlement's ledger row in the bin, as older data may hold it (no request bins one now).
const TPasso kLinhaDaBaixaNaLixeira{
    "", [](const TIds& i) {
        // With no command to send, the test takes the text under "sql" and runs it directly.
        return ordered_json{
            {"sql", fmt::format("UPDATE financeiro.tb004 SET status = 'L' WHERE id = {}", i.Lancamento)}};
    }};
const TPasso kDesfazerPedido{"pedido.desfazer", [](const TIds&) { return ordered_json{{"codvnd", 900}}; }};
// Besides the sale, the request names the stock location and stock movement planted by SetUp under
// the same number.
const TPasso kCancelarVenda{"pdv.cancelarvenda", [](const TIds&) {
                                return ordered_json{{"codvnd", 901}, {"codlcstq", 901}, {"codentsdavenda", 901}};
                            }};

// The row both requests need, held by the test from a second connection until both wait for it.
enum class TTrava { ttTitulo, ttTituloVenda, ttTituloPdv, ttOrdemN, ttForma9, ttLancamento };

// Gives the statement that locks the shared row. FOR UPDATE holds the row until the transaction
// ends, so the caller must have sent BEGIN first; without it the lock would be gone as soon as the
// statement finished. The ids are read at the call, so for ttLancamento a settlement must already
// have filled Lancamento, or the statement would match no row and hold nothing.
std::string TravaSql(TTrava t, const TIds& i) {
    switch (t) {
        case TTrava::ttTitulo:
            return fmt::format("SELECT 1 FROM financeiro.tb001 WHERE id = {} FOR UPDATE", i.T);
        case TTrava::ttTituloVenda:
            return fmt::format("SELECT 1 FROM financeiro.tb001 WHERE id = {} FOR UPDATE", i.TV);
        case TTrava::ttTituloPdv:
            return fmt::format("SELECT 1 FROM financeiro.tb001 WHERE id = {} FOR UPDATE", i.TP);
        case TTrava::ttOrdemN:
            return fmt::format("SELECT 1 FROM servico.os WHERE cod = {} FOR UPDATE", i.N);
        case TTrava::ttForma9:
            return "SELECT 1 FROM financeiro.tb003 WHERE id = 9 FOR UPDATE";
        case TTrava::ttLancamento:
            return fmt::format("SELECT 1 FROM financeiro.tb004 WHERE id = {} FOR UPDATE", i.Lancamento);
    }
    // Reached just by a value outside the enumerators, since each of the six returns inside the
    // switch.
    return {};
}

// The scenario before a meeting: O finished and N open; both sales finished; 40 + 50 + 30 = 120
// receivable; nothing settled, nothing reconciled and no ledger row; 95 + 20 + 80 = 195 in the
// cash lines and again in the statement; four payment methods.
constexpr std::string_view kAntes = "FA|FF|120.00|0.00|0.00|-|195.00|195.00|4";
constexpr std::string_view kOSBaixada =
    "Erro ao cancelar OS: OS possui títulos a receber já baixados — estorne as baixas antes de cancelar";
// The same answer serves a receivable already settled and one cancelled with its origin, so the
// balances are what tell the two outcomes apart.
constexpr std::string_view kNadaPendente = "Nenhum registro pendente encontrado para baixar";

// Two postings that meet on one row: the second waits for the first and then sees its result. Each pair is
// sent in both orders; the balances after are those of the two done one after the other.
struct TEncontro {
    // Also becomes the test's name through NomeDoCaso, so it must be unique in the table and made
    // of letters, digits, spaces, commas and apostrophes.
    std::string_view Name;
    const TPasso* Preparo[3];  // done before the meeting (null: none)
    TTrava Trava;
    const TPasso* Primeiro;
    const TPasso* Segundo;
    // The answer to Primeiro, then the answer to Segundo. "{L}" marks where the ledger row's id
    // belongs.
    std::string_view Respostas[2];
    // The Saldos() string expected once both requests are done.
    std::string_view Depois;
};

// Read the last string against kAntes. Settling T moves 40 from open to settled and to the ledger:
// 120 becomes 80, then 40 and 40, with one row F. Cancelling O takes out its receivable and its 95
// of cash: 80 and 100. An undone settlement keeps its row as C, so that field no longer reads "-".
// Finishing N adds 70, giving 265, and cancelling it gives 195 again. Undoing order 900 leaves
// 175; cancelling sale 901 leaves 115, as its boleto had counted as well.
const TEncontro kEncontros[] = {
    {"settle a service order's receivable, then cancel the order",
     {},
     TTrava::ttTitulo,
     &kBaixarT,
     &kCancelarO,
     {"1 título(s) baixado(s), 1 lançamento(s) gerado(s)", kOSBaixada},
     "FA|FF|80.00|40.00|40.00|F|195.00|195.00|4"},
    {"cancel a service order, then settle its receivable",
     {},
     TTrava::ttTitulo,
     &kCancelarO,
     &kBaixarT,
     {"OS cancelada", kNadaPendente},
     "XA|FF|80.00|0.00|0.00|-|100.00|100.00|4"},
    {"finish a service order, then cancel it",
     {},
     TTrava::ttOrdemN,
     &kFinalizarN,
     &kCancelarN,
     {"OS finalizada com sucesso", "OS cancelada"},
     "FX|FF|120.00|0.00|0.00|-|195.00|195.00|4"},
    {"cancel a service order, then finish it",
     {},
     TTrava::ttOrdemN,
     &kCancelarN,
     &kFinalizarN,
     {"OS cancelada", "Erro ao finalizar OS: OS cancelada não pode ser finalizada"},
     "FX|FF|120.00|0.00|0.00|-|195.00|195.00|4"},
    {"undo a settlement, then cancel the order",
     {&kBaixarT},
     TTrava::ttTitulo,
     &kDesfazerBaixaT,
     &kCancelarO,
     {"1 registro(s) reaberto(s) com sucesso", "OS cancelada"},
     "XA|FF|80.00|0.00|0.00|C|100.00|100.00|4"},
    {"cancel the order, then undo its settlement",
     {&kBaixarT},
     TTrava::ttTitulo,
     &kCancelarO,
     &kDesfazerBaixaT,
     {kOSBaixada, "1 registro(s) reaberto(s) com sucesso"},
     "FA|FF|120.00|0.00|0.00|C|195.00|195.00|4"},
    {"settle twice",
     {},
     TTrava::ttTitulo,
     &kBaixarT,
     &kBaixarT,
     {"1 título(s) baixado(s), 1 lançamento(s) gerado(s)", kNadaPendente},
     "FA|FF|80.00|40.00|40.00|F|195.00|195.00|4"},
    {"undo a settlement twice",
     {&kBaixarT},
     TTrava::ttTitulo,
     &kDesfazerBaixaT,
     &kDesfazerBaixaT,
     {"1 registro(s) reaberto(s) com sucesso", "Nenhum registro encontrado com status baixado"},
     "FA|FF|120.00|0.00|0.00|C|195.00|195.00|4"},
    {"restore a settlement's deleted ledger row, then undo the settlement",
     {&kBaixarT, &kLinhaDaBaixaNaLixeira},
     TTrava::ttLancamento,
     &kExtratoDesfazer,
     &kDesfazerBaixaT,
     {"Erro ao desfazer: Lançamento(s) {L} gerado(s) por baixa de título: desfaça a baixa do título (nada foi "
      "alterado)",
      "1 registro(s) reaberto(s) com sucesso"},
     "FA|FF|120.00|0.00|0.00|C|195.00|195.00|4"},
    {"undo a settlement, then restore its deleted ledger row",
     {&kBaixarT, &kLinhaDaBaixaNaLixeira},
     TTrava::ttLancamento,
     &kDesfazerBaixaT,
     &kExtratoDesfazer,
     {"1 registro(s) reaberto(s) com sucesso", "0 registro(s) reaberto(s)"},
     "FA|FF|120.00|0.00|0.00|C|195.00|195.00|4"},
    {"delete a payment method, then finish an order with it",
     {},
     TTrava::ttForma9,
     &kExcluirForma9,
     &kFinalizarN,
     {"Forma de pagamento excluída com sucesso",
      "Erro ao finalizar OS: Registro referenciado em \"codfrmpgto\" não encontrado"},
     "FA|FF|120.00|0.00|0.00|-|195.00|195.00|3"},
    {"finish an order with a payment method, then delete the method",
     {},
     TTrava::ttForma9,
     &kFinalizarN,
     &kExcluirForma9,
     {"OS finalizada com sucesso", "Forma de pagamento em uso não pode ser excluída"},
     "FF|FF|120.00|0.00|0.00|-|265.00|265.00|4"},
    {"settle a sales order's receivable, then undo the order",
     {},
     TTrava::ttTituloVenda,
     &kBaixarTV,
     &kDesfazerPedido,
     {"1 título(s) baixado(s), 1 lançamento(s) gerado(s)",
      "Erro ao desfazer pedido: Pedido 900 possui títulos a receber já baixados"},
     "FA|FF|70.00|50.00|50.00|F|195.00|195.00|4"},
    {"undo a sales order, then settle its receivable",
     {},
     TTrava::ttTituloVenda,
     &kDesfazerPedido,
     &kBaixarTV,
     {"1 pedido(s) reaberto(s)", kNadaPendente},
     "FA|AF|70.00|0.00|0.00|-|175.00|175.00|4"},
    {"settle a sale's receivable, then cancel the sale",
     {},
     TTrava::ttTituloPdv,
     &kBaixarTP,
     &kCancelarVenda,
     {"1 título(s) baixado(s), 1 lançamento(s) gerado(s)",
      "Erro ao cancelar venda: Venda possui títulos a receber já baixados — estorne as baixas antes de cancelar"},
     "FA|FF|90.00|30.00|30.00|F|195.00|195.00|4"},
    {"cancel a sale, then settle its receivable",
     {},
     TTrava::ttTituloPdv,
     &kCancelarVenda,
     &kBaixarTP,
     {"Venda 901 cancelada com sucesso", kNadaPendente},
     "FA|FC|90.00|0.00|0.00|-|115.00|115.00|4"},
};

// GoogleTest would print a pointer parameter as an address. It finds this overload through the
// argument's namespace and prints the case's name instead.
void PrintTo(const TEncontro* e, std::ostream* os) {
    *os << e->Name;
}

// The parameter is a pointer into the constant table, which lives for the whole run, so the
// entries aren't copied.
class TEncontros : public TDinheiroDb, public ::testing::WithParamInterface<const TEncontro*> {};

// Brings the scenario to the case's starting point, locks the shared row, queues the two requests
// behind it in a fixed order and lets go. Each answer and the final balances must be those of the
// two requests done one after the other.
TEST_P(TEncontros, TheSecondWaitsAndSeesTheFirstsResult) {
    const TEncontro& c = *GetParam();
    // The expected strings were worked out from this starting state, so a scenario that differs
    // ends the test before any request is sent.
    ASSERT_EQ(Saldos(), kAntes);
    for (const TPasso* p : c.Preparo) {
        // Slots of Preparo that the table leaves out are null pointers, through aggregate
        // initialisation.
        if (!p) continue;
        if (p->Command.empty()) {
            Sql(p->Data(Ids).value("sql", ""));
            continue;
        }
        const ordered_json r = Request(std::string(p->Command), p->Data(Ids));
        ASSERT_EQ(r.value("status", ""), "success") << p->Command << " " << r.dump();
        // The settlement has just written the newest ledger row, so the highest id is the one
        // wanted. It is recorded before the next steps, because the bin step, the restore and the
        // row lock are built from it.
        if (Ids.Lancamento == 0 && p == &kBaixarT)
            Ids.Lancamento = std::stoi(Scalar("SELECT max(id) FROM financeiro.tb004"));
    }
    // A session apart from the one Request uses, opened before the row is locked, so the two
    // threads don't send through the same one.
    const std::string outra = SessionIn(1);
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    // Opens the transaction that keeps the row locked until the COMMIT below.
    trava->Exec("BEGIN");
    trava->Exec(TravaSql(c.Trava, Ids));
    // Each thread writes its own element and the test reads them after both joins, so no mutex is
    // needed.
    ordered_json r[2];
    // Each is seen waiting on a row, the first before the second is sent: waiting on a table or a key on the way
    // would let the second reach the row first.
    std::thread primeiro([&] { r[0] = Request(std::string(c.Primeiro->Command), c.Primeiro->Data(Ids)); });
    // Kept as a flag and not asserted here: leaving the function with a running thread would
    // destroy a joinable std::thread, which ends the whole process.
    const bool um = WaitForRowLockWaiters(*Db, 1);
    std::thread segundo([&] { r[1] = Answer(outra, std::string(c.Segundo->Command), c.Segundo->Data(Ids)); });
    // If the first request was not seen waiting, the second wait is skipped, because the order of
    // arrival is already unknown.
    const bool ambos = um && WaitForRowLockWaiters(*Db, 2);
    // Frees the row. The first request takes it, and the second goes on once the first's
    // transaction has ended, so it works on the committed result. The commit comes before the
    // joins, or both threads would wait for good.
    trava->Exec("COMMIT");
    primeiro.join();
    segundo.join();
    // Both threads have ended by now, so a failed wait can stop the test. Without these two checks
    // the answers could come from requests that never met.
    ASSERT_TRUE(um);
    ASSERT_TRUE(ambos);
    // "{L}" in an answer stands for the settlement's ledger row.
    const auto resposta = [&](std::string_view m) {
        std::string texto(m);
        // An answer without the mark is returned as it stands, which is the case for most of the
        // table.
        if (const size_t p = texto.find("{L}"); p != std::string::npos)
            texto.replace(p, 3, std::to_string(Ids.Lancamento));
        return texto;
    };
    EXPECT_EQ(r[0].value("message", ""), resposta(c.Respostas[0])) << r[0].dump();
    EXPECT_EQ(r[1].value("message", ""), resposta(c.Respostas[1])) << r[1].dump();
    EXPECT_EQ(Saldos(), c.Depois);
}

// Turns a case's name into one GoogleTest accepts, which allows letters, digits and underscores.
// Spaces, commas and apostrophes are dropped and the next character is raised: "settle twice"
// becomes "SettleTwice", and "order's receivable" becomes "OrderSReceivable". Other punctuation
// passes through unchanged, so a hyphen in a name would make it invalid.
template <typename TCaso>
std::string NomeDoCaso(const ::testing::TestParamInfo<const TCaso*>& info) {
    std::string nome;
    bool maiuscula = true;
    for (const char ch : info.param->Name) {
        if (ch == ' ' || ch == ',' || ch == '\'') {
            maiuscula = true;
            continue;
        }
        // The cast to unsigned char comes first because toupper is undefined for negative values,
        // which a plain char may hold.
        nome += maiuscula ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
        maiuscula = false;
    }
    return nome;
}

// The lambda runs on the spot and collects the address of each table entry, so a case added to the
// table is picked up with no change here.
INSTANTIATE_TEST_SUITE_P(
    PostingsMeetingOnOneRow,
    TEncontros,
    ::testing::ValuesIn([] {
        std::vector<const TEncontro*> v;
        for (const TEncontro& e : kEncontros) v.push_back(&e);
        return v;
    }()),
    NomeDoCaso<TEncontro>
);

// A finishing and a closing of its session at once: the session is locked from the finishing's read of it until its
// commit, so a closing that comes second waits and counts the finished money; a finishing that comes second sees the
// session closed and posts nothing. A closed session never gains a line.
struct TFechamento {
    std::string_view Name;
    std::string_view Command;
    std::string_view Data;  // the finishing's request, sent while the other request waits (or first)
    // Picks both the request that starts first and the lock that holds it, as the two orders need
    // different locks.
    bool FecharPrimeiro;
    // The finishing's answer. The closing's isn't in the table because it succeeds in either
    // order.
    std::string_view Resposta;
    std::string_view Depois;  // the session's status, cash lines and cash statement
};

// The order's number is missing because it is known just at run time; the test adds it as idos.
constexpr std::string_view kOsN = R"({"idcxvnd":1,"dtabx":"2026-04-10","formas":[{"codfrmpgto":9,"vlrtot":70}]})";
constexpr std::string_view kPdv902 = R"({"codvnd":902,"pagamentos":[{"idforma":1,"valor":10}]})";
// Carries no payment: the 10 of order 903 is already a row in the database. It names the register
// and not the session, so the request has to look up the open session itself.
constexpr std::string_view kPedido903 = R"({"codvnd":903,"codcx":1})";

// Money finished before the closing is counted: 195 + 70 = 265 for the service order and 195 + 10
// = 205 for either sale. When the closing comes first the total stays at 195 and the finishing is
// refused, with a wording that depends on the command.
const TFechamento kFechamentos[] = {
    {"service order finished, then its session closed",
     "os.finalizar",
     kOsN,
     false,
     "OS finalizada com sucesso",
     "F|265.00|265.00"},
    {"session closed, then a service order finished in it",
     "os.finalizar",
     kOsN,
     true,
     "OS não foi finalizada — verifique o caixa e tente novamente",
     "F|195.00|195.00"},
    {"PDV sale finished, then its session closed",
     "pdv.finalizarvenda",
     kPdv902,
     false,
     "Venda 902 finalizada com sucesso | Total: R$ 10.00",
     "F|205.00|205.00"},
    {"session closed, then a PDV sale finished in it",
     "pdv.finalizarvenda",
     kPdv902,
     true,
     "Erro ao finalizar venda: Caixa 1 sem sessão aberta",
     "F|195.00|195.00"},
    {"sales order finished, then its session closed",
     "pedido.finalizar",
     kPedido903,
     false,
     "Pedido #903 finalizado com sucesso",
     "F|205.00|205.00"},
    {"session closed, then a sales order finished in it",
     "pedido.finalizar",
     kPedido903,
     true,
     "Caixa 1 sem sessão aberta",
     "F|195.00|195.00"},
};

void PrintTo(const TFechamento* f, std::ostream* os) {
    *os << f->Name;
}

class TFechamentos : public TDinheiroDb, public ::testing::WithParamInterface<const TFechamento*> {};

// Starts the two requests in the order the case asks for, with the lock placed so that the first
// one stops while the second arrives. In both orders the session must end closed, and its sums
// must hold exactly what was finished before the closing.
TEST_P(TFechamentos, AClosedSessionNeverGainsALine) {
    const TFechamento& c = *GetParam();
    // Sale 902 is open in session 1, and sales order 903 has its payment waiting as a row. They
    // belong to this test alone; in SetUp they would lengthen the sales statuses in kAntes.
    Sql(R"sql(
        INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, vlrtotbrt, codcx, codctrlcx) VALUES (902, 1, 'A', 5, 10, 1, 1);
        INSERT INTO vendas.vnd (cod, codemp, stavnd, codcli, vlrtotbrt, vlrtotliq) VALUES (903, 1, 'O', 5, 10, 10);
        INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc) VALUES (903, 1, 10, CURRENT_DATE);
    )sql");
    ordered_json fim = ordered_json::parse(c.Data);
    // The other two commands already name their sale in the constant text.
    if (c.Command == "os.finalizar") fim["idos"] = Ids.N;
    // 195 is what the session holds before the finishing. Where the finishing gets in first the
    // session ends with more, and the closing is still expected to succeed with this figure.
    const ordered_json fechar = {{"codctrlcx", 1}, {"vlrfchm", 195}};
    const std::string outra = SessionIn(1);
    // Finishing first: it waits on its cash statement line, after reading the session. Closing first: it waits on
    // the session row.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    // EXCLUSIVE mode on the statement table stops writers but lets plain reads through. The
    // finishing can therefore read and lock the session before it halts at its own insert, and the
    // closing then queues behind that session lock. With a weaker order of locks the closing could
    // slip in ahead.
    trava->Exec(
        c.FecharPrimeiro ? "SELECT 1 FROM vendas.ctrlcx WHERE cod = 1 FOR UPDATE"
                         : "LOCK TABLE vendas.extrcx IN EXCLUSIVE MODE"
    );
    // The finishing's answer goes to r[0] and the closing's to r[1], whichever thread starts
    // first, so the checks below need no branch.
    ordered_json r[2];
    const auto finalizar = [&] { r[0] = Request(std::string(c.Command), fim); };
    const auto fecharSessao = [&] { r[1] = Answer(outra, "caixa.fechar", fechar); };
    // The two lambdas have unrelated types, so both are wrapped in std::function to give the
    // conditional a common one.
    std::thread primeiro(c.FecharPrimeiro ? std::function<void()>(fecharSessao) : std::function<void()>(finalizar));
    // Counts waits on any lock, not on rows alone, because a finishing that comes first is held by
    // the table lock.
    ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
    std::thread segundo(c.FecharPrimeiro ? std::function<void()>(finalizar) : std::function<void()>(fecharSessao));
    // With two waiting, the second request is known to have arrived while the first was still
    // unfinished, which is the overlap under test.
    const bool ambos = WaitForLockWaiters(*Db, 2);
    trava->Exec("COMMIT");
    primeiro.join();
    segundo.join();
    ASSERT_TRUE(ambos);
    EXPECT_EQ(r[0].value("message", ""), c.Resposta) << r[0].dump();
    EXPECT_EQ(r[1].value("message", ""), "Caixa fechado com sucesso") << r[1].dump();
    // The sums are read after both requests are done. A line slipped into the closed session would
    // push one of them above the expected figure, and the cash lines and the statement have to
    // agree.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT status FROM vendas.ctrlcx WHERE cod = 1), "
               "(SELECT sum(vlrtot) FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 1), "
               "(SELECT sum(vlrtotliq) FROM vendas.extrcx WHERE codctrlcx = 1))"),
        c.Depois
    );
}

INSTANTIATE_TEST_SUITE_P(
    FinishingMeetsClosing,
    TFechamentos,
    ::testing::ValuesIn([] {
        std::vector<const TFechamento*> v;
        for (const TFechamento& f : kFechamentos) v.push_back(&f);
        return v;
    }()),
    NomeDoCaso<TFechamento>
);

// Whatever a cancellation or an undo took back stays taken back: no bin, statement or reconciliation restore,
// edit or settlement brings it back on its own, and every balance stays as the take-back left it.
TEST_F(TDinheiroDb, NoRestoreRoadBringsBackWhatWasTakenBack) {
    // Receivable T in the bin before its order is cancelled, as older data may hold it (no request bins an origin's
    // title now); TV and TP taken back by the sale's undo and cancellation.
    Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'L' WHERE id = {}", Ids.T));
    // The full message is compared because the cancellation must succeed even though T is in the
    // bin and not among the open receivables.
    ASSERT_EQ(Request("os.cancelar", kCancelarO.Data(Ids)).value("message", ""), "OS cancelada");
    ASSERT_EQ(Request("pedido.desfazer", kDesfazerPedido.Data(Ids)).value("status", ""), "success");
    ASSERT_EQ(Request("pdv.cancelarvenda", kCancelarVenda.Data(Ids)).value("status", ""), "success");
    // A settlement of a receivable of another sale, undone: its ledger row was taken back.
    Sql("INSERT INTO financeiro.tb001 (idemp, tiplnc, status, idtipdoc, idcnt, dtavnc, vlr, vlrsld, tipfav, idfav) "
        "VALUES (1, 'C', 'A', 1, " +
        std::to_string(Ids.Conta) + ", CURRENT_DATE, 25, 25, 'C', 5)");
    // The highest id belongs to the row inserted just above. This receivable names no order or
    // sale, so it can be settled and undone on its own.
    const int avulso = std::stoi(Scalar("SELECT max(id) FROM financeiro.tb001"));
    ASSERT_EQ(Request("previsao.baixar", Baixa(avulso, Ids.Conta, 25)).value("status", ""), "success");
    // Read while the settlement stands; the undo that follows marks this ledger row as cancelled
    // but keeps it.
    const int lancamento = std::stoi(Scalar("SELECT max(id) FROM financeiro.tb004"));
    ASSERT_EQ(Request("previsao.desfazerbaixa", {{"ids", std::to_string(avulso)}}).value("status", ""), "success");
    const std::string depois = Saldos();
    // O is cancelled and N untouched; order 900 is open again and sale 901 cancelled. The 25.00 is
    // the separate receivable, reopened by its undo, whose ledger row shows as C. The cash is back
    // to nothing: 195 - 95 - 20 - 80 = 0.
    EXPECT_EQ(depois, "XA|AC|25.00|0.00|0.00|C|0.00|0.00|4");

    // One list with the three receivables, so a single request tries to bring them back together.
    const std::string titulos = fmt::format("{},{},{}", Ids.T, Ids.TV, Ids.TP);
    const std::string linha = std::to_string(lancamento);
    const ordered_json edicaoTitulo = {
        {"id", Ids.T},
        {"idfav", 5},
        {"idhistp", 3},
        {"idtipdoc", 1},
        {"idcnt", Ids.Conta},
        {"vlr", 40},
        {"dtaemiss", "2026-04-10"},
        {"dtavnc", "2026-05-10"}};
    // Asks for status F, which would put the 25 back into the ledger's balance if the edit were
    // let through.
    const ordered_json edicaoLinha = {
        {"id", lancamento},
        {"idfav", 5},
        {"idhistp", 3},
        {"idfrmpgto", 1},
        {"idcnt", Ids.Conta},
        {"vlr", 25},
        {"dtalnc", "2026-04-10"},
        {"status", "F"}};
    // Several of the requests that take a list answer "success" with a count of 0, while the
    // others answer with an error. The status alone doesn't prove that nothing moved, which is why
    // the balances are compared as well.
    const TFinCase estradas[] = {
        {"bin restore of the taken-back receivables",
         "previsao.desfazerexcl",
         {{"ids", titulos}},
         "success",
         "0 registro(s) restaurado(s)"},
        {"settling a taken-back receivable",
         "previsao.baixar",
         Baixa(Ids.T, Ids.Conta, 40),
         "error",
         std::string(kNadaPendente)},
        {"editing a taken-back receivable back open",
         "previsao.alterar",
         edicaoTitulo,
         "error",
         "Registro não encontrado ou não pode ser alterado (status inválido)"},
        {"trashing a taken-back receivable, to restore it after",
         "previsao.excluir",
         {{"ids", titulos}},
         "success",
         "0 registro(s) movido(s) para lixeira"},
        {"statement restore of the taken-back ledger row",
         "extrato.desfazer",
         {{"ids", linha}},
         "success",
         "0 registro(s) reaberto(s)"},
        {"statement reconciliation of it",
         "extrato.conciliar",
         {{"ids", linha}},
         "success",
         "0 registro(s) conciliado(s)"},
        {"bank reconciliation of it",
         "conciliacao.conciliar",
         {{"ids", linha}},
         "success",
         "0 lançamento(s) conciliado(s)"},
        {"editing it back reconciled",
         "extrato.alterar",
         edicaoLinha,
         "error",
         "Registro não encontrado ou não pode ser alterado"},
        {"reopening the cancelled sale",
         "pedido.alterar",
         {{"codvnd", 901}, {"stavnd", "A"}},
         "error",
         "Pedido está cancelado e não pode ser editado"},
        {"reopening the cancelled service order",
         "os.avancar",
         {{"cod", Ids.O}, {"staos", "A"}},
         "error",
         "Erro ao avançar OS: OS cancelada não pode ser reaberta"},
        {"editing the cancelled service order back open",
         "os.alterar",
         {{"cod", Ids.O}, {"staos", "A"}, {"eqp_dsc", "Notebook"}},
         "error",
         "Erro ao alterar OS: OS cancelada não pode ser reaberta"},
        {"editing it in lower case",
         "os.alterar",
         {{"cod", Ids.O}, {"staos", "x"}, {"eqp_dsc", "Notebook"}},
         "error",
         "Erro ao alterar OS: OS cancelada não pode ser reaberta"},
        {"concluding the cancelled service order",
         "os.concluir",
         {{"cod", Ids.O}},
         "error",
         "Erro ao concluir OS: OS cancelada não pode ser reaberta"},
        {"finishing it again",
         "os.finalizar",
         {{"idos", Ids.O}, {"idcxvnd", 1}, {"formas", {{{"codfrmpgto", 1}, {"vlrtot", 135}}}}},
         "error",
         "Erro ao finalizar OS: OS cancelada não pode ser finalizada"},
        {"cancelling it again", "os.cancelar", {{"cod", Ids.O}}, "error", "Erro ao cancelar OS: OS já está cancelada"},
        {"deleting the cancelled order its ledger rows name",
         "os.excluir",
         {{"cod", Ids.O}},
         "error",
         "OS com lançamentos financeiros não pode ser excluída (permanece cancelada)"},
        {"undoing the undone settlement again",
         "previsao.desfazerbaixa",
         {{"ids", std::to_string(avulso)}},
         "error",
         "Nenhum registro encontrado com status baixado"},
    };
    // The balances are compared after each road, so the trace names the one that moved something.
    // All roads run against the same state, which holds as long as the earlier ones changed
    // nothing.
    for (const TFinCase& c : estradas) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(c.Command, c.Data), c.Status, c.Message);
        EXPECT_EQ(Saldos(), depois);
    }
    // What was taken back is kept, marked: the receivables cancelled, the ledger row too, every cash line with its
    // counter-row, the sale's stock untouched.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT string_agg(status, '' ORDER BY id) FROM financeiro.tb001 WHERE id IN ({})", titulos)
        ),
        "CCC"
    );
    // The five original cash lines are O's 60 and 35, order 900's 20, and sale 901's 50 and 30.
    // Each stays and has a counter-row that names it through codestorno, which gives five and
    // five.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*) FILTER (WHERE codestorno IS NULL), count(*) FILTER (WHERE codestorno "
               "IS NOT NULL)) FROM vendas.extrcaixafrmpgto WHERE codos IS NOT NULL OR codvnd IN (900, 901)"),
        "5|5"
    );
}

// A title a service order, a sales order, a point-of-sale sale or a goods receipt posted is its origin's: an edit of
// its kind, party or value, the bin and a restore are refused with nothing changed (a list naming one moves none),
// its dates and notes stay editable, and the origin's cancellation takes it back whatever kind older data left it.
TEST_F(TDinheiroDb, AnOriginsTitleMovesOnlyWithItsOrigin) {
    // Customer 8 and supplier 9 are real parties that the edits below try to switch a title to, so
    // the refusal can't come from a party that doesn't exist.
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome) VALUES (8, 1, 'Cliente Oito');
        INSERT INTO geral.frndor (cod, codemp, nome) VALUES (9, 1, 'Fornecedor Nove');
    )sql");
    // The payable a goods receipt of purchase 12 posts, and a title of the user's own.
    const int compra = std::stoi(Scalar(
        "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc, vlr, "
        "vlrsld, status, ndoc, obs, idcmp) VALUES (1, 1, 'D', 'F', 6, '2026-04-01', '2026-05-01', 1, 1, 80, 80, 'A', "
        "'77', 'Entrada de Compra #3', 12) RETURNING id"
    ));
    // Names no origin, so it can be binned freely. Listed beside an origin's title, it shows
    // whether a refused list was left whole.
    const int livre =
        std::stoi(Scalar("INSERT INTO financeiro.tb001 (idemp, tiplnc, status, dtavnc, vlr, vlrsld, tipfav, idfav) "
                         "VALUES (1, 'C', 'A', '2026-05-01', 25, 25, 'C', 5) RETURNING id"));
    // One row as text, for comparing before and after. It holds the fields that belong to the
    // origin as well as the due date and the notes, which the user may change.
    const auto titulo = [&](int id) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', tiplnc, status, tipfav, idfav, vlr, vlrsld, dtavnc, obs) FROM financeiro.tb001 "
            "WHERE id = {}",
            id
        ));
    };
    // An edit that repeats the title's own kind, party and value. Each refusal below departs from
    // it in one respect, so the answer can be put down to that respect.
    const auto edicao = [&](int id, std::string_view tiplnc, std::string_view tipfav, int idfav, double vlr) {
        return ordered_json{
            {"id", id},
            {"tiplnc", tiplnc},
            {"tipfav", tipfav},
            {"idfav", idfav},
            {"idhistp", 3},
            {"idtipdoc", 1},
            {"idcnt", Ids.Conta},
            {"vlr", vlr},
            {"dtaemiss", "2026-04-10"},
            {"dtavnc", "2026-05-10"}};
    };
    struct TDono {
        std::string_view Name;
        int Id;
        // The words with which the answers name the origin. The sales order and the point-of-sale
        // sale share the wording "pela venda", as both are found through idvnd.
        std::string Origem;
        ordered_json Edicao;
        int OutroFavorecido;
        std::string_view Depois;  // after the edit of its dates and notes
    };
    const TDono donos[] = {
        {"service order",
         Ids.T,
         fmt::format("pela OS {}", Ids.O),
         edicao(Ids.T, "C", "C", 5, 40),
         8,
         "C|A|C|5|40.00|40.00|2026-07-01|Pediu prazo"},
        {"sales order",
         Ids.TV,
         "pela venda 900",
         edicao(Ids.TV, "C", "C", 5, 50),
         8,
         "C|A|C|5|50.00|50.00|2026-07-01|Pediu prazo"},
        {"point-of-sale sale",
         Ids.TP,
         "pela venda 901",
         edicao(Ids.TP, "C", "C", 5, 30),
         8,
         "C|A|C|5|30.00|30.00|2026-07-01|Pediu prazo"},
        {"goods receipt",
         compra,
         "pela compra 12",
         edicao(compra, "D", "F", 6, 80),
         9,
         "D|A|F|6|80.00|80.00|2026-07-01|Pediu prazo"},
    };
    // Taken once before the loop, because no pass may change the user's own title.
    const std::string livreAntes = titulo(livre);
    for (const TDono& d : donos) {
        SCOPED_TRACE(d.Name);
        const std::string antes = titulo(d.Id);
        const std::string saldos = Saldos();
        // Copies the origin's edit and lays the given fields over it; update replaces a field that
        // is there and adds one that isn't, such as obs.
        const auto muda = [&](const ordered_json& campos) {
            ordered_json e = d.Edicao;
            e.update(campos);
            return e;
        };
        const std::string alterar = fmt::format(
            "Erro ao alterar previsão: Título gerado {}: tipo, favorecido e valor só mudam pela origem", d.Origem
        );
        // The kind is flipped from whichever one the origin has, and the value is tried below and
        // above the posted one. In the last case the user's title comes first in the list, so a
        // request that moved rows one by one and stopped at the second would be caught.
        const TFinCase recusas[] = {
            {"kind", "previsao.alterar", muda({{"tiplnc", d.Edicao["tiplnc"] == "C" ? "D" : "C"}}), "error", alterar},
            {"party kind", "previsao.alterar", muda({{"tipfav", "L"}, {"idfav", 7}}), "error", alterar},
            {"party", "previsao.alterar", muda({{"idfav", d.OutroFavorecido}}), "error", alterar},
            {"value lowered", "previsao.alterar", muda({{"vlr", 0.5}}), "error", alterar},
            {"value raised", "previsao.alterar", muda({{"vlr", 1000}}), "error", alterar},
            {"bin, beside a title of the user's",
             "previsao.excluir",
             {{"ids", fmt::format("{},{}", livre, d.Id)}},
             "error",
             fmt::format("Erro ao excluir previsão: Título {} gerado {}: só é excluído pela origem", d.Id, d.Origem)},
        };
        for (const TFinCase& c : recusas) {
            SCOPED_TRACE(c.Name);
            EXPECT_ANSWER(Request(c.Command, c.Data), c.Status, c.Message);
            EXPECT_EQ(titulo(d.Id), antes);
            EXPECT_EQ(titulo(livre), livreAntes);
            EXPECT_EQ(Saldos(), saldos);
        }
        // One older data left in the bin comes back only with its origin too.
        Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'L' WHERE id = {}", d.Id));
        EXPECT_ANSWER(
            Request("previsao.desfazerexcl", {{"ids", std::to_string(d.Id)}}),
            "error",
            fmt::format("Erro ao restaurar previsão: Título {} gerado {}: só é restaurado pela origem", d.Id, d.Origem)
        );
        // The refusal leaves the title in the bin as it was.
        EXPECT_EQ(Scalar(fmt::format("SELECT status FROM financeiro.tb001 WHERE id = {}", d.Id)), "L");
        // Put back by hand, since the restore was refused and the edit below has to start from an
        // open title.
        Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'A' WHERE id = {}", d.Id));
        // Its due date, issue date, account, history and notes are the user's.
        EXPECT_ANSWER(
            Request("previsao.alterar", muda({{"dtavnc", "2026-07-01"}, {"obs", "Pediu prazo"}})),
            "success",
            "Registro alterado com sucesso"
        );
        // Just the due date and the notes differ from before: kind, party, value and balance are
        // still those the origin posted.
        EXPECT_EQ(titulo(d.Id), d.Depois);
    }
    // A kind older data changed is taken back all the same, with the origins' other titles.
    Sql(fmt::format("UPDATE financeiro.tb001 SET tiplnc = 'D' WHERE id = {}", Ids.TP));
    ASSERT_EQ(Request("os.cancelar", {{"cod", Ids.O}}).value("message", ""), "OS cancelada");
    ASSERT_EQ(Request("pedido.desfazer", {{"codvnd", 900}}).value("message", ""), "1 pedido(s) reaberto(s)");
    ASSERT_EQ(
        Request("pdv.cancelarvenda", kCancelarVenda.Data(Ids)).value("message", ""), "Venda 901 cancelada com sucesso"
    );
    // The three are cancelled with no balance left. TP keeps the kind D that was forced on it: the
    // cancellation finds the title through its origin and takes it back without correcting the
    // kind.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', tiplnc, status, vlrsld), ' ' ORDER BY id) FROM financeiro.tb001 "
            "WHERE id IN ({}, {}, {})",
            Ids.T,
            Ids.TV,
            Ids.TP
        )),
        "C:C:0.00 C:C:0.00 D:C:0.00"
    );
}

// A closed session was counted: a take-back after the closing puts its counter-rows into the register's open
// session, and is refused with nothing changed while the register has none; cash moves into it are refused too.
TEST_F(TDinheiroDb, TakeBackAfterTheSessionClosedNeverChangesIt) {
    // Closed directly in the table, so the 195 already in the session stays as posted and the
    // register is left with no open session.
    Sql("UPDATE vendas.ctrlcx SET status = 'F', dtafch = now() WHERE cod = 1");
    struct TEstrada {
        std::string_view Name;
        // A reference to one of the constant steps above, so the same step is sent before and
        // after a new session opens.
        const TPasso& Passo;
        std::string_view Prefixo;
    };
    const TEstrada estradas[] = {
        {"service-order cancellation", kCancelarO, "Erro ao cancelar OS: "},
        {"sales-order undo", kDesfazerPedido, "Erro ao desfazer pedido: "},
        {"point-of-sale cancellation", kCancelarVenda, "Erro ao cancelar venda: "},
    };
    for (const TEstrada& e : estradas) {
        SCOPED_TRACE(e.Name);
        const ordered_json r = Request(std::string(e.Passo.Command), e.Passo.Data(Ids));
        const std::string message = r.value("message", "");
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        // rfind from position 0 can match nowhere but at the start, so this checks that the
        // message begins with the prefix. The reason is searched for separately, which leaves the
        // wording around it open.
        EXPECT_EQ(message.rfind(e.Prefixo, 0), 0u) << message;
        EXPECT_NE(message.find("Caixa 1 sem sessão aberta para receber o estorno"), std::string::npos) << message;
        // The refusal came before anything was taken back: statuses, receivables and cash are
        // those of the untouched scenario.
        EXPECT_EQ(Saldos(), kAntes);
    }
    // Taking money out and putting money in are both tried on the closed session, and the balances
    // are compared once after the two.
    EXPECT_ANSWER(Request("pdv.sangria", {{"codctrlcx", 1}, {"valor", 5}}), "error", "Sessão de caixa está fechada");
    EXPECT_ANSWER(
        Request("pdv.entradacaixa", {{"codctrlcx", 1}, {"valor", 5}}),
        "error",
        "Erro ao registrar entrada: Sessão de caixa está fechada"
    );
    EXPECT_EQ(Saldos(), kAntes);

    // A second session on the same register 1. Nothing else changes, so the success of the next
    // loop is owed to it.
    Sql("INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (2, 1, 1, 'A')");
    // The same three requests as before. That they pass now also shows that the refusals left the
    // orders and the sale fit to be taken back later.
    for (const TEstrada& e : estradas) {
        SCOPED_TRACE(e.Name);
        EXPECT_EQ(Request(std::string(e.Passo.Command), e.Passo.Data(Ids)).value("status", ""), "success");
    }
    // Saldos() counts the cash of session 1, so 195.00 staying there means the closed session was
    // left alone, while the receivables fell to 0.00 and the origins changed status.
    EXPECT_EQ(Saldos(), "XA|AC|0.00|0.00|0.00|-|195.00|195.00|4");
    // The counter-rows land in session 2: -95 - 20 - 80 = -195, in the lines and in the statement
    // alike. The count of 0 says that each line there has codestorno filled, so nothing but
    // take-backs was written to it.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT sum(vlrtot) FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 2), "
               "(SELECT sum(vlrtotliq) FROM vendas.extrcx WHERE codctrlcx = 2), "
               "(SELECT count(*) FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 2 AND codestorno IS NULL))"),
        "-195.00|-195.00|0"
    );
}
}  // namespace
