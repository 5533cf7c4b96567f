/*
 * Carries a command from its session to its answer. The constructor loads the session's identity,
 * the statement helpers run SQL through RunStatement, and failures are logged here and turned into
 * answers. RunStatement borrows one connection at the first statement and keeps it until
 * ReleaseConnection, so a change of token or direct target must release it first or later
 * statements would reach the old database. Whether lock waits are bounded is a per-thread flag set
 * by scope objects, and it decides whether a lone write gets a transaction of its own. The rest
 * validates input, types parameters and passes session changes to the session manager.
 */
#include "commands/uCommandBase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBaseDetail.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uRequestFailure.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uClientSession.hpp"
#include "core/uDebugLogger.hpp"
#include "core/uLoginThrottle.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uDbErrorText.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uTypeConverter.hpp"
#include "peers/uPeerGate.hpp"

// Construction, the command's connection, statements and their errors, validation and answers. Plans, result
// conversion, readers and paging, and transactions with the company scope live in uCommandBase*.cpp beside it.

namespace {
// A role named by a client (direct mode) must not be privileged.
bool IsPrivilegedRole(TDatabaseManager& pool, TConnectionLease& lease) {
    // The liveness check comes first, so the role is asked of a working connection and not of one
    // that died while idle.
    if (!lease.Conn().CheckAlive()) pool.RecreateConnection(lease.Info());
    return lease.Conn().PrivilegedRole();
}
}  // namespace

namespace vxbase {
// A text of up to 500 bytes is kept whole; a longer one becomes its first 500 bytes plus "...",
// 503 in all.
void NoteLastQuery(TConnectionInfo& info, std::string_view sql) {
    // The entry belongs to its borrower until release.
    info.LastQuery = sql.size() <= 500 ? std::string(sql) : std::string(sql.substr(0, 500)) + "...";
}

// Called before each attempt in RunStatement, so the first statement pays for loading the schema
// metadata and later ones pass through. Without a metadata cache it does nothing.
void EnsureMetadata(TPgConnection& conn) {
    if (GMetadata && !GMetadata->Loaded()) GMetadata->EnsureLoaded(conn);
}

constexpr int64_t kSlowStatementMs = 1000;

std::string_view NameOr(const TSql& sql, std::string_view other) {
    return sql.Name.empty() ? other : sql.Name;
}

// A command reports the rows it affected, a query the rows it returned. The limit is inclusive:
// 1000 ms is logged as slow, 999 ms is not.
void NoteSuccess(const TSql& sql, const TPgResultSet& rs, bool command, uint64_t t0) {
    const auto ms = static_cast<int64_t>(TickMs() - t0);
    DebugLogger().SetSuccess(command ? static_cast<int>(rs.AffectedRows()) : rs.Rows(), ms);
    if (ms >= kSlowStatementMs) Logger().Warningf("SQL lento | {} | {} ms", NameOr(sql, "(sem nome)"), ms);
}

void LogFailure(const char* op, const TSql& sql, const std::exception& e) {
    // The database's own text stays here, with the request it belongs to; the answer gets our words.
    Logger().Error(fmt::format("{} falhou | Request: {} | {}", op, LogRequestId(), NameOr(sql, "(sem nome)")), e);
}

// The plan is null when planning itself raised, before RunStatement had one; the error is then
// described without a statement.
TBoundStatement BoundOf(const TStatementPlan* plan, const std::vector<TPgParam>& values) {
    if (!plan) return {};
    return TBoundStatement{plan->Sql, plan->Names, values};
}
}  // namespace vxbase

using namespace vxbase;

