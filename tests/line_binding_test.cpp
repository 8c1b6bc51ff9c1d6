// Binding host lines to UART addresses from TARVEX_COMn and TARVEX_PORT_xxx.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/line_binding.h"
#include "platform/line_socket.h"
#include "platform/machine.h"
#include "platform/uart.h"
#include "support/line_drive.h"

namespace {

using namespace platform;

// Checks how environment variables become serial lines behind emulated UARTs, from the text of one
// binding up to a UART on the bus. Tables of good and bad values drive the parser; further tests
// cover clashes between bindings, opening a line, waiting for modem lines and binding from the
// real environment. Parsing and opening are separate steps, so the parser tests can name devices
// and hosts that need not exist. Tests that touch the clock, the UARTs or the environment share
// process-wide state and reset it around each case.
struct GoodCase {
  std::string variable;
  std::string value;
  LineForm form;
  // Device path or host name; an IPv6 host keeps its brackets. Empty for stdio, fd and a listen
  // value without a host.
  std::string target;
  uint16_t port;
  // -1 for every form but fd, since 0 is a valid descriptor.
  int fd;
  uint16_t base;
  // Taken from the variable's name unless irq= overrides it; 0 when the address has no default, as
  // with TARVEX_PORT_4000.
  int irq;
  UartChip chip;
  bool no_modem_lines;
  // 60 when the value has no wait option.
  int wait_seconds;
};

class GoodBinding : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodBinding, IsRead) {
  const GoodCase& c = GetParam();
  LineBinding b;
  std::string error;
  ASSERT_TRUE(ParseLineBinding(c.variable, c.value, b, error)) << error;
  EXPECT_EQ(b.variable, c.variable);
  EXPECT_EQ(b.value, c.value);
  EXPECT_EQ(b.form, c.form);
  EXPECT_EQ(b.target, c.target);
  EXPECT_EQ(b.port, c.port);
  EXPECT_EQ(b.fd, c.fd);
  EXPECT_EQ(b.base, c.base);
  EXPECT_EQ(b.irq, c.irq);
  EXPECT_EQ(b.chip, c.chip);
  EXPECT_EQ(b.no_modem_lines, c.no_modem_lines);
  EXPECT_EQ(b.wait_seconds, c.wait_seconds);
}

// Also the chip expected when a value names none.
constexpr auto k16550A = UartChip::Ns16550A;

// Two COM numbers can share an address and differ in IRQ: COM2 and COM7 are both at 2F8, with IRQ
// 3 and 2, and COM5 and COM6 both at 2B8. Form and option words match in either case while paths
// keep theirs, and TARVEX_PORT_2e8 gets the same IRQ 3 as COM4.
INSTANTIATE_TEST_SUITE_P(
    Forms, GoodBinding,
    ::testing::Values(
        GoodCase{"TARVEX_COM1", "tty:/dev/ttyUSB0", LineForm::Tty, "/dev/ttyUSB0", 0, -1, 0x3F8, 4,
                 k16550A, false, 60},
        GoodCase{"TARVEX_COM2", "tcp:bbs.example.org:2323", LineForm::Tcp, "bbs.example.org", 2323,
                 -1, 0x2F8, 3, k16550A, false, 60},
        GoodCase{"TARVEX_COM3", "tcp:[::1]:5000", LineForm::Tcp, "[::1]", 5000, -1, 0x3E8, 4,
                 k16550A, false, 60},
        GoodCase{"TARVEX_COM4", "listen:5000", LineForm::Listen, "", 5000, -1, 0x2E8, 3, k16550A,
                 false, 60},
        GoodCase{"TARVEX_COM5", "listen:127.0.0.1:6000,wait=5", LineForm::Listen, "127.0.0.1",
                 6000, -1, 0x2B8, 3, k16550A, false, 5},
        GoodCase{"TARVEX_COM6", "stdio", LineForm::Stdio, "", 0, -1, 0x2B8, 2, k16550A, false, 60},
        GoodCase{"TARVEX_COM7", "fd:3", LineForm::Fd, "", 0, 3, 0x2F8, 2, k16550A, false, 60},
        GoodCase{"TARVEX_COM8", "fd:0,chip=8250", LineForm::Fd, "", 0, 0, 0x278, 2,
                 UartChip::Ns8250, false, 60},
        GoodCase{"TARVEX_COM1", "tty:/dev/ttyS0,nomodem,chip=16450,irq=5", LineForm::Tty,
                 "/dev/ttyS0", 0, -1, 0x3F8, 5, UartChip::Ns16450, true, 60},
        GoodCase{"TARVEX_COM1", "TTY:/dev/ttyS1,CHIP=16550a,NoModem", LineForm::Tty, "/dev/ttyS1",
                 0, -1, 0x3F8, 4, k16550A, true, 60},
        GoodCase{"TARVEX_COM2", "stdio,chip=16550", LineForm::Stdio, "", 0, -1, 0x2F8, 3,
                 UartChip::Ns16550, false, 60},
        GoodCase{"TARVEX_PORT_3E0", "tcp:localhost:23,irq=5", LineForm::Tcp, "localhost", 23, -1,
                 0x3E0, 5, k16550A, false, 60},
        GoodCase{"TARVEX_PORT_2e8", "stdio", LineForm::Stdio, "", 0, -1, 0x2E8, 3, k16550A, false,
                 60},
        GoodCase{"TARVEX_PORT_4000", "stdio", LineForm::Stdio, "", 0, -1, 0x4000, 0, k16550A,
                 false, 60}));

