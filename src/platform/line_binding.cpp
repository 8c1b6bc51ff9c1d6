// Reading and checking line bindings; opening them is line_binding_open.cpp.
#include "platform/line_binding.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

// Turns environment entries that name a COM port or a card address into checked line bindings.
// ParseLineBindings picks out the entries that concern it, sorts them, has each parsed by
// ParseLineBinding and compares the result with those already accepted. ParseLineBinding takes the
// base address and default IRQ from the variable's name, then cuts the value at its commas: the
// first part names the host line, the rest are options. The line must be parsed first, because
// some options are allowed only for certain forms. Helpers report trouble as a short text, and
// their caller puts the variable in front.
struct ComDefault {
  uint16_t base;
  int irq;
};
// Indexed directly by COM number, so entry 0 is only a filler. Some bases occur twice: COM2 and
// COM7 share 0x2F8, COM5 and COM6 share 0x2B8, and differ only in IRQ. Binding both of such a pair
// is refused later as the same UART.
constexpr ComDefault kComDefaults[9] = {{0, 0},     {0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3},
                                        {0x2B8, 3}, {0x2B8, 2}, {0x2F8, 2}, {0x278, 2}};
const std::string kComPrefix = "TARVEX_COM";
const std::string kPortPrefix = "TARVEX_PORT_";
constexpr uint16_t kLowestCardBase = 0x100;  // below it the ports are the mainboard's
// The last base whose eight ports still fit in 16 bits: 0xFFF8 + 7 = 0xFFFF.
constexpr uint16_t kHighestCardBase = 0xFFF8;
constexpr int kUartPorts = 8;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  // compare clips the range to the length of s, so a name shorter than the prefix simply compares
  // unequal.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Decimal digits only, at most max.
bool ParseNumber(const std::string& text, long max, long& value) {
  // An empty text would otherwise pass as 0, since the loop would find nothing to object to.
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
    // Checked after every digit, so value never grows far beyond max and cannot overflow. After a
    // failure value holds a partial number and must not be used.
    if (value > max) return false;
  }
  return true;
}

bool ParseHex(const std::string& text, long& value) {
  // Four digits at most keep the result within 0xFFFF, so a base that passes the range check fits
  // in 16 bits.
  if (text.empty() || text.size() > 4) return false;
  value = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (digit < 0) return false;
    value = value * 16 + digit;
  }
  return true;
}

std::string Hex(uint16_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The body runs before the test so that 0 gives "0" and not an empty text. Digits come out
  // lowest first and go in at the front: 0x3E8 yields 8, then E, then 3.
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// HOST:PORT with HOST possibly "[v6]" or a bare v6 address (the port is
// after the last colon). host_optional: a lone PORT is allowed.
bool SplitHostPort(const std::string& text, bool host_optional, std::string& host,
                   uint16_t& port) {
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    // The brackets stay part of host: "[::1]:23" gives host "[::1]" and port 23.
    host = text.substr(0, close + 1);
    port_text = text.substr(close + 2);
  } else {
    // Searching from the end keeps the colons of a bare v6 address in the host: "::1:23" gives
    // "::1" and 23.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      if (!host_optional) return false;
      host.clear();
      port_text = text;
    } else {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      // A colon with nothing before it is refused even when the host is optional: "23" will do for
      // listen, ":23" will not.
      if (host.empty()) return false;
    }
  }
  long value = 0;
  if (!ParseNumber(port_text, 65535, value) || value == 0) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseLine(const std::string& text, LineBinding& b, std::string& problem) {
  // Only the first colon separates the kind, so a device path or an address may hold more of them.
  // Without a colon, find gives npos and the whole text becomes the kind.
  const size_t colon = text.find(':');
  const std::string kind = Lower(text.substr(0, colon));
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (kind == "stdio" && colon == std::string::npos) {
    b.form = LineForm::Stdio;
    return true;
  }
  if (kind == "tty" && colon != std::string::npos) {
    b.form = LineForm::Tty;
    b.target = rest;
    if (rest.empty()) problem = "the device is missing (tty:PATH)";
    return !rest.empty();
  }
  if (kind == "tcp" && colon != std::string::npos) {
    b.form = LineForm::Tcp;
    if (SplitHostPort(rest, false, b.target, b.port)) return true;
    problem = "expected tcp:HOST:PORT with a port from 1 to 65535";
    return false;
  }
  if (kind == "listen" && colon != std::string::npos) {
    b.form = LineForm::Listen;
    if (SplitHostPort(rest, true, b.target, b.port)) return true;
    problem = "expected listen:PORT or listen:HOST:PORT with a port from 1 to 65535";
    return false;
  }
  if (kind == "fd" && colon != std::string::npos) {
    b.form = LineForm::Fd;
    long value = 0;
    if (ParseNumber(rest, 65535, value)) {
      b.fd = static_cast<int>(value);
      return true;
    }
    problem = "expected fd:N with a descriptor number";
    return false;
  }
  problem = "the line must be tty:PATH, tcp:HOST:PORT, listen:[HOST:]PORT, stdio or fd:N";
  return false;
}

