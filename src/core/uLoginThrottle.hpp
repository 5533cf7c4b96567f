#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/uPasswordHash.hpp"
#include "core/uplatform.hpp"

// Who tries a password: the user the database would log in (its code, or the login as the database folds it when
// no user has it), never a spelling, and the client's address (keyed as NormalizarEndereco gives it).
struct TLoginKey {
    std::string Subject;
    std::string Address;
};

// Failed password checks slow down further tries. Three limits, all answered at once with how long to wait (no
// thread waits out a delay):
// - per login and address: the first two failures cost nothing (a typo), after n > 2 the next try waits
//   min(250 ms x 2^(n-3), 4 s) from the last failure; a success forgets them. An attacker elsewhere never touches
//   the real user's key.
// - per tenant and address, whatever login of the tenant it names (known or not, any form of login): failures fill
//   a bucket of 10 that drains one a second, so one address cannot buy more checks than that by naming a new login
//   each time; another tenant's failures there hold none of this tenant's users. Naming tenants buys little: the
//   address's failures whatever the tenant fill a bucket of 30 that drains three a second. Only failures that name a
//   tenant's users fill that one: a database role's password (the older form, whose database may be made up at no
//   cost to the client) fills a bucket of 10 of the address's own, draining one a second, whatever database it
//   names, and a user known good from the address spends its free failures outside it; so neither made-up
//   databases nor one tenant's own staff hold another tenant's first logins from the address.
//   Successes do not fill it, and a try in flight counts in it only where it is likely to fail (a login nobody
//   has, a login whose last try from this address failed, or an address whose failures not yet drained are more
//   than the free failures): an office behind one address logs its staff in at once, a colleague's typo or two
//   before them included. A user who logged in lately from the address and has not failed from it
//   since more than its free failures is not held by it: one address may be many people's (a portal back end, an
//   office), and one of them failing, or guessing another's password, does not shut the others out.
// - per login from any address, ten times the per-login-and-address rate: failures fill a bucket of 30 that
//   drains one every 400 ms. It bounds a guess spread over many addresses; a single address never reaches it. A
//   success does not empty it, or each login of the real user would hand out another 30 guesses. It slows only
//   addresses that failed lately more often than their free failures: one with at most two failures in the last
//   hour (a typo is not a guess), or with a success of this login in the last day, is never refused by it, so
//   attackers elsewhere cannot shut the real user out. Past a full bucket such an address tries one at a time,
//   so each fresh address gets its free failures and then its own limit, in parallel as in a row. Their failures
//   fill it no further than full, and while it is full the addresses it holds share one try per drain step (the
//   first a step after it was found full), and an office whose typos put it past its free failures is slowed,
//   never shut out. While it is full, an address that has not tried the login before is not checked: it is noted
//   and told to wait a second; coming back from the same address (a person tries again, a guesser with a fresh
//   address each time never does) it is checked as any address within its free failures. So a guess from
//   ever-fresh addresses gets no more checks than the bucket drains, and the real user's second try from a new
//   address gets a check at once. While the bucket holds more than the free failures, the first try from an
//   address not noted gives its place in the queue of hashes up first (hlSuspect).
// A password check's place in the queue of hashes follows how likely it is the real user's: a login that succeeded
// lately from this address with no failure since is the last to give its place up; a login nobody has, or one whose
// last try from this address failed (beyond the free failures of one that logged in lately), the first.
// Tries in flight count as failures until they end: while a try of a key is being checked, another try of that
// key goes ahead only when the one under way failing would still leave no delay; otherwise it is busy, and waits
// for its turn (the TCP host parks the request, holding no thread, and runs it again when the try under way ends)
// or is refused; the requests parked on a key are woken one at a time. So parallel connections get no more checks than
// one connection trying again and again.
class TLoginThrottle {
public:
    static constexpr int kFalhasLivres = 2;
    static constexpr std::chrono::milliseconds kPrimeiroAtraso{250};
    static constexpr std::chrono::milliseconds kAtrasoMaximo{4000};
    static constexpr int kFatorPorLogin = 10;
    static constexpr int kRajadaPorLogin = kFatorPorLogin * (kFalhasLivres + 1);
    static constexpr std::chrono::milliseconds kEscoamentoPorLogin = kAtrasoMaximo / kFatorPorLogin;
    static constexpr int kRajadaPorEndereco = 10;
    static constexpr std::chrono::milliseconds kEscoamentoPorEndereco{1000};
    // One address's failures whatever the tenant: three tenants' worth.
    static constexpr int kTenantsPorEndereco = 3;
    static constexpr int kRajadaPorEnderecoTodos = kTenantsPorEndereco * kRajadaPorEndereco;
    static constexpr std::chrono::milliseconds kEscoamentoPorEnderecoTodos =
        kEscoamentoPorEndereco / kTenantsPorEndereco;
    static constexpr std::chrono::hours kFalhaRecente{1};
    // Failures of a tenant's logins from one address, whatever login: past the free failures, its checks are
    // suspect (they give their places in the queue of hashes up first).
    static constexpr std::chrono::milliseconds kEscoamentoSuspeita{30000};
    static constexpr std::chrono::hours kSucessoRecente{24};
    static constexpr size_t kMaxChaves = 10000;   // per map; the oldest keys are forgotten beyond this
    static constexpr size_t kMaxAguardando = 16;  // requests parked on one key; more are refused
    // Addresses noted by a full per-login bucket: how long the first is told to wait, how long a note holds, and
    // how many notes are kept (the oldest go first; a flood must bring this many addresses within the time a
    // person takes to try again to push a note out).
    static constexpr std::chrono::milliseconds kVolta{1000};
    static constexpr std::chrono::minutes kNotaValida{10};
    static constexpr size_t kMaxNotas = 65536;
    // New passwords set by one user, and by the users of one tenant from one address: 10 at once, then one every
    // 6 s.
    static constexpr int kRajadaTrocas = 10;
    static constexpr std::chrono::milliseconds kEscoamentoTrocas{6000};

