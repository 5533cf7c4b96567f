// Deletes of codes that other rows name, against the shipped schema: each is refused with its own answer and
// deletes nothing, and a delete racing a write that names the row never leaves that write pointing at nothing.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>

#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

namespace {
// Codes of the fixture: every register holds one row that the fixture's rows name.
constexpr std::string_view kCadastros = R"sql(
    INSERT INTO estoque.und (cod, nome) VALUES (7, 'CX'), (18, 'PC');
    INSERT INTO estoque.fbrcant (cod, nome) VALUES (8, 'Acme');
    INSERT INTO tributacao.trib (id, codemp, nome) VALUES (9, 1, 'Revenda');
    INSERT INTO geral.uf (id, cod, nome) VALUES (10, 'SP', 'São Paulo');
    INSERT INTO geral.clientesgrupo (id, idemp, nome) VALUES (11, 1, 'Atacado');
    INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (12, 1, '30 dias'), (13, 1, '60 dias');
    INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (14, 1, 'Depósito');
    INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 15, 'Varejo');
    INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (16, 1, 'Vendido', 7, 'F'),
                                                                           (17, 1, 'Movido', 7, 'F'),
                                                                           (19, 1, 'Documentado', 7, 'F');
    INSERT INTO geral.clientes (cod, codemp, nome) VALUES (32, 1, 'Devedor');
    INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 20, 'Atacado');
    INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (21, 1, 'Balcão'), (22, 1, 'Expedição');
    INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (23, 1, 'Bebidas'), (24, 1, 'Lanches');
)sql";
// Rows that name the codes of kCadastros, so they must be inserted after it. Each reference that a
// message counts occurs once, which is why the expected texts say 1. Two rows belong to company 2
// on purpose: the order naming term 13 and the inactive product naming category 23.
constexpr std::string_view kUsos = R"sql(
    INSERT INTO estoque.prdto (cod, codemp, nome, codund, codtrib, codfbrcant, multemp)
        VALUES (30, 1, 'Usa tudo', 7, 9, 8, 'F');
    INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'São Paulo');
    INSERT INTO geral.clientes (cod, codemp, nome, idgrp) VALUES (31, 1, 'Cliente', 11);
    INSERT INTO vendas.vnd (codemp, codprzpgto) VALUES (1, 12), (2, 13);
    INSERT INTO estoque.prdtosald (codlocstq, stqatual) VALUES (14, 2);
    INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (30, 1, 15, 10);
    INSERT INTO vendas.vnditns (codvnd, codprod) VALUES (NULL, 16);
    INSERT INTO estoque.mvprd (codemp, codprd, qtdent) VALUES (1, 17, 1);
    INSERT INTO estoque.prdto (cod, codemp, nome, codctaprd, staprod, multemp) VALUES (33, 2, 'Inativo', 23, FALSE, 'F');
)sql";

// A refused delete: the whole message, or the prefix when Chave names the table whose key refuses it.
struct TRecusa {
    // Full command name, such as "und.excluir".
    const char* Comando;
    // The request's data as JSON text, parsed just before it is sent.
    const char* Dados;
    // With Chave null this is the complete answer; otherwise it is just the start, and
    // ExpectRefused appends the rest.
    const char* Mensagem;
    // For "Erro ao excluir unidade: " and "prdto" the expected answer is "Erro ao excluir unidade:
    // Registro em uso por outros registros (prdto)".
    const char* Chave;
    // Must select a single row by its code, since the result is compared with the text "1".
    const char* Restam;  // counts the row that must still be there
};
}  // namespace

// Gives each test the kCadastros rows and two helpers: one checks that a delete was refused and
// left its row, the other makes a request collide with an uncommitted write. The rows that refer
// to the codes are left to the tests, because some of them need a code that nothing names yet.
class TCodigosEmUso : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // Loaded for each test anew. The codes are fixed so that the cases can name them in plain
        // JSON and SQL; a test that adds rows has to pick codes not taken here.
        Sql(std::string(kCadastros));
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the tenant-wide registers need the right
    }

    // Checks the answer and the database together: a delete that reports an error but still
    // removed the row fails on the count. The message is compared in full, so a refusal for some
    // other reason does not pass.
    void ExpectRefused(const ordered_json& r, const TRecusa& c) {
        EXPECT_EQ(r["status"], "error") << r.dump();
        // A missing message becomes an empty text and fails as an ordinary mismatch instead of
        // throwing.
        const std::string mensagem = r.value("message", "");
        if (c.Chave) {
            EXPECT_EQ(mensagem, fmt::format("{}Registro em uso por outros registros ({})", c.Mensagem, c.Chave));
        } else {
            EXPECT_EQ(mensagem, c.Mensagem);
        }
        EXPECT_EQ(Scalar(c.Restam), "1");
    }

    // Runs the request while a write is held open in another transaction; once the request waits for it, commits
    // the write.
    ordered_json RequestRacingAnOpenWrite(const std::string& escrita, const char* comando, const char* dados) {
        // Two connections besides the one serving the request: the first keeps its transaction
        // open, the second watches for lock waiters meanwhile.
        std::unique_ptr<TPgConnection> conexao = Tenant.Connect();
        std::unique_ptr<TPgConnection> observador = Tenant.Connect();
        // The script ends without a COMMIT, so the locks taken by the write are held when this
        // call returns. That is what makes the request below wait.
        conexao->ExecScript("BEGIN; " + escrita);
        ordered_json answer;
        // The request blocks until the write ends, so it needs its own thread; called directly, it
        // would keep this function from ever reaching the COMMIT. The lambda captures by
        // reference, so answer and the arguments must outlive the thread, which the join below
        // ensures.
        std::thread remover([&] { answer = Request(comando, ordered_json::parse(dados)); });
        // Waiting for the blocked request makes the overlap certain instead of a matter of timing.
        // A failure is recorded but does not return: the thread still has to be released and
        // joined, since destroying a joinable std::thread ends the program.
        EXPECT_TRUE(WaitForLockWaiters(*observador, 1));
        // Releases the locks. The waiting delete goes on and has to take the newly committed row
        // into account.
        conexao->ExecScript("COMMIT");
        // Must come before the return: only then is answer complete and no longer written by the
        // other thread.
        remover.join();
        return answer;
    }
};

