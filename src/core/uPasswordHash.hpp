#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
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

// Which line a hash waits in. Password checks come first, those likely to be the real user's first of all:
// hlKnownGood (a login that succeeded lately from this address with no failure since), then hlCheck, then the
// hashes of new passwords (hlChange, a small lane of its own: at most two at a time), then hlDoubtful (a login
// nobody has, or one whose last try from this address failed).
enum class THashLane { hlKnownGood, hlCheck, hlChange, hlDoubtful };

// Each Argon2 hash takes 64 MiB and a core for its run: at most `slots` at a time, so a burst of logins cannot take
// memory in proportion to the request threads. Within a lane, slots go in order of arrival. Checks find no place
// once `maxWaiting` checks wait already, so a flood of checks cannot push a real login's past the time its client
// waits: a check of hlCheck then takes the place of the latest hlDoubtful one (which is refused), and a known good
// one has `maxWaiting` places of its own, one per key (another of the same key waits as hlCheck). New passwords
// never take the checks' places: at most `maxChanges` hash at a time and as many more wait.
class THashQueue {
public:
    using TDeadline = std::chrono::steady_clock::time_point;
    THashQueue(std::ptrdiff_t slots, size_t maxWaiting, size_t maxChanges = 2);

    // Waits for a slot until `until`; false, with nothing taken, when the lane has no place, when a more likely
    // check took this one's place, or when `until` passes first. `key` keeps a known good lane to one per key.
    bool Acquire(THashLane lane, std::string_view key = {}, TDeadline until = TDeadline::max());
    // Hands the slot on; `lane` is the one Acquire was given.
    void Release(THashLane lane);
    size_t Waiting();

private:
    struct TWaiter {
        std::condition_variable Wake;
        std::string Key;
        bool Granted = false;
        bool Refused = false;
    };
    static constexpr size_t kLanes = 4;
    // Called with FLock held: the oldest waiter that may take a slot now, taken off its lane; null when none.
    TWaiter* Next();
    std::deque<TWaiter*>& Lane(THashLane lane) { return FLanes[static_cast<size_t>(lane)]; }

    std::mutex FLock;  // guards everything below
    std::ptrdiff_t FFree;
    const size_t FMaxWaiting;
    const size_t FMaxChanges;
    size_t FChanges = 0;                              // hashes of new passwords running
    std::array<std::deque<TWaiter*>, kLanes> FLanes;  // oldest first
};

// The process's queue of hashes (every check and new password goes through it).
THashQueue& PasswordHashQueue();

// Lower-case hex MD5 of the text's bytes (the legacy stored form, unsalted).
std::string CriptografarSenha(std::string_view text);

// The SHA-256 digest of the text (32 raw bytes). Raises when hashing fails.
std::string Sha256Digest(std::string_view text);

// Argon2id encoded string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") with libsodium's interactive limits.
// The password is trimmed first, as every stored form is of the trimmed password. A new password waits a few
// seconds at most for its lane: busy, it throws TCheckNotMade ("try again"). Raises when hashing fails.
std::string HashPassword(std::string_view password);

// The same, for rewriting a stored form after a login that has already succeeded: made only when the lane of new
// passwords has room now, otherwise nothing (the next login tries again).
std::optional<std::string> HashPasswordIfFree(std::string_view password);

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
