#include "commands/uCommandBase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/uClientSession.hpp"
#include "core/uDebugLogger.hpp"
#include "core/uNamedParams.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uMetadataCache.hpp"
#include "database/uTypeConverter.hpp"

namespace {
// The login's reachable-companies rule: active grants, plus companies of the same group (idcliente > 0) as an
// active grant that have no row of their own (a row with status false revokes). The one place to adjust it.
constexpr std::string_view kSqlEmpresasAlcancaveis = R"sql(
SELECT e.cod
  FROM public.empresa e
 WHERE EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                WHERE a.cod_user = :user AND a.cod_empresa = e.cod AND a.status IS TRUE)
    OR (e.idcliente > 0
        AND NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                         WHERE a.cod_user = :user AND a.cod_empresa = e.cod)
        AND EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                      JOIN public.empresa g ON g.cod = a.cod_empresa
                     WHERE a.cod_user = :user AND a.status IS TRUE AND g.idcliente = e.idcliente))
 ORDER BY e.cod
)sql";

constexpr std::string_view kSemAcessoEmpresa = "Usuário não possui acesso à empresa selecionada";

// What a statement text needs before it runs, worked out once per text for the process.
struct TStatementPlan {
    std::string Sql;                 // with "$n"
    std::vector<std::string> Names;  // lower-cased; Names[i] is $(i+1)
    bool ReadOnly = false;
};

std::atomic<uint64_t> GPlansBuilt{0};

TStatementPlan BuildPlan(std::string_view text) {
    TRewrittenSql rw = RewriteNamedParams(text);
    GPlansBuilt.fetch_add(1, std::memory_order_relaxed);
    return TStatementPlan{std::move(rw.Sql), std::move(rw.Names), IsReadOnlyStatement(text)};
}

struct TTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Texts of the code are few; texts assembled at run time (orderings, optional conditions) are bounded by their
// fragments. Beyond the cap a text is planned for its call only, so no input can grow the cache without end.
class TPlanCache {
public:
    static constexpr size_t kMaxPlans = 4096;

    // The plan of `text`; `scratch` holds it when the cache is full.
    const TStatementPlan& Get(std::string_view text, TStatementPlan& scratch) {
        {
            const std::shared_lock lock(FLock);
            if (const auto it = FPlans.find(text); it != FPlans.end()) return *it->second;
        }
        auto plan = std::make_unique<TStatementPlan>(BuildPlan(text));  // lexing outside the lock
        const std::unique_lock lock(FLock);
        if (const auto it = FPlans.find(text); it != FPlans.end()) return *it->second;
        if (FPlans.size() >= kMaxPlans) {
            scratch = std::move(*plan);
            return scratch;
        }
        return *FPlans.emplace(std::string(text), std::move(plan)).first->second;
    }

    size_t Size() const {
        const std::shared_lock lock(FLock);
        return FPlans.size();
    }

private:
    mutable std::shared_mutex FLock;  // guards FPlans; entries are never removed, so references stay valid
    std::unordered_map<std::string, std::unique_ptr<TStatementPlan>, TTextHash, std::equal_to<>> FPlans;
};

TPlanCache& Plans() {
    static TPlanCache cache;
    return cache;
}

// Matches every given name to one of the plan's parameters; a name the SQL lacks and a parameter without a
// value both raise.
std::vector<TPgParam> Bind(const TStatementPlan& plan, const TSqlParams& params, bool command) {
    std::vector<const TSqlValue*> slots(plan.Names.size(), nullptr);
    for (const TSqlParam& p : params) {
        if (!IsValidParamName(p.Name)) throw std::invalid_argument("Nome de parâmetro inválido");
        const std::string name = ToLowerAscii(p.Name);
        const auto it = std::find(plan.Names.begin(), plan.Names.end(), name);
        if (it == plan.Names.end()) {
            const std::invalid_argument e(fmt::format("Parâmetro \"{}\" não encontrado no SQL", p.Name));
            Logger().Error(
                fmt::format("Erro ao atribuir parâmetro \"{}\"{}", p.Name, command ? " no ExecuteCommand" : ""), e
            );
            throw e;
        }
        // libpq reads a text only up to a NUL: the statement would run with a silently shortened value.
        if (const std::string* text = p.Value.As<std::string>(); text && text->find('\0') != std::string::npos)
            throw std::invalid_argument(fmt::format("Parâmetro \"{}\" contém caractere nulo", p.Name));
        slots[it - plan.Names.begin()] = &p.Value;
        const std::string text = p.Value.DisplayText();
        DebugLogger().AddParam(p.Name, text, p.Value.KindName(), text);
    }
    std::vector<TPgParam> values;
    values.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) throw std::invalid_argument(fmt::format("Parâmetro \"{}\" não informado", plan.Names[i]));
        values.push_back({slots[i]->BindText(), slots[i]->BindType()});
    }
    return values;
}

