#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The one period condition of the stock and purchasing dashboards, appended to a statement whose WHERE clause
// is open. `column` is fixed text of the code; the dates and numbers are bound (":dataini", ":datafim", ":ano",
// ":mes"), the dates already in yyyy-mm-dd form or as the client sent them.
inline void AppendPeriodo(
    std::string& sql,
    TSqlParams& args,
    std::string_view column,
    const std::string& dataini,
    const std::string& datafim,
    int ano,
    int mes
) {
    if (!dataini.empty() && !datafim.empty()) {
        sql += fmt::format(" AND {} BETWEEN CAST(:dataini AS date) AND CAST(:datafim AS date)", column);
        args.push_back({"dataini", dataini});
        args.push_back({"datafim", datafim});
    } else if (!dataini.empty()) {
        sql += fmt::format(" AND {} >= CAST(:dataini AS date)", column);
        args.push_back({"dataini", dataini});
    } else if (!datafim.empty()) {
        sql += fmt::format(" AND {} <= CAST(:datafim AS date)", column);
        args.push_back({"datafim", datafim});
    } else if (ano > 0 && mes > 0) {
        sql += fmt::format(" AND EXTRACT(YEAR FROM {0}) = :ano AND EXTRACT(MONTH FROM {0}) = :mes", column);
        args.push_back({"ano", ano});
        args.push_back({"mes", mes});
    } else if (ano > 0) {
        sql += fmt::format(" AND EXTRACT(YEAR FROM {}) = :ano", column);
        args.push_back({"ano", ano});
    } else {
        sql += fmt::format(" AND {} >= CURRENT_DATE - INTERVAL '12 months'", column);
    }
}
