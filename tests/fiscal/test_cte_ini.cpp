// The CT-e's INI description: golden texts from fixture rows, its tables, and the source query's shaping.
#include <iomanip>
#include <locale>
#include <set>
#include <sstream>

#include "commands/fiscal/uCTeINI.hpp"
#include "commands/fiscal/uCommandCTe.hpp"
#include "core/uIniSafe.hpp"
#include "fiscal/CTeDb.hpp"

namespace {
// A CT-e and its company as the source query shapes them.
ordered_json LinhaCTe() {
    // The values are untidy on purpose, so the golden text also proves the shaping: rntrc and
    // icms_aliquota carry blanks that must be trimmed, and the empty remetente_numero must come
    // out as nro=S/N. Types matter as well: numero, emit_crt and ambiente are JSON integers, while
    // the codes and amounts are text. Changing a value here changes kAteModalRod and the tests
    // that compare with it.
    return {
        {"serie", "1"},
        {"numero", 42},
        {"tipo_cte", "0"},
        {"tipo_emissao", "1"},
        {"finalidade", "0"},
        {"cfop", "5353"},
        {"natureza_carga", "PRESTACAO DE SERVICO DE TRANSPORTE"},
        {"dhemi", "2026-03-10T08:30:00"},
        {"valor_total", "1500.50"},
        {"valor_receber", "1500.50"},
        {"rntrc", " 12345678 "},
        {"remetente_razao_social", "REMETENTE SA"},
        {"remetente_cpf_cnpj", "11222333000181"},
        {"remetente_uf", "MT"},
        {"remetente_ie", "131234567"},
        {"remetente_endereco", "AV CENTRAL"},
        {"remetente_numero", ""},
        {"remetente_bairro", "CENTRO"},
        {"remetente_municipio", "CUIABA"},
        {"remetente_cod_municipio", "5103403"},
        {"remetente_cep", "78005000"},
        {"destinatario_razao_social", "DESTINO LTDA"},
        {"destinatario_cpf_cnpj", "12345678909"},
        {"destinatario_uf", "SP"},
        {"destinatario_ie", ""},
        {"destinatario_endereco", "RUA A"},
        {"destinatario_numero", "100"},
        {"destinatario_bairro", "BELA VISTA"},
        {"destinatario_municipio", "SAO PAULO"},
        {"destinatario_cod_municipio", "3550308"},
        {"destinatario_cep", "01310100"},
        {"icms_cst", "00"},
        {"icms_aliquota", "12.0000 "},
        {"icms_valor", "180.06"},
        {"produto_predominante", "SOJA"},
        {"quantidade", "27000.0000"},
        {"und_quantidade", "01"},
        {"emit_cnpj", "11222333000181"},
        {"emit_nome", "ALFA LTDA"},
        {"emit_ie", "131111111"},
        {"emit_cep", "78000000"},
        {"emit_logradouro", "RUA DO PORTO"},
        {"emit_numero", "S/N"},
        {"emit_bairro", "PORTO"},
        {"emit_cmun", "5103403"},
        {"emit_xmun", "CUIABA"},
        {"emit_uf", "MT"},
        {"emit_crt", 3},
        {"cmun_ini", "5103403"},
        {"xmun_ini", "CUIABA"},
        {"uf_ini", "MT"},
        {"cmun_fim", "3550308"},
        {"xmun_fim", "SAO PAULO"},
        {"uf_fim", "SP"},
        {"ambiente", 2},
    };
}

// Builds the input of MontarCTeINI from the fixture row, with no child lists. A key in extra
// replaces the fixture's value for that key, so a test names just what differs, as in
// Fontes({{"icms_cst", "20"}}). The municipality codes and the cCT are fields outside the row and
// are set after the loop, so extra cannot reach them. The fixed cCT keeps the golden text
// repeatable.
TCTeIniFontes Fontes(const ordered_json& extra = ordered_json::object()) {
    TCTeIniFontes f;
    f.Linha = LinhaCTe();
    for (const auto& [k, v] : extra.items()) f.Linha[k] = v;
    f.CMunIni = "5103403";
    f.CMunFim = "3550308";
    f.CCT = 12345678;
    return f;
}

// The golden literals are written with LF, while the description ends its lines with CRLF. A CR
// goes in before every LF without looking at what precedes it, so the input must not hold CRLF
// already: "a\r\n" would become "a\r\r\n".
std::string CrlfCTe(std::string_view lines) {
    std::string out;
    for (const char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The text for the unchanged fixture row, in the exact order of sections and keys. It ends with
// the blank line that closes [ModalRod], so the text of the lists can be appended directly.
// [infCTeNorm] has a header and no keys, and vBC and vCarga repeat the 1500.50 of the fixture's
// totals.
constexpr std::string_view kAteModalRod = R"([CTe001]
cUF=MT
CNPJ=11222333000181
IE=131111111
xNome=ALFA LTDA
CEP=78000000
xLgr=RUA DO PORTO
nro=S/N
xBairro=PORTO
cMun=5103403
xMun=CUIABA
UF=MT
CRT=3

[Identificacao]
cUF=MT
cCT=12345678
CFOP=5353
natOp=PRESTACAO DE SERVICO DE TRANSPORTE
mod=57
serie=1
nCT=42
dhEmi=2026-03-10T08:30:00
tpImp=1
tpEmis=1
tpAmb=2
tpCTe=0
tpModal=1
cDV=0
cMunIni=5103403
xMunIni=CUIABA
UFIni=MT
cMunFim=3550308
xMunFim=SAO PAULO
UFFim=SP

[Remetente]
xNome=REMETENTE SA
CNPJ=11222333000181
IE=131234567
xLgr=AV CENTRAL
nro=S/N
xBairro=CENTRO
cMun=5103403
xMun=CUIABA
CEP=78005000
UF=MT

[Destinatario]
xNome=DESTINO LTDA
CNPJ=12345678909
IE=
xLgr=RUA A
nro=100
xBairro=BELA VISTA
cMun=3550308
xMun=SAO PAULO
CEP=01310100
UF=SP

[Valores]
vTPrest=1500.50
vRec=1500.50

[ICMS00]
CST=00
vBC=1500.50
pICMS=12.0000
vICMS=180.06

[infCTeNorm]

[infCarga]
vCarga=1500.50
proPred=SOJA

[infQ001]
cUnid=01
tpMed=KG
qCarga=27000.0000

[ModalRod]
RNTC=12345678

)";

// Comparing the whole text, not parts of it, also proves that empty lists leave no trace: no
// [Documentos], [Veiculos] or [Componentes] header with qtde=0.
TEST(CTeINI, BareDescriptionEndsAfterModalRod) {
    EXPECT_EQ(MontarCTeINI(Fontes()), CrlfCTe(kAteModalRod));
}

// Whole-text comparison again, now with rows in the three lists. Each list opens with a header
// holding qtde, followed without a blank line by its first item; items are numbered from 001 and
// end with a blank line.
TEST(CTeINI, FullDescriptionWithItsLists) {
    TCTeIniFontes f = Fontes();
    // The type arrives once as text and once as a JSON number, and both must be written plainly
    // (tpDoc=55, tpDoc=99). Empty members of the second document keep their keys with nothing
    // after the equals sign.
    f.Documentos = {
        {{"tipo", "55"}, {"chave", "35260311222333000181550010000000011000000011"}, {"serie", "1"}, {"numero", "1"}},
        {{"tipo", 99}, {"chave", ""}, {"serie", ""}, {"numero", "77"}}};
    f.Veiculos = {{{"placa", "ABC1D23"}, {"uf", "MT"}, {"proprietario_rntrc", "87654321"}}};
    // Amounts are normalised to a decimal point and two places: "1250.5" becomes 1250.50 and
    // "250,00", with a comma, becomes 250.00.
    f.Componentes = {{{"nome", "FRETE PESO"}, {"valor", "1250.5"}}, {{"nome", "PEDAGIO"}, {"valor", "250,00"}}};
    const std::string listas = R"([Documentos]
qtde=2
[Documento001]
tpDoc=55
chave=35260311222333000181550010000000011000000011
serie=1
numero=1

[Documento002]
tpDoc=99
chave=
serie=
numero=77

[Veiculos]
qtde=1
[Veiculo001]
placa=ABC1D23
RNTC=87654321
UF=MT

[Componentes]
qtde=2
[Componente001]
xNome=FRETE PESO
vComp=1250.50

[Componente002]
xNome=PEDAGIO
vComp=250.00

)";
    EXPECT_EQ(MontarCTeINI(f), CrlfCTe(std::string(kAteModalRod) + listas));
}

// The lines of one section (without its header), "" when the section is missing.
std::string Secao(const std::string& ini, const std::string& nome) {
    // The header is searched with both brackets and its line end, so a name that is the beginning
    // of a longer one does not match: "Documento" does not find [Documento001].
    const size_t start = ini.find("[" + nome + "]\r\n");
    if (start == std::string::npos) return {};
    // The 4 stands for the two brackets and the CRLF of the header. For
    // "[ICMS45]\r\nCST=45\r\n\r\n" the body starts at 6 + 4 = 10, the blank line is found at 16,
    // and 16 + 2 - 10 = 8 characters remain: "CST=45" with its own CRLF.
    const size_t body = start + nome.size() + 4;
    // The section must have at least one key. An empty one such as [infCTeNorm] has its blank line
    // right at the body's start, so the search runs on into the next section. If no blank line
    // follows, the unsigned length wraps to a huge number and substr stops at the end of the text.
    return ini.substr(body, ini.find("\r\n\r\n", body) + 2 - body);
}

// The tax code picks both the section's name and its keys. An empty or blank code is treated as
// 45; 00, 20 and 90 carry base, rate and value; 40 carries just its CST although the fixture row
// has a rate and a value; SN is written as CST=90 with indSN=1 under [ICMSSN].
TEST(CTeINI, IcmsSectionCases) {
    struct TCase {
        const char* Cst;
        const char* Section;
        const char* Lines;
    };
    const TCase cases[] = {
        {"", "ICMS45", "CST=45\r\n"},
        {"  ", "ICMS45", "CST=45\r\n"},
        {"00", "ICMS00", "CST=00\r\nvBC=1500.50\r\npICMS=12.0000\r\nvICMS=180.06\r\n"},
        {"20", "ICMS20", "CST=20\r\nvBC=1500.50\r\npICMS=12.0000\r\nvICMS=180.06\r\n"},
        {"90", "ICMS90", "CST=90\r\nvBC=1500.50\r\npICMS=12.0000\r\nvICMS=180.06\r\n"},
        {"40", "ICMS40", "CST=40\r\n"},
        {"SN", "ICMSSN", "CST=90\r\nindSN=1\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Cst);
        const std::string ini = MontarCTeINI(Fontes({{"icms_cst", c.Cst}}));
        EXPECT_EQ(Secao(ini, c.Section), c.Lines);
        // Secao shows the content but not the position. This check ties the section to its place:
        // right after its blank line must come [infCTeNorm], with no second tax section between
        // them.
        EXPECT_NE(ini.find("[" + std::string(c.Section) + "]\r\n" + c.Lines + "\r\n[infCTeNorm]"), std::string::npos);
    }
}

// Known unit codes are translated for tpMed, while cUnid keeps the code itself. A code without a
// translation is repeated as it came ("07" gives tpMed=07), and an empty code leaves both keys
// empty.
TEST(CTeINI, TpMedOfEachUnit) {
    const std::pair<const char*, const char*> cases[] = {
        {"00", "M3"},
        {"01", "KG"},
        {"02", "TON"},
        {"03", "UNIDADE"},
        {"04", "LITROS"},
        {"05", "MMBTU"},
        {"07", "07"},
        {"", ""}};
    for (const auto& [unidade, medida] : cases) {
        SCOPED_TRACE(unidade);
        EXPECT_EQ(
            Secao(MontarCTeINI(Fontes({{"und_quantidade", unidade}})), "infQ001"),
            fmt::format("cUnid={}\r\ntpMed={}\r\nqCarga=27000.0000\r\n", unidade, medida)
        );
    }
}

TEST(CTeINI, DefaultsOfTheLayout) {
    const std::string ini =
        MontarCTeINI(Fontes({{"produto_predominante", ""}, {"emit_numero", " "}, {"emit_crt", "1"}}));
    EXPECT_NE(ini.find("\r\nproPred=Carga Geral\r\n"), std::string::npos);
    // Needed by the next check: for a missing section Secao returns "", and two failed searches
    // would compare as equal.
    EXPECT_NE(ini.find("[CTe001]\r\n"), std::string::npos);
    // Equal positions mean that the first nro= line of the issuer is the one reading S/N, so a
    // number made of blanks counts as no number.
    EXPECT_EQ(Secao(ini, "CTe001").find("nro=S/N\r\n"), Secao(ini, "CTe001").find("nro="));
    EXPECT_NE(Secao(ini, "CTe001").find("CRT=3\r\n"), std::string::npos);  // a text is no integer
    // The types are swapped against the fixture. numero and ambiente count just as JSON integers,
    // so the text "42" gives nCT=0 and the text "1" gives tpAmb=2, not 1. tipo_cte and
    // tipo_emissao are text in the fixture and numbers here, and are written either way.
    const std::string numeros =
        MontarCTeINI(Fontes({{"numero", "42"}, {"tipo_cte", 2}, {"tipo_emissao", 4}, {"ambiente", "1"}}));
    const std::string id = Secao(numeros, "Identificacao");
    EXPECT_NE(id.find("nCT=0\r\n"), std::string::npos);
    EXPECT_NE(id.find("tpCTe=2\r\n"), std::string::npos);  // the stored type itself
    EXPECT_NE(id.find("tpEmis=4\r\n"), std::string::npos);
    EXPECT_NE(id.find("tpAmb=2\r\n"), std::string::npos);
}

// The description is line based, so a line break inside a value would start a new line that reads
// as a key or a section. The values here try both: a second tpAmb and a false [ICMSSN].
TEST(CTeINI, LineBreaksInValuesCannotAddKeysOrSections) {
    const std::string ini = MontarCTeINI(
        Fontes({{"remetente_razao_social", "ACME\r\ntpAmb=1"}, {"natureza_carga", "FRETE\n[ICMSSN]"}, {"rntrc", "a=b"}})
    );
    // CR and LF are replaced one for one, so CRLF leaves two spaces and a lone LF leaves one.
    // Equals signs and brackets stay, being harmless in the middle of a line.
    EXPECT_NE(ini.find("\r\nxNome=ACME  tpAmb=1\r\n"), std::string::npos);
    EXPECT_NE(ini.find("\r\nnatOp=FRETE [ICMSSN]\r\n"), std::string::npos);
    EXPECT_NE(ini.find("\r\nRNTC=a=b\r\n"), std::string::npos);
    // Every line still starts with a key or a section, and only the real tpAmb line exists.
    std::istringstream lines(ini);
    int tpAmb = 0;
    for (std::string line; std::getline(lines, line);) {
        // getline cuts at LF and leaves the CR in place, so a line without a final CR reveals a
        // bare LF that came through from a value.
        EXPECT_TRUE(line.empty() || line.back() == '\r') << line;
        if (line.rfind("tpAmb=", 0) == 0) ++tpAmb;
    }
    EXPECT_EQ(tpAmb, 1);
    EXPECT_EQ(IniSafe("a\r\nb\rc\nd=e"), "a  b c d=e");
}

// A facet that changes nothing but the decimal point, so the test needs no comma locale installed
// on the machine.
struct TVirgula : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(CTeINI, ComponentValueKeepsThePointUnderACommaLocale) {
    // The new locale owns the facet and deletes it, so no delete is needed here. global() returns
    // the previous locale, which is kept because the setting holds for the whole process and would
    // carry over into later tests.
    const std::locale antes = std::locale::global(std::locale(std::locale::classic(), new TVirgula));
    // A stream takes the global locale at its construction, so this one must be created after the
    // switch. Its "1250,50" proves that the comma was active while the description was built.
    std::ostringstream prova;
    prova << std::fixed << std::setprecision(2) << 1250.5;
    TCTeIniFontes f = Fontes();
    f.Componentes = {{{"nome", "FRETE"}, {"valor", "1250.50"}}};
    const std::string ini = MontarCTeINI(f);
    // Restored before the expectations, which need just the finished strings.
    std::locale::global(antes);
    EXPECT_EQ(prova.str(), "1250,50");  // the locale is in force
    EXPECT_NE(ini.find("\r\nvComp=1250.50\r\n"), std::string::npos);
    EXPECT_NE(ini.find("\r\nvTPrest=1500.50\r\n"), std::string::npos);
}

// Eight digits without a leading zero leave 90 million codes. Among 2000 independent draws about
// 0.02 repeated pairs are expected, so a limit that tolerates up to nine repeats will practically
// never fail by chance, while a source that repeats its values for a while falls well below it.
TEST(CTeINI, CodeIsDrawnInItsRange) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int c = GerarCCT();
        ASSERT_GE(c, 10000000);
        ASSERT_LE(c, 99999999);
        seen.insert(c);
    }
    EXPECT_GT(seen.size(), 1990u);  // independent draws, not a clock
}

