// The help screen shown when TARVEX is started without a port.
#include "control/startup.h"

#include <unistd.h>

#include <cstring>

#include "control/usage.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "screen/version.h"

namespace {

const std::string kHelpTitle = " How to get HELP ";
const std::string kProgramLine =
    "  Tarvex Version " + kVersionText + " - the QXC streaming file transfer protocol driver";
const std::string kAuthorLine = "  Written by Ondrel for the Tarvex Security Environment";
const std::string kHelpLine = "  Use \"T_HELP\" for more information.";
constexpr uint16_t kEnter = 13;

std::string Repeat(const char* utf8, int count) {
  std::string out;
  const std::string one = Cp(utf8);
  for (int i = 0; i < count; ++i) out += one;
  return out;
}

}  // namespace

void ShowBottomLine(const std::string& text) {
  ScrWindow(1, 1, 80, 25);
  ScrGoto(1, 25);
  ScrSetColor(0);
  ScrSetBackground(15);
  ScrWrite(text);
  if (text.size() <= 78) ScrWrite(std::string(79 - text.size(), ' '));
  ScrWindow(1, 1, 80, 25);
  ScrSetColor(15);
  ScrSetBackground(0);
}

void DrawHelpScreen() {
  ScrClear();
  ScrSetBackground(1);
  ScrWindow(1, 1, 80, 8);
  ScrClear();
  ScrSetColor(15);
  ScrWriteLine(std::string(10, ' '));
  ScrWriteLine(std::string(10, ' '));
  ScrWriteLine(kProgramLine);
  ScrWriteLine(kAuthorLine);
  ScrWriteLine(std::string(7, ' '));
  ScrWriteLine(kHelpLine);
  ScrWriteLine(std::string(11, ' '));
  ScrFrame(1, 1, 80, 8, 0x0F, 0x0E, kHelpTitle);
  ShowBottomLine(Repeat("▒", 5) + " Press [ Return ] to Exit " + Repeat("▒", 48));
}

void WaitForEnter() {
  while ((ScrReadKey() & 0xFF) != kEnter) {
  }
}

void ShowHelpScreen() {
  DrawHelpScreen();
  if (!platform::VideoHasTerminal()) {
    // Nobody sees the screen: the usage goes to stdout as well.
    if (write(STDOUT_FILENO, kUsageText, strlen(kUsageText)) < 0) {
      // nothing else to tell it with
    }
  }
  ScrSetColor(0);
  WaitForEnter();
  ScrSetColor(15);
  ShowErrorLevel(false, "0");
  platform::Halt(0);
}
