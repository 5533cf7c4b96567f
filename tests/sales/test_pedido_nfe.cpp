/*
 * Drives the order, service-order, point-of-sale and fiscal document commands end to end against a
 * PostgreSQL test database. A test writes source rows through the fixture's helpers, sends a
 * command as the user Alfa, then checks both the JSON reply and the rows left behind, mostly as
 * one string joined in SQL. Refusals are checked in pairs: the message, and a snapshot from before
 * and after that must match. Many tests run a table of cases in one database, so numbers already
 * taken, service orders and company settings carry over from one case to the next unless the loop
 * resets them. The tests that run a whole issue, from draft to transmission, point Alfa at a fake
 * HTTP server for signing and sending.
 */
#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/fiscal/uFiscalEstado.hpp"
#include "commands/sales/uCommandPedidoVenda.hpp"
#include "fakes/FakeNFeAssinada.hpp"
#include "support/FiscalDb.hpp"

namespace {
// Total is what the caller states, not something worked out from the other fields. A discounted
// line must already have the discount taken off: {3, 1, 30, 25, 5} is one unit of product 3 at 30,
// with a discount of 5 and a total of 25.
struct TItem {
    int Produto;
    double Qtde, Unit, Total, Desconto = 0;
};

// Company 1 (SP, NF-e series 1, NFC-e series 3) with products, tax rules, customers and message types; orders and
// service orders are made by each test.
class TPedidoNFe : public TFiscalDbTest {
protected:
    // The base runs first, because the script updates company 1 in place and an UPDATE on a
    // missing row would quietly change nothing.
    void SetUp() override {
        TFiscalDbTest::SetUp();
        // Column serie holds the NF-e series and nfe_serie the NFC-e one. Most products exist for
        // one outcome: 2 has no unit and a padded bar code, 4 an NCM with dots, 5 no tax rule, 6 a
        // rule without an interstate CFOP, 7 belongs to company 3 but is shared, 8 names rule 99.
        // Customers 12 to 15 each lack or break one field. Changing a row here can move the
        // expected text of several tests.
        Db().ExecScript(R"sql(
UPDATE public.empresa SET serie = 1, nfe_serie = 3, regime = 3 WHERE cod = 1;
INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES (3, 'GAMA LTDA', '', 2);
INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN'), (2, 'SC');
INSERT INTO tributacao.trib (id, codemp, nome, cfop, cfop_f, orig, tribicms, icms, bcicms, cstipi, ipi, cstpis, pis,
                             cstcofins, cofins) VALUES
  (1, 1, 'Cheia', 5102, 6102, 0, '00', 18, 0, '50', 10, '01', 1.65, '01', 7.6),
  (2, 1, 'Reduzida', 5405, 6404, 1, ' 20 ', 18, 60, NULL, 0, NULL, 0, NULL, 0),
  (3, 1, 'Sem interestadual', 5102, NULL, 0, 'x', 0, 0, NULL, 0, NULL, 0, NULL, 0);
-- Product 8 names a profile that is gone, as a row stored before the key may (the key then holds unvalidated).
ALTER TABLE estoque.prdto DROP CONSTRAINT fk_prdto_trib;
INSERT INTO estoque.prdto (cod, codemp, nome, codund, codbrras, digbrras, ncm, codtrib, multemp) VALUES
  (1, 1, 'Cimento', 2, '789100010001', '7', '25232910', 1, 'F'),
  (2, 1, 'Areia', NULL, ' 789100010002 ', '', '25059000', 2, 'F'),
  (3, 1, 'Tijolo', 1, '7891000100034', '9', '69041000', 1, 'F'),
  (4, 1, 'Cal', 1, NULL, NULL, '2522.10.00', 1, 'F'),
  (5, 1, 'Brita', 1, NULL, NULL, '25171000', NULL, 'F'),
  (6, 1, 'Telha', 1, NULL, NULL, '69051000', 3, 'F'),
  (7, 3, 'Compartilhado', 1, NULL, NULL, '25232910', 1, 'T'),
  (8, 1, 'Regra perdida', 1, NULL, NULL, '25232910', 99, 'F');
ALTER TABLE estoque.prdto ADD CONSTRAINT fk_prdto_trib FOREIGN KEY (codtrib) REFERENCES tributacao.trib (id) NOT VALID;
INSERT INTO geral.uf (cod, nome) VALUES ('RJ', 'Rio de Janeiro'), ('SP', 'São Paulo');
INSERT INTO geral.muncp (cod, codest, nome) VALUES (3304557, 'RJ', 'RIO DE JANEIRO'), (3550308, 'SP', 'CAMPINAS');
INSERT INTO geral.clientes (cod, codemp, nome, nomefnt, cpf, cgc, endrco, bairro, cep, nomemun, codmun, uf, ine,
                            consumidorfinal, subtrib, prcsubtrib, prcmarg) VALUES
  (10, 1, 'Maria Rio', NULL, '529.982.247-25', '', 'Rua A', 'Centro', '20.040-020', ' Rio de Janeiro ', 999, 'RJ',
   'ISENTO', TRUE, FALSE, 0, 0),
  (11, 1, 'Loja Paulista', 'Paulista', '', '45997418000153', 'Av B', 'Bela Vista', '01310100', 'Cidade Nova',
   3550001, 'SP', '123456', FALSE, TRUE, 10, 40),
  (12, 1, 'Sem Documento', NULL, '', '', 'Rua C', 'X', '01310100', 'Campinas', NULL, 'SP', '', NULL, NULL, NULL,
   NULL),
  (13, 1, 'CEP Curto', NULL, '52998224725', '', 'Rua D', 'X', '0131010', 'Campinas', NULL, 'SP', '', TRUE, FALSE,
   0, 0),
  (14, 1, 'UF Ruim', NULL, '52998224725', '', 'Rua E', 'X', '01310100', 'Campinas', NULL, 'S', '', TRUE, FALSE, 0, 0),
  (15, 1, 'Sem Endereco', NULL, '52998224725', '', '  ', 'X', '01310100', 'Campinas', NULL, 'SP', '', TRUE, FALSE,
   0, 0);
INSERT INTO vendas.vndmsn (id, idemp, nome) VALUES (6, 1, 'Outra'), (5, 1, 'Nota'), (4, 2, 'Outra empresa');
INSERT INTO financeiro.tb003 (id, nome) VALUES (1, 'BOLETO');
)sql");
    }

    // Each command goes in under the same user, Alfa, so a company that user may not reach is
    // refused here as it would be for a client.
    ordered_json Call(const std::string& command, const ordered_json& data) { return Request(Alfa, command, data); }

    // An open order of company 1 with its items, their totals and `parcelas` payment lines sharing its net total
    // (the last takes the odd cents); its number.
    int Pedido(int codcli, const std::vector<TItem>& itens, int parcelas = 0, std::string_view status = "A") {
        // Numbers come from the fixture's own counter and not from the database. GoogleTest builds
        // a new fixture object for each test, so a test's first order is 101, well away from the
        // literals 5 and 999 used for orders that do not exist.
        const int cod = ++FUltimoPedido;
        double bruto = 0;
        double liquido = 0;
        // Gross comes from quantity times price and net from the stated totals, so a discount
        // shows as the gap between them. The three items of the first test give 200 + 200 + 30 =
        // 430 gross and 200 + 200 + 25 = 425 net.
        for (const TItem& i : itens) {
            bruto += i.Qtde * i.Unit;
            liquido += i.Total;
        }
        // NULLIF turns customer 0 into NULL, which is how a test asks for an order with no
        // customer. A number that merely does not exist, such as 77, is stored as it is and gives
        // a different refusal.
        Db().ExecScript(fmt::format(
            "INSERT INTO vendas.vnd (cod, codemp, codcli, stavnd, vlrtotbrt, vlrtotliq) "
            "VALUES ({}, 1, NULLIF({}, 0), '{}', {}, {})",
            cod,
            codcli,
            status,
            bruto,
            liquido
        ));
        // An empty item list inserts nothing and leaves an order without lines. The fixed xped and
        // nitemped are there to be found again in the draft's items, as "PC-9:3".
        for (const TItem& i : itens)
            Db().ExecScript(fmt::format(
                "INSERT INTO vendas.vnditns (codvnd, codprod, qtde, vlrunit, vlrdsc, vlrtot, xped, nitemped) "
                "VALUES ({}, {}, {}, {}, {}, {}, 'PC-9', '3')",
                cod,
                i.Produto,
                i.Qtde,
                i.Unit,
                i.Desconto,
                i.Total
            ));
        // The split is done on whole cents, because dividing the double could make the shares add
        // up to a cent more or less than the net total, and an order whose instalments do not
        // match its total is refused.
        const long long centavos = std::llround(liquido * 100);
        // With 425.00 in two parts, 42500 / 2 gives 212.50 twice; 10.00 in three would give 3.33,
        // 3.33 and 3.34. Zero instalments skip the loop, so the division by parcelas is not
        // reached. The first line alone has payment form 1 and the others have none, and they fall
        // due after 30, 60, 90 days and so on.
        for (int n = 1; n <= parcelas; ++n)
            Db().ExecScript(fmt::format(
                "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc) "
                "VALUES ({}, {}, {:.2f}, CURRENT_DATE + {})",
                cod,
                n == 1 ? "1" : "NULL",
                static_cast<double>(centavos / parcelas + (n == parcelas ? centavos % parcelas : 0)) / 100,
                30 * n
            ));
        return cod;
    }

    // A service order of the company with one line of product 1.
    void OS(int cod, int codcli, int codemp = 1) {
        // The positional {0} puts the same code in both statements. Passing another codemp makes a
        // service order that company 1 must not be able to group.
        Db().ExecScript(fmt::format(
            "INSERT INTO servico.os (cod, codemp, codcli) VALUES ({0}, {1}, {2});"
            "INSERT INTO servico.ositens (idos, codprod, codund, qtde, vlrunit, vlrtot) VALUES ({0}, 1, 1, 2, 10, 20);",
            cod,
            codemp,
            codcli
        ));
    }

    // Takes a list of SQL expressions, not just column names. concat_ws leaves out NULL values
    // along with their separator, so a NULL shortens the text instead of showing as blank; callers
    // test such columns with IS NULL or coalesce. Booleans print as t or f.
    std::string Draft(int id, const std::string& columns) {
        return Scalar(fmt::format("SELECT concat_ws('|', {}) FROM nfe.nfe WHERE id = {}", columns, id));
    }

    // The order is drafts, their items, their instalments, service-order links, service-order
    // notes and fiscal index rows. Equal text before and after shows that no row was added or
    // removed in these tables; an update in place would not show.
    std::string Counts() {
        return Scalar(
            "SELECT concat_ws('|', (SELECT count(*) FROM nfe.nfe), (SELECT count(*) FROM nfe.nfeprod), "
            "(SELECT count(*) FROM nfe.nfeduplicatas), (SELECT count(*) FROM nfe.nfe_os), "
            "(SELECT count(*) FROM servico.tbupdmsn), (SELECT count(*) FROM fiscal.documento))"
        );
    }

