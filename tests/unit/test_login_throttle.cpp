#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "support/TestClock.hpp"

namespace {
using std::chrono::milliseconds;
using TResultado = TLoginThrottle::TResultado;

TEST(LoginThrottle, DelayGrowsIsCappedAndASuccessForgets) {
    EXPECT_EQ(TLoginThrottle::Atraso(2).count(), 0);
    EXPECT_EQ(TLoginThrottle::Atraso(3).count(), 250);
    EXPECT_EQ(TLoginThrottle::Atraso(6).count(), 2000);
    EXPECT_EQ(TLoginThrottle::Atraso(40).count(), 4000);

    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const TLoginKey k{"staff:t:7", "10.0.0.2"};
    for (int i = 0; i < 3; ++i) t.Tentar(k).Falhou();
    const TLoginThrottle::TTentativa recusada = t.Tentar(k);
    EXPECT_EQ(recusada.Resultado(), TResultado::trEspera);
    EXPECT_EQ(recusada.Espera().count(), 250);
    // Refused tries count nothing: however many, the wait does not move.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(t.Tentar(k).Admitida());
    clock.Advance(milliseconds(250));
    t.Tentar(k).Falhou();
    EXPECT_EQ(t.Tentar(k).Espera().count(), 500);
    // Failure after failure the wait stops at the cap.
    for (int i = 0; i < 20; ++i) {
        clock.Advance(milliseconds(4000));
        t.Tentar(k).Falhou();
    }
    EXPECT_EQ(t.Tentar(k).Espera().count(), 4000);
    clock.Advance(milliseconds(4000));
    t.Tentar(k).Sucesso();
    for (int i = 0; i < 3; ++i) t.Tentar(k).Falhou();  // a success forgot them: three free ones again
    EXPECT_FALSE(t.Tentar(k).Admitida());
}

// An attacker elsewhere, trying as fast as it is let, never shuts out the real user's address.
TEST(LoginThrottle, AnotherAddressIsNeverShutOut) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const TLoginKey atacante{"staff:t:7", "127.0.0.2"}, usuario{"staff:t:7", "127.0.0.3"};
    int atacanteChecagens = 0, usuarioOk = 0;
    for (int ms = 0; ms < 120000; ms += 50) {  // two minutes, a wrong guess every 50 ms
        if (TLoginThrottle::TTentativa a = t.Tentar(atacante); a.Admitida()) {
            ++atacanteChecagens;
            a.Falhou();
        }
        if (ms % 1000 == 0) {  // the real user once a second, with the right password
            TLoginThrottle::TTentativa u = t.Tentar(usuario);
            EXPECT_TRUE(u.Admitida()) << ms;
            if (u.Admitida()) ++usuarioOk;
            u.Sucesso();
        }
        clock.Advance(milliseconds(50));
    }
    EXPECT_EQ(usuarioOk, 120);
    EXPECT_LE(atacanteChecagens, 3 + 4 + 120 / 4);  // three free, four growing delays, then one per 4 s
}

// Tries in flight count: forty at once get what forty one after another get.
TEST(LoginThrottle, ParallelTriesGetNoMoreChecksThanSequentialOnes) {
    TManualClock clock;
    const TLoginKey k{"portal:t:1:5", "10.0.0.9"};
    TLoginThrottle seq(clock.Fn());
    int sequenciais = 0;
    for (int i = 0; i < 40; ++i) {
        TLoginThrottle::TTentativa a = seq.Tentar(k);
        if (a.Admitida()) ++sequenciais;
        a.Falhou();
    }
    TLoginThrottle par(clock.Fn());
    std::vector<TLoginThrottle::TTentativa> emCurso;
    int ocupadas = 0;
    for (int i = 0; i < 40; ++i) {
        TLoginThrottle::TTentativa a = par.Tentar(k);
        if (a.Resultado() == TResultado::trOcupada) ++ocupadas;
        if (a.Admitida()) emCurso.push_back(std::move(a));
    }
    EXPECT_EQ(sequenciais, 3);
    EXPECT_EQ(static_cast<int>(emCurso.size()), sequenciais);
    EXPECT_EQ(ocupadas, 37);
    for (TLoginThrottle::TTentativa& a : emCurso) a.Falhou();
    EXPECT_EQ(par.Tentar(k).Espera().count(), 250);  // the fourth waits as it would have in a row
}

// A request that found its key busy waits for its turn: woken once the try under way ends (one at a time), admitted
// after a success, refused with the delay after a failure. The queue is bounded.
TEST(LoginThrottle, ABusyKeyWakesItsWaitersWhenTheTryUnderWayEnds) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const TLoginKey k{"staff:t:9", "10.0.0.4"};
    std::vector<TLoginThrottle::TTentativa> emCurso;
    for (int i = 0; i < 3; ++i) emCurso.push_back(t.Tentar(k));
    ASSERT_EQ(t.Tentar(k).Resultado(), TResultado::trOcupada);
    int acordados = 0;
    for (size_t i = 0; i < TLoginThrottle::kMaxAguardando; ++i)
        EXPECT_EQ(t.AguardarVez(k, [&] { ++acordados; }), TLoginThrottle::TVez::tvAguardando);
    EXPECT_EQ(t.AguardarVez(k, [&] { ++acordados; }), TLoginThrottle::TVez::tvCheia);
    EXPECT_EQ(t.AguardarVez({"staff:t:9", "10.0.0.5"}, [] {}), TLoginThrottle::TVez::tvLivre);
    emCurso[0].Sucesso();  // the real user got in: the key is free again, the oldest parked request's turn
    EXPECT_EQ(acordados, 1);
    t.PassarVez(k);  // that one is done: the next one's turn
    EXPECT_EQ(acordados, 2);
    EXPECT_TRUE(t.Tentar(k).Admitida());
    emCurso.clear();  // the other two ended without a check (neither failure nor success)
    EXPECT_TRUE(t.Tentar(k).Admitida());
}

// Many addresses together: each gets its free failures past the per-login bucket (a typo is not a guess), then the
// bucket holds every address that failed more often until it drains to 30, and lets one through per 400 ms; a
// single address trying as fast as it is let never reaches it.
TEST(LoginThrottle, PerLoginCapBoundsAGuessFromManyAddresses) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const auto endereco = [](int i) { return "10.1.0." + std::to_string(i); };
    int admitidas = 0;
    for (int rodada = 0; rodada <= TLoginThrottle::kFalhasLivres + 1; ++rodada) {
        if (rodada == TLoginThrottle::kFalhasLivres + 1) clock.Advance(TLoginThrottle::Atraso(rodada));
        for (int i = 0; i < 100; ++i) {
            TLoginThrottle::TTentativa a = t.Tentar({"staff:t:7", endereco(i)});
            if (a.Admitida()) ++admitidas;
            a.Falhou();
        }
    }
    // The first 30 fill it; the other addresses, new to the login, are only noted, and coming back at once they are
    // still told to wait: only the addresses that tried first get their free failures.
    EXPECT_EQ(admitidas, TLoginThrottle::kRajadaPorLogin * (TLoginThrottle::kFalhasLivres + 1));
    // Past full the failures add no debt: the addresses it holds take one try per drain step between them.
    const TLoginThrottle::TTentativa nova = t.Tentar({"staff:t:7", endereco(5)});
    EXPECT_EQ(nova.Resultado(), TResultado::trEspera);
    EXPECT_EQ(nova.Espera(), TLoginThrottle::kEscoamentoPorLogin);
    clock.Advance(nova.Espera());
    TLoginThrottle::TTentativa quinta = t.Tentar({"staff:t:7", endereco(5)});
    EXPECT_TRUE(quinta.Admitida());
    quinta.Falhou();
    EXPECT_FALSE(t.Tentar({"staff:t:7", endereco(6)}).Admitida());
    EXPECT_TRUE(t.Tentar({"staff:t:8", endereco(6)}).Admitida());  // another login is not touched

    TLoginThrottle u(clock.Fn());
    for (int ms = 0; ms < 600000; ms += 100) {
        TLoginThrottle::TTentativa a = u.Tentar({"staff:t:7", "10.3.0.1"});
        if (a.Admitida()) a.Falhou();
        clock.Advance(milliseconds(100));
    }
    EXPECT_TRUE(u.Tentar({"staff:t:7", "10.3.0.2"}).Admitida());
}

