// Opening bound lines and putting a UART in front of each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "platform/line_binding.h"
#include "platform/line_rfc2217.h"
#include "platform/line_socket.h"
#include "platform/line_stdio.h"
#include "platform/line_telnet.h"
#include "platform/line_tty.h"

// Turns the bindings found in the environment into emulated UARTs, each with an open host line
// behind it. BindLinesFromEnvironment parses and cross-checks the whole environment before it
// opens anything, then takes the bindings in order through OpenBoundLine and hands each finished
// line to AttachUart. OpenBoundLine opens the descriptor line, applies its options, has
// AwaitModemLines wait on a serial port with modem lines, and only then wraps it in telnet or RFC
// 2217. The first failure ends the run of bindings with one message in error.
extern char** environ;

namespace platform {
namespace {

constexpr uint32_t kModemLinesPollMs = 10;
// How long a network serial port's server may take to answer our
// COM-PORT-OPTION, and then to report the remote port's lines: ser2net does
// both at once; a server that reports only changes never does the second.
constexpr uint64_t kServerAnswerUs = 3000000;
constexpr uint64_t kFirstReportUs = 1000000;

void NoticeOnStderr(const std::string& text) {
  const std::string line = text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere else to say it; the wait goes on regardless.
  }
}

// Character devices are compared by device number, because two nodes with different inodes can
// name one terminal; anything else is the same only with equal device and inode.
bool SameFile(const struct stat& a, const struct stat& b) {
  if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Under a pty host or with the connection on 0, 1 and 2, stderr is the line
// itself: a notice there would be taken for protocol bytes by the peer.
bool StderrMayBeALine(const std::vector<LineBinding>& bindings) {
  struct stat err {};
  if (fstat(STDERR_FILENO, &err) != 0) return false;
  for (const LineBinding& b : bindings) {
    if (b.form == LineForm::Stdio) return true;
    struct stat st {};
    if (b.form == LineForm::Fd && fstat(b.fd, &st) == 0 && SameFile(st, err)) return true;
    if (b.form == LineForm::Tty && stat(b.target.c_str(), &st) == 0 && SameFile(st, err)) return true;
  }
  return false;
}

// What a low line means, and what we wait for.
std::string MissingModemLines(const ModemStatus& s) {
  if (!s.dcd && !s.cts) return "no carrier (DCD low) and CTS low";
  if (!s.dcd) return "no carrier (DCD low)";
  return "CTS low";
}

std::string AwaitedModemLines(const ModemStatus& s) {
  if (!s.dcd && !s.cts) return "DCD and CTS";
  return s.dcd ? "CTS" : "DCD (carrier)";
}

// The modem lines of a serial port (whose: "" for ours, else the remote
// port's), read after pump has taken what came in.
bool AwaitLines(Line& line, int wait_seconds, const LineNotice& notice, std::string& error,
                const std::string& whose, const std::function<void()>& pump) {
  line.SetModemControl(true, true);
  const uint64_t deadline = ClockMicros() + static_cast<uint64_t>(wait_seconds) * 1000000u;
  bool told = false;
  for (;;) {
    if (pump) pump();
    const ModemStatus s = line.Status();
    if (s.dcd && s.cts) return true;
    const std::string missing = MissingModemLines(s);
    if (InterruptRequested()) {
      error = "interrupted while waiting: " + missing;
      return false;
    }
    if (EscapeTyped()) {
      error = "ESC pressed while waiting: " + missing;
      return false;
    }
    if (ClockMicros() >= deadline) {
      error = (whose.empty() ? "" : whose + " reports ") + missing + " after " +
              std::to_string(wait_seconds) +
              " s: is the other side running? A three-wire cable needs ,nomodem";
      return false;
    }
    if (!told && notice) {
      notice("waiting " + std::to_string(wait_seconds) + " s for " +
             (whose.empty() ? "" : whose + "'s ") + AwaitedModemLines(s) +
             " (three-wire cable: add ,nomodem)");
      told = true;
    }
    DelayMs(kModemLinesPollMs);
  }
}

}  // namespace

bool AwaitModemLines(Line& line, int wait_seconds,
                     const LineNotice& notice, std::string& error) {
  return AwaitLines(line, wait_seconds, notice, error, "", nullptr);
}

bool AwaitRemotePort(Rfc2217Line& line, int wait_seconds, const LineNotice& notice,
                     std::string& error) {
  const auto pump = [&line] { line.Pump(); };
  const uint64_t bound = std::min<uint64_t>(kServerAnswerUs, uint64_t(wait_seconds) * 1000000u);
  uint64_t deadline = ClockMicros() + bound;
  bool agreed = false;
  for (;;) {
    line.Pump();
    if (line.Refused() || (line.Agreed() && line.ModemStateKnown())) break;
    if (line.Agreed() && !agreed) {
      agreed = true;
      deadline = std::min(deadline, ClockMicros() + kFirstReportUs);
    }
    if (InterruptRequested() || EscapeTyped()) {
      error = std::string(InterruptRequested() ? "interrupted" : "ESC pressed") +
              " while waiting for the server's answer to RFC 2217 (COM-PORT-OPTION)";
      return false;
    }
    if (ClockMicros() >= deadline) break;
    DelayMs(kModemLinesPollMs);
  }
  if (!line.Agreed() && !line.Refused() && notice) {
    notice("no answer from the server to RFC 2217 (COM-PORT-OPTION) in " +
           std::to_string(bound / 1000000u) +
           " s: is it a network serial port? (a raw TCP port takes neither ,rfc2217 nor ,telnet)");
  }
  // Lines never reported read up: nothing to wait for.
  if (!line.Agreed() || !line.ModemStateKnown()) return true;
  return AwaitLines(line, wait_seconds, notice, error, "the remote port", pump);
}

std::unique_ptr<Line> OpenBoundLine(const LineBinding& b, const LineNotice& notice,
                                    std::string& error, const LineNotice& later,
                                    const LineNotice& screen) {
  std::unique_ptr<FdLine> line;
  std::string why;
  const LineNotice tell = [&](const std::string& text) {
    if (notice) notice(b.variable + ": " + text);
  };
  switch (b.form) {
    case LineForm::Tty:
      line = OpenTtyLine(b.target, why);
      break;
    case LineForm::Tcp:
      line = ConnectTcpLine(b.target, b.port, b.wait_seconds, why);
      break;
    case LineForm::Listen:
      line = ListenTcpLine(b.target, b.port, b.wait_seconds, tell, why);
      break;
    case LineForm::Stdio:
      line = OpenStdioLine(why);
      NoteLineDescriptor(STDIN_FILENO);
      NoteLineDescriptor(STDOUT_FILENO);
      break;
    case LineForm::Fd:
      line = OpenFdLine(b.fd, why);
      NoteLineDescriptor(b.fd);
      break;
  }
  if (!line) {
    error = b.variable + "=" + b.value + ": " + why;
    return nullptr;
  }
  line->SetModemLinesIgnored(b.no_modem_lines);
  line->SetStallBound(b.wait_seconds);
  const auto* tty = dynamic_cast<const TtyLine*>(line.get());
  if (!b.no_modem_lines && tty != nullptr && tty->HasModemLines() &&
      !AwaitModemLines(*line, b.wait_seconds, tell, why)) {
    error = b.variable + "=" + b.value + ": " + why;
    return nullptr;
  }
  if (!b.telnet) return line;
  // Binary mode gone is what a failure from then on may come from: the
  // reason says so, and the screen at once; taken back when it returns.
  const BinaryNotice binary = [name = b.variable, screen](const std::string& text, bool on) {
    SetExitCause(on ? "" : name + ": " + text);
    if (screen) screen(name + ": " + text);
  };
  if (b.rfc2217) {
    LineNotice tell_later;
    if (later) {
      tell_later = [name = b.variable, later](const std::string& text) { later(name + ": " + text); };
    }
    auto port = std::make_unique<Rfc2217Line>(std::move(line), b.no_modem_lines, tell_later, binary);
    if (!b.no_modem_lines && !AwaitRemotePort(*port, b.wait_seconds, tell, why)) {
      error = b.variable + "=" + b.value + ": " + why;
      return nullptr;
    }
    return port;
  }
  const TelnetSide side = b.form == LineForm::Tcp ? TelnetSide::Calling : TelnetSide::Answering;
  return std::make_unique<TelnetLine>(std::move(line), side, binary);
}

bool BindLinesFromEnvironment(std::string& error, uint16_t only_base, const LineNotice& notice,
                              int only_irq) {
  std::vector<std::string> environment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<LineBinding> bindings;
  if (!ParseLineBindings(environment, bindings, error)) return false;
  LineNotice tell = notice;
  if (!tell && !StderrMayBeALine(bindings)) tell = NoticeOnStderr;
  for (const LineBinding& b : bindings) {
    if (only_base != 0 && b.base != only_base) continue;
    const int irq = only_base != 0 && only_irq > 0 && !b.irq_given ? only_irq : b.irq;
    if (irq == 0) {
      error = b.variable + "=" + b.value + ": no COM port has its UART at that address; " +
              "give the card's IRQ with ,irq=N";
      return false;
    }
    // Once the run has begun the screen is the program's: only stderr may
    // carry a notice then.
    std::unique_ptr<Line> line = OpenBoundLine(b, tell, error, notice ? nullptr : tell, notice);
    if (!line) return false;
    if (!AttachUart(b.base, irq, std::move(line), b.chip)) {
      error = b.variable + ": there is a UART at that address already";
      return false;
    }
  }
  return true;
}

}  // namespace platform
