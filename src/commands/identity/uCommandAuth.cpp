#include "commands/identity/uCommandAuth.hpp"

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "core/uClientSession.hpp"
#include "core/uDebugLogger.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/uPasswordHash.hpp"
#include "core/uTenantTarget.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kAcessoDesativado = "Acesso à empresa desativado";
constexpr std::string_view kVersaoSistema = "2.0";
constexpr size_t kMaxDbIdentifier = 63;  // PostgreSQL's NAMEDATALEN - 1

// Role and database names of a direct login: identifier characters only, so nothing odd reaches libpq.
bool IsPlainIdentifier(std::string_view s) {
    if (s.empty() || s.size() > kMaxDbIdentifier) return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

constexpr std::string_view kCredentialCheckClientID = "pdv-login";

// A login or a company switch waits for the user's or the access row held elsewhere (an edit under way, a
// transaction left open) as a session's command does: past the bound the request is answered busy instead of
// holding its thread.
constexpr std::string_view kUsuarioOcupado =
    "Servidor ocupado: o usuário está bloqueado por outra operação; tente novamente em alguns segundos";

// Runs body(tx) in one transaction whose lock waits are bounded (a login has no session yet to bound them); a wait
// past the bound rolls it back and is answered busy.
template <typename F>
void ComEsperaLimitada(TCommandBase& command, F&& body) {
    try {
        const TBoundedLockWaits bounded;
        command.InTransaction([&](TTransaction& tx) { body(tx); });
    } catch (const std::exception& e) {
        if (TCommandBase::SqlStateOf(e) != "55P03") throw;
        Logger().Warning("Linha do usuário bloqueada por outra operação: requisição respondida como ocupada");
        TCommandBase::Refuse(kUsuarioOcupado);
    }
}

std::string DirectClientID(const std::string& login, int empresaCod) {
    return fmt::format("pdv-{}-{}", login, empresaCod);
}

// Moves the listed members of the complete login data into the answer, in this order.
void MoveMembers(ordered_json& from, ordered_json& to, std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        const auto it = from.find(key);
        if (it != from.end()) to[std::string(key)] = std::move(*it);
    }
}

constexpr TSql kSqlListarEmpresas{"auth.listar_empresas", R"sql(
SELECT cod, nome, cnpj, fantazia, uf, cidade
  FROM public.empresa
 ORDER BY nome, cod
)sql"};
}  // namespace

TServerResponse TCommandAuth::ProcessListarEmpresas(const ordered_json&) {
    ordered_json rows = ExecuteQuery(kSqlListarEmpresas);
    const size_t total = rows.size();
    return Ok(fmt::format("{} empresa(s) encontrada(s)", total), {{"items", std::move(rows)}, {"total", total}});
}

