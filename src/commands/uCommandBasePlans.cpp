#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
    return TStatementPlan{std::move(rw.Sql), std::move(rw.Names), IsReadOnlyStatement(text)};
}

// Texts of the code are few; texts assembled at run time (orderings, optional conditions) are bounded by their
// fragments. Beyond the cap a text is planned for its call only, so no input can grow the cache without end.
class TPlanCache {
public:
    static constexpr size_t kMaxPlans = 4096;

    // The plan of `text`; `scratch` holds it when the cache is full.
    const TStatementPlan& Get(std::string_view text, TStatementPlan& scratch) {
        {
            const std::shared_lock lock(FLock);
            if (const auto it = FPlans.find(text); it != FPlans.end()) return *it->second;
        }
        auto plan = std::make_unique<TStatementPlan>(BuildPlan(text));  // lexing outside the lock
        const std::unique_lock lock(FLock);
        if (const auto it = FPlans.find(text); it != FPlans.end()) return *it->second;
        if (FPlans.size() >= kMaxPlans) {
            scratch = std::move(*plan);
            return scratch;
        }
        return *FPlans.emplace(std::string(text), std::move(plan)).first->second;
    }

    size_t Size() const {
        const std::shared_lock lock(FLock);
        return FPlans.size();
    }

private:
    mutable std::shared_mutex FLock;  // guards FPlans; entries are never removed, so references stay valid
    std::unordered_map<std::string, std::unique_ptr<TStatementPlan>, TTextHash, std::equal_to<>> FPlans;
};

TPlanCache& Plans() {
    static TPlanCache cache;
    return cache;
}
}  // namespace

const TStatementPlan& PlanOf(std::string_view text, TStatementPlan& scratch) {
    return Plans().Get(text, scratch);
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
        const std::string name = ToLowerAscii(p.Name);
        const auto it = std::find(plan.Names.begin(), plan.Names.end(), name);
        if (it == plan.Names.end()) {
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
        slots[it - plan.Names.begin()] = &p.Value;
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