// With the per-login bucket full, which addresses it holds: only those that failed lately more often than their
// free failures and have not logged this login in lately. The real user's address is never refused by it, typos
// included.
TEST(LoginThrottle, ThePerLoginCapSlowsOnlyAddressesThatFailed) {
    struct TPasso {
        bool Certa;
        milliseconds Depois;  // time until the next step, the last one until the attack
    };
    struct TCaso {
        const char* Name;
        std::vector<TPasso> Antes;  // this address's tries before the attack
        bool Admitida;
    };
    using std::chrono::hours;
    using std::chrono::minutes;
    const milliseconds ja{0};
    const TCaso casos[] = {
        {"never tried (noted, and checked when it comes back)", {}, false},
        {"logged in, then mistyped once", {{true, hours(2)}, {false, minutes(1)}}, true},
        {"mistyped once lately", {{false, minutes(1)}}, true},
        {"mistyped twice lately", {{false, ja}, {false, minutes(1)}}, true},
        {"failed three times, an hour and more ago", {{false, ja}, {false, ja}, {false, minutes(61)}}, true},
        {"failed three times lately", {{false, ja}, {false, ja}, {false, minutes(1)}}, false},
        {"logged in a day and more ago, then failed three times lately",
         {{true, hours(25)}, {false, ja}, {false, ja}, {false, minutes(1)}},
         false},
        {"logged in, then failed three times lately",
         {{true, hours(2)}, {false, ja}, {false, ja}, {false, minutes(1)}},
         true},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const TLoginKey usuario{"staff:t:7", "192.168.0.3"};
        for (const TPasso& p : c.Antes) {
            TLoginThrottle::TTentativa a = t.Tentar(usuario);
            ASSERT_TRUE(a.Admitida());
            p.Certa ? a.Sucesso() : a.Falhou();
            clock.Advance(p.Depois);
        }
        for (int i = 0; i < 60; ++i) t.Tentar({"staff:t:7", "10.4.0." + std::to_string(i)}).Falhou();
        for (int i = 0; i < 3; ++i) t.Tentar({"staff:t:7", "10.4.0.1"}).Falhou();
        clock.Advance(TLoginThrottle::Atraso(3));
        ASSERT_FALSE(t.Tentar({"staff:t:7", "10.4.0.1"}).Admitida());  // the bucket is full
        EXPECT_EQ(t.Tentar(usuario).Admitida(), c.Admitida);
    }
}

// Fresh addresses keep the per-login bucket full for as long as they come, each failing within its free failures.
// An office whose typos put it past its free failures, and guessers past theirs, are held by it: each is told to
// wait one drain step at most, however long the flood has lasted, and between them they get one try per step, so
// the office gets in while the guessers stay bounded.
TEST(LoginThrottle, AFullPerLoginBucketSlowsTheAddressesItHoldsNeverShutsThemOut) {
    struct TCaso {
        int FrescasAntes;     // fresh addresses failing before the office comes back
        int FrescasPorPasso;  // and every 100 ms while it tries
        int Adivinhos;        // addresses past their free failures guessing every 100 ms
    };
    const TCaso casos[] = {{30, 1, 0}, {300, 10, 2}, {3000, 30, 5}};
    const milliseconds passo{100};
    const milliseconds duracao{20000};
    for (const TCaso& c : casos) {
        SCOPED_TRACE(fmt::format("{} fresh, {} per step, {} guessers", c.FrescasAntes, c.FrescasPorPasso, c.Adivinhos));
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const std::string login = "staff:t:7";
        int frescas = 0;
        const auto inundar = [&](int n) {
            for (int i = 0; i < n; ++i, ++frescas) {
                const std::string endereco =
                    fmt::format("10.{}.{}.{}", 20 + frescas / 65536, frescas / 256 % 256, frescas % 256);
                for (int f = 0; f <= TLoginThrottle::kFalhasLivres; ++f) t.Tentar({login, endereco}).Falhou();
            }
        };
        std::vector<TLoginKey> suspeitos{{login, "192.168.9.3"}};  // the office first, then the guessers
        for (int i = 0; i < c.Adivinhos; ++i) suspeitos.push_back({login, fmt::format("172.16.0.{}", i + 1)});
        for (const TLoginKey& k : suspeitos)
            for (int f = 0; f <= TLoginThrottle::kFalhasLivres; ++f) t.Tentar(k).Falhou();
        clock.Advance(TLoginThrottle::kAtrasoMaximo);
        inundar(c.FrescasAntes);
        int admitidasSuspeitas = 0;
        bool entrou = false;
        for (milliseconds agora{0}; agora < duracao && !entrou; agora += passo) {
            inundar(c.FrescasPorPasso);
            // The guessers ask first each step: the office gets its turn anyway.
            for (size_t i = suspeitos.size(); i-- > 0;) {
                TLoginThrottle::TTentativa a = t.Tentar(suspeitos[i]);
                if (a.Resultado() == TResultado::trEspera) {
                    EXPECT_LE(a.Espera(), std::max(TLoginThrottle::kEscoamentoPorLogin, TLoginThrottle::kAtrasoMaximo));
                }
                if (!a.Admitida()) continue;
                ++admitidasSuspeitas;
                if (i == 0) {
                    entrou = true;
                    a.Sucesso();
                } else {
                    a.Falhou();
                }
            }
            clock.Advance(passo);
        }
        EXPECT_TRUE(entrou);
        EXPECT_LE(admitidasSuspeitas, duracao / TLoginThrottle::kEscoamentoPorLogin + 1);
        // The office, refused by the bucket alone, is told one drain step at most.
        TLoginThrottle u(clock.Fn());
        for (int f = 0; f <= TLoginThrottle::kFalhasLivres; ++f) u.Tentar(suspeitos[0]).Falhou();
        clock.Advance(TLoginThrottle::kAtrasoMaximo);
        for (int i = 0; i < c.FrescasAntes; ++i)
            for (int f = 0; f <= TLoginThrottle::kFalhasLivres; ++f)
                u.Tentar({login, fmt::format("10.9.{}.{}", i / 256, i % 256)}).Falhou();
        const TLoginThrottle::TTentativa recusada = u.Tentar(suspeitos[0]);
        ASSERT_EQ(recusada.Resultado(), TResultado::trEspera);
        EXPECT_LE(recusada.Espera(), TLoginThrottle::kEscoamentoPorLogin);
    }
}

// Past a full per-login bucket a fresh address's tries in flight count as its failures: three at once get one
// check, then one after another, as three in a row would; then the cap holds it while other fresh addresses keep
// it full.
TEST(LoginThrottle, PastAFullBucketAFreshAddressTriesOneAtATime) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    for (int i = 0; i < 60; ++i) t.Tentar({"staff:t:7", "10.6.0." + std::to_string(i)}).Falhou();
    const TLoginKey nova{"staff:t:7", "10.6.1.1"};
    // New to the login: noted first, then back a second later (addresses that tried before keep it full).
    const TLoginThrottle::TTentativa notada = t.Tentar(nova);
    ASSERT_EQ(notada.Resultado(), TResultado::trEspera);
    EXPECT_EQ(notada.Espera(), TLoginThrottle::kVolta);
    clock.Advance(TLoginThrottle::kVolta);
    for (int i = 0; i < 3; ++i) t.Tentar({"staff:t:7", "10.6.0." + std::to_string(i)}).Falhou();
    int checagens = 0;
    for (int rodada = 0; rodada < 5; ++rodada) {
        t.Tentar({"staff:t:7", "10.6.0." + std::to_string(10 + rodada)}).Falhou();
        std::vector<TLoginThrottle::TTentativa> emCurso;
        int ocupadas = 0;
        for (int i = 0; i < 3; ++i) {
            TLoginThrottle::TTentativa a = t.Tentar(nova);
            if (a.Resultado() == TResultado::trOcupada) ++ocupadas;
            if (a.Admitida()) emCurso.push_back(std::move(a));
        }
        EXPECT_LE(emCurso.size(), 1u) << rodada;
        EXPECT_EQ(ocupadas, emCurso.empty() ? 0 : 2) << rodada;
        checagens += static_cast<int>(emCurso.size());
        for (TLoginThrottle::TTentativa& a : emCurso) a.Falhou();
        clock.Advance(TLoginThrottle::Atraso(TLoginThrottle::kFalhasLivres + 1));
    }
    EXPECT_EQ(checagens, TLoginThrottle::kFalhasLivres + 1);
}

