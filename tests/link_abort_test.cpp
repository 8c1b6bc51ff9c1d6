// The fatal ends of the link layer: a peer's cancel, endless garbage, ESC,
// a lost carrier while sending, and FatalAbort itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/port_settings.h"
#include "logs/transfer_log.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"
#include "support/e2e.h"
#include "support/link_fixture.h"

namespace {

using link_test::CancelHex;
using link_test::LinkFixture;

// Each fatal path runs in the child process of an EXPECT_EXIT, so the parent survives to check the
// exit code and what CaptureAtExit made the child print. The log is a file, so it outlives the
// child and can be read afterwards.
class LinkAbort : public LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    // TRLOG has to be set before StartTransferLog, so that the log opens in this test's own
    // directory, where Log() looks for it.
    setenv("TRLOG", (log_dir.path + "/trlog.txt").c_str(), 1);
    StartTransferLog();
  }
  void TearDown() override {
    unsetenv("TRLOG");
    LinkFixture::TearDown();
  }
  std::string Log() const { return e2e::ReadFile(log_dir.path + "/trlog.txt"); }

  // What the child printed at its end: the bytes it sent, then the message field.
  static std::string Expect(const std::string& line_hex, const std::string& message_regex) {
    return "LINE\\[" + line_hex + "\\] MESSAGE\\[" + message_regex + "\\]";
  }
  static std::string BellAndCancel() { return "07 " + CancelHex(); }

  e2e::TempDir log_dir{"tarvex_link_abort"};
};

const uint8_t kTwoBytes[2] = {1, 2};

void Hunt() {
  uint8_t h[4];
  GetHeader(h);
  std::_Exit(99);  // not reached
}

TEST_F(LinkAbort, SixCansWhileHuntingEndTheProgram) {
  Inject(std::string(6, '\x18'));
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        Hunt();
      },
      ::testing::ExitedWithCode(1),
      Expect(BellAndCancel(), "Tarvex: InterAction Abort - IPD +"));
  EXPECT_EQ(Log().substr(0, 2), "E ");
}

TEST_F(LinkAbort, GarbageBeyondTheAllowanceEndsTheProgram) {
  struct Row { int32_t rate; size_t bytes; };
  for (Row row : {Row{300, 601}, Row{19200, 32768}}) {
    Link.LineRate = row.rate;
    // Only the child reads the garbage, so the parent still holds the last row's bytes. Left
    // there, those 601 would add to the next row's 32768.
    StopAndBreak();
    Inject(std::string(row.bytes, 'x'));
    EXPECT_EXIT(
        {
          link_test::CaptureAtExit(far);
          Hunt();
        },
        ::testing::ExitedWithCode(1),
        Expect(BellAndCancel(), "Tarvex: InterAction Abort - IPD +"))
        << row.rate;
  }
}

// Having asked for a position again changes neither: noise still ends the
// hunt at the allowance, and good subpackets without a header end it after
// 512 allowances of them (300 bit/s: 600 and 307200 bytes).
TEST_F(LinkAbort, AfterARewindRequestNoiseAndEndlessSubpacketsStillEndTheProgram) {
  std::string subpackets;
  const uint8_t data[128] = {};
  std::vector<uint8_t> sub = BuildSubpacket(data, 128, CRCG);
  while (subpackets.size() <= 512 * 600) subpackets.append(sub.begin(), sub.end());
  for (const std::string& stream : {std::string(601, 'x'), subpackets}) {
    Link.LineRate = 300;
    Link.RewindAsked = true;
    StopAndBreak();
    Inject(stream);
    EXPECT_EXIT(
        {
          link_test::CaptureAtExit(far);
          Hunt();
        },
        ::testing::ExitedWithCode(1),
        Expect(BellAndCancel(), "Tarvex: InterAction Abort - IPD +"))
        << stream.size();
  }
}

// However the run ends through the fatal abort, what the receiver counted
// is on disk: the disk buffer's bytes and those written behind alike.
TEST_F(LinkAbort, TheFatalAbortKeepsEveryReceivedByteOnDisk) {
  for (const char* setting : {"", "TBDSK=1\r\n"}) {
    ConfigFileName = log_dir.path + "/TARVEX1.PRM";
    e2e::WriteFile(ConfigFileName, setting);
    ResetFileAccess();
    const std::string target = log_dir.path + "/PART.BIN";
    unlink(target.c_str());
    std::string expected;
    EXPECT_EXIT(
        {
          if (!CreateTransferFile(ReceiveFileHandle, target)) std::_Exit(98);
          for (int i = 0; i < 5; ++i) {
            uint8_t block[4096];
            for (int k = 0; k < 4096; ++k) block[k] = static_cast<uint8_t>(i * 31 + k);
            if (!WriteBlock(ReceiveFileHandle, block, 4096)) std::_Exit(97);
          }
          FatalAbort("Escape Key pressed.          ");
        },
        ::testing::ExitedWithCode(1), "")
        << setting;
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 4096; ++k) expected += static_cast<char>(i * 31 + k);
    EXPECT_TRUE(e2e::ReadFile(target) == expected) << setting << e2e::ReadFile(target).size();
  }
}

TEST_F(LinkAbort, EscapeWhileHunting) {
  // A BIOS key word, scan code 1 above ASCII 27. The subpacket test pushes a bare 27, so the low
  // byte alone must do.
  platform::PushKey(0x011B);
  // Two cancels are expected: one for the key itself, then the bell and cancel that FatalAbort
  // sends.
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        Hunt();
      },
      ::testing::ExitedWithCode(1),
      Expect(CancelHex() + " " + BellAndCancel(), "Tarvex: Escape Key pressed\\. +"));
}

uint64_t g_stop_asked_us = 0;
void ReportElapsed() {
  fprintf(stderr, " ELAPSED_MS[%llu]\n",
          static_cast<unsigned long long>((platform::ClockMicros() - g_stop_asked_us) / 1000));
}

// A line held by CTS does not hold an ending the user asked for: the cancel
// gets about a second, not a LinkTimeout on top of the transmitter's wait.
TEST_F(LinkAbort, EscapeOnALineHeldByCtsEndsWithinSeconds) {
  far->SetCts(false);
  platform::PushKey(0x011B);
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        g_stop_asked_us = platform::ClockMicros();
        platform::AtPlatformExit(ReportElapsed);
        Hunt();
      },
      ::testing::ExitedWithCode(1), "ELAPSED_MS\\[[0-4][0-9][0-9][0-9]\\]");
}

TEST_F(LinkAbort, EscapeAtTheEndOfASubpacket) {
  platform::PushKey(27);
  Inject(BuildSubpacket(reinterpret_cast<const uint8_t*>("abc"), 3, CRCG));
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        std::vector<uint8_t> buffer(kMaxSubpacket);
        GetSubpacket(buffer.data(), kMaxSubpacket);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(1),
      Expect(CancelHex() + " " + BellAndCancel(), "Tarvex: Escape Key pressed\\. +"));
}

TEST_F(LinkAbort, LostCarrierWhileSendingASubpacket) {
  far->SetCarrier(false);
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        SendSubpacket(kTwoBytes, 2, CRCG);
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(1), Expect(BellAndCancel(), "Tarvex: Carrier Lost +"));
}

// Two characters leave the message field blank, yet the bell and cancel still go out and the exit
// code is still 1.
TEST_F(LinkAbort, TwoCharacterMessageWritesNothing) {
  EXPECT_EXIT(
      {
        link_test::CaptureAtExit(far);
        FatalAbort("ab");
      },
      ::testing::ExitedWithCode(1), Expect(BellAndCancel(), " +"));
}

}  // namespace
