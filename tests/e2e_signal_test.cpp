// Signals to a real tarvex during the handshake and in the middle of a file,
// as sender and as receiver, with a scripted peer on the other end of the
// line that records what it gets: SIGINT, SIGTERM and SIGHUP act as ESC (the
// cancel sequence to the peer, an "E " line, EXITCODE.INF, error level 1); a
// broken-off file stays resumable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <thread>

#include "support/e2e.h"
#include "support/fault_rule.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::string CancelSequence() { return std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0'); }

// The bytes the peer's slow-offer sends: a-z over and over.
std::string Pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

constexpr size_t kFileSize = 150000;

long SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

struct Outcome {
  Result program, peer;
  std::string record, log, info;
  double seconds_to_end = 0;  // from the signal
};

struct SignalCase {
  Home home;
  TempDir work{"tarvex_signal"};
  bool sender;
  bool mid_file;
  std::string record;

  SignalCase(bool as_sender, bool in_file) : sender(as_sender), mid_file(in_file) {
    home.WriteConfig("1");
    record = work.path + "/peer.record";
    mkdir((work.path + "/in").c_str(), 0755);
    if (sender) WriteFile(work.path + "/SLOW.BIN", Pattern(kFileSize));
  }

  Program Tarvex() const {
    Program p;
    p.args = sender ? std::vector<std::string>{"S", "-P1", "-B115200", "SLOW.BIN"}
                    : std::vector<std::string>{"R", "-P1", "-B115200", work.path + "/in/"};
    p.workdir = work.path;
    p.home = home.Path();
    p.env["TRLOG"] = home.Path() + "transfer.log";
    p.line = "socket";
    return p;
  }

  std::vector<std::string> Peer() const {
    std::vector<std::string> argv = {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", record,
                                     "--timeout", "40"};
    if (!mid_file) {
      argv.push_back("silent");
    } else if (sender) {
      argv.insert(argv.end(), {"--read-rate", "30000", "sink"});
    } else {
      argv.insert(argv.end(), {"slow-offer", "SLOW.BIN", std::to_string(kFileSize), "30000"});
    }
    return argv;
  }

  std::string Partial() const { return work.path + "/in/SLOW.BIN"; }

  Outcome Run(int sig) {
    Outcome o;
    Started program, peer;
    if (!StartWithPeer(Tarvex(), Peer(), program, peer)) return o;
    // The handshake: both ends are waiting for the other. In the file: the
    // receiver holds some of it, or the sender has been streaming a while.
    auto start = Clock::now();
    for (;;) {
      double waited = std::chrono::duration<double>(Clock::now() - start).count();
      if (!mid_file && waited > 1.5) break;
      if (mid_file && sender && waited > 2.5) break;
      if (mid_file && !sender && SizeOf(Partial()) >= 20000) break;
      if (waited > 20) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(program.pid, sig);
    auto signalled = Clock::now();
    o.program = Await(program, 30);
    o.seconds_to_end = std::chrono::duration<double>(Clock::now() - signalled).count();
    o.peer = Await(peer, 10);
    o.record = ReadFile(record);
    o.log = ReadFile(home.Path() + "transfer.log");
    o.info = ReadFile(home.Path() + "EXITCODE.INF");
    return o;
  }
};

struct Sig {
  int number;
  const char* name;
};
const Sig kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

void CheckEnding(const Outcome& o) {
  EXPECT_FALSE(o.program.timed_out) << "tarvex did not end";
  EXPECT_FALSE(HasCrashReport(o.program.stderr_text)) << o.program.stderr_text;
  EXPECT_EQ(o.program.exit_code, 1) << o.peer.stderr_text;
  // The abort's own pause is 2 s; a quiet line's wait does not delay it.
  EXPECT_LT(o.seconds_to_end, 5.0);
  EXPECT_NE(o.info.find("ExitCode  = 1"), std::string::npos) << o.info;
}

// The "Bytes...:" figure of the status window in a screen dump, -1 without one.
long ScreenBytes(const std::string& screen) {
  const size_t at = screen.find("Bytes...:");
  return at == std::string::npos ? -1 : std::atol(screen.c_str() + at + 9);
}

bool SawCancel(const Outcome& o) { return o.record.find(CancelSequence()) != std::string::npos; }

// A receiver's broken-off file is a first part of the sender's; a real
// sender with the whole file then completes it.
void ExpectResumable(SignalCase& c, faults::Case& tally) {
  std::string part = ReadFile(c.Partial());
  std::string whole = Pattern(kFileSize);
  ASSERT_LT(part.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, part.size(), part) == 0) << "the partial file is no prefix";
  Home sender_home;
  sender_home.WriteConfig("1");
  TempDir outbox{"tarvex_signal_out"};
  WriteFile(outbox.path + "/SLOW.BIN", whole);
  Program s;
  s.args = {"S", "-P1", "-B115200", "SLOW.BIN"};
  s.workdir = outbox.path;
  s.home = sender_home.Path();
  Program r = c.Tarvex();
  Result rs, rr;
  RunPair(s, r, rs, rr, 60);
  EXPECT_EQ(rs.exit_code, 0);
  EXPECT_EQ(rr.exit_code, 0);
  EXPECT_TRUE(ReadFile(c.Partial()) == whole);
  if (ReadFile(c.Partial()) == whole) tally.Verified();
  EXPECT_EQ(faults::CountLines(ReadFile(c.home.Path() + "transfer.log"), "V "), 1);
}

