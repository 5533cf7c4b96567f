#include "database/uPgConnection.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/uAnswerBounds.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "core/userverconfig.hpp"
#include "database/uRawSql.hpp"

void TPgConnClose::operator()(pg_conn* c) const noexcept {
    PQfinish(c);
}
void TPgResultClear::operator()(pg_result* r) const noexcept {
    PQclear(r);
}

int TPgResultSet::Rows() const {
    return FResult ? PQntuples(FResult.get()) : 0;
}
int TPgResultSet::Cols() const {
    return FResult ? PQnfields(FResult.get()) : 0;
}
std::string_view TPgResultSet::ColumnName(int col) const {
    return PQfname(FResult.get(), col);
}
unsigned TPgResultSet::ColumnType(int col) const {
    return PQftype(FResult.get(), col);
}
bool TPgResultSet::IsNull(int row, int col) const {
    return PQgetisnull(FResult.get(), row, col) != 0;
}
std::string_view TPgResultSet::Value(int row, int col) const {
    return {PQgetvalue(FResult.get(), row, col), static_cast<size_t>(PQgetlength(FResult.get(), row, col))};
}
long long TPgResultSet::AffectedRows() const {
    if (!FResult) return 0;
    const char* text = PQcmdTuples(FResult.get());
    // Rows gathered one at a time carry no command status: every statement that returns rows (a query, or a
    // write with RETURNING) affected as many rows as it returned.
    if (!text || !*text) return PQresultStatus(FResult.get()) == PGRES_TUPLES_OK ? PQntuples(FResult.get()) : 0;
    long long n = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), n);
    return n;
}

namespace {
// Server notices (such as an ended backend's last words, or any RAISE NOTICE) are dropped as they come: nothing of
// them is formatted, kept or logged.
void QuietNotice(void*, const PGresult*) {}

// The bytes libpq has taken off one socket on this thread: counted while a reply is read under a bound.
struct TReplyCount {
    int Fd = -1;
    uint64_t Bytes = 0;
};
thread_local TReplyCount tReply;
}  // namespace

// libpq takes every reply off its socket with recv(), whatever the transport (TCP, a Unix socket, under TLS). This
// definition stands before the C library's in the process, does what it does for every caller, and counts what the
// thread reading a bounded reply takes off that reply's socket; once that is past the bound it reads no more (the
// end of the stream), so no single read of libpq's runs far past it. (Named apart in C++: the symbol is recv.)
extern "C" ssize_t VexaCountedRecv(int fd, void* buf, size_t len, int flags) __asm__("recv");
extern "C" ssize_t VexaCountedRecv(int fd, void* buf, size_t len, int flags) {
    if (fd == tReply.Fd && tReply.Bytes > kMaxRequestRowBytes) return 0;
    const ssize_t n = recvfrom(fd, buf, len, flags, nullptr, nullptr);  // what the C library's recv() does
    if (n > 0 && fd == tReply.Fd) tReply.Bytes += static_cast<uint64_t>(n);
    return n;
}

namespace {

std::string TrimMessage(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}
}  // namespace

std::unique_ptr<TPgConnection> TPgConnection::Connect(const TPgConnectParams& p) {
    const std::string port = std::to_string(p.Port);
    const std::string timeout = std::to_string(p.ConnectTimeoutSec);
    for (const std::string* v : {&p.Host, &p.Database, &p.User, &p.Password})
        if (v->find('\0') != std::string::npos)
            throw TDbError("parâmetro de conexão com caractere nulo", "", false, false);
    // Set at connect time, so no statement of the pool's runs before it applies.
    const std::string options =
        p.StatementTimeoutSec > 0 ? "-c statement_timeout=" + std::to_string(p.StatementTimeoutSec) + "s" : "";
    const char* keys[] = {
        "host",
        "port",
        "dbname",
        "user",
        "password",
        "client_encoding",
        "connect_timeout",
        "keepalives",
        "keepalives_idle",
        "keepalives_interval",
        "keepalives_count",
        nullptr,
        nullptr};
    const char* values[] = {
        p.Host.c_str(),
        port.c_str(),
        p.Database.c_str(),
        p.User.c_str(),
        p.Password.c_str(),
        "UTF8",
        timeout.c_str(),
        "1",
        "60",
        "10",
        "5",
        nullptr,
        nullptr};
    if (!options.empty()) {
        keys[11] = "options";
        values[11] = options.c_str();
    }
    TPgConn conn{PQconnectdbParams(keys, values, /*expand_dbname=*/0)};  // freed even if it failed
    if (!conn) throw TDbError("Falha de memória ao conectar", "", true, false);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw TDbError(TrimMessage(PQerrorMessage(conn.get())), "08001", true, false);
    PQsetNoticeReceiver(conn.get(), QuietNotice, nullptr);
    TPgCancel cancel{PQgetCancel(conn.get())};
    return std::unique_ptr<TPgConnection>(new TPgConnection(std::move(conn), std::move(cancel), p.StatementTimeoutSec));
}