    // Raised before use, so 100 itself is not given to an order. It has no lock, so tests with
    // threads make their orders before starting them.
    int FUltimoPedido = 100;
};

TEST_F(TPedidoNFe, OrderBecomesADraftWithCustomerItemsTaxesInstalmentsAndIndexRow) {
    // The three products cover three bar code forms. Product 1 has 12 digits and a separate check
    // digit, which are joined into 7891000100017; product 2 is trimmed and has no check digit to
    // add; product 3 already has 13 digits, so its stored digit 9 is not appended. Product 2 also
    // shows the fallbacks for missing values: unit UN, IPI code 99, PIS and COFINS codes 07.
    const int pedido =
        Pedido(10, {{1, 2, 100, 200}, {2, 4, 50, 200}, {3, 1, 30, 25, 5}}, /*parcelas=*/2);  // RJ customer
    const ordered_json r = Call("pedido.gerarnfe", {{"codvnd", pedido}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const int id = r["data"]["nfe_id"];
    EXPECT_EQ(r["message"], fmt::format("NF-e gerada a partir do pedido {} (nfe_id={}, 3 item(ns))", pedido, id));
    EXPECT_EQ(r["data"], (ordered_json{{"nfe_id", id}, {"nnf", 1}, {"serie", 1}, {"itens", 3}}));

    // Columns expected to be NULL or empty are turned into booleans here, since concat_ws would
    // drop the NULL ones. The indpag value of 1 goes with the two instalments; the next test gets
    // 0 with a single one.
    EXPECT_EQ(
        Draft(
            id,
            "idemp, idvnd, idos IS NULL, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, "
            "demi = CURRENT_DATE, natop, tpnf, regime, situacao, cstat, msnstat = '', status"
        ),
        fmt::format("1|{}|t|2|1|1|1|1|1|0|1|55|t|VENDA DE MERCADORIA|1|3|Em Digitação|0|t|A", pedido)
    );
    // The customer's stored city code 999 gives way to 3304557, the code geral.muncp holds for
    // that city name and state, matched despite the spaces and letter case. The city name itself
    // is kept with its spaces, the postcode and CPF lose their punctuation, and a missing trade
    // name falls back to the customer's name.
    EXPECT_EQ(
        Draft(
            id,
            "cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_inscst, cli_end, cli_cep, cli_codcidade, "
            "cli_nomecidade, cli_uf, cli_pais, cli_nomepais, cli_consumidorfinal, indiedest, trans_frete"
        ),
        "Maria Rio|Maria Rio|52998224725|CPF|ISENTO|Rua A|20040020|3304557| Rio de Janeiro |RJ|1058|Brasil|t|2|9"
    );
    // Interstate: every item takes the rule's interstate CFOP; the reduced base gives 120.00 and 21.60.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', idprod, nomeprd, codbarras, ncm, cst, cstipi, cstpis, cstcofins, cfop, "
            "und, qtda, vunit, vtot, vtotb, vdsc, aliqicms, aliqipi, vicms, vipi, vpis, vcofins, bsicmsst, vicmsst, "
            "orig, xped, nitemped), ' / ' ORDER BY id) FROM nfe.nfeprod WHERE idnfe = {}",
            id
        )),
        "1:Cimento:7891000100017:25232910:0:50:01:01:6102:SC:2.0000:100.000000:200.00:200.00:0.00:18.0000:10.0000:"
        "36.00:20.00:3.30:15.20:0.00:0.00:0:PC-9:3 / "
        "2:Areia:789100010002:25059000:20:99:07:07:6404:UN:4.0000:50.000000:200.00:200.00:0.00:18.0000:0.0000:"
        "21.60:0.00:0.00:0.00:0.00:0.00:1:PC-9:3 / "
        "3:Tijolo:7891000100034:69041000:0:50:01:01:6102:UN:1.0000:30.000000:25.00:30.00:5.00:18.0000:10.0000:"
        "4.50:2.50:0.41:1.90:0.00:0.00:0:PC-9:3"
    );
    // coalesce keeps the second line's missing payment form visible as 0; without it the field
    // would drop out and the line would read 60:212.50. The two lines carry the order's net total,
    // 2 x 212.50 = 425.00, and not the document's 447.50.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(concat_ws(':', coalesce(idtipdoc, 0), dtavnc - CURRENT_DATE, vlrprc), ' ' ORDER BY "
            "dtavnc) FROM nfe.nfeduplicatas WHERE idnfe = {}",
            id
        )),
        "1:30:212.50 0:60:212.50"
    );
    // The index row has the same id as the draft. Its value is 425.00 of items plus IPI of 20.00
    // and 2.50, which makes 447.50; this customer pays no tax substitution. The access key is
    // still NULL, as nothing has been signed.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', empresa, tipo, modelo, numero, serie, data_emissao = CURRENT_DATE, cliente_id, "
            "nome_cliente, cpf_cnpj, valor_total, status_fiscal, ambiente, origem, chave IS NULL) "
            "FROM fiscal.documento WHERE id_documento = {}",
            id
        )),
        "1|NFE|55|1|1|t|10|Maria Rio|52998224725|447.50|RASCUNHO|2|ERP|t"
    );
    EXPECT_EQ(Draft(id, "vl_doc"), "447.50");  // the order total: 200 + 200 + 25 + ST and IPI
}

// Each case varies one side of the request or customer and reads back just the columns that side
// affects.
TEST_F(TPedidoNFe, KeysCustomerVariantsAndCfopByState) {
    // Extra holds the request keys sent beside codvnd. Columns is a list of SQL expressions over
    // the draft under the alias n, so a case can use a subselect to look at the draft's item, and
    // Expected is their values joined with a bar.
    struct TCase {
        std::string_view Name;
        int Cliente;
        std::vector<TItem> Itens;
        int Parcelas;
        ordered_json Extra;
        std::string_view Columns, Expected;
    };
    // Some expectations depend on the setup. Customer 11's city is not in geral.muncp, so its own
    // code 3550001 stays. Without a customer, coalesce shows that the name is an empty string and
    // not NULL. Series 7 starts at number 1 although earlier cases took numbers in series 1, and
    // the tpamb of 1 in the request loses to the company's 2.
    const TCase cases[] = {
        {"same state takes the internal CFOP; trade name, CNPJ, substitution, one instalment",
         11,
         {{1, 2, 100, 200}},
         1,
         {},
         "cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_codcidade, cli_uf, indiedest, cli_consumidorfinal, indpag, "
         "(SELECT concat_ws(':', cfop, bsicmsst, vicmsst) FROM nfe.nfeprod WHERE idnfe = n.id)",
         "Paulista|45997418000153|CNPJ|3550001|SP|1|f|0|5102:200.00:8.00"},
        {"model 65 without CPF or CNPJ: empty document, NFC-e series, consumer defaults",
         12,
         {{2, 1, 10, 10}},
         0,
         {{"modelo", 65}},
         "mod, serie, natop, cli_cnpjcpf, cli_tipdoc, cli_consumidorfinal, indiedest",
         "65|3|VENDA AO CONSUMIDOR|||f|9"},
        {"model 65 without customer: empty fields, final consumer, internal CFOP",
         0,
         {{1, 1, 10, 10}},
         0,
         {{"modelo", 65}},
         "coalesce(cli_nome, '-'), cli_cep, cli_uf, cli_consumidorfinal, indiedest, "
         "(SELECT cfop FROM nfe.nfeprod WHERE idnfe = n.id)",
         "|||t|9|5102"},
        {"keys given; the environment stays the company's (homologation)",
         10,
         {{1, 1, 10, 10}},
         0,
         {{"serie", 7}, {"tpamb", 1}, {"indpres", 9}, {"indiedest", 1}, {"natop", "REMESSA"}},
         "serie, nnf, tpamb, indpres, indiedest, natop",
         "7|1|2|9|1|REMESSA"},
        {"shared product of another company",
         10,
         {{7, 1, 10, 10}},
         0,
         {},
         "(SELECT concat_ws(':', nomeprd, und) FROM nfe.nfeprod WHERE idnfe = n.id)",
         "Compartilhado:UN"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases are const, so the order number goes into a copy. An Extra left as {} is a null
        // JSON value, which becomes an object at the first assignment by key.
        ordered_json data = c.Extra;
        data["codvnd"] = Pedido(c.Cliente, c.Itens, c.Parcelas);
        const ordered_json r = Call("pedido.gerarnfe", data);
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', {}) FROM nfe.nfe n WHERE id = {}", c.Columns, r["data"]["nfe_id"].get<int>()
            )),
            c.Expected
        );
    }
}

// Sends one faulty request after another through the same database and counts rows at the end, so
// a single failed preparation that left something behind would show in the final counts.
TEST_F(TPedidoNFe, RefusalsAndFailuresLeaveNoDraft) {
    const std::vector<TItem> ok = {{1, 1, 10, 10}};
    // Message is compared whole. Empresa is the SET part of an UPDATE, such as "uf = NULL", and an
    // empty one leaves the company alone.
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string Message;
        std::string Empresa = {};  // what is wrong with company 1 for this case
    };
    // The two disagree because 3304557 is listed under RJ in geral.muncp while the company's state
    // is SP.
    const std::string outroEstado =
        "UF da empresa (SP) não corresponde ao código do município (3304557): corrija o cadastro da empresa antes de "
        "emitir";
    // The calls to Pedido run while the array is being built, so the orders exist before the first
    // request goes out. Several faults sit late on purpose: product 4 comes after a good item and
    // product 5 has two instalments beside it, so refusing them must also undo whatever was
    // prepared before the fault was met.
    const TCase cases[] = {
        {"neither order nor service order", ordered_json::object(), "codvnd ou idos é obrigatório"},
        {"unknown order", {{"codvnd", 999}}, "Pedido não encontrado"},
        {"order in the trash", {{"codvnd", Pedido(10, ok, 0, "L")}}, "Pedido está na lixeira"},
        {"order without customer for model 55",
         {{"codvnd", Pedido(0, ok)}},
         "Pedido sem cliente vinculado — obrigatório para emissão de NF-e"},
        {"customer not found", {{"codvnd", Pedido(77, ok)}}, "Cliente do pedido não encontrado"},
        {"postcode of 7 digits",
         {{"codvnd", Pedido(13, ok)}},
         "CEP do cliente inválido (esperado 8 dígitos): \"0131010\""},
        {"state of one letter", {{"codvnd", Pedido(14, ok)}}, "UF do cliente inválida"},
        {"blank address", {{"codvnd", Pedido(15, ok)}}, "Endereço do cliente não cadastrado"},
        {"no CPF or CNPJ for model 55",
         {{"codvnd", Pedido(12, ok)}},
         "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e."},
        {"no items", {{"codvnd", Pedido(10, {})}}, "Pedido sem itens"},
        {"company out of reach",
         {{"codvnd", Pedido(10, ok)}, {"codemp", 3}},
         "Erro ao gerar NF-e do pedido: "
         "Usuário não possui acesso à empresa "
         "selecionada"},
        {"NCM written with dots",
         {{"codvnd", Pedido(10, {{1, 1, 10, 10}, {4, 1, 10, 10}})}},
         "Erro ao gerar NF-e do pedido: Produto \"Cal\" (cod 4): NCM ausente ou inválido — cadastre o NCM com 8 "
         "dígitos"},
        {"product not found",
         {{"codvnd", Pedido(10, {{55, 1, 10, 10}})}},
         "Erro ao gerar NF-e do pedido: Produto 55 "
         "do pedido não encontrado"},
        {"no tax rule",
         {{"codvnd", Pedido(10, {{5, 1, 10, 10}}, 2)}},
         "Erro ao gerar NF-e do pedido: Produto \"Brita\" (cod 5): sem tributação cadastrada (codtrib)"},
        {"tax rule missing",
         {{"codvnd", Pedido(10, {{8, 1, 10, 10}})}},
         "Erro ao gerar NF-e do pedido: Produto \"Regra perdida\": tributação 99 não encontrada"},
        {"no interstate CFOP",
         {{"codvnd", Pedido(10, {{6, 1, 10, 10}})}},
         "Erro ao gerar NF-e do pedido: Produto \"Telha\": CFOP interestadual não configurado na tributação"},
        {"quantity zero",
         {{"codvnd", Pedido(11, {{1, 0, 10, 10}})}},
         "Erro ao gerar NF-e do pedido: Produto \"Cimento\": quantidade inválida"},
        {"service order unknown", {{"idos", 12}}, "OS não encontrada"},
        {"service order failing on an item",
         {{"idos", 40}},
         "Não foi possível preparar a NF-e da OS: Produto \"Cal\" (cod 4): NCM ausente ou inválido — cadastre o NCM "
         "com 8 dígitos"},
        // The draft would be described under one state and keyed under another: no number is taken for it.
        {"issuer of another state, NF-e", {{"codvnd", Pedido(10, ok, 1)}}, outroEstado, "codmuncp = 3304557"},
        {"issuer of another state, NFC-e",
         {{"codvnd", Pedido(10, ok)}, {"modelo", 65}},
         outroEstado,
         "codmuncp = 3304557"},
        {"issuer without a state, service order",
         {{"idos", 41}},
         "UF da empresa inválida (): corrija o cadastro da empresa antes de emitir",
         "uf = NULL"},
    };
    // Made after the array, which is fine because the cases name service orders by number only.
    // Both have a good customer: 40 fails on its item and 41 on the company's state.
    OS(40, 10);
    OS(41, 10);
    // Swaps the line that OS() always writes for product 1 to product 4, whose NCM has dots.
    Db().ExecScript("UPDATE servico.ositens SET codprod = 4 WHERE idos = 40");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Spoils the company for this case alone; the end of the loop body puts it back.
        if (!c.Empresa.empty()) Db().ExecScript("UPDATE public.empresa SET " + c.Empresa + " WHERE cod = 1");
        const ordered_json r = Call("pedido.gerarnfe", c.Data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
        // The whole run is refused the same before it is queued: no entry is written for it.
        if (!c.Empresa.empty() && c.Data.contains("codvnd")) {
            // Limited to cases with codvnd, since pedido.gerardocumento answers a request without
            // one with its own "codvnd é obrigatório" and would not get as far as the company's
            // data.
            const ordered_json run = Call("pedido.gerardocumento", c.Data);
            EXPECT_EQ(run["status"], "error") << run.dump();
            EXPECT_EQ(run["message"], c.Message);
            EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.documento_fiscal_fila"), "0");
        }
        // Resets both columns whichever one the case changed. The checks in this loop are EXPECT,
        // which does not leave the test on failure, so this line is still reached; otherwise one
        // failed case would spoil the following ones.
        Db().ExecScript("UPDATE public.empresa SET uf = 'SP', codmuncp = NULL WHERE cod = 1");
    }
    // Nothing of the failed preparations remains, the service order's note included; numbering starts at 1.
    EXPECT_EQ(Counts(), "0|0|0|0|0|0");
    const ordered_json r = Call("pedido.gerarnfe", {{"codvnd", Pedido(10, ok)}});
    // Getting number 1 shows that the failed attempts used up no number in the series.
    EXPECT_EQ(r["data"]["nnf"], 1) << r.dump();
}

