// The vertical progress bar of the status window, its percentage field and
// the half-way test.
#include "screen/progress_bar.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/cp437.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "support/screen_cells.h"

using screen_test::AllAttributes;
using screen_test::AttributeList;
using screen_test::Cells;

namespace {

// Each pattern is two characters wide because a bar cell covers columns 70 and 71. They go through
// Cp() so that they compare equal to the text Cells() returns.
const std::string kEmpty = Cp("▒▒");
const std::string kFilled = Cp("▓▓");
const std::string kMarker = Cp("██");

class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_test::FreshScreen();
    ScrWindow(4, 9, 75, 22);
    ScrSetColor(0);
    ScrSetBackground(1);
    ScrClear();
    // The reset comes after ScrClear, which would otherwise wipe the empty cells it draws.
    ResetProgressBar();
  }

  // The bar from the top (row 10) to the bottom (row 20): '.' empty,
  // '#' filled, 'M' marker, '?' anything else.
  static std::string Bar() {
    std::string out;
    for (int row = 10; row <= 20; ++row) {
      std::string cell = Cells(row, 70, 2);
      // The attribute of column 70 must match that of column 71, so a cell painted over half its
      // width shows as '?'. The high digit is the background and the low one the foreground: 0x17
      // is light grey on blue, 0x1E yellow on blue.
      uint8_t attribute = platform::ScreenAttribute(row, 70);
      bool same = platform::ScreenAttribute(row, 71) == attribute;
      if (cell == kEmpty && attribute == 0x17 && same) {
        out += '.';
      } else if (cell == kFilled && attribute == 0x1E && same) {
        out += '#';
      } else if (cell == kMarker && attribute == 0x74 && same) {
        out += 'M';
      } else {
        out += '?';
      }
    }
    return out;
  }

  // Three columns for the figure, a blank, the sign and a blank: 150 reads "150 % ".
  static std::string Percent() { return Cells(17, 23, 6); }
};

TEST_F(ProgressBarTest, ResetEmptiesEveryCellAndBlanksThePercentage) {
  EXPECT_EQ(Bar(), "...........");
  EXPECT_EQ(Percent(), "      ");
  EXPECT_TRUE(AllAttributes(17, 23, 6, 0x1F));
  EXPECT_EQ(ScrAttribute(), 0x1F);
}

TEST_F(ProgressBarTest, HalfAFileFillsFiveCellsAndShowsFifty) {
  // Half of 11 levels is 5.5, cut to 5 and filled from the bottom, so rows 16 to 20 are set.
  FillProgressBar(1000000, 500000, 11, false);
  ShowPercent(1000000, 500000);
  EXPECT_EQ(Bar(), "......#####");
  EXPECT_EQ(Percent(), "50  % ");
  EXPECT_EQ(AttributeList(17, 23, 5), "1F 1F 1F 1E 1E");
  EXPECT_EQ(ScrAttribute(), 0x1E);
}

TEST_F(ProgressBarTest, HalfwayMeansMoreThanHalf) {
  struct Case {
    int32_t total, done;
    int result;
  };
  // The limit is strict: 500000 of 1000000 gives 0, one byte more gives 6. A total of zero or less
  // gives 0 whatever was done.
  const Case cases[] = {{1000000, 500000, 0}, {1000000, 500001, 6}, {1000000, 510000, 6},
                        {100, 51, 6},         {100, 50, 0},         {0, 10, 0},
                        {10, 0, 0},           {10, 20, 6},          {-5, 3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(PastHalfway(c.total, c.done), c.result) << c.done << " of " << c.total;
  }
}

TEST_F(ProgressBarTest, SmallFilesAreShownFullAtOnce) {
  // Below 2048 bytes the bar is full from the first byte. At 2048 the usual share applies, and 1 *
  // 11 / 2048 is cut to 0 cells.
  FillProgressBar(2047, 1, 11, false);
  EXPECT_EQ(Bar(), "###########");
  // Drawing does not empty filled cells, so the screen is set up afresh before the second size.
  SetUp();
  FillProgressBar(2048, 1, 11, false);
  EXPECT_EQ(Bar(), "...........");
}

TEST_F(ProgressBarTest, MarkerIsRedOnLightGreyAtItsLevel) {
  FillProgressBar(1000000, 200000, 11, false);
  // 300000 * 11 / 1000000 is 3.3, so the marker sits on the third cell from the bottom, row 18,
  // above the two filled before.
  FillProgressBar(1000000, 300000, 11, true);
  EXPECT_EQ(Bar(), "........M##");
  EXPECT_EQ(Cells(18, 70, 2), kMarker);
  EXPECT_EQ(ScrAttribute(), 0x1F);
}

TEST_F(ProgressBarTest, AShrunkBarKeepsItsHigherCells) {
  FillProgressBar(1000000, 900000, 11, false);
  FillProgressBar(1000000, 100000, 11, false);
  EXPECT_EQ(Bar(), "..#########");
}

TEST_F(ProgressBarTest, PercentFieldIsNotCleared) {
  ShowPercent(100, 45);
  EXPECT_EQ(Percent(), "45  % ");
  // One digit overwrites one column: the 4 of "45" becomes 5 and the old 5 stays, giving "55".
  // ResetProgressBar is what blanks the field.
  ShowPercent(100, 5);
  EXPECT_EQ(Percent(), "55  % ");
  ResetProgressBar();
  ShowPercent(100, 5);
  EXPECT_EQ(Percent(), "5   % ");
}

TEST_F(ProgressBarTest, WholePercentagesStayWhole) {
  // In binary floating point 29 / 100 * 100 can land just under 29, and cutting it off would show
  // 28.
  ShowPercent(100, 29);
  EXPECT_EQ(Percent(), "29  % ");
  EXPECT_EQ(PastHalfway(100, 51), 6);
}

TEST_F(ProgressBarTest, MoreThanTheTotalIsFullAndAboveAHundredPercent) {
  FillProgressBar(1000, 1500, 11, false);
  ShowPercent(1000, 1500);
  EXPECT_EQ(Bar(), "###########");
  EXPECT_EQ(Percent(), "150 % ");
  // A figure the field cannot hold stays at three digits.
  ShowPercent(1, 2000000000);
  EXPECT_EQ(Percent(), "999 % ");
}

TEST_F(ProgressBarTest, NothingToShowChangesOnlyTheColours) {
  // 0x70 is a probe value: FillProgressBar replaces it with 0x1F even with nothing to draw, while
  // ShowPercent leaves it alone.
  ScrSetAttribute(0x70);
  FillProgressBar(0, 100, 11, false);
  EXPECT_EQ(ScrAttribute(), 0x1F);
  ScrSetAttribute(0x70);
  FillProgressBar(100, 0, 11, true);
  EXPECT_EQ(ScrAttribute(), 0x1F);
  ScrSetAttribute(0x70);
  ShowPercent(0, 100);
  ShowPercent(100, 0);
  EXPECT_EQ(ScrAttribute(), 0x70);
  EXPECT_EQ(Bar(), "...........");
  EXPECT_EQ(Percent(), "      ");
}

TEST_F(ProgressBarTest, FullBarFillsEveryCell) {
  FullProgressBar();
  EXPECT_EQ(Bar(), "###########");
  EXPECT_EQ(ScrAttribute(), 0x1F);
}

}  // namespace
