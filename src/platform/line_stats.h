// Figures of the host lines for benchmarks: how much output was still
// queued (the bytes offered to the line and not yet taken, plus what the
// line holds) when input arrived after a quiet spell while we were sending,
// which is a receiver's repositioning request reaching a streaming sender.
// With TARVEX_LINE_STATS=FILE they are written to FILE at the end as one
// line:
//   events=N queued_mean=BYTES queued_max=BYTES
// Without it nothing is kept and lines go unwrapped.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/line.h"

namespace platform {

bool LineStatsWanted();
// line itself, or a line around it that keeps the figures when they are wanted.
std::unique_ptr<Line> WithLineStats(std::unique_ptr<Line> line);
void NoteQueuedAtInput(size_t queued);

// Tests: the figures so far, and a fresh start (the variable read again).
struct LineStatsFigures {
  unsigned long events = 0;
  unsigned long long total = 0;
  size_t max = 0;
};
LineStatsFigures CurrentLineStats();
void ResetLineStats();

}  // namespace platform
