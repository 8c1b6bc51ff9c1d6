// Uploads and downloads through what users put between tarvex and a BBS:
// Debian's telnetd running a door on its pty, a door on tcpserver with the
// raw telnet socket, Debian's telnet client in a pty as the caller, and a
// path that drops XON (software flow control, a pty in cooked mode, a
// telnet client). Every file arrives whole and both ends give 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/line_socket.h"
#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/pty_pair.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;

constexpr const char* kTelnetd = "/usr/sbin/telnetd";
constexpr const char* kTcpserver = "/usr/bin/tcpserver";
constexpr const char* kTelnet = "/usr/bin/telnet";
constexpr char kXon = 0x11;

bool Installed(const char* path) { return access(path, X_OK) == 0; }

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Batch : faults::Batch {
  Batch() {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    // What these paths eat or turn: flow bytes, line ends, IAC, CAN.
    std::string awkward;
    for (int i = 0; i < 100; ++i) awkward += std::string("\x11\x13\r\n\r\0\xFF\xFF\x18\x91\x93\x8D", 12);
    Add("EVERY.BIN", every + awkward + every + e2e::RandomBytes(2000, 19));
    Add("ONE.TXT", "1");
  }
  Program Caller(bool upload, const std::string& line) const {
    Program p = upload ? Sender() : Receiver();
    p.line = line;
    return p;
  }
};

// A door as BBS software runs one: a script that runs tarvex in its
// directory with its whole environment written out (telnetd passes none
// on) and keeps its exit code, stderr and last screen in files.
class Door {
 public:
  // line goes into double quotes in the script, so it may hold $(tty);
  // redirect is added to the command line.
  Door(const std::string& dir, Program p, const std::string& line, const std::string& redirect)
      : script_(dir + "/door.sh"), status_(dir + "/door.status"), err_(dir + "/door.err"),
        dump_(dir + "/door.screen") {
    // The hang-up telnetd sends when the call ends must not stop the script
    // before it has kept the exit code.
    std::string text = "#!/bin/sh\ntrap : HUP\ncd '" + p.workdir + "' || exit 126\n";
    p.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    p.env["TSE"] = p.home;
    p.env["TARVEX_SCREEN"] = "none";
    p.env["TARVEX_SCREEN_DUMP"] = dump_;
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) p.env[name] = value;
    }
    for (const auto& [k, v] : p.env) text += "export " + k + "='" + v + "'\n";
    text += "export TARVEX_COM1=\"" + line + "\"\n'" + e2e::TarvexBinary() + "'";
    for (const std::string& a : p.args) text += " '" + a + "'";
    text += " " + redirect + " 2>'" + err_ + "'\n";
    text += "echo $? >'" + status_ + ".new' && mv '" + status_ + ".new' '" + status_ + "'\n";
    e2e::WriteFile(script_, text);
    chmod(script_.c_str(), 0755);
  }
  const std::string& Script() const { return script_; }
  // What the door left once it ended; exit code -1 when it did not in time.
  Result Await(int seconds) const {
    Result r;
    for (int i = 0; i < seconds * 20 && !e2e::FileExistsAt(status_); ++i) Pause(50);
    r.timed_out = !e2e::FileExistsAt(status_);
    if (!r.timed_out) r.exit_code = std::stoi(e2e::ReadFile(status_));
    r.stderr_text = e2e::ReadFile(err_);
    r.screen = e2e::ReadFile(dump_);
    return r;
  }

 private:
  std::string script_, status_, err_, dump_;
};

// tcpserver on a free port of 127.0.0.1, running a handler for each caller
// as inetd would (the socket on 0 and 1).
class Server {
 public:
  explicit Server(const std::vector<std::string>& handler) {
    std::string error;
    const int probe = platform::OpenTcpListener("127.0.0.1", 0, port_, error);
    if (probe < 0) return;
    close(probe);
    std::vector<std::string> argv = {kTcpserver, "-v", "-R", "-H", "-l", "localhost", "-c", "1",
                                     "127.0.0.1", std::to_string(port_)};
    argv.insert(argv.end(), handler.begin(), handler.end());
    started_ = e2e::StartCommand(argv, -1);
    for (int i = 0; i < 100 && !Listening(); ++i) Pause(50);
  }
  ~Server() {
    if (started_.pid > 0) {
      kill(started_.pid, SIGTERM);
      e2e::Await(started_, 5);
    }
  }
  bool Listening() const {
    return e2e::ReadFile(started_.err_path).find("status: 0/1") != std::string::npos;
  }
  std::string Log() const { return e2e::ReadFile(started_.err_path); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  e2e::Started started_;
};

// A program with a pty slave as its terminal: stdin, stdout, stderr and
// controlling terminal, as a user's shell runs it.
pid_t StartOnTerminal(const std::vector<std::string>& args, int slave) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    char term[] = "TERM=dumb";
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {term, path, nullptr};
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    Pause(50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}


// Reads what the terminal shows until text appears (bounded).
bool AwaitText(int master, const std::string& text, int ms) {
  std::string seen;
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < ms / 10; ++i) {
    char buffer[512];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<size_t>(got));
    if (seen.find(text) != std::string::npos) return true;
    Pause(10);
  }
  return false;
}