namespace {
// Logins are unique without regard to case (unique index on lower(login)); a database that still holds two
// such rows gets both back, and the login is refused rather than given to whichever comes first. One row always
// comes back: without a user its columns are null, and `dobrado` is the login as the database compares it.
constexpr TSql kSqlUsuarioPorLogin{"auth.usuario_por_login", R"sql(
SELECT lower(CAST(:login AS text)) AS dobrado, u.cod, u.login, u.nome, u.email, u.senha, u.status
  FROM (SELECT 1) AS um
  LEFT JOIN LATERAL (
        SELECT cod, login, nome, email, senha, status
          FROM usuario."user"
         WHERE lower(login) = lower(CAST(:login AS text))
         ORDER BY cod
         LIMIT 2) AS u ON TRUE
)sql"};

// Only the row read during this login is rewritten: a password changed meanwhile is left alone.
constexpr TSql kSqlRegravarSenha{"auth.regravar_senha", R"sql(
UPDATE usuario."user"
   SET senha = :senha
 WHERE cod = :cod AND senha = :senha_anterior
)sql"};

// The password and state as they are once the session is open.
constexpr TSql kSqlCarimboUsuario{"auth.carimbo_usuario", R"sql(
SELECT senha, status IS TRUE AS ativo
  FROM usuario."user"
 WHERE cod = :cod
   FOR SHARE
)sql"};

// The access as it is once the session is open; a revocation under way is waited for, and decides.
constexpr TSql kSqlAcessoConfirmado{"auth.acesso_confirmado", R"sql(
SELECT status IS TRUE AS ativo
  FROM usuario.acesso_empresa
 WHERE cod_user = :cod_user AND cod_empresa = :cod_empresa
 ORDER BY cod
 LIMIT 1
   FOR SHARE
)sql"};

constexpr TSql kSqlAcessoEmpresa{"auth.acesso_empresa", R"sql(
SELECT status
  FROM usuario.acesso_empresa
 WHERE cod_user = :cod_user AND cod_empresa = :cod_empresa
 ORDER BY cod
 LIMIT 1
)sql"};

constexpr TSql kSqlAcessoMesmoGrupo{"auth.acesso_mesmo_grupo", R"sql(
SELECT count(*)
  FROM usuario.acesso_empresa a
  JOIN public.empresa g ON g.cod = a.cod_empresa
 WHERE a.cod_user = :cod_user
   AND a.status IS TRUE
   AND g.idcliente > 0
   AND g.idcliente = (SELECT e.idcliente FROM public.empresa e WHERE e.cod = :cod_empresa)
)sql"};

// A row written meanwhile (a revocation) is kept: the insert then returns nothing.
constexpr TSql kSqlAutoConceder{"auth.auto_conceder", R"sql(
INSERT INTO usuario.acesso_empresa (cod_user, cod_empresa, status)
VALUES (:cod_user, :cod_empresa, TRUE)
ON CONFLICT (cod_user, cod_empresa) DO NOTHING
RETURNING cod
)sql"};
}  // namespace

void TCommandAuth::UseDirectTarget(TDirectMode& direct, const std::string& dbUser, const std::string& dbName) {
    if (!IsPlainIdentifier(dbUser)) Refuse("DBUser inválido");
    if (!IsPlainIdentifier(dbName)) Refuse("DBName inválido");
    // Refused before connecting, in the words of a database it cannot reach, and leaving no pooled connection.
    if (!IsTenantTarget(dbName, dbUser)) {
        Logger().Warningf("Login direto recusado: {}@{} não é banco de um cliente", dbUser, dbName);
        Refuse("Conexão não disponível");
    }
    // The check runs on a connection keyed by database and role only: keyed by the typed login, every invented
    // name would open and keep one more backend. The session gets its own client id once the login succeeds.
    // The command base refuses privileged roles when it connects in direct mode.
    direct.Use(std::string(kCredentialCheckClientID), dbName, dbUser);
}

void TCommandAuth::CheckCompanyAccess(int userCod, int empresaCod, bool switching) {
    const TSqlParams key{{"cod_user", userCod}, {"cod_empresa", empresaCod}};
    if (const ordered_json rows = ExecuteQuery(kSqlAcessoEmpresa, key); !rows.empty()) {
        if (ReadBool(rows[0], "status")) return;
        if (!switching) Logger().Warningf("Acesso à empresa está desativado para user_cod={}", userCod);
        Refuse(kAcessoDesativado);
    }
    if (ValueInt64(ExecuteScalar(kSqlAcessoMesmoGrupo, key)) < 1) {
        if (switching) Refuse("Você não tem acesso à empresa selecionada");
        Logger().Warningf("Usuário não possui acesso à empresa: {}", empresaCod);
        Refuse("Usuário não possui acesso à empresa selecionada");
    }
    bool concedido = false;
    ComEsperaLimitada(*this, [&](TTransaction& tx) { concedido = !tx.Query(kSqlAutoConceder, key).empty(); });
    if (!concedido) {
        // Someone wrote the row between our reads: it decides.
        const ordered_json rows = ExecuteQuery(kSqlAcessoEmpresa, key);
        if (rows.empty() || !ReadBool(rows[0], "status")) Refuse(kAcessoDesativado);
        return;
    }
    if (switching) {
        Logger().Warningf("auth.trocar_empresa: acesso auto-concedido user={} empresa={}", userCod, empresaCod);
    } else {
        Logger().Warningf("Acesso auto-concedido (mesmo grupo): user={} empresa={}", userCod, empresaCod);
    }
}

