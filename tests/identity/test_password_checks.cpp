#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "core/userverconfig.hpp"
#include "support/LockWaiters.hpp"
#include "support/MasterDb.hpp"
#include "support/TestClock.hpp"
#include "support/WaitUntil.hpp"

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kAguarde = "Muitas tentativas de login. Aguarde 1 s e tente novamente.";
constexpr std::string_view kOcupado = "O servidor está ocupado calculando senhas. Tente novamente em alguns segundos.";
constexpr std::string_view kCaixaRecusa =
    "Não foi possível abrir o caixa. Verifique a senha informada ou se o usuário tem permissão para abrir este caixa.";

// Every action that checks a password, each on a user of its own: 2 vitima, 3 estacao, 4 pdv, 5 caixa (Argon2id),
// 6 legado (legacy MD5); customer 5 of portal "alfa"; the tenant role through the older "auth" form. The throttle
// runs on a clock the test moves.
class PasswordChecks : public TMasterDb {
protected:
    void SetUp() override {
        TMasterDb::SetUp();
        LoginThrottle().DefinirRelogio(Clock.Fn());
        ServerConfig().LocalDBPort = TPgFixture::SuperuserParams().Port;
        Db->Exec(
            R"sql(
            INSERT INTO usuario."user" (cod, login, nome, senha, status) VALUES
              (2, 'vitima', 'Vítima', $1, TRUE), (3, 'estacao', 'Estação', $1, TRUE), (4, 'pdv', 'PDV', $1, TRUE),
              (5, 'caixa', 'Caixa', $1, TRUE), (6, 'legado', 'Legado', md5('Certa#1'), TRUE)
            )sql",
            {{HashPassword("Certa#1"), pgoid::kText}}
        );
        Sql(R"sql(
            INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
            SELECT cod, 1, TRUE FROM usuario."user" WHERE cod BETWEEN 2 AND 6;
            INSERT INTO vendas.caixa (cod, codemp, nome) VALUES (1, 1, 'Caixa 1');
            UPDATE usuario."user" SET md_vendas = TRUE WHERE cod = 5;  -- the right to open a register
            INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc) VALUES (5, 1, 'Mercado', 'J', '11222333000181');
            INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao) VALUES (1, TRUE, 'alfa', 'Alfa');
        )sql");
        Db->Exec(
            "INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt) "
            "VALUES (1, 5, '11222333000181', $1, 'sal')",
            {{HashPassword("Certa#1"), pgoid::kText}}
        );
    }
    void TearDown() override {
        LoginThrottle().DefinirRelogio(SystemNow);
        ServerConfig() = TServerConfig{};
        TMasterDb::TearDown();
    }

public:  // the tables below name the actions
    ordered_json Direct(const std::string& command, const std::string& login, const std::string& senha) {
        return Answer(
            "",
            command,
            {{"login", login},
             {"senha", senha},
             {"empresa_cod", 1},
             {"dbuser", Tenant.Name()},
             {"dbname", Tenant.Name()}}
        );
    }
    ordered_json LoginDireto(const std::string& senha) { return Direct("auth.login", "vitima", senha); }
    ordered_json LoginComToken(const std::string& senha) {
        const std::string token =
            Sessions->CreateSessionForUser("estacao-" + Tenant.Name(), 0, 0, "", Tenant.Name(), Tenant.Name());
        return Answer(token, "auth.login", {{"login", "estacao"}, {"senha", senha}, {"empresa_cod", 1}});
    }
    ordered_json LoginPdv(const std::string& senha) { return Direct("auth.pdvlogin", "pdv", senha); }
    ordered_json AbrirCaixa(const std::string& senha) {
        return Request("caixa.abrir", {{"codcx", 1}, {"codemp", 1}, {"coduser", 5}, {"passuser", senha}});
    }
    ordered_json Portal(const std::string& senha) {
        return Request("portal.autenticar", {{"slug", "alfa"}, {"usuario", "11222333000181"}, {"senha", senha}});
    }
    ordered_json PapelDoBanco(const std::string& senha) {
        return Answer(
            "",
            "auth",
            {{"client_id", "estacao-antiga"},
             {"username", Tenant.Name()},
             {"password", senha == "Certa#1" ? Tenant.Password() : senha},
             {"database", Tenant.Name()},
             {"servidor_db", "localhost"},
             {"porta_db", TPgFixture::SuperuserParams().Port}}
        );
    }

    TManualClock Clock;
};

struct TAcao {
    const char* Name;
    ordered_json (PasswordChecks::*Tentar)(const std::string& senha);
    std::string_view Errada;   // how a wrong password is answered (its beginning)
    std::string_view Prefixo;  // what precedes the throttle's refusal
    std::string_view Certa;
};

constexpr TAcao kAcoes[] = {
    {"auth.login without a session",
     &PasswordChecks::LoginDireto,
     "Usuário ou senha inválidos",
     "",
     "Login realizado com sucesso"},
    {"auth.login on a session",
     &PasswordChecks::LoginComToken,
     "Usuário ou senha inválidos",
     "",
     "Login realizado com sucesso"},
    {"auth.pdvlogin", &PasswordChecks::LoginPdv, "Usuário ou senha inválidos", "", "Login PDV realizado com sucesso"},
    {"caixa.abrir with coduser and passuser",
     &PasswordChecks::AbrirCaixa,
     kCaixaRecusa,
     "",
     "Caixa aberto com sucesso"},
    {"portal.autenticar",
     &PasswordChecks::Portal,
     "Usuário ou senha inválidos",
     "",
     "Cliente autenticado no VexaPortal"},
    {"older auth form (the role's password)",
     &PasswordChecks::PapelDoBanco,
     "Erro na autenticação: ",
     "Erro na autenticação: ",
     "Autenticado com sucesso"},
};

