#include "protocol/send_state.h"

#include "protocol/link.h"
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
  if ((ScrReadKey() & 0xFF) != kEscKey) return false;
  NoteStopAsked();
  return true;
}