// The suite sends the signals named (the long matrix all three).
void RunSide(bool sender, bool mid_file, std::initializer_list<int> signals) {
  for (const Sig& s : kSignals) {
    bool wanted = faults::LongMatrix();
    for (int n : signals) wanted = wanted || n == s.number;
    if (!wanted) continue;
    SCOPED_TRACE(s.name);
    faults::Case tally;
    SignalCase c(sender, mid_file);
    Outcome o = c.Run(s.number);
    tally.Ended(o.program);
    CheckEnding(o);
    // As ESC: the abort's bell and cancel sequence, and its log line. A
    // hang-up signal is a request to end like the others; the line is still
    // up, so it is no lost carrier.
    EXPECT_TRUE(SawCancel(o)) << o.peer.stderr_text;
    EXPECT_EQ(faults::CountLines(o.log, "E "), 1) << o.log;
    if (sender) {
      EXPECT_TRUE(ReadFile(c.work.path + "/SLOW.BIN") == Pattern(kFileSize));
    }
    if (!sender && mid_file) {
      // Whichever way it ended, the file holds what the window counted.
      EXPECT_EQ(SizeOf(c.Partial()), ScreenBytes(o.program.screen)) << o.program.screen;
      ExpectResumable(c, tally);
    }
  }
}

}  // namespace

TEST(Signals, ASenderInTheHandshake) { RunSide(true, false, {SIGINT, SIGHUP}); }
TEST(Signals, ASenderMidFile) { RunSide(true, true, {SIGTERM, SIGHUP}); }
TEST(Signals, AReceiverInTheHandshake) { RunSide(false, false, {SIGTERM, SIGHUP}); }
TEST(Signals, AReceiverMidFile) { RunSide(false, true, {SIGINT, SIGHUP}); }

namespace {

struct Modes {
  termios tio{};
  winsize size{};
  bool operator==(const Modes& o) const {
    return tio.c_iflag == o.tio.c_iflag && tio.c_oflag == o.tio.c_oflag &&
           tio.c_cflag == o.tio.c_cflag && tio.c_lflag == o.tio.c_lflag &&
           std::memcmp(tio.c_cc, o.tio.c_cc, sizeof tio.c_cc) == 0 &&
           cfgetispeed(&tio) == cfgetispeed(&o.tio) && cfgetospeed(&tio) == cfgetospeed(&o.tio) &&
           size.ws_row == o.size.ws_row && size.ws_col == o.size.ws_col;
  }
};

Modes ModesOf(int fd) {
  Modes m;
  tcgetattr(fd, &m.tio);
  ioctl(fd, TIOCGWINSZ, &m.size);
  return m;
}

std::string Describe(const Modes& m) {
  char text[160];
  std::snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o", m.tio.c_iflag, m.tio.c_oflag,
                m.tio.c_cflag, m.tio.c_lflag);
  return text;
}

