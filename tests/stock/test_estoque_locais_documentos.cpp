/*
 * Drives stock locations and stock documents through the server's commands, then reads the tables
 * directly, so that both the answer and what was written are checked. A document starts open (A)
 * and takes items; finishing it (F) posts a movement for each item, and undoing posts opposite
 * movements and opens it again. Several case tables are sequences run on the same rows, so a case
 * may rely on those before it and cannot be moved freely. The threaded tests do not predict who
 * wins: they check that one request wins, or that the balances match the state the document ended
 * in.
 */
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stock/EstoqueDb.hpp"
#include "support/LockWaiters.hpp"

using TEstoqueLocais = TEstoqueDb;
using TEstoqueDocumentos = TEstoqueDb;

TEST_F(TEstoqueLocais, NamesAreUniquePerCompanyOnlyWhenCreated) {
    struct TCase {
        std::string_view Name;
        std::string_view Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // The cases run in this order on the same rows. The rename of location 2 to "Depósito"
    // succeeds although location 1 has that name, and the later search for "pós" finds two
    // locations because of it. On creation the name is trimmed and compared without regard to
    // letter case, so " LOJA " collides with "Loja".
    const TCase kCases[] = {
        {"same name in another letter case",
         "estoque.locnovo",
         {{"nome", " LOJA "}},
         "error",
         "Já existe um local com este nome"},
        {"same name in the other company of the group",
         "estoque.locnovo",
         {{"nome", "Loja"}, {"codemp", 2}},
         "success",
         "Local de estoque cadastrado com sucesso"},
        {"blank name",
         "estoque.locnovo",
         {{"nome", "  "}},
         "error",
         "Erro ao cadastrar local: Campo \"Nome\" é obrigatório"},
        {"another group's company",
         "estoque.locnovo",
         {{"nome", "X"}, {"codemp", 3}},
         "error",
         "Erro ao cadastrar local: Usuário não possui acesso à empresa selecionada"},
        {"renaming to a taken name",
         "estoque.localterar",
         {{"cod", 2}, {"nome", "Depósito"}},
         "success",
         "Local alterado com sucesso"},
        {"renaming without a name",
         "estoque.localterar",
         {{"cod", 2}},
         "error",
         "Erro ao alterar local: Campo \"Nome\" é obrigatório"},
        {"renaming without a code", "estoque.localterar", {{"nome", "X"}}, "error", "Código do local é obrigatório"},
        {"renaming another company's location",
         "estoque.localterar",
         {{"cod", 3}, {"nome", "X"}},
         "error",
         "Local não encontrado para alteração"},
        {"search of blanks", "estoque.locbuscar", {{"termo", "   "}}, "error", "Informe um termo para busca"},
        {"search", "estoque.locbuscar", {{"termo", "pós"}}, "success", "2 local(ais) encontrado(s)"},
        {"get another company's", "estoque.locobter", {{"cod", 3}}, "error", "Local de estoque não encontrado"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
    // The refused requests left no row and no change behind: the single new location is the "Loja"
    // of company 2, and location 3 of company 3 keeps its name.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat(codemp, ':', nome), ',' ORDER BY cod) FROM estoque.locstq"),
        "1:Depósito,1:Depósito,3:Alheio,2:Loja"
    );
}

TEST_F(TEstoqueLocais, ALocationWithMovementsIsKeptAndListsCountAndBalance) {
    // The codes are kept because these movements must be deleted further down before the location
    // can go.
    const int a = Mv(101, 2, 5, 0);
    const int b = Mv(102, 2, 0, 1);
    const int c = Mv(101, 2, 1, 0);
    EXPECT_ANSWER(
        Request("estoque.locexcluir", {{"cod", 2}}),
        "error",
        "Não é possível excluir: local possui 3 movimento(s) de estoque"
    );
    const ordered_json local = Request("estoque.locobter", {{"cod", 2}});
    EXPECT_ANSWER(local, "success", "Local obtido com sucesso");
    EXPECT_EQ(local["data"]["local"]["total_movimentos"], 3);

    // 205 new locations and the two already there make 207, enough to pass the page limit of 200.
    // The Z prefix sorts them after "Depósito" and "Loja", so the first two rows stay known.
    Sql("INSERT INTO estoque.locstq (codemp, nome) SELECT 1, 'Z' || lpad(n::text, 3, '0') FROM generate_series(1, 205) "
        "n");
    // A limit above the maximum is cut to 200, not refused; the message still gives the full count
    // of 207.
    const ordered_json lista = Request("estoque.loclistar", {{"limite", 1000}});
    EXPECT_ANSWER(lista, "success", "200 de 207 local(ais)");
    EXPECT_EQ(lista["data"]["limite"], 200);
    const ordered_json& first = lista["data"]["items"][0];
    EXPECT_EQ(first["nome"], "Depósito");
    EXPECT_EQ(first["total_movimentos"], 0);
    EXPECT_DOUBLE_EQ(first["saldo_geral"].get<double>(), 0);
    EXPECT_EQ(lista["data"]["items"][1]["nome"], "Loja");
    // The balance adds up different products of the location: 5 - 1 + 1 = 5.
    EXPECT_DOUBLE_EQ(lista["data"]["items"][1]["saldo_geral"].get<double>(), 5);

    // These answers are not checked here; the deletion below could not succeed if a movement were
    // left.
    for (const int cod : {a, b, c}) Request("estoque.mvexcluir", {{"cod", cod}});
    EXPECT_ANSWER(Request("estoque.locexcluir", {{"cod", 2}}), "success", "Local de estoque excluído com sucesso");
    // A deleted location and another company's get the same answer, so the reply does not reveal
    // that location 3 exists. The count below shows that it was kept.
    EXPECT_ANSWER(Request("estoque.locexcluir", {{"cod", 2}}), "error", "Local de estoque não encontrado");
    EXPECT_ANSWER(Request("estoque.locexcluir", {{"cod", 3}}), "error", "Local de estoque não encontrado");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.locstq WHERE cod = 3"), "1");
}

namespace {
// Gives 0 when the answer's data has no "cod". The data must be a JSON object, as value() throws
// on other types.
int CodOf(const ordered_json& r) {
    return r["data"].value("cod", 0);
}
}  // namespace

TEST_F(TEstoqueDocumentos, ItemsRequantifyAndFinishingPostsWithAProtocol) {
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Tipo;
    };
    // Order matters: the first document, an exit from location 2, goes through the whole test, and
    // the second stays without items to be refused on finishing. Any letter other than S is
    // expected to fall back to an entry, as shown with X.
    const TCase kTipos[] = {
        {"exit", {{"staentsda", "S"}, {"codlcstq", 2}, {"numdoc", "NF 9"}}, "S"},
        {"other letter becomes entry", {{"staentsda", "X"}, {"codlcstq", 1}}, "E"},
        {"no type is an entry", {{"codlcstq", 1}}, "E"},
    };
    std::vector<int> docs;
    for (const TCase& c : kTipos) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request("estoque.doccriar", c.Data);
        EXPECT_ANSWER(r, "success", "Documento criado com sucesso");
        docs.push_back(CodOf(r));
        // Type and state are read as one text: "SA" is an open exit.
        EXPECT_EQ(
            Scalar(fmt::format("SELECT staentsda || staabrfch FROM estoque.entsdaprd WHERE cod = {}", docs.back())),
            std::string(c.Tipo) + "A"
        );
    }
    EXPECT_ANSWER(Request("estoque.doccriar", {{"staentsda", "E"}}), "error", "Local de estoque é obrigatório");
    const int saida = docs[0];

    const int itemA =
        CodOf(Request("estoque.docitemadd", {{"codentsdaprd", saida}, {"codprd", 101}, {"qtde", 3}, {"lote", "L7"}}));
    // Adding the same product again returns the same item and replaces its quantity: the item
    // holds 2 afterwards, not 3 + 2 = 5. The lot L7 survives although this request sends none.
    EXPECT_EQ(CodOf(Request("estoque.docitemadd", {{"codentsdaprd", saida}, {"codprd", 101}, {"qtde", 2}})), itemA);
    Request("estoque.docitemadd", {{"codentsdaprd", saida}, {"codprd", 102}, {"qtde", 1}});
    const ordered_json itens = Request("estoque.docitens", {{"cod", saida}});
    EXPECT_ANSWER(itens, "success", "2 item(ns)");
    EXPECT_DOUBLE_EQ(itens["data"]["items"][0]["qtde"].get<double>(), 2);
    EXPECT_EQ(itens["data"]["items"][0]["lote"], "L7");
    EXPECT_EQ(itens["data"]["items"][0]["nome"], "Arroz");

    // docs[1] has no items. The one message covers three reasons for refusal, so the state is read
    // afterwards to show that the document is still open.
    EXPECT_ANSWER(
        Request("estoque.docfinalizar", {{"cod", docs[1]}}),
        "error",
        "Documento não encontrado, já finalizado ou sem itens"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT staabrfch FROM estoque.entsdaprd WHERE cod = {}", docs[1])), "A");
    EXPECT_ANSWER(Request("estoque.docfinalizar", {{"cod", saida}}), "success", "Documento finalizado com sucesso");
    // An exit fills qtdesda and leaves qtdent at 0. Each posting carries the document's location
    // and code and today's date; without the code the undo below could not find what to take back.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT string_agg(concat_ws('|', codprd, codlcstq, qtdent, qtdesda, codentsdaprd, dtaent = "
                           "CURRENT_DATE), ',' "
                           "ORDER BY cod) FROM estoque.mvprd")),
        fmt::format("101|2|0.000000|2.000000|{0}|t,102|2|0.000000|1.000000|{0}|t", saida)
    );
    const std::string protocolo = Scalar(fmt::format("SELECT protocolo FROM estoque.entsdaprd WHERE cod = {}", saida));
    // regex_match must cover the whole text, so the protocol is exactly 18 digits, starting with
    // 20 and ending in 1.
    EXPECT_TRUE(std::regex_match(protocolo, std::regex("20[0-9]{15}1"))) << protocolo;
    // Finishing twice must be refused, or the same items would leave stock a second time.
    EXPECT_ANSWER(
        Request("estoque.docfinalizar", {{"cod", saida}}),
        "error",
        "Documento não encontrado, já finalizado ou sem itens"
    );

    // The items of a finished document are the record of what was posted.
    EXPECT_ANSWER(
        Request("estoque.docitemadd", {{"codentsdaprd", saida}, {"codprd", 103}, {"qtde", 1}}),
        "error",
        "Documento já finalizado"
    );
    EXPECT_ANSWER(Request("estoque.docitemdel", {{"cod", itemA}}), "error", "Documento já finalizado");
    EXPECT_ANSWER(
        Request("estoque.docexcluir", {{"cod", saida}}), "error", "Documento não encontrado ou já finalizado"
    );

    // Undoing takes the postings back with counter-movements and reopens the document.
    const ordered_json desfeito = Request("estoque.docdesfin", {{"cod", saida}});
    EXPECT_ANSWER(desfeito, "success", "Finalização desfeita com sucesso");
    EXPECT_EQ(desfeito["data"]["desfeito"], true);
    // The original rows stay as they were, and each gets an opposite row: exit 2 is answered by
    // entry 2. concat_ws skips nulls, so the empty field between the bars shows that histcmp of a
    // normal posting is empty text, not null.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat_ws('|', codprd, qtdent, qtdesda, histcmp, codestorno IS NOT NULL), ',' "
               "ORDER BY cod) FROM estoque.mvprd"),
        fmt::format(
            "101|0.000000|2.000000||f,102|0.000000|1.000000||f,101|2.000000|0.000000|Estorno documento #{0}|t,"
            "102|1.000000|0.000000|Estorno documento #{0}|t",
            saida
        )
    );
    EXPECT_EQ(Scalar("SELECT sum(qtdent - qtdesda) FROM estoque.mvprd"), "0.000000");
    // Joining text with a null gives null in SQL, so coalesce turns the cleared protocol into a
    // visible "-". "A-" therefore means open again and without a protocol.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT staabrfch || coalesce(protocolo, '-') FROM estoque.entsdaprd WHERE cod = {}", saida)
        ),
        "A-"
    );
    // A second undo finds the document open: refused, nothing posted.
    EXPECT_ANSWER(Request("estoque.docdesfin", {{"cod", saida}}), "error", "Documento não está finalizado");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), "4");

    // A missing item answers success and says nothing was removed.
    const ordered_json nada = Request("estoque.docitemdel", {{"cod", itemA + 100}});
    EXPECT_ANSWER(nada, "success", "Item removido");
    EXPECT_EQ(nada["data"]["removido"], false);
    // The same item could not be removed while the document was finished; after the undo it can.
    EXPECT_EQ(Request("estoque.docitemdel", {{"cod", itemA}})["data"]["removido"], true);
    // The reopened document names its postings and their counter-movements: it is kept.
    EXPECT_ANSWER(
        Request("estoque.docexcluir", {{"cod", saida}}),
        "error",
        fmt::format("Documento {} possui movimentos de estoque lançados e não pode ser excluído", saida)
    );
}

