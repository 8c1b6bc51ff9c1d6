// The configuration version check and the notices it sends to the remote
// user, timed on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/uart.h"
#include "serial/port.h"
#include "support/control_support.h"

using control_test::AnyScreenContains;
using control_test::ExitScreen;
using control_test::ReadArtifact;

namespace {

// A line that logs, for the parent of a death test, every block the UART
// sends with the virtual time in milliseconds.
struct TimedLine : platform::Line {
  explicit TimedLine(bool carrier) : carrier_(carrier) {}
  // The remote side never sends anything, so the tests see outgoing traffic alone.
  size_t Receive(uint8_t*, size_t) override { return 0; }
  size_t Transmit(const uint8_t* buffer, size_t n) override {
    // One log entry is one transmitted block: the time, a colon, then the bytes in hex, as in
    // "220: 0A 0D".
    std::string hex = std::to_string(platform::ClockMicros() / 1000) + ":";
    // A blank, two hex digits and the ending zero fill the four bytes exactly.
    char one[4];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(one, sizeof one, " %02X", buffer[i]);
      hex += one;
    }
    control_test::AppendArtifact("line", hex);
    return n;
  }
  platform::ModemStatus Status() override {
    platform::ModemStatus status;
    // Carrier is the one signal the tests choose, because it decides whether a notice goes to the
    // line.
    status.dcd = carrier_;
    return status;
  }
  void SetModemControl(bool, bool) override {}
  // There is no descriptor behind this line, so -1 tells the platform that there is nothing to
  // poll.
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  std::string Describe() const override { return "timed line"; }
  bool carrier_;
};

// What went to the line, and the virtual time in milliseconds at which the
// platform passed each byte on (bytes go out when the program next waits).
struct Sent {
  std::string bytes;
  std::vector<uint64_t> ms;
};
// Turns the log back into bytes. The two members run in parallel: ms[i] is the time of bytes[i],
// and the bytes of one block share one time.
Sent SentBytes() {
  Sent sent;
  std::stringstream log(ReadArtifact("line"));
  std::string entry;
  while (std::getline(log, entry)) {
    const size_t colon = entry.find(':');
    const uint64_t ms = std::stoull(entry.substr(0, colon));
    std::stringstream hex(entry.substr(colon + 1));
    unsigned value;
    while (hex >> std::hex >> value) {
      sent.bytes += static_cast<char>(value);
      sent.ms.push_back(ms);
    }
  }
  return sent;
}

// This line and the next one must take 67 bytes each in code page 437, since the offsets below
// count 67 bytes and two for the line end.
const std::string kNoSetupLine =
    Cp(" ░▓▓▓▓▓▓░ The User of \"Tarvex\" has NOT USED Tarvex Setup!  ░▓▓▓▓▓▓░");
const std::string kNoWorkLine =
    Cp(" ░▓▓▓▓▓▓░ Therefore Tarvex will NOT work, Return to DOS!   ░▓▓▓▓▓▓░");

class ConfigVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    // An artifact outlives the process that wrote it, so the log of an earlier test has to be
    // removed.
    control_test::ClearArtifact("line");
    ResetPortSettings();
    PortInit();
  }

  uint16_t OpenPort(bool carrier) {
    // The UART must be attached before PortOpen looks for it at the same address and interrupt.
    platform::AttachUart(0x3F8, 4, std::make_unique<TimedLine>(carrier));
    uint16_t handle = 0;
    PortOpen(0x3F8, 4, 4126, handle);
    // Handle 0 means that the port did not open.
    EXPECT_NE(handle, 0);
    PortSetLine(handle, 38400, 0, 1, 8);
    return handle;
  }

  void ReadVersion(const std::string& line) {
    ConfigFileName = dir.Write("TARVEX1.PRM", "#\r\n" + line + "\r\n");
    ReadPortSettings();
  }

  control_test::ScratchDir dir{"version"};
};

TEST_F(ConfigVersionTest, TheRightVersionPassesOnItsEightCharacters) {
  for (const char* line :
       {"CTL_VERSION=TV100493", "CTL_VERSION=TV100493X", "CTL_VERSION=TV1004931"}) {
    const uint16_t port = OpenPort(true);
    ReadVersion(line);
    // The clock is virtual and moves only when the program waits, so an unchanged time proves that
    // a good version causes no delay. The longer texts pass because the stored version is cut to
    // eight characters.
    const uint64_t before = platform::ClockMicros();
    CheckConfigVersion(port);
    EXPECT_EQ(platform::ClockMicros(), before) << line;
    PortClose(port);
    // Takes the UART away so that OpenPort can attach a new one at the same address in the next
    // round.
    platform::DetachUarts();
  }
  EXPECT_EQ(ReadArtifact("line"), "");
}

