/*
 * Gives a request its 16-digit hex id and shares it with the context, the report and the logger.
 */
#include "server/steps/uRequestIdStep.hpp"

#include <fmt/format.h>

#include <random>

#include "core/ulogger.hpp"

void TRequestIdStep::Execute(TPipelineContext& ctx) {
    // One engine per thread, seeded once, so concurrent requests draw without a lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<uint32_t> below(0, 2147483646);
    ctx.RequestId = fmt::format("{:08X}{:08X}", below(engine), below(engine));
    ctx.Report.RequestId = ctx.RequestId;
    SetLogRequestId(ctx.RequestId);
}
