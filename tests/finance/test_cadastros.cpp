/*
 * Drives the finance registers of cost centres, chart accounts, sectors and standard histories
 * through their text commands and checks both the answers and the rows left in PostgreSQL. A test
 * seeds tables with Sql, sends commands with Request (or Answer with another session's token),
 * compares status and message, and reads the tables back as one text with Scalar. Tables of cases
 * run in order against the same database, so a later case may rely on what an earlier one wrote.
 * Two tests send competing edits from several threads to check that cycles and duplicate codes
 * cannot arise. Company 1 is the default session, company 2 belongs to the same group and company
 * 3 to another.
 */
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "finance/FinanceDb.hpp"

namespace {
// One register's script for the round trip. Modulo is the command prefix, Chave the name of its
// key field, and ChaveDados the member of data under which obter returns the row. The views point
// at string literals, which outlive the table. Textos is read by position, so its order must match
// the list below.
struct TRegistro {
    std::string_view Modulo, Chave, ChaveDados;
    ordered_json Novo, Alterar;
    // listar (one row), key required, obtido, not found, cadastrado, alterado, not found for change, excluído,
    // not found for deletion, prefix of novo.
    std::string_view Textos[10];
};

// Sectors and standard histories serve every company: their writes are controls, and the user holds the right
// (the refusals: test_rights).
class TCadastros : public TFinanceDb {
protected:
    // Replaces the base SetUp, which GoogleTest would otherwise call by itself, so the base
    // version has to be called here explicitly.
    void SetUp() override {
        TFinanceDb::SetUp();
        // The table name is quoted because user is a reserved word in PostgreSQL. Without this
        // right the writes to the shared registers in the tests below would be refused.
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
};

// Runs one scenario over four registers, so a register differs from the others only by its row in
// the table. Each turn creates, lists, reads, changes and finally deletes one row, and the closing
// count relies on that deletion.
TEST_F(TCadastros, FourRegistersRoundTripWithTheirMessages) {
    const TRegistro registros[] = {
        {"ccusto",
         "cod",
         "ccusto",
         {{"cod", 10}, {"nome", " Vendas "}, {"codcfc", " 3.1 "}},
         {{"nome", "Vendas Sul"}},
         {"1 centro(s) de custo encontrado(s)",
          "Código do centro de custo é obrigatório",
          "Centro de custo obtido com sucesso",
          "Centro de custo não encontrado",
          "Centro de custo cadastrado com sucesso",
          "Centro de custo alterado com sucesso",
          "Centro de custo não encontrado para alteração",
          "Centro de custo excluído com sucesso",
          "Centro de custo não encontrado para exclusão",
          "Erro ao cadastrar centro de custo: "}},
        {"planocontas",
         "id",
         "planocontas",
         {{"nome", "Vendas"}, {"classf", " 3.1 "}, {"codigo", 31}},
         {{"nome", "Vendas Sul"}, {"codigo", 32}},
         {"1 conta(s) encontrada(s)",
          "ID da conta é obrigatório",
          "Conta obtida com sucesso",
          "Conta não encontrada",
          "Conta cadastrada com sucesso",
          "Conta alterada com sucesso",
          "Conta não encontrada para alteração",
          "Conta excluída com sucesso",
          "Conta não encontrada para exclusão",
          "Erro ao cadastrar conta: "}},
        {"setor",
         "id",
         "setor",
         {{"nome", "Vendas"}},
         {{"nome", "Vendas Sul"}},
         {"1 setor(es) encontrado(s)",
          "ID do setor é obrigatório",
          "Setor obtido com sucesso",
          "Setor não encontrado",
          "Setor cadastrado com sucesso",
          "Setor alterado com sucesso",
          "Setor não encontrado para alteração",
          "Setor excluído com sucesso",
          "Setor não encontrado para exclusão",
          "Erro ao cadastrar setor: "}},
        {"histpad",
         "cod",
         "histpad",
         {{"nome", "Vendas"}, {"tipo", " C "}, {"vendas", 1}},
         {{"nome", "Vendas Sul"}, {"financeiro", 1}},
         {"1 histórico(s) padrão encontrado(s)",
          "Código do histórico padrão é obrigatório",
          "Histórico padrão obtido com sucesso",
          "Histórico padrão não encontrado",
          "Histórico padrão cadastrado com sucesso",
          "Histórico padrão alterado com sucesso",
          "Histórico padrão não encontrado para alteração",
          "Histórico padrão excluído com sucesso",
          "Histórico padrão não encontrado para exclusão",
          "Erro ao cadastrar histórico padrão: "}},
    };
    // The steps depend on each other: listar expects a single row, obter and alterar use the key
    // that novo returned, and the deletion waits until the refusals that need no row have been
    // tried.
    for (const TRegistro& r : registros) {
        SCOPED_TRACE(r.Modulo);
        const std::string m(r.Modulo);
        const std::string chave(r.Chave);
        ordered_json a = Request(m + ".novo", r.Novo);
        EXPECT_ANSWER(a, "success", r.Textos[4]);
        // A missing key reads as 0 and stops the test at the assertion, since the requests after
        // it would be about no row at all.
        const int key = a["data"].value(chave, 0);
        ASSERT_GT(key, 0);
        // The term is an inner piece of \"Vendas\", so the search has to match inside the name and
        // not just at its beginning.
        EXPECT_ANSWER(Request(m + ".listar", {{"termo", "enda"}}), "success", r.Textos[0]);

        a = Request(m + ".obter", {{chave, key}});
        EXPECT_ANSWER(a, "success", r.Textos[2]);
        EXPECT_EQ(a["data"][std::string(r.ChaveDados)]["nome"], "Vendas");  // trimmed

        // The table is const and the key is known only after novo, so the change is built on a
        // copy.
        ordered_json alterar = r.Alterar;
        alterar[chave] = key;
        a = Request(m + ".alterar", alterar);
        EXPECT_ANSWER(a, "success", r.Textos[5]);
        EXPECT_EQ(a["data"]["afetados"], 1);
        EXPECT_EQ(Request(m + ".obter", {{chave, key}})["data"][std::string(r.ChaveDados)]["nome"], "Vendas Sul");

        // The order matters at the end: \"excluir\" removes the row and \"excluir again\" then has
        // to find nothing, which is answered with the same text as a failed obter. Key 9999
        // belongs to no row. A refused novo joins the register's prefix and the reason, as in
        // \"Erro ao cadastrar setor: Campo \"Nome\" é obrigatório\".
        const TFinCase recusas[] = {
            {"obter without key", m + ".obter", {}, "error", std::string(r.Textos[1])},
            {"obter missing", m + ".obter", {{chave, 9999}}, "error", std::string(r.Textos[3])},
            {"alterar missing", m + ".alterar", {{chave, 9999}, {"nome", "X"}}, "error", std::string(r.Textos[6])},
            {"alterar without key", m + ".alterar", {{"nome", "X"}}, "error", std::string(r.Textos[1])},
            {"novo without name",
             m + ".novo",
             {{"cod", 11}},
             "error",
             std::string(r.Textos[9]) + "Campo \"Nome\" é obrigatório"},
            {"excluir", m + ".excluir", {{chave, key}}, "success", std::string(r.Textos[7])},
            {"excluir again", m + ".excluir", {{chave, key}}, "error", std::string(r.Textos[3])},
            {"no search action", m + ".buscar", {}, "invalid_command", "Comando não reconhecido: " + m + ".buscar"},
        };
        for (const TFinCase& c : recusas) {
            SCOPED_TRACE(c.Name);
            // A case written with {} holds a JSON null, which is turned into an empty object so
            // that the command still receives an object without fields.
            EXPECT_ANSWER(Request(c.Command, c.Data.is_null() ? ordered_json::object() : c.Data), c.Status, c.Message);
        }
    }
    // The four counts are added up, so a single leftover row in one of the tables makes the sum
    // differ from 0. It covers both the deletions and the creations refused for lack of a name.
    EXPECT_EQ(
        Scalar("SELECT (SELECT count(*) FROM financeiro.ccusto) + (SELECT count(*) FROM contabilidade.tb001) "
               "+ (SELECT count(*) FROM geral.setor) + (SELECT count(*) FROM contabilidade.histpad)"),
        "0"
    );
}

// The key of a cost centre is the pair of company and code. The same code may therefore exist in
// two companies, and a session in company 1 can neither collide with nor delete a row of company
// 2.
TEST_F(TCadastros, CostCentresAreCodedPerCompany) {
    // Code 1 is taken in company 1, while codes 2 and 3 exist only in company 2. Code 2 serves the
    // creation that must succeed and code 3 the deletion that must find nothing.
    Sql("INSERT INTO financeiro.ccusto (codemp, cod, nome, codcfc) VALUES (1, 1, 'Loja', 'x'), (2, 2, 'Filial', 'y'), "
        "(2, 3, 'Só filial', NULL)");
    // Code 0 gets the same answer as a missing code. The last case leaves codcfc out on purpose,
    // and the query after the cases shows what the change did to the stored 'x'.
    const TFinCase cases[] = {
        {"code taken",
         "ccusto.novo",
         {{"cod", 1}, {"nome", "Outro"}},
         "error",
         "Já existe um centro de custo com este código"},
        {"code below 1",
         "ccusto.novo",
         {{"cod", 0}, {"nome", "Outro"}},
         "error",
         "Código do centro de custo é obrigatório"},
        {"code of the sister company is free here",
         "ccusto.novo",
         {{"cod", 2}, {"nome", "Dois"}},
         "success",
         "Centro de custo cadastrado com sucesso"},
        {"sister's row is not ours", "ccusto.excluir", {{"cod", 3}}, "error", "Centro de custo não encontrado"},
        {"change without codcfc",
         "ccusto.alterar",
         {{"cod", 1}, {"nome", "Loja"}},
         "success",
         "Centro de custo alterado com sucesso"},
    };
    ExpectCases(cases);
    // concat_ws skips NULL but keeps empty texts, so the colons tell them apart: \"1:1:Loja:\"
    // ends in a colon because codcfc became an empty text, while \"2:3:Só filial\" has none
    // because its codcfc is still NULL. Both rows of company 2 are as they were seeded.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', codemp, cod, nome, codcfc), ',' ORDER BY codemp, cod) "
               "FROM financeiro.ccusto"),
        "1:1:Loja:,1:2:Dois:,2:2:Filial:y,2:3:Só filial"
    );
}

