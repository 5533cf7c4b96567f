#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Outcome of checking a typed password against the stored column.
struct TPasswordCheck {
    bool Ok = false;
    // The stored form is a legacy one (MD5 digest, plain text) or weaker Argon2 limits: rewrite it.
    bool NeedsUpgrade = false;
};

// Lower-case hex MD5 of the text's bytes (the legacy stored form, unsalted).
std::string CriptografarSenha(std::string_view text);

// The SHA-256 digest of the text (32 raw bytes). Raises when hashing fails.
std::string Sha256Digest(std::string_view text);

// Argon2id encoded string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with libsodium's interactive limits.
// The password is trimmed first, as every stored form is of the trimmed password. Raises when hashing fails.
std::string HashPassword(std::string_view password);

bool LooksLikeMd5Digest(std::string_view stored);
bool LooksLikeArgon2(std::string_view stored);

// Accepts the Argon2id form, the legacy MD5 digest of the trimmed password, and plain text compared without
// regard to the case of A-Z. A stored digest or Argon2 string is never compared as plain text, so typing the
// stored value itself never matches. Comparisons are constant-time.
// Every call costs one Argon2id verification whatever the stored form: a legacy form, an empty one (pass "" for a
// login nobody has) or an empty password is also checked against a dummy hash, so timing tells nothing of the
// login or of how its password is stored.
TPasswordCheck VerifyPassword(std::string_view typed, std::string_view stored);

// One Argon2id verification of the password against a hash no password is known to match: what a check costs,
// for a check that compares another form (a legacy salted digest).
void VerifyAgainstDummy(std::string_view typed);

// Makes the dummy hash now, so the first check against it costs what every later one costs.
void PreparePasswordChecks();

// Argon2id verifications made by this process (statistics; the tests count them).
uint64_t Argon2Verifications();
