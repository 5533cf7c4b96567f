/*
 * Drives the title commands (create, list, edit, trash, restore, settle, undo) through Request and
 * reads the tables back with Scalar, so the tests check both the answer and what was stored. The
 * fixture prepares accounts and a standard history; tests put titles straight into
 * financeiro.tb001 or create them by command. A settlement closes titles there and writes rows in
 * financeiro.tb004, and its undo reverses both. Title changes also reach geral.agenda_eventos and
 * the marks in financeiro.agenda_resumo_pendente. Many case tables share titles, so their entries
 * depend on running in the order written.
 */
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "finance/FinanceDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Statuses used throughout: A is open, P partly paid, F settled, L in the trash and C taken back.
// In tb001, vlr is the face value and vlrsld the balance still owed, so vlr minus vlrsld is what
// was paid before.
class TPrevisao : public TFinanceDb {
protected:
    // The base SetUp has to come first, because the accounts and rows below go into the database
    // it prepares. The ids kept in Caixa and Irma are read by Titulo, NovoDados and Linha, so a
    // title made before this point would name account 0.
    void SetUp() override {
        TFinanceDb::SetUp();
        Caixa = Conta("Caixa Loja");
        Irma = Conta("Caixa Filial", 2);
        // The history's chart accounts are company 1's: a posting copies only accounts the company may reach.
        Sql("INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) "
            "VALUES (40, 1, '3.1', 'Receita'), (41, 1, '1.1', 'Caixa')");
        // History 3 is the one NovoDados and Linha name. Its credit account 40 is what a posted
        // receivable or an edited title must show in idplc_c, so changing these numbers changes
        // the expected rows of several tests.
        Sql("INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d) VALUES (3, 'Vendas', 40, 41)");
        // Settling and undoing write the ledger: they need its permission.
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    }
    // A title of company 1 straight into the table, due `dias` from today; its id.
    int Titulo(
        std::string_view tiplnc,
        std::string_view status,
        double vlr,
        int dias,
        int idemp = 1,
        std::string_view tipfav = "C",
        int idfav = 5
    ) {
        // The balance follows the status: F is stored with 0 and the others with the full value, P
        // included. A test that needs a title truly paid in part must lower vlrsld itself
        // afterwards. The insert bypasses the commands, so the row has no chart account, no
        // settlement date and no agenda event of its own until a command touches it.
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idcnt, idtipdoc, dtavnc, vlr, vlrsld, "
            "tipfav, idfav) VALUES ({}, 1, '{}', '{}', {}, 1, CURRENT_DATE + {}, {}, {}, '{}', {}) RETURNING id",
            idemp,
            tiplnc,
            status,
            idemp == 1 ? Caixa : Irma,
            dias,
            vlr,
            status == "F" ? 0.0 : vlr,
            tipfav,
            idfav
        )));
    }
    // The update replaces whole keys, so a test names just what differs: {"vlr", 0} takes the
    // place of 100.0 and the rest stays valid. No tiplnc is sent by default, and the server then
    // treats the title as a receivable.
    ordered_json NovoDados(ordered_json extra = ordered_json::object()) const {
        ordered_json d = {{"idfav", 5}, {"idhistp", 3}, {"idtipdoc", 1}, {"idcnt", Caixa}, {"vlr", 100.0}};
        d.update(extra);
        return d;
    }
    // One settlement line, merged like NovoDados. It leaves tiplnc out on purpose of the default
    // case: a line without a kind takes the kind of the titles it settles, which
    // SettlementMoneyGoesTheWayItsTitlesGo checks.
    ordered_json Linha(double vlr, ordered_json extra = ordered_json::object()) const {
        ordered_json l = {{"idcnt", Caixa}, {"idhistp", 3}, {"idtipdoc", 1}, {"vlr", vlr}};
        l.update(extra);
        return l;
    }
    // Joins key and title of the finance events, sorted by key so the text doesn't depend on row
    // order. string_agg gives NULL over no rows, and COALESCE turns that into the empty text tests
    // compare with when no event is left.
    std::string Eventos() {
        return Scalar(
            "SELECT COALESCE(string_agg(origem_chave || '=' || titulo, ' / ' ORDER BY origem_chave), '') "
            "FROM geral.agenda_eventos WHERE origem = 'financeiro'"
        );
    }
    // Asks the database for the date, so it agrees with the CURRENT_DATE that Titulo adds its days
    // to, even when the test process runs in another time zone.
    std::string Hoje(int dias = 0) { return Scalar(fmt::format("SELECT CAST(CURRENT_DATE + {} AS text)", dias)); }

    // Caixa is the account of company 1 and Irma that of company 2. Refusal tests pass Irma for a
    // title of company 1, since an account that exists but belongs to the sister company must be
    // answered as not found.
    int Caixa = 0, Irma = 0;
};

// The value is repeated on each instalment, not divided among them. Due dates are counted from the
// first one and clamped to the month: from 2025-01-31 come 02-28 and then 03-31, where counting
// from the clamped February date would have given 03-28.
TEST_F(TPrevisao, InstalmentsCarryTheFullValueMonthByMonth) {
    struct TParcelas {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
        std::string Vencimentos;  // dtavnc|prc|totprc|vlr of each title, in instalment order
    };
    const TParcelas cases[] = {
        {"zero instalments make one",
         NovoDados({{"parcelas", 0}, {"dtavnc", "2025-05-10"}}),
         "1 parcela(s) cadastrada(s) com sucesso",
         "2025-05-10|1|1|100.00"},
        {"month ends are clamped",
         NovoDados({{"parcelas", 3}, {"dtavnc", "2025-01-31"}}),
         "3 parcela(s) cadastrada(s) com sucesso",
         "2025-01-31|1|3|100.00 2025-02-28|2|3|100.00 2025-03-31|3|3|100.00"},
        {"the last instalment in December 2100",
         NovoDados({{"parcelas", 3}, {"dtavnc", "2100-10-31"}}),
         "3 parcela(s) cadastrada(s) com sucesso",
         "2100-10-31|1|3|100.00 2100-11-30|2|3|100.00 2100-12-31|3|3|100.00"},
        {"the first day of 1900",
         NovoDados({{"dtavnc", "1900-01-01"}, {"dtaemiss", "1900-01-01"}}),
         "1 parcela(s) cadastrada(s) com sucesso",
         "1900-01-01|1|1|100.00"},
        {"no due date starts today",
         NovoDados({{"dtavnc", " "}}),
         "1 parcela(s) cadastrada(s) com sucesso",
         Hoje() + "|1|1|100.00"},
    };
    for (const TParcelas& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("previsao.novo", c.Data);
        EXPECT_ANSWER(r, "success", c.Message);
        // The answer lists the new ids as one comma-separated text, which is cast to an int array
        // here. Reading back by those ids keeps the titles of earlier cases out of the comparison,
        // and ordering by prc makes the expected text stable.
        EXPECT_EQ(
            Scalar(
                "SELECT string_agg(concat_ws('|', dtavnc, prc, totprc, vlr), ' ' ORDER BY prc) "
                "FROM financeiro.tb001 WHERE id = ANY(string_to_array('" +
                r["data"]["ids"].get<std::string>() + "', ',')::int[])"
            ),
            c.Vencimentos
        );
    }
    // A request for 100 instalments is cut to 60 and still answered as success, so the message
    // carries the count really made. The lower-case "d" must be stored as D, or the next query
    // finds no rows; its balances sum to 60 x 100.00 = 6000.00.
    ordered_json r = Request("previsao.novo", NovoDados({{"parcelas", 100}, {"tiplnc", "d"}}));
    EXPECT_ANSWER(r, "success", "60 parcela(s) cadastrada(s) com sucesso");
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), min(prc), max(prc), min(status), min(idplc_c), sum(vlrsld)) "
               "FROM financeiro.tb001 WHERE tiplnc = 'D'"),
        "60|1|60|A|40|6000.00"
    );
    // The answer must name the whole series: 60 ids are parted by 59 commas.
    const std::string sessenta = r["data"]["ids"].get<std::string>();
    EXPECT_EQ(std::count(sessenta.begin(), sessenta.end(), ','), 59);

    // The case past 2100 is refused for its third date: from 2100-11-30 the second falls on
    // 2100-12-30, still allowed, and the third in January 2101. The row count taken before and
    // after the loop shows that the first two instalments aren't left behind.
    const TFinCase recusas[] = {
        {"month 13",
         "previsao.novo",
         NovoDados({{"dtavnc", "2025-13-01"}}),
         "error",
         "Erro ao cadastrar previsão: Data inválida em \"dtavnc\""},
        {"a later instalment past 2100",
         "previsao.novo",
         NovoDados({{"parcelas", 3}, {"dtavnc", "2100-11-30"}}),
         "error",
         "Erro ao cadastrar previsão: Data fora do intervalo em \"dtavnc\" (anos de 1900 a 2100)"},
        {"neither credit nor debit",
         "previsao.novo",
         NovoDados({{"tiplnc", "X"}}),
         "error",
         "Erro ao cadastrar previsão: Valor inválido em \"tiplnc\""},
        {"a party of no known kind",
         "previsao.novo",
         NovoDados({{"tipfav", "X"}}),
         "error",
         "Erro ao cadastrar previsão: Valor inválido em \"tipfav\""},
        {"two kinds at once",
         "previsao.novo",
         NovoDados({{"tipfav", "CF"}}),
         "error",
         "Erro ao cadastrar previsão: Valor inválido em \"tipfav\""},
        {"no party", "previsao.novo", NovoDados({{"idfav", 0}}), "error", "Favorecido é obrigatório"},
        {"no history", "previsao.novo", NovoDados({{"idhistp", 0}}), "error", "Histórico padrão é obrigatório"},
        {"no method", "previsao.novo", NovoDados({{"idtipdoc", 0}}), "error", "Forma de pagamento é obrigatória"},
        {"no account", "previsao.novo", NovoDados({{"idcnt", 0}}), "error", "Conta caixa/banco é obrigatória"},
        {"no value", "previsao.novo", NovoDados({{"vlr", 0}}), "error", "Valor deve ser maior que zero"},
        {"a sister company's account",
         "previsao.novo",
         NovoDados({{"idcnt", Irma}}),
         "error",
         "Conta caixa/banco não encontrada"},
        {"company out of reach",
         "previsao.novo",
         NovoDados({{"codemp", 3}}),
         "error",
         "Erro ao cadastrar previsão: Usuário não possui acesso à empresa selecionada"},
    };
    // Taken before the refusals and compared after them, so a refusal that wrote even one
    // instalment fails the test whatever its message said.
    const std::string antes = Scalar("SELECT count(*) FROM financeiro.tb001");
    for (const TFinCase& c : recusas) {
        SCOPED_TRACE(c.Name);
        const ordered_json a = Request(c.Command, c.Data);
        EXPECT_EQ(a.value("status", ""), c.Status) << a.dump();
        if (!c.Message.empty()) {
            EXPECT_EQ(a.value("message", ""), c.Message);
        }
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb001"), antes);
    EXPECT_ANSWER(
        Request("previsao.listar", {{"codemp", 3}}),
        "error",
        "Erro ao listar previsões: Usuário não possui acesso à empresa selecionada"
    );
}

