/*
 * Classifies code points against fixed range tables and decodes the UTF-8 that feeds those tests.
 * TextoEmBranco walks a text through LerCodigoUtf8, which relies on Utf8SequenceLength to validate
 * multibyte sequences before combining their bits. ClasseSql writes the same ranges as a
 * PostgreSQL bracket, so a change to a table reaches both the C++ tests and any pattern built from
 * it.
 */
#include "core/uTextoVisivel.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace {
constexpr TFaixaUnicode kInvisiveis[] = {
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};
constexpr TFaixaUnicode kEmBranco[] = {
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x115F, 0x1160},
    {0x1680, 0x1680},
    {0x180E, 0x180E},
    {0x2000, 0x200B},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x2060},
    {0x2800, 0x2800},
    {0x3000, 0x3000},
    {0x3164, 0x3164},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
};
constexpr TFaixaUnicode kMarcas[] = {
    {0x0300, 0x036F},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x20D0, 0x20FF},
    {0xFE20, 0xFE2F},
};

// Both ends of a range are inclusive; a linear scan means the tables need no particular order for
// this test.
bool Em(std::span<const TFaixaUnicode> faixas, char32_t cp) {
    return std::any_of(faixas.begin(), faixas.end(), [cp](const TFaixaUnicode& f) {
        return cp >= f.Primeiro && cp <= f.Ultimo;
    });
}

std::string EscapeSql(char32_t cp) {
    const auto n = static_cast<unsigned>(cp);
    return n <= 0xFFFF ? fmt::format("\\u{:04x}", n) : fmt::format("\\U{:08x}", n);
}
}  // namespace

std::span<const TFaixaUnicode> FaixasInvisiveis() {
    return kInvisiveis;
}

std::span<const TFaixaUnicode> FaixasEmBranco() {
    return kEmBranco;
}

bool Invisivel(char32_t cp) {
    return Em(kInvisiveis, cp);
}

bool EmBranco(char32_t cp) {
    return Em(kEmBranco, cp);
}

bool TextoEmBranco(std::string_view texto) {
    size_t i = 0;
    while (i < texto.size()) {
        // The decoder moves i itself; on malformed bytes it leaves i in place, so returning here
        // also keeps the loop from spinning.
        const std::optional<char32_t> cp = LerCodigoUtf8(texto, i);
        if (!cp || !(EmBranco(*cp) || Invisivel(*cp))) return false;
    }
    return true;
}

bool MarcaCombinante(char32_t cp) {
    return Em(kMarcas, cp);
}

std::string ClasseSql(std::span<const TFaixaUnicode> faixas) {
    std::string classe = "[";
    for (const TFaixaUnicode& f : faixas) {
        classe += EscapeSql(f.Primeiro);
        if (f.Ultimo != f.Primeiro) classe += "-" + EscapeSql(f.Ultimo);
    }
    return classe + "]";
}

// The caller must pass i below s.size(), since the lead byte is read before any bounds check.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // The second byte's limits shut out overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first so that b(1) and the later bytes are read only when present.
    if (i + n > s.size() || b(1) < lo || b(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

std::optional<char32_t> LerCodigoUtf8(std::string_view texto, size_t& i) {
    if (i >= texto.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(texto[i]);
    if (lead < 0x80) return static_cast<char32_t>(texto[i++]);
    const size_t n = Utf8SequenceLength(texto, i);
    if (n == 0) return std::nullopt;
    // The mask keeps the lead byte's payload bits: for C2 AD, n is 2, the mask 0x1F leaves 2, and
    // 2 << 6 | 0x2D gives U+00AD.
    char32_t cp = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(texto[i + k]) & 0x3F);
    i += n;
    return cp;
}
