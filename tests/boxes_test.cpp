// The saved screen, the error-level box with its closing animation, the two
// boxes that end the program, the background fills, ZeroPad and the title bar.
#include "screen/boxes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "support/screen_cells.h"

using screen_test::AllAttributes;
using screen_test::AttributeList;
using screen_test::Cells;

namespace {

// Noon in microseconds since midnight, 43,200,000,000. That is beyond 32 bits, so the product is
// computed as unsigned long long.
constexpr uint64_t kNoon = 12ull * 3600 * 1000000;

// Runs on a virtual clock, so the pauses of the boxes can be measured to the microsecond.
class BoxesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseVirtualClock(kNoon);
    screen_test::FreshScreen();
  }
  void TearDown() override {
    // The hook of the animation test refers to local variables of that test, so it must not
    // outlive it.
    platform::SetVirtualClockHook({});
    platform::UseRealClock();
  }
};

// Two corners around 29 double lines make the box 31 columns wide.
const std::string kBoxTop = Cp("╔") + std::string(29, '\xCD') + Cp("╗");
const std::string kBoxBottom = Cp("╚") + std::string(29, '\xCD') + Cp("╝");
// The fixed text takes 27 columns; a level of one digit and the closing blank bring it to the 29
// between the borders.
std::string BoxMiddle(const std::string& level) {
  return Cp("║") + " Tarvex: DOS Error Level = " + level + " " + Cp("║");
}

// A screen with a mark in every cell, so what RestoreScreen puts back shows.
void MarkScreen(char mark, uint8_t attribute) {
  for (int row = 1; row <= 25; ++row) ScrFill(80, static_cast<uint8_t>(mark), row, 1, attribute);
}

// The width is a minimum and cuts nothing off: 42 at width 5 gets three zeros, while 125 at width
// 2 stays as it is. Zero still gives one digit, padded to "00".
TEST_F(BoxesTest, ZeroPadTurnsLeadingBlanksIntoZeros) {
  struct Case {
    uint16_t number;
    int width;
    const char* text;
  };
  const Case cases[] = {{7, 2, "07"}, {5, 2, "05"}, {125, 2, "125"}, {0, 2, "00"},
                        {59, 2, "59"}, {3, 0, "3"},  {42, 5, "00042"}, {65535, 2, "65535"}};
  for (const Case& c : cases) EXPECT_EQ(ZeroPad(c.number, c.width), c.text) << c.number;
}

// Mode 3 saves the segment at B800, while modes 7 and 2 save B000. The other segment keeps its
// later 'y', which proves that just one of them was saved and put back.
TEST_F(BoxesTest, SaveScreenUsesTheSegmentOfTheVideoMode) {
  struct Case {
    uint8_t mode;
    uint16_t segment;
    uint16_t other;
  };
  for (const Case& c : {Case{3, 0xB800, 0xB000}, Case{7, 0xB000, 0xB800}, Case{2, 0xB000, 0xB800}}) {
    screen_test::FreshScreen();
    platform::SetVideoMode(c.mode);
    // A cell is two bytes, the character and then its attribute, so offsets 0 and 1 are the top
    // left cell.
    platform::VideoMemory(c.segment)[0] = 'S';
    platform::VideoMemory(c.segment)[1] = 0x1E;
    platform::VideoMemory(c.other)[0] = 'O';
    SaveScreen();
    platform::VideoMemory(c.segment)[0] = 'x';
    platform::VideoMemory(c.other)[0] = 'y';
    // Restoring goes to the segment that was saved, whatever the mode is now.
    platform::SetVideoMode(c.mode == 3 ? 7 : 3);
    RestoreScreen();
    EXPECT_EQ(platform::VideoMemory(c.segment)[0], 'S') << "mode " << int(c.mode);
    EXPECT_EQ(platform::VideoMemory(c.segment)[1], 0x1E) << "mode " << int(c.mode);
    EXPECT_EQ(platform::VideoMemory(c.other)[0], 'y') << "mode " << int(c.mode);
  }
  platform::SetVideoMode(3);
}

