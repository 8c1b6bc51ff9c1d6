// Figures of the host lines for benchmarks: how much output was still
// queued (our buffers plus the kernel's) when input arrived after a quiet
// spell while we were sending, which is a receiver's repositioning request
// reaching a streaming sender. With TARVEX_LINE_STATS=FILE they are written
// to FILE at the end as one line:
//   events=N queued_mean=BYTES queued_max=BYTES
// Without it nothing is kept.
#pragma once
#include <cstddef>

namespace platform {

bool LineStatsWanted();
void NoteQueuedAtInput(size_t queued);
void ResetLineStats();  // tests

}  // namespace platform
