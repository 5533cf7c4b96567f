#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "commands/uBoundedLockWaits.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uCommandBaseDetail.hpp"
#include "commands/uListLines.hpp"
#include "core/uClientSession.hpp"
#include "core/uDebugLogger.hpp"
#include "core/ulogger.hpp"

// Transactions (and their savepoints and advisory locks), idempotent DDL once per database, and the company scope.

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

// Companies whose rows a write of the session may name: the session's company and the companies of its group
// (idcliente > 0) but those the user is revoked from, whose rows he may not read either. The user's grants to other
// groups never widen it.
constexpr std::string_view kSqlEmpresasReferenciaveis = R"sql(
SELECT CAST(:codemp AS integer) AS cod
 UNION
SELECT e.cod
  FROM public.empresa e
 WHERE e.idcliente > 0 AND e.idcliente = (SELECT s.idcliente FROM public.empresa s WHERE s.cod = :codemp)
   AND NOT EXISTS (SELECT 1 FROM usuario.acesso_empresa a
                    WHERE a.cod_user = :user AND a.cod_empresa = e.cod AND a.status IS NOT TRUE)
 ORDER BY cod
)sql";

// A company and the companies of its group (idcliente > 0).
constexpr std::string_view kSqlGrupoDaEmpresa = R"sql(
SELECT e.cod
  FROM public.empresa e
 WHERE e.cod = :codemp
    OR (e.idcliente > 0 AND e.idcliente = (SELECT s.idcliente FROM public.empresa s WHERE s.cod = :codemp))
 ORDER BY e.cod
)sql";

constexpr std::string_view kSemAcessoEmpresa = "Usuário não possui acesso à empresa selecionada";

using namespace vxbase;

TPgResultSet ExecInTransaction(TConnectionLease& lease, const TSql& sql, const TSqlParams& params, bool command) {
    const char* op = command ? "ExecuteCommand" : "ExecuteQuery";
    Logger().Debugf("{} iniciado", op);
    Logger().Debugf("SQL: {}", sql.Text);
    DebugLogger().SetSQL(sql.Text);
    std::shared_ptr<const TStatementPlan> planned;
    std::vector<TPgParam> values;
    try {
        planned = PlanOf(sql.Text);
        values = Bind(*planned, params, command);
        NoteLastQuery(lease.Info(), sql.Text);
        const uint64_t t0 = TickMs();
        TPgResultSet rs = lease.Conn().ExecPrepared(planned->Sql, values);
        NoteSuccess(sql, rs, command, t0);
        return rs;
    } catch (const TDbError& e) {
        DebugLogger().SetError(e.what(), "");
        LogFailure(op, sql, e);
        throw DescribeDbError(e, BoundOf(planned.get(), values));
    } catch (const std::exception& e) {
        DebugLogger().SetError(e.what(), "");
        LogFailure(op, sql, e);
        throw;
    }
}
}  // namespace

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
    std::shared_ptr<std::timed_mutex> TurnOf(const std::string& k) {
        const std::lock_guard lock(FLock);
        std::shared_ptr<std::timed_mutex>& turn = FTurns[k];
        if (!turn) turn = std::make_shared<std::timed_mutex>();
        return turn;
    }

private:
    std::mutex FLock;  // guards FDone and FTurns
    std::unordered_set<std::string> FDone;
    std::unordered_map<std::string, std::shared_ptr<std::timed_mutex>> FTurns;
};

TEnsuredSet& Ensured() {
    static TEnsuredSet set;
    return set;
}
}  // namespace

