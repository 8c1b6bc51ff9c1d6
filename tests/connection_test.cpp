// The BBS start keystrokes, the attempt display and the fatal exits.
#include <gtest/gtest.h>

#include "config/port_settings.h"
#include "control/batch.h"
#include "control/connection.h"
#include "control/dispatch.h"
#include "platform/bios.h"
#include "platform/machine.h"
#include "platform/video.h"
#include "protocol/sender.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/run_values.h"
#include "support/control_support.h"

using control_test::AnyScreenHasAt;
using control_test::ExitScreen;
using control_test::ReadArtifact;
using control_test::RecordingLine;

namespace {

constexpr uint16_t kBase = 0x2F8;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    control_test::ClearArtifact("line");
    // The record belongs to the fixture, so a test can clear the sent bytes or drop the carrier
    // while the port is open.
    control_test::AttachRecordingUart(kBase, 3, &line);
    PortOpen(kBase, 3, 4126, ::Run.PortHandle);
    // Later steps use this handle, so the setup stops at once if the port did not open.
    ASSERT_EQ(::Run.PortHandle, 1);
    PortSetLine(::Run.PortHandle, 38400, 0, 1, 8);
    ScrWindow(4, 9, 75, 22);
  }
  void TearDown() override { PortClose(::Run.PortHandle); }
  // Lets the UART hand what it holds to the line.
  void Drain() {
    // The UART passes bytes on while the program waits, so a test must call this before it looks
    // at what was sent.
    for (int i = 0; i < 50; ++i) platform::IdleWait(1000);
  }
  RecordingLine::Record line;
};

TEST_F(ConnectionTest, StartKeystrokesByMode) {
  // Only "SE" in upper case puts an S before the line end. Every other text here, even "se" and
  // the unknown "X", sends the line end alone.
  const std::pair<const char*, std::string> cases[] = {
      {"SE", "S\n\r"}, {"ON", "\n\r"}, {"se", "\n\r"}, {"Off", "\n\r"}, {"X", "\n\r"}};
  for (const auto& [mode, bytes] : cases) {
    line.sent.clear();
    const uint64_t before = platform::ClockMicros();
    BbsStart(mode);
    // Measured before Drain, so its waits do not count. BbsStart itself should take about 200 ms,
    // and the upper bound leaves 60 ms of room.
    const uint64_t waited = platform::ClockMicros() - before;
    Drain();
    EXPECT_EQ(line.sent, bytes) << mode;
    EXPECT_GE(waited, 200000u) << mode;
    EXPECT_LT(waited, 260000u) << mode;
  }
}

// Stands in for the real sender and reports success without sending, so the line holds nothing but
// the start keystrokes.
void SilentSend(const std::string&, int32_t, bool, uint16_t, DisplayCallback, DisplayCallback,
                uint16_t& result) {
  result = SendOk;
}

TEST_F(ConnectionTest, DispatchSendsTheKeystrokesUnlessTheModeIsOff) {
  // The keystrokes are left out for "OFF", "off" and an empty mode. Mixed case "Off" is not
  // recognised and sends the line end like an unknown mode.
  const std::pair<const char*, std::string> cases[] = {
      {"OFF", ""}, {"off", ""}, {"", ""}, {"Off", "\n\r"}, {"SE", "S\n\r"}, {"ON", "\n\r"}};
  SendFileProc = SilentSend;
  control_test::SetArgs({"S", "-P2", "-B38400", "A.ZIP"});
  ::Run.TransmitMode = true;
  ::Run.FileParameter = "A.ZIP";
  for (const auto& [mode, bytes] : cases) {
    line.sent.clear();
    PortSettings.BbsStartMode = mode;
    RunTransfer();
    Drain();
    EXPECT_EQ(line.sent, bytes) << '"' << mode << '"';
  }
}

TEST_F(ConnectionTest, NoCarrierBeforeTheKeystrokesEndsTheRun) {
  // Set before the death test so that the child process starts with the carrier already lost.
  line.carrier = false;
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        BbsStart("SE");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(AnyScreenHasAt(19, 23, "Tarvex: Lost carrier             "));
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
  // Nothing of the keystrokes, but the break of the fatal exit.
  const std::string events = ReadArtifact("line");
  // The log shows bytes in hex, and 53 is the letter S.
  EXPECT_EQ(events.find("sent 53"), std::string::npos) << events;
  EXPECT_NE(events.find("break 1"), std::string::npos) << events;
}

TEST_F(ConnectionTest, SyncAttemptInTheLastMessageField) {
  ShowSyncAttempt(2);
  const std::string row = platform::ScreenRow(20);
  // The string counts from 0 and screen columns from 1, so index 22 is column 23. The text is 39
  // characters long, which puts the digit at index 60, column 61.
  EXPECT_EQ(row.substr(22, 39), "Tarvex: Outbound Sync state, Attempt >2");
  // The mask keeps the foreground colour and the blink bit and ignores the background.
  EXPECT_EQ(platform::ScreenAttribute(20, 23) & 0x8F, 0x0F);
  EXPECT_EQ(platform::ScreenAttribute(20, 30) & 0x8F, 0x0B);
  EXPECT_EQ(platform::ScreenAttribute(20, 61) & 0x8F, 0x8F);  // the digit blinks
  // The blinking must not carry over to later output, so the current attribute is back to the
  // plain one.
  EXPECT_EQ(ScrAttribute() & 0x8F, 0x0F);
  ShowSyncAttempt(123);
  EXPECT_EQ(platform::ScreenRow(20).substr(60, 3), "123");
}

TEST_F(ConnectionTest, FatalTimeoutCoversTheAttemptText) {
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        ShowSyncAttempt(999);
        FatalTimeout();
      },
      ::testing::ExitedWithCode(1), "");
  // The attempt number 999 stood in columns 61 to 63. The trailing blanks run past them, so no
  // digit is left behind the shorter message.
  EXPECT_TRUE(AnyScreenHasAt(20, 23, "Tarvex: Fatal Timeout, Aborted.          " + std::string(8, ' ')));
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

TEST_F(ConnectionTest, FatalTimeoutWaitsFourSeconds) {
  EXPECT_EXIT(
      {
        const uint64_t start = platform::ClockMicros();
        platform::SetVirtualClockHook([start] {
          // The hook also runs before the message is shown, and then there is nothing to check.
          // Once 3.9 s have passed with the text still there, the child leaves with 42. A box that
          // came earlier would end the run with 1 and fail the test.
          if (platform::ScreenRow(20).find("Fatal Timeout") == std::string::npos) return;
          // Still the timeout text after 3.9 s: the box has not come yet.
          if (platform::ClockMicros() - start >= 3900000) _exit(42);
        });
        FatalTimeout();
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(ConnectionTest, FatalExitStopsTheLineAndClosesThePort) {
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        FatalExit();
      },
      ::testing::ExitedWithCode(1), "");
  // The break reaches the log even though the process ends, because the child writes it to an
  // artifact.
  EXPECT_NE(ReadArtifact("line").find("break 1"), std::string::npos);
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

// Uses no fixture, so no port is opened: FatalExit has to get through its line and port steps
// without one and still end with code 1.
TEST(ConnectionWithoutPort, FatalExitStillShowsTheBoxAndEndsWithOne) {
  control_test::ResetProgramControl();
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        FatalExit();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

}  // namespace
