#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uLoginThrottle.hpp"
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

// A request that found its key busy waits for its turn: woken once the try under way ends, admitted after a
// success, refused with the delay after a failure. The queue is bounded.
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
    emCurso[0].Sucesso();  // the real user got in: the key is free again
    EXPECT_EQ(acordados, static_cast<int>(TLoginThrottle::kMaxAguardando));
    EXPECT_TRUE(t.Tentar(k).Admitida());
    emCurso.clear();  // the other two ended without a check (neither failure nor success)
    EXPECT_TRUE(t.Tentar(k).Admitida());
}

// Many addresses together: the per-login bucket stops them at 30, then lets one through per 400 ms; a single
// address trying as fast as it is let never reaches it.
TEST(LoginThrottle, PerLoginCapBoundsAGuessFromManyAddresses) {
    TManualClock clock;
    TLoginThrottle t(clock.Fn());
    int admitidas = 0;
    for (int i = 0; i < 100; ++i) {
        TLoginThrottle::TTentativa a = t.Tentar({"staff:t:7", "10.1.0." + std::to_string(i)});
        if (a.Admitida()) ++admitidas;
        a.Falhou();
    }
    EXPECT_EQ(admitidas, TLoginThrottle::kRajadaPorLogin);
    const TLoginThrottle::TTentativa nova = t.Tentar({"staff:t:7", "10.2.0.1"});
    EXPECT_EQ(nova.Resultado(), TResultado::trEspera);
    EXPECT_EQ(nova.Espera().count(), 400);
    clock.Advance(milliseconds(400));
    EXPECT_TRUE(t.Tentar({"staff:t:7", "10.2.0.1"}).Admitida());
    EXPECT_TRUE(t.Tentar({"staff:t:8", "10.2.0.1"}).Admitida());  // another login is not touched

    TLoginThrottle u(clock.Fn());
    for (int ms = 0; ms < 600000; ms += 100) {
        TLoginThrottle::TTentativa a = u.Tentar({"staff:t:7", "10.3.0.1"});
        if (a.Admitida()) a.Falhou();
        clock.Advance(milliseconds(100));
    }
    EXPECT_TRUE(u.Tentar({"staff:t:7", "10.3.0.2"}).Admitida());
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