// One address naming login after login, of any kind, known or not: its failures fill its own bucket whatever the
// login, so it gets ten checks at once and then one a second; another address and successes are not touched.
TEST(LoginThrottle, AnAddressNamingManyLoginsIsHeldByItsOwnBucket) {
    struct TForma {
        const char* Login;
        bool Desconhecido;
        int AdmitidasDeUmaVez;  // from an address that never failed: in flight they count only when likely to fail
    };
    const TForma casos[] = {
        {"staff:t:login:ninguem{}", true, TLoginThrottle::kRajadaPorEndereco},
        {"portal:t:1:usuario:{}", true, TLoginThrottle::kRajadaPorEndereco},
        {"staff:t:{}", false, 40},  // a shop logging its staff in at once
        {"papel:t:papel{}", false, 40},
    };
    for (const TForma& forma : casos) {
        SCOPED_TRACE(forma.Login);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const auto login = [&](int i) { return fmt::format(fmt::runtime(forma.Login), i); };
        std::vector<TLoginThrottle::TTentativa> emCurso;
        int recusadas = 0;
        for (int i = 0; i < 40; ++i) {  // at once
            TLoginThrottle::TTentativa a = t.Tentar({login(i), "10.5.0.1"}, forma.Desconhecido);
            if (a.Admitida())
                emCurso.push_back(std::move(a));
            else if (a.Resultado() == TResultado::trEspera)
                ++recusadas;
        }
        EXPECT_EQ(static_cast<int>(emCurso.size()), forma.AdmitidasDeUmaVez);
        EXPECT_EQ(recusadas, 40 - forma.AdmitidasDeUmaVez);
        for (TLoginThrottle::TTentativa& a : emCurso) a.Falhou();
        // The failures fill the bucket: failed lately, its tries in flight count whatever they name.
        clock.Advance(
            TLoginThrottle::kEscoamentoPorEndereco * (forma.AdmitidasDeUmaVez - TLoginThrottle::kRajadaPorEndereco)
        );
        std::vector<TLoginThrottle::TTentativa> outraVez;
        for (int i = 0; i < 40; ++i) {
            TLoginThrottle::TTentativa a = t.Tentar({login(200 + i), "10.5.0.1"}, forma.Desconhecido);
            if (a.Admitida()) outraVez.push_back(std::move(a));
        }
        EXPECT_TRUE(outraVez.empty());
        const TLoginThrottle::TTentativa proxima = t.Tentar({login(100), "10.5.0.1"}, forma.Desconhecido);
        EXPECT_EQ(proxima.Resultado(), TResultado::trEspera);
        EXPECT_EQ(proxima.Espera(), TLoginThrottle::kEscoamentoPorEndereco);
        int admitidas = 0;
        for (int s = 0; s < 60; ++s) {  // a minute of a new login every 100 ms
            for (int i = 0; i < 10; ++i) {
                clock.Advance(milliseconds(100));
                TLoginThrottle::TTentativa a = t.Tentar({login(1000 + s * 10 + i), "10.5.0.1"}, forma.Desconhecido);
                if (a.Admitida()) ++admitidas;
                a.Falhou();
            }
        }
        EXPECT_EQ(admitidas, 60);
        EXPECT_TRUE(t.Tentar({login(100), "10.5.0.2"}, forma.Desconhecido).Admitida());
        for (int i = 0; i < 40; ++i) {  // successes fill nothing: an office behind one address logs in freely
            TLoginThrottle::TTentativa a = t.Tentar({login(i), "10.5.0.3"}, forma.Desconhecido);
            EXPECT_TRUE(a.Admitida()) << i;
            a.Sucesso();
        }
    }
}

// Tries in flight count in the address's bucket only where a failure is likely: a colleague's typo or two from the
// address does not make the staff logging in at once after it likely failures; more failures than that do.
TEST(LoginThrottle, AColleaguesTypoDoesNotHoldTheOfficesLoginsInFlight) {
    struct TCaso {
        int FalhasAntes;  // other logins' failures from the address just before
        int Admitidas;    // of 16 staff logging in at once
    };
    const TCaso casos[] = {
        {1, 16},
        {TLoginThrottle::kFalhasLivres, 16},
        {TLoginThrottle::kFalhasLivres + 1, TLoginThrottle::kRajadaPorEndereco - (TLoginThrottle::kFalhasLivres + 1)},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.FalhasAntes);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        for (int i = 0; i < c.FalhasAntes; ++i) t.Tentar({fmt::format("staff:t:{}", 100 + i), "10.5.3.1"}).Falhou();
        std::vector<TLoginThrottle::TTentativa> emCurso;
        for (int i = 0; i < 16; ++i) {
            TLoginThrottle::TTentativa a = t.Tentar({fmt::format("staff:t:{}", i), "10.5.3.1"});
            if (a.Admitida()) emCurso.push_back(std::move(a));
        }
        EXPECT_EQ(static_cast<int>(emCurso.size()), c.Admitidas);
    }
}

// The address's bucket is its tenant's: another tenant's failures from one address do not hold this tenant's
// first logins from it, unless the address fails for more tenants than the looser bucket of the address allows.
TEST(LoginThrottle, AnAddressBucketIsItsTenants) {
    struct TCaso {
        const char* Name;
        std::vector<const char*> Tenants;  // each fails kRajadaPorEndereco unknown logins from 10.5.1.1 at once
        milliseconds Depois;
        TResultado Resultado;  // then tenant t's user's first login from there
    };
    const TCaso casos[] = {
        {"nobody failed", {}, milliseconds(0), TResultado::trAdmitida},
        {"its own tenant's failures", {"t"}, milliseconds(0), TResultado::trEspera},
        {"another tenant's failures", {"u"}, milliseconds(0), TResultado::trAdmitida},
        {"two other tenants'", {"u", "v"}, milliseconds(0), TResultado::trAdmitida},
        {"three other tenants': the address is full", {"u", "v", "w"}, milliseconds(0), TResultado::trEspera},
        {"three, drained a little",
         {"u", "v", "w"},
         TLoginThrottle::kEscoamentoPorEnderecoTodos,
         TResultado::trAdmitida},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        for (const char* tenant : c.Tenants)
            for (int i = 0; i < TLoginThrottle::kRajadaPorEndereco; ++i) {
                TLoginThrottle::TTentativa a =
                    t.Tentar({fmt::format("staff:{}:login:x{}", tenant, i), "10.5.1.1"}, true);
                ASSERT_TRUE(a.Admitida());
                a.Falhou();
            }
        clock.Advance(c.Depois);
        EXPECT_EQ(t.Tentar({"staff:t:5", "10.5.1.1"}).Resultado(), c.Resultado);
    }
}

