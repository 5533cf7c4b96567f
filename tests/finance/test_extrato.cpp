/*
 * Drives the extrato.* commands against a PostgreSQL schema and checks both the JSON answer and
 * the rows left in financeiro.tb004. The fixture seeds accounts for two companies, one history
 * with its chart accounts and the ledger permission; a test then adds its rows, sends commands
 * through Request and reads the result back with SQL. Several tests vary a valid payload one field
 * at a time, so that a refusal can be traced to that field. The last test also settles a title and
 * undoes it through previsao.*, whose commands need the same permission.
 */
#include <string>

#include "finance/FinanceDb.hpp"

namespace {
// Caixa and Banco belong to company 1, the one a request without codemp works on. Irma belongs to
// company 2, which the user may reach by sending codemp, so its rows show what leaks across
// companies within one group.
class TExtrato : public TFinanceDb {
protected:
    void SetUp() override {
        TFinanceDb::SetUp();
        Caixa = Conta("Caixa Loja");
        Banco = Conta("Banco Azul");
        Irma = Conta("Caixa Filial", 2);
        // The history's chart accounts are company 1's: a posting copies only accounts the company may reach.
        Sql("INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) "
            "VALUES (40, 1, '3.1', 'Receita'), (41, 1, '1.1', 'Caixa')");
        // Postings that send idhistp 3 take credit account 40 and debit account 41 from this row.
        // That is where the "40|41" in the expected stored strings comes from.
        Sql("INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d) VALUES (3, 'Venda balcão', 40, 41)");
        // Every ledger write needs the ledger's permission.
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    }
    // Balance of an account as the listing's sums show it over reconciled rows.
    double Saldo(int idcnt) {
        // Status "F" leaves open and binned rows out of the sums. With a reconciled credit of 50
        // the result is 50 - 0 = 50; reconciling a debit of 100 makes it 50 - 100 = -50.
        const ordered_json d = Request("extrato.listar", {{"idcnt", idcnt}, {"status", "F"}})["data"];
        return d["tot_vlrc"].get<double>() - d["tot_vlrd"].get<double>();
    }
    // Reads the table directly, so it also sees binned rows and those of company 2, which the
    // default listing leaves out.
    std::string Status(int id) { return Scalar(fmt::format("SELECT status FROM financeiro.tb004 WHERE id = {}", id)); }

