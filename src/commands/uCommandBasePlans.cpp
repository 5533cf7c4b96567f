#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "commands/uCommandBaseDetail.hpp"
#include "core/uDebugLogger.hpp"
#include "core/uNamedParams.hpp"
#include "core/ulogger.hpp"

// Statement plans: the "$n" text, parameter names and read-only test of each statement text, once per process.

namespace vxbase {
namespace {
std::atomic<uint64_t> GPlansBuilt{0};

TStatementPlan BuildPlan(std::string_view text) {
    TRewrittenSql rw = RewriteNamedParams(text);
    GPlansBuilt.fetch_add(1, std::memory_order_relaxed);
    TStatementPlan plan{std::move(rw.Sql), std::move(rw.Names), IsReadOnlyStatement(text), {}};
    plan.Slots.reserve(plan.Names.size());
    for (size_t i = 0; i < plan.Names.size(); ++i) plan.Slots.emplace(plan.Names[i], i);
    return plan;
}
}  // namespace

TPlanCache::TPlanCache(size_t maxPlans, size_t maxBytes) : FMaxPlans(maxPlans), FMaxBytes(maxBytes) {}

std::shared_ptr<const TStatementPlan> TPlanCache::Get(std::string_view text) {
    {
        const std::lock_guard lock(FLock);
        if (const auto it = FPlans.find(text); it != FPlans.end()) return Touch(it->second);
    }
    auto plan = std::make_shared<const TStatementPlan>(BuildPlan(text));  // lexing outside the lock
    const size_t bytes = Cost(text, *plan);
    const std::lock_guard lock(FLock);
    if (const auto it = FPlans.find(text); it != FPlans.end()) return Touch(it->second);
    if (bytes > FMaxBytes) return plan;  // planned for its call only
    while (!FUseOrder.empty() && (FPlans.size() >= FMaxPlans || FBytes + bytes > FMaxBytes)) {
        const auto oldest = FPlans.find(*FUseOrder.back());
        FBytes -= oldest->second.Bytes;
        FUseOrder.pop_back();
        FPlans.erase(oldest);
    }
    const auto it = FPlans.emplace(std::string(text), TEntry{plan, bytes, {}}).first;
    FUseOrder.push_front(&it->first);
    it->second.Use = FUseOrder.begin();
    FBytes += bytes;
    return plan;
}

size_t TPlanCache::Size() const {
    const std::lock_guard lock(FLock);
    return FPlans.size();
}

size_t TPlanCache::Bytes() const {
    const std::lock_guard lock(FLock);
    return FBytes;
}

size_t TPlanCache::Cost(std::string_view text, const TStatementPlan& plan) {
    // The text twice (as given and rewritten), the names twice (list and index) and the bookkeeping.
    size_t bytes = text.size() + plan.Sql.size() + sizeof(TEntry) + 64;
    for (const std::string& name : plan.Names) bytes += 2 * name.size() + 96;
    return bytes;
}

std::shared_ptr<const TStatementPlan> TPlanCache::Touch(TEntry& entry) {
    FUseOrder.splice(FUseOrder.begin(), FUseOrder, entry.Use);
    return entry.Plan;
}

namespace {
// Texts of the code are few; texts assembled at run time (orderings, optional conditions) are bounded by their
// fragments, and lists are bound as one value, so a request never makes a text of its own. The cache still has a
// bound, in entries and in bytes.
TPlanCache& Plans() {
    static TPlanCache cache(4096, size_t{32} << 20);
    return cache;
}
}  // namespace

std::shared_ptr<const TStatementPlan> PlanOf(std::string_view text) {
    return Plans().Get(text);
}

size_t PlanCount() {
    return Plans().Size();
}

uint64_t PlansBuilt() {
    return GPlansBuilt.load(std::memory_order_relaxed);
}

std::vector<TPgParam> Bind(const TStatementPlan& plan, const TSqlParams& params, bool command) {
    std::vector<const TSqlValue*> slots(plan.Names.size(), nullptr);
    for (const TSqlParam& p : params) {
        if (!IsValidParamName(p.Name)) throw std::invalid_argument("Nome de parâmetro inválido");
        const auto slot = plan.Slots.find(ToLowerAscii(p.Name));
        if (slot == plan.Slots.end()) {
            const std::invalid_argument e(fmt::format("Parâmetro \"{}\" não encontrado no SQL", p.Name));
            Logger().Error(
                fmt::format("Erro ao atribuir parâmetro \"{}\"{}", p.Name, command ? " no ExecuteCommand" : ""), e
            );
            throw e;
        }
        // libpq reads a text only up to a NUL: the statement would run with a silently shortened value.
        if (const std::string* text = p.Value.As<std::string>(); text && text->find('\0') != std::string::npos)
            throw std::invalid_argument(fmt::format("Parâmetro \"{}\" contém caractere nulo", p.Name));
        // numeric stores NaN and a double column infinities: no amount, rate or quantity is ever either.
        if (const double* d = p.Value.As<double>(); d && !std::isfinite(*d))
            throw std::invalid_argument(fmt::format("Valor inválido em \"{}\"", p.Name));
        slots[slot->second] = &p.Value;
        const std::string text = p.Value.DisplayText();
        DebugLogger().AddParam(p.Name, text, p.Value.KindName(), text);
    }
    std::vector<TPgParam> values;
    values.reserve(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) throw std::invalid_argument(fmt::format("Parâmetro \"{}\" não informado", plan.Names[i]));
        values.push_back({slots[i]->BindText(), slots[i]->BindType()});
    }
    return values;
}
}  // namespace vxbase

size_t TCommandBase::StatementPlanCount() {
    return vxbase::PlanCount();
}

uint64_t TCommandBase::StatementPlansBuilt() {
    return vxbase::PlansBuilt();
}
