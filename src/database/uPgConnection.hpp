#pragma once

#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/uStatementCancel.hpp"

// Our small RAII layer over libpq. Only this unit and the pool see libpq's own header.
struct pg_conn;
struct pg_result;

struct TPgConnClose {
    void operator()(pg_conn* c) const noexcept;
};
struct TPgResultClear {
    void operator()(pg_result* r) const noexcept;
};
using TPgConn = std::unique_ptr<pg_conn, TPgConnClose>;
using TPgResult = std::unique_ptr<pg_result, TPgResultClear>;

// The server's diagnostic fields of a failed statement (empty where it sent none).
struct TDbDiag {
    std::string Primary;
    std::string Detail;
    std::string Context;
    std::string Schema;
    std::string Table;
    std::string Column;
    std::string Constraint;
};

// Every database failure. SqlState is libpq's diagnostic field (empty when there is none). As libpq raises it,
// what() is the server's own text, for the log only; the statement layer raises it again in our words.
class TDbError : public std::runtime_error {
public:
    TDbError(
        const std::string& message,
        std::string sqlState,
        bool connectionLost,
        bool mayHaveRun,
        TDbDiag diag = {},
        bool ourWords = false
    )
        : std::runtime_error(message),
          FSqlState(std::move(sqlState)),
          FConnectionLost(connectionLost),
          FMayHaveRun(mayHaveRun),
          FOurWords(ourWords),
          FDiag(std::move(diag)) {}
    const std::string& SqlState() const { return FSqlState; }
    // The connection is unusable after this error.
    bool ConnectionLost() const { return FConnectionLost; }
    // The statement may have reached the server (so running it again is not harmless).
    bool MayHaveRun() const { return FMayHaveRun; }
    // what() is an answer in the server's own words, not the database's text.
    bool InOurWords() const { return FOurWords; }
    const TDbDiag& Diag() const { return FDiag; }

private:
    std::string FSqlState;
    bool FConnectionLost;
    bool FMayHaveRun;
    bool FOurWords;
    TDbDiag FDiag;
};

// A bound value: text form, or SQL NULL. TypeOid 0 lets the server infer the type.
struct TPgParam {
    std::optional<std::string> Text;
    unsigned TypeOid = 0;
};

// Well-known type oids, so callers can bind and read without libpq's catalog header.
namespace pgoid {
inline constexpr unsigned kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
                          kJson = 114, kFloat4 = 700, kFloat8 = 701, kMoney = 790, kBpchar = 1042, kVarchar = 1043,
                          kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184, kTimeTz = 1266,
                          kNumeric = 1700, kUuid = 2950, kJsonb = 3802;
}

class TPgResultSet {
public:
    TPgResultSet() = default;
    explicit TPgResultSet(TPgResult r) : FResult(std::move(r)) {}
    int Rows() const;
    int Cols() const;
    std::string_view ColumnName(int col) const;
    unsigned ColumnType(int col) const;
    bool IsNull(int row, int col) const;
    std::string_view Value(int row, int col) const;
    // Rows affected by a command (0 when the statement reports none).
    long long AffectedRows() const;

private:
    TPgResult FResult;
};

struct TPgConnectParams {
    std::string Host;
    int Port = 5432;
    std::string Database;
    std::string User;
    std::string Password;
    int ConnectTimeoutSec = 10;
    int StatementTimeoutSec = 0;  // the session's statement_timeout; 0 = none
};

class TPgConnection {
public:
    // Opens a connection with expand_dbname = 0, UTF8, keep-alives; throws TDbError on failure.
    static std::unique_ptr<TPgConnection> Connect(const TPgConnectParams& params);

    // Statements run on a request's thread can be cancelled by its connection's going away (TRequestCancel).
    // Runs one statement with $n placeholders; every value is bound, never spliced.
    TPgResultSet Exec(const std::string& sql, const std::vector<TPgParam>& params = {});
    // The same for the code's own SQL: each text is prepared once per connection and then only executed, which
    // spares the server a parse and a plan per call. Never for SQL that a request supplies (unbounded texts).
    TPgResultSet ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params = {});
    // A statement without parameters through the simple protocol (several statements allowed).
    void ExecScript(const std::string& sql);
    // Ends the transaction under way. The database runs deferred triggers here without the session's
    // statement_timeout, so the COMMIT gets that much wall time itself (and a little more): past it the statement is
    // cancelled, the link shut and a time-out raised (SQLSTATE 57014), with the outcome unknown.
    void Commit();

    bool IsConnected() const;
    // Reads what the server sent while the connection sat idle; false when it closed meanwhile (for example
    // the backend was terminated), which shows a statement sent now would be lost before it could run.
    bool CheckAlive() noexcept;
    bool InTransaction() const;
    // Rolls back an open transaction; false when the connection failed meanwhile.
    bool Rollback() noexcept;
    // Returns the session to how it was opened (settings, LISTENs, prepared statements, temporary tables,
    // advisory locks); false when it could not (in a transaction, or the connection failed).
    bool DiscardSession() noexcept;
    int BackendPid() const;
    pg_conn* Raw() const { return FConn.get(); }

    // Beyond it, the least recently used statement is deallocated to make room.
    static constexpr size_t kMaxPrepared = 256;
    size_t PreparedCount() const { return FPrepared.size(); }

    // Whether the connection's role (or one it is a member of) can administer the cluster, bypass row security,
    // create roles or databases, or run programs and reach files on the database server. Asked once per
    // connection: its role does not change while it lives.
    bool PrivilegedRole();

private:
    TPgConnection(TPgConn conn, TPgCancel cancel, int statementTimeoutSec)
        : FConn(std::move(conn)), FCancel(std::move(cancel)), FStatementTimeoutSec(statementTimeoutSec) {}
    TPgConn FConn;
    TPgCancel FCancel;             // how another thread cancels the statement under way (null: it cannot)
    int FStatementTimeoutSec = 0;  // the session's statement_timeout set at connect; 0 = none
    struct TPrepared {
        std::string Name;
        std::list<const std::string*>::iterator Use;  // its place in FUseOrder
    };
    void Forget(std::unordered_map<std::string, TPrepared>::iterator it, bool deallocate) noexcept;

    std::unordered_map<std::string, TPrepared> FPrepared;  // parameter types + SQL text -> statement
    std::list<const std::string*> FUseOrder;               // keys of FPrepared, most recently used first
    int FPreparedSerial = 0;
    std::optional<bool> FPrivilegedRole;
};

// Who ends a backend whose statement ran past the server's deadline and would not stop. Role: a role of the database
// server that the tenant roles cannot signal (a member of pg_signal_backend), logging in to Database on the backend's
// own server, so no statement can end its terminator first. Empty Role: the backend's own role, which such a
// statement can defeat. Set at start-up, before requests run.
struct TBackendTerminator {
    std::string Role;
    std::string Password;
    std::string Database = "postgres";
};
void SetBackendTerminator(const TBackendTerminator& terminator);
