/*
 * Passes the request's identifying fields from the pipeline context to the debug logger's
 * BeginRequest.
 */
#include "uLoggerStep.hpp"

#include "uDebugLogger.hpp"

void TLoggerStep::Execute(TPipelineContext& ctx) {
    DebugLogger().BeginRequest(ctx.RequestId, ctx.ClientID, ctx.CommandName, ctx.UserID, ctx.EmpresaID, "");
}
