#include "platform/line_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/line_socket.h"
#include "platform/line_tty.h"

namespace platform {

namespace {

// stdin and stdout are one socket (a caller that handed over one
// connection), not two that merely are sockets.
bool OneSocket() {
  struct stat in {}, out {};
  return fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 && S_ISSOCK(in.st_mode) &&
         in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

std::unique_ptr<FdLine> OpenStdioLine(std::string& error) {
  const FdKind in = KindOfFd(STDIN_FILENO);
  if (in == FdKind::Closed || KindOfFd(STDOUT_FILENO) == FdKind::Closed) {
    error = "stdio: stdin or stdout is not open";
    return nullptr;
  }
  // A small socket buffer keeps little in flight, as on every socket line.
  if (in == FdKind::Socket) TuneSocket(STDIN_FILENO);
  if (KindOfFd(STDOUT_FILENO) == FdKind::Socket) TuneSocket(STDOUT_FILENO);
  // One socket is one descriptor to the line, as with fd:N: the machine's
  // wait then watches it for output as well as input. Read on 0 and written
  // on 1, a sender whose writes the kernel refused could not wait for room
  // and slept a millisecond at a time, with twice the processor and system
  // calls of fd:N.
  const int out = OneSocket() ? STDIN_FILENO : STDOUT_FILENO;
  std::unique_ptr<FdLine> line;
  if (in == FdKind::Tty) {
    line = std::make_unique<TtyLine>(STDIN_FILENO, STDOUT_FILENO, FdOwnership::Stdio, "stdio");
  } else {
    line = std::make_unique<FdLine>(STDIN_FILENO, out, FdOwnership::Stdio, "stdio");
  }
  if (!line->Prepare(error)) return nullptr;
  return line;
}

bool StdioIsControllingTerminal() {
  if (!isatty(STDIN_FILENO)) return false;
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  // A process without a controlling terminal cannot open /dev/tty, so the answer is no.
  if (tty < 0) return false;
  struct stat own {}, in {};
  const bool same = fstat(tty, &own) == 0 && fstat(STDIN_FILENO, &in) == 0 &&
                    own.st_rdev == in.st_rdev;
  close(tty);
  return same;
}

}  // namespace platform
