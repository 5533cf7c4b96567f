/*
 * Drives the confirmation of purchase receipts through Request against a PostgreSQL database and
 * reads the tables back to see what was posted: stock document, movements, average cost and price,
 * supplier links, payables and order status. Typically a test builds a receipt with Entrada, adds
 * lines with Linha and instalments with Fatura, gives a product a balance with Saldo where the
 * cost matters, and then calls Confirmar. Refusals are proved by comparing Postagens, a one-string
 * snapshot, before and after the call. Later tests cover the neighbouring commands on lines,
 * prices and instalments, and what they answer once a receipt is confirmed. Three tests open a
 * second connection or start threads to show how locks order a confirmation against other work.
 */
#include <fmt/format.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"

// User 1 in company 1 with supplier 7, stock locations 5 and 9 of company 1 (3 belongs to company 3), units
// UN (1) and KG (2), and products 101..105 of company 1 with cost 4.00 and price 6.00.
class TEntradaConfirmacao : public TMasterDb {
protected:
    // The base class prepares the database first, as the inserts below need its tables. Supplier
    // 8, location 3 and product 301 belong to company 3 and serve as the foreign rows that user 1
    // must not reach.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql(R"sql(
            INSERT INTO geral.frndor (cod, codemp, nome) VALUES (7, 1, 'Distribuidora Ltda'), (8, 3, 'Alheio');
            INSERT INTO estoque.locstq (cod, codemp, nome) VALUES (3, 3, 'Outra'), (5, 1, 'Depósito'), (9, 1, 'Loja');
            INSERT INTO estoque.und (cod, nome) VALUES (1, 'UN'), (2, 'KG');
            INSERT INTO estoque.prdto (cod, codemp, nome, vlrcustounit, vlrvnd, stactrlsldo, multemp) VALUES
                (101, 1, 'Arroz', 4, 6, TRUE, 'F'), (102, 1, 'Feijão', 4, 6, TRUE, 'F'),
                (103, 1, 'Café', 4, 6, TRUE, 'F'), (104, 1, 'Açúcar', 4, 6, TRUE, 'F'),
                (105, 1, 'Sal', 4, 6, TRUE, 'F'), (301, 3, 'Produto alheio', 4, 6, TRUE, 'F');
        )sql");
    }

    // The defaults describe an open receipt of company 1 without invoice, from supplier 7 and
    // without an order, so a test names just the fields it varies, as in Entrada({.Tipo =
    // "COM_NF"}). A zero in IdFrn or IdCmp is stored as NULL; with IdFrn 0 the confirmation has to
    // resolve the supplier from NomeFrn.
    struct TEntradaSpec {
        std::string_view Tipo = "SEM_NF";
        std::string_view Status = "A";
        int IdFrn = 7;
        std::string_view NomeFrn = "Distribuidora Ltda";
        int IdCmp = 0;
        int IdEmp = 1;
    };
    // Inserts the header straight into the table and returns its new id. The values are pasted
    // into the SQL text, so a name with an apostrophe would break the statement. The fixed dates,
    // issued 2026-03-01 and received 2026-03-02, reappear in the expected documents and messages.
    int Entrada(const TEntradaSpec& e) {
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO compras.entrada (idemp, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, idcmp) "
            "VALUES ({}, '{}', '{}', NULLIF({}, 0), '{}', 'NF-1', '2026-03-02', '2026-03-01', NULLIF({}, 0)) "
            "RETURNING id",
            e.IdEmp,
            e.Tipo,
            e.Status,
            e.IdFrn,
            e.NomeFrn,
            e.IdCmp
        )));
    }
    // A line matched to `codprd` (0: a pending line without product).
    int Linha(
        int entrada,
        int codprd,
        double qtde,
        double vlrunit,
        std::string_view cfop = "5102",
        std::string_view status = "MATCH_EXACT",
        std::string_view codigo = ""
    ) {
        // The numbered placeholders write the same quantity and unit price twice, as the working
        // values and as the supplier's original ones. With codprd 0 the status becomes PENDING
        // whatever the caller passed, so a line without product cannot claim a match.
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO compras.entrada_itens (identrada, codprd, qtde, vlrunit, orig_qtde, orig_vlrunit, orig_cfop, "
            "resolver_status, orig_codigo, orig_desc) VALUES ({0}, NULLIF({1}, 0), {2}, {3}, {2}, {3}, '{4}', '{5}', "
            "'{6}', 'Item {6}') RETURNING id",
            entrada,
            codprd,
            qtde,
            vlrunit,
            cfop,
            codprd == 0 ? "PENDING" : status,
            codigo
        )));
    }
    // dtavnc goes into the SQL unquoted so that the default can be a bare NULL; a real date must
    // bring its own quotes, as in "'2026-05-10'". The instalment is written for company 1 without
    // passing through entrada.salvar_fatura, which lets a test store one that the command would
    // refuse.
    void Fatura(
        int entrada, std::string_view tipo, double vlr, std::string_view dtavnc = "NULL", std::string_view ndup = ""
    ) {
        Sql(fmt::format(
            "INSERT INTO compras.entrada_faturas (identrada, idemp, tipo, vlr, dtavnc, ndup) VALUES ({}, 1, '{}', {}, "
            "{}, '{}')",
            entrada,
            tipo,
            vlr,
            dtavnc,
            ndup
        ));
    }
    // A stock balance of `qtde` (negative: more left than entered) on location 5.
    void Saldo(int codprd, double qtde) {
        // The sign picks the column: 20 is stored as 20 in and 0 out, -10 as 0 in and 10 out. The
        // row names no stock document, which is how Postagens and the movement checks tell this
        // opening balance from posted movements.
        Sql(fmt::format(
            "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, qtdesda) VALUES (1, {}, 5, {}, {})",
            codprd,
            qtde > 0 ? qtde : 0,
            qtde < 0 ? -qtde : 0
        ));
    }
    // Returns the whole answer, status, message and data, so that a test can check a refusal as
    // well as a success.
    ordered_json Confirmar(int id) { return Request("entrada.confirmar", {{"id", id}}); }
    std::string Status(int entrada) {
        return Scalar(fmt::format("SELECT status FROM compras.entrada WHERE id = {}", entrada));
    }
    // Serves for ids as well as for counts. std::stoi throws on text that does not start with a
    // number, so an empty answer fails the test instead of passing for zero.
    int Count(const std::string& sql) { return std::stoi(Scalar(sql)); }
    double Num(const std::string& sql) { return std::stod(Scalar(sql)); }
    // Every row the posting writes, to show that nothing was written.
    std::string Postagens() {
        // The order is documents, movements tied to a document, payables, supplier links, then
        // cost and price by product, as in "1|2|1|...". ConcurrentConfirmationsPostOnce reads the
        // first three counts by their position, so a new figure must not go in front of them. The
        // products are sorted by code, as two snapshots could otherwise differ by row order alone.
        return Scalar(
            "SELECT concat_ws('|', (SELECT count(*) FROM estoque.entsdaprd), (SELECT count(*) FROM estoque.mvprd "
            "WHERE codentsdaprd IS NOT NULL), (SELECT count(*) FROM financeiro.tb001), (SELECT count(*) FROM "
            "estoque.produto_fornecedores), (SELECT string_agg(cod || ':' || vlrcustounit::float8 || '/' || "
            "vlrvnd::float8, ',' ORDER BY cod) FROM estoque.prdto))"
        );
    }
};

