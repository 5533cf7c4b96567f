// A register row deleted while a write naming it is on its way: the write waits for the delete and then answers the
// register's "não encontrado" with nothing written, on every road of the stock, purchasing, finance and fiscal
// families that names a product, a location or a customer.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "stock/EstoqueDb.hpp"
#include "support/LockWaiters.hpp"

namespace {
// Fixture for both tests here. It adds to the stock tenant the supplier, account, history and
// permission rows that the purchasing and finance commands need, so that in each case the register
// row under deletion is the one thing that goes missing.
class TExclusaoEmCorrida : public TEstoqueDb {
protected:
    // The base set-up comes first because Sql needs the tenant it prepares. The case table names
    // these rows by number (supplier 6, account 70, history 3), so a number changed here has to
    // change in the payloads too. The two ledger accounts, 40 and 41, go in before the history
    // that points at them.
    void SetUp() override {
        TEstoqueDb::SetUp();
        Sql(R"sql(
            INSERT INTO geral.frndor (cod, codemp, nome) VALUES (6, 1, 'Fornecedor Seis');
            INSERT INTO financeiro.tb003 (id, nome, abv) VALUES (1, 'DINHEIRO', 'DIN');
            INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (70, 1, 'Caixa Loja');
            INSERT INTO contabilidade.tb001 (id, idemp, classf, nome) VALUES (40, 1, '3.1', 'Receita'), (41, 1, '1.1', 'Caixa');
            INSERT INTO contabilidade.histpad (cod, nome, idplc_c, idplc_d) VALUES (3, 'Vendas', 40, 41);
            INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE);
        )sql");
    }
};

// The register row a case deletes ({0} is its code, the same for the rows the case prepares).
struct TRegistroEmCorrida {
    // Both members are fmt templates filled at run time with one code, so {0} may appear several
    // times and a literal brace would have to be doubled.
    std::string_view Criar;
    std::string_view Apagar;
};
constexpr TRegistroEmCorrida kProdutoEmCorrida{
    "INSERT INTO estoque.prdto (cod, codemp, nome) VALUES ({0}, 1, 'Produto {0}')",
    "DELETE FROM estoque.prdto WHERE cod = {0} AND codemp = 1"};
constexpr TRegistroEmCorrida kLocalEmCorrida{
    "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES ({0}, 1, 'Local {0}')",
    "DELETE FROM estoque.locstq WHERE cod = {0}"};
constexpr TRegistroEmCorrida kClienteEmCorrida{
    "INSERT INTO geral.clientes (cod, codemp, nome) VALUES ({0}, 1, 'Cliente {0}')",
    "DELETE FROM geral.clientes WHERE cod = {0}"};

// One road to try. The same code fills every template in a row, which ties the register row, the
// prepared rows, the payload and the final count together.
struct TCorrida {
    std::string_view Nome;
    // Points at one of the namespace constants above; nothing is owned.
    const TRegistroEmCorrida* Registro;
    std::string_view Preparo;  // rows the write works on, naming the register row where it must
    std::string_view Comando;
    // It passes through fmt before the JSON parser, so the braces of the object are doubled:
    // {{"cod": {0}}} with code 602 becomes {"cod": 602}.
    std::string_view Dados;  // JSON
    std::string_view Mensagem;
    std::string_view Restos;  // what the write would have left naming the deleted row: must count 0
};

