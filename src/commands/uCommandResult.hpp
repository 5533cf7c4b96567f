#pragma once

#include <string>
#include <string_view>

#include "core/uservertypes.hpp"

// Outcome of a query that reports instead of raising; check Success before touching Data.
struct TSqlQueryResult {
    bool Success = false;
    std::string ErrorCode;  // SQLSTATE, or "UNKNOWN"
    std::string ErrorMessage;
    ordered_json Data;  // array of rows; null after a failure
};

struct TSqlCommandResult {
    bool Success = false;
    std::string ErrorCode;
    std::string ErrorMessage;
    int RowsAffected = 0;
};

TSqlQueryResult SqlQueryOk(ordered_json data);
TSqlQueryResult SqlQueryFail(std::string code, std::string message);
TSqlCommandResult SqlCommandOk(int rows);
TSqlCommandResult SqlCommandFail(std::string code, std::string message);
int SqlQueryRows(const TSqlQueryResult& result);
void SqlQueryFree(TSqlQueryResult& result);

// The SQLSTATE written in an error text ("... SQLSTATE: 23505"), or "UNKNOWN". Only for texts that do not come
// with a TDbError, which carries the code itself.
std::string ExtractSqlState(std::string_view message);
// Class 23: unique, foreign key, not null and check violations.
bool IsSqlConstraintError(std::string_view code);