TEST_F(TCodigosEmUso, ACodeInUseIsRefusedAndKept) {
    // Turns the free codes of the fixture into codes in use; the other tests leave this script
    // out.
    Sql(std::string(kUsos));
    // The cases share one database and rely on each refusal keeping its row: manufacturer 8 and
    // category 23 are each tried by two commands, and the second would find nothing if the first
    // had deleted it. Where a table name is given, the refusal comes from that table's key; the
    // other entries spell out the whole text.
    const TRecusa casos[] = {
        {"und.excluir",
         R"({"cod": 7})",
         "Erro ao excluir unidade: ",
         "prdto",
         "SELECT count(*) FROM estoque.und WHERE cod = 7"},
        {"fabrcnt.excluir",
         R"({"cod": 8})",
         "Erro ao excluir fabricante: ",
         "prdto",
         "SELECT count(*) FROM estoque.fbrcant WHERE cod = 8"},
        {"produto.excluirfabricante",
         R"({"cod": 8})",
         "Não é possível excluir: 1 produto(s) vinculado(s) a este fabricante",
         nullptr,
         "SELECT count(*) FROM estoque.fbrcant WHERE cod = 8"},
        // Only an inactive product of the sister company names it.
        {"produto.excluircategoria",
         R"({"cod": 23})",
         "Não é possível excluir: 1 produto(s) vinculado(s) a esta categoria",
         nullptr,
         "SELECT count(*) FROM estoque.ctaprd WHERE cod = 23"},
        {"pdv.excluirgrupo",
         R"({"cod": 23})",
         "Não é possível excluir: 1 produto(s) vinculado(s) a este grupo",
         nullptr,
         "SELECT count(*) FROM estoque.ctaprd WHERE cod = 23"},
        {"trib.excluir",
         R"({"id": 9})",
         "Não é possível excluir: 1 produto(s) usa(m) esta tributação",
         nullptr,
         "SELECT count(*) FROM tributacao.trib WHERE id = 9"},
        {"uf.excluir",
         R"({"id": 10})",
         "Não é possível excluir: UF em uso por outros registros",
         nullptr,
         "SELECT count(*) FROM geral.uf WHERE id = 10"},
        {"clientegrupo.excluir",
         R"({"id": 11})",
         "Erro ao excluir grupo de cliente: ",
         "clientes",
         "SELECT count(*) FROM geral.clientesgrupo WHERE id = 11"},
        {"prazo.excluir",
         R"({"id": 12})",
         "Erro ao excluir: Prazo em uso em 1 pedido(s) — remova o vínculo antes de excluir",
         nullptr,
         "SELECT count(*) FROM financeiro.przpgto WHERE cod = 12"},
        // The guard counts the company's orders; another company's order is refused by the key.
        {"prazo.excluir",
         R"({"id": 13})",
         "Erro ao excluir: ",
         "vnd",
         "SELECT count(*) FROM financeiro.przpgto WHERE cod = 13"},
        {"locestq.excluir",
         R"({"cod": 14})",
         "Não é possível excluir: existem produtos com saldo neste local",
         nullptr,
         "SELECT count(*) FROM estoque.locstq WHERE cod = 14"},
        {"tbprc.excluir",
         R"({"cod": 15})",
         "Não é possível excluir: 1 produto(s) vinculado(s) a esta tabela",
         nullptr,
         "SELECT count(*) FROM estoque.tbprc WHERE cod = 15"},
        {"produto.excluir",
         R"({"cod": 16, "permanente": true})",
         "Produto possui 1 item(ns) em vendas. Use permanente=false para desativá-lo.",
         nullptr,
         "SELECT count(*) FROM estoque.prdto WHERE cod = 16"},
        {"produto.excluir",
         R"({"cod": 17, "permanente": true})",
         "Produto possui 1 movimento(s) de estoque. Use permanente=false para desativá-lo.",
         nullptr,
         "SELECT count(*) FROM estoque.prdto WHERE cod = 17"},
    };
    for (const TRecusa& c : casos) {
        // The data is part of the label because a command can occur twice: prazo.excluir runs for
        // terms 12 and 13, produto.excluir for products 16 and 17.
        SCOPED_TRACE(std::string(c.Comando) + " " + c.Dados);
        ExpectRefused(Request(c.Comando, ordered_json::parse(c.Dados)), c);
    }
}

