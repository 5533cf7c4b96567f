// A write that names a register row races a permanent delete of that row: the write either holds the row until it
// commits (and the delete waits and counts it) or finds the row gone and writes nothing. A delete waiting for one
// row holds back no writer of another.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

namespace {
// Registers named by the writes, an open order and an open service order of company 1, a register session and the
// company's sales parameters.
constexpr std::string_view kReferenciaCadastros = R"sql(
    INSERT INTO estoque.und (cod, nome) VALUES (7, 'UN');
    INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (61, 1, 'Outro', 7, 'F');
    INSERT INTO geral.clientes (cod, codemp, nome) VALUES (71, 1, 'Tabelado');
    INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (91, 1, 'Expedição');
    INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (92, 1, 91, 'A');
    INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (500, 1, 'A');
    INSERT INTO servico.os (cod, codemp, staos) VALUES (600, 1, 'A');
    INSERT INTO vendas.parametros (idemp) VALUES (1);
)sql";

// A register row the writes name: how it is made again before each case, and how the side deletes it.
struct TReferenciaAlvo {
    const char* Criar;
    const char* Apagar;
};
constexpr TReferenciaAlvo kReferenciaProduto{
    "INSERT INTO estoque.prdto (cod, codemp, nome, codund, multemp) VALUES (60, 1, 'Alvo', 7, 'F')",
    "DELETE FROM estoque.prdto WHERE cod = 60 AND codemp = 1"};
constexpr TReferenciaAlvo kReferenciaCliente{
    "INSERT INTO geral.clientes (cod, codemp, nome, cpf, stafisjrd) VALUES (70, 1, 'Alvo', '52998224725', 'F')",
    "DELETE FROM geral.clientes WHERE cod = 70"};
constexpr TReferenciaAlvo kReferenciaTabela{
    "INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (1, 80, 'Alvo')",
    "DELETE FROM estoque.tbprc WHERE codemp = 1 AND cod = 80"};
constexpr TReferenciaAlvo kReferenciaCaixa{
    "INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (90, 1, 'Alvo')", "DELETE FROM vendas.caixa WHERE cod = 90"};
}  // namespace

class TReferenciaContraExclusao : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        // Every wait here is one the test ends itself.
        FEsperaAnterior = ServerConfig().LockWaitTimeout;
        ServerConfig().LockWaitTimeout = 120;
        Sql(std::string(kReferenciaCadastros));
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    }
    void TearDown() override {
        ServerConfig().LockWaitTimeout = FEsperaAnterior;
        TMasterDb::TearDown();
    }

    int FEsperaAnterior = 0;
};

