#include "platform/video.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/host_clock.h"
#include "platform/terminal.h"

namespace platform {
namespace {

constexpr int kCells = kScreenColumns * kScreenRows;
constexpr int kBytes = kCells * 2;
constexpr uint8_t kBlankAttribute = 0x07;
// At most 20 frames a second: a transfer updates the status window far more often.
constexpr uint64_t kFrameMicros = 50000;
// CGA colour numbers in ANSI order.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct VideoState {
  uint8_t colour[kBytes];
  uint8_t mono[kBytes];
  uint8_t shadow[kBytes];  // what the terminal shows
  bool shadow_valid = false;
  uint16_t shadow_segment = 0;
  bool cursor_visible = true;
  int cursor_row = 0;  // 0-based
  int cursor_column = 0;
  // What the terminal is known to be in; -1: unknown.
  int term_attribute = -1;
  int term_cursor_visible = 1;
  int term_row = -1;
  int term_column = -1;
  int rows = kScreenRows;
  int columns = kScreenColumns;
  bool terminal = false;
  bool started = false;
  bool stopped = false;
  bool alternate = false;  // wanted, or in use while there is a terminal
  bool frozen = false;     // the last screen went out as lines; no more frames
  uint64_t last_frame = 0;
  bool frame_held = false;  // a refresh the throttle put off
  std::string dump_path;
  std::string kept;  // the screen as it stood when the run began to close
  std::string frame;
};

// Both adapters' memories: blanks in the normal attribute.
void BlankMemories(VideoState& s) {
  for (int i = 0; i < kBytes; i += 2) {
    s.colour[i] = s.mono[i] = ' ';
    s.colour[i + 1] = s.mono[i + 1] = kBlankAttribute;
  }
}

VideoState& State() {
  // Allocated once and never freed, so the stop that runs from atexit still finds it whatever the
  // order of static destruction.
  static VideoState* state = [] {
    auto* s = new VideoState();
    BlankMemories(*s);
    return s;
  }();
  return *state;
}

const uint8_t* ActiveMemory() { return VideoMemory(ActiveVideoSegment()); }

// Digits come out lowest first and are then appended in reverse. The do-while makes 0 give one
// digit; n must not be negative.
void AppendNumber(std::string& out, int n) {
  char buffer[12];
  int len = 0;
  do {
    buffer[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (len > 0) out += buffer[--len];
}

void AppendMove(std::string& out, int row, int column) {
  out += "\x1b[";
  AppendNumber(out, row + 1);
  out += ';';
  AppendNumber(out, column + 1);
  out += 'H';
}

// The leading 0 resets the look, so blink or brightness from the cell before does not carry over.
// Attribute 0x1F has foreground 15 and background 1: 90 + 7 and 40 + 4 give the codes 0;97;44.
void AppendColourLook(std::string& out, uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  out += "\x1b[0;";
  AppendNumber(out, ((fg & 8) ? 90 : 30) + kAnsiColour[fg & 7]);
  out += ';';
  AppendNumber(out, 40 + kAnsiColour[bg]);
  if (attribute & 0x80) out += ";5";
  out += 'm';
}

// The monochrome adapter knows normal, bright, underline, reverse and hidden.
void AppendMonoLook(std::string& out, uint8_t attribute) {
  out += "\x1b[0";
  // The mask leaves out the bright and blink bits, which are added separately below. Attribute
  // 0x09 thus matches underline and then gets bright, giving 0;4;1.
  int base = attribute & 0x77;
  if (base == 0x00) {
    out += ";8";
  } else if (base == 0x70) {
    out += ";7";
  } else if ((attribute & 0x07) == 0x01) {
    out += ";4";
  }
  if (attribute & 0x08) out += ";1";
  if (attribute & 0x80) out += ";5";
  out += 'm';
}

// A control byte in video memory is a glyph, never a control sequence.
void AppendGlyph(std::string& out, uint8_t ch) {
  const char32_t cp = Cp437ToUnicode(ch);
  // The space keeps the glyph one column wide, which the column count in BuildFrame relies on.
  if (cp < 0x20 || cp == 0x7F) {
    out += ' ';
  } else {
    out += Cp437ToUtf8(ch);
  }
}

// The whole notice fits 60 columns; a narrower terminal gets its size alone.
void AppendSmallNotice(std::string& out, VideoState& s) {
  std::string text = " Terminal " + std::to_string(s.columns) + "x" + std::to_string(s.rows) +
                     " < 80x25";
  const std::string why = ": the rest of the screen is cut off ";
  text += static_cast<int>(text.size() + why.size()) <= s.columns ? why : std::string(" ");
  if (static_cast<int>(text.size()) > s.columns) text.resize(static_cast<size_t>(s.columns));
  AppendMove(out, 0, 0);
  out += "\x1b[0;7m";
  out += text;
  s.term_attribute = -1;
  s.term_row = s.term_column = -1;
}

// Leaves in s.frame what brings the terminal from the shadow to the active memory, or nothing when
// they agree. The shadow is updated as cells are appended, before anything is written, so a caller
// whose write fails must invalidate it.
void BuildFrame(VideoState& s) {
  std::string& out = s.frame;
  out.clear();
  uint16_t segment = ActiveVideoSegment();
  // The shadow holds the other adapter's cells after a mode change, so it is no base for a
  // comparison.
  if (segment != s.shadow_segment) s.shadow_valid = false;
  if (TerminalTakeResize()) s.shadow_valid = false;
  if (!s.shadow_valid) {
    TerminalSize(s.rows, s.columns);
    out += "\x1b[0m\x1b[H\x1b[2J";
    s.term_attribute = -1;
    s.term_row = s.term_column = -1;
  }
  const bool mono = segment == 0xB000;
  const uint8_t* mem = VideoMemory(segment);
  const int rows = s.rows < kScreenRows ? s.rows : kScreenRows;
  const int columns = s.columns < kScreenColumns ? s.columns : kScreenColumns;
  // A terminal too small for the screen would hide its bottom rows (the exit
  // prompt among them) without a word: the first line says so instead.
  const bool small = rows < kScreenRows || columns < kScreenColumns;
  if (small && !s.shadow_valid) AppendSmallNotice(out, s);
  // On a small terminal row 0 belongs to the notice and is not drawn over.
  for (int r = small ? 1 : 0; r < rows; ++r) {
    const int row_start = r * kScreenColumns * 2;
    // Only the columns that fit are compared; the shadow is not kept up to date beyond them.
    if (s.shadow_valid &&
        memcmp(mem + row_start, s.shadow + row_start, static_cast<size_t>(columns) * 2) == 0) {
      continue;
    }
    for (int c = 0; c < columns; ++c) {
      const int i = row_start + c * 2;
      const uint8_t ch = mem[i];
      const uint8_t attribute = mem[i + 1];
      if (s.shadow_valid && ch == s.shadow[i] && attribute == s.shadow[i + 1]) continue;
      // Writing a glyph advances the terminal's cursor, so neighbouring changes share one move.
      // Changes at row 4, columns 10 and 11, send one move to 5;11 and then both glyphs.
      if (r != s.term_row || c != s.term_column) AppendMove(out, r, c);
      if (attribute != s.term_attribute) {
        if (mono) {
          AppendMonoLook(out, attribute);
        } else {
          AppendColourLook(out, attribute);
        }
        s.term_attribute = attribute;
      }
      AppendGlyph(out, ch);
      s.shadow[i] = ch;
      s.shadow[i + 1] = attribute;
      s.term_row = r;
      s.term_column = c + 1;
      // Past the last column the terminal's cursor is in no reliable place.
      if (s.term_column >= s.columns) s.term_row = s.term_column = -1;
    }
  }
  s.shadow_valid = true;
  s.shadow_segment = segment;
  // Drawing cells drags the terminal's cursor along, so it is put back last. A position outside a
  // small terminal is left alone.
  if (s.cursor_visible && s.cursor_row < s.rows && s.cursor_column < s.columns &&
      (s.cursor_row != s.term_row || s.cursor_column != s.term_column)) {
    AppendMove(out, s.cursor_row, s.cursor_column);
    s.term_row = s.cursor_row;
    s.term_column = s.cursor_column;
  }
  int visible = s.cursor_visible ? 1 : 0;
  if (visible != s.term_cursor_visible) {
    out += visible ? "\x1b[?25h" : "\x1b[?25l";
    s.term_cursor_visible = visible;
  }
}

// Whether a frame built now would send anything (a resize aside): what
// BuildFrame compares, without drawing.
bool FrameWouldDraw(const VideoState& s) {
  const uint16_t segment = ActiveVideoSegment();
  if (!s.shadow_valid || segment != s.shadow_segment) return true;
  const uint8_t* mem = VideoMemory(segment);
  const int rows = s.rows < kScreenRows ? s.rows : kScreenRows;
  const int columns = s.columns < kScreenColumns ? s.columns : kScreenColumns;
  const bool small = rows < kScreenRows || columns < kScreenColumns;
  for (int r = small ? 1 : 0; r < rows; ++r) {
    const int row_start = r * kScreenColumns * 2;
    if (memcmp(mem + row_start, s.shadow + row_start, static_cast<size_t>(columns) * 2) != 0)
      return true;
  }
  if ((s.cursor_visible ? 1 : 0) != s.term_cursor_visible) return true;
  return s.cursor_visible && s.cursor_row < s.rows && s.cursor_column < s.columns &&
         (s.cursor_row != s.term_row || s.cursor_column != s.term_column);
}

void Render(bool force) {
  VideoState& s = State();
  if (!s.terminal || s.stopped || s.frozen) return;
  if (TerminalFd() < 0) {
    s.terminal = false;
    return;
  }
  uint64_t now = MonotonicMicros();
  if (!force && now - s.last_frame < kFrameMicros) {
    // Only a change is worth a wake-up when the throttle lets it through.
    s.frame_held = s.frame_held || FrameWouldDraw(s);
    return;
  }
  s.last_frame = now;
  s.frame_held = false;
  BuildFrame(s);
  if (s.frame.empty()) return;
  if (!TerminalWrite(s.frame.data(), s.frame.size())) {
    // Part of the frame may be lost: draw everything next time.
    s.shadow_valid = false;
    if (TerminalFd() < 0) s.terminal = false;
  }
}

void WriteDump(const std::string& path) {
  DosFile file;
  if (!FileCreate(file, path)) return;
  // The closing boxes wipe the screen; what it showed before (the transfer's
  // last message) goes above them, so a headless run's dump says why it ended.
  const std::string text = State().kept + ScreenText();
  FileWrite(file, text.data(), static_cast<uint32_t>(text.size()));
  FileClose(file);
}

// Looks at characters only, from the cursor's own cell on; a coloured blank counts as blank.
bool RestOfRowBlank(const VideoState& s) {
  const uint8_t* mem = ActiveMemory();
  for (int c = s.cursor_column; c < kScreenColumns; ++c) {
    if (mem[(s.cursor_row * kScreenColumns + c) * 2] != ' ') return false;
  }
  return true;
}

// Registered for both ways out; if both run, the stopped flag makes the second call do nothing.
void StopAtExit() { VideoStop(); }

// A space still shows when its background is coloured or its blink bit is set: with 0x07 it is
// blank, with 0x70 it is part of a reverse bar and must not be trimmed.
bool BlankLook(uint8_t ch, uint8_t attribute) { return ch == ' ' && (attribute & 0xF0) == 0; }

// The rows above the cursor as lines of output, from the first row that
// shows anything, each without its trailing blanks.
void WriteRowsAsLines(VideoState& s) {
  const uint8_t* mem = ActiveMemory();
  const bool mono = ActiveVideoSegment() == 0xB000;
  std::string& out = s.frame;
  out.clear();
  bool started = false;
  for (int r = 0; r < s.cursor_row; ++r) {
    const uint8_t* row = mem + r * kScreenColumns * 2;
    int end = kScreenColumns;
    while (end > 0 && BlankLook(row[(end - 1) * 2], row[(end - 1) * 2 + 1])) --end;
    // Blank rows are dropped only before the first row with content; later ones stay as empty
    // lines.
    if (end == 0 && !started) continue;
    started = true;
    int look = -1;
    for (int c = 0; c < end; ++c) {
      if (row[c * 2 + 1] != look) {
        look = row[c * 2 + 1];
        if (mono) {
          AppendMonoLook(out, row[c * 2 + 1]);
        } else {
          AppendColourLook(out, row[c * 2 + 1]);
        }
      }
      AppendGlyph(out, row[c * 2]);
    }
    // The reset comes before the line break so that a background colour does not run into the next
    // line. It is also why each row starts with its look unknown.
    out += "\x1b[0m\r\n";
  }
  if (!out.empty()) TerminalWrite(out.data(), out.size());
}

}  // namespace

// Returns null for other segments. ActiveVideoSegment yields only these two, so the callers here
// use the result unchecked.
uint8_t* VideoMemory(uint16_t segment) {
  if (segment == 0xB800) return State().colour;
  if (segment == 0xB000) return State().mono;
  return nullptr;
}

uint16_t ActiveVideoSegment() {
  uint8_t mode = VideoMode();
  return mode == 7 || mode == 2 ? 0xB000 : 0xB800;
}

void BiosSetCursor(int row, int column) { SetCursorPosition(row, column); }

void BiosWriteCell(int row, int column, uint8_t ch, uint8_t attribute) {
  // A cell off the screen is dropped, not clamped as the cursor is.
  if (row < 0 || row >= kScreenRows || column < 0 || column >= kScreenColumns) return;
  uint8_t* mem = VideoMemory(ActiveVideoSegment());
  int i = (row * kScreenColumns + column) * 2;
  mem[i] = ch;
  mem[i + 1] = attribute;
}

// The bounds are 0-based and inclusive, and clipped to the screen. Scrolling rows 0 to 24 by 1
// copies rows 1 to 24 up and blanks row 24; by 25 nothing is copied and all rows are blanked.
void BiosScrollUp(int top, int left, int bottom, int right, uint8_t attribute, int lines) {
  if (top < 0) top = 0;
  if (left < 0) left = 0;
  if (bottom >= kScreenRows) bottom = kScreenRows - 1;
  if (right >= kScreenColumns) right = kScreenColumns - 1;
  if (top > bottom || left > right) return;
  const int height = bottom - top + 1;
  // Zero lines, or more than the window holds, blanks the whole window.
  if (lines <= 0 || lines > height) lines = height;
  uint8_t* mem = VideoMemory(ActiveVideoSegment());
  const size_t width_bytes = static_cast<size_t>(right - left + 1) * 2;
  // Goes from the top down, so each source row is read before it is overwritten.
  for (int r = top; r + lines <= bottom; ++r) {
    memmove(mem + (r * kScreenColumns + left) * 2, mem + ((r + lines) * kScreenColumns + left) * 2,
            width_bytes);
  }
  for (int r = bottom - lines + 1; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      mem[(r * kScreenColumns + c) * 2] = ' ';
      mem[(r * kScreenColumns + c) * 2 + 1] = attribute;
    }
  }
}

void SetCursorVisible(bool visible) { State().cursor_visible = visible; }

void SetCursorPosition(int row, int column) {
  VideoState& s = State();
  s.cursor_row = row < 0 ? 0 : row >= kScreenRows ? kScreenRows - 1 : row;
  s.cursor_column = column < 0 ? 0 : column >= kScreenColumns ? kScreenColumns - 1 : column;
}

void VideoRefresh(bool force) { Render(force); }

uint64_t VideoHeldFrameUs() {
  const VideoState& s = State();
  if (!s.frame_held || !s.terminal || s.stopped || s.frozen) return UINT64_MAX;
  const uint64_t since = MonotonicMicros() - s.last_frame;
  return since < kFrameMicros ? kFrameMicros - since : 0;
}

void VideoStart() {
  VideoState& s = State();
  if (s.started) return;
  s.started = true;
  s.dump_path = GetEnv("TARVEX_SCREEN_DUMP");
  if (TerminalOpen()) {
    s.terminal = true;
    s.shadow_valid = false;
    // The alternate screen may have been asked for before there was a terminal to switch.
    if (s.alternate) TerminalAlternateScreen(true);
  }
  AtPlatformExit(StopAtExit);
  // A program that returns from main instead of calling Halt is put back too.
  std::atexit(StopAtExit);
}

void VideoUseAlternateScreen(bool on) {
  VideoState& s = State();
  if (on) {
    s.alternate = true;
    if (s.terminal && !s.frozen) {
      TerminalAlternateScreen(true);
      // The shadow describes the screen just left, so the other one needs a full redraw.
      s.shadow_valid = false;
    }
    return;
  }
  if (!s.alternate) return;
  s.alternate = false;
  if (!s.terminal || s.frozen || s.stopped || TerminalFd() < 0) return;
  TerminalAlternateScreen(false);
  TerminalWrite("\x1b[0m\x1b[?25h", 10);
  WriteRowsAsLines(s);
  // Further frames would address absolute positions and draw over the lines just written.
  s.frozen = true;
}

bool VideoHasTerminal() { return State().terminal && TerminalFd() >= 0; }

void VideoStop() {
  VideoState& s = State();
  if (s.stopped) return;
  if (s.terminal && s.frozen) {
    TerminalClose(0, 0, false);
    s.terminal = false;
  } else if (s.terminal) {
    // Must come before stopped is set, as Render does nothing after that.
    Render(true);
    // The shell's prompt comes where the program's cursor was, or on the next
    // line when that would write over what the screen shows there.
    TerminalClose(s.cursor_row + 1, s.cursor_column + 1, !RestOfRowBlank(s));
    s.terminal = false;
  }
  s.stopped = true;
  if (!s.dump_path.empty()) WriteDump(s.dump_path);
}

void VideoAttachTerminal(int fd, int rows, int columns) {
  VideoState& s = State();
  TerminalAttach(fd, rows, columns);
  s.terminal = true;
  s.stopped = false;
  s.frozen = false;
  // Forces a full redraw, which also resets the known position and asks the new terminal for its
  // size.
  s.shadow_valid = false;
  s.term_cursor_visible = 1;
  s.term_attribute = -1;
  s.last_frame = 0;
  if (s.alternate) TerminalAlternateScreen(true);
}

// Clears the screen and the stop flags, but not started or dump_path, so a later VideoStart
// returns at once and registers no second handler.
void VideoReset() {
  VideoState& s = State();
  if (TerminalFd() >= 0) TerminalLost();
  BlankMemories(s);
  s.terminal = false;
  s.stopped = false;
  s.frozen = false;
  s.alternate = false;
  s.shadow_valid = false;
  s.cursor_visible = true;
  s.cursor_row = s.cursor_column = 0;
  s.term_cursor_visible = 1;
  s.last_frame = 0;
  s.kept.clear();
}

// Rows count from 1 here, while the cursor and the Bios calls count from 0. The text is UTF-8, so
// it can be longer in bytes than in columns.
std::string ScreenRow(int row) {
  std::string out;
  if (row < 1 || row > kScreenRows) return out;
  const uint8_t* mem = ActiveMemory();
  for (int c = 0; c < kScreenColumns; ++c) {
    AppendGlyph(out, mem[((row - 1) * kScreenColumns + c) * 2]);
  }
  return out;
}

void VideoKeepScreen() {
  VideoState& s = State();
  // The first screen kept wins until VideoReset, so later calls cannot replace it with a closing
  // box.
  if (s.kept.empty()) s.kept = ScreenText();
}

std::string ScreenText() {
  std::string out;
  for (int r = 1; r <= kScreenRows; ++r) {
    out += ScreenRow(r);
    out += '\n';
  }
  return out;
}

// Row and column count from 1, and 0 stands for a cell off the screen. Row 1, column 2 reads byte
// (0 + 1) * 2 + 1 = 3.
uint8_t ScreenAttribute(int row, int column) {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return 0;
  return ActiveMemory()[((row - 1) * kScreenColumns + (column - 1)) * 2 + 1];
}

// Gives the raw code page 437 byte, not the converted glyph that ScreenRow returns.
uint8_t ScreenChar(int row, int column) {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return 0;
  return ActiveMemory()[((row - 1) * kScreenColumns + (column - 1)) * 2];
}

}  // namespace platform