    enum class TResultado { trAdmitida, trEspera, trOcupada };

    // One try. Admitted, it counts as in flight until it ends: Falhou, Sucesso, or neither (the check did not
    // happen: a refusal before it, an error), which its destructor records.
    class TTentativa {
    public:
        TTentativa() = default;
        TTentativa(TTentativa&& o) noexcept;
        TTentativa& operator=(TTentativa&& o) noexcept;
        TTentativa(const TTentativa&) = delete;
        TTentativa& operator=(const TTentativa&) = delete;
        ~TTentativa();

        TResultado Resultado() const { return FResultado; }
        bool Admitida() const { return FResultado == TResultado::trAdmitida; }
        // Not admitted: how long to wait (an estimate while busy).
        std::chrono::milliseconds Espera() const { return FEspera; }
        const TLoginKey& Chave() const { return FChave; }
        // Admitted: the line its password check waits in, and the key that keeps a known good line to one per
        // subject.
        THashLane Faixa() const { return FFaixa; }
        const std::string& Resumo() const { return FResumo; }
        void Falhou();
        void Sucesso();

    private:
        friend class TLoginThrottle;
        TLoginThrottle* FDono = nullptr;  // set while admitted and not ended
        TLoginKey FChave;
        std::string FResumo;  // the subject's digest, the throttle's key for it
        TResultado FResultado = TResultado::trEspera;
        std::chrono::milliseconds FEspera{0};
        THashLane FFaixa = THashLane::hlCheck;
        bool FNoEndereco = false;   // counted in flight in the address's bucket
        bool FForaDoTodos = false;  // its failure does not count in the address's bucket of all tenants
    };

    explicit TLoginThrottle(TClock clock = SystemNow);

    // `desconhecido`: the subject is a login nobody has (its check is a likely failure).
    TTentativa Tentar(const TLoginKey& key, bool desconhecido = false);

    // The key ChaveDoLugarDeHash() stands for a place in the queue of hashes (THashQueue::Park): tvLivre then says a
    // place is held for the request, which runs again at once, and PassarVez gives back a place held for a request
    // that did not take it.
    enum class TVez { tvAguardando, tvLivre, tvCheia };
    // tvAguardando: `vez` is called once, when the key is no longer busy, on the thread that ends a try of the key
    // or passes the turn on: one parked request at a time, in order of arrival, so a request is run again only when
    // it may go ahead. tvLivre: it is not busy now (try again at once). tvCheia: too many requests wait on it
    // already.
    // `bilhete` names a request parked for a place in the queue of hashes (THashQueue::Unpark).
    // `bilhete` (not 0) names the parked request for Desistir.
    TVez AguardarVez(const TLoginKey& key, std::function<void()> vez, uint64_t bilhete = 0);
    // A request parked on `key` as `bilhete` waited long enough and leaves the line to be answered as refused: true
    // when it was still parked (its turn is never called then), false when its turn came first.
    bool Desistir(const TLoginKey& key, uint64_t bilhete);
    // A request that parked on the key is done (answered, or its client gone): the next parked one, if the key is
    // not busy, has its turn.
    void PassarVez(const TLoginKey& key);