// tarvex with a terminal of its own (a pty, its controlling terminal, the
// screen drawn on it) and its line on another pty's slave by path, as a
// serial device; the test holds both masters and drains them.
struct OnTerminal {
  Home home;
  TempDir work{"tarvex_term"};
  int term_master = -1, term_slave = -1, line_master = -1, line_slave = -1;
  std::string line_path;
  pid_t pid = -1;

  OnTerminal() {
    home.WriteConfig("1");
    winsize size{25, 80, 0, 0};
    openpty(&term_master, &term_slave, nullptr, nullptr, &size);
    openpty(&line_master, &line_slave, nullptr, nullptr, nullptr);
    line_path = ttyname(line_slave);
    for (int fd : {term_master, line_master}) fcntl(fd, F_SETFL, O_NONBLOCK);
    mkdir((work.path + "/in").c_str(), 0755);
  }
  ~OnTerminal() {
    for (int fd : {term_master, term_slave, line_master, line_slave})
      if (fd >= 0) close(fd);
  }

  void Start() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm", "TARVEX_SCREEN=tty",
                                    "TSE=" + home.Path(), "TARVEX_COM1=tty:" + line_path,
                                    "TRLOG=" + home.Path() + "transfer.log"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TZ"})
      if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    std::vector<std::string> args = {TarvexBinary(), "R", "-P1", "-B115200", work.path + "/in/"};
    pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(term_slave, TIOCSCTTY, 0);
      dup2(term_slave, 0);
      dup2(term_slave, 1);
      dup2(term_slave, 2);
      for (int fd = 3; fd < 256; ++fd) close(fd);
      if (chdir(work.path.c_str()) != 0) _exit(126);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  // Drains both masters for a while, or until the program ended; returns
  // its wait status, or -1 while it runs.
  std::string screen, line;
  int Drain(double seconds, bool drain_line = true) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (Clock::now() < until) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(term_master, buffer, sizeof buffer)) > 0) screen.append(buffer, static_cast<size_t>(n));
      while (drain_line && (n = read(line_master, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<size_t>(n));
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  int Kill() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
      return status;
    }
    return -1;
  }
};

}  // namespace

// After a signal or a crash in the handshake, the user's terminal and the
// tty line have the modes they had before the run; SIGINT, SIGTERM and
// SIGHUP still send the cancel sequence down the line.
TEST(Signals, TheTerminalAndTheTtyLineArePutBack) {
  const Sig kAll[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                      {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}};
  for (const Sig& s : kAll) {
    SCOPED_TRACE(s.name);
    faults::Case tally;
    OnTerminal t;
    Modes term_before = ModesOf(t.term_slave);
    Modes line_before = ModesOf(t.line_slave);
    t.Start();
    t.Drain(1.5);
    ASSERT_GT(t.pid, 0) << t.screen;
    EXPECT_NE(t.line.find('*'), std::string::npos) << "no RINIT on the line";
    EXPECT_FALSE(ModesOf(t.term_slave) == term_before) << "the terminal was never put in raw mode";
    EXPECT_FALSE(ModesOf(t.line_slave) == line_before) << "the line was never put in raw mode";
    kill(t.pid, s.number);
    int status = t.Drain(10);
    if (status == -1) {
      ADD_FAILURE() << "tarvex did not end";
      t.Kill();
      continue;
    }
    bool crash = s.number == SIGSEGV || s.number == SIGABRT;
    if (crash) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == s.number) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    }
    if (!crash) {
      EXPECT_NE(t.line.find(CancelSequence()), std::string::npos);
    }
    EXPECT_TRUE(ModesOf(t.term_slave) == term_before)
        << Describe(ModesOf(t.term_slave)) << " was " << Describe(term_before);
    EXPECT_TRUE(ModesOf(t.line_slave) == line_before)
        << Describe(ModesOf(t.line_slave)) << " was " << Describe(line_before);
    EXPECT_EQ(t.screen.find("AddressSanitizer"), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("runtime error"), std::string::npos) << t.screen;
  }
}
