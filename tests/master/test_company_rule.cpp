// One company rule for every family: a user of companies 1 and 2 sees and names only rows of those companies or
// rows shared across companies; a row of company 3 (another group) reads as a missing one and cannot be named.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/MasterDb.hpp"

namespace {
class TCompanyRule : public TMasterDb {
protected:
    // One md5 over every row of the tables a write could touch: equal before and after means nothing was written.
    std::string TablesFingerprint(std::initializer_list<std::string_view> tables) {
        std::string sql = "SELECT md5(concat_ws('|'";
        for (std::string_view t : tables) {
            sql += ", (SELECT string_agg(t::text, ',' ORDER BY t::text) FROM ";
            sql += t;
            sql += " t)";
        }
        return Scalar(sql + "))");
    }
    void SetUp() override {
        TMasterDb::SetUp();
        // Company 3's registers, all numbered 900; customer 901 is company 3's but shared with every company.
        Sql(R"sql(
            INSERT INTO geral.clientes (cod, codemp, nome, cpf, cmpemp)
            VALUES (900, 3, 'Outro Cliente', '11122233344', FALSE), (901, 3, 'Outro Compartilhado', '55566677788', TRUE);
            INSERT INTO geral.frndor (cod, codemp, nome, cmpemp) VALUES (900, 3, 'Outro Fornecedor', FALSE);
            INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (3, 900, 'Outro Técnico');
            INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (3, 900, 'Outro Produto');
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (900, 3, 'Outro Local');
            INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (900, 3, 'Outro Caixa');
            INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (900, 3, 900, 'A', now());
            INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (900, 3, 'Outro Prazo');
            INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (3, 900, 'Outra Tabela');
            INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (900, 3, 'Outro Tipo');
            INSERT INTO vendas.tipvnd (id, idemp, nome) VALUES (900, 3, 'Outro Tipo de Venda');
            INSERT INTO geral.clientesgrupo (id, idemp, nome) VALUES (900, 3, 'Outro Grupo');
            INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (900, 3, 'Outra Conta');
            INSERT INTO contabilidade.histpad (cod, idemp, nome) VALUES (900, 3, 'Outro Histórico');
            INSERT INTO financeiro.ccusto (codemp, cod, nome) VALUES (3, 900, 'Outro Centro');
            INSERT INTO tributacao.trib (id, codemp, nome) VALUES (900, 3, 'Outra Tributação');
            INSERT INTO servico.os (cod, codemp, idos, codcli, codfun, eqp_dsc, eqp_serieplc, dtalnc)
            VALUES (900, 3, 900, 900, 900, 'Outro Equipamento', 'OUT9000', now());
            INSERT INTO financeiro.tb_cobranca_prog (id, idemp, idfav, tipfav, vlr, diavnc, ativo)
            VALUES (900, 3, '900', 'C', 10, 5, 'S');
            INSERT INTO estoque.mvprd (cod, codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (900, 3, 900, 900, 1, 0);
            INSERT INTO auditoria.aprovacao (id, idemp, entidade, tipo, solicitado_por, status)
            VALUES (900, 3, 'pedido', 'DESCONTO', 2, 'PENDENTE');
        )sql");
        // The ledger's writes need its permission; the refusals here are the references'.
        Sql("INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('FIN_EXTRATO', 1, TRUE)");
    }

    // Every text of the answer, so a test can tell whether company 3's names or documents leaked into it.
    static bool Mentions(const ordered_json& answer, std::string_view text) {
        return answer.dump().find(text) != std::string::npos;
    }
};

TEST_F(TCompanyRule, ReadsOfAnotherGroupsRowsAnswerAsMissing) {
    struct TCase {
        std::string_view Command;
        ordered_json Data;
    };
    const TCase cases[] = {
        {"cliente.obter", {{"cod", 900}}},
        {"clientegrupo.obter", {{"id", 900}}},
        {"caixa.obter", {{"cod", 900}}},
        {"caixa.extrato", {{"codctrlcx", 900}}},
        {"cobrancapix.obter", {{"id", 900}}},
        {"cobrancapix.listar", {{"ativo", "T"}}},
        {"cobrancapix.buscarcliente", {{"busca", "Outro"}}},
        {"estoque.mvobter", {{"cod", 900}}},
        {"lookup.buscarporid", {{"entity", "cliente"}, {"id", 900}}},
        {"lookup.buscarporid", {{"entity", "produto"}, {"id", 900}}},
        {"lookup.buscarporid", {{"entity", "fornecedor"}, {"id", 900}}},
        {"lookup.buscarporid", {{"entity", "tecnico"}, {"id", 900}}},
        {"lookup.buscarporid", {{"entity", "os"}, {"id", 900}}},
        {"lookup.buscarporid", {{"entity", "veiculo"}, {"id", 900}}},
        {"lookup.buscar", {{"entity", "cliente"}, {"texto", "Outro"}}},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Outro"}}},
        {"lookup.buscar", {{"entity", "fornecedor"}, {"texto", "Outro"}}},
        {"lookup.buscar", {{"entity", "os"}, {"texto", "Outro"}}},
        {"lookup.buscar", {{"entity", "veiculo"}, {"texto", "OUT"}}},
        {"lookup.dashboard", {{"entity", "cliente"}, {"id", 900}}},
        {"lookup.recentes", {{"entity", "cliente"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Command) + " " + c.Data.dump());
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_FALSE(Mentions(r, "Outro Cliente")) << r.dump();
        EXPECT_FALSE(Mentions(r, "11122233344")) << r.dump();
        for (const std::string_view name :
             {"Outro Grupo",
              "Outro Caixa",
              "Outro Produto",
              "Outro Fornecedor",
              "Outro Técnico",
              "Outro Equipamento",
              "OUT9000",
              "\"id\":900",
              "\"cod\":900",
              "\"total_os\":1"})
            EXPECT_FALSE(Mentions(r, name)) << name << " in " << r.dump();
    }
    // By key, the missing row's own answer.
    EXPECT_ANSWER(Request("clientegrupo.obter", {{"id", 900}}), "error", "Grupo de cliente não encontrado");
    EXPECT_ANSWER(Request("caixa.extrato", {{"codctrlcx", 900}}), "error", "Sessão de caixa não encontrada");
    EXPECT_ANSWER(Request("cobrancapix.obter", {{"id", 900}}), "error", "Configuração de cobrança não encontrada");
}

TEST_F(TCompanyRule, SharedRowsOfAnotherCompanyAreSeen) {
    EXPECT_EQ(Request("cliente.obter", {{"cod", 901}})["status"], "success");
    EXPECT_TRUE(Mentions(Request("lookup.buscarporid", {{"entity", "cliente"}, {"id", 901}}), "Outro Compartilhado"));
    EXPECT_TRUE(Mentions(Request("lookup.buscar", {{"entity", "cliente"}, {"texto", "Outro"}}), "Outro Compartilhado"));
    EXPECT_TRUE(Mentions(Request("cobrancapix.buscarcliente", {{"busca", "Outro"}}), "Outro Compartilhado"));
}

TEST_F(TCompanyRule, WritesNamingAnotherGroupsRowsAreRefusedAndWriteNothing) {
    Sql(R"sql(
        INSERT INTO geral.clientes (cod, codemp, nome) VALUES (10, 1, 'Cliente Daqui');
        INSERT INTO financeiro.tb002 (id, idemp, nome) VALUES (10, 1, 'Conta Daqui');
        INSERT INTO contabilidade.histpad (cod, idemp, nome) VALUES (10, 1, 'Histórico Daqui');
        INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (1, 10, 'Produto Daqui');
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (10, 1, 'Local Daqui');
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (77, 1, 'A');
        INSERT INTO nfe.distribuicao_documentos (id, idemp, chave) VALUES (900, 3, 'OUTRA');
    )sql");
    const ordered_json titulo = {
        {"idfav", 10},
        {"tipfav", "C"},
        {"idhistp", 10},
        {"idtipdoc", 1},
        {"idcnt", 10},
        {"vlr", 50.0},
        {"dtavnc", "2026-12-20"}};
    const auto with = [](ordered_json base, const ordered_json& extra) {
        base.update(extra);
        return base;
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;
        std::string_view Refusal;  // the register's own "not found", after the action's prefix
        std::string_view Count;    // what must not change
    };
    const TCase cases[] = {
        {"pedido.novo", {{"codcli", 900}}, "Cliente não encontrado", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo", {{"codfun", 900}}, "Colaborador não encontrado", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo", {{"idtbprc", 900}}, "Tabela de preço não encontrada", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo", {{"codprzpgto", 900}}, "Prazo de pagamento não encontrado", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo", {{"idtipdoc", 900}}, "Tipo de documento não encontrado", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo", {{"idtipvnd", 900}}, "Tipo de venda não encontrado", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.alterar",
         {{"codvnd", 77}, {"codcli", 900}},
         "Cliente não encontrado",
         "SELECT count(*) FROM vendas.vnd WHERE codcli IS NOT NULL"},
        {"pedido.item_inserir",
         {{"codvnd", 77}, {"codprod", 900}, {"qtde", 1}},
         "Produto #900 não encontrado",
         "SELECT count(*) FROM vendas.vnditns"},
        {"cobrancapix.novo",
         {{"idfav", "900"}, {"tipfav", "C"}, {"vlr", 10}, {"diavnc", 5}},
         "Cliente não encontrado",
         "SELECT count(*) FROM financeiro.tb_cobranca_prog"},
        {"cobrancapix.novo",
         {{"idfav", "10"}, {"tipfav", "C"}, {"vlr", 10}, {"diavnc", 5}, {"idcnt", "900"}},
         "Conta financeira não encontrada",
         "SELECT count(*) FROM financeiro.tb_cobranca_prog"},
        {"compras.novo", {{"idfrn", 900}}, "Fornecedor não encontrado", "SELECT count(*) FROM compras.cmp"},
        // A fraction, a Boolean or a list names no row: refused, never read as none and written as none.
        {"compras.novo", {{"idfrn", 10.5}}, "Valor inválido em \"idfrn\"", "SELECT count(*) FROM compras.cmp"},
        {"pedido.novo", {{"codcli", true}}, "Valor inválido em \"codcli\"", "SELECT count(*) FROM vendas.vnd"},
        {"pedido.novo",
         {{"idtbprc", ordered_json::array({10})}},
         "Valor inválido em \"idtbprc\"",
         "SELECT count(*) FROM vendas.vnd"},
        {"os.novo",
         {{"codcli", 900}, {"eqp_dsc", "Motor"}},
         "Cliente não encontrado",
         "SELECT count(*) FROM servico.os"},
        {"os.novo",
         {{"codcli", 10}, {"codfun", 900}, {"eqp_dsc", "Motor"}},
         "Colaborador não encontrado",
         "SELECT count(*) FROM servico.os"},
        {"pdv.abrirvenda",
         {{"codcx", 900}, {"codctrlcx", 900}},
         "Caixa não encontrado",
         "SELECT count(*) FROM vendas.vnd"},
        {"estoque.mvnovo",
         {{"codprd", 900}, {"codlcstq", 10}, {"qtdent", 1}},
         "Produto não encontrado",
         "SELECT count(*) FROM estoque.mvprd"},
        {"estoque.mvnovo",
         {{"codprd", 10}, {"codlcstq", 900}, {"qtdent", 1}},
         "Local de estoque não encontrado",
         "SELECT count(*) FROM estoque.mvprd"},
        {"previsao.novo",
         with(titulo, {{"idfav", 900}}),
         "Cliente não encontrado",
         "SELECT count(*) FROM financeiro.tb001"},
        {"previsao.novo",
         with(titulo, {{"idfav", 900}, {"tipfav", "F"}}),
         "Fornecedor não encontrado",
         "SELECT count(*) FROM financeiro.tb001"},
        {"previsao.novo",
         with(titulo, {{"idcnt", 900}}),
         "Conta financeira não encontrada",
         "SELECT count(*) FROM financeiro.tb001"},
        {"previsao.novo",
         with(titulo, {{"idhistp", 900}}),
         "Histórico padrão não encontrado",
         "SELECT count(*) FROM financeiro.tb001"},
        {"extrato.novo",
         with(titulo, {{"idfrmpgto", 1}, {"idccusto", 900}}),
         "Centro de custo não encontrado",
         "SELECT count(*) FROM financeiro.tb004"},
        {"veiculo.salvar",
         {{"placa", "ABC1D23"}, {"codcli", 900}},
         "Cliente não encontrado",
         "SELECT count(*) FROM servico.veiculo"},
        {"produto.novo",
         {{"nome", "Produto Daqui"}, {"codund", 1}, {"codtrib", 900}},
         "Tributação não encontrada",
         "SELECT count(*) FROM estoque.prdto"},
        {"produto.alterar",
         {{"cod", 10}, {"nome", "Produto Daqui"}, {"codtrib", 900}},
         "Tributação não encontrada",
         "SELECT count(*) FROM estoque.prdto WHERE codtrib IS NOT NULL"},
        {"cliente.alterar",
         {{"cod", 10}, {"nome", "Cliente Daqui"}, {"idtbprc", 900}},
         "Tabela de preço não encontrada",
         "SELECT count(*) FROM geral.clientes WHERE idtbprc IS NOT NULL"},
        {"nfeentrada.excluir",
         {{"id", 900}},
         "Documento não encontrado",
         "SELECT count(*) FROM nfe.distribuicao_documentos"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Command) + " " + c.Data.dump());
        const std::string before = Scalar(std::string(c.Count));
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        const std::string message = r.value("message", "");
        EXPECT_NE(message.find(c.Refusal), std::string::npos) << r.dump();
        EXPECT_EQ(Scalar(std::string(c.Count)), before);
    }
    // A shared customer of another company may be named.
    const ordered_json shared = Request("pedido.novo", {{"codcli", 901}});
    EXPECT_EQ(shared["status"], "success") << shared.dump();
}

TEST_F(TCompanyRule, AnotherCompanysApprovalIsNotFound) {
    EXPECT_ANSWER(
        Request("auditoria.aprovacao_decidir", {{"id", 900}, {"status", "APROVADA"}}),
        "error",
        "Aprovação não encontrada"
    );
    EXPECT_EQ(Scalar("SELECT status FROM auditoria.aprovacao WHERE id = 900"), "PENDENTE");
}

// A sister company (same group) whose access the user lost: its own rows are not his to change, even by a write that
// also names rows of the group (a product, a payment term), which the group may reach.
TEST_F(TCompanyRule, WritesToARevokedSisterCompanysRowsAreRefusedAndWriteNothing) {
    Sql(R"sql(
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, FALSE);
        INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (1, 10, 'Produto Daqui');
        INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (10, 1, 'Prazo Daqui');
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (800, 2, 'A');
        INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrtotb, vlrtot) VALUES (800, 10, 1, 5, 5, 5);
        INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (800, 2, 'Caixa da Filial');
        INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (800, 2, 800, 'A', now());
        INSERT INTO estoque.entsdaprd (cod, codemp, staabrfch) VALUES (800, 2, 'A');
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (800, 2, 'Local da Filial');
        INSERT INTO estoque.mvprd (cod, codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (800, 2, 10, 800, 1, 0);
        INSERT INTO financeiro.tb_cobranca_prog (id, idemp, idfav, tipfav, vlr, diavnc, ativo)
        VALUES (800, 2, '900', 'C', 10, 5, 'S');
        INSERT INTO nfe.nfe (id, idemp, mod, situacao) VALUES (800, 2, '55', 'Em Digitação');
        INSERT INTO nfe.nfeprod (id, idnfe, nomeprd, qtda, vunit) VALUES (800, 800, 'Item da Filial', 1, 5);
        INSERT INTO geral.clientes (cod, codemp, nome, cpf) VALUES (800, 2, 'Cliente da Filial', '99988877766');
        INSERT INTO geral.frndor (cod, codemp, nome, cmpemp) VALUES (800, 2, 'Fornecedor da Filial', FALSE);
    )sql");
    const auto fingerprint = [&] {
        return TablesFingerprint(
            {"vendas.vnd",
             "vendas.vnditns",
             "vendas.extrcx",
             "estoque.entsdaprd",
             "estoque.mvprd",
             "financeiro.tb_cobranca_prog",
             "nfe.nfe",
             "nfe.nfeprod",
             "nfe.nfeduplicatas",
             "geral.clientes",
             "geral.frndor"}
        );
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;
    };
    const TCase cases[] = {
        {"pdv.adicionaritem", {{"codvnd", 800}, {"codprod", 10}, {"qtde", 1}, {"vlrunit", 5}}},
        {"pdv.cancelarvenda", {{"codvnd", 800}}},
        {"pdv.dividirvenda", {{"codvnd", 800}, {"itens", ordered_json::array({{{"coditm", 1}, {"qtde", 1}}})}}},
        {"pdv.sangria", {{"codctrlcx", 800}, {"valor", 5}}},
        {"pedido.gerar_parcelas", {{"codvnd", 800}, {"codprzpgto", 10}}},
        {"estoque.docitemadd", {{"codentsdaprd", 800}, {"codprd", 10}, {"qtde", 1}}},
        {"estoque.mvalterar", {{"cod", 800}, {"qtdent", 5}}},
        {"cobrancapix.alterar", {{"id", 800}, {"vlr", 99}, {"diavnc", 5}}},
        {"nfe.item_inserir", {{"idnfe", 800}, {"idprod", 10}, {"nomeprd", "Novo"}, {"qtda", 2}}},
        {"nfe.item_atualizar", {{"item_id", 800}, {"idprod", 10}, {"nomeprd", "Trocado"}, {"qtda", 50}}},
        {"nfe.duplicata_inserir", {{"nfe_id", 800}, {"dtavnc", "2026-12-31"}, {"vlrprc", 777}}},
        {"cliente.alterar", {{"cod", 800}, {"nome", "Alterado"}}},
        {"fornecedor.alterar", {{"cod", 800}, {"nome", "Alterado"}}},
        {"nfe.atualizar", {{"nfe_id", 800}, {"natop", "Alterada"}, {"demi", "2026-12-01"}, {"dsaient", "2026-12-01"}}},
    };
    const std::string before = fingerprint();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Command) + " " + c.Data.dump());
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_EQ(fingerprint(), before);
    }
}