namespace {
bool Succeeded(const TPgResult& res) {
    const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

std::string ErrorField(const TPgResult& res, int field) {
    const char* v = res ? PQresultErrorField(res.get(), field) : nullptr;
    return v ? v : "";
}

TDbDiag DiagOf(const TPgResult& res) {
    if (!res) return {};
    return TDbDiag{
        ErrorField(res, PG_DIAG_MESSAGE_PRIMARY),
        ErrorField(res, PG_DIAG_MESSAGE_DETAIL),
        ErrorField(res, PG_DIAG_CONTEXT),
        ErrorField(res, PG_DIAG_SCHEMA_NAME),
        ErrorField(res, PG_DIAG_TABLE_NAME),
        ErrorField(res, PG_DIAG_COLUMN_NAME),
        ErrorField(res, PG_DIAG_CONSTRAINT_NAME)};
}

// mayHaveRun: false when the failed step cannot have run the statement (preparing it).
[[noreturn]] void ThrowFailure(pg_conn* conn, const TPgResult& res, bool mayHaveRun) {
    const bool lost = PQstatus(conn) != CONNECTION_OK;
    const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    std::string msg = TrimMessage(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(conn));
    if (msg.empty()) msg = TrimMessage(PQerrorMessage(conn));
    // A row stopped by RowFitsSql before it was sent: the row budget's refusal.
    if (state && std::string_view(state) == "2203A" && msg.find(kRowPastBoundMark) != std::string::npos) {
        const TRowBudgetScope* budget = TRowBudgetScope::Current();
        throw TDbError(std::string(budget ? budget->Refusal() : kRowsTooLarge), "54000", false, true, {}, true);
    }
    // A server-side error with a SQLSTATE means it ran and failed; a lost link may or may not have run it.
    throw TDbError(msg, state ? state : (lost ? "08006" : ""), lost, mayHaveRun, DiagOf(res));
}

struct TBoundValues {
    std::vector<const char*> Values;
    std::vector<Oid> Types;
    explicit TBoundValues(const std::vector<TPgParam>& params) : Values(params.size()), Types(params.size()) {
        for (size_t i = 0; i < params.size(); ++i) {
            // libpq sends a text only up to a NUL; the statement must not run with a shortened value.
            if (params[i].Text && params[i].Text->find('\0') != std::string::npos)
                throw TDbError("valor de parâmetro com caractere nulo", "22021", false, false);
            Values[i] = params[i].Text ? params[i].Text->c_str() : nullptr;
            Types[i] = params[i].TypeOid;
        }
    }
};

// A prepared statement that the server no longer has, or whose result columns changed since it was prepared
// (a column added to a table it reads): the statement did not run and can be prepared afresh.
bool IsStalePrepared(const TPgResult& res) {
    const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view s = state ? state : "";
    return s == "26000" || s == "0A000";
}
}  // namespace

namespace {
// What a value costs once read beyond its bytes: its slot in the result, then its member in the answer's JSON (name,
// value, place) and the allocator's share; a NULL or a short value costs this much all the same.
constexpr size_t kBytesPerValue = 64;

// What the rows of `r` hold once read: each value's bytes and its place.
size_t RowBytes(const PGresult* r) {
    size_t bytes = 0;
    const int rows = PQntuples(r);
    const int cols = PQnfields(r);
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols; ++col) bytes += static_cast<size_t>(PQgetlength(r, row, col)) + kBytesPerValue;
    return bytes;
}

// While alive, counts the bytes libpq takes off `fd` on this thread.
class TCountedReply {
public:
    explicit TCountedReply(int fd) : FPrevious(tReply) { tReply = {fd, 0}; }
    ~TCountedReply() { tReply = FPrevious; }
    TCountedReply(const TCountedReply&) = delete;
    TCountedReply& operator=(const TCountedReply&) = delete;

private:
    TReplyCount FPrevious;
};

// The moment by which the replies read on this thread must have come (none: no limit), and whether it passed.
struct TReplyDeadline {
    std::optional<std::chrono::steady_clock::time_point> At;
    bool Passed = false;
};
thread_local TReplyDeadline tDeadline;

// How long a cancelled statement may take to end before its backend is ended.
constexpr std::chrono::milliseconds kCancelGrace{2000};

// Whether what was sent on `conn` ends within `grace`: its results are read and dropped (the connection is being
// dropped). A COPY never ends this way.
bool EndsWithin(PGconn* conn, std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        while (!PQisBusy(conn)) {
            const TPgResult r{PQgetResult(conn)};
            if (!r) return true;
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || PQstatus(conn) != CONNECTION_OK) return false;
        pollfd pfd{PQsocket(conn), POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        if (!PQconsumeInput(conn)) return false;
    }
}

std::mutex gTerminatorMutex;
TBackendTerminator gTerminator;

// A backend's server, reached anew to end or look for it: as the terminator's role when one is set, else (or when
// the terminator cannot log in there) as the backend's own role. Built from the backend's connection before its link
// is shut.
class TBackendWatch {
public:
    explicit TBackendWatch(PGconn* conn)
        : FPid(PQbackendPID(conn)), FRole(PQuser(conn) ? PQuser(conn) : ""), FDatabase(PQdb(conn) ? PQdb(conn) : "") {
        {
            const std::lock_guard lock(gTerminatorMutex);
            FTerminator = gTerminator;
        }
        PQconninfoOption* options = PQconninfo(conn);
        if (!options) return;
        for (const PQconninfoOption* o = options; o->keyword; ++o)
            if (o->val && std::string_view(o->keyword) != "connect_timeout") FOptions.emplace_back(o->keyword, o->val);
        PQconninfoFree(options);
    }
    int Pid() const { return FPid; }
    const std::string& Role() const { return FRole; }
    const std::string& Database() const { return FDatabase; }
    const std::string& Terminator() const { return FTerminator.Role; }

