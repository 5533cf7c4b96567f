#include "core/uLoginThrottle.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/uPasswordHash.hpp"

namespace {
std::string ChaveEndereco(const std::string& resumo, const std::string& address) {
    std::string chave = resumo;  // fixed length: the address starts right after it
    chave += NormalizarEndereco(address);
    return chave;
}

std::chrono::milliseconds Milissegundos(TSystemTime::duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The tenant's and the address's: what one tenant's failures there say nothing of another's users.
std::string ChaveDoHost(std::string_view subject, const std::string& host) {
    return Sha256Digest(TenantDoSujeito(subject)) + host;
}

// A database role's password (the older login form): its database may be one nobody has, so it proves no tenant.
bool DeUmPapel(std::string_view subject) {
    return subject.starts_with("papel:");
}

// Whole seconds to tell a client, rounded up, at least one.
int64_t SegundosInteiros(std::chrono::milliseconds espera) {
    return std::max<int64_t>(1, (espera.count() + 999) / 1000);
}
}  // namespace

std::string NormalizarEndereco(std::string_view address) {
    std::string texto(address.substr(0, address.find('%')));  // a zone names the interface, not the host
    std::array<unsigned char, 16> bytes{};
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, texto.c_str(), bytes.data()) == 1)
        return inet_ntop(AF_INET, bytes.data(), out, sizeof out) ? std::string(out) : texto;
    if (inet_pton(AF_INET6, texto.c_str(), bytes.data()) != 1) return std::string(address);
    static constexpr std::array<unsigned char, 12> kMapeado{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback) return "127.0.0.1";
    if (std::memcmp(bytes.data(), kMapeado.data(), kMapeado.size()) == 0)
        return inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out) ? std::string(out) : texto;
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return inet_ntop(AF_INET6, bytes.data(), out, sizeof out) ? std::string(out) + "/64" : texto;
}

bool EhEnderecoIp(std::string_view texto) {
    const std::string t(texto);
    std::array<unsigned char, 16> bytes{};
    return t.size() < INET6_ADDRSTRLEN &&
           (inet_pton(AF_INET, t.c_str(), bytes.data()) == 1 || inet_pton(AF_INET6, t.c_str(), bytes.data()) == 1);
}

TLoginThrottle::TTentativa::TTentativa(TTentativa&& o) noexcept
    : FDono(std::exchange(o.FDono, nullptr)),
      FChave(std::move(o.FChave)),
      FResumo(std::move(o.FResumo)),
      FResultado(o.FResultado),
      FEspera(o.FEspera),
      FFaixa(o.FFaixa),
      FNoEndereco(o.FNoEndereco),
      FForaDoTodos(o.FForaDoTodos) {}

TLoginThrottle::TTentativa& TLoginThrottle::TTentativa::operator=(TTentativa&& o) noexcept {
    if (this != &o) {
        if (FDono) FDono->Terminar(*this, TFim::tfNenhum);
        FDono = std::exchange(o.FDono, nullptr);
        FChave = std::move(o.FChave);
        FResumo = std::move(o.FResumo);
        FResultado = o.FResultado;
        FEspera = o.FEspera;
        FFaixa = o.FFaixa;
        FNoEndereco = o.FNoEndereco;
        FForaDoTodos = o.FForaDoTodos;
    }
    return *this;
}

TLoginThrottle::TTentativa::~TTentativa() {
    if (FDono) FDono->Terminar(*this, TFim::tfNenhum);
}

void TLoginThrottle::TTentativa::Falhou() {
    if (TLoginThrottle* dono = std::exchange(FDono, nullptr)) dono->Terminar(*this, TFim::tfFalha);
}

void TLoginThrottle::TTentativa::Sucesso() {
    if (TLoginThrottle* dono = std::exchange(FDono, nullptr)) dono->Terminar(*this, TFim::tfSucesso);
}

TLoginThrottle::TLoginThrottle(TClock clock) : FClock(std::move(clock)) {}

void TLoginThrottle::DefinirRelogio(TClock clock) {
    const std::lock_guard lock(FLock);
    FClock = std::move(clock);
}

TSystemTime TLoginThrottle::Agora() {
    TClock clock;
    {
        const std::lock_guard lock(FLock);
        clock = FClock;
    }
    return clock();
}

