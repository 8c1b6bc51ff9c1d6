/*
 * Draws text through two routes that share the screen memory. ScrWrite and ScrWriteLine send
 * characters through Teletype, which uses the attribute, window and cursor in g_scr and then
 * places the cursor and refreshes the display. ScrPut, ScrFill and ScrFrame take absolute
 * positions and their own attribute and leave g_scr alone. Colours and window therefore have to be
 * set before teletype output or ScrClear, but do not affect the absolute writes.
 */
#include "screen/scr.h"

#include "platform/bios.h"
#include "platform/video.h"

// Consulted by teletype output, scrolling, clearing and cursor placement; ScrPut and the calls
// built on it write to memory in either setting.
bool BiosScreenWrites = false;

namespace {

constexpr int kColumns = platform::kScreenColumns;
constexpr int kRows = platform::kScreenRows;

// Window and cursor in absolute screen terms, 1-based.
struct ScrState {
  uint8_t attribute = 0x07;
  int left = 1;
  int top = 1;
  int right = kColumns;
  int bottom = kRows;
  int column = 1;
  int row = 1;
};
ScrState g_scr;

uint8_t* Cells() { return platform::VideoMemory(platform::ActiveVideoSegment()); }

void PlaceCursor() {
  if (BiosScreenWrites) {
    platform::BiosSetCursor(g_scr.row - 1, g_scr.column - 1);
  } else {
    platform::SetCursorPosition(g_scr.row - 1, g_scr.column - 1);
  }
}

// mem: the screen memory, looked up once by the caller for a whole text.
void PutCell(uint8_t* mem, int row, int column, uint8_t ch, uint8_t attribute) {
  if (BiosScreenWrites) {
    platform::BiosWriteCell(row - 1, column - 1, ch, attribute);
    return;
  }
  // Two bytes a cell, character first: with 80 columns, row 2 column 3 lies at (80 + 2) * 2 = 164.
  uint8_t* cell = mem + ((row - 1) * kColumns + (column - 1)) * 2;
  cell[0] = ch;
  cell[1] = attribute;
}

void ScrollWindow() {
  if (BiosScreenWrites) {
    platform::BiosScrollUp(g_scr.top - 1, g_scr.left - 1, g_scr.bottom - 1, g_scr.right - 1,
                           g_scr.attribute, 1);
    return;
  }
  uint8_t* mem = Cells();
  const int width = g_scr.right - g_scr.left + 1;
  // Runs from top to bottom so that each row is read before it is overwritten.
  for (int r = g_scr.top; r < g_scr.bottom; ++r) {
    uint8_t* to = mem + ((r - 1) * kColumns + (g_scr.left - 1)) * 2;
    const uint8_t* from = to + kColumns * 2;
    for (int i = 0; i < width * 2; ++i) to[i] = from[i];
  }
  uint8_t* last = mem + ((g_scr.bottom - 1) * kColumns + (g_scr.left - 1)) * 2;
  for (int i = 0; i < width; ++i) {
    last[i * 2] = ' ';
    last[i * 2 + 1] = g_scr.attribute;
  }
}

// Leaves the column alone; on the window's bottom row the text moves up instead of the cursor
// moving down.
void LineFeed() {
  if (g_scr.row < g_scr.bottom) {
    ++g_scr.row;
  } else {
    ScrollWindow();
  }
}

// Teletype output of one character inside the window.
void Teletype(uint8_t ch, uint8_t* mem) {
  switch (ch) {
    case '\r':
      g_scr.column = g_scr.left;
      return;
    case '\n':
      LineFeed();
      return;
    case '\b':
      if (g_scr.column > g_scr.left) --g_scr.column;
      return;
    case '\a':
      return;
    default:
      break;
  }
  PutCell(mem, g_scr.row, g_scr.column, ch, g_scr.attribute);
  // The wrap comes right after the last column is filled, not with the next character, so writing
  // the window's bottom right cell scrolls it.
  if (g_scr.column < g_scr.right) {
    ++g_scr.column;
  } else {
    g_scr.column = g_scr.left;
    LineFeed();
  }
}

void Written() {
  PlaceCursor();
  platform::VideoRefresh(false);
}

}  // namespace

// Replaces the foreground and keeps the background. From 16 up, the low four bits are used and
// blink is added: on background 1, colour 14 gives 0x1E and 20 gives 0x94.
void ScrSetColor(int colour) {
  uint8_t c = static_cast<uint8_t>(colour);
  if (colour >= 16) c = static_cast<uint8_t>((colour & 0x0F) | 0x80);
  g_scr.attribute = static_cast<uint8_t>((g_scr.attribute & 0x70) | c);
}

// Takes three bits only, because the top bit of the attribute is blink: 15 becomes 7.
void ScrSetBackground(int colour) {
  g_scr.attribute = static_cast<uint8_t>((g_scr.attribute & 0x8F) | ((colour & 7) << 4));
}

void ScrHighVideo() { g_scr.attribute = static_cast<uint8_t>(g_scr.attribute | 0x08); }
// Clears blink along with intensity, so 0x9E becomes 0x16.
void ScrLowVideo() { g_scr.attribute = static_cast<uint8_t>(g_scr.attribute & 0x77); }
uint8_t ScrAttribute() { return g_scr.attribute; }
void ScrSetAttribute(uint8_t attribute) { g_scr.attribute = attribute; }