void NoteLastQuery(TConnectionInfo& info, std::string_view sql) {
    // The entry belongs to its borrower until release.
    info.LastQuery = sql.size() <= 500 ? std::string(sql) : std::string(sql.substr(0, 500)) + "...";
}

void EnsureMetadata(TPgConnection& conn) {
    if (GMetadata && !GMetadata->Loaded()) GMetadata->EnsureLoaded(conn);
}

// Membership counts too: a member of a privileged role can SET ROLE to it.
constexpr const char* kSqlPapelPrivilegiado =
    "SELECT COALESCE(bool_or(rolsuper OR rolcreaterole OR rolcreatedb OR rolreplication OR rolbypassrls "
    "OR rolname IN ('pg_execute_server_program', 'pg_read_server_files', 'pg_write_server_files')), true) "
    "FROM pg_catalog.pg_roles WHERE pg_catalog.pg_has_role(current_user, oid, 'MEMBER')";

// A role named by a client (direct mode) must not be able to administer the cluster, bypass row security, create
// databases, or run programs and reach files on the database server.
// Remembered on the pooled connection: its role does not change while it lives.
bool IsPrivilegedRole(TDatabaseManager& pool, TConnectionLease& lease) {
    if (!lease.Conn().CheckAlive()) pool.RecreateConnection(lease.Info());
    if (const std::optional<bool> known = lease.Conn().PrivilegedRole()) return *known;
    const TPgResultSet rs = lease.Conn().Exec(kSqlPapelPrivilegiado);
    const bool privileged = rs.Rows() != 1 || rs.Value(0, 0) != "f";
    lease.Conn().SetPrivilegedRole(privileged);
    return privileged;
}

