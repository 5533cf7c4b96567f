/*
 * Drives the cntfin.* requests for accounts end to end: a request goes in, its status and message
 * are compared, and plain SQL on financeiro.tb002 shows what was stored or left alone. The fixture
 * takes its request, SQL and account helpers from TFinanceDb and adds one reader that flattens an
 * account row into a string. Accounts of company 2 are planted beside those of the requesting
 * company and must stay out of its reach. The last test uses a second connection and a thread to
 * make a delete meet an uncommitted ledger row.
 */
#include <memory>
#include <string>
#include <thread>

#include "finance/FinanceDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
class TContas : public TFinanceDb {
protected:
    // concat_ws skips nulls, which would silently shift the later fields, so the one column
    // expected to be null is turned into the text NULL first. Booleans come out as t or f.
    std::string Stored(int id) {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', nome, tipo_conta, ativo, cobespdoc, coalesce(cobidtipdocperso::text, 'NULL'), "
            "ultnumremessa, cobranca_ambiente, cobaceite) FROM financeiro.tb002 WHERE id = {}",
            id
        ));
    }
};

TEST_F(TContas, RoundTripFillsDefaultsOnCreateAndChange) {
    // Bank settings (the environment, the remittance counter, the document kind) are a control: the user holds the
    // configuration right.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    ordered_json r = Request(
        "cntfin.novo",
        {{"nome", "  Banco Azul  "},
         {"tipo_conta", "banco"},
         {"cobespdoc", "DS"},
         {"ultnumremessa", 41},
         {"cobidtipdocperso", 0},
         {"cobranca_ambiente", "producao"},
         {"boleto_habilitado", "true"}}  // a boolean sent as text counts as absent
    );
    EXPECT_ANSWER(r, "success", "Caixa cadastrado com sucesso");
    const int id = r["data"]["id"].get<int>();
    // The name is trimmed, the environment and the account type are upper-cased, and a document
    // kind of 0 is stored as null. The last field, N, was never sent and is a default.
    EXPECT_EQ(Stored(id), "Banco Azul|BANCO|t|DS|NULL|41|PRODUCAO|N");

    r = Request("cntfin.obter", {{"id", id}});
    EXPECT_ANSWER(r, "success", "Caixa obtido com sucesso");
    const ordered_json& c = r["data"]["cntfin"];
    // The null stored for the document kind is read back as 0 with an empty description, so a
    // client can send the record back unchanged.
    EXPECT_EQ(c["cobidtipdocperso"], 0);
    EXPECT_EQ(c["nometipdoc"], "");
    EXPECT_EQ(c["boleto_habilitado"], false);
    EXPECT_EQ(c["coblayoutremss"], "240");
    EXPECT_EQ(c["sld"], 0);

    // The client sends the whole record: what it leaves out takes the defaults of a new account.
    r = Request("cntfin.alterar", {{"id", id}, {"nome", "Banco Azul"}, {"cobidtipdocperso", 2}, {"ativo", false}});
    EXPECT_ANSWER(r, "success", "Caixa alterado com sucesso");
    EXPECT_EQ(r["data"]["afetados"], 1);
    // Only name, kind and activity were sent, so BANCO falls back to CAIXA, DS to DM, the counter
    // from 41 to 0 and PRODUCAO to HOMOLOGACAO. A client that omits a field therefore loses its
    // stored value.
    EXPECT_EQ(Stored(id), "Banco Azul|CAIXA|f|DM|2|0|HOMOLOGACAO|N");
    EXPECT_EQ(Request("cntfin.obter", {{"id", id}})["data"]["cntfin"]["nometipdoc"], "PIX");
}

TEST_F(TContas, ListsByTermAndActivityWithinTheCompany) {
    Conta("Caixa Loja");
    Conta("BANCO LOJA CENTRO");
    Conta("Banco Inativo Loja");
    // This name also matches the term "oja", so a count of 3 or 4 below instead of 2 or 3 would
    // mean that the company filter is gone.
    Conta("Caixa da filial loja", 2);
    Sql("UPDATE financeiro.tb002 SET ativo = FALSE WHERE nome = 'Banco Inativo Loja'");
    const TFinCase cases[] = {
        {"term in any case and position", "cntfin.listar", {{"termo", "oja"}}, "success", "2 caixa(s) encontrado(s)"},
        {"inactive included",
         "cntfin.listar",
         {{"termo", "oja"}, {"incluir_inativas", true}},
         "success",
         "3 caixa(s) encontrado(s)"},
        {"no term", "cntfin.listar", {}, "success", "2 caixa(s) encontrado(s)"},
    };
    ExpectCases(cases);
    const ordered_json items = Request("cntfin.listar")["data"]["items"];
    // Fatal on purpose: the lines below index into the list.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["nome"], "BANCO LOJA CENTRO");  // ordered by name
    EXPECT_EQ(items[0]["tipo_conta"], "CAIXA");
}

