#include "commands/finance/uBoletoCodigos.hpp"

#include <fmt/format.h>

namespace {
// The digits of a code printed with its usual spaces and dots; nothing when anything else is in it or the count
// is not `digitos`.
std::optional<std::string> DigitosDoCodigoBoleto(std::string_view codigo, size_t digitos) {
    std::string d;
    for (const char c : codigo) {
        if (c >= '0' && c <= '9')
            d.push_back(c);
        else if (c != ' ' && c != '.')
            return std::nullopt;
    }
    if (d.size() != digitos) return std::nullopt;
    return d;
}

int64_t CentavosDasBarras(const std::string& barras) {
    int64_t v = 0;
    for (size_t i = 9; i < 19; ++i) v = v * 10 + (barras[i] - '0');
    return v;
}
}  // namespace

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
    std::string_view linha, std::string_view barras, int64_t valorCentavos, std::string_view banco
) {
    const std::optional<std::string> daLinha = BoletoBarrasDaLinha(linha);
    const std::optional<std::string> doCodigo = BoletoBarrasDoCodigo(barras);
    if (daLinha && doCodigo && *daLinha != *doCodigo) return "linhaDigitavel de outro código de barras";
    const std::optional<std::string>& b = doCodigo ? doCodigo : daLinha;
    if (!b) return "";
    if (banco.size() == 3 && b->compare(0, 3, banco) != 0)
        return fmt::format("código do banco {} diferente do banco da conta ({})", b->substr(0, 3), banco);
    if (const int64_t v = CentavosDasBarras(*b); v != 0 && v != valorCentavos)
        return fmt::format("valor {},{:02d} diferente do valor do boleto", v / 100, v % 100);
    return "";
}
