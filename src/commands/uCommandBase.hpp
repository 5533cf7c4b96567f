#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/uCommandResult.hpp"
#include "commands/uCompanyRefs.hpp"
#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"
#include "database/uSqlValue.hpp"

// The pool and the libpq wrapper stay out of every family's includes.
class TClientSessionManager;
struct TClientInfo;
class TCommandBase;
class TConnectionLease;
class TDatabaseManager;
class TPgResultSet;

inline constexpr std::string_view kComandoNaoReconhecido = "Comando não reconhecido: ";

// A statement of the code: a name for log lines and errors, and its text with ":name" parameters. Both refer to
// static storage. The rewrite to "$n", the read-only test and the parameter names are worked out once per text.
struct TSql {
    std::string_view Name;
    std::string_view Text;
};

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

// The width of the column a text is written to (varchar(n): characters, not bytes), stated beside the statement.
struct TTextWidth {
    size_t Chars = 0;
};

// The precision and scale of the numeric(p, s) column a decimal is written to, stated beside the statement.
struct TNumericWidth {
    int Precision = 0;
    int Scale = 0;
};

// What an amount may be once rounded to its column's scale (ReadAmount).
enum class TAmountRule {
    arAny,
    arNotNegative,
    arPositive,
    arNonZero,  // signed, as a bank transaction is, but never zero
};

// One action of a family's table: checked in table order, first match wins. The table is the family's only error
// boundary: a handler throws, Dispatch logs and answers with the row's prefix.
template <typename T>
struct TAction {
    std::string_view Name;  // lower-case
    TServerResponse (T::*Handler)(const ordered_json&);
    std::string_view ErrorPrefix;     // answered before the exception's message
    std::string_view LogAction = {};  // action name of the error and audit lines; empty: Name
    std::string_view Code = {};       // answer code on failure, if any
    std::string_view ErrorLine = {};  // if set, an Error line of this text and the message, before LogError's
    bool Audit = false;               // an [AUDIT] line after a successful answer
    // After a failure was logged and answered: the request and the answer's message (a record kept elsewhere).
    // Its own failures are logged and never change the answer.
    void (T::*OnFailure)(const ordered_json& params, const std::string& message) = nullptr;
};

// What Dispatch does with an action its table lacks: a Warning of this text and the command (none when empty),
// and the answer's prefix and status.
struct TUnknownAction {
    std::string_view Warning;
    std::string_view Answer = kComandoNaoReconhecido;
    TRequestStatus Status = rsInvalidCommand;
};

// A listing answered page by page (TCommandBase::QueryPage).
struct TPageSpec {
    std::span<const std::string_view> OrderBy;  // allowed orderings; the first is the default
    std::string_view TieBreak;                  // appended after the ordering ("cod"), so pages never overlap
    int64_t DefaultLimit = 50;
    int64_t MaxLimit = 500;
    std::string_view OrderKey = "orderby";
    std::string_view PageKey = "pagina";
    std::string_view LimitKey = "limite";
};

// One page of a listing and the number of rows of the whole listing.
struct TPage {
    ordered_json Items = ordered_json::array();
    int64_t Total = 0;
    TPaging Paging;
};

// What TCommandBase::TryRunnerLock hands out: releasing it rolls the lock's transaction back.
class TRunnerLock {
public:
    explicit TRunnerLock(std::unique_ptr<TConnectionLease> lease);
    ~TRunnerLock();
    TRunnerLock(const TRunnerLock&) = delete;
    TRunnerLock& operator=(const TRunnerLock&) = delete;

private:
    std::unique_ptr<TConnectionLease> FLease;
};

