#pragma once

#include <string>
#include <string_view>

// A value as every INI writer of the server puts it after "key=": CR and LF become blanks, so a value can never
// start a line of its own (a key or a section). "=" and every other character stay.
std::string IniSafe(std::string_view value);