bool ParseOption(const std::string& option, LineBinding& b, std::string& problem) {
  const size_t eq = option.find('=');
  const std::string key = Lower(option.substr(0, eq));
  const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
  long number = 0;
  // A flag option must come without '=', so "nomodem=1" falls through to the unknown-option
  // message.
  if (key == "nomodem" && eq == std::string::npos) {
    b.no_modem_lines = true;
    return true;
  }
  if (key == "telnet" && eq == std::string::npos) {
    if (b.form == LineForm::Tty) {
      problem = "telnet is for a network connection (tcp:, listen:, fd: or stdio), not a serial port";
      return false;
    }
    b.telnet = true;
    return true;
  }
  if (key == "rfc2217" && eq == std::string::npos) {
    if (b.form != LineForm::Tcp && b.form != LineForm::Listen) {
      problem = "rfc2217 is for a network serial port (tcp: or listen:)";
      return false;
    }
    // Choosing rfc2217 turns telnet on as well, so the user need not give both.
    b.telnet = true;
    b.rfc2217 = true;
    return true;
  }
  if (key == "chip" && eq != std::string::npos) {
    const std::string chip = Lower(value);
    if (chip == "8250") {
      b.chip = UartChip::Ns8250;
    } else if (chip == "16450") {
      b.chip = UartChip::Ns16450;
    } else if (chip == "16550") {
      b.chip = UartChip::Ns16550;
    } else if (chip == "16550a") {
      b.chip = UartChip::Ns16550A;
    } else {
      problem = "chip must be 8250, 16450, 16550 or 16550A";
      return false;
    }
    return true;
  }
  if (key == "irq" && eq != std::string::npos) {
    if (!ParseNumber(value, 15, number) || number < 1) {
      problem = "irq must be a number from 1 to 15";
      return false;
    }
    b.irq = static_cast<int>(number);
    b.irq_given = true;
    return true;
  }
  if (key == "wait" && eq != std::string::npos) {
    if (!ParseNumber(value, 86400, number) || number < 1) {
      problem = "wait must be a number of seconds from 1 to 86400";
      return false;
    }
    b.wait_seconds = static_cast<int>(number);
    return true;
  }
  problem = "unknown option \"" + option + "\" (chip=, irq=, nomodem, telnet, rfc2217, wait=)";
  return false;
}

// The COM number of TARVEX_COMn, 0 for TARVEX_PORT_..., -1 for other names.
int BindingKind(const std::string& name) {
  // Returns 0 for any card name, even one with a malformed address; ParseLineBinding reports that,
  // so a mistyped card is not silently passed over.
  if (StartsWith(name, kPortPrefix)) return 0;
  if (!StartsWith(name, kComPrefix) || name.size() == kComPrefix.size()) return -1;
  long n = 0;
  if (!ParseNumber(name.substr(kComPrefix.size()), 99, n)) return -1;
  // COM0 becomes 99, as 0 already means a card; it then meets the same "COM1 to COM8 only" error
  // as COM9.
  return static_cast<int>(n) > 0 ? static_cast<int>(n) : 99;
}

// Only stdio, which a process has once, and equal descriptor numbers count as shared; for the
// other forms the answer is false whatever their targets.
bool SameHostLine(const LineBinding& a, const LineBinding& b) {
  if (a.form != b.form) return false;
  if (a.form == LineForm::Stdio) return true;
  if (a.form == LineForm::Fd) return a.fd == b.fd;
  return false;
}

}  // namespace

