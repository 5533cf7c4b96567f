/*
 * Copies a value byte by byte, replacing control characters only; bytes from 0x80 up pass
 * unchanged.
 */
#include "core/uIniSafe.hpp"

std::string IniSafe(std::string_view text, TIniQuebra quebra) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '\r' || c == '\n') && quebra == TIniQuebra::Barra) {
            // Steps over the LF of a pair, so "a\r\nb" gives "a|b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '|';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}
