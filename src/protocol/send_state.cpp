/*
 * Keeps the shared sender record and polls for ESC without waiting: a key is read only when one is
 * pending.
 */
#include "protocol/send_state.h"

#include "screen/scr.h"

namespace {

constexpr uint8_t kEscKey = 27;

}  // namespace

SenderStateRecord Sender;

void ResetSenderState() { Sender = SenderStateRecord{}; }

void CallSenderOnProgress() {
  if (Sender.OnProgress) Sender.OnProgress();
}

bool SenderEscapePressed() {
  if (!ScrKeyPressed()) return false;
  return (ScrReadKey() & 0xFF) == kEscKey;
}
