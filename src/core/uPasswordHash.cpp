#include "core/uPasswordHash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "core/uLoginThrottle.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"

namespace {

static_assert(
    crypto_pwhash_OPSLIMIT_INTERACTIVE == 2 && crypto_pwhash_MEMLIMIT_INTERACTIVE == 65536 * 1024,
    "the configured defaults are libsodium's interactive limits"
);

// The cost of the hashes this server makes: the configured passes and memory.
unsigned long long OurHashPasses() {
    return static_cast<unsigned long long>(ServerConfig().PasswordHashPasses);
}
size_t OurHashMemory() {
    return static_cast<size_t>(ServerConfig().PasswordHashMemoryKiB) * 1024;
}

void EnsureSodium() {
    static const bool ready = sodium_init() >= 0;  // thread-safe once; later calls return 1
    if (!ready) throw std::runtime_error("Falha ao iniciar a biblioteca de criptografia");
}

// A check that waited this long gives up: its client's connection is closed soon after. A new password waits as
// long at most (it has a share of the slots), then is refused with a "try again".
constexpr std::chrono::seconds kCheckWait{10};
constexpr std::string_view kTrocasOcupadas =
    "Muitas trocas de senha em andamento no servidor. Tente novamente em alguns segundos.";
constexpr std::string_view kServidorOcupado =
    "O servidor está ocupado calculando senhas. Tente novamente em alguns segundos.";

// A slot for one hash. A check is bounded and is not made for a client that has gone: neither before it queues nor
// when its turn comes.
class THashSlot {
public:
    // A password check, in the line the throttle gave this request's try.
    THashSlot() : FLane(TLoginOrigem::Faixa()) {
        if (TLoginOrigem::ClienteSaiu()) throw TCheckNotMade("cliente desconectado");
        // A check whose connection must be answered sooner gives up a second before, to be answered "busy".
        const auto ate = std::min(
            std::chrono::steady_clock::now() + kCheckWait, TLoginOrigem::ResponderAte() - std::chrono::seconds(1)
        );
        if (!PasswordHashQueue().Acquire(FLane, TLoginOrigem::Requerente(), ate, TLoginOrigem::TomarLugar())) {
            // No place (a wait that ran out is not parked again: its client is about to give up).
            if (std::chrono::steady_clock::now() < ate) TLoginOrigem::AguardarLugar();
            throw TCheckNotMade(std::string(kServidorOcupado));  // the server's doing: no failure of the user's
        }
        if (TLoginOrigem::ClienteSaiu()) {
            PasswordHashQueue().Release(FLane);
            throw TCheckNotMade("cliente desconectado");
        }
    }
    // A new password, waiting until `until` at most; Taken() says whether it got its slot.
    THashSlot(const THashRequester& who, THashQueue::TDeadline until)
        : FLane(THashLane::hlChange), FTaken(PasswordHashQueue().Acquire(FLane, who, until)) {}
    ~THashSlot() {
        if (FTaken) PasswordHashQueue().Release(FLane);
    }
    THashSlot(const THashSlot&) = delete;
    THashSlot& operator=(const THashSlot&) = delete;
    bool Taken() const { return FTaken; }

private:
    THashLane FLane;
    bool FTaken = true;
};

// Argon2id of the trimmed password, with no slot: the caller holds one, or it is the dummy made once.
std::string ArgonHash(const std::string& trimmed) {
    EnsureSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, trimmed.data(), trimmed.size(), OurHashPasses(), OurHashMemory()) != 0)
        throw std::runtime_error("Falha ao gerar o hash da senha");
    return std::string(out);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal-length digests of both sides, so the comparison time says nothing about lengths or contents.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
        EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Falha ao calcular resumo");
    return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

}  // namespace

// Two rounds of every slot may wait: past that a check is refused rather than answered after its client gave up.
THashQueue& PasswordHashQueue() {
    static THashQueue slots(
        std::max<std::ptrdiff_t>(std::thread::hardware_concurrency(), 1),
        2 * std::max<size_t>(std::thread::hardware_concurrency(), 1)
    );
    return slots;
}

THashQueue::THashQueue(std::ptrdiff_t slots, size_t maxWaiting, size_t maxChanges)
    : FSlots(std::max<std::ptrdiff_t>(slots, 1)),
      FFree(FSlots),
      FMaxWaiting(std::max<size_t>(maxWaiting, 1)),
      FMaxChanges(std::max<size_t>(maxChanges, 1)) {}

