/*
 * Builds the success and failure values of queries and commands, and picks the SQLSTATE out of an
 * error text.
 */
#include "commands/uCommandResult.hpp"

#include "core/uplatform.hpp"

TSqlQueryResult SqlQueryOk(ordered_json data) {
    return {true, "", "", std::move(data)};
}
TSqlQueryResult SqlQueryFail(std::string code, std::string message) {
    return {false, std::move(code), std::move(message), nullptr};
}
TSqlCommandResult SqlCommandOk(int rows) {
    return {true, "", "", rows};
}
TSqlCommandResult SqlCommandFail(std::string code, std::string message) {
    return {false, std::move(code), std::move(message), 0};
}
int SqlQueryRows(const TSqlQueryResult& result) {
    // Data that is not an array, such as the null of a failure, counts as 0 rows.
    return result.Data.is_array() ? static_cast<int>(result.Data.size()) : 0;
}
void SqlQueryFree(TSqlQueryResult& result) {
    result.Data = nullptr;
}

std::string ExtractSqlState(std::string_view message) {
    // The upper-case copy serves only the search; changing ASCII case keeps every position, so the
    // code is cut from the original text.
    std::string upper(message);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const size_t at = upper.find("SQLSTATE");
    if (at == std::string::npos) return "UNKNOWN";
    // Past the 8 letters of the word: "SQLSTATE[23505]: x" skips the bracket and yields "23505".
    size_t i = at + 8;
    while (i < upper.size() && std::string_view(" \t\"':=[").find(upper[i]) != std::string_view::npos) ++i;
    const size_t start = i;
    while (i < upper.size() &&
           ((upper[i] >= '0' && upper[i] <= '9') || (upper[i] >= 'A' && upper[i] <= 'Z') || upper[i] == '_'))
        ++i;
    if (i == start) return "UNKNOWN";
    return std::string(message.substr(start, i - start));
}

bool IsSqlConstraintError(std::string_view code) {
    return code.size() >= 2 && code.substr(0, 2) == "23";
}
