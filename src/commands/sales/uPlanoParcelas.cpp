#include "commands/sales/uPlanoParcelas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "core/uValoresLinha.hpp"

namespace {
// A run of 1 to maxDigits digits from pos, up to the next "/" or the end.
bool LerParte(std::string_view s, size_t& pos, size_t maxDigits, int& value) {
    const size_t end = std::min(s.find('/', pos), s.size());
    if (end == pos || end - pos > maxDigits) return false;
    const auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + end, value);
    if (ec != std::errc() || ptr != s.data() + end) return false;
    pos = end;
    return true;
}
}  // namespace

std::chrono::year_month_day LerDataDiaPrimeiro(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '-') c = '/';
    const std::runtime_error invalida(fmt::format("'{}' não é uma data válida", s));
    int dia = 0, mes = 0, ano = 0;
    size_t pos = 0;
    if (!LerParte(s, pos, 2, dia) || pos >= s.size() || s[pos++] != '/') throw invalida;
    if (!LerParte(s, pos, 2, mes) || pos >= s.size() || s[pos++] != '/') throw invalida;
    if (!LerParte(s, pos, 4, ano) || pos != s.size() || ano < 1) throw invalida;
    const std::chrono::year_month_day d{
        std::chrono::year(ano),
        std::chrono::month(static_cast<unsigned>(mes)),
        std::chrono::day(static_cast<unsigned>(dia))};
    if (!d.ok()) throw invalida;
    return d;
}

std::string FormatarData(std::chrono::year_month_day d) {
    return fmt::format(
        "{:04}-{:02}-{:02}",
        static_cast<int>(d.year()),
        static_cast<unsigned>(d.month()),
        static_cast<unsigned>(d.day())
    );
}

namespace {
// The decimals a total carries as sent: amounts hold at most 15 significant digits and 4 decimals, so a total of
// many whole digits has fewer decimals, and counting it in those units is exact where ten-thousandths of a double
// (above 2^53) would not be. At least cents, the unit of the shares.
int CasasDoTotal(double total) {
    int inteiros = 0;
    for (long double p = 1; p <= std::fabs(static_cast<long double>(total)) && inteiros < 19; p *= 10) ++inteiros;
    return std::clamp(15 - inteiros, 2, 4);
}
}  // namespace

std::vector<TParcelaPlano> GerarPlanoParcelas(
    double total, int n, int primeiroPrazo, int intervalo, std::chrono::year_month_day base
) {
    if (n < 1) n = 1;
    // Whole units of the total's own decimals, then cents per share; the last takes exactly what the others leave.
    const int casas = CasasDoTotal(total);
    const long long escala = casas == 4 ? 10000 : casas == 3 ? 1000 : 100;
    const long long porCentavo = escala / 100;
    const long long unidades = UnidadesNaEscala(total, casas);
    // Truncated to whole cents (toward minus infinity, as the share of a negative total was).
    long long parteCentavos = unidades / porCentavo / n;
    if (parteCentavos * porCentavo * n > unidades) --parteCentavos;
    const double parte = static_cast<double>(static_cast<long double>(parteCentavos) / 100);
    const long long resto = unidades - parteCentavos * porCentavo * static_cast<long long>(n - 1);
    const double ultima = static_cast<double>(static_cast<long double>(resto) / escala);
    std::vector<TParcelaPlano> plano;
    plano.reserve(static_cast<size_t>(n));
    const std::chrono::sys_days inicio{base};
    for (int i = 1; i <= n; ++i) {
        const long long dias = primeiroPrazo + static_cast<long long>(i - 1) * intervalo;
        const std::chrono::year_month_day vencimento{inicio + std::chrono::days(dias)};
        plano.push_back({i, FormatarData(vencimento), i == n ? ultima : parte});
    }
    return plano;
}