// Takes one order's document through its states (being edited, signed with a rejection, in the
// trash) and asks again at each one. Out of the trash the document is reused for the same model
// and blocks the other; in the trash it does neither.
TEST_F(TPedidoNFe, OpenDraftIsReusedAndTheOtherModelIsRefused) {
    // Two items, so that the "itens" of the reuse reply can be told from a fixed 1.
    const int pedido = Pedido(10, {{1, 1, 10, 10}, {3, 1, 10, 10}});
    const ordered_json primeiro = Call("pedido.gerarnfe", {{"codvnd", pedido}});
    ASSERT_EQ(primeiro["status"], "success") << primeiro.dump();
    const int id = primeiro["data"]["nfe_id"];
    // A state other than the one a new draft gets, so the "situacao" in the reuse reply has to
    // come from the stored row.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET situacao = 'Em Edição' WHERE id = {}", id));

    const ordered_json reuso = Call("pedido.gerarnfe", {{"codvnd", pedido}});
    EXPECT_EQ(reuso["status"], "success");
    EXPECT_EQ(
        reuso["message"],
        "Esta venda já possui um documento fiscal em preparação; o documento existente será reutilizado"
    );
    // The keys existente and situacao appear on reuse and are absent from a first reply. Other
    // tests tell a new draft from a reused one by whether existente is present.
    EXPECT_EQ(
        reuso["data"],
        (ordered_json{
            {"nfe_id", id}, {"nnf", 1}, {"serie", 1}, {"itens", 2}, {"existente", true}, {"situacao", "Em Edição"}})
    );

    // One sale, one document: an NFC-e beside the order's NF-e is refused, and nothing is written.
    const std::string antes = Counts();
    const ordered_json nfce = Call("pedido.gerarnfe", {{"codvnd", pedido}, {"modelo", 65}});
    EXPECT_EQ(nfce["status"], "error");
    EXPECT_EQ(
        nfce["message"],
        fmt::format(
            "Esta venda já possui NF-e em preparação (nfe_id={}, nº 1): uma venda tem um só documento fiscal; "
            "exclua-a antes de gerar NFC-e; nada foi gerado",
            id
        )
    );
    // The refusal came after a valid order and customer had been found, so unchanged counts show
    // that the other model's draft was not even begun.
    EXPECT_EQ(Counts(), antes);

    // A signed draft (or one rejected after its send) is still the sale's document: asked for again, it is reused.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET situacao = 'Assinada', cstat = 225 WHERE id = {}", id));
    // The model is sent as text here and as a number above; both forms must lead to the same
    // document.
    const ordered_json assinada = Call("pedido.gerarnfe", {{"codvnd", pedido}, {"modelo", "55"}});
    EXPECT_EQ(assinada["data"]["nfe_id"], id) << assinada.dump();
    EXPECT_EQ(assinada["data"]["existente"], true);
    EXPECT_EQ(Counts(), antes);

    // In the trash it holds nothing: the other model, named as text, gets its own.
    Db().ExecScript(fmt::format("UPDATE nfe.nfe SET status = 'L' WHERE id = {}", id));
    const ordered_json novo = Call("pedido.gerarnfe", {{"codvnd", pedido}, {"modelo", "65"}});
    ASSERT_EQ(novo["status"], "success") << novo.dump();
    EXPECT_FALSE(novo["data"].contains("existente"));
    EXPECT_EQ(novo["data"]["serie"], 3);
    // NFC-e has its own series, 3, and so begins at number 1 although the order's NF-e holds
    // number 1 of series 1.
    EXPECT_EQ(Draft(novo["data"]["nfe_id"], "mod, nnf"), "65|1");
}

// An order or service order whose document is authorised or out at the authority gets no other, whatever the model;
// a model other than 55/65, a cancelled order and a quote are refused. Nothing is written.
TEST_F(TPedidoNFe, NoSecondDocumentForAnInvoicedOrOutstandingSource) {
    // Service orders 21 and 23 get a document of their own in the cases below; 22 has none and is
    // used to ask for a group.
    OS(21, 10);
    OS(22, 10);
    OS(23, 10);
    // Documento is pasted into an INSERT as its last values, and an empty one means the source has
    // no document. PorOS says that the source is a service order: no sale is made and Extra must
    // bring idos. Message may hold one {} for the id of the inserted document.
    struct TCase {
        std::string_view Name;
        std::string_view Documento;  // situacao, mod, nnf, serie, idos, em_processamento of the source's NF-e
        bool PorOS;
        ordered_json Extra;
        std::string_view Message;
    };
    // Each document has its own number, 40 to 46, so a message that named another document would
    // not match. A mark of 'infinity' is a send whose result is still awaited and a current
    // timestamp is one under way; both give the same refusal here. In the two group cases the
    // obstacle is on the second service order of the list, so looking at idos alone would miss it.
    const TCase cases[] = {
        {"order with an authorised NF-e, asked for an NFC-e",
         "'Autorizada', '55', 40, 1, NULL, NULL",
         false,
         {{"modelo", 65}},
         "Esta venda já possui documento fiscal autorizado (nfe_id={}, nº 40, série 1): nada foi gerado"},
        {"order whose NF-e awaits confirmation",
         "'Assinada', '55', 41, 1, NULL, 'infinity'",
         false,
         {},
         "Esta venda possui documento fiscal em processamento ou aguardando confirmação da SEFAZ (nfe_id={}, nº 41): "
         "consulte a situação; nada foi gerado"},
        {"order whose NFC-e is being sent",
         "'Assinada', '65', 42, 3, NULL, LOCALTIMESTAMP",
         false,
         {},
         "Esta venda possui documento fiscal em processamento ou aguardando confirmação da SEFAZ (nfe_id={}, nº 42): "
         "consulte a situação; nada foi gerado"},
        {"service order with an authorised NF-e",
         "'Autorizada', '55', 43, 1, 21, NULL",
         true,
         {{"idos", 21}},
         "Esta OS já possui documento fiscal autorizado (nfe_id={}, nº 43, série 1): nada foi gerado"},
        {"service order grouped with one whose NF-e awaits confirmation",
         "'Assinada', '55', 44, 1, 23, 'infinity'",
         true,
         {{"idos", 22}, {"idos_list", {22, 23}}},
         "Esta OS possui documento fiscal em processamento ou aguardando confirmação da SEFAZ (nfe_id={}, nº 44): "
         "consulte a situação; nada foi gerado"},
        {"model of neither kind",
         "",
         false,
         {{"modelo", 99}},
         "Modelo deve ser 55 (NF-e) ou 65 (NFC-e): nada foi gerado"},
        {"a cancelled order", "", false, {{"stavnd", "C"}}, "Pedido cancelado não gera documento fiscal"},
        {"a quote", "", false, {{"stavnd", "O"}}, "Orçamento não gera documento fiscal"},
        {"order with an NFC-e draft, asked for an NF-e",
         "'Em Digitação', '65', 45, 3, NULL, NULL",
         false,
         {},
         "Esta venda já possui NFC-e em preparação (nfe_id={}, nº 45): uma venda tem um só documento fiscal; "
         "exclua-a antes de gerar NF-e; nada foi gerado"},
        {"order with a signed NF-e draft, asked for an NFC-e",
         "'Assinada', '55', 46, 1, NULL, NULL",
         false,
         {{"modelo", 65}},
         "Esta venda já possui NF-e em preparação (nfe_id={}, nº 46): uma venda tem um só documento fiscal; "
         "exclua-a antes de gerar NFC-e; nada foi gerado"},
        {"a cancelled service order", "", true, {{"idos", 24}}, "OS cancelada não gera documento fiscal"},
        {"an open service order grouped with a cancelled one",
         "",
         true,
         {{"idos", 22}, {"idos_list", {22, 24}}},
         "OS cancelada não gera documento fiscal"},
        {"a model that is no number",
         "",
         false,
         {{"modelo", "NFC-e"}},
         "Erro ao gerar NF-e do pedido: Valor inválido em \"modelo\""},
    };
    // Status X is what the two cancelled cases need. It is set before the loop, and the cases
    // refer to service order 24 by number.
    OS(24, 10);
    Db().ExecScript("UPDATE servico.os SET staos = 'X' WHERE cod = 24");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // An Extra of {} is null, and calling value() on a null JSON throws. The right side of the
        // next assignment is evaluated first, so data must already be an object by then.
        ordered_json data = c.Extra.is_object() ? c.Extra : ordered_json::object();
        // The stavnd key in Extra sets the status of the order being made, with A as the default,
        // and it also travels in the request. The string returned by value() lives until the end
        // of the statement, which is long enough for the string_view parameter.
        if (!c.PorOS) data["codvnd"] = Pedido(10, {{1, 1, 10, 10}}, 0, data.value("stavnd", "A"));
        std::string existente;
        // Inserted before the counts are taken, so the snapshot includes the existing document and
        // differs only if the command writes something.
        if (!c.Documento.empty())
            existente = Scalar(fmt::format(
                "INSERT INTO nfe.nfe (idemp, idvnd, situacao, mod, nnf, serie, idos, em_processamento) "
                "VALUES (1, {}, {}) RETURNING id",
                c.PorOS ? std::string("NULL") : data["codvnd"].dump(),
                c.Documento
            ));
        const std::string antes = Counts();
        const ordered_json r = Call("pedido.gerarnfe", data);
        EXPECT_EQ(r["status"], "error");
        // The message is known only at run time, so it needs fmt::runtime. Messages without a {}
        // ignore the extra argument, which is why cases with no document can pass an empty id.
        EXPECT_EQ(r["message"], fmt::format(fmt::runtime(c.Message), existente));
        EXPECT_EQ(Counts(), antes);
    }
}

// Requests at once for one order make one draft; the others reuse it.
TEST_F(TPedidoNFe, PreparationsOfOneOrderAtOnceMakeOneDraft) {
    // Made before the threads start, because the order counter and the helper's writes are not
    // guarded.
    const int pedido = Pedido(10, {{1, 1, 10, 10}});
    constexpr int kThreads = 4;
    // Sized in advance, so each thread assigns its own element and the vector does not move while
    // they run. The thread number is captured by value because the loop changes t after starting
    // each thread.
    std::vector<ordered_json> respostas(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { respostas[t] = Call("pedido.gerarnfe", {{"codvnd", pedido}}); });
    // The replies may be read only after the joins; before that a thread could still be writing
    // its element.
    for (std::thread& th : threads) th.join();
    int novos = 0;
    for (const ordered_json& r : respostas) {
        EXPECT_EQ(r["status"], "success") << r.dump();
        if (!r["data"].contains("existente")) ++novos;
    }
    // With four requests, one reply must lack existente and the other three must carry it, since
    // all four have to succeed.
    EXPECT_EQ(novos, 1);
    EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfe WHERE idvnd = {}", pedido)), "1");
}

// Requests at once for both models of one order make one document. Past the server, the database itself holds no
// second live document of a sale: a direct write, a copy and a restore of another are refused.
TEST_F(TPedidoNFe, OneLiveDocumentPerSaleWhateverTheRoad) {
    // Two threads ask for model 55 and two for 65. Whichever model wins, the other request for it
    // reuses the draft and the two for the other model are refused, so success is not expected of
    // each reply.
    const int pedido = Pedido(10, {{1, 1, 10, 10}});
    constexpr int kThreads = 4;
    std::vector<ordered_json> respostas(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            respostas[t] = Call("pedido.gerarnfe", {{"codvnd", pedido}, {"modelo", t % 2 == 0 ? 55 : 65}});
        });
    for (std::thread& th : threads) th.join();
    int novos = 0;
    for (const ordered_json& r : respostas)
        if (r["status"] == "success" && !r["data"].contains("existente")) ++novos;
    EXPECT_EQ(novos, 1);
    // An ASSERT, because what follows reads "the" document of the sale and means nothing if there
    // are two.
    ASSERT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfe WHERE idvnd = {}", pedido)), "1");
    const std::string id = Scalar(fmt::format("SELECT id FROM nfe.nfe WHERE idvnd = {}", pedido));

    // Writes past the commands, so it is a database rule that has to refuse it. The row is of the
    // other model, which shows that the rule covers the sale and not each model separately.
    EXPECT_ANY_THROW(Db().ExecScript(
        fmt::format("INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao) VALUES (1, {}, '65', 'Autorizada')", pedido)
    ));
    // A cancelled, denied or binned document is no live one.
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao, status) VALUES (1, {0}, '55', 'Cancelada', 'A'), "
        "(1, {0}, '55', 'Denegada', 'A'), (1, {0}, '65', 'Em Digitação', 'L')",
        pedido
    ));
    // Of the three rows just added, this one is a normal draft whose trash status alone keeps it
    // from counting as live, so restoring it would give the sale a second document.
    const std::string binned = Scalar(fmt::format("SELECT id FROM nfe.nfe WHERE idvnd = {} AND status = 'L'", pedido));
    const ordered_json copia = Call("nfecns.duplicar", {{"nfe_id", std::stoi(id)}});
    EXPECT_EQ(copia["status"], "error");
    // Looks for the sentence inside the message instead of comparing the whole, so text around it
    // does not matter.
    EXPECT_NE(
        copia["message"].get<std::string>().find(
            "A venda já possui um documento fiscal (NF-e ou NFC-e) em preparação, em processamento ou autorizado"
        ),
        std::string::npos
    ) << copia.dump();
    const ordered_json restauro = Call("nfecns.restaurar", {{"ids", {std::stoi(binned)}}});
    EXPECT_EQ(restauro["status"], "error");
    EXPECT_EQ(
        restauro["message"],
        fmt::format(
            "NF-e {} não foi restaurada: a venda já possui outro documento fiscal (nfe_id={}): uma venda tem um só "
            "documento fiscal",
            binned,
            id
        )
    );
    // Uses the same idea of a live document as above: not in the trash, not cancelled, not denied.
    // COALESCE matters because a NULL status counts as not in the trash, while a bare comparison
    // with NULL would leave the row out.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT count(*) FROM nfe.nfe WHERE idvnd = {} AND COALESCE(status, 'A') <> 'L' "
            "AND situacao NOT IN ('Cancelada', 'Denegada')",
            pedido
        )),
        "1"
    );
}

