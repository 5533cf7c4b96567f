/*
 * Reads one numeric field out of a request's JSON: MDFeNumber sorts the value by its JSON type and
 * hands text to LerTexto, while MDFeInteger takes that result and narrows it to an int, so both
 * share the same defaults and refusals.
 */
#include "commands/fiscal/uMDFeNumbers.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/uplatform.hpp"

namespace {
[[noreturn]] void ValorInvalido(std::string_view name) {
    throw std::runtime_error(fmt::format("Valor numérico inválido para {}.", name));
}

// Locale-independent: "," is a decimal mark like "."; a second mark, a sign "+" or any other text is refused.
double LerTexto(std::string text, std::string_view name) {
    // The text "1.234,56" turns into "1.234.56", where parsing stops at the second point, so the
    // value is refused.
    for (char& c : text)
        if (c == ',') c = '.';
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
    if (ec != std::errc() || stop != end) ValorInvalido(name);
    return v;
}
}  // namespace

double MDFeNumber(const ordered_json& params, std::string_view name, double defaultValue) {
    const auto it = params.is_object() ? params.find(name) : params.end();
    if (it == params.end() || it->is_null()) return defaultValue;
    double v = 0;
    if (it->is_number()) {
        v = it->get<double>();
    } else if (it->is_string()) {
        const std::string text = TrimCopy(it->get_ref<const std::string&>());
        if (text.empty()) return defaultValue;
        v = LerTexto(text, name);
    } else {
        ValorInvalido(name);
    }
    // from_chars also reads the words "nan" and "inf", so text can still reach this check with a
    // non-finite value.
    if (!std::isfinite(v)) ValorInvalido(name);
    return v;
}

int MDFeInteger(const ordered_json& params, std::string_view name, int defaultValue) {
    const double v = MDFeNumber(params, name, defaultValue);
    // The range is tested before the cast, since converting an out-of-range double to int is
    // undefined.
    if (v < -2147483648.0 || v > 2147483647.0 || v != std::trunc(v))
        throw std::runtime_error(fmt::format("Informe um número inteiro para {}.", name));
    return static_cast<int>(v);
}
