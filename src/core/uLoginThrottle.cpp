#include "core/uLoginThrottle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/uPasswordHash.hpp"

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

std::chrono::milliseconds TLoginThrottle::Tentar(const std::string& key) {
    const TSystemTime now = Agora();
    const std::lock_guard lock(FLock);
    const auto it = FChaves.find(key);
    if (it == FChaves.end()) return std::chrono::milliseconds(0);
    TEstado& e = it->second;
    if (now < e.Liberado) {
        const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(e.Liberado - now);
        return std::max(falta, std::chrono::milliseconds(1));
    }
    e.Liberado = now + Atraso(e.Falhas + 1);  // booked as if it fails; a success forgets the key
    return std::chrono::milliseconds(0);
}

void TLoginThrottle::Falhou(const std::string& key) {
    const TSystemTime now = Agora();
    const std::lock_guard lock(FLock);
    if (FChaves.size() >= kMaxChaves && !FChaves.contains(key)) Podar(now);
    TEstado& e = FChaves[key];
    ++e.Falhas;
    e.Liberado = std::max(e.Liberado, now + Atraso(e.Falhas));
}

void TLoginThrottle::Sucesso(const std::string& key) {
    const std::lock_guard lock(FLock);
    FChaves.erase(key);
}

void TLoginThrottle::Podar(TSystemTime now) {
    std::erase_if(FChaves, [now](const auto& kv) { return kv.second.Liberado + kAtrasoMaximo < now; });
    if (FChaves.size() < kMaxChaves) return;
    // Still full: the key free the longest goes.
    const auto oldest = std::min_element(FChaves.begin(), FChaves.end(), [](const auto& a, const auto& b) {
        return a.second.Liberado < b.second.Liberado;
    });
    FChaves.erase(oldest);
}

TLoginThrottle& LoginThrottle() {
    static TLoginThrottle throttle;
    return throttle;
}

const std::string& HashFicticio() {
    static const std::string hash = HashPassword("vexa-login-inexistente");  // made once, on first use
    return hash;
}

std::string MensagemAguarde(std::chrono::milliseconds espera) {
    const int64_t segundos = std::max<int64_t>(1, (espera.count() + 999) / 1000);
    return fmt::format("Muitas tentativas de login. Aguarde {} s e tente novamente.", segundos);
}
