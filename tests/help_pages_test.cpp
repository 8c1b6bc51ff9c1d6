// The help pages as video memory shows them, the keys that turn them, and
// the end over the caller's screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/multitasker.h"
#include "help/pages.h"
#include "help/viewer.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/dos_interrupts.h"
#include "platform/video.h"
#include "screen/scr.h"

namespace {

// Draws the help pages into emulated text-mode video memory and compares the characters and
// attributes read back cell by cell. Page tests prepare the blue window, draw one page and check
// it against a table of expected texts; viewer tests queue their keys first, because the viewer
// takes them from that same keyboard queue. Screen, clock, keys, interrupt hook and detected
// multitasker are process-wide state, so the fixture sets them up before each test. Key values
// hold the scan code in the high byte and the ASCII code in the low byte.
constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kEscape = 0x011B;
constexpr uint16_t kLetterQ = 0x1071;
// Arrow up and F1 have a zero low byte, so the high byte alone tells them apart.
constexpr uint16_t kArrowUp = 0x4800;
constexpr uint16_t kF1 = 0x3B00;
constexpr uint16_t kLetterZ = 0x2C7A;

// Code page 437 bytes of n cells from (row, column).
std::string Cells(int row, int column, size_t n) {
  // Compares raw bytes, one per cell, so expected text with box characters must go through Cp
  // first; its size() is then the number of cells.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(platform::ScreenChar(row, column + int(i)));
  return s;
}

// Writes straight to video memory, past the window and colour state of the Scr routines. A cell is
// two bytes, character then attribute: on an 80-column screen row 2, column 1 is cell 80, at bytes
// 160 and 161.
void FillScreen(uint8_t ch, uint8_t attribute) {
  uint8_t* cells = platform::VideoMemory(platform::ActiveVideoSegment());
  for (int i = 0; i < platform::kScreenRows * platform::kScreenColumns; ++i) {
    cells[2 * i] = ch;
    cells[2 * i + 1] = attribute;
  }
}

// Asks before each read, so an empty queue ends the loop instead of reaching ReadKey.
void DrainKeys() {
  while (platform::KeyPressed()) platform::ReadKey();
}

class HelpScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Noon in microseconds, 43,200,000,000, does not fit in 32 bits, hence the ull suffix.
    platform::UseVirtualClock(12ull * 3600 * 1000000);
    // The mode comes before FillScreen, which writes to whichever video segment is active at that
    // moment.
    platform::SetVideoMode(3);
    DrainKeys();
    ScrReset();
    FillScreen(' ', 0x07);
    // This global outlives a test. Zero makes page 3 say that no multitasker was detected, which
    // PageTexts expects.
    MultitaskerKind = 0;
  }
  void TearDown() override {
    DrainKeys();
    // Removes the hook of the detection test, which would otherwise go on answering interrupts in
    // later tests.
    platform::SetInterruptService(nullptr);
    ScrReset();
    platform::UseRealClock();
  }
  // The blue window a page is drawn into, as the viewer leaves it.
  void BluePageWindow() {
    // Clears all 25 rows in black, then rows 1 to 24 in blue. Row 25 therefore stays black until a
    // page draws its prompt bar there.
    ScrWindow(1, 1, 80, 25);
    ScrSetColor(0);
    ScrSetBackground(0);
    ScrClear();
    ScrSetBackground(1);
    ScrWindow(1, 1, 80, 24);
    ScrClear();
  }
};

// The page is a zero-based index into HelpPages(), while row and column count from 1.
struct Text {
  int page;
  int row;
  int column;
  std::string text;  // code page 437
  uint8_t attribute;  // of its first cell
};

// A constant of its own, because in a literal such as "\xE15" the hex escape would swallow the
// digit that follows.
const std::string kSharpS = "\xE1";

