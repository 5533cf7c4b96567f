/*
 * Adds a "meta_status" entry of 0 ms to the report when the metadata cache exists and is loaded.
 */
#include "server/steps/uMetadataStep.hpp"

#include "database/uMetadataCache.hpp"

void TMetadataStep::Execute(TPipelineContext& ctx) {
    if (GMetadata && GMetadata->Loaded()) ctx.Report.AddStep("meta_status", "Metadata", 0);
}