// Statements of one transaction on one borrowed connection (see TCommandBase::InTransaction).
class TTransaction {
public:
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    ordered_json Query(const TSql& sql, const TSqlParams& params = {});
    int Command(const TSql& sql, const TSqlParams& params = {});
    // The first row, if any.
    std::optional<ordered_json> QueryOne(const TSql& sql, const TSqlParams& params = {});
    // First column of the first row; null without a row.
    ordered_json ScalarJson(const TSql& sql, const TSqlParams& params = {});
    // A typed scalar; NULL or no row raises, since it would otherwise be read as 0 or "".
    template <typename T>
    T Scalar(const TSql& sql, const TSqlParams& params = {}) {
        const ordered_json v = ScalarJson(sql, params);
        if (v.is_null()) throw std::runtime_error("Valor nulo onde um valor era esperado");
        return v.get<T>();
    }
    // Unnamed texts (older callers).
    ordered_json Query(std::string_view sql, const TSqlParams& params = {}) { return Query(TSql{{}, sql}, params); }
    int Command(std::string_view sql, const TSqlParams& params = {}) { return Command(TSql{{}, sql}, params); }
    ordered_json ScalarJson(std::string_view sql, const TSqlParams& params = {}) {
        return ScalarJson(TSql{{}, sql}, params);
    }
    template <typename T>
    T Scalar(std::string_view sql, const TSqlParams& params = {}) {
        return Scalar<T>(TSql{{}, sql}, params);
    }

    // The command's company scope, read on this transaction's own connection (it sees the transaction's rows).
    void CheckCompanyScope(int codemp);

private:
    friend class TCommandBase;
    TTransaction(TCommandBase& command, TConnectionLease& lease) : FCommand(command), FLease(lease) {}
    TCommandBase& FCommand;
    TConnectionLease& FLease;
};