    // Whether `sql` (a question about $1, the backend's pid) answers true; nullopt when nothing could be asked (no
    // connection, a refusal, or the asking connection was itself ended).
    std::optional<bool> Ask(const char* sql) const {
        if (FPid <= 0 || FOptions.empty()) return std::nullopt;
        std::optional<bool> answer;
        if (!FTerminator.Role.empty())
            answer = AskAs(
                sql, {{"user", FTerminator.Role}, {"password", FTerminator.Password}, {"dbname", FTerminator.Database}}
            );
        if (!answer) answer = AskAs(sql, {});
        return answer;
    }

private:
    std::optional<bool> AskAs(const char* sql, const std::vector<std::pair<std::string, std::string>>& overrides)
        const {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : FOptions) {
            if (std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == key; }))
                continue;
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        for (const auto& [key, value] : overrides) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back("connect_timeout");
        values.push_back("5");
        keys.push_back(nullptr);
        values.push_back(nullptr);
        const TPgConn other{PQconnectdbParams(keys.data(), values.data(), 0)};
        if (!other || PQstatus(other.get()) != CONNECTION_OK) return std::nullopt;
        PQsetNoticeReceiver(other.get(), QuietNotice, nullptr);
        const std::string text = std::to_string(FPid);
        const char* param = text.c_str();
        const TPgResult r{PQexecParams(other.get(), sql, 1, nullptr, &param, nullptr, nullptr, 0)};
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return std::nullopt;
        return std::string_view(PQgetvalue(r.get(), 0, 0)) == "t";
    }

    int FPid;
    std::string FRole;
    std::string FDatabase;
    TBackendTerminator FTerminator;
    std::vector<std::pair<std::string, std::string>> FOptions;
};

constexpr const char* kBackendGone = "SELECT NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = $1::int)";

// Ends the backend, waiting until it is gone; whether it is known gone. A statement may catch the cancel and would
// otherwise run on, holding a slot of the database server and an open transaction, with nothing left to read its
// answer. Ended from the backend's own role (a role may signal its own backends), a statement that ends every newer
// backend of its role ends the terminator first: the terminator's role is one it cannot signal.
bool TerminateBackend(const TBackendWatch& backend) {
    const std::optional<bool> ended = backend.Ask("SELECT pg_terminate_backend($1::int, 5000)");
    if (ended == true) return true;
    // false as well when the pid was no backend any more
    return backend.Ask(kBackendGone) == true;
}

// After its link was shut, a backend that could not be ended notices the shut link (it watches it) unless its code
// stopped that: looked for a few times, and logged when it is not seen gone, since only an administrator of the
// database server can end it now.
void ConfirmEnded(const TBackendWatch& backend) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        if (backend.Ask(kBackendGone) == true) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    Logger().Errorf(
        "Backend {} (papel {}, banco {}) pode seguir ativo após o prazo da instrução: o servidor não conseguiu "
        "encerrá-lo{}",
        backend.Pid(),
        backend.Role(),
        backend.Database(),
        backend.Terminator().empty() ? " (sem [Database] TerminatorRole)" : ""
    );
}
}  // namespace

void SetBackendTerminator(const TBackendTerminator& terminator) {
    const std::lock_guard lock(gTerminatorMutex);
    gTerminator = terminator;
}

namespace {
// For its life, the replies read on this thread must come within `after` from now; a deadline already set that
// comes earlier stays as it is.
class TReplyDeadlineScope {
public:
    explicit TReplyDeadlineScope(std::chrono::steady_clock::duration after) : FPrevious(tDeadline) {
        const auto at = std::chrono::steady_clock::now() + after;
        FOwn = !tDeadline.At || at < *tDeadline.At;
        if (FOwn) tDeadline = {at, false};
    }
    ~TReplyDeadlineScope() {
        if (FOwn) tDeadline = FPrevious;
    }
    TReplyDeadlineScope(const TReplyDeadlineScope&) = delete;
    TReplyDeadlineScope& operator=(const TReplyDeadlineScope&) = delete;