// Service orders can be grouped into one document if they exist in the company, are listed once
// and share a customer. The draft belongs to the one named in idos, and links tie in the whole
// group.
TEST_F(TPedidoNFe, ServiceOrderGroups) {
    // 12 and 13 share company and customer and form the good group. 14 differs in customer and 15
    // in company, one difference each.
    OS(12, 10);
    OS(13, 10);
    OS(14, 11);
    OS(15, 10, 2);
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // The first two cases get the same answer: a repeated number is refused and not merged, and
    // another company's service order is treated as not found.
    const TCase recusas[] = {
        {"one order counted twice",
         {{"idos", 12}, {"idos_list", {12, 12}}},
         "Uma ou mais OS selecionadas não foram encontradas"},
        {"an order of another company",
         {{"idos", 12}, {"idos_list", {12, 15}}},
         "Uma ou mais OS selecionadas não foram encontradas"},
        {"two customers",
         {{"idos", 12}, {"idos_list", {12, 14}}},
         "Todas as OS agrupadas devem pertencer ao mesmo cliente"},
    };
    for (const TCase& c : recusas) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Call("pedido.gerarnfe", c.Data)["message"], c.Message);
    }

    // Non-positive and non-numeric entries do not count; "codvnd" is ignored.
    const ordered_json r =
        Call("pedido.gerarnfe", {{"idos", 13}, {"idos_list", {12, 0, -4, "x", 13}}, {"codvnd", 999}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const int id = r["data"]["nfe_id"];
    EXPECT_EQ(
        r["message"], fmt::format("NF-e gerada a partir de 2 OS somente com produtos (nfe_id={}, 2 item(ns))", id)
    );
    // The draft is held by 13, the idos of the request, although 12 comes first in the list. The
    // order in "codvnd" leaves no trace: idvnd is NULL, and its being unknown raises no error.
    EXPECT_EQ(Draft(id, "idos, idvnd IS NULL, cli_nome"), "13|t|Maria Rio");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(idos || ':' || idemp, ',' ORDER BY idos) FROM nfe.nfe_os WHERE idnfe = {}", id
        )),
        "12:1,13:1"
    );
    // Both grouped service orders get a note, each with the size of the group. The message type is
    // 5, one of company 1's two; type 4 belongs to company 2.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws(':', idemp, idos, iduser, idmsn, dtacd IS NOT NULL, obs), ' / ' ORDER BY "
               "idos) "
               "FROM servico.tbupdmsn"),
        "1:12:1:5:t:NF-e nº 1, série 1, preparada em rascunho a partir desta OS (2 OS agrupadas). Ainda não autorizada "
        "pela SEFAZ. / 1:13:1:5:t:NF-e nº 1, série 1, preparada em rascunho a partir desta OS (2 OS agrupadas). Ainda "
        "não autorizada pela SEFAZ."
    );

    // Reached through a link, and the service-order family's entry answers exactly the same.
    const ordered_json reuso = Call("pedido.gerarnfe", {{"idos", 12}});
    // Service order 12 is not in the draft's own idos column, so it is found through its row in
    // nfe.nfe_os.
    EXPECT_EQ(reuso["message"], "Esta OS já possui uma NF-e; o documento existente foi aberto");
    EXPECT_EQ(reuso["data"]["nfe_id"], id);
    TCommandPedidoVenda cmd(*Sessions, *Pool, Alfa);
    // Calls the method on a command object directly and compares message and data with the reply
    // that came through the request path, so the two ways in cannot drift apart unnoticed.
    const TServerResponse direto = cmd.PrepararDocumentosOS({{"idos", 12}, {"modelo", 55}});
    cmd.ReleaseConnection();
    EXPECT_EQ(direto.Message, reuso["message"]);
    EXPECT_EQ(direto.Data, reuso["data"]);

    // The open-draft index keeps one draft per primary service order.
    EXPECT_ANY_THROW(Db().ExecScript("INSERT INTO nfe.nfe (idemp, idos, situacao) VALUES (1, 13, 'Em Edição')"));
}

// Twelve orders are prepared by four threads, three each, in the same series. Unlike the tests
// above, each request has its own order, so the contention is over the next number alone.
TEST_F(TPedidoNFe, ConcurrentPreparationsTakeDistinctNumbers) {
    constexpr int kThreads = 4, kEach = 3;
    std::vector<int> pedidos;
    // The orders are made here by one thread, as Pedido's counter has no lock.
    for (int i = 0; i < kThreads * kEach; ++i) pedidos.push_back(Pedido(10, {{1, 1, 10, 10}}));
    std::vector<std::vector<int>> numeros(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread works on its own stretch of the list: thread 2 takes positions 6, 7
                // and 8. No order is asked for twice.
                const ordered_json r = Call("pedido.gerarnfe", {{"codvnd", pedidos[t * kEach + i]}});
                // A reply without a number counts as 0, which would end up as the smallest value
                // of the set and fail the check that it starts at 1.
                numeros[t].push_back(r["data"].value("nnf", 0));
            }
        });
    for (std::thread& th : threads) th.join();
    // Twelve distinct values from 1 to 12 can only be the full run, so the three checks together
    // rule out both repeats and gaps.
    std::set<int> distintos;
    for (const auto& lista : numeros) distintos.insert(lista.begin(), lista.end());
    EXPECT_EQ(distintos.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*distintos.begin(), 1);
    EXPECT_EQ(*distintos.rbegin(), kThreads * kEach);
}

// A draft made from an order takes the number every new draft takes: past the numbers voided, or claimed by a voiding
// out at the service, of its own model and series.
TEST_F(TPedidoNFe, ADraftSkipsVoidedAndClaimedNumbers) {
    // The first preparation makes the voidings' table ready.
    ASSERT_EQ(Call("pedido.gerarnfe", {{"codvnd", Pedido(10, {{1, 1, 10, 10}})}})["status"], "success");
    // Faixas is one or more rows for an INSERT, in the order given beside it, and Numero is what
    // the next draft must get when its series has no other drafts. In the case of two ranges, 1 to
    // 2 leads to 3, which lies in 3 to 5, so one jump is not enough and the answer is 6. Refused
    // voidings and those of another model or series leave the answer at 1.
    const struct {
        const char* Name;
        std::string Faixas;  // (idemp, serie, num_ini, num_fin, modelo, cstat, em_processamento)
        int Numero;
    } cases[] = {
        {"a voided range", "(1, 1, 1, 3, 55, 102, NULL)", 4},
        {"a range a voiding out at the service claims", "(1, 1, 1, 2, 55, NULL, 'infinity')", 3},
        {"a range claimed a moment ago", "(1, 1, 1, 2, 55, NULL, LOCALTIMESTAMP)", 3},
        {"two ranges end to end, one of any model", "(1, 1, 1, 2, 55, 102, NULL), (1, 1, 3, 5, NULL, 102, NULL)", 6},
        {"a refused voiding", "(1, 1, 1, 3, 55, 241, NULL)", 1},
        {"a voiding of the other model", "(1, 1, 1, 3, 65, 102, NULL)", 1},
        {"a voiding of another series", "(1, 2, 1, 3, 55, 102, NULL)", 1},
    };
    // Each round clears the voidings and adds 100 to the series of the drafts so far: one made in
    // series 1 goes to 101, then 201, and so on. Series 1 is thus empty each time and the result
    // depends on this round's ranges only.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The drafts before step aside to a series of their own.
        Db().ExecScript(
            "DELETE FROM nfe.inutilizacao; UPDATE nfe.nfe SET serie = serie + 100; "
            "INSERT INTO nfe.inutilizacao (idemp, serie, num_ini, num_fin, modelo, cstat, em_processamento) VALUES " +
            c.Faixas
        );
        const ordered_json r = Call("pedido.gerarnfe", {{"codvnd", Pedido(10, {{1, 1, 10, 10}})}});
        ASSERT_EQ(r["status"], "success") << r.dump();
        EXPECT_EQ(r["data"]["nnf"], c.Numero);
        EXPECT_EQ(r["data"]["serie"], 1);
    }
}

// Finishing closes the order with its finance and cash records and its stock exits; a register that is not an open
// one of the company is refused; undoing takes all of it back and keeps the instalments.
TEST_F(TPedidoNFe, FinishedOrderHasItsReceivablesCashLineAndStockExits) {
    // Register 3 has an open session, 30. Register 4 has a closed one, and register 9 has an open
    // one but belongs to company 3.
    Db().ExecScript(R"sql(
INSERT INTO financeiro.tb003 (id, nome) VALUES (2, 'DINHEIRO');
INSERT INTO vendas.parametros (idemp, idtipcnt_bol) VALUES (1, 1);
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (3, 1, 'Balcão'), (4, 1, 'Fechado'), (9, 3, 'Alheio');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (30, 1, 3, 'A'), (40, 1, 4, 'F'), (90, 3, 9, 'A');
)sql");
    // What finishing posts, one line: stock exits, open receivables (form:value:instalment/of:days), cash lines of
    // register 3's session, statement lines and the order's instalments.
    const auto lancamentos = [&](int pedido) {
        // The parts that find nothing are NULL and are dropped by concat_ws, so the text grows
        // only with what was posted. HAVING and NULLIF turn sums of zero into nothing as well,
        // which makes rows and their counter-rows cancel out. Exits minus entries does the same
        // for the stock.
        return Scalar(fmt::format(
            "SELECT concat_ws(' / ', (SELECT COALESCE(sum(qtdesda - qtdent), 0)::float8 FROM estoque.mvprd WHERE "
            "codvnd = "
            "{0}), (SELECT string_agg(concat_ws(':', COALESCE(idtipdoc, 0), vlr::float8, prc || '/' || totprc, "
            "dtavnc - CURRENT_DATE), ',' ORDER BY id) FROM financeiro.tb001 WHERE idvnd = {0} AND status = 'A'), "
            "(SELECT string_agg(concat_ws(':', codfrmpgto, s::float8), ',') FROM (SELECT codfrmpgto, sum(vlrtot) AS s "
            "FROM vendas.extrcaixafrmpgto WHERE codctrlcx = 30 AND codvnd = {0} GROUP BY codfrmpgto "
            "HAVING sum(vlrtot) <> 0) x), "
            "(SELECT NULLIF(sum(vlrtotliq), 0)::float8::text FROM vendas.extrcx WHERE codvnd = {0}), (SELECT count(*) "
            "FROM vendas.extrcxfrmpgto WHERE codvnd = {0}))",
            pedido
        ));
    };
    // The net total is 20 + 130 = 150, so the three instalments are 50 each, due in 30, 60 and 90
    // days.
    const int pedido = Pedido(10, {{1, 2, 10, 20}, {3, 1, 130, 130}}, 3);
    // Picked by its due date, the second instalment becomes cash. That leaves one with form 1, one
    // in cash and one with no form, so a single finish posts both receivables and a cash line.
    Db().ExecScript(fmt::format(
        "UPDATE vendas.extrcxfrmpgto SET codfrmpgto = 2 WHERE codvnd = {} AND dtavnc = CURRENT_DATE + 60", pedido
    ));
    // No stock has moved and three instalments stand; the parts in between are absent.
    const std::string aberto = "0 / 3";
    EXPECT_EQ(lancamentos(pedido), aberto);
    // In turn: a register that does not exist, one whose session is closed and one of another
    // company. The same refusal is expected for the three.
    for (const int codcx : {99, 4, 9}) {
        SCOPED_TRACE(codcx);
        const ordered_json r = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", codcx}});
        EXPECT_EQ(r["status"], "error");
        EXPECT_NE(r.value("message", "").find(fmt::format("Caixa {} sem sessão aberta", codcx)), std::string::npos)
            << r.dump();
        EXPECT_EQ(lancamentos(pedido), aberto);
    }
    // The result expected below reads as follows: 2 + 1 = 3 units out; two receivables of 50
    // numbered 1/2 and 2/2, due in 30 and 90 days, because the cash instalment is not counted
    // among them; 50 of form 2 in session 30; 50 in the statement; and still three instalments.
    const ordered_json fim = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", 3}});
    ASSERT_EQ(fim["status"], "success") << fim.dump();
    // The reply lists the ids of the receivables as text, separated by commas. An order that
    // creates none gets an empty string, as another test expects.
    EXPECT_EQ(
        fim["data"]["idsfinanceiro"],
        Scalar(
            fmt::format("SELECT string_agg(id::text, ',' ORDER BY id) FROM financeiro.tb001 WHERE idvnd = {}", pedido)
        )
    );
    // Boleto (form 1) and the form-less instalment are receivables; the cash one is a line of register 3's session.
    EXPECT_EQ(lancamentos(pedido), "3 / 1:50:1/2:30,0:50:2/2:90 / 2:50 / 50 / 3");

    // The net view returns to "0 / 3", yet the rows stay. The query after it counts them: two
    // cancelled receivables, two cash rows and two statement rows (each a line and its reversal),
    // and four stock movements for the two items.
    const ordered_json desfeito = Call("pedido.desfazer", {{"codvnd", pedido}});
    ASSERT_EQ(desfeito["status"], "success") << desfeito.dump();
    EXPECT_EQ(lancamentos(pedido), aberto);
    // Taken back, never deleted: the receivables cancelled, the cash and statement lines with their counter-rows,
    // the exits with their entries.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws(' / ', (SELECT string_agg(status, '') FROM financeiro.tb001 WHERE idvnd = {0}), "
            "(SELECT count(*) FROM vendas.extrcaixafrmpgto WHERE codvnd = {0}), (SELECT count(*) FROM vendas.extrcx "
            "WHERE codvnd = {0}), (SELECT string_agg(histcmp, ',' ORDER BY cod) FROM estoque.mvprd WHERE codvnd = "
            "{0}))",
            pedido
        )),
        fmt::format("CC / 2 / 2 / Venda #{0},Venda #{0},Estorno venda #{0},Estorno venda #{0}", pedido)
    );
}

