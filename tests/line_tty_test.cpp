// The tty line against a real pseudo-terminal pair: the program's end is
// the slave, opened by path as a serial port would be; the test holds the
// master as the far end of the cable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/line_socket.h"
#include "platform/line_tty.h"
#include "support/line_drive.h"

namespace {

using namespace platform;
using line_test::Pattern;
using line_test::ReadFd;
using line_test::ReceiveFor;
using line_test::TransmitAll;
using line_test::WriteFd;

// SetUp makes a fresh terminal pair for each test and keeps slave_ open beside whatever the line
// opens by path. Terminal modes belong to the device and not to a descriptor, so slave_ shows the
// modes the line sets, and can still be queried once the line is gone.
class TtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Non-blocking, so a read or write on the master returns at once when nothing can move, and
    // cannot hold a test past its time limit.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = ttyname(slave_);
    ASSERT_EQ(tcgetattr(slave_, &original_), 0);
  }
  // master_ is -1 when a test has already closed it to play the far end going away.
  void TearDown() override {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  // Returns null after recording a failure with the error text; callers therefore ASSERT on the
  // line before using it.
  std::unique_ptr<FdLine> Open() {
    std::string error;
    auto line = OpenTtyLine(path_, error);
    EXPECT_TRUE(line) << error;
    return line;
  }
  termios Now() {
    termios tio{};
    tcgetattr(slave_, &tio);
    return tio;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  termios original_{};
};

// Two different patterns are used, so bytes that came back from the wrong direction would not
// compare equal.
TEST_F(TtyLineTest, EveryByteValueGoesBothWaysUntranslated) {
  auto line = Open();
  ASSERT_TRUE(line);
  const std::string out = Pattern(3000, 1);
  const std::string in = Pattern(3000, 2);
  ASSERT_TRUE(TransmitAll(*line, out, 2000));
  EXPECT_EQ(ReadFd(master_, out.size(), 2000), out);
  ASSERT_TRUE(WriteFd(master_, in, 2000));
  EXPECT_EQ(ReceiveFor(*line, in.size(), 2000), in);
  EXPECT_EQ(line->Describe(), "tty:" + path_);
}

// The inner scope destroys the line, so the second half checks what its destruction puts back,
// without any call to Restore.
TEST_F(TtyLineTest, RawModeWhileOpenAndTheOldModesAfterwards) {
  {
    auto line = Open();
    ASSERT_TRUE(line);
    const termios raw = Now();
    // With these off, input is delivered byte by byte, is not echoed, and cannot raise signals;
    // the next two checks cover input and output translation.
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(raw.c_cflag & CLOCAL, 0u);
    EXPECT_NE(raw.c_cflag & CREAD, 0u);
    // One byte is enough to complete a read, and no inter-byte timer runs.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
  }
  const termios after = Now();
  EXPECT_EQ(after.c_lflag, original_.c_lflag);
  EXPECT_EQ(after.c_iflag, original_.c_iflag);
  EXPECT_EQ(after.c_oflag, original_.c_oflag);
  EXPECT_EQ(after.c_cflag, original_.c_cflag);
}

// The speed is set through slave_ before the line opens, so 2400 can only come from reading the
// device. B0 stands for a hang-up and not a speed, hence rate 0.
TEST_F(TtyLineTest, TheSpeedFoundIsTheInitialRate) {
  termios tio = original_;
  cfsetospeed(&tio, B2400);
  cfsetispeed(&tio, B2400);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &tio), 0);
  original_ = tio;
  auto line = Open();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->InitialRate(), 2400u);
  EXPECT_EQ(SpeedRate(B0), 0u);
}

// Restore puts the modes back while the line object still exists. After it the carrier reads as
// lost, yet Transmit still reports the byte as taken, so a caller looping until everything is
// accepted does not spin.
TEST_F(TtyLineTest, RestoreIsExplicitToo) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->Restore();
  EXPECT_EQ(Now().c_lflag, original_.c_lflag);
  EXPECT_FALSE(line->Status().dcd);  // a restored line is no longer used
  const uint8_t byte = 'x';
  EXPECT_EQ(line->Transmit(&byte, 1), 1u);
}

// rate and lcr are what the test asks for; speed and two_stop_bits are what the device must then
// show.
struct SettingCase {
  uint32_t rate;
  uint8_t lcr;
  speed_t speed;
  bool two_stop_bits;
};