    // Whether this scope's own deadline passed.
    bool Passed() const { return FOwn && tDeadline.Passed; }

private:
    TReplyDeadline FPrevious;
    bool FOwn = false;
};

// What a deadline adds to the database's own limit, so that limit answers first wherever it applies.
constexpr std::chrono::seconds kDeadlineMargin{2};

// The time-out answered when `limit` passed; `lost`: the connection was dropped with it.
TDbError DeadlinePassed(std::chrono::seconds limit, bool lost = true) {
    return TDbError(
        fmt::format("tempo limite de {} s esgotado: a instrução foi cancelada", limit.count()),
        "57014",
        lost,
        true,
        {},
        true
    );
}

// The deadline passed while waiting on `conn`: the statement is cancelled on the database server, its backend ended
// when the cancel does not end it, and the link shut, so the connection is dropped rather than lent again with work
// of unknown state on it. Work of an own transaction is then never committed.
void Expire(PGconn* conn) {
    if (!tDeadline.Passed) {  // the first time only: the server's own steps after it meet a shut link
        tDeadline.Passed = true;
        if (PGcancel* cancel = PQgetCancel(conn)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }
        if (!EndsWithin(conn, kCancelGrace)) {
            const TBackendWatch backend(conn);
            const bool ended = TerminateBackend(backend);
            shutdown(PQsocket(conn), SHUT_RDWR);
            if (!ended) ConfirmEnded(backend);
            return;
        }
    }
    shutdown(PQsocket(conn), SHUT_RDWR);
}

// How long poll may wait: for ever without a deadline, else what is left of it (0 once passed).
int PollWaitMs() {
    if (!tDeadline.At) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*tDeadline.At - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads what has arrived on `conn`, waiting for it; false when the message being gathered (a row, an error text, a
// notice, a COPY row) has grown past what a request may bring: libpq sizes its buffer to a message's length and
// reads it whole, so the link is then shut, the rest never read, and the connection dropped. False as well once the
// thread's deadline passed (Expire).
bool ReadMore(PGconn* conn) {
    const int sock = PQsocket(conn);
    if (tDeadline.At && (tDeadline.Passed || std::chrono::steady_clock::now() >= *tDeadline.At)) {
        Expire(conn);
        return false;
    }
    // Bytes already taken off the socket and decrypted wait in the TLS layer, where poll cannot see them.
    auto* ssl = static_cast<SSL*>(PQsslInUse(conn) ? PQsslStruct(conn, "OpenSSL") : nullptr);
    if (!ssl || SSL_pending(ssl) <= 0) {
        pollfd pfd{sock, POLLIN, 0};
        const int ready = poll(&pfd, 1, PollWaitMs());
        if (ready == 0) {  // only with a deadline: it passed
            Expire(conn);
            return false;
        }
        if (ready < 0 && errno != EINTR) return true;  // reading reports the failure
    }
    PQconsumeInput(conn);  // a failed read is reported by reading on
    if (tReply.Bytes <= kMaxRequestRowBytes) return true;
    shutdown(sock, SHUT_RDWR);
    return false;
}

// Waits until the next result of `conn` is complete, counting from here; false when the link was shut (ReadMore).
bool AwaitResult(PGconn* conn) {
    tReply.Bytes = 0;
    while (PQisBusy(conn) && PQstatus(conn) == CONNECTION_OK)  // a lost link is reported by PQgetResult
        if (!ReadMore(conn)) return false;
    return true;
}

// The results of the statement just sent on `conn`, its rows read one at a time within `budget` and gathered into
// one result. Past the budget the statement is cancelled through `cancel` (if any) and the rest read and dropped as
// it arrives, so the connection is ready for the next statement.
TPgResult ReadWithin(PGconn* conn, PGcancel* cancel, TRowBudgetScope& budget) {
    PQsetSingleRowMode(conn);  // when refused, the rows come at once and are counted together
    TPgResult rows;            // the rows so far
    TPgResult last;            // the statement's end: its status, or its failure
    bool over = false;
    bool copy = false;
    bool dropped = false;
    const TCountedReply counted(PQsocket(conn));
    while (TPgResult r{(dropped = dropped || !AwaitResult(conn)) ? nullptr : PQgetResult(conn)}) {
        const ExecStatusType st = PQresultStatus(r.get());
        // A COPY holds the connection until its data is ended or drained (PQgetResult would hand back the same
        // state for ever): one sent in is ended with a refusal, which aborts it; one sent out is read and dropped.
        if (st == PGRES_COPY_IN) {
            copy = true;
            PQputCopyEnd(conn, "COPY não é aceito por este servidor");
            continue;
        }
        if (st == PGRES_COPY_OUT) {
            copy = true;
            // Row by row without blocking, so no row is gathered past the bound either.
            tReply.Bytes = 0;
            for (;;) {
                char* data = nullptr;
                const int n = PQgetCopyData(conn, &data, 1);
                if (n == 0) {
                    if (ReadMore(conn)) continue;
                    dropped = true;
                    break;
                }
                if (n < 0) break;
                PQfreemem(data);
                tReply.Bytes = 0;
                if (!over && !budget.Take(static_cast<size_t>(n))) {
                    over = true;
                    char error[256];
                    if (cancel) PQcancel(cancel, error, sizeof error);
                }
            }
            continue;
        }
        if (over) continue;  // freed as read
        if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
            last = std::move(r);
            continue;
        }
        over = !budget.Take(RowBytes(r.get()));
        if (!over && st == PGRES_SINGLE_TUPLE) {
            if (!rows) rows.reset(PQcopyResult(r.get(), PG_COPYRES_ATTRS));
            const int row = rows ? PQntuples(rows.get()) : 0;
            for (int col = 0; rows && col < PQnfields(r.get()); ++col) {
                const char* value = PQgetisnull(r.get(), 0, col) ? nullptr : PQgetvalue(r.get(), 0, col);
                if (!PQsetvalue(rows.get(), row, col, const_cast<char*>(value), PQgetlength(r.get(), 0, col)))
                    rows.reset();
            }
            over = !rows;  // out of memory: refused like rows past the budget
        } else if (!over) {
            last = std::move(r);
        }
        if (over) {
            rows.reset();
            char error[256];
            if (cancel) PQcancel(cancel, error, sizeof error);
        }
    }
    if (dropped) {
        // A shut COPY would hand back its state for ever: the connection is dropped all the same.
        while (TPgResult r{PQgetResult(conn)}) {
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN) break;
        }
        // the budget's refusal, not a lost link: running it again would meet the same message
        throw TDbError(std::string(budget.Refusal()), "54000", false, true, {}, true);
    }
    if (over) throw TDbError(std::string(budget.Refusal()), "54000", false, true, {}, true);
    if (copy) throw TDbError("COPY não é aceito por este servidor", "0A000", false, true, {}, true);
    return rows && Succeeded(last) ? std::move(rows) : std::move(last);
}

// The last result of what was just sent on `conn` (the server's own statements, a prepare, a describe: no rows),
// read under the same count as a statement's reply, whatever it brings besides (notices, the notifications of a
// session that LISTENs, an error text): past the bound the link is shut, `over` set and null returned, the
// connection lost. Nothing sent (a lost link): null as well.
TPgResult SendCounted(PGconn* conn, bool sent, bool* over = nullptr) {
    if (!sent) return nullptr;
    const TCountedReply counted(PQsocket(conn));
    TPgResult last;
    bool dropped = false;
    while (TPgResult r{(dropped = dropped || !AwaitResult(conn)) ? nullptr : PQgetResult(conn)}) {
        const ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) break;  // never ours
        last = std::move(r);
    }
    if (!dropped) return last;
    if (over) *over = true;
    while (TPgResult r{PQgetResult(conn)}) {
        const ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN) break;
    }
    return nullptr;
}