struct BadCase {
  std::string variable;
  std::string value;
  std::string says;  // part of the message
};

class BadBinding : public ::testing::TestWithParam<BadCase> {};

// The message must name the variable as well as the fault, so that a user with several bindings
// knows which one to correct.
TEST_P(BadBinding, IsRefusedWithAClearMessage) {
  const BadCase& c = GetParam();
  LineBinding b;
  std::string error;
  EXPECT_FALSE(ParseLineBinding(c.variable, c.value, b, error));
  EXPECT_NE(error.find(c.variable), std::string::npos) << error;
  EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

// Many rows sit just outside a limit: TCP ports 0 and 65536, IRQs 0 and 16, COM0 and COM9. Numbers
// must be digits to the end, so fd:3x fails, and the trailing comma in "stdio," counts as an
// empty, unknown option. Of the base addresses, 3G8 is not hex and 10000 exceeds 16 bits, but 20
// and FFFF are refused too, although both are hex and fit.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadBinding,
    ::testing::Values(
        BadCase{"TARVEX_COM9", "stdio", "COM1 to COM8"},
        BadCase{"TARVEX_COM0", "stdio", "COM1 to COM8"},
        BadCase{"TARVEX_COM1", "serial:/dev/ttyS0", "must be tty:PATH"},
        BadCase{"TARVEX_COM1", "tty:", "device is missing"},
        BadCase{"TARVEX_COM1", "tcp:localhost", "tcp:HOST:PORT"},
        BadCase{"TARVEX_COM1", "tcp::23", "tcp:HOST:PORT"},
        BadCase{"TARVEX_COM1", "tcp:localhost:0", "tcp:HOST:PORT"},
        BadCase{"TARVEX_COM1", "tcp:localhost:65536", "tcp:HOST:PORT"},
        BadCase{"TARVEX_COM1", "tcp:[::1:23", "tcp:HOST:PORT"},
        BadCase{"TARVEX_COM1", "listen:", "listen:PORT"},
        BadCase{"TARVEX_COM1", "listen:port", "listen:PORT"},
        BadCase{"TARVEX_COM1", "fd:", "fd:N"},
        BadCase{"TARVEX_COM1", "fd:-1", "fd:N"},
        BadCase{"TARVEX_COM1", "fd:3x", "fd:N"},
        BadCase{"TARVEX_COM1", "stdio:", "must be tty:PATH"},
        BadCase{"TARVEX_COM1", "stdio,chip=16550B", "chip must be"},
        BadCase{"TARVEX_COM1", "stdio,irq=0", "irq must be"},
        BadCase{"TARVEX_COM1", "stdio,irq=16", "irq must be"},
        BadCase{"TARVEX_COM1", "stdio,wait=0", "wait must be"},
        BadCase{"TARVEX_COM1", "stdio,wait=", "wait must be"},
        BadCase{"TARVEX_COM1", "stdio,rfc2217", "rfc2217 is for a network serial port"},
        BadCase{"TARVEX_COM1", "tty:/dev/ttyS0,rfc2217", "rfc2217 is for a network serial port"},
        BadCase{"TARVEX_COM1", "fd:3,rfc2217", "rfc2217 is for a network serial port"},
        BadCase{"TARVEX_COM1", "tcp:localhost:23,rfc2217=1", "unknown option"},
        BadCase{"TARVEX_COM1", "tcp:localhost:23,telnet=yes", "unknown option"},
        BadCase{"TARVEX_COM1", "tty:/dev/ttyS0,telnet", "telnet is for a network connection"},
        BadCase{"TARVEX_COM1", "stdio,", "unknown option"},
        BadCase{"TARVEX_PORT_", "stdio", "base address in hex"},
        BadCase{"TARVEX_PORT_3G8", "stdio", "base address in hex"},
        BadCase{"TARVEX_PORT_20", "stdio", "base address in hex"},
        BadCase{"TARVEX_PORT_FFFF", "stdio", "base address in hex"},
        BadCase{"TARVEX_PORT_10000", "stdio", "base address in hex"}));

