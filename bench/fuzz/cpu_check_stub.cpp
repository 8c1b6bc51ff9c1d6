// The 8086 build's processor check, for the fuzz build: clang 14 does not
// know the "x86-64-v3" feature name that the real check asks for, and the
// check is never reached here (it matters only in the 287 build).
#include "control/cpu_check.h"

bool ProcessorHasRequiredFeatures() { return true; }
ProcessorProbe ProcessorProbeProc = ProcessorHasRequiredFeatures;
void CheckProcessor(bool) {}
