/*
 * Keeps the registered step factories sorted by their order number at every insertion.
 */
#include "server/pipeline/uPipelineRegistry.hpp"

#include <algorithm>

void TPipelineRegistry::Register(TStepFactory factory, int order) {
    // upper_bound finds the place after equal orders: adding 20 to 10, 20, 30 puts it between the
    // old 20 and 30.
    const auto at = std::upper_bound(FEntries.begin(), FEntries.end(), order, [](int o, const TRegisteredStep& e) {
        return o < e.Order;
    });
    FEntries.insert(at, TRegisteredStep{factory, order});
}

TPipelineRegistry& GPipelineRegistry() {
    static TPipelineRegistry instance;
    return instance;
}