// A check waits in the line of how likely it is the real user's: first a login that succeeded lately from this
// address with no failure since, then a check from an address where the tenant's logins have not failed often
// lately, last a login nobody has or one whose last try from here failed (unless it logged in lately and failed no
// more than its free failures since).
TEST(LoginThrottle, ACheckWaitsInTheLineOfHowLikelyItIsTheRealUsers) {
    using L = THashLane;
    struct TCaso {
        const char* Name;
        std::vector<int> Antes;  // earlier tries of the key from 10.7.0.1: 1 success, 0 failure, -1 success elsewhere
        std::chrono::seconds Depois;
        bool Desconhecido;
        L Faixa;
        int FalhasDeOutros = 0;  // then failures of other logins from 10.7.0.1
        const char* TenantDosOutros = "t";
    };
    const TCaso casos[] = {
        {"a login nobody has", {}, std::chrono::hours(0), true, L::hlDoubtful},
        {"first try from this address", {}, std::chrono::hours(0), false, L::hlCheck},
        {"logged in from this address", {1}, std::chrono::hours(0), false, L::hlKnownGood},
        {"logged in here a day ago", {1}, std::chrono::hours(25), false, L::hlCheck},
        {"logged in elsewhere", {-1}, std::chrono::hours(0), false, L::hlCheck},
        {"logged in, then failed within the free failures", {1, 0, 0}, std::chrono::hours(0), false, L::hlCheck},
        {"logged in, then failed more", {1, 0, 0, 0}, std::chrono::seconds(1), false, L::hlDoubtful},
        {"failed, then logged in", {0, 1}, std::chrono::hours(0), false, L::hlKnownGood},
        {"others of the tenant failed often from this address", {}, std::chrono::hours(0), false, L::hlSuspect, 3},
        {"others failed a typo's worth from it", {}, std::chrono::hours(0), false, L::hlCheck, 2},
        {"others failed often from it, a while ago", {}, std::chrono::seconds(90), false, L::hlCheck, 3},
        {"others of another tenant failed often from it", {}, std::chrono::hours(0), false, L::hlCheck, 3, "u"},
        {"logged in from it, others failed often", {1}, std::chrono::hours(0), false, L::hlKnownGood, 3},
        {"a login nobody has, others failed often", {}, std::chrono::hours(0), true, L::hlDoubtful, 3},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        for (const int antes : c.Antes) {
            TLoginThrottle::TTentativa a = t.Tentar({"staff:t:2", antes < 0 ? "10.7.0.2" : "10.7.0.1"});
            ASSERT_TRUE(a.Admitida());
            if (antes == 0)
                a.Falhou();
            else
                a.Sucesso();
        }
        for (int i = 0; i < c.FalhasDeOutros; ++i)
            t.Tentar({fmt::format("staff:{}:login:outro{}", c.TenantDosOutros, i), "10.7.0.1"}, true).Falhou();
        clock.Advance(c.Depois);
        const TLoginThrottle::TTentativa a = t.Tentar({"staff:t:2", "10.7.0.1"}, c.Desconhecido);
        ASSERT_TRUE(a.Admitida());
        EXPECT_EQ(a.Faixa(), c.Faixa);
    }
}

// An address whose bucket is full of other logins' failures (a visitor of the portal back end, an attacker behind
// an office's address) still checks a user who logged in lately from it and has not failed from it since more
// than its free failures (a typo, or a stranger's guess there, does not shut it out).
TEST(LoginThrottle, AUserKnownGoodFromAnAddressPassesItsFullBucket) {
    struct TCaso {
        const char* Name;
        std::vector<int> Antes;  // the user's earlier tries: 1 success from 10.8.0.1, 0 failure, -1 success elsewhere
        bool Admitida;
    };
    const TCaso casos[] = {
        {"logged in lately from it", {1}, true},
        {"failed, then logged in", {0, 1}, true},
        {"never logged in from it", {}, false},
        {"logged in from another address", {-1}, false},
        {"logged in, then failed within the free failures", {1, 0, 0}, true},
        {"logged in, then failed more", {1, 0, 0, 0}, false},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const std::string cliente = "portal:t:1:5";
        for (const int antes : c.Antes) {
            TLoginThrottle::TTentativa a = t.Tentar({cliente, antes < 0 ? "10.8.0.2" : "10.8.0.1"});
            ASSERT_TRUE(a.Admitida());
            if (antes == 0)
                a.Falhou();
            else
                a.Sucesso();
        }
        clock.Advance(milliseconds(300));  // past the key's own delay, not the address's
        for (int i = 0; i < TLoginThrottle::kRajadaPorEndereco; ++i) {
            TLoginThrottle::TTentativa a = t.Tentar({fmt::format("portal:t:1:usuario:x{}", i), "10.8.0.1"}, true);
            a.Falhou();  // the user's own failure, if any, took one place already
        }
        EXPECT_EQ(t.Tentar({"portal:t:1:usuario:y", "10.8.0.1"}, true).Resultado(), TResultado::trEspera);
        EXPECT_EQ(t.Tentar({cliente, "10.8.0.1"}).Admitida(), c.Admitida);
    }
}

// The address's bucket of all tenants fills only with failures that name a tenant's users: a database role's
// password naming made-up databases (which costs its client nothing) fills a bucket of the address's own, and the
// free failures of users known good from the address count in none; either way another tenant's first login from
// the address is still checked.
TEST(LoginThrottle, OnlyATenantsOwnFailuresFillTheBucketOfAllTenants) {
    struct TCaso {
        const char* Name;
        const char* Sujeito;  // of user i
        int Usuarios;
        bool EntrouAntes;  // each logged in from the address first
        int FalhasCada;
        int Admitidas;
    };
    const TCaso casos[] = {
        {"a role's password, naming made-up databases",
         "papel:inventado{}:dono",
         40,
         false,
         1,
         TLoginThrottle::kRajadaPorEndereco},
        {"tenant u's users known good from the address, failing their free failures",
         "staff:u:{}",
         15,
         true,
         TLoginThrottle::kFalhasLivres + 1,
         15 * (TLoginThrottle::kFalhasLivres + 1)},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const auto chave = [&](int i) { return TLoginKey{fmt::format(fmt::runtime(c.Sujeito), i), "10.5.2.1"}; };
        for (int i = 0; i < c.Usuarios && c.EntrouAntes; ++i) t.Tentar(chave(i)).Sucesso();
        int admitidas = 0;
        for (int i = 0; i < c.Usuarios; ++i) {
            for (int f = 0; f < c.FalhasCada; ++f) {
                TLoginThrottle::TTentativa a = t.Tentar(chave(i));
                admitidas += a.Admitida() ? 1 : 0;
                a.Falhou();
            }
        }
        EXPECT_EQ(admitidas, c.Admitidas);
        EXPECT_TRUE(t.Tentar({"staff:t:5", "10.5.2.1"}).Admitida());
    }
}

// New passwords are limited per user and per tenant and address: past the burst, a change that shares either waits
// for the bucket to drain; one that shares neither goes ahead (users of other tenants behind the address included).
// One the server could not make (too busy) is given back.
TEST(LoginThrottle, NewPasswordsAreLimitedPerUserAndPerAddress) {
    struct TCaso {
        const char* Name;
        TLoginKey Depois;
        bool Recusada;
    };
    const TCaso casos[] = {
        {"same user, same address", {"staff:t:7", "10.6.0.1"}, true},
        {"same user, another address", {"staff:t:7", "10.6.0.2"}, true},
        {"same user, in-process", {"staff:t:7", ""}, true},
        {"another user, same address", {"staff:t:8", "10.6.0.1"}, true},
        {"another user, another address", {"staff:t:8", "10.6.0.2"}, false},
        {"another tenant's user, same address", {"staff:u:7", "10.6.0.1"}, false},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        for (int i = 0; i < TLoginThrottle::kRajadaTrocas; ++i)
            EXPECT_EQ(t.Trocar({"staff:t:7", "10.6.0.1"}).count(), 0);
        EXPECT_EQ(t.Trocar(c.Depois), c.Recusada ? TLoginThrottle::kEscoamentoTrocas : milliseconds(0));
        clock.Advance(TLoginThrottle::kEscoamentoTrocas);
        EXPECT_EQ(t.Trocar(c.Depois).count(), 0);
        t.DevolverTroca(c.Depois);
        EXPECT_EQ(t.Trocar(c.Depois).count(), 0);
    }
}

