// The screen layer: attribute arithmetic, windows, teletype output with wrap
// and scroll, absolute writes, frames, and the BIOS path giving the same screen.
#include "screen/scr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cp437.h"
#include "platform/video.h"
#include "support/screen_cells.h"

using screen_test::AllAttributes;
using screen_test::AttributeList;
using screen_test::Cells;

namespace {

class ScrTest : public ::testing::Test {
 protected:
  void SetUp() override { screen_test::FreshScreen(); }
  void TearDown() override { BiosScreenWrites = false; }
};

struct ColourCase {
  uint8_t before;
  int colour;
  uint8_t after;
};

TEST_F(ScrTest, SetColorKeepsBackgroundAndBlinksFromSixteen) {
  const ColourCase cases[] = {
      {0x07, 14, 0x0E}, {0x17, 14, 0x1E}, {0x1F, 0, 0x10}, {0x1F, 16, 0x90},
      {0x1F, 31, 0x9F}, {0x9E, 2, 0x12},  {0x70, 4, 0x74},
  };
  for (const ColourCase& c : cases) {
    ScrSetAttribute(c.before);
    ScrSetColor(c.colour);
    EXPECT_EQ(ScrAttribute(), c.after) << "colour " << c.colour << " on " << int(c.before);
  }
}

TEST_F(ScrTest, SetBackgroundTakesThreeBitsSoFifteenIsLightGrey) {
  const ColourCase cases[] = {
      {0x0E, 1, 0x1E}, {0x00, 15, 0x70}, {0x09, 15, 0x79}, {0x8E, 2, 0xAE}, {0x7F, 0, 0x0F},
  };
  for (const ColourCase& c : cases) {
    ScrSetAttribute(c.before);
    ScrSetBackground(c.colour);
    EXPECT_EQ(ScrAttribute(), c.after) << "background " << c.colour;
  }
}

TEST_F(ScrTest, HighAndLowVideo) {
  ScrSetAttribute(0x17);
  ScrHighVideo();
  EXPECT_EQ(ScrAttribute(), 0x1F);
  ScrSetAttribute(0x9F);
  ScrLowVideo();
  EXPECT_EQ(ScrAttribute(), 0x17);
}

TEST_F(ScrTest, GotoIsWindowRelativeAndIgnoredOutside) {
  ScrWindow(4, 9, 75, 22);
  ScrGoto(20, 2);
  EXPECT_EQ(ScrWhereX(), 20);
  EXPECT_EQ(ScrWhereY(), 2);
  ScrWrite("X");
  EXPECT_EQ(platform::ScreenChar(10, 23), 'X');
  for (auto [x, y] : std::vector<std::pair<int, int>>{{73, 1}, {1, 15}, {0, 1}, {1, 0}}) {
    ScrGoto(5, 5);
    ScrGoto(x, y);
    EXPECT_EQ(ScrWhereX(), 5) << x << "," << y;
    EXPECT_EQ(ScrWhereY(), 5) << x << "," << y;
  }
  ScrGoto(72, 14);
  EXPECT_EQ(ScrWhereX(), 72);
}

TEST_F(ScrTest, ClearFillsOnlyTheWindowAndHomesTheCursor) {
  ScrSetAttribute(0x1E);
  ScrWindow(10, 5, 14, 6);
  ScrGoto(3, 2);
  ScrClear();
  EXPECT_EQ(ScrWhereX(), 1);
  EXPECT_EQ(ScrWhereY(), 1);
  EXPECT_TRUE(AllAttributes(5, 10, 5, 0x1E));
  EXPECT_TRUE(AllAttributes(6, 10, 5, 0x1E));
  EXPECT_EQ(platform::ScreenAttribute(5, 9), 0x07);
  EXPECT_EQ(platform::ScreenAttribute(5, 15), 0x07);
  EXPECT_EQ(platform::ScreenAttribute(7, 10), 0x07);
}

// A small window in which text wraps and scrolls; the rest of the screen
// keeps its marks.
void WrapAndScrollScript() {
  ScrPut(std::string(80, '.'), 4, 1, 0x07);
  ScrPut(std::string(80, '.'), 7, 1, 0x07);
  ScrPut("<", 5, 9, 0x07);
  ScrPut(">", 5, 15, 0x07);
  ScrSetAttribute(0x1F);
  ScrWindow(10, 5, 14, 6);
  ScrClear();
  ScrWrite("ABCDEFGHIJKLM");
  ScrSetColor(14);
  ScrWriteLine("N");
  ScrWrite("OP\rQ");
  ScrWrite(42, 4);
}

TEST_F(ScrTest, TeletypeWrapsAtTheRightEdgeAndScrollsTheWindow) {
  WrapAndScrollScript();
  // ABCDE / FGHIJ, scroll, KLM N, the line end scrolls, OP, CR puts Q over
  // O, "  42" covers P and fills the row, so the window scrolls once more.
  EXPECT_EQ(Cells(5, 9, 7), "<Q  42>");
  EXPECT_EQ(Cells(6, 10, 5), "     ");
  EXPECT_EQ(AttributeList(5, 10, 5), "1E 1E 1E 1E 1E");
  EXPECT_TRUE(AllAttributes(6, 10, 5, 0x1E));
  EXPECT_EQ(Cells(4, 1, 80), std::string(80, '.'));
  EXPECT_EQ(Cells(7, 1, 80), std::string(80, '.'));
  EXPECT_EQ(ScrWhereX(), 1);
  EXPECT_EQ(ScrWhereY(), 2);
}

TEST_F(ScrTest, TeletypeScrollLeavesEarlierLinesInOrder) {
  ScrWindow(1, 20, 80, 22);
  ScrClear();
  for (const char* line : {"one", "two", "three", "four"}) ScrWriteLine(line);
  EXPECT_EQ(Cells(20, 1, 5), "three");
  EXPECT_EQ(Cells(21, 1, 4), "four");
  EXPECT_EQ(Cells(22, 1, 4), "    ");
  EXPECT_EQ(Cells(19, 1, 4), "    ");
}

TEST_F(ScrTest, BiosWritesGiveTheSameScreen) {
  WrapAndScrollScript();
  std::vector<uint8_t> direct(platform::VideoMemory(0xB800), platform::VideoMemory(0xB800) + 4000);
  const int x = ScrWhereX(), y = ScrWhereY();

  screen_test::FreshScreen();
  BiosScreenWrites = true;
  WrapAndScrollScript();
  std::vector<uint8_t> bios(platform::VideoMemory(0xB800), platform::VideoMemory(0xB800) + 4000);
  EXPECT_EQ(direct, bios);
  EXPECT_EQ(ScrWhereX(), x);
  EXPECT_EQ(ScrWhereY(), y);
}

TEST_F(ScrTest, NumbersAreRightAlignedInTheirWidth) {
  struct Case {
    int32_t number;
    int width;
    const char* text;
  };
  const Case cases[] = {{5, 3, "  5"}, {12345, 3, "12345"}, {-7, 4, "  -7"},
                        {0, 0, "0"},   {99, 1, "99"},       {3720, 5, " 3720"}};
  for (const Case& c : cases) {
    ScrGoto(1, 1);
    ScrWrite(std::string(10, '#'));
    ScrGoto(1, 1);
    ScrWrite(c.number, c.width);
    std::string expected = c.text;
    EXPECT_EQ(Cells(1, 1, static_cast<int>(expected.size()) + 1), expected + "#") << c.number;
  }
}

TEST_F(ScrTest, PutAndFillAreAbsoluteAndLeaveCursorAndWindowAlone) {
  ScrWindow(4, 9, 75, 22);
  ScrGoto(3, 3);
  ScrPut("Label", 1, 2, 0x1E);
  ScrFill(3, 0xB1, 25, 78, 0x17);
  EXPECT_EQ(Cells(1, 1, 7), " Label ");
  EXPECT_TRUE(AllAttributes(1, 2, 5, 0x1E));
  EXPECT_EQ(Cells(25, 78, 3), Cp("▒▒▒"));
  EXPECT_EQ(AttributeList(25, 77, 4), "07 17 17 17");
  EXPECT_EQ(ScrWhereX(), 3);
  EXPECT_EQ(ScrWhereY(), 3);
}

TEST_F(ScrTest, PutRunsOnIntoTheNextRowButNotPastTheLastCell) {
  ScrPut("AB", 1, 80, 0x1E);
  EXPECT_EQ(platform::ScreenChar(1, 80), 'A');
  EXPECT_EQ(platform::ScreenChar(2, 1), 'B');
  ScrPut("YZ!", 25, 79, 0x1E);
  EXPECT_EQ(Cells(25, 79, 2), "YZ");
}

TEST_F(ScrTest, FrameCentresItsHeaderLeaningLeft) {
  ScrFrame(4, 8, 76, 22, 0x0F, 0x0E, " Transfer Status Window ");
  const std::string header = " Transfer Status Window ";
  EXPECT_EQ(Cells(8, 4, 24), Cp("╒") + std::string(23, '\xCD'));
  EXPECT_EQ(Cells(8, 28, 24), header);
  EXPECT_EQ(Cells(8, 52, 25), std::string(24, '\xCD') + Cp("╕"));
  EXPECT_TRUE(AllAttributes(8, 28, 24, 0x0E));
  EXPECT_EQ(AttributeList(8, 26, 2), "0F 0F");
  EXPECT_EQ(platform::ScreenAttribute(8, 52), 0x0F);
  for (int row = 9; row <= 21; ++row) {
    EXPECT_EQ(platform::ScreenChar(row, 4), 0xB3) << row;
    EXPECT_EQ(platform::ScreenChar(row, 76), 0xB3) << row;
    EXPECT_EQ(platform::ScreenChar(row, 5), ' ') << "inside is not cleared";
  }
  EXPECT_EQ(Cells(22, 4, 73), Cp("╘") + std::string(71, '\xCD') + Cp("╛"));
}

TEST_F(ScrTest, FrameCutsALongHeaderToItsInnerWidth) {
  ScrFrame(1, 1, 6, 3, 0x0F, 0x0E, "ABCDEFG");
  EXPECT_EQ(Cells(1, 1, 6), Cp("╒") + "ABCD" + Cp("╕"));
  ScrFrame(10, 1, 20, 3, 0x0F, 0x0E, "");
  EXPECT_EQ(Cells(1, 10, 11), Cp("╒═════════╕"));
}

TEST_F(ScrTest, CursorFollowsTeletypeOutput) {
  ScrWindow(4, 9, 75, 22);
  ScrGoto(20, 12);
  ScrWrite("Tarvex:");
  EXPECT_EQ(ScrWhereX(), 27);
  EXPECT_EQ(Cells(20, 23, 7), "Tarvex:");
}

}  // namespace