TEST_F(ConfigVersionTest, ANoticeIsFollowedByLineFeedAndReturn220MsLater) {
  const uint16_t port = OpenPort(true);
  const std::string notice(67, 'x');
  SendLineToRemote(port, notice);
  // Bytes go out when the program next waits, so this short delay moves the line end to the line
  // before the port closes.
  platform::DelayMs(1);
  PortClose(port);
  const Sent sent = SentBytes();
  ASSERT_EQ(sent.bytes, notice + "\n\r");
  // Byte 66 is the last of the notice, byte 67 the line feed and byte 68 the carriage return.
  EXPECT_EQ(sent.ms[67] - sent.ms[66], 220u);
  EXPECT_EQ(sent.ms[68], sent.ms[67]);
}

TEST_F(ConfigVersionTest, WithoutCarrierTheNoticeIsDropped) {
  const uint16_t port = OpenPort(false);
  const uint64_t before = platform::ClockMicros();
  SendLineToRemote(port, "hello");
  // Even the 220 ms pause before the line end must be skipped when there is nobody to read the
  // notice.
  EXPECT_EQ(platform::ClockMicros(), before);
  PortClose(port);
  EXPECT_EQ(ReadArtifact("line"), "");
}

TEST_F(ConfigVersionTest, AWrongVersionStopsTheRemoteTellsBothUsersAndEnds) {
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        const uint16_t port = OpenPort(true);
        ReadVersion("CTL_VERSION=TV1004");
        CheckConfigVersion(port);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string blank(67, ' ');
  const Sent sent = SentBytes();
  // The zero is added as a character, because one inside a string literal would end the text
  // there. This makes 14 bytes.
  const std::string cancel = std::string(13, '\x18') + '\0';
  // 14 bytes of cancel notice and 2 of line end, then five lines of 67 + 2 bytes: 16 + 345 = 361.
  ASSERT_EQ(sent.bytes.size(), cancel.size() + 2 + 5 * (67 + 2)) << sent.bytes;
  EXPECT_EQ(sent.bytes.substr(0, 16), cancel + "\n\r");
  // Skips the 16 bytes of the cancel notice and the first blank line with its line end.
  const std::string wrong_file = sent.bytes.substr(16 + 69, 67);
  EXPECT_EQ(wrong_file.substr(0, 10), Cp(" ░▓▓▓▓▓▓░ "));
  // The closing frame takes 9 bytes, so it starts at 67 - 9 = 58.
  EXPECT_EQ(wrong_file.substr(58), Cp(" ░▓▓▓▓▓▓░"));
  EXPECT_NE(wrong_file.find("TARVEXX.PRM"), std::string::npos) << wrong_file;
  const std::string notice = blank + "\n\r" + wrong_file + "\n\r" + kNoSetupLine + "\n\r" +
                             kNoWorkLine + "\n\r" + blank + "\n\r";
  EXPECT_EQ(sent.bytes.substr(16), notice);
  // 220 ms before each line end, 8 s after the cancel notice.
  EXPECT_EQ(sent.ms[14] - sent.ms[13], 220u);
  // Byte 15 ends the cancel notice and byte 16 is the first blank of the lines after it, so the
  // long wait falls between them.
  EXPECT_EQ(sent.ms[16] - sent.ms[15], 8000u);
  for (size_t line = 0; line < 5; ++line) {
    // The index of the line feed: 16 + 67 = 83 for the first line and 16 + 276 + 67 = 359 for the
    // last.
    const size_t end = 16 + line * 69 + 67;
    EXPECT_EQ(sent.ms[end] - sent.ms[end - 1], 220u) << line;
  }
  // The local screen shows the same lines, and the box ends the run.
  EXPECT_TRUE(AnyScreenContains(platform::Cp437ToUtf8(kNoSetupLine)));
  EXPECT_TRUE(AnyScreenContains(platform::Cp437ToUtf8(kNoWorkLine)));
  EXPECT_TRUE(AnyScreenContains(platform::Cp437ToUtf8(wrong_file)));
  const std::string screen = ExitScreen();
  EXPECT_NE(screen.find(" Old Tarvexx.prm Version "), std::string::npos) << screen;
  EXPECT_NE(screen.find("              Wrong \"TARVEXX.PRM\" File, Use \"TARVEX SETUP\"  "),
            std::string::npos)
      << screen;
}

// A file without the key leaves the version text empty, which must count as wrong and not as
// unknown.
TEST_F(ConfigVersionTest, AMissingVersionFailsToo) {
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        const uint16_t port = OpenPort(false);
        ReadVersion("RBUFF=0");
        CheckConfigVersion(port);
      },
      ::testing::ExitedWithCode(1), "");
  // No carrier: nothing goes to the line, the local user still sees it all.
  EXPECT_EQ(ReadArtifact("line"), "");
  EXPECT_TRUE(AnyScreenContains(platform::Cp437ToUtf8(kNoWorkLine)));
  EXPECT_NE(ExitScreen().find(" Old Tarvexx.prm Version "), std::string::npos);
}

}  // namespace