TEST_F(TCodigosEmUso, AStateCarriesItsMunicipalitiesWhenItsAbbreviationChanges) {
    // The municipality refers to its state by the abbreviation, not by the id, so renaming the
    // state would break the link unless the change is carried over.
    Sql("INSERT INTO geral.muncp (cod, codest, nome) VALUES (3550308, 'SP', 'São Paulo')");
    EXPECT_ANSWER(
        Request("uf.alterar", {{"id", 10}, {"cod", "sx"}, {"nome", "São Paulo"}}), "success", "UF alterada com sucesso"
    );
    // The request sent "sx" in lower case; the municipality must hold the upper-case form, the
    // same text the state is now stored under.
    EXPECT_EQ(Scalar("SELECT codest FROM geral.muncp"), "SX");
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the message begins with this prefix. The rest of the text is left open. No state ZZ exists,
    // which is why the insert is refused.
    EXPECT_EQ(
        Request("muncp.novo", {{"cod", 1}, {"codest", "ZZ"}, {"nome", "Nenhures"}})
            .value("message", "")
            .rfind("Erro ao cadastrar município: ", 0),
        0u
    );
    // The municipality inserted above is still the only one, so the refused request stored
    // nothing.
    EXPECT_EQ(Scalar("SELECT count(*) FROM geral.muncp"), "1");
}

// A write naming the row is held open (its transaction holds the row as the key or the writer's own check takes
// it, or the table lock); the delete waits for it, then counts it or is refused by the key: the write never points
// at nothing.
TEST_F(TCodigosEmUso, ADeleteRacingAWriteLeavesNoDanglingReference) {
    // Pairs a write with the refusal that the delete must give once that write is committed.
    struct TCorrida {
        // Has to take a lock that the delete runs into, or the wait for a lock waiter fails. Some
        // inserts do so by themselves. Others first select the named row FOR KEY SHARE, a
        // PostgreSQL lock that lets other readers of the key through but holds back a delete of
        // the row until the transaction ends.
        const char* Escrita;
        TRecusa Recusa;
    };
    // The writes are committed and stay, so the order of the cases matters. Product 17 must be
    // tried before the later case that adds a second movement of it, or the count would be 2
    // instead of 1. Location 14 gets a document first and a movement afterwards; in the last of
    // its cases both exist, and the movement is the one to be reported.
    const TCorrida casos[] = {
        {"INSERT INTO estoque.prdto (cod, codemp, nome, codund, codtrib) VALUES (40, 1, 'Novo', 7, 9)",
         {"trib.excluir",
          R"({"id": 9})",
          "Não é possível excluir: 1 produto(s) usa(m) esta tributação",
          nullptr,
          "SELECT count(*) FROM tributacao.trib WHERE id = 9"}},
        {"INSERT INTO vendas.vnd (codemp, codprzpgto) VALUES (1, 12)",
         {"prazo.excluir",
          R"({"id": 12})",
          "Erro ao excluir: Prazo em uso em 1 pedido(s) — remova o vínculo antes de excluir",
          nullptr,
          "SELECT count(*) FROM financeiro.przpgto WHERE cod = 12"}},
        {"SELECT 1 FROM estoque.tbprc WHERE cod = 15 FOR KEY SHARE; "
         "INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (16, 1, 15, 10)",
         {"tbprc.excluir",
          R"({"cod": 15})",
          "Não é possível excluir: 1 produto(s) vinculado(s) a esta tabela",
          nullptr,
          "SELECT count(*) FROM estoque.tbprc WHERE cod = 15"}},
        {"INSERT INTO estoque.prdto (cod, codemp, nome, codctaprd, multemp) VALUES (44, 1, 'Lanche', 24, 'F')",
         {"produto.excluircategoria",
          R"({"cod": 24})",
          "Não é possível excluir: 1 produto(s) vinculado(s) a esta categoria",
          nullptr,
          "SELECT count(*) FROM estoque.ctaprd WHERE cod = 24"}},
        {"INSERT INTO estoque.prdtosald (codlocstq, stqatual) VALUES (14, 3)",
         {"locestq.excluir",
          R"({"cod": 14})",
          "Não é possível excluir: existem produtos com saldo neste local",
          nullptr,
          "SELECT count(*) FROM estoque.locstq WHERE cod = 14"}},
        {"SELECT 1 FROM estoque.prdto WHERE cod = 16 FOR KEY SHARE; INSERT INTO vendas.vnditns (codprod) VALUES (16)",
         {"produto.excluir",
          R"({"cod": 16, "permanente": true})",
          "Produto possui 1 item(ns) em vendas. Use permanente=false para desativá-lo.",
          nullptr,
          "SELECT count(*) FROM estoque.prdto WHERE cod = 16"}},
        {"SELECT 1 FROM estoque.prdto WHERE cod = 17 FOR KEY SHARE;"
         "INSERT INTO estoque.mvprd (codemp, codprd, qtdent) VALUES (1, 17, 1)",
         {"produto.excluir",
          R"({"cod": 17, "permanente": true})",
          "Produto possui 1 movimento(s) de estoque. Use permanente=false para desativá-lo.",
          nullptr,
          "SELECT count(*) FROM estoque.prdto WHERE cod = 17"}},
        {"INSERT INTO estoque.entsdaprd (codemp, codlcstq) VALUES (1, 14)",
         {"estoque.locexcluir",
          R"({"cod": 14})",
          "Não é possível excluir: local possui 1 documento(s) de estoque",
          nullptr,
          "SELECT count(*) FROM estoque.locstq WHERE cod = 14"}},
        {"INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent) VALUES (1, 17, 14, 1)",
         {"estoque.locexcluir",
          R"({"cod": 14})",
          "Não é possível excluir: local possui 1 movimento(s) de estoque",
          nullptr,
          "SELECT count(*) FROM estoque.locstq WHERE cod = 14"}},
        {"SELECT 1 FROM estoque.prdto WHERE cod = 19 FOR KEY SHARE;"
         "WITH d AS (INSERT INTO estoque.entsdaprd (codemp) VALUES (1) RETURNING cod) "
         "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd) SELECT cod, 19 FROM d",
         {"produto.excluir",
          R"({"cod": 19, "permanente": true})",
          "Produto possui 1 item(ns) de documento de estoque. Use permanente=false para desativá-lo.",
          nullptr,
          "SELECT count(*) FROM estoque.prdto WHERE cod = 19"}},
        {"SELECT 1 FROM geral.clientes WHERE cod = 32 FOR KEY SHARE;"
         "INSERT INTO financeiro.tb001 (idemp, tiplnc, tipfav, idfav) VALUES (1, 'C', 'C', 32)",
         {"cliente.excluir",
          R"({"cod": 32, "permanente": true})",
          "Cliente possui 1 título(s) financeiro(s) e não pode ser excluído permanentemente. Use permanente=false "
          "para desativá-lo.",
          nullptr,
          "SELECT count(*) FROM geral.clientes WHERE cod = 32"}},
        {"SELECT 1 FROM estoque.tbprc WHERE cod = 20 FOR KEY SHARE; "
         "INSERT INTO geral.clientes (cod, codemp, nome, idtbprc) VALUES (33, 1, 'Tabelado', 20)",
         {"tbprc.excluir",
          R"({"cod": 20})",
          "Não é possível excluir: 1 cliente(s) vinculado(s) a esta tabela",
          nullptr,
          "SELECT count(*) FROM estoque.tbprc WHERE cod = 20"}},
        {"SELECT 1 FROM vendas.caixa WHERE cod = 21 FOR KEY SHARE; "
         "INSERT INTO vendas.vnd (codemp, codcx) VALUES (1, 21)",
         {"caixa.excluir",
          R"({"cod": 21})",
          "Não é possível excluir: caixa possui 1 venda(s)",
          nullptr,
          "SELECT count(*) FROM vendas.caixa WHERE cod = 21"}},
        {"INSERT INTO vendas.ctrlcx (codemp, codcx) VALUES (1, 22)",
         {"caixa.excluir",
          R"({"cod": 22})",
          "Não é possível excluir: caixa possui 1 sessão(ões) de caixa",
          nullptr,
          "SELECT count(*) FROM vendas.caixa WHERE cod = 22"}},
        {"INSERT INTO estoque.prdto (cod, codemp, nome, codund) VALUES (41, 1, 'Peça', 18)",
         {"und.excluir",
          R"({"cod": 18})",
          "Erro ao excluir unidade: ",
          "prdto",
          "SELECT count(*) FROM estoque.und WHERE cod = 18"}},
    };
    for (const TCorrida& c : casos) {
        SCOPED_TRACE(c.Recusa.Comando);
        // ExpectRefused runs after the write is committed and the request has ended, so its count
        // sees the final state of the row.
        ExpectRefused(RequestRacingAnOpenWrite(c.Escrita, c.Recusa.Comando, c.Recusa.Dados), c.Recusa);
    }
}

