// Wakes the machine's sleep when a signal comes: the handlers only set a
// flag, and one set just after the program's last look at it and before
// the sleep began would not be seen until the sleep's deadline.
#pragma once

namespace platform {

// Makes the pipe the handlers write to.
void ArmSignalWake();
// From a signal handler: async-signal-safe.
void WakeFromSignal();
// What every idle wait watches for reading (-1 before ArmSignalWake), and
// empties once it showed readable.
int SignalWakeFd();
void TakeSignalWakes();

}  // namespace platform