// A document is deleted only while no movement names it: a sale's reversal or an undone finishing joined to an open
// document keeps it, by the server's check and by the database's key.
TEST_F(TEstoqueDocumentos, ADocumentThatMovementsNameIsNeverDeleted) {
    struct TCase {
        std::string_view Name;
        double Entrada, Saida;    // the movement joined to the open document; none when both are 0
        std::string_view Coluna;  // what else names it
    };
    // Coluna names a second column to fill in the movement, and the value 41 goes into whichever
    // is named. This shows that the link to the document is what counts, whether the movement came
    // from a sale or was entered by hand.
    const TCase kCases[] = {
        {"no movement", 0, 0, ""},
        {"a sale's reversal", 1, 0, "codvnd"},
        {"a manual exit joined to it", 0, 2, "histcmp"},
    };
    // Count and sum together: a deleted movement changes the count even where the sum would stay
    // the same. COALESCE covers the first case, when the table is still empty.
    const auto saldo = [&] {
        return Scalar("SELECT count(*) || '|' || COALESCE(sum(qtdent - qtdesda), 0) FROM estoque.mvprd");
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        const int doc = CodOf(Request("estoque.doccriar", {{"codlcstq", 1}, {"cmphist", "Estorno"}}));
        const bool movido = c.Entrada > 0 || c.Saida > 0;
        if (movido)
            Mv(101, 1, c.Entrada, c.Saida, fmt::format("codentsdaprd, {}", c.Coluna), fmt::format("{}, 41", doc));
        // Read after the movement is added and before the deletion is tried. Movements of earlier
        // cases stay in the table, so the comparison is with this value and not with a fixed
        // number.
        const std::string antes = saldo();
        if (!movido) {
            EXPECT_ANSWER(Request("estoque.docexcluir", {{"cod", doc}}), "success", "Documento excluído");
        } else {
            EXPECT_ANSWER(
                Request("estoque.docexcluir", {{"cod", doc}}),
                "error",
                fmt::format("Documento {} possui movimentos de estoque lançados e não pode ser excluído", doc)
            );
            // The same deletion sent straight to the database, past the server's check, must fail
            // as well.
            EXPECT_ANY_THROW(Sql(fmt::format("DELETE FROM estoque.entsdaprd WHERE cod = {}", doc)));
        }
        EXPECT_EQ(
            Scalar(fmt::format("SELECT count(*) FROM estoque.entsdaprd WHERE cod = {}", doc)), movido ? "1" : "0"
        );
        EXPECT_EQ(saldo(), antes);
    }
}

