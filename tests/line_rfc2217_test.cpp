// The RFC 2217 line against a test that plays the access server on the far
// end of a socket pair: the commands on the wire, byte for byte as RFC 2217
// has them, the modem state it notifies, a server that refuses, and the
// wait at the start for the server's answer and the remote port's lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/line_binding.h"
#include "platform/line_rfc2217.h"
#include "platform/line_socket.h"
#include "platform/uart.h"
#include "support/line_drive.h"
#include "support/machine_fixture.h"

namespace {

using namespace platform;
using line_test::ReadFd;
using line_test::ReceiveFor;
using line_test::WriteFd;

constexpr char IAC = '\xFF', SB = '\xFA', SE = '\xF0', WILL = '\xFB', DO = '\xFD',
               DONT = '\xFE', COM = 44;

std::string Sub(std::initializer_list<int> body) {
  std::string s = {IAC, SB, COM};
  for (int b : body) {
    s += static_cast<char>(b);
    if (b == 0xFF) s += IAC;
  }
  return s + IAC + SE;
}

// The COM-PORT-OPTION subnegotiations in a stream from the program.
std::vector<std::string> Commands(const std::string& wire) {
  std::vector<std::string> out;
  const std::string start = {IAC, SB, COM};
  for (size_t at = 0; (at = wire.find(start, at)) != std::string::npos;) {
    std::string body;
    size_t i = at + 3;
    for (; i + 1 < wire.size(); ++i) {
      if (wire[i] == IAC && wire[i + 1] == SE) break;
      if (wire[i] == IAC && wire[i + 1] == IAC) ++i;
      body += wire[i];
    }
    out.push_back(body);
    at = i;
  }
  return out;
}

std::string Cmd(std::initializer_list<int> body) {
  std::string s;
  for (int b : body) s += static_cast<char>(b);
  return s;
}

class Rfc2217LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server_ = sv[1];
    fcntl(server_, F_SETFL, fcntl(server_, F_GETFL) | O_NONBLOCK);
    std::string error;
    auto inner = OpenFdLine(sv[0], error);
    ASSERT_TRUE(inner) << error;
    line_ = std::make_unique<Rfc2217Line>(std::move(inner), no_modem_,
                                          [this](const std::string& text) { notices_ += text; });
  }
  void TearDown() override {
    line_.reset();
    close(server_);
  }
  // What the program sent since the last look.
  std::string Wire() {
    line_->Flush();
    std::string got;
    for (;;) {
      const std::string more = ReadFd(server_, 1 << 16, 100);
      if (more.empty()) return got;
      got += more;
    }
  }
  // The server says something; the line reads it with the data.
  std::string Say(const std::string& bytes, size_t data = 0) {
    EXPECT_TRUE(WriteFd(server_, bytes, 1000));
    if (data > 0) return ReceiveFor(*line_, data, 2000);
    uint8_t none[16];
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(line_->Receive(none, sizeof none), 0u);
      usleep(5000);
    }
    return "";
  }
  void Agree() {
    Wire();
    Say(std::string{IAC, DO, COM});
    ASSERT_TRUE(line_->Agreed());
    Wire();
  }

  bool no_modem_ = false;
  int server_ = -1;
  std::unique_ptr<Rfc2217Line> line_;
  std::string notices_;
};

TEST_F(Rfc2217LineTest, CommandsWaitForTheServersDoThenCarryTheWholeState) {
  const std::string offers = Wire();
  EXPECT_NE(offers.find(std::string{IAC, WILL, COM}), std::string::npos);
  line_->SetLineSettings(57600, 0x03);
  line_->SetModemControl(true, true);
  EXPECT_TRUE(Commands(Wire()).empty());  // not before the option is agreed
  Say(std::string{IAC, DO, COM});
  const std::vector<std::string> expected = {
      Cmd({11, 0xFF}),       // SET-MODEMSTATE-MASK: every line
      Cmd({5, 2}),           // SET-CONTROL: no flow control
      Cmd({1, 0, 0, 0xE1, 0}),  // SET-BAUDRATE 57600
      Cmd({2, 8}),           // SET-DATASIZE
      Cmd({3, 1}),           // SET-PARITY none
      Cmd({4, 1}),           // SET-STOPSIZE 1
      Cmd({5, 9}),           // DTR on
      Cmd({5, 12}),          // RTS on
  };
  EXPECT_EQ(Commands(Wire()), expected);
  EXPECT_EQ(notices_, "");
}