// Posts five products in one receipt, so the cost and price rules are checked line by line within
// a single confirmation. The rest of the test reads the header, movement, receipt and supplier
// link that this posting left.
TEST_F(TEntradaConfirmacao, CostAndPriceFollowTheReceivedGoods) {
    // Holds a product's state before the receipt, then the cost, price and number of movements
    // expected after it. Trava is the price lock and Controla the stock control flag.
    struct TCaso {
        std::string_view Name;
        int CodPrd;
        double Saldo, Custo, Preco;
        bool Trava, Controla;
        double CustoEsperado, PrecoEsperado;
        int Movimentos;
    };
    // Each product receives 10 units at 5.00.
    const TCaso kCasos[] = {
        {"20 at 4.00 plus 10 at 5.00", 101, 20, 4, 6, false, true, 4.3333, 6.50, 1},
        {"zero balance and cost: the line's cost, price kept", 102, 0, 0, 6, false, true, 5, 6, 1},
        {"balance -10: the line's cost", 103, -10, 4, 6, false, true, 5, 7.50, 1},
        {"price lock keeps the price", 104, 20, 4, 6, true, true, 4.3333, 6, 1},
        {"no stock control: only the document line", 105, 20, 4, 6, false, false, 4, 6, 0},
    };
    const int entrada = Entrada({});
    for (const TCaso& c : kCasos) {
        // A zero balance inserts no row, so product 102 meets the confirmation without an earlier
        // movement.
        if (c.Saldo != 0) Saldo(c.CodPrd, c.Saldo);
        Sql(fmt::format(
            "UPDATE estoque.prdto SET vlrcustounit = {}, vlrvnd = {}, trvvlrvnd = {}, stactrlsldo = {} WHERE cod = {}",
            c.Custo,
            c.Preco,
            c.Trava,
            c.Controla,
            c.CodPrd
        ));
        // Each line carries a supplier code, but 101 alone has the status MATCH_CONFIRMED. The
        // check of produto_fornecedores at the end thus shows that the status, not the presence of
        // a code, decides what is learned.
        Linha(
            entrada,
            c.CodPrd,
            10,
            5,
            "5102",
            c.CodPrd == 101 ? "MATCH_CONFIRMED" : "MATCH_EXACT",
            "F-" + std::to_string(c.CodPrd)
        );
    }

    const ordered_json r = Confirmar(entrada);
    EXPECT_ANSWER(r, "success", "Entrada confirmada com sucesso");
    EXPECT_EQ(r["data"]["status"], "CONFIRMADO");
    EXPECT_EQ(r["data"]["sucesso"], true);
    // A receipt of type SEM_NF creates no payable, and zero stands for that. For the same reason
    // the event list below has no "financeiro.criado".
    EXPECT_EQ(r["data"]["id_pagar"], 0);
    // Compared as a JSON array, so the order of the events counts too.
    EXPECT_EQ(r["data"]["eventos"], ordered_json({"entrada.confirmada", "estoque.movimentado", "custo.atualizado"}));
    const int doc = r["data"].value("id_entsdaprd", 0);
    // The queries below look for rows of this document; with a zero id they would fail one by one
    // and hide the cause, so the test stops here.
    ASSERT_GT(doc, 0);

    // SCOPED_TRACE adds the case's name to a failure, which would otherwise show the same line for
    // five products.
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        // The tolerance is needed because 4.3333 is 13/3 written with four decimals; the stored
        // cost has more of them.
        EXPECT_NEAR(
            Num(fmt::format("SELECT vlrcustounit FROM estoque.prdto WHERE cod = {}", c.CodPrd)), c.CustoEsperado, 1e-4
        );
        EXPECT_DOUBLE_EQ(
            Num(fmt::format("SELECT vlrvnd FROM estoque.prdto WHERE cod = {}", c.CodPrd)), c.PrecoEsperado
        );
        // Product 105, without stock control, must have no movement here, while the next check
        // still finds its line in the document.
        EXPECT_EQ(
            Count(
                fmt::format("SELECT count(*) FROM estoque.mvprd WHERE codentsdaprd = {} AND codprd = {}", doc, c.CodPrd)
            ),
            c.Movimentos
        );
        EXPECT_EQ(
            Count(fmt::format(
                "SELECT count(*) FROM estoque.entsdaprditens WHERE codentsdaprd = {} AND codprd = {} AND qtde = 10",
                doc,
                c.CodPrd
            )),
            1
        );
    }
    // The receipt names no stock location, and the document lands on 5, a location of company 1,
    // although the lower number 3 exists in another company. The document's dtacad is the day of
    // receipt, 2026-03-02, not the issue date.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, staentsda, staabrfch, numdoc, dtacad, codlcstq, coduser) FROM "
            "estoque.entsdaprd WHERE cod = {}",
            doc
        )),
        "1|E|F|NF-1|2026-03-02|5|1"
    );
    // The movement holds two dates: dtacad is the day of posting, compared inside the database so
    // that its own calendar decides, and dtaent is the day of receipt. The filter on codentsdaprd
    // leaves out the row that Saldo inserted for the same product.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codemp, codlcstq, coduser, dtacad = CURRENT_DATE, dtaent, qtdent::float8, "
               "qtdesda::float8, histcmp) FROM estoque.mvprd WHERE codprd = 101 AND codentsdaprd IS NOT NULL"),
        "1|5|1|t|2026-03-02|10|0|EC NF-1"
    );
    // The link runs both ways: the receipt becomes C and keeps the number of its stock document
    // along with a time of confirmation.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', status, id_entsdaprd, dtaconfirmacao IS NOT NULL) FROM compras.entrada WHERE id = "
            "{}",
            entrada
        )),
        fmt::format("C|{}|t", doc)
    );
    // Only the line a user matched teaches the supplier's code.
    EXPECT_EQ(
        Scalar(
            "SELECT string_agg(concat_ws(':', codemp, codfrn, cod_frn, codprd), ',') FROM estoque.produto_fornecedores"
        ),
        "1:7:F-101:101"
    );
}

// A receipt counts as a repair shipment when its lines carry CFOP 5915 or 6915 throughout; one
// line with 5102 makes the whole receipt a normal one.
TEST_F(TEntradaConfirmacao, RepairShipmentsPostNothingButTheStatus) {
    struct TCaso {
        std::string_view Name;
        std::string_view Cfop1, Cfop2;
        bool Conserto;
    };
    const TCaso kCasos[] = {
        {"all 5915", "5915", "5915", true},
        {"5915 and 6915", "5915", "6915", true},
        {"5915 and 5102 is a normal receipt", "5915", "5102", false},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        const int entrada = Entrada({.Tipo = "COM_NF"});
        // A normal posting would turn this confirmed match into a supplier link and the instalment
        // below into a payable. An unchanged snapshot therefore shows that those steps were
        // skipped too, not just the stock.
        Linha(entrada, 101, 2, 5, c.Cfop1, "MATCH_CONFIRMED", "F-ARZ");
        Linha(entrada, 102, 1, 5, c.Cfop2);
        Fatura(entrada, "prazo", 15);
        // Taken inside the loop, since a case that posts changes the state the next one would be
        // compared with.
        const std::string antes = Postagens();
        const ordered_json r = Confirmar(entrada);
        // Both kinds end in status C, so the status alone does not tell a repair shipment from a
        // posted receipt.
        EXPECT_EQ(Status(entrada), "C");
        if (c.Conserto) {
            EXPECT_ANSWER(
                r, "success", "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro"
            );
            EXPECT_EQ(r["data"]["id_entsdaprd"], 0);
            EXPECT_EQ(r["data"]["id_pagar"], 0);
            EXPECT_EQ(r["data"]["eventos"], ordered_json({"entrada.confirmada", "bem_terceiro.recebido"}));
            EXPECT_EQ(Postagens(), antes);
            // COALESCE gives the missing document number a readable 0; the receipt is confirmed
            // without a stock document behind it.
            EXPECT_EQ(
                Scalar(fmt::format("SELECT COALESCE(id_entsdaprd, 0) FROM compras.entrada WHERE id = {}", entrada)), "0"
            );
        } else {
            EXPECT_ANSWER(r, "success", "Entrada confirmada com sucesso");
            EXPECT_GT(r["data"].value("id_entsdaprd", 0), 0);
            EXPECT_NE(Postagens(), antes);
        }
    }

    // A repair shipment is confirmed even with a pending line, and still gets its supplier.
    const int pendente = Entrada({.IdFrn = 0, .NomeFrn = "Oficina Nova"});
    Linha(pendente, 0, 1, 0, "6915");
    EXPECT_ANSWER(
        Confirmar(pendente),
        "success",
        "Recebimento para conserto confirmado sem movimentar estoque, custo ou financeiro"
    );
    // The inner join finds no row while idfrn is NULL or unknown; getting the name back proves
    // that the supplier was created and also tied to the receipt.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT f.nome FROM compras.entrada e JOIN geral.frndor f ON f.cod = e.idfrn WHERE e.id = {}", pendente
        )),
        "Oficina Nova"
    );
}

