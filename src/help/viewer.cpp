#include "help/viewer.h"

#include "help/multitasker.h"
#include "help/pages.h"
#include "platform/video.h"
#include "screen/boxes.h"
#include "screen/scr.h"

namespace {

void HelpStartUp() {
  DetectMultitasker();
  SaveScreen();  // before anything is cleared: the caller's screen comes back at the end
  ScrClear();
  ScrCursorHidden();
  ScrSetBackground(1);
  ScrWindow(1, 1, 80, 24);
  ScrClear();
  ScrFrame(1, 1, 80, 24, 0x0F, 0x0E, kHelpTitleHeader);
  ScrDelay(50);
  ScrClear();
}

void HelpEnd() {
  ScrSetColor(15);
  ShowErrorLevel(false, "0");
  // On a terminal the pages were on its alternate screen: the user's own
  // screen comes back, with the box (the rows above the cursor) under it.
  platform::VideoUseAlternateScreen(false);
  ScrSetColor(15);
  ScrSetBackground(0);
  ScrGoto(1, 24);
}

}  // namespace

int RunHelp() {
  HelpStartUp();
  for (const HelpPage& page : HelpPages()) ShowHelpPage(page);
  HelpEnd();
  return 0;
}