// A plain listing shows the session's company without its trash: of the six titles below, the
// binned one and the one of company 2 are left out, which gives the 4 in the message.
TEST_F(TPrevisao, ListOrdersByPriorityAndTotalsOpenBalances) {
    const int pago = Titulo("C", "F", 500, -3);
    const int parcial = Titulo("C", "P", 40, 5);
    const int aberto = Titulo("C", "A", 100, 10);
    const int devido = Titulo("D", "A", 30, 1, 1, "F", 6);
    const int lixo = Titulo("D", "L", 70, 2);
    Titulo("C", "A", 9, 0, 2);
    // Gives one title a bank slip, so the listing has a row with a slip number and a PDF to offer.
    // The others have none, and for them the joined columns must come back as empty text instead
    // of null.
    Sql(fmt::format(
        "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, data_vencimento, valor, "
        "nosso_numero, pdf_base64) VALUES (1, {}, {}, CURRENT_DATE, 100, '000123', 'JVBERi0=')",
        aberto,
        Caixa
    ));

    ordered_json r = Request("previsao.listar", {{"orderdir", "DESC"}, {"ordem", "id"}});
    EXPECT_ANSWER(r, "success", "4 de 4 registro(s)");
    const ordered_json& items = r["data"]["items"];
    std::vector<int> ordem;
    for (const ordered_json& i : items) ordem.push_back(i["id"].get<int>());
    EXPECT_EQ(ordem, (std::vector<int>{devido, aberto, parcial, pago}));  // A by due date, then P, then F
    EXPECT_DOUBLE_EQ(r["data"]["tot_vlrc"].get<double>(), 140);           // the settled title counts nothing
    // Just the open payable of 30 counts: the binned one of 70 is left out of the totals as it is
    // left out of the rows. The receivable total is 100 + 40 for the same reason, balances of
    // listed titles.
    EXPECT_DOUBLE_EQ(r["data"]["tot_vlrd"].get<double>(), 30);
    EXPECT_EQ(items[0]["nomefav"], "Fornecedor Seis");
    EXPECT_EQ(items[1]["boleto_nosso_numero"], "000123");
    EXPECT_EQ(items[1]["boleto_pdf_disponivel"], true);
    EXPECT_EQ(items[0]["boleto_status"], "");
    EXPECT_EQ(items[3]["status_msg"], "RECEBIDO");
    EXPECT_EQ(items[3]["vlrsld"], 0);
    EXPECT_EQ(items[2]["status_msg"], "PARCIAL");

    struct TFiltro {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // The message reads "rows on this page of rows matching". With 4 matches and 3 to a page, page
    // 2 gives "1 de 4", but a page with no rows reports 0 for both numbers. The period takes both
    // its ends: titles due in 1 and 5 days match. The huge page numbers must end as an empty page
    // and not overflow the offset computed from them.
    const TFiltro filtros[] = {
        {"trash only", {{"status", "l"}}, "1 de 1 registro(s)"},
        {"payables", {{"tiplnc", "d"}}, "1 de 1 registro(s)"},
        {"search the supplier", {{"busca", "SEIS"}}, "1 de 1 registro(s)"},
        {"search the id", {{"busca", std::to_string(lixo)}, {"status", "L"}}, "1 de 1 registro(s)"},
        {"one customer", {{"codcli", 5}}, "3 de 3 registro(s)"},
        {"due in a period", {{"dtaini", Hoje(1)}, {"dtafim", Hoje(5)}}, "2 de 2 registro(s)"},
        {"settled in a period",
         {{"dtaini", Hoje(-9)}, {"dtafim", Hoje(9)}, {"tipdata", "BAIXA"}},
         "0 de 0 registro(s)"},
        {"the sister company", {{"codemp", 2}}, "1 de 1 registro(s)"},
        {"page size capped", {{"limite", 500}}, "4 de 4 registro(s)"},
        {"second page", {{"pagina", 2}, {"limite", 3}}, "1 de 4 registro(s)"},
        {"page past the last", {{"pagina", 2}, {"limite", 4}}, "0 de 0 registro(s)"},
        {"page of 2^53", {{"pagina", 9007199254740992LL}}, "0 de 0 registro(s)"},
        {"page of 1e20", {{"pagina", 1e20}}, "0 de 0 registro(s)"},
    };
    for (const TFiltro& f : filtros) {
        SCOPED_TRACE(f.Name);
        EXPECT_ANSWER(Request("previsao.listar", f.Data), "success", f.Message);
    }
    // A limit of 0 is raised to 1, so the page holds a single row, and sorting by balance from the
    // highest puts the title owing 100 there.
    r = Request("previsao.listar", {{"ordem", "vlrsld"}, {"orderdir", "desc"}, {"limite", 0}});
    EXPECT_EQ(r["data"]["limite"], 1);  // at least one row per page
    EXPECT_EQ(r["data"]["items"][0]["id"], aberto);
}

// Commands that take a list act on the titles whose status allows it and skip the rest without
// failing. An edit names one title, so there a wrong status is an error.
TEST_F(TPrevisao, TrashRestoreAndEditKeepToTheirStatuses) {
    const int aberto = Titulo("C", "A", 100, 3);
    const int parcial = Titulo("C", "P", 40, 3);
    const int pago = Titulo("C", "F", 50, 3);
    const int irma = Titulo("C", "A", 9, 3, 2);
    // The blanks around the commas are deliberate, since the list parser has to accept them. The
    // list mixes two open titles with a settled one and one of company 2, so a move must count 2
    // of the 4.
    const std::string ids = fmt::format("{}, {} ,{},{}", aberto, parcial, pago, irma);
    // The entries run on the same titles and lean on each other: the edit of a trashed title has
    // to come between the trash and the restore, and the second restore finds nothing left in the
    // trash. The malformed list is refused whole, not read up to its first bad character.
    const TFinCase cases[] = {
        {"trash", "previsao.excluir", {{"ids", ids}}, "success", "2 registro(s) movido(s) para lixeira"},
        {"edit a trashed title",
         "previsao.alterar",
         NovoDados({{"id", aberto}, {"dtaemiss", "2025-01-01"}, {"dtavnc", "2025-02-01"}}),
         "error",
         "Registro não encontrado ou não pode ser alterado (status inválido)"},
        {"edit a settled title",
         "previsao.alterar",
         NovoDados({{"id", pago}, {"dtaemiss", "2025-01-01"}, {"dtavnc", "2025-02-01"}}),
         "error",
         "Registro não encontrado ou não pode ser alterado (status inválido)"},
        {"restore", "previsao.desfazerexcl", {{"ids", ids}}, "success", "2 registro(s) restaurado(s)"},
        {"restore nothing", "previsao.desfazerexcl", {{"ids", ids}}, "success", "0 registro(s) restaurado(s)"},
        {"empty ids", "previsao.excluir", {{"ids", " "}}, "error", "Informe os ids para excluir"},
        {"malformed ids",
         "previsao.desfazerexcl",
         {{"ids", "1;2"}},
         "error",
         "Erro ao restaurar previsão: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"edit",
         "previsao.alterar",
         NovoDados({{"id", parcial}, {"vlr", 75}, {"dtaemiss", "2025-01-01"}, {"dtavnc", "2025-02-01"}}),
         "success",
         "Registro alterado com sucesso"},
    };
    ExpectCases(cases);
    // The title inserted as P comes back from the trash as A, since its balance equalled its value
    // and so nothing had been paid. For the same reason the edit to 75 sets its whole balance to
    // 75. The settled title and the one of company 2 stay as they were.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrsld), ' ' ORDER BY id) FROM financeiro.tb001"),
        "A:100.00 A:75.00 F:0.00 A:9.00"
    );
    // concat_ws skips nulls, so the text ending at the due date shows that idplc_c is still null:
    // trash and restore copy no chart account. The user and the log entry of the deletion stay on
    // the row after it is restored.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', iduserdel, log LIKE '% Excluído pelo usuário 1', dtavnc, "
            "idplc_c) FROM financeiro.tb001 WHERE id = {}",
            aberto
        )),
        "1|t|" + Hoje(3)
    );
    // An edit, unlike a restore, copies the chart account of history 3 onto the title, here 40,
    // and records the user who made it.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', dtavnc, idplc_c, iduserupd) FROM financeiro.tb001 WHERE id = {}", parcial
        )),
        "2025-02-01|40|1"
    );

    // A list that moves none of its titles is still answered as success: the data names each one left, and why.
    Sql(fmt::format("UPDATE financeiro.tb001 SET status = 'C', vlrsld = 0 WHERE id = {}", aberto));
    // The skipped titles are answered in the order of the list, each with its reason. The title of
    // company 2 gets the same reason as the id that doesn't exist, so the answer doesn't reveal
    // that it is there. In the expected text the doubled braces are fmt's escape for a single one.
    const ordered_json nada =
        Request("previsao.desfazerexcl", {{"ids", fmt::format("{},{},{},{},999999", aberto, parcial, pago, irma)}});
    EXPECT_ANSWER(nada, "success", "0 registro(s) restaurado(s)");
    EXPECT_EQ(
        nada["data"]["ignorados"],
        ordered_json::parse(fmt::format(
            R"([{{"id": {}, "motivo": "Título estornado pela origem"}}, {{"id": {}, "motivo": "Título em aberto"}},
                {{"id": {}, "motivo": "Título baixado"}}, {{"id": {}, "motivo": "Título não encontrado"}},
                {{"id": 999999, "motivo": "Título não encontrado"}}])",
            aberto,
            parcial,
            pago,
            irma
        ))
    ) << nada.dump();
    const ordered_json lixeira = Request("previsao.excluir", {{"ids", fmt::format("{},{}", parcial, pago)}});
    EXPECT_ANSWER(lixeira, "success", "1 registro(s) movido(s) para lixeira");
    EXPECT_EQ(
        lixeira["data"]["ignorados"],
        ordered_json::parse(fmt::format(R"([{{"id": {}, "motivo": "Título baixado"}}])", pago))
    );
}

