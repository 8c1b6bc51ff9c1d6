// T_HELP: the help viewer.
#include "help/viewer.h"
#include "platform/dos.h"
#include "platform/video.h"

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  platform::InstallSignalHandlers();
  platform::VideoUseAlternateScreen(true);
  platform::VideoStart();
  int level = RunHelp();
  platform::VideoUseAlternateScreen(false);
  platform::Halt(level);
}