std::chrono::milliseconds TLoginThrottle::Atraso(int falhas) {
    if (falhas <= kFalhasLivres) return std::chrono::milliseconds(0);
    const int dobras = std::min(falhas - kFalhasLivres - 1, 8);  // 250 ms x 2^8 is past the cap already
    return std::min(kPrimeiroAtraso * (int64_t{1} << dobras), kAtrasoMaximo);
}

// Another try now would be checked before those under way end: allowed only while their failing too would
// leave no delay, as trying them one after another would.
bool TLoginThrottle::Ocupada(const TPorEndereco& e) {
    return e.EmCurso > 0 && Atraso(e.Falhas + e.EmCurso).count() > 0;
}

// The per-login cap slows only an address that failed lately more often than its free failures, and has not
// logged this login in lately.
bool TLoginThrottle::ForaDoLimitePorLogin(const TPorEndereco& e, TSystemTime now) {
    const bool falhouHaPouco = e.Falhas > kFalhasLivres && now < e.Liberado + kFalhaRecente;
    const bool entrouHaPouco = e.Sucesso != TSystemTime{} && now < e.Sucesso + kSucessoRecente;
    return !falhouHaPouco || entrouHaPouco;
}

double TLoginThrottle::Escoado(const TBalde& b, TSystemTime now, std::chrono::milliseconds escoamento) {
    if (now <= b.Em) return b.Nivel;
    const double passados = std::chrono::duration<double, std::milli>(now - b.Em).count();
    return std::max(0.0, b.Nivel - passados / static_cast<double>(escoamento.count()));
}

// Tries in flight count as failures: a bucket with room for them all but not one more is full.
std::chrono::milliseconds TLoginThrottle::EsperaDoBalde(
    const TBaldes& baldes, const std::string& chave, TSystemTime now, int rajada, std::chrono::milliseconds escoamento
) {
    const auto ib = baldes.find(chave);
    if (ib == baldes.end()) return std::chrono::milliseconds(0);
    const double unidades = Escoado(ib->second, now, escoamento) + ib->second.EmCurso + 1 - rajada;
    if (unidades <= 0) return std::chrono::milliseconds(0);
    return std::max(
        std::chrono::milliseconds(static_cast<int64_t>(std::ceil(unidades * static_cast<double>(escoamento.count())))),
        std::chrono::milliseconds(1)
    );
}

void TLoginThrottle::Ocupar(
    TBaldes& baldes, const std::string& chave, TSystemTime now, std::chrono::milliseconds escoamento
) {
    TBalde& b = baldes[chave];
    b.Nivel = Escoado(b, now, escoamento);
    b.Em = now;
    ++b.EmCurso;
}

void TLoginThrottle::Liberar(
    TBaldes& baldes,
    const std::string& chave,
    TSystemTime now,
    std::chrono::milliseconds escoamento,
    bool falhou,
    bool emCurso,
    double teto
) {
    auto ib = baldes.find(chave);
    if (ib == baldes.end()) {
        if (!falhou || emCurso) return;
        if (baldes.size() >= kMaxChaves) PodarBaldes(baldes, now, escoamento);
        ib = baldes.emplace(chave, TBalde{}).first;
    }
    TBalde& b = ib->second;
    b.Nivel = std::min(Escoado(b, now, escoamento) + (falhou ? 1 : 0), teto);
    b.Em = now;
    if (emCurso) b.EmCurso = std::max(b.EmCurso - 1, 0);
    if (b.EmCurso == 0 && b.Nivel <= 0) baldes.erase(ib);
}

