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

TLoginThrottle::TTentativa::TTentativa(TTentativa&& o) noexcept
    : FDono(std::exchange(o.FDono, nullptr)),
      FChave(std::move(o.FChave)),
      FResumo(std::move(o.FResumo)),
      FResultado(o.FResultado),
      FEspera(o.FEspera) {}

TLoginThrottle::TTentativa& TLoginThrottle::TTentativa::operator=(TTentativa&& o) noexcept {
    if (this != &o) {
        if (FDono) FDono->Terminar(FResumo, FChave.Address, TFim::tfNenhum);
        FDono = std::exchange(o.FDono, nullptr);
        FChave = std::move(o.FChave);
        FResumo = std::move(o.FResumo);
        FResultado = o.FResultado;
        FEspera = o.FEspera;
    }
    return *this;
}

TLoginThrottle::TTentativa::~TTentativa() {
    if (FDono) FDono->Terminar(FResumo, FChave.Address, TFim::tfNenhum);
}

void TLoginThrottle::TTentativa::Falhou() {
    if (TLoginThrottle* dono = std::exchange(FDono, nullptr)) dono->Terminar(FResumo, FChave.Address, TFim::tfFalha);
}

void TLoginThrottle::TTentativa::Sucesso() {
    if (TLoginThrottle* dono = std::exchange(FDono, nullptr)) dono->Terminar(FResumo, FChave.Address, TFim::tfSucesso);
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

// The per-login cap slows only an address that failed lately and has not logged this login in lately.
bool TLoginThrottle::ForaDoLimitePorLogin(const TPorEndereco& e, TSystemTime now) {
    const bool falhouHaPouco = e.Falhas > 0 && now < e.Liberado + kFalhaRecente;
    const bool entrouHaPouco = e.Sucesso != TSystemTime{} && now < e.Sucesso + kSucessoRecente;
    return !falhouHaPouco || entrouHaPouco;
}

double TLoginThrottle::Escoado(const TPorLogin& l, TSystemTime now) {
    if (now <= l.Em) return l.Nivel;
    const double passados = std::chrono::duration<double, std::milli>(now - l.Em).count();
    return std::max(0.0, l.Nivel - passados / static_cast<double>(kEscoamentoPorLogin.count()));
}

TLoginThrottle::TTentativa TLoginThrottle::Tentar(const TLoginKey& key) {
    const TSystemTime now = Agora();
    TTentativa t;
    t.FChave = key;
    t.FResumo = Sha256Digest(key.Subject);
    const std::string chave = ChaveEndereco(t.FResumo, key.Address);
    const std::lock_guard lock(FLock);
    const auto ie = FEnderecos.find(chave);
    const bool limitada = ie != FEnderecos.end() && !ForaDoLimitePorLogin(ie->second, now);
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
    const auto il = FLogins.find(t.FResumo);
    if (limitada && il != FLogins.end()) {
        const double cheio = Escoado(il->second, now) + il->second.EmCurso;
        if (cheio + 1 > kRajadaPorLogin) {
            t.FResultado = TResultado::trEspera;
            const double unidades = cheio + 1 - kRajadaPorLogin;
            t.FEspera = std::max(
                std::chrono::milliseconds(
                    static_cast<int64_t>(std::ceil(unidades * static_cast<double>(kEscoamentoPorLogin.count())))
                ),
                std::chrono::milliseconds(1)
            );
            return t;
        }
    }
    if (ie == FEnderecos.end() && FEnderecos.size() >= kMaxChaves) PodarEnderecos(now);
    if (il == FLogins.end() && FLogins.size() >= kMaxChaves) PodarLogins(now);
    ++FEnderecos[chave].EmCurso;
    TPorLogin& l = FLogins[t.FResumo];
    l.Nivel = Escoado(l, now);
    l.Em = now;
    ++l.EmCurso;
    t.FResultado = TResultado::trAdmitida;
    t.FDono = this;
    return t;
}

void TLoginThrottle::Terminar(const std::string& resumo, const std::string& address, TFim fim) {
    const TSystemTime now = Agora();
    std::vector<std::function<void()>> acordar;
    {
        const std::lock_guard lock(FLock);
        if (const auto il = FLogins.find(resumo); il != FLogins.end()) {
            TPorLogin& l = il->second;
            l.Nivel = Escoado(l, now) + (fim == TFim::tfFalha ? 1 : 0);
            l.Em = now;
            l.EmCurso = std::max(l.EmCurso - 1, 0);
            if (l.EmCurso == 0 && l.Nivel <= 0) FLogins.erase(il);
        }
        const auto ie = FEnderecos.find(ChaveEndereco(resumo, address));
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
            if (!Ocupada(e)) acordar.swap(e.Aguardando);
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

TLoginThrottle::TVez TLoginThrottle::AguardarVez(const TLoginKey& key, std::function<void()> vez) {
    const std::string chave = ChaveEndereco(Sha256Digest(key.Subject), key.Address);
    const std::lock_guard lock(FLock);
    const auto ie = FEnderecos.find(chave);
    if (ie == FEnderecos.end() || !Ocupada(ie->second)) return TVez::tvLivre;
    if (ie->second.Aguardando.size() >= kMaxAguardando) return TVez::tvCheia;
    ie->second.Aguardando.push_back(std::move(vez));
    return TVez::tvAguardando;
}

size_t TLoginThrottle::BytesDasChaves() {
    const std::lock_guard lock(FLock);
    size_t bytes = 0;
    for (const auto& kv : FEnderecos) bytes += kv.first.size();
    for (const auto& kv : FLogins) bytes += kv.first.size();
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

void TLoginThrottle::PodarLogins(TSystemTime now) {
    std::erase_if(FLogins, [&](const auto& kv) { return kv.second.EmCurso == 0 && Escoado(kv.second, now) <= 0; });
    if (FLogins.size() < kMaxChaves) return;
    auto lowest = FLogins.end();
    for (auto it = FLogins.begin(); it != FLogins.end(); ++it) {
        if (it->second.EmCurso > 0) continue;
        if (lowest == FLogins.end() || Escoado(it->second, now) < Escoado(lowest->second, now)) lowest = it;
    }
    if (lowest != FLogins.end()) FLogins.erase(lowest);
}

TLoginThrottle& LoginThrottle() {
    static TLoginThrottle throttle;
    return throttle;
}

namespace {
struct TOrigemAtual {
    std::string Endereco;
    bool PodeAguardar = false;
    std::optional<TLoginKey> Vez;
};
thread_local TOrigemAtual GOrigem;
}  // namespace

TLoginOrigem::TLoginOrigem(std::string address, bool podeAguardar) {
    GOrigem = TOrigemAtual{std::move(address), podeAguardar, std::nullopt};
}

TLoginOrigem::~TLoginOrigem() {
    GOrigem = TOrigemAtual{};
}

const std::string& TLoginOrigem::Endereco() {
    return GOrigem.Endereco;
}

std::optional<TLoginKey> TLoginOrigem::TomarVez() {
    return std::exchange(GOrigem.Vez, std::nullopt);
}

TLoginThrottle::TTentativa TentarSenha(const std::string& subject) {
    TLoginThrottle::TTentativa t = LoginThrottle().Tentar({subject, GOrigem.Endereco});
    if (t.Resultado() == TLoginThrottle::TResultado::trOcupada && GOrigem.PodeAguardar) GOrigem.Vez = t.Chave();
    return t;
}

std::string MensagemAguarde(std::chrono::milliseconds espera) {
    const int64_t segundos = std::max<int64_t>(1, (espera.count() + 999) / 1000);
    return fmt::format("Muitas tentativas de login. Aguarde {} s e tente novamente.", segundos);
}
