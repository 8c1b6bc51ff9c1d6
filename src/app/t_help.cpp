// T_HELP: the help viewer. Its pages go on the terminal's alternate screen,
// so the screen the user had comes back at the end, with the error-level box.
#include "help/viewer.h"
#include "platform/dos.h"
#include "platform/video.h"

// Until the renderer provides the switch, the pages are drawn on the normal
// screen; the renderer's own definition replaces this one when it exists.
namespace platform {
__attribute__((weak)) void VideoUseAlternateScreen(bool) {}
}  // namespace platform

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  platform::InstallSignalHandlers();
  platform::VideoUseAlternateScreen(true);
  platform::VideoStart();
  int level = RunHelp();
  platform::VideoUseAlternateScreen(false);
  platform::Halt(level);
}
