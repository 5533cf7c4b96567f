#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uPasswordHash.hpp"
#include "identity/CompanyFixture.hpp"
#include "support/LockWaiters.hpp"

namespace {
using TEmpresaMgr = TCompanyTest;

std::vector<int> Cods(const ordered_json& items) {
    std::vector<int> cods;
    for (const ordered_json& row : items) cods.push_back(row["cod"]);
    return cods;
}

TEST_F(TEmpresaMgr, GroupListingExcludesAnotherGroup) {
    ordered_json r = Request("empresamgr.listar", {{"ordem", "cod"}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "2 empresa(s) no grupo");
    EXPECT_EQ(Cods(r["data"]["items"]), (std::vector<int>{1, 2}));
    EXPECT_EQ(r["data"]["idcliente"], 10);
    EXPECT_EQ(Cods(Request("empresamgr.listar", {{"busca", "filial"}})["data"]["items"]), (std::vector<int>{2}));
    EXPECT_EQ(
        Request("empresamgr.listar", {{"ordem", "email"}})["message"],
        "Erro ao listar empresas: Campo de ordenação \"email\" não é permitido"
    );

    EXPECT_EQ(Request("empresamgr.obter", {{"cod", 2}})["data"]["empresa"]["nome"], "ALFA COMERCIO LTDA FILIAL");
    EXPECT_EQ(
        Request("empresamgr.obter", {{"cod", 3}})["message"], "Empresa não encontrada ou sem permissão de acesso"
    );
    EXPECT_EQ(Request("empresamgr.obter", {{"cod", 0}})["message"], "cod da empresa é obrigatório");

    // Without a group: no listing, and only the companies the user may enter can be read.
    Db->ExecScript("UPDATE public.empresa SET idcliente = NULL WHERE cod = 1");
    EXPECT_EQ(Request("empresamgr.listar")["message"], "Não foi possível identificar o grupo de empresas");
    EXPECT_EQ(Request("empresamgr.obter", {{"cod", 1}})["status"], "success");
    EXPECT_EQ(Request("empresamgr.obter", {{"cod", 3}})["status"], "error");
}

TEST_F(TEmpresaMgr, ObterCarriesDefaultsAndNoSecret) {
    Db->ExecScript(
        "UPDATE public.empresa SET pwdcert = 'pw-x', csc = 'csc-x', nfse_senha = 'ns-x', nfse_frase = 'nf-x', "
        "nfe_frase = 'fe-x', cert_base64 = 'QUJD', email_smtpport = ' 465 ', idcsc = ' 7 ' WHERE cod = 1"
    );
    const ordered_json r = Request("empresamgr.obter", {{"cod", 1}});
    ASSERT_EQ(r["status"], "success") << r.dump();
    const ordered_json& e = r["data"]["empresa"];
    EXPECT_EQ(e["email_smtpport"], "465");
    EXPECT_EQ(e["idcsc"], "7");
    EXPECT_EQ(e["numero"], 0);
    EXPECT_EQ(e["tipocert"], "A1");
    for (const char* secret : {"pwdcert", "csc", "nfse_senha", "nfse_frase", "nfe_frase", "cert_base64"})
        EXPECT_FALSE(e.contains(secret)) << secret;
    for (const char* value : {"pw-x", "csc-x", "ns-x", "nf-x", "fe-x", "QUJD"})
        EXPECT_EQ(r.dump().find(value), std::string::npos) << value;
}

TEST_F(TEmpresaMgr, SaveCreatesInTheGroupAndUpdatesKeepingSecrets) {
    Db->ExecScript("UPDATE usuario.\"user\" SET md_config = TRUE WHERE cod = 1");  // creating companies needs the right
    EXPECT_EQ(
        Request("empresamgr.salvar", {{"nome", "NOVA"}})["message"],
        "Erro ao salvar empresa: Campo \"CNPJ da empresa\" é obrigatório"
    );
    ordered_json r = Request(
        "empresamgr.salvar", {{"nome", "NOVA LTDA"}, {"cnpj", "12345678000195"}, {"uf", "sp"}, {"pwdcert", "pw1"}}
    );
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Empresa criada com sucesso");
    const int nova = r["data"]["cod"];
    EXPECT_EQ(
        Sql("SELECT concat_ws('|', idcliente, uf, pwdcert, operacional, email_smtpport, numero IS NULL) "
            "FROM public.empresa WHERE cod = " +
            std::to_string(nova)),
        "10|SP|pw1|true|587|t"
    );
    EXPECT_EQ(
        Sql("SELECT count(*) FROM usuario.acesso_empresa WHERE cod_user = 1 AND status AND cod_empresa = " +
            std::to_string(nova)),
        "1"
    );

    r = Request("empresamgr.salvar", {{"cod", nova}, {"nome", "NOVA S.A."}, {"cnpj", "12345678000195"}, {"csc", ""}});
    EXPECT_EQ(r["message"], "Empresa atualizada com sucesso");
    EXPECT_EQ(
        Sql("SELECT nome || '|' || pwdcert FROM public.empresa WHERE cod = " + std::to_string(nova)), "NOVA S.A.|pw1"
    );

    // Another group's company: nothing changed is no success.
    r = Request("empresamgr.salvar", {{"cod", 3}, {"nome", "INVADIDA"}, {"cnpj", "1"}});
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], "Empresa não encontrada ou sem permissão de acesso");
    EXPECT_EQ(Sql("SELECT nome FROM public.empresa WHERE cod = 3"), "BETA SERVICOS LTDA");
}

