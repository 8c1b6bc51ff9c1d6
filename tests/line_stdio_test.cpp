// The line on stdin and stdout, in a child process whose 0 and 1 are two
// pipes, one socket, or a pseudo-terminal: it echoes what it gets, changed,
// and ends when the far end goes away. Nothing but those bytes may come out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/line_stdio.h"
#include "support/line_drive.h"

namespace {

using namespace platform;

constexpr size_t kBytes = 3000;

std::string Changed(const std::string& in) {
  std::string out = in;
  for (char& c : out) c = static_cast<char>(c ^ 0x5A);
  return out;
}

// In the child, with 0 and 1 set up; a byte on ready says the line is open.
// It ends when the far end hangs up, or after the echo when told so. Exit
// codes name what went wrong.
[[noreturn]] void EchoOnStdio(int ready, bool until_hangup) {
  std::string error;
  std::unique_ptr<FdLine> line = OpenStdioLine(error);
  if (!line) _exit(10);
  if (line->Describe() != "stdio") _exit(11);
  if (write(ready, "R", 1) != 1) _exit(16);
  const std::string got = line_test::ReceiveFor(*line, kBytes, 5000);
  if (got.size() != kBytes) { fprintf(stderr, "child got %zu\n", got.size()); _exit(12); }
  if (!line_test::TransmitAll(*line, Changed(got), 5000)) _exit(13);
  if (until_hangup && !line_test::WaitCarrierLoss(*line, 5000)) _exit(14);
  line->Restore();
  if ((fcntl(0, F_GETFL) & O_NONBLOCK) || (fcntl(1, F_GETFL) & O_NONBLOCK)) _exit(15);
  _exit(0);
}

pid_t StartChild(int in, int out, int close_a, int close_b, bool until_hangup = true) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    if (close_a > 1) close(close_a);
    if (close_b > 1) close(close_b);
    close(ready[0]);
    EchoOnStdio(ready[1], until_hangup);
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "the child did not open its line";
  close(ready[0]);
  return pid;
}

int ExitCodeOf(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StdioLine, OverTwoPipes) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = StartChild(to_child[0], from_child[1], to_child[1], from_child[0]);
  close(to_child[0]);
  close(from_child[1]);
  const std::string data = line_test::Pattern(kBytes, 7);
  ASSERT_TRUE(line_test::WriteFd(to_child[1], data, 5000));
  EXPECT_TRUE(line_test::ReadFd(from_child[0], kBytes, 5000) == Changed(data));
  close(to_child[1]);  // the far end hangs up
  EXPECT_EQ(ExitCodeOf(pid), 0);
  EXPECT_EQ(line_test::ReadFd(from_child[0], 1, 1000), "");  // nothing more on stdout
  close(from_child[0]);
}

TEST(StdioLine, OverOneSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid = StartChild(sv[1], sv[1], sv[1], sv[0]);
  close(sv[1]);
  const std::string data = line_test::Pattern(kBytes, 8);
  ASSERT_TRUE(line_test::WriteFd(sv[0], data, 5000));
  EXPECT_TRUE(line_test::ReadFd(sv[0], kBytes, 5000) == Changed(data));
  shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(ExitCodeOf(pid), 0);
  EXPECT_EQ(line_test::ReadFd(sv[0], 1, 1000), "");
  close(sv[0]);
}

// A caller's one socket on 0 and 1 is waited on as fd:N is: once a fast
// line's far end stops taking and the kernel refuses more, the wait
// watches that socket for room as well as for input, so the sender wakes
// as soon as it may write, not at its next deadline.
// A sender the kernel holds back wakes when there is room to write: on one
// socket its descriptor is watched for it, on two pipes (an SSH door) its
// stdout beside stdin, whose capacity is then the in-flight bound.
TEST(StdioLine, AWaitWatchesForRoomToWriteOnOneSocketAndOnTwoPipes) {
  for (const bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "two pipes" : "one socket");
    int sv[2], in[2], out[2], fast[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(fast), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipes ? in[0] : sv[1], 0);
      dup2(pipes ? out[1] : sv[1], 1);
      for (int fd : {sv[0], sv[1], in[0], in[1], out[0], out[1], fast[0]}) close(fd);
      std::string error;
      std::unique_ptr<FdLine> line = OpenStdioLine(error);
      if (!line) _exit(10);
      const std::string block = line_test::Pattern(4096, 3);
      const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!line->PacedByHost() && std::chrono::steady_clock::now() < give_up) {
        line->Transmit(bytes, block.size());
        line->Flush();
      }
      if (!line->PacedByHost() || write(fast[1], "F", 1) != 1) _exit(11);
      // Held: it takes nothing and keeps what the kernel would not.
      bool held = false;
      for (int i = 0; i < 10000 && !held; ++i) {
        held = line->Transmit(bytes, block.size()) == 0 && line->Queued() > 0;
        if (!held) line->Flush();
      }
      if (!held) _exit(12);
      if (line->PollFd() != 0) _exit(13);
      const short events = line->PollEvents();
      if (!pipes) _exit((events & POLLOUT) && (events & POLLIN) ? 0 : 14);
      if (!(events & POLLIN) || line->PollFdOut() != 1) _exit(15);
      _exit(fcntl(1, F_GETPIPE_SZ) <= 16384 ? 0 : 16);
    }
    for (int fd : {sv[1], in[0], out[1], fast[1]}) close(fd);
    // The far end takes everything until the line is fast, then nothing.
    const int far = pipes ? out[0] : sv[0];
    char sink[65536];
    for (;;) {
      pollfd p[2] = {{far, POLLIN, 0}, {fast[0], POLLIN, 0}};
      if (poll(p, 2, 5000) <= 0 || p[1].revents != 0) break;
      if (read(far, sink, sizeof sink) <= 0) break;
    }
    EXPECT_EQ(ExitCodeOf(pid), 0);
    for (int fd : {sv[0], in[1], out[0], fast[0]}) close(fd);
  }
}

TEST(StdioLine, OnAPseudoTerminalInRawModeAndPutBackAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const pid_t pid = StartChild(slave, slave, master, -1, false);
  // Every byte value, also those a cooked terminal turns into signals, line
  // edits, newlines or flow control, and no echo.
  const std::string data = line_test::Pattern(kBytes, 9);
  ASSERT_TRUE(line_test::WriteFd(master, data, 5000));
  EXPECT_TRUE(line_test::ReadFd(master, kBytes, 5000) == Changed(data));
  EXPECT_EQ(ExitCodeOf(pid), 0);
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(master);
  close(slave);
}

TEST(StdioLine, NotTheControllingTerminalWhenStdinIsAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[0], 0);
    _exit(StdioIsControllingTerminal() ? 1 : 0);
  }
  EXPECT_EQ(ExitCodeOf(pid), 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
