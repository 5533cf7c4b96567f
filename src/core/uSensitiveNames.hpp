#pragma once

#include <span>
#include <string>
#include <string_view>

// Text written in place of a secret in logs and dumps.
inline constexpr std::string_view kMaskedValue = "[oculto]";

// True when a parameter or field name may carry a secret: it contains (any case) senha, pass, pwd, secret,
// token, key, chave, csc, frase, cert or hash. Every log, debug log and dump masks such values.
bool IsSensitiveName(std::string_view name);

// Text written in place of a secret that a peer's reply echoed back.
inline constexpr std::string_view kProtectedValue = "[PROTEGIDO]";

// The text with every secret that was sent to a peer written as kProtectedValue: any run of 16 characters or more
// taken from a long secret (a certificate's base64, cut or whole), and every whole occurrence of a shorter one of 4
// characters or more (a password, a token). Shorter secrets are left: masking them would garble the text.
std::string WithoutSecrets(std::string_view text, std::span<const std::string> secrets);
