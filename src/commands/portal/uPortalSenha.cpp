/*
 * Makes the salts and temporary passwords of portal accesses and checks a password sent, with
 * Argon2 hashes going to VerifyPassword and the older digest form being recomputed and compared
 * here.
 */
#include "commands/portal/uPortalSenha.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/uplatform.hpp"

namespace {
std::string RandomUpperHex(size_t bytes) {
    unsigned char buffer[32];
    // More than 32 bytes would overrun the buffer, so such a request throws, as a failed generator
    // does.
    if (bytes > sizeof buffer || RAND_bytes(buffer, static_cast<int>(bytes)) != 1)
        throw std::runtime_error("Falha ao gerar valor aleatório");
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string out(2 * bytes, '0');
    for (size_t i = 0; i < bytes; ++i) {
        // High half first: byte 0xA7 becomes "A7".
        out[2 * i] = kHexUpper[buffer[i] >> 4];
        out[2 * i + 1] = kHexUpper[buffer[i] & 15];
    }
    return out;
}
}  // namespace

std::string NewSalt() {
    return "{" + RandomUpperHex(16) + "}";
}

std::string NewTemporaryPassword() {
    return RandomUpperHex(5);
}

std::string PasswordHash(std::string_view salt, std::string_view password) {
    std::string text(salt);
    text += ':';
    text += password;
    return CriptografarSenha(text);
}

TPasswordCheck VerificarSenhaPortal(std::string_view senha, std::string_view hash, std::string_view salt) {
    if (LooksLikeArgon2(hash)) return VerifyPassword(senha, hash);
    VerifyAgainstDummy(senha);  // the legacy form costs what the strong one costs
    if (!LooksLikeMd5Digest(hash) || senha.empty()) return {};
    // Brought to the trimmed lower-case form that PasswordHash produces, since the comparison is
    // byte by byte.
    const std::string want = ToLowerAscii(TrimCopy(hash));
    const std::string got = PasswordHash(salt, senha);
    return {CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0, true};
}
