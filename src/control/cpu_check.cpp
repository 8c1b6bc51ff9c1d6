/*
 * Asks the processor through a replaceable probe and ends the program on a no; a build that does
 * not check skips the probe altogether, and on processors other than x86 the built-in probe
 * answers yes.
 */
#include "control/cpu_check.h"

#include <cstdio>
#include <cstdlib>

// Compiled for the baseline so that the check itself runs anywhere.
#if defined(__x86_64__) || defined(__i386__)
#define BASELINE_CODE __attribute__((target("arch=x86-64")))
#else
#define BASELINE_CODE
#endif

BASELINE_CODE bool ProcessorHasRequiredFeatures() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3");
#else
  return true;
#endif
}

ProcessorProbe ProcessorProbeProc = ProcessorHasRequiredFeatures;

BASELINE_CODE void CheckProcessor(bool checking_build) {
  if (!checking_build || ProcessorProbeProc()) return;
  std::fputs("Numeric co-processor required\n", stderr);
  std::exit(255);
}
