/*
 * Execute has no statements, so no request is altered or stopped here.
 */
#include "server/steps/uTypeGuardStep.hpp"

void TTypeGuardStep::Execute(TPipelineContext&) {}
