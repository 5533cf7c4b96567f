#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "uCommandResult.hpp"
#include "uDatabaseManager.hpp"
#include "uSqlValue.hpp"
#include "uplatform.hpp"
#include "uservertypes.hpp"

class TClientSessionManager;
class TCommandBase;

inline constexpr std::string_view kComandoNaoReconhecido = "Comando não reconhecido: ";

// Serialises writers of one numbering sequence: pg_advisory_xact_lock(hashtext(Table), Key).
struct TAdvisoryKey {
    std::string_view Table;
    int Key = 0;
};

// Page, size and offset of a listing; the offset is 64-bit so a huge page number cannot wrap.
struct TPaging {
    int64_t Page = 1;
    int64_t Limit = 0;
    int64_t Offset = 0;
};

// One action of a family's table: checked in table order, first match wins.
template <typename T>
struct TAction {
    std::string_view Name;  // lower-case
    TServerResponse (T::*Handler)(const ordered_json&);
    std::string_view ErrorPrefix;  // answered before the exception's message
    std::string_view LogAction;    // action name of the error line
    std::string_view Code = {};    // answer code on failure, if any
};

// Statements of one transaction on one borrowed connection (see TCommandBase::InTransaction).
class TTransaction {
public:
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    ordered_json Query(std::string_view sql, const TSqlParams& params = {});
    int Command(std::string_view sql, const TSqlParams& params = {});
    // First column of the first row; null without a row.
    ordered_json ScalarJson(std::string_view sql, const TSqlParams& params = {});
    // A typed scalar; NULL or no row raises, since it would otherwise be read as 0 or "".
    template <typename T>
    T Scalar(std::string_view sql, const TSqlParams& params = {}) {
        const ordered_json v = ScalarJson(sql, params);
        if (v.is_null()) throw std::runtime_error("Valor nulo onde um valor era esperado");
        return v.get<T>();
    }

private:
    friend class TCommandBase;
    explicit TTransaction(TConnectionLease& lease) : FLease(lease) {}
    TConnectionLease& FLease;
};