// The dots are saved and the # signs drawn over them, so dots around the finished box prove that
// it stands on the restored screen. Column 32 fixes its right edge.
TEST_F(BoxesTest, ErrorLevelBoxIsThirtyOneCharactersOverTheSavedScreen) {
  MarkScreen('.', 0x07);
  SaveScreen();
  MarkScreen('#', 0x4F);
  uint64_t start = platform::ClockMicros();
  // The expected time is 51 times 10 ms plus 2 times 255 ms, 510 + 510 = 1020 ms.
  ShowErrorLevel(false, "0");
  // 11 + 40 pauses of 10 ms and two of 255 ms.
  EXPECT_EQ(platform::ClockMicros() - start, 1020000u);

  EXPECT_EQ(Cells(1, 1, 32), kBoxTop + ".");
  EXPECT_EQ(Cells(2, 1, 32), BoxMiddle("0") + ".");
  EXPECT_EQ(Cells(3, 1, 32), kBoxBottom + ".");
  for (int row = 1; row <= 3; ++row) {
    EXPECT_TRUE(AllAttributes(row, 1, 31, 0x1E)) << AttributeList(row, 1, 31);
    EXPECT_EQ(platform::ScreenAttribute(row, 32), 0x07);
  }
  // This cell is the one place in rows 4 to 25 that differs from the saved screen: it is blank, in
  // white on black.
  EXPECT_EQ(platform::ScreenChar(4, 1), ' ');
  EXPECT_EQ(platform::ScreenAttribute(4, 1), 0x0F);
  EXPECT_EQ(Cells(4, 2, 79), std::string(79, '.'));
  for (int row = 5; row <= 25; ++row) EXPECT_EQ(Cells(row, 1, 80), std::string(80, '.')) << row;
  EXPECT_EQ(ScrWhereX(), 1);
  EXPECT_EQ(ScrWhereY(), 5);
  EXPECT_EQ(ScrAttribute(), 0x0F);
}

// The stages exist for a moment during the call and are gone when it returns, so the clock hook
// looks at the screen on the way and notes each one it sees.
TEST_F(BoxesTest, ClosingAnimationDrawsTheLineAndTheDot) {
  SaveScreen();
  MarkScreen('#', 0x4F);
  bool full_line = false, dot = false, closed = false;
  platform::SetVirtualClockHook([&] {
    if (Cells(12, 1, 79) == std::string(79, '\xC4')) full_line = true;
    // The dot stands in column 40 of the middle row, with the line to its left already blanked.
    if (platform::ScreenChar(12, 40) == 0xF9 && Cells(12, 1, 39) == std::string(39, ' ')) {
      dot = true;
    }
    if (Cells(1, 1, 80) == std::string(80, ' ') && Cells(25, 1, 80) == std::string(80, ' ') &&
        platform::ScreenChar(12, 1) == '#') {
      closed = true;  // top and bottom blanked, the middle still standing
    }
  });
  ShowErrorLevel(false, "1");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(full_line);
  EXPECT_TRUE(dot);
  EXPECT_EQ(Cells(2, 1, 31), BoxMiddle("1"));
}

// With the first argument true, the clock does not move at all, so every pause is left out and not
// merely shortened.
TEST_F(BoxesTest, NoAnimationShowsTheBoxAtOnce) {
  SaveScreen();
  uint64_t start = platform::ClockMicros();
  ShowErrorLevel(true, "0");
  EXPECT_EQ(platform::ClockMicros(), start);
  EXPECT_EQ(Cells(2, 1, 31), BoxMiddle("0"));
}

// Rows 3 and 22 are the neighbours of the filled area and must stay blank. Row 3 must also show
// the attribute set just before the call.
TEST_F(BoxesTest, FillPatternRowsFillsRowsFourToTwentyOne) {
  ScrSetAttribute(0x1F);
  FillPatternRows();
  EXPECT_TRUE(AllAttributes(3, 1, 80, 0x1F));
  EXPECT_EQ(Cells(3, 1, 80), std::string(80, ' '));
  for (int row = 4; row <= 21; ++row) {
    EXPECT_EQ(Cells(row, 1, 80), std::string(80, '\xB1')) << row;
    EXPECT_TRUE(AllAttributes(row, 1, 80, 0x70)) << row;
  }
  EXPECT_EQ(Cells(22, 1, 80), std::string(80, ' '));
}