TEST_F(Rfc2217LineTest, EachChangeOfTheUartIsOneCommand) {
  line_->SetLineSettings(57600, 0x03);
  Agree();
  const struct {
    const char* what;
    void (*act)(Rfc2217Line&);
    std::vector<std::string> commands;
  } cases[] = {
      {"same settings", [](Rfc2217Line& l) { l.SetLineSettings(57600, 0x03); }, {}},
      {"2400 7E1", [](Rfc2217Line& l) { l.SetLineSettings(2400, 0x1A); },
       {Cmd({1, 0, 0, 0x09, 0x60}), Cmd({2, 7}), Cmd({3, 3}), Cmd({4, 1})}},
      {"nearest standard rate", [](Rfc2217Line& l) { l.SetLineSettings(16457, 0x1A); },
       {Cmd({1, 0, 0, 0x4B, 0x00})}},
      {"DTR off", [](Rfc2217Line& l) { l.SetModemControl(false, true); }, {Cmd({5, 10})}},
      {"RTS off", [](Rfc2217Line& l) { l.SetModemControl(false, false); }, {Cmd({5, 13})}},
      {"both on", [](Rfc2217Line& l) { l.SetModemControl(true, true); },
       {Cmd({5, 9}), Cmd({5, 12})}},
      {"break on", [](Rfc2217Line& l) { l.SetBreak(true); }, {Cmd({5, 6})}},
      {"break off", [](Rfc2217Line& l) { l.SetBreak(false); }, {Cmd({5, 7})}},
      {"transmit purge", [](Rfc2217Line& l) { l.DiscardOutput(); }, {Cmd({12, 2})}},
      {"receive purge", [](Rfc2217Line& l) { l.PurgeReceived(); }, {Cmd({12, 1})}},
  };
  for (const auto& c : cases) {
    c.act(*line_);
    EXPECT_EQ(Commands(Wire()), c.commands) << c.what;
  }
  // Dropping DTR was the remote port's, not a hang-up of the connection.
  ASSERT_TRUE(line_test::TransmitAll(*line_, "still here", 1000));
  EXPECT_EQ(Wire(), "still here");
}

TEST_F(Rfc2217LineTest, TheNotifiedModemStateIsTheUartsAndDcdLowIsCarrierLoss) {
  Agree();
  EXPECT_TRUE(line_->Status().dcd);  // nothing notified yet
  EXPECT_EQ(Say("ab" + Sub({107, 0xB0}) + "cd", 4), "abcd");
  ModemStatus s = line_->Status();
  EXPECT_TRUE(s.dcd && s.cts && s.dsr);
  EXPECT_FALSE(s.ri);
  Say(Sub({107, 0xFF}));  // IAC doubled inside the subnegotiation
  EXPECT_TRUE(line_->Status().ri);
  EXPECT_EQ(Say(Sub({107, 0x30}) + "e", 1), "e");
  s = line_->Status();
  EXPECT_FALSE(s.dcd);
  EXPECT_TRUE(s.cts);
}

TEST_F(Rfc2217LineTest, ServerSuspendingFlowHoldsOurData) {
  Agree();
  Say(Sub({108}));
  const uint8_t byte = 'x';
  EXPECT_EQ(line_->Transmit(&byte, 1), 0u);
  Say(Sub({109}));
  EXPECT_EQ(line_->Transmit(&byte, 1), 1u);
  EXPECT_EQ(Wire(), "x");
}

