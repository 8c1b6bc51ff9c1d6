// ESC at a real terminal while the program waits: tmux runs tarvex in an
// 80 x 25 pane, its line a TCP connection to a silent peer in this test that
// records what arrives. ESC must end a sender and a receiver waiting for
// their peer (the peer gets the cancel sequence, the log its "E " line, the
// exit code is 1) and a listen: wait for a caller. Skipped without tmux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/tmux_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// One caller taken on a loopback port; every byte it sends is kept.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener_, 1) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Waits up to seconds for a run of twelve CAN bytes.
  bool WaitForCancel(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (Received().find(std::string(12, '\x18')) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void Serve() {
    int fd = -1;
    while (!stop_) {
      pollfd p{fd < 0 ? listener_ : fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (fd < 0) {
        fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char buffer[512];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

class EscapeTmux : public tmux_test::TmuxSession {
 protected:
  EscapeTmux() : TmuxSession("escape", "/tmp/tarvex_escape_tmux_XXXXXX", 20) {}
  void PrepareHome() override {
    home.WriteConfig("1");
    e2e::WriteFile(dir + "/A.TXT", e2e::RandomBytes(2000, 5));
  }
  std::string Shell() const override {
    return "'env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + dir + " TSE=" + home.dir.path +
           " TRLOG=" + dir + "/trlog PS1=$ sh'";
  }
  void Run(const std::string& line, const std::string& command) {
    Line("cd " + dir + " && TARVEX_COM1=" + line + " " + TARVEX_BINARY_DIR + "/tarvex " + command +
         "; echo RC=$?");
  }
  // ESC once the program shows it waits; the time until the peer has the
  // cancel sequence.
  void EscapeEndsTheWait(const std::string& waiting_text, const std::string& command) {
    SilentPeer peer;
    ASSERT_GT(peer.Port(), 0);
    Run("tcp:127.0.0.1:" + std::to_string(peer.Port()), command);
    ASSERT_TRUE(WaitFor(waiting_text)) << Pane();
    // Well into the wait: a header was sent and nothing came back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string before = peer.Received();
    Keys("Escape");
    // Built to act within a second; the bound is generous for a loaded machine.
    EXPECT_TRUE(peer.WaitForCancel(3.0)) << e2e::ReadFile(dir + "/trlog") << Pane();
    EXPECT_EQ(before.find(std::string(12, '\x18')), std::string::npos);
    ASSERT_TRUE(WaitFor("RC=")) << Pane();
    EXPECT_NE(Pane().find("RC=1"), std::string::npos) << Pane();
    const std::string log = e2e::ReadFile(dir + "/trlog");
    EXPECT_EQ(log.rfind("E ", 0), 0u) << log;
  }

  e2e::Home home;
};

TEST_F(EscapeTmux, EscapeEndsASenderWaitingForItsReceiver) {
  EscapeEndsTheWait("Outbound Sync state", "S -P1 -B38400 A.TXT");
}

TEST_F(EscapeTmux, EscapeEndsAReceiverWaitingForItsSender) {
  EscapeEndsTheWait("Wait for Inbound Sync state", "R -P1 -B38400 " + dir + "/");
}

// A loopback port that nobody listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

TEST_F(EscapeTmux, EscapeEndsAListenWaitForACaller) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Run("listen:127.0.0.1:" + std::to_string(port) + ",wait=60", "R -P1 -B38400 " + dir + "/");
  ASSERT_TRUE(WaitFor("for a caller on")) << Pane();
  const auto pressed = Clock::now();
  Keys("Escape");
  ASSERT_TRUE(WaitFor("RC=")) << Pane();
  // The closing boxes take their own second or two.
  EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(8));
  const std::string pane = Pane();
  EXPECT_NE(pane.find("RC=1"), std::string::npos) << pane;
  EXPECT_NE(pane.find("ESC pressed while waiting"), std::string::npos) << pane;
  EXPECT_NE(pane.find(" Host Line Error "), std::string::npos) << pane;
}

}  // namespace
