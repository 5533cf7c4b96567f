/*
 * Declares a step whose two strings differ, RepoValidator as its name and RepositoryValidator as
 * its capability, so they are not interchangeable.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TRepositoryValidatorStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "RepoValidator"; }
    std::string_view Capability() const override { return "RepositoryValidator"; }
};
