// tarvex started as terminal programs and BBS software start a protocol
// driver: the line on stdin and stdout (a serial port, a BBS's pty, a
// socket), the screen on the controlling terminal or nowhere. A relay between
// the two programs records the line: nothing but protocol bytes may be on
// it, and nothing may go to stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/pty_pair.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;


struct Transfer : faults::Batch {
  Transfer() {
    std::string every;
    for (int round = 0; round < 8; ++round) {
      for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    }
    Add("EVERY.BIN", every + e2e::RandomBytes(40000, 5));
    Add("HELLO.TXT", "Hello from TARVEX.\r\n");
  }
  Program Sender(const std::string& line) const {
    Program p = faults::Batch::Sender();
    p.line = line;
    return p;
  }
  Program Receiver() const {
    Program p = faults::Batch::Receiver();
    p.line = "socket";
    return p;
  }
};

void ExpectOnlyProtocol(const std::string& wire, const char* who) {
  std::string why;
  EXPECT_TRUE(wired::OnlyProtocolBytes(wire, why)) << who << ": " << why;
}

// Starts the receiver on one end of a socket pair; the other end is returned.
wired::Child StartReceiver(Transfer& t, int& far_end) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  wired::Wiring w;
  w.fd3 = sv[1];
  wired::Child child = wired::Start(t.Receiver(), w);
  close(sv[1]);
  far_end = sv[0];
  return child;
}

enum class Host { TerminalProgram, BbsDoorOnPty, SocketOnStdio };

struct HostCase {
  const char* name;
  Host host;
};

class StdioHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(StdioHost, TheBatchArrivesAndOnlyProtocolBytesGoOut) {
  Transfer t;
  int receiver_end = -1;
  wired::Child receiver = StartReceiver(t, receiver_end);

  Program sender = t.Sender("stdio");
  wired::Wiring w;
  std::unique_ptr<Pty> line, terminal;
  std::unique_ptr<wired::Drain> screen;
  int sender_end = -1;
  switch (GetParam().host) {
    case Host::TerminalProgram:
      // minicom and picocom: the serial port on 0 and 1, their own terminal
      // (the user's) as the controlling terminal, stderr left to them.
      line = std::make_unique<Pty>(true);
      terminal = std::make_unique<Pty>(false);
      w.in = w.out = line->slave;
      w.controlling = terminal->slave;
      sender.env["TARVEX_SCREEN"] = "auto";
      sender.env["TERM"] = "xterm";
      break;
    case Host::BbsDoorOnPty:
      // A door under a pty: 0, 1 and 2 are the caller's line, and it is the
      // controlling terminal too.
      line = std::make_unique<Pty>(true);
      w.in = w.out = w.err = w.controlling = line->slave;
      sender.env["TARVEX_SCREEN"] = "auto";
      sender.env["TERM"] = "xterm";
      break;
    case Host::SocketOnStdio: {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      w.in = w.out = sv[1];
      sender_end = sv[0];
      break;
    }
  }
  wired::Child child = wired::Start(sender, w);
  if (line) {
    sender_end = line->TakeMaster();
    line->CloseSlave();
  }
  if (terminal) {
    screen = std::make_unique<wired::Drain>(terminal->TakeMaster());
    terminal->CloseSlave();
  }
  if (GetParam().host == Host::SocketOnStdio) close(w.in);
  wired::Relay relay(sender_end, receiver_end);

  Result rs = wired::Finish(child, 60);
  Result rr = wired::Finish(receiver, 10);
  relay.Stop();
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  t.ExpectAllArrived();
  ExpectOnlyProtocol(relay.FromA(), "sender");
  ExpectOnlyProtocol(relay.FromB(), "receiver");
  EXPECT_EQ(rs.stderr_text, "");
  EXPECT_EQ(rs.stdout_text, "");
  EXPECT_NE(rs.screen.find("Tarvex: DOS Error Level = 0"), std::string::npos) << rs.screen;
  if (screen) {
    // The status screen went to the user's terminal, not into the line.
    EXPECT_NE(screen->Text().find("\x1b["), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, StdioHost,
                         ::testing::Values(HostCase{"TerminalProgram", Host::TerminalProgram},
                                           HostCase{"BbsDoorOnPty", Host::BbsDoorOnPty},
                                           HostCase{"SocketOnStdio", Host::SocketOnStdio}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the line going away

enum class Cut { ReaderGone, InputEnds, PtyClosed, Hangup, SocketClosed };

struct CutCase {
  const char* name;
  Cut cut;
};

class StdioCut : public ::testing::TestWithParam<CutCase> {};

// A sender whose line goes away before any answer came: it ends with error
// level 1, not killed by a signal (SIGPIPE included), and says why on stderr
// in one line, unless stderr is the line itself (the pty host). A hang-up
// signal with the line still there ends the run as ESC does.
TEST_P(StdioCut, IsCarrierLossNotADeath) {
  Transfer t;
  Program sender = t.Sender("stdio");
  wired::Wiring w;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, sv[2] = {-1, -1};
  std::unique_ptr<Pty> line;
  switch (GetParam().cut) {
    case Cut::ReaderGone:
    case Cut::InputEnds:
      ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
      w.in = in[0];
      w.out = out[1];
      break;
    case Cut::PtyClosed:
      line = std::make_unique<Pty>(true);
      w.in = w.out = w.err = w.controlling = line->slave;
      break;
    case Cut::Hangup:
    case Cut::SocketClosed:
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      w.in = w.out = sv[1];
      break;
  }
  if (GetParam().cut == Cut::ReaderGone) close(out[0]);  // before the first write
  wired::Child child = wired::Start(sender, w);
  for (int fd : {in[0], out[1], sv[1]}) {
    if (fd >= 0) close(fd);
  }
  if (line) line->CloseSlave();
  usleep(300000);  // the sender is at its start by now
  switch (GetParam().cut) {
    case Cut::ReaderGone:
      break;
    case Cut::InputEnds:
      close(in[1]);
      in[1] = -1;
      break;
    case Cut::PtyClosed:
      close(line->TakeMaster());
      break;
    case Cut::Hangup:
      kill(child.pid, SIGHUP);
      break;
    case Cut::SocketClosed:
      close(sv[0]);
      sv[0] = -1;
      break;
  }
  Result rs = wired::Finish(child, 30);
  EXPECT_FALSE(rs.timed_out);
  EXPECT_EQ(rs.exit_code, 1) << rs.screen;
  const Cut cut = GetParam().cut;
  EXPECT_EQ(rs.stderr_text, cut == Cut::PtyClosed ? ""
                            : cut == Cut::Hangup  ? "tarvex: Escape Key pressed.\n"
                                                  : "tarvex: Lost carrier\n");
  EXPECT_NE(rs.screen.find("Tarvex: DOS Error Level = 1"), std::string::npos) << rs.screen;
  const std::string info = e2e::ReadFile(t.sender_home.Path() + "EXITCODE.INF");
  EXPECT_NE(info.find("ExitCode  = 1"), std::string::npos) << info;
  for (int fd : {in[1], out[0], sv[0]}) {
    if (fd >= 0) close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, StdioCut,
                         ::testing::Values(CutCase{"ReaderGone", Cut::ReaderGone},
                                           CutCase{"InputEnds", Cut::InputEnds},
                                           CutCase{"PtyClosed", Cut::PtyClosed},
                                           CutCase{"Hangup", Cut::Hangup},
                                           CutCase{"SocketClosed", Cut::SocketClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
