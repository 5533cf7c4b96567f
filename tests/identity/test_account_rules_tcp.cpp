/*
 * Checks, against a running server process, who may change which user account and what a change
 * does to that user's open sessions. Each test seeds its own tenant, starts a server on it and
 * sends request lines carrying the token a login returned. Replies are compared by their exact
 * messages, and rows are read back over a separate admin connection, so a refusal that still wrote
 * something fails the test. The seed has to be committed before the first login.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/uPasswordHash.hpp"
#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"
#include "support/TenantDatabase.hpp"

namespace {
// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string EnvRules(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

constexpr const char* kSenha = "Conta#Senha1";

// Companies 1 and 2 form group 7, company 3 is group 9. chefe holds the configuration right (md_config) and
// reaches group 7 only; beto reaches company 3 only; ana and caio work in company 1; novo reaches no company.
constexpr const char* kSeedRules = R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, idcliente) VALUES
    (1, 'ALFA', '11222333000181', 7), (2, 'ALFA 2', '11222333000262', 7), (3, 'BETA', '11444777000161', 9);
INSERT INTO usuario."user" (cod, login, senha, nome, status, md_config)
SELECT v.cod, v.login, h.s, v.nome, TRUE, v.cfg
  FROM h, (VALUES (1, 'chefe', 'Chefe', TRUE), (2, 'beto', 'Beto', TRUE), (3, 'ana', 'Ana', FALSE),
                  (4, 'caio', 'Caio', TRUE), (5, 'novo', 'Novo', FALSE)) AS v(cod, login, nome, cfg);
INSERT INTO usuario."user" (cod, login, senha, nome, status) VALUES (6, 'legado', 'Texto#Senha', 'Legado', TRUE);
SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), 6);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES
    (1, 1, TRUE), (2, 3, TRUE), (3, 1, TRUE), (4, 1, TRUE), (6, 1, TRUE);
)sql";

class AccountRules : public ::testing::Test {
protected:
    // The hash has to come from HashPassword, so it is bound as a parameter into the temporary
    // table h, where the seed script reads it. A temporary table is visible to its own connection
    // only, so both steps must use conn. The server starts last, once the rows are committed.
    void SetUp() override {
        FTenant = std::make_unique<TTestTenant>(TTenantKind::tkBase);
        auto conn = FTenant->ConnectAdmin();
        conn->Exec("BEGIN");
        conn->Exec("CREATE TEMP TABLE h AS SELECT $1::text AS s", {{HashPassword(kSenha), pgoid::kText}});
        // h holds one row, so joining it with the five-row VALUES list gives those users the same
        // hash; a second row would double them. The setval call moves the sequence to 6, as the
        // cods are given by hand and the next generated one must be 7.
        conn->ExecScript(kSeedRules);
        conn->Exec("COMMIT");
        TServerProcess::TOptions opt;
        // An empty PGPORT falls back to 5432. ResetPassword is what usuario.resetarsenha gives a
        // user, and a test below logs in with it, so the two texts must stay equal.
        opt.Ini = fmt::format(
            "[Database]\nHost={}\nPort={}\nDefaultRolePassword={}\n[Server]\nResetPassword=Reset#Senha9\n",
            EnvRules("PGHOST"),
            EnvRules("PGPORT").empty() ? "5432" : EnvRules("PGPORT"),
            FTenant->Password()
        );
        FServer = std::make_unique<TServerProcess>(opt);
    }

    // Sends one JSON line and parses the one that comes back. A braced {} argument arrives as a
    // JSON null and is sent as an empty object; an empty token is left out of the request.
    ordered_json Req(const std::string& command, const ordered_json& data, const std::string& token = {}) {
        ordered_json req{{"command", command}, {"data", data.is_null() ? ordered_json::object() : data}};
        if (!token.empty()) req["token"] = token;
        const auto line = FClient.Request(FServer->Port(), req.dump(), token.empty() && command != "auth");
        EXPECT_TRUE(line.has_value()) << command << FServer->Output();
        // Without a reply the test has failed but goes on, so callers still get the members they
        // read: indexing a const object by an absent key is undefined, and value() throws on
        // anything but an object, which is why data is an empty one.
        if (!line)
            return {{"status", nullptr}, {"message", nullptr}, {"code", nullptr}, {"data", ordered_json::object()}};
        return ordered_json::parse(*line);
    }

    ordered_json Login(const std::string& login, const std::string& senha = kSenha, int empresa = 1) {
        return Req(
            "auth.login",
            {{"login", login},
             {"senha", senha},
             {"empresa_cod", empresa},
             {"dbuser", FTenant->Name()},
             {"dbname", FTenant->Name()}}
        );
    }
    std::string LoginAs(const std::string& login, int empresa = 1) {
        const ordered_json r = Login(login, kSenha, empresa);
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["data"].value("token", "");
    }

    // Opens a new connection per call, so it sees what the server has committed. No row and NULL
    // both give "(null)", which keeps them apart from an empty text.
    std::string Scalar(const std::string& sql) {
        const TPgResultSet rs = FTenant->ConnectAdmin()->Exec(sql);
        return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : "(null)";
    }

    std::unique_ptr<TTestTenant> FTenant;
    std::unique_ptr<TServerProcess> FServer;
    TLoginAwareClient FClient;
};

const std::string kSemDireito = "Sem permissão para administrar usuários";

// ana lacks md_config and chefe holds it, which separates a missing right from a reserved name:
// ana is refused for either login, chefe only for the reserved ones.
TEST_F(AccountRules, NobodyTakesAnAccountOverByRenamingTheirLogin) {
    const std::string ana = LoginAs("ana");
    struct TCase {
        std::string_view Name;
        std::string Login;
    };
    for (const TCase& c : {TCase{"a name holding the right", "suporte"}, TCase{"any other name", "ana2"}}) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Req("usuario.atualizar", {{"cod", 3}, {"nome", "Ana"}, {"login", c.Login}}, ana);
        EXPECT_EQ(r["message"], "Erro ao atualizar usuário: " + kSemDireito);
    }
    EXPECT_EQ(Scalar("SELECT login FROM usuario.\"user\" WHERE cod = 3"), "ana");
    // Her own name and e-mail stay hers to change, the login resent as it is.
    EXPECT_EQ(
        Req("usuario.atualizar", {{"cod", 3}, {"nome", "Ana Lima"}, {"login", "ana"}}, ana)["message"],
        "Usuário atualizado com sucesso"
    );
    // Not even the right's holder gives a login a name that carries the right.
    const std::string chefe = LoginAs("chefe");
    // Padding and capitals do not get a name past the check. The message quotes it trimmed but in
    // its own case, so " Admin " comes back as Admin.
    for (const char* reserved : {" Admin ", "ADMINISTRADOR", "suporte"}) {
        SCOPED_TRACE(reserved);
        const ordered_json r = Req("usuario.atualizar", {{"cod", 4}, {"nome", "Caio"}, {"login", reserved}}, chefe);
        EXPECT_EQ(r["message"], fmt::format("Erro ao atualizar usuário: Login \"{}\" é reservado", TrimCopy(reserved)));
    }
    EXPECT_EQ(Scalar("SELECT login FROM usuario.\"user\" WHERE cod = 4"), "caio");
    EXPECT_EQ(
        Req("usuario.atualizar", {{"cod", 4}, {"nome", "Caio"}, {"login", "caio.silva"}}, chefe)["message"],
        "Usuário atualizado com sucesso"
    );
}

TEST_F(AccountRules, DeactivationEndsTheUsersSessionsAndNobodyReactivatesThemselves) {
    const std::string chefe = LoginAs("chefe");
    const std::string caio = LoginAs("caio");
    EXPECT_EQ(
        Req("usuario.desativar", {{"cod", 1}}, chefe)["message"],
        "Erro ao desativar: Não é permitido ativar ou desativar o próprio usuário"
    );
    ASSERT_EQ(Req("usuario.desativar", {{"cod", 4}}, chefe)["message"], "Usuário desativado");
    EXPECT_EQ(Req("usuario.buscar", {{"cod", 4}}, caio)["status"], "invalid_token");
    EXPECT_EQ(Req("auth.validarsessao", {}, caio)["data"]["valido"], false);

    // A session that outlives a deactivation made in the database: the checks refuse it.
    const std::string ana = LoginAs("ana");
    // md_config is set along with the status, so the refusal to reactivate cannot come from a
    // missing right and must come from the rule about one's own user.
    FTenant->ConnectAdmin()->ExecScript("UPDATE usuario.\"user\" SET status = FALSE, md_config = TRUE WHERE cod = 3");
    EXPECT_EQ(
        Req("usuario.ativar", {{"cod", 3}}, ana)["message"],
        "Erro ao ativar: Não é permitido ativar ou desativar o próprio usuário"
    );
    // Company 2 is in group 7 like ana's company 1, so the refusal is about the deactivated user
    // and not about the group.
    const ordered_json sw = Req("auth.trocar_empresa", {{"nova_empresa_cod", 2}}, ana);
    EXPECT_EQ(sw["message"], "Usuário desativado");
    EXPECT_EQ(sw["code"], "ERR_TROCAR_EMPRESA");
    const ordered_json check = Req("auth.validarsessao", {}, ana);
    EXPECT_EQ(check["message"], "Sessão inválida ou expirada");
    EXPECT_EQ(check["data"]["valido"], false);
    EXPECT_EQ(Scalar("SELECT status FROM usuario.\"user\" WHERE cod = 3"), "f");
}

TEST_F(AccountRules, ReplacingAnotherUsersPasswordEndsTheirSessions) {
    const std::string chefe = LoginAs("chefe");
    const std::string caio = LoginAs("caio");
    ASSERT_EQ(Req("usuario.resetarsenha", {{"cod", 4}}, chefe)["status"], "success");
    EXPECT_EQ(Req("auth.validarsessao", {}, caio)["data"]["valido"], false);
    const std::string again = Login("caio", "Reset#Senha9")["data"].value("token", "");
    // An empty token would be sent as no token at all, and the check after the next change would
    // not be about caio's session.
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(Req("usuario.alterarsenha", {{"cod", 4}, {"senha_nova", "Nova#Senha2"}}, chefe)["status"], "success");
    EXPECT_EQ(Req("auth.validarsessao", {}, again)["data"]["valido"], false);
    EXPECT_EQ(Req("auth.validarsessao", {}, chefe)["data"]["valido"], true);  // the one who changed it stays
}

TEST_F(AccountRules, WritesOnUsersOfAnotherGroupAreRefused) {
    const std::string chefe = LoginAs("chefe");
    const std::string betoSenha = Scalar("SELECT senha FROM usuario.\"user\" WHERE cod = 2");
    struct TCase {
        std::string_view Command;
        ordered_json Data;
        std::string Prefix;
    };
    const TCase cases[] = {
        {"usuario.resetarsenha", {{"cod", 2}}, "Erro ao resetar senha: "},
        {"usuario.alterarsenha", {{"cod", 2}, {"senha_nova", "Minha#1"}}, "Erro ao alterar senha: "},
        {"usuario.desativar", {{"cod", 2}}, "Erro ao desativar: "},
        {"usuario.atualizar", {{"cod", 2}, {"nome", "Outro"}}, "Erro ao atualizar usuário: "},
        {"usuario.salvar_modulos", {{"cod", 2}, {"md_config", false}}, "Erro ao salvar módulos: "},
        {"usuario.salvar_funcao",
         {{"cod_user", 2}, {"nome_modulo", "CONFIG"}, {"salvar", true}},
         "Erro ao salvar permissão: "},
    };
    // beto reaches company 3 only; then company 1 too: a user shared with another group stays that group's (his
    // password or modules set here would open its companies to whoever manages him from this group).
    for (const bool partilhado : {false, true}) {
        if (partilhado)
            Scalar("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 1, TRUE)");
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(c.Command) + (partilhado ? " of a shared user" : ""));
            const ordered_json r = Req(std::string(c.Command), c.Data, chefe);
            EXPECT_EQ(r["message"], c.Prefix + kSemDireito);
        }
    }
    EXPECT_EQ(Scalar("SELECT senha FROM usuario.\"user\" WHERE cod = 2"), betoSenha);
    // The cast writes a boolean as true, not as the t of a plain select, so the text reads status
    // true, nome Beto, md_config true. The refused requests would have changed each of the three.
    EXPECT_EQ(
        Scalar("SELECT status::text || nome || md_config::text FROM usuario.\"user\" WHERE cod = 2"), "trueBetotrue"
    );
    EXPECT_EQ(Scalar("SELECT count(*) FROM usuario.funcao WHERE cod_user = 2"), "0");
    EXPECT_EQ(
        Req("usuario.empresa_modulos", {{"cod_empresa", 3}}, chefe)["message"],
        "Erro ao obter módulos da empresa: Usuário não possui acesso à empresa selecionada"
    );
    // A user of the session's own companies, and one who reaches none yet, stay open to it.
    EXPECT_EQ(Req("usuario.resetarsenha", {{"cod", 4}}, chefe)["status"], "success");
    EXPECT_EQ(Req("usuario.resetarsenha", {{"cod", 5}}, chefe)["status"], "success");
}

}  // namespace