void THashQueue::FitRequestThreads(size_t requestThreads) {
    const size_t threads = std::max<size_t>(requestThreads, 4);
    const size_t blocked = threads - std::max<size_t>(2, threads / 4);
    const auto slots = static_cast<std::ptrdiff_t>(std::clamp<size_t>(
        std::max<size_t>(std::thread::hardware_concurrency(), 1), 1, std::max<size_t>(blocked / 2, 1)
    ));
    std::vector<std::function<void()>> turns;
    {
        const std::lock_guard lock(FLock);
        FFree += slots - FSlots;
        FSlots = slots;
        const size_t others = static_cast<size_t>(slots) + FMaxChanges;
        FMaxWaiting = blocked > others ? blocked - others : 1;
        while (FFree > 0) {
            TWaiter* next = Next();
            if (!next) break;
            --FFree;
            Grant(next);
        }
        turns = HoldFreePlaces();
    }
    CallTurns(turns);
}

std::vector<std::function<void()>> THashQueue::HoldFreePlaces() {
    std::vector<std::function<void()>> turns;
    while (!FParked.empty() && FChecks.size() + FHeld < FMaxWaiting) {
        ++FHeld;
        turns.push_back(std::move(FParked.front().Turn));
        FParked.pop_front();
    }
    return turns;
}

void THashQueue::CallTurns(std::vector<std::function<void()>>& turns) {
    for (auto& turn : turns) {
        try {
            turn();
        } catch (...) {
            // The parked request is the host's to handle; the place goes back when it ends.
        }
    }
}

THashQueue::TPark THashQueue::Park(std::function<void()> turn, uint64_t ticket) {
    const std::lock_guard lock(FLock);
    if (FParked.empty() && FChecks.size() + FHeld < FMaxWaiting) {
        ++FHeld;
        return TPark::tpHeld;
    }
    if (FParked.size() >= kMaxParked) return TPark::tpFull;
    FParked.push_back({ticket, std::move(turn)});
    return TPark::tpParked;
}

bool THashQueue::Unpark(uint64_t ticket) {
    if (ticket == 0) return false;
    const std::lock_guard lock(FLock);
    const auto it =
        std::find_if(FParked.begin(), FParked.end(), [ticket](const TParkedCheck& p) { return p.Ticket == ticket; });
    if (it == FParked.end()) return false;
    FParked.erase(it);
    return true;
}

void THashQueue::ReturnPlace() {
    std::vector<std::function<void()>> turns;
    {
        const std::lock_guard lock(FLock);
        if (FHeld > 0) --FHeld;
        turns = HoldFreePlaces();
    }
    CallTurns(turns);
}

size_t THashQueue::Parked() {
    const std::lock_guard lock(FLock);
    return FParked.size();
}

size_t THashQueue::Slots() {
    const std::lock_guard lock(FLock);
    return static_cast<size_t>(FSlots);
}

size_t THashQueue::Places() {
    const std::lock_guard lock(FLock);
    return FMaxWaiting;
}

size_t THashQueue::SuspectShare() {
    const std::lock_guard lock(FLock);
    return FMaxWaiting / 4;
}

size_t THashQueue::DoubtfulShare() {
    const std::lock_guard lock(FLock);
    return FMaxWaiting / 4;
}

namespace {
// How unlikely a check is the real user's: the first to give its place up.
int Doubt(THashLane lane) {
    switch (lane) {
        case THashLane::hlKnownGood:
            return 0;
        case THashLane::hlCheck:
        case THashLane::hlChange:
            return 1;
        case THashLane::hlSuspect:
            return 2;
        case THashLane::hlDoubtful:
            return 3;
    }
    return 3;
}
}  // namespace

void THashQueue::Served(const TWaiter& w) {
    if (w.Lane == THashLane::hlChange) {
        ++FChanges;
        FSinceChange = 0;
        return;
    }
    ++FSinceChange;
    FSinceSuspect = w.Lane == THashLane::hlSuspect ? 0 : FSinceSuspect + 1;
    FSinceDoubtful = w.Lane == THashLane::hlDoubtful ? 0 : FSinceDoubtful + 1;
}