TEST_F(PasswordChecks, EveryPasswordCheckIsThrottledAndTheRightPasswordPassesAfterTheDelay) {
    for (const TAcao& acao : kAcoes) {
        SCOPED_TRACE(acao.Name);
        for (int i = 1; i <= 3; ++i) {  // each guess another text: the older form remembers a failed one 3 s
            const ordered_json r = (this->*acao.Tentar)(fmt::format("errada-{}", i));
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            EXPECT_TRUE(r.value("message", "").starts_with(acao.Errada)) << r.dump();
            EXPECT_EQ(r.value("message", "").find("Muitas tentativas"), std::string::npos) << r.dump();
        }
        const std::string aguarde = std::string(acao.Prefixo) + std::string(kAguarde);
        EXPECT_ANSWER((this->*acao.Tentar)("errada-4"), "error", aguarde);
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "error", aguarde);  // the right one waits too
        Clock.Advance(milliseconds(250));
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "success", std::string(acao.Certa));
    }
}

// Attackers from many addresses fill the per-login cap: an address of theirs that failed more often than its free
// failures is then refused by it, while the real user's, which has at most mistyped, is never refused by it.
TEST_F(PasswordChecks, AttackersFromManyAddressesNeverShutTheRealUserOut) {
    for (const TAcao& acao : kAcoes) {
        SCOPED_TRACE(acao.Name);
        Clock.Advance(std::chrono::minutes(1));  // the addresses' own buckets of the row before have drained
        std::vector<std::future<void>> atacantes;
        for (int a = 0; a < 11; ++a)  // three wrong guesses from each of eleven addresses: past the cap's 30
            atacantes.push_back(std::async(std::launch::async, [&, a] {
                const TLoginOrigem origem(fmt::format("10.9.0.{}", a), false);
                for (int i = 1; i <= 3; ++i) (void)(this->*acao.Tentar)(fmt::format("errada-{}-{}", a, i));
            }));
        for (auto& f : atacantes) f.get();
        // While the cap is full a first try from an address is noted, not checked: a person tries again, a guesser
        // on fresh addresses never does.
        const auto notada = [&](const char* senha) {
            const ordered_json r = (this->*acao.Tentar)(senha);
            EXPECT_EQ(r.value("message", ""), std::string(acao.Prefixo) + std::string(kAguarde)) << r.dump();
            Clock.Advance(TLoginThrottle::kVolta);
        };
        {
            const TLoginOrigem origem("10.9.1.1", false);
            notada("errada-nova-0");
            for (int i = 1; i <= 3; ++i) {  // its free failures are checked: a typo is not a guess
                const ordered_json r = (this->*acao.Tentar)(fmt::format("errada-nova-{}", i));
                EXPECT_TRUE(r.value("message", "").starts_with(acao.Errada)) << r.dump();
                EXPECT_EQ(r.value("message", "").find("Muitas tentativas"), std::string::npos) << r.dump();
            }
            Clock.Advance(milliseconds(250));  // its own delay has passed: held by the cap
            const ordered_json quarta = (this->*acao.Tentar)("errada-outra");
            EXPECT_TRUE(quarta.value("message", "").starts_with(std::string(acao.Prefixo) + "Muitas tentativas"))
                << quarta.dump();
        }
        const TLoginOrigem origem("10.9.2.1", false);
        notada("Certa#1");
        const ordered_json erro = (this->*acao.Tentar)("errada-digitada");  // the real user mistypes once
        EXPECT_TRUE(erro.value("message", "").starts_with(acao.Errada)) << erro.dump();
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "success", std::string(acao.Certa));
    }
}

