/*
 * Paints text-mode screens: the patterned background with its title, and the boxes shown when the
 * program ends. SaveScreen has to run early, since the closing path compares the live screen with
 * the copy in g_saved and then puts that copy back. A fatal error goes through ShowErrorLevel,
 * MessageBox and Halt in turn; an internal error clears the screen instead of restoring it. Rows
 * and columns count from 1.
 */
#include "screen/boxes.h"

#include <vector>

#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "screen/version.h"

namespace {

constexpr int kCells = platform::kScreenColumns * platform::kScreenRows;

const std::string kErrorLevelText = " Tarvex: DOS Error Level = ";
const std::string kFatalTitle = " Tarvex Security Environment Error ";
const std::string kInternalTitle = " Internal Error \"T_PARM\" please call Ondrel ";
const std::string kTitleText = "  Tarvex Version ";
const std::string kSetupName = "   Configuration Setup";
const std::string kMakerNotice = "  Copyright (C) Ondrel, all rights reserved.";

// One word for each cell, the character in the low byte and the attribute in the high byte. Until
// SaveScreen runs the image is all zeros, and RestoreScreen would write just that.
struct SavedScreen {
  uint16_t ScreenImage[kCells] = {};
  uint16_t segment = 0xB800;
};
SavedScreen g_saved;

void BlankRow(int row) { ScrFill(80, ' ', row, 1, 0x0F); }

void WhiteOnBlack() {
  ScrSetColor(15);
  ScrSetBackground(0);
}

void ClosingAnimation() {
  WhiteOnBlack();
  ScrWindow(1, 1, 80, 25);
  BlankRow(25);
  // Rows close in from both ends: i = 1 blanks rows 1 and 24, i = 11 rows 11 and 14. Rows 12 and
  // 13 stay until the clear below.
  for (int i = 1; i <= 11; ++i) {
    BlankRow(i);
    BlankRow(25 - i);
    ScrDelay(10);
  }
  ScrWindow(1, 1, 80, 25);
  ScrClear();
  ScrFill(79, 0xC4, 12, 1, 0x0F);
  int r = 79;
  // j climbs from 1 to 40 while r falls from 79 to 40, so the line shrinks to column 40, where the
  // dot then appears.
  for (int j = 1; j <= 40; ++j) {
    ScrDelay(10);
    ScrFill(1, ' ', 12, j, 0x0F);
    ScrFill(1, ' ', 12, r, 0x0F);
    --r;
  }
  ScrFill(1, 0xF9, 12, 40, 0x0F);
  ScrDelay(255);
  ScrFill(1, ' ', 12, 40, 0x0F);
  ScrDelay(255);
}

constexpr size_t kBoxWidth = 71;
constexpr size_t kMostBoxLines = 16;

// A message longer than the box (a host line's error names the whole
// binding) is broken at blanks into lines of the box's width.
std::vector<std::string> BoxLines(const std::string& message) {
  std::vector<std::string> lines;
  std::string rest = message;
  // The + 1 keeps a place for the remainder pushed after the loop, so no more than 16 lines come
  // out.
  while (rest.size() > kBoxWidth && lines.size() + 1 < kMostBoxLines) {
    // A blank at index 71 still serves, as exactly 71 characters precede it. One at index 0 does
    // not: it would give an empty line and leave rest unchanged.
    size_t cut = rest.rfind(' ', kBoxWidth);
    if (cut == std::string::npos || cut == 0) cut = kBoxWidth;
    // Without a blank to cut at, 100 characters give a line of 71 and a rest of 30: the 29 left
    // over plus the leading blank.
    lines.push_back(rest.substr(0, cut));
    // A continued line starts with a blank, as the messages do.
    rest.replace(0, rest[cut] == ' ' ? cut + 1 : cut, 1, ' ');
  }
  if (rest.size() > kBoxWidth) rest.resize(kBoxWidth);
  lines.push_back(rest);
  return lines;
}

// The message on the blue lines of a box, each padded to 71 characters;
// the frame grows downwards with them.
void MessageBox(const std::string& message, const std::string& title, uint8_t text_colour) {
  // Takes the message whole, before BoxLines can drop its tail.
  platform::SetExitReason(message);
  const std::vector<std::string> lines = BoxLines(message);
  // Text starts on row 6, so n lines put the bottom edge on row 6 + n: row 7 for one, row 22 for
  // sixteen.
  ScrFrame(4, 5, 76, 6 + static_cast<int>(lines.size()), 0x0F, 0x0E, title);
  ScrSetColor(text_colour);
  ScrSetBackground(1);
  for (size_t i = 0; i < lines.size(); ++i) {
    ScrGoto(5, 6 + static_cast<int>(i));
    ScrWrite(lines[i]);
    if (lines[i].size() < kBoxWidth) ScrWrite(std::string(kBoxWidth - lines[i].size(), ' '));
  }
  ScrWriteLine();
}

// Whether the screen shows more than the blank image kept at the start.
bool ScreenDrawnOn() {
  const uint8_t* mem = platform::VideoMemory(g_saved.segment);
  for (int i = 0; i < kCells; ++i) {
    if ((mem[i * 2] | (mem[i * 2 + 1] << 8)) != g_saved.ScreenImage[i]) return true;
  }
  return false;
}

}  // namespace