TEST(LineBinding, Rfc2217IsTelnetWithTheComPortOption) {
  for (const std::string value : {"tcp:ser2net.lan:2001,rfc2217", "listen:7000,RFC2217,nomodem"}) {
    // A new binding for each value, so flags set by the first cannot make the second pass.
    LineBinding b;
    std::string error;
    ASSERT_TRUE(ParseLineBinding("TARVEX_COM1", value, b, error)) << error;
    EXPECT_TRUE(b.rfc2217) << value;
    EXPECT_TRUE(b.telnet) << value;
  }
}

// Of eight entries three count. TARVEX_COMPANY merely starts like a COM name, the empty
// TARVEX_COM3 is treated as not set, and NOEQUALS is passed over. The COM bindings come out by
// number and before the PORT one, though the input has them the other way round.
TEST(LineBindings, TakesOnlyItsOwnNamesInAFixedOrder) {
  std::vector<LineBinding> b;
  std::string error;
  ASSERT_TRUE(ParseLineBindings({"PATH=/bin", "TARVEX_SCREEN=none", "TARVEX_COMPANY=x",
                                 "TARVEX_PORT_3E0=stdio,irq=7", "TARVEX_COM2=fd:4",
                                 "TARVEX_COM1=fd:3", "TARVEX_COM3=", "NOEQUALS"},
                                b, error))
      << error;
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].variable, "TARVEX_COM1");
  EXPECT_EQ(b[1].variable, "TARVEX_COM2");
  EXPECT_EQ(b[2].variable, "TARVEX_PORT_3E0");
}

// First means first in that fixed order: COM2 is reported although COM4 stands earlier in the
// input. A result of 0 from rfind with position 0 means that the message starts with the text.
TEST(LineBindings, TheFirstMalformedOneIsReported) {
  std::vector<LineBinding> b;
  std::string error;
  EXPECT_FALSE(ParseLineBindings({"TARVEX_COM4=bogus", "TARVEX_COM2=tcp:x"}, b, error));
  EXPECT_EQ(error.rfind("TARVEX_COM2=tcp:x: ", 0), 0u) << error;
}

// Here the whole message is compared, not a part of it.
struct ClashCase {
  std::vector<std::string> environment;
  std::string says;
};

class BindingClash : public ::testing::TestWithParam<ClashCase> {};

TEST_P(BindingClash, IsRefused) {
  std::vector<LineBinding> b;
  std::string error;
  EXPECT_FALSE(ParseLineBindings(GetParam().environment, b, error));
  EXPECT_EQ(error, GetParam().says);
}

