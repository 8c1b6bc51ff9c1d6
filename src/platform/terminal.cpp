#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos.h"

extern char** environ;

namespace platform {
namespace {

// What the signal handlers may touch: plain values only, and the saved
// modes once g_modes_saved (behind a fence) says they are whole.
volatile sig_atomic_t g_fd = -1;
volatile sig_atomic_t g_modes_saved = 0;
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_alternate = 0;
struct termios g_saved_modes;

struct TerminalState {
  bool owned = false;       // we opened fd and close it
  bool handlers = false;    // our signal handlers are installed
  int fixed_rows = 0;       // tests give the size
  int fixed_columns = 0;
  bool restore_registered = false;
};
TerminalState g_state;

constexpr char kResetLook[] = "\x1b[0m\x1b[?25h";
constexpr char kEnterAlternate[] = "\x1b[?1049h";
constexpr char kLeaveAlternate[] = "\x1b[?1049l";

void WriteRaw(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void ApplyRawModes(int fd) {
  struct termios raw = g_saved_modes;
  // Keys one by one, no echo, no flow control or CR translation; ISIG stays on
  // so Ctrl-C and Ctrl-Z keep their usual meaning.
  raw.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &raw);
}

// Async-signal-safe: runs from crashes and fatal signals too.
void RestoreModesNow() {
  int fd = g_fd;
  if (fd < 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  WriteRaw(fd, kResetLook, sizeof kResetLook - 1);
  if (g_alternate) WriteRaw(fd, kLeaveAlternate, sizeof kLeaveAlternate - 1);
  if (g_modes_saved) tcsetattr(fd, TCSANOW, &g_saved_modes);
}

void RestoreForSignal() {
  int fd = g_fd;
  if (fd < 0) return;
  RestoreModesNow();
  WriteRaw(fd, "\r\n", 2);
}

void OnResize(int) { g_resized = 1; }

void OnStop(int sig) {
  int saved_errno = errno;
  RestoreModesNow();
  // Stop for real with the terminal as the shell expects it, then take it
  // back when continued.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
  int fd = g_fd;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (fd >= 0 && g_modes_saved) ApplyRawModes(fd);
  if (fd >= 0 && g_alternate) WriteRaw(fd, kEnterAlternate, sizeof kEnterAlternate - 1);
  g_resized = 1;
  errno = saved_errno;
}

void OnContinue(int) {
  int saved_errno = errno;
  int fd = g_fd;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (fd >= 0 && g_modes_saved) ApplyRawModes(fd);
  g_resized = 1;
  errno = saved_errno;
}

void InstallHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = OnResize;
  sigaction(SIGWINCH, &sa, nullptr);
  sa.sa_handler = OnStop;
  sigaction(SIGTSTP, &sa, nullptr);
  sa.sa_handler = OnContinue;
  sigaction(SIGCONT, &sa, nullptr);
  g_state.handlers = true;
}

void RemoveHandlers() {
  if (!g_state.handlers) return;
  signal(SIGWINCH, SIG_DFL);
  signal(SIGTSTP, SIG_DFL);
  signal(SIGCONT, SIG_DFL);
  g_state.handlers = false;
}

// The device behind the controlling terminal: /dev/tty itself names no
// device, so look at a standard descriptor that is it, or ask the kernel.
bool ControllingDevice(dev_t& device) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (isatty(fd) && tcgetsid(fd) == getsid(0) && fstat(fd, &st) == 0) {
      device = st.st_rdev;
      return true;
    }
  }
  int proc = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (proc < 0) return false;
  char buffer[1024];
  ssize_t n = read(proc, buffer, sizeof buffer - 1);
  close(proc);
  if (n <= 0) return false;
  buffer[n] = 0;
  const char* p = strrchr(buffer, ')');
  if (!p) return false;
  // After the command: state, ppid, pgrp, session, tty_nr.
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  unsigned tty_nr = 0;
  if (sscanf(p + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &tty_nr) != 5) return false;
  if (tty_nr == 0) return false;
  device = makedev((tty_nr >> 8) & 0xFFF, (tty_nr & 0xFF) | ((tty_nr >> 12) & 0xFFF00));
  return true;
}

bool TerminalDevice(int fd, dev_t& device) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  device = st.st_rdev;
  if (device == makedev(5, 0)) return ControllingDevice(device);
  return true;
}

bool FdIsDevice(int fd, dev_t terminal) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  dev_t device = st.st_rdev;
  if (device == makedev(5, 0) && !ControllingDevice(device)) return false;
  return device == terminal;
}

// A binding's line without its options ("stdio,nomodem" is stdio).
// Its kind is read without regard to case, as the binding's parser does.
std::string LineOfBinding(const std::string& value) {
  std::string line = value.substr(0, value.find(','));
  const size_t kind_end = std::min(line.find(':'), line.size());
  for (size_t i = 0; i < kind_end; ++i) {
    line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  return line;
}

// True when a host line named in the environment is this very terminal: then
// the screen would write into the line, so the run stays headless.
bool TerminalCarriesLine(int fd) {
  dev_t terminal = 0;
  if (!TerminalDevice(fd, terminal)) return false;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item = *entry;
    if (item.rfind("TARVEX_COM", 0) != 0 && item.rfind("TARVEX_PORT_", 0) != 0) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string value = LineOfBinding(item.substr(eq + 1));
    if (value == "stdio") {
      if (FdIsDevice(0, terminal) || FdIsDevice(1, terminal)) return true;
    } else if (value.rfind("fd:", 0) == 0) {
      int n = atoi(value.c_str() + 3);
      if (n >= 0 && FdIsDevice(n, terminal)) return true;
    } else if (value.rfind("tty:", 0) == 0) {
      struct stat st {};
      if (stat(value.c_str() + 4, &st) == 0 && S_ISCHR(st.st_mode)) {
        dev_t device = st.st_rdev;
        if (device == makedev(5, 0) && !ControllingDevice(device)) continue;
        if (device == terminal) return true;
      }
    }
  }
  return false;
}