// Attackers elsewhere keep every slot of the hash queue busy and every place of checks taken by logins nobody has,
// each from an address of its own: a login nobody has is then refused at once, while the real user's right
// password, on its first login and again after it (a login known good from its address), takes the place of such
// a check and is served.
TEST_F(PasswordChecks, TheRealUserGoesAheadOfDoubtfulChecksWhenTheQueueIsFull) {
    THashQueue& fila = PasswordHashQueue();
    const size_t nucleos = fila.Slots();
    const size_t lugares = fila.Places();
    int atacante = 0;  // a fresh address for each doubtful check
    for (const TAcao& acao : kAcoes) {
        if (acao.Tentar == &PasswordChecks::PapelDoBanco) continue;  // the database proves a role's password
        for (const char* vez : {"first login", "logged in lately"}) {
            SCOPED_TRACE(fmt::format("{}, {}", acao.Name, vez));
            Sql("UPDATE vendas.ctrlcx SET status = 'F', dtafch = now()");  // the register opens again
            for (size_t i = 0; i < nucleos; ++i) ASSERT_TRUE(fila.Acquire(THashLane::hlCheck));
            std::atomic<size_t> desalojadas{0};
            std::vector<std::future<void>> duvidosas;
            for (size_t i = 0; i < lugares; ++i) {
                ++atacante;
                const THashRequester quem{
                    Tenant.Name(), fmt::format("10.99.{}.{}", atacante / 250, atacante % 250), ""};
                duvidosas.push_back(std::async(std::launch::async, [&fila, &desalojadas, quem] {
                    if (!fila.Acquire(THashLane::hlDoubtful, quem)) {
                        ++desalojadas;
                        return;
                    }
                    fila.Release(THashLane::hlDoubtful);
                }));
            }
            ASSERT_TRUE(WaitUntil([&] { return fila.Waiting() == lugares; }));
            EXPECT_ANSWER(Direct("auth.login", "ninguem-na-fila", "x"), "error", std::string(kOcupado));
            auto real = std::async(std::launch::async, [&] { return (this->*acao.Tentar)("Certa#1"); });
            EXPECT_TRUE(WaitUntil([&] { return desalojadas == 1; }));
            for (size_t i = 0; i < nucleos; ++i) fila.Release(THashLane::hlCheck);
            ASSERT_EQ(real.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_ANSWER(real.get(), "success", std::string(acao.Certa));
            for (auto& f : duvidosas) f.get();
            EXPECT_EQ(desalojadas, 1u);
            EXPECT_EQ(fila.Waiting(), 0u);
        }
    }
}

// Attackers keep every slot busy and every place taken by checks as likely as the real user's first login (fresh
// addresses, one each). On a connection that can wait, the real user's check that finds no place is parked for
// one instead of answered; the first place that frees is held for it, so a later arrival is refused, and run again
// the request takes that place and logs in.
TEST_F(PasswordChecks, ACheckWithNoPlaceParksAndHasTheNextPlaceBeforeLaterArrivals) {
    THashQueue& fila = PasswordHashQueue();
    const size_t nucleos = fila.Slots();
    const size_t lugares = fila.Places();
    int atacante = 0, usuario = 0;
    for (const TAcao& acao : kAcoes) {
        if (acao.Tentar == &PasswordChecks::PapelDoBanco) continue;  // the database proves a role's password
        SCOPED_TRACE(acao.Name);
        Sql("UPDATE vendas.ctrlcx SET status = 'F', dtafch = now()");  // the register opens again
        const std::string endereco = fmt::format("10.96.0.{}", ++usuario);
        const auto fresco = [&] {
            ++atacante;
            return THashRequester{Tenant.Name(), fmt::format("10.97.{}.{}", atacante / 250, atacante % 250), ""};
        };
        for (size_t i = 0; i < nucleos; ++i) ASSERT_TRUE(fila.Acquire(THashLane::hlCheck));
        std::atomic<bool> soltar{false};
        std::vector<std::future<void>> enxurrada;
        for (size_t i = 0; i < lugares; ++i)
            enxurrada.push_back(std::async(std::launch::async, [&fila, &soltar, quem = fresco()] {
                ASSERT_TRUE(fila.Acquire(THashLane::hlCheck, quem));
                while (!soltar) std::this_thread::yield();
                fila.Release(THashLane::hlCheck);
            }));
        ASSERT_TRUE(WaitUntil([&] { return fila.Waiting() == lugares; }));
        std::atomic<int> vez{0};
        {
            const TLoginOrigem origem(endereco, true);
            const ordered_json recusa = (this->*acao.Tentar)("Certa#1");  // never sent: parked
            EXPECT_TRUE(recusa.value("message", "").ends_with(kOcupado)) << recusa.dump();
            const std::optional<TLoginKey> chave = TLoginOrigem::TomarVez();
            ASSERT_TRUE(chave && EhLugarDeHash(*chave));
            ASSERT_EQ(LoginThrottle().AguardarVez(*chave, [&] { ++vez; }), TLoginThrottle::TVez::tvAguardando);
        }
        fila.Release(THashLane::hlCheck);  // a flood check is served: its place is held for the parked one
        EXPECT_EQ(vez, 1);
        // A later arrival finds no place: the one freed is held for the parked check (one let in would wait, and
        // be served at the end).
        auto tarde = std::async(std::launch::async, [&fila, quem = fresco()] {
            if (!fila.Acquire(THashLane::hlCheck, quem)) return false;
            fila.Release(THashLane::hlCheck);
            return true;
        });
        ASSERT_EQ(tarde.wait_for(seconds(60)), std::future_status::ready);
        EXPECT_FALSE(tarde.get());
        auto real = std::async(std::launch::async, [&] {
            const TLoginOrigem origem(endereco, true, {}, true);
            return (this->*acao.Tentar)("Certa#1");
        });
        ASSERT_TRUE(WaitUntil([&] { return fila.Waiting() == lugares; }));
        soltar = true;
        for (size_t i = 1; i < nucleos; ++i) fila.Release(THashLane::hlCheck);
        ASSERT_EQ(real.wait_for(seconds(60)), std::future_status::ready);
        EXPECT_ANSWER(real.get(), "success", std::string(acao.Certa));
        for (auto& f : enxurrada) f.get();
        EXPECT_EQ(fila.Waiting(), 0u);
        EXPECT_EQ(fila.Parked(), 0u);
    }
}

// Every customer of a portal arrives from its back end's address: the back end names each one's own, and a guesser
// through it never holds the customer. Only a session that may manage the portal's accesses is trusted with it; from
// any other the connection's address keys the tries, as without it.
TEST_F(PasswordChecks, APortalBackEndNamesEachCustomersAddress) {
    const auto tentar = [&](const ordered_json& ip, const std::string& senha) {
        return Request(
            "portal.autenticar", {{"slug", "alfa"}, {"usuario", "11222333000181"}, {"senha", senha}, {"ip_cliente", ip}}
        );
    };
    const struct {
        std::string_view Name, BackEnd;
        bool Direito;
        std::string_view Cliente;  // the customer's right password, from another end address
    } casos[] = {
        {"named by a session with the right", "10.9.7.1", true, "Cliente autenticado no VexaPortal"},
        {"named by a session without it", "10.9.7.2", false, kAguarde},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.Name);
        Sql(fmt::format("UPDATE usuario.\"user\" SET md_config = {} WHERE cod = 1", c.Direito));
        const TLoginOrigem backEnd(std::string(c.BackEnd), false);
        for (int i = 1; i <= 3; ++i)
            EXPECT_ANSWER(tentar("203.0.113.9", fmt::format("errada{}", i)), "error", "Usuário ou senha inválidos");
        EXPECT_ANSWER(tentar("203.0.113.9", "errada4"), "error", kAguarde);
        const ordered_json cliente = tentar("198.51.100.7", "Certa#1");
        EXPECT_EQ(cliente.value("message", ""), c.Cliente) << cliente.dump();
    }
    // From the right holder anything but an address is refused, a blank or another JSON type too: dropped, the back
    // end's own address would key every customer. Another type is refused from any session.
    Sql("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");
    const ordered_json recusados[] = {
        "203.0.113.9:80", "cliente.example", "10.0.0.1/24", "::1%eth0", "", " ", 5, true, {"1.2.3.4"}, {{"a", 1}}};
    for (const ordered_json& ip : recusados) {
        SCOPED_TRACE(ip.dump());
        EXPECT_ANSWER(tentar(ip, "Certa#1"), "error", "Erro no VexaPortal: Valor inválido em \"ip_cliente\"");
    }
    Sql("UPDATE usuario.\"user\" SET md_config = FALSE WHERE cod = 1");
    EXPECT_ANSWER(tentar(5, "Certa#1"), "error", "Erro no VexaPortal: Valor inválido em \"ip_cliente\"");
    EXPECT_NE(tentar(nullptr, "Certa#1").value("message", ""), "Erro no VexaPortal: Valor inválido em \"ip_cliente\"");
}