bool ParseLineBinding(const std::string& variable, const std::string& value,
                      LineBinding& binding, std::string& error) {
  // Filled in locally and copied to the caller only at the end, so a failed parse leaves binding
  // untouched.
  LineBinding b;
  b.variable = variable;
  b.value = value;
  b.wait_seconds = kDefaultLineWaitSeconds;
  const std::string where = variable + "=" + value + ": ";
  const int com = BindingKind(variable);
  // Must come before the table lookup, which has entries only up to 8.
  if (com > 8) {
    error = variable + ": there are COM1 to COM8 only";
    return false;
  }
  if (com > 0) {
    b.base = kComDefaults[com].base;
    b.irq = kComDefaults[com].irq;
  } else if (com == 0) {
    long base = 0;
    if (!ParseHex(variable.substr(kPortPrefix.size()), base) || base < kLowestCardBase ||
        base > kHighestCardBase) {
      error = variable + ": name the card by its base address in hex, " + Hex(kLowestCardBase) +
              " to " + Hex(kHighestCardBase) + " (TARVEX_PORT_3E0, say)";
      return false;
    }
    b.base = static_cast<uint16_t>(base);
    // A card at a known COM address gets that port's IRQ. The first match ends the search, so
    // 0x2F8 gets COM2's IRQ 3 and not COM7's 2. An irq= option, parsed later, still overrides it.
    for (int n = 1; n <= 8 && b.irq == 0; ++n) {
      if (kComDefaults[n].base == b.base) b.irq = kComDefaults[n].irq;
    }
  } else {
    error = variable + ": not a line binding";
    return false;
  }

  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    // At the last part comma is npos; the count is then huge and substr stops at the end of the
    // value. A trailing comma leaves an empty part, which is refused as an unknown option.
    parts.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string problem;
  if (!ParseLine(parts[0], b, problem)) {
    error = where + problem;
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!ParseOption(parts[i], b, problem)) {
      error = where + problem;
      return false;
    }
  }
  binding = b;
  return true;
}

bool ParseLineBindings(const std::vector<std::string>& environment,
                       std::vector<LineBinding>& bindings, std::string& error) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& entry : environment) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    // Names of no binding kind are skipped, and so is a variable set to nothing, which therefore
    // counts as not bound.
    if (BindingKind(name) < 0 || eq + 1 == entry.size()) continue;
    found.emplace_back(name, entry.substr(eq + 1));
  }
  // COM ports in number order, then cards in name order, so that the first
  // complaint is always the same one.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const int ka = BindingKind(a.first), kb = BindingKind(b.first);
    // Cards have kind 0 and would sort before COM1, so they are moved behind all COM ports first.
    if ((ka == 0) != (kb == 0)) return ka != 0;
    if (ka != kb) return ka < kb;
    return a.first < b.first;
  });
  std::vector<LineBinding> out;
  for (const auto& [name, value] : found) {
    LineBinding b;
    if (!ParseLineBinding(name, value, b, error)) return false;
    for (const LineBinding& other : out) {
      // Taken as int so that the difference may go negative before abs. Bases 0x3E8 and 0x3EC are
      // 4 apart and overlap; 0x3E8 and 0x3F0 are 8 apart and may stand side by side.
      const int distance = std::abs(static_cast<int>(other.base) - static_cast<int>(b.base));
      if (distance == 0) {
        error = other.variable + " and " + b.variable + " both bind the UART at " +
                Hex(b.base) + ": bind one of them";
        return false;
      }
      if (distance < kUartPorts) {
        error = b.variable + " (" + Hex(b.base) + ") overlaps " + other.variable + " (" +
                Hex(other.base) + "): a UART takes eight addresses";
        return false;
      }
      if (SameHostLine(other, b)) {
        // The value is cut at its first comma, so "fd:5,irq=7" appears in the message as "fd:5".
        error = other.variable + " and " + b.variable + " both use " + b.value.substr(0, b.value.find(',')) +
                ": one host line can stand behind one UART only";
        return false;
      }
    }
    out.push_back(b);
  }
  // Reached only when every entry has passed; on any error the caller's list stays as it was.
  bindings = out;
  return true;
}

}  // namespace platform
