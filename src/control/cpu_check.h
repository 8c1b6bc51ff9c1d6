// The start-up check of the 287 build: the processor must have the
// instruction level the build was compiled for.
#pragma once

#ifndef TARVEX_CPU_LEVEL
#define TARVEX_CPU_LEVEL 8086
#endif

constexpr bool kProcessorCheckBuild = TARVEX_CPU_LEVEL == 287;

// True when this processor runs code built for the 287 level (x86-64-v3).
bool ProcessorHasRequiredFeatures();

// Asked by CheckProcessor; tests make it say the feature is missing.
using ProcessorProbe = bool (*)();
extern ProcessorProbe ProcessorProbeProc;

// In a checking build, "Numeric co-processor required" and exit code 255
// when the probe says no; otherwise nothing.
void CheckProcessor(bool checking_build = kProcessorCheckBuild);
