/*
 * Holds the sorted list of step factories from which the pipeline builds its objects. Registration
 * has no lock and must come before loading, as steps added later are absent until the next load.
 */
#pragma once

#include <memory>
#include <vector>

#include "server/pipeline/uPipelineContext.hpp"

using TStepFactory = std::unique_ptr<TPipelineStepBase> (*)();

struct TRegisteredStep {
    TStepFactory Create;
    int Order = 0;
};

// Step classes by order number; equal orders keep their registration order.
class TPipelineRegistry {
public:
    void Register(TStepFactory factory, int order);
    int Count() const { return static_cast<int>(FEntries.size()); }
    // An index out of range raises std::out_of_range.
    const TRegisteredStep& EntryAt(int index) const { return FEntries.at(index); }
    void Clear() { FEntries.clear(); }

private:
    std::vector<TRegisteredStep> FEntries;
};

TPipelineRegistry& GPipelineRegistry();

// The lambda captures nothing, so it converts to the plain function pointer TStepFactory; TStep
// needs a default constructor.
template <typename TStep>
void RegisterPipelineStep(int order) {
    GPipelineRegistry().Register(
        []() -> std::unique_ptr<TPipelineStepBase> { return std::make_unique<TStep>(); }, order
    );
}
