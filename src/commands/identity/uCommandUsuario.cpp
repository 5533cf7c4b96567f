/*
 * Administers the user accounts of a tenant: listing and reading them, creating and changing them,
 * their passwords, and their rights by module and function. Reads of users are limited in their
 * SQL to the session's group of companies, while the writing handlers call RequireRightOver before
 * they touch a row. Refuse leaves a handler at once, so the steps after a check can rely on it.
 * Deactivating a user or changing a password also ends that user's sessions, after the write.
 * Execute maps command names to handlers through a table.
 */
#include "commands/identity/uCommandUsuario.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "commands/identity/uCommandAuth.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/uClientSession.hpp"
#include "core/uPasswordHash.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"

namespace {
constexpr std::string_view kCodigoUsuarioObrigatorio = "Código do usuário é obrigatório";
constexpr std::string_view kCodigoObrigatorio = "Código obrigatório";
constexpr std::string_view kSemPermissao = "Sem permissão para administrar usuários";

// Users are read by the session's group: those who may enter one of its companies, and those who may enter none
// yet (just created); a user of another group only answers as a missing one.
constexpr TSql kSqlListar{"usuario.listar", R"sql(
SELECT cod, login, nome, email, status, data, troca_senha, md_padrao, cod_resp,
       md_compras, md_estoque, md_financeiro, md_vendas, md_config,
       acesso_compras, acesso_estoque, acesso_financeiro, acesso_vendas, acesso_config
  FROM usuario."user" u
 WHERE status = :ativo
   AND (EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                 WHERE a.cod_user = u.cod AND a.cod_empresa = ANY(CAST(:empresas AS int[])))
        OR NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa a WHERE a.cod_user = u.cod))
)sql"};
// Appended to the WHERE of kSqlListar. The parentheses keep the OR inside this condition; without
// them a login match would get past the status and group filters. The line break at the end
// separates it from the ORDER BY that follows.
constexpr std::string_view kSqlListarBusca = "   AND (upper(nome) LIKE :busca OR upper(login) LIKE :busca)\n";
constexpr std::string_view kOrdemUsuarios[] = {"nome", "login", "email", "cod"};  // the first is the default
}  // namespace

// Decides whether the session's user may act on targetCod, where 0 means an account that does not
// exist yet. For user 7: target 7 with evenOwnAccount false passes at once; target 7 with true
// needs the configuration right but no group check; target 9 needs the right, must exist and must
// be managed by user 7; target 0 needs the right alone.
void TCommandUsuario::RequireRightOver(int targetCod, bool evenOwnAccount) {
    // The second test keeps a session without a user, whose id is 0, from taking target 0 for its
    // own account.
    const bool own = targetCod == CurrentUserID() && targetCod > 0;
    if (!evenOwnAccount && own) return;
    if (!HasConfigurationRight(*this, CurrentUserID())) {
        Logger().Warningf("usuario: operação recusada sem direito de configuração | user={}", CurrentUserID());
        Refuse(kSemPermissao);
    }
    if (own || targetCod < 1) return;
    // Asked before the group check so that a missing user gets its own message and not a refusal
    // for lack of permission.
    if (!UserExists(*this, targetCod)) Refuse(kUsuarioNaoEncontrado);
    if (!ManagesUser(*this, targetCod)) {
        Logger().Warningf("usuario: usuário de outro grupo de empresas | user={} alvo={}", CurrentUserID(), targetCod);
        Refuse(kSemPermissao);
    }
}

// Call it after the write is done: if sessions ended first, the user could log in again with the
// old password or status before the change is stored. Without a current session nothing is ended.
void TCommandUsuario::EndSessionsOf(int userCod) {
    const TClientInfoPtr session = CurrentSession();
    if (!session) return;
    // Changing one's own password ends one's other sessions (opened with the old one), not this one.
    const std::string keep = userCod == CurrentUserID() ? CurrentToken() : std::string();
    // The database name goes along with the code because a user code identifies someone only
    // inside its own tenant database.
    if (const int ended = EndUserSessions(session->DatabaseName, userCod, keep); ended > 0)
        Logger().Infof("usuario: {} sessão(ões) encerrada(s) do usuário cod={}", ended, userCod);
}