// A blank or unknown token is logged but does not raise: the ids stay 0 and the client id empty,
// so a command can exist without a session. The identity is copied once, and SetCurrentToken does
// not read it again.
TCommandBase::TCommandBase(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token)
    : FSessionManager(sessions), FDatabaseManager(pool), FCurrentToken(std::move(token)) {
    Logger().Debugf("TCommandBase.Create iniciado | Token presente: {}", FCurrentToken.empty() ? "False" : "True");
    if (FCurrentToken.empty()) {
        Logger().Debug("Nenhum token informado na criação do comando");
        return;
    }
    const TClientInfoPtr info = FSessionManager.GetClientInfo(FCurrentToken);
    if (!info) {
        Logger().Warning("ClientInfo não encontrado para o token informado");
        return;
    }
    FCurrentClientID = info->ClientID;
    FCurrentUserID = info->UserID;
    FCurrentCompanyID = info->CompanyID;
    Logger().Debug("=== SESSÃO CARREGADA NO TCommandBase ===");
    Logger().Debugf("ClientID: {}", FCurrentClientID);
    Logger().Debugf("UserID: {}", FCurrentUserID);
    Logger().Debugf("CompanyID: {}", FCurrentCompanyID);
    DebugLogger().SetRequestContext(FCurrentUserID, FCurrentCompanyID);
}

// Defined here because the header only forward-declares TConnectionLease, and destroying the
// unique_ptr to it needs the complete type.
TCommandBase::~TCommandBase() = default;

// The credentials count only while the token is empty, since GetConnection looks at the token
// first; TDirectMode sets it aside for that reason.
void TCommandBase::SetDirectCredentials(std::string clientID, std::string dbName, std::string dbUser) {
    ReleaseConnection();  // statements from here on reach the direct target
    FDirectClientID = std::move(clientID);
    FDirectDBName = std::move(dbName);
    FDirectDBUser = std::move(dbUser);
    Logger().Debugf("SetDirectCredentials: ClientID={} DB={} User={}", FDirectClientID, FDirectDBName, FDirectDBUser);
}

void TCommandBase::ClearDirectCredentials() {
    ReleaseConnection();  // it reached the direct target
    FDirectClientID.clear();
    FDirectDBName.clear();
    FDirectDBUser.clear();
}

// The token is copied in the initializer list, before the body blanks it. Blanking a non-empty
// token also releases the session's connection.
TCommandBase::TDirectMode::TDirectMode(TCommandBase& command) : FCommand(command), FSavedToken(command.CurrentToken()) {
    FCommand.SetCurrentToken({});
}

// The direct connection is released and its credentials cleared before the token returns, so no
// statement of the session can run on the direct target.
TCommandBase::TDirectMode::~TDirectMode() {
    FCommand.ClearDirectCredentials();
    FCommand.SetCurrentToken(std::move(FSavedToken));
}

void TCommandBase::TDirectMode::Use(std::string clientID, std::string dbName, std::string dbUser) {
    FCommand.SetDirectCredentials(std::move(clientID), std::move(dbName), std::move(dbUser));
}

// Setting the same token again keeps the borrowed connection. The comparison has to come before
// the move overwrites the old token.
void TCommandBase::SetCurrentToken(std::string token) {
    if (token != FCurrentToken) ReleaseConnection();  // another session may reach another database
    FCurrentToken = std::move(token);
}

// An open transaction lives on this connection, and its commit or rollback must still find it, so
// the call is refused. Being noexcept, it reports that in the log instead of raising.
void TCommandBase::ReleaseConnection() noexcept {
    if (FTransactionDepth > 0) {
        Logger().Error("ReleaseConnection chamado dentro de uma transação");
        return;
    }
    if (FLease) FLease->Release();
}

// GetConnection reports a failure as an empty lease; this turns it into an exception for the
// statement helpers. An empty lease may stay stored in FLease, which is why both the pointer and
// the lease are tested: the next call then tries to borrow again.
TConnectionLease& TCommandBase::CommandConnection() {
    if (!FLease || !*FLease) FLease = std::make_unique<TConnectionLease>(GetConnection());
    if (!*FLease) throw std::runtime_error("Conexão não disponível");
    return *FLease;
}