// The queue of password checks: a bounded check finds no place once as many wait as the queue holds; the slots go
// in order of arrival.
TEST(HashQueue, ABoundedCheckIsRefusedWhenTheQueueIsFull) {
    constexpr THashLane kCheck = THashLane::hlCheck;
    THashQueue fila(1, 1);
    ASSERT_TRUE(fila.Acquire(kCheck));
    std::atomic<bool> servida{false};
    std::thread esperando([&] {
        EXPECT_TRUE(fila.Acquire(kCheck));
        servida = true;
        fila.Release(kCheck);
    });
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fila.Waiting() < 1 && std::chrono::steady_clock::now() < prazo) std::this_thread::yield();
    ASSERT_EQ(fila.Waiting(), 1u);
    EXPECT_FALSE(fila.Acquire(kCheck));  // full: refused at once, nothing taken
    EXPECT_FALSE(servida);
    fila.Release(kCheck);
    esperando.join();
    EXPECT_TRUE(servida);
    ASSERT_TRUE(fila.Acquire(kCheck));
    fila.Release(kCheck);
}

namespace {
// Arrivals at a queue whose slots are held, each on its own thread as a request would be: each waits, is refused at
// once, or takes the place of an earlier one; then the slots are handed on one by one. Returns the order served.
struct TChegada {
    const char* Name;
    THashLane Lane;
    THashRequester Who;
    bool Recusada;   // right after arriving
    int Desalojada;  // the arrival whose place it took (-1: none)
};

template <size_t N>
std::vector<int> Servir(THashQueue& fila, const std::array<TChegada, N>& chegadas, size_t presos) {
    std::array<std::atomic<int>, N> fim{};  // 0 waiting, 1 refused, 2 served
    std::mutex ordemLock;
    std::vector<int> ordem;
    std::vector<std::thread> threads;
    const auto ate = [](const std::function<bool()>& ok) {
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ok() && std::chrono::steady_clock::now() < prazo) std::this_thread::yield();
        return ok();
    };
    size_t esperando = 0;
    for (size_t i = 0; i < N; ++i) {
        const TChegada& c = chegadas[i];
        SCOPED_TRACE(fmt::format("{}: {}", i, c.Name));
        threads.emplace_back([&, i] {
            if (!fila.Acquire(chegadas[i].Lane, chegadas[i].Who)) {
                fim[i] = 1;
                return;
            }
            {
                const std::lock_guard lock(ordemLock);
                ordem.push_back(static_cast<int>(i));
            }
            fim[i] = 2;
            fila.Release(chegadas[i].Lane);
        });
        if (c.Recusada) {
            EXPECT_TRUE(ate([&] { return fim[i] == 1; }));
        } else {
            if (c.Desalojada < 0) ++esperando;
            EXPECT_TRUE(ate([&] { return fila.Waiting() == esperando; }));
        }
        if (c.Desalojada >= 0) {
            EXPECT_TRUE(ate([&] { return fim[static_cast<size_t>(c.Desalojada)] == 1; }));
        }
    }
    for (size_t i = 0; i < presos; ++i) fila.Release(THashLane::hlCheck);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(fila.Waiting(), 0u);
    return ordem;
}
}  // namespace

// One slot, four places for checks, one new password at a time. One address of tenant b fills the places with its
// own known good accounts; the arrivals of tenant a take places from it until both hold as many, and one that
// would hold as much as any other is refused (a doubtful check keeps its share, a quarter of the places, even
// against a likelier one). The slot then goes round the tenants (a, b, a, b) and round each tenant's addresses,
// and while new passwords wait, at least one slot in kChangeTurn is theirs.
TEST(HashQueue, NoTenantOrAddressKeepsTheOthersOut) {
    using L = THashLane;
    const std::array<TChegada, 11> chegadas{{
        {"b's own account 0", L::hlKnownGood, {"b", "10.0.0.9", "k0"}, false, -1},  // 0
        {"b's own account 1", L::hlKnownGood, {"b", "10.0.0.9", "k1"}, false, -1},  // 1
        {"b's own account 2", L::hlKnownGood, {"b", "10.0.0.9", "k2"}, false, -1},  // 2
        {"b's own account 3: places full", L::hlKnownGood, {"b", "10.0.0.9", "k3"}, false, -1},
        {"a's user, fresh address", L::hlCheck, {"a", "10.0.0.1", ""}, false, 3},  // 4
        {"a doubtful check", L::hlDoubtful, {"a", "10.0.0.2", ""}, false, 2},      // 5
        {"a doubtful check, tenants even", L::hlDoubtful, {"a", "10.0.0.3", ""}, true, -1},
        {"a check: the doubtful one keeps its share", L::hlCheck, {"a", "10.0.0.3", ""}, true, -1},
        {"b's account 0 again: a check, refused", L::hlKnownGood, {"b", "10.0.0.9", "k0"}, true, -1},
        {"a new password", L::hlChange, {"a", "10.0.0.1", ""}, false, -1},  // 9
        {"b's new password, its lane even", L::hlChange, {"b", "10.0.0.9", ""}, true, -1},
    }};
    THashQueue fila(1, 4, 1);
    ASSERT_TRUE(fila.Acquire(L::hlCheck));
    EXPECT_EQ(Servir(fila, chegadas, 1), (std::vector<int>{4, 0, 9, 5, 1}));
}

// One tenant, eight places (two of them the doubtful checks' share, two the suspect checks'). Outsiders fill them:
// checks from addresses that failed often lately (one login tried from two of them), checks from fresh addresses,
// doubtful checks. People logging in for the first time behind one address take the places of the doubtful and
// the suspect checks beyond their shares, the subject holding the most first, then are refused once the likelier
// checks hold theirs; a known good login takes the place of a check, the one whose address holds the most places;
// a doubtful or suspect check beyond its share is then refused. The slot goes to the known good login first, and
// one in kSuspectTurn to a suspect check, one in kDoubtfulTurn to a doubtful one.
TEST(HashQueue, AKnownGoodLoginAndPeopleBehindOneAddressKeepTheirPlaces) {
    using L = THashLane;
    const std::array<TChegada, 16> chegadas{{
        {"suspect, login s1", L::hlSuspect, {"t", "10.2.0.1", "s1"}, false, -1},                        // 0
        {"suspect, login s1 again", L::hlSuspect, {"t", "10.2.0.2", "s1"}, false, -1},                  // 1
        {"suspect, login s2", L::hlSuspect, {"t", "10.2.0.3", "s2"}, false, -1},                        // 2
        {"fresh address", L::hlCheck, {"t", "10.2.0.4", "s3"}, false, -1},                              // 3
        {"another fresh address", L::hlCheck, {"t", "10.2.0.5", "s4"}, false, -1},                      // 4
        {"doubtful", L::hlDoubtful, {"t", "10.2.0.6", "s5"}, false, -1},                                // 5
        {"doubtful", L::hlDoubtful, {"t", "10.2.0.7", "s6"}, false, -1},                                // 6
        {"doubtful, places full", L::hlDoubtful, {"t", "10.2.0.8", "s7"}, false, -1},                   // 7
        {"office o1: the doubtful beyond their share", L::hlCheck, {"t", "10.2.9.9", "o1"}, false, 7},  // 8
        {"office o2: the suspect login tried twice", L::hlCheck, {"t", "10.2.9.9", "o2"}, false, 1},    // 9
        {"office o3: every line holds its share, refused", L::hlCheck, {"t", "10.2.9.9", "o3"}, true, -1},
        {"office o4: refused", L::hlCheck, {"t", "10.2.9.9", "o4"}, true, -1},
        {"office o5: refused", L::hlCheck, {"t", "10.2.9.9", "o5"}, true, -1},
        {"known good at the office: the check its address holds most",
         L::hlKnownGood,
         {"t", "10.2.9.9", "k1"},
         false,
         9},  // 13
        {"doubtful beyond its share: refused", L::hlDoubtful, {"t", "10.2.0.9", "s8"}, true, -1},
        {"suspect beyond its share: refused", L::hlSuspect, {"t", "10.2.0.1", "s1"}, true, -1},
    }};
    THashQueue fila(1, 8);
    ASSERT_EQ(fila.DoubtfulShare(), 2u);
    ASSERT_EQ(fila.SuspectShare(), 2u);
    ASSERT_TRUE(fila.Acquire(L::hlCheck));
    EXPECT_EQ(Servir(fila, chegadas, 1), (std::vector<int>{13, 3, 0, 5, 4, 8, 2, 6}));
}

