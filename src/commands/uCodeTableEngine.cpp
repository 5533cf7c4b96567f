/*
 * Answers the six commands of a code table (list, search, get, create, change, delete) from one
 * declaration, the TCodeTable, with no code written per register. Execute maps the command's name
 * to a Process method, which reads the request, settles the company, binds named parameters and
 * runs a statement. The statements are assembled by BuildSql on a register's first use and kept by
 * SqlOf for the whole process, so requests share them and supply only values. The names bound in
 * the Process methods must match the markers BuildSql wrote: key, emp, empresas, limite, offset,
 * termo, coduser and the field names.
 */
#include "commands/uCodeTableEngine.hpp"

#include <fmt/args.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/uCodeTable.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uListPaging.hpp"
#include "commands/uRegistroEmUso.hpp"
#include "commands/uTextoBusca.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kInformeTermo = "Informe um termo para busca";
// Execute pairs these by position with its methods and with Texts.Prefix, so the order here must
// stay the order there.
constexpr std::string_view kActionNames[6] = {"listar", "buscar", "obter", "novo", "alterar", "excluir"};

// Every statement of one register, assembled once from its declaration's fixed fragments.
struct TCodeTableSql {
    // Counts the bare table under the company condition, without the list's joins or grouping, so
    // it is the number of registers rather than of joined rows.
    std::string Count;
    // Same order as the declaration's Order: ProcessListar picks a statement by the position of
    // the column asked for.
    std::vector<std::string> List;  // one per allowed ordering column
    std::string Search;
    std::string Get;
    std::string Exists;
    std::string ExistsLocked;  // the same, holding the row until the transaction ends
    std::string Insert;
    std::string Update;
    std::string Delete;
};

// The column a field is stored in. The request key and the SQL parameter keep the field's Name
// even when Column differs, so the two can be renamed apart.
std::string_view ColumnOf(const TCodeField& f) {
    return f.Column.empty() ? f.Name : f.Column;
}

// Prefixes the alias where there is one: alias "g" and column "nome" give "g.nome", which keeps
// the column unambiguous once ListJoins brings in other tables.
std::string Qualified(const TCodeTable& t, std::string_view column) {
    return t.Alias.empty() ? std::string(column) : fmt::format("{}.{}", t.Alias, column);
}

std::string FromClause(const TCodeTable& t) {
    return t.Alias.empty() ? std::string(t.Table) : fmt::format("{} {}", t.Table, t.Alias);
}

// Not the same question as WritesCompany: a table of scope csNone may still declare a
// CompanyColumn, and then its inserts record a company while its reads and changes are not
// narrowed by one.
bool FiltersByCompany(const TCodeTable& t) {
    return t.Scope != TCompanyScope::csNone;
}
bool WritesCompany(const TCodeTable& t) {
    return !t.CompanyColumn.empty();
}

// The company condition of statements by key that change rows.
std::string KeyWriteFilter(const TCodeTable& t) {
    // Column names stay unqualified here because the UPDATE and DELETE statements name the table
    // without its alias.
    if (t.Scope == TCompanyScope::csSession) return fmt::format(" AND {} = :emp", t.CompanyColumn);
    // The list arrives as one text parameter and is cast to an array, so the statement stays the
    // same however many companies the user may write in.
    if (t.Scope == TCompanyScope::csRequest)
        return fmt::format(" AND {} = ANY(CAST(:empresas AS int[]))", t.CompanyColumn);
    return {};
}