// A row that only describes the deleted one, written while the delete decides (holding the row, as its writers
// do), is deleted with it.
TEST_F(TCodigosEmUso, ADeleteRacingAWriteOfItsOwnRowsTakesThemAlong) {
    // Two fresh rows that nothing names, so that their permanent deletion can succeed. Product 42
    // still needs unit 7 from the fixture.
    Sql("INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (42, 1, 'Avulso', 7, 'F');"
        "INSERT INTO geral.clientes (cod, codemp, nome) VALUES (43, 1, 'Avulso')");
    // Unlike TCorrida it carries no message: the delete is meant to succeed, so just the status
    // and what is left are checked.
    struct TCorridaPropria {
        // Locks the row itself before adding the price or the address, so the delete has to wait
        // and the new row is committed by the time it goes on.
        const char* Escrita;
        const char* Comando;
        const char* Dados;
        // Adds two counts, so 0 needs both to be gone: a price left behind by a deleted product
        // would give 1.
        const char* Restam;  // the deleted row and what described it
    };
    const TCorridaPropria casos[] = {
        {"SELECT 1 FROM estoque.prdto WHERE cod = 42 FOR KEY SHARE; "
         "INSERT INTO estoque.prdprc (codprd, codemp, vlrprc) VALUES (42, 1, 5)",
         "produto.excluir",
         R"({"cod": 42, "permanente": true})",
         "SELECT (SELECT count(*) FROM estoque.prdto WHERE cod = 42) + "
         "(SELECT count(*) FROM estoque.prdprc WHERE codprd = 42)"},
        {"SELECT 1 FROM geral.clientes WHERE cod = 43 FOR KEY SHARE; "
         "INSERT INTO geral.clientesend (codcli, endrco) VALUES (43, 'Rua A')",
         "cliente.excluir",
         R"({"cod": 43, "permanente": true})",
         "SELECT (SELECT count(*) FROM geral.clientes WHERE cod = 43) + "
         "(SELECT count(*) FROM geral.clientesend WHERE codcli = 43)"},
    };
    for (const TCorridaPropria& c : casos) {
        SCOPED_TRACE(c.Comando);
        // If the delete settled which rows to remove before waiting, it would miss the one
        // committed meanwhile; that row would either block the delete or be left without its
        // owner.
        const ordered_json r = RequestRacingAnOpenWrite(c.Escrita, c.Comando, c.Dados);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(Scalar(c.Restam), "0");
    }
}

