#pragma once

// Readers of a request's numeric fields for the transport documents: a JSON number, or a text with "," or "." as
// the decimal mark (no thousands separator). Bad values raise with a message naming the field.
#include <string_view>

#include "core/uservertypes.hpp"

// Absent or null: defaultValue. A blank text: defaultValue. Anything unreadable, a boolean, an array, an object,
// NaN or an infinity raises "Valor numérico inválido para <name>.".
double MDFeNumber(const ordered_json& params, std::string_view name, double defaultValue);
// MDFeNumber, then a whole number within 32 bits, else "Informe um número inteiro para <name>.".
int MDFeInteger(const ordered_json& params, std::string_view name, int defaultValue);