std::string TCommandAuth::UpgradeStoredPassword(int userCod, const std::string& stored, const std::string& senha) {
    // The login has already succeeded: a failed rewrite, or one skipped while the server is busy hashing new
    // passwords, is logged and tried again at the next login.
    try {
        std::optional<std::string> forte = HashPasswordIfFree(senha);
        if (!forte) {
            Logger().Infof("Senha do usuário cod={} não regravada agora: servidor ocupado", userCod);
            return stored;
        }
        int regravadas = 0;
        ComEsperaLimitada(*this, [&](TTransaction& tx) {
            regravadas =
                tx.Command(kSqlRegravarSenha, {{"cod", userCod}, {"senha", *forte}, {"senha_anterior", stored}});
        });
        if (regravadas == 1) {
            Logger().Infof("Senha do usuário cod={} regravada em Argon2id", userCod);
            return std::move(*forte);
        }
    } catch (const std::exception& e) {
        Logger().Warningf("Falha ao regravar a senha do usuário cod={}: {}", userCod, e.what());
    }
    return stored;
}

namespace {
constexpr TSql kSqlUsuarioAtivo{"auth.usuario_ativo", R"sql(
SELECT status IS TRUE
  FROM usuario."user"
 WHERE cod = :cod
)sql"};
}  // namespace

bool TCommandAuth::IsUserActive(int userCod) {
    const ordered_json v = ExecuteScalar(kSqlUsuarioAtivo, {{"cod", userCod}});
    return v.is_boolean() && v.get<bool>();
}

TCommandAuth::TCredencial TCommandAuth::ValidarCredenciais(
    const std::string& login, const std::string& senha, int empresaCod, const std::string& tenant
) {
    try {
        ordered_json rows = ExecuteQuery(kSqlUsuarioPorLogin, {{"login", login}});
        if (rows.size() > 1) {
            Logger().Warning("Login ambíguo (mais de um usuário sem distinção de maiúsculas): " + login);
            Refuse("Login ambíguo: mais de um usuário com este login");
        }
        ordered_json user = rows.empty() ? ordered_json::object() : std::move(rows[0]);
        const int cod = ReadInt(user, "cod", 0);
        // Throttled by the user the database logs in, whatever the spelling; a login nobody has, by the login as
        // the database compares it.
        const std::string subject = cod > 0 ? fmt::format("staff:{}:{}", tenant, cod)
                                            : fmt::format("staff:{}:login:{}", tenant, ReadText(user, "dobrado"));
        TLoginThrottle::TTentativa tentativa = TentarSenha(subject, cod < 1);
        if (!tentativa.Admitida()) {
            Logger().Warningf("Login adiado após tentativas falhas: {}", login);
            Refuse(MensagemAguarde(tentativa.Espera()));
        }
        const std::string stored = cod > 0 ? ReadText(user, "senha") : std::string();
        const TPasswordCheck check = VerifyPassword(senha, stored);  // one Argon2id verification in every case
        if (cod < 1) {
            tentativa.Falhou();
            Logger().Warning("Usuário não encontrado no banco: " + login);
            Refuse(kCredenciaisInvalidas);
        }
        if (!check.Ok) {
            tentativa.Falhou();
            Logger().Warning("Senha inválida para usuário: " + login);
            Refuse(kCredenciaisInvalidas);
        }
        // Told only to whoever proved the password: the owner learns why he cannot get in.
        if (!ReadBool(user, "status")) {
            Logger().Warningf("Usuário está desativado: cod={}", cod);
            Refuse("Usuário desativado");
        }
        tentativa.Sucesso();
        CheckCompanyAccess(cod, empresaCod, false);
        std::string carimbo = check.NeedsUpgrade ? UpgradeStoredPassword(cod, stored, senha) : stored;
        for (const char* key : {"dobrado", "senha"}) user.erase(key);  // the password never leaves this function
        return TCredencial{std::move(user), cod, std::move(carimbo)};
    } catch (const std::exception& e) {
        Logger().Error(std::string("Erro ao validar credenciais: ") + e.what());
        throw;
    }
}