// Each value would parse by itself; the fault lies in the pair. 3FC falls inside the eight
// addresses 3F8 to 3FF of COM1, so different bases can still collide. Options do not make a line
// different: stdio and stdio,nomodem are the same host line.
INSTANTIATE_TEST_SUITE_P(
    TwoOnOneAddress, BindingClash,
    ::testing::Values(
        ClashCase{{"TARVEX_COM5=fd:3", "TARVEX_COM6=fd:4"},
                  "TARVEX_COM5 and TARVEX_COM6 both bind the UART at 2B8: bind one of them"},
        ClashCase{{"TARVEX_COM7=fd:3", "TARVEX_COM2=fd:4"},
                  "TARVEX_COM2 and TARVEX_COM7 both bind the UART at 2F8: bind one of them"},
        ClashCase{{"TARVEX_PORT_3F8=fd:3", "TARVEX_COM1=fd:4"},
                  "TARVEX_COM1 and TARVEX_PORT_3F8 both bind the UART at 3F8: bind one of them"},
        ClashCase{{"TARVEX_COM1=fd:3", "TARVEX_PORT_3FC=fd:4,irq=5"},
                  "TARVEX_PORT_3FC (3FC) overlaps TARVEX_COM1 (3F8): a UART takes eight "
                  "addresses"},
        ClashCase{{"TARVEX_COM1=stdio", "TARVEX_COM2=stdio,nomodem"},
                  "TARVEX_COM1 and TARVEX_COM2 both use stdio: one host line can stand behind "
                  "one UART only"},
        ClashCase{{"TARVEX_COM1=fd:3", "TARVEX_COM2=fd:3"},
                  "TARVEX_COM1 and TARVEX_COM2 both use fd:3: one host line can stand behind "
                  "one UART only"}));

TEST(OpenBoundLine, AnInheritedSocketWorksAndAMissingDeviceIsNamed) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  LineBinding b;
  std::string error;
  ASSERT_TRUE(ParseLineBinding("TARVEX_COM1", "fd:" + std::to_string(sv[0]) + ",nomodem", b,
                               error));
  // From here on the test leaves sv[0] to the line and uses its own end, sv[1].
  std::unique_ptr<Line> line = OpenBoundLine(b, nullptr, error);
  ASSERT_TRUE(line) << error;
  EXPECT_TRUE(line_test::TransmitAll(*line, "hi", 1000));
  EXPECT_EQ(line_test::ReadFd(sv[1], 2, 1000), "hi");
  close(sv[1]);

  // Parsing succeeds because it does not look for the device; the missing path comes to light in
  // OpenBoundLine.
  ASSERT_TRUE(ParseLineBinding("TARVEX_COM2", "tty:/dev/no-such-port", b, error));
  EXPECT_FALSE(OpenBoundLine(b, nullptr, error));
  EXPECT_EQ(error.rfind("TARVEX_COM2=tty:/dev/no-such-port: cannot open /dev/no-such-port", 0),
            0u)
      << error;
}

TEST(LineBindingTelnet, IsAnOptionOfNetworkLinesOnly) {
  // Descriptors and stdio are accepted too, as they may carry a connection made elsewhere;
  // BadBinding has the refusal for a tty. The last row shows that port 23 does not turn telnet on
  // by itself.
  const struct {
    std::string value;
    bool telnet;
  } cases[] = {{"tcp:bbs.example.org:23,telnet", true}, {"listen:2323,wait=5,telnet", true},
               {"fd:3,TELNET", true},                   {"stdio,telnet,nomodem", true},
               {"fd:3", false},                         {"tcp:localhost:23", false}};
  for (const auto& c : cases) {
    LineBinding b;
    std::string error;
    ASSERT_TRUE(ParseLineBinding("TARVEX_COM1", c.value, b, error)) << c.value << ": " << error;
    EXPECT_EQ(b.telnet, c.telnet) << c.value;
  }
}