// One matched and one pending line: the matched one must not be posted ahead while the other waits
// for its product. The supplier is new as well, to show that it is not created before the lines
// are complete.
TEST_F(TEntradaConfirmacao, PendingLinesAnswerWithoutWriting) {
    const int entrada = Entrada({.Tipo = "COM_NF", .Status = "P", .IdFrn = 0, .NomeFrn = "Fornecedor Novo"});
    Linha(entrada, 101, 2, 5);
    const int pendente = Linha(entrada, 0, 3, 1.5, "5102", "PENDING", "X-9");
    Fatura(entrada, "vista", 10);
    const std::string antes = Postagens();
    const ordered_json r = Confirmar(entrada);
    // The answer has status "success" although nothing was confirmed. A caller has to read
    // data.sucesso and data.status to learn that products are missing.
    EXPECT_ANSWER(r, "success", "1 produto(s) precisam ser identificados antes de confirmar a entrada");
    EXPECT_EQ(r["data"]["status"], "PENDENTE_PRODUTO");
    EXPECT_EQ(r["data"]["sucesso"], false);
    // Stops the test unless there is exactly one entry, since the next line takes a reference to
    // element 0.
    ASSERT_EQ(r["data"]["pendentes"].size(), 1u);
    const ordered_json& linha = r["data"]["pendentes"][0];
    EXPECT_EQ(linha["id"], pendente);
    EXPECT_EQ(linha["orig_codigo"], "X-9");
    EXPECT_DOUBLE_EQ(linha["orig_qtde"].get<double>(), 3);
    EXPECT_DOUBLE_EQ(linha["orig_vlrunit"].get<double>(), 1.5);
    // These keys must be present even though this line has no barcode, tax code or unit to put in
    // them.
    for (const char* k : {"orig_desc", "orig_gtin", "orig_ncm", "orig_unidade"}) EXPECT_TRUE(linha.contains(k)) << k;
    EXPECT_EQ(Postagens(), antes);
    EXPECT_EQ(Status(entrada), "P");
    // The two suppliers are those from SetUp; "Fornecedor Novo" was not added.
    EXPECT_EQ(Count("SELECT count(*) FROM geral.frndor"), 2);
}

// The cancelled, odd and foreign receipts have no lines, so their messages also show that the
// header is judged before the lines are looked at.
TEST_F(TEntradaConfirmacao, HeaderChecksAnswerTheirMessageAlone) {
    // This receipt is confirmed once for real, which makes the first case a repeat and accounts
    // for the one stock document counted at the end.
    const int confirmada = Entrada({});
    Linha(confirmada, 101, 1, 5);
    EXPECT_ANSWER(Confirmar(confirmada), "success", "Entrada confirmada com sucesso");
    struct TCaso {
        std::string_view Name;
        int Id;
        std::string_view Message;
    };
    // The Entrada calls run while the array is built, so these receipts exist before the loop
    // starts. A receipt of company 3 is answered as not found, the same as a missing one, which
    // does not reveal that it exists. Just the missing id carries the "Erro ao confirmar entrada"
    // prefix here.
    const TCaso kCasos[] = {
        {"second confirmation", confirmada, "Entrada já confirmada"},
        {"cancelled", Entrada({.Status = "X"}), "Entrada cancelada"},
        {"odd status", Entrada({.Status = "Z"}), "Status inválido para confirmação: Z"},
        {"another company's receipt", Entrada({.IdEmp = 3}), "Entrada não encontrada"},
        {"no id", 0, "Erro ao confirmar entrada: id é obrigatório"},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Confirmar(c.Id), "error", c.Message);
    }
    // The document of the first confirmation; the repeated one added none.
    EXPECT_EQ(Count("SELECT count(*) FROM estoque.entsdaprd"), 1);
}

// Two things are needed for a payable, type COM_NF and an instalment. The first two receipts lack
// one of them each, the third has both.
TEST_F(TEntradaConfirmacao, PayablesOnlyForReceiptsWithInvoice) {
    const int semNf = Entrada({});
    Linha(semNf, 101, 1, 5);
    Fatura(semNf, "prazo", 5);
    EXPECT_EQ(Confirmar(semNf)["data"]["id_pagar"], 0);
    const int semFaturas = Entrada({.Tipo = "COM_NF"});
    Linha(semFaturas, 101, 1, 5);
    EXPECT_EQ(Confirmar(semFaturas)["data"]["id_pagar"], 0);
    // Besides proving that the first two receipts created nothing, the empty table lets the later
    // queries read it whole, without a filter by receipt.
    EXPECT_EQ(Count("SELECT count(*) FROM financeiro.tb001"), 0);

    const int entrada = Entrada({.Tipo = "COM_NF"});
    Linha(entrada, 101, 10, 3);
    // Three kinds of instalment, 10 + 12.5 + 7.5 = 30 in all: paid at once without a due date, on
    // credit without a due date, and on credit with one.
    Fatura(entrada, "vista", 10, "NULL", "001");
    Fatura(entrada, "prazo", 12.5);
    Fatura(entrada, "prazo", 7.5, "'2026-05-10'", "003");
    // Up to the document's total, the first due on its issue date.
    Sql(fmt::format("UPDATE compras.entrada SET totvlrnota = 30, dtaentrada = '2026-03-01' WHERE id = {}", entrada));
    const ordered_json r = Confirmar(entrada);
    EXPECT_ANSWER(r, "success", "Entrada confirmada com sucesso");
    // The payables are reported last, after the stock and cost events.
    EXPECT_EQ(r["data"]["eventos"].back(), "financeiro.criado");
    // With several payables the answer names the first one, the lowest id.
    EXPECT_EQ(r["data"]["id_pagar"].get<int>(), Count("SELECT min(id) FROM financeiro.tb001"));
    // The database computes the date, so the expected text uses the same calendar as the rows it
    // is compared with.
    const std::string hoje30 = Scalar("SELECT to_char(CURRENT_DATE + 30, 'YYYY-MM-DD')");
    // The instalment paid at once is due on 2026-03-01 and already settled: balance 0.00 and
    // status P. Without a due date, credit runs 30 days from today. Each instalment becomes a
    // payable of its own, numbered 1 of 1 and not 1 of 3, and its note starts with "Dup." when the
    // instalment has a number.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', idemp, iduser, tiplnc, tipfav, idfav, dtaemiss, dtavnc, prc, totprc, "
               "vlr, vlrsld, status, ndoc, obs), E'\\n' ORDER BY id) FROM financeiro.tb001"),
        fmt::format(
            "1|1|D|F|7|2026-03-01|2026-03-01|1|1|10.00|0.00|P|NF-1|Dup.001 - Entrada #{0}\n"
            "1|1|D|F|7|2026-03-01|{1}|1|1|12.50|12.50|A|NF-1|Entrada de Compra #{0}\n"
            "1|1|D|F|7|2026-03-01|2026-05-10|1|1|7.50|7.50|A|NF-1|Dup.003 - Entrada #{0}",
            entrada,
            hoje30
        )
    );
}

