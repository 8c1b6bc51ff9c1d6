// The host's monotonic clock, read in this one place: the BIOS count, the
// lines' pacing and the screen's refreshes all go by it.
#pragma once
#include <cstdint>

namespace platform {

uint64_t MonotonicMicros();

}  // namespace platform