// An address that spent its bucket on logins nobody has is held in every password check, whatever login it
// names next; a second later it is checked again.
TEST_F(PasswordChecks, AnAddressNamingUnknownLoginsIsHeldInEveryCheck) {
    int n = 0;
    for (const TAcao& acao : kAcoes) {
        SCOPED_TRACE(acao.Name);
        // A role is the cluster's, not a tenant's: held by the role's own key and the address's bucket of roles.
        if (acao.Tentar == &PasswordChecks::PapelDoBanco) continue;
        const TLoginOrigem origem(fmt::format("10.9.5.{}", ++n), false);
        for (int i = 0; i < TLoginThrottle::kRajadaPorEndereco; ++i)
            EXPECT_ANSWER(
                Direct("auth.login", fmt::format("ninguem-{}-{}", n, i), "x"), "error", "Usuário ou senha inválidos"
            );
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "error", std::string(acao.Prefixo) + std::string(kAguarde));
        Clock.Advance(TLoginThrottle::kEscoamentoPorEndereco);
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "success", std::string(acao.Certa));
    }
}

// Role passwords tried from one address on databases nobody has cost the client nothing: a role is the cluster's, so
// they are one login of the role (its free failures, then its delay), held by a bucket of the address's own too, and
// never by that of all tenants, so every check of a real tenant's user from the address is still made. Tries at
// once, each naming another database, get no more checks than tries in a row.
TEST_F(PasswordChecks, MadeUpDatabasesNeverHoldATenantsChecks) {
    const auto papel = [&](const std::string& senha, const std::string& banco) {
        return Answer(
            "",
            "auth",
            {{"client_id", "estacao-antiga"},
             {"username", Tenant.Name()},
             {"password", senha},
             {"database", banco},
             {"servidor_db", "localhost"},
             {"porta_db", TPgFixture::SuperuserParams().Port}}
        );
    };
    std::vector<std::future<bool>> juntas;
    for (int i = 0; i < 12; ++i)
        juntas.push_back(std::async(std::launch::async, [&, i] {
            const TLoginOrigem origem("10.9.6.2", false);
            const ordered_json r = papel(fmt::format("junta-{}", i), fmt::format("junto_{}", i));
            EXPECT_EQ(r.value("status", ""), "error") << r.dump();
            return r.value("message", "").find("Muitas tentativas") == std::string::npos;
        }));
    int verificadasJuntas = 0;
    for (auto& f : juntas) verificadasJuntas += f.get() ? 1 : 0;
    EXPECT_GE(verificadasJuntas, 1);
    EXPECT_LE(verificadasJuntas, TLoginThrottle::kFalhasLivres + 1);

    const TLoginOrigem origem("10.9.6.1", false);
    int verificadas = 0;
    for (int i = 0; i < 3 * TLoginThrottle::kRajadaPorEndereco + 5; ++i) {
        const ordered_json r = Answer(
            "",
            "auth",
            {{"client_id", "estacao-antiga"},
             {"username", Tenant.Name()},
             {"password", fmt::format("errada-{}", i)},
             {"database", fmt::format("inventado_{}", i)},
             {"servidor_db", "localhost"},
             {"porta_db", TPgFixture::SuperuserParams().Port}}
        );
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        verificadas += r.value("message", "").find("Muitas tentativas") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(verificadas, TLoginThrottle::kFalhasLivres + 1);  // then the role's own delay holds it
    for (const TAcao& acao : kAcoes) {
        SCOPED_TRACE(acao.Name);
        if (acao.Tentar == &PasswordChecks::PapelDoBanco) continue;  // held by the role's bucket of the address
        EXPECT_ANSWER((this->*acao.Tentar)("Certa#1"), "success", std::string(acao.Certa));
    }
}

// A login is one Argon2id verification, right or wrong, known or not, whatever form its password is stored in
// (a legacy one is rewritten by a hash, not a second verification); nothing verifies twice.
TEST_F(PasswordChecks, EveryCheckIsOneVerification) {
    struct TCaso {
        const char* Name;
        std::function<ordered_json()> Tentar;
        const char* Status;
    };
    const TCaso casos[] = {
        {"staff, right", [&] { return Direct("auth.login", "vitima", "Certa#1"); }, "success"},
        {"staff, wrong", [&] { return Direct("auth.login", "vitima", "errada"); }, "error"},
        {"staff, nobody", [&] { return Direct("auth.login", "ninguem", "errada"); }, "error"},
        {"staff, legacy, wrong", [&] { return Direct("auth.login", "legado", "errada"); }, "error"},
        {"staff, legacy, right", [&] { return Direct("auth.login", "legado", "Certa#1"); }, "success"},
        {"pdv, right", [&] { return Direct("auth.pdvlogin", "pdv", "Certa#1"); }, "success"},
        {"portal, right", [&] { return Portal("Certa#1"); }, "success"},
        {"portal, wrong", [&] { return Portal("errada"); }, "error"},
        {"portal, nobody",
         [&] {
             return Request("portal.autenticar", {{"slug", "alfa"}, {"usuario", "999"}, {"senha", "x"}});
         },
         "error"},
        {"register, wrong", [&] { return AbrirCaixa("errada"); }, "error"},
        {"register, nobody",
         [&] {
             return Request("caixa.abrir", {{"codcx", 1}, {"coduser", 99}, {"passuser", "x"}});
         },
         "error"},
        {"register, right", [&] { return AbrirCaixa("Certa#1"); }, "success"},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const uint64_t antes = Argon2Verifications();
        EXPECT_EQ(c.Tentar().value("status", ""), c.Status);
        EXPECT_EQ(Argon2Verifications() - antes, 1u);
    }
}

// The key is the user the database logs in: every spelling of the login it would accept shares it.
TEST_F(PasswordChecks, EverySpellingOfALoginSharesItsThrottle) {
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(Direct("auth.login", "vitima", "errada")["message"], "Usuário ou senha inválidos");
    const bool dobraUnicode = Scalar("SELECT lower('vİtİma') = 'vitima'") == "t";
    struct TGrafia {
        const char* Login;
        bool MesmoUsuario;
    };
    const TGrafia grafias[] = {
        {"VITIMA", true},
        {"ViTiMa", true},
        {"vİtima", dobraUnicode},
        {"VİTİMA", dobraUnicode},
        {"vİtİma", dobraUnicode}};
    for (const TGrafia& g : grafias) {
        SCOPED_TRACE(g.Login);
        for (const char* senha : {"errada", "Certa#1"}) {
            const ordered_json r = Direct("auth.login", g.Login, senha);
            EXPECT_EQ(r["message"], g.MesmoUsuario ? kAguarde : "Usuário ou senha inválidos") << r.dump();
        }
    }
    Clock.Advance(milliseconds(250));
    EXPECT_ANSWER(
        Direct("auth.login", dobraUnicode ? "vİtİma" : "VITIMA", "Certa#1"), "success", "Login realizado com sucesso"
    );
}

class NewPasswords : public PasswordChecks {
protected:
    void SetUp() override {
        PasswordChecks::SetUp();
        ServerConfig().ResetPassword = "Reset#Senha9";
        Sql(R"sql(
            UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;  -- the session's user sets passwords
            SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), 100);  -- past the users made here
            UPDATE integracao.portal_acesso SET senha_hash = md5('sal:Certa#1') WHERE codcli = 5;
        )sql");
    }

