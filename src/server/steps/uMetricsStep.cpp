/*
 * Warns about aborted or slow requests, prints their summary at debug level, and finalizes the
 * debug logger in either case. An aborted request is reported as aborted even when it was also
 * slow.
 */
#include "server/steps/uMetricsStep.hpp"

#include "core/uDebugLogger.hpp"
#include "core/ulogger.hpp"

void TMetricsStep::Execute(TPipelineContext& ctx) {
    const int64_t total = ctx.Report.TotalMs();
    bool summary = false;
    if (ctx.Aborted) {
        Logger().Warningf("[Pipeline] ABORTADO  {} | {} ms | {}", ctx.CommandName, total, ctx.ErrorMessage);
        summary = true;
    } else if (total >= kSlowMs) {
        Logger().Warningf("[Pipeline] LENTO     {} | {} ms", ctx.CommandName, total);
        summary = true;
    }
    // Tested first so that the summary text is not built when it would be dropped.
    if (summary && Logger().WouldLog(llDebug)) {
        // Run copies these values only after the last step, so the summary needs them set here.
        ctx.Report.Aborted = ctx.Aborted;
        ctx.Report.ErrorMessage = ctx.ErrorMessage;
        ctx.Report.EmpresaID = ctx.EmpresaID;
        ctx.Report.CommandName = ctx.CommandName;
        Logger().Debug(ctx.Report.Summary());
    }
    DebugLogger().Finalize();
}