// A settlement closes the listed titles whole, whatever the lines add up to: further down, one
// line of 120 closes balances of 100 and 50. The refusals come first and must leave the titles
// open, because the successful settlement uses the same two.
TEST_F(TPrevisao, SettlementClosesWholeBalancesAndWritesTheLedger) {
    const int a = Titulo("C", "A", 100, 0);
    const int b = Titulo("C", "P", 50, -2);
    const int lixo = Titulo("C", "L", 70, 0);
    const std::string ids = fmt::format("{},{}", a, b);
    const TFinCase recusas[] = {
        // The lines were meant for every title listed: a binned or unknown one would have its money posted for the
        // rest, and one named twice would take the lines meant for two.
        {"a binned title among them",
         "previsao.baixar",
         {{"ids", fmt::format("{},{}", ids, lixo)}, {"lancamentos", ordered_json::array({Linha(170)})}},
         "error",
         fmt::format("Erro ao baixar previsão: Título(s) {} não encontrado(s) em aberto: nada foi baixado", lixo)},
        {"an unknown title among them",
         "previsao.baixar",
         {{"ids", ids + ",999999"}, {"lancamentos", ordered_json::array({Linha(150)})}},
         "error",
         "Erro ao baixar previsão: Título(s) 999999 não encontrado(s) em aberto: nada foi baixado"},
        {"a title named twice",
         "previsao.baixar",
         {{"ids", fmt::format("{},{}", a, a)}, {"lancamentos", ordered_json::array({Linha(200)})}},
         "error",
         "Um título foi informado mais de uma vez: nada foi baixado"},
        {"no ids",
         "previsao.baixar",
         {{"lancamentos", ordered_json::array({Linha(1)})}},
         "error",
         "Informe os ids para baixar"},
        {"no lines",
         "previsao.baixar",
         {{"ids", ids}, {"lancamentos", ordered_json::array()}},
         "error",
         "Informe pelo menos um lançamento"},
        {"second line of value 0",
         "previsao.baixar",
         {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(10), Linha(0)})}},
         "error",
         "Lançamento 2: valor deve ser > zero"},
        {"line without account",
         "previsao.baixar",
         {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(10, {{"idcnt", 0}})})}},
         "error",
         "Lançamento 1: conta é obrigatória"},
        {"second line neither credit nor debit",
         "previsao.baixar",
         {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(10), Linha(10, {{"tiplnc", "X"}})})}},
         "error",
         "Erro ao baixar previsão: Valor inválido em \"tiplnc\""},
        {"a sister company's account",
         "previsao.baixar",
         {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(10, {{"idcnt", Irma}})})}},
         "error",
         "Erro ao baixar previsão: Lançamento 1: conta não encontrada"},
        {"nothing open",
         "previsao.baixar",
         {{"ids", std::to_string(lixo)}, {"lancamentos", ordered_json::array({Linha(1)})}},
         "error",
         "Nenhum registro pendente encontrado para baixar"},
    };
    ExpectCases(recusas);
    // The three statuses in id order followed by the row count, so "APL3" means that no refusal
    // changed or added a title. FILTER (WHERE true) filters nothing out. The ledger is checked to
    // be empty right after.
    EXPECT_EQ(
        Scalar("SELECT string_agg(status, '' ORDER BY id) || count(*) FILTER (WHERE true) FROM financeiro.tb001"),
        "APL3"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");

    // The settlement date sent here must land both in dtabx of the titles and in dtalnc of the
    // ledger row, in place of the current date. The binned title isn't in the list and keeps its
    // 70.00.
    ordered_json r = Request(
        "previsao.baixar",
        {{"ids", ids},
         {"dtabaixa", "2026-02-03"},
         {"lancamentos", ordered_json::array({Linha(120, {{"histcmp", "pix"}})})}}
    );
    EXPECT_ANSWER(r, "success", "2 título(s) baixado(s), 1 lançamento(s) gerado(s)");
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrsld, dtabx, iduserbx), ' ' ORDER BY id) "
               "FROM financeiro.tb001"),
        "F:0.00:2026-02-03:1 F:0.00:2026-02-03:1 L:70.00"
    );
    // The row names exactly the titles it settled.
    const std::string baixados = fmt::format("{},{}", a, b);
    // The line gave no kind and no party, so C, C and 5 are taken from the titles. The ids are
    // written twice: inside ndoc as text to read, and in idstb001 as the list by which the row can
    // be tied to its titles.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', tiplnc, status, vlr, ndoc, idstb001, dtalnc, tipfav, idfav, idplc_c, histcmp) "
               "FROM financeiro.tb004"),
        "C|F|120.00|IDs Prv: " + baixados + "|" + baixados + "|2026-02-03|C|5|40|pix"
    );

    // Reopening returns the whole face value and takes back the ledger row the settlement wrote: kept, marked.
    r = Request("previsao.desfazerbaixa", {{"ids", ids}});
    EXPECT_ANSWER(r, "success", "2 registro(s) reaberto(s) com sucesso");
    // The filter on dtabx is part of the check, since a title that kept its settlement date would
    // be missing from the text. The second title was inserted as P but comes back as A: its
    // balance of 50 was its whole value, so nothing had been paid on it.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrsld, vlr_recebido), ' ' ORDER BY id) "
               "FROM financeiro.tb001 WHERE dtabx IS NULL"),
        "A:100.00:0.00 A:50.00:0.00 L:70.00:0.00"
    );
    // The ledger row isn't deleted: it keeps its value, turns to status C and records who undid
    // it. Sums over the ledger must therefore leave C out, as the tests below do.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, vlr, iduserupd, log LIKE '% Baixa desfeita pelo usuário 1') "
               "FROM financeiro.tb004"),
        "C|120.00|1|t"
    );
    EXPECT_ANSWER(
        Request("previsao.desfazerbaixa", {{"ids", ids}}), "error", "Nenhum registro encontrado com status baixado"
    );
}

