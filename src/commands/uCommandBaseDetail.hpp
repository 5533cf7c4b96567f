#pragma once

// Shared by the command base's own files (and their tests) only: statement plans, result conversion and the
// statement log.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    std::unordered_map<std::string, size_t> Slots;  // name -> its index in Names
};

struct TTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Plans by statement text, the ones used last kept: at most `maxPlans` of them and `maxBytes` of what they hold.
// A plan stays valid for whoever holds it when the cache lets it go.
class TPlanCache {
public:
    TPlanCache(size_t maxPlans, size_t maxBytes);
    std::shared_ptr<const TStatementPlan> Get(std::string_view text);
    size_t Size() const;
    size_t Bytes() const;

private:
    struct TEntry {
        std::shared_ptr<const TStatementPlan> Plan;
        size_t Bytes;
        std::list<const std::string*>::iterator Use;
    };
    static size_t Cost(std::string_view text, const TStatementPlan& plan);
    std::shared_ptr<const TStatementPlan> Touch(TEntry& entry);

    const size_t FMaxPlans;
    const size_t FMaxBytes;
    mutable std::mutex FLock;  // guards FPlans, FUseOrder and FBytes
    std::unordered_map<std::string, TEntry, TTextHash, std::equal_to<>> FPlans;
    std::list<const std::string*> FUseOrder;  // keys of FPlans, used last first
    size_t FBytes = 0;
};

// The plan of `text` from the process-wide cache.
std::shared_ptr<const TStatementPlan> PlanOf(std::string_view text);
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
}  // namespace vxbase