// Only the declaration's fragments are pasted into the text; whatever a request supplies has to
// arrive as a named parameter. Each marker written here depends on a flag of the declaration, and
// the Process methods test the same flag before binding, so change both sides together.
std::unique_ptr<TCodeTableSql> BuildSql(const TCodeTable& t) {
    auto s = std::make_unique<TCodeTableSql>();
    const std::string companyWhere =
        FiltersByCompany(t) ? fmt::format("{} = :emp", Qualified(t, t.CompanyColumn)) : std::string();
    s->Count = fmt::format("SELECT COUNT(*) AS total FROM {}", t.Table);
    if (FiltersByCompany(t)) s->Count += fmt::format(" WHERE {} = :emp", t.CompanyColumn);

    std::string listHead = fmt::format("SELECT {} FROM {}", t.ListColumns, FromClause(t));
    if (!t.ListJoins.empty()) listHead += fmt::format(" {}", t.ListJoins);
    const std::string groupBy = t.ListGroupBy.empty() ? std::string() : fmt::format(" GROUP BY {}", t.ListGroupBy);
    // ORDER BY cannot take its column from a parameter, hence one finished statement per allowed
    // column.
    for (const std::string_view column : t.Order) {
        std::string sql = listHead;
        if (!companyWhere.empty()) sql += " WHERE " + companyWhere;
        sql += fmt::format("{} ORDER BY {}", groupBy, Qualified(t, column));
        if (t.ListMode == TListMode::lmPaged) sql += " LIMIT :limite OFFSET :offset";
        s->List.push_back(std::move(sql));
    }
    // The parentheses hold the register's own condition together: without them "a OR b AND emp"
    // would apply the company only to b and show other companies' rows matching a.
    s->Search = fmt::format("{} WHERE ({})", listHead, t.SearchWhere);
    if (!companyWhere.empty()) s->Search += " AND " + companyWhere;
    s->Search += fmt::format("{} ORDER BY {} LIMIT {}", groupBy, t.SearchOrder, t.SearchLimit);

    // By key: the session's company, or any the session may enter (another company's row reads as missing).
    const std::string keyFilter =
        t.Scope == TCompanyScope::csSession ? " AND " + companyWhere
        : t.Scope == TCompanyScope::csRequest
            ? fmt::format(" AND {} = ANY(CAST(:empresas AS int[]))", Qualified(t, t.CompanyColumn))
            : std::string();
    s->Get =
        fmt::format("SELECT {} FROM {} WHERE {} = :key{}", t.GetColumns, FromClause(t), Qualified(t, t.Key), keyFilter);
    // Scope csRequest adds no company condition here, so ProcessExcluir binds only the key for
    // this statement; the DELETE that follows carries the company list.
    s->Exists = fmt::format("SELECT {0} FROM {1} WHERE {0} = :key", t.Key, t.Table);
    if (t.Scope == TCompanyScope::csSession) s->Exists += fmt::format(" AND {} = :emp", t.CompanyColumn);
    s->ExistsLocked = s->Exists + " FOR UPDATE";

    // columns and values run in parallel, and each push to one needs its push to the other, or the
    // INSERT would pair values with the wrong columns. sets belongs to the UPDATE alone.
    std::vector<std::string> columns, values, sets;
    if (WritesCompany(t)) {
        columns.emplace_back(t.CompanyColumn);
        values.emplace_back(":emp");
    }
    for (const TCodeField& f : t.Fields) {
        // Dates travel as text, so the cast turns them into a date in the statement, and a text
        // that is no date is refused there by the database.
        const std::string value =
            f.Kind == TFieldKind::fkDate ? fmt::format("CAST(:{} AS date)", f.Name) : fmt::format(":{}", f.Name);
        columns.emplace_back(ColumnOf(f));
        values.push_back(value);
        // A field not marked Updated is written by the insert only; ProcessAlterar skips binding
        // it for the same reason.
        if (f.Updated) sets.push_back(fmt::format("{} = {}", ColumnOf(f), value));
    }
    // Each of the two fragments may hold several comma-separated entries, so they must list the
    // same number in the same order.
    if (!t.InsertStampColumns.empty()) {
        columns.emplace_back(t.InsertStampColumns);
        values.emplace_back(t.InsertStampValues);
    }
    if (!t.UpdateStamp.empty()) sets.emplace_back(t.UpdateStamp);
    if (t.StampUser) {
        columns.emplace_back("coduser");
        values.emplace_back(":coduser");
        sets.emplace_back("coduser = :coduser");
    }
    s->Insert =
        fmt::format("INSERT INTO {} ({}) VALUES ({})", t.Table, fmt::join(columns, ", "), fmt::join(values, ", "));
    // Without RereadAfterInsert the new key is known only to the database, so the insert hands it
    // back as a row; otherwise the client sent the code and ProcessNovo looks the row up.
    if (!t.RereadAfterInsert) s->Insert += fmt::format(" RETURNING {}", t.Key);
    s->Update =
        fmt::format("UPDATE {} SET {} WHERE {} = :key{}", t.Table, fmt::join(sets, ", "), t.Key, KeyWriteFilter(t));
    s->Delete = fmt::format("DELETE FROM {} WHERE {} = :key{}", t.Table, t.Key, KeyWriteFilter(t));
    return s;
}

