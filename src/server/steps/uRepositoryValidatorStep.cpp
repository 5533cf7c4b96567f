/*
 * The body is empty: running this step leaves the context as it was.
 */
#include "server/steps/uRepositoryValidatorStep.hpp"

void TRepositoryValidatorStep::Execute(TPipelineContext&) {}