// Settling and undoing, each sent twice in sequence and twice at once, move the balances once; an undo leaves
// every balance (sums read from the database) as it was before the settlement.
TEST_F(TPrevisao, SettlementAndItsUndoPostOnceAndUndoWhole) {
    Lancamento(Caixa, "C", "F", 12.5);  // a row of the account that is no settlement's
    // A second session of company 1, so that the two commands sent at once come from different
    // sessions, as two users or two windows would send them.
    const std::string outra = SessionIn(1);
    // Four readings in one text: the account's balance (credits less debits, without trash and
    // cancelled rows), the number of live ledger rows, the sum still owed on open titles and the
    // titles' statuses. Comparing the whole text catches a change in one that another would hide.
    const auto saldos = [&] {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', (SELECT sum(CASE tiplnc WHEN 'C' THEN vlr ELSE -vlr END) FROM financeiro.tb004 "
            "WHERE idcnt = {} AND status NOT IN ('L', 'C')), (SELECT count(*) FROM financeiro.tb004 "
            "WHERE status <> 'C'), (SELECT "
            "coalesce(sum(vlrsld), 0) FROM "
            "financeiro.tb001 WHERE status IN ('A', 'P')), (SELECT string_agg(status, '' ORDER BY id) FROM "
            "financeiro.tb001))",
            Caixa
        ));
    };
    // Sends one command twice and returns both messages sorted, because with two threads either
    // may win. The success message starts with a digit and sorts before the refusal, which starts
    // with a capital letter, so m[0] is the success in both modes. Each thread writes its own
    // element and is joined before the vector is read.
    const auto duasVezes = [&](const std::string& command, const ordered_json& data, bool juntas) {
        std::vector<std::string> m(2);
        if (!juntas) {
            m[0] = Request(command, data).value("message", "");
            m[1] = Request(command, data).value("message", "");
        } else {
            std::thread first([&] { m[0] = Answer(Token, command, data).value("message", ""); });
            std::thread second([&] { m[1] = Answer(outra, command, data).value("message", ""); });
            first.join();
            second.join();
        }
        std::sort(m.begin(), m.end());
        return m;
    };
    // The second round starts with the ledger rows the first one cancelled still in the table. The
    // balances leave status C out, so both rounds begin at 12.50 in the account, one live row and
    // 80.00 owed.
    for (const bool juntas : {false, true}) {
        SCOPED_TRACE(juntas ? "at once" : "in sequence");
        Sql("DELETE FROM financeiro.tb001");
        const std::string ids = std::to_string(Titulo("C", "A", 80, 0));
        const std::string antes = saldos();
        // Title 96 of the report: settled with lines of 30 and 50.
        std::vector<std::string> m = duasVezes(
            "previsao.baixar", {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(30), Linha(50)})}}, juntas
        );
        EXPECT_EQ(m[0], "1 título(s) baixado(s), 2 lançamento(s) gerado(s)");
        EXPECT_EQ(m[1], "Nenhum registro pendente encontrado para baixar");
        // 12.50 + 30 + 50 = 92.50, with three live rows and nothing owed. Had the second sending
        // posted too, the account would show 172.50 and five rows.
        EXPECT_EQ(saldos(), "92.50|3|0|F");
        m = duasVezes("previsao.desfazerbaixa", {{"ids", ids}}, juntas);
        EXPECT_EQ(m[0], "1 registro(s) reaberto(s) com sucesso");
        EXPECT_EQ(m[1], "Nenhum registro encontrado com status baixado");
        EXPECT_EQ(saldos(), antes);
        // Settled again with one line of 80: one 80 in the balance.
        EXPECT_ANSWER(
            Request("previsao.baixar", {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(80)})}}),
            "success",
            "1 título(s) baixado(s), 1 lançamento(s) gerado(s)"
        );
        // The cancelled lines of 30 and 50 must not count beside the new one: 12.50 + 80 = 92.50
        // with two live rows. The undo that follows clears the way for the next round.
        EXPECT_EQ(saldos(), "92.50|2|0|F");
        EXPECT_ANSWER(
            Request("previsao.desfazerbaixa", {{"ids", ids}}), "success", "1 registro(s) reaberto(s) com sucesso"
        );
    }
}

// An undo reopens a title with the value and balance its close replaced, whichever road closed it: one partly paid
// before comes back partly paid, never owed again in full, and one an edit closed gets its value back; the open
// balances and the live ledger sum the same before and after.
TEST_F(TPrevisao, AnUndoReopensTheBalanceTheSettlementClosed) {
    // Uses one line of 600 for whichever title it settles, also for the one that owes 300. The
    // amount has no bearing on the outcome, since the undo must take the ledger row back whole.
    const auto baixar = [&](const std::string& id) {
        EXPECT_ANSWER(
            Request("previsao.baixar", {{"ids", id}, {"lancamentos", ordered_json::array({Linha(600)})}}),
            "success",
            "1 título(s) baixado(s), 1 lançamento(s) gerado(s)"
        );
    };
    // Settle(id, paid before): the second argument is what the title had already paid.
    const struct {
        const char* Road;
        std::function<void(const std::string&, double)> Settle;
    } roads[] = {
        {"previsao.baixar", [&](const std::string& id, double) { baixar(id); }},
        {"another road's settlement",
         [&](const std::string& id, double) {
             // This update writes just the status, the balance and the date, with no command
             // involved. The 600.00 the undo later gives back must therefore have been kept by the
             // database itself when the title was closed.
             Sql("UPDATE financeiro.tb001 SET status = 'F', vlrsld = 0, dtabx = CURRENT_DATE WHERE id = " + id);
         }},
        // An edit lowering the value to what was paid closes the title; one with nothing paid is settled.
        {"previsao.alterar down to what was paid",
         [&](const std::string& id, double pago) {
             // A title with nothing paid can't be closed by an edit, because that would mean a
             // value of 0, which is refused as not greater than zero.
             if (pago <= 0) return baixar(id);
             EXPECT_ANSWER(
                 Request(
                     "previsao.alterar",
                     NovoDados(
                         {{"id", std::stoi(id)},
                          {"tiplnc", "C"},
                          {"tipfav", "C"},
                          {"vlr", pago},
                          {"dtaemiss", "2026-12-01"},
                          {"dtavnc", "2026-12-27"}}
                     )
                 ),
                 "success",
                 "Registro alterado com sucesso"
             );
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.Road);
        const std::string parcial = std::to_string(Titulo("C", "P", 1200, 0));
        const std::string inteiro = std::to_string(Titulo("C", "A", 300, 0));
        // Titulo stores P with the full balance, so it is lowered here: 600 of 1200 are paid and
        // 600 still owed. This is the case that tells the right undo from one that simply copies
        // vlr back into vlrsld.
        Sql("UPDATE financeiro.tb001 SET vlrsld = 600 WHERE id = " + parcial);
        // Holds the query, not its result, and is run before the close and after the undo. The
        // settled titles are left out of the first sum, which starts as 600 + 300 = 900.
        const std::string saldos = fmt::format(
            "SELECT concat_ws('|', (SELECT sum(vlrsld) FROM financeiro.tb001 WHERE id IN ({0}, {1}) AND status <> "
            "'F'), "
            "(SELECT COALESCE(sum(vlr), 0) FROM financeiro.tb004 WHERE status <> 'C'))",
            parcial,
            inteiro
        );
        EXPECT_EQ(Scalar(saldos), "900.00|0");
        road.Settle(parcial, 600);
        road.Settle(inteiro, 0);
        EXPECT_EQ(
            Scalar(
                "SELECT string_agg(status, '' ORDER BY id) FROM financeiro.tb001 WHERE id IN (" + parcial + "," +
                inteiro + ")"
            ),
            "FF"
        );
        EXPECT_ANSWER(
            Request("previsao.desfazerbaixa", {{"ids", parcial + "," + inteiro}}),
            "success",
            "2 registro(s) reaberto(s) com sucesso"
        );
        // The status is worked out again from what is owed: 600 of 1200 gives P, 300 of 300 gives
        // A. On the edit road vlr had been lowered to 600 and must be back at 1200. The saved
        // figures, vlrsld_baixa and vlr_baixa, must be null again, so that a later undo can't pick
        // up old ones.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT string_agg(concat_ws(':', status, vlrsld, vlr, vlrsld_baixa IS NULL AND vlr_baixa IS NULL), ' "
                "' "
                "ORDER BY id) "
                "FROM financeiro.tb001 WHERE id IN ({}, {})",
                parcial,
                inteiro
            )),
            "P:600.00:1200.00:t A:300.00:300.00:t"
        );
        EXPECT_EQ(Scalar(saldos), "900.00|0");
        // Binned and restored, it keeps what was paid too.
        EXPECT_ANSWER(
            Request("previsao.excluir", {{"ids", parcial}}), "success", "1 registro(s) movido(s) para lixeira"
        );
        EXPECT_ANSWER(Request("previsao.desfazerexcl", {{"ids", parcial}}), "success", "1 registro(s) restaurado(s)");
        EXPECT_EQ(Scalar("SELECT status || ':' || vlrsld FROM financeiro.tb001 WHERE id = " + parcial), "P:600.00");
    }
}

// Any selection the listing allows settles (the ids no longer overflow the document number); a settlement that
// paid several titles is undone for all of them together.
TEST_F(TPrevisao, ALargeSettlementSettlesAndIsUndoneTogether) {
    std::vector<int> ids;
    // Forty titles of 10 are paid by a single line of 400, so one ledger row stands for all of
    // them.
    for (int i = 0; i < 40; ++i) ids.push_back(Titulo("C", "A", 10, 0));
    const std::string lista = fmt::format("{}", fmt::join(ids, ","));
    EXPECT_ANSWER(
        Request("previsao.baixar", {{"ids", lista}, {"lancamentos", ordered_json::array({Linha(400)})}}),
        "success",
        "40 título(s) baixado(s), 1 lançamento(s) gerado(s)"
    );
    // Forty ids with their 39 commas take at least 79 characters, more than the 50 checked for
    // ndoc. The document number then carries just its nine-character prefix, and the full list is
    // kept in idstb001, which the undo depends on.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', length(ndoc) <= 50, left(ndoc, 9), idstb001) FROM financeiro.tb004"),
        "t|IDs Prv: |" + lista
    );
    // The ledger row can't be split, so undoing one title would either leave 400 posted for 39 of
    // them or take back money that still belongs to those. The refusal names the other 39, in
    // order, so that the caller can send the whole list.
    EXPECT_ANSWER(
        Request("previsao.desfazerbaixa", {{"ids", std::to_string(ids[0])}}),
        "error",
        fmt::format(
            "Erro ao desfazer baixa: A mesma baixa também quitou o(s) título(s) {}: desfaça a baixa de todos eles "
            "juntos",
            fmt::join(ids.begin() + 1, ids.end(), ",")
        )
    );
    // Nothing was reopened by the refused undo: 40 settled titles out of 40, and the ledger row is
    // still there.
    EXPECT_EQ(Scalar("SELECT count(*) FILTER (WHERE status = 'F') || '|' || count(*) FROM financeiro.tb001"), "40|40");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "1");
    EXPECT_ANSWER(
        Request("previsao.desfazerbaixa", {{"ids", lista}}), "success", "40 registro(s) reaberto(s) com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT string_agg(status, '') FROM financeiro.tb004"), "C");
}

