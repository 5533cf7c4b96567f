/*
 * Declares the step registered at 50, which uses one string as both name and capability.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TTypeGuardStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "TypeGuard"; }
    std::string_view Capability() const override { return "TypeGuard"; }
};