// An order finished at the point of sale and undone loses the payment lines that finish wrote, so however it is
// finished next its receivables hold its total once. One holding instalments of its own is refused at the point of
// sale (beside its payments they would bill it twice) and nothing is written; finished as an order it bills them.
TEST_F(TPedidoNFe, AnOrderFinishedAtThePointOfSaleAndUndoneIsBilledOnce) {
    // Only register 3 is needed, since the case is about payment lines and not about which
    // register may be used.
    Db().ExecScript(R"sql(
INSERT INTO vendas.parametros (idemp, idtipcnt_bol) VALUES (1, 1);
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (3, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (30, 1, 3, 'A');
)sql");
    // A case is a script of steps on one order, and the checks on what is left are made once,
    // after the last step.
    struct TCase {
        std::string_view Name;
        int Parcelas;                          // instalments of 50 the order has of its own
        std::vector<std::string_view> Passos;  // pdv: finished at the point of sale (pdv!: refused there);
                                               // desfazer; pedido: finished
        std::string_view Aberto;               // the open receivables' sum, then the payment lines left
        bool Sessao = false;                   // a ticket of a cash session (rung up at the point of sale)
    };
    // The order's total is 100 in each case. With two instalments of 50, a point-of-sale payment
    // of 100 would bring the sum to 200, so it is refused. After the last undo of the final case
    // no payment line remains, so finishing as an order bills nothing: "0 / 0".
    const TCase cases[] = {
        {"a ticket's own instalments, refused at the point of sale", 2, {"pdv!"}, "0 / 2", true},
        {"its instalments, refused at the point of sale, then as an order", 2, {"pdv!", "pedido"}, "100 / 2"},
        {"two rounds", 2, {"pdv!", "pedido", "desfazer", "pdv!", "pedido"}, "100 / 2"},
        {"no instalments, at the point of sale twice", 0, {"pdv", "desfazer", "pdv", "desfazer", "pdv"}, "100 / 1"},
        {"no instalments, then as an order", 0, {"pdv", "desfazer", "pdv", "desfazer", "pedido"}, "0 / 0"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The order is built through the commands and not by the Pedido helper, so its totals are
        // those the commands themselves keep.
        const ordered_json novo = Call("pedido.novo", {{"codcli", 10}});
        ASSERT_EQ(novo["status"], "success") << novo.dump();
        const int pedido = novo["data"].value("codvnd", 0);
        // Ties the order to open session 30, which makes it a ticket; with its own instalments it
        // must be refused just like an ordinary order.
        if (c.Sessao) Db().ExecScript(fmt::format("UPDATE vendas.vnd SET codctrlcx = 30 WHERE cod = {}", pedido));
        ASSERT_EQ(
            Call("pedido.item_inserir", {{"codvnd", pedido}, {"codprod", 1}, {"qtde", 1}, {"vlrunit", 100}})["status"],
            "success"
        );
        // The month is written as a zero and n, so the due dates are valid for up to nine
        // instalments.
        for (int n = 1; n <= c.Parcelas; ++n)
            ASSERT_EQ(
                Call(
                    "pedido.parcela_inserir",
                    {{"codvnd", pedido}, {"codfrmpgto", 1}, {"vlrtot", 50}, {"dtavnc", fmt::format("2027-0{}-10", n)}}
                )["status"],
                "success"
            );
        // The prefix "pdv" matches both "pdv" and "pdv!", which send the same request and differ
        // in the result expected. "pedido" becomes pedido.finalizar and "desfazer"
        // pedido.desfazer.
        for (const std::string_view passo : c.Passos) {
            const ordered_json r =
                passo.starts_with("pdv")
                    ? Call(
                          "pdv.finalizarvenda",
                          {{"codvnd", pedido}, {"codcx", 3}, {"pagamentos", {{{"idforma", 1}, {"valor", 100}}}}}
                      )
                    : Call(
                          fmt::format("pedido.{}", passo == "pedido" ? "finalizar" : passo),
                          {{"codvnd", pedido}, {"codcx", 3}}
                      );
            if (passo == "pdv!") {
                EXPECT_EQ(
                    r["message"],
                    "Erro ao finalizar venda: Valor das parcelas e pagamentos (R$ 200.00) acima do total da venda "
                    "(R$ 100.00): nada foi lançado"
                );
                // After the refusal the order must still be open, with no payment line tied to a
                // session and no statement line. The order's own instalments are left out of this
                // count by the condition on codctrlcx.
                EXPECT_EQ(
                    Scalar(fmt::format(
                        "SELECT concat_ws('|', stavnd, (SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {0} "
                        "AND codctrlcx IS NOT NULL), (SELECT count(*) FROM vendas.extrcx WHERE codvnd = {0})) "
                        "FROM vendas.vnd WHERE cod = {0}",
                        pedido
                    )),
                    "A|0|0"
                );
                // Moves on to the next step, because the success check below does not apply to a
                // refusal.
                continue;
            }
            EXPECT_EQ(r["status"], "success") << passo << " " << r.dump();
        }
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws(' / ', (SELECT COALESCE(sum(vlr), 0)::float8 FROM financeiro.tb001 WHERE idvnd = {0} "
                "AND status = 'A'), (SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {0}))",
                pedido
            )),
            c.Aberto
        );
    }
}

// A database made before the finish functions last changed (no payment-line column, older bodies) is brought
// forward at its first finish or undo, so an order finished at the point of sale, undone and finished as an order
// bills its total once there too.
TEST_F(TPedidoNFe, ADatabaseMadeBeforeTheFinishChangedIsBroughtForward) {
    // Builds the older state by hand: the codctrlcx column goes, and both functions get bodies
    // that raise an error whenever they are called. A finish or undo can therefore succeed only if
    // the definitions were replaced first.
    Db().ExecScript(R"sql(
INSERT INTO vendas.parametros (idemp, idtipcnt_bol) VALUES (1, 1);
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (3, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (30, 1, 3, 'A');
ALTER TABLE vendas.extrcxfrmpgto DROP COLUMN codctrlcx;
CREATE OR REPLACE FUNCTION vendas.f_fnlvnd(
    p_idemp INTEGER, p_iduser INTEGER, p_idvnd INTEGER, p_idcxvnd INTEGER, p_data DATE, p_obs TEXT,
    p_vlrdsc NUMERIC, p_vlrdinheiro NUMERIC, p_vlrdebito NUMERIC, p_vlrcredito NUMERIC, p_vlrcarteira NUMERIC,
    p_vlrboleto NUMERIC, p_vlrpix NUMERIC, p_pedido INTEGER
) RETURNS TEXT LANGUAGE plpgsql AS $fn$ BEGIN RAISE EXCEPTION 'corpo antigo'; END $fn$;
CREATE OR REPLACE FUNCTION vendas.desfazfin_vnd_multiplas(p_iduser INTEGER, p_idemp INTEGER, p_vnds INTEGER[])
RETURNS TEXT LANGUAGE plpgsql AS $fn$ BEGIN RAISE EXCEPTION 'corpo antigo'; END $fn$;
)sql");
    const ordered_json novo = Call("pedido.novo", {{"codcli", 10}});
    ASSERT_EQ(novo["status"], "success") << novo.dump();
    const int pedido = novo["data"].value("codvnd", 0);
    ASSERT_EQ(
        Call("pedido.item_inserir", {{"codvnd", pedido}, {"codprod", 1}, {"qtde", 1}, {"vlrunit", 100}})["status"],
        "success"
    );
    // Used after the undo, so the order's own plan is new and 2 x 50 matches the total of 100. An
    // ASSERT that fails in a lambda leaves the lambda and not the test, so the steps after the
    // call would still run.
    const auto parcelas = [&] {
        for (const int n : {1, 2})
            ASSERT_EQ(
                Call(
                    "pedido.parcela_inserir",
                    {{"codvnd", pedido}, {"codfrmpgto", 1}, {"vlrtot", 50}, {"dtavnc", fmt::format("2027-0{}-10", n)}}
                )["status"],
                "success"
            );
    };
    // Finished at the point of sale with no plan of its own, undone, then given its plan and finished as an order.
    EXPECT_EQ(
        Call(
            "pdv.finalizarvenda", {{"codvnd", pedido}, {"codcx", 3}, {"pagamentos", {{{"idforma", 1}, {"valor", 100}}}}}
        )["status"],
        "success"
    );
    // Has to remove the payment line written at the point of sale. If the line stayed, it and the
    // two instalments would make 200 against a total of 100.
    EXPECT_EQ(Call("pedido.desfazer", {{"codvnd", pedido}})["status"], "success");
    parcelas();
    const ordered_json fim = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", 3}});
    EXPECT_EQ(fim["status"], "success") << fim.dump();
    // Two lines without a session mean that the order's own plan is what remains. The query names
    // codctrlcx, so it also fails if the dropped column was not put back.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws(' / ', (SELECT COALESCE(sum(vlr), 0)::float8 FROM financeiro.tb001 WHERE idvnd = {0} "
            "AND status = 'A'), (SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {0} AND codctrlcx IS NULL))",
            pedido
        )),
        "100 / 2"
    );
    // Looks in the catalogue for the text of the old bodies. Both functions must exist, once each,
    // without it.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM pg_proc WHERE proname IN ('f_fnlvnd', 'desfazfin_vnd_multiplas') "
               "AND prosrc NOT LIKE '%corpo antigo%'"),
        "2"
    );
}