TEST_F(TPrevisao, AFailingLedgerRowLeavesTheTitlesOpen) {
    const int a = Titulo("D", "A", 100, 0);
    // The trigger makes the insert fail inside the database, after the command has accepted its
    // input. That is the point where titles already marked as settled would stay so if both writes
    // weren't in one transaction.
    Sql(R"sql(
        CREATE FUNCTION financeiro.recusa_lancamento() RETURNS trigger LANGUAGE plpgsql AS
        $$ BEGIN RAISE EXCEPTION 'lançamento recusado'; END $$;
        CREATE TRIGGER recusa BEFORE INSERT ON financeiro.tb004 FOR EACH ROW EXECUTE FUNCTION financeiro.recusa_lancamento();
    )sql");
    const ordered_json r = Request(
        "previsao.baixar",
        {{"ids", std::to_string(a)}, {"lancamentos", ordered_json::array({Linha(60, {{"tiplnc", "D"}}), Linha(40)})}}
    );
    EXPECT_EQ(r.value("status", ""), "error");
    // rfind with position 0 tests that the message starts with the prefix. The database's own text
    // must follow somewhere after it, so the user learns why the ledger refused the row.
    EXPECT_EQ(r.value("message", "").rfind("Erro ao baixar previsão: ", 0), 0u) << r.dump();
    EXPECT_NE(r.value("message", "").find("lançamento recusado"), std::string::npos) << r.dump();
    // The balance and the empty settlement date show that the change to the title was rolled back
    // together with the failed row.
    EXPECT_EQ(Scalar("SELECT concat_ws(':', status, vlrsld, dtabx IS NULL) FROM financeiro.tb001"), "A:100.00:t");
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
}

// Lines meant for several titles are never posted for part of them: with one title settled or taken back since
// (a settlement or a cancellation came first), nothing is settled and nothing reaches the ledger.
TEST_F(TPrevisao, ASettlementMissingATitleOfItsListPostsNothing) {
    // Titulo stores F with balance 0 and C with its full 40, so the refusal can't rest on the
    // balance alone. Both are named as already settled or cancelled, while a binned or unknown
    // title is reported as not found open.
    for (const char* status : {"F", "C"}) {
        SCOPED_TRACE(status);
        Sql("DELETE FROM financeiro.tb004; DELETE FROM financeiro.tb001");
        const int a = Titulo("C", "A", 40, 0);
        const int outro = Titulo("C", status, 40, 0);
        EXPECT_ANSWER(
            Request(
                "previsao.baixar",
                {{"ids", fmt::format("{},{}", a, outro)}, {"lancamentos", ordered_json::array({Linha(80)})}}
            ),
            "error",
            fmt::format("Erro ao baixar previsão: Título(s) {} já baixado(s) ou cancelado(s): nada foi baixado", outro)
        );
        EXPECT_EQ(Scalar(fmt::format("SELECT status || vlrsld FROM financeiro.tb001 WHERE id = {}", a)), "A40.00");
        EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
    }
}

