// The line goes away under a real tarvex in every phase: the scripted peer
// on the other end closes it, resets it (TCP), dies, or the pty it sits on
// is closed. Each side ends at once, with the error level the phase gives,
// and a file is whole or a first part of what was sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "support/e2e.h"
#include "support/fault_rule.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 60000;

std::string Pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

enum class Way { Close, Kill, Reset, PtyClosed };
const char* Name(Way w) {
  switch (w) {
    case Way::Close: return "closed";
    case Way::Kill: return "peer killed";
    case Way::Reset: return "TCP reset";
    case Way::PtyClosed: return "pty closed";
  }
  return "";
}

struct Ending {
  Result program, peer;
  double seconds = 0;
};

struct CarrierCase {
  Home home;
  TempDir work{"tarvex_carrier"};
  bool sender;  // tarvex sends, the peer takes

  explicit CarrierCase(bool as_sender) : sender(as_sender) {
    home.WriteConfig("1");
    mkdir((work.path + "/in").c_str(), 0755);
    if (sender) WriteFile(work.path + "/CARRIER.BIN", Pattern(kSize));
  }
  std::string Received() const { return work.path + "/in/CARRIER.BIN"; }
  std::string Log() const { return ReadFile(home.Path() + "transfer.log"); }

  Program Tarvex(const std::string& line) const {
    Program p;
    p.args = sender ? std::vector<std::string>{"S", "-P1", "-B115200", "CARRIER.BIN"}
                    : std::vector<std::string>{"R", "-P1", "-B115200", work.path + "/in/"};
    p.workdir = work.path;
    p.home = home.Path();
    p.env["TRLOG"] = home.Path() + "transfer.log";
    p.line = line;
    return p;
  }

  std::vector<std::string> Peer(const std::string& phase, Way way) const {
    std::vector<std::string> argv = {BinaryDir() + "/hostile_peer", "--fd", "3", "--timeout", "30",
                                     "--end-at", phase, "--end-how",
                                     way == Way::Kill ? "kill" : way == Way::Reset ? "reset" : "close"};
    if (sender) {
      argv.push_back("sink");
    } else {
      argv.insert(argv.end(), {"slow-offer", "CARRIER.BIN", std::to_string(kSize), "0"});
    }
    return argv;
  }

