// T_HELP: the help viewer. Its pages go on the terminal's alternate screen,
// so the screen the user had comes back at the end, with the error-level box.
#include "help/viewer.h"
#include "platform/dos.h"
#include "platform/video.h"

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  platform::InstallSignalHandlers();
  platform::VideoUseAlternateScreen(true);
  platform::VideoStart();
  platform::Halt(RunHelp());
}