TEST_F(TEstoqueDocumentos, ItemRulesAndListFilters) {
    const int doc = CodOf(Request("estoque.doccriar", {{"codlcstq", 1}, {"cmphist", "Entrada manual"}}));
    struct TCase {
        std::string_view Name;
        ordered_json Data;
        std::string_view Message;
    };
    // None of these requests may leave an item behind in the document, and doc + 50 is a code that
    // no document here has.
    const TCase kItens[] = {
        {"no document", {{"codprd", 101}, {"qtde", 1}}, "Código do documento é obrigatório"},
        {"no product", {{"codentsdaprd", doc}, {"qtde", 1}}, "Produto é obrigatório"},
        {"zero quantity", {{"codentsdaprd", doc}, {"codprd", 101}, {"qtde", 0}}, "Quantidade deve ser maior que zero"},
        {"missing document", {{"codentsdaprd", doc + 50}, {"codprd", 101}, {"qtde", 1}}, "Documento não encontrado"},
    };
    for (const TCase& c : kItens) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request("estoque.docitemadd", c.Data), "error", c.Message);
    }
    // With the document created above, company 1 has three: one finished exit and two open
    // entries. The second row belongs to company 2 and lies inside January, so the period case
    // would count 2 if the company were not filtered.
    Sql("INSERT INTO estoque.entsdaprd (codemp, staentsda, staabrfch, codlcstq, dtacad) VALUES "
        "(1, 'S', 'F', 2, DATE '2026-01-10'), (2, 'E', 'A', 1, DATE '2026-01-11'), (1, 'E', 'A', 2, DATE '2026-02-01')"
    );
    struct TFiltro {
        std::string_view Name;
        ordered_json Data;
        int64_t Total;
        size_t Rows;
    };
    // Total counts what the filters match and Rows what the page returns. They part ways in
    // paging: an offset of 5 still reports 3 documents but returns none, and a size of 1 returns
    // one of the 3.
    const TFiltro kFiltros[] = {
        {"company", ordered_json::object(), 3, 3},
        {"exits", {{"staentsda", "S"}}, 1, 1},
        {"open", {{"staabrfch", "A"}}, 2, 2},
        {"location", {{"codlcstq", 2}}, 2, 2},
        {"period", {{"dtaini", "2026-01-01"}, {"dtafim", "2026-01-31"}}, 1, 1},
        {"other company", {{"codemp", 2}}, 1, 1},
        {"offset past the end", {{"offset", 5}}, 3, 0},
        {"size below one takes the default", {{"limite", 0}}, 3, 3},
        {"size of one", {{"limite", 1}}, 3, 1},
    };
    for (const TFiltro& f : kFiltros) {
        SCOPED_TRACE(f.Name);
        const ordered_json r = Request("estoque.doclistar", f.Data);
        EXPECT_ANSWER(r, "success", fmt::format("{} documento(s)", f.Total));
        EXPECT_EQ(r["data"]["items"].size(), f.Rows);
    }
    const ordered_json first = Request("estoque.doclistar")["data"]["items"][0];
    EXPECT_EQ(first["cod"], doc);
    EXPECT_EQ(first["cmphist"], "Entrada manual");
    EXPECT_EQ(first["locnome"], "Depósito");
    // The document was created without a type, and the field comes back as empty text, not null.
    EXPECT_EQ(first["nometpdoc"], "");
}