public:
    ordered_json Inserir() {
        return Request(
            "usuario.inserir", {{"login", fmt::format("senha-nova-{}", ++Novos)}, {"senha", "Nova#1"}, {"nome", "Novo"}}
        );
    }
    ordered_json AlterarSenha() { return Request("usuario.alterarsenha", {{"cod", 2}, {"senha_nova", "Nova#1"}}); }
    ordered_json ResetarSenha() { return Request("usuario.resetarsenha", {{"cod", 3}}); }
    ordered_json AcessoSalvar() { return Request("portal.acesso_salvar", {{"codcli", 5}, {"senha", "Nova#1"}}); }
    ordered_json LegadoEntra() { return Direct("auth.login", "legado", "Certa#1"); }
    ordered_json ClienteLegadoEntra() { return Portal("Certa#1"); }

    int Novos = 0;
};

// Every road that hashes a new password, and the stored form it writes. A rewrite after a legacy login is
// skipped while the server is busy (the login succeeds, the legacy form stays for the next one).
struct TTroca {
    const char* Name;
    ordered_json (NewPasswords::*Trocar)();
    const char* Forma;  // reads the stored form it writes
    bool Regravacao;    // the rewrite after a legacy login
};

constexpr TTroca kTrocas[] = {
    {"rewrite after a legacy staff login",
     &NewPasswords::LegadoEntra,
     "SELECT senha FROM usuario.\"user\" WHERE cod = 6",
     true},
    {"rewrite after a legacy portal login",
     &NewPasswords::ClienteLegadoEntra,
     "SELECT senha_hash FROM integracao.portal_acesso WHERE codcli = 5",
     true},
    {"usuario.inserir", &NewPasswords::Inserir, "SELECT senha FROM usuario.\"user\" ORDER BY cod DESC LIMIT 1", false},
    {"usuario.alterarsenha", &NewPasswords::AlterarSenha, "SELECT senha FROM usuario.\"user\" WHERE cod = 2", false},
    {"usuario.resetarsenha", &NewPasswords::ResetarSenha, "SELECT senha FROM usuario.\"user\" WHERE cod = 3", false},
    {"portal.acesso_salvar",
     &NewPasswords::AcessoSalvar,
     "SELECT senha_hash FROM integracao.portal_acesso WHERE codcli = 5",
     false},
};