// Attribute 79 is colour 9 on background 7. The first and last columns use a denser shade than the
// 78 between them, and row 25 is left out of the fill.
TEST_F(BoxesTest, FillBackgroundIsLightBlueOnLightGrey) {
  FillBackground();
  const std::string row = Cp("▓") + std::string(78, '\xB1') + Cp("▓");
  for (int r = 1; r <= 24; ++r) {
    EXPECT_EQ(Cells(r, 1, 80), row) << r;
    EXPECT_TRUE(AllAttributes(r, 1, 80, 0x79)) << r;
  }
  EXPECT_EQ(Cells(25, 1, 80), std::string(80, ' '));
  EXPECT_TRUE(AllAttributes(25, 1, 80, 0x07));
}

// Row 3 and row 22 carry the double lines, and the pattern fills between them, checked at its
// outer rows 4 and 21. The title is compared byte by byte because one CP437 byte is one cell.
TEST_F(BoxesTest, TitleBarWithTitleAndPattern) {
  TitleBar(true, false);
  std::string title = "  Tarvex Version 3.20.2W" + std::string(1, '\xE1');
  EXPECT_EQ(Cells(1, 1, static_cast<int>(title.size())), title);
  EXPECT_TRUE(AllAttributes(1, 1, 20, 0x0E));
  EXPECT_NE(Cells(2, 1, 80), std::string(80, ' '));
  EXPECT_EQ(Cells(3, 1, 80), std::string(80, '\xCD'));
  EXPECT_TRUE(AllAttributes(3, 1, 80, 0x09));
  EXPECT_EQ(Cells(22, 1, 80), std::string(80, '\xCD'));
  EXPECT_TRUE(AllAttributes(22, 1, 80, 0x09));
  EXPECT_EQ(Cells(4, 1, 80), std::string(80, '\xB1'));
  EXPECT_EQ(Cells(21, 1, 80), std::string(80, '\xB1'));
  EXPECT_EQ(ScrAttribute(), 0x0F);
}

// The screen is full of # beforehand, so blank rows prove that the call clears it. The second
// argument leaves out the pattern in row 4, while both double lines are still drawn.
TEST_F(BoxesTest, TitleBarWithoutTitle) {
  MarkScreen('#', 0x4F);
  ScrSetAttribute(0x07);
  TitleBar(false, true);
  EXPECT_EQ(Cells(1, 1, 80), std::string(80, ' '));
  EXPECT_EQ(Cells(2, 1, 80), std::string(80, ' '));
  EXPECT_EQ(Cells(4, 1, 80), std::string(80, ' '));
  EXPECT_EQ(Cells(3, 1, 80), std::string(80, '\xCD'));
  EXPECT_EQ(Cells(22, 1, 80), std::string(80, '\xCD'));
}

// ---- the boxes that end the program: checked in the child, on its way out.

std::string g_message;
// The exit procedure takes no arguments, so the start time and the expected message reach it
// through globals.
uint64_t g_start = 0;

// 34 + 1 + 34 = 69 characters, two short of the inner width of 71, so the two blanks after it can
// be checked.
const std::string kMessage69 = std::string(34, 'M') + "-" + std::string(34, 'm');

// Centres the title in 71 columns, with an odd column left over going to the right. A title of 20
// gets 25 lines before it and 26 after; with the frame at column 4 it starts at 4 + 1 + 25 = 30.
std::string FrameTop(const std::string& title) {
  int width = 71;
  int start = (width - static_cast<int>(title.size())) / 2;
  return Cp("╒") + std::string(static_cast<size_t>(start), '\xCD') + title +
         std::string(static_cast<size_t>(width - start - static_cast<int>(title.size())), '\xCD') +
         Cp("╕");
}

// A failed expectation in the child would not reach the parent, so a failure is named on stderr,
// where EXPECT_EXIT looks for its text. The result is returned for the caller to collect.
bool Check(bool ok, const char* what) {
  if (!ok) fprintf(stderr, "SCREEN-BAD %s\n", what);
  return ok;
}