TServerResponse TCommandUsuario::ProcessListar(const ordered_json& params) {
    const bool ativo = ReadBool(params, "ativo", true);
    const std::string busca = ReadText(params, "busca", kTextoBusca, {}, true);
    // A column name cannot be bound as a query parameter, so it is checked against the fixed list
    // before it is joined to the SQL text.
    const std::string orderBy = ValidateOrderBy(ReadText(params, "orderby", "nome", true), kOrdemUsuarios);
    std::string sql(kSqlListar.Text);
    TSqlParams args{{"ativo", ativo}, {"empresas", ReferenceCompaniesParam()}};
    if (!busca.empty()) {
        // The condition and its parameter are added together, so :busca is bound only when the
        // text uses it. A search for "ana" becomes "%ANA%" and finds it anywhere in the name or
        // the login.
        sql += kSqlListarBusca;
        args.push_back({"busca", "%" + ToUpperAscii(busca) + "%"});
    }
    // The code as second key gives users with equal names or e-mails a fixed order from one call
    // to the next.
    sql += " ORDER BY " + orderBy + ", cod";  // orderBy is one of kOrdemUsuarios
    ordered_json rows = ExecuteQuery(sql, args);
    // Counted before the rows are moved into the answer.
    const size_t total = rows.size();
    LogAudit("usuario.listar", params);
    return Ok(fmt::format("{} usuário(s) encontrado(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Same group filter as the listing but no condition on status, so a deactivated user can still be
// opened, for instance to be activated again. Other handlers also use it as the test of whether
// the session may see a user.
constexpr TSql kSqlBuscar{"usuario.buscar", R"sql(
SELECT cod, login, nome, email, status, data, troca_senha, md_padrao, cod_resp,
       md_compras, md_estoque, md_financeiro, md_vendas, md_config,
       acesso_compras, acesso_estoque, acesso_financeiro, acesso_vendas, acesso_config
  FROM usuario."user" u
 WHERE cod = :cod
   AND (EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                 WHERE a.cod_user = u.cod AND a.cod_empresa = ANY(CAST(:empresas AS int[])))
        OR NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa a WHERE a.cod_user = u.cod))
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessBuscar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoUsuarioObrigatorio);
    ordered_json rows = ExecuteQuery(kSqlBuscar, {{"cod", cod}, {"empresas", ReferenceCompaniesParam()}});
    if (rows.empty()) return Fail("Usuário não encontrado");
    return Ok("Usuário encontrado", {{"usuario", std::move(rows[0])}});
}