// Money settling a receivable comes in and money settling a payable goes out, whatever the line says or omits; one
// settlement is of one kind and one party, as its rows are.
TEST_F(TPrevisao, SettlementMoneyGoesTheWayItsTitlesGo) {
    // Esperado has two meanings told apart by length: one character is the kind the ledger row
    // must have, anything longer is the refusal message. Linha holds just the fields that change
    // the standard line.
    struct TCaso {
        std::string_view Name;
        std::vector<std::string_view> Titulos;  // kind, party kind and party: "C:C:5"
        ordered_json Linha;
        std::string Esperado;  // the row's kind, or the refusal
    };
    const TCaso casos[] = {
        {"receivable, no kind", {"C:C:5"}, ordered_json::object(), "C"},
        {"payable, no kind", {"D:F:5"}, ordered_json::object(), "D"},
        {"payable, debit line", {"D:F:5"}, {{"tiplnc", "d"}}, "D"},
        {"receivable, credit line", {"C:C:5", "C:C:5"}, {{"tiplnc", "C"}}, "C"},
        {"receivable, debit line",
         {"C:C:5"},
         {{"tiplnc", "D"}},
         "Erro ao baixar previsão: Lançamento 1: tipo D não corresponde aos títulos (a receber): nada foi baixado"},
        {"payable, credit line",
         {"D:F:5"},
         {{"tiplnc", "C"}},
         "Erro ao baixar previsão: Lançamento 1: tipo C não corresponde aos títulos (a pagar): nada foi baixado"},
        {"a receivable and a payable",
         {"C:C:5", "D:F:5"},
         ordered_json::object(),
         "Erro ao baixar previsão: Títulos a receber e a pagar não podem ser baixados juntos: nada foi baixado"},
        {"two customers",
         {"C:C:5", "C:C:6"},
         ordered_json::object(),
         "Erro ao baixar previsão: Títulos de favorecidos diferentes não podem ser baixados juntos: nada foi baixado"},
        {"a customer and a supplier of one code",
         {"D:C:5", "D:F:5"},
         ordered_json::object(),
         "Erro ao baixar previsão: Títulos de favorecidos diferentes não podem ser baixados juntos: nada foi baixado"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql("DELETE FROM financeiro.tb004; DELETE FROM financeiro.tb001");
        std::vector<int> ids;
        // The text is cut at fixed places: the kind at 0, the party kind at 2 and the party's code
        // from 4 to the end. The first two must stay single letters; the code may have more
        // digits.
        for (const std::string_view t : c.Titulos)
            ids.push_back(Titulo(t.substr(0, 1), "A", 10, 0, 1, t.substr(2, 1), std::stoi(std::string(t.substr(4)))));
        const ordered_json r = Request(
            "previsao.baixar",
            {{"ids", fmt::format("{}", fmt::join(ids, ","))},
             {"lancamentos", ordered_json::array({Linha(10, c.Linha)})}}
        );
        if (c.Esperado.size() == 1) {
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
            EXPECT_EQ(Scalar("SELECT string_agg(tiplnc, '') FROM financeiro.tb004"), c.Esperado);
        } else {
            EXPECT_ANSWER(r, "error", c.Esperado);
            EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
            // After a refusal each title must still be open, so the expected text is one A per
            // title in the case: "AA" for the pairs.
            EXPECT_EQ(
                Scalar("SELECT string_agg(status, '') FROM financeiro.tb001"), std::string(c.Titulos.size(), 'A')
            );
        }
    }
}

// A payable paid at sight is stored P with nothing left: no road settles it again or brings it back owed, and an edit
// closes it as settled.
TEST_F(TPrevisao, ATitlePaidAtSightIsNeverSettledAgain) {
    const int aberto = Titulo("D", "A", 40, 0);
    const int pago = Titulo("D", "P", 300, 0);
    // Status P with nothing owed is the case under test. A check on the status alone would take
    // the title for open and settle 300 a second time.
    Sql(fmt::format("UPDATE financeiro.tb001 SET vlrsld = 0 WHERE id = {}", pago));
    // These run in order on the same title. The undo is refused because the status is still P, not
    // F. The trash and the restore go through, and neither may give the title a balance. The last
    // entry repeats the first settlement to show that the restore and the edit didn't open it
    // again.
    const TFinCase cases[] = {
        {"alone",
         "previsao.baixar",
         {{"ids", std::to_string(pago)}, {"lancamentos", ordered_json::array({Linha(300)})}},
         "error",
         "Nenhum registro pendente encontrado para baixar"},
        {"with an open title",
         "previsao.baixar",
         {{"ids", fmt::format("{},{}", aberto, pago)}, {"lancamentos", ordered_json::array({Linha(340)})}},
         "error",
         fmt::format("Erro ao baixar previsão: Título(s) {} já baixado(s) ou cancelado(s): nada foi baixado", pago)},
        {"undo",
         "previsao.desfazerbaixa",
         {{"ids", std::to_string(pago)}},
         "error",
         "Nenhum registro encontrado com status baixado"},
        {"trash",
         "previsao.excluir",
         {{"ids", std::to_string(pago)}},
         "success",
         "1 registro(s) movido(s) para lixeira"},
        {"restore", "previsao.desfazerexcl", {{"ids", std::to_string(pago)}}, "success", "1 registro(s) restaurado(s)"},
        {"an edit of its note",
         "previsao.alterar",
         NovoDados(
             {{"id", pago},
              {"tiplnc", "D"},
              {"vlr", 300},
              {"dtaemiss", "2026-12-16"},
              {"dtavnc", "2026-12-16"},
              {"obs", "só a nota"}}
         ),
         "success",
         "Registro alterado com sucesso"},
        {"after the restore and the edit",
         "previsao.baixar",
         {{"ids", std::to_string(pago)}, {"lancamentos", ordered_json::array({Linha(300)})}},
         "error",
         "Nenhum registro pendente encontrado para baixar"},
    };
    ExpectCases(cases);
    // The edit kept the value at 300, all of it already paid, so the balance works out as 300 -
    // 300 = 0 and the title moves from P to F. The open title keeps its 40.00, although it was
    // listed in a refused settlement.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', status, vlrsld), ' ' ORDER BY id) FROM financeiro.tb001"),
        "A:40.00 F:0.00"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
}

// A title settled in part keeps what was settled: its value never goes below it, and its kind and party stay those
// of the ledger rows that hold it.
TEST_F(TPrevisao, AnEditKeepsWhatATitleHasSettledInPart) {
    const int parcial = Titulo("C", "P", 1200, 5);
    Sql(fmt::format("UPDATE financeiro.tb001 SET vlrsld = 600 WHERE id = {}", parcial));
    // Adds the id and the two dates that the edits here send. The argument is taken by value, so
    // the lambda can write to it and then hand it on without touching the caller's object.
    const auto edicao = [&](ordered_json extra) {
        extra["id"] = parcial;
        extra["dtaemiss"] = "2026-12-01";
        extra["dtavnc"] = "2026-12-27";
        return NovoDados(std::move(extra));
    };
    // Despite its name this is the query, run again after each group of edits. The values it gave
    // at the start are kept in original.
    const std::string antes = fmt::format(
        "SELECT concat_ws('|', status, vlr, vlrsld, tiplnc, tipfav, idfav) FROM financeiro.tb001 WHERE id = {}", parcial
    );
    // The value may go down to the 600 already received and no further, so 599.99 is the nearest
    // refused amount. Kind and party are locked as soon as something is paid, even when the value
    // stays at 1200.
    const TFinCase recusas[] = {
        {"a value below what was received",
         "previsao.alterar",
         edicao({{"vlr", 500}}),
         "error",
         "Erro ao alterar previsão: Valor abaixo do já baixado do título (R$ 600,00): nada foi alterado"},
        {"one cent below",
         "previsao.alterar",
         edicao({{"vlr", 599.99}}),
         "error",
         "Erro ao alterar previsão: Valor abaixo do já baixado do título (R$ 600,00): nada foi alterado"},
        {"the other kind",
         "previsao.alterar",
         edicao({{"vlr", 1200}, {"tiplnc", "D"}}),
         "error",
         "Erro ao alterar previsão: Título com R$ 600,00 já baixado: tipo e favorecido não podem ser alterados"},
        {"another party",
         "previsao.alterar",
         edicao({{"vlr", 1200}, {"idfav", 6}}),
         "error",
         "Erro ao alterar previsão: Título com R$ 600,00 já baixado: tipo e favorecido não podem ser alterados"},
        {"another kind of party",
         "previsao.alterar",
         edicao({{"vlr", 1200}, {"tipfav", "F"}, {"idfav", 6}}),
         "error",
         "Erro ao alterar previsão: Título com R$ 600,00 já baixado: tipo e favorecido não podem ser alterados"},
    };
    // Customer 6 has to exist before the refusals run, so that the change of party is turned down
    // for the part already paid and not because the party is unknown.
    Sql("INSERT INTO geral.clientes (cod, codemp, nome) VALUES (6, 1, 'Cliente Seis')");
    const std::string original = Scalar(antes);
    EXPECT_EQ(original, "P|1200.00|600.00|C|C|5");
    ExpectCases(recusas);
    EXPECT_EQ(Scalar(antes), original);

    // Raised, the value keeps the 600.00 received and owes the rest; lowered to it, nothing is left to pay.
    const TFinCase edicoes[] = {
        {"raised", "previsao.alterar", edicao({{"vlr", 1300}}), "success", "Registro alterado com sucesso"},
        {"lowered to it", "previsao.alterar", edicao({{"vlr", 600}}), "success", "Registro alterado com sucesso"},
    };
    // The span passes one entry at a time so the row can be read between the edits: 1300 - 600
    // paid leaves 700 and status P, then 600 - 600 leaves 0 and status F. Run together, the first
    // result would be lost.
    ExpectCases(std::span(edicoes, 1));
    EXPECT_EQ(Scalar(antes), "P|1300.00|700.00|C|C|5");
    ExpectCases(std::span(edicoes + 1, 1));
    EXPECT_EQ(Scalar(antes), "F|600.00|0.00|C|C|5");
}

// An edit down to what was already received or paid settles the title as a settlement to zero does: listings show it
// received or paid, no balance counts it, and it is no longer edited as open (a raise would owe money on a settled
// title).
TEST_F(TPrevisao, AnEditDownToWhatWasSettledClosesTheTitle) {
    struct TCaso {
        std::string_view Name, Tiplnc, Tipfav, Rotulo;
    };
    const TCaso casos[] = {{"receivable", "C", "C", "RECEBIDO"}, {"payable", "D", "F", "PAGO"}};
    // The payable case names supplier 5, which this row creates. Titulo writes the title without
    // asking for the party, but the edit command is given the same code.
    Sql("INSERT INTO geral.frndor (cod, codemp, nome) VALUES (5, 1, 'Fornecedor Cinco')");
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const int id = Titulo(c.Tiplnc, "P", 1200, 5, 1, c.Tipfav);
        Sql(fmt::format("UPDATE financeiro.tb001 SET vlrsld = 600 WHERE id = {}", id));
        const auto edicao = [&](double vlr) {
            return NovoDados(
                {{"id", id},
                 {"tiplnc", c.Tiplnc},
                 {"tipfav", c.Tipfav},
                 {"vlr", vlr},
                 {"dtaemiss", "2026-12-01"},
                 {"dtavnc", "2026-12-27"}}
            );
        };
        // Compares dtabx with the current date and reads iduserbx, so a close by edit must leave
        // the same traces as a settlement: the day and the user.
        const std::string linha = fmt::format(
            "SELECT concat_ws('|', status, vlr, vlrsld, dtabx = CURRENT_DATE, iduserbx) FROM financeiro.tb001 "
            "WHERE id = {}",
            id
        );
        // The steps build on each other: the first closes the title, and the next two must then be
        // refused because of its new status. If the first edit left it P, the raise to 1300 would
        // be accepted and owe 700 on it.
        const TFinCase passos[] = {
            {"lowered to the settled part",
             "previsao.alterar",
             edicao(600),
             "success",
             "Registro alterado com sucesso"},
            {"raised again",
             "previsao.alterar",
             edicao(1300),
             "error",
             "Registro não encontrado ou não pode ser alterado (status inválido)"},
            {"settled again",
             "previsao.baixar",
             {{"ids", std::to_string(id)}, {"lancamentos", ordered_json::array({Linha(600, {{"tiplnc", c.Tiplnc}})})}},
             "error",
             "Nenhum registro pendente encontrado para baixar"},
        };
        ExpectCases(passos);
        EXPECT_EQ(Scalar(linha), "F|600.00|0.00|t|1");
        // Searching by the id brings just this title, so the totals below are its own. With a
        // balance of 0, neither the receivable nor the payable total may count it.
        const ordered_json lista = Request("previsao.listar", {{"tiplnc", c.Tiplnc}, {"busca", std::to_string(id)}});
        ASSERT_EQ(lista["data"]["items"].size(), 1u) << lista.dump();
        EXPECT_EQ(lista["data"]["items"][0]["status_msg"], c.Rotulo);
        EXPECT_DOUBLE_EQ(lista["data"]["tot_vlrc"].get<double>() + lista["data"]["tot_vlrd"].get<double>(), 0);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");
}

// A title's agenda event and the mark that its company's summaries await a recount are written in the title's
// transaction: either held past the bound of a command's lock waits refuses the change whole (the title, its event
// and the marks as they were); free, all change together.
TEST_F(TPrevisao, ATitlesChangeCommitsWithItsAgendaEventOrNotAtAll) {
    // Sets a short bound, since the test holds a lock on purpose and the refused command has to
    // wait it out before it answers.
    ServerConfig().LockWaitTimeout = 1;
    const struct {
        std::string_view Name;
        std::string_view Trava;  // {} is the title's id
    } travas[] = {
        {"its event's row", "SELECT 1 FROM geral.agenda_eventos WHERE origem_chave = 'FIN_TITULO:1:{}' FOR UPDATE"},
        {"the summaries' marks", "LOCK TABLE financeiro.agenda_resumo_pendente IN EXCLUSIVE MODE"},
    };
    for (const auto& c : travas) {
        SCOPED_TRACE(c.Name);
        const ordered_json novo = Request("previsao.novo", NovoDados({{"vlr", 150}, {"dtavnc", Hoje(-3)}}));
        const int id = std::stoi(novo["data"]["ids"].get<std::string>());
        Sql(fmt::format("UPDATE financeiro.tb001 SET dtavnc = CURRENT_DATE + 3 WHERE id = {}", id));
        // The edit to three days ahead gives the title an event of its own, while an overdue one
        // is shown in the summary alone. The first lock needs that row: SELECT ... FOR UPDATE on a
        // row that doesn't exist locks nothing, and the command would go through.
        ASSERT_EQ(
            Request(
                "previsao.alterar", NovoDados({{"id", id}, {"dtaemiss", Hoje()}, {"dtavnc", Hoje(3)}})
            ).value("status", ""),
            "success"
        );
        const std::string eventos = Eventos();
        ASSERT_NE(eventos, "");
        const std::string estado = fmt::format(
            "SELECT concat_ws('|', status, (SELECT count(*) FROM financeiro.agenda_resumo_pendente)) "
            "FROM financeiro.tb001 WHERE id = {}",
            id
        );
        EXPECT_EQ(Scalar(estado), "A|0");
        // The lock belongs to another connection's open transaction and lasts until its COMMIT.
        // The command has to be sent between BEGIN and COMMIT; after the COMMIT it would find the
        // row free.
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        // The pattern comes from the table, so it needs fmt::runtime. The second pattern has no
        // placeholder, and the id passed to it is simply not used.
        trava->Exec(fmt::format(fmt::runtime(c.Trava), id));
        const ordered_json recusada = Request("previsao.excluir", {{"ids", std::to_string(id)}});  // after the bound
        trava->Exec("COMMIT");
        EXPECT_EQ(recusada.value("status", ""), "error") << recusada.dump();
        EXPECT_NE(recusada.value("message", "").find("bloqueado por outra operação"), std::string::npos)
            << recusada.dump();
        // The refusal must leave no half of the change: the title is still open, no mark was left
        // behind and the event reads as before. The same request is then sent again to show that
        // the lock was the only obstacle.
        EXPECT_EQ(Scalar(estado), "A|0");
        EXPECT_EQ(Eventos(), eventos);

        const ordered_json aceita = Request("previsao.excluir", {{"ids", std::to_string(id)}});
        EXPECT_EQ(aceita.value("status", ""), "success") << aceita.dump();
        EXPECT_EQ(Scalar(estado), "L|0");
        EXPECT_EQ(Eventos(), "");
    }
}

// The summaries are recounted after the change commits; a recount that cannot run (a summary held past the bound)
// leaves the change answered and the company marked, and the agenda's next read recounts them.
TEST_F(TPrevisao, ASummaryLeftBehindIsRecountedByTheNextRead) {
    ServerConfig().LockWaitTimeout = 1;
    Titulo("C", "A", 40, -2);
    const int id = Titulo("C", "A", 60, 5);
    // Moves no title. It is sent so that the summaries are counted from the rows put straight into
    // the table; without it the summary row that the next lock needs would not exist.
    Request("previsao.excluir", {{"ids", "999999"}});
    const std::string resumo =
        "SELECT concat_ws('|', (SELECT titulo FROM geral.agenda_eventos WHERE origem_chave = 'FIN_RECEBER_ATRASO:1'), "
        "(SELECT count(*) FROM financeiro.agenda_resumo_pendente))";
    ASSERT_EQ(Scalar(resumo), "📥 Receber vencido — 1 título|0");

    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    trava->Exec("SELECT 1 FROM geral.agenda_eventos WHERE origem_chave = 'FIN_RECEBER_ATRASO:1' FOR UPDATE");
    // The edit makes the second title overdue, so the summary should now count 2, but its row is
    // held by the other connection. Unlike a lock on the title's own event, this one mustn't
    // refuse the change.
    const ordered_json r =
        Request("previsao.alterar", NovoDados({{"id", id}, {"vlr", 60}, {"dtaemiss", Hoje()}, {"dtavnc", Hoje(-1)}}));
    trava->Exec("COMMIT");
    EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    EXPECT_EQ(Scalar(fmt::format("SELECT dtavnc = CURRENT_DATE - 1 FROM financeiro.tb001 WHERE id = {}", id)), "t");
    // The old count of 1 stands together with one pending mark. The mark is what tells the next
    // reader that the number is out of date.
    EXPECT_EQ(Scalar(resumo), "📥 Receber vencido — 1 título|1");

    const ordered_json agenda =
        Request("agenda.periodo", {{"inicio", Hoje(-1) + "T00:00:00"}, {"fim", Hoje(1) + "T00:00:00"}});
    ASSERT_EQ(agenda.value("status", ""), "success") << agenda.dump();
    EXPECT_EQ(Scalar(resumo), "📥 Receber vencido — 2 títulos|0");
    // Looks for the new count in the answer itself, not just in the table: the recount has to run
    // before the events are read, or the user would see the old number once more.
    bool visto = false;
    for (const ordered_json& e : agenda["data"]["eventos"])
        visto =
            visto || (e["origem_chave"] == "FIN_RECEBER_ATRASO:1" && e["titulo"] == "📥 Receber vencido — 2 títulos");
    EXPECT_TRUE(visto) << agenda.dump();
}

TEST_F(TPrevisao, AgendaEventsFollowTheTitles) {
    Sql("UPDATE geral.clientes SET nome = 'Alfa' WHERE cod = 5");
    const ordered_json r = Request("previsao.novo", NovoDados({{"vlr", 150}, {"dtavnc", Hoje(3)}}));
    const int id = std::stoi(r["data"]["ids"].get<std::string>());
    EXPECT_EQ(Eventos(), fmt::format("FIN_TITULO:1:{}=📥 Receber: R$ 150,00 — Alfa", id));
    // An all-day event starts at 08:00 on the due date and ends at midnight of the next day. The
    // due date is also written in the note, and origem_id points back to the title.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', tipo, inicio, fim, dia_inteiro, status, observacao, origem_id) "
            "FROM geral.agenda_eventos WHERE origem_chave = 'FIN_TITULO:1:{}'",
            id
        )),
        fmt::format("RECEBIMENTO|{} 08:00:00|{} 00:00:00|t|agendado|Vcto: {}|{}", Hoje(3), Hoje(4), Hoje(3), id)
    );

    struct TMovido {
        std::string_view Name;
        std::string Command;
        ordered_json Data;
        std::string Eventos;
    };
    const std::string ids = std::to_string(id);
    // Each step starts from the state the one before left. The due date decides what shows: 3 days
    // ahead an event, 8 days none, overdue just the summary, today both. Leaving the open titles,
    // by trash or by settlement, clears them, and coming back restores the same text as before.
    const TMovido passos[] = {
        {"eight days out",
         "previsao.alterar",
         NovoDados({{"id", id}, {"vlr", 150}, {"dtaemiss", Hoje()}, {"dtavnc", Hoje(8)}}),
         ""},
        {"yesterday: overdue summary",
         "previsao.alterar",
         NovoDados({{"id", id}, {"vlr", 150}, {"dtaemiss", Hoje()}, {"dtavnc", Hoje(-1)}}),
         "FIN_RECEBER_ATRASO:1=📥 Receber vencido — 1 título"},
        {"today: due-today summary and the event",
         "previsao.alterar",
         NovoDados({{"id", id}, {"vlr", 150}, {"dtaemiss", Hoje()}, {"dtavnc", Hoje()}}),
         fmt::format("FIN_RECEBER_HOJE:1=📥 Receber hoje — 1 título / FIN_TITULO:1:{}=📥 Receber: R$ 150,00 — Alfa", id)},
        {"trashed", "previsao.excluir", {{"ids", ids}}, ""},
        {"restored",
         "previsao.desfazerexcl",
         {{"ids", ids}},
         fmt::format("FIN_RECEBER_HOJE:1=📥 Receber hoje — 1 título / FIN_TITULO:1:{}=📥 Receber: R$ 150,00 — Alfa", id)},
        {"settled", "previsao.baixar", {{"ids", ids}, {"lancamentos", ordered_json::array({Linha(150)})}}, ""},
        {"reopened",
         "previsao.desfazerbaixa",
         {{"ids", ids}},
         fmt::format("FIN_RECEBER_HOJE:1=📥 Receber hoje — 1 título / FIN_TITULO:1:{}=📥 Receber: R$ 150,00 — Alfa", id)},
    };
    for (const TMovido& p : passos) {
        SCOPED_TRACE(p.Name);
        EXPECT_EQ(Request(p.Command, p.Data).value("status", ""), "success");
        EXPECT_EQ(Eventos(), p.Eventos);
        EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.agenda_resumo_pendente"), "0");  // counted, so cleared
    }
    // Two overdue payables sum into one summary.
    Titulo("D", "A", 1000, -2, 1, "F", 6);
    // Added to the 1000 above it gives the 1.234,50 expected in the summary's note. Both rows
    // bypass the commands, so the request on the next line, which moves nothing, is there to have
    // them counted.
    Titulo("D", "A", 234.5, -1, 1, "F", 6);
    Request("previsao.excluir", {{"ids", "999999"}});
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', titulo, observacao, tipo) FROM geral.agenda_eventos "
               "WHERE origem_chave = 'FIN_PAGAR_ATRASO:1'"),
        "📤 Pagar vencido — 2 títulos|R$ 1.234,50|PAGAMENTO"
    );
}