// While new passwords keep the server's hashing lane busy, each road answers at once that it should be tried again
// (a rewrite is skipped), as often as it is tried, and password checks go on; once the lane is free each road
// writes the strong form.
TEST_F(NewPasswords, AreRefusedWhileTheirLaneIsBusyAndNeverHoldUpAPasswordCheck) {
    THashQueue& fila = PasswordHashQueue();
    const THashRequester outros{Tenant.Name(), "", ""};  // other new passwords of this tenant
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fila.Acquire(THashLane::hlChange, outros));  // two hashing
    std::vector<std::future<void>> esperando;  // and two waiting: the lane is full
    for (int i = 0; i < 2; ++i)
        esperando.push_back(std::async(std::launch::async, [&] {
            if (fila.Acquire(THashLane::hlChange, outros)) fila.Release(THashLane::hlChange);
        }));
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fila.Waiting() < 2 && std::chrono::steady_clock::now() < prazo) std::this_thread::yield();
    ASSERT_EQ(fila.Waiting(), 2u);
    for (const TTroca& t : kTrocas) {
        SCOPED_TRACE(t.Name);
        const std::string antes = Scalar(t.Forma);
        // More than the setter's own limit: a refusal of the server's is not counted against it.
        for (int i = 0; i <= TLoginThrottle::kRajadaTrocas; ++i) {
            const ordered_json r = (this->*t.Trocar)();
            if (t.Regravacao) {
                EXPECT_EQ(r.value("status", ""), "success") << r.dump();
            } else {
                EXPECT_EQ(r.value("status", ""), "error") << r.dump();
                EXPECT_NE(r.value("message", "").find("trocas de senha em andamento"), std::string::npos) << r.dump();
            }
        }
        EXPECT_EQ(Scalar(t.Forma), antes);
        EXPECT_ANSWER(LoginDireto("Certa#1"), "success", "Login realizado com sucesso");
    }
    for (int i = 0; i < 2; ++i) fila.Release(THashLane::hlChange);
    for (auto& f : esperando) f.get();
    for (const TTroca& t : kTrocas) {
        SCOPED_TRACE(t.Name);
        const std::string antes = Scalar(t.Forma);
        const ordered_json r = (this->*t.Trocar)();
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        EXPECT_NE(Scalar(t.Forma), antes);
        EXPECT_TRUE(Scalar(t.Forma).starts_with("$argon2id$"));
    }
}

// One user cannot loop new passwords: past the burst each road is refused until the bucket drains.
TEST_F(NewPasswords, OneUserCannotLoopThem) {
    for (const TTroca& t : kTrocas) {
        if (t.Regravacao) continue;  // a rewrite follows a login, which its own throttle holds
        SCOPED_TRACE(t.Name);
        Clock.Advance(std::chrono::minutes(2));  // the row before has drained
        for (int i = 0; i < TLoginThrottle::kRajadaTrocas; ++i) {
            const ordered_json r = (this->*t.Trocar)();
            EXPECT_EQ(r.value("status", ""), "success") << i << r.dump();
        }
        const ordered_json r = (this->*t.Trocar)();
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_NE(r.value("message", "").find("Muitas trocas de senha. Aguarde 6 s"), std::string::npos) << r.dump();
        Clock.Advance(TLoginThrottle::kEscoamentoTrocas);
        EXPECT_EQ((this->*t.Trocar)().value("status", ""), "success");
    }
}

// Each check costs one Argon2id verification, whatever is stored: a legacy row and a login nobody has are checked
// against a dummy too (the bench prints the times).
TEST(PasswordCost, EveryFormCostsOneArgon2idVerification) {
    const std::string forte = HashPassword("Certa#1");
    struct TCaso {
        const char* Name;
        std::string Stored;
        const char* Typed;
        bool Ok;
        uint64_t Verificacoes = 1;
    };
    const TCaso casos[] = {
        {"strong, right", forte, "Certa#1", true},
        {"strong, wrong", forte, "errada", false},
        {"legacy MD5, right", CriptografarSenha("Certa#1"), "Certa#1", true},
        {"legacy MD5, wrong", CriptografarSenha("Certa#1"), "errada", false},
        {"plain text, right", "Certa#1", "certa#1", true},
        {"plain text, wrong", "Certa#1", "errada", false},
        {"no user", "", "errada", false},
        {"damaged strong form", "$argon2id$v=19$m=65536,t=2,p=1$AAAA", "errada", false},
        {"foreign strong form", "$argon2x$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaA", "errada", false},
        {"empty password", forte, "", false},
        // Readable, with parameters far below ours: its own check, then one at full cost.
        {"cheap strong form",
         "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$5yS8c0m1Zq5JzLrL0aqhl6TtB3kz8c2m9o3sEfkC4dA",
         "errada",
         false,
         2},
    };
    for (const TCaso& c : casos) {
        SCOPED_TRACE(c.Name);
        const uint64_t antes = Argon2Verifications();
        EXPECT_EQ(VerifyPassword(c.Typed, c.Stored).Ok, c.Ok);
        EXPECT_EQ(Argon2Verifications() - antes, c.Verificacoes);
    }
}

// A request whose client has gone makes no check, whatever the stored form: nobody would read the answer.
TEST(PasswordCost, NoCheckIsMadeForAClientThatHasGone) {
    const std::string forte = HashPassword("Certa#1");
    const TLoginOrigem origem("10.9.6.1", false, [] { return true; });
    for (const std::string& guardada : {forte, CriptografarSenha("Certa#1"), std::string("Certa#1"), std::string()}) {
        SCOPED_TRACE(guardada);
        const uint64_t antes = Argon2Verifications();
        EXPECT_THROW((void)VerifyPassword("Certa#1", guardada), TCheckNotMade);
        EXPECT_EQ(Argon2Verifications(), antes);
    }
}