// Runs the description against a real database, so the source query and the text it feeds are
// tested together. The token chooses the session, and with it the company whose CT-es can be read.
class TCTeINIBanco : public TCTeDbTest {
protected:
    std::string Ini(int64_t id, const std::string& token) {
        TCommandCTe cte(*Sessions, *Pool, token);
        return cte.BuildCTeINI(id);
    }
};

TEST_F(TCTeINIBanco, SourceQueryShapesMigrationTextColumns) {
    // Company 1 gets NULLs and punctuated numbers, which the query must turn into plain text. The
    // first CT-e leaves out valor_receber and names its starting municipality by name and UF
    // alone, without a code. The second belongs to company 2 and has no issue date and no route.
    Db().ExecScript(R"sql(
UPDATE public.empresa SET insc_estadual = NULL, cep = '78.000-000', ender = 'RUA X', numero = NULL, regime = NULL,
                          codmuncp = 5103403, cidade = 'CUIABA', cnpj = '11.222.333/0001-81' WHERE cod = 1;
INSERT INTO cte.cte (id, idemp, serie, numero, tipo_cte, tipo_emissao, ambiente, cfop, data_emissao, valor_total,
                     xmun_ini, uf_ini, cmun_fim, xmun_fim, uf_fim, remetente_cep, icms_situacao_tributaria)
VALUES (1, 1, '1', 42, '0', '1', 2, '5353', '2026-03-10 08:30:00', 1250.5, 'Cuiabá', 'MT', '3550308', 'X', 'SP',
        '78005-00', ''),
       (2, 2, '1', 43, '0', '1', 2, '5353', NULL, 0, '', '', '0', '', '', '', 'SN');
INSERT INTO cte.cte_documento (id_cte, tipo, chave, numero) VALUES (1, '55', 'K1', '10');
INSERT INTO cte.cte_condutor (id_cte, nome, cpf) VALUES (1, 'MOTORISTA', '12345678909');
INSERT INTO cte.cte_seguro (id_cte, responsavel, seguradora_nome) VALUES (1, '4', 'SEGURADORA');
INSERT INTO cte.cte_componente_valor (id_cte, nome, valor) VALUES (1, 'FRETE', 1250.5);
)sql");
    const std::string ini = Ini(1, Alfa);
    const std::string id = Secao(ini, "Identificacao");
    for (const char* line :
         {"serie=1\r\n",
          "nCT=42\r\n",
          "tpCTe=0\r\n",
          "tpEmis=1\r\n",
          "tpAmb=2\r\n",
          "dhEmi=2026-03-10T08:30:00\r\n",
          "cMunIni=5103403\r\n",
          "cMunFim=3550308\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(id.find(line), std::string::npos) << id;
    }
    // Codes from GerarCCT start with a digit from 1 to 9, so "cCT=0" would show a code that was
    // never drawn.
    EXPECT_EQ(id.find("cCT=0"), std::string::npos);
    // Punctuation is dropped from the CNPJ and the CEP. The NULLs become an empty IE, nro=S/N and
    // CRT=3, the same defaults the fixture tests expect for absent values.
    const std::string emitente = Secao(ini, "CTe001");
    for (const char* line : {"CNPJ=11222333000181\r\n", "IE=\r\n", "CEP=78000000\r\n", "nro=S/N\r\n", "CRT=3\r\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(emitente.find(line), std::string::npos) << emitente;
    }
    // Only the hyphen goes: '78005-00' has seven digits and stays at seven, with no padding to
    // eight.
    EXPECT_NE(Secao(ini, "Remetente").find("CEP=7800500\r\n"), std::string::npos);
    EXPECT_EQ(Secao(ini, "ICMS45"), "CST=45\r\n");
    EXPECT_EQ(Secao(ini, "Valores"), "vTPrest=1250.50\r\nvRec=0.00\r\n");
    EXPECT_EQ(Secao(ini, "Componente001"), "xNome=FRETE\r\nvComp=1250.50\r\n");
    EXPECT_NE(ini.find("[Documento001]\r\ntpDoc=55\r\nchave=K1\r\nserie=\r\nnumero=10\r\n"), std::string::npos);
    // The driver and the insurer are stored for this CT-e, but the description has no section for
    // them, so their names must not appear anywhere in it.
    EXPECT_EQ(ini.find("MOTORISTA"), std::string::npos);
    EXPECT_EQ(ini.find("SEGURADORA"), std::string::npos);
    // Another company's CT-e has no description here; its own company's has, with an unknown route as 0.
    EXPECT_EQ(Ini(2, Alfa), "");
    const std::string beta = Ini(2, Beta);
    EXPECT_NE(beta.find("cMunIni=0\r\n"), std::string::npos);
    EXPECT_NE(beta.find("cMunFim=0\r\n"), std::string::npos);
    EXPECT_NE(beta.find("[ICMSSN]\r\nCST=90\r\nindSN=1\r\n"), std::string::npos);
    // A NULL date keeps the key and leaves its value empty.
    EXPECT_NE(beta.find("dhEmi=\r\n"), std::string::npos);
}
}  // namespace