TEST_F(TEmpresaMgr, AccessGrantsNeedTheRightAndAGroupCompany) {
    const ordered_json refused = Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", true}});
    EXPECT_EQ(refused["message"], "Sem permissão para conceder acesso a empresas");

    const std::string suporte = SessionFor(2, 1);
    ordered_json r = Request("empresamgr.salvar_acesso", {{"codemp", 3}, {"codusu", 1}, {"ativo", true}}, suporte);
    EXPECT_EQ(r["message"], "Empresa não encontrada ou sem permissão de acesso");
    EXPECT_EQ(Sql("SELECT count(*) FROM usuario.acesso_empresa WHERE cod_empresa = 3 AND cod_user = 1"), "0");

    r = Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", true}}, suporte);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "Acesso concedido com sucesso");
    r = Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", 1}}, suporte);
    EXPECT_EQ(r["message"], "Acesso revogado com sucesso");
    Token = SessionFor(1, 1);  // the revocation ended his sessions
    EXPECT_EQ(
        Sql("SELECT count(*) || '|' || bool_and(NOT status) FROM usuario.acesso_empresa WHERE cod_empresa = 2 "
            "AND cod_user = 1"),
        "1|true"
    );

    // The revoked user no longer reads company 2; the granter still does.
    EXPECT_EQ(
        Request("empresamgr.listar_usuarios", {{"codemp", 2}})["message"],
        "Empresa não encontrada ou sem permissão de acesso"
    );
    r = Request("empresamgr.listar_usuarios", {{"codemp", 2}}, suporte);
    ASSERT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["message"], "2 usuário(s)");
    EXPECT_EQ(Cods(r["data"]["items"]), (std::vector<int>{1, 2}));
    EXPECT_EQ(r["data"]["items"][0]["tem_acesso"], false);
    EXPECT_EQ(
        Request("empresamgr.listar_usuarios", {{"codemp", 3}})["message"],
        "Empresa não encontrada ou sem permissão de acesso"
    );
    EXPECT_EQ(Request("empresamgr.salvar_acesso", {{"codemp", 2}})["message"], "codemp e codusu são obrigatórios");
}
// A user another group also manages (he holds its company) is not granted this group's company: that would change who
// may manage him there. Taking a company back is in the management table below.
TEST_F(TEmpresaMgr, AccessOfAUserAnotherGroupHoldsIsNotChanged) {
    const std::string suporte = SessionFor(2, 1);
    struct TCase {
        const char* Name;
        const char* Setup;  // user 3's rows before the request (he holds company 3 of the other group)
        bool Ativo;
        const char* Rows;  // user 3's rows afterwards: unchanged
    };
    const TCase cases[] = {
        {"grant to a user of the other group only", "", true, "3:t"},
        {"grant again to a user shared with the other group",
         "INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (3, 1, FALSE)",
         true,
         "1:f,3:t"},
        // His own group revoked him: the revoked row is still his group's to give back, not this group's to take.
        {"grant to a user the other group revoked",
         "UPDATE usuario.acesso_empresa SET status = FALSE WHERE cod_user = 3 AND cod_empresa = 3",
         true,
         "3:f"},
    };
    const std::string rows =
        "SELECT string_agg(cod_empresa || ':' || CASE WHEN status THEN 't' ELSE 'f' END, ',' ORDER BY cod_empresa) "
        "FROM usuario.acesso_empresa WHERE cod_user = 3";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Db->ExecScript("DELETE FROM usuario.acesso_empresa WHERE cod_user = 3 AND cod_empresa <> 3");
        if (*c.Setup) Db->ExecScript(c.Setup);
        const ordered_json r =
            Request("empresamgr.salvar_acesso", {{"codemp", 1}, {"codusu", 3}, {"ativo", c.Ativo}}, suporte);
        EXPECT_EQ(r["message"], "Sem permissão para administrar usuários") << r.dump();
        EXPECT_EQ(Sql(rows), c.Rows);
    }
    // Nor are his password and modules this group's to change, and he is not listed here.
    EXPECT_EQ(
        Request("usuario.alterarsenha", {{"cod", 3}, {"senha_nova", "Outra-Senha-4411"}}, suporte)["message"],
        "Erro ao alterar senha: Sem permissão para administrar usuários"
    );
    EXPECT_EQ(Request("usuario.buscar", {{"cod", 3}}, suporte)["status"], "error");
    // A user of this group alone is still granted and revoked.
    EXPECT_EQ(
        Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", true}}, suporte)["message"],
        "Acesso concedido com sucesso"
    );
}