// An order's instalments become its receivables and cash lines: it is finished only while they add up, in cents, to
// its net total (the one its instalment plan is drawn from). Instalments entered twice, set before an item changed or
// drawn from the gross total are refused and nothing is posted; an order without instalments bills nothing.
TEST_F(TPedidoNFe, AnOrderIsFinishedOnlyWhileItsInstalmentsAddUpToItsTotal) {
    Db().ExecScript(R"sql(
INSERT INTO vendas.parametros (idemp, idtipcnt_bol) VALUES (1, 1);
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (3, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (30, 1, 3, 'A');
)sql");
    // The discount is for the whole line and not per unit: 2 at 10.50 with a discount of 1 comes
    // to 20.00.
    struct TLinha {
        double Qtde, Unit, Desconto;
    };
    // An empty Recusa means the order must finish. Posted is compared in both outcomes, so a
    // refusal must also leave the closing total and the postings at zero. Antigas writes the
    // instalments straight into the table, for plans larger than the insert command is expected to
    // take.
    struct TCase {
        std::string_view Name;
        std::vector<TLinha> Itens;
        std::vector<double> Parcelas;
        bool ItemDepois;  // a line of 100 added after the instalments
        std::string_view Recusa;
        std::string_view Posted;  // status, closing total, receivables, stock exits, cash statement lines
        bool Antigas = false;     // stored before a plan was bounded by the order's total
    };
    // The sums are compared to the cent: 7.30 + 7.29 = 14.59 is refused against 14.60. The
    // discounted line is 21.00 gross and 20.00 net, and only 20.00 is accepted. The last case does
    // add up, as 1001 x 0.01 = 10.01, so its refusal comes from the limit of 1000 and not from the
    // sum.
    const TCase cases[] = {
        {"instalments adding up", {{1, 14.6, 0}}, {7.3, 7.3}, false, "", "F|14.6|14.6|1|0"},
        {"an instalment entered twice",
         {{1, 14.6, 0}},
         {1000, 1000},
         false,
         "Parcelas (R$ 2000,00) não conferem com o total do pedido (R$ 14,60)",
         "A|0|0|0|0",
         true},
        {"instalments set before an item changed",
         {{1, 14.6, 0}},
         {14.6},
         true,
         "Parcelas (R$ 14,60) não conferem com o total do pedido (R$ 114,60)",
         "A|0|0|0|0"},
        {"a cent short",
         {{1, 14.6, 0}},
         {7.3, 7.29},
         false,
         "Parcelas (R$ 14,59) não conferem com o total do pedido (R$ 14,60)",
         "A|0|0|0|0"},
        {"an item discount, billed at the net total", {{2, 10.5, 1}}, {20}, false, "", "F|20|20|2|0"},
        {"an item discount, billed at the gross total",
         {{2, 10.5, 1}},
         {21},
         false,
         "Parcelas (R$ 21,00) não conferem com o total do pedido (R$ 20,00)",
         "A|0|0|0|0",
         true},
        {"no instalments", {{1, 14.6, 0}}, {}, false, "", "F|14.6|0|1|0"},
        {"more instalments than a plan may hold, adding up",
         {{1, 10.01, 0}},
         std::vector<double>(1001, 0.01),
         false,
         "Pedido com 1001 parcelas excede o máximo de 1000 parcelas",
         "A|0|0|0|0",
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json novo = Call("pedido.novo", {{"codcli", 10}});
        ASSERT_EQ(novo["status"], "success") << novo.dump();
        const int pedido = novo["data"].value("codvnd", 0);
        // Adds a line through the command, which updates the order's total as a user's edit would.
        // It is called before the instalments, and once more after them for the case that changes
        // an item.
        const auto item = [&](double qtde, double unit, double desconto) {
            const ordered_json r = Call(
                "pedido.item_inserir",
                {{"codvnd", pedido}, {"codprod", 1}, {"qtde", qtde}, {"vlrunit", unit}, {"vlrdsc", desconto}}
            );
            ASSERT_EQ(r["status"], "success") << r.dump();
        };
        for (const TLinha& i : c.Itens) item(i.Qtde, i.Unit, i.Desconto);
        for (const double v : c.Parcelas) {
            // Written by SQL because the command may turn down what such a case needs, for
            // instance two instalments of 1000 on a total of 14.60. The refusal then has to come
            // from the finish.
            if (c.Antigas) {
                Db().ExecScript(fmt::format(
                    "INSERT INTO vendas.extrcxfrmpgto (codvnd, codfrmpgto, vlrtot, dtavnc) VALUES ({}, 1, {}, "
                    "'2027-01-20')",
                    pedido,
                    v
                ));
                continue;
            }
            const ordered_json r = Call(
                "pedido.parcela_inserir",
                {{"codvnd", pedido}, {"codfrmpgto", 1}, {"vlrtot", v}, {"dtavnc", "2027-01-20"}}
            );
            ASSERT_EQ(r["status"], "success") << r.dump();
        }
        // A hundred units at 1.00 raise the total from 14.60 to 114.60 and leave the instalment of
        // 14.60 behind.
        if (c.ItemDepois) item(100, 1, 0);
        if (!c.Recusa.empty()) {
            // the invoice draft bills the same instalments: refused alike, nothing written
            const ordered_json nfe = Call("pedido.gerarnfe", {{"codvnd", pedido}});
            EXPECT_EQ(nfe["status"], "error");
            EXPECT_EQ(nfe.value("message", ""), c.Recusa) << nfe.dump();
            EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM nfe.nfe WHERE idvnd = {}", pedido)), "0");
        }
        const ordered_json r = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", 3}});
        if (c.Recusa.empty()) {
            EXPECT_EQ(r["status"], "success") << r.dump();
        } else {
            EXPECT_EQ(r["status"], "error");
            // The finish may put text around the reason, so it is searched for; the draft command
            // above returns the bare reason and is compared whole.
            EXPECT_NE(r.value("message", "").find(c.Recusa), std::string::npos) << r.dump();
        }
        // Reads status, closing total, receivables, units out and statement lines. A refused order
        // shows "A|0|0|0|0". In the cases that finish, the instalments have form 1, so they end up
        // as receivables and the count of statement lines stays 0.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', v.stavnd, v.vlrtotfch::float8, (SELECT COALESCE(sum(vlr), 0)::float8 FROM "
                "financeiro.tb001 WHERE idvnd = v.cod), (SELECT COALESCE(sum(qtdesda), 0)::float8 FROM estoque.mvprd "
                "WHERE codvnd = v.cod), (SELECT count(*) FROM vendas.extrcx WHERE codvnd = v.cod)) "
                "FROM vendas.vnd v WHERE v.cod = {}",
                pedido
            )),
            c.Posted
        );
        // Holds for both outcomes: finishing copies the plan into receivables without using it up,
        // and a refusal does not trim it.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) FROM vendas.extrcxfrmpgto WHERE codvnd = {}", pedido)),
            std::to_string(c.Parcelas.size())
        ) << "the instalments stay as they were";
    }
}

// Covers the replies of finish and undo and the stock reservation, which follows the order: active
// while it is open, settled when it is finished, active again after the undo.
TEST_F(TPedidoNFe, FinishAndUndo) {
    Db().ExecScript(R"sql(
INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (3, 1, 'Balcão');
INSERT INTO vendas.ctrlcx (cod, codemp, codcx, status) VALUES (30, 1, 3, 'A');
)sql");
    // Without instalments the finish has nothing to bill, which is why its idsfinanceiro is an
    // empty string further down.
    const int pedido = Pedido(10, {{1, 2, 10, 20}});
    // Written by hand, as the Pedido helper makes no reservation. Its quantity matches the two
    // units of the order's line.
    Db().ExecScript(fmt::format(
        "INSERT INTO estoque.reserva_pedido (idemp, idpedido, codprd, quantidade, status) VALUES (1, {}, 1, 2, "
        "'ATIVA')",
        pedido
    ));
    // Joins the order's status and that of its reservation, so a check fails if one moves without
    // the other.
    const auto status = [&] {
        return Scalar(fmt::format(
            "SELECT concat_ws('|', v.stavnd, (SELECT string_agg(status, ',') FROM estoque.reserva_pedido r "
            "WHERE r.idpedido = v.cod)) FROM vendas.vnd v WHERE cod = {}",
            pedido
        ));
    };
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Message;
    };
    const TCase recusas[] = {
        {"finish without order", "pedido.finalizar", {{"codcx", 1}}, "codvnd é obrigatório"},
        {"finish without register",
         "pedido.finalizar",
         {{"codvnd", pedido}},
         "Selecione um caixa de vendas aberto para finalizar o pedido"},
        {"undo without order", "pedido.desfazer", ordered_json::object(), "codvnd é obrigatório"},
        {"undo an open order", "pedido.desfazer", {{"codvnd", pedido}}, "Erro ao desfazer pedido: "},
    };
    for (const TCase& c : recusas) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Call(std::string(c.Command), c.Data);
        EXPECT_EQ(r["status"], "error");
        // Compares only as much of the message as the case gives, because the refusal to undo an
        // open order goes on after the colon with text the case does not state.
        EXPECT_EQ(r["message"].get<std::string>().substr(0, c.Message.size()), c.Message);
    }
    // None of the refused requests touched the order or its reservation.
    EXPECT_EQ(status(), "A|ATIVA");

    const ordered_json fim = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", 3}});
    ASSERT_EQ(fim["status"], "success") << fim.dump();
    EXPECT_EQ(fim["message"], fmt::format("Pedido #{} finalizado com sucesso", pedido));
    EXPECT_EQ(fim["data"], (ordered_json{{"idsfinanceiro", ""}}));
    EXPECT_EQ(status(), "F|BAIXADA");
    // The function's own error is the answer's whole message.
    const ordered_json denovo = Call("pedido.finalizar", {{"codvnd", pedido}, {"codcx", 3}});
    // Finishing twice would post the order twice, so the second attempt must fail on the order's
    // status.
    EXPECT_EQ(denovo["status"], "error");
    EXPECT_NE(
        denovo["message"].get<std::string>().find(fmt::format("Venda {} não está aberta", pedido)), std::string::npos
    ) << denovo.dump();

    // An authorised NF-e blocks the undo only while it is out of the trash.
    Db().ExecScript(fmt::format(
        "INSERT INTO nfe.nfe (id, idemp, idvnd, mod, situacao, status) VALUES (900, 1, {}, '55', 'Autorizada', 'A')",
        pedido
    ));
    const ordered_json recusado = Call("pedido.desfazer", {{"codvnd", pedido}});
    EXPECT_EQ(recusado["status"], "error");
    EXPECT_EQ(
        recusado["message"],
        "Este pedido já possui NF-e autorizada pela SEFAZ — cancele a nota antes de desfazer o pedido"
    );
    EXPECT_EQ(status(), "F|BAIXADA");
    // The NF-e stays authorised and moves to the trash, so the undo that now succeeds can be put
    // down to the trash status alone.
    Db().ExecScript("UPDATE nfe.nfe SET status = 'L' WHERE id = 900");
    const ordered_json desfeito = Call("pedido.desfazer", {{"codvnd", pedido}});
    ASSERT_EQ(desfeito["status"], "success") << desfeito.dump();
    EXPECT_EQ(desfeito["message"], "1 pedido(s) reaberto(s)");
    EXPECT_EQ(status(), "A|ATIVA");
}

// A sale whose NF-e/NFC-e is authorised or out at the authority (a live mark: being sent, or awaiting the query of
// an uncertain send or cancellation) is neither undone nor cancelled at the point of sale, and nothing changes; a
// document in the bin, cancelled, still a draft or under a lapsed mark stops neither.
TEST_F(TPedidoNFe, ASaleWithADocumentInForceOrOutIsNeitherUndoneNorCancelled) {
    // One document state is tried against two commands. Desfazer and Cancelar are empty together
    // or filled together in the cases, and the loop relies on this: it looks at Desfazer alone to
    // decide which results to expect.
    struct TCase {
        std::string_view Name;
        std::string_view Documento;  // mod, situacao, status, em_processamento of the sale's nfe.nfe row
        std::string_view Desfazer;   // refusal of the undo; "" when it goes on
        std::string_view Cancelar;   // refusal of the point-of-sale cancellation; "" when it goes on
        std::string_view Depois;     // the document's situacao and whether it still holds its signature afterwards
    };
    const std::string_view autorizadaPedido =
        "Este pedido já possui NF-e autorizada pela SEFAZ — cancele a nota antes de desfazer o pedido";
    const std::string_view autorizadaVenda =
        "Esta venda possui NF-e autorizada pela SEFAZ — cancele a nota antes de cancelar a venda";
    // The {} takes "NF-e" or "NFC-e" according to the document's model. The messages for an
    // authorised document have no placeholder and ignore the argument.
    const std::string_view marcadaPedido =
        "Este pedido possui {} em processamento ou aguardando confirmação da SEFAZ — consulte a nota antes de "
        "desfazer o pedido";
    const std::string_view marcadaVenda =
        "Esta venda possui {} em processamento ou aguardando confirmação da SEFAZ — consulte a nota antes de "
        "cancelar a venda";
    // A signature made for the finished sale goes with the undo: nothing signed before it goes out afterwards.
    const TCase cases[] = {
        {"authorised NF-e", "'55', 'Autorizada', 'A', NULL", autorizadaPedido, autorizadaVenda, "Autorizada|t"},
        {"authorised NF-e whose cancellation awaits a query",
         "'55', 'Autorizada', 'A', 'infinity'",
         autorizadaPedido,
         autorizadaVenda,
         "Autorizada|t"},
        {"NFC-e whose send awaits a query",
         "'65', 'Assinada', NULL, 'infinity'",
         marcadaPedido,
         marcadaVenda,
         "Assinada|t"},
        {"NF-e being sent now", "'55', 'Assinada', 'A', LOCALTIMESTAMP", marcadaPedido, marcadaVenda, "Assinada|t"},
        {"mark of a server that stopped an hour ago",
         "'65', 'Assinada', 'A', LOCALTIMESTAMP - INTERVAL '1 hour'",
         "",
         "",
         "Em Digitação|f"},
        {"signed NF-e not yet sent", "'55', 'Assinada', 'A', NULL", "", "", "Em Digitação|f"},
        {"authorised NF-e in the bin", "'55', 'Autorizada', 'L', NULL", "", "", "Autorizada|t"},
        {"cancelled NF-e", "'55', 'Cancelada', 'A', NULL", "", "", "Cancelada|t"},
        {"draft", "'65', 'Em Digitação', 'A', NULL", "", "", "Em Digitação|f"},
    };
    const auto venda = [&](int pedido) {
        return Scalar(fmt::format("SELECT stavnd FROM vendas.vnd WHERE cod = {}", pedido));
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The order is stored as finished straight away, with no receivables, cash lines or stock
        // exits, so the outcome depends on the document alone.
        const int pedido = Pedido(10, {{1, 1, 10, 10}}, 0, "F");
        // Gives a signed XML to each document whose state is not a plain draft. The cases need
        // this to show whether the undo removes the signature ("Em Digitação|f") or leaves the
        // document alone ("Autorizada|t").
        const std::string doc = Scalar(fmt::format(
            "INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao, status, em_processamento, xml_assinado) "
            "VALUES (1, {}, {}, CASE WHEN {} THEN '<NFe/>' END) RETURNING id",
            pedido,
            c.Documento,
            c.Documento.find("'Em Digitação'") == std::string_view::npos ? "TRUE" : "FALSE"
        ));
        // Documento opens with a quoted model, so the two characters after the quote are 55 or 65.
        const std::string documento = c.Documento.substr(1, 2) == "65" ? "NFC-e" : "NF-e";
        // The undo comes first and the document is read straight after it, before the
        // cancellation, so Depois describes the undo's effect only.
        const ordered_json desfazer = Call("pedido.desfazer", {{"codvnd", pedido}});
        EXPECT_EQ(
            Scalar(
                fmt::format("SELECT concat_ws('|', situacao, xml_assinado IS NOT NULL) FROM nfe.nfe WHERE id = {}", doc)
            ),
            c.Depois
        );
        // Where the undo went through, this cancels an order that is open again; where it was
        // refused, the sale is still finished. The refusal must name cancelling the sale and not
        // undoing the order.
        const ordered_json cancelar = Call("pdv.cancelarvenda", {{"codvnd", pedido}});
        if (c.Desfazer.empty()) {
            EXPECT_EQ(desfazer["message"], "1 pedido(s) reaberto(s)") << desfazer.dump();
            EXPECT_EQ(cancelar["message"], fmt::format("Venda {} cancelada com sucesso", pedido)) << cancelar.dump();
            EXPECT_EQ(venda(pedido), "C");
            continue;
        }
        EXPECT_EQ(desfazer["status"], "error");
        EXPECT_EQ(desfazer["message"], fmt::format(fmt::runtime(c.Desfazer), documento));
        EXPECT_EQ(cancelar["status"], "error");
        EXPECT_EQ(cancelar["message"], fmt::format(fmt::runtime(c.Cancelar), documento));
        EXPECT_EQ(venda(pedido), "F");
        // The line must still be there after two refusals, so neither command removed anything
        // before it stopped.
        EXPECT_EQ(Scalar(fmt::format("SELECT count(*) FROM vendas.vnditns WHERE codvnd = {}", pedido)), "1");
    }
}

