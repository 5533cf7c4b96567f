#include "core/uSensitiveNames.hpp"

#include "core/uplatform.hpp"

bool IsSensitiveName(std::string_view name) {
    static constexpr std::string_view kParts[] = {
        "senha", "pass", "pwd", "secret", "token", "key", "chave", "csc", "frase", "cert", "hash"};
    const std::string lower = ToLowerAscii(name);
    for (const std::string_view part : kParts) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return false;
}
