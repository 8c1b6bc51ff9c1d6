#include "platform/line_stats.h"

#include <cstdio>
#include <string>

#include "platform/dos.h"

namespace platform {
namespace {

struct State {
  bool looked = false;
  std::string path;
  bool exit_registered = false;
  unsigned long events = 0;
  unsigned long long total = 0;
  size_t max = 0;
};
State state;

void WriteStats() {
  if (state.path.empty()) return;
  FILE* f = fopen(state.path.c_str(), "we");
  if (f == nullptr) return;
  fprintf(f, "events=%lu queued_mean=%.1f queued_max=%zu\n", state.events,
          state.events ? static_cast<double>(state.total) / static_cast<double>(state.events) : 0.0,
          state.max);
  fclose(f);
}

}  // namespace

bool LineStatsWanted() {
  if (!state.looked) {
    state.looked = true;
    state.path = GetEnv("TARVEX_LINE_STATS");
    if (!state.path.empty() && !state.exit_registered) {
      state.exit_registered = true;
      AtPlatformExit(&WriteStats);
    }
  }
  return !state.path.empty();
}

void NoteQueuedAtInput(size_t queued) {
  if (!LineStatsWanted()) return;
  ++state.events;
  state.total += queued;
  if (queued > state.max) state.max = queued;
}

void ResetLineStats() {
  const bool registered = state.exit_registered;
  state = State{};
  state.exit_registered = registered;
}

}  // namespace platform
