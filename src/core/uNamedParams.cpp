/*
 * Scans SQL text by hand, without a parser, to number named placeholders for libpq and to judge
 * whether a statement only reads. Both public functions walk the text once from left to right and
 * ask the same helper at each step whether a quoted run or comment starts there, so what lies
 * inside one is not taken for a placeholder, keyword or call. The read-only judgement rests on
 * fixed word lists and answers false for a call it does not find in them. Nothing is kept between
 * calls.
 */
#include "core/uNamedParams.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/uplatform.hpp"

namespace {
// Bytes from 0x80 up count as letters, so a UTF-8 name such as "ação" stays one word. The cast is
// needed where char is signed: such a byte would be negative there and fail the comparison.
bool IsIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) {
    return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the quoted, commented or dollar-quoted run starting at i, or 0 when none starts there.
size_t SkipLiteral(std::string_view s, size_t i) {
    // Needs i < s.size(), which both callers' loops ensure. A run that is never closed extends to
    // the end of the text, so its contents are still not read as SQL.
    const char c = s[i];
    const size_t n = s.size();
    if (c == '\'' || c == '"') {
        // E'...' strings take backslash escapes; the E must not end a longer identifier.
        const bool escapes =
            c == '\'' && i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E') && (i < 2 || !IsIdentChar(s[i - 2]));
        size_t j = i + 1;
        while (j < n) {
            // In an E string a backslash takes the next character with it, so \' does not close
            // the string. A backslash at the very end carries j past n; that ends the loop, and
            // the length returned is n - i, not taken from j.
            if (escapes && s[j] == '\\') {
                j += 2;
                continue;
            }
            if (s[j] == c) {
                // A doubled quote stands for one quote inside the run: 'it''s' is a single run of
                // 7 characters, not two strings.
                if (j + 1 < n && s[j + 1] == c) {
                    j += 2;
                    continue;
                }
                return j + 1 - i;
            }
            ++j;
        }
        return n - i;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
        // The newline stays out of the run, so the caller handles it as ordinary text; a comment
        // on the last line runs to the end.
        const size_t e = s.find('\n', i);
        return (e == std::string_view::npos ? n : e) - i;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
        int depth = 0;
        size_t j = i;
        while (j < n) {
            if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                ++depth;
                j += 2;
            } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                j += 2;
                if (--depth == 0) return j - i;
            } else {
                ++j;
            }
        }
        return n - i;
    }
    // A dollar sign after an identifier character belongs to that identifier (a$b$), so it opens
    // no quote.
    if (c == '$' && (i == 0 || !IsIdentChar(s[i - 1]))) {
        size_t j = i + 1;
        if (j < n && IsDigit(s[j])) return 0;  // $1 is a placeholder, not a quote
        while (j < n && IsIdentChar(s[j]) && s[j] != '$') ++j;
        if (j >= n || s[j] != '$') return 0;
        // The tag includes both dollar signs, and only the same tag closes the body: for $f$:a$f$
        // the tag is $f$, the search starts after it, finds the closing one at offset 5 and gives
        // a length of 8. A bare $$ inside the body would not end it.
        const std::string_view tag = s.substr(i, j + 1 - i);
        const size_t close = s.find(tag, j + 1);
        return (close == std::string_view::npos ? n : close + tag.size()) - i;
    }
    return 0;
}
}  // namespace