TEST_F(Rfc2217LineTest, ARefusingServerLeavesAPlainTelnetLine) {
  line_->SetModemControl(true, true);
  Wire();
  EXPECT_EQ(Say(std::string{IAC, DONT, COM} + "data", 4), "data");
  EXPECT_TRUE(line_->Refused());
  EXPECT_NE(notices_.find("refuses RFC 2217"), std::string::npos) << notices_;
  line_->SetLineSettings(9600, 0x03);
  line_->SetBreak(true);
  EXPECT_TRUE(Commands(Wire()).empty());
  line_->SetModemControl(false, true);  // a plain line: dropping DTR hangs up
  char c = 0;
  for (int i = 0; i < 100 && read(server_, &c, 1) != 0; ++i) usleep(10000);
  EXPECT_EQ(read(server_, &c, 1), 0);
}

class Rfc2217NoModemTest : public Rfc2217LineTest {
 protected:
  void SetUp() override {
    no_modem_ = true;
    Rfc2217LineTest::SetUp();
  }
};

// A remote port without modem lines (a three-wire cable, a pty behind the
// server): nothing is asked for, and a notified DCD low is no carrier loss.
TEST_F(Rfc2217NoModemTest, TheRemoteLinesAreNotAskedForAndReadUp) {
  Wire();
  Say(std::string{IAC, DO, COM});
  const std::vector<std::string> commands = Commands(Wire());
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0], Cmd({11, 0}));
  Say(Sub({107, 0x00}));
  EXPECT_TRUE(line_->Status().dcd);
  EXPECT_TRUE(line_->Status().cts);
}

// ---- the start: the server's answer and the remote port's lines

struct StartCase {
  const char* name;
  std::string server_says;  // before the wait begins
  bool ok;
  uint64_t waits_ms;         // about this long (virtual)
  std::string notice;        // part of the one notice; "" for none
  std::string error;         // part of the error
  bool escape = false;       // ESC typed before the wait
};

class RemotePortStart : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    ResetMachine();
    UseVirtualClock(10ull * 3600 * 1000000);
  }
  void TearDown() override {
    UseRealClock();
    ResetMachine();
  }
};

