#include "control/run_values.h"

RunValuesRecord Run;
