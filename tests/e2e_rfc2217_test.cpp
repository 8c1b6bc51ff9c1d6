// A network serial port (tcp:...,rfc2217) end to end. With Debian's ser2net
// in telnet(rfc2217) mode on one end of a pty pair and the receiver on the
// other, the remote port runs at the program's rate while the batch goes
// through. A scripted access server shows on the wire what a pty cannot:
// the receiver's RTS going down and up around its disk writes, the break
// and the hang-up at the end, and a notified DCD low ending the run as
// carrier loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/line_socket.h"
#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;

// Telnet's command bytes, and in COM the option number of COM-PORT-OPTION. A data byte equal to
// IAC has to travel doubled, which both the parser and the relay below depend on.
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, COM = 44;
const char kSer2net[] = "/usr/sbin/ser2net";
const char kSocat[] = "/usr/bin/socat";

// Two files chosen for what a telnet line must escape: one holds every byte value eight times
// over, the other opens with 4000 bytes of 0xFF, each of them doubled on the wire. Together they
// come to 186048 bytes.
struct Batch : faults::Batch {
  explicit Batch(const std::vector<std::string>& receiver_config = {})
      : faults::Batch(receiver_config) {
    std::string every;
    for (int round = 0; round < 8; ++round) {
      for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    }
    Add("EVERY.BIN", every + e2e::RandomBytes(120000, 21));
    Add("IACS.BIN", std::string(4000, '\xFF') + e2e::RandomBytes(60000, 22));
  }
};

// Runs command through the shell and gives back its standard output without trailing newlines and
// spaces, so stty's "57600\n" compares equal to "57600". If the pipe can't be opened the result is
// empty.
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Binds a listener to port 0 so that the system picks a number, then closes it for ser2net to bind
// in turn. The caller takes 0 as failure.
uint16_t FreePort() {
  uint16_t port = 0;
  std::string error;
  const int fd = platform::OpenTcpListener("127.0.0.1", 0, port, error);
  if (fd >= 0) close(fd);
  return port;
}

void Stop(e2e::Started& started) {
  // A pid of 0 or -1 would make kill signal the test's own process group or every process it may
  // reach.
  if (started.pid > 0) kill(started.pid, SIGTERM);
  e2e::Await(started, 5);
}

// ser2net in telnet(rfc2217) mode on one end of a pty pair; the other end
// is for a program as a plain serial port. A pty has no modem lines:
// ser2net reports them all low.
struct Ser2net {
  e2e::TempDir dir{"tarvex_ser2net"};
  std::string remote = dir.path + "/remote", local = dir.path + "/local";
  uint16_t port = FreePort();
  e2e::Started socat, server;
  bool up = false;

  Ser2net() {
    socat = e2e::StartCommand(
        {kSocat, "pty,raw,echo=0,link=" + remote, "pty,raw,echo=0,link=" + local}, -1);
    for (int i = 0; i < 500 && (!e2e::FileExistsAt(remote) || !e2e::FileExistsAt(local)); ++i) {
      usleep(10000);
    }
    if (!e2e::FileExistsAt(remote) || !e2e::FileExistsAt(local) || port == 0) return;
    const std::string config = dir.path + "/ser2net.yaml";
    e2e::WriteFile(config, "connection: &remote\n"
                           "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port) + "\n"
                           "  connector: serialdev," + remote + ",9600n81,local\n");
    server = e2e::StartCommand({kSer2net, "-n", "-c", config, "-d"}, -1);
    up = true;
  }
  ~Ser2net() {
    Stop(server);
    Stop(socat);
  }
  std::string Line(const std::string& options) const {
    return "tcp:127.0.0.1:" + std::to_string(port) + ",rfc2217" + options;
  }
};

bool HaveSer2net() { return access(kSer2net, X_OK) == 0 && access(kSocat, X_OK) == 0; }

