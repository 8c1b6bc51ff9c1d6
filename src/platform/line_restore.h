// The modes a host line changed on a descriptor (termios, modem lines, file
// status flags), kept where a signal handler can put them back: on a crash
// or a fatal signal as well as on the normal way out.
#pragma once
#include <termios.h>

#include <cstddef>

namespace platform {

constexpr size_t kLockFileMax = 512;

struct SavedFdModes {
  int fd = -1;
  bool has_termios = false;
  termios tio{};
  bool has_modem_bits = false;
  int modem_bits = 0;  // only DTR and RTS are put back
  bool has_flags = false;
  int flags = 0;
  bool exclusive = false;         // TIOCEXCL is ours to clear
  char lock_file[kLockFileMax] = {};  // our lock file, removed at the end
};

// Keeps the record; returns its slot, or -1 when the table is full (the
// modes are then only restored by the line itself).
int RememberFdModes(const SavedFdModes& modes);
// Puts the modes back now. Async-signal-safe.
void RestoreFdModes(const SavedFdModes& modes);
// The line puts its modes back itself from now on.
void ForgetFdModes(int slot);
// Every remembered slot, newest first. Async-signal-safe.
void RestoreAllFdModes();

}  // namespace platform