// A sister company (same group) whose access the user lost reads as another group's: its rows are named by no
// write (its customer, template, location, product) and shown by nothing that names them.
TEST_F(TCompanyRule, ARevokedSisterCompanysRowsAreNamedAndShownByNothing) {
    Sql(R"sql(
        INSERT INTO geral.frndor (cod, codemp, nome) VALUES (10, 1, 'Fornecedor Daqui');
        INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (1, 10, 'Produto Daqui');
        INSERT INTO estoque.prdto (codemp, cod, nome, multemp) VALUES (2, 800, 'Produto da Filial', 'F');
        INSERT INTO geral.clientes (cod, codemp, nome, email, cmpemp)
        VALUES (800, 2, 'Cliente da Filial', 'filial@example.com', FALSE);
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (800, 2, 'Local da Filial');
        INSERT INTO financeiro.tb_cobranca_prog (id, idemp, idfav, tipfav, vlr, diavnc, ativo)
        VALUES (801, 1, '800', 'F', 10, 5, 'S');
    )sql");
    const std::string modelo =
        Scalar("INSERT INTO workflow.modelo (codemp, nome) VALUES (2, 'Modelo da Filial') RETURNING id");
    Sql("INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES (" + modelo + ", 1, 'Etapa da Filial')");
    // An order started on the sister's template while the user still reached it, rendered once (the structure
    // cache now holds it for company 1).
    const ordered_json os = Request("os.novo", {{"eqp_dsc", "Antes"}, {"idwf_modelo", std::stoi(modelo)}});
    ASSERT_EQ(os.value("status", ""), "success") << os.dump();
    const int idos = os["data"]["cod"];
    ASSERT_TRUE(Mentions(Request("os_render.render", {{"idos", idos}}), "Etapa da Filial"));
    const int entrada = Request("entrada.iniciar", {{"idfrn", 10}})["data"].value("id", 0);
    const int linha =
        Request(
            "entrada.adicionar_item", {{"identrada", entrada}, {"orig_codigo", "FIL-800"}, {"orig_qtde", 1}}
        )["data"]
            .value("id", 0);
    ASSERT_GE(linha, 1);
    const auto fingerprint = [&] {
        return TablesFingerprint(
            {"financeiro.tb_cobranca_prog",
             "servico.os",
             "workflow.instancia",
             "estoque.mvprd",
             "estoque.entsdaprd",
             "estoque.inventario",
             "compras.entrada",
             "compras.entrada_itens",
             "estoque.prdto"}
        );
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;
        std::string_view Sister;   // what the refusal says while the sister is reachable ("" when it is accepted)
        std::string_view Revoked;  // and once it is revoked
    };
    const TCase cases[] = {
        {"estoque.mvnovo", {{"codprd", 10}, {"codlcstq", 800}, {"qtdent", 1}}, "", "Local de estoque não encontrado"},
        {"estoque.doccriar", {{"staentsda", "E"}, {"codlcstq", 800}}, "", "Local de estoque não encontrado"},
        {"inventario.novo", {{"codlcstq", 800}}, "", "Local de estoque não encontrado"},
        {"entrada.iniciar",
         {{"idfrn", 10}, {"codlocstq", 800}},
         "Local de estoque 800 não pertence à empresa da entrada",
         "Local de estoque não encontrado"},
        {"cobrancapix.novo",
         {{"idfav", "800"}, {"tipfav", "F"}, {"vlr", 10}, {"diavnc", 5}},
         "",
         "Cliente não encontrado"},
        {"os.novo", {{"eqp_dsc", "Depois"}, {"idwf_modelo", std::stoi(modelo)}}, "", "Modelo não encontrado"},
        {"entrada.resolver_item",
         {{"id", linha}, {"codprd", 800}, {"identrada", entrada}, {"habilitar_multemp", true}},
         "",
         "Produto não encontrado ou ambíguo entre empresas."},
    };
    for (const bool revogada : {false, true}) {
        if (revogada) Sql("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, FALSE)");
        for (const TCase& c : cases) {
            const std::string_view expected = revogada ? c.Revoked : c.Sister;
            if (expected.empty()) continue;
            SCOPED_TRACE(std::string(c.Command) + (revogada ? " revoked " : " sister ") + c.Data.dump());
            const std::string before = fingerprint();
            const ordered_json r = Request(std::string(c.Command), c.Data);
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            EXPECT_TRUE(Mentions(r, expected)) << r.dump();
            EXPECT_FALSE(Mentions(r, "da Filial")) << r.dump();
            EXPECT_EQ(fingerprint(), before);
        }
    }
    // Without the confirmation the product is not told either.
    const ordered_json pergunta =
        Request("entrada.resolver_item", {{"id", linha}, {"codprd", 800}, {"identrada", entrada}});
    EXPECT_FALSE(Mentions(pergunta, "da Filial")) << pergunta.dump();
    EXPECT_EQ(Scalar("SELECT multemp FROM estoque.prdto WHERE cod = 800"), "F");
    // What was written before the revoke shows none of the sister's rows, the cached template included.
    const std::pair<std::string, ordered_json> leituras[] = {
        {"cobrancapix.listar", {{"ativo", "T"}}},
        {"cobrancapix.obter", {{"id", 801}}},
        {"os_render.render", {{"idos", idos}}},
    };
    for (const auto& [command, data] : leituras) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(command, data);
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        for (const std::string_view name :
             {"Cliente da Filial", "filial@example.com", "Modelo da Filial", "Etapa da Filial"})
            EXPECT_FALSE(Mentions(r, name)) << name << " in " << r.dump();
    }
}