// Since an entry checks the attribute of its first cell alone, a line that changes colour is
// split. Row 11 of page 4 takes four entries, at columns 3, 23, 36 and 49, alternating between
// 0x17 and 0x1E.
const std::vector<Text>& PageTexts() {
  static const std::vector<Text> texts = {
      {0, 1, 1, Cp("╒"), 0x0F},
      {0, 6, 18, Cp("╔══════"), 0x1E},
      {0, 8, 18, Cp("║ ║   T   A   R   V   E   X    3.20.2") + kSharpS + "5" + Cp("  ║ ║"), 0x1E},
      {0, 10, 18, Cp("╚══════"), 0x1E},
      {1, 6, 3, "External Parameters are :", 0x1E},
      {1, 8, 3, "TARVEX SETUPx <x=portnumber> Will force Tarvex in the Setup mode.", 0x1F},
      {1, 9, 3, "TARVEX S/R <-PPort> <-BBaudrate -C if Locked> <Path [Optional] Filename(s)>",
       0x1F},
      {1, 10, 3, "TARVEX S/R <-PPort> <-B0> <Last Parameter, see above> [Abarated Mode]", 0x1F},
      {1, 11, 3, "Example > TARVEX S -P2 -B0 D:\\*.ZIP A:\\*.SYS C:\\OPUS\\TARVEX.ARJ", 0x1F},
      {1, 12, 3, "Or TARVEX S -P2 <-B2400 or -C2400> @MY.CTL <- this file as a \"SEND\" CTL file.",
       0x1F},
      {1, 14, 3, "Example for SETUPn sequence :", 0x1F},
      {1, 15, 3, "TARVEX SETUP3 Will create an TARVEX3.PRM File only for port 3 [ COM3 ].", 0x1F},
      {1, 16, 3, "You can do this for each port seperated.", 0x1F},
      {1, 18, 3, "Tarvex baudrate range from [ 75 - 115200 Bps ].", 0x1E},
      {1, 22, 3, "Remember to make for each port a TARVEXn.PRM File.", 0x1F},
      {2, 5, 3, "Internal Control File Version Number #TV100493#", 0x1F},
      {2, 6, 1, Cp("│"), 0x0F},
      {2, 9, 3, "Tarvex can handle up to 8 Communication Ports, Batch File transfers.", 0x1F},
      {2, 10, 3, "Full QXC Check to be sure the data will be Transfered ERROR FREE and FAST.", 0x1F},
      {2, 13, 3, "Tarvex 3.20.2" + kSharpS + "5", 0x1F},
      {3, 1, 1, Cp("╒"), 0x0F},
      {3, 3, 5, "No Supported MultiTasker Detected", 0x1F},
      {3, 5, 1, Cp("╘══"), 0x0F},
      {3, 8, 3, "MultiTasking (Global) handling >", 0x1E},
      {3, 10, 3, "In this case Tarvex will use his build in Multitasking Routines.", 0x1F},
      {3, 12, 3, "Windows 3.x and Windows NT", 0x17},
      {3, 13, 3, "DESQview 2.xx", 0x17},
      {3, 14, 3, "DoubleDOS", 0x17},
      {3, 15, 3, "VMIX 2.xx", 0x17},
      {3, 16, 3, "MultiDos Plus 4.xx", 0x17},
      {3, 17, 3, "OS/2 2.0 and OS/2 2.1" + kSharpS, 0x17},
      {3, 18, 3, "DOS 5.00 and DOS 6.00 Task Switcher and Compatibles", 0x17},
      {3, 19, 3, "TaskView, TopView, OmniView, and Compatibles", 0x17},
      {3, 21, 3, "Tarvex 3.20.2" + kSharpS + "5", 0x1F},
      {4, 5, 3, "Voice Chat interface, MVQ Rev 1.00", 0x1F},
      {4, 10, 3, "remote Tarvex, while the transfer is in progress.", 0x17},
      {4, 11, 3, "You need at least a", 0x17},
      {4, 11, 23, "SoundBlaster,", 0x1E},
      {4, 11, 36, " or better a", 0x17},
      {4, 11, 49, "SoundBlaster/Pro!", 0x1E},
      {4, 12, 3, "Besites that one microfoon, and a headset, or External speakers.", 0x17},
      {4, 13, 3, "Tarvex MVQ will auto Search for the right DMA Access.", 0x17},
      {4, 15, 3, "SoundBlaster is a registered trademark of Creative Labs, Inc,", 0x1F},
      {4, 16, 3, "Voyetra Sequencer Plus is a registered trademark of Voyetra Technologies.", 0x1F},
      {4, 17, 3, "AdLib is a registered trademark of Ad Lib, Inc.", 0x1F},
      {4, 19, 3, "Tarvex 3.20.2" + kSharpS + "5", 0x1F},
  };
  return texts;
}