// The side deletes the row and holds its transaction open; the write is sent, waits for the row, and the side then
// commits: the write answers the register's refusal and nothing it wrote names the row.
TEST_F(TReferenciaContraExclusao, AWriteBehindADeleteFindsTheRowGoneAndWritesNothing) {
    struct TCaso {
        const TReferenciaAlvo* Alvo;
        const char* Comando;
        const char* Dados;
        const char* Mensagem;
        const char* Nomeiam;  // rows naming the deleted row
    };
    const TCaso casos[] = {
        {&kReferenciaProduto,
         "pedido.item_inserir",
         R"({"codvnd": 500, "codprod": 60, "qtde": 1, "vlrunit": 10})",
         "Produto #60 não encontrado — selecione um produto válido na busca",
         "SELECT count(*) FROM vendas.vnditns WHERE codprod = 60"},
        {&kReferenciaProduto,
         "pdv.adicionaritem",
         R"({"codvnd": 500, "codprod": 60, "qtde": 1, "vlrunit": 10})",
         "Erro ao adicionar item: Produto não encontrado",
         "SELECT count(*) FROM vendas.vnditns WHERE codprod = 60"},
        {&kReferenciaProduto,
         "os.itens.salvar",
         R"({"idos": 600, "itens": [{"codprod": 60, "qtde": 1, "vlrunit": 5}]})",
         "Erro ao salvar peças: Produto não encontrado",
         "SELECT count(*) FROM servico.ositens WHERE codprod = 60"},
        {&kReferenciaProduto,
         "os.servicos.salvar",
         R"({"idos": 600, "servicos": [{"codprod": 60, "qtde": 1, "vlrunit": 5}]})",
         "Erro ao salvar serviços: Produto não encontrado",
         "SELECT count(*) FROM servico.ossrv WHERE codprod = 60"},
        {&kReferenciaProduto,
         "produto.salvarpreco",
         R"({"codprd": 60, "vlrprc": 10})",
         "Erro ao salvar preço: Produto não encontrado",
         "SELECT count(*) FROM estoque.prdprc WHERE codprd = 60"},
        {&kReferenciaCliente,
         "pedido.novo",
         R"({"codcli": 70})",
         "Erro ao criar pedido: Cliente não encontrado",
         "SELECT count(*) FROM vendas.vnd WHERE codcli = 70"},
        {&kReferenciaCliente,
         "pedido.alterar",
         R"({"codvnd": 500, "codcli": 70})",
         "Erro ao alterar pedido: Cliente não encontrado",
         "SELECT count(*) FROM vendas.vnd WHERE codcli = 70"},
        {&kReferenciaCliente,
         "pdv.abrirvenda",
         R"({"codcx": 91, "codctrlcx": 92, "codcli": 70})",
         "Erro ao abrir venda: Cliente não encontrado",
         "SELECT count(*) FROM vendas.vnd WHERE codcli = 70"},
        {&kReferenciaCliente,
         "os.novo",
         R"({"codcli": 70, "eqp_dsc": "Notebook"})",
         "Erro ao criar OS: Cliente não encontrado",
         "SELECT count(*) FROM servico.os WHERE codcli = 70"},
        {&kReferenciaCliente,
         "os.alterar",
         R"({"cod": 600, "codcli": 70, "eqp_dsc": "Notebook"})",
         "Erro ao alterar OS: Cliente não encontrado",
         "SELECT count(*) FROM servico.os WHERE codcli = 70"},
        {&kReferenciaCliente,
         "veiculo.salvar",
         R"({"placa": "ABC1D23", "codcli": 70})",
         "Erro ao rotear comando: Cliente não encontrado",
         "SELECT count(*) FROM servico.veiculo WHERE codcli = 70"},
        {&kReferenciaCliente,
         "portal.acesso_salvar",
         R"({"codcli": 70})",
         "Erro no VexaPortal: Cliente não encontrado",
         "SELECT count(*) FROM integracao.portal_acesso WHERE codcli = 70"},
        {&kReferenciaCliente,
         "parametros.salvar",
         R"({"idclientepadrao": 70})",
         "Erro ao salvar parâmetros: Cliente não encontrado",
         "SELECT count(*) FROM vendas.parametros WHERE idclientepadrao = 70"},
        {&kReferenciaCaixa,
         "pdv.abrirvenda",
         R"({"codcx": 90, "codctrlcx": 92})",
         "Erro ao abrir venda: Caixa não encontrado",
         "SELECT count(*) FROM vendas.vnd WHERE codcx = 90"},
        {&kReferenciaTabela,
         "produto.salvarpreco",
         R"({"codprd": 61, "codtbprc": 80, "vlrprc": 10})",
         "Erro ao salvar preço: Tabela de preço não encontrada",
         "SELECT count(*) FROM estoque.prdprc WHERE codtbprc = 80"},
        {&kReferenciaTabela,
         "cliente.alterar",
         R"({"cod": 71, "nome": "Tabelado", "idtbprc": 80})",
         "Erro ao alterar cliente: Tabela de preço não encontrada",
         "SELECT count(*) FROM geral.clientes WHERE idtbprc = 80"},
        {&kReferenciaTabela,
         "pedido.novo",
         R"({"idtbprc": 80})",
         "Erro ao criar pedido: Tabela de preço não encontrada",
         "SELECT count(*) FROM vendas.vnd WHERE idtbprc = 80"},
        {&kReferenciaTabela,
         "os.novo",
         R"({"idtbprc": 80, "eqp_dsc": "Notebook"})",
         "Erro ao criar OS: Tabela de preço não encontrada",
         "SELECT count(*) FROM servico.os WHERE idtbprc = 80"},
        {&kReferenciaTabela,
         "parametros.salvar",
         R"({"idtbprc": 80})",
         "Erro ao salvar parâmetros: Tabela de preço não encontrada",
         "SELECT count(*) FROM vendas.parametros WHERE idtbprc = 80"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(std::string(c.Comando) + " " + c.Dados);
        Sql(c.Alvo->Criar);
        std::unique_ptr<TPgConnection> lado = Tenant.Connect();
        std::unique_ptr<TPgConnection> observador = Tenant.Connect();
        lado->ExecScript(fmt::format("BEGIN; {}", c.Alvo->Apagar));
        ordered_json answer;
        std::thread escrita([&] { answer = Request(c.Comando, ordered_json::parse(c.Dados)); });
        const bool esperou = WaitForRowLockWaiters(*observador, 1);
        lado->ExecScript("COMMIT");
        escrita.join();
        EXPECT_TRUE(esperou);
        EXPECT_ANSWER(answer, "error", c.Mensagem);
        EXPECT_EQ(Scalar(c.Nomeiam), "0");
    }
}

// A price table is named by its code within the written row's company: a sister company's table of that code is
// not this company's, and is refused as missing.
TEST_F(TReferenciaContraExclusao, AWriteNamesOnlyItsOwnCompanysPriceTable) {
    Sql("INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (2, 81, 'Da filial')");
    const struct {
        const char* Comando;
        const char* Dados;
        const char* Mensagem;
    } casos[] = {
        {"produto.salvarpreco",
         R"({"codprd": 61, "codtbprc": 81, "vlrprc": 10})",
         "Erro ao salvar preço: Tabela de preço não encontrada"},
        {"cliente.alterar",
         R"({"cod": 71, "nome": "Tabelado", "idtbprc": 81})",
         "Erro ao alterar cliente: Tabela de preço não encontrada"},
        {"pedido.novo", R"({"idtbprc": 81})", "Erro ao criar pedido: Tabela de preço não encontrada"},
        {"os.novo", R"({"idtbprc": 81, "eqp_dsc": "Notebook"})", "Erro ao criar OS: Tabela de preço não encontrada"},
        {"parametros.salvar", R"({"idtbprc": 81})", "Erro ao salvar parâmetros: Tabela de preço não encontrada"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Comando);
        EXPECT_ANSWER(Request(c.Comando, ordered_json::parse(c.Dados)), "error", c.Mensagem);
    }
    EXPECT_EQ(
        Scalar("SELECT (SELECT count(*) FROM estoque.prdprc) + (SELECT count(*) FROM geral.clientes WHERE idtbprc = 81)"
               " + (SELECT count(*) FROM vendas.vnd WHERE idtbprc = 81)"
               " + (SELECT count(*) FROM servico.os WHERE idtbprc = 81)"
               " + (SELECT count(*) FROM vendas.parametros WHERE idtbprc = 81)"),
        "0"
    );
}

// A delete waiting for its row (a write in flight holds it) holds no table: a line of another product is written
// meanwhile, and the delete is still waiting when it is in.
TEST_F(TReferenciaContraExclusao, ADeleteWaitingForItsRowHoldsBackNoOtherWriter) {
    Sql(kReferenciaProduto.Criar);
    std::unique_ptr<TPgConnection> lado = Tenant.Connect();
    std::unique_ptr<TPgConnection> observador = Tenant.Connect();
    lado->ExecScript("BEGIN; SELECT 1 FROM estoque.prdto WHERE cod = 60 FOR KEY SHARE");
    std::atomic<bool> excluiu{false};
    ordered_json exclusao;
    std::thread excluir([&] {
        exclusao = Request("produto.excluir", {{"cod", 60}, {"permanente", true}});
        excluiu = true;
    });
    ASSERT_TRUE(WaitForRowLockWaiters(*observador, 1));
    const ordered_json linha =
        Request("pdv.adicionaritem", {{"codvnd", 500}, {"codprod", 61}, {"qtde", 1}, {"vlrunit", 2}});
    EXPECT_FALSE(excluiu.load());
    lado->ExecScript("COMMIT");
    excluir.join();
    EXPECT_ANSWER(linha, "success", "Item adicionado com sucesso");
    EXPECT_ANSWER(exclusao, "success", "Produto excluído permanentemente");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.prdto WHERE cod = 60"), "0");
}