// Covers the ativo filter, the order of the list, the separation between companies and the rule
// that an account with sub-accounts cannot be deleted.
TEST_F(TCadastros, ChartOfAccountsFiltersByActivityAndGuardsParents) {
    // The parent's id comes from the server, because the two accounts below it and the deletion
    // case need the real one.
    const int pai = Request("planocontas.novo", {{"nome", "Receitas"}, {"codigo", 3}})["data"]["id"].get<int>();
    Request("planocontas.novo", {{"nome", "Vendas"}, {"codigo", 31}, {"idparent", pai}});
    // The one inactive account among three. The other two leave ativo out and are expected to
    // count as active.
    Request("planocontas.novo", {{"nome", "Inativa"}, {"codigo", 32}, {"idparent", pai}, {"ativo", 0}});
    // Only the numbers 1 and 0 filter. With two active accounts and one inactive, 1 gives 2, 0
    // gives 1, and both 2 and the text \"1\" give all 3.
    const TFinCase cases[] = {
        {"active only", "planocontas.listar", {{"ativo", 1}}, "success", "2 conta(s) encontrada(s)"},
        {"inactive only", "planocontas.listar", {{"ativo", 0}}, "success", "1 conta(s) encontrada(s)"},
        {"any other value lists all", "planocontas.listar", {{"ativo", 2}}, "success", "3 conta(s) encontrada(s)"},
        {"text counts as absent", "planocontas.listar", {{"ativo", "1"}}, "success", "3 conta(s) encontrada(s)"},
        {"parent with sub-accounts",
         "planocontas.excluir",
         {{"id", pai}},
         "error",
         "Esta conta possui sub-contas vinculadas e não pode ser excluída"},
        {"another company's", "planocontas.obter", {{"id", pai}}, "error", "Conta não encontrada"},
    };
    // The six cases are split by position: the first five run in company 1 and the last one in
    // company 2. A case added to the table must keep that split right, or it runs in the wrong
    // session.
    ExpectCases(std::span(cases).first(5));
    ExpectCases(std::span(cases).last(1), SessionIn(2));
    // Without a filter all three accounts come back, and code 3 stands before 31 and 32.
    const ordered_json items = Request("planocontas.listar")["data"]["items"];
    EXPECT_EQ(items[0]["nome"], "Receitas");  // by codigo
    EXPECT_EQ(items[0]["aceitalancto"], 0);
    // The refused deletion left the parent in place, so all three accounts are still there.
    EXPECT_EQ(Scalar("SELECT count(*) FROM contabilidade.tb001"), "3");
    // A sister company's sub-account keeps its parent too.
    Sql("INSERT INTO contabilidade.tb001 (id, idemp, idparent, nome) VALUES (9100, 1, NULL, 'Só'), "
        "(9101, 2, 9100, 'Filha da irmã')");
    // The child 9101 is of company 2 and the parent 9100 of company 1, so the search for
    // sub-accounts must not be limited to the session's company.
    EXPECT_ANSWER(
        Request("planocontas.excluir", {{"id", 9100}}),
        "error",
        "Esta conta possui sub-contas vinculadas e não pode ser excluída"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM contabilidade.tb001 WHERE id IN (9100, 9101)"), "2");
}

// An account never becomes its own ancestor: a client walking the tree would never reach its top.
TEST_F(TCadastros, ChartOfAccountsRefusesParentsThatCloseACycle) {
    // 80 > 81 > 82 in company 1, 90 under 82 in the sister company; 1000..1100 a chain of 101 accounts; 2000 and 2001
    // each other's parent, stored before the check.
    Sql(R"sql(
        INSERT INTO contabilidade.tb001 (id, idemp, idparent, nome) VALUES
          (80, 1, 0, 'Raiz'), (81, 1, 80, 'Filha'), (82, 1, 81, 'Neta'), (83, 1, NULL, 'Outra'), (90, 2, 82, 'Irmã');
        INSERT INTO contabilidade.tb001 (id, idemp, idparent, nome)
          SELECT g, 1, CASE WHEN g = 1000 THEN 0 ELSE g - 1 END, 'N' || g FROM generate_series(1000, 1100) g;
        INSERT INTO contabilidade.tb001 (id, idemp, idparent, nome) VALUES (2000, 1, 2001, 'A'), (2001, 1, 2000, 'B');
    )sql");
    // Two different refusals: one when the account itself turns up among the ancestors of its new
    // parent, the other when the climb passes the allowed number of levels.
    const std::string ciclo = "A conta-pai não pode ser a própria conta nem uma de suas sub-contas";
    const std::string profundo = "O plano de contas admite no máximo 100 níveis acima de uma conta";
    // Changes the parent and renames the account to \"X\". The stored names therefore change in
    // the accepted cases, which is why the final query compares ids and parents only.
    const auto alterar = [](int id, int pai) { return ordered_json{{"id", id}, {"nome", "X"}, {"idparent", pai}}; };
    const auto novo = [](int pai) { return ordered_json{{"nome", "Nova"}, {"idparent", pai}}; };
    // The limit is tested at its edge: under 1099 a new account has the ancestors 1099 down to
    // 1000, which are 100, and under 1100 it has 101. Climbing from 2000 goes to 2001 and back
    // without end, so the level limit is what stops it. For 81 under 90 the climb runs 90, 82, 81
    // and crosses company 2 before it meets the account itself.
    const TFinCase cases[] = {
        {"itself", "planocontas.alterar", alterar(80, 80), "error", ciclo},
        {"its child", "planocontas.alterar", alterar(80, 81), "error", ciclo},
        {"its grandchild", "planocontas.alterar", alterar(80, 82), "error", ciclo},
        {"below it through the sister company", "planocontas.alterar", alterar(81, 90), "error", ciclo},
        {"100 ancestors over a new account", "planocontas.novo", novo(1099), "success", "Conta cadastrada com sucesso"},
        {"101 ancestors over a new account", "planocontas.novo", novo(1100), "error", profundo},
        {"101 ancestors over a moved account", "planocontas.alterar", alterar(83, 1100), "error", profundo},
        {"under a stored cycle", "planocontas.novo", novo(2000), "error", profundo},
        {"moved up its own branch", "planocontas.alterar", alterar(82, 80), "success", "Conta alterada com sucesso"},
        {"moved under another branch", "planocontas.alterar", alterar(81, 83), "success", "Conta alterada com sucesso"},
        {"made a top account", "planocontas.alterar", alterar(83, 0), "success", "Conta alterada com sucesso"},
    };
    ExpectCases(cases);
    // The untouched chain of 1000 to 1100 is filtered out, and the new account is let in by its
    // name. It has id 1 because the seeded rows carried explicit ids and did not advance the
    // sequence. The other pairs show the three accepted moves (82 under 80, 81 under 83, 83 on
    // top), while the refused ones left no trace.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', id, COALESCE(idparent, 0)), ',' ORDER BY id) FROM "
               "contabilidade.tb001 WHERE id < 1000 OR id >= 2000 OR nome = 'Nova'"),
        "1:1099,80:0,81:83,82:80,83:0,90:82,2000:2001,2001:2000"
    );
}