// Each turn consumes a whole literal, a "::" pair, a placeholder or one plain character. Names are
// numbered by first appearance: "a = :Id and b = :x or c = :ID" becomes "a = $1 and b = $2 or c =
// $1", with Names holding "id" and "x".
TRewrittenSql RewriteNamedParams(std::string_view sql) {
    TRewrittenSql out;
    out.Sql.reserve(sql.size() + 8);
    const size_t n = sql.size();
    size_t i = 0;
    while (i < n) {
        if (const size_t len = SkipLiteral(sql, i)) {
            out.Sql.append(sql.substr(i, len));
            i += len;
            continue;
        }
        const char c = sql[i];
        // Numbers already in the text would clash with the ones generated here, so the two styles
        // cannot be mixed.
        if (c == '$' && i + 1 < n && IsDigit(sql[i + 1]))
            throw std::invalid_argument("SQL com parâmetros posicionais ($n) não é suportado");
        // Both colons are taken together; otherwise the second one in "x::int" would be read as
        // the start of a placeholder named "int".
        if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            out.Sql.append("::");
            i += 2;
            continue;
        }
        // A colon before a digit, as in the slice a[1:2], fails this test and is copied as plain
        // text.
        if (c == ':' && i + 1 < n && IsIdentStart(sql[i + 1])) {
            size_t j = i + 1;
            while (j < n && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
            const std::string name = ToLowerAscii(sql.substr(i + 1, j - i - 1));
            auto it = std::find(out.Names.begin(), out.Names.end(), name);
            if (it == out.Names.end()) {
                out.Names.push_back(name);
                // push_back may reallocate and invalidate the iterator, so it is taken again
                // before the number is worked out from it.
                it = out.Names.end() - 1;
            }
            out.Sql += '$';
            out.Sql += std::to_string(it - out.Names.begin() + 1);
            i = j;
            continue;
        }
        out.Sql += c;
        ++i;
    }
    return out;
}

namespace {
// Words that make a statement a write wherever they appear outside literals.
constexpr std::array kWritingWords = {"insert", "update", "delete",  "merge",   "truncate", "copy",   "call",
                                      "do",     "lock",   "into",    "create",  "alter",    "drop",   "grant",
                                      "revoke", "vacuum", "analyze", "cluster", "refresh",  "notify", "listen",
                                      "set",    "reset",  "discard", "prepare", "execute",  "comment"};
// Keywords and type names that may stand before "(" without being a function call.
constexpr std::array kParenWords = {
    "select",  "from",      "where",  "and",       "or",           "not",       "in",        "exists",    "any",
    "all",     "some",      "values", "as",        "on",           "using",     "over",      "filter",    "within",
    "by",      "then",      "else",   "when",      "case",         "with",      "row",       "array",     "lateral",
    "join",    "is",        "like",   "ilike",     "between",      "distinct",  "union",     "intersect", "except",
    "having",  "limit",     "offset", "returns",   "numeric",      "decimal",   "varchar",   "char",      "character",
    "varying", "timestamp", "time",   "interval",  "bit",          "float",     "precision", "cast",      "coalesce",
    "nullif",  "greatest",  "least",  "extract",   "position",     "overlay",   "substring", "trim",      "treat",
    "similar", "escape",    "end",    "asc",       "desc",         "nulls",     "first",     "last",      "partition",
    "order",   "group",     "rows",   "range",     "preceding",    "following", "current",   "unbounded", "zone",
    "at",      "table",     "only",   "recursive", "materialized", "rollup",    "cube",      "sets",      "grouping"};
// Built-in functions that only read.
constexpr std::array kReadFunctions = {
    "count",
    "sum",
    "min",
    "max",
    "avg",
    "abs",
    "round",
    "trunc",
    "floor",
    "ceil",
    "ceiling",
    "mod",
    "power",
    "sqrt",
    "upper",
    "lower",
    "btrim",
    "ltrim",
    "rtrim",
    "length",
    "char_length",
    "substr",
    "replace",
    "translate",
    "concat",
    "concat_ws",
    "lpad",
    "rpad",
    "left",
    "right",
    "split_part",
    "strpos",
    "reverse",
    "repeat",
    "initcap",
    "format",
    "to_char",
    "to_date",
    "to_timestamp",
    "to_number",
    "date_trunc",
    "date_part",
    "age",
    "now",
    "clock_timestamp",
    "statement_timestamp",
    "make_date",
    "make_timestamp",
    "make_interval",
    "string_agg",
    "array_agg",
    "json_agg",
    "jsonb_agg",
    "json_build_object",
    "jsonb_build_object",
    "json_build_array",
    "jsonb_build_array",
    "json_object_agg",
    "jsonb_object_agg",
    "row_to_json",
    "to_json",
    "to_jsonb",
    "array_to_json",
    "jsonb_array_elements",
    "json_array_elements",
    "jsonb_array_length",
    "json_array_length",
    "jsonb_typeof",
    "jsonb_each",
    "json_each",
    "jsonb_extract_path",
    "jsonb_extract_path_text",
    "array_length",
    "array_position",
    "array_remove",
    "array_to_string",
    "string_to_array",
    "unnest",
    "cardinality",
    "generate_series",
    "row_number",
    "rank",
    "dense_rank",
    "ntile",
    "lag",
    "lead",
    "first_value",
    "last_value",
    "bool_and",
    "bool_or",
    "every",
    "regexp_replace",
    "regexp_match",
    "regexp_matches",
    "regexp_split_to_array",
    "md5",
    "encode",
    "decode",
    "quote_ident",
    "quote_literal",
    "octet_length",
    "unaccent",
    "hashtext",
    "pg_backend_pid",
    "pg_sleep",
    "version",
    "current_database",
    "current_schema",
    "current_setting",
    "to_regclass",
    "pg_get_serial_sequence",
    "pg_typeof",
    "random",
    "sign",
    "exp",
    "ln",
    "log",
    "pi",
    "width_bucket",
    "isfinite",
    "justify_days",
    "date",
    "int4",
    "int8",
    "text",
    "float8",
    "bool",
    "has_table_privilege",
    "obj_description",
    "col_description",
    "pg_table_is_visible",
    "format_type",
    "pg_get_expr",
    "percentile_cont",
    "percentile_disc",
    "mode",
    "stddev",
    "variance",
    "corr",
    "chr",
    "ascii",
    "starts_with"};

// Compares whole words exactly, so callers must pass lower case, and "updated_at" does not match
// "update".
template <size_t N>
bool InList(const std::array<const char*, N>& list, std::string_view word) {
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return word == w; });
}
}  // namespace

