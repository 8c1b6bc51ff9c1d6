// Drawing one help page: its lines, the frame, the prompt bar, the wait.
#include <string>

#include "help/multitasker.h"
#include "help/pages.h"
#include "screen/scr.h"

namespace {

constexpr int kPromptWidth = 79;  // column 80 stays free: no scroll on row 25

// Sets only the text colour; the background is whatever the caller left, blue for the help pages.
// A line without runs still ends the row.
void WriteLines(const HelpPage& page) {
  for (const HelpLine& line : page.lines) {
    for (const HelpRun& run : line) {
      ScrSetColor(run.colour);
      ScrWrite(run.text);
    }
    ScrWriteLine();
  }
}

// Row 25 lies outside the page window of rows 1 to 24, so the full screen is selected first. It
// stays selected, with white on black, when this returns.
void PromptBar(const std::string& prompt) {
  ScrWindow(1, 1, 80, 25);
  ScrGoto(1, 25);
  ScrSetColor(0);
  ScrSetBackground(7);
  std::string bar = prompt.substr(0, kPromptWidth);
  bar.resize(kPromptWidth, ' ');
  ScrWrite(bar);
  ScrWindow(1, 1, 80, 25);
  ScrSetColor(15);
  ScrSetBackground(0);
}

// The first clear still covers the full screen in black and removes the prompt bar; the second
// paints only rows 1 to 24 blue.
void ClearForNextPage() {
  ScrClear();
  ScrSetBackground(1);
  ScrWindow(1, 1, 80, 24);
  ScrClear();
}

}  // namespace

void WaitForEnter() {
  for (;;) {
    uint16_t key = ScrReadKey();
    if ((key & 0xFF) == 13) return;
  }
}

// The frame is drawn after the text, and the detection window after that, since it covers the top
// five rows.
void DrawHelpPage(const HelpPage& page) {
  WriteLines(page);
  ScrSetColor(15);
  ScrSetBackground(0);
  ScrFrame(1, 1, 80, 24, 0x0F, 0x0E, page.header);
  if (page.detection_window) {
    ShowMultitasker();
    ScrFrame(1, 1, 80, 5, 0x0F, 0x0E, kDetectionHeader);
  }
  PromptBar(page.last ? kExitPrompt : kNextPagePrompt);
}

void ShowHelpPage(const HelpPage& page) {
  DrawHelpPage(page);
  ScrSetColor(0);
  WaitForEnter();
  if (!page.last) ClearForNextPage();
}