bool LineOnStdio() {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item = *entry;
    if (item.rfind("TARVEX_COM", 0) != 0 && item.rfind("TARVEX_PORT_", 0) != 0) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string value = LineOfBinding(item.substr(eq + 1));
    if (value == "stdio" || value == "fd:0" || value == "fd:1") return true;
  }
  return false;
}

int OpenTerminal(const char* path) {
  return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

void UseTerminal(int fd, bool owned) {
  g_state.owned = owned;
  g_modes_saved = 0;
  if (isatty(fd) && tcgetattr(fd, &g_saved_modes) == 0) {
    std::atomic_signal_fence(std::memory_order_release);
    g_modes_saved = 1;
    ApplyRawModes(fd);
  }
  g_resized = 0;
  // Published last: a handler that sees the descriptor sees its modes.
  std::atomic_signal_fence(std::memory_order_release);
  g_fd = fd;
  if (!g_state.restore_registered) {
    AtSignalRestore(RestoreForSignal);
    g_state.restore_registered = true;
  }
  KeyboardAttachTerminal();
}

}  // namespace

bool TerminalOpen() {
  if (g_fd >= 0) return true;
  std::string mode = GetEnv("TARVEX_SCREEN");
  if (mode == "none") return false;
  bool forced = mode == "tty";
  if (!forced && GetEnv("TERM") == "dumb") return false;

  int fd = OpenTerminal("/dev/tty");
  if (fd < 0 && forced && isatty(1) && !LineOnStdio()) {
    // No controlling terminal, but stdout is one and nobody else uses it.
    const char* name = ttyname(1);
    if (name) fd = OpenTerminal(name);
  }
  if (fd < 0) return false;
  bool usable = isatty(fd) && !TerminalCarriesLine(fd);
  // A background job must not take the terminal from the shell.
  if (usable && !forced && tcgetpgrp(fd) != getpgrp()) usable = false;
  if (!usable) {
    close(fd);
    return false;
  }
  UseTerminal(fd, true);
  InstallHandlers();
  return true;
}

int TerminalFd() { return g_fd; }

void TerminalAttach(int fd, int rows, int columns) {
  g_state.fixed_rows = rows;
  g_state.fixed_columns = columns;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  UseTerminal(fd, false);
}

void TerminalClose(int cursor_row, int cursor_column, bool new_line) {
  int fd = g_fd;
  if (fd < 0) return;
  std::string tail = "\x1b[0m";
  if (g_alternate) {
    // The user's own screen comes back with its own cursor.
    tail += kLeaveAlternate;
    g_alternate = 0;
    cursor_row = 0;
    new_line = false;
  }
  if (cursor_row > 0) {
    tail += "\x1b[" + std::to_string(cursor_row) + ";" +
            std::to_string(cursor_column > 0 ? cursor_column : 1) + "H";
  }
  if (new_line) tail += "\r\n";
  tail += "\x1b[?25h";
  TerminalWrite(tail.data(), tail.size());
  if (g_modes_saved) tcsetattr(fd, TCSANOW, &g_saved_modes);
  TerminalLost();
}

void TerminalLost() {
  int fd = g_fd;
  if (fd < 0) return;
  g_fd = -1;
  std::atomic_signal_fence(std::memory_order_release);
  g_modes_saved = 0;
  g_alternate = 0;
  KeyboardDetachTerminal();
  RemoveHandlers();
  if (g_state.owned) close(fd);
  g_state.owned = false;
  g_state.fixed_rows = 0;
  g_state.fixed_columns = 0;
}

void TerminalAlternateScreen(bool on) {
  if (g_fd < 0 || (g_alternate != 0) == on) return;
  if (on) {
    TerminalWrite(kEnterAlternate, sizeof kEnterAlternate - 1);
  } else {
    TerminalWrite(kLeaveAlternate, sizeof kLeaveAlternate - 1);
  }
  g_alternate = on ? 1 : 0;
}

bool TerminalWrite(const char* data, size_t length) {
  while (length > 0) {
    int fd = g_fd;
    if (fd < 0) return false;
    ssize_t n = write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A slow terminal (a remote session): wait a while, then give up the frame.
      struct pollfd p {fd, POLLOUT, 0};
      int r = poll(&p, 1, 2000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        TerminalLost();
        return false;
      }
      continue;
    }
    TerminalLost();
    return false;
  }
  return true;
}

void TerminalSize(int& rows, int& columns) {
  rows = 25;
  columns = 80;
  if (g_state.fixed_rows > 0) {
    rows = g_state.fixed_rows;
    columns = g_state.fixed_columns;
    return;
  }
  struct winsize ws {};
  int fd = g_fd;
  if (fd >= 0 && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    columns = ws.ws_col;
  }
}

bool TerminalTakeResize() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}

}  // namespace platform