// One slot. An attacker's check is served and holds the slot; the user's check, from an address that sorts low,
// arrives; then attackers from ever higher addresses arrive one at a time, each served one holding the slot. The
// user's check has waited longest: it is served at the first release, in whatever line they all wait.
TEST(HashQueue, TheCheckThatWaitedLongestIsServedWhateverItsAddress) {
    constexpr int kAtacantes = 5;  // 1..5; 0 is the user
    for (const THashLane lane : {THashLane::hlCheck, THashLane::hlSuspect, THashLane::hlDoubtful}) {
        SCOPED_TRACE(static_cast<int>(lane));
        THashQueue fila(1, 8);
        ASSERT_TRUE(fila.Acquire(THashLane::hlCheck));
        std::array<std::atomic<bool>, kAtacantes + 1> soltar{};
        std::mutex ordemLock;
        std::vector<int> ordem;
        const auto servidas = [&] {
            const std::lock_guard lock(ordemLock);
            return ordem.size();
        };
        const auto ate = [](const std::function<bool()>& ok) {
            const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ok() && std::chrono::steady_clock::now() < prazo) std::this_thread::yield();
            return ok();
        };
        std::vector<std::thread> threads;
        const auto chegar = [&](int i) {
            const std::string endereco = i == 0 ? "10.4.0.1" : fmt::format("10.4.0.{}", 100 + i);
            threads.emplace_back([&, i, endereco] {
                if (!fila.Acquire(lane, {"t", endereco, ""})) return;
                {
                    const std::lock_guard lock(ordemLock);
                    ordem.push_back(i);
                }
                while (!soltar[static_cast<size_t>(i)]) std::this_thread::yield();
                fila.Release(lane);
            });
        };
        chegar(1);
        EXPECT_TRUE(ate([&] { return fila.Waiting() == 1; }));
        fila.Release(THashLane::hlCheck);  // the first attacker is served from the queue, and holds the slot
        EXPECT_TRUE(ate([&] { return servidas() == 1; }));
        chegar(0);
        EXPECT_TRUE(ate([&] { return fila.Waiting() == 1; }));
        for (int i = 2; i <= kAtacantes; ++i) {
            chegar(i);
            EXPECT_TRUE(ate([&] { return fila.Waiting() == 2; }));
            int servida = 0;
            {
                const std::lock_guard lock(ordemLock);
                servida = ordem.back();
            }
            soltar[static_cast<size_t>(servida)] = true;
            EXPECT_TRUE(ate([&] { return servidas() == static_cast<size_t>(i); }));
        }
        for (std::atomic<bool>& s : soltar) s = true;
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(ordem, (std::vector<int>{1, 0, 2, 3, 4, 5}));
        EXPECT_EQ(fila.Waiting(), 0u);
    }
}

// One slot, eight places: a quarter of them for suspect checks. An office whose typos made its checks suspect
// keeps its places against a flood of likelier checks of its tenant from fresh addresses (a flood arrival finding
// the places full is refused), a suspect check beyond that share is refused, and the suspect ones are served one
// slot in kSuspectTurn while they wait, the likelier ones first otherwise.
TEST(HashQueue, SuspectChecksAreSlowedNeverShutOut) {
    using L = THashLane;
    for (const L enxurrada : {L::hlCheck, L::hlKnownGood}) {
        SCOPED_TRACE(static_cast<int>(enxurrada));
        const auto fresca = [&](int i) {
            return THashRequester{"t", fmt::format("10.3.0.{}", i), fmt::format("f{}", i)};
        };
        const std::array<TChegada, 10> chegadas{{
            {"office, suspect", L::hlSuspect, {"t", "10.3.9.9", "o1"}, false, -1},  // 0
            {"office, suspect", L::hlSuspect, {"t", "10.3.9.9", "o2"}, false, -1},  // 1
            {"flood", enxurrada, fresca(2), false, -1},                             // 2
            {"flood", enxurrada, fresca(3), false, -1},                             // 3
            {"flood", enxurrada, fresca(4), false, -1},                             // 4
            {"flood", enxurrada, fresca(5), false, -1},                             // 5
            {"flood", enxurrada, fresca(6), false, -1},                             // 6
            {"flood: places full", enxurrada, fresca(7), false, -1},                // 7
            {"flood: the suspects keep their share", enxurrada, fresca(8), true, -1},
            {"office, suspect beyond its share", L::hlSuspect, {"t", "10.3.9.9", "o3"}, true, -1},
        }};
        THashQueue fila(1, 8);
        ASSERT_EQ(fila.SuspectShare(), 2u);
        ASSERT_TRUE(fila.Acquire(L::hlCheck));
        EXPECT_EQ(Servir(fila, chegadas, 1), (std::vector<int>{2, 3, 0, 4, 5, 6, 1, 7}));
    }
}

