/*
 * Runs the request's command and keeps its answer in the context, or aborts with code 500 when no
 * command was set.
 */
#include "server/steps/uExecuteCommandStep.hpp"

void TExecuteCommandStep::Execute(TPipelineContext& ctx) {
    if (!ctx.Command) {
        ctx.Abort("ICommand não configurado no TPipelineContext", 500);
        return;
    }
    ctx.Response = ctx.Command->Execute(ctx);
}