// Two edits that each close half of a cycle (81 under 82, 82 under 81) meet: one wins, the other is refused in the
// server's words (never a deadlock's failure).
TEST_F(TCadastros, ConcurrentParentEditsNeverCloseACycle) {
    // How the two requests interleave differs from run to run, so ten rounds give the race more
    // chances to show itself.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Each round starts again with both accounts at the top, since the round before left one
        // of them under the other.
        Sql("DELETE FROM contabilidade.tb001; INSERT INTO contabilidade.tb001 (id, idemp, idparent, nome) VALUES "
            "(81, 1, 0, 'A'), (82, 1, 0, 'B')");
        // Each thread writes its own element, so the array needs no lock, and it is read only
        // after both joins.
        ordered_json answers[2];
        std::thread a([&] {
            answers[0] = Request("planocontas.alterar", {{"id", 81}, {"nome", "A"}, {"idparent", 82}});
        });
        std::thread b([&] {
            answers[1] = Request("planocontas.alterar", {{"id", 82}, {"nome", "B"}, {"idparent", 81}});
        });
        a.join();
        b.join();
        // If both edits had succeeded, this would pick the second answer, whose success text fails
        // the next check. If both had been refused, the message would pass but the count below
        // would be 0 instead of 1.
        const ordered_json& recusada = answers[0]["status"] == "success" ? answers[1] : answers[0];
        EXPECT_EQ(recusada["message"], "A conta-pai não pode ser a própria conta nem uma de suas sub-contas");
        EXPECT_EQ(Scalar("SELECT count(*) FROM contabilidade.tb001 WHERE idparent > 0"), "1");
    }
}