TLoginThrottle::TTentativa TLoginThrottle::Tentar(const TLoginKey& key, bool desconhecido) {
    const TSystemTime now = Agora();
    TTentativa t;
    t.FChave = key;
    t.FResumo = Sha256Digest(key.Subject);
    const std::string host = NormalizarEndereco(key.Address);
    const std::string chave = t.FResumo + host;
    const std::lock_guard lock(FLock);
    const auto ie = FEnderecos.find(chave);
    if (ie != FEnderecos.end()) {
        const TPorEndereco& e = ie->second;
        if (now < e.Liberado) {
            t.FResultado = TResultado::trEspera;
            t.FEspera = std::max(Milissegundos(e.Liberado - now), std::chrono::milliseconds(1));
            return t;
        }
        if (Ocupada(e)) {
            t.FResultado = TResultado::trOcupada;
            t.FEspera = std::max(Atraso(e.Falhas + e.EmCurso), std::chrono::milliseconds(1));
            return t;
        }
    }
    const bool falhou = ie != FEnderecos.end() && ie->second.Falhas > 0;  // its last try from here failed
    // Logged in lately from here, and failed no more than the free failures since: behind a shared address a
    // stranger's guess, or a typo, does not end it (a success forgets them).
    const bool conhecidaAqui = ie != FEnderecos.end() && ie->second.Falhas <= kFalhasLivres &&
                               ie->second.Sucesso != TSystemTime{} && now < ie->second.Sucesso + kSucessoRecente;
    // An address naming login after login (unknown ones included) is held by its own bucket; a user known good
    // from it is not (one address may be many people's: a portal back end, an office).
    // The bucket is the tenant's at that address (another tenant's failures there hold none of this tenant's
    // users), within a looser one of the address whatever the tenant, so naming tenants buys few more tries.
    const std::string chaveHost = host.empty() ? std::string() : ChaveDoHost(key.Subject, host);
    // The bucket of all tenants counts only failures that name a tenant's users: a role's password names a
    // database that may not exist (it fills a bucket of the address's own instead), and a known good user's free
    // failures are spent outside it, so neither holds another tenant's first logins from the address.
    const bool papel = DeUmPapel(key.Subject);
    t.FForaDoTodos = papel || conhecidaAqui;
    if (!host.empty() && !conhecidaAqui) {
        const auto ih = FHosts.find(chaveHost);
        // Tries in flight count there only where a failure is likely: an address's failures up to a typo's worth
        // do not make its other users' tries likely failures (an office logs its staff in at once right after a
        // colleague mistyped).
        t.FNoEndereco = desconhecido || falhou ||
                        (ih != FHosts.end() && Escoado(ih->second, now, kEscoamentoPorEndereco) > kFalhasLivres);
        t.FEspera = std::max(
            {EsperaDoBalde(FHosts, chaveHost, now, kRajadaPorEndereco, kEscoamentoPorEndereco),
             EsperaDoBalde(FHostsTodos, host, now, kRajadaPorEnderecoTodos, kEscoamentoPorEnderecoTodos),
             papel ? EsperaDoBalde(FPapeis, host, now, kRajadaPorEndereco, kEscoamentoPorEndereco)
                   : std::chrono::milliseconds(0)}
        );
        if (t.FEspera.count() > 0) {
            t.FResultado = TResultado::trEspera;
            return t;
        }
    }
    const std::chrono::milliseconds cheio =
        EsperaDoBalde(FLogins, t.FResumo, now, kRajadaPorLogin, kEscoamentoPorLogin);
    // An address that has not tried the login before, noted or not by a full bucket.
    bool notada = false;
    if (ie == FEnderecos.end() && !host.empty()) {
        const auto in = FNotas.find(chave);
        notada = in != FNotas.end() && now < in->second + kNotaValida;
        if (cheio.count() > 0 && !notada) {
            // A guesser on fresh addresses never comes back from one; a person does.
            Anotar(chave, now);
            t.FResultado = TResultado::trEspera;
            t.FEspera = kVolta;
            return t;
        }
        if (cheio.count() > 0 && now < in->second + kVolta) {
            t.FResultado = TResultado::trEspera;
            t.FEspera = std::max(Milissegundos(in->second + kVolta - now), std::chrono::milliseconds(1));
            return t;
        }
    }
    const auto il = FLogins.find(t.FResumo);
    const double nivelLogin =
        il == FLogins.end() ? 0.0 : Escoado(il->second, now, kEscoamentoPorLogin) + il->second.EmCurso;
    const bool presa = ie != FEnderecos.end() && !ForaDoLimitePorLogin(ie->second, now);  // held by the cap
    if (cheio.count() > 0 && ie != FEnderecos.end()) {
        if (presa) {
            // Fresh addresses fill it too, so it may stay full for as long as they come: the addresses it holds
            // then share one try per drain step, the first a step after it was found full. Slowed, never shut out,
            // and still no more guesses than it drains.
            TBalde& b = FLogins[t.FResumo];
            if (b.Turno == TSystemTime{}) b.Turno = now + kEscoamentoPorLogin;
            if (now < b.Turno) {
                t.FResultado = TResultado::trEspera;
                t.FEspera = std::max(Milissegundos(b.Turno - now), std::chrono::milliseconds(1));
                return t;
            }
        }
        if (ie->second.EmCurso > 0) {  // past a full bucket an address tries one at a time
            t.FResultado = TResultado::trOcupada;
            t.FEspera = kEscoamentoPorLogin;
            return t;
        }
    }
    if (ie == FEnderecos.end() && FEnderecos.size() >= kMaxChaves) PodarEnderecos(now);
    if (!FLogins.contains(t.FResumo) && FLogins.size() >= kMaxChaves) PodarBaldes(FLogins, now, kEscoamentoPorLogin);
    if (!host.empty() && !FHosts.contains(chaveHost) && FHosts.size() >= kMaxChaves)
        PodarBaldes(FHosts, now, kEscoamentoPorEndereco);
    if (!host.empty() && !FHostsTodos.contains(host) && FHostsTodos.size() >= kMaxChaves)
        PodarBaldes(FHostsTodos, now, kEscoamentoPorEnderecoTodos);
    if (papel && !host.empty() && !FPapeis.contains(host) && FPapeis.size() >= kMaxChaves)
        PodarBaldes(FPapeis, now, kEscoamentoPorEndereco);
    TPorEndereco& e = FEnderecos[chave];
    ++e.EmCurso;
    Ocupar(FLogins, t.FResumo, now, kEscoamentoPorLogin);
    if (presa) FLogins[t.FResumo].Turno = now + kEscoamentoPorLogin;  // with room or at its turn: the next a step on
    if (t.FNoEndereco) {
        Ocupar(FHosts, chaveHost, now, kEscoamentoPorEndereco);
        Ocupar(papel ? FPapeis : FHostsTodos, host, now, papel ? kEscoamentoPorEndereco : kEscoamentoPorEnderecoTodos);
    }
    t.FFaixa = desconhecido               ? THashLane::hlDoubtful
               : conhecidaAqui && !falhou ? THashLane::hlKnownGood
               : conhecidaAqui || !falhou ? THashLane::hlCheck
                                          : THashLane::hlDoubtful;
    // A check from an address of the tenant that failed more than a typo's worth lately gives its place up to
    // others first; a known good login there does not.
    if (t.FFaixa == THashLane::hlCheck && !host.empty()) {
        const auto is = FSuspeitas.find(chaveHost);
        if (is != FSuspeitas.end() && Escoado(is->second, now, kEscoamentoSuspeita) > kFalhasLivres)
            t.FFaixa = THashLane::hlSuspect;
        // A login being guessed from many addresses: a first try from one not noted is likelier the guess's.
        if (ie == FEnderecos.end() && !notada && nivelLogin > kFalhasLivres) t.FFaixa = THashLane::hlSuspect;
    }
    t.FEspera = std::chrono::milliseconds(0);
    t.FResultado = TResultado::trAdmitida;
    t.FDono = this;
    return t;
}

