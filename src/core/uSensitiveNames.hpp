#pragma once

#include <string_view>

// Text written in place of a secret in logs and dumps.
inline constexpr std::string_view kMaskedValue = "[oculto]";

// True when a parameter or field name may carry a secret: it contains (any case) senha, pass, pwd, secret,
// token, key, chave, csc, frase, cert or hash. Every log, debug log and dump masks such values.
bool IsSensitiveName(std::string_view name);
