#include "commands/finance/uBoletoCodigos.hpp"

#include <fmt/format.h>

namespace {
// The digits of a code printed with spaces, dots or dashes between them; nothing when anything else is in it or the
// count is not `digitos`.
std::optional<std::string> DigitosDoCodigoBoleto(std::string_view codigo, size_t digitos) {
    std::string d;
    for (const char c : codigo) {
        if (c >= '0' && c <= '9')
            d.push_back(c);
        else if (c != ' ' && c != '.' && c != '-')
            return std::nullopt;
    }
    if (d.size() != digitos) return std::nullopt;
    return d;
}

// The barcode's general check digit (its fifth): modulo 11 over the other 43 digits, weights 2 to 9 from the right;
// a result of 0, 1 or 10 is printed as 1.
bool DigitoGeralConfere(const std::string& barras) {
    int soma = 0;
    int peso = 2;
    for (size_t i = barras.size(); i-- > 0;) {
        if (i == 4) continue;
        soma += (barras[i] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    const int resto = 11 - soma % 11;
    const int digito = resto == 0 || resto == 1 || resto >= 10 ? 1 : resto;
    return barras[4] - '0' == digito;
}

// A line field's own check digit: modulo 10, weights 2 and 1 from the right, the digits of each product summed.
bool DigitoDoCampoConfere(std::string_view campo, char digito) {
    int soma = 0;
    int peso = 2;
    for (size_t i = campo.size(); i-- > 0;) {
        const int p = (campo[i] - '0') * peso;
        soma += p / 10 + p % 10;
        peso = peso == 2 ? 1 : 2;
    }
    return digito - '0' == (10 - soma % 10) % 10;
}

int64_t CentavosDasBarras(const std::string& barras) {
    int64_t v = 0;
    for (size_t i = 9; i < 19; ++i) v = v * 10 + (barras[i] - '0');
    return v;
}

int FatorDasBarras(const std::string& barras) {
    int v = 0;
    for (size_t i = 5; i < 9; ++i) v = v * 10 + (barras[i] - '0');
    return v;
}

// The typeable line exactly as banks print it: "AAABC.CCCCX DDDDD.DDDDDY EEEEE.EEEEEZ K UUUUVVVVVVVVVV".
bool LinhaNaGrafiaImpressa(std::string_view codigo) {
    constexpr std::string_view kMolde = "#####.##### #####.###### #####.###### # ##############";
    if (codigo.size() != kMolde.size()) return false;
    for (size_t i = 0; i < kMolde.size(); ++i)
        if (kMolde[i] == '#' ? codigo[i] < '0' || codigo[i] > '9' : codigo[i] != kMolde[i]) return false;
    return true;
}
}  // namespace

std::string BoletoCodigoNormalizado(std::string_view codigo, bool barras) {
    const std::optional<std::string> d = DigitosDoCodigoBoleto(codigo, barras ? 44 : 47);
    if (!d || (!barras && LinhaNaGrafiaImpressa(codigo))) return std::string(codigo);
    return *d;
}

std::optional<int> BoletoFatorVencimento(int64_t dias) {
    if (dias < 1000) return std::nullopt;
    return static_cast<int>((dias - 1000) % 9000 + 1000);
}

std::optional<std::string> BoletoBarrasDaLinha(std::string_view linha) {
    const std::optional<std::string> l = DigitosDoCodigoBoleto(linha, 47);
    if (!l) return std::nullopt;
    // Fields: bank+currency+free 1-5 (+DV), free 6-15 (+DV), free 16-25 (+DV), general DV, due factor+amount.
    return l->substr(0, 4) + l->substr(32, 15) + l->substr(4, 5) + l->substr(10, 10) + l->substr(21, 10);
}

std::optional<std::string> BoletoBarrasDoCodigo(std::string_view barras) {
    return DigitosDoCodigoBoleto(barras, 44);
}

std::optional<std::string> BoletoBarras(std::string_view linha, std::string_view barras) {
    if (std::optional<std::string> b = BoletoBarrasDoCodigo(barras)) return b;
    return BoletoBarrasDaLinha(linha);
}

std::string BoletoCodigosDeOutro(
    std::string_view linha,
    std::string_view barras,
    int64_t valorCentavos,
    std::string_view banco,
    std::string_view linhaGuardada,
    std::string_view barrasGuardadas,
    std::optional<int64_t> diasVencimento
) {
    const std::optional<std::string> daLinha = BoletoBarrasDaLinha(linha);
    const std::optional<std::string> doCodigo = BoletoBarrasDoCodigo(barras);
    // A code in another spelling than the layout's is no charge anyone can check, nor pay as this one.
    if (!linha.empty() && !daLinha) return "linhaDigitavel fora do padrão interbancário (47 dígitos)";
    if (!barras.empty() && !doCodigo) return "codigoBarras fora do padrão interbancário (44 dígitos)";
    // A digit off anywhere makes a code no bank reads as this charge.
    if (daLinha) {
        const std::string l = *DigitosDoCodigoBoleto(linha, 47);
        if (!DigitoDoCampoConfere(std::string_view(l).substr(0, 9), l[9]) ||
            !DigitoDoCampoConfere(std::string_view(l).substr(10, 10), l[20]) ||
            !DigitoDoCampoConfere(std::string_view(l).substr(21, 10), l[31]))
            return "linhaDigitavel com dígito verificador de campo inválido";
        if (!DigitoGeralConfere(*daLinha)) return "linhaDigitavel com dígito verificador geral inválido";
    }
    if (doCodigo && !DigitoGeralConfere(*doCodigo)) return "codigoBarras com dígito verificador geral inválido";
    if (daLinha && doCodigo && *daLinha != *doCodigo) return "linhaDigitavel de outro código de barras";
    // A code given alone is stored beside the one the boleto keeps: the two must be one code.
    if (daLinha && barras.empty())
        if (const std::optional<std::string> guardado = BoletoBarrasDoCodigo(barrasGuardadas);
            guardado && *guardado != *daLinha)
            return "linhaDigitavel de outro código de barras que o guardado no boleto";
    if (doCodigo && linha.empty())
        if (const std::optional<std::string> guardado = BoletoBarrasDaLinha(linhaGuardada);
            guardado && *guardado != *doCodigo)
            return "codigoBarras de outra linha digitável que a guardada no boleto";
    const std::optional<std::string>& b = doCodigo ? doCodigo : daLinha;
    if (!b) return "";
    if (banco.size() == 3 && b->compare(0, 3, banco) != 0)
        return fmt::format("código do banco {} diferente do banco da conta ({})", b->substr(0, 3), banco);
    if (const int64_t v = CentavosDasBarras(*b); v != 0 && v != valorCentavos)
        return fmt::format("valor {},{:02d} diferente do valor do boleto", v / 100, v % 100);
    if (const std::optional<int> fator = diasVencimento ? BoletoFatorVencimento(*diasVencimento) : std::nullopt)
        if (const int f = FatorDasBarras(*b); f != 0 && f != *fator)
            return fmt::format("fator de vencimento {:04d} diferente do vencimento do boleto ({:04d})", f, *fator);
    return "";
}
