/*
 * Holds the working parts behind the request context: the replaceable clock, the function adapter,
 * the report and the default error handling. Steps' times gather in the report through AddStep,
 * and Summary turns them into a text block with the total measured at that moment.
 */
#include "server/pipeline/uPipelineContext.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/ulogger.hpp"
#include "core/uplatform.hpp"
#include "database/uDbErrorText.hpp"

namespace {
std::atomic<TTickSource> GTickSource{nullptr};
}

uint64_t PipelineTicks() {
    // Read once into a local, so a concurrent reset to null cannot slip in between the test and
    // the call.
    const TTickSource source = GTickSource.load(std::memory_order_acquire);
    return source ? source() : TickMs();
}

void SetPipelineTickSource(TTickSource source) {
    GTickSource.store(source, std::memory_order_release);
}

TServerResponse TCommandFuncAdapter::Execute(TPipelineContext& ctx) {
    return FFunc(ctx.CommandName, ctx.Token, ctx.Params);
}

void TExecutionReport::AddStep(std::string_view name, std::string_view capability, int64_t ms) {
    FSteps.push_back({std::string(name), std::string(capability), ms});
}

std::string TExecutionReport::Summary() const {
    const std::string eq(52, '='), dash(52, '-');
    std::string s = eq;
    s += fmt::format("\n Request  : {}", RequestId);
    s += fmt::format("\n Command  : {}", CommandName);
    if (EmpresaID > 0) s += fmt::format("\n Empresa  : {}", EmpresaID);
    s += fmt::format("\n Total    : {} ms", TotalMs());
    s += "\n" + dash + "\n Steps";
    for (const TStepTiming& t : FSteps) {
        // Name and dots together fill 22 columns: "Execute" has 7 letters and gets 15 dots. Longer
        // names still get one dot.
        const size_t dots = t.Name.size() < 21 ? 22 - t.Name.size() : 1;
        s += fmt::format("\n   {} {} {:3} ms  [{}]", t.Name, std::string(dots, '.'), t.ElapsedMs, t.Capability);
    }
    s += "\n" + dash;
    // The SQL block is left out when no query was counted, as the company line is when its id is
    // not positive.
    if (SqlCount > 0) {
        s += fmt::format("\n SQL      : {} queries", SqlCount);
        s += fmt::format("\n   INSERT : {}", InsertCount);
        s += fmt::format("\n   UPDATE : {}", UpdateCount);
        s += fmt::format("\n   SELECT : {}", SelectCount);
        s += fmt::format("\n Rows     : {}", RowsAffected);
    }
    if (Aborted) s += "\n" + dash + "\n ABORTADO : " + ErrorMessage;
    s += "\n" + eq;
    return s;
}

void TPipelineStepBase::OnError(TPipelineContext& ctx, const std::exception& e) {
    // The log receives the exception's own text, while the request's error message is built from
    // what AnswerText returns.
    Logger().Errorf("[Pipeline/{}] {}", StepName(), e.what());
    ctx.Abort(fmt::format("[{}] {}", StepName(), AnswerText(e)), 0);
}
