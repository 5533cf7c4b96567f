/*
 * Checks a time of day from left to right without converting it: hours and minutes, optional
 * seconds with a fraction, then whatever remains as the zone. TwoDigits does its own bounds check,
 * so short texts fail cleanly.
 */
#include "core/uTimeOfDay.hpp"

#include <cstddef>

namespace {
// Two digits at text[at] within [0, max].
bool TwoDigits(std::string_view text, size_t at, int max) {
    if (at + 2 > text.size()) return false;
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    return (a - '0') * 10 + (b - '0') <= max;
}
}  // namespace

bool IsTimeOfDay(std::string_view t) {
    if (!TwoDigits(t, 0, 23) || t.size() < 5 || t[2] != ':' || !TwoDigits(t, 3, 59)) return false;
    size_t i = 5;
    if (i < t.size() && t[i] == ':') {
        if (!TwoDigits(t, i + 1, 59)) return false;
        i += 3;
        if (i < t.size() && t[i] == '.') {
            // In "12:30:45.123" start is 9 and i stops at 12, so three digits; a bare point is
            // refused.
            const size_t start = ++i;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
            if (i == start || i - start > 9) return false;
        }
    }
    const std::string_view zone = t.substr(i);
    if (zone.empty() || zone == "Z") return true;
    if (zone[0] != '+' && zone[0] != '-') return false;
    // Hours and minutes are bounded separately, so "+14:59" passes and "+15" does not.
    if (!TwoDigits(zone, 1, 14)) return false;
    if (zone.size() == 3) return true;
    if (zone.size() == 6 && zone[3] == ':') return TwoDigits(zone, 4, 59);
    return zone.size() == 5 && TwoDigits(zone, 3, 59);
}