TPgResult ExecCounted(PGconn* conn, const char* sql, bool* over = nullptr) {
    return SendCounted(conn, PQsendQuery(conn, sql) != 0, over);
}
}  // namespace

namespace {
// libpq keeps every notification it reads (a session that LISTENs) until taken: they are dropped after each statement.
struct TNotifyDrain {
    PGconn* Conn;
    ~TNotifyDrain() {
        if (Conn)
            while (PGnotify* n = PQnotifies(Conn)) PQfreemem(n);
    }
};
}  // namespace

TPgResultSet TPgConnection::Exec(const std::string& sql, const std::vector<TPgParam>& params) {
    if (!IsConnected()) throw TDbError("no connection to the server", "08003", true, false);
    const TNotifyDrain drain{FConn.get()};
    const TBoundValues b(params);
    const TStatementScope statement(FCancel.get());
    const int n = static_cast<int>(params.size());
    TPgResult res;
    if (TRowBudgetScope* budget = TRowBudgetScope::Current()) {
        if (PQsendQueryParams(FConn.get(), sql.c_str(), n, b.Types.data(), b.Values.data(), nullptr, nullptr, 0))
            res = ReadWithin(FConn.get(), FCancel.get(), *budget);
    } else {
        res.reset(PQexecParams(FConn.get(), sql.c_str(), n, b.Types.data(), b.Values.data(), nullptr, nullptr, 0));
    }
    if (Succeeded(res)) return TPgResultSet(std::move(res));
    ThrowFailure(FConn.get(), res, true);
}

void TPgConnection::Forget(std::unordered_map<std::string, TPrepared>::iterator it, bool deallocate) noexcept {
    // DEALLOCATE takes effect at once, also inside a transaction; only an aborted one refuses it, and then the
    // statement stays on the server until the session ends.
    if (deallocate && IsConnected() && PQtransactionStatus(FConn.get()) != PQTRANS_INERROR) {
        const std::string sql = "DEALLOCATE " + it->second.Name;  // our own name, never input
        const TPgResult res = ExecCounted(FConn.get(), sql.c_str());
    }
    FUseOrder.erase(it->second.Use);
    FPrepared.erase(it);
}

namespace {
// Membership counts too: a member of a privileged role can SET ROLE to it.
constexpr const char* kSqlPapelPrivilegiado =
    "SELECT COALESCE(bool_or(rolsuper OR rolcreaterole OR rolcreatedb OR rolreplication OR rolbypassrls "
    "OR rolname IN ('pg_execute_server_program', 'pg_read_server_files', 'pg_write_server_files')), true) "
    "FROM pg_catalog.pg_roles WHERE pg_catalog.pg_has_role(current_user, oid, 'MEMBER')";
}  // namespace

bool TPgConnection::PrivilegedRole() {
    if (!FPrivilegedRole) {
        const TPgResultSet rs = Exec(kSqlPapelPrivilegiado);
        FPrivilegedRole = rs.Rows() != 1 || rs.Value(0, 0) != "f";
    }
    return *FPrivilegedRole;
}