    // A new password set by the user `key.Subject` from `key.Address`: zero, and counted, when neither the user
    // nor the users of its tenant at that address have set too many lately; otherwise how long to wait.
    std::chrono::milliseconds Trocar(const TLoginKey& key);
    // A counted new password was not set for a cause of the server's (it was too busy): it costs nothing.
    void DevolverTroca(const TLoginKey& key);

    // Tests move time by hand.
    void DefinirRelogio(TClock clock);

    // The delay after n failures of one login and address.
    static std::chrono::milliseconds Atraso(int falhas);

    // Bytes of the keys held now. Subjects are kept as fixed-size digests, so a login of any length costs the
    // same: an unknown over-long login cannot grow the server.
    size_t BytesDasChaves();

private:
    enum class TFim { tfNenhum, tfFalha, tfSucesso };
    struct TPorEndereco {
        int Falhas = 0;
        int EmCurso = 0;
        TSystemTime Liberado{};  // no try before this
        TSystemTime Sucesso{};   // the last success from this address
        struct TAguardando {
            uint64_t Bilhete = 0;
            std::function<void()> Vez;
        };
        std::vector<TAguardando> Aguardando;
    };
    // Failures that drain at a steady rate: the per-login and the per-address buckets.
    struct TBalde {
        double Nivel = 0;  // failures not yet drained, as of Em
        TSystemTime Em{};
        int EmCurso = 0;
        TSystemTime Turno{};  // per login, while full: the next try of an address it holds
    };
    using TBaldes = std::unordered_map<std::string, TBalde>;
    static std::vector<std::string> ChavesDeTroca(const TLoginKey& key);
    void Terminar(const TTentativa& t, TFim fim);
    static bool Ocupada(const TPorEndereco& e);
    // Called with FLock held: the turn of the oldest request parked on the key, taken off it; empty while the key
    // is busy or none is parked.
    static std::function<void()> ProximaVez(TPorEndereco& e);
    static bool ForaDoLimitePorLogin(const TPorEndereco& e, TSystemTime now);
    static double Escoado(const TBalde& b, TSystemTime now, std::chrono::milliseconds escoamento);
    // How long until a bucket of `rajada` has room for one more try; zero when it has room now.
    static std::chrono::milliseconds EsperaDoBalde(
        const TBaldes& baldes,
        const std::string& chave,
        TSystemTime now,
        int rajada,
        std::chrono::milliseconds escoamento
    );
    static void Ocupar(
        TBaldes& baldes, const std::string& chave, TSystemTime now, std::chrono::milliseconds escoamento
    );
    // A try ends: a failure fills the bucket, one counted in flight (`emCurso`) leaves it.
    static void Liberar(
        TBaldes& baldes,
        const std::string& chave,
        TSystemTime now,
        std::chrono::milliseconds escoamento,
        bool falhou,
        bool emCurso = true,
        double teto = std::numeric_limits<double>::infinity()
    );
    // Called with FLock held.
    void PodarEnderecos(TSystemTime now);
    static void PodarBaldes(TBaldes& baldes, TSystemTime now, std::chrono::milliseconds escoamento);
    // Called with FLock held: notes an address a full per-login bucket did not check.
    void Anotar(const std::string& chave, TSystemTime now);

    TSystemTime Agora();

    std::mutex FLock;  // guards FClock and the maps
    TClock FClock;
    std::unordered_map<std::string, TPorEndereco> FEnderecos;  // by subject digest and address
    TBaldes FLogins;                                           // by subject digest
    TBaldes FHosts;                                            // by tenant and address, whatever the subject
    TBaldes FHostsTodos;                                       // by address, whatever the tenant
    TBaldes FPapeis;                                           // database roles' passwords, by address
    TBaldes FTrocas;     // new passwords, by the digest of who sets them and by its tenant and address
    TBaldes FSuspeitas;  // failures by tenant and address, drained slowly
    // Addresses a full per-login bucket noted (by subject digest and address), and their order of noting.
    std::unordered_map<std::string, TSystemTime> FNotas;
    std::deque<std::string> FOrdemNotas;
};