TEST(Ser2net, TheRemotePortRunsAtTheProgramsRateAndTheBatchArrives) {
  if (!HaveSer2net()) GTEST_SKIP() << "ser2net and socat are needed (.ci/run installs them)";
  Ser2net s2n;
  ASSERT_TRUE(s2n.up);

  Batch batch;
  Program sender = batch.Sender({"*.BIN"}, "57600");
  sender.line = s2n.Line(",nomodem,wait=20");
  Program receiver = batch.Receiver("57600");
  receiver.line = "tty:" + s2n.local;
  wired::Child rchild = wired::Start(receiver, wired::Wiring{});
  wired::Child schild = wired::Start(sender, wired::Wiring{});
  // The remote port's speed as stty reads it while the batch goes through.
  bool saw_rate = false;
  for (int i = 0; i < 3000 && !saw_rate && !batch.AllWhole(); ++i) {
    saw_rate = Output("stty -F " + s2n.remote + " speed 2>/dev/null") == "57600";
    if (!saw_rate) usleep(5000);
  }
  Result rs = wired::Finish(schild, 90);
  Result rr = wired::Finish(rchild, 20);
  EXPECT_TRUE(saw_rate) << "the remote port never ran at 57600";
  EXPECT_EQ(rs.exit_code, 0) << rs.screen << rs.stderr_text;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen << rr.stderr_text;
  batch.ExpectAllArrived();
}

// Without nomodem, a remote port whose lines were never up is waited for
// (wait=) and then named with the fix, as a serial port of our own is.
TEST(Ser2net, ARemotePortWithoutModemLinesNamesTheFix) {
  if (!HaveSer2net()) GTEST_SKIP() << "ser2net and socat are needed (.ci/run installs them)";
  Ser2net s2n;
  ASSERT_TRUE(s2n.up);
  Batch batch;
  Program sender = batch.Sender({"*.BIN"}, "57600");
  sender.line = s2n.Line(",wait=2");
  const auto start = std::chrono::steady_clock::now();
  Result rs = e2e::RunOne(sender, 30);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(rs.exit_code, 1) << rs.screen;
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_NE(rs.stderr_text.find("waiting 2 s for the remote port's DCD and CTS (three-wire cable: add ,nomodem)"),
            std::string::npos)
      << rs.stderr_text;
  EXPECT_NE(rs.stderr_text.find("the remote port reports no carrier (DCD low) and CTS low after 2 s: is "
                                "the other side running? A three-wire cable needs ,nomodem"),
            std::string::npos)
      << rs.stderr_text;
}

// rfc2217 against a port that speaks no telnet at all: the server never
// answers, which is said; the run goes on until the far end hangs up.
TEST(RawPort, AServerThatNeverAnswersIsNamed) {
  uint16_t port = 0;
  std::string error;
  const int listener = platform::OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  Batch batch;
  Program sender = batch.Sender({"*.BIN"}, "57600");
  sender.line = "tcp:127.0.0.1:" + std::to_string(port) + ",rfc2217,wait=10";
  wired::Child child = wired::Start(sender, wired::Wiring{});
  std::string peer;
  const int raw = platform::AcceptOneCaller(listener, 10000, peer, error);
  close(listener);
  ASSERT_GE(raw, 0) << error;
  // What a raw port would do with the bytes: nothing. Then it hangs up.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  close(raw);
  Result rs = wired::Finish(child, 30);
  EXPECT_EQ(rs.exit_code, 1) << rs.screen;
  EXPECT_NE(rs.stderr_text.find("TARVEX_COM1: no answer from the server to RFC 2217 (COM-PORT-OPTION) in 3 s"),
            std::string::npos)
      << rs.stderr_text;
}