TEST_F(TEstoqueDocumentos, PendingQuantitiesBecomeBalanceWhenFinished) {
    // No type is sent, so this is an entry and its quantity is pending as incoming.
    const int doc = CodOf(Request("estoque.doccriar", {{"codlcstq", 2}}));
    Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", 101}, {"qtde", 4}});
    // While the document is open its 4 units count as pending and in the future balance, but not
    // in the current one.
    ordered_json d = Request("estoque.saldo", {{"codprd", 101}})["data"];
    EXPECT_DOUBLE_EQ(d["saldo_total"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(d["saldo_pendente_entrada"].get<double>(), 4);
    EXPECT_DOUBLE_EQ(d["saldo_futuro"].get<double>(), 4);
    Request("estoque.docfinalizar", {{"cod", doc}});
    // Finishing moves the 4 from pending to current. The future balance stays 4; counting a
    // finished document as pending too would show 8.
    d = Request("estoque.saldo", {{"codprd", 101}})["data"];
    EXPECT_DOUBLE_EQ(d["saldo_total"].get<double>(), 4);
    EXPECT_DOUBLE_EQ(d["saldo_pendente_entrada"].get<double>(), 0);
    EXPECT_DOUBLE_EQ(d["saldo_futuro"].get<double>(), 4);
}

TEST_F(TEstoqueDocumentos, ConcurrentFinishingsPostOnce) {
    const int doc = CodOf(Request("estoque.doccriar", {{"codlcstq", 1}}));
    Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", 101}, {"qtde", 2}});
    Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", 102}, {"qtde", 3}});
    // Counted by several threads, hence atomic. The lambdas capture locals by reference, so the
    // threads must be joined before the test reads the result or leaves the scope.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (Request("estoque.docfinalizar", {{"cod", doc}})["status"] == "success") ++ok;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    // Two items posted once give 2 rows and 2 + 3 = 5 units. A second finishing that got through
    // would show 4/10.
    EXPECT_EQ(Scalar("SELECT concat(count(*), '/', sum(qtdent)) FROM estoque.mvprd"), "2/5.000000");
}

namespace {
// Every balance as the movements sum it and as estoque.prdtosald keeps it: "product@location=quantity".
constexpr std::string_view kSaldosDosMovimentos = R"sql(
SELECT COALESCE(string_agg(concat(codprd, '@', codlcstq, '=', trim_scale(s)), ',' ORDER BY codprd, codlcstq), '')
  FROM (SELECT codprd, codlcstq, sum(qtdent - qtdesda) AS s FROM estoque.mvprd GROUP BY 1, 2) m
)sql";
// Prints in the same form as the query above, so that one expected text serves for both.
// trim_scale drops trailing zeros: 2.500000 prints as 2.5.
constexpr std::string_view kSaldosMantidos = R"sql(
SELECT COALESCE(string_agg(concat(codprdto, '@', codlocstq, '=', trim_scale(stqatual)), ',' ORDER BY codprdto,
                           codlocstq), '')
  FROM estoque.prdtosald
)sql";
}  // namespace