// Base of every command family: the session's identity, SQL helpers over the pool, parameter readers,
// validation, company scope, logging and the action dispatch.
class TCommandBase {
public:
    TCommandBase(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
    virtual ~TCommandBase() = default;
    TCommandBase(const TCommandBase&) = delete;
    TCommandBase& operator=(const TCommandBase&) = delete;

    virtual TServerResponse Execute(std::string_view command, const ordered_json& params) = 0;

    // SQL with ":name" parameters; every value is bound. Each call borrows a connection and gives it back.
    ordered_json ExecuteQuery(std::string_view sql, const TSqlParams& params = {});
    int ExecuteCommand(std::string_view sql, const TSqlParams& params = {});
    // First column of the first row; null without a row.
    ordered_json ExecuteScalar(std::string_view sql, const TSqlParams& params = {});
    ordered_json RunQuery(std::string_view sql, const TSqlParams& params = {}) { return ExecuteQuery(sql, params); }
    void RunCommand(std::string_view sql, const TSqlParams& params = {}) { ExecuteCommand(sql, params); }
    // Never raise; the code is the SQLSTATE the server sent ("UNKNOWN" when there is none).
    TSqlQueryResult SafeExecuteQuery(std::string_view sql, const TSqlParams& params = {});
    TSqlCommandResult SafeExecuteCommand(std::string_view sql, const TSqlParams& params = {});

    // Runs body(TTransaction&) inside one transaction on one connection, optionally under an advisory lock:
    // commits when body returns, rolls back and rethrows when it raises.
    template <typename F>
    auto InTransaction(F&& body) {
        return InTransaction(std::nullopt, std::forward<F>(body));
    }
    template <typename F>
    auto InTransaction(std::optional<TAdvisoryKey> key, F&& body) {
        TConnectionLease lease = BeginTransaction(key);
        TTransaction tx(lease);
        try {
            if constexpr (std::is_void_v<decltype(body(tx))>) {
                body(tx);
                CommitTransaction(lease);
            } else {
                auto result = body(tx);
                CommitTransaction(lease);
                return result;
            }
        } catch (...) {
            RollbackTransaction(lease);
            throw;
        }
    }

    // Idempotent DDL (ADD COLUMN IF NOT EXISTS, CREATE TABLE IF NOT EXISTS) run once per database per server
    // process and remembered only after it succeeds: ALTER TABLE locks the table even when it changes nothing.
    // Runs under an advisory lock on the key, since two concurrent CREATE TABLE IF NOT EXISTS can collide.
    // The key is a fixed name chosen in code.
    void EnsureOnce(std::string_view key, std::string_view sql);

    // Lenient integer: a JSON number, or a string holding an integer; anything else the default.
    static int GetIntField(const ordered_json& params, std::string_view fieldName, int defaultValue);
    // Strict readers: a value only from its own JSON type; missing, null or another type gives the default.
    // Texts are trimmed only when asked (where the action's rules say so).
    static std::string ReadText(
        const ordered_json& params, std::string_view key, std::string_view defaultValue = {}, bool trim = false
    );
    static int ReadInt(const ordered_json& params, std::string_view key, int defaultValue = 0);
    static int64_t ReadInt64(const ordered_json& params, std::string_view key, int64_t defaultValue = 0);
    static bool ReadBool(const ordered_json& params, std::string_view key, bool defaultValue = false);
    static double ReadDecimal(const ordered_json& params, std::string_view key, double defaultValue = 0);
    // Page (from 1) and size (clamped to 1..maxLimit) of a listing.
    static TPaging ReadPaging(
        const ordered_json& params,
        int64_t defaultLimit,
        int64_t maxLimit,
        std::string_view pageKey = "pagina",
        std::string_view limitKey = "limite"
    );

    // Raises 'Campo "x" é obrigatório' for a blank value.
    void ValidateRequired(std::string_view value, std::string_view fieldName) const;
    // The allowed name matching the request (trimmed, any case); a blank request gives the first allowed name,
    // the family's default. Anything else raises, so only listed names ever reach the SQL.
    std::string ValidateOrderBy(std::string_view orderBy, std::span<const std::string_view> allowedFields) const;
    // A text parameter typed by its column's type when the schema metadata knows the column.
    TSqlValue GuardParam(
        std::string_view table, std::string_view column, std::string_view value, std::string_view schema = "public"
    ) const;

    void LogAudit(std::string_view action, const ordered_json& params) const;
    void LogError(std::string_view action, const std::exception& e) const;

    // Direct mode (no token): the command names the client id, database and role itself.
    void SetDirectCredentials(std::string clientID, std::string dbName, std::string dbUser);
    void ClearDirectCredentials();
    // The connection for this command, or an empty lease (the reason is logged).
    TConnectionLease GetConnection();
    static bool IsConnectionLostError(std::string_view message);

    // Companies the session's user may enter: explicit active grants plus companies of the same group
    // (public.empresa.idcliente > 0) without a revoking row. Read once per command object.
    const std::vector<int>& ReachableCompanies();
    // The rule itself: a query of the company codes the user ":user" may enter, for statements that need it
    // before the session is bound (the login).
    static std::string_view ReachableCompaniesSql();
    bool IsCompanyReachable(int codemp);
    // The reachable companies as one bound value, for writes limited by key:
    // "... WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))".
    TSqlValue ReachableCompaniesParam();
    // Raises "Usuário não possui acesso à empresa selecionada" for a company outside the session's reach.
    void CheckCompanyScope(int codemp);

    static TServerResponse Ok(std::string message, ordered_json data = ordered_json::object());
    static TServerResponse Fail(std::string message, TRequestStatus status = rsError);

    const std::string& CurrentToken() const { return FCurrentToken; }
    void SetCurrentToken(std::string token) { FCurrentToken = std::move(token); }
    int CurrentUserID() const { return FCurrentUserID; }
    int CurrentCompanyID() const { return FCurrentCompanyID; }
    const std::string& CurrentClientID() const { return FCurrentClientID; }
    TClientSessionManager& SessionManager() const { return FSessionManager; }
    TDatabaseManager& DatabaseManager() const { return FDatabaseManager; }

protected:
    // Lower-cases the command, runs the first matching action and answers its failures with the action's
    // prefix and the exception's message; an unlisted action answers rsInvalidCommand.
    template <typename T, size_t N>
    TServerResponse Dispatch(
        const TAction<T> (&actions)[N],
        std::string_view command,
        const ordered_json& params,
        std::string_view unknownPrefix = kComandoNaoReconhecido
    ) {
        const std::string lower = ToLowerAscii(command);
        for (const TAction<T>& a : actions) {
            if (lower != a.Name) continue;
            try {
                return (static_cast<T*>(this)->*a.Handler)(params);
            } catch (const std::exception& e) {
                LogError(a.LogAction, e);
                TServerResponse r(rsError, std::string(a.ErrorPrefix) + e.what());
                r.Code = std::string(a.Code);
                return r;
            }
        }
        return TServerResponse(rsInvalidCommand, std::string(unknownPrefix) + std::string(command));
    }

private:
    enum class TStatementKind { skQuery, skCommand };
    TPgResultSet RunStatement(TStatementKind kind, std::string_view sql, const TSqlParams& params);
    TConnectionLease BeginTransaction(const std::optional<TAdvisoryKey>& key);
    static void CommitTransaction(TConnectionLease& lease);
    static void RollbackTransaction(TConnectionLease& lease) noexcept;

    TClientSessionManager& FSessionManager;
    TDatabaseManager& FDatabaseManager;
    std::string FCurrentToken;
    int FCurrentUserID = 0;
    int FCurrentCompanyID = 0;
    std::string FCurrentClientID;
    std::string FDirectClientID;
    std::string FDirectDBName;
    std::string FDirectDBUser;
    std::optional<std::vector<int>> FReachable;
};

// Rows of a result as JSON objects, typed by column type (dates as "yyyy-mm-dd hh:nn:ss", NULL as null).
ordered_json ResultToJson(const TPgResultSet& rs);
