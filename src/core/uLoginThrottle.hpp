#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/uplatform.hpp"

// Failed logins slow down further tries of the same key (tenant or portal, and login): the first two failures cost
// nothing (a typo), after n > 2 the next try is refused until min(250 ms x 2^(n-3), 4 s) have passed since the last
// one, and a success forgets the key.
// A refused try is answered at once and is not a failure itself, so nothing waits on a request thread and a
// flood of refused tries never pushes the real user's turn further away. While failures are on record, a try
// that is let through books the next delay at once, so many connections trying together still go one at a time.
class TLoginThrottle {
public:
    static constexpr int kFalhasLivres = 2;
    static constexpr std::chrono::milliseconds kPrimeiroAtraso{250};
    static constexpr std::chrono::milliseconds kAtrasoMaximo{4000};
    static constexpr size_t kMaxChaves = 10000;  // oldest keys are forgotten beyond this

    explicit TLoginThrottle(TClock clock = SystemNow);

    // Zero when the key may try now (the try is then under way); otherwise how long it has to wait.
    std::chrono::milliseconds Tentar(const std::string& key);
    void Falhou(const std::string& key);
    void Sucesso(const std::string& key);

    // Tests move time by hand.
    void DefinirRelogio(TClock clock);

    // The delay after n failures.
    static std::chrono::milliseconds Atraso(int falhas);

private:
    struct TEstado {
        int Falhas = 0;
        TSystemTime Liberado{};  // no try before this
    };
    void Podar(TSystemTime now);  // called with FLock held

    TSystemTime Agora();

    std::mutex FLock;  // guards FClock and FChaves
    TClock FClock;
    std::unordered_map<std::string, TEstado> FChaves;  // keys with failures on record
};

// The process-wide throttle of the logins.
TLoginThrottle& LoginThrottle();

// A fixed Argon2id string no password matches: an unknown login is checked against it, so it costs what a known one
// costs.
const std::string& HashFicticio();

// The answer to a refused try ("Muitas tentativas de login. Aguarde n s e tente novamente.").
std::string MensagemAguarde(std::chrono::milliseconds espera);