// Every table that names a location, a product, a customer, a price table or a cash register keeps it from a permanent
// delete: the refusal names what was found and nothing is deleted; a row nothing names is deleted, with the rows
// that only describe it (prices, bar codes, addresses, contacts, limits, rules) and no one else's.
TEST_F(TCodigosEmUso, EveryTableThatNamesARegisterRowKeepsIt) {
    // One register and the command that deletes from it, as format patterns. The loops below fill
    // in a fresh code, so a single set of patterns serves many cases.
    struct TRegistro {
        const char* Cadastro;  // {0}: the row's code
        const char* Comando;
        // The JSON braces are doubled because the text goes through fmt: with code 501, the
        // location's pattern becomes {"cod": 501}.
        const char* Dados;
        // The number 1 is part of the pattern, since each case writes exactly one row that names
        // the code. The placeholder takes the words that follow it.
        const char* Recusa;  // {}: the count and what it counts
        // Counts the row itself: 1 after a refusal, 0 after the delete of a row that nothing
        // names.
        const char* Restam;
        // Rows that only describe the row, and another row's that must stay; Descrevem counts "own/others".
        const char* Descricao = nullptr;
        // Gives one text such as "3/3". The delete must bring the part before the slash to 0 and
        // leave the part after it as it was. Set it together with Descricao, which decides whether
        // this query is run.
        const char* Descrevem = nullptr;
    };
    // Deletes a location through estoque.locexcluir. It has no Descricao, so the checks on
    // describing rows are skipped for it.
    constexpr TRegistro kLocal{
        "INSERT INTO estoque.locstq (cod, codemp, nome) VALUES ({0}, 1, 'Local')",
        "estoque.locexcluir",
        R"({{"cod": {0}}})",
        "Não é possível excluir: local possui 1 {}",
        "SELECT count(*) FROM estoque.locstq WHERE cod = {0}"};
    // The same location rows, reached through the second command that deletes them. Sharing the
    // other patterns holds both commands to the same refusal text.
    constexpr TRegistro kLocalCadastro{kLocal.Cadastro, "locestq.excluir", kLocal.Dados, kLocal.Recusa, kLocal.Restam};
    // Descricao adds three own rows that must go (two prices of company 1 and a bar code) and
    // three that must stay (company 2's price, and a price and a bar code of product 16). Bar
    // codes carry a NULL company in the query; IS DISTINCT FROM counts NULL as different from 2,
    // whereas a plain <> would leave the bar code out of the count.
    constexpr TRegistro kProduto{
        "INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES ({0}, 1, 'Produto', 7, 'F')",
        "produto.excluir",
        R"({{"cod": {0}, "permanente": true}})",
        "Produto possui 1 {}. Use permanente=false para desativá-lo.",
        "SELECT count(*) FROM estoque.prdto WHERE cod = {0}",
        "INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES ({0}, 1, NULL, 5), ({0}, 1, 15, 6), "
        "({0}, 2, NULL, 7), (16, 1, NULL, 8); "
        "INSERT INTO estoque.prdto_codbrras (codprd, codbrras) VALUES ({0}, '789{0}'), (16, '78916')",
        // Company 2's price of the code is not the deleting session's to write: it stays.
        "SELECT count(*) FILTER (WHERE codprd = {0} AND codemp IS DISTINCT FROM 2) || '/' || "
        "count(*) FILTER (WHERE codprd <> {0} OR codemp = 2) "
        "FROM (SELECT codprd, codemp FROM estoque.prdprc "
        "UNION ALL SELECT codprd, NULL::integer FROM estoque.prdto_codbrras) d"};
    // Adds an address, a phone and a credit limit for the new customer and the same for customer
    // 32 of the fixture. These rows count as "3/3" before the delete and must count as "0/3" after
    // it.
    constexpr TRegistro kCliente{
        "INSERT INTO geral.clientes (cod, codemp, nome) VALUES ({0}, 1, 'Cliente')",
        "cliente.excluir",
        R"({{"cod": {0}, "permanente": true}})",
        "Cliente possui 1 {} e não pode ser excluído permanentemente. Use permanente=false para desativá-lo.",
        "SELECT count(*) FROM geral.clientes WHERE cod = {0}",
        "INSERT INTO geral.clientesend (codcli, endrco) VALUES ({0}, 'Rua A'), (32, 'Rua B'); "
        "INSERT INTO geral.clientestel (codcli, numtel) VALUES ({0}, '5550000'), (32, '5551111'); "
        "INSERT INTO geral.clientes_limite (codcli, limite_credito) VALUES ({0}, 100), (32, 200)",
        "SELECT count(*) FILTER (WHERE codcli = {0}) || '/' || count(*) FILTER (WHERE codcli <> {0}) "
        "FROM (SELECT codcli FROM geral.clientesend UNION ALL SELECT codcli FROM geral.clientestel "
        "UNION ALL SELECT codcli FROM geral.clientes_limite) d"};
    // Two companies can use the same table code, so Descricao adds a rule for company 1 and one
    // for company 2 under that code. The count goes from "1/1" to "0/1": the delete of company 1
    // must not reach the other company's rule.
    constexpr TRegistro kTabela{
        "INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, {0}, 'Tabela')",
        "tbprc.excluir",
        R"({{"cod": {0}}})",
        "Não é possível excluir: 1 {} a esta tabela",
        "SELECT count(*) FROM estoque.tbprc WHERE cod = {0}",
        "INSERT INTO estoque.tbprcfrml (codemp, idtbprc) VALUES (1, {0}), (2, {0})",
        "SELECT count(*) FILTER (WHERE codemp = 1) || '/' || count(*) FILTER (WHERE codemp <> 1) "
        "FROM estoque.tbprcfrml WHERE idtbprc = {0}"};
    // Nothing describes a cash register here, so it has no Descricao and its successful delete is
    // judged by the status and the row count.
    constexpr TRegistro kCaixa{
        "INSERT INTO vendas.caixa (cod, codemp, nome) VALUES ({0}, 1, 'Caixa')",
        "caixa.excluir",
        R"({{"cod": {0}}})",
        "Não é possível excluir: caixa possui 1 {}",
        "SELECT count(*) FROM vendas.caixa WHERE cod = {0}"};
    // The request names the key "id", while the column it is stored in is cod.
    constexpr TRegistro kPrazo{
        "INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES ({0}, 1, 'Prazo')",
        "prazo.excluir",
        R"({{"id": {0}}})",
        "Erro ao excluir: Prazo em uso em 1 {} — remova o vínculo antes de excluir",
        "SELECT count(*) FROM financeiro.przpgto WHERE cod = {0}"};
    // One place that can name a row: the register it belongs to, the write that creates the
    // reference and the words with which the refusal must report it.
    struct TUso {
        // Points to one of the constants above, which live as long as the test body.
        const TRegistro* Registro;
        // The placeholder is numbered so that the code can appear several times in one statement,
        // for instance as the new row's own id and as the product it names.
        const char* Escrita;  // {0}: the row's code
        // Goes into the placeholder of Recusa: "venda(s)" for a cash register gives "Não é
        // possível excluir: caixa possui 1 venda(s)".
        const char* Conta;
    };
    // The rows pile up from case to case, and some cases build on it. The receiving divergence
    // takes the lowest id in compras.entrada, so the location cases that insert a purchase entry
    // must stay before it. The parameters table accepts one row per company, hence the ON CONFLICT
    // clauses: a later case points the existing row to its own code instead of failing on a
    // duplicate.
    const TUso casos[] = {
        {&kLocal,
         "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent) VALUES (1, 17, {0}, 1)",
         "movimento(s) de estoque"},
        {&kLocal,
         "INSERT INTO estoque.entsdaprd (codemp, codlcstq, staabrfch) VALUES (1, {0}, 'A')",
         "documento(s) de estoque"},
        {&kLocal, "INSERT INTO estoque.inventario (codemp, codlcstq, status) VALUES (1, {0}, 'RA')", "inventário(s)"},
        {&kLocal, "INSERT INTO compras.entrada (idemp, codlocstq) VALUES (1, {0})", "entrada(s) de compra"},
        {&kLocalCadastro,
         "INSERT INTO estoque.entsdaprd (codemp, codlcstq, staabrfch) VALUES (1, {0}, 'A')",
         "documento(s) de estoque"},
        {&kLocalCadastro,
         "INSERT INTO estoque.inventario (codemp, codlcstq, status) VALUES (1, {0}, 'RA')",
         "inventário(s)"},
        {&kLocalCadastro, "INSERT INTO compras.entrada (idemp, codlocstq) VALUES (1, {0})", "entrada(s) de compra"},
        {&kLocal, "INSERT INTO servico.os_item (idos, codloc_estq) VALUES (1, {0})", "item(ns) de ordem de serviço"},
        {&kLocalCadastro,
         "INSERT INTO vendas.parametros (idemp, idlcstq) VALUES (1, {0}) "
         "ON CONFLICT (idemp) DO UPDATE SET idlcstq = EXCLUDED.idlcstq",
         "parâmetro(s) comercial(is) que o usam como padrão"},
        {&kLocal,
         "INSERT INTO vendas.parametros (idemp, idlcstq) VALUES (1, {0}) "
         "ON CONFLICT (idemp) DO UPDATE SET idlcstq = EXCLUDED.idlcstq",
         "parâmetro(s) comercial(is) que o usam como padrão"},
        {&kProduto, "INSERT INTO vendas.vnditns (codprod) VALUES ({0})", "item(ns) em vendas"},
        {&kProduto, "INSERT INTO estoque.mvprd (codemp, codprd, qtdent) VALUES (1, {0}, 1)", "movimento(s) de estoque"},
        {&kProduto,
         "WITH d AS (INSERT INTO estoque.entsdaprd (codemp) VALUES (1) RETURNING cod) "
         "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd) SELECT cod, {0} FROM d",
         "item(ns) de documento de estoque"},
        {&kProduto,
         "WITH i AS (INSERT INTO estoque.inventario (codemp, codlcstq) VALUES (1, 14) RETURNING cod) "
         "INSERT INTO estoque.inventario_item (codinventario, codprd) SELECT cod, {0} FROM i",
         "item(ns) de inventário"},
        {&kProduto,
         "INSERT INTO estoque.reserva_pedido (idpedido, idemp, codprd) VALUES (1, 1, {0})",
         "reserva(s) de pedido"},
        {&kProduto, "INSERT INTO servico.ositens (idos, codprod) VALUES (1, {0})", "peça(s) em ordens de serviço"},
        {&kProduto, "INSERT INTO servico.ossrv (idos, codprod) VALUES (1, {0})", "serviço(s) em ordens de serviço"},
        {&kProduto,
         "INSERT INTO compras.cmpitens (id, idcmp, idprod) VALUES ({0}, 1, {0})",
         "item(ns) de pedido de compra"},
        {&kProduto, "INSERT INTO compras.cotcaoitens (idcotcao, idprod) VALUES (1, {0})", "item(ns) de cotação"},
        {&kProduto,
         "INSERT INTO compras.entrada_itens (identrada, codprd) VALUES (1, {0})",
         "item(ns) de entrada de compra"},
        {&kProduto,
         "WITH n AS (INSERT INTO nfe.nfe (idemp) VALUES (1) RETURNING id) "
         "INSERT INTO nfe.nfeprod (idnfe, idprod) SELECT id, {0} FROM n",
         "item(ns) de nota fiscal"},
        {&kProduto, "INSERT INTO servico.os_item (idos, codprod) VALUES (1, {0})", "item(ns) de ordem de serviço"},
        {&kProduto, "INSERT INTO servico.os_item (idos, codprd) VALUES (1, {0})", "item(ns) de ordem de serviço"},
        {&kProduto,
         "INSERT INTO compras.divergencia_recebimento (idemp, idcmp, identrada, codprd, tipo) "
         "VALUES (1, 1, (SELECT min(id) FROM compras.entrada), {0}, 'QUANTIDADE')",
         "divergência(s) de recebimento"},
        {&kCliente, "INSERT INTO vendas.vnd (codemp, codcli) VALUES (1, {0})", "venda(s)"},
        {&kCliente,
         "INSERT INTO financeiro.tb001 (idemp, tiplnc, tipfav, idfav) VALUES (1, 'C', 'C', {0})",
         "título(s) financeiro(s)"},
        {&kCliente,
         "INSERT INTO financeiro.tb004 (idemp, tiplnc, tipfav, idfav) VALUES (1, 'C', 'C', {0})",
         "lançamento(s) financeiro(s)"},
        {&kCliente,
         "INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc) VALUES (1, '{0}', 'F', 10, 5)",
         "cobrança(s) programada(s)"},
        // Read as the customer's number, zeros and spaces aside.
        {&kCliente,
         "INSERT INTO financeiro.tb_cobranca_prog (idemp, idfav, tipfav, vlr, diavnc) VALUES (1, ' 0{0} ', 'C', 10, 5)",
         "cobrança(s) programada(s)"},
        {&kCliente, "INSERT INTO servico.os (codemp, codcli) VALUES (1, {0})", "ordem(ns) de serviço"},
        {&kCliente, "INSERT INTO servico.veiculo (codemp, placa, codcli) VALUES (1, 'ABC{0}', {0})", "veículo(s)"},
        {&kCliente,
         "INSERT INTO vendas.extrcx (codemp, codctrlcx, codcli) VALUES (1, 1, {0})",
         "lançamento(s) de caixa"},
        {&kCliente,
         "INSERT INTO integracao.portal_acesso (idemp, senha_salt, senha_hash, usuario, codcli) "
         "VALUES (1, 's', 'h', 'u{0}', {0})",
         "acesso(s) ao portal"},
        {&kCliente,
         "INSERT INTO vendas.parametros (idemp, idclientepadrao) VALUES (1, {0}) "
         "ON CONFLICT (idemp) DO UPDATE SET idclientepadrao = EXCLUDED.idclientepadrao",
         "parâmetro(s) comercial(is) que o usam como padrão"},
        {&kCliente,
         "INSERT INTO geral.clientescrd (idcli, vlr, tipcd) VALUES ({0}, 50, 'C')",
         "lançamento(s) de crédito"},
        {&kTabela,
         "INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc) VALUES (16, 1, {0}, 10)",
         "produto(s) vinculado(s)"},
        {&kTabela,
         "INSERT INTO geral.clientes (cod, codemp, nome, idtbprc) VALUES ({0}, 1, 'Tabelado', {0})",
         "cliente(s) vinculado(s)"},
        {&kTabela, "INSERT INTO vendas.vnd (codemp, idtbprc) VALUES (1, {0})", "venda(s) e pedido(s) vinculado(s)"},
        {&kTabela, "INSERT INTO servico.os (codemp, idtbprc) VALUES (1, {0})", "ordem(ns) de serviço vinculada(s)"},
        {&kTabela,
         "INSERT INTO vendas.parametros (idemp, idtbprc) VALUES (1, {0}) "
         "ON CONFLICT (idemp) DO UPDATE SET idtbprc = EXCLUDED.idtbprc",
         "parâmetro(s) de venda vinculado(s)"},
        {&kPrazo, "INSERT INTO vendas.vnd (codemp, codprzpgto) VALUES (1, {0})", "pedido(s)"},
        {&kPrazo, "INSERT INTO servico.os (codemp, codprzpgto) VALUES (1, {0})", "ordem(ns) de serviço"},
        // A register of another company naming the term keeps it as well: nothing else would.
        {&kPrazo,
         "INSERT INTO geral.clientes (cod, codemp, nome, codprzpgto) VALUES ({0}, 2, 'Filial', {0})",
         "cliente(s)"},
        {&kPrazo,
         "INSERT INTO vendas.parametros (idemp, codprzpgto) VALUES (2, {0}) "
         "ON CONFLICT (idemp) DO UPDATE SET codprzpgto = EXCLUDED.codprzpgto",
         "parâmetro(s) comercial(is)"},
        {&kPrazo,
         "INSERT INTO estoque.tbprcfrml (codemp, idtbprc, idprzpgto) VALUES (1, 15, {0})",
         "regra(s) de tabela de preço"},
        {&kCaixa, "INSERT INTO vendas.ctrlcx (codemp, codcx) VALUES (1, {0})", "sessão(ões) de caixa"},
        {&kCaixa, "INSERT INTO vendas.vnd (codemp, codcx) VALUES (1, {0})", "venda(s)"},
    };
    // Starts well above the codes of the fixture, which end at 43. It keeps growing through both
    // loops, so no two rows share a code.
    int cod = 500;
    for (const TUso& c : casos) {
        const TRegistro& reg = *c.Registro;
        // The increment sits inside this trace message, and the statements below depend on it.
        // Without it, the next case would insert a row under a code already taken.
        SCOPED_TRACE(fmt::format("{} {}", reg.Comando, fmt::format(fmt::runtime(c.Escrita), ++cod)));
        // The row has to exist before the write that names it, since that write may be checked by
        // a key.
        Sql(fmt::format(fmt::runtime(reg.Cadastro), cod));
        Sql(fmt::format(fmt::runtime(c.Escrita), cod));
        // The patterns come from a table, so fmt is told to check them at run time. Formatting
        // also turns the doubled braces into the single ones that the JSON parser expects.
        const ordered_json r = Request(reg.Comando, ordered_json::parse(fmt::format(fmt::runtime(reg.Dados), cod)));
        // Comparing the full text proves that the refusal came from the table written just now and
        // not from another check.
        EXPECT_ANSWER(r, "error", fmt::format(fmt::runtime(reg.Recusa), c.Conta));
        // The refusal must not have removed the row, which can be found by its code alone.
        EXPECT_EQ(Scalar(fmt::format(fmt::runtime(reg.Restam), cod)), "1");
    }
    // The opposite check: with nothing naming the row, the same commands must succeed. It guards
    // against a refusal that looks too widely, for example at the rows of another company.
    for (const TRegistro* reg : {&kLocal, &kLocalCadastro, &kProduto, &kCliente, &kTabela, &kCaixa, &kPrazo}) {
        SCOPED_TRACE(fmt::format("{} of a row nothing names", reg->Comando));
        // Takes the next code here, and the rest of the body uses it.
        Sql(fmt::format(fmt::runtime(reg->Cadastro), ++cod));
        // Another company's rows name a table of that company's own with the same code.
        if (reg == &kTabela)
            Sql(fmt::format(
                "INSERT INTO geral.clientes (cod, codemp, nome, idtbprc) VALUES ({0}, 2, 'Filial', {0}); "
                "INSERT INTO vendas.vnd (codemp, idtbprc) VALUES (2, {0})",
                cod
            ));
        // Stays empty for registers without describing rows, where it is not used.
        std::string outras;
        if (reg->Descricao) {
            Sql(fmt::format(fmt::runtime(reg->Descricao), cod));
            // Counted after the inserts and before the delete, because the rows of others include
            // what earlier cases left behind, so their number is not fixed.
            const std::string antes = Scalar(fmt::format(fmt::runtime(reg->Descrevem), cod));
            // Keeps the slash and what follows it: "3/3" leaves "/3", which the last check
            // completes to "0/3".
            outras = antes.substr(antes.find('/'));
        }
        const ordered_json r = Request(reg->Comando, ordered_json::parse(fmt::format(fmt::runtime(reg->Dados), cod)));
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        // A success answer is not enough, as the command may also just deactivate the row; the
        // count shows that it is really gone.
        EXPECT_EQ(Scalar(fmt::format(fmt::runtime(reg->Restam), cod)), "0");
        if (reg->Descricao) {
            // One comparison covers both sides: a describing row left behind changes the 0, and a
            // row of someone else that was deleted changes the part after the slash.
            EXPECT_EQ(Scalar(fmt::format(fmt::runtime(reg->Descrevem), cod)), "0" + outras);
        }
    }
}
