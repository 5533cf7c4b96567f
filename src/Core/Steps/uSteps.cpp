/*
 * Registers the built-in pipeline steps by type, each with its own number, rising from 10 to 100
 * in the order listed. The gaps leave room for further numbers between them without renumbering
 * the rest.
 */
#include "uSteps.hpp"

#include "uExecuteCommandStep.hpp"
#include "uLoggerStep.hpp"
#include "uMetadataStep.hpp"
#include "uMetricsStep.hpp"
#include "uPipelineRegistry.hpp"
#include "uRepositoryValidatorStep.hpp"
#include "uRequestIdStep.hpp"
#include "uTransactionStep.hpp"
#include "uTypeGuardStep.hpp"

void RegisterBuiltinSteps() {
    RegisterPipelineStep<TRequestIdStep>(10);
    RegisterPipelineStep<TLoggerStep>(20);
    RegisterPipelineStep<TMetadataStep>(30);
    RegisterPipelineStep<TRepositoryValidatorStep>(40);
    RegisterPipelineStep<TTypeGuardStep>(50);
    RegisterPipelineStep<TTransactionStep>(60);
    RegisterPipelineStep<TExecuteCommandStep>(70);
    RegisterPipelineStep<TMetricsStep>(100);
}