TEST_F(TExclusaoEmCorrida, AWriteNamingARowDeletedMeanwhileWritesNothing) {
    // A new road needs only a new row here. Its Restos must count by {0} alone, and its Mensagem
    // is the whole answer including the command's own prefix, since the wording differs between
    // commands even for the same missing product.
    const TCorrida kCorridas[] = {
        {"product x stock document line",
         &kProdutoEmCorrida,
         "INSERT INTO estoque.entsdaprd (cod, codemp, codlcstq, staentsda, staabrfch) VALUES ({0}, 1, 1, 'E', 'A')",
         "estoque.docitemadd",
         R"({{"codentsdaprd": {0}, "codprd": {0}, "qtde": 1}})",
         "Erro ao salvar item: Produto não encontrado",
         "SELECT count(*) FROM estoque.entsdaprditens WHERE codprd = {0}"},
        {"product x finishing a document whose line names it",
         &kProdutoEmCorrida,
         "INSERT INTO estoque.entsdaprd (cod, codemp, codlcstq, staentsda, staabrfch) VALUES ({0}, 1, 1, 'E', 'A');"
         "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES ({0}, {0}, 2)",
         "estoque.docfinalizar",
         R"({{"cod": {0}}})",
         "Erro ao finalizar documento: Produto não encontrado",
         "SELECT (SELECT count(*) FROM estoque.mvprd WHERE codprd = {0})"
         "     + (SELECT count(*) FROM estoque.entsdaprd WHERE cod = {0} AND staabrfch <> 'A')"},
        {"product x free movement",
         &kProdutoEmCorrida,
         "",
         "estoque.mvnovo",
         R"({{"codprd": {0}, "codlcstq": 1, "qtdent": 1}})",
         "Erro ao registrar movimento: Produto não encontrado",
         "SELECT count(*) FROM estoque.mvprd WHERE codprd = {0}"},
        {"product x balance adjustment",
         &kProdutoEmCorrida,
         "",
         "estoque.ajustarsaldo",
         R"({{"codprd": {0}, "codlcstq": 1, "slddesejado": 5}})",
         "Erro ao ajustar saldo: Produto não encontrado",
         "SELECT count(*) FROM estoque.mvprd WHERE codprd = {0}"},
        {"product x inventory count",
         &kProdutoEmCorrida,
         "INSERT INTO estoque.inventario (cod, codemp, codlcstq, status) VALUES ({0}, 1, 2, 'CT')",
         "inventario.lancar",
         R"({{"cod": {0}, "codprd": {0}, "qtde_contada": 3}})",
         "Erro ao lançar item: Produto não encontrado",
         "SELECT count(*) FROM estoque.inventario_item WHERE codprd = {0}"},
        {"product x purchase order line",
         &kProdutoEmCorrida,
         "INSERT INTO compras.cmp (id, idemp, idfrn, status) VALUES ({0}, 1, 6, 'A')",
         "compras.item_inserir",
         R"({{"idcmp": {0}, "idprod": {0}, "qtde": 1, "vlrunit": 2}})",
         "Erro ao inserir item: Produto não encontrado",
         "SELECT count(*) FROM compras.cmpitens WHERE idprod = {0}"},
        {"product x matching a receipt line",
         &kProdutoEmCorrida,
         "INSERT INTO compras.entrada (id, idemp, status, idfrn) VALUES ({0}, 1, 'P', 6);"
         "INSERT INTO compras.entrada_itens (id, identrada, orig_codigo, resolver_status) VALUES ({0}, {0}, 'X{0}', "
         "'PENDING')",
         "entrada.resolver_item",
         R"({{"id": {0}, "identrada": {0}, "codprd": {0}}})",
         "Erro ao resolver item: Produto não encontrado ou ambíguo entre empresas.",
         "SELECT count(*) FROM compras.entrada_itens WHERE codprd = {0}"},
        {"product x NF-e draft item",
         &kProdutoEmCorrida,
         "INSERT INTO nfe.nfe (id, idemp, mod, serie, nnf, situacao) VALUES ({0}, 1, '55', 9, {0}, 'Em Digitação')",
         "nfe.item_inserir",
         R"({{"idnfe": {0}, "idprod": {0}, "qtda": 1, "vunit": 1}})",
         "Erro ao inserir item: Produto não encontrado",
         "SELECT count(*) FROM nfe.nfeprod WHERE idprod = {0}"},
        {"location x stock document",
         &kLocalEmCorrida,
         "",
         "estoque.doccriar",
         R"({{"codlcstq": {0}}})",
         "Erro ao criar documento: Local de estoque não encontrado",
         "SELECT count(*) FROM estoque.entsdaprd WHERE codlcstq = {0}"},
        {"location x inventory",
         &kLocalEmCorrida,
         "",
         "inventario.novo",
         R"({{"codlcstq": {0}}})",
         "Erro ao criar inventário: Local de estoque não encontrado",
         "SELECT count(*) FROM estoque.inventario WHERE codlcstq = {0}"},
        {"location x purchase receipt",
         &kLocalEmCorrida,
         "",
         "entrada.iniciar",
         R"({{"idfrn": 6, "codlocstq": {0}}})",
         "Erro ao iniciar entrada: Local de estoque não encontrado",
         "SELECT count(*) FROM compras.entrada WHERE codlocstq = {0}"},
        {"customer x title",
         &kClienteEmCorrida,
         "",
         "previsao.novo",
         R"({{"tipfav": "C", "idfav": {0}, "idhistp": 3, "idtipdoc": 1, "idcnt": 70, "vlr": 100}})",
         "Erro ao cadastrar previsão: Cliente não encontrado",
         "SELECT count(*) FROM financeiro.tb001 WHERE tipfav = 'C' AND idfav = {0}"},
        {"customer x ledger line",
         &kClienteEmCorrida,
         "",
         "extrato.novo",
         R"({{"tipfav": "C", "idfav": {0}, "idhistp": 3, "idfrmpgto": 1, "idcnt": 70, "vlr": 100}})",
         "Erro ao cadastrar lançamento: Cliente não encontrado",
         "SELECT count(*) FROM financeiro.tb004 WHERE tipfav = 'C' AND idfav = {0}"},
    };
    // Raised before use, so the thirteen cases take codes 601 to 613. A code of its own keeps one
    // case's leftovers out of another's count.
    int cod = 600;
    for (const TCorrida& c : kCorridas) {
        SCOPED_TRACE(c.Nome);
        ++cod;
        // The row has to be committed before the second connection deletes it, because one
        // session's DELETE does not see rows another has not committed.
        Sql(fmt::format(fmt::runtime(c.Registro->Criar), cod));
        if (!c.Preparo.empty()) Sql(fmt::format(fmt::runtime(c.Preparo), cod));
        // The delete holds the row until it commits, as a guarded delete does while it decides.
        std::unique_ptr<TPgConnection> exclusao = Tenant.Connect();
        // Without the COMMIT, PostgreSQL keeps the row locked while other sessions can still read
        // it as present. A write that merely looked the product up would go ahead; one that locks
        // the row has to wait here.
        exclusao->ExecScript("BEGIN; " + fmt::format(fmt::runtime(c.Registro->Apagar), cod));
        // Filled by the thread and read after join(), so it needs no lock of its own. Being
        // declared first, it also outlives the thread.
        ordered_json resposta;
        // The request blocks until the delete commits, and that commit is issued by this thread,
        // so running both on one thread would hang.
        std::thread escrita([&] {
            resposta = Request(std::string(c.Comando), ordered_json::parse(fmt::format(fmt::runtime(c.Dados), cod)));
        });
        // Committing before the write is blocked would only test a row already gone, so the wait
        // fixes the order. It is an EXPECT on purpose: a fatal assertion would return with the
        // thread still joinable, and its destructor would then terminate the whole program.
        EXPECT_TRUE(WaitForRowLockWaiters(*Db, 1));
        // This releases the waiter, which now finds no row. It must come before join(), or the
        // join would never return.
        exclusao->ExecScript("COMMIT");
        escrita.join();
        EXPECT_ANSWER(resposta, "error", std::string(c.Mensagem));
        // Scalar gives text, hence "0". For the finishing case the query adds the movements of the
        // product to the documents no longer in 'A', so a half-done finish fails it as well: 0 + 0
        // is the one passing sum.
        EXPECT_EQ(Scalar(fmt::format(fmt::runtime(c.Restos), cod)), "0");
    }
}

// A guarded delete that finds a reference written first refuses, with no table of the using rows held: the write
// that named the row held it until it committed, and the count sees it.
TEST_F(TExclusaoEmCorrida, ADeleteAfterTheWriteSeesItsReference) {
    // The reverse order of the test above, run in sequence with no second thread: the movement is
    // complete before the delete is asked for.
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome) VALUES (700, 1, 'Produto 700')");
    EXPECT_ANSWER(
        Request("estoque.mvnovo", {{"codprd", 700}, {"codlcstq", 1}, {"qtdent", 1}}),
        "success",
        "Movimento registrado com sucesso"
    );
    const ordered_json r = Request("produto.excluir", {{"cod", 700}, {"permanente", true}});
    // value() with a default turns a missing key into a failed comparison instead of an exception,
    // and the dump shows the real answer.
    EXPECT_EQ(r.value("status", ""), "error") << r.dump();
    // Only the part naming the kind of reference is matched, which leaves the rest of the sentence
    // free to change.
    EXPECT_NE(r.value("message", "").find("movimento(s) de estoque"), std::string::npos) << r.dump();
    // A refusal must also leave the product in place, which the message alone would not prove.
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.prdto WHERE cod = 700"), "1");
}
}  // namespace