enum class Path { TelnetdDoorOnStdio, TelnetdDoorOnItsTty, DoorWithSocketFd, DoorWithSocketOnStdio,
                  TelnetClientCaller };

struct PathCase {
  const char* name;
  Path path;
  bool upload;  // the caller sends, the door receives
};

class BbsPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(BbsPath, EveryFileArrivesAndBothEndsGiveZero) {
  const PathCase& c = GetParam();
  const bool telnetd = c.path == Path::TelnetdDoorOnStdio || c.path == Path::TelnetdDoorOnItsTty;
  if (!Installed(kTcpserver)) GTEST_SKIP() << "needs tcpserver (Debian package ucspi-tcp)";
  if (telnetd && !Installed(kTelnetd)) GTEST_SKIP() << "needs telnetd (inetutils-telnetd)";
  if (telnetd && geteuid() != 0) GTEST_SKIP() << "telnetd runs its program only as root";
  if (c.path == Path::TelnetClientCaller && !Installed(kTelnet)) {
    GTEST_SKIP() << "needs the telnet client (Debian package telnet)";
  }
  Batch batch;
  e2e::TempDir door_dir("tarvex_door");
  const Program door_program = c.upload ? batch.Receiver() : batch.Sender();
  std::unique_ptr<Door> door;
  std::vector<std::string> handler;
  switch (c.path) {
    case Path::TelnetdDoorOnStdio:
      door = std::make_unique<Door>(door_dir.path, door_program, "stdio", "");
      handler = {kTelnetd, "-h", "-E", door->Script()};
      break;
    case Path::TelnetdDoorOnItsTty:
      door = std::make_unique<Door>(door_dir.path, door_program, "tty:$(tty),nomodem", "");
      handler = {kTelnetd, "-h", "-E", door->Script()};
      break;
    case Path::DoorWithSocketFd:
    case Path::TelnetClientCaller:
      // BBS software handing the socket over as a numbered descriptor.
      door = std::make_unique<Door>(door_dir.path, door_program, "fd:3,telnet",
                                    "3<&0 </dev/null >/dev/null");
      handler = {door->Script()};
      break;
    case Path::DoorWithSocketOnStdio:
      door = std::make_unique<Door>(door_dir.path, door_program, "stdio,telnet", "");
      handler = {door->Script()};
      break;
  }
  Server server(handler);
  ASSERT_TRUE(server.Listening()) << server.Log();