// One slot, two places, all checks of one login from fresh addresses: nothing tells the real user's from the
// others'. Checks that find no place park, and each place that frees is held for the oldest parked one: a later
// arrival never takes it, a held place its request does not take goes to the next parked, and the checks are
// served in order of arrival.
TEST(HashQueue, ChecksWithNoPlaceParkAndHaveTheFreedPlacesInOrderOfArrival) {
    using L = THashLane;
    using TPark = THashQueue::TPark;
    THashQueue fila(1, 2);
    const auto quem = [](const std::string& nome) { return THashRequester{"t", "10.5.0." + nome, "k"}; };
    const auto ate = [](const std::function<bool()>& ok) {
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ok() && std::chrono::steady_clock::now() < prazo) std::this_thread::yield();
        return ok();
    };
    std::mutex lock;
    std::vector<std::string> acordados, servidos;
    const auto acordar = [&](std::string nome) {
        return [&, nome] {
            const std::lock_guard g(lock);
            acordados.push_back(nome);
        };
    };
    const auto vistos = [&](std::vector<std::string>& v) {
        const std::lock_guard g(lock);
        return v;
    };
    struct TEspera {
        std::thread Thread;
        std::atomic<bool> Servida{false}, Soltar{false};
    };
    std::vector<std::unique_ptr<TEspera>> esperas;
    // Waits in a place (its own, or one held for it) and holds the slot until told to let it go.
    const auto esperar = [&](const std::string& nome, bool guardado) {
        esperas.push_back(std::make_unique<TEspera>());
        TEspera& e = *esperas.back();
        e.Thread = std::thread([&, nome, guardado] {
            ASSERT_TRUE(fila.Acquire(L::hlCheck, quem(nome), THashQueue::TDeadline::max(), guardado)) << nome;
            {
                const std::lock_guard g(lock);
                servidos.push_back(nome);
            }
            e.Servida = true;
            while (!e.Soltar) std::this_thread::yield();
            fila.Release(L::hlCheck);
        });
        return &e;
    };
    const auto agora = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    ASSERT_TRUE(fila.Acquire(L::hlCheck));
    TEspera* w0 = esperar("1", false);
    ASSERT_TRUE(ate([&] { return fila.Waiting() == 1; }));
    TEspera* w1 = esperar("2", false);
    ASSERT_TRUE(ate([&] { return fila.Waiting() == 2; }));
    for (const std::string nome : {"user", "3", "4"}) {  // the places are full: each parks
        EXPECT_FALSE(fila.Acquire(L::hlCheck, quem(nome), agora())) << nome;
        EXPECT_EQ(fila.Park(acordar(nome)), TPark::tpParked) << nome;
    }
    EXPECT_EQ(fila.Parked(), 3u);
    fila.Release(L::hlCheck);  // 1 is served: its place is held for the user
    ASSERT_TRUE(ate([&] { return w0->Servida.load(); }));
    EXPECT_EQ(vistos(acordados), (std::vector<std::string>{"user"}));
    EXPECT_FALSE(fila.Acquire(L::hlCheck, quem("5"), agora()));  // a later arrival: no place for it
    EXPECT_EQ(fila.Park(acordar("5")), TPark::tpParked);
    TEspera* usuario = esperar("user", true);
    ASSERT_TRUE(ate([&] { return fila.Waiting() == 2; }));
    w0->Soltar = true;  // 2 is served: its place is held for 3
    ASSERT_TRUE(ate([&] { return w1->Servida && vistos(acordados).size() == 2; }));
    EXPECT_EQ(vistos(acordados), (std::vector<std::string>{"user", "3"}));
    fila.ReturnPlace();  // 3's client left: 4 has the place
    EXPECT_EQ(vistos(acordados), (std::vector<std::string>{"user", "3", "4"}));
    TEspera* w4 = esperar("4", true);
    ASSERT_TRUE(ate([&] { return fila.Waiting() == 2; }));
    w1->Soltar = true;
    ASSERT_TRUE(ate([&] { return usuario->Servida && vistos(acordados).size() == 4; }));
    EXPECT_EQ(vistos(acordados), (std::vector<std::string>{"user", "3", "4", "5"}));
    fila.ReturnPlace();  // 5 does not come back either
    usuario->Soltar = true;
    ASSERT_TRUE(ate([&] { return w4->Servida.load(); }));
    w4->Soltar = true;
    for (auto& e : esperas) e->Thread.join();
    // A parked check whose deadline came leaves the line: its turn is never called, the next one has the place.
    THashQueue curta(1, 1);
    acordados.clear();
    EXPECT_EQ(curta.Park(acordar("x")), TPark::tpHeld);
    EXPECT_EQ(curta.Park(acordar("a"), 7), TPark::tpParked);
    EXPECT_EQ(curta.Park(acordar("b"), 8), TPark::tpParked);
    EXPECT_TRUE(curta.Unpark(7));
    EXPECT_FALSE(curta.Unpark(7));
    EXPECT_EQ(curta.Parked(), 1u);
    curta.ReturnPlace();
    EXPECT_EQ(vistos(acordados), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(curta.Unpark(8));  // its turn came first
    EXPECT_EQ(vistos(servidos), (std::vector<std::string>{"1", "2", "user", "4"}));
    EXPECT_EQ(fila.Waiting(), 0u);
    EXPECT_EQ(fila.Parked(), 0u);
    // With nobody parked and a place free, a check that parks has one held at once; past kMaxParked, none parks.
    EXPECT_EQ(fila.Park([] {}), TPark::tpHeld);
    fila.ReturnPlace();
    ASSERT_TRUE(fila.Acquire(L::hlCheck));
    TEspera* w6 = esperar("6", false);
    TEspera* w7 = esperar("7", false);
    ASSERT_TRUE(ate([&] { return fila.Waiting() == 2; }));
    for (size_t i = 0; i < THashQueue::kMaxParked; ++i) ASSERT_EQ(fila.Park([] {}), TPark::tpParked) << i;
    EXPECT_EQ(fila.Park([] {}), TPark::tpFull);
    w6->Soltar = true;
    w7->Soltar = true;
    fila.Release(L::hlCheck);
    ASSERT_TRUE(ate([&] { return w6->Servida && w7->Servida; }));
    for (size_t i = 0; i < THashQueue::kMaxParked; ++i) fila.ReturnPlace();
    esperas[esperas.size() - 2]->Thread.join();
    esperas.back()->Thread.join();
    EXPECT_EQ(fila.Parked(), 0u);
}

// Sized for the request threads, hashing and its waiters leave a quarter of them (at least two) to other requests.
TEST(HashQueue, HashesNeverHoldEveryRequestThread) {
    for (const size_t threads : {8u, 12u, 32u, 256u}) {
        SCOPED_TRACE(threads);
        THashQueue fila(64, 128, 2);
        fila.FitRequestThreads(threads);
        EXPECT_GE(fila.Slots(), 1u);
        EXPECT_GE(fila.Places(), 1u);
        EXPECT_LE(fila.Slots() + fila.Places() + 2, threads - std::max<size_t>(2, threads / 4));
    }
}

// New passwords run at most `maxChanges` at a time, never in the places of checks: with slots free a check starts
// at once, and a new password that finds its lane busy gives up when its wait ends.
TEST(HashQueue, NewPasswordsNeverTakeTheChecksSlots) {
    using L = THashLane;
    THashQueue fila(3, 1, 2);
    ASSERT_TRUE(fila.Acquire(L::hlChange));
    ASSERT_TRUE(fila.Acquire(L::hlChange));
    EXPECT_FALSE(fila.Acquire(L::hlChange, {}, std::chrono::steady_clock::now()));  // a slot is free, not its lane
    EXPECT_EQ(fila.Waiting(), 0u);
    ASSERT_TRUE(fila.Acquire(L::hlDoubtful));  // checks take the free slot
    fila.Release(L::hlDoubtful);
    fila.Release(L::hlChange);
    ASSERT_TRUE(fila.Acquire(L::hlChange, {}, std::chrono::steady_clock::now()));
    for (int i = 0; i < 2; ++i) fila.Release(L::hlChange);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fila.Acquire(L::hlCheck)) << i;  // every slot came back
    for (int i = 0; i < 3; ++i) fila.Release(L::hlCheck);
}

// Many requests of one key parked at once, as the host parks them: woken one at a time, when a try under way ends
// or a woken request is done (answered, it passes the turn on), each runs again once and has its answer; none is
// left parked, and they get the checks that many tries in a row would get.
TEST(LoginThrottle, ManyParkedTriesOfOneKeyAreAllAnswered) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const TLoginKey k{"portal:t:1:5", "127.0.0.2"};
    std::vector<int> acordados;  // woken requests, in order, waiting for a request thread
    std::vector<std::pair<int, TLoginThrottle::TTentativa>> emCurso;
    std::vector<bool> estacionou(12, false);
    int respondidas = 0, checagens = 0, estacionamentos = 0, execucoes = 0;
    const auto respondida = [&](int n) {
        ++respondidas;
        if (estacionou[n]) t.PassarVez(k);  // done: the turn goes on
    };
    std::function<void(int)> pedir = [&](int n) {
        ++execucoes;
        TLoginThrottle::TTentativa a = t.Tentar(k);
        if (a.Admitida()) {
            ++checagens;
            emCurso.emplace_back(n, std::move(a));
            return;
        }
        if (a.Resultado() == TResultado::trOcupada) {
            const TLoginThrottle::TVez vez = t.AguardarVez(k, [&, n] { acordados.push_back(n); });
            ASSERT_NE(vez, TLoginThrottle::TVez::tvCheia);
            if (vez == TLoginThrottle::TVez::tvAguardando) {
                ++estacionamentos;
                estacionou[n] = true;
                return;
            }
            return pedir(n);
        }
        respondida(n);  // refused with the delay
    };
    for (int n = 0; n < 12; ++n) pedir(n);
    EXPECT_EQ(estacionamentos, 9);
    for (int passo = 0; passo < 100 && respondidas < 12; ++passo) {
        // The tries under way fail, and the woken requests run again; on the first round past the first delay, so
        // one more is checked; the rest are refused with the next delay, one after another.
        auto terminando = std::move(emCurso);
        emCurso.clear();
        for (auto& [n, a] : terminando) {
            a.Falhou();
            respondida(n);
        }
        clock.Advance(milliseconds(passo == 0 ? 300 : 0));
        std::vector<int> vez = std::move(acordados);
        acordados.clear();
        for (const int n : vez) pedir(n);
    }
    EXPECT_EQ(respondidas, 12);
    EXPECT_EQ(checagens, 4);
    EXPECT_TRUE(emCurso.empty());
    EXPECT_TRUE(acordados.empty());
    EXPECT_EQ(estacionamentos, 9);                                      // none parked twice
    EXPECT_EQ(execucoes, 12 + 9);                                       // each parked request ran again once
    EXPECT_EQ(t.AguardarVez(k, [] {}), TLoginThrottle::TVez::tvLivre);  // nothing parked is left behind
}