void TCommandBase::EnsureOnce(std::string_view key, std::string_view sql) {
    const std::string database = CurrentTenant();
    const std::string memo = database + "|" + std::string(key);
    if (database.empty()) {
        InTransaction(TAdvisoryKey{key, 0}, [&](TTransaction& tx) { tx.Command(sql); });
        return;
    }
    if (Ensured().Contains(memo)) return;
    // The first requests of a database after a start arrive together: one of this process runs the DDL and the
    // others wait for it here and find it done, instead of queueing on its advisory lock past the bounded lock
    // wait and failing. A turn held too long (its DDL waiting on a long transaction) is given up, as before.
    const std::shared_ptr<std::timed_mutex> turn = Ensured().TurnOf(memo);
    std::unique_lock<std::timed_mutex> held(*turn, std::defer_lock);
    if (held.try_lock_for(std::chrono::seconds(15)) && Ensured().Contains(memo)) return;
    InTransaction(TAdvisoryKey{key, 0}, [&](TTransaction& tx) { tx.Command(sql); });
    Ensured().Add(memo);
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
    try {
        // Before the key: a turn another request holds (its numbering, its write of the same record) is waited for
        // as a row it holds is, and past the bound the command is answered busy, not held for as long as the other
        // runs. Local to the transaction: the pooled connection's next borrower waits as it is told.
        if (FTransactionDepth == 1 && TBoundedLockWaits::Active())
            lease.Conn().Exec(fmt::format("SET LOCAL lock_timeout = '{}ms'", SessionLockWait().count()));
        if (key)
            lease.Conn().Exec(
                "SELECT pg_advisory_xact_lock(hashtext($1), $2)",
                {TPgParam{std::string(key->Table), pgoid::kText}, TPgParam{std::to_string(key->Key), pgoid::kInt4}}
            );
    } catch (...) {
        RollbackTransaction();
        throw;
    }
    return lease;
}

void TCommandBase::CommitTransaction() {
    TPgConnection& conn = FLease->Conn();
    if (FTransactionDepth > 1) {
        conn.Exec(fmt::format("RELEASE SAVEPOINT vx_sp_{}", FTransactionDepth - 1));
        --FTransactionDepth;
        return;
    }
    FTransactionDepth = 0;  // a failed COMMIT leaves no transaction either
    conn.Commit();
}

void TCommandBase::RollbackTransaction() noexcept {
    if (FTransactionDepth == 0) return;
    const int depth = FTransactionDepth--;
    if (!FLease || !*FLease || !FLease->Conn().IsConnected() || !FLease->Conn().InTransaction()) {
        FTransactionDepth = 0;  // the connection and its transaction are gone
        return;
    }
    if (depth > 1) {
        try {
            const std::string name = fmt::format("vx_sp_{}", depth - 1);
            FLease->Conn().Exec("ROLLBACK TO SAVEPOINT " + name);
            FLease->Conn().Exec("RELEASE SAVEPOINT " + name);
            return;
        } catch (const std::exception& e) {
            Logger().Warning(std::string("InTransaction: rollback do savepoint falhou | ") + e.what());
        }
        FTransactionDepth = 0;  // the whole transaction goes instead
    }
    if (!FLease->Conn().Rollback()) Logger().Warning("InTransaction: rollback falhou (a conexão será descartada)");
}

namespace {
// The "cod" column of every row.
std::vector<int> Codigos(const ordered_json& rows) {
    std::vector<int> codes;
    for (const ordered_json& r : rows) codes.push_back(r.at("cod").get<int>());
    return codes;
}
}  // namespace

const std::vector<int>& TCommandBase::ReachableCompanies() {
    if (!FReachable)
        FReachable = FCurrentUserID > 0 ? Codigos(ExecuteQuery(kSqlEmpresasAlcancaveis, {{"user", FCurrentUserID}}))
                                        : std::vector<int>();
    return *FReachable;
}

const std::vector<int>& TCommandBase::ReferenceCompanies() {
    if (!FReferenceable)
        FReferenceable = FCurrentCompanyID > 0
                             ? Codigos(ExecuteQuery(
                                   kSqlEmpresasReferenciaveis, {{"codemp", FCurrentCompanyID}, {"user", FCurrentUserID}}
                               ))
                             : std::vector<int>();
    return *FReferenceable;
}

