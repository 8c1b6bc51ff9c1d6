/*
 * Builds the line on descriptors 0 and 1: both must be open, a socket on either is tuned, and the
 * line is returned only once Prepare has succeeded.
 */
#include "platform/line_stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/line_socket.h"
#include "platform/line_tty.h"

namespace platform {

std::unique_ptr<FdLine> OpenStdioLine(std::string& error) {
  const FdKind in = KindOfFd(STDIN_FILENO);
  if (in == FdKind::Closed || KindOfFd(STDOUT_FILENO) == FdKind::Closed) {
    error = "stdio: stdin or stdout is not open";
    return nullptr;
  }
  // A small socket buffer keeps little in flight, as on every socket line.
  if (in == FdKind::Socket) TuneSocket(STDIN_FILENO);
  if (KindOfFd(STDOUT_FILENO) == FdKind::Socket) TuneSocket(STDOUT_FILENO);
  std::unique_ptr<FdLine> line;
  // Only stdin decides the kind of line: a pipe on stdin with a terminal on stdout still gets the
  // plain FdLine.
  if (in == FdKind::Tty) {
    line = std::make_unique<TtyLine>(STDIN_FILENO, STDOUT_FILENO, FdOwnership::Stdio, "stdio");
  } else {
    line = std::make_unique<FdLine>(STDIN_FILENO, STDOUT_FILENO, FdOwnership::Stdio, "stdio");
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