void TLoginThrottle::Terminar(const TTentativa& t, TFim fim) {
    const TSystemTime now = Agora();
    const TLoginKey& key = t.FChave;
    const std::string& resumo = t.FResumo;
    const std::string host = NormalizarEndereco(key.Address);
    const std::string chaveHost = host.empty() ? std::string() : ChaveDoHost(key.Subject, host);
    const bool falhou = fim == TFim::tfFalha;
    std::vector<std::function<void()>> acordar;
    {
        const std::lock_guard lock(FLock);
        // Failures past a full bucket add no debt: fresh addresses, which it does not hold, fill it as fast as
        // they come, and those it holds take turns anyway.
        Liberar(FLogins, resumo, now, kEscoamentoPorLogin, falhou, true, kRajadaPorLogin);
        if (!host.empty()) {
            Liberar(FHosts, chaveHost, now, kEscoamentoPorEndereco, falhou, t.FNoEndereco);
            if (DeUmPapel(key.Subject))
                Liberar(FPapeis, host, now, kEscoamentoPorEndereco, falhou, t.FNoEndereco);
            else
                Liberar(FHostsTodos, host, now, kEscoamentoPorEnderecoTodos, falhou && !t.FForaDoTodos, t.FNoEndereco);
            if (fim == TFim::tfFalha) Liberar(FSuspeitas, chaveHost, now, kEscoamentoSuspeita, true, false);
        }
        const auto ie = FEnderecos.find(resumo + host);
        if (ie != FEnderecos.end()) {
            TPorEndereco& e = ie->second;
            e.EmCurso = std::max(e.EmCurso - 1, 0);
            if (fim == TFim::tfFalha) {
                ++e.Falhas;
                e.Liberado = std::max(e.Liberado, now + Atraso(e.Falhas));
            } else if (fim == TFim::tfSucesso) {
                e.Falhas = 0;
                e.Liberado = {};
                e.Sucesso = now;
            }
            if (std::function<void()> vez = ProximaVez(e)) acordar.push_back(std::move(vez));
            if (e.EmCurso == 0 && e.Falhas == 0 && e.Aguardando.empty() && e.Sucesso == TSystemTime{})
                FEnderecos.erase(ie);
        }
    }
    for (auto& vez : acordar) {
        try {
            vez();
        } catch (...) {
            // The parked request is the host's to handle; this try has ended either way.
        }
    }
}

