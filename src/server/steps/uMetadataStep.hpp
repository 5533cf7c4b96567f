/*
 * Declares a step that only marks the report; a missing cache does not abort the request.
 */
#pragma once

#include "server/pipeline/uPipelineContext.hpp"

class TMetadataStep : public TPipelineStepBase {
public:
    void Execute(TPipelineContext& ctx) override;
    std::string_view StepName() const override { return "Metadata"; }
    std::string_view Capability() const override { return "Metadata"; }
};