TPgResultSet TPgConnection::ExecPrepared(const std::string& sql, const std::vector<TPgParam>& params) {
    if (!IsConnected()) throw TDbError("no connection to the server", "08003", true, false);
    const TBoundValues b(params);
    std::string key;
    key.reserve(sql.size() + params.size() * 5 + 1);
    for (const Oid t : b.Types) key.append(std::to_string(t)).push_back(',');
    key.push_back('|');
    key.append(sql);
    const TNotifyDrain drain{FConn.get()};
    const TStatementScope statement(FCancel.get());
    for (int attempt = 1;; ++attempt) {
        auto it = FPrepared.find(key);
        if (it == FPrepared.end()) {
            if (FPrepared.size() >= kMaxPrepared) Forget(FPrepared.find(*FUseOrder.back()), true);
            std::string name = "vx_" + std::to_string(++FPreparedSerial);
            TPgResult prep{
                PQprepare(FConn.get(), name.c_str(), sql.c_str(), static_cast<int>(params.size()), b.Types.data())};
            if (!Succeeded(prep)) ThrowFailure(FConn.get(), prep, false);
            it = FPrepared.emplace(key, TPrepared{std::move(name), {}}).first;
            FUseOrder.push_front(&it->first);
            it->second.Use = FUseOrder.begin();
        } else if (it->second.Use != FUseOrder.begin()) {
            FUseOrder.splice(FUseOrder.begin(), FUseOrder, it->second.Use);
        }
        const int n = static_cast<int>(params.size());
        TPgResult res;
        if (TRowBudgetScope* budget = TRowBudgetScope::Current()) {
            if (PQsendQueryPrepared(FConn.get(), it->second.Name.c_str(), n, b.Values.data(), nullptr, nullptr, 0))
                res = ReadWithin(FConn.get(), FCancel.get(), *budget);
        } else {
            res.reset(PQexecPrepared(FConn.get(), it->second.Name.c_str(), n, b.Values.data(), nullptr, nullptr, 0));
        }
        if (Succeeded(res)) return TPgResultSet(std::move(res));
        const bool stale = IsStalePrepared(res);
        if (stale) Forget(it, true);  // a fresh name next time
        // Inside a transaction the error has aborted it, so only an autocommit statement is tried again.
        if (stale && attempt == 1 && IsConnected() && PQtransactionStatus(FConn.get()) == PQTRANS_IDLE) continue;
        ThrowFailure(FConn.get(), res, !stale);
    }
}

void TPgConnection::ExecScript(const std::string& sql) {
    if (!IsConnected()) throw TDbError("no connection to the server", "08003", true, false);
    const TNotifyDrain drain{FConn.get()};
    const TStatementScope statement(FCancel.get());
    bool over = false;
    const TPgResult res = ExecCounted(FConn.get(), sql.c_str(), &over);
    const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return;
    if (over) throw TDbError(std::string(kRowsTooLarge), "54000", false, true, {}, true);
    const bool lost = PQstatus(FConn.get()) != CONNECTION_OK;
    const char* state = res ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    throw TDbError(
        TrimMessage(res ? PQresultErrorMessage(res.get()) : PQerrorMessage(FConn.get())),
        state ? state : (lost ? "08006" : ""),
        lost,
        true,
        DiagOf(res)
    );
}

void TPgConnection::Commit() {
    if (FStatementTimeoutSec <= 0) return ExecScript("COMMIT");
    const std::chrono::seconds limit{FStatementTimeoutSec};
    const TReplyDeadlineScope deadline(limit + kDeadlineMargin);
    try {
        ExecScript("COMMIT");
    } catch (...) {
        if (deadline.Passed()) throw DeadlinePassed(limit);
        throw;
    }
}

bool TPgConnection::IsConnected() const {
    return FConn && PQstatus(FConn.get()) == CONNECTION_OK;
}

namespace {
struct TIdleProbe {
    PQnoticeReceiver Previous = nullptr;
    bool Fatal = false;
};

// An error that arrives while the connection is idle can only be the backend's farewell (FATAL/PANIC).
void ProbeReceiver(void* arg, const PGresult* r) {
    auto* probe = static_cast<TIdleProbe*>(arg);
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const std::string_view sev = severity ? severity : "";
    if (sev == "FATAL" || sev == "PANIC") {
        probe->Fatal = true;
    } else if (probe->Previous) {
        probe->Previous(nullptr, r);
    }
}
}  // namespace

