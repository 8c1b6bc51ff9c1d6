// TARVEX: the transfer program.
#include "control/cpu_check.h"
#include "control/dispatch.h"
#include "control/startup.h"
#include "control/usage.h"
#include "platform/dos.h"

namespace {

// Before every other static initialiser, which the 287 build may compile
// with instructions an older processor lacks.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((constructor(101), target("arch=x86-64")))
#else
__attribute__((constructor(101)))
#endif
void ProcessorCheckFirst() {
  CheckProcessor();
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  AnswerLongOption();  // no DOS option begins "--"
  platform::InstallSignalHandlers();
  ModuleStartUp();
  StartUp();
  RunTransfer();
  ShutDown();
}
