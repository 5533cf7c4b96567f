/*
 * Execute ignores its context, so this step changes nothing in a request.
 */
#include "server/steps/uTransactionStep.hpp"

void TTransactionStep::Execute(TPipelineContext&) {}
