/*
 * A step that does nothing: it checks and changes nothing.
 */
#include "uTypeGuardStep.hpp"

void TTypeGuardStep::Execute(TPipelineContext&) {}