// A token takes precedence over direct credentials, and both paths log in with the configured role
// password. A standard exception is logged and becomes an empty lease, so callers must test the
// lease before using it.
TConnectionLease TCommandBase::GetConnection() {
    try {
        const std::string& password = ServerConfig().DefaultRolePassword;
        if (FCurrentToken.empty()) {
            if (FDirectDBName.empty()) {
                Logger().Warning("GetConnection chamado sem token");
                return {};
            }
            TConnectionLease lease = FDatabaseManager.GetConnection(TDbTarget{
                FDirectClientID, FDirectDBName, FDirectDBUser, password, {}, 0});
            if (!lease) {
                Logger().Error("GetConnection direto: falhou para DB=" + FDirectDBName);
                return {};
            }
            // The role was named by the command, not by a stored session, so it is checked on the
            // open connection before any statement of the command can run there.
            if (IsPrivilegedRole(FDatabaseManager, lease)) {
                Logger().Error(
                    "GetConnection direto: papel com privilégios administrativos recusado: " + FDirectDBUser
                );
                FDatabaseManager.CloseOnRelease(lease.Info());  // no idle connection of that role stays pooled
                return {};
            }
            Logger().Debugf("GetConnection direto: ClientID={} DB={}", FDirectClientID, FDirectDBName);
            return lease;
        }
        const TClientInfoPtr info = FSessionManager.GetClientInfo(FCurrentToken);
        if (!info) {
            Logger().Warning("GetConnection: ClientInfo não encontrado para token");
            return {};
        }
        // Host and port stay blank and 0 unless the session names a database server of its own.
        TDbTarget target{info->ClientID, info->DatabaseName, info->UserName, password, {}, 0};
        if (!info->DBHost.empty()) {  // an older "auth" session's own (allowed) database server
            target.Host = info->DBHost;
            target.Port = info->DBPort;
        }
        TConnectionLease lease = FDatabaseManager.GetConnection(target);
        if (!lease) {
            Logger().Error("GetConnection: ConnInfo não retornado pelo DatabaseManager");
            return {};
        }
        Logger().Debugf("GetConnection: Conexão obtida para ClientID={} DB={}", info->ClientID, info->DatabaseName);
        return lease;
    } catch (const std::exception& e) {
        Logger().Error("GetConnection: erro ao obter conexão", e);
        return {};
    }
}

namespace {
thread_local bool tLockWaitsBounded = false;  // a TBoundedLockWaits lives on this thread
}  // namespace

// Scopes may nest. The outermost one saves false and clears the record of a reached peer; an inner
// one saves true, leaves that record alone and on ending puts true back, so the bound lasts until
// the outermost scope ends.
TBoundedLockWaits::TBoundedLockWaits() : FOuter(tLockWaitsBounded) {
    if (!FOuter) ForgetPeerReached();  // a request begins
    tLockWaitsBounded = true;
}

// Clearing again at the end keeps a peer reached by this request from affecting the next one on
// the same thread.
TBoundedLockWaits::~TBoundedLockWaits() {
    tLockWaitsBounded = FOuter;
    if (!FOuter) ForgetPeerReached();
}

// A configured wait of 0 or less also turns the bound off.
bool TBoundedLockWaits::Active() {
    // Once a peer was reached, the request's writes record what it may have done: they wait as long as they must.
    return tLockWaitsBounded && !PeerReachedOnThisThread() && SessionLockWait().count() > 0;
}

// Suspends the bound for a scope and then restores whatever it found. It leaves the record of a
// reached peer alone, since the request goes on.
TUnboundedLockWaits::TUnboundedLockWaits() : FOuter(tLockWaitsBounded) {
    tLockWaitsBounded = false;
}

TUnboundedLockWaits::~TUnboundedLockWaits() {
    tLockWaitsBounded = FOuter;
}

// The setting is in seconds: 5 gives 5000 ms.
std::chrono::milliseconds SessionLockWait() {
    return std::chrono::seconds(ServerConfig().LockWaitTimeout);
}