// With no supplier id on the receipt, the confirmation looks the name up among the company's
// suppliers and creates one when none fits. A lookup that missed the existing name would create a
// duplicate of supplier 7.
TEST_F(TEntradaConfirmacao, SupplierFoundIgnoringCaseOrCreated) {
    struct TCaso {
        std::string_view Name, NomeFrn;
        bool Existente;
    };
    // The first name differs from the stored one by letter case and also by spaces around it, so
    // both have to be ignored.
    const TCaso kCasos[] = {
        {"same name in other letters", "  DISTRIBUIDORA ltda ", true},
        {"a new name", "Atacado Central", false},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        const int entrada = Entrada({.Tipo = "COM_NF", .IdFrn = 0, .NomeFrn = c.NomeFrn});
        Linha(entrada, 101, 1, 5);
        Fatura(entrada, "prazo", 5);
        const int pagar = Confirmar(entrada)["data"].value("id_pagar", 0);
        const int idfrn = Count(fmt::format("SELECT idfrn FROM compras.entrada WHERE id = {}", entrada));
        if (c.Existente) {
            EXPECT_EQ(idfrn, 7);
        } else {
            // The new supplier belongs to the receipt's company and is registered with the
            // database's current day.
            EXPECT_EQ(
                Scalar(fmt::format(
                    "SELECT concat_ws('|', codemp, nome, dtacad = CURRENT_DATE) FROM geral.frndor WHERE cod = {}", idfrn
                )),
                "1|Atacado Central|t"
            );
        }
        // The payable has to name the supplier just found or created, so the supplier must be
        // settled before the payables are written.
        EXPECT_EQ(Count(fmt::format("SELECT idfav FROM financeiro.tb001 WHERE id = {}", pagar)), idfrn);
    }
}

// An order in status A is closed to F by the receipt, while one in status P keeps its status,
// although the receipt itself is confirmed in both cases.
TEST_F(TEntradaConfirmacao, OrderClosedOnlyFromOpen) {
    for (const std::string_view status : {"A", "P"}) {
        SCOPED_TRACE(status);
        const int pedido = std::stoi(Scalar(
            fmt::format("INSERT INTO compras.cmp (idemp, idfrn, status) VALUES (1, 7, '{}') RETURNING id", status)
        ));
        // Five units at 5.00 are ordered and two at 5.00 arrive. Since product and price agree,
        // the comparison reports the quantity alone. The short delivery does not keep an open
        // order open.
        Sql(fmt::format(
            "INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit) VALUES ({}, 1, 101, 5, 5)", pedido
        ));
        const int entrada = Entrada({.IdCmp = pedido});
        Linha(entrada, 101, 2, 5);
        EXPECT_ANSWER(Confirmar(entrada), "success", "Entrada confirmada com sucesso");
        EXPECT_EQ(
            Scalar(fmt::format("SELECT status FROM compras.cmp WHERE id = {}", pedido)), status == "A" ? "F" : "P"
        );
        // The comparison with the order went in with the posting.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT string_agg(tipo, ',') FROM compras.divergencia_recebimento WHERE identrada = {}", entrada
            )),
            "QUANTIDADE"
        );
    }
}

// The comparison with the order is written in the posting's transaction: its table held past the bound of a
// command's lock waits refuses the confirmation whole; free, the receipt, its order and the comparison go in.
TEST_F(TEntradaConfirmacao, TheComparisonWithTheOrderIsPostedWithTheReceiptOrNothingIs) {
    // Set low so that the confirmation gives up soon; the test's own thread waits for the refusal
    // before it releases the lock.
    ServerConfig().LockWaitTimeout = 1;
    const int pedido =
        std::stoi(Scalar("INSERT INTO compras.cmp (idemp, idfrn, status) VALUES (1, 7, 'A') RETURNING id"));
    Sql(fmt::format(
        "INSERT INTO compras.cmpitens (idcmp, id, idprod, qtde, vlrunit) VALUES ({}, 1, 101, 5, 5)", pedido
    ));
    const int entrada = Entrada({.IdCmp = pedido});
    Linha(entrada, 101, 2, 5);
    // concat_ws skips NULL, so before the posting, with no comparison rows, the text is "A|A" and
    // not "A|A|". Afterwards the third part appears: "C|F|QUANTIDADE".
    const std::string estado = fmt::format(
        "SELECT concat_ws('|', (SELECT status FROM compras.entrada WHERE id = {0}), "
        "(SELECT status FROM compras.cmp WHERE id = {1}), "
        "(SELECT string_agg(tipo, ',') FROM compras.divergencia_recebimento WHERE identrada = {0}))",
        entrada,
        pedido
    );
    const std::string antes = Postagens();
    // The lock needs a connection of its own, because it lasts until that connection's transaction
    // ends and must not belong to the session that confirms.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->Exec("BEGIN");
    // This mode conflicts with the lock that an INSERT takes but lets plain reads through. The
    // confirmation is thus stopped at writing the comparison, not at reading the table.
    trava->Exec("LOCK TABLE compras.divergencia_recebimento IN SHARE ROW EXCLUSIVE MODE");
    const ordered_json recusada = Confirmar(entrada);  // given up after the bound
    // The lock must be gone before the second confirmation below, which would otherwise be refused
    // in the same way.
    trava->Exec("COMMIT");
    EXPECT_EQ(recusada.value("status", ""), "error") << recusada.dump();
    // Looks for a part of the message, so the words around it are free to change.
    EXPECT_NE(recusada.value("message", "").find("bloqueado por outra operação"), std::string::npos)
        << recusada.dump();
    EXPECT_EQ(Postagens(), antes);
    // Receipt and order are both still open, and no comparison was written.
    EXPECT_EQ(Scalar(estado), "A|A");

    // The same receipt can be confirmed after the refusal: the failed attempt left no status or
    // row that stands in its way.
    EXPECT_ANSWER(Confirmar(entrada), "success", "Entrada confirmada com sucesso");
    EXPECT_NE(Postagens(), antes);
    EXPECT_EQ(Scalar(estado), "C|F|QUANTIDADE");
}

// A sound line comes first and the faulty part after it, so a posting made step by step without a
// common transaction would leave traces of the first line.
TEST_F(TEntradaConfirmacao, AFailingLineLeavesNothingPosted) {
    // Qtde and Vlrunit belong to the second line, for product 102; the first line is the same in
    // each case. Vencimento is pasted into SQL by Fatura and so carries its own quotes.
    struct TCaso {
        std::string_view Name;
        double Qtde, Vlrunit;
        std::string_view Message;
        std::string_view Vencimento = "NULL";  // of the first instalment (50.00)
        double Segunda = 0;                    // a second instalment (0: none)
        double Nota = 0;                       // the document's total (0: none keyed)
    };
    // With the negative cost the lines come to 50 - 2.50 = 47.50, less than the 50.00 instalment,
    // yet the answer names the cost. In the two due date cases the instalment of 50.00 fits the
    // lines' 55.00, so the date alone is at fault. In the last two, 50.00 + 5.01 goes one cent
    // over 55.00.
    const TCaso kCasos[] = {
        {"zero quantity", 0, 5, "Erro ao confirmar entrada: Quantidade inválida (0.000) para o produto 102"},
        {"negative cost",
         1,
         -2.5,
         "Erro ao confirmar entrada: Custo negativo (-2.5000) para o produto 102 — verifique o lançamento"},
        // The instalments fit their document: due from its issue on, adding up to no more than its total.
        {"an instalment due years before the document",
         1,
         5,
         "Erro ao confirmar entrada: Parcela 001 vence em 2020-03-01, antes da emissão do documento (2026-03-01): "
         "nada foi lançado",
         "'2020-03-01'"},
        {"an instalment due the day before the document",
         1,
         5,
         "Erro ao confirmar entrada: Parcela 001 vence em 2026-02-28, antes da emissão do documento (2026-03-01): "
         "nada foi lançado",
         "'2026-02-28'"},
        {"instalments above the document's total",
         1,
         5,
         "Erro ao confirmar entrada: Faturas somam R$ 55.01, acima do total da nota (R$ 55.00): nada foi lançado",
         "'2026-03-01'",
         5.01,
         55},
        // Keyed by hand, the receipt states no total: its lines' total (10 × 5 + 1 × 5) stands for it.
        {"instalments above the lines of a receipt without a total",
         1,
         5,
         "Erro ao confirmar entrada: Faturas somam R$ 55.01, acima do total da nota (R$ 55.00): nada foi lançado",
         "'2026-03-01'",
         5.01},
    };
    // With this balance, a first line that slipped through would move the cost of product 101 from
    // 4.00 to 4.3333, which the snapshot would show.
    Saldo(101, 20);
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        const int entrada = Entrada({.Tipo = "COM_NF"});
        // The confirmed match would also leave a supplier link, one more trace for the snapshot to
        // catch.
        Linha(entrada, 101, 10, 5, "5102", "MATCH_CONFIRMED", "F-ARZ");
        Linha(entrada, 102, c.Qtde, c.Vlrunit);
        // An instalment without a due date is entered as paid at once, one with a date as credit.
        Fatura(entrada, c.Vencimento == "NULL" ? "vista" : "prazo", 50, c.Vencimento, "001");
        if (c.Segunda > 0) Fatura(entrada, "prazo", c.Segunda, "'2026-04-01'", "002");
        Sql(fmt::format("UPDATE compras.entrada SET totvlrnota = {} WHERE id = {}", c.Nota, entrada));
        const std::string antes = Postagens();
        EXPECT_ANSWER(Confirmar(entrada), "error", c.Message);
        EXPECT_EQ(Postagens(), antes);
        // The receipt stays open, so it can be corrected and confirmed again.
        EXPECT_EQ(Status(entrada), "A");
    }
}