// The cache is keyed by the declaration's address, so a declaration must stay in place and
// unchanged while the process runs. Entries are never removed and each sits behind its own
// pointer, which keeps the returned reference valid after the lock is released. Should BuildSql
// throw, the entry stays empty and the next call builds it again.
const TCodeTableSql& SqlOf(const TCodeTable& t) {
    static std::mutex lock;  // guards built
    static std::map<const TCodeTable*, std::unique_ptr<TCodeTableSql>> built;
    const std::lock_guard guard(lock);
    std::unique_ptr<TCodeTableSql>& entry = built[&t];
    if (!entry) entry = BuildSql(t);
    return *entry;
}

// Integer keys are bound as 64-bit numbers and the rest as text. A null key would throw here, so
// callers turn it away first.
TSqlValue KeyValue(const ordered_json& key) {
    if (key.is_number_integer()) return TSqlValue(key.get<int64_t>());
    return TSqlValue(key.get<std::string>());
}

// Text keys are taken as they are because dump would add JSON quotes: the code AB is logged as AB,
// not "AB"; the number 42 gives 42.
std::string KeyText(const ordered_json& key) {
    return key.is_string() ? key.get<std::string>() : key.dump();
}

// The format is only known at run time, so fmt checks it on each call: a text with more
// placeholders than values throws, while surplus values are ignored.
std::string Message(std::string_view format, int64_t a) {
    return fmt::format(fmt::runtime(format), a);
}
// For a paged list, rows shown and then the total: "{} de {}" with 20 and 135 gives "20 de 135".
std::string Message(std::string_view format, int64_t a, int64_t b) {
    return fmt::format(fmt::runtime(format), a, b);
}

// Named values of one log line, formatted only when the level is on.
class TLogArgs {
public:
    // Keeps a view of the name but owns the value, so the name must outlive this object; the
    // declaration's strings and literals do.
    TLogArgs& Add(std::string_view name, std::string value) {
        FArgs.emplace_back(name, std::move(value));
        return *this;
    }
    TLogArgs& Add(std::string_view name, int64_t value) { return Add(name, std::to_string(value)); }
    void Write(TLogLevel level, std::string_view format) const noexcept;

private:
    std::vector<std::pair<std::string_view, std::string>> FArgs;
};

// Leaves at once when the declaration has no line for this moment or the level is off. A broken
// format in a declaration costs only a warning in the log and does not fail the command being
// answered.
void TLogArgs::Write(TLogLevel level, std::string_view format) const noexcept {
    if (format.empty() || !Logger().WouldLog(level)) return;
    try {
        std::vector<std::string> names;  // NUL-terminated copies: fmt keeps only the pointers
        names.reserve(FArgs.size());
        fmt::dynamic_format_arg_store<fmt::format_context> store;
        for (const auto& [name, value] : FArgs) {
            names.emplace_back(name);
            store.push_back(fmt::arg(names.back().c_str(), value));
        }
        Logger().Log(level, fmt::vformat(format, store));
    } catch (const std::exception& e) {
        Logger().Log(llWarning, fmt::format("Linha de log inválida: {} ({})", format, e.what()));
    }
}

// Field points into the declaration, which lets the caller filter by Updated and name the
// parameter after the value was read.
struct TFieldValue {
    const TCodeField* Field;
    TSqlValue Value;
};