// A reset or a block committed while the login is under way wins: the login is refused and leaves nothing open.
// The test holds the changed row's lock until the login reaches a statement after its password check.
class PasswordRace : public PasswordChecks {
protected:
    struct TCorrida {
        const char* Name;
        const char* Mudanca;  // run in the test's transaction, whose locks the login meets
        ordered_json (PasswordRace::*Entrar)();
        std::string_view Resposta;
        const char* Restos;  // what must be left of the refused login: 0 rows
    };

public:
    ordered_json LegadoDireto() { return Direct("auth.login", "legado", "Certa#1"); }
    // Company 2 (same group, no access row yet): the login's auto-grant meets the row the test inserted.
    ordered_json VitimaNaFilial() {
        return Answer(
            "",
            "auth.login",
            {{"login", "vitima"},
             {"senha", "Certa#1"},
             {"empresa_cod", 2},
             {"dbuser", Tenant.Name()},
             {"dbname", Tenant.Name()}}
        );
    }
    ordered_json PortalCerta() { return Portal("Certa#1"); }
    ordered_json CaixaCerta() { return AbrirCaixa("Certa#1"); }
    // Opened before the races, so that a second request can use them while the first one waits.
    void AbrirSessoes() {
        Troca = Sessions->CreateSessionForUser("troca-" + Tenant.Name(), 7, 2, "", Tenant.Name(), Tenant.Name());
        Estacao = Sessions->CreateSessionForUser("estacao-" + Tenant.Name(), 0, 0, "", Tenant.Name(), Tenant.Name());
    }
    // User 7 moves a session of his from company 2 to company 1.
    ordered_json TrocaParaMatriz(const std::string&) {
        return Answer(Troca, "auth.trocar_empresa", {{"nova_empresa_cod", 1}});
    }
    ordered_json LoginNaEstacao(const std::string& senha) {
        return Answer(Estacao, "auth.login", {{"login", "estacao"}, {"senha", senha}, {"empresa_cod", 1}});
    }
    std::string Troca;
    std::string Estacao;
};

TEST_F(PasswordRace, AResetOrABlockThatCommitsFirstWins) {
    const TCorrida corridas[] = {
        {"legacy staff login, reset",
         "UPDATE usuario.\"user\" SET senha = md5('Outra#2') WHERE cod = 6",
         &PasswordRace::LegadoDireto,
         "Usuário ou senha inválidos",
         "SELECT count(*) FROM usuario.\"user\" WHERE cod = 6 AND senha LIKE '$argon2%'"},
        {"legacy staff login, block",
         "UPDATE usuario.\"user\" SET status = FALSE WHERE cod = 6",
         &PasswordRace::LegadoDireto,
         "Usuário desativado",
         "SELECT 0"},
        {"staff login meeting its auto-grant, reset",
         "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 2, TRUE); "
         "UPDATE usuario.\"user\" SET senha = md5('Outra#2') WHERE cod = 2",
         &PasswordRace::VitimaNaFilial,
         "Usuário ou senha inválidos",
         "SELECT 0"},
        {"staff login meeting its auto-grant, block",
         "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 2, TRUE); "
         "UPDATE usuario.\"user\" SET status = FALSE WHERE cod = 2",
         &PasswordRace::VitimaNaFilial,
         "Usuário desativado",
         "SELECT 0"},
        {"portal, new password",
         "UPDATE integracao.portal_acesso SET senha_hash = md5('{X}:Outra#2'), senha_salt = '{X}' WHERE codcli = 5",
         &PasswordRace::PortalCerta,
         "Usuário ou senha inválidos",
         "SELECT count(*) FROM integracao.portal_acesso WHERE ultimo_acesso IS NOT NULL"},
        {"portal, block",
         "UPDATE integracao.portal_acesso SET ativo = FALSE WHERE codcli = 5",
         &PasswordRace::PortalCerta,
         "Usuário ou senha inválidos",
         "SELECT count(*) FROM integracao.portal_acesso WHERE ultimo_acesso IS NOT NULL"},
        {"register opening, reset",
         "SELECT 1 FROM vendas.caixa WHERE cod = 1 FOR UPDATE; "
         "UPDATE usuario.\"user\" SET senha = md5('Outra#2') WHERE cod = 5",
         &PasswordRace::CaixaCerta,
         kCaixaRecusa,
         "SELECT count(*) FROM vendas.ctrlcx"},
        {"register opening, block",
         "SELECT 1 FROM vendas.caixa WHERE cod = 1 FOR UPDATE; UPDATE usuario.\"user\" SET status = FALSE WHERE cod = "
         "5",
         &PasswordRace::CaixaCerta,
         kCaixaRecusa,
         "SELECT count(*) FROM vendas.ctrlcx"},
    };
    for (const TCorrida& c : corridas) {
        SCOPED_TRACE(c.Name);
        const int sessoes = Sessions->GetActiveSessionCount();
        std::unique_ptr<TPgConnection> mudanca = Tenant.Connect();
        mudanca->Exec("BEGIN");
        mudanca->ExecScript(c.Mudanca);
        auto login = std::async(std::launch::async, [&] { return (this->*c.Entrar)(); });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        mudanca->Exec("COMMIT");
        const ordered_json r = login.get();
        EXPECT_ANSWER(r, "error", std::string(c.Resposta));
        EXPECT_EQ(Sessions->GetActiveSessionCount(), sessoes);
        EXPECT_EQ(Scalar(c.Restos), "0");
        EXPECT_ANSWER(
            Request("portal.pedidos_listar", {{"slug", "alfa"}, {"codcli", 5}}),
            "error",
            "Erro no VexaPortal: Cliente não autenticado no VexaPortal"
        );
        // Back to the start for the next case.
        Db->Exec("UPDATE usuario.\"user\" SET senha = md5('Certa#1'), status = TRUE WHERE cod = 6");
        Db->Exec(
            "UPDATE usuario.\"user\" SET senha = $1, status = TRUE WHERE cod IN (2, 5)",
            {{HashPassword("Certa#1"), pgoid::kText}}
        );
        Db->Exec("DELETE FROM usuario.acesso_empresa WHERE cod_empresa = 2");
        Db->Exec(
            "UPDATE integracao.portal_acesso SET senha_hash = $1, senha_salt = 'sal', ativo = TRUE WHERE codcli = 5",
            {{HashPassword("Certa#1"), pgoid::kText}}
        );
    }
}