  Result caller;
  if (c.path == Path::TelnetClientCaller) {
    // telnet -8 -E in the user's terminal; tarvex on a second pty, which a
    // terminal program would hand the protocol as its serial port.
    Pty terminal(false), line(true);
    const pid_t telnet = StartOnTerminal(
        {kTelnet, "-8", "-E", "127.0.0.1", std::to_string(server.Port())}, terminal.slave);
    EXPECT_TRUE(AwaitText(terminal.master, "Connected", 10000)) << "telnet did not connect";
    wired::Relay relay(terminal.TakeMaster(), line.TakeMaster());
    wired::Child child =
        wired::Start(batch.Caller(c.upload, "tty:" + line.Path() + ",nomodem"), wired::Wiring{});
    caller = wired::Finish(child, 60);
    relay.Stop();
    // The door asked the client not to echo: the caller's own frames (FILE
    // from a sender, RPOS from a receiver) never come back to it.
    const std::string own = c.upload ? std::string("*\x18Y\x04", 4) : std::string("**\x18Z09", 6);
    EXPECT_EQ(relay.FromA().find(own), std::string::npos) << "the telnet client echoed";
    kill(telnet, SIGTERM);
    Reap(telnet);
  } else {
    wired::Child child =
        wired::Start(batch.Caller(c.upload, "tcp:" + server.Address() + ",telnet,wait=10"),
                     wired::Wiring{});
    caller = wired::Finish(child, 60);
  }
  const Result at_door = door->Await(20);
  EXPECT_EQ(caller.exit_code, 0) << caller.screen;
  EXPECT_EQ(at_door.exit_code, 0) << at_door.screen << server.Log();
  EXPECT_EQ(caller.stderr_text, "");
  EXPECT_EQ(at_door.stderr_text, "");
  batch.ExpectAllArrived();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BbsPath,
    ::testing::Values(PathCase{"UploadToATelnetdDoorOnStdio", Path::TelnetdDoorOnStdio, true},
                      PathCase{"DownloadFromATelnetdDoorOnStdio", Path::TelnetdDoorOnStdio, false},
                      PathCase{"UploadToATelnetdDoorOnItsTty", Path::TelnetdDoorOnItsTty, true},
                      PathCase{"DownloadFromATelnetdDoorOnItsTty", Path::TelnetdDoorOnItsTty, false},
                      PathCase{"UploadToADoorWithTheSocketFd", Path::DoorWithSocketFd, true},
                      PathCase{"DownloadFromADoorWithTheSocketFd", Path::DoorWithSocketFd, false},
                      PathCase{"UploadToADoorWithTheSocketOnStdio", Path::DoorWithSocketOnStdio, true},
                      PathCase{"DownloadFromADoorWithTheSocketOnStdio", Path::DoorWithSocketOnStdio,
                               false},
                      PathCase{"UploadThroughTheTelnetClient", Path::TelnetClientCaller, true},
                      PathCase{"DownloadThroughTheTelnetClient", Path::TelnetClientCaller, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a path that drops XON

struct DropCase {
  const char* name;
  bool toward_receiver;
};

class XonDropped : public ::testing::TestWithParam<DropCase> {};

TEST_P(XonDropped, EveryFileArrivesAndBothEndsGiveZero) {
  const DropCase& c = GetParam();
  Batch batch;
  int to_sender[2], to_receiver[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_sender), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_receiver), 0);
  wired::Wiring ws, wr;
  ws.fd3 = to_sender[1];
  wr.fd3 = to_receiver[1];
  Program sender = batch.Sender(), receiver = batch.Receiver();
  sender.line = receiver.line = "socket";
  wired::Child rchild = wired::Start(receiver, wr);
  wired::Child schild = wired::Start(sender, ws);
  close(to_sender[1]);
  close(to_receiver[1]);
  const wired::Relay::Filter drop = [](const std::string& bytes) {
    std::string kept;
    for (char b : bytes) {
      if (b != kXon) kept += b;
    }
    return kept;
  };
  // A is the sender's side, B the receiver's.
  wired::Relay relay(to_sender[0], to_receiver[0], c.toward_receiver ? drop : nullptr,
                     c.toward_receiver ? nullptr : drop);
  Result rs = wired::Finish(schild, 60);
  Result rr = wired::Finish(rchild, 20);
  relay.Stop();
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  batch.ExpectAllArrived();
  // The hex headers' XON really went out, and was lost.
  const std::string from = c.toward_receiver ? relay.FromA() : relay.FromB();
  EXPECT_NE(from.find(kXon), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Ways, XonDropped,
                         ::testing::Values(DropCase{"TowardTheReceiver", true},
                                           DropCase{"TowardTheSender", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a serial line starts clean

// An earlier session left a cancel in the pty's input before the receiver
// opened it as its serial port: it is not read, and the batch that follows
// arrives.
TEST(TtyHeldInput, ACancelLeftInTheDeviceIsNotRead) {
  Batch batch;
  Pty pty(true);
  std::string cancel = std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0');
  ASSERT_EQ(write(pty.master, cancel.data(), cancel.size()), static_cast<ssize_t>(cancel.size()));
  pollfd held{pty.slave, POLLIN, 0};
  ASSERT_EQ(poll(&held, 1, 2000), 1);
  Program receiver = batch.Receiver(), sender = batch.Sender();
  receiver.line = "tty:" + pty.Path() + ",nomodem";
  sender.line = "socket";
  wired::Child rchild = wired::Start(receiver, wired::Wiring{});
  wired::Wiring on_master;
  on_master.fd3 = pty.TakeMaster();
  wired::Child schild = wired::Start(sender, on_master);
  close(on_master.fd3);
  Result rs = wired::Finish(schild, 60);
  Result rr = wired::Finish(rchild, 20);
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  batch.ExpectAllArrived();
}

}  // namespace