// A grant to another group's company lets the user enter that company, not write its rows from a session of this
// one: every write to an existing row is limited to the companies he may enter within the session's group.
TEST_F(TCompanyRule, WritesToAnotherGroupsRowsUnderAGrantToItAreRefusedAndWriteNothing) {
    Sql(R"sql(
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE);
        INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (1, 10, 'Produto Daqui');
        INSERT INTO estoque.prdto (codemp, cod, nome, multemp) VALUES (3, 901, 'Outro Multiempresa', 'T');
        INSERT INTO nfe.nfe (id, idemp, mod, situacao) VALUES (900, 3, '55', 'Em Digitação');
        INSERT INTO nfe.nfeprod (id, idnfe, nomeprd, qtda, vunit) VALUES (900, 900, 'Outro Item', 1, 5);
        INSERT INTO nfe.nfeduplicatas (id, idnfe, dtavnc, vlrprc) VALUES (900, 900, DATE '2026-12-31', 5);
        INSERT INTO vendas.vnd (cod, codemp, stavnd) VALUES (900, 3, 'A');
        INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde, vlrunit, vlrtotb, vlrtot) VALUES (900, 900, 900, 2, 1, 2, 2);
        INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (900, 3, 'Outra Categoria');
        INSERT INTO estoque.fbrcant (cod, codemp, nome) VALUES (900, 3, 'Outro Fabricante');
        INSERT INTO estoque.prdprc (cod, codprd, codemp, vlrprc) VALUES (900, 900, 3, 7);
        INSERT INTO estoque.entsdaprd (cod, codemp, staabrfch) VALUES (900, 3, 'A'), (901, 3, 'F');
        INSERT INTO estoque.entsdaprditens (cod, codentsdaprd, codprd, qtde) VALUES (900, 900, 900, 1);
        INSERT INTO financeiro.tb_cobranca_pix (id, id_prog, mesref, pix_enviado) VALUES (900, 900, '12/2026', 'N');
    )sql");
    const auto fingerprint = [&] {
        return TablesFingerprint(
            {"nfe.nfe",
             "nfe.nfeprod",
             "nfe.nfeduplicatas",
             "vendas.vnd",
             "vendas.vnditns",
             "vendas.caixa",
             "vendas.ctrlcx",
             "estoque.prdto",
             "estoque.ctaprd",
             "estoque.fbrcant",
             "estoque.prdprc",
             "estoque.entsdaprd",
             "estoque.entsdaprditens",
             "estoque.mvprd",
             "financeiro.tb_cobranca_prog",
             "financeiro.tb_cobranca_pix",
             "geral.clientes",
             "geral.clientesgrupo",
             "geral.frndor",
             "public.empresa"}
        );
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;
    };
    const TCase cases[] = {
        {"nfe.atualizar", {{"nfe_id", 900}, {"natop", "Alterada"}, {"demi", "2026-12-01"}, {"dsaient", "2026-12-01"}}},
        {"nfe.item_excluir", {{"item_id", 900}}},
        {"nfe.duplicata_excluir", {{"id", 900}}},
        {"pdv.atualizarobsvenda", {{"codvnd", 900}, {"obs", "Alterada"}}},
        {"pdv.alteraritemqtde", {{"codvnd", 900}, {"coditm", 900}, {"qtde", 77}}},
        {"pdv.alteraritemvalor", {{"codvnd", 900}, {"coditm", 900}, {"vlrunit", 77}}},
        {"pdv.removeritem", {{"codvnd", 900}, {"coditm", 900}}},
        {"pdv.ativargrupo", {{"codgrupo", 900}, {"pdvfood", true}}},
        {"pdv.alterargrupo", {{"cod", 900}, {"nome", "Alterada"}}},
        {"pdv.excluirgrupo", {{"cod", 900}}},
        {"estoque.mvexcluir", {{"cod", 900}}},
        {"estoque.docexcluir", {{"cod", 900}}},
        {"estoque.docfinalizar", {{"cod", 900}}},
        {"estoque.docdesfin", {{"cod", 901}}},
        {"estoque.docitemdel", {{"cod", 900}}},
        {"cobrancapix.desativar", {{"id", 900}}},
        {"cobrancapix.excluir", {{"id", 900}}},
        {"cobrancapix.excluirhistorico", {{"id", 900}}},
        {"caixa.alterar", {{"cod", 900}, {"nome", "Alterado"}}},
        {"caixa.excluir", {{"cod", 900}}},
        {"caixa.fechar", {{"codctrlcx", 900}, {"vlrfchm", 0}}},
        {"caixa.forcararfechar", {{"codcx", 900}}},
        {"caixa.corrigirstatus", {{"codcx", 900}}},
        {"produto.excluircategoria", {{"cod", 900}}},
        {"produto.excluirfabricante", {{"cod", 900}}},
        {"produto.salvarpreco", {{"cod", 900}, {"codprd", 10}, {"vlrprc", 99}}},
        {"produto.excluirpreco", {{"cod", 900}}},
        {"produto.alterar_ctrl_estoque", {{"cod", 901}, {"stactrlsldo", false}}},
        {"cliente.excluir", {{"cod", 900}}},
        {"cliente.excluir", {{"cod", 900}, {"permanente", true}}},
        {"clientegrupo.alterar", {{"id", 900}, {"nome", "Alterado"}}},
        {"clientegrupo.excluir", {{"id", 900}}},
        {"fornecedor.alterar", {{"cod", 900}, {"nome", "Alterado"}}},
    };
    const std::string before = fingerprint();
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Command) + " " + c.Data.dump());
        const ordered_json r = Request(std::string(c.Command), c.Data);
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_EQ(fingerprint(), before);
    }
    // The company's own settings (a right the user holds): the answer keeps its success and says no row changed.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    for (const std::string_view command : {"empresa.atualizar", "empresa.desativar"}) {
        const ordered_json r = Request(std::string(command), {{"cod", 3}, {"nome", "Alterada"}});
        EXPECT_EQ(r["data"].value("linhas_afetadas", -1), 0) << r.dump();
    }
    EXPECT_EQ(fingerprint(), before);
    // The same roads still write the session's own rows.
    Sql("INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (10, 1, 'Categoria Daqui')");
    EXPECT_EQ(Request("pdv.excluirgrupo", {{"cod", 10}})["status"], "success");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.ctaprd WHERE cod = 10"), "0");
}

