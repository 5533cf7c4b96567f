// The one writer of the INI texts the fiscal service reads: what a value may hold, the order of what is written, and
// numbers.
#include <gtest/gtest.h>

#include <string>

#include "commands/fiscal/uFiscalIni.hpp"

namespace {
using namespace std::string_literals;

struct TValorCase {
    const char* Name;
    TIniQuebra Quebra;
    std::string Valor;
    std::string Linha;  // the key=value line written, without its CR LF
};

TEST(FiscalIni, AValueNeverSplitsItsLine) {
    const TValorCase cases[] = {
        {"CR LF, CR and LF each a blank", TIniQuebra::Espaco, "a\r\nb\rc\nd", "k=a  b c d"},
        {"a break is one bar", TIniQuebra::Barra, "a\r\nb\rc\nd", "k=a|b|c|d"},
        {"a section and a key cannot be added",
         TIniQuebra::Espaco,
         "x\n[Emitente]\r\ntpAmb=1",
         "k=x [Emitente]  tpAmb=1"},
        {"NUL does not end the text", TIniQuebra::Espaco, "a\0b"s, "k=a b"},
        {"NUL under the bar joiner", TIniQuebra::Barra, "a\0b\r\n"s, "k=a b|"},
        {"other control characters",
         TIniQuebra::Espaco,
         "a\tb\x0b"
         "c\x0c"
         "d\x7f",
         "k=a b c d "},
        {"equals and UTF-8 stay", TIniQuebra::Barra, "x=São Paulo", "k=x=São Paulo"},
    };
    for (const TValorCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFiscalIni ini(c.Quebra);
        ini.Valor("k", c.Valor);
        EXPECT_EQ(std::move(ini).Texto(), c.Linha + "\r\n");
    }
}

TEST(FiscalIni, SectionsKeysAndNumbersInTheOrderWritten) {
    TFiscalIni ini;
    ini.Secao("Ide");
    ini.Valor("mod", 57);
    ini.Valor("nNF", int64_t{-9000000000});
    ini.Decimal("vTPrest", 1500.5, 2);
    ini.Decimal("pICMS", 12, 4);
    ini.Decimal("vDesc", -3.456, 2);
    ini.Vazia();
    ini.Secao("Emit");
    ini.Valor("xNome", std::string("ACME"));
    ini.Valor("obs", "[DESC001]");
    EXPECT_TRUE(ini.TemSecao("Ide"));
    EXPECT_TRUE(ini.TemSecao("Emit"));
    // A value that names a section is no section.
    EXPECT_FALSE(ini.TemSecao("DESC001"));
    EXPECT_EQ(
        std::move(ini).Texto(),
        "[Ide]\r\nmod=57\r\nnNF=-9000000000\r\nvTPrest=1500.50\r\npICMS=12.0000\r\nvDesc=-3.46\r\n\r\n"
        "[Emit]\r\nxNome=ACME\r\nobs=[DESC001]\r\n"
    );
}
}  // namespace