bool THashQueue::MakeRoom(std::vector<TWaiter*>& group, size_t places, size_t heldPlaces, const TWaiter& arrival) {
    if (group.size() + heldPlaces < places) return true;
    if (group.empty()) return false;
    // Suspect and doubtful checks keep a share of the places each, likelier ones the rest: a typo, or an office's
    // few, does not shut a user out while likelier checks fill the queue, nor do the others keep the likelier out.
    // Shares by kind: 0 the likelier checks (and new passwords), 1 suspect, 2 doubtful.
    const auto kind = [](const TWaiter& w) {
        return w.Lane == THashLane::hlDoubtful ? 2 : w.Lane == THashLane::hlSuspect ? 1 : 0;
    };
    const auto share = [&](int k) { return k == 0 ? places - 2 * (places / 4) : places / 4; };
    std::map<std::string, size_t> tenants;
    std::map<std::pair<int, std::string>, size_t> subjects;
    std::map<std::pair<int, std::string>, size_t> addresses;
    std::array<size_t, 3> kindHeld{};
    // A check with no subject (in-process callers) is a subject of its own.
    const auto subject = [](const TWaiter& w) {
        return std::make_pair(Doubt(w.Lane), w.Who.Key.empty() ? std::to_string(w.Arrival) : w.Who.Key);
    };
    const auto address = [](const TWaiter& w) { return std::make_pair(Doubt(w.Lane), w.Who.Address); };
    for (const TWaiter* w : group) {
        ++tenants[w->Who.Tenant];
        ++subjects[subject(*w)];
        ++addresses[address(*w)];
        ++kindHeld[static_cast<size_t>(kind(*w))];
    }
    const auto held = [&](int k) { return kindHeld[static_cast<size_t>(k)]; };
    using TWeight = std::tuple<size_t, bool, int, size_t, size_t, uint64_t>;
    const auto weight = [&](const TWaiter& w) {
        return TWeight{
            tenants[w.Who.Tenant],
            held(kind(w)) > share(kind(w)),
            Doubt(w.Lane),
            subjects[subject(w)],
            addresses[address(w)],
            w.Arrival};
    };
    // What the arrival would hold in the place of `w`, beside what `w` holds now.
    const auto instead = [&](const TWaiter& w) {
        const auto plus = [&](auto& counts, const auto& a, const auto& b) { return counts[a] + (a != b ? 1 : 0); };
        return TWeight{
            plus(tenants, arrival.Who.Tenant, w.Who.Tenant),
            held(kind(arrival)) + (kind(arrival) != kind(w) ? 1 : 0) > share(kind(arrival)),
            Doubt(arrival.Lane),
            plus(subjects, subject(arrival), subject(w)),
            plus(addresses, address(arrival), address(w)),
            arrival.Arrival};
    };
    auto out = group.end();
    for (auto it = group.begin(); it != group.end(); ++it)
        if (weight(**it) > instead(**it) && (out == group.end() || weight(**it) > weight(**out))) out = it;
    if (out == group.end()) return false;
    TWaiter* left = *out;
    group.erase(out);
    left->Refused = true;
    left->Wake.notify_one();
    return true;
}

bool THashQueue::Acquire(THashLane lane, const THashRequester& who, TDeadline until, bool placeHeld) {
    std::unique_lock lock(FLock);
    const bool change = lane == THashLane::hlChange;
    // A place held for this check is its own now: whatever way it leaves below without waiting in it, the place
    // goes to the next parked check.
    const bool held = placeHeld && !change && FHeld > 0;
    if (held) --FHeld;
    const auto handOn = [&] {
        if (!held) return;
        std::vector<std::function<void()>> turns = HoldFreePlaces();
        lock.unlock();
        CallTurns(turns);
    };
    TWaiter me;
    me.Lane = lane;
    me.Who = who;
    me.Arrival = ++FArrivals;
    if (lane == THashLane::hlKnownGood) {
        const bool sameKey = std::any_of(FChecks.begin(), FChecks.end(), [&](const TWaiter* w) {
            return w->Lane == THashLane::hlKnownGood && w->Who.Key == who.Key;
        });
        if (who.Key.empty() || sameKey) me.Lane = THashLane::hlCheck;
    }
    if (FFree > 0 && (!change || FChanges < FMaxChanges)) {
        --FFree;
        Served(me);
        handOn();
        return true;
    }
    if (until <= std::chrono::steady_clock::now()) {  // no wait: nobody's place is taken
        handOn();
        return false;
    }
    std::vector<TWaiter*>& group = change ? FNewOnes : FChecks;
    if (!held && !MakeRoom(group, change ? FMaxChanges : FMaxWaiting, change ? 0 : FHeld, me)) return false;
    group.push_back(&me);
    if (!me.Wake.wait_until(lock, until, [&] { return me.Granted || me.Refused; })) {
        group.erase(std::find(group.begin(), group.end(), &me));
        std::vector<std::function<void()>> turns = HoldFreePlaces();
        lock.unlock();
        CallTurns(turns);
        return false;
    }
    return me.Granted;
}

