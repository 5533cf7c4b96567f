#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

// How a public lookup's key is compared: by its digits (postal code, CNPJ), or as a plate (letters and digits,
// upper-cased; a Mercosul plate and its older form, whose fifth character is the letter's digit, are one vehicle).
enum class TChaveConsulta { Digitos, Placa };

// A public lookup answers about the key it was asked: the first value of a member named one of `membros` (any
// letter case, at any depth) that names another key, as the reply wrote it; "" when none does. A reply shaped past
// what is read through answers "resposta ilegível".
std::string ConsultaDeOutraChave(
    const ordered_json& resposta,
    std::initializer_list<std::string_view> membros,
    std::string_view pedida,
    TChaveConsulta tipo
);
