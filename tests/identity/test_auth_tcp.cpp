#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "core/uservertypes.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"
#include "support/TenantDatabase.hpp"

namespace {
std::string EnvAuth(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> Keys(const ordered_json& obj) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : obj.items()) keys.push_back(k);
    return keys;
}

// Companies 1, 2 and 4 form group 7; company 3 is group 9. Every user but admin and plain may enter company 1
// only; restrito's access to company 2 is revoked.
constexpr const char* kSeedAuth = R"sql(
INSERT INTO public.empresa (cod, nome, cnpj, fantazia, cidade, uf, idcliente, operacional, md_vendas, md_fiscal)
VALUES (1, 'ALFA MATRIZ', '11222333000181', 'Alfa', 'São Paulo', 'SP', 7, 'true', TRUE, TRUE),
       (2, 'ALFA FILIAL', '11222333000262', 'Alfa 2', 'Campinas', 'SP', 7, 'false', FALSE, FALSE),
       (3, 'BETA OUTRO GRUPO', '11444777000161', 'Beta', 'Curitiba', 'PR', 9, 'false', FALSE, FALSE),
       (4, 'ALFA DEPOSITO', '11222333000343', 'Alfa 3', 'Santos', 'SP', 7, 'false', FALSE, FALSE);
INSERT INTO usuario."user" (cod, login, senha, nome, email, status, md_config) VALUES
    (1, 'admin', $1, 'Administrador', 'admin@x.invalid', TRUE, FALSE),
    (2, 'maria', $2, 'Mariana Souza', 'maria@x.invalid', TRUE, FALSE),
    (3, 'ANALICE', $2, 'Alice', 'alice@x.invalid', TRUE, FALSE),
    (4, 'legado_md5', md5('Md5#Senha'), 'Legado MD5', '', TRUE, FALSE),
    (5, 'legado_texto', 'Texto#Senha', 'Legado Texto', '', TRUE, FALSE),
    (6, 'inativo', md5('Inativo#1'), 'Inativo', '', FALSE, FALSE),
    (7, 'restrito', $2, 'Restrito', '', TRUE, FALSE),
    (8, 'semstatus', md5('Inativo#1'), 'Sem status', '', NULL, FALSE);
SELECT setval(pg_get_serial_sequence('usuario."user"', 'cod'), 8);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES
    (1, 1, TRUE), (1, 3, TRUE), (2, 1, TRUE), (3, 1, TRUE), (4, 1, TRUE), (5, 1, TRUE), (6, 1, TRUE),
    (7, 1, TRUE), (7, 2, FALSE), (8, 1, TRUE);
INSERT INTO usuario.config (coduser, logouf, logftmp) VALUES (2, TRUE, 30);
INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar, consulta) VALUES (2, 'VENDAS', TRUE, TRUE);
)sql";

constexpr const char* kAdminSenha = "Admin#Senha1";
constexpr const char* kMariaSenha = "Maria#Senha1";

class AuthTcp : public ::testing::Test {
protected:
    void SetUp() override {
        FTenant = std::make_unique<TTestTenant>(TTenantKind::tkBase);
        Seed(*FTenant);
        Start("Reset#Senha9");
    }

    static void Seed(const TTestTenant& tenant) {
        auto conn = tenant.ConnectAdmin();
        // The script takes the two password hashes as bound values.
        conn->Exec("BEGIN");
        conn->Exec(
            "CREATE TEMP TABLE h AS SELECT $1::text AS a, $2::text AS m",
            {{HashPassword(kAdminSenha), pgoid::kText}, {HashPassword(kMariaSenha), pgoid::kText}}
        );
        std::string seed = kSeedAuth;
        for (const auto& [from, to] : {std::pair{"$1", "(SELECT a FROM h)"}, std::pair{"$2", "(SELECT m FROM h)"}})
            for (size_t p; (p = seed.find(from)) != std::string::npos;) seed.replace(p, 2, to);
        conn->ExecScript(seed);
        conn->Exec("COMMIT");
    }

    void Start(const std::string& resetPassword, const std::string& moreIni = {}) {
        FServer.reset();
        TServerProcess::TOptions opt;
        opt.Ini = fmt::format(
            "[Database]\nHost={}\nPort={}\nDefaultRolePassword={}\n[Server]\nResetPassword={}\n{}",
            EnvAuth("PGHOST"),
            EnvAuth("PGPORT").empty() ? "5432" : EnvAuth("PGPORT"),
            FTenant->Password(),
            resetPassword,
            moreIni
        );
        FServer = std::make_unique<TServerProcess>(opt);
    }

    // The older station login ("auth") as a desktop client sends it, with the test cluster's host and port.
    ordered_json StationAuth(const std::string& clientId, const std::string& username, const std::string& database) {
        return Req(
            "auth",
            {{"client_id", clientId},
             {"username", username},
             {"password", FTenant->Password()},
             {"database", database},
             {"servidor_db", EnvAuth("PGHOST")},
             {"porta_db", std::atoi(EnvAuth("PGPORT").c_str())}}
        );
    }

    ordered_json Req(const std::string& command, const ordered_json& data, const std::string& token = {}) {
        ordered_json req{{"command", command}, {"data", data.is_null() ? ordered_json::object() : data}};
        if (!token.empty()) req["token"] = token;
        const auto line = FClient.Request(FServer->Port(), req.dump(), token.empty() && command != "auth");
        EXPECT_TRUE(line.has_value()) << command << FServer->Output() << FServer->ServerLog();
        if (!line)
            return {{"status", nullptr}, {"message", nullptr}, {"code", nullptr}, {"data", ordered_json::object()}};
        return ordered_json::parse(*line);
    }

    ordered_json Direct(const std::string& login, const std::string& senha, int empresa) const {
        return {
            {"login", login},
            {"senha", senha},
            {"empresa_cod", empresa},
            {"dbuser", FTenant->Name()},
            {"dbname", FTenant->Name()}};
    }

    // A session bound by a tokenless direct login.
    std::string LoginAs(const std::string& login, const std::string& senha, int empresa = 1) {
        const ordered_json r = Req("auth.login", Direct(login, senha, empresa));
        EXPECT_EQ(r["status"], "success") << r.dump();
        const auto data = r.find("data");  // a timed-out login answers an empty object
        return data != r.end() && data->is_object() ? data->value("token", "") : "";
    }

    std::string Scalar(const std::string& sql) {
        auto conn = FTenant->ConnectAdmin();
        const TPgResultSet rs = conn->Exec(sql);
        return rs.Rows() > 0 && !rs.IsNull(0, 0) ? std::string(rs.Value(0, 0)) : "(null)";
    }

    std::unique_ptr<TTestTenant> FTenant;
    std::unique_ptr<TServerProcess> FServer;
    TLoginAwareClient FClient;
};

const std::vector<std::string> kUsuarioKeys = {
    "cod",
    "login",
    "nome",
    "email",
    "status",
    "troca_senha",
    "modulo_padrao",
    "md_padrao",
    "md_financeiro",
    "md_cartao",
    "md_cobranc_bco",
    "md_compras",
    "md_config",
    "md_contabilidade",
    "md_cheque",
    "md_emprestimo",
    "md_frotas",
    "md_transportadora",
    "md_vendas",
    "md_estoque",
    "md_servico",
    "md_obras",
    "md_rh",
    "md_hotel",
    "acesso_financeiro",
    "acesso_cartao"};