namespace {
constexpr TSql kSqlFuncoes{"usuario.funcoes", R"sql(
SELECT cod, nome_modulo, cod_user, novo, salvar, alterar, consulta, deleta, imprimir, cancelar, dataretroativa
  FROM usuario.funcao
 WHERE cod_user = :cod
 ORDER BY nome_modulo, cod
)sql"};

// Every access row of the user; a company outside the session's group is named by its code only (a user shared with
// another group shows that he is, not which company of it he holds).
constexpr TSql kSqlAcessosEmpresa{"usuario.acessos_empresa", R"sql(
SELECT a.cod, a.cod_user, a.cod_empresa, a.status,
       CASE WHEN a.cod_empresa = ANY(CAST(:empresas AS int[])) THEN e.nome END AS empresa_nome,
       CASE WHEN a.cod_empresa = ANY(CAST(:empresas AS int[])) THEN e.cnpj END AS empresa_cnpj
  FROM usuario.acesso_empresa a
  LEFT JOIN public.empresa e ON e.cod = a.cod_empresa
 WHERE a.cod_user = :cod
 ORDER BY empresa_nome, a.cod_empresa
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessBuscarCompleto(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoUsuarioObrigatorio);
    ordered_json rows = ExecuteQuery(kSqlBuscar, {{"cod", cod}, {"empresas", ReferenceCompaniesParam()}});
    // This is the gate for the two queries below: they select by user code alone, so they must not
    // run until the first query has shown that the user is visible to this session.
    if (rows.empty()) return Fail("Usuário não encontrado");
    ordered_json dados = {
        {"usuario", std::move(rows[0])},
        {"funcoes", ExecuteQuery(kSqlFuncoes, {{"cod", cod}})},
        {"empresas_acesso", ExecuteQuery(kSqlAcessosEmpresa, {{"cod", cod}, {"empresas", ReferenceCompaniesParam()}})},
    };
    LogAudit("usuario.buscarcompleto", params);
    return Ok("Dados completos obtidos", {{"dados", std::move(dados)}});
}

namespace {
// Logins are told apart as the login reads them (letter case folded by the database); blanks around a stored one
// do not make it another login.
constexpr TSql kSqlContarLoginOutros{"usuario.contar_login_outros", R"sql(
SELECT count(*)
  FROM usuario."user"
 WHERE lower(btrim(login)) = lower(btrim(:login)) AND cod <> :cod
)sql"};
}  // namespace

void TCommandUsuario::RefuseReservedLogin(const std::string& login) {
    // Those names carry the configuration right whatever the user's modules, and no one can take it back.
    if (IsLoginWithRightByName(*this, login)) Refuse(fmt::format("Login \"{}\" é reservado", login));
}

// Gives a readable refusal before the write. The user's own code is left out of the count, so
// keeping one's login is no conflict; a new user passes 0, which excludes nobody. Another station
// can still take the login between this count and the write, which is why callers also handle the
// unique violation.
void TCommandUsuario::RefuseLoginInUse(const std::string& login, int cod, const std::string& emUso) {
    if (ExecuteScalar(kSqlContarLoginOutros, {{"login", login}, {"cod", cod}}).get<int64_t>() > 0) Refuse(emUso);
}

namespace {

// The module and access columns are not listed, so a new user starts with the table's defaults for
// them until the modules are saved.
constexpr TSql kSqlInserir{"usuario.inserir", R"sql(
INSERT INTO usuario."user" (login, senha, nome, email, status, data, troca_senha, cod_resp)
VALUES (:login, :senha, :nome, :email, TRUE, CURRENT_DATE, :troca_senha, :cod_resp)
RETURNING cod
)sql"};

constexpr TSql kSqlInserirAcesso{"usuario.inserir_acesso", R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa)
VALUES (:cod_user, :cod_empresa)
ON CONFLICT DO NOTHING
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessInserir(const ordered_json& params) {
    const std::string login = ReadText(params, "login", {}, true);
    const std::string senha = ReadText(params, "senha", TCommandAuth::kLarguraSenha, {}, true);
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(login, "login");
    ValidateRequired(senha, "senha");
    ValidateRequired(nome, "nome");
    // The right is checked before the login is looked up, so only a caller who may create users
    // learns whether a login is taken.
    RequireRightOver(0, true);
    const std::string jaExiste = fmt::format("Login \"{}\" já existe", login);
    RefuseReservedLogin(login);
    RefuseLoginInUse(login, 0, jaExiste);
    // Built before the transaction opens, so hashing the password does not prolong it.
    const TSqlParams values{
        {"login", login},
        {"senha", NewPasswordHash(senha)},
        {"nome", nome},
        {"email", ReadText(params, "email", {}, true)},
        {"troca_senha", ReadBool(params, "troca_senha", false)},
        {"cod_resp", ReadId(params, "cod_resp")},
    };
    // A session without a company creates the user without an access row. Such a user still shows
    // in the listing, which includes those who have access to no company.
    const int empresa = CurrentCompanyID();
    int cod = 0;
    try {
        // The user and its access row together: a failure leaves neither.
        cod = InTransaction([&](TTransaction& tx) {
            const int novo = tx.Scalar<int>(kSqlInserir, values);
            if (empresa >= 1) tx.Command(kSqlInserirAcesso, {{"cod_user", novo}, {"cod_empresa", empresa}});
            return novo;
        });
    } catch (const std::exception& e) {
        if (IsUniqueViolation(e)) Refuse(jaExiste);  // a concurrent insert of the same login
        throw;
    }
    Logger().Infof("usuario.inserir: login={} cod={}", login, cod);
    LogAudit("usuario.inserir", params);
    return Ok("Usuário criado com sucesso", {{"cod", cod}});
}

namespace {
constexpr TSql kSqlAtualizarComLogin{"usuario.atualizar_com_login", R"sql(
UPDATE usuario."user"
   SET login = :login, nome = :nome, email = :email, troca_senha = :troca_senha
 WHERE cod = :cod
)sql"};

constexpr TSql kSqlLoginAtual{"usuario.login_atual", R"sql(
SELECT login
  FROM usuario."user"
 WHERE cod = :cod
)sql"};

constexpr TSql kSqlAtualizar{"usuario.atualizar", R"sql(
UPDATE usuario."user"
   SET nome = :nome, email = :email, troca_senha = :troca_senha
 WHERE cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessAtualizar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoUsuarioObrigatorio);
    const std::string nome = ReadText(params, "nome", {}, true);
    ValidateRequired(nome, "nome");
    // Users may change their own name and e-mail without the configuration right; a change of
    // login is checked again below.
    RequireRightOver(cod, false);
    const std::string login = ReadText(params, "login", {}, true);
    TSqlParams values{
        {"cod", cod},
        {"nome", nome},
        {"email", ReadText(params, "email", {}, true)},
        {"troca_senha", ReadBool(params, "troca_senha", false)},
    };
    // A missing or empty login means "leave it as it is", not "clear it", so the statement without
    // the login column is used.
    if (login.empty()) {
        ExecuteCommand(kSqlAtualizar, values);
    } else {
        // A login is an identity, and some names carry the configuration right: renaming oneself to one of them
        // would take every account over.
        const ordered_json atual = ExecuteScalar(kSqlLoginAtual, {{"cod", cod}});
        // Blanks around the stored login are ignored but letter case counts: with "ana " stored,
        // sending "ana" is no change, while "Ana" is one and needs the right even on one's own
        // account. A login that could not be read counts as changed too.
        if (!atual.is_string() || TrimCopy(atual.get<std::string>()) != login) {
            RequireRightOver(cod, true);
            RefuseReservedLogin(login);
        }
        const std::string emUso = fmt::format("Login \"{}\" já está em uso por outro usuário", login);
        RefuseLoginInUse(login, cod, emUso);
        // Added only on this branch, since the other statement has no :login to bind.
        values.push_back({"login", login});
        try {
            ExecuteCommand(kSqlAtualizarComLogin, values);
        } catch (const std::exception& e) {
            // Another write took the login after the count above; the caller gets the same message
            // as if the count had found it. Other errors go on unchanged.
            if (IsUniqueViolation(e)) Refuse(emUso);
            throw;
        }
    }
    LogAudit("usuario.atualizar", params);
    return Ok("Usuário atualizado com sucesso");
}

namespace {
constexpr TSql kSqlStatus{"usuario.status", R"sql(
UPDATE usuario."user"
   SET status = :status
 WHERE cod = :cod
)sql"};
}  // namespace

// Shared by activation and deactivation, which differ in the stored flag, the ending of sessions,
// the audit name and the message.
TServerResponse TCommandUsuario::SetStatus(const ordered_json& params, bool active) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoObrigatorio);
    // A deactivated user must not undo it, nor an active one lock himself out.
    if (cod == CurrentUserID()) Refuse("Não é permitido ativar ou desativar o próprio usuário");
    RequireRightOver(cod, false);
    ExecuteCommand(kSqlStatus, {{"cod", cod}, {"status", active}});
    // The status alone is only a stored value; a deactivated user's open sessions have to be ended
    // as well. Activation has none to end.
    if (!active) EndSessionsOf(cod);
    LogAudit(active ? "usuario.ativar" : "usuario.desativar", params);
    return Ok(active ? "Usuário ativado" : "Usuário desativado");
}