void TCommandAuth::ConfirmarCarimbo(const TCredencial& credencial, const std::string& senha, TTransaction* tx) {
    const std::optional<ordered_json> agora = tx ? tx->QueryOne(kSqlCarimboUsuario, {{"cod", credencial.Cod}})
                                                 : QueryOne(kSqlCarimboUsuario, {{"cod", credencial.Cod}});
    if (!agora) {
        Logger().Warningf("Usuário removido durante o login: cod={}", credencial.Cod);
        Refuse(kCredenciaisInvalidas);
    }
    const std::string senhaAgora = ReadText(*agora, "senha");
    // Another login of the same user may have rewritten a legacy form meanwhile: the typed password still
    // matches that. A reset does not.
    if (senhaAgora != credencial.Senha && !VerifyPassword(senha, senhaAgora).Ok) {
        Logger().Warningf("Senha alterada durante o login: cod={}", credencial.Cod);
        Refuse(kCredenciaisInvalidas);
    }
    if (!ReadBool(*agora, "ativo")) {
        Logger().Warningf("Usuário está desativado: cod={}", credencial.Cod);
        Refuse("Usuário desativado");
    }
}

namespace {
// Run once a new session is open, or in the transaction that binds an existing one, before the binding. The access
// was checked before the slow part of the login (the data read, a password rewrite): a revocation since then ended
// no session, as none was open or bound yet.
template <typename TExecutor>
void ConfirmarAcesso(TExecutor& db, int userCod, int empresaCod) {
    const std::optional<ordered_json> acesso =
        db.QueryOne(kSqlAcessoConfirmado, {{"cod_user", userCod}, {"cod_empresa", empresaCod}});
    if (acesso && TCommandBase::ReadBool(*acesso, "ativo")) return;
    Logger().Warningf("Acesso à empresa revogado durante o login: cod={} empresa={}", userCod, empresaCod);
    TCommandBase::Refuse(kAcessoDesativado);
}
}  // namespace

void TCommandAuth::ConfirmarNovaSessao(
    const TCredencial& credencial, const std::string& senha, int empresaCod, const std::string& token
) {
    try {
        ComEsperaLimitada(*this, [&](TTransaction& tx) {
            ConfirmarCarimbo(credencial, senha, &tx);
            ConfirmarAcesso(tx, credencial.Cod, empresaCod);
        });
    } catch (...) {
        EndSession(token);
        throw;
    }
}

namespace {
constexpr TSql kSqlDadosUsuario{"auth.dados_usuario", R"sql(
SELECT cod, login, nome, email, status, troca_senha, modulo_padrao, md_padrao,
       md_financeiro, md_cartao, md_cobranc_bco, md_compras, md_config, md_contabilidade, md_cheque,
       md_emprestimo, md_frotas, md_transportadora, md_vendas, md_estoque, md_servico, md_obras, md_rh,
       md_hotel, acesso_financeiro, acesso_cartao
  FROM usuario."user"
 WHERE cod = :cod
)sql"};

constexpr TSql kSqlDadosEmpresa{"auth.dados_empresa", R"sql(
SELECT cod, nome, cnpj, fantazia, insc_estadual, insc_munic, ender, numero, bairro, cep, cidade, uf, tel,
       email, site, CASE WHEN operacional = 'true' THEN 1 ELSE 2 END AS ambiente_nfe
  FROM public.empresa
 WHERE cod = :cod
)sql"};

constexpr TSql kSqlDadosConfig{"auth.dados_config", R"sql(
SELECT coduser, logouf, logftmp, vldcnt, vlddta, trcsnha, trcsnhaop, trcsnhadta, trcsnhaprido,
       tmpiacess, tmpfacess, tmphrs
  FROM usuario.config
 WHERE coduser = :cod
 ORDER BY cod
 LIMIT 1
)sql"};

// The companies the user may enter, by the command base's one rule.
const std::string& SqlEmpresasAcesso() {
    static const std::string sql = fmt::format(
        R"sql(
SELECT e.cod, e.nome, e.fantazia, e.cnpj, e.uf, e.cidade,
       CASE WHEN e.operacional = 'true' THEN 1 ELSE 2 END AS ambiente_nfe
  FROM public.empresa e
 WHERE e.cod IN ({})
 ORDER BY e.nome, e.cod
)sql",
        TCommandBase::ReachableCompaniesSql()
    );
    return sql;
}