TEST_F(AuthTcp, StationSessionIsBoundByLoginAndEndsWithLogout) {
    const ordered_json auth =
        StationAuth("estacao1", FTenant->Name(), FTenant->Name());
    ASSERT_EQ(auth["status"], "success") << auth.dump();
    const std::string token = auth["data"]["token"];
    EXPECT_EQ(Req("auth.obterdadosusuario", {}, token)["message"], "Sessão inválida");  // no user bound yet
    EXPECT_EQ(
        Req("usuario.empresa_modulos", {}, token)["message"],
        "Erro ao obter módulos da empresa: Empresa não identificada na sessão"
    );

    const ordered_json r = Req("AUTH.LOGIN", {{"login", " MARIA "}, {"senha", kMariaSenha}, {"empresa_cod", 1}}, token);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Login realizado com sucesso");
    const ordered_json& d = r["data"];
    EXPECT_EQ(
        Keys(d),
        (std::vector<std::string>{"token", "usuario", "empresa", "config", "funcoes", "empresas_acesso", "sessao"})
    );
    EXPECT_EQ(d["token"], token);
    EXPECT_EQ(Keys(d["usuario"]), kUsuarioKeys);
    EXPECT_EQ(d["usuario"]["cod"], 2);
    EXPECT_EQ(d["empresa"]["cod"], 1);
    EXPECT_EQ(d["empresa"]["ambiente_nfe"], 1);
    EXPECT_EQ(Keys(d["empresa"]).back(), "ambiente_nfe");
    EXPECT_EQ(d["config"]["coduser"], 2);
    EXPECT_EQ(d["config"].size(), 12u);
    ASSERT_EQ(d["funcoes"].size(), 1u);
    EXPECT_EQ(d["funcoes"][0]["nome_modulo"], "VENDAS");
    // Company 1 by grant, 2 and 4 through its group; never 3.
    std::vector<int> reach;
    for (const auto& e : d["empresas_acesso"]) reach.push_back(e["cod"]);
    EXPECT_EQ(reach, (std::vector<int>{4, 2, 1}));  // by name: ALFA DEPOSITO, ALFA FILIAL, ALFA MATRIZ
    EXPECT_EQ(d["sessao"]["user_cod"], 2);
    EXPECT_EQ(d["sessao"]["versao_sistema"], "2.0");
    EXPECT_EQ(r.dump().find("\"senha\""), std::string::npos);

    const ordered_json empresas = Req("auth.listarempresas", {}, token);
    EXPECT_EQ(empresas["message"], "4 empresa(s) encontrada(s)");
    EXPECT_EQ(empresas["data"]["items"][0]["nome"], "ALFA DEPOSITO");
    EXPECT_EQ(
        Keys(empresas["data"]["items"][0]),
        (std::vector<std::string>{"cod", "nome", "cnpj", "fantazia", "uf", "cidade"})
    );

    const ordered_json dados = Req("auth.obterdadosusuario", {}, token);
    ASSERT_EQ(dados["status"], "success") << dados.dump();
    EXPECT_EQ(
        Keys(dados["data"]["dados"]),
        (std::vector<std::string>{"usuario", "empresa", "config", "empresas_acesso", "funcoes", "sessao"})
    );
    EXPECT_EQ(Req("auth.validarsessao", {}, token)["data"]["valido"], true);

    const ordered_json out = Req("auth.logout", {}, token);
    EXPECT_EQ(out["message"], "Logout realizado com sucesso");
    const ordered_json v = Req("auth.validarsessao", {}, token);
    EXPECT_EQ(v["status"], "success");
    EXPECT_EQ(v["message"], "Sessão inválida ou expirada");
    EXPECT_EQ(v["data"]["valido"], false);
    EXPECT_EQ(Req("usuario.buscar", {{"cod", 2}}, token)["status"], "invalid_token");

    TLineClient fresh;
    ASSERT_TRUE(fresh.Connect(FServer->Port()));
    const auto none = fresh.Request(R"({"command":"auth.validarsessao"})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(ordered_json::parse(*none)["data"]["valido"], false);
}

TEST_F(AuthTcp, DirectLoginsOpenNewSessions) {
    const ordered_json pdv = Req("auth.pdvlogin", Direct("maria", kMariaSenha, 1));
    ASSERT_EQ(pdv["status"], "success") << pdv.dump();
    EXPECT_EQ(pdv["message"], "Login PDV realizado com sucesso");
    EXPECT_EQ(pdv["data"]["usuario"], (ordered_json{{"cod", 2}, {"nome", "Mariana Souza"}}));
    const std::string pdvToken = pdv["data"]["token"];
    EXPECT_EQ(pdvToken.size(), 32u);

    // A token on the request does not stop pdvlogin from opening its own session.
    const ordered_json again = Req("auth.pdvlogin", Direct("maria", kMariaSenha, 1), pdvToken);
    ASSERT_EQ(again["status"], "success") << again.dump();
    EXPECT_NE(again["data"]["token"], pdvToken);

    const ordered_json login = Req("auth.login", Direct("maria", kMariaSenha, 1));
    ASSERT_EQ(login["status"], "success") << login.dump();
    const std::string token = login["data"]["token"];
    EXPECT_NE(token, pdvToken);
    EXPECT_EQ(login["data"]["sessao"]["empresa_cod"], 1);
    const ordered_json u = Req("usuario.buscar", {{"cod", 2}}, token);  // the new session reaches the tenant
    EXPECT_EQ(u["data"]["usuario"]["login"], "maria") << u.dump();
    EXPECT_EQ(Req("usuario.buscar", {{"cod", 2}}, pdvToken)["status"], "success");
}

struct TRefusal {
    std::string_view Name;
    ordered_json Data;  // dbuser/dbname are added unless present
    std::string_view Message;
};

TEST_F(AuthTcp, LoginRefusalsTellNothingBeforeThePasswordIsProved) {
    const std::string md5 = CriptografarSenha("Md5#Senha");
    const TRefusal cases[] = {
        {"unknown user", {{"login", "ninguem"}, {"senha", "x"}, {"empresa_cod", 1}}, "Usuário ou senha inválidos"},
        {"wrong password", {{"login", "maria"}, {"senha", "errada"}, {"empresa_cod", 1}}, "Usuário ou senha inválidos"},
        {"deactivated", {{"login", "inativo"}, {"senha", "Inativo#1"}, {"empresa_cod", 1}}, "Usuário desativado"},
        {"null status", {{"login", "semstatus"}, {"senha", "Inativo#1"}, {"empresa_cod", 1}}, "Usuário desativado"},
        {"deactivated, wrong password",
         {{"login", "inativo"}, {"senha", "x"}, {"empresa_cod", 1}},
         "Usuário ou senha inválidos"},
        {"revoked access wins over the group",
         {{"login", "restrito"}, {"senha", kMariaSenha}, {"empresa_cod", 2}},
         "Acesso à empresa desativado"},
        {"company of another group",
         {{"login", "maria"}, {"senha", kMariaSenha}, {"empresa_cod", 3}},
         "Usuário não possui acesso à empresa selecionada"},
        {"stored digest typed as the password",
         {{"login", "legado_md5"}, {"senha", md5}, {"empresa_cod", 1}},
         "Usuário ou senha inválidos"},
        {"login past the column's width",
         {{"login", std::string(60000, 'm')}, {"senha", "x"}, {"empresa_cod", 1}},
         "Campo \"login\" excede o tamanho máximo de 60 caracteres"},
        {"password past the longest one set",
         {{"login", "maria"}, {"senha", std::string(1025, 'x')}, {"empresa_cod", 1}},
         "Campo \"senha\" excede o tamanho máximo de 1024 caracteres"},
        {"missing login", {{"senha", "x"}, {"empresa_cod", 1}}, "Login é obrigatório"},
        {"missing password", {{"login", "maria"}, {"empresa_cod", 1}}, "Senha é obrigatória"},
        {"company as a string", {{"login", "maria"}, {"senha", "x"}, {"empresa_cod", "1"}}, "Empresa é obrigatória"},
        {"role name with other characters",
         {{"login", "maria"}, {"senha", kMariaSenha}, {"empresa_cod", 1}, {"dbuser", "x\" OR 1"}},
         "DBUser inválido"},
        {"database name too long",
         {{"login", "maria"}, {"senha", kMariaSenha}, {"empresa_cod", 1}, {"dbname", std::string(64, 'a')}},
         "DBName inválido"},
    };
    for (const TRefusal& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = c.Data;
        if (!data.contains("dbuser")) data["dbuser"] = FTenant->Name();
        if (!data.contains("dbname")) data["dbname"] = FTenant->Name();
        const ordered_json r = Req("auth.login", data);
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"], c.Message);
        EXPECT_EQ(r["code"], "ERR_LOGIN");
    }
    // A login line past 64 KiB is refused as a line, before anything in it is read: no code, empty data.
    const ordered_json tooLong = Req("auth.login", Direct(std::string(66000, 'm'), "x", 1));
    EXPECT_EQ(tooLong["status"], "error");
    EXPECT_EQ(tooLong["message"], "Linha excede o máximo de 64 KiB antes do login");
    EXPECT_FALSE(tooLong.contains("code"));
    EXPECT_EQ(tooLong["data"], ordered_json::object());
    // Without a token and without a database there is nothing to check against.
    const ordered_json none = Req("auth.login", {{"login", "maria"}, {"senha", kMariaSenha}, {"empresa_cod", 1}});
    EXPECT_EQ(none["message"], "Conexão não disponível");
    EXPECT_EQ(none["code"], "ERR_LOGIN");
    // A gone session's token (on a connection that a valid token already authenticated): no connection either.
    const std::string valid = LoginAs("maria", kMariaSenha);
    ASSERT_EQ(Req("auth.validarsessao", {}, valid)["data"]["valido"], true);
    const ordered_json gone = Req("auth.login", Direct("maria", kMariaSenha, 1), std::string(32, 'a'));
    EXPECT_EQ(gone["message"], "Conexão não disponível");
    EXPECT_EQ(gone["code"], "ERR_LOGIN");
    const ordered_json pdv = Req("auth.pdvlogin", {{"login", "maria"}, {"senha", "x"}, {"empresa_cod", 1}});
    EXPECT_EQ(pdv["message"], "DBUser é obrigatório (token file ausente)");
    EXPECT_EQ(pdv["code"], "ERR_PDV_LOGIN");
    EXPECT_EQ(Scalar("SELECT status FROM usuario.acesso_empresa WHERE cod_user = 7 AND cod_empresa = 2"), "f");
    EXPECT_EQ(Scalar("SELECT count(*) FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 3"), "0");
    const ordered_json bad = Req("auth.nada", {});
    EXPECT_EQ(bad["status"], "invalid_command");
    EXPECT_EQ(bad["message"], "Comando não reconhecido: auth.nada");
}

TEST_F(AuthTcp, TwoLoginsDifferingOnlyInCaseAreRefused) {
    ASSERT_THROW(
        FTenant->ConnectAdmin()->ExecScript(
            "INSERT INTO usuario.\"user\" (login, senha, nome) VALUES ('MARIA', 'x', 'y')"
        ),
        std::exception
    );
    // A database provisioned before the unique index may still hold both: nobody gets the other's account.
    FTenant->ConnectAdmin()->ExecScript(
        "DROP INDEX usuario.ux_user_login_lower; "
        "INSERT INTO usuario.\"user\" (login, senha, nome) VALUES ('MARIA', md5('Outra#1'), 'Outra Maria')"
    );
    const ordered_json r = Req("auth.login", Direct("Maria", kMariaSenha, 1));
    EXPECT_EQ(r["message"], "Login ambíguo: mais de um usuário com este login");
    EXPECT_EQ(r["code"], "ERR_LOGIN");
}

TEST_F(AuthTcp, PrivilegedDatabaseRolesAreRefused) {
    for (const char* atributo : {"CREATEROLE", "SUPERUSER", "BYPASSRLS"}) {
        SCOPED_TRACE(atributo);
        const std::string role = FTenant->Name() + "_adm";
        // The tenant's name is its slot's, used again later: a run that stopped halfway may have left the role.
        ConnectAsSuperuser()->ExecScript(fmt::format(
            "DROP ROLE IF EXISTS \"{0}\"; CREATE ROLE \"{0}\" LOGIN {1} PASSWORD '{2}'",
            role,
            atributo,
            FTenant->Password()
        ));
        ordered_json data = Direct("maria", kMariaSenha, 1);
        data["dbuser"] = role;
        const ordered_json login = Req("auth.login", data);
        const ordered_json pdv = Req("auth.pdvlogin", data);
        // The older form proves the role's own password, then refuses the role all the same.
        const ordered_json auth =
            StationAuth("estacao_adm", role, FTenant->Name());
        // The refused role's connection is closed, not left idle in the pool.
        const auto admin = FTenant->ConnectAdmin();
        const std::string abertas = fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", role);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::string(admin->Exec(abertas).Value(0, 0)) != "0" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(std::string(admin->Exec(abertas).Value(0, 0)), "0");
        ConnectAsSuperuser()->ExecScript(fmt::format("DROP ROLE \"{}\"", role));
        EXPECT_EQ(login["message"], "Conexão não disponível");
        EXPECT_EQ(login["code"], "ERR_LOGIN");
        EXPECT_EQ(pdv["message"], "Conexão não disponível");
        EXPECT_EQ(pdv["code"], "ERR_PDV_LOGIN");
        EXPECT_EQ(auth["status"], "error") << auth.dump();
        // Its right password is answered as a wrong one: the answer never proves a privileged role's password.
        EXPECT_EQ(auth["message"], "Erro na autenticação: Não foi possível conectar ao banco de dados");
        EXPECT_FALSE(auth.contains("data") && auth["data"].contains("token")) << auth.dump();
    }
}

// The server's own databases are no tenant's: the shared plate cache (whose role logs in with the tenants' default
// role password) and PostgreSQL's own are refused before connecting, as a database out of reach is, on every login
// road, and no connection is left behind.
TEST_F(AuthTcp, TheServersOwnDatabasesAreNoLoginTarget) {
    const std::string cache = FTenant->Name() + "_placas";
    const auto superuser = ConnectAsSuperuser();
    // The tenant's name is its slot's, used again later: a run that stopped halfway may have left these.
    superuser->ExecScript(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", cache));
    superuser->ExecScript(
        fmt::format("DROP ROLE IF EXISTS \"{0}\"; CREATE ROLE \"{0}\" LOGIN PASSWORD '{1}'", cache, FTenant->Password())
    );
    superuser->ExecScript(fmt::format("CREATE DATABASE \"{0}\" OWNER \"{0}\"", cache));
    Start("Reset#Senha9", fmt::format("[Lookup]\nVeiculoCacheDB={0}\nVeiculoCacheRole={0}\n", cache));
    const struct {
        std::string_view Name;
        std::string DbUser, DbName;
    } alvos[] = {
        {"the plate cache", cache, cache},
        {"the plate cache's role on a tenant", cache, FTenant->Name()},
        {"a tenant's role on the plate cache", FTenant->Name(), cache},
        {"the maintenance database", FTenant->Name(), "postgres"},
        {"a template database", FTenant->Name(), "template1"},
    };
    for (const auto& a : alvos) {
        SCOPED_TRACE(a.Name);
        ordered_json data = Direct("maria", kMariaSenha, 1);
        data["dbuser"] = a.DbUser;
        data["dbname"] = a.DbName;
        EXPECT_EQ(Req("auth.login", data)["message"], "Conexão não disponível");
        EXPECT_EQ(Req("auth.pdvlogin", data)["message"], "Conexão não disponível");
        const ordered_json auth =
            StationAuth("estacao_cache", a.DbUser, a.DbName);
        EXPECT_EQ(auth["message"], "Erro na autenticação: Não foi possível conectar ao banco de dados");
    }
    EXPECT_EQ(
        std::string(FTenant->ConnectAdmin()
                        ->Exec(fmt::format(
                            "SELECT count(*) FROM pg_stat_activity WHERE usename = '{0}' OR datname = '{0}' "
                            "OR (usename = '{1}' AND datname IN ('postgres', 'template1'))",
                            cache,
                            FTenant->Name()
                        ))
                        .Value(0, 0)),
        "0"
    );
    EXPECT_FALSE(LoginAs("maria", kMariaSenha).empty());  // a tenant's login is untouched
    superuser->ExecScript(fmt::format("DROP DATABASE \"{}\" WITH (FORCE)", cache));
    superuser->ExecScript(fmt::format("DROP ROLE \"{}\"", cache));
}

// A user's or access row held elsewhere (an edit left open) holds a login, a register's login, a login on a session
// and a company switch only a bounded time. Of eight at once on eight request threads, those past the tenant's
// logins' part of the threads (six) or the session's part of its share (one) are answered busy at once; the others
// wait for the row a bounded time and are answered busy before it is let go. None opens a session or rewrites
// anything, and another tenant's user logs in meanwhile, on a thread they left. Once the row is let go the same
// request succeeds.
TEST_F(AuthTcp, RequestsWaitingOnAHeldUserRowAreAnsweredBusyInBoundedTime) {
    Start("Reset#Senha9", "RequestThreads=8\n");
    constexpr std::string_view kOcupado =
        "Servidor ocupado: o usuário está bloqueado por outra operação; tente novamente em alguns segundos";
    constexpr std::string_view kBaseOcupada =
        "Servidor ocupado com outras requisições desta base: tente novamente em alguns segundos";
    TTestTenant other(TTenantKind::tkBase);
    ConnectAsSuperuser()->Exec(fmt::format("ALTER ROLE \"{}\" PASSWORD '{}'", other.Name(), FTenant->Password()));
    Seed(other);
    const ordered_json outroLogin{
        {"command", "auth.login"},
        {"data",
         {{"login", "maria"},
          {"senha", kMariaSenha},
          {"empresa_cod", 1},
          {"dbuser", other.Name()},
          {"dbname", other.Name()}}}};
    const ordered_json estacao =
        StationAuth("contagem", FTenant->Name(), FTenant->Name());
    const std::string contagem = estacao["data"].value("token", "");
    const auto sessoes = [&] { return Req("status", {}, contagem)["data"].value("active_sessions", -1); };

    struct TCase {
        const char* Name;
        const char* Trava;
        const char* Command;
        ordered_json Data;
        bool NaSessao;
    };
    const char* const kLinhaMaria = "SELECT 1 FROM usuario.\"user\" WHERE cod = 2 FOR UPDATE";
    const char* const kAcessoMaria =
        "SELECT 1 FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 1 FOR UPDATE";
    const TCase cases[] = {
        {"login, user row", kLinhaMaria, "auth.login", Direct("maria", kMariaSenha, 1), false},
        {"login, access row", kAcessoMaria, "auth.login", Direct("maria", kMariaSenha, 1), false},
        {"register login, user row", kLinhaMaria, "auth.pdvlogin", Direct("maria", kMariaSenha, 1), false},
        {"login on a session, access row",
         kAcessoMaria,
         "auth.login",
         {{"login", "maria"}, {"senha", kMariaSenha}, {"empresa_cod", 1}},
         true},
        {"company switch, access row", kAcessoMaria, "auth.trocar_empresa", {{"nova_empresa_cod", 1}}, true},
        // The rewrite of a legacy form waits, gives up and is left for the next login; the check then waits too.
        {"login rewriting a legacy password, user row",
         "SELECT 1 FROM usuario.\"user\" WHERE cod = 4 FOR UPDATE",
         "auth.login",
         Direct("legado_md5", "Md5#Senha", 1),
         false},
    };
    int endereco = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A session of its own: closing a connection that carried a token ends its session.
        const std::string maria = c.NaSessao ? LoginAs("maria", kMariaSenha) : std::string();
        const int antes = sessoes();
        const std::string senhaLegada = Scalar("SELECT senha FROM usuario.\"user\" WHERE cod = 4");
        std::unique_ptr<TPgConnection> trava = FTenant->ConnectAdmin();
        trava->Exec("BEGIN");
        trava->Exec(c.Trava);
        ordered_json linha{{"command", c.Command}, {"data", c.Data}};
        if (c.NaSessao) linha["token"] = maria;
        // Eight only where the logins' part of the threads is what is shown; three elsewhere keep the hashing light.
        std::vector<TLineClient> clientes(&c == &cases[0] ? 8 : 3);
        std::vector<std::future<std::pair<ordered_json, std::chrono::steady_clock::duration>>> pedidos;
        for (TLineClient& cliente : clientes) {
            ASSERT_TRUE(cliente.ConnectFrom(FServer->Port(), fmt::format("127.0.3.{}", ++endereco)));
            pedidos.push_back(std::async(std::launch::async, [&] {
                const auto inicio = std::chrono::steady_clock::now();
                const auto resposta = cliente.Request(linha.dump(), std::chrono::seconds(30));
                return std::pair{
                    ordered_json::parse(resposta.value_or("{}")), std::chrono::steady_clock::now() - inicio};
            }));
        }
        // Meanwhile another tenant's user logs in.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Its hash may wait its turn on a loaded machine: that answer is tried again, any other is the verdict.
        std::optional<std::string> respostaOutro;
        for (int tentativa = 0; tentativa < 10; ++tentativa) {
            TLineClient outro;
            ASSERT_TRUE(outro.Connect(FServer->Port()));
            respostaOutro = outro.Request(outroLogin.dump(), std::chrono::seconds(30));
            if (ordered_json::parse(respostaOutro.value_or("{}"))
                    .value("message", "")
                    .starts_with("O servidor está ocupado calculando senhas"))
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            else
                break;
        }
        EXPECT_EQ(ordered_json::parse(respostaOutro.value_or("{}")).value("status", ""), "success")
            << respostaOutro.value_or("(none)");
        // All answered while the row is still held: the waits were bounded.
        int esperaram = 0;
        for (auto& pedido : pedidos) {
            const auto [resposta, tempo] = pedido.get();
            EXPECT_EQ(resposta.value("status", ""), "error") << resposta.dump();
            const std::string mensagem = resposta.value("message", "");
            if (mensagem.find(kOcupado) != std::string::npos) {
                ++esperaram;
            } else if (mensagem.starts_with("O servidor está ocupado calculando senhas")) {
                // a loaded machine: its turn for the hash did not come in time
            } else {
                EXPECT_EQ(mensagem, kBaseOcupada) << resposta.dump();  // refused before it ran
            }
        }
        EXPECT_GE(esperaram, 1);
        EXPECT_LE(esperaram, c.NaSessao ? 1 : 6);
        EXPECT_EQ(sessoes(), antes + 1);  // the other tenant's
        EXPECT_EQ(Scalar("SELECT senha FROM usuario.\"user\" WHERE cod = 4"), senhaLegada);
        trava->Exec("COMMIT");
        const ordered_json depois = Req(c.Command, c.Data, maria);
        EXPECT_EQ(depois.value("status", ""), "success") << depois.dump();
    }
}

// A session's command waits a bounded time for a row another request holds (in a transaction of its own: the held-row
// login test above). Two sessions of one user with six waiters each, the tenant's whole share of 32 request threads,
// are all answered busy, nothing written, while the row is still held, and the tenant's other user is then served.
// Once the row is let go the same command is written.
TEST_F(AuthTcp, OneUsersLockWaitersInAllItsSessionsAreAnsweredBusyInBoundedTime) {
    Start("Reset#Senha9", "RequestThreads=32\n");
    constexpr std::string_view kOcupado =
        "Servidor ocupado: o registro está bloqueado por outra operação; tente novamente em alguns segundos";
    constexpr size_t kPorSessao = 6;  // half of the tenant's 12 places
    const std::string aviso = "0123456789abcdef0123456789abcdef0123";
    const std::string revisto = "SELECT revisao = 2 FROM suporte.notificacao WHERE id = '" + aviso + "'";
    // The notices' table comes with the migrations, which a base tenant has not run.
    FTenant->ConnectAdmin()->ExecScript(fmt::format(
        "CREATE SCHEMA suporte AUTHORIZATION \"{0}\"; CREATE TABLE suporte.notificacao (idemp int NOT NULL, "
        "usuario int NOT NULL, id varchar(36) NOT NULL, revisao int NOT NULL, payload jsonb NOT NULL, "
        "atualizado_em timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (idemp, usuario, id)); "
        "ALTER TABLE suporte.notificacao OWNER TO \"{0}\"; "
        "INSERT INTO suporte.notificacao (idemp, usuario, id, revisao, payload) VALUES (1, 2, '{1}', 1, '{{}}')",
        FTenant->Name(),
        aviso
    ));
    const ordered_json data{{"notice", ordered_json{{"id", aviso}, {"revision", 2}, {"level", "info"}}.dump()}};
    const std::string sessoes[] = {LoginAs("maria", kMariaSenha), LoginAs("maria", kMariaSenha)};
    std::unique_ptr<TPgConnection> trava = FTenant->ConnectAdmin();
    trava->Exec("BEGIN");
    trava->Exec("SELECT 1 FROM suporte.notificacao WHERE id = '" + aviso + "' FOR UPDATE");
    std::vector<TLineClient> clientes(2 * kPorSessao);
    const auto inicio = std::chrono::steady_clock::now();
    for (size_t i = 0; i < clientes.size(); ++i) {
        ASSERT_TRUE(clientes[i].ConnectFrom(FServer->Port(), fmt::format("127.0.4.{}", i + 1)));
        const ordered_json linha{{"command", "notificacoes.registrar"}, {"token", sessoes[i % 2]}, {"data", data}};
        ASSERT_TRUE(clientes[i].SendLine(linha.dump()));
    }
    for (TLineClient& cliente : clientes) {
        const ordered_json r = ordered_json::parse(cliente.ReadLine(std::chrono::seconds(30)).value_or("{}"));
        EXPECT_EQ(r.value("status", ""), "error") << r.dump();
        EXPECT_NE(r.value("message", "").find(kOcupado), std::string::npos) << r.dump();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(20));
    // The row is still held: the threads came back, and the tenant's other user is served.
    const std::string admin = LoginAs("admin", kAdminSenha);
    EXPECT_EQ(Req("auth.obterdadosusuario", {}, admin).value("status", ""), "success");
    EXPECT_EQ(Scalar(revisto), "f");
    trava->Exec("COMMIT");
    const ordered_json depois = Req("notificacoes.registrar", data, sessoes[0]);
    EXPECT_EQ(depois.value("status", ""), "success") << depois.dump();
    EXPECT_EQ(Scalar(revisto), "t");
}

TEST_F(AuthTcp, GroupAutoGrantAndCompanySwitching) {
    // No row for company 2, same group as company 1: the row is created and the login succeeds.
    const std::string token = LoginAs("maria", kMariaSenha, 2);
    EXPECT_EQ(Scalar("SELECT status FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 2"), "t");
    EXPECT_FALSE(LoginAs("maria", kMariaSenha, 2).empty());  // the second login finds the row

    const ordered_json sw = Req("auth.trocar_empresa", {{"nova_empresa_cod", 4}}, token);
    ASSERT_EQ(sw["status"], "success") << sw.dump();
    EXPECT_EQ(sw["message"], "Empresa trocada com sucesso");
    EXPECT_EQ(
        Keys(sw["data"]),
        (std::vector<std::string>{"token", "usuario", "empresa", "config", "funcoes", "empresas_acesso"})
    );
    EXPECT_EQ(sw["data"]["empresa"]["cod"], 4);
    EXPECT_EQ(Scalar("SELECT status FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 4"), "t");
    EXPECT_EQ(Req("auth.obterdadosusuario", {}, token)["data"]["dados"]["sessao"]["empresa_cod"], 4);

    const ordered_json other = Req("auth.trocar_empresa", {{"nova_empresa_cod", 3}}, token);
    EXPECT_EQ(other["message"], "Você não tem acesso à empresa selecionada");
    EXPECT_EQ(other["code"], "ERR_TROCAR_EMPRESA");
    EXPECT_EQ(Req("auth.trocar_empresa", {}, token)["message"], "nova_empresa_cod é obrigatório");

    const std::string restrito = LoginAs("restrito", kMariaSenha, 1);
    EXPECT_EQ(
        Req("auth.trocar_empresa", {{"nova_empresa_cod", 2}}, restrito)["message"], "Acesso à empresa desativado"
    );
    EXPECT_EQ(Req("auth.obterdadosusuario", {}, restrito)["data"]["dados"]["sessao"]["empresa_cod"], 1);
}

// A company code in another form (text, fraction, Boolean, negative) is refused as every family refuses it, with
// the right password and a company of the group that would be granted on the spot: no session, no access row.
TEST_F(AuthTcp, ACompanyCodeInAnotherFormIsRefusedAndGrantsNothing) {
    const ordered_json estacao =
        StationAuth("contagem", FTenant->Name(), FTenant->Name());
    const std::string contagem = estacao["data"].value("token", "");
    ASSERT_FALSE(contagem.empty()) << estacao.dump();
    const auto sessoes = [&] { return Req("status", {}, contagem)["data"].value("active_sessions", -1); };
    const std::string maria = LoginAs("maria", kMariaSenha, 1);
    const std::string acessos =
        "SELECT string_agg(cod_user || ':' || cod_empresa || ':' || status, ',' "
        "ORDER BY cod_user, cod_empresa) FROM usuario.acesso_empresa";
    const std::string acessosAntes = Scalar(acessos);
    struct TForma {
        const char* Name;
        ordered_json Value;
        const char* Message;        // the two logins'
        const char* SwitchMessage;  // the company switch's, about its own member
    };
    constexpr const char* kInvalida = "Valor inválido em \"empresa_cod\"";
    constexpr const char* kTrocaInvalida = "Valor inválido em \"nova_empresa_cod\"";
    const TForma formas[] = {
        {"a fraction", 2.5, kInvalida, kTrocaInvalida},
        {"a Boolean", true, kInvalida, kTrocaInvalida},
        {"a negative number", -2, kInvalida, kTrocaInvalida},
        {"a text that is no number", "2x", kInvalida, kTrocaInvalida},
        {"a list", ordered_json::array({2}), kInvalida, kTrocaInvalida},
        {"an object", ordered_json::object({{"cod", 2}}), kInvalida, kTrocaInvalida},
        {"a text of digits", "2", "Empresa é obrigatória", kTrocaInvalida},
        {"zero", 0, "Empresa é obrigatória", "nova_empresa_cod é obrigatório"},
    };
    for (const TForma& f : formas) {
        SCOPED_TRACE(f.Name);
        const int antes = sessoes();
        for (const char* comando : {"auth.login", "auth.pdvlogin"}) {
            ordered_json data = Direct("maria", kMariaSenha, 1);
            data["empresa_cod"] = f.Value;
            const ordered_json r = Req(comando, data);
            EXPECT_EQ(r["status"], "error") << comando;
            EXPECT_EQ(r["message"], f.Message) << comando;
            EXPECT_FALSE(r["data"].contains("token")) << comando;
        }
        // The same form on a session's company switch leaves the session where it was.
        const ordered_json sw = Req("auth.trocar_empresa", {{"nova_empresa_cod", f.Value}}, maria);
        EXPECT_EQ(sw["status"], "error");
        EXPECT_EQ(sw["message"], f.SwitchMessage);
        EXPECT_EQ(Req("auth.obterdadosusuario", {}, maria)["data"]["dados"]["sessao"]["empresa_cod"], 1);
        EXPECT_EQ(sessoes(), antes);
        EXPECT_EQ(Scalar(acessos), acessosAntes);
    }
    // 2.0 is the company 2 and is granted as the group allows.
    ordered_json inteiro = Direct("maria", kMariaSenha, 1);
    inteiro["empresa_cod"] = 2.0;
    EXPECT_EQ(Req("auth.login", inteiro)["status"], "success");
    EXPECT_EQ(Scalar("SELECT status FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 2"), "t");
}

TEST_F(AuthTcp, LegacyPasswordRowsLogInAndAreRewrittenStrong) {
    EXPECT_FALSE(LoginAs("LEGADO_MD5", "Md5#Senha").empty());
    EXPECT_FALSE(LoginAs("legado_texto", "  Texto#Senha ").empty());  // plain text: blanks around it
    for (const char* cod : {"4", "5"}) {
        SCOPED_TRACE(cod);
        EXPECT_EQ(
            Scalar(fmt::format("SELECT left(senha, 10) FROM usuario.\"user\" WHERE cod = {}", cod)), "$argon2id$"
        );
    }
    EXPECT_FALSE(LoginAs("legado_md5", "Md5#Senha").empty());
    EXPECT_FALSE(LoginAs("legado_texto", "Texto#Senha").empty());
    const ordered_json typed =
        Req("auth.login", Direct("legado_md5", Scalar("SELECT senha FROM usuario.\"user\" WHERE cod = 4"), 1));
    EXPECT_EQ(typed["message"], "Usuário ou senha inválidos");
}

TEST_F(AuthTcp, UsersFamilyMainActions) {
    const std::string admin = LoginAs("admin", kAdminSenha);

    const ordered_json found = Req("usuario.listar", {{"busca", "ana"}, {"orderby", " LOGIN "}}, admin);
    ASSERT_EQ(found["status"], "success") << found.dump();
    EXPECT_EQ(found["message"], "2 usuário(s) encontrado(s)");
    EXPECT_EQ(found["data"]["items"][0]["login"], "ANALICE");
    EXPECT_EQ(found["data"]["items"][1]["login"], "maria");
    EXPECT_EQ(found["data"]["items"][0].size(), 19u);
    EXPECT_EQ(found.dump().find("\"senha\""), std::string::npos);
    const ordered_json inactive = Req("usuario.listar", {{"ativo", false}}, admin);
    EXPECT_EQ(inactive["data"]["total"], 1);
    EXPECT_EQ(
        Req("usuario.listar", {{"orderby", "senha"}}, admin)["message"],
        "Erro ao listar usuários: Campo de ordenação \"senha\" não é permitido"
    );

    EXPECT_EQ(
        Req("usuario.inserir", {{"login", "Maria"}, {"senha", "x"}, {"nome", "Outra"}}, admin)["message"],
        "Erro ao inserir usuário: Login \"Maria\" já existe"
    );
    EXPECT_EQ(
        Req("usuario.inserir", {{"login", "joao"}, {"senha", "x"}}, admin)["message"],
        "Erro ao inserir usuário: Campo \"nome\" é obrigatório"
    );
    const ordered_json ins = Req(
        "usuario.inserir", {{"login", "joao"}, {"senha", "Joao#1"}, {"nome", "João"}, {"email", "j@x.invalid"}}, admin
    );
    ASSERT_EQ(ins["status"], "success") << ins.dump();
    const int joao = ins["data"]["cod"];
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT string_agg(cod_empresa || ':' || status, ',') FROM usuario.acesso_empresa WHERE cod_user = {}", joao
        )),
        "1:true"
    );
    EXPECT_EQ(Scalar(fmt::format("SELECT left(senha, 10) FROM usuario.\"user\" WHERE cod = {}", joao)), "$argon2id$");
    EXPECT_FALSE(LoginAs("JOAO", "Joao#1").empty());

    ASSERT_EQ(Req("usuario.atualizar", {{"cod", joao}, {"nome", "João Silva"}}, admin)["status"], "success");
    const ordered_json u = Req("usuario.buscar", {{"cod", joao}}, admin)["data"]["usuario"];
    EXPECT_EQ(u["login"], "joao");
    EXPECT_EQ(u["email"], "");
    EXPECT_EQ(
        Req("usuario.atualizar", {{"cod", joao}, {"nome", "x"}, {"login", "MARIA"}}, admin)["message"],
        "Erro ao atualizar usuário: Login \"MARIA\" já está em uso por outro usuário"
    );
    EXPECT_EQ(Req("usuario.buscar", {{"cod", 999}}, admin)["message"], "Usuário não encontrado");
    EXPECT_EQ(Req("usuario.buscar", {}, admin)["message"], "Erro ao buscar usuário: Código do usuário é obrigatório");

    ASSERT_EQ(Req("usuario.salvar_modulos", {{"cod", joao}, {"md_vendas", true}}, admin)["status"], "success");
    EXPECT_EQ(
        Scalar(fmt::format(
            "SELECT md_vendas AND acesso_vendas AND NOT md_compras FROM usuario.\"user\" WHERE cod = {}", joao
        )),
        "t"
    );

    EXPECT_EQ(
        Req("usuario.salvar_funcao", {{"cod_user", joao}, {"nome_modulo", " config "}, {"salvar", true}}, admin
        )["message"],
        "Permissão \"CONFIG\" salva"
    );
    EXPECT_EQ(
        Req("usuario.salvar_funcao", {{"cod_user", joao}, {"nome_modulo", "CONFIG"}}, admin)["message"],
        "Permissão \"CONFIG\" salva"
    );
    const ordered_json perms = Req("usuario.listarpermissoes", {{"cod", joao}}, admin);
    EXPECT_EQ(perms["message"], "1 permissão(ões) encontrada(s)");
    EXPECT_EQ(perms["data"]["funcoes"][0]["salvar"], false);

    const ordered_json completo = Req("usuario.buscarcompleto", {{"cod", joao}}, admin);
    EXPECT_EQ(Keys(completo["data"]["dados"]), (std::vector<std::string>{"usuario", "funcoes", "empresas_acesso"}));
    EXPECT_EQ(completo["data"]["dados"]["empresas_acesso"][0]["empresa_nome"], "ALFA MATRIZ");

    const ordered_json reset = Req("usuario.resetarsenha", {{"cod", joao}}, admin);
    EXPECT_EQ(reset["message"], "Senha de \"joao\" resetada. Troca obrigatória no próximo login.");
    EXPECT_EQ(Scalar(fmt::format("SELECT troca_senha FROM usuario.\"user\" WHERE cod = {}", joao)), "t");
    EXPECT_FALSE(LoginAs("joao", "Reset#Senha9").empty());
    EXPECT_EQ(
        Req("usuario.resetarsenha", {{"cod", 999}}, admin)["message"], "Erro ao resetar senha: Usuário não encontrado"
    );
    ASSERT_EQ(Req("usuario.alterarsenha", {{"cod", joao}, {"senha_nova", "Nova#2"}}, admin)["status"], "success");
    EXPECT_EQ(Scalar(fmt::format("SELECT troca_senha FROM usuario.\"user\" WHERE cod = {}", joao)), "f");

    ASSERT_EQ(Req("usuario.desativar", {{"cod", joao}}, admin)["message"], "Usuário desativado");
    EXPECT_EQ(Req("auth.login", Direct("joao", "Nova#2", 1))["message"], "Usuário desativado");
    ASSERT_EQ(Req("usuario.ativar", {{"cod", joao}}, admin)["message"], "Usuário ativado");
    EXPECT_FALSE(LoginAs("joao", "Nova#2").empty());

    const ordered_json mods = Req("usuario.empresa_modulos", {{"cod_empresa", 0}}, admin);
    EXPECT_EQ(mods["data"]["modulos"]["cod"], 1);
    EXPECT_EQ(mods["data"]["modulos"]["md_fiscal"], true);
    EXPECT_EQ(Req("usuario.nada", {}, admin)["message"], "Comando não reconhecido: usuario.nada");
}

