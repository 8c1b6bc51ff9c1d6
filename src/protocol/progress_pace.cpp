/*
 * Decides whether to redraw by comparing the clock, message and error count with those stored at
 * the last display due. A true answer stores the new values at once, so a caller should ask only
 * when it will draw.
 */
#include "protocol/progress_pace.h"

#include <cstdint>
#include <string>

#include "platform/bios.h"
#include "state/transfer_status.h"

namespace {

constexpr uint64_t kShownEveryUs = 100000;

struct State {
  bool shown = false;
  uint64_t at_us = 0;
  std::string message;
  uint16_t bad_count = 0;
};
State state;

}  // namespace

bool ProgressDisplayDue() {
  const uint64_t now = platform::ClockMicros();
  // Under a virtual clock or across midnight the clock may also step back.
  const bool recent = state.shown && now >= state.at_us && now - state.at_us < kShownEveryUs;
  if (recent && TransferStatus.StatusMessage == state.message &&
      TransferStatus.BadCount == state.bad_count)
    return false;
  // Refused calls leave the reference alone, so frequent polling cannot postpone the next display.
  state.shown = true;
  state.at_us = now;
  state.message = TransferStatus.StatusMessage;
  state.bad_count = TransferStatus.BadCount;
  return true;
}

void ResetProgressPace() { state = State{}; }
