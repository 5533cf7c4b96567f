#pragma once

#include <string>
#include <string_view>

// How a line break inside a value is written: a blank for every CR and every LF, or one "|" for each break (CR LF,
// a lone CR or a lone LF), the joiner the NF-e description has always used.
enum class TIniQuebra { Espaco, Barra };

// A value for one line of an INI description sent to the fiscal service (NF-e, CT-e, MDF-e, RPS, boleto): line
// breaks become the joiner above and every other control character (NUL, tab, ...) a blank, so a value can never
// add a line, a key or a section, nor end the text early. "=" stays.
std::string IniSafe(std::string_view text, TIniQuebra quebra = TIniQuebra::Espaco);