// Four threads confirm the same receipt together. One must post, and the others must find it
// already confirmed instead of posting it again.
TEST_F(TEntradaConfirmacao, ConcurrentConfirmationsPostOnce) {
    const int entrada = Entrada({.Tipo = "COM_NF"});
    Linha(entrada, 101, 10, 5);
    Linha(entrada, 102, 4, 3);
    Fatura(entrada, "prazo", 62);
    constexpr int kThreads = 4;
    // Atomic because the threads raise them side by side. A thread with some other answer, such as
    // a lock error, raises neither, so the two totals below would reveal it.
    std::atomic<int> postadas{0}, recusadas{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            const ordered_json r = Confirmar(entrada);
            if (r.value("message", "") == "Entrada confirmada com sucesso") ++postadas;
            if (r.value("status", "") == "error" && r.value("message", "") == "Entrada já confirmada") ++recusadas;
        });
    // Joined before the checks, as the counters and the tables are final only when the requests
    // have ended.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(postadas.load(), 1);
    EXPECT_EQ(recusadas.load(), kThreads - 1);
    // One document, two movements for the two lines, and one payable for the 62.00 instalment. A
    // second posting would raise these counts.
    EXPECT_EQ(Postagens().substr(0, 6), "1|2|1|");
    EXPECT_NEAR(Num("SELECT vlrcustounit FROM estoque.prdto WHERE cod = 101"), 5, 1e-9);
}

// A line write that meets a confirmation in progress waits for it and then finds the receipt closed: the posted
// lines stay as they were posted. The test holds the receipt as the confirmation does and commits it confirmed.
TEST_F(TEntradaConfirmacao, LineWritesWaitForAConfirmationAndThenChangeNothing) {
    // Command names the request that tries to change the line; Status and Message are what it must
    // answer after its wait.
    struct TCaso {
        std::string_view Name, Command;
        std::string_view Status, Message;
    };
    const TCaso kCasos[] = {
        {"remove the line",
         "entrada.remover_item",
         "error",
         "Erro ao remover item: Entrada já confirmada ou cancelada — itens não podem ser removidos"},
        {"change its CFOP",
         "entrada.alterar_cfop_item",
         "error",
         "Erro ao alterar CFOP: Item não encontrado ou entrada já confirmada/cancelada"},
        {"match it to another product",
         "entrada.resolver_item",
         "error",
         "Erro ao resolver item: Item indisponivel nesta empresa ou entrada ja finalizada."},
    };
    // A new receipt is needed in each round, since the previous one ends confirmed.
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        const int entrada = Entrada({.Tipo = "COM_NF"});
        const int linha = Linha(entrada, 101, 2, 10, "5102", "MATCH_EXACT", "X1");
        // One set of data serves the three commands; it holds the new CFOP for one and the other
        // product for another.
        const ordered_json data = {{"id", linha}, {"identrada", entrada}, {"cfop", "1102"}, {"codprd", 102}};
        std::unique_ptr<TPgConnection> confirmacao = Tenant.Connect();
        confirmacao->Exec("BEGIN");
        // Locks the receipt's row until COMMIT, so a line write that takes the same lock has to
        // queue behind it.
        confirmacao->Exec(fmt::format("SELECT 1 FROM compras.entrada WHERE id = {} FOR UPDATE", entrada));
        // The async policy matters: a deferred call would start at get(), after the commit, and
        // would not meet the lock.
        auto escrita = std::async(std::launch::async, [&] { return Request(std::string(c.Command), data); });
        // Without this wait the commit could come before the request reaches the lock, and the
        // case would show a plain refusal instead of one after waiting.
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        confirmacao->Exec(fmt::format("UPDATE compras.entrada SET status = 'C' WHERE id = {}", entrada));
        confirmacao->Exec("COMMIT");
        // Returns when the request is through, so the line is read below in its final state.
        const ordered_json r = escrita.get();
        EXPECT_ANSWER(r, std::string(c.Status), std::string(c.Message));
        if (c.Status == "success") {
            EXPECT_EQ(r["data"]["afetados"], 0);
        }
        // The line must look exactly as it was inserted. COALESCE keeps cfop_entrada in the text
        // as an empty part, giving the double bar; concat_ws would drop a NULL and shift the rest.
        EXPECT_EQ(
            Scalar(fmt::format(
                "SELECT concat_ws('|', codprd, orig_cfop, COALESCE(cfop_entrada, ''), resolver_status) FROM "
                "compras.entrada_itens WHERE id = {}",
                linha
            )),
            "101|5102||MATCH_EXACT"
        );
    }
}

// Registers products from two lines of one pending receipt, one with supplier code and known unit,
// the other with neither, and follows the count of pending lines from 1 to 0.
TEST_F(TEntradaConfirmacao, ProductFromAReceiptLine) {
    const int entrada = Entrada({.Status = "P"});
    // The working quantity and price are set to 1 and 1 on purpose, apart from the original 4 and
    // 2.5, so the later check can tell which pair the command uses.
    const int comCodigo = std::stoi(Scalar(fmt::format(
        "INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_gtin, orig_ncm, orig_unidade, "
        "orig_qtde, orig_vlrunit, qtde, vlrunit) VALUES ({}, 'F-NEW', 'PARAFUSO M6', '7891234', '73181500', ' kg ', "
        "4, 2.5, 1, 1) RETURNING id",
        entrada
    )));
    const int semCodigo = std::stoi(Scalar(fmt::format(
        "INSERT INTO compras.entrada_itens (identrada, orig_desc, orig_unidade, orig_qtde, orig_vlrunit) VALUES "
        "({}, 'ARRUELA', 'XYZ', 2, 1) RETURNING id",
        entrada
    )));

    const ordered_json r = Request("entrada.cadastrar_produto_item", {{"id_item", comCodigo}});
    EXPECT_ANSWER(r, "success", "Produto cadastrado e vinculado com sucesso");
    const int codprd = r["data"].value("codprd", 0);
    EXPECT_EQ(r["data"]["nome"], "PARAFUSO M6");
    EXPECT_EQ(r["data"]["status"], "AUTO_CREATED");
    EXPECT_EQ(r["data"]["vinculo_criado"], true);
    // The other line still has no product.
    EXPECT_EQ(r["data"]["itens_pendentes"], 1);
    // The unit ' kg ' finds KG, number 2, despite its spaces and small letters. The line's
    // original price becomes the cost, while the selling price starts at 0 without a lock, and
    // stock control is on by default.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codemp, multemp, codund, codbrras, ncm, vlrcustounit::float8, vlrvnd::float8, "
            "trvvlrvnd, stactrlsldo, tipitns, stqngtv, undcnv::float8) FROM estoque.prdto WHERE cod = {}",
            codprd
        )),
        "1|T|2|7891234|73181500|2.5|0|f|t|0|N|1"
    );
    // The link keeps the supplier's wording as it came, spaces of the unit included, unlike the
    // unit chosen for the product.
    EXPECT_EQ(
        Scalar("SELECT concat_ws('|', codemp, codprd, codfrn, cod_frn, desc_frn, und_frn, ativo) FROM "
               "estoque.produto_fornecedores"),
        fmt::format("1|{}|7|F-NEW|PARAFUSO M6| kg |t", codprd)
    );
    // The line takes its original figures back, 4 × 2.5 = 10, in place of the working 1 and 1.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codprd, resolver_status, qtde::float8, vlrunit::float8, vlrtot::float8) FROM "
            "compras.entrada_itens WHERE id = {}",
            comCodigo
        )),
        fmt::format("{}|AUTO_CREATED|4|2.5|10", codprd)
    );
    // One pending line is enough to keep the receipt in P.
    EXPECT_EQ(Status(entrada), "P");
    // A repeated request is refused by the line's status, so it cannot create a second product for
    // the same line.
    EXPECT_ANSWER(
        Request("entrada.cadastrar_produto_item", {{"id_item", comCodigo}}),
        "error",
        "Erro ao cadastrar produto: Item já está resolvido (status: AUTO_CREATED)"
    );

    // No supplier code: the product without a link; an unknown unit takes the lowest one.
    const ordered_json sem =
        Request("entrada.cadastrar_produto_item", {{"id_item", semCodigo}, {"stactrlsldo", false}});
    EXPECT_ANSWER(sem, "success", "Produto cadastrado e vinculado com sucesso");
    EXPECT_EQ(sem["data"]["vinculo_criado"], false);
    EXPECT_EQ(sem["data"]["itens_pendentes"], 0);
    // The option sent with the request overrides the default seen on the first product.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', codund, stactrlsldo) FROM estoque.prdto WHERE cod = {}",
            sem["data"]["codprd"].get<int>()
        )),
        "1|f"
    );
    // Still the link of the first line; without a supplier code there is nothing to tie to the
    // second product.
    EXPECT_EQ(Count("SELECT count(*) FROM estoque.produto_fornecedores"), 1);
    // Resolving the last pending line moves the receipt from P to A.
    EXPECT_EQ(Status(entrada), "A");
}

