/*
 * Registers the built-in steps by type, each with the number that gives its place in the pipeline.
 */
#include "server/steps/uSteps.hpp"

#include "server/pipeline/uPipelineRegistry.hpp"
#include "server/steps/uExecuteCommandStep.hpp"
#include "server/steps/uLoggerStep.hpp"
#include "server/steps/uMetadataStep.hpp"
#include "server/steps/uMetricsStep.hpp"
#include "server/steps/uRepositoryValidatorStep.hpp"
#include "server/steps/uRequestIdStep.hpp"
#include "server/steps/uTransactionStep.hpp"
#include "server/steps/uTypeGuardStep.hpp"

void RegisterBuiltinSteps() {
    // Request id has the lowest number, below the logger's 20, and gaps of ten leave room: 35
    // would fall between 30 and 40.
    RegisterPipelineStep<TRequestIdStep>(10);
    RegisterPipelineStep<TLoggerStep>(20);
    RegisterPipelineStep<TMetadataStep>(30);
    RegisterPipelineStep<TRepositoryValidatorStep>(40);
    RegisterPipelineStep<TTypeGuardStep>(50);
    RegisterPipelineStep<TTransactionStep>(60);
    RegisterPipelineStep<TExecuteCommandStep>(70);
    RegisterPipelineStep<TMetricsStep>(100);
}
