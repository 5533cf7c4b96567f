#pragma once

#include <string_view>

// "hh:nn[:ss[.fraction]][zone]", the whole text: a time the clock has (hours to 23, minutes and seconds to 59, up to
// nine fraction digits) and an optional zone "Z", "+hh", "+hh:nn" or "-hhnn". What may follow a date's " " or "T".
bool IsTimeOfDay(std::string_view text);