bool TPgConnection::CheckAlive() noexcept {
    if (!IsConnected()) return false;
    pollfd pfd{PQsocket(FConn.get()), POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return true;  // nothing pending: still open
    // Nobody else installs a receiver on our connections, so the previous one takes no argument.
    TIdleProbe probe;
    probe.Previous = PQsetNoticeReceiver(FConn.get(), ProbeReceiver, &probe);
    for (int i = 0; i < 2 && IsConnected() && !probe.Fatal; ++i)
        if (!PQconsumeInput(FConn.get())) break;
    PQsetNoticeReceiver(FConn.get(), probe.Previous, nullptr);
    return IsConnected() && !probe.Fatal;
}

bool TPgConnection::InTransaction() const {
    if (!FConn) return false;
    const PGTransactionStatusType ts = PQtransactionStatus(FConn.get());
    return ts == PQTRANS_INTRANS || ts == PQTRANS_INERROR || ts == PQTRANS_ACTIVE;
}

bool TPgConnection::Rollback() noexcept {
    if (!IsConnected()) return false;
    const TPgResult res = ExecCounted(FConn.get(), "ROLLBACK");
    return res && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
}

bool TPgConnection::DiscardSession() noexcept {
    if (!IsConnected() || InTransaction()) return false;
    const TNotifyDrain drain{FConn.get()};
    const TPgResult res = ExecCounted(FConn.get(), "DISCARD ALL");
    // DISCARD ALL dropped every prepared statement too.
    FPrepared.clear();
    FUseOrder.clear();
    FPrivilegedRole.reset();
    return res && PQresultStatus(res.get()) == PGRES_COMMAND_OK;
}

int TPgConnection::BackendPid() const {
    return FConn ? PQbackendPID(FConn.get()) : 0;
}

namespace {
// Whether the one statement of `sql` returns rows, as the database describes it without running it; false when it
// cannot be described (running it reports why).
bool ReturnsRows(TPgConnection& conn, const std::string& sql) {
    const TPgResult prepared = SendCounted(conn.Raw(), PQsendPrepare(conn.Raw(), "", sql.c_str(), 0, nullptr) != 0);
    if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return false;
    const TPgResult described = SendCounted(conn.Raw(), PQsendDescribePrepared(conn.Raw(), "") != 0);
    return described && PQresultStatus(described.get()) == PGRES_COMMAND_OK && PQnfields(described.get()) > 0;
}

// Wall time a raw request may hold its connection, from its first statement to its answer: the database's own limit
// (RawLimits) answers first where it applies; the server's deadline (ExecRawSql) holds where it does not (work a
// trigger defers to the commit, where the database no longer applies statement_timeout; a statement that lifts the
// limit itself).
std::chrono::seconds RawLimit() {
    return std::chrono::seconds(std::max(1, ServerConfig().RawStatementTimeout));
}

// What a raw statement may spend of the database's time, and the least severity of what the database sends it:
// a notice of any size (RAISE NOTICE of a long text) is then never sent, so never gathered here. Its backend also
// watches the link, so it ends by itself once the server shut it, whatever it catches (from version 14 on).
std::string RawLimits(TPgConnection& conn, bool local) {
    const std::string set = local ? "SET LOCAL " : "SET ";
    std::string limits =
        fmt::format("{}statement_timeout = '{}s'; ", set, RawLimit().count()) + set + "client_min_messages = error";
    if (PQserverVersion(conn.Raw()) >= 140000) limits += "; " + set + "client_connection_check_interval = '1s'";
    return limits;
}

// The bare words of `sql`, lower-cased, in order; a quoted identifier counts as an empty word, and what strings,
// dollar quotes and comments hold is skipped.
std::vector<std::string> SqlWords(std::string_view sql) {
    std::vector<std::string> words;
    const auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (sql.substr(i, 2) == "--") {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) break;
        } else if (sql.substr(i, 2) == "/*") {
            int depth = 0;
            do {
                if (sql.substr(i, 2) == "/*") {
                    ++depth;
                    i += 2;
                } else if (sql.substr(i, 2) == "*/") {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            } while (depth > 0 && i < sql.size());
        } else if (c == '\'' || c == '"') {
            // E'...' takes backslash escapes; '' and "" stand for the quote itself
            const bool escapes =
                c == '\'' && !words.empty() && words.back() == "e" && i > 0 && (sql[i - 1] | 0x20) == 'e';
            if (escapes) words.pop_back();
            for (++i; i < sql.size(); ++i) {
                if (escapes && sql[i] == '\\') {
                    ++i;
                } else if (sql[i] == c) {
                    if (i + 1 < sql.size() && sql[i + 1] == c) {
                        ++i;
                    } else {
                        break;
                    }
                }
            }
            ++i;
            if (c == '"') words.emplace_back();
        } else if (c == '$') {
            // a dollar quote $tag$ ... $tag$
            const size_t closing = sql.find('$', i + 1);
            if (closing == std::string_view::npos) break;
            const std::string_view tag = sql.substr(i, closing - i + 1);
            if (tag.size() > 2 && (std::isdigit(static_cast<unsigned char>(tag[1])) ||
                                   !std::all_of(tag.begin() + 1, tag.end() - 1, wordChar) ||
                                   tag.substr(1, tag.size() - 2).find('$') != std::string_view::npos)) {
                ++i;  // not a quote's tag ($1)
                continue;
            }
            const size_t end = sql.find(tag, closing + 1);
            if (end == std::string_view::npos) break;
            i = end + tag.size();
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const size_t start = i;
            while (i < sql.size() && wordChar(sql[i])) ++i;
            words.push_back(ToLowerAscii(sql.substr(start, i - start)));
        } else {
            ++i;
        }
    }
    return words;
}

// Whether `sql` is of a kind the database runs only outside a transaction block: VACUUM, CLUSTER, REINDEX,
// DISCARD ALL, ALTER SYSTEM, databases, tablespaces, subscriptions, prepared transactions, indexes built or dropped
// CONCURRENTLY, a partition detached CONCURRENTLY. Decided by what the statement is, never by the error it raised:
// code of the user's (a DO, a CALL, a function) may raise the same error, and run alone it could commit its work.
bool RunsOnlyAlone(std::string_view sql) {
    const std::vector<std::string> w = SqlWords(sql);
    const auto at = [&](size_t k) -> std::string_view { return k < w.size() ? std::string_view(w[k]) : ""; };
    const std::string_view first = at(0);
    const std::string_view second = at(1);
    if (first == "vacuum" || first == "cluster" || first == "reindex" || first == "discard") return true;
    if (first == "alter" && second == "system") return true;
    if ((first == "create" || first == "drop" || first == "alter") &&
        (second == "database" || second == "tablespace" || second == "subscription"))
        return first != "alter" || second != "tablespace";
    if ((first == "commit" || first == "rollback") && second == "prepared") return true;
    if (first == "create")
        return (second == "index" || (second == "unique" && at(2) == "index")) &&
               at(second == "index" ? 2 : 3) == "concurrently";
    if (first == "drop") return second == "index" && at(2) == "concurrently";
    if (first == "alter" && second == "table")
        return w.back() == "concurrently" && std::find(w.begin(), w.end(), "detach") != w.end();
    return false;
}

// A statement that may not run in a transaction block (VACUUM, CREATE INDEX CONCURRENTLY, ...), alone, under the
// same limits: set for the session around it and reset after it, whatever it set.
TPgResultSet ExecAlone(TPgConnection& conn, const std::string& sql) {
    conn.ExecScript(RawLimits(conn, false));
    const auto reset = [&] {
        if (!conn.IsConnected()) return;
        try {
            conn.ExecScript(
                "RESET statement_timeout; RESET client_min_messages" +
                std::string(PQserverVersion(conn.Raw()) >= 140000 ? "; RESET client_connection_check_interval" : "")
            );
        } catch (const std::exception&) {  // only a lost connection fails here
        }
    };
    try {
        TPgResultSet rs = conn.Exec(sql);
        reset();
        return rs;
    } catch (...) {
        reset();
        throw;
    }
}

// A statement as written (one that returns no rows, SHOW, EXPLAIN), under the same limits. Outside a transaction it
// runs in one of its own that is committed here only once the statement and the work its triggers defer ended
// within the limits: a refused statement never leaves its work committed. A statement of a kind the database runs
// only outside a transaction block is refused in one before it does anything, and then runs alone.
TPgResultSet ExecUnwrapped(TPgConnection& conn, const std::string& sql) {
    if (conn.InTransaction()) {
        conn.ExecScript(RawLimits(conn, true));
        return conn.Exec(sql);
    }
    conn.ExecScript("BEGIN; " + RawLimits(conn, true));
    try {
        TPgResultSet rs = conn.Exec(sql);
        conn.Exec("SET CONSTRAINTS ALL IMMEDIATE");
        conn.Exec("COMMIT");
        return rs;
    } catch (const TDbError& e) {
        conn.Rollback();
        if (e.SqlState() != "25001" || !RunsOnlyAlone(sql) || tDeadline.Passed || !conn.IsConnected() ||
            conn.InTransaction())
            throw;
    } catch (...) {
        conn.Rollback();
        throw;
    }
    return ExecAlone(conn, sql);
}
}  // namespace

