// The host terminal behind the screen and the keyboard: chosen once, put in
// raw mode, and always put back as it was found. Internal to platform/.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Picks the terminal by TARVEX_SCREEN (auto, tty, none) and opens it in raw
// mode. False: the run is headless.
bool TerminalOpen();
// The descriptor the screen writes to and the keyboard reads from; -1 headless.
int TerminalFd();
// Tests: use fd (a pty or a pipe) as the terminal of the given size. The
// descriptor stays the caller's; raw mode is set only when it is a tty.
void TerminalAttach(int fd, int rows, int columns);
// Puts the terminal back (modes, attributes, cursor) and stops using it.
// cursor_row/cursor_column (1-based) say where the cursor is left (0: where
// it is); new_line moves it on to the start of the next line from there.
void TerminalClose(int cursor_row, int cursor_column, bool new_line);
// The terminal went away (EOF, EIO): stop using it without writing to it.
void TerminalLost();

// Enters or leaves the terminal's alternate screen; a signal, a stop or the
// end leaves it too.
void TerminalAlternateScreen(bool on);

// Writes all of it, waiting while the terminal is slow; false when it failed.
bool TerminalWrite(const char* data, size_t length);
// Size of the terminal; rows and columns of 0 are reported as 25 x 80.
void TerminalSize(int& rows, int& columns);
// True once after each resize (SIGWINCH) or continue after a stop (SIGCONT).
bool TerminalTakeResize();

// The keyboard's side: called when a terminal starts or stops being used.
void KeyboardAttachTerminal();
void KeyboardDetachTerminal();

}  // namespace platform
