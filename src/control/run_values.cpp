/*
 * Holds the one run-wide record and resets it by assigning a freshly initialised one.
 */
#include "control/run_values.h"

RunValuesRecord Run;

void ResetRunValues() { Run = RunValuesRecord{}; }