TSqlValue TCommandBase::ReferenceCompaniesParam() {
    return IntArrayParam(ReferenceCompanies());
}

bool TCommandBase::IsCompanyReachable(int codemp) {
    const std::vector<int>& codes = ReachableCompanies();
    return std::find(codes.begin(), codes.end(), codemp) != codes.end();
}

TSqlValue TCommandBase::ReachableCompaniesParam() {
    return IntArrayParam(ReachableCompanies());
}

TSqlValue TCommandBase::WritableCompaniesParam() {
    const std::vector<int>& grupo = ReferenceCompanies();
    std::vector<int> codes;
    for (const int codemp : ReachableCompanies())
        if (std::find(grupo.begin(), grupo.end(), codemp) != grupo.end()) codes.push_back(codemp);
    return IntArrayParam(codes);
}

TSqlValue TCommandBase::CompanyGroupParam(int codemp) {
    std::vector<int> codes;
    for (const int cod : Codigos(ExecuteQuery(kSqlGrupoDaEmpresa, {{"codemp", codemp}})))
        if (IsCompanyReachable(cod)) codes.push_back(cod);
    return IntArrayParam(codes);
}

TSqlValue TCommandBase::IntArrayParam(std::span<const int> values) {
    return TSqlValue(fmt::format("{{{}}}", fmt::join(values, ",")));
}

TSqlValue TCommandBase::IntArrayParam(std::span<const int64_t> values) {
    return TSqlValue(fmt::format("{{{}}}", fmt::join(values, ",")));
}

TSqlValue TCommandBase::TextArrayParam(std::span<const std::string> values) {
    // Every element quoted, so a text such as NULL or one with a comma or a brace stays that text.
    std::string literal = "{";
    for (const std::string& v : values) {
        if (literal.size() > 1) literal += ',';
        literal += '"';
        for (const char c : v) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return TSqlValue(literal + '}');
}

namespace {
void CheckListSizeWithin(std::string_view key, size_t count, size_t maxItems) {
    if (count > maxItems)
        throw std::invalid_argument(fmt::format("Lista \"{}\" excede o máximo de {} itens", key, maxItems));
}
}  // namespace

void TCommandBase::CheckListSize(std::string_view key, size_t count) {
    CheckListSizeWithin(key, count, kMaxListItems);
}

const ordered_json* ReadLines(const ordered_json& params, std::string_view key, size_t maxItems) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    if (it == params.end() || !it->is_array()) return nullptr;
    CheckListSizeWithin(key, it->size(), maxItems);
    return &*it;
}

void CheckRoomForLine(TTransaction& tx, const TSql& countSql, const TSqlParams& params) {
    if (TCommandBase::ValueInt64(tx.ScalarJson(countSql, params)) >= static_cast<int64_t>(kMaxLinhas))
        throw std::invalid_argument(fmt::format("Documento excede o máximo de {} itens", kMaxLinhas));
}

const ordered_json* ReadObjectLines(
    const ordered_json& params, std::string_view key, std::string_view required, size_t maxItems
) {
    const ordered_json* lines = ReadLines(params, key, maxItems);
    if (!lines) return nullptr;
    size_t n = 0;
    for (const ordered_json& line : *lines) {
        ++n;
        if (!line.is_object()) throw std::invalid_argument(fmt::format("Item {} de \"{}\" não é um objeto", n, key));
        if (!required.empty() && !line.contains(required))
            throw std::invalid_argument(fmt::format("Item {} de \"{}\" sem \"{}\"", n, key, required));
    }
    return lines;
}

std::vector<std::string> TCommandBase::ReadTextList(const ordered_json& params, std::string_view key) {
    std::vector<std::string> values;
    const auto it = params.is_object() ? params.find(key) : params.end();
    if (it == params.end() || !it->is_array()) return values;
    CheckListSize(key, it->size());
    values.reserve(it->size());
    for (const ordered_json& e : *it) {
        if (!e.is_string() || e.get_ref<const std::string&>().find('\0') != std::string::npos)
            throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", key));
        values.push_back(e.get<std::string>());
    }
    return values;
}