// A write names the company it works in ("codemp", "idemp"): only a company of the session's group the user may enter
// is taken. Another group's company under a grant, and a sister company the user lost, are refused before anything is
// read or written, on every family's write; a sister company he may enter is still written.
TEST_F(TCompanyRule, WritesInACompanyOutsideTheSessionsGroupOrRevokedAreRefused) {
    Sql(R"sql(
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 3, TRUE), (1, 2, FALSE);
        INSERT INTO estoque.prdto (codemp, cod, nome) VALUES (2, 800, 'Produto da Filial'), (2, 801, 'Produto Livre');
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (800, 2, 'Local da Filial');
        INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (800, 2, 'Caixa da Filial');
        INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status, dtabrt) VALUES (800, 2, 800, 'A', now());
        INSERT INTO estoque.tbprc (codemp, cod, nome) VALUES (2, 800, 'Tabela da Filial');
        INSERT INTO geral.frndor (cod, codemp, nome) VALUES (800, 2, 'Fornecedor da Filial');
        INSERT INTO geral.funcnr (codemp, cod, nome) VALUES (2, 800, 'Técnico da Filial');
        INSERT INTO estoque.inventario (cod, codemp, codlcstq, status)
        VALUES (900, 3, 900, 'RA'), (901, 3, 900, 'CT'), (902, 3, 900, 'CF'), (800, 2, 800, 'RA'), (801, 2, 800, 'CT'),
               (802, 2, 800, 'CF');
        INSERT INTO vendas.vnd (cod, codemp, stavnd, codcx, codctrlcx) VALUES (900, 3, 'A', 900, 900), (800, 2, 'A', 800, 800);
        INSERT INTO vendas.vnditns (cod, codvnd, codprod, qtde, vlrunit, vlrtotb, vlrtot)
        VALUES (900, 900, 900, 2, 5, 10, 10), (800, 800, 800, 2, 5, 10, 10);
    )sql");
    const auto fingerprint = [&] {
        return TablesFingerprint(
            {"estoque.inventario",
             "estoque.inventario_item",
             "estoque.mvprd",
             "estoque.prdto",
             "estoque.ctaprd",
             "estoque.fbrcant",
             "estoque.prdprc",
             "estoque.locstq",
             "estoque.entsdaprd",
             "estoque.tbprc",
             "vendas.vnd",
             "vendas.vnditns",
             "vendas.extrcx",
             "vendas.extrcaixafrmpgto",
             "vendas.caixa",
             "vendas.ctrlcx",
             "geral.clientes",
             "geral.frndor",
             "geral.funcnr",
             "servico.os",
             "financeiro.tb_cobranca_prog"}
        );
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;  // "codemp" (or "idemp") is added per company
        std::string_view CompanyKey = "codemp";
    };
    // Rows are numbered 900 in company 3 and 800 in company 2: "n" stands for that number.
    const auto cases = [](int n) {
        return std::vector<TCase>{
            {"inventario.novo", {{"codlcstq", n}}},
            {"inventario.iniciar", {{"cod", n}}},
            {"inventario.lancar", {{"cod", n + 1}, {"codprd", n}, {"qtde_contada", 1}}},
            {"inventario.conferir", {{"cod", n + 1}}},
            {"inventario.finalizar", {{"cod", n + 2}}},
            {"inventario.cancelar", {{"cod", n}}},
            {"pdv.abrirvenda", {{"codcx", n}, {"codctrlcx", n}}},
            {"pdv.finalizarvenda", {{"codvnd", n}, {"codcx", n}, {"pagamentos", {{{"idforma", 1}, {"valor", 10}}}}}},
            {"pdv.cancelarvenda", {{"codvnd", n}}},
            {"pdv.dividirvenda", {{"codvnd", n}, {"itens", {{{"coditm", n}, {"qtde", 1}}}}}},
            {"pdv.novogrupo", {{"nome", "Grupo Novo"}}},
            {"pedido.novo", ordered_json::object()},
            {"pedido.alterar", {{"codvnd", n}, {"obs", "Alterado"}}},
            {"pedido.excluir", {{"codvnd", n}}},
            {"pedido.restaurar", {{"codvnd", n}}},
            {"pedido.item_inserir", {{"codvnd", n}, {"codprod", n}, {"qtde", 1}, {"vlrunit", 1}}},
            {"pedido.finalizar", {{"codvnd", n}, {"codcx", n}}},
            {"pedido.desfazer", {{"codvnd", n}}},
            {"produto.novo", {{"nome", "Produto Novo"}, {"codund", 1}}},
            {"produto.alterar", {{"cod", n}, {"nome", "Alterado"}, {"vlrvnd", 9}}},
            {"produto.excluir", {{"cod", n}, {"permanente", true}}},
            {"produto.novacategoria", {{"nome", "Categoria Nova"}}},
            {"produto.novofabricante", {{"nome", "Fabricante Novo"}}},
            {"produto.salvarpreco", {{"codprd", n}, {"vlrprc", 5}}},
            {"estoque.locnovo", {{"nome", "Local Novo"}}},
            {"estoque.localterar", {{"cod", n}, {"nome", "Alterado"}}},
            {"estoque.locexcluir", {{"cod", n}}},
            {"estoque.mvnovo", {{"codprd", n}, {"codlcstq", n}, {"qtdent", 1}}},
            {"estoque.ajustarsaldo", {{"codprd", n}, {"codlcstq", n}, {"qtde", 5}}},
            {"estoque.doccriar", {{"codlcstq", n}}},
            {"cliente.novo", {{"nome", "Cliente Novo"}}},
            {"fornecedor.novo", {{"nome", "Fornecedor Novo"}}},
            {"fornecedor.alterar", {{"cod", n}, {"nome", "Alterado"}}},
            {"colaborador.novo", {{"nome", "Colaborador Novo"}}},
            {"colaborador.alterar", {{"cod", n}, {"nome", "Alterado"}}},
            {"tbprc.novo", {{"nome", "Tabela Nova"}}},
            {"tbprc.alterar", {{"cod", n}, {"nome", "Alterada"}}},
            {"tbprc.excluir", {{"cod", n}}},
            {"caixa.novo", {{"nome", "Caixa Novo"}}},
            {"caixa.abrir", {{"codcx", n}, {"vlrabrt", 10}}},
            {"os.novo", {{"codcli", 901}, {"eqp_dsc", "Equipamento"}}},
            {"cobrancapix.novo", {{"idfav", "901"}, {"tipfav", "C"}, {"vlr", 10}, {"diavnc", 5}}, "idemp"},
        };
    };
    const std::string before = fingerprint();
    for (const int codemp : {3, 2})
        for (const TCase& c : cases(codemp == 3 ? 900 : 800)) {
            ordered_json data = c.Data;
            data[std::string(c.CompanyKey)] = codemp;
            SCOPED_TRACE(std::string(c.Command) + " " + data.dump());
            const ordered_json r = Request(std::string(c.Command), data);
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            EXPECT_TRUE(Mentions(r, "Usuário não possui acesso à empresa selecionada")) << r.dump();
            EXPECT_EQ(fingerprint(), before);
        }

    // A sister company the user may enter is still written from this session.
    Sql("DELETE FROM usuario.acesso_empresa WHERE cod_user = 1 AND cod_empresa = 2");
    EXPECT_EQ(Request("inventario.cancelar", {{"cod", 800}, {"codemp", 2}})["status"], "success");
    EXPECT_EQ(Scalar("SELECT status FROM estoque.inventario WHERE cod = 800"), "CA");
    EXPECT_EQ(Request("estoque.localterar", {{"cod", 800}, {"codemp", 2}, {"nome", "Renomeado"}})["status"], "success");
    EXPECT_EQ(Scalar("SELECT nome FROM estoque.locstq WHERE cod = 800"), "Renomeado");
    const ordered_json pedido = Request("pedido.novo", {{"codemp", 2}});
    EXPECT_EQ(pedido["status"], "success") << pedido.dump();
    EXPECT_EQ(Scalar("SELECT count(*) FROM vendas.vnd WHERE codemp = 2"), "2");
    EXPECT_EQ(Request("produto.excluir", {{"cod", 801}, {"codemp", 2}, {"permanente", true}})["status"], "success");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.prdto WHERE cod = 801"), "0");
    // Company 3's rows never changed.
    EXPECT_EQ(
        Scalar(
            "SELECT concat_ws('|', (SELECT string_agg(status, ',' ORDER BY cod) FROM estoque.inventario WHERE codemp = "
            "3), (SELECT count(*) FROM vendas.vnd WHERE codemp = 3), (SELECT nome FROM estoque.locstq WHERE cod = "
            "900), "
            "(SELECT count(*) FROM estoque.mvprd WHERE codemp = 3))"
        ),
        "RA,CT,CF|1|Outro Local|1"
    );
}