TEST_F(AuthTcp, UserWritesOnOtherAccountsNeedTheConfigurationRight) {
    const std::string maria = LoginAs("maria", kMariaSenha);
    const std::string semDireito = "Sem permissão para administrar usuários";
    EXPECT_EQ(
        Req("usuario.inserir", {{"login", "z"}, {"senha", "z"}, {"nome", "z"}}, maria)["message"],
        "Erro ao inserir usuário: " + semDireito
    );
    EXPECT_EQ(
        Req("usuario.alterarsenha", {{"cod", 3}, {"senha_nova", "x"}}, maria)["message"],
        "Erro ao alterar senha: " + semDireito
    );
    EXPECT_EQ(Req("usuario.desativar", {{"cod", 3}}, maria)["message"], "Erro ao desativar: " + semDireito);
    EXPECT_EQ(
        Req("usuario.salvar_modulos", {{"cod", 2}, {"md_config", true}}, maria)["message"],
        "Erro ao salvar módulos: " + semDireito
    );
    EXPECT_EQ(
        Req("usuario.salvar_funcao", {{"cod_user", 2}, {"nome_modulo", "CONFIG"}, {"salvar", true}}, maria)["message"],
        "Erro ao salvar permissão: " + semDireito
    );
    EXPECT_EQ(Scalar("SELECT md_config FROM usuario.\"user\" WHERE cod = 2"), "f");
    EXPECT_EQ(Scalar("SELECT status FROM usuario.\"user\" WHERE cod = 3"), "t");
    // One's own password stays open.
    EXPECT_EQ(
        Req("usuario.alterarsenha", {{"cod", 2}, {"senha_nova", "Outra#9"}}, maria)["message"],
        "Senha alterada com sucesso"
    );
    EXPECT_FALSE(LoginAs("maria", "Outra#9").empty());
    // md_config grants the right; a CONFIG row whose salvar is false takes it away again.
    FTenant->ConnectAdmin()->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 2");
    EXPECT_EQ(Req("usuario.desativar", {{"cod", 3}}, maria)["status"], "success");
    FTenant->ConnectAdmin()->ExecScript(
        "INSERT INTO usuario.funcao (cod_user, nome_modulo, salvar) VALUES (2, ' config ', FALSE)"
    );
    EXPECT_EQ(Req("usuario.ativar", {{"cod", 3}}, maria)["message"], "Erro ao ativar: " + semDireito);
    // The support login holds the right whatever its rows say.
    FTenant->ConnectAdmin()->ExecScript("UPDATE usuario.\"user\" SET login = ' SUPORTE ' WHERE cod = 2");
    EXPECT_EQ(Req("usuario.ativar", {{"cod", 3}}, maria)["message"], "Usuário ativado");
}

