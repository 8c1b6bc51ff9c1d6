// The platform's one clock: the BIOS count, the lines' pacing and waits and
// the screen's refreshes all go by it.
#pragma once
#include <cstdint>

namespace platform {

// Monotonic microseconds; the virtual clock's while a test runs one.
uint64_t MonotonicMicros();
// The host's own monotonic clock, read in this one place.
uint64_t HostMonotonicMicros();

}  // namespace platform