// The single path of the command's plain query and command helpers. A write outside a transaction,
// while lock waits are bounded, is wrapped in one and calls this method again; the transaction
// depth is then above 0, so the second call goes straight on. Reads and statements already inside
// a transaction are not wrapped.
TPgResultSet TCommandBase::RunStatement(TStatementKind kind, const TSql& sql, const TSqlParams& params) {
    // Its own transaction carries the bound on its lock waits.
    if (FTransactionDepth == 0 && TBoundedLockWaits::Active() && !PlanOf(sql.Text)->ReadOnly)
        return InTransaction([&](TTransaction&) { return RunStatement(kind, sql, params); });
    const bool command = kind == TStatementKind::skCommand;
    const char* op = command ? "ExecuteCommand" : "ExecuteQuery";
    Logger().Debugf("{} iniciado", op);
    Logger().Debugf("SQL: {}", sql.Text);
    DebugLogger().SetSQL(sql.Text);
    TConnectionLease& lease = CommandConnection();
    // Plan and values are declared outside the try so that the handlers below can still describe
    // the statement that failed.
    std::shared_ptr<const TStatementPlan> planned;
    std::vector<TPgParam> values;
    try {
        planned = PlanOf(sql.Text);
        const TStatementPlan& plan = *planned;
        // Bound once, before the loop, so a second attempt sends exactly the same values.
        values = Bind(plan, params, command);
        NoteLastQuery(lease.Info(), sql.Text);
        // Runs at most twice. A SELECT whose connection drops is repeated on a new connection; an
        // UPDATE that may have reached the server is not, since it could be applied twice. A write
        // wrapped in its own transaction above has depth 1 and is not repeated either. A failure
        // of the second attempt goes out whatever its cause.
        for (int attempt = 1;; ++attempt) {
            // Taken anew for each attempt, so the logged time leaves out a lost first try and the
            // reconnection.
            const uint64_t t0 = TickMs();
            try {
                // A connection the server closed while it sat in the pool was already replaced by the pool's
                // check at borrow, before anything was sent.
                EnsureMetadata(lease.Conn());
                TPgResultSet rs = lease.Conn().ExecPrepared(plan.Sql, values);
                NoteSuccess(sql, rs, command, t0);
                return rs;
            } catch (const TDbError& e) {
                DebugLogger().SetError(e.what(), "");
                // Run again only when running twice is harmless: never sent, or it only reads, and no transaction
                // (which went with the connection) was open.
                if (attempt == 1 && FTransactionDepth == 0 && e.ConnectionLost() &&
                    (!e.MayHaveRun() || plan.ReadOnly)) {
                    Logger().Warning(
                        fmt::format("{}: conexão perdida, recriando e tentando novamente | {}", op, e.what())
                    );
                    // Replaces the connection inside the same pool entry, so the lease stays valid
                    // and the next pass reads the new connection through it.
                    FDatabaseManager.RecreateConnection(lease.Info());
                    continue;
                }
                throw;
            }
        }
    } catch (const TDbError& e) {
        // The original error is logged before the described one replaces it; afterwards the
        // database's own text is no longer at hand. This handler must stand before the
        // std::exception one, which would also match.
        LogFailure(op, sql, e);
        throw DescribeDbError(e, BoundOf(planned.get(), values));
    } catch (const std::exception& e) {
        LogFailure(op, sql, e);
        throw;
    }
}

ordered_json TCommandBase::ExecuteQuery(const TSql& sql, const TSqlParams& params) {
    ordered_json rows = ResultToJson(RunStatement(TStatementKind::skQuery, sql, params));
    Logger().Debugf("ExecuteQuery finalizado | Linhas retornadas: {}", rows.size());
    return rows;
}

int TCommandBase::ExecuteCommand(const TSql& sql, const TSqlParams& params) {
    const int affected = static_cast<int>(RunStatement(TStatementKind::skCommand, sql, params).AffectedRows());
    Logger().Debugf("ExecuteCommand finalizado | Linhas afetadas: {}", affected);
    return affected;
}

ordered_json TCommandBase::ExecuteScalar(const TSql& sql, const TSqlParams& params) {
    Logger().Debugf("ExecuteScalar iniciado | SQL: {}", sql.Text);
    ordered_json value = FirstCell(ExecuteQuery(sql, params));
    // The value may be a secret (a stored password, a key): only that the statement ended is logged.
    Logger().Debug("ExecuteScalar finalizado");
    return value;
}

std::optional<ordered_json> TCommandBase::QueryOne(const TSql& sql, const TSqlParams& params) {
    return FirstRow(ExecuteQuery(sql, params));
}