    int Caixa = 0, Banco = 0, Irma = 0;
};

// Refusals run first and must leave the table empty; the accepted postings follow and are compared
// column by column.
TEST_F(TExtrato, PostingChecksAndStoresAsStated) {
    // Holds just what a posting requires. It has no tiplnc, status, date or company, so the
    // accepted cases also show the defaults: credit, open, today, company 1.
    const ordered_json ok = {{"idfav", 5}, {"idhistp", 3}, {"idfrmpgto", 1}, {"idcnt", Caixa}, {"vlr", 100.0}};
    auto with = [&](const ordered_json& extra) {
        ordered_json d = ok;
        if (extra.is_object()) d.update(extra);
        return d;
    };
    // Missing fields answer with their bare message, while bad codes and an unreachable company
    // carry the "Erro ao cadastrar lançamento: " prefix. An idhistp sent as the text "3" counts as
    // missing, not as the number 3. Company 2's account is refused although the user may reach
    // that company, because the posting itself is for company 1.
    const TFinCase cases[] = {
        {"no counterparty", "extrato.novo", with({{"idfav", 0}}), "error", "Favorecido é obrigatório"},
        {"no history", "extrato.novo", with({{"idhistp", "3"}}), "error", "Histórico padrão é obrigatório"},
        {"no payment method", "extrato.novo", with({{"idfrmpgto", 0}}), "error", "Forma de pagamento é obrigatória"},
        {"no account", "extrato.novo", with({{"idcnt", 0}}), "error", "Conta caixa/banco é obrigatória"},
        {"zero value", "extrato.novo", with({{"vlr", 0}}), "error", "Valor deve ser maior que zero"},
        {"negative value", "extrato.novo", with({{"vlr", -5}}), "error", "Valor deve ser maior que zero"},
        {"neither credit nor debit",
         "extrato.novo",
         with({{"tiplnc", "X"}}),
         "error",
         "Erro ao cadastrar lançamento: Valor inválido em \"tiplnc\""},
        {"a party of no known kind",
         "extrato.novo",
         with({{"tipfav", "X"}}),
         "error",
         "Erro ao cadastrar lançamento: Valor inválido em \"tipfav\""},
        {"a sister company's account",
         "extrato.novo",
         with({{"idcnt", Irma}}),
         "error",
         "Conta caixa/banco não encontrada"},
        {"a company out of reach",
         "extrato.novo",
         with({{"codemp", 3}}),
         "error",
         "Erro ao cadastrar lançamento: Usuário não possui acesso à empresa selecionada"},
    };
    ExpectCases(cases);
    // A count over the whole table works only because this test has inserted no row of its own
    // yet.
    EXPECT_EQ(Scalar("SELECT count(*) FROM financeiro.tb004"), "0");

    // Stored is the row as the query below joins it: company, credit or debit, status, credit
    // chart account, debit chart account, rat, and whether the date is today.
    struct TNovo {
        std::string_view Name;
        ordered_json Data;
        std::string Stored;
    };
    // Codes are trimmed and upper-cased before use, so " d " is stored as D and "f" as F. An
    // unknown status falls back to A, unlike an unknown tiplnc, which is refused above. The
    // posting in company 2 still gets 40 and 41, although those chart accounts are company 1's.
    const TNovo novos[] = {
        {"unknown status stored open, today", with({{"status", "X"}, {"tiplnc", " d "}}), "1|D|A|40|41|N|t"},
        {"lower-case f reconciled", with({{"status", "f"}, {"dtalnc", "2026-02-01"}}), "1|C|F|40|41|N|f"},
        {"another reachable company", with({{"codemp", 2}, {"idcnt", Irma}}), "2|C|A|40|41|N|t"},
    };
    for (const TNovo& n : novos) {
        SCOPED_TRACE(n.Name);
        const ordered_json r = Request("extrato.novo", n.Data);
        EXPECT_ANSWER(r, "success", "Lançamento cadastrado com sucesso");
        // concat_ws skips NULLs, so a column left NULL shortens the string and fails the
        // comparison. Booleans come out as t or f.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', idemp, tiplnc, status, idplc_c, idplc_d, rat, "
                "dtalnc = CURRENT_DATE) FROM financeiro.tb004 WHERE id = {}",
                r["data"]["id"].get<int>()
            )),
            n.Stored
        );
    }
}

