#pragma once

#include <string>
#include <string_view>

// A value for one line of an INI description sent to the fiscal service (boleto, CT-e, MDF-e, RPS): every carriage
// return and then every line feed becomes a blank, so a value can never add a key or a section. "=" stays.
std::string IniSafe(std::string_view text);
