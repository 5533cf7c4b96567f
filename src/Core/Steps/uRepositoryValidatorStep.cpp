/*
 * A step that does nothing: the context passes through unchanged.
 */
#include "uRepositoryValidatorStep.hpp"

void TRepositoryValidatorStep::Execute(TPipelineContext&) {}
