#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/pipeline/uPipelineContext.hpp"

// The steps every dotted command passes through, in order; shared by all worker threads.
class TPipeline {
public:
    // Replaces the steps with one object per registered step, in registry order.
    void LoadRegisteredSteps();
    int Count() const { return static_cast<int>(FSteps.size()); }
    std::string ListCapabilities() const;
    void Run(TPipelineContext& ctx) const;

private:
    std::vector<std::unique_ptr<TPipelineStepBase>> FSteps;
};

TPipeline& GPipeline();

// Registers the eight built-in steps (once per process) and loads them into GPipeline, logging the
// "[Pipeline] ... passos carregados" line. Called by the host at start-up.
void LoadPipeline();