std::string Header(int page) {
  static const char* headers[] = {nullptr, " General Tarvex Help Window (1) ",
                                  " General Tarvex Help Window (2) ",
                                  " Tarvex Multitask Detection Window (3) ", nullptr};
  // Pages 0 and 4 have a null entry, which must not be turned into a std::string; the empty result
  // tells the caller to skip the header check.
  return headers[page] ? headers[page] : "";
}

TEST_F(HelpScreen, EveryPageWithItsLinesFrameAndPromptBar) {
  // Stops here on a wrong count, since the loop below indexes the pages up to kHelpPageCount.
  ASSERT_EQ(HelpPages().size(), size_t(kHelpPageCount));
  for (int page = 0; page < kHelpPageCount; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    // A fresh window for each page keeps text left by the previous page from satisfying a check.
    BluePageWindow();
    DrawHelpPage(HelpPages()[page]);

    for (const Text& t : PageTexts()) {
      if (t.page != page) continue;
      SCOPED_TRACE("row " + std::to_string(t.row) + ": " + platform::Cp437ToUtf8(t.text));
      EXPECT_EQ(Cells(t.row, t.column, t.text.size()), t.text);
      EXPECT_EQ(platform::ScreenAttribute(t.row, t.column), t.attribute);
    }
    // The frame of rows 1 to 24 is where it was drawn: nothing scrolled.
    EXPECT_EQ(Cells(24, 1, 1), Cp("╘"));
    EXPECT_EQ(Cells(24, 80, 1), Cp("╛"));
    EXPECT_EQ(Cells(1, 80, 1), Cp("╕"));
    std::string header = Header(page);
    if (!header.empty()) {
      // Centres the header in the 78 cells between the corners. Header 1 has 32 characters: (78 -
      // 32) / 2 = 23, so it starts at column 25. An odd length rounds down: 39 characters start at
      // column 21.
      int column = 1 + (78 - int(header.size())) / 2 + 1;
      EXPECT_EQ(Cells(1, column, header.size()), header);
      EXPECT_EQ(platform::ScreenAttribute(1, column), 0x0E);
    }
    // The prompt bar: columns 1 to 79 of row 25, black on light grey.
    std::string prompt = page == 4 ? std::string(5, '\xB1') + " Press [ Return ] to Exit " +
                                         std::string(48, '\xB1')
                                   : std::string(5, '\xB1') + " Press [ Return ] For next page " +
                                         std::string(42, '\xB1');
    // Guards the hand-counted fill: 5 + 26 + 48 on the last page, 5 + 32 + 42 on the others.
    ASSERT_EQ(prompt.size(), 79u);
    EXPECT_EQ(Cells(25, 1, 79), prompt);
    EXPECT_EQ(platform::ScreenAttribute(25, 1), 0x70);
    EXPECT_EQ(platform::ScreenAttribute(25, 79), 0x70);
    // The last cell keeps the black background from BluePageWindow, so a bar one cell too long
    // fails here.
    EXPECT_NE(platform::ScreenAttribute(25, 80), 0x70);
  }
}

// These are the two pages that Header leaves empty; fragments are looked for anywhere in row 1,
// without fixing their column.
TEST_F(HelpScreen, PageHeadersTheOpenWordingsUse) {
  BluePageWindow();
  DrawHelpPage(HelpPages()[0]);
  EXPECT_NE(platform::ScreenRow(1).find("Tarvex Help"), std::string::npos);
  EXPECT_NE(platform::ScreenRow(1).find("1993"), std::string::npos);
  BluePageWindow();
  DrawHelpPage(HelpPages()[4]);
  std::string top = platform::ScreenRow(1);
  EXPECT_NE(top.find("Tarvex"), std::string::npos);
  EXPECT_NE(top.find("Voice Chat"), std::string::npos);
  EXPECT_NE(top.find("(4)"), std::string::npos);
}