// While a document of the sale is authorised or out at the authority, no road changes the sale it describes: its
// header, lines and instalments stay, it goes neither to the bin nor into two sales, and each refusal writes nothing.
// While one is signed and not yet sent, the roads that change what it holds are refused the same way (the bin
// changes nothing in it). A draft (or a mark that lapsed) stops none of them.
TEST_F(TPedidoNFe, ASaleWithADocumentInForceOrOutKeepsItsLinesAndStaysOutOfTheBin) {
    // The payment term that pedido.gerar_parcelas is asked to use. Without it that command would
    // have no plan 1 to work from.
    Db().ExecScript("INSERT INTO financeiro.przpgto (cod, codemp, nome, qtdeprc) VALUES (1, 1, 'A vista', 1)");
    // Data is a function because the codes of the order, its line and its instalment are known
    // only once the order for that round exists. The two Segue flags mark the commands that a
    // given document state does not stop.
    struct TRoad {
        std::string_view Command;
        std::function<ordered_json(int pedido, int item, int parcela)> Data;
        std::string_view Acao;          // how the refusal ends
        std::string_view Preparo = {};  // SQL run on the sale ({} its code) before the road
        bool SegueAutorizada = false;   // an authorised document does not stop it
        bool SegueAssinada = false;     // it changes nothing a signed document holds
    };
    const std::string_view pedidoAcao = "alterar ou excluir o pedido", vendaAcao = "alterar os itens da venda";
    // The quantity of 400 and the price of 99 differ clearly from the line's 2 and 10, so a change
    // that slips through alters the snapshot. pedido.restaurar needs an order already in the bin,
    // so it brings a Preparo; it is the one command here that both authorised and signed documents
    // let through.
    const TRoad roads[] = {
        {"pedido.alterar",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}, {"codcli", 10}, {"obs", "x"}};
         },
         pedidoAcao},
        {"pedido.excluir",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}};
         },
         pedidoAcao,
         {},
         false,
         true},
        {"pedido.item_inserir",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}, {"codprod", 3}, {"qtde", 1}, {"vlrunit", 5}};
         },
         pedidoAcao},
        {"pedido.item_alterar",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"cod", i}, {"codprod", 1}, {"qtde", 400}, {"vlrunit", 10}};
         },
         pedidoAcao},
        {"pedido.item_excluir",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"cod", i}};
         },
         pedidoAcao},
        {"pedido.parcela_inserir",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}, {"codfrmpgto", 1}, {"vlrtot", 5}};
         },
         pedidoAcao},
        {"pedido.parcela_excluir",
         [](int p, int, int c) {
             return ordered_json{{"codvnd", p}, {"cod", c}};
         },
         pedidoAcao},
        {"pedido.gerar_parcelas",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}, {"codprzpgto", 1}};
         },
         pedidoAcao},
        {"pdv.adicionaritem",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}, {"codprod", 3}, {"qtde", 1}};
         },
         vendaAcao},
        {"pdv.alteraritemqtde",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"coditm", i}, {"qtde", 400}};
         },
         vendaAcao},
        {"pdv.alteraritemvalor",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"coditm", i}, {"vlrunit", 99}};
         },
         vendaAcao},
        {"pdv.removeritem",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"coditm", i}};
         },
         vendaAcao},
        {"pdv.dividirvenda",
         [](int p, int i, int) {
             return ordered_json{{"codvnd", p}, {"itens", {{{"coditm", i}, {"qtde", 1}}}}};
         },
         "dividir a venda"},
        {"pedido.restaurar",
         [](int p, int, int) {
             return ordered_json{{"codvnd", p}};
         },
         "restaurar o pedido",
         "UPDATE vendas.vnd SET stavnd = 'L', dtadel = NOW() WHERE cod = {}",
         true,
         true},
    };
    // In Recusa the first {} is the subject, "Este pedido" or "Esta venda", and the second is the
    // command's Acao. Name is more than a label: the loop compares it to find the authorised and
    // the signed states, so rewording one of those means changing the comparison too.
    const struct {
        std::string_view Name;
        std::string_view Documento;  // mod, situacao, em_processamento of the sale's nfe.nfe row
        std::string_view Recusa;     // "" when the road goes on
    } estados[] = {
        {"NFC-e whose send awaits a query",
         "'65', 'Assinada', 'infinity'",
         "{} possui NFC-e em processamento ou aguardando confirmação da SEFAZ — consulte a nota antes de {}"},
        {"NF-e being sent now",
         "'55', 'Assinada', LOCALTIMESTAMP",
         "{} possui NF-e em processamento ou aguardando confirmação da SEFAZ — consulte a nota antes de {}"},
        {"authorised NF-e",
         "'55', 'Autorizada', NULL",
         "{} possui NF-e autorizada pela SEFAZ — cancele a nota antes de {}"},
        {"NF-e signed, not yet sent",
         "'55', 'Assinada', NULL",
         "{} possui NF-e assinada, ainda não transmitida — remova a assinatura da nota antes de {}"},
        {"draft", "'55', 'Em Digitação', NULL", ""},
        {"mark of a server that stopped an hour ago", "'65', 'Em Digitação', LOCALTIMESTAMP - INTERVAL '1 hour'", ""},
    };
    // Each pair of state and command gets a new order, so what one command changes cannot help or
    // hinder the next.
    for (const auto& e : estados)
        for (const TRoad& road : roads) {
            SCOPED_TRACE(fmt::format("{} / {}", e.Name, road.Command));
            const int pedido = Pedido(10, {{1, 2, 10, 20}}, 1);
            // a part of the total, so an instalment more still fits
            Db().ExecScript(fmt::format("UPDATE vendas.extrcxfrmpgto SET vlrtot = 10 WHERE codvnd = {}", pedido));
            Db().ExecScript(fmt::format(
                "INSERT INTO nfe.nfe (idemp, idvnd, mod, situacao, em_processamento, status) VALUES (1, {}, {}, 'A')",
                pedido,
                e.Documento
            ));
            // The order has one line and one instalment, so these queries return a single code.
            const int item = std::stoi(Scalar(fmt::format("SELECT cod FROM vendas.vnditns WHERE codvnd = {}", pedido)));
            const int parcela =
                std::stoi(Scalar(fmt::format("SELECT cod FROM vendas.extrcxfrmpgto WHERE codvnd = {}", pedido)));
            // Holds the header, the lines, the instalments and the number of sales in the whole
            // table. The last part is there for the split, which would otherwise be seen only on
            // the sale it takes from.
            const std::string retrato = fmt::format(
                "SELECT concat_ws('|', stavnd, codcli, obs, (SELECT string_agg(concat_ws(':', cod, codprod, qtde, "
                "vlrunit), ',' ORDER BY cod) FROM vendas.vnditns WHERE codvnd = v.cod), (SELECT string_agg(concat_ws("
                "':', cod, vlrtot), ',' ORDER BY cod) FROM vendas.extrcxfrmpgto WHERE codvnd = v.cod), (SELECT "
                "count(*) FROM vendas.vnd)) FROM vendas.vnd v WHERE cod = {}",
                pedido
            );
            // Runs before the first snapshot, so moving the order to the bin is not mistaken for a
            // change made by the command.
            if (!road.Preparo.empty()) Db().ExecScript(fmt::format(fmt::runtime(road.Preparo), pedido));
            const std::string antes = Scalar(retrato);
            const ordered_json r = Call(std::string(road.Command), road.Data(pedido, item, parcela));
            // Three ways to go on: the state stops nobody, the command may pass an authorised
            // document, or it may pass a signed one.
            if (e.Recusa.empty() || (road.SegueAutorizada && e.Name == "authorised NF-e") ||
                (road.SegueAssinada && e.Name == "NF-e signed, not yet sent")) {
                EXPECT_EQ(r["status"], "success") << r.dump();
                // A success that changed nothing would hide a command that does not do its work,
                // so the snapshot must differ.
                EXPECT_NE(Scalar(retrato), antes);
                continue;
            }
            // Commands that begin with "pdv" speak of a sale and the rest of an order.
            const std::string quem = road.Command.substr(0, 3) == "pdv" ? "Esta venda" : "Este pedido";
            EXPECT_EQ(r["status"], "error");
            EXPECT_NE(
                r["message"].get<std::string>().find(fmt::format(fmt::runtime(e.Recusa), quem, road.Acao)),
                std::string::npos
            ) << r.dump();
            EXPECT_EQ(Scalar(retrato), antes);
        }
}

