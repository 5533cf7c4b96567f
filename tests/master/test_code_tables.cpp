/*
 * Sends requests to code-table registers as a client would and compares the answers word for word.
 * The first test walks each entry of kRoundTrips through create, read, change, read again, search,
 * list and delete, then checks that a further read and a second delete fail. The key returned by
 * the create is carried into the later steps, so their order matters. The second test sends a few
 * good and bad requests and then looks for their lines in the server log. Both run on a fixture
 * that grants user 1 the configuration right before the test body starts.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "core/ulogger.hpp"
#include "support/MasterDb.hpp"

namespace {
// One register's round trip: what is sent and the texts it must answer, verbatim.
struct TRoundTrip {
    // Prefix of the command name: "cfop" with the action "novo" is sent as "cfop.novo". It also
    // labels the failures of its entry.
    std::string_view Module;
    // novo must return the new key under this same name, and ListsKey looks for it in the rows of
    // buscar and listar. In cstipi the key is "cod", while "id" is an ordinary field that the
    // update changes.
    std::string_view Key;               // key of obter, alterar and excluir
    // The key is normally left out and read from the answer. cstpiscofins is the exception: it
    // sends its own text key, "T9".
    std::string_view Create;            // data of novo (JSON)
    // A field left out here is expected to be reset rather than kept: tipdoc omits fiscal and must
    // read back false, sitprd omits cor and must read back an empty text.
    std::string_view Update;            // data of alterar without the key (JSON)
    // The search must report a total of exactly 1, so this word has to be in the updated name and
    // in no other row of that register.
    std::string_view Termo;             // finds the changed row only
    // obter nests the row under this name inside data. It can differ from the module: origemprd
    // answers under "origem", clientegrupo under "grupo".
    std::string_view GetKey;            // data key of obter
    // It need not be sent by Create: und reads tipn, which its create omits, and so checks the
    // default "I" before the update sets "F".
    std::string_view Field;             // a field read back after novo and after alterar
    // Parsed before comparing, so the JSON type counts: 5999 is a number, while a text needs its
    // own quotes inside the raw string. They hold the stored form, not the sent one: " 8 " must
    // come back as "8" and " zx " as "ZX".
    std::string_view Created, Updated;  // its values (JSON)
    // Listar is a format pattern, the others are literal texts. NotFound answers obter after the
    // delete and SecondDelete answers a repeated excluir; they are separate because cstpiscofins
    // words the two differently.
    std::string_view Novo, Obter, Alterar, Buscar, Listar, Excluir, NotFound, SecondDelete;
    // Must be true when Listar has two placeholders, as in cfop and clientegrupo. The pattern then
    // receives the item count and the total; with one argument for two placeholders, formatting
    // would throw.
    bool Paged = false;
    // Whether alterar reports afetados = 1 in its data. cstpiscofins turns the check off, and has
    // to write out Paged too because the values are positional.
    bool Afetados = true;
};

// The values are matched to the fields by position, and nearly all of them are texts, so a field
// inserted in the middle or two swapped texts still compile and only show up as failing
// expectations. Flags left off at the end keep their defaults.
constexpr TRoundTrip kRoundTrips[] = {
    {"cfop",
     "id",
     R"({"codop": 5999, "nome": "Zeta teste"})",
     R"({"codop": 5998, "nome": "Zeta alterado"})",
     "alterado",
     "cfop",
     "codop",
     "5999",
     "5998",
     "CFOP cadastrado com sucesso",
     "CFOP obtido com sucesso",
     "CFOP alterado com sucesso",
     "1 CFOP(s) encontrado(s)",
     "{} de {} CFOP(s)",
     "CFOP excluído com sucesso",
     "CFOP não encontrado",
     "CFOP não encontrado",
     true},
    {"origemprd",
     "id",
     R"({"codigo": " 8 ", "nome": "Zeta origem"})",
     R"({"codigo": "9", "nome": "Zeta alterada"})",
     "alterada",
     "origem",
     "codigo",
     R"("8")",
     R"("9")",
     "Origem cadastrada com sucesso",
     "Origem obtida com sucesso",
     "Origem alterada com sucesso",
     "1 origem(ns) encontrada(s)",
     "{} origem(ns) de produto",
     "Origem excluída com sucesso",
     "Origem não encontrada",
     "Origem não encontrada"},
    {"cstipi",
     "cod",
     R"({"id": "77", "nome": "Zeta ipi"})",
     R"({"id": "78", "nome": "Zeta alterado"})",
     "alterado",
     "cstipi",
     "id",
     R"("77")",
     R"("78")",
     "CST IPI cadastrado com sucesso",
     "CST IPI obtido com sucesso",
     "CST IPI alterado com sucesso",
     "1 CST(s) encontrado(s)",
     "{} CST(s) IPI",
     "CST IPI excluído com sucesso",
     "CST IPI não encontrado",
     "CST IPI não encontrado"},
    {"csticms",
     "id",
     R"({"codtrib": "777", "nome": "Zeta icms"})",
     R"({"codtrib": "778", "nome": "Zeta alterado"})",
     "alterado",
     "csticms",
     "codtrib",
     R"("777")",
     R"("778")",
     "CST ICMS cadastrado com sucesso",
     "CST ICMS obtido com sucesso",
     "CST ICMS alterado com sucesso",
     "1 CST(s) encontrado(s)",
     "{} CST(s) ICMS",
     "CST ICMS excluído com sucesso",
     "CST ICMS não encontrado",
     "CST ICMS não encontrado"},
    {"cstpiscofins",
     "id",
     R"({"id": "T9", "nome": "Zeta pis"})",
     R"({"nome": "Zeta alterado"})",
     "alterado",
     "cstpiscofins",
     "nome",
     R"("Zeta pis")",
     R"("Zeta alterado")",
     "CST PIS/COFINS cadastrado com sucesso",
     "CST PIS/COFINS obtido com sucesso",
     "CST PIS/COFINS alterado com sucesso",
     "1 CST(s) encontrado(s)",
     "{} CST(s) PIS/COFINS",
     "CST PIS/COFINS excluído com sucesso",
     "CST PIS/COFINS não encontrado",
     "CST PIS/COFINS não encontrado para exclusão",
     false,
     false},
    {"trib",
     "id",
     R"({"nome": "Zeta perfil", "cfop": 5102, "icms": 18})",
     R"({"nome": "Zeta alterado", "cfop": 5405})",
     "alterado",
     "trib",
     "cfop",
     "5102",
     "5405",
     "Tributação cadastrada com sucesso",
     "Tributação obtida com sucesso",
     "Tributação alterada com sucesso",
     "1 registro(s) encontrado(s)",
     "{} tributação(ões)",
     "Tributação excluída com sucesso",
     "Tributação não encontrada",
     "Tributação não encontrada"},
    {"locestq",
     "cod",
     R"({"nome": "Zeta local"})",
     R"({"nome": "Zeta alterado"})",
     "alterado",
     "locestq",
     "nome",
     R"("Zeta local")",
     R"("Zeta alterado")",
     "Local de estoque cadastrado com sucesso",
     "Local de estoque obtido com sucesso",
     "Local de estoque alterado com sucesso",
     "1 local(is) encontrado(s)",
     "{} local(is) de estoque",
     "Local de estoque excluído com sucesso",
     "Local de estoque não encontrado",
     "Local de estoque não encontrado"},
    {"tipdoc",
     "cod",
     R"({"nome": "Zeta tipo", "mod": "55", "fiscal": true})",
     R"({"nome": "Zeta alterado", "mod": "65"})",
     "alterado",
     "tipdoc",
     "fiscal",
     "true",
     "false",
     "Tipo de documento cadastrado com sucesso",
     "Tipo de documento obtido com sucesso",
     "Tipo de documento alterado com sucesso",
     "1 tipo(s) encontrado(s)",
     "{} tipo(s) de documento",
     "Tipo de documento excluído com sucesso",
     "Tipo de documento não encontrado",
     "Tipo de documento não encontrado"},
    {"und",
     "cod",
     R"({"nome": "ZQ", "nomedsc": "Zeta unidade"})",
     R"({"nome": "ZR", "nomedsc": "Zeta alterada", "tipn": "F"})",
     "alterada",
     "und",
     "tipn",
     R"("I")",
     R"("F")",
     "Unidade cadastrada com sucesso",
     "Unidade obtida com sucesso",
     "Unidade alterada com sucesso",
     "1 unidade(s) encontrada(s)",
     "{} unidade(s)",
     "Unidade excluída com sucesso",
     "Unidade não encontrada",
     "Unidade não encontrada"},
    {"tpmv",
     "id",
     R"({"nome": "Zeta mov"})",
     R"({"nome": "Zeta alterado"})",
     "alterado",
     "tpmv",
     "nome",
     R"("Zeta mov")",
     R"("Zeta alterado")",
     "Tipo de movimentação cadastrado com sucesso",
     "Tipo de movimentação obtido com sucesso",
     "Tipo de movimentação alterado com sucesso",
     "1 tipo(s) encontrado(s)",
     "{} tipo(s) de movimentação",
     "Tipo de movimentação excluído com sucesso",
     "Tipo de movimentação não encontrado",
     "Tipo de movimentação não encontrado"},
    {"fabrcnt",
     "cod",
     R"({"nome": "Zeta fab"})",
     R"({"nome": "Zeta alterado"})",
     "alterado",
     "fabrcnt",
     "nome",
     R"("Zeta fab")",
     R"("Zeta alterado")",
     "Fabricante cadastrado com sucesso",
     "Fabricante obtido com sucesso",
     "Fabricante alterado com sucesso",
     "1 fabricante(s) encontrado(s)",
     "{} fabricante(s)",
     "Fabricante excluído com sucesso",
     "Fabricante não encontrado",
     "Fabricante não encontrado"},
    {"lotefab",
     "id",
     R"({"nome": "Zeta lote", "dtafab": "2026-01-31", "dtavnc": "2027-01-31"})",
     R"({"nome": "Zeta alterado", "dtafab": "2026-02-01", "dtavnc": "2027-02-01"})",
     "alterado",
     "lotefab",
     "dtafab",
     R"("2026-01-31")",
     R"("2026-02-01")",
     "Lote de fabricação cadastrado com sucesso",
     "Lote de fabricação obtido com sucesso",
     "Lote de fabricação alterado com sucesso",
     "1 lote(s) encontrado(s)",
     "{} lote(s) de fabricação",
     "Lote de fabricação excluído com sucesso",
     "Lote de fabricação não encontrado",
     "Lote de fabricação não encontrado"},
    {"sitprd",
     "id",
     R"({"nome": "Zeta situação", "sigla": "ZS", "cor": "azul"})",
     R"({"nome": "Zeta alterada", "sigla": "ZT"})",
     "alterada",
     "sitprd",
     "cor",
     R"("azul")",
     R"("")",
     "Situação de produção cadastrada com sucesso",
     "Situação obtida com sucesso",
     "Situação de produção alterada com sucesso",
     "1 situação(ões) encontrada(s)",
     "{} situação(ões) de produção",
     "Situação de produção excluída com sucesso",
     "Situação de produção não encontrada",
     "Situação de produção não encontrada"},
    {"uf",
     "id",
     R"({"cod": " zx ", "nome": "Zeta estado", "aliqicms": 12})",
     R"({"cod": "ZY", "nome": "Zeta alterado"})",
     "alterado",
     "uf",
     "cod",
     R"("ZX")",
     R"("ZY")",
     "UF cadastrada com sucesso",
     "UF obtida com sucesso",
     "UF alterada com sucesso",
     "1 UF(s) encontrada(s)",
     "{} UF(s)",
     "UF excluída com sucesso",
     "UF não encontrada",
     "UF não encontrada"},
    {"muncp",
     "id",
     R"({"cod": 9999999, "codest": "sp", "nome": "Zeta cidade"})",
     R"({"cod": 9999998, "codest": "rj", "nome": "Zeta alterada"})",
     "alterada",
     "muncp",
     "codest",
     R"("SP")",
     R"("RJ")",
     "Município cadastrado com sucesso",
     "Município obtido com sucesso",
     "Município alterado com sucesso",
     "1 município(s) encontrado(s)",
     "{} município(s)",
     "Município excluído com sucesso",
     "Município não encontrado",
     "Município não encontrado"},
    {"clientegrupo",
     "id",
     R"({"nome": "Zeta grupo"})",
     R"({"nome": "Zeta alterado"})",
     "alterado",
     "grupo",
     "nome",
     R"("Zeta grupo")",
     R"("Zeta alterado")",
     "Grupo de cliente cadastrado com sucesso",
     "Grupo obtido com sucesso",
     "Grupo de cliente alterado com sucesso",
     "1 grupo(s) encontrado(s)",
     "{} de {} grupo(s)",
     "Grupo de cliente excluído com sucesso",
     "Grupo de cliente não encontrado",
     "Grupo de cliente não encontrado",
     true},
};

// Scans the rows for one whose key equals value, type included: the number 7 does not match the
// text "7". A row without the key yields null, so value must not be null or such a row would
// match; the test asserts that before calling. An empty list gives false.
bool ListsKey(const ordered_json& items, std::string_view key, const ordered_json& value) {
    for (const ordered_json& row : items)
        if (row.value(std::string(key), ordered_json()) == value) return true;
    return false;
}

std::string Cmd(std::string_view module, std::string_view action) {
    return fmt::format("{}.{}", module, action);
}
}  // namespace

class TCodeTables : public TMasterDb {
protected:
    // The base set-up goes first because the update needs the database and user 1 in place. An
    // UPDATE that matches no row raises no error, so a missing user would only show later as
    // refused requests.
    void SetUp() override {
        TMasterDb::SetUp();
        Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // the tenant-wide registers need the right
    }
};

TEST_F(TCodeTables, EveryRegisterRoundTrips) {
    Logger().SetFileMinLevel(llDebug);  // every declared log line is formatted
    // The muncp entry names "sp" on create and "rj" on change, and a municipality needs an
    // existing state. The uf entry works with ZX and ZY, so it does not collide with these two.
    Sql("INSERT INTO geral.uf (cod, nome) VALUES ('SP', 'São Paulo'), ('RJ', 'Rio de Janeiro')");  // municipalities'
    for (const TRoundTrip& c : kRoundTrips) {
        // The same expectations run for each register, so a failure's line number alone would not
        // tell which one broke.
        SCOPED_TRACE(c.Module);
        const std::string key(c.Key);
        ordered_json r = Request(Cmd(c.Module, "novo"), ordered_json::parse(c.Create));
        EXPECT_ANSWER(r, "success", c.Novo);
        // Kept as JSON because keys are numbers in some registers and text in others, and copied
        // because r is overwritten by the next request. Indexing a missing member yields null,
        // which the assertion below catches.
        const ordered_json id = r["data"][key];
        // The remaining steps all need the key, so a null one ends the whole test, including the
        // registers still to come.
        ASSERT_FALSE(id.is_null()) << r.dump();

        r = Request(Cmd(c.Module, "obter"), {{key, id}});
        EXPECT_ANSWER(r, "success", c.Obter);
        EXPECT_EQ(r["data"][std::string(c.GetKey)][std::string(c.Field)], ordered_json::parse(c.Created)) << r.dump();

        ordered_json update = ordered_json::parse(c.Update);
        update[key] = id;
        r = Request(Cmd(c.Module, "alterar"), update);
        EXPECT_ANSWER(r, "success", c.Alterar);
        EXPECT_EQ(r["data"][key], id);
        if (c.Afetados) {
            EXPECT_EQ(r["data"]["afetados"], 1) << r.dump();
        }
        // Reading the row again shows that the change was stored, not merely acknowledged by
        // alterar.
        r = Request(Cmd(c.Module, "obter"), {{key, id}});
        EXPECT_EQ(r["data"][std::string(c.GetKey)][std::string(c.Field)], ordered_json::parse(c.Updated)) << r.dump();

        r = Request(Cmd(c.Module, "buscar"), {{"termo", std::string(c.Termo)}});
        EXPECT_ANSWER(r, "success", c.Buscar);
        EXPECT_TRUE(ListsKey(r["data"]["items"], c.Key, id)) << r.dump();
        // Together with the check above, a total of 1 means the search found the changed row and
        // nothing else.
        EXPECT_EQ(r["data"]["total"], 1);

        r = Request(Cmd(c.Module, "listar"));
        // Refers into r, so r must not be assigned again until the last use of items below.
        const ordered_json& items = r["data"]["items"];
        // The default of -1 makes a missing total fail the comparison with the item count, even
        // for an empty list.
        const int64_t total = r["data"].value("total", int64_t{-1});
        // The pattern comes from the table, so it can only be checked at run time. For cfop, 3
        // rows out of 20 would give "3 de 20 CFOP(s)"; an unpaged register is given the item count
        // alone.
        const std::string listed = c.Paged ? fmt::format(fmt::runtime(c.Listar), items.size(), total)
                                           : fmt::format(fmt::runtime(c.Listar), items.size());
        EXPECT_ANSWER(r, "success", listed);
        EXPECT_TRUE(ListsKey(items, c.Key, id)) << r.dump();
        // The list may hold just one page, so the total can exceed the rows returned but not fall
        // below them.
        EXPECT_GE(total, static_cast<int64_t>(items.size()));

        r = Request(Cmd(c.Module, "excluir"), {{key, id}});
        EXPECT_ANSWER(r, "success", c.Excluir);
        EXPECT_EQ(r["data"][key], id);
        // The read proves that the row is gone; the second delete must then report an error
        // instead of succeeding on nothing.
        EXPECT_ANSWER(Request(Cmd(c.Module, "obter"), {{key, id}}), "error", c.NotFound);
        EXPECT_ANSWER(Request(Cmd(c.Module, "excluir"), {{key, id}}), "error", c.SecondDelete);
    }
}

TEST_F(TCodeTables, LogLinesAreFilledInFromTheirDeclarations) {
    Logger().SetFileMinLevel(llDebug);
    // The id is chosen by the server, so it is taken from the answer to build the expected log
    // line. A failed create has no id to convert, and the conversion throws.
    const int id = Request("cfop.novo", {{"codop", 5101}, {"nome", "Venda de produção"}})["data"]["id"];
    // No page is sent, yet the expected line shows pagina=1: defaults must be logged along with
    // the limit that was given.
    Request("cfop.listar", {{"limite", 7}});
    Request("lotefab.listar");
    Request("cfop.Apagar");
    // Sent without a description on purpose, to produce the error line expected below.
    Request("prazo.novo", {{"qtdeprc", 2}});
    Request("uf.Apagar");
    // Read once, after the last request, so that the lines of all six requests can be in it.
    const std::string log = ReadServerLog();
    for (const std::string& line : {
             std::string("TCommandCFOP.Execute: cfop.novo"),
             std::string("cfop.novo | codemp=1 | codop=5101 | nome=Venda de produção"),
             fmt::format("cfop.novo | Novo CFOP id={} codop=5101 nome=Venda de produção", id),
             std::string("cfop.listar | pagina=1 | limite=7"),
             std::string("lotefab.listar | idemp=1"),
             std::string("Comando inválido em cfop: cfop.Apagar"),
             std::string("ERRO em prazo.novo: Descrição é obrigatória"),
             std::string("Comando inválido em uf: uf.Apagar"),
         }) {
        // A substring search: whatever precedes the text on its line is ignored, and the order of
        // the lines is not checked.
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // Covers the whole log, so a badly filled line from a request not listed above fails here too.
    EXPECT_EQ(log.find("Linha de log inválida"), std::string::npos);
}