// A request may name another company it reaches. What its write names by id must then be a row both that company's
// group and the session's may reach: the same group's as before, or of another group only a shared row, so a grant
// to another group never mixes the two groups' rows in one write, whichever company's row the handler writes.
void TCommandBase::CheckCompanyScope(int codemp) {
    if (!IsCompanyReachable(codemp)) throw std::runtime_error(std::string(kSemAcessoEmpresa));
    FReferenceable.reset();  // the session's group
    if (codemp == FCurrentCompanyID) return;
    const std::vector<int>& grupo = ReferenceCompanies();
    if (std::find(grupo.begin(), grupo.end(), codemp) == grupo.end()) FReferenceable = std::vector<int>();
}

int TCommandBase::ReadCodEmp(const ordered_json& params) {
    const int codemp = ReadCompanyCode(params, "codemp", FCurrentCompanyID);
    if (codemp != FCurrentCompanyID)
        CheckCompanyScope(codemp);
    else
        FReferenceable.reset();
    return codemp;
}

void CheckWritableCompany(TCommandBase& cmd, int codemp) {
    // The session's own company is the one its login decided, as ReadCodEmp takes it; reading it also sets
    // ReferenceCompanies back to the session's group, which an earlier check of another group's company narrows.
    cmd.ReadCodEmp(ordered_json::object());
    if (codemp == cmd.CurrentCompanyID()) return;
    const std::vector<int>& grupo = cmd.ReferenceCompanies();
    if (std::find(grupo.begin(), grupo.end(), codemp) == grupo.end() || !cmd.IsCompanyReachable(codemp))
        throw std::runtime_error(std::string(kSemAcessoEmpresa));
    cmd.CheckCompanyScope(codemp);
}

int ReadWritableCodEmp(TCommandBase& cmd, const ordered_json& params, std::string_view key) {
    const int codemp = ReadCompanyCode(params, key, cmd.CurrentCompanyID());
    CheckWritableCompany(cmd, codemp);
    return codemp;
}

void RefuseUnreachableCompany(TCommandBase& cmd, const ordered_json& params, std::string_view key) {
    const int codemp = ReadCompanyCode(params, key, cmd.CurrentCompanyID());
    if (codemp != cmd.CurrentCompanyID() && !cmd.IsCompanyReachable(codemp))
        throw std::runtime_error(std::string(kSemAcessoEmpresa));
}

void RefuseUnwritableCompany(TCommandBase& cmd, const ordered_json& params, std::string_view key) {
    const int codemp = ReadCompanyCode(params, key, cmd.CurrentCompanyID());
    if (codemp != cmd.CurrentCompanyID()) CheckWritableCompany(cmd, codemp);
}

std::vector<int> TCommandBase::ReadIdList(const ordered_json& params, std::string_view key) {
    const std::string text = ReadText(params, key);
    std::vector<int> ids;
    size_t pos = 0;
    // One pass, nothing copied per item: a text of 4 MiB of bare commas is read as fast as it is sent.
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        std::string_view item = std::string_view(text).substr(pos, comma - pos);
        pos = comma + 1;
        while (!item.empty() && static_cast<unsigned char>(item.front()) <= ' ') item.remove_prefix(1);  // as TrimCopy
        while (!item.empty() && static_cast<unsigned char>(item.back()) <= ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        int id = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
        if (ec != std::errc() || end != item.data() + item.size() || item.front() == '-')
            throw std::runtime_error(
                fmt::format("Lista de ids inválida em \"{}\": use números inteiros separados por vírgula", key)
            );
        ids.push_back(id);
        CheckListSize(key, ids.size());
    }
    return ids;
}

std::string_view TCommandBase::ReachableCompaniesSql() {
    return kSqlEmpresasAlcancaveis;
}