TEST_F(HelpScreen, DetectionWindowShowsTheEnvironment) {
  // Answers a single call, INT 21h with AX = 2B01h. The version comes back in BX: 02h is major 2
  // and 1Ah is minor 26, shown as v2.26.
  platform::SetInterruptService([](uint8_t n, platform::Registers& r) {
    if (n == 0x21 && r.ax == 0x2B01) {
      r.ax = 0x2B00;
      r.bx = 0x021A;
    }
  });
  DetectMultitasker();
  BluePageWindow();
  DrawHelpPage(HelpPages()[3]);
  // 3 blanks, 23 characters and 50 blanks make 76 cells, so remains of a longer wording would show
  // up.
  EXPECT_EQ(Cells(3, 2, 76), std::string(3, ' ') + "DESQview v2.26 Detected" + std::string(50, ' '));
  EXPECT_EQ(platform::ScreenAttribute(3, 2), 0x1F);
  EXPECT_EQ(platform::ScreenAttribute(4, 2), 0x1F);
  EXPECT_EQ(Cells(5, 1, 1), Cp("╘"));
  EXPECT_EQ(Cells(5, 80, 1), Cp("╛"));
}

TEST_F(HelpScreen, OnlyEnterTurnsThePage) {
  // The four keys before Enter must be swallowed, and the z after it must still be in the queue.
  for (uint16_t key : {kEscape, kLetterQ, kArrowUp, kF1, kEnter, kLetterZ}) platform::PushKey(key);
  WaitForEnter();
  ASSERT_TRUE(platform::KeyPressed());
  EXPECT_EQ(platform::ReadKey() & 0xFF, 'z');
}

TEST_F(HelpScreen, RunEndsWithTheBoxOverTheCallersScreen) {
  FillScreen('x', 0x02);
  for (int page = 0; page < kHelpPageCount; ++page) {
    // Every page gets three keys to ignore and then its Enter. All are queued beforehand because
    // RunHelp returns only after the last page.
    for (uint16_t key : {kEscape, kLetterQ, kArrowUp, kEnter}) platform::PushKey(key);
  }
  platform::PushKey(kLetterZ);

  EXPECT_EQ(RunHelp(), 0);

  // Exactly five Enters were taken.
  ASSERT_TRUE(platform::KeyPressed());
  EXPECT_EQ(platform::ReadKey() & 0xFF, 'z');

  // The text between the bars is 29 characters, the same as the run of horizontal line bytes above
  // it, so the box is 31 wide.
  std::string middle = Cp("║") + " Tarvex: DOS Error Level = 0 " + Cp("║");
  EXPECT_EQ(Cells(1, 1, 31), Cp("╔") + std::string(29, '\xCD') + Cp("╗"));
  EXPECT_EQ(Cells(2, 1, 31), middle);
  EXPECT_EQ(platform::ScreenAttribute(2, 1), 0x1E);
  EXPECT_EQ(Cells(3, 1, 1), Cp("╚"));
  // The caller's screen is back around the box.
  EXPECT_EQ(Cells(1, 32, 49), std::string(49, 'x'));
  EXPECT_EQ(Cells(12, 1, 80), std::string(80, 'x'));
  // Row 25 held the prompt bar, so it has to be restored as well.
  EXPECT_EQ(Cells(25, 1, 80), std::string(80, 'x'));
  EXPECT_EQ(platform::ScreenAttribute(25, 80), 0x02);
}

TEST_F(HelpScreen, TheProgramEndsWithErrorLevelZero) {
  // The statement runs in a child process, so Halt can end it and the keys pushed there never
  // reach this process's queue.
  EXPECT_EXIT(
      {
        for (int page = 0; page < kHelpPageCount; ++page) platform::PushKey(kEnter);
        platform::Halt(RunHelp());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