// The client's address as one key per host: an IPv4-mapped IPv6 address is its IPv4 one, "::1" is 127.0.0.1, and an
// IPv6 address stands for its /64 (one host's usual share); other text is kept as it is.
std::string NormalizarEndereco(std::string_view address);
// Whether a text is an IPv4 or IPv6 address literal (no zone, no port, no name).
bool EhEnderecoIp(std::string_view texto);

// The process-wide throttle of password checks.
TLoginThrottle& LoginThrottle();

// The request this thread serves: its client's address, whether its connection can hold it until its turn, and
// how to tell that its client has gone. Set by the TCP host around each request; a request without one
// (in-process callers) has an empty address, is answered instead of parked, and is not limited per address.
class TLoginOrigem {
public:
    // `lugarGuardado`: the request runs again after parking for a place in the queue of hashes, and that place is
    // held for it; its first check takes it, and if none does, it is given back when the request ends.
    // `responderAte`: when the request must be answered by (its connection is closed then): a check does not wait
    // for a hash slot past a second before it.
    TLoginOrigem(
        std::string address,
        bool podeAguardar,
        std::function<bool()> clienteSaiu = {},
        bool lugarGuardado = false,
        std::chrono::steady_clock::time_point responderAte = std::chrono::steady_clock::time_point::max()
    );
    ~TLoginOrigem();
    TLoginOrigem(const TLoginOrigem&) = delete;
    TLoginOrigem& operator=(const TLoginOrigem&) = delete;

    static const std::string& Endereco();
    // The request's client has gone: its answer reaches nobody, so no password is checked for it.
    static bool ClienteSaiu();
    // The key a try of this request found busy, for the host to park the request on; taken once.
    static std::optional<TLoginKey> TomarVez();
    // A check found no place in the queue of hashes: on a connection that can wait, the request is marked to be
    // parked for one (TomarVez then gives ChaveDoLugarDeHash()).
    static void AguardarLugar();
    // Whether a place is held for this request's check; taken once.
    static bool TomarLugar();
    // The line this request's password checks wait in, and who waits there (hlCheck and nobody before a try is
    // admitted).
    static THashLane Faixa();
    static const THashRequester& Requerente();
    static std::chrono::steady_clock::time_point ResponderAte();
};

// The key of a request parked for a place in the queue of hashes (no subject is empty).
TLoginKey ChaveDoLugarDeHash();
bool EhLugarDeHash(const TLoginKey& key);

// A try of a password check by the subject from this request's address. Busy on a connection that can wait, the
// request is marked to be parked (its answer, the refusal, is then never sent).
// The check that follows waits in the line the try gives (THashLane).
// `endereco`, when given, stands for the request's address: the end client's, named by a trusted relay (a portal
// back end through which many customers arrive).
TLoginThrottle::TTentativa TentarSenha(
    const std::string& subject, bool desconhecido = false, const std::optional<std::string>& endereco = std::nullopt
);

// The Argon2id form of a new password set by the user `autor` (as a throttle subject) from this request's address.
// Throws TCheckNotMade, answered as it stands, when that user or address sets too many, or when the server is busy
// hashing others.
std::string HashNovaSenha(const std::string& autor, std::string_view senha);

// The tenant a throttle subject ("kind:tenant:...") belongs to.
std::string TenantDoSujeito(std::string_view subject);

// The answer to a wrong password and to a login nobody has alike, on every password road: the text tells no more
// than the timing does which logins exist (the log line keeps the cause).
inline constexpr std::string_view kCredenciaisInvalidas = "Usuário ou senha inválidos";

// The answer to a refused try ("Muitas tentativas de login. Aguarde n s e tente novamente.").
std::string MensagemAguarde(std::chrono::milliseconds espera);
// The answer to a check that found no hash slot in time.
std::string MensagemServidorOcupado();
// The answer to a line of a connection not logged in that no request thread took before its close: the threads
// were all running other requests (no password was being waited for).
inline constexpr std::string_view kRequisicoesOcupadas =
    "O servidor está ocupado com outras requisições. Tente novamente em alguns segundos.";