// Families that work on the session's company only still refuse a company the request names that the user may not
// enter (a revoked sister, another group, none at all), instead of silently serving the session's company; a term of
// another company keeps its pinned answer, success with nothing changed, and says so in "afetados".
TEST_F(TCompanyRule, SessionCompanyFamiliesRefuseARequestCompanyOutOfReach) {
    Sql(R"sql(
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, FALSE);
        INSERT INTO financeiro.przpgto (cod, codemp, nome) VALUES (10, 1, 'Prazo Daqui');
        INSERT INTO tributacao.trib (id, codemp, nome) VALUES (10, 1, 'Tributação Daqui');
        INSERT INTO geral.tpodoc (cod, codemp, nome) VALUES (10, 1, 'Tipo Daqui');
        INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (10, 1, 'Local Daqui');
        INSERT INTO estoque.lotefab (id, idemp, nome, dtafab, dtavnc) VALUES (10, 1, 'Lote Daqui', '2026-01-01', '2026-12-31');
    )sql");
    const auto fingerprint = [&] {
        return TablesFingerprint(
            {"financeiro.przpgto", "tributacao.trib", "geral.tpodoc", "estoque.locstq", "estoque.lotefab"}
        );
    };
    struct TCase {
        std::string_view Command;
        ordered_json Data;
        std::string_view CompanyKey = "codemp";
    };
    const TCase cases[] = {
        {"prazo.listar", ordered_json::object()},
        {"prazo.buscar", {{"id", 10}}},
        {"prazo.novo", {{"nome", "Novo"}}},
        {"prazo.alterar", {{"id", 10}, {"nome", "Alterado"}}},
        {"prazo.excluir", {{"id", 10}}},
        {"trib.listar", ordered_json::object()},
        {"trib.buscar", {{"termo", "Daqui"}}},
        {"trib.obter", {{"id", 10}}},
        {"trib.novo", {{"nome", "Nova"}}},
        {"trib.alterar", {{"id", 10}, {"nome", "Alterada"}}},
        {"trib.excluir", {{"id", 10}}},
        {"tipdoc.obter", {{"cod", 10}}},
        {"tipdoc.alterar", {{"cod", 10}, {"nome", "Alterado"}, {"mod", "55"}}},
        {"tipdoc.excluir", {{"cod", 10}}},
        {"locestq.novo", {{"nome", "Novo"}}},
        {"locestq.excluir", {{"cod", 10}}},
        {"lotefab.alterar",
         {{"id", 10}, {"nome", "Alterado"}, {"dtafab", "2026-01-01"}, {"dtavnc", "2026-12-31"}},
         "idemp"},
        {"lotefab.excluir", {{"id", 10}}, "idemp"},
    };
    const std::string before = fingerprint();
    for (const TCase& c : cases) {
        for (const int codemp : {2, 3, 99}) {
            ordered_json data = c.Data;
            data[std::string(c.CompanyKey)] = codemp;
            SCOPED_TRACE(std::string(c.Command) + " " + data.dump());
            const ordered_json r = Request(std::string(c.Command), data);
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            EXPECT_TRUE(Mentions(r, "Usuário não possui acesso à empresa selecionada")) << r.dump();
            EXPECT_EQ(fingerprint(), before);
        }
    }
    // The session's own company, named or not, is served as before.
    EXPECT_ANSWER(Request("prazo.buscar", {{"id", 10}, {"codemp", 1}}), "success", "Prazo encontrado");
    EXPECT_EQ(Request("trib.obter", {{"id", 10}, {"codemp", 1}})["status"], "success");
    // Another group's term by key: the pinned success, nothing changed, and the count says so.
    for (const std::string_view command : {"prazo.alterar", "prazo.excluir"}) {
        SCOPED_TRACE(command);
        const ordered_json r = Request(std::string(command), {{"id", 900}, {"nome", "Tomado"}});
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_EQ(r["data"]["afetados"], 0) << r.dump();
    }
    EXPECT_EQ(Scalar("SELECT nome FROM financeiro.przpgto WHERE cod = 900"), "Outro Prazo");
}