// Covers how a run of pedido.gerardocumento fails before anything is signed. A refusal over an
// existing document leaves no queue entry, while a preparation that fails on the data keeps its
// entry as a record.
TEST_F(TPedidoNFe, EngineRefusesOtherModelsAndReportsAFailedPreparation) {
    // No order has been made yet, so 5 does not exist; the answer about the model shows that the
    // model is checked before the order.
    const ordered_json modelo = Call("pedido.gerardocumento", {{"codvnd", 5}, {"modelo", 59}});
    EXPECT_EQ(modelo["status"], "error");
    EXPECT_EQ(modelo["message"], "Modelo 59 não suportado — use 55 (NF-e) ou 65 (NFC-e)");
    EXPECT_EQ(Call("pedido.gerardocumento", ordered_json::object())["message"], "codvnd é obrigatório");
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.documento_fiscal_fila"), "0");

    // A document of the order out at the authority, or authorised in the other model, refuses the run: no queue
    // entry, the document as it was. So does one another request takes once the run has passed its checks (a
    // trigger on the run's queue entry stands for that request): a race lost is no error of the document.
    const struct {
        const char* Name;
        int Rascunho;                  // the model of the order's document
        const char* Set;               // what makes it out or authorised
        int Modelo;                    // the model asked for
        const char* Quando = nullptr;  // the run's queue status at which another request does it (before: none)
        const char* Depois = nullptr;  // the document afterwards: situacao, mark, signed XML
    } emVigor[] = {
        {"NFC-e in process, asked again", 65, "em_processamento = LOCALTIMESTAMP", 65},
        {"NFC-e awaiting confirmation, asked again", 65, "em_processamento = 'infinity'", 65},
        {"NFC-e in process, NF-e asked", 65, "em_processamento = LOCALTIMESTAMP", 55},
        {"NF-e authorised, NFC-e asked", 55, "situacao = 'Autorizada'", 65},
        {"NF-e taken by another request before its signing",
         55,
         "em_processamento = LOCALTIMESTAMP",
         55,
         "ASSINANDO",
         "Em Digitação|f|t|t"},
        {"NFC-e left awaiting by another request before its signing",
         65,
         "em_processamento = 'infinity'",
         65,
         "ASSINANDO",
         "Em Digitação|t|t|t"},
        {"NF-e signed and taken by another request during the preparation",
         55,
         "situacao = 'Assinada', em_processamento = LOCALTIMESTAMP",
         55,
         "GERANDO_XML",
         "Assinada|f|t|t"},
        {"NF-e authorised by another request during the preparation",
         55,
         "situacao = 'Autorizada'",
         55,
         "GERANDO_XML",
         "Autorizada|f|t|t"},
    };
    for (const auto& c : emVigor) {
        SCOPED_TRACE(c.Name);
        const int venda = Pedido(10, {{1, 1, 10, 10}});
        // The draft is made by its own command first, so the run below meets an existing document
        // and not a new one.
        const ordered_json rascunho = Call("pedido.gerarnfe", {{"codvnd", venda}, {"modelo", c.Rascunho}});
        ASSERT_EQ(rascunho["status"], "success") << rascunho.dump();
        const int id = rascunho["data"]["nfe_id"].get<int>(), nnf = rascunho["data"]["nnf"].get<int>();
        // Without Quando the change is made now, before the run. Otherwise a trigger makes it
        // inside the run, when the queue entry is updated to the given status. The trigger
        // function is replaced each round because its body contains this round's document id.
        if (c.Quando == nullptr)
            Db().ExecScript(fmt::format("UPDATE nfe.nfe SET {} WHERE id = {}", c.Set, id));
        else
            Db().ExecScript(fmt::format(
                "CREATE OR REPLACE FUNCTION public.outra_requisicao() RETURNS trigger LANGUAGE plpgsql AS $$ "
                "BEGIN UPDATE nfe.nfe SET {} WHERE id = {}; RETURN NEW; END $$; "
                "DROP TRIGGER IF EXISTS outra_requisicao ON nfe.documento_fiscal_fila; "
                "CREATE TRIGGER outra_requisicao AFTER UPDATE ON nfe.documento_fiscal_fila FOR EACH ROW "
                "WHEN (NEW.status = '{}') EXECUTE FUNCTION public.outra_requisicao()",
                c.Set,
                id,
                c.Quando
            ));
        // Includes the number of the sale's documents and of queue entries, so one comparison
        // shows that neither was added.
        const std::string retrato = fmt::format(
            "SELECT concat_ws('|', situacao, em_processamento, (SELECT count(*) FROM nfe.nfe WHERE idvnd = {}), "
            "(SELECT count(*) FROM nfe.documento_fiscal_fila)) FROM nfe.nfe WHERE id = {}",
            venda,
            id
        );
        const std::string antes = Scalar(retrato);
        const ordered_json r = Call("pedido.gerardocumento", {{"codvnd", venda}, {"modelo", c.Modelo}});
        EXPECT_EQ(r["status"], "error");
        // The expected text depends on where the run is stopped. At the signing step it is the
        // message of the mark itself, for a wait if the mark is 'infinity' and for work in
        // progress otherwise. Earlier than that it is the sale's own refusal, for an authorised
        // document or for one in process.
        const std::string esperada =
            c.Quando != nullptr && std::string_view(c.Quando) == "ASSINANDO"
                ? FiscalMensagemMarca(
                      kGuardaNFe, std::string_view(c.Set).ends_with("'infinity'") ? fmAguardando : fmEmCurso
                  )
            : std::string_view(c.Set).starts_with("situacao = 'Autorizada'")
                ? fmt::format(
                      "Esta venda já possui documento fiscal autorizado (nfe_id={}, nº {}, série {}): nada foi gerado",
                      id,
                      nnf,
                      rascunho["data"]["serie"].get<int>()
                  )
                : fmt::format(
                      "Esta venda possui documento fiscal em processamento ou aguardando confirmação da SEFAZ "
                      "(nfe_id={}, nº {}): consulte a situação; nada foi gerado",
                      id,
                      nnf
                  );
        EXPECT_EQ(r["message"], esperada) << r.dump();
        // For these cases the document must be exactly as before. The trigger cases cannot be
        // checked this way, because the trigger itself changes the document during the run.
        if (c.Quando == nullptr) {
            EXPECT_EQ(Scalar(retrato), antes);
            continue;
        }
        // Removed before anything else updates the queue. The run at the end of the test goes
        // through the same table and would fire it as well.
        Db().ExecScript("DROP TRIGGER outra_requisicao ON nfe.documento_fiscal_fila");
        // The entry that existed during the run is gone, so the reply has no id to give and
        // reports 0.
        EXPECT_EQ(r["data"]["id_fila"], 0) << r.dump();
        // The document as the other request left it, nothing signed by the run, no second draft, no queue entry.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', situacao, COALESCE(em_processamento = 'infinity', FALSE), xml_assinado IS NULL, "
                "(SELECT count(*) FROM nfe.nfe WHERE idvnd = {}) = 1 AND "
                "(SELECT count(*) FROM nfe.documento_fiscal_fila) = 0) FROM nfe.nfe WHERE id = {}",
                venda,
                id
            )),
            c.Depois
        );
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM nfe.documento_fiscal_fila"), "0");

    // Model 55 needs a CPF or CNPJ, so the preparation fails on the customer's data and not
    // because of another document.
    const int pedido = Pedido(12, {{1, 1, 10, 10}});  // customer without CPF/CNPJ
    const ordered_json r = Call("pedido.gerardocumento", {{"codvnd", pedido}});
    const std::string mensagem = "CPF/CNPJ do cliente não informado. Cadastre o documento para gerar a NF-e.";
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], mensagem);
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["success"], false);
    EXPECT_EQ(d["iddocumento"], 0);
    EXPECT_EQ(d["status_doc"], "EM_DIGITACAO");
    EXPECT_EQ(d["mensagem"], mensagem);
    // The run stops at its first step, so there is a single entry, already with the error; no
    // signing step follows.
    EXPECT_EQ(
        d["etapas"], (ordered_json::array({{{"etapa", "GERANDO_XML"}, {"status", "erro"}, {"mensagem", mensagem}}}))
    );
    // The entry stays, closed with an end time and a duration. Its document id is NULL while the
    // reply gives 0 for the same fact, as no draft was made.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', id, idemp, idpedido, modelo, status, tentativas, mensagem, fim IS NOT NULL, "
            "duracao_s IS NOT NULL, iddocumento IS NULL) FROM nfe.documento_fiscal_fila"
        )),
        fmt::format("{}|1|{}|55|ERRO|2|{}|t|t|t", d["id_fila"].get<int>(), pedido, mensagem)
    );
}

// The preparation succeeds and the signing does not: the fake server has no answer set for it. The
// draft must survive, with its number, for another attempt.
TEST_F(TPedidoNFe, EngineReportsAFailedSigning) {
    TFakeHttpServer fake;
    PointAt(Alfa, fake.Url());
    const int pedido = Pedido(10, {{1, 1, 10, 10}});
    const ordered_json r = Call("pedido.gerardocumento", {{"codvnd", pedido}});
    EXPECT_EQ(r["status"], "error") << r.dump();
    const ordered_json& d = r["data"];
    EXPECT_EQ(d["status_doc"], "EM_DIGITACAO");
    EXPECT_GT(d["iddocumento"].get<int>(), 0);
    EXPECT_EQ(d["numero"], 1);
    // An ASSERT, because the checks after it index the three steps: the preparation, then the
    // signing twice, once as it starts and once as it fails.
    ASSERT_EQ(d["etapas"].size(), 3u) << d.dump();
    EXPECT_EQ(d["etapas"][0]["status"], "ok");
    EXPECT_EQ(
        d["etapas"][1], (ordered_json{{"etapa", "ASSINANDO"}, {"status", "em_andamento"}, {"mensagem", "Assinando..."}})
    );
    EXPECT_EQ(d["etapas"][2], (ordered_json{{"etapa", "ASSINANDO"}, {"status", "erro"}, {"mensagem", r["message"]}}));
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', status, tentativas, iddocumento > 0) FROM nfe.documento_fiscal_fila"), "ERRO|4|t"
    );
    // The queue puts "Assinatura falhou: " before the text, while the reply and the failed step
    // carry the text alone.
    EXPECT_EQ(
        Scalar("SELECT mensagem FROM nfe.documento_fiscal_fila"),
        "Assinatura falhou: " + r["message"].get<std::string>()
    );
}
}  // namespace

namespace {
// The key of company 1's NF-e of series 1 with the given number, issued this month, with its check digit.
std::string ChaveDoMes(const std::string& anoMes, int nnf) {
    // These are 43 digits; the check digit makes 44. The long literal ends with the first zero of
    // the nine-digit number, so number 7 comes out as 0 followed by 00000007. A number above
    // 99999999 would make the key too long.
    const std::string k = "35" + anoMes + "11222333000181550010" + fmt::format("{:08d}", nnf) + "100000010";
    int soma = 0, peso = 2;
    // The weights run 2 to 9 from the rightmost digit and then start again at 2. The condition
    // tests the index before lowering it, so position 0 is included although size_t cannot go
    // below zero.
    for (size_t i = k.size(); i-- > 0;) {
        soma += (k[i] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    // Remainders 0 and 1 would give 11 and 10, which are not single digits, so both become 0. A
    // sum of 97 leaves 9 and gives 2; a sum of 100 leaves 1 and gives 0.
    const int resto = soma % 11;
    return k + std::to_string(resto < 2 ? 0 : 11 - resto);
}

// Signing and transmission answered by the fake: the run ends authorised or rejected, as the queue records.
TEST_F(TPedidoNFe, EngineSignsTransmitsAndRecordsTheVerdict) {
    // Transmitir is raw JSON text placed inside the reply's "data" object. Fila is the queue row
    // as status, tentativas, cstat and protocol, and it is empty when no row may remain.
    const struct {
        const char* Name;
        std::string Transmitir;  // members of the reply's "data"
        const char* Status;
        const char* StatusDoc;
        const char* Fila;
        bool Outra = false;  // another request takes the signed draft before its transmission: no entry stays
    } cases[] = {
        {"autorizada",
         R"("cStat":100,"xMotivo":"Autorizado o uso da NF-e","nProt":"135260000000001")",
         "success",
         "AUTORIZADA",
         "AUTORIZADO|5|100|135260000000001"},
        {"fora de prazo",
         R"("cStat":150,"xMotivo":"Autorizado fora de prazo","nProt":"135260000000150")",
         "success",
         "AUTORIZADA",
         "AUTORIZADO|5|150|135260000000150"},
        // The NF-e family answers a rejection as an error: the run fails at transmission, the draft stays.
        {"rejeitada", R"("cStat":225,"xMotivo":"Falha no Schema XML")", "error", "EM_DIGITACAO", "ERRO|5|225|"},
        {"tomada por outra requisição", R"("cStat":100)", "error", "EM_DIGITACAO", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new server each round, so answers and recorded requests do not carry over. The number
        // for the key is read from the drafts already stored, because those of earlier rounds stay
        // and the next one is one higher each time.
        TFakeHttpServer fake;
        // The service signs under the key of the NF-e the order is about to get.
        const std::string chave = ChaveDoMes(
            Scalar("SELECT to_char(CURRENT_DATE, 'YYMM')"),
            std::stoi(
                Scalar("SELECT COALESCE(MAX(nnf), 0) + 1 FROM nfe.nfe WHERE idemp = 1 AND mod = '55' AND serie = 1")
            )
        );
        // What it signs is the content of the description it is sent.
        fake.ScriptAnswerer("/api/v1/fiscal/assinar", [chave](const TFakeRequest& q) {
            // The request carries the document's description in its "xml" member. The answer is
            // built from that very text, so the signed content agrees with the draft it is for.
            const std::string ini = ordered_json::parse(q.Body).value("xml", std::string());
            const std::string xml = ConteudoAssinadoDoIni(ini).Xml(chave);
            return TFakeReply{
                200,
                ordered_json{{"status", "success"}, {"message", "XML assinado"}, {"data", {{"xml_assinado", xml}}}}
                    .dump()};
        });
        fake.Script(
            "/api/v1/fiscal/transmitir", {200, R"({"status":"success","message":"ok","data":{)" + c.Transmitir + "}}"}
        );
        // Repeated in each round because the server of the round before is gone.
        PointAt(Alfa, fake.Url());
        // Empties the queue so that the last query finds this round's entry alone, and removes a
        // trigger left by an earlier round. The new trigger takes the document id from the queue
        // row itself, since the draft does not exist yet at this point.
        Db().ExecScript(
            std::string("DELETE FROM nfe.documento_fiscal_fila; DROP TRIGGER IF EXISTS outra_requisicao ON "
                        "nfe.documento_fiscal_fila;") +
            (c.Outra ? "CREATE OR REPLACE FUNCTION public.outra_requisicao() RETURNS trigger LANGUAGE plpgsql AS $$ "
                       "BEGIN UPDATE nfe.nfe SET em_processamento = LOCALTIMESTAMP WHERE id = NEW.iddocumento; "
                       "RETURN NEW; END $$; CREATE TRIGGER outra_requisicao AFTER UPDATE ON nfe.documento_fiscal_fila "
                       "FOR EACH ROW WHEN (NEW.status = 'TRANSMITINDO') EXECUTE FUNCTION public.outra_requisicao()"
                     : "")
        );
        const int pedido = Pedido(10, {{1, 1, 10, 10}});
        const ordered_json r = Call("pedido.gerardocumento", {{"codvnd", pedido}});
        EXPECT_EQ(r["status"], c.Status) << r.dump();
        if (c.Outra) {
            EXPECT_EQ(r["message"], FiscalMensagemMarca(kGuardaNFe, fmEmCurso)) << r.dump();
            // The mark was taken before the send, so no request to the transmission address may
            // have gone out, even though an answer was ready for it.
            for (const TFakeRequest& q : fake.Requests()) EXPECT_EQ(q.Path.find("transmitir"), std::string::npos);
        }
        EXPECT_EQ(r["data"]["status_doc"], c.StatusDoc) << r.dump();
        // COALESCE keeps the place of a missing protocol, so a rejection reads "ERRO|5|225|" with
        // nothing after the last bar.
        EXPECT_EQ(
            Scalar("SELECT concat_ws('|', status, tentativas, cstat, COALESCE(protocolo, '')) FROM "
                   "nfe.documento_fiscal_fila"),
            c.Fila
        );
    }
}
}  // namespace