// Who may manage a user is decided by the session's company, as who is read: a right holder who also holds a grant to
// company 3 manages from a company-1 session only users of company 1's group; the ordinary user manages nobody. A user
// both groups hold is managed by neither, but each takes its own company back from him. A code that names no user is
// refused as missing, never answered as done.
TEST_F(TEmpresaMgr, UsersAreManagedOnlyWithinTheSessionCompanysGroup) {
    ServerConfig().ResetPassword = "Reset#Senha9";
    Db->ExecScript(R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 3, TRUE);
INSERT INTO usuario."user" (cod, login, nome, status) VALUES (4, 'membro', 'Membro', TRUE), (5, 'dupla', 'Dupla', TRUE);
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (4, 1, TRUE), (5, 1, TRUE), (5, 3, TRUE);
)sql");
    Db->Exec("UPDATE usuario.\"user\" SET senha = $1 WHERE cod = 5", {{HashPassword("Dupla#Senha7"), pgoid::kText}});
    struct TControl {
        const char* Command;
        const char* Key;  // names the target user
        ordered_json Data;
    };
    const TControl controls[] = {
        {"usuario.atualizar", "cod", {{"nome", "Nome Novo"}}},
        {"usuario.atualizar", "cod", {{"nome", "Nome Novo"}, {"login", "login-novo"}}},
        {"usuario.desativar", "cod", ordered_json::object()},
        {"usuario.ativar", "cod", ordered_json::object()},
        {"usuario.alterarsenha", "cod", {{"senha_nova", "Outra-Senha-4411"}}},
        {"usuario.resetarsenha", "cod", ordered_json::object()},
        {"usuario.salvar_modulos", "cod", {{"md_config", true}}},
        {"usuario.salvar_funcao", "cod_user", {{"nome_modulo", "CONFIG"}, {"salvar", true}}},
        // codemp: the session's company
        {"empresamgr.salvar_acesso", "codusu", {{"codemp", 0}, {"ativo", false}}},
        {"empresamgr.salvar_acesso", "codusu", {{"codemp", 0}, {"ativo", true}}},
    };
    enum class EManages { No, Yes, RevokeOnly, Missing };
    struct TActor {
        const char* Name;
        int User;
        int Company;  // of the session
        int Target;   // 3: group 2's user; 4: group 1's; 5: both groups'; 99: nobody
        EManages Manages;
    };
    const TActor actors[] = {
        {"right holder, group 2's user", 2, 1, 3, EManages::No},
        {"right holder, group 1's user", 2, 1, 4, EManages::Yes},
        {"ordinary user, group 2's user", 1, 1, 3, EManages::No},
        {"ordinary user, group 1's user", 1, 1, 4, EManages::No},
        {"ordinary user, shared user", 1, 1, 5, EManages::No},
        {"right holder in group 1, shared user", 2, 1, 5, EManages::RevokeOnly},
        {"right holder in group 2, shared user", 2, 3, 5, EManages::RevokeOnly},
        {"right holder, a code naming no user", 2, 1, 99, EManages::Missing},
        {"ordinary user, a code naming no user", 1, 1, 99, EManages::No},
    };
    const auto state = [&](int cod) {
        const std::string c = std::to_string(cod);
        return Sql(
            "SELECT md5(concat_ws('|', (SELECT u::text FROM usuario.\"user\" u WHERE u.cod = " + c +
            "), (SELECT string_agg(f::text, ',' ORDER BY f.cod) FROM usuario.funcao f WHERE f.cod_user = " + c +
            "), (SELECT string_agg(a::text, ',' ORDER BY a.cod) FROM usuario.acesso_empresa a WHERE a.cod_user = " + c +
            ")))"
        );
    };
    for (const TActor& a : actors) {
        const std::string token = SessionFor(a.User, a.Company);
        // What the session reads follows the same line.
        const bool lido = a.Target == 4 || a.Target == 5;
        EXPECT_EQ(Request("usuario.buscar", {{"cod", a.Target}}, token)["status"], lido ? "success" : "error");
        for (const TControl& c : controls) {
            SCOPED_TRACE(std::string(a.Name) + ": " + c.Command + " " + c.Data.dump());
            ordered_json data = c.Data;
            data[c.Key] = a.Target;
            if (data.contains("codemp")) data["codemp"] = a.Company;
            const bool revoke = data.contains("ativo") && !data["ativo"].get<bool>();
            const std::string before = state(a.Target);
            const ordered_json r = Request(c.Command, data, token);
            if (a.Manages == EManages::Yes || (a.Manages == EManages::RevokeOnly && revoke)) {
                EXPECT_EQ(r["status"], "success") << r.dump();
            } else if (a.Manages == EManages::Missing) {
                EXPECT_EQ(r["status"], "error") << r.dump();
                EXPECT_TRUE(r["message"].get<std::string>().ends_with("Usuário não encontrado")) << r.dump();
            } else {
                EXPECT_NE(r["message"].get<std::string>().find("Sem permissão"), std::string::npos) << r.dump();
                EXPECT_EQ(state(a.Target), before);
            }
        }
    }
    EXPECT_EQ(
        Sql("SELECT (SELECT count(*) FROM usuario.funcao WHERE cod_user = 99) + "
            "(SELECT count(*) FROM usuario.acesso_empresa WHERE cod_user = 99)"),
        "0"
    );
    // Each group took its own company back: the shared user enters neither.
    EXPECT_EQ(
        Sql("SELECT string_agg(cod_empresa || ':' || status, ',' ORDER BY cod_empresa) FROM usuario.acesso_empresa "
            "WHERE cod_user = 5"),
        "1:false,3:false"
    );
    for (const int empresa : {1, 3}) {
        const ordered_json login = Answer(
            "",
            "auth.login",
            {{"login", "dupla"},
             {"senha", "Dupla#Senha7"},
             {"empresa_cod", empresa},
             {"dbuser", Tenant.Name()},
             {"dbname", Tenant.Name()}}
        );
        EXPECT_EQ(login["status"], "error") << login.dump();
    }
    ServerConfig().ResetPassword.clear();
}

