// The transfer screen: the bars, the mode line, the status window for both
// directions, and the two display callbacks with their throughput figures.
#include "screen/status_window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "state/run_values.h"
#include "state/transfer_status.h"
#include "support/screen_cells.h"

using screen_test::AllAttributes;
using screen_test::AttributeList;
using screen_test::Cells;

namespace {

// Noon in microseconds is 43,200,000,000, too large for 32 bits, hence the ull. A midday start
// lets tests set StartTicks back from the current tick count without falling below zero.
constexpr uint64_t kNoon = 12ull * 3600 * 1000000;

// Each test starts as a 38400 receive on port 2 with default records and a fresh screen; a test
// then changes only what it is about.
class StatusWindowTest : public ::testing::Test {
 protected:
  // The three records are cleared before Receiving runs, because Receiving fills fields of Run
  // that the clearing would wipe out again.
  void SetUp() override {
    platform::UseVirtualClock(kNoon);
    screen_test::FreshScreen();
    ::Run = RunValuesRecord{};
    PortSettings = PortSettingsRecord{};
    TransferStatus = TransferStatusRecord{};
    Receiving(38400, "38400");
  }
  void TearDown() override { platform::UseRealClock(); }

  // The connect text goes into Run.ConnectText and into the -B switch alike, so both sources
  // agree. Only these fields change; port settings and transfer status stay as they were.
  static void Receiving(int32_t rate, const std::string& connect_text) {
    ::Run.PortDigit = "2";
    ::Run.PortNumber = 2;
    ::Run.TransmitMode = false;
    ::Run.ModeLetter = 'R';
    ::Run.TransferRate = rate;
    ::Run.ConnectText = connect_text;
    platform::SetCommandLine({"tarvex", "R", "-P2", "-B" + connect_text, "/tmp/"});
  }

  // Builds on an earlier Receiving: the port fields and ConnectText are taken over from it, so
  // after SetUp the switch reads -B38400. The 4096 set here is the figure the send window shows
  // for its buffers.
  static void Sending() {
    ::Run.TransmitMode = true;
    ::Run.ModeLetter = 'S';
    PortSettings.ReceiveBufferSize = 4096;
    platform::SetCommandLine({"tarvex", "S", "-P2", "-B" + ::Run.ConnectText, "A.ZIP"});
  }

  // The window is set back to the full 80 by 25 screen between the two drawing steps, so the
  // status window is not drawn relative to whatever window the bars left.
  static void DrawAll() {
    DrawTransferScreenBars();
    ScrWindow(1, 1, 80, 25);
    DrawStatusWindow();
  }

