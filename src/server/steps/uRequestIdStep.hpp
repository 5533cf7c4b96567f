/*
 * Declares the step that sets the request id, registered with the lowest built-in order number.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TRequestIdStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "RequestId"; }
    std::string_view Capability() const override { return "RequestId"; }
};