// Goes word by word and stops at the first thing it cannot accept. For example, "select max(id)
// from t" passes, while "select nextval('s')" fails because the function is in neither list, and
// "select id from t for update" fails on "update".
bool IsReadOnlyStatement(std::string_view sql) {
    const size_t n = sql.size();
    bool first = true;
    std::string previous;
    size_t i = 0;
    while (i < n) {
        if (const size_t len = SkipLiteral(sql, i)) {
            if (sql[i] == '"') {
                // A quoted name called as a function cannot be vouched for.
                size_t j = i + len;
                while (j < n && (sql[j] == ' ' || sql[j] == '\t' || sql[j] == '\n' || sql[j] == '\r')) ++j;
                if (j < n && sql[j] == '(') return false;
                // A statement has to open with one of the accepted keywords, and a quoted name is
                // not one. Comments ahead of the first word are skipped and leave `first` set.
                if (first) return false;
            }
            i += len;
            continue;
        }
        const char c = sql[i];
        // A semicolon that merely ends the statement gives false as well; one inside a literal or
        // comment was skipped above.
        if (c == ';') return false;  // a second statement is not vouched for
        if (!IsIdentStart(c)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && IsIdentChar(sql[j])) ++j;
        const std::string word = ToLowerAscii(sql.substr(i, j - i));
        const bool qualified = i > 0 && sql[i - 1] == '.';
        const bool afterColon = i > 0 && sql[i - 1] == ':';
        const bool alias = previous == "as" || previous == "with";  // t(a, b): a column list, not a call
        // Updated before the early exits below, so that an opening "with" is remembered when the
        // next word is the name of a CTE with a column list, as in "with t(a) as (...)".
        previous = word;
        i = j;
        if (first) {
            first = false;
            if (word != "select" && word != "with" && word != "values" && word != "table" && word != "show")
                return false;
            continue;
        }
        // Leaves before the call check too, so the parenthesis in "x::numeric(10,2)" is not judged
        // as a call, and a parameter named ":set" is not taken for the keyword.
        if (afterColon) continue;  // a named parameter or a cast's type name
        // After a dot the word is a column or other member name, so "t.comment" is allowed here;
        // if it is followed by a parenthesis it is still turned down below.
        if (InList(kWritingWords, word) && !qualified) return false;
        size_t k = j;
        while (k < n && (sql[k] == ' ' || sql[k] == '\t' || sql[k] == '\n' || sql[k] == '\r')) ++k;
        // Blanks before the parenthesis were skipped, so "count (*)" is checked like "count(*)".
        if (k < n && sql[k] == '(' && !alias) {
            if (qualified) return false;  // schema-qualified functions are the application's own
            if (!InList(kParenWords, word) && !InList(kReadFunctions, word)) return false;
        }
    }
    // Text that is empty or holds only comments never cleared `first`, and so counts as writing.
    return !first;
}