// An account or a cost centre that a ledger row, a title, a history or a recurring charge names stays: deleted, the
// rows would name one that does not exist and later postings with the history would lose their account.
TEST_F(TCadastros, AccountsAndCostCentresInUseAreNotDeleted) {
    // Each used account, cost centre and sector is named by one kind of row, so a check missing in
    // the server shows up as one failing case. Recurring charges hold codes as text: ' 066 ' must
    // be recognised as cost centre 66 and '086' as sector 86. Code 64 exists in both companies,
    // but only the ledger of company 2 uses it.
    Sql(R"sql(
        INSERT INTO contabilidade.tb001 (id, idemp, nome) VALUES
          (50, 1, 'Ledger credit'), (51, 1, 'Title debit'), (52, 1, 'History credit'), (53, 1, 'History debit'),
          (54, 1, 'Unused'), (55, 2, 'Sister ledger');
        INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES
          (1, 60, 'Ledger'), (1, 61, 'Title'), (1, 62, 'History'), (1, 63, 'Recurring'), (1, 64, 'Sister only'),
          (1, 65, 'Unused'), (2, 64, 'Sister'), (1, 66, 'Padded');
        INSERT INTO financeiro.tb004 (idemp, tiplnc, idplc_c, idccusto) VALUES (1, 'C', 50, 60), (2, 'D', 55, 64);
        INSERT INTO financeiro.tb001 (idemp, tiplnc, idplc_d, idccusto) VALUES (1, 'C', 51, 61);
        INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d, idccusto) VALUES
          (1, 'Receita', 52, NULL, 62), (2, 'Despesa', NULL, 53, NULL);
        INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc, idccusto) VALUES
          (1, '5', 'C', 10, 5, '63'), (1, '5', 'C', 10, 5, ' 066 ');
        INSERT INTO geral.setor (id, nome) VALUES
          (80, 'History'), (81, 'Ledger'), (82, 'Title'), (83, 'Recurring'), (84, 'Sale item'), (85, 'Unused'), (86, 'Padded');
        INSERT INTO contabilidade.histpad (cod, nome, idsetor) VALUES (3, 'Setorial', 80);
        INSERT INTO financeiro.tb004 (idemp, tiplnc, idsetor) VALUES (2, 'C', 81);
        INSERT INTO financeiro.tb001 (idemp, tiplnc, idsetor) VALUES (3, 'D', 82);
        INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc, idsetor) VALUES
          (1, '5', 'C', 10, 5, ' 83'), (1, '5', 'C', 10, 5, '086');
        INSERT INTO vendas.vnditns (codvnd, codprod, idsetor) VALUES (1, 1, 84);
    )sql");
    // The refusal names the kinds of use together, so the cases cannot tell from the text which
    // table blocked the deletion. That is why the seeded rows keep the uses apart.
    const std::string conta =
        "Esta conta é usada por lançamentos, títulos ou históricos padrão e não pode ser excluída";
    const std::string centro =
        "Este centro de custo é usado por lançamentos, títulos ou históricos padrão e não pode ser excluído";
    const std::string setor =
        "Este setor é usado por lançamentos, títulos, históricos padrão ou movimentos e não pode ser excluído";
    // Cost centres and sectors follow opposite rules about companies. Centre 64 of company 1 can
    // go although the ledger of company 2 uses that code, because a code means the centre of its
    // own company. Sectors 81 and 82 stay although companies 2 and 3 use them, because a sector is
    // shared by all companies.
    const TFinCase cases[] = {
        {"account a ledger row names", "planocontas.excluir", {{"id", 50}}, "error", conta},
        {"account a title names", "planocontas.excluir", {{"id", 51}}, "error", conta},
        {"account a history credits", "planocontas.excluir", {{"id", 52}}, "error", conta},
        {"account a history debits", "planocontas.excluir", {{"id", 53}}, "error", conta},
        {"account nothing names", "planocontas.excluir", {{"id", 54}}, "success", "Conta excluída com sucesso"},
        {"cost centre a ledger row names", "ccusto.excluir", {{"cod", 60}}, "error", centro},
        {"cost centre a title names", "ccusto.excluir", {{"cod", 61}}, "error", centro},
        {"cost centre a history names", "ccusto.excluir", {{"cod", 62}}, "error", centro},
        {"cost centre a recurring charge names", "ccusto.excluir", {{"cod", 63}}, "error", centro},
        {"cost centre a recurring charge names padded", "ccusto.excluir", {{"cod", 66}}, "error", centro},
        {"same code in the sister's ledger",
         "ccusto.excluir",
         {{"cod", 64}},
         "success",
         "Centro de custo excluído com sucesso"},
        {"cost centre nothing names",
         "ccusto.excluir",
         {{"cod", 65}},
         "success",
         "Centro de custo excluído com sucesso"},
        {"sector a history names", "setor.excluir", {{"id", 80}}, "error", setor},
        {"sector a sister's ledger row names", "setor.excluir", {{"id", 81}}, "error", setor},
        {"sector another group's title names", "setor.excluir", {{"id", 82}}, "error", setor},
        {"sector a recurring charge names", "setor.excluir", {{"id", 83}}, "error", setor},
        {"sector a recurring charge names padded", "setor.excluir", {{"id", 86}}, "error", setor},
        {"sector a sale item names", "setor.excluir", {{"id", 84}}, "error", setor},
        {"sector nothing names", "setor.excluir", {{"id", 85}}, "success", "Setor excluído com sucesso"},
    };
    ExpectCases(cases);
    // Account 54 and the centres 64 and 65 of company 1 are gone. The centre 64 of company 2
    // remains, which shows that the deletion was limited to the session's company.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT string_agg(id::text, ',' ORDER BY id) FROM contabilidade.tb001), "
               "(SELECT string_agg(codemp || ':' || cod, ',' ORDER BY codemp, cod) FROM financeiro.ccusto))"),
        "50,51,52,53,55|1:60,1:61,1:62,1:63,1:66,2:64"
    );
    EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM geral.setor"), "80,81,82,83,84,86");
}

