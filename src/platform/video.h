// 80x25 text-mode video memory and its terminal renderer.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

// The 4000-byte cell array at segment 0xB800 (colour) or 0xB000 (mono):
// character byte then attribute byte, row by row. Any other segment: null.
uint8_t* VideoMemory(uint16_t segment);
// The segment the current video mode uses.
uint16_t ActiveVideoSegment();

// BIOS teletype and cursor services (INT 10h), used when BiosScreenWrites is on.
void BiosSetCursor(int row, int column);  // 0-based
void BiosWriteCell(int row, int column, uint8_t ch, uint8_t attribute);
void BiosScrollUp(int top, int left, int bottom, int right, uint8_t attribute, int lines);

// Hardware cursor.
void SetCursorVisible(bool visible);
void SetCursorPosition(int row, int column);  // 0-based

// Sends changed cells to the terminal (throttled unless forced).
void VideoRefresh(bool force = false);
// Microseconds until a refresh the throttle put off may be drawn (the
// machine's wait ends then); UINT64_MAX when none waits.
uint64_t VideoHeldFrameUs();

// Starts the renderer as TARVEX_SCREEN says (auto, tty, none) and registers
// the final refresh, TARVEX_SCREEN_DUMP and terminal restore on exit (Halt,
// a return from main, a signal or a crash). Call once, early; idempotent.
void VideoStart();
bool VideoHasTerminal();
// On: the screen is drawn on the terminal's alternate screen (set it before
// VideoStart), so the user's own screen comes back at the end. Off: back to
// the normal screen now, where the rows above the cursor (the error-level
// box) are written as lines of output; nothing is drawn after that.
void VideoUseAlternateScreen(bool on);
// What the exit runs: the last frame, the dump file, the terminal put back.
// Idempotent; later refreshes do nothing.
void VideoStop();

// Tests: render to fd (a pipe or a pty) as a terminal of the given size;
// the first frame draws every cell.
void VideoAttachTerminal(int fd, int rows = kScreenRows, int columns = kScreenColumns);
// Tests: both memories blank (0x20, 0x07), cursor shown at the top left,
// no terminal, stopped state forgotten.
void VideoReset();

// Keeps the screen as it is now for the dump, above the last screen; only
// the first call of a run counts.
void VideoKeepScreen();

// The screen as 25 lines of UTF-8 text, and one cell's attribute (tests, dump).
std::string ScreenText();
std::string ScreenRow(int row);  // 1-based, UTF-8
uint8_t ScreenAttribute(int row, int column);  // 1-based
uint8_t ScreenChar(int row, int column);       // 1-based, code page 437

}  // namespace platform
