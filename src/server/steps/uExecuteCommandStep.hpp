/*
 * Declares the step that calls the request's command; Run skips it once the request is aborted.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TExecuteCommandStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "Execute"; }
    std::string_view Capability() const override { return "Execute"; }
};
