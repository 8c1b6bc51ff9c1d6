/*
 * Starts tarvex with chosen descriptors and carries, records and checks what passes over its line.
 * Start prepares environment and arguments, forks, and wires the child before the exec; Finish
 * collects the result. Relay and Drain each own their descriptors and run a thread, with a mutex
 * around the recorded text because the test may read it meanwhile. OnlyProtocolBytes judges such a
 * recording frame by frame.
 */
#include "support/wired_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "support/frame_reader.h"

namespace wired {
namespace {

// Made on first use and shared by the runs of this process; g_counter keeps their files apart as
// w1.out, w2.out and so on.
e2e::TempDir& Scratch() {
  static e2e::TempDir scratch("tarvex_wired");
  return scratch;
}

int g_counter = 0;

// Moves a descriptor out of the way of 0 to 3 before they are set.
int Lift(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD, 100); }

void Place(int fd, int target) {
  if (fd < 0) return;
  dup2(fd, target);
  // dup2 does nothing when fd already is target, so a close-on-exec flag would survive it and the
  // exec would close the descriptor.
  fcntl(target, F_SETFD, 0);
}

}  // namespace

Child Start(const e2e::Program& p, const Wiring& w) {
  Child c;
  const std::string base = Scratch().path + "/w" + std::to_string(++g_counter);
  c.out_path = base + ".out";
  c.err_path = base + ".err";
  c.dump_path = base + ".screen";
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TARVEX_SCREEN", "none"},
      {"TARVEX_SCREEN_DUMP", c.dump_path},
  };
  // Taken over from the test's own environment if set there; the child inherits no other variable
  // by itself.
  for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env[name] = value;
  }
  if (!p.home.empty()) env["TSE"] = p.home;
  if (p.line == "socket") {
    env["TARVEX_COM1"] = "fd:3";
  } else if (!p.line.empty()) {
    env["TARVEX_COM1"] = p.line;
  }
  for (const auto& [k, v] : p.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> args = {e2e::TarvexBinary()};
  args.insert(args.end(), p.args.begin(), p.args.end());

  c.pid = fork();
  if (c.pid == 0) {
    // A new session has no controlling terminal, and its leader may take one with TIOCSCTTY. The
    // exit codes 125, 126 and 127 tell a failed terminal, directory and exec apart.
    setsid();
    if (w.controlling >= 0 && ioctl(w.controlling, TIOCSCTTY, 0) != 0) _exit(125);
    if (!p.workdir.empty() && chdir(p.workdir.c_str()) != 0) _exit(126);
    // All four are copied to 100 or above before one is placed. With in = 1 and out = 0, placing
    // in first would overwrite the descriptor that out still needs.
    int in = Lift(w.in), out = Lift(w.out), err = Lift(w.err), fd3 = Lift(w.fd3);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    if (out < 0) out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Place(in, 0);
    Place(out, 1);
    Place(err, 2);
    if (fd3 >= 0) {
      Place(fd3, 3);
    } else {
      close(3);
    }
    // This drops the lifted copies and what the test had open. An inherited far end of the line
    // would otherwise stay open in the child after the test closed its own.
    for (int fd = 4; fd < 1024; ++fd) close(fd);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return c;
}

e2e::Result Finish(Child& c, int timeout_seconds) { return e2e::Await(c, timeout_seconds); }

// ---- relay

Relay::Relay(int a, int b, Filter a_to_b, Filter b_to_a) : fd_{a, b}, filter_{a_to_b, b_to_a} {
  // Non-blocking, so that a side that does not read cannot stall the other direction. The flag
  // belongs to the open file description, so duplicates of the descriptor share it.
  for (int fd : fd_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // poll skips negative descriptors, so without a pipe the thread still sees stop_ at its 100 ms
  // time-out.
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() { Stop(); }

// May be called again: the thread is then no longer joinable and the pipe ends are -1. The pipe is
// closed after the join because Run polls it until then.
void Relay::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

std::string Relay::FromA() {
  std::lock_guard<std::mutex> lock(mutex_);
  return from_[0];
}

std::string Relay::FromB() {
  std::lock_guard<std::mutex> lock(mutex_);
  return from_[1];
}

void Relay::Run() {
  e2e::QuietBrokenPipesInThisThread();
  std::string pending[2];  // on the way to the other side
  bool open[2] = {true, true};
  char buffer[8192];
  while (!stop_ && open[0] && open[1]) {
    pollfd p[3];
    for (int i = 0; i < 2; ++i) {
      // POLLOUT is asked for just while bytes wait for this side. A writable descriptor would
      // otherwise end each poll at once and keep the loop spinning.
      p[i] = pollfd{fd_[i], static_cast<short>(POLLIN | (pending[1 - i].empty() ? 0 : POLLOUT)), 0};
    }
    p[2] = pollfd{wake_[0], POLLIN, 0};
    if (poll(p, 3, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && open[0] && open[1]; ++i) {
      // A hang-up can leave bytes unread, so it leads to a read as well; the side counts as closed
      // once read reports the end or an error.
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(fd_[i], buffer, sizeof buffer);
        if (got > 0) {
          const std::string bytes(buffer, static_cast<size_t>(got));
          {
            std::lock_guard<std::mutex> lock(mutex_);
            from_[i] += bytes;
          }
          // The filter runs after the lock is released, so a slow one does not hold up FromA or
          // FromB.
          pending[i] += filter_[i] ? filter_[i](bytes) : bytes;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          open[i] = false;  // EOF, or EIO from a pty master
        }
      }
      const int to = 1 - i;
      if (!pending[i].empty()) {
        const ssize_t put = write(fd_[to], pending[i].data(), pending[i].size());
        if (put > 0) {
          pending[i].erase(0, static_cast<size_t>(put));
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
          open[to] = false;
        }
      }
    }
  }
  // What a closing side sent still reaches the other, briefly.
  for (int i = 0; i < 2; ++i) {
    const int to = 1 - i;
    // A receiver that takes nothing costs at most about 200 * 1 ms = 0.2 s for each direction;
    // what is left then is dropped.
    for (int tries = 0; !pending[i].empty() && tries < 200; ++tries) {
      const ssize_t put = write(fd_[to], pending[i].data(), pending[i].size());
      if (put > 0) {
        pending[i].erase(0, static_cast<size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        usleep(1000);
      }
    }
  }
  for (int fd : fd_) close(fd);
  // Set after both closes, so a true Ended() means the descriptors are gone.
  ended_ = true;
}

// ---- the protocol on the wire

bool OnlyProtocolBytes(const std::string& wire, std::string& why) {
  peer::FrameReader reader;
  reader.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  peer::Frame frame;
  size_t taken = 0;
  while (reader.Next(frame)) {
    // Each start byte is judged by its neighbour in wire: in "AR" at offset 0, the 'A' looks ahead
    // to offset 1 and the 'R' back to offset 0. Either one alone is a stray.
    const bool start_bytes =
        frame.kind == peer::FrameKind::Raw &&
        ((frame.data[0] == 'A' && frame.offset + 1 < wire.size() && wire[frame.offset + 1] == 'R') ||
         (frame.data[0] == 'R' && frame.offset > 0 && wire[frame.offset - 1] == 'A'));
    if ((frame.kind == peer::FrameKind::Raw && !start_bytes) || !frame.good) {
      why = frame.Describe() + " at offset " + std::to_string(frame.offset);
      return false;
    }
    taken = frame.offset + frame.length;
  }
  // Bytes of an unfinished frame come out of no Next call. If 100 bytes were fed and the last
  // frame ended at 90, the message names the last 10. An empty wire passes.
  if (taken != wire.size()) {
    why = "the last " + std::to_string(wire.size() - taken) + " bytes end inside a frame";
    return false;
  }
  return true;
}

// ---- drain

Drain::Drain(int fd) : fd_(fd) {
  thread_ = std::thread([this] {
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The time-out lets the thread look at stop_ on a silent line, so the destructor waits about
      // 50 ms there.
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        usleep(2000);  // a pty master reads EIO while no one has its slave open
      }
    }
  });
}

Drain::~Drain() {
  stop_ = true;
  // Joined before the close, so the thread cannot poll a descriptor number that has been given to
  // something else.
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

std::string Drain::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

}  // namespace wired
