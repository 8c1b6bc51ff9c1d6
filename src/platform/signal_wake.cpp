// The self-pipe that turns a signal into a wake-up of the idle wait.
#include "platform/signal_wake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int g_read_fd = -1;
volatile int g_write_fd = -1;

// Keeps clear of 0, 1 and 2, which a door's line may be given on later.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

}  // namespace

void ArmSignalWake() {
  if (g_read_fd >= 0) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // signals then wait for the deadline
  const int read_fd = AboveStdio(fds[0]);
  const int write_fd = AboveStdio(fds[1]);
  if (read_fd < 0 || write_fd < 0) {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
    return;
  }
  g_read_fd = read_fd;
  g_write_fd = write_fd;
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

int SignalWakeFd() { return g_read_fd; }

void TakeSignalWakes() {
  char drain[64];
  while (g_read_fd >= 0 && read(g_read_fd, drain, sizeof drain) > 0) {
  }
}

}  // namespace platform
