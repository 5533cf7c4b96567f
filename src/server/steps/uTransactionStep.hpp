/*
 * Declares the step registered at 60, just below command execution at 70; its Execute does no work
 * of its own.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TTransactionStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "Transaction"; }
    std::string_view Capability() const override { return "Transaction"; }
};
