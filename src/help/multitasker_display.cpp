// The detection window's result line.
#include <string>

#include "help/multitasker.h"
#include "platform/dos_interrupts.h"
#include "screen/scr.h"

namespace {

// Both halves are printed as plain decimals without padding, so 030Ah gives "3.10" and 0201h gives
// "2.1". Each call queries the environment anew.
std::string Major() { return std::to_string(platform::HighByte(MultitaskerVersion())); }
std::string Minor() { return std::to_string(platform::LowByte(MultitaskerVersion())); }
std::string Version() { return Major() + "." + Minor(); }

std::string KindText() {
  switch (MultitaskerKind) {
    case 1:
      return "DESQview v" + Version();
    case 2:
      // Version 0 stands for the replies 0001h and 0A01h, which several environments share, so
      // they are named together.
      if (MultitaskerVersion() == 0) return "TaskView, DESQview 2.00-2.25, OmniView, or Compatible";
      return "TopView v" + Version();
    case 3:
      return "OS/2 v" + Version();
    case 4:
      return "Windows v3." + Minor() + " in Enhanced Mode";
    case 5:
      return "DoubleDOS";
    case 6:
      return "Windows 2.xx or 3.x in Real or Standard Mode";
    case 7:
      return "DOS 5.0 Task Switcher or Compatible";
    case 8:
      return "MultiDos Plus";
    case 9:
      return "VMiX v" + Version();
    case 10:
      return "Windows NT";
    default:
      return "No Supported MultiTasker";
  }
}

}  // namespace

std::string MultitaskerText() { return KindText() + " Detected"; }

// Sets its own colours because DrawHelpPage has just switched to a black background. Both rows are
// blanked before the text is written, so nothing drawn there earlier remains beside it.
void ShowMultitasker() {
  ScrSetColor(15);
  ScrSetBackground(1);
  ScrGoto(1, 4);
  ScrWrite(std::string(70, ' '));
  ScrGoto(1, 3);
  ScrWrite(std::string(77, ' '));
  ScrGoto(5, 3);
  ScrWriteLine(MultitaskerText());
  ScrWriteLine();
}