TEST_F(TEstoqueDocumentos, AnUndoTakesBackWithCounterMovementsExactlyOnce) {
    // The entry brings 5 of 101 and 2.5 of 102 into location 1; the exit takes 1 of 101 from
    // location 2. Separate locations keep the effect of each document apart in the expected
    // balances.
    const int entrada = CodOf(Request("estoque.doccriar", {{"staentsda", "E"}, {"codlcstq", 1}}));
    const int saida = CodOf(Request("estoque.doccriar", {{"staentsda", "S"}, {"codlcstq", 2}}));
    Request("estoque.docitemadd", {{"codentsdaprd", entrada}, {"codprd", 101}, {"qtde", 5}});
    Request("estoque.docitemadd", {{"codentsdaprd", entrada}, {"codprd", 102}, {"qtde", 2.5}});
    Request("estoque.docitemadd", {{"codentsdaprd", saida}, {"codprd", 101}, {"qtde", 1}});
    // Saldos and Linhas describe the state after the case, not its own change: the balances in
    // product@location form, and the number of movements in the whole table.
    struct TCase {
        std::string_view Name, Command;
        int Doc;
        std::string_view Message;
        std::string_view Saldos;
        int Linhas;
        bool VendaAntes = false;              // a sale's entry joined to the document first
        std::string_view Status = "success";  // an undo of an open document is refused
    };
    // One history, step by step. Before the first undo a sale's entry of 3 is joined to the
    // document, so undoing gives 5 + 3 - 5 = 3 and 3 + 1 + 2 = 6 rows. Finishing again gives 3 + 5
    // = 8 units and 8 rows. The next undo adds two rows, for 10: it takes back the latest postings
    // and leaves alone the pairs already settled. Undoing the exit adds the eleventh.
    const TCase kCases[] = {
        {"entry finished", "estoque.docfinalizar", entrada, "Documento finalizado com sucesso", "101@1=5,102@1=2.5", 2},
        {"exit finished",
         "estoque.docfinalizar",
         saida,
         "Documento finalizado com sucesso",
         "101@1=5,101@2=-1,102@1=2.5",
         3},
        // A sale's cancellation joined its entry (3 units) to the entry document: it is the sale's to take back.
        {"entry undone",
         "estoque.docdesfin",
         entrada,
         "Finalização desfeita com sucesso",
         "101@1=3,101@2=-1,102@1=0",
         6,
         true},
        {"entry undone twice",
         "estoque.docdesfin",
         entrada,
         "Documento não está finalizado",
         "101@1=3,101@2=-1,102@1=0",
         6,
         false,
         "error"},
        {"entry finished again",
         "estoque.docfinalizar",
         entrada,
         "Documento finalizado com sucesso",
         "101@1=8,101@2=-1,102@1=2.5",
         8},
        {"entry undone again",
         "estoque.docdesfin",
         entrada,
         "Finalização desfeita com sucesso",
         "101@1=3,101@2=-1,102@1=0",
         10},
        {"exit undone", "estoque.docdesfin", saida, "Finalização desfeita com sucesso", "101@1=3,101@2=0,102@1=0", 11},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        if (c.VendaAntes)
            Mv(101, 1, 3, 0, "codvnd, histcmp, codentsdaprd", fmt::format("77, 'Estorno venda #77', {}", entrada));
        EXPECT_ANSWER(Request(std::string(c.Command), {{"cod", c.Doc}}), c.Status, c.Message);
        // The same balances are expected from the movements and from estoque.prdtosald; a
        // difference between the two would mean that the kept balance did not follow a posting or
        // an undo.
        EXPECT_EQ(Scalar(std::string(kSaldosDosMovimentos)), c.Saldos);
        EXPECT_EQ(Scalar(std::string(kSaldosMantidos)), c.Saldos);
        EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), std::to_string(c.Linhas));
    }
    // The sale's own row is the one match. A counter-movement naming it would make the count 2,
    // meaning that the undo had also taken back what belongs to the sale.
    EXPECT_EQ(
        Scalar(fmt::format("SELECT count(*) FROM estoque.mvprd WHERE codvnd = 77 OR codestorno IN (SELECT cod FROM "
                           "estoque.mvprd WHERE codvnd = 77)")),
        "1"
    );

    // Neither side of a pair changes or goes on its own: either would post again what the undo took back.
    const std::string estornado =
        Scalar(fmt::format("SELECT min(codestorno) FROM estoque.mvprd WHERE codentsdaprd = {}", entrada));
    // The counterpart: a row that itself takes another back. The variable before it holds the code
    // of a movement that was taken back.
    const std::string contra = Scalar(
        fmt::format("SELECT min(cod) FROM estoque.mvprd WHERE codestorno IS NOT NULL AND codentsdaprd = {}", entrada)
    );
    for (const std::string& cod : {estornado, contra}) {
        SCOPED_TRACE(cod);
        EXPECT_ANSWER(
            Request("estoque.mvexcluir", {{"cod", std::stoi(cod)}}),
            "error",
            "Não é permitido excluir movimentos estornados ou de estorno"
        );
        EXPECT_ANSWER(
            Request("estoque.mvalterar", {{"cod", std::stoi(cod)}, {"qtdent", 100}}),
            "error",
            "Não é permitido alterar movimentos estornados ou de estorno"
        );
    }
    // The refused changes, one of them to 100 units, left balances and row count as the last case
    // had them.
    EXPECT_EQ(Scalar(std::string(kSaldosDosMovimentos)), "101@1=3,101@2=0,102@1=0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), "11");

    // Two at once: two undos take back once; a finish and an undo leave the balance of the state they leave.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Even rounds send two undos at once, odd rounds a finish against an undo. Both kinds
        // start from an open document, which even rounds finish first so that there is something
        // to undo.
        const bool corrida = round % 2 == 1;
        if (!corrida) Request("estoque.docfinalizar", {{"cod", entrada}});
        std::atomic<int> desfeitos{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // The index is captured by value, because the loop goes on changing it while the
                // threads run.
                const std::string cmd = (corrida && i == 0) ? "estoque.docfinalizar" : "estoque.docdesfin";
                const ordered_json r = Request(cmd, {{"cod", entrada}});
                if (cmd == "estoque.docdesfin" && r["status"] == "success") ++desfeitos;
            });
        for (std::thread& t : threads) t.join();
        if (!corrida) {
            // Checked in even rounds only: in a race with a finish the undo may come first, find
            // the document open and be refused, so there 0 and 1 are both valid.
            EXPECT_EQ(desfeitos.load(), 1);
        }
        // The final state decides which balance is right. Closed means that the finish came last:
        // 3 + 5 = 8 of 101 and 2.5 of 102. Open means that the postings were taken back, leaving
        // the sale's 3.
        const bool fechado =
            Scalar(fmt::format("SELECT staabrfch FROM estoque.entsdaprd WHERE cod = {}", entrada)) == "F";
        const std::string esperado = fechado ? "101@1=8,101@2=0,102@1=2.5" : "101@1=3,101@2=0,102@1=0";
        EXPECT_EQ(Scalar(std::string(kSaldosDosMovimentos)), esperado);
        EXPECT_EQ(Scalar(std::string(kSaldosMantidos)), esperado);
        // Leaves the document open, as the next round expects.
        if (fechado) Request("estoque.docdesfin", {{"cod", entrada}});
    }
    // Every movement of the document is taken back at most once.
    EXPECT_EQ(
        Scalar("SELECT count(*) FROM (SELECT codestorno FROM estoque.mvprd WHERE codestorno IS NOT NULL GROUP BY 1 "
               "HAVING count(*) > 1) d"),
        "0"
    );
}

