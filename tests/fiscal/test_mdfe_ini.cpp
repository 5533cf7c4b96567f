/*
 * These tests compare the INI text that MontarMDFeINI builds from a TMDFeIniDados with exact
 * expected output. Road cases start from one full baseline document plus a driver and an NF-e,
 * while the air, unloading and payment cases fill in only the keys they need. The remaining
 * arguments supply the value printed as tpAmb and a fallback emission time. Where only section
 * order and numbering matter, the text is first reduced to its bracketed headers, and the part
 * after [Tot] is compared.
 */
#include <gtest/gtest.h>

#include <locale>

#include "commands/fiscal/uMDFeINI.hpp"

namespace {
// A road document joined with its company, as the INI query answers it.
ordered_json Rodoviario() {
    // Several values are deliberately untidy so that the expected text shows the conversions: " PR
    // " is trimmed to PR, tpcarga "5" is padded to 05 and tprod 3 to 03, a null tpcar becomes 02,
    // a null capm3 becomes 0, and 1500.0 prints as 1500. The infpag_ keys are set, yet no payment
    // section is expected, because the baseline has no instalments.
    return {
        {"cuf", 35},
        {"serie", 1},
        {"numero", 12},
        {"cmdfe", 12345678},
        {"modal", 1},
        {"tpemit", 2},
        {"dhemi", "2025-03-10 08:00:00"},
        {"ufini", "SP"},
        {"uffim", " PR "},
        {"rntrc", "12345678"},
        {"ciot", "123456789012"},
        {"cpfcnpj", "11222333000181"},
        {"cint", "CAV01"},
        {"placa", "ABC1D23"},
        {"renavam", "00123456789"},
        {"tara", 9000},
        {"capkg", 30000},
        {"capm3", nullptr},
        {"tprod", 3},
        {"tpcar", nullptr},
        {"uf", "SP"},
        {"xprod", "Peças"},
        {"tpcarga", "5"},
        {"ncm", "87089990"},
        {"codmuncarrega", 3550308},
        {"nommuncarrega", "São Paulo"},
        {"qcte", 0},
        {"qnfe", 1},
        {"vcarga", 1500.0},
        {"cunid", 1},
        {"qcarga", 1234.56},
        {"infcpl", ""},
        {"emit_cnpj", "11222333000181"},
        {"emit_ie", "110042490114"},
        {"emit_xnome", "ALFA LTDA"},
        {"emit_xfant", "Alfa"},
        {"emit_xlgr", "Av. Central"},
        {"emit_nro", 500},
        {"emit_xbairro", "Jardim"},
        {"emit_codmun", 3550308},
        {"emit_xmun", "SAO PAULO"},
        {"emit_cep", "01001000"},
        {"emit_uf", "SP"},
        {"emit_fone", nullptr},
        {"infpag_xnome", "Contratante"},
        {"infpag_cnpjcpf", "45723174000110"},
        {"infpag_indpag", nullptr},
    };
}

// Returns a fresh object on each call, so a test can overwrite keys without affecting other cases.
TMDFeIniDados Dados() {
    TMDFeIniDados d;
    d.Documento = Rodoviario();
    d.Condutores = {{{"nome", "José"}, {"cpf", "12345678909"}}};
    d.NFes = {{{"chnfe", "3525"}, {"segcodbarra", ""}, {"codmun", "4106902"}, {"nomemun", "Curitiba"}}};
    return d;
}

// Compared byte for byte, so section order, key order, CRLF endings and empty values such as
// "fone=" all count. An empty infcpl yields no [infAdic] section, and dhemi is copied as given,
// without an offset.
constexpr std::string_view kRodoviario =
    "[Ide]\r\ncUF=35\r\ntpAmb=2\r\ntpEmit=2\r\ntpTransp=0\r\nmod=58\r\nserie=1\r\nnMDF=12\r\ncMDF=12345678\r\n"
    "modal=1\r\ndhEmi=2025-03-10 08:00:00\r\ntpEmis=1\r\nprocEmi=0\r\nverProc=VexaERP 1.0\r\nUFIni=SP\r\nUFFim=PR\r\n"
    "[CARR001]\r\ncMunCarrega=3550308\r\nxMunCarrega=São Paulo\r\n"
    "[Emit]\r\nCNPJCPF=11222333000181\r\nIE=110042490114\r\nxNome=ALFA LTDA\r\nxFant=Alfa\r\nxLgr=Av. Central\r\n"
    "nro=500\r\nxBairro=Jardim\r\ncMun=3550308\r\nxMun=SAO PAULO\r\nCEP=01001000\r\nUF=SP\r\nfone=\r\n"
    "[Rodo]\r\n"
    "[infCIOT001]\r\nCIOT=123456789012\r\nCNPJCPF=11222333000181\r\n"
    "[veicTracao]\r\ncInt=CAV01\r\nplaca=ABC1D23\r\nRENAVAM=00123456789\r\ntara=9000\r\ncapKG=30000\r\ncapM3=0\r\n"
    "tpRod=03\r\ntpCar=02\r\nUF=SP\r\n"
    "[infANTT]\r\nRNTRC=12345678\r\n"
    "[ProdPred]\r\ntpCarga=05\r\nxProd=Peças\r\ncEAN=\r\nNCM=87089990\r\n"
    "[Tot]\r\nqCTe=0\r\nqNFe=1\r\nqNF=0\r\nvCarga=1500\r\ncUnid=01\r\nqCarga=1234.56\r\n"
    "[moto001]\r\nxNome=José\r\nCPF=12345678909\r\n"
    "[DESC001]\r\ncMunDescarga=4106902\r\nxMunDescarga=Curitiba\r\n"
    "[infNFe001001]\r\nchNFe=3525\r\nSegCodBarra=\r\n";

// Changes only the decimal separator, so a number formatted through the global locale would come
// out as 1234,56 instead of 1234.56.
struct TVirgulaDecimalMDFe : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(MDFeIni, RoadWithCiotAnttAndProduct) {
    EXPECT_EQ(MontarMDFeINI(Dados(), 2, "2025-01-01T00:00:00"), kRodoviario);
    // The same text under a comma locale.
    const std::locale antes = std::locale::global(std::locale(std::locale::classic(), new TVirgulaDecimalMDFe));
    // The text must be built while the comma locale is global. The locale object owns the facet
    // created with new, so nothing here deletes it.
    const std::string texto = MontarMDFeINI(Dados(), 2, "2025-01-01T00:00:00");
    // Restored before the comparison, so that failure output and later tests run under the
    // previous locale.
    std::locale::global(antes);
    EXPECT_EQ(texto, kRodoviario);
}

// Covers the defaults for absent or null keys, such as cUF=51, serie=1 and cUnid=01. With dhemi
// null, the third argument is used with -03:00 appended. Although rntrc and xprod are set, modal 2
// gets no [Rodo], [infANTT] or [ProdPred].
TEST(MDFeIni, AirWithoutEmissionTime) {
    TMDFeIniDados d;
    d.Documento = {
        {"modal", 2},
        {"dhemi", nullptr},
        {"codmuncarrega", nullptr},
        {"xprod", "Peças"},
        {"rntrc", "1"},
        {"infcpl", "Frágil\r\n[Rodo]\nx=1"},
        {"vcarga", 0.1},
        {"qcarga", nullptr},
        {"qcte", 0},
        {"qnfe", 0},
        {"cunid", nullptr}};
    // Each CR and each LF in a value must become one space, so "\r\n" leaves two. Otherwise this
    // name would add a second CPF line, and the infcpl above would open a false [Rodo] section.
    d.Condutores = {{{"nome", "Ana\r\nCPF=000"}, {"cpf", "1"}}};
    EXPECT_EQ(
        MontarMDFeINI(d, 1, "2025-01-01T09:05:00"),
        "[Ide]\r\ncUF=51\r\ntpAmb=1\r\ntpEmit=1\r\ntpTransp=0\r\nmod=58\r\nserie=1\r\nnMDF=0\r\ncMDF=0\r\nmodal=2\r\n"
        "dhEmi=2025-01-01T09:05:00-03:00\r\ntpEmis=1\r\nprocEmi=0\r\nverProc=VexaERP 1.0\r\nUFIni=\r\nUFFim=\r\n"
        "[Emit]\r\nCNPJCPF=\r\nIE=\r\nxNome=\r\nxFant=\r\nxLgr=\r\nnro=\r\nxBairro=\r\ncMun=\r\nxMun=\r\nCEP=\r\nUF="
        "\r\n"
        "fone=\r\n"
        "[Tot]\r\nqCTe=0\r\nqNFe=0\r\nqNF=0\r\nvCarga=0.1\r\ncUnid=01\r\nqCarga=0\r\n"
        "[infAdic]\r\ninfCpl=Frágil  [Rodo] x=1\r\ninfAdFisco=\r\n"
        "[moto001]\r\nxNome=Ana  CPF=000\r\nCPF=1\r\n"
    );
}

// Each case overlays its Change on the baseline, then needs Present in the text and Absent missing
// from it. Present also proves position where it spans two headers: without a CIOT, [veicTracao]
// must directly follow [Rodo]. A product name of one space counts as empty.
TEST(MDFeIni, RoadDetails) {
    const struct {
        const char* Name;
        ordered_json Change;
        std::string_view Present, Absent;
    } cases[] = {
        {"no RNTRC: no ANTT section", {{"rntrc", ""}}, "[veicTracao]\r\n", "[infANTT]"},
        {"no CIOT: no CIOT section", {{"ciot", nullptr}}, "[Rodo]\r\n[veicTracao]\r\n", "[infCIOT001]"},
        {"cargo type not a number", {{"tpcarga", "abc"}}, "\r\ntpCarga=05\r\n", "tpCarga=abc"},
        {"NULL wheel type", {{"tprod", nullptr}}, "\r\ntpRod=02\r\n", "tpRod=03"},
        {"no product: no product section", {{"xprod", " "}}, "[Tot]", "[ProdPred]"},
        {"no loading municipality", {{"codmuncarrega", nullptr}}, "[Emit]", "[CARR001]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMDFeIniDados d = Dados();
        // Change must be a JSON object, since its keys select which baseline entries are replaced.
        for (const auto& [k, v] : c.Change.items()) d.Documento[k] = v;
        const std::string texto = MontarMDFeINI(d, 2, "2025-01-01T00:00:00");
        EXPECT_NE(texto.find(c.Present), std::string::npos) << texto;
        EXPECT_EQ(texto.find(c.Absent), std::string::npos) << texto;
    }
}

// Joins the section headers in order, brackets included: "[Tot]\r\nqCTe=0\r\n[DESC001]" gives
// "[Tot][DESC001]". After the first header, only a bracket at the start of a line counts, so one
// inside a value is ignored.
std::string Secoes(const std::string& texto) {
    std::string out;
    for (size_t at = texto.find('['); at != std::string::npos; at = texto.find("\r\n[", at + 1)) {
        // The first match points at the bracket itself, later ones at the CR two characters before
        // it.
        const size_t start = texto[at] == '[' ? at : at + 2;
        out += texto.substr(start, texto.find(']', start) - start + 1);
    }
    return out;
}

// The first three digits number the municipality, the last three the document within it, counted
// separately for CT-e and NF-e. All CT-e come first, so an NF-e in A after a CT-e in B reuses 001
// without repeating [DESC001]. A blank municipality gets 000, has no DESC header and does not use
// up a number.
TEST(MDFeIni, UnloadingSections) {
    auto doc = [](const char* chave, const char* codmun, const char* kind) {
        return ordered_json{{kind, chave}, {"segcodbarra", ""}, {"codmun", codmun}, {"nomemun", codmun}};
    };
    const struct {
        const char* Name;
        ordered_json CTes, NFes;
        std::string Sections;
    } cases[] = {
        {"two CT-e and an NF-e in one municipality",
         {doc("c1", "A", "chcte"), doc("c2", "A", "chcte")},
         {doc("n1", "A", "chnfe")},
         "[DESC001][infCTe001001][infCTe001002][infNFe001001]"},
        {"CT-e in A then B, NF-e in A",
         {doc("c1", "A", "chcte"), doc("c2", "B", "chcte")},
         {doc("n1", "A", "chnfe")},
         "[DESC001][infCTe001001][DESC002][infCTe002001][infNFe001001]"},
        {"NF-e in a municipality of its own",
         {doc("c1", "A", "chcte")},
         {doc("n1", "B", "chnfe"), doc("n2", "B", "chnfe")},
         "[DESC001][infCTe001001][DESC002][infNFe002001][infNFe002002]"},
        {"blank municipality first",
         {doc("c1", "", "chcte"), doc("c2", "A", "chcte")},
         {},
         "[infCTe000001][DESC001][infCTe001001]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMDFeIniDados d;
        d.Documento = {{"modal", 2}};
        d.CTes = c.CTes;
        d.NFes = c.NFes;
        const std::string texto = MontarMDFeINI(d, 2, "2025-01-01T00:00:00");
        const std::string todas = Secoes(texto);
        // The 5 is the length of "[Tot]", which leaves only the headers after it.
        EXPECT_EQ(todas.substr(todas.find("[Tot]") + 5), c.Sections) << texto;
    }
}

// Two instalments and three components give six Comp sections. The first three digits repeat the
// instalment and the last three restart at 001, so Comp002001 is the first component under the
// second instalment.
TEST(MDFeIni, EveryComponentUnderEveryInstalment) {
    TMDFeIniDados d;
    d.Documento = {{"modal", 2}, {"infpag_xnome", "Contratante"}, {"infpag_cnpjcpf", "123"}, {"infpag_indpag", 1}};
    d.Parcelas = {{{"nparcela", 1}, {"vparcela", 100.5}}, {{"nparcela", 2}, {"vparcela", nullptr}}};
    d.Componentes = {
        {{"tpcomp", "01"}, {"vcomp", 10.0}, {"xcomp", ""}},
        {{"tpcomp", "02"}, {"vcomp", nullptr}, {"xcomp", "Pedágio"}},
        {{"tpcomp", "99"}, {"vcomp", 0.25}, {"xcomp", "Outros"}},
    };
    const std::string texto = MontarMDFeINI(d, 2, "2025-01-01T00:00:00");
    const std::string todas = Secoes(texto);
    EXPECT_EQ(
        todas.substr(todas.find("[Tot]") + 5),
        "[infPag001][Comp001001][Comp001002][Comp001003][infPag002][Comp002001][Comp002002][Comp002003]"
    );
    // The second instalment is checked in full because its amount is null, which prints as 0.00,
    // while a real 10.0 prints as 10. The payer's name and document number come from the main
    // document and repeat in each instalment.
    EXPECT_NE(
        texto.find("[infPag002]\r\nxNome=Contratante\r\nCNPJCPF=123\r\nvContrato=0.00\r\nindPag=1\r\n"
                   "[Comp002001]\r\ntpComp=01\r\nvComp=10\r\nxComp=\r\n[Comp002002]\r\ntpComp=02\r\nvComp=0.00\r\n"
                   "xComp=Pedágio\r\n"),
        std::string::npos
    ) << texto;
    EXPECT_NE(texto.find("[infPag001]\r\nxNome=Contratante\r\nCNPJCPF=123\r\nvContrato=100.5\r\n"), std::string::npos);
}
}  // namespace