// Base of every command family: the session's identity, SQL helpers over the pool, parameter readers,
// validation, company scope, logging and the action dispatch.
class TCommandBase {
public:
    TCommandBase(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
    virtual ~TCommandBase();
    TCommandBase(const TCommandBase&) = delete;
    TCommandBase& operator=(const TCommandBase&) = delete;

    virtual TServerResponse Execute(std::string_view command, const ordered_json& params) = 0;

    // SQL with ":name" parameters; every value is bound.
    ordered_json ExecuteQuery(const TSql& sql, const TSqlParams& params = {});
    int ExecuteCommand(const TSql& sql, const TSqlParams& params = {});
    // First column of the first row; null without a row.
    ordered_json ExecuteScalar(const TSql& sql, const TSqlParams& params = {});
    // The first row, if any.
    std::optional<ordered_json> QueryOne(const TSql& sql, const TSqlParams& params = {});
    // One figure of a panel: the first column of the first row as a number (NULL, no row or not a number: 0).
    // A failing statement does not fail the command: it gives 0 and the warning "<warning><error text>".
    double GuardedScalar(const TSql& sql, const TSqlParams& params, std::string_view warning);
    // One page of `select` (a statement without ORDER BY, LIMIT or OFFSET) ordered by the request's allowed
    // ordering (blank: the first; any other raises), page and size read and clamped as ReadPaging does.
    TPage QueryPage(const TSql& select, const TSqlParams& params, const ordered_json& request, const TPageSpec& spec);
    // Never raise; the code is the SQLSTATE the server sent ("UNKNOWN" when there is none).
    TSqlQueryResult SafeExecuteQuery(const TSql& sql, const TSqlParams& params = {});
    TSqlCommandResult SafeExecuteCommand(const TSql& sql, const TSqlParams& params = {});

    // Unnamed texts (older callers and texts assembled from fixed fragments).
    ordered_json ExecuteQuery(std::string_view sql, const TSqlParams& params = {}) {
        return ExecuteQuery(TSql{{}, sql}, params);
    }
    int ExecuteCommand(std::string_view sql, const TSqlParams& params = {}) {
        return ExecuteCommand(TSql{{}, sql}, params);
    }
    ordered_json ExecuteScalar(std::string_view sql, const TSqlParams& params = {}) {
        return ExecuteScalar(TSql{{}, sql}, params);
    }
    std::optional<ordered_json> QueryOne(std::string_view sql, const TSqlParams& params = {}) {
        return QueryOne(TSql{{}, sql}, params);
    }
    ordered_json RunQuery(std::string_view sql, const TSqlParams& params = {}) { return ExecuteQuery(sql, params); }
    void RunCommand(std::string_view sql, const TSqlParams& params = {}) { ExecuteCommand(sql, params); }
    TSqlQueryResult SafeExecuteQuery(std::string_view sql, const TSqlParams& params = {}) {
        return SafeExecuteQuery(TSql{{}, sql}, params);
    }
    TSqlCommandResult SafeExecuteCommand(std::string_view sql, const TSqlParams& params = {}) {
        return SafeExecuteCommand(TSql{{}, sql}, params);
    }

    // A refusal answered with the action's prefix: raised here, answered by Dispatch.
    [[noreturn]] static void Refuse(std::string_view message);
    // The stored form of a new password set by the session's user: refused ("try again") when that user or the
    // client's address sets too many, or while the server is busy hashing others.
    std::string NewPasswordHash(std::string_view senha) const;
    // The SQLSTATE of a database error ("" for any other exception) and tests of the common ones.
    static std::string_view SqlStateOf(const std::exception& e);
    static bool IsUniqueViolation(const std::exception& e);       // 23505
    static bool IsForeignKeyViolation(const std::exception& e);   // 23503
    static bool IsNotNullViolation(const std::exception& e);      // 23502
    static bool IsCheckViolation(const std::exception& e);        // 23514
    static bool IsSerializationFailure(const std::exception& e);  // 40001 or 40P01 (deadlock)

    // Statement texts planned so far (kept for the process) and plans built in all (tests).
    static size_t StatementPlanCount();
    static uint64_t StatementPlansBuilt();

    // Runs body(TTransaction&) inside one transaction on the command's connection, optionally under an advisory
    // lock: commits when body returns, rolls back and rethrows when it raises. Every statement of the command
    // runs on that one connection, so the plain helpers called inside body belong to the transaction too; a
    // transaction opened inside another one is a savepoint of it.
    template <typename F>
    auto InTransaction(F&& body) {
        return InTransaction(std::nullopt, std::forward<F>(body));
    }
    template <typename F>
    auto InTransaction(std::optional<TAdvisoryKey> key, F&& body) {
        TTransaction tx(*this, BeginTransaction(key));
        try {
            if constexpr (std::is_void_v<decltype(body(tx))>) {
                body(tx);
                CommitTransaction();
            } else {
                auto result = body(tx);
                CommitTransaction();
                return result;
            }
        } catch (...) {
            RollbackTransaction();
            throw;
        }
    }

    // A single-runner rule: the advisory key held by a transaction on a connection of the guard's own, for as long
    // as the guard lives; null when another runner holds it (the second one steps aside instead of waiting). The
    // guarded work runs on the command's connection and commits as it goes, so a run stopped halfway keeps what
    // it did.
    std::unique_ptr<TRunnerLock> TryRunnerLock(TAdvisoryKey key);

    // Idempotent DDL (ADD COLUMN IF NOT EXISTS, CREATE TABLE IF NOT EXISTS) run once per database per server
    // process and remembered only after it succeeds: ALTER TABLE locks the table even when it changes nothing.
    // Runs under an advisory lock on the key, since two concurrent CREATE TABLE IF NOT EXISTS can collide.
    // The key is a fixed name chosen in code.
    void EnsureOnce(std::string_view key, std::string_view sql);

    // Lenient integer: a JSON number (a fraction truncated), or a string holding an integer; anything else the
    // default. A number outside the 32-bit range raises 'Valor fora do intervalo em "key"'.
    static int GetIntField(const ordered_json& params, std::string_view fieldName, int defaultValue);
    // Strict readers: a value only from its own JSON type; missing, null or another type gives the default.
    // Texts are trimmed only when asked (where the action's rules say so). A text holding a NUL, and a number the
    // reader cannot hold (outside the integer's range, a decimal wider than its column), raise before anything
    // runs, with a message naming the key.
    static std::string ReadText(
        const ordered_json& params, std::string_view key, std::string_view defaultValue = {}, bool trim = false
    );
    // The same, refusing a text longer than its column ('Campo "key" excede o tamanho máximo de n caracteres').
    static std::string ReadText(
        const ordered_json& params,
        std::string_view key,
        TTextWidth width,
        std::string_view defaultValue = {},
        bool trim = false
    );
    static int ReadInt(const ordered_json& params, std::string_view key, int defaultValue = 0);
    // An id naming another row (0 or absent: none), read as ReadInt reads it; a negative one names no row and
    // raises 'Valor inválido em "key"'.
    static int ReadId(const ordered_json& params, std::string_view key);
    // A host name a peer or client is sent to, trimmed (empty: none or the default); anything but one host name
    // (a blank, a control character, a port, a second host) raises 'Valor inválido em "key"'.
    static std::string ReadHostName(
        const ordered_json& params, std::string_view key, std::string_view defaultValue = {}
    );
    static int64_t ReadInt64(const ordered_json& params, std::string_view key, int64_t defaultValue = 0);
    // An integer taken as GetIntField takes it (a JSON number, or the digits of a text, trimmed, with an optional
    // sign) but never read as another value: missing or null gives the default; a fraction, a blank or other text
    // and another type raise 'Valor inválido em "key"', a whole number outside [lo, hi] 'Valor fora do intervalo em
    // "key"'.
    static int64_t ReadWholeNumber(
        const ordered_json& params, std::string_view key, int64_t lo, int64_t hi, int64_t defaultValue
    );
    static bool ReadBool(const ordered_json& params, std::string_view key, bool defaultValue = false);
    // Without a width, a value no numeric column of the schema holds (16 integral digits or more) is refused.
    static double ReadDecimal(const ordered_json& params, std::string_view key, double defaultValue = 0);
    static double ReadDecimal(
        const ordered_json& params, std::string_view key, double defaultValue, TNumericWidth width
    );
    // An amount (money or quantity) written to its numeric(p, s) column, read as ReadDecimal reads it for that width:
    // over 15 significant digits (no double carries them exactly) raise 'Valor fora do intervalo em "key"'. The rule
    // refuses the value at the column's scale: arPositive zero or below ('Valor deve ser maior que zero em "key"'),
    // arNonZero zero ('Valor não pode ser zero em "key"'), arNotNegative below zero ('Valor não pode ser negativo em
    // "key"'); arAny leaves it to the family. More decimals than the scale raise 'Valor com mais de s casas decimais'.
    static double ReadAmount(
        const ordered_json& params, std::string_view key, TNumericWidth width, TAmountRule rule, double defaultValue = 0
    );
    // The same for a value read some other way (a number written as text, an element of a list).
    static double CheckAmount(std::string_view key, double value, TNumericWidth width, TAmountRule rule);
    // The same readers serve rows of a result (ReadText(row, "nome")). One rule each: an integer given 2.5 is not
    // an integer (the default), never truncated; a text never comes from a number.
    // A text, or NULL when missing or blank (after trimming when asked).
    static TSqlValue ReadTextOrNull(const ordered_json& params, std::string_view key, bool trim = false);
    static TSqlValue ReadTextOrNull(
        const ordered_json& params, std::string_view key, TTextWidth width, bool trim = false
    );
    // A text typed by its column (GuardParam) that the column cannot take raises before anything runs: a number or
    // date the converter left as text, NaN or an infinity ('Valor inválido em "key"'); a number beyond the column's
    // width ('Valor fora do intervalo em "key"').
    static void CheckTypedParam(
        std::string_view key, const TSqlValue& typed, std::string_view type, TNumericWidth width
    );
    // Raise as the readers do, for a value that came some other way.
    static void CheckTextWidth(std::string_view key, std::string_view text, TTextWidth width);
    static void CheckNumericWidth(std::string_view key, double value, TNumericWidth width);
    // A date "yyyy-mm-dd" (a timestamp's leading date is taken); missing, null or blank: nullopt; any other text
    // or an impossible date raises 'Data inválida em "key"'. Binds as NULL when absent.
    static std::optional<std::string> ReadDate(const ordered_json& params, std::string_view key);
    // A date the action needs: missing, null or blank raises 'Campo "key" é obrigatório', else as ReadDate.
    static std::string RequireDate(const ordered_json& params, std::string_view key);
    // A date money is posted or due on (a ledger line, a settlement, a due or issue date of a title, a payment form):
    // as ReadDate reads it, and within the years 1900 to 2100, which every report, overdue list and bank can place;
    // another year raises 'Data fora do intervalo em "key" (anos de 1900 a 2100)'.
    static std::optional<std::string> ReadMoneyDate(const ordered_json& params, std::string_view key);
    static std::string RequireMoneyDate(const ordered_json& params, std::string_view key);
    // The same range for a "yyyy-mm-dd" date read some other way (ReadDate, a stored reading); blank passes.
    static void CheckMoneyDate(std::string_view key, std::string_view date);
    // A date and time: a date as ReadDate reads it, alone or followed (after " " or "T") by "hh:nn", optional
    // ":ss" and fraction, and an optional zone ("Z", "+hh", "+hh:nn", "-hhnn"). Given back trimmed, whole; missing,
    // null or blank: nullopt; anything else raises 'Data inválida em "key"'.
    static std::optional<std::string> ReadDateTime(const ordered_json& params, std::string_view key);
    // A JSON document sent as text for a json/jsonb column, given back as sent: missing, null, another type or blank
    // gives defaultValue; text that is not JSON, or a document holding a NUL (jsonb keeps none), raises
    // 'Valor inválido em "key"'.
    static std::string ReadJsonText(const ordered_json& params, std::string_view key, std::string_view defaultValue);
    // Raises 'Valor inválido em "key"' when a document to be stored as json/jsonb holds a NUL in a text or a name.
    static void CheckJsonStorable(std::string_view key, const ordered_json& document);
    // A single value, as ExecuteScalar returns it: the same rules as the readers above.
    static int64_t ValueInt64(const ordered_json& value, int64_t defaultValue = 0);
    static double ValueNumber(const ordered_json& value, double defaultValue = 0);
    static std::string ValueText(const ordered_json& value, std::string_view defaultValue = {});
    // NULL for an empty text: optional columns store NULL, not ''.
    static TSqlValue TextOrNull(std::string text);
    // Page (from 1) and size (clamped to 1..maxLimit) of a listing. Any number is clamped, never refused: a page
    // beyond 64 bits is the last page there can be, and the offset saturates instead of wrapping.
    static TPaging ReadPaging(
        const ordered_json& params,
        int64_t defaultLimit,
        int64_t maxLimit,
        std::string_view pageKey = "pagina",
        std::string_view limitKey = "limite"
    );
    // (page - 1) * limit in 64 bits, saturating instead of wrapping; a page below 1 is the first.
    static int64_t PageOffset(int64_t page, int64_t limit);
    // An offset sent as such ("offset"): missing or below 0 gives 0; any number is clamped, never refused.
    static int64_t ReadOffset(const ordered_json& params, std::string_view key = "offset");

    // A list size: missing or below 1 takes the default, above maxLimit takes maxLimit (clamped, never refused).
    static int ReadLimit(const ordered_json& params, std::string_view key, int defaultLimit, int maxLimit);
    // A row count where 0 asks for none: missing or negative takes the default (never reaches a LIMIT), above
    // maxCount takes maxCount (clamped, never refused).
    static int ReadRowCount(
        const ordered_json& params,
        std::string_view key,
        int defaultCount,
        int maxCount = std::numeric_limits<int>::max()
    );
    // A whole number brought into [lo, hi] (any size: clamped, never refused); missing, a fraction or another
    // type takes the default. For the sizes, counts and levels a rule clamps (a page size, a priority).
    static int64_t ReadClamped(
        const ordered_json& params, std::string_view key, int64_t lo, int64_t hi, int64_t defaultValue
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

    // Direct mode (no token) for the length of a scope: the command names the client id, database and role
    // itself. The session token is set aside meanwhile and put back, and the direct credentials are cleared, on
    // every path; statements on either side of the scope never reach the other target.
    class TDirectMode {
    public:
        explicit TDirectMode(TCommandBase& command);
        ~TDirectMode();
        TDirectMode(const TDirectMode&) = delete;
        TDirectMode& operator=(const TDirectMode&) = delete;
        // Privileged roles are refused when the first statement connects.
        void Use(std::string clientID, std::string dbName, std::string dbUser);

    private:
        TCommandBase& FCommand;
        std::string FSavedToken;
    };
    // A connection of its own for the caller, or an empty lease (the reason is logged). The SQL helpers use
    // the command's one connection instead, borrowed at the first statement and given back with the command.
    TConnectionLease GetConnection();
    // Gives the command's connection back to the pool (the processor does it once the command has answered).
    // Never inside a transaction.
    void ReleaseConnection() noexcept;
    static bool IsConnectionLostError(std::string_view message);

    // Companies the session's user may enter: explicit active grants plus companies of the same group
    // (public.empresa.idcliente > 0) without a revoking row. Read once per command object.
    const std::vector<int>& ReachableCompanies();
    // The rule itself: a query of the company codes the user ":user" may enter, for statements that need it
    // before the session is bound (the login).
    static std::string_view ReachableCompaniesSql();
    bool IsCompanyReachable(int codemp);
    // The reachable companies as one bound value, for reads by key and listings:
    // "... WHERE cod = :cod AND codemp = ANY(CAST(:empresas AS int[]))". Writes use WritableCompaniesParam.
    TSqlValue ReachableCompaniesParam();
    // Companies whose rows a write of this session may name by id: the session's company and the companies of its
    // group but those the user is revoked from; grants to other groups never widen it. Read once per command object.
    const std::vector<int>& ReferenceCompanies();
    // The same as one bound value: "... AND (codemp = ANY(CAST(:empresas AS int[])) OR <shared>)".
    TSqlValue ReferenceCompaniesParam();
    // Companies whose existing rows (a sale, a draft, a stock document, a register) a write may change or delete, and
    // the reads that decide such a write: those the user may enter within the session's group, so neither a revoked
    // sister company nor a grant to another group lets the write through.
    TSqlValue WritableCompaniesParam();
    // Companies of codemp's group (codemp itself, and those sharing its idcliente > 0) the user may read, as one
    // bound value: what a listing of codemp's rows shows of another register named by a per-company code (an
    // employee's name) comes from these or from a shared row, never from another group's row of the same code.
    TSqlValue CompanyGroupParam(int codemp);
    // Raises "Usuário não possui acesso à empresa selecionada" for a company outside the session's reach.
    void CheckCompanyScope(int codemp);
    // The request's "codemp" (default: the session's company); any other company must pass CheckCompanyScope.
    int ReadCodEmp(const ordered_json& params);
    // A write naming another row by id: the row must be of a company of ReferenceCompanies or shared, else it
    // raises the register's "não encontrado" and nothing is written. Id 0 names no row and passes; a negative id is
    // refused as a missing row. What a write copies from a named row follows the same rule in its statement, with
    // ReferenceCompaniesParam.
    void RequireReachable(TCompanyRef ref, int64_t id);
    void RequireReachableRefs(const ordered_json& params, std::span<const TCompanyRefKey> keys);
    // Those of the ids that RequireReachable would let pass.
    std::vector<int64_t> ReachableIds(TCompanyRef ref, std::span<const int64_t> ids);
    // Rows of a shared register as a listing answers them: every field naming a row the session's company may not
    // reach is answered as naming none (id 0, its name empty).
    void MaskShared(TSharedRegister reg, ordered_json& rows);
    // One row of a shared register by key, masked the same way, for a posting that copies from it (empty without
    // a row). The key itself is checked by the caller (RequireReachable).
    ordered_json ReadShared(TSharedRegister reg, int64_t id);
    // The most elements a list parameter may hold (README); more is refused before any statement runs, with
    // 'Lista "<key>" excede o máximo de 10000 itens'. A list is bound as one value, so any length is one statement.
    static constexpr size_t kMaxListItems = 10000;
    static void CheckListSize(std::string_view key, size_t count);
    // An id list sent as text ("12, 7,9"): whole numbers, commas and blanks only, read before any statement
    // runs; a missing or blank text gives an empty list, anything else raises. Bound with IntArrayParam.
    static std::vector<int> ReadIdList(const ordered_json& params, std::string_view key = "ids");
    // A list of texts (a JSON array of strings; missing or not an array: empty), within kMaxListItems; another
    // element, or a text holding a NUL, raises 'Valor inválido em "<key>"'. Bound with TextArrayParam.
    static std::vector<std::string> ReadTextList(const ordered_json& params, std::string_view key);
    // Values bound as one array: "id = ANY(CAST(:ids AS int[]))", "status = ANY(CAST(:lista AS text[]))".
    static TSqlValue IntArrayParam(std::span<const int> values);
    static TSqlValue IntArrayParam(std::span<const int64_t> values);
    static TSqlValue TextArrayParam(std::span<const std::string> values);

    static TServerResponse Ok(std::string message, ordered_json data = ordered_json::object());
    static TServerResponse Fail(std::string message, TRequestStatus status = rsError);

    const std::string& CurrentToken() const { return FCurrentToken; }
    void SetCurrentToken(std::string token);
    int CurrentUserID() const { return FCurrentUserID; }
    int CurrentCompanyID() const { return FCurrentCompanyID; }
    const std::string& CurrentClientID() const { return FCurrentClientID; }
    // The session of the current token (null when there is none): what a family may know of the session.
    std::shared_ptr<const TClientInfo> CurrentSession() const;
    // The tenant the command works in: its database, followed by "@host:port" when the session names a database
    // server other than the configured one. Empty without a session or a direct target. Keys what is kept per
    // tenant outside the database (stored files, caches).
    std::string CurrentTenant() const;

protected:
    // Sessions are opened, changed and ended only through these (login, company switch, logout, users).
    std::string OpenSession(
        const std::string& clientID,
        int userID,
        int companyID,
        const std::string& userName,
        const std::string& databaseName,
        const std::string& companyName = {}
    );
    // Applies a change to the current session; false when the token is unknown or expired.
    bool UpdateCurrentSession(const std::function<void(TClientInfo&)>& change);
    void TouchCurrentSession();
    bool CurrentTokenValid();
    void EndCurrentSession();
    // Ends a session this command opened (a login that lost to a password change).
    void EndSession(const std::string& token);
    // Ends every session of one user of one tenant database but `keepToken`'s; returns how many.
    int EndUserSessions(const std::string& databaseName, int userID, const std::string& keepToken = {});

    // A command of another class on this session (its own connection), where one family's action is served by
    // another's code: the routed fiscal documents, the NF-e INI text of order emission.
    template <typename T>
    T SameSessionCommand() const {
        return T(FSessionManager, FDatabaseManager, FCurrentToken);
    }

    // Lower-cases the command, runs the first matching action and answers its failures with the action's
    // prefix and the exception's message; an unlisted action answers rsInvalidCommand.
    template <typename T, size_t N>
    TServerResponse Dispatch(
        const TAction<T> (&actions)[N],
        std::string_view command,
        const ordered_json& params,
        const TUnknownAction& unknown
    ) {
        const std::string lower = ToLowerAscii(command);
        for (const TAction<T>& a : actions) {
            if (lower != a.Name) continue;
            const std::string_view logAction = a.LogAction.empty() ? a.Name : a.LogAction;
            T& self = *static_cast<T*>(this);
            try {
                RequireRightOfControl(a.Name);
                TServerResponse answer = (self.*a.Handler)(params);
                if (a.Audit && answer.Status == rsSuccess) LogAudit(logAction, params);
                return answer;
            } catch (const std::exception& e) {
                TServerResponse answer = ActionFailed(a.ErrorPrefix, logAction, a.Code, a.ErrorLine, e);
                if (a.OnFailure) RunFailureHook([&] { (self.*a.OnFailure)(params, answer.Message); });
                return answer;
            }
        }
        return UnknownAction(unknown, command);
    }
    template <typename T, size_t N>
    TServerResponse Dispatch(
        const TAction<T> (&actions)[N],
        std::string_view command,
        const ordered_json& params,
        std::string_view unknownPrefix = kComandoNaoReconhecido
    ) {
        return Dispatch(actions, command, params, TUnknownAction{{}, unknownPrefix});
    }

private:
    void SetDirectCredentials(std::string clientID, std::string dbName, std::string dbUser);
    void ClearDirectCredentials();

    TServerResponse ActionFailed(
        std::string_view prefix,
        std::string_view logAction,
        std::string_view code,
        std::string_view errorLine,
        const std::exception& e
    ) const;
    static TServerResponse UnknownAction(const TUnknownAction& unknown, std::string_view command);
    // An action declared as a control asked always (uConfigurationRight) is refused to a user without the
    // configuration right before its handler runs.
    void RequireRightOfControl(std::string_view action);
    // Runs an on-failure hook; whatever it throws is logged and dropped.
    static void RunFailureHook(const std::function<void()>& hook) noexcept;

    enum class TStatementKind { skQuery, skCommand };
    TPgResultSet RunStatement(TStatementKind kind, const TSql& sql, const TSqlParams& params);
    TConnectionLease& BeginTransaction(const std::optional<TAdvisoryKey>& key);
    void CommitTransaction();
    void RollbackTransaction() noexcept;
    // The command's connection, borrowed on first use; raises "Conexão não disponível".
    TConnectionLease& CommandConnection();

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
    std::optional<std::vector<int>> FReferenceable;
    std::unique_ptr<TConnectionLease> FLease;  // the command's connection, once a statement needed it
    int FTransactionDepth = 0;                 // 1: a transaction is open on FLease; more: savepoints inside it
};

// Rows of a result as JSON objects, typed by column type (dates as "yyyy-mm-dd hh:nn:ss", NULL as null).
ordered_json ResultToJson(const TPgResultSet& rs);