constexpr TSql kSqlDadosFuncoes{"auth.dados_funcoes", R"sql(
SELECT cod, nome_modulo, cod_user, novo, salvar, alterar, consulta, deleta, imprimir, cancelar, desfaz,
       dataretroativa
  FROM usuario.funcao
 WHERE cod_user = :cod
 ORDER BY nome_modulo, cod
)sql"};
}  // namespace

ordered_json TCommandAuth::CarregarDadosCompletos(int userCod, int empresaCod) {
    try {
        ordered_json dados = ordered_json::object();
        ordered_json usuario = ExecuteQuery(kSqlDadosUsuario, {{"cod", userCod}});
        if (usuario.empty()) Refuse("Usuário não encontrado ao carregar dados completos");
        dados["usuario"] = std::move(usuario[0]);
        ordered_json empresa = ExecuteQuery(kSqlDadosEmpresa, {{"cod", empresaCod}});
        if (empresa.empty()) Refuse("Empresa não encontrada ao carregar dados completos");
        dados["empresa"] = std::move(empresa[0]);
        ordered_json config = ExecuteQuery(kSqlDadosConfig, {{"cod", userCod}});
        dados["config"] = config.empty() ? ordered_json::object() : std::move(config[0]);
        dados["empresas_acesso"] = ExecuteQuery(SqlEmpresasAcesso(), {{"user", userCod}});
        dados["funcoes"] = ExecuteQuery(kSqlDadosFuncoes, {{"cod", userCod}});
        dados["sessao"] = {
            {"data_login", FormatDateTime(SystemNow())},
            {"user_cod", userCod},
            {"empresa_cod", empresaCod},
            {"versao_sistema", kVersaoSistema},
        };
        return dados;
    } catch (const std::exception& e) {
        Logger().Error("Erro ao carregar dados completos", e);
        throw;
    }
}

std::string TCommandAuth::BindSession(
    const TCredencial& credencial,
    const std::string& senha,
    int empresaCod,
    const std::string& clientID,
    const std::string& dbUser,
    const std::string& dbName
) {
    const int userCod = credencial.Cod;
    if (CurrentToken().empty()) {
        const std::string token = OpenSession(clientID, userCod, empresaCod, dbUser, dbName);
        if (token.empty()) Refuse("Falha ao criar sessão para o usuário");
        ConfirmarNovaSessao(credencial, senha, empresaCod, token);
        return token;
    }
    // Checked and rebound under the share locks: a second request on this token never runs as the new user in
    // a company whose revocation is still under way, and a revocation or reset after this finds the session
    // bound and ends it.
    bool bound = false;
    ComEsperaLimitada(*this, [&](TTransaction& tx) {
        ConfirmarCarimbo(credencial, senha, &tx);
        ConfirmarAcesso(tx, credencial.Cod, empresaCod);
        bound = UpdateCurrentSession([&](TClientInfo& s) {
            s.UserID = userCod;
            s.CompanyID = empresaCod;
        });
    });
    if (!bound) {
        Logger().Error("Sessão não encontrada para o token fornecido");
        Refuse("Sessão não encontrada para o token fornecido");
    }
    TouchCurrentSession();
    return CurrentToken();
}

namespace {
// The company a login names, read as every company code is; a text of digits stays what it always was for a
// login, no company ("Empresa é obrigatória"), as callers of the older clients rely on that answer.
int ReadEmpresaDoLogin(const ordered_json& params) {
    if (params.is_object()) {
        const auto it = params.find("empresa_cod");
        if (it != params.end() && it->is_string()) {
            const std::string text = TrimCopy(it->get_ref<const std::string&>());
            if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return 0;
        }
    }
    return ReadCompanyCode(params, "empresa_cod", 0);
}
}  // namespace