// A plain date of the request, or nothing: any other text is left to the statement's cast, which answers it.
std::optional<std::string> CodeTablePlainDate(const ordered_json& params, std::string_view key) {
    try {
        return TCommandBase::ReadDate(params, key);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Compares the two ends only when both were read as dates, so an open period passes. Each end is
// named to the user by its label, or by its field name where it has none; the start's label has to
// be looked up because fim knows the start only by name.
void CodeTableCheckPeriod(const TCodeTable& table, const TCodeField& fim, const ordered_json& params) {
    const std::optional<std::string> ini = CodeTablePlainDate(params, fim.NotBefore);
    const std::optional<std::string> ate = CodeTablePlainDate(params, fim.Name);
    if (!ini || !ate) return;
    std::string_view iniLabel = fim.NotBefore;
    for (const TCodeField& f : table.Fields)
        if (f.Name == fim.NotBefore && !f.Label.empty()) iniLabel = f.Label;
    CheckPeriod(iniLabel, *ini, fim.Label.empty() ? fim.Name : fim.Label, *ate);
}

// Reads, checks and normalises the written fields in declaration order; adds each to the log arguments.
std::vector<TFieldValue> ReadFields(
    const TCommandBase& cmd, const TCodeTable& table, const ordered_json& params, TLogArgs& args
) {
    using B = TCommandBase;
    std::vector<TFieldValue> out;
    out.reserve(table.Fields.size());
    for (const TCodeField& f : table.Fields) {
        // Value and log entry are made from the same normalised text or number, so the log shows
        // what is sent to the database, except that a value turned into null is logged as the
        // empty text or 0 it came from.
        TSqlValue value;
        switch (f.Kind) {
            case TFieldKind::fkText:
            case TFieldKind::fkDate: {
                std::string text = B::ReadText(params, f.Name, f.DefaultText, true);
                if (f.Rule == TFieldRule::frRequired) cmd.ValidateRequired(text, f.Label);
                if (f.Normaliser == TNormaliser::nmUpper) text = ToUpperAscii(std::move(text));
                if (f.Normaliser == TNormaliser::nmUnitType && text != "I" && text != "F") text = "I";
                if (!f.NotBefore.empty()) CodeTableCheckPeriod(table, f, params);
                args.Add(f.Name, text);
                // An empty text is stored as null where the declaration asks for it; elsewhere it
                // is stored as an empty text, which SQL does not treat as null.
                if (f.Normaliser == TNormaliser::nmNullIfEmpty && text.empty())
                    value = TSqlValue(nullptr);
                else
                    value = TSqlValue(std::move(text));
                break;
            }
            case TFieldKind::fkInt: {
                // A missing field reads as 0, so frPositive refuses it just as it refuses 0 or -3,
                // and nmNullIfZero stores it as null.
                const int n = B::ReadInt(params, f.Name, 0);
                if (f.Rule == TFieldRule::frPositive && n <= 0) B::Refuse(f.Label);
                args.Add(f.Name, int64_t{n});
                value = f.Normaliser == TNormaliser::nmNullIfZero && n == 0 ? TSqlValue(nullptr) : TSqlValue(n);
                break;
            }
            case TFieldKind::fkBool: {
                const bool b = B::ReadBool(params, f.Name, false);
                args.Add(f.Name, std::string(b ? "true" : "false"));
                value = TSqlValue(b);
                break;
            }
            case TFieldKind::fkDecimal:
            case TFieldKind::fkPercent: {
                // Both kinds are bound as a double; they differ only in the reader, which decides
                // what the request may contain.
                const double d = f.Kind == TFieldKind::fkPercent ? ReadPercent(params, f.Name, 0)
                                                                 : B::ReadDecimal(params, f.Name, 0);
                args.Add(f.Name, fmt::format("{}", d));
                value = TSqlValue(d);
                break;
            }
        }
        out.push_back({&f, std::move(value)});
    }
    return out;
}
}  // namespace

TCodeTableCommand::TCodeTableCommand(
    TClientSessionManager& sessions, TDatabaseManager& pool, std::string token, const TCodeTable& table
)
    : TCommandBase(sessions, pool, std::move(token)), FTable(table) {}

// Scope csSession answers the session's company whatever the request names, but first has the
// named one checked. Otherwise the request chooses and the session's is the default: in a session
// of company 1, naming 3 returns 3 once CheckCompanyScope lets it through, and naming none returns
// 1.
int TCodeTableCommand::RequestCompany(const ordered_json& params) {
    if (FTable.CompanyColumn.empty()) return CurrentCompanyID();
    if (FTable.Scope == TCompanyScope::csSession) {
        RefuseUnreachableCompany(*this, params, FTable.CompanyColumn);
        return CurrentCompanyID();
    }
    const int company = ReadInt(params, FTable.CompanyColumn, CurrentCompanyID());
    if (company != CurrentCompanyID()) CheckCompanyScope(company);
    return company;
}

namespace {
// The company of a code table's novo, alterar and excluir: the one RequestCompany reads, and one a write may work in.
// Where the session's company is written whatever the request names, what it names must still be one a write may
// work in: another group's company the user reaches is refused, never replaced by the session's.
int CodeTableWriteCompany(TCommandBase& cmd, const TCodeTable& table, const ordered_json& params, int company) {
    if (table.Scope == TCompanyScope::csSession) RefuseUnwritableCompany(cmd, params, table.CompanyColumn);
    CheckWritableCompany(cmd, company);
    return company;
}
}  // namespace

// A null result stands for a missing key, the one thing callers test: an empty code, or a number
// that is absent, 0 or negative.
ordered_json TCodeTableCommand::ReadKey(const ordered_json& params) const {
    if (FTable.KeyKind == TKeyKind::kkCode) {
        std::string code = ReadText(params, FTable.Key, {}, true);
        return code.empty() ? ordered_json() : ordered_json(std::move(code));
    }
    const int key = ReadInt(params, FTable.Key, 0);
    return key > 0 ? ordered_json(key) : ordered_json();
}

TServerResponse TCodeTableCommand::ProcessListar(const ordered_json& params) {
    std::string pedida = ReadText(params, "ordem", FTable.Order.front());
    if (!FTable.BlankOrder.empty() && TrimCopy(pedida).empty()) pedida = FTable.BlankOrder;
    const std::string ordem = ValidateOrderBy(pedida, FTable.Order);
    // Only this position is taken from the requested ordering; the SQL comes from the prepared
    // list, so the request's text does not enter a statement.
    const size_t index =
        static_cast<size_t>(std::find(FTable.Order.begin(), FTable.Order.end(), ordem) - FTable.Order.begin());
    const TCodeTableSql& sql = SqlOf(FTable);
    TSqlParams args;
    TLogArgs log;
    if (FiltersByCompany(FTable)) {
        const int company = RequestCompany(params);
        args.push_back({"emp", company});
        log.Add(FTable.CompanyColumn, int64_t{company});
    }
    TPaging paging;
    // A separate copy, because the count has no limite or offset marker and must get the company
    // alone.
    TSqlParams listArgs = args;
    if (FTable.ListMode == TListMode::lmPaged) {
        paging = ReadPaging(params, FTable.DefaultLimit, FTable.MaxLimit);
        // No lower bound here: 0 asks for an empty page, and a negative size is left to the database to refuse.
        if (const int64_t asked = ReadClamped(params, "limite", INT64_MIN, INT64_MAX, FTable.DefaultLimit); asked < 1) {
            paging.Limit = asked;
            // The offset worked out for the clamped page size no longer fits once the raw size
            // replaces it, so the page restarts at the first row.
            paging.Offset = 0;
        }
        listArgs.push_back({"limite", static_cast<long long>(paging.Limit)});
        listArgs.push_back({"offset", static_cast<long long>(paging.Offset)});
        log.Add("pagina", paging.Page).Add("limite", paging.Limit);
    }
    log.Write(llDebug, FTable.Logs.Listar);
    int64_t total = 0;
    if (!FTable.TotalIsRows) total = ValueInt64(ExecuteScalar(sql.Count, args));
    // With a total of 45 and an offset of 60 no row can come back, so the list query is skipped
    // and an empty array answered. An offset of 40 still runs it and finds the last 5.
    const bool alemDoFim =
        FTable.ListMode == TListMode::lmPaged && !FTable.TotalIsRows && PageStartsPastEnd(paging.Offset, total);
    ordered_json rows = alemDoFim ? ordered_json::array() : ExecuteQuery(sql.List[index], listArgs);
    const auto n = static_cast<int64_t>(rows.size());
    // Registers that skip the count report the rows of this answer as their total.
    if (FTable.TotalIsRows) total = n;
    log.Add("n", n).Add("total", total);
    log.Write(llDebug, FTable.Logs.ListarFim);
    if (FTable.ListMode == TListMode::lmPaged)
        return Ok(
            Message(FTable.Texts.Listar, n, total),
            {{"items", std::move(rows)}, {"total", total}, {"pagina", paging.Page}, {"limite", paging.Limit}}
        );
    return Ok(Message(FTable.Texts.Listar, n), {{"items", std::move(rows)}, {"total", total}});
}

TServerResponse TCodeTableCommand::ProcessBuscar(const ordered_json& params) {
    const std::string termo = ReadText(params, "termo", kTextoBusca, {}, true);
    // An empty term would become "%%", a pattern that matches any text, so it is refused before
    // the query.
    if (termo.empty()) return Fail(std::string(kInformeTermo));
    TSqlParams args{{"termo", "%" + termo + "%"}};
    TLogArgs log;
    log.Add("termo", termo);
    if (FiltersByCompany(FTable)) {
        const int company = RequestCompany(params);
        args.push_back({"emp", company});
        log.Add(FTable.CompanyColumn, int64_t{company});
    }
    log.Write(llDebug, FTable.Logs.Buscar);
    ordered_json rows = ExecuteQuery(SqlOf(FTable).Search, args);
    // The search is cut at the declaration's SearchLimit, so this is the number of rows returned,
    // not of all matches.
    const auto n = static_cast<int64_t>(rows.size());
    log.Add("n", n);
    log.Write(llDebug, FTable.Logs.BuscarFim);
    return Ok(Message(FTable.Texts.Buscar, n), {{"items", std::move(rows)}, {"total", n}});
}

TServerResponse TCodeTableCommand::ProcessObter(const ordered_json& params) {
    const ordered_json key = ReadKey(params);
    if (key.is_null()) return Fail(std::string(FTable.Texts.KeyMissing));
    TSqlParams args{{"key", KeyValue(key)}};
    TLogArgs log;
    log.Add(FTable.Key, KeyText(key));
    if (FTable.Scope == TCompanyScope::csSession) {
        args.push_back({"emp", RequestCompany(params)});
        log.Add(FTable.CompanyColumn, int64_t{CurrentCompanyID()});
    } else if (FTable.Scope == TCompanyScope::csRequest) {
        // Reading uses the companies the user may reach; changing and deleting use
        // WritableCompaniesParam instead.
        args.push_back({"empresas", ReachableCompaniesParam()});
    }
    log.Write(llDebug, FTable.Logs.Obter);
    ordered_json rows = ExecuteQuery(SqlOf(FTable).Get, args);
    if (rows.empty()) return Fail(std::string(FTable.Texts.NotFound));
    log.Write(llDebug, FTable.Logs.ObterFim);
    return Ok(std::string(FTable.Texts.Obter), {{FTable.GetDataKey, std::move(rows[0])}});
}

TServerResponse TCodeTableCommand::ProcessNovo(const ordered_json& params) {
    TLogArgs log;
    // Fields are read before the company is settled and before the insert, so a refused field
    // leaves nothing written.
    std::vector<TFieldValue> fields = ReadFields(*this, FTable, params, log);
    const TCodeTableSql& sql = SqlOf(FTable);
    TSqlParams args;
    if (WritesCompany(FTable)) {
        const int company = CodeTableWriteCompany(*this, FTable, params, RequestCompany(params));
        args.push_back({"emp", company});
        log.Add(FTable.CompanyColumn, int64_t{company});
    }
    for (TFieldValue& v : fields) args.push_back({std::string(v.Field->Name), std::move(v.Value)});
    if (FTable.StampUser) args.push_back({"coduser", CurrentUserID()});
    log.Write(llDebug, FTable.Logs.Novo);

    ordered_json key;
    if (FTable.RereadAfterInsert) {
        // The code is the client's: insert it, then confirm the row is there.
        const auto code =
            std::find_if(args.begin(), args.end(), [&](const TSqlParam& p) { return p.Name == FTable.Key; });
        ExecuteCommand(sql.Insert, args);
        if (code == args.end() || ExecuteQuery(sql.Exists, {{"key", code->Value}}).empty())
            return Fail(std::string(FTable.Texts.CreateFailed));
        key = ReadText(params, FTable.Key, {}, true);
    } else {
        // Run as a query because RETURNING answers a row. No row, or a key of 0 or less, counts as
        // a failed creation.
        const ordered_json rows = ExecuteQuery(sql.Insert, args);
        const int64_t id = rows.empty() ? 0 : ReadInt64(rows[0], FTable.Key);
        if (id <= 0) return Fail(std::string(FTable.Texts.CreateFailed));
        key = id;
    }
    LogAudit(fmt::format("{}.novo", FTable.Module), params);
    log.Add(FTable.Key, KeyText(key));
    log.Write(llInfo, FTable.Logs.NovoFim);
    return Ok(std::string(FTable.Texts.Novo), {{FTable.Key, std::move(key)}});
}

TServerResponse TCodeTableCommand::ProcessAlterar(const ordered_json& params) {
    ordered_json key;
    // With a KeyLabel the code is treated as a required field and refused under that label;
    // without one, a missing key gets the register's own KeyMissing text.
    if (!FTable.KeyLabel.empty()) {
        const std::string code = ReadText(params, FTable.Key, {}, true);
        ValidateRequired(code, FTable.KeyLabel);
        key = code;
    } else {
        key = ReadKey(params);
        if (key.is_null()) return Fail(std::string(FTable.Texts.KeyMissing));
    }
    TLogArgs log;
    std::vector<TFieldValue> fields = ReadFields(*this, FTable, params, log);
    log.Add(FTable.Key, KeyText(key));
    TSqlParams args{{"key", KeyValue(key)}};
    // The fields left out have no marker in the UPDATE. They were still read and checked above, so
    // a required one must be sent even though it is not changed.
    for (TFieldValue& v : fields)
        if (v.Field->Updated) args.push_back({std::string(v.Field->Name), std::move(v.Value)});
    if (FTable.StampUser) args.push_back({"coduser", CurrentUserID()});
    if (FTable.Scope == TCompanyScope::csSession) {
        args.push_back({"emp", CodeTableWriteCompany(*this, FTable, params, RequestCompany(params))});
        log.Add(FTable.CompanyColumn, int64_t{CurrentCompanyID()});
    } else if (FTable.Scope == TCompanyScope::csRequest) {
        args.push_back({"empresas", WritableCompaniesParam()});
    }
    log.Write(llDebug, FTable.Logs.Alterar);
    // PostgreSQL counts the rows matched, not those that differ, so saving identical values still
    // gives 1. Zero means no row has this key within the company condition.
    const int changed = ExecuteCommand(SqlOf(FTable).Update, args);
    if (changed == 0) return Fail(std::string(FTable.Texts.UpdateNotFound));
    LogAudit(fmt::format("{}.alterar", FTable.Module), params);
    log.Write(llInfo, FTable.Logs.AlterarFim);
    ordered_json data = {{FTable.Key, key}};
    if (FTable.UpdateAnswersAfetados) data["afetados"] = changed;
    return Ok(std::string(FTable.Texts.Alterar), std::move(data));
}

TServerResponse TCodeTableCommand::ProcessExcluir(const ordered_json& params) {
    const ordered_json key = ReadKey(params);
    if (key.is_null()) return Fail(std::string(FTable.Texts.KeyMissing));
    TLogArgs log;
    log.Add(FTable.Key, KeyText(key));
    // Two sets, because the existence test and the delete differ in their company markers: under
    // csRequest only the delete has empresas.
    TSqlParams existsArgs{{"key", KeyValue(key)}};
    TSqlParams deleteArgs{{"key", KeyValue(key)}};
    if (FTable.Scope == TCompanyScope::csSession) {
        // Runs the company checks once, before the transaction opens; under csSession it yields
        // the same company the next line binds for the delete.
        existsArgs.push_back({"emp", CodeTableWriteCompany(*this, FTable, params, RequestCompany(params))});
        deleteArgs.push_back({"emp", CurrentCompanyID()});
        log.Add(FTable.CompanyColumn, int64_t{CurrentCompanyID()});
    } else if (FTable.Scope == TCompanyScope::csRequest) {
        deleteArgs.push_back({"empresas", WritableCompaniesParam()});
    }
    log.Write(llDebug, FTable.Logs.Excluir);
    const TCodeTableSql& sql = SqlOf(FTable);
    // Test, guard and delete in one transaction under the row's lock: a row that names this one, written
    // meanwhile, is either counted by the guard or refused by the database's key.
    std::optional<std::string> refusal = InTransaction([&](TTransaction& tx) -> std::optional<std::string> {
        if (FTable.Exclusao) {
            // The rule's statements can refer to the key and the session's company by their column
            // names as well as by key and emp, so both spellings are bound.
            TSqlParams ruleArgs = deleteArgs;
            ruleArgs.push_back({std::string(FTable.Key), KeyValue(key)});
            if (FTable.Scope == TCompanyScope::csSession)
                ruleArgs.push_back({std::string(FTable.CompanyColumn), CurrentCompanyID()});
            TResultadoExclusao r = ExcluirSeLivre(tx, *FTable.Exclusao, ruleArgs);
            // The order decides the answer: a missing row comes first, then the reason the rule
            // gives for keeping it, and only then a delete that touched nothing.
            if (!r.Existe && FTable.DeleteChecksExistence) return std::string(FTable.Texts.NotFound);
            if (r.Recusa) return std::move(r.Recusa);
            if (r.Afetados == 0) return std::string(FTable.Texts.DeleteNotFound);
            return std::nullopt;
        }
        // The lock is taken before the delete so the row cannot be changed or removed in between.
        // Registers that do not ask for this test learn of a missing row from the delete's count,
        // with DeleteNotFound.
        if (FTable.DeleteChecksExistence && tx.Query(TSql{{}, sql.ExistsLocked}, existsArgs).empty())
            return std::string(FTable.Texts.NotFound);
        if (tx.Command(TSql{{}, sql.Delete}, deleteArgs) == 0) return std::string(FTable.Texts.DeleteNotFound);
        return std::nullopt;
    });
    // A refusal leaves the transaction as a returned text, so the audit and the final log line are
    // reached only after a delete that took effect.
    if (refusal) return Fail(std::move(*refusal));
    LogAudit(fmt::format("{}.excluir", FTable.Module), params);
    log.Write(llInfo, FTable.Logs.ExcluirFim);
    return Ok(std::string(FTable.Texts.Excluir), {{FTable.Key, key}});
}

TServerResponse TCodeTableCommand::Execute(std::string_view command, const ordered_json& params) {
    if (FTable.DispatchLines) Logger().Debugf("{}.Execute: {}", FTable.ClassName, command);
    // Built on each call since the module differs by register: module "grupo" gives "grupo.listar"
    // through "grupo.excluir". The array must stay alive until Dispatch returns, as the table
    // below is made from it.
    std::string names[6];
    for (size_t i = 0; i < 6; ++i) names[i] = fmt::format("{}.{}", FTable.Module, kActionNames[i]);
    using C = TCodeTableCommand;
    // Each row ties a name, its method and its message prefix by the same index, so a new action
    // needs its place in kActionNames and Texts.Prefix too, and larger array sizes.
    const TAction<C> actions[] = {
        {names[0], &C::ProcessListar, FTable.Texts.Prefix[0], names[0]},
        {names[1], &C::ProcessBuscar, FTable.Texts.Prefix[1], names[1]},
        {names[2], &C::ProcessObter, FTable.Texts.Prefix[2], names[2]},
        {names[3], &C::ProcessNovo, FTable.Texts.Prefix[3], names[3]},
        {names[4], &C::ProcessAlterar, FTable.Texts.Prefix[4], names[4]},
        {names[5], &C::ProcessExcluir, FTable.Texts.Prefix[5], names[5]},
    };
    const std::string warning = FTable.DispatchLines ? fmt::format("Comando inválido em {}: ", FTable.Module) : "";
    return Dispatch(actions, command, params, TUnknownAction{warning});
}