// Combines the terminal pair of the fixture with one SettingCase per run.
class TtySettingTest : public TtyLineTest, public ::testing::WithParamInterface<SettingCase> {};

// A pseudo-terminal keeps the speed and the stop bits but always has eight
// bits without parity; the word format is checked on its own below.
TEST_P(TtySettingTest, RateAndStopBitsReachTheDevice) {
  auto line = Open();
  ASSERT_TRUE(line);
  // Both directions must get the speed, and changing it must leave hardware flow control off and
  // modem lines ignored, as they were after opening.
  line->SetLineSettings(GetParam().rate, GetParam().lcr);
  const termios tio = Now();
  EXPECT_EQ(cfgetospeed(&tio), GetParam().speed);
  EXPECT_EQ(cfgetispeed(&tio), GetParam().speed);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, GetParam().two_stop_bits);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
}

// 16457 is no standard speed: 19200 is 1.17 times as fast while 9600 is 1.71 times slower, so
// 19200 wins. 0x07 is 0x03 plus the stop bit flag 0x04, hence two stop bits.
INSTANTIATE_TEST_SUITE_P(Rates, TtySettingTest,
                         ::testing::Values(SettingCase{38400, 0x03, B38400, false},
                                           SettingCase{115200, 0x03, B115200, false},
                                           SettingCase{9600, 0x07, B9600, true},
                                           SettingCase{16457, 0x03, B19200, false},
                                           SettingCase{300, 0x03, B300, false}));

// The low two bits of lcr give the word length less five, 0x04 a second stop bit, 0x08 parity,
// 0x10 even parity and 0x20 stick parity. So 0x2E is seven bits (2 + 5), two stop bits and parity
// on, with 0x10 clear for odd and 0x20 set: mark.
TEST(ApplyLineControl, WordLengthStopBitsAndParity) {
  const struct {
    uint8_t lcr;
    tcflag_t cflags;
  } cases[] = {
      {0x03, CS8},
      {0x00, CS5},
      {0x01, CS6},
      {0x2E, CS7 | CSTOPB | PARENB | PARODD | CMSPAR},  // mark
      {0x3A, CS7 | PARENB | CMSPAR},                    // space
      {0x1A, CS7 | PARENB},                             // even
      {0x0B, CS8 | PARENB | PARODD},                    // odd
      {0x07, CS8 | CSTOPB},
      {0x43, CS8},  // the break bit is not part of the frame
  };
  for (const auto& c : cases) {
    termios tio{};
    // Starts with parity and stop flags set, so a case such as 0x03 passes only if old flags are
    // cleared. CREAD and CLOCAL lie outside the frame and must survive.
    tio.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD | CLOCAL;
    ApplyLineControl(tio, c.lcr);
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.cflags) << int(c.lcr);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
  }
}

// Nearness is a ratio, not a difference: 7200 is 2400 away from both 4800 and 9600, but 9600 is
// 1.33 times off and 4800 is 1.5 times, so 9600 is chosen. Rates beyond either end, 0 included,
// settle on 50 or 4000000.
TEST(NearestSpeed, ByRatio) {
  const struct {
    uint32_t rate;
    uint32_t chosen;
  } cases[] = {{75, 75},       {110, 110},       {115200, 115200}, {16457, 19200},
               {14400, 19200}, {7200, 9600},     {28800, 38400},   {0, 50},
               {1, 50},        {8000000, 4000000}};
  for (const auto& c : cases) {
    uint32_t chosen = 0;
    NearestSpeed(c.rate, chosen);
    EXPECT_EQ(chosen, c.chosen) << c.rate;
  }
}

// The result is the old word with just DTR and RTS replaced, so each flag is tested both being
// raised and being cleared while the input lines pass through.
TEST(MergeModemBits, ChangesOnlyDtrAndRts) {
  const int others = TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG;
  EXPECT_EQ(MergeModemBits(others, true, true), others | TIOCM_DTR | TIOCM_RTS);
  EXPECT_EQ(MergeModemBits(others | TIOCM_DTR | TIOCM_RTS, false, true), others | TIOCM_RTS);
  EXPECT_EQ(MergeModemBits(TIOCM_DTR | TIOCM_RTS, true, false), TIOCM_DTR);
  EXPECT_EQ(MergeModemBits(0, false, false), 0);
}

