// The BIOS keyboard on the terminal: bytes read in raw mode and turned into
// the codes INT 16h gives (low byte ASCII, high byte scan code; extended keys
// with ASCII 0).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/host_clock.h"
#include "platform/machine.h"
#include "platform/terminal.h"
#include "platform/video.h"

namespace platform {
namespace {

constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kEscape = 0x011B;
constexpr uint16_t kBackspace = 0x0E08;
constexpr uint16_t kTab = 0x0F09;
// A lone ESC is told from the start of an escape sequence by this pause.
constexpr uint64_t kEscapeWaitMicros = 25000;
// The terminal is read at most this often while the program only polls.
constexpr uint64_t kReadIntervalMicros = 5000;
// Like the BIOS buffer, typed keys beyond this are dropped.
constexpr size_t kTypeAhead = 32;

uint16_t Extended(uint8_t scan) { return static_cast<uint16_t>(scan << 8); }

// Scan codes of the US keyboard for the printable characters and the
// control characters typed with Ctrl.
uint8_t ScanCodeOf(uint8_t ch) {
  static const char* const kRows[] = {
      "\x02" "1!", "\x03" "2@", "\x04" "3#", "\x05" "4$", "\x06" "5%", "\x07" "6^",
      "\x08" "7&", "\x09" "8*", "\x0A" "9(", "\x0B" "0)", "\x0C" "-_", "\x0D" "=+",
      "\x10" "qQ", "\x11" "wW", "\x12" "eE", "\x13" "rR", "\x14" "tT", "\x15" "yY",
      "\x16" "uU", "\x17" "iI", "\x18" "oO", "\x19" "pP", "\x1A" "[{", "\x1B" "]}",
      "\x1E" "aA", "\x1F" "sS", "\x20" "dD", "\x21" "fF", "\x22" "gG", "\x23" "hH",
      "\x24" "jJ", "\x25" "kK", "\x26" "lL", "\x27" ";:", "\x28" "'\"", "\x29" "`~",
      "\x2B" "\\|", "\x2C" "zZ", "\x2D" "xX", "\x2E" "cC", "\x2F" "vV", "\x30" "bB",
      "\x31" "nN", "\x32" "mM", "\x33" ",<", "\x34" ".>", "\x35" "/?", "\x39" "  ",
  };
  if (ch >= 1 && ch <= 26) ch = static_cast<uint8_t>('a' + ch - 1);
  for (const char* row : kRows) {
    if (row[1] == static_cast<char>(ch) || row[2] == static_cast<char>(ch)) {
      return static_cast<uint8_t>(row[0]);
    }
  }
  return 0;
}

uint16_t KeyOfByte(uint8_t ch) {
  switch (ch) {
    case 0x0D: return kEnter;
    case 0x0A: return 0x1C0A;  // Ctrl-Enter
    case 0x1B: return kEscape;
    case 0x08:
    case 0x7F: return kBackspace;
    case 0x09: return kTab;
    default: return static_cast<uint16_t>((ScanCodeOf(ch) << 8) | ch);
  }
}

// Final byte (and the number before it) of a CSI or SS3 sequence to the
// extended key; 0 for sequences without a BIOS key.
uint16_t KeyOfSequence(char final, int number) {
  switch (final) {
    case 'A': return Extended(0x48);
    case 'B': return Extended(0x50);
    case 'C': return Extended(0x4D);
    case 'D': return Extended(0x4B);
    case 'H': return Extended(0x47);
    case 'F': return Extended(0x4F);
    case 'P': return Extended(0x3B);
    case 'Q': return Extended(0x3C);
    case 'R': return Extended(0x3D);
    case 'S': return Extended(0x3E);
    case '~':
      switch (number) {
        case 1: case 7: return Extended(0x47);
        case 2: return Extended(0x52);
        case 3: return Extended(0x53);
        case 4: case 8: return Extended(0x4F);
        case 5: return Extended(0x49);
        case 6: return Extended(0x51);
        case 11: return Extended(0x3B);
        case 12: return Extended(0x3C);
        case 13: return Extended(0x3D);
        case 14: return Extended(0x3E);
        case 15: return Extended(0x3F);
        case 17: return Extended(0x40);
        case 18: return Extended(0x41);
        case 19: return Extended(0x42);
        case 20: return Extended(0x43);
        case 21: return Extended(0x44);
        case 23: return Extended(0x85);
        case 24: return Extended(0x86);
        default: return 0;
      }
    default: return 0;
  }
}

class TerminalKeys : public PollSource {
 public:
  int PollFd() const override {
    // The machine is about to sleep: a frame the throttle held back goes out now.
    VideoRefresh(false);
    return TerminalFd();
  }
  short PollEvents() const override { return POLLIN; }
  uint64_t WaitLimitUs() const override { return VideoHeldFrameUs(); }
};

struct KeyboardState {
  std::deque<uint16_t> keys;
  std::string bytes;           // read from the terminal, not yet keys
  uint64_t last_arrival = 0;   // when bytes last came
  uint64_t last_read = 0;
  bool interrupt_delivered = false;
  bool registered = false;
  TerminalKeys source;
};

KeyboardState& State() {
  static KeyboardState* state = new KeyboardState();
  return *state;
}

void AddTyped(KeyboardState& s, uint16_t key) {
  if (key != 0 && s.keys.size() < kTypeAhead) s.keys.push_back(key);
}

// Length of a complete escape sequence at the start of bytes (which begins
// with ESC), 0 when more may be coming; the key it stands for in key.
size_t ParseEscape(const std::string& bytes, uint16_t& key) {
  key = 0;
  if (bytes.size() < 2) return 0;
  char kind = bytes[1];
  if (kind == 'O') {
    if (bytes.size() < 3) return 0;
    key = KeyOfSequence(bytes[2], 0);
    return 3;
  }
  if (kind != '[') {
    key = kEscape;  // ESC before an ordinary key: both count
    return 1;
  }
  if (bytes.size() >= 3 && bytes[2] == '[') {
    // The Linux console's F1 to F5: ESC [ [ A to E.
    if (bytes.size() < 4) return 0;
    char f = bytes[3];
    if (f >= 'A' && f <= 'E') key = Extended(static_cast<uint8_t>(0x3B + (f - 'A')));
    return 4;
  }
  int number = 0;
  bool first_number = true;
  for (size_t i = 2; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= '0' && c <= '9') {
      if (first_number && number < 1000) number = number * 10 + (c - '0');
    } else if (c == ';') {
      first_number = false;  // modifiers (Shift, Ctrl) are not told apart
    } else if (c >= 0x40 && c <= 0x7E) {
      key = KeyOfSequence(static_cast<char>(c), number);
      return i + 1;
    } else if (c < 0x20 || c > 0x3F) {
      return i;  // not a sequence after all: drop what came so far
    }
  }
  return 0;
}

size_t Utf8Length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

void Decode(KeyboardState& s) {
  const bool quiet = MonotonicMicros() - s.last_arrival >= kEscapeWaitMicros;
  while (!s.bytes.empty()) {
    unsigned char b = static_cast<unsigned char>(s.bytes[0]);
    if (b == 0x1B) {
      uint16_t key = 0;
      size_t used = ParseEscape(s.bytes, key);
      if (used == 0) {
        if (!quiet) return;  // the rest of the sequence may still be on its way
        key = kEscape;
        used = 1;
      }
      AddTyped(s, key);
      s.bytes.erase(0, used);
    } else if (b >= 0x80) {
      size_t length = Utf8Length(b);
      if (s.bytes.size() < length && !quiet) return;
      if (length > s.bytes.size()) length = s.bytes.size();
      std::string ch = Utf8ToCp437(s.bytes.substr(0, length));
      s.bytes.erase(0, length);
      if (!ch.empty()) AddTyped(s, static_cast<uint8_t>(ch[0]));
    } else {
      AddTyped(s, KeyOfByte(b));
      s.bytes.erase(0, 1);
    }
  }
}

void ReadTerminal(KeyboardState& s, bool now) {
  int fd = TerminalFd();
  if (fd < 0) return;
  uint64_t t = MonotonicMicros();
  if (!now && t - s.last_read < kReadIntervalMicros) return;
  s.last_read = t;
  char buffer[256];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      s.bytes.append(buffer, static_cast<size_t>(n));
      s.last_arrival = t;
      NoteProgress();
      if (static_cast<size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A raw-mode read of 0 with data promised, or EIO: the terminal has gone.
    if (n < 0 || !isatty(fd)) {
      TerminalLost();
    } else {
      struct pollfd p {fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) TerminalLost();
    }
    break;
  }
  Decode(s);
}

// The next key, if one is there. SIGINT and SIGTERM read as one ESC each
// time they are requested.
bool TakeKey(KeyboardState& s, uint16_t& key, bool take) {
  if (!InterruptRequested()) {
    s.interrupt_delivered = false;
  } else if (!s.interrupt_delivered) {
    if (take) s.interrupt_delivered = true;
    key = kEscape;
    return true;
  }
  if (s.keys.empty()) return false;
  key = s.keys.front();
  if (take) s.keys.pop_front();
  return true;
}

}  // namespace