TEST(OpenBoundLine, TelnetWrapsTheConnection) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  LineBinding b;
  std::string error;
  const std::string fd = "fd:" + std::to_string(sv[0]);
  ASSERT_TRUE(ParseLineBinding("TARVEX_COM1", fd + ",telnet", b, error)) << error;
  std::unique_ptr<Line> line = OpenBoundLine(b, nullptr, error);
  ASSERT_TRUE(line) << error;
  EXPECT_EQ(line->Describe(), "telnet over " + fd);
  // A handed-over socket is the answering side: it offers echo too.
  const std::string offers("\xFF\xFB\x00\xFF\xFD\x00\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x01", 15);
  // The offers are five telnet commands of three bytes: WILL and DO for binary, the same for
  // suppress go-ahead, then WILL for echo. The length 15 is given explicitly because the zero
  // bytes would end a C string early.
  line->Flush();
  EXPECT_EQ(line_test::ReadFd(sv[1], offers.size(), 1000), offers);
  // A data byte FF has to be doubled, as telnet uses a single one to start a command; CR LF passes
  // unchanged, so three bytes arrive as four.
  ASSERT_TRUE(line_test::TransmitAll(*line, "\xFF\r\n", 1000));
  EXPECT_EQ(line_test::ReadFd(sv[1], 4, 1000), "\xFF\xFF\r\n");
  line.reset();
  close(sv[1]);
}

// ---- the modem lines of a serial port at the start

// A serial port whose DCD and CTS come up at given times (virtual, from the
// start of the test; -1: never).
struct ModemLinesPort : Line {
  // Read when the object is made, so the virtual clock must be set before a port is constructed.
  uint64_t start = ClockMicros();
  int64_t dcd_after_ms = 0;
  int64_t cts_after_ms = 0;
  bool dtr = false, rts = false;
  // The sign test has to come first. Cast to unsigned, -1 times 1000 wraps round to start - 1000,
  // and a line that should never come up would be up at once.
  bool Up(int64_t after_ms) const {
    return after_ms >= 0 && ClockMicros() >= start + static_cast<uint64_t>(after_ms) * 1000;
  }
  size_t Receive(uint8_t*, size_t) override { return 0; }
  // Claims to have sent everything; the cases here depend on the modem lines, not on data.
  size_t Transmit(const uint8_t*, size_t n) override { return n; }
  bool InProcess() const override { return true; }
  // Worked out anew from the clock at each call, so a line comes up while the caller is still
  // waiting.
  ModemStatus Status() override {
    ModemStatus s;
    s.dcd = Up(dcd_after_ms);
    s.cts = Up(cts_after_ms);
    return s;
  }
  // Kept so that the test can see that DTR and RTS were raised.
  void SetModemControl(bool d, bool r) override {
    dtr = d;
    rts = r;
  }
  std::string Describe() const override { return "tty:/dev/ttyTEST"; }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
};

struct ModemLinesCase {
  const char* name;
  int64_t dcd_after_ms;
  int64_t cts_after_ms;
  // Limit given to AwaitModemLines, in seconds, while the two times above are in milliseconds.
  int wait_seconds;
  bool ok;
  std::string notice;  // part of the one notice; "" for none
  std::string says;    // part of the error
};

class AwaitModemLinesTest : public ::testing::TestWithParam<ModemLinesCase> {
 protected:
  void SetUp() override {
    ResetMachine();
    // With virtual time the case limits of up to 60 s need not pass in real time.
    UseVirtualClock(10ull * 3600 * 1000000);
  }
  void TearDown() override {
    UseRealClock();
    ResetMachine();
  }
};

TEST_P(AwaitModemLinesTest, WaitsBoundedThenNamesWhatIsMissingAndTheFix) {
  const ModemLinesCase& c = GetParam();
  ModemLinesPort port;
  port.dcd_after_ms = c.dcd_after_ms;
  port.cts_after_ms = c.cts_after_ms;
  std::vector<std::string> notices;
  std::string error;
  const uint64_t before = ClockMicros();
  // The callback collects each notice, so a message repeated during the wait would show up as a
  // second entry.
  const bool ok = AwaitModemLines(
      port, c.wait_seconds, [&](const std::string& text) { notices.push_back(text); }, error);
  const uint64_t waited_ms = (ClockMicros() - before) / 1000;
  EXPECT_EQ(ok, c.ok) << error;
  EXPECT_TRUE(port.dtr && port.rts);  // raised first: a looped cable gives DCD from DTR
  // With both lines up from the start there is nothing to wait for, and nothing may be said.
  if (c.notice.empty()) {
    EXPECT_TRUE(notices.empty());
  } else {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(",nomodem"), std::string::npos) << notices[0];
  }
  if (c.ok) {
    // The later of the two lines decides, with 50 ms of slack: a carrier after 2500 ms must be
    // noticed by 2550 ms.
    EXPECT_LE(waited_ms, static_cast<uint64_t>(std::max(c.dcd_after_ms, c.cts_after_ms)) + 50);
  } else {
    // A failure may not come early either: for the 3 s limit the wait must lie between 3000 and
    // 3050 ms.
    EXPECT_GE(waited_ms, static_cast<uint64_t>(c.wait_seconds) * 1000);
    EXPECT_LE(waited_ms, static_cast<uint64_t>(c.wait_seconds) * 1000 + 50);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find("three-wire cable needs ,nomodem"), std::string::npos) << error;
  }
}