// A pseudo-terminal has no modem lines to ask, so CTS, DSR and DCD must read as up; otherwise a
// caller waiting for carrier would never start. Lowering DTR and sending a break must not disturb
// the data that follows.
TEST_F(TtyLineTest, WithoutModemLinesTheLinesReadUpAndDtrDoesNotHangUp) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->SetModemControl(true, true);
  ModemStatus s = line->Status();
  EXPECT_TRUE(s.cts);
  EXPECT_TRUE(s.dsr);
  EXPECT_TRUE(s.dcd);
  EXPECT_FALSE(s.ri);
  line->SetModemControl(false, true);  // a tty's DTR is the device's, not a hang-up
  line->SetBreak(true);
  line->SetBreak(false);
  EXPECT_TRUE(line->Status().dcd);
  ASSERT_TRUE(TransmitAll(*line, "still here", 1000));
  EXPECT_EQ(ReadFd(master_, 10, 1000), "still here");
}

// While RTS is low the line offers no descriptor to poll, so waiting input cannot wake the caller
// again and again. The four bytes stay queued in the terminal and arrive once RTS is raised.
TEST_F(TtyLineTest, LoweredRtsLeavesInputWithTheHost) {
  auto line = Open();
  ASSERT_TRUE(line);
  line->SetModemControl(true, false);
  EXPECT_EQ(line->PollFd(), -1);
  ASSERT_TRUE(WriteFd(master_, "held", 1000));
  EXPECT_EQ(ReceiveFor(*line, 4, 50), "");
  line->SetModemControl(true, true);
  EXPECT_EQ(line->PollEvents() & POLLIN, POLLIN);
  EXPECT_EQ(ReceiveFor(*line, 4, 1000), "held");
}

TEST_F(TtyLineTest, TheFarEndGoingAwayIsCarrierLossNotAHang) {
  auto line = Open();
  ASSERT_TRUE(line);
  close(master_);
  // Keeps TearDown from closing the same descriptor number twice.
  master_ = -1;
  EXPECT_TRUE(line_test::WaitCarrierLoss(*line, 2000));
  const std::string big(10000, 'x');
  EXPECT_TRUE(TransmitAll(*line, big, 1000));  // swallowed, never stalls the writer
  EXPECT_EQ(line->PollFd(), -1);                // nothing left to wait on
  EXPECT_EQ(line->Queued(), 0u);
}

TEST_F(TtyLineTest, InputHeldFromBeforeTheRunIsDiscardedOnlyWhenOpenedByPath) {
  // Left by an earlier session in raw mode, with a cancel still waiting.
  termios raw = original_;
  // Raw mode is needed for the wait below: a terminal in line mode does not report input as
  // readable until a line is complete, and these bytes contain no newline.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
  const std::string stale(12, '\x18');
  ASSERT_TRUE(WriteFd(master_, stale, 1000));
  pollfd held{slave_, POLLIN, 0};
  // Waits until the stale bytes have reached the slave's input queue. Opened any earlier, the line
  // could discard an empty queue and then receive them.
  ASSERT_EQ(poll(&held, 1, 1000), 1);
  {
    auto line = Open();
    ASSERT_TRUE(line);
    EXPECT_EQ(ReceiveFor(*line, 1, 100), "");
    ASSERT_TRUE(WriteFd(master_, "new", 1000));
    EXPECT_EQ(ReceiveFor(*line, 3, 1000), "new");
  }
  // Handed over (fd:N), the line is in the middle of a session: all stays.
  ASSERT_TRUE(WriteFd(master_, stale, 1000));
  // The same wait again, so that the bytes are already queued when the handed-over line opens.
  ASSERT_EQ(poll(&held, 1, 1000), 1);
  std::string error;
  const int copy = dup(slave_);
  auto handed = OpenFdLine(copy, error);
  ASSERT_TRUE(handed) << error;
  EXPECT_EQ(ReceiveFor(*handed, stale.size(), 1000), stale);
  // The line goes first, while its descriptor is still open, so that it can still act on the
  // terminal as it is destroyed.
  handed.reset();
  close(copy);
}

// Two separate failures: a path that does not exist must be named in the message, and one that
// opens but is no terminal must be told apart from it.
TEST(TtyLineOpen, ClearMessagesForWhatIsNoSerialPort) {
  std::string error;
  EXPECT_FALSE(OpenTtyLine("/dev/no-such-tty", error));
  EXPECT_NE(error.find("/dev/no-such-tty"), std::string::npos) << error;
  EXPECT_FALSE(OpenTtyLine("/dev/null", error));
  EXPECT_NE(error.find("not a terminal"), std::string::npos) << error;
}

}  // namespace
