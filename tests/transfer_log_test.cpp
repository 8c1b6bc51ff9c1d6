// The transfer log named by TRLOG: its 64-column lines and event letters.
#include "logs/transfer_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "protocol/link.h"
#include "state/transfer_status.h"
#include "support/control_support.h"
#include "support/e2e.h"

using control_test::SetArgs;
using e2e::ReadFile;

namespace {

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

class TransferLogTest : public ::testing::Test {
 protected:
  // The log code works from global state, the command line and the environment, so all three are
  // set anew; otherwise a test would see what the one before it left.
  void SetUp() override {
    control_test::ResetProgramControl();
    TransferStatus = TransferStatusRecord{};
    Link.LineRate = 0;
    SetArgs({"S", "-P1", "-B38400", "TEST.ZIP"});
    log = dir.path + "transfer.log";
    setenv("TRLOG", log.c_str(), 1);
  }
  // The environment belongs to the whole process, so a TRLOG left set would reach later tests.
  void TearDown() override { unsetenv("TRLOG"); }

  // The file of the example line: TEST.ZIP, 123456 bytes, 38400 bit/s,
  // 3500 cps, no errors, 4096-byte subpackets.
  void ExampleFile() {
    TransferStatus.DisplayName = "TEST.ZIP";
    TransferStatus.TotalSize = 123456;
    TransferStatus.ShownCps = 3500;
    TransferStatus.ShownBadCount = 0;
    TransferStatus.BlockLength = 4096;
    Link.LineRate = 38400;
  }

  control_test::ScratchDir dir{"trlog"};
  std::string log;
};

TEST_F(TransferLogTest, TheExampleLineExactly) {
  ExampleFile();
  StartTransferLog();
  WriteTransferLog("T");
  const std::string expected =
      "S   123456 38400 bps  3500 cps   0 errors    0 4096     TEST.ZIP\r\n";
  EXPECT_EQ(ReadFile(log), expected);
  // 64 columns and the CR LF. This checks the literal above, so that an edit to it cannot quietly
  // change the width.
  EXPECT_EQ(expected.size(), 64u + 2u);
}

TEST_F(TransferLogTest, EventLettersFollowTheCallAndTheErrorCount) {
  struct LetterCase {
    const char* letter;
    uint16_t errors;
    const char* event;
  };
  // "P" gives V whatever the error count. "T" gives S, but E once there are errors, and the empty
  // letter likewise turns from R to E. "E" gives E even without errors, and the unknown "X" is
  // treated like the empty letter at a count of 0.
  const LetterCase cases[] = {
      {"P", 0, "V "}, {"P", 3, "V "}, {"T", 0, "S "}, {"T", 2, "E "},
      {"E", 0, "E "}, {"", 0, "R "},  {"", 1, "E "},  {"X", 0, "R "},
  };
  ExampleFile();
  for (const LetterCase& c : cases) {
    TransferStatus.ShownBadCount = c.errors;
    EXPECT_EQ(TransferLogLine(c.letter).substr(0, 2), c.event) << c.letter << c.errors;
  }
}

TEST_F(TransferLogTest, FieldsAreRightAlignedAndLongValuesShiftTheLine) {
  ExampleFile();
  // Twelve characters just fill the name column, so a single space is left before it; TEST.ZIP has
  // four more.
  TransferStatus.DisplayName = "ABCDEFGH.ZIP";
  EXPECT_EQ(TransferLogLine("T"),
            "S   123456 38400 bps  3500 cps   0 errors    0 4096 ABCDEFGH.ZIP");
  // The resumed file's line before the data phase.
  TransferStatus.DisplayName = "A.B";
  TransferStatus.TotalSize = 5;
  TransferStatus.ShownCps = 0;
  TransferStatus.BlockLength = 0;
  Link.LineRate = 2400;
  EXPECT_EQ(TransferLogLine("P"),
            "V        5  2400 bps     0 cps   0 errors    0    0          A.B");
  TransferStatus.TotalSize = 123456789;
  TransferStatus.ShownBadCount = 123;
  TransferStatus.DisplayName = "LONGER_NAME.TEXT";
  Link.LineRate = 115200;
  EXPECT_EQ(TransferLogLine("T"),
            "E 123456789 115200 bps     0 cps  123 errors    0    0 LONGER_NAME.TEXT");
}

TEST_F(TransferLogTest, TheConnectRateComesFirst) {
  ExampleFile();
  // -C14400 wins over the 38400 in Link.LineRate. The 21 characters compared end with the space
  // after "bps".
  SetArgs({"S", "-P1", "-C14400", "TEST.ZIP"});
  EXPECT_EQ(TransferLogLine("T").substr(0, 21), "S   123456 14400 bps ");
  // A connect rate of 0 counts as none, so the line falls back to Link.LineRate; there is no -B
  // here that could supply the 38400.
  SetArgs({"S", "-P1", "-C0", "TEST.ZIP"});
  EXPECT_EQ(TransferLogLine("T").substr(0, 21), "S   123456 38400 bps ");
}

TEST_F(TransferLogTest, EachRunStartsWithAnEmptyLogAndLinesAreAppended) {
  ExampleFile();
  StartTransferLog();
  WriteTransferLog("T");
  WriteTransferLog("P");
  WriteTransferLog("T");
  // The expected text comes from TransferLogLine itself, so this test is about order, line ends
  // and appending, while the layout is pinned by the tests above.
  const std::string line = TransferLogLine("T") + "\r\n";
  EXPECT_EQ(ReadFile(log), line + TransferLogLine("P") + "\r\n" + line);
  StartTransferLog();
  // The second start empties the file at once, before a line is written.
  EXPECT_EQ(ReadFile(log), "");
  WriteTransferLog("E");
  EXPECT_EQ(ReadFile(log), TransferLogLine("E") + "\r\n");
}

TEST_F(TransferLogTest, WithoutTrlogNothingIsWritten) {
  unsetenv("TRLOG");
  ExampleFile();
  StartTransferLog();
  WriteTransferLog("T");
  // log still holds the path that SetUp put into TRLOG, so a file there would mean the variable's
  // earlier value was used.
  EXPECT_FALSE(Exists(log));
  // An empty TRLOG has to act like an unset one.
  setenv("TRLOG", "", 1);
  StartTransferLog();
  WriteTransferLog("T");
  EXPECT_FALSE(Exists(log));
}

TEST_F(TransferLogTest, ALogThatCannotBeWrittenIsIgnored) {
  const std::string nowhere = dir.path + "no/such/dir/transfer.log";
  setenv("TRLOG", nowhere.c_str(), 1);
  ExampleFile();
  StartTransferLog();
  WriteTransferLog("T");
  // The missing directories must not be created either, or the file could appear.
  EXPECT_FALSE(Exists(nowhere));
  // A directory in place of the file.
  setenv("TRLOG", dir.path.c_str(), 1);
  StartTransferLog();
  WriteTransferLog("T");
  // No file is left to compare here; the test fails if one of the calls crashes or throws before
  // this point.
  SUCCEED();
}

}  // namespace
