/*
 * Declares the step that records as Metrics and overrides RunWhenAborted to true, so an aborted
 * pipeline does not rule it out.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TMetricsStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "Metrics"; }
    std::string_view Capability() const override { return "Metrics"; }
    bool RunWhenAborted() const override { return true; }
    static constexpr int64_t kSlowMs = 3000;  // SLOW_MS
};