// A revoked access ends the sessions the user holds; a grant leaves them.
TEST_F(TEmpresaMgr, ARevokedAccessEndsTheUsersSessions) {
    const std::string suporte = SessionFor(2, 1);
    const std::string dele = SessionFor(1, 2);
    EXPECT_EQ(
        Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", true}}, suporte)["status"],
        "success"
    );
    EXPECT_NE(Sessions->GetClientInfo(dele), nullptr);
    EXPECT_EQ(
        Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", false}}, suporte)["message"],
        "Acesso revogado com sucesso"
    );
    EXPECT_EQ(Sessions->GetClientInfo(dele), nullptr);
    EXPECT_NE(Sessions->GetClientInfo(suporte), nullptr);
}
// One's own revocation keeps the session making it only while that session is outside the revoked company: where
// the session is is read once the revocation committed, so a switch on the same token that raced it never leaves the
// session in that company. The test holds the access row while the revocation waits for it.
TEST_F(TEmpresaMgr, AOwnRevocationEndsTheSessionThatMovedIntoTheCompany) {
    Db->ExecScript("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (2, 2, TRUE)");
    struct TMudanca {
        const char* Name;
        // Moves the session into company 2 while the revocation waits; the switch's answer, if one was asked.
        std::function<std::optional<std::future<ordered_json>>(const std::string&)> Entrar;
        bool Encerrada;  // the session must be gone; otherwise it is either gone or outside company 2
    };
    const TMudanca mudancas[] = {
        {"a switch that got in before the revocation committed",
         [&](const std::string& token) -> std::optional<std::future<ordered_json>> {
             Sessions->UpdateSession(token, [](TClientInfo& s) { s.CompanyID = 2; });
             return std::nullopt;
         },
         true},
        {"auth.trocar_empresa on the same token",
         [&](const std::string& token) -> std::optional<std::future<ordered_json>> {
             auto troca = std::async(std::launch::async, [&, token] {
                 return Request("auth.trocar_empresa", {{"nova_empresa_cod", 2}}, token);
             });
             EXPECT_TRUE(WaitForLockWaiters(*Db, 2));
             return troca;
         },
         false},
    };
    for (const TMudanca& m : mudancas) {
        SCOPED_TRACE(m.Name);
        Db->ExecScript("UPDATE usuario.acesso_empresa SET status = TRUE WHERE cod_user = 2");
        const std::string suporte = SessionFor(2, 1);
        std::unique_ptr<TPgConnection> trava = Tenant.Connect();
        trava->Exec("BEGIN");
        trava->Exec("SELECT 1 FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 2 FOR UPDATE");
        auto revogacao = std::async(std::launch::async, [&] {
            return Request("empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 2}, {"ativo", false}}, suporte);
        });
        ASSERT_TRUE(WaitForLockWaiters(*Db, 1));
        std::optional<std::future<ordered_json>> troca = m.Entrar(suporte);
        trava->Exec("COMMIT");
        EXPECT_EQ(revogacao.get()["message"], "Acesso revogado com sucesso");
        const ordered_json trocou = troca ? troca->get() : ordered_json::object();
        const auto sessao = Sessions->GetClientInfo(suporte);
        if (m.Encerrada) {
            EXPECT_EQ(sessao, nullptr);
        }
        // Either the switch was refused or the session was ended: never a live session in the revoked company.
        EXPECT_TRUE(sessao == nullptr || sessao->CompanyID != 2) << trocou.dump();
        if (sessao) {
            EXPECT_EQ(trocou.value("message", ""), "Acesso à empresa desativado");
        }
        EXPECT_EQ(
            Sql("SELECT status::text FROM usuario.acesso_empresa WHERE cod_user = 2 AND cod_empresa = 2"), "false"
        );
    }
}
// A sister company whose access was revoked for the user is read, listed and granted as another group's.
TEST_F(TEmpresaMgr, ACompanyWhoseAccessIsRevokedIsNeitherReadNorGranted) {
    Db->ExecScript(R"sql(
UPDATE usuario."user" SET md_config = TRUE WHERE cod = 1;
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (1, 2, FALSE);
)sql");
    const std::pair<std::string, ordered_json> casos[] = {
        {"empresamgr.obter", {{"cod", 2}}},
        {"empresamgr.listar_usuarios", {{"codemp", 2}}},
        {"empresamgr.salvar_acesso", {{"codemp", 2}, {"codusu", 1}, {"ativo", true}}},
    };
    for (const auto& [command, data] : casos) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Request(command, data)["message"], "Empresa não encontrada ou sem permissão de acesso");
    }
    EXPECT_EQ(Cods(Request("empresamgr.listar")["data"]["items"]), (std::vector<int>{1}));
    EXPECT_EQ(
        Sql("SELECT bool_or(status)::text FROM usuario.acesso_empresa WHERE cod_user = 1 AND cod_empresa = 2"), "false"
    );
}
using TUsuarioPorGrupo = TCompanyTest;