std::function<void()> TLoginThrottle::ProximaVez(TPorEndereco& e) {
    if (Ocupada(e) || e.Aguardando.empty()) return {};
    std::function<void()> vez = std::move(e.Aguardando.front().Vez);
    e.Aguardando.erase(e.Aguardando.begin());
    return vez;
}

void TLoginThrottle::Anotar(const std::string& chave, TSystemTime now) {
    const auto [it, nova] = FNotas.insert_or_assign(chave, now);
    if (!nova) return;  // a stale note renewed keeps its place in the order
    FOrdemNotas.push_back(chave);
    while (FOrdemNotas.size() > kMaxNotas) {
        FNotas.erase(FOrdemNotas.front());
        FOrdemNotas.pop_front();
    }
}

bool TLoginThrottle::Desistir(const TLoginKey& key, uint64_t bilhete) {
    if (EhLugarDeHash(key)) return PasswordHashQueue().Unpark(bilhete);
    const std::string chave = ChaveEndereco(Sha256Digest(key.Subject), key.Address);
    const std::lock_guard lock(FLock);
    const auto ie = FEnderecos.find(chave);
    if (ie == FEnderecos.end()) return false;
    auto& fila = ie->second.Aguardando;
    const auto it = std::find_if(fila.begin(), fila.end(), [bilhete](const auto& a) { return a.Bilhete == bilhete; });
    if (it == fila.end()) return false;
    fila.erase(it);
    return true;
}

void TLoginThrottle::PassarVez(const TLoginKey& key) {
    if (EhLugarDeHash(key)) return PasswordHashQueue().ReturnPlace();
    const std::string chave = ChaveEndereco(Sha256Digest(key.Subject), key.Address);
    std::function<void()> vez;
    {
        const std::lock_guard lock(FLock);
        const auto ie = FEnderecos.find(chave);
        if (ie == FEnderecos.end()) return;
        vez = ProximaVez(ie->second);
    }
    if (!vez) return;
    try {
        vez();
    } catch (...) {
        // The parked request is the host's to handle.
    }
}

TLoginThrottle::TVez TLoginThrottle::AguardarVez(const TLoginKey& key, std::function<void()> vez, uint64_t bilhete) {
    if (EhLugarDeHash(key)) {
        switch (PasswordHashQueue().Park(std::move(vez), bilhete)) {
            case THashQueue::TPark::tpHeld:
                return TVez::tvLivre;
            case THashQueue::TPark::tpParked:
                return TVez::tvAguardando;
            case THashQueue::TPark::tpFull:
                return TVez::tvCheia;
        }
    }
    const std::string chave = ChaveEndereco(Sha256Digest(key.Subject), key.Address);
    const std::lock_guard lock(FLock);
    const auto ie = FEnderecos.find(chave);
    // Parked while any try of the key is under way: the end of the last one wakes it.
    if (ie == FEnderecos.end() || ie->second.EmCurso == 0) return TVez::tvLivre;
    if (ie->second.Aguardando.size() >= kMaxAguardando) return TVez::tvCheia;
    ie->second.Aguardando.push_back({bilhete, std::move(vez)});
    return TVez::tvAguardando;
}

// A user's own, and those of the users of its tenant behind the same address (users of other tenants there never
// spend them).
std::vector<std::string> TLoginThrottle::ChavesDeTroca(const TLoginKey& key) {
    std::vector<std::string> chaves{"u" + Sha256Digest(key.Subject)};
    if (const std::string host = NormalizarEndereco(key.Address); !host.empty())
        chaves.push_back("h" + Sha256Digest(TenantDoSujeito(key.Subject)) + host);
    return chaves;
}