// Refusals come first, then a failure after the product was already inserted, and last a unit that
// is too long but accepted.
TEST_F(TEntradaConfirmacao, ProductFromALineRefusals) {
    const int entrada = Entrada({.Status = "P"});
    const int alheia = Entrada({.IdEmp = 3});
    // Inserts a line without a product for the receipt given and returns its id, so cases can
    // create their line in place.
    const auto linha = [&](int identrada, std::string_view desc, std::string_view codigo, std::string_view und) {
        return std::stoi(Scalar(fmt::format(
            "INSERT INTO compras.entrada_itens (identrada, orig_desc, orig_codigo, orig_unidade, orig_qtde, "
            "orig_vlrunit) VALUES ({}, '{}', '{}', '{}', 1, 1) RETURNING id",
            identrada,
            desc,
            codigo,
            und
        )));
    };
    struct TCaso {
        std::string_view Name;
        int IdItem;
        std::string_view Message;
    };
    // A description of blanks counts as none. The line of company 3 is answered as not found, like
    // a missing one.
    const TCaso kCasos[] = {
        {"no id", 0, "Erro ao cadastrar produto: \"id_item\" é obrigatório"},
        {"empty description",
         linha(entrada, "   ", "F-1", "UN"),
         "Erro ao cadastrar produto: Descrição do produto não disponível no item"},
        {"another company's line", linha(alheia, "X", "F-2", "UN"), "Erro ao cadastrar produto: Item não encontrado"},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("entrada.cadastrar_produto_item", {{"id_item", c.IdItem}}), "error", c.Message);
    }
    // A failed link (an unknown supplier) takes the product with it.
    Sql(fmt::format("UPDATE compras.entrada SET idfrn = 999 WHERE id = {}", entrada));
    // Counted before the call, so the comparison holds whatever products the earlier steps left.
    const int produtos = Count("SELECT count(*) FROM estoque.prdto");
    const ordered_json falha =
        Request("entrada.cadastrar_produto_item", {{"id_item", linha(entrada, "Porca", "F-3", "UN")}});
    EXPECT_EQ(falha["status"], "error");
    // rfind with position 0 matches at the very start only, so this checks the prefix; the rest of
    // the message is left open.
    EXPECT_EQ(falha.value("message", "").rfind("Erro ao cadastrar produto: ", 0), 0u) << falha.dump();
    // The product and its supplier link stand or fall together: an equal count shows that the
    // product was taken back.
    EXPECT_EQ(Count("SELECT count(*) FROM estoque.prdto"), produtos);

    // The supplier's unit is cut to 10 characters, not bytes.
    Sql(fmt::format("UPDATE compras.entrada SET idfrn = 7 WHERE id = {}", entrada));
    // The unit has 12 characters but 13 bytes in UTF-8, as Ç takes two. Ten characters keep the
    // dash after COM; a cut at ten bytes would lose it.
    EXPECT_ANSWER(
        Request("entrada.cadastrar_produto_item", {{"id_item", linha(entrada, "Caixa", "F-4", "ÇAIXA-COM-12")}}),
        "success",
        "Produto cadastrado e vinculado com sucesso"
    );
    EXPECT_EQ(Scalar("SELECT und_frn FROM estoque.produto_fornecedores WHERE cod_frn = 'F-4'"), "ÇAIXA-COM-");
}

// The answer counts the elements that name a product, not the rows changed: 0 is left out, while
// 301 counts although it belongs to company 3 and keeps its price.
TEST_F(TEntradaConfirmacao, PriceUpdateCountsElementsWithProduct) {
    const ordered_json r = Request(
        "entrada.atualizar_precos",
        {{"itens",
          {{{"codprd", 101}, {"vlrvnd", 9.99}}, {{"codprd", 0}, {"vlrvnd", 1}}, {{"codprd", 301}, {"vlrvnd", 1}}}}}
    );
    EXPECT_ANSWER(r, "success", "2 preço(s) atualizado(s)");
    EXPECT_EQ(r["data"]["atualizados"], 2);
    EXPECT_DOUBLE_EQ(Num("SELECT vlrvnd FROM estoque.prdto WHERE cod = 101"), 9.99);
    EXPECT_DOUBLE_EQ(Num("SELECT vlrvnd FROM estoque.prdto WHERE cod = 301"), 6);  // another company's product
    // A missing list and an empty one get the same refusal.
    for (const ordered_json& data : {ordered_json::object(), ordered_json{{"itens", ordered_json::array()}}}) {
        EXPECT_ANSWER(Request("entrada.atualizar_precos", data), "error", "itens é obrigatório e não pode ser vazio");
    }
    // A product named again and again takes its last price; each element still counts.
    ordered_json copias = ordered_json::array();
    // The prices rise from 0.25 to 1000 / 4 = 250, so the last element is also the highest.
    // Quarters are exact in binary, which leaves no rounding to explain a difference.
    for (int i = 1; i <= 1000; ++i) copias.push_back({{"codprd", 101}, {"vlrvnd", i / 4.0}});
    EXPECT_ANSWER(Request("entrada.atualizar_precos", {{"itens", copias}}), "success", "1000 preço(s) atualizado(s)");
    EXPECT_DOUBLE_EQ(Num("SELECT vlrvnd FROM estoque.prdto WHERE cod = 101"), 250);
}