  Ending Run(const std::string& phase, Way way) {
    Ending e;
    Started program, peer;
    int slave_held = -1;
    auto start = Clock::now();
    if (way == Way::Reset) {
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(listener, 1);
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
      program = StartProgram(Tarvex("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))), -1);
      pollfd p{listener, POLLIN, 0};
      int fd = poll(&p, 1, 10000) > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
      close(listener);
      if (fd < 0) {
        ADD_FAILURE() << "tarvex did not call";
        e.program = Await(program, 1);
        return e;
      }
      peer = StartCommand(Peer(phase, way), fd);
      close(fd);
    } else if (way == Way::PtyClosed) {
      int master = -1, slave = -1;
      openpty(&master, &slave, nullptr, nullptr, nullptr);
      // Neither may leak into tarvex, or its copy keeps the pty alive.
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      // Raw from the start, as a serial line is: a new pty would echo what
      // the peer sends before tarvex has set its modes.
      termios raw{};
      tcgetattr(slave, &raw);
      cfmakeraw(&raw);
      tcsetattr(slave, TCSANOW, &raw);
      std::string path = ttyname(slave);
      // Held until the peer has the master, or the master would read as
      // hung up before tarvex opens the slave; closing the master hangs up
      // every slave.
      program = StartProgram(Tarvex("tty:" + path), -1);
      peer = StartCommand(Peer(phase, way), master);
      close(master);
      slave_held = slave;
    } else {
      StartWithPeer(Tarvex("socket"), Peer(phase, way), program, peer);
    }
    e.peer = Await(peer, 30);
    if (slave_held >= 0) close(slave_held);
    auto ended = Clock::now();
    e.program = Await(program, 20);
    e.seconds = std::chrono::duration<double>(Clock::now() - ended).count();
    (void)start;
    return e;
  }
};

struct Phase {
  const char* name;
  int receiver_exit;  // tarvex R against a peer that sends
  int sender_exit;    // tarvex S against a peer that takes
};
// The line gone after FIN: the batch was over for the receiver, and the
// sender's file was confirmed; before that, the transfer failed.
const Phase kPhases[] = {{"start", 1, 1}, {"data", 1, 1}, {"eof", 1, 1}, {"fin", 0, 0}};

// Every phase on both sides ends the line this way; the suite takes the
// phases named (the long matrix every one).
void RunWay(Way way, std::initializer_list<const char*> phases) {
  for (bool sender : {false, true}) {
    for (const Phase& phase : kPhases) {
      bool wanted = faults::LongMatrix();
      for (const char* p : phases) wanted = wanted || std::string(p) == phase.name;
      if (!wanted) continue;
      SCOPED_TRACE(std::string(sender ? "sender, " : "receiver, ") + phase.name + ", " + Name(way));
      faults::Case tally;
      CarrierCase c(sender);
      Ending e = c.Run(phase.name, way);
      tally.Ended(e.program);
      EXPECT_FALSE(e.program.timed_out) << "tarvex did not end";
      EXPECT_FALSE(HasCrashReport(e.program.stderr_text)) << e.program.stderr_text;
      // The abort's pause is 2 s; nothing waits for a time-out.
      EXPECT_LT(e.seconds, 5.0);
      int expected = sender ? phase.sender_exit : phase.receiver_exit;
      bool last_bytes_may_drop = (way == Way::Reset || way == Way::PtyClosed) && !sender &&
                                 (std::string(phase.name) == "eof" || std::string(phase.name) == "fin");
      if (last_bytes_may_drop) {
        // A reset, or a pty's hang-up, may throw away the EOF or FIN still
        // on its way: then the batch did not end and the run failed.
        EXPECT_TRUE(e.program.exit_code == expected || e.program.exit_code == 1) << e.program.exit_code;
      } else {
        EXPECT_EQ(e.program.exit_code, expected) << e.peer.stderr_text << c.Log();
      }
      if (!sender && FileExistsAt(c.Received())) {
        std::string got = ReadFile(c.Received());
        std::string whole = Pattern(kSize);
        ASSERT_LE(got.size(), whole.size());
        EXPECT_TRUE(whole.compare(0, got.size(), got) == 0) << "no prefix";
        if (whole.compare(0, got.size(), got) != 0) tally.Lost();
        if (got == whole) tally.Verified();
        if (e.program.exit_code == 0 || faults::CountLines(c.Log(), "R ") > 0) {
          EXPECT_EQ(got.size(), whole.size());
        }
      }
      if (sender) {
        EXPECT_TRUE(ReadFile(c.work.path + "/CARRIER.BIN") == Pattern(kSize));
      } else {
        // A receiver's lost carrier is a failed transfer, not an abort.
        EXPECT_EQ(faults::CountLines(c.Log(), "E "), 0) << c.Log();
      }
    }
  }
}

}  // namespace

TEST(CarrierLoss, ThePeerClosesTheLine) { RunWay(Way::Close, {"start", "eof", "fin"}); }
TEST(CarrierLoss, ThePeerIsKilled) { RunWay(Way::Kill, {"data", "eof"}); }
TEST(CarrierLoss, TheConnectionIsReset) { RunWay(Way::Reset, {"start", "data"}); }
TEST(CarrierLoss, ThePtyIsClosed) { RunWay(Way::PtyClosed, {"data", "fin"}); }

// A receiver that stops reading with the line still up (frozen, or its
// network gone quiet): the sender's transmitter never empties. After one
// wait for it the line counts as dead for sending, so an interrupt still
// ends the run, with its log line.
TEST(CarrierLoss, AReceiverThatStopsReadingCannotHoldTheSender) {
  faults::Case tally;
  CarrierCase c(true);
  WriteFile(c.work.path + "/CARRIER.BIN", Pattern(2000000));
  Started program, peer;
  ASSERT_TRUE(StartWithPeer(c.Tarvex("socket"),
                            {BinaryDir() + "/hostile_peer", "--fd", "3", "--timeout", "60", "sink", "20000"},
                            program, peer));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  kill(program.pid, SIGINT);
  auto signalled = Clock::now();
  Result r = Await(program, 40);
  tally.Ended(r);
  double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  kill(peer.pid, SIGTERM);
  Await(peer, 5);
  EXPECT_FALSE(r.timed_out) << "the sender is held for good";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_LT(seconds, 20.0);
  EXPECT_EQ(faults::CountLines(c.Log(), "E "), 1) << c.Log();
}

// The long matrix: the same receiver, left to end on its own. With nothing
// more taken the sender runs out its answers' time-outs and fails the file.
TEST(CarrierLoss, AReceiverThatStopsReadingIsOutwaited) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  faults::Case tally;
  CarrierCase c(true);
  WriteFile(c.work.path + "/CARRIER.BIN", Pattern(2000000));
  Started program, peer;
  ASSERT_TRUE(StartWithPeer(c.Tarvex("socket"),
                            {BinaryDir() + "/hostile_peer", "--fd", "3", "--timeout", "400", "sink", "20000"},
                            program, peer));
  Result r = Await(program, 300);
  tally.Ended(r);
  kill(peer.pid, SIGTERM);
  Await(peer, 5);
  EXPECT_FALSE(r.timed_out) << "the sender is held for good";
  EXPECT_EQ(r.exit_code, 1);
}