// The access server's side: telnet from the program (t) decoded, its data
// relayed to a plain program (p) and back; every COM-PORT-OPTION command
// recorded, WILL COM-PORT-OPTION answered with DO. notify_after: once that
// many bytes went to the program, NOTIFY-MODEMSTATE with DCD low follows.
class ComPortServer {
 public:
  // Takes over both descriptors: Run closes them. They are made non-blocking so that a full buffer
  // on one side can't stall the relay in the other direction.
  ComPortServer(int t, int p, size_t notify_after)
      : fd_{t, p}, notify_after_(notify_after) {
    for (int fd : fd_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread uses the members, so it has to be joined before they go. Run sees stop_ after at
  // most one 20 ms poll timeout.
  ~ComPortServer() {
    stop_ = true;
    thread_.join();
  }
  // Gives the relay up to 10 s to end by itself when a side closes, so that the last commands are
  // still recorded, and only then tells it to stop.
  void Wait() {
    for (int i = 0; i < 2000 && !ended_; ++i) usleep(5000);
    stop_ = true;
  }
  // Each command as its code and value, e.g. {5, 13}: SET-CONTROL RTS off.
  std::vector<std::vector<uint8_t>> Commands() {
    // Copied under the mutex, because Wait doesn't join and the thread may still be appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  // Kept between calls of Feed, since a read may end in the middle of a telnet sequence.
  enum class In { Data, Iac, Verb, Sub, SubIac } state_ = In::Data;

  void Feed(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = static_cast<uint8_t>(bytes[i]);
      switch (state_) {
        case In::Data:
          if (b == IAC) state_ = In::Iac;
          else to_p_ += static_cast<char>(b);
          break;
        case In::Iac:
          // Two-byte commands end here and are dropped. Only a doubled IAC (one data byte 255),
          // the four verbs 251 to 254, which have an option byte still to come, and SB do more.
          state_ = In::Data;
          if (b == IAC) to_p_ += static_cast<char>(IAC);
          if (b >= WILL && b <= 254) {
            verb_ = b;
            state_ = In::Verb;
          }
          if (b == SB) {
            sub_.clear();
            state_ = In::Sub;
          }
          break;
        case In::Verb:
          if (verb_ == WILL && b == COM) to_t_ += {char(IAC), char(DO), char(COM)};
          state_ = In::Data;
          break;
        case In::Sub:
          if (b == IAC) state_ = In::SubIac;
          else sub_.push_back(b);
          break;
        case In::SubIac:
          // A doubled IAC inside a subnegotiation is one value byte. FF FA 2C 0B FF FF FF F0 thus
          // leaves 2C 0B FF in sub_, recorded as {11, 255} without the option number.
          if (b == IAC) {
            sub_.push_back(IAC);
            state_ = In::Sub;
          } else {
            state_ = In::Data;
            if (sub_.size() >= 2 && sub_[0] == COM) {
              std::lock_guard<std::mutex> lock(mutex_);
              commands_.emplace_back(sub_.begin() + 1, sub_.end());
            }
          }
          break;
      }
    }
  }

  void Run() {
    // Put relies on a write to a closed peer coming back as an error; a SIGPIPE would by default
    // end the whole test process.
    e2e::QuietBrokenPipesInThisThread();
    char buffer[8192];
    bool open = true;
    while (!stop_ && open) {
      pollfd p[2];
      // POLLOUT is asked for only while bytes are waiting; otherwise a writable socket would wake
      // poll at once in every round.
      p[0] = pollfd{fd_[0], static_cast<short>(POLLIN | (to_t_.empty() ? 0 : POLLOUT)), 0};
      p[1] = pollfd{fd_[1], static_cast<short>(POLLIN | (to_p_.empty() ? 0 : POLLOUT)), 0};
      poll(p, 2, 20);
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = read(fd_[i], buffer, sizeof buffer);
        // End of file or a real error on either side ends the relay for both, but Put still runs
        // once more below for what is pending.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) open = false;
        if (got <= 0) continue;
        if (i == 0) {
          Feed(buffer, static_cast<size_t>(got));
          continue;
        }
        for (ssize_t k = 0; k < got; ++k) {
          to_t_ += buffer[k];
          if (static_cast<uint8_t>(buffer[k]) == IAC) to_t_ += buffer[k];
        }
        // Counts the sender's bytes before doubling. The notice is queued behind the data that
        // reached the threshold, and goes out once.
        relayed_ += static_cast<size_t>(got);
        if (notify_after_ > 0 && !notified_ && relayed_ >= notify_after_) {
          // In the state byte 0x30 the carrier bit 0x80 is clear while CTS and DSR stay set, so
          // the run can't end for want of those two.
          to_t_ += {char(IAC), char(SB), char(COM), char(107), char(0x30), char(IAC), char(SE)};
          notified_ = true;
        }
      }
      Put(fd_[0], to_t_, open);
      Put(fd_[1], to_p_, open);
    }
    // Closing both ends is what shows each program that its line is gone; ended_ follows, so Wait
    // returns after the hang-up.
    for (int fd : fd_) close(fd);
    ended_ = true;
  }

  // Writes what the descriptor accepts now and keeps the rest in out for the next round. A full
  // buffer is no error; any other failure but an interrupt clears open.
  static void Put(int fd, std::string& out, bool& open) {
    if (out.empty()) return;
    const ssize_t put = write(fd, out.data(), out.size());
    if (put > 0) out.erase(0, static_cast<size_t>(put));
    else if (put < 0 && errno != EAGAIN && errno != EINTR) open = false;
  }

  // Index 0 is the telnet side, index 1 the plain one.
  int fd_[2];
  size_t notify_after_;
  size_t relayed_ = 0;
  bool notified_ = false;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  // Bytes waiting for each side. Only the relay thread touches them; commands_ is shared with the
  // test and so needs mutex_.
  std::string to_t_, to_p_;
  std::vector<std::vector<uint8_t>> commands_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// Where command first occurs in commands at or after from; npos if not.
size_t Find(const std::vector<std::vector<uint8_t>>& commands, const std::vector<uint8_t>& command,
            size_t from = 0) {
  for (size_t i = from; i < commands.size(); ++i) {
    if (commands[i] == command) return i;
  }
  return std::string::npos;
}

struct ServerRun {
  Result sender, receiver;
  std::vector<std::vector<uint8_t>> commands;
};

// The receiver calls the server with rfc2217; the sender has a plain socket.
void RunThroughServer(Batch& batch, size_t notify_after, ServerRun& out) {
  // The listener is up before the receiver starts, so its call finds a port to connect to.
  uint16_t port = 0;
  std::string error;
  const int listener = platform::OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  int plain[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
  Program sender = batch.Sender({"*.BIN"}, "57600");
  sender.line = "socket";
  Program receiver = batch.Receiver("57600");
  receiver.line = "tcp:127.0.0.1:" + std::to_string(port) + ",rfc2217,wait=10";
  wired::Wiring ws;
  ws.fd3 = plain[1];
  wired::Child rchild = wired::Start(receiver, wired::Wiring{});
  wired::Child schild = wired::Start(sender, ws);
  // The test's own copy must go, or plain[0] would never read end of file after the sender exits.
  close(plain[1]);
  std::string peer;
  const int t = platform::AcceptOneCaller(listener, 10000, peer, error);
  close(listener);
  ASSERT_GE(t, 0) << error;
  ComPortServer server(t, plain[0], notify_after);
  out.sender = wired::Finish(schild, 60);
  out.receiver = wired::Finish(rchild, 20);
  // Commands are read after both programs have ended and the relay has drained, so that those sent
  // at the hang-up are included.
  server.Wait();
  out.commands = server.Commands();
}

TEST(ComPortServer, RtsAroundDiskWritesThenBreakAndHangUpReachTheRemotePort) {
  Batch batch({"DTR_OFF=1"});
  ServerRun run;
  RunThroughServer(batch, 0, run);
  EXPECT_EQ(run.sender.exit_code, 0) << run.sender.screen;
  EXPECT_EQ(run.receiver.exit_code, 0) << run.receiver.screen;
  batch.ExpectAllArrived();
  const auto& c = run.commands;
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0], (std::vector<uint8_t>{11, 0xFF}));  // every modem line asked for
  EXPECT_NE(Find(c, {5, 2}), std::string::npos);      // no flow control on the server
  // The rate is four bytes, highest first: 0xE1 is 225, and 225 times 256 is 57600.
  EXPECT_NE(Find(c, {1, 0, 0, 0xE1, 0x00}), std::string::npos);  // 57600
  const std::vector<uint8_t> format[] = {{2, 8}, {3, 1}, {4, 1}};
  for (const auto& f : format) EXPECT_NE(Find(c, f), std::string::npos);
  // Each search from here on starts at an earlier match, which checks the order and not just the
  // presence: DTR on, RTS off, RTS on again, and after RTS off break on, break off, DTR off.
  const size_t dtr_on = Find(c, {5, 9});
  ASSERT_NE(dtr_on, std::string::npos);
  const size_t rts_off = Find(c, {5, 13}, dtr_on);
  ASSERT_NE(rts_off, std::string::npos) << "RTS never went down for a disk write";
  EXPECT_NE(Find(c, {5, 12}, rts_off), std::string::npos) << "RTS never came back";
  const size_t break_on = Find(c, {5, 6}, rts_off);
  ASSERT_NE(break_on, std::string::npos) << "no break at the end";
  const size_t break_off = Find(c, {5, 7}, break_on);
  ASSERT_NE(break_off, std::string::npos);
  EXPECT_NE(Find(c, {5, 10}, break_off), std::string::npos) << "DTR not dropped at the end";
}

TEST(ComPortServer, ANotifiedDcdLowIsCarrierLoss) {
  Batch batch;
  ServerRun run;
  // 20000 relayed bytes are only a small part of the batch's 186048, so the carrier drops while
  // files are still under way and the batch can't be whole.
  RunThroughServer(batch, 20000, run);
  EXPECT_EQ(run.receiver.exit_code, 1) << run.receiver.screen;
  EXPECT_EQ(run.sender.exit_code, 1) << run.sender.screen;
  EXPECT_FALSE(batch.AllWhole());
}

}  // namespace