// The four live rows of company 1 give credits of 100 and debits of 30 + 45.5 + 12 = 87.5, the
// totals expected wherever no filter narrows the rows.
TEST_F(TExtrato, ListingFiltersSearchesPagesAndTotals) {
    Lancamento(Caixa, "C", "A", 100, "2026-03-01", 1, "venda 0042");
    Lancamento(Caixa, "D", "F", 30, "2026-03-05");
    Lancamento(Banco, "D", "A", 45.5, "2026-03-20");
    // The binned value is large on purpose of the sums: if it slipped into a default listing,
    // credits would read 1099 instead of 100.
    Lancamento(Banco, "C", "L", 999, "2026-03-02");
    Lancamento(Irma, "C", "A", 7, "2026-03-03", 2);
    const int fornecedor = Lancamento(Banco, "D", "A", 12, "2026-04-01");
    // Gives this row a supplier as its party, so the search by party name and the nomefav check
    // have one row that differs from the others.
    Sql(fmt::format("UPDATE financeiro.tb004 SET tipfav = 'F', idfav = 6 WHERE id = {}", fornecedor));

    // Message counts the rows on the page against the rows matched, while Credito and Debito are
    // sums over the matched rows, not just the page.
    struct TFiltro {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
        double Credito, Debito;
    };
    // Page 2 with a limit of 3 holds one of the four rows, yet still reports 100 and 87.5. A page
    // past the end has no rows and reports a count and sums of zero, not the real totals. The
    // period case takes the debits dated on both of its ends, 30 + 45.5 = 75.5; a start date
    // without an end date is ignored.
    const TFiltro filtros[] = {
        {"every row but deleted ones", {}, "4 de 4 registro(s)", 100, 87.5},
        {"deleted only", {{"status", " l "}}, "1 de 1 registro(s)", 999, 0},
        {"one account", {{"idcnt", Banco}}, "2 de 2 registro(s)", 0, 57.5},
        {"period, both ends inclusive",
         {{"dtaini", "2026-03-05"}, {"dtafim", "2026-03-20"}},
         "2 de 2 registro(s)",
         0,
         75.5},
        {"only a start date filters nothing", {{"dtaini", "2026-03-05"}}, "4 de 4 registro(s)", 100, 87.5},
        {"search in the memo", {{"busca", "VENDA 00"}}, "1 de 1 registro(s)", 100, 0},
        {"search by account name", {{"busca", "azul"}}, "2 de 2 registro(s)", 0, 57.5},
        {"search finds any party with that code", {{"busca", "fornecedor seis"}}, "1 de 1 registro(s)", 0, 12},
        {"search by id", {{"busca", std::to_string(fornecedor)}}, "1 de 1 registro(s)", 0, 12},
        {"a wildcard is just a character", {{"busca", "%"}}, "0 de 0 registro(s)", 0, 0},
        {"second page", {{"pagina", 2}, {"limite", 3}}, "1 de 4 registro(s)", 100, 87.5},
        {"page beyond the last", {{"pagina", 9}, {"limite", 3}}, "0 de 0 registro(s)", 0, 0},
        {"the sister company", {{"codemp", 2}}, "1 de 1 registro(s)", 7, 0},
    };
    for (const TFiltro& f : filtros) {
        SCOPED_TRACE(f.Name);
        const ordered_json r = Request("extrato.listar", f.Data);
        EXPECT_ANSWER(r, "success", f.Message);
        EXPECT_DOUBLE_EQ(r["data"]["tot_vlrc"].get<double>(), f.Credito);
        EXPECT_DOUBLE_EQ(r["data"]["tot_vlrd"].get<double>(), f.Debito);
    }
    // Dates run 04-01, 03-20, 03-05, 03-01, which fixes the indexes used below. The status text
    // depends on direction too: a reconciled debit reads PAGO, while a reconciled credit reads
    // RECEBIDO in the test on changing rows.
    const ordered_json items = Request("extrato.listar")["data"]["items"];
    EXPECT_EQ(items[0]["id"], fornecedor);  // newest posting first
    EXPECT_EQ(items[0]["nomefav"], "Fornecedor Seis");
    EXPECT_EQ(items[0]["status_msg"], "PENDENTE");
    EXPECT_EQ(items[0]["row_total"], 4);
    EXPECT_EQ(items[1]["abv"], "DIN");
    EXPECT_EQ(items[2]["status_msg"], "PAGO");
    EXPECT_EQ(items[3]["nomefav"], "Cliente Cinco");
    EXPECT_ANSWER(
        Request("extrato.listar", {{"codemp", 3}}),
        "error",
        "Erro ao listar extrato: Usuário não possui acesso à empresa selecionada"
    );
}

TEST_F(TExtrato, PageSizeIsCappedAt200) {
    // Each row is worth 1, so a credit total equals the number of rows it covers.
    Sql(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr) "
        "SELECT 1, 'C', 'A', {}, DATE '2026-01-01' + g, 1 FROM generate_series(1, 230) g",
        Caixa
    ));
    // The requested 500 is cut to 200 without an error.
    const ordered_json r = Request("extrato.listar", {{"limite", 500}});
    EXPECT_ANSWER(r, "success", "200 de 230 registro(s)");
    // The sum is 230 and not 200: the cap limits the page, not the totals.
    EXPECT_DOUBLE_EQ(r["data"]["tot_vlrc"].get<double>(), 230);
    // Zero is taken literally, not as absent. The page has no rows, so the matched count reads 0
    // as well, as it does for a page past the end.
    EXPECT_ANSWER(Request("extrato.listar", {{"limite", 0}}), "success", "0 de 0 registro(s)");
    // A negative size is taken as absent (50), not handed to the statement.
    EXPECT_ANSWER(Request("extrato.listar", {{"limite", -1}}), "success", "50 de 230 registro(s)");
}

