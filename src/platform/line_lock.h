// Exclusive use of a serial port, in the conventions the programs that share
// Linux serial ports keep (minicom, picocom, ser2net and the rest):
// - a UUCP lock file LCK..NAME in /run/lock (TARVEX_LOCK_DIR names another
//   directory), NAME the device's path under /dev with "/" turned into "_",
//   holding the process id as ten right-aligned digits and a newline; a lock
//   file naming a process that no longer exists is stale and removed. The
//   form uucp-style programs (cu) use, NAME the device's last name alone
//   (LCK..18 for /dev/pts/18), is respected too, never made. Anything but a
//   regular file under either name (a FIFO, a directory, a link) refuses
//   the port, and no look at one waits;
// - flock(LOCK_EX | LOCK_NB) on the open descriptor;
// - TIOCEXCL while the port is open, so that a further open fails.
// Where the lock directory cannot be written, flock and TIOCEXCL guard alone.
// The lock file goes when the line is restored, also from a signal handler.
#pragma once
#include <string>

#include "platform/line_restore.h"

namespace platform {

// The lock file we made, removed when this goes (if it still names us).
class TtyLock {
 public:
  TtyLock() = default;
  ~TtyLock();
  TtyLock(TtyLock&& other) noexcept;
  TtyLock& operator=(TtyLock&& other) noexcept;
  TtyLock(const TtyLock&) = delete;
  TtyLock& operator=(const TtyLock&) = delete;

  const std::string& File() const { return file_; }

 private:
  friend bool TakeLockFile(const std::string& device, TtyLock& lock, std::string& error);
  std::string file_;
};

// The lock directory: TARVEX_LOCK_DIR if set, else /run/lock.
std::string LockDirectory();
// The lock file of a device path (symbolic links followed): LCK..NAME.
std::string LockFileName(const std::string& device);

// Before the device is opened: takes its lock file, or says who holds it.
bool TakeLockFile(const std::string& device, TtyLock& lock, std::string& error);
// Once it is open: flock, then TIOCEXCL unless another open set it already.
// False, with who holds the port, when it is in use. A TIOCEXCL that no one
// holds (no lock file, no flock, no other program on the port but the one
// that provides a pseudo-terminal) was left by a killed run: it is cleared,
// with a notice at the end of the run.
bool LockOpenTty(int fd, const std::string& device, std::string& error);
// Who else has the device open (an open that failed with EBUSY, say).
std::string InUseMessage(const std::string& device);

// The name /proc gives a process ("" when it does not tell).
std::string ProcessName(int pid);
// The process a lock file names (0 when it names none).
int LockFileProcess(const std::string& file);

// Puts what the end must undo (TIOCEXCL, the lock file) into the record a
// signal handler restores from.
void KeepLock(const TtyLock& lock, bool exclusive, SavedFdModes& modes);

// Removes a lock file if it names this process. Async-signal-safe.
void RemoveOwnLockFile(const char* file);

}  // namespace platform
