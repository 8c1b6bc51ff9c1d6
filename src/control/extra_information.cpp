// The "  Extra Information  " window of the transfer screen.
#include "control/startup.h"
#include "screen/scr.h"

void ShowExtraInformation(const std::string& mode_line) {
  ScrFrame(4, 3, 76, 6, 0x0F, 0x0E, "  Extra Information  ");
  ScrGoto(5, 4);
  ScrSetBackground(1);
  ScrSetColor(7);
  ScrWrite(mode_line);
  // The frame leaves columns 5 to 75, 71 in all, and the padding fills them. The test also keeps
  // the unsigned subtraction from wrapping.
  if (mode_line.size() <= 70) ScrWrite(std::string(71 - mode_line.size(), ' '));
  ScrGoto(5, 5);
  ScrSetBackground(1);
  ScrWrite(std::string(71, ' '));
}
