// Wakes the machine's sleep when a signal comes: the handlers only set a
// flag, and one set just after the program's last look at it and before
// the sleep began would not be seen until the sleep's deadline.
#pragma once

namespace platform {

// Makes the pipe the handlers write to and watches it in every idle wait.
void ArmSignalWake();
// From a signal handler: async-signal-safe.
void WakeFromSignal();

}  // namespace platform