// Company 1 is no one's reference company: a session of another group neither lists company 1's categories nor
// names them on a product company 1 shares, and cannot file a product under one; company 1's own session does.
TEST_F(TCompanyRule, CompanyOnesCategoriesAreNamedOnlyToItsGroup) {
    Sql(R"sql(
        INSERT INTO usuario."user" (cod, login, nome) VALUES (3, 'grupo2', 'Só do Grupo 2');
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa) VALUES (3, 3);
        INSERT INTO estoque.ctaprd (cod, codemp, nome) VALUES (800, 1, 'Categoria do Grupo 1');
        INSERT INTO estoque.prdto (codemp, cod, nome, staprod, multemp, codctaprd)
        VALUES (1, 800, 'Produto Compartilhado', TRUE, 'T', 800);
    )sql");
    const std::string grupo2 =
        Sessions->CreateSessionForUser("cli3-" + Tenant.Name(), 3, 3, "", Tenant.Name(), Tenant.Name());
    struct TCase {
        std::string_view Command;
        ordered_json Data;
        bool Grupo1;  // company 1's session names the category here
    };
    const TCase cases[] = {
        {"produto.listarcategorias", ordered_json::object(), true},
        {"produto.obter", {{"cod", 800}}, true},
        {"produto.buscar", {{"termo", "Compartilhado"}}, true},
        {"produto.listar", ordered_json::object(), true},
        {"produto.listargrupos", ordered_json::object(), true},
        {"produto.porgrupo", {{"codgrupo", 800}}, true},
        {"pdv.listargrupos", ordered_json::object(), true},
        {"pdv.produtosporgrupo", ordered_json::object(), true},
        {"lookup.buscarporid", {{"entity", "produto"}, {"id", 800}}, true},
        {"lookup.buscar", {{"entity", "produto"}, {"texto", "Compartilhado"}}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Command));
        const ordered_json outro = Answer(grupo2, std::string(c.Command), c.Data);
        EXPECT_EQ(outro.value("status", ""), "success") << outro.dump();
        EXPECT_FALSE(Mentions(outro, "Categoria do Grupo 1")) << outro.dump();
        if (!c.Grupo1) continue;
        const ordered_json proprio = Request(std::string(c.Command), c.Data);
        EXPECT_TRUE(Mentions(proprio, "Categoria do Grupo 1")) << proprio.dump();
    }
    const std::string before = TablesFingerprint({"estoque.prdto"});
    const ordered_json novo =
        Answer(grupo2, "produto.novo", {{"nome", "Produto do Grupo 2"}, {"codund", 1}, {"codctaprd", 800}});
    EXPECT_TRUE(Mentions(novo, "Categoria não encontrada")) << novo.dump();
    EXPECT_EQ(TablesFingerprint({"estoque.prdto"}), before);
}

}  // namespace
