/*
 * Takes each request through the loaded steps in order and records their timings and the outcome
 * in the request's report. LoadPipeline fills the registry once and builds the step objects from
 * it; Run then only reads that list, and what changes per request lives in the context. Loading
 * must be finished before worker threads call Run, since it clears and refills the list without a
 * lock.
 */
#include "server/pipeline/uPipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/ulogger.hpp"
#include "server/pipeline/uPipelineRegistry.hpp"
#include "server/steps/uSteps.hpp"

void TPipeline::LoadRegisteredSteps() {
    FSteps.clear();
    const TPipelineRegistry& reg = GPipelineRegistry();
    for (int i = 0; i < reg.Count(); ++i) {
        FSteps.push_back(reg.EntryAt(i).Create());
        Logger().Debugf(
            "[Pipeline]  +{:02} {} [{}]", reg.EntryAt(i).Order, FSteps.back()->StepName(), FSteps.back()->Capability()
        );
    }
}

std::string TPipeline::ListCapabilities() const {
    std::vector<std::string_view> caps;
    for (const auto& s : FSteps)
        if (std::find(caps.begin(), caps.end(), s->Capability()) == caps.end()) caps.push_back(s->Capability());
    return fmt::format("{}", fmt::join(caps, ","));
}

void TPipeline::Run(TPipelineContext& ctx) const {
    for (const auto& step : FSteps) {
        if (ctx.Aborted && !step->RunWhenAborted()) continue;
        const uint64_t t0 = PipelineTicks();
        try {
            step->BeforeExecute(ctx);
            // BeforeExecute may itself abort the request, so the flag is tested again;
            // AfterExecute follows even when Execute was skipped.
            if (!ctx.Aborted || step->RunWhenAborted()) step->Execute(ctx);
            step->AfterExecute(ctx);
        } catch (const std::exception& e) {
            // An exception skips the rest of this step but not the loop, so later steps that
            // accept aborted requests still run.
            step->OnError(ctx, e);
        }
        // Added after the step has ended, failed or not, so a step that prints the report does not
        // see its own time.
        ctx.Report.AddStep(step->StepName(), step->Capability(), static_cast<int64_t>(PipelineTicks() - t0));
    }
    SetLogRequestId({});  // this thread's next request sets its own
    ctx.Report.Aborted = ctx.Aborted;
    ctx.Report.ErrorMessage = ctx.ErrorMessage;
    ctx.Report.EmpresaID = ctx.EmpresaID;
    ctx.Report.RequestId = ctx.RequestId;
    ctx.Report.CommandName = ctx.CommandName;
}

TPipeline& GPipeline() {
    static TPipeline instance;
    return instance;
}

void LoadPipeline() {
    static std::once_flag registered;
    // A second load would otherwise register the built-in steps again and run each of them twice.
    std::call_once(registered, RegisterBuiltinSteps);
    GPipeline().LoadRegisteredSteps();
    Logger().Infof("[Pipeline] {} passos carregados | caps: {}", GPipeline().Count(), GPipeline().ListCapabilities());
}