TServerResponse TCommandUsuario::ProcessAtivar(const ordered_json& params) {
    return SetStatus(params, true);
}

TServerResponse TCommandUsuario::ProcessDesativar(const ordered_json& params) {
    return SetStatus(params, false);
}

namespace {
// Used by both password handlers: a change clears troca_senha, a reset sets it so that the next
// login demands a new password.
constexpr TSql kSqlSenha{"usuario.senha", R"sql(
UPDATE usuario."user"
   SET senha = :senha, troca_senha = :troca_senha
 WHERE cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessAlterarSenha(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoObrigatorio);
    const std::string senhaNova = ReadText(params, "senha_nova", TCommandAuth::kLarguraSenha, {}, true);
    ValidateRequired(senhaNova, "senha_nova");
    // With false, users may change their own password without the configuration right; another
    // user's password needs it.
    RequireRightOver(cod, false);
    ExecuteCommand(kSqlSenha, {{"cod", cod}, {"senha", NewPasswordHash(senhaNova)}, {"troca_senha", false}});
    EndSessionsOf(cod);
    LogAudit("usuario.alterarsenha", params);
    return Ok("Senha alterada com sucesso");
}

namespace {
// Falls back from login to name to "?", so an existing user gives a text even with both columns
// empty. Any other result therefore means there is no such row.
constexpr TSql kSqlLoginParaReset{"usuario.login_para_reset", R"sql(
SELECT COALESCE(NULLIF(login, ''), NULLIF(nome, ''), '?') AS login
  FROM usuario."user"
 WHERE cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessResetarSenha(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoObrigatorio);
    RequireRightOver(cod, false);
    const ordered_json login = ExecuteScalar(kSqlLoginParaReset, {{"cod", cod}});
    if (!login.is_string()) Refuse("Usuário não encontrado");
    // No built-in password: without the setting a reset would set a password nobody chose.
    const std::string& resetPassword = ServerConfig().ResetPassword;
    if (TrimCopy(resetPassword).empty())
        Refuse("Senha de reset não configurada no servidor (ResetPassword na seção [Server])");
    ExecuteCommand(kSqlSenha, {{"cod", cod}, {"senha", NewPasswordHash(resetPassword)}, {"troca_senha", true}});
    EndSessionsOf(cod);
    const std::string nome = login.get<std::string>();
    LogAudit("usuario.resetarsenha", params);
    return Ok(fmt::format("Senha de \"{}\" resetada. Troca obrigatória no próximo login.", nome), {{"login", nome}});
}

namespace {
constexpr TSql kSqlSalvarModulos{"usuario.salvar_modulos", R"sql(
UPDATE usuario."user"
   SET md_compras = :md_compras, md_estoque = :md_estoque, md_financeiro = :md_financeiro,
       md_vendas = :md_vendas, md_config = :md_config,
       acesso_compras = :acesso_compras, acesso_estoque = :acesso_estoque,
       acesso_financeiro = :acesso_financeiro, acesso_vendas = :acesso_vendas, acesso_config = :acesso_config
 WHERE cod = :cod
)sql"};
// Each name here yields two parameters, md_ and acesso_, which must match the placeholders of
// kSqlSalvarModulos. A new module has to be added in both places.
constexpr std::string_view kModulos[] = {"compras", "estoque", "financeiro", "vendas", "config"};
}  // namespace

// Overwrites the full set of ten flags instead of merging, so a caller must send those that are to
// stay on.
TServerResponse TCommandUsuario::ProcessSalvarModulos(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoUsuarioObrigatorio);
    RequireRightOver(cod, true);  // granting oneself modules is a change of rights too
    TSqlParams values{{"cod", cod}};
    for (const std::string_view modulo : kModulos) {
        const std::string md = "md_" + std::string(modulo);
        const bool flag = ReadBool(params, md, false);
        values.push_back({md, flag});
        const std::string acesso = "acesso_" + std::string(modulo);
        // An access flag that is not sent follows its module. Sending only md_vendas as true
        // stores md_vendas and acesso_vendas as true and the other eight as false; an explicit
        // acesso_vendas of false is kept.
        values.push_back({acesso, ReadBool(params, acesso, flag)});
    }
    ExecuteCommand(kSqlSalvarModulos, values);
    LogAudit("usuario.salvar_modulos", params);
    return Ok("Módulos do usuário atualizados");
}

namespace {
// Only the stored name is trimmed and folded here, so the parameter must arrive in upper case, as
// ProcessSalvarFuncao prepares it.
constexpr TSql kSqlContarFuncao{"usuario.contar_funcao", R"sql(
SELECT count(*)
  FROM usuario.funcao
 WHERE cod_user = :cod_user AND upper(btrim(nome_modulo)) = :nome_modulo
)sql"};

constexpr TSql kSqlInserirFuncao{"usuario.inserir_funcao", R"sql(
INSERT INTO usuario.funcao (cod_user, nome_modulo, novo, salvar, alterar, consulta, deleta, imprimir, cancelar,
                            dataretroativa)
VALUES (:cod_user, :nome_modulo, :novo, :salvar, :alterar, :consulta, :deleta, :imprimir, :cancelar,
        :dataretroativa)
)sql"};

// The name serves only to find the row, so its stored spelling stays. If several rows of the user
// fold to the same name, all of them get the new flags.
constexpr TSql kSqlAtualizarFuncao{"usuario.atualizar_funcao", R"sql(
UPDATE usuario.funcao
   SET novo = :novo, salvar = :salvar, alterar = :alterar, consulta = :consulta, deleta = :deleta,
       imprimir = :imprimir, cancelar = :cancelar, dataretroativa = :dataretroativa
 WHERE cod_user = :cod_user AND upper(btrim(nome_modulo)) = :nome_modulo
)sql"};
// These names are at once the fields read from the request, the query parameters and the columns,
// so the list must agree with both statements above.
constexpr std::string_view kFlagsFuncao[] = {
    "novo", "salvar", "alterar", "consulta", "deleta", "imprimir", "cancelar", "dataretroativa"};
}  // namespace

TServerResponse TCommandUsuario::ProcessSalvarFuncao(const ordered_json& params) {
    const int codUser = ReadInt(params, "cod_user", 0);
    if (codUser < 1) Refuse("cod_user é obrigatório");
    // Folded so that spellings of one module meet in one row: "vendas" becomes "VENDAS" and
    // matches a stored " Vendas ".
    const std::string nomeModulo = ToUpperAscii(ReadText(params, "nome_modulo", {}, true));
    ValidateRequired(nomeModulo, "nome_modulo");
    RequireRightOver(codUser, true);
    TSqlParams values{{"cod_user", codUser}, {"nome_modulo", nomeModulo}};
    // A flag that is not sent is stored as false, on insert and update alike; nothing of the
    // previous permission is kept.
    for (const std::string_view flag : kFlagsFuncao)
        values.push_back({std::string(flag), ReadBool(params, flag, false)});
    // Count and write under one lock per user, so two saves of one module cannot both insert.
    InTransaction(TAdvisoryKey{"usuario.funcao", codUser}, [&](TTransaction& tx) {
        // The count takes only these two parameters; the full list with the flags goes to the
        // write.
        const TSqlParams key{{"cod_user", codUser}, {"nome_modulo", nomeModulo}};
        if (tx.Scalar<int64_t>(kSqlContarFuncao, key) == 0) {
            tx.Command(kSqlInserirFuncao, values);
        } else {
            tx.Command(kSqlAtualizarFuncao, values);
        }
    });
    LogAudit("usuario.salvar_funcao", params);
    return Ok(fmt::format("Permissão \"{}\" salva", nomeModulo));
}

TServerResponse TCommandUsuario::ProcessListarPermissoes(const ordered_json& params) {
    const int cod = ReadInt(params, "cod", 0);
    if (cod < 1) Refuse(kCodigoUsuarioObrigatorio);
    // Another group's user has none to show, as a missing one.
    const bool visivel = !ExecuteQuery(kSqlBuscar, {{"cod", cod}, {"empresas", ReferenceCompaniesParam()}}).empty();
    // The permission query selects by user code alone, so it runs only for a visible user.
    // Otherwise the answer is still a success, with an empty list and a count of 0.
    ordered_json rows = visivel ? ExecuteQuery(kSqlFuncoes, {{"cod", cod}}) : ordered_json::array();
    const size_t total = rows.size();
    return Ok(fmt::format("{} permissão(ões) encontrada(s)", total), {{"funcoes", std::move(rows)}});
}

namespace {
constexpr TSql kSqlEmpresaModulos{"usuario.empresa_modulos", R"sql(
SELECT cod, nome, md_compras, md_estoque, md_financeiro, md_vendas, md_fiscal, md_config
  FROM public.empresa
 WHERE cod = :cod
)sql"};
}  // namespace

TServerResponse TCommandUsuario::ProcessEmpresaModulos(const ordered_json& params) {
    // A missing company, or a code below 1, means the session's own, which needs no scope check.
    int empresa = ReadCompanyCode(params, "cod_empresa", 0);
    if (empresa >= 1) {
        CheckCompanyScope(empresa);  // another group's company is not shown
    } else {
        empresa = CurrentCompanyID();
    }
    // Reached with 0 only when the request named no company and the session has none either.
    if (empresa < 1) Refuse("Empresa não identificada na sessão");
    ordered_json rows = ExecuteQuery(kSqlEmpresaModulos, {{"cod", empresa}});
    if (rows.empty()) return Fail("Empresa não encontrada");
    return Ok("Módulos da empresa obtidos", {{"modulos", std::move(rows[0])}});
}

TServerResponse TCommandUsuario::Execute(std::string_view command, const ordered_json& params) {
    using C = TCommandUsuario;
    // Each row ties a command name to its handler and to the text put before that handler's
    // failures. A new command needs its row here and a handler with the same signature.
    static constexpr TAction<C> kActions[] = {
        // checked in this order
        {"usuario.listar", &C::ProcessListar, "Erro ao listar usuários: ", "usuario.listar"},
        {"usuario.buscar", &C::ProcessBuscar, "Erro ao buscar usuário: ", "usuario.buscar"},
        {"usuario.buscarcompleto",
         &C::ProcessBuscarCompleto,
         "Erro ao buscar dados completos: ",
         "usuario.buscarcompleto"},
        {"usuario.inserir", &C::ProcessInserir, "Erro ao inserir usuário: ", "usuario.inserir"},
        {"usuario.atualizar", &C::ProcessAtualizar, "Erro ao atualizar usuário: ", "usuario.atualizar"},
        {"usuario.ativar", &C::ProcessAtivar, "Erro ao ativar: ", "usuario.ativar"},
        {"usuario.desativar", &C::ProcessDesativar, "Erro ao desativar: ", "usuario.desativar"},
        {"usuario.alterarsenha", &C::ProcessAlterarSenha, "Erro ao alterar senha: ", "usuario.alterarsenha"},
        {"usuario.resetarsenha", &C::ProcessResetarSenha, "Erro ao resetar senha: ", "usuario.resetarsenha"},
        {"usuario.salvar_modulos", &C::ProcessSalvarModulos, "Erro ao salvar módulos: ", "usuario.salvar_modulos"},
        {"usuario.salvar_funcao", &C::ProcessSalvarFuncao, "Erro ao salvar permissão: ", "usuario.salvar_funcao"},
        {"usuario.listarpermissoes",
         &C::ProcessListarPermissoes,
         "Erro ao listar permissões: ",
         "usuario.listarpermissoes"},
        {"usuario.empresa_modulos",
         &C::ProcessEmpresaModulos,
         "Erro ao obter módulos da empresa: ",
         "usuario.empresa_modulos"},
    };
    // The last argument supplies the message for a name that is not in the table.
    return Dispatch(kActions, command, params, TUnknownAction{"usuario: comando inválido: "});
}