void ScrWindow(int x1, int y1, int x2, int y2) {
  // Like the text kit: a window that does not fit the screen is not taken.
  if (x1 < 1 || y1 < 1 || x2 > kColumns || y2 > kRows || x1 > x2 || y1 > y2) return;
  g_scr.left = x1;
  g_scr.top = y1;
  g_scr.right = x2;
  g_scr.bottom = y2;
  g_scr.column = x1;
  g_scr.row = y1;
  PlaceCursor();
}

// With the window's left edge at 4, x 20 is column 23. A position outside the window is ignored,
// so the next text goes on from the old cursor.
void ScrGoto(int x, int y) {
  if (x < 1 || y < 1) return;
  const int column = g_scr.left + x - 1;
  const int row = g_scr.top + y - 1;
  if (column > g_scr.right || row > g_scr.bottom) return;
  g_scr.column = column;
  g_scr.row = row;
  PlaceCursor();
}

int ScrWhereX() { return g_scr.column - g_scr.left + 1; }
int ScrWhereY() { return g_scr.row - g_scr.top + 1; }

void ScrClear() {
  if (BiosScreenWrites) {
    // A count of 0 makes the BIOS scroll service blank the whole window.
    platform::BiosScrollUp(g_scr.top - 1, g_scr.left - 1, g_scr.bottom - 1, g_scr.right - 1,
                           g_scr.attribute, 0);
  } else {
    uint8_t* mem = Cells();
    for (int r = g_scr.top; r <= g_scr.bottom; ++r) {
      for (int c = g_scr.left; c <= g_scr.right; ++c) PutCell(mem, r, c, ' ', g_scr.attribute);
    }
  }
  g_scr.column = g_scr.left;
  g_scr.row = g_scr.top;
  Written();
}

void ScrWrite(const std::string& text) {
  uint8_t* mem = Cells();
  for (char ch : text) Teletype(static_cast<uint8_t>(ch), mem);
  Written();
}

// Aligns to the right with blanks, so a fixed width also wipes a longer number shown there before.
// Digits beyond the width are kept, not cut.
void ScrWrite(int32_t number, int width) {
  std::string digits = std::to_string(number);
  if (width > 0 && static_cast<int>(digits.size()) < width) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), ' ');
  }
  ScrWrite(digits);
}

void ScrWriteLine(const std::string& text) {
  uint8_t* mem = Cells();
  for (char ch : text) Teletype(static_cast<uint8_t>(ch), mem);
  Teletype('\r', mem);
  Teletype('\n', mem);
  Written();
}

void ScrPut(const std::string& text, int row, int column, uint8_t attribute) {
  // Straight into screen memory, running on into the next row like the
  // memory itself; nothing is written past the last cell.
  int offset = (row - 1) * kColumns + (column - 1);
  uint8_t* mem = Cells();
  for (char ch : text) {
    if (offset >= 0 && offset < kColumns * kRows) {
      // Control codes are stored as characters here; a line feed does not move to a new row.
      mem[offset * 2] = static_cast<uint8_t>(ch);
      mem[offset * 2 + 1] = attribute;
    }
    ++offset;
  }
  platform::VideoRefresh(false);
}

void ScrFill(int count, uint8_t ch, int row, int column, uint8_t attribute) {
  // A negative count would turn into a huge size_t in the string below.
  if (count <= 0) return;
  ScrPut(std::string(static_cast<size_t>(count), static_cast<char>(ch)), row, column, attribute);
}

// Draws the border only, so whatever is inside stays. A header longer than the inner width is cut
// to keep the corners.
void ScrFrame(int left, int top, int right, int bottom, uint8_t frame_attribute,
              uint8_t header_attribute, const std::string& header) {
  const int width = left < right ? right - left - 1 : 0;
  ScrFill(1, 0xD5, top, left, frame_attribute);
  ScrFill(width, 0xCD, top, left + 1, frame_attribute);
  ScrFill(1, 0xB8, top, right, frame_attribute);
  if (!header.empty()) {
    std::string shown = header.substr(0, static_cast<size_t>(width));
    const int length = static_cast<int>(shown.size());
    // Between columns 4 and 76 the width is 71, so a header of 24 characters starts at 4 + 23 + 1
    // = 28.
    ScrPut(shown, top, left + (width - length) / 2 + 1, header_attribute);
  }
  for (int r = top + 1; r <= bottom - 1; ++r) {
    ScrFill(1, 0xB3, r, left, frame_attribute);
    ScrFill(1, 0xB3, r, right, frame_attribute);
  }
  ScrFill(1, 0xD4, bottom, left, frame_attribute);
  ScrFill(width, 0xCD, bottom, left + 1, frame_attribute);
  ScrFill(1, 0xBE, bottom, right, frame_attribute);
}

void ScrDelay(uint32_t ms) {
  // A pause is where the user is meant to see the screen.
  platform::VideoRefresh(true);
  platform::DelayMs(ms);
}

void ScrCursorHidden() {
  platform::SetCursorVisible(false);
  platform::VideoRefresh(false);
}

void ScrCursorNormal() {
  platform::SetCursorVisible(true);
  platform::VideoRefresh(false);
}

bool ScrKeyPressed() {
  platform::VideoRefresh(false);
  return platform::KeyPressed();
}

uint16_t ScrReadKey() {
  platform::VideoRefresh(true);
  return platform::ReadKey();
}

void ScrReset() {
  // Resets only the kit's own state; the screen contents and BiosScreenWrites stay as they are.
  g_scr = ScrState{};
  PlaceCursor();
}