// A number sent as text is refused, never stored as the default: "32" once became code 0.
TEST_F(TCadastros, NumbersSentAsTextAreRefused) {
    // The stored values 31, 2 and 5 differ from 0, so a number silently replaced by a default
    // would be visible in the query after the refusals.
    Sql("INSERT INTO contabilidade.tb001 (id, idemp, nome, codigo, nivel) VALUES (70, 1, 'Vendas', 31, 2)");
    Sql("INSERT INTO contabilidade.histpad (cod, nome, idccusto) VALUES (3, 'Receita', 5)");
    // The cases cover both a creation and changes, in two registers. The message names the field
    // at fault after the usual prefix of the operation.
    const TFinCase cases[] = {
        {"account code as text",
         "planocontas.alterar",
         {{"id", 70}, {"nome", "Vendas"}, {"codigo", "32"}, {"nivel", 2}},
         "error",
         "Erro ao alterar conta: Valor inválido em \"codigo\""},
        {"account level as text",
         "planocontas.novo",
         {{"nome", "Outra"}, {"nivel", "2"}},
         "error",
         "Erro ao cadastrar conta: Valor inválido em \"nivel\""},
        {"history cost centre as text",
         "histpad.alterar",
         {{"cod", 3}, {"nome", "Receita"}, {"idccusto", "5"}},
         "error",
         "Erro ao alterar histórico padrão: Valor inválido em \"idccusto\""},
    };
    ExpectCases(cases);
    // Code, level and cost centre are as seeded, and account 70 stands alone, so the refused
    // creation stored nothing either.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', (SELECT string_agg(concat_ws(':', id, codigo, nivel), ',') FROM "
               "contabilidade.tb001), (SELECT idccusto FROM contabilidade.histpad WHERE cod = 3))"),
        "70:31:2|5"
    );
    // The same change as in the first case, now with 32 as a number. Its success shows that the
    // type of the value was the only obstacle.
    EXPECT_ANSWER(
        Request("planocontas.alterar", {{"id", 70}, {"nome", "Vendas"}, {"codigo", 32}, {"nivel", 2}}),
        "success",
        "Conta alterada com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT codigo FROM contabilidade.tb001 WHERE id = 70"), "32");
}

