/*
 * Runs the user administration commands in process and checks the answer, the rows left in the
 * database and the sessions left open. Requests go out either under the base fixture's token,
 * whose user may not administer users, or under the support session opened in SetUp. Users are
 * mostly created through the command itself and then read back by SQL, so a wrong answer and a
 * wrong write show up separately. The reset password sits in the server configuration, outside the
 * fixture, so each test sets it at the start and clears it at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uPasswordHash.hpp"
#include "core/userverconfig.hpp"
#include "identity/CompanyFixture.hpp"

namespace {
// The users family in process. User 2 (" SUPORTE ") holds the configuration right by its login, user 1
// ("gerente") holds none, user 3 ("outro") works only in company 3, another group's.
class TUsuario : public TCompanyTest {
protected:
    void SetUp() override {
        TCompanyTest::SetUp();
        // Without this value a password reset is refused, as the end of the refusal test shows.
        ServerConfig().ResetPassword = "Reset#Senha9";
        Suporte = SessionFor(2, 1);
    }
    void TearDown() override {
        // The configuration outlives the fixture object, so a value left here would reach the
        // tests that run next.
        ServerConfig().ResetPassword.clear();
        TCompanyTest::TearDown();
    }

    // A new user through the family (as the support login, in company 1); its code.
    int Inserir(const std::string& login) {
        const ordered_json r =
            Request("usuario.inserir", {{"login", login}, {"senha", "Joao#1"}, {"nome", "João"}}, Suporte);
        EXPECT_EQ(r["status"], "success") << r.dump();
        return r["data"].value("cod", 0);
    }
    // Every user as "cod|login|status|md_config|troca_senha", in code order.
    std::string Usuarios() {
        // PostgreSQL's concat_ws writes booleans as t and f, so the seeded manager reads
        // "1|gerente|t|f|f". It skips NULL altogether, so a NULL column would shorten the entry
        // instead of leaving a gap. The fixed order lets two snapshots be compared as plain text.
        return Sql(
            "SELECT string_agg(concat_ws('|', cod, login, status, md_config, troca_senha), ',' ORDER BY cod) "
            "FROM usuario.\"user\""
        );
    }
    bool SenhaConfere(int cod, std::string_view senha) {
        // Argon2 hashes carry a random salt, so the same password gives a different text each
        // time; the stored hash can only be verified, not compared.
        return VerifyPassword(senha, Sql(fmt::format("SELECT senha FROM usuario.\"user\" WHERE cod = {}", cod))).Ok;
    }

    std::string Suporte;
};

TEST_F(TUsuario, InsertListAndUpdateWriteWhatTheyAnswer) {
    // The login and the password are sent with blanks around them on purpose; both must be stored
    // as if typed without.
    const ordered_json ins = Request(
        "usuario.inserir",
        {{"login", " joao "}, {"senha", " Joao#1 "}, {"nome", "João"}, {"email", "j@x.invalid"}, {"troca_senha", true}},
        Suporte
    );
    ASSERT_EQ(ins["status"], "success") << ins.dump();
    EXPECT_EQ(ins["message"], "Usuário criado com sucesso");
    const int joao = ins["data"]["cod"];
    // The three seeded users hold codes 1 to 3, so the first one created gets 4.
    EXPECT_EQ(joao, 4);
    // Kept as text because it is run again after the update. The first ten characters of the hash
    // are enough to show the algorithm, "$argon2id$", without depending on the salt. The access
    // list prints "1:true" rather than "1:t" because joining a boolean with || uses its long text
    // form.
    const std::string linha = fmt::format(
        "SELECT concat_ws('|', login, nome, email, status, troca_senha, left(senha, 10), "
        "(SELECT string_agg(cod_empresa || ':' || status, ',') FROM usuario.acesso_empresa WHERE cod_user = u.cod)) "
        "FROM usuario.\"user\" u WHERE cod = {}",
        joao
    );
    EXPECT_EQ(Sql(linha), "joao|João|j@x.invalid|t|t|$argon2id$|1:true");  // with the session's company
    // The blanks were removed before hashing, otherwise this shorter password would not verify.
    EXPECT_TRUE(SenhaConfere(joao, "Joao#1"));

    // "jo" matches none of the seeded logins, so exactly one user is found; the ordering column is
    // accepted in capitals and with blanks.
    const ordered_json found = Request("usuario.listar", {{"busca", "jo"}, {"orderby", " LOGIN "}}, Suporte);
    EXPECT_EQ(found["message"], "1 usuário(s) encontrado(s)") << found.dump();
    EXPECT_EQ(found["data"]["items"][0]["login"], "joao");
    // The quotes are part of the search: the member "troca_senha" is allowed to appear and does
    // not contain this text.
    EXPECT_EQ(found.dump().find("\"senha\""), std::string::npos);
    EXPECT_EQ(Request("usuario.listar", {{"ativo", false}}, Suporte)["data"]["total"], 0);

    // The update replaces the editable fields as a whole: neither the e-mail nor troca_senha is
    // sent, so the first becomes empty and the second false. The hash and the company access are
    // not touched.
    ASSERT_EQ(Request("usuario.atualizar", {{"cod", joao}, {"nome", "João Silva"}}, Suporte)["status"], "success");
    EXPECT_EQ(Sql(linha), "joao|João Silva||t|f|$argon2id$|1:true");
    const ordered_json renamed = Request("usuario.atualizar", {{"cod", joao}, {"nome", "J"}, {"login", "js"}}, Suporte);
    EXPECT_EQ(renamed["message"], "Usuário atualizado com sucesso");
    EXPECT_EQ(Request("usuario.buscar", {{"cod", joao}}, Suporte)["data"]["usuario"]["login"], "js");

    // Granting the sales module also sets its access column, while a module that was not sent ends
    // up false.
    ASSERT_EQ(Request("usuario.salvar_modulos", {{"cod", joao}, {"md_vendas", true}}, Suporte)["status"], "success");
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT md_vendas AND acesso_vendas AND NOT md_compras FROM usuario.\"user\" WHERE cod = {}", joao
        )),
        "t"
    );
    // The first pass creates the permission and the second must change that same row. The module
    // name is trimmed and put in capitals, so both passes mean "CONFIG".
    for (const bool salvar : {true, false}) {
        const ordered_json r = Request(
            "usuario.salvar_funcao", {{"cod_user", joao}, {"nome_modulo", " config "}, {"salvar", salvar}}, Suporte
        );
        EXPECT_EQ(r["message"], "Permissão \"CONFIG\" salva");
    }
    // One row holding the last value sent gives "1|f"; a second insert would give a count of 2.
    EXPECT_EQ(
        Sql(fmt::format(
            "SELECT concat_ws('|', count(*), bool_and(salvar)) FROM usuario.funcao WHERE cod_user = {}", joao
        )),
        "1|f"
    );
    const ordered_json completo = Request("usuario.buscarcompleto", {{"cod", joao}}, Suporte);
    EXPECT_EQ(completo["data"]["dados"]["funcoes"].size(), 1u) << completo.dump();
    EXPECT_EQ(completo["data"]["dados"]["empresas_acesso"][0]["empresa_nome"], "ALFA COMERCIO LTDA");
    EXPECT_EQ(
        Request("usuario.listarpermissoes", {{"cod", joao}}, Suporte)["message"], "1 permissão(ões) encontrada(s)"
    );
}

TEST_F(TUsuario, PasswordsAndDeactivationEndTheUsersSessions) {
    const int joao = Inserir("joao");
    // Opened directly by the fixture, without a login command, so the test has a session of the
    // target user to watch.
    std::string sessao = SessionFor(joao, 1);

    const ordered_json reset = Request("usuario.resetarsenha", {{"cod", joao}}, Suporte);
    EXPECT_EQ(reset["message"], "Senha de \"joao\" resetada. Troca obrigatória no próximo login.");
    EXPECT_EQ(reset["data"]["login"], "joao");
    EXPECT_TRUE(SenhaConfere(joao, "Reset#Senha9"));
    // A null pointer means the token no longer names a session.
    EXPECT_EQ(Sessions->GetClientInfo(sessao), nullptr);

    // The reset ended the earlier session, so each step opens a fresh one; reusing the old token
    // would make the next check pass without proving anything.
    sessao = SessionFor(joao, 1);
    ASSERT_EQ(Request("usuario.alterarsenha", {{"cod", joao}, {"senha_nova", "Nova#2"}}, Suporte)["status"], "success");
    EXPECT_TRUE(SenhaConfere(joao, "Nova#2"));
    EXPECT_EQ(Sessions->GetClientInfo(sessao), nullptr);
    // One's own password: the session that changed it stays.
    EXPECT_EQ(
        Request("usuario.alterarsenha", {{"cod", 2}, {"senha_nova", "Minha#3"}}, Suporte)["message"],
        "Senha alterada com sucesso"
    );
    // Every later request of this test is also sent with this token.
    EXPECT_NE(Sessions->GetClientInfo(Suporte), nullptr);

    sessao = SessionFor(joao, 1);
    EXPECT_EQ(Request("usuario.desativar", {{"cod", joao}}, Suporte)["message"], "Usuário desativado");
    EXPECT_EQ(Sessions->GetClientInfo(sessao), nullptr);
    EXPECT_EQ(Request("usuario.ativar", {{"cod", joao}}, Suporte)["message"], "Usuário ativado");
    // User 4 is active again and no longer has to change the password: the change made after the
    // reset leaves that flag false. The support login still has its blanks.
    EXPECT_EQ(Usuarios(), "1|gerente|t|f|f,2| SUPORTE |t|f|f,3|outro|t|f|f,4|joao|t|f|f");
}

TEST_F(TUsuario, RefusalsAnswerWithTheActionsPrefixAndWriteNothing) {
    // Written by SQL because the insert command trims logins and could not store this one. It lets
    // the cases below show that logins are compared without regard to blanks or capitals.
    Db->ExecScript("INSERT INTO usuario.\"user\" (cod, login, nome, status) VALUES (4, ' Maria ', 'Maria', TRUE)");
    // Taken after the extra row is in place, so the comparison at the end covers it as well.
    const std::string antes = Usuarios();
    const std::string semDireito = "Sem permissão para administrar usuários";
    struct TCase {
        std::string_view Name;
        std::string Token;
        std::string Command;
        ordered_json Data;
        std::string Message;
    };
    // Each message starts with its action's own prefix, followed by the reason. A login that
    // carries the right is reserved even when no user has it, since the login alone grants the
    // right. A user of another group is refused with the same words as a missing right. User 1
    // renaming itself to "outro" is told about the right, not that the login is taken, so the
    // right has to be checked first.
    const TCase cases[] = {
        {"insert without the right",
         Token,
         "usuario.inserir",
         {{"login", "z"}, {"senha", "z"}, {"nome", "z"}},
         "Erro ao inserir usuário: " + semDireito},
        {"another's status without the right",
         Token,
         "usuario.desativar",
         {{"cod", 2}},
         "Erro ao desativar: " + semDireito},
        {"own modules without the right",
         Token,
         "usuario.salvar_modulos",
         {{"cod", 1}, {"md_config", true}},
         "Erro ao salvar módulos: " + semDireito},
        {"own permission without the right",
         Token,
         "usuario.salvar_funcao",
         {{"cod_user", 1}, {"nome_modulo", "CONFIG"}, {"salvar", true}},
         "Erro ao salvar permissão: " + semDireito},
        {"a user of another group",
         Suporte,
         "usuario.alterarsenha",
         {{"cod", 3}, {"senha_nova", "x"}},
         "Erro ao alterar senha: " + semDireito},
        {"one's own status",
         Suporte,
         "usuario.desativar",
         {{"cod", 2}},
         "Erro ao desativar: Não é permitido ativar ou desativar o próprio usuário"},
        {"a login that holds the right",
         Suporte,
         "usuario.atualizar",
         {{"cod", 1}, {"nome", "G"}, {"login", "Administrador"}},
         "Erro ao atualizar usuário: Login \"Administrador\" é reservado"},
        {"a new user under a login that holds the right",
         Suporte,
         "usuario.inserir",
         {{"login", "Suporte"}, {"senha", "x"}, {"nome", "y"}},
         "Erro ao inserir usuário: Login \"Suporte\" é reservado"},
        {"a new user under a login held with blanks around it",
         Suporte,
         "usuario.inserir",
         {{"login", "maria"}, {"senha", "x"}, {"nome", "y"}},
         "Erro ao inserir usuário: Login \"maria\" já existe"},
        {"a rename to a login held with blanks around it",
         Suporte,
         "usuario.atualizar",
         {{"cod", 1}, {"nome", "G"}, {"login", "MARIA"}},
         "Erro ao atualizar usuário: Login \"MARIA\" já está em uso por outro usuário"},
        {"one's own rename to another's login",
         Suporte,
         "usuario.atualizar",
         {{"cod", 2}, {"nome", "S"}, {"login", "Gerente"}},
         "Erro ao atualizar usuário: Login \"Gerente\" já está em uso por outro usuário"},
        {"one's own rename without the right",
         Token,
         "usuario.atualizar",
         {{"cod", 1}, {"nome", "G"}, {"login", "outro"}},
         "Erro ao atualizar usuário: " + semDireito},
        {"a login in use",
         Suporte,
         "usuario.atualizar",
         {{"cod", 1}, {"nome", "G"}, {"login", "OUTRO"}},
         "Erro ao atualizar usuário: Login \"OUTRO\" já está em uso por outro usuário"},
        {"an existing login",
         Suporte,
         "usuario.inserir",
         {{"login", "GERENTE"}, {"senha", "x"}, {"nome", "y"}},
         "Erro ao inserir usuário: Login \"GERENTE\" já existe"},
        {"a missing name",
         Suporte,
         "usuario.inserir",
         {{"login", "novo"}, {"senha", "x"}},
         "Erro ao inserir usuário: Campo \"nome\" é obrigatório"},
        {"a missing code",
         Suporte,
         "usuario.buscar",
         ordered_json::object(),
         "Erro ao buscar usuário: Código do usuário é obrigatório"},
        {"an ordering column not listed",
         Suporte,
         "usuario.listar",
         {{"orderby", "senha"}},
         "Erro ao listar usuários: Campo de ordenação \"senha\" não é permitido"},
        {"another group's company",
         Suporte,
         "usuario.empresa_modulos",
         {{"cod_empresa", 3}},
         "Erro ao obter módulos da empresa: Usuário não possui acesso à empresa selecionada"},
        {"a reset of a missing user",
         Suporte,
         "usuario.resetarsenha",
         {{"cod", 999}},
         "Erro ao resetar senha: Usuário não encontrado"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const ordered_json r = Request(c.Command, c.Data, c.Token);
        EXPECT_EQ(r["status"], "error") << r.dump();
        EXPECT_EQ(r["message"], c.Message);
    }
    // Cleared only after the table has run: its reset of user 999 needs a configured password to
    // get as far as looking for the user.
    ServerConfig().ResetPassword.clear();
    EXPECT_EQ(
        Request("usuario.resetarsenha", {{"cod", 1}}, Suporte)["message"],
        "Erro ao resetar senha: Senha de reset não configurada no servidor (ResetPassword na seção [Server])"
    );
    // An unknown action has no prefix of its own, and its status differs from that of a refused
    // one.
    const ordered_json desconhecido = Request("usuario.nada", {}, Suporte);
    EXPECT_EQ(desconhecido["status"], "invalid_command");
    EXPECT_EQ(desconhecido["message"], "Comando não reconhecido: usuario.nada");
    EXPECT_EQ(Usuarios(), antes);
    // The snapshot leaves names out, so a refused update that still wrote the name would be seen
    // only here.
    EXPECT_EQ(Sql("SELECT string_agg(nome, ',' ORDER BY cod) FROM usuario.\"user\""), "Gerente,Suporte,Outro,Maria");
    EXPECT_EQ(Sql("SELECT count(*) FROM usuario.funcao"), "0");
}

// Both sessions save the same user and module at once. If saving looked for the row and then
// inserted it without guarding the gap, both could find nothing and leave two rows.
TEST_F(TUsuario, TwoStationsSavingOnePermissionKeepOneRow) {
    constexpr int kRounds = 15;
    std::vector<std::thread> stations;
    for (const std::string& token : {Suporte, SessionFor(2, 2)}) {
        // The token is copied into the thread: the list it comes from is gone when the loop ends,
        // while the threads may still be running.
        stations.emplace_back([this, token] {
            // Even rounds say the permission is new and odd rounds say it is not, so each station
            // asks 8 times out of 15 for a new row; the flag must not force a second one.
            for (int i = 0; i < kRounds; ++i)
                Request(
                    "usuario.salvar_funcao", {{"cod_user", 1}, {"nome_modulo", "vendas"}, {"novo", i % 2 == 0}}, token
                );
        });
    }
    // Both must finish before the count, and destroying a thread that was not joined would end the
    // program.
    for (std::thread& t : stations) t.join();
    EXPECT_EQ(Sql("SELECT count(*) FROM usuario.funcao WHERE cod_user = 1 AND nome_modulo = 'VENDAS'"), "1");
}
}  // namespace