// Works on two receipts: one without lines, whose instalments are listed, changed and deleted, and
// one worth 60.00, which tests the ceiling on their sum.
TEST_F(TEntradaConfirmacao, InstalmentsSavedValidatedAndListed) {
    const int entrada = Entrada({});
    // Fills in the first receipt unless the data names another. The data comes by value because
    // the key is added to it, and the cases are constant.
    const auto salvar = [&](ordered_json data) {
        if (!data.contains("identrada")) data["identrada"] = entrada;
        return Request("entrada.salvar_fatura", data);
    };
    // Saved in the reverse of due date order, so the list further down cannot be right by order of
    // entry alone. This receipt has no lines and no total, and still takes the instalment: without
    // a worth there is no ceiling.
    const ordered_json prazo2 = salvar({{"ndup", "2"}, {"dtavnc", "2026-06-10"}, {"vlr", 20}});
    EXPECT_ANSWER(prazo2, "success", "Fatura salva");
    // The kind is accepted in capitals or mixed case, and the list below gives it back in small
    // letters.
    salvar({{"ndup", "1"}, {"dtavnc", "2026-05-10"}, {"vlr", 10}, {"tipo", "Prazo"}});
    salvar({{"ndup", "0"}, {"vlr", 5}, {"tipo", "VISTA"}, {"tpag", "01"}, {"obs", "entrada"}});
    const int comTotal = Entrada({});  // worth 60.00, of which 30.00 is financed
    // A pending line counts towards the worth as well: 3 × 20 = 60.00, although it has no product.
    Linha(comTotal, 0, 3, 20);
    const ordered_json metade = salvar({{"identrada", comTotal}, {"dtavnc", "2026-04-01"}, {"vlr", 30}});
    EXPECT_ANSWER(metade, "success", "Fatura salva");

    struct TCaso {
        std::string_view Name;
        ordered_json Data;
        std::string Message;
    };
    // A new instalment is added to those stored: 30.00 + 30.01 = 60.01. A changed one replaces its
    // old value, so 60.01 is the sum by itself and not 90.01. The instalment number is limited to
    // 60 characters, and 61 are sent.
    const TCaso kCasos[] = {
        {"no receipt", {{"identrada", 0}, {"vlr", 1}}, "Erro ao salvar fatura: identrada é obrigatório"},
        {"zero value", {{"vlr", 0}}, "Erro ao salvar fatura: vlr deve ser maior que zero"},
        {"unknown kind",
         {{"vlr", 1}, {"tipo", "boleto"}},
         "Erro ao salvar fatura: tipo deve ser \"prazo\" ou \"vista\""},
        {"another company's receipt",
         {{"identrada", Entrada({.IdEmp = 3})}, {"vlr", 1}},
         "Erro ao salvar fatura: Entrada não encontrada"},
        {"an instalment that does not exist",
         {{"id", 999999}, {"vlr", 1}},
         fmt::format("Erro ao salvar fatura: Fatura 999999 não encontrada na entrada {}", entrada)},
        {"a number past its width",
         {{"ndup", std::string(61, '9')}, {"vlr", 1}},
         "Erro ao salvar fatura: Campo \"ndup\" excede o tamanho máximo de 60 caracteres"},
        {"due before the document was issued",
         {{"ndup", "9"}, {"dtavnc", "2020-03-01"}, {"vlr", 1}},
         "Erro ao salvar fatura: Parcela 9 vence em 2020-03-01, antes da emissão do documento (2026-03-01): nada foi "
         "lançado"},
        {"taking the instalments a cent above the receipt's total",
         {{"identrada", comTotal}, {"dtavnc", "2026-05-01"}, {"vlr", 30.01}},
         "Erro ao salvar fatura: Valor das faturas (R$ 60.01) acima do total da nota (R$ 60.00): nada foi lançado"},
        {"an instalment changed to above the receipt's total",
         {{"identrada", comTotal}, {"id", metade["data"]["id"]}, {"vlr", 60.01}},
         "Erro ao salvar fatura: Valor das faturas (R$ 60.01) acima do total da nota (R$ 60.00): nada foi lançado"},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(salvar(c.Data), "error", c.Message);
    }
    // The refused addition and the refused change left the single instalment at its first value.
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT string_agg(vlr::text, ',') FROM compras.entrada_faturas WHERE identrada = {}", comTotal)
        ),
        "30.00"
    );
    // The rest of the total, and the instalment itself changed up to it, are taken.
    EXPECT_ANSWER(
        salvar({{"identrada", comTotal}, {"id", metade["data"]["id"]}, {"dtavnc", "2026-04-01"}, {"vlr", 60}}),
        "success",
        "Fatura salva"
    );
    EXPECT_EQ(
        Scalar(
            fmt::format("SELECT string_agg(vlr::text, ',') FROM compras.entrada_faturas WHERE identrada = {}", comTotal)
        ),
        "60.00"
    );
    // A date that does not exist is refused; just the status is checked, not the wording.
    EXPECT_EQ(salvar({{"vlr", 1}, {"dtavnc", "2026-13-45"}})["status"], "error");

    const ordered_json lista = Request("entrada.listar_faturas", {{"identrada", entrada}});
    EXPECT_ANSWER(lista, "success", "");
    // The three saved at the start; none of the refused requests left a row.
    EXPECT_EQ(lista["data"]["total"], 3);
    // The instalment without a due date comes first, then the others by due date, May before June,
    // although June was saved first. A missing date is listed as an empty text, not as null.
    const ordered_json& f = lista["data"]["faturas"];
    EXPECT_EQ(f[0]["tipo"], "vista");
    EXPECT_EQ(f[0]["tpag"], "01");
    EXPECT_EQ(f[0]["dtavnc"], "");
    EXPECT_EQ(f[1]["ndup"], "1");
    EXPECT_EQ(f[1]["dtavnc"], "2026-05-10");
    EXPECT_EQ(f[2]["ndup"], "2");
    EXPECT_DOUBLE_EQ(f[2]["vlr"].get<double>(), 20);

    const int id = prazo2["data"]["id"].get<int>();
    // The request leaves out the due date, and the check below finds it cleared: saving replaces
    // the instalment's fields and does not keep those that were not sent. A client must therefore
    // send the date again to keep it.
    const ordered_json alterada = salvar({{"id", id}, {"ndup", "2A"}, {"vlr", 21.5}, {"tipo", "prazo"}});
    EXPECT_ANSWER(alterada, "success", "Fatura salva");
    EXPECT_EQ(alterada["data"]["afetados"], 1);
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', ndup, dtavnc IS NULL, vlr) FROM compras.entrada_faturas WHERE id = {}", id
        )),
        "2A|t|21.50"
    );

    const ordered_json excluida = Request("entrada.excluir_fatura", {{"id", id}});
    EXPECT_ANSWER(excluida, "success", "Fatura excluída");
    EXPECT_EQ(excluida["data"]["afetados"], 1);
    // Deleting what is already gone is no error; the answer reports zero rows.
    EXPECT_EQ(Request("entrada.excluir_fatura", {{"id", id}})["data"]["afetados"], 0);
    EXPECT_ANSWER(Request("entrada.excluir_fatura"), "error", "Erro ao excluir fatura: id é obrigatório");
    EXPECT_ANSWER(Request("entrada.listar_faturas"), "error", "Erro ao listar faturas: identrada é obrigatório");
}

// A receipt holds at most 1,000 instalments: the confirmation posts one payable per instalment in one request.
TEST_F(TEntradaConfirmacao, InstalmentsStopAtTheirMaximum) {
    // The first 999 are inserted by one statement, which leaves the command to be tried right at
    // the limit: it takes number 1000 and refuses number 1001.
    const int entrada = Entrada({});
    Sql(fmt::format(
        "INSERT INTO compras.entrada_faturas (identrada, idemp, vlr) SELECT {}, 1, 1 FROM generate_series(1, 999)",
        entrada
    ));
    const ordered_json f = {{"identrada", entrada}, {"vlr", 1}};
    EXPECT_ANSWER(Request("entrada.salvar_fatura", f), "success", "Fatura salva");
    EXPECT_ANSWER(
        Request("entrada.salvar_fatura", f), "error", "Erro ao salvar fatura: Documento excede o máximo de 1000 itens"
    );
    EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM compras.entrada_faturas WHERE identrada = {}", entrada)), 1000);
}

