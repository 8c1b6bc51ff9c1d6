#include "platform/line_restore.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <csignal>

#include "platform/dos.h"
#include "platform/line_lock.h"

namespace platform {
namespace {

constexpr int kSlots = 16;
SavedFdModes g_modes[kSlots];
volatile sig_atomic_t g_used[kSlots] = {};
bool g_registered = false;

}  // namespace

void RestoreFdModes(const SavedFdModes& m) {
  if (m.fd < 0) return;
  if (m.has_termios) tcsetattr(m.fd, TCSANOW, &m.tio);
  if (m.has_modem_bits) {
    int bits = 0;
    if (ioctl(m.fd, TIOCMGET, &bits) == 0) {
      bits = (bits & ~(TIOCM_DTR | TIOCM_RTS)) | (m.modem_bits & (TIOCM_DTR | TIOCM_RTS));
      ioctl(m.fd, TIOCMSET, &bits);
    }
  }
  if (m.has_flags) fcntl(m.fd, F_SETFL, m.flags);
  if (m.exclusive) ioctl(m.fd, TIOCNXCL);
  if (m.lock_file[0] != '\0') RemoveOwnLockFile(m.lock_file);
}

int RememberFdModes(const SavedFdModes& modes) {
  // Registered as the first line opens, so at the platform's exit it comes
  // after the UARTs' own step, which hands each attached line its last bytes
  // and restores it; what is left here are lines no UART restored.
  if (!g_registered) {
    g_registered = true;
    AtSignalRestore(RestoreAllFdModes);
    AtPlatformExit(RestoreAllFdModes);
  }
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      g_modes[i] = modes;
      // The flag last, so a handler never sees half a record.
      std::atomic_signal_fence(std::memory_order_release);
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void ForgetFdModes(int slot) {
  if (slot >= 0 && slot < kSlots) g_used[slot] = 0;
}

void RestoreAllFdModes() {
  for (int i = kSlots - 1; i >= 0; --i) {
    if (!g_used[i]) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    RestoreFdModes(g_modes[i]);
  }
}

}  // namespace platform