// A statement that fails on its own, say on a missing table (42P01), costs one figure: a warning
// and 0. What FailsTheRequest recognises is raised again, because a lost connection or a cancelled
// statement would otherwise pass as a panel of zeros. NULL and text values also give 0.
double TCommandBase::GuardedScalar(const TSql& sql, const TSqlParams& params, std::string_view warning) {
    try {
        const ordered_json v = ExecuteScalar(sql, params);
        return v.is_number() ? v.get<double>() : 0;
    } catch (const std::exception& e) {
        if (FailsTheRequest(e)) throw;
        Logger().Warning(fmt::format("{}{}", warning, e.what()));
        return 0;
    }
}

[[noreturn]] void TCommandBase::Refuse(std::string_view message) {
    throw std::runtime_error(std::string(message));
}

// The view refers to text held by the error, so it must not be used after the exception is gone.
std::string_view TCommandBase::SqlStateOf(const std::exception& e) {
    if (const auto* db = dynamic_cast<const TDbError*>(&e)) return db->SqlState();
    return {};
}

// Separates failures that concern the whole request from those of one statement, for callers that
// would otherwise carry on after an error.
bool FailsTheRequest(const std::exception& e) {
    const std::string_view what = e.what();
    const TRowBudgetScope* budget = TRowBudgetScope::Current();
    // These refusals are recognised by their whole message, so wrapping or prefixing the text on
    // its way here would make them look like ordinary failures.
    if (what == kRowsTooLarge || what == kParsedTooLarge || (budget && what == budget->Refusal())) return true;
    const auto* db = dynamic_cast<const TDbError*>(&e);
    if (!db) return false;
    const std::string_view state = db->SqlState();
    // 57014 is a cancelled statement, 55P03 a lock not obtained, class 53 a server short of
    // resources and class 08 a connection error. 54000, a program limit exceeded, counts only when
    // the error is already in the server's own words.
    return db->ConnectionLost() || state == "57014" || state == "55P03" || state.starts_with("53") ||
           state.starts_with("08") || (state == "54000" && db->InOurWords());
}

bool TCommandBase::IsUniqueViolation(const std::exception& e) {
    return SqlStateOf(e) == "23505";
}

bool TCommandBase::IsForeignKeyViolation(const std::exception& e) {
    return SqlStateOf(e) == "23503";
}

bool TCommandBase::IsNotNullViolation(const std::exception& e) {
    return SqlStateOf(e) == "23502";
}

bool TCommandBase::IsCheckViolation(const std::exception& e) {
    return SqlStateOf(e) == "23514";
}

bool TCommandBase::IsSerializationFailure(const std::exception& e) {
    const std::string_view state = SqlStateOf(e);
    return state == "40001" || state == "40P01";
}

// The log gets the exception's raw message, in a line of its own when errorLine is set and then
// through LogError. The client gets only the prefix and what AnswerText makes of the exception.
TServerResponse TCommandBase::ActionFailed(
    std::string_view prefix,
    std::string_view logAction,
    std::string_view code,
    std::string_view errorLine,
    const std::exception& e
) const {
    if (!errorLine.empty()) Logger().Error(fmt::format("{}{}", errorLine, e.what()));
    LogError(logAction, e);
    TServerResponse r(rsError, fmt::format("{}{}", prefix, AnswerText(e)));
    r.Code = std::string(code);
    return r;
}

TServerResponse TCommandBase::UnknownAction(const TUnknownAction& unknown, std::string_view command) {
    if (!unknown.Warning.empty()) Logger().Warning(fmt::format("{}{}", unknown.Warning, command));
    return TServerResponse(unknown.Status, fmt::format("{}{}", unknown.Answer, command));
}

// Dispatch calls this inside its try, so a refusal is answered with the action's prefix like any
// other failure. It passes the table's lower-case name, not the client's spelling. An action not
// declared as a control, or not declared as asked always, passes here.
void TCommandBase::RequireRightOfControl(std::string_view action) {
    const TControle* controle = ControleDaAcao(action);
    if (controle && controle->Quando == TQuandoControle::qcSempre) RequireConfigurationRight(*this, action);
}

// Runs inside Dispatch's catch block with the answer already built. Both handlers are needed: in a
// noexcept function an exception that escaped would end the process.
void TCommandBase::RunFailureHook(const std::function<void()>& hook) noexcept {
    try {
        hook();
    } catch (const std::exception& e) {
        Logger().Errorf("Falha ao registrar a falha da ação: {}", e.what());
    } catch (...) {
        Logger().Error("Falha ao registrar a falha da ação");
    }
}