void TLoginThrottle::DevolverTroca(const TLoginKey& key) {
    const TSystemTime now = Agora();
    const std::vector<std::string> chaves = ChavesDeTroca(key);
    const std::lock_guard lock(FLock);
    for (const std::string& chave : chaves) {
        const auto ib = FTrocas.find(chave);
        if (ib == FTrocas.end()) continue;
        ib->second.Nivel = std::max(0.0, Escoado(ib->second, now, kEscoamentoTrocas) - 1);
        ib->second.Em = now;
    }
}

std::chrono::milliseconds TLoginThrottle::Trocar(const TLoginKey& key) {
    const TSystemTime now = Agora();
    const std::vector<std::string> chaves = ChavesDeTroca(key);
    const std::lock_guard lock(FLock);
    std::chrono::milliseconds espera{0};
    for (const std::string& chave : chaves)
        espera = std::max(espera, EsperaDoBalde(FTrocas, chave, now, kRajadaTrocas, kEscoamentoTrocas));
    if (espera.count() > 0) return espera;
    for (const std::string& chave : chaves) {
        if (!FTrocas.contains(chave) && FTrocas.size() >= kMaxChaves) PodarBaldes(FTrocas, now, kEscoamentoTrocas);
        TBalde& b = FTrocas[chave];
        b.Nivel = Escoado(b, now, kEscoamentoTrocas) + 1;
        b.Em = now;
    }
    return espera;
}

size_t TLoginThrottle::BytesDasChaves() {
    const std::lock_guard lock(FLock);
    size_t bytes = 0;
    for (const auto& kv : FEnderecos) bytes += kv.first.size();
    for (const auto& kv : FLogins) bytes += kv.first.size();
    for (const auto& kv : FHosts) bytes += kv.first.size();
    for (const auto& kv : FHostsTodos) bytes += kv.first.size();
    for (const auto& kv : FPapeis) bytes += kv.first.size();
    for (const auto& kv : FTrocas) bytes += kv.first.size();
    for (const auto& kv : FSuspeitas) bytes += kv.first.size();
    for (const auto& kv : FNotas) bytes += 2 * kv.first.size();
    return bytes;
}

void TLoginThrottle::PodarEnderecos(TSystemTime now) {
    const auto livre = [now](const TPorEndereco& e) {
        return e.EmCurso == 0 && e.Aguardando.empty() && e.Liberado + kAtrasoMaximo < now &&
               !(e.Sucesso != TSystemTime{} && now < e.Sucesso + kSucessoRecente);
    };
    std::erase_if(FEnderecos, [&](const auto& kv) { return livre(kv.second); });
    if (FEnderecos.size() < kMaxChaves) return;
    // Still full: the key free the longest goes, never one with a try under way.
    auto oldest = FEnderecos.end();
    for (auto it = FEnderecos.begin(); it != FEnderecos.end(); ++it) {
        if (it->second.EmCurso > 0 || !it->second.Aguardando.empty()) continue;
        const auto visto = [](const TPorEndereco& e) { return std::max(e.Liberado, e.Sucesso); };
        if (oldest == FEnderecos.end() || visto(it->second) < visto(oldest->second)) oldest = it;
    }
    if (oldest != FEnderecos.end()) FEnderecos.erase(oldest);
}

void TLoginThrottle::PodarBaldes(TBaldes& baldes, TSystemTime now, std::chrono::milliseconds escoamento) {
    std::erase_if(baldes, [&](const auto& kv) {
        return kv.second.EmCurso == 0 && Escoado(kv.second, now, escoamento) <= 0;
    });
    if (baldes.size() < kMaxChaves) return;
    auto lowest = baldes.end();
    for (auto it = baldes.begin(); it != baldes.end(); ++it) {
        if (it->second.EmCurso > 0) continue;
        if (lowest == baldes.end() || Escoado(it->second, now, escoamento) < Escoado(lowest->second, now, escoamento))
            lowest = it;
    }
    if (lowest != baldes.end()) baldes.erase(lowest);
}

TLoginThrottle& LoginThrottle() {
    static TLoginThrottle throttle;
    return throttle;
}