// Two histories and two sectors are read from three companies. The rows are the same everywhere,
// but the names of accounts and cost centres they refer to depend on the company of the session.
TEST_F(TCadastros, SharedRegistersAreSeenFromEveryCompany) {
    Sql(R"sql(
        INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (40, 1, '3.1', 'Vendas'), (41, 1, NULL, 'Caixa');
        INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (1, 5, 'Loja'), (3, 5, 'Centro alheio');
        INSERT INTO geral.setor (id, nome) VALUES (8, 'Comercial');
    )sql");
    // Flags are sent in several forms: 2 is stored as true, like any value expected back as 1,
    // while the boolean and 0 end up false. vendas is left out and is expected to be false too.
    ordered_json r = Request(
        "histpad.novo",
        {{"nome", "Venda à vista"},
         {"idplc_c", 40},
         {"idplc_d", 41},
         {"idccusto", 5},
         {"idsetor", 8},
         {"financeiro", 2},
         {"compras", true},  // a boolean is not a number: false
         {"estoque", 0}}
    );
    EXPECT_ANSWER(r, "success", "Histórico padrão cadastrado com sucesso");
    // Cost centre 0 means none and is stored as NULL, which the query below confirms with its
    // leading t.
    Request("histpad.novo", {{"nome", "Sem referências"}, {"idccusto", 0}});
    Request("setor.novo", {{"nome", "Financeiro"}});
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', idccusto IS NULL, financeiro, compras) FROM contabilidade.histpad "
               "WHERE nome = 'Sem referências'"),
        "t|f|f"
    );

    // Company 3 is of another group: the shared history names none of company 1's chart accounts there.
    const std::string tokens[] = {Token, SessionIn(2), SessionIn(3)};
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        const bool outroGrupo = token == tokens[2];
        EXPECT_ANSWER(Answer(token, "setor.listar", ordered_json::object()), "success", "2 setor(es) encontrado(s)");
        const ordered_json h = Answer(token, "histpad.listar", ordered_json::object());
        EXPECT_ANSWER(h, "success", "2 histórico(s) padrão encontrado(s)");
        // This history was created second but is listed first, so the positions used below do not
        // follow the order of creation.
        const ordered_json& semRef = h["data"]["items"][0];
        EXPECT_EQ(semRef["nome"], "Sem referências");
        // A NULL reference comes back as the number 0 with an empty name, so a client gets the
        // same types whether or not a cost centre is set.
        EXPECT_EQ(semRef["idccusto"], 0);
        EXPECT_EQ(semRef["nomeccusto"], "");
        const ordered_json& venda = h["data"]["items"][1];
        EXPECT_EQ(venda["idplc_c"], outroGrupo ? 0 : 40);
        // The label joins classification and name: '3.1' and 'Vendas' give \"3.1 - Vendas\".
        // Account 41 has no classification, and the separator stays, giving \" - Caixa\".
        EXPECT_EQ(venda["nomeplc_c"], outroGrupo ? "" : "3.1 - Vendas");
        EXPECT_EQ(venda["nomeplc_d"], outroGrupo ? "" : " - Caixa");
        EXPECT_EQ(venda["nomesetor"], "Comercial");
        EXPECT_EQ(venda["financeiro"], 1);
        EXPECT_EQ(venda["compras"], 0);
        EXPECT_EQ(venda["vendas"], 0);
    }
    // A cost centre code names the session company's centre only.
    EXPECT_EQ(Request("histpad.listar")["data"]["items"][1]["nomeccusto"], "Loja");
    EXPECT_EQ(
        Answer(SessionIn(3), "histpad.listar", ordered_json::object())["data"]["items"][1]["nomeccusto"],
        "Centro alheio"
    );
    EXPECT_EQ(Answer(SessionIn(2), "histpad.listar", ordered_json::object())["data"]["items"][1]["nomeccusto"], "");
}