namespace {
TPgResultSet ExecRawSqlWithin(TPgConnection& conn, const std::string& sql);
}  // namespace

TPgResultSet ExecRawSql(TPgConnection& conn, const std::string& sql) {
    // Every reply is read by the counted wait, which keeps the deadline.
    std::optional<TRowBudgetScope> budget;
    if (!TRowBudgetScope::Current()) budget.emplace(kMaxRequestRowBytes, kRowsTooLarge);
    const std::chrono::seconds limit = RawLimit();
    const TReplyDeadlineScope deadline(limit + kDeadlineMargin);
    try {
        return ExecRawSqlWithin(conn, sql);
    } catch (const TDbError& e) {
        if (deadline.Passed()) throw DeadlinePassed(limit);
        // the database's own limit (RawLimits) is answered as ours
        if (e.SqlState() == "57014" && std::string_view(e.what()).find("statement timeout") != std::string_view::npos)
            throw DeadlinePassed(limit, e.ConnectionLost());
        throw;
    } catch (...) {
        if (deadline.Passed()) throw DeadlinePassed(limit);
        throw;
    }
}

namespace {
TPgResultSet ExecRawSqlWithin(TPgConnection& conn, const std::string& sql) {
    if (!ReturnsRows(conn, sql)) return ExecUnwrapped(conn, sql);
    // The statement parsed whole, so its text closes every quote and comment; the newline ends a trailing line
    // comment. A terminating semicolon followed by a comment is cut at the last semicolon: a cut anywhere else
    // leaves a text that does not parse.
    const auto wrap = [](std::string_view body) {
        while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
            body.remove_suffix(1);
        return "WITH vx_q AS (\n" + std::string(body) + "\n) SELECT vx_q.* FROM vx_q WHERE " +
               RowFitsSql("octet_length(CAST(ROW(vx_q.*) AS text))", std::to_string(kMaxRequestRowBytes));
    };
    std::string wrapped = wrap(sql);
    bool wraps = ReturnsRows(conn, wrapped);
    if (!wraps && sql.find(';') != std::string::npos) {
        wrapped = wrap(std::string_view(sql).substr(0, sql.rfind(';')));
        wraps = ReturnsRows(conn, wrapped);
    }
    if (!wraps) {
        const std::string start = ToLowerAscii(TrimCopy(sql).substr(0, 8));
        if (start.starts_with("show") || start.starts_with("explain")) return ExecUnwrapped(conn, sql);
        throw std::runtime_error("instrução sem suporte: só consultas (SELECT, VALUES, WITH, RETURNING) devolvem linhas"
        );
    }
    const bool own = !conn.InTransaction();
    conn.ExecScript(std::string(own ? "BEGIN; " : "") + RawLimits(conn, true));
    try {
        TPgResultSet rs = conn.Exec(wrapped);
        if (own) {
            // Deferred triggers fire here, under the statement's limits and count, not at the COMMIT.
            conn.Exec("SET CONSTRAINTS ALL IMMEDIATE");
            conn.Exec("COMMIT");
        }
        return rs;
    } catch (...) {
        if (own) conn.Rollback();
        throw;
    }
}
}  // namespace