namespace {
// The state carried by the error is preferred; only an exception without one has its message
// searched for a code.
std::string CodeOf(const std::exception& e) {
    if (const auto* db = dynamic_cast<const TDbError*>(&e); db && !db->SqlState().empty()) return db->SqlState();
    return ExtractSqlState(e.what());
}
}  // namespace

// Unlike GuardedScalar, this turns even a lost connection or a cancelled statement into a failed
// result, so the caller must test the result before using its rows.
TSqlQueryResult TCommandBase::SafeExecuteQuery(const TSql& sql, const TSqlParams& params) {
    try {
        return SqlQueryOk(ExecuteQuery(sql, params));
    } catch (const std::exception& e) {
        const std::string code = CodeOf(e);
        Logger().Errorf("SafeExecuteQuery [{}]: {}", code, e.what());
        return SqlQueryFail(code, e.what());
    }
}

TSqlCommandResult TCommandBase::SafeExecuteCommand(const TSql& sql, const TSqlParams& params) {
    try {
        return SqlCommandOk(ExecuteCommand(sql, params));
    } catch (const std::exception& e) {
        const std::string code = CodeOf(e);
        Logger().Errorf("SafeExecuteCommand [{}]: {}", code, e.what());
        return SqlCommandFail(code, e.what());
    }
}

// Text of blanks alone counts as missing. The value is trimmed only for the test; the caller's
// copy keeps its blanks.
void TCommandBase::ValidateRequired(std::string_view value, std::string_view fieldName) const {
    if (!TrimCopy(value).empty()) return;
    Logger().Error(fmt::format("ValidateRequired falhou para campo: {}", fieldName));
    throw std::invalid_argument(fmt::format("Campo \"{}\" é obrigatório", fieldName));
}

// Returns the list's own spelling, never the request's text, which is what makes the result fit to
// be placed in SQL. With "nome" and "cod" allowed, " COD " gives "cod", a blank gives "nome" and
// "cod desc" raises. An empty list refuses everything, a blank included.
std::string TCommandBase::ValidateOrderBy(std::string_view orderBy, std::span<const std::string_view> allowedFields)
    const {
    const std::string wanted = ToLowerAscii(TrimCopy(orderBy));
    if (wanted.empty() && !allowedFields.empty()) return std::string(allowedFields.front());
    for (const std::string_view f : allowedFields)
        if (!wanted.empty() && ToLowerAscii(f) == wanted) return std::string(f);
    Logger().Error(fmt::format("ValidateOrderBy: campo de ordenação não permitido: {}", orderBy));
    throw std::invalid_argument(fmt::format("Campo de ordenação \"{}\" não é permitido", orderBy));
}

// When the metadata is loaded and knows the column, the text is converted to its type and checked,
// so a bad number or date raises before the statement is sent. Otherwise the value is bound as
// plain text and the database judges it.
TSqlValue TCommandBase::GuardParam(
    std::string_view table, std::string_view column, std::string_view value, std::string_view schema
) const {
    if (GMetadata && GMetadata->Loaded())
        if (const TColumnMeta* col = GMetadata->GetColumn(schema, table, column)) {
            TSqlValue typed = TTypeConverter::Convert(value, col->DataType);
            CheckTypedParam(column, typed, col->DataType, TNumericWidth{col->NumericPrecision, col->NumericScale});
            return typed;
        }
    return TSqlValue(value);
}

// The request's parameters are left out of the line.
void TCommandBase::LogAudit(std::string_view action, const ordered_json& /*params*/) const {
    Logger().Infof("[AUDIT] {} | User: {} | Action: {}", FormatTimeOfDay(SystemNow()), FCurrentUserID, action);
}

// The level is tested first to spare the formatting when errors are not logged.
void TCommandBase::LogError(std::string_view action, const std::exception& e) const {
    if (!Logger().WouldLog(llError)) return;
    Logger().Error(
        fmt::format(
            "[ERROR] {} | User: {} | Action: {} | Error: {}",
            FormatTimeOfDay(SystemNow()),
            FCurrentUserID,
            action,
            e.what()
        ),
        e
    );
}

