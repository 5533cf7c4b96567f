/*
 * A step that does nothing; it opens no transaction itself.
 */
#include "uTransactionStep.hpp"

void TTransactionStep::Execute(TPipelineContext&) {}