THashQueue::TWaiter* THashQueue::TakeTurn(
    std::vector<TWaiter*>& group, std::string& lastTenant, std::optional<THashLane> only
) {
    const auto eligible = [&](const TWaiter* w) { return only ? w->Lane == *only : w->Lane != THashLane::hlDoubtful; };
    // The next tenant in name order after the one served last, or the first again: the waiting tenants are the
    // server's own, so this goes round them all.
    const std::string* tenant = nullptr;
    const std::string* firstTenant = nullptr;
    for (const TWaiter* w : group) {
        if (!eligible(w)) continue;
        const std::string& name = w->Who.Tenant;
        if (!firstTenant || name < *firstTenant) firstTenant = &name;
        if (name > lastTenant && (!tenant || name < *tenant)) tenant = &name;
    }
    if (!tenant) tenant = firstTenant;
    if (!tenant) return nullptr;
    // Within the tenant, the likeliest line first (a known good login does not wait behind many others), and in
    // that line the check that has waited longest, whatever its address: addresses cost an attacker nothing, so
    // going round them in any order of theirs lets fresh ones cut in. The places they hold are balanced in
    // MakeRoom instead.
    int best = Doubt(THashLane::hlDoubtful);
    for (const TWaiter* w : group)
        if (eligible(w) && w->Who.Tenant == *tenant) best = std::min(best, Doubt(w->Lane));
    const auto chosen = std::find_if(group.begin(), group.end(), [&](const TWaiter* w) {
        return eligible(w) && w->Who.Tenant == *tenant && Doubt(w->Lane) == best;
    });  // the group is in order of arrival
    TWaiter* next = *chosen;
    group.erase(chosen);
    lastTenant = next->Who.Tenant;
    return next;
}

THashQueue::TWaiter* THashQueue::Next() {
    const bool changeMayRun = !FNewOnes.empty() && FChanges < FMaxChanges;
    if (changeMayRun && (FChecks.empty() || FSinceChange + 1 >= kChangeTurn)) return TakeTurn(FNewOnes, FNewOnesTurn);
    // Suspect checks have one slot in kSuspectTurn while they wait, doubtful ones one in kDoubtfulTurn (the
    // likelier first when both are due), the likelier lines the rest.
    if (FSinceSuspect + 1 >= kSuspectTurn)
        if (TWaiter* w = TakeTurn(FChecks, FSuspectTurn, THashLane::hlSuspect)) return w;
    if (FSinceDoubtful + 1 >= kDoubtfulTurn)
        if (TWaiter* w = TakeTurn(FChecks, FDoubtfulTurn, THashLane::hlDoubtful)) return w;
    if (TWaiter* w = TakeTurn(FChecks, FChecksTurn)) return w;
    return TakeTurn(FChecks, FDoubtfulTurn, THashLane::hlDoubtful);
}

void THashQueue::Grant(TWaiter* w) {
    Served(*w);
    w->Granted = true;
    w->Wake.notify_one();  // under the lock: the waiter's stack frame lives until it sees Granted
}

void THashQueue::Release(THashLane lane) {
    std::vector<std::function<void()>> turns;
    {
        const std::lock_guard lock(FLock);
        if (lane == THashLane::hlChange && FChanges > 0) --FChanges;
        TWaiter* next = FFree >= 0 ? Next() : nullptr;  // a slot taken away by FitRequestThreads is not handed on
        if (next) {
            Grant(next);
            turns = HoldFreePlaces();  // its place is free
        } else {
            ++FFree;
        }
    }
    CallTurns(turns);
}

size_t THashQueue::Waiting() {
    const std::lock_guard lock(FLock);
    return FChecks.size() + FNewOnes.size();
}