// Runs in the child as the program ends, when the final screen is complete. Using &= calls each
// check even after a failure, so all the faulty parts are listed, and SCREEN-OK appears when none
// failed.
void CheckFatalScreen() {
  const std::string title = " Tarvex Security Environment Error ";
  bool ok = true;
  ok &= Check(Cells(2, 1, 31) == BoxMiddle("1"), "error level box");
  ok &= Check(Cells(5, 4, 73) == FrameTop(title), "frame with default title");
  ok &= Check(Cells(5, 23, 35) == title, "title at column 23");
  ok &= Check(AllAttributes(5, 23, 35, 0x0E), "title yellow on black");
  ok &= Check(Cells(6, 4, 73) == Cp("│") + g_message + "  " + Cp("│"), "message and two blanks");
  ok &= Check(AllAttributes(6, 5, 71, 0x17), "message light grey on blue");
  ok &= Check(Cells(7, 4, 73) == Cp("╘") + std::string(71, '\xCD') + Cp("╛"), "frame bottom");
  // 1.02 s for the closing animation and 2 s for the box make 3,020,000 microseconds.
  ok &= Check(platform::ClockMicros() - g_start >= 3020000, "animation and two seconds");
  ok &= Check(ScrAttribute() == 0x0F, "white on black at the end");
  if (ok) fprintf(stderr, "SCREEN-OK\n");
  platform::ExitProc = nullptr;
}

// The counterpart for the internal error box, which clears the screen and has no error level box
// above it. A title of 44 gets 13 lines before it and so starts at column 18.
void CheckInternalScreen() {
  const std::string title = " Internal Error \"T_PARM\" please call Ondrel ";
  bool ok = true;
  ok &= Check(Cells(1, 1, 80) == std::string(80, ' '), "cleared screen");
  ok &= Check(AllAttributes(1, 1, 80, 0x0F), "cleared white on black");
  ok &= Check(Cells(5, 4, 73) == FrameTop(title), "frame with default title");
  ok &= Check(Cells(5, 18, 44) == title, "title at column 18");
  // The message of 21 characters must be followed by 50 blanks up to the right border.
  ok &= Check(Cells(6, 5, 71) == g_message + std::string(71 - g_message.size(), ' '), "padding");
  ok &= Check(AllAttributes(6, 5, 71, 0x1F), "message white on blue");
  ok &= Check(platform::ClockMicros() - g_start >= 8000000, "eight seconds");
  if (ok) fprintf(stderr, "SCREEN-OK\n");
  platform::ExitProc = nullptr;
}

using BoxesDeathTest = BoxesTest;

// A title of one blank selects the default one. The screen is saved first because the error level
// box is drawn over the restored screen.
TEST_F(BoxesDeathTest, FatalBoxShowsDefaultTitleAndEndsWithOne) {
  EXPECT_EXIT(
      {
        SaveScreen();
        g_message = kMessage69;
        g_start = platform::ClockMicros();
        platform::ExitProc = CheckFatalScreen;
        FatalBox(kMessage69, " ");
      },
      ::testing::ExitedWithCode(1), "SCREEN-OK");
}

// The message of 80 is split into 71 and 9. The second line starts with a blank and is filled with
// 61 more, and the bottom of the frame moves from row 7 to row 8.
TEST_F(BoxesDeathTest, FatalBoxWithItsOwnTitleAndALongMessage) {
  EXPECT_EXIT(
      {
        SaveScreen();
        platform::ExitProc = [] {
          const std::string title = " Connect Rate Error ";
          bool ok = Check(Cells(5, 30, 20) == title, "own title at column 30");
          // A message longer than the box wraps inside its frame, which grows.
          ok &= Check(Cells(6, 5, 71) == std::string(71, 'L'), "first line");
          ok &= Check(Cells(7, 5, 71) == " " + std::string(9, 'L') + std::string(61, ' '),
                      "rest on the next line");
          ok &= Check(Cells(6, 76, 1) == Cp("│") && Cells(7, 76, 1) == Cp("│"), "frame kept");
          ok &= Check(Cells(8, 4, 1) == Cp("╘"), "frame one row longer");
          if (ok) fprintf(stderr, "SCREEN-OK\n");
          platform::ExitProc = nullptr;
        };
        FatalBox(std::string(80, 'L'), " Connect Rate Error ");
      },
      ::testing::ExitedWithCode(1), "SCREEN-OK");
}

// Here an empty title selects the default. The # signs make the clearing of the screen visible,
// and the eight seconds pass on the virtual clock.
TEST_F(BoxesDeathTest, InternalErrorBoxShowsDefaultTitleForEightSeconds) {
  EXPECT_EXIT(
      {
        MarkScreen('#', 0x4F);
        g_message = "Tarvex: bad parameter";
        g_start = platform::ClockMicros();
        platform::ExitProc = CheckInternalScreen;
        InternalErrorBox(g_message, "");
      },
      ::testing::ExitedWithCode(1), "SCREEN-OK");
}

}  // namespace