  // A window position as the absolute cells from there.
  static std::string At(int x, int y, int count) { return Cells(y + 8, x + 3, count); }
};

// Gives the 1-based column of the first match, or 0 when the text is absent. This works because a
// row comes back as one byte per cell, so a byte offset is also a cell offset.
int FindInRow(int row, const std::string& text) {
  std::string cells = Cells(row, 1, 80);
  size_t at = cells.find(text);
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

TEST_F(StatusWindowTest, TopBarWithAFiveCharacterConnectText) {
  DrawTransferScreenBars();
  int bar = FindInRow(1, Cp("│") + " Connect : 38400  ");
  // Also catches a missing text, since FindInRow then gives 0.
  ASSERT_GT(bar, 1);
  EXPECT_TRUE(AllAttributes(1, 1, 80, 0x70)) << AttributeList(1, 1, 80);
  // The text found is 19 cells long, so bar + 18 is its last blank; from there to column 80 there
  // are 63 - bar cells, all blank.
  EXPECT_EQ(Cells(1, bar + 18, 80 - bar - 17), std::string(80 - bar - 17, ' '));
}

TEST_F(StatusWindowTest, TopBarWithFourAndSixCharacterConnectTexts) {
  DrawTransferScreenBars();
  // Measured on the five-character drawing and used as the reference for the two other lengths.
  const int bar = FindInRow(1, Cp("│") + " Connect : ");
  ASSERT_GT(bar, 1);

  screen_test::FreshScreen();
  Receiving(2400, "2400");
  DrawTransferScreenBars();
  // The connect text sits in a field of seven cells: 2400 is followed by three blanks where 38400
  // has two.
  EXPECT_EQ(Cells(1, bar, 19), Cp("│") + " Connect : 2400   ");
  EXPECT_TRUE(AllAttributes(1, 1, 80, 0x70));

  // Six characters: the text is not written, only the blanks from the
  // column of its length; the background pattern stands before them.
  screen_test::FreshScreen();
  Receiving(115200, "115200");
  DrawTransferScreenBars();
  // Splits the row: columns 1 to length - 1 keep the background in 0x79, and the 81 - length cells
  // from there to column 80 are blank in 0x70.
  const int length = bar + 17;
  EXPECT_EQ(FindInRow(1, "Connect"), 0);
  EXPECT_EQ(Cells(1, 1, 2), Cp("▓▒"));
  EXPECT_TRUE(AllAttributes(1, 1, length - 1, 0x79));
  EXPECT_EQ(Cells(1, length, 81 - length), std::string(81 - length, ' '));
  EXPECT_TRUE(AllAttributes(1, length, 81 - length, 0x70));
}

TEST_F(StatusWindowTest, BottomBarAndModeLine) {
  std::string mode = DrawTransferScreenBars();
  EXPECT_EQ(Cells(24, 1, 80), "    Tarvex Version 3.20.2W\xE1" + Cp("│") + " Press \"ESC\" to Abort " +
                                  Cp("│") + " COM2 " + Cp("│") + " UART Rate : 38400    ");
  EXPECT_TRUE(AllAttributes(24, 1, 80, 0x70));
  // The mode line is the return value, not something read from the screen. The port address is
  // printed in decimal: 760 is 0x2F8, the usual COM2 base, with IRQ 3.
  EXPECT_EQ(mode, "  Receive Mode " + Cp("│") + " R " + Cp("│") + " Port 2 " + Cp("│") +
                      " Address-760 " + Cp("│") + " IRQ Line-3 " + Cp("│") + " FBUFF-OFF");
  // The rest of the screen is the background, row 25 left blank.
  EXPECT_EQ(Cells(12, 1, 3), Cp("▓▒▒"));
  EXPECT_EQ(Cells(25, 1, 80), std::string(80, ' '));
}

// The overrides are stored at index 2 because Receiving set PortNumber to 2. The base 0x3E8
// appears as decimal 1000.
TEST_F(StatusWindowTest, ModeLineOfASenderWithOverriddenPort) {
  Sending();
  ::Run.DefaultBase[2] = 0x3E8;
  ::Run.DefaultIrq[2] = 5;
  PortSettings.FifoShown = true;
  EXPECT_EQ(DrawTransferScreenBars(), "  Transmit Mode " + Cp("│") + " S " + Cp("│") + " Port 2 " +
                                          Cp("│") + " Address-1000 " + Cp("│") + " IRQ Line-5 " +
                                          Cp("│") + " FBUFF-ON");
}

TEST_F(StatusWindowTest, BottomBarStaysOnItsRowWithASixDigitRate) {
  Receiving(115200, "115200");
  DrawTransferScreenBars();
  // The rate starts at column 72 and 115200 ends at 77, so the sixth digit uses up one of the
  // trailing blanks and the bar still ends at column 80. The unchanged attribute at row 25 shows
  // that nothing ran over.
  EXPECT_EQ(Cells(24, 65, 16), "Rate : 115200   ");
  EXPECT_EQ(platform::ScreenAttribute(25, 1), 0x0F);
}

TEST_F(StatusWindowTest, ReceiveWindowLabelsAndFirstValues) {
  DrawAll();
  EXPECT_EQ(Cells(8, 28, 24), " Transfer Status Window ");
  EXPECT_EQ(platform::ScreenAttribute(8, 28), 0x0E);
  EXPECT_EQ(platform::ScreenAttribute(9, 4), 0x0F);
  EXPECT_EQ(platform::ScreenAttribute(9, 5), 0x10);  // the inside is blue

  // Positions are absolute screen cells with the column first, while Cells and AllAttributes take
  // the row first.
  struct Label {
    int column, row;
    const char* text;
    uint8_t attribute;
  };
  // In an attribute byte the high digit is the background and the low digit the text colour, so
  // 0x1E is yellow on blue and 0x1F white on blue. Of the four boxed words only Wait has 0x30; the
  // others have 0x71.
  const Label labels[] = {
      {9, 10, "Take Decision:", 0x1E},  {23, 10, "Undecided Protocol type", 0x1F},
      {33, 14, "Decided.: ", 0x1E},     {9, 11, "Transport....:", 0x1E},
      {9, 12, "Time Duration:", 0x1E},  {9, 13, "Elapsed Time.:", 0x1E},
      {9, 14, "QXC Errors...:", 0x1E},  {9, 15, "Hold Buffer..:", 0x1E},
      {23, 15, "0     ", 0x1F},         {57, 11, "  Flow   ", 0x71},
      {57, 13, "  Write  ", 0x71},      {57, 15, "  Read   ", 0x71},
      {57, 17, "  Wait   ", 0x30},      {33, 12, "QXP Len.:", 0x1E},
      {33, 13, "EFF Rate:", 0x1E},      {51, 13, " %", 0x1E},
      {33, 15, "Expected:", 0x1E},      {33, 16, "Bytes...:", 0x1E},
      {33, 17, "Compare.:", 0x1E},      {9, 16, "OverFlowCount:", 0x1E},
      {9, 17, "Progess Bar..:", 0x1E},  {9, 19, "Remote Tarvex:", 0x1E},
      {23, 19, "Information Unkown ", 0x1F}, {9, 20, "Last Message.:", 0x1E},
      {23, 20, "Tarvex:", 0x1F},        {30, 20, " Wait for Inbound Sync state.  ", 0x1B},
  };
  for (const Label& l : labels) {
    // These texts are plain ASCII, so the byte count is also the number of cells to compare.
    const int n = static_cast<int>(std::string(l.text).size());
    EXPECT_EQ(Cells(l.row, l.column, n), l.text) << l.text;
    EXPECT_TRUE(AllAttributes(l.row, l.column, n, l.attribute))
        << l.text << ": " << AttributeList(l.row, l.column, n);
  }

  EXPECT_EQ(Cells(9, 69, 4), Cp("┌──┐"));
  // Eleven shaded rows lie between the frame's top at row 9 and its bottom at row 21.
  for (int row = 10; row <= 20; ++row) {
    EXPECT_EQ(Cells(row, 69, 4), Cp("│▒▒│")) << row;
    EXPECT_EQ(AttributeList(row, 69, 4), "17 17 17 17") << row;
  }
  EXPECT_EQ(Cells(21, 69, 4), Cp("└──┘"));
  EXPECT_EQ(Cells(10, 56, 11), Cp("┌─────────┐"));
  EXPECT_EQ(Cells(12, 56, 11), Cp("├─────────┤"));
  EXPECT_EQ(Cells(18, 56, 11), Cp("└─────────┘"));
  EXPECT_EQ(Cells(17, 56, 11), Cp("│  Wait   │"));
  EXPECT_TRUE(AllAttributes(10, 56, 11, 0x17));
  EXPECT_EQ(Cells(17, 23, 6), "      ");  // the percentage field, blanked
}

TEST_F(StatusWindowTest, SendWindowDiffersInItsLabelsAndFirstLine) {
  Sending();
  // The unit letter selects the rate label: C gives CPS, B gives BPS, and the default record gives
  // EFF. The percent sign after the field is blank here.
  PortSettings.ThroughputUnit = 'C';
  DrawAll();
  EXPECT_EQ(Cells(15, 9, 14), "I/O Buffers..:");
  EXPECT_EQ(Cells(15, 23, 6), "4096  ");
  EXPECT_TRUE(AllAttributes(15, 23, 4, 0x1F));
  EXPECT_EQ(Cells(15, 33, 9), "Size....:");
  EXPECT_EQ(Cells(13, 33, 9), "CPS Rate:");
  EXPECT_EQ(Cells(13, 51, 2), "  ");
  EXPECT_EQ(Cells(20, 23, 39), "Tarvex: Outbound Sync state, Attempt >1");
  // Row 20 has three parts: the seven cells of "Tarvex:" from column 23, 31 cells of message from
  // column 30, and the attempt number at column 61 in its own colour.
  EXPECT_TRUE(AllAttributes(20, 30, 31, 0x1B));
  EXPECT_EQ(platform::ScreenAttribute(20, 61), 0x1F);
}

TEST_F(StatusWindowTest, BitRateLabel) {
  PortSettings.ThroughputUnit = 'B';
  DrawAll();
  EXPECT_EQ(Cells(13, 33, 9), "BPS Rate:");
}

// One progress update and the two figures expected from it: the text in the rate field and the
// number left in ShownCps.
struct RateCase {
  int32_t rate;
  std::string connect;  // -C value, "" for none
  uint32_t ticks;       // since StartTicks
  int32_t done, total;
  char unit;
  const char* field;  // window (42, 5), width 5
  uint16_t shown_cps;
};

class StatusRateTest : public StatusWindowTest,
                       public ::testing::WithParamInterface<RateCase> {};

TEST_P(StatusRateTest, ThroughputFigures) {
  const RateCase& c = GetParam();
  Receiving(c.rate, std::to_string(c.rate));
  // The -C command line takes the place of the -B one that Receiving just set, while
  // Run.TransferRate keeps the line rate. A case can thus hold two different rates.
  if (!c.connect.empty()) {
    platform::SetCommandLine({"tarvex", "R", "-P2", "-C" + c.connect, "/tmp/"});
  }
  PortSettings.ThroughputUnit = c.unit;
  DrawAll();
  TransferStatus.TotalSize = c.total;
  TransferStatus.DoneBytes = c.done;
  // Puts the start c.ticks before now, so the elapsed time is exact. The cases count 18 ticks to
  // the second: 54 ticks are 3 seconds.
  TransferStatus.StartTicks = platform::BiosTicks() - c.ticks;
  OnProgress();
  // Window position (42, 5) is screen row 13, column 45, just behind the rate label.
  EXPECT_EQ(At(42, 5, 5), c.field);
  EXPECT_EQ(TransferStatus.ShownCps, c.shown_cps);
}

// Efficiency is the figure times 100 over a tenth of the connect rate, cut to a whole number: 3720
// * 100 / 3840 gives 96, and 212 * 100 / 240 gives 88. ShownCps stays at the nominal rate until
// more than half of the total is done, then takes the measured one. For 115200 in bits, 101320 -
// 65536 leaves 35784.
INSTANTIATE_TEST_SUITE_P(
    Figures, StatusRateTest,
    ::testing::Values(
        // 38400, nothing yet: 3840 + 120, then 3840 - 120 = 3720.
        RateCase{38400, "", 0, 0, 100000, 'E', "   96", 3840},
        RateCase{38400, "", 0, 0, 100000, 'B', "37200", 3840},
        RateCase{38400, "", 0, 0, 100000, 'C', " 3720", 3840},
        // 2400, 600 bytes in 54 ticks: c = 200, s = 212; past half of 1000.
        RateCase{2400, "", 54, 600, 1000, 'E', "   88", 212},
        RateCase{2400, "", 54, 600, 1000, 'C', "  212", 212},
        RateCase{2400, "", 54, 600, 1000, 'B', " 2120", 212},
        // 115200 with c = 10000: s = 10132; the bit rate kept in 16 bits.
        RateCase{115200, "", 180, 100000, 1000000, 'E', "   87", 11520},
        RateCase{115200, "", 180, 100000, 1000000, 'C', "10132", 11520},
        RateCase{115200, "", 180, 100000, 1000000, 'B', "35784", 11520},
        // The -C connect rate wins over the line rate.
        RateCase{38400, "14400", 0, 0, 100000, 'E', "   91", 1440},
        // A connect rate below 10 has no nominal rate: 0, and no fault.
        RateCase{5, "", 0, 0, 100000, 'E', "    0", 0},
        RateCase{5, "", 36, 100, 150, 'E', "    0", 62},
        // Fast measured rates push the efficiency to its cap.
        RateCase{300, "", 18, 30000, 50000, 'E', " 9999", 30132}),
    [](const ::testing::TestParamInfo<RateCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique. The index
      // keeps cases apart, as several could share all the other parts.
      return std::to_string(info.index) + "_Rate" + std::to_string(info.param.rate) +
             (info.param.connect.empty() ? "" : "_Connect" + info.param.connect) + "_Done" +
             std::to_string(info.param.done) + "_Unit" + std::string(1, info.param.unit);
    });

TEST_F(StatusWindowTest, ProgressFieldsAndLogValues) {
  DrawAll();
  TransferStatus.TotalSize = 1000000;
  TransferStatus.StartOffset = 200000;
  TransferStatus.DoneBytes = 300000;
  TransferStatus.BadCount = 3;
  TransferStatus.BlockLength = 1024;
  // 18 * 125 ticks are 125 seconds, shown as 02:05.
  TransferStatus.StartTicks = platform::BiosTicks() - 18 * 125;
  OnFile();
  OnProgress();
  EXPECT_EQ(At(20, 5, 5), "02:05");
  EXPECT_EQ(At(20, 6, 1), "3");
  EXPECT_EQ(TransferStatus.ShownBadCount, 3);
  EXPECT_EQ(At(42, 4, 5), " 1024");
  // The 200000 resumed bytes and the 300000 moved ones make 500000, which is half of the total and
  // also what is left of it. The rate below counts only the 300000.
  EXPECT_EQ(At(40, 8, 7), " 500000");
  EXPECT_EQ(At(40, 9, 7), " 500000");
  EXPECT_EQ(At(20, 9, 5), "50  %");
  // 300000 / 125 = 2400 bytes a second, +12 +120 = 2532; half is not past half.
  EXPECT_EQ(TransferStatus.ShownCps, 3840);
  EXPECT_EQ(At(42, 5, 5), "   65");
  EXPECT_EQ(At(20, 8, 1), "0");
}

TEST_F(StatusWindowTest, ElapsedTimeAcrossMidnightShowsZero) {
  DrawAll();
  TransferStatus.TotalSize = 1000;
  TransferStatus.DoneBytes = 600;
  // A start later than now is what a run across midnight leaves, because the BIOS tick count
  // begins again at zero there.
  TransferStatus.StartTicks = platform::BiosTicks() + 100;
  OnProgress();
  EXPECT_EQ(At(20, 5, 5), "00:00");
  EXPECT_EQ(At(42, 5, 5), "   96");  // nothing measured: the nominal figure
}

TEST_F(StatusWindowTest, OnFileShowsNameStateAndSizes) {
  struct Case {
    uint8_t state;
    const char* text;
    const char* duration;
  };
  for (const Case& c : {Case{0, " New File ", "02:05"}, Case{1, " Recover File ", "02:05"},
                        Case{2, " Next File ", "00:00  "}}) {
    // The framework calls SetUp once per test, so each case calls it again to get a fresh screen
    // and cleared records.
    SetUp();
    DrawAll();
    TransferStatus.DisplayName = "A.ZIP";
    TransferStatus.FileState = c.state;
    TransferStatus.CheckName = "QXC";
    TransferStatus.EstimatedSeconds = 125;
    TransferStatus.TotalSize = 1000000;
    // A negative offset must come out as 0, both in the byte field and in the record itself.
    TransferStatus.StartOffset = -5;
    TransferStatus.DoneBytes = 0;
    OnFile();
    const std::string state = c.text;
    EXPECT_EQ(Cells(10, 9, 14), "Getting......:");
    EXPECT_TRUE(AllAttributes(10, 9, 14, 0x1E));
    // The name is padded to eight cells before the bracket. All 33 cells up to the box at column
    // 56 are compared, so leftovers of "Undecided Protocol type" would be noticed.
    EXPECT_EQ(Cells(10, 23, 33), "A.ZIP   (" + state + ")" + std::string(33 - 10 - state.size(), ' '));
    EXPECT_TRUE(AllAttributes(10, 23, 5, 0x1F));
    EXPECT_TRUE(AllAttributes(10, 28, 4, 0x1E));
    EXPECT_TRUE(AllAttributes(10, 32, static_cast<int>(state.size()), 0x1F));
    EXPECT_EQ(platform::ScreenAttribute(10, 32 + static_cast<int>(state.size())), 0x1E);
    EXPECT_EQ(At(20, 3, 3), "QXC");
    // State 2 shows 00:00 although 125 seconds are estimated. Shorter texts are padded to seven
    // cells for the comparison.
    EXPECT_EQ(At(20, 4, 7), std::string(c.duration) + std::string(7 - strlen(c.duration), ' '));
    EXPECT_EQ(At(20, 5, 5), "00:00");
    EXPECT_EQ(At(20, 6, 1), "0");
    EXPECT_EQ(At(40, 7, 7), "1000000");
    EXPECT_EQ(At(40, 8, 7), "      0");
    EXPECT_EQ(TransferStatus.StartOffset, 0);
    // After OnFile the current attribute must not keep the bright bit.
    EXPECT_EQ(ScrAttribute() & 0x08, 0);
  }
}

TEST_F(StatusWindowTest, SendingFileSaysSending) {
  Sending();
  DrawAll();
  TransferStatus.DisplayName = "B.TXT";
  OnFile();
  EXPECT_EQ(Cells(10, 9, 14), "Sending......:");
}

TEST_F(StatusWindowTest, StatusMessageIsShownOnceAndCoversALongerOne) {
  DrawAll();
  TransferStatus.StatusMessage = "Tarvex: " + std::string(32, 'X');
  OnFile();
  EXPECT_EQ(At(20, 12, 40), "Tarvex: " + std::string(32, 'X'));
  EXPECT_TRUE(TransferStatus.StatusMessage.empty());
  // Twenty cells, against forty for the message before it; the 23 blanks expected after it prove
  // that the longer text is wiped.
  const std::string shorter = "Tarvex: Short one   ";
  TransferStatus.StatusMessage = shorter;
  OnProgress();
  EXPECT_EQ(At(20, 12, 43), shorter + std::string(23, ' '));
  EXPECT_TRUE(AllAttributes(20, 23, 43, 0x1F));
  EXPECT_TRUE(TransferStatus.StatusMessage.empty());
  // Not shown again: a later call leaves the line alone.
  ScrPut("kept", 20, 23, 0x1F);
  OnProgress();
  // The marker survives only if an empty StatusMessage makes OnProgress write nothing on this
  // line.
  EXPECT_EQ(At(20, 12, 4), "kept");
}

}  // namespace