// A history kept by a company (idemp) is its group's: a session of another group neither sees nor changes it, even
// holding the configuration right. One without a company serves every group.
TEST_F(TCadastros, CompanyHistoriesStayInTheirGroup) {
    // The user is given access to company 3, so the refusals below come from the group of the
    // history and not from a missing access. History 3 and 40 belong to company 1, and 5 has no
    // company.
    Sql(R"sql(
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (1, 3);
        INSERT INTO contabilidade.tb001 (id, idemp, nome) VALUES (40, 1, 'Vendas'), (44, 3, 'Alheia');
        INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (3, 7, 'Centro alheio');
        INSERT INTO contabilidade.histpad (cod, idemp, nome, idplc_c) VALUES
          (3, 1, 'Da matriz', 40), (40, 1, 'Outra da matriz', NULL), (5, NULL, 'De todos', NULL);
    )sql");
    const std::string outroGrupo = SessionIn(3);
    // Account 44 and cost centre 7 are company 3's own, so the references are valid there and the
    // refusal can only concern the history itself.
    const ordered_json alterar = {
        {"cod", 3},
        {"nome", "ALTERADO PELO GRUPO 2"},
        {"tipo", "D"},
        {"financeiro", 1},
        {"idplc_c", 44},
        {"idccusto", 7}};
    // Reading and deleting answer with the plain not-found text and changing with its longer form,
    // the same words as for a code that does not exist. The shared history may be changed by the
    // other group, which the last case proves.
    const TFinCase cases[] = {
        {"another group reads it", "histpad.obter", {{"cod", 3}}, "error", "Histórico padrão não encontrado"},
        {"another group changes it",
         "histpad.alterar",
         alterar,
         "error",
         "Histórico padrão não encontrado para alteração"},
        {"another group deletes it", "histpad.excluir", {{"cod", 40}}, "error", "Histórico padrão não encontrado"},
        {"another group changes the shared one",
         "histpad.alterar",
         {{"cod", 5}, {"nome", "De todos"}, {"idplc_c", 44}},
         "success",
         "Histórico padrão alterado com sucesso"},
    };
    ExpectCases(cases, outroGrupo);
    const ordered_json lista = Answer(outroGrupo, "histpad.listar", ordered_json::object());
    EXPECT_ANSWER(lista, "success", "1 histórico(s) padrão encontrado(s)");
    EXPECT_EQ(lista["data"]["items"][0]["cod"], 5);
    // Company 2 is in the same group as company 1, so it sees the two histories of company 1 and
    // the shared one.
    EXPECT_ANSWER(
        Answer(SessionIn(2), "histpad.listar", ordered_json::object()), "success", "3 histórico(s) padrão encontrado(s)"
    );
    EXPECT_ANSWER(
        Request("histpad.alterar", {{"cod", 3}, {"nome", "Da matriz"}, {"idplc_c", 40}}),
        "success",
        "Histórico padrão alterado com sucesso"
    );
    // The order is by code, and NULL parts are skipped: history 5 has no company, so its text goes
    // from the code straight to the name. Its account is now 44, while histories 3 and 40 kept
    // their names.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', cod, idemp, nome, idplc_c, idccusto), ',' ORDER BY cod) "
               "FROM contabilidade.histpad"),
        "3:1:Da matriz:40,5:De todos:44,40:1:Outra da matriz"
    );
}