TServerResponse TCommandAuth::ProcessLogin(const ordered_json& params) {
    const std::string login = ReadText(params, "login", kLarguraLogin, {}, true);
    const std::string senha = ReadText(params, "senha", kLarguraSenha, {}, true);
    const int empresaCod = ReadEmpresaDoLogin(params);
    const std::string dbUser = ReadText(params, "dbuser", {}, true);
    const std::string dbName = ReadText(params, "dbname", {}, true);
    DebugLogger().SetRequestContext(0, empresaCod);  // the debug log's company filter sees the company asked for
    Logger().Infof("auth.login | Login={} | Empresa={}", login, empresaCod);
    Logger().Info("Senha recebida: [PROTEGIDA]");
    if (login.empty()) Refuse("Login é obrigatório");
    if (senha.empty()) Refuse("Senha é obrigatória");
    if (empresaCod < 1) Refuse("Empresa é obrigatória");
    const bool withToken = !CurrentToken().empty();
    const std::shared_ptr<const TClientInfo> sessao = withToken ? CurrentSession() : nullptr;
    const std::string tenant = sessao ? sessao->DatabaseName : dbName;
    int userCod = 0;
    ordered_json dados;
    ordered_json data = ordered_json::object();
    {
        // Without a session the credentials name the database, for the login's statements only.
        std::optional<TDirectMode> direct;
        if (!withToken && !dbUser.empty() && !dbName.empty()) UseDirectTarget(direct.emplace(*this), dbUser, dbName);
        const TCredencial credencial = ValidarCredenciais(login, senha, empresaCod, tenant);
        userCod = credencial.Cod;
        dados = CarregarDadosCompletos(userCod, empresaCod);
        // Bound only once everything was read: a failed login leaves the session as it was.
        data["token"] = BindSession(credencial, senha, empresaCod, DirectClientID(login, empresaCod), dbUser, dbName);
    }
    if (!withToken) Logger().Infof("Nova sessão PDV criada | Login={} | Empresa={}", login, empresaCod);
    MoveMembers(dados, data, {"usuario", "empresa", "config", "funcoes", "empresas_acesso", "sessao"});
    Logger().Infof("LOGIN OK | User={} | Empresa={}", userCod, empresaCod);
    LogAudit("auth.login", params);
    return Ok("Login realizado com sucesso", std::move(data));
}

TServerResponse TCommandAuth::ProcessPdvLogin(const ordered_json& params) {
    const std::string login = ReadText(params, "login", kLarguraLogin, {}, true);
    const std::string senha = ReadText(params, "senha", kLarguraSenha, {}, true);
    const int empresaCod = ReadEmpresaDoLogin(params);
    const std::string dbUser = ReadText(params, "dbuser", {}, true);
    const std::string dbName = ReadText(params, "dbname", {}, true);
    DebugLogger().SetRequestContext(0, empresaCod);
    try {
        if (login.empty()) Refuse("Login é obrigatório");
        if (senha.empty()) Refuse("Senha é obrigatória");
        if (empresaCod < 1) Refuse("Empresa é obrigatória");
        if (dbUser.empty()) Refuse("DBUser é obrigatório (token file ausente)");
        if (dbName.empty()) Refuse("DBName é obrigatório (token file ausente)");
        Logger().Infof("auth.pdvlogin | Login={} | Empresa={} | DB={}@{}", login, empresaCod, dbUser, dbName);
        const std::string clientID = DirectClientID(login, empresaCod);
        TCredencial credencial;
        std::string token;
        {
            TDirectMode direct(*this);  // a token the request carried is set aside: always a new session
            UseDirectTarget(direct, dbUser, dbName);
            credencial = ValidarCredenciais(login, senha, empresaCod, dbName);
            token = OpenSession(clientID, credencial.Cod, empresaCod, dbUser, dbName);
            if (token.empty()) Refuse("Falha ao criar sessão PDV");
            ConfirmarNovaSessao(credencial, senha, empresaCod, token);
        }
        const int userCod = credencial.Cod;
        const std::string nome = ReadText(credencial.Usuario, "nome", login);
        Logger().Infof("auth.pdvlogin OK | User={} | Empresa={}", userCod, empresaCod);
        LogAudit("auth.pdvlogin", params);
        return Ok(
            "Login PDV realizado com sucesso", {{"token", token}, {"usuario", {{"cod", userCod}, {"nome", nome}}}}
        );
    } catch (const std::exception& e) {
        Logger().Error(std::string("Erro em auth.pdvlogin: ") + e.what());
        throw;
    }
}

