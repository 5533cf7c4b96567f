/*
 * Runs a server process against a tenant database of its own, talks to it over TCP as a user and
 * then reads back the SQL debug files it left. The rows go in through an admin connection before
 * the server object exists, debug.ini is written before the first request, and the files are
 * scanned once the answers are in. Two companies separate the two outcomes: debug.ini lists
 * company 1, whose requests must be logged, and leaves out company 2, whose login must succeed
 * without a trace.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/uPasswordHash.hpp"
#include "core/uservertypes.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"
#include "support/TenantDatabase.hpp"

namespace fs = std::filesystem;

namespace {
// An empty variable counts as unset: PGPORT="" gives "5432", so the ini gets no blank port.
std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// The stored hash, both logins and the search for a leak share this value; a copy that differed
// would make the leak check pass for nothing.
constexpr const char* kSenha = "Maria#Senha1";

// The real server with debug.ini beside it: a request of a logged-in user leaves its SQL file, with the session's
// user and company, and no password in any file.
TEST(DebugLogTcp, RequestsOfTheServerLeaveTheirFiles) {
    TTestTenant tenant(TTenantKind::tkBase);
    {
        auto conn = tenant.ConnectAdmin();
        conn->Exec(
            "INSERT INTO public.empresa (cod, nome, cnpj, fantazia, cidade, uf, idcliente, operacional) "
            "VALUES (1, 'ALFA', '11222333000181', 'Alfa', 'São Paulo', 'SP', 7, 'true'), "
            "(2, 'ALFA FILIAL', '11222333000262', 'Alfa 2', 'São Paulo', 'SP', 7, 'true')"
        );
        conn->Exec(
            "INSERT INTO usuario.\"user\" (cod, login, senha, nome, status) VALUES (2, 'maria', $1, 'Maria', TRUE)",
            {{HashPassword(kSenha), pgoid::kText}}
        );
        // Access to both companies lets the login into company 2 succeed, so its missing file can
        // only come from the filter.
        conn->Exec(
            "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 1, TRUE), (2, 2, TRUE)"
        );
    }
    TServerProcess::TOptions opt;
    opt.Ini = fmt::format(
        "[Database]\nHost={}\nPort={}\nDefaultRolePassword={}\n",
        Env("PGHOST", "localhost"),
        Env("PGPORT", "5432"),
        tenant.Password()
    );
    TServerProcess server(opt);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first request.
    std::ofstream(server.Dir() + "/debug.ini") << "[Debug]\nEnabled=1\nCompanies=1\n";

    TLineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // It throws because a gtest ASSERT needs a function returning void, and this lambda returns
    // the parsed answer.
    auto request = [&](const ordered_json& req) {
        const auto line = client.Request(req.dump());
        // No answer ends the test with this message: an empty object would leave the callers reading keys it lacks.
        if (!line)
            throw std::runtime_error("no answer to " + req.value("command", "") + "; output:\n" + server.Output());
        return ordered_json::parse(*line);
    };
    const ordered_json login = request(
        {{"command", "auth.login"},
         {"data",
          {{"login", "maria"},
           {"senha", kSenha},
           {"empresa_cod", 1},
           {"dbuser", tenant.Name()},
           {"dbname", tenant.Name()}}}}
    );
    ASSERT_EQ(login.value("status", ""), "success") << login.dump();
    const std::string token = login.value("data", ordered_json::object()).value("token", "");
    // The request carries only the token, so the user 2 and company 1 expected in its file must
    // come from the session.
    EXPECT_EQ(request({{"command", "usuario.buscar"}, {"token", token}, {"data", {{"cod", 2}}}})["status"], "success");
    // A login into a company the filter leaves out writes no file, though it has no session yet.
    TLineClient other;
    ASSERT_TRUE(other.Connect(server.Port()));
    const auto filtered = other.Request(ordered_json{
        {"command", "auth.login"},
        {"data",
         {{"login", "maria"},
          {"senha", kSenha},
          {"empresa_cod", 2},
          {"dbuser", tenant.Name()},
          {"dbname", tenant.Name()}}}}.dump());
    ASSERT_TRUE(filtered.has_value());
    EXPECT_EQ(ordered_json::parse(*filtered)["status"], "success") << *filtered;

    int buscar = 0;
    int logins = 0;
    // With an error code a missing directory yields an empty loop instead of an exception, and the
    // counts at the end then fail with 0 against 1.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(server.Dir() + "/logs/debug", ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        const std::string text = s.str();
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(text.find(kSenha), std::string::npos);
        // The stored hash must stay out of the files as well as the plain password.
        EXPECT_EQ(text.find("$argon2id$"), std::string::npos);
        if (text.find("Operação  : auth.login") != std::string::npos) {
            ++logins;
            EXPECT_NE(text.find("Empresa   : 1\n"), std::string::npos) << text;
        }
        if (text.find("Operação  : usuario.buscar") != std::string::npos) {
            ++buscar;
            EXPECT_NE(text.find("Usuário   : 2\nEmpresa   : 1\n"), std::string::npos) << text;
            EXPECT_NE(text.find("RESULTADO:  1 registro"), std::string::npos) << text;
        }
    }
    // Exact counts matter: auth.login was sent twice, so 2 logins would mean that the filter let
    // company 2 through, and 0 that nothing was logged before a session exists.
    EXPECT_EQ(buscar, 1);
    EXPECT_EQ(logins, 1);
}
}  // namespace
