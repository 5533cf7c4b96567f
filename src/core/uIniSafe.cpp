#include "core/uIniSafe.hpp"

std::string IniSafe(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}
