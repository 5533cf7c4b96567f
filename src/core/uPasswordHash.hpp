#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Which line a hash waits in, from the likeliest to be the real user's: hlKnownGood (a login that succeeded lately
// from this address with no failure since), hlCheck, hlSuspect (a check from an address that failed often lately),
// hlDoubtful (a login nobody has, or one whose last try from this address failed). The hashes of new passwords
// (hlChange) have a small lane of their own: at most two at a time.
enum class THashLane { hlKnownGood, hlCheck, hlChange, hlSuspect, hlDoubtful };

// Who waits for a hash: the tenant and the client's address it is shared among, and for a known good check the
// subject's key (one known good waiter per key).
struct THashRequester {
    std::string Tenant;
    std::string Address;
    std::string Key;
};

// Each Argon2 hash takes 64 MiB and a core for its run: at most `slots` at a time, so a burst of logins cannot take
// memory in proportion to the request threads. Checks have `maxWaiting` places, new passwords `maxChanges` (and at
// most `maxChanges` of them hash at a time, never in the checks' places).
// No tenant or address can keep the others out: a freed slot goes round the tenants that wait, and within a
// tenant to its likeliest line, to the check of that line that has waited longest (whatever its address: a name
// says nothing of who waits, and fresh addresses must not jump the queue); while new passwords wait, at least one
// slot in kChangeTurn goes to them, while suspect checks wait one in kSuspectTurn, and while doubtful checks wait
// one in kDoubtfulTurn. When the places are full an arrival takes the place of the waiter whose tenant holds the
// most places; among equals, of a line beyond its share (suspect checks and doubtful ones have a quarter of the
// places each, SuspectShare() and DoubtfulShare(), that no likelier check takes, and the likelier ones the rest),
// then of the least likely line, then of the subject, then the address, holding the most places in that line,
// then the latest. So a known good login outranks any other of its tenant, however many others share its address,
// people behind one address keep their places against as many addresses that each try one login, and an office
// whose typos made its checks suspect is slowed, never shut out. One that would hold as much as any other is
// refused instead; a request that can wait then parks for a place (Park), holding no thread, in order of arrival:
// each place that frees is held for the oldest parked check, so arrivals that keep the places full do not starve
// one that came before them.
class THashQueue {
public:
    using TDeadline = std::chrono::steady_clock::time_point;
    static constexpr size_t kChangeTurn = 4;
    static constexpr size_t kSuspectTurn = 4;
    static constexpr size_t kDoubtfulTurn = 4;
    // Requests parked for a place; more are refused.
    static constexpr size_t kMaxParked = 256;
    THashQueue(std::ptrdiff_t slots, size_t maxWaiting, size_t maxChanges = 2);

    // Waits for a slot until `until`; false, with nothing taken, when no place is left for it, when another took
    // its place, or when `until` passes first. `placeHeld`: a check whose place Park held for it (it takes that
    // place, whatever the others hold).
    bool Acquire(
        THashLane lane, const THashRequester& who = {}, TDeadline until = TDeadline::max(), bool placeHeld = false
    );

    enum class TPark { tpHeld, tpParked, tpFull };
    // A check that found no place. tpHeld: a place is held for it now (it runs again at once); tpParked: `turn` is
    // called once a place is held for it, outside the queue's lock, the oldest parked first; tpFull: too many are
    // parked already.
    // `ticket` (not 0) names the parked check for Unpark.
    TPark Park(std::function<void()> turn, uint64_t ticket = 0);
    // A parked check that waited long enough leaves the line to be answered "busy": true when it was still parked
    // (its turn is never called then), false when its turn came first.
    bool Unpark(uint64_t ticket);
    // A place held for a check that will not take it (its request ended, or its client left): the next parked
    // check has it.
    void ReturnPlace();
    size_t Parked();
    // Hands the slot on; `lane` is the one Acquire was given.
    void Release(THashLane lane);
    // Sizes the queue so that hashing and waiting never hold all `requestThreads`: a quarter of them (at least two)
    // is always left for other requests.
    void FitRequestThreads(size_t requestThreads);
    size_t Waiting();
    // Hashes that may run at once, and places of waiting checks.
    size_t Slots();
    size_t Places();
    size_t SuspectShare();
    size_t DoubtfulShare();

private:
    struct TWaiter {
        std::condition_variable Wake;
        THashLane Lane = THashLane::hlCheck;
        THashRequester Who;
        uint64_t Arrival = 0;
        bool Granted = false;
        bool Refused = false;
    };
    // Called with FLock held. `heldPlaces`: places held for parked checks, counted as taken.
    bool MakeRoom(std::vector<TWaiter*>& group, size_t places, size_t heldPlaces, const TWaiter& arrival);
    // Called with FLock held: holds the places free for the oldest parked checks and takes their turns off, to be
    // called once the lock is released.
    std::vector<std::function<void()>> HoldFreePlaces();
    static void CallTurns(std::vector<std::function<void()>>& turns);
    TWaiter* Next();
    // The next of `group` in line `only`, or in any line but the doubtful one; nullptr when none waits.
    // `lastTenant` is the tenant this turn served last.
    TWaiter* TakeTurn(
        std::vector<TWaiter*>& group, std::string& lastTenant, std::optional<THashLane> only = std::nullopt
    );
    void Served(const TWaiter& w);
    void Grant(TWaiter* w);

    std::mutex FLock;  // guards everything below
    std::ptrdiff_t FSlots;
    std::ptrdiff_t FFree;
    size_t FMaxWaiting;
    const size_t FMaxChanges;
    size_t FChanges = 0;        // hashes of new passwords running
    size_t FSinceChange = 0;    // checks granted since a new password last was
    size_t FSinceSuspect = 0;   // checks granted since a suspect one last was
    size_t FSinceDoubtful = 0;  // checks granted since a doubtful one last was
    uint64_t FArrivals = 0;
    std::vector<TWaiter*> FChecks;   // oldest first
    std::vector<TWaiter*> FNewOnes;  // new passwords, oldest first
    struct TParkedCheck {
        uint64_t Ticket = 0;
        std::function<void()> Turn;
    };
    std::deque<TParkedCheck> FParked;  // checks parked for a place, oldest first
    size_t FHeld = 0;                  // places held for parked checks on their way back
    // The tenant each turn served last.
    std::string FChecksTurn;
    std::string FNewOnesTurn;
    std::string FSuspectTurn;
    std::string FDoubtfulTurn;
};

// The process's queue of hashes (every check and new password goes through it).
THashQueue& PasswordHashQueue();

// Lower-case hex MD5 of the text's bytes (the legacy stored form, unsalted).
std::string CriptografarSenha(std::string_view text);

// The SHA-256 digest of the text (32 raw bytes). Raises when hashing fails.
std::string Sha256Digest(std::string_view text);

// Argon2id encoded string ("$argon2id$v=19$m=...,t=...,p=...$salt$hash") at the configured cost (libsodium's
// interactive limits by default).
// The password is trimmed first, as every stored form is of the trimmed password. A new password waits for its lane
// as `who` (the setter's tenant and address) a few seconds at most: busy, it throws TCheckNotMade ("try again").
// Raises when hashing fails.
std::string HashPassword(std::string_view password, const THashRequester& who = {});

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
