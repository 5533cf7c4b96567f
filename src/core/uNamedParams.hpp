#pragma once

#include <string>
#include <string_view>
#include <vector>

// A statement with ":name" placeholders turned into libpq's "$n".
struct TRewrittenSql {
    std::string Sql;
    std::vector<std::string> Names;  // lower-cased; Names[i] is bound to $(i+1)
};

// Rewrites ":name" to "$n"; a name used several times shares one "$n" (names compare case-insensitively).
// "::" casts, quoted strings, quoted identifiers, comments and dollar-quoted bodies are left alone.
// Raises std::invalid_argument when the text already holds "$n" placeholders.
TRewrittenSql RewriteNamedParams(std::string_view sql);

// True only for a statement that cannot change anything when run twice: it begins with SELECT, WITH, VALUES,
// TABLE or SHOW, names no writing keyword and calls only well-known read-only functions. Anything it cannot
// vouch for counts as writing.
bool IsReadOnlyStatement(std::string_view sql);