// User 3 may enter only company 3 (the other group): company 1's session reads him as a missing user, until he is
// shared into this group; a user who may enter no company yet is read by every group.
TEST_F(TUsuarioPorGrupo, AnotherGroupsUserIsReadAsMissing) {
    Db->ExecScript("INSERT INTO usuario.\"user\" (cod, login, nome, status) VALUES (4, 'novo', 'Novo', TRUE)");
    const auto listados = [&] { return Cods(Request("usuario.listar", {{"orderby", "cod"}})["data"]["items"]); };
    for (const char* command : {"usuario.buscar", "usuario.buscarcompleto"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Request(command, {{"cod", 3}})["message"], "Usuário não encontrado");
        EXPECT_EQ(Request(command, {{"cod", 4}})["status"], "success");
    }
    Db->ExecScript(
        "INSERT INTO usuario.funcao (nome_modulo, cod_user, salvar) VALUES ('CONFIG', 3, TRUE), ('CONFIG', 2, TRUE)"
    );
    EXPECT_EQ(Request("usuario.listarpermissoes", {{"cod", 3}})["message"], "0 permissão(ões) encontrada(s)");
    EXPECT_EQ(Request("usuario.listarpermissoes", {{"cod", 2}})["message"], "1 permissão(ões) encontrada(s)");
    EXPECT_EQ(listados(), (std::vector<int>{1, 2, 4}));

    Db->ExecScript("INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status) VALUES (3, 2, TRUE)");
    EXPECT_EQ(Request("usuario.buscar", {{"cod", 3}})["status"], "success");
    EXPECT_EQ(listados(), (std::vector<int>{1, 2, 3, 4}));
    // Shared into this group, he shows both his rows; the other group's company is not named, as a missing one.
    const ordered_json acessos = Request("usuario.buscarcompleto", {{"cod", 3}})["data"]["dados"]["empresas_acesso"];
    ASSERT_EQ(acessos.size(), 2U) << acessos.dump();
    EXPECT_EQ(acessos[0]["cod_empresa"], 2);
    EXPECT_EQ(acessos[0]["empresa_nome"], "ALFA COMERCIO LTDA FILIAL");
    EXPECT_EQ(acessos[1]["cod_empresa"], 3);
    EXPECT_TRUE(acessos[1]["empresa_nome"].is_null() && acessos[1]["empresa_cnpj"].is_null()) << acessos.dump();
}
}  // namespace
