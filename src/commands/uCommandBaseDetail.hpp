#pragma once

// Shared by the command base's own files only: statement plans, result conversion and the statement log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/uCommandBase.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uDbErrorText.hpp"

namespace vxbase {
// What a statement text needs before it runs, worked out once per text for the process.
struct TStatementPlan {
    std::string Sql;                 // with "$n"
    std::vector<std::string> Names;  // lower-cased; Names[i] is $(i+1)
    bool ReadOnly = false;
};

// The plan of `text` from the process-wide cache; `scratch` holds it when the cache is full.
const TStatementPlan& PlanOf(std::string_view text, TStatementPlan& scratch);
size_t PlanCount();
uint64_t PlansBuilt();
// Matches every given name to one of the plan's parameters; a name the SQL lacks and a parameter without a
// value both raise.
std::vector<TPgParam> Bind(const TStatementPlan& plan, const TSqlParams& params, bool command);

// Characters of a UTF-8 text (what a varchar(n) counts).
size_t Utf8Chars(std::string_view text);

ordered_json FirstCell(const ordered_json& rows);
std::optional<ordered_json> FirstRow(ordered_json rows);

void NoteLastQuery(TConnectionInfo& info, std::string_view sql);
void EnsureMetadata(TPgConnection& conn);
// Time of a statement that ran: reported to the debug log, and a line when it was slow.
void NoteSuccess(const TSql& sql, const TPgResultSet& rs, bool command, uint64_t t0);
void LogFailure(const char* op, const TSql& sql, const std::exception& e);
// What a failed statement bound, for describing its error (nothing when it failed before planning).
TBoundStatement BoundOf(const TStatementPlan* plan, const std::vector<TPgParam>& values);

struct TTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace vxbase
