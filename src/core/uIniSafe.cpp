#include "core/uIniSafe.hpp"

std::string IniSafe(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}
