#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

// Outcome of checking a typed password against the stored column.
struct TPasswordCheck {
    bool Ok = false;
    // The stored form is a legacy one (MD5 digest, plain text) or weaker Argon2 limits: rewrite it.
    bool NeedsUpgrade = false;
};

// A password check that was not made: the request's client has gone (nobody reads the answer), or too many checks
// wait already (what() is then the throttle's refusal, to be answered as it stands).
class TCheckNotMade : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each Argon2 hash takes 64 MiB and a core for its run: at most `slots` at a time, so a burst of logins cannot take
// memory in proportion to the request threads. Handed out in order of arrival: with every slot busy a check waits
// for the hashes queued before it, never behind ones that came later. A bounded check finds no place when
// `maxWaiting` wait already, so a flood of checks cannot push a real login's past the time its client waits.
class THashQueue {
public:
    THashQueue(std::ptrdiff_t slots, size_t maxWaiting);

    // Waits for a slot; false, with nothing taken, when `bounded` and the queue is full.
    bool Acquire(bool bounded);
    void Release();
    size_t Waiting();

private:
    struct TWaiter {
        std::condition_variable Wake;
        bool Granted = false;
    };
    std::mutex FLock;  // guards FFree and FWaiting
    std::ptrdiff_t FFree;
    const size_t FMaxWaiting;
    std::deque<TWaiter*> FWaiting;  // oldest first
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
// login or of how its password is stored. A stored Argon2 form with parameters below the server's costs what the
// server's would (a failure adds a check against the dummy). Throws TCheckNotMade when the request's client has
// gone before its turn, or when too many checks wait already.
TPasswordCheck VerifyPassword(std::string_view typed, std::string_view stored);

// One Argon2id verification of the password against a hash no password is known to match: what a check costs,
// for a check that compares another form (a legacy salted digest).
void VerifyAgainstDummy(std::string_view typed);

// Makes the dummy hash now, so the first check against it costs what every later one costs.
void PreparePasswordChecks();

// Argon2id verifications made by this process (statistics; the tests count them).
uint64_t Argon2Verifications();