TEST_F(AuthTcp, ResetIsRefusedWithoutTheResetSetting) {
    Start("");
    const std::string admin = LoginAs("admin", kAdminSenha);
    const ordered_json r = Req("usuario.resetarsenha", {{"cod", 2}}, admin);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(
        r["message"],
        "Erro ao resetar senha: Senha de reset não configurada no servidor (ResetPassword na seção [Server])"
    );
    EXPECT_EQ(Scalar("SELECT troca_senha FROM usuario.\"user\" WHERE cod = 2"), "f");
}
// A password check from 127.0.0.2 (an attacker elsewhere) and one from 127.0.0.3 (the real user), for the staff
// login and the portal's customer login.
class AuthThrottleTcp : public AuthTcp {
protected:
    struct TAcao {
        const char* Name;
        std::string Command;
        ordered_json Errada, Certa;
        bool Sessao;  // sent on a session (the portal front end's); a session ends with its connection
        std::string_view Invalida;
    };
    std::vector<TAcao> Acoes() {
        auto conn = FTenant->ConnectAdmin();
        conn->Exec(
            "INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao) VALUES (1, TRUE, 'alfa', 'Alfa')"
        );
        conn->Exec(
            "INSERT INTO geral.clientes (cod, codemp, nome, stafisjrd, cgc) VALUES (5, 1, 'M', 'J', '11222333000181')"
        );
        conn->Exec(
            "INSERT INTO integracao.portal_acesso (idemp, codcli, usuario, senha_hash, senha_salt) "
            "VALUES (1, 5, '11222333000181', $1, 's')",
            {{HashPassword("Portal#1"), pgoid::kText}}
        );
        auto portal = [](const char* senha) {
            return ordered_json{{"slug", "alfa"}, {"usuario", "11222333000181"}, {"senha", senha}};
        };
        return {
            {"staff login",
             "auth.login",
             Direct("maria", "errada", 1),
             Direct("maria", kMariaSenha, 1),
             false,
             "Usuário ou senha inválidos"},
            {"portal login",
             "portal.autenticar",
             portal("errada"),
             portal("Portal#1"),
             true,
             "Usuário ou senha inválidos"},
        };
    }
    struct TConexao {
        TLineClient Linha;
        std::string Token;
    };
    // A connection from a local address; for an action on a session, bound first to an admin session of its own:
    // its next line carries the token at once, as a front end's does, or the connection would be closed 15 s after
    // it was opened (it has sent no token yet).
    std::unique_ptr<TConexao> Conectar(const std::string& address, const TAcao& acao) {
        auto c = std::make_unique<TConexao>();
        if (!c->Linha.ConnectFrom(FServer->Port(), address.c_str())) return c;
        if (acao.Sessao) {
            const ordered_json login{{"command", "auth.login"}, {"data", Direct("admin", kAdminSenha, 1)}};
            if (const auto line = c->Linha.Request(login.dump(), std::chrono::seconds(60)))
                c->Token = ordered_json::parse(*line)["data"].value("token", "");
            const ordered_json ping{{"command", "ping"}, {"token", c->Token}};
            EXPECT_TRUE(c->Linha.Request(ping.dump(), std::chrono::seconds(60)).has_value());
        }
        return c;
    }
    ordered_json Pedir(TConexao& c, const TAcao& acao, const ordered_json& data) {
        ordered_json req{{"command", acao.Command}, {"data", data}};
        if (acao.Sessao) req["token"] = c.Token;
        const auto line = c.Linha.Request(req.dump(), std::chrono::seconds(60));
        return line ? ordered_json::parse(*line) : ordered_json{{"message", "no answer"}};
    }
    ordered_json From(const std::string& address, const TAcao& acao, const ordered_json& data) {
        const std::unique_ptr<TConexao> c = Conectar(address, acao);
        return Pedir(*c, acao, data);
    }
};