int64_t ParseInt64(std::string_view s) {
    int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

double ParseDouble(std::string_view s) {
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    std::string clean;  // money prints currency signs and thousands separators
    for (const char c : s)
        if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+') clean += c;
    double v = 0;
    const char* begin = clean.data() + (!clean.empty() && clean[0] == '+' ? 1 : 0);
    std::from_chars(begin, clean.data() + clean.size(), v);
    return v;
}

// ISO text of a date, time or timestamp as "yyyy-mm-dd hh:nn:ss"; fractions and zones are dropped.
std::string DateTimeText(unsigned type, std::string_view v) {
    const auto digitsAt = [&](size_t pos, size_t len) {
        if (v.size() < pos + len) return false;
        for (size_t i = pos; i < pos + len; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        return true;
    };
    if (type == pgoid::kTime || type == pgoid::kTimeTz) {
        if (!digitsAt(0, 2) || !digitsAt(3, 2) || !digitsAt(6, 2)) return std::string(v);
        return "1899-12-30 " + std::string(v.substr(0, 8));
    }
    if (!digitsAt(0, 4) || v.size() < 10 || v[4] != '-' || v[7] != '-') return std::string(v);  // infinity, BC
    if (v.size() > 10 && v.find(" BC") != std::string_view::npos) return std::string(v);
    if (type == pgoid::kDate) return std::string(v.substr(0, 10)) + " 00:00:00";
    if (v.size() >= 19) return std::string(v.substr(0, 19));
    return std::string(v.substr(0, 10)) + " 00:00:00";
}

enum class TCellKind { ckText, ckInteger, ckBool, ckDecimal, ckDateTime };

TCellKind KindOf(unsigned type) {
    switch (type) {
        case pgoid::kInt2:
        case pgoid::kInt4:
        case pgoid::kInt8:
        case pgoid::kOid:
            return TCellKind::ckInteger;
        case pgoid::kBool:
            return TCellKind::ckBool;
        case pgoid::kFloat4:
        case pgoid::kFloat8:
        case pgoid::kNumeric:
        case pgoid::kMoney:
            return TCellKind::ckDecimal;
        case pgoid::kDate:
        case pgoid::kTime:
        case pgoid::kTimeTz:
        case pgoid::kTimestamp:
        case pgoid::kTimestampTz:
            return TCellKind::ckDateTime;
        default:
            return TCellKind::ckText;
    }
}

ordered_json CellToJson(TCellKind kind, unsigned type, std::string_view v) {
    switch (kind) {
        case TCellKind::ckInteger:
            return ParseInt64(v);
        case TCellKind::ckBool:
            return v == "t";
        case TCellKind::ckDecimal:
            return ParseDouble(v);
        case TCellKind::ckDateTime:
            return DateTimeText(type, v);
        case TCellKind::ckText:
            break;
    }
    return std::string(v);
}

ordered_json FirstCell(const ordered_json& rows) {
    if (rows.empty() || rows[0].empty()) return nullptr;
    return rows[0].begin().value();
}

constexpr int64_t kSlowStatementMs = 1000;

std::string_view NameOr(const TSql& sql, std::string_view other) {
    return sql.Name.empty() ? other : sql.Name;
}

// Time of a statement that ran: reported to the debug log, and a line when it was slow.
void NoteSuccess(const TSql& sql, const TPgResultSet& rs, bool command, uint64_t t0) {
    const auto ms = static_cast<int64_t>(TickMs() - t0);
    DebugLogger().SetSuccess(command ? static_cast<int>(rs.AffectedRows()) : rs.Rows(), ms);
    if (ms >= kSlowStatementMs) Logger().Warningf("SQL lento | {} | {} ms", NameOr(sql, "(sem nome)"), ms);
}

void LogFailure(const char* op, const TSql& sql, const std::exception& e) {
    if (sql.Name.empty()) {
        Logger().Error(fmt::format("{} falhou", op), e);
    } else {
        Logger().Error(fmt::format("{} falhou | {}", op, sql.Name), e);
    }
}

TPgResultSet ExecInTransaction(TConnectionLease& lease, const TSql& sql, const TSqlParams& params, bool command) {
    const char* op = command ? "ExecuteCommand" : "ExecuteQuery";
    Logger().Debugf("{} iniciado", op);
    Logger().Debugf("SQL: {}", sql.Text);
    DebugLogger().SetSQL(sql.Text);
    try {
        TStatementPlan scratch;
        const TStatementPlan& plan = Plans().Get(sql.Text, scratch);
        const std::vector<TPgParam> values = Bind(plan, params, command);
        NoteLastQuery(lease.Info(), sql.Text);
        const uint64_t t0 = TickMs();
        TPgResultSet rs = lease.Conn().ExecPrepared(plan.Sql, values);
        NoteSuccess(sql, rs, command, t0);
        return rs;
    } catch (const std::exception& e) {
        DebugLogger().SetError(e.what(), "");
        LogFailure(op, sql, e);
        throw;
    }
}

std::optional<ordered_json> FirstRow(ordered_json rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
}
}  // namespace

ordered_json ResultToJson(const TPgResultSet& rs) {
    ordered_json rows = ordered_json::array();
    const int cols = rs.Cols();
    const int count = rs.Rows();
    if (count == 0) return rows;
    // Names and converters once per result. A repeated column name keeps one member, at its first place, with
    // the last such column's value.
    struct TColumn {
        TCellKind Kind;
        unsigned Type;
        size_t Slot;
    };
    std::vector<std::string> keys;
    std::vector<TColumn> columns;
    columns.reserve(cols);
    for (int c = 0; c < cols; ++c) {
        const std::string_view name = rs.ColumnName(c);
        const auto same = std::find(keys.begin(), keys.end(), name);
        const size_t slot = static_cast<size_t>(same - keys.begin());
        if (same == keys.end()) keys.emplace_back(name);
        const unsigned type = rs.ColumnType(c);
        columns.push_back({KindOf(type), type, slot});
    }
    auto& array = rows.get_ref<ordered_json::array_t&>();
    array.reserve(count);
    for (int r = 0; r < count; ++r) {
        ordered_json::object_t object;
        object.reserve(keys.size());
        for (const std::string& k : keys) object.emplace_back(k, nullptr);
        for (int c = 0; c < cols; ++c) {
            const TColumn& col = columns[c];
            (object.begin() + static_cast<std::ptrdiff_t>(col.Slot))->second =
                rs.IsNull(r, c) ? ordered_json() : CellToJson(col.Kind, col.Type, rs.Value(r, c));
        }
        array.emplace_back(std::move(object));
    }
    return rows;
}

ordered_json TTransaction::Query(const TSql& sql, const TSqlParams& params) {
    return ResultToJson(ExecInTransaction(FLease, sql, params, false));
}

int TTransaction::Command(const TSql& sql, const TSqlParams& params) {
    return static_cast<int>(ExecInTransaction(FLease, sql, params, true).AffectedRows());
}

std::optional<ordered_json> TTransaction::QueryOne(const TSql& sql, const TSqlParams& params) {
    return FirstRow(Query(sql, params));
}

ordered_json TTransaction::ScalarJson(const TSql& sql, const TSqlParams& params) {
    return FirstCell(Query(sql, params));
}

void TTransaction::CheckCompanyScope(int codemp) {
    // The command's statements share this connection, so the scope's query runs inside the transaction.
    FCommand.CheckCompanyScope(codemp);
}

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

TCommandBase::TDirectMode::TDirectMode(TCommandBase& command) : FCommand(command), FSavedToken(command.CurrentToken()) {
    FCommand.SetCurrentToken({});
}

TCommandBase::TDirectMode::~TDirectMode() {
    FCommand.ClearDirectCredentials();
    FCommand.SetCurrentToken(std::move(FSavedToken));
}

void TCommandBase::TDirectMode::Use(std::string clientID, std::string dbName, std::string dbUser) {
    FCommand.SetDirectCredentials(std::move(clientID), std::move(dbName), std::move(dbUser));
}

void TCommandBase::SetCurrentToken(std::string token) {
    if (token != FCurrentToken) ReleaseConnection();  // another session may reach another database
    FCurrentToken = std::move(token);
}

void TCommandBase::ReleaseConnection() noexcept {
    if (FTransactionDepth > 0) {
        Logger().Error("ReleaseConnection chamado dentro de uma transação");
        return;
    }
    FLease.Release();
}

TConnectionLease& TCommandBase::CommandConnection() {
    if (!FLease) FLease = GetConnection();
    if (!FLease) throw std::runtime_error("Conexão não disponível");
    return FLease;
}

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
            if (IsPrivilegedRole(FDatabaseManager, lease)) {
                Logger().Error(
                    "GetConnection direto: papel com privilégios administrativos recusado: " + FDirectDBUser
                );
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

TPgResultSet TCommandBase::RunStatement(TStatementKind kind, const TSql& sql, const TSqlParams& params) {
    const bool command = kind == TStatementKind::skCommand;
    const char* op = command ? "ExecuteCommand" : "ExecuteQuery";
    Logger().Debugf("{} iniciado", op);
    Logger().Debugf("SQL: {}", sql.Text);
    DebugLogger().SetSQL(sql.Text);
    TConnectionLease& lease = CommandConnection();
    try {
        TStatementPlan scratch;
        const TStatementPlan& plan = Plans().Get(sql.Text, scratch);
        const std::vector<TPgParam> values = Bind(plan, params, command);
        NoteLastQuery(lease.Info(), sql.Text);
        for (int attempt = 1;; ++attempt) {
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
                    FDatabaseManager.RecreateConnection(lease.Info());
                    continue;
                }
                throw;
            }
        }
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

double TCommandBase::GuardedScalar(const TSql& sql, const TSqlParams& params, std::string_view warning) {
    try {
        const ordered_json v = ExecuteScalar(sql, params);
        return v.is_number() ? v.get<double>() : 0;
    } catch (const std::exception& e) {
        Logger().Warning(fmt::format("{}{}", warning, e.what()));
        return 0;
    }
}

namespace {
// Statement texts of the pages of one listing, per ordering: assembled once and kept, so their plans are too.
class TPageTexts {
public:
    struct TTexts {
        std::string Page;
        std::string Count;
    };

    const TTexts& Get(std::string_view select, std::string_view order) {
        std::string key;
        key.reserve(select.size() + order.size() + 1);
        key.append(order).push_back('\n');
        key.append(select);
        {
            const std::shared_lock lock(FLock);
            if (const auto it = FTexts.find(key); it != FTexts.end()) return *it->second;
        }
        auto texts = std::make_unique<TTexts>(TTexts{
            fmt::format("{}\n ORDER BY {}\n LIMIT :vx_page_limit OFFSET :vx_page_offset", select, order),
            fmt::format("SELECT count(*) FROM (\n{}\n) AS vx_page", select),
        });
        const std::unique_lock lock(FLock);
        return *FTexts.try_emplace(std::move(key), std::move(texts)).first->second;
    }

private:
    std::shared_mutex FLock;  // guards FTexts; entries are never removed (one per listing and allowed ordering)
    std::unordered_map<std::string, std::unique_ptr<TTexts>, TTextHash, std::equal_to<>> FTexts;
};

TPageTexts& PageTexts() {
    static TPageTexts texts;
    return texts;
}

int64_t CountOf(const ordered_json& rows) {
    const ordered_json v = FirstCell(rows);
    return v.is_number_integer() ? v.get<int64_t>() : 0;
}
}  // namespace

TPage TCommandBase::QueryPage(
    const TSql& select, const TSqlParams& params, const ordered_json& request, const TPageSpec& spec
) {
    TPage page;
    page.Paging = ReadPaging(request, spec.DefaultLimit, spec.MaxLimit, spec.PageKey, spec.LimitKey);
    std::string order = ValidateOrderBy(ReadText(request, spec.OrderKey), spec.OrderBy);
    if (!spec.TieBreak.empty() && ToLowerAscii(order) != ToLowerAscii(spec.TieBreak))
        order.append(", ").append(spec.TieBreak);
    // Only listed orderings reach here, so the texts stay few.
    const TPageTexts::TTexts& texts = PageTexts().Get(select.Text, order);
    TSqlParams pageParams = params;
    pageParams.push_back({"vx_page_limit", page.Paging.Limit});
    pageParams.push_back({"vx_page_offset", page.Paging.Offset});
    page.Items = ExecuteQuery(TSql{select.Name, texts.Page}, pageParams);
    const auto got = static_cast<int64_t>(page.Items.size());
    // A short page that is not past the end tells the total without counting.
    if (got > 0 && got < page.Paging.Limit) {
        page.Total = page.Paging.Offset + got;
    } else if (got == 0 && page.Paging.Offset == 0) {
        page.Total = 0;
    } else {
        page.Total = CountOf(ExecuteQuery(TSql{select.Name, texts.Count}, params));
    }
    return page;
}

[[noreturn]] void TCommandBase::Refuse(std::string_view message) {
    throw std::runtime_error(std::string(message));
}

std::string_view TCommandBase::SqlStateOf(const std::exception& e) {
    if (const auto* db = dynamic_cast<const TDbError*>(&e)) return db->SqlState();
    return {};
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

TServerResponse TCommandBase::ActionFailed(
    std::string_view prefix,
    std::string_view logAction,
    std::string_view code,
    std::string_view errorLine,
    const std::exception& e
) const {
    if (!errorLine.empty()) Logger().Error(fmt::format("{}{}", errorLine, e.what()));
    LogError(logAction, e);
    TServerResponse r(rsError, fmt::format("{}{}", prefix, e.what()));
    r.Code = std::string(code);
    return r;
}

TServerResponse TCommandBase::UnknownAction(const TUnknownAction& unknown, std::string_view command) {
    if (!unknown.Warning.empty()) Logger().Warning(fmt::format("{}{}", unknown.Warning, command));
    return TServerResponse(rsInvalidCommand, fmt::format("{}{}", unknown.Answer, command));
}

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
std::string CodeOf(const std::exception& e) {
    if (const auto* db = dynamic_cast<const TDbError*>(&e); db && !db->SqlState().empty()) return db->SqlState();
    return ExtractSqlState(e.what());
}
}  // namespace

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

size_t TCommandBase::StatementPlanCount() {
    return Plans().Size();
}

uint64_t TCommandBase::StatementPlansBuilt() {
    return GPlansBuilt.load(std::memory_order_relaxed);
}

namespace {
// "database|key" of every idempotent DDL that has succeeded in this process.
class TEnsuredSet {
public:
    bool Contains(const std::string& k) {
        const std::lock_guard lock(FLock);
        return FDone.contains(k);
    }
    void Add(std::string k) {
        const std::lock_guard lock(FLock);
        FDone.insert(std::move(k));
    }

private:
    std::mutex FLock;  // guards FDone
    std::unordered_set<std::string> FDone;
};

TEnsuredSet& Ensured() {
    static TEnsuredSet set;
    return set;
}
}  // namespace

void TCommandBase::EnsureOnce(std::string_view key, std::string_view sql) {
    // The database this command's statements reach: the session's (or direct mode's) database on the
    // configured server, or on an older session's own server.
    std::string database;
    if (FCurrentToken.empty()) {
        database = FDirectDBName;
    } else if (const TClientInfoPtr info = FSessionManager.GetClientInfo(FCurrentToken)) {
        database = info->DBHost.empty() ? info->DatabaseName
                                        : fmt::format("{}:{}/{}", info->DBHost, info->DBPort, info->DatabaseName);
    }
    const std::string memo = database + "|" + std::string(key);
    if (!database.empty() && Ensured().Contains(memo)) return;
    InTransaction(TAdvisoryKey{key, 0}, [&](TTransaction& tx) { tx.Command(sql); });
    if (!database.empty()) Ensured().Add(memo);
}

TConnectionLease& TCommandBase::BeginTransaction(const std::optional<TAdvisoryKey>& key) {
    TConnectionLease& lease = CommandConnection();
    if (FTransactionDepth == 0) {
        // Nothing has been sent yet, so a connection lost in the pool is simply replaced.
        if (!lease.Conn().CheckAlive()) {
            Logger().Warning("InTransaction: conexão perdida, recriando | server closed the connection unexpectedly");
            FDatabaseManager.RecreateConnection(lease.Info());
        }
        EnsureMetadata(lease.Conn());
        lease.Conn().Exec("BEGIN");
    } else {
        lease.Conn().Exec(fmt::format("SAVEPOINT vx_sp_{}", FTransactionDepth));  // our own name, never input
    }
    ++FTransactionDepth;
    if (key) {
        try {
            lease.Conn().Exec(
                "SELECT pg_advisory_xact_lock(hashtext($1), $2)",
                {TPgParam{std::string(key->Table), pgoid::kText}, TPgParam{std::to_string(key->Key), pgoid::kInt4}}
            );
        } catch (...) {
            RollbackTransaction();
            throw;
        }
    }
    return lease;
}

void TCommandBase::CommitTransaction() {
    TPgConnection& conn = FLease.Conn();
    if (FTransactionDepth > 1) {
        conn.Exec(fmt::format("RELEASE SAVEPOINT vx_sp_{}", FTransactionDepth - 1));
        --FTransactionDepth;
        return;
    }
    FTransactionDepth = 0;  // a failed COMMIT leaves no transaction either
    conn.Exec("COMMIT");
}

void TCommandBase::RollbackTransaction() noexcept {
    if (FTransactionDepth == 0) return;
    const int depth = FTransactionDepth--;
    if (!FLease || !FLease.Conn().IsConnected() || !FLease.Conn().InTransaction()) {
        FTransactionDepth = 0;  // the connection and its transaction are gone
        return;
    }
    if (depth > 1) {
        try {
            const std::string name = fmt::format("vx_sp_{}", depth - 1);
            FLease.Conn().Exec("ROLLBACK TO SAVEPOINT " + name);
            FLease.Conn().Exec("RELEASE SAVEPOINT " + name);
            return;
        } catch (const std::exception& e) {
            Logger().Warning(std::string("InTransaction: rollback do savepoint falhou | ") + e.what());
        }
        FTransactionDepth = 0;  // the whole transaction goes instead
    }
    if (!FLease.Conn().Rollback()) Logger().Warning("InTransaction: rollback falhou (a conexão será descartada)");
}

void TCommandBase::ValidateRequired(std::string_view value, std::string_view fieldName) const {
    if (!TrimCopy(value).empty()) return;
    Logger().Error(fmt::format("ValidateRequired falhou para campo: {}", fieldName));
    throw std::invalid_argument(fmt::format("Campo \"{}\" é obrigatório", fieldName));
}

std::string TCommandBase::ValidateOrderBy(std::string_view orderBy, std::span<const std::string_view> allowedFields)
    const {
    const std::string wanted = ToLowerAscii(TrimCopy(orderBy));
    if (wanted.empty() && !allowedFields.empty()) return std::string(allowedFields.front());
    for (const std::string_view f : allowedFields)
        if (!wanted.empty() && ToLowerAscii(f) == wanted) return std::string(f);
    Logger().Error(fmt::format("ValidateOrderBy: campo de ordenação não permitido: {}", orderBy));
    throw std::invalid_argument(fmt::format("Campo de ordenação \"{}\" não é permitido", orderBy));
}

TSqlValue TCommandBase::GuardParam(
    std::string_view table, std::string_view column, std::string_view value, std::string_view schema
) const {
    if (GMetadata && GMetadata->Loaded())
        if (const TColumnMeta* col = GMetadata->GetColumn(schema, table, column))
            return TTypeConverter::Convert(value, col->DataType);
    return TSqlValue(value);
}

void TCommandBase::LogAudit(std::string_view action, const ordered_json& /*params*/) const {
    Logger().Infof("[AUDIT] {} | User: {} | Action: {}", FormatTimeOfDay(SystemNow()), FCurrentUserID, action);
}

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

const std::vector<int>& TCommandBase::ReachableCompanies() {
    if (!FReachable) {
        std::vector<int> codes;
        if (FCurrentUserID > 0) {
            const ordered_json rows = ExecuteQuery(kSqlEmpresasAlcancaveis, {{"user", FCurrentUserID}});
            for (const ordered_json& r : rows) codes.push_back(r.at("cod").get<int>());
        }
        FReachable = std::move(codes);
    }
    return *FReachable;
}

bool TCommandBase::IsCompanyReachable(int codemp) {
    const std::vector<int>& codes = ReachableCompanies();
    return std::find(codes.begin(), codes.end(), codemp) != codes.end();
}

TSqlValue TCommandBase::ReachableCompaniesParam() {
    return TSqlValue(fmt::format("{{{}}}", fmt::join(ReachableCompanies(), ",")));
}

void TCommandBase::CheckCompanyScope(int codemp) {
    if (!IsCompanyReachable(codemp)) throw std::runtime_error(std::string(kSemAcessoEmpresa));
}

int TCommandBase::ReadCodEmp(const ordered_json& params) {
    const int codemp = ReadInt(params, "codemp", FCurrentCompanyID);
    if (codemp != FCurrentCompanyID) CheckCompanyScope(codemp);
    return codemp;
}

TServerResponse TCommandBase::Ok(std::string message, ordered_json data) {
    return TServerResponse(rsSuccess, std::move(message), std::move(data));
}

TServerResponse TCommandBase::Fail(std::string message, TRequestStatus status) {
    return TServerResponse(status, std::move(message));
}

std::string_view TCommandBase::ReachableCompaniesSql() {
    return kSqlEmpresasAlcancaveis;
}
