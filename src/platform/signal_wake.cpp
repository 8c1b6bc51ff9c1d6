// The self-pipe that turns a signal into a wake-up of the idle wait.
#include "platform/signal_wake.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/machine.h"

namespace platform {
namespace {

volatile int g_write_fd = -1;

// Keeps clear of 0, 1 and 2, which a door's line may be given on later.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

class SignalSource : public PollSource {
 public:
  int read_fd = -1;
  int PollFd() const override { return read_fd; }
  short PollEvents() const override { return POLLIN; }
  void Polled(short revents) override {
    if (!(revents & POLLIN)) return;
    char drain[64];
    while (read(read_fd, drain, sizeof drain) > 0) {
    }
  }
};

SignalSource g_source;

}  // namespace

void ArmSignalWake() {
  if (g_source.read_fd >= 0) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // signals then wait for the deadline
  const int read_fd = AboveStdio(fds[0]);
  const int write_fd = AboveStdio(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
    return;
  }
  g_source.read_fd = read_fd;
  g_write_fd = write_fd;
  AddPollSource(&g_source);
}

void WakeFromSignal() {
  const int fd = g_write_fd;
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  // A full pipe already wakes the next wait.
  [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
  errno = saved;
}

}  // namespace platform
