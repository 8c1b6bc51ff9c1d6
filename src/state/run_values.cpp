#include "state/run_values.h"

RunValuesRecord Run;

void ResetRunValues() { Run = RunValuesRecord{}; }