// A remote port whose lines were never up is named with the fix, as a
// serial port's are; a server that never answers is named too, and the
// run goes on. Data the remote port sent meanwhile is kept.
TEST_P(RemotePortStart, WaitsBoundedForTheServerAndTheLines) {
  const StartCase& c = GetParam();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  auto inner = OpenFdLine(sv[0], error);
  ASSERT_TRUE(inner) << error;
  Rfc2217Line line(std::move(inner), false, nullptr);
  ASSERT_TRUE(WriteFd(sv[1], c.server_says + "data", 1000));
  std::vector<std::string> notices;
  if (c.escape) PushKey(0x011B);
  const uint64_t before = ClockMicros();
  const bool ok = AwaitRemotePort(
      line, 2, [&](const std::string& text) { notices.push_back(text); }, error);
  const uint64_t waited_ms = (ClockMicros() - before) / 1000;
  EXPECT_EQ(ok, c.ok) << error;
  EXPECT_GE(waited_ms + 20, c.waits_ms);
  EXPECT_LE(waited_ms, c.waits_ms + 50);
  if (c.notice.empty()) {
    EXPECT_TRUE(notices.empty()) << notices[0];
  } else {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
  }
  if (!c.ok) {
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  if (!c.ok && !c.escape) {
    EXPECT_NE(error.find("three-wire cable needs ,nomodem"), std::string::npos) << error;
  }
  EXPECT_EQ(ReceiveFor(line, 4, 1000), "data");
  close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RemotePortStart,
    ::testing::Values(
        StartCase{"LinesUp", std::string{IAC, DO, COM} + Sub({107, 0xB0}), true, 0, "", ""},
        StartCase{"NoCarrierEver", std::string{IAC, DO, COM} + Sub({107, 0x30}), false, 2000,
                  "2 s for the remote port's DCD (carrier)",
                  "the remote port reports no carrier (DCD low) after 2 s"},
        StartCase{"ThreeWire", std::string{IAC, DO, COM} + Sub({107, 0x00}), false, 2000,
                  "for the remote port's DCD and CTS",
                  "the remote port reports no carrier (DCD low) and CTS low after 2 s"},
        StartCase{"NeverAnswers", "", true, 2000,
                  "no answer from the server to RFC 2217 (COM-PORT-OPTION) in 2 s", ""},
        StartCase{"Refuses", std::string{IAC, DONT, COM}, true, 0, "", ""},
        StartCase{"AgreesAndReportsNothing", std::string{IAC, DO, COM}, true, 1000, "", ""},
        StartCase{"EscapeWhileWaiting", "", false, 0, "",
                  "ESC pressed while waiting for the server's answer", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortFormatOf, WordSizeParityAndStopBits) {
  const struct {
    uint8_t lcr;
    ComPortFormat f;
  } cases[] = {
      {0x03, {8, 1, 1}}, {0x1A, {7, 3, 1}}, {0x0B, {8, 2, 1}}, {0x2B, {8, 4, 1}},
      {0x3B, {8, 5, 1}}, {0x07, {8, 1, 2}}, {0x04, {5, 1, 3}}, {0x01, {6, 1, 1}},
  };
  for (const auto& c : cases) {
    const ComPortFormat f = ComPortFormatOf(c.lcr);
    EXPECT_EQ(f.data_size, c.f.data_size) << int(c.lcr);
    EXPECT_EQ(f.parity, c.f.parity) << int(c.lcr);
    EXPECT_EQ(f.stop_size, c.f.stop_size) << int(c.lcr);
  }
}

// The UART's FIFO resets reach the line: receive as PurgeReceived,
// transmit as DiscardOutput.
class PurgeRecorder : public Line {
 public:
  explicit PurgeRecorder(std::string* log) : log_(log) {}
  size_t Receive(uint8_t*, size_t) override { return 0; }
  size_t Transmit(const uint8_t*, size_t n) override { return n; }
  ModemStatus Status() override { return ModemStatus{}; }
  void SetModemControl(bool, bool) override {}
  void DiscardOutput() override { *log_ += "T"; }
  void PurgeReceived() override { *log_ += "R"; }
  bool InProcess() const override { return true; }
  std::string Describe() const override { return "recorder"; }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }

 private:
  std::string* log_;
};

// What the socket under it is: a fast one paces itself, so a telnet
// session over it is fast too; a network serial port is paced by its
// remote port however fast the socket.
class FastSocket : public PurgeRecorder {
 public:
  using PurgeRecorder::PurgeRecorder;
  bool PacedByHost() const override { return true; }
};

TEST(TelnetPace, ATelnetLineIsAsFastAsItsSocketANetworkSerialPortNever) {
  std::string log;
  TelnetLine telnet(std::make_unique<FastSocket>(&log));
  EXPECT_TRUE(telnet.PacedByHost());
  EXPECT_TRUE(telnet.Fast());
  Rfc2217Line port(std::make_unique<FastSocket>(&log), false, nullptr);
  EXPECT_FALSE(port.PacedByHost());
  EXPECT_FALSE(port.Fast());
}

class UartPurgeTest : public machine_test::MachineFixture {};

TEST_F(UartPurgeTest, FifoResetsReachTheLine) {
  std::string log;
  ASSERT_TRUE(AttachUart(machine_test::kCom1, 4, std::make_unique<PurgeRecorder>(&log)));
  const uint16_t fcr = machine_test::kCom1 + 2;
  outb(fcr, 0xE1);  // the driver's own write resets nothing
  EXPECT_EQ(log, "");
  outb(fcr, 0x03);
  EXPECT_EQ(log, "R");
  outb(fcr, 0x05);
  EXPECT_EQ(log, "RT");
}

}  // namespace