// A list changes the agenda of the titles it moved, each once, whatever the list repeats: a title the list names
// but the action leaves as it was keeps its event untouched.
TEST_F(TPrevisao, AListSyncsTheAgendaOfTheTitlesItMovedOnce) {
    Sql("UPDATE geral.clientes SET nome = 'Alfa' WHERE cod = 5; UPDATE geral.frndor SET nome = 'Beta' WHERE cod = 6");
    const int a = Titulo("C", "A", 10, 1);
    const int b = Titulo("D", "A", 20, 2, 1, "F", 6);
    const int quitado = Titulo("C", "F", 30, 3);
    // Plants an event with a text no command would write, on a settled title. If the title were
    // synced, the event would be rewritten or removed, so finding "antigo" unchanged shows that it
    // was left alone.
    Sql(fmt::format(
        "INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim, origem, origem_chave) "
        "VALUES (1, 'antigo', now(), now(), 'financeiro', 'FIN_TITULO:1:{}')",
        quitado
    ));
    // Makes a list of 9994 entries naming four ids: one title 9990 times, another twice, the
    // settled one and an unknown one. The counts expected below are of titles moved, so repeats
    // must not add to them.
    std::vector<int> lista(9990, a);
    lista.insert(lista.end(), {b, quitado, 999999, b});
    const std::string ids = fmt::format("{}", fmt::join(lista, ","));
    const std::string restante = fmt::format("FIN_TITULO:1:{}=antigo", quitado);
    // Nothing is in the trash yet, so the restore moves nothing and must create no events either,
    // although two of the listed titles are open and fall due soon enough to have one.
    EXPECT_ANSWER(Request("previsao.desfazerexcl", {{"ids", ids}}), "success", "0 registro(s) restaurado(s)");
    EXPECT_EQ(Eventos(), restante);
    EXPECT_ANSWER(Request("previsao.excluir", {{"ids", ids}}), "success", "2 registro(s) movido(s) para lixeira");
    EXPECT_EQ(Eventos(), restante);
    EXPECT_ANSWER(Request("previsao.desfazerexcl", {{"ids", ids}}), "success", "2 registro(s) restaurado(s)");
    EXPECT_EQ(
        Eventos(),
        fmt::format(
            "FIN_TITULO:1:{}=📥 Receber: R$ 10,00 — Alfa / FIN_TITULO:1:{}=📤 Pagar: R$ 20,00 — Beta / {}", a, b, restante
        )
    );
}

