#pragma once

#include <string>
#include <string_view>

#include "core/uPasswordHash.hpp"

// Passwords of the customer portal's accesses. Plain functions without a database.

// "{" + 32 upper-case hex digits + "}" from a CSPRNG: 34 characters.
std::string NewSalt();
// 10 upper-case hex digits from a CSPRNG.
std::string NewTemporaryPassword();
// The legacy stored form: lower-case hex MD5 of salt + ":" + password.
std::string PasswordHash(std::string_view salt, std::string_view password);
// Checks the password sent against the stored hash and salt: an Argon2id string, or a legacy MD5 row (32 hex
// digits, compared in constant time and then due for rewriting). Nothing is ever compared as plain text.
TPasswordCheck VerificarSenhaPortal(std::string_view senha, std::string_view hash, std::string_view salt);
