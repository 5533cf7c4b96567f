/*
 * Hands the request's ids to the debug logger as they stand now, so steps that fill them must come
 * earlier.
 */
#include "server/steps/uLoggerStep.hpp"

#include "core/uDebugLogger.hpp"

void TLoggerStep::Execute(TPipelineContext& ctx) {
    DebugLogger().BeginRequest(ctx.RequestId, ctx.ClientID, ctx.CommandName, ctx.UserID, ctx.EmpresaID, "");
}