// A request parked on its key's turn leaves the line by its ticket (its deadline): it is never woken after, and the
// others parked there keep their turns.
TEST(LoginThrottle, AParkedTryLeavesItsKeysLineByItsTicket) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    const TLoginKey k{"staff:t:7", "127.0.0.2"};
    std::vector<TLoginThrottle::TTentativa> emCurso;
    for (int i = 0; i <= TLoginThrottle::kFalhasLivres; ++i) emCurso.push_back(t.Tentar(k));
    ASSERT_EQ(t.Tentar(k).Resultado(), TResultado::trOcupada);
    std::vector<int> acordados;
    ASSERT_EQ(
        t.AguardarVez(
            k, [&] { acordados.push_back(1); }, 1
        ),
        TLoginThrottle::TVez::tvAguardando
    );
    ASSERT_EQ(
        t.AguardarVez(
            k, [&] { acordados.push_back(2); }, 2
        ),
        TLoginThrottle::TVez::tvAguardando
    );
    EXPECT_TRUE(t.Desistir(k, 1));
    EXPECT_FALSE(t.Desistir(k, 1));  // gone already
    EXPECT_FALSE(t.Desistir(k, 9));  // never parked
    for (TLoginThrottle::TTentativa& a : emCurso) a.Falhou();
    EXPECT_EQ(acordados, std::vector<int>{2});
    EXPECT_FALSE(t.Desistir(k, 2));  // its turn came first
}

// Fresh addresses, one guess each, flood one login. Once its bucket is full an address new to the login is noted
// and told to wait a second, not checked: the flood gets no more checks than the bucket holds and drains, and the
// real user's first login from a new address is checked when it comes back, in the line of likely checks, however
// large the flood. A return too soon is told the rest of the second.
TEST(LoginThrottle, AFullPerLoginBucketChecksAnAddressNewToTheLoginWhenItComesBack) {
    const int porPasso[] = {1, 10, 100};
    const milliseconds passo{100};
    const milliseconds duracao{20000};
    for (const int n : porPasso) {
        SCOPED_TRACE(fmt::format("{} fresh addresses per step", n));
        TManualClock clock;
        TLoginThrottle t(clock.Fn());
        const std::string login = "staff:t:7";
        int frescas = 0, checadas = 0, suspeitas = 0;
        const auto inundar = [&](int quantas) {
            for (int i = 0; i < quantas; ++i, ++frescas) {
                const std::string endereco =
                    fmt::format("10.{}.{}.{}", 20 + frescas / 65536, frescas / 256 % 256, frescas % 256);
                TLoginThrottle::TTentativa a = t.Tentar({login, endereco});
                if (a.Admitida()) {
                    ++checadas;
                    suspeitas += a.Faixa() == THashLane::hlSuspect;
                    a.Falhou();
                } else {
                    EXPECT_EQ(a.Espera(), TLoginThrottle::kVolta);
                }
            }
        };
        for (milliseconds agora{0}; agora < duracao; agora += passo) {
            inundar(n);
            clock.Advance(passo);
        }
        EXPECT_LE(checadas, TLoginThrottle::kRajadaPorLogin + duracao / TLoginThrottle::kEscoamentoPorLogin + 1);
        // Past a typo's worth of failures on the login, its checks from addresses new to it are suspect.
        EXPECT_GE(suspeitas, checadas - TLoginThrottle::kFalhasLivres - 1);
        {
            // The flood fills what drained before each of the user's tries.
            const TLoginKey usuario{login, "192.168.50.7"};
            inundar(n + 5);
            const TLoginThrottle::TTentativa primeira = t.Tentar(usuario);
            ASSERT_EQ(primeira.Resultado(), TResultado::trEspera);
            EXPECT_EQ(primeira.Espera(), TLoginThrottle::kVolta);
            clock.Advance(TLoginThrottle::kVolta / 2);
            inundar(n + 5);
            const TLoginThrottle::TTentativa cedo = t.Tentar(usuario);
            ASSERT_EQ(cedo.Resultado(), TResultado::trEspera);
            EXPECT_EQ(cedo.Espera(), TLoginThrottle::kVolta / 2);
            clock.Advance(TLoginThrottle::kVolta / 2);
            inundar(n + 5);
            TLoginThrottle::TTentativa segunda = t.Tentar(usuario);
            ASSERT_TRUE(segunda.Admitida());
            EXPECT_EQ(segunda.Faixa(), THashLane::hlCheck);
            segunda.Sucesso();
        }
    }
}

// One key per host: the spellings of one address share it; other hosts do not.
TEST(LoginThrottle, AnAddressIsKeyedAsItsHost) {
    struct TCaso {
        const char* Endereco;
        const char* Chave;
    };
    const TCaso casos[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "127.0.0.1"},
        {"0:0:0:0:0:0:0:1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::FFFF:10.0.0.7", "10.0.0.7"},
        {"127.0.0.2", "127.0.0.2"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"", ""},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Endereco);
        EXPECT_EQ(NormalizarEndereco(c.Endereco), c.Chave);
    }
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    for (const char* grafia : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) t.Tentar({"staff:t:7", grafia}).Falhou();
    EXPECT_EQ(t.Tentar({"staff:t:7", "::ffff:127.0.0.1"}).Resultado(), TResultado::trEspera);
    EXPECT_TRUE(t.Tentar({"staff:t:7", "127.0.0.2"}).Admitida());
}

// An unknown login of megabytes is kept as a key no larger than a short one's, and is still throttled as itself.
TEST(LoginThrottle, AnOverLongSubjectCostsWhatAShortOneCosts) {
    TManualClock clock;
    const std::string longo = "staff:t:login:" + std::string(4'000'000, 'x');
    const auto bytesAposFalhas = [&](const std::string& subject) {
        TLoginThrottle t(clock.Fn());
        for (int i = 0; i < 3; ++i) t.Tentar({subject, "10.0.0.7"}).Falhou();
        EXPECT_FALSE(t.Tentar({subject, "10.0.0.7"}).Admitida()) << subject.size();
        EXPECT_TRUE(t.Tentar({subject + "y", "10.0.0.7"}).Admitida()) << subject.size();
        return t.BytesDasChaves();
    };
    const size_t curto = bytesAposFalhas("staff:t:7");
    EXPECT_GT(curto, 0u);
    EXPECT_EQ(bytesAposFalhas(longo), curto);
}

TEST(LoginThrottle, WaitMessageRoundsUpToWholeSeconds) {
    EXPECT_EQ(MensagemAguarde(milliseconds(1)), "Muitas tentativas de login. Aguarde 1 s e tente novamente.");
    EXPECT_EQ(MensagemAguarde(milliseconds(2001)), "Muitas tentativas de login. Aguarde 3 s e tente novamente.");
}
}  // namespace