// A notice names just the lines still missing and may quote the limit, as in "60 s for DCD
// (carrier)". With both missing, one message covers the two. The function at the end uses the name
// field as the test's name, so it must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, AwaitModemLinesTest,
    ::testing::Values(
        ModemLinesCase{"BothUp", 0, 0, 60, true, "", ""},
        ModemLinesCase{"CarrierComesLater", 2500, 0, 60, true, "60 s for DCD (carrier)", ""},
        ModemLinesCase{"CtsComesLater", 0, 700, 5, true, "5 s for CTS", ""},
        ModemLinesCase{"NoCarrier", -1, 0, 3, false, "for DCD (carrier)",
                       "no carrier (DCD low) after 3 s"},
        ModemLinesCase{"NoCts", 0, -1, 2, false, "for CTS", "CTS low after 2 s"},
        ModemLinesCase{"ThreeWireCable", -1, -1, 1, false, "for DCD and CTS",
                       "no carrier (DCD low) and CTS low after 1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- from the environment to UARTs on the bus
class BindFromEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    // One end of the pair becomes the line behind COM2, at 2F8; the test keeps the other as the
    // peer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    setenv("TARVEX_COM2", ("fd:" + std::to_string(sv_[0])).c_str(), 1);
  }
  void TearDown() override {
    // The UARTs go before the peer's end is closed. Below, every variable that some test here sets
    // is removed, since the environment lasts for the whole process.
    DetachUarts();
    ResetMachine();
    unsetenv("TARVEX_COM2");
    unsetenv("TARVEX_COM4");
    unsetenv("TARVEX_PORT_3E0");
    close(sv_[1]);
  }
  // TearDown also runs when SetUp fails, and closing -1 is harmless where closing 0 would hit
  // standard input.
  int sv_[2] = {-1, -1};
};

TEST_F(BindFromEnvironment, PutsAUartWithTheLineAtTheAddress) {
  std::string error;
  ASSERT_TRUE(BindLinesFromEnvironment(error)) << error;
  ASSERT_NE(UartLine(0x2F8), nullptr);
  EXPECT_EQ(UartLine(0x2F8)->Describe(), "fd:" + std::to_string(sv_[0]));
  EXPECT_EQ(UartLine(0x3F8), nullptr);
  EXPECT_EQ(inb(0x3F8 + 6), 0xFF);  // no card where nothing is bound
}

// The second argument picks the UART to open. A valid COM4 at 2E8 is left alone, yet a malformed
// one makes the call fail even though 2F8 was asked for.
TEST_F(BindFromEnvironment, OnlyThePortInUseIsOpenedButAllAreChecked) {
  setenv("TARVEX_COM4", "listen:127.0.0.1:1,wait=1", 1);  // would wait if opened
  std::string error;
  ASSERT_TRUE(BindLinesFromEnvironment(error, 0x2F8)) << error;
  EXPECT_NE(UartLine(0x2F8), nullptr);
  EXPECT_EQ(UartLine(0x2E8), nullptr);

  // Frees 2F8, so that the next call can fail for the text of COM4 and not for an occupied
  // address.
  DetachUarts();
  setenv("TARVEX_COM4", "listen:nonsense", 1);
  EXPECT_FALSE(BindLinesFromEnvironment(error, 0x2F8));
  EXPECT_EQ(error.rfind("TARVEX_COM4=listen:nonsense: ", 0), 0u) << error;
}

