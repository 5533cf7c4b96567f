#pragma once

#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "database/uPgConnection.hpp"

// A failed statement in the server's own words. PostgreSQL's text carries fragments of the statement and other
// rows' data, so it goes to the log only; the answer is built from the SQLSTATE and the diagnostic fields, naming
// the request's parameter where the error points at one.

// What the statement bound: names[i] is "$(i+1)" and values[i] its value.
struct TBoundStatement {
    std::string_view Sql;  // with "$n"; the code's own text, never a request's
    std::span<const std::string> Names;
    std::span<const TPgParam> Values;
};

// The same failure (SQLSTATE, connection state, fields) with our text as what(). A message raised by our own
// database functions is kept without its context; a missing table or column is logged as a schema fault and
// answered as a general failure.
TDbError DescribeDbError(const TDbError& e, const TBoundStatement& statement = {});

// The text an answer may carry for any exception: a database error not yet described is described without
// its statement; anything else is its own message.
std::string AnswerText(const std::exception& e);
