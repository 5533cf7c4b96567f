#include "core/uPasswordHash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/uLoginThrottle.hpp"
#include "core/uplatform.hpp"

namespace {

void EnsureSodium() {
    static const bool ready = sodium_init() >= 0;  // thread-safe once; later calls return 1
    if (!ready) throw std::runtime_error("Falha ao iniciar a biblioteca de criptografia");
}

// A check that waited this long gives up: its client's connection is closed soon after.
constexpr std::chrono::seconds kCheckWait{10};
// A new password waits this long at most for its lane, then is refused with a "try again".
constexpr std::chrono::seconds kChangeWait{3};
constexpr std::string_view kTrocasOcupadas =
    "Muitas trocas de senha em andamento no servidor. Tente novamente em alguns segundos.";

// A slot for one hash. A check is bounded and is not made for a client that has gone: neither before it queues nor
// when its turn comes.
class THashSlot {
public:
    // A password check, in the line the throttle gave this request's try.
    THashSlot() : FLane(TLoginOrigem::Faixa()) {
        if (TLoginOrigem::ClienteSaiu()) throw TCheckNotMade("cliente desconectado");
        const auto ate = std::chrono::steady_clock::now() + kCheckWait;
        if (!PasswordHashQueue().Acquire(FLane, TLoginOrigem::ChaveDaFaixa(), ate))
            throw TCheckNotMade(MensagemAguarde(std::chrono::seconds(1)));
        if (TLoginOrigem::ClienteSaiu()) {
            PasswordHashQueue().Release(FLane);
            throw TCheckNotMade("cliente desconectado");
        }
    }
    // A new password, waiting until `until` at most; Taken() says whether it got its slot.
    explicit THashSlot(THashQueue::TDeadline until)
        : FLane(THashLane::hlChange), FTaken(PasswordHashQueue().Acquire(FLane, {}, until)) {}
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
    if (crypto_pwhash_str(
            out, trimmed.data(), trimmed.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE
        ) != 0)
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
    : FFree(slots), FMaxWaiting(maxWaiting), FMaxChanges(std::max<size_t>(maxChanges, 1)) {}

bool THashQueue::Acquire(THashLane lane, std::string_view key, TDeadline until) {
    std::unique_lock lock(FLock);
    const bool change = lane == THashLane::hlChange;
    if (lane == THashLane::hlKnownGood) {
        const std::deque<TWaiter*>& conhecidas = Lane(lane);
        const bool mesmaChave =
            std::any_of(conhecidas.begin(), conhecidas.end(), [&](const TWaiter* w) { return w->Key == key; });
        if (key.empty() || mesmaChave || conhecidas.size() >= FMaxWaiting) lane = THashLane::hlCheck;
    }
    if (FFree > 0 && (!change || FChanges < FMaxChanges)) {
        --FFree;
        if (change) ++FChanges;
        return true;
    }
    const size_t checagens = Lane(THashLane::hlCheck).size() + Lane(THashLane::hlDoubtful).size();
    if (change) {
        if (Lane(lane).size() >= FMaxChanges) return false;
    } else if (lane != THashLane::hlKnownGood && checagens >= FMaxWaiting) {
        std::deque<TWaiter*>& duvidosas = Lane(THashLane::hlDoubtful);
        if (lane != THashLane::hlCheck || duvidosas.empty()) return false;
        TWaiter* tirada = duvidosas.back();  // the latest doubtful check gives its place up
        duvidosas.pop_back();
        tirada->Refused = true;
        tirada->Wake.notify_one();
    }
    TWaiter me;
    me.Key = std::string(key);
    std::deque<TWaiter*>& fila = Lane(lane);
    fila.push_back(&me);
    if (!me.Wake.wait_until(lock, until, [&] { return me.Granted || me.Refused; })) {
        fila.erase(std::find(fila.begin(), fila.end(), &me));
        return false;
    }
    return me.Granted;
}

THashQueue::TWaiter* THashQueue::Next() {
    for (const THashLane lane :
         {THashLane::hlKnownGood, THashLane::hlCheck, THashLane::hlChange, THashLane::hlDoubtful}) {
        std::deque<TWaiter*>& fila = Lane(lane);
        if (fila.empty() || (lane == THashLane::hlChange && FChanges >= FMaxChanges)) continue;
        TWaiter* next = fila.front();
        fila.pop_front();
        if (lane == THashLane::hlChange) ++FChanges;
        return next;
    }
    return nullptr;
}

void THashQueue::Release(THashLane lane) {
    const std::lock_guard lock(FLock);
    if (lane == THashLane::hlChange && FChanges > 0) --FChanges;
    TWaiter* next = Next();
    if (!next) {
        ++FFree;
        return;
    }
    next->Granted = true;
    next->Wake.notify_one();  // under the lock: the waiter's stack frame lives until it sees Granted
}

size_t THashQueue::Waiting() {
    const std::lock_guard lock(FLock);
    size_t n = 0;
    for (const auto& fila : FLanes) n += fila.size();
    return n;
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

std::string HashPassword(std::string_view password) {
    const THashSlot slot(std::chrono::steady_clock::now() + kChangeWait);
    if (!slot.Taken()) throw TCheckNotMade(std::string(kTrocasOcupadas));
    return ArgonHash(TrimCopy(password));
}

std::optional<std::string> HashPasswordIfFree(std::string_view password) {
    const THashSlot slot(std::chrono::steady_clock::now());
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
    return parameter("$m=") * 1024 < crypto_pwhash_MEMLIMIT_INTERACTIVE ||
           parameter(",t=") < crypto_pwhash_OPSLIMIT_INTERACTIVE;
}

// A stored form libsodium cannot read (a damaged or foreign row) would fail before hashing anything: the dummy is
// verified instead, so it costs what a real check costs. A readable form with cheaper parameters that fails is
// followed by a check against the dummy, so a failure never answers sooner than the server's own form would.
bool VerifyArgon2(const std::string& stored, std::string_view pass) {
    EnsureSodium();
    const int rehash = crypto_pwhash_str_needs_rehash(
        stored.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE
    );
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
        const bool weaker = crypto_pwhash_str_needs_rehash(
                                st.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE
                            ) != 0;
        return {true, weaker};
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