void KeyboardAttachTerminal() {
  KeyboardState& s = State();
  s.bytes.clear();
  if (!s.registered) {
    AddPollSource(&s.source);
    s.registered = true;
  }
}

// The source stays registered: the terminal can go away while the machine
// walks its sources (a failed write from the idle refresh), and without a
// terminal it has nothing to wait on anyway.
void KeyboardDetachTerminal() { State().bytes.clear(); }

bool KeyPressed() {
  Service();
  KeyboardState& s = State();
  ReadTerminal(s, false);
  uint16_t key;
  return TakeKey(s, key, false);
}

uint16_t ReadKey() {
  KeyboardState& s = State();
  bool refreshed = false;
  for (;;) {
    Service();
    ReadTerminal(s, true);
    uint16_t key;
    if (TakeKey(s, key, true)) return key;
    // Headless, nobody can type: take Enter so a prompt never waits forever.
    if (TerminalFd() < 0) return kEnter;
    if (!refreshed) {
      VideoRefresh(true);
      refreshed = true;
    }
    if (!s.bytes.empty()) {
      // Half an escape sequence: wait only for its rest.
      struct pollfd p {TerminalFd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(kEscapeWaitMicros / 1000) + 1);
    } else {
      IdleWait(20000);
    }
  }
}

void PushKey(uint16_t key) { State().keys.push_back(key); }

void ResetKeyboard() {
  KeyboardState& s = State();
  s.keys.clear();
  s.bytes.clear();
  s.last_arrival = 0;
  s.last_read = 0;
  s.interrupt_delivered = false;
}

bool EscapeTyped() {
  bool escape = false;
  while (KeyPressed()) {
    if (ReadKey() == kEscape) escape = true;
  }
  return escape;
}

}  // namespace platform