// Judges by message text alone, in any letter case. The last test needs both "socket" and "closed"
// but in no fixed order or distance, so "closed by peer on socket 5" matches. RunStatement relies
// on the error's own ConnectionLost instead.
bool TCommandBase::IsConnectionLostError(std::string_view message) {
    const std::string m = ToLowerAscii(message);
    static constexpr std::string_view kMarks[] = {
        "server closed",
        "connection lost",
        "broken pipe",
        "could not receive data",
        "could not send data",
        "connection reset",
        "eof detected",
        "terminating connection",
        "ssl connection has been closed",
        "no connection to the server",
        "connection refused"};
    for (const std::string_view k : kMarks)
        if (m.find(k) != std::string::npos) return true;
    return m.find("socket") != std::string::npos && m.find("closed") != std::string::npos;
}

// The key that attempts are counted under includes the database, since user ids repeat between
// tenants: user 7 of "loja" is "staff:loja:7", apart from user 7 of another database.
std::string TCommandBase::NewPasswordHash(std::string_view senha) const {
    const std::shared_ptr<const TClientInfo> sessao = CurrentSession();
    return HashNovaSenha(
        fmt::format("staff:{}:{}", sessao ? sessao->DatabaseName : std::string(), CurrentUserID()), senha
    );
}

std::shared_ptr<const TClientInfo> TCommandBase::CurrentSession() const {
    return FSessionManager.GetClientInfo(FCurrentToken);
}

// A session that names the configured server explicitly gets the same key as one that names none,
// so one tenant does not end up with two. For database "vendas" on host "db2" with port 0 and a
// configured port of 5432, the result is "vendas@db2:5432".
std::string TCommandBase::CurrentTenant() const {
    if (FCurrentToken.empty()) return FDirectDBName;
    const std::shared_ptr<const TClientInfo> s = CurrentSession();
    if (!s) return {};
    if (s->DBHost.empty()) return s->DatabaseName;
    const std::string host = NormalizeDbHost(s->DBHost);
    const int port = s->DBPort > 0 ? s->DBPort : FDatabaseManager.Port();
    if (host == FDatabaseManager.Host() && port == FDatabaseManager.Port()) return s->DatabaseName;
    return fmt::format("{}@{}:{}", s->DatabaseName, host, port);
}

// The session manager takes the company name before the user and database names, unlike this
// method. All are strings, so the compiler would not notice a swap. The new session does not
// become this command's own; its token is only returned.
std::string TCommandBase::OpenSession(
    const std::string& clientID,
    int userID,
    int companyID,
    const std::string& userName,
    const std::string& databaseName,
    const std::string& companyName
) {
    return FSessionManager.CreateSessionForUser(clientID, userID, companyID, companyName, userName, databaseName);
}

// Only the stored session changes: the user and company ids held by this command stay as the
// constructor loaded them.
bool TCommandBase::UpdateCurrentSession(const std::function<void(TClientInfo&)>& change) {
    return FSessionManager.UpdateSession(FCurrentToken, change);
}

void TCommandBase::TouchCurrentSession() {
    FSessionManager.UpdateActivity(FCurrentToken);
}

bool TCommandBase::CurrentTokenValid() {
    return FSessionManager.ValidateToken(FCurrentToken);
}

// The token stays set in the command, so a later GetConnection finds no session for it and gives
// an empty lease.
void TCommandBase::EndCurrentSession() {
    if (!FCurrentToken.empty()) FSessionManager.RemoveSession(FCurrentToken);
}

void TCommandBase::EndSession(const std::string& token) {
    if (!token.empty()) FSessionManager.RemoveSession(token);
}

// The database is part of the match because a user id identifies a user only within one tenant.
int TCommandBase::EndUserSessions(const std::string& databaseName, int userID, const std::string& keepToken) {
    return FSessionManager.RemoveUserSessions(databaseName, userID, keepToken);
}

TServerResponse TCommandBase::Ok(std::string message, ordered_json data) {
    return TServerResponse(rsSuccess, std::move(message), std::move(data));
}

TServerResponse TCommandBase::Fail(std::string message, TRequestStatus status) {
    return TServerResponse(status, std::move(message));
}
