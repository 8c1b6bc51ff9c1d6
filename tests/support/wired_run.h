// Running a real tarvex the way a terminal program or BBS software starts a
// protocol driver: its descriptors 0 to 3 and its controlling terminal as the
// test wires them; and a relay that joins two such lines while it records
// every byte each way.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/e2e.h"

namespace wired {

// What the program's 0, 1, 2 and 3 are (-1: /dev/null for 0, files that the
// result reads for 1 and 2, nothing for 3), and the terminal that becomes
// its controlling terminal (-1: none). The descriptors stay the caller's.
struct Wiring {
  int in = -1;
  int out = -1;
  int err = -1;
  int fd3 = -1;
  int controlling = -1;
};

using Child = e2e::Started;

// Program::line becomes TARVEX_COM1 ("socket": fd:3); Program::env is added
// last and replaces the defaults (TARVEX_SCREEN=none, TARVEX_SCREEN_DUMP).
Child Start(const e2e::Program& program, const Wiring& wiring);
// Waits up to timeout_seconds (then kills it) and collects what it left.
e2e::Result Finish(Child& child, int timeout_seconds);

// Joins descriptors a and b (taken over; closed at the end), recording what
// each way carried. Once one side ends (EOF, EIO, an error), what it sent is
// delivered and both are closed, as a cut cable. A filter may change the
// bytes of a direction on their way (it gets them as they come).
class Relay {
 public:
  using Filter = std::function<std::string(const std::string& bytes)>;
  Relay(int a, int b, Filter a_to_b = nullptr, Filter b_to_a = nullptr);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Ends it now (both closed) and waits for the thread.
  void Stop();
  bool Ended() const { return ended_; }
  // What came from a (before a_to_b), and from b.
  std::string FromA();
  std::string FromB();

 private:
  void Run();
  int fd_[2];
  Filter filter_[2];
  std::string from_[2];
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Splits what one program put on the line into frames. True when every byte
// belongs to a good header or subpacket, or to the start bytes "AR";
// otherwise why names the first stray or broken one.
bool OnlyProtocolBytes(const std::string& wire, std::string& why);

// Reads whatever arrives on fd (taken over) until the Drain goes: the
// screen a program draws on its terminal (a pty master, read on through
// the EIO it gives while no one has its slave open).
class Drain {
 public:
  explicit Drain(int fd);
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  std::string Text();

 private:
  int fd_;
  std::string text_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wired