namespace {
// Balances that differ from the movements they follow, as "company:product:location" (empty when none).
constexpr std::string_view kSaldosDivergentes = R"sql(
SELECT COALESCE(string_agg(concat_ws(':', k.e, k.p, k.l), ','), '')
  FROM (SELECT codemp AS e, codprd AS p, COALESCE(codlcstq, 0) AS l, sum(qtdent - qtdesda) AS q
          FROM estoque.mvprd GROUP BY 1, 2, 3) k
  FULL JOIN estoque.prdtosald s ON s.idemp = k.e AND s.codprdto = k.p AND s.codlocstq = k.l
 WHERE COALESCE(k.q, 0) <> COALESCE(s.stqatual, 0)
)sql";
}  // namespace

// The payables were posted from the instalments of a confirmed receipt: they stay as they were posted, and the
// receipt, final, is not cancelled. A receipt still open keeps taking instalment changes (see above).
TEST_F(TEntradaConfirmacao, AConfirmedReceiptKeepsItsInstalmentsAndIsNotCancelled) {
    // A receipt on credit is confirmed first, so its instalment of 40.00 already has a payable
    // when the requests below try to change it.
    const int entrada = Entrada({.Tipo = "COM_NF"});
    Linha(entrada, 101, 4, 10);
    Fatura(entrada, "prazo", 40, "'2026-06-01'", "1");
    EXPECT_ANSWER(Confirmar(entrada), "success", "Entrada confirmada com sucesso");
    // The table holds a single instalment at this point, so the query needs no filter.
    const int fatura = Count("SELECT id FROM compras.entrada_faturas");
    // An open receipt to try the confirmed instalment under a different header.
    const int aberta = Entrada({.Tipo = "COM_NF"});
    const std::string kLancadas =
        "Entrada já confirmada — as faturas já geraram contas a pagar e não podem ser alteradas";
    struct TCaso {
        std::string_view Name, Command;
        ordered_json Data;
        std::string Message;
    };
    // The fourth case matters most: the open receipt would pass the status check, so the
    // instalment must be looked up together with its receipt, or naming another header would be a
    // way around the refusal.
    const TCaso kCasos[] = {
        {"change an instalment",
         "entrada.salvar_fatura",
         {{"identrada", entrada}, {"id", fatura}, {"vlr", 4000}, {"dtavnc", "2026-06-01"}},
         "Erro ao salvar fatura: " + kLancadas},
        {"add an instalment",
         "entrada.salvar_fatura",
         {{"identrada", entrada}, {"vlr", 99}, {"dtavnc", "2026-07-01"}},
         "Erro ao salvar fatura: " + kLancadas},
        {"delete an instalment", "entrada.excluir_fatura", {{"id", fatura}}, "Erro ao excluir fatura: " + kLancadas},
        {"change it named under an open receipt",
         "entrada.salvar_fatura",
         {{"identrada", aberta}, {"id", fatura}, {"vlr", 7777}, {"dtavnc", "2026-06-01"}},
         fmt::format("Erro ao salvar fatura: Fatura {} não encontrada na entrada {}", fatura, aberta)},
        {"cancel the receipt",
         "entrada.cancelar",
         {{"id", entrada}},
         "Erro ao cancelar: Entrada confirmada não pode ser cancelada"},
    };
    for (const TCaso& c : kCasos) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), "error", c.Message);
    }
    // Instalments and payables are read without a filter, so an added row would show in the text
    // as well as a changed one.
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT concat_ws('|', (SELECT status FROM compras.entrada WHERE id = {0}), "
            "(SELECT string_agg(concat_ws(':', ndup, vlr, dtavnc), ',') FROM compras.entrada_faturas), "
            "(SELECT string_agg(concat_ws(':', vlr, dtavnc, status), ',') FROM financeiro.tb001))",
            entrada
        )),
        "C|1:40.00:2026-06-01|40.00:2026-06-01:A"
    );
}

// An element without vlrvnd and one with null are both passed over and not counted. Reading them
// as zero would wipe the price of products 101 and 103, which keep their 6.
TEST_F(TEntradaConfirmacao, PriceUpdateSkipsAnElementWithoutPrice) {
    const ordered_json r = Request(
        "entrada.atualizar_precos",
        {{"itens", {{{"codprd", 101}}, {{"codprd", 102}, {"vlrvnd", 7.5}}, {{"codprd", 103}, {"vlrvnd", nullptr}}}}}
    );
    EXPECT_ANSWER(r, "success", "1 preço(s) atualizado(s)");
    EXPECT_EQ(
        Scalar("SELECT string_agg(vlrvnd::float8::text, ',' ORDER BY cod) FROM estoque.prdto WHERE cod <= 103"),
        "6,7.5,6"
    );
}

// Stock goes only into a location of the receipt's company; payables carry the order; the average cost keeps its
// decimals; the receipt's stock document is undone only through the receipt. Balances follow the movements.
TEST_F(TEntradaConfirmacao, PostingStaysInItsCompanyAndExplained) {
    // The receipt is company 1's own; what is foreign is the stock location set on it below,
    // number 3 of company 3.
    const int alheia = Entrada({.Tipo = "COM_NF"});
    Sql(fmt::format("UPDATE compras.entrada SET codlocstq = 3 WHERE id = {}", alheia));
    Linha(alheia, 101, 1, 5);
    const std::string nada = Postagens();
    EXPECT_ANSWER(
        Confirmar(alheia), "error", "Erro ao confirmar entrada: Local de estoque 3 não pertence à empresa da entrada"
    );
    EXPECT_EQ(Postagens(), nada);
    EXPECT_EQ(Status(alheia), "A");

    // Gives product 101 a balance of 2 at 4.00, the other half of the average checked below.
    Saldo(101, 2);
    // The test creates no order 44; the number just has to travel from the receipt to its payable.
    const int entrada = Entrada({.Tipo = "COM_NF", .IdCmp = 44});
    Linha(entrada, 101, 1, 5);
    Fatura(entrada, "prazo", 5);
    const ordered_json r = Confirmar(entrada);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(Scalar("SELECT string_agg(idcmp::text, ',') FROM financeiro.tb001"), "44");
    // The narrow tolerance is the point: a cost cut to four decimals, 4.3333, would be off by
    // about 0.00003 and fail.
    EXPECT_NEAR(Num("SELECT vlrcustounit FROM estoque.prdto WHERE cod = 101"), 13.0 / 3, 1e-9);  // (2×4 + 5) / 3
    // The query joins both sides in full, so a balance without movements shows up as well as
    // movements without a balance. The opening row from Saldo is included, so balances follow it
    // too, although no request wrote it.
    EXPECT_EQ(Scalar(std::string(kSaldosDivergentes)), "");

    const int doc = r["data"]["id_entsdaprd"];
    // The receipt has one line, so its document has one movement.
    const std::string movimento = Scalar(fmt::format("SELECT cod FROM estoque.mvprd WHERE codentsdaprd = {}", doc));
    // Adds the balances to the snapshot, which by itself covers documents, costs and payables but
    // not prdtosald.
    const std::string posicao =
        Postagens() + Scalar("SELECT string_agg(stqatual::float8::text, ',') FROM estoque.prdtosald");
    // Four commands share this answer: undoing or deleting the document, and deleting or changing
    // its movement. The message names the receipt, so the user knows where to go.
    const std::string recusa =
        fmt::format("Documento {} pertence à entrada de compra #{} — desfaça pela entrada", doc, entrada);
    EXPECT_ANSWER(Request("estoque.docdesfin", {{"cod", doc}}), "error", recusa);
    EXPECT_ANSWER(Request("estoque.docexcluir", {{"cod", doc}}), "error", recusa);
    EXPECT_ANSWER(Request("estoque.mvexcluir", {{"cod", std::stoi(movimento)}}), "error", recusa);
    EXPECT_ANSWER(Request("estoque.mvalterar", {{"cod", std::stoi(movimento)}, {"qtdent", 100}}), "error", recusa);
    // Neither the posted rows nor the balances moved after the four refusals.
    EXPECT_EQ(Postagens() + Scalar("SELECT string_agg(stqatual::float8::text, ',') FROM estoque.prdtosald"), posicao);
    EXPECT_EQ(Scalar(std::string(kSaldosDivergentes)), "");
}