TEST_F(TEstoqueDocumentos, AnotherGroupsDocumentIsNotWritten) {
    // Document 900 is open and 901 finished, so each command below meets a document in the state
    // it normally accepts, and the refusal can come from the company alone. The fixed codes let
    // the cases address these rows.
    Sql("INSERT INTO estoque.entsdaprd (cod, codemp, staentsda, staabrfch, codlcstq, protocolo) VALUES "
        "(900, 3, 'E', 'A', 3, NULL), (901, 3, 'E', 'F', 3, 'P');"
        "INSERT INTO estoque.entsdaprditens (cod, codentsdaprd, codprd, qtde) VALUES (950, 900, 301, 1), (951, 901, "
        "301, 7);"
        "INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, qtdent, codentsdaprd) VALUES (3, 301, 3, 7, 901)");
    struct TCase {
        std::string_view Name, Command;
        ordered_json Data;
        std::string_view Status, Message;
    };
    // Most refusals read as if the row did not exist. Removing item 950 is an error, unlike
    // removing an item that is in no document, which answers success with nothing removed.
    const TCase kCases[] = {
        {"finish",
         "estoque.docfinalizar",
         {{"cod", 900}},
         "error",
         "Documento não encontrado, já finalizado ou sem itens"},
        {"delete", "estoque.docexcluir", {{"cod", 900}}, "error", "Documento não encontrado ou já finalizado"},
        {"add an item",
         "estoque.docitemadd",
         {{"codentsdaprd", 900}, {"codprd", 301}, {"qtde", 2}},
         "error",
         "Documento não encontrado"},
        {"remove an item", "estoque.docitemdel", {{"cod", 950}}, "error", "Item não encontrado"},
        {"undo", "estoque.docdesfin", {{"cod", 901}}, "error", "Documento não encontrado"},
        {"list",
         "estoque.doclistar",
         {{"codemp", 3}},
         "error",
         "Erro ao listar documentos: Usuário não possui acesso à empresa selecionada"},
    };
    for (const TCase& c : kCases) {
        SCOPED_TRACE(c.Name);
        EXPECT_ANSWER(Request(std::string(c.Command), c.Data), c.Status, c.Message);
    }
    // concat skips nulls: 900 has no protocol and prints as "900A", while 901 keeps its state F
    // and protocol P.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat(cod, staabrfch, protocolo), ',' ORDER BY cod) FROM estoque.entsdaprd"),
        "900A,901FP"
    );
    // The cast to float8 drops the trailing zeros of the stored quantity, so 1 prints as 1.
    EXPECT_EQ(
        Scalar("SELECT string_agg(concat(cod, ':', qtde::float8), ',' ORDER BY cod) FROM estoque.entsdaprditens"),
        "950:1,951:7"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM estoque.mvprd"), "1");
}