void SaveScreen() {
  g_saved.segment = platform::ActiveVideoSegment();
  const uint8_t* mem = platform::VideoMemory(g_saved.segment);
  for (int i = 0; i < kCells; ++i) {
    g_saved.ScreenImage[i] = static_cast<uint16_t>(mem[i * 2] | (mem[i * 2 + 1] << 8));
  }
}

void RestoreScreen() {
  uint8_t* mem = platform::VideoMemory(g_saved.segment);
  for (int i = 0; i < kCells; ++i) {
    mem[i * 2] = static_cast<uint8_t>(g_saved.ScreenImage[i] & 0xFF);
    mem[i * 2 + 1] = static_cast<uint8_t>(g_saved.ScreenImage[i] >> 8);
  }
  platform::VideoRefresh(false);
}

void ShowErrorLevel(bool no_animation, const std::string& level) {
  // Has to come first: the animation and the restore both overwrite what is being compared.
  if (ScreenDrawnOn()) platform::VideoKeepScreen();
  if (!no_animation) ClosingAnimation();
  RestoreScreen();
  ScrGoto(1, 1);
  ScrSetColor(14);
  ScrSetBackground(1);
  ScrWriteLine(Cp("╔") + std::string(29, '\xCD') + Cp("╗"));
  // The label's 27 characters, a one-character level and the blank fill the 29 columns between the
  // corners; a longer level pushes the right edge out.
  ScrWriteLine(Cp("║") + kErrorLevelText + level + " " + Cp("║"));
  ScrWriteLine(Cp("╚") + std::string(29, '\xCD') + Cp("╝"));
  WhiteOnBlack();
  ScrWrite(" ");
  ScrWriteLine();
  ScrCursorNormal();
  platform::VideoRefresh(true);
}

void FatalBox(const std::string& message, const std::string& title) {
  ShowErrorLevel(false, "1");
  ScrDelay(2000);
  WhiteOnBlack();
  ScrWriteLine();
  ScrWriteLine();
  MessageBox(message, title.size() < 2 ? kFatalTitle : title, 7);
  WhiteOnBlack();
  platform::Halt(1);
}

void InternalErrorBox(const std::string& message, const std::string& title) {
  ScrWindow(1, 1, 80, 25);
  ScrGoto(1, 25);
  WhiteOnBlack();
  ScrClear();
  ScrWriteLine();
  ScrWriteLine();
  MessageBox(message, title.size() < 2 ? kInternalTitle : title, 15);
  ScrDelay(8000);
  WhiteOnBlack();
  platform::Halt(1);
}

void FillPatternRows() {
  ScrClear();
  ScrSetColor(0);
  ScrSetBackground(7);
  ScrGoto(1, 4);
  const std::string row(80, '\xB1');
  // Eighteen full rows from row 4 end on row 21, between the lines TitleBar draws on rows 3 and
  // 22.
  for (int i = 0; i < 18; ++i) ScrWrite(row);
}

void FillBackground() {
  ScrClear();
  ScrSetColor(9);
  ScrSetBackground(15);
  const std::string row = Cp("▓") + std::string(78, '\xB1') + Cp("▓");
  for (int i = 0; i < 24; ++i) ScrWrite(row);
}

std::string ZeroPad(uint16_t number, int width) {
  std::string text = std::to_string(number);
  // Pads but does not cut: 7 at width 2 gives "07", 123 stays "123".
  if (width > 0 && static_cast<int>(text.size()) < width) {
    text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  }
  for (char& ch : text) {
    if (ch == ' ') ch = '0';
  }
  return text;
}

void TitleBar(bool pattern, bool no_title) {
  if (pattern) {
    FillPatternRows();
  } else {
    ScrClear();
  }
  ScrSetColor(14);
  ScrSetBackground(0);
  if (!no_title) {
    ScrGoto(1, 1);
    ScrWrite(kTitleText + kVersionText + kSetupName);
    ScrGoto(1, 2);
    ScrWrite(kMakerNotice);
  }
  ScrSetColor(9);
  const std::string line(80, '\xCD');
  ScrGoto(1, 3);
  ScrWrite(line);
  ScrGoto(1, 22);
  ScrWrite(line);
  WhiteOnBlack();
}