// 3E0 has no default IRQ. The first call gives none and must fail without leaving a UART behind;
// the second passes 5 as the configured IRQ and succeeds with the same variable.
TEST_F(BindFromEnvironment, ACardAtAnotherAddressTakesTheConfiguredIrqOrNeedsOne) {
  unsetenv("TARVEX_COM2");
  setenv("TARVEX_PORT_3E0", ("fd:" + std::to_string(sv_[0])).c_str(), 1);
  std::string error;
  EXPECT_FALSE(BindLinesFromEnvironment(error, 0x3E0));
  EXPECT_NE(error.find("give the card's IRQ with ,irq=N"), std::string::npos) << error;
  EXPECT_EQ(UartLine(0x3E0), nullptr);
  ASSERT_TRUE(BindLinesFromEnvironment(error, 0x3E0, nullptr, 5)) << error;
  EXPECT_NE(UartLine(0x3E0), nullptr);
}

TEST_F(BindFromEnvironment, AUartAlreadyThereIsAnError) {
  std::string error;
  ASSERT_TRUE(BindLinesFromEnvironment(error, 0x2F8)) << error;
  // A duplicate gives the second binding a descriptor of its own, so the occupied address is what
  // remains to object to.
  const int again = dup(sv_[0]);
  setenv("TARVEX_COM2", ("fd:" + std::to_string(again)).c_str(), 1);
  EXPECT_FALSE(BindLinesFromEnvironment(error, 0x2F8));
  EXPECT_EQ(error, "TARVEX_COM2: there is a UART at that address already");
}

// A wait for a caller is told on stderr only when stderr cannot be the line:
// under a pty host or with the connection on stdio it would reach the peer.
TEST(BindNotice, StaysOffStderrWhenStderrMayBeTheLine) {
  // All cases bind COM2 alone, so COM1 is never opened; its value by itself decides whether the
  // notice may be printed. Descriptor 2 is stderr itself, and the last row repeats it in capitals
  // with an option added.
  const struct {
    std::string com1;  // "" unbound
    bool told;
  } cases[] = {{"", true}, {"stdio", false}, {"fd:2", false}, {"FD:2,nomodem", false}};
  std::vector<std::pair<pid_t, int>> children;
  for (const auto& c : cases) {
    // A port nobody listens on, so that the wait runs out.
    uint16_t port = 0;
    std::string error;
    // Port 0 lets the system choose a free port, which comes back in port. The probe is closed at
    // once so that the child can listen there.
    const int probe = OpenTcpListener("127.0.0.1", 0, port, error);
    ASSERT_GE(probe, 0) << error;
    close(probe);
    const std::string listen = "listen:127.0.0.1:" + std::to_string(port) + ",wait=1";
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // A child can change its environment and stderr without touching the test process. It leaves
    // with _exit, which skips the exit handlers and buffers inherited from the parent.
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], 2);
      close(err[0]);
      if (c.com1.empty()) {
        unsetenv("TARVEX_COM1");
      } else {
        setenv("TARVEX_COM1", c.com1.c_str(), 1);
      }
      setenv("TARVEX_COM2", listen.c_str(), 1);
      // The child reports 0 only when binding failed because nobody called; any other outcome
      // gives 1.
      _exit(!BindLinesFromEnvironment(error, 0x2F8) &&
                    error.find("no caller came") != std::string::npos
                ? 0
                : 1);
    }
    // The parent drops its copy of the write end, so reading can reach end of file once the child
    // is gone.
    close(err[1]);
    children.emplace_back(pid, err[0]);
  }
  // Children are collected after all have started, so their one-second waits overlap. Waiting
  // before reading works because the short notice fits in the pipe's buffer.
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    waitpid(children[i].first, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cases[i].com1;
    const std::string said = line_test::ReadFd(children[i].second, 200, 200);
    close(children[i].second);
    if (cases[i].told) {
      EXPECT_NE(said.find("TARVEX_COM2: waiting up to 1 s for a caller"), std::string::npos)
          << said;
    } else {
      EXPECT_EQ(said, "") << cases[i].com1;
    }
  }
}

}  // namespace
