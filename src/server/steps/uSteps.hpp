#pragma once

// Registers the eight built-in pipeline steps with their order numbers.
void RegisterBuiltinSteps();