std::string Sha256Digest(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Falha ao calcular resumo");
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string CriptografarSenha(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("Falha ao calcular MD5");
    static constexpr char kHexLower[] = "0123456789abcdef";
    std::string out(2 * len, '0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kHexLower[md[i] >> 4];
        out[2 * i + 1] = kHexLower[md[i] & 15];
    }
    return out;
}

std::string HashPassword(std::string_view password, const THashRequester& who) {
    const auto ate = std::chrono::steady_clock::now() + kCheckWait;
    const THashSlot slot(who, ate);
    // Refused before its wait ended: the lane's places were taken by other new passwords.
    if (!slot.Taken())
        throw TCheckNotMade(std::string(std::chrono::steady_clock::now() < ate ? kTrocasOcupadas : kServidorOcupado));
    return ArgonHash(TrimCopy(password));
}

std::optional<std::string> HashPasswordIfFree(std::string_view password) {
    const THashSlot slot({}, std::chrono::steady_clock::now());
    if (!slot.Taken()) return std::nullopt;
    return ArgonHash(TrimCopy(password));
}

bool LooksLikeMd5Digest(std::string_view stored) {
    const std::string s = TrimCopy(stored);
    if (s.size() != 32) return false;
    for (const char c : s)
        if (!IsHex(c)) return false;
    return true;
}

bool LooksLikeArgon2(std::string_view stored) {
    return TrimCopy(stored).starts_with("$argon2");
}

namespace {
std::atomic<uint64_t> GArgon2Verifications{0};

const std::string& DummyHash();

// Whether a readable stored form costs less than the server's own: memory or passes below its limits.
bool CheaperThanOurs(const std::string& stored) {
    const auto parameter = [&](std::string_view name) -> unsigned long long {
        const size_t at = stored.find(name);
        return at == std::string::npos ? 0 : std::strtoull(stored.c_str() + at + name.size(), nullptr, 10);
    };
    return parameter("$m=") * 1024 < OurHashMemory() || parameter(",t=") < OurHashPasses();
}

// A stored form libsodium cannot read (a damaged or foreign row) would fail before hashing anything: the dummy is
// verified instead, so it costs what a real check costs. A readable form with cheaper parameters that fails is
// followed by a check against the dummy, so a failure never answers sooner than the server's own form would.
bool VerifyArgon2(const std::string& stored, std::string_view pass) {
    EnsureSodium();
    const int rehash = crypto_pwhash_str_needs_rehash(stored.c_str(), OurHashPasses(), OurHashMemory());
    const bool legivel = rehash >= 0;
    const std::string& alvo = legivel ? stored : DummyHash();
    const THashSlot slot;
    GArgon2Verifications.fetch_add(1, std::memory_order_relaxed);
    const bool ok = crypto_pwhash_str_verify(alvo.c_str(), pass.data(), pass.size()) == 0 && legivel;
    if (!ok && rehash > 0 && CheaperThanOurs(stored)) {
        GArgon2Verifications.fetch_add(1, std::memory_order_relaxed);
        // Spent only for its cost; the answer is already known.
        [[maybe_unused]] const int custo = crypto_pwhash_str_verify(DummyHash().c_str(), pass.data(), pass.size());
    }
    return ok;
}

// Made once, from random bytes nobody knows, with the limits of every stored hash.
const std::string& DummyHash() {
    static const std::string hash = [] {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Falha ao gerar valor aleatório");
        return ArgonHash(CriptografarSenha(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
    }();
    return hash;
}
}  // namespace

void PreparePasswordChecks() {
    (void)DummyHash();
}

uint64_t Argon2Verifications() {
    return GArgon2Verifications.load(std::memory_order_relaxed);
}

void VerifyAgainstDummy(std::string_view typed) {
    const std::string pass = TrimCopy(typed);
    (void)VerifyArgon2(DummyHash(), pass.empty() ? std::string_view("-") : std::string_view(pass));
}

TPasswordCheck VerifyPassword(std::string_view typed, std::string_view stored) {
    const std::string pass = TrimCopy(typed);
    const std::string st = TrimCopy(stored);
    if (st.empty() || pass.empty()) {
        VerifyAgainstDummy(typed);
        return {};
    }
    if (LooksLikeArgon2(st)) {
        if (!VerifyArgon2(st, pass)) return {};
        // Rewritten when it costs less than ours, or is of another kind; a dearer one (made before the cost was
        // lowered) is kept.
        const bool differs = crypto_pwhash_str_needs_rehash(st.c_str(), OurHashPasses(), OurHashMemory()) != 0;
        return {true, differs && (!st.starts_with("$argon2id$") || CheaperThanOurs(st))};
    }
    VerifyAgainstDummy(pass);  // the legacy forms cost what the strong one costs
    if (LooksLikeMd5Digest(st)) {
        const std::string want = ToLowerAscii(st);
        const std::string got = CriptografarSenha(pass);
        return {CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0, true};
    }
    // Compared without regard to A-Z case, but rewritten only from the exact text: a hash of a typed variant
    // would stop the stored spelling from working.
    const bool ok = ConstantTimeEquals(ToLowerAscii(st), ToLowerAscii(pass));
    return {ok, ok && ConstantTimeEquals(st, pass)};
}

std::string MensagemServidorOcupado() {
    return std::string(kServidorOcupado);
}