TServerResponse TCommandAuth::ProcessTrocarEmpresa(const ordered_json& params) {
    const int novaEmpresa = ReadCompanyCode(params, "nova_empresa_cod", 0);
    if (novaEmpresa < 1) Refuse("nova_empresa_cod é obrigatório");
    const int userCod = CurrentUserID();
    if (userCod < 1) Refuse("Sessão inválida — faça login novamente");
    Logger().Infof("auth.trocar_empresa | user={} | nova_empresa={}", userCod, novaEmpresa);
    if (!IsUserActive(userCod)) Refuse("Usuário desativado");
    CheckCompanyAccess(userCod, novaEmpresa, true);
    // Moved only under the access row's share lock: a revocation under way is waited for before the session
    // enters the company, and one that commits later finds the session there and ends it.
    bool found = false, sameUser = true;
    ComEsperaLimitada(*this, [&](TTransaction& tx) {
        ConfirmarAcesso(tx, userCod, novaEmpresa);
        found = UpdateCurrentSession([&](TClientInfo& s) {
            if (s.UserID != userCod) {  // rebound to someone else since this request began
                sameUser = false;
                return;
            }
            s.CompanyID = novaEmpresa;
        });
    });
    // A session removed meanwhile (log-out, expiry, deactivation) was not moved: that is no success.
    if (!found || !sameUser) Refuse("Sessão inválida — faça login novamente");
    TouchCurrentSession();
    ordered_json dados = CarregarDadosCompletos(userCod, novaEmpresa);
    ordered_json data = ordered_json::object();
    data["token"] = CurrentToken();
    MoveMembers(dados, data, {"usuario", "empresa", "config", "funcoes", "empresas_acesso"});
    Logger().Infof("auth.trocar_empresa OK | user={} | empresa={}", userCod, novaEmpresa);
    LogAudit("auth.trocar_empresa", params);
    return Ok("Empresa trocada com sucesso", std::move(data));
}

TServerResponse TCommandAuth::ProcessLogout(const ordered_json& params) {
    Logger().Info("auth.logout solicitado");
    EndCurrentSession();
    Logger().Info("auth.logout concluído");
    LogAudit("auth.logout", params);
    return Ok("Logout realizado com sucesso");
}

TServerResponse TCommandAuth::ProcessValidarSessao(const ordered_json&) {
    bool valido = CurrentTokenValid();
    // A session bound to a user deactivated meanwhile is over.
    if (valido && CurrentUserID() > 0 && !IsUserActive(CurrentUserID())) {
        EndCurrentSession();
        valido = false;
    }
    return Ok(valido ? "Sessão válida" : "Sessão inválida ou expirada", {{"valido", valido}});
}

TServerResponse TCommandAuth::ProcessObterDadosUsuario(const ordered_json&) {
    if (CurrentUserID() < 1 || CurrentCompanyID() < 1) Refuse("Sessão inválida");
    return Ok("Dados obtidos com sucesso", {{"dados", CarregarDadosCompletos(CurrentUserID(), CurrentCompanyID())}});
}

TServerResponse TCommandAuth::Execute(std::string_view command, const ordered_json& params) {
    static constexpr TAction<TCommandAuth> kActions[] = {
        // checked in this order
        {"auth.listarempresas",
         &TCommandAuth::ProcessListarEmpresas,
         "Erro ao listar empresas: ",
         "Erro em auth.listarEmpresas"},
        {"auth.login", &TCommandAuth::ProcessLogin, "", "auth.login", "ERR_LOGIN", "Erro no login: "},
        {"auth.pdvlogin", &TCommandAuth::ProcessPdvLogin, "", "auth.pdvlogin", "ERR_PDV_LOGIN"},
        {"auth.trocar_empresa", &TCommandAuth::ProcessTrocarEmpresa, "", "auth.trocar_empresa", "ERR_TROCAR_EMPRESA"},
        {"auth.logout", &TCommandAuth::ProcessLogout, "", "Erro em auth.logout"},
        {"auth.validarsessao", &TCommandAuth::ProcessValidarSessao, "", "Erro em auth.validarsessao"},
        {"auth.obterdadosusuario", &TCommandAuth::ProcessObterDadosUsuario, "", "Erro em auth.obterdadosusuario"},
    };
    return Dispatch(kActions, command, params, TUnknownAction{"Comando inválido em auth: "});
}