// A revocation committed while a login or a company switch is under way wins on every road: it is refused and leaves
// the user no session in that company. The revocation's own row lock holds it at its last read of the access; while
// it waits, a second request on the same token is still served as the session was.
TEST_F(PasswordRace, ARevocationThatCommitsFirstWins) {
    Sql(R"sql(
        INSERT INTO usuario."user" (cod, login, nome, status) VALUES (7, 'troca', 'Troca', TRUE);
        INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (7, 1, TRUE), (7, 2, TRUE);
    )sql");
    struct TRoad {
        const char* Name;
        ordered_json (PasswordRace::*Entrar)(const std::string&);
        int User;
        int Restam;                         // sessions the user keeps: a switch refused leaves his session where it was
        std::string PasswordRace::*Sessao;  // the token the road uses, if any
        int EmpresaNaEspera;                // the company a second request on it is served in meanwhile (0: refused)
    };
    const TRoad roads[] = {
        {"auth.login", &PasswordChecks::LoginDireto, 2, 0, nullptr, 0},
        {"auth.login on another user's session", &PasswordRace::LoginNaEstacao, 3, 0, &PasswordRace::Estacao, 0},
        {"auth.pdvlogin", &PasswordChecks::LoginPdv, 4, 0, nullptr, 0},
        {"auth.trocar_empresa", &PasswordRace::TrocaParaMatriz, 7, 1, &PasswordRace::Troca, 2},
    };
    AbrirSessoes();
    for (const TRoad& r : roads) {
        SCOPED_TRACE(r.Name);
        std::unique_ptr<TPgConnection> revogacao = Tenant.Connect();
        revogacao->Exec("BEGIN");
        revogacao->Exec(fmt::format(
            "UPDATE usuario.acesso_empresa SET status = FALSE WHERE cod_empresa = 1 AND cod_user = {}", r.User
        ));
        auto login = std::async(std::launch::async, [&] { return (this->*r.Entrar)("Certa#1"); });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        if (r.Sessao) {
            const ordered_json durante = Answer(this->*r.Sessao, "auth.obterdadosusuario", ordered_json::object());
            if (r.EmpresaNaEspera == 0)
                EXPECT_EQ(durante.value("status", ""), "error") << durante.dump();
            else
                EXPECT_EQ(durante["data"]["dados"]["sessao"]["empresa_cod"], r.EmpresaNaEspera) << durante.dump();
        }
        revogacao->Exec("COMMIT");
        EXPECT_ANSWER(login.get(), "error", "Acesso à empresa desativado");
        if (r.Restam > 0) {
            const auto sessao = Sessions->GetClientInfo(Troca);
            ASSERT_NE(sessao, nullptr);
            EXPECT_EQ(sessao->CompanyID, 2);
        }
        EXPECT_EQ(Sessions->RemoveUserSessions(Tenant.Name(), r.User), r.Restam);
    }
}

// Two first logins at once of a legacy access: both succeed, the row is rewritten once, and both sessions stand.
TEST_F(PasswordRace, TwoFirstLoginsOfALegacyAccessBothSucceed) {
    Db->Exec("UPDATE integracao.portal_acesso SET senha_hash = md5('sal:Certa#1') WHERE codcli = 5");
    const std::string outro =
        Sessions->CreateSessionForUser("cli2-" + Tenant.Name(), 1, 1, "", Tenant.Name(), Tenant.Name());
    struct TDupla {
        const char* Name;
        const char* Trava;
        std::function<ordered_json(int)> Entrar;
        const char* Forma;
    };
    const TDupla duplas[] = {
        {"staff",
         "SELECT 1 FROM usuario.\"user\" WHERE cod = 6 FOR UPDATE",
         [&](int) { return LegadoDireto(); },
         "SELECT senha FROM usuario.\"user\" WHERE cod = 6"},
        {"portal",
         "SELECT 1 FROM integracao.portal_acesso WHERE codcli = 5 FOR UPDATE",
         [&](int i) {
             return Answer(
                 i == 0 ? Token : outro,
                 "portal.autenticar",
                 {{"slug", "alfa"}, {"usuario", "11222333000181"}, {"senha", "Certa#1"}}
             );
         },
         "SELECT senha_hash FROM integracao.portal_acesso WHERE codcli = 5"},
    };
    for (const TDupla& d : duplas) {
        SCOPED_TRACE(d.Name);
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->ExecScript(d.Trava);
        auto a = std::async(std::launch::async, [&] { return d.Entrar(0); });
        auto b = std::async(std::launch::async, [&] { return d.Entrar(1); });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 2));  // both verified the legacy form and wait to rewrite it
        trava->Exec("COMMIT");
        EXPECT_EQ(a.get().value("status", ""), "success");
        EXPECT_EQ(b.get().value("status", ""), "success");
        EXPECT_TRUE(Scalar(d.Forma).starts_with("$argon2id$"));
    }
    for (const std::string& token : {Token, outro}) {
        const ordered_json r = Answer(token, "portal.pedidos_listar", {{"slug", "alfa"}, {"codcli", 5}});
        EXPECT_EQ(r.value("status", ""), "success") << r.dump();
    }
}
}  // namespace
