#pragma once

#include <string>

#include "database/uPgConnection.hpp"

// Raw SQL of the older "query"/"execute" forms. One row is never cut by the reader (libpq gathers it whole before
// it can be counted), so a statement that returns rows runs wrapped: the database stops a row wider than a request
// may bring before it is sent, under a time-out of its own. Statements that return no rows run as written. One that
// returns rows but cannot be wrapped runs only when its rows are the database's own short texts (SHOW, EXPLAIN);
// any other (FETCH, EXECUTE, CALL) is refused.
TPgResultSet ExecRawSql(TPgConnection& conn, const std::string& sql);