// The same four ids go to each of the first three commands, and each command picks out the rows it
// may move. The steps build on one another, so their order matters.
TEST_F(TExtrato, StatusMovesChangeOnlyRowsInTheStatedStatus) {
    // One row per situation: open, reconciled, binned, and open in company 2.
    const int aberto = Lancamento(Caixa, "D", "A", 100);
    const int conciliado = Lancamento(Caixa, "C", "F", 50);
    const int excluido = Lancamento(Caixa, "C", "L", 20);
    const int irma = Lancamento(Irma, "C", "A", 5, "2026-03-10", 2);
    // Blanks around the commas are part of the test; they must not spoil the list.
    const std::string todos = fmt::format(" {} ,{}, {},{} ", aberto, conciliado, excluido, irma);
    // Only the reconciled credit of 50 counts; the open debit of 100 does not yet.
    EXPECT_DOUBLE_EQ(Saldo(Caixa), 50);

    // Reconciling moves open rows only, so of the four ids just the first qualifies: one is
    // already F, one is in the bin and one belongs to company 2.
    ordered_json r = Request("extrato.conciliar", {{"ids", todos}});
    EXPECT_ANSWER(r, "success", "1 registro(s) conciliado(s)");
    EXPECT_EQ(Status(aberto), "F");
    EXPECT_EQ(Status(irma), "A");  // a sister company's row is neither changed nor counted
    // The user who reconciled is kept in iduserbx, and the log text must end with the same user's
    // id.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', iduserbx, log LIKE '% Conciliado pelo usuário 1') "
            "FROM financeiro.tb004 WHERE id = {}",
            aberto
        )),
        "1|t"
    );
    EXPECT_DOUBLE_EQ(Saldo(Caixa), -50);  // the 100.00 debit counts once reconciled

    // Nothing moved is still a success: the data names each row left as it was, and why.
    r = Request("extrato.excluir", {{"ids", todos}});
    // Binning takes open rows only. The first row became F in the step above, so none of the four
    // is left to move.
    EXPECT_ANSWER(r, "success", "0 registro(s) excluído(s)");
    // The comparison is strict about order: array items must follow the order of the ids, and
    // ordered_json also compares object keys in sequence, so "id" has to come before "motivo". The
    // doubled braces are fmt's escape for literal ones.
    EXPECT_EQ(
        r["data"]["ignorados"],
        ordered_json::parse(fmt::format(
            R"([{{"id": {}, "motivo": "Lançamento conciliado"}}, {{"id": {}, "motivo": "Lançamento conciliado"}},
                {{"id": {}, "motivo": "Lançamento na lixeira"}}, {{"id": {}, "motivo": "Lançamento não encontrado"}}])",
            aberto,
            conciliado,
            excluido,
            irma
        ))
    ) << r.dump();
    // Reopening accepts both reconciled and binned rows, hence three. The row of company 2 is not
    // counted; it shows up as the fourth A below only because it was open from the start.
    r = Request("extrato.desfazer", {{"ids", todos}});
    EXPECT_ANSWER(r, "success", "3 registro(s) reaberto(s)");
    EXPECT_EQ(r["data"]["afetados"], 3);
    EXPECT_EQ(Scalar("SELECT string_agg(status, '' ORDER BY id) FROM financeiro.tb004"), "AAAA");
    // The same two rows that were refused as reconciled can be binned now that they are open
    // again.
    EXPECT_ANSWER(
        Request("extrato.excluir", {{"ids", fmt::format("{},{}", aberto, conciliado)}}),
        "success",
        "2 registro(s) excluído(s)"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT iduserdel FROM financeiro.tb004 WHERE id = {}", aberto)), "1");
    // No reconciled row remains: two are in the bin and the one taken out of it came back open,
    // not reconciled.
    EXPECT_DOUBLE_EQ(Saldo(Caixa), 0);
}

