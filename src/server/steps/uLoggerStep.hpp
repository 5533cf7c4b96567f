/*
 * Declares the step that announces a request to the debug logger; Run skips it for requests
 * already aborted.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TLoggerStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "Logger"; }
    std::string_view Capability() const override { return "Logging"; }
};