TEST_F(AuthThrottleTcp, AnAttackerElsewhereNeverShutsTheRealUserOut) {
    int rodada = 0;
    for (const TAcao& acao : Acoes()) {
        SCOPED_TRACE(acao.Name);
        ++rodada;
        // Twelve wrong tries at once from one address get the checks twelve in a row would get: three free ones,
        // then one more only as each delay (250 ms, doubling) has passed, so a machine that answers slowly lets
        // through at most as many as the burst's own duration holds; the rest are refused.
        std::vector<std::unique_ptr<TConexao>> conexoes;
        for (int i = 0; i < 12; ++i) conexoes.push_back(Conectar("127.0.0.2", acao));
        const auto inicio = std::chrono::steady_clock::now();
        std::vector<std::future<ordered_json>> rajada;
        for (auto& c : conexoes)
            rajada.push_back(std::async(std::launch::async, [&, c = c.get()] { return Pedir(*c, acao, acao.Errada); }));
        int checadas = 0, recusadas = 0;
        for (auto& f : rajada) {
            const ordered_json r = f.get();
            const std::string m = r.value("message", "");
            checadas += m == acao.Invalida;
            recusadas += m.starts_with("Muitas tentativas de login. Aguarde");
            EXPECT_TRUE(m == acao.Invalida || m.starts_with("Muitas tentativas de login. Aguarde")) << r.dump();
        }
        const auto duracao = std::chrono::steady_clock::now() - inicio;
        int permitidas = TLoginThrottle::kFalhasLivres + 1;
        for (auto atrasos = TLoginThrottle::Atraso(permitidas); atrasos <= duracao;
             atrasos += TLoginThrottle::Atraso(permitidas))
            ++permitidas;
        EXPECT_GE(checadas, 3);
        EXPECT_LE(checadas, permitidas) << std::chrono::duration_cast<std::chrono::milliseconds>(duracao).count()
                                        << " ms";
        conexoes.clear();

        // Three connections keep guessing from there while the real user logs in from elsewhere.
        std::atomic<bool> parar{false};
        std::atomic<int> tentativas{0};
        std::vector<std::thread> atacantes;
        for (int i = 0; i < 3; ++i)
            atacantes.emplace_back([&] {
                const std::unique_ptr<TConexao> c = Conectar("127.0.0.2", acao);
                for (int n = 0; n < 25 && !parar; ++n) {  // within the 30 lines a second of one connection
                    Pedir(*c, acao, acao.Errada);
                    ++tentativas;
                }
            });
        for (int i = 0; i < 5; ++i) {
            const ordered_json r = From("127.0.0.3", acao, acao.Certa);
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        }
        parar = true;
        for (auto& t : atacantes) t.join();
        EXPECT_GT(tentativas.load(), 0);

        // Attackers from eleven more addresses keep the per-login cap full meanwhile; the real user's address,
        // which never failed, is not held by it: its first try while the cap is full is noted and told to wait a
        // second, and the next is checked.
        parar = false;
        std::atomic<int> recusadasEspalhadas{0};
        std::vector<std::thread> espalhados;
        for (int a = 0; a < 11; ++a)
            espalhados.emplace_back([&, a] {
                // Addresses of their own each round: the last round's guesses hold the tenant's logins there.
                const std::string endereco = fmt::format("127.0.{}.{}", rodada, 10 + a);
                const std::unique_ptr<TConexao> sessao = acao.Sessao ? Conectar(endereco, acao) : nullptr;
                for (int n = 0; n < 25 && !parar; ++n) {  // a fresh connection per guess without a session
                    const ordered_json r =
                        sessao ? Pedir(*sessao, acao, acao.Errada) : From(endereco, acao, acao.Errada);
                    recusadasEspalhadas += r.value("message", "").starts_with("Muitas tentativas de login");
                }
            });
        // The real user comes once the attackers are being held (a slow machine checks their first guesses late).
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (recusadasEspalhadas == 0 && std::chrono::steady_clock::now() < prazo)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GT(recusadasEspalhadas.load(), 0);
        for (int i = 0; i < 3; ++i) {
            ordered_json r = From("127.0.0.4", acao, acao.Certa);
            if (i == 0 && r.value("message", "") == "Muitas tentativas de login. Aguarde 1 s e tente novamente.") {
                std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                r = From("127.0.0.4", acao, acao.Certa);
            }
            EXPECT_EQ(r.value("status", ""), "success") << r.dump();
        }
        parar = true;
        for (auto& t : espalhados) t.join();
    }
}
}  // namespace