// A list with no ids in it, or one not sent as text, gets the "Informe os ids" message. Text with
// content that is not a plain list of integers gets the format error, and the whole list is
// refused.
TEST_F(TExtrato, IdListsAreWholeNumbersOnly) {
    const int id = Lancamento(Caixa, "C", "A", 10);
    // Three of these inputs include the id of a real open row, so acting on the valid part of a
    // bad list would show in the status check at the end. The value 99999999999 has only digits
    // but exceeds the 32-bit maximum of 2147483647.
    const TFinCase cases[] = {
        {"empty", "extrato.conciliar", {{"ids", "  "}}, "error", "Informe os ids para conciliar"},
        {"only separators", "extrato.desfazer", {{"ids", " , ,"}}, "error", "Informe os ids para desfazer"},
        {"sent as a number", "extrato.excluir", {{"ids", id}}, "error", "Informe os ids para excluir"},
        {"a word",
         "extrato.conciliar",
         {{"ids", fmt::format("{}, x", id)}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"an injection attempt",
         "extrato.excluir",
         {{"ids", fmt::format("{}) OR (1=1", id)}},
         "error",
         "Erro ao excluir: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"a negative number",
         "extrato.conciliar",
         {{"ids", "-1"}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"a decimal",
         "extrato.conciliar",
         {{"ids", "1.5"}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"blanks inside a number",
         "extrato.conciliar",
         {{"ids", "1 2"}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
        {"beyond an integer",
         "extrato.conciliar",
         {{"ids", "99999999999"}},
         "error",
         "Erro ao conciliar: Lista de ids inválida em \"ids\": use números inteiros separados por vírgula"},
    };
    ExpectCases(cases);
    EXPECT_EQ(Status(id), "A");
}

// Refused changes come first and the accepted one last, so the refusals meet the row as it was
// created. The closing queries then check the changed row and the ones that had to stay as they
// were.
TEST_F(TExtrato, ChangingRewritesTheRowWithinTheCompany) {
    const std::string kOrigem = "Lançamento gerado por baixa de título ou importação de extrato não pode ser alterado";
    const int id = Lancamento(Caixa, "C", "A", 10);
    const int excluido = Lancamento(Caixa, "C", "L", 10);
    const int irma = Lancamento(Irma, "C", "A", 10, "2026-03-10", 2);
    // Rows a settlement and a statement import wrote: their money changes only through their origin.
    const int baixa = Lancamento(Caixa, "C", "F", 40);
    // Open, yet still tied to a title through idstb001. It shows that the link, not the status,
    // blocks the change.
    const int pendente = Lancamento(Caixa, "C", "A", 40);
    const int importado = Lancamento(Banco, "C", "F", 150);
    Sql(fmt::format("UPDATE financeiro.tb004 SET idstb001 = '45' WHERE id IN ({}, {})", baixa, pendente));
    // For imported rows the mark is fitid and chave_extrato instead of idstb001.
    Sql(fmt::format("UPDATE financeiro.tb004 SET fitid = 'F1', chave_extrato = 'k#1' WHERE id = {}", importado));
    // Has no id, so each case must add one. The lower-case codes and the padded memo are there to
    // be seen normalised in the stored row.
    const ordered_json base = {
        {"idfav", 6},
        {"tipfav", "f"},
        {"idhistp", 3},
        {"idfrmpgto", 2},
        {"idcnt", Banco},
        {"vlr", 80.25},
        {"dtalnc", "2026-05-02"},
        {"status", "f"},
        {"histcmp", " memo "}};
    // with({}) passes a null value rather than an empty object, and update() throws on null, hence
    // the is_object check.
    auto with = [&](const ordered_json& extra) {
        ordered_json d = base;
        if (extra.is_object()) d.update(extra);
        return d;
    };
    // Both list cases pair a row that could be moved alone with one tied to a title, and the whole
    // request must fail. That keeps the open row available for the last case and the binned row in
    // the bin. The company 2 case also sends that company's account, so its refusal concerns the
    // row and not the account.
    const TFinCase cases[] = {
        {"no id", "extrato.alterar", with({}), "error", "Id é obrigatório"},
        {"no counterparty", "extrato.alterar", with({{"id", id}, {"idfav", 0}}), "error", "Favorecido é obrigatório"},
        {"no value", "extrato.alterar", with({{"id", id}, {"vlr", 0}}), "error", "Valor deve ser maior que zero"},
        {"deleted row",
         "extrato.alterar",
         with({{"id", excluido}}),
         "error",
         "Registro não encontrado ou não pode ser alterado"},
        {"a sister company's row",
         "extrato.alterar",
         with({{"id", irma}, {"idcnt", Irma}}),
         "error",
         "Registro não encontrado ou não pode ser alterado"},
        {"a settlement's row", "extrato.alterar", with({{"id", baixa}}), "error", kOrigem},
        {"a settlement's row reopened", "extrato.alterar", with({{"id", pendente}}), "error", kOrigem},
        {"an imported row", "extrato.alterar", with({{"id", importado}}), "error", kOrigem},
        {"reopening a settlement's row, with a binned row",
         "extrato.desfazer",
         {{"ids", fmt::format("{},{}", excluido, baixa)}},
         "error",
         fmt::format(
             "Erro ao desfazer: Lançamento(s) {} gerado(s) por baixa de título: desfaça a baixa do título (nada foi "
             "alterado)",
             baixa
         )},
        {"binning a settlement's reopened row, with another",
         "extrato.excluir",
         {{"ids", fmt::format("{},{}", id, pendente)}},
         "error",
         fmt::format(
             "Erro ao excluir: Lançamento(s) {} gerado(s) por baixa de título: desfaça a baixa do título (nada foi "
             "alterado)",
             pendente
         )},
        {"empty date fails the statement", "extrato.alterar", with({{"id", id}, {"dtalnc", ""}}), "error", ""},
        // "C" marks a row a settlement undo took back and "L" the bin's: neither is a client's to set here.
        {"status of a taken-back row",
         "extrato.alterar",
         with({{"id", id}, {"status", "c"}}),
         "error",
         "Erro ao alterar lançamento: Valor inválido em \"status\""},
        {"status of the bin",
         "extrato.alterar",
         with({{"id", id}, {"status", "L"}}),
         "error",
         "Erro ao alterar lançamento: Valor inválido em \"status\""},
        {"obter a sister's", "extrato.obter", {{"id", irma}}, "error", "Registro não encontrado"},
        {"changed", "extrato.alterar", with({{"id", id}}), "success", "Lançamento alterado com sucesso"},
    };
    // An empty Message here means that only the prefix is checked, because the rest is the text of
    // the failed statement.
    for (const TFinCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, c.Data);
        EXPECT_EQ(r.value("status", ""), c.Status) << r.dump();
        if (c.Message.empty()) {
            // rfind with a start position of 0 can match only at the beginning, which makes this a
            // starts-with test.
            EXPECT_EQ(r.value("message", "").rfind("Erro ao alterar lançamento: ", 0), 0u) << r.dump();
        } else {
            EXPECT_EQ(r.value("message", ""), c.Message);
        }
    }
    // Lower-case codes are stored as F, " memo " loses its blanks, and the chart account 40 is
    // copied from history 3 on a change just as on a new posting.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status, tipfav, idfav, idcnt = {}, vlr, histcmp, dtalnc, "
            "idplc_c, iduserupd, dtaupd IS NOT NULL) FROM financeiro.tb004 WHERE id = {}",
            Banco,
            id
        )),
        "F|F|6|t|80.25|memo|2026-05-02|40|1|t"
    );
    // Account, value and date must be those the rows were created with, not the 80.25 and
    // 2026-05-02 of the refused payload. {0} is used twice because two of the rows sit on Caixa.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws('|', status, vlr, idcnt, dtalnc), ',' ORDER BY id) FROM financeiro.tb004 "
            "WHERE id IN ({}, {}, {})",
            baixa,
            pendente,
            importado
        )),
        fmt::format("F|40.00|{0}|2026-03-10,A|40.00|{0}|2026-03-10,F|150.00|{1}|2026-03-10", Caixa, Banco)
    );
    EXPECT_EQ(Status(excluido), "L");
    const ordered_json item = Request("extrato.obter", {{"id", id}})["data"]["item"];
    EXPECT_EQ(item["status_msg"], "RECEBIDO");
    EXPECT_EQ(item["nomehistp"], "Venda balcão");
    EXPECT_EQ(item["nomefrmpgto"], "PIX");
}
// Every road that writes the ledger asks the permission the import asks (FIN_EXTRATO / salvar): posting, editing,
// reconciling, reopening and binning a row, and settling a title or undoing its settlement. Without it nothing is
// written; reading needs none.
TEST_F(TExtrato, EveryLedgerWriteNeedsTheLedgersPermission) {
    const int aberta = Lancamento(Caixa, "C", "A", 10);
    const int conciliada = Lancamento(Caixa, "C", "F", 20);
    // An open title whose balance equals its value of 30, so the single 30 entry sent to
    // previsao.baixar settles it in full.
    const int titulo = std::stoi(Scalar(fmt::format(
        "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idcnt, idtipdoc, dtavnc, vlr, vlrsld, tipfav, "
        "idfav) VALUES (1, 1, 'C', 'A', {}, 1, CURRENT_DATE, 30, 30, 'C', 5) RETURNING id",
        Caixa
    )));
    const ordered_json linha = {{"idfav", 5}, {"idhistp", 3}, {"idfrmpgto", 1}, {"idcnt", Caixa}, {"vlr", 100.0}};
    ordered_json alterada = linha;
    alterada["id"] = aberta;
    alterada["dtalnc"] = "2026-03-11";
    // The order matters for the second pass: the title has to be settled before its settlement can
    // be undone. By the time extrato.excluir runs, its row has been reconciled; it moves nothing
    // and still answers success.
    const struct {
        std::string_view Command;
        ordered_json Data;
        std::string_view Prefix;
    } escritas[] = {
        {"extrato.novo", linha, "Erro ao cadastrar lançamento: "},
        {"extrato.alterar", alterada, "Erro ao alterar lançamento: "},
        {"extrato.conciliar", {{"ids", std::to_string(aberta)}}, "Erro ao conciliar: "},
        {"extrato.desfazer", {{"ids", std::to_string(conciliada)}}, "Erro ao desfazer: "},
        {"extrato.excluir", {{"ids", std::to_string(aberta)}}, "Erro ao excluir: "},
        {"previsao.baixar",
         {{"ids", std::to_string(titulo)},
          {"lancamentos", {{{"idcnt", Caixa}, {"idhistp", 3}, {"idtipdoc", 1}, {"vlr", 30}}}}},
         "Erro ao baixar previsão: "},
        {"previsao.desfazerbaixa", {{"ids", std::to_string(titulo)}}, "Erro ao desfazer baixa: "},
    };
    // Flattens id, status and value of each ledger row, and id, status and balance of each title,
    // into one string, so a single comparison covers both tables.
    const std::string estado =
        "SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', id, status, vlr), ' ' ORDER BY id) FROM "
        "financeiro.tb004), (SELECT string_agg(concat_ws(':', id, status, vlrsld), ' ' ORDER BY id) FROM "
        "financeiro.tb001))";
    Sql("DELETE FROM usuario.funcao");
    // Taken before the refused commands run; the fixture's rows are already in place.
    const std::string antes = Scalar(estado);
    for (const auto& c : escritas) {
        SCOPED_TRACE(c.Command);
        EXPECT_ANSWER(
            Request(std::string(c.Command), c.Data),
            "error",
            fmt::format("{}Sem permissão: FIN_EXTRATO / salvar", c.Prefix)
        );
    }
    EXPECT_EQ(Scalar(estado), antes);
    // The permission table is empty at this point, so the listing cannot depend on a row in it.
    EXPECT_EQ(Request("extrato.listar", {{"idcnt", Caixa}}).value("status", ""), "success");

    // With it, each goes through, in this order.
    Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    for (const auto& c : escritas) {
        SCOPED_TRACE(c.Command);
        // Only the status is compared, as each command words its success differently.
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    }
}
}  // namespace
