// A sender whose remote serial port holds its output (CTS low, or a
// flow-control suspend) mid-file: a signal still ends it within seconds,
// and a server that then closes the connection is a lost carrier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/line_socket.h"
#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/wired_run.h"

namespace {

constexpr uint8_t IAC = 255, SB = 250, SE = 240, DO = 253, COM = 44;
constexpr size_t kHoldAfter = 20000;  // bytes of the file before the port holds

enum class Hold { CtsLow, Suspend };

// The access server: takes the program's telnet stream apart, passes its
// data on to the receiver and the receiver's back (IAC doubled). After
// kHoldAfter bytes it tells the program its port holds output and reads
// nothing more from it; with close_after_ms it then closes the connection.
class HoldingServer {
 public:
  HoldingServer(int t, int p, Hold hold, int close_after_ms)
      : t_(t), p_(p), hold_(hold), close_after_ms_(close_after_ms) {
    for (int fd : {t_, p_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
  }
  bool Held() const { return held_; }

 private:
  void Run() {
    e2e::QuietBrokenPipesInThisThread();
    std::string to_t = {char(IAC), char(DO), char(COM)}, to_p;
    auto held_at = std::chrono::steady_clock::now();
    bool t_open = true;
    char buffer[8192];
    while (!stop_) {
      pollfd p[2] = {{t_open && !held_ ? t_ : -1, POLLIN, 0}, {p_, POLLIN, 0}};
      poll(p, 2, 20);
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(t_, buffer, sizeof buffer);
        if (got == 0) t_open = false;
        for (ssize_t i = 0; i < got; ++i) Decode(static_cast<uint8_t>(buffer[i]), to_p);
        relayed_ += got > 0 ? static_cast<size_t>(got) : 0;
      }
      if (p[1].revents & POLLIN) {
        const ssize_t got = read(p_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < got; ++i) {
          to_t += buffer[i];
          if (static_cast<uint8_t>(buffer[i]) == IAC) to_t += buffer[i];
        }
      }
      if (!held_ && relayed_ >= kHoldAfter) {
        // NOTIFY-MODEMSTATE with DCD and DSR up, CTS down; or SUSPEND.
        if (hold_ == Hold::CtsLow) to_t += {char(IAC), char(SB), char(COM), char(107), char(0xA0)};
        else to_t += {char(IAC), char(SB), char(COM), char(108)};
        to_t += {char(IAC), char(SE)};
        held_ = true;
        held_at = std::chrono::steady_clock::now();
      }
      if (t_open && !to_t.empty()) {
        const ssize_t put = write(t_, to_t.data(), to_t.size());
        if (put > 0) to_t.erase(0, static_cast<size_t>(put));
      }
      if (!to_p.empty()) {
        const ssize_t put = write(p_, to_p.data(), to_p.size());
        if (put > 0) to_p.erase(0, static_cast<size_t>(put));
      }
      if (held_ && t_open && close_after_ms_ >= 0 &&
          std::chrono::steady_clock::now() - held_at > std::chrono::milliseconds(close_after_ms_)) {
        close(t_);
        t_open = false;
      }
    }
    if (t_open) close(t_);
    close(p_);
  }

  void Decode(uint8_t b, std::string& out) {
    switch (state_) {
      case 0:
        if (b == IAC) state_ = 1;
        else out += static_cast<char>(b);
        break;
      case 1:
        state_ = b == SB ? 3 : b >= 251 ? 2 : 0;
        if (b == IAC) out += static_cast<char>(IAC);
        break;
      case 2:
        state_ = 0;
        break;
      case 3:
        if (b == IAC) state_ = 4;
        break;
      default:
        state_ = b == SE ? 0 : 3;
    }
  }

  int t_, p_;
  Hold hold_;
  int close_after_ms_;
  int state_ = 0;
  size_t relayed_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Case {
  const char* name;
  Hold hold;
  int signal;          // sent 2 s after the hold; 0: none
  int close_after_ms;  // the server closes then; -1: never
  int bound_seconds;   // the sender ends within this of the signal or close
};

class HeldLine : public ::testing::TestWithParam<Case> {};

TEST_P(HeldLine, TheSenderEndsWithOneWithinItsBound) {
  const Case& c = GetParam();
  faults::Batch batch;
  batch.Add("HELD.BIN", e2e::RandomBytes(400000, 5));
  uint16_t port = 0;
  std::string error;
  const int listener = platform::OpenTcpListener("127.0.0.1", 0, port, error);
  ASSERT_GE(listener, 0) << error;
  int plain[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
  e2e::Program sender = batch.Sender({"*.BIN"}, "57600");
  sender.line = "tcp:127.0.0.1:" + std::to_string(port) + ",rfc2217,wait=10";
  e2e::Program receiver = batch.Receiver("57600");
  receiver.line = "socket";
  wired::Wiring wr;
  wr.fd3 = plain[1];
  wired::Child rchild = wired::Start(receiver, wr);
  wired::Child schild = wired::Start(sender, wired::Wiring{});
  close(plain[1]);
  std::string peer;
  const int t = platform::AcceptOneCaller(listener, 10000, peer, error);
  close(listener);
  ASSERT_GE(t, 0) << error;
  HoldingServer server(t, plain[0], c.hold, c.close_after_ms);
  for (int i = 0; i < 3000 && !server.Held(); ++i) usleep(10000);
  ASSERT_TRUE(server.Held()) << "the file never reached the hold";
  usleep(2000000);
  if (c.signal != 0) kill(schild.pid, c.signal);
  const auto from = std::chrono::steady_clock::now();
  const e2e::Result s = wired::Finish(schild, c.bound_seconds + 10);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  EXPECT_EQ(s.exit_code, 1) << s.screen << s.stderr_text;
  EXPECT_LT(took, c.bound_seconds) << s.screen << s.stderr_text;
  kill(rchild.pid, SIGTERM);
  wired::Finish(rchild, 10);
}

// The close comes 2 s after the hold, as the signal does.
const Case kCases[] = {
    {"CtsLowSigterm", Hold::CtsLow, SIGTERM, -1, 8},
    {"CtsLowSighup", Hold::CtsLow, SIGHUP, -1, 8},
    {"SuspendSigterm", Hold::Suspend, SIGTERM, -1, 8},
    {"SuspendSigint", Hold::Suspend, SIGINT, -1, 8},
    {"CtsLowThenClosed", Hold::CtsLow, 0, 2000, 10},
    {"SuspendThenClosed", Hold::Suspend, 0, 2000, 10},
};

INSTANTIATE_TEST_SUITE_P(RemotePort, HeldLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