TEST_F(TPrevisao, AgendaDrillDownByKind) {
    // One title is meant for each kind, and the rest are near misses: due in 8 days instead of 7,
    // overdue but settled, overdue but of company 2. Status I, on the payable due today, must
    // count as open.
    const int atrasado = Titulo("C", "A", 10, -2);
    const int hoje = Titulo("D", "I", 20, 0, 1, "F", 6);
    const int semana = Titulo("C", "P", 30, 7);
    Titulo("C", "A", 40, 8);
    Titulo("C", "F", 50, -1);
    Titulo("C", "A", 60, -1, 2);
    // The company is taken from the event that the key names. Company 2 is within the user's reach
    // and company 3 is not, so the second key must be refused and not answered with an empty list.
    Sql("INSERT INTO geral.agenda_eventos (codemp, titulo, inicio, fim, origem_chave) VALUES "
        "(2, 'x', now(), now(), 'FIN_RECEBER_ATRASO:2'), (3, 'y', now(), now(), 'FIN_RECEBER_ATRASO:3')");
    struct TKind {
        std::string_view Name;
        ordered_json Data;
        std::string_view Status;
        std::string Message;
        std::vector<int> Ids;
    };
    const TKind kinds[] = {
        {"overdue receivables in capitals", {{"tipo", "RECEBER_ATRASO"}}, "success", "", {atrasado}},
        {"payables due today", {{"tipo", "pagar_hoje"}}, "success", "", {hoje}},
        {"receivables of the week", {{"tipo", "receber_7dias"}}, "success", "", {semana}},
        {"nothing overdue to pay", {{"tipo", "pagar_atraso"}}, "success", "", {}},
        {"the event's company", {{"tipo", "receber_atraso"}, {"chave", "FIN_RECEBER_ATRASO:2"}}, "success", "", {}},
        {"an unknown key stays in the session's company",
         {{"tipo", "receber_atraso"}, {"chave", "NADA"}},
         "success",
         "",
         {atrasado}},
        {"another group's event",
         {{"tipo", "receber_atraso"}, {"chave", "FIN_RECEBER_ATRASO:3"}},
         "error",
         "Usuário não possui acesso à empresa selecionada",
         {}},
        {"unknown kind", {{"tipo", "receber_mes"}}, "error", "Tipo inválido: receber_mes", {}},
        {"no kind", {}, "error", "Parâmetro \"tipo\" obrigatório", {}},
    };
    for (const TKind& k : kinds) {
        SCOPED_TRACE(k.Name);
        const ordered_json r = Request("previsao.detalheagenda", k.Data);
        EXPECT_ANSWER(r, k.Status, k.Message);
        // A refusal carries no items to compare, so the rest of the check is skipped for it.
        if (k.Status != "success") continue;
        std::vector<int> ids;
        for (const ordered_json& i : r["data"]["itens"]) ids.push_back(i["id"].get<int>());
        // The id of the title of company 2 wasn't kept, so for this case the number of items is
        // checked instead of the ids.
        if (k.Name == "the event's company") {
            EXPECT_EQ(ids.size(), 1u);
            continue;
        }
        EXPECT_EQ(ids, k.Ids);
    }
    // Due two days ago, so two days late. Titulo sets no cost centre, and the missing one must
    // come back as empty text.
    const ordered_json item = Request("previsao.detalheagenda", {{"tipo", "receber_atraso"}})["data"]["itens"][0];
    EXPECT_EQ(item["dias_atraso"], 2);
    EXPECT_EQ(item["nomefav"], "Cliente Cinco");
    EXPECT_EQ(item["vlrsld"], 10.0);
    EXPECT_EQ(item["centrocusto"], "");
}

// A date is written whole, and what follows it is a time the clock has or nothing: every title road that reads a
// date refuses the rest with nothing written, and keeps the date of a valid time.
TEST_F(TPrevisao, ADateIsFollowedOnlyByATimeTheClockHas) {
    const int aberto = Titulo("C", "A", 100, 0);
    // Describes one way a date enters: the command, the key that holds it, the start of its error
    // message, a function that builds the request around a given date, and the query that reads
    // where the date was stored.
    struct TEstradaData {
        std::string_view Name, Command, Chave, Prefixo;
        std::function<ordered_json(std::string_view)> Dados;
        std::string Lido;  // where the date read lands
    };
    // The settlement comes last and needs its title open; the edits before it keep the value at
    // 100 and so leave the balance as it was. Queries without an id take the newest row, since
    // each accepted date adds one.
    const TEstradaData estradas[] = {
        {"due date of a new title",
         "previsao.novo",
         "dtavnc",
         "Erro ao cadastrar previsão: ",
         [&](std::string_view d) {
             return NovoDados({{"dtavnc", d}});
         },
         "SELECT CAST(dtavnc AS text) FROM financeiro.tb001 ORDER BY id DESC LIMIT 1"},
        {"issue date of a new title",
         "previsao.novo",
         "dtaemiss",
         "Erro ao cadastrar previsão: ",
         [&](std::string_view d) {
             return NovoDados({{"dtaemiss", d}});
         },
         "SELECT CAST(dtaemiss AS text) FROM financeiro.tb001 ORDER BY id DESC LIMIT 1"},
        {"due date of an edit",
         "previsao.alterar",
         "dtavnc",
         "Erro ao alterar previsão: ",
         [&](std::string_view d) {
             return NovoDados({{"id", aberto}, {"dtaemiss", "2026-12-01"}, {"dtavnc", d}});
         },
         "SELECT CAST(dtavnc AS text) FROM financeiro.tb001 WHERE id = " + std::to_string(aberto)},
        {"settlement date",
         "previsao.baixar",
         "dtabaixa",
         "Erro ao baixar previsão: ",
         [&](std::string_view d) {
             return ordered_json{
                 {"ids", std::to_string(aberto)}, {"dtabaixa", d}, {"lancamentos", ordered_json::array({Linha(100)})}};
         },
         "SELECT CAST(dtalnc AS text) FROM financeiro.tb004 ORDER BY id DESC LIMIT 1"},
    };
    // Includes near misses of a valid time: second 60, hour 25, a T with nothing after it and text
    // behind a complete time. A date without leading zeros is refused as well.
    const std::string_view recusadas[] = {
        "2026-12-28T25:00",
        "2026-12-28 nonsense",
        "2026-12-28T23:59:60",
        "2026-12-17T99:99",
        "2026-12-28Tjunk",
        "2026-12-28T10:00Zgarbage",
        "2026-12-28T",
        "ontem",  // a short text is no date either, never today
        "2026-1-5",
    };
    // Reads the dates and status of the titles and the number of ledger rows in one text, so a
    // refused request that wrote anything there is noticed, whichever road it came by.
    const std::string tudo =
        "SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', id, status, dtavnc, dtaemiss), ' ' ORDER BY id) "
        "FROM financeiro.tb001), (SELECT count(*) FROM financeiro.tb004))";
    for (const TEstradaData& e : estradas) {
        SCOPED_TRACE(e.Name);
        const std::string antes = Scalar(tudo);
        for (const std::string_view d : recusadas) {
            SCOPED_TRACE(d);
            EXPECT_ANSWER(
                Request(std::string(e.Command), e.Dados(d)),
                "error",
                fmt::format("{}Data inválida em \"{}\"", e.Prefixo, e.Chave)
            );
            EXPECT_EQ(Scalar(tudo), antes);
        }
        // A fraction of a second, an offset, a Z and blanks around the date are accepted, and each
        // spelling must store the same plain day.
        for (const std::string_view d : {"2026-12-28 10:30:15.25-03:00", "2026-12-28T08:00Z", " 2026-12-28 "}) {
            SCOPED_TRACE(d);
            const ordered_json r = Request(std::string(e.Command), e.Dados(d));
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
            EXPECT_EQ(Scalar(std::string(e.Lido)), "2026-12-28");
            // The settlement is undone so the next spelling settles it again.
            if (e.Command == "previsao.baixar") Request("previsao.desfazerbaixa", {{"ids", std::to_string(aberto)}});
        }
    }
}
}  // namespace