namespace {
struct TOrigemAtual {
    std::string Endereco;
    bool PodeAguardar = false;
    std::function<bool()> ClienteSaiu;
    std::optional<TLoginKey> Vez;
    THashLane Faixa = THashLane::hlCheck;
    THashRequester Requerente;
    bool Lugar = false;  // a place in the queue of hashes is held for it
    std::chrono::steady_clock::time_point ResponderAte = std::chrono::steady_clock::time_point::max();
};
thread_local TOrigemAtual GOrigem;
}  // namespace

TLoginOrigem::TLoginOrigem(
    std::string address,
    bool podeAguardar,
    std::function<bool()> clienteSaiu,
    bool lugarGuardado,
    std::chrono::steady_clock::time_point responderAte
) {
    GOrigem = TOrigemAtual{};
    GOrigem.Endereco = std::move(address);
    GOrigem.PodeAguardar = podeAguardar;
    GOrigem.ClienteSaiu = std::move(clienteSaiu);
    GOrigem.Lugar = lugarGuardado;
    GOrigem.ResponderAte = responderAte;
}

std::chrono::steady_clock::time_point TLoginOrigem::ResponderAte() {
    return GOrigem.ResponderAte;
}

TLoginOrigem::~TLoginOrigem() {
    const bool lugar = GOrigem.Lugar;
    GOrigem = TOrigemAtual{};
    if (lugar) PasswordHashQueue().ReturnPlace();  // no check of this request took it
}

void TLoginOrigem::AguardarLugar() {
    if (GOrigem.PodeAguardar) GOrigem.Vez = ChaveDoLugarDeHash();
}

bool TLoginOrigem::TomarLugar() {
    return std::exchange(GOrigem.Lugar, false);
}

TLoginKey ChaveDoLugarDeHash() {
    return {};
}

bool EhLugarDeHash(const TLoginKey& key) {
    return key.Subject.empty();
}

const std::string& TLoginOrigem::Endereco() {
    return GOrigem.Endereco;
}

bool TLoginOrigem::ClienteSaiu() {
    return GOrigem.ClienteSaiu && GOrigem.ClienteSaiu();
}

std::optional<TLoginKey> TLoginOrigem::TomarVez() {
    return std::exchange(GOrigem.Vez, std::nullopt);
}

THashLane TLoginOrigem::Faixa() {
    return GOrigem.Faixa;
}

const THashRequester& TLoginOrigem::Requerente() {
    return GOrigem.Requerente;
}

TLoginThrottle::TTentativa TentarSenha(
    const std::string& subject, bool desconhecido, const std::optional<std::string>& endereco
) {
    const std::string& origem = endereco ? *endereco : GOrigem.Endereco;
    TLoginThrottle::TTentativa t = LoginThrottle().Tentar({subject, origem}, desconhecido);
    if (t.Admitida()) {
        GOrigem.Faixa = t.Faixa();
        GOrigem.Requerente = {TenantDoSujeito(subject), NormalizarEndereco(origem), t.Resumo()};
    }
    if (t.Resultado() == TLoginThrottle::TResultado::trOcupada && GOrigem.PodeAguardar) GOrigem.Vez = t.Chave();
    return t;
}

std::string HashNovaSenha(const std::string& autor, std::string_view senha) {
    const TLoginKey chave{autor, GOrigem.Endereco};
    const std::chrono::milliseconds espera = LoginThrottle().Trocar(chave);
    if (espera.count() > 0)
        throw TCheckNotMade(
            fmt::format("Muitas trocas de senha. Aguarde {} s e tente novamente.", SegundosInteiros(espera))
        );
    try {
        return HashPassword(senha, {TenantDoSujeito(autor), NormalizarEndereco(GOrigem.Endereco), {}});
    } catch (const TCheckNotMade&) {
        LoginThrottle().DevolverTroca(chave);  // the server was busy: not the setter's to pay
        throw;
    }
}

std::string TenantDoSujeito(std::string_view subject) {
    const size_t inicio = subject.find(':');
    if (inicio == std::string_view::npos) return {};
    const std::string_view resto = subject.substr(inicio + 1);
    return std::string(resto.substr(0, resto.find(':')));
}

std::string MensagemAguarde(std::chrono::milliseconds espera) {
    return fmt::format("Muitas tentativas de login. Aguarde {} s e tente novamente.", SegundosInteiros(espera));
}