// A document takes at most 1000 items: past them a new product is refused and nothing is written, also when two
// products are added at once for the last place (the document's row orders them); a product already on it is still
// re-quantified. Its items answer the first 1000 with the count of all, also for one stored with more before.
TEST_F(TEstoqueDocumentos, ADocumentTakesAtMostAThousandItems) {
    const int doc = CodOf(Request("estoque.doccriar", {{"codlcstq", 1}}));
    // Fills 999 of the 1000 places directly, all with product 101 under different lots, so that
    // exactly one place is left for the two threads.
    Sql(fmt::format(
        "INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde, lote) SELECT {}, 101, 1, 'l' || g FROM "
        "generate_series(1, 999) g",
        doc
    ));
    const std::string contar = fmt::format("SELECT count(*) FROM estoque.entsdaprditens WHERE codentsdaprd = {}", doc);
    // A second connection, so that its transaction can hold the document's row while the threads
    // send their requests. The lock lasts until the COMMIT below.
    std::unique_ptr<TPgConnection> trava = Tenant.Connect();
    trava->ExecScript(fmt::format("BEGIN; SELECT 1 FROM estoque.entsdaprd WHERE cod = {} FOR UPDATE", doc));
    // Each thread writes its own element, and both are read after the joins, so no further locking
    // is needed.
    ordered_json respostas[2];
    std::thread primeiro([&] {
        respostas[0] = Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", 102}, {"qtde", 1}});
    });
    std::thread segundo([&] {
        respostas[1] = Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", 103}, {"qtde", 1}});
    });
    // Waits until both requests are blocked on the row, so that they really compete for the last
    // place; otherwise one could finish before the other starts. It is an EXPECT because an ASSERT
    // would leave the function with the threads unjoined, and destroying a joinable std::thread
    // ends the program.
    EXPECT_TRUE(WaitForRowLockWaiters(*Db, 2));
    trava->ExecScript("COMMIT");
    primeiro.join();
    segundo.join();
    // Which request gets the row first is left open. Index 0 stands for product 102 and index 1
    // for 103, and the checks below derive both the accepted and the refused product from it.
    const int aceito = respostas[0]["status"] == "success" ? 0 : 1;
    EXPECT_ANSWER(respostas[aceito], "success", "Item salvo");
    EXPECT_ANSWER(respostas[1 - aceito], "error", "Erro ao salvar item: Documento excede o máximo de 1000 itens");
    EXPECT_EQ(Scalar(contar), "1000");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT count(*) FROM estoque.entsdaprditens WHERE codentsdaprd = {} AND codprd = {}",
            doc,
            aceito == 0 ? 103 : 102
        )),
        "0"
    );
    // The accepted product is sent again with the document full: the quantity becomes 4 and the
    // count stays 1000, so the limit applies to new products and not to changes.
    EXPECT_ANSWER(
        Request("estoque.docitemadd", {{"codentsdaprd", doc}, {"codprd", aceito == 0 ? 102 : 103}, {"qtde", 4}}),
        "success",
        "Item salvo"
    );
    EXPECT_EQ(Scalar(contar), "1000");

    ordered_json itens = Request("estoque.docitens", {{"cod", doc}});
    EXPECT_ANSWER(itens, "success", "1000 item(ns)");
    EXPECT_EQ(itens["data"]["total"], 1000);
    // Written straight to the table to get a document with more items than the command would
    // accept.
    Sql(fmt::format("INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde) VALUES ({}, 101, 1)", doc));
    itens = Request("estoque.docitens", {{"cod", doc}});
    EXPECT_ANSWER(itens, "success", "1001 item(ns)");
    EXPECT_EQ(itens["data"]["total"], 1001);
    // The list is cut at 1000 rows while the count reports 1001. The assertion guards the access
    // to index 999 below.
    ASSERT_EQ(itens["data"]["items"].size(), 1000u);
    EXPECT_EQ(itens["data"]["items"][0]["lote"], "l1");
    // Items come in the order they were added: "l1" first and the accepted product in place 1000,
    // so the row left out is the one just inserted by SQL. Its quantity of 4 shows that the second
    // request changed the item in its place.
    EXPECT_EQ(itens["data"]["items"][999]["codprd"], aceito == 0 ? 102 : 103);
    EXPECT_DOUBLE_EQ(itens["data"]["items"][999]["qtde"].get<double>(), 4);
    // The overall count belongs to the answer's data and must not be repeated inside the rows.
    EXPECT_FALSE(itens["data"]["items"][0].contains("total"));
}