// A new code must lie beyond both the highest code in the table and the last number of the
// sequence. The three creations cover an empty table, a sequence behind the table and a sequence
// ahead of it.
TEST_F(TCadastros, StandardHistoriesAreNumberedPastTableAndSequence) {
    EXPECT_EQ(Request("histpad.novo", {{"nome", "Primeiro"}})["data"]["cod"], 1);
    // Codes 2 to 7 written around the sequence, which stays behind.
    Sql("INSERT INTO contabilidade.histpad (cod, nome) SELECT g, 'H' || g FROM generate_series(2, 7) g");
    // The inserts with explicit codes did not touch the sequence, which stands at 1, so taking its
    // next number would collide with code 2. The expected 8 is the highest code, 7, plus one.
    EXPECT_EQ(Request("histpad.novo", {{"nome", "Oitavo"}})["data"]["cod"], 8);
    // A sequence moved beyond the table wins.
    Sql("SELECT setval('contabilidade.histpad_cod_seq', 20)");
    // The highest code in the table is 8, but setval marked 20 as used, so the next one is 21.
    EXPECT_EQ(Request("histpad.novo", {{"nome", "Depois"}})["data"]["cod"], 21);
}

// Codes derived from the highest one in the table could be given out twice when creations overlap.
// Six threads with four creations each must all succeed without sharing a code.
TEST_F(TCadastros, ConcurrentHistoryCreationsTakeDistinctCodes) {
    // Explicit codes 1 to 5 leave the sequence behind the table, so the creations start in the
    // situation where the server has to look past it.
    Sql("INSERT INTO contabilidade.histpad (cod, nome) SELECT g, 'H' || g FROM generate_series(1, 5) g");
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    // Sized before the threads start, so no push can move the elements while others write. Each
    // creation has its own slot, t * 4 + i, from 0 up to 5 * 4 + 3 = 23.
    std::vector<std::string> status(kThreads * kEach);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The status vector is captured by reference and outlives them thanks to the joins.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                status[t * kEach + i] =
                    Request("histpad.novo", {{"nome", fmt::format("T{}-{}", t, i)}}).value("status", "");
        });
    for (std::thread& t : threads) t.join();
    // The results are checked in the main thread after the joins, so the lambdas only have to
    // store their status.
    EXPECT_EQ(std::count(status.begin(), status.end(), "success"), kThreads * kEach);
    // Five seeded and 24 created rows make 29. The distinct count rules out duplicates, and a
    // highest code of 29 shows that no number was skipped.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', count(*), count(DISTINCT cod), max(cod)) FROM contabilidade.histpad"), "29|29|29"
    );
}
}  // namespace