TEST_F(TContas, RefusalsChangeNothing) {
    const int propria = Conta("Caixa");
    const int irma = Conta("Caixa da filial", 2);
    // An id sent as the text "1" counts as no id, and a name of one blank counts as missing. A
    // sister company's account gets the same kind of answer as one that does not exist.
    const TFinCase cases[] = {
        {"obter without id", "cntfin.obter", {{"id", "1"}}, "error", "ID do caixa é obrigatório"},
        {"sister company's account", "cntfin.obter", {{"id", irma}}, "error", "Caixa não encontrado"},
        {"change a sister's",
         "cntfin.alterar",
         {{"id", irma}, {"nome", "X"}},
         "error",
         "Caixa não encontrado para alteração"},
        {"change without name",
         "cntfin.alterar",
         {{"id", propria}, {"nome", " "}},
         "error",
         "Erro ao alterar caixa: Campo \"Nome\" é obrigatório"},
        {"create without name", "cntfin.novo", {}, "error", "Erro ao cadastrar caixa: Campo \"Nome\" é obrigatório"},
        {"delete a sister's", "cntfin.excluir", {{"id", irma}}, "error", "Caixa não encontrado"},
        {"delete without id", "cntfin.excluir", {}, "error", "ID do caixa é obrigatório"},
        {"unknown action", "cntfin.apagar", {}, "invalid_command", "Comando não reconhecido: cntfin.apagar"},
    };
    ExpectCases(cases);
    // One string covers all the refusals: an extra account, a changed name or a lost row would
    // each alter it.
    EXPECT_EQ(Scalar("SELECT string_agg(nome, ',' ORDER BY id) FROM financeiro.tb002"), "Caixa,Caixa da filial");
}

TEST_F(TContas, AnAccountWithOnlyDeletedLedgerRowsIsKept) {
    const int usada = Conta("Usada");
    const int livre = Conta("Livre");
    // The row's status L is the deleted state the test is named for; even so it blocks the delete,
    // because the row still refers to the account.
    Lancamento(usada, "C", "L", 10);
    EXPECT_ANSWER(
        Request("cntfin.excluir", {{"id", usada}}),
        "error",
        "A conta possui movimentações e não pode ser excluída. Marque-a como inativa."
    );
    EXPECT_ANSWER(Request("cntfin.excluir", {{"id", livre}}), "success", "Caixa excluído com sucesso");
    EXPECT_EQ(Scalar("SELECT string_agg(nome, ',') FROM financeiro.tb002"), "Usada");
}

// A settlement writing to the account while it is deleted: the test holds the ledger row's insert open on a
// second connection, so the delete waits for the posting and then finds it; no ledger row is left pointing at
// no account.
TEST_F(TContas, AnAccountIsNotDeletedUnderAPostingInFlight) {
    const int conta = Conta("Banco 74");
    std::unique_ptr<TPgConnection> outra = Tenant.Connect();
    outra->Exec("BEGIN");
    outra->Exec(fmt::format(
        "INSERT INTO financeiro.tb004 (idemp, tiplnc, status, idcnt, dtalnc, vlr) VALUES (1, 'C', 'F', {}, "
        "'2026-03-10', 80)",
        conta
    ));
    // Declared outside the thread, which writes it; the main thread reads it only after join, so
    // no lock is needed.
    ordered_json r;
    std::thread excluir([&] { r = Request("cntfin.excluir", {{"id", conta}}); });
    // This must not become an ASSERT: returning early would destroy a joinable thread and
    // terminate the whole test program.
    EXPECT_TRUE(WaitForLockWaiters(*Db, 1));
    // The commit has to come before join, since the delete is waiting for this transaction and
    // joining first would hang the test.
    outra->Exec("COMMIT");
    excluir.join();
    EXPECT_ANSWER(r, "error", "A conta possui movimentações e não pode ser excluída. Marque-a como inativa.");
    // The left join counts ledger rows whose account is gone, which is the damage a delete that
    // did not wait would cause.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM financeiro.tb004 l LEFT JOIN financeiro.tb002 c ON c.id = l.idcnt "
               "WHERE c.id IS NULL"),
        "0"
    );
}
}  // namespace
